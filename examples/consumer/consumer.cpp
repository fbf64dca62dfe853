// The smallest host: it makes a tracker and prints the library's version, as the package's header
// gives it at compile time and as the library reports it. It contacts no server.
#include <cstdio>
#include <string>

#include "tracker/ZumbrilTrackeriOS.hpp"

#if ZUMBRILTRACKERIOS_VERSION_MAJOR < 3
#error "this host needs version 3 of the library"
#endif

int main() {
  const auto tracker = ZumbrilTracker::init();
  if (!tracker) return 1;
  const std::string sdkVersion = tracker->sdkVersionString().stringValue();
  std::printf("%s, built against %s (%s)\n", ZumbrilTrackeriOSVersionString, ZUMBRILTRACKERIOS_VERSION_STRING,
              sdkVersion.c_str());
  // The header the host compiled against and the library it runs with are the same version.
  if (sdkVersion != std::string("libZumbrilTrackeriOS ") + ZUMBRILTRACKERIOS_VERSION_STRING) return 1;
  return tracker->configuredBool() ? 1 : 0;
}
