// The stored form of a transaction, the restore of its captured values, and the restore factory.
// The writer and the readers share these keys.
#include <algorithm>

#include "core/ZMValidDelegate.hpp"
#include "core/ZumbrilValidValue.hpp"
#include "net/ZumbrilArrayNetTransaction.hpp"
#include "net/ZumbrilDictionaryNetTransaction.hpp"
#include "net/ZumbrilNetTransaction.hpp"
#include "net/ZumbrilNetTransactionLog.hpp"
#include "net/ZumbrilNetTransactionSpec.hpp"

namespace {

constexpr const char* kRestoreWithoutDelegateSiteUUID = "c834b726-fec1-4b84-8d23-998d9a608b20";

bool isText(const ZMObject& object, std::string_view text) { return object.isString() && object.stringValue() == text; }

}  // namespace

namespace {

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
// holds a wire form of its own only where that is not the validated value itself.
class ZumbrilNetTransaction::StoredFormSource final : public ZMDeferredValue {
 public:
  StoredFormSource(const StoredFormParts& parts, std::optional<ZMArray> members)
      : classWord_(parts.classWord), uuidString_(parts.uuidString), specName_(parts.specName),
        completeBool_(parts.completeBool), members_(std::move(members)), captured_(parts.captured) {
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
    ZMDictionary stored;
    stored.reserve(6);
    stored.setObject(classWord_, "classNameString");
    stored.setObject(uuidString_, "uuidString");
    stored.setObject(specName_, "netTransactionSpecNameString");
    ZMArray validValues;
    if (captured_) {
      validValues.reserve(recordCount_);
      auto other = otherServerForms_.begin();
      std::size_t index = 0;
      for (const auto& entry : *captured_) {
        const auto& validValue = entry.second;
        const bool otherBool = other != otherServerForms_.end() && other->first == index;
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

 private:
  const ZMObject classWord_;
  const ZMObject uuidString_;
  const ZMObject specName_;
  const bool completeBool_;
  const std::optional<ZMArray> members_;
  const std::shared_ptr<const ZumbrilValidValueArrayDictionary> captured_;
  std::size_t recordCount_ = 0;
  // (position in the captured array, wire form) where the wire form is not the validated value.
  std::vector<std::pair<std::size_t, ZMObject>> otherServerForms_;
  bool storable_ = true;
  int depth_ = 1;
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
  StoredFormParts parts{spec->netTransactionClassNameString(), ZMObject(uuidString()), netTransactionSpecNameString(),
                        validValueArrayDictionary(), completeBool};
  ZMObject made = ZMObject::deferred(std::make_shared<const StoredFormSource>(parts, storedFormMembers()));
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  storedForm_ = made;
  storedFormCompleteBool_ = completeBool;
  return made;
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
      auto answering = ZumbrilValidValue::validValueWithPersistedDictionary(
          record->persistedDictionaryWithValidParts(nameString, record->valid_serverFormattedValueObject(delegate)),
          nullptr);
      if (!answering) continue;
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
