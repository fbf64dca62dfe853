// A host's clean exit with requests in flight: a host process (ZMTrackerHelper.cpp, "exit") that
// configures the shared tracker against the local server, sends a burst of events and returns from
// main at once, run again and again on one store while the server holds its answers back. Every
// run exits with status 0, without waiting for the network; then a new process on the store
// delivers every event of every burst (found by its name), each at least once. And a host that
// calls exit() inside its delegate callback, on the library's main queue.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "platform/ZMJSON.hpp"
#include "testing/ZMHelperProcess.hpp"
#include "testing/ZMMeasurementServer.hpp"
#include "testing/ZMTemporaryDirectory.hpp"

namespace {

constexpr double kWaitBound = 30;
// The server's answers to the exiting hosts come after this, past their exit. Each answer held
// back keeps one of the server's threads: a longer hold would keep the next launch waiting.
constexpr double kHeldBackTimeInterval = 10;
constexpr int kBurstCount = 20;
// Fewer under a sanitizer, whose processes start and end many times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kRuns = 10;
#else
constexpr int kRuns = 50;
#endif

// The event names the server received.
std::set<std::string> receivedEventNames(const ZMMeasurementServer& server) {
  std::set<std::string> names;
  for (const auto& request : server.requests()) {
    const ZMObject body = request.bodyObject();
    const ZMArray bodies = body.isArray() ? body.arrayValue() : ZMArray{body};
    for (const ZMObject& member : bodies) {
      if (member.objectForKey("action").stringValue() != "event") continue;
      names.insert(member.objectForKey("data").objectForKey("event_name").stringValue());
    }
  }
  return names;
}

// A new process on the store delivers every one of the events (by name), each at least once.
void expectDeliveredByTheNextLaunch(const ZMMeasurementServer& server, const std::string& store,
                                    const std::set<std::string>& handedOver) {
  ZMHelperProcess deliverer(ZM_TRACKER_HELPER, {"deliver", store, server.hostName(), server.certificateAuthorityFile()});
  ASSERT_EQ(deliverer.readLine(), "running");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kWaitBound);
  std::set<std::string> missing = handedOver;
  while (!missing.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const std::string& name : receivedEventNames(server)) missing.erase(name);
    if (!missing.empty()) server.waitForRequestCount(server.requests().size() + 1, 0.05);
  }
  deliverer.closeInput();
  EXPECT_EQ(deliverer.wait(), 0);
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << handedOver.size() << " events lost, the first "
                               << (missing.empty() ? "" : *missing.begin());
}

TEST(TrackerAtExit, AHostThatReturnsFromMainWithABurstInFlightExitsCleanlyAndTheNextLaunchDeliversIt) {
  ZMTemporaryDirectory folder;
  const std::string store = folder.file("store.sqlite");
  auto server = ZMMeasurementServer::start();
  ASSERT_NE(server, nullptr);
  const auto accepted = ZMMeasurementServerAnswer::json(200, R"({"success": true})");
  const auto initAnswered = ZMMeasurementServerAnswer::json(
      200, ZMJSON::write(ZMObject(ZMDictionary{{"success", true}, {"flags", ZMDictionary{{"zminit_wait", 0}}}}), false)
               .value_or("{}"));
  server->setAnswer("/track/zminit", initAnswered.after(kHeldBackTimeInterval));
  server->setAnswer("/track/json", accepted.after(kHeldBackTimeInterval));

  std::set<std::string> handedOver;
  double longestRun = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    const std::string name = "run " + std::to_string(run);
    const auto start = std::chrono::steady_clock::now();
    ZMHelperProcess host(ZM_TRACKER_HELPER, {"exit", store, server->hostName(), server->certificateAuthorityFile(),
                                             std::to_string(kBurstCount), name});
    ASSERT_EQ(host.wait(), 0) << "the host's exit failed or crashed";
    longestRun = std::max(longestRun, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    for (int i = 0; i < kBurstCount; ++i) handedOver.insert(name + " " + std::to_string(i));
  }
  // Under the server's held-back answers: the exit did not wait for the network.
  EXPECT_LT(longestRun, kHeldBackTimeInterval);
  RecordProperty("longestRunSeconds", std::to_string(longestRun));

  server->setAnswer("/track/zminit", initAnswered);
  server->setAnswer("/track/json", accepted);
  expectDeliveredByTheNextLaunch(*server, store, handedOver);
}

// The host ends its process from inside the attribution callback, on the library's main queue,
// right after handing over an event: the exit neither waits for that queue nor crashes, and the
// next launch sends the event.
TEST(TrackerAtExit, AnExitCalledInsideTheDelegateCallbackStoresWhatWasHandedOver) {
  ZMTemporaryDirectory folder;
  const std::string store = folder.file("store.sqlite");
  auto server = ZMMeasurementServer::start();
  ASSERT_NE(server, nullptr);
  server->setAnswer("/track/zmquery",
                    ZMMeasurementServerAnswer::json(200, R"({"success": true, "data": {"retry": -1, "attribution": {}}})"));
  {
    ZMHelperProcess host(ZM_TRACKER_HELPER, {"exit-in-callback", store, server->hostName(),
                                             server->certificateAuthorityFile(), "From The Callback"});
    EXPECT_EQ(host.wait(), 0) << "the exit in the callback failed, crashed or never came";
  }
  expectDeliveredByTheNextLaunch(*server, store, {"From The Callback"});
}

}  // namespace
