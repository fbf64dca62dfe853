// The location controller in virtual time, with a scripted location service.

#include "tracker/ZumbrilLocationController.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ZMQueue.hpp"
#include "testing/ZMLogCapture.hpp"
#include "testing/ZMVirtualTimeTest.hpp"

namespace {

using ::testing::ElementsAre;
using Controller = std::shared_ptr<ZumbrilLocationController>;

// Records the calls whose order and queue the tests check, and leaves it to the test when a fix or
// an error arrives. Accuracy and activity type are kept as plain values, so the lists compared
// with `calls` hold three kinds of entry at most.
class ScriptedManager final : public ZumbrilLocationManager {
 public:
  void setDelegate(std::weak_ptr<ZumbrilLocationManagerDelegate> newDelegate) override {
    record("setDelegate");
    // Held weakly, so the manager never keeps a controller alive; the tests that drop the
    // controller depend on this to see it expire.
    delegate = std::move(newDelegate);
  }
  void setDesiredAccuracy(double metres) override { desiredAccuracy = metres; }
  void setActivityType(std::int64_t type) override { activityType = type; }
  void startUpdatingLocation() override {
    record("start");
    // Runs after "start" is recorded but before the call returns, which lets a test act while the
    // controller is still in the middle of its set-up.
    if (onStart) onStart();
  }
  void stopUpdatingLocation() override { record("stop"); }

  // What a real manager does: callbacks on the main queue, to the delegate if it still exists.
  void deliver(std::vector<ZumbrilLocation> locations) {
    // The delegate is locked when the queued block runs, not when it is posted, so a controller
    // released in between gets no callback. The block holds a bare `this`: the manager has to live
    // until the queue has been drained.
    ZMQueue::main().async([this, locations = std::move(locations)] {
      if (auto target = delegate.lock()) target->locationManager_didUpdateLocations(locations);
    });
  }
  void fail(std::string description) {
    ZMQueue::main().async([this, description = std::move(description)] {
      if (auto target = delegate.lock()) target->locationManager_didFailWithError(description);
    });
  }

  std::weak_ptr<ZumbrilLocationManagerDelegate> delegate;
  double desiredAccuracy = -1;
  // Begins at -1, so the later check for 1 can pass only if the controller really called the
  // setter.
  std::int64_t activityType = -1;
  std::function<void()> onStart;
  // "start", "stop", "setDelegate", each with "@main" when it ran on the main queue.
  std::vector<std::string> calls;

 private:
  // A start on the main queue is stored as "start@main", elsewhere as plain "start". One
  // comparison of the list thus checks order and queue together.
  void record(const char* what) { calls.push_back(std::string(what) + (ZMQueue::main().isCurrent() ? "@main" : "")); }
};

// Hands out the same manager on every request, made together with the service. A test can
// therefore script the manager before the controller has asked for it.
class ScriptedService final : public ZumbrilLocationService {
 public:
  bool locationServicesEnabled() override { return true; }
  std::int64_t authorizationStatus() override { return 4; }
  std::shared_ptr<ZumbrilLocationManager> makeLocationManager() override {
    if (throws) throw std::runtime_error("no manager");
    return manager;
  }
  std::shared_ptr<ScriptedManager> manager = std::make_shared<ScriptedManager>();
  bool throws = false;
};

// Tests that need to tell fixes apart give each its own latitude and check which one comes back;
// the defaults serve where only accuracy matters.
ZumbrilLocation fix(double accuracy, double latitude = 52.5, double longitude = 13.4) {
  return {latitude, longitude, accuracy, ZMObject::date(1767225600.0)};
}

// One trace line reduced to the parts that are compared. The equality operator is what
// `ElementsAre` matches with, and the stream operator makes a mismatch readable in the failure
// output.
struct Entry {
  std::string message;
  ZMObject dictionary;
  friend bool operator==(const Entry& a, const Entry& b) {
    return a.message == b.message && a.dictionary == b.dictionary;
  }
  friend std::ostream& operator<<(std::ostream& out, const Entry& entry) {
    return out << entry.message << " " << entry.dictionary.description();
  }
};

Entry updateLine(const char* description) {
  return {"didUpdateLocations", ZMDictionary{{"mostRecentLocationDescriptionString", description}}};
}

class LocationControllerTest : public ZMVirtualTimeTest {
 protected:
  // `at` is virtual time in seconds, so a result after `advanceBy(5)` can be compared exactly with
  // 5.0.
  struct Result {
    std::optional<ZumbrilLocation> location;
    bool onMainQueue;
    double at;
  };

  // Starts a request held in controller_, recording each result.
  void start(double accuracy, double timeout, std::function<void(const Controller&)> inBlock = nullptr) {
    // The set-up is still queued when this call returns and runs in `runUntilIdle` below, so
    // `controller_` is already assigned by then. A test that resets `controller_` from `onStart`
    // needs that order.
    controller_ = ZumbrilLocationController::initLocationServicesWithDidDetermineDeviceLocationBlock(
        [this, inBlock](const Controller& controller, const std::optional<ZumbrilLocation>& location) {
          // Stored before `inBlock` runs, so the result is kept even when that block releases the
          // controller.
          results_.push_back({location, ZMQueue::main().isCurrent(), scheduler().elapsed()});
          if (inBlock) inBlock(controller);
        },
        accuracy, timeout, service_);
    runUntilIdle();
  }

  void deliver(std::vector<ZumbrilLocation> locations) {
    // The manager merely queues the update; draining the queue afterwards means the controller has
    // handled it when this helper returns.
    manager().deliver(std::move(locations));
    runUntilIdle();
  }

  ScriptedManager& manager() { return *service_->manager; }

  // The controller's trace lines logged since the last call.
  std::vector<Entry> takeEntries() {
    std::vector<Entry> entries;
    for (const ZMObject& info : capture_.userInfos()) {
      // Other classes log to the same capture, and their lines are passed over. The level check
      // below therefore applies to the controller's own trace lines alone.
      if (info.objectForKey("classNameString") != ZMObject("LocationController")) continue;
      EXPECT_EQ(info.objectForKey("logLevelEnum"), ZMObject(6));
      entries.push_back({info.objectForKey("formattedString").stringValue(), info.objectForKey("dictionary")});
    }
    // Without this, each call would return the earlier lines again and the exact comparisons in
    // the tests would fail.
    capture_.clear();
    return entries;
  }

  ZMLogCapture capture_;
  std::shared_ptr<ScriptedService> service_ = std::make_shared<ScriptedService>();
  Controller controller_;
  std::vector<Result> results_;
};

// With a goal of 50 m, a 65 m fix leaves the request open. Five seconds later a 30 m fix ends it,
// well before the 30 s limit.
TEST_F(LocationControllerTest, GoalMetEndsTheRequestAtOnceWithTheBestFix) {
  start(50, 30);
  EXPECT_THAT(manager().calls, ElementsAre("setDelegate@main", "start@main"));
  EXPECT_EQ(manager().desiredAccuracy, kZumbrilLocationAccuracyNearestTenMeters);
  EXPECT_EQ(manager().activityType, 1);
  EXPECT_THAT(takeEntries(), ElementsAre(Entry{"Initialize", ZMDictionary{{"locationAccuracy", 50.0},
                                                                          {"locationTimeoutTimeInterval", 30.0}}}));

  deliver({fix(65)});
  EXPECT_TRUE(results_.empty());
  advanceBy(5);
  // Two fixes in one update: the 90 m one misses the goal and the 30 m one meets it. The trace
  // shows one line for the whole update, describing the last fix in the list.
  deliver({fix(90, 1, 2), fix(30, 52.520008, 13.404954)});
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_TRUE(results_[0].onMainQueue);
  EXPECT_EQ(results_[0].at, 5.0);
  ASSERT_TRUE(results_[0].location);
  EXPECT_EQ(results_[0].location->horizontalAccuracy, 30.0);
  EXPECT_EQ(results_[0].location->latitude, 52.520008);
  EXPECT_THAT(manager().calls, ElementsAre("setDelegate@main", "start@main", "stop@main"));
  EXPECT_THAT(takeEntries(), ElementsAre(updateLine("52.500000 / 13.400000 (acc: 65.000000)"),
                                         updateLine("52.520008 / 13.404954 (acc: 30.000000)"),
                                         Entry{"accuracy obtained", nullptr}));
  // The timer never fires.
  advanceBy(60);
  EXPECT_EQ(results_.size(), 1u);
  EXPECT_TRUE(takeEntries().empty());
}

// Covers both endings by timer: 65 m and 80 m both miss the 50 m goal, so the 65 m fix is
// returned; with no fixes at all the block still runs, with an empty location.
TEST_F(LocationControllerTest, TimeOutGivesTheMostAccurateFixOrNothing) {
  struct Case {
    std::vector<double> accuracies;
    std::optional<double> expected;
    const char* line;
  };
  for (const Case& c : std::vector<Case>{
           {{65, 80}, 65.0, "timeout encountered / returning most accurate obtained"},
           {{}, std::nullopt, "timeout encountered / no location obtained"},
       }) {
    // A new service brings a new manager with an empty call list, so one case cannot satisfy the
    // checks of the next.
    service_ = std::make_shared<ScriptedService>();
    results_.clear();
    start(50, 30);
    for (double accuracy : c.accuracies) deliver({fix(accuracy)});
    // Discards the set-up and update lines, and whatever the previous case's controller logged
    // when it was replaced, leaving the time-out line as the sole entry to compare.
    takeEntries();
    advanceBy(29.9);
    EXPECT_TRUE(results_.empty());
    advanceBy(0.1);
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_TRUE(results_[0].onMainQueue);
    EXPECT_EQ(results_[0].location.has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(results_[0].location->horizontalAccuracy, *c.expected);
    }
    EXPECT_THAT(takeEntries(), ElementsAre(Entry{c.line, nullptr}));
    EXPECT_EQ(manager().calls.back(), "stop@main");
  }
}

// Each case runs to the time limit, whether or not accuracy ended it sooner, and must finish with
// exactly one result. The latitude tells which fix was chosen.
TEST_F(LocationControllerTest, BestFixAndGoalComparisons) {
  struct Case {
    const char* name;
    double goal;
    std::vector<ZumbrilLocation> fixes;  // one update each
    bool endsByAccuracy;
    std::optional<double> resultLatitude;
  };
  const double nan = std::nan("");
  for (const Case& c : std::vector<Case>{
           {"equal accuracy keeps the earlier best", 10, {fix(65, 1), fix(65, 2)}, false, 1.0},
           {"accuracy equal to the goal ends", 50, {fix(50, 3)}, true, 3.0},
           // 12.3 in single precision is 12.30000019...: the goal reaches that far, and no further.
           {"goal in single precision meets", 12.3, {fix(12.3000001, 4)}, true, 4.0},
           {"goal in single precision misses", 12.3, {fix(12.3000003, 5)}, false, 5.0},
           {"negative accuracy is an invalid fix", 50, {fix(-1, 6)}, false, std::nullopt},
           {"invalid fix never replaces a valid one", 50, {fix(80, 7), fix(-5, 8)}, false, 7.0},
           {"accuracy that is not a number never counts", 50, {fix(nan, 9), fix(70, 10)}, false, 10.0},
       }) {
    service_ = std::make_shared<ScriptedService>();
    results_.clear();
    start(c.goal, 30);
    for (const ZumbrilLocation& location : c.fixes) deliver({location});
    // The clock has not moved yet, so a result here can come only from the accuracy goal. A fix
    // that misses, such as 12.3000003 against 12.3, is still returned later by the timer.
    EXPECT_EQ(results_.size(), c.endsByAccuracy ? 1u : 0u) << c.name;
    advanceBy(30);
    ASSERT_EQ(results_.size(), 1u) << c.name;
    EXPECT_EQ(results_[0].location.has_value(), c.resultLatitude.has_value()) << c.name;
    // Both sides are tested before dereferencing, since the check above records a mismatch without
    // leaving the test.
    if (c.resultLatitude && results_[0].location) {
      EXPECT_EQ(results_[0].location->latitude, *c.resultLatitude) << c.name;
    }
  }
}

TEST_F(LocationControllerTest, LateUpdatesAndAnEmptyListChangeNothing) {
  start(50, 30);
  deliver({});
  deliver({fix(40, 1)});
  ASSERT_EQ(results_.size(), 1u);
  // Clears the lines of the set-up, the empty update and the 40 m fix, so the final comparison
  // sees the late update alone.
  takeEntries();
  // At 5 m this fix would beat the 40 m one, but the request is over: it is logged, while the
  // result and `bestLocation` keep latitude 1.
  deliver({fix(5, 2)});
  advanceBy(60);
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].location->latitude, 1.0);
  EXPECT_EQ(controller_->bestLocation()->latitude, 1.0);
  EXPECT_THAT(takeEntries(), ElementsAre(updateLine("2.000000 / 13.400000 (acc: 5.000000)")));
}

TEST_F(LocationControllerTest, EmptyUpdateListShowsNone) {
  start(50, 30);
  takeEntries();
  deliver({});
  EXPECT_THAT(takeEntries(), ElementsAre(updateLine("(none)")));
  EXPECT_FALSE(controller_->bestLocation());
  EXPECT_TRUE(results_.empty());
}

// An error does not finish the request: no result follows it, and a later 20 m fix still meets the
// goal.
TEST_F(LocationControllerTest, AnErrorIsOnlyLogged) {
  start(50, 30);
  takeEntries();
  manager().fail("The operation couldn't be completed.");
  runUntilIdle();
  EXPECT_THAT(takeEntries(), ElementsAre(Entry{"didFailWithError", ZMDictionary{{"error", "The operation couldn't be completed."}}}));
  EXPECT_TRUE(results_.empty());
  deliver({fix(20)});
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].location->horizontalAccuracy, 20.0);
}

TEST_F(LocationControllerTest, RequesterDroppingTheControllerInsideTheBlockIsSafe) {
  // Run under AddressSanitizer: the controller must outlive the block that releases it.
  std::optional<ZumbrilLocation> seenAfterDrop;
  start(50, 30, [&](const Controller& controller) {
    controller_.reset();
    // Reads through the argument after the requester's own reference has gone, which needs another
    // owner to hold the controller for the length of the block.
    seenAfterDrop = controller->bestLocation();
  });
  // Taken before the delivery, because `controller_` is empty afterwards. Its expiry shows that
  // neither the pending timer nor the queue still owns the controller.
  std::weak_ptr<ZumbrilLocationController> weak = controller_;
  deliver({fix(20)});
  ASSERT_EQ(results_.size(), 1u);
  ASSERT_TRUE(seenAfterDrop);
  EXPECT_EQ(seenAfterDrop->horizontalAccuracy, 20.0);
  EXPECT_TRUE(weak.expired());
  // The closing "setDelegate@main" comes from the controller's destruction. There is no second
  // stop, as finishing the request had already stopped the updates.
  EXPECT_THAT(manager().calls, ElementsAre("setDelegate@main", "start@main", "stop@main", "setDelegate@main"));
  EXPECT_TRUE(manager().delegate.expired());
  EXPECT_EQ(takeEntries().back(), (Entry{"will dealloc", nullptr}));
  advanceBy(60);
  EXPECT_EQ(results_.size(), 1u);
}

// The same release as in the test above, but reached from the timer callback instead of a location
// update.
TEST_F(LocationControllerTest, RequesterDroppingTheControllerAtTimeOutIsSafe) {
  start(50, 30, [&](const Controller&) { controller_.reset(); });
  std::weak_ptr<ZumbrilLocationController> weak = controller_;
  advanceBy(30);
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_TRUE(weak.expired());
}

TEST_F(LocationControllerTest, AControllerThatGoesWhileUpdatingStopsTheUpdates) {
  // The requester lets go while the manager starts: the timer is never armed, the controller goes
  // at once, and it stops what it started.
  manager().onStart = [this] { controller_.reset(); };
  start(50, 30);
  EXPECT_EQ(controller_, nullptr);
  // Here the request never finished, so destruction has to stop the updates itself, and it clears
  // the delegate first. After a finished request the stop comes before that.
  EXPECT_THAT(manager().calls, ElementsAre("setDelegate@main", "start@main", "setDelegate@main", "stop@main"));
  EXPECT_EQ(takeEntries().back(), (Entry{"will dealloc", nullptr}));
  advanceBy(60);
  EXPECT_TRUE(results_.empty());
}

// An exception while making the manager is caught and logged at level 3 rather than ending the
// request, so the requester still gets its one answer, empty, when the timer fires.
TEST_F(LocationControllerTest, AFailedSetUpEndsAtTheTimeOut) {
  service_->throws = true;
  start(50, 30);
  const std::vector<ZMObject> infos = capture_.userInfos();
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.back().objectForKey("classNameString"), ZMObject("LocationController"));
  EXPECT_EQ(infos.back().objectForKey("logLevelEnum"), ZMObject(3));
  // `rfind` with position 0 tests for a prefix, which leaves the wording after it open.
  EXPECT_EQ(infos.back().objectForKey("formattedString").stringValue().rfind("EXCEPTION (CAUGHT) ", 0), 0u);
  advanceBy(30);
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_FALSE(results_[0].location);
}

TEST_F(LocationControllerTest, NilBlockStillStopsTheRequest) {
  // Calls the factory directly because `start` wraps every request in a block of its own and so
  // cannot pass a null one.
  controller_ = ZumbrilLocationController::initLocationServicesWithDidDetermineDeviceLocationBlock(nullptr, 50, 30, service_);
  runUntilIdle();
  deliver({fix(10)});
  EXPECT_TRUE(controller_->finishedBool());
  EXPECT_EQ(manager().calls.back(), "stop@main");
}

}  // namespace
