#include "platform/ZMScheduler.hpp"

#include <atomic>
#include <chrono>

#include "platform/ZMProcessDefault.hpp"
#include "platform/ZMThreadedScheduler.hpp"

namespace {

ZMProcessDefault<ZMSchedulerBackend>& installedBackend() {
  static auto* slot = new ZMProcessDefault<ZMSchedulerBackend>(
      [] { return std::shared_ptr<ZMSchedulerBackend>(ZMThreadedScheduler::make()); });
  return *slot;
}

// Whether the installed backend's wall clock is the system's; the default backend's is. Set with the
// backend: a reading taken while another backend is being installed may still read the system's.
std::atomic<bool> gSystemWallClockBool{true};

}  // namespace

std::shared_ptr<ZMSchedulerBackend> ZMScheduler::backend() { return installedBackend().get(); }

std::shared_ptr<ZMSchedulerBackend> ZMScheduler::backendIfMade() { return installedBackend().current(); }

// The previous backend is released outside the lock: a threaded one joins its threads.
void ZMScheduler::setBackend(std::shared_ptr<ZMSchedulerBackend> backend) {
  // A virtual clock is in place before the backend is reached through it; the system's after.
  const bool systemBool = !backend || backend->wallClockIsSystemClockBool();
  if (!systemBool) gSystemWallClockBool.store(false);
  installedBackend().set(std::move(backend));
  if (systemBool) gSystemWallClockBool.store(true);
}

double ZMScheduler::wallClockNow() {
  if (gSystemWallClockBool.load()) return systemWallClockNow();
  return backend()->wallClockNow();
}

double ZMScheduler::systemWallClockNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
