// Across a restart, on real threads, a real store file and real TLS: what one instance queued while
// the local server was down, a new instance on the same file delivers, with the original "nt_id"s.
// Every wait is on a condition, with a bound.
#include <gtest/gtest.h>

#include <set>

#include "platform/ZMApplication.hpp"
#include "platform/ZMCurlTransport.hpp"
#include "platform/ZMThreadedScheduler.hpp"
#include "testing/ZMTestLaunch.hpp"
#include "testing/ZMMeasurementServer.hpp"
#include "testing/ZMTemporaryDirectory.hpp"
#include "testing/ZMTestQueueInstance.hpp"

namespace {

// The "nt_id"s of the bodies the server received.
std::set<std::string> receivedUUIDStrings(const ZMMeasurementServer& server) {
  std::set<std::string> found;
  for (const auto& request : server.requests("/track/json")) {
    for (const std::string& id : request.ntIdStrings()) found.insert(id);
  }
  return found;
}

TEST(NetTransactionQueuesAcrossARestart, WhatWasQueuedWhileTheServerWasDownIsDeliveredWithItsOriginalIds) {
  ZMTemporaryDirectory folder;
  const std::string storePath = folder.file("store.sqlite");
  ZMUserDefaults::setStandardStorePath(folder.file("unused.sqlite"));  // never the user's own
  std::set<std::string> queued;
  {
    auto down = ZMMeasurementServer::start();
    ASSERT_NE(down, nullptr);
    const std::string downHostname = down->hostName();
    down->stop();

    ZMTestLaunch first(storePath, down->certificateAuthorityFile());
    ZMTestQueueInstance instance(downHostname);
    std::vector<std::shared_ptr<ZumbrilNetTransaction>> made;
    for (int i = 0; i < 3; ++i) made.push_back(instance.identityLink("person" + std::to_string(i) + "@example.com"));
    // 25 fill a batch, which the send queue takes; 5 more stay gathered.
    for (int i = 0; i < 25; ++i) made.push_back(instance.event("event " + std::to_string(i)));
    const auto refusedAndHeld = [&](std::size_t sendCount) {
      for (const auto& held : instance.sendQueue->netTransactionArray()) {
        if (held->startIsRunningBool()) return false;
      }
      return instance.sendQueue->netTransactionArrayCount() == sendCount;
    };
    ASSERT_TRUE(first.waitUntil([&] { return refusedAndHeld(4); }));
    std::set<std::string> gathered;
    for (int i = 25; i < 30; ++i) {
      made.push_back(instance.event("event " + std::to_string(i)));
      gathered.insert(made.back()->uuidString());
    }
    for (const auto& netTransaction : made) queued.insert(netTransaction->uuidString());
    // The batch queue stores its list without the handed-over batch in a block of its own, after the
    // send queue has stored it: until then the batch's members are in both lists.
    ASSERT_TRUE(first.waitUntil([&] {
      return ZMTestQueueInstance::storedUUIDStrings() == queued && ZMTestQueueInstance::storedUUIDStrings({"Batch"}) == gathered &&
             refusedAndHeld(4);
    }));
    EXPECT_EQ(instance.batchQueue->netTransactionArrayCount(), 5u);
    EXPECT_TRUE(first.store().synchronize());
  }

  auto server = ZMMeasurementServer::start();
  ASSERT_NE(server, nullptr);
  {
    ZMTestLaunch second(storePath, server->certificateAuthorityFile());
    // No quiet time passes before the restored state is checked: on a loaded machine even a short
    // one could let the batch be sent first. The batch queue is flushed here instead.
    ZMTestQueueInstance instance(server->hostName(), 3600);
    EXPECT_EQ(ZMTestQueueInstance::storedUUIDStrings(), queued);
    // Restored by the queues' serial queues.
    EXPECT_TRUE(second.waitUntil([&] {
      return instance.sendQueue->netTransactionArrayCount() == 4u && instance.batchQueue->netTransactionArrayCount() == 5u;
    }));
    // The send queue flushes on becoming active.
    instance.batchQueue->flush();
    ZMApplication::sharedApplication().didBecomeActive();
    ASSERT_TRUE(second.waitUntil([&] { return receivedUUIDStrings(*server) == queued && instance.idleBool(); }));
    // A queue stores its emptied list in a block after the one that emptied it.
    EXPECT_TRUE(second.waitUntil([] { return ZMTestQueueInstance::storedUUIDStrings().empty(); }));
  }
  // The transport's connections are closed by now: the server stops at once.
  server->stop();
}

}  // namespace
