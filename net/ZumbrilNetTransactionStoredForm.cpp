// The stored form of a transaction, the records held in its encoding while the transaction waits
// (and rebuilt from it), the restore of its captured values, and the restore factory. The writer
// and the readers share these keys.
#include <algorithm>
#include <array>
#include <mutex>

#include "core/ZMValidDelegate.hpp"
#include "core/ZumbrilValidValue.hpp"
#include "net/ZumbrilArrayNetTransaction.hpp"
#include "net/ZumbrilDictionaryNetTransaction.hpp"
#include "net/ZumbrilNetTransaction.hpp"
#include "net/ZumbrilNetTransactionLog.hpp"
#include "net/ZumbrilNetTransactionSpec.hpp"
#include "platform/ZMStoreEncoding.hpp"
#include "platform/ZMStoreEncodingCompact.hpp"
#include "platform/ZMSpinLock.hpp"

namespace {

constexpr const char* kRestoreWithoutDelegateSiteUUID = "c834b726-fec1-4b84-8d23-998d9a608b20";

bool isText(const ZMObject& object, std::string_view text) { return object.isString() && object.stringValue() == text; }

}  // namespace

// What the records of a request held encoded keep besides their values, one per record in its
// stored form's order, and the texts its bytes share with the other requests held so: a table
// that the requests captured alike share.
namespace {

struct HeldLinks {
  std::vector<ZumbrilValidValue::Link> links;
  std::vector<std::string> sharedTexts;
};

// What a stored form is made of: taken from the transaction at one moment, and immutable.
struct StoredFormParts {
  ZMObject classWord;
  ZMObject uuidString;
  ZMObject specName;
  std::shared_ptr<const ZumbrilValidValueArrayDictionary> captured;
  bool completeBool = false;
};

ZMObject makeStoredForm(const StoredFormParts& parts) {
  ZMDictionary stored;
  stored.reserve(6);
  stored.setObject(parts.classWord, "classNameString");
  stored.setObject(parts.uuidString, "uuidString");
  stored.setObject(parts.specName, "netTransactionSpecNameString");  // nil: absent
  if (parts.captured) {
    ZMArray validValues;
    validValues.reserve(parts.captured->size());
    for (const auto& [name, validValue] : *parts.captured) {
      if (!validValue) continue;
      ZMObject validValueStored = validValue->persistedDictionary();
      if (!validValueStored.isNil()) validValues.push_back(std::move(validValueStored));
    }
    if (!validValues.empty()) stored.setObject(ZMObject(std::move(validValues)), "validValuePersistedDictionaryArray");
  }
  if (parts.completeBool) stored.setObject(ZMObject(true), "completeBoolNumber");
  return ZMObject(std::move(stored));
}

}  // namespace

// The deferred stored form: what it needs of the live values (each record's wire form) is taken
// when it is asked for, on the queue's thread; the dictionary is made when read, on any thread,
// from the immutable records, without asking a live value or its delegate again. It shares the
// transaction's captured array, which a later capture never changes (it changes a copy), and
// holds a wire form of its own only where that is not the validated value itself. While its
// request waits it may hold, instead, the compact encoding of the dictionary it makes (holdEncoded):
// the same dictionary, made from those bytes.
class ZumbrilNetTransaction::StoredFormSource final : public ZMDeferredValue {
 public:
  StoredFormSource(const StoredFormParts& parts, std::optional<ZMArray> members)
      : classWord_(parts.classWord), specName_(parts.specName), completeBool_(parts.completeBool),
        members_(std::move(members)), uuidString_(parts.uuidString), captured_(parts.captured) {
    int deepest = 0;
    bool storable = true;
    if (captured_) {
      std::size_t index = 0;
      std::shared_ptr<ZMValidDelegate> delegate;  // held from one record to the next
      for (const auto& entry : *captured_) {
        const auto& validValue = entry.second;
        ++index;
        if (!validValue) continue;
        ++recordCount_;
        const ZMObject serverForm = validValue->valid_serverFormattedValueObject(delegate);
        const bool serverFormIsValueBool = ZMObject::identical(serverForm, validValue->valueObject());
        if (!serverFormIsValueBool) otherServerForms_.emplace_back(index - 1, serverForm);
        deepest = std::max(deepest, 2);  // a record, in the array of records
        for (const ZMObject* value :
             std::initializer_list<const ZMObject*>{&validValue->rawValueObject(), &validValue->valueObject(),
                                                    serverFormIsValueBool ? nullptr : &serverForm}) {
          // Both known of a value since it was made: no walk through it.
          if (!value || value->isNil()) continue;
          if (!value->isStorable()) storable = false;
          deepest = std::max(deepest, value->depth() + 2);  // in a record, in the array of records
        }
      }
    }
    if (members_) {
      for (const ZMObject& member : *members_) {
        if (member.isNil() || !member.isStorable()) storable = false;
        deepest = std::max(deepest, member.depth() + 1);  // in the array of members
      }
    }
    storable_ = storable;
    depth_ = deepest + 1;
  }

  ZMObject::Kind kind() const noexcept override { return ZMObject::Kind::Dictionary; }
  ZMObject make() const override {
    std::shared_ptr<const ZumbrilValidValueArrayDictionary> captured;
    std::vector<std::pair<std::size_t, ZMObject>> otherServerForms;
    std::shared_ptr<const Held> held;
    ZMObject uuidString;
    {
      std::lock_guard<ZMSpinLock> lock(heldLock_);
      held = held_;
      if (!held) {
        captured = captured_;
        otherServerForms = otherServerForms_;
        uuidString = uuidString_;
      }
    }
    if (held) return decoded(*held);
    ZMDictionary stored;
    stored.reserve(6);
    stored.setObject(classWord_, "classNameString");
    stored.setObject(uuidString, "uuidString");
    stored.setObject(specName_, "netTransactionSpecNameString");
    ZMArray validValues;
    if (captured) {
      validValues.reserve(recordCount_);
      auto other = otherServerForms.begin();
      std::size_t index = 0;
      for (const auto& entry : *captured) {
        const auto& validValue = entry.second;
        const bool otherBool = other != otherServerForms.end() && other->first == index;
        ++index;
        if (!validValue) continue;
        // The entry's name is the record's value's name, taken when it was captured.
        validValues.push_back(validValue->persistedDictionaryWithValidParts(
            entry.nameObject(), otherBool ? other->second : validValue->valueObject()));
        if (otherBool) ++other;
      }
    }
    if (!validValues.empty()) stored.setObject(ZMObject(std::move(validValues)), "validValuePersistedDictionaryArray");
    if (completeBool_) stored.setObject(ZMObject(true), "completeBoolNumber");
    if (members_) stored.setObject(ZMObject(*members_), "netTransactionPersistedDictionaryArray");
    return ZMObject(std::move(stored));
  }
  std::size_t count() const noexcept override {
    return 2 + (specName_.isNil() ? 0 : 1) + (recordCount_ == 0 ? 0 : 1) + (completeBool_ ? 1 : 0) + (members_ ? 1 : 0);
  }
  bool storable() const noexcept override { return storable_; }
  int depth() const noexcept override { return depth_; }

  // The plain encoding of the dictionary it makes from that captured array, when it was made from
  // it and holds it still: nothing for a batch's (which holds its members' own), or for one that
  // cannot be encoded.
  std::optional<std::string> encodedFrom(const std::shared_ptr<const ZumbrilValidValueArrayDictionary>& captured) const {
    if (members_ || !storable_ || !captured) return std::nullopt;
    {
      std::lock_guard<ZMSpinLock> lock(heldLock_);
      if (captured_ != captured) return std::nullopt;
    }
    return ZMStoreEncoding::encode(make());
  }
  // Lets the records go, keeping that encoding compact (sharing the links' texts) and the links.
  // From then on make() decodes the bytes.
  void holdEncoded(std::string plain, std::shared_ptr<const HeldLinks> links) const {
    auto held = std::make_shared<Held>();
    // Of its own size: the compact form is written into room for more.
    held->encoded = ZMStoreEncoding::compact(std::move(plain), links->sharedTexts);
    held->encoded.shrink_to_fit();
    held->links = std::move(links);
    std::shared_ptr<const ZumbrilValidValueArrayDictionary> letGo;
    std::vector<std::pair<std::size_t, ZMObject>> otherServerForms;
    ZMObject uuidString;
    std::lock_guard<ZMSpinLock> lock(heldLock_);
    held_ = std::move(held);
    letGo.swap(captured_);
    otherServerForms.swap(otherServerForms_);
    std::swap(uuidString, uuidString_);
  }
  // The records again, from the bytes and the links (in the same order, under the same names);
  // nullptr while it holds the records themselves.
  std::shared_ptr<ZumbrilValidValueArrayDictionary> heldRecords() const;
  std::shared_ptr<const HeldLinks> heldLinks() const {
    std::lock_guard<ZMSpinLock> lock(heldLock_);
    return held_ ? held_->links : nullptr;
  }

 private:
  struct Held {
    std::string encoded;
    std::shared_ptr<const HeldLinks> links;
  };

  static ZMObject decoded(const Held& held) {
    const std::string& encoded = held.encoded;
    if (!encoded.empty() && static_cast<std::uint8_t>(encoded.front()) == ZMStoreEncoding::kVersionCompact) {
      const std::optional<std::string> plain = ZMStoreEncoding::expand(encoded, held.links->sharedTexts);
      return plain ? ZMStoreEncoding::decode(*plain) : ZMObject();
    }
    return ZMStoreEncoding::decode(encoded);
  }

  const ZMObject classWord_;
  const ZMObject specName_;
  const bool completeBool_;
  const std::optional<ZMArray> members_;
  std::size_t recordCount_ = 0;
  bool storable_ = true;
  int depth_ = 1;
  // Until holdEncoded: the records, and (position in the captured array, wire form) where the wire
  // form is not the validated value, and the UUID text. From then on, what it holds instead.
  mutable ZMSpinLock heldLock_;
  mutable ZMObject uuidString_;
  mutable std::shared_ptr<const ZumbrilValidValueArrayDictionary> captured_;
  mutable std::vector<std::pair<std::size_t, ZMObject>> otherServerForms_;
  mutable std::shared_ptr<const Held> held_;
};

ZMObject ZumbrilNetTransaction::persistedDictionary() const {
  const auto spec = netTransactionSpec();
  // A kind without a class word has no stored form.
  if (!spec || spec->netTransactionClassNameString().isNil()) return ZMObject();
  return makeStoredForm(
      {spec->netTransactionClassNameString(), ZMObject(uuidString()), netTransactionSpecNameString(),
       validValueArrayDictionary(), completeBool()});
}

ZMObject ZumbrilNetTransaction::storedForm() const {
  const bool completeBool = this->completeBool();
  {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    if (!storedForm_.isNil() && storedFormCompleteBool_ == completeBool) return storedForm_;
  }
  const auto spec = netTransactionSpec();
  if (!spec || spec->netTransactionClassNameString().isNil()) return ZMObject();
  ZMObject held;
  bool heldBool = false;
  {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    heldBool = validValueArrayDictionaryHeldEncodedBool_;
    if (heldBool) held = storedForm_;
  }
  StoredFormParts parts{spec->netTransactionClassNameString(), ZMObject(uuidString()), netTransactionSpecNameString(),
                        validValueArrayDictionary(), completeBool};
  auto source = std::make_shared<const StoredFormSource>(parts, storedFormMembers());
  // The records are held encoded: so are they in the new form, made from them rebuilt.
  if (!held.isNil()) {
    const auto heldSource = std::static_pointer_cast<const StoredFormSource>(held.deferredSource());
    std::optional<std::string> plain = source->encodedFrom(parts.captured);
    const std::shared_ptr<const HeldLinks> links = heldSource->heldLinks();
    if (!plain || !links) return held;
    source->holdEncoded(std::move(*plain), links);
  }
  ZMObject made = ZMObject::deferred(std::move(source));
  {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    // Held meanwhile: a form made from records read before the hold would replace the only
    // form that still holds them. Made again, now from the held form (a hold is never undone
    // but by new records, so this runs at most once more).
    if (!validValueArrayDictionaryHeldEncodedBool_ || heldBool) {
      storedForm_ = made;
      storedFormCompleteBool_ = completeBool;
      return made;
    }
  }
  return storedForm();
}

void ZumbrilNetTransaction::localValidArrayDictionary_letGo() {
  // A capture still to answer may be of a request-local value.
  if (validValueArrayDictionaryPendingQuantity_ > 0) return;
  const ZumbrilValidArrayDictionaryPointer local = localValidArrayDictionary();
  if (!local) return;
  const std::shared_ptr<const ZumbrilValidValueArrayDictionary> captured = validValueArrayDictionary();
  std::shared_ptr<ZumbrilValidValueArrayDictionary> replaced;
  if (captured) {
    std::shared_ptr<ZMValidDelegate> delegate;  // held from one record to the next
    for (const auto& [name, localValid] : *local) {
      const auto found = captured->find(name);
      if (!localValid || found == captured->end() || !found->second) continue;
      const std::shared_ptr<ZumbrilValidValue>& record = found->second;
      if (!record->madeForValidBool(*localValid)) continue;
      const ZMObject& nameString = record->valid_nameString();
      auto answering =
          record->unlinkedValidValueWithValidParts(nameString, record->valid_serverFormattedValueObject(delegate));
      if (!replaced) replaced = std::make_shared<ZumbrilValidValueArrayDictionary>(*captured);
      replaced->setValidValue(nameString, std::move(answering));
    }
  }
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  if (replaced) {
    // Records replaced meanwhile may still need the values.
    if (validValueArrayDictionary_ != captured) return;
    validValueArrayDictionary_ = std::move(replaced);
  }
  localValidArrayDictionary_.reset();
}

namespace {

using Links = std::vector<ZumbrilValidValue::Link>;

// The link a held request keeps of a record: all of it, but the name and wire form of one that
// answers from them unlinked, which are the request's own and are in its stored form.
ZumbrilValidValue::Link heldLink(const ZumbrilValidValue& validValue) {
  ZumbrilValidValue::Link link = validValue.link();
  if (link.linkedValidIdentityNumber == 0) {
    link.validNameString = ZMObject();
    link.validServerFormattedValueObject = ZMObject();
  }
  return link;
}

bool sameLink(const ZumbrilValidValue::Link& a, const ZumbrilValidValue::Link& b) {
  const auto sameObject = [](const ZMObject& x, const ZMObject& y) {
    return ZMObject::identical(x, y) || ZMObject::sameContent(x, y);
  };
  return a.linkedValidIdentityNumber == b.linkedValidIdentityNumber && a.restoredBool == b.restoredBool &&
         !a.valid.owner_before(b.valid) && !b.valid.owner_before(a.valid) &&
         sameObject(a.linkedNameString, b.linkedNameString) && sameObject(a.validNameString, b.validNameString) &&
         sameObject(a.validServerFormattedValueObject, b.validServerFormattedValueObject);
}

// Texts at most this long are shared: names, keys and device readings, not a request's own data.
constexpr std::size_t kLongestSharedText = 64;

// The requests captured alike (most of them) keep one table of links: the few made last are
// looked for first, so that requests of a few shapes queued in turn still share theirs. A new one
// shares the texts of the plain encoding it is made for.
std::shared_ptr<const HeldLinks> sharedLinks(Links links, std::string_view plain) {
  constexpr std::size_t kRecentTables = 8;
  struct Recent {
    std::mutex mutex;
    std::array<std::weak_ptr<const HeldLinks>, kRecentTables> tables;
    std::size_t next = 0;  // the slot the next table made takes
  };
  // Never destroyed: the queues' threads may hold requests while the process exits.
  static Recent* const recent = new Recent();
  {
    std::lock_guard<std::mutex> lock(recent->mutex);
    for (const std::weak_ptr<const HeldLinks>& table : recent->tables) {
      auto found = table.lock();
      if (found && std::equal(found->links.begin(), found->links.end(), links.begin(), links.end(), sameLink)) {
        return found;
      }
    }
  }
  auto made = std::make_shared<const HeldLinks>(
      HeldLinks{std::move(links), ZMStoreEncoding::sharedTexts(plain, kLongestSharedText)});
  std::lock_guard<std::mutex> lock(recent->mutex);
  recent->tables[recent->next] = made;
  recent->next = (recent->next + 1) % kRecentTables;
  return made;
}

// The records again, from the stored form and the links, in the same order and under the same
// names; nullptr when they do not match.
std::shared_ptr<ZumbrilValidValueArrayDictionary> rebuiltRecords(const ZMObject& storedForm, const Links& links) {
  const ZMArray& stored = storedForm.objectForKey("validValuePersistedDictionaryArray").arrayValue();
  if (stored.size() != links.size() || stored.empty()) return nullptr;
  auto rebuilt = std::make_shared<ZumbrilValidValueArrayDictionary>();
  rebuilt->reserve(stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const ZMDictionary& record = stored[i].dictionaryValue();
    const ZMObject name = record.objectForKey("validNameString");
    const ZMObject rawValueObject = record.objectForKey("rawValueObject");
    ZMObject valueObject = record.objectForKey("valueObject");
    if (ZMObject::sameContent(valueObject, rawValueObject)) valueObject = rawValueObject;
    ZumbrilValidValue::Link link = links[i];
    if (link.linkedValidIdentityNumber == 0 && link.restoredBool) {
      // Answers from its own name and wire form, as stored.
      link.validNameString = name;
      ZMObject serverForm = record.objectForKey("validServerFormattedValueObject");
      if (ZMObject::sameContent(serverForm, valueObject)) serverForm = valueObject;
      link.validServerFormattedValueObject = std::move(serverForm);
    }
    const bool linkedNameBool = link.linkedValidIdentityNumber != 0 && ZMObject::sameContent(name, link.linkedNameString);
    if (!linkedNameBool && !name.isString()) return nullptr;
    rebuilt->appendInNameOrder(ZumbrilValidValueArrayDictionary::Entry{
        linkedNameBool ? ZMObject() : name,
        ZumbrilValidValue::validValueWithLink(link, rawValueObject, std::move(valueObject), record.objectForKey("valueDate"))});
  }
  return rebuilt;
}

}  // namespace

std::shared_ptr<ZumbrilValidValueArrayDictionary> ZumbrilNetTransaction::StoredFormSource::heldRecords() const {
  std::shared_ptr<const Held> held;
  {
    std::lock_guard<ZMSpinLock> lock(heldLock_);
    held = held_;
  }
  return held ? rebuiltRecords(decoded(*held), held->links->links) : nullptr;
}

void ZumbrilNetTransaction::validValueArrayDictionary_holdEncoded() {
  // A capture still to answer, or request-local values still held, keep the records.
  if (validValueArrayDictionaryPendingQuantity_ > 0 || localValidArrayDictionary()) return;
  // Held already (or nothing captured): nothing to do, and nothing rebuilt to find that out.
  const std::shared_ptr<const ZumbrilValidValueArrayDictionary> captured = lockedField(validValueArrayDictionary_);
  if (!captured) return;
  const ZMObject form = storedForm();
  const auto source = std::static_pointer_cast<const StoredFormSource>(form.deferredSource());
  if (!source) return;
  Links links;
  links.reserve(captured->size());
  for (const auto& entry : *captured) {
    if (entry.second) links.push_back(heldLink(*entry.second));
  }
  if (links.empty()) return;
  std::optional<std::string> plain = source->encodedFrom(captured);
  if (!plain) return;
  std::shared_ptr<const HeldLinks> shared = sharedLinks(std::move(links), *plain);
  source->holdEncoded(std::move(*plain), std::move(shared));
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  // Changed meanwhile: the records stay (the stored form holds its bytes, which say the same).
  if (validValueArrayDictionary_ != captured || !ZMObject::identical(storedForm_, form)) return;
  validValueArrayDictionary_.reset();
  validValueArrayDictionaryHeldEncodedBool_ = true;
}

std::shared_ptr<const ZumbrilValidValueArrayDictionary> ZumbrilNetTransaction::heldValidValueArrayDictionary(
    const ZMObject& storedForm) {
  const auto source = std::static_pointer_cast<const StoredFormSource>(storedForm.deferredSource());
  return source ? source->heldRecords() : nullptr;
}

void ZumbrilNetTransaction::restoreValidValueArrayDictionary(const ZMObject& persistedDictionary,
                                                             const ZumbrilValidArrayDictionaryPointer& registry) {
  // Each record is bound again to the live value of its name; nothing is pending afterwards.
  std::shared_ptr<ZumbrilValidValueArrayDictionary> restored;
  for (const ZMObject& stored : persistedDictionary.objectForKey("validValuePersistedDictionaryArray").arrayValue()) {
    auto validValue = ZumbrilValidValue::validValueWithPersistedDictionary(stored, registry);
    if (!validValue) continue;
    const ZMObject name = validValue->valid_nameString();
    if (!name.isString()) continue;
    if (!restored) restored = std::make_shared<ZumbrilValidValueArrayDictionary>();
    restored->setValidValue(name, std::move(validValue));
  }
  setValidValueArrayDictionary(std::move(restored));
}

std::shared_ptr<ZumbrilNetTransaction> ZumbrilNetTransaction::netTransactionWithPersistedDictionary(
    const ZMObject& persistedDictionary, const std::shared_ptr<ZumbrilNetTransactionDelegate>& netTransactionDelegate,
    bool startBool) {
  if (!netTransactionDelegate) {
    ZumbrilNetTransactionLog::printSiteWarning(kRestoreWithoutDelegateSiteUUID);
    return nullptr;
  }
  const ZMObject classWord = persistedDictionary.objectForKey("classNameString");
  if (isText(classWord, "DictionaryNetTransaction")) {
    // A delegate of another kind is not given: the construction then refuses for want of one.
    return ZumbrilDictionaryNetTransaction::dictionaryNetTransactionWithPersistedDictionary(
        persistedDictionary, ZMObject(), nullptr,
        std::dynamic_pointer_cast<ZMDictionaryNetTransactionDelegate>(netTransactionDelegate), startBool);
  }
  if (isText(classWord, "ArrayNetTransaction")) {
    return ZumbrilArrayNetTransaction::arrayNetTransactionWithPersistedDictionary(persistedDictionary,
                                                                                  netTransactionDelegate, startBool);
  }
  return nullptr;
}
