/*
 * Generates synthetic IMDb-style dataset files: gzip-compressed, tab-separated tables of titles,
 * people and the links between them. No row is kept for later; attributes are recomputed from a
 * hash of the seed, a row index and a salt, which is how separately written files agree on a
 * title's kind, identifier or first director. WriteFiles starts one thread per file, and each
 * calls Model::Write, which finds the name in kFiles, emits the header and runs the matching row
 * method. Row methods build a line at a time and hand it to an emit callback that buffers and
 * compresses it. The threads share one const Model without a lock, since the methods here only
 * read its seed and counts.
 */
#include "imdb_refdata.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

#include "base/gzip.h"
#include "refdata_util.h"

namespace orvane::bench::imdb {
namespace {

using refdata::AppendInt;
using refdata::Pick;
using refdata::Unit;

// "tt" or "nm" and the number, at least 7 digits wide.
std::string ident(std::string_view prefix, int64_t number) {
  // Room for any int64_t in decimal, sign included, so to_chars cannot run out of space and its
  // error code is not read.
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, number);
  const auto n = static_cast<std::size_t>(r.ptr - digits);
  std::string out(prefix);
  // 42 with "tt" becomes "tt0000042", while 12345678 keeps its eight digits and gets no padding.
  if (n < 7) out.append(7 - n, '0');
  out.append(digits, n);
  return out;
}

// Title kinds by share in ten thousandths; videoGame and tvPilot are kinds
// the index does not keep.
struct KindShare {
  std::string_view kind;
  int share;
};
// The shares add up to exactly 10000, the range kindOf draws from. When one changes, another has
// to take up the difference, or the remainder falls through to kindOf's final return.
constexpr KindShare kKinds[] = {{"tvEpisode", 7740},  {"short", 870},    {"movie", 630},
                                {"video", 260},       {"tvSeries", 240}, {"tvMovie", 130},
                                {"tvMiniSeries", 50}, {"tvSpecial", 45}, {"videoGame", 29},
                                {"tvPilot", 1},       {"tvShort", 5}};

constexpr std::string_view kCommonWords[] = {
    "The",   "Love",   "Night",  "Man",    "Last",   "Home",  "Day",    "Story",  "Life",
    "Dark",  "Blue",   "King",   "War",    "Lost",   "Girl",  "Time",   "City",   "Dead",
    "Red",   "House",  "World",  "Black",  "Water",  "Heart", "Road",   "Summer", "Winter",
    "Dream", "Secret", "Fire",   "Island", "River",  "Queen", "Boy",    "Ghost",  "Shadow",
    "Star",  "Moon",   "Family", "Angel",  "Devil",  "Game",  "Party",  "Murder", "Hunter",
    "Train", "Escape", "Return", "Truth",  "Wild",   "Young", "Little", "Big",    "New",
    "Old",   "Golden", "Silver", "Silent", "Broken", "Hidden"};
constexpr std::string_view kAccentedWords[] = {
    "Amélie",   "Café",     "Über",  "Straße",  "Søren", "Ångström", "Niño",       "Noël",
    "Crème",    "Brûlée",   "Zoë",   "Björk",   "Łódź",  "Çağrı",    "Año",        "Mañana",
    "Français", "Señor",    "Élan",  "Fiancée", "Naïve", "Déjà",     "Smørrebrød", "Größe",
    "Kärlek",   "Dziękuję", "Ōkami", "Háború",  "Città", "Été"};
constexpr std::string_view kForeignTitles[] = {
    "東京物語", "七人の侍",         "Война и мир", "Летят журавли", "Ἰλιάς",
    "القاهرة",  "서울의 봄",        "दिल्ली",       "上海",          "Οδύσσεια",
    "Брат",     "千と千尋の神隠し", "שלום",        "กรุงเทพ",        "Москва слезам не верит",
    "花様年華", "Солярис",          "ความรัก",      "기생충",        "Иди и смотри"};
// word() uses these as the digits of a base-36 number and capitalizes the first letter by ASCII
// arithmetic, so each entry must start with a lowercase ASCII letter. Adding or removing an entry
// changes the base and with it the made-up words.
constexpr std::string_view kSyllables[] = {
    "ka", "lo",  "mi",  "ra",  "ten", "vor", "sa",  "bel", "du",  "fin", "gor", "ha",
    "is", "jun", "ke",  "lan", "mor", "ne",  "ol",  "pa",  "qui", "ros", "sel", "tur",
    "ul", "van", "wen", "xo",  "yar", "zel", "bra", "cor", "dra", "el",  "fro", "gla"};
constexpr std::string_view kGenres[] = {
    "Action",      "Adult", "Adventure", "Animation", "Biography", "Comedy",     "Crime",
    "Documentary", "Drama", "Family",    "Fantasy",   "Film-Noir", "Game-Show",  "History",
    "Horror",      "Music", "Musical",   "Mystery",   "News",      "Reality-TV", "Romance",
    "Sci-Fi",      "Short", "Sport",     "Talk-Show", "Thriller",  "War",        "Western"};
constexpr std::string_view kFirstNames[] = {
    "John",   "Mary",   "James",   "Anna",  "Robert", "Maria", "Michael",  "Elena",
    "David",  "Sofia",  "Jean",    "Marie", "José",   "Zoë",   "François", "Björn",
    "Łukasz", "Søren",  "Hiroshi", "Yuki",  "Olga",   "Ivan",  "Ahmed",    "Fatima",
    "Wei",    "Mei",    "Raj",     "Priya", "Carlos", "Lucía", "Peter",    "Eva",
    "Thomas", "Ingrid", "Pablo",   "Chloé", "Ömer",   "Ayşe",  "Giulia",   "Marco"};
constexpr std::string_view kLastNames[] = {
    "Smith",    "Johnson",   "Brown",   "García",  "Müller",   "Rossi",  "Dubois",  "Novák",
    "Kowalski", "Andersson", "Nielsen", "Tanaka",  "Suzuki",   "Ivanov", "Petrova", "Kim",
    "Lee",      "Chen",      "Wang",    "Singh",   "Kumar",    "Silva",  "Santos",  "Fernández",
    "López",    "Martin",    "Bernard", "Schmidt", "Fischer",  "Weber",  "O'Brien", "MacDonald",
    "Øberg",    "Ångström",  "Özdemir", "Yılmaz",  "Nakamura", "Пушкин", "山田",    "Jones"};
constexpr std::string_view kProfessions[] = {
    "actor",           "actress", "director",   "writer",        "producer",          "composer",
    "cinematographer", "editor",  "soundtrack", "miscellaneous", "camera_department", "stunts"};
constexpr std::string_view kRegions[] = {"US", "GB", "DE", "FR",  "JP",  "IT", "ES", "BR",
                                         "RU", "IN", "SE", "XWW", "\\N", "CA", "MX"};
// Repeated entries act as weights: "\\N", the marker for a missing value, holds three of the
// eleven slots. kAkaTypes uses the same device.
constexpr std::string_view kLanguages[] = {"\\N", "\\N", "\\N", "en", "ja", "de",
                                           "fr",  "es",  "ru",  "hi", "sv"};
constexpr std::string_view kAkaTypes[] = {"\\N",      "\\N",     "\\N",         "imdbDisplay",
                                          "original", "working", "alternative", "dvd",
                                          "festival", "tv"};

// Principal categories with weights in hundredths; the last four are not
// kept by the index.
struct CategoryShare {
  std::string_view category;
  int share;
};
// The shares add up to 100, matching the draw in principals().
constexpr CategoryShare kCategories[] = {{"actor", 30},          {"actress", 20},
                                         {"self", 14},           {"director", 7},
                                         {"writer", 8},          {"producer", 8},
                                         {"composer", 3},        {"cinematographer", 3},
                                         {"editor", 3},          {"production_designer", 1},
                                         {"archive_footage", 2}, {"casting_director", 1}};

// Bytes outside a-z pass through, so multi-byte UTF-8 letters stay intact and keep their case:
// "Amélie" becomes "AMéLIE".
std::string upperASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

bool isKindFilm(std::string_view k) {
  return k == "movie" || k == "tvMovie" || k == "short" || k == "video" || k == "tvSpecial";
}

// Furthest distance, in title positions, that episodeOf looks back for a series. It bounds the
// cost of an episode that has none before it.
constexpr int64_t kParentReach = 4096;

}  // namespace

// Both counts are rounded and held to at least 1, because person() and people() use them as
// divisors and a tiny scale would otherwise give zero.
Model::Model(double scale, uint64_t seed)
    : seed_(seed),
      titles_(std::max<int64_t>(1, std::llround(kTitlesAtScale1 * scale))),
      names_(std::max<int64_t>(1, std::llround(kNamesAtScale1 * scale))) {}

// Source of all variation in the rows. The salt separates the decisions made about one index, and
// callers then cut a single hash into several choices with shifts. Changing a salt, a shift or a
// modulus therefore changes the data produced for an existing seed, and methods that must agree on
// a value have to use the same index and salt.
uint64_t Model::hash(int64_t index, uint64_t salt) const {
  return refdata::PositionHash(seed_, index, salt);
}

// One number in three is left out, as the published identifiers have gaps.
std::string Model::Tconst(int64_t index) { return ident("tt", 1 + index + index / 3); }
// Index 3 gives 4 and index 4 gives 6, so 5 is never issued. The result rises strictly with the
// index, so two people never share an identifier.
std::string Model::Nconst(int64_t index) { return ident("nm", 1 + index + index / 4); }

// Walks the cumulative shares: a draw of 8000 passes tvEpisode, leaving 8000 - 7740 = 260, which
// is below 870 and selects "short". The view returned points at a string literal and stays valid.
// It costs one hash, which lets episodeOf call it repeatedly while scanning.
std::string_view Model::kindOf(int64_t index) const {
  int r = static_cast<int>(hash(index, 1) % 10000);
  for (const KindShare& k : kKinds) {
    if (r < k.share) return k.kind;
    r -= k.share;
  }
  return "movie";
}

bool Model::isSeries(int64_t index) const {
  const std::string_view k = kindOf(index);
  return k == "tvSeries" || k == "tvMiniSeries";
}

bool Model::isFilm(int64_t index) const { return isKindFilm(kindOf(index)); }

// A quarter of the draws give a common word, 4 in 100 an accented one and the rest a made-up one.
// The low digits of h choose the branch and the bits from 8 up choose the word.
std::string Model::word(uint64_t h) const {
  const uint64_t r = h % 100;
  if (r < 25) return std::string(Pick(kCommonWords, h >> 8));
  if (r < 29) return std::string(Pick(kAccentedWords, h >> 8));
  // One of 30,000 made-up words of two or three syllables.
  uint64_t w = (h >> 8) % 30000;
  // The lowest bit sets the length and the rest is read as base-36 digits, least significant
  // first. For w = 77 the length is 3 and 38 remains, giving digits 2, 1 and 0, hence "Miloka".
  const int syllables = 2 + static_cast<int>(w % 2);
  w /= 2;
  std::string out;
  for (int i = 0; i < syllables; ++i) {
    out += kSyllables[w % std::size(kSyllables)];
    w /= std::size(kSyllables);
  }
  out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Here h decides the shape of the title, while index feeds the hashes for its words. Of 1000
// draws, 5 give a lone common word and 20 a fixed foreign title, so the same text turns up under
// many titles.
std::string Model::titleText(uint64_t h, int64_t index) const {
  const uint64_t r = h % 1000;
  if (r < 5) return std::string(Pick(kCommonWords, h >> 10));
  if (r < 25) return std::string(Pick(kForeignTitles, h >> 10));
  // One to four words, with a fifth of the draws adding one more, so at most five.
  const int words = 1 + static_cast<int>((h >> 10) % 4) + ((h >> 14) % 5 == 0 ? 1 : 0);
  std::string out;
  if ((h >> 20) % 7 == 0) out = "The ";
  for (int i = 0; i < words; ++i) {
    if (i > 0) out += (i == 1 && (h >> 24) % 10 == 0) ? ": " : " ";
    // Blocks of 16 salts, starting at 1000, keep the words of different h % 97 values apart, since
    // i stays below 5. A value of 3 uses salts from 1048 on.
    out += word(hash(index, 1000 + static_cast<uint64_t>(i) + (h % 97) * 16));
  }
  const uint64_t tail = (h >> 28) % 100;
  if (tail < 3) {
    out += " 2";
  } else if (tail < 4) {
    out += "!";
  } else if (tail < 5) {
    out += " & Co.";
  }
  return out;
}

// Needs the result of episodeOf for the same index, so that a title such as "Episode #2.4" agrees
// with the numbers in the episode file.
std::string Model::episodeTitle(int64_t index, const std::optional<EpisodeOf>& ep) const {
  const uint64_t h = hash(index, 7);
  const uint64_t r = h % 100;
  if (r < 35 && ep && ep->season >= 0) {
    std::string out = "Episode #";
    AppendInt(out, ep->season);
    out += '.';
    AppendInt(out, ep->episode);
    return out;
  }
  // Also catches draws below 35 whose season is unknown, so those episodes get a dated title
  // instead of a numbered one.
  if (r < 40) {
    static constexpr std::string_view kMonths[] = {"January", "March",     "May",
                                                   "July",    "September", "November"};
    std::string out = "Episode dated ";
    // Days stop at 28, which is valid in any month.
    AppendInt(out, 1 + static_cast<int64_t>((h >> 8) % 28));
    out += ' ';
    out += Pick(kMonths, h >> 16);
    out += ' ';
    AppendInt(out, 1950 + static_cast<int64_t>((h >> 24) % 75));
    return out;
  }
  return titleText(hash(index, 3), index);
}

// The parent is the nearest earlier series within kParentReach, and the episode's number comes
// from counting the episodes in between. Nothing is stored, so episodes() and title() reach the
// same answer independently. Returns nullopt for other kinds.
std::optional<EpisodeOf> Model::episodeOf(int64_t index) const {
  if (kindOf(index) != "tvEpisode") return std::nullopt;
  EpisodeOf ep;
  int64_t before = 0;  // episodes between the series and this one
  for (int64_t j = index - 1; j >= 0 && j >= index - kParentReach; --j) {
    const std::string_view k = kindOf(j);
    if (k == "tvSeries" || k == "tvMiniSeries") {
      ep.parent = j;
      break;
    }
    if (k == "tvEpisode") ++before;
  }
  // With no series in reach, as for episodes placed before the first one, the row carries an
  // all-zero parent identifier but can still receive numbers below.
  ep.parentTconst = ep.parent >= 0 ? Tconst(ep.parent) : "tt0000000";
  const uint64_t h = hash(index, 8);
  const uint64_t r = h % 100;
  // Season and episode are left unset here; callers test season >= 0 before printing them. Such
  // episodes, and those of season 0, still count in "before" for later ones, which leaves gaps in
  // the regular numbering.
  if (r < 4) return ep;  // unknown numbers
  if (r < 6) {
    ep.season = 0;
    ep.episode = 1 + static_cast<int64_t>((h >> 8) % 20);
    return ep;
  }
  // Hashed on the parent, not the episode, so all episodes of a series use one season length, from
  // 6 to 25. With a length of 10 and 13 episodes before it, an episode becomes season 2, episode
  // 4. Regular numbers therefore never repeat within a series.
  const int64_t perSeason = 6 + static_cast<int64_t>(hash(ep.parent, 9) % 20);
  ep.season = 1 + before / perSeason;
  ep.episode = 1 + before % perSeason;
  return ep;
}

// Builds the attributes that basics() and akas() both need, so the primary and original titles
// match across the two files.
Title Model::title(int64_t index) const {
  Title t;
  t.index = index;
  t.tconst = Tconst(index);
  t.kind = kindOf(index);
  if (t.kind == "movie" || t.kind == "video" || t.kind == "short") {
    t.adult = hash(index, 2) % 1000 < 20;
  }
  if (t.kind == "tvEpisode") {
    t.primary = episodeTitle(index, episodeOf(index));
  } else {
    t.primary = titleText(hash(index, 3), index);
  }
  const uint64_t o = hash(index, 4) % 100;
  if (o < 85) {
    t.original = t.primary;
  } else if (o < 90) {
    t.original = upperASCII(t.primary);  // the same key
  } else {
    // Index + 7 makes the words come from another position's hashes, so this title is unrelated to
    // the primary one. It happens for a tenth of the titles.
    t.original = titleText(hash(index, 5), index + 7);
  }
  const uint64_t y = hash(index, 6);
  if (y % 100 >= 8) {
    // Squaring crowds the years towards the present: u = 0.5 subtracts 33 and gives 1992. The 8 in
    // 100 titles that skip this block have no year set, which basics() prints as "\\N".
    const double u = Unit(y);
    t.year = 2025 - static_cast<int64_t>(135 * u * u);
  }
  const uint64_t g = hash(index, 10);
  if (g % 100 < 7) {
    t.genres = "\\N";
  } else {
    const int n = 1 + static_cast<int>((g >> 8) % 3);
    for (int i = 0; i < n; ++i) {
      if (i > 0) t.genres += ',';
      t.genres += Pick(kGenres, g >> (12 + 5 * i));
    }
  }
  return t;
}

// The same title, salt and slot always name the same person, which is how crew() and principals()
// share a director. Multiplying by 131 keeps the slots of different salts apart as long as slots
// stay below 131. The modulus keeps the result within the names that people() writes.
int64_t Model::person(int64_t title, uint64_t salt, int64_t slot) const {
  return static_cast<int64_t>(hash(title, salt * 131 + static_cast<uint64_t>(slot)) %
                              static_cast<uint64_t>(names_));
}

// A positive line count replaces the number of titles and may exceed it; the extra rows then have
// identifiers that the other files do not reference. The field order has to match the header in
// kFiles.
int64_t Model::basics(int64_t lines, const Emit& emit) const {
  const int64_t n = lines > 0 ? lines : titles_;
  std::string line;
  int64_t written = 0;
  for (int64_t i = 0; i < n; ++i) {
    const Title t = title(i);
    line.clear();
    line += t.tconst;
    line += '\t';
    line += t.kind;
    line += '\t';
    line += t.primary;
    line += '\t';
    line += t.original;
    line += t.adult ? "\t1\t" : "\t0\t";
    if (t.year > 0) {
      AppendInt(line, t.year);
    } else {
      line += "\\N";
    }
    line += '\t';
    const uint64_t h = hash(i, 11);
    // An end year needs a known start year, as it is computed as one to ten years after it.
    if ((t.kind == "tvSeries" || t.kind == "tvMiniSeries") && t.year > 0 && h % 3 == 0) {
      AppendInt(line, t.year + 1 + static_cast<int64_t>((h >> 8) % 10));
    } else {
      line += "\\N";
    }
    line += '\t';
    if ((h >> 16) % 10 < 4) {
      line += "\\N";
    } else {
      AppendInt(line, 1 + static_cast<int64_t>((h >> 20) % 180));
    }
    line += '\t';
    line += t.genres;
    const bool crlf = (h >> 32) % 1000 == 0;
    emit(line, crlf);
    ++written;
    // A row published twice.
    if (lines == 0 && (h >> 40) % 20000 == 0) {
      emit(line, crlf);
      ++written;
    }
  }
  return written;
}

// The line count is ignored here and in the row methods below; the parameter exists so that all of
// them fit the one pointer type in kFiles. Titles that are not episodes produce no row.
int64_t Model::episodes(int64_t, const Emit& emit) const {
  std::string line;
  int64_t written = 0;
  for (int64_t i = 0; i < titles_; ++i) {
    const auto ep = episodeOf(i);
    if (!ep) continue;
    line = Tconst(i);
    line += '\t';
    line += ep->parentTconst;
    line += '\t';
    if (ep->season >= 0) {
      AppendInt(line, ep->season);
      line += '\t';
      AppendInt(line, ep->episode);
    } else {
      line += "\\N\t\\N";
    }
    emit(line, hash(i, 12) % 1000 == 0);
    ++written;
  }
  return written;
}

// Titles without a rating are left out altogether rather than written with empty fields.
int64_t Model::ratings(int64_t, const Emit& emit) const {
  std::string line;
  int64_t written = 0;
  for (int64_t i = 0; i < titles_; ++i) {
    const std::string_view k = kindOf(i);
    int chance = 20;
    if (isKindFilm(k) || k == "tvSeries" || k == "tvMiniSeries") chance = 40;
    if (k == "tvEpisode") chance = 9;
    // The order of these tests matters: "short" is also a film kind and was given 40 above, and
    // this later test brings it down to 5.
    if (k == "short") chance = 5;
    const uint64_t h = hash(i, 13);
    if (static_cast<int>(h % 100) >= chance) continue;
    line = Tconst(i);
    line += '\t';
    // Working in tenths avoids floating-point formatting: 10 to 100 prints as 1.0 to 10.0.
    const int64_t tenths = 10 + static_cast<int64_t>((h >> 8) % 91);
    AppendInt(line, tenths / 10);
    line += '.';
    AppendInt(line, tenths % 10);
    line += '\t';
    // Heavy-tailed: most titles have a few votes, some have millions.
    const double votes = 5 * std::pow(Unit(hash(i, 14)), -1.6);
    // The cap comes before the cast because a draw near zero makes the power huge, and zero makes
    // it infinite, which an integer cannot hold. A draw of 0.5 gives 15 votes and 0.01 gives 7924.
    AppendInt(line, static_cast<int64_t>(std::min(votes, 3'000'000.0)));
    emit(line, (h >> 40) % 1000 == 0);
    ++written;
  }
  return written;
}

// One row per person, in index order. Most fields are slices of a single hash; professions and
// known titles come from further ones.
int64_t Model::people(int64_t, const Emit& emit) const {
  std::string line;
  int64_t written = 0;
  for (int64_t j = 0; j < names_; ++j) {
    const uint64_t h = hash(j, 20);
    line = Nconst(j);
    line += '\t';
    if (h % 20000 == 0) {
      line += "\\N";
    } else {
      line += Pick(kFirstNames, h >> 8);
      if ((h >> 14) % 10 == 0) {
        line += ' ';
        line += static_cast<char>('A' + (h >> 18) % 26);
        line += '.';
      }
      line += ' ';
      line += Pick(kLastNames, h >> 24);
    }
    line += '\t';
    int64_t birth = 0;
    if ((h >> 32) % 100 < 15) {
      birth = 1880 + static_cast<int64_t>((h >> 36) % 130);
      AppendInt(line, birth);
    } else {
      line += "\\N";
    }
    line += '\t';
    // A death year is given only where a birth year was written, for a third of those people.
    if (birth > 0 && (h >> 44) % 3 == 0) {
      // The cap stops the year running past 2025: born in 1990 with 70 years added would give
      // 2060.
      AppendInt(line, std::min<int64_t>(2025, birth + 30 + static_cast<int64_t>((h >> 46) % 70)));
    } else {
      line += "\\N";
    }
    line += '\t';
    const uint64_t p = hash(j, 21);
    if (p % 10 == 0) {
      line += "\\N";
    } else {
      const int n = 1 + static_cast<int>((p >> 4) % 3);
      for (int i = 0; i < n; ++i) {
        if (i > 0) line += ',';
        line += Pick(kProfessions, p >> (8 + 4 * i));
      }
    }
    line += '\t';
    if ((p >> 24) % 8 == 0) {
      line += "\\N";
    } else {
      const int n = 1 + static_cast<int>((p >> 28) % 4);
      for (int i = 0; i < n; ++i) {
        if (i > 0) line += ',';
        // The modulus is the title count, so each identifier listed is one that a default-sized
        // basics file contains.
        line += Tconst(static_cast<int64_t>(hash(j, 22 + static_cast<uint64_t>(i)) %
                                            static_cast<uint64_t>(titles_)));
      }
    }
    emit(line, (h >> 52) % 1000 == 0);
    ++written;
  }
  return written;
}

// Writes a block of rows per title, numbered from 1. Episodes get 1 to 11 rows and other kinds 5
// to 25. The variables declared before the inner loop carry the previous row and the director
// flag, and start afresh for each title.
int64_t Model::principals(int64_t, const Emit& emit) const {
  std::string line;
  int64_t written = 0;
  for (int64_t i = 0; i < titles_; ++i) {
    const uint64_t h = hash(i, 30);
    const bool episode = kindOf(i) == "tvEpisode";
    const int64_t n = episode ? 1 + static_cast<int64_t>(h % 11) : 5 + static_cast<int64_t>(h % 21);
    const std::string tconst = Tconst(i);
    bool director = false;
    int64_t lastPerson = -1;
    std::string_view lastCategory;
    for (int64_t k = 1; k <= n; ++k) {
      const uint64_t s = hash(i, 31 + static_cast<uint64_t>(k) * 8);
      std::string_view category;
      int64_t who;
      // k > 1 is required because the first row has no predecessor: lastPerson is still -1 and
      // lastCategory empty.
      if (k > 1 && s % 200 == 0) {
        // The same person and category again under another ordering.
        category = lastCategory;
        who = lastPerson;
      } else {
        // Uses bits above those tested for the repeat, and the same subtracting walk as kindOf: a
        // draw of 55 leaves 25 after actor and 5 after actress, which selects "self".
        int r = static_cast<int>((s >> 8) % 100);
        category = "actor";
        for (const CategoryShare& c : kCategories) {
          if (r < c.share) {
            category = c.category;
            break;
          }
          r -= c.share;
        }
        // The first director is also the crew file's first director.
        who = category == "director" && !director ? person(i, 'd', 0) : person(i, 'p', k);
        // Set after the person is chosen, so only the first director drawn for a title takes slot
        // 0 of the 'd' salt. Later directors come from the general 'p' slots.
        if (category == "director") director = true;
      }
      line = tconst;
      line += '\t';
      AppendInt(line, k);
      line += '\t';
      line += Nconst(who);
      line += '\t';
      line += category;
      line += '\t';
      const uint64_t j = (s >> 16) % 100;
      if (category == "producer" && j < 50) {
        line += "executive producer";
      } else if (category == "writer" && j < 40) {
        line += "screenplay";
      } else {
        line += "\\N";
      }
      line += '\t';
      if (category == "self") {
        line += "[\"Self\"]";
      } else if ((category == "actor" || category == "actress") && j % 10 != 0) {
        line += "[\"";
        // word() yields letters only, with no quotes or backslashes, so the names can go into this
        // JSON array without escaping.
        line += word(hash(i, 40 + static_cast<uint64_t>(k)));
        if (j % 7 == 0) {
          line += "\",\"";
          line += word(hash(i, 80 + static_cast<uint64_t>(k)));
        }
        line += "\"]";
      } else {
        line += "\\N";
      }
      emit(line, (s >> 32) % 1000 == 0);
      ++written;
      lastPerson = who;
      lastCategory = category;
    }
  }
  return written;
}

// One row per title, with comma-separated directors and writers. Directors come from the 'd'
// slots, so the first one listed is the person principals() uses for its first director. Writers
// have their own salt and are not matched to the writers there.
int64_t Model::crew(int64_t, const Emit& emit) const {
  std::string line;
  int64_t written = 0;
  for (int64_t i = 0; i < titles_; ++i) {
    const uint64_t h = hash(i, 50);
    const bool episode = kindOf(i) == "tvEpisode";
    line = Tconst(i);
    line += '\t';
    const uint64_t d = h % 1000;
    // Half of the episodes list no director, against a fifth of the other titles.
    if (d < (episode ? 500u : 200u)) {
      line += "\\N";
    } else {
      int64_t n = 1;
      // The thresholds are tested from the top down, because a draw of 996 satisfies all three. It
      // gives 10 directors, 990 gives 8, 900 gives two or three, and anything below 870 gives one.
      if (d >= 995) {
        n = 10;
      } else if (d >= 985) {
        n = 8;
      } else if (d >= 870) {
        n = 2 + static_cast<int64_t>((h >> 10) % 2);
      }
      for (int64_t k = 0; k < n; ++k) {
        if (k > 0) line += ',';
        line += Nconst(person(i, 'd', k));
      }
    }
    line += '\t';
    const uint64_t w = (h >> 20) % 1000;
    if (w < 400) {
      line += "\\N";
    } else {
      // One title in a hundred gets eight writers, and the others that have any get one to four.
      const int64_t n = w >= 990 ? 8 : 1 + static_cast<int64_t>((h >> 30) % 4);
      for (int64_t k = 0; k < n; ++k) {
        if (k > 0) line += ',';
        line += Nconst(person(i, 'w', k));
      }
    }
    emit(line, (h >> 40) % 1000 == 0);
    ++written;
  }
  return written;
}

// Writes up to 8 alternative titles for an episode and up to 13 for other kinds. Variants are
// derived from the title's own text or drawn afresh, giving a mix of exact matches, case changes,
// additions and unrelated names.
int64_t Model::akas(int64_t, const Emit& emit) const {
  std::string line;
  int64_t written = 0;
  for (int64_t i = 0; i < titles_; ++i) {
    const uint64_t h = hash(i, 60);
    const bool episode = kindOf(i) == "tvEpisode";
    const int64_t n = static_cast<int64_t>(episode ? h % 9 : h % 14);
    // Tested before title(i) is built, which saves that work for titles that write no rows.
    if (n == 0) continue;
    const Title t = title(i);
    for (int64_t k = 1; k <= n; ++k) {
      const uint64_t s = hash(i, 61 + static_cast<uint64_t>(k) * 4);
      line = t.tconst;
      line += '\t';
      AppendInt(line, k);
      line += '\t';
      bool original = false;
      const uint64_t r = s % 100;
      // The first row always carries the original title, the same text basics() writes for this
      // index. It alone gets the type "original", no region or language, and a flag of 1.
      if (k == 1) {
        line += t.original;
        original = true;
      } else if (r < 35) {
        line += t.primary;
      } else if (r < 45) {
        line += upperASCII(t.primary);
      } else if (r < 55) {
        line += t.primary;
        line += ' ';
        line += Pick(kAccentedWords, s >> 8);
      } else if (r < 78) {
        line += titleText(hash(i, 62 + static_cast<uint64_t>(k)), i + k);
      } else if (r < 92) {
        line += Pick(kForeignTitles, s >> 8);
      } else if (r < 93) {
        line += "\\N";
      } else {
        line += t.primary;
        line += " (";
        line += Pick(kCommonWords, s >> 8);
        line += ')';
      }
      line += '\t';
      line += original ? "\\N" : Pick(kRegions, s >> 16);
      line += '\t';
      line += original ? "\\N" : Pick(kLanguages, s >> 20);
      line += '\t';
      line += original ? "original" : Pick(kAkaTypes, s >> 24);
      line += '\t';
      line += (s >> 28) % 20 == 0 ? "literal title" : "\\N";
      line += original ? "\t1" : "\t0";
      const bool crlf = (s >> 40) % 1000 == 0;
      emit(line, crlf);
      ++written;
      // The repeat keeps its ordering number, so title and ordering together do not identify a row
      // uniquely.
      if ((s >> 50) % 500 == 0) {  // a repeated row
        emit(line, crlf);
        ++written;
      }
    }
  }
  return written;
}

// Returns the number of data rows, repeats included and the header not counted. An unknown name
// fails before anything is created. A later failure returns the first error and leaves the partly
// written file in place, as an existing file was already truncated on opening.
base::Result<int64_t> Model::Write(std::string_view file, const std::string& dir,
                                   int64_t lines) const {
  const FileKind* kind = nullptr;
  for (const FileKind& k : kFiles) {
    if (k.name == file) kind = &k;
  }
  if (kind == nullptr) return base::errorf("{}: not a dataset file", file);
  const std::string path = dir + "/" + std::string(file);
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!f) return base::errorf("{}: cannot create", path);
  // Declared after f, so it is destroyed first; its callback writes through f and must not outlive
  // it.
  base::GzipWriter zip(
      [&](std::string_view piece) {
        if (std::fwrite(piece.data(), 1, piece.size(), f.get()) != piece.size()) {
          return base::errorf("{}: write failed", path);
        }
        return base::Error();
      },
      1);
  std::string buf;
  // Twice the flush threshold, so a line that crosses the threshold normally fits without
  // reallocation.
  buf.reserve(1 << 21);
  base::Error err;
  const Emit emit = [&](std::string_view line, bool crlf) {
    buf += line;
    buf += crlf ? "\r\n" : "\n";
    if (buf.size() >= (1 << 20)) {
      // Row methods cannot be stopped through emit, so after an error they run on to the end. The
      // first error is kept, and the buffer is still cleared so that memory does not grow.
      if (!err) err = zip.Write(buf);
      buf.clear();
    }
  };
  emit(kind->header, false);
  int64_t written = 0;
  if (lines != kHeaderOnly) written = (this->*kind->rows)(lines, emit);
  if (!err && !buf.empty()) err = zip.Write(buf);
  // Closing the compressor must follow the last buffered data and precede fclose, because
  // finishing the stream can still write to the file.
  if (!err) err = zip.Close();
  if (err) return err;
  // Closed by hand because buffered data may fail to reach the disk only now, and the deleter
  // would discard that result. release() prevents a second close.
  if (std::fclose(f.release()) != 0) return base::errorf("{}: write failed", path);
  return written;
}

// Ties each file name to its header and row method. The columns named in a header must follow the
// order in which its method appends the fields, as nothing checks this.
const Model::FileKind Model::kFiles[7] = {
    {"title.basics.tsv.gz",
     "tconst\ttitleType\tprimaryTitle\toriginalTitle\tisAdult\tstartYear\tendYear\t"
     "runtimeMinutes\tgenres",
     &Model::basics},
    {"title.episode.tsv.gz", "tconst\tparentTconst\tseasonNumber\tepisodeNumber", &Model::episodes},
    {"title.ratings.tsv.gz", "tconst\taverageRating\tnumVotes", &Model::ratings},
    {"name.basics.tsv.gz",
     "nconst\tprimaryName\tbirthYear\tdeathYear\tprimaryProfession\tknownForTitles",
     &Model::people},
    {"title.principals.tsv.gz", "tconst\tordering\tnconst\tcategory\tjob\tcharacters",
     &Model::principals},
    {"title.crew.tsv.gz", "tconst\tdirectors\twriters", &Model::crew},
    {"title.akas.tsv.gz",
     "titleId\tordering\ttitle\tregion\tlanguage\ttypes\tattributes\tisOriginalTitle",
     &Model::akas},
};

// Joins the inputs that determine a generated set into one line of text. The basics count is
// included because basics() is the only row method that reads a line count.
std::string SetStamp(double scale, uint64_t seed, int64_t basicsLines) {
  return std::to_string(scale) + " " + std::to_string(seed) + " " + std::to_string(basicsLines) +
         "\n";
}

// Outcomes come back in the order of files, and a failure is recorded in its own entry without
// stopping the others. A missing entry in lines counts as 0, the full size. Names must be
// distinct, since two threads given the same one would write to the same path.
std::vector<FileOutcome> WriteFiles(const Model& model, const std::string& dir,
                                    const std::vector<std::string_view>& files,
                                    const std::vector<int64_t>& lines) {
  // Sized before any thread starts, so each thread fills its own element without locking and the
  // vector never moves.
  std::vector<FileOutcome> outcomes(files.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // i is captured by value because the loop goes on changing it. The rest may be captured by
    // reference, since all threads are joined before this function returns.
    threads.emplace_back([&, i] {
      const auto t0 = std::chrono::steady_clock::now();
      auto got = model.Write(files[i], dir, i < lines.size() ? lines[i] : 0);
      outcomes[i].seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      outcomes[i].file = std::string(files[i]);
      if (got) {
        outcomes[i].lines = *got;
      } else {
        outcomes[i].err = got.error();
      }
    });
  }
  for (auto& t : threads) t.join();
  return outcomes;
}

}  // namespace orvane::bench::imdb
