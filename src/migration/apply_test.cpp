/*
 * Checks that applying a staged Plex manifest writes the source's own rows, leaves rows of other
 * writers alone, and changes nothing when it is refused or fails. library() builds a sealed
 * manifest whose paths and sizes line up with the films that open() seeds; dryRun() stages it in
 * the store and apply() writes it, so a first apply succeeds only after a dry run of the same
 * manifest. Between the two steps tests edit the catalogue or the staged rows through exec(), then
 * compare table dumps from before and after. Both steps draw their time from one shared counter,
 * and rowID() predicts the ids of written rows.
 */
#include "migration/apply.h"

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/sqlite/sqlite.h"
#include "graph/migration/migration_apply.h"
#include "graph/store.h"
#include "graph/testing/query_plan.h"
#include "graph/testing/table_dump.h"
#include "graph/testing/test_store.h"
#include "migration/dryrun.h"

namespace orvane::migration {
namespace {

namespace fs = std::filesystem;
namespace sql = base::sqlite;

using Dump = graph::testing::TableDump;

// Matches the source set in library(): type "plex" and instance "server-1" after a "migration:"
// prefix. Apply puts it in the source column of claims and observations and in created_by of
// collections, which is how the tests pick out its rows.
constexpr const char* kOwner = "migration:plex:server-1";

// A film catalogue with rows of other writers already in it: a scan's
// claim, an enrichment's observation, the owner's collection, local
// progress and a play; and helpers that stage and apply Plex manifests.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fresh ID in the folder name keeps runs that share the system's temp folder from meeting
    // each other's database files.
    dir_ = fs::temp_directory_path() / ("orvane-apply-" + base::NewID());
    fs::create_directories(dir_);
    open("library.db");
  }
  void TearDown() override {
    // The store is closed and released before the folder goes, so no open database file is left in
    // it. The close result is dropped because the test is already over.
    if (store_) (void)store_->Close();
    store_.reset();
    fs::remove_all(dir_);
  }

  // A fresh catalogue in a new file of the test's folder.
  void open(const std::string& name) {
    // A test may call this again to get a clean catalogue per case, so the previous store is
    // closed first. Callers pass a name not used before in the folder, because the inserts below
    // use fixed ids and expect an empty library.
    if (store_) (void)store_->Close();
    auto s = graph::OpenTestStore((dir_ / name).string());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    exec(
        "INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at) "
        "VALUES('films','Films','movies','movies','t','t')");
    // File ids are "f" plus the entity id, so m1 has file fm1 at /media/films/m1.mkv with size
    // 100. movie("heat", "m1", 100) builds the same path and size, which is what lets the dry run
    // match the item to the file. Changing either side alone breaks the match.
    for (const auto& [id, title, size] :
         {std::tuple<std::string, std::string, int64_t>{"m1", "Heat", 100},
          {"m2", "Alien", 200},
          {"m3", "Ran", 300}}) {
      exec(
          "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,"
          "updated_at) VALUES(?,'movies.movie',?,?,'movies',?,'t','t')",
          {id, title, title, "{\"title\":\"" + title + "\"}"});
      exec(
          "INSERT INTO files(id,library_id,uri,path,size,scan_status) "
          "VALUES(?,'films',?,?,?,'scanned')",
          {"f" + id, "file:///media/films/" + id + ".mkv", "/media/films/" + id + ".mkv", size});
      exec("INSERT INTO file_entities(file_id,entity_id,role) VALUES(?,?,'')", {"f" + id, id});
    }
    // Second target profile for the two-profile test. The "default" profile is not inserted here;
    // the opened store already has it.
    exec("INSERT INTO profiles(id,name,created_at) VALUES('kids','Kids','t')");
    // Same provider and identifier as Heat's in library(), pointing at the same entity. Apply is
    // expected to add a claim of its own beside this one instead of taking it over.
    exec(
        "INSERT INTO identity_claims(id,provider,external_id,entity_id,source,status,created_at,"
        "updated_at) VALUES('c-scan','tmdb','949','m1','scan','active','t','t')");
    exec(
        "INSERT INTO observations(id,subject_type,subject_id,namespace,key,value_type,"
        "text_value,source,created_at) VALUES('o-enrich','entity','m1','wiki','title','text',"
        "'Heat','wikidata','t')");
    exec(
        "INSERT INTO collections(id,name,type,created_by,created_at) "
        "VALUES('mine','Mine','manual','owner','t')");
    exec("INSERT INTO collection_items(collection_id,entity_id,position) VALUES('mine','m2',0)");
    // Dated 2026-06-01, a month after the state library() gives Alien (2026-05-01). That order is
    // what makes apply keep position 77 and count Alien's 50 as a conflict.
    exec(
        "INSERT INTO playback_progress(id,entity_id,profile_id,position_sec,duration_sec,"
        "completed,updated_at) VALUES('local','m2','default',77,600,0,"
        "'2026-06-01T00:00:00.000000000Z')");
    exec(
        "INSERT INTO play_events(id,entity_id,profile_id,event_type,created_at) "
        "VALUES('play','m3','default','play','2026-06-01T00:00:00.000000000Z')");
  }

  // Returns void because gtest's ASSERT macros leave the enclosing function with a plain return. A
  // failed statement therefore ends this helper, not the test that called it.
  void exec(std::string_view q, const sql::Args& args = {}) {
    auto res = store_->DB().Exec(ctx_, q, args);
    ASSERT_TRUE(res) << q << ": " << res.error().message();
  }
  // Each row becomes one line with its columns joined by "|". Reals print with a decimal point and
  // SQL nulls as NULL, so position 77 reads "77.0".
  std::vector<std::string> rows(std::string_view q, const sql::Args& args = {}) {
    return graph::testing::RowLines(store_->DB(), ctx_, q, args);
  }
  // The placeholder keeps a missing row apart from a row holding an empty text; the play state
  // test expects it literally once progress has been removed.
  std::string one(std::string_view q, const sql::Args& args = {}) {
    auto r = rows(q, args);
    return r.empty() ? "<no row>" : r.front();
  }

  // Maps each table name to its row lines. Comparing two dumps for equality is how the tests show
  // that an apply wrote nothing.
  Dump dump() { return graph::testing::DumpTables(store_->DB(), ctx_); }

  // The title defaults to the key. An empty file name leaves the item without parts, so it has no
  // path to match by, as with "lost".
  static Item movie(const std::string& key, const std::string& file, int64_t size) {
    Item it;
    it.key = key;
    it.type = "movie";
    it.title = key;
    it.fieldPresent = {{"title", true}};
    if (!file.empty()) it.parts = {{.path = "/media/films/" + file + ".mkv", .size = size}};
    return it;
  }
  // The parse result is dereferenced unchecked, so pass only valid RFC 3339 literals.
  static base::Time at(const std::string& rfc3339) { return *base::ParseRFC3339(rfc3339); }

  // The library of the tests: Heat with two outside identifiers and a
  // watched state, Alien with a position older than the local progress
  // (the catalogue's one play is Ran's), an item that matches nothing; a collection, two playlists
  // (one of them blocked) and a collection whose identifier the owner's collection "theirs" takes.
  static Manifest library(const std::string& profile = "default") {
    Manifest m;
    m.source = {.type = "plex", .instanceId = "server-1"};
    // Fixed instant, so two calls with the same profile give manifests with the same RunID. Tests
    // rely on that when they rebuild the manifest just to name its run.
    m.snapshotAt = base::Time::FromUnix(1700000000);
    // The profile is part of the run's identity: library() and library("kids") have different run
    // IDs although their items are the same.
    m.targetProfileId = profile;
    Item heat = movie("heat", "m1", 100);
    heat.title = "Heat ";  // written untrimmed
    // The untrimmed, upper-case pair shows that identifiers are normalised, ending as imdb and
    // tt0113277, while the title above keeps its trailing space when written.
    heat.externalIds = {{"tmdb", "949"}, {" IMDB ", " tt0113277 "}};
    heat.userState = UserState{.watched = true, .updatedAt = at("2026-05-01T00:00:00Z")};
    Item alien = movie("alien", "m2", 200);
    alien.userState = UserState{.positionSec = 50, .updatedAt = at("2026-05-01T00:00:00Z")};
    m.items = {heat, alien, movie("lost", "", 0)};
    // Item order matters: "Both" lists alien before heat, so m2 must land at position 0 and m1 at
    // 1. "Blocked" names the unmatched "lost" and so is not written.
    m.collections = {
        {.key = "collection:1", .name = "Crime", .kind = "collection", .itemKeys = {"heat"}},
        {.key = "playlist:2", .name = "Both", .kind = "playlist", .itemKeys = {"alien", "heat"}},
        {.key = "playlist:3", .name = "Blocked", .kind = "playlist", .itemKeys = {"heat", "lost"}},
        {.key = "collection:9", .name = "Taken", .kind = "collection", .itemKeys = {"heat"}}};
    // Sealing comes last, once the content is complete. A test that edits the returned manifest
    // has to seal it again before staging it.
    EXPECT_FALSE(Seal(m));
    return m;
  }

  // Rebuilds the id apply gives a row: the first 32 characters of the hash over source type,
  // instance, row kind and source key, plus the profile for progress. Part order counts. Dump
  // lines of collections and their items begin with this id, hence the substr(0, 32) comparisons
  // elsewhere.
  static std::string rowID(std::initializer_list<std::string_view> parts) {
    return TargetHash(parts).substr(0, 32);
  }

  // No path maps are passed, since the manifest's paths already equal the catalogue's.
  base::Result<Report> dryRun(const Manifest& m) {
    DryRunOptions opts;
    // Each reading is one second later than the last, across dry runs and applies alike. The base
    // lies in January 2027, after the snapshots and the play states used here.
    opts.clock = [this] { return base::Time::FromUnix(1800000000 + ++ticks_); };
    return DryRun(ctx_, *store_, {}, m, opts);
  }
  // An empty runId selects the manifest's own run. A null ctx means the fixture's context; the
  // failure test passes one that injects a statement error.
  base::Result<ApplyResult> apply(const Manifest& m, std::string_view runId = "",
                                  const base::Context* ctx = nullptr, ApplyStats* stats = nullptr) {
    ApplyOptions opts;
    opts.stats = stats;
    opts.clock = [this] { return base::Time::FromUnix(1800000000 + ++ticks_, 5); };
    return Apply(ctx ? *ctx : ctx_, *store_, runId, m, opts);
  }
  // Dry run and apply; the apply's result.
  ApplyResult stageAndApply(const Manifest& m) {
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. If apply
    // fails, the caller gets a default result, and the failure is already recorded.
    auto r = dryRun(m);
    EXPECT_TRUE(r) << r.error().message();
    auto a = apply(m);
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : ApplyResult{};
  }

  const base::Context ctx_ = base::Context::Background();
  fs::path dir_;
  std::unique_ptr<graph::Store> store_;
  // Shared by both clocks and not reset by open(), so time keeps rising through the cases of one
  // test.
  int ticks_ = 0;
};

// Tables whose existing rows an apply may change: the run's state, the
// source's last run, and the revision counters its claims move.
bool applyMayChange(const std::string& table) {
  // The suffix test covers counter tables such as migration_graph_revision without listing them.
  return table == "import_runs" || table == "import_sources" || table.ends_with("_revision");
}

// Lines of from that are absent in in, kept in their order. An updated row counts as one line lost
// and one gained: from {"a|1", "b|2"} to {"a|1", "b|3"} gives "b|2" one way and "b|3" the other.
// Membership is by set, so a line that merely occurs fewer times is not reported.
std::vector<std::string> missingFrom(const std::vector<std::string>& from,
                                     const std::vector<std::string>& in) {
  const std::set<std::string> have(in.begin(), in.end());
  std::vector<std::string> out;
  for (const std::string& line : from) {
    if (!have.contains(line)) out.push_back(line);
  }
  return out;
}

TEST_F(ApplyTest, AddsOnlyTheSourcesRowsAndAppliesOnce) {
  const Manifest m = library();
  ASSERT_TRUE(dryRun(m));
  // The id apply would give collection:9. The owner's row takes it after the dry run, so the clash
  // first appears during apply. The run is still accepted, so adding a collection does not count
  // as a graph change.
  const std::string taken = rowID({"plex", "server-1", "collection", "collection:9"});
  exec(
      "INSERT INTO collections(id,name,type,created_by,created_at) VALUES(?,'Theirs','manual',"
      "'owner','t')",
      {taken});
  exec("INSERT INTO collection_items(collection_id,entity_id,position) VALUES(?,'m3',0)", {taken});
  // Taken after the owner's collection is inserted; otherwise those rows would look like apply's
  // own in the comparison below.
  const Dump staged = dump();

  ApplyStats stats;
  auto r = apply(m, "", nullptr, &stats);
  ASSERT_TRUE(r) << r.error().message();
  // userState counts both states handled, including Alien's, which is held back. Of the four
  // collections, the blocked and the taken ones drop out, leaving "Crime" and "Both".
  EXPECT_EQ(*r, (ApplyResult{.runId = RunID(m),
                             .alreadyApplied = false,
                             .facts = 4,  // heat: its own, tmdb, imdb; alien: its own
                             .userState = 2,
                             .collections = 2,
                             .conflicts = 3}));  // alien's state, the blocked and the taken
  const Dump after = dump();

  // No row of the catalogue is lost or changed, and every new row is the
  // source's, the target profile's progress, or a ledger row. The rows
  // written are the new ones and the updates of the run and its source.
  const std::set<std::string> ours = {rowID({"plex", "server-1", "collection", "collection:1"}),
                                      rowID({"plex", "server-1", "collection", "playlist:2"})};
  // Counts new lines outside the tables where existing rows may change. It is checked against the
  // rows apply says it wrote.
  int64_t added = 0;
  for (const auto& [table, lines] : after) {
    SCOPED_TRACE(table);
    const std::vector<std::string>& old = staged.at(table);
    if (!applyMayChange(table)) EXPECT_EQ(missingFrom(old, lines), std::vector<std::string>{});
    if (!applyMayChange(table)) added += static_cast<int64_t>(missingFrom(lines, old).size());
    for (const std::string& line : missingFrom(lines, old)) {
      if (table == "identity_claims" || table == "observations" || table == "provenance") {
        // The bars on both sides force a whole-column match, so an owner such as
        // migration:plex:server-10 would not pass.
        EXPECT_NE(line.find(std::string("|") + kOwner + "|"), std::string::npos) << line;
      } else if (table == "collections" || table == "collection_items") {
        // The first column is the collection's id in one table and collection_id in the other, so
        // one prefix check serves both. The taken id is not in ours, so an item added to the
        // owner's collection fails here.
        EXPECT_TRUE(ours.contains(line.substr(0, 32))) << line;
      } else if (table == "playback_progress") {
        EXPECT_NE(line.find("|default|"), std::string::npos) << line;
      } else {
        EXPECT_TRUE(applyMayChange(table) || table == "import_applied_facts" ||
                    table == "import_user_state")
            << line;
      }
    }
  }

  // The 2 stands for the updates of the run row and the source row. Moves of the revision counters
  // are not part of rowsWritten.
  EXPECT_EQ(stats.rowsWritten, added + 2);
  EXPECT_GT(stats.lockSeconds, 0);

  // Heat's three identity pairs: three claims, three identifier
  // observations, and its untrimmed title.
  EXPECT_EQ(rows("SELECT provider, external_id, entity_id, canonical_entity_id, confidence, "
                 "status FROM identity_claims WHERE source=? ORDER BY provider",
                 {kOwner}),
            (std::vector<std::string>{
                "imdb|tt0113277|m1|m1|1.0|active", "plex:server-1|alien|m2|m2|1.0|active",
                "plex:server-1|heat|m1|m1|1.0|active", "tmdb|949|m1|m1|1.0|active"}));
  EXPECT_EQ(rows("SELECT key, text_value FROM observations WHERE source=? AND subject_id='m1' "
                 "ORDER BY namespace, key",
                 {kOwner}),
            (std::vector<std::string>{"title|Heat ", "imdb|tt0113277", "plex:server-1|heat",
                                      "tmdb|949"}));
  // Heat's watched state became completed progress; Alien's local progress,
  // newer than Plex's, stayed, and its ledger row records Plex's state.
  EXPECT_EQ(rows("SELECT id, entity_id, position_sec, duration_sec, completed FROM "
                 "playback_progress ORDER BY entity_id"),
            (std::vector<std::string>{
                rowID({"plex", "server-1", "progress", "heat", "default"}) + "|m1|0.0|NULL|1",
                "local|m2|77.0|600.0|0"}));
  // Alien's watched column is NULL, not 0, because its state never set the field. The two trailing
  // zeros record that no progress was applied for it, while Heat's row notes the progress it
  // produced.
  EXPECT_EQ(rows("SELECT source_key, watched, position_sec, source_updated_at, applied_present, "
                 "applied_progress_updated_at IS NOT NULL FROM import_user_state ORDER BY 1"),
            (std::vector<std::string>{"alien|NULL|50.0|2026-05-01T00:00:00.000000000Z|0|0",
                                      "heat|1|0.0|2026-05-01T00:00:00.000000000Z|1|1"}));
  // The owner's collection keeps its name and items.
  EXPECT_EQ(rows("SELECT c.name, i.entity_id FROM collections c JOIN collection_items i "
                 "ON i.collection_id=c.id WHERE c.id=?",
                 {taken}),
            std::vector<std::string>{"Theirs|m3"});
  EXPECT_EQ(rows("SELECT c.name, c.type, c.media_scope, i.entity_id, i.position FROM "
                 "collections c JOIN collection_items i ON i.collection_id=c.id "
                 "WHERE c.created_by=? ORDER BY c.name, i.position",
                 {kOwner}),
            (std::vector<std::string>{"Both|manual|global|m2|0", "Both|manual|global|m1|1",
                                      "Crime|manual|global|m1|0"}));
  // The run stores the canonical JSON of the very result apply returned, so the expected text is
  // built from *r and not spelled out.
  EXPECT_EQ(
      one("SELECT state || '|' || counts_json FROM import_runs"), "applied|" + [&] {
        auto w = CanonicalWriter();
        WriteJSON(w, *r);
        return w.Take();
      }());
  EXPECT_EQ(one("SELECT last_successful_run FROM import_sources"), RunID(m));

  // Applying again writes nothing.
  auto again = apply(m);
  ASSERT_TRUE(again) << again.error().message();
  // The counts stay at zero: a repeated apply reports the run and the flag, not the numbers of the
  // first one.
  EXPECT_EQ(*again, (ApplyResult{.runId = RunID(m), .alreadyApplied = true}));
  EXPECT_EQ(dump(), after);
  auto byId = apply(m, RunID(m));
  ASSERT_TRUE(byId) << byId.error().message();
  EXPECT_TRUE(byId->alreadyApplied);
}

// A newer snapshot of the same server hands every fact it still holds to
// its run and removes the rest: here only the playlist it no longer lists.
TEST_F(ApplyTest, NewerSnapshotWithoutAPlaylistRemovesOnlyThatPlaylist) {
  const Manifest m = library();
  const ApplyResult first = stageAndApply(m);
  // Three here, not two, because no owner's collection holds the id of collection:9 in this test;
  // only the blocked playlist is left out.
  EXPECT_EQ(first.collections, 3);
  const Dump was = dump();
  Manifest newer = library();
  std::erase_if(newer.collections, [](const Collection& c) { return c.key == "playlist:2"; });
  newer.snapshotAt = base::Time::FromUnix(1700000100);
  // Both the collections and the snapshot time changed, so the manifest must be sealed again. Its
  // new RunID makes this a separate run of the same source.
  ASSERT_FALSE(Seal(newer));
  const ApplyResult second = stageAndApply(newer);
  EXPECT_EQ(second.facts, first.facts);
  EXPECT_EQ(second.collections, 2);
  const Dump now = dump();

  const std::string gone = rowID({"plex", "server-1", "collection", "playlist:2"});
  for (const char* table : {"collections", "collection_items"}) {
    SCOPED_TRACE(table);
    const auto lost = missingFrom(was.at(table), now.at(table));
    // One collection row and its two items, alien and heat, should be gone. The check after the
    // loop's prefix test then shows that surviving rows did not change at all.
    EXPECT_EQ(lost.size(), std::string(table) == "collections" ? 1u : 2u);
    for (const std::string& line : lost) EXPECT_EQ(line.substr(0, 32), gone);
    EXPECT_EQ(missingFrom(now.at(table), was.at(table)), std::vector<std::string>{});
  }
  EXPECT_EQ(now.at("identity_claims"), was.at("identity_claims"));
  // Only ids are compared here, so other columns of an observation may change when the newer run
  // takes it over. The lists are compared in order, which relies on the dump listing observations
  // by id.
  EXPECT_EQ(rows("SELECT id FROM observations ORDER BY id"), [&] {
    std::vector<std::string> ids;
    for (const std::string& line : was.at("observations")) {
      ids.push_back(line.substr(0, line.find('|')));
    }
    return ids;
  }());
  EXPECT_EQ(rows("SELECT DISTINCT run_id FROM import_applied_facts"),
            std::vector<std::string>{RunID(newer)});
  // A fact key is the kind followed by the source key, so playlist:2 appears as
  // collection:playlist:2. Its ledger row must go together with the collection.
  EXPECT_EQ(one("SELECT COUNT(*) FROM import_applied_facts WHERE fact_key='collection:playlist:2'"),
            "0");
}

// One snapshot applied for two profiles: the second run takes every fact,
// and the first profile keeps its progress and its user-state rows. The
// first apply's claims move the graph revision, so the second profile's
// preview taken before it must be taken again.
TEST_F(ApplyTest, RunForASecondProfileKeepsTheFirstProfilesProgress) {
  const Manifest forDefault = library();
  const Manifest forKids = library("kids");
  ASSERT_TRUE(dryRun(forDefault));
  // Both previews are staged before either apply. The first apply's claims then move the revision
  // past the one this preview recorded, so the next apply is refused.
  ASSERT_TRUE(dryRun(forKids));
  ASSERT_TRUE(apply(forDefault));
  const auto stale = apply(forKids);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "migration: graph changed after preview; run dry-run again");
  // Staging the same manifest again refreshes its preview, after which the same run can be
  // applied.
  const ApplyResult kids = stageAndApply(forKids);
  EXPECT_FALSE(kids.alreadyApplied);

  const std::string heatDefault = rowID({"plex", "server-1", "progress", "heat", "default"});
  const std::string heatKids = rowID({"plex", "server-1", "progress", "heat", "kids"});
  const std::string alienKids = rowID({"plex", "server-1", "progress", "alien", "kids"});
  // The kids profile has no local progress for Alien, so Plex's position 50 is written there,
  // while the default profile keeps its newer 77.
  EXPECT_EQ(rows("SELECT id, profile_id, entity_id, position_sec, completed FROM "
                 "playback_progress ORDER BY profile_id, entity_id"),
            (std::vector<std::string>{heatDefault + "|default|m1|0.0|1", "local|default|m2|77.0|0",
                                      heatKids + "|kids|m1|0.0|1", alienKids + "|kids|m2|50.0|0"}));
  EXPECT_EQ(rows("SELECT profile_id, source_key, run_id FROM import_user_state ORDER BY 1, 2"),
            (std::vector<std::string>{
                "default|alien|" + RunID(forDefault), "default|heat|" + RunID(forDefault),
                "kids|alien|" + RunID(forKids), "kids|heat|" + RunID(forKids)}));
  EXPECT_EQ(rows("SELECT DISTINCT run_id FROM import_applied_facts"),
            std::vector<std::string>{RunID(forKids)});
  // Claims belong to the source, not to a profile, so the second run leaves four and not eight.
  EXPECT_EQ(one("SELECT COUNT(*) FROM identity_claims WHERE source=?", {kOwner}), "4");
}

// A failing apply leaves every table as it was: a target removed after the
// preview, and a write that fails after the claims were written.
TEST_F(ApplyTest, FailingApplyLeavesTheCatalogueAsItWas) {
  struct Case {
    std::string name;
    std::function<void()> change;
    bool failCollectionInsert = false;
    std::string want;
  };
  const Case cases[] = {
      {"target removed", [&] { exec("DELETE FROM files WHERE id='fm2'"); }, false,
       "migration: graph changed after preview; run dry-run again"},
      {"write fails", [] {}, true, "disk on fire"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open("case" + std::to_string(++n) + ".db");
    const Manifest m = library();
    ASSERT_TRUE(dryRun(m));
    c.change();
    // Taken after the case's own change, so a difference later on can only come from apply.
    const Dump before = dump();
    base::Context ctx = ctx_;
    if (c.failCollectionInsert) {
      // The prefix matches the insert into collections but not the one into collection_items, and
      // an empty error lets a statement run. The fault lives in the derived context, so the
      // fixture's own statements are unaffected. If apply's statement begins differently the fault
      // never fires and the case fails on the missing error.
      ctx = sql::WithStatementFault(ctx_, [](std::string_view q) {
        return q.starts_with("INSERT INTO collections") ? base::Error::New("disk on fire")
                                                        : base::Error();
      });
    }
    auto r = apply(m, "", &ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(dump(), before);
  }
}

// Each refusal, on a catalogue of its own: the message, and nothing
// written.
TEST_F(ApplyTest, RefusesRunsThatDoNotFitTheCatalogue) {
  // Each change runs after the dry run and before apply; setting preview to false skips the dry
  // run, so no run is staged.
  struct Case {
    std::string name;
    std::string profile = "default";
    bool preview = true;
    std::string runId{};  // empty: the manifest's own
    std::vector<std::string> change{};
    std::string want{};  // empty: the not-found error
  };
  // Editing catalogue files moves the graph revision, and apply would stop at that check. Stamping
  // the current revision on the run lets such a case reach the later check it is meant to hit.
  // Edits to the staged import tables need no such reset.
  const std::string reset =
      "UPDATE import_runs SET graph_revision=(SELECT revision FROM migration_graph_revision)";
  // An unfinished UPDATE: a case appends the entity id and the WHERE clause. It turns Heat's file
  // match into an identifier match without a file, so those cases also delete its part evidence.
  const std::string asExternalId =
      "UPDATE import_matches SET orvane_file_id='', rule='exact_external_id', ";
  // Each case alters just enough to pass the checks that come before its own. In "file no longer
  // linked", for example, fm3 exists but belongs to m3, so pairing it with Heat's entity m1 finds
  // no link.
  const Case cases[] = {
      {.name = "31 characters",
       .runId = RunID(library()).substr(0, 31),
       .want = "migration: run does not belong to manifest"},
      {.name = "another manifest's run",
       .runId = RunID(library("kids")),
       .want = "migration: run does not belong to manifest"},
      {.name = "never previewed", .preview = false},
      {.name = "state",
       .change = {"UPDATE import_runs SET state='failed'"},
       .want = "migration: run state \"failed\" is not applicable"},
      {.name = "preview of another normalizer",
       .change = {"UPDATE import_runs SET normalizer_version='2'"},
       .want = "migration: persisted preview does not match manifest"},
      {.name = "graph changed",
       .change = {"UPDATE entities SET canonical_name='Ran!' WHERE id='m3'"},
       .want = "migration: graph changed after preview; run dry-run again"},
      {.name = "no such profile",
       .profile = "ghost",
       .want = "migration: target profile does not exist"},
      {.name = "staged payload",
       .change = {"UPDATE import_items SET payload_hash='x' WHERE source_key='heat'"},
       .want = "migration: staged item mismatch"},
      {.name = "staged target hash",
       .change = {"UPDATE import_matches SET target_hash='x' WHERE source_key='heat'"},
       .want = "migration: matched target changed after preview"},
      {.name = "part evidence",
       .change = {"DELETE FROM import_part_matches WHERE source_key='heat'"},
       .want = "migration: exact file match has no part evidence"},
      {.name = "file no longer linked",
       .change = {"UPDATE import_matches SET orvane_file_id='fm3' WHERE source_key='heat'"},
       .want = "migration: matched target disappeared"},
      {.name = "file no longer admitted",
       .change = {"UPDATE files SET scan_status='missing' WHERE id='fm1'", reset},
       .want = "migration: matched file is no longer admitted"},
      {.name = "part target hash",
       .change = {"UPDATE import_part_matches SET target_hash='x' WHERE source_key='heat'"},
       .want = "migration: matched target changed after preview"},
      {.name = "entity gone",
       .change = {"DELETE FROM import_part_matches WHERE source_key='heat'",
                  asExternalId + "orvane_entity_id='nope' WHERE source_key='heat'"},
       .want = "migration: matched entity disappeared"},
      {.name = "entity no longer file-backed",
       .change = {"UPDATE files SET scan_status='missing' WHERE id='fm3'", reset,
                  "DELETE FROM import_part_matches WHERE source_key='heat'",
                  asExternalId + "orvane_entity_id='m3' WHERE source_key='heat'"},
       .want = "migration: matched entity is no longer file-backed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open("case" + std::to_string(++n) + ".db");
    const Manifest m = library(c.profile);
    // The dry run must succeed even for the profile "ghost"; it is apply that refuses a missing
    // target profile.
    if (c.preview) ASSERT_TRUE(dryRun(m));
    for (const std::string& q : c.change) exec(q);
    const Dump before = dump();
    auto r = apply(m, c.runId);
    ASSERT_FALSE(r);
    // A run that was never staged is recognised by the kind of its error, not by its text.
    if (c.want.empty()) {
      EXPECT_TRUE(base::Is(r.error(), sql::kErrNoRows)) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
    EXPECT_EQ(dump(), before);
  }
}

// Play state applied again by a newer snapshot: rewritten while the
// progress is as the earlier apply left it (the same state again too),
// held back (a conflict) once the user moved it or when the source's state
// is not newer than the one recorded, and a state that is no longer
// watched removes it.
TEST_F(ApplyTest, NewerStateRewritesProgressOnlyWhileItIsAsApplyLeftIt) {
  struct Case {
    std::string name;
    bool movedLocally;
    UserState newer;
    int64_t conflicts;
    std::string progress;  // position and completed, or "<no row>"
  };
  const base::Time later = at("2026-07-01T00:00:00Z");
  // Every case starts from position 30 dated 2026-05-01. Position 40 dated in July is newer and
  // replaces it; 35 with the same or an earlier date is not newer, so 30 stays and a conflict is
  // counted. Repeating 30 with the same date is no conflict, since nothing differs.
  const Case cases[] = {
      {"untouched", false, {.positionSec = 40, .updatedAt = later}, 0, "40.0|0"},
      {"moved locally", true, {.positionSec = 40, .updatedAt = later}, 1, "99.0|0"},
      {"same state again",
       false,
       {.positionSec = 30, .updatedAt = at("2026-05-01T00:00:00Z")},
       0,
       "30.0|0"},
      {"other state at the same time",
       false,
       {.positionSec = 35, .updatedAt = at("2026-05-01T00:00:00Z")},
       1,
       "30.0|0"},
      {"older state",
       false,
       {.positionSec = 35, .updatedAt = at("2026-04-01T00:00:00Z")},
       1,
       "30.0|0"},
      {"no longer watched", false, {.watched = false, .updatedAt = later}, 0, "<no row>"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open("case" + std::to_string(++n) + ".db");
    // Inside the lambda, at is the snapshot's Unix time and hides the fixture's at() helper.
    // Different times give the two applies different runs.
    auto snapshot = [&](const UserState& state, int64_t at) {
      Manifest m;
      m.source = {.type = "plex", .instanceId = "server-1"};
      m.snapshotAt = base::Time::FromUnix(at);
      Item heat = movie("heat", "m1", 100);
      heat.userState = state;
      m.items = {heat};
      EXPECT_FALSE(Seal(m));
      return m;
    };
    const ApplyResult first = stageAndApply(
        snapshot({.positionSec = 30, .updatedAt = at("2026-05-01T00:00:00Z")}, 1700000000));
    EXPECT_EQ(first.conflicts, 0);
    EXPECT_EQ(one("SELECT position_sec FROM playback_progress WHERE entity_id='m1'"), "30.0");
    if (c.movedLocally) {
      // The new time, 2027-02-01, is later than the test clock and the source's newer state, so
      // the row no longer looks as the first apply left it.
      exec(
          "UPDATE playback_progress SET position_sec=99, updated_at='2027-02-01T00:00:00."
          "000000000Z' WHERE entity_id='m1'");
    }
    const ApplyResult second = stageAndApply(snapshot(c.newer, 1700000100));
    // One state was handled whether it was written, held back or led to a removal; only conflicts
    // tells a held-back one apart.
    EXPECT_EQ(second.userState, 1);
    EXPECT_EQ(second.conflicts, c.conflicts);
    EXPECT_EQ(one("SELECT position_sec || '|' || completed FROM playback_progress "
                  "WHERE entity_id='m1'"),
              c.progress);
    // The ledger row passes to the newer run even when the progress was held back. Building the
    // snapshot again yields the same RunID, because its input is the same.
    EXPECT_EQ(one("SELECT run_id FROM import_user_state WHERE source_key='heat'"),
              RunID(snapshot(c.newer, 1700000100)));
  }
}

// The match walk seeks every table it reads by an index.
TEST_F(ApplyTest, MatchWalkSeeksIndexes) {
  auto plan =
      graph::QueryPlanUnbound(ctx_, store_->DB(), graph::MigrationApply::MatchWalkStatement());
  ASSERT_TRUE(plan) << plan.error().message();
  // SQLite's query plan says SEARCH for an index seek and SCAN for a full walk, including a walk
  // over a whole index, so any SCAN fails the test.
  EXPECT_EQ(plan->find("SCAN"), std::string::npos) << *plan;
}

}  // namespace
}  // namespace orvane::migration
