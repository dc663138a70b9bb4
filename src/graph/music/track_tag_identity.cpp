// The track tag identity repair (graph/music/track_tag_identity.h): reading
// the identity tags of one row, the evidence and corrections of every file,
// the plan of the differing files and tracks, and their write tasks.
#include "graph/music/track_tag_identity.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "core/evidence.h"
#include "graph/catalog/catalog.h"
#include "graph/evidence/evidence.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"
#include "musicmeta/musicmeta.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {
namespace tti_detail {

constexpr std::string_view kRepairName = "track-tag-identities";
constexpr std::string_view kExtractedContainer = "tag.musicbrainz";
constexpr std::string_view kRecordingKey = "musicbrainz_recordingid";
constexpr std::string_view kTrackKey = "musicbrainz_trackid";
constexpr std::string_view kReleaseTrackKey = "musicbrainz_releasetrackid";
constexpr std::string_view kRecordingProvider = "musicbrainz.recording";
constexpr std::string_view kReleaseTrackProvider = "musicbrainz.release_track";
constexpr std::string_view kTagSource = "embedded_tag";
constexpr std::string_view kIdentifierSource = "external_ids";
// Stored with the claims whose source is "embedded_tag"; a claim with source "external_ids" is
// written with confidence 1.
constexpr double kTagConfidence = 0.95;
constexpr std::string_view kRecordingPage = "https://musicbrainz.org/recording/";

// Files per task: each rewrites at most three rows of a file.
constexpr std::size_t kFilesPerTask = 200;
// Tracks per task: a few claims each, every claim elected on its own.
constexpr std::size_t kTracksPerTask = 100;

// Every identity tag row of the catalogue in insertion order: the three
// normalised keys, and the raw rows whose key holds "musicbrainz" or begins
// with "TXX" (ID3 free-text frames), both in any letter case. The exact
// rules are applied again to each row read.
constexpr std::string_view kIdentityTagsSQL =
    "SELECT source_file_id,container,key,value_text,provenance_id,subject_type,subject_id "
    "FROM media_tags WHERE source_file_id IS NOT NULL AND ("
    "(container='tag.musicbrainz' AND key IN "
    "('musicbrainz_recordingid','musicbrainz_trackid','musicbrainz_releasetrackid')) OR "
    "(lower(container) GLOB 'tag.raw*' AND "
    "(instr(lower(key),'musicbrainz')>0 OR lower(key) GLOB 'txx*'))) "
    "ORDER BY rowid";
// The link is many to many here: a file can name several tracks and a track several files, so the
// plan unites the identifiers of all linked files per track.
constexpr std::string_view kTrackLinksSQL =
    "SELECT fe.file_id,fe.entity_id FROM file_entities fe JOIN entities e ON e.id=fe.entity_id "
    "WHERE e.type='music.track'";
// The status is read but not filtered on, because a rejected claim must still be seen: it blocks
// the insertion of the same recording as the track's identifier.
constexpr std::string_view kAllClaimsSQL =
    "SELECT entity_id,id,provider,external_id,source,status FROM identity_claims "
    "WHERE provider IN ('musicbrainz.recording','musicbrainz.release_track')";
constexpr std::string_view kAllIdentifiersSQL =
    "SELECT entity_id,external_id FROM external_ids WHERE provider='musicbrainz.recording'";

// The current normalised identity rows of the files in ?1 (a JSON list);
// a file that is gone gives no row, one without such tags a row of NULLs.
constexpr std::string_view kCurrentTagsSQL =
    "SELECT f.id,t.key,t.value_text,t.provenance_id,t.subject_type,t.subject_id "
    "FROM files f LEFT JOIN media_tags t ON t.source_file_id=f.id "
    "AND t.container='tag.musicbrainz' AND t.key IN "
    "('musicbrainz_recordingid','musicbrainz_trackid','musicbrainz_releasetrackid') "
    "WHERE f.id IN (SELECT value FROM json_each(?1)) ORDER BY f.id,t.rowid";
// Deletes all three keys although wantedRows writes at most two: a stored musicbrainz_trackid row
// is dropped, and its value comes back under musicbrainz_releasetrackid if the correction keeps
// it.
constexpr std::string_view kDeleteTagsSQL =
    "DELETE FROM media_tags WHERE source_file_id IN (SELECT value FROM json_each(?1)) "
    "AND container='tag.musicbrainz' AND key IN "
    "('musicbrainz_recordingid','musicbrainz_trackid','musicbrainz_releasetrackid')";
// Added tags move the revisions as an evidence batch moves them: the
// schema has no trigger on a tag's insert.
constexpr std::string_view kMigrationRevisionAdvanceSQL =
    "UPDATE migration_graph_revision SET revision=revision+1 WHERE singleton=1";
// ?1 is the JSON list of files that got rows. The revision moves by one for the whole list, and
// stays when none of the files is in a library of mode 'music'.
constexpr std::string_view kMusicRevisionAdvanceSQL =
    "UPDATE music_graph_revision SET revision=revision+1 WHERE singleton=1 AND EXISTS ("
    "SELECT 1 FROM files f JOIN libraries l ON l.id=f.library_id "
    "WHERE f.id IN (SELECT value FROM json_each(?1)) AND l.mode_id='music')";

constexpr std::string_view kLiveTracksSQL =
    "SELECT id FROM entities WHERE id IN (SELECT value FROM json_each(?1)) AND type='music.track'";
constexpr std::string_view kTrackClaimsSQL =
    "SELECT entity_id,id,provider,external_id,source,status FROM identity_claims "
    "WHERE entity_id IN (SELECT value FROM json_each(?1)) "
    "AND provider IN ('musicbrainz.recording','musicbrainz.release_track')";
constexpr std::string_view kTrackIdentifiersSQL =
    "SELECT entity_id,external_id FROM external_ids WHERE entity_id IN "
    "(SELECT value FROM json_each(?1)) AND provider='musicbrainz.recording'";
constexpr std::string_view kDeleteClaimsSQL =
    "DELETE FROM identity_claims WHERE id IN (SELECT value FROM json_each(?1))";
// The conflict clause keeps an identifier the track already has, so a stored value is not
// overwritten from here.
constexpr std::string_view kInsertIdentifierSQL =
    "INSERT INTO external_ids(id,entity_id,provider,external_id,url) VALUES(?1,?2,?3,?4,?5) "
    "ON CONFLICT(entity_id,provider) DO NOTHING";
constexpr std::string_view kMarkerSQL = "INSERT OR REPLACE INTO meta(key,value) VALUES(?1,'1')";

// Covers lower case letters and digits; an upper case letter must be lowered first, or it is taken
// for punctuation and dropped.
bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// One stored normalised identity row, as the comparison reads it.
struct TagRow {
  std::string key;
  // NULL stays apart from an empty string. Wanted rows always carry a value, so a stored NULL row
  // never matches one and marks its file as different.
  std::optional<std::string> value;
  std::string provenance;  // "" for NULL
  std::string subjectType;
  std::string subjectId;
  // Compares all five fields, so a row with the right identifiers but another provenance or
  // subject is rewritten too.
  bool operator==(const TagRow&) const = default;
};

// Expects five columns in a row from index first: key, value, provenance, subject type, subject
// id. The SELECT that feeds it must keep this order.
TagRow tagRowAt(const sql::Row& row, int first) {
  return TagRow{.key = row.Text(first),
                .value = row.OptText(first + 1),
                .provenance = row.Text(first + 2),
                .subjectType = row.Text(first + 3),
                .subjectId = row.Text(first + 4)};
}

// The set is sorted, so equal sets give equal text whatever order the tags came in: {b, a} becomes
// "a;b". The comparison with stored rows rests on this, and addMusicBrainzTrackIDs splits at the
// same ';'.
std::string joinIDs(const std::set<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out += ';';
    out += id;
  }
  return out;
}

// A file whose identity rows differ from its corrected ones: the rows the
// plan saw (insertion order) and the rows to store.
struct FilePlan {
  std::string fileId;
  // The write task compares these with the rows it finds in its own transaction, to tell whether
  // the file changed after the plan.
  std::vector<TagRow> seen;
  std::vector<TagRow> want;
};

// The rows a corrected file stores: the recordings, then the release
// tracks, each set as one row when it is not empty.
std::vector<TagRow> wantedRows(std::string_view fileId, const MusicBrainzTrackFileEvidence& e,
                               const MusicBrainzCorrectedTrackIDs& ids) {
  // Both sets may be empty, for instance when the evidence held no well-formed identifier. The
  // result is then empty too, and the file's old rows are deleted without a replacement.
  std::vector<TagRow> out;
  auto add = [&](std::string_view key, const std::set<std::string>& set) {
    if (set.empty()) return;
    out.push_back(TagRow{.key = std::string(key),
                         .value = joinIDs(set),
                         .provenance = e.provenanceId,
                         .subjectType = "file",
                         .subjectId = std::string(fileId)});
  };
  add(kRecordingKey, ids.recordings);
  add(kReleaseTrackKey, ids.releaseTracks);
  return out;
}

// Whether stored holds exactly the wanted rows, in any order (the wanted
// keys are distinct).
bool holdsExactly(const std::vector<TagRow>& stored, const std::vector<TagRow>& want) {
  // With equal sizes and distinct wanted keys, finding each wanted row proves that stored has no
  // extra or repeated one. Stored [A, A] against wanted [A, B] passes the size test and fails on
  // B.
  if (stored.size() != want.size()) return false;
  return std::all_of(want.begin(), want.end(), [&](const TagRow& w) {
    return std::find(stored.begin(), stored.end(), w) != stored.end();
  });
}

// The identity claims and identifier of one track, as a plan or a task
// reads them.
struct TrackState {
  // Embedded-tag claims of the two providers: id, provider, identifier.
  std::vector<std::tuple<std::string, std::string, std::string>> tagClaims;
  // Recordings with a rejected claim of any source.
  std::set<std::string> rejectedRecordings;
  // Recordings claimed with source "external_ids".
  std::set<std::string> identifierClaims;
  std::optional<std::string> identifier;  // the stored recording identifier
};

// Reads the columns in the order of kAllClaimsSQL and kTrackClaimsSQL: entity, id, provider,
// identifier, source, status. Both queries must keep it, since plan and task share this function.
void addClaimRow(TrackState& s, const sql::Row& row) {
  const std::string provider = row.Text(2);
  const std::string value = row.Text(3);
  const std::string_view source = row.TextView(4);
  // Taken whatever the status. A rejected tag claim for an expected identifier therefore counts as
  // held and is not added a second time.
  if (source == kTagSource) s.tagClaims.emplace_back(row.Text(1), provider, value);
  // The sets below concern recordings; a release track has neither an identifier row nor a
  // rejection check in this repair.
  if (provider != kRecordingProvider) return;
  if (source == kIdentifierSource) s.identifierClaims.insert(value);
  if (row.TextView(5) == "rejected") s.rejectedRecordings.insert(value);
}

// The expected identifiers of one track: the union over its files with
// identity tags.
struct TrackExpected {
  std::set<std::string> recordings;
  std::set<std::string> releaseTracks;
};

// What one track needs written.
struct TrackDiff {
  std::vector<std::string> deleteClaims;   // claim ids
  std::vector<std::string> addRecordings;  // ascending
  std::vector<std::string> addReleaseTracks;
  bool insertIdentifier = false;
  bool claimIdentifier = false;
  bool any() const {
    return !deleteClaims.empty() || !addRecordings.empty() || !addReleaseTracks.empty() ||
           insertIdentifier || claimIdentifier;
  }
};

// Pure comparison without database access, so the plan can count with it and the write task can
// run it again on fresh state. With recordings {A, B} wanted and tag claims for A and C stored, it
// deletes the claim of C and adds B.
TrackDiff diffTrack(const TrackExpected& want, const TrackState& s) {
  TrackDiff d;
  std::set<std::pair<std::string, std::string>> held;
  for (const auto& [id, provider, value] : s.tagClaims) {
    const std::set<std::string>& expected =
        provider == kRecordingProvider ? want.recordings : want.releaseTracks;
    if (!expected.contains(value)) d.deleteClaims.push_back(id);
    // Unexpected values are entered as well. That does no harm, as the loops below look up
    // expected values alone.
    held.emplace(provider, value);
  }
  for (const std::string& r : want.recordings) {
    if (!held.contains({std::string(kRecordingProvider), r})) d.addRecordings.push_back(r);
  }
  for (const std::string& t : want.releaseTracks) {
    if (!held.contains({std::string(kReleaseTrackProvider), t})) d.addReleaseTracks.push_back(t);
  }
  // A track holds one recording identifier, so it is derived just when the files agree on a single
  // recording. With none or several, both flags stay false and a stored identifier is left as it
  // is.
  if (want.recordings.size() == 1) {
    const std::string& r = *want.recordings.begin();
    // A stored identifier wins even if it differs from r, and a rejected claim for r from any
    // source keeps r from being inserted.
    d.insertIdentifier = !s.identifier && !s.rejectedRecordings.contains(r);
    // The identifier claim must match an identifier row that exists or is about to. If the stored
    // one is X and the tags say r, no claim with source "external_ids" is made for r.
    const bool identified = d.insertIdentifier || (s.identifier && *s.identifier == r);
    d.claimIdentifier = identified && !s.identifierClaims.contains(r);
  }
  return d;
}

struct TrackPlan {
  std::string trackId;
  // The expected sets are kept instead of the difference, because the write task works the
  // difference out again from the claims it then finds.
  TrackExpected expected;
};

struct Plan {
  bool applied = false;  // the marker was "1"
  std::vector<FilePlan> files;
  std::vector<TrackPlan> tracks;
  MusicBrainzTrackTagRepair counts;
};

// What the plan gathers per file while reading the tags.
struct FileRead {
  // Set by the first row that yields an identity kind and a value that is not blank. Files without
  // it are neither rewritten nor used for their tracks.
  bool hasEvidence = false;
  MusicBrainzTrackFileEvidence evidence;
  std::vector<TagRow> stored;  // normalised identity rows
};

// Reads one identity tag row into its file's record.
void readTagRow(const sql::Row& row, FileRead& f) {
  const std::string_view container = row.TextView(1);
  const std::string key = row.Text(2);
  const std::string value = row.Text(3);
  const std::string provenance = row.Text(4);
  std::string_view kind;
  std::string text;
  bool raw = false;
  if (container == kExtractedContainer) {
    // Kept before the kind and blank tests, so a blank or NULL row takes part in the comparison
    // and goes away when its file is rewritten.
    f.stored.push_back(TagRow{.key = key,
                              .value = row.OptText(3),
                              .provenance = provenance,
                              .subjectType = row.Text(5),
                              .subjectId = row.Text(6)});
    kind = extractedMusicBrainzTrackTagKind(key);
    if (kind.empty() || isBlank(value)) return;
    text = value;
  } else if (base::AsciiLower(container).starts_with("tag.raw")) {
    // The query lets every key that begins with "txx" through; here the frames whose key and
    // description name no track identity drop out.
    RawMusicBrainzTrackTagIdentity id = rawMusicBrainzTrackTagIdentity(key, value);
    if (!id.identity) return;
    kind = id.kind;
    text = std::move(id.value);
    raw = true;
  } else {
    return;
  }
  f.hasEvidence = true;
  MusicBrainzTrackFileEvidence& e = f.evidence;
  // Rows come in insertion order, so the last provenance that is not empty wins, from raw and
  // extracted rows alike. It is then stored on both corrected rows.
  if (!provenance.empty()) e.provenanceId = provenance;
  const bool recording = kind == kMusicBrainzRecordingKind;
  // The seen flag is set even if the text holds no valid identifier. A malformed raw recording
  // thus still displaces the extracted recordings, and the corrected set is empty.
  if (raw) {
    (recording ? e.rawRecordingSeen : e.rawReleaseTrackSeen) = true;
    addMusicBrainzTrackIDs(recording ? e.rawRecordings : e.rawReleaseTracks, text);
  } else {
    addMusicBrainzTrackIDs(recording ? e.extractedRecordings : e.extractedReleaseTracks, text);
  }
}

Error planRepair(const base::Context& ctx, sql::Executor& db, Plan& plan) {
  std::string marker;
  Error err = db.Query(ctx, "SELECT value FROM meta WHERE key=?1",
                       {kMusicBrainzTrackTagIdentityKey}, [&](const sql::Row& row) {
                         marker = row.Text(0);
                         return Error();
                       });
  if (err) return err;
  if (marker == "1") {
    plan.applied = true;
    return Error();
  }

  std::unordered_map<std::string, FileRead> files;
  err = db.Query(ctx, kIdentityTagsSQL, {}, [&](const sql::Row& row) {
    // The first row of a file creates its record, so a file with irrelevant rows alone also has
    // one, with hasEvidence still false.
    readTagRow(row, files[row.Text(0)]);
    return Error();
  });
  if (err) return err;

  std::unordered_map<std::string, MusicBrainzCorrectedTrackIDs> corrected;
  for (auto& [fileId, f] : files) {
    if (!f.hasEvidence) continue;
    MusicBrainzCorrectedTrackIDs ids = correctedMusicBrainzTrackIDs(f.evidence);
    std::vector<TagRow> want = wantedRows(fileId, f.evidence, ids);
    // The wanted rows are built before f.stored is moved into the plan, and f.stored is not read
    // afterwards.
    if (!holdsExactly(f.stored, want)) {
      plan.files.push_back(FilePlan{fileId, std::move(f.stored), std::move(want)});
    }
    // Files whose rows are already right are entered too: the claims of their tracks can still
    // differ, for instance after a run that stopped between the file tasks and the track tasks.
    corrected.emplace(fileId, std::move(ids));
  }
  files.clear();
  // The hash map has no fixed order; sorting gives the same tasks for the same data.
  std::sort(plan.files.begin(), plan.files.end(),
            [](const FilePlan& a, const FilePlan& b) { return a.fileId < b.fileId; });
  plan.counts.files = static_cast<int64_t>(plan.files.size());

  std::map<std::string, TrackExpected> tracks;
  err = db.Query(ctx, kTrackLinksSQL, {}, [&](const sql::Row& row) {
    auto it = corrected.find(row.Text(0));
    // A linked file without evidence adds nothing. A track whose files all lack evidence gets no
    // entry, so its claims stay untouched instead of being judged against empty sets.
    if (it == corrected.end()) return Error();
    TrackExpected& t = tracks[row.Text(1)];
    t.recordings.insert(it->second.recordings.begin(), it->second.recordings.end());
    t.releaseTracks.insert(it->second.releaseTracks.begin(), it->second.releaseTracks.end());
    return Error();
  });
  if (err) return err;
  corrected.clear();

  std::unordered_map<std::string, TrackState> states;
  err = db.Query(ctx, kAllClaimsSQL, {}, [&](const sql::Row& row) {
    std::string entity = row.Text(0);
    // The query returns the claims of all entities; those of tracks without expected identifiers
    // are skipped to keep the map small.
    if (tracks.contains(entity)) addClaimRow(states[std::move(entity)], row);
    return Error();
  });
  if (err) return err;
  err = db.Query(ctx, kAllIdentifiersSQL, {}, [&](const sql::Row& row) {
    std::string entity = row.Text(0);
    if (tracks.contains(entity)) states[std::move(entity)].identifier = row.Text(1);
    return Error();
  });
  if (err) return err;

  // Stands in for a track without claims or identifier, for which everything expected is then
  // missing.
  const TrackState none;
  for (auto& [trackId, expected] : tracks) {
    auto it = states.find(trackId);
    const TrackDiff d = diffTrack(expected, it == states.end() ? none : it->second);
    if (!d.any()) continue;
    // Counts each track with any difference, also one that merely loses claims or lacks the
    // identifier claim; those two have no counter of their own.
    ++plan.counts.tracks;
    plan.counts.recordingClaims += static_cast<int64_t>(d.addRecordings.size());
    plan.counts.releaseTrackClaims += static_cast<int64_t>(d.addReleaseTracks.size());
    if (d.insertIdentifier) ++plan.counts.recordingIdentifiers;
    plan.tracks.push_back(TrackPlan{trackId, std::move(expected)});
  }
  return Error();
}

// Rewrites the slice's files whose identity rows are still the plan's.
Error writeFilesTx(const base::Context& ctx, sql::Tx& tx, std::span<const FilePlan> slice) {
  std::vector<std::string> ids;
  ids.reserve(slice.size());
  for (const FilePlan& f : slice) ids.push_back(f.fileId);
  std::map<std::string, std::vector<TagRow>> current;  // files that exist
  Error err = tx.Query(ctx, kCurrentTagsSQL, {jsonTextList(ids)}, [&](const sql::Row& row) {
    std::vector<TagRow>& rows = current[row.Text(0)];
    // The left join gives an existing file without such tags one row with a NULL key. Its entry is
    // created above but stays empty, which sets it apart from a file that is gone.
    if (!row.IsNull(1)) rows.push_back(tagRowAt(row, 1));
    return Error();
  });
  if (err) return err;

  std::vector<std::string> rewrite;
  std::vector<std::string> tagged;  // files that get rows inserted
  std::vector<const FilePlan*> plans;
  for (const FilePlan& f : slice) {
    auto it = current.find(f.fileId);
    // Skips files that are gone and files that already hold the wanted rows, so running the task
    // again changes nothing.
    if (it == current.end() || holdsExactly(it->second, f.want)) continue;
    // This comparison depends on the order of the rows, unlike holdsExactly. It works because both
    // queries return a file's rows by rowid.
    if (it->second != f.seen) {
      base::Logf("music repair: identity tags of file {} changed since the plan, left alone",
                 f.fileId);
      continue;
    }
    rewrite.push_back(f.fileId);
    plans.push_back(&f);
  }
  if (rewrite.empty()) return Error();
  // Must come before the inserts: the statement deletes by file and key, so it would take the new
  // rows as well.
  if ((err = execError(tx.Exec(ctx, kDeleteTagsSQL, {jsonTextList(rewrite)})))) return err;
  for (const FilePlan* f : plans) {
    for (const TagRow& w : f->want) {
      core::MediaTag tag{.subjectType = w.subjectType,
                         .subjectId = w.subjectId,
                         .container = std::string(kExtractedContainer),
                         .key = w.key,
                         .valueText = w.value.value_or(""),
                         .sourceFileId = f->fileId,
                         .provenanceId = w.provenance};
      if ((err = insertMediaTag(ctx, tx, tag))) return err;
    }
    // A file whose wanted set is empty has its rows deleted but is not listed here, so it does not
    // by itself cause the revision updates below.
    if (!f->want.empty()) tagged.push_back(f->fileId);
  }
  if (tagged.empty()) return Error();
  if ((err = execError(tx.Exec(ctx, kMigrationRevisionAdvanceSQL)))) return err;
  return execError(tx.Exec(ctx, kMusicRevisionAdvanceSQL, {jsonTextList(tagged)}));
}

// Adds one active claim through the same function an evidence batch uses. Only the error of its
// result is passed on.
Error addClaimTx(const base::Context& ctx, sql::Tx& tx, std::string_view trackId,
                 std::string_view provider, std::string_view value, std::string_view source,
                 double confidence) {
  return insertEvidenceBatchIdentityClaim(ctx, tx,
                                          core::IdentityClaim{.provider = std::string(provider),
                                                              .externalId = std::string(value),
                                                              .entityId = std::string(trackId),
                                                              .source = std::string(source),
                                                              .confidence = confidence,
                                                              .status = "active"})
      .err;
}

// Writes the difference of each track of the slice that still exists.
Error writeTracksTx(const base::Context& ctx, sql::Tx& tx, std::span<const TrackPlan> slice) {
  std::vector<std::string> ids;
  ids.reserve(slice.size());
  for (const TrackPlan& t : slice) ids.push_back(t.trackId);
  const std::string list = jsonTextList(ids);
  // A track may have been removed or changed its type since the plan; without this check claims
  // would be written for an entity that is no longer a track.
  std::set<std::string> live;
  Error err = tx.Query(ctx, kLiveTracksSQL, {list}, [&](const sql::Row& row) {
    live.insert(row.Text(0));
    return Error();
  });
  if (err) return err;
  std::map<std::string, TrackState> states;
  err = tx.Query(ctx, kTrackClaimsSQL, {list}, [&](const sql::Row& row) {
    addClaimRow(states[row.Text(0)], row);
    return Error();
  });
  if (err) return err;
  err = tx.Query(ctx, kTrackIdentifiersSQL, {list}, [&](const sql::Row& row) {
    states[row.Text(0)].identifier = row.Text(1);
    return Error();
  });
  if (err) return err;

  std::vector<std::string> deletes;
  std::vector<std::pair<const TrackPlan*, TrackDiff>> diffs;
  for (const TrackPlan& t : slice) {
    if (!live.contains(t.trackId)) continue;
    // The state comes from this transaction, so claims added or rejected after the plan count. The
    // lookup creates an empty state for a track that has no rows.
    TrackDiff d = diffTrack(t.expected, states[t.trackId]);
    if (!d.any()) continue;
    deletes.insert(deletes.end(), d.deleteClaims.begin(), d.deleteClaims.end());
    // Points into the slice, so the plan's tracks must stay in place until the task is done.
    diffs.emplace_back(&t, std::move(d));
  }
  // The outdated claims of the whole slice go in one statement, before any claim is added.
  if (!deletes.empty()) {
    if ((err = execError(tx.Exec(ctx, kDeleteClaimsSQL, {jsonTextList(deletes)})))) return err;
  }
  for (const auto& [t, d] : diffs) {
    for (const std::string& r : d.addRecordings) {
      err = addClaimTx(ctx, tx, t->trackId, kRecordingProvider, r, kTagSource, kTagConfidence);
      if (err) return err;
    }
    for (const std::string& r : d.addReleaseTracks) {
      err = addClaimTx(ctx, tx, t->trackId, kReleaseTrackProvider, r, kTagSource, kTagConfidence);
      if (err) return err;
    }
    if (!d.insertIdentifier && !d.claimIdentifier) continue;
    // Safe to dereference: diffTrack sets either flag only when there is exactly one expected
    // recording.
    const std::string& recording = *t->expected.recordings.begin();
    if (d.insertIdentifier) {
      err = execError(tx.Exec(ctx, kInsertIdentifierSQL,
                              {newID(), t->trackId, kRecordingProvider, recording,
                               std::string(kRecordingPage) + recording}));
      if (err) return err;
    }
    // Follows the insert, so the identifier row is there before the claim that rests on it.
    if (d.claimIdentifier) {
      err = addClaimTx(ctx, tx, t->trackId, kRecordingProvider, recording, kIdentifierSource, 1);
      if (err) return err;
    }
  }
  return Error();
}

Error storeMarkerTx(const base::Context& ctx, sql::Tx& tx) {
  return execError(tx.Exec(ctx, kMarkerSQL, {kMusicBrainzTrackTagIdentityKey}));
}

}  // namespace tti_detail
}  // namespace

// Lowers ASCII letters and drops everything but letters and digits, bytes outside ASCII included.
// "MusicBrainz Release Track Id" and "musicbrainz_releasetrackid" both become
// "musicbrainzreleasetrackid".
std::string normalizeMusicBrainzTrackTagKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (tti_detail::isAsciiAlnum(c)) out += c;
  }
  return out;
}

// For raw keys and descriptions. Matching the end allows a prefix such as "TXXX:", and a track id
// counts as a recording here, unlike in extractedMusicBrainzTrackTagKind.
std::string_view musicBrainzTrackTagKind(std::string_view key) {
  const std::string k = normalizeMusicBrainzTrackTagKey(key);
  if (k.ends_with("musicbrainzreleasetrackid")) return kMusicBrainzReleaseTrackKind;
  if (k.ends_with("musicbrainzrecordingid") || k.ends_with("musicbrainztrackid")) {
    return kMusicBrainzRecordingKind;
  }
  return {};
}

// For the normalised container, where the whole key must match. Here musicbrainz_trackid counts as
// a release track; mixing up the two functions would store identifiers under the wrong provider.
std::string_view extractedMusicBrainzTrackTagKind(std::string_view key) {
  const std::string k = normalizeMusicBrainzTrackTagKey(key);
  if (k == "musicbrainzrecordingid") return kMusicBrainzRecordingKind;
  if (k == "musicbrainztrackid" || k == "musicbrainzreleasetrackid") {
    return kMusicBrainzReleaseTrackKind;
  }
  return {};
}

// Splits at " | " and looks for a description field with text after it. "lang=eng | Description=X
// | a | b" gives description "X" and rest "a | b"; without such a field, found stays false.
DescribedMusicBrainzRawTagValue describedMusicBrainzRawTagValue(std::string_view value) {
  static constexpr std::string_view kSeparator = " | ";
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t at = value.find(kSeparator, start);
    if (at == std::string_view::npos) {
      parts.push_back(value.substr(start));
      break;
    }
    parts.push_back(value.substr(start, at - start));
    start = at + kSeparator.size();
  }
  // Stops before the last part, since a description with nothing after it has no value to
  // describe.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::size_t eq = parts[i].find('=');
    if (eq == std::string_view::npos) continue;
    if (base::AsciiLower(base::TrimSpace(parts[i].substr(0, eq))) != "description") continue;
    DescribedMusicBrainzRawTagValue out;
    out.found = true;
    out.description = std::string(base::TrimSpace(parts[i].substr(eq + 1)));
    std::string rest;
    // The value may itself contain the separator, so the remaining parts are joined again with it
    // rather than cut at the first.
    for (std::size_t j = i + 1; j < parts.size(); ++j) {
      if (j > i + 1) rest += kSeparator;
      rest += parts[j];
    }
    out.rest = std::string(base::TrimSpace(rest));
    return out;
  }
  return {};
}

RawMusicBrainzTrackTagIdentity rawMusicBrainzTrackTagIdentity(std::string_view key,
                                                              std::string_view value) {
  RawMusicBrainzTrackTagIdentity out;
  out.kind = musicBrainzTrackTagKind(key);
  DescribedMusicBrainzRawTagValue described = describedMusicBrainzRawTagValue(value);
  if (described.found) {
    out.value = std::move(described.rest);
    // The key has priority; the description decides only when the key names no kind, as with a
    // bare "TXXX". In both cases the description is cut from the value.
    if (out.kind.empty()) out.kind = musicBrainzTrackTagKind(described.description);
  } else {
    out.value = std::string(value);
  }
  out.identity = !out.kind.empty() && !tti_detail::isBlank(out.value);
  // Keeps kind and identity in step: a kind with a blank value is reported as no kind at all.
  if (!out.identity) out.kind = {};
  return out;
}

void addMusicBrainzTrackIDs(std::set<std::string>& ids, std::string_view value) {
  // An empty value or a trailing separator gives one empty piece, which the identifier check
  // discards. After the last piece start is size + 1, which ends the loop.
  for (std::size_t start = 0; start <= value.size();) {
    std::size_t end = value.find_first_of(";,|", start);
    if (end == std::string_view::npos) end = value.size();
    std::string piece = Catalog::normalizeExternalIdentity(value.substr(start, end - start));
    // A piece that is not one MusicBrainz identifier is no identity: the
    // hygiene of malformed identifiers would remove it again at every start.
    if (musicmeta::IsMusicBrainzID(piece)) ids.insert(std::move(piece));
    start = end + 1;
  }
}

MusicBrainzCorrectedTrackIDs correctedMusicBrainzTrackIDs(const MusicBrainzTrackFileEvidence& e) {
  MusicBrainzCorrectedTrackIDs out;
  // Raw tags replace the extracted ones as a whole; the two sets are not merged.
  out.recordings = e.rawRecordingSeen ? e.rawRecordings : e.extractedRecordings;
  if (e.rawReleaseTrackSeen) {
    out.releaseTracks = e.rawReleaseTracks;
  } else if (e.rawRecordingSeen) {
    for (const std::string& t : e.extractedReleaseTracks) {
      if (!e.rawRecordings.contains(t)) out.releaseTracks.insert(t);
    }
  } else {
    out.releaseTracks = e.extractedReleaseTracks;
  }
  return out;
}

base::Result<MusicBrainzTrackTagRepair> RepairMusicBrainzTrackTagIdentities(
    const base::Context& ctx, const MusicRepairEnv& env) {
  using namespace tti_detail;
  // Without a writer pool nothing is planned or stored, and the counts are all zero.
  if (!env.store.HasWriterPool()) return MusicBrainzTrackTagRepair{};
  Plan plan;
  auto planned =
      planMusicRepair(ctx, env, kRepairName, [&](const base::Context& c, sql::Executor& snapshot) {
        // Starts from an empty plan, so that a callback run more than once does not add its files
        // and counts twice.
        plan = Plan{};
        return planRepair(c, snapshot, plan);
      });
  if (!planned) return planned.error();
  if (planned->clean || plan.applied) return MusicBrainzTrackTagRepair{};

  // Nothing to correct: the marker alone is stored (it stops every later
  // call before its plan, so the skip marker would add nothing).
  if (plan.files.empty() && plan.tracks.empty()) {
    Error err = runMusicRepairTask(ctx, env, {}, storeMarkerTx);
    if (err) return err;
    return MusicBrainzTrackTagRepair{};
  }

  // The files' tasks, then the tracks'; the last one also stores the
  // marker, so that it stands only once every task committed.
  std::vector<std::function<Error(const base::Context&, sql::Tx&)>> tasks;
  // The spans and the lambdas refer to the plan's vectors without copying, so these must not
  // change until the last task has run.
  const std::span<const FilePlan> files(plan.files);
  // 450 files give slices of 200, 200 and 50; min keeps the last one within the vector.
  for (std::size_t begin = 0; begin < files.size(); begin += kFilesPerTask) {
    auto slice = files.subspan(begin, std::min(kFilesPerTask, files.size() - begin));
    tasks.push_back(
        [slice](const base::Context& c, sql::Tx& tx) { return writeFilesTx(c, tx, slice); });
  }
  const std::span<const TrackPlan> tracks(plan.tracks);
  for (std::size_t begin = 0; begin < tracks.size(); begin += kTracksPerTask) {
    auto slice = tracks.subspan(begin, std::min(kTracksPerTask, tracks.size() - begin));
    tasks.push_back(
        [slice](const base::Context& c, sql::Tx& tx) { return writeTracksTx(c, tx, slice); });
  }
  // The first error ends the run with the marker unset. A later call plans again from what is
  // stored, where the work already committed no longer shows as a difference.
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const bool last = i + 1 == tasks.size();
    Error err = runMusicRepairTask(ctx, env, {}, [&](const base::Context& c, sql::Tx& tx) {
      if (Error e = tasks[i](c, tx)) return e;
      return last ? storeMarkerTx(c, tx) : Error();
    });
    if (err) return err;
  }
  // These are the planned numbers: a file or track that a task skipped because it had changed or
  // gone is still counted.
  return plan.counts;
}

}  // namespace orvane::graph
