// The reads of a music track's local audio analysis that enrichment hands to
// the providers: its length and its acoustic fingerprint, both observations
// of namespace "local.audio" on the track entity.
#include <string>
#include <string_view>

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

}  // namespace orvane::graph
