// The Search Ads controller on real threads: a client that answers on other threads while new
// attempts start.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>

#include "platform/ZMQueue.hpp"
#include "testing/ZMLogCapture.hpp"
#include "testing/ZMThreadedTest.hpp"
#include "tests/tracker/ZumbrilSearchAdsTestSupport.hpp"
#include "tracker/ZumbrilSearchAdsController.hpp"

namespace {

using Offer = ScriptedSearchAdsClient::Offer;

class SearchAdsControllerThreadedTest : public ZMThreadedTest {};

TEST_F(SearchAdsControllerThreadedTest, EveryAttemptWritesItsOwnEntryWhileAnswersArriveOnOtherThreads) {
  constexpr int kAttempts = 200;
  ZMLogCapture capture;
  auto client = std::make_shared<ScriptedSearchAdsClient>(Offer::AttributionDetails);
  auto delegate = std::make_shared<RecordingSearchAdsDelegate>();
  delegate->onOutcome = [this] { notify(); };
  auto controller = ZumbrilSearchAdsController::searchAdsControllerWithSearchAdsControllerDelegate(delegate, client);
  // Each request is answered at once on the global queue, racing the next attempt's start.
  std::atomic<int> answered{0};
  client->onRequest = [&client, &answered] {
    auto block = std::exchange(client->detailsRequests.back(), nullptr);
    ZMQueue::global().async([block, &answered] {
      block(ZMDictionary{{"n", answered.fetch_add(1)}}, std::nullopt);
    });
  };
  // Meanwhile another thread keeps asking for the open entry (the entry itself has no lock: only
  // the controller writes it).
  std::atomic<bool> reading{true};
  std::atomic<int> seen{0};
  std::thread reader([controller, &reading, &seen] {
    while (reading.load()) {
      if (controller->multipartPrint()) seen.fetch_add(1);
      std::this_thread::yield();
    }
  });
  for (int attempt = 0; attempt < kAttempts; ++attempt) controller->requestAttributionDetails();
  // Successes, late or not, are all delivered.
  EXPECT_TRUE(waitFor([&] { return delegate->outcomeCount() == kAttempts; }));
  reading.store(false);
  reader.join();
  int entries = 0;
  for (const ZMObject& info : capture.userInfos()) {
    if (info.objectForKey("classNameString") != ZMObject("SearchAdsController")) continue;
    ++entries;
    const ZMObject sections = info.objectForKey("dictionary");
    EXPECT_EQ(sections.objectForKey("method"), ZMObject("ADClient.sharedClient.requestAttributionDetailsWithBlock"));
    EXPECT_EQ(sections.objectForKey("shouldRetryBool"), ZMObject(false));
    EXPECT_TRUE(sections.objectForKey("attributionDictionary").isDictionary());
  }
  EXPECT_EQ(entries, kAttempts);
}

}  // namespace
