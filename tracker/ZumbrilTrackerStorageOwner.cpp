// One tracker per storage id in a process. Two trackers on one storage id would both own the same
// stored queue lists: each would overwrite the other's and both would send the same requests. A
// tracker's host configuration therefore claims its storage id, and is refused while another tracker
// that claimed it is alive and not invalidated.
//
// An invalidated tracker may live on a while, held by its own work under way (a request it is
// handing to its queues, an answer, a call to the host on the main queue). Its successor on the
// storage id does not wait for it: it takes the earlier tracker's two queues over, so that one set
// of queues goes on for the storage id, holding what the earlier tracker handed over and what its
// work under way still hands over.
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
  std::shared_ptr<ZumbrilTracker> current;  // let go after the lock
  {
    Owners& registry = owners();
    std::lock_guard<std::mutex> lock(registry.mutex);
    std::weak_ptr<ZumbrilTracker>& owner = registry.trackerByStorageId[storageId];
    current = owner.lock();
    if (!current || current.get() == this || current->invalidatedBool()) {
      owner = weak_from_this();
      if (current.get() != this) lockedAssign(predecessor_, std::move(current));
      return true;
    }
  }
  ZumbrilTrackerLog::printError(
      "The configuration of the tracker was refused because another tracker of this process uses the same storage "
      "id.  Release the other tracker first, or give this one its own storageIdString.",
      ZMObject(ZMDictionary{{"storageIdString", ZMObject(storageId)}}));
  return false;
}

std::vector<std::shared_ptr<ZumbrilTracker>> ZumbrilTracker::liveTrackers() {
  std::vector<std::shared_ptr<ZumbrilTracker>> trackers;
  Owners& registry = owners();
  std::lock_guard<std::mutex> lock(registry.mutex);
  for (const auto& [storageId, owner] : registry.trackerByStorageId) {
    if (auto tracker = owner.lock()) trackers.push_back(std::move(tracker));
  }
  return trackers;
}
