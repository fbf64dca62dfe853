/*
 * Converts between bytes and Base64 text by packing each group of three bytes into a 24-bit number
 * and cutting it into four 6-bit digits, or the reverse. Both encode overloads share one template,
 * and decode gives up at the first group it cannot accept.
 */
#include "platform/ZMBase64.hpp"

namespace ZMBase64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // Also the answer for '=', which is how decode rejects padding anywhere but at the end.
  return -1;
}

template <class Bytes>
std::string encodeBytes(const Bytes& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Goes through unsigned char so that a char above 127 is not sign-extended into the other bytes
  // of the chunk.
  auto byteAt = [&bytes](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned chunk = (byteAt(i) << 16) | (byteAt(i + 1) << 8) | byteAt(i + 2);
    out.push_back(kAlphabet[(chunk >> 18) & 63]);
    out.push_back(kAlphabet[(chunk >> 12) & 63]);
    out.push_back(kAlphabet[(chunk >> 6) & 63]);
    out.push_back(kAlphabet[chunk & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left, and the missing ones count as zero: the single byte 0x4D gives
    // digits 19 and 16, hence "TQ==".
    unsigned chunk = byteAt(i) << 16;
    if (rest == 2) chunk |= byteAt(i + 1) << 8;
    out.push_back(kAlphabet[(chunk >> 18) & 63]);
    out.push_back(kAlphabet[(chunk >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(chunk >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace

std::string encode(const ZMBytes& bytes) { return encodeBytes(bytes); }
std::string encode(std::string_view bytes) { return encodeBytes(bytes); }

// Empty text decodes to empty bytes, not to nothing. "TR==" is refused: its chunk is 0x4D1000,
// whose low 16 bits are not zero.
std::optional<ZMBytes> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  ZMBytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int padding = 0;
    if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    unsigned chunk = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Padding positions add zero bits, so the chunk is 24 bits wide in every case.
      int v = (k >= 4 - static_cast<std::size_t>(padding)) ? 0 : valueOf(text[i + k]);
      if (v < 0) return std::nullopt;
      chunk = (chunk << 6) | static_cast<unsigned>(v);
    }
    // Canonical form: the bits that padding leaves over are zero.
    if ((padding == 1 && (chunk & 0xFF) != 0) || (padding == 2 && (chunk & 0xFFFF) != 0)) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(chunk >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(chunk >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(chunk));
  }
  return out;
}

}  // namespace ZMBase64
