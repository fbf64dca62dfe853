#include "platform/ZMUUID.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cstring>
#include <random>

namespace {

void fillRandom(std::uint8_t* out, std::size_t length) {
  std::size_t filled = 0;
  while (filled < length) {
    ssize_t got = getrandom(out + filled, length - filled, 0);
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled < length) {
    // getrandom is unavailable (very old kernels): fall back to the C++ random device.
    std::random_device device;
    for (; filled < length; ++filled) out[filled] = static_cast<std::uint8_t>(device());
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// Random bytes for new identifiers, taken from the kernel a block at a time per thread: one system
// call per 32 identifiers instead of one each. A forked child draws afresh, so that it never hands
// out the identifiers its parent will.
class RandomBlock {
 public:
  void take(std::uint8_t* out, std::size_t length) {
    const std::uint64_t generation = forkGeneration().load(std::memory_order_relaxed);
    if (generation != generation_ || used_ + length > bytes_.size()) {
      fillRandom(bytes_.data(), bytes_.size());
      generation_ = generation;
      used_ = 0;
    }
    std::memcpy(out, bytes_.data() + used_, length);
    // Handed out once: the copy left behind is cleared.
    std::memset(bytes_.data() + used_, 0, length);
    used_ += length;
  }

 private:
  static std::atomic<std::uint64_t>& forkGeneration() {
    static std::atomic<std::uint64_t> generation{0};
    static const bool registered = [] {
      pthread_atfork(nullptr, nullptr, [] { generation.fetch_add(1, std::memory_order_relaxed); });
      return true;
    }();
    (void)registered;
    return generation;
  }

  std::array<std::uint8_t, 512> bytes_{};
  std::size_t used_ = 512;
  std::uint64_t generation_ = 0;
};

}  // namespace

ZMUUID::ZMUUID() {
  thread_local RandomBlock randomBlock;
  randomBlock.take(bytes_.data(), bytes_.size());
  bytes_[6] = static_cast<std::uint8_t>((bytes_[6] & 0x0F) | 0x40);  // version 4
  bytes_[8] = static_cast<std::uint8_t>((bytes_[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

std::optional<ZMUUID> ZMUUID::fromString(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isHyphenPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int v = hexValue(text[i]);
    if (v < 0) return std::nullopt;
    bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
    ++nibble;
  }
  return ZMUUID(bytes);
}

void ZMUUID::writeText(char* out, const char* digits) const {
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
    *out++ = digits[bytes_[i] >> 4];
    *out++ = digits[bytes_[i] & 0xF];
  }
}

std::string ZMUUID::text(const char* digits) const {
  std::string out(36, '\0');
  writeText(out.data(), digits);
  return out;
}

std::string ZMUUID::UUIDString() const { return text("0123456789ABCDEF"); }

std::array<char, 36> ZMUUID::UUIDCharacters() const {
  std::array<char, 36> characters;
  writeText(characters.data(), "0123456789ABCDEF");
  return characters;
}
std::string ZMUUID::lowercaseString() const { return text("0123456789abcdef"); }
