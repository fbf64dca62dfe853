#include "tracker/ZumbrilLinuxReadings.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "platform/ZMText.hpp"
#include "tracker/ZumbrilLinuxFiles.hpp"

using ZumbrilLinuxFiles::parseUnsigned;
using ZumbrilLinuxFiles::readTrimmedFile;
using ZumbrilLinuxFiles::sortedFolderEntries;
using ZumbrilLinuxFiles::trimmed;

namespace {

// Non-empty, well-formed UTF-8 text; nil otherwise.
ZMObject textOrNil(std::string_view text) {
  if (text.empty() || !ZMText::isValidUTF8(text)) return nullptr;
  return ZMObject(text);
}

// uname's fields, when the call succeeds.
struct SystemName {
  ZMObject sysname;
  ZMObject release;
  ZMObject machine;
};

// Size is deduced from the array, so the scan stops at the field's end even when it holds no
// terminator. An empty or non-UTF-8 field becomes nil on its own, leaving the other fields usable.
template <std::size_t Size>
ZMObject unameField(const char (&field)[Size]) {
  return textOrNil(std::string_view(field, strnlen(field, Size)));
}

std::optional<SystemName> systemName(const ZumbrilLinuxSystem& system) {
  struct utsname name;
  // Zeroed first so that an injected call that fills in some fields leaves the rest as empty
  // strings, which unameField turns into nil, not stack garbage.
  std::memset(&name, 0, sizeof name);
  const int result = system.systemNameCall ? system.systemNameCall(name) : ::uname(&name);
  if (result != 0) return std::nullopt;
  return SystemName{unameField(name.sysname), unameField(name.release), unameField(name.machine)};
}

// An injected lookup replaces the process environment entirely: when it finds nothing, getenv is
// not tried. A variable that is set but empty comes back as an empty string, so callers must test
// for both cases. The text is copied because getenv's pointer can go stale when the environment
// changes.
std::optional<std::string> environmentValue(const ZumbrilLinuxSystem& system, const char* name) {
  if (system.environmentLookup) return system.environmentLookup(name);
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// One value of an os-release file: unquoted, or in single or double quotes (where a backslash
// escapes the next character). Nothing for an unterminated quote.
std::optional<std::string> osReleaseValue(std::string_view raw) {
  raw = trimmed(raw);
  // Unquoted text is taken as it stands, inner spaces included. An empty value gives an empty
  // string here, and osReleaseEntry then makes it nil.
  if (raw.empty() || (raw.front() != '"' && raw.front() != '\'')) return std::string(raw);
  const char quote = raw.front();
  std::string value;
  for (std::size_t index = 1; index < raw.size(); ++index) {
    const char character = raw[index];
    // The closing quote must be the last character: "ab" in quotes gives ab, but further text
    // after the closing quote makes the value malformed.
    if (character == quote) return index + 1 == raw.size() ? std::optional<std::string>(value) : std::nullopt;
    // Only double quotes honour the backslash; within single quotes it is an ordinary character.
    // Skipping the escaped character here keeps an escaped quote from ending the value.
    if (quote == '"' && character == '\\' && index + 1 < raw.size()) {
      value += raw[++index];
      continue;
    }
    value += character;
  }
  return std::nullopt;
}

// The value of key in the os-release file (etc/os-release, else usr/lib/os-release); nil when
// absent, empty or malformed.
ZMObject osReleaseEntry(const ZumbrilLinuxSystem& system, std::string_view key) {
  std::optional<std::string> content = ZumbrilLinuxFiles::readSmallFile(system.rootFolderPath, "etc/os-release");
  // The second file is a fallback for an unreadable first one, not a supplement: a key missing
  // from a readable etc/os-release is not looked up there.
  if (!content) content = ZumbrilLinuxFiles::readSmallFile(system.rootFolderPath, "usr/lib/os-release");
  if (!content) return nullptr;
  std::string_view rest(*content);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = trimmed(rest.substr(0, end));
    // Advance before the checks below, since their continue would otherwise loop on the same line.
    // A last line without a newline leaves rest empty and ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t equals = line.find('=');
    if (line.empty() || line.front() == '#' || equals == std::string_view::npos) continue;
    if (trimmed(line.substr(0, equals)) != key) continue;
    std::optional<std::string> value = osReleaseValue(line.substr(equals + 1));
    // The first line with the key decides: a malformed value gives nil without looking at later
    // lines.
    return value ? textOrNil(*value) : nullptr;
  }
  return nullptr;
}

// The 128-bit machine id of etc/machine-id (32 hexadecimal digits); nothing when absent, not
// yet initialised or all zero.
std::optional<std::array<std::uint8_t, 16>> machineId(const ZumbrilLinuxSystem& system) {
  const std::optional<std::string> text = readTrimmedFile(system.rootFolderPath, "etc/machine-id");
  // The exact length guarantees that each substr below yields two characters; index 3, for
  // example, reads characters 6 and 7.
  if (!text || text->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  bool allZero = true;
  for (std::size_t index = 0; index < bytes.size(); ++index) {
    const std::optional<std::uint64_t> byte = parseUnsigned(std::string_view(*text).substr(index * 2, 2), 16);
    if (!byte) return std::nullopt;
    bytes[index] = static_cast<std::uint8_t>(*byte);
    allZero = allZero && *byte == 0;
  }
  if (allZero) return std::nullopt;
  return bytes;
}

// Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 digits and 4 dashes make the
// 36 reserved characters.
std::string upperCaseUUIDText(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t index = 0; index < bytes.size(); ++index) {
    if (index == 4 || index == 6 || index == 8 || index == 10) text += '-';
    text += kDigits[bytes[index] >> 4];
    text += kDigits[bytes[index] & 0x0F];
  }
  return text;
}

// "WxH" or "WxHi" (an interlaced mode) with positive whole numbers.
std::optional<ZumbrilScreenNativeBounds> parseMode(std::string_view mode) {
  const std::size_t cross = mode.find('x');
  if (cross == std::string_view::npos) return std::nullopt;
  std::string_view height = mode.substr(cross + 1);
  // The interlace mark has to go before the number is parsed: "1920x1080i" gives 1920 by 1080.
  if (!height.empty() && height.back() == 'i') height.remove_suffix(1);
  const std::optional<std::uint64_t> width = parseUnsigned(mode.substr(0, cross), 10);
  const std::optional<std::uint64_t> heightNumber = parseUnsigned(height, 10);
  if (!width || !heightNumber || *width == 0 || *heightNumber == 0) return std::nullopt;
  return ZumbrilScreenNativeBounds{static_cast<double>(*width), static_cast<double>(*heightNumber)};
}

std::optional<std::uint64_t> readUnsignedFile(const ZumbrilLinuxSystem& system, const std::string& relativePath) {
  const std::optional<std::string> text = readTrimmedFile(system.rootFolderPath, relativePath);
  return text ? parseUnsigned(*text, 10) : std::nullopt;
}

// True for empty text, so callers check the length as well. The explicit ranges keep the answer
// independent of the C locale, unlike isalpha.
bool isAsciiLetters(std::string_view text) {
  for (const char character : text) {
    if (!((character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z'))) return false;
  }
  return true;
}

bool isAsciiDigits(std::string_view text) {
  for (const char character : text) {
    if (character < '0' || character > '9') return false;
  }
  return true;
}

}  // namespace

// Device

ZMObject ZumbrilLinuxDeviceProvider::systemNameString() {
  if (ZMObject name = osReleaseEntry(system_, "NAME")) return name;
  const std::optional<SystemName> uname = systemName(system_);
  return uname ? uname->sysname : nullptr;
}

// The fallback is decided per value, so a distribution name from os-release can be paired with a
// kernel release when VERSION_ID is absent.
ZMObject ZumbrilLinuxDeviceProvider::systemVersionString() {
  if (ZMObject version = osReleaseEntry(system_, "VERSION_ID")) return version;
  const std::optional<SystemName> uname = systemName(system_);
  return uname ? uname->release : nullptr;
}

ZMObject ZumbrilLinuxDeviceProvider::identifierForVendorUUIDString(const ZMObject& bundleIdentifierString) {
  if (!bundleIdentifierString.isString() || bundleIdentifierString.stringValue().empty()) return nullptr;
  const std::optional<std::array<std::uint8_t, 16>> key = machineId(system_);
  if (!key) return nullptr;
  const std::string& message = bundleIdentifierString.stringValue();
  // Sized for the largest digest OpenSSL can produce; SHA-256 fills 32 bytes, of which the first
  // 16 are kept.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digestLength = 0;
  if (HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()), reinterpret_cast<const unsigned char*>(message.data()),
           message.size(), digest.data(), &digestLength) == nullptr ||
      digestLength < 16) {
    return nullptr;
  }
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), digest.data(), bytes.size());
  // The high half of byte 6 becomes 4 and the low half is kept: 0xB7 becomes 0x47.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // The top two bits of byte 8 become 10, so 0xE5 becomes 0xA5 and the first digit of the fourth
  // group is 8, 9, A or B.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return ZMObject(upperCaseUUIDText(bytes));
}

// Sorted entries make the choice repeatable when there are several batteries. A missing type file
// skips the entry, whereas a missing present file does not, since only the text "0" rules a
// battery out.
float ZumbrilLinuxDeviceProvider::batteryLevel() {
  for (const std::string& name : sortedFolderEntries(system_.rootFolderPath, "sys/class/power_supply")) {
    const std::string folder = "sys/class/power_supply/" + name + "/";
    if (readTrimmedFile(system_.rootFolderPath, folder + "type") != std::optional<std::string>("Battery")) continue;
    // A slot whose battery is taken out says so.
    if (readTrimmedFile(system_.rootFolderPath, folder + "present") == std::optional<std::string>("0")) continue;
    const std::optional<std::uint64_t> capacity = readUnsignedFile(system_, folder + "capacity");
    // An unreadable or out-of-range capacity moves on to the next battery; it is not clamped. A
    // capacity of 57 gives 0.57.
    if (!capacity || *capacity > 100) continue;
    return static_cast<float>(*capacity) / 100.0f;
  }
  return -1.0f;
}

// Screen

std::optional<ZumbrilScreenNativeBounds> ZumbrilLinuxScreenProvider::nativeBounds() {
  for (const std::string& name : sortedFolderEntries(system_.rootFolderPath, "sys/class/drm")) {
    const std::string folder = "sys/class/drm/" + name + "/";
    if (readTrimmedFile(system_.rootFolderPath, folder + "status") != std::optional<std::string>("connected")) continue;
    const std::optional<std::string> modes = readTrimmedFile(system_.rootFolderPath, folder + "modes");
    // The first connected display decides: if its modes are missing or its first line cannot be
    // parsed, the answer is nothing, and later displays are not tried.
    if (!modes) return std::nullopt;
    return parseMode(trimmed(std::string_view(*modes).substr(0, modes->find('\n'))));
  }
  return std::nullopt;
}

std::optional<double> ZumbrilLinuxScreenProvider::brightness() {
  for (const std::string& name : sortedFolderEntries(system_.rootFolderPath, "sys/class/backlight")) {
    const std::string folder = "sys/class/backlight/" + name + "/";
    const std::optional<std::uint64_t> level = readUnsignedFile(system_, folder + "brightness");
    const std::optional<std::uint64_t> maximum = readUnsignedFile(system_, folder + "max_brightness");
    // Ruling out a zero maximum prevents a division by zero, and ruling out a level above it keeps
    // the result within 0 to 1. A level of 300 with a maximum of 1200 gives 0.25.
    if (!level || !maximum || *maximum == 0 || *level > *maximum) continue;
    return static_cast<double>(*level) / static_cast<double>(*maximum);
  }
  return std::nullopt;
}

// Locale

std::optional<std::string> ZumbrilLanguageTagFromLocaleName(std::string_view localeName) {
  // language[_territory][.codeset][@modifier]
  const std::size_t modifierStart = localeName.find('@');
  const std::string_view modifier =
      modifierStart == std::string_view::npos ? std::string_view() : localeName.substr(modifierStart + 1);
  // The modifier is cut off first, then the codeset, so "C.UTF-8" is also recognised as "C" below.
  // When a separator is absent, find returns npos and substr keeps the whole text.
  std::string_view name = localeName.substr(0, modifierStart);
  name = name.substr(0, name.find('.'));
  if (name == "C" || name == "POSIX") return std::nullopt;
  const std::size_t underscore = name.find('_');
  const std::string_view language = name.substr(0, underscore);
  const std::string_view territory =
      underscore == std::string_view::npos ? std::string_view() : name.substr(underscore + 1);
  if (language.size() < 2 || language.size() > 3 || !isAsciiLetters(language)) return std::nullopt;
  // Testing for the underscore itself makes "en_" malformed, while plain "en" passes. Three digits
  // allow region codes such as "es_419", which gives "es-419".
  if (underscore != std::string_view::npos &&
      !((territory.size() == 2 && isAsciiLetters(territory)) || (territory.size() == 3 && isAsciiDigits(territory)))) {
    return std::nullopt;
  }
  std::string tag = ZMText::asciiLowercase(language);
  // The two script modifiers in use; the others (such as "euro") say nothing about the language.
  if (modifier == "latin") tag += "-Latn";
  if (modifier == "cyrillic") tag += "-Cyrl";
  // The territory is appended after the script because BCP 47 puts the script subtag before the
  // region.
  if (!territory.empty()) tag += "-" + ZMText::asciiUppercase(territory);
  return tag;
}

// Collects locale names first, then converts them in order of preference, dropping those that have
// no tag. Duplicates stay: "en_US:en_US.UTF-8" gives "en-US" twice.
std::vector<std::string> ZumbrilLinuxLocaleProvider::preferredLanguages() {
  std::vector<std::string> names;
  // The first variable that is set and not empty decides, as for the message catalogues.
  if (const std::optional<std::string> list = environmentValue(system_, "LANGUAGE"); list && !list->empty()) {
    std::string_view rest(*list);
    while (true) {
      const std::size_t colon = rest.find(':');
      // Empty items are skipped, so "de_DE::en" yields two names.
      if (!rest.substr(0, colon).empty()) names.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest = rest.substr(colon + 1);
    }
  } else {
    // The choice is made before conversion: with LC_ALL set to "C" and LANG to "de_DE", the result
    // is an empty list, not German.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      if (std::optional<std::string> value = environmentValue(system_, variable); value && !value->empty()) {
        names.push_back(std::move(*value));
        break;
      }
    }
  }
  std::vector<std::string> tags;
  for (const std::string& name : names) {
    if (std::optional<std::string> tag = ZumbrilLanguageTagFromLocaleName(name)) tags.push_back(std::move(*tag));
  }
  return tags;
}

// Machine model

ZMObject ZumbrilLinuxMachineModelProvider::hardwareMachineModelIdString() {
  std::lock_guard<std::mutex> lock(machineMutex_);
  if (machine_.isNil()) {
    const std::optional<SystemName> uname = systemName(system_);
    if (uname) machine_ = uname->machine;
  }
  return machine_;
}
