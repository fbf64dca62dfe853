// The Linux readers on fixture trees: present, absent and malformed files and environments.

#include "tracker/ZumbrilLinuxReadings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "testing/ZMTemporaryDirectory.hpp"

namespace {

using Environment = std::map<std::string, std::string>;

// A fixture tree below a temporary root, with a scripted environment and uname.
class LinuxTree {
 public:
  // The path must have no leading slash: std::filesystem's "/" drops the left side when the right
  // one is absolute, and the file would land outside the temporary root. Binary mode keeps the
  // bytes as given, which the malformed fixtures depend on. Writing a path again replaces its
  // content, and the returned reference allows chaining.
  LinuxTree& write(const std::string& relativePath, const std::string& content) {
    const std::filesystem::path path = std::filesystem::path(root_->path()) / relativePath;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return *this;
  }

  // uname answers with these fields, or fails when unameFails is set.
  std::string sysname = "Linux";
  // Doubles as the expected version in the operating system cases whose os-release gives no usable
  // VERSION_ID, so a change here must be made in that table too.
  std::string release = "6.1.0-18-amd64";
  std::string machine = "x86_64";
  bool unameFails = false;
  // Stands in for the process environment as a whole: the lookup reads this map alone, so the
  // variables of the machine running the tests have no influence.
  Environment environment;

  // Takes a snapshot: both callbacks hold copies, so fields set on the tree afterwards don't reach
  // a system already handed out. Set the fields first, then call this. Files are different, since
  // they are looked up below the shared root folder.
  ZumbrilLinuxSystem system() const {
    ZumbrilLinuxSystem system;
    system.rootFolderPath = root_->path();
    // An unset variable gives nullopt while one set to "" gives an empty string, so a reader can
    // tell the two apart. The name becomes a std::string because this map's default comparison
    // can't search by string_view.
    system.environmentLookup = [environment = environment](std::string_view name) -> std::optional<std::string> {
      const auto found = environment.find(std::string(name));
      if (found == environment.end()) return std::nullopt;
      return found->second;
    };
    // Copying the whole tree also copies its shared root pointer, so the temporary folder lives at
    // least as long as this callback. A failure returns -1 as the real uname does and leaves the
    // caller's struct untouched; a success fills just these three fields.
    system.systemNameCall = [*this](struct utsname& name) {
      if (unameFails) return -1;
      copy(name.sysname, sysname);
      copy(name.release, release);
      copy(name.machine, machine);
      return 0;
    };
    return system;
  }

 private:
  // Size is deduced from the field, so the length of utsname's arrays is nowhere assumed. Text
  // that is too long is cut to Size - 1 bytes, and the zero fill keeps the result terminated: a
  // 65-byte field holds at most 64 characters.
  template <std::size_t Size>
  static void copy(char (&field)[Size], const std::string& text) {
    std::memset(field, 0, Size);
    std::memcpy(field, text.data(), std::min(text.size(), Size - 1));
  }

  // Shared, so that a copy of the tree names the same folder.
  std::shared_ptr<ZMTemporaryDirectory> root_ = std::make_shared<ZMTemporaryDirectory>();
};

// Lets the case tables write nullptr for an expected nil, which is a default-constructed ZMObject
// here.
ZMObject text(const char* value) { return value ? ZMObject(value) : ZMObject(); }

// Operating system

struct OperatingSystemCase {
  const char* name;
  // The entire content of the file, so that a case can hold broken lines; "" would create an empty
  // file, which is not the same as none.
  const char* etcOsRelease;     // nullptr: no file
  const char* usrLibOsRelease;  // nullptr: no file
  bool unameFails;
  const char* expectedName;     // nullptr: nil
  const char* expectedVersion;  // nullptr: nil
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of the struct's raw bytes. It has to stay in the namespace of the type it prints.
void PrintTo(const OperatingSystemCase& c, std::ostream* out) { *out << c.name; }

class OperatingSystemTest : public ::testing::TestWithParam<OperatingSystemCase> {};

// Name and version fall back separately: in WithoutVersionId the name still comes from the file
// while the version is uname's release.
TEST_P(OperatingSystemTest, NameAndVersionComeFromOsReleaseElseUname) {
  const OperatingSystemCase& c = GetParam();
  LinuxTree tree;
  if (c.etcOsRelease) tree.write("etc/os-release", c.etcOsRelease);
  if (c.usrLibOsRelease) tree.write("usr/lib/os-release", c.usrLibOsRelease);
  // Has to come before system(), which copies the flag.
  tree.unameFails = c.unameFails;
  ZumbrilLinuxDeviceProvider device(tree.system());
  EXPECT_EQ(device.systemNameString(), text(c.expectedName));
  EXPECT_EQ(device.systemVersionString(), text(c.expectedVersion));
}

// UnterminatedQuote has two unusable values, an open quote and an empty VERSION_ID, so both
// answers come from uname: "Linux" and "6.1.0-18-amd64". Escaped quotes inside a quoted value lose
// their backslashes. The closing lambda turns the case name into the test name, so names must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, OperatingSystemTest,
    ::testing::Values(
        OperatingSystemCase{"Quoted", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                                      "VERSION_ID=\"12\"\nID=debian\n",
                            nullptr, false, "Debian GNU/Linux", "12"},
        OperatingSystemCase{"Unquoted", "# comment\n\nNAME=Fedora\nVERSION_ID=39\n", nullptr, false, "Fedora", "39"},
        OperatingSystemCase{"SingleQuotesAndEscapes", "NAME='Arch Linux'\nVERSION_ID=\"a \\\"b\\\" c\"\n", nullptr,
                            false, "Arch Linux", "a \"b\" c"},
        OperatingSystemCase{"WithoutVersionId", "NAME=\"Debian GNU/Linux\"\nVERSION_CODENAME=trixie\n", nullptr, false,
                            "Debian GNU/Linux", "6.1.0-18-amd64"},
        OperatingSystemCase{"UnterminatedQuote", "NAME=\"Broken\nVERSION_ID=\n", nullptr, false, "Linux",
                            "6.1.0-18-amd64"},
        OperatingSystemCase{"UsrLibWhenEtcIsAbsent", nullptr, "NAME=Alpine\nVERSION_ID=3.19.1\n", false, "Alpine",
                            "3.19.1"},
        OperatingSystemCase{"EtcWinsOverUsrLib", "NAME=Etc\nVERSION_ID=1\n", "NAME=UsrLib\nVERSION_ID=2\n", false,
                            "Etc", "1"},
        OperatingSystemCase{"UnameWithoutOsRelease", nullptr, nullptr, false, "Linux", "6.1.0-18-amd64"},
        OperatingSystemCase{"NothingAtAll", nullptr, nullptr, true, nullptr, nullptr}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Vendor identifier

constexpr const char* kMachineId = "0123456789abcdef0123456789abcdef\n";

TEST(LinuxVendorIdentifierTest, IsTheHmacOfTheBundleIdentifierKeyedWithTheMachineId) {
  LinuxTree tree;
  tree.write("etc/machine-id", kMachineId);
  ZumbrilLinuxDeviceProvider device(tree.system());
  // HMAC-SHA256(key = the 16 bytes of the machine id, message = "com.example.app"), first 16
  // bytes, marked as a version 4 UUID; worked out apart from the library.
  EXPECT_EQ(device.identifierForVendorUUIDString("com.example.app"), ZMObject("B41439F7-AB76-403F-8C74-75B4EAA8FD76"));
  // Stable for one app, different for another; the machine id never shows through.
  EXPECT_EQ(device.identifierForVendorUUIDString("com.example.app"), device.identifierForVendorUUIDString("com.example.app"));
  const ZMObject other = device.identifierForVendorUUIDString("com.example.other");
  // Fatal on purpose: the checks below read the string value, which means nothing if the
  // identifier came back nil.
  ASSERT_TRUE(other.isString());
  EXPECT_NE(other, device.identifierForVendorUUIDString("com.example.app"));
  // Pins the layout of the UUID: upper-case hex, the digit 4 opening the third group as the
  // version, and 8, 9, A or B opening the fourth as the variant.
  EXPECT_TRUE(std::regex_match(other.stringValue(),
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
  // The first eight digits of kMachineId. They contain no letters, so the search works whatever
  // case the identifier is written in.
  EXPECT_EQ(other.stringValue().find("01234567"), std::string::npos);
}

// Keeps the bundle identifier fixed and changes only the key, so an identifier derived from the
// bundle identifier alone would fail here.
TEST(LinuxVendorIdentifierTest, DiffersAcrossMachines) {
  LinuxTree first;
  first.write("etc/machine-id", kMachineId);
  LinuxTree second;
  second.write("etc/machine-id", "fedcba9876543210fedcba9876543210\n");
  EXPECT_NE(ZumbrilLinuxDeviceProvider(first.system()).identifierForVendorUUIDString("com.example.app"),
            ZumbrilLinuxDeviceProvider(second.system()).identifierForVendorUUIDString("com.example.app"));
}

// The malformed ids include one of 31 digits and one of 32 characters ending in "g", so both the
// length and the alphabet are checked.
TEST(LinuxVendorIdentifierTest, IsNilWithoutAMachineIdOrABundleIdentifier) {
  // The cast is needed because the element type of a braced list is deduced, and a bare nullptr
  // beside string literals would give two conflicting types.
  for (const char* machineId : {static_cast<const char*>(nullptr), "uninitialized\n", "00000000000000000000000000000000\n",
                                "0123456789abcdef0123456789abcde\n", "0123456789abcdef0123456789abcdeg\n"}) {
    // A new tree for each id, so that the case without a file can't find one left by another
    // round.
    LinuxTree tree;
    if (machineId) tree.write("etc/machine-id", machineId);
    EXPECT_EQ(ZumbrilLinuxDeviceProvider(tree.system()).identifierForVendorUUIDString("com.example.app"), ZMObject())
        << (machineId ? machineId : "(no file)");
  }
  LinuxTree tree;
  tree.write("etc/machine-id", kMachineId);
  ZumbrilLinuxDeviceProvider device(tree.system());
  // The machine id is valid from here on, so a nil can come only from the bundle identifier: a
  // null, an empty string and a number.
  EXPECT_EQ(device.identifierForVendorUUIDString(nullptr), ZMObject());
  EXPECT_EQ(device.identifierForVendorUUIDString(""), ZMObject());
  EXPECT_EQ(device.identifierForVendorUUIDString(42), ZMObject());
}

// Battery

struct PowerSupply {
  // Also the folder's name, and so what decides the order in which supplies are considered.
  const char* name;
  const char* type;
  // Kept as text so that a case can supply something that isn't a number.
  const char* capacity;  // nullptr: no file
  const char* present;   // nullptr: no file
};

struct BatteryCase {
  const char* name;
  std::vector<PowerSupply> supplies;
  // A fraction from 0 to 1, or -1 when no battery gives a usable level.
  float expected;
};

void PrintTo(const BatteryCase& c, std::ostream* out) { *out << c.name; }

class BatteryTest : public ::testing::TestWithParam<BatteryCase> {};

// "First" means the first usable one: a battery with a bad capacity or marked as not present is
// passed over, and the next is tried.
TEST_P(BatteryTest, LevelIsTheFirstBatteryCapacityOverAHundred) {
  LinuxTree tree;
  for (const PowerSupply& supply : GetParam().supplies) {
    const std::string folder = std::string("sys/class/power_supply/") + supply.name + "/";
    // The added newline imitates sysfs, whose attribute files end in one; the reader has to cope
    // with it.
    tree.write(folder + "type", std::string(supply.type) + "\n");
    if (supply.capacity) tree.write(folder + "capacity", std::string(supply.capacity) + "\n");
    if (supply.present) tree.write(folder + "present", std::string(supply.present) + "\n");
  }
  EXPECT_FLOAT_EQ(ZumbrilLinuxDeviceProvider(tree.system()).batteryLevel(), GetParam().expected);
}

// FirstGoodOneInNameOrder lists BAT1 before BAT0, yet BAT0 comes first by name; its "abc" is
// unusable, so BAT1's 80 gives 0.8. TakenOutBatterySkipped would give 0 if the "0" in BAT0's
// present file were ignored. A capacity of 140 is refused, not clamped to 1. A missing present
// file doesn't rule a battery out, as Full shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatteryTest,
    ::testing::Values(BatteryCase{"Present", {{"AC", "Mains", nullptr, nullptr}, {"BAT0", "Battery", "57", "1"}}, 0.57f},
                      BatteryCase{"Full", {{"BAT0", "Battery", "100", nullptr}}, 1.0f},
                      BatteryCase{"NoSupplies", {}, -1.0f},
                      BatteryCase{"MainsOnly", {{"AC", "Mains", nullptr, nullptr}}, -1.0f},
                      BatteryCase{"CapacityNotANumber", {{"BAT0", "Battery", "abc", nullptr}}, -1.0f},
                      BatteryCase{"CapacityAboveAHundred", {{"BAT0", "Battery", "140", nullptr}}, -1.0f},
                      BatteryCase{"NoCapacityFile", {{"BAT0", "Battery", nullptr, nullptr}}, -1.0f},
                      BatteryCase{"FirstGoodOneInNameOrder",
                                  {{"BAT1", "Battery", "80", nullptr}, {"BAT0", "Battery", "abc", nullptr}}, 0.8f},
                      BatteryCase{"TakenOutBatterySkipped",
                                  {{"BAT0", "Battery", "0", "0"}, {"BAT1", "Battery", "35", "1"}}, 0.35f}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Screen

struct Display {
  const char* name;
  const char* status;
  // Written without an added newline, unlike the status, because it may hold several lines or, as
  // "", an empty file.
  const char* modes;  // nullptr: no file
};

struct ScreenCase {
  const char* name;
  std::vector<Display> displays;
  // nullopt when no bounds at all are expected, as opposed to bounds of zero.
  std::optional<ZumbrilScreenNativeBounds> expected;
};

void PrintTo(const ScreenCase& c, std::ostream* out) { *out << c.name; }

class ScreenTest : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(ScreenTest, BoundsAreTheFirstModeOfTheFirstConnectedDisplay) {
  LinuxTree tree;
  // A plain file beside the display folders, which the reader must not take for a display. It also
  // means that the Headless case has a drm folder, just one with no displays in it.
  tree.write("sys/class/drm/version", "drm 1.1.0 20060810\n");
  for (const Display& display : GetParam().displays) {
    const std::string folder = std::string("sys/class/drm/") + display.name + "/";
    tree.write(folder + "status", std::string(display.status) + "\n");
    if (display.modes) tree.write(folder + "modes", display.modes);
  }
  const std::optional<ZumbrilScreenNativeBounds> bounds = ZumbrilLinuxScreenProvider(tree.system()).nativeBounds();
  // Fatal, because the block below dereferences the expected value after testing only the actual
  // one.
  ASSERT_EQ(bounds.has_value(), GetParam().expected.has_value());
  if (bounds) {
    EXPECT_EQ(bounds->width, GetParam().expected->width);
    EXPECT_EQ(bounds->height, GetParam().expected->height);
  }
}

// FirstConnectedInNameOrder creates card1 before card0 and still expects card0's 1024x768, so
// creation order doesn't count. The "i" of an interlaced mode is ignored: "1920x1080i" gives 1920
// by 1080. A zero width or a separator other than "x" gives no bounds.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScreenTest,
    ::testing::Values(
        ScreenCase{"Connected", {{"card0-HDMI-A-1", "connected", "2560x1440\n1920x1080\n"}}, ZumbrilScreenNativeBounds{2560, 1440}},
        ScreenCase{"Interlaced", {{"card0-HDMI-A-1", "connected", "1920x1080i\n"}}, ZumbrilScreenNativeBounds{1920, 1080}},
        ScreenCase{"SkipsDisconnected",
                   {{"card0-DP-1", "disconnected", ""}, {"card0-eDP-1", "connected", "1920x1200\n"}},
                   ZumbrilScreenNativeBounds{1920, 1200}},
        ScreenCase{"FirstConnectedInNameOrder",
                   {{"card1-HDMI-A-2", "connected", "800x600\n"}, {"card0-HDMI-A-1", "connected", "1024x768\n"}},
                   ZumbrilScreenNativeBounds{1024, 768}},
        ScreenCase{"Headless", {}, std::nullopt},
        ScreenCase{"OnlyDisconnected", {{"card0-DP-1", "disconnected", ""}}, std::nullopt},
        ScreenCase{"ModeWithoutX", {{"card0-HDMI-A-1", "connected", "1920-1080\n"}}, std::nullopt},
        ScreenCase{"ZeroMode", {{"card0-HDMI-A-1", "connected", "0x1080\n"}}, std::nullopt},
        ScreenCase{"NoModes", {{"card0-HDMI-A-1", "connected", ""}}, std::nullopt}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The level is brightness over maximum: 12000 / 24000 = 0.5. An unreadable backlight is passed
// over, so "abc" leads on to 3 / 4 = 0.75, while a zero maximum or a level above the maximum (11
// of 10) gives nothing.
TEST(LinuxScreenTest, BrightnessIsTheFirstReadableBacklight) {
  struct Case {
    std::vector<std::tuple<const char*, const char*, const char*>> backlights;  // name, brightness, max
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {{{"intel_backlight", "12000", "24000"}}, 0.5},
      {{{"acpi_video0", "abc", "10"}, {"intel_backlight", "3", "4"}}, 0.75},
      {{{"intel_backlight", "5", "0"}}, std::nullopt},
      {{{"intel_backlight", "11", "10"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    LinuxTree tree;
    for (const auto& [name, level, maximum] : c.backlights) {
      tree.write(std::string("sys/class/backlight/") + name + "/brightness", std::string(level) + "\n");
      tree.write(std::string("sys/class/backlight/") + name + "/max_brightness", std::string(maximum) + "\n");
    }
    // Exact comparison works because 0.5 and 0.75 have exact binary representations; a new case
    // with a ratio such as 1 / 3 should compute its expected value the same way.
    EXPECT_EQ(ZumbrilLinuxScreenProvider(tree.system()).brightness(), c.expected) << c.backlights.size();
  }
}

// Locale

struct LocaleCase {
  const char* name;
  // The complete set of variables the reader sees; those not listed count as unset.
  Environment environment;
  const char* expectedFirst;  // nullptr: no language
};

void PrintTo(const LocaleCase& c, std::ostream* out) { *out << c.name; }

class LocaleTest : public ::testing::TestWithParam<LocaleCase> {};

// Only the first language is compared, so further entries of a LANGUAGE list such as "fr:en" are
// not pinned here.
TEST_P(LocaleTest, FirstLanguageFollowsTheMessageVariablesPrecedence) {
  LinuxTree tree;
  tree.environment = GetParam().environment;
  const std::vector<std::string> languages = ZumbrilLinuxLocaleProvider(tree.system()).preferredLanguages();
  if (GetParam().expectedFirst == nullptr) {
    // The streamed front() is evaluated only when the assertion fails, that is when the list has
    // an element, so it is never called on an empty vector.
    EXPECT_TRUE(languages.empty()) << languages.front();
  } else {
    ASSERT_FALSE(languages.empty());
    EXPECT_EQ(languages.front(), GetParam().expectedFirst);
  }
}

// The cases rank LANGUAGE, LC_ALL, LC_MESSAGES, then LANG. An empty LANGUAGE is passed over, but
// LC_ALL=C.UTF-8 ends the search with no language even though LANG names one. "sr_RS.UTF-8@latin"
// loses its encoding and its modifier becomes a script between language and region: "sr-Latn-RS".
// Other modifiers are dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocaleTest,
    ::testing::Values(
        LocaleCase{"LanguageList", {{"LANGUAGE", "fr:en"}, {"LANG", "de_DE.UTF-8"}}, "fr"},
        LocaleCase{"LanguageListEmptyFirstEntry", {{"LANGUAGE", ":pt_BR:en"}}, "pt-BR"},
        LocaleCase{"EmptyLanguageFallsThrough", {{"LANGUAGE", ""}, {"LC_ALL", "en_US.UTF-8"}}, "en-US"},
        LocaleCase{"LcAllBeforeLcMessages", {{"LC_ALL", "it_IT.UTF-8"}, {"LC_MESSAGES", "es_ES"}}, "it-IT"},
        LocaleCase{"LcMessagesBeforeLang", {{"LC_MESSAGES", "es_ES"}, {"LANG", "en_GB.UTF-8"}}, "es-ES"},
        LocaleCase{"Lang", {{"LANG", "en_US.UTF-8"}}, "en-US"},
        LocaleCase{"CUtf8", {{"LC_ALL", "C.UTF-8"}, {"LANG", "en_US.UTF-8"}}, nullptr},
        LocaleCase{"Posix", {{"LANG", "POSIX"}}, nullptr},
        LocaleCase{"C", {{"LANG", "C"}}, nullptr},
        LocaleCase{"Nothing", {}, nullptr},
        LocaleCase{"ScriptModifier", {{"LANG", "sr_RS.UTF-8@latin"}}, "sr-Latn-RS"},
        LocaleCase{"OtherModifierDropped", {{"LANG", "de_DE@euro"}}, "de-DE"},
        LocaleCase{"LanguageOnly", {{"LANG", "ja"}}, "ja"},
        LocaleCase{"NumericRegion", {{"LANG", "es_419.UTF-8"}}, "es-419"},
        LocaleCase{"Malformed", {{"LANG", "english"}}, nullptr}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Machine model

TEST(LinuxMachineModelTest, IsUnamesMachineFieldWhenTheCallSucceedsAndTheTextIsUtf8) {
  LinuxTree tree;
  tree.machine = "aarch64";
  EXPECT_EQ(ZumbrilLinuxMachineModelProvider(tree.system()).hardwareMachineModelIdString(), ZMObject("aarch64"));
  // Neither byte can occur in UTF-8, so the call succeeds but its text is unusable.
  tree.machine = "\xff\xfe";
  EXPECT_EQ(ZumbrilLinuxMachineModelProvider(tree.system()).hardwareMachineModelIdString(), ZMObject());
  // Valid text again, so that the nil below can come only from the failing call. Each check builds
  // a new provider, since a provider keeps a successful answer.
  tree.machine = "aarch64";
  tree.unameFails = true;
  EXPECT_EQ(ZumbrilLinuxMachineModelProvider(tree.system()).hardwareMachineModelIdString(), ZMObject());
  // The running system answers through the real call.
  EXPECT_TRUE(ZumbrilLinuxMachineModelProvider(ZumbrilLinuxSystem::current()).hardwareMachineModelIdString().isString());
}

TEST(LinuxMachineModelTest, AsksUnameOnceAndAgainOnlyAfterAFailedCall) {
  LinuxTree tree;
  tree.machine = "x86_64";
  int calls = 0;
  bool failsBool = true;
  ZumbrilLinuxSystem system = tree.system();
  // The init-capture copies the original callback before the assignment replaces it, so call
  // doesn't refer back to this lambda. The counter and the switch are captured by reference, which
  // lets the test change them after the provider has its own copy.
  system.systemNameCall = [&, call = system.systemNameCall](struct utsname& name) {
    ++calls;
    return failsBool ? -1 : call(name);
  };
  ZumbrilLinuxMachineModelProvider provider(system);
  EXPECT_EQ(provider.hardwareMachineModelIdString(), ZMObject());
  failsBool = false;
  for (int ask = 0; ask < 3; ++ask) EXPECT_EQ(provider.hardwareMachineModelIdString(), ZMObject("x86_64"));
  // One failed call and one successful call; the second and third asks of the loop are answered
  // from what the provider kept.
  EXPECT_EQ(calls, 2);
}

// Network

constexpr const char* kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Builds one row in the column order of kRouteHeader, separated by tabs. Destination, flags and
// mask are hex text, but the metric is decimal.
std::string ipv4Route(const char* interfaceName, const char* destination, const char* flags, int metric,
                      const char* mask) {
  return std::string(interfaceName) + "\t" + destination + "\t010200C0\t" + flags + "\t0\t0\t" + std::to_string(metric) +
         "\t" + mask + "\t0\t0\t0\n";
}
// A default route is one whose destination and mask are both zero.
std::string ipv4DefaultRoute(const char* interfaceName, int metric = 100) {
  return ipv4Route(interfaceName, "00000000", "0003", metric, "00000000");
}
// Unlike the IPv4 table, this one has no header, separates its columns with spaces, puts the
// interface last and writes the metric in hex, so "00000400" is 1024.
std::string ipv6Route(const char* destination, const char* prefixLength, const char* metric, const char* flags,
                      const char* interfaceName) {
  return std::string(destination) + " " + prefixLength + " 00000000000000000000000000000000 00 " +
         "fd000000000000000000000000000001 " + metric + " 00000001 00000000 " + flags + "     " + interfaceName + "\n";
}
constexpr const char* kZeroAddress = "00000000000000000000000000000000";

// An interface: its flags word, operational state and device type.
void addInterface(LinuxTree& tree, const std::string& name, const char* flags, const char* operstate,
                  const char* devtype = nullptr) {
  tree.write("sys/class/net/" + name + "/flags", std::string(flags) + "\n");
  tree.write("sys/class/net/" + name + "/operstate", std::string(operstate) + "\n");
  // The uevent file exists for each added interface, but DEVTYPE only where one is given. That
  // line is what sets wwan0 apart from ppp0, which has the same operational state and is expected
  // to count as reachable but not cellular.
  std::string uevent = "INTERFACE=" + name + "\nIFINDEX=2\n";
  if (devtype) uevent += std::string("DEVTYPE=") + devtype + "\n";
  tree.write("sys/class/net/" + name + "/uevent", uevent);
}

std::optional<std::uint32_t> flagsOf(const LinuxTree& tree) {
  return ZumbrilLinuxNetworkReachabilityProvider(tree.system()).reachabilityFlagsForHostName("example.com");
}

constexpr std::uint32_t kReachable = kZumbrilReachabilityFlagReachable;
// Includes the reachable bit, so a cellular path is expected to report both.
constexpr std::uint32_t kCellular = kZumbrilReachabilityFlagReachable | kZumbrilReachabilityFlagCellularPath;

struct NetworkCase {
  const char* name;
  // An empty string still writes the header, giving a table without routes; "-" leaves the file
  // out.
  std::string ipv4Routes;  // after the header; "-": no file
  std::string ipv6Routes;  // "-": no file
  // 0 means that a table was there but held no usable default route; nullopt means that there was
  // no table to judge by.
  std::optional<std::uint32_t> expected;
};

void PrintTo(const NetworkCase& c, std::ostream* out) { *out << c.name; }

class NetworkTest : public ::testing::TestWithParam<NetworkCase> {};

// The same six interfaces serve all cases, and the routes alone vary. eth1's flags lack the lowest
// bit that eth0's 0x1003 has set; wlan0 has that bit, but its state is "dormant"; the "unknown"
// state of wwan0 and ppp0 is accepted.
TEST_P(NetworkTest, FlagsComeFromTheDefaultRouteOverAnInterfaceThatIsUp) {
  LinuxTree tree;
  addInterface(tree, "lo", "0x9", "unknown");
  addInterface(tree, "eth0", "0x1003", "up");
  addInterface(tree, "eth1", "0x1002", "down");
  addInterface(tree, "wlan0", "0x1003", "dormant");
  addInterface(tree, "wwan0", "0x1091", "unknown", "wwan");
  addInterface(tree, "ppp0", "0x10d1", "unknown");
  if (GetParam().ipv4Routes != "-") tree.write("proc/net/route", kRouteHeader + GetParam().ipv4Routes);
  if (GetParam().ipv6Routes != "-") tree.write("proc/net/ipv6_route", GetParam().ipv6Routes);
  EXPECT_EQ(flagsOf(tree), GetParam().expected);
}

// Looks like a default route by its zero destination and prefix, but runs over loopback with the
// highest metric the column can hold. It must neither count as a connection nor hide a real route.
const std::string kLoopbackUnreachable = ipv6Route(kZeroAddress, "00", "ffffffff", "00200200", "lo");

// The metric cases list the 700 route first, so taking the first row would fail: 100 wins
// whichever interface has it. In MalformedLinesIgnored, substr(0, 20) cuts eth0's row inside the
// gateway column; accepting that row could give plain reachable, whereas the intact wwan0 row
// gives cellular. Ipv6WirelessWan shows that one missing table is no obstacle; only with both
// missing is the answer nullopt.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkTest,
    ::testing::Values(
        NetworkCase{"EthernetDefaultRoute",
                    ipv4DefaultRoute("eth0") + ipv4Route("eth0", "000200C0", "0001", 100, "00FFFFFF"),
                    kLoopbackUnreachable, kReachable},
        NetworkCase{"WirelessWanDefaultRoute", ipv4DefaultRoute("wwan0"), "", kCellular},
        NetworkCase{"PointToPointWithoutStateCounts", ipv4DefaultRoute("ppp0"), "", kReachable},
        NetworkCase{"LowestMetricDecidesEthernet", ipv4DefaultRoute("wwan0", 700) + ipv4DefaultRoute("eth0", 100), "",
                    kReachable},
        NetworkCase{"LowestMetricDecidesWirelessWan", ipv4DefaultRoute("eth0", 700) + ipv4DefaultRoute("wwan0", 100),
                    "", kCellular},
        NetworkCase{"Ipv6OnlyDefaultRoute", "", ipv6Route(kZeroAddress, "00", "00000400", "00000003", "eth0"),
                    kReachable},
        NetworkCase{"Ipv6WirelessWan", "-", ipv6Route(kZeroAddress, "00", "00000400", "00000003", "wwan0"), kCellular},
        NetworkCase{"InterfaceSwitchedDown", ipv4DefaultRoute("eth1"), "", 0u},
        NetworkCase{"LinkNotUp", ipv4DefaultRoute("wlan0"), "", 0u},
        NetworkCase{"UnknownInterface", ipv4DefaultRoute("eth9"), "", 0u},
        NetworkCase{"InterfaceNameLeavingTheFolder", ipv4DefaultRoute("../eth0"), "", 0u},
        NetworkCase{"LoopbackOnly", ipv4DefaultRoute("lo"), kLoopbackUnreachable, 0u},
        NetworkCase{"OnlySubnetRoutes", ipv4Route("eth0", "000200C0", "0001", 100, "00FFFFFF"),
                    ipv6Route("fd000000000000000000000000000000", "40", "00000100", "00000001", "eth0"), 0u},
        NetworkCase{"RouteNotUp", ipv4Route("eth0", "00000000", "0002", 100, "00000000"), "", 0u},
        NetworkCase{"RejectRoute", "", ipv6Route(kZeroAddress, "00", "00000400", "00000201", "eth0"), 0u},
        NetworkCase{"MalformedLinesIgnored",
                    "garbage\neth0\tzz\t0\t0003\n" + ipv4DefaultRoute("eth0").substr(0, 20) + "\n" +
                        ipv4DefaultRoute("wwan0"),
                    "short line\n", kCellular},
        NetworkCase{"NoRouteTables", "-", "-", std::nullopt}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
