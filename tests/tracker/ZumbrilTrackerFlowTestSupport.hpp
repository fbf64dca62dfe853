#pragma once
// The fixture of the tracker's flow tests: the tracker fixture's virtual time, in-memory store and
// fixed readings, with the fake transport answering as a measurement server would - the init with
// flags, the Initial and the other requests with {"success": true}, the attribution query first
// with a retry and then with a final attribution - and launches: a new tracker over the same store
// once the previous one is invalidated and gone.

#include <algorithm>
#include <ostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/ZumbrilBoolValid.hpp"
#include "core/ZumbrilStringValid.hpp"
#include "core/ZumbrilTask.hpp"
#include "platform/ZMApplication.hpp"
#include "platform/ZMClock.hpp"
#include "platform/ZMJSON.hpp"
#include "platform/ZMNotificationCenter.hpp"
#include "tests/tracker/ZumbrilTrackerTestSupport.hpp"

// The host's delegate: every attribution it is handed, and whether it came on the main queue.
class RecordingTrackerDelegate final : public ZumbrilTrackerDelegate {
 public:
  struct Call {
    ZMObject attributionDictionary;
    bool onMainQueueBool;
    double at;  // the virtual monotonic time of the call
  };
  void tracker_didRetrieveAttributionDictionary(const std::shared_ptr<ZumbrilTracker>&,
                                                const ZMObject& attributionDictionary) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({attributionDictionary, ZMQueue::main().isCurrent(), ZMClock::monotonicNow()});
  }
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

// One request the server received: its path, its body and when it started.
struct FlowRequest {
  std::string path;
  ZMObject body;
  double at;
  std::string userAgent;

  // "init", "initial", "update", "get_attribution", "session", ...; a batch is "batch".
  std::string action() const { return body.isArray() ? "batch" : body.objectForKey("action").stringValue(); }
  ZMObject data() const { return body.objectForKey("data"); }
  // The "nt_id"s it carried: its own, or each member's of a batch.
  std::vector<std::string> ntIds() const {
    std::vector<std::string> ids;
    if (body.isDictionary()) ids.push_back(body.objectForKey("nt_id").stringValue());
    for (const ZMObject& member : body.arrayValue()) ids.push_back(member.objectForKey("nt_id").stringValue());
    return ids;
  }
  // The members of a batch, or the body alone.
  std::vector<ZMObject> bodies() const { return body.isArray() ? body.arrayValue() : std::vector<ZMObject>{body}; }
};

class TrackerFlowTest : public TrackerTest {
 protected:
  // The flags of the server's init answer in these tests; a test replaces or adds entries.
  static ZMDictionary serverFlags() {
    return ZMDictionary{{"zminit_wait", 3600},         {"zmtracker_wait", 15},       {"getattribution_wait", 2},
                        {"resend_initial", false},     {"iad_attribution_attempts", 3}, {"iad_retry_wait", 1},
                        {"iad_attribution_wait", 20},  {"session_tracking", "full"},  {"send_id_updates", false}};
  }
  // An init answer: success, the flags (with the changes), and more top-level entries.
  static std::string initAnswer(std::initializer_list<ZMDictionary::Entry> flagChanges = {},
                                std::initializer_list<ZMDictionary::Entry> more = {}) {
    ZMDictionary flags = serverFlags();
    for (const auto& [key, value] : flagChanges) flags.setObject(value, key);
    ZMDictionary answer{{"success", true}, {"flags", ZMObject(std::move(flags))}};
    for (const auto& [key, value] : more) answer.setObject(value, key);
    return ZMJSON::write(ZMObject(std::move(answer)), false).value_or("{}");
  }
  static ZMObject finalAttribution() {
    return ZMObject(ZMDictionary{{"network", "Organic"}, {"campaign", ""}, {"is_organic", true}});
  }
  static std::string attributionAnswer(double retry) {
    ZMDictionary data{{"retry", retry}};
    if (retry == -1) data.setObject(finalAttribution(), "attribution");
    return ZMJSON::write(ZMObject(ZMDictionary{{"success", true}, {"data", ZMObject(std::move(data))}}), false)
        .value_or("{}");
  }

  void SetUp() override {
    TrackerTest::SetUp();
    setInitAnswer(initAnswer());
    transport_->setAnswer("/track/json", ZMFakeAnswer::json(200, R"({"success": true})"));
    // The first query is asked to come again in 5 s; the next ones get the final attribution.
    transport_->enqueueAnswer("/track/zmquery", ZMFakeAnswer::json(200, attributionAnswer(5)));
    transport_->setAnswer("/track/zmquery", ZMFakeAnswer::json(200, attributionAnswer(-1)));
    finishedObserver_ = ZMNotificationCenter::defaultCenter().addObserverForName(
        kZumbrilTrackerBasicInitializationSequenceDidFinishNotificationName, nullptr,
        [this](const ZMNotification&) { sequenceFinishedAt_.push_back(ZMClock::monotonicNow()); });
  }
  void TearDown() override {
    ZMNotificationCenter::defaultCenter().removeObserver(finishedObserver_);
    if (tracker_) tracker_->invalidate();
    tracker_.reset();
    TrackerTest::TearDown();
  }

  // The server out of reach (every request fails as a refused connection), or back as it was.
  void setServerReachableBool(bool reachableBool) {
    const ZMFakeAnswer refused = ZMFakeAnswer::failure(ZMURLErrorCode::CannotConnectToHost);
    transport_->setAnswer("/track/zminit", reachableBool ? initAnswer_ : refused);
    transport_->setAnswer("/track/json", reachableBool ? ZMFakeAnswer::json(200, R"({"success": true})") : refused);
    transport_->setAnswer("/track/zmquery", reachableBool ? ZMFakeAnswer::json(200, attributionAnswer(-1)) : refused);
  }
  // The init answer from now on (also once the server is reachable again).
  void setInitAnswer(const std::string& answer) {
    initAnswer_ = ZMFakeAnswer::json(200, answer);
    transport_->setAnswer("/track/zminit", initAnswer_);
  }

  // The host's parameters of these tests: attribution asked for unless a test says otherwise.
  static ZMObject flowParameters(std::initializer_list<ZMDictionary::Entry> more = {}) {
    ZMDictionary dictionary{{kZMBParamAppGUIDStringKey, ZMObject("app-guid")},
                            {kZMBParamRetrieveAttributionBoolKey, ZMObject(true)}};
    for (const auto& [key, value] : more) dictionary.setObject(value, key);
    return ZMObject(std::move(dictionary));
  }

  // A launch as a host makes it: the tracker configured while the app launches, then the launch
  // and the first activation reported. The previous launch's tracker must be gone (endLaunch).
  std::shared_ptr<ZumbrilTracker> launch(const ZMObject& parametersDictionary = flowParameters(),
                                         bool configuredDuringLaunchBool = true) {
    EXPECT_EQ(tracker_, nullptr) << "the previous launch has not ended";
    ZMApplication& application = ZMApplication::sharedApplication();
    if (!configuredDuringLaunchBool) application.didFinishLaunching();
    tracker_ = ZumbrilTracker::initWithParametersDictionary(parametersDictionary, delegate_);
    EXPECT_NE(tracker_, nullptr);
    if (configuredDuringLaunchBool) application.didFinishLaunching();
    application.didBecomeActive();
    return tracker_;
  }
  // The end of a launch: the tracker is invalidated and let go, and time runs until nothing holds
  // it any longer (the attribution wait's delayed step holds it a while).
  void endLaunch() {
    ASSERT_NE(tracker_, nullptr);
    runUntilIdle();
    tracker_->invalidate();
    std::weak_ptr<ZumbrilTracker> gone = tracker_;
    tracker_.reset();
    for (int second = 0; second < 120 && !gone.expired(); ++second) advanceBy(1);
    ASSERT_TRUE(gone.expired()) << "something still holds the invalidated tracker";
    requestsBefore_ = transport_->requests().size();
    sequenceFinishedAt_.clear();
    delegate_ = std::make_shared<RecordingTrackerDelegate>();
  }

  // A launch's store on the file at path, opened anew: the previous launch's store is closed first.
  void useStoreFile(const std::string& path) {
    useStore();
    useStore(ZMUserDefaults::userDefaultsWithPath(path));
  }

  // The requests of this launch (since the last endLaunch), in the order they started; `path`
  // keeps only those of one endpoint.
  std::vector<FlowRequest> sent(std::string_view path = {}) const {
    std::vector<FlowRequest> found;
    const auto records = transport_->requests();
    for (std::size_t i = requestsBefore_; i < records.size(); ++i) {
      if (!path.empty() && records[i].path != path) continue;
      std::string userAgent;
      for (const auto& [name, value] : records[i].headers) {
        if (name == "User-Agent") userAgent = value;
      }
      found.push_back({records[i].path, ZMJSON::read(records[i].bodyText()), records[i].startedAt, userAgent});
    }
    return found;
  }
  // Each request's action, in order ("batch" for a batch).
  std::vector<std::string> actions() const {
    std::vector<std::string> found;
    for (const FlowRequest& request : sent()) found.push_back(request.action());
    return found;
  }
  std::size_t countOf(std::string_view action) const {
    const auto all = actions();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), action));
  }
  // The bodies of every request of that action, members of batches included.
  std::vector<ZMObject> bodiesOf(std::string_view action) const {
    std::vector<ZMObject> found;
    for (const FlowRequest& request : sent()) {
      for (const ZMObject& body : request.bodies()) {
        if (body.objectForKey("action").stringValue() == action) found.push_back(body);
      }
    }
    return found;
  }

  // The "nt_id"s of the requests the two stored queue lists hold, a batch's members included.
  std::set<std::string> storedQueueNtIds() const {
    std::set<std::string> found;
    for (const char* queue : {"BatchNetTransactionQueue", "SendNetTransactionQueue"}) {
      for (const ZMObject& entry : stored(std::string(queue) + ".netTransactionArrayValid").arrayValue()) {
        const ZMObject members = entry.objectForKey("netTransactionPersistedDictionaryArray");
        if (members.isNil()) found.insert(entry.objectForKey("uuidString").stringValue());
        for (const ZMObject& member : members.arrayValue()) found.insert(member.objectForKey("uuidString").stringValue());
      }
    }
    return found;
  }
  // The raw value stored for a value of that name.
  ZMObject stored(std::string_view name) const { return storedRawValue(name); }

  std::shared_ptr<ZumbrilTracker> tracker_;
  std::shared_ptr<RecordingTrackerDelegate> delegate_ = std::make_shared<RecordingTrackerDelegate>();
  std::vector<double> sequenceFinishedAt_;
  std::size_t requestsBefore_ = 0;
  ZMObserverToken finishedObserver_;
  ZMFakeAnswer initAnswer_;
};

// Starts from a first launch that went as the server answers it and has ended.
class TrackerLaterLaunchTest : public TrackerFlowTest {
 protected:
  void SetUp() override {
    TrackerFlowTest::SetUp();
    launch();
    advanceBy(60);
    ASSERT_EQ(actions(), (std::vector<std::string>{"init", "initial", "get_attribution", "get_attribution"}));
    deviceId_ = tracker_->deviceIdString();
    endLaunch();
  }
  ZMObject deviceId_;
};
