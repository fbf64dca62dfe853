// End to end through the public API, as a host runs the library: a tracker configured against the
// local HTTPS measurement server (its init answer sets the shortest batch interval), events of about
// 1.2 kB of custom data handed to ZumbrilTracker::sendEvent from 1 or 4 host threads, then
// willResignActive. The server runs in a process of its own and counts the events it receives by
// "nt_id"; each run of the library is a process of its own, so that its CPU time, its instruction
// count and its peak memory are its own.
//
//   zm_bench_tracker_end_to_end burst [events] [runs] [threads delay]
//                                                         events/s until all received and until 99 %
//                                                         received (delay in seconds), 1 and 4 host
//                                                         threads, the server answering at once and
//                                                         after 20 ms (or only the setting named);
//                                                         peak RSS (and what the block pool made of
//                                                         it); library CPU and wake-ups/event
//                                                         (of the whole process, of the main queue's
//                                                         thread, and the pool workers' sleeps)
//   zm_bench_tracker_end_to_end down [events]             the server down: heap and store file per
//                                                         queued event; then back, all delivered once
//   zm_bench_tracker_end_to_end relaunch [events] [runs]  a relaunch on a store file holding that
//                                                         many queued events: the host thread's time
//                                                         for the store's open plus configure (the
//                                                         first run then waits for their delivery)
//   zm_bench_tracker_end_to_end startup [runs]            a first launch on an empty store file: from
//                                                         the store's open to the server's receipt of
//                                                         the first request (the app launched and
//                                                         active as configure returns)
//
// The library's CPU per event is the process's CPU time from the first event until every event is
// received and the stored queues are empty, less the host threads' own event building (timed on each
// host thread) and the host's waiting; its instructions likewise (user space, every thread), less the
// instructions of building the same events with no tracker. Runs alternate their settings; each line
// is one run, and the last lines give the medians.
#include <linux/perf_event.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/ZMBenchFiles.hpp"
#include "platform/ZMApplication.hpp"
#include "platform/ZMBlockPool.hpp"
#include "platform/ZMConsole.hpp"
#include "platform/ZMCurlTransport.hpp"
#include "platform/ZMJSON.hpp"
#include "platform/ZMNotificationCenter.hpp"
#include "platform/ZMThreadedScheduler.hpp"
#include "platform/ZMUserDefaults.hpp"
#include "testing/ZMHeapInUse.hpp"
#include "testing/ZMMeasurementServer.hpp"
#include "testing/ZMTemporaryDirectory.hpp"
#include "testing/ZMTestQueueInstance.hpp"
#include "tracker/ZumbrilEvent.hpp"
#include "tracker/ZumbrilTracker.hpp"
#include "tracker/ZumbrilTrackerSettings.hpp"

namespace {

constexpr double kBound = 300;
constexpr std::size_t kCustomDataBytes = 1200;

using Clock = std::chrono::steady_clock;

double seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The user-space instructions of this process's threads, those made later included.
class InstructionCounter {
 public:
  InstructionCounter() {
    perf_event_attr attributes{};
    attributes.type = PERF_TYPE_HARDWARE;
    attributes.size = sizeof attributes;
    attributes.config = PERF_COUNT_HW_INSTRUCTIONS;
    attributes.inherit = 1;
    attributes.exclude_kernel = 1;
    attributes.exclude_hv = 1;
    descriptor_ = static_cast<int>(syscall(SYS_perf_event_open, &attributes, 0, -1, -1, 0));
  }
  ~InstructionCounter() {
    if (descriptor_ >= 0) close(descriptor_);
  }
  bool availableBool() const { return descriptor_ >= 0; }
  double read() const {
    std::uint64_t value = 0;
    if (descriptor_ < 0 || ::read(descriptor_, &value, sizeof value) != sizeof value) return 0;
    return static_cast<double>(value);
  }

 private:
  int descriptor_ = -1;
};

// ------------------------------------------------------------------ the server, in a child process

// Commands, a line each: "expect N" (answers "D T R" once N distinct events have arrived: D distinct,
// T in all, R the monotonic time at which 99 % of N had arrived, in seconds), "down" (connections closed unanswered, and nothing counted), "up", "first" (the
// monotonic time of the first request, in seconds). Closing the command pipe stops it.
struct Server {
  pid_t pid = -1;
  FILE* commands = nullptr;
  FILE* replies = nullptr;
  std::string hostName;
  std::string certificateAuthorityFile;

  std::string ask(const std::string& command) const {
    std::fprintf(commands, "%s\n", command.c_str());
    std::fflush(commands);
    return readLine(replies);
  }
};

void serve(FILE* commands, FILE* replies, double delaySeconds) {
  std::mutex mutex;
  std::condition_variable arrived;
  std::set<std::string> ids;
  std::size_t total = 0;
  std::atomic<bool> countingBool{true};
  std::atomic<double> firstRequest{0};
  std::vector<double> arrivalOfDistinct;  // [k]: the monotonic time the (k+1)th distinct event arrived
  ZMMeasurementServer::Options options;
  options.onRequest = [&](const ZMMeasurementServerRequest& request) {
    double expected = 0;
    firstRequest.compare_exchange_strong(expected, seconds(CLOCK_MONOTONIC));
    if (request.path != "/track/json" || !countingBool.load()) return;
    const ZMObject body = request.bodyObject();
    std::vector<ZMObject> members = body.isArray() ? body.arrayValue() : std::vector<ZMObject>{body};
    std::lock_guard<std::mutex> lock(mutex);
    for (const ZMObject& member : members) {
      if (member.objectForKey("action").stringValue() != "event") continue;
      if (ids.insert(member.objectForKey("nt_id").stringValue()).second) {
        arrivalOfDistinct.push_back(seconds(CLOCK_MONOTONIC));
      }
      ++total;
    }
    arrived.notify_all();
  };
  auto server = ZMMeasurementServer::start(options);
  if (!server) _exit(1);
  const ZMObject flags(ZMDictionary{{"zminit_wait", 3600},
                                    {"zmtracker_wait",
                                     zumbrilTrackerSettingRow(ZumbrilTrackerSetting::BatchFlushTimeInterval)
                                         .valid.minimumObject},
                                    {"iad_attribution_attempts", 1}});
  const std::string init =
      ZMJSON::write(ZMObject(ZMDictionary{{"success", true}, {"flags", flags}}), false).value_or("{}");
  const auto up = [&] {
    server->setAnswer("/track/zminit", ZMMeasurementServerAnswer::json(200, init).after(delaySeconds));
    server->setAnswer("/track/json", ZMMeasurementServerAnswer::json(200, R"({"success": true})").after(delaySeconds));
  };
  up();
  std::fprintf(replies, "%s\n%s\n", server->hostName().c_str(), server->certificateAuthorityFile().c_str());
  std::fflush(replies);
  while (true) {
    const std::string command = readLine(commands);
    if (command.empty()) break;
    if (command.starts_with("expect ")) {
      const std::size_t count = std::strtoul(command.c_str() + 7, nullptr, 10);
      std::unique_lock<std::mutex> lock(mutex);
      arrived.wait_for(lock, std::chrono::duration<double>(kBound), [&] { return ids.size() >= count; });
      const std::size_t most = (count * 99 + 99) / 100;
      const double ninetyNine = most > 0 && most <= arrivalOfDistinct.size() ? arrivalOfDistinct[most - 1] : 0;
      std::fprintf(replies, "%zu %zu %.9f\n", ids.size(), total, ninetyNine);
    } else if (command == "down") {
      countingBool.store(false);
      server->setAnswer("/track/json", ZMMeasurementServerAnswer::closing());
      std::fprintf(replies, "ok\n");
    } else if (command == "up") {
      up();
      countingBool.store(true);
      std::fprintf(replies, "ok\n");
    } else if (command == "first") {
      std::fprintf(replies, "%.9f\n", firstRequest.load());
    }
    std::fflush(replies);
  }
  server->stop();
}

Server startServer(double delaySeconds) {
  int commands[2];
  int replies[2];
  if (pipe(commands) != 0 || pipe(replies) != 0) std::exit(1);
  Server server;
  server.pid = fork();
  if (server.pid == 0) {
    close(commands[1]);
    close(replies[0]);
    serve(fdopen(commands[0], "r"), fdopen(replies[1], "w"), delaySeconds);
    _exit(0);
  }
  close(commands[0]);
  close(replies[1]);
  server.commands = fdopen(commands[1], "w");
  server.replies = fdopen(replies[0], "r");
  server.hostName = readLine(server.replies);
  server.certificateAuthorityFile = readLine(server.replies);
  if (server.hostName.empty()) {
    std::fprintf(stderr, "zm_bench_tracker_end_to_end: the local server did not start\n");
    std::exit(1);
  }
  return server;
}

void stopServer(Server& server) {
  std::fclose(server.commands);
  std::fclose(server.replies);
  waitpid(server.pid, nullptr, 0);
}

// ------------------------------------------------------------------ the library, in a child process

// The host's event: a custom event of ~1.2 kB of custom data.
std::shared_ptr<ZumbrilEvent> hostEvent(std::size_t seed) {
  auto event = ZumbrilEvent::eventWithEventTypeEnum(QVNEventTypeEnumCustom);
  event->setCustomEventNameString(ZMObject("purchase"));
  event->setInfoDictionary(ZMTestQueueInstance::customData(kCustomDataBytes, seed));
  return event;
}

std::string storedListKey(const char* queue) {
  return std::string(ZumbrilTrackerBuildSettings::reverseDNSPrefixString()) + ".ZumbrilTracker." + queue +
         "NetTransactionQueue.netTransactionArrayValid";
}

// The "uuidString"s of the events and other requests the tracker's stored lists hold.
std::set<std::string> storedUUIDStrings() {
  std::set<std::string> found;
  for (const char* queue : {"Batch", "Send"}) {
    const ZMObject stored =
        ZMUserDefaults::standardUserDefaults()->objectForKey(storedListKey(queue)).objectForKey("rawValueObject");
    // Read without keeping what is read: a stored form made only for this look would stay made in
    // memory, and count in the heap this benchmark measures.
    const ZMObject entries = stored.contentWithoutKeeping();
    for (const ZMObject& storedEntry : entries.arrayValue()) {
      const ZMObject entry = storedEntry.contentWithoutKeeping();
      const ZMObject members = entry.objectForKey("netTransactionPersistedDictionaryArray");
      if (members.isNil()) found.insert(entry.objectForKey("uuidString").stringValue());
      for (const ZMObject& member : members.arrayValue()) {
        found.insert(member.contentWithoutKeeping().objectForKey("uuidString").stringValue());
      }
    }
  }
  return found;
}

// The voluntary context switches of this process's threads of that name, from /proc.
double sleepsOfThreadsNamed(const std::string& name) {
  double sleeps = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    FILE* status = std::fopen((task.path() / "status").c_str(), "r");
    if (!status) continue;
    bool namedBool = false;
    for (std::string line = readLine(status); !line.empty(); line = readLine(status)) {
      if (line.starts_with("Name:")) namedBool = line.find(name) != std::string::npos;
      if (namedBool && line.starts_with("voluntary_ctxt_switches:")) sleeps += std::strtod(line.c_str() + 24, nullptr);
    }
    std::fclose(status);
  }
  return sleeps;
}

// One launch: the threaded scheduler, the store on a file, curl trusting the local server.
class Launch {
 public:
  Launch(const std::string& storePath, const Server& server, bool fileBool = true)
      : scheduler_(ZMThreadedScheduler::make()), storePath_(storePath) {
    ZMScheduler::setBackend(scheduler_);
    transport_ = ZMCurlTransport::make({server.certificateAuthorityFile});
    ZMURLTransport::setDefaultTransport(transport_);
    fileBool_ = fileBool;
  }
  ~Launch() {
    if (tracker_) {
      tracker_->invalidate();
      std::weak_ptr<ZumbrilTracker> gone = tracker_;
      tracker_.reset();
      scheduler_->waitUntil([&] { return gone.expired(); }, 20);
    }
    if (store_) store_->synchronize();
    transport_->shutdown();
    scheduler_->shutdown();
    ZMURLTransport::setDefaultTransport(nullptr);
    ZMUserDefaults::setStandardUserDefaults(nullptr);
    ZMScheduler::setBackend(nullptr);
  }

  void openStore() {
    store_ = fileBool_ ? ZMUserDefaults::userDefaultsWithPath(storePath_) : ZMUserDefaults::inMemoryUserDefaults();
    ZMUserDefaults::setStandardUserDefaults(store_);
  }
  void configure(const Server& server) {
    tracker_ = ZumbrilTracker::initWithParametersDictionary(
        ZMObject(ZMDictionary{{kZMBParamAppGUIDStringKey, "bench-app-guid"},
                              {kZMBParamLogLevelEnumKey, "error"},
                              {"trackerHostname", ZMObject(server.hostName)}}),
        nullptr);
    if (!tracker_) std::exit(3);
  }
  // The app's launch, and the end of the tracker's start-up sequence.
  bool activate() {
    std::atomic<bool> finished{false};
    const ZMObserverToken observer = ZMNotificationCenter::defaultCenter().addObserverForName(
        kZumbrilTrackerBasicInitializationSequenceDidFinishNotificationName, nullptr,
        [&finished](const ZMNotification&) { finished.store(true); });
    ZMApplication::sharedApplication().didFinishLaunching();
    ZMApplication::sharedApplication().didBecomeActive();
    const bool done = scheduler_->waitUntil([&] { return finished.load(); }, 60);
    ZMNotificationCenter::defaultCenter().removeObserver(observer);
    return done;
  }

  ZumbrilTracker& tracker() { return *tracker_; }
  ZMThreadedScheduler& scheduler() { return *scheduler_; }
  ZMUserDefaults& store() { return *store_; }

 private:
  std::shared_ptr<ZMThreadedScheduler> scheduler_;
  std::string storePath_;
  bool fileBool_ = true;
  std::shared_ptr<ZMUserDefaults> store_;
  std::shared_ptr<ZMCurlTransport> transport_;
  std::shared_ptr<ZumbrilTracker> tracker_;
};

struct HostSends {
  double building = 0;  // the host threads' CPU time spent building their events, summed
  double callP50Microseconds = 0;  // the host's sendEvent call, on the wall clock
  double callP99Microseconds = 0;
};

// Sends events [0, count) from `threads` host threads.
HostSends sendFromThreads(ZumbrilTracker* tracker, std::size_t count, std::size_t threads) {
  std::vector<std::thread> hosts;
  std::vector<double> building(threads, 0);
  std::vector<std::vector<double>> calls(threads);
  for (std::size_t t = 0; t < threads; ++t) {
    hosts.emplace_back([&, t] {
      calls[t].reserve(count / threads + 1);
      for (std::size_t i = t; i < count; i += threads) {
        const double start = seconds(CLOCK_THREAD_CPUTIME_ID);
        const auto event = hostEvent(i);
        building[t] += seconds(CLOCK_THREAD_CPUTIME_ID) - start;
        if (!tracker) continue;
        const auto callStart = Clock::now();
        tracker->sendEvent(event);
        calls[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - callStart).count());
      }
    });
  }
  for (std::thread& host : hosts) host.join();
  HostSends sends;
  for (double each : building) sends.building += each;
  std::vector<double> all;
  for (const auto& each : calls) all.insert(all.end(), each.begin(), each.end());
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    sends.callP50Microseconds = all[all.size() / 2];
    sends.callP99Microseconds = all[all.size() * 99 / 100];
  }
  return sends;
}

struct Figures {
  std::map<std::string, double> values;
};

void printFigures(const char* label, const Figures& figures) {
  std::printf("%-28s", label);
  for (const auto& [name, value] : figures.values) std::printf("  %s %.6g", name.c_str(), value);
  std::printf("\n");
  std::fflush(stdout);
}

// Figures go from the run's process to the parent as "name value" lines on a pipe.
void sendFigures(int descriptor, const Figures& figures) {
  std::string text;
  for (const auto& [name, value] : figures.values) text += name + " " + std::to_string(value) + "\n";
  if (write(descriptor, text.data(), text.size()) < 0) _exit(4);
}

template <class Body>
Figures inProcessOfItsOwn(const Body& body) {
  int pipeDescriptors[2];
  if (pipe(pipeDescriptors) != 0) std::exit(1);
  const pid_t runner = fork();
  if (runner == 0) {
    close(pipeDescriptors[0]);
    ZMConsole::setSink([](std::string_view) {});
    const Figures figures = body();
    sendFigures(pipeDescriptors[1], figures);
    close(pipeDescriptors[1]);
    _exit(figures.values.count("failed") ? 1 : 0);
  }
  close(pipeDescriptors[1]);
  Figures figures;
  FILE* in = fdopen(pipeDescriptors[0], "r");
  char name[128];
  double value = 0;
  while (std::fscanf(in, "%127s %lf", name, &value) == 2) figures.values[name] = value;
  std::fclose(in);
  int status = 0;
  waitpid(runner, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) figures.values["failed"] = 1;
  return figures;
}

// The monotonic time in an expect's answer at which 99 % of the events expected had arrived.
double ninetyNinePercentArrival(const std::string& reply) {
  double distinct = 0;
  double total = 0;
  double arrival = 0;
  std::sscanf(reply.c_str(), "%lf %lf %lf", &distinct, &total, &arrival);
  return arrival;
}

// Parses "D T".
std::pair<double, double> receivedCounts(const std::string& reply) {
  double distinct = 0;
  double total = 0;
  std::sscanf(reply.c_str(), "%lf %lf", &distinct, &total);
  return {distinct, total};
}

Figures burst(const Server& server, std::size_t events, std::size_t threads, bool fileBool) {
  InstructionCounter instructions;
  ZMTemporaryDirectory folder;
  Figures figures;
  // The host's building of the same events alone, for its instructions.
  const double buildingBefore = instructions.read();
  sendFromThreads(nullptr, events, threads);
  const double buildingInstructions = instructions.read() - buildingBefore;
  Launch launch(folder.file("store.sqlite"), server, fileBool);
  launch.openStore();
  launch.configure(server);
  if (!launch.activate()) figures.values["failed"] = 1;

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const long switchesBefore = usage.ru_nvcsw;
  const double mainSleepsBefore = sleepsOfThreadsNamed("zumbril-main");
  const std::uint64_t poolSleepsBefore = launch.scheduler().poolSleepCount();
  const double cpuBefore = seconds(CLOCK_PROCESS_CPUTIME_ID);
  const double instructionsBefore = instructions.read();
  const auto first = Clock::now();
  const double firstMonotonic = seconds(CLOCK_MONOTONIC);
  const HostSends sends = sendFromThreads(&launch.tracker(), events, threads);
  const double building = sends.building;
  const double postSeconds = std::chrono::duration<double>(Clock::now() - first).count();
  ZMApplication::sharedApplication().willResignActive();
  const std::string expectAnswer = server.ask("expect " + std::to_string(events));
  const auto [distinct, total] = receivedCounts(expectAnswer);
  const double receivedSeconds = std::chrono::duration<double>(Clock::now() - first).count();
  const double ninetyNineSeconds = ninetyNinePercentArrival(expectAnswer) - firstMonotonic;
  // Until the answers are all taken in: the host's waiting is not the library's.
  const double waitingStart = seconds(CLOCK_THREAD_CPUTIME_ID);
  const bool emptiedBool = launch.scheduler().waitUntil([] { return storedUUIDStrings().empty(); }, kBound);
  const double waiting = seconds(CLOCK_THREAD_CPUTIME_ID) - waitingStart;
  const double cpu = seconds(CLOCK_PROCESS_CPUTIME_ID) - cpuBefore - building - waiting;
  const double libraryInstructions = instructions.read() - instructionsBefore - buildingInstructions;
  getrusage(RUSAGE_SELF, &usage);
  if (distinct != static_cast<double>(events) || !emptiedBool) figures.values["failed"] = 1;
  figures.values["events_per_s"] = static_cast<double>(events) / receivedSeconds;
  // The last events wait for the batch queue's flush half a second after the last arrival while
  // the app resigns active: to 99 % received, the rate the library keeps up.
  if (ninetyNineSeconds > 0) {
    figures.values["events_per_s_to_99pc"] = 0.99 * static_cast<double>(events) / ninetyNineSeconds;
  }
  figures.values["posts_s"] = postSeconds;
  figures.values["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  // Of that, what the block pool ever made: it keeps its free blocks, so this is its own peak.
  figures.values["pool_made_MB"] = static_cast<double>(ZMBlockPool::statistics().madeBytes) / 1048576.0;
  figures.values["lib_cpu_us_per_event"] = cpu * 1e6 / static_cast<double>(events);
  figures.values["host_build_us_per_event"] = building * 1e6 / static_cast<double>(events);
  figures.values["host_call_p50_us"] = sends.callP50Microseconds;
  figures.values["host_call_p99_us"] = sends.callP99Microseconds;
  if (instructions.availableBool()) {
    figures.values["lib_kinstr_per_event"] = libraryInstructions / 1e3 / static_cast<double>(events);
  }
  // Each is a thread that went to sleep and was woken again: the wake-ups of the run.
  figures.values["sleeps_per_event"] = static_cast<double>(usage.ru_nvcsw - switchesBefore) / static_cast<double>(events);
  // Those of the thread that runs the main queue.
  figures.values["main_sleeps_per_event"] =
      (sleepsOfThreadsNamed("zumbril-main") - mainSleepsBefore) / static_cast<double>(events);
  // Those of the pool's workers for want of work.
  figures.values["pool_sleeps_per_event"] =
      static_cast<double>(launch.scheduler().poolSleepCount() - poolSleepsBefore) / static_cast<double>(events);
  figures.values["duplicates"] = total - distinct;
  return figures;
}

// Queues `events` while the server closes every connection unanswered; the heap and the store file
// per queued event then. With deliverBool, the server comes back and everything goes once.
Figures queueWhileDown(const Server& server, const std::string& storePath, std::size_t events, bool deliverBool) {
  Figures figures;
  Launch launch(storePath, server);
  launch.openStore();
  launch.configure(server);
  if (!launch.activate()) figures.values["failed"] = 1;
  server.ask("down");
  const std::set<std::string> before = storedUUIDStrings();
  launch.store().synchronize();
  const std::uintmax_t fileBefore = fileSize(storePath) + fileSize(storePath + "-wal");
  const std::size_t heapBefore = heapBytesInUse();
  const auto sendStart = Clock::now();
  sendFromThreads(&launch.tracker(), events, 1);
  const auto queued = [&] {
    std::size_t count = 0;
    for (const std::string& id : storedUUIDStrings()) count += before.count(id) == 0 ? 1 : 0;
    return count;
  };
  if (!launch.scheduler().waitUntil([&] { return queued() >= events; }, kBound)) figures.values["failed"] = 1;
  // Where the send queue's retry waits stand when the server comes back depends on this.
  figures.values["queued_s"] = std::chrono::duration<double>(Clock::now() - sendStart).count();
  launch.store().synchronize();
  const std::size_t heapAfter = heapBytesInUse();
  // The file as it would stand after a checkpoint: the main file and its log together.
  const std::uintmax_t fileAfter = fileSize(storePath) + fileSize(storePath + "-wal");
  figures.values["heap_B_per_queued_event"] =
      (static_cast<double>(heapAfter) - static_cast<double>(heapBefore)) / static_cast<double>(events);
  figures.values["file_B_per_queued_event"] =
      (static_cast<double>(fileAfter) - static_cast<double>(fileBefore)) / static_cast<double>(events);
  if (deliverBool) {
    server.ask("up");
    const auto first = Clock::now();
    const auto [distinct, total] = receivedCounts(server.ask("expect " + std::to_string(events)));
    figures.values["back_up_delivery_s"] = std::chrono::duration<double>(Clock::now() - first).count();
    figures.values["delivered"] = distinct;
    figures.values["duplicates"] = total - distinct;
    if (distinct != static_cast<double>(events)) figures.values["failed"] = 1;
  }
  return figures;
}

// The next launch on a file that holds the queued events: the host thread's wall and CPU time for
// the store's open and the configure; with deliverBool, the launch goes on until everything is
// delivered (the restored batches go one batch interval after the launch).
Figures relaunch(const Server& server, const std::string& storePath, std::size_t events, bool deliverBool) {
  Figures figures;
  Launch launch(storePath, server);
  const auto start = Clock::now();
  const double cpuStart = seconds(CLOCK_THREAD_CPUTIME_ID);
  launch.openStore();
  const auto opened = Clock::now();
  const double cpuOpened = seconds(CLOCK_THREAD_CPUTIME_ID);
  launch.configure(server);
  const auto configured = Clock::now();
  const double cpuConfigured = seconds(CLOCK_THREAD_CPUTIME_ID);
  figures.values["open_ms"] = std::chrono::duration<double, std::milli>(opened - start).count();
  figures.values["configure_ms"] = std::chrono::duration<double, std::milli>(configured - opened).count();
  figures.values["host_thread_ms"] = std::chrono::duration<double, std::milli>(configured - start).count();
  figures.values["open_cpu_ms"] = (cpuOpened - cpuStart) * 1e3;
  figures.values["host_thread_cpu_ms"] = (cpuConfigured - cpuStart) * 1e3;
  if (!deliverBool) return figures;
  if (!launch.activate()) figures.values["failed"] = 1;
  const auto [distinct, total] = receivedCounts(server.ask("expect " + std::to_string(events)));
  figures.values["delivered"] = distinct;
  figures.values["duplicates"] = total - distinct;
  if (distinct != static_cast<double>(events)) figures.values["failed"] = 1;
  return figures;
}

// A first launch: the store opened on a file not there yet, the tracker configured, the app
// launched and active; the time from the open until the server has the first request, and the
// host thread's share of it.
Figures startUp(const Server& server, const std::string& storePath) {
  Figures figures;
  Launch launch(storePath, server);
  const double start = seconds(CLOCK_MONOTONIC);
  const double cpuStart = seconds(CLOCK_THREAD_CPUTIME_ID);
  launch.openStore();
  const double opened = seconds(CLOCK_MONOTONIC);
  launch.configure(server);
  const double configured = seconds(CLOCK_MONOTONIC);
  const double cpuConfigured = seconds(CLOCK_THREAD_CPUTIME_ID);
  if (!launch.activate()) figures.values["failed"] = 1;
  double first = 0;
  launch.scheduler().waitUntil([&] { return (first = std::strtod(server.ask("first").c_str(), nullptr)) > 0; }, 60);
  if (first <= 0) figures.values["failed"] = 1;
  figures.values["open_ms"] = (opened - start) * 1e3;
  figures.values["configure_ms"] = (configured - opened) * 1e3;
  figures.values["host_thread_cpu_ms"] = (cpuConfigured - cpuStart) * 1e3;
  figures.values["to_first_request_ms"] = (first - start) * 1e3;
  return figures;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void printMedians(const std::string& label, const std::vector<Figures>& runs) {
  Figures medians;
  std::map<std::string, std::vector<double>> byName;
  for (const Figures& run : runs) {
    for (const auto& [name, value] : run.values) byName[name].push_back(value);
  }
  for (const auto& [name, values] : byName) medians.values[name] = median(values);
  printFigures(("median " + label).c_str(), medians);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "burst";
  std::size_t events = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  const std::size_t runs = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 3;
  int failures = 0;
  const auto count = [&failures](const Figures& figures) {
    failures += figures.values.count("failed") ? 1 : 0;
    return figures;
  };
  if (mode == "burst") {
    if (events == 0) events = 20000;
    struct Setting {
      std::size_t threads;
      double delay;
      std::string label;
    };
    std::vector<Setting> settings = {{1, 0, "1 thread, answer at once"},
                                     {4, 0, "4 threads, answer at once"},
                                     {1, 0.02, "1 thread, answer after 20 ms"},
                                     {4, 0.02, "4 threads, answer after 20 ms"}};
    if (argc > 5) {
      settings = {{std::strtoul(argv[4], nullptr, 10), std::strtod(argv[5], nullptr), "the setting named"}};
    }
    std::map<std::string, std::vector<Figures>> results;
    for (std::size_t run = 0; run < runs; ++run) {
      for (const Setting& setting : settings) {
        Server server = startServer(setting.delay);
        const Figures figures =
            count(inProcessOfItsOwn([&] { return burst(server, events, setting.threads, true); }));
        stopServer(server);
        printFigures(setting.label.c_str(), figures);
        results[setting.label].push_back(figures);
      }
    }
    for (const Setting& setting : settings) printMedians(setting.label, results[setting.label]);
  } else if (mode == "down") {
    if (events == 0) events = 10000;
    ZMTemporaryDirectory folder;
    Server server = startServer(0);
    printFigures("server down, then back", count(inProcessOfItsOwn([&] {
                   return queueWhileDown(server, folder.file("store.sqlite"), events, true);
                 })));
    stopServer(server);
  } else if (mode == "relaunch") {
    if (events == 0) events = 1000;
    ZMTemporaryDirectory folder;
    const std::string queuedPath = folder.file("queued.sqlite");
    {
      Server server = startServer(0);
      printFigures("queued for the relaunch", count(inProcessOfItsOwn([&] {
                     return queueWhileDown(server, queuedPath, events, false);
                   })));
      stopServer(server);
    }
    std::vector<Figures> results;
    for (std::size_t run = 0; run < runs; ++run) {
      const std::string path = folder.file("relaunch-" + std::to_string(run) + ".sqlite");
      std::filesystem::copy_file(queuedPath, path);
      if (std::filesystem::exists(queuedPath + "-wal")) std::filesystem::copy_file(queuedPath + "-wal", path + "-wal");
      Server server = startServer(0);
      const Figures figures = count(inProcessOfItsOwn([&] { return relaunch(server, path, events, run == 0); }));
      stopServer(server);
      printFigures("relaunch", figures);
      results.push_back(figures);
    }
    printMedians("relaunch", results);
  } else if (mode == "startup") {
    const std::size_t startUpRuns = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 5;
    std::vector<Figures> results;
    for (std::size_t run = 0; run < startUpRuns; ++run) {
      ZMTemporaryDirectory folder;
      Server server = startServer(0);
      const Figures figures = count(inProcessOfItsOwn([&] { return startUp(server, folder.file("store.sqlite")); }));
      stopServer(server);
      printFigures("start-up, empty store", figures);
      results.push_back(figures);
    }
    printMedians("start-up, empty store", results);
  } else {
    std::fprintf(stderr, "usage: %s burst [events] [runs] | down [events] | relaunch [events] [runs] | startup [runs]\n",
                 argv[0]);
    return 2;
  }
  return failures == 0 ? 0 : 1;
}
