// The tracker's reactions to the app's lifecycle.
#include "tracker/ZumbrilTracker.hpp"

void ZumbrilTracker::NSNotificationCenter_configure() {
  // Built with the lifecycle reactions.
}
