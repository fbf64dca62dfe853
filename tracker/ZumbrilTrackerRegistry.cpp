// The registry of device and app values that request bodies name ("Tracker." names).
#include "tracker/ZumbrilTracker.hpp"

void ZumbrilTracker::validArrayDictionary_configure() {
  // Built with the device and app values.
}
