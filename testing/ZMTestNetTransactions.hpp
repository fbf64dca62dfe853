#pragma once
// Fakes for tests and benchmarks of transactions and queues: a delegate that plays the tracker's
// part over the built-in table (for transactions, for the queues and for their stored values), and
// a send queue and a batch queue that record what they are told.
//
// All three are safe to use from several threads (for the tests over real TLS and the process
// tests). Answers are set before transactions or queues ask; the records may be read at any time.

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/ZumbrilBoolValid.hpp"
#include "net/ZumbrilNetTransaction.hpp"
#include "net/ZumbrilNetTransactionController.hpp"
#include "net/ZumbrilNetTransactionDelegate.hpp"
#include "net/ZumbrilNetTransactionQueueDelegate.hpp"
#include "net/ZumbrilNetTransactionSpec.hpp"
#include "net/ZumbrilNetTransactionSpecTable.hpp"

// What a fake queue was told, and whether the transaction was running when it was told.
enum class ZMTestQueueMessage { Append, Complete, Error };

struct ZMTestQueueRecord {
  ZMTestQueueMessage message;
  std::shared_ptr<ZumbrilNetTransaction> netTransaction;
  bool startIsRunningBool;
};

// Holds what it is given (once each), like the send queue: an append or an error adds, a
// completion removes.
class ZMTestSendNetTransactionQueue final : public ZumbrilSendNetTransactionQueueInterface {
 public:
  // Called after each message is recorded, on the caller's thread (set before use).
  std::function<void(ZMTestQueueMessage, const std::shared_ptr<ZumbrilNetTransaction>&)> onMessage;
  // Set before use: a hand-over's block is kept (see didPersistBlocks) instead of run at once, so
  // that a test runs the blocks when it chooses, in any order.
  bool keepsDidPersistBlocksBool = false;

  void appendNetTransaction(const std::shared_ptr<ZumbrilNetTransaction>& netTransaction) override {
    record(ZMTestQueueMessage::Append, netTransaction);
  }
  void didCompleteNetTransaction(const std::shared_ptr<ZumbrilNetTransaction>& netTransaction) override {
    record(ZMTestQueueMessage::Complete, netTransaction);
  }
  void didErrorNetTransaction(const std::shared_ptr<ZumbrilNetTransaction>& netTransaction) override {
    record(ZMTestQueueMessage::Error, netTransaction);
  }
  // Appends each, then runs the block (or keeps it).
  void appendNetTransactionArrayWithDidPersistBlock(
      const std::vector<std::shared_ptr<ZumbrilNetTransaction>>& netTransactionArray,
      std::function<void()> didPersistBlock) override {
    for (const auto& netTransaction : netTransactionArray) record(ZMTestQueueMessage::Append, netTransaction);
    if (!didPersistBlock) return;
    if (keepsDidPersistBlocksBool) {
      std::lock_guard<std::mutex> lock(mutex_);
      didPersistBlocks_.push_back(std::move(didPersistBlock));
      return;
    }
    didPersistBlock();
  }
  // The hand-overs' kept blocks, in the order the hand-overs came.
  std::vector<std::function<void()>> didPersistBlocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return didPersistBlocks_;
  }

  std::vector<ZMTestQueueRecord> records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  std::vector<ZMTestQueueMessage> messages() const {
    std::vector<ZMTestQueueMessage> messages;
    for (const auto& record : records()) messages.push_back(record.message);
    return messages;
  }
  std::vector<std::shared_ptr<ZumbrilNetTransaction>> held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }
  bool holds(const std::shared_ptr<ZumbrilNetTransaction>& netTransaction) const {
    for (const auto& held : held()) {
      if (held == netTransaction) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
    held_.clear();
  }

 private:
  void record(ZMTestQueueMessage message, const std::shared_ptr<ZumbrilNetTransaction>& netTransaction) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back({message, netTransaction, netTransaction && netTransaction->startIsRunningBool()});
      auto found = std::find(held_.begin(), held_.end(), netTransaction);
      if (message == ZMTestQueueMessage::Complete) {
        if (found != held_.end()) held_.erase(found);
      } else if (found == held_.end()) {
        held_.push_back(netTransaction);
      }
    }
    if (onMessage) onMessage(message, netTransaction);
  }

  mutable std::mutex mutex_;
  std::vector<ZMTestQueueRecord> records_;
  std::vector<std::shared_ptr<ZumbrilNetTransaction>> held_;
  std::vector<std::function<void()>> didPersistBlocks_;
};

// Records its appends and, like the batch queue, reports each arrival to the controller.
class ZMTestBatchNetTransactionQueue final : public ZumbrilBatchNetTransactionQueueInterface,
                                             public std::enable_shared_from_this<ZMTestBatchNetTransactionQueue> {
 public:
  std::atomic<bool> reportsArrival{true};

  void appendNetTransaction(const std::shared_ptr<ZumbrilNetTransaction>& netTransaction) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back({ZMTestQueueMessage::Append, netTransaction, netTransaction->startIsRunningBool()});
    }
    if (reportsArrival) {
      ZumbrilNetTransactionController::shared()->batchNetTransactionQueue_didAppendNetTransaction(shared_from_this(),
                                                                                                  netTransaction);
    }
  }

  // Counts the flushes it is asked for.
  void flush() override { ++flushCount; }
  std::atomic<int> flushCount{0};

  std::vector<ZMTestQueueRecord> records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  std::vector<std::shared_ptr<ZumbrilNetTransaction>> appended() const {
    std::vector<std::shared_ptr<ZumbrilNetTransaction>> appended;
    for (const auto& record : records()) appended.push_back(record.netTransaction);
    return appended;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ZMTestQueueRecord> records_;
};

// The tracker's part: specs from its own copy of the built-in table (tests set completion blocks
// on them), the configuration guard, may-start, blacklist, user agent, host name, the queues, the
// registry, and a record of the elapsed times it was told. For the queues and their stored lists:
// permission (always), storage keys ("test.ZumbrilTracker." and the identifier), the batch
// numbers, and the may-start notification of its flags.
class ZMTestNetTransactionDelegate final : public ZMDictionaryNetTransactionDelegate,
                                           public ZumbrilSendNetTransactionQueueDelegate,
                                           public ZumbrilBatchNetTransactionQueueDelegate {
 public:
  static constexpr const char* kKeyPrefix = "test.ZumbrilTracker.";

  using NetTransaction = ZumbrilNetTransactionDelegate::NetTransaction;

  ZMTestNetTransactionDelegate() : specs(builtInSpecs()) {}

  // A new copy of the built-in table.
  static std::shared_ptr<ZumbrilNetTransactionSpecArrayDictionary> builtInSpecs() {
    return ZumbrilNetTransactionSpec::netTransactionSpecArrayDictionaryWithJSONArrayString(
        ZMObject(std::string(netTransactionSpecArrayJSONString)));
  }

  std::shared_ptr<ZumbrilNetTransactionSpecArrayDictionary> specs;
  std::atomic<bool> configurationGuardCheckSuccessfulBool{true};
  std::atomic<bool> mayStartBool{true};
  // Called by the may-start question when set (a test may throw from it).
  std::function<void(const NetTransaction&)> mayStartHook;
  // Asked by the blacklist question when set; NO otherwise.
  std::function<bool(const NetTransaction&)> blacklisted;
  // Called when a transaction asks for the host name, as it makes its request, when set.
  std::function<void(const NetTransaction&)> hostnameHook;
  std::shared_ptr<ZumbrilSendNetTransactionQueueInterface> sendQueue;
  std::shared_ptr<ZumbrilBatchNetTransactionQueueInterface> batchQueue;
  ZumbrilValidArrayDictionaryPointer registry;

  // The flags of the may-start rule, in the order they are cleared (the tracker's: this launch's
  // init, then an Initial ever completed). When there are any, may-start also needs them all YES,
  // and a queue is told of a change of the first that is still NO; with none, nothing changes.
  std::vector<std::shared_ptr<ZumbrilBoolValid>> mayStartFlags;
  // How often a queue asked which notification to observe.
  std::atomic<int> mayStartObserverRequests{0};
  // Runs after a may-start registration is made and before its token is handed back.
  std::function<void()> mayStartObserverDidRegisterHook;

  // The spec whose stored requests the send queue restores at set-up; none when empty.
  std::string restoresAtSetUpSpecNameString;
  bool sendNetTransactionQueue_restoresAtSetUpBool(const ZMObject& specNameString) override {
    return !restoresAtSetUpSpecNameString.empty() && specNameString == ZMObject(restoresAtSetUpSpecNameString);
  }

  std::atomic<double> batchFlushTimeInterval{60.0};
  std::atomic<std::int64_t> flushAfterItemsCountInteger{0};
  std::atomic<std::int64_t> arrayItemsMaximumCountInteger{0};
  // Runs each time a batch queue asks for its flush count: while it gathers an arrival.
  std::function<void()> flushAfterItemsCountAskedHook;

  // The stored key of an identifier.
  static std::string keyFor(std::string_view identifier) { return kKeyPrefix + std::string(identifier); }

  void setUserAgentString(ZMObject userAgentString) {
    std::lock_guard<std::mutex> lock(mutex_);
    userAgentString_ = std::move(userAgentString);
  }
  void setHostnameString(ZMObject hostnameString) {
    std::lock_guard<std::mutex> lock(mutex_);
    hostnameString_ = std::move(hostnameString);
  }
  std::vector<double> elapsedTimeIntervals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return elapsedTimeIntervals_;
  }

  std::shared_ptr<ZumbrilNetTransactionSpec> netTransaction_netTransactionSpecWithNameString(
      const NetTransaction&, const ZMObject& nameString) override {
    if (!specs || !nameString.isString()) return nullptr;
    auto found = specs->find(nameString.stringValue());
    return found == specs->end() ? nullptr : found->second;
  }
  bool netTransaction_configurationGuardCheckSuccessfulBool(const NetTransaction&) override {
    return configurationGuardCheckSuccessfulBool;
  }
  bool netTransaction_mayStartBool(const NetTransaction& netTransaction) override {
    if (mayStartHook) mayStartHook(netTransaction);
    if (!mayStartBool) return false;
    for (const auto& flag : mayStartFlags) {
      if (!flag->valueBool()) return false;
    }
    return true;
  }
  bool netTransaction_isBlacklistedBool(const NetTransaction& netTransaction) override {
    return blacklisted && blacklisted(netTransaction);
  }
  ZMObject netTransaction_userAgentString(const NetTransaction&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return userAgentString_;
  }
  ZMObject netTransaction_hostnameString(const NetTransaction& netTransaction) override {
    if (hostnameHook) hostnameHook(netTransaction);
    std::lock_guard<std::mutex> lock(mutex_);
    return hostnameString_;
  }
  std::shared_ptr<ZumbrilBatchNetTransactionQueueInterface> netTransaction_batchNetTransactionQueue(
      const NetTransaction&) override {
    return batchQueue;
  }
  std::shared_ptr<ZumbrilSendNetTransactionQueueInterface> netTransaction_sendNetTransactionQueue(
      const NetTransaction&) override {
    return sendQueue;
  }
  void netTransaction_didDetermineElapsedTimeInterval(const NetTransaction&, double elapsedTimeInterval) override {
    std::lock_guard<std::mutex> lock(mutex_);
    elapsedTimeIntervals_.push_back(elapsedTimeInterval);
  }
  ZumbrilValidArrayDictionaryPointer netTransaction_validArrayDictionary(const NetTransaction&) override {
    return registry;
  }

  bool valid_permittedToCalculateOrSendBool(const std::shared_ptr<ZumbrilValid>&) override { return true; }
  ZMObject valid_trackerUserDefaultKeyNameStringWithBaseKeyNameString(const ZMObject& base) override {
    return userDefaultKeyNameStringWithIdentiferString(base);
  }
  ZumbrilValidArrayDictionaryPointer valid_validArrayDictionary(const std::shared_ptr<ZumbrilValid>&) override {
    return registry;
  }

  ZMObserverToken netTransactionQueue_mayStartBoolMayHaveMutatedNotification_addObserverUsingBlock(
      const std::shared_ptr<ZumbrilNetTransactionQueue>&, std::function<void()> block) override {
    ++mayStartObserverRequests;
    for (const auto& flag : mayStartFlags) {
      if (!flag->valueBool()) {
        ZMObserverToken token = flag->valueDidMutateNotificationNameString_addObserverUsingBlock(
            [block](const ZMNotification&) { block(); });
        if (mayStartObserverDidRegisterHook) mayStartObserverDidRegisterHook();
        return token;
      }
    }
    return nullptr;
  }
  ZMObject userDefaultKeyNameStringWithIdentiferString(const ZMObject& identifier) override {
    return identifier.isString() ? ZMObject(keyFor(identifier.stringValue())) : ZMObject();
  }

  double batchNetTransactionQueue_batchFlushTimeInterval(const std::shared_ptr<ZumbrilBatchNetTransactionQueue>&) override {
    return batchFlushTimeInterval;
  }
  std::int64_t batchNetTransactionQueue_flushAfterItemsCountInteger(
      const std::shared_ptr<ZumbrilBatchNetTransactionQueue>&) override {
    if (flushAfterItemsCountAskedHook) flushAfterItemsCountAskedHook();
    return flushAfterItemsCountInteger;
  }
  std::int64_t batchNetTransactionQueue_arrayItemsMaximumCountInteger(
      const std::shared_ptr<ZumbrilBatchNetTransactionQueue>&) override {
    return arrayItemsMaximumCountInteger;
  }

 private:
  mutable std::mutex mutex_;
  ZMObject userAgentString_;
  ZMObject hostnameString_ = ZMObject("measure.example.com");
  std::vector<double> elapsedTimeIntervals_;
};
