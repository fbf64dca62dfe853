#pragma once
// ZumbrilTrackeriOS: the one header a host includes.
//
// The library measures installs and in-app events for a measurement service. A host wires it on
// Linux like this (the defaults are fine for most hosts; every line but the last three is optional):
//
//   #include "tracker/ZumbrilTrackeriOS.hpp"
//
//   ZMUserDefaults::setStandardStorePath("/var/lib/myapp/tracker.sqlite");      // where state lives
//   ZMURLTransport::setDefaultTransport(ZMCurlTransport::make({"/etc/myapp/ca.pem"}));  // extra CA
//   ZumbrilPlatformAdapters adapters = *ZumbrilPlatformAdapters::shared();     // readings Linux lacks
//   adapters.bundle = std::make_shared<ZumbrilFixedBundleProvider>(
//       ZMDictionary{{"CFBundleIdentifier", "com.example.app"}, {"CFBundleShortVersionString", "1.0"}});
//   ZumbrilPlatformAdapters::setShared(adapters);
//
//   ZumbrilTracker::shared()->configureWithParametersDictionary(
//       ZMDictionary{{kZMBParamAppGUIDStringKey, "your-app-guid"}, {kZMBParamRetrieveAttributionBoolKey, true}},
//       myDelegate);  // a std::shared_ptr<ZumbrilTrackerDelegate>, held weakly; called on the main queue
//   ZMApplication::sharedApplication().didFinishLaunching();
//   ZMApplication::sharedApplication().didBecomeActive();
//
//   auto purchase = ZumbrilEvent::eventWithEventTypeEnum(QVNEventTypeEnumPurchase);
//   purchase->setPriceDoubleNumber(9.99);
//   purchase->setCurrencyString("EUR");
//   ZumbrilTracker::shared()->sendEvent(purchase);
//
//   ZMApplication::sharedApplication().willResignActive();  // queued requests go out, and are stored
//
// Report the app's lifecycle (did finish launching, did become active, will resign active) from
// the host's own loop. Queues, timers and delegate calls run on the library's own threads and its
// main queue (platform/ZMScheduler.hpp: a host may drive the main queue from its own loop instead).
//
// The library's log records go to stderr; ZMConsole::setSink routes them elsewhere, each with its
// level (2 error, 3 warning, 4 info, 5 debug, 6 trace), e.g. to the host's own logger:
//
//   ZMConsole::setSink([](std::uint64_t level, std::string_view record) { myLog(level, record); });

#include "core/ZumbrilLogController.hpp"
#include "platform/ZMApplication.hpp"
#include "platform/ZMConsole.hpp"
#include "platform/ZMCurlTransport.hpp"
#include "platform/ZMObject.hpp"
#include "platform/ZMURLTransport.hpp"
#include "platform/ZMUserDefaults.hpp"
#include "tracker/ZumbrilEvent.hpp"
#include "tracker/ZumbrilLocationController.hpp"
#include "tracker/ZumbrilPlatformAdapters.hpp"
#include "tracker/ZumbrilSearchAdsController.hpp"
#include "tracker/ZumbrilTracker.hpp"
#include "tracker/ZumbrilTrackerConstants.hpp"
#include "tracker/ZumbrilTrackerDelegate.hpp"
