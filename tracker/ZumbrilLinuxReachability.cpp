// The network reading on Linux: the flags word from the default routes and their interfaces.

#include <limits>
#include <vector>

#include "tracker/ZumbrilLinuxFiles.hpp"
#include "tracker/ZumbrilLinuxReadings.hpp"

using ZumbrilLinuxFiles::parseUnsigned;
using ZumbrilLinuxFiles::readSmallFile;
using ZumbrilLinuxFiles::readTrimmedFile;

namespace {

// Route flags (linux/route.h) and interface flags (linux/if.h).
constexpr std::uint64_t kRouteUp = 0x0001;
constexpr std::uint64_t kRouteReject = 0x0200;
constexpr std::uint64_t kInterfaceUp = 0x0001;
constexpr std::uint64_t kInterfaceLoopback = 0x0008;
constexpr std::size_t kInterfaceNameMaximumLength = 15;

struct DefaultRoute {
  std::string interfaceName;
  std::uint64_t metric;
};

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> found;
  std::size_t position = 0;
  while (true) {
    position = line.find_first_not_of(" \t", position);
    if (position == std::string_view::npos) break;
    const std::size_t end = line.find_first_of(" \t", position);
    found.push_back(line.substr(position, end == std::string_view::npos ? std::string_view::npos : end - position));
    if (end == std::string_view::npos) break;
    position = end;
  }
  return found;
}

template <class Visit>
void forEachLine(std::string_view content, Visit visit) {
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    visit(content.substr(0, end));
    if (end == std::string_view::npos) break;
    content = content.substr(end + 1);
  }
}

bool usable(std::uint64_t routeFlags) { return (routeFlags & kRouteUp) != 0 && (routeFlags & kRouteReject) == 0; }

// proc/net/route: "Iface Destination Gateway Flags RefCnt Use Metric Mask ...", one header line,
// addresses and flags in hexadecimal, the metric in decimal.
void addIPv4DefaultRoutes(std::string_view content, std::vector<DefaultRoute>& routes) {
  bool header = true;
  forEachLine(content, [&](std::string_view line) {
    if (std::exchange(header, false)) return;
    const std::vector<std::string_view> field = fields(line);
    if (field.size() < 8) return;
    const auto destination = parseUnsigned(field[1], 16);
    const auto flags = parseUnsigned(field[3], 16);
    const auto metric = parseUnsigned(field[6], 10);
    const auto mask = parseUnsigned(field[7], 16);
    if (destination == 0u && mask == 0u && flags && usable(*flags) && metric) {
      routes.push_back({std::string(field[0]), *metric});
    }
  });
}

// proc/net/ipv6_route: "destination prefix-length source prefix-length next-hop metric refcount
// use flags interface", all in hexadecimal, no header.
void addIPv6DefaultRoutes(std::string_view content, std::vector<DefaultRoute>& routes) {
  forEachLine(content, [&](std::string_view line) {
    const std::vector<std::string_view> field = fields(line);
    if (field.size() < 10 || field[0].size() != 32) return;
    const auto prefixLength = parseUnsigned(field[1], 16);
    const auto metric = parseUnsigned(field[5], 16);
    const auto flags = parseUnsigned(field[8], 16);
    if (field[0].find_first_not_of('0') == std::string_view::npos && prefixLength == 0u && flags && usable(*flags) &&
        metric) {
      routes.push_back({std::string(field[9]), *metric});
    }
  });
}

bool isInterfaceName(std::string_view name) {
  return ZumbrilLinuxFiles::isPlainFileName(name) && name.size() <= kInterfaceNameMaximumLength;
}

// Switched up, not the loopback, and its link up: an operational state of "up", or "unknown" for
// the links that do not report one (point-to-point tunnels and modems often do not).
bool interfaceCarriesTraffic(const std::string& rootFolderPath, const std::string& interfaceName) {
  const std::string folder = "sys/class/net/" + interfaceName + "/";
  const std::optional<std::string> text = readTrimmedFile(rootFolderPath, folder + "flags");
  if (!text || text->size() < 3 || text->compare(0, 2, "0x") != 0) return false;
  const std::optional<std::uint64_t> flags = parseUnsigned(std::string_view(*text).substr(2), 16);
  if (!flags || !(*flags & kInterfaceUp) || (*flags & kInterfaceLoopback)) return false;
  const std::optional<std::string> state = readTrimmedFile(rootFolderPath, folder + "operstate");
  return !state || *state == "up" || *state == "unknown";
}

bool isWirelessWAN(const std::string& rootFolderPath, const std::string& interfaceName) {
  const std::optional<std::string> uevent = readSmallFile(rootFolderPath, "sys/class/net/" + interfaceName + "/uevent");
  bool found = false;
  if (uevent) forEachLine(*uevent, [&](std::string_view line) { found = found || line == "DEVTYPE=wwan"; });
  return found;
}

}  // namespace

std::optional<std::uint32_t> ZumbrilLinuxNetworkReachabilityProvider::reachabilityFlagsForHostName(std::string_view) {
  const std::optional<std::string> ipv4 = readSmallFile(system_.rootFolderPath, "proc/net/route");
  const std::optional<std::string> ipv6 = readSmallFile(system_.rootFolderPath, "proc/net/ipv6_route");
  if (!ipv4 && !ipv6) return std::nullopt;
  std::vector<DefaultRoute> routes;
  if (ipv4) addIPv4DefaultRoutes(*ipv4, routes);
  if (ipv6) addIPv6DefaultRoutes(*ipv6, routes);
  // The kernel takes the default route of the lowest metric; IPv4 first among equals.
  const DefaultRoute* chosen = nullptr;
  for (const DefaultRoute& route : routes) {
    if (!isInterfaceName(route.interfaceName) || !interfaceCarriesTraffic(system_.rootFolderPath, route.interfaceName)) {
      continue;
    }
    if (chosen == nullptr || route.metric < chosen->metric) chosen = &route;
  }
  if (chosen == nullptr) return 0u;
  std::uint32_t flags = kZumbrilReachabilityFlagReachable;
  if (isWirelessWAN(system_.rootFolderPath, chosen->interfaceName)) flags |= kZumbrilReachabilityFlagCellularPath;
  return flags;
}
