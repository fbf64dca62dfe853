#pragma once
// ZumbrilTrackerDelegate: how the host hears from its tracker. The tracker holds it weakly and calls
// it only on the main queue.

#include <memory>

#include "platform/ZMObject.hpp"

class ZumbrilTracker;

class ZumbrilTrackerDelegate {
 public:
  virtual ~ZumbrilTrackerDelegate() = default;

  // The server's final attribution (a dictionary), once per attribution answer the tracker stores.
  virtual void tracker_didRetrieveAttributionDictionary(const std::shared_ptr<ZumbrilTracker>& tracker,
                                                        const ZMObject& attributionDictionary) {
    (void)tracker;
    (void)attributionDictionary;
  }
  // The older form of the same call; deprecated, and called only when the delegate answers it.
  virtual void Zumbril_attributionResult(const ZMObject& attributionDictionary) { (void)attributionDictionary; }

  // Which of the two calls the delegate answers: the current one by default, the deprecated one
  // only when it says so.
  virtual bool respondsTo_tracker_didRetrieveAttributionDictionary() const { return true; }
  virtual bool respondsTo_Zumbril_attributionResult() const { return false; }

 protected:
  ZumbrilTrackerDelegate() = default;
  ZumbrilTrackerDelegate(const ZumbrilTrackerDelegate&) = default;
  ZumbrilTrackerDelegate& operator=(const ZumbrilTrackerDelegate&) = default;
};
