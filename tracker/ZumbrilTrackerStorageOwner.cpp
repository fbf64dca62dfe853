// One tracker per storage id in a process. Two trackers on one storage id would both own the same
// stored queue lists: each would overwrite the other's and both would send the same requests. A
// tracker's host configuration therefore claims its storage id, and is refused while another tracker
// that claimed it is still alive (an invalidated one included: its queues run on until it goes).
#include <map>
#include <mutex>
#include <string>

#include "core/ZumbrilStringValid.hpp"
#include "tracker/ZumbrilTracker.hpp"
#include "tracker/ZumbrilTrackerLog.hpp"

namespace {

struct Owners {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<ZumbrilTracker>> trackerByStorageId;
};

Owners& owners() {
  static Owners* const instance = new Owners();  // never destroyed: trackers may end at exit
  return *instance;
}

}  // namespace

bool ZumbrilTracker::storageIdString_claim() {
  const std::string storageId = storageIdStringValid()->valueString().stringValue();
  {
    Owners& registry = owners();
    std::lock_guard<std::mutex> lock(registry.mutex);
    std::weak_ptr<ZumbrilTracker>& owner = registry.trackerByStorageId[storageId];
    const std::shared_ptr<ZumbrilTracker> current = owner.lock();
    if (!current || current.get() == this) {
      owner = weak_from_this();
      return true;
    }
  }
  ZumbrilTrackerLog::printError(
      "The configuration of the tracker was refused because another tracker of this process uses the same storage "
      "id.  Release the other tracker first, or give this one its own storageIdString.",
      ZMObject(ZMDictionary{{"storageIdString", ZMObject(storageId)}}));
  return false;
}
