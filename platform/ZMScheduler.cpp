#include "platform/ZMScheduler.hpp"

#include <mutex>

#include "platform/ZMThreadedScheduler.hpp"

namespace {

std::mutex& backendMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<ZMSchedulerBackend>& installedBackend() {
  // Never destroyed: blocks still running at exit may reach it.
  static auto* backend = new std::shared_ptr<ZMSchedulerBackend>();
  return *backend;
}

}  // namespace

std::shared_ptr<ZMSchedulerBackend> ZMScheduler::backend() {
  std::lock_guard<std::mutex> lock(backendMutex());
  auto& backend = installedBackend();
  if (!backend) backend = ZMThreadedScheduler::make();
  return backend;
}

void ZMScheduler::setBackend(std::shared_ptr<ZMSchedulerBackend> backend) {
  std::shared_ptr<ZMSchedulerBackend> previous;
  {
    std::lock_guard<std::mutex> lock(backendMutex());
    previous = std::move(installedBackend());
    installedBackend() = std::move(backend);
  }
  // The previous backend is released outside the lock: a threaded one joins its threads.
}
