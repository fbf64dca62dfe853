// A host's clean exit with requests in flight: a host process (ZMTrackerHelper.cpp, "exit") that
// configures the shared tracker against the local server, sends a burst of events, identity links
// (each sent on its own, at once) and deep links and returns from main at once, run again and again
// on one store while the server holds its answers back. Every run exits with status 0, without
// waiting for the network; then a new process on the store delivers every request of every burst
// (found by its tag), each at least once and under the "nt_id" it was made with. And a host that
// calls exit() inside its delegate callback, on the library's main queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/ZMObject.hpp"
#include "testing/ZMHelperProcess.hpp"
#include "testing/ZMMeasurementServer.hpp"
#include "testing/ZMTemporaryDirectory.hpp"

namespace {

using NtIdsByName = std::map<std::string, std::set<std::string>>;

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

// The answer to the init and to every other request.
const ZMMeasurementServerAnswer kAccepted = ZMMeasurementServerAnswer::json(200, R"({"success": true})");

// The requests the helper tags, as "<action> <tag>": an event by its name, an identity link by its
// "exit_tag", a deep link by its source application.
std::string taggedRequestName(const ZMObject& member) {
  const std::string action = member.objectForKey("action").stringValue();
  const ZMObject data = member.objectForKey("data");
  ZMObject tag;
  if (action == "event") tag = data.objectForKey("event_name");
  if (action == "identityLink") tag = data.objectForKey("exit_tag");
  if (action == "deeplink") tag = data.objectForKey("source_app");
  return tag.isString() ? action + " " + tag.stringValue() : "";
}

// The "nt_id"s under which the server received each tagged request, from its request `first` on,
// added to `received`.
void addReceivedNtIds(const ZMMeasurementServer& server, NtIdsByName& received, std::size_t first = 0) {
  const auto requests = server.requests();
  for (std::size_t index = first; index < requests.size(); ++index) {
    const ZMObject body = requests[index].bodyObject();
    const ZMArray bodies = body.isArray() ? body.arrayValue() : ZMArray{body};
    for (const ZMObject& member : bodies) {
      const std::string name = taggedRequestName(member);
      if (!name.empty()) received[name].insert(member.objectForKey("nt_id").stringValue());
    }
  }
}

// How many of the requests of one action ("identityLink") are among those received.
std::size_t countOfAction(const NtIdsByName& received, const std::string& action) {
  std::size_t count = 0;
  for (const auto& [name, ntIds] : received) count += name.starts_with(action + " ") ? 1 : 0;
  return count;
}

// One exiting host: the burst named `name`, sent at once; or, `inFlightBool`, once the start-up
// sequence has ended, the host returning from main only once the server has received a request
// from it (whose answer it holds back). It exits with 0; its whole run and its exit (from its
// return from main to its end) are measured, and the requests of its burst added to those handed
// over.
struct ExitRuns {
  std::set<std::string> handedOver;
  double longestRunTimeInterval = 0;
  double longestExitTimeInterval = 0;

  void run(const ZMMeasurementServer& server, const std::string& store, const std::string& name,
           bool inFlightBool = false) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::vector<std::string> arguments{"exit", store, server.hostName(), server.certificateAuthorityFile(),
                                       std::to_string(kBurstCount), name};
    if (inFlightBool) arguments.push_back("in-flight");
    ZMHelperProcess host(ZM_TRACKER_HELPER, arguments);
    EXPECT_EQ(host.readLine(), "sent");
    if (inFlightBool) {
      EXPECT_TRUE(waitForAnExchangeUnderWay(server)) << "no request went out";
      host.closeInput();
    }
    const auto returned = Clock::now();
    ASSERT_EQ(host.wait(), 0) << "the host's exit failed or crashed";
    const auto end = Clock::now();
    longestRunTimeInterval = std::max(longestRunTimeInterval, std::chrono::duration<double>(end - start).count());
    longestExitTimeInterval = std::max(longestExitTimeInterval, std::chrono::duration<double>(end - returned).count());
    for (int i = 0; i < kBurstCount; ++i) {
      for (const char* action : {"event", "identityLink", "deeplink"}) {
        handedOver.insert(std::string(action) + " " + name + " " + std::to_string(i));
      }
    }
  }

  // Until the server holds the answer to a request of the host (its init, if any, came before).
  static bool waitForAnExchangeUnderWay(const ZMMeasurementServer& server) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kWaitBound);
    while (server.requests("/track/json").empty()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      server.waitForRequestCount(server.requests().size() + 1, 0.05);
    }
    return true;
  }

  // Under the server's held-back answers: no exit waited for the network.
  void expectNoneWaitedForTheNetwork() const {
    EXPECT_LT(longestRunTimeInterval, kHeldBackTimeInterval);
    testing::Test::RecordProperty("longestRunSeconds", std::to_string(longestRunTimeInterval));
    testing::Test::RecordProperty("longestExitSeconds", std::to_string(longestExitTimeInterval));
  }
};

// A new process on the store, against `server`, delivers every one of the requests (by name), each
// at least once and always under the "nt_id" it was made with (`sentBefore`: those under which
// the exiting hosts' requests reached a server). Only what reaches the server from that launch on
// counts: a request that reached it from an exiting host, whose answer never came back, is sent
// again only when it was stored.
void expectDeliveredByTheNextLaunch(const ZMMeasurementServer& server, const std::string& store,
                                    const std::set<std::string>& handedOver, NtIdsByName sentBefore = {}) {
  const std::size_t first = server.requests().size();
  ZMHelperProcess deliverer(ZM_TRACKER_HELPER, {"deliver", store, server.hostName(), server.certificateAuthorityFile()});
  ASSERT_EQ(deliverer.readLine(), "running");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kWaitBound);
  std::set<std::string> missing = handedOver;
  while (!missing.empty() && std::chrono::steady_clock::now() < deadline) {
    NtIdsByName delivered;
    addReceivedNtIds(server, delivered, first);
    for (const auto& [name, ntIds] : delivered) missing.erase(name);
    if (!missing.empty()) server.waitForRequestCount(server.requests().size() + 1, 0.05);
  }
  deliverer.closeInput();
  EXPECT_EQ(deliverer.wait(), 0);
  std::map<std::string, int> lostByAction;
  for (const std::string& name : missing) ++lostByAction[name.substr(0, name.find(' '))];
  std::string lost;
  for (const auto& [action, count] : lostByAction) lost += " " + std::to_string(count) + " " + action;
  EXPECT_TRUE(missing.empty()) << "of " << handedOver.size() << " requests, lost:" << lost << "; the first "
                               << (missing.empty() ? "" : *missing.begin());
  addReceivedNtIds(server, sentBefore, first);
  for (const auto& [name, ntIds] : sentBefore) {
    if (!handedOver.count(name)) continue;
    EXPECT_EQ(ntIds.size(), 1u) << name << " went out under more than one nt_id";
  }
}

// The init is held back: nothing may start, and every request waits in a stored queue.
TEST(TrackerAtExit, AHostThatReturnsFromMainWithABurstInFlightExitsCleanlyAndTheNextLaunchDeliversIt) {
  ZMTemporaryDirectory folder;
  const std::string store = folder.file("store.sqlite");
  auto server = ZMMeasurementServer::start();
  ASSERT_NE(server, nullptr);
  server->setAnswer("/track/zminit", kAccepted.after(kHeldBackTimeInterval));
  server->setAnswer("/track/json", kAccepted.after(kHeldBackTimeInterval));

  ExitRuns runs;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    runs.run(*server, store, "run " + std::to_string(run));
    if (HasFatalFailure()) return;
  }
  runs.expectNoneWaitedForTheNetwork();

  NtIdsByName sentBefore;
  addReceivedNtIds(*server, sentBefore);
  server->setAnswer("/track/zminit", kAccepted);
  server->setAnswer("/track/json", kAccepted);
  expectDeliveredByTheNextLaunch(*server, store, runs.handedOver, sentBefore);
}

// The host sends its burst once its start-up sequence has ended: each identity link (sent on its
// own) goes out at once, as do the requests the earlier runs left stored, and their exchanges are
// under way when the host exits. A first launch completes the first initial, without which nothing
// may start. Each run has a server of its own, whose held-back answers keep its threads.
TEST(TrackerAtExit, RequestsWhoseExchangeIsUnderWayAtTheExitAreSentByTheNextLaunchAsThemselves) {
  ZMTemporaryDirectory folder;
  const std::string store = folder.file("store.sqlite");
  {
    auto server = ZMMeasurementServer::start();
    ASSERT_NE(server, nullptr);
    ZMHelperProcess first(ZM_TRACKER_HELPER, {"exit", store, server->hostName(), server->certificateAuthorityFile(),
                                              "0", "first", "in-flight"});
    ASSERT_EQ(first.readLine(), "sent");
    first.closeInput();
    ASSERT_EQ(first.wait(), 0);
  }

  ExitRuns runs;
  NtIdsByName sentBefore;
  for (int run = 0; run < kRuns / 5; ++run) {
    SCOPED_TRACE(run);
    auto server = ZMMeasurementServer::start();
    ASSERT_NE(server, nullptr);
    server->setAnswer("/track/json", kAccepted.after(kHeldBackTimeInterval));
    runs.run(*server, store, "run " + std::to_string(run), true);
    if (HasFatalFailure()) return;
    addReceivedNtIds(*server, sentBefore);
  }
  runs.expectNoneWaitedForTheNetwork();
  // The identity links that reached a server from an exiting host: their exchanges were under way.
  RecordProperty("identityLinksReceivedBeforeTheExit", std::to_string(countOfAction(sentBefore, "identityLink")));

  auto server = ZMMeasurementServer::start();
  ASSERT_NE(server, nullptr);
  expectDeliveredByTheNextLaunch(*server, store, runs.handedOver, sentBefore);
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
  expectDeliveredByTheNextLaunch(*server, store, {"event From The Callback"});
}

}  // namespace
