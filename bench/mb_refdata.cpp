/*
 * Makes up MusicBrainz-like artists, labels, release groups and releases and packs them as JSON
 * lines, one tar.xz archive an entity. Model keeps no records: a value comes from a hash of the
 * seed, a position and a salt, so code that needs an entity builds it again from its index and
 * gets the same answer. A release takes its title, credits and track count from its group, and its
 * tracks share that group's recordings. AppendLine turns an index into one line, lean or real by
 * the model's shape; WriteSet has threads call it for chunks of indices, then pipes the folder
 * through tar and xz. SetStamp words the settings that decide the lines, so that sets can be
 * compared.
 */
#include "mb_refdata.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/sync.h"
#include "discogs_refdata.h"
#include "mbds/testing/fake_mb_dumps.h"
#include "refdata_text.h"
#include "refdata_util.h"

namespace orvane::bench::mb {
namespace {

namespace fs = std::filesystem;
using refdata::AppendInt;
using refdata::Pick;
using refdata::Skewed;
using refdata::Uniform;

// What each hash draws; every value of a line has its own salt. The
// two-dimensional ones (a track of a release, a recording of a group) add
// the ordinal to a base far from the others.
enum Salt : uint64_t {
  // mbid() uses two salts an entity, kSaltID + 2e and the next one, where e is the entity's place
  // in kEntities: place 2 draws from salts 5 and 6. Reordering kEntities therefore gives the
  // entities new ids.
  kSaltID = 1,  // and kSaltID + 1..7: the MBIDs of the four entities
  // The names from here to kSaltArtistGenres count up from 10, so one inserted in the middle
  // renumbers those after it and changes what they draw. Several methods also use a base plus a
  // small offset, such as kSaltGroupBody + 2.
  kSaltArtistName = 10,
  kSaltArtistKind,
  kSaltArtistBody,
  kSaltArtistAliases,
  kSaltLabelName,
  kSaltLabelBody,
  kSaltGroupTitle,
  kSaltGroupCredits,
  kSaltGroupBody,
  kSaltGroupGenres,
  kSaltRelease,
  kSaltReleaseBody,
  kSaltReleaseLabels,
  kSaltJoinGroup,
  kSaltArtistGenres,
  // credits() adds this and the credit's place to its own salt: the second credit of a group reads
  // kSaltGroupCredits + 100 + 1 = 118.
  kSaltCredit = 100,     // and above: one a credit
  kSaltRelations = 200,  // and above
  kSaltWords = 1000,     // and above: words of a text
  // The track bases lie 2^32 apart because ordinals are added to them, doubled for the ids and
  // times four for the titles. A release of 100,000 tracks reaches 400,000 above kSaltTrackTitle,
  // far below kSaltTrackBody.
  kSaltTrackID = 1ull << 32,
  kSaltRecordingID = 2ull << 32,
  kSaltTrackTitle = 3ull << 32,
  kSaltTrackBody = 4ull << 32,
};

// The cap on drawn release years, applied in yearDraw() and again in release(), where a later
// edition adds years to those of its group.
constexpr int64_t kLastYear = 2026;
// MusicBrainz's special artists and label, with their published MBIDs.
constexpr int64_t kVariousArtists = 0;
// Ordinary artists start after this position: popularArtist() adds 2 to its draw, and artist()
// gives an area, dates, genres and aliases only to positions above it.
constexpr int64_t kUnknownArtist = 1;
constexpr std::string_view kVariousArtistsID = "89ad4ac3-39f7-470e-963a-56509c546377";
constexpr std::string_view kUnknownArtistID = "125ec42a-7229-4250-afc5-e057484327fe";
constexpr std::string_view kNoLabelID = "157afde4-4bf5-4039-8ad2-5a15acc85176";
// Tracks a medium of the huge release holds.
constexpr int64_t kHugeMediumTracks = 100;

// The order counts: groupTitle() favours the head of the list, so moving an entry changes how
// often it titles a group.
constexpr std::string_view kCommonTitles[] = {"Greatest Hits",
                                              "Live",
                                              "Untitled",
                                              "The Very Best Of",
                                              "Hits",
                                              "Christmas",
                                              "Love Songs",
                                              "Collection",
                                              "Gold",
                                              "Live at the BBC",
                                              "Remixes",
                                              "Demo",
                                              "Singles",
                                              "Anthology",
                                              "Essentials",
                                              "Best Of",
                                              "Acoustic",
                                              "Instrumental",
                                              "Love",
                                              "Home",
                                              "Original Soundtrack",
                                              "Rock & Roll",
                                              "Rarities",
                                              "\"Heroes\"",
                                              "Golden Hits",
                                              "Promo",
                                              "Sampler",
                                              "Vol. 1",
                                              "Jazz",
                                              "Summer"};
constexpr std::string_view kNonLatinTitles[] = {
    "夜の街", "青い空",     "ひかり", "君の声", "約束",  "ベストアルバム", "風",      "花火",
    "Песня",  "Солнце",     "Дождь",  "Город",  "Время", "Сердце",         "Зима",    "Ветер",
    "Мечта",  "Белая ночь", "바다",   "꿈",     "星空",  "春天",           "Θάλασσα", "Όνειρο"};
constexpr std::string_view kWords[] = {
    "Love",    "Night",  "Blue",  "Dreams", "Heart",   "Fire",   "Soul",    "Summer",
    "Rain",    "Moon",   "Stars", "Dance",  "Light",   "Time",   "Sun",     "City",
    "Highway", "Home",   "Gold",  "Heaven", "Tonight", "Angels", "Shadows", "Neon",
    "Wild",    "Alone",  "Crazy", "Sugar",  "Magic",   "Sea",    "Groove",  "Fever",
    "Disco",   "Rhythm", "Echo",  "Silver", "Winter",  "River",  "Thunder", "Velvet",
    "Glass",   "Mirror", "Paper", "Stone",  "Golden",  "Lost",   "Forever", "Young"};
constexpr std::string_view kAccentedWords[] = {
    "Café",     "Noël",    "Mañana",   "Été",    "Rêverie", "Canción", "Träume", "Über",
    "Fröhlich", "Déjà vu", "Señorita", "Ålborg", "Sjön",    "Łódź",    "Güzel",  "São Paulo"};
// Keep these ASCII: nameParts() cuts a syllable word after three bytes, which would split a
// character that takes several bytes.
constexpr std::string_view kSyllables[] = {
    "ba", "ri",  "mo", "ta",  "ken", "dor", "si",  "vel", "lu",  "fan", "gir", "ho",
    "ez", "jin", "ko", "lar", "mur", "na",  "or",  "pe",  "qua", "ran", "sol", "tir",
    "um", "vik", "wa", "xi",  "yon", "zar", "bri", "cal", "dru", "en",  "fel", "gro"};
constexpr std::string_view kGivenNames[] = {
    "James",  "Emma",     "Robert",  "Olivia", "William", "Ava",      "Richard", "Isabella",
    "Joseph", "Mia",      "Charles", "Amélie", "Renée",   "Jürgen",   "Håkan",   "Agnès",
    "Søren",  "Kateřina", "Takeshi", "Aiko",   "Dmitri",  "Svetlana", "Omar",    "Leila",
    "Jun",    "Lan",      "Arjun",   "Ananya", "Diego",   "Inés",     "Henrik",  "Astrid",
    "Mateo",  "Zoé",      "Emre",    "Elif",   "Chiara",  "Luca",     "Haruki",  "Nils",
    "Björk",  "Mikael",   "Nina",    "Oscar",  "Ruby",    "Leo",      "Grace",   "Max",
    "Ida",    "Hugo"};
constexpr std::string_view kFamilyNames[] = {
    "Walker", "Harris",    "Clarke",   "Gómez",    "Schäfer",   "Bianchi", "Laurent",   "Dvořák",
    "Nowak",  "Lindqvist", "Jensen",   "Watanabe", "Kobayashi", "Sokolov", "Ivanova",   "Park",
    "Choi",   "Liu",       "Zhang",    "Patel",    "Costa",     "Pereira", "Hernández", "Ruiz",
    "Moreau", "Lefèvre",   "Wagner",   "Becker",   "Hoffmann",  "O'Neill", "McCarthy",  "Ångström",
    "Şahin",  "Kaya",      "Yamamoto", "Evans",    "Baker",     "Hughes",  "Wright",    "Green"};
constexpr std::string_view kCyrillicGiven[] = {"Алексей", "Наталья", "Михаил", "Татьяна",
                                               "Николай", "Ирина",   "Павел",  "Екатерина"};
constexpr std::string_view kCyrillicFamily[] = {"Иванов",  "Кузнецова", "Морозов", "Новикова",
                                                "Фёдоров", "Орлова",    "Белов",   "Козлова"};
// Runs entry for entry with kCyrillicGiven, as the family list below does with kCyrillicFamily.
// artist() finds the index of the Cyrillic part and reads the Latin one at the same index, Михаил
// at 2 giving Mikhail, so an entry must be added to both lists of a pair at the same place.
constexpr std::string_view kLatinCyrillicGiven[] = {"Aleksey", "Natalya", "Mikhail", "Tatyana",
                                                    "Nikolay", "Irina",   "Pavel",   "Ekaterina"};
constexpr std::string_view kLatinCyrillicFamily[] = {
    "Ivanov", "Kuznetsova", "Morozov", "Novikova", "Fyodorov", "Orlova", "Belov", "Kozlova"};
constexpr std::string_view kJapaneseFamily[] = {"小林", "加藤", "吉田", "山口",
                                                "松本", "井上", "木村", "斎藤"};
constexpr std::string_view kJapaneseGiven[] = {"大輔", "陽子", "直樹", "愛",
                                               "誠",   "恵",   "拓也", "ひかり"};
constexpr std::string_view kGroupNouns[] = {
    "Kings",     "Stones",  "Wolves",   "Brothers", "Sisters", "Boys",     "Girls",    "Lovers",
    "Strangers", "Riders",  "Dreamers", "Hearts",   "Ghosts",  "Poets",    "Machines", "Pilots",
    "Saints",    "Sinners", "Rebels",   "Tigers",   "Foxes",   "Ravens",   "Echoes",   "Shadows",
    "Lights",    "Horses",  "Sailors",  "Kids",     "Cowboys", "Vampires", "Owls",     "Comets"};
constexpr std::string_view kEnsembles[] = {"Trio",     "Quartet",    "Quintet",       "Orchestra",
                                           "Ensemble", "Band",       "Project",       "Experience",
                                           "Big Band", "Collective", "Chamber Choir", "& The Band"};
constexpr std::string_view kLabelSuffixes[] = {"Records", "Recordings",    "Music",   "Sounds",
                                               "Label",   "Tonträger",     "Disques", "Discos",
                                               "Musik",   "Entertainment", "Audio",   "Works"};
constexpr std::string_view kNonLatinLabels[] = {
    "ポニーキャニオン", "エイベックス", "Мелодия", "Союз", "徳間", "バップ"};
struct Area {
  std::string_view name;
  std::string_view iso;
};
// Names and codes are both unique, so a search by either finds one row. Artists and labels pick
// their area from this table by hash, so a new row changes areas all over the set.
constexpr Area kAreas[] = {
    {"United States", "US"}, {"United Kingdom", "GB"}, {"Germany", "DE"}, {"Japan", "JP"},
    {"France", "FR"},        {"Sweden", "SE"},         {"Russia", "RU"},  {"Canada", "CA"},
    {"Australia", "AU"},     {"Brazil", "BR"},         {"Italy", "IT"},   {"Netherlands", "NL"},
    {"Finland", "FI"},       {"Norway", "NO"},         {"Spain", "ES"},   {"Greece", "GR"},
    {"Poland", "PL"},        {"South Korea", "KR"},    {"Mexico", "MX"},  {"Côte d'Ivoire", "CI"},
    {"Åland Islands", "AX"}, {"Réunion", "RE"},        {"Iceland", "IS"}, {"Belgium", "BE"}};
// Returns an empty view for an area that is empty or not in the table; the callers that pass it to
// strOrNull() then write null.
std::string_view isoOf(std::string_view area) {
  for (const Area& a : kAreas) {
    if (a.name == area) return a.iso;
  }
  return {};
}
// The way back, for releases, which hold a code and not a name. XE and XW appear in
// kReleaseCountries but have no row here, so a release event with one of them gets a null area.
std::string_view areaOf(std::string_view iso) {
  for (const Area& a : kAreas) {
    if (a.iso == iso) return a.name;
  }
  return {};
}
// A code listed twice (US, GB, DE, XW) takes two of the 24 slots Pick() chooses from.
constexpr std::string_view kReleaseCountries[] = {"US", "GB", "DE", "JP", "FR", "XE", "XW", "NL",
                                                  "IT", "CA", "SE", "AU", "BR", "ES", "RU", "KR",
                                                  "US", "GB", "XW", "DE", "FI", "PL", "MX", "BE"};
constexpr std::string_view kGenreNames[] = {"rock",       "pop",       "electronic",
                                            "hip hop",    "jazz",      "classical",
                                            "metal",      "folk",      "punk",
                                            "house",      "techno",    "soul",
                                            "r&b",        "country",   "ambient",
                                            "indie rock", "synth-pop", "drum and bass",
                                            "blues",      "reggae",    "alternative rock",
                                            "hard rock",  "trance",    "dance-pop",
                                            "j-pop",      "k-pop",     "chanson",
                                            "schlager",   "post-punk", "shoegaze"};
constexpr std::string_view kTagNames[] = {"british",    "seen live", "90s",   "female vocalists",
                                          "german",     "japanese",  "80s",   "instrumental",
                                          "favourites", "covers",    "lo-fi", "experimental"};
constexpr std::string_view kArtistTypes[] = {"Person", "Group",     "Orchestra",
                                             "Choir",  "Character", "Other"};
constexpr std::string_view kLabelTypes[] = {"Original Production",
                                            "Bootleg Production",
                                            "Reissue Production",
                                            "Distributor",
                                            "Holding",
                                            "Imprint",
                                            "Production",
                                            "Publisher"};
constexpr std::string_view kSecondaryTypes[] = {"Compilation", "Live",   "Soundtrack",
                                                "Remix",       "DJ-mix", "Demo"};
constexpr std::string_view kEditions[] = {" (Deluxe Edition)", " (Expanded Edition)",
                                          " (Anniversary Edition)"};
// The empty entry leaves the group's title as it is for a release that was drawn to be a remaster.
constexpr std::string_view kRemasters[] = {" (Remastered)", " (2011 Remaster)", ""};
constexpr std::string_view kJoinPhrases[] = {" & ", " feat. ", ", ", " and ", " x ", " vs. "};
constexpr std::string_view kPackagings[] = {
    "Jewel Case", "Digipak", "Cardboard/Paper Sleeve", "Slim Jewel Case", "Gatefold Cover", "None",
    "Keep Case",  "Other"};
constexpr std::string_view kLanguages[] = {"eng", "eng", "eng", "deu", "jpn", "fra",
                                           "spa", "rus", "ita", "swe", "kor", "mul"};
constexpr std::string_view kLocales[] = {"en", "ja", "de", "fr", "ru", "es"};
// site is a prefix: appendRelations() puts the entity's name, a slash and a number after it to
// form the URL.
struct RelationType {
  std::string_view name;
  std::string_view site;
};
constexpr RelationType kRelationTypes[] = {{"discogs", "https://www.discogs.com/"},
                                           {"wikidata", "https://www.wikidata.org/wiki/Q"},
                                           {"official homepage", "https://www.example.com/"},
                                           {"free streaming", "https://stream.example.org/"},
                                           {"purchase for download", "https://shop.example.net/"},
                                           {"allmusic", "https://www.allmusic.com/"}};
struct MediumFormat {
  std::string_view name;
  bool vinyl;
};
// The names decide more than the text shown: tracks() numbers by side when a name ends in "Vinyl",
// and the empty one is written as a null format. CD fills four of the eleven slots.
constexpr MediumFormat kFormats[] = {{"CD", false},
                                     {"CD", false},
                                     {"CD", false},
                                     {"CD", false},
                                     {"Digital Media", false},
                                     {"Digital Media", false},
                                     {"Digital Media", false},
                                     {"12\" Vinyl", true},
                                     {"7\" Vinyl", true},
                                     {"Cassette", false},
                                     {"", false}};

// ---- JSON text ----

// A JSON string: quotes, backslashes and control characters escaped,
// everything else (UTF-8, <, > and &) as it is, as the dumps write it.
void str(std::string& out, std::string_view s) {
  out += '"';
  // Marks the first byte not yet copied. Bytes that need no escape are left to pile up and go out
  // in one append, either before the next escape or after the loop.
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that the bytes of UTF-8 characters, 0x80 and above, pass the test against 0x20
    // and do not look like negative control characters.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c != '"' && c != '\\' && c >= 0x20) continue;
    out.append(s.data() + start, i - start);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

// A string, or null when empty.
void strOrNull(std::string& out, std::string_view s) {
  if (s.empty()) {
    out += "null";
  } else {
    str(out, s);
  }
}

// Zero and below stand for unknown, so a track without a length and a label without a code both
// come out as null.
void intOrNull(std::string& out, int64_t v) {
  if (v <= 0) {
    out += "null";
  } else {
    AppendInt(out, v);
  }
}

// A lower-case version 4 UUID from 128 bits.
void appendUUID(std::string& out, uint64_t a, uint64_t b) {
  static constexpr char kHex[] = "0123456789abcdef";
  // 32 digits and four dashes, with no terminating zero, which is why the append below passes the
  // size.
  char buf[36];
  int n = 0;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) buf[n++] = '-';
    // Digits come from the low end of a for the first 16 places and then from the low end of b, so
    // the lowest four bits of a give the first character.
    uint64_t v = i < 16 ? (a >> (4 * i)) & 15 : (b >> (4 * (i - 16))) & 15;
    // Place 12 is the version digit and place 16 the variant, whose top bits must be 10: a drawn 7
    // becomes 8 | 3 = b. The bits drawn for these places are overwritten, at no cost to the
    // others.
    if (i == 12) v = 4;
    if (i == 16) v = 8 | (v & 3);
    buf[n++] = kHex[v];
  }
  out.append(buf, sizeof buf);
}

std::string uuid(uint64_t a, uint64_t b) {
  std::string out;
  appendUUID(out, a, b);
  return out;
}

// The fixed id of a name (a type, an area): the same UUID every time.
std::string nameID(std::string_view name) {
  // Folds in the bytes one by one, then mixes h and h + 1 into the two halves of the UUID. The
  // model's seed takes no part, so sets with different seeds agree on the ids of types, areas and
  // genres.
  uint64_t h = 1469598103934665603ull;
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return uuid(refdata::Mix(h), refdata::Mix(h + 1));
}

// Writes null for an empty name just as strOrNull() does, so a name and its id are null together.
void appendNameID(std::string& out, std::string_view name) {
  if (name.empty()) {
    out += "null";
  } else {
    out += '"';
    out += nameID(name);
    out += '"';
  }
}

std::string syllableWord(uint64_t n, int syllables) {
  return refdata::SyllableWord(kSyllables, n, syllables);
}

// word() and groupTitle() both draw from these lists, and word() feeds artist names, track titles,
// label names and aliases. A change here changes lines of every entity, which calls for a higher
// kRevision in SetStamp().
constexpr refdata::TextLists kText{.words = kWords,
                                   .accented = kAccentedWords,
                                   .syllables = kSyllables,
                                   .wordsBelow = 22,
                                   .accentedBelow = 26,
                                   .commonTitles = kCommonTitles,
                                   .nonLatinTitles = kNonLatinTitles};
constexpr refdata::TitleTail kTitleTails[] = {
    {6, " EP"}, {10, ", Volume 2"}, {12, " <Remixed>"}, {14, "!"}, {15, " \\ Reprise"}};

// A year from 1950 on, the commonest in the 2000s.
int64_t yearDraw(uint64_t h) {
  // The mean of two draws crowds towards the middle and the root moves it up: u = 0.25 gives 1950
  // + 38 = 1988, and u = 0.5 gives 1950 + 54 = 2004.
  const double u = (Uniform(h) + Uniform(h >> 7)) / 2;
  return std::min(kLastYear, 1950 + static_cast<int64_t>(77 * std::sqrt(u)));
}

// A date of a year in the forms the dumps use: full, year and month, year.
std::string dateText(int64_t year, uint64_t h) {
  std::string out;
  AppendInt(out, year);
  // Of 100 values, 0 to 59 give a full date, 60 to 69 year and month, and the rest the year alone.
  // h = 1000 has r = 0, month 1 + 3 and day 1, so 1990 becomes "1990-04-01"; h = 65 gives
  // "1990-01".
  const uint64_t r = h % 100;
  if (r >= 70) return out;
  auto two = [&](int64_t v) {
    out += '-';
    out += static_cast<char>('0' + v / 10);
    out += static_cast<char>('0' + v % 10);
  };
  two(1 + static_cast<int64_t>((h >> 8) % 12));
  // Days stop at 28 so that the date exists in every month, February included.
  if (r < 60) two(1 + static_cast<int64_t>((h >> 16) % 28));
  return out;
}

// The result is a view into the argument and lives no longer than it; CreditText() copies it
// before its local string goes.
std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

// What nameParts() settles in one go, since the type and the sort name follow from the way the
// name was put together. The type is a view of a literal, so it may outlive this struct.
struct Model::NameParts {
  std::string name;
  std::string sortName;
  std::string_view type;
};

// Scales the full counts in proportion to the releases asked for and keeps each at one or more.
// With releases equal to kFullReleases the full counts come back; Model's constructor may raise or
// lower the results further.
Counts CountsFor(int64_t releases) {
  releases = std::max<int64_t>(1, releases);
  // Works in double because the product of two counts is only a step on the way, and rounds to the
  // nearest: 2.6 labels become 3, and 0.2 become 1 by the lower bound.
  auto part = [releases](int64_t full) {
    return std::max<int64_t>(1, static_cast<int64_t>(std::llround(
                                    static_cast<double>(full) * static_cast<double>(releases) /
                                    static_cast<double>(kFullReleases))));
  };
  return {releases, part(kFullReleaseGroups), part(kFullArtists), part(kFullLabels)};
}

// Each name is followed by its own join phrase, and credits() leaves the last one empty: "A", ",
// ", "B", " & ", "C" reads "A, B & C". No credits give an empty string.
std::string CreditText(const std::vector<Credit>& credits) {
  std::string out;
  for (const Credit& c : credits) {
    out += c.name;
    out += c.joinPhrase;
  }
  return std::string(trim(out));
}

// Makes the counts fit the rules the other methods lean on, then settles the track count of the
// huge release. That step calls appendRelease(), which reads the counts, the shape and the seed,
// so it has to come last.
Model::Model(Counts counts, Shape shape, uint64_t seed, int64_t hugeLineBytes)
    : counts_(counts),
      shape_(shape),
      seed_(seed),
      hugeLineBytes_(std::max<int64_t>(0, hugeLineBytes)) {
  counts_.releases = std::max<int64_t>(1, counts_.releases);
  // With no more groups than releases, the first releases of the groups lie at least one apart, so
  // each group gets one of its own in firstReleaseOf().
  counts_.releaseGroups = std::clamp<int64_t>(counts_.releaseGroups, 1, counts_.releases);
  // The special artists take the first two positions.
  counts_.artists = std::max<int64_t>(3, counts_.artists);
  // One label besides "[no label]" must exist, or popularLabel() would draw from an empty range;
  // three artists do the same for popularArtist().
  counts_.labels = std::max<int64_t>(2, counts_.labels);
  if (hugeLineBytes_ > 0) {
    // Tracks for the size asked: the bytes a track takes, measured on two
    // trial lines of the release.
    std::string line;
    // release() reads hugeTracks_, so setting it here decides the length of the trial line that
    // follows.
    hugeTracks_ = 100;
    appendRelease(hugeIndex(), line);
    const auto small = static_cast<double>(line.size());
    line.clear();
    hugeTracks_ = 1100;
    appendRelease(hugeIndex(), line);
    // The two trials differ by 1000 tracks. Lines of 50,000 and 500,000 bytes give 450 a track and
    // a rest of 5,000, so a request for 1,000,000 becomes 995,000 / 450, or 2211 tracks. Numbers
    // vary in width, so the size is met closely and not to the byte.
    const double perTrack = (static_cast<double>(line.size()) - small) / 1000;
    const double rest = small - 100 * perTrack;
    // A request smaller than the fixed part of the line would give a negative count; it ends up
    // with one track.
    hugeTracks_ =
        std::max<int64_t>(1, std::llround((static_cast<double>(hugeLineBytes_) - rest) / perTrack));
  }
}

// The source of the model's draws: the same seed, index and salt give the same 64 bits. Callers
// cut several values out of one hash by shifting, so two values that must not move together need
// different bits or another salt.
uint64_t Model::hash(int64_t index, uint64_t salt) const {
  return refdata::PositionHash(seed_, index, salt);
}

// An unknown entity counts as zero, so a caller that loops up to the count writes nothing for it.
int64_t Model::count(std::string_view entity) const {
  if (entity == "artist") return counts_.artists;
  if (entity == "label") return counts_.labels;
  if (entity == "release-group") return counts_.releaseGroups;
  if (entity == "release") return counts_.releases;
  return 0;
}

// The special artists and "[no label]" return their fixed ids before the hash is reached, whatever
// the seed. For the others the loop finds the entity's place, which keeps an artist and a label at
// the same position from sharing an id.
std::string Model::mbid(std::string_view entity, int64_t index) const {
  if (entity == "artist" && index == kVariousArtists) return std::string(kVariousArtistsID);
  if (entity == "artist" && index == kUnknownArtist) return std::string(kUnknownArtistID);
  if (entity == "label" && index == 0) return std::string(kNoLabelID);
  uint64_t e = 0;
  for (; e < std::size(kEntities) && kEntities[e] != entity; ++e) {
  }
  return uuid(hash(index, kSaltID + 2 * e), hash(index, kSaltID + 2 * e + 1));
}

// The middle of the g-th of equal slices of the releases. With 10 releases and 4 groups the first
// releases are 1, 3, 6 and 8. They rise strictly and stay below the release count, which
// groupsBefore() and release() rely on.
int64_t Model::firstReleaseOf(int64_t g) const {
  return (2 * g + 1) * counts_.releases / (2 * counts_.releaseGroups);
}

// Counts the groups whose first release lies below i. The proportional guess can be off because of
// the rounding in firstReleaseOf(), so the loops step it down and up to the exact value. With 10
// releases and 4 groups, i = 7 guesses 2, sees that group 2 starts at 6, and returns 3.
int64_t Model::groupsBefore(int64_t i) const {
  int64_t g = i * counts_.releaseGroups / counts_.releases;
  while (g > 0 && firstReleaseOf(g - 1) >= i) --g;
  while (g < counts_.releaseGroups && firstReleaseOf(g) < i) ++g;
  return g;
}

std::string Model::word(uint64_t h) const { return refdata::DrawWord(kText, h); }

// The lambda supplies the i-th word when the draw needs one, from a hash of its own at salt 1000 +
// 16 * 16 + i, so the words do not hang on the bits that chose the form of the title.
std::string Model::groupTitle(int64_t g) const {
  // "Greatest Hits", the head of the common titles, is the commonest.
  return refdata::DrawTitle(kText, hash(g, kSaltGroupTitle), kTitleTails, 200, [&](int i) {
    return word(hash(g, kSaltWords + kSaltGroupTitle * 16 + static_cast<uint64_t>(i)));
  });
}

// Keyed by the group and the ordinal within the release, not by the release, so editions of one
// group have the same titles. A longer edition simply goes on to ordinals the shorter ones do not
// reach.
std::string Model::trackTitle(int64_t g, int64_t t) const {
  // Four salts a track: the first for this hash, the next two for up to two further words, so
  // neighbouring tracks do not read each other's.
  const uint64_t h = hash(g, kSaltTrackTitle + static_cast<uint64_t>(t) * 4);
  const uint64_t r = h % 1000;
  // Of 1000 tracks about 15 get a non-Latin title and 3 a common one; the rest are one to three
  // words, 7 in 100 of them with a tail.
  if (r < 15) return std::string(Pick(kNonLatinTitles, h >> 10));
  if (r < 18) return std::string(Pick(kCommonTitles, h >> 10));
  std::string out = word(h >> 12);
  const int more = static_cast<int>((h >> 40) % 3);
  for (int i = 0; i < more; ++i) {
    out += ' ';
    out += word(
        hash(g, kSaltTrackTitle + static_cast<uint64_t>(t) * 4 + 1 + static_cast<uint64_t>(i)));
  }
  const uint64_t tail = (h >> 50) % 100;
  if (tail < 4) {
    out += " (Remix)";
  } else if (tail < 6) {
    out += " (Live)";
  } else if (tail < 7) {
    out += " & More";
  }
  return out;
}

// Picks a form of name by r and builds name, sort name and type together. h chooses the form and
// whether the type is dropped, s fills in the words. credit() calls this too and not artist(),
// which would draw aliases and genres for nothing.
Model::NameParts Model::nameParts(int64_t j) const {
  NameParts p;
  if (j == kVariousArtists) return {"Various Artists", "Various Artists", "Other"};
  if (j == kUnknownArtist) return {"[unknown]", "[unknown]", "Other"};
  const uint64_t h = hash(j, kSaltArtistName);
  const uint64_t s = hash(j, kSaltArtistName + 500);
  auto family = [&](uint64_t x) { return refdata::DrawFamilyName(kFamilyNames, kSyllables, x); };
  auto person = [&](uint64_t x) {
    const std::string given(Pick(kGivenNames, x));
    const std::string fam = family(x >> 20);
    NameParts q;
    q.name = given;
    if ((x >> 8) % 10 == 0) {
      q.name += ' ';
      q.name += static_cast<char>('A' + (x >> 12) % 26);
      q.name += '.';
    }
    // The sort name must be taken here, while q.name holds the given name and initial but not yet
    // the family name: "Emma K." and "Baker" give "Baker, Emma K.", and only then does the name
    // grow to "Emma K. Baker".
    q.sortName = fam + ", " + q.name;
    q.name += ' ';
    q.name += fam;
    q.type = "Person";
    return q;
  };
  // The shares out of 100: 3 Cyrillic, 2 Japanese, 37 persons, 30 groups with a noun, 14 single
  // words, 9 ensembles named after a person, and 5 pairs of family names.
  const uint64_t r = (h >> 20) % 100;
  if (r < 3) {
    const std::size_t g = (s >> 4) % std::size(kCyrillicGiven);
    const std::size_t f = (s >> 8) % std::size(kCyrillicFamily);
    // Keeps the form "given family" with a space, since artist() recognises these names by how
    // they start and end when it looks for a transliteration.
    p.name = std::string(kCyrillicGiven[g]) + " " + std::string(kCyrillicFamily[f]);
    p.sortName = std::string(kCyrillicFamily[f]) + ", " + std::string(kCyrillicGiven[g]);
    p.type = "Person";
  } else if (r < 5) {
    p.name = std::string(Pick(kJapaneseFamily, s >> 4)) + std::string(Pick(kJapaneseGiven, s >> 8));
    p.sortName = p.name;
    p.type = "Person";
  } else if (r < 42) {
    p = person(s);
  } else if (r < 72) {
    const bool the = s % 3 == 0;
    p.name = word(s >> 4) + " " + std::string(Pick(kGroupNouns, s >> 40));
    // Built before "The " goes in front: "Blue Wolves" sorts as "Blue Wolves, The" and is shown as
    // "The Blue Wolves".
    p.sortName = the ? p.name + ", The" : p.name;
    if (the) p.name = "The " + p.name;
    p.type = "Group";
  } else if (r < 86) {
    const uint64_t k = s % 10;
    p.name = k == 0 ? "DJ " : k == 1 ? "MC " : "";
    p.name += word(s >> 4);
    // Four in ten get three more letters, which makes names such as "Neonken" that are in no word
    // list. 1296 is 36 * 36, the number of pairs the 36 syllables form.
    if (k >= 6) p.name += syllableWord((s >> 40) % 1296, 2).substr(0, 3);
    p.sortName = p.name;
    p.type = k < 2 ? "Person" : "";
  } else if (r < 95) {
    NameParts q = person(s);
    const std::string_view e = Pick(kEnsembles, s >> 50);
    p.name = q.name + " " + std::string(e);
    p.sortName = q.sortName + " " + std::string(e);
    p.type = e == "Orchestra" ? "Orchestra" : e == "Chamber Choir" ? "Choir" : "Group";
  } else {
    p.name = family(s) + " & " + family(s >> 32);
    p.sortName = p.name;
    p.type = "Group";
  }
  // Some artists have no type.
  if ((h >> 50) % 100 < 6) p.type = "";
  return p;
}

std::string Model::artistName(int64_t j) const { return nameParts(j).name; }

std::string Model::labelName(int64_t k) const {
  if (k == 0) return "[no label]";
  return refdata::DrawLabelName(kNonLatinLabels, kLabelSuffixes, kSyllables,
                                hash(k, kSaltLabelName), [&](uint64_t h) { return word(h); });
}

// Skips the two special artists, which credits() hands out by itself, and favours some artists
// over others through Skewed(), so that a few gather many credits.
int64_t Model::popularArtist(uint64_t h) const { return 2 + Skewed(h, counts_.artists - 2); }
int64_t Model::popularLabel(uint64_t h) const { return 1 + Skewed(h, counts_.labels - 1); }

// Carries both the artist's own name and the name as credited, which may differ. h decides only
// the spelling; the special artists are passed 99, which keeps theirs unchanged.
Credit Model::credit(int64_t j, uint64_t h) const {
  const NameParts p = nameParts(j);
  Credit c;
  c.artist = j;
  c.artistID = mbid("artist", j);
  c.artistName = p.name;
  c.sortName = p.sortName;
  c.artistType = p.type;
  c.name = p.name;
  // A few credit an artist under another spelling.
  if (h % 100 < 4) {
    // Touches ASCII letters alone and so leaves the bytes of other characters whole: "Björk" is
    // credited as "BJöRK", while artistName stays "Björk".
    for (char& ch : c.name) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
  }
  return c;
}

// Out of 100: 3 credit Various Artists, 1 the unknown artist, 80 one ordinary artist, 11 two and 5
// three. The result is never empty.
std::vector<Credit> Model::credits(int64_t index, uint64_t salt) const {
  const uint64_t h = hash(index, salt);
  const uint64_t r = h % 100;
  if (r < 3) return {credit(kVariousArtists, 99)};
  if (r < 4) return {credit(kUnknownArtist, 99)};
  const int n = r < 84 ? 1 : r < 95 ? 2 : 3;
  std::vector<Credit> out;
  for (int k = 0; k < n; ++k) {
    const uint64_t s = hash(index, salt + kSaltCredit + static_cast<uint64_t>(k));
    out.push_back(credit(popularArtist(s), s >> 40));
    // Only the gap before the last artist gets a drawn phrase; an earlier one gets a comma, as in
    // "A, B feat. C". The last credit keeps an empty phrase.
    if (k + 1 < n) out.back().joinPhrase = k + 2 < n ? ", " : Pick(kJoinPhrases, s >> 20);
  }
  return out;
}

// percent is the chance, out of 100, of having genres at all; otherwise the list is empty. The
// caller's salt keeps the draws of the entities apart from one another's other values.
std::vector<Tag> Model::genres(int64_t index, uint64_t salt, int percent) const {
  const uint64_t h = hash(index, salt);
  std::vector<Tag> out;
  if (static_cast<int>(h % 100) >= percent) return out;
  // Up to seven, so that the five with the most votes are a choice.
  const int n = 1 + static_cast<int>((h >> 8) % 7);
  std::size_t at = (h >> 16) % std::size(kGenreNames);
  for (int k = 0; k < n; ++k) {
    const uint64_t s = hash(index, salt + 50 + static_cast<uint64_t>(k));
    out.push_back({kGenreNames[at], 1 + static_cast<int64_t>(s % 6)});
    // Moves on by one to five places and wraps round, so a genre never follows itself: from 28
    // with s % 5 = 3 the next is (28 + 4) % 30 = 2.
    at = (at + 1 + s % 5) % std::size(kGenreNames);
  }
  return out;
}

// Reads the same hash modulo 100 as releaseGroup() does for the primary type, so an album gets an
// album's length. The bounds 60, 80 and 90 must be changed in both places together.
int64_t Model::groupTracks(int64_t g) const {
  const uint64_t h = hash(g, kSaltGroupBody + 1);
  const uint64_t t = hash(g, kSaltGroupBody) % 100;
  const auto span = [&](int64_t lo, int64_t hi) {
    // Both ends are included: span(9, 17) adds a remainder from 0 to 8 to 9.
    return lo + static_cast<int64_t>((h >> 8) % static_cast<uint64_t>(hi - lo + 1));
  };
  if (t < 60) {
    // Albums: a few compilations and double albums.
    const uint64_t a = (h >> 40) % 100;
    if (a < 7) return span(18, 40);
    if (a < 20) return span(16, 26);
    return span(9, 17);
  }
  if (t < 80) return span(1, 4);  // singles
  if (t < 90) return span(4, 7);  // EPs
  return span(1, 14);             // other, broadcast, no type
}

// Builds the whole artist, with area, dates and aliases left empty for the two special ones.
// Credits in releases repeat some of these values without calling this, so what both show must be
// drawn the same way.
Artist Model::artist(int64_t j) const {
  Artist a;
  a.index = j;
  a.id = mbid("artist", j);
  NameParts p = nameParts(j);
  a.name = std::move(p.name);
  a.sortName = std::move(p.sortName);
  a.type = p.type;
  const uint64_t h = hash(j, kSaltArtistBody);
  if (j > kUnknownArtist) {
    // appendCredits() works out an artist's country from this same hash, test and shift. Change
    // them in both places, or a credit will name another country than the artist's own line.
    if (h % 100 < 80) a.area = Pick(kAreas, h >> 8).name;
    const uint64_t b = h >> 16;
    // An end date is drawn only inside this branch, so an artist without a begin never has an end,
    // and the end year is later than the begin year.
    if (b % 100 < 70) {
      const int64_t year = 1900 + static_cast<int64_t>((b >> 8) % 110);
      a.begin = dateText(year, b >> 16);
      if ((b >> 40) % 100 < 15)
        a.end = dateText(year + 1 + static_cast<int64_t>((b >> 48) % 40), b >> 24);
    }
    a.genres = genres(j, kSaltArtistGenres, 40);
  }
  const uint64_t al = hash(j, kSaltArtistAliases);
  if (j > kUnknownArtist && al % 100 < 25) {
    const int n = 1 + static_cast<int>((al >> 8) % 3);
    for (int k = 0; k < n; ++k) {
      const uint64_t s = hash(j, kSaltArtistAliases + 10 + static_cast<uint64_t>(k));
      Alias x;
      const uint64_t r = s % 4;
      if (r == 0) {
        // A transliteration of a Cyrillic name, else a lower-case hint.
        bool cyrillic = false;
        // Goes by the text of the name because nothing else records which form was drawn. A match
        // of both parts gives index g and f: "Михаил Орлова" becomes "Mikhail Orlova", sorted
        // "Orlova, Mikhail". The break leaves the inner loop only; the flag in the condition ends
        // the outer one.
        for (std::size_t g = 0; g < std::size(kCyrillicGiven) && !cyrillic; ++g) {
          if (a.name.starts_with(kCyrillicGiven[g])) {
            for (std::size_t f = 0; f < std::size(kCyrillicFamily); ++f) {
              if (a.name.ends_with(kCyrillicFamily[f])) {
                x.name = std::string(kLatinCyrillicGiven[g]) + " " +
                         std::string(kLatinCyrillicFamily[f]);
                x.sortName = std::string(kLatinCyrillicFamily[f]) + ", " +
                             std::string(kLatinCyrillicGiven[g]);
                x.locale = "en";
                x.primary = true;
                cyrillic = true;
                break;
              }
            }
          }
        }
        // Other names get a copy with A to Z in lower case; accented and non-Latin letters stay as
        // they are.
        if (!cyrillic) {
          x.name = a.name;
          for (char& c : x.name) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
          }
          x.sortName = x.name;
        }
        x.type = "Search hint";
      } else if (r == 1) {
        x.name =
            std::string(Pick(kGivenNames, s >> 8)) + " " + std::string(Pick(kFamilyNames, s >> 16));
        // Uses the same shifts as the name above, so both forms speak of one person.
        x.sortName = std::string(Pick(kFamilyNames, s >> 16)) + ", " +
                     std::string(Pick(kGivenNames, s >> 8));
        x.type = "Legal name";
      } else {
        x.name = word(s >> 8) + " " + std::string(Pick(kGroupNouns, s >> 24));
        x.sortName = x.name;
        x.type = (s >> 32) % 3 == 0 ? "" : "Artist name";
        x.locale = (s >> 36) % 2 == 0 ? "" : Pick(kLocales, s >> 40);
        // An alias can be primary only for a locale, so one without a locale never is.
        x.primary = !x.locale.empty() && (s >> 44) % 2 == 0;
      }
      a.aliases.push_back(std::move(x));
    }
  }
  return a;
}

// Position 0 is "[no label]" and returns early with a type but no area or code. Of the others some
// lack a type, an area or a code, which the lines show as null.
Label Model::label(int64_t k) const {
  Label l;
  l.index = k;
  l.id = mbid("label", k);
  l.name = labelName(k);
  const uint64_t h = hash(k, kSaltLabelBody);
  if (k == 0) {
    l.type = "Production";
    return l;
  }
  if (h % 100 < 85) l.type = Pick(kLabelTypes, h >> 8);
  if ((h >> 16) % 100 < 70) l.area = Pick(kAreas, h >> 24).name;
  // The added one keeps codes at 1 to 99999, since intOrNull() would turn a 0 into null.
  if ((h >> 32) % 100 < 40) l.labelCode = 1 + static_cast<int64_t>((h >> 40) % 99999);
  return l;
}

// The group decides what its releases look like: release() takes over its title, credits, date and
// track count.
ReleaseGroup Model::releaseGroup(int64_t g) const {
  ReleaseGroup rg;
  rg.index = g;
  rg.id = mbid("release-group", g);
  rg.title = groupTitle(g);
  const uint64_t h = hash(g, kSaltGroupBody);
  const uint64_t t = h % 100;
  // Must go with the bounds in groupTracks(): 0 to 59 album, 60 to 79 single, 80 to 89 EP. The
  // last five in 100 have no type, which is written as null.
  rg.primaryType = t < 60   ? "Album"
                   : t < 80 ? "Single"
                   : t < 90 ? "EP"
                   : t < 92 ? "Broadcast"
                   : t < 95 ? "Other"
                            : "";
  const uint64_t s = h >> 8;
  // Both tests look at the same number, so the two in 100 that pass the second have passed the
  // first and carry two secondary types.
  if (s % 100 < 15) rg.secondaryTypes.push_back(Pick(kSecondaryTypes, s >> 8));
  if (s % 100 < 2) rg.secondaryTypes.push_back("Live");
  const uint64_t d = hash(g, kSaltGroupBody + 2);
  // Four groups in 100 have no date. Their year is not set, and release() tests for a year above
  // zero before it dates a later edition.
  if (d % 100 >= 4) {
    rg.year = yearDraw(d >> 8);
    rg.firstReleaseDate = dateText(rg.year, d >> 24);
  }
  rg.credits = credits(g, kSaltGroupCredits);
  rg.genres = genres(g, kSaltGroupGenres, 60);
  rg.tracks = groupTracks(g);
  return rg;
}

// Decides first which group the release belongs to, builds that group, and then varies what it
// took over. The first release of a group is an exact copy of its title, date and length; later
// ones may get a suffix, more tracks and another year.
Release Model::release(int64_t i) const {
  Release r;
  r.index = i;
  r.id = mbid("release", i);
  const uint64_t h = hash(i, kSaltRelease);
  const int64_t before = groupsBefore(i);
  // With 10 releases and 4 groups, release 6 has two groups before it and group 2 starts at 6, so
  // it is that group's first. Release 7 has three before it and joins one of groups 0 to 2. The
  // bound check comes first because past the last group there is no start to ask for.
  const bool first = before < counts_.releaseGroups && firstReleaseOf(before) == i;
  // Later releases join an earlier group: the oldest have been open to
  // them longest and gather the most.
  const int64_t g = first
                        ? before
                        : static_cast<int64_t>(hash(i, kSaltJoinGroup) %
                                               static_cast<uint64_t>(std::max<int64_t>(1, before)));
  // A fresh copy made for this call, so its strings can be moved out. rg.year, rg.tracks and
  // firstReleaseDate are still read below and are not moved.
  ReleaseGroup rg = releaseGroup(g);
  r.releaseGroup = g;
  r.releaseGroupID = std::move(rg.id);
  r.title = std::move(rg.title);
  r.credits = std::move(rg.credits);
  r.tracks = rg.tracks;
  if (first) {
    r.date = rg.firstReleaseDate;
    r.year = rg.year;
  } else {
    const uint64_t e = (h >> 8) % 100;
    // Ten in 100 later releases are longer editions with 2 to 6 tracks on top of the group's
    // count, and six more are drawn as remasters with the same tracks.
    if (e < 10) {
      r.title += Pick(kEditions, h >> 16);
      r.tracks += 2 + static_cast<int64_t>((h >> 20) % 5);
    } else if (e < 16) {
      r.title += Pick(kRemasters, h >> 16);
    }
    if (rg.year > 0 && (h >> 28) % 100 >= 6) {
      const double u = Uniform(h >> 32);
      // Squaring puts most editions soon after the first: u = 0.5 adds 7 years and u = 0.9 adds
      // 24. A group from 2020 with u = 0.9 would reach 2044 and is held at 2026.
      r.year = std::min(kLastYear, rg.year + static_cast<int64_t>(30 * u * u));
      r.date = dateText(r.year, h >> 36);
    }
  }
  const uint64_t b = hash(i, kSaltReleaseBody);
  if (b % 100 >= 8) r.country = std::string(Pick(kReleaseCountries, b >> 8));
  // Replaces the track count taken from the group by the one the constructor worked out. 250
  // tracks make media of 100, 100 and 50.
  if (i == hugeIndex()) {
    r.tracks = std::max<int64_t>(1, hugeTracks_);
    for (int64_t left = r.tracks; left > 0; left -= kHugeMediumTracks) {
      r.media.push_back({"Digital Media", std::min(left, kHugeMediumTracks)});
    }
  } else {
    const std::string_view format = Pick(kFormats, b >> 16).name;
    const int64_t n = r.tracks;
    // More than 18 tracks need two discs and more than 40 three; a few releases of 10 to 18 tracks
    // are split as well.
    int64_t discs = n > 40 ? 3 : n > 18 ? 2 : 1;
    if (discs == 1 && n >= 10 && (b >> 24) % 100 < 5) discs = 2;
    for (int64_t m = 0; m < discs; ++m) {
      // The first n % discs media take one track more: 41 tracks on three discs make 14, 14 and
      // 13. The media must add up to r.tracks, as appendRelease() walks them against the one list
      // tracks() returns.
      r.media.push_back({format, n / discs + (m < n % discs ? 1 : 0)});
    }
  }
  const uint64_t l = hash(i, kSaltReleaseLabels);
  const uint64_t lr = l % 100;
  // 15 in 100 releases have no label entry, 75 have one and 10 have two. Only the first is kept in
  // the release; appendRelease() draws the second.
  r.labelInfos = lr < 15 ? 0 : lr < 90 ? 1 : 2;
  if (r.labelInfos > 0) {
    // Two in 100 entries skip this and name no label. Three in 100 of the rest get position 0,
    // "[no label]", and the others an ordinary one.
    if ((l >> 8) % 100 >= 2) {
      r.labelIndex = (l >> 16) % 100 < 3 ? 0 : popularLabel(l >> 20);
      r.label = labelName(r.labelIndex);
    }
    const uint64_t c = hash(i, kSaltReleaseLabels + 1);
    const uint64_t cr = c % 100;
    // Three in 100 say "[none]", the next nine stay empty and are written as null, and the rest
    // get two to four letters, a dash or space and a number, such as "KDR 1250".
    if (cr < 3) {
      r.catalogNumber = "[none]";
    } else if (cr >= 12) {
      const int letters = 2 + static_cast<int>((c >> 8) % 3);
      // Five bits further for each letter, so four letters use bits 12 to 31 and stay clear of the
      // separator at 40 and the number at 44.
      for (int x = 0; x < letters; ++x)
        r.catalogNumber += static_cast<char>('A' + (c >> (12 + 5 * x)) % 26);
      r.catalogNumber += (c >> 40) % 3 == 0 ? "-" : " ";
      AppendInt(r.catalogNumber, static_cast<int64_t>((c >> 44) % 20000));
    }
  }
  return r;
}

// Lists the tracks of all media in one run, in the order of the media. The ordinal runs on across
// media while the position starts again at 1, and it is the ordinal that ties a track to its
// recording.
std::vector<Track> Model::tracks(const Release& r) const {
  std::vector<Track> out;
  out.reserve(static_cast<std::size_t>(r.tracks));
  int64_t ordinal = 0;
  for (std::size_t m = 0; m < r.media.size(); ++m) {
    const bool vinyl = r.media[m].format.ends_with("Vinyl");
    const int64_t n = r.media[m].tracks;
    // The first side takes the odd track: 11 tracks run A1 to A6 and then B1 to B5.
    const int64_t side = (n + 1) / 2;
    for (int64_t t = 0; t < n; ++t, ++ordinal) {
      const auto o = static_cast<uint64_t>(ordinal);
      Track k;
      k.disc = static_cast<int64_t>(m) + 1;
      k.pos = t + 1;
      if (vinyl) {
        // Each medium has two letters, so the second starts at C. The remainder by 13 keeps the
        // letter within A to Z: medium index 12 has Y and Z, and 13 starts at A again.
        k.number = static_cast<char>('A' + 2 * (m % 13) + (t < side ? 0 : 1));
        AppendInt(k.number, 1 + (t < side ? t : t - side));
      } else {
        AppendInt(k.number, t + 1);
      }
      // The track's id hangs on the release and the recording's below on the group, so two
      // editions have different tracks that point to the same recordings.
      k.id = uuid(hash(r.index, kSaltTrackID + 2 * o), hash(r.index, kSaltTrackID + 2 * o + 1));
      // Releases of a group share its recordings.
      const int64_t g = r.releaseGroup;
      k.recordingID =
          uuid(hash(g, kSaltRecordingID + 2 * o), hash(g, kSaltRecordingID + 2 * o + 1));
      k.title = trackTitle(g, ordinal);
      const uint64_t s = hash(g, kSaltTrackBody + o);
      k.recordingTitle = s % 100 < 90 ? k.title : k.title + " (album version)";
      // Three in 100 recordings have no length; the others run from 90,000 to 419,999
      // milliseconds. Drawn by group, so that each edition reports the same length for the
      // recording.
      k.recordingLength =
          (s >> 8) % 100 < 3 ? 0 : 90'000 + static_cast<int64_t>((s >> 16) % 330'000);
      // Drawn by release and not by group, so the same recording can have a length of its own on
      // one edition and none on another.
      const uint64_t v = hash(r.index, kSaltTrackBody + o) % 100;
      if (v < 4) {
        k.length = 0;  // the index takes the recording's
      } else if (v < 12 && k.recordingLength > 0) {
        // Makes the track longer than its recording by 549 (v = 4) to 1508 (v = 11), so the two
        // are sure to differ. A recording without a length does not come here, and its track has
        // none either.
        k.length = k.recordingLength + 1 + static_cast<int64_t>(v * 137);
      } else {
        k.length = k.recordingLength;
      }
      out.push_back(std::move(k));
    }
  }
  return out;
}

// ---- lines ----

void Model::appendArea(std::string_view name, std::string& out) const {
  // An area is one value to the caller, so an empty name must still write something: a bare null
  // keeps the JSON whole.
  if (name.empty()) {
    out += "null";
    return;
  }
  // The lean shape keeps the name only. The real one adds ids and the ISO code, which isoOf()
  // finds for the names that come from kAreas.
  if (shape_ == Shape::kLean) {
    out += "{\"name\":";
    str(out, name);
    out += '}';
    return;
  }
  out += "{\"id\":\"";
  out += nameID(name);
  out += "\",\"name\":";
  str(out, name);
  out += ",\"sort-name\":";
  str(out, name);
  out += ",\"iso-3166-1-codes\":[\"";
  out += isoOf(name);
  out +=
      "\"],\"type\":\"Country\",\"type-id\":\"06dd0ae4-8c74-30bb-b43d-95dcedf961de\","
      "\"disambiguation\":\"\"}";
}

// Callers write the result into a string of its own and paste that wherever the credit is
// repeated, which saves building it again for each track of a release.
void Model::appendCredits(const std::vector<Credit>& credits, std::string& out) const {
  const bool real = shape_ == Shape::kReal;
  out += '[';
  for (std::size_t k = 0; k < credits.size(); ++k) {
    const Credit& c = credits[k];
    if (k > 0) out += ',';
    out += "{\"name\":";
    str(out, c.name);
    out += ",\"joinphrase\":";
    str(out, c.joinPhrase);
    out += ",\"artist\":{\"id\":\"";
    out += c.artistID;
    out += "\",\"name\":";
    str(out, c.artistName);
    out += ",\"sort-name\":";
    str(out, c.sortName);
    if (real) {
      out += ",\"type\":";
      strOrNull(out, c.artistType);
      out += ",\"type-id\":";
      appendNameID(out, c.artistType);
      out += ",\"disambiguation\":\"\"";
      // Repeats the area draw of artist() by hash alone, so that the artist need not be built for
      // one code. Without an area the country key is left out here and not set to null.
      const uint64_t h = hash(c.artist, kSaltArtistBody);
      if (c.artist > kUnknownArtist && h % 100 < 80) {
        out += ",\"country\":\"";
        out += Pick(kAreas, h >> 8).iso;
        out += '"';
      }
    }
    out += "}}";
  }
  out += ']';
}

// Starts with the key and no comma, so the caller has to write the comma before it. The lean shape
// stops after the genres even when tags are asked for.
void Model::appendGenres(const std::vector<Tag>& genres, bool withTags, std::string& out) const {
  const bool real = shape_ == Shape::kReal;
  out += "\"genres\":[";
  for (std::size_t k = 0; k < genres.size(); ++k) {
    if (k > 0) out += ',';
    out += "{\"count\":";
    AppendInt(out, genres[k].count);
    if (real) {
      out += ",\"disambiguation\":\"\",\"id\":\"";
      out += nameID(genres[k].name);
      out += '"';
    }
    out += ",\"name\":";
    str(out, genres[k].name);
    out += '}';
  }
  out += ']';
  if (!real || !withTags) return;
  // The tags: the genres and a few folksonomy tags.
  out += ",\"tags\":[";
  for (std::size_t k = 0; k < genres.size(); ++k) {
    if (k > 0) out += ',';
    out += "{\"count\":";
    AppendInt(out, genres[k].count);
    out += ",\"name\":";
    str(out, genres[k].name);
    out += '}';
  }
  // One more tag with a single vote, chosen by the first genre's votes and the number of genres.
  // The test also guards genres[0] and keeps the leading comma out of an empty list.
  if (!genres.empty()) {
    out += ",{\"count\":1,\"name\":";
    str(out, Pick(kTagNames, static_cast<uint64_t>(genres[0].count) + genres.size()));
    out += '}';
  }
  out += ']';
}

// Writes zero to three links. The four callers pass salts 1 to 4, one for each entity, so that
// artist 5 and release 5 do not draw their number of links from the same hash. Like
// appendGenres(), it leaves the comma before the key to the caller.
void Model::appendRelations(int64_t index, uint64_t salt, std::string_view entity,
                            std::string& out) const {
  const uint64_t h = hash(index, kSaltRelations + salt);
  const int n = static_cast<int>(h % 4);
  out += "\"relations\":[";
  for (int k = 0; k < n; ++k) {
    const uint64_t s = hash(index, kSaltRelations + salt + 10 + static_cast<uint64_t>(k));
    const RelationType& t = Pick(kRelationTypes, s);
    if (k > 0) out += ',';
    out += "{\"type\":";
    str(out, t.name);
    out += ",\"type-id\":\"";
    out += nameID(t.name);
    out += "\",\"direction\":\"forward\",\"target-type\":\"url\",\"url\":{\"id\":\"";
    appendUUID(out, s, hash(index, kSaltRelations + salt + 20 + static_cast<uint64_t>(k)));
    out += "\",\"resource\":\"";
    out += t.site;
    out += entity;
    out += '/';
    AppendInt(out, static_cast<int64_t>((s >> 16) % 9'000'000));
    out +=
        "\"},\"attributes\":[],\"attribute-values\":{},\"attribute-ids\":{},\"begin\":null,"
        "\"end\":null,\"ended\":false,\"source-credit\":\"\",\"target-credit\":\"\"}";
  }
  out += ']';
}

// The keys come in a fixed order, with those of the real shape in between, so the lean line holds
// a subset of the real one's keys. The newline at the end makes this a complete line.
void Model::appendArtist(int64_t j, std::string& out) const {
  const Artist a = artist(j);
  const bool real = shape_ == Shape::kReal;
  out += "{\"id\":\"";
  out += a.id;
  out += "\",\"name\":";
  str(out, a.name);
  out += ",\"sort-name\":";
  str(out, a.sortName);
  out += ",\"type\":";
  strOrNull(out, a.type);
  if (real) {
    out += ",\"type-id\":";
    appendNameID(out, a.type);
    const uint64_t h = hash(j, kSaltArtistBody + 1);
    // Only a person has a gender; groups and artists without a type get null for it and its id.
    const std::string_view gender = a.type != "Person" ? ""
                                    : h % 100 < 55     ? "Male"
                                    : h % 100 < 95     ? "Female"
                                                       : "Non-binary";
    out += ",\"gender\":";
    strOrNull(out, gender);
    out += ",\"gender-id\":";
    appendNameID(out, gender);
    out += ",\"country\":";
    strOrNull(out, isoOf(a.area));
  }
  out += ",\"area\":";
  appendArea(a.area, out);
  if (real) {
    out += ",\"begin-area\":";
    // Known only along with a begin date, and then the same as the artist's area; an empty view
    // makes appendArea() write null.
    appendArea(a.begin.empty() ? std::string_view() : a.area, out);
    out += ",\"end-area\":null";
  }
  out += ",\"life-span\":{\"begin\":";
  strOrNull(out, a.begin);
  out += ",\"end\":";
  strOrNull(out, a.end);
  if (real) out += a.end.empty() ? ",\"ended\":false" : ",\"ended\":true";
  out += '}';
  if (real) {
    out += ",\"disambiguation\":";
    const uint64_t h = hash(j, kSaltArtistBody + 2);
    // One in ten has a comment with <, > and &, characters that str() passes through unescaped.
    str(out, h % 100 < 10 ? std::string_view("US <rock> band & more") : std::string_view());
    out += ",\"ipis\":[],\"isnis\":[";
    if ((h >> 8) % 100 < 20) {
      out += '"';
      // Sixteen digits from slices that start three bits apart, the last at bit 57, so the shift
      // stays below the 64 bits of the hash.
      for (int x = 0; x < 16; ++x) out += static_cast<char>('0' + (h >> (12 + 3 * x)) % 10);
      out += '"';
    }
    out += ']';
  }
  out += ",\"aliases\":[";
  for (std::size_t k = 0; k < a.aliases.size(); ++k) {
    const Alias& x = a.aliases[k];
    if (k > 0) out += ',';
    out += "{\"name\":";
    str(out, x.name);
    out += ",\"sort-name\":";
    str(out, x.sortName);
    out += ",\"locale\":";
    strOrNull(out, x.locale);
    out += ",\"type\":";
    strOrNull(out, x.type);
    out += ",\"primary\":";
    // Three states: an alias that is not primary says false only when it is a legal name, and null
    // otherwise.
    out += x.primary ? "true" : x.type == "Legal name" ? "false" : "null";
    if (real) {
      out += ",\"type-id\":";
      appendNameID(out, x.type);
      out += ",\"begin\":null,\"end\":null,\"ended\":false";
    }
    out += '}';
  }
  out += "],";
  appendGenres(a.genres, true, out);
  if (real) {
    out += ",\"rating\":{\"value\":null,\"votes-count\":0},";
    appendRelations(j, 1, "artist", out);
    out += ",\"annotation\":null";
  }
  out += "}\n";
}

// Writes the keys without the braces, so that appendLabel() and the label entries of a release can
// each go on with keys of their own.
void Model::appendLabelHead(const Label& l, std::string& out) const {
  const bool real = shape_ == Shape::kReal;
  out += "\"id\":\"";
  out += l.id;
  out += "\",\"name\":";
  str(out, l.name);
  if (real) {
    out += ",\"sort-name\":";
    str(out, l.name);
  }
  out += ",\"type\":";
  strOrNull(out, l.type);
  if (real) {
    out += ",\"type-id\":";
    appendNameID(out, l.type);
    out += ",\"label-code\":";
    intOrNull(out, l.labelCode);
  }
}

// The lean line ends after the area. In the real one the dates, genres and links are drawn right
// here, as Label has no place for them and nothing else needs them.
void Model::appendLabel(int64_t k, std::string& out) const {
  const Label l = label(k);
  out += '{';
  appendLabelHead(l, out);
  out += ",\"area\":";
  appendArea(l.area, out);
  if (shape_ == Shape::kReal) {
    out += ",\"country\":";
    strOrNull(out, isoOf(l.area));
    const uint64_t h = hash(k, kSaltLabelBody + 1);
    out += ",\"life-span\":{\"begin\":";
    if (h % 100 < 60) {
      str(out, dateText(1920 + static_cast<int64_t>((h >> 8) % 100), h >> 20));
    } else {
      out += "null";
    }
    out +=
        ",\"end\":null,\"ended\":false},\"disambiguation\":\"\",\"ipis\":[],\"isnis\":[],"
        "\"aliases\":[],";
    // Twenty in 100 labels have genres; the others get empty lists for both genres and tags.
    appendGenres(genres(k, kSaltLabelBody + 2, 20), true, out);
    out += ",\"rating\":{\"value\":null,\"votes-count\":0},";
    appendRelations(k, 2, "label", out);
    out += ",\"annotation\":null";
  }
  out += "}\n";
}

// Takes the credits as finished JSON. A release may pass its own, because release() took them over
// from the group unchanged and the text is the same.
void Model::appendGroupHead(const ReleaseGroup& rg, std::string_view credits,
                            std::string& out) const {
  const bool real = shape_ == Shape::kReal;
  out += "\"id\":\"";
  out += rg.id;
  out += "\",\"title\":";
  str(out, rg.title);
  out += ",\"primary-type\":";
  strOrNull(out, rg.primaryType);
  if (real) {
    out += ",\"primary-type-id\":";
    appendNameID(out, rg.primaryType);
    out += ",\"secondary-types\":[";
    for (std::size_t k = 0; k < rg.secondaryTypes.size(); ++k) {
      if (k > 0) out += ',';
      str(out, rg.secondaryTypes[k]);
    }
    out += "],\"secondary-type-ids\":[";
    for (std::size_t k = 0; k < rg.secondaryTypes.size(); ++k) {
      if (k > 0) out += ',';
      appendNameID(out, rg.secondaryTypes[k]);
    }
    out += "],\"disambiguation\":\"\"";
  }
  // A group without a dated release has an empty date, not null.
  out += ",\"first-release-date\":";
  str(out, rg.firstReleaseDate);
  out += ",\"artist-credit\":";
  out += credits;
}

// The credits are rendered to a string first, as appendGroupHead() expects text and not the list.
void Model::appendReleaseGroup(int64_t g, std::string& out) const {
  const ReleaseGroup rg = releaseGroup(g);
  std::string credits;
  appendCredits(rg.credits, credits);
  out += '{';
  appendGroupHead(rg, credits, out);
  out += ',';
  appendGenres(rg.genres, true, out);
  if (shape_ == Shape::kReal) {
    out += ",\"rating\":{\"value\":null,\"votes-count\":0},\"aliases\":[],";
    appendRelations(g, 3, "release-group", out);
    out += ",\"annotation\":null";
  }
  out += "}\n";
}

// Writes the longest lines of the set. The artist credit is rendered once and pasted for the
// release, its group and, in the real shape, each track and recording, so those copies always
// agree. The constructor measures this method's output to size the huge release.
void Model::appendRelease(int64_t i, std::string& out) const {
  const Release r = release(i);
  const bool real = shape_ == Shape::kReal;
  const uint64_t h = hash(i, kSaltReleaseBody + 1);
  out += "{\"id\":\"";
  out += r.id;
  out += "\",\"title\":";
  str(out, r.title);
  if (real) {
    out += ",\"status\":\"Official\",\"status-id\":\"";
    out += nameID("Official");
    out += '"';
  }
  out += ",\"date\":";
  strOrNull(out, r.date);
  out += ",\"country\":";
  strOrNull(out, r.country);
  std::string credits;
  appendCredits(r.credits, credits);
  if (real) {
    out += ",\"barcode\":";
    // Seventy in 100 have 13 digits, one from each slice of four bits further on. The rest split
    // on h being even or odd between an empty string and null.
    if (h % 100 < 70) {
      out += '"';
      for (int x = 0; x < 13; ++x) out += static_cast<char>('0' + (h >> (8 + 4 * x)) % 10);
      out += '"';
    } else {
      out += h % 2 == 0 ? "\"\"" : "null";
    }
    const std::string_view packaging = (h >> 20) % 100 < 30 ? "" : Pick(kPackagings, h >> 28);
    out += ",\"packaging\":";
    strOrNull(out, packaging);
    out += ",\"packaging-id\":";
    appendNameID(out, packaging);
    out +=
        ",\"quality\":\"normal\",\"disambiguation\":\"\",\"asin\":null,"
        "\"text-representation\":{\"language\":";
    str(out, Pick(kLanguages, h >> 36));
    out += ",\"script\":\"Latn\"}";
  }
  out += ",\"artist-credit\":";
  out += credits;
  out += ",\"release-group\":{";
  if (real) {
    // Builds the group a second time, because Release keeps only a few of its values; the index
    // alone brings back the same group. The lean shape needs just the id, which the release
    // already has.
    appendGroupHead(releaseGroup(r.releaseGroup), credits, out);
  } else {
    out += "\"id\":\"";
    out += r.releaseGroupID;
    out += '"';
  }
  out += '}';
  out += ",\"label-info\":[";
  for (int k = 0; k < r.labelInfos; ++k) {
    if (k > 0) out += ',';
    out += "{\"catalog-number\":";
    int64_t at = r.labelIndex;
    if (k == 0) {
      strOrNull(out, r.catalogNumber);
    } else {
      // The second label is drawn here and never appears in Release. It is an ordinary one, has no
      // catalog number, and leaves r.labelIndex alone.
      at = popularLabel(hash(i, kSaltReleaseLabels + 2));
      out += "null";
    }
    out += ",\"label\":";
    // A negative position means an entry that has a catalog number but names no label.
    if (at < 0) {
      out += "null";
    } else if (!real) {
      out += "{\"name\":";
      str(out, k == 0 ? r.label : labelName(at));
      out += '}';
    } else {
      out += '{';
      appendLabelHead(label(at), out);
      out += ",\"disambiguation\":\"\",\"aliases\":[],\"tags\":[],\"genres\":[]}";
    }
    out += '}';
  }
  out += ']';
  // this-> is needed: the new variable already hides the method of the same name within its own
  // initializer.
  const std::vector<Track> tracks = this->tracks(r);
  std::size_t at = 0;
  out += ",\"media\":[";
  for (std::size_t m = 0; m < r.media.size(); ++m) {
    const Medium& md = r.media[m];
    if (m > 0) out += ',';
    out += "{\"position\":";
    AppendInt(out, static_cast<int64_t>(m) + 1);
    if (real) {
      out += ",\"format\":";
      strOrNull(out, md.format);
      out += ",\"format-id\":";
      appendNameID(out, md.format);
      out += ",\"title\":\"\",\"track-offset\":0";
    }
    out += ",\"track-count\":";
    AppendInt(out, md.tracks);
    out += ",\"tracks\":[";
    // at is not reset between media, so it runs through the whole track list once. This holds
    // because the media's counts add up to the number of tracks.
    for (int64_t t = 0; t < md.tracks; ++t, ++at) {
      const Track& k = tracks[at];
      if (t > 0) out += ',';
      out += '{';
      if (real) {
        out += "\"id\":\"";
        out += k.id;
        out += "\",\"number\":";
        str(out, k.number);
        out += ',';
      }
      out += "\"position\":";
      AppendInt(out, k.pos);
      out += ",\"title\":";
      str(out, k.title);
      out += ",\"length\":";
      intOrNull(out, k.length);
      if (real) {
        out += ",\"artist-credit\":";
        out += credits;
      }
      out += ",\"recording\":{\"id\":\"";
      out += k.recordingID;
      out += "\",\"title\":";
      str(out, k.recordingTitle);
      out += ",\"length\":";
      intOrNull(out, k.recordingLength);
      if (real) {
        out += ",\"video\":false,\"disambiguation\":\"\",\"first-release-date\":";
        str(out, r.date);
        out += ",\"artist-credit\":";
        out += credits;
      }
      out += "}}";
    }
    out += "]}";
  }
  out += ']';
  if (real) {
    out += ",\"release-events\":[";
    // With neither date nor country there is no event and the list stays empty; with one of them
    // the other is null.
    if (!r.date.empty() || !r.country.empty()) {
      out += "{\"date\":";
      strOrNull(out, r.date);
      out += ",\"area\":";
      appendArea(areaOf(r.country), out);
      out += '}';
    }
    out += "],";
    appendRelations(i, 4, "release", out);
    const uint64_t c = hash(i, kSaltReleaseBody + 2);
    out += ",\"cover-art-archive\":{\"artwork\":";
    // The same test of c serves the artwork flag, the count and the front flag, so a release with
    // artwork has 1 to 6 images and one without has 0.
    out += c % 100 < 55 ? "true,\"count\":" : "false,\"count\":";
    AppendInt(out, c % 100 < 55 ? 1 + static_cast<int64_t>((c >> 8) % 6) : 0);
    out += c % 100 < 55 ? ",\"front\":true" : ",\"front\":false";
    out += (c >> 16) % 100 < 30 ? ",\"back\":true" : ",\"back\":false";
    out += ",\"darkened\":false},";
    appendGenres(genres(i, kSaltReleaseBody + 3, 30), true, out);
    out += ",\"annotation\":";
    if ((c >> 24) % 100 < 3) {
      // Holds quotes and a line break, which str() must escape to keep the record on one line,
      // beside <, >, & and an en dash, which it leaves alone.
      str(out,
          "Recorded live at \"The Roundhouse\" <London> & mixed in\nBerlin. Tracks 1–3 are "
          "bonus tracks; see https://www.example.org/notes?a=1&b=2 for the track list.");
    } else {
      out += "null";
    }
  }
  out += "}\n";
}

// Appends to out without clearing it, so a caller can gather many lines in one string. An unknown
// entity adds nothing. The model's members are only read, which lets the threads of WriteSet()
// share one model.
void Model::AppendLine(std::string_view entity, int64_t index, std::string& out) const {
  if (entity == "artist") {
    appendArtist(index, out);
  } else if (entity == "label") {
    appendLabel(index, out);
  } else if (entity == "release-group") {
    appendReleaseGroup(index, out);
  } else if (entity == "release") {
    appendRelease(index, out);
  }
}

std::string ArchiveName(std::string_view entity) { return std::string(entity) + ".tar.xz"; }

namespace {

// Bytes a line takes, about, to size the chunks.
int64_t lineBytes(std::string_view entity, Shape shape) {
  // Labels take the last line as the default. A poor estimate costs only chunk size and memory, as
  // the numbers never reach the lines.
  const bool real = shape == Shape::kReal;
  if (entity == "release") return real ? 12000 : 1800;
  if (entity == "release-group") return real ? 1500 : 400;
  if (entity == "artist") return real ? 1500 : 250;
  return real ? 700 : 120;
}

}  // namespace

namespace {

base::Error writeSmallFile(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  // Closed before the test because buffered bytes may fail only when they are flushed. A file that
  // could not be opened leaves the stream failed too and ends in the same error.
  f.close();
  if (!f) return base::errorf("{}: write failed", path);
  return {};
}

// Waits for a child and words how it ended; the empty error for exit 0.
base::Error waitFor(pid_t pid, const std::string& program) {
  int status = 0;
  // A signal may interrupt the wait while the child still runs, so EINTR tries again; other
  // failures give up.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::errorf("{}: wait failed", program);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return base::errorf("{}: exit status {}", program, WEXITSTATUS(status));
  return base::errorf("{}: signal {}", program, WTERMSIG(status));
}

// tar -cf - -C dir members... | xz -T0 -<level> > out; no shell.
base::Error packArchive(const std::string& tar, const std::string& xz, int level,
                        const std::string& dir, const std::vector<std::string>& members,
                        const std::string& out) {
  // Both ends close on exec. Were xz to inherit the write end, it would hold its own input open
  // and never see the end of it; the dup2 copies on 0 and 1 lose the flag and survive.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return base::errorf("pipe failed");
  const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (outFd < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return base::errorf("{}: cannot create", out);
  }
  std::vector<std::string> tarArgs = {tar, "-cf", "-", "-C", dir};
  tarArgs.insert(tarArgs.end(), members.begin(), members.end());
  const std::vector<std::string> xzArgs = {xz, "-T0", "-" + std::to_string(level), "-c"};
  // Starts a program with out as its standard output and, when in is not negative, that as its
  // standard input. argv points into args, which outlives the call, and ends with the null that
  // exec requires.
  auto spawn = [](const std::vector<std::string>& args, int in, int outTo, pid_t& pid) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
    posix_spawn_file_actions_adddup2(&fa, outTo, 1);
    // posix_spawn does not search PATH, so the first argument has to be a path to the program.
    const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0;
  };
  pid_t tarPid = -1, xzPid = -1;
  const bool tarStarted = spawn(tarArgs, -1, pipeFds[1], tarPid);
  // Both must run at the same time: a pipe holds little, so tar would block for good if it were
  // waited for before xz read from it. The parent's ends are closed next, before waiting, or xz
  // would never see the end of its input.
  const bool xzStarted = spawn(xzArgs, pipeFds[0], outFd, xzPid);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  ::close(outFd);
  // Both children are waited for before an error is returned, so neither stays behind as a zombie.
  // A child that did not start has no pid to wait for.
  base::Error tarErr = tarStarted ? waitFor(tarPid, "tar") : base::errorf("{}: cannot run", tar);
  base::Error xzErr = xzStarted ? waitFor(xzPid, "xz") : base::errorf("{}: cannot run", xz);
  // tar's status needs its own look: xz compresses whatever arrives and can exit with 0 even when
  // tar broke off halfway.
  if (tarErr) return tarErr;
  return xzErr;
}

constexpr std::string_view kCopying =
    "The JSON data in this archive is a synthetic stand-in made for benchmarks; it\n"
    "describes no real artist, label, release group or release.\n";
constexpr std::string_view kReadme =
    "Each file in mbdump/ holds one JSON object a line, one line an entity.\n";

}  // namespace

// Handles the entities in turn, each in a temporary folder of its own. A failure is kept in that
// entity's outcome and the loop goes on, so the caller gets one outcome an entity and must look at
// each error.
std::vector<ArchiveOutcome> WriteSet(const Model& model, const std::string& dir,
                                     const WriteOptions& opts) {
  const int threads = opts.threads > 0 ? opts.threads : std::min(8, base::AvailableCPUs());
  const std::string xz = opts.xz.empty() ? mbds::testing::SystemTools().xz : opts.xz;
  const std::string tar = opts.tar.empty() ? mbds::testing::SystemTools().tar : opts.tar;
  std::vector<ArchiveOutcome> outcomes;
  for (std::size_t e = 0; e < std::size(kEntities); ++e) {
    const std::string_view entity = kEntities[e];
    // The reference holds until the next emplace_back may move the vector, so it must not be used
    // beyond this round of the loop.
    ArchiveOutcome& o = outcomes.emplace_back();
    o.file = ArchiveName(entity);
    if (xz.empty() || tar.empty()) {
      o.err = base::errorf("{}: need xz and tar on PATH", o.file);
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    int64_t n = model.count(entity);
    // Limits go by the order of kEntities. A missing or negative one means no limit, and one above
    // the count changes nothing.
    if (e < opts.limits.size() && opts.limits[e] >= 0) n = std::min(n, opts.limits[e]);
    const std::string tmp = dir + "/.tmp-" + std::string(entity);
    std::error_code ec;
    // Clears what an earlier run may have left. Its error is not looked at, because the next call
    // sets ec anew and is the one that is checked.
    fs::remove_all(tmp, ec);
    fs::create_directories(tmp + "/mbdump", ec);
    if (ec) {
      o.err = base::errorf("{}: {}", tmp, ec.message());
      continue;
    }
    const std::vector<std::pair<std::string, std::string>> small = {
        {"COPYING", std::string(kCopying)}, {"JSON_DUMPS_SCHEMA_NUMBER", "1\n"},
        {"README", std::string(kReadme)},   {"REPLICATION_SEQUENCE", "171234\n"},
        {"SCHEMA_SEQUENCE", "29\n"},        {"TIMESTAMP", "2026-12-02 00:10:01.123456+00\n"}};
    std::vector<std::string> members;
    for (const auto& [name, text] : small) {
      // After the first failure the other files are skipped but their names still join the list,
      // which does no harm as tar is then not run.
      if (!o.err) o.err = writeSmallFile(tmp + "/" + name, text);
      members.push_back(name);
    }
    // The folder itself: its entry comes first, then the member.
    members.push_back("mbdump");
    // Sizes a chunk at about 16 MiB of text: real releases at 12,000 bytes a line come to 1398
    // lines.
    const int64_t per = opts.chunkLines > 0
                            ? opts.chunkLines
                            : std::max<int64_t>(1, (16 << 20) / lineBytes(entity, model.shape()));
    // Rounds up: 3000 lines at 1398 a chunk make three chunks, the last from 2796 to 2999. With a
    // limit of 0 one empty chunk remains, so that the member is still written.
    const int64_t chunks = std::max<int64_t>(1, (n + per - 1) / per);
    if (!o.err) {
      auto got = discogs::WriteChunksInOrder(
          tmp + "/mbdump/" + std::string(entity), chunks, threads,
          [&](int64_t c) -> base::Result<std::string> {
            std::string json;
            // A quarter more than the estimate, so that the string seldom has to grow and copy
            // itself.
            json.reserve(static_cast<std::size_t>(std::min<int64_t>(n, per) *
                                                  lineBytes(entity, model.shape()) * 5 / 4));
            const int64_t end = std::min(n, (c + 1) * per);
            for (int64_t i = c * per; i < end; ++i) model.AppendLine(entity, i, json);
            return json;
          });
      if (got) {
        o.jsonBytes = got->bytes;
      } else {
        o.err = got.error();
      }
    }
    const std::string path = dir + "/" + o.file;
    // Packs under a temporary name in the same folder, so the rename can swap the finished archive
    // in at once and a broken one never carries the final name.
    if (!o.err) o.err = packArchive(tar, xz, opts.level, tmp, members, path + ".part");
    if (!o.err) {
      fs::rename(path + ".part", path, ec);
      if (ec) o.err = base::errorf("{}: {}", path, ec.message());
    }
    // Clears up after failures as well. After a successful rename the .part file no longer exists,
    // which remove() does not count as an error.
    fs::remove(path + ".part", ec);
    fs::remove_all(tmp, ec);
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A failed entity keeps its error and time; lines and bytes are filled in for finished
    // archives only.
    if (o.err) continue;
    o.lines = n;
    o.bytes = fs::file_size(path, ec);
  }
  // One failed archive is enough to leave without writing VERSION, so this run writes that file
  // only after a complete set.
  for (const ArchiveOutcome& o : outcomes) {
    if (o.err) return outcomes;
  }
  if (base::Error err = writeSmallFile(dir + "/VERSION", opts.version + "\n")) {
    // There is no outcome for VERSION itself, so its error goes to the last archive, although that
    // one was written.
    outcomes.back().err = err;
  }
  return outcomes;
}

// One line of text that stays equal as long as the settings that shape the lines do. Threads,
// chunk size and compression level are left out, since they do not change the JSON.
std::string SetStamp(const Model& model, const WriteOptions& opts) {
  // Raised whenever a change of the model changes the lines, so that sets
  // written before it are not reused.
  constexpr int kRevision = 1;
  // These are the counts after the constructor's limits, so two requests that end up as the same
  // model get the same stamp.
  const Counts& c = model.counts();
  std::string out = "r" + std::to_string(kRevision) + " " + std::to_string(c.releases) + " " +
                    std::to_string(c.releaseGroups) + " " + std::to_string(c.artists) + " " +
                    std::to_string(c.labels) + " " +
                    (model.shape() == Shape::kReal ? "real" : "lean") + " " +
                    std::to_string(model.seed()) + " " + std::to_string(model.hugeLineBytes()) +
                    " " + opts.version;
  // Limits go last because their number may vary; the ones before them hold fixed places.
  for (int64_t l : opts.limits) out += " " + std::to_string(l);
  return out + "\n";
}

}  // namespace orvane::bench::mb
