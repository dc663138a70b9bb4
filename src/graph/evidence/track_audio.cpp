// The reads of a music track's local audio analysis, observations of
// namespace "local.audio" on the track entity: its length and its acoustic
// fingerprint, which enrichment hands to the providers; every observation
// of the analysis; and the two tests the analysis makes before it runs
// (whether the stored analysis is current, whether the fingerprint waits
// for fpcalc).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "graph/evidence/evidence.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// The rows of the track's "local.audio" observations of one or two keys,
// best source first. The equality terms on subject type, subject, namespace
// and key seek the observations' uniqueness index.
constexpr std::string_view kTrackAudioSQL =
    "SELECT key, num_value, text_value FROM observations "
    "WHERE subject_type='entity' AND subject_id=?1 AND namespace='local.audio' "
    "AND key IN (?2, ?3) "
    "ORDER BY CASE source WHEN 'local.audio' THEN 0 WHEN 'embedded_tag' THEN 1 ELSE 2 END, "
    "source, analyzer_version";

// Every "local.audio" observation of the track, in no set order.
constexpr std::string_view kLocalAudioObservationsSQL =
    "SELECT subject_type, subject_id, namespace, key, value_type, num_value, text_value, source, "
    "analyzer_version FROM observations "
    "WHERE subject_type='entity' AND subject_id=? AND namespace='local.audio'";

// The text of the track's newest "fingerprint_status" observation.
constexpr std::string_view kFingerprintStatusSQL =
    "SELECT text_value FROM observations "
    "WHERE subject_type='entity' AND subject_id=? AND namespace='local.audio' "
    "AND key='fingerprint_status' ORDER BY rowid DESC LIMIT 1";

// The content hash the track's analysis of one analyser version recorded.
constexpr std::string_view kAnalysedContentHashSQL =
    "SELECT text_value FROM observations "
    "WHERE subject_type='entity' AND subject_id=? AND namespace='local.audio' "
    "AND key='content_hash' AND source='local.audio' AND analyzer_version=? LIMIT 1";

}  // namespace

base::Result<double> Evidence::TrackDurationSec(const base::Context& ctx,
                                                std::string_view trackId) {
  double out = 0;
  bool have = false;
  Error err = store_.readDB().Query(ctx, kTrackAudioSQL, {trackId, "duration_sec", "duration_sec"},
                                    [&](const sql::Row& row) {
                                      auto n = row.OptDouble(1);
                                      if (!have && n) {
                                        out = *n;
                                        have = true;
                                      }
                                      return Error();
                                    });
  if (err) return err;
  return out;
}

base::Result<StoredTrackFingerprint> Evidence::TrackFingerprint(const base::Context& ctx,
                                                                std::string_view trackId) {
  StoredTrackFingerprint out;
  bool haveDuration = false;
  Error err = store_.readDB().Query(ctx, kTrackAudioSQL,
                                    {trackId, "chromaprint", "chromaprint_duration_sec"},
                                    [&](const sql::Row& row) {
                                      if (row.TextView(0) == "chromaprint") {
                                        if (out.found) return Error();
                                        auto text = row.OptText(2);
                                        if (!text) return Error();
                                        std::string_view trimmed = base::TrimSpace(*text);
                                        if (trimmed.empty()) return Error();
                                        out.text = std::string(trimmed);
                                        out.found = true;
                                        return Error();
                                      }
                                      auto n = row.OptDouble(1);
                                      if (!haveDuration && n) {
                                        out.durationSec = *n;
                                        haveDuration = true;
                                      }
                                      return Error();
                                    });
  if (err) return err;
  return out;
}

base::Result<std::vector<core::Observation>> Evidence::LocalAudioObservations(
    const base::Context& ctx, std::string_view trackId) {
  std::vector<core::Observation> out;
  Error err = store_.readDB().Query(ctx, kLocalAudioObservationsSQL, {trackId},
                                    [&out](const sql::Row& row) {
                                      out.push_back(core::Observation{
                                          .subjectType = row.Text(0),
                                          .subjectId = row.Text(1),
                                          .namespace_ = row.Text(2),
                                          .key = row.Text(3),
                                          .valueType = row.Text(4),
                                          .numValue = row.OptDouble(5),
                                          .textValue = row.Text(6),
                                          .source = row.Text(7),
                                          .analyzerVersion = row.Text(8),
                                      });
                                      return Error();
                                    });
  if (err) return err;
  return out;
}

bool Evidence::TrackNeedsFingerprintBackfill(const base::Context& ctx, std::string_view trackId) {
  std::optional<std::string> status;
  Error err = store_.DB().QueryRow(ctx, kFingerprintStatusSQL, {trackId}, [&](const sql::Row& row) {
    status = row.OptText(0);
    return Error();
  });
  // No row, a NULL text and a failed read all mean nothing is waiting.
  if (err || !status) return false;
  return base::TrimSpace(*status) == "fpcalc_unavailable";
}

base::Result<bool> Evidence::AudioAnalysisCurrent(const base::Context& ctx,
                                                  std::string_view trackId,
                                                  std::string_view contentHash,
                                                  std::string_view analyzerVersion) {
  if (base::TrimSpace(trackId).empty() || base::TrimSpace(contentHash).empty() ||
      base::TrimSpace(analyzerVersion).empty()) {
    return false;
  }
  std::optional<std::string> stored;
  Error err = store_.DB().QueryRow(ctx, kAnalysedContentHashSQL, {trackId, analyzerVersion},
                                   [&](const sql::Row& row) {
                                     stored = row.Text(0);
                                     return Error();
                                   });
  if (base::Is(err, sql::kErrNoRows)) return false;
  if (err) return err;
  return *stored == contentHash;
}

}  // namespace orvane::graph
