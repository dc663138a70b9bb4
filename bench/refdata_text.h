// The texts the synthetic music models (discogs_refdata, mb_refdata) draw
// their names and titles from, each model with word lists of its own:
// made-up words of syllables, words, family names, titles with a shared
// head of common ones, label names; and positions drawn towards the
// busiest.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "refdata_util.h"

namespace orvane::bench::refdata {

// A uniform value in (0, 1] from any bits, shifted ones too.
inline double Uniform(uint64_t h) { return Unit(Mix(h)); }

// A position in [0, n) drawn towards 0: position p is drawn about
// 1/sqrt(p) as often as a uniform draw would, so the first artists and
// labels are the busiest.
inline int64_t Skewed(uint64_t h, int64_t n) {
  const double u = Uniform(h);
  return std::min<int64_t>(n - 1, static_cast<int64_t>(static_cast<double>(n) * u * u));
}

using Words = std::span<const std::string_view>;

// A capitalised word of count syllables spelling n's digits in base
// syllables.size().
inline std::string SyllableWord(Words syllables, uint64_t n, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += syllables[n % syllables.size()];
    n /= syllables.size();
  }
  out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

inline std::string_view PickFrom(Words items, uint64_t h) { return items[h % items.size()]; }

// What a model's words and titles are drawn from.
struct TextLists {
  Words words;     // common words
  Words accented;  // words with accents
  Words syllables;
  // Percent of the words drawn from words, and from words and accented
  // together; the others are made up of two or three syllables.
  uint64_t wordsBelow = 20;
  uint64_t accentedBelow = 24;
  Words commonTitles;  // the most shared first
  Words nonLatinTitles;
};

inline std::string DrawWord(const TextLists& lists, uint64_t h) {
  const uint64_t r = h % 100;
  if (r < lists.wordsBelow) return std::string(PickFrom(lists.words, h >> 8));
  if (r < lists.accentedBelow) return std::string(PickFrom(lists.accented, h >> 8));
  const uint64_t w = (h >> 8) % 30000;
  return SyllableWord(lists.syllables, w / 2, 2 + static_cast<int>(w % 2));
}

// A family name: three in ten from names, the others made up of two or
// three syllables.
inline std::string DrawFamilyName(Words names, Words syllables, uint64_t h) {
  if (h % 10 < 3) return std::string(PickFrom(names, h >> 4));
  const uint64_t two = syllables.size() * syllables.size();
  const uint64_t w = (h >> 4) % (two + two * syllables.size());
  return SyllableWord(syllables, w, w < two ? 2 : 3);
}

// A suffix a title ends in when (h >> 30) % range is below below (the
// first such one).
struct TitleTail {
  uint64_t below;
  std::string_view text;
};

// A title: 2.5% a common title, drawn towards the head of the list; 2%
// a non-Latin one; the others one to four words (word(i) the i-th), "The"
// before one in twelve, " & " between the first two of one in forty, and
// maybe a tail.
inline std::string DrawTitle(const TextLists& lists, uint64_t h, std::span<const TitleTail> tails,
                             uint64_t tailRange, const std::function<std::string(int)>& word) {
  const uint64_t r = h % 1000;
  if (r < 25) {
    const double u = Uniform(h >> 10);
    const auto n = static_cast<double>(lists.commonTitles.size());
    return std::string(
        lists.commonTitles[static_cast<std::size_t>(n * u * u) % lists.commonTitles.size()]);
  }
  if (r < 45) return std::string(PickFrom(lists.nonLatinTitles, h >> 10));
  const int words = 1 + static_cast<int>((h >> 10) % 3) + ((h >> 14) % 6 == 0 ? 1 : 0);
  std::string out;
  if ((h >> 20) % 12 == 0) out = "The ";
  for (int i = 0; i < words; ++i) {
    if (i > 0) out += (i == 1 && (h >> 24) % 40 == 0) ? " & " : " ";
    out += word(i);
  }
  const uint64_t tail = (h >> 30) % tailRange;
  for (const TitleTail& t : tails) {
    if (tail < t.below) {
      out += t.text;
      break;
    }
  }
  return out;
}

// A label name: a few non-Latin names with a syllable, else a word (word
// draws it) alone, with another after " & ", or with a made-up part, and
// in three of four cases a suffix ("Records").
inline std::string DrawLabelName(Words nonLatin, Words suffixes, Words syllables, uint64_t h,
                                 const std::function<std::string(uint64_t)>& word) {
  const uint64_t r = h % 100;
  if (r < 3) return std::string(PickFrom(nonLatin, h >> 8)) + SyllableWord(syllables, h >> 16, 1);
  std::string out = word(h >> 8);
  if (r < 20) {
    out += " & ";
    out += word(h >> 24);
  } else if (r < 40) {
    out +=
        SyllableWord(syllables, (h >> 24) % (syllables.size() * syllables.size()), 2).substr(0, 4);
  }
  if (r % 4 != 0) {
    out += ' ';
    out += PickFrom(suffixes, h >> 44);
  }
  return out;
}

}  // namespace orvane::bench::refdata
