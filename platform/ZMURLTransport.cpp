#include "platform/ZMURLTransport.hpp"

#include "platform/ZMCurlTransport.hpp"
#include "platform/ZMProcessDefault.hpp"

namespace {

ZMProcessDefault<ZMURLTransport>& defaultTransportSlot() {
  // Never deleted, so the slot stays usable by code that runs during static destruction at exit.
  static auto* slot = new ZMProcessDefault<ZMURLTransport>(
      [] { return std::shared_ptr<ZMURLTransport>(ZMCurlTransport::make()); });
  return *slot;
}

}  // namespace

std::shared_ptr<ZMURLTransport> ZMURLTransport::defaultTransport() { return defaultTransportSlot().get(); }

std::shared_ptr<ZMURLTransport> ZMURLTransport::defaultTransportIfMade() { return defaultTransportSlot().current(); }

void ZMURLTransport::setDefaultTransport(std::shared_ptr<ZMURLTransport> transport) {
  defaultTransportSlot().set(std::move(transport));
}
