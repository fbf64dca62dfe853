#include "platform/ZMScheduler.hpp"

#include <atomic>
#include <mutex>

#include "platform/ZMThreadedScheduler.hpp"

namespace {

// Read on every queue creation and clock reading, so it is an atomic pointer rather than a locked
// one. Never destroyed: blocks still running at exit may reach it.
std::atomic<std::shared_ptr<ZMSchedulerBackend>>& installedBackend() {
  static auto* backend = new std::atomic<std::shared_ptr<ZMSchedulerBackend>>();
  return *backend;
}

// Makes the default backend once, however many threads ask at the same time.
std::mutex& defaultBackendMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::shared_ptr<ZMSchedulerBackend> ZMScheduler::backend() {
  std::shared_ptr<ZMSchedulerBackend> backend = installedBackend().load();
  if (backend) return backend;
  std::lock_guard<std::mutex> lock(defaultBackendMutex());
  backend = installedBackend().load();
  if (!backend) {
    backend = ZMThreadedScheduler::make();
    installedBackend().store(backend);
  }
  return backend;
}

void ZMScheduler::setBackend(std::shared_ptr<ZMSchedulerBackend> backend) {
  std::shared_ptr<ZMSchedulerBackend> previous;
  {
    std::lock_guard<std::mutex> lock(defaultBackendMutex());
    previous = installedBackend().exchange(std::move(backend));
  }
  // The previous backend is released outside the lock: a threaded one joins its threads.
}
