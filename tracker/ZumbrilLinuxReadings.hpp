#pragma once
// The default providers on Linux: they read the system's files, the locale environment and uname.
//
// Every reader works below a root folder and takes its environment lookup and its uname call from
// a ZumbrilLinuxSystem, so that tests run it on a fixture tree. Nothing is kept between calls:
// every reading looks again. Files are read with a small size limit; a file that is missing,
// unreadable or malformed gives "absent".
//
//   operating system   etc/os-release (else usr/lib/os-release) NAME and VERSION_ID, each else
//                      uname's sysname and release
//   vendor identifier  HMAC-SHA256 keyed with the 128-bit id of etc/machine-id over the bundle
//                      identifier, the first 16 bytes marked as a version 4 UUID: stable per
//                      machine and app, and the machine id cannot be read back from it
//   battery            sys/class/power_supply/* of type "Battery": capacity / 100, else -1
//   screen             the first connected sys/class/drm/* display: its first mode "WxH"
//   brightness         the first sys/class/backlight/*: brightness / max_brightness
//   languages          LANGUAGE (colon-separated), else LC_ALL, LC_MESSAGES, LANG, as BCP 47
//   machine model      uname's machine field
//   network            the default routes of proc/net/route and proc/net/ipv6_route over
//                      interfaces that are up (sys/class/net/*/flags and operstate), the one
//                      of the lowest metric deciding; a wireless-WAN one
//                      (DEVTYPE=wwan) sets the cellular-path bit. No name is ever resolved.

#include <sys/utsname.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tracker/ZumbrilPlatformAdapters.hpp"

struct ZumbrilLinuxSystem {
  using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
  using SystemNameCall = std::function<int(struct utsname& name)>;

  // Where the system's files are found; "/" on a running system.
  std::string rootFolderPath = "/";
  // Empty: the process environment.
  EnvironmentLookup environmentLookup;
  // Empty: the uname system call. Returns 0 on success, as uname does.
  SystemNameCall systemNameCall;

  // The running system: "/", the process environment and uname.
  static ZumbrilLinuxSystem current() { return {}; }
};

class ZumbrilLinuxDeviceProvider final : public ZumbrilDeviceProvider {
 public:
  explicit ZumbrilLinuxDeviceProvider(ZumbrilLinuxSystem system) : system_(std::move(system)) {}
  ZMObject systemNameString() override;
  ZMObject systemVersionString() override;
  ZMObject identifierForVendorUUIDString(const ZMObject& bundleIdentifierString) override;
  // Linux reports the battery without being asked: nothing to switch.
  void setBatteryMonitoringEnabled(bool) override {}
  float batteryLevel() override;

 private:
  const ZumbrilLinuxSystem system_;
};

class ZumbrilLinuxScreenProvider final : public ZumbrilScreenProvider {
 public:
  explicit ZumbrilLinuxScreenProvider(ZumbrilLinuxSystem system) : system_(std::move(system)) {}
  std::optional<ZumbrilScreenNativeBounds> nativeBounds() override;
  std::optional<double> brightness() override;

 private:
  const ZumbrilLinuxSystem system_;
};

class ZumbrilLinuxLocaleProvider final : public ZumbrilLocaleProvider {
 public:
  explicit ZumbrilLinuxLocaleProvider(ZumbrilLinuxSystem system) : system_(std::move(system)) {}
  std::vector<std::string> preferredLanguages() override;

 private:
  const ZumbrilLinuxSystem system_;
};

class ZumbrilLinuxMachineModelProvider final : public ZumbrilMachineModelProvider {
 public:
  explicit ZumbrilLinuxMachineModelProvider(ZumbrilLinuxSystem system) : system_(std::move(system)) {}
  // The machine does not change while the process runs: the first answer is kept (a failed call
  // is made again the next time).
  ZMObject hardwareMachineModelIdString() override;

 private:
  const ZumbrilLinuxSystem system_;
  std::mutex machineMutex_;
  ZMObject machine_;
};

class ZumbrilLinuxNetworkReachabilityProvider final : public ZumbrilNetworkReachabilityProvider {
 public:
  explicit ZumbrilLinuxNetworkReachabilityProvider(ZumbrilLinuxSystem system) : system_(std::move(system)) {}
  // The host name is not looked at: the answer is that of the default route, which any host off
  // this machine's own networks would take.
  std::optional<std::uint32_t> reachabilityFlagsForHostName(std::string_view hostName) override;

 private:
  const ZumbrilLinuxSystem system_;
};

// A locale name ("en_US.UTF-8", "sr_RS@latin", "de") as a BCP 47 tag ("en-US", "sr-Latn-RS",
// "de"); nothing for "C", "POSIX", an empty or a malformed name.
std::optional<std::string> ZumbrilLanguageTagFromLocaleName(std::string_view localeName);
