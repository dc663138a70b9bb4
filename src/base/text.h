// Unicode text helpers over UTF-8 strings: rune iteration, ICU normalisation,
// simple case mapping, character categories and the white-space set.
//
// Every function treats each byte that is not part of valid UTF-8 as U+FFFD
// and is safe to call from any thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvane::base {

// A std::string passed as an rvalue: usually a temporary that dies at the
// end of the full expression. A function that returns a view into its text
// argument deletes its overload for this, so a view into a dying string
// does not compile:
//   template <base::TemporaryString S> std::string_view f(S&&) = delete;
// (A plain `f(std::string&&) = delete` would make calls with a string
// literal ambiguous.)
template <typename S>
concept TemporaryString = std::same_as<std::remove_const_t<S>, std::string>;

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One decoded character: its code point and how many bytes it took.
// An invalid byte decodes as {U+FFFD, 1}.
struct Rune {
  char32_t cp;
  std::size_t len;
};

// Decodes the character that starts at byte `pos` (pos < s.size()).
Rune DecodeRune(std::string_view s, std::size_t pos);

// Appends the UTF-8 encoding of cp (invalid code points append U+FFFD).
void AppendRune(std::string& out, char32_t cp);

// Calls fn(cp, byte_offset, byte_len) for every character in order.
template <typename Fn>
void ForEachRune(std::string_view s, Fn&& fn) {
  for (std::size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    fn(r.cp, i, r.len);
    i += r.len;
  }
}

// The code points of s.
std::u32string ToRunes(std::string_view s);
std::string FromRunes(std::u32string_view runes);

// Number of characters (code points) in s.
std::size_t RuneCount(std::string_view s);

// True when s is valid UTF-8.
bool IsValidUtf8(std::string_view s);
// s with every invalid byte replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

// Unicode normalisation forms (ICU).
std::string NormalizeNFC(std::string_view s);
std::string NormalizeNFD(std::string_view s);
std::string NormalizeNFKD(std::string_view s);

// Simple (one-to-one, locale-independent) case mappings.
char32_t SimpleLower(char32_t cp);
char32_t SimpleUpper(char32_t cp);
std::string ToLowerSimple(std::string_view s);
std::string ToUpperSimple(std::string_view s);
// Full (context-sensitive, locale-independent) lower-casing: a character may
// become several (U+0130 gives "i" and U+0307) and a final capital sigma
// becomes U+03C2; an invalid byte becomes U+FFFD.
std::string ToLowerFull(std::string_view s);

// True when a and b are equal under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);
// The simple case folding of s, one code point per character (an invalid
// byte reads as U+FFFD): EqualFold(a, b) exactly when FoldKey(a) equals
// FoldKey(b), so the key can stand for the text in a hash set.
std::u32string FoldKey(std::string_view s);

// Character categories.
bool IsLetter(char32_t cp);          // general category L*
bool IsNumber(char32_t cp);          // general category N*
bool IsDecimalDigit(char32_t cp);    // general category Nd
bool IsNonSpacingMark(char32_t cp);  // general category Mn
bool IsPrint(char32_t cp);           // letters, marks, numbers, punctuation, symbols, U+0020
bool IsPunct(char32_t cp);           // general category P*
bool IsSymbol(char32_t cp);          // general category S*

// The white-space set: tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
bool IsSpace(char32_t cp);

// s without leading and trailing white space (the set above).
std::string_view TrimSpace(std::string_view s);
template <TemporaryString S>
std::string_view TrimSpace(S&&) = delete;
// s without its trailing "/" characters (a base address before a path).
std::string_view TrimTrailingSlashes(std::string_view s);
template <TemporaryString S>
std::string_view TrimTrailingSlashes(S&&) = delete;
// s without its leading and trailing "/" characters (a relative path).
std::string_view TrimSlashes(std::string_view s);
template <TemporaryString S>
std::string_view TrimSlashes(S&&) = delete;
// s without leading and trailing characters for which pred(cp) is true.
template <typename Pred>
std::string_view TrimFunc(std::string_view s, Pred&& pred);
template <TemporaryString S, typename Pred>
std::string_view TrimFunc(S&&, Pred&&) = delete;

// Splits at runs of white space, dropping empty fields.
std::vector<std::string_view> Fields(std::string_view s);
template <TemporaryString S>
std::vector<std::string_view> Fields(S&&) = delete;

// The start of the last character of s[0, end), for 0 < end <= s.size():
// the byte that begins the one character ending exactly at end, or end - 1
// when the bytes before end form no such character (an invalid byte stands
// alone).
std::size_t LastRuneStart(std::string_view s, std::size_t end);

// The longest prefix of s of at most maxBytes bytes that ends on a character
// boundary: a character that would be cut apart is left out whole.
std::string_view TruncateUtf8(std::string_view s, std::size_t maxBytes);
template <TemporaryString S>
std::string_view TruncateUtf8(S&&, std::size_t) = delete;

// ASCII-only helpers.
std::string AsciiLower(std::string_view s);
bool HasPrefixFold(std::string_view s, std::string_view prefix);   // ASCII case-insensitive
bool ContainsFoldASCII(std::string_view s, std::string_view sub);  // ASCII case-insensitive

// --- template implementation ---

template <typename Pred>
std::string_view TrimFunc(std::string_view s, Pred&& pred) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    Rune r = DecodeRune(s, begin);
    if (!pred(r.cp)) break;
    begin += r.len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = LastRuneStart(s.substr(0, end), end);
    if (start < begin) start = begin;
    Rune r = DecodeRune(s, start);
    if (start + r.len != end) {
      // An invalid tail byte: it reads as U+FFFD on its own.
      r = Rune{kReplacementChar, 1};
      start = end - 1;
    }
    if (!pred(r.cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace orvane::base
