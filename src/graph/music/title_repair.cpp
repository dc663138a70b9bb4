// The music title repairs (graph/music/title_repair.h): each plans on a read
// snapshot and writes in bounded tasks that read their rows again.
#include "graph/music/title_repair.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "base/text.h"
#include "base/time.h"
#include "graph/catalog/catalog_writer.h"
#include "graph/catalog/catalog_writes.h"
#include "graph/reports/merge.h"
#include "graph/scan/entity_chunk_writes.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"
#include "musicmeta/musicmeta.h"
#include "textnorm/textnorm.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {
namespace tr_detail {

// Stands between artist and title in an album's canonical name. The spaces belong to it, so a dash
// inside a word does not split a name.
constexpr std::string_view kAlbumDash = " \u2014 ";
constexpr std::string_view kTrackType = "music.track";
constexpr std::string_view kJournalRepair = "title_repair";

// The skip-marker names of the repairs.
constexpr std::string_view kTrackTitlesRepair = "track-titles";
constexpr std::string_view kAlbumTitlesRepair = "album-titles";
constexpr std::string_view kDuplicateTracksRepair = "duplicate-tracks";
constexpr std::string_view kLooseSinglesRepair = "loose-singles";
constexpr std::string_view kAlbumCanonicalNamesRepair = "album-canonical-names";

// What one task of each repair handles at most, so that it holds the
// writer lock for a few milliseconds: a track retitle is a read, a lookup
// and one update; an album retitle rewrites the album and, in one
// statement, its tracks (a dozen on a usual album); a merge moves every row
// naming the loser, a few dozen statements; a name normalisation is a read
// and one update.
constexpr std::size_t kTrackTitlesPerTask = 100;
constexpr std::size_t kAlbumsPerTask = 25;
// A budget rather than a hard limit: a group of duplicates is not split between tasks, so the last
// group put into a task can carry it past this number.
constexpr std::size_t kTrackMergesPerTask = 10;
// Also the size of a task in the name normalisation, where the changed albums of one page are
// written in one transaction.
constexpr std::size_t kCanonicalNamePage = 500;

// Only the title is read from each track: the plan cleans it and keeps the
// tracks whose title changes; their whole rows are read in the task.
constexpr std::string_view kLoadTrackTitlesSQL =
    "SELECT id,CASE WHEN json_valid(attrs) AND json_type(attrs,'$.title')='text' "
    "THEN json_extract(attrs,'$.title') END FROM entities WHERE type='music.track' "
    "ORDER BY canonical_name,id";
// Selects the name and the attrs in the order readEntity expects. An id that is gone, or is no
// longer a track, gives no row, which the task takes as a reason to skip it.
constexpr std::string_view kReadTrackSQL =
    "SELECT canonical_name,attrs FROM entities WHERE id=?1 AND type='music.track'";
// The lookup key is written with every rename so that name matching by key
// stays exact.
constexpr std::string_view kRenameEntitySQL =
    "UPDATE entities SET canonical_name=?1,lookup_key=?2,sort_name=?3,attrs=?4,updated_at=?5 "
    "WHERE id=?6";
// Leaves canonical_name and lookup_key alone, so it works for a track whose new name another track
// already holds. The parameters are numbered differently from those of the rename above.
constexpr std::string_view kRetitleEntitySQL =
    "UPDATE entities SET sort_name=?1,attrs=?2,updated_at=?3 WHERE id=?4";

// Read by both the album title repair and the loose-single repair. The whole attrs are needed
// because an album's title can come from its attrs or from its name.
constexpr std::string_view kLoadAlbumsSQL =
    "SELECT id,canonical_name,attrs FROM entities WHERE type='music.album' "
    "ORDER BY canonical_name,id";
constexpr std::string_view kReadAlbumSQL =
    "SELECT canonical_name,attrs FROM entities WHERE id=?1 AND type='music.album'";
// The expression matches the (type, json_extract(attrs,'$.albumId'), ...)
// index, as the statement of replaceAlbumTrackAttrsTx does.
constexpr std::string_view kAlbumIdTracksSQL =
    "SELECT id FROM entities WHERE type='music.track' AND json_extract(attrs,'$.albumId')=?1";
// A UNION rather than an OR, so that each half seeks its own index.
constexpr std::string_view kTracksForAlbumSQL =
    "SELECT e.id,e.canonical_name,e.sort_name,e.attrs FROM entities e "
    "WHERE e.type='music.track' AND e.id IN ("
    "SELECT r.to_entity_id FROM relationships r "
    "WHERE r.from_entity_id=?1 AND r.rel_type='music.has_track' "
    "UNION SELECT t.id FROM entities t "
    "WHERE t.type='music.track' AND json_extract(t.attrs,'$.albumId')=?1) "
    "ORDER BY e.sort_name,e.id";

// Every (file, role) holding two or more tracks, one grouped pass over the
// links, then the tracks of those groups through the (file_id, role,
// entity_id) index.
constexpr std::string_view kDuplicateGroupsSQL =
    "WITH dup(file_id,role) AS ("
    "SELECT fe.file_id,COALESCE(fe.role,'') FROM file_entities fe "
    "JOIN entities e ON e.id=fe.entity_id WHERE e.type='music.track' "
    "GROUP BY fe.file_id,COALESCE(fe.role,'') HAVING COUNT(DISTINCT fe.entity_id)>=2) "
    "SELECT DISTINCT d.file_id,d.role,fe.entity_id FROM dup d "
    "JOIN file_entities fe ON fe.file_id=d.file_id AND COALESCE(fe.role,'')=d.role "
    "JOIN entities e ON e.id=fe.entity_id AND e.type='music.track' "
    "ORDER BY d.file_id,d.role,fe.entity_id";
// A self edge counts once.
constexpr std::string_view kDuplicateTracksSQL =
    "SELECT e.id,e.canonical_name,e.sort_name,e.attrs,e.created_at,"
    "(SELECT COUNT(*) FROM relationships r WHERE r.from_entity_id=e.id)+"
    "(SELECT COUNT(*) FROM relationships r WHERE r.to_entity_id=e.id AND "
    "r.from_entity_id<>e.id) "
    "FROM entities e WHERE e.type='music.track' AND e.id IN ("
    "SELECT fe.entity_id FROM file_entities fe WHERE fe.file_id=?1 AND COALESCE(fe.role,'')=?2) "
    "ORDER BY e.created_at,e.id";

// The prefilters of the name normalisation: only these names are read, and
// the patterns decide.
constexpr std::string_view kSuspectAlbumNamesSQL =
    "SELECT id,canonical_name FROM entities WHERE type='music.album' AND id>?1 AND ("
    "canonical_name LIKE '%[source:%' OR "
    "canonical_name GLOB '*\u2014 [12][0-9][0-9][0-9] - *' OR "
    "canonical_name GLOB '[12][0-9][0-9][0-9] - *') "
    "ORDER BY id LIMIT ?2";
constexpr std::string_view kReadAlbumNameSQL =
    "SELECT canonical_name FROM entities WHERE id=?1 AND type='music.album'";
// Takes effect only while the album still has the name the new one was worked out from; otherwise
// no row is changed and the caller counts nothing.
constexpr std::string_view kRenameAlbumSQL =
    "UPDATE entities SET canonical_name=?1,lookup_key=?2 WHERE id=?3 AND canonical_name=?4";

// Drops a marker at the very end together with the spaces before it: "Joni — Blue [source:1a2b]"
// becomes "Joni — Blue". A marker with fewer than four hex digits, or with text after it, stays.
const RE2& sourceMarkerPattern() {
  static const RE2 re(R"(\s*\[source:[0-9a-fA-F]{4,}\]\s*$)");
  return re;
}

// The first group, the start of the name or the dash before the title, is put back by the
// replacement; the second, the year with its separator, is dropped. "Joni — 1971 - Blue" becomes
// "Joni — Blue", while "Joni — 1971" stays because no separator and space follow the year. A wider
// pattern also needs a wider kSuspectAlbumNamesSQL to see more names.
const RE2& folderYearPattern() {
  static const RE2 re("(^|\u2014 )((?:18|19|20)\\d{2}\\s*[-\u2013\u2014._]\\s+)");
  return re;
}

std::string stamp() { return base::FormatSecondsTime(now()); }

// The view points into s, so it must not be used after the JSON value is changed or destroyed.
std::string_view view(const boost::json::string& s) { return {s.data(), s.size()}; }

// attrs[key] when it is a text.
std::optional<std::string_view> textAttr(const base::JsonObject& attrs, std::string_view key) {
  const base::JsonValue* v = attrs.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return view(v->as_string());
}

// A missing member, one that is not a text and a blank text all read as "", so callers need a
// single test before they fall back to another source.
std::string trimmedTextAttr(const base::JsonObject& attrs, std::string_view key) {
  return std::string(base::TrimSpace(textAttr(attrs, key).value_or("")));
}

// The attrs object of stored text; NULL and text that is not a JSON object
// read as {}.
base::JsonObject decodeAttrs(const std::optional<std::string>& text) {
  if (!text) return {};
  auto parsed = base::ParseJson(*text);
  if (!parsed || !parsed->is_object()) return {};
  return std::move(parsed->as_object());
}

// --- what each repair changes, worked out alike in the plan and the task ---

// A polluted track title and what the track becomes.
struct TrackTitleFix {
  std::string from;  // attrs.title as stored
  std::string title;
  std::string attrsText;
  std::string sortName;
  std::string canonicalName;  // the candidate; the old name when none
};

// Gives nothing when the title is absent or not a text, when cleaning leaves nothing of it, or
// when it is clean already. The plan of repairPollutedTrackTitles applies the same conditions to
// the title alone, so a change to them belongs in both places. attrs is taken by value because the
// new title is written into it.
std::optional<TrackTitleFix> trackTitleFix(std::string_view canonicalName, base::JsonObject attrs) {
  const std::optional<std::string_view> raw = textAttr(attrs, "title");
  if (!raw) return std::nullopt;
  TrackTitleFix fix;
  // Copied before attrs["title"] is assigned below, since raw is a view into the very text that
  // the assignment replaces.
  fix.from = std::string(*raw);
  fix.title = musicmeta::CleanTrackTitle(fix.from);
  if (fix.title.empty() || fix.title == fix.from) return std::nullopt;
  attrs["title"] = fix.title;
  fix.attrsText = storedAttrsText(attrs);
  const int64_t trackNo = intMapAttr(attrs, "trackNo");
  fix.sortName = repairTrackSortName(intMapAttr(attrs, "disc"), trackNo, fix.title);
  const std::string albumId = trimmedTextAttr(attrs, "albumId");
  // The new name is built from the album id when the track has one. Otherwise everything up to the
  // last slash is kept: "inbox/Old" keeps "inbox/" and gets the padded number and the clean title
  // after it. A name without a slash stays as it is, and only title and sort name change.
  const std::size_t slash = canonicalName.rfind('/');
  if (!albumId.empty()) {
    fix.canonicalName = repairTrackCanonicalName(albumId, trackNo, fix.title);
  } else if (slash != std::string_view::npos) {
    fix.canonicalName =
        std::string(canonicalName.substr(0, slash + 1)) + repairTrackPad(trackNo) + fix.title;
  } else {
    fix.canonicalName = std::string(canonicalName);
  }
  // An empty candidate would rename the track to nothing; with the old name in its place the task
  // sees no rename to make.
  if (fix.canonicalName.empty()) fix.canonicalName = std::string(canonicalName);
  return fix;
}

// A polluted album title and what the album becomes.
struct AlbumTitleFix {
  std::string from;  // the title the album had
  std::string title;
  std::string attrsText;
  std::string canonicalName;
};

// The title is the trimmed attribute, or the one in the canonical name when that is blank. Because
// the comparison uses the trimmed text, spaces around an otherwise clean album title are no reason
// for a rewrite, unlike in trackTitleFix, which compares the text as stored.
std::optional<AlbumTitleFix> albumTitleFix(std::string_view canonicalName, base::JsonObject attrs) {
  AlbumTitleFix fix;
  fix.from = trimmedTextAttr(attrs, "title");
  if (fix.from.empty()) fix.from = titleFromAlbumCanonical(canonicalName);
  fix.title = musicmeta::CleanAlbumTitle(fix.from, canonicalName);
  // When cleaning leaves nothing of the attribute's title, the title inside the canonical name
  // gets a try, unless it is the same text and would fail the same way.
  if (fix.title.empty()) {
    const std::string fromName = titleFromAlbumCanonical(canonicalName);
    if (fromName != fix.from) fix.title = musicmeta::CleanAlbumTitle(fromName, canonicalName);
  }
  if (fix.title.empty() || fix.title == fix.from) return std::nullopt;
  attrs["title"] = fix.title;
  fix.attrsText = storedAttrsText(attrs);
  fix.canonicalName = repairedAlbumCanonicalName(canonicalName, attrs, fix.title);
  return fix;
}

// The title of an album as the loose-single repair reads it, when that
// title is missing.
std::optional<std::string> untitledAlbumTitle(std::string_view canonicalName,
                                              const base::JsonObject& attrs) {
  // A title attribute that is present but blank counts as the title and therefore as missing; the
  // canonical name is asked only when there is no text attribute. The result can be an engaged
  // optional holding "", so callers test the optional and not the text.
  const std::optional<std::string_view> raw = textAttr(attrs, "title");
  std::string title =
      raw ? std::string(base::TrimSpace(*raw)) : titleFromAlbumCanonical(canonicalName);
  if (!repairAlbumTitleIsMissing(title)) return std::nullopt;
  return title;
}

// The title a loose single album takes from its one track; "" when the
// track offers none.
std::string singleTitle(const MusicAlbumTrackRow& track) {
  // Prefers the track's title attribute to the last part of its canonical name. A title that would
  // itself count as missing for an album is refused, since the album would still be untitled after
  // taking it and be planned again on the next run.
  const base::JsonObject attrs = decodeAttrs(track.attrs);
  std::string title = musicmeta::CleanTrackTitle(trimmedTextAttr(attrs, "title"));
  if (title.empty()) {
    title = musicmeta::CleanTrackTitle(titleFromTrackCanonical(track.canonicalName));
  }
  if (title.empty() || repairAlbumTitleIsMissing(title)) return "";
  return title;
}

// --- reads inside a task ---

struct EntityNow {
  std::string canonicalName;
  std::optional<std::string> attrs;
};

// Keeps three outcomes apart: an error, an empty optional when no row matches, and the row.
// Callers test the result first and the optional second, and skip an entity that has vanished
// since the plan rather than fail on it.
base::Result<std::optional<EntityNow>> readEntity(const base::Context& ctx, sql::Executor& tx,
                                                  std::string_view query, std::string_view id) {
  EntityNow row;
  Error err = tx.QueryRow(ctx, query, {id}, [&row](const sql::Row& r) {
    row.canonicalName = r.Text(0);
    row.attrs = r.OptText(1);
    return Error();
  });
  if (base::Is(err, sql::kErrNoRows)) return std::optional<EntityNow>();
  if (err) return err;
  return std::optional<EntityNow>(std::move(row));
}

// Renames the album and gives its tracks the title, marking both.
Error retitleAlbumTx(const base::Context& ctx, sql::Tx& tx, std::string_view id,
                     std::string_view canonicalName, std::string_view title,
                     std::string_view attrsText, std::vector<std::string>& marks) {
  // Finds the tracks whose albumId attribute names the album, so that they can be marked with it.
  // A track tied to the album by an edge alone is not among them.
  auto tracks = queryEntityIDs(ctx, tx, kAlbumIdTracksSQL, {id});
  if (!tracks) return tracks.error();
  if (Error err = replaceAlbumTrackAttrsTx(ctx, tx, id, "", title)) return err;
  // The title doubles as the album's sort name. The lookup key is computed from the same canonical
  // name that is stored beside it, so the two cannot drift apart.
  if (Error err = execError(tx.Exec(
          ctx, kRenameEntitySQL,
          {canonicalName, textnorm::LookupKey(canonicalName), title, attrsText, stamp(), id}))) {
    return err;
  }
  marks.emplace_back(id);
  marks.insert(marks.end(), tracks->begin(), tracks->end());
  return Error();
}

// --- the task loop ---

// Item ranges [begin, end) of one task each.
using Slices = std::vector<std::pair<std::size_t, std::size_t>>;

// [0, count) in slices of at most per items.
Slices evenSlices(std::size_t count, std::size_t per) {
  // For 250 items at 100 a task this gives [0,100), [100,200) and [200,250); for no items it gives
  // no slice. per must be above zero, or begin would not advance.
  Slices out;
  for (std::size_t begin = 0; begin < count; begin += per) {
    out.emplace_back(begin, std::min(count, begin + per));
  }
  return out;
}

// Runs fn over each slice, one task each, in order. What a run of fn keeps
// in its Pending (reset before each run, since a task may run again) is
// handed to commit once the task committed.
template <typename Pending>
Error runSlices(const base::Context& ctx, const MusicRepairEnv& env, const Slices& slices,
                const std::function<Error(const base::Context&, sql::Tx&, std::size_t, std::size_t,
                                          std::vector<std::string>&, Pending&)>& fn,
                const std::function<void(Pending&)>& commit) {
  // The first failing slice ends the loop. Slices before it stay committed and have already been
  // handed to commit, so the report matches what was written even when the repair returns an
  // error.
  for (const auto& [first, last] : slices) {
    // Copies the lambda can capture: clang 14 cannot capture a binding.
    const std::size_t begin = first, end = last;
    std::vector<std::string> marks;
    Pending pending{};
    Error err = runMusicRepairTask(ctx, env, marks, [&](const base::Context& c, sql::Tx& tx) {
      // marks lives outside the task, so without the reset a second run would add its ids to those
      // of a run that was rolled back.
      marks.clear();
      pending = Pending{};
      return fn(c, tx, begin, end, marks, pending);
    });
    if (err) return err;
    commit(pending);
  }
  return Error();
}

}  // namespace tr_detail
}  // namespace

// --- pure helpers ---

std::string titleFromTrackCanonical(std::string_view canonicalName) {
  // Takes the text after the last slash and keeps a track number in it: "album-1/03 Carey" gives
  // "03 Carey". A name ending in a slash gives "", and singleTitle cleans whatever comes back.
  const std::size_t slash = canonicalName.rfind('/');
  if (slash == std::string_view::npos) return std::string(base::TrimSpace(canonicalName));
  return std::string(base::TrimSpace(canonicalName.substr(slash + 1)));
}

// The artist comes from attrs or, when that is blank, from the old name before its first dash:
// "Joni Mitchell — Blue" gives "Joni Mitchell". Without a dash the artist stays empty and the name
// is built with no artist to go by.
std::string repairedAlbumCanonicalName(std::string_view oldCanonicalName,
                                       const base::JsonObject& attrs, std::string_view title) {
  std::string artist = tr_detail::trimmedTextAttr(attrs, "artist");
  if (artist.empty()) {
    const std::size_t at = oldCanonicalName.find(tr_detail::kAlbumDash);
    if (at != std::string_view::npos) {
      artist = std::string(base::TrimSpace(oldCanonicalName.substr(0, at)));
    }
  }
  return repairAlbumCanonicalName(artist, title);
}

// Missing means blank, the placeholder compared by its lookup key, or a text of which cleaning
// leaves nothing. The title is passed as its own canonical name in that last test because no album
// is at hand here.
bool repairAlbumTitleIsMissing(std::string_view title) {
  const std::string_view trimmed = base::TrimSpace(title);
  if (trimmed.empty()) return true;
  if (textnorm::LookupKey(trimmed) == "unknown album") return true;
  return musicmeta::CleanAlbumTitle(trimmed, trimmed).empty();
}

// The lower rank survives a merge. A missing album weighs more than everything else together: a
// track with an album but no usable title ranks 5, one with a title but no album 20, or 18 when
// its name starts with "file:". That prefix therefore only decides between tracks that are
// otherwise level.
int64_t duplicateTrackRank(const base::JsonObject& attrs, std::string_view canonicalName) {
  int64_t rank = 0;
  if (repairAlbumTitleIsMissing(tr_detail::trimmedTextAttr(attrs, "album"))) rank += 20;
  if (musicmeta::CleanTrackTitle(tr_detail::trimmedTextAttr(attrs, "title")).empty()) rank += 5;
  if (canonicalName.starts_with("file:")) rank -= 2;
  return rank;
}

// Reads a number however it was stored: 7, 7.9 and " +7 " all give 7. Anything unreadable, such as
// "7/12", gives 0, so callers cannot tell a missing number from a stored zero.
int64_t intMapAttr(const base::JsonObject& attrs, std::string_view key) {
  const base::JsonValue* v = attrs.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) {
    const uint64_t u = v->as_uint64();
    // Saturates, as the branch for doubles does, instead of wrapping to a negative number.
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (v->is_double()) {
    const double d = std::trunc(v->as_double());
    if (std::isnan(d)) return 0;
    // 2^63 is exactly representable; anything at or beyond it saturates.
    if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    // Converting a double outside the range of int64_t is undefined, so both ends are cut off
    // before the cast; infinities end here or one line above.
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  if (!v->is_string()) return 0;
  std::string_view text = base::TrimSpace(tr_detail::view(v->as_string()));
  // from_chars takes a minus sign but no plus sign.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // With the plus sign gone, from_chars would read the rest of "+-5" as -5, so a second sign
    // makes the text unreadable.
    if (text.starts_with('-') || text.starts_with('+')) return 0;
  }
  if (text.empty()) return 0;
  int64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  // The whole text has to be a number. One too large for int64_t also gives 0 here, whereas a
  // stored JSON number of that size saturates.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return out;
}

// Both rules apply in one call: "Joni — 1971 - Blue [source:1a2b]" becomes "Joni — Blue". A name
// that is nothing but a marker becomes "", which callers must not store; the normalisation below
// skips it in the plan and in the task.
std::string normalizedAlbumCanonicalName(std::string_view canonicalName) {
  std::string out(canonicalName);
  RE2::GlobalReplace(&out, tr_detail::sourceMarkerPattern(), "");
  RE2::GlobalReplace(&out, tr_detail::folderYearPattern(), "\\1");
  return out;
}

// --- readers ---

base::Result<std::vector<MusicAlbumTrackRow>> repairTracksForAlbumTx(const base::Context& ctx,
                                                                     sql::Executor& db,
                                                                     std::string_view albumId) {
  std::vector<MusicAlbumTrackRow> out;
  // A track belongs to the album through a has_track edge or through its albumId attribute. One
  // with both comes back once, so the loose-single repair can take a size of one to mean a single
  // track.
  Error err = db.Query(ctx, tr_detail::kTracksForAlbumSQL, {albumId}, [&out](const sql::Row& r) {
    out.push_back(MusicAlbumTrackRow{r.Text(0), r.Text(1), r.Text(2), r.OptText(3)});
    return Error();
  });
  if (err) return err;
  return out;
}

base::Result<std::vector<RepairTrackDup>> duplicateTracksForFileRoleTx(const base::Context& ctx,
                                                                       sql::Executor& db,
                                                                       std::string_view fileId,
                                                                       std::string_view role) {
  std::vector<RepairTrackDup> out;
  Error err =
      db.Query(ctx, tr_detail::kDuplicateTracksSQL, {fileId, role}, [&out](const sql::Row& r) {
        // Keeps the attrs twice: the stored text goes into the journal unchanged, the decoded
        // object serves the ranking and the album lookup. The rows arrive by creation time and id,
        // an order the later stable sort relies on for ties.
        RepairTrackDup d;
        d.id = r.Text(0);
        d.canonicalName = r.Text(1);
        d.sortName = r.Text(2);
        d.attrsJSON = r.OptText(3);
        d.created = r.Text(4);
        d.edges = r.Int(5);
        d.attrs = tr_detail::decodeAttrs(d.attrsJSON);
        out.push_back(std::move(d));
        return Error();
      });
  if (err) return err;
  return out;
}

// --- polluted track titles ---

namespace {
namespace tr_detail {

struct PlannedTrackTitle {
  std::string id;
  std::string from;  // the title the plan cleaned
};

}  // namespace tr_detail
}  // namespace

// Keeps only ids and old titles from the snapshot and works out each fix anew in its task. Rows
// that vanished or were retitled in between are skipped and not counted.
Error repairPollutedTrackTitles(const base::Context& ctx, const MusicRepairEnv& env,
                                MusicArtistRepairReport& report) {
  using tr_detail::PlannedTrackTitle;
  std::vector<PlannedTrackTitle> plan;
  auto planned = planMusicRepair(
      ctx, env, tr_detail::kTrackTitlesRepair, [&](const base::Context& c, sql::Executor& snap) {
        plan.clear();
        return snap.Query(c, tr_detail::kLoadTrackTitlesSQL, {}, [&plan](const sql::Row& r) {
          // NULL stands for attrs that are not valid JSON or a title that is not a text; such
          // tracks are left as they are.
          if (r.IsNull(1)) return Error();
          const std::string_view title = r.TextView(1);
          const std::string clean = musicmeta::CleanTrackTitle(title);
          if (!clean.empty() && clean != title) {
            // The title is copied because a view of a column is good only until the query steps to
            // its next row.
            plan.push_back(PlannedTrackTitle{r.Text(0), std::string(title)});
          }
          return Error();
        });
      });
  if (!planned) return planned.error();
  if (planned->clean) return Error();
  // A marker is stored only when the plan finds nothing to do. A run that changes rows leaves
  // none, so the next run plans again and confirms that nothing is left.
  if (plan.empty()) {
    return markMusicRepairClean(ctx, env, tr_detail::kTrackTitlesRepair, planned->at);
  }

  return tr_detail::runSlices<int64_t>(
      ctx, env, tr_detail::evenSlices(plan.size(), tr_detail::kTrackTitlesPerTask),
      [&](const base::Context& c, sql::Tx& tx, std::size_t begin, std::size_t end,
          std::vector<std::string>& marks, int64_t& changed) -> Error {
        const std::string now = tr_detail::stamp();
        for (std::size_t i = begin; i < end; ++i) {
          const PlannedTrackTitle& p = plan[i];
          auto row = tr_detail::readEntity(c, tx, tr_detail::kReadTrackSQL, p.id);
          if (!row) return row.error();
          if (!*row) continue;
          auto fix = tr_detail::trackTitleFix((*row)->canonicalName,
                                              tr_detail::decodeAttrs((*row)->attrs));
          // A title written since the plan is that writer's to keep.
          if (!fix || fix->from != p.from) continue;
          bool rename = fix->canonicalName != (*row)->canonicalName;
          if (rename) {
            // The lookup runs in the task's transaction and sees renames made earlier in it. When
            // two tracks clean to the same name, the first takes it and the second finds it held,
            // keeps its old canonical name and gets just the new title and sort name.
            auto holder =
                findEntityByTypeAndCanonicalTx(c, tx, tr_detail::kTrackType, fix->canonicalName);
            if (!holder) return holder.error();
            if (*holder && **holder != p.id) rename = false;
          }
          Error err;
          if (rename) {
            err = execError(tx.Exec(c, tr_detail::kRenameEntitySQL,
                                    {fix->canonicalName, textnorm::LookupKey(fix->canonicalName),
                                     fix->sortName, fix->attrsText, now, p.id}));
          }
          if (!rename || err) {
            // A rename that fails (as when the name clashes after all)
            // falls back to the title and sort name alone.
            Error retitled = execError(tx.Exec(c, tr_detail::kRetitleEntitySQL,
                                               {fix->sortName, fix->attrsText, now, p.id}));
            // When both statements fail, the rename's error is returned, as it came first and is
            // the likelier cause.
            if (retitled) return err ? err : retitled;
          }
          // A track that got its title without the new canonical name counts as repaired too.
          ++changed;
          marks.push_back(p.id);
        }
        return Error();
      },
      [&](int64_t& changed) { report.pollutedTrackTitles += changed; });
}

// --- polluted album titles ---

namespace {
namespace tr_detail {

struct PlannedAlbumTitle {
  std::string id;
  std::string from;  // the title the plan cleaned
};

}  // namespace tr_detail
}  // namespace

Error repairPollutedAlbumTitles(const base::Context& ctx, const MusicRepairEnv& env,
                                MusicArtistRepairReport& report) {
  using tr_detail::PlannedAlbumTitle;
  std::vector<PlannedAlbumTitle> plan;
  auto planned = planMusicRepair(
      ctx, env, tr_detail::kAlbumTitlesRepair, [&](const base::Context& c, sql::Executor& snap) {
        plan.clear();
        return snap.Query(c, tr_detail::kLoadAlbumsSQL, {}, [&plan](const sql::Row& r) {
          // Works out the whole fix but keeps the old title alone: the new texts depend on the
          // name and attrs the task will read, which may have changed by then.
          auto fix = tr_detail::albumTitleFix(r.TextView(1), tr_detail::decodeAttrs(r.OptText(2)));
          if (fix) plan.push_back(PlannedAlbumTitle{r.Text(0), std::move(fix->from)});
          return Error();
        });
      });
  if (!planned) return planned.error();
  if (planned->clean) return Error();
  if (plan.empty()) {
    return markMusicRepairClean(ctx, env, tr_detail::kAlbumTitlesRepair, planned->at);
  }

  return tr_detail::runSlices<int64_t>(
      ctx, env, tr_detail::evenSlices(plan.size(), tr_detail::kAlbumsPerTask),
      [&](const base::Context& c, sql::Tx& tx, std::size_t begin, std::size_t end,
          std::vector<std::string>& marks, int64_t& changed) -> Error {
        for (std::size_t i = begin; i < end; ++i) {
          const PlannedAlbumTitle& p = plan[i];
          auto row = tr_detail::readEntity(c, tx, tr_detail::kReadAlbumSQL, p.id);
          if (!row) return row.error();
          if (!*row) continue;
          auto fix = tr_detail::albumTitleFix((*row)->canonicalName,
                                              tr_detail::decodeAttrs((*row)->attrs));
          // Skips an album whose title was cleaned or rewritten after the plan. from can stem from
          // the canonical name, so a rename of an album without a title attribute is noticed as
          // well.
          if (!fix || fix->from != p.from) continue;
          if (Error err = tr_detail::retitleAlbumTx(c, tx, p.id, fix->canonicalName, fix->title,
                                                    fix->attrsText, marks)) {
            return err;
          }
          ++changed;
        }
        return Error();
      },
      [&](int64_t& changed) { report.pollutedAlbumTitles += changed; });
}

// --- duplicate tracks by file ---

namespace {
namespace tr_detail {

// One (file, role) with two or more tracks, as the plan read it.
struct PlannedDuplicateGroup {
  std::string fileId;
  std::string role;
  std::vector<std::string> trackIds;  // ascending
};

// The merges of one task: loser to survivor.
using Merges = std::map<std::string, std::string, std::less<>>;

// The entity id now stands for after the merges made so far.
std::string mergedInto(const Merges& done, const Merges& pending, std::string id) {
  // Follows chains across both maps: with a merged into b by an earlier task and b into c by this
  // one, a leads to c. Each merge allows one hop, so the bound is enough for the longest chain and
  // ends the loop even if the maps ever formed a circle.
  for (std::size_t hops = 0; hops <= done.size() + pending.size(); ++hops) {
    auto p = pending.find(id);
    if (p != pending.end()) {
      id = p->second;
      continue;
    }
    auto d = done.find(id);
    if (d == done.end()) break;
    id = d->second;
  }
  return id;
}

}  // namespace tr_detail
}  // namespace

// Files often share their duplicates, so a merge for one group changes the groups planned after
// it. The repair carries its own merges along to tell those changes from ones made by others, and
// leaves a group alone when its links differ in another way.
Error repairDuplicateTracksByFile(const base::Context& ctx, const MusicRepairEnv& env,
                                  MusicArtistRepairReport& report) {
  using tr_detail::PlannedDuplicateGroup;
  std::vector<PlannedDuplicateGroup> plan;
  auto planned = planMusicRepair(
      ctx, env, tr_detail::kDuplicateTracksRepair,
      [&](const base::Context& c, sql::Executor& snap) {
        plan.clear();
        return snap.Query(c, tr_detail::kDuplicateGroupsSQL, {}, [&plan](const sql::Row& r) {
          const std::string_view file = r.TextView(0);
          const std::string_view role = r.TextView(1);
          // The query sorts by file and role, so a group's rows arrive together and comparing with
          // the last group is enough.
          if (plan.empty() || plan.back().fileId != file || plan.back().role != role) {
            plan.push_back(PlannedDuplicateGroup{std::string(file), std::string(role), {}});
          }
          plan.back().trackIds.push_back(r.Text(2));
          return Error();
        });
      });
  if (!planned) return planned.error();
  if (planned->clean) return Error();
  if (plan.empty()) {
    return markMusicRepairClean(ctx, env, tr_detail::kDuplicateTracksRepair, planned->at);
  }

  struct Pending {
    int64_t merged = 0;
    // Kept apart from done until the commit: a task that is rolled back has merged nothing, and
    // its entries would send later groups to survivors that took nothing over.
    tr_detail::Merges merges;
  };
  // Groups to a task until their merges reach the budget.
  tr_detail::Slices slices;
  std::size_t merges = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    // The budget is checked before a group is added. Groups of five tracks cost four merges each,
    // so three of them share a task with twelve merges and the fourth starts the next one.
    if (slices.empty() || merges >= tr_detail::kTrackMergesPerTask) {
      slices.emplace_back(i, i);
      merges = 0;
    }
    slices.back().second = i + 1;
    merges += plan[i].trackIds.size() - 1;
  }
  tr_detail::Merges done;  // the merges of the tasks committed so far
  return tr_detail::runSlices<Pending>(
      ctx, env, slices,
      [&](const base::Context& c, sql::Tx& tx, std::size_t begin, std::size_t end,
          std::vector<std::string>& marks, Pending& pending) -> Error {
        for (std::size_t i = begin; i < end; ++i) {
          const PlannedDuplicateGroup& g = plan[i];
          auto tracks = duplicateTracksForFileRoleTx(c, tx, g.fileId, g.role);
          if (!tracks) return tracks.error();
          // An earlier merge may have joined all the tracks of this file already, which leaves
          // nothing to choose between.
          if (tracks->size() < 2) continue;
          // The group as planned, with the tracks merged since read as
          // their survivors: any other change of its links skips it.
          std::set<std::string> expected;
          // With {a, b, c} planned and a merged into b since, the set becomes {b, c}, which is
          // what the links should now show. A track linked or unlinked by another writer makes the
          // sets differ.
          for (const std::string& id : g.trackIds) {
            expected.insert(tr_detail::mergedInto(done, pending.merges, id));
          }
          std::set<std::string> current;
          for (const RepairTrackDup& t : *tracks) current.insert(t.id);
          if (current != expected) continue;

          std::vector<int64_t> rank;
          rank.reserve(tracks->size());
          for (const RepairTrackDup& t : *tracks) {
            rank.push_back(duplicateTrackRank(t.attrs, t.canonicalName));
          }
          std::vector<std::size_t> order(tracks->size());
          for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
          // The lower rank comes first, then more edges, then the earlier creation time. A track
          // of rank 0 with one edge thus beats one of rank 20 with nine. Tracks equal in all three
          // keep the query's order by id, so the choice does not depend on chance.
          std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const RepairTrackDup& ta = (*tracks)[a];
            const RepairTrackDup& tb = (*tracks)[b];
            if (rank[a] != rank[b]) return rank[a] < rank[b];
            if (ta.edges != tb.edges) return ta.edges > tb.edges;
            return ta.created < tb.created;
          });
          const RepairTrackDup& survivor = (*tracks)[order.front()];
          for (std::size_t k = 1; k < order.size(); ++k) {
            const RepairTrackDup& loser = (*tracks)[order[k]];
            // Records the loser's name and attrs as they were read before the merge, since its
            // entity row is not there to be read afterwards.
            MusicRepairJournalEntry entry{.repair = std::string(tr_detail::kJournalRepair),
                                          .action = "merge",
                                          .entityId = loser.id,
                                          .entityType = std::string(tr_detail::kTrackType),
                                          .name = loser.canonicalName,
                                          .attrsBefore = loser.attrsJSON,
                                          .survivorId = survivor.id,
                                          .detail = "duplicate track of one file and role",
                                          .at = now()};
            // The entry and the merge share one transaction, so neither can be stored without the
            // other.
            if (Error err = appendMusicRepairJournalTx(c, tx, entry)) return err;
            if (Error err = mergeEntityTx(c, tx, loser.id, survivor.id)) return err;
            // Noted at once rather than at the end of the task, because the next group of the same
            // task may name this loser.
            pending.merges[loser.id] = survivor.id;
            ++pending.merged;
            marks.push_back(loser.id);
            // The loser's album lost a track edge to the survivor's.
            std::string album = tr_detail::trimmedTextAttr(loser.attrs, "albumId");
            if (!album.empty()) marks.push_back(std::move(album));
          }
          // Marked once after the loop, even if several losers went into it, and followed by the
          // album it belongs to.
          marks.push_back(survivor.id);
          std::string album = tr_detail::trimmedTextAttr(survivor.attrs, "albumId");
          if (!album.empty()) marks.push_back(std::move(album));
        }
        return Error();
      },
      [&](Pending& pending) {
        report.duplicateTracks += pending.merged;
        // Runs after the commit and before the next slice starts, so later tasks resolve their
        // planned ids through these merges.
        for (auto& [loser, survivor] : pending.merges) done[loser] = survivor;
      });
}

// --- loose single albums ---

namespace {
namespace tr_detail {

struct PlannedLooseSingle {
  std::string id;
  std::string from;     // the missing title the plan read
  std::string trackId;  // the album's one track
};

}  // namespace tr_detail
}  // namespace

// An untitled album with exactly one track takes that track's title and is flagged as a single.
// The plan records the missing title and the track, and the task goes on only if both are still
// the same.
Error repairLooseSingleAlbums(const base::Context& ctx, const MusicRepairEnv& env,
                              MusicArtistRepairReport& report) {
  using tr_detail::PlannedLooseSingle;
  std::vector<PlannedLooseSingle> plan;
  auto planned = planMusicRepair(
      ctx, env, tr_detail::kLooseSinglesRepair, [&](const base::Context& c, sql::Executor& snap) {
        plan.clear();
        // Collected first, so that the track lookups run after the album query has finished and
        // not from inside its row callback.
        std::vector<PlannedLooseSingle> untitled;
        Error err = snap.Query(c, tr_detail::kLoadAlbumsSQL, {}, [&untitled](const sql::Row& r) {
          auto from =
              tr_detail::untitledAlbumTitle(r.TextView(1), tr_detail::decodeAttrs(r.OptText(2)));
          if (from) untitled.push_back(PlannedLooseSingle{r.Text(0), std::move(*from), {}});
          return Error();
        });
        if (err) return err;
        // Only untitled albums are looked at further, each through the
        // relationship and albumId indexes.
        for (PlannedLooseSingle& p : untitled) {
          auto tracks = repairTracksForAlbumTx(c, snap, p.id);
          if (!tracks) return tracks.error();
          // An album with no track or with several is left untitled, as is one whose track has no
          // title to offer.
          if (tracks->size() != 1 || tr_detail::singleTitle(tracks->front()).empty()) continue;
          p.trackId = tracks->front().id;
          plan.push_back(std::move(p));
        }
        return Error();
      });
  if (!planned) return planned.error();
  if (planned->clean) return Error();
  if (plan.empty()) {
    return markMusicRepairClean(ctx, env, tr_detail::kLooseSinglesRepair, planned->at);
  }

  return tr_detail::runSlices<int64_t>(
      ctx, env, tr_detail::evenSlices(plan.size(), tr_detail::kAlbumsPerTask),
      [&](const base::Context& c, sql::Tx& tx, std::size_t begin, std::size_t end,
          std::vector<std::string>& marks, int64_t& changed) -> Error {
        for (std::size_t i = begin; i < end; ++i) {
          const PlannedLooseSingle& p = plan[i];
          auto row = tr_detail::readEntity(c, tx, tr_detail::kReadAlbumSQL, p.id);
          if (!row) return row.error();
          if (!*row) continue;
          base::JsonObject attrs = tr_detail::decodeAttrs((*row)->attrs);
          auto from = tr_detail::untitledAlbumTitle((*row)->canonicalName, attrs);
          if (!from || *from != p.from) continue;
          auto tracks = repairTracksForAlbumTx(c, tx, p.id);
          if (!tracks) return tracks.error();
          // A second track added since the plan, or another one in its place, means the album is
          // no longer the single that was planned.
          if (tracks->size() != 1 || tracks->front().id != p.trackId) continue;
          const std::string title = tr_detail::singleTitle(tracks->front());
          if (title.empty()) continue;
          attrs["title"] = title;
          attrs["single"] = true;
          // The name is built from the new title and the album's artist, which comes from the old
          // canonical name when attrs has none.
          const std::string name = repairedAlbumCanonicalName((*row)->canonicalName, attrs, title);
          if (Error err = tr_detail::retitleAlbumTx(c, tx, p.id, name, title,
                                                    storedAttrsText(attrs), marks)) {
            return err;
          }
          ++changed;
        }
        return Error();
      },
      [&](int64_t& changed) { report.looseSingleAlbums += changed; });
}

// --- album canonical name normalisation ---

base::Result<int64_t> NormalizeMusicAlbumCanonicalNames(const base::Context& ctx,
                                                        const MusicRepairEnv& env) {
  // Per page of suspect names (by id), the albums whose name changes.
  std::vector<std::vector<std::string>> pages;
  // Pages through the suspect names on one snapshot and keeps the ids that need a change. Each
  // task then normalises the name it reads itself, so a rename made in the meantime is respected.
  auto planned = planMusicRepair(
      ctx, env, tr_detail::kAlbumCanonicalNamesRepair,
      [&](const base::Context& c, sql::Executor& snap) {
        pages.clear();
        // Paging goes by id: the empty text sorts before every other one, so the first page starts
        // at the lowest id.
        std::string last;
        for (;;) {
          // A long scan can be cancelled between two pages.
          if (c.Done()) return c.Err();
          std::vector<std::string> changed;
          std::size_t read = 0;
          Error err = snap.Query(c, tr_detail::kSuspectAlbumNamesSQL,
                                 {last, static_cast<int64_t>(tr_detail::kCanonicalNamePage)},
                                 [&](const sql::Row& r) {
                                   ++read;
                                   // Advances on every row, including names that turn out fine; if
                                   // it moved only on changed ones, a full page without any would
                                   // be read again and again.
                                   last = r.Text(0);
                                   const std::string_view name = r.TextView(1);
                                   const std::string normal = normalizedAlbumCanonicalName(name);
                                   if (!normal.empty() && normal != name) changed.push_back(last);
                                   return Error();
                                 });
          if (err) return err;
          if (!changed.empty()) pages.push_back(std::move(changed));
          // A page that is not full is the last. With exactly 1000 suspect names, two full pages
          // are followed by an empty third that ends the loop.
          if (read < tr_detail::kCanonicalNamePage) return Error();
        }
      });
  if (!planned) return planned.error();
  if (planned->clean) return int64_t{0};
  if (pages.empty()) {
    if (Error err =
            markMusicRepairClean(ctx, env, tr_detail::kAlbumCanonicalNamesRepair, planned->at)) {
      return err;
    }
    return int64_t{0};
  }

  int64_t total = 0;
  Error err = tr_detail::runSlices<int64_t>(
      ctx, env, tr_detail::evenSlices(pages.size(), 1),
      [&](const base::Context& c, sql::Tx& tx, std::size_t begin, std::size_t,
          std::vector<std::string>& marks, int64_t& changed) -> Error {
        for (const std::string& id : pages[begin]) {
          std::string name;
          Error read = tx.QueryRow(c, tr_detail::kReadAlbumNameSQL, {id}, [&](const sql::Row& r) {
            name = r.Text(0);
            return Error();
          });
          if (base::Is(read, sql::kErrNoRows)) continue;
          if (read) return read;
          const std::string normal = normalizedAlbumCanonicalName(name);
          // The name may have been normalised or replaced since the plan, in which case nothing is
          // left to do for this album.
          if (normal.empty() || normal == name) continue;
          auto res = tx.Exec(c, tr_detail::kRenameAlbumSQL,
                             {normal, textnorm::LookupKey(normal), id, name});
          if (!res) return res.error();
          // Counts and marks follow the rows really changed, so an update that matched nothing is
          // neither reported nor marked.
          changed += res->rowsAffected;
          if (res->rowsAffected > 0) marks.push_back(id);
        }
        return Error();
      },
      [&](int64_t& changed) { total += changed; });
  if (err) return err;
  return total;
}

}  // namespace orvane::graph
