/*
 * Runs transactions against fakes and records how each ended. SetUp installs the virtual-time
 * base, the in-memory defaults and the fake transport, then attaches the recorder to each spec of
 * the delegate; the make functions build transactions from those specs by name. When a transaction
 * ends, its spec's block writes a record under the recorder's mutex, and recordsFor finds it again
 * by UUID string. The user defaults and the default transport are process-wide, so TearDown runs
 * out the pending work and then clears them.
 */
#pragma once
// The fixture of the transaction tests: virtual time, an in-memory standard store, the fake
// transport answering {"success": true} by default, the fake delegate over the built-in table with
// fake queues, a registry of fixed values, a record of the completion blocks that ran, and the log.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/ZumbrilArrayNetTransaction.hpp"
#include "net/ZumbrilDictionaryNetTransaction.hpp"
#include "net/ZumbrilNetTransaction.hpp"
#include "platform/ZMJSON.hpp"
#include "platform/ZMUserDefaults.hpp"
#include "testing/ZMFakeTransport.hpp"
#include "testing/ZMLogCapture.hpp"
#include "testing/ZMTestNetTransactions.hpp"
#include "testing/ZMTestValues.hpp"
#include "testing/ZMVirtualTimeTest.hpp"

// Which completion operation ran, for which transaction, with what.
enum class ZMCompletion { Successfully, Unsuccessfully, ByDropping, WithError };

// Holds the two strings rather than the spec or the transaction, so a test can let a transaction
// go and still read how it ended.
struct ZMCompletionRecord {
  ZMCompletion completion;
  std::string specName;
  std::string uuidString;
  ZMObject object;
};

// Set as the four completion blocks of specs; keeps no transaction alive.
class ZMCompletionRecorder {
 public:
  // The caller passes the recorder's own shared pointer, since the blocks need a weak one and the
  // class has no way to make it from this. All four blocks are set, so an unexpected kind of
  // completion is recorded too and not lost.
  void attach(ZumbrilNetTransactionSpec& spec, const std::shared_ptr<ZMCompletionRecorder>& self) {
    spec.setRequestDidCompleteSuccessfullyBlock(block(self, ZMCompletion::Successfully));
    spec.setRequestDidCompleteUnsuccessfullyBlock(block(self, ZMCompletion::Unsuccessfully));
    spec.setRequestDidCompleteSuccessfullyByDroppingBlock(block(self, ZMCompletion::ByDropping));
    spec.setRequestDidCompleteUnsuccessfullyWithErrorBlock(block(self, ZMCompletion::WithError));
  }
  // Returns a copy made under the lock, so a caller can go through it while blocks on other
  // threads add records.
  std::vector<ZMCompletionRecord> records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  // Filters that copy by UUID string and keeps the order of the records; two entries mean that two
  // completions ran. The transaction must not be null.
  std::vector<ZMCompletionRecord> recordsFor(const std::shared_ptr<ZumbrilNetTransaction>& netTransaction) const {
    std::vector<ZMCompletionRecord> found;
    for (const auto& record : records()) {
      if (record.uuidString == netTransaction->uuidString()) found.push_back(record);
    }
    return found;
  }

 private:
  static ZumbrilNetTransactionSpec::CompletionBlock block(const std::shared_ptr<ZMCompletionRecorder>& self,
                                                          ZMCompletion completion) {
    // A strong pointer here would let the specs keep the recorder alive; with the weak one, a
    // completion that comes after the recorder has gone does nothing.
    std::weak_ptr<ZMCompletionRecorder> weak = self;
    return [weak, completion](const std::shared_ptr<ZumbrilNetTransactionSpec>& spec,
                              const std::shared_ptr<ZumbrilNetTransaction>& netTransaction, const ZMObject& object) {
      if (auto recorder = weak.lock()) {
        std::lock_guard<std::mutex> lock(recorder->mutex_);
        recorder->records_.push_back({completion, spec->nameString().stringValue(), netTransaction->uuidString(), object});
      }
    };
  }

  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<ZMCompletionRecord> records_;
};

class NetTransactionTest : public ZMVirtualTimeTest {
 protected:
  void SetUp() override {
    // Comes first because the registry's values below are to be made in virtual time.
    ZMVirtualTimeTest::SetUp();
    ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::inMemoryUserDefaults());
    registry_ = makeValidArrayDictionary({
        values_.string("Tracker.sdkVersionStringValid", "9.9.9"),
        values_.string("Tracker.appGUIDStringValid", "app-guid"),
        values_.string("Tracker.deviceIdStringValid", "device-id"),
        values_.date("Tracker.currentDateValid", 1767225600.75),
        values_.seconds("Tracker.upTimeIntervalValid", 12.5),
        values_.string("Tracker.osVersionStringValid", "12.0"),
    });
    transport_ = ZMFakeTransport::make();
    transport_->setDefaultAnswer(ZMFakeAnswer::json(200, R"({"success": true})"));
    ZMURLTransport::setDefaultTransport(transport_);
    delegate_->sendQueue = sendQueue_;
    delegate_->batchQueue = batchQueue_;
    delegate_->registry = registry_;
    for (auto& [name, spec] : *delegate_->specs) completions_->attach(*spec, completions_);
  }
  void TearDown() override {
    // Work still queued runs here while the fake transport and the in-memory defaults are in
    // place; after the next two lines it would find them gone.
    runUntilIdle();
    ZMURLTransport::setDefaultTransport(nullptr);
    ZMUserDefaults::setStandardUserDefaults(nullptr);
    ZMVirtualTimeTest::TearDown();
  }

  // Starts the transaction unless startBool is false, so a test must set its answer first.
  std::shared_ptr<ZumbrilDictionaryNetTransaction> make(const char* specName,
                                                        ZumbrilValidArrayDictionaryPointer local = nullptr,
                                                        bool startBool = true) {
    return ZumbrilDictionaryNetTransaction::dictionaryNetTransactionWithNetTransactionSpecNameString(
        ZMObject(specName), std::move(local), delegate_, startBool);
  }
  // An event with its name as the request-local value.
  std::shared_ptr<ZumbrilDictionaryNetTransaction> makeEvent(const std::string& eventName, bool startBool = false) {
    // Not started by default, unlike what the other two makers return.
    return make("EventNetTransaction", makeValidArrayDictionary({values_.string("Local.eventNameStringValid", eventName)}),
                startBool);
  }
  std::shared_ptr<ZumbrilDictionaryNetTransaction> makeIdentityLink(bool startBool = true) {
    return make("IdentityLinkNetTransaction",
                makeValidArrayDictionary({values_.dictionary("Local.identityLinkDictionaryValid",
                                                             ZMDictionary{{"email", "a@b.c"}})}),
                startBool);
  }
  ZumbrilNetTransactionSpec& spec(const char* specName) { return *delegate_->specs->at(specName); }

  // The body the request carried, read back.
  static ZMObject bodyObject(const ZMFakeRequestRecord& request) { return ZMJSON::read(request.bodyText()); }

  // The printed entries whose message begins with the text, in order.
  std::vector<ZMObject> entries(std::string_view beginning) const { return log_.userInfosBeginningWith(beginning); }
  std::size_t count(std::string_view beginning) const { return log_.countBeginningWith(beginning); }
  // The sections of the transaction's last "REQUEST" or "RESPONSE" entry.
  ZMObject lastSections(std::string_view title, const std::shared_ptr<ZumbrilNetTransaction>& netTransaction) const {
    // The UUID keeps other transactions' entries out: for the title REQUEST, the text looked for
    // is REQUEST followed by the UUID in parentheses. With no such entry the result is nil.
    const auto found = entries(std::string(title) + " (" + netTransaction->uuidString() + ")");
    return found.empty() ? ZMObject() : found.back().objectForKey("dictionary");
  }

  ZMLogCapture log_;
  // Members are initialised in the order they are declared, and values_ takes this pointer.
  std::shared_ptr<ZMTestValidDelegate> validDelegate_ = std::make_shared<ZMTestValidDelegate>();
  ZMTestValues values_{validDelegate_};
  ZumbrilValidArrayDictionaryPointer registry_;  // made in SetUp, in virtual time
  std::shared_ptr<ZMTestNetTransactionDelegate> delegate_ = std::make_shared<ZMTestNetTransactionDelegate>();
  std::shared_ptr<ZMTestSendNetTransactionQueue> sendQueue_ = std::make_shared<ZMTestSendNetTransactionQueue>();
  std::shared_ptr<ZMTestBatchNetTransactionQueue> batchQueue_ = std::make_shared<ZMTestBatchNetTransactionQueue>();
  std::shared_ptr<ZMCompletionRecorder> completions_ = std::make_shared<ZMCompletionRecorder>();
  std::shared_ptr<ZMFakeTransport> transport_;
};
