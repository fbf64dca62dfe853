// Queued transactions are restored from the store at every launch: restoring any stored form never
// crashes, a restored transaction's own stored form is storable and, restored again, gives the same
// transaction, and its body can be built.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/ZumbrilLogController.hpp"
#include "net/ZumbrilNetTransaction.hpp"
#include "platform/ZMJSON.hpp"
#include "platform/ZMStoreEncoding.hpp"
#include "platform/ZMUserDefaults.hpp"
#include "platform/ZMVirtualScheduler.hpp"
#include "testing/ZMTestNetTransactions.hpp"

namespace {

ZMVirtualScheduler* scheduler;
std::shared_ptr<ZMTestNetTransactionDelegate> delegate;

// Whether every stored transaction in the form (members included) names a spec whose class word is
// the one it was stored with. One that does not is written back with its spec's class word, so it is
// not expected to come back the same.
bool classWordsAgreeWithSpecs(const ZMObject& stored) {
  const ZMObject specName = stored.objectForKey("netTransactionSpecNameString");
  if (!specName.isString()) return false;
  auto found = delegate->specs->find(specName.stringValue());
  if (found == delegate->specs->end() ||
      !(found->second->netTransactionClassNameString() == stored.objectForKey("classNameString"))) {
    return false;
  }
  for (const ZMObject& member : stored.objectForKey("netTransactionPersistedDictionaryArray").arrayValue()) {
    if (!classWordsAgreeWithSpecs(member)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto virtualScheduler = ZMVirtualScheduler::make();
  scheduler = virtualScheduler.get();
  ZMScheduler::setBackend(virtualScheduler);
  ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::inMemoryUserDefaults());
  ZumbrilLogController::shared().configureWithLogLevelEnum(1, false);  // nothing is written
  delegate = std::make_shared<ZMTestNetTransactionDelegate>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ZMObject stored = ZMStoreEncoding::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!stored.isDictionary()) return 0;
  {
    auto restored = ZumbrilNetTransaction::netTransactionWithPersistedDictionary(stored, delegate, false);
    scheduler->runUntilIdle();
    if (restored) {
      const ZMObject again = restored->persistedDictionary();
      if (!again.isNil()) {
        if (!ZMStoreEncoding::encode(again)) std::abort();  // what a queue stores must be storable
        if (classWordsAgreeWithSpecs(stored)) {
          auto second = ZumbrilNetTransaction::netTransactionWithPersistedDictionary(again, delegate, false);
          scheduler->runUntilIdle();
          if (!second || second->uuidString() != restored->uuidString() || !(second->persistedDictionary() == again)) {
            std::abort();
          }
        }
      }
      // Building the body from restored values must not crash; one that is not JSON is dropped.
      const ZMObject body = restored->requestBodyObject();
      if (!body.isNil() && !ZMJSON::isValidJSONObject(body) && !ZMJSON::write(body, false)) return 0;
    }
  }
  scheduler->runUntilIdle();
  return 0;
}
