#include "discogsds/testing/index_fixture.h"

#include <filesystem>
#include <system_error>

#include "base/context.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "discogsds/schema.h"
#include "discogsds/store.h"
#include "textnorm/textnorm.h"

namespace orvane::discogsds::testing {

namespace {

namespace sqlite = base::sqlite;

base::Error insertRows(const base::Context& ctx, sqlite::Conn& db, const IndexRows& rows) {
  for (const ReleaseRow& r : rows.releases) {
    auto res =
        db.Exec(ctx, kInsertReleaseSQL,
                {r.id, r.masterID, r.title, textnorm::Norm(r.title), r.year, r.country, r.artist,
                 textnorm::Norm(r.artist), r.label, r.catno, r.genres, r.styles, r.tracks});
    if (!res) return res.error();
  }
  for (const MasterRow& m : rows.masters) {
    auto res = db.Exec(ctx, kInsertMasterSQL,
                       {m.id, m.title, textnorm::Norm(m.title), m.artist, textnorm::Norm(m.artist),
                        m.year, int64_t{0}, m.genres, m.styles});
    if (!res) return res.error();
  }
  for (const ArtistRow& a : rows.artists) {
    auto res = db.Exec(ctx, kInsertArtistSQL,
                       {a.id, a.name, textnorm::Norm(a.name), a.realname, a.profile});
    if (!res) return res.error();
  }
  return {};
}

}  // namespace

base::Error WriteIndex(const std::string& path, const IndexRows& rows,
                       const std::string& sourceVersion) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec))
    return base::Error::New("index fixture: " + path + " exists");
  sqlite::ConnOptions opts;
  opts.filename = path;
  auto opened = sqlite::Conn::Open(opts);
  if (!opened) return opened.error();
  sqlite::Conn& db = *opened.value();
  const base::Context ctx = base::Context::Background();
  if (base::Error err = db.ExecScript(ctx, kCreateTablesSQL)) return err;
  if (auto r = db.Exec(ctx, "BEGIN"); !r) return r.error();
  if (base::Error err = insertRows(ctx, db, rows)) return err;
  if (base::Error err = db.ExecScript(ctx, kCreateIndexesSQL)) return err;
  auto meta = db.Exec(
      ctx,
      "INSERT INTO meta(k,v) VALUES('refreshed_at',?),('schema',?),"
      "('source_version',?)",
      {base::FormatSecondsTime(base::Time::Now()), std::string(kSchemaVersion), sourceVersion});
  if (!meta) return meta.error();
  for (std::string_view table : kCountedTables) {
    int64_t n = 0;
    base::Error err = db.QueryRow(ctx, "SELECT COUNT(*) FROM " + std::string(table), {},
                                  [&](const sqlite::Row& row) {
                                    n = row.Int(0);
                                    return base::Error();
                                  });
    if (err) return err;
    auto r = db.Exec(ctx, "INSERT INTO meta(k,v) VALUES(?,?)",
                     {"row_count:" + std::string(table), std::to_string(n)});
    if (!r) return r.error();
  }
  if (auto r = db.Exec(ctx, "COMMIT"); !r) return r.error();
  return {};
}

IndexFile::IndexFile(const IndexRows& rows) {
  err_ = WriteIndex(path(), rows);
  if (err_) {
    std::error_code ec;
    std::filesystem::remove(path(), ec);
  }
}

}  // namespace orvane::discogsds::testing
