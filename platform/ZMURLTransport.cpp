#include "platform/ZMURLTransport.hpp"

#include <mutex>

#include "platform/ZMCurlTransport.hpp"

namespace {

std::mutex& defaultMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<ZMURLTransport>& installedDefault() {
  // Never destroyed: sessions still running at exit may reach it.
  static auto* transport = new std::shared_ptr<ZMURLTransport>();
  return *transport;
}

}  // namespace

std::shared_ptr<ZMURLTransport> ZMURLTransport::defaultTransport() {
  std::lock_guard<std::mutex> lock(defaultMutex());
  auto& transport = installedDefault();
  if (!transport) transport = ZMCurlTransport::make();
  return transport;
}

void ZMURLTransport::setDefaultTransport(std::shared_ptr<ZMURLTransport> transport) {
  std::shared_ptr<ZMURLTransport> previous;
  {
    std::lock_guard<std::mutex> lock(defaultMutex());
    previous = std::move(installedDefault());
    installedDefault() = std::move(transport);
  }
  // Released outside the lock: the last reference to a curl transport joins its thread.
}
