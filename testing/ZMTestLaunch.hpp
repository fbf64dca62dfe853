#pragma once
// One launch of the library on real threads for the tests across restarts: its own threaded
// scheduler, the standard store on a file, a transport that trusts the local server's CA. Its end is
// the end of a process: what has not run is dropped and the file is let go.

#include <functional>
#include <memory>
#include <string>

#include "platform/ZMCurlTransport.hpp"
#include "platform/ZMScheduler.hpp"
#include "platform/ZMThreadedScheduler.hpp"
#include "platform/ZMURLTransport.hpp"
#include "platform/ZMUserDefaults.hpp"

class ZMTestLaunch {
 public:
  ZMTestLaunch(const std::string& storePath, const std::string& certificateAuthorityFile)
      : scheduler_(ZMThreadedScheduler::make(ZMThreadedScheduler::Options{4, false, nullptr})) {
    ZMScheduler::setBackend(scheduler_);
    store_ = ZMUserDefaults::userDefaultsWithPath(storePath);
    ZMUserDefaults::setStandardUserDefaults(store_);
    transport_ = ZMCurlTransport::make({certificateAuthorityFile});
    ZMURLTransport::setDefaultTransport(transport_);
  }
  ~ZMTestLaunch() {
    transport_->shutdown();
    scheduler_->shutdown();
    ZMURLTransport::setDefaultTransport(nullptr);
    ZMUserDefaults::setStandardUserDefaults(nullptr);
    ZMScheduler::setBackend(nullptr);
  }
  ZMTestLaunch(const ZMTestLaunch&) = delete;
  ZMTestLaunch& operator=(const ZMTestLaunch&) = delete;

  // Waits until done() holds, for at most 20 seconds.
  bool waitUntil(const std::function<bool()>& done) { return scheduler_->waitUntil(done, 20); }
  ZMSchedulerBackend& scheduler() { return *scheduler_; }
  ZMUserDefaults& store() { return *store_; }

 private:
  std::shared_ptr<ZMThreadedScheduler> scheduler_;
  std::shared_ptr<ZMUserDefaults> store_;
  std::shared_ptr<ZMCurlTransport> transport_;
};
