// One tracker per storage id in a process. Two trackers on one storage id would both own the same
// stored queue lists: each would overwrite the other's and both would send the same requests. A
// tracker's host configuration therefore claims its storage id, and is refused while another tracker
// that claimed it is still alive (an invalidated one included: its queues run on until it goes).
//
// An invalidated tracker that nobody holds any more goes a moment later, once the work of its own
// under way lets it go; a successor configured right after the invalidate waits for that, briefly.
#include <map>
#include <mutex>
#include <string>

#include "core/ZumbrilStringValid.hpp"
#include "platform/ZMScheduler.hpp"
#include "tracker/ZumbrilTracker.hpp"
#include "tracker/ZumbrilTrackerLog.hpp"

namespace {

// How long a successor waits for an invalidated tracker on its storage id to go.
constexpr double kInvalidatedTrackerWaitTimeInterval = 2.0;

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
  std::weak_ptr<ZumbrilTracker> holder;
  const auto claim = [&] {
    Owners& registry = owners();
    std::shared_ptr<ZumbrilTracker> current;  // let go after the lock
    std::lock_guard<std::mutex> lock(registry.mutex);
    std::weak_ptr<ZumbrilTracker>& owner = registry.trackerByStorageId[storageId];
    current = owner.lock();
    holder = owner;
    if (current && current.get() != this) return false;
    owner = weak_from_this();
    return true;
  };
  if (claim()) return true;
  bool earlierInvalidatedBool = false;
  if (const std::shared_ptr<ZumbrilTracker> earlier = holder.lock()) {
    earlierInvalidatedBool = earlier->invalidatedBool();
  }
  if (earlierInvalidatedBool) {
    ZMScheduler::backend()->waitUntil([&] { return holder.expired(); }, kInvalidatedTrackerWaitTimeInterval);
    if (claim()) return true;
  }
  ZumbrilTrackerLog::printError(
      "The configuration of the tracker was refused because another tracker of this process uses the same storage "
      "id.  Release the other tracker first, or give this one its own storageIdString.",
      ZMObject(ZMDictionary{{"storageIdString", ZMObject(storageId)}}));
  return false;
}
