// Base64 in its standard and URL-safe forms, written out here so its strictness is ours to define
// rather than a library's.
#include "base/base64.h"

#include <algorithm>
#include <cstdint>

namespace orvane::base {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for everything outside the alphabet, '=' included, which is how the standard decoder
// turns down padding in the wrong place.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// '+' and '/' have to be turned away before the call to sextet, which would accept them as 62 and
// 63.
int urlSextet(char c) {
  if (c == '-') return 62;
  if (c == '_') return 63;
  if (c == '+' || c == '/') return -1;
  return sextet(c);
}

}  // namespace

std::optional<std::string> DecodeBase64Strict(std::string_view text) {
  std::string chars;
  chars.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') chars.push_back(c);
  }
  // Checked after the line breaks are dropped, so wrapped text is measured by its real characters:
  // "YW\r\nJj" counts as 4.
  if (chars.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(chars.size() / 4 * 3);
  for (size_t i = 0; i < chars.size(); i += 4) {
    bool last = i + 4 == chars.size();
    int pad = 0;
    // Padding is recognised in the final group alone. In "YQ==YQ==" the first group keeps pad 0,
    // so its '=' reaches sextet and the text is refused.
    if (last && chars[i + 3] == '=') pad = chars[i + 2] == '=' ? 2 : 1;
    int v[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4 - pad; k++) {
      v[k] = sextet(chars[i + k]);
      if (v[k] < 0) return std::nullopt;
    }
    if (pad == 2 && chars[i + 2] != '=') return std::nullopt;
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad == 2) {
      // "YR==" gives 24 and 17, so n is 0x611000: the byte 'a' with 0x1000 left over, which is
      // refused. "YQ==" leaves zero and passes.
      if ((n & 0xFFFF) != 0) return std::nullopt;  // bits beyond the last byte
      break;
    }
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad == 1) {
      if ((n & 0xFF) != 0) return std::nullopt;
      break;
    }
    out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    size_t left = bytes.size() - i;
    // The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended over the higher
    // bits where char is signed.
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (left > 1) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (left > 2) n |= static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(left > 1 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(left > 2 ? kAlphabet[n & 63] : '=');
  }
  return out;
}

std::optional<std::string> DecodeBase64URLStrict(std::string_view text) {
  // A group of 4 characters holds 3 bytes; 2 or 3 characters over hold 1
  // or 2 bytes, a single one cannot.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  // The extra 2 covers the one or two bytes that a short final group can add.
  out.reserve(text.size() / 4 * 3 + 2);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::size_t n = std::min<std::size_t>(4, text.size() - i);
    uint32_t bits = 0;
    for (std::size_t k = 0; k < 4; k++) {
      int v = 0;
      if (k < n) {
        v = urlSextet(text[i + k]);
        if (v < 0) return std::nullopt;
      }
      // Characters absent from a short group shift in as zeros, so the bytes sit at the same bit
      // positions as in a full group and the checks below see just the real leftover bits.
      bits = (bits << 6) | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<char>(bits >> 16));
    if (n == 2) {
      if ((bits & 0xFFFF) != 0) return std::nullopt;  // bits beyond the last byte
      break;
    }
    out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (n == 3) {
      if ((bits & 0xFF) != 0) return std::nullopt;
      break;
    }
    out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

std::string EncodeBase64URL(std::string_view bytes) {
  std::string out;
  // The exact unpadded length: 1, 2 and 3 bytes give 2, 3 and 4 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t left = bytes.size() - i;
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (left > 1) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (left > 2) n |= static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kURLAlphabet[(n >> 18) & 63]);
    out.push_back(kURLAlphabet[(n >> 12) & 63]);
    // A short group simply ends early here: 1 byte leaves 2 characters and 2 bytes leave 3, the
    // lengths the decoder reads back.
    if (left > 1) out.push_back(kURLAlphabet[(n >> 6) & 63]);
    if (left > 2) out.push_back(kURLAlphabet[n & 63]);
  }
  return out;
}

}  // namespace orvane::base
