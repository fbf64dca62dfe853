// One tracker per storage id in a process. Two trackers on one storage id would both own the same
// stored queue lists: each would overwrite the other's and both would send the same requests. A
// tracker's host configuration therefore claims its storage id, and is refused while another tracker
// that claimed it is alive and not invalidated.
//
// An invalidated tracker may live on a while, held by its own work under way (a request it is
// handing to its queues, an answer, a call to the host on the main queue). Its successor on the
// storage id does not wait for it: it takes the earlier tracker's two queues over, so that one set
// of queues goes on for the storage id, holding what the earlier tracker handed over and what its
// work under way still hands over. The registry also keeps the storage id's queues, weakly: an
// older invalidated tracker, or its work, may still hand requests to them after the tracker between
// has gone, and a successor that made fresh queues from the stored lists would then share those
// lists with them, each overwriting the other's.
#include <map>
#include <mutex>
#include <string>

#include "core/ZumbrilStringValid.hpp"
#include "net/ZumbrilBatchNetTransactionQueue.hpp"
#include "net/ZumbrilSendNetTransactionQueue.hpp"
#include "tracker/ZumbrilTracker.hpp"
#include "tracker/ZumbrilTrackerLog.hpp"

namespace {

// The last tracker that claimed a storage id, and the queues that go on for it.
struct Owner {
  std::weak_ptr<ZumbrilTracker> tracker;
  std::weak_ptr<ZumbrilBatchNetTransactionQueue> batchNetTransactionQueue;
  std::weak_ptr<ZumbrilSendNetTransactionQueue> sendNetTransactionQueue;
};

struct Owners {
  std::mutex mutex;
  std::map<std::string, Owner> ownerByStorageId;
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
    Owner& owner = registry.ownerByStorageId[storageId];
    current = owner.tracker.lock();
    if (!current || current.get() == this || current->invalidatedBool()) {
      owner.tracker = weak_from_this();
      if (current.get() != this) {
        lockedAssign(predecessor_, std::move(current));
        lockedAssign(predecessorBatchNetTransactionQueue_, owner.batchNetTransactionQueue.lock());
        lockedAssign(predecessorSendNetTransactionQueue_, owner.sendNetTransactionQueue.lock());
      }
      return true;
    }
  }
  ZumbrilTrackerLog::printError(
      "The configuration of the tracker was refused because another tracker of this process uses the same storage "
      "id.  Release the other tracker first, or give this one its own storageIdString.",
      ZMObject(ZMDictionary{{"storageIdString", ZMObject(storageId)}}));
  return false;
}

void ZumbrilTracker::storageIdString_holdQueues() {
  const auto storageIdValid = storageIdStringValid();
  if (!storageIdValid) return;
  const std::string storageId = storageIdValid->valueString().stringValue();
  const auto batchQueue = batchNetTransactionQueue();
  const auto sendQueue = sendNetTransactionQueue();
  std::shared_ptr<ZumbrilTracker> claimer;  // let go after the lock
  Owners& registry = owners();
  std::lock_guard<std::mutex> lock(registry.mutex);
  Owner& owner = registry.ownerByStorageId[storageId];
  claimer = owner.tracker.lock();
  if (claimer.get() != this) return;  // a later tracker claimed the id meanwhile, with these queues
  if (batchQueue) owner.batchNetTransactionQueue = batchQueue;
  if (sendQueue) owner.sendNetTransactionQueue = sendQueue;
}

std::vector<std::shared_ptr<ZumbrilTracker>> ZumbrilTracker::liveTrackers() {
  std::vector<std::shared_ptr<ZumbrilTracker>> trackers;
  Owners& registry = owners();
  std::lock_guard<std::mutex> lock(registry.mutex);
  for (const auto& [storageId, owner] : registry.ownerByStorageId) {
    if (auto tracker = owner.tracker.lock()) trackers.push_back(std::move(tracker));
  }
  return trackers;
}
