/*
 * Hands each record to the installed sink, or to stderr when there is none. The sink sits behind
 * one mutex as a shared pointer, which setSink replaces and write copies.
 */
#include "platform/ZMConsole.hpp"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

namespace {

// Made on first use, so another file's static initializer can already log.
std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const ZMConsole::Sink>& currentSink() {
  static std::shared_ptr<const ZMConsole::Sink> sink;
  return sink;
}

std::string prefix() {
  timeval now{};
  gettimeofday(&now, nullptr);
  std::tm parts{};
  localtime_r(&now.tv_sec, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &parts);
  char out[96];
  // Microseconds are cut, not rounded, to three digits: 45678 gives .045.
  std::snprintf(out, sizeof out, "%s.%03ld %d:%ld ", stamp, static_cast<long>(now.tv_usec / 1000),
                static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)));
  return out;
}

}  // namespace

void ZMConsole::write(std::uint64_t logLevelEnum, std::string_view record) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard<std::mutex> lock(sinkMutex());
    sink = currentSink();
  }
  // Called after the lock is released, so a sink may itself call setSink without deadlock; the
  // copy keeps it alive if replaced meanwhile.
  if (sink) {
    (*sink)(logLevelEnum, record);
  } else {
    writeToStandardError(record);
  }
}

void ZMConsole::setSink(Sink sink) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  currentSink() = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
}

void ZMConsole::setSink(RecordSink sink) {
  // Wrapped, an empty function would become a non-empty Sink that throws std::bad_function_call at
  // the first record.
  if (!sink) return setSink(Sink());
  setSink(Sink([sink = std::move(sink)](std::uint64_t, std::string_view record) { sink(record); }));
}

void ZMConsole::writeToStandardError(std::string_view record) {
  std::string line = prefix();
  line.append(record);
  line.push_back('\n');
  // One write call per record keeps records from different threads whole.
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    // Any other failure drops the rest of the record silently.
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}
