/*
 * Provides bounded file reads, folder listings and strict text parsing for paths below a root
 * folder. The caller passes that root on every call, so nothing is kept between calls. File reads
 * and listings build their path with joined, and a failure comes back as an empty optional or a
 * shortened list.
 */
#include "tracker/ZumbrilLinuxFiles.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

namespace ZumbrilLinuxFiles {

namespace {

constexpr std::size_t kMaximumFileBytes = 64 * 1024;

// An empty root means the real one: "" with "proc/net/route" gives "/proc/net/route".
std::string joined(const std::string& rootFolderPath, const std::string& relativePath) {
  std::string path = rootFolderPath.empty() ? std::string("/") : rootFolderPath;
  if (path.back() != '/') path += '/';
  return path + relativePath;
}

}  // namespace

std::optional<std::string> readSmallFile(const std::string& rootFolderPath, const std::string& relativePath) {
  // Non-blocking, so that a pipe or device in the tree can never hold a reading.
  const int descriptor = ::open(joined(rootFolderPath, relativePath).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (descriptor < 0) return std::nullopt;
  std::string content;
  char buffer[4096];
  bool failed = false;
  while (content.size() < kMaximumFileBytes) {
    const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    if (count > 0) {
      // Caps the last piece: with 65000 bytes held and 4096 read, 536 are appended, reaching
      // exactly 65536.
      content.append(buffer, static_cast<std::size_t>(std::min<std::size_t>(static_cast<std::size_t>(count),
                                                                             kMaximumFileBytes - content.size())));
      continue;
    }
    // A signal interrupted the read before any data came, so it is retried rather than taken as
    // the end.
    if (count < 0 && errno == EINTR) continue;
    // EAGAIN: nothing more now; any other error: the file cannot be read.
    failed = count < 0 && errno != EAGAIN;
    break;
  }
  ::close(descriptor);
  // A real error discards even the bytes already read, so callers do not mistake a part for the
  // file.
  if (failed) return std::nullopt;
  return content;
}

std::optional<std::string> readTrimmedFile(const std::string& rootFolderPath, const std::string& relativePath) {
  std::optional<std::string> content = readSmallFile(rootFolderPath, relativePath);
  if (!content) return std::nullopt;
  // Copied into a string because the view points into content, which is destroyed on return.
  return std::string(trimmed(*content));
}

std::vector<std::string> sortedFolderEntries(const std::string& rootFolderPath, const std::string& relativePath) {
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator entries(joined(rootFolderPath, relativePath), error);
  if (error) return names;
  for (const auto end = std::filesystem::directory_iterator(); entries != end; entries.increment(error)) {
    if (error) break;
    names.push_back(entries->path().filename().string());
  }
  // Folder order is unspecified, so sorting makes it repeatable; by character, "eth10" comes
  // before "eth2".
  std::sort(names.begin(), names.end());
  return names;
}

bool isPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // For " up\n" first is 1 and the last kept index is 2, giving a length of 2.
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::optional<std::uint64_t> parseUnsigned(std::string_view text, int base) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Overflow sets error, and an early stop means a stray character: "12a" stops at the a in base
  // 10, "0x10" at the x in base 16.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace ZumbrilLinuxFiles
