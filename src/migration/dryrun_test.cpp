/*
 * Runs the dry run over small hand-written catalogues and checks the report it returns, the
 * import_ rows it stages and the cases in which it refuses. The fixture's helpers insert entities,
 * files, relations and identifiers with plain SQL, then build and seal a manifest, and dryRun()
 * matches one against the other. Every result depends on that order: catalogue first, sealed
 * manifest second, dry run last. A counter behind the clock makes the written times predictable,
 * so whole rows can be compared as text. The later tests change the catalogue or the staged rows
 * between two runs, or during one, and look at what the next result keeps.
 */
#include "migration/dryrun.h"

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/sqlite/sqlite.h"
#include "graph/migration/migration_staging.h"
#include "graph/store.h"
#include "graph/store_test_peer.h"
#include "graph/testing/table_dump.h"
#include "graph/testing/query_plan.h"
#include "graph/testing/test_store.h"
#include "testsupport/wait_until.h"

namespace orvane::migration {
namespace {

namespace fs = std::filesystem;

// A real catalogue on a temporary file, with libraries "music", "films"
// and "tv", and helpers that write its rows with plain SQL.
class DryRunTest : public ::testing::Test {
 public:
  // Public, so that the cases of a table can write their catalogue.
  void SetUp() override {
    // A fresh id in the name gives each SetUp its own directory, so tests that run side by side do
    // not share a database file.
    dir_ = fs::temp_directory_path() / ("orvane-dryrun-" + base::NewID());
    fs::create_directories(dir_);
    auto s = graph::OpenTestStore((dir_ / "library.db").string());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    // file() below puts each file into one of these three library ids, so a new kind of path there
    // needs its library here.
    exec(
        "INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at) VALUES"
        "('music','Music','music','music','t','t'),('films','Films','movies','movies','t','t'),"
        "('tv','Series','tv','tv','t','t')");
  }
  // The store is closed before its directory is removed. store_ is null when opening failed in
  // SetUp, and the directory still has to go.
  void TearDown() override {
    if (store_) (void)store_->Close();
    store_.reset();
    fs::remove_all(dir_);
  }

  // The ASSERT ends this helper alone: a failed insert marks the test as failed, but the caller
  // goes on to its next statement.
  void exec(std::string_view q, const base::sqlite::Args& args = {}) {
    auto res = store_->DB().Exec(ctx_, q, args);
    ASSERT_TRUE(res) << q << ": " << res.error().message();
  }
  // One string per row with the columns joined by a bar; a database NULL reads as the word NULL,
  // as the expected rows further down show.
  std::vector<std::string> rows(std::string_view q, const base::sqlite::Args& args = {}) {
    return graph::testing::RowLines(store_->DB(), ctx_, q, args);
  }
  // The marker keeps a query without rows apart from a row whose value is an empty string.
  std::string one(std::string_view q) {
    auto r = rows(q);
    return r.empty() ? "<no row>" : r.front();
  }

  // The mode is the type up to its first dot, so movies.movie is stored with mode movies. The
  // canonical name is "name " and the id, which the target hash of a later test spells out as
  // "name m1".
  void entity(const std::string& id, const std::string& type, const std::string& attrs = "{}") {
    exec(
        "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,"
        "updated_at) VALUES(?,?,?,?,?,?,'t','t')",
        {id, type, "name " + id, "name " + id, type.substr(0, type.find('.')), attrs});
  }
  // A file at path linked to entity; ms > 0 adds a stream of that length.
  void file(const std::string& id, const std::string& path, int64_t size,
            const std::string& entityId, int64_t ms = 0, const std::string& hash = "",
            const std::string& status = "scanned") {
    // The library follows from a folder in the path: /media/music/1.flac goes to music,
    // /media/tv/1.mkv to tv, and anything else, drive paths included, to films.
    const std::string library = path.find("/music/") != std::string::npos ? "music"
                                : path.find("/tv/") != std::string::npos  ? "tv"
                                                                          : "films";
    exec(
        "INSERT INTO files(id,library_id,uri,path,size,content_hash,scan_status) "
        "VALUES(?,?,?,?,?,?,?)",
        {id, library, "file://" + path, path, size, hash, status});
    exec("INSERT INTO file_entities(file_id,entity_id,role) VALUES(?,?,'')", {id, entityId});
    // With ms 0 no stream row exists, so the catalogue knows no length for the file and a part's
    // duration has nothing to be compared with.
    if (ms > 0) {
      exec(
          "INSERT INTO file_streams(id,file_id,stream_index,stream_type,duration_ms) "
          "VALUES(?,?,0,'video',?)",
          {id + ".s", id, ms});
    }
  }
  // The relation runs from the child to its parent, as from a track to its album. The id is built
  // from both ends, so a second relation between the same two entities would get the same id.
  void rel(const std::string& from, const std::string& to, const std::string& type) {
    exec(
        "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,"
        "created_at) VALUES(?,?,?,?,'','scan','t')",
        {from + ">" + to, from, to, type});
  }
  // The id joins entity and provider, which leaves room for one value per provider on an entity.
  void externalId(const std::string& entityId, const std::string& provider,
                  const std::string& value) {
    exec("INSERT INTO external_ids(id,entity_id,provider,external_id) VALUES(?,?,?,?)",
         {entityId + provider, entityId, provider, value});
  }

  // An item without a title takes its key as title. parent names the key of another item in the
  // same manifest, not an entity of the catalogue.
  static Item item(const std::string& key, const std::string& type, const std::string& title = "",
                   const std::string& parent = "") {
    Item it;
    it.key = key;
    it.type = type;
    it.title = title.empty() ? key : title;
    it.parentKey = parent;
    it.fieldPresent = {{"title", true}};
    return it;
  }
  // A size or duration of 0 and an empty hash stand for "not reported"; the cases below rely on
  // such values neither proving nor contradicting a file.
  static Part part(const std::string& path, int64_t size, double duration = 0,
                   const std::string& hash = "") {
    return Part{.path = path, .size = size, .durationSec = duration, .contentHash = hash};
  }

  // Seal runs last because it sorts the lists and hashes the content. Tests must therefore read
  // items and collections in key order, not in the order they passed in, and must not edit the
  // result unless they want it refused.
  Manifest manifest(std::vector<Item> items, std::vector<Collection> collections = {},
                    const std::string& profile = "default") {
    Manifest m;
    m.source = {.type = "plex", .instanceId = "server-1"};
    m.snapshotAt = base::Time::FromUnix(1700000000);
    m.capabilities = {{"physicalParts", true}};
    m.targetProfileId = profile;
    m.items = std::move(items);
    m.collections = std::move(collections);
    EXPECT_FALSE(Seal(m));
    return m;
  }

  // The first dry run of a test reads 1800000001 seconds and 5 nanoseconds, which is written as
  // 2027-01-15T08:00:01.000000005Z; the next one gets second 02. The expected rows contain these
  // times, so an additional dry run ahead of them shifts the text.
  base::Result<Report> dryRun(const Manifest& m, const std::vector<PathMap>& maps = {}) {
    DryRunOptions opts;
    opts.clock = [this] { return base::Time::FromUnix(1800000000 + ++ticks_, 5); };
    return DryRun(ctx_, *store_, maps, m, opts);
  }
  // Null when the report has no match for the key; the result points into the report and lives as
  // long as it does.
  static const Match* find(const Report& r, const std::string& key) {
    for (const Match& m : r.matches) {
      if (m.sourceKey == key) return &m;
    }
    return nullptr;
  }
  // A failed read is recorded as a failure and gives -1, so the caller can still compare without
  // touching an empty result.
  int64_t revision() {
    auto r = store_->MigrationGraphRevision(ctx_);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : -1;
  }

  const base::Context ctx_ = base::Context::Background();
  fs::path dir_;
  std::unique_ptr<graph::Store> store_;
  // SetUp does not put this back to 0, so a test that calls SetUp again goes on counting.
  int ticks_ = 0;
};

// What one item's match should be.
struct Want {
  // An empty entity or file means that the match must name none, not that the value is left
  // unchecked.
  std::string key, status, rule, evidence, entity, file;
};

// The trace names the item, so a failure in a case with several items tells which one differed.
// The ASSERT guards the reads of m below and leaves the caller free to check the next item.
void expectMatch(const Report& r, const Want& w) {
  SCOPED_TRACE(w.key);
  const Match* m = nullptr;
  for (const Match& x : r.matches) {
    if (x.sourceKey == w.key) m = &x;
  }
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->status, w.status);
  EXPECT_EQ(m->rule, w.rule);
  EXPECT_EQ(m->evidenceCode, w.evidence);
  EXPECT_EQ(m->orvaneEntityId, w.entity);
  EXPECT_EQ(m->orvaneFileId, w.file);
}

// The parts of the target hashes that apply must write the same way.
TEST(DryRunTargetsTest, DurationAndAttributeForms) {
  // The exponent form takes over at both ends: 0.0001 and 999999.5 are written plainly, 0.00001
  // and 1000000 are not. Another way of writing the same number would change the hash although the
  // file is the same.
  const std::pair<double, std::string> durations[] = {
      {0, "0"},           {6, "6"},
      {102.5, "102.5"},   {0.0001, "0.0001"},
      {0.00001, "1e-05"}, {999999.5, "999999.5"},
      {1e6, "1e+06"},     {1234567.5, "1.2345675e+06"},
  };
  for (const auto& [seconds, want] : durations) EXPECT_EQ(FormatTargetDuration(seconds), want);

  const std::pair<std::string, std::string> attrs[] = {
      {R"({"b":1,"playCount":3,"trackCount":2,"durationSec":9.5,"a":"x<"})",
       R"({"a":"x\u003c","b":1})"},
      {"{}", "{}"},
      {"not json", "not json"},
      {"[1,2]", "[1,2]"},
  };
  for (const auto& [in, want] : attrs) EXPECT_EQ(TargetAttributes(in), want) << in;
  // The playCount of 1 is gone before hashing, so the hash equals that of the four plain parts
  // with just the year in the attributes.
  EXPECT_EQ(EntityTargetHash("e", "movies.movie", "Heat", R"({"playCount":1,"year":1995})"),
            TargetHash({"e", "movies.movie", "Heat", R"({"year":1995})"}));
}

// Each match rule and each conflict, one small catalogue and manifest per
// case.
TEST_F(DryRunTest, MatchRulesAndConflicts) {
  // catalogue writes the rows through the fixture's helpers after a fresh SetUp; want may leave
  // out items, and those are then not checked.
  struct Case {
    std::string name;
    std::function<void(DryRunTest&)> catalogue;
    std::vector<Item> items;
    std::vector<PathMap> maps;
    std::vector<Want> want;
  };
  // Leaving out the identifiers keeps a case to files alone; passing empty parts keeps it to
  // identifiers.
  auto movie = [](const std::string& key, std::vector<Part> parts,
                  std::map<std::string, std::string> ids = {}) {
    Item it = item(key, "movie");
    it.parts = std::move(parts);
    it.externalIds = std::move(ids);
    return it;
  };
  const std::vector<PathMap> plexFilms = {
      {.sourceRoot = "/plex/films", .orvaneRoot = "/media/films", .caseSensitive = true}};
  const std::vector<Case> cases = {
      {"a path outside the maps is not admitted",
       [](DryRunTest& t) {
         // The size of 100 agrees with f1, but /elsewhere lies under no source root and no file is
         // stored at that path. Size without a path finds nothing.
         t.entity("m1", "movies.movie");
         t.file("f1", "/media/films/a.mkv", 100, "m1");
       },
       {movie("k", {part("/elsewhere/a.mkv", 100)})},
       plexFilms,
       {{"k", "unmatched", "unmatched", "path_not_admitted", "", ""}}},
      {"a mapped path corroborated by size",
       [](DryRunTest& t) {
         // The map turns /plex/films/a.mkv into /media/films/a.mkv, where f1 lies, and the equal
         // size of 100 confirms it.
         t.entity("m1", "movies.movie");
         t.file("f1", "/media/films/a.mkv", 100, "m1");
       },
       {movie("k", {part("/plex/films/a.mkv", 100)})},
       plexFilms,
       {{"k", "automatic", "exact_file", "unique_exact_file", "m1", "f1"}}},
      {"two files of one size: the path decides",
       [](DryRunTest& t) {
         // Size 100 fits both files, so a lookup by size would be ambiguous; the mapped path
         // /media/films/b.mkv leaves f2.
         t.entity("m1", "movies.movie");
         t.entity("m2", "movies.movie");
         t.file("f1", "/media/films/a.mkv", 100, "m1");
         t.file("f2", "/media/films/b.mkv", 100, "m2");
       },
       {movie("k", {part("/plex/films/b.mkv", 100)})},
       plexFilms,
       {{"k", "automatic", "exact_file", "unique_exact_file", "m2", "f2"}}},
      {"two files of one size at the path itself and at the mapped path",
       [](DryRunTest& t) {
         // The path as reported is a candidate beside the mapped one. Here both exist with size
         // 100 and belong to m1 and m2, so neither is preferred and the match names no entity and
         // no file.
         t.entity("m1", "movies.movie");
         t.entity("m2", "movies.movie");
         t.file("f1", "/plex/films/a.mkv", 100, "m1");
         t.file("f2", "/media/films/a.mkv", 100, "m2");
       },
       {movie("k", {part("/plex/films/a.mkv", 100)})},
       plexFilms,
       {{"k", "ambiguous", "ambiguous", "exact_file_conflict", "", ""}}},
      {"a drive path matches without letter case",
       [](DryRunTest& t) {
         // No map is given: the reported path itself is turned into c:/media/films/heat.mkv, with
         // forward slashes and without regard to letter case, and so reaches f1.
         t.entity("m1", "movies.movie");
         t.file("f1", "c:/media/films/heat.mkv", 100, "m1");
       },
       {movie("k", {part("C:\\Media\\Films\\HEAT.mkv", 100)})},
       {},
       {{"k", "automatic", "exact_file", "unique_exact_file", "m1", "f1"}}},
      {"a map without letter case",
       [](DryRunTest& t) {
         // caseSensitive is left at its default, which is off. D:\PLEX falls under d:/plex, and
         // the rest, Heat (1995)/HEAT.MKV, finds Heat.mkv below /media/films.
         t.entity("m1", "movies.movie");
         t.file("f1", "/media/films/Heat (1995)/Heat.mkv", 100, "m1");
       },
       {movie("k", {part("D:\\PLEX\\Heat (1995)\\HEAT.MKV", 100)})},
       {{.sourceRoot = "d:/plex", .orvaneRoot = "/media/films"}},
       {{"k", "automatic", "exact_file", "unique_exact_file", "m1", "f1"}}},
      {"a part of size 0 with nothing else never matches by file",
       [](DryRunTest& t) {
         // The path is right, yet nothing supports it: size 0 says nothing and the part gives no
         // duration to hold against the 5 seconds. The identifier tt404 belongs to no entity, and
         // the evidence still names the path as the cause.
         t.entity("m1", "movies.movie");
         t.file("f1", "/media/films/a.mkv", 100, "m1", 5000);
       },
       {movie("k", {part("/media/films/a.mkv", 0)}, {{"imdb", "tt404"}})},
       {},
       {{"k", "unmatched", "unmatched", "path_not_admitted", "", ""}}},
      {"duration 100 against 102.5 s rejects, against 102.0 s accepts",
       [](DryRunTest& t) {
         // Both sizes are 0, so the duration alone decides. Against 100.0 s the first file is 2.5
         // s off and refused, the second 2.0 s off and accepted.
         t.entity("m1", "movies.movie");
         t.entity("m2", "movies.movie");
         t.file("f1", "/media/films/a.mkv", 0, "m1", 102500);
         t.file("f2", "/media/films/b.mkv", 0, "m2", 102000);
       },
       {movie("a", {part("/media/films/a.mkv", 0, 100.0)}),
        movie("b", {part("/media/films/b.mkv", 0, 100.0)})},
       {},
       {{"a", "unmatched", "unmatched", "path_not_admitted", "", ""},
        {"b", "automatic", "exact_file", "unique_exact_file", "m2", "f2"}}},
      {"a content hash corroborates without letter case; a different one contradicts",
       [](DryRunTest& t) {
         // Item a has size 0 and is carried by its hash, ABCD against abcd. Item b agrees in size,
         // but its hash ffff differs, and one contradiction outweighs the agreement.
         t.entity("m1", "movies.movie");
         t.file("f1", "/media/films/a.mkv", 100, "m1", 0, "abcd");
       },
       {movie("a", {part("/media/films/a.mkv", 0, 0, "ABCD")}),
        movie("b", {part("/media/films/a.mkv", 100, 0, "ffff")})},
       {},
       {{"a", "automatic", "exact_file", "unique_exact_file", "m1", "f1"},
        {"b", "unmatched", "unmatched", "path_not_admitted", "", ""}}},
      {"a two-part movie of one entity; parts of two entities conflict",
       [](DryRunTest& t) {
         // Both parts of item a lead to m1, so it matches, and the file reported is f2, that of
         // the second part. Item b has parts in m1 and m2 and is ambiguous although each part on
         // its own is found.
         t.entity("m1", "movies.movie");
         t.entity("m2", "movies.movie");
         t.file("f1", "/media/films/cd1.mkv", 100, "m1");
         t.file("f2", "/media/films/cd2.mkv", 200, "m1");
         t.file("f3", "/media/films/other.mkv", 300, "m2");
       },
       {movie("a", {part("/media/films/cd1.mkv", 100), part("/media/films/cd2.mkv", 200)}),
        movie("b", {part("/media/films/cd1.mkv", 100), part("/media/films/other.mkv", 300)})},
       {},
       {{"a", "automatic", "exact_file", "unique_exact_file", "m1", "f2"},
        {"b", "ambiguous", "ambiguous", "exact_file_conflict", "", ""}}},
      {"a file of another entity type does not count",
       [](DryRunTest& t) {
         // Path and size both fit, but the file belongs to an episode and the item is a movie, so
         // the result is the same as for a path that leads nowhere.
         t.entity("e1", "tv.episode");
         t.file("f1", "/media/films/a.mkv", 100, "e1");
       },
       {movie("k", {part("/media/films/a.mkv", 100)})},
       {},
       {{"k", "unmatched", "unmatched", "path_not_admitted", "", ""}}},
      {"an outside identifier of one file-backed entity",
       [](DryRunTest& t) {
         // The spaces around " tt1 " are cut off before the lookup. The match names m1 but no
         // file, because an identifier points to an entity. Item b has no parts, hence
         // no_candidate and not path_not_admitted.
         t.entity("m1", "movies.movie");
         t.entity("m2", "movies.movie");  // not file-backed
         t.file("f1", "/media/films/a.mkv", 100, "m1");
         t.externalId("m1", "imdb", "tt1");
         t.externalId("m2", "tmdb", "77");
       },
       {movie("a", {}, {{"imdb", " tt1 "}}), movie("b", {}, {{"tmdb", "77"}})},
       {},
       {{"a", "automatic", "exact_external_id", "unique_exact_external_id", "m1", ""},
        {"b", "unmatched", "unmatched", "no_candidate", "", ""}}},
      {"identifiers of two tracks conflict and structure is not tried",
       [](DryRunTest& t) {
         // Both tracks carry the very title, album, artist and number of the item, so structure
         // would conflict too. The evidence code is what tells that the identifiers had already
         // settled the matter.
         const std::string attrs =
             R"({"title":"Song","album":"Record","artist":"Band","trackNo":1})";
         t.entity("t1", "music.track", attrs);
         t.entity("t2", "music.track", attrs);
         t.file("f1", "/media/music/1.flac", 10, "t1");
         t.file("f2", "/media/music/2.flac", 20, "t2");
         t.externalId("t1", "imdb", "tt9");
         // Stored as MusicBrainz and asked for as musicbrainz: the provider has to be compared
         // without letter case, or tt9 alone would give a unique match with t1.
         t.externalId("t2", "MusicBrainz", "mb-9");
       },
       {[] {
         Item it = item("k", "track", "Song");
         it.album = "Record";
         it.artist = "Band";
         it.track = 1;
         it.externalIds = {{"imdb", "tt9"}, {"musicbrainz", "mb-9"}};
         return it;
       }()},
       {},
       {{"k", "ambiguous", "ambiguous", "external_id_conflict", "", ""}}},
      {"structure: one track, and two episodes that conflict",
       [](DryRunTest& t) {
         // The stored text differs from the item in letter case and in its double space, and the
         // track number is the string "3" against the number 3. The match requires all of these to
         // be evened out first.
         t.entity("t1", "music.track",
                  R"({"title":"Song  One","album":"record","artist":"BAND","trackNo":"3",)"
                  R"("disc":1})");
         t.file("f1", "/media/music/1.flac", 10, "t1", 200000);
         const std::string ep = R"({"show":"The Show","season":1,"episode":2,"title":"Pilot"})";
         // Two episodes with the same show, season, number and title leave no way to choose, so
         // the result is a conflict and not the first one found.
         t.entity("e1", "tv.episode", ep);
         t.entity("e2", "tv.episode", ep);
         t.file("f2", "/media/tv/1.mkv", 10, "e1");
         t.file("f3", "/media/tv/2.mkv", 20, "e2");
       },
       {[] {
          Item it = item("t", "track", " song one ");
          it.album = "Record";
          it.artist = "Band";
          it.track = 3;
          it.disc = 1;
          // The file behind t1 lasts 200000 ms, which is 200 s; one second of difference does not
          // stop the structure match.
          it.durationSec = 201;
          return it;
        }(),
        [] {
          Item it = item("e", "episode", "Pilot");
          // For an episode the name of the show travels in the artist field and is held against
          // the show attribute.
          it.artist = "the show";
          it.season = 1;
          it.episode = 2;
          return it;
        }()},
       {},
       {{"e", "ambiguous", "ambiguous", "structure_conflict", "", ""},
        {"t", "automatic", "exact_structure", "unique_exact_structure", "t1", ""}}},
      {"an album by the consensus of its tracks; one unmatched track leaves it",
       [](DryRunTest& t) {
         // Both tracks of a1 match by file and lie on al, so a1 becomes al. The item a2 has one
         // such track and a2-t9, which matches nothing, and a3 has no tracks at all; both stay
         // without a candidate.
         t.entity("al", "music.album");
         t.entity("t1", "music.track");
         t.entity("t2", "music.track");
         t.file("f1", "/media/music/1.flac", 10, "t1");
         t.file("f2", "/media/music/2.flac", 20, "t2");
         t.rel("t1", "al", "music.on");
         t.rel("t2", "al", "music.on");
       },
       {item("a1", "album"), item("a2", "album"),
        [] {
          Item it = item("a1-t1", "track", "", "a1");
          it.parts = {part("/media/music/1.flac", 10)};
          return it;
        }(),
        [] {
          Item it = item("a1-t2", "track", "", "a1");
          it.parts = {part("/media/music/2.flac", 20)};
          return it;
        }(),
        [] {
          // This names the same file as a1-t1. Two items may match one entity, so a2 fails because
          // of its other track and not because the file is taken.
          Item it = item("a2-t1", "track", "", "a2");
          it.parts = {part("/media/music/1.flac", 10)};
          return it;
        }(),
        item("a2-t9", "track", "", "a2"), item("a3", "album")},
       {},
       {{"a1", "automatic", "exact_structure", "unique_exact_structure", "al", ""},
        {"a2", "unmatched", "unmatched", "no_candidate", "", ""},
        {"a3", "unmatched", "unmatched", "no_candidate", "", ""}}},
      {"a show follows its seasons in the second pass",
       [](DryRunTest& t) {
         // The episode matches e1 by file, which gives the season s1, and that in turn gives the
         // show. The keys sort the other way round, show before season, so a single pass in key
         // order would reach a-show before its season is known.
         t.entity("show", "tv.show");
         t.entity("s1", "tv.season");
         t.entity("e1", "tv.episode");
         t.file("f1", "/media/tv/e1.mkv", 10, "e1");
         t.rel("e1", "s1", "tv.in_season");
         t.rel("s1", "show", "tv.in_show");
       },
       {item("a-show", "show"), item("b-season", "season", "", "a-show"),
        [] {
          Item it = item("c-episode", "episode", "", "b-season");
          it.parts = {part("/media/tv/e1.mkv", 10)};
          return it;
        }(),
        item("d-genre", "genre")},
       {},
       {{"a-show", "automatic", "exact_structure", "unique_exact_structure", "show", ""},
        {"b-season", "automatic", "exact_structure", "unique_exact_structure", "s1", ""},
        {"c-episode", "automatic", "exact_file", "unique_exact_file", "e1", "f1"},
        {"d-genre", "unmatched", "unmatched", "no_candidate", "", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest calls SetUp once for the whole test, so each case replaces the store itself. The cases
    // reuse ids such as m1 and f1 and would otherwise meet each other's rows.
    TearDown();
    SetUp();
    c.catalogue(*this);
    auto report = dryRun(manifest(c.items), c.maps);
    // A dry run that fails ends the whole table here, while a wrong match lets the remaining cases
    // run.
    ASSERT_TRUE(report) << report.error().message();
    for (const Want& w : c.want) expectMatch(*report, w);
  }
}

TEST_F(DryRunTest, ReportCountsChangesCollectionsAndStagedRows) {
  entity("m1", "movies.movie", R"({"title":"Heat","playCount":4})");
  // The file lasts 6 s and the part below claims 6.5 s, near enough not to contradict the equal
  // size.
  file("f1", "/media/films/heat.mkv", 100, "m1", 6000);
  Item heat = item("heat", "movie", "Heat");
  heat.parts = {part("D:\\Films\\heat.mkv", 100, 6.5)};
  heat.externalIds = {{"imdb", "tt0113277"}};
  heat.userState = UserState{.rating = 8, .positionSec = 12};
  Item lost = item("lost", "movie");
  // Three ways a playlist can turn out: an entry listed twice, one matched entry, and two entries
  // that lead nowhere, since nope is no item and lost has no match.
  const Manifest m = manifest(
      {heat, lost},
      {{.key = "playlist:twice", .name = "Twice", .kind = "playlist", .itemKeys = {"heat", "heat"}},
       {.key = "playlist:one", .name = "One", .kind = "playlist", .itemKeys = {"heat"}},
       {.key = "playlist:gone", .name = "Gone", .kind = "playlist", .itemKeys = {"nope", "lost"}}});
  const std::vector<PathMap> maps = {{.sourceRoot = "D:\\Films", .orvaneRoot = "/media/films"}};
  auto r = dryRun(m, maps);
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_EQ(r->runId, RunID(m));
  // The item lost adds 2 to unmatched, once as its status and once as its rule. The matched heat
  // is spread over automatic and exact_file instead.
  EXPECT_EQ(r->counts, (std::map<std::string, int64_t>{{"automatic", 1},
                                                       {"exact_file", 1},
                                                       {"unmatched", 2},
                                                       {"collection_blocked", 2},
                                                       {"collection_ready", 1}}));
  const Match* hm = find(*r, "heat");
  ASSERT_NE(hm, nullptr);
  // The order is part of the check. heat brings a title, an identifier, a rating and a position,
  // and the list has an entry for each beside the source identity.
  EXPECT_EQ(hm->changes, (std::vector<std::string>{"source_identity", "editorial_observations",
                                                   "external_identity_claims",
                                                   "rating_source_state", "playback_state"}));
  // Without a match there is no target to change, so the list is empty even though the item has a
  // title.
  EXPECT_EQ(find(*r, "lost")->changes, std::vector<std::string>{});
  ASSERT_EQ(r->collections.size(), 3u);
  // Sorted by key when sealed: gone, one, twice.
  EXPECT_EQ(r->collections[0].unresolved, 2);
  EXPECT_EQ(r->collections[1].status, "ready");
  EXPECT_EQ(r->collections[2].status, "blocked");
  // The second mention of heat counts as unresolved although heat is matched, and that one entry
  // blocks the playlist.
  EXPECT_EQ(r->collections[2].unresolved, 1);

  // The file target hash, computed here from its parts: the playCount is
  // left out of the attributes.
  graph::MigrationFileCandidate f{.fileId = "f1",
                                  .path = "/media/films/heat.mkv",
                                  .size = 100,
                                  .scanStatus = "scanned",
                                  .entityId = "m1",
                                  .entityType = "movies.movie",
                                  .canonicalName = "name m1",
                                  .attrs = R"({"title":"Heat"})",
                                  .durationSec = 6};
  // scanStatus is set on the candidate but is not among the nine hashed parts written out below,
  // where 6 is the duration and the empty string the missing content hash.
  EXPECT_EQ(hm->targetHash, FileTargetHash(f));
  EXPECT_EQ(hm->targetHash, TargetHash({"f1", "/media/films/heat.mkv", "100", "6", "", "m1",
                                        "movies.movie", "name m1", R"({"title":"Heat"})"}));

  const std::string run = r->runId;
  // last_successful_run stays NULL, because a preview is not an import that was carried out.
  EXPECT_EQ(rows("SELECT source_type, instance_id, capabilities_json, last_successful_run, "
                 "updated_at FROM import_sources"),
            std::vector<std::string>{"plex|server-1|{\"physicalParts\":true}|NULL|"
                                     "2027-01-15T08:00:01.000000005Z"});
  EXPECT_EQ(rows("SELECT id, state, graph_revision, target_profile_id, counts_json, error_code, "
                 "created_at FROM import_runs"),
            std::vector<std::string>{run + "|previewed|" + std::to_string(r->graphRevision) +
                                     "|default|" + CanonicalJSON(r->counts) +
                                     "||2027-01-15T08:00:01.000000005Z"});
  // The two empty values differ: null is JSON text for an empty set of identifiers, NULL is a
  // column without a value for the missing user state.
  EXPECT_EQ(rows("SELECT source_key, parent_key, item_type, external_ids_json, user_state_json "
                 "FROM import_items ORDER BY source_key"),
            (std::vector<std::string>{
                "heat||movie|{\"imdb\":\"tt0113277\"}|" + CanonicalJSON(*heat.userState),
                "lost||movie|null|NULL"}));
  // Sealing sorted the items by key, so m.items[0] is heat. Its parts are left out here and staged
  // in their own table.
  EXPECT_EQ(one("SELECT normalized_json FROM import_items WHERE source_key='heat'"),
            CanonicalJSONWithoutParts(m.items[0]));
  // The path is staged as a hash of the reported text and a base name. The name is cut at the
  // backslash, so D:\Films\heat.mkv gives heat.mkv on any platform.
  EXPECT_EQ(
      rows("SELECT ordinal, path_hash, path_basename, size, duration_sec FROM import_parts"),
      std::vector<std::string>{"0|" + HashBytes("D:\\Films\\heat.mkv") + "|heat.mkv|100|6.5"});
  EXPECT_EQ(
      rows("SELECT source_key, orvane_file_id, orvane_entity_id, rule, score, "
           "evidence_code, status, resolution_origin FROM import_matches "
           "ORDER BY source_key"),
      (std::vector<std::string>{"heat|f1|m1|exact_file|1.0|unique_exact_file|automatic|automatic",
                                "lost|||unmatched|0.0|no_candidate|unmatched|automatic"}));
  // lost has no parts, so one row is expected. It repeats the hash of the match, which has a
  // single part.
  EXPECT_EQ(rows("SELECT ordinal, orvane_file_id, orvane_entity_id, target_hash "
                 "FROM import_part_matches"),
            std::vector<std::string>{"0|f1|m1|" + hm->targetHash});
  EXPECT_EQ(rows("SELECT source_root, orvane_root, case_sensitive FROM import_path_maps"),
            std::vector<std::string>{"D:\\Films|/media/films|0"});

  // The report's JSON form.
  const std::string json = base::ToJSON(*r);
  EXPECT_NE(json.find(R"("orvaneFileId":"f1")"), std::string::npos) << json;
  // The hash belongs to the staged rows; the JSON report leaves it out.
  EXPECT_EQ(json.find("targetHash"), std::string::npos) << json;
}

TEST_F(DryRunTest, RepeatedDryRunKeepsCreationTimeAndReplacesRows) {
  entity("m1", "movies.movie");
  file("f1", "/media/films/a.mkv", 100, "m1");
  Item a = item("a", "movie");
  a.parts = {part("/media/films/a.mkv", 100)};
  const Manifest m = manifest({a, item("b", "movie")});
  auto first = dryRun(m);
  ASSERT_TRUE(first) << first.error().message();
  // The join drops an item without its match row, so a missing row on either side changes the
  // result as much as a wrong value does.
  const auto staged = [&] {
    return rows(
        "SELECT i.source_key, i.payload_hash, m.rule, m.target_hash, m.orvane_file_id "
        "FROM import_items i JOIN import_matches m USING(run_id, source_key) ORDER BY 1");
  };
  const auto before = staged();
  // If the second run skipped rows that already exist, this value would survive and the comparison
  // below would fail.
  exec("UPDATE import_matches SET rule='tampered'");

  auto second = dryRun(m);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->runId, first->runId);
  EXPECT_EQ(staged(), before);
  // One clock reading serves a whole run: created_at keeps second 01 of the first run while
  // updated_at moves to second 02.
  EXPECT_EQ(rows("SELECT created_at, updated_at, state FROM import_runs"),
            std::vector<std::string>{
                "2027-01-15T08:00:01.000000005Z|2027-01-15T08:00:02.000000005Z|previewed"});
  EXPECT_EQ(one("SELECT COUNT(*) FROM import_items"), "2");

  // Another profile is another run.
  auto other = dryRun(manifest({a}, {}, "kids"));
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_NE(other->runId, first->runId);
  // The new run is added beside the old one, which a dry run with a different run id does not
  // remove.
  EXPECT_EQ(one("SELECT COUNT(*) FROM import_runs"), "2");
}

TEST_F(DryRunTest, AppliedRunAndInvalidManifestAreRefusedWithoutWriting) {
  const Manifest m = manifest({item("a", "movie")});
  auto first = dryRun(m);
  ASSERT_TRUE(first) << first.error().message();
  // The state is set by hand, as no import is carried out here. With the items deleted as well,
  // any row found afterwards must have been written by the refused run.
  exec("UPDATE import_runs SET state='applied'");
  exec("DELETE FROM import_items");
  auto again = dryRun(m);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), kErrSnapshotAlreadyApplied));
  // The message carries the id of the run that was applied, the same id that the first dry run
  // returned.
  EXPECT_EQ(again.error().message(), "migration: snapshot already applied as run " + first->runId);
  EXPECT_EQ(one("SELECT COUNT(*) FROM import_items"), "0");

  // The copy keeps the hash made before the title changed. The applied run is still in the store,
  // so this message also shows that the manifest is checked before the state of the run.
  Manifest broken = m;
  broken.items[0].title = "changed after sealing";
  auto refused = dryRun(broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "migration manifest: snapshot hash mismatch");
}

// A catalogue change between the revision read and the staging
// transaction: the writer lock is held while the dry run waits for it, a
// file is added meanwhile, and the dry run refuses to stage.
TEST_F(DryRunTest, GraphChangeDuringDryRunWritesNothing) {
  const Manifest m = manifest({item("a", "movie")});
  graph::WriterLock& lock = graph::StoreTestPeer::writerLock(*store_);
  // Declared outside the block that holds the lock. The destructor of a future from std::async
  // waits for its task, so if the ASSERT below returns early, the hold must be released first or
  // the two would wait for each other.
  std::future<base::Result<Report>> pending;
  {
    graph::WriterHold hold = store_->HoldWriter();
    // The other thread uses the fixture's store and clock counter; this one leaves the counter
    // alone until get() has returned.
    pending = std::async(std::launch::async, [&] { return dryRun(m); });
    // A waiter in the background queue shows that the dry run has reached its write step and so
    // has read the revision already. Adding the entity earlier could let the run see it from the
    // start and succeed.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return lock.waiting().background > 0; },
                                       std::chrono::seconds(60), std::chrono::milliseconds(2)));
    entity("m1", "movies.movie");
  }
  // The hold ended with the block above, so the dry run can now take the lock, compare the
  // revision and give up.
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrGraphChangedDuringDryRun));
  EXPECT_EQ(r.error().message(), "migration: graph changed during dry run; retry");
  EXPECT_EQ(one("SELECT COUNT(*) FROM import_runs"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM import_sources"), "0");
}

// Listening, progress and a new cover leave the revision and the staged
// target hashes as they were; a title change moves the revision.
TEST_F(DryRunTest, ListeningLeavesThePreviewCurrent) {
  entity("m1", "movies.movie", R"({"title":"Heat"})");
  file("f1", "/media/films/a.mkv", 100, "m1", 4000);
  entity("t1", "music.track", R"({"title":"Song","trackCount":1,"durationSec":3})");
  file("f2", "/media/music/s.flac", 10, "t1");
  // The track is matched by identifier and the movie by file, so both kinds of target hash are
  // covered.
  externalId("t1", "mbid", "x");
  Item a = item("a", "movie");
  a.parts = {part("/media/films/a.mkv", 100)};
  Item s = item("s", "track");
  s.externalIds = {{"mbid", "x"}};
  const Manifest m = manifest({a, s});
  auto first = dryRun(m);
  ASSERT_TRUE(first) << first.error().message();
  const int64_t rev = revision();

  // Inserted with plain SQL and not through the store, so the play count checked below must be
  // kept by the database itself.
  exec(
      "INSERT INTO play_events(id,entity_id,profile_id,event_type,position_sec,duration_sec,"
      "created_at) VALUES('p1','m1','default','play',1,4,'t'),('p2','t1','default','complete',3,"
      "3,'t')");
  exec(
      "INSERT INTO playback_progress(id,entity_id,profile_id,position_sec,duration_sec,"
      "completed,updated_at) VALUES('g1','m1','default',2,4,0,'t')");
  exec("UPDATE playback_progress SET position_sec=3");
  exec("INSERT INTO artwork(id,entity_id,kind,uri) VALUES('a1','m1','poster','u')");
  exec(
      "INSERT INTO artwork_selections(entity_id,slot,artwork_id,source,updated_at) "
      "VALUES('m1','primary','a1','owner','t')");
  exec(
      R"(UPDATE entities SET attrs=json_set(attrs,'$.trackCount',2,'$.durationSec',9) WHERE id='t1')");
  // This proves that the row of m1 really changed; without it the unchanged revision would say
  // little.
  ASSERT_EQ(one("SELECT json_extract(attrs,'$.playCount') FROM entities WHERE id='m1'"), "1");
  EXPECT_EQ(revision(), rev);

  auto second = dryRun(m);
  ASSERT_TRUE(second) << second.error().message();
  // The same manifest gives the matches in the same order, so the two reports can be compared by
  // position. Each hash must hold for the file target and the entity target alike.
  for (size_t i = 0; i < first->matches.size(); ++i) {
    EXPECT_EQ(second->matches[i].targetHash, first->matches[i].targetHash) << i;
    EXPECT_EQ(second->matches[i].status, "automatic") << i;
  }
  // The title is not one of the counted fields, so changing it must make the earlier preview out
  // of date.
  exec(R"(UPDATE entities SET attrs=json_set(attrs,'$.title','Heat 2') WHERE id='m1')");
  EXPECT_GT(revision(), rev);
}

// Every batched read of the facet seeks an index: no table is scanned
// but the key list itself (and, for structure, the entity type's rows
// through the type index).
TEST_F(DryRunTest, CandidateReadsSeekIndexes) {
  auto conn = store_->ReadDB().Acquire(ctx_);
  ASSERT_TRUE(conn) << conn.error().message();
  for (const std::string& q : graph::MigrationStaging::LookupStatements()) {
    SCOPED_TRACE(q);
    // The plan is made without values for the parameters, so it shows what the statement allows
    // for any input and not for one lucky list.
    auto plan = graph::QueryPlanUnbound(ctx_, *conn, q);
    ASSERT_TRUE(plan) << plan.error().message();
    std::string rest = *plan;
    // 14 is the length of "SCAN json_each". Walking the key list is expected, so each mention is
    // cut out, and a SCAN still left in the text means that a real table is read from end to end.
    for (size_t at; (at = rest.find("SCAN json_each")) != std::string::npos;) rest.erase(at, 14);
    EXPECT_EQ(rest.find("SCAN"), std::string::npos) << *plan;
  }
  const auto statements = graph::MigrationStaging::LookupStatements();
  // The position matters: the second statement has to stay the lookup of files by path, or this
  // check looks at the wrong plan.
  auto plan = graph::QueryPlanUnbound(ctx_, *conn, statements[1]);
  ASSERT_TRUE(plan);
  // Paths are compared without letter case, which an ordinary index on the path could not serve
  // with a seek.
  EXPECT_NE(plan->find("idx_files_path_nocase"), std::string::npos) << *plan;
}

}  // namespace
}  // namespace orvane::migration
