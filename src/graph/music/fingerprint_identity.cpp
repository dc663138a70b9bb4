// The recording identity propagation by fingerprint, the fingerprint
// backfill preparation and the read of a file's fingerprinted tracks.
#include "graph/music/fingerprint_identity.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/text.h"
#include "core/evidence.h"
#include "graph/catalog/catalog.h"
#include "graph/evidence/evidence.h"
#include "graph/reads/entity_reads.h"
#include "graph/scan/entity_chunk_writes.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {
namespace fpi_detail {

constexpr std::string_view kRecordingProvider = "musicbrainz.recording";
constexpr std::string_view kRecordingPage = "https://musicbrainz.org/recording/";

// The "local.audio" rows the grouping reads, best source first (the rule of
// the track audio reads: "local.audio", then "embedded_tag", then by name).
constexpr std::string_view kSourceOrder =
    "CASE o.source WHEN 'local.audio' THEN 0 WHEN 'embedded_tag' THEN 1 ELSE 2 END, o.source, "
    "o.analyzer_version";

// The fingerprint, length and level rows of every music track with a
// fingerprint row, by track: the tracks come from the fingerprint head index
// (only fingerprint rows), their rows by seeks of the subject, so the pass
// never reads the whole observations table.
const std::string kAllAcousticsSQL =
    "SELECT o.subject_id,o.key,o.num_value,o.text_value FROM observations o "
    "JOIN entities e ON e.id=o.subject_id AND e.type='music.track' "
    "WHERE o.subject_type='entity' AND o.subject_id IN (SELECT f.subject_id FROM observations f "
    "INDEXED BY idx_obs_chromaprint_head WHERE f.subject_type='entity' "
    "AND f.namespace='local.audio' AND f.key='chromaprint') AND o.namespace='local.audio' "
    "AND o.key IN ('chromaprint','chromaprint_duration_sec','rms') ORDER BY o.subject_id," +
    std::string(kSourceOrder);

// One track's rows of the same keys (seeks the observations' subject index).
const std::string kTrackAcousticsSQL =
    "SELECT o.subject_id,o.key,o.num_value,o.text_value FROM observations o "
    "WHERE o.subject_type='entity' AND o.subject_id=?1 AND o.namespace='local.audio' "
    "AND o.key IN ('chromaprint','chromaprint_duration_sec','rms') ORDER BY " +
    std::string(kSourceOrder);

// The music tracks other than ?2 with a fingerprint row of the same head
// as ?1 (the fingerprint head index's expression and terms).
constexpr std::string_view kPrintHoldersSQL =
    "SELECT DISTINCT o.subject_id FROM observations o INDEXED BY idx_obs_chromaprint_head "
    "JOIN entities e ON e.id=o.subject_id AND e.type='music.track' "
    "WHERE o.subject_type='entity' AND o.namespace='local.audio' AND o.key='chromaprint' "
    "AND substr(ltrim(o.text_value, char(32,9,10,11,12,13)), 1, 32)=substr(?1, 1, 32) "
    "AND o.subject_id<>?2";

// The identity identifiers of every entity, and of one.
constexpr std::string_view kAllIdentitiesSQL =
    "SELECT entity_id,provider,external_id FROM external_ids WHERE provider IN "
    "('musicbrainz.recording','musicbrainz.releasetrack','musicbrainz.release_track')";
constexpr std::string_view kTrackIdentitiesSQL =
    "SELECT entity_id,provider,external_id FROM external_ids WHERE entity_id=?1 AND provider IN "
    "('musicbrainz.recording','musicbrainz.releasetrack','musicbrainz.release_track')";

// The recording identifier, only for a music track with no recording or
// release-track identifier.
constexpr std::string_view kGiveRecordingSQL =
    "INSERT INTO external_ids(id,entity_id,provider,external_id,url) "
    "SELECT ?1,?2,'musicbrainz.recording',?3,?4 "
    "WHERE EXISTS(SELECT 1 FROM entities WHERE id=?2 AND type='music.track') "
    "AND NOT EXISTS(SELECT 1 FROM external_ids WHERE entity_id=?2 AND provider IN "
    "('musicbrainz.recording','musicbrainz.releasetrack','musicbrainz.release_track'))";

constexpr std::string_view kBackfillSQL =
    "UPDATE analysis_queue SET status='pending',attempts=0,last_error=NULL,locked_at=NULL,"
    "updated_at='1970-01-01T00:00:00.000000000Z',priority=MAX(priority,1000000000),"
    "request_json=json_set(request_json,'$.reason',?1) "
    "WHERE status<>'running' AND file_id IN ("
    "SELECT fe.file_id FROM file_entities fe JOIN files f ON f.id=fe.file_id "
    "JOIN entities e ON e.id=fe.entity_id AND e.type='music.track' "
    "WHERE f.scan_status NOT IN ('missing','error') "
    "AND NOT EXISTS(SELECT 1 FROM external_ids x WHERE x.entity_id=e.id AND x.provider IN "
    "('musicbrainz.recording','musicbrainz.releasetrack','musicbrainz.release_track',"
    "'deezer.track')) "
    "AND NOT EXISTS(SELECT 1 FROM observations o WHERE o.subject_type='entity' "
    "AND o.subject_id=e.id AND o.namespace='local.audio' AND o.key='chromaprint' "
    "AND trim(COALESCE(o.text_value,''),' '||char(9,10,11,12,13))<>'') "
    "AND NOT EXISTS(SELECT 1 FROM observations o WHERE o.subject_type='entity' "
    "AND o.subject_id=e.id AND o.namespace='local.audio' AND o.key='fingerprint_status' "
    "AND trim(COALESCE(o.text_value,''),' '||char(9,10,11,12,13)) IN ('ok','error')) "
    // A pending job of a track never analysed fingerprints in its own full
    // run: made a fingerprint-only run first, its track would be decoded
    // twice, the first time ahead of every other job.
    "AND (analysis_queue.status<>'pending' OR EXISTS(SELECT 1 FROM observations o "
    "WHERE o.subject_type='entity' AND o.subject_id=e.id AND o.namespace='local.audio')))";

// What the grouping needs of one track, from its rows best source first:
// the first non-blank fingerprint, the first length and level numbers.
struct Acoustics {
  std::string print;
  bool found = false;
  double durationSec = 0;
  bool haveDuration = false;
  std::optional<double> rms;

  void take(const sql::Row& row) {
    const std::string_view key = row.TextView(1);
    if (key == "chromaprint") {
      if (found || row.IsNull(3)) return;
      const std::string_view text = base::TrimSpace(row.TextView(3));
      if (text.empty()) return;
      print = std::string(text);
      found = true;
      return;
    }
    const std::optional<double> n = row.OptDouble(2);
    if (!n) return;
    if (key == "chromaprint_duration_sec" && !haveDuration) {
      durationSec = *n;
      haveDuration = true;
    } else if (key == "rms" && !rms) {
      rms = *n;
    }
  }
  bool silent() const { return rms && *rms < kFingerprintIdentitySilentRMS; }
};

// A track's recording identifiers (non-blank) and whether it has an
// identity identifier at all.
struct Identity {
  std::set<std::string> recordings;
  bool identified = false;

  void take(const sql::Row& row) {
    const std::string value = Catalog::normalizeExternalIdentity(row.TextView(2));
    if (value.empty()) return;
    identified = true;
    if (row.TextView(1) == kRecordingProvider) recordings.insert(value);
  }
};

// One track's rows of query (?1 the track) taken into a T.
template <typename T>
base::Result<T> takeTrackRowsTx(const base::Context& ctx, sql::Executor& db,
                                std::string_view query, std::string_view trackId) {
  T out;
  Error err = db.Query(ctx, query, {trackId}, [&](const sql::Row& row) {
    out.take(row);
    return Error();
  });
  if (err) return err;
  return out;
}

base::Result<Acoustics> trackAcousticsTx(const base::Context& ctx, sql::Executor& db,
                                         std::string_view trackId) {
  return takeTrackRowsTx<Acoustics>(ctx, db, kTrackAcousticsSQL, trackId);
}

base::Result<Identity> trackIdentityTx(const base::Context& ctx, sql::Executor& db,
                                       std::string_view trackId) {
  return takeTrackRowsTx<Identity>(ctx, db, kTrackIdentitiesSQL, trackId);
}

// Gives the recording to the track when it is still an unidentified music
// track, with its "external_ids" claim; whether it was given.
base::Result<bool> giveRecordingTx(const base::Context& ctx, sql::Tx& tx, const std::string& trackId,
                                   const std::string& recording) {
  auto ins = tx.Exec(ctx, kGiveRecordingSQL,
                     {newID(), trackId, recording, std::string(kRecordingPage) + recording});
  if (!ins) return ins.error();
  if (ins->rowsAffected == 0) return false;
  core::IdentityClaim claim{.provider = std::string(kRecordingProvider),
                            .externalId = recording,
                            .entityId = trackId,
                            .source = "external_ids",
                            .confidence = 1,
                            .status = "active"};
  if (Error err = insertEvidenceBatchIdentityClaim(ctx, tx, claim).err) return err;
  return true;
}

// A fingerprint group: its known recordings, its unidentified tracks and
// whether one of its tracks is silent.
struct Group {
  std::set<std::string> recordings;
  std::vector<std::string> unidentified;
  bool silent = false;
};

using GroupKey = std::pair<std::string, int64_t>;

// The plan of the whole-catalogue pass: candidates (track, recording) by
// track, and the skipped groups.
struct Plan {
  std::vector<std::pair<std::string, std::string>> candidates;
  int64_t skipped = 0;
};

Error planTx(const base::Context& ctx, sql::Executor& snap, Plan& plan) {
  std::map<std::string, Acoustics> tracks;
  Error err = snap.Query(ctx, kAllAcousticsSQL, {}, [&](const sql::Row& row) {
    tracks[row.Text(0)].take(row);
    return Error();
  });
  if (err) return err;
  std::map<std::string, Identity> identities;
  err = snap.Query(ctx, kAllIdentitiesSQL, {}, [&](const sql::Row& row) {
    identities[row.Text(0)].take(row);
    return Error();
  });
  if (err) return err;

  std::map<GroupKey, Group> groups;
  for (const auto& [id, a] : tracks) {
    if (!a.found) continue;
    Group& g = groups[{a.print, fingerprintGroupSeconds(a.durationSec)}];
    g.silent = g.silent || a.silent();
    auto it = identities.find(id);
    if (it == identities.end() || !it->second.identified) {
      g.unidentified.push_back(id);
    } else {
      g.recordings.insert(it->second.recordings.begin(), it->second.recordings.end());
    }
  }
  for (const auto& [key, g] : groups) {
    if (g.recordings.empty() || g.unidentified.empty()) continue;
    if (g.recordings.size() != 1 || g.silent || key.second < kFingerprintIdentityMinSeconds) {
      ++plan.skipped;
      continue;
    }
    for (const std::string& t : g.unidentified) plan.candidates.emplace_back(t, *g.recordings.begin());
  }
  std::sort(plan.candidates.begin(), plan.candidates.end());
  return Error();
}

}  // namespace fpi_detail
}  // namespace

std::string_view musicFingerprintHoldersSQL() { return fpi_detail::kPrintHoldersSQL; }
std::string_view musicFingerprintGroupsSQL() { return fpi_detail::kAllAcousticsSQL; }

int64_t fingerprintGroupSeconds(double durationSec) {
  if (!std::isfinite(durationSec)) return 0;
  return static_cast<int64_t>(std::round(durationSec));
}

base::Result<MusicFingerprintPropagation> PropagateKnownMusicRecordingIdentitiesByFingerprint(
    const base::Context& ctx, const MusicRepairEnv& env) {
  using namespace fpi_detail;
  MusicFingerprintPropagation out;
  if (!env.store.HasWriterPool()) return out;
  Plan plan;
  Error err = readOnLongSnapshot(ctx, env.store, [&](const base::Context& c, sql::Executor& snap) {
    return planTx(c, snap, plan);
  });
  if (err) return err;
  out.skippedGroups = plan.skipped;
  const std::size_t count = plan.candidates.size();
  for (std::size_t begin = 0; begin < count; begin += kFingerprintIdentityTaskSize) {
    const std::size_t end = std::min(count, begin + kFingerprintIdentityTaskSize);
    std::vector<std::string> given;
    // An identifier changes no browse row and no entity or edge the batch
    // writer remembers, so the task names no entity to refresh.
    err = runMusicRepairTask(ctx, env, {}, [&](const base::Context& c, sql::Tx& tx) -> Error {
      given.clear();  // a rerun starts afresh
      for (std::size_t i = begin; i < end; ++i) {
        if (Error e = c.Err()) return e;
        const auto& [track, recording] = plan.candidates[i];
        auto done = giveRecordingTx(c, tx, track, recording);
        if (!done) return done.error();
        if (*done) given.push_back(track);
      }
      return Error();
    });
    if (err) return err;
    out.identifiedTracks.insert(out.identifiedTracks.end(), given.begin(), given.end());
  }
  return out;
}

base::Result<std::vector<std::string>> propagateMusicRecordingIdentityForTrackFingerprintTx(
    const base::Context& ctx, sql::Tx& tx, std::string_view trackId, std::string_view recordingId) {
  using namespace fpi_detail;
  std::vector<std::string> out;
  const std::string track(base::TrimSpace(trackId));
  const std::string recording = Catalog::normalizeExternalIdentity(recordingId);
  if (track.empty() || recording.empty()) return out;
  auto own = trackAcousticsTx(ctx, tx, track);
  if (!own) return own.error();
  if (!own->found || !(own->durationSec > 0) || own->silent()) return out;
  const int64_t seconds = fingerprintGroupSeconds(own->durationSec);
  if (seconds < kFingerprintIdentityMinSeconds) return out;

  auto holders = queryEntityIDs(ctx, tx, kPrintHoldersSQL, {own->print, track});
  if (!holders) return holders.error();
  std::sort(holders->begin(), holders->end());
  std::vector<std::string> unidentified;
  for (const std::string& other : *holders) {
    auto a = trackAcousticsTx(ctx, tx, other);
    if (!a) return a.error();
    if (!a->found || a->print != own->print) continue;
    if (fingerprintGroupSeconds(a->durationSec) != seconds) continue;
    if (a->silent()) return out;
    auto id = trackIdentityTx(ctx, tx, other);
    if (!id) return id.error();
    for (const std::string& r : id->recordings) {
      if (r != recording) return out;  // the group is claimed otherwise
    }
    if (!id->identified) unidentified.push_back(other);
  }
  for (const std::string& other : unidentified) {
    if (Error err = ctx.Err()) return err;
    auto done = giveRecordingTx(ctx, tx, other, recording);
    if (!done) return done.error();
    if (*done) out.push_back(other);
  }
  return out;
}

base::Result<int64_t> PrepareUnidentifiedMusicFingerprintBackfill(const base::Context& ctx,
                                                                  Store& store) {
  using namespace fpi_detail;
  if (!store.HasWriterPool()) return int64_t{0};
  int64_t changed = 0;
  Error err = store.RunExclusiveWriteTx(ctx, [&](sql::Tx& tx) -> Error {
    auto res = tx.Exec(ctx, kBackfillSQL, {kIdentityFingerprintBackfillReason});
    if (!res) return res.error();
    changed = res->rowsAffected;
    return Error();
  });
  if (err) return err;
  return changed;
}

base::Result<std::vector<std::string>> FingerprintedTrackEntityIDs(const base::Context& ctx,
                                                                   Store& store,
                                                                   std::string_view fileId) {
  auto tracks = store.reads().TrackEntityIDsForFile(ctx, fileId);
  if (!tracks) return tracks.error();
  std::vector<std::string> out;
  for (const std::string& t : *tracks) {
    auto fp = store.evidence().TrackFingerprint(ctx, t);
    if (!fp) return fp.error();
    if (fp->found) out.push_back(t);
  }
  return out;
}

}  // namespace orvane::graph
