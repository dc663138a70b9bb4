// UTF-8 decoding and the ICU-backed Unicode helpers declared in text.h.
// Most callers pass short, mostly ASCII names, so every function first looks
// for the ASCII case and only then decodes characters or calls into ICU.
#include "base/text.h"

#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <limits>

namespace orvane::base {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Length of the leading run of ASCII bytes in s.
std::size_t AsciiPrefixLen(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & kHighBits) break;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the non-ASCII sequence at p (n >= 1 bytes available). Overlong
// forms, surrogates, values above U+10FFFF and truncated sequences are
// invalid and consume exactly one byte.
Rune DecodeMultiByte(const unsigned char* p, std::size_t n) {
  constexpr Rune kInvalid{kReplacementChar, 1};
  unsigned char b0 = p[0];
  if (b0 < 0xC2 || b0 > 0xF4) return kInvalid;
  if (b0 < 0xE0) {
    if (n < 2 || !IsContinuation(p[1])) return kInvalid;
    return Rune{static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  // The accepted range of the second byte rules out overlongs, surrogates
  // and code points past U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 == 0xE0) {
    lo = 0xA0;
  } else if (b0 == 0xED) {
    hi = 0x9F;
  } else if (b0 == 0xF0) {
    lo = 0x90;
  } else if (b0 == 0xF4) {
    hi = 0x8F;
  }
  if (n < 2 || p[1] < lo || p[1] > hi) return kInvalid;
  if (n < 3 || !IsContinuation(p[2])) return kInvalid;
  if (b0 < 0xF0) {
    return Rune{static_cast<char32_t>(((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)),
                3};
  }
  if (n < 4 || !IsContinuation(p[3])) return kInvalid;
  return Rune{static_cast<char32_t>(((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) |
                                    ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
              4};
}

inline Rune Decode(std::string_view s, std::size_t pos) {
  auto p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  if (p[0] < 0x80) return Rune{p[0], 1};
  return DecodeMultiByte(p, s.size() - pos);
}

bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char AsciiToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char AsciiToUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Applies map to every character of s; the ASCII prefix goes through
// ascii_map without decoding.
template <typename AsciiMap, typename Map>
std::string MapRunes(std::string_view s, AsciiMap&& ascii_map, Map&& map) {
  std::size_t ascii = AsciiPrefixLen(s);
  std::string out;
  // Simple case mappings almost always keep the encoded length.
  out.reserve(s.size());
  out.append(s.substr(0, ascii));
  for (char& c : out) c = ascii_map(c);
  for (std::size_t i = ascii; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(ascii_map(static_cast<char>(b)));
      ++i;
      continue;
    }
    Rune r = Decode(s, i);
    AppendRune(out, map(r.cp));
    i += r.len;
  }
  return out;
}

// The three normaliser singletons belong to ICU and live for the process.
const icu::Normalizer2* LoadNormalizer(const icu::Normalizer2* (*get)(UErrorCode&)) {
  UErrorCode ec = U_ZERO_ERROR;
  const icu::Normalizer2* n = get(ec);
  // ICU's normalisation data is built into the library; failing to load it
  // means a broken installation.
  assert(U_SUCCESS(ec) && n != nullptr);
  return n;
}

const icu::Normalizer2* NfcInstance() {
  static const icu::Normalizer2* n = LoadNormalizer(&icu::Normalizer2::getNFCInstance);
  return n;
}
const icu::Normalizer2* NfdInstance() {
  static const icu::Normalizer2* n = LoadNormalizer(&icu::Normalizer2::getNFDInstance);
  return n;
}
const icu::Normalizer2* NfkdInstance() {
  static const icu::Normalizer2* n = LoadNormalizer(&icu::Normalizer2::getNFKDInstance);
  return n;
}

std::string Normalize(const icu::Normalizer2* norm, std::string_view s) {
  std::size_t ascii = AsciiPrefixLen(s);
  // ASCII text is its own normal form in every form.
  if (ascii == s.size()) return std::string(s);
  // ICU would pass ill-formed bytes through; replace them first so that
  // each one reads as U+FFFD like everywhere else.
  std::string valid;
  std::string_view in = s;
  if (!IsValidUtf8(s.substr(ascii))) {
    valid = ToValidUtf8(s);
    in = valid;
  }
  // ICU takes 32-bit lengths; text this large is no name and stays as it is.
  if (in.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    return std::string(in);
  }
  icu::StringPiece piece(in.data(), static_cast<int32_t>(in.size()));
  UErrorCode ec = U_ZERO_ERROR;
  if (norm->isNormalizedUTF8(piece, ec) && U_SUCCESS(ec)) {
    return valid.empty() ? std::string(in) : std::move(valid);
  }
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(in.size()));
  ec = U_ZERO_ERROR;
  norm->normalizeUTF8(0, piece, sink, nullptr, ec);
  // Only an allocation failure can stop ICU on well-formed input.
  if (U_FAILURE(ec)) return std::string(in);
  return out;
}

}  // namespace

Rune DecodeRune(std::string_view s, std::size_t pos) {
  assert(pos < s.size());
  return Decode(s, pos);
}

void AppendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
  char buf[4];
  std::size_t n;
  if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

std::u32string ToRunes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Rune r = Decode(s, i);
    out.push_back(r.cp);
    i += r.len;
  }
  return out;
}

std::string FromRunes(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t cp : runes) AppendRune(out, cp);
  return out;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t i = AsciiPrefixLen(s);
  std::size_t count = i;
  while (i < s.size()) {
    i += Decode(s, i).len;
    ++count;
  }
  return count;
}

bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = AsciiPrefixLen(s); i < s.size();) {
    Rune r = Decode(s, i);
    if (r.cp == kReplacementChar && r.len == 1) return false;
    i += r.len;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = AsciiPrefixLen(s);
  out.append(s.substr(0, i));
  while (i < s.size()) {
    Rune r = Decode(s, i);
    if (r.cp == kReplacementChar && r.len == 1) {
      AppendRune(out, kReplacementChar);
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  return out;
}

std::string NormalizeNFC(std::string_view s) { return Normalize(NfcInstance(), s); }
std::string NormalizeNFD(std::string_view s) { return Normalize(NfdInstance(), s); }
std::string NormalizeNFKD(std::string_view s) { return Normalize(NfkdInstance(), s); }

char32_t SimpleLower(char32_t cp) {
  if (cp < 0x80) return static_cast<char32_t>(AsciiToLower(static_cast<char>(cp)));
  if (cp > 0x10FFFF) return cp;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
}

char32_t SimpleUpper(char32_t cp) {
  if (cp < 0x80) return static_cast<char32_t>(AsciiToUpper(static_cast<char>(cp)));
  if (cp > 0x10FFFF) return cp;
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(cp)));
}

std::string ToLowerSimple(std::string_view s) { return MapRunes(s, AsciiToLower, SimpleLower); }

std::string ToUpperSimple(std::string_view s) { return MapRunes(s, AsciiToUpper, SimpleUpper); }

std::string ToLowerFull(std::string_view s) {
  if (AsciiPrefixLen(s) == s.size()) return AsciiLower(s);
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[j]);
    if ((ca | cb) < 0x80) {
      if (AsciiToLower(static_cast<char>(ca)) != AsciiToLower(static_cast<char>(cb))) return false;
      ++i;
      ++j;
      continue;
    }
    // One side is non-ASCII; an ASCII letter may still fold together with
    // it (k and KELVIN SIGN, s and LONG S).
    Rune ra = Decode(a, i);
    Rune rb = Decode(b, j);
    if (ra.cp != rb.cp && u_foldCase(static_cast<UChar32>(ra.cp), U_FOLD_CASE_DEFAULT) !=
                              u_foldCase(static_cast<UChar32>(rb.cp), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    i += ra.len;
    j += rb.len;
  }
  return i == a.size() && j == b.size();
}

std::u32string FoldKey(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Rune r = Decode(s, i);
    // The same folding as EqualFold, character for character.
    out.push_back(r.cp < 0x80 ? static_cast<char32_t>(AsciiToLower(static_cast<char>(r.cp)))
                              : static_cast<char32_t>(
                                    u_foldCase(static_cast<UChar32>(r.cp), U_FOLD_CASE_DEFAULT)));
    i += r.len;
  }
  return out;
}

bool IsLetter(char32_t cp) {
  if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_L_MASK) != 0;
}

bool IsNumber(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_N_MASK) != 0;
}

bool IsDecimalDigit(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER;
}

bool IsNonSpacingMark(char32_t cp) {
  if (cp < 0x80) return false;
  return u_charType(static_cast<UChar32>(cp)) == U_NON_SPACING_MARK;
}

bool IsPrint(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  constexpr uint32_t kPrintable =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & kPrintable) != 0;
}

bool IsPunct(char32_t cp) { return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_P_MASK) != 0; }

bool IsSymbol(char32_t cp) { return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_S_MASK) != 0; }

bool IsSpace(char32_t cp) {
  if (cp < 0x80) return IsAsciiSpace(static_cast<unsigned char>(cp));
  switch (cp) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return TrimTrailingSlashes(s);
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end && static_cast<unsigned char>(s[begin]) < 0x80 &&
         IsAsciiSpace(static_cast<unsigned char>(s[begin]))) {
    ++begin;
  }
  while (end > begin && static_cast<unsigned char>(s[end - 1]) < 0x80 &&
         IsAsciiSpace(static_cast<unsigned char>(s[end - 1]))) {
    --end;
  }
  s = s.substr(begin, end - begin);
  // Stopped at a non-ASCII byte on either side: it may be Unicode space.
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 ||
                     static_cast<unsigned char>(s.back()) >= 0x80)) {
    return TrimFunc(s, IsSpace);
  }
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool in_field = false;
  for (std::size_t i = 0; i < s.size();) {
    Rune r = Decode(s, i);
    if (IsSpace(r.cp)) {
      if (in_field) out.push_back(s.substr(start, i - start));
      in_field = false;
    } else if (!in_field) {
      in_field = true;
      start = i;
    }
    i += r.len;
  }
  if (in_field) out.push_back(s.substr(start));
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiToLower(c);
  return out;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (AsciiToLower(s[i]) != AsciiToLower(prefix[i])) return false;
  }
  return true;
}

bool ContainsFoldASCII(std::string_view s, std::string_view sub) {
  for (std::size_t at = 0; at + sub.size() <= s.size(); ++at) {
    if (HasPrefixFold(s.substr(at), sub)) return true;
  }
  return false;
}

std::size_t LastRuneStart(std::string_view s, std::size_t end) {
  assert(end > 0 && end <= s.size());
  std::size_t last = end - 1;
  if (static_cast<unsigned char>(s[last]) < 0x80) return last;
  // A character is at most four bytes long: step back over up to three
  // continuation bytes to the byte that may start it.
  std::size_t limit = end >= 4 ? end - 4 : 0;
  std::size_t start = last;
  while (start > limit && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  Rune r = Decode(s.substr(0, end), start);
  // The bytes from start do not form one character ending at end: the last
  // byte is invalid on its own.
  if (start + r.len != end) return last;
  return start;
}

std::string_view TruncateUtf8(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // The cut at maxBytes splits a character exactly when one character starts
  // before it and ends after it; a character is at most four bytes long, so
  // it ends at most three bytes past the cut.
  const std::size_t lastEnd = std::min(s.size(), maxBytes + 3);
  for (std::size_t end = maxBytes + 1; end <= lastEnd; ++end) {
    const std::size_t start = LastRuneStart(s, end);
    if (start < maxBytes) return s.substr(0, start);
  }
  return s.substr(0, maxBytes);
}

}  // namespace orvane::base
