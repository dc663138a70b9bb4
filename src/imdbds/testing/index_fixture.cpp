/*
 * Builds a small index database from in-memory rows. WriteIndex hands the schema and a callback to
 * the shared fixture writer, and the callback, insertAll, fills the tables through the connection
 * it is given. IndexFile wraps this in a temporary folder that it owns, keeping any failure in
 * err_ instead of throwing it, so a test should check error() before it opens path().
 */
#include "imdbds/testing/index_fixture.h"

#include <stdlib.h>

#include <system_error>

#include "base/context.h"
#include "base/sqlite/sqlite.h"
#include "dumpingest/testing/index_testing.h"
#include "imdbds/schema.h"
#include "imdbds/store.h"

namespace orvane::imdbds::testing {

namespace {

namespace sqlite = base::sqlite;

// Inserts table by table and returns the first error at once, so rows after a failed one are not
// tried.
base::Error insertAll(const base::Context& ctx, sqlite::Conn& db, const IndexRows& rows) {
  for (const TitleRow& t : rows.titles) {
    const std::string norm = Norm(t.title);
    std::string orig = Norm(t.original);
    // The keys are compared, not the titles, so an original title that differs only in ways Norm
    // removes is also stored as empty.
    if (orig == norm) orig.clear();
    auto r = db.Exec(ctx,
                     "INSERT INTO titles(tconst,type,title,norm,norm_orig,year,genres) "
                     "VALUES(?,?,?,?,?,?,?)",
                     {t.tconst, t.type, t.title, norm, orig, t.year, t.genres});
    if (!r) return r.error();
  }
  for (const EpisodeRow& e : rows.episodes) {
    auto r = db.Exec(ctx, "INSERT INTO episodes(tconst,parent,season,ep) VALUES(?,?,?,?)",
                     {e.tconst, e.parent, e.season, e.ep});
    if (!r) return r.error();
  }
  for (const RatingRow& x : rows.ratings) {
    auto r = db.Exec(ctx, "INSERT INTO ratings(tconst,rating,votes) VALUES(?,?,?)",
                     {x.tconst, x.rating, x.votes});
    if (!r) return r.error();
  }
  for (const PersonRow& p : rows.people) {
    auto r = db.Exec(ctx, "INSERT INTO people(nconst,name,birth,death) VALUES(?,?,?,?)",
                     {p.nconst, p.name, p.birth, p.death});
    if (!r) return r.error();
  }
  for (const PrincipalRow& p : rows.principals) {
    auto r = db.Exec(ctx,
                     "INSERT INTO principals(tconst,nconst,category,ordering,characters) "
                     "VALUES(?,?,?,?,?)",
                     {p.tconst, p.nconst, p.category, p.ordering, p.characters});
    if (!r) return r.error();
  }
  for (const AkaRow& a : rows.akas) {
    // Only the key is bound; the alternative title's own spelling is not kept.
    auto r = db.Exec(ctx, kInsertAkaSQL, {a.tconst, Norm(a.title)});
    if (!r) return r.error();
  }
  return {};
}

}  // namespace

base::Error WriteIndex(const std::filesystem::path& path, const IndexRows& rows) {
  const dumpingest::testing::FixtureSchema fixture{kCreateTablesSQL, kCreateIndexesSQL,
                                                   kSchemaVersion, kCountedTables};
  return dumpingest::testing::WriteFixtureIndex(
      path.string(), fixture,
      [&](const base::Context& ctx, sqlite::Conn& db) { return insertAll(ctx, db, rows); });
}

IndexFile::IndexFile(const IndexRows& rows) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "imdbds-index-XXXXXX").string();
  // mkdtemp replaces the X's in place, which is why tmpl is a mutable string and holds the real
  // folder name afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) {
    err_ = base::Error::New("index fixture: cannot make a temporary folder");
    return;
  }
  // Set only once the folder exists and before the write, so the destructor removes the folder
  // even when WriteIndex fails, and does nothing when mkdtemp failed.
  dir_ = tmpl;
  err_ = WriteIndex(dir_ / "imdb.db", rows);
  if (err_) {
    // The error_code overload reports a failed removal in ec, which is ignored, so err_ still
    // holds the reason the write failed.
    std::error_code ec;
    std::filesystem::remove(dir_ / "imdb.db", ec);
  }
}

IndexFile::~IndexFile() {
  if (dir_.empty()) return;
  std::error_code ec;
  // Removes the folder with everything in it, including files added beside the index; with ec, a
  // removal failure does not throw out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace orvane::imdbds::testing
