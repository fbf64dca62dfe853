#pragma once
// The fixture of the queue tests: the transaction fixture (virtual time, an in-memory store, the
// fake transport, the fake delegate) with the real send and batch queues in place of the fakes,
// made on demand, and readers of what the store holds for them.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/ZumbrilTask.hpp"
#include "net/ZumbrilBatchNetTransactionQueue.hpp"
#include "net/ZumbrilSendNetTransactionQueue.hpp"
#include "platform/ZMApplication.hpp"
#include "tests/net/ZumbrilNetTransactionTestSupport.hpp"

class NetTransactionQueueTest : public NetTransactionTest {
 protected:
  void TearDown() override {
    if (timesObserver_) ZMNotificationCenter::defaultCenter().removeObserver(timesObserver_);
    runUntilIdle();
    delegate_->sendQueue = sendQueue_;
    delegate_->batchQueue = batchQueue_;
    NetTransactionTest::TearDown();
  }

  // The real queues, handed out by the delegate from now on.
  std::shared_ptr<ZumbrilSendNetTransactionQueue> makeSendQueue() {
    auto queue = ZumbrilSendNetTransactionQueue::sendNetTransactionQueueWithSendNetTransactionQueueDelegate(delegate_);
    delegate_->sendQueue = queue;
    return queue;
  }
  std::shared_ptr<ZumbrilBatchNetTransactionQueue> makeBatchQueue() {
    auto queue = ZumbrilBatchNetTransactionQueue::batchNetTransactionQueueWithBatchNetTransactionQueueDelegate(delegate_);
    delegate_->batchQueue = queue;
    return queue;
  }

  // The stored key of a queue's list: "test.ZumbrilTracker.SendNetTransactionQueue.netTransactionArrayValid".
  static std::string storedKey(std::string_view nameString) {
    return ZMTestNetTransactionDelegate::keyFor(std::string(nameString) + "NetTransactionQueue.netTransactionArrayValid");
  }
  // The record stored for a queue (nil when none).
  static ZMObject storedRecord(std::string_view nameString) {
    return ZMUserDefaults::standardUserDefaults()->objectForKey(storedKey(nameString));
  }
  // The stored list of a queue: the record's raw value (nil when none).
  static ZMObject storedList(std::string_view nameString) { return storedRecord(nameString).objectForKey("rawValueObject"); }
  // The "uuidString"s of a stored list, in order; a batch's members follow the batch's own.
  static std::vector<std::string> storedUUIDStrings(std::string_view nameString, bool withMembers = false) {
    std::vector<std::string> found;
    for (const ZMObject& stored : storedList(nameString).arrayValue()) {
      found.push_back(stored.objectForKey("uuidString").stringValue());
      if (!withMembers) continue;
      for (const ZMObject& member : stored.objectForKey("netTransactionPersistedDictionaryArray").arrayValue()) {
        found.push_back(member.objectForKey("uuidString").stringValue());
      }
    }
    return found;
  }
  static std::vector<std::string> uuidStrings(const std::vector<std::shared_ptr<ZumbrilNetTransaction>>& netTransactions) {
    std::vector<std::string> found;
    for (const auto& netTransaction : netTransactions) found.push_back(netTransaction->uuidString());
    return found;
  }
  // The "nt_id"s of the bodies a request carried (one object, or a batch's array).
  static std::vector<std::string> sentUUIDStrings(const ZMFakeRequestRecord& request) {
    const ZMObject body = bodyObject(request);
    std::vector<std::string> found;
    if (body.isDictionary()) found.push_back(body.objectForKey("nt_id").stringValue());
    for (const ZMObject& member : body.arrayValue()) found.push_back(member.objectForKey("nt_id").stringValue());
    return found;
  }

  // The virtual seconds at which each entry beginning with the text was printed, by class name.
  void recordTimesOf(std::string_view className, std::string_view beginning) {
    observedClassName_ = className;
    observedBeginning_ = beginning;
    timesObserver_ = ZMNotificationCenter::defaultCenter().addObserverForName(
        kZumbrilLogControllerDidPrintNotificationName, nullptr, [this](const ZMNotification& notification) {
          const ZMObject& userInfo = notification.userInfo;
          if (userInfo.objectForKey("classNameString").stringValue() != observedClassName_) return;
          if (!userInfo.objectForKey("formattedString").stringValue().starts_with(observedBeginning_)) return;
          times_.push_back(scheduler().elapsed());
        });
  }
  const std::vector<double>& recordedTimes() const { return times_; }

  // The entries printed under a class name whose message begins with the text.
  std::vector<ZMObject> entriesOf(std::string_view className, std::string_view beginning) const {
    std::vector<ZMObject> found;
    for (const ZMObject& entry : entries(beginning)) {
      if (entry.objectForKey("classNameString").stringValue() == className) found.push_back(entry);
    }
    return found;
  }

  ZMApplication& application() { return ZMApplication::sharedApplication(); }

 private:
  std::string observedClassName_;
  std::string observedBeginning_;
  ZMObserverToken timesObserver_;
  std::vector<double> times_;
};
