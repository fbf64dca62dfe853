// A second process for the tracker's tests across a death: a host that configures the tracker
// over a store file against the local measurement server (attribution not asked for) and reports
// the app's launch and activation. It reports on stdout, one line at a time:
//   send STORE HOST CAFILE SCENARIO
//       reports "committed <nt_id>" for every request the store file holds in a queue, once the
//       store has been synchronised with it there; and, as the scenario says:
//         startup  5 events right after the configuration, then "sent"
//         burst    "ready" once the start-up sequence has ended, then 60 events at once, then "sent"
//       and runs until stdin closes (the test kills it before).
//   deliver STORE HOST CAFILE
//       a new launch on the store: it becomes active and resigns (which sends what was gathered),
//       says "running" and runs until stdin closes.
//   exit STORE HOST CAFILE COUNT NAME [in-flight]
//       a host as plain as can be: the library's default scheduler, the store at STORE, the shared
//       tracker configured; it becomes active, sends COUNT events named "NAME <i>", each followed
//       by an identity link {"exit_tag": "NAME <i>"} and a deep link from the source application
//       "NAME <i>", says "sent" and returns from main at once. With "in-flight", it sends them
//       once the start-up sequence has ended (1 when it did not), so that each identity link goes
//       out at once, and returns from main once stdin closes, while their exchanges are under way.
//   exit-in-callback STORE HOST CAFILE NAME
//       the same host, asking for attribution, with a delegate that sends an event named NAME and
//       calls exit(0) when the attribution arrives (on the library's main queue); main waits
//       meanwhile until stdin closes.

#include <atomic>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/ZMNotificationCenter.hpp"
#include "platform/ZMScheduler.hpp"
#include "platform/ZMThreadedScheduler.hpp"
#include "testing/ZMHelperProcess.hpp"
#include "tracker/ZumbrilTrackeriOS.hpp"

namespace {

constexpr double kWaitBound = 30;

using ZMHelperProgram::say;
using ZMHelperProgram::waitForInputToClose;

// The "uuidString"s ("nt_id"s) of the requests the two stored queue lists hold, a batch's members
// included.
std::set<std::string> storedNtIds() {
  std::set<std::string> found;
  for (const char* queue : {"Batch", "Send"}) {
    const std::string key = std::string(ZumbrilTrackerBuildSettings::reverseDNSPrefixString()) + ".ZumbrilTracker." +
                            queue + "NetTransactionQueue.netTransactionArrayValid";
    const ZMObject stored = ZMUserDefaults::standardUserDefaults()->objectForKey(key).objectForKey("rawValueObject");
    for (const ZMObject& entry : stored.arrayValue()) {
      const ZMObject members = entry.objectForKey("netTransactionPersistedDictionaryArray");
      if (members.isNil()) found.insert(entry.objectForKey("uuidString").stringValue());
      for (const ZMObject& member : members.arrayValue()) found.insert(member.objectForKey("uuidString").stringValue());
    }
  }
  return found;
}

// Reports, from a thread of its own, every request that reaches the store's queues.
class CommitReporter {
 public:
  CommitReporter()
      : thread_([this] {
          std::set<std::string> reported;
          const auto unreported = [&] {
            for (const std::string& id : storedNtIds()) {
              if (!reported.count(id)) return true;
            }
            return false;
          };
          while (!stopping_.load()) {
            if (!ZMScheduler::backend()->waitUntil([&] { return stopping_.load() || unreported(); }, kWaitBound)) continue;
            const std::set<std::string> held = storedNtIds();
            // What the store held is on the file once this returns.
            ZMUserDefaults::standardUserDefaults()->synchronize();
            for (const std::string& id : held) {
              if (reported.insert(id).second) say("committed " + id);
            }
          }
        }) {}
  ~CommitReporter() {
    stopping_.store(true);
    thread_.join();
  }
  CommitReporter(const CommitReporter&) = delete;
  CommitReporter& operator=(const CommitReporter&) = delete;

 private:
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The host of the exit modes: the shared tracker configured over the store, the app active; nullptr
// when refused.
std::shared_ptr<ZumbrilTracker> plainHost(const std::string& store, const std::string& host, const std::string& caFile,
                                          bool attributionBool, const ZumbrilTracker::Delegate& delegate) {
  ZMUserDefaults::setStandardStorePath(store);
  ZMURLTransport::setDefaultTransport(ZMCurlTransport::make({caFile}));
  const auto tracker = ZumbrilTracker::shared();
  tracker->configureWithParametersDictionary(
      ZMObject(ZMDictionary{{kZMBParamAppGUIDStringKey, "app-guid"},
                            {kZMBParamLogLevelEnumKey, kZMBLogLevelEnumError},
                            {kZMBParamRetrieveAttributionBoolKey, attributionBool},
                            {"trackerHostname", ZMObject(host)}}),
      delegate);
  if (!tracker->configuredBool()) return nullptr;
  ZMApplication::sharedApplication().didFinishLaunching();
  ZMApplication::sharedApplication().didBecomeActive();
  return tracker;
}

// Whether the tracker's start-up sequence has ended, looked for from before the configuration on.
class StartUpWatch {
 public:
  StartUpWatch()
      : token_(ZMNotificationCenter::defaultCenter().addObserverForName(
            kZumbrilTrackerBasicInitializationSequenceDidFinishNotificationName, nullptr,
            [this](const ZMNotification&) { endedBool_.store(true); })) {}
  ~StartUpWatch() { ZMNotificationCenter::defaultCenter().removeObserver(token_); }
  StartUpWatch(const StartUpWatch&) = delete;
  StartUpWatch& operator=(const StartUpWatch&) = delete;

  bool waitBool() {
    return ZMScheduler::backend()->waitUntil([this] { return endedBool_.load(); }, kWaitBound);
  }

 private:
  std::atomic<bool> endedBool_{false};
  const ZMObserverToken token_;
};

// The exit mode: returns main's status.
int sendAndReturn(const std::string& store, const std::string& host, const std::string& caFile, int count,
                  const std::string& name, bool inFlightBool) {
  std::optional<StartUpWatch> watch;
  if (inFlightBool) watch.emplace();
  const auto tracker = plainHost(store, host, caFile, false, nullptr);
  if (!tracker || (watch && !watch->waitBool())) return 1;
  watch.reset();
  for (int i = 0; i < count; ++i) {
    const ZMObject tag(name + " " + std::to_string(i));
    tracker->sendEventWithNameString(tag, ZMObject());
    tracker->sendIdentityLinkWithDictionary(ZMObject(ZMDictionary{{"exit_tag", tag}}));
    tracker->sendDeepLinkWithOpenURL(ZMObject("https://example.com/promo?id=42"), tag);
  }
  say("sent");
  if (inFlightBool) waitForInputToClose();
  return 0;
}

class ExitingDelegate final : public ZumbrilTrackerDelegate {
 public:
  explicit ExitingDelegate(std::string name) : name_(std::move(name)) {}
  void tracker_didRetrieveAttributionDictionary(const std::shared_ptr<ZumbrilTracker>& tracker,
                                                const ZMObject&) override {
    tracker->sendEventWithNameString(ZMObject(name_), ZMObject());
    std::exit(0);
  }

 private:
  std::string name_;
};

// The exit-in-callback mode: ends the process from the delegate; 1 when that never came.
int exitInTheCallback(const std::string& store, const std::string& host, const std::string& caFile,
                      const std::string& name) {
  const auto delegate = std::make_shared<ExitingDelegate>(name);
  if (!plainHost(store, host, caFile, true, delegate)) return 1;
  waitForInputToClose();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string mode = argv[1];
  if (mode == "exit") {
    if (argc != 7 && argc != 8) return 2;
    const bool inFlightBool = argc == 8 && std::string(argv[7]) == "in-flight";
    return sendAndReturn(argv[2], argv[3], argv[4], std::atoi(argv[5]), argv[6], inFlightBool);
  }
  if (mode == "exit-in-callback") return argc == 6 ? exitInTheCallback(argv[2], argv[3], argv[4], argv[5]) : 2;
  // Installed before any thread of this program may ask for it, and replaced only once its threads
  // have ended: a change of the process default while another thread reads it is a race.
  const auto scheduler = ZMThreadedScheduler::make();
  ZMScheduler::setBackend(scheduler);
  ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::userDefaultsWithPath(argv[2]));
  auto transport = ZMCurlTransport::make({argv[4]});
  ZMURLTransport::setDefaultTransport(transport);
  ZMApplication& application = ZMApplication::sharedApplication();

  int status = 0;
  {
    std::optional<CommitReporter> reporter;
    if (mode == "send") reporter.emplace();
    StartUpWatch startUp;
    auto tracker = ZumbrilTracker::initWithParametersDictionary(
        ZMObject(ZMDictionary{{kZMBParamAppGUIDStringKey, "app-guid"},
                              {kZMBParamLogLevelEnumKey, kZMBLogLevelEnumError},
                              {"trackerHostname", ZMObject(argv[3])}}),
        nullptr);
    if (!tracker) {
      say("refused");
      status = 1;
    } else {
      application.didFinishLaunching();
      application.didBecomeActive();
      if (mode == "send") {
        const bool burstBool = argc == 6 && std::string(argv[5]) == "burst";
        if (burstBool) {
          say(startUp.waitBool() ? "ready" : "timeout");
        }
        for (int i = 0; i < (burstBool ? 60 : 5); ++i) {
          tracker->sendEventWithNameString(ZMObject("event " + std::to_string(i)), ZMObject());
        }
        say("sent");
      } else {
        application.willResignActive();
        say("running");
      }
      waitForInputToClose();
      tracker->invalidate();
    }
  }
  transport->shutdown();
  scheduler->shutdown();
  ZMURLTransport::setDefaultTransport(nullptr);
  ZMScheduler::setBackend(nullptr);
  ZMUserDefaults::setStandardUserDefaults(nullptr);
  return status;
}
