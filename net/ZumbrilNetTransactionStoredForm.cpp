// The stored form of a transaction, the records held in its encoding while the transaction waits
// (and rebuilt from it), the restore of its captured values, and the restore factory. The writer
// and the readers share these keys.
#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <string_view>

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
  // The live values the records were made for, when known: each wire form is then asked of its
  // value as found there, rather than by a look-up of the record's link, which every thread
  // making a request's stored form would make on the same few values at once.
  ZumbrilValidArrayDictionaryPointer registry = nullptr;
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

// While a request waits, its stored form is held encoded in a shape of its own, for memory only:
// each record an array of a word saying which of its fields it has and which repeat another,
// then the fields it has that repeat none. A value is most often its raw value again, and a wire
// form its value: each is then written as a bit rather than as a key and a reference, and no
// record spells its keys. The shape gives back the same dictionary, key for key.
constexpr std::array<std::string_view, 5> kRecordKeys{"validNameString", "validServerFormattedValueObject",
                                                      "rawValueObject", "valueObject", "valueDate"};
constexpr std::size_t kServerFormField = 1;
constexpr std::size_t kRawValueField = 2;
constexpr std::size_t kValueField = 3;
constexpr std::int64_t kServerFormIsValueBit = 1 << kRecordKeys.size();
constexpr std::int64_t kValueIsRawValueBit = kServerFormIsValueBit << 1;
constexpr const char* kRecordsKey = "validValuePersistedDictionaryArray";

bool repeatedField(std::int64_t fields, std::size_t field) {
  return (field == kServerFormField && (fields & kServerFormIsValueBit)) ||
         (field == kValueField && (fields & kValueIsRawValueBit));
}

// The held shape of a record; the record itself when its keys are not some of kRecordKeys, in
// their order.
ZMObject heldRecordShape(const ZMObject& record) {
  if (!record.isDictionary()) return record;
  std::array<const ZMObject*, kRecordKeys.size()> values{};
  std::int64_t fields = 0;
  std::size_t next = 0;
  for (const auto& [key, value] : record.dictionaryValue()) {
    while (next < kRecordKeys.size() && key != kRecordKeys[next]) ++next;
    if (next == kRecordKeys.size()) return record;
    values[next] = &value;
    fields |= std::int64_t{1} << next;
    ++next;
  }
  if (values[kValueField] && values[kRawValueField] && ZMObject::sameContent(*values[kValueField], *values[kRawValueField])) {
    fields |= kValueIsRawValueBit;
  }
  if (values[kServerFormField] && values[kValueField] && ZMObject::sameContent(*values[kServerFormField], *values[kValueField])) {
    fields |= kServerFormIsValueBit;
  }
  ZMArray shape;
  shape.reserve(1 + kRecordKeys.size());
  shape.push_back(ZMObject(fields));
  for (std::size_t field = 0; field < kRecordKeys.size(); ++field) {
    if (values[field] && !repeatedField(fields, field)) shape.push_back(*values[field]);
  }
  return ZMObject(std::move(shape));
}

// The record again; the element itself when it is no held shape.
ZMObject recordFromHeldShape(const ZMObject& shape) {
  if (!shape.isArray()) return shape;
  const ZMArray& elements = shape.arrayValue();
  if (elements.empty() || elements.front().kind() != ZMObject::Kind::Integer) return shape;
  const std::int64_t fields = elements.front().integerValue();
  std::array<ZMObject, kRecordKeys.size()> values;
  std::size_t at = 1;
  for (std::size_t field = 0; field < kRecordKeys.size(); ++field) {
    if (!(fields & (std::int64_t{1} << field)) || repeatedField(fields, field)) continue;
    if (at == elements.size()) return shape;
    values[field] = elements[at++];
  }
  // The value first: a wire form repeats the value, which may repeat the raw value.
  if (fields & kValueIsRawValueBit) values[kValueField] = values[kRawValueField];
  if (fields & kServerFormIsValueBit) values[kServerFormField] = values[kValueField];
  ZMDictionary record;
  record.reserve(kRecordKeys.size());
  for (std::size_t field = 0; field < kRecordKeys.size(); ++field) {
    if (fields & (std::int64_t{1} << field)) record.setObject(values[field], std::string(kRecordKeys[field]));
  }
  return ZMObject(std::move(record));
}

// The stored form with its records in their held shape, or back.
ZMObject withRecordsMapped(const ZMObject& storedForm, ZMObject (*map)(const ZMObject&)) {
  const ZMObject records = storedForm.objectForKey(kRecordsKey);
  if (!records.isArray()) return storedForm;
  ZMArray mapped;
  mapped.reserve(records.arrayValue().size());
  for (const ZMObject& record : records.arrayValue()) mapped.push_back(map(record));
  ZMDictionary dictionary = storedForm.dictionaryValue();
  dictionary.setObject(ZMObject(std::move(mapped)), kRecordsKey);
  return ZMObject(std::move(dictionary));
}

}  // namespace

// The deferred stored form: what it needs of the live values (each record's wire form) is taken
// when it is asked for, on the queue's thread; the dictionary is made when read, on any thread,
// from the immutable records, without asking a live value or its delegate again. It shares the
// transaction's captured array, which a later capture never changes (it changes a copy), and
// holds a wire form of its own only where that is not the validated value itself. While its
// request waits it may hold, instead, the compact encoding of the dictionary it makes (holdEncoded):
// the same dictionary, made from those bytes, and nothing else but the answers it gives unmade.
class ZumbrilNetTransaction::StoredFormSource final : public ZMDeferredValue {
 public:
  // The texts of the parts are moved from (each copy of a text that every request shares counts on
  // the one block that all threads making requests count on).
  StoredFormSource(StoredFormParts&& parts, std::optional<ZMArray> members) {
    auto live = std::make_shared<Live>();
    live->classWord = std::move(parts.classWord);
    live->specName = std::move(parts.specName);
    live->uuidString = std::move(parts.uuidString);
    live->captured = parts.captured;
    live->members = std::move(members);
    live->completeBool = parts.completeBool;
    int deepest = 0;
    bool storable = true;
    if (live->captured) {
      // Room for all, then kept at their number: two allocations rather than one per doubling.
      live->otherServerForms.reserve(live->captured->size());
      std::size_t index = 0;
      std::shared_ptr<ZMValidDelegate> delegate;  // held from one record to the next
      // Both in name order: the registry is walked once beside the records.
      std::optional<ZumbrilValidArrayDictionary::const_iterator> registered;
      if (parts.registry) registered = parts.registry->begin();
      for (const auto& entry : *live->captured) {
        const auto& validValue = entry.second;
        ++index;
        if (!validValue) continue;
        ++live->recordCount;
        const std::shared_ptr<ZumbrilValid>* liveValid = nullptr;
        if (registered) {
          const std::string& name = entry.name();
          auto& at = *registered;
          while (at != parts.registry->end() && at->first < name) ++at;
          if (at != parts.registry->end() && at->first == name && at->second && validValue->madeForValidBool(*at->second)) {
            liveValid = &at->second;
          }
        }
        ZMObject serverForm = liveValid ? validValue->valid_serverFormattedValueObjectWithLiveValid(*liveValid, delegate)
                                        : validValue->valid_serverFormattedValueObject(delegate);
        const bool serverFormIsValueBool = ZMObject::identical(serverForm, validValue->valueObject());
        deepest = std::max(deepest, 2);  // a record, in the array of records
        for (const ZMObject* value :
             std::initializer_list<const ZMObject*>{&validValue->rawValueObject(), &validValue->valueObject(),
                                                    serverFormIsValueBool ? nullptr : &serverForm}) {
          // Both known of a value since it was made: no walk through it.
          if (!value || value->isNil()) continue;
          if (!value->isStorable()) storable = false;
          deepest = std::max(deepest, value->depth() + 2);  // in a record, in the array of records
        }
        if (!serverFormIsValueBool) live->otherServerForms.emplace_back(index - 1, std::move(serverForm));
      }
      live->otherServerForms.shrink_to_fit();
    }
    if (live->members) {
      for (const ZMObject& member : *live->members) {
        if (member.isNil() || !member.isStorable()) storable = false;
        deepest = std::max(deepest, member.depth() + 1);  // in the array of members
      }
    }
    storable_ = storable;
    depth_ = deepest + 1;
    count_ = 2 + (live->specName.isNil() ? 0 : 1) + (live->recordCount == 0 ? 0 : 1) + (live->completeBool ? 1 : 0) +
             (live->members ? 1 : 0);
    live_ = std::move(live);
  }

  ZMObject::Kind kind() const noexcept override { return ZMObject::Kind::Dictionary; }
  ZMObject make() const override {
    std::shared_ptr<const Live> live;
    {
      std::lock_guard<ZMSpinLock> lock(heldLock_);
      live = live_;
    }
    if (!live) return decoded();
    const Live& parts = *live;
    ZMDictionary stored;
    stored.reserve(6);
    // Distinct keys into an empty dictionary: none is looked for (a nil value adds nothing).
    stored.appendObjectForNewKey(parts.classWord, "classNameString");
    stored.appendObjectForNewKey(parts.uuidString, "uuidString");
    stored.appendObjectForNewKey(parts.specName, "netTransactionSpecNameString");
    ZMArray validValues;
    if (parts.captured) {
      validValues.reserve(parts.recordCount);
      auto other = parts.otherServerForms.begin();
      std::size_t index = 0;
      for (const auto& entry : *parts.captured) {
        const auto& validValue = entry.second;
        const bool otherBool = other != parts.otherServerForms.end() && other->first == index;
        ++index;
        if (!validValue) continue;
        // The entry's name is the record's value's name, taken when it was captured.
        validValues.push_back(validValue->persistedDictionaryWithValidParts(
            entry.nameObject(), otherBool ? other->second : validValue->valueObject()));
        if (otherBool) ++other;
      }
    }
    if (!validValues.empty()) {
      stored.appendObjectForNewKey(ZMObject(std::move(validValues)), "validValuePersistedDictionaryArray");
    }
    if (parts.completeBool) stored.appendObjectForNewKey(ZMObject(true), "completeBoolNumber");
    if (parts.members) stored.appendObjectForNewKey(ZMObject(*parts.members), "netTransactionPersistedDictionaryArray");
    return ZMObject(std::move(stored));
  }
  std::size_t count() const noexcept override { return count_; }
  bool storable() const noexcept override { return storable_; }
  int depth() const noexcept override { return depth_; }

  // The plain encoding of the dictionary it makes from that captured array, its records in their
  // held shape, when it was made from it and holds it still: nothing for a batch's (which holds
  // its members' own), or for one that cannot be encoded.
  std::optional<std::string> encodedFrom(const std::shared_ptr<const ZumbrilValidValueArrayDictionary>& captured) const {
    if (!storable_ || !captured) return std::nullopt;
    {
      std::lock_guard<ZMSpinLock> lock(heldLock_);
      if (!live_ || live_->members || live_->captured != captured) return std::nullopt;
    }
    return ZMStoreEncoding::encode(withRecordsMapped(make(), heldRecordShape));
  }
  // Lets the records go, keeping that encoding compact (sharing the links' texts) and the links.
  // From then on make() decodes the bytes.
  void holdEncoded(std::string plain, std::shared_ptr<const HeldLinks> links) const {
    // Of its own size: the compact form is written into room for more.
    std::string encoded = ZMStoreEncoding::compact(std::move(plain), links->sharedTexts);
    encoded.shrink_to_fit();
    std::shared_ptr<const Live> letGo;
    std::lock_guard<ZMSpinLock> lock(heldLock_);
    if (!live_) return;  // held already
    // Written once, before live_ is let go: read without the lock by whoever finds it gone.
    encoded_ = std::move(encoded);
    links_ = std::move(links);
    letGo.swap(live_);
  }
  // The records again, from the bytes and the links (in the same order, under the same names);
  // nullptr while it holds the records themselves.
  std::shared_ptr<ZumbrilValidValueArrayDictionary> heldRecords() const;
  std::shared_ptr<const HeldLinks> heldLinks() const {
    std::lock_guard<ZMSpinLock> lock(heldLock_);
    return live_ ? nullptr : links_;
  }

 private:
  // What it is made from until it holds its encoding instead.
  struct Live {
    ZMObject classWord;
    ZMObject specName;
    ZMObject uuidString;
    std::shared_ptr<const ZumbrilValidValueArrayDictionary> captured;
    // (position in the captured array, wire form) where the wire form is not the validated value.
    std::vector<std::pair<std::size_t, ZMObject>> otherServerForms;
    std::optional<ZMArray> members;
    std::size_t recordCount = 0;
    bool completeBool = false;
  };

  // Only once live_ is gone.
  ZMObject decoded() const {
    if (!encoded_.empty() && static_cast<std::uint8_t>(encoded_.front()) == ZMStoreEncoding::kVersionCompact) {
      const std::optional<std::string> plain = ZMStoreEncoding::expand(encoded_, links_->sharedTexts);
      return plain ? withRecordsMapped(ZMStoreEncoding::decode(*plain), recordFromHeldShape) : ZMObject();
    }
    return withRecordsMapped(ZMStoreEncoding::decode(encoded_), recordFromHeldShape);
  }

  std::uint32_t count_ = 0;
  int depth_ = 1;
  bool storable_ = true;
  mutable ZMSpinLock heldLock_;
  mutable std::shared_ptr<const Live> live_;  // under heldLock_
  // Set once, under heldLock_, as live_ is let go.
  mutable std::string encoded_;
  mutable std::shared_ptr<const HeldLinks> links_;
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
  ZMObject classWord;
  ZMObject specName;
  ZMObject held;
  bool heldBool = false;
  {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    if (!storedForm_.isNil() && storedFormCompleteBool_ == completeBool) return storedForm_;
    // The class word is read in place: a copy of the spec would count on the block that every
    // request of its kind counts on.
    if (netTransactionSpec_) classWord = netTransactionSpec_->netTransactionClassNameString();
    specName = netTransactionSpecNameString_;
    heldBool = validValueArrayDictionaryHeldEncodedBool_;
    if (heldBool) held = storedForm_;
  }
  if (classWord.isNil()) return ZMObject();
  const std::shared_ptr<const ZumbrilValidValueArrayDictionary> captured = validValueArrayDictionary();
  StoredFormParts parts{std::move(classWord), ZMObject(uuidString()), std::move(specName), captured, completeBool};
  if (captured && !heldBool) {
    if (const auto delegate = netTransactionDelegate()) {
      parts.registry =
          delegate->netTransaction_validArrayDictionary(std::const_pointer_cast<ZumbrilNetTransaction>(shared_from_this()));
    }
  }
  auto source = std::make_shared<const StoredFormSource>(std::move(parts), storedFormMembers());
  // The records are held encoded: so are they in the new form, made from them rebuilt.
  if (!held.isNil()) {
    const auto heldSource = std::static_pointer_cast<const StoredFormSource>(held.deferredSource());
    std::optional<std::string> plain = source->encodedFrom(captured);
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
  std::shared_ptr<const ZumbrilValidValueArrayDictionary> captured = validValueArrayDictionary();
  // (name, record answering from its own fields) for each record of a request-local value.
  std::vector<std::pair<ZMObject, std::shared_ptr<ZumbrilValidValue>>> answering;
  if (captured) {
    answering.reserve(local->size());
    std::shared_ptr<ZMValidDelegate> delegate;  // held from one record to the next
    for (const auto& [name, localValid] : *local) {
      const auto found = captured->find(name);
      if (!localValid || found == captured->end() || !found->second) continue;
      const std::shared_ptr<ZumbrilValidValue>& record = found->second;
      if (!record->madeForValidBool(*localValid)) continue;
      const ZMObject& nameString = record->valid_nameString();
      answering.emplace_back(
          nameString, record->unlinkedValidValueWithValidParts(nameString, record->valid_serverFormattedValueObject(delegate)));
    }
  }
  // The local values, and the records replaced, are let go after the lock (declared before it).
  ZumbrilValidArrayDictionaryPointer letGo;
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  if (!answering.empty()) {
    // Records replaced meanwhile may still need the values.
    if (validValueArrayDictionary_ != captured) return;
    // Replaced in place when nobody else reads the array (as a rule: it was captured for this
    // request alone), else in a copy (see writableValidValueArrayDictionary).
    captured.reset();
    ZumbrilValidValueArrayDictionary& records = writableValidValueArrayDictionary();
    // Each swapped in: the record it replaces leaves with `answering`.
    for (auto& [nameString, record] : answering) records[nameString.stringValue()].swap(record);
  }
  letGo.swap(localValidArrayDictionary_);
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
  {
    std::lock_guard<ZMSpinLock> lock(heldLock_);
    if (live_) return nullptr;
  }
  return rebuiltRecords(decoded(), links_->links);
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
