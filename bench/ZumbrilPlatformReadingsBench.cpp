// The cost of one device reading on the calling thread, as a value's lookup pays it under the
// value's lock: the Linux readers on the running system, through the process-wide adapters.
#include <benchmark/benchmark.h>

#include "platform/ZMObject.hpp"
#include "tracker/ZumbrilPlatformAdapters.hpp"
#include "tracker/ZumbrilPlatformReadings.hpp"

namespace {

void BM_OperatingSystemNameAndVersion(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ZumbrilDevice::operatingSystemNameAndVersionString());
}
BENCHMARK(BM_OperatingSystemNameAndVersion);

void BM_NetworkConnectionType(benchmark::State& state) {
  // The tracker's "network_conn_type": cellular, else wifi (one or two readings of the routes).
  for (auto _ : state) {
    const bool cellular = ZumbrilNetworkController::cellularConnectedBool();
    benchmark::DoNotOptimize(cellular || ZumbrilNetworkController::wifiConnectedBool());
  }
}
BENCHMARK(BM_NetworkConnectionType);

void BM_VendorIdentifier(benchmark::State& state) {
  ZumbrilPlatformAdapters adapters;
  adapters.bundle =
      std::make_shared<ZumbrilFixedBundleProvider>(ZMObject(ZMDictionary{{"CFBundleIdentifier", "com.example.app"}}));
  ZumbrilPlatformAdapters::setShared(adapters);
  for (auto _ : state) benchmark::DoNotOptimize(ZumbrilDevice::identifierForVendorUUIDString());
  ZumbrilPlatformAdapters::resetShared();
}
BENCHMARK(BM_VendorIdentifier);

void BM_BatteryScreenAndLanguage(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(ZumbrilDevice::batteryLevel());
    benchmark::DoNotOptimize(ZumbrilScreen::nativeBoundsWidthPixelInt());
    benchmark::DoNotOptimize(ZumbrilScreen::brightness());
    benchmark::DoNotOptimize(ZumbrilLocale::firstPreferredLanguageString());
  }
}
BENCHMARK(BM_BatteryScreenAndLanguage);

}  // namespace
