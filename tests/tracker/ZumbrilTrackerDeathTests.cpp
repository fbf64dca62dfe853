// Nothing the tracker had committed to its store is lost when its process dies: a host process
// (ZMTrackerHelper.cpp) configures the tracker against the local server and sends events, and is
// killed with SIGKILL at varied moments of the start-up (the init or the Initial in flight, or
// nothing held back) and of a burst after it (its batches in flight). A new process on the same
// store then delivers every request the first had committed and not had answered (here: all of
// them, as their answers were held back or their batch had not gone yet), each "nt_id" at least
// once. Every wait is on a condition, with a bound.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#include "platform/ZMJSON.hpp"
#include "testing/ZMHelperProcess.hpp"
#include "testing/ZMMeasurementServer.hpp"
#include "testing/ZMTemporaryDirectory.hpp"

namespace {

constexpr double kWaitBound = 20;

// The server's init answer: the shortest batch quiet time, so that the next process's gathered
// events go soon.
std::string initAnswer() {
  return ZMJSON::write(ZMObject(ZMDictionary{{"success", true},
                                             {"flags", ZMDictionary{{"zminit_wait", 3600}, {"zmtracker_wait", 15}}}}),
                       false)
      .value_or("{}");
}

// The "nt_id"s the server received from its request number `first` on.
std::set<std::string> receivedNtIds(const ZMMeasurementServer& server, std::size_t first) {
  std::set<std::string> found;
  const auto requests = server.requests();
  for (std::size_t i = first; i < requests.size(); ++i) {
    for (const std::string& id : requests[i].ntIdStrings()) found.insert(id);
  }
  return found;
}

// Waits (bounded) until the server has received every one of the ids from its request `first` on.
bool waitForEvery(const ZMMeasurementServer& server, const std::set<std::string>& ids, std::size_t first) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kWaitBound);
  for (;;) {
    const std::set<std::string> received = receivedNtIds(server, first);
    bool all = true;
    for (const std::string& id : ids) all = all && received.count(id);
    if (all) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    server.waitForRequestCount(server.requests().size() + 1, 0.05);
  }
}

// One moment of death: the scenario the helper plays, the path whose answers the server holds
// back (so that those requests are in flight), and the line after which the helper is killed.
struct Moment {
  const char* name;
  const char* scenario;
  const char* heldBackPath;  // nullptr: nothing held back
  std::size_t killAfterCommitted;
};

void PrintTo(const Moment& moment, std::ostream* stream) { *stream << moment.name; }

class TrackerAcrossADeath : public ::testing::TestWithParam<Moment> {};

TEST_P(TrackerAcrossADeath, EveryRequestCommittedToTheStoreIsDeliveredByTheNextProcess) {
  const Moment moment = GetParam();
  ZMTemporaryDirectory folder;
  const std::string store = folder.file("store.sqlite");
  auto server = ZMMeasurementServer::start();
  ASSERT_NE(server, nullptr);
  const auto initAnswered = ZMMeasurementServerAnswer::json(200, initAnswer());
  const auto accepted = ZMMeasurementServerAnswer::json(200, R"({"success": true})");
  server->setAnswer("/track/zminit", initAnswered);
  if (moment.heldBackPath) {
    const std::string path = moment.heldBackPath;
    // In a burst the Initial is answered; the batches after it are not.
    if (std::string(moment.scenario) == "burst") server->enqueueAnswer(path, accepted);
    server->setAnswer(path, (path == "/track/zminit" ? initAnswered : accepted).after(kWaitBound));
  }

  std::set<std::string> committed;
  {
    ZMHelperProcess sender(ZM_TRACKER_HELPER,
                           {"send", store, server->hostName(), server->certificateAuthorityFile(), moment.scenario});
    while (committed.size() < moment.killAfterCommitted) {
      const auto line = sender.readLine();
      ASSERT_TRUE(line.has_value()) << "the helper ended before the moment";
      ASSERT_NE(*line, "timeout");
      ASSERT_NE(*line, "refused");
      if (line->starts_with("committed ")) committed.insert(line->substr(10));
    }
    sender.kill();
  }
  // What the dead process had sent does not count: the next one must send it.
  const std::size_t receivedBeforeTheDeath = server->requests().size();
  // The next process finds the server answering at once.
  server->setAnswer("/track/zminit", initAnswered);
  server->setAnswer("/track/json", accepted);

  ZMHelperProcess deliverer(ZM_TRACKER_HELPER, {"deliver", store, server->hostName(), server->certificateAuthorityFile()});
  ASSERT_EQ(deliverer.readLine(), "running");
  EXPECT_TRUE(waitForEvery(*server, committed, receivedBeforeTheDeath));
  deliverer.closeInput();
  EXPECT_EQ(deliverer.wait(), 0);
  const std::set<std::string> received = receivedNtIds(*server, receivedBeforeTheDeath);
  for (const std::string& id : committed) EXPECT_EQ(received.count(id), 1u) << id << " was lost";
}

INSTANTIATE_TEST_SUITE_P(
    Moments, TrackerAcrossADeath,
    ::testing::Values(Moment{"StartUpWithTheInitInFlight", "startup", "/track/zminit", 1},
                      Moment{"StartUpWithTheInitialInFlight", "startup", "/track/json", 5},
                      Moment{"StartUp", "startup", nullptr, 2},
                      Moment{"BurstAtItsFirstCommit", "burst", "/track/json", 1},
                      Moment{"BurstHalfCommitted", "burst", "/track/json", 30},
                      Moment{"BurstAllCommitted", "burst", "/track/json", 60}),
    [](const ::testing::TestParamInfo<Moment>& parameter) { return std::string(parameter.param.name); });

}  // namespace
