#pragma once
// The compact form of the store's encoding, for the rows of the store's file: the same values,
// without writing twice what a row repeats.
//
// Layout: the version byte kVersionCompact, the version byte of the plain encoding it stands for
// (1, or 2 with list references), then that encoding's value with two changes:
//   - every text (a string, a data, a dictionary key) is a LEB128 h, then for an even h the h / 2
//     bytes of a new text; an odd h stands for the (h - 1) / 2-th new text of the row at least
//     kMinimumSharedBytes long, counted from 0 in the order they come;
//   - a real or a date may be tag 12 (a real) or 13 (a date) and a LEB128 n, standing for the
//     n-th 8-byte number the row spelt out (reals and dates in one count, from 0).
// A stored request repeats its value names, keys, readings and dates many times (a batch of them
// the more so): written once each, a row takes about a third of its plain size.
// Expanding is total, and bounded: a row that would expand past kMaximumCompactedBytes is refused,
// and so a row that large is written plain.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ZMStoreEncoding {

inline constexpr std::uint8_t kVersionCompact = 3;
// Shorter texts are spelt out each time: a reference would not be shorter.
inline constexpr std::size_t kMinimumSharedBytes = 3;
// The largest plain encoding written compact (and so the most a compact row expands to).
inline constexpr std::size_t kMaximumCompactedBytes = std::size_t{64} << 20;

// The compact form of plain encoded bytes (version 1 or 2, as encode gives them), which expands to
// those bytes exactly (a text length spelt longer than needed, which encode writes only when it
// keeps a container as a row spelt it, comes back short); the bytes as they are when they are not
// such bytes, are too large, or would not be shorter.
std::string compact(std::string plain);

// The plain encoding (with its version byte) of compact bytes; nothing (and the reason) for bytes
// that are not exactly one compact value.
std::optional<std::string> expand(std::string_view compactBytes, std::string* problem = nullptr);

// Compact bytes for memory only, not for a store: besides the row's own texts, a reference may
// stand for a text of `shared` (references 0 to shared.size() - 1; the row's own follow), so that
// many values held side by side spell what they have in common once. Only expand with the same
// `shared` reads them.
std::string compact(std::string plain, const std::vector<std::string>& shared);
std::optional<std::string> expand(std::string_view compactBytes, const std::vector<std::string>& shared,
                                  std::string* problem = nullptr);
// The distinct texts the plain encoded bytes spell (strings, data and keys) that a compact form
// would share, at most `longest` bytes each, in the order they come; none for bytes that are not
// plain encoded.
std::vector<std::string> sharedTexts(std::string_view plain, std::size_t longest);

// What checkCompact finds of a value: its first tag, its count (of a container) and its nesting.
struct CompactShape {
  std::uint8_t tag = 0;
  std::size_t count = 0;
  int depth = 0;
};
// Whether compact bytes of version 1 expand to bytes that decode would take, found without
// expanding them; their shape when they do, else the reason.
bool checkCompact(std::string_view compactBytes, CompactShape& shape, std::string* problem = nullptr);

// The text held under the key at the top of compact bytes of a dictionary (bytes checkCompact
// took), found by walking them only as far as the key, nothing made; nothing when the key is not
// there or holds no text, or the bytes are not such a dictionary.
std::optional<std::string> compactTopLevelText(std::string_view compactBytes, std::string_view key);

}  // namespace ZMStoreEncoding
