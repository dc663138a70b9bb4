/*
 * Generates a synthetic Discogs dump set as gzipped XML, computing every value from a hash of the
 * seed, an element's position and a salt. Because no generator state is carried from one element
 * to the next, threads can build chunks in whatever order they like, and a caller can ask the
 * model for an element and get the same values the files hold. WriteSet drives it: it cuts each
 * kind into chunks, has AppendElement render their elements, and hands the compressed chunks to
 * WriteChunksInOrder, which writes and hashes them in file order. The small functions that draw
 * names, titles and credits are shared by the element builders and the XML writers, so a change to
 * a draw alters both the files and the expected answers. Shape decides how much is written: the
 * real shape adds images, notes, companies and similar padding that the lean one leaves out.
 */
#include "discogs_refdata.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/gzip.h"
#include "base/sync.h"
#include "refdata_text.h"
#include "refdata_util.h"

namespace orvane::bench::discogs {
namespace {

using refdata::AppendInt;
using refdata::Pick;
using refdata::Skewed;
using refdata::Uniform;

// What each hash draws; every value of an element has its own salt.
enum Salt : uint64_t {
  // The numbers are inputs to the hash, and the entries without a value count up from the one
  // before. Inserting an entry in the middle therefore renumbers those after it and changes what
  // the same seed generates; the code also adds offsets to several of these.
  kSaltArtistName = 1,
  kSaltArtistBody,
  kSaltArtistProfile,
  kSaltLabelName,
  kSaltLabelBody,
  kSaltLabelProfile,
  kSaltMasterTitle,
  kSaltMasterCredits,
  kSaltMasterBody,
  kSaltRelease,
  kSaltReleaseTitle,
  kSaltReleaseCredits,
  kSaltReleaseBody,
  kSaltReleaseLabels,
  kSaltReleaseNotes,
  kSaltVersionOf,
  kSaltTrack,
  // Word salts start here and are spread by multiplying the caller's salt: titleText keeps 16
  // slots for each salt and markup keeps 4096.
  kSaltWords = 1000,  // and above: words of a text
};

// Upper bound for yearDraw and for the later years given to other versions of a master.
constexpr int64_t kLastYear = 2026;
// Artist position named "Various", the credit of compilations.
constexpr int64_t kVariousIndex = 193;
// About one element in this many has no title or name.
constexpr uint64_t kSkippedOneIn = 200'000;

constexpr std::string_view kCommonTitles[] = {
    "Greatest Hits", "Live",       "Untitled",       "The Best Of", "Hits",
    "Christmas",     "Love Songs", "The Collection", "Gold",        "Live In Concert",
    "Remixes",       "Demo",       "Singles",        "Anthology",   "Essential",
    "Best Of",       "Unplugged",  "Instrumentals",  "Love",        "Home",
    "Soundtrack",    "Dance Mix",  "Rarities",       "Live & Loud", "Golden Hits",
    "Promo",         "Sampler",    "Volume 1",       "Jazz",        "Summer Hits"};
constexpr std::string_view kNonLatinTitles[] = {
    "東京の夜", "夜明け",   "さくら", "愛の歌", "春の日",  "ベスト・アルバム",
    "海",       "夢の中へ", "Песни",  "Звезда", "Любовь",  "Кино",
    "Ночь",     "Дорога",   "Весна",  "Огонь",  "Мелодии", "Летний дождь",
    "사랑",     "노래",     "月亮",   "青春",   "Αγάπη",   "Καλοκαίρι"};
constexpr std::string_view kMusicWords[] = {
    "Love",  "Night",  "Blue",  "Dream",    "Heart",    "Fire",  "Soul",   "Summer",
    "Rain",  "Moon",   "Star",  "Dance",    "Light",    "Time",  "Sun",    "City",
    "Road",  "Home",   "Gold",  "Paradise", "Midnight", "Angel", "Shadow", "Electric",
    "Wild",  "Lonely", "Crazy", "Sweet",    "Magic",    "Ocean", "Groove", "Funk",
    "Disco", "Rhythm", "Echo",  "Silver",   "Winter",   "River", "Storm",  "Velvet"};
constexpr std::string_view kAccentedWords[] = {"Café",  "Noël", "Mañana", "Été",  "Rêve", "Corazón",
                                               "Liebe", "Über", "Straße", "Déjà", "Élan", "Fiesta",
                                               "Sjö",   "Ljós", "Łąka",   "Çiçek"};
// There are 36 syllables, the base that syllableWord counts in. The callers' moduli follow from
// it: 1296 is 36 squared, the number of two-syllable words, and 46656 is 36 cubed, for three
// syllables. A list of another length needs those moduli changed too.
constexpr std::string_view kSyllables[] = {
    "ka", "lo",  "mi",  "ra",  "ten", "vor", "sa",  "bel", "du",  "fin", "gor", "ha",
    "is", "jun", "ke",  "lan", "mor", "ne",  "ol",  "pa",  "qui", "ros", "sel", "tur",
    "ul", "van", "wen", "xo",  "yar", "zel", "bra", "cor", "dra", "el",  "fro", "gla"};
constexpr std::string_view kFirstNames[] = {
    "John",    "Mary",   "Paul",  "Anna",   "David",  "Maria",    "Michael", "Elena",  "Peter",
    "Sofia",   "Jean",   "Marie", "José",   "Zoë",    "François", "Björn",   "Łukasz", "Søren",
    "Hiroshi", "Yuki",   "Olga",  "Ivan",   "Ahmed",  "Fatima",   "Wei",     "Mei",    "Raj",
    "Priya",   "Carlos", "Lucía", "Thomas", "Ingrid", "Pablo",    "Chloé",   "Ömer",   "Ayşe",
    "Giulia",  "Marco",  "Kenji", "Sven",   "Jörg",   "André",    "Miles",   "Nina",   "Frank",
    "Ella",    "Tom",    "Lisa",  "Chris",  "Kate"};
constexpr std::string_view kLastNames[] = {
    "Smith",    "Johnson",   "Brown",    "García",  "Müller", "Rossi",   "Dubois",    "Novák",
    "Kowalski", "Andersson", "Nielsen",  "Tanaka",  "Suzuki", "Ivanov",  "Petrova",   "Kim",
    "Lee",      "Chen",      "Wang",     "Singh",   "Silva",  "Santos",  "Fernández", "López",
    "Martin",   "Bernard",   "Schmidt",  "Fischer", "Weber",  "O'Brien", "MacDonald", "Øberg",
    "Özdemir",  "Yılmaz",    "Nakamura", "Davis",   "Miller", "Wilson",  "Taylor",    "Jones"};
// Eight first and eight last names give at most 64 Cyrillic artists, so different positions share
// a name in a large set. An artist is identified by id, not by name.
constexpr std::string_view kCyrillicFirst[] = {"Иван",    "Ольга", "Сергей",  "Анна",
                                               "Дмитрий", "Елена", "Алексей", "Мария"};
constexpr std::string_view kCyrillicLast[] = {"Петров",  "Смирнова", "Кузнецов", "Попова",
                                              "Соколов", "Лебедева", "Волков",   "Зайцева"};
constexpr std::string_view kJapaneseFamily[] = {"山田", "佐藤", "鈴木", "高橋",
                                                "田中", "渡辺", "伊藤", "中村"};
constexpr std::string_view kJapaneseGiven[] = {"太郎", "花子", "一郎", "美咲",
                                               "健",   "由美", "翔",   "さくら"};
constexpr std::string_view kBandNouns[] = {
    "Kings",     "Stones",  "Wolves",   "Brothers", "Sisters", "Boys",    "Girls",    "Lovers",
    "Strangers", "Riders",  "Dreamers", "Hearts",   "Ghosts",  "Angels",  "Machines", "Pilots",
    "Saints",    "Sinners", "Rebels",   "Tigers",   "Monkeys", "Birds",   "Echoes",   "Shadows",
    "Lights",    "Horses",  "Soldiers", "Kids",     "Cowboys", "Vampires"};
// Two entries hold an ampersand, so artist names reach the XML writers with text that has to be
// escaped.
constexpr std::string_view kEnsembles[] = {
    "Trio",    "Quartet",    "Quintet",      "Orchestra",  "Ensemble",        "Band",
    "Project", "Experience", "Sound System", "Collective", "& His Orchestra", "& The Band"};
constexpr std::string_view kLabelSuffixes[] = {
    "Records", "Recordings", "Music",   "Sound",         "Productions",   "Label",
    "Audio",   "Tunes",      "Disques", "Schallplatten", "Entertainment", "Media"};
constexpr std::string_view kNonLatinLabels[] = {"ビクター",  "コロムビア", "Мелодия",
                                                "Балкантон", "東芝",       "キング"};
constexpr std::string_view kCountries[] = {
    "US",          "UK",           "Germany",        "France",
    "Japan",       "Europe",       "Netherlands",    "Italy",
    "Canada",      "Russia",       "Sweden",         "Spain",
    "Australia",   "Brazil",       "Belgium",        "Poland",
    "Unknown",     "Worldwide",    "USSR",           "Greece",
    "Mexico",      "Finland",      "Norway",         "Denmark",
    "Austria",     "Switzerland",  "Portugal",       "Argentina",
    "UK & Europe", "USA & Canada", "Czech Republic", "Yugoslavia"};
// Entries may hold commas, slashes and ampersands, but no semicolon: the benchmark joins genres
// and styles with semicolons in its TSV, and a semicolon inside a name would make one entry look
// like two.
constexpr std::string_view kGenres[] = {"Electronic",
                                        "Rock",
                                        "Pop",
                                        "Funk / Soul",
                                        "Jazz",
                                        "Hip Hop",
                                        "Folk, World, & Country",
                                        "Classical",
                                        "Latin",
                                        "Reggae",
                                        "Stage & Screen",
                                        "Blues",
                                        "Non-Music",
                                        "Children's",
                                        "Brass & Military"};
constexpr std::string_view kStyles[] = {"House",
                                        "Techno",
                                        "Punk",
                                        "Pop Rock",
                                        "Synth-pop",
                                        "Ambient",
                                        "Experimental",
                                        "Soul",
                                        "Disco",
                                        "Alternative Rock",
                                        "Indie Rock",
                                        "Hard Rock",
                                        "Heavy Metal",
                                        "Folk Rock",
                                        "Ballad",
                                        "Deep House",
                                        "Trance",
                                        "Drum n Bass",
                                        "Downtempo",
                                        "Schlager",
                                        "Chanson",
                                        "Vocal",
                                        "Soundtrack",
                                        "Score",
                                        "Big Band",
                                        "Bop",
                                        "Contemporary Jazz",
                                        "Hardcore",
                                        "Black Metal",
                                        "Death Metal",
                                        "Psychedelic Rock",
                                        "Prog Rock",
                                        "Garage Rock",
                                        "Country Rock",
                                        "Rhythm & Blues",
                                        "Italo-Disco"};
// appendRelease compares the drawn entry with the text "Vinyl" to choose between side positions
// such as A1 and plain numbers, so renaming that entry here would silently turn the side positions
// off.
constexpr std::string_view kFormats[] = {"Vinyl", "CD",      "File", "Cassette",
                                         "CDr",   "Box Set", "DVD"};
constexpr std::string_view kDescriptions[] = {
    "LP",    "Album",          "12\"",    "7\"",        "45 RPM", "33 ⅓ RPM", "Single",
    "EP",    "Compilation",    "Reissue", "Remastered", "Stereo", "MP3",      "FLAC",
    "Promo", "Limited Edition"};
constexpr std::string_view kRoles[] = {"Producer",
                                       "Mastered By",
                                       "Written-By",
                                       "Mixed By",
                                       "Photography By",
                                       "Design",
                                       "Engineer",
                                       "Lacquer Cut By",
                                       "Artwork",
                                       "Vocals",
                                       "Guitar",
                                       "Bass",
                                       "Drums",
                                       "Keyboards",
                                       "Arranged By",
                                       "Liner Notes",
                                       "Executive-Producer",
                                       "Recorded By",
                                       "Remix",
                                       "Featuring"};
// appendRelease tests for "Barcode" and "Matrix / Runout" by their text, to write digits for the
// one and a side description for the other. Keep the spellings the same in both places.
constexpr std::string_view kIdentifierTypes[] = {
    "Barcode",    "Matrix / Runout",    "Label Code",     "Rights Society",
    "SPARS Code", "Mastering SID Code", "Mould SID Code", "Other"};
struct EntityType {
  int id;
  std::string_view name;
};
// The id and the name of a row are written together, as entity_type and entity_type_name of a
// release's company.
constexpr EntityType kEntityTypes[] = {{23, "Recorded At"},     {29, "Mastered At"},
                                       {17, "Pressed By"},      {13, "Phonographic Copyright (p)"},
                                       {14, "Copyright (c)"},   {21, "Distributed By"},
                                       {19, "Manufactured By"}, {10, "Produced For"}};
// "Needs Vote" stands in the list twice to be drawn more often than the other values.
constexpr std::string_view kDataQuality[] = {"Needs Vote", "Correct", "Complete and Correct",
                                             "Needs Minor Changes", "Needs Vote"};
// Each entry starts with a space because release() appends it straight to the master's title.
constexpr std::string_view kEditions[] = {" (Remastered)", " (Deluxe Edition)",
                                          " (Expanded Edition)", " (Live)"};

// The text of an element or attribute value, escaped for XML.
void appendEscaped(std::string& out, std::string_view s, bool attr = false) {
  // Unescaped runs are copied in one piece: start marks the first byte not yet copied. For "R&B"
  // the loop meets the ampersand at 1, appends "R" and the entity, sets start to 2, and the last
  // append adds "B". Bytes of multibyte UTF-8 characters never equal these ASCII characters, so
  // they pass through unchanged.
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::string_view rep;
    switch (s[i]) {
      case '&':
        rep = "&amp;";
        break;
      case '<':
        rep = "&lt;";
        break;
      case '>':
        rep = "&gt;";
        break;
      case '"':
        // A quote needs escaping only inside an attribute, which appendAttr delimits with double
        // quotes. In element text rep stays empty and the quote is copied with its run.
        if (attr) rep = "&quot;";
        break;
      default:
        break;
    }
    if (rep.empty()) continue;
    out.append(s.data() + start, i - start);
    out += rep;
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}

// <name>text</name>
void appendElem(std::string& out, std::string_view name, std::string_view text) {
  out += '<';
  out += name;
  out += '>';
  // Only the text is escaped. The tag name is written as it is, so it has to be a valid XML name.
  appendEscaped(out, text);
  out += "</";
  out += name;
  out += '>';
}

void appendElem(std::string& out, std::string_view name, int64_t v) {
  out += '<';
  out += name;
  out += '>';
  AppendInt(out, v);
  out += "</";
  out += name;
  out += '>';
}

// name="value" with a leading space.
void appendAttr(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  appendEscaped(out, value, true);
  out += '"';
}

void appendList(std::string& out, std::string_view outer, std::string_view inner,
                const std::vector<std::string_view>& items) {
  // An empty list leaves out the outer element as well, so a release without styles has no styles
  // element at all rather than an empty one.
  if (items.empty()) return;
  out += '<';
  out += outer;
  out += '>';
  for (std::string_view s : items) appendElem(out, inner, s);
  out += "</";
  out += outer;
  out += '>';
}

// A syllable word of n's digits in base 36, capitalised.
std::string syllableWord(uint64_t n, int syllables) {
  return refdata::SyllableWord(kSyllables, n, syllables);
}

constexpr refdata::TextLists kText{.words = kMusicWords,
                                   .accented = kAccentedWords,
                                   .syllables = kSyllables,
                                   .wordsBelow = 20,
                                   .accentedBelow = 24,
                                   .commonTitles = kCommonTitles,
                                   .nonLatinTitles = kNonLatinTitles};
constexpr refdata::TitleTail kTitleTails[] = {
    {3, " EP"}, {5, " Vol. 2"}, {6, " (Remixes)"}, {7, "!"}};

// A year from 1950 on, the commonest around 1990; 0 (unknown) for 5%.
int64_t yearDraw(uint64_t h) {
  // The low digits decide whether the year is unknown and the higher bits give the year. With u at
  // 0.5 the result is 1950 + 38 = 1988, as the cast drops the fraction of 38.5; the minimum holds
  // the top of the range at kLastYear.
  if (h % 100 < 5) return 0;
  const double u = (Uniform(h >> 7) + Uniform(h >> 9)) / 2;
  return std::min(kLastYear, 1950 + static_cast<int64_t>(77 * u));
}

// The release date text of a year: the forms the dumps use.
std::string releasedText(int64_t year, uint64_t h) {
  // An unknown year gives an empty text, and this is the only way to get one, since a known year
  // is written before any other choice. release() relies on that to keep year and text in step.
  if (year <= 0) return "";
  std::string out;
  AppendInt(out, year);
  // The share decides the form: 50% full date, 25% year alone, 10% month with day 00, 10% month
  // and day both 00, 5% year and month. For 1990, h = 0 gives 1990-01-01, h = 60 gives 1990, h =
  // 80 gives 1990-01-00, h = 90 gives 1990-00-00 and h = 97 gives 1990-01.
  const uint64_t r = h % 100;
  if (r >= 50 && r < 75) return out;
  const int64_t month = 1 + static_cast<int64_t>((h >> 8) % 12);
  // Days stop at 28 so that the date exists in every month, February included.
  const int64_t day = 1 + static_cast<int64_t>((h >> 16) % 28);
  auto two = [&](int64_t v) {
    out += static_cast<char>('0' + v / 10);
    out += static_cast<char>('0' + v % 10);
  };
  out += '-';
  if (r < 50) {
    two(month);
    out += '-';
    two(day);
  } else if (r < 85) {
    two(month);
    out += "-00";
  } else if (r < 95) {
    out += "00-00";
  } else {
    two(month);
  }
  return out;
}

// Two distinct items of a list when n asks for two, and so on.
template <std::size_t N>
std::vector<std::string_view> distinctPicks(const std::string_view (&items)[N], uint64_t h, int n) {
  std::vector<std::string_view> out;
  // Walks forward through the list from a random start in steps of 1 to 5, wrapping at the end.
  // The picks stay distinct as long as 5 * (n - 1) is less than N: the largest request, 4 of the
  // 16 descriptions, moves at most 15 places. For two genres with h = 14 it takes the last of the
  // 15, then steps by 1 to the first.
  std::size_t at = h % N;
  for (int i = 0; i < n; ++i) {
    out.push_back(items[at]);
    at = (at + 1 + (h >> (8 + 4 * i)) % 5) % N;
  }
  return out;
}

}  // namespace

// Scales the four full-size counts, rounding to the nearest whole number. A tiny scale still
// yields one element of each kind; the Model constructor may lower the masters further.
Counts CountsAt(double scale) {
  auto at = [scale](int64_t n) {
    return std::max<int64_t>(1, std::llround(static_cast<double>(n) * scale));
  };
  return {at(kReleasesAtScale1), at(kMastersAtScale1), at(kArtistsAtScale1), at(kLabelsAtScale1)};
}

// Joins the credited names with a comma and a space. Nameless artists are skipped before the
// separator is added, so the names "A", "" and "B" give "A, B" with no doubled comma.
std::string Release::artistText() const {
  std::string out;
  for (const Credit& c : artists) {
    if (c.name.empty()) continue;
    if (!out.empty()) out += ", ";
    out += c.name;
  }
  return out;
}

// Forces the counts into a range the other methods can compute with. At least one artist and one
// label must exist because positions are taken modulo those counts. Masters are held to a quarter
// of the releases, which keeps main releases at least four positions apart, so no two masters
// share one; zero releases also means zero masters.
Model::Model(Counts counts, Shape shape, uint64_t seed)
    : counts_(counts), shape_(shape), seed_(seed) {
  counts_.releases = std::max<int64_t>(0, counts_.releases);
  counts_.masters = std::clamp<int64_t>(counts_.masters, 0, counts_.releases / 4);
  counts_.artists = std::max<int64_t>(1, counts_.artists);
  counts_.labels = std::max<int64_t>(1, counts_.labels);
}

// The source of the model's draws. It depends only on seed, position and salt, so const methods
// can be called from several threads and repeat their results exactly.
uint64_t Model::hash(int64_t index, uint64_t salt) const {
  return refdata::PositionHash(seed_, index, salt);
}

// An unknown kind counts as zero elements, in line with AppendElement, which writes nothing for
// it.
int64_t Model::count(std::string_view kind) const {
  if (kind == "artists") return counts_.artists;
  if (kind == "labels") return counts_.labels;
  if (kind == "masters") return counts_.masters;
  if (kind == "releases") return counts_.releases;
  return 0;
}

// Puts master m's main release in the middle of the m-th equal slice of the releases. With 100
// releases and 25 masters, master 0 gets (1 * 100) / 50 = 2, master 1 gets 6 and master 24 gets
// 98. The result grows with m, which mastersBefore needs, and the masters' count must not be zero.
int64_t Model::mainReleaseOf(int64_t m) const {
  return (2 * m + 1) * counts_.releases / (2 * counts_.masters);
}

// Counts the masters whose main release lies before position i, which is also the index of the
// first master whose main release is at i or later. A proportional guess is corrected by the two
// loops, since the slices are centred and rounded. With 100 releases and 25 masters, i = 7 guesses
// 1, sees that master 1's main release 6 is before 7, and returns 2. The early return avoids a
// division by zero when there are no releases.
int64_t Model::mastersBefore(int64_t i) const {
  if (counts_.masters == 0) return 0;
  int64_t m = i * counts_.masters / counts_.releases;
  while (m > 0 && mainReleaseOf(m - 1) >= i) --m;
  while (m < counts_.masters && mainReleaseOf(m) < i) ++m;
  return m;
}

std::string Model::word(uint64_t h) const { return refdata::DrawWord(kText, h); }

// Draws the words of a title on demand, each from its own slot for this position and salt. The
// factor 16 is the room between neighbouring salts, so i should stay below 16.
std::string Model::titleText(uint64_t h, int64_t index, uint64_t salt) const {
  // "Greatest Hits", the head of the common titles, is the commonest.
  return refdata::DrawTitle(kText, h, kTitleTails, 100, [&](int i) {
    return word(hash(index, kSaltWords + salt * 16 + static_cast<uint64_t>(i)));
  });
}

// The title depends on the release and the track number alone, which lets appendRelease name a
// track again in a video. Lean sets use one two-syllable word; real ones use one to three words,
// the later ones drawn from salts 32 and more above the first.
std::string Model::trackTitle(int64_t release, int64_t track) const {
  const uint64_t h = hash(release, kSaltTrack * 64 + static_cast<uint64_t>(track));
  if (shape_ == Shape::kLean) return syllableWord(h % 1296, 2);
  std::string out = word(h);
  const int more = static_cast<int>((h >> 40) % 3);
  for (int i = 0; i < more; ++i) {
    out += ' ';
    out += word(hash(release, kSaltTrack * 64 + 32 + static_cast<uint64_t>(track * 4 + i)));
  }
  return out;
}

std::string Model::artistName(int64_t j) const {
  // Checked before the hash is drawn, so this position is never left nameless. In a set too small
  // to hold kVariousIndex the last artist takes the name; credits() uses the same expression and
  // the two must agree.
  if (j == std::min(kVariousIndex, counts_.artists - 1)) return "Various";
  const uint64_t h = hash(j, kSaltArtistName);
  if (h % kSkippedOneIn == 7) return "";
  auto surname = [&](uint64_t s) { return refdata::DrawFamilyName(kLastNames, kSyllables, s); };
  auto person = [&](uint64_t s) {
    std::string out(Pick(kFirstNames, s));
    if ((s >> 8) % 10 == 0) {
      out += ' ';
      out += static_cast<char>('A' + (s >> 12) % 26);
      out += '.';
    }
    out += ' ';
    out += surname(s >> 20);
    return out;
  };
  // Chooses the kind of name: 3% Cyrillic or Japanese, 39% a person, 30% a band, 14% a single
  // word, 9% a person with an ensemble, and 5% two surnames joined by an ampersand.
  const uint64_t r = (h >> 20) % 100;
  const uint64_t s = hash(j, kSaltArtistName + 100);
  if (r < 3) {
    if (s % 2 == 0) {
      return std::string(Pick(kCyrillicFirst, s >> 4)) + " " +
             std::string(Pick(kCyrillicLast, s >> 8));
    }
    // Japanese names are joined without a space, unlike the Cyrillic ones.
    return std::string(Pick(kJapaneseFamily, s >> 4)) + std::string(Pick(kJapaneseGiven, s >> 8));
  }
  if (r < 42) return person(s);
  if (r < 72) {
    std::string out = s % 3 == 0 ? "The " : "";
    out += word(s >> 4);
    out += ' ';
    out += Pick(kBandNouns, s >> 40);
    return out;
  }
  if (r < 86) {
    const uint64_t k = s % 10;
    std::string out = k == 0 ? "DJ " : k == 1 ? "MC " : "";
    out += word(s >> 4);
    // Four in ten of these names get three letters glued on, which makes invented words. The cut
    // is by bytes and cannot split a character, because the syllables are plain ASCII.
    if (k >= 6) out += syllableWord((s >> 40) % 1296, 2).substr(0, 3);
    return out;
  }
  if (r < 95) return person(s) + " " + std::string(Pick(kEnsembles, s >> 50));
  return surname(s) + " & " + surname(s >> 32);
}

std::string Model::labelName(int64_t k) const {
  // Position 0 is reserved for this name, so it exists in every set whatever the seed.
  if (k == 0) return "Not On Label";
  return refdata::DrawLabelName(kNonLatinLabels, kLabelSuffixes, kSyllables,
                                hash(k, kSaltLabelName), [&](uint64_t h) { return word(h); });
}

int64_t Model::popularArtist(uint64_t h) const { return Skewed(h, counts_.artists); }
int64_t Model::popularLabel(uint64_t h) const { return Skewed(h, counts_.labels); }

// Draws the credits of a master or release: 8% are "Various" alone, 72% one artist, 15% two and 5%
// three. Each artist is drawn separately, so a name can occur twice, and it can be empty, which
// artistText allows for. The id and the name come from the same position and so match the artist's
// own element.
std::vector<Credit> Model::credits(int64_t index, uint64_t salt) const {
  const uint64_t h = hash(index, salt);
  const uint64_t r = h % 100;
  const int64_t various = std::min(kVariousIndex, counts_.artists - 1);
  if (r < 8) return {{ArtistID(various), "Various"}};
  const int n = r < 80 ? 1 : r < 95 ? 2 : 3;
  std::vector<Credit> out;
  for (int k = 0; k < n; ++k) {
    const int64_t j = popularArtist(hash(index, salt + 100 + static_cast<uint64_t>(k)));
    out.push_back({ArtistID(j), artistName(j)});
  }
  return out;
}

// Profile or notes text of about the given size: words, sentences and the
// markup the dumps carry.
std::string Model::markup(int64_t index, uint64_t salt, std::size_t bytes) const {
  std::string out;
  // Adds pieces until the size is reached, so the text is at least the requested length and runs
  // over by part of one piece at most. Each piece adds at least one character, and a space from
  // the second on, so the longest request, 3899 bytes, takes under 2000 rounds and stays within
  // the 4096 salts kept for it.
  for (uint64_t k = 0; out.size() < bytes; ++k) {
    const uint64_t h = hash(index, kSaltWords + salt * 4096 + k);
    if (!out.empty()) out += ' ';
    const uint64_t r = h % 100;
    if (r < 4) {
      out += "[a=";
      out += artistName(popularArtist(h >> 8));
      out += ']';
    } else if (r < 6) {
      out += "[a";
      AppendInt(out, ArtistID(popularArtist(h >> 8)));
      out += ']';
    } else if (r < 8) {
      out += "[l";
      AppendInt(out, LabelID(popularLabel(h >> 8)));
      out += ']';
    } else if (r < 9) {
      out += "[l=";
      out += labelName(popularLabel(h >> 8));
      out += ']';
    } else if (r < 10) {
      const std::string w = word(h >> 8);
      out += "[url=https://www.example.com/";
      out += syllableWord((h >> 30) % 1296, 2);
      out += ']';
      out += w;
      out += "[/url]";
    } else if (r < 11) {
      out += "[b]";
      out += word(h >> 8);
      out += "[/b]";
    } else if (r < 12) {
      out += '&';
    } else if (r < 13) {
      // The bare ampersand and less-than sign put characters into the text that are special in
      // XML. They stay raw in the model and are escaped when appendElem writes them, so a reader
      // has to decode them to get this text back.
      out += "<";
    } else if (r < 14) {
      out += '"';
      out += word(h >> 8);
      out += '"';
    } else if (r < 22) {
      out += word(h >> 8);
      out += '.';
    } else {
      out += word(h >> 8);
    }
  }
  return out;
}

Artist Model::artist(int64_t j) const {
  Artist a;
  a.index = j;
  a.id = ArtistID(j);
  a.name = artistName(j);
  const uint64_t h = hash(j, kSaltArtistBody);
  // About a third of the artists get a real name. A nameless artist gets none, so its element does
  // not carry another name in place of the missing one.
  if (h % 100 < 35 && !a.name.empty()) {
    a.realName =
        std::string(Pick(kFirstNames, h >> 8)) + " " + std::string(Pick(kLastNames, h >> 16));
  }
  const uint64_t p = hash(j, kSaltArtistProfile);
  const bool real = shape_ == Shape::kReal;
  // In the real shape 60% of artists have a profile, of 40 to 539 bytes; in the lean shape 45%
  // have one, of 20 to 79 bytes. The rest keep an empty string, which appendArtist writes as an
  // empty element.
  if (p % 100 >= (real ? 40u : 55u)) {
    std::size_t bytes = real ? 40 + (p >> 8) % 500 : 20 + (p >> 8) % 60;
    // A few profiles are longer than the index keeps.
    if (real && (p >> 20) % 500 == 0) bytes = 2400 + (p >> 30) % 1500;
    a.profile = markup(j, kSaltArtistProfile, bytes);
  }
  return a;
}

Label Model::label(int64_t k) const {
  Label l;
  l.index = k;
  l.id = LabelID(k);
  l.name = labelName(k);
  const uint64_t h = hash(k, kSaltLabelBody);
  const bool real = shape_ == Shape::kReal;
  if (h % 100 < 8 && counts_.labels > 1) {
    const int n = 1 + static_cast<int>((h >> 8) % (real ? 5 : 2));
    for (int i = 0; i < n; ++i) {
      // Sublabels are stored as positions, not ids; appendLabel converts them. They lie 1 to 1000
      // places after k and wrap around at the end of the labels.
      l.sublabels.push_back((k + 1 + static_cast<int64_t>((h >> (16 + 8 * i)) % 1000)) %
                            counts_.labels);
    }
  }
  const uint64_t p = hash(k, kSaltLabelProfile);
  if (p % 100 >= 50) {
    l.profile = markup(k, kSaltLabelProfile, real ? 30 + (p >> 8) % 300 : 20 + (p >> 8) % 40);
  }
  return l;
}

Master Model::master(int64_t m) const {
  Master ms;
  ms.index = m;
  ms.id = MasterID(m);
  ms.mainIndex = mainReleaseOf(m);
  ms.mainRelease = ReleaseID(ms.mainIndex);
  ms.title = titleText(hash(m, kSaltMasterTitle), m, kSaltMasterTitle);
  ms.artists = credits(m, kSaltMasterCredits);
  const uint64_t h = hash(m, kSaltMasterBody);
  ms.year = yearDraw(h);
  // A fifth of the unknown years are marked to be written as an empty year element and the others
  // as 0, so a parser meets both forms.
  ms.emptyYear = ms.year == 0 && (h >> 50) % 5 == 0;
  // The two comparisons each add 0 or 1 to the count: below 70 there is one genre, from 70 to 94
  // two, and from 95 three.
  ms.genres = distinctPicks(
      kGenres, h >> 8,
      1 + static_cast<int>((h >> 20) % 100 >= 70) + static_cast<int>((h >> 20) % 100 >= 95));
  const int styles = static_cast<int>((h >> 28) % 100);
  ms.styles = distinctPicks(kStyles, h >> 36,
                            styles < 15   ? 0
                            : styles < 60 ? 1
                            : styles < 90 ? 2
                                          : 3);
  return ms;
}

Release Model::release(int64_t i) const {
  Release r;
  r.index = i;
  r.id = ReleaseID(i);
  const uint64_t h = hash(i, kSaltRelease);
  // The masters that precede this release are the ones it may belong to. If the next master's main
  // release is at this very position, the release is that main release; otherwise 45% become
  // another version of an earlier master, and the rest stand alone.
  const int64_t before = mastersBefore(i);
  int64_t m = -1;
  if (before < counts_.masters && mainReleaseOf(before) == i) {
    m = before;
    r.mainRelease = true;
  } else if (before > 0 && h % 100 < 45) {
    // Drawing below before means that a version always comes after its master's main release, and
    // the check for before > 0 keeps the modulo from dividing by zero.
    m = static_cast<int64_t>(hash(i, kSaltVersionOf) % static_cast<uint64_t>(before));
  }
  if (m >= 0) {
    // The master is computed again from its position instead of being looked up. A version thus
    // gets exactly the title, credits, genres and styles written in the masters file, and the
    // local copy can be moved from.
    Master ms = master(m);
    r.masterID = ms.id;
    r.title = std::move(ms.title);
    r.artists = std::move(ms.artists);
    r.genres = std::move(ms.genres);
    r.styles = std::move(ms.styles);
    r.year = ms.year;
    if (!r.mainRelease) {
      if ((h >> 8) % 100 < 8) r.title += Pick(kEditions, h >> 16);
      if (r.year > 0) {
        const double u = Uniform(h >> 20);
        // A version is never older than its master's year. Squaring u favours short gaps: 0.5
        // gives 7 years, not 15. An unknown year stays unknown.
        r.year = std::min(kLastYear, r.year + static_cast<int64_t>(30 * u * u));
      }
    }
  } else {
    r.title = titleText(hash(i, kSaltReleaseTitle), i, kSaltReleaseTitle);
    r.artists = credits(i, kSaltReleaseCredits);
    const uint64_t g = hash(i, kSaltReleaseBody);
    r.year = yearDraw(g);
    r.genres = distinctPicks(kGenres, g >> 8, 1 + static_cast<int>((g >> 20) % 100 >= 70));
    const int styles = static_cast<int>((g >> 28) % 100);
    r.styles = distinctPicks(kStyles, g >> 36, styles < 15 ? 0 : styles < 60 ? 1 : 2);
  }
  // Runs after the title was taken from the master, so a release can lose its title while its
  // master keeps one. The benchmark leaves releases with blank titles out of its TSV.
  if (hash(i, kSaltRelease + 1) % kSkippedOneIn == 3) r.title.clear();
  const uint64_t b = hash(i, kSaltReleaseBody + 1);
  r.released = releasedText(r.year, b);
  if (r.released.empty()) r.year = 0;
  r.country = b % 100 < 3 ? "" : std::string(Pick(kCountries, b >> 40));
  r.tracks = 8 + static_cast<int64_t>((b >> 48) % 8);
  const uint64_t l = hash(i, kSaltReleaseLabels);
  const uint64_t lr = l % 100;
  // Gives 5% of the releases no label, 78% one, 14% two and 3% three. Code that uses the first
  // label has to check for an empty list.
  const int labels = lr < 5 ? 0 : lr < 83 ? 1 : lr < 97 ? 2 : 3;
  for (int k = 0; k < labels; ++k) {
    const uint64_t s = hash(i, kSaltReleaseLabels + 10 + static_cast<uint64_t>(k));
    const int64_t at = popularLabel(s);
    LabelCredit c{LabelID(at), labelName(at), ""};
    // One catalogue number in twenty is the word "none". The others are two to four capitals, a
    // hyphen or a space, and a number below 2000.
    if (s % 20 == 0) {
      c.catno = "none";
    } else {
      const int letters = 2 + static_cast<int>((s >> 8) % 3);
      for (int x = 0; x < letters; ++x)
        c.catno += static_cast<char>('A' + (s >> (12 + 5 * x)) % 26);
      c.catno += (s >> 40) % 3 == 0 ? "-" : " ";
      AppendInt(c.catno, static_cast<int64_t>((s >> 44) % 2000));
    }
    r.labels.push_back(std::move(c));
  }
  return r;
}

void Model::appendCredits(const std::vector<Credit>& credits, std::string& out) const {
  const bool real = shape_ == Shape::kReal;
  for (std::size_t k = 0; k < credits.size(); ++k) {
    out += "<artist>";
    appendElem(out, "id", credits[k].id);
    appendElem(out, "name", credits[k].name);
    if (real) {
      out += "<anv></anv>";
      // The join text belongs to the credit before the gap, so the last artist, or a single one,
      // gets an empty element.
      appendElem(out, "join", k + 1 < credits.size() ? "," : "");
      out += "<role></role><tracks></tracks>";
    }
    out += "</artist>";
  }
}

void Model::appendExtraArtists(int64_t i, std::string& out) const {
  const uint64_t h = hash(i, kSaltReleaseBody + 2);
  const int n = 2 + static_cast<int>(h % 6);
  out += "<extraartists>";
  for (int k = 0; k < n; ++k) {
    const uint64_t s = hash(i, kSaltReleaseBody + 20 + static_cast<uint64_t>(k));
    const int64_t j = popularArtist(s);
    out += "<artist>";
    appendElem(out, "id", ArtistID(j));
    appendElem(out, "name", artistName(j));
    out += "<anv></anv><join></join>";
    appendElem(out, "role", Pick(kRoles, s >> 8));
    if ((s >> 16) % 3 == 0) {
      out += "<tracks>A1 to B";
      AppendInt(out, 1 + static_cast<int64_t>((s >> 20) % 6));
      out += "</tracks>";
    } else {
      out += "<tracks></tracks>";
    }
    out += "</artist>";
  }
  out += "</extraartists>";
}

void Model::appendArtist(int64_t j, std::string& out) const {
  const Artist a = artist(j);
  const bool real = shape_ == Shape::kReal;
  const uint64_t h = hash(j, kSaltArtistBody + 1);
  out += "<artist>";
  if (real) {
    out +=
        "<images><image type=\"primary\" uri=\"\" uri150=\"\" width=\"600\" "
        "height=\"600\"/></images>";
  }
  appendElem(out, "id", a.id);
  appendElem(out, "name", a.name);
  if (!a.realName.empty()) appendElem(out, "realname", a.realName);
  if (!a.profile.empty()) {
    appendElem(out, "profile", a.profile);
  } else {
    // An absent profile appears in two spellings, self-closed and as an empty pair, which mean the
    // same in XML.
    out += h % 2 == 0 ? "<profile/>" : "<profile></profile>";
  }
  if (real) {
    appendElem(out, "data_quality", Pick(kDataQuality, h >> 4));
    out += "<urls><url>https://www.example.com/";
    out += syllableWord((h >> 8) % 46656, 3);
    out += "</url></urls>";
  }
  // Name elements nested in others: only the artist's own name is its name.
  if ((h >> 24) % 100 < (real ? 40u : 20u)) {
    out += "<namevariations>";
    appendElem(out, "name", artistName((j + 1) % counts_.artists));
    out += "</namevariations>";
  }
  if (real && (h >> 32) % 100 < 25) {
    const int64_t alias = popularArtist(h >> 36);
    out += "<aliases><name id=\"";
    AppendInt(out, ArtistID(alias));
    out += "\">";
    appendEscaped(out, artistName(alias));
    out += "</name></aliases>";
  }
  if ((h >> 44) % 100 < 15) {
    const int members = 2 + static_cast<int>((h >> 52) % (real ? 4 : 2));
    out += "<members>";
    for (int k = 0; k < members; ++k) {
      const int64_t m = (j + 7 + k * 13) % counts_.artists;
      // Members bring id elements too, nested one level below the artist. A reader has to look at
      // the depth, or a member's id would replace the artist's own.
      appendElem(out, "id", ArtistID(m));
      out += "<name id=\"";
      AppendInt(out, ArtistID(m));
      out += "\">";
      appendEscaped(out, artistName(m));
      out += "</name>";
    }
    out += "</members>";
  }
  out += "</artist>\n";
}

void Model::appendLabel(int64_t k, std::string& out) const {
  const Label l = label(k);
  const bool real = shape_ == Shape::kReal;
  const uint64_t h = hash(k, kSaltLabelBody + 1);
  out += "<label>";
  if (real) {
    out +=
        "<images><image type=\"primary\" uri=\"\" uri150=\"\" width=\"600\" "
        "height=\"400\"/></images>";
  }
  appendElem(out, "id", l.id);
  appendElem(out, "name", l.name);
  if (real) {
    out += "<contactinfo>";
    appendEscaped(out, word(h) + " Street " + std::to_string(1 + h % 200) + " & Co.");
    out += "</contactinfo>";
  }
  if (!l.profile.empty()) {
    appendElem(out, "profile", l.profile);
  } else {
    out += "<profile/>";
  }
  if (real) {
    appendElem(out, "data_quality", Pick(kDataQuality, h >> 8));
    out += "<urls><url>https://www.example.org/";
    out += syllableWord((h >> 12) % 46656, 3);
    out += "</url></urls>";
  }
  if (!l.sublabels.empty()) {
    out += "<sublabels>";
    for (int64_t s : l.sublabels) {
      // Sublabels reuse the label tag inside a label element. The first closing label tag is then
      // not the end of the outer element, so a reader must track nesting.
      out += "<label id=\"";
      AppendInt(out, LabelID(s));
      out += "\">";
      appendEscaped(out, labelName(s));
      out += "</label>";
    }
    out += "</sublabels>";
  }
  if (k > 0 && (h >> 40) % 100 < 6) {
    // The parent is drawn from the positions below k, so a chain of parents moves towards 0 and
    // cannot form a loop. Position 0 has no parent, which also keeps the modulo away from zero.
    const int64_t parent = (h >> 48) % static_cast<uint64_t>(k);
    out += "<parentLabel id=\"";
    AppendInt(out, LabelID(parent));
    out += "\">";
    appendEscaped(out, labelName(parent));
    out += "</parentLabel>";
  }
  out += "</label>\n";
}

void Model::appendMaster(int64_t m, std::string& out) const {
  const Master ms = master(m);
  const bool real = shape_ == Shape::kReal;
  const uint64_t h = hash(m, kSaltMasterBody + 1);
  out += "<master id=\"";
  AppendInt(out, ms.id);
  out += "\">";
  appendElem(out, "main_release", ms.mainRelease);
  if (real) {
    out += "<images>";
    // The condition includes the limit, so there are one to three images, the first of them
    // primary.
    for (int k = 0; k <= static_cast<int>(h % 3); ++k) {
      out += k == 0 ? "<image type=\"primary\"" : "<image type=\"secondary\"";
      out += " uri=\"\" uri150=\"\" width=\"600\" height=\"600\"/>";
    }
    out += "</images>";
  }
  out += "<artists>";
  appendCredits(ms.artists, out);
  out += "</artists>";
  appendList(out, "genres", "genre", ms.genres);
  appendList(out, "styles", "style", ms.styles);
  if (ms.emptyYear) {
    out += "<year></year>";
  } else {
    appendElem(out, "year", ms.year);
  }
  appendElem(out, "title", ms.title);
  if (real) {
    appendElem(out, "data_quality", Pick(kDataQuality, h >> 8));
    if ((h >> 16) % 100 < 50) {
      out += "<videos><video src=\"https://www.youtube.com/watch?v=";
      out += syllableWord(h >> 24, 4);
      out += "\" duration=\"";
      AppendInt(out, 120 + static_cast<int64_t>((h >> 40) % 400));
      out += "\" embed=\"true\">";
      // A video holds a title element of its own, after the master's. It differs from the master's
      // title, so taking a title at the wrong depth shows up as a wrong value.
      appendElem(out, "title", ms.title + " - " + word(h >> 32));
      appendElem(out, "description", ms.title);
      out += "</video></videos>";
    }
  }
  out += "</master>\n";
}

void Model::appendRelease(int64_t i, std::string& out) const {
  const Release r = release(i);
  const bool real = shape_ == Shape::kReal;
  const uint64_t h = hash(i, kSaltReleaseBody + 3);
  const uint64_t f = hash(i, kSaltReleaseBody + 4);
  out += "<release id=\"";
  AppendInt(out, r.id);
  out += "\" status=\"Accepted\">";
  if (real) {
    out += "<images>";
    const int images = 1 + static_cast<int>(h % 4);
    for (int k = 0; k < images; ++k) {
      out += k == 0 ? "<image type=\"primary\"" : "<image type=\"secondary\"";
      out += " uri=\"\" uri150=\"\" width=\"600\" height=\"";
      AppendInt(out, 590 + k);
      out += "\"/>";
    }
    out += "</images>";
  }
  out += "<artists>";
  appendCredits(r.artists, out);
  out += "</artists>";
  appendElem(out, "title", r.title);
  if (!r.labels.empty()) {
    out += "<labels>";
    for (const LabelCredit& c : r.labels) {
      out += "<label";
      appendAttr(out, "name", c.name);
      appendAttr(out, "catno", c.catno);
      out += " id=\"";
      AppendInt(out, c.id);
      out += "\"/>";
    }
    out += "</labels>";
  }
  if (real) appendExtraArtists(i, out);
  const std::string_view format = Pick(kFormats, f);
  const bool vinyl = format == "Vinyl";
  out += "<formats><format";
  appendAttr(out, "name", format);
  out += " qty=\"";
  // The comparison adds 1 for one release in ten, making the quantity 2 instead of 1.
  AppendInt(out, 1 + static_cast<int64_t>((f >> 8) % 100 < 10));
  out += '"';
  if (real) {
    // The format tag is still open here. The real shape closes it after a text attribute and adds
    // descriptions; the lean shape ends it as an empty element.
    out += " text=\"\"><descriptions>";
    for (std::string_view d :
         distinctPicks(kDescriptions, f >> 16, 2 + static_cast<int>((f >> 24) % 3))) {
      appendElem(out, "description", d);
    }
    out += "</descriptions></format></formats>";
  } else {
    out += "/></formats>";
  }
  appendList(out, "genres", "genre", r.genres);
  appendList(out, "styles", "style", r.styles);
  if (!r.country.empty()) appendElem(out, "country", r.country);
  if (!r.released.empty()) {
    // A release without a date either has an empty released element or none at all, about half of
    // each.
    appendElem(out, "released", r.released);
  } else if ((h >> 8) % 2 == 0) {
    out += "<released></released>";
  }
  if (real) {
    const uint64_t n = hash(i, kSaltReleaseNotes);
    if (n % 100 < 60) appendElem(out, "notes", markup(i, kSaltReleaseNotes, 40 + (n >> 8) % 400));
    appendElem(out, "data_quality", Pick(kDataQuality, n >> 20));
  }
  // A release without a master gets no master_id element, rather than one holding 0.
  if (r.masterID > 0) {
    out += r.mainRelease ? "<master_id is_main_release=\"true\">"
                         : "<master_id is_main_release=\"false\">";
    AppendInt(out, r.masterID);
    out += "</master_id>";
  }
  out += "<tracklist>";
  // Rounds up so that side A takes the extra track. Nine tracks give a side of 5: t = 0 to 4
  // become A1 to A5, and t = 5 becomes B1, from 1 + 5 - 5.
  const int64_t side = (r.tracks + 1) / 2;
  for (int64_t t = 0; t < r.tracks; ++t) {
    out += "<track><position>";
    if (vinyl) {
      out += t < side ? 'A' : 'B';
      AppendInt(out, 1 + (t < side ? t : t - side));
    } else {
      AppendInt(out, t + 1);
    }
    out += "</position>";
    appendElem(out, "title", trackTitle(i, t));
    if (real) {
      const uint64_t d = hash(i, kSaltTrack * 64 + 48 + static_cast<uint64_t>(t));
      out += "<duration>";
      // One track in ten has an empty duration. The others run from 2:00 to 7:59; d = 13 gives 2 +
      // 1 minutes and no seconds, written 3:00 with the seconds padded to two digits.
      if (d % 10 != 0) {
        AppendInt(out, 2 + static_cast<int64_t>(d % 6));
        out += ':';
        const int64_t sec = static_cast<int64_t>((d >> 8) % 60);
        out += static_cast<char>('0' + sec / 10);
        out += static_cast<char>('0' + sec % 10);
      }
      out += "</duration>";
    }
    out += "</track>";
  }
  out += "</tracklist>";
  if (real) {
    out += "<identifiers>";
    const int ids = 2 + static_cast<int>((h >> 16) % 5);
    for (int k = 0; k < ids; ++k) {
      const uint64_t s = hash(i, kSaltReleaseBody + 40 + static_cast<uint64_t>(k));
      out += "<identifier";
      // The first identifier is always a barcode, so each release in the real shape has at least
      // one; the rest are drawn.
      const std::string_view type = k == 0 ? "Barcode" : Pick(kIdentifierTypes, s);
      appendAttr(out, "type", type);
      if (type == "Matrix / Runout") appendAttr(out, "description", k % 2 ? "Side A" : "Side B");
      out += " value=\"";
      if (type == "Barcode") {
        for (int x = 0; x < 12; ++x) out += static_cast<char>('0' + (s >> (4 * x)) % 10);
      } else {
        out += syllableWord(s >> 8, 2);
        out += ' ';
        AppendInt(out, static_cast<int64_t>((s >> 30) % 1000));
        out += " A1";
      }
      out += "\"/>";
    }
    out += "</identifiers>";
    const int videos = static_cast<int>((h >> 24) % 4);
    if (videos > 0) {
      out += "<videos>";
      for (int k = 0; k < videos; ++k) {
        const uint64_t s = hash(i, kSaltReleaseBody + 60 + static_cast<uint64_t>(k));
        out += "<video src=\"https://www.youtube.com/watch?v=";
        out += syllableWord(s, 4);
        out += "\" duration=\"";
        AppendInt(out, 90 + static_cast<int64_t>((s >> 40) % 500));
        out += "\" embed=\"true\">";
        // There are at most three videos and at least eight tracks, so k always names a track of
        // this release and the title matches the tracklist.
        const std::string title = r.artistText() + " - " + trackTitle(i, k);
        appendElem(out, "title", title);
        appendElem(out, "description", title);
        out += "</video>";
      }
      out += "</videos>";
    }
    out += "<companies>";
    const int companies = 1 + static_cast<int>((h >> 32) % 4);
    for (int k = 0; k < companies; ++k) {
      const uint64_t s = hash(i, kSaltReleaseBody + 80 + static_cast<uint64_t>(k));
      const int64_t at = popularLabel(s);
      const EntityType& e = Pick(kEntityTypes, s >> 8);
      out += "<company>";
      appendElem(out, "id", LabelID(at));
      appendElem(out, "name", labelName(at));
      out += "<catno></catno>";
      appendElem(out, "entity_type", e.id);
      appendElem(out, "entity_type_name", e.name);
      out += "<resource_url>https://api.discogs.com/labels/";
      AppendInt(out, LabelID(at));
      out += "</resource_url></company>";
    }
    out += "</companies>";
  }
  out += "</release>\n";
}

// Appends one complete element to out without clearing it, so a caller can gather many in one
// buffer. The index is a position, not an id, and should be below count(kind); an unknown kind
// appends nothing.
void Model::AppendElement(std::string_view kind, int64_t index, std::string& out) const {
  if (kind == "artists") {
    appendArtist(index, out);
  } else if (kind == "labels") {
    appendLabel(index, out);
  } else if (kind == "masters") {
    appendMaster(index, out);
  } else if (kind == "releases") {
    appendRelease(index, out);
  }
}

// Opens the root element, which is named after the kind; Epilog must close it with the same kind.
std::string Model::Prolog(std::string_view kind) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + std::string(kind) + ">\n";
}

std::string Model::Epilog(std::string_view kind) { return "</" + std::string(kind) + ">\n"; }

std::string FileName(std::string_view date, std::string_view kind) {
  return "discogs_" + std::string(date) + "_" + std::string(kind) + ".xml.gz";
}

std::string ChecksumFileName(std::string_view date) {
  return "discogs_" + std::string(date) + "_CHECKSUM.txt";
}

// Runs make for the chunks on several threads but writes the results strictly by index, so the
// file and its hash do not depend on the thread count. Each thread holds at most one finished
// chunk, which bounds memory by the thread count. With zero chunks the result is an empty file; on
// an error the partial file stays at the path.
base::Result<Written> WriteChunksInOrder(const std::string& path, int64_t chunks, int threads,
                                         const MakeChunk& make) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!f) return base::errorf("{}: cannot create", path);
  std::mutex mu;
  std::condition_variable turnCV;
  int64_t turn = 0;  // the chunk to write next; guarded by mu
  base::Error err;   // guarded by mu
  std::atomic<bool> failed{false};
  std::atomic<int64_t> next{0};
  base::Sha256Hasher hasher;
  Written w;
  auto work = [&] {
    for (;;) {
      // Chunks are handed out in rising order, so when a thread waits for its turn, every lower
      // chunk already belongs to some thread and will be passed on. That is what keeps the wait
      // from lasting forever.
      const int64_t c = next.fetch_add(1);
      if (c >= chunks) return;
      // After a failure the remaining chunks are no longer built, but their numbers are still
      // taken and their turns passed. Leaving the loop instead would strand the threads that wait
      // for a later turn. This unlocked read merely saves work; err, read under the lock, decides
      // whether a chunk is written.
      base::Result<std::string> got = failed ? base::Result<std::string>(std::string()) : make(c);
      std::unique_lock lock(mu);
      turnCV.wait(lock, [&] { return turn == c; });
      if (!got) {
        // Keeps the first error in chunk order, so the caller sees the cause and not a
        // consequence.
        if (!err) err = got.error();
        failed = true;
      } else if (!err && !got->empty()) {
        if (std::fwrite(got->data(), 1, got->size(), f.get()) != got->size()) {
          err = base::errorf("{}: write failed", path);
          failed = true;
        } else {
          // Hashing happens under the lock and in turn, because the digest has to cover the bytes
          // in file order.
          hasher.Update(*got);
          w.bytes += got->size();
        }
      }
      // Must run for every chunk, whether written, empty or failed, or the next one never gets its
      // turn. All waiters are woken because a single notification might reach a thread whose turn
      // has not come.
      ++turn;
      turnCV.notify_all();
    }
  };
  // The calling thread works too, so only n - 1 threads are started. The clamp keeps at least one
  // worker and starts no more than there are chunks.
  const int n = static_cast<int>(std::clamp<int64_t>(threads, 1, std::max<int64_t>(1, chunks)));
  std::vector<std::thread> pool;
  for (int t = 1; t < n; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  if (err) return err;
  // Closes by hand to learn whether the last buffered bytes were written. The release takes the
  // file away from the pointer, which would otherwise close it a second time.
  if (std::fclose(f.release()) != 0) return base::errorf("{}: write failed", path);
  w.sha256 = base::HexLower(hasher.Finish());
  return w;
}

namespace {

// XML bytes an element takes, about, to size the chunks.
int64_t elementBytes(std::string_view kind, Shape shape) {
  const bool real = shape == Shape::kReal;
  if (kind == "releases") return real ? 4200 : 700;
  if (kind == "masters") return real ? 900 : 330;
  if (kind == "artists") return real ? 600 : 200;
  return real ? 450 : 140;
}

constexpr std::size_t kFlushBytes = 1 << 20;

}  // namespace

// Writes one file for each kind and then the checksum list, returning an outcome for each file. A
// failed file does not stop the ones after it, so callers have to check every outcome.
std::vector<FileOutcome> WriteSet(const Model& model, const std::string& dir,
                                  const WriteOptions& opts) {
  const int threads = opts.threads > 0 ? opts.threads : std::min(8, base::AvailableCPUs());
  std::vector<FileOutcome> outcomes;
  for (std::size_t k = 0; k < std::size(kKinds); ++k) {
    const std::string_view kind = kKinds[k];
    // The reference is good for this pass of the loop only, since the next emplace_back may move
    // the elements.
    FileOutcome& o = outcomes.emplace_back();
    o.file = FileName(opts.date, kind);
    const auto start = std::chrono::steady_clock::now();
    int64_t n = model.count(kind);
    // Limits follow the order of kKinds, and a negative one means no limit. They cut what is
    // written, not what the model refers to, so a release may credit an artist that the shortened
    // artists file lacks.
    if (k < opts.limits.size() && opts.limits[k] >= 0) n = std::min(n, opts.limits[k]);
    // Aims at about 16 MiB of XML for each chunk. Real releases give 16777216 / 4200 = 3994
    // elements, so 2,000,000 of them make 501 chunks.
    const int64_t per = opts.chunkElements > 0
                            ? opts.chunkElements
                            : std::max<int64_t>(1, (16 << 20) / elementBytes(kind, model.shape()));
    // At least one chunk is made even for zero elements, so that the file still gets its root
    // element.
    const int64_t chunks = std::max<int64_t>(1, (n + per - 1) / per);
    std::atomic<uint64_t> xmlBytes{0};
    auto make = [&](int64_t c) -> base::Result<std::string> {
      std::string gz;
      // Each chunk is a complete gzip stream of its own. Gzip allows such streams to be placed one
      // after another and read back as a single text, which is what makes parallel compression
      // possible here.
      base::GzipWriter zip(
          [&gz](std::string_view piece) {
            gz.append(piece);
            return base::Error();
          },
          opts.level);
      std::string raw;
      raw.reserve(kFlushBytes + (64 << 10));
      // The first chunk carries the opening of the root element and the last one its end; a single
      // chunk carries both.
      if (c == 0) raw = Model::Prolog(kind);
      const int64_t end = std::min(n, (c + 1) * per);
      base::Error err;
      for (int64_t e = c * per; e < end && !err; ++e) {
        model.AppendElement(kind, e, raw);
        // Passes the XML to the compressor in pieces of about 1 MiB, so that a chunk's whole text
        // is never held uncompressed.
        if (raw.size() >= kFlushBytes) {
          xmlBytes += raw.size();
          err = zip.Write(raw);
          raw.clear();
        }
      }
      if (c == chunks - 1) raw += Model::Epilog(kind);
      xmlBytes += raw.size();
      if (!err) err = zip.Write(raw);
      // Closing finishes the gzip stream, so gz is complete only after this succeeds.
      if (!err) err = zip.Close();
      if (err) return err;
      return gz;
    };
    auto got = WriteChunksInOrder(dir + "/" + o.file, chunks, threads, make);
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!got) {
      o.err = got.error();
      continue;
    }
    o.elements = n;
    o.xmlBytes = xmlBytes;
    o.bytes = got->bytes;
    o.sha256 = got->sha256;
  }
  for (const FileOutcome& o : outcomes) {
    // The checksum list is written only when every file succeeded, so its presence does not vouch
    // for a broken set.
    if (o.err) return outcomes;
  }
  std::string list;
  for (const FileOutcome& o : outcomes) list += o.sha256 + "  " + o.file + "\n";
  const std::string path = dir + "/" + ChecksumFileName(opts.date);
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!f || std::fwrite(list.data(), 1, list.size(), f.get()) != list.size() ||
      std::fclose(f.release()) != 0) {
    // The list has no outcome of its own, so a failure to write it is reported on the last file.
    outcomes.back().err = base::errorf("{}: write failed", path);
  }
  return outcomes;
}

// Names what decides the XML of a set: counts, shape, seed, date and limits. The benchmark
// compares it with a marker file to decide whether to reuse a set. Compression level, threads and
// chunk size are left out, as they do not change the XML. The counts are those after the
// constructor's clamping.
std::string SetStamp(const Model& model, const WriteOptions& opts) {
  const Counts& c = model.counts();
  std::string out = std::to_string(c.releases) + " " + std::to_string(c.masters) + " " +
                    std::to_string(c.artists) + " " + std::to_string(c.labels) + " " +
                    (model.shape() == Shape::kReal ? "real" : "lean") + " " +
                    std::to_string(model.seed()) + " " + opts.date;
  for (int64_t l : opts.limits) out += " " + std::to_string(l);
  return out + "\n";
}

}  // namespace orvane::bench::discogs
