// Nothing a queue held is lost when its process dies: a helper process (ZMQueueHelper.cpp) sends
// events and identity links to the local server and is killed with SIGKILL at varied moments - a
// capture pending, events gathered in the batch queue, batches being handed over, exchanges in
// flight. A new process on the same store then delivers every request that had reached a queue,
// each "nt_id" at least once. Every wait is on a condition, with a bound.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <string>

#include "testing/ZMHelperProcess.hpp"
#include "testing/ZMMeasurementServer.hpp"
#include "testing/ZMTemporaryDirectory.hpp"

namespace {

constexpr double kWaitBound = 20;

// How often the server received each "nt_id".
std::map<std::string, int> receivedUUIDStrings(const ZMMeasurementServer& server) {
  std::map<std::string, int> found;
  for (const auto& request : server.requests("/track/json")) {
    for (const std::string& id : request.ntIdStrings()) ++found[id];
  }
  return found;
}

// One moment of death: the scenario the helper plays, and its line after which it is killed.
struct Moment {
  const char* scenario;
  const char* killAfter;   // the beginning of the line
  std::size_t occurrence;  // the how-manieth such line
  bool answersHeldBack;    // the server holds its answers back, so that exchanges are in flight
};

void PrintTo(const Moment& moment, std::ostream* stream) {
  *stream << moment.scenario << ", killed after line " << moment.killAfter << " no. " << moment.occurrence;
}

class NetTransactionQueuesAcrossADeath : public ::testing::TestWithParam<Moment> {};

TEST_P(NetTransactionQueuesAcrossADeath, EveryRequestThatReachedAQueueIsDeliveredByTheNextProcess) {
  const Moment moment = GetParam();
  ZMTemporaryDirectory folder;
  const std::string store = folder.file("store.sqlite");
  auto server = ZMMeasurementServer::start();
  ASSERT_NE(server, nullptr);
  const ZMMeasurementServerAnswer accepted = ZMMeasurementServerAnswer::json(200, R"({"success": true})");
  if (moment.answersHeldBack) server->setAnswer("/track/json", accepted.after(kWaitBound));

  std::set<std::string> queued;
  {
    ZMHelperProcess sender(ZM_QUEUE_HELPER, {"send", store, server->hostName(), server->certificateAuthorityFile(),
                                             moment.scenario});
    std::size_t seen = 0;
    for (;;) {
      const auto line = sender.readLine();
      ASSERT_TRUE(line.has_value()) << "the helper ended before the moment";
      ASSERT_NE(*line, "timeout");
      if (line->starts_with("queued ")) queued.insert(line->substr(7));
      if (line->starts_with(moment.killAfter) && ++seen == moment.occurrence) break;
    }
    // Killed with its identity links and its batch at the server, unanswered.
    if (moment.answersHeldBack) {
      ASSERT_TRUE(server->waitForRequestCount(4, kWaitBound));
    }
    sender.kill();
  }
  ASSERT_FALSE(queued.empty());
  server->setAnswer("/track/json", accepted);

  ZMHelperProcess deliverer(ZM_QUEUE_HELPER, {"deliver", store, server->hostName(), server->certificateAuthorityFile()});
  EXPECT_EQ(deliverer.readLine(), "delivered");
  EXPECT_EQ(deliverer.wait(), 0);
  const auto received = receivedUUIDStrings(*server);
  for (const std::string& id : queued) EXPECT_GE(received.count(id), 1u) << id << " was lost";
  if (moment.answersHeldBack) {
    // The requests in flight at the death were sent again, with the same "nt_id"s, and once: also
    // when the death came between the two queues' stores of the batch's hand-over, which leaves its
    // members in both stored lists.
    for (const std::string& id : queued) EXPECT_EQ(received.at(id), 2) << id;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, NetTransactionQueuesAcrossADeath,
    ::testing::Values(Moment{"capture", "capturing", 1, false}, Moment{"gather", "gathered", 1, false},
                      Moment{"burst", "queued", 1, false}, Moment{"burst", "queued", 26, false},
                      Moment{"burst", "queued", 51, false}, Moment{"exchange", "posted", 1, true}),
    [](const ::testing::TestParamInfo<Moment>& parameter) {
      return std::string(parameter.param.scenario) + "_" + std::to_string(parameter.param.occurrence);
    });

}  // namespace
