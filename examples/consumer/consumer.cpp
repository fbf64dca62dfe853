// The smallest host: it makes a tracker and prints the library's version. It contacts no server.
#include <cstdio>

#include "tracker/ZumbrilTrackeriOS.hpp"

int main() {
  const auto tracker = ZumbrilTracker::init();
  if (!tracker) return 1;
  std::printf("%s (%s)\n", ZumbrilTrackeriOSVersionString, tracker->sdkVersionString().stringValue().c_str());
  return tracker->configuredBool() ? 1 : 0;
}
