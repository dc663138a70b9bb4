// Text keys. Clean and LookupKey run for every name a scan writes, so each
// works on one buffer in place wherever the step cannot make the text longer,
// and plain ASCII text skips decoding and normalisation altogether.
#include "textnorm/textnorm.h"

#include <cstdint>
#include <cstring>

#include "base/text.h"

namespace orvane::textnorm {
namespace {

using base::DecodeRune;
using base::Rune;

bool IsAscii(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  }
  return true;
}

bool IsZeroWidth(char32_t cp) {
  return cp == 0x200B || cp == 0x200C || cp == 0x200D || cp == 0x2060 || cp == 0xFEFF;
}

// The control characters a name never keeps: NUL and the rest of C0 and C1
// with DEL (escape sequences of terminal colours come in from tags), but not
// the white space among them, which is trimmed and collapsed instead.
bool IsDroppedControl(char32_t cp) {
  if (cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' || cp == 0x85) {
    return false;
  }
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// The characters whose inner runs collapse to one space. Other white space
// (no-break space, vertical tab, ...) is trimmed at the ends but kept inside.
bool IsCollapsible(char32_t cp) {
  return cp == ' ' || cp == '\t' || cp == '\n' || cp == '\f' || cp == '\r';
}

bool IsInvalid(const Rune& r) { return r.cp == base::kReplacementChar && r.len == 1; }

// Drops control characters, trims white space at both ends and collapses
// inner runs of collapsible characters to one space, rewriting s in place:
// the result is never longer, so the write position never passes the read
// one. A control character is skipped wherever it stands, which is the same
// as removing it before trimming.
void TrimAndCollapse(std::string& s) {
  std::size_t w = 0;
  std::size_t content_end = 0;  // output length up to the last non-space character
  bool seen_content = false;
  bool in_run = false;  // the last output character is a collapsed space
  for (std::size_t r = 0; r < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[r]);
    Rune rune = b < 0x80 ? Rune{b, 1} : DecodeRune(s, r);
    if (IsDroppedControl(rune.cp)) {
      r += rune.len;
      continue;
    }
    if (base::IsSpace(rune.cp)) {
      if (!seen_content) {
        r += rune.len;
        continue;
      }
      if (IsCollapsible(rune.cp)) {
        if (!in_run) s[w++] = ' ';
        in_run = true;
        r += rune.len;
        continue;
      }
      in_run = false;
      for (std::size_t k = 0; k < rune.len; ++k) s[w++] = s[r++];
      continue;
    }
    seen_content = true;
    in_run = false;
    for (std::size_t k = 0; k < rune.len; ++k) s[w++] = s[r++];
    content_end = w;
  }
  s.resize(content_end);
}

// Writes to out the text with control and zero-width characters removed and
// every invalid byte as U+FFFD, and returns true; returns false without
// writing when s already is that text.
bool RemoveInvisible(std::string_view s, std::string& out) {
  std::size_t i = 0;
  for (; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (IsDroppedControl(r.cp) || IsZeroWidth(r.cp) || IsInvalid(r)) break;
    i += r.len;
  }
  if (i == s.size()) return false;
  out.reserve(s.size() + 2);
  out.assign(s.substr(0, i));
  while (i < s.size()) {
    Rune r = DecodeRune(s, i);
    if (IsInvalid(r)) {
      base::AppendRune(out, base::kReplacementChar);
    } else if (!IsDroppedControl(r.cp) && !IsZeroWidth(r.cp)) {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  return true;
}

char AsciiToLower(unsigned char c) {
  return static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
}

// Simple lower-casing in place. A few characters grow when lower-cased
// (U+023A to U+2C65); once the write position would pass the read one, the
// rest is lower-cased into a fresh buffer.
void LowerInPlace(std::string& s) {
  std::size_t w = 0;
  for (std::size_t r = 0; r < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[r]);
    if (b < 0x80) {
      s[w++] = AsciiToLower(b);
      ++r;
      continue;
    }
    Rune rune = DecodeRune(s, r);
    char32_t lower = base::SimpleLower(rune.cp);
    if (lower == rune.cp && !IsInvalid(rune)) {
      for (std::size_t k = 0; k < rune.len; ++k) s[w++] = s[r++];
      continue;
    }
    std::string enc;  // at most four bytes: stays in the small-string buffer
    base::AppendRune(enc, lower);
    if (w + enc.size() > r + rune.len) {
      std::string rest = base::ToLowerSimple(std::string_view(s).substr(r));
      s.resize(w);
      s += rest;
      return;
    }
    std::memcpy(s.data() + w, enc.data(), enc.size());
    w += enc.size();
    r += rune.len;
  }
  s.resize(w);
}

bool IsKeyChar(char32_t cp) { return (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9'); }

// The walk of Norm over lower-cased NFD text, in place: marks vanish, a-z
// and 0-9 stay, every run of anything else becomes one space between kept
// characters.
void KeepKeyChars(std::string& s) {
  std::size_t w = 0;
  bool pending = false;
  for (std::size_t r = 0; r < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[r]);
    Rune rune = b < 0x80 ? Rune{b, 1} : DecodeRune(s, r);
    r += rune.len;
    if (IsKeyChar(rune.cp)) {
      if (pending && w > 0) s[w++] = ' ';
      pending = false;
      s[w++] = static_cast<char>(rune.cp);
    } else if (!base::IsNonSpacingMark(rune.cp)) {
      pending = true;
    }
  }
  s.resize(w);
}

}  // namespace

std::string Clean(std::string_view s) {
  if (IsAscii(s)) {
    // NFC leaves ASCII alone, no zero-width character is ASCII, and the
    // ASCII controls go in the trimming pass.
    std::string out(s);
    TrimAndCollapse(out);
    return out;
  }
  // Control and zero-width characters go before normalising: removing them
  // may bring a base letter and its combining mark together.
  std::string visible;
  std::string out = base::NormalizeNFC(RemoveInvisible(s, visible) ? std::string_view(visible) : s);
  TrimAndCollapse(out);
  return out;
}

std::string LookupKey(std::string_view s) {
  std::string out = Clean(s);
  LowerInPlace(out);
  return out;
}

std::string SearchFold(std::string_view s) {
  if (IsAscii(s)) {
    std::string out(s);
    for (char& c : out) c = AsciiToLower(static_cast<unsigned char>(c));
    return out;
  }
  std::string out = base::NormalizeNFC(s);
  LowerInPlace(out);
  // Lower case may compose where capitals did not (J and a caron become
  // U+01F0), so the result is composed again; folded text then folds to
  // itself. The check for composed text makes this pass cheap.
  return base::NormalizeNFC(out);
}

std::string Norm(std::string_view s) {
  if (IsAscii(s)) {
    // Lower-casing and NFD change nothing beyond A-Z in ASCII text.
    std::string out;
    out.reserve(s.size());
    bool pending = false;
    for (char ch : s) {
      char c = AsciiToLower(static_cast<unsigned char>(ch));
      if (IsKeyChar(static_cast<unsigned char>(c))) {
        if (pending && !out.empty()) out.push_back(' ');
        pending = false;
        out.push_back(c);
      } else {
        pending = true;
      }
    }
    return out;
  }
  std::string out = base::NormalizeNFD(base::ToLowerSimple(s));
  KeepKeyChars(out);
  return out;
}

}  // namespace orvane::textnorm
