#include "tracker/ZumbrilTrackerConstants.hpp"

// The build passes these; the fallbacks keep a build outside CMake compiling.
#ifndef ZM_REVERSE_DNS_PREFIX
#define ZM_REVERSE_DNS_PREFIX "com.zumbril"
#endif
#ifndef ZM_DEFAULT_SERVER_HOSTNAME
#define ZM_DEFAULT_SERVER_HOSTNAME "tracker.zumbril.com"
#endif

const double ZumbrilTrackeriOSVersionNumber = 1.0;
const char* const ZumbrilTrackeriOSVersionString = "ZumbrilTrackeriOS " ZUMBRILTRACKERIOS_VERSION_STRING;

namespace ZumbrilTrackerBuildSettings {

const char* reverseDNSPrefixString() { return ZM_REVERSE_DNS_PREFIX; }

const char* defaultServerHostnameString() { return ZM_DEFAULT_SERVER_HOSTNAME; }

}  // namespace ZumbrilTrackerBuildSettings
