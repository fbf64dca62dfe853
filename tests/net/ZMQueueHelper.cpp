// A second process for the queues' tests across processes: one launch of the network side over a
// store file, sending to the local measurement server. It reports on stdout, one line at a time:
//   send STORE HOST CAFILE SCENARIO
//       makes requests as the scenario says and reports "queued <nt_id>" for each once the store
//       file holds it in a queue (or its answer has come); then, depending on the scenario:
//         capture   3 identity links and 5 events, then "capturing <nt_id>" for an event whose
//                   capture never answers
//         gather    10 events that stay in the batch queue (a quiet time of an hour), then "gathered"
//         burst     60 events at once
//         exchange  3 identity links and 25 events (one batch), then "posted"
//       and waits for stdin to close (the test kills it before).
//   deliver STORE HOST CAFILE
//       a new launch on the store: it becomes active and, once both queues are empty, says
//       "delivered" (or "undelivered" after 30 s) and ends.

#include <set>
#include <string>
#include <vector>

#include "platform/ZMApplication.hpp"
#include "platform/ZMCurlTransport.hpp"
#include "platform/ZMScheduler.hpp"
#include "testing/ZMHelperProcess.hpp"
#include "testing/ZMTestQueueInstance.hpp"

namespace {

using Transactions = std::vector<std::shared_ptr<ZumbrilNetTransaction>>;

constexpr double kWaitBound = 30;

using ZMHelperProgram::say;
using ZMHelperProgram::waitForInputToClose;

bool waitUntil(const std::function<bool()>& done) { return ZMScheduler::backend()->waitUntil(done, kWaitBound); }

// Reports each request once it is in a queue of the store file, or answered; false on a time-out.
bool reportQueued(ZMTestQueueInstance& instance, const Transactions& made, std::set<std::string>& reported) {
  const auto heldOrAnswered = [&] {
    std::set<std::string> found = ZMTestQueueInstance::storedUUIDStrings();
    const std::set<std::string> completed = instance.completedUUIDStrings();
    found.insert(completed.begin(), completed.end());
    return found;
  };
  while (reported.size() < made.size()) {
    const bool more = waitUntil([&] {
      const std::set<std::string> found = heldOrAnswered();
      for (const auto& netTransaction : made) {
        if (!reported.count(netTransaction->uuidString()) && found.count(netTransaction->uuidString())) return true;
      }
      return false;
    });
    if (!more) return false;
    const std::set<std::string> found = heldOrAnswered();
    // What the store held is on the file once this returns.
    ZMUserDefaults::standardUserDefaults()->synchronize();
    for (const auto& netTransaction : made) {
      const std::string id = netTransaction->uuidString();
      if (reported.count(id) || !found.count(id)) continue;
      reported.insert(id);
      say("queued " + id);
    }
  }
  return true;
}

Transactions events(ZMTestQueueInstance& instance, int count) {
  Transactions made;
  for (int i = 0; i < count; ++i) made.push_back(instance.event("event " + std::to_string(i)));
  return made;
}

Transactions identityLinks(ZMTestQueueInstance& instance, int count) {
  Transactions made;
  for (int i = 0; i < count; ++i) made.push_back(instance.identityLink("person" + std::to_string(i) + "@example.com"));
  return made;
}

int send(const std::string& hostname, const std::string& scenario) {
  ZMTestQueueInstance instance(hostname, scenario == "gather" ? 3600.0 : 60.0);
  Transactions made = identityLinks(instance, scenario == "capture" || scenario == "exchange" ? 3 : 0);
  const int eventCount = scenario == "capture" ? 5 : scenario == "gather" ? 10 : scenario == "burst" ? 60 : 25;
  for (const auto& event : events(instance, eventCount)) made.push_back(event);
  std::set<std::string> reported;
  if (!reportQueued(instance, made, reported)) {
    say("timeout");
    return 1;
  }
  if (scenario == "capture") say("capturing " + instance.eventCapturing()->uuidString());
  if (scenario == "gather") say("gathered");
  if (scenario == "exchange") say("posted");
  waitForInputToClose();
  return 0;
}

int deliver(const std::string& hostname) {
  ZMTestQueueInstance instance(hostname, 0.1);
  ZMApplication::sharedApplication().didBecomeActive();
  const bool delivered = waitUntil([&] { return instance.idleBool() && ZMTestQueueInstance::storedUUIDStrings().empty(); });
  ZMUserDefaults::standardUserDefaults()->synchronize();
  say(delivered ? "delivered" : "undelivered");
  return delivered ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string mode = argv[1];
  ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::userDefaultsWithPath(argv[2]));
  const std::string hostname = argv[3];
  auto transport = ZMCurlTransport::make({argv[4]});
  ZMURLTransport::setDefaultTransport(transport);

  int status = 2;
  if (mode == "send" && argc == 6) status = send(hostname, argv[5]);
  if (mode == "deliver") status = deliver(hostname);

  transport->shutdown();
  ZMURLTransport::setDefaultTransport(nullptr);
  ZMScheduler::setBackend(nullptr);
  ZMUserDefaults::setStandardUserDefaults(nullptr);
  return status;
}
