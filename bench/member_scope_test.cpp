// The member's visibility reads against the statements they replaced, on a
// small generated catalogue with some files missing: which entities live in
// which libraries, which of them a member sees, and the member's snapshot,
// row for row and byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/sqlite/sqlite.h"
#include "catalog_gen.h"
#include "catalog_test_support.h"
#include "graph/browse/browse_index.h"
#include "graph/browse/snapshot.h"
#include "graph/household/household.h"
#include "graph/household/library_scope.h"
#include "graph/store.h"

namespace orvane::bench {
namespace {

namespace fs = std::filesystem;
namespace sql = base::sqlite;
using base::Error;

// The libraries of one root ?1, as the batch statement of one root listed
// them before (one row per root and library).
const std::string kOldLibrariesOfOne =
    R"old(WITH roots(id) AS (VALUES (?)),
artists(id) AS (SELECT r.id FROM roots r CROSS JOIN entities e ON e.id=r.id WHERE e.type='music.artist' AND LOWER(TRIM(CASE WHEN json_valid(e.attrs) AND json_type(e.attrs,'$.name') IS NOT NULL THEN COALESCE(CAST(json_extract(e.attrs,'$.name') AS TEXT),'') ELSE e.canonical_name END,char(9,10,11,12,13,32,133,160,5760,8192,8193,8194,8195,8196,8197,8198,8199,8200,8201,8202,8232,8233,8239,8287,12288))) <> 'various artists'),
pairs(root, target) AS (
SELECT r.id, r.id FROM roots r
UNION ALL SELECT r.id, sc_1.to_entity_id FROM roots r CROSS JOIN relationships sc_1 ON sc_1.from_entity_id=r.id AND sc_1.rel_type IN ('music.has_track','music.composed','movies.acted_in','movies.directed','movies.wrote','movies.composed','movies.cinematography','movies.produced','tv.directed','tv.wrote','tv.cinematography','games.credit','comics.wrote','comics.drew','comics.cover_art','comics.published_by','audiobooks.wrote','audiobooks.narrated','audiobooks.published')
UNION ALL SELECT r.id, sc_1.from_entity_id FROM roots r CROSS JOIN relationships sc_1 ON sc_1.to_entity_id=r.id AND sc_1.rel_type IN ('music.on','music.genre','music.format','music.mood','music.occasion','music.released_by','movies.in_genre','movies.in_decade','movies.in_collection','tv.in_season','games.on_platform','games.developed_by','games.published_by','games.in_genre','games.in_region','games.in_franchise','comics.in_series','comics.in_genre','comics.in_year','comics.character','comics.story_arc','aud)old"
    R"old(iobooks.in_series','audiobooks.in_genre','audiobooks.in_year','podcasts.in_podcast','podcasts.in_year')
UNION ALL SELECT r.id, sc_2.to_entity_id FROM roots r CROSS JOIN relationships sc_1 ON sc_1.from_entity_id=r.id AND sc_1.rel_type='music.composed' CROSS JOIN relationships sc_2 ON sc_2.from_entity_id=sc_1.to_entity_id AND sc_2.rel_type='music.has_track'
UNION ALL SELECT r.id, sc_2.to_entity_id FROM roots r CROSS JOIN relationships sc_1 ON sc_1.to_entity_id=r.id AND sc_1.rel_type IN ('music.genre','music.format','music.mood','music.occasion','music.released_by') CROSS JOIN relationships sc_2 ON sc_2.from_entity_id=sc_1.from_entity_id AND sc_2.rel_type='music.has_track'
UNION ALL SELECT r.id, sc_3.from_entity_id FROM roots r CROSS JOIN relationships sc_2 ON sc_2.to_entity_id=r.id AND sc_2.rel_type='tv.in_show' CROSS JOIN relationships sc_3 ON sc_3.to_entity_id=sc_2.from_entity_id AND sc_3.rel_type='tv.in_season'
UNION ALL SELECT r.id, sc_3.from_entity_id FROM roots r CROSS JOIN relationships sc_1 ON sc_1.from_entity_id=r.id AND sc_1.rel_type IN ('tv.acted_in','tv.aired_on','tv.produced','tv.composed') CROSS JOIN relationships sc_2 ON sc_2.to_entity_id=sc_1.to_entity_id AND sc_2.rel_type='tv.in_show' CROSS JOIN relationships sc_3 ON sc_3.to_entity_id=sc_2.from_entity_id AND sc_3.rel_type='tv.in_season'
UNION ALL SELECT r.id, sc_3.from_entity_id FROM roots r CROSS JOIN relationships sc_1 ON sc_1.to_entity_id=r.id AND sc_1.rel_type IN ('tv.in_genre','tv.in_year') CROSS JOIN rela)old"
    R"old(tionships sc_2 ON sc_2.to_entity_id=sc_1.from_entity_id AND sc_2.rel_type='tv.in_show' CROSS JOIN relationships sc_3 ON sc_3.to_entity_id=sc_2.from_entity_id AND sc_3.rel_type='tv.in_season'
UNION ALL SELECT r.id, sc_2.from_entity_id FROM roots r CROSS JOIN relationships sc_1 ON sc_1.from_entity_id=r.id AND sc_1.rel_type='comics.published_by' CROSS JOIN relationships sc_2 ON sc_2.to_entity_id=sc_1.to_entity_id AND sc_2.rel_type='comics.in_series'
UNION ALL SELECT r.id, sc_2.from_entity_id FROM roots r CROSS JOIN relationships sc_1 ON sc_1.from_entity_id=r.id AND sc_1.rel_type='podcasts.hosts' CROSS JOIN relationships sc_2 ON sc_2.to_entity_id=sc_1.to_entity_id AND sc_2.rel_type='podcasts.in_podcast'
UNION ALL SELECT r.id, sc_2.from_entity_id FROM roots r CROSS JOIN relationships sc_1 ON sc_1.to_entity_id=r.id AND sc_1.rel_type IN ('podcasts.in_network','podcasts.in_genre') CROSS JOIN relationships sc_2 ON sc_2.to_entity_id=sc_1.from_entity_id AND sc_2.rel_type='podcasts.in_podcast'
UNION ALL SELECT r.id, sc_1.from_entity_id FROM artists r CROSS JOIN relationships sc_1 ON sc_1.to_entity_id=r.id AND sc_1.rel_type='music.by' AND sc_1.role='track_artist' AND sc_1.source='scan'
UNION ALL SELECT r.id, sc_2.to_entity_id FROM artists r CROSS JOIN relationships sc_1 ON sc_1.to_entity_id=r.id AND sc_1.rel_type='music.by' AND sc_1.role='album_artist' AND sc_1.source='scan' AND NOT EXISTS (SELECT 1 FROM entity_canonical_map sc_mm WHERE sc_mm.entity_id=sc_1.from_entity_id AND sc_mm.kind=')old"
    R"old(music.album' AND sc_mm.canonical_entity_id<>sc_1.from_entity_id) CROSS JOIN relationships sc_2 ON sc_2.from_entity_id=sc_1.from_entity_id AND sc_2.rel_type='music.has_track'
UNION ALL SELECT r.id, sc_2.to_entity_id FROM artists r CROSS JOIN relationships sc_1 ON sc_1.to_entity_id=r.id AND sc_1.rel_type='music.by' AND sc_1.role='album_artist' AND sc_1.source='scan' AND NOT EXISTS (SELECT 1 FROM entity_canonical_map sc_mm WHERE sc_mm.entity_id=sc_1.from_entity_id AND sc_mm.kind='music.album' AND sc_mm.canonical_entity_id<>sc_1.from_entity_id) CROSS JOIN entity_canonical_map sc_m ON sc_m.kind='music.album' AND sc_m.canonical_entity_id=sc_1.from_entity_id CROSS JOIN relationships sc_2 ON sc_2.from_entity_id=sc_m.entity_id AND sc_2.rel_type='music.has_track'
)
SELECT DISTINCT pr.root, f.library_id FROM pairs pr CROSS JOIN file_entities fe ON fe.entity_id=pr.target CROSS JOIN files f ON f.id=fe.file_id WHERE f.scan_status NOT IN ('missing','error'))old";

// The visibility test of the root r.id within the libraries ?2 and ?3, as
// the batch statement put it before.
const std::string kOldVisibleIn =
    R"old((EXISTS (SELECT 1 FROM entities sc_r CROSS JOIN file_entities sc_fe ON sc_fe.entity_id=sc_r.id CROSS JOIN files sc_f ON sc_f.id=sc_fe.file_id WHERE sc_r.id=r.id AND sc_f.scan_status NOT IN ('missing','error') AND sc_f.library_id IN (?2,?3)) OR EXISTS (SELECT 1 FROM entities sc_r CROSS JOIN relationships sc_1 ON sc_1.from_entity_id=sc_r.id AND sc_1.rel_type IN ('music.has_track','music.composed','movies.acted_in','movies.directed','movies.wrote','movies.composed','movies.cinematography','movies.produced','tv.directed','tv.wrote','tv.cinematography','games.credit','comics.wrote','comics.drew','comics.cover_art','comics.published_by','audiobooks.wrote','audiobooks.narrated','audiobooks.published') CROSS JOIN file_entities sc_fe ON sc_fe.entity_id=sc_1.to_entity_id CROSS JOIN files sc_f ON sc_f.id=sc_fe.file_id WHERE sc_r.id=r.id AND sc_f.scan_status NOT IN ('missing','error') AND sc_f.library_id IN (?2,?3)) OR EXISTS (SELECT 1 FROM entities sc_r CROSS JOIN relationships sc_1 ON sc_1.to_entity_id=sc_r.id AND sc_1.rel_type IN ('music.on','music.genre','music.format','music.mood','music.occasion','music.released_by','movies.in_genre','movies.in_decade','movies.in_collection','tv.in_season','games.on_platform','games.developed_by','games.published_by','games.in_genre','games.in_region','games.in_franchise','comics.in_series','comics.in_genre','comics.in_year','comics.character','comics.story_arc','audiobooks.in_series','audiobooks.in_genre','audiobooks.in_year','podcasts.in_podcast')old"
    R"old(,'podcasts.in_year') CROSS JOIN file_entities sc_fe ON sc_fe.entity_id=sc_1.from_entity_id CROSS JOIN files sc_f ON sc_f.id=sc_fe.file_id WHERE sc_r.id=r.id AND sc_f.scan_status NOT IN ('missing','error') AND sc_f.library_id IN (?2,?3)) OR EXISTS (SELECT 1 FROM entities sc_r CROSS JOIN relationships sc_1 ON sc_1.from_entity_id=sc_r.id AND sc_1.rel_type='music.composed' CROSS JOIN relationships sc_2 ON sc_2.from_entity_id=sc_1.to_entity_id AND sc_2.rel_type='music.has_track' CROSS JOIN file_entities sc_fe ON sc_fe.entity_id=sc_2.to_entity_id CROSS JOIN files sc_f ON sc_f.id=sc_fe.file_id WHERE sc_r.id=r.id AND sc_f.scan_status NOT IN ('missing','error') AND sc_f.library_id IN (?2,?3)) OR EXISTS (SELECT 1 FROM entities sc_r CROSS JOIN relationships sc_1 ON sc_1.to_entity_id=sc_r.id AND sc_1.rel_type IN ('music.genre','music.format','music.mood','music.occasion','music.released_by') CROSS JOIN relationships sc_2 ON sc_2.from_entity_id=sc_1.from_entity_id AND sc_2.rel_type='music.has_track' CROSS JOIN file_entities sc_fe ON sc_fe.entity_id=sc_2.to_entity_id CROSS JOIN files sc_f ON sc_f.id=sc_fe.file_id WHERE sc_r.id=r.id AND sc_f.scan_status NOT IN ('missing','error') AND sc_f.library_id IN (?2,?3)) OR EXISTS (SELECT 1 FROM entities sc_r CROSS JOIN relationships sc_2 ON sc_2.to_entity_id=sc_r.id AND sc_2.rel_type='tv.in_show' CROSS JOIN relationships sc_3 ON sc_3.to_entity_id=sc_2.from_entity_id AND sc_3.rel_type='tv.in_season' CROSS JOIN file_entities sc_fe ON sc_fe.entity_id=s)old"
    R"old(c_3.from_entity_id CROSS JOIN files sc_f ON sc_f.id=sc_fe.file_id WHERE sc_r.id=r.id AND sc_f.scan_status NOT IN ('missing','error') AND sc_f.library_id IN (?2,?3)) OR EXISTS (SELECT 1 FROM entities sc_r CROSS JOIN relationships sc_1 ON sc_1.from_entity_id=sc_r.id AND sc_1.rel_type IN ('tv.acted_in','tv.aired_on','tv.produced','tv.composed') CROSS JOIN relationships sc_2 ON sc_2.to_entity_id=sc_1.to_entity_id AND sc_2.rel_type='tv.in_show' CROSS JOIN relationships sc_3 ON sc_3.to_entity_id=sc_2.from_entity_id AND sc_3.rel_type='tv.in_season' CROSS JOIN file_entities sc_fe ON sc_fe.entity_id=sc_3.from_entity_id CROSS JOIN files sc_f ON sc_f.id=sc_fe.file_id WHERE sc_r.id=r.id AND sc_f.scan_status NOT IN ('missing','error') AND sc_f.library_id IN (?2,?3)) OR EXISTS (SELECT 1 FROM entities sc_r CROSS JOIN relationships sc_1 ON sc_1.to_entity_id=sc_r.id AND sc_1.rel_type IN ('tv.in_genre','tv.in_year') CROSS JOIN relationships sc_2 ON sc_2.to_entity_id=sc_1.from_entity_id AND sc_2.rel_type='tv.in_show' CROSS JOIN relationships sc_3 ON sc_3.to_entity_id=sc_2.from_entity_id AND sc_3.rel_type='tv.in_season' CROSS JOIN file_entities sc_fe ON sc_fe.entity_id=sc_3.from_entity_id CROSS JOIN files sc_f ON sc_f.id=sc_fe.file_id WHERE sc_r.id=r.id AND sc_f.scan_status NOT IN ('missing','error') AND sc_f.library_id IN (?2,?3)) OR EXISTS (SELECT 1 FROM entities sc_r CROSS JOIN relationships sc_1 ON sc_1.from_entity_id=sc_r.id AND sc_1.rel_type='comics.published_by' CROSS JOIN relationships s)old"
    R"old(c_2 ON sc_2.to_entity_id=sc_1.to_entity_id AND sc_2.rel_type='comics.in_series' CROSS JOIN file_entities sc_fe ON sc_fe.entity_id=sc_2.from_entity_id CROSS JOIN files sc_f ON sc_f.id=sc_fe.file_id WHERE sc_r.id=r.id AND sc_f.scan_status NOT IN ('missing','error') AND sc_f.library_id IN (?2,?3)) OR EXISTS (SELECT 1 FROM entities sc_r CROSS JOIN relationships sc_1 ON sc_1.from_entity_id=sc_r.id AND sc_1.rel_type='podcasts.hosts' CROSS JOIN relationships sc_2 ON sc_2.to_entity_id=sc_1.to_entity_id AND sc_2.rel_type='podcasts.in_podcast' CROSS JOIN file_entities sc_fe ON sc_fe.entity_id=sc_2.from_entity_id CROSS JOIN files sc_f ON sc_f.id=sc_fe.file_id WHERE sc_r.id=r.id AND sc_f.scan_status NOT IN ('missing','error') AND sc_f.library_id IN (?2,?3)) OR EXISTS (SELECT 1 FROM entities sc_r CROSS JOIN relationships sc_1 ON sc_1.to_entity_id=sc_r.id AND sc_1.rel_type IN ('podcasts.in_network','podcasts.in_genre') CROSS JOIN relationships sc_2 ON sc_2.to_entity_id=sc_1.from_entity_id AND sc_2.rel_type='podcasts.in_podcast' CROSS JOIN file_entities sc_fe ON sc_fe.entity_id=sc_2.from_entity_id CROSS JOIN files sc_f ON sc_f.id=sc_fe.file_id WHERE sc_r.id=r.id AND sc_f.scan_status NOT IN ('missing','error') AND sc_f.library_id IN (?2,?3)) OR EXISTS (SELECT 1 FROM entities sc_r CROSS JOIN relationships sc_1 ON sc_1.to_entity_id=sc_r.id AND sc_1.rel_type='music.by' AND sc_1.role='track_artist' AND sc_1.source='scan' CROSS JOIN file_entities sc_fe ON sc_fe.entity_id=sc_1.from_entity_id CROSS)old"
    R"old( JOIN files sc_f ON sc_f.id=sc_fe.file_id WHERE sc_r.id=r.id AND sc_r.type='music.artist' AND LOWER(TRIM(CASE WHEN json_valid(sc_r.attrs) AND json_type(sc_r.attrs,'$.name') IS NOT NULL THEN COALESCE(CAST(json_extract(sc_r.attrs,'$.name') AS TEXT),'') ELSE sc_r.canonical_name END,char(9,10,11,12,13,32,133,160,5760,8192,8193,8194,8195,8196,8197,8198,8199,8200,8201,8202,8232,8233,8239,8287,12288))) <> 'various artists' AND sc_f.scan_status NOT IN ('missing','error') AND sc_f.library_id IN (?2,?3)) OR EXISTS (SELECT 1 FROM entities sc_r CROSS JOIN relationships sc_1 ON sc_1.to_entity_id=sc_r.id AND sc_1.rel_type='music.by' AND sc_1.role='album_artist' AND sc_1.source='scan' AND NOT EXISTS (SELECT 1 FROM entity_canonical_map sc_mm WHERE sc_mm.entity_id=sc_1.from_entity_id AND sc_mm.kind='music.album' AND sc_mm.canonical_entity_id<>sc_1.from_entity_id) CROSS JOIN relationships sc_2 ON sc_2.from_entity_id=sc_1.from_entity_id AND sc_2.rel_type='music.has_track' CROSS JOIN file_entities sc_fe ON sc_fe.entity_id=sc_2.to_entity_id CROSS JOIN files sc_f ON sc_f.id=sc_fe.file_id WHERE sc_r.id=r.id AND sc_r.type='music.artist' AND LOWER(TRIM(CASE WHEN json_valid(sc_r.attrs) AND json_type(sc_r.attrs,'$.name') IS NOT NULL THEN COALESCE(CAST(json_extract(sc_r.attrs,'$.name') AS TEXT),'') ELSE sc_r.canonical_name END,char(9,10,11,12,13,32,133,160,5760,8192,8193,8194,8195,8196,8197,8198,8199,8200,8201,8202,8232,8233,8239,8287,12288))) <> 'various artists' AND sc_f.scan_status NOT IN ('missing',)old"
    R"old('error') AND sc_f.library_id IN (?2,?3)) OR EXISTS (SELECT 1 FROM entities sc_r CROSS JOIN relationships sc_1 ON sc_1.to_entity_id=sc_r.id AND sc_1.rel_type='music.by' AND sc_1.role='album_artist' AND sc_1.source='scan' AND NOT EXISTS (SELECT 1 FROM entity_canonical_map sc_mm WHERE sc_mm.entity_id=sc_1.from_entity_id AND sc_mm.kind='music.album' AND sc_mm.canonical_entity_id<>sc_1.from_entity_id) CROSS JOIN entity_canonical_map sc_m ON sc_m.kind='music.album' AND sc_m.canonical_entity_id=sc_1.from_entity_id CROSS JOIN relationships sc_2 ON sc_2.from_entity_id=sc_m.entity_id AND sc_2.rel_type='music.has_track' CROSS JOIN file_entities sc_fe ON sc_fe.entity_id=sc_2.to_entity_id CROSS JOIN files sc_f ON sc_f.id=sc_fe.file_id WHERE sc_r.id=r.id AND sc_r.type='music.artist' AND LOWER(TRIM(CASE WHEN json_valid(sc_r.attrs) AND json_type(sc_r.attrs,'$.name') IS NOT NULL THEN COALESCE(CAST(json_extract(sc_r.attrs,'$.name') AS TEXT),'') ELSE sc_r.canonical_name END,char(9,10,11,12,13,32,133,160,5760,8192,8193,8194,8195,8196,8197,8198,8199,8200,8201,8202,8232,8233,8239,8287,12288))) <> 'various artists' AND sc_f.scan_status NOT IN ('missing','error') AND sc_f.library_id IN (?2,?3))))old";

// The tests share one store, generated once per suite, because building the catalogue and asking
// the old statements about thousands of ids is slow. After the suite's set-up the test bodies only
// read from it, so they can run in any order. A new test that writes to the store would change
// what the others compare.
class MemberScopeTest : public ::testing::Test {
 protected:
  // gtest calls this once before the first test of the suite. A failed ASSERT returns from here at
  // once, so a copy or an open that fails leaves store_ null, which SetUp and TearDownTestSuite
  // both check for.
  static void SetUpTestSuite() {
    // The folder name is set before any step that can fail, because TearDownTestSuite dereferences
    // dir_ without a null check. The fresh id in the name keeps runs that overlap in time in
    // separate folders.
    dir_ = new fs::path(fs::temp_directory_path() / ("orvane-member-scope-test-" + base::NewID()));
    // The scale has to stay large enough for the lower bound on the entity count in
    // LibrariesOfEveryEntityAsBefore. Raising it makes the suite slower, as the old statements run
    // once per entity, and the visibility test repeats that for each pair of libraries.
    auto p = CopyOfTestCatalog(CatalogGenOptions{.scale = 0.005}, *dir_);
    ASSERT_TRUE(p) << p.error().message();
    auto s = graph::Store::Open(*p);
    ASSERT_TRUE(s) << s.error().message();
    // Ownership leaves the local result here; without release() the store would be destroyed at
    // the end of this function. TearDownTestSuite deletes it.
    store_ = s->release();
    // Some files missing or failed, so that some roots live in fewer
    // libraries, or none.
    auto done = store_->DB().Exec(
        base::Context::Background(),
        "UPDATE files SET scan_status=CASE WHEN rowid % 5 = 0 THEN 'missing' ELSE 'error' END "
        "WHERE rowid % 5 = 0 OR rowid % 11 = 0",
        {});
    // Among rowids 1 to 55, the eleven multiples of 5 become missing and 11, 22, 33 and 44 become
    // error. Rowid 55 matches both conditions and becomes missing, as the CASE tests for 5 first.
    // That makes 15 files of 55, and the old statements leave out both statuses.
    ASSERT_TRUE(done) << done.error().message();
    // An update that touched no row would leave the comparisons without the files that this set-up
    // means to exclude, so it counts as a failure.
    ASSERT_GT(done->rowsAffected, 0);
  }
  // The order matters: the database is closed first, then its object is deleted, and its folder
  // goes last, when the store no longer uses the files in it. This also runs after a set-up that
  // failed halfway.
  static void TearDownTestSuite() {
    // store_ is null when the catalogue could not be copied or opened. The delete below needs no
    // such check, since deleting a null pointer does nothing.
    if (store_ != nullptr) (void)store_->Close();
    delete store_;
    std::error_code ec;
    // With an error code passed in, a folder that cannot be removed does not throw, so a clean-up
    // problem does not turn into a test failure.
    fs::remove_all(*dir_, ec);
    delete dir_;
  }
  // This runs before each test. A fatal failure in SetUp makes gtest skip the test body, which
  // would otherwise dereference the null store_.
  void SetUp() override { ASSERT_NE(store_, nullptr) << "the catalogue was not generated"; }

  // Runs q on the shared store and hands back its first column as text, by value. A caller that
  // needs a fixed order has to put ORDER BY into q. The default args suit a statement without
  // parameters.
  static std::vector<std::string> column(std::string_view q, const sql::Args& args = {}) {
    return FirstColumn(store_->DB(), q, args);
  }
  static base::Context ctx() { return base::Context::Background(); }

  // Every pair of libraries, in order.
  static std::vector<std::vector<std::string>> libraryPairs() {
    // The order by id makes the pairs, and so the traces of a failure, come out the same way for
    // the same catalogue. Three libraries a, b and c give {a,b}, {a,c} and {b,c}; n libraries give
    // n*(n-1)/2 pairs, and fewer than two give none.
    const std::vector<std::string> libs = column("SELECT id FROM libraries ORDER BY id");
    std::vector<std::vector<std::string>> pairs;
    for (size_t i = 0; i < libs.size(); ++i) {
      // Starting at i + 1 keeps a library from being paired with itself and a pair from appearing
      // again in reverse. Each entry has exactly two ids, which is what the parameters ?2 and ?3
      // of kOldVisibleIn need.
      for (size_t j = i + 1; j < libs.size(); ++j) pairs.push_back({libs[i], libs[j]});
    }
    return pairs;
  }
  // The ids the old test kept within the two libraries.
  static std::set<std::string> oldVisible(const std::vector<std::string>& ids,
                                          const std::vector<std::string>& libs) {
    // The old test is asked about one id at a time, so a call costs as many statements as there
    // are ids. An empty list gives an empty set. If ids is {a, b, c} and just b has a readable
    // path to a file in one of the two libraries, the result is {b}.
    std::set<std::string> out;
    // The id is bound to ?1 and the libraries to ?2 and ?3. The root must keep the alias r,
    // because kOldVisibleIn refers to r.id from inside its subqueries. The statement answers one
    // row, the id itself, when the test holds, and no row when it does not.
    for (const std::string& id : ids) {
      for (const std::string& kept :
           column("WITH roots(id) AS (VALUES (?1)) SELECT r.id FROM roots r WHERE " +
                      kOldVisibleIn,
                  {id, libs[0], libs[1]})) {
        // A set drops ids given twice and has the order that the comparison with the new answer
        // needs, whatever order ids came in.
        out.insert(kept);
      }
    }
    return out;
  }

  // Raw pointers that the suite's set-up fills and its tear-down deletes, so the lifetime of both
  // objects is that of the suite and not that of the program's static objects.
  static fs::path* dir_;
  // Owned by the suite. Null means that the set-up did not get as far as an open store.
  static graph::Store* store_;
};
// Static members that are neither const nor inline need this definition outside the class.
fs::path* MemberScopeTest::dir_ = nullptr;
// It has to start as null, since SetUp and TearDownTestSuite take null to mean that there is no
// store.
graph::Store* MemberScopeTest::store_ = nullptr;

// The expected map is built with one old statement per entity, the actual one with a single call
// for the whole list. This checks the answers and also that the roots of a large batch are not
// mixed up with one another.
TEST_F(MemberScopeTest, LibrariesOfEveryEntityAsBefore) {
  const std::vector<std::string> ids = column("SELECT id FROM entities ORDER BY id");
  // Guards against a catalogue so small that the comparison would prove little. If the generator's
  // scale is lowered, this bound is what fails first.
  ASSERT_GT(ids.size(), 2000u);
  std::map<std::string, std::set<std::string>> want;
  for (const std::string& id : ids) {
    // This makes an empty set for the id even if the statement finds no library. An entity whose
    // files are all missing or failed is therefore expected as a key with an empty set, and an
    // answer that left the key out would not be equal.
    want[id];
    // The id fills the one parameter of the statement, so a query yields rows for that root alone:
    // column 0 is the root and column 1 a library that holds a usable file of it.
    Error err = store_->DB().Query(ctx(), kOldLibrariesOfOne, {id}, [&](const sql::Row& row) {
      want[row.Text(0)].insert(row.Text(1));
      // An empty Error tells the query that the row was handled without a failure.
      return Error();
    });
    ASSERT_FALSE(err) << err.message();
  }
  // The whole list goes in at once, unlike the loop above, so a way of splitting or joining long
  // lists inside the call is covered too.
  auto got = store_->household().EntityLibraryIDs(ctx(), ids);
  ASSERT_TRUE(got) << got.error().message();
  // Equality covers the keys as well as the sets: an entity too many or too few fails, just like a
  // wrong library.
  EXPECT_EQ(*got, want);
}

// Takes each pair of libraries as the ones a member may see, and compares the ids kept out of the
// full entity list with those the old test keeps.
TEST_F(MemberScopeTest, VisibleEntitiesAsBefore) {
  const std::vector<std::string> ids = column("SELECT id FROM entities ORDER BY id");
  for (const auto& libs : libraryPairs()) {
    // Adds the two library ids to the message of a failure inside this pass of the loop, which
    // would otherwise not tell which pair it was.
    SCOPED_TRACE(libs[0] + "," + libs[1]);
    const std::set<std::string> want = oldVisible(ids, libs);
    // The expected set must lie strictly between nothing and everything. Otherwise a read that
    // refused all ids, or let all of them through, could pass this comparison.
    EXPECT_GT(want.size(), 0u);
    EXPECT_LT(want.size(), ids.size());
    // One call for all ids, set against the one statement per id behind want.
    auto got = store_->household().VisibleEntityIDs(ctx(), ids,
                                                    {{libs[0], true}, {libs[1], true}});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
  }
}

// The member's snapshot by the scope inside the read, and as it was made
// before: every item asked about with the old test.
TEST_F(MemberScopeTest, MemberSnapshotAsBefore) {
  // Collects a whole snapshot as one string, together with the status that Hydrate returns. Both
  // ways of selecting go through this same lambda, so the options are the one difference between
  // the two reads.
  auto read = [&](const graph::HydrateOptions& opts) {
    std::string text;
    auto st = store_->browse().Hydrate(
        ctx(),
        [&](std::string_view chunk) {
          // The chunk is a view, so its bytes are copied here and text does not depend on the
          // chunk's memory after the callback returns.
          text.append(chunk);
          return Error();
        },
        opts);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot be
    // used in a lambda that returns one.
    EXPECT_TRUE(st) << st.error().message();
    // After a failure the status is a default one, so that st is not dereferenced, and the text is
    // whatever had arrived by then.
    return std::make_pair(text, st ? *st : graph::HydrateStatus{});
  };
  for (const auto& libs : libraryPairs()) {
    SCOPED_TRACE(libs[0] + "," + libs[1]);
    // The expected snapshot uses the select hook: it is given a list of ids and answers with a
    // predicate that says which of them to keep. The lambda holds libs by reference, which is fine
    // as it is called within the same pass of the loop.
    graph::HydrateOptions before;
    before.select = [&](const std::vector<std::string>& ids)
        -> base::Result<std::function<bool(std::string_view)>> {
      // The old test runs once for the list, and the predicate then just looks ids up. The shared
      // pointer keeps the set alive for as long as a copy of the predicate exists, and lets the
      // copies share one set.
      auto kept = std::make_shared<std::set<std::string>>(oldVisible(ids, libs));
      // The set compares std::string keys with the default order, so the view has to be made into
      // a string for the lookup.
      return std::function<bool(std::string_view)>(
          [kept](std::string_view id) { return kept->contains(std::string(id)); });
    };
    graph::HydrateOptions now;
    // Here no select is given; the scope names the two libraries and the read itself has to leave
    // out what lies outside them.
    now.scope = graph::LibraryScope::Libraries(libs);
    // Nothing writes to the store between the two reads, so a difference comes from the way the
    // items were selected.
    const auto want = read(before);
    const auto got = read(now);
    // Two empty snapshots would be equal as well, so the expected one must hold at least one item.
    EXPECT_GT(want.second.count, 0);
    EXPECT_EQ(got.second, want.second);
    // The texts are compared inside EXPECT_TRUE and not with EXPECT_EQ, so that a failure prints a
    // short message instead of two whole snapshots. The comparison is byte for byte, so the order
    // of the items counts too.
    EXPECT_TRUE(got.first == want.first) << "the snapshots differ";
  }
}

}  // namespace
}  // namespace orvane::bench
