/*
 * Cleans genre, mood and occasion names and gives the genre type and edge type for an entity type.
 * cleanGenreNames sends music names straight to the taxonomy resolver; names of other modes go
 * through canonicalGenreName, then isJunkGenre, then a check for repeats. Moods and occasions take
 * a separate path with their own character filter and no junk test. Both genre paths keep the
 * input order and stop at kMaxCleanGenres kept names. Nothing is stored between calls apart from
 * the constant tables.
 */
#include "genres/genres.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "core/entity_text.h"

namespace orvane::genres {

namespace {

// Words that name a nation or a nation's music rather than a genre; never
// genres of non-music entities.
constexpr std::array<std::string_view, 46> kNationalityWords = {
    "belgian",   "dutch",       "american",       "british",      "english",   "german",
    "french",    "italian",     "spanish",        "portuguese",   "japanese",  "chinese",
    "korean",    "swedish",     "norwegian",      "finnish",      "danish",    "icelandic",
    "russian",   "polish",      "canadian",       "australian",   "brazilian", "mexican",
    "irish",     "scottish",    "welsh",          "greek",        "turkish",   "indian",
    "austrian",  "swiss",       "czech",          "hungarian",    "romanian",  "ukrainian",
    "argentine", "argentinian", "chilean",        "colombian",    "cuban",     "jamaican",
    "african",   "european",    "american music", "british music"};

// Whole names that are tagging artefacts, sites or labels, not genres.
constexpr std::array<std::string_view, 16> kJunkNames = {
    "label",         "discogs",        "spotify",           "twitter",
    "youtube",       "facebook",       "wikidata",          "instagram",
    "seen live",     "wikipedia",      "birthplace",        "record label",
    "official site", "social network", "official homepage", "not in musicbrainz"};

// Matched as prefixes of the lowered name with blanks and "_" turned into "-", so "Seen Live 2010"
// goes as well, which the whole-name table would let through.
constexpr std::array<std::string_view, 4> kJunkDashedPrefixes = {"seen-live", "not-in-musicbrainz",
                                                                 "birthplace", "merge-"};

constexpr std::size_t kMaxGenreNameBytes = 48;

struct modeGenre {
  std::string_view mode, genreType, relType;
};
constexpr std::array<modeGenre, 7> kModeGenres = {{
    {"music", "music.genre", "music.genre"},
    {"tv", "tv.genre", "tv.in_genre"},
    {"movies", "movies.genre", "movies.in_genre"},
    {"games", "games.genre", "games.in_genre"},
    {"comics", "comics.genre", "comics.in_genre"},
    {"podcasts", "podcasts.genre", "podcasts.in_genre"},
    {"audiobooks", "audiobooks.genre", "audiobooks.in_genre"},
}};

// Compares exactly, and the tables are in lower case, so callers pass lowered text.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

std::string joinFields(std::string_view s) {
  std::string out;
  for (std::string_view word : base::Fields(s)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

bool allDigits(std::string_view s) {
  bool all = !s.empty();
  base::ForEachRune(s, [&](char32_t cp, std::size_t, std::size_t) {
    if (!base::IsNumber(cp)) all = false;
  });
  return all;
}

}  // namespace

std::optional<std::string> GenreTaxonomy::Resolve(std::string_view name) const {
  // Calling an empty std::function throws, so an unset resolver is answered here.
  if (!resolve) return std::nullopt;
  return resolve(name);
}

std::vector<std::string> GenreTaxonomy::Lineage(std::string_view node) const {
  if (!lineage) return {};
  std::vector<std::string> out = lineage(node);
  // Leaves at most nine names, the node and eight parents. The limit is applied here too because
  // lineage can be set to any function.
  if (out.size() > kMaxGenreLineageSteps + 1) out.resize(kMaxGenreLineageSteps + 1);
  return out;
}

std::vector<std::string> cleanGenreNames(const std::vector<std::string>& names,
                                         std::string_view mode, const GenreTaxonomy& taxonomy) {
  if (mode == "music") return cleanGenreNamesTree(names, taxonomy);
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (const std::string& name : names) {
    // Counts kept names, so junk and repeats use up none of the twelve places.
    if (out.size() >= kMaxCleanGenres) break;
    std::string canonical = canonicalGenreName(name);
    if (canonical.empty() || isJunkGenre(canonical)) continue;
    // Repeats are compared in lower case while the first spelling is kept: "Synth Pop" followed by
    // "SYNTH POP" leaves "Synth Pop".
    if (!taken.insert(base::ToLowerSimple(canonical)).second) continue;
    out.push_back(std::move(canonical));
  }
  return out;
}

std::vector<std::string> cleanGenreNamesTree(const std::vector<std::string>& names,
                                             const GenreTaxonomy& taxonomy) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    if (out.size() >= kMaxCleanGenres) break;
    std::optional<std::string> node = taxonomy.Resolve(name);
    if (!node || node->empty()) continue;
    if (std::find(out.begin(), out.end(), *node) != out.end()) continue;
    out.push_back(std::move(*node));
  }
  return out;
}

std::string canonicalGenreName(std::string_view name) {
  std::string spaced(name);
  // Comes before trimming so that outer underscores vanish too: "_deep__house_" becomes "deep
  // house", then "Deep House".
  std::replace(spaced.begin(), spaced.end(), '_', ' ');
  const std::string s = joinFields(base::TrimSpace(spaced));
  if (s.empty()) return "";
  const std::string lower = base::ToLowerSimple(s);
  if (lower == "edm") return "EDM";
  if (lower == "vgm") return "VGM";
  // A name equal to its lower-case form has no capitals to preserve; "UK garage" differs and stays
  // as written. The two abbreviations are tested earlier, or "edm" would come out as "Edm".
  if (s == lower) return titleWords(s);
  return s;
}

std::string titleWords(std::string_view text) {
  std::string out;
  for (std::string_view word : base::Fields(text)) {
    if (!out.empty()) out += ' ';
    bool first = true;
    base::ForEachRune(word, [&](char32_t cp, std::size_t, std::size_t) {
      // Words break at white space alone, so "hip-hop" gives "Hip-hop".
      base::AppendRune(out, first ? base::SimpleUpper(cp) : base::SimpleLower(cp));
      first = false;
    });
  }
  return out;
}

bool isJunkGenre(std::string_view name) {
  const std::string t = base::ToLowerSimple(base::TrimSpace(name));
  // The limit counts bytes, so a UTF-8 letter outside ASCII uses two or more of the 48.
  if (t.empty() || t.size() > kMaxGenreNameBytes) return true;
  if (t.find("://") != std::string::npos || t.find(".com") != std::string::npos ||
      t.find(".org") != std::string::npos) {
    return true;
  }
  if (contains(kJunkNames, t)) return true;
  // Works on a copy, since the tests after the loop look for blanks in t.
  std::string dashed = t;
  std::replace(dashed.begin(), dashed.end(), '_', '-');
  std::replace(dashed.begin(), dashed.end(), ' ', '-');
  for (std::string_view prefix : kJunkDashedPrefixes) {
    if (std::string_view(dashed).starts_with(prefix)) return true;
  }
  // t is trimmed, so the blank that ends "music of " means that more text follows.
  if (t.starts_with("music of ") || t.ends_with(" music scene")) return true;
  if (isDecadeTag(t)) return true;
  if (contains(kNationalityWords, t)) return true;
  return allDigits(t);
}

bool isDecadeTag(std::string_view name) {
  std::string_view s = base::TrimSpace(name);
  if (s.starts_with('\'')) s.remove_prefix(1);
  if (!s.ends_with('s')) return false;
  // ends_with has shown that s is not empty, so size() - 1 can't wrap. "'90s" leaves "90" and
  // passes; "5s" leaves one digit and fails.
  const std::string_view digits = s.substr(0, s.size() - 1);
  if (digits.size() < 2 || digits.size() > 4) return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string controlledNodeName(std::string_view name) {
  const std::string lower = base::ToLowerSimple(base::TrimSpace(name));
  std::string out;
  for (char c : lower) {
    // Blanks are turned first so that the filter keeps them as "_". Runs are not merged: "rock &
    // roll" gives "rock__roll".
    if (c == ' ') c = '_';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') out += c;
  }
  return out;
}

std::vector<std::string> cleanControlledNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    std::string controlled = controlledNodeName(name);
    if (controlled.empty()) continue;
    // Repeats are judged on the controlled form, so "Late Night" and "late_night" count as one.
    // The list has no length limit, unlike the genre lists.
    if (std::find(out.begin(), out.end(), controlled) != out.end()) continue;
    out.push_back(std::move(controlled));
  }
  return out;
}

GenreTypes genreTypeAndRel(std::string_view entityType) {
  const std::string mode = core::modeFromType(entityType);
  for (const modeGenre& m : kModeGenres) {
    if (m.mode != mode) continue;
    // Keeps a genre entity from being given an edge to its own type: "music.genre" as input gives
    // two empty strings.
    if (entityType == m.genreType) return {};
    return {std::string(m.genreType), std::string(m.relType)};
  }
  return {};
}

}  // namespace orvane::genres
