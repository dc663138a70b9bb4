// Split studio albums: the grouped candidate query, the checks, the merge of
// one group in a write task, and the run (graph/music/split_studio.h).
#include "graph/music/split_studio.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "graph/catalog/catalog_writer.h"
#include "graph/catalog/catalog_writes.h"
#include "graph/music/repair_helpers.h"
#include "graph/reports/merge.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"
#include "textnorm/textnorm.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {
namespace ss_detail {

constexpr std::string_view kAlbumType = "music.album";
constexpr std::string_view kTrackType = "music.track";

// Albums and tracks one task merges at most, counted as albums plus their
// track edges; a larger group is a task of its own.
constexpr int64_t kTaskWeight = 40;

// The attributes of alias a when they are valid JSON, else NULL, so that
// json_extract never fails on stored text.
#define SS_ATTRS(a) "(CASE WHEN json_valid(" a ".attrs) THEN " a ".attrs END)"

// An integer attribute: an integer, a real cut to an integer, or a text of
// digits only; NULL otherwise.
#define SS_INT_ATTR(a, key)                                                                    \
  "(CASE json_type(" SS_ATTRS(a) ",'$." key "') WHEN 'integer' THEN json_extract(" SS_ATTRS(   \
      a) ",'$." key                                                                            \
         "') WHEN 'real' THEN CAST(json_extract(" SS_ATTRS(                                    \
             a) ",'$." key                                                                     \
                "') AS INTEGER) WHEN 'text' THEN (CASE WHEN TRIM(json_extract(" SS_ATTRS(      \
                    a) ",'$." key                                                              \
                       "')) GLOB '[0-9]*' AND TRIM(json_extract(" SS_ATTRS(                    \
                           a) ",'$." key                                                       \
                              "')) NOT GLOB '*[^0-9]*' THEN CAST(TRIM(json_extract(" SS_ATTRS( \
                                  a) ",'$." key "')) AS INTEGER) END) END)"

// A text attribute, NULL when missing or not a text.
#define SS_TEXT_ATTR(a, key)                                                                \
  "(CASE WHEN json_type(" SS_ATTRS(a) ",'$." key                                            \
                                      "')='text' THEN json_extract(" SS_ATTRS(a) ",'$." key \
                                                                                 "') END)"

// Per album: id, canonical name, title attribute, creation time, the
// album-artist ids and the tracks (trackNo and title attributes as stored,
// canonical name) as JSON arrays. The tracks' attributes are read once each
// (a large catalogue has some half a million) and taken apart in memory.
#define SS_CANDIDATE_COLUMNS \
  "SELECT a.id, a.canonical_name, COALESCE(" SS_TEXT_ATTR("a", "title") ",''), a.created_at, "   \
  "(SELECT json_group_array(r.to_entity_id) FROM relationships r WHERE r.from_entity_id=a.id "   \
  "AND r.rel_type='music.by' AND r.role='album_artist'), "                                       \
  "(SELECT json_group_array(CASE WHEN json_valid(t.attrs) THEN json_array("                    \
  "json_extract(t.attrs,'$.trackNo'), json_extract(t.attrs,'$.title'), t.canonical_name) "       \
  "ELSE json_array(NULL, NULL, t.canonical_name) END) FROM relationships h "                     \
  "JOIN entities t ON t.id=h.to_entity_id WHERE h.from_entity_id=a.id "                          \
  "AND h.rel_type='music.has_track' AND t.type='music.track') "                                  \
  "FROM entities a "

// Both statements order by id, so candidates reach the checks in the same sequence whether they
// come from the plan or from a reload inside a write task.
constexpr std::string_view kAllCandidatesSQL =
    SS_CANDIDATE_COLUMNS "WHERE a.type='music.album' ORDER BY a.id";
// The list is used as a set: an id given twice yields one row, and an id that is gone or no longer
// an album yields none. The caller learns what is left by looking at the rows.
constexpr std::string_view kListedCandidatesSQL = SS_CANDIDATE_COLUMNS
    "WHERE a.id IN (SELECT value FROM json_each(?1)) AND a.type='music.album' ORDER BY a.id";

// Every distinct track of the listed albums (?1) with its identity; ?2 is
// the survivor.
constexpr std::string_view kGroupTracksSQL =
    "SELECT t.id, "
    "COALESCE(" SS_INT_ATTR("t", "disc") ", " SS_INT_ATTR("t", "discNo") ", "
    SS_INT_ATTR("t", "discNumber") ", 1), "
    "COALESCE(" SS_INT_ATTR("t", "trackNo") ", 0), "
    "COALESCE(" SS_TEXT_ATTR("t", "title") ", t.canonical_name), "
    "EXISTS(SELECT 1 FROM relationships s WHERE s.from_entity_id=?2 "
    "AND s.rel_type='music.has_track' AND s.to_entity_id=t.id), "
    "(SELECT COUNT(*) FROM file_entities fe WHERE fe.entity_id=t.id) "
    "FROM entities t WHERE t.type='music.track' AND t.id IN (SELECT h.to_entity_id "
    "FROM relationships h WHERE h.from_entity_id IN (SELECT value FROM json_each(?1)) "
    "AND h.rel_type='music.has_track') ORDER BY t.id";

#undef SS_CANDIDATE_COLUMNS
#undef SS_TEXT_ATTR
#undef SS_INT_ATTR
#undef SS_ATTRS

// The tracks whose albumId attribute names the album; the expression is the
// one of the catalogue's albumId index.
constexpr std::string_view kAlbumTracksByAttrSQL =
    "SELECT id, attrs FROM entities WHERE type='music.track' AND "
    "json_extract(attrs,'$.albumId')=?1 ORDER BY id";

constexpr std::string_view kEntityRowSQL =
    "SELECT type, canonical_name, attrs FROM entities WHERE id=?1";
constexpr std::string_view kEntityAttrsSQL = "SELECT attrs FROM entities WHERE id=?1";

// What moves from a loser album to its survivor before the merge (?1 the
// survivor, ?2 the loser).
constexpr std::array<std::string_view, 4> kRepointSQL = {
    "UPDATE import_user_state SET entity_id=?1 WHERE entity_id=?2",
    "UPDATE import_matches SET orvane_entity_id=?1 WHERE orvane_entity_id=?2",
    "UPDATE import_part_matches SET orvane_entity_id=?1 WHERE orvane_entity_id=?2",
    "UPDATE entity_canonical_map SET canonical_entity_id=?1 WHERE canonical_entity_id=?2",
};
// Kept apart from the statements above because it needs a third parameter, the update stamp.
constexpr std::string_view kMoveAlbumSourcesSQL =
    "UPDATE music_file_album_sources SET album_entity_id=?1, updated_at=?3 "
    "WHERE album_entity_id=?2";

// Writes the canonical name together with its lookup key and sort name, so that the three never
// describe different titles.
constexpr std::string_view kRenameSurvivorSQL =
    "UPDATE entities SET canonical_name=?1, lookup_key=?2, sort_name=?3, attrs=?4, updated_at=?5 "
    "WHERE id=?6";
// Used when the canonical name has to stay as it is. The lookup key stays with it, since it is
// derived from that name.
constexpr std::string_view kRetitleSurvivorSQL =
    "UPDATE entities SET sort_name=?1, attrs=?2, updated_at=?3 WHERE id=?4";

// SQLite lists virtual tables in sqlite_master with type 'table' too, so the check also works for
// full-text tables.
constexpr std::string_view kTableExistsSQL =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)";
constexpr std::string_view kSearchMetaTable = "orvane_entity_search_meta";
// Constant table names: the statement text carries no outside value.
constexpr std::array<std::string_view, 2> kSearchTextTables = {"orvane_entity_search_fts",
                                                               "orvane_entity_search_trigram"};

// The qualifier words, sorted for a binary search.
constexpr std::array<std::string_view, 44> kQualifierWords = {
    "acoustic", "anniversary", "anthology",    "b-sides",       "best",     "bonus",
    "bsides",   "cd",          "collection",   "cover",         "covers",   "deluxe",
    "demo",     "demos",       "disc",         "disk",          "edition",  "ep",
    "expanded", "hits",        "instrumental", "instrumentals", "karaoke",  "live",
    "mixtape",  "mono",        "opera",        "ost",           "rarities", "reissue",
    "remaster", "remastered",  "remix",        "remixed",       "remixes",  "session",
    "sessions", "single",      "soundtrack",   "stereo",        "tribute",  "unplugged",
    "version",  "versions"};

// A binary search matches whole words in lower case only, and the list must stay in byte order: a
// word added out of order can make itself or its neighbours impossible to find.
bool isQualifierWord(std::string_view word) {
  return std::binary_search(kQualifierWords.begin(), kQualifierWords.end(), word);
}

// A year from 1800 to 2099 at the start, optional blanks, one of hyphen,
// en dash, em dash, full stop or underscore, then at least one blank.
const RE2& leadingYear() {
  // The blank after the separator is required, so "1999 - Disc" loses its year but "1999-Disc"
  // keeps it, as does a title that is only a year, such as "1984". The pattern is compiled once,
  // on first use.
  static const RE2 re(
      "^(?:18|19|20)\\d{2}\\s*[-"
      "\u2013\u2014"
      "._]\\s+");
  return re;
}

// "[source:" with four or more hexadecimal digits and "]" at the end, with
// the blanks around it.
const RE2& sourceMarker() {
  // Tied to the end of the text, so a marker in the middle stays. "Disc [source:12ab]" matches,
  // "Disc [source:12a]" does not, having three digits.
  static const RE2 re("\\s*\\[source:[0-9a-fA-F]{4,}\\]\\s*$");
  return re;
}

std::string withoutSourceMarker(std::string_view text) {
  std::string out(text);
  RE2::Replace(&out, sourceMarker(), "");
  return out;
}

bool endsWithSourceMarker(std::string_view text) { return RE2::PartialMatch(text, sourceMarker()); }

std::string withoutLeadingYear(std::string_view text) {
  std::string out(text);
  RE2::Replace(&out, leadingYear(), "");
  return out;
}

// Splits at the blank character only. Runs of blanks give no empty words, and an empty key gives
// an empty list. The words are views into key, so the key must outlive them.
std::vector<std::string_view> words(std::string_view key) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < key.size()) {
    std::size_t end = key.find(' ', at);
    if (end == std::string_view::npos) end = key.size();
    if (end > at) out.push_back(key.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string stampNow() { return base::FormatSecondsTime(now()); }

// The attrs object of stored text; NULL, empty or unreadable text is {}.
base::JsonObject attrsObject(const std::optional<std::string>& text) {
  if (!text || text->empty()) return {};
  auto parsed = base::ParseJson(*text);
  if (!parsed || !parsed->is_object()) return {};
  return std::move(parsed->as_object());
}

// A value that is no text gives the empty string, the same as an empty text. Callers use this to
// treat both as missing.
std::string jsonText(const base::JsonValue& v) {
  return v.is_string() ? std::string(v.as_string().c_str(), v.as_string().size()) : std::string();
}

// A track number as the in-task query reads it: an integer, a real cut to
// an integer, or a text of digits only (trimmed); 0 otherwise.
int64_t trackNumber(const base::JsonValue& v) {
  // A JSON parser may deliver a whole number as signed or unsigned, so both forms are accepted.
  // Numbers below one pass through here and are turned away by the caller.
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64()) return static_cast<int64_t>(v.as_uint64());
  if (v.is_double()) return static_cast<int64_t>(v.as_double());
  if (!v.is_string()) return 0;
  const std::string_view digits =
      base::TrimSpace(std::string_view(v.as_string().data(), v.as_string().size()));
  // At most 18 digits are accepted because every such number fits an int64_t, so std::stoll below
  // cannot throw for range. " 07 " gives 7, while "3/12" gives 0 because of the slash.
  if (digits.empty() || digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return 0;
  }
  return std::stoll(std::string(digits));
}

// Fills the candidate's titles from its title attribute and canonical name.
void fillTitles(SplitAlbumCandidate& c, std::string_view titleAttr) {
  // The title attribute wins. The canonical name is used only when that attribute is missing, is
  // no text or cleans to nothing, and its source marker is cut first so that it does not end up in
  // the title.
  c.RawTitle = textnorm::Clean(titleAttr);
  if (c.RawTitle.empty()) {
    c.RawTitle = textnorm::Clean(withoutSourceMarker(titleFromAlbumCanonical(c.CanonicalName)));
  }
  // The key is taken from the title without its year, which is what brings "1999 - Disc" and
  // "Disc" into one group. RawTitle keeps the year, so a later comparison of the two titles shows
  // that one was cut.
  c.StripTitle = textnorm::Clean(withoutLeadingYear(c.RawTitle));
  c.NormKey = textnorm::Norm(c.StripTitle);
}

// Fills the artist key from the JSON array of album-artist ids.
Error fillArtistKey(SplitAlbumCandidate& c, std::string_view artistsJson) {
  auto parsed = base::ParseJson(artistsJson.empty() ? std::string_view("[]") : artistsJson);
  if (!parsed) return parsed.error();
  // The set sorts the ids and drops repeats, so the key does not depend on the order or number of
  // the edges: ["b","a","b"] and ["a","b"] both give "a|b". Without any artist the key stays
  // empty, which keeps the album out of every group.
  std::set<std::string> ids;
  if (parsed->is_array()) {
    for (const auto& v : parsed->as_array()) {
      std::string id = jsonText(v);
      if (!id.empty()) ids.insert(std::move(id));
    }
  }
  for (const std::string& id : ids) {
    if (!c.ArtistKey.empty()) c.ArtistKey.push_back('|');
    c.ArtistKey += id;
  }
  return Error();
}

// Fills the track count and map from the JSON array of [trackNo, title,
// canonical name]; a title that is no text gives way to the canonical name.
Error fillTracks(SplitAlbumCandidate& c, std::string_view tracksJson) {
  auto parsed = base::ParseJson(tracksJson.empty() ? std::string_view("[]") : tracksJson);
  if (!parsed) return parsed.error();
  if (!parsed->is_array()) return Error();
  for (const auto& v : parsed->as_array()) {
    // Counted before any check, so TrackCount is the number of track edges, including the tracks
    // that have no usable number. It can therefore be larger than the map.
    ++c.TrackCount;
    if (!v.is_array() || v.as_array().size() < 3) {
      c.HasUnnumbered = true;
      continue;
    }
    const auto& track = v.as_array();
    const int64_t number = trackNumber(track[0]);
    const std::string title = textnorm::Norm(jsonText(track[1].is_string() ? track[1] : track[2]));
    // A track without a positive number cannot be compared by position with those of another
    // album. The flag records this, and one such track is enough to have the whole group refused
    // later.
    if (number <= 0) {
      c.HasUnnumbered = true;
      continue;
    }
    auto [it, added] = c.Tracks.try_emplace(number, title);
    // Two tracks of one album with the same number but different titles make the number ambiguous,
    // so the album counts as unnumbered. This is the case for a two-disc album whose discs both
    // start at 1, since the disc is not read here. A repeated number with the same title is
    // accepted.
    if (!added && it->second != title) c.HasUnnumbered = true;
  }
  return Error();
}

// One entity row as a merge journals it.
struct JournalRow {
  std::string type;
  std::string name;
  std::optional<std::string> attrs;
};

// Keeps three results apart: an error, an empty optional when the row does not exist, and the row.
// The caller passes over the second and must stop on the first.
base::Result<std::optional<JournalRow>> readJournalRow(const base::Context& ctx, sql::Tx& tx,
                                                       std::string_view id) {
  JournalRow row;
  Error err = tx.QueryRow(ctx, kEntityRowSQL, {id}, [&row](const sql::Row& r) {
    row.type = r.Text(0);
    row.name = r.Text(1);
    row.attrs = r.OptText(2);
    return Error();
  });
  if (base::Is(err, sql::kErrNoRows)) return std::optional<JournalRow>();
  if (err) return err;
  return std::optional<JournalRow>(std::move(row));
}

// Journals the merge of loser into survivor, merges it and drops its
// derived rows. A loser already gone is passed over; answers whether it
// was merged.
base::Result<bool> journalAndMerge(const base::Context& ctx, sql::Tx& tx, std::string_view loser,
                                   std::string_view survivor, std::string_view detail) {
  // The row is read before anything changes, because the journal has to hold the type, name and
  // attributes the loser had before the merge. Journal entry, merge and clean-up share one
  // transaction, so they are kept or dropped together.
  auto row = readJournalRow(ctx, tx, loser);
  if (!row) return row.error();
  // An entity that is gone leaves no journal entry, so the journal lists only merges that were
  // carried out.
  if (!*row) return false;
  MusicRepairJournalEntry entry{.repair = std::string(kSplitStudioJournalRepair),
                                .action = "merge",
                                .entityId = std::string(loser),
                                .entityType = (*row)->type,
                                .name = (*row)->name,
                                .attrsBefore = (*row)->attrs,
                                .survivorId = std::string(survivor),
                                .detail = std::string(detail),
                                .at = now()};
  if (Error err = appendMusicRepairJournalTx(ctx, tx, entry)) return err;
  if (Error err = mergeEntityTx(ctx, tx, loser, survivor)) return err;
  if (Error err = dropSplitAlbumDerivedRowsTx(ctx, tx, loser)) return err;
  return true;
}

// Points every track whose albumId attribute names the loser at the
// survivor, with the survivor's title as attrs.album, in the stored form.
Error repointAlbumTracks(const base::Context& ctx, sql::Tx& tx, std::string_view loser,
                         std::string_view survivor, std::string_view title,
                         std::vector<std::string>& marks) {
  // All rows are collected before the first write, because the writes change the very attribute
  // the query selects by.
  std::vector<std::pair<std::string, std::optional<std::string>>> tracks;
  Error err = tx.Query(ctx, kAlbumTracksByAttrSQL, {loser}, [&tracks](const sql::Row& r) {
    tracks.emplace_back(r.Text(0), r.OptText(1));
    return Error();
  });
  if (err) return err;
  for (const auto& [id, attrs] : tracks) {
    base::JsonObject obj = attrsObject(attrs);
    obj["albumId"] = std::string(survivor);
    obj["album"] = std::string(title);
    auto wrote = writeEntityAttrsIfChangedTx(ctx, tx, id, storedAttrsText(obj));
    if (!wrote) return wrote.error();
    // Marked even when the stored text did not change, so marks holds every track that was looked
    // at here. The same id may be added more than once.
    marks.push_back(id);
  }
  return Error();
}

// Groups are packed into tasks in plan order, up to kTaskWeight each.
int64_t groupWeight(const std::vector<SplitAlbumCandidate>& group) {
  // An album without tracks still weighs one. Two albums with 12 and 3 tracks weigh 13 + 4 = 17.
  int64_t weight = 0;
  for (const SplitAlbumCandidate& c : group) weight += 1 + c.TrackCount;
  return weight;
}

}  // namespace ss_detail
}  // namespace

// Clean means that cutting a leading year left the title unchanged and that the canonical name has
// no source marker at its end. Both are tested because the title attribute can be tidy while the
// canonical name still has the marker. The choice of the survivor puts such albums first.
bool splitAlbumTitleClean(const SplitAlbumCandidate& candidate) {
  return candidate.StripTitle == candidate.RawTitle &&
         !ss_detail::endsWithSourceMarker(candidate.CanonicalName);
}

// Takes any executor, so the plan can read all albums from a snapshot and a write task can read a
// few ids again within its own transaction. Both then judge candidates built by the same code.
base::Result<std::vector<SplitAlbumCandidate>> loadSplitAlbumCandidates(
    const base::Context& ctx, sql::Executor& db,
    const std::optional<std::vector<std::string>>& ids) {
  std::vector<SplitAlbumCandidate> out;
  // An empty list means no albums, while a missing list means all of them; the two must not be
  // confused.
  if (ids && ids->empty()) return out;
  sql::Args args;
  if (ids) args.emplace_back(jsonTextList(*ids));
  Error failed;
  Error err = db.Query(ctx, ids ? ss_detail::kListedCandidatesSQL : ss_detail::kAllCandidatesSQL,
                       args, [&](const sql::Row& r) {
                         SplitAlbumCandidate c;
                         c.ID = r.Text(0);
                         // Has to be set before fillTitles, which falls back on it when the title
                         // attribute gives nothing.
                         c.CanonicalName = r.Text(1);
                         c.CreatedAt = r.Text(3);
                         ss_detail::fillTitles(c, r.TextView(2));
                         if (Error e = ss_detail::fillArtistKey(c, r.TextView(4))) return e;
                         if (Error e = ss_detail::fillTracks(c, r.TextView(5))) return e;
                         out.push_back(std::move(c));
                         return Error();
                       });
  if (err) return err;
  return out;
}

std::vector<std::vector<SplitAlbumCandidate>> groupSplitAlbumCandidates(
    std::vector<SplitAlbumCandidate> candidates) {
  std::map<std::string, std::vector<SplitAlbumCandidate>> byKey;
  for (SplitAlbumCandidate& c : candidates) {
    // An album without a name key, artist or track has too little to be compared by. An empty key
    // would also gather unrelated albums into one group.
    if (c.NormKey.empty() || c.ArtistKey.empty() || c.TrackCount <= 0) continue;
    std::string key = c.ArtistKey;
    // The zero byte marks where the artist part ends, so that artist "a" with title "b c" and
    // another split of the same characters cannot give the same key.
    key.push_back('\0');
    key += c.NormKey;
    byKey[std::move(key)].push_back(std::move(c));
  }
  std::vector<std::vector<SplitAlbumCandidate>> out;
  // The map is walked in key order and each group is sorted by id, so equal data always gives the
  // same groups in the same order, and the tasks packed from them are the same too.
  for (auto& [key, group] : byKey) {
    if (group.size() < 2) continue;
    std::sort(
        group.begin(), group.end(),
        [](const SplitAlbumCandidate& a, const SplitAlbumCandidate& b) { return a.ID < b.ID; });
    out.push_back(std::move(group));
  }
  return out;
}

base::Result<std::vector<std::vector<SplitAlbumCandidate>>> splitStudioAlbumGroups(
    const base::Context& ctx, sql::Executor& db) {
  auto candidates = loadSplitAlbumCandidates(ctx, db);
  if (!candidates) return candidates.error();
  return groupSplitAlbumCandidates(std::move(*candidates));
}

// Decides from the candidates alone, without the database, and is used twice: for the plan and
// again inside the write task. The checks run in a fixed order and the first that fails gives the
// reason. A refused group has no survivor set, so a caller must look at reason before using it.
SplitAlbumMergeOrder splitAlbumGroupMergeable(std::span<const SplitAlbumCandidate> candidates) {
  SplitAlbumMergeOrder out;
  auto refuse = [&out](std::string_view reason) {
    out.reason = std::string(reason);
    return out;
  };
  if (candidates.size() < 2) return refuse(kSplitAlbumGroupDissolved);
  const SplitAlbumCandidate& first = candidates.front();
  // Comparing each album with the first is enough, since equality carries over to the others.
  // Groups from the plan pass by construction; the check matters for albums read again later,
  // whose title or artist may have changed since.
  for (const SplitAlbumCandidate& c : candidates) {
    if (c.ArtistKey != first.ArtistKey || c.NormKey != first.NormKey) {
      return refuse(kSplitAlbumGroupDissolved);
    }
  }
  // The keys were just found equal, so the words of the first stand for all.
  const auto firstWords = ss_detail::words(first.NormKey);
  if (std::any_of(firstWords.begin(), firstWords.end(), ss_detail::isQualifierWord)) {
    // Words such as "live" or "remix" often tell two releases apart, so a shared key is not enough
    // here: the titles without the year must be equal except for case.
    for (const SplitAlbumCandidate& c : candidates) {
      if (!base::EqualFold(c.StripTitle, first.StripTitle)) {
        return refuse(kSplitAlbumQualifierTitleMismatch);
      }
    }
  }
  for (const SplitAlbumCandidate& c : candidates) {
    if (c.TrackCount <= 0) return refuse(kSplitAlbumGroupDissolved);
    if (c.HasUnnumbered) return refuse(kSplitAlbumUnnumberedTracks);
  }
  // Every pair is compared, because a number missing from the first album can still clash between
  // the second and third. Albums with {1: a, 2: b} and {2: b, 3: c} fit together; {1: a, 2: b} and
  // {2: x} do not, as number 2 has two titles.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    for (std::size_t j = i + 1; j < candidates.size(); ++j) {
      for (const auto& [number, title] : candidates[i].Tracks) {
        auto other = candidates[j].Tracks.find(number);
        if (other != candidates[j].Tracks.end() && other->second != title) {
          return refuse(kSplitAlbumTrackNoCollision);
        }
      }
    }
  }
  std::vector<std::size_t> order(candidates.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices, not the candidates, since the answer refers to positions in the caller's span.
  // The order is clean title, then more tracks, then earlier creation, then smaller id. A clean
  // "Disc" with 3 tracks thus survives over "1999 - Disc" with 12. The id settles every tie, so
  // plan and task choose alike from the same data.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t ia, std::size_t ib) {
    const SplitAlbumCandidate& a = candidates[ia];
    const SplitAlbumCandidate& b = candidates[ib];
    const bool ca = splitAlbumTitleClean(a);
    const bool cb = splitAlbumTitleClean(b);
    if (ca != cb) return ca;
    if (a.TrackCount != b.TrackCount) return a.TrackCount > b.TrackCount;
    if (a.CreatedAt == b.CreatedAt) return a.ID < b.ID;
    return a.CreatedAt < b.CreatedAt;
  });
  out.survivor = order.front();
  out.losers.assign(order.begin() + 1, order.end());
  return out;
}

base::Result<int64_t> mergeEquivalentSplitAlbumTracksTx(const base::Context& ctx, sql::Tx& tx,
                                                        std::span<const std::string> albumIds,
                                                        std::string_view survivorId,
                                                        std::vector<std::string>& marks) {
  // Only tracks that came from different albums of a group are of interest, so a single album is
  // left alone.
  if (albumIds.size() < 2) return int64_t{0};
  std::vector<SplitAlbumTrackIdentity> tracks;
  Error err = tx.Query(ctx, ss_detail::kGroupTracksSQL, {jsonTextList(albumIds), survivorId},
                       [&tracks](const sql::Row& r) {
                         tracks.push_back({.ID = r.Text(0),
                                           .Disc = r.Int(1),
                                           .TrackNo = r.Int(2),
                                           .Title = r.Text(3),
                                           .OnSurvivor = r.Bool(4),
                                           .FileCount = r.Int(5)});
                         return Error();
                       });
  if (err) return err;

  // Ordered by key so that merges run in a fixed order.
  std::map<std::tuple<int64_t, int64_t, std::string>, std::vector<const SplitAlbumTrackIdentity*>>
      groups;
  for (const SplitAlbumTrackIdentity& t : tracks) {
    // Marked before the checks below, so tracks that take no part in a merge are marked too; their
    // album may still change.
    marks.push_back(t.ID);
    // The query gives 0 for a missing or unreadable number. Such tracks, and those without a
    // usable title, are never merged: with an empty key part, different recordings would look
    // equal.
    if (t.TrackNo <= 0) continue;
    std::string title = textnorm::Norm(t.Title);
    if (title.empty()) continue;
    // Unlike the album check, the key includes the disc, so track 1 of disc 1 and track 1 of disc
    // 2 stay apart even with the same title. The pointers refer into tracks, which must not grow
    // from here on.
    groups[{t.Disc, t.TrackNo, std::move(title)}].push_back(&t);
  }

  int64_t merged = 0;
  for (auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    // The first member is kept: a track already on the surviving album, then the one with more
    // files, then the smaller id. A track on the survivor with 1 file is thus kept over another
    // with 3.
    std::stable_sort(members.begin(), members.end(),
                     [](const SplitAlbumTrackIdentity* a, const SplitAlbumTrackIdentity* b) {
                       if (a->OnSurvivor != b->OnSurvivor) return a->OnSurvivor;
                       if (a->FileCount != b->FileCount) return a->FileCount > b->FileCount;
                       return a->ID < b->ID;
                     });
    const std::string& kept = members.front()->ID;
    for (std::size_t i = 1; i < members.size(); ++i) {
      auto done = ss_detail::journalAndMerge(ctx, tx, members[i]->ID, kept,
                                             "equivalent track of a split studio album");
      if (!done) return done.error();
      if (*done) ++merged;
    }
  }
  return merged;
}

Error repairSplitAlbumSurvivorTitleTx(const base::Context& ctx, sql::Tx& tx, std::string_view title,
                                      const SplitAlbumCandidate& survivor) {
  if (title.empty()) return Error();
  // The name is rebuilt from the canonical name without its marker. What stands up to the first
  // separator is kept and the rest replaced: "Artist — 1999 - Disc" with the title "Disc" becomes
  // "Artist — Disc". Without a separator the title is the whole name.
  const std::string base = textnorm::Clean(ss_detail::withoutSourceMarker(survivor.CanonicalName));
  constexpr std::string_view kSeparator = " \u2014 ";
  const std::size_t at = base.find(kSeparator);
  const std::string name = at == std::string::npos
                               ? std::string(title)
                               : base.substr(0, at + kSeparator.size()) + std::string(title);
  const bool rename = name != survivor.CanonicalName;
  // Nothing to change means no write, so an album that is already right keeps its update time.
  if (!rename && title == survivor.RawTitle) return Error();

  std::optional<std::string> stored;
  // The candidate does not hold the full attributes, so they are read here. Only the title is
  // replaced and the other attributes are written back with it.
  Error err = tx.QueryRow(ctx, ss_detail::kEntityAttrsSQL, {survivor.ID}, [&](const sql::Row& r) {
    stored = r.OptText(0);
    return Error();
  });
  if (base::Is(err, sql::kErrNoRows)) return Error();
  if (err) return err;
  base::JsonObject attrs = ss_detail::attrsObject(stored);
  attrs["title"] = std::string(title);
  const std::string attrsText = storedAttrsText(attrs);
  const std::string stamp = ss_detail::stampNow();

  bool takeName = rename;
  if (rename) {
    auto other = findEntityByTypeAndCanonicalTx(ctx, tx, ss_detail::kAlbumType, name);
    if (!other) return other.error();
    // The new name is taken only when no other album has it. If one does, the title and sort name
    // are still corrected and the canonical name stays, so two albums do not end up with one name.
    takeName = !other->has_value() || **other == survivor.ID;
  }
  if (takeName) {
    return execError(
        tx.Exec(ctx, ss_detail::kRenameSurvivorSQL,
                {name, textnorm::LookupKey(name), title, attrsText, stamp, survivor.ID}));
  }
  return execError(
      tx.Exec(ctx, ss_detail::kRetitleSurvivorSQL, {title, attrsText, stamp, survivor.ID}));
}

base::Result<bool> splitAlbumTableExistsTx(const base::Context& ctx, sql::Executor& db,
                                           std::string_view table) {
  bool found = false;
  Error err = db.QueryRow(ctx, ss_detail::kTableExistsSQL, {table}, [&found](const sql::Row& r) {
    found = r.Bool(0);
    return Error();
  });
  if (err) return err;
  return found;
}

// Removes what was built from an entity for fast reading and for searching. The search tables are
// optional and each is looked up before use, as a statement that names a missing table would fail
// and end the merge.
Error dropSplitAlbumDerivedRowsTx(const base::Context& ctx, sql::Tx& tx,
                                  std::string_view entityId) {
  if (Error err = execError(tx.Exec(ctx, "DELETE FROM hydrate_index WHERE id=?1", {entityId}))) {
    return err;
  }
  auto meta = splitAlbumTableExistsTx(ctx, tx, ss_detail::kSearchMetaTable);
  if (!meta) return meta.error();
  // The text tables have no entity id of their own in these statements; their rows are found only
  // through this table's rowids. Without it there is nothing to look them up by.
  if (!*meta) return Error();
  for (std::string_view table : ss_detail::kSearchTextTables) {
    auto exists = splitAlbumTableExistsTx(ctx, tx, table);
    if (!exists) return exists.error();
    if (!*exists) continue;
    if (Error err = execError(tx.Exec(ctx,
                                      "DELETE FROM " + std::string(table) +
                                          " WHERE rowid IN (SELECT rowid FROM "
                                          "orvane_entity_search_meta WHERE entity_id=?1)",
                                      {entityId}))) {
      return err;
    }
  }
  // Must come last: the deletes above find their rows through these entries, and removing them
  // first would leave the text rows behind.
  return execError(
      tx.Exec(ctx, "DELETE FROM orvane_entity_search_meta WHERE entity_id=?1", {entityId}));
}

// Runs inside the write task. The plan was made on an earlier snapshot, so the group is loaded and
// checked again here, and only this second answer counts.
base::Result<SplitAlbumGroupMerge> mergeSplitStudioAlbumGroupTx(const base::Context& ctx,
                                                                sql::Tx& tx,
                                                                std::span<const std::string> ids,
                                                                std::vector<std::string>& marks) {
  SplitAlbumGroupMerge out;
  auto candidates =
      loadSplitAlbumCandidates(ctx, tx, std::vector<std::string>(ids.begin(), ids.end()));
  if (!candidates) return candidates.error();
  // Holds the albums that still exist, which can be fewer than were asked for. The report lists
  // these ids.
  for (const SplitAlbumCandidate& c : *candidates) out.ids.push_back(c.ID);
  const SplitAlbumMergeOrder order = splitAlbumGroupMergeable(*candidates);
  if (!order.reason.empty()) {
    // A group that fell apart since the plan, for example because one of two albums is gone, has
    // nothing left to merge and is not reported as skipped. The other reasons are passed on.
    if (order.reason != kSplitAlbumGroupDissolved) out.reason = order.reason;
    return out;
  }
  const SplitAlbumCandidate& survivor = (*candidates)[*order.survivor];
  marks.push_back(survivor.ID);

  // Comes before the albums are merged, while the edges still show which tracks were on the
  // survivor from the start; the choice of the track to keep depends on that.
  auto tracks = mergeEquivalentSplitAlbumTracksTx(ctx, tx, out.ids, survivor.ID, marks);
  if (!tracks) return tracks.error();
  out.tracksMerged = *tracks;

  const std::string stamp = ss_detail::stampNow();
  for (std::size_t index : order.losers) {
    const SplitAlbumCandidate& loser = (*candidates)[index];
    marks.push_back(loser.ID);
    // Tracks name their album in their attributes as well as by an edge, so the attributes are
    // changed too. They get the title without the year, the same one the survivor receives at the
    // end.
    if (Error err = ss_detail::repointAlbumTracks(ctx, tx, loser.ID, survivor.ID,
                                                  survivor.StripTitle, marks)) {
      return err;
    }
    if (Error err = execError(
            tx.Exec(ctx, ss_detail::kMoveAlbumSourcesSQL, {survivor.ID, loser.ID, stamp}))) {
      return err;
    }
    // References held in plain columns are moved while the loser's row still exists, and the merge
    // follows. The other way round, they would name an album that is no longer there.
    for (std::string_view stmt : ss_detail::kRepointSQL) {
      if (Error err = execError(tx.Exec(ctx, stmt, {survivor.ID, loser.ID}))) return err;
    }
    auto merged = ss_detail::journalAndMerge(ctx, tx, loser.ID, survivor.ID, "split studio album");
    if (!merged) return merged.error();
    if (!*merged) continue;
    ++out.albumsMerged;
    // The count is the one loaded at the start, so it includes tracks of this album that were
    // merged into an equivalent one above.
    out.trackEdges += loser.TrackCount;
  }
  // Comes after the merges, because the name lookup in it must not meet a loser that still holds
  // the wanted name; the survivor would then keep its old one.
  if (Error err = repairSplitAlbumSurvivorTitleTx(ctx, tx, survivor.StripTitle, survivor)) {
    return err;
  }
  return out;
}

base::Result<SplitStudioAlbumReport> ReconcileSplitStudioAlbums(const base::Context& ctx,
                                                                const MusicRepairEnv& env) {
  SplitStudioAlbumReport report;
  // Without a writer pool nothing could be merged, so an empty report is returned and no planning
  // is done.
  if (!env.store.HasWriterPool()) return report;
  if (ctx.Done()) return ctx.Err();

  // The groups to merge, as album ids, packed into tasks.
  std::vector<std::vector<std::vector<std::string>>> tasks;
  auto planned = planMusicRepair(
      ctx, env, kSplitStudioRepairName, [&](const base::Context& c, sql::Executor& snap) {
        auto groups = splitStudioAlbumGroups(c, snap);
        if (!groups) return groups.error();
        int64_t weight = 0;
        for (const auto& group : *groups) {
          // Counts every group found, including those refused below, so it can be larger than the
          // merged and skipped groups together.
          ++report.Groups;
          const SplitAlbumMergeOrder order = splitAlbumGroupMergeable(group);
          if (!order.reason.empty()) {
            if (order.reason != kSplitAlbumGroupDissolved) {
              ++report.SkippedGroups;
              ++report.SkipReasons[order.reason];
            }
            continue;
          }
          const int64_t w = ss_detail::groupWeight(group);
          // Groups weighing 17, 20 and 10 give two tasks: 17 + 20 = 37 fits within 40, and 37 + 10
          // = 47 does not, so the third starts a new one. A group of 50 always starts a task, and
          // the next group cannot join it.
          if (tasks.empty() || weight + w > ss_detail::kTaskWeight) {
            tasks.emplace_back();
            weight = 0;
          }
          weight += w;
          // Only the ids are carried over to the task, which loads the albums again; titles and
          // tracks from the snapshot may be out of date by then.
          std::vector<std::string> ids;
          for (const SplitAlbumCandidate& a : group) ids.push_back(a.ID);
          tasks.back().push_back(std::move(ids));
        }
        return Error();
      });
  if (!planned) return planned.error();
  // When the plan step reports that nothing needs looking at, the answer is an empty report, not
  // an error.
  if (planned->clean) return SplitStudioAlbumReport{};
  // Only a run that finds nothing to merge marks the repair clean, and refused groups do not
  // prevent it. A run with tasks sets no mark, so the next one plans again and confirms that
  // nothing is left.
  if (tasks.empty()) {
    if (Error err = markMusicRepairClean(ctx, env, kSplitStudioRepairName, planned->at)) {
      return err;
    }
    return report;
  }

  for (const auto& task : tasks) {
    std::vector<SplitAlbumGroupMerge> done;
    std::vector<std::string> marks;
    // marks is handed over by reference and filled by the function passed along with it, so it has
    // to live outside the lambda.
    Error err = runMusicRepairTask(ctx, env, marks, [&](const base::Context& c, sql::Tx& tx) {
      // A rerun of the task starts afresh.
      done.clear();
      marks.clear();
      for (const auto& ids : task) {
        auto merged = mergeSplitStudioAlbumGroupTx(c, tx, ids, marks);
        if (!merged) return merged.error();
        done.push_back(std::move(*merged));
      }
      return Error();
    });
    if (err) return err;
    // The report is changed only after the task has succeeded. Counting inside the task would add
    // the same group twice when the task is rerun.
    for (SplitAlbumGroupMerge& g : done) {
      if (!g.reason.empty()) {
        ++report.SkippedGroups;
        ++report.SkipReasons[g.reason];
      }
      // A group that was refused or dissolved inside its task merged no album, so it adds nothing
      // to the merge figures.
      if (g.albumsMerged > 0) {
        ++report.MergedGroups;
        report.AlbumsMerged += g.albumsMerged;
        report.TrackEdgesRepointed += g.trackEdges;
        report.TracksMerged += g.tracksMerged;
        // Moves the ids out of the result, so this has to stay the last use of g.
        report.MergedGroupIDs.push_back(std::move(g.ids));
      }
    }
  }
  return report;
}

}  // namespace orvane::graph
