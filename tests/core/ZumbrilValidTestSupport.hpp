#pragma once
// Test support for validated values: a scriptable delegate, a fixture that runs in virtual time on
// a fresh in-memory standard store and captures the log, and readers for the log entries a value
// writes.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/ZMValidDelegate.hpp"
#include "core/ZumbrilValid.hpp"
#include "core/ZumbrilValidValue.hpp"
#include "platform/ZMClock.hpp"
#include "platform/ZMNotificationCenter.hpp"
#include "platform/ZMUserDefaults.hpp"
#include "testing/ZMLogCapture.hpp"
#include "testing/ZMVirtualTimeTest.hpp"

// Keys are "key." and the base; permission, key naming and the registry are the test's to set.
class ZMTestValidDelegate : public ZMValidDelegate {
 public:
  bool valid_permittedToCalculateOrSendBool(const std::shared_ptr<ZumbrilValid>&) override {
    ++permissionQuestionCount;
    return permittedBool;
  }
  bool valid_permissionFollowsPermissionInputsBool() const override { return followsPermissionInputsBool; }
  ZMObject valid_trackerUserDefaultKeyNameStringWithBaseKeyNameString(const ZMObject& baseKeyNameString) override {
    if (!namesKeysBool) return ZMObject();
    return ZMObject("key." + baseKeyNameString.stringValue());
  }
  ZumbrilValidArrayDictionaryPointer valid_validArrayDictionary(const std::shared_ptr<ZumbrilValid>&) override {
    ++registryQuestionCount;
    return registry;
  }

  // Adds the value to the registry under its name.
  void registerValid(const std::shared_ptr<ZumbrilValid>& valid) {
    auto next = std::make_shared<ZumbrilValidArrayDictionary>(registry ? *registry : ZumbrilValidArrayDictionary());
    (*next)[valid->nameString().stringValue()] = valid;
    registry = next;
  }

  bool permittedBool = true;
  // Read when a value takes the delegate.
  bool followsPermissionInputsBool = false;
  bool namesKeysBool = true;
  ZumbrilValidArrayDictionaryPointer registry;
  std::atomic<int> permissionQuestionCount{0};
  std::atomic<int> registryQuestionCount{0};
};

class ZumbrilValidTest : public ZMVirtualTimeTest {
 protected:
  void SetUp() override {
    ZMVirtualTimeTest::SetUp();
    store_ = ZMUserDefaults::inMemoryUserDefaults();
    ZMUserDefaults::setStandardUserDefaults(store_);
    delegate_ = std::make_shared<ZMTestValidDelegate>();
  }
  void TearDown() override {
    ZMVirtualTimeTest::TearDown();
    // A fresh store is put in place by the next test; never fall back to the file store here.
    ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::inMemoryUserDefaults());
  }

  ZMUserDefaults& store() { return *store_; }
  ZMTestValidDelegate& delegate() { return *delegate_; }
  const std::shared_ptr<ZMTestValidDelegate>& delegatePointer() { return delegate_; }
  ZMLogCapture& log() { return log_; }

  double now() const { return ZMClock::now(); }
  ZMObject dateAgo(double seconds) const { return ZMObject::date(ZMClock::now() - seconds); }

  // The messages of the prints at a level, in order.
  std::vector<std::string> messagesAtLevel(std::uint64_t level) const {
    std::vector<std::string> messages;
    for (const ZMObject& userInfo : log_.userInfos()) {
      if (userInfo.objectForKey("logLevelEnum").unsignedValue() == level) {
        messages.push_back(userInfo.objectForKey("formattedString").stringValue());
      }
    }
    return messages;
  }
  std::vector<std::string> traceMessages() const { return messagesAtLevel(6); }
  // The dictionaries of the warning entries, in order.
  std::vector<ZMObject> warningEntries() const {
    std::vector<ZMObject> entries;
    for (const ZMObject& userInfo : log_.userInfos()) {
      if (userInfo.objectForKey("formattedString") == ZMObject("WARNING")) {
        entries.push_back(userInfo.objectForKey("dictionary"));
      }
    }
    return entries;
  }
  std::vector<std::string> warningProblems() const {
    std::vector<std::string> problems;
    for (const ZMObject& entry : warningEntries()) problems.push_back(entry.objectForKey("problemString").stringValue());
    return problems;
  }
  // The print whose message is the text, or nil.
  ZMObject printWithMessage(std::string_view message) const {
    for (const ZMObject& userInfo : log_.userInfos()) {
      if (userInfo.objectForKey("formattedString").stringValue() == message) return userInfo;
    }
    return ZMObject();
  }

 private:
  ZMLogCapture log_;
  std::shared_ptr<ZMUserDefaults> store_;
  std::shared_ptr<ZMTestValidDelegate> delegate_;
};

// Counts a value's change notifications and the threads they arrive on.
class ZMValueDidMutateCounter {
 public:
  explicit ZMValueDidMutateCounter(ZumbrilValid& valid)
      : token_(valid.valueDidMutateNotificationNameString_addObserverUsingBlock(
            [this](const ZMNotification&) { ++count_; })) {}
  ~ZMValueDidMutateCounter() { ZMNotificationCenter::defaultCenter().removeObserver(token_); }
  ZMValueDidMutateCounter(const ZMValueDidMutateCounter&) = delete;
  ZMValueDidMutateCounter& operator=(const ZMValueDidMutateCounter&) = delete;

  int count() const { return count_; }

 private:
  std::atomic<int> count_{0};
  ZMObserverToken token_;
};
