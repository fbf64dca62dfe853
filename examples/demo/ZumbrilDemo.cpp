// The demo: a small host of the library doing its main job end to end, against a local HTTPS
// measurement server (started here, on a free port, with its own certificate) or another server.
//
// It configures the shared tracker, reports the app's launch and activation, sends a standard
// event, a custom event, a deep link and an identity link, resigns active so that the batch goes
// out, waits (at most 20 s) for the start-up sequence to end and the attribution to reach its
// delegate, and prints what happened when. It exits 0 when everything arrived, 1 with one line
// saying what did not: the cause, as soon as the library's log notifications tell it (connection
// refused, certificate not trusted, host name refused, an HTTP error...), else what was missing.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "examples/demo/ZumbrilDemoCause.hpp"
#include "net/ZumbrilNetTransaction.hpp"
#include "platform/ZMClock.hpp"
#include "platform/ZMJSON.hpp"
#include "platform/ZMNotificationCenter.hpp"
#include "platform/ZMThreadedScheduler.hpp"
#include "testing/ZMMeasurementServer.hpp"
#include "tracker/ZumbrilTrackeriOS.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Limits the wait in main and is also the figure printed in the failure line.
constexpr double kWaitSeconds = 20.0;

struct Options {
  std::string serverHostName;  // empty: start the local server
  std::string certificateAuthorityFile;
};

void printUsage() {
  std::printf(
      "usage: zm_demo [--server HOST[:PORT] --ca FILE]\n"
      "  Runs the library's main job end to end and prints a timeline.\n"
      "  Without --server it starts a local HTTPS measurement server on 127.0.0.1 with a certificate of\n"
      "  its own. --server points the tracker at another server; --ca adds the PEM file of the CA that\n"
      "  signed that server's certificate (the system's CAs are always trusted).\n");
}

std::optional<Options> parse(int argc, char** argv, int& exitStatus) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const bool hasValue = i + 1 < argc;
    if (argument == "--help" || argument == "-h") {
      printUsage();
      exitStatus = 0;
      return std::nullopt;
    }
    const bool known = argument == "--server" || argument == "--ca";
    if (!known || !hasValue || std::string_view(argv[i + 1]).empty()) {
      if (known) {
        std::fprintf(stderr, "zm_demo: %s needs a value\n", argv[i]);
      } else {
        std::fprintf(stderr, "zm_demo: unknown argument %s\n", argv[i]);
      }
      printUsage();
      exitStatus = 2;
      return std::nullopt;
    }
    (argument == "--server" ? options.serverHostName : options.certificateAuthorityFile) = argv[++i];
  }
  if (options.serverHostName.empty() && !options.certificateAuthorityFile.empty()) {
    std::fprintf(stderr, "zm_demo: --ca goes with --server (the local server brings its own CA)\n");
    printUsage();
    exitStatus = 2;
    return std::nullopt;
  }
  return options;
}

// What the demo waits for, filled from the library's threads.
struct Outcome {
  std::mutex mutex;
  std::condition_variable changed;
  Clock::time_point start = Clock::now();
  std::optional<double> sequenceFinishedAt;
  std::optional<double> attributionAt;
  ZMObject attributionDictionary;
  // The first cause of failure the library's log told.
  std::optional<std::string> failure;
  // The requests that succeeded at the server, as the library announced them.
  struct Success {
    double at;
    std::string request;
  };
  std::vector<Success> successes;
  struct Arrival {
    double at;
    ZMMeasurementServerRequest request;
  };
  std::vector<Arrival> arrivals;

  double now() const { return std::chrono::duration<double>(Clock::now() - start).count(); }
  // Applies the change under the lock and notifies after releasing it, so the woken waiter can
  // take the mutex at once. The change must not call note() itself, as the mutex is not recursive.
  void note(const std::function<void()>& change) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      change();
    }
    changed.notify_all();
  }
};

// Holds the Outcome by reference, so the Outcome must outlive every callback.
class DemoDelegate final : public ZumbrilTrackerDelegate {
 public:
  explicit DemoDelegate(Outcome& outcome) : outcome_(outcome) {}
  // A second attribution would overwrite the first, its time included.
  void tracker_didRetrieveAttributionDictionary(const std::shared_ptr<ZumbrilTracker>&,
                                                const ZMObject& attributionDictionary) override {
    outcome_.note([&] {
      outcome_.attributionAt = outcome_.now();
      outcome_.attributionDictionary = attributionDictionary;
    });
  }

 private:
  Outcome& outcome_;
};

// Falls back to the object's description when it cannot be written as JSON, so printing has
// something to show.
std::string json(const ZMObject& object) { return ZMJSON::write(object, false).value_or(object.description()); }

// The local server's init answer: the settings of a real answer, with waits short enough for a demo.
std::string demoInitAnswer() {
  // Served for /track/zminit by the local server only; another server gives its own settings.
  return json(ZMObject(ZMDictionary{
      {"success", true},
      {"flags", ZMDictionary{{"zminit_wait", 3600},
                             {"zmtracker_wait", 15},
                             {"getattribution_wait", 1},
                             {"resend_initial", false},
                             {"iad_attribution_attempts", 1},
                             {"iad_attribution_wait", 5},
                             {"session_tracking", "full"},
                             {"send_id_updates", false}}},
      {"search_ads", ZMDictionary{{"simulatedAttributionDetailsDictionaryBool", false}, {"simulatedErrorBool", false}}},
  }));
}

// Strings come out without JSON quotes, so an action can be compared directly with a word such as
// "init".
std::string text(const ZMObject& object) { return object.isString() ? object.stringValue() : json(object); }

// One request of the timeline: its kind and the fields that tell it apart.
std::string describeBody(const ZMObject& body) {
  // Builds one line from the action and whichever known fields are present: a body with action "a"
  // and event_name "Level Up" gives "a  event_name=Level Up".
  const ZMObject data = body.objectForKey("data");
  std::string line = text(body.objectForKey("action"));
  const auto field = [&](const char* key, const ZMObject& value) {
    if (!value.isNil()) line += std::string("  ") + key + "=" + text(value);
  };
  field("event_name", data.objectForKey("event_name"));
  field("event_data", data.objectForKey("event_data"));
  field("uri", data.objectForKey("uri"));
  field("state", data.objectForKey("state"));
  // An identity link's keys are chosen by the host, so they cannot be listed here. Everything in
  // its data is printed except the four timing fields.
  if (text(body.objectForKey("action")) == "identityLink") {
    for (const auto& [key, value] : data.dictionaryValue()) {
      if (key != "usertime" && key != "uptime" && key != "updelta" && key != "last_post_time") field(key.c_str(), value);
    }
  }
  return line;
}

void printTimeline(const Outcome& outcome) {
  std::printf("\nTimeline (seconds since the tracker was configured):\n");
  for (const auto& arrival : outcome.arrivals) {
    const ZMObject body = arrival.request.bodyObject();
    if (body.isArray()) {
      std::printf("  %6.2f  POST %-15s batch of %zu\n", arrival.at, arrival.request.path.c_str(), body.count());
      for (const ZMObject& member : body.arrayValue()) {
        std::printf("                  - %s  nt_id=%s\n", describeBody(member).c_str(),
                    text(member.objectForKey("nt_id")).c_str());
      }
      continue;
    }
    std::printf("  %6.2f  POST %-15s %s  nt_id=%s\n", arrival.at, arrival.request.path.c_str(),
                describeBody(body).c_str(), text(body.objectForKey("nt_id")).c_str());
  }
  // Without the local server the demo sees no arrivals, only what the library announced.
  if (outcome.arrivals.empty()) {
    for (const auto& success : outcome.successes) {
      std::printf("  %6.2f  %s succeeded at the server\n", success.at, success.request.c_str());
    }
  }
  if (outcome.sequenceFinishedAt) {
    std::printf("  %6.2f  start-up sequence finished\n", *outcome.sequenceFinishedAt);
  }
  if (outcome.attributionAt) {
    std::printf("  %6.2f  attribution received by the delegate: %s\n", *outcome.attributionAt,
                json(outcome.attributionDictionary).c_str());
  }
}

// Every request kind the demo makes has arrived (only known with the local server).
bool everyRequestArrived(const Outcome& outcome) {
  // Each flag stays set once seen, so the order of arrival does not matter. Members of a batch are
  // not looked into: init, initial and identityLink must each arrive as a request of their own.
  bool init = false, initial = false, batch = false, identityLink = false;
  for (const auto& arrival : outcome.arrivals) {
    const ZMObject body = arrival.request.bodyObject();
    const std::string action = text(body.objectForKey("action"));
    init = init || action == "init";
    initial = initial || action == "initial";
    identityLink = identityLink || action == "identityLink";
    batch = batch || body.isArray();
  }
  return init && initial && batch && identityLink;
}

std::string missing(const Outcome& outcome, bool localServer) {
  if (localServer && outcome.arrivals.empty()) return "no request reached the measurement server";
  if (!outcome.sequenceFinishedAt) return "the start-up sequence did not finish";
  if (!outcome.attributionAt) return "the attribution never reached the delegate";
  if (localServer && !everyRequestArrived(outcome)) return "not every request reached the measurement server";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  int exitStatus = 0;
  const std::optional<Options> options = parse(argc, argv, exitStatus);
  if (!options) return exitStatus;

  // The demo owns the library's threads, so that it ends them before it returns: a failure leaves
  // requests waiting for a retry, whose work must not run on while the process tears down.
  const auto scheduler = ZMThreadedScheduler::make();
  ZMScheduler::setBackend(scheduler);

  Outcome outcome;
  std::unique_ptr<ZMMeasurementServer> server;
  std::string hostName = options->serverHostName;
  std::string certificateAuthorityFile = options->certificateAuthorityFile;
  if (hostName.empty()) {
    ZMMeasurementServer::Options serverOptions;
    serverOptions.onRequest = [&outcome](const ZMMeasurementServerRequest& request) {
      outcome.note([&] { outcome.arrivals.push_back({outcome.now(), request}); });
    };
    server = ZMMeasurementServer::start(serverOptions);
    if (!server) {
      std::fprintf(stderr, "zm_demo: FAILED: the local measurement server could not start\n");
      return 1;
    }
    server->setAnswer("/track/zminit", ZMMeasurementServerAnswer::json(200, demoInitAnswer()));
    hostName = server->hostName();
    certificateAuthorityFile = server->certificateAuthorityFile();
    std::printf("Local measurement server: %s\n", server->baseURLString().c_str());
  }

  // A fresh store, so that the demo runs as a first launch.
  char storeFolder[] = "/tmp/zm_demo_XXXXXX";
  if (!mkdtemp(storeFolder)) {
    std::fprintf(stderr, "zm_demo: FAILED: no temporary folder for the store\n");
    return 1;
  }
  ZMUserDefaults::setStandardStorePath(std::string(storeFolder) + "/UserDefaults.sqlite");
  ZMURLTransport::setDefaultTransport(ZMCurlTransport::make({certificateAuthorityFile}));
  ZumbrilPlatformAdapters adapters = *ZumbrilPlatformAdapters::shared();
  adapters.bundle = std::make_shared<ZumbrilFixedBundleProvider>(ZMDictionary{
      {"CFBundleIdentifier", "com.example.zumbril-demo"}, {"CFBundleVersion", "1"}, {"CFBundleShortVersionString", "1.0"}});
  ZumbrilPlatformAdapters::setShared(adapters);

  ZMNotificationCenter& center = ZMNotificationCenter::defaultCenter();
  const std::vector<ZMObserverToken> observers{
      center.addObserverForName(
          kZumbrilTrackerBasicInitializationSequenceDidFinishNotificationName, nullptr,
          [&outcome](const ZMNotification&) { outcome.note([&] { outcome.sequenceFinishedAt = outcome.now(); }); }),
      // The library announces every print, also those its level does not write: the cause of a
      // failure is known here as soon as the library knows it.
      center.addObserverForName(kZumbrilLogControllerDidPrintNotificationName, nullptr,
                                [&outcome](const ZMNotification& notification) {
                                  const auto cause = zumbrilDemoFailureCause(notification.userInfo);
                                  if (cause) outcome.note([&] { if (!outcome.failure) outcome.failure = cause; });
                                }),
      center.addObserverForName(
          kZumbrilNetTransactionDidCompleteSuccessfullyNotificationName, nullptr,
          [&outcome](const ZMNotification& notification) {
            const std::string request = notification.userInfo.objectForKey("classNameString").description();
            outcome.note([&] { outcome.successes.push_back({outcome.now(), request}); });
          })};
  const auto delegate = std::make_shared<DemoDelegate>(outcome);

  outcome.start = Clock::now();
  const auto tracker = ZumbrilTracker::shared();
  tracker->configureWithParametersDictionary(ZMDictionary{{kZMBParamAppGUIDStringKey, "demo-app-guid"},
                                                          {kZMBParamRetrieveAttributionBoolKey, true},
                                                          {kZMBParamLogLevelEnumKey, kZMBLogLevelEnumInfo},
                                                          {kZMBParamLogMultiLineBoolKey, false},
                                                          {"trackerHostname", ZMObject(hostName)}},
                                             delegate);
  // A refused host name is known now: the demo's data must not go to the host used instead.
  bool refusedAtConfiguration = false;
  {
    std::lock_guard<std::mutex> lock(outcome.mutex);
    refusedAtConfiguration = outcome.failure.has_value();
  }
  if (!refusedAtConfiguration) {
    ZMApplication& application = ZMApplication::sharedApplication();
    application.didFinishLaunching();
    application.didBecomeActive();

    auto purchase = ZumbrilEvent::eventWithEventTypeEnum(QVNEventTypeEnumPurchase);
    purchase->setPriceDoubleNumber(9.99);
    purchase->setCurrencyString("EUR");
    tracker->sendEvent(purchase);
    tracker->sendEventWithNameString("Level Up", ZMDictionary{{"level", 7}, {"hero", "Ada"}});
    tracker->sendDeepLinkWithOpenURL("https://example.com/promo?id=42", "com.example.browser");
    tracker->sendIdentityLinkWithDictionary(ZMDictionary{{"customer_id", "C-1001"}});
    application.willResignActive();

    std::unique_lock<std::mutex> lock(outcome.mutex);
    outcome.changed.wait_for(lock, std::chrono::duration<double>(kWaitSeconds), [&] {
      return outcome.failure.has_value() || missing(outcome, server != nullptr).empty();
    });
  }
  for (const ZMObserverToken& observer : observers) center.removeObserver(observer);
  if (refusedAtConfiguration) tracker->invalidate();

  // The library's work ends first (a retry would make a new transport), then its connections, so
  // that the server need not wait for them to time out.
  scheduler->shutdown();
  ZMURLTransport::setDefaultTransport(nullptr);
  if (server) server->stop();
  std::filesystem::remove_all(storeFolder);

  std::lock_guard<std::mutex> lock(outcome.mutex);
  printTimeline(outcome);
  std::fflush(stdout);  // the timeline before the verdict, where both go to one terminal
  if (outcome.failure) {
    std::fprintf(stderr, "zm_demo: FAILED: %s\n", outcome.failure->c_str());
    return 1;
  }
  const std::string failure = missing(outcome, server != nullptr);
  if (!failure.empty()) {
    std::fprintf(stderr, "zm_demo: FAILED: %s within %.0f s\n", failure.c_str(), kWaitSeconds);
    return 1;
  }
  if (server) {
    std::printf("\nzm_demo: OK: the attribution arrived and every request was delivered\n");
  } else {
    // Only the server knows what it received: the demo tells what the library saw.
    std::printf("\nzm_demo: OK: the attribution arrived; %zu requests succeeded at %s"
                " (its own log tells what it received)\n",
                outcome.successes.size(), hostName.c_str());
  }
  return 0;
}
