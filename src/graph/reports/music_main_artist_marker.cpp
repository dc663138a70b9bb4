// The version marker of the album main-artist backfill: one meta row whose
// value is the version of the last backfill that finished without error, so
// that the server's backfill runs once per version.
#include <string>

#include "base/sqlite/sqlite.h"
#include "base/text.h"
#include "graph/reports/reports.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;

base::Result<bool> Reports::MusicMainArtistBackfillComplete(const base::Context& ctx,
                                                            std::string_view version) {
  const std::string_view want = base::TrimSpace(version);
  if (want.empty() || !store_.HasWriterPool()) return false;
  WriterHold hold = store_.HoldWriter();
  std::string stored;
  base::Error err =
      store_.DB().QueryRow(ctx, "SELECT value FROM meta WHERE key = ?",
                           {std::string(kMusicMainArtistBackfillMarker)}, [&](const sql::Row& r) {
                             stored = r.Text(0);
                             return base::Error();
                           });
  if (base::Is(err, sql::kErrNoRows)) return false;
  if (err) return err;
  return stored == want;
}

base::Error Reports::MarkMusicMainArtistBackfillComplete(const base::Context& ctx,
                                                         std::string_view version) {
  const std::string_view value = base::TrimSpace(version);
  if (value.empty() || !store_.HasWriterPool()) return base::Error();
  WriterHold hold = store_.HoldWriter();
  auto res = store_.DB().Exec(ctx,
                              "INSERT INTO meta(key, value) VALUES (?, ?) "
                              "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                              {std::string(kMusicMainArtistBackfillMarker), std::string(value)});
  return res ? base::Error() : res.error();
}

}  // namespace orvane::graph
