// End to end, as an app would run the library: 20,000 events of ~1 kB of custom data each, posted
// from one host thread as the tracker posts them (an Event transaction into the queues), on the
// threaded scheduler, sent over HTTPS to the local measurement server. Once per store (a store file,
// then the in-memory store), each in a process of its own so that its peak memory is its own; the
// server runs in another process.
//
//   zm_bench_end_to_end [events] [custom-data-bytes] [file|memory]
//
// Prints per store: events per second (from the first post to the last delivery), the post's p50
// and p99 on the host thread, the peak resident size, the store file's size (with its WAL) once
// everything was delivered, and the mean time the host's loop spent building its own data.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/ZMBenchFiles.hpp"
#include "platform/ZMConsole.hpp"
#include "platform/ZMCurlTransport.hpp"
#include "platform/ZMThreadedScheduler.hpp"
#include "testing/ZMMeasurementServer.hpp"
#include "testing/ZMTemporaryDirectory.hpp"
#include "testing/ZMTestQueueInstance.hpp"

namespace {

constexpr double kDeliveryBound = 600;
// The batch queue's quiet time: the last partial batch goes this long after the last post.
constexpr double kBatchFlushTimeInterval = 0.1;

struct Server {
  pid_t pid = -1;
  int stopWrite = -1;
  std::string hostName;
  std::string certificateAuthorityFile;
};

// The server in a child process, until the pipe to it closes.
Server startServer() {
  int ready[2];
  int stop[2];
  if (pipe(ready) != 0 || pipe(stop) != 0) std::exit(1);
  Server server;
  server.pid = fork();
  if (server.pid == 0) {
    close(ready[0]);
    close(stop[1]);
    auto measurement = ZMMeasurementServer::start();
    FILE* out = fdopen(ready[1], "w");
    if (!measurement) _exit(1);
    std::fprintf(out, "%s\n%s\n", measurement->hostName().c_str(), measurement->certificateAuthorityFile().c_str());
    std::fclose(out);
    char byte;
    while (read(stop[0], &byte, 1) > 0) {
    }
    measurement->stop();
    _exit(0);
  }
  close(ready[1]);
  close(stop[0]);
  FILE* in = fdopen(ready[0], "r");
  server.hostName = readLine(in);
  server.certificateAuthorityFile = readLine(in);
  std::fclose(in);
  server.stopWrite = stop[1];
  if (server.hostName.empty()) {
    std::fprintf(stderr, "zm_bench_end_to_end: the local server did not start\n");
    std::exit(1);
  }
  return server;
}

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end());
  return samples[at];
}

// One run, in this process; the exit code says whether everything was delivered.
int run(const Server& server, bool fileBool, std::size_t events, std::size_t dataBytes) {
  ZMConsole::setSink([](std::string_view) {});
  ZMTemporaryDirectory folder;
  const std::string storePath = folder.file("store.sqlite");
  auto scheduler = ZMThreadedScheduler::make();
  ZMScheduler::setBackend(scheduler);
  auto store = fileBool ? ZMUserDefaults::userDefaultsWithPath(storePath) : ZMUserDefaults::inMemoryUserDefaults();
  ZMUserDefaults::setStandardUserDefaults(store);
  auto transport = ZMCurlTransport::make({server.certificateAuthorityFile});
  ZMURLTransport::setDefaultTransport(transport);
  int status = 0;
  {
    ZMTestQueueInstance instance(server.hostName, kBatchFlushTimeInterval, true);
    std::vector<double> micros;
    micros.reserve(events);
    double dataBuildMicros = 0;
    std::vector<std::string> posted;
    posted.reserve(events);
    const auto first = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < events; ++i) {
      // The host's own data is made before the post: building it is the host's cost.
      const auto building = std::chrono::steady_clock::now();
      const ZMObject data = ZMTestQueueInstance::customData(dataBytes, i);
      const auto start = std::chrono::steady_clock::now();
      dataBuildMicros += std::chrono::duration<double, std::micro>(start - building).count();
      auto event = instance.eventWithData("purchase", data);
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      posted.push_back(event->uuidString());
    }
    const double postSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    const auto missingCount = [&] {
      const auto completed = instance.completedUUIDStrings();
      std::size_t missing = 0;
      for (const std::string& id : posted) missing += completed.count(id) == 0 ? 1 : 0;
      return missing;
    };
    const bool delivered = scheduler->waitUntil(
        [&] { return instance.idleBool() && instance.completedCount() >= events && missingCount() == 0; },
        kDeliveryBound);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    const std::size_t missing = missingCount();
    if (!delivered || missing != 0) status = 1;
    // The emptied lists reach the file.
    scheduler->waitUntil([] { return ZMTestQueueInstance::storedUUIDStrings().empty(); }, 10);
    store->synchronize();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%-10s events=%zu delivered=%s missing=%zu  %.0f events/s  posts %.2f s  post p50 %.1f us  p99 %.1f us  "
                "peak RSS %.1f MB",
                fileBool ? "file" : "in-memory", events, delivered ? "yes" : "NO", missing,
                static_cast<double>(events) / seconds, postSeconds, percentile(micros, 0.5), percentile(micros, 0.99),
                static_cast<double>(usage.ru_maxrss) / 1024.0);
    if (fileBool) {
      std::printf("  store file %.2f MB + WAL %.2f MB", static_cast<double>(fileSize(storePath)) / 1e6,
                  static_cast<double>(fileSize(storePath + "-wal")) / 1e6);
    }
    std::printf("  host data build %.1f us/event\n", dataBuildMicros / static_cast<double>(events));
    std::fflush(stdout);
  }
  transport->shutdown();
  scheduler->shutdown();
  ZMURLTransport::setDefaultTransport(nullptr);
  ZMUserDefaults::setStandardUserDefaults(nullptr);
  ZMScheduler::setBackend(nullptr);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t events = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  const std::size_t dataBytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  const std::string only = argc > 3 ? argv[3] : "";
  const Server server = startServer();
  int failures = 0;
  for (const bool fileBool : {true, false}) {
    if ((only == "file" && !fileBool) || (only == "memory" && fileBool)) continue;
    const pid_t runner = fork();
    if (runner == 0) _exit(run(server, fileBool, events, dataBytes));
    int status = 0;
    waitpid(runner, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  close(server.stopWrite);
  waitpid(server.pid, nullptr, 0);
  return failures == 0 ? 0 : 1;
}
