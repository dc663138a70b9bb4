// The identity census: how many music tracks, albums and artists carry
// outside identifiers, what evidence the unidentified ones have, how many
// artist identifiers agree with a reference name, and whether the three
// identification mechanisms of the enrichment pipeline ran where work waits.
// Read-only; each group is its own statement on the read pool.
#include "graph/reports/reports.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/text.h"
#include "base/time.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// Limits only the samples kept in the report; the mismatch count goes on past it.
constexpr size_t kMaxMismatchSamples = 100;
// An album with at least this many titled tracks counts as ready for matching by its track list.
// The album query takes the value as a bound parameter.
constexpr int64_t kTracklistReadyTracks = 5;

// Each track falls into exactly one of the six sums, so they add up to the total. Without an
// identifier, a fingerprint decides first, then whether AcoustID already answered not_found; with
// no fingerprint, the latest fingerprint_status by rowid decides between failed and bare. The
// tests yield 0 or 1 and not NULL, which the sums rely on. COALESCE gives 0 instead of NULL for a
// catalogue without tracks.
constexpr std::string_view kTrackCensus = R"sql(
WITH per AS MATERIALIZED (
  SELECT
    EXISTS(SELECT 1 FROM external_ids x WHERE x.entity_id=e.id
           AND x.provider IN ('musicbrainz.recording','musicbrainz.releasetrack')) AS ident,
    EXISTS(SELECT 1 FROM file_entities fe JOIN media_tags mt ON mt.source_file_id=fe.file_id
           WHERE fe.entity_id=e.id AND mt.key IN
             ('musicbrainz_recordingid','musicbrainz_releasetrackid','musicbrainz_trackid'))
      AS embedded,
    EXISTS(SELECT 1 FROM observations o WHERE o.subject_type='entity' AND o.subject_id=e.id
           AND o.namespace='local.audio' AND o.key='chromaprint'
           AND TRIM(COALESCE(o.text_value,''), char(32,9,10,11,12,13))<>'') AS fp,
    EXISTS(SELECT 1 FROM enrich_provider_state p WHERE p.entity_id=e.id
           AND p.provider='acoustid' AND p.status='not_found') AS exhausted,
    COALESCE((SELECT o.text_value FROM observations o WHERE o.subject_type='entity'
              AND o.subject_id=e.id AND o.namespace='local.audio' AND o.key='fingerprint_status'
              ORDER BY o.rowid DESC LIMIT 1),'')='error' AS fpfail
  FROM entities e WHERE e.type='music.track')
SELECT COUNT(*),
  COALESCE(SUM(ident AND embedded),0),
  COALESCE(SUM(ident AND NOT embedded),0),
  COALESCE(SUM(NOT ident AND fp AND NOT exhausted),0),
  COALESCE(SUM(NOT ident AND fp AND exhausted),0),
  COALESCE(SUM(NOT ident AND NOT fp AND fpfail),0),
  COALESCE(SUM(NOT ident AND NOT fp AND NOT fpfail),0)
FROM per
)sql";

// The identified albums and the three unidentified groups add up to the total; the embedded count
// is a part of the identified one. With a threshold of 5, an album with 5 titled tracks is ready,
// one with 4 tracks in all is short, and one with 8 tracks of which 3 are titled falls into the
// last group, as does one with no tracks. A track is titled when its name is not blank and its
// trackNo is above 0. Albums without a hydrate_index row are left out.
constexpr std::string_view kAlbumCensus = R"sql(
WITH per AS MATERIALIZED (
  SELECT
    EXISTS(SELECT 1 FROM external_ids x WHERE x.entity_id=e.id AND x.provider IN
             ('musicbrainz.release_group','musicbrainz.release','discogs.release',
              'discogs.master')) AS ident,
    EXISTS(SELECT 1 FROM relationships r JOIN file_entities fe ON fe.entity_id=r.to_entity_id
           JOIN media_tags mt ON mt.source_file_id=fe.file_id
           WHERE r.from_entity_id=e.id AND r.rel_type='music.has_track'
             AND mt.key IN ('musicbrainz_releasegroupid','musicbrainz_albumid')) AS embedded,
    (SELECT COUNT(*) FROM relationships r JOIN entities t ON t.id=r.to_entity_id
     WHERE r.from_entity_id=e.id AND r.rel_type='music.has_track'
       AND TRIM(t.canonical_name, char(32,9,10,11,12,13))<>''
       AND CAST(COALESCE(json_extract(t.attrs,'$.trackNo'),0) AS INTEGER)>0) AS titled,
    (SELECT COUNT(*) FROM relationships r
     WHERE r.from_entity_id=e.id AND r.rel_type='music.has_track') AS tracks
  FROM entities e JOIN hydrate_index h ON h.id=e.id WHERE e.type='music.album')
SELECT COUNT(*),
  COALESCE(SUM(ident),0),
  COALESCE(SUM(ident AND embedded),0),
  COALESCE(SUM(NOT ident AND titled>=?),0),
  COALESCE(SUM(NOT ident AND titled<? AND tracks BETWEEN 1 AND ?-1),0),
  COALESCE(SUM(NOT ident AND titled<? AND (tracks=0 OR tracks>=?)),0)
FROM per
)sql";

// The name attribute wins over canonical_name unless it is blank. The last two columns differ on
// purpose: an artist known only by a Discogs identifier is identified but has an empty MusicBrainz
// id, and so cannot be verified by name.
constexpr std::string_view kArtistRows = R"sql(
SELECT e.id,
  CASE WHEN TRIM(COALESCE(CAST(json_extract(e.attrs,'$.name') AS TEXT),''),
                 char(32,9,10,11,12,13))<>''
       THEN TRIM(CAST(json_extract(e.attrs,'$.name') AS TEXT), char(32,9,10,11,12,13))
       ELSE e.canonical_name END,
  COALESCE((SELECT x.external_id FROM external_ids x WHERE x.entity_id=e.id
            AND x.provider IN ('musicbrainz','musicbrainz.artist')
            AND TRIM(x.external_id, char(32,9,10,11,12,13))<>'' LIMIT 1),''),
  EXISTS(SELECT 1 FROM external_ids x WHERE x.entity_id=e.id
         AND x.provider IN ('musicbrainz','musicbrainz.artist','discogs','discogs.artist')
         AND TRIM(x.external_id, char(32,9,10,11,12,13))<>'')
FROM entities e JOIN hydrate_index h ON h.id=e.id WHERE e.type='music.artist'
)sql";

// The name as the verifier sees it: a trailing credit marker removed, then
// trimmed.
std::string cleanArtistName(std::string_view name) {
  // Static, so the pattern is compiled once. It is tied to the end of the name and takes
  // lower-case hex digits only: "Name [credit:0a1f]" becomes "Name", while a marker in the middle
  // stays.
  static const RE2 kCreditMarker(R"(\s*\[credit:[0-9a-f]+\]\s*$)");
  std::string s(name);
  RE2::Replace(&s, kCreditMarker, "");
  return std::string(base::TrimSpace(s));
}

// Filled by position from the columns of kArtistRows, so the order of the fields must follow the
// query. mbid may be empty even when identified is true.
struct ArtistRow {
  std::string id, name, mbid;
  bool identified = false;
};

// Partial indexes over exactly the identity tag keys the census tests, so
// that the embedded-tag checks seek (file, key) instead of reading every tag
// row of the file. The census statements repeat each key list literally,
// which is what lets SQLite use them.
constexpr std::string_view kReportIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_media_tags_track_identity_file "
    "ON media_tags(source_file_id, key) WHERE key IN "
    "('musicbrainz_recordingid','musicbrainz_releasetrackid','musicbrainz_trackid')",
    "CREATE INDEX IF NOT EXISTS idx_media_tags_album_identity_file "
    "ON media_tags(source_file_id, key) WHERE key IN "
    "('musicbrainz_releasegroupid','musicbrainz_albumid')",
};

}  // namespace

// A step of the store's migration, kept beside the census whose statements
// the indexes serve.
Error Store::migrateReportIndexes() {
  const base::Context ctx = base::Context::Background();
  // Each statement does nothing if its index exists, so the step can be repeated: after a failure
  // part way, the next run adds what is still absent.
  for (std::string_view stmt : kReportIndexes) {
    auto res = db_->Exec(ctx, stmt);
    if (!res) return res.error();
  }
  return Error();
}

// Errors are returned inside the result, next to whatever was counted before them. Check err
// before using the report, since groups not yet reached still hold their initial values. The
// groups are separate statements, so a write between them can make their figures belong to
// slightly different states.
IdentityCensusResult Reports::IdentityCensus(const base::Context& ctx,
                                             const ArtistNameVerifier& verifier) {
  IdentityCensusResult out;
  IdentityCensusReport& r = out.report;

  out.err = store_.readDB().QueryRow(ctx, kTrackCensus, {}, [&](const sql::Row& row) {
    // Columns are read by position; changing the order of the sums in kTrackCensus means changing
    // these lines with it.
    TrackIdentityCensus& t = r.tracks;
    t.total = row.Int(0);
    t.identifiedEmbedded = row.Int(1);
    t.identifiedDerived = row.Int(2);
    t.unidentifiedFingerprinted = row.Int(3);
    t.localOnly = row.Int(4);
    t.fingerprintUnavailable = row.Int(5);
    t.unidentifiedBare = row.Int(6);
    return Error();
  });
  if (out.err) return out;

  const int64_t n = kTracklistReadyTracks;
  // The threshold is bound five times, once for each placeholder in kAlbumCensus. Adding or
  // removing a placeholder there means changing this list.
  out.err = store_.readDB().QueryRow(ctx, kAlbumCensus, {n, n, n, n, n}, [&](const sql::Row& row) {
    AlbumIdentityCensus& a = r.albums;
    a.total = row.Int(0);
    a.identified = row.Int(1);
    a.identifiedEmbedded = row.Int(2);
    a.unidentifiedTracklistReady = row.Int(3);
    a.unidentifiedShort = row.Int(4);
    a.unidentifiedNoEvidence = row.Int(5);
    return Error();
  });
  if (out.err) return out;

  // Read first, verify after: the verifier may be slow and must not hold a
  // read connection open.
  std::vector<ArtistRow> artists;
  out.err = store_.readDB().Query(ctx, kArtistRows, {}, [&](const sql::Row& row) {
    artists.push_back({row.Text(0), row.Text(1), row.Text(2), row.Bool(3)});
    return Error();
  });
  if (out.err) return out;
  ArtistIdentityCensus& a = r.artists;
  for (const ArtistRow& artist : artists) {
    // Checked for each artist because a verifier call may take long. On cancellation the counts
    // made so far are returned together with the error.
    if (Error e = ctx.Err()) {
      out.err = e;
      return out;
    }
    ++a.total;
    if (!artist.identified) {
      ++a.unidentified;
      continue;
    }
    ++a.identified;
    // Used for the check and for the sample alike, so a reported mismatch shows the name that was
    // really compared.
    const std::string name = cleanArtistName(artist.name);
    std::optional<ArtistNameVerdict> verdict;
    // The verifier is optional; without one, or without a MusicBrainz id, the verdict stays unset.
    if (verifier && !artist.mbid.empty()) verdict = verifier(ctx, name, artist.mbid);
    // Covers three cases: no verifier, no MusicBrainz id, and a verifier that did not consult its
    // reference. Verified, mismatched and unverifiable artists together make up the identified
    // ones.
    if (!verdict || !verdict->consulted) {
      ++a.unverifiable;
    } else if (verdict->matches) {
      ++a.verifiedAgainstReference;
    } else {
      // Counted before the limit is tested: 250 mismatches give a count of 250 and 100 samples.
      ++a.nameMismatch;
      if (a.mismatchSamples.size() < kMaxMismatchSamples) {
        a.mismatchSamples.push_back({artist.id, name, artist.mbid, verdict->referenceName});
      }
    }
  }

  // Has to come last, because the waiting work is worked out from the track, album and artist
  // counts filled in above.
  out.err = fillActivation(ctx, r);
  return out;
}

// Reads the counts of the report as input and fills only its activation part, so calling it on an
// empty report would make every mechanism look idle with nothing waiting.
Error Reports::fillActivation(const base::Context& ctx, IdentityCensusReport& report) {
  MechanismActivationCheck& act = report.activation;
  // Both columns are scalar expressions without a FROM at the outer level, so the query returns
  // one row even when meta has neither key; the version is then '0' and the split counts as not
  // done.
  Error err = store_.readDB().QueryRow(
      ctx,
      "SELECT COALESCE((SELECT value FROM meta WHERE key='enrich_engine_version'),'0'),"
      "EXISTS(SELECT 1 FROM meta WHERE key='verified_composite_artist_split_version')",
      {}, [&](const sql::Row& row) {
        act.enrichEngineVersion = row.Text(0);
        act.compositeSplitDone = row.Bool(1);
        return Error();
      });
  if (err) return err;

  // The start of the 48-hour window is bound as text, so attempted_at must be stored in the same
  // form for the >= in the query to follow time.
  const std::string recentSince = base::FormatNineTime(
      now().Add(-std::chrono::duration_cast<base::Duration>(std::chrono::hours(48))));
  // Pairs each mechanism's provider key with the work that it could take on. Albums of the
  // no-evidence group are not counted as waiting. Unverifiable artists are, so a census run
  // without a verifier counts every identified artist as waiting for the last mechanism.
  const struct {
    const char* name;
    const char* provider;
    int64_t waiting;
  } mechanisms[] = {
      {"acoustic fingerprint lookup (AcoustID)", "acoustid",
       report.tracks.unidentifiedFingerprinted},
      {"local reference matcher (MB/Discogs indexes)", "localmusic",
       report.albums.unidentifiedShort + report.albums.unidentifiedTracklistReady},
      {"MusicBrainz relation expansion", "musicbrainz",
       report.artists.unverifiable + report.artists.unidentified},
  };
  for (const auto& m : mechanisms) {
    MechanismActivation entry{.name = m.name, .provider = m.provider, .waitingWork = m.waiting};
    // A provider with no rows gives 0 and 0: COUNT returns 0 by itself, while SUM would return
    // NULL without the COALESCE.
    err =
        store_.readDB().QueryRow(ctx,
                                 "SELECT COUNT(*),COALESCE(SUM(attempted_at>=?),0) "
                                 "FROM enrich_provider_state WHERE provider=?",
                                 {recentSince, std::string(m.provider)}, [&](const sql::Row& row) {
                                   entry.attemptsTotal = row.Int(0);
                                   entry.attemptsRecent = row.Int(1);
                                   return Error();
                                 });
    if (err) return err;
    // Stalled means no attempt at all while work waits: 0 attempts with 12 waiting is stalled, but
    // a single attempt made long ago is not, even with attemptsRecent at 0.
    entry.stalled = entry.attemptsTotal == 0 && entry.waitingWork > 0;
    // The entry is moved from here, so read its fields before this line.
    act.mechanisms.push_back(std::move(entry));
  }
  return Error();
}

// --- JSON ---

void WriteJSON(base::JsonWriter& w, const TrackIdentityCensus& v) {
  // The six counts after the total add up to it, so a new group in the query needs a member here
  // for readers to be able to check the sum.
  w.BeginObject();
  w.Member("total", v.total);
  w.Member("identifiedEmbedded", v.identifiedEmbedded);
  w.Member("identifiedDerived", v.identifiedDerived);
  w.Member("unidentifiedFingerprinted", v.unidentifiedFingerprinted);
  w.Member("localOnly", v.localOnly);
  w.Member("fingerprintUnavailable", v.fingerprintUnavailable);
  w.Member("unidentifiedBare", v.unidentifiedBare);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const AlbumIdentityCensus& v) {
  w.BeginObject();
  w.Member("total", v.total);
  w.Member("identified", v.identified);
  // A part of identified, not a further group; adding it to the others would count those albums
  // twice.
  w.Member("identifiedEmbedded", v.identifiedEmbedded);
  w.Member("unidentifiedTracklistReady", v.unidentifiedTracklistReady);
  w.Member("unidentifiedShort", v.unidentifiedShort);
  w.Member("unidentifiedNoEvidence", v.unidentifiedNoEvidence);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const ArtistIdentityMismatch& v) {
  w.BeginObject();
  w.Member("entityId", v.entityId);
  // The cleaned name, without the credit marker, so it can differ from the name stored on the
  // entity.
  w.Member("name", v.name);
  w.Member("mbid", v.mbid);
  w.Member("referenceName", v.referenceName);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const ArtistIdentityCensus& v) {
  w.BeginObject();
  w.Member("total", v.total);
  w.Member("identified", v.identified);
  w.Member("verifiedAgainstReference", v.verifiedAgainstReference);
  w.Member("nameMismatch", v.nameMismatch);
  w.Member("unverifiable", v.unverifiable);
  w.Member("unidentified", v.unidentified);
  // Holds at most kMaxMismatchSamples entries, so take the number of mismatches from nameMismatch
  // and not from the length of this list.
  w.MemberOmitEmpty("mismatchSamples", v.mismatchSamples);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const MechanismActivation& v) {
  w.BeginObject();
  w.Member("name", v.name);
  w.Member("provider", v.provider);
  w.Member("attemptsTotal", v.attemptsTotal);
  // Counts the attempts inside the 48-hour window, which are also part of attemptsTotal. It plays
  // no part in stalled.
  w.Member("attemptsRecent", v.attemptsRecent);
  w.Member("waitingWork", v.waitingWork);
  w.Member("stalled", v.stalled);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const MechanismActivationCheck& v) {
  w.BeginObject();
  // Written as the text read from meta, '0' when there is no such key, and not as a number.
  w.Member("enrichEngineVersion", v.enrichEngineVersion);
  w.Member("compositeSplitDone", v.compositeSplitDone);
  w.Member("mechanisms", v.mechanisms);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const IdentityCensusReport& v) {
  w.BeginObject();
  w.Member("tracks", v.tracks);
  w.Member("albums", v.albums);
  w.Member("artists", v.artists);
  w.Member("activation", v.activation);
  w.EndObject();
}

}  // namespace orvane::graph
