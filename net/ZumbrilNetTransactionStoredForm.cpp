// The stored form of a transaction, the restore of its captured values, and the restore factory.
// The writer and the readers share these keys.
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

ZMObject ZumbrilNetTransaction::persistedDictionary() const {
  const auto spec = netTransactionSpec();
  // A kind without a class word has no stored form.
  if (!spec || spec->netTransactionClassNameString().isNil()) return ZMObject();
  ZMDictionary stored;
  stored.reserve(6);
  stored.setObject(spec->netTransactionClassNameString(), "classNameString");
  stored.setObject(ZMObject(uuidString()), "uuidString");
  stored.setObject(netTransactionSpecNameString(), "netTransactionSpecNameString");  // nil: absent
  if (const auto captured = validValueArrayDictionary()) {
    ZMArray validValues;
    validValues.reserve(captured->size());
    for (const auto& [name, validValue] : *captured) {
      if (!validValue) continue;
      ZMObject validValueStored = validValue->persistedDictionary();
      if (!validValueStored.isNil()) validValues.push_back(std::move(validValueStored));
    }
    if (!validValues.empty()) stored.setObject(ZMObject(std::move(validValues)), "validValuePersistedDictionaryArray");
  }
  if (completeBool()) stored.setObject(ZMObject(true), "completeBoolNumber");
  return ZMObject(std::move(stored));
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
    (*restored)[name.stringValue()] = std::move(validValue);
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
