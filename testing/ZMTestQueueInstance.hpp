#pragma once
// The network side of one launch, as the tracker sets it up: the fake delegate over the built-in
// table and a registry of fixed values, and the batch queue and the send queue it hands out, over
// the standard store. For the tests across restarts and processes, and for the benchmarks.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>
#include <set>
#include <string>
#include <vector>

#include "core/ZumbrilStringValid.hpp"
#include "net/ZumbrilBatchNetTransactionQueue.hpp"
#include "net/ZumbrilDictionaryNetTransaction.hpp"
#include "net/ZumbrilSendNetTransactionQueue.hpp"
#include "platform/ZMUserDefaults.hpp"
#include "testing/ZMTestNetTransactions.hpp"
#include "testing/ZMTestValues.hpp"

class ZMTestQueueInstance {
 public:
  // With eventRegistryBool, the registry holds a value for every "Tracker." entry of the Event
  // body, as the tracker's does, so that an event captures (and a restored one binds) what it would
  // in an app.
  explicit ZMTestQueueInstance(const std::string& hostname, double batchFlushTimeInterval = 60.0,
                               bool eventRegistryBool = false)
      : delegate(std::make_shared<ZMTestNetTransactionDelegate>()), values_(delegate) {
    delegate->setHostnameString(ZMObject(hostname));
    delegate->batchFlushTimeInterval = batchFlushTimeInterval;
    delegate->registry = makeValidArrayDictionary({values_.string("Tracker.sdkVersionStringValid", "9.9.9"),
                                                   values_.string("Tracker.appGUIDStringValid", "app-guid"),
                                                   values_.string("Tracker.deviceIdStringValid", "device-id")});
    if (eventRegistryBool) useEventRegistry();
    // Every completion is recorded by the id of the request it completes.
    for (auto& [name, spec] : *delegate->specs) {
      spec->setRequestDidCompleteSuccessfullyBlock(recordCompletion());
      spec->setRequestDidCompleteUnsuccessfullyBlock(recordCompletion());
    }
    // In the tracker's order: the batch queue, then the send queue.
    batchQueue = ZumbrilBatchNetTransactionQueue::batchNetTransactionQueueWithBatchNetTransactionQueueDelegate(delegate);
    sendQueue = ZumbrilSendNetTransactionQueue::sendNetTransactionQueueWithSendNetTransactionQueueDelegate(delegate);
    delegate->batchQueue = batchQueue;
    delegate->sendQueue = sendQueue;
  }


  // Requests made and set to start (or not), as the tracker's send operations make them.
  std::shared_ptr<ZumbrilDictionaryNetTransaction> event(const std::string& eventName) {
    return make("EventNetTransaction", makeValidArrayDictionary({values_.string("Local.eventNameStringValid", eventName)}));
  }
  // An event with the host's custom data, as the tracker's event send makes it.
  std::shared_ptr<ZumbrilDictionaryNetTransaction> eventWithData(const std::string& eventName, const ZMObject& data,
                                                                 bool startBool = true) {
    // Named as the tracker names them: with names made once.
    static const ZMObject eventNameName("Local.eventNameStringValid");
    static const ZMObject infoName("Local.infoValid");
    static const ZMObject standardBoolName("Local.standardBoolValid");
    return make("EventNetTransaction",
                makeValidArrayDictionary({values_.string(eventNameName, eventName), values_.dictionary(infoName, data),
                                          values_.boolean(standardBoolName, false)}),
                startBool);
  }
  // Custom data of about `bytes` bytes: a dictionary of short texts and numbers.
  static ZMObject customData(std::size_t bytes, std::size_t seed) {
    ZMDictionary data;
    for (std::size_t i = 0; bytes > 0; ++i) {
      std::string text = "value " + std::to_string(seed) + "-" + std::to_string(i) + std::string(24, 'x');
      bytes -= std::min(bytes, text.size() + 8);
      data.setObject(i % 4 == 3 ? ZMObject(static_cast<std::int64_t>(seed * 31 + i)) : ZMObject(std::move(text)),
                     "key" + std::to_string(i));
    }
    return ZMObject(std::move(data));
  }
  // An event whose name is never captured: it waits for that capture, in no queue.
  std::shared_ptr<ZumbrilDictionaryNetTransaction> eventCapturing() {
    auto name = ZumbrilStringValid::stringValidWithNameString("Local.eventNameStringValid", nullptr, nullptr,
                                                              std::nullopt, std::nullopt, delegate);
    name->setAsynchronousCalculatedRawValueObjectBlock(
        [](const std::shared_ptr<ZumbrilValid>&, ZumbrilValidRawValueObjectCompletionBlock) {});
    return make("EventNetTransaction", makeValidArrayDictionary({name}));
  }
  std::shared_ptr<ZumbrilDictionaryNetTransaction> identityLink(const std::string& email, bool startBool = true) {
    return make("IdentityLinkNetTransaction",
                makeValidArrayDictionary(
                    {values_.dictionary("Local.identityLinkDictionaryValid", ZMDictionary{{"email", ZMObject(email)}})}),
                startBool);
  }

  // The "uuidString"s of the requests the stored lists hold (of both queues, or of "Batch" or
  // "Send" alone): single requests by their own, and a batch by its members'.
  static std::set<std::string> storedUUIDStrings(const std::vector<std::string>& queues = {"Batch", "Send"}) {
    std::set<std::string> found;
    for (const std::string& queue : queues) {
      const ZMObject stored = ZMUserDefaults::standardUserDefaults()
                                  ->objectForKey(ZMTestNetTransactionDelegate::keyFor(
                                      queue + "NetTransactionQueue.netTransactionArrayValid"))
                                  .objectForKey("rawValueObject");
      for (const ZMObject& entry : stored.arrayValue()) {
        const ZMObject members = entry.objectForKey("netTransactionPersistedDictionaryArray");
        if (members.isNil()) found.insert(entry.objectForKey("uuidString").stringValue());
        for (const ZMObject& member : members.arrayValue()) found.insert(member.objectForKey("uuidString").stringValue());
      }
    }
    return found;
  }
  // Nothing waits in either queue, nor between them.
  bool idleBool() const {
    return batchQueue->netTransactionArrayCount() == 0 && batchQueue->handOverNetTransactionArray().empty() &&
           sendQueue->netTransactionArrayCount() == 0;
  }
  // How many requests have been answered (without copying their ids).
  std::size_t completedCount() const {
    std::lock_guard<std::mutex> lock(completions_->mutex);
    return completions_->uuidStrings.size();
  }
  // The requests whose answer has arrived, by "uuidString".
  std::set<std::string> completedUUIDStrings() const {
    std::lock_guard<std::mutex> lock(completions_->mutex);
    return completions_->uuidStrings;
  }

  std::shared_ptr<ZMTestNetTransactionDelegate> delegate;
  std::shared_ptr<ZumbrilBatchNetTransactionQueue> batchQueue;
  std::shared_ptr<ZumbrilSendNetTransactionQueue> sendQueue;

 private:
  void useEventRegistry() {
    auto registry = std::make_shared<ZumbrilValidArrayDictionary>(*delegate->registry);
    const auto& format = *delegate->specs->at("EventNetTransaction")->requestBodyDictionaryFormat();
    for (const auto& entry : *format.dictionaryEntryFormatArray()) {
      const ZMObject& name = entry->valueValidNameString();
      if (!name.isString() || !name.stringValue().starts_with("Tracker.") || registry->count(name.stringValue())) continue;
      (*registry)[name.stringValue()] = values_.string(name.stringValue(), ZMObject("value of " + name.stringValue()));
    }
    delegate->registry = registry;
  }

  struct Completions {
    std::mutex mutex;
    std::set<std::string> uuidStrings;
  };

  std::shared_ptr<ZumbrilDictionaryNetTransaction> make(const char* specName, ZumbrilValidArrayDictionaryPointer local,
                                                       bool startBool = true) {
    return ZumbrilDictionaryNetTransaction::dictionaryNetTransactionWithNetTransactionSpecNameString(
        ZMObject(specName), std::move(local), delegate, startBool);
  }
  ZumbrilNetTransactionSpec::CompletionBlock recordCompletion() {
    return [completions = completions_](const std::shared_ptr<ZumbrilNetTransactionSpec>&,
                                        const std::shared_ptr<ZumbrilNetTransaction>& netTransaction, const ZMObject&) {
      std::lock_guard<std::mutex> lock(completions->mutex);
      completions->uuidStrings.insert(netTransaction->uuidString());
    };
  }

  ZMTestValues values_;
  std::shared_ptr<Completions> completions_ = std::make_shared<Completions>();
};
