// The benchmark catalogue generator: a plan drawn from the seed (names,
// skewed shares, album sizes), then one library scan's writer for every
// file, entity, edge, link and picture, the probed streams in large write
// transactions, and the play events in one.
#include "catalog_gen.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "core/catalog.h"
#include "core/evidence.h"
#include "graph/browse/browse_index.h"
#include "graph/browse/browse_index_sql.h"
#include "graph/catalog/catalog_writer.h"
#include "graph/evidence/evidence.h"
#include "graph/evidence/file_probes.h"
#include "graph/household/household.h"
#include "graph/libraries/libraries.h"
#include "graph/music/music.h"
#include "graph/scan/scan_writer.h"
#include "graph/scan/scan_writers.h"
#include "graph/schema.h"
#include "graph/store.h"
#include "musicmeta/musicmeta.h"
#include "textnorm/textnorm.h"

namespace orvane::bench {
namespace {

namespace fs = std::filesystem;
namespace sql = base::sqlite;
using base::Error;
using Clock = std::chrono::steady_clock;

// --- deterministic randomness ---

// SplitMix64: small, fast and the same on every platform, unlike the
// standard distributions.
class Rng {
 public:
  // Two generators built from the same seed give the same sequence. Any seed will do, zero
  // included, since next() adds its odd increment to the state before mixing.
  explicit Rng(uint64_t seed) : s_(seed) {}
  // The state is a plain counter and the output is a scrambled copy of it, so the mixing never
  // feeds back into s_. An added or removed draw shifts every later value of the same stream,
  // which changes whatever the plan derives from it.
  uint64_t next() {
    // The increment is odd, so the counter passes through all 2^64 values before it repeats.
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // 0 <= r < n, for n > 0.
  int64_t below(int64_t n) { return static_cast<int64_t>(next() % static_cast<uint64_t>(n)); }
  // Both ends are included: between(1, 5) takes below(5), which is 0 to 4, and gives 1 to 5. Needs
  // lo <= hi, as hi = lo - 1 would ask for a remainder by zero.
  int64_t between(int64_t lo, int64_t hi) { return lo + below(hi - lo + 1); }
  // Keeps the top 53 bits, as many as a double's significand holds, and scales them by 2^-53. The
  // result is exact and lies in 0 <= u < 1, so it can be 0 but never 1.
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // The strict comparison makes p = 0 never true and p = 1 always true. One value is drawn
  // whatever p is, so changing a probability leaves the later draws of the stream at their places.
  bool chance(double p) { return unit() < p; }

 private:
  uint64_t s_;
};

// A stream of its own for each part of the plan, so that changing one part
// leaves the others as they were.
Rng streamRng(uint64_t seed, uint64_t part) { return Rng(seed * 0x100000001b3ULL ^ (part << 32)); }

// Ranks 0..n-1 drawn with P(k) proportional to 1/(k+1)^s.
class Zipf {
 public:
  // Builds the running sums of the weights once, then divides them by the total, so that a draw is
  // one lookup. For n = 3 and s = 1 the weights 1, 1/2 and 1/3 sum to 1.833 and the table is
  // 0.545, 0.818, 1. An n below 1 counts as 1, so an empty pool still gives a valid object whose
  // only rank is 0; a caller must check for emptiness before indexing with it.
  Zipf(int64_t n, double s) {
    cdf_.reserve(static_cast<size_t>(std::max<int64_t>(n, 1)));
    double sum = 0;
    for (int64_t k = 0; k < std::max<int64_t>(n, 1); ++k) {
      sum += std::pow(static_cast<double>(k + 1), -s);
      cdf_.push_back(sum);
    }
    // The last entry becomes sum / sum, which is exactly 1 and so lies above every unit() value.
    for (double& c : cdf_) c /= sum;
  }
  // Inverts the cumulative table by binary search: the rank is the first entry not below the
  // random number. With the table 0.545, 0.818, 1 a draw of 0.7 passes the first entry and stops
  // at rank 1. Costs one value of the stream.
  int64_t draw(Rng& rng) const {
    auto it = std::lower_bound(cdf_.begin(), cdf_.end(), rng.unit());
    // Holds the rank inside the table whatever the search returns.
    return std::min<int64_t>(it - cdf_.begin(), static_cast<int64_t>(cdf_.size()) - 1);
  }

 private:
  // Non-decreasing, at least one entry long and ending in 1; draw's binary search rests on that
  // order.
  std::vector<double> cdf_;
};

// Fisher-Yates from the back: position i-1 is swapped with one of 0 to i-1, itself included. The
// number of draws is fixed at size - 1, and none for an empty or single-element vector. It uses
// Rng because the standard leaves the way std::shuffle uses its generator to the implementation.
template <typename T>
void shuffle(std::vector<T>& v, Rng& rng) {
  for (size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[static_cast<size_t>(rng.below(i))]);
}

// Assigns each of n items to one of m buckets: bucket 0 takes exactly big
// items, every other bucket at least one, the rest Zipf-skewed over
// buckets 1..m-1. Needs big + m - 1 <= n.
std::vector<int32_t> assignSkewed(int64_t n, int64_t m, int64_t big, Rng& rng) {
  // A shuffled list of the item numbers, consumed from the front through pos. As pos only moves
  // forward, no item is assigned twice.
  std::vector<int64_t> order(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
  shuffle(order, rng);
  std::vector<int32_t> out(static_cast<size_t>(n), 0);
  size_t pos = 0;
  // This loop has no bounds check of its own and relies on big <= n.
  for (int64_t i = 0; i < big; ++i) out[static_cast<size_t>(order[pos++])] = 0;
  // One item for each remaining bucket before the skewed part, so that none stays empty. With n =
  // 10, m = 4 and big = 5, five items go to bucket 0, three go to buckets 1 to 3, and the last two
  // are drawn by Zipf.
  for (int64_t b = 1; b < m && pos < order.size(); ++b) {
    out[static_cast<size_t>(order[pos++])] = static_cast<int32_t>(b);
  }
  // With a single bucket nothing is left to draw: the items not yet placed keep the 0 that out was
  // filled with.
  if (m > 1) {
    // Covers m - 1 ranks, and the result is shifted up by one below. Bucket 0 can therefore gain
    // nothing here and keeps exactly its big items.
    const Zipf z(m - 1, 1.0);
    while (pos < order.size()) {
      out[static_cast<size_t>(order[pos++])] = static_cast<int32_t>(1 + z.draw(rng));
    }
  }
  return out;
}

// --- names ---

// Pools of name parts, most common first: a Zipf draw reuses the first
// ones heavily, as real catalogues reuse "Love", "Night" and "The".
// clang-format off
constexpr std::string_view kGiven[] = {
    "John", "María", "Anna", "José", "Zoë", "Björn", "Chloé", "Søren", "Łukasz", "Noémie",
    "Jürgen", "Siobhán", "François", "Çağrı", "Žofie", "Renée", "Ólafur", "Guðrún", "Mátyás",
    "Émile", "Héloïse", "Tomás", "Inès", "Jiří", "Kristóf", "Lars", "Maël", "Nadège", "Océane",
    "Pál", "Raphaël", "Stéphane", "Uxía", "Václav", "Wiesław", "Yusuf", "Zdeněk", "Aoife",
    "Dominik", "Kim", "Lee", "Sam", "Alex", "David", "Mia", "Niamh", "Oğuz", "Thérèse", "İlkay",
    "Ðorđe", "Åsa", "Eñaut", "Ngozi", "Hiroshi", "Mei", "Priya"};
// The position in the list is the popularity rank. Reordering, adding or removing an entry changes
// the names drawn from the pool, and with them the content made from a given seed.
constexpr std::string_view kFamily[] = {
    "Smith", "Müller", "García", "Østergaard", "Jones", "Nuñez", "Sørensen", "O'Connor",
    "Ångström", "Gonçalves", "Kowalczyk", "Dvořák", "Brown", "Björklund", "D'Angelo",
    "van der Berg", "de la Cruz", "Łapiński", "Šimek", "Ó Briain", "Taylor", "Lefèvre",
    "Nakamura", "Ng", "Schäfer", "Jóhannsson", "Pérez", "Kovačević", "Mac Giolla", "Hernández",
    "Lindqvist", "Żuławski", "Çelik", "Novák", "Rossi", "Öztürk", "Fältskog", "Brontë",
    "Maréchal", "Wójcik"};
// Shared by artists, albums, tracks, films and labels. Entries may hold spaces, apostrophes and
// accents, so no code may take one entry for one plain word.
constexpr std::string_view kWords[] = {
    "Love", "Night", "Heart", "Dream", "Fire", "Light", "Échos", "Velvet", "River", "Stone",
    "Nuit", "Glass", "Midnight", "Summer", "Café", "Mañana", "Golden", "Shadow", "Ocean",
    "Electric", "Silver", "Ghost", "Über", "Fjörð", "Garden", "Paper", "Ember", "Tide", "Lumen",
    "Amber", "North", "Crème", "Déjà Vu", "Naïve", "Rosé", "Smörgås", "Kraków", "Zürich",
    "Señorita", "Ångest", "Paradise", "Winter", "Rain", "Snow", "Sky", "Dance", "Blues",
    "Machine", "Radio", "Neon", "Cosmic", "Wild", "Young", "Lost", "Broken", "Sweet", "Blood",
    "Sun", "Moon", "Star", "City", "Road", "Home", "Time", "World", "Soul", "Señor", "Mädchen",
    "Château", "Fiancée", "Piñata", "Øresund", "Hōkū", "Straße", "Ça Va", "Zoë's", "Jalapeño",
    "Façade", "Coöp", "Aïoli"};
constexpr std::string_view kPlural[] = {
    "Échos", "Dreams", "Hearts", "Stones", "Rivers", "Ghosts", "Machines", "Lovers", "Angels",
    "Señoritas", "Kids", "Brothers", "Sisters", "Wolves", "Fjörds", "Cafés", "Birds", "Lights",
    "Shadows", "Knives"};
// Appended without a separator, so each non-empty tail brings its own space or comma. The empty
// entries sit mostly at the front, where the Zipf weight is highest: at the exponent 0.3 used for
// this pool about 43 titles in 100 get no tail. One tail holds a slash, which segment() has to
// replace in paths.
constexpr std::string_view kTrackTails[] = {
    "", "", "", "", " (Live)", " (Remix)", ", Pt. 2", " (Acoustic)", " – Reprise",
    " (Radio Edit)", " [Demo]", " (feat. Ño)", " / Outro", ""};
// Same form as the track tails. With the exponent 0.5 used for it, about 57 titles in 100 stay
// without a tail.
constexpr std::string_view kAlbumTails[] = {
    "", "", "", "", " (Deluxe Edition)", ", Vol. 2", ": Live in Zürich", " (Remastered)",
    " [Bonus Tracks]", " EP", "", " (Original Soundtrack)", ""};
// Used in two ways by makePlan: the entries are claimed as they stand, in this order, and when
// more genres are wanted they serve as the second half of a prefixed name. The first entry is the
// one makePlan claims by hand as genre 0, so the two must stay in agreement.
constexpr std::string_view kGenreBase[] = {
    "Rock", "Pop", "Jazz", "Hip-Hop", "R&B", "Electronic", "Folk", "Classical", "Metal", "Blues",
    "Soul", "Funk", "Reggae", "Country", "Ambient", "Drum & Bass", "Techno", "House", "Trip-Hop",
    "Lo-Fi", "Punk", "Chanson", "Schlager", "K-Pop", "J-Pop", "Bossa Nova", "Samba", "Fado",
    "Flamenco", "Tango", "Zydeco", "Americana", "Gospel", "Disco", "Shoegaze", "Musique Concrète",
    "Música Popular Brasileira", "Nu-Disco", "Post-Rock", "Grunge", "Ska", "Dub", "Krautrock",
    "Highlife", "Afrobeat", "Cumbia", "Bolero", "Synthwave", "Vaporwave", "Industrial", "Emo",
    "Garage", "Soundtrack", "Opera", "Baroque", "Minimal", "Noise", "Bluegrass", "Celtic", "Raï"};
// A prefix ends in its own hyphen or space, as it is put directly before a base genre. Fifteen
// prefixes over sixty base genres give 900 combinations, well above the 400 genres of scale 1.
constexpr std::string_view kGenrePrefix[] = {
    "Post-", "Neo-", "Dark ", "Melodic ", "Experimental ", "Progressive ", "Indie ", "Alt-",
    "Tropical ", "Nordic ", "Acid ", "Deep ", "Psychedelic ", "Avant-", "Chamber "};
// Appended directly to the label's words, so each tail begins with its own space or slash.
constexpr std::string_view kLabelTails[] = {
    " Records", " Recordings", " Music", " Disques", " Schallplatten", " Discos", " & Sons",
    " Ltd.", " Sound", " Tonträger", "/Sony", " Group"};
// Picked evenly by index, not by Zipf, so repeating an entry raises its share: 1080p stands twice
// among four and comes up half the time. In the list below, BluRay is two of five.
constexpr std::string_view kResolutions[] = {"1080p", "2160p", "720p", "1080p"};
constexpr std::string_view kSources[] = {"BluRay", "WEB-DL", "BluRay", "DVD", "WEBRip"};
// clang-format on

template <size_t N>
class Pool {
 public:
  // Keeps a reference to the array instead of a copy, so the array has to outlive the pool. The
  // name lists are constants at namespace scope and do.
  explicit Pool(const std::string_view (&items)[N], double s = 1.0) : items_(items), z_(N, s) {}
  // The view points into the constant list, so it stays valid after the pool is gone.
  std::string_view draw(Rng& rng) const { return items_[z_.draw(rng)]; }

 private:
  const std::string_view (&items_)[N];
  Zipf z_;
};

// Holds one pool for each part of a name, each with its Zipf table computed once. The methods are
// const and change nothing but the caller's Rng, so one NamePools can serve several streams.
struct NamePools {
  Pool<std::size(kGiven)> given{kGiven};
  Pool<std::size(kFamily)> family{kFamily};
  // A lower exponent flattens the distribution, so the first words dominate less than the first
  // entries of the pools left at 1.0.
  Pool<std::size(kWords)> words{kWords, 0.9};
  Pool<std::size(kPlural)> plural{kPlural};
  Pool<std::size(kTrackTails)> trackTails{kTrackTails, 0.3};
  Pool<std::size(kAlbumTails)> albumTails{kAlbumTails, 0.5};
  Pool<std::size(kGenrePrefix)> genrePrefix{kGenrePrefix};
  Pool<std::size(kLabelTails)> labelTails{kLabelTails};

  std::string artist(Rng& rng) const {
    // One draw chooses the form. Of twenty values, six give a given and a family name (30 %), four
    // a "The ..." band (20 %), two each a pair of words and a pair of family names (10 % each),
    // and the six others one form each (5 %).
    const int64_t pattern = rng.below(20);
    if (pattern < 6) return fmt::format("{} {}", given.draw(rng), family.draw(rng));
    if (pattern < 10) return fmt::format("The {} {}", words.draw(rng), plural.draw(rng));
    if (pattern < 12) return fmt::format("{} {}", words.draw(rng), words.draw(rng));
    // This form and the slashed one below look like credits for two artists; keptWholeArtist
    // decides whether such a name may enter the plan.
    if (pattern < 14) return fmt::format("{} & {}", family.draw(rng), family.draw(rng));
    if (pattern == 14) return fmt::format("{}/{}", words.draw(rng), words.draw(rng));
    if (pattern == 15) {
      return fmt::format("{} \"{}\" {}", given.draw(rng), words.draw(rng), family.draw(rng));
    }
    if (pattern == 16) return fmt::format("{}!", words.draw(rng));
    if (pattern == 17) return fmt::format("DJ {}", words.draw(rng));
    if (pattern == 18) return fmt::format("Los {}", plural.draw(rng));
    return fmt::format("{} & the {}", given.draw(rng), plural.draw(rng));
  }

  std::string albumTitle(Rng& rng) const {
    // Ten values: three give two words (30 %), two give "The ..." (20 %), and the other five one
    // form each (10 %). The forms with quotes and slashes are kept in the title itself; writers
    // that build a path put it through segment().
    const int64_t pattern = rng.below(10);
    std::string t;
    if (pattern < 3) {
      t = fmt::format("{} {}", words.draw(rng), words.draw(rng));
    } else if (pattern < 5) {
      t = fmt::format("The {}", words.draw(rng));
    } else if (pattern == 5) {
      t = fmt::format("{} of the {}", words.draw(rng), plural.draw(rng));
    } else if (pattern == 6) {
      t = fmt::format("\"{}\"", words.draw(rng));
    } else if (pattern == 7) {
      t = fmt::format("{} & {}", words.draw(rng), words.draw(rng));
    } else if (pattern == 8) {
      t = fmt::format("{} / {}", words.draw(rng), words.draw(rng));
    } else {
      t = std::string(words.draw(rng));
    }
    // The tail is drawn after the pattern in each case, so a title can combine any form with any
    // tail, as in "The Night" with " EP".
    return t + std::string(albumTails.draw(rng));
  }

  // Also names the episodes of the series, which is why an episode can carry a tail such as "
  // (Live)". Titles are not made unique here: tracks are told apart by their file and episodes by
  // their number.
  std::string trackTitle(Rng& rng) const {
    // Eight values: three give two words (37.5 %), the next three one form each (12.5 %), and the
    // last two a single word (25 %).
    const int64_t pattern = rng.below(8);
    std::string t;
    if (pattern < 3) {
      t = fmt::format("{} {}", words.draw(rng), words.draw(rng));
    } else if (pattern == 3) {
      t = fmt::format("Don't {} Me", words.draw(rng));
    } else if (pattern == 4) {
      t = fmt::format("{}'s {}", words.draw(rng), words.draw(rng));
    } else if (pattern == 5) {
      t = fmt::format("\"{}\" & {}", words.draw(rng), words.draw(rng));
    } else {
      t = std::string(words.draw(rng));
    }
    return t + std::string(trackTails.draw(rng));
  }

  // Serves films and shows alike. The same title can come up again and again, so makePlan passes
  // the result through UniqueNames together with the year.
  std::string filmTitle(Rng& rng) const {
    const int64_t pattern = rng.below(8);
    if (pattern < 2) return fmt::format("The {}", words.draw(rng));
    if (pattern == 2) return fmt::format("{} of the {}", words.draw(rng), plural.draw(rng));
    if (pattern == 3)
      return fmt::format("{}: {} {}", words.draw(rng), words.draw(rng), words.draw(rng));
    if (pattern == 4) return fmt::format("{} {} 2", words.draw(rng), words.draw(rng));
    if (pattern == 5) return fmt::format("A {} in {}", words.draw(rng), words.draw(rng));
    return fmt::format("{} {}", words.draw(rng), words.draw(rng));
  }

  std::string label(Rng& rng) const {
    // Half the labels get one word and half two, each followed by a tail.
    if (rng.chance(0.5)) return fmt::format("{}{}", words.draw(rng), labelTails.draw(rng));
    return fmt::format("{} {}{}", words.draw(rng), words.draw(rng), labelTails.draw(rng));
  }
};

// Greedy subtraction from the largest value down. The subtractive pairs such as 9 and 4 are
// entries of the table, so they need no code of their own: 14 takes 10, then 4, and gives "XIV".
// Zero or a negative number gives an empty string.
std::string roman(int n) {
  // Must stay in falling order: with 1 ahead of 4, the number 4 would come out as "IIII".
  static const std::pair<int, std::string_view> kDigits[] = {
      {1000, "M"}, {900, "CM"}, {500, "D"}, {400, "CD"}, {100, "C"}, {90, "XC"}, {50, "L"},
      {40, "XL"},  {10, "X"},   {9, "IX"},  {5, "V"},    {4, "IV"},  {1, "I"}};
  std::string out;
  for (const auto& [value, digits] : kDigits) {
    while (n >= value) {
      out += digits;
      n -= value;
    }
  }
  return out;
}

// Hands out names unique by lookup key within a scope: the scan writer
// matches entities by that key, so two planned entities sharing one would
// be written as one.
class UniqueNames {
 public:
  // The name, or the name with a numeral (" II", " III", ...) when taken.
  std::string claim(const std::string& name, std::string_view scope = {}) {
    // Tries the bare name first, then the numerals from 2 upwards, until one is free. A failed
    // attempt leaves nothing behind in the set.
    for (int n = 1;; ++n) {
      // The numeral is added to the original name on each pass, so the third holder becomes "Love
      // III" and not "Love II III".
      std::string candidate = n == 1 ? name : name + " " + roman(n);
      if (take(candidate, scope)) return candidate;
    }
  }
  // Up to tries fresh draws while the drawn name is taken, then the last
  // draw with a numeral.
  template <typename Draw>
  std::string claimDrawn(Draw&& draw, int tries, std::string_view scope = {}) {
    // Repeats are common because the pools are skewed, and redrawing gives more natural names than
    // numerals do. More tries mean fewer numerals but also more values taken from the caller's
    // stream. tries must be at least 1, as with 0 the empty name would be claimed.
    std::string name;
    for (int i = 0; i < tries; ++i) {
      name = draw();
      if (take(name, scope)) return name;
    }
    // The last name has just been refused, so claim() passes over the bare form and settles on a
    // numeral.
    return claim(name, scope);
  }

 private:
  // Tests and reserves in one step: a true result means the name is now held for the life of the
  // object. The scope goes into the key as it is, and the name goes in as its lookup key, so
  // spellings with the same lookup key count as one.
  bool take(const std::string& name, std::string_view scope) {
    std::string key(scope);
    // The zero byte keeps scope and name apart: without it scope "ab" with name "c" and scope "a"
    // with name "bc" would make the same key.
    key += '\0';
    key += textnorm::LookupKey(name);
    return keys_.insert(std::move(key)).second;
  }

  std::unordered_set<std::string> keys_;
};

// Drops one leading English article: "The Night" sorts as "Night". The match is case-sensitive and
// includes the space, so "Theme" is untouched, and a title that consists of nothing but the
// article is kept whole.
std::string sortTitle(std::string_view title) {
  for (std::string_view article : {"The ", "A ", "An "}) {
    if (title.size() > article.size() && title.substr(0, article.size()) == article) {
      return std::string(title.substr(article.size()));
    }
  }
  return std::string(title);
}

// A path segment: the name with its slashes replaced, as a file system
// would need.
std::string segment(std::string_view name) {
  std::string s(name);
  // Only the slash is replaced, since it would add a directory level: "Night/Fire" becomes
  // "Night-Fire". Quotes, colons and accents stay as they are.
  std::replace(s.begin(), s.end(), '/', '-');
  return s;
}

// --- the plan ---

struct AudioFormat {
  // The extension of the files and also the name of the format's entity.
  std::string_view ext;
  // What the stream row reports; it can differ from the extension, as with m4a and aac.
  std::string_view codec;
  int64_t bitrate;  // bits per second; lossless formats vary around it
  // Decides whether a high-resolution draw has any effect: a lossy file ignores it.
  bool lossless;
};
constexpr AudioFormat kFormats[] = {
    {"flac", "flac", 900'000, true},  {"mp3", "mp3", 320'000, false},
    {"m4a", "aac", 256'000, false},   {"ogg", "vorbis", 192'000, false},
    {"opus", "opus", 160'000, false},
};
// These two are indexes into kFormats and have to follow its order.
constexpr int kFlac = 0;
constexpr int kMp3 = 1;

// One planned album. The artist, genre and label are indexes into the Plan's lists, where index 0
// is the deliberately large one. The defaults describe a FLAC album with a single encode.
struct AlbumPlan {
  // Unique among the albums of its artist; another artist may have an album of the same title.
  std::string title;
  int32_t artist = 0;
  int32_t genre = 0;
  int32_t label = 0;
  int32_t year = 0;
  // Tracks of one encode, not files: a doubled album with 12 positions is written as 24 files.
  int32_t positions = 0;
  int32_t format = kFlac;    // of the first encode
  bool doubled = false;      // a second, MP3 encode of every track
  bool musicBrainz = false;  // MusicBrainz tags, their claims and mainArtists
};

struct FilmPlan {
  std::string title;
  int32_t year = 0;
};

// Seasons have no numbers of their own: the place in the vector gives the number, and the sum over
// the shows equals the shape's seasons and episodes.
struct ShowPlan {
  std::string title;
  int32_t year = 0;
  std::vector<int32_t> seasonEpisodes;  // episodes per season, seasons from 1
};

// The whole content decided before anything is written. An entry's place in its list is the index
// that goes into BenchEntityID, so reordering a list gives the same things other identifiers. The
// plan depends on nothing but the options, which lets the landmarks and the fault counts be worked
// out again without opening a catalogue.
struct Plan {
  CatalogShape shape;
  std::vector<std::string> artists, genres, labels;
  std::vector<AlbumPlan> albums;
  std::vector<FilmPlan> films;
  std::vector<ShowPlan> shows;
};

// Album sizes: mostly full-length records, some short releases and long
// compilations.
int32_t drawAlbumSize(Rng& rng) {
  // The mean is about 12 tracks: 10 % around 3, 80 % around 12 and 10 % around 24 give 0.3 + 9.6 +
  // 2.4 = 12.3. Starting near the wanted average keeps the later correction in makePlan short.
  const double u = rng.unit();
  if (u < 0.1) return static_cast<int32_t>(rng.between(1, 5));
  if (u < 0.9) return static_cast<int32_t>(rng.between(8, 16));
  return static_cast<int32_t>(rng.between(18, 30));
}

// Limits how far makePlan's correction may grow an album. It lies above the largest drawn size,
// 30, so each drawn album still has room.
constexpr int32_t kMaxAlbumSize = 40;

// Splits total into n parts (each at least lo) scattered around the mean.
std::vector<int32_t> splitTotal(int64_t total, int64_t n, int64_t lo, Rng& rng) {
  // Starts from an even split with the remainder spread over the first parts: 10 over 3 gives 4,
  // 3, 3. Needs n > 0, and total >= n * lo for the lower bound to hold.
  std::vector<int32_t> parts(static_cast<size_t>(n), static_cast<int32_t>(total / n));
  for (int64_t i = 0; i < total % n; ++i) ++parts[static_cast<size_t>(i)];
  // Moves a random amount from each part to the one before it, so the sum never changes. In 4, 3,
  // 3 with lo = 1 the second part can give up to min(2, 1) = 1, which may lead to 5, 2, 3.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const int64_t room = parts[i + 1] - lo;
    if (room <= 0) continue;
    // The + 1 makes the limit reachable, since below() excludes its argument. Giving at most half
    // of the part avoids a row of parts emptied down to lo.
    const int32_t d =
        static_cast<int32_t>(rng.below(std::min<int64_t>(room, parts[i + 1] / 2) + 1));
    parts[i] += d;
    parts[i + 1] -= d;
  }
  // The sweep is lopsided: the first part can only gain and the last can only lose. Shuffling
  // removes that link between size and place.
  shuffle(parts, rng);
  return parts;
}

// An artist name the import keeps as one entity of that name: a drawn
// credit it would split ("Smith & Jones" becomes two artists) or rename is
// drawn again, so that the clean catalogue holds what an import writes.
std::string keptWholeArtist(const NamePools& pools, Rng& rng) {
  for (;;) {
    // Rejected names still use up values of the stream. A change in how credits are split
    // therefore alters the artists drawn after it too, even with the same seed.
    std::string name = pools.artist(rng);
    const std::vector<std::string> parts = musicmeta::SplitArtistCredit(name);
    // Both tests are needed: one part alone could still be a changed form of the name.
    if (parts.size() == 1 && parts.front() == name) return name;
  }
}

// Draws the plan section by section, each from its own numbered stream, with a separate
// UniqueNames for each kind, so a genre and a label may share a name. The album section uses one
// stream for assignment, years, formats, doubling and sizes, so the order of those steps is part
// of the result. Reusing a stream number would make two sections draw the same values.
Plan makePlan(const CatalogGenOptions& options) {
  Plan p;
  p.shape = BenchCatalogShape(options);
  const CatalogShape& s = p.shape;
  const NamePools pools;

  {
    Rng rng = streamRng(options.seed, 1);
    UniqueNames names;
    // Claimed first so that it gets index 0, the bucket assignSkewed fills with exactly the large
    // share. The claim also bars the name from the draws that follow. Genres and labels do the
    // same below.
    p.artists.push_back(names.claim("The Velvet Échos"));
    while (static_cast<int64_t>(p.artists.size()) < s.artists) {
      // Three draws before a numeral is accepted, each of them already a name that the import
      // keeps whole.
      p.artists.push_back(names.claimDrawn([&] { return keptWholeArtist(pools, rng); }, 3));
    }
  }
  {
    Rng rng = streamRng(options.seed, 2);
    UniqueNames names;
    p.genres.push_back(names.claim("Rock"));
    // Starts at 1 because entry 0 has just been claimed. At small scales the loop ends as soon as
    // enough genres exist.
    for (size_t i = 1;
         i < std::size(kGenreBase) && static_cast<int64_t>(p.genres.size()) < s.genres; ++i) {
      p.genres.push_back(names.claim(std::string(kGenreBase[i])));
    }
    while (static_cast<int64_t>(p.genres.size()) < s.genres) {
      // At scale 1 the base list gives 60 genres, and the other 340 come from here. A combination
      // can repeat a base genre, as "Post-" with "Rock" does, and is then refused and drawn again;
      // the generous number of tries keeps numerals rare.
      p.genres.push_back(names.claimDrawn(
          [&] {
            return std::string(pools.genrePrefix.draw(rng)) +
                   std::string(kGenreBase[rng.below(std::size(kGenreBase))]);
          },
          50));
    }
  }
  {
    Rng rng = streamRng(options.seed, 3);
    UniqueNames names;
    p.labels.push_back(names.claim("Nordlys & Sønner Records"));
    while (static_cast<int64_t>(p.labels.size()) < s.labels) {
      p.labels.push_back(names.claimDrawn([&] { return pools.label(rng); }, 10));
    }
  }

  // Albums: the big artist's first, then at least one for every other
  // artist, the rest skewed; labels and genres the same way.
  Rng rng = streamRng(options.seed, 4);
  // The same formula as in BenchCatalogShape, which limits the number of artists by it. The two
  // must change together, or assignSkewed could run short of albums for the other artists. At
  // scale 1 it is 5,000 / 12, rounded to 417.
  const int64_t bigArtistAlbums = std::max<int64_t>(1, std::llround(s.bigArtistTracks / 12.0));
  // Each of the three calls shuffles the albums anew, so an album's label and genre have nothing
  // to do with its artist. Their order fixes which part of the stream each one gets.
  const std::vector<int32_t> byArtist = assignSkewed(s.albums, s.artists, bigArtistAlbums, rng);
  const std::vector<int32_t> byLabel = assignSkewed(s.albums, s.labels, s.bigLabelAlbums, rng);
  const std::vector<int32_t> byGenre = assignSkewed(s.albums, s.genres, s.bigGenreAlbums, rng);
  p.albums.resize(static_cast<size_t>(s.albums));
  // Plan indexes of the albums that do not belong to the big artist, in rising order.
  std::vector<size_t> others;
  for (size_t i = 0; i < p.albums.size(); ++i) {
    AlbumPlan& a = p.albums[i];
    a.artist = byArtist[i];
    a.label = byLabel[i];
    a.genre = byGenre[i];
    // Years run from 1955 to 2024. The exponent above 1 bends them towards the recent end: a draw
    // of 0.5 becomes 0.287, or 20 years, and gives 2004.
    a.year = static_cast<int32_t>(2024 - std::llround(69 * std::pow(rng.unit(), 1.8)));
    const double f = rng.unit();
    // Shares by threshold: 55 % FLAC, 30 % MP3, 10 % m4a, 3 % ogg and 2 % opus. The plain numbers
    // are indexes into kFormats.
    a.format = f < 0.55 ? kFlac : f < 0.85 ? kMp3 : f < 0.95 ? 2 : f < 0.98 ? 3 : 4;
    if (a.artist != 0) others.push_back(i);
  }
  // The doubled albums, among the other artists' albums so that the big
  // artist's track count stays exact.
  {
    // A copy, because the size correction below picks from others by position and expects it
    // unshuffled.
    std::vector<size_t> pick = others;
    shuffle(pick, rng);
    for (int64_t i = 0; i < s.doubledAlbums && i < static_cast<int64_t>(pick.size()); ++i) {
      p.albums[pick[static_cast<size_t>(i)]].doubled = true;
      // The first encode is forced to FLAC because the second is MP3. readMusicFiles later tells
      // the copy from the original by the mp3 extension alone, which works only while the two
      // formats differ.
      p.albums[pick[static_cast<size_t>(i)]].format = kFlac;
    }
  }
  // Sizes: the big artist's albums hold exactly its tracks; the others the
  // rest, adjusted one track at a time to the exact total.
  {
    // One size for each of the big artist's albums, in the number assignSkewed gave to bucket 0,
    // adding up to exactly bigArtistTracks.
    const std::vector<int32_t> big = splitTotal(s.bigArtistTracks, bigArtistAlbums, 1, rng);
    size_t b = 0;
    for (AlbumPlan& a : p.albums) {
      if (a.artist == 0) a.positions = big[b++];
    }
    // Counts files, not positions, so a doubled album weighs twice.
    int64_t total = 0;
    for (size_t i : others) {
      AlbumPlan& a = p.albums[i];
      a.positions = drawAlbumSize(rng);
      total += a.positions * (a.doubled ? 2 : 1);
    }
    const int64_t want = s.tracks - s.bigArtistTracks;
    // Picks random albums and changes them one position at a time until the file count fits
    // exactly. A doubled album moves the total by 2 and is passed over when the gap is 1: with 3
    // files missing, a doubled album may take 2, and the last one has to go to an album with a
    // single encode.
    while (total != want && !others.empty()) {
      AlbumPlan& a = p.albums[others[static_cast<size_t>(rng.below(others.size()))]];
      const int64_t step = a.doubled ? 2 : 1;
      // The tests on positions keep each album between 1 and kMaxAlbumSize. A pick that fails them
      // changes nothing, and the loop draws again.
      if (total < want && want - total >= step && a.positions < kMaxAlbumSize) {
        ++a.positions;
        total += step;
      } else if (total > want && total - want >= step && a.positions > 1) {
        --a.positions;
        total -= step;
      }
    }
  }
  {
    Rng titles = streamRng(options.seed, 5);
    UniqueNames names;
    for (AlbumPlan& a : p.albums) {
      // The artist's name is the scope, so two artists may each have an album "Love" while a
      // second one by the same artist becomes "Love II". This keeps the "artist, dash, title"
      // names distinct, by which the albums are written.
      a.title = names.claim(pools.albumTitle(titles), p.artists[static_cast<size_t>(a.artist)]);
    }
  }

  {
    Rng films = streamRng(options.seed, 6);
    UniqueNames names;
    for (int64_t i = 0; i < s.films; ++i) {
      FilmPlan f;
      // Years from 1930 to 2024, denser towards the present.
      f.year = static_cast<int32_t>(2024 - std::llround(94 * std::pow(films.unit(), 1.6)));
      // Unique within the year only, because the written name is "Title (year)": a remake in
      // another year needs no numeral.
      f.title = names.claim(pools.filmTitle(films), std::to_string(f.year));
      p.films.push_back(std::move(f));
    }
  }
  {
    Rng tv = streamRng(options.seed, 7);
    UniqueNames names;
    // Both splits use 1 as the least part. That works because the shape has at least as many
    // seasons as shows and as many episodes as seasons.
    const std::vector<int32_t> seasonsPerShow = splitTotal(s.seasons, s.shows, 1, tv);
    const std::vector<int32_t> episodesPerSeason = splitTotal(s.episodes, s.seasons, 1, tv);
    // Runs on across the shows. The seasons per show add up to s.seasons, so each episode count is
    // used exactly once.
    size_t season = 0;
    for (int64_t i = 0; i < s.shows; ++i) {
      ShowPlan show;
      show.year = static_cast<int32_t>(2024 - std::llround(50 * std::pow(tv.unit(), 1.5)));
      show.title = names.claim(pools.filmTitle(tv), std::to_string(show.year));
      for (int32_t k = 0; k < seasonsPerShow[static_cast<size_t>(i)]; ++k) {
        show.seasonEpisodes.push_back(episodesPerSeason[season++]);
      }
      p.shows.push_back(std::move(show));
    }
  }
  {
    // A stream of its own, so that the content drawn above is that of the
    // earlier version.
    Rng mb = streamRng(options.seed, 20);
    // Shuffles the album numbers and marks the first ones, which gives an exact count instead of a
    // chance for each album.
    std::vector<size_t> order(p.albums.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    shuffle(order, mb);
    for (int64_t i = 0; i < s.musicBrainzAlbums; ++i) {
      p.albums[order[static_cast<size_t>(i)]].musicBrainz = true;
    }
  }
  return p;
}

// --- the music faults ---

// Genre tags no genre repair should keep, each with a lookup key of its
// own (no planned genre shares one).
constexpr std::string_view kJunkGenres[] = {"Seen Live",  "Rock; Pop", "1. Jazz", "Unknown",
                                            "Favourites", "Other",     "Misc"};

// The albums (plan indexes) each fault spoils: disjoint sets but for the
// albums that wrongly placed files land on.
struct MusicFaultPlan {
  // Entries are indexes into Plan::albums. The lists named wrongAlbum, wrongPos and wrongTarget
  // run in parallel, and so do composite and featured.
  std::vector<int64_t> split, duplicate, folderCredit, composite, unknown, junk, overMerged,
      polluted, badMbid, wrongAlbum;
  std::vector<int32_t> wrongPos;     // the misplaced file's position, per wrongAlbum
  std::vector<int64_t> wrongTarget;  // the album it lands on, per wrongAlbum
  std::vector<int32_t> featured;     // the featured artist, per composite
  // Worked out from the plan alone, so a caller can have the expected numbers without generating
  // or reading a catalogue.
  MusicFaultCounts counts;
};

// Chooses the albums to spoil from a stream of its own, so planning faults cannot change the clean
// plan. It gives the same answer for the same options and plan, so the announced counts and the
// faults written agree. The order of the selections below is part of that answer.
MusicFaultPlan planMusicFaults(const CatalogGenOptions& options, const Plan& p) {
  MusicFaultPlan f;
  Rng rng = streamRng(options.seed, 21);
  const int64_t n = static_cast<int64_t>(p.albums.size());
  // Two in a hundred albums for each fault, at least one: 800 of the 40,000 at scale 1.
  const int64_t share = std::max<int64_t>(1, std::llround(static_cast<double>(n) * 0.02));
  // Doubled albums are set apart for the duplicate fault, which needs an MP3 copy to split off.
  // The other faults take single-encode albums, where positions and files are the same number.
  std::vector<int64_t> single, doubled;
  for (int64_t i = 0; i < n; ++i)
    (p.albums[static_cast<size_t>(i)].doubled ? doubled : single).push_back(i);
  shuffle(single, rng);
  shuffle(doubled, rng);
  // Shared by the selections and never moved back, which is what keeps their sets disjoint. An
  // album that a selection turns down is gone for the later ones as well.
  size_t next = 0;
  // The next share albums of the shuffled single-encode ones that fit.
  auto take = [&](auto fits) {
    std::vector<int64_t> out;
    // Also stops when the albums run out, so in a small catalogue a list can be shorter than
    // share, or empty.
    while (static_cast<int64_t>(out.size()) < share && next < single.size()) {
      const int64_t a = single[next++];
      if (fits(p.albums[static_cast<size_t>(a)])) out.push_back(a);
    }
    return out;
  };
  auto any = [](const AlbumPlan&) { return true; };
  // Four positions leave at least two files on each side of the split.
  f.split = take([](const AlbumPlan& a) { return a.positions >= 4; });
  // Half of the doubled albums and at least one; the others stay whole. The minimum of one relies
  // on the plan having a doubled album, for which the shape asks at any scale.
  f.duplicate.assign(
      doubled.begin(),
      doubled.begin() + std::max<int64_t>(1, static_cast<int64_t>(doubled.size()) / 2));
  f.folderCredit = take(any);
  f.composite = take(any);
  f.unknown = take(any);
  f.junk = take(any);
  // Needs a second track to link to the first one.
  f.overMerged = take([](const AlbumPlan& a) { return a.positions >= 2; });
  f.polluted = take(any);
  // Only a MusicBrainz-tagged album has a recording identifier that can be cut short.
  f.badMbid = take([](const AlbumPlan& a) { return a.musicBrainz; });
  f.wrongAlbum = take(any);

  MusicFaultCounts& c = f.counts;
  c.splitAlbums = static_cast<int64_t>(f.split.size());
  c.duplicateAlbums = static_cast<int64_t>(f.duplicate.size());
  c.folderCredits = static_cast<int64_t>(f.folderCredit.size());
  // Counts distinct pairs: two spoiled albums of the same artist get the same featured artist and
  // so share one composite entity.
  std::set<std::pair<int32_t, int32_t>> composites;
  for (int64_t a : f.composite) {
    const int32_t artist = p.albums[static_cast<size_t>(a)].artist;
    // The next artist in the list, wrapping at the end, so the last one is paired with artist 0.
    // With two or more artists the two are never the same.
    const int32_t with =
        static_cast<int32_t>((artist + 1) % static_cast<int64_t>(p.artists.size()));
    f.featured.push_back(with);
    composites.emplace(artist, with);
  }
  c.compositeArtists = static_cast<int64_t>(composites.size());
  // An artist has one bucket, however many of its albums lose their tag, so artists are counted
  // here and not albums.
  std::set<int32_t> bucketArtists;
  for (int64_t a : f.unknown) bucketArtists.insert(p.albums[static_cast<size_t>(a)].artist);
  c.unknownAlbumBuckets = static_cast<int64_t>(bucketArtists.size());
  // The albums take the junk names in turn, so there are never more entities than names, and fewer
  // when fewer albums are spoiled.
  c.junkGenres = std::min<int64_t>(static_cast<int64_t>(f.junk.size()), std::size(kJunkGenres));
  // One wrongly linked file for each album of the list.
  c.overMergedTracks = static_cast<int64_t>(f.overMerged.size());
  // These two faults hit the whole album, so they count its tracks.
  for (int64_t a : f.polluted) c.pollutedTitles += p.albums[static_cast<size_t>(a)].positions;
  for (int64_t a : f.badMbid) c.badMbids += p.albums[static_cast<size_t>(a)].positions;
  for (int64_t a : f.wrongAlbum) {
    const AlbumPlan& from = p.albums[static_cast<size_t>(a)];
    f.wrongPos.push_back(static_cast<int32_t>(1 + rng.below(from.positions)));
    // Another artist's album of another title.
    int64_t to = rng.below(n);
    // Walks on from a random start, wrapping at the end, until both artist and title differ. It
    // depends on such an album existing.
    while (p.albums[static_cast<size_t>(to)].artist == from.artist ||
           p.albums[static_cast<size_t>(to)].title == from.title) {
      to = (to + 1) % n;
    }
    f.wrongTarget.push_back(to);
  }
  c.wrongAlbumFiles = static_cast<int64_t>(f.wrongAlbum.size());
  return f;
}

// --- writing ---

// The page cache of each writer connection while generating (only the one
// the writer uses fills it). The finished catalogue is about 9 GB.
constexpr int64_t kWriterCacheKiB = int64_t{3} << 20;
// Log pages before the writer connections fold the log into the file. The
// scan writer commits every 500 files, each commit touching tens of
// thousands of pages (the identifiers being random): folding after every
// commit copies them all each time, while a log of millions of pages makes
// every page lookup walk its whole index. 100,000 measured best.
constexpr int64_t kWriterCheckpointPages = 100'000;
// Two years, or 63,072,000 seconds, over which the events are spread evenly.
constexpr int64_t kEventsSpanSeconds = 2 * 365 * 24 * 3600;
const base::Time kEventsStart = base::Time::FromUnix(1'656'000'000);  // mid-2022

// What the stream phase needs to know of a file written by the scan.
struct FileFacts {
  // Kept in memory from the scan for each file written, in writing order, so that the stream phase
  // need not read the files back. The file's identifier is the one the writer returned; the
  // entity's is the planned one.
  std::string fileId;
  std::string entityId;
  int32_t durationMs = 0;
  int8_t format = 0;  // kFormats index; -1 for a video file
  // Set only for lossless files, whatever was drawn for the position.
  bool hiRes = false;
  int32_t height = 0;  // video files
};

// Identifiers in the order of writing. For artists, genres, labels and formats the place equals
// the plan index. Tracks are numbered by file, so a doubled album takes two for each position. The
// first profile is the default one.
struct Ids {
  std::vector<std::string> artists, genres, labels, formats;
  std::vector<std::string> tracks, films, episodes;
  std::vector<std::string> profiles;
};

class Generator {
 public:
  // Options, plan and store are held by reference and must outlive the generator; makeCatalog
  // declares it after them in the same scope.
  Generator(const CatalogGenOptions& options, const Plan& plan, graph::Store& store)
      : options_(options), plan_(plan), store_(store), pools_() {}

  // The order is a dependency: the scan fills ids_ and facts_, which the streams and the play
  // events read, and the evidence reads the scanned files back from the store. finish() comes last
  // because it checks the browse index over everything written.
  Error run(CatalogGenReport& report) {
    auto phase = [&](const char* name, const std::function<Error()>& fn) {
      return phases(report, {{name, fn}});
    };
    if (Error err = phase("scan", [&] {
          Error e = setUp();
          return e ? e : scan();
        })) {
      return err;
    }
    if (Error err = phase("streams", [&] { return writeStreams(); })) return err;
    if (Error err = phase("play events", [&] { return writePlayEvents(); })) return err;
    return phases(report, {{"music evidence", [&] { return writeMusicEvidence(); }},
                           {"finish", [&] { return finish(); }}});
  }

  // The music faults and the finish, on a copy of the clean catalogue.
  Error spoil(CatalogGenReport& report) {
    // Needed here because setUp(), which does this for a full run, is skipped: the copied
    // catalogue already has its libraries and profiles. ids_ and facts_ stay empty on this path,
    // so the fault phase may not use them.
    if (Error err = tuneWriters()) return err;
    return phases(report, {{"faults", [&] { return writeMusicFaults(); }},
                           {"finish", [&] { return finish(); }}});
  }

  // Runs the phases in order, timing each into the report, up to the first
  // error.
  Error phases(CatalogGenReport& report,
               std::initializer_list<std::pair<const char*, std::function<Error()>>> list) {
    for (const auto& [name, fn] : list) {
      const auto start = Clock::now();
      Error err = fn();
      // Recorded before the error is looked at, so the phase that failed appears in the report
      // with its time too.
      report.phases.emplace_back(name, std::chrono::duration<double>(Clock::now() - start).count());
      if (err) return err;
      if (options_.progress) {
        std::fprintf(stderr, "bench catalog: %s done in %.1f s\n", name,
                     report.phases.back().second);
      }
    }
    return Error();
  }

  // The writer connections set up for one long bulk load: a large page
  // cache, the log folded into the file rarely, statement journals in
  // memory and no syncing (the catalogue is a cache file that an
  // interrupted run throws away).
  Error tuneWriters() {
    const base::Context ctx = base::Context::Background();
    // Holds each connection until the function returns. Released at once, a connection could be
    // handed out again by the next Acquire, and another would miss its settings.
    std::vector<sql::PooledConn> conns;
    for (int i = 0; i < store_.DB().maxOpen(); ++i) {
      auto conn = store_.DB().Acquire(ctx);
      if (!conn) return conn.error();
      for (const std::string& pragma :
           {fmt::format("PRAGMA cache_size=-{}", kWriterCacheKiB),
            fmt::format("PRAGMA wal_autocheckpoint={}", kWriterCheckpointPages),
            std::string("PRAGMA synchronous=OFF"), std::string("PRAGMA temp_store=MEMORY")}) {
        if (auto res = conn->Exec(ctx, pragma); !res) return res.error();
      }
      conns.push_back(std::move(*conn));
    }
    return Error();
  }

 private:
  std::string id(std::string_view type, int64_t index) const {
    return BenchEntityID(options_, type, index);
  }

  // Libraries and the household's profiles, after the writer connections
  // are set up for one long bulk load (tuneWriters). The scan writer keeps
  // its own windows of 500 files: a longer task would keep every
  // statement's journal until the task ends, gigabytes of it.
  Error setUp() {
    const base::Context ctx = base::Context::Background();
    if (Error err = tuneWriters()) return err;
    // The id member points at the generator's field that receives the identifier of the created
    // library.
    struct Lib {
      std::string_view name, mode, folder;
      std::string* id;
    };
    const Lib libs[] = {{"Music", "music", "file:///media/music", &musicLib_},
                        {"Films", "movies", "file:///media/films", &filmLib_},
                        {"Series", "tv", "file:///media/series", &tvLib_}};
    for (const Lib& l : libs) {
      core::Library lib{.name = std::string(l.name),
                        .modeId = std::string(l.mode),
                        .type = std::string(l.mode),
                        .folders = {core::LibraryFolder{.uri = std::string(l.folder)}}};
      auto created = store_.libraries().CreateLibrary(ctx, lib);
      if (!created) return created.error();
      *l.id = created->id;
    }
    auto def = store_.household().GetProfile(ctx, "default");
    if (!def) return def.error();
    // The further profiles are created for this profile's user, so without it there is nothing to
    // attach them to.
    if (!*def) return Error::New("no default profile");
    ids_.profiles.push_back((*def)->id);
    // The default profile already counts, so with the shape's 4 profiles all three names are used;
    // a smaller number would stop the loop early.
    for (std::string_view name : {"Åsa", "Noé", "Kids' Room"}) {
      if (static_cast<int64_t>(ids_.profiles.size()) >= plan_.shape.profiles) break;
      auto p = store_.household().CreateProfileForUser(ctx, (*def)->userId, name, "");
      if (!p) return p.error();
      ids_.profiles.push_back(p->id);
    }
    return Error();
  }

  // Writes music, films and series through one scan writer. The first error skips the remaining
  // parts, rolls back the open work and is the one returned.
  Error scan() {
    auto opened = store_.scanWriters().BeginScanWrite(base::Context::Background());
    if (!opened) return opened.error();
    graph::ScanWriter& w = **opened;
    Error err = writeMusic(w);
    if (!err) err = writeFilms(w);
    if (!err) err = writeSeries(w);
    if (err) {
      (void)w.Rollback();
      return err;
    }
    return w.Commit(base::Context::Background());
  }

  // The entity with a planned identifier; the writer must keep it.
  Error entity(graph::ScanWriter& w, core::Entity e) {
    // Taken first as the identifier the entity must end up with. A different one in return means
    // that the writer matched the entity to another already stored. Continuing would let edges and
    // links point to an identifier that was never written, so the generation stops with both
    // named.
    const std::string want = e.id;
    auto got = w.UpsertEntity(e);
    if (!got) return got.error();
    if (*got != want) {
      return base::errorf("{} '{}' was matched to {} instead of {}", e.type, e.canonicalName, *got,
                          want);
    }
    return Error();
  }

  // Writes one directed edge. A relation wanted in both directions needs two calls, as the
  // collaborations in writeAlbum do.
  Error rel(graph::ScanWriter& w, const std::string& from, const std::string& to,
            std::string_view type, std::string_view role = {}) {
    auto r = w.UpsertRelationship(core::Relationship{.fromEntityId = from,
                                                     .toEntityId = to,
                                                     .relType = std::string(type),
                                                     .role = std::string(role),
                                                     .source = "scan"});
    return r ? Error() : r.error();
  }

  // The embedded flag sets the source and the materialized mark together: an album cover is an
  // extracted picture, the others are files beside the media.
  Error artwork(graph::ScanWriter& w, const std::string& entityId, std::string_view kind,
                std::string uri, bool embedded, int64_t width, int64_t height) {
    return w.AddArtwork(core::Artwork{.entityId = entityId,
                                      .kind = std::string(kind),
                                      .uri = std::move(uri),
                                      .source = embedded ? "embedded" : "sidecar",
                                      .width = width,
                                      .height = height,
                                      .materialized = embedded});
  }

  // Unlike the entities, a file gets its identifier from the writer, so callers have to keep the
  // returned one. The modification time takes one draw from rng and falls within 240 million
  // seconds, some 7.6 years.
  base::Result<std::string> file(graph::ScanWriter& w, const std::string& library,
                                 const std::string& path, int64_t size, std::string_view ext,
                                 std::string_view detected, Rng& rng) {
    return w.UpsertFile(core::File{
        .libraryId = library,
        .uri = "file://" + path,
        .path = path,
        .size = size,
        .modifiedAt = base::Time::FromUnix(1'500'000'000 + rng.below(240'000'000)),
        .extension = std::string(ext),
        .detectedType = std::string(detected),
        .scanStatus = std::string(core::kScanStatusScanned),
    });
  }

  double elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  // Prints at every 2,000th item and at the end. The carriage return rewrites the same line, and
  // the newline comes only with the last item.
  void progress(const char* what, int64_t done, int64_t total) const {
    if (options_.progress && (done % 2000 == 0 || done == total)) {
      std::fprintf(stderr, "\rbench catalog: %s %lld/%lld (%.0f s)", what,
                   static_cast<long long>(done), static_cast<long long>(total), elapsed());
      if (done == total) std::fputc('\n', stderr);
    }
  }

  // Formats, genres, labels and artists come first because writeAlbum looks their identifiers up
  // in ids_ by plan index, and a featured artist may stand anywhere in the list.
  Error writeMusic(graph::ScanWriter& w) {
    const CatalogShape& s = plan_.shape;
    for (size_t i = 0; i < std::size(kFormats); ++i) {
      ids_.formats.push_back(id("music.format", static_cast<int64_t>(i)));
      const std::string ext(kFormats[i].ext);
      if (Error err = entity(w, core::Entity{.id = ids_.formats.back(),
                                             .type = "music.format",
                                             .canonicalName = ext,
                                             .sortName = ext,
                                             .modeId = "music"})) {
        return err;
      }
    }
    for (int64_t i = 0; i < s.genres; ++i) {
      ids_.genres.push_back(id("music.genre", i));
      if (Error err = entity(w, core::Entity{.id = ids_.genres.back(),
                                             .type = "music.genre",
                                             .canonicalName = plan_.genres[static_cast<size_t>(i)],
                                             .modeId = "music"})) {
        return err;
      }
    }
    for (int64_t i = 0; i < s.labels; ++i) {
      ids_.labels.push_back(id("music.label", i));
      if (Error err = entity(w, core::Entity{.id = ids_.labels.back(),
                                             .type = "music.label",
                                             .canonicalName = plan_.labels[static_cast<size_t>(i)],
                                             .modeId = "music"})) {
        return err;
      }
    }
    // One stream for the artist photos and, through writeAlbum, for the modification times of the
    // music files. Adding a draw for the artists therefore moves the times as well.
    Rng rng = streamRng(options_.seed, 10);
    for (int64_t i = 0; i < s.artists; ++i) {
      ids_.artists.push_back(id("music.artist", i));
      const std::string& name = plan_.artists[static_cast<size_t>(i)];
      if (Error err = entity(w, core::Entity{.id = ids_.artists.back(),
                                             .type = "music.artist",
                                             .canonicalName = name,
                                             .modeId = "music"})) {
        return err;
      }
      if (rng.chance(0.25)) {
        if (Error err = artwork(w, ids_.artists.back(), core::kArtworkKindPhoto,
                                "file:///media/music/" + segment(name) + "/artist.jpg", false, 1000,
                                1000)) {
          return err;
        }
      }
    }

    // One rank for each artist except the big one; writeAlbum adds 1 to the rank to skip index 0.
    const Zipf featured(std::max<int64_t>(s.artists - 1, 1), 1.0);
    for (size_t a = 0; a < plan_.albums.size(); ++a) {
      if (Error err = writeAlbum(w, static_cast<int64_t>(a), featured, rng)) return err;
      progress("albums", static_cast<int64_t>(a) + 1, s.albums);
    }
    return Error();
  }

  // Writes the album with its edges and cover, then for each position one file, track, set of
  // edges and link per encode. Titles, lengths and features come from a stream numbered by the
  // album, so a change to one album leaves the tracks of the others alone. The rng passed in
  // supplies only the file times.
  Error writeAlbum(graph::ScanWriter& w, int64_t index, const Zipf& featured, Rng& rng) {
    const AlbumPlan& a = plan_.albums[static_cast<size_t>(index)];
    const std::string& artist = plan_.artists[static_cast<size_t>(a.artist)];
    const std::string& artistId = ids_.artists[static_cast<size_t>(a.artist)];
    const std::string& genreId = ids_.genres[static_cast<size_t>(a.genre)];
    const std::string albumId = id("music.album", index);
    const std::string folder =
        segment(artist) + "/" + segment(a.title) + " (" + std::to_string(a.year) + ")";

    core::Entity album{.id = albumId,
                       .type = "music.album",
                       .canonicalName = artist + " \u2014 " + a.title,
                       .sortName = a.title,
                       .modeId = "music"};
    album.attrs["title"] = a.title;
    album.attrs["artist"] = artist;
    // Names the folder the album was grouped by. The split and duplicate faults build their own
    // source keys from the same folder pattern.
    album.attrs["sourceKey"] = "folder:/media/music/" + folder;
    album.attrs["year"] = a.year;
    album.attrs["label"] = plan_.labels[static_cast<size_t>(a.label)];
    if (Error err = entity(w, std::move(album))) return err;
    if (Error err = rel(w, albumId, artistId, "music.by", "album_artist")) return err;
    if (Error err = rel(w, albumId, genreId, "music.genre")) return err;
    if (Error err =
            rel(w, albumId, ids_.labels[static_cast<size_t>(a.label)], "music.released_by")) {
      return err;
    }
    // The picture's name is the first 20 bytes of a hash of the album's identifier, 40 hex digits,
    // so it is the same in each run and needs no counter.
    if (Error err = artwork(w, albumId, core::kArtworkKindCover,
                            "file:///var/cache/orvane/pictures/" +
                                base::HexLower(base::Sha256(albumId).data(), 20) + ".jpg",
                            true, 1200, 1200)) {
      return err;
    }

    // Both encodes of a doubled album share titles and, within a few
    // milliseconds, durations: the same recordings.
    Rng tracks = streamRng(options_.seed, 1000 + static_cast<uint64_t>(index));
    for (int32_t pos = 1; pos <= a.positions; ++pos) {
      // Drawn outside the encode loop, so that both encodes get the same title.
      const std::string title = pools_.trackTitle(tracks);
      // Between 2.5 and 5.5 minutes, and for one track in ten up to 7 minutes more, which makes
      // the longest just under 12.5 minutes.
      const int32_t duration = static_cast<int32_t>(
          150'000 + tracks.below(180'000) + (tracks.chance(0.1) ? tracks.below(420'000) : 0));
      // Drawn for lossy albums too, where it has no effect, so the stream does not depend on the
      // format.
      const bool hiRes = tracks.chance(0.15);
      std::string feat;
      int64_t featIndex = 0;
      // The big artist's own albums get no featured artist. Elsewhere about 6 tracks in 100 draw
      // one.
      if (a.artist != 0 && tracks.chance(0.06)) {
        // The added 1 keeps artist 0 from ever being featured, so its credits stay those of its
        // own albums. If the draw hits the album's own artist, the track simply has no feature.
        const int64_t f = 1 + featured.draw(tracks);
        if (f != a.artist) {
          feat = ids_.artists[static_cast<size_t>(f)];
          featIndex = f;
        }
      }
      // The first pass writes the planned format and the second the MP3 copy under its own "MP3/"
      // root, with a length up to 40 ms off.
      for (int encode = 0; encode < (a.doubled ? 2 : 1); ++encode) {
        const int format = encode == 0 ? a.format : kMp3;
        const AudioFormat& af = kFormats[format];
        const int32_t ms =
            duration + (encode == 0 ? 0 : static_cast<int32_t>(tracks.between(-40, 40)));
        const std::string path = "/media/music/" + std::string(encode == 0 ? "" : "MP3/") + folder +
                                 "/" + fmt::format("{:02d} ", pos) + segment(title) + "." +
                                 std::string(af.ext);
        // Bits per second times milliseconds, divided by 8,000, gives bytes: 200,000 ms at 320,000
        // bit/s make 8,000,000. High resolution triples it, and up to 4 KiB of noise is added. The
        // product is formed in 64 bits, as it passes 32 bits long before the division.
        const int64_t size =
            static_cast<int64_t>(ms) * (af.lossless && hiRes ? 3 : 1) * af.bitrate / 8000 +
            tracks.below(4096);
        auto fileId = file(w, musicLib_, path, size, af.ext, "audio", rng);
        if (!fileId) return fileId.error();
        // The index is the number of tracks written so far, so it depends on the order of the
        // albums and on which are doubled. It has to be read before the push below.
        const std::string trackId = id("music.track", static_cast<int64_t>(ids_.tracks.size()));
        ids_.tracks.push_back(trackId);
        facts_.push_back(FileFacts{.fileId = *fileId,
                                   .entityId = trackId,
                                   .durationMs = ms,
                                   .format = static_cast<int8_t>(format),
                                   .hiRes = hiRes && af.lossless});

        // The canonical name is built from the file's identifier, which makes each file a track of
        // its own. With the title as the name, the two encodes of a position would be matched to
        // one entity. The sort name starts with the position, so tracks sort in album order.
        core::Entity track{.id = trackId,
                           .type = "music.track",
                           .canonicalName = "file:" + *fileId,
                           .sortName = musicmeta::TrackPositionRole(1, pos) + title,
                           .modeId = "music"};
        track.attrs["title"] = title;
        // The credit names the featured artist, as the import's edges
        // follow its credit.
        track.attrs["artist"] =
            feat.empty() ? artist
                         : artist + " feat. " + plan_.artists[static_cast<size_t>(featIndex)];
        track.attrs["album"] = a.title;
        track.attrs["trackNo"] = pos;
        track.attrs["disc"] = 1;
        track.attrs["ext"] = std::string(af.ext);
        track.attrs["artistId"] = artistId;
        // readMusicFiles finds the planned album again through this attribute.
        track.attrs["albumId"] = albumId;
        track.attrs["year"] = a.year;
        // The entity comes before the edges and the link that refer to it.
        if (Error err = entity(w, std::move(track))) return err;

        if (Error err = rel(w, trackId, artistId, "music.by", "track_artist")) return err;
        // A feature gives four edges: a second track artist, the featured credit, and the
        // collaboration in both directions. Further tracks of the same two artists write the
        // collaboration again.
        if (!feat.empty()) {
          if (Error err = rel(w, trackId, feat, "music.by", "track_artist")) return err;
          if (Error err = rel(w, trackId, feat, "music.credit", "featured")) return err;
          if (Error err = rel(w, artistId, feat, "music.collaborated_with")) return err;
          if (Error err = rel(w, feat, artistId, "music.collaborated_with")) return err;
        }
        // Album and track point at each other; the edge from the album also carries the position
        // as its role.
        if (Error err = rel(w, trackId, albumId, "music.on")) return err;
        if (Error err =
                rel(w, albumId, trackId, "music.has_track", musicmeta::TrackPositionRole(1, pos)))
          return err;
        if (Error err =
                rel(w, trackId, ids_.formats[static_cast<size_t>(format)], "music.format")) {
          return err;
        }
        if (Error err = rel(w, trackId, genreId, "music.genre")) return err;
        // The link also records the file's album (from the track's albumId),
        // which the import records once more through SetMusicFileAlbumSource.
        if (Error err = w.LinkFileEntity(*fileId, trackId, "")) return err;
      }
    }
    return Error();
  }

  Error writeFilms(graph::ScanWriter& w) {
    Rng rng = streamRng(options_.seed, 11);
    for (size_t i = 0; i < plan_.films.size(); ++i) {
      const FilmPlan& f = plan_.films[i];
      const std::string name = f.title + " (" + std::to_string(f.year) + ")";
      const std::string_view resolution = kResolutions[rng.below(std::size(kResolutions))];
      const std::string_view source = kSources[rng.below(std::size(kSources))];
      const std::string_view ext = rng.chance(0.8) ? "mkv" : "mp4";
      const std::string folder = "/media/films/" + segment(name);
      const std::string path =
          folder + "/" + segment(name) + " " + std::string(resolution) + "." + std::string(ext);
      // From 75 up to 165 minutes.
      const int32_t ms = static_cast<int32_t>(75 * 60'000 + rng.below(90 * 60'000));
      // The stream phase derives width, codec and bitrate from this number, so it must agree with
      // the resolution in the attributes.
      const int32_t height = resolution == "2160p" ? 2160 : resolution == "720p" ? 720 : 1080;
      // The size grows with length and height: 100 minutes at 1080 lines are 6,000,000 * 1,080 *
      // 4, or about 25.9 GB, hence the 64-bit product.
      auto fileId =
          file(w, filmLib_, path, static_cast<int64_t>(ms) * height * 4, ext, "video", rng);
      if (!fileId) return fileId.error();
      const std::string filmId = id("movies.movie", static_cast<int64_t>(i));
      facts_.push_back(FileFacts{
          .fileId = *fileId, .entityId = filmId, .durationMs = ms, .format = -1, .height = height});

      ids_.films.push_back(filmId);
      // The year is part of the name, which keeps films of the same title apart. The sort name
      // leaves out both the year and a leading article.
      core::Entity film{.id = filmId,
                        .type = "movies.movie",
                        .canonicalName = name,
                        .sortName = sortTitle(f.title),
                        .modeId = "movies"};
      film.attrs["title"] = f.title;
      film.attrs["ext"] = std::string(ext);
      film.attrs["year"] = f.year;
      film.attrs["resolution"] = std::string(resolution);
      film.attrs["source"] = std::string(source);
      if (Error err = entity(w, std::move(film))) return err;

      // The integer division drops the last digit: 1987 / 10 * 10 is 1980, giving "1980s".
      const std::string decade = fmt::format("{}s", f.year / 10 * 10);
      // Decades are not planned, so no identifier is given and the returned one is used. Films of
      // the same decade upsert the same name again. For that reason the call goes around entity(),
      // which insists on a planned identifier.
      auto decadeId = w.UpsertEntity(core::Entity{.type = "movies.decade",
                                                  .canonicalName = decade,
                                                  .sortName = decade,
                                                  .modeId = "movies"});
      if (!decadeId) return decadeId.error();
      if (Error err = rel(w, filmId, *decadeId, "movies.in_decade")) return err;
      if (Error err = artwork(w, filmId, core::kArtworkKindPoster,
                              "file://" + folder + "/poster.jpg", false, 1000, 1500)) {
        return err;
      }
      if (Error err = artwork(w, filmId, core::kArtworkKindBackdrop,
                              "file://" + folder + "/fanart.jpg", false, 1920, 1080)) {
        return err;
      }
      if (Error err = w.LinkFileEntity(*fileId, filmId, "version")) return err;
      progress("films", static_cast<int64_t>(i) + 1, static_cast<int64_t>(plan_.films.size()));
    }
    return Error();
  }

  // Writes show by show, with the seasons and episodes inside, so that each child finds its
  // parent's identifier. One stream covers titles, lengths, file times and thumbnails in that
  // nesting, so a change in one show shifts the details of the shows after it.
  Error writeSeries(graph::ScanWriter& w) {
    Rng rng = streamRng(options_.seed, 12);
    // Counts across the shows. The season's number within its show would give the same identifier
    // to each first season.
    int64_t seasonIndex = 0;
    for (size_t i = 0; i < plan_.shows.size(); ++i) {
      const ShowPlan& show = plan_.shows[i];
      const std::string display = show.title + " (" + std::to_string(show.year) + ")";
      const std::string folder = "/media/series/" + segment(display);
      const std::string showId = id("tv.show", static_cast<int64_t>(i));
      core::Entity showEntity{.id = showId,
                              .type = "tv.show",
                              .canonicalName = display,
                              .sortName = sortTitle(show.title),
                              .modeId = "tv"};
      showEntity.attrs["title"] = show.title;
      showEntity.attrs["year"] = show.year;
      if (Error err = entity(w, std::move(showEntity))) return err;
      if (Error err = artwork(w, showId, core::kArtworkKindPoster,
                              "file://" + folder + "/poster.jpg", false, 1000, 1500)) {
        return err;
      }
      const std::string year = std::to_string(show.year);
      // As with the decades of films, the year's entity is found or made by name, and its returned
      // identifier is used.
      auto yearId = w.UpsertEntity(
          core::Entity{.type = "tv.year", .canonicalName = year, .sortName = year, .modeId = "tv"});
      if (!yearId) return yearId.error();
      if (Error err = rel(w, showId, *yearId, "tv.in_year")) return err;

      for (size_t k = 0; k < show.seasonEpisodes.size(); ++k) {
        const int64_t number = static_cast<int64_t>(k) + 1;
        const std::string seasonId = id("tv.season", seasonIndex++);
        // The sort name pads the number to three digits, so that season 2 comes before season 10
        // when compared as text.
        core::Entity season{.id = seasonId,
                            .type = "tv.season",
                            .canonicalName = fmt::format("{} \u2014 Season {}", display, number),
                            .sortName = fmt::format("{} S{:03d}", sortTitle(show.title), number),
                            .modeId = "tv"};
        season.attrs["show"] = show.title;
        season.attrs["season"] = number;
        if (Error err = entity(w, std::move(season))) return err;
        if (Error err = rel(w, seasonId, showId, "tv.in_show")) return err;
        const std::string seasonFolder = fmt::format("{}/Season {:02d}", folder, number);
        if (Error err = artwork(w, seasonId, core::kArtworkKindPoster,
                                "file://" + seasonFolder + "/poster.jpg", false, 1000, 1500)) {
          return err;
        }
        for (int64_t e = 1; e <= show.seasonEpisodes[k]; ++e) {
          const std::string episodeTitle = pools_.trackTitle(rng);
          const std::string stem = fmt::format("{} S{:02d}E{:02d} - {}", segment(display), number,
                                               e, segment(episodeTitle));
          // From 20 up to 60 minutes.
          const int32_t ms = static_cast<int32_t>(20 * 60'000 + rng.below(40 * 60'000));
          auto fileId = file(w, tvLib_, seasonFolder + "/" + stem + ".mkv",
                             static_cast<int64_t>(ms) * 1080 * 3, "mkv", "video", rng);
          if (!fileId) return fileId.error();
          // Numbered over the whole catalogue, in the order of writing, and read before the push
          // below.
          const std::string episodeId =
              id("tv.episode", static_cast<int64_t>(ids_.episodes.size()));
          facts_.push_back(FileFacts{.fileId = *fileId,
                                     .entityId = episodeId,
                                     .durationMs = ms,
                                     .format = -1,
                                     .height = 1080});
          ids_.episodes.push_back(episodeId);
          // The name has show, season and number but not the title, which is drawn without regard
          // to repeats and kept in scanTitle.
          core::Entity episode{
              .id = episodeId,
              .type = "tv.episode",
              .canonicalName = fmt::format("{} S{:02d}E{:02d}", display, number, e),
              .sortName = fmt::format("{} S{:03d}E{:04d}", sortTitle(show.title), number, e),
              .modeId = "tv"};
          episode.attrs["show"] = show.title;
          episode.attrs["season"] = number;
          episode.attrs["episode"] = e;
          episode.attrs["ext"] = "mkv";
          episode.attrs["scanTitle"] = episodeTitle;
          episode.attrs["resolution"] = "1080p";
          if (Error err = entity(w, std::move(episode))) return err;
          if (Error err = rel(w, episodeId, seasonId, "tv.in_season")) return err;
          if (Error err = w.LinkFileEntity(*fileId, episodeId, "version")) return err;
          if (rng.chance(0.5)) {
            if (Error err = artwork(w, episodeId, core::kArtworkKindThumbnail,
                                    "file://" + seasonFolder + "/" + stem + "-thumb.jpg", false,
                                    640, 360)) {
              return err;
            }
          }
        }
      }
      progress("shows", static_cast<int64_t>(i) + 1, static_cast<int64_t>(plan_.shows.size()));
    }
    return Error();
  }

  // The entities a bulk write changed, for the browse refresh at its end.
  struct Touched {
    // Sets, because a popular track turns up thousands of times among the play events and should
    // be refreshed once. A music track belongs in both sets.
    std::set<std::string> ids;
    std::set<std::string> tracks;  // the music tracks among them
  };

  // One write transaction under the writer lock with the browse-index
  // triggers suspended, as the store's own bulk writers run: fn writes and
  // names what it touched, and before the commit the rows of those
  // entities and of everything they affect are refreshed in bulk and the
  // suspension is lifted. Row for row, the index ends as the triggers
  // would have left it; the triggers would refresh the rows of a track,
  // its album and its artists for every single stream or event instead.
  Error suspendedWrite(const std::function<Error(sql::Tx&, Touched&)>& fn) {
    // Three steps in a fixed order: set the flag, let fn write, then refresh and clear the flag.
    // The refresh must follow fn, as it works from the rows fn wrote and the entities it named.
    // Flag and data share a transaction, so what is committed has no flag left in it. An entity
    // that fn changes without naming would keep its old index row.
    const base::Context ctx = base::Context::Background();
    return store_.RunExclusiveWriteTx(ctx, [&](sql::Tx& tx) -> Error {
      if (auto res = tx.Exec(ctx, "INSERT OR REPLACE INTO meta(key,value) VALUES(?, '1')",
                             {std::string(graph::kHydrateIndexSuspendedKey)});
          !res) {
        return res.error();
      }
      Touched touched;
      if (Error err = fn(tx, touched)) return err;
      const std::vector<std::string> ids(touched.ids.begin(), touched.ids.end());
      if (Error err = graph::BrowseIndex::refreshHydrateIndexScanImpactTx(ctx, tx, ids,
                                                                          touched.tracks, {}, {})) {
        return err;
      }
      auto res = tx.Exec(ctx, "DELETE FROM meta WHERE key=?",
                         {std::string(graph::kHydrateIndexSuspendedKey)});
      return res ? Error() : res.error();
    });
  }

  // The probed streams of every file, as the media probe stores them: one
  // audio stream for music, a video and an audio stream for films and
  // episodes, through the probes' row write, in large transactions.
  Error writeStreams() {
    const base::Context ctx = base::Context::Background();
    // At scale 1 there are 500,000 music files, 20,000 films and 25,000 episodes, or 545,000 files
    // in six transactions.
    constexpr size_t kBatch = 100'000;
    for (size_t start = 0; start < facts_.size(); start += kBatch) {
      const size_t end = std::min(facts_.size(), start + kBatch);
      Error err = suspendedWrite([&](sql::Tx& tx, Touched& touched) -> Error {
        for (size_t i = start; i < end; ++i) {
          const FileFacts& f = facts_[i];
          touched.ids.insert(f.entityId);
          // The format is -1 for video, so this test picks out the music tracks.
          if (f.format >= 0) touched.tracks.insert(f.entityId);
          // Starts as the stream of a lossy stereo file; the branches below change what differs.
          // Bit depth is set for lossless files alone.
          core::FileStream audio{.fileId = f.fileId,
                                 .streamIndex = 0,
                                 .streamType = "audio",
                                 .durationMs = f.durationMs,
                                 .sampleRate = 44'100,
                                 .channels = 2,
                                 .channelLayout = "stereo",
                                 .source = "ffprobe"};
          if (f.format >= 0) {
            const AudioFormat& af = kFormats[f.format];
            audio.codec = std::string(af.codec);
            // The same rule as for the file size in writeAlbum, so size, length and bitrate agree:
            // a high-resolution FLAC has 2,700,000 bit/s.
            audio.bitrate = af.lossless ? af.bitrate * (f.hiRes ? 3 : 1) : af.bitrate;
            if (af.lossless) {
              audio.bitDepth = f.hiRes ? 24 : 16;
              if (f.hiRes) audio.sampleRate = 96'000;
            }
          } else {
            // The picture is stream 0 and the sound moves to 1. The width is exact for the heights
            // in use: 720, 1,080 and 2,160 give 1,280, 1,920 and 3,840.
            core::FileStream video{.fileId = f.fileId,
                                   .streamIndex = 0,
                                   .streamType = "video",
                                   .codec = f.height > 1080 ? "hevc" : "h264",
                                   .durationMs = f.durationMs,
                                   .bitrate = f.height * 8'000,
                                   .width = f.height * 16 / 9,
                                   .height = f.height,
                                   .frameRate = "24000/1001",
                                   .pixelFormat = "yuv420p",
                                   .source = "ffprobe"};
            if (Error e = graph::insertFileStream(ctx, tx, video)) return e;
            audio.streamIndex = 1;
            audio.codec = "eac3";
            audio.bitrate = 640'000;
            audio.sampleRate = 48'000;
            audio.channels = 6;
            audio.channelLayout = "5.1(side)";
            audio.language = "eng";
          }
          if (Error e = graph::insertFileStream(ctx, tx, audio)) return e;
        }
        return Error();
      });
      if (err) return err;
      if (options_.progress) {
        std::fprintf(stderr, "\rbench catalog: streams %zu/%zu (%.0f s)", end, facts_.size(),
                     elapsed());
        if (end == facts_.size()) std::fputc('\n', stderr);
      }
    }
    return Error();
  }

  // The household's listening history. The store has no bulk write for
  // play events yet, so they go in as plain bound inserts in one write
  // transaction on the writer pool, where the play-count and revision
  // triggers fire as for every recorded event (the browse triggers are
  // suspended as in suspendedWrite).
  Error writePlayEvents() {
    const base::Context ctx = base::Context::Background();
    const CatalogShape& s = plan_.shape;
    Rng rng = streamRng(options_.seed, 13);
    // Popularity: a Zipf draw over a fixed shuffle of each kind, mild
    // enough that the hottest track has thousands of events, not hundreds
    // of thousands.
    auto ranked = [&](const std::vector<std::string>& ids) {
      // A random order of the indexes: rank 0 of the Zipf draw then falls on an arbitrary entry
      // and not on the first one written.
      std::vector<size_t> order(ids.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      shuffle(order, rng);
      return order;
    };
    // The three calls shuffle from the same stream, so their order is part of the result.
    const std::vector<size_t> trackOrder = ranked(ids_.tracks);
    const std::vector<size_t> filmOrder = ranked(ids_.films);
    const std::vector<size_t> episodeOrder = ranked(ids_.episodes);
    // At scale 1 about 1.8 million events go to 500,000 tracks. With the exponent 0.6 the weights
    // add up to about 474, so the first rank gets some 3,800 events.
    const Zipf trackPop(static_cast<int64_t>(trackOrder.size()), 0.6);
    const Zipf filmPop(static_cast<int64_t>(filmOrder.size()), 0.6);
    const Zipf episodePop(static_cast<int64_t>(episodeOrder.size()), 0.6);
    // With four profiles the weights 1, 1/2, 1/3 and 1/4 give the default profile, which is first,
    // 48 % of the events.
    const Zipf profilePop(static_cast<int64_t>(ids_.profiles.size()), 1.0);
    // Repeated entries are weights: start and complete have three places in ten each, the others
    // one. Among the video events start has two of five.
    constexpr std::string_view kMusicEvents[] = {"start", "start", "complete", "complete", "play",
                                                 "skip",  "pause", "repeat",   "complete", "start"};
    constexpr std::string_view kVideoEvents[] = {"start", "pause", "complete", "start", "stop"};
    constexpr std::string_view kQueues[] = {"album", "artist", "shuffle", "playlist", "search"};
    constexpr std::string_view kInsert =
        "INSERT INTO play_events(id,entity_id,profile_id,event_type,position_sec,duration_sec,"
        "queue_source,session_id,created_at) VALUES(?,?,?,?,?,?,?,?,?)";

    return suspendedWrite([&](sql::Tx& tx, Touched& touched) -> Error {
      std::string session;
      for (int64_t n = 0; n < s.playEvents; ++n) {
        // A new session identifier for each run of 20 events.
        if (n % 20 == 0) session = fmt::format("{:016x}{:016x}", rng.next(), rng.next());
        const double kind = rng.unit();
        std::string_view entityId;
        std::string_view type;
        double duration = 0;
        // 90 % tracks, 5 % films and 5 % episodes. A share whose list is empty falls to another
        // kind, so no empty list is indexed as long as there are tracks.
        if (kind < 0.9 || ids_.films.empty()) {
          entityId = ids_.tracks[trackOrder[static_cast<size_t>(trackPop.draw(rng))]];
          touched.tracks.emplace(entityId);
          type = kMusicEvents[rng.below(std::size(kMusicEvents))];
          // Drawn for the event in seconds and not taken from the file's own length.
          duration = 150 + static_cast<double>(rng.below(300));
        } else if (kind < 0.95 || ids_.episodes.empty()) {
          entityId = ids_.films[filmOrder[static_cast<size_t>(filmPop.draw(rng))]];
          type = kVideoEvents[rng.below(std::size(kVideoEvents))];
          duration = 5400 + static_cast<double>(rng.below(3600));
        } else {
          entityId = ids_.episodes[episodeOrder[static_cast<size_t>(episodePop.draw(rng))]];
          type = kVideoEvents[rng.below(std::size(kVideoEvents))];
          duration = 1500 + static_cast<double>(rng.below(1800));
        }
        touched.ids.emplace(entityId);
        // A completed play ends at the full duration; any other event stops at a whole second
        // before it.
        const double position = type == "complete" ? duration : std::floor(rng.unit() * duration);
        // The whole seconds follow from n alone, so events are written in time order to the
        // second: at 2,000,000 events they lie about 31.5 s apart, and event 1,000 falls 31,536 s
        // after the start. The random part is below one second. The product is at most about span
        // times count, which fits in 64 bits.
        const base::Time at = base::Time::FromUnix(
            kEventsStart.Unix() + n * kEventsSpanSeconds / std::max<int64_t>(s.playEvents, 1),
            rng.below(1'000'000'000));
        auto res = tx.Exec(
            ctx, kInsert,
            {fmt::format("pe-{:016x}{:016x}", rng.next(), rng.next()), entityId,
             ids_.profiles[static_cast<size_t>(profilePop.draw(rng))], type, position, duration,
             kQueues[rng.below(std::size(kQueues))], session, base::FormatNineTime(at)});
        if (!res) return res.error();
        if (options_.progress && ((n + 1) % 100'000 == 0 || n + 1 == s.playEvents)) {
          std::fprintf(stderr, "\rbench catalog: play events %lld/%lld (%.0f s)",
                       static_cast<long long>(n + 1), static_cast<long long>(s.playEvents),
                       elapsed());
          if (n + 1 == s.playEvents) std::fputc('\n', stderr);
        }
      }
      return Error();
    });
  }

  // --- music evidence ---

  // One link of a music file to its track, as the catalogue holds it.
  struct MusicFile {
    // The index of such an entry in readMusicFiles' result is how the fault phase refers to a
    // file, so the list must not be reordered once it is read.
    std::string fileId;
    std::string trackId;
    std::string title;
    std::string artist;  // the track's artist credit
    int64_t album = 0;   // plan index
    int32_t pos = 0;
    bool copy = false;  // the MP3 encode of a doubled album
  };

  // What a file's tags say.
  struct TagValues {
    // Filled by tagsOf from the plan and changed by the faults before evidenceOf turns it into
    // rows. An empty text or a zero number means that the tag is absent.
    std::string title, album, artist, albumArtist, genre;
    int64_t year = 0, track = 0, disc = 1;
    bool musicBrainz = false;
    std::string recording;  // the recording identifier as tagged
  };

  // A MusicBrainz identifier drawn from the seed: a lower-case version 4
  // UUID.
  std::string mbid(std::string_view kind, int64_t a, int64_t b = 0) const {
    // The zero bytes keep the fields apart, so that 1 and 23 do not hash like 12 and 3. The same
    // kind and numbers give the same identifier, which lets the files of an album agree on its
    // release without sharing any state.
    const std::string h =
        base::HexLower(base::Sha256(fmt::format("orvane bench mbid{}{}{}{}{}{}{}{}", '\0',
                                                options_.seed, '\0', kind, '\0', a, '\0', b))
                           .data(),
                       16);
    // The low two bits of the digit's character code choose one of the four variant digits: '0' is
    // 0x30 and gives '8', 'a' is 0x61 and gives '9'.
    const char variant = "89ab"[static_cast<unsigned char>(h[16]) & 3u];
    // Of the 32 hex digits, digit 12 gives way to the version 4 and digit 16 to the variant; the
    // other 30 are used as they are.
    return fmt::format("{}-{}-4{}-{}{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(13, 3),
                       variant, h.substr(17, 3), h.substr(20, 12));
  }

  // Every file linked to a music track, in path order, with its album's
  // plan index.
  base::Result<std::vector<MusicFile>> readMusicFiles() {
    // Identifiers are hashes and cannot be turned back into an index, so a sorted table from
    // identifier to plan index is built for the lookups in the query below.
    std::vector<std::pair<std::string, int64_t>> albumIndex;
    albumIndex.reserve(plan_.albums.size());
    for (size_t i = 0; i < plan_.albums.size(); ++i) {
      albumIndex.emplace_back(id("music.album", static_cast<int64_t>(i)), i);
    }
    std::sort(albumIndex.begin(), albumIndex.end());
    std::vector<MusicFile> out;
    out.reserve(static_cast<size_t>(plan_.shape.tracks));
    // Gives one row for each link between a file and a track. The path order makes the list
    // repeatable although the writer chooses the files' identifiers.
    Error err = store_.DB().Query(
        base::Context::Background(),
        "SELECT f.id, t.id, COALESCE(f.extension,''), json_extract(t.attrs,'$.title'), "
        "json_extract(t.attrs,'$.albumId'), json_extract(t.attrs,'$.trackNo'), "
        "json_extract(t.attrs,'$.artist') FROM files f "
        "JOIN libraries l ON l.id=f.library_id JOIN file_entities fe ON fe.file_id=f.id "
        "JOIN entities t ON t.id=fe.entity_id WHERE l.mode_id='music' AND t.type='music.track' "
        "ORDER BY f.path",
        {}, [&](const sql::Row& row) -> Error {
          const std::string albumId = row.Text(4);
          // Searching with index 0 finds the entry, because a pair with the same identifier and
          // any index is not smaller.
          auto it = std::lower_bound(albumIndex.begin(), albumIndex.end(),
                                     std::make_pair(albumId, int64_t{0}));
          // The list can only be read while the tracks still name planned albums. writeMusicFaults
          // therefore calls this before it moves any track to a new album.
          if (it == albumIndex.end() || it->first != albumId) {
            return base::errorf("track {} names the unplanned album '{}'", row.Text(1), albumId);
          }
          out.push_back(MusicFile{.fileId = row.Text(0),
                                  .trackId = row.Text(1),
                                  .title = row.Text(3),
                                  .artist = row.Text(6),
                                  .album = it->second,
                                  .pos = static_cast<int32_t>(row.Int(5)),
                                  .copy = plan_.albums[static_cast<size_t>(it->second)].doubled &&
                                          row.Text(2) == "mp3"});
          return Error();
        });
    if (err) return err;
    // A missing file lowers the count and a second link raises it, so the comparison catches both
    // before any evidence is built on the list.
    if (static_cast<int64_t>(out.size()) != plan_.shape.tracks) {
      return base::errorf("{} music files, {} planned", out.size(), plan_.shape.tracks);
    }
    return out;
  }

  const AlbumPlan& albumOf(const MusicFile& f) const {
    return plan_.albums[static_cast<size_t>(f.album)];
  }

  // The artist is the track's credit as stored, which may name a featured artist, while the album
  // artist is the plan's. If the track has no credit, the album's artist stands in.
  TagValues tagsOf(const MusicFile& f) const {
    const AlbumPlan& a = albumOf(f);
    const std::string& artist = plan_.artists[static_cast<size_t>(a.artist)];
    TagValues t{.title = f.title,
                .album = a.title,
                .artist = f.artist.empty() ? artist : f.artist,
                .albumArtist = artist,
                .genre = plan_.genres[static_cast<size_t>(a.genre)],
                .year = a.year,
                .track = f.pos,
                .musicBrainz = a.musicBrainz};
    // Depends on album and position and not on the file, so both encodes of a doubled album name
    // the same recording.
    if (a.musicBrainz) t.recording = mbid("recording", f.album, f.pos);
    return t;
  }

  // The evidence batch a music import stores for the file with these tags
  // (as metadataScanEvidenceBatch builds it from the import's request): the
  // normalised tags, and for a MusicBrainz-tagged album the raw MusicBrainz
  // tags with the embedded-tag identity claims they give.
  graph::EvidenceBatch evidenceOf(const MusicFile& f, const TagValues& t) const {
    graph::EvidenceBatch b;
    b.provenance = graph::ProvenanceRecord{.source = "local.import",
                                           .sourceKind = "local_tag",
                                           .fileId = f.fileId,
                                           .analyzer = "scan"};
    auto set = [&](std::string container) {
      return graph::MediaTagReplacement{.subjectType = "file",
                                        .subjectId = f.fileId,
                                        .sourceFileId = f.fileId,
                                        .container = std::move(container)};
    };
    // Returns a reference into the vector, which the next tag added to the same set may
    // invalidate. The callers assign the value in the same statement.
    auto tag = [&](graph::MediaTagReplacement& rep, std::string key) -> core::MediaTag& {
      return rep.tags.emplace_back(core::MediaTag{.subjectType = "file",
                                                  .subjectId = f.fileId,
                                                  .container = rep.container,
                                                  .key = std::move(key),
                                                  .sourceFileId = f.fileId});
    };
    graph::MediaTagReplacement normalized = set("tag.normalized");
    const std::pair<const char*, const std::string*> texts[] = {{"title", &t.title},
                                                                {"album", &t.album},
                                                                {"artist", &t.artist},
                                                                {"album_artist", &t.albumArtist},
                                                                {"genre", &t.genre}};
    for (const auto& [key, value] : texts) {
      // Skipping empty texts is what makes the blank-album fault work: it clears the album, and
      // the batch then has no album tag.
      if (!value->empty()) tag(normalized, key).valueText = *value;
    }
    const std::pair<const char*, int64_t> numbers[] = {
        {"year", t.year}, {"track", t.track}, {"disc", t.disc}};
    for (const auto& [key, value] : numbers) {
      if (value > 0) tag(normalized, key).valueNum = static_cast<double>(value);
    }
    b.mediaTags.push_back(std::move(normalized));
    // Albums without MusicBrainz tags end here, with the normalised tags and no identity claims.
    if (!t.musicBrainz) return b;

    const AlbumPlan& a = albumOf(f);
    const std::string albumId = id("music.album", f.album);
    const std::string artistId = id("music.artist", a.artist);
    // Serves as track artist, as album artist and in the claim on the artist, so the three always
    // agree.
    const std::string artist = mbid("artist", a.artist);
    const std::string releaseTrack = mbid("release track", f.album, f.pos);
    graph::MediaTagReplacement mb = set("tag.musicbrainz");
    // The places matter: the claims below take the release from entry 0 and the release group from
    // entry 3.
    const std::pair<const char*, std::string> ids[] = {
        {"musicbrainz_albumid", mbid("release", f.album)},
        {"musicbrainz_artistid", artist},
        {"musicbrainz_albumartistid", artist},
        {"musicbrainz_releasegroupid", mbid("release group", f.album)},
        {"musicbrainz_recordingid", t.recording},
        {"musicbrainz_releasetrackid", releaseTrack}};
    for (const auto& [key, value] : ids) tag(mb, key).valueText = value;
    b.mediaTags.push_back(std::move(mb));
    auto claim = [&](const std::string& entityId, const char* provider, const std::string& value) {
      b.identityClaims.push_back(core::IdentityClaim{.provider = provider,
                                                     .externalId = value,
                                                     .entityId = entityId,
                                                     .source = "embedded_tag",
                                                     .confidence = 0.95});
    };
    // Uses the value as tagged, so a recording identifier cut short by a fault reaches the claim
    // as well as the tag.
    claim(f.trackId, "musicbrainz.recording", t.recording);
    claim(f.trackId, "musicbrainz.release_track", releaseTrack);
    claim(albumId, "musicbrainz.release", ids[0].second);
    claim(albumId, "musicbrainz.release_group", ids[3].second);
    claim(artistId, "musicbrainz.artist", artist);
    return b;
  }

  // Stores the batches of files 0..n-1 as a metadata job does, through the
  // scan writer's task form, kEvidencePerTask files per task and one
  // writer (one commit) per task. The tasks have no savepoint: under one,
  // every statement's journal is kept until the task ends, and each
  // statement's own savepoint walks all of it (a failure fails the whole
  // generation anyway).
  Error writeEvidence(size_t n, const std::function<graph::EvidenceBatch(size_t)>& batchOf,
                      const char* what) {
    // At scale 1 the 500,000 music files make 125 commits.
    constexpr size_t kEvidencePerTask = 4000;
    const base::Context ctx = base::Context::Background();
    for (size_t start = 0; start < n; start += kEvidencePerTask) {
      const size_t end = std::min(n, start + kEvidencePerTask);
      // A new writer for each group of files. An error rolls back the group at hand, while the
      // groups before it are already committed.
      auto opened = store_.scanWriters().BeginScanWrite(ctx);
      if (!opened) return opened.error();
      graph::ScanWriter& w = **opened;
      Error err = w.BeginTask(graph::TaskUndo::kWindow);
      if (!err) {
        err = w.RunInTask(ctx, "", [&](sql::Tx& tx) -> Error {
          for (size_t i = start; i < end; ++i) {
            // The batch is built here, one file at a time, so the batches of a whole task are
            // never held together.
            auto stored = graph::persistEvidenceBatchTx(ctx, tx, batchOf(i));
            if (!stored) return stored.error();
          }
          return Error();
        });
      }
      // The task is ended only when its work succeeded; otherwise the rollback below takes care of
      // it.
      if (!err) {
        auto ended = w.EndTask();
        if (!ended) err = ended.error();
      }
      if (err) {
        (void)w.Rollback();
        return err;
      }
      if (Error e = w.Commit(ctx)) return e;
      progress(what, static_cast<int64_t>(end), static_cast<int64_t>(n));
    }
    return Error();
  }

  // The album entity as the scan wrote it, for an update through the scan
  // writer (which merges attrs into the stored ones).
  core::Entity albumEntity(int64_t index) const {
    // Identifier and names repeat those of writeAlbum, so that the upsert finds the stored album.
    // The caller fills in just the attributes to change. A change to the name pattern in
    // writeAlbum has to be made here as well.
    const AlbumPlan& a = plan_.albums[static_cast<size_t>(index)];
    return core::Entity{
        .id = id("music.album", index),
        .type = "music.album",
        .canonicalName = plan_.artists[static_cast<size_t>(a.artist)] + " \u2014 " + a.title,
        .sortName = a.title,
        .modeId = "music"};
  }

  // Every music file's tags and claims, then the main artists of the
  // MusicBrainz-tagged albums, in the form the MusicBrainz credit gives
  // them.
  Error writeMusicEvidence() {
    auto files = readMusicFiles();
    if (!files) return files.error();
    // The evidence has to be complete before the next writer is opened, as writeEvidence opens and
    // commits writers of its own.
    if (Error err = writeEvidence(
            files->size(), [&](size_t i) { return evidenceOf((*files)[i], tagsOf((*files)[i])); },
            "music evidence")) {
      return err;
    }
    auto opened = store_.scanWriters().BeginScanWrite(base::Context::Background());
    if (!opened) return opened.error();
    graph::ScanWriter& w = **opened;
    for (size_t i = 0; i < plan_.albums.size(); ++i) {
      const AlbumPlan& a = plan_.albums[i];
      if (!a.musicBrainz) continue;
      core::Entity album = albumEntity(static_cast<int64_t>(i));
      base::JsonObject credit;
      // The same identifier that evidenceOf writes into the artist tags and the claim on the
      // artist.
      credit["mbid"] = mbid("artist", a.artist);
      credit["name"] = plan_.artists[static_cast<size_t>(a.artist)];
      album.attrs["mainArtists"] = base::JsonArray{credit};
      // Goes through entity(), so an album that did not match its stored row stops the run instead
      // of adding a second one.
      if (Error err = entity(w, std::move(album))) {
        (void)w.Rollback();
        return err;
      }
    }
    return w.Commit(base::Context::Background());
  }

  // --- music faults ---

  // A music track's entity for an update through the scan writer, with
  // the attributes to merge.
  core::Entity trackEntity(const MusicFile& f, base::JsonObject attrs) const {
    // Has to repeat the names writeAlbum gave the track, or the upsert would not meet the stored
    // one. The sort name uses the title read from the store, so a fault that changes the title
    // attribute leaves the sort name clean.
    return core::Entity{.id = f.trackId,
                        .type = "music.track",
                        .canonicalName = "file:" + f.fileId,
                        .sortName = musicmeta::TrackPositionRole(1, f.pos) + f.title,
                        .modeId = "music",
                        .attrs = std::move(attrs)};
  }

  // The faults of planMusicFaults, written as a messy import would have
  // left them: entities and edges through the scan writer's sink, album
  // sources and file links through its task form, changed tags as new
  // evidence batches of the files.
  Error writeMusicFaults() {
    // Reads the files and plans the faults, then writes entities and edges while collecting the
    // moves, links and new tags. The moves and links follow in one task of the same writer, and
    // the new evidence comes after its commit.
    const base::Context ctx = base::Context::Background();
    auto files = readMusicFiles();
    if (!files) return files.error();
    const MusicFaultPlan faults = planMusicFaults(options_, plan_);
    // File indexes grouped by planned album, with both encodes of a doubled album in the same
    // group.
    std::vector<std::vector<size_t>> byAlbum(plan_.albums.size());
    for (size_t i = 0; i < files->size(); ++i) {
      byAlbum[static_cast<size_t>((*files)[i].album)].push_back(i);
    }
    // The album's files of the first encode, by position.
    auto filesOf = [&](int64_t album) {
      std::vector<size_t> out;
      // Leaves out the MP3 copies, so the result has one file for each position. The faults that
      // take a file by its place, such as the split and the over-merged track, rely on this and on
      // the sort below.
      for (size_t i : byAlbum[static_cast<size_t>(album)]) {
        if (!(*files)[i].copy) out.push_back(i);
      }
      std::sort(out.begin(), out.end(),
                [&](size_t x, size_t y) { return (*files)[x].pos < (*files)[y].pos; });
      return out;
    };
    std::map<size_t, TagValues> retagged;                 // file index: its new tags
    std::vector<std::pair<size_t, std::string>> moves;    // file index, album id
    std::vector<std::pair<size_t, std::string>> relinks;  // file index, track id
    // Albums and tracks whose edges or links change; passed on to the task with the moved tracks
    // as the entities to refresh.
    std::set<std::string> touched;

    auto opened = store_.scanWriters().BeginScanWrite(ctx);
    if (!opened) return opened.error();
    graph::ScanWriter& w = **opened;
    // Gathers the steps in one function, so that the many early returns lead to a single rollback
    // below.
    auto write = [&]() -> Error {
      auto artistName = [&](int64_t album) -> const std::string& {
        return plan_.artists[static_cast<size_t>(plan_.albums[static_cast<size_t>(album)].artist)];
      };
      auto artistId = [&](int64_t album) {
        return id("music.artist", plan_.albums[static_cast<size_t>(album)].artist);
      };
      // A new album entity credited to the album's artist, with the files'
      // tracks moved onto it.
      auto newAlbum = [&](int64_t album, const std::string& albumId, std::string name,
                          std::string title, std::string sourceKey,
                          const std::vector<size_t>& moved) -> Error {
        core::Entity e{.id = albumId,
                       .type = "music.album",
                       .canonicalName = std::move(name),
                       .sortName = title,
                       .modeId = "music"};
        e.attrs["title"] = title;
        e.attrs["artist"] = artistName(album);
        // The bucket for blank album tags passes an empty key, and the album then has no sourceKey
        // attribute at all.
        if (!sourceKey.empty()) e.attrs["sourceKey"] = std::move(sourceKey);
        e.attrs["year"] = plan_.albums[static_cast<size_t>(album)].year;
        if (auto got = w.UpsertEntity(e); !got) return got.error();
        touched.insert(albumId);
        if (Error err = rel(w, albumId, artistId(album), "music.by", "album_artist")) return err;
        // Points the track's attributes and new edges at the new album. The file's own album
        // source is changed later, through moves.
        for (size_t i : moved) {
          const MusicFile& f = (*files)[i];
          base::JsonObject attrs;
          attrs["albumId"] = albumId;
          attrs["album"] = title;
          if (Error err = entity(w, trackEntity(f, std::move(attrs)))) return err;
          if (Error err = rel(w, f.trackId, albumId, "music.on")) return err;
          if (Error err = rel(w, albumId, f.trackId, "music.has_track",
                              musicmeta::TrackPositionRole(1, f.pos)))
            return err;
          moves.emplace_back(i, albumId);
        }
        return Error();
      };
      // Must give the same folder as writeAlbum, or the source keys made from it would not
      // resemble those of the scan.
      auto folderOf = [&](int64_t album) {
        const AlbumPlan& a = plan_.albums[static_cast<size_t>(album)];
        return segment(artistName(album)) + "/" + segment(a.title) + " (" + std::to_string(a.year) +
               ")";
      };

      // Split: the second half of the files, grouped apart under the
      // folder's "Title (year)" name.
      for (int64_t a : faults.split) {
        const AlbumPlan& plan = plan_.albums[static_cast<size_t>(a)];
        const std::vector<size_t> all = filesOf(a);
        // With five files the first two stay and the last three move, since 5 / 2 is 2.
        const std::vector<size_t> half(all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2),
                                       all.end());
        // The " [2]" at the end keeps this source key apart from the original album's.
        if (Error err =
                newAlbum(a, id("music.album.split", a),
                         fmt::format("{} \u2014 {} ({})", artistName(a), plan.title, plan.year),
                         plan.title, "folder:/media/music/" + folderOf(a) + " [2]", half)) {
          return err;
        }
      }
      // Duplicate: the MP3 copy grouped by its own folder.
      for (int64_t a : faults.duplicate) {
        const AlbumPlan& plan = plan_.albums[static_cast<size_t>(a)];
        // filesOf() leaves the copies out, so they are collected from the group directly.
        std::vector<size_t> copies;
        for (size_t i : byAlbum[static_cast<size_t>(a)]) {
          if ((*files)[i].copy) copies.push_back(i);
        }
        if (Error err = newAlbum(a, id("music.album.copy", a),
                                 fmt::format("{} \u2014 {} [MP3]", artistName(a), plan.title),
                                 plan.title, "folder:/media/music/MP3/" + folderOf(a), copies)) {
          return err;
        }
      }
      // Download-folder credits on the album and every track.
      if (!faults.folderCredit.empty()) {
        // One artist entity shared by the albums of this fault. Its edges are added beside the
        // proper credits, which nothing here removes, and the tags stay as they were.
        const std::string folderArtist = id("music.artist.folder", 0);
        if (Error err = entity(w, core::Entity{.id = folderArtist,
                                               .type = "music.artist",
                                               .canonicalName = "soulseek",
                                               .modeId = "music"})) {
          return err;
        }
        for (int64_t a : faults.folderCredit) {
          const std::string albumId = id("music.album", a);
          touched.insert(albumId);
          if (Error err = rel(w, albumId, folderArtist, "music.by", "album_artist")) return err;
          for (size_t i : filesOf(a)) {
            if (Error err = rel(w, (*files)[i].trackId, folderArtist, "music.by", "track_artist")) {
              return err;
            }
          }
        }
      }
      // Composite credits: "A feat. B" as one artist on every track.
      for (size_t k = 0; k < faults.composite.size(); ++k) {
        const int64_t a = faults.composite[k];
        const int32_t artist = plan_.albums[static_cast<size_t>(a)].artist;
        const int32_t with = faults.featured[k];
        const std::string name = plan_.artists[static_cast<size_t>(artist)] + " feat. " +
                                 plan_.artists[static_cast<size_t>(with)];
        // Folds the pair into one number: artist 12 with artist 13 gives 12,000,013. This is
        // unique while there are fewer than a million artists, and it needs 64 bits, as artist
        // 9,999 already gives about ten billion.
        const std::string compositeId =
            id("music.artist.composite", int64_t{artist} * 1'000'000 + with);
        if (Error err = entity(w, core::Entity{.id = compositeId,
                                               .type = "music.artist",
                                               .canonicalName = name,
                                               .modeId = "music"})) {
          return err;
        }
        for (size_t i : filesOf(a)) {
          const MusicFile& f = (*files)[i];
          base::JsonObject attrs;
          attrs["artist"] = name;
          if (Error err = entity(w, trackEntity(f, std::move(attrs)))) return err;
          if (Error err = rel(w, f.trackId, compositeId, "music.by", "track_artist")) return err;
          // Only the track artist changes in the tags; the album artist remains the plan's name.
          TagValues t = tagsOf(f);
          t.artist = name;
          retagged[i] = std::move(t);
        }
      }
      // Blank album tags: the files gathered in their artist's bucket.
      for (int64_t a : faults.unknown) {
        const int32_t artist = plan_.albums[static_cast<size_t>(a)].artist;
        const std::vector<size_t> all = filesOf(a);
        // The identifier is made from the artist's index and not the album's, so two albums of one
        // artist end up in the same bucket.
        if (Error err =
                newAlbum(a, id("music.album.unknown", artist),
                         artistName(a) + " \u2014 Unknown Album", "Unknown Album", "", all)) {
          return err;
        }
        for (size_t i : all) {
          TagValues t = tagsOf((*files)[i]);
          // An empty album makes evidenceOf leave the tag out, and the new batch then says nothing
          // of an album.
          t.album.clear();
          retagged[i] = std::move(t);
        }
      }
      // Junk genre tags, each making a genre entity of its own.
      for (size_t k = 0; k < faults.junk.size(); ++k) {
        const int64_t a = faults.junk[k];
        // The names are used in turn: the eighth album, k = 7, gets the first one again, and its
        // entity is upserted once more.
        const size_t junk = k % std::size(kJunkGenres);
        const std::string genreId = id("music.genre.junk", static_cast<int64_t>(junk));
        if (Error err = entity(w, core::Entity{.id = genreId,
                                               .type = "music.genre",
                                               .canonicalName = std::string(kJunkGenres[junk]),
                                               .modeId = "music"})) {
          return err;
        }
        const std::string albumId = id("music.album", a);
        touched.insert(albumId);
        // The junk genre is added next to the album's proper one.
        if (Error err = rel(w, albumId, genreId, "music.genre")) return err;
        for (size_t i : filesOf(a)) {
          if (Error err = rel(w, (*files)[i].trackId, genreId, "music.genre")) return err;
          TagValues t = tagsOf((*files)[i]);
          t.genre = std::string(kJunkGenres[junk]);
          retagged[i] = std::move(t);
        }
      }
      // Over-merged: the second song's file linked to the first song's
      // track instead of its own.
      for (int64_t a : faults.overMerged) {
        const std::vector<size_t> all = filesOf(a);
        // The selection took albums with at least two positions, so both entries exist. The link
        // itself is changed in the task below.
        relinks.emplace_back(all[1], (*files)[all[0]].trackId);
        // Both tracks change: the first gains a file and the second loses its own.
        touched.insert((*files)[all[0]].trackId);
        touched.insert((*files)[all[1]].trackId);
      }
      // Titles taken from the file names.
      for (int64_t a : faults.polluted) {
        for (size_t i : filesOf(a)) {
          const MusicFile& f = (*files)[i];
          TagValues t = tagsOf(f);
          // Position 3 of "Love" becomes "03 Love", in the tag and in the track's title attribute
          // alike.
          t.title = fmt::format("{:02d} {}", f.pos, f.title);
          base::JsonObject attrs;
          attrs["title"] = t.title;
          if (Error err = entity(w, trackEntity(f, std::move(attrs)))) return err;
          retagged[i] = std::move(t);
        }
      }
      // Recording identifiers cut short, as an older import stored them.
      for (int64_t a : faults.badMbid) {
        for (size_t i : filesOf(a)) {
          TagValues t = tagsOf((*files)[i]);
          // The identifier is 36 characters long and 30 remain. The selection took
          // MusicBrainz-tagged albums, so it is not empty.
          t.recording.resize(t.recording.size() - 6);
          retagged[i] = std::move(t);
        }
      }
      // A file grouped with another artist's album.
      for (size_t k = 0; k < faults.wrongAlbum.size(); ++k) {
        // One file of the album is moved by its album source alone: the track's attributes, edges
        // and tags stay those of the right album.
        for (size_t i : filesOf(faults.wrongAlbum[k])) {
          if ((*files)[i].pos == faults.wrongPos[k]) {
            moves.emplace_back(i, id("music.album", faults.wrongTarget[k]));
          }
        }
      }

      // The album sources and links, in one task.
      std::vector<std::string> browse(touched.begin(), touched.end());
      // The moved tracks are added from the moves, so the faults above need not put them into
      // touched.
      for (const auto& move : moves) browse.push_back((*files)[move.first].trackId);
      if (Error err = w.BeginTask(graph::TaskUndo::kWindow)) return err;
      Error err = w.RunInTask(ctx, browse, [&](sql::Tx&, graph::CatalogWriter& cw) -> Error {
        for (const auto& [i, albumId] : moves) {
          if (Error e = cw.SetMusicFileAlbumSource(ctx, (*files)[i].fileId, albumId)) return e;
        }
        for (const auto& [i, trackId] : relinks) {
          const std::string& fileId = (*files)[i].fileId;
          // The old link is removed before the new one is made, so the file ends up with one
          // track. Its former track stays in the catalogue without this file.
          auto gone = cw.DeleteFileEntityLinksByType(ctx, fileId, {"music.track"});
          if (!gone) return gone.error();
          auto linked = cw.LinkFileEntity(ctx, fileId, trackId, "");
          if (!linked) return linked.error();
        }
        return Error();
      });
      if (err) return err;
      auto ended = w.EndTask();
      return ended ? Error() : ended.error();
    };
    if (Error err = write()) {
      (void)w.Rollback();
      return err;
    }
    // Committed before the evidence, because writeEvidence opens writers of its own.
    if (Error err = w.Commit(ctx)) return err;

    // A vector, since writeEvidence asks for batches by number. The map has one entry for each
    // file, in file order, so no file is retagged twice.
    std::vector<std::pair<size_t, TagValues>> changed(retagged.begin(), retagged.end());
    return writeEvidence(
        changed.size(),
        [&](size_t k) { return evidenceOf((*files)[changed[k].first], changed[k].second); },
        "retagged files");
  }

  // Materialises the albums' track counts, proves the browse index
  // complete and ready, as the store's own backfill would before marking
  // it, and folds the log into the file.
  Error finish() {
    const base::Context ctx = base::Context::Background();
    // The albums' track counts, as the scan materialises them after it.
    if (Error err = store_.music().RecomputeAlbumTrackCounts(ctx, nullptr)) return err;
    auto exists = [&](const std::string& q, bool& out) {
      return store_.DB().QueryRow(ctx, q, {}, [&](const sql::Row& row) {
        out = row.Bool(0);
        return Error();
      });
    };
    // Both start as true, so a query that gave no row would count as a failed check.
    bool missing = true;
    bool stale = true;
    const std::string& indexable = graph::hydrateIndexableEntitySQL();
    // Looks for entities that belong in the index and have no row there.
    if (Error err = exists("SELECT EXISTS (SELECT 1 FROM entities e LEFT JOIN hydrate_index h ON "
                           "h.id=e.id WHERE h.id IS NULL AND (" +
                               indexable + "))",
                           missing)) {
      return err;
    }
    // The opposite direction: rows whose entity is gone or does not belong in the index. Together
    // the two checks show that the sets are equal.
    if (Error err = exists("SELECT EXISTS (SELECT 1 FROM hydrate_index h LEFT JOIN entities e ON "
                           "e.id=h.id WHERE e.id IS NULL OR NOT (" +
                               indexable + "))",
                           stale)) {
      return err;
    }
    if (missing || stale) return Error::New("browse index incomplete");
    auto status = store_.browse().HydrateIndexStatus(ctx);
    if (!status) return status.error();
    if (!status->ready) return Error::New("browse index not marked ready");
    // Lets SQLite refresh the planner's statistics, now that the tables have their final size.
    if (auto res = store_.DB().Exec(ctx, "PRAGMA optimize"); !res) return res.error();
    // Afterwards the main file holds everything. makeCatalog depends on this, as it renames that
    // file alone, and CopyCachedCatalog copies it alone.
    return store_.TruncateWAL(ctx);
  }

  const CatalogGenOptions& options_;
  const Plan& plan_;
  graph::Store& store_;
  const NamePools pools_;
  std::string musicLib_, filmLib_, tvLib_;
  Ids ids_;
  std::vector<FileFacts> facts_;
  // Set when the generator is built; the times in the progress lines count from here, not from the
  // start of a phase.
  Clock::time_point start_ = Clock::now();
};

}  // namespace

// Scales the counts of the full catalogue and keeps them consistent at any scale. The floors and
// upper limits are the preconditions of assignSkewed and splitTotal in makePlan, so changing one
// number may require changing another.
CatalogShape BenchCatalogShape(const CatalogGenOptions& options) {
  // Zero or a negative scale means the full catalogue; catalogPathOfVersion applies the same rule
  // to the file name.
  const double scale = options.scale > 0 ? options.scale : 1.0;
  auto n = [scale](double full, int64_t floor) {
    return std::max<int64_t>(floor, std::llround(full * scale));
  };
  CatalogShape s;
  s.albums = n(40'000, 8);
  s.doubledAlbums = std::max<int64_t>(1, std::llround(s.albums * 0.05));
  // The floor leaves room for about two files per album and the second encodes: at the smallest
  // size, 8 albums and 1 doubled one need 17.
  s.tracks = n(500'000, 2 * s.albums + s.doubledAlbums);
  // At most a quarter of the tracks, so that enough remain for the other artists' albums.
  s.bigArtistTracks = std::min(n(5'000, 1), s.tracks / 4);
  const int64_t bigArtistAlbums = std::max<int64_t>(1, std::llround(s.bigArtistTracks / 12.0));
  // Leaves an album for each of the other artists: at scale 1 the limit is 40,000 - 417 + 1 =
  // 39,584, far above the 10,000 wanted.
  s.artists = std::min(n(10'000, 4), s.albums - bigArtistAlbums + 1);
  s.genres = n(400, 3);
  s.labels = n(2'000, 3);
  // Bounded in the same way, so that each other label still gets an album: 40,000 - 1,999 =
  // 38,001. The genres follow the same rule below.
  s.bigLabelAlbums = std::min(n(20'000, 1), s.albums - (s.labels - 1));
  s.bigGenreAlbums = std::min(n(30'000, 1), s.albums - (s.genres - 1));
  s.films = n(20'000, 2);
  s.shows = n(800, 1);
  // At least one season for each show, and below at least one episode for each season.
  s.seasons = n(2'500, s.shows);
  s.episodes = n(25'000, s.seasons);
  // A number given in the options is taken as it is and not scaled.
  s.playEvents = options.playEvents > 0 ? options.playEvents : n(2'000'000, 20);
  // The default profile and the three that setUp() names; a larger number here would not create
  // more.
  s.profiles = 4;
  s.musicBrainzAlbums = s.albums / 2;
  return s;
}

// Hashes seed, type and index, parted by zero bytes, and keeps 16 bytes as 32 hex digits. Neither
// the scale nor the event count goes in, so an entity keeps its identifier in catalogues of
// different sizes, and benchmarks can work it out without a query. Changing the key text changes
// the identifiers of the whole catalogue.
std::string BenchEntityID(const CatalogGenOptions& options, std::string_view type, int64_t index) {
  const std::string key = fmt::format("orvane bench catalogue{}{}{}{}{}{}", '\0', options.seed,
                                      '\0', type, '\0', index);
  return base::HexLower(base::Sha256(key).data(), 16);
}

CatalogLandmarks BenchCatalogLandmarks(const CatalogGenOptions& options) {
  CatalogLandmarks l;
  // Index 0 is the large label, genre and artist by construction, so no plan is needed for these
  // three.
  l.bigLabelId = BenchEntityID(options, "music.label", 0);
  l.bigGenreId = BenchEntityID(options, "music.genre", 0);
  l.bigArtistId = BenchEntityID(options, "music.artist", 0);
  // Which albums are doubled depends on the shuffles, so the plan is drawn again, without touching
  // a database.
  const Plan plan = makePlan(options);
  for (size_t i = 0; i < plan.albums.size(); ++i) {
    if (plan.albums[i].doubled) {
      l.doubledAlbumIds.push_back(BenchEntityID(options, "music.album", static_cast<int64_t>(i)));
    }
  }
  return l;
}

// Settles which catalogue a benchmark program uses. When none is cached and generating was not
// asked for, it succeeds with an empty path, and the caller has to take that as a skip.
base::Result<BenchCatalogChoice> ChooseBenchCatalog(std::string_view program) {
  BenchCatalogChoice choice;
  if (const char* env = std::getenv("ORVANE_BENCH_SCALE"); env != nullptr && *env != '\0') {
    // A text that is no number gives 0, which counts as the full scale.
    choice.options.scale = std::atof(env);
  }
  choice.options.progress = true;
  const std::string cached = BenchCatalogPath(choice.options);
  const char* generate = std::getenv("ORVANE_BENCH_GENERATE");
  // Any value but the empty one and "0" allows generating.
  const bool mayGenerate =
      generate != nullptr && *generate != '\0' && std::string_view(generate) != "0";
  std::error_code ec;
  if (!fs::exists(cached, ec) && !mayGenerate) {
    std::printf(
        "%.*s: skipped, no cached catalogue at %s\n"
        "  make it with build/bench/bench_catalog, or run with ORVANE_BENCH_GENERATE=1\n",
        static_cast<int>(program.size()), program.data(), cached.c_str());
    return choice;
  }
  auto path = EnsureBenchCatalog(choice.options);
  if (!path) return path.error();
  choice.path = std::move(*path);
  return choice;
}

std::string BenchCacheDir() {
  const char* env = std::getenv("ORVANE_BENCH_CACHE");
  if (env != nullptr && *env != '\0') return env;
  return (fs::temp_directory_path() / "orvane-bench-cache").string();
}

// Removes the database together with its log, shared memory and journal, since a log left by an
// earlier database must not lie beside a new one of the same name. Errors are ignored, so files
// that do not exist are no trouble.
void RemoveDatabaseFiles(const std::string& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path + suffix, ec);
}

// Copies a catalogue file and keeps large copies from piling up. From 1 GiB on, the process first
// takes a machine-wide slot, a locked file beside the source that holds the path of the last large
// copy, and deletes that copy before making its own. Smaller sources skip the slot.
base::Result<std::string> CopyCachedCatalog(const std::string& source, const std::string& target) {
  constexpr uintmax_t kSlotBytes = uintmax_t{1} << 30;
  std::error_code ec;
  const uintmax_t bytes = fs::file_size(source, ec);
  if (ec) return base::errorf("copy {}: {}", source, ec.message());
  // The slot's descriptor stays open until the process exits, which frees it.
  static int slot = -1;
  // Once the process holds the slot, its later copies go straight to copying.
  if (bytes >= kSlotBytes && slot < 0) {
    const std::string lock = (fs::path(source).parent_path() / "copy-slot.lock").string();
    // Close-on-exec keeps a started program from inheriting the descriptor, which would hold the
    // lock beyond this process.
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Waits until the process that holds the slot has exited.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
      if (fd >= 0) ::close(fd);
      return base::errorf("copy slot {}: {}", lock, std::strerror(errno));
    }
    slot = fd;
    std::string previous(4096, '\0');
    const ssize_t n = ::pread(fd, previous.data(), previous.size(), 0);
    // An empty lock file or a failed read leaves no path, and nothing is deleted.
    previous.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // Its owner has exited, as the lock is now held here, so the copy is no longer in use by it.
    // The same path is left alone, since the target is cleared below anyway.
    if (!previous.empty() && previous != target) RemoveDatabaseFiles(previous);
    // Emptied before writing, as a shorter path would otherwise keep the tail of the longer one
    // before it.
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, target.data(), target.size(), 0) != static_cast<ssize_t>(target.size())) {
      return base::errorf("copy slot {}: {}", lock, std::strerror(errno));
    }
  }
  RemoveDatabaseFiles(target);
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    // A failed copy may have left part of the file, which must not be taken for a catalogue.
    RemoveDatabaseFiles(target);
    return base::errorf("copy {} to {}: {}", source, target, ec.message());
  }
  return target;
}

namespace {

// The cache path of the options' catalogue as the generator of version
// made it.
std::string catalogPathOfVersion(const CatalogGenOptions& options, int version) {
  // The name holds whatever decides the content: version, scale, seed, event count and faults.
  // Different options therefore get different files, and raising the version makes the cached ones
  // unused. With seed 7 and otherwise default values the name contains "-x1.0000-s7".
  const std::string dir = options.cacheDir.empty() ? BenchCacheDir() : options.cacheDir;
  const double scale = options.scale > 0 ? options.scale : 1.0;
  const std::string events =
      options.playEvents > 0 ? fmt::format("-e{}", options.playEvents) : std::string();
  return (fs::path(dir) / fmt::format("catalog-g{}-x{:.4f}-s{}{}{}.db", version, scale,
                                      options.seed, events, options.musicFaults ? "-faults" : ""))
      .string();
}

// Makes the catalogue at path through partial: from a copy of source when
// source is not empty (nothing else when no step is given), then the step
// on the opened store; renamed into place when complete.
base::Result<std::string> makeCatalog(
    const CatalogGenOptions& options, const std::string& path, const std::string& source,
    CatalogGenReport& r, const std::function<Error(Generator&, CatalogGenReport&)>& step) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return base::errorf("bench catalog: {}: {}", path, ec.message());
  // The work is done under another name, so that a file at path is a complete one.
  // EnsureBenchCatalog relies on this when it takes a mere existing file as the result.
  const std::string partial = path + ".partial";
  // Clears what an interrupted run may have left behind.
  RemoveDatabaseFiles(partial);
  const auto start = Clock::now();
  if (!source.empty()) {
    auto copied = CopyCachedCatalog(source, partial);
    if (!copied) return base::wrap(copied.error(), "bench catalog");
  }
  {
    // Drawing the plan does not look at musicFaults, so a faulty catalogue gets the very plan its
    // clean source was made from.
    const Plan plan = makePlan(options);
    auto opened = graph::Store::Open(partial);
    if (!opened) return base::wrap(opened.error(), "bench catalog");
    Generator gen(options, plan, **opened);
    // The store is closed whether or not the step succeeded. The step's error takes precedence,
    // and a failed close counts when there was none.
    Error err = step(gen, r);
    Error closed = (*opened)->Close();
    if (!err) err = closed;
    if (err) {
      // The store is let go before its files are removed.
      opened->reset();
      RemoveDatabaseFiles(partial);
      return base::wrap(err, "bench catalog");
    }
  }
  // Within one directory the rename is a single step, so other programs see either no catalogue or
  // the finished one.
  fs::rename(partial, path, ec);
  if (ec) return base::errorf("bench catalog: rename {}: {}", partial, ec.message());
  // The main file has its new name by now; this removes log and shared-memory files still named
  // after the partial one.
  RemoveDatabaseFiles(partial);
  r.generated = true;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // A note beside the file for whoever reuses it later.
  std::ofstream note(path + ".txt");
  note << "generated_seconds " << r.seconds << "\n";
  // Taken by value, so that replacing the spaces changes the note and not the report: "play
  // events" is noted as play_events_seconds.
  for (auto [name, seconds] : r.phases) {
    std::replace(name.begin(), name.end(), ' ', '_');
    note << name << "_seconds " << seconds << "\n";
  }
  return path;
}

}  // namespace

std::string BenchCatalogPath(const CatalogGenOptions& options) {
  return catalogPathOfVersion(options, kCatalogGenVersion);
}

// Counts from the plan alone, so a test can compare its findings with them whether the catalogue
// was generated now or earlier.
MusicFaultCounts BenchMusicFaultCounts(const CatalogGenOptions& options) {
  return planMusicFaults(options, makePlan(options)).counts;
}

// Returns the cached catalogue or makes it. A faulty one is made from the clean one with the same
// options, which this function first finds or makes by calling itself, so several runs share the
// long generation. The caller's report is reset first; on a cached result, generated keeps its
// initial value and only the fault counts are filled in.
base::Result<std::string> EnsureBenchCatalog(const CatalogGenOptions& options,
                                             CatalogGenReport* report) {
  CatalogGenReport local;
  CatalogGenReport& r = report != nullptr ? *report : local;
  r = CatalogGenReport{};
  // Done before the cache is looked at, so the counts are there for a cached catalogue too.
  if (options.musicFaults) r.faults = BenchMusicFaultCounts(options);
  const std::string path = BenchCatalogPath(options);
  std::error_code ec;
  if (fs::exists(path, ec)) return path;

  if (options.musicFaults) {
    CatalogGenOptions cleanOptions = options;
    // Ends the recursion after one step, as the inner call takes the path without faults.
    cleanOptions.musicFaults = false;
    // Kept apart from the caller's report, which then shows only the phases of the fault run.
    CatalogGenReport cleanReport;
    auto clean = EnsureBenchCatalog(cleanOptions, &cleanReport);
    if (!clean) return clean.error();
    return makeCatalog(options, path, *clean, r,
                       [](Generator& gen, CatalogGenReport& rep) { return gen.spoil(rep); });
  }
  return makeCatalog(options, path, "", r,
                     [](Generator& gen, CatalogGenReport& rep) { return gen.run(rep); });
}

}  // namespace orvane::bench
