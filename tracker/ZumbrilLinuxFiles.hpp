#pragma once
// File helpers of the Linux readers: small files below a root folder, and folder listings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ZumbrilLinuxFiles {

// The file at rootFolderPath/relativePath, at most 64 KiB of it; nothing when it cannot be
// opened or read. Never waits: a special file that has nothing to read gives what it had.
std::optional<std::string> readSmallFile(const std::string& rootFolderPath, const std::string& relativePath);
// The same with white space removed at both ends.
std::optional<std::string> readTrimmedFile(const std::string& rootFolderPath, const std::string& relativePath);

// The names in rootFolderPath/relativePath, sorted; empty when it cannot be listed.
std::vector<std::string> sortedFolderEntries(const std::string& rootFolderPath, const std::string& relativePath);

// True for a name that stays one path component: not empty, ".", "..", and without "/" or NUL.
bool isPlainFileName(std::string_view name);

std::string_view trimmed(std::string_view text);

// A decimal or hexadecimal number made of digits only (no sign, no blank, no prefix).
std::optional<std::uint64_t> parseUnsigned(std::string_view text, int base);

}  // namespace ZumbrilLinuxFiles
