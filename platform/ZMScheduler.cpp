#include "platform/ZMScheduler.hpp"

#include "platform/ZMProcessDefault.hpp"
#include "platform/ZMThreadedScheduler.hpp"

namespace {

ZMProcessDefault<ZMSchedulerBackend>& installedBackend() {
  static auto* slot = new ZMProcessDefault<ZMSchedulerBackend>(
      [] { return std::shared_ptr<ZMSchedulerBackend>(ZMThreadedScheduler::make()); });
  return *slot;
}

}  // namespace

std::shared_ptr<ZMSchedulerBackend> ZMScheduler::backend() { return installedBackend().get(); }

// The previous backend is released outside the lock: a threaded one joins its threads.
void ZMScheduler::setBackend(std::shared_ptr<ZMSchedulerBackend> backend) { installedBackend().set(std::move(backend)); }
