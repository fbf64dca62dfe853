// The readings over replaceable providers: shapes, fallbacks, defaults and the user agent.

#include "tracker/ZumbrilPlatformReadings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ZMQueue.hpp"
#include "testing/ZMLogCapture.hpp"
#include "testing/ZMVirtualTimeTest.hpp"
#include "tracker/ZumbrilLinuxReadings.hpp"
#include "tracker/ZumbrilLocationController.hpp"
#include "tracker/ZumbrilPlatformAdapters.hpp"
#include "tracker/ZumbrilUserAgent.hpp"

namespace {

// The values are public and read on each call, so a test can change them after the device has been
// installed.
class FakeDevice final : public ZumbrilDeviceProvider {
 public:
  ZMObject name;
  ZMObject version;
  ZMObject vendorIdentifier;
  // A marker that differs from nil, so a device that was never asked can be told from one asked
  // with a nil bundle identifier.
  ZMObject askedBundleIdentifier = "(not asked)";
  float level = -1;
  ZMObject systemNameString() override { return name; }
  ZMObject systemVersionString() override { return version; }
  ZMObject identifierForVendorUUIDString(const ZMObject& bundleIdentifierString) override {
    askedBundleIdentifier = bundleIdentifierString;
    return vendorIdentifier;
  }
  void setBatteryMonitoringEnabled(bool) override {}
  float batteryLevel() override { return level; }
};

// An empty optional stands for a screen that gives no reading, which is the state before a test
// sets anything.
class FakeScreen final : public ZumbrilScreenProvider {
 public:
  std::optional<ZumbrilScreenNativeBounds> bounds;
  std::optional<double> level;
  std::optional<ZumbrilScreenNativeBounds> nativeBounds() override { return bounds; }
  std::optional<double> brightness() override { return level; }
};

class FakeLocationService final : public ZumbrilLocationService {
 public:
  bool enabled = false;
  std::int64_t status = 0;
  // Counts the reads, so a test can show that the status is not consulted at all when location
  // services are off.
  int statusReads = 0;
  bool locationServicesEnabled() override { return enabled; }
  std::int64_t authorizationStatus() override {
    ++statusReads;
    return status;
  }
  std::shared_ptr<ZumbrilLocationManager> makeLocationManager() override { return nullptr; }
};

class FakeReachability final : public ZumbrilNetworkReachabilityProvider {
 public:
  std::optional<std::uint32_t> flags;
  std::string askedHostName;
  std::optional<std::uint32_t> reachabilityFlagsForHostName(std::string_view hostName) override {
    // Copied into a string, because the view need not outlive the call.
    askedHostName = hostName;
    return flags;
  }
};

// Every method throws, so each separate reading of the device has to produce its own report.
class ThrowingDevice final : public ZumbrilDeviceProvider {
 public:
  ZMObject systemNameString() override { throw std::runtime_error("no name"); }
  ZMObject systemVersionString() override { throw std::runtime_error("no version"); }
  ZMObject identifierForVendorUUIDString(const ZMObject&) override { throw std::runtime_error("no id"); }
  void setBatteryMonitoringEnabled(bool) override { throw std::runtime_error("no switch"); }
  float batteryLevel() override { throw std::runtime_error("no battery"); }
};

// Scripted user agent: answers with `answers` inside the call, or keeps the completion for later.
class ScriptedUserAgent final : public ZumbrilUserAgentProvider {
 public:
  std::vector<ZMObject> answers;
  bool throws = false;
  CompletionBlock pending;
  // A count rather than a flag, so that stopping twice can be told from stopping once.
  int stops = 0;
  StopBlock retrieveUserAgentWithCompletionBlock(CompletionBlock completion) override {
    if (throws) throw std::runtime_error("no web view");
    // These completions run before the stop block has been returned, so the caller must cope with
    // an answer that arrives before it holds the means to stop.
    for (const ZMObject& answer : answers) completion(answer);
    // Kept even after immediate answers. A test can call it later to play an answer that comes
    // after the retrieval has returned or been stopped.
    pending = std::move(completion);
    // Captures a bare `this`, so the provider has to live as long as the stop block may be called.
    return [this] { ++stops; };
  }
};

// Base for tests that swap providers in the shared adapters. That set outlives a single test, so
// what is installed here has to be undone at the end.
class PlatformReadingsTest : public ZMVirtualTimeTest {
 protected:
  void TearDown() override {
    // Comes before the base teardown, so the next test starts from the default providers instead
    // of this test's fakes.
    ZumbrilPlatformAdapters::resetShared();
    ZMVirtualTimeTest::TearDown();
  }

  template <class Change>
  void install(Change change) {
    // Starts from a default set, not from the one installed now. A second `install` therefore
    // drops the changes of the first, and a test that needs two fakes must set both in one call.
    ZumbrilPlatformAdapters adapters;
    change(adapters);
    ZumbrilPlatformAdapters::setShared(adapters);
  }

  ZMLogCapture capture_;
};

// Operating system, screen and battery

TEST_F(PlatformReadingsTest, OperatingSystemTextFallsBackPartByPart) {
  struct Case {
    ZMObject name;
    ZMObject version;
    const char* expected;
  };
  // Each part is replaced on its own, so a missing name does not cost the version. A value that is
  // not text counts as missing: the number 42 as name gives "(undefined os) 12".
  for (const Case& c : std::vector<Case>{{"Debian GNU/Linux", "12", "Debian GNU/Linux 12"},
                                         {nullptr, "12", "(undefined os) 12"},
                                         {"Fedora", nullptr, "Fedora (undefined version)"},
                                         {nullptr, nullptr, "(undefined os) (undefined version)"},
                                         {42, "12", "(undefined os) 12"}}) {
    auto device = std::make_shared<FakeDevice>();
    device->name = c.name;
    device->version = c.version;
    install([&](ZumbrilPlatformAdapters& adapters) { adapters.device = device; });
    EXPECT_EQ(ZumbrilDevice::operatingSystemNameAndVersionString(), ZMObject(c.expected));
  }
  EXPECT_TRUE(ZumbrilDevice::isGenuineBool());
}

TEST_F(PlatformReadingsTest, ScreenSizesAreCutTowardZeroAndNonFiniteOnesAreAbsent) {
  auto screen = std::make_shared<FakeScreen>();
  install([&](ZumbrilPlatformAdapters& adapters) { adapters.screen = screen; });
  // Set after the installation: the adapters share this object and the bounds are read anew for
  // each call.
  screen->bounds = ZumbrilScreenNativeBounds{1242.7, 2688.0};
  EXPECT_EQ(ZumbrilScreen::nativeBoundsWidthPixelFloat(), 1242.7);
  EXPECT_EQ(ZumbrilScreen::nativeBoundsWidthPixelInt(), 1242);
  EXPECT_EQ(ZumbrilScreen::nativeBoundsHeightPixelFloat(), 2688.0);
  EXPECT_EQ(ZumbrilScreen::nativeBoundsHeightPixelInt(), 2688);
  // -3.9 becomes -3, where rounding down would give -4. 1e300 is finite but far outside the
  // integer range, so the integer reading is absent instead of the result of an undefined
  // conversion.
  screen->bounds = ZumbrilScreenNativeBounds{-3.9, 1e300};
  EXPECT_EQ(ZumbrilScreen::nativeBoundsWidthPixelInt(), -3);
  EXPECT_EQ(ZumbrilScreen::nativeBoundsHeightPixelInt(), std::nullopt);
  // The height of 100 is valid by itself, yet it is absent too: one dimension that is not finite
  // discards the pair.
  screen->bounds = ZumbrilScreenNativeBounds{std::nan(""), 100};
  EXPECT_EQ(ZumbrilScreen::nativeBoundsHeightPixelFloat(), std::nullopt);
  screen->bounds.reset();
  EXPECT_EQ(ZumbrilScreen::nativeBoundsWidthPixelFloat(), std::nullopt);
  EXPECT_EQ(ZumbrilScreen::nativeBoundsWidthPixelInt(), std::nullopt);
  screen->level = 0.25;
  EXPECT_EQ(ZumbrilScreen::brightness(), 0.25);
  screen->level = std::numeric_limits<double>::infinity();
  EXPECT_EQ(ZumbrilScreen::brightness(), std::nullopt);
}

// Levels from 0 to 1 pass through and others become -1, so 1.5 gives -1. The not-a-number case
// cannot slip through, because such a value compares unequal to everything, including itself.
TEST_F(PlatformReadingsTest, BatteryLevelOutsideAFractionIsUnknown) {
  auto device = std::make_shared<FakeDevice>();
  install([&](ZumbrilPlatformAdapters& adapters) { adapters.device = device; });
  for (const auto& [given, expected] : std::vector<std::pair<float, float>>{
           {0.35f, 0.35f}, {1.0f, 1.0f}, {-1.0f, -1.0f}, {1.5f, -1.0f}, {std::nanf(""), -1.0f}}) {
    device->level = given;
    EXPECT_FLOAT_EQ(ZumbrilDevice::batteryLevel(), expected) << given;
  }
}

// Bundle and vendor identifier

TEST_F(PlatformReadingsTest, BundleEntriesAreTextOnly) {
  // The version is deliberately a number: it must read as nil, not as the text "42", while the
  // text entries beside it stay readable.
  install([](ZumbrilPlatformAdapters& adapters) {
    adapters.bundle = std::make_shared<ZumbrilFixedBundleProvider>(
        ZMObject(ZMDictionary{{"CFBundleVersion", 42}, {"CFBundleShortVersionString", "1.2"}, {"CFBundleIdentifier", "com.example.app"}}),
        "/var/lib/app/receipt");
  });
  EXPECT_EQ(ZumbrilBundle::appMainBundleVersionString(), ZMObject());
  EXPECT_EQ(ZumbrilBundle::appMainBundleShortVersionString(), ZMObject("1.2"));
  EXPECT_EQ(ZumbrilBundle::appMainBundleIdentifierString(), ZMObject("com.example.app"));
  EXPECT_EQ(ZumbrilBundle::appStoreReceiptPath(), std::optional<std::string>("/var/lib/app/receipt"));
  // Not a dictionary at all.
  install([](ZumbrilPlatformAdapters& adapters) { adapters.bundle = std::make_shared<ZumbrilFixedBundleProvider>("text"); });
  EXPECT_EQ(ZumbrilBundle::appMainBundleIdentifierString(), ZMObject());
}

// The reading depends on two providers: the bundle supplies the identifier that is passed to the
// device, and the device's answer has to parse as a UUID before it is returned.
TEST_F(PlatformReadingsTest, VendorIdentifierIsAskedForTheBundleIdentifierAndGivenInUpperCase) {
  auto device = std::make_shared<FakeDevice>();
  install([&](ZumbrilPlatformAdapters& adapters) {
    adapters.device = device;
    adapters.bundle =
        std::make_shared<ZumbrilFixedBundleProvider>(ZMObject(ZMDictionary{{"CFBundleIdentifier", "com.example.app"}}));
  });
  device->vendorIdentifier = "b41439f7-ab76-403f-8c74-75b4eaa8fd76";
  EXPECT_EQ(ZumbrilDevice::identifierForVendorUUIDString(), ZMObject("B41439F7-AB76-403F-8C74-75B4EAA8FD76"));
  EXPECT_EQ(device->askedBundleIdentifier, ZMObject("com.example.app"));
  // Text that is not a UUID gives nil, so callers never receive the raw answer.
  device->vendorIdentifier = "not a uuid";
  EXPECT_EQ(ZumbrilDevice::identifierForVendorUUIDString(), ZMObject());
}

// Locale, advertising identifier, location authorisation

TEST_F(PlatformReadingsTest, FirstPreferredLanguageIsTheFirstEntryOrNil) {
  class Languages final : public ZumbrilLocaleProvider {
   public:
    std::vector<std::string> list;
    std::vector<std::string> preferredLanguages() override { return list; }
  };
  auto locale = std::make_shared<Languages>();
  install([&](ZumbrilPlatformAdapters& adapters) { adapters.locale = locale; });
  // The list is still empty here, which has to give nil rather than a read of a first element that
  // does not exist.
  EXPECT_EQ(ZumbrilLocale::firstPreferredLanguageString(), ZMObject());
  locale->list = {"fr", "en"};
  EXPECT_EQ(ZumbrilLocale::firstPreferredLanguageString(), ZMObject("fr"));
}

TEST_F(PlatformReadingsTest, AdvertisingIdentifierIsUpperCaseUUIDText) {
  class Advertising final : public ZumbrilAdvertisingIdentifierProvider {
   public:
    // Parsed from lower-case text, so the upper-case result expected below must come from
    // formatting the UUID and not from echoing the input.
    std::optional<ZMUUID> advertisingIdentifier() override {
      return ZMUUID::fromString("8c6f1e2a-0b3d-4e5f-9a7b-1c2d3e4f5a6b");
    }
    std::optional<bool> isAdvertisingTrackingEnabled() override { return false; }
  };
  install([](ZumbrilPlatformAdapters& adapters) { adapters.advertisingIdentifier = std::make_shared<Advertising>(); });
  EXPECT_EQ(ZumbrilAdvertisingIdentifier::idfaString(), ZMObject("8C6F1E2A-0B3D-4E5F-9A7B-1C2D3E4F5A6B"));
  // Compared as an optional, since a known "off" is a different answer from having no reading.
  EXPECT_EQ(ZumbrilAdvertisingIdentifier::isAdvertisingTrackingEnabled(), std::optional<bool>(false));
}

TEST_F(PlatformReadingsTest, LocationIsAuthorisedOnlyWhenEnabledAndAlwaysOrWhenInUse) {
  auto service = std::make_shared<FakeLocationService>();
  install([&](ZumbrilPlatformAdapters& adapters) { adapters.locationService = service; });
  // Runs through 0 to 5 with services enabled; 3 and 4 alone count as authorised.
  for (std::int64_t status = 0; status <= 5; ++status) {
    service->enabled = true;
    service->status = status;
    EXPECT_EQ(ZumbrilLocationServices::locationServicesAuthorizedBool(), status == 3 || status == 4) << status;
  }
  service->enabled = false;
  // Status 3 was accepted in the loop above, so a refusal now can come only from the disabled
  // switch.
  service->status = 3;
  // Cleared because the loop has already read the status; the zero checked below then speaks for
  // the disabled case alone.
  service->statusReads = 0;
  EXPECT_FALSE(ZumbrilLocationServices::locationServicesAuthorizedBool());
  EXPECT_EQ(service->statusReads, 0);
}

// Network

TEST_F(PlatformReadingsTest, NetworkAnswersFollowTheFlagsWord) {
  struct Case {
    std::optional<std::uint32_t> flags;
    bool network, cellular, wifi;
  };
  auto reachability = std::make_shared<FakeReachability>();
  install([&](ZumbrilPlatformAdapters& adapters) { adapters.networkReachability = reachability; });
  // The rows fit one rule: a missing or zero word means no network, and any other word means a
  // network that is cellular if the cellular bit is set and wifi if not. The reachable bit is not
  // required, as the cellular path alone and `1u << 17` alone show.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, false, false, false},
           {0u, false, false, false},
           {kZumbrilReachabilityFlagReachable, true, false, true},
           {kZumbrilReachabilityFlagReachable | kZumbrilReachabilityFlagCellularPath, true, true, false},
           {kZumbrilReachabilityFlagCellularPath, true, true, false},
           {1u << 17, true, false, true},
       }) {
    reachability->flags = c.flags;
    // 999 merely labels the row without a flags word in a failure message.
    EXPECT_EQ(ZumbrilNetworkController::networkConnectedBool(), c.network) << c.flags.value_or(999);
    EXPECT_EQ(ZumbrilNetworkController::cellularConnectedBool(), c.cellular) << c.flags.value_or(999);
    EXPECT_EQ(ZumbrilNetworkController::wifiConnectedBool(), c.wifi) << c.flags.value_or(999);
  }
  EXPECT_EQ(reachability->askedHostName, kZumbrilReachabilityProbeHostNameString);
}

// Failures and defaults

TEST_F(PlatformReadingsTest, AThrowingProviderGivesAbsentAndIsReported) {
  // A provider's exception must not reach the caller: each reading falls back to the value it
  // gives for missing data.
  install([](ZumbrilPlatformAdapters& adapters) { adapters.device = std::make_shared<ThrowingDevice>(); });
  EXPECT_EQ(ZumbrilDevice::operatingSystemNameAndVersionString(), ZMObject("(undefined os) (undefined version)"));
  EXPECT_EQ(ZumbrilDevice::identifierForVendorUUIDString(), ZMObject());
  EXPECT_FLOAT_EQ(ZumbrilDevice::batteryLevel(), -1.0f);
  ZumbrilDevice::setBatteryMonitoringEnabled(true);
  int reports = 0;
  for (const ZMObject& info : capture_.userInfos()) {
    if (info.objectForKey("classNameString") == ZMObject("Device") &&
        info.objectForKey("formattedString").stringValue().rfind("EXCEPTION (CAUGHT) ", 0) == 0) {
      ++reports;
    }
  }
  // Name and version are read separately and give two reports; the vendor identifier, the battery
  // level and the monitoring switch give one each: 2 + 1 + 1 + 1 = 5.
  EXPECT_EQ(reports, 5);
}

TEST_F(PlatformReadingsTest, ReplacingOneProviderKeepsTheDefaultsOfTheOthers) {
  auto screen = std::make_shared<FakeScreen>();
  install([&](ZumbrilPlatformAdapters& adapters) { adapters.screen = screen; });
  const auto adapters = ZumbrilPlatformAdapters::shared();
  EXPECT_EQ(adapters->screen, screen);
  // The casts test the concrete type, which shows that the untouched entries hold the Linux
  // defaults and not just something non-null.
  EXPECT_NE(dynamic_cast<ZumbrilLinuxDeviceProvider*>(adapters->device.get()), nullptr);
  EXPECT_NE(dynamic_cast<ZumbrilLinuxNetworkReachabilityProvider*>(adapters->networkReachability.get()), nullptr);
  ZumbrilPlatformAdapters::resetShared();
  EXPECT_NE(ZumbrilPlatformAdapters::shared()->screen, screen);
}

// With no host application to supply them, these readings must come back absent, without an
// exception or an invented value.
TEST_F(PlatformReadingsTest, DefaultsForHostOnlyReadingsHaveNothing) {
  ZumbrilPlatformAdapters::resetShared();
  EXPECT_EQ(ZumbrilAdvertisingIdentifier::idfaString(), ZMObject());
  EXPECT_EQ(ZumbrilAdvertisingIdentifier::isAdvertisingTrackingEnabled(), std::nullopt);
  EXPECT_FALSE(ZumbrilLocationServices::locationServicesAuthorizedBool());
  EXPECT_EQ(ZumbrilPasteboard::stringForPasteboardWithName("fb_app_attribution"), ZMObject());
  EXPECT_EQ(ZumbrilApplicationReadings::statusBarOrientation(), std::nullopt);
  EXPECT_EQ(ZumbrilAudioSession::outputVolume(), std::nullopt);
  EXPECT_EQ(ZumbrilBundle::appMainBundleIdentifierString(), ZMObject());
  EXPECT_EQ(ZumbrilBundle::appStoreReceiptPath(), std::nullopt);
  // Without a bundle identifier there is no vendor identifier, whatever the machine.
  EXPECT_EQ(ZumbrilDevice::identifierForVendorUUIDString(), ZMObject());
  // The Linux readers answer for the running system.
  EXPECT_TRUE(ZumbrilSystemController::hardwareMachineModelIdString().isString());
  // Checked for being text and no more, because the content depends on the machine that runs the
  // test.
  EXPECT_TRUE(ZumbrilDevice::operatingSystemNamePartString().isString());
}

// User agent

class UserAgentTest : public PlatformReadingsTest {
 protected:
  // Notes the queue at the moment of the answer, as it could not be determined afterwards.
  struct Answer {
    ZMObject text;
    bool onMainQueue;
  };
  // Returns the handle through which a test can ask whether the retrieval is loading, or stop it.
  // The answers are gathered in `answers_`, so a second call to the handler would show as an extra
  // entry.
  std::shared_ptr<ZumbrilUserAgentRetrieval> retrieve() {
    return ZumbrilUserAgent::webViewToRetrieveUserAgentWithCompletionHandlerBlock(
        [this](ZMObject text) { answers_.push_back({std::move(text), ZMQueue::main().isCurrent()}); });
  }
  // Returns the provider as well, so a test can script it after installation and reach the
  // completion it has kept.
  std::shared_ptr<ScriptedUserAgent> installScripted() {
    auto provider = std::make_shared<ScriptedUserAgent>();
    install([&](ZumbrilPlatformAdapters& adapters) { adapters.userAgent = provider; });
    return provider;
  }
  std::vector<Answer> answers_;
};

TEST_F(UserAgentTest, DefaultAnswersOnceOnTheMainQueueAfterReturning) {
  const auto retrieval = retrieve();
  ASSERT_NE(retrieval, nullptr);
  // The handler must not run inside the call: the caller gets its handle first, and the answer
  // waits for the queue to be drained.
  EXPECT_TRUE(answers_.empty());
  EXPECT_TRUE(retrieval->isLoading());
  runUntilIdle();
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_TRUE(answers_[0].onMainQueue);
  EXPECT_EQ(answers_[0].text, ZumbrilUserAgent::defaultUserAgentString());
  EXPECT_FALSE(retrieval->isLoading());
}

TEST_F(UserAgentTest, DefaultTextNamesTheLibraryTheSystemAndTheMachine) {
  auto device = std::make_shared<FakeDevice>();
  device->name = "Debian GNU/Linux";
  // Each unwanted character turns into one space. The carriage return and line feed leave two, the
  // opening parenthesis adds one after the space that follows the colon, and the closing one
  // leaves a space before the semicolon.
  device->version = "12\r\nX-Injected: (1)";
  class Machine final : public ZumbrilMachineModelProvider {
   public:
    ZMObject hardwareMachineModelIdString() override { return "x86_64"; }
  };
  install([&](ZumbrilPlatformAdapters& adapters) {
    adapters.device = device;
    adapters.machineModel = std::make_shared<Machine>();
  });
  // Control characters and comment delimiters of outside text never reach the header.
  EXPECT_EQ(ZumbrilUserAgent::defaultUserAgentString(),
            ZMObject("ZumbrilTrackeriOS/3.1.4 (Debian GNU/Linux 12  X-Injected:  1 ; x86_64)"));
}

TEST_F(UserAgentTest, OnlyTheFirstAnswerCountsAndNonTextGivesNil) {
  struct Case {
    std::vector<ZMObject> answers;
    ZMObject expected;
  };
  // "Agent/2" is dropped because "Agent/1" came first. A number or a nil answer still completes
  // the retrieval, with nil as its text, so the caller is not left waiting.
  for (const Case& c : std::vector<Case>{{{"Agent/1", "Agent/2"}, "Agent/1"}, {{42}, nullptr}, {{ZMObject()}, nullptr}}) {
    auto provider = installScripted();
    provider->answers = c.answers;
    answers_.clear();
    const auto retrieval = retrieve();
    // The scripted answers were given inside the call, yet they have to reach the handler through
    // the main queue, like late ones.
    runUntilIdle();
    ASSERT_EQ(answers_.size(), 1u);
    EXPECT_EQ(answers_[0].text, c.expected);
    EXPECT_TRUE(answers_[0].onMainQueue);
  }
}

TEST_F(UserAgentTest, ALateAnswerArrivesOnTheMainQueueAndAThrowingProviderGivesNil) {
  auto provider = installScripted();
  const auto retrieval = retrieve();
  runUntilIdle();
  EXPECT_TRUE(answers_.empty());
  EXPECT_TRUE(retrieval->isLoading());
  // Called straight from the test, long after the retrieval began; the answer still has to pass
  // through the queue, hence the drain that follows.
  provider->pending("Agent/late");
  runUntilIdle();
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0].text, ZMObject("Agent/late"));
  EXPECT_TRUE(answers_[0].onMainQueue);

  provider->throws = true;
  answers_.clear();
  const auto failed = retrieve();
  // A failure keeps the same order as success: the call returns first and the nil answer arrives
  // when the queue runs.
  EXPECT_TRUE(answers_.empty());
  runUntilIdle();
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0].text, ZMObject());
}

// Stopping is final and happens once: the provider is told a single time, an answer that comes
// later is discarded, and a second stop has no effect.
TEST_F(UserAgentTest, StoppedRetrievalCallsNothingAndStopsTheProvider) {
  auto provider = installScripted();
  const auto retrieval = retrieve();
  retrieval->stopLoading();
  EXPECT_FALSE(retrieval->isLoading());
  EXPECT_EQ(provider->stops, 1);
  provider->pending("Agent/late");
  runUntilIdle();
  EXPECT_TRUE(answers_.empty());
  retrieval->stopLoading();
  EXPECT_EQ(provider->stops, 1);
}

TEST_F(UserAgentTest, MissingCompletionIsAWarning) {
  // With nobody to answer, no retrieval is started: the result is null and exactly one line is
  // logged, marked by its "WARNING " prefix.
  EXPECT_EQ(ZumbrilUserAgent::webViewToRetrieveUserAgentWithCompletionHandlerBlock(nullptr), nullptr);
  const std::vector<ZMObject> infos = capture_.userInfos();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].objectForKey("classNameString"), ZMObject("UserAgent"));
  EXPECT_EQ(infos[0].objectForKey("formattedString").stringValue().rfind("WARNING ", 0), 0u);
}

}  // namespace
