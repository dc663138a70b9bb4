// The MusicBrainz identity repairs on small catalogues: which identifiers
// and claims each removes or writes, what it leaves alone, that a second run
// changes nothing and a third returns without a writer-lock take, and that
// the tasks re-read what another writer changed after the plan.
#include "graph/music/identity_hygiene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "graph/music/music_store_test_fixture.h"
#include "graph/music/testing/music_catalog_builder.h"
#include "graph/music/testing/music_catalog_dump.h"
#include "graph/scan/group_commit.h"
#include "graph/testing/test_store.h"
#include "textnorm/textnorm.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;

// The first characters give the identifiers a fixed text order: this one starts with a and sorts
// before kAlphaOther, which starts with f. The tie case of the mapping test depends on that order,
// so a change of the leading characters can change which identifier wins.
constexpr std::string_view kAlpha = "a0000000-0000-4000-8000-000000000001";
constexpr std::string_view kAlphaOther = "f0000000-0000-4000-8000-000000000002";
constexpr std::string_view kBeta = "b0000000-0000-4000-8000-000000000003";
constexpr std::string_view kGamma = "c0000000-0000-4000-8000-000000000004";
// Well-formed but absent from standardArtists, so the fake verifier answers with known left false.
// That is a different answer from a known identifier with another name: the mapping gives neither
// to an artist, while the mismatch repair keeps the unknown one and removes the other.
constexpr std::string_view kUnknownToDataset = "d0000000-0000-4000-8000-000000000005";
constexpr std::string_view kUnknownArtistID = "e0000000-0000-4000-8000-000000000006";

// The reference dataset of the tests: identifier (lower case) to the
// artist's names; a name matches when it is one of them.
MusicArtistIdentityVerifier fakeDataset(std::map<std::string, std::vector<std::string>> artists,
                                        std::function<void()> onCall = {}) {
  // The returned lambda owns the map and the callback, so the verifier stays usable after the
  // arguments are gone. What the callback itself captures by reference must still outlive the
  // verifier.
  return [artists = std::move(artists), onCall = std::move(onCall)](
             const base::Context&, std::string_view name, std::string_view mbid) {
    // Runs before the lookup, so a call for an identifier the dataset lacks is noticed as well.
    if (onCall) onCall();
    MusicArtistIdentityVerdict v;
    // Folding the query to lower case lets an upper-case tag spelling find its artist, provided
    // the map keys are lower case. Blanks are not trimmed here, so a value such as " c000..." is
    // found after the caller has trimmed it.
    auto it = artists.find(base::AsciiLower(mbid));
    if (it == artists.end()) return v;
    v.known = true;
    // Needs at least one name per artist, since front() of an empty vector is undefined. The first
    // name listed serves as the canonical one.
    v.canonicalName = it->second.front();
    // The comparison is exact in case and blanks: "Alpha" matches kAlpha, " Alpha " and "Alpha
    // (9)" do not. The cases with padded names therefore test the trimming done by the repair.
    v.matches = std::find(it->second.begin(), it->second.end(), name) != it->second.end();
    return v;
  };
}

std::map<std::string, std::vector<std::string>> standardArtists() {
  // Two identifiers share the name Alpha, so both pass the verifier and the vote or an existing
  // claim has to decide between them. Unknown Artist is listed on purpose: when the mapping skips
  // it, the reason cannot be a refusal by the dataset.
  return {{std::string(kAlpha), {"Alpha"}},
          {std::string(kAlphaOther), {"Alpha"}},
          {std::string(kBeta), {"Beta"}},
          {std::string(kGamma), {"Gamma"}},
          {std::string(kUnknownArtistID), {"Unknown Artist"}}};
}

// The newest artist tags of one file; empty texts are not written.
struct TagFile {
  std::string artist{};
  std::string artistIds{};
  std::string albumArtist{};
  std::string albumArtistIds{};
};

// A stored identifier of an artist the test writes before the repair:
// its value (none when empty), the claims of its artist (value, source),
// and a manual identity lock.
struct SeedArtist {
  std::string name{};
  std::string value{};
  std::vector<std::pair<std::string, std::string>> claims{};
  bool manualLock = false;
};

// Runs each repair against a real store on disk. The helpers write rows directly with SQL, so a
// test can set up states such as malformed identifiers or claims without an identifier, and they
// read the results back as text.
class MusicBrainzHygieneTest : public MusicStoreTest {
 protected:
  void SetUp() override {
    MusicStoreTest::SetUp();
    // The base SetUp has to come first, because the batcher is built on the store and context it
    // is expected to have prepared.
    writes_ = std::make_unique<MetadataWriteBatcher>(store_.get(), ctx_);
  }

  void TearDown() override {
    // The batcher was given a raw pointer to the store, so it goes before the base class takes the
    // store down.
    writes_.reset();
    MusicStoreTest::TearDown();
  }

  // A fresh empty store in place of the current one.
  void reopen() {
    // Same order as in TearDown: the batcher is released before the store it points to is closed
    // and replaced.
    writes_.reset();
    ASSERT_FALSE(store_->Close());
    // The counter gives each call a file name of its own, case-1.db, then case-2.db, so no rows or
    // markers carry over. A failed ASSERT leaves this helper but not the test that called it.
    auto s = OpenTestStore((dir_ / ("case-" + std::to_string(++stores_) + ".db")).string());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    writes_ = std::make_unique<MetadataWriteBatcher>(store_.get(), ctx_);
  }

  // Built from the current store and batcher, so it has to be made after reopen(), not kept across
  // it. Without an argument the verifier is an empty function, which the repairs treat as a
  // dataset that is not ready. The version text is the same on each call, so repeated runs in a
  // test see one dataset.
  MusicRepairEnv env(MusicArtistIdentityVerifier verifier = {}) {
    MusicRepairEnv e{.store = *store_, .writes = writes_.get()};
    e.dataset.verifier = std::move(verifier);
    e.dataset.version = "dataset-1";
    return e;
  }

  // Each row of query as its columns joined by "|", NULL as "NULL".
  std::vector<std::string> rows(std::string_view query, const sql::Args& args = {}) {
    std::vector<std::string> out;
    // A failing query marks the test as failed but does not stop it; the rows collected up to then
    // are returned.
    base::Error err = store_->DB().Query(ctx_, query, args, [&](const sql::Row& r) {
      std::string line;
      for (int i = 0; i < r.ColumnCount(); ++i) {
        if (i > 0) line += "|";
        line += r.IsNull(i) ? "NULL" : r.Text(i);
      }
      out.push_back(std::move(line));
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  // The empty string stands for no row as well as for an empty first column. Tests that need to
  // tell these apart ask for COUNT(*) instead.
  std::string one(std::string_view query, const sql::Args& args = {}) {
    auto all = rows(query, args);
    return all.empty() ? "" : all.front();
  }

  // A running count, so tests read it before and after a call and compare. Equal readings mean
  // that the call did not take the writer lock in between.
  int64_t takes() { return store_->writerLockStats().takes; }
  std::string revision() {
    return one("SELECT revision FROM music_graph_revision WHERE singleton=1");
  }
  // The catalogue dump without the repairs' skip markers (a run that found
  // nothing stores one).
  std::string dump() {
    std::istringstream in(musicCatalogDump(store_->DB()));
    std::string out, line;
    while (std::getline(in, line)) {
      if (line.find("music_repair_clean:") == std::string::npos) out += line + "\n";
    }
    return out;
  }

  // The name goes into both canonical_name and sort_name, and the lookup key is computed from it.
  // Timestamps are fixed, so dumps of the same state compare equal.
  void addEntity(const std::string& id, std::string_view type, const std::string& name,
                 const std::string& attrs = "{}") {
    exec(
        "INSERT INTO entities(id,type,canonical_name,sort_name,description,mode_id,attrs,"
        "created_at,updated_at,lookup_key) VALUES(?1,?2,?3,?3,'','music',?4,"
        "'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z',?5)",
        {id, type, name, attrs, textnorm::LookupKey(name)});
  }
  // The value is stored as given, without trimming or checking, which is how malformed and padded
  // identifiers get into the catalogue.
  void addExternalID(const std::string& entity, std::string_view provider, std::string_view value) {
    exec("INSERT INTO external_ids(id,entity_id,provider,external_id,url) VALUES(?,?,?,?,'')",
         {base::NewID(), entity, provider, value});
  }
  // The claim names the entity as its own canonical entity, since ?4 fills both columns. It writes
  // no external identifier; a test that needs the pair calls addExternalID too.
  void addClaim(const std::string& entity, std::string_view provider, std::string_view value,
                std::string_view source, std::string_view status = "active") {
    exec(
        "INSERT INTO identity_claims(id,provider,external_id,entity_id,canonical_entity_id,"
        "source,confidence,status,created_at,updated_at) VALUES(?1,?2,?3,?4,?4,?5,1,?6,"
        "'2024-01-01T00:00:00.000000000Z','2024-01-01T00:00:00.000000000Z')",
        {base::NewID(), provider, value, entity, source, status});
  }
  void addLock(const std::string& entity, std::string_view source) {
    exec("INSERT INTO identity_locks(entity_id,source,locked_at) VALUES(?,?,'2024-01-01')",
         {entity, source});
  }

  // One album with a track and a file per entry, in path order.
  void buildTagFiles(const std::vector<TagFile>& files) {
    // The files share one album, built without main artists, so the artists found after a mapping
    // come from the tags or from seed(). An empty list still creates the album.
    MusicCatalogBuilder b;
    const std::string album = b.addAlbum({.title = "Album"});
    for (std::size_t i = 0; i < files.size(); ++i) {
      const TagFile& t = files[i];
      const std::string track = b.addTrack({.title = "Song " + std::to_string(i + 1),
                                            .albumId = album,
                                            .trackNo = static_cast<int64_t>(i + 1)});
      // Numbering from 10 keeps text order equal to list order for up to 90 files: 10.flac to
      // 99.flac all have two digits. With a hundredth file, 109.flac would sort before 11.flac.
      MusicCatalogFile f{.path = "/music/" + std::to_string(10 + i) + ".flac", .trackId = track};
      if (!t.artist.empty()) f.tags.artist = t.artist;
      if (!t.albumArtist.empty()) f.tags.albumArtist = t.albumArtist;
      // The tag text goes in whole, separators included, so cutting a value such as "id1;id2" is
      // left to the repair.
      if (!t.artistIds.empty()) f.musicBrainzTags.emplace_back("musicbrainz_artistid", t.artistIds);
      if (!t.albumArtistIds.empty()) {
        f.musicBrainzTags.emplace_back("musicbrainz_albumartistid", t.albumArtistIds);
      }
      b.addFile(std::move(f));
    }
    base::Error err = b.build(ctx_, *store_);
    ASSERT_FALSE(err) << err.message();
  }

  // Identifiers follow the position in the list: the first artist is artist-1. A second call on
  // the same store would produce the same ids again, so each store is seeded once.
  void seed(const std::vector<SeedArtist>& artists) {
    for (std::size_t i = 0; i < artists.size(); ++i) {
      const SeedArtist& a = artists[i];
      const std::string id = "artist-" + std::to_string(i + 1);
      addEntity(id, "music.artist", a.name);
      if (!a.value.empty()) addExternalID(id, "musicbrainz.artist", a.value);
      for (const auto& [value, source] : a.claims)
        addClaim(id, "musicbrainz.artist", value, source);
      if (a.manualLock) addLock(id, "manual");
    }
  }

  // Ordered by the joined text, so an expected list has to be written in that order: "Alpha ..."
  // before "Beta ...".
  std::vector<std::string> artistIdentifiers() {
    return rows(
        "SELECT e.canonical_name||' '||x.provider||'='||x.external_id FROM external_ids x "
        "JOIN entities e ON e.id=x.entity_id WHERE e.type='music.artist' ORDER BY 1");
  }
  std::vector<std::string> artistClaims() {
    return rows(
        "SELECT e.canonical_name||' '||c.external_id||' '||c.source FROM identity_claims c "
        "JOIN entities e ON e.id=c.entity_id WHERE e.type='music.artist' ORDER BY 1");
  }

  std::unique_ptr<MetadataWriteBatcher> writes_;
  int stores_ = 0;
};

// Joining with + needs a std::string, which a string_view constant is not.
std::string s(std::string_view v) { return std::string(v); }

// --- splitting tag values ---

TEST(SplitMusicBrainzIDsTest, CutsAtEverySeparatorAndDropsBlanks) {
  // The cases fix three rules: the input order is kept ("b|a" gives b, a), empty pieces vanish
  // ("a;;b" gives a, b), and a slash does not separate ("a / b" stays whole).
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {" ; , | ", {}},
      {"a", {"a"}},
      {" a ;b,c|d ", {"a", "b", "c", "d"}},
      {"a;;b", {"a", "b"}},
      {"b|a", {"b", "a"}},
      {"a / b", {"a / b"}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(splitMusicBrainzIDs(text), want);
  }
}

// --- malformed identifiers ---

TEST_F(MusicBrainzHygieneTest, RemovesMalformedValuesOfMusicBrainzProvidersOnAnyEntity) {
  struct Case {
    std::string provider;
    std::string value;
    bool kept;
  };
  const std::string good(kAlpha);
  // The refused values are two identifiers in one field, one character too many, plain text and
  // one character too few. Upper case is accepted. On the provider side, "musicbrainz" and names
  // beginning with "musicbrainz." count in any letter case, while "musicbrainzish" shares just the
  // letters and is left alone.
  const std::vector<Case> cases = {
      {"musicbrainz.artist", good + ";" + s(kBeta), false},
      {"musicbrainz.recording", good + "x", false},
      {"MusicBrainz.Release", "not-an-id", false},
      {"musicbrainz", good.substr(1), false},
      {"musicbrainz.artist", base::ToUpperSimple(good), true},
      {"musicbrainz.release_group", good, true},
      {"discogs", "not-an-id", true},
      {"musicbrainzish", "not-an-id", true},
  };
  // Every case on an entity of its own; the last two rows of each entity
  // type make the point that any entity is covered.
  std::vector<std::string> wantGone;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "entity-" + std::to_string(i);
    addEntity(id, i % 2 == 0 ? "music.track" : "movies.film", "Entity " + std::to_string(i));
    addExternalID(id, cases[i].provider, cases[i].value);
    // The claim carries the provider in lower case while the identifier row keeps its spelling, so
    // "MusicBrainz.Release" is paired with a claim of "musicbrainz.release". Both must go.
    addClaim(id, base::AsciiLower(cases[i].provider), cases[i].value, "external_ids");
    // Filled in index order, giving entity-0 to entity-3, and compared as a whole, so the order of
    // the reported entity ids matters and an id must not appear twice.
    if (!cases[i].kept) wantGone.push_back(id);
  }
  // A claim with surrounding blanks is well-formed.
  addClaim("entity-6", "musicbrainz.artist", "  " + good + " ", "embedded_tag");

  auto got = RepairInvalidMusicBrainzIdentities(ctx_, env());
  ASSERT_TRUE(got) << got.error().message();
  // Four of the eight cases are not kept, each with one identifier and one claim, hence 4 and 4
  // here and 8 journal rows further down.
  EXPECT_EQ(got->identifiers, 4);
  EXPECT_EQ(got->claims, 4);
  EXPECT_EQ(got->entityIds, wantGone);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].provider + " " + cases[i].value);
    const std::string id = "entity-" + std::to_string(i);
    const std::string n = cases[i].kept ? "1" : "0";
    EXPECT_EQ(one("SELECT COUNT(*) FROM external_ids WHERE entity_id=?", {id}), n);
    EXPECT_EQ(
        one("SELECT COUNT(*) FROM identity_claims WHERE entity_id=? AND source='external_ids'",
            {id}),
        n);
  }
  // The discogs entity keeps its own claim and the padded one added above, so two remain. A check
  // that did not trim the value first would have removed the second.
  EXPECT_EQ(one("SELECT COUNT(*) FROM identity_claims WHERE entity_id='entity-6'"), "2");

  // One journal row per removed row, naming the entity, its attributes,
  // the provider and the value.
  const auto journal = rows(
      "SELECT repair,action,entity_id,entity_type,name,attrs_before,detail FROM "
      "music_repair_journal WHERE entity_id='entity-0' ORDER BY detail");
  // Entity-0 had one identifier and one claim. Both are journaled under the same action,
  // remove_identifier, and both details quote the full malformed value.
  ASSERT_EQ(journal.size(), 2u);
  for (const std::string& row : journal) {
    EXPECT_TRUE(
        row.starts_with("musicbrainz_hygiene|remove_identifier|entity-0|music.track|"
                        "Entity 0|{}|"))
        << row;
    EXPECT_NE(row.find("musicbrainz.artist=" + good + ";" + s(kBeta)), std::string::npos) << row;
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM music_repair_journal"), "8");
  // The repair takes identifiers and claims away from an entity but leaves the entity row itself.
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE id LIKE 'entity-%'"),
            std::to_string(cases.size()));
}

TEST_F(MusicBrainzHygieneTest, ReleasesExternalIDLocksThatNoIdentifierSupports) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> identifiers;  // provider, value
    std::string lock;
    bool lockKept;
  };
  // A lock goes when its source is external_id and the entity has no identifier left from any
  // provider: the discogs value 42 is enough to hold it. The fourth entity had nothing removed,
  // yet its lock goes too, because the sweep covers all entities once the run has found something
  // malformed.
  const std::vector<Case> cases = {
      {"only identifier malformed", {{"musicbrainz.artist", "bad"}}, "external_id", false},
      {"another identifier left",
       {{"musicbrainz.artist", "bad"}, {"discogs", "42"}},
       "external_id",
       true},
      {"lock of another source", {{"musicbrainz.artist", "bad"}}, "manual", true},
      {"unaffected but unsupported", {}, "external_id", false},
      {"unaffected and supported", {{"musicbrainz.artist", s(kAlpha)}}, "external_id", true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "artist-" + std::to_string(i);
    addEntity(id, "music.artist", cases[i].name);
    for (const auto& [provider, value] : cases[i].identifiers) addExternalID(id, provider, value);
    addLock(id, cases[i].lock);
  }
  auto got = RepairInvalidMusicBrainzIdentities(ctx_, env());
  ASSERT_TRUE(got) << got.error().message();
  // The first three cases each hold one "bad" value; the other two add nothing to the count.
  EXPECT_EQ(got->identifiers, 3);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(one("SELECT COUNT(*) FROM identity_locks WHERE entity_id=?",
                  {"artist-" + std::to_string(i)}),
              cases[i].lockKept ? "1" : "0");
  }
}

// Counterpart of the fourth case above: the same unsupported lock stays when the run has no
// malformed value to remove, so the lock sweep is not a repair of its own.
TEST_F(MusicBrainzHygieneTest, UnsupportedLocksStayWhenNothingIsMalformed) {
  addEntity("artist-1", "music.artist", "Alpha");
  addLock("artist-1", "external_id");
  auto got = RepairInvalidMusicBrainzIdentities(ctx_, env());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->identifiers, 0);
  EXPECT_EQ(one("SELECT COUNT(*) FROM identity_locks"), "1");
}

TEST_F(MusicBrainzHygieneTest, InvalidRepairSecondRunChangesNothingAndThirdTakesNoLock) {
  buildTagFiles({{.artist = "Alpha"}});
  addEntity("artist-1", "music.artist", "Alpha");
  addExternalID("artist-1", "musicbrainz.artist", "bad;worse");
  addClaim("artist-1", "musicbrainz.artist", "bad;worse", "embedded_tag");
  // Two valid identifiers joined by a bar form one malformed claim value. There is no identifier
  // row beside it, so the claim must be found by itself; that makes two claims but one identifier
  // in the counts below.
  addClaim("track-000001", "musicbrainz.recording", s(kAlpha) + "|" + s(kBeta), "embedded_tag");

  auto first = RepairInvalidMusicBrainzIdentities(ctx_, env());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->identifiers, 1);
  EXPECT_EQ(first->claims, 2);
  EXPECT_EQ(first->entityIds, (std::vector<std::string>{"artist-1", "track-000001"}));

  // Read after the first run, so the comparison covers just what the second run does.
  const std::string rev = revision();
  const std::string before = dump();
  auto second = RepairInvalidMusicBrainzIdentities(ctx_, env());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->identifiers + second->claims, 0);
  EXPECT_TRUE(second->entityIds.empty());
  EXPECT_EQ(revision(), rev);
  EXPECT_EQ(dump(), before);

  // Read after the second run, which may itself take the writer lock to store its marker. A
  // reading taken earlier would count that take against the third run.
  const int64_t at = takes();
  auto third = RepairInvalidMusicBrainzIdentities(ctx_, env());
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(takes(), at);
}

TEST_F(MusicBrainzHygieneTest, InvalidRepairWritesInBoundedTasks) {
  // 450 malformed identifiers with their claims: far more than one task
  // deletes.
  for (int i = 0; i < 450; ++i) {
    // Starting at 1000 keeps the ids at four digits, track-1000 to track-1449, so text order and
    // number order agree.
    const std::string id = "track-" + std::to_string(1000 + i);
    addEntity(id, "music.track", "Track " + std::to_string(i));
    addExternalID(id, "musicbrainz.recording", "bad-" + std::to_string(i));
    addClaim(id, "musicbrainz.recording", "bad-" + std::to_string(i), "external_ids");
  }
  const int64_t at = takes();
  auto got = RepairInvalidMusicBrainzIdentities(ctx_, env());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->identifiers, 450);
  EXPECT_EQ(got->claims, 450);
  EXPECT_EQ(got->entityIds.size(), 450u);
  // There are 900 rows to delete, 450 identifiers and 450 claims. At least four lock takes means
  // an average of at most 225 rows per take, so other writers get a turn in between.
  EXPECT_GE(takes() - at, 4);
  EXPECT_EQ(one("SELECT COUNT(*) FROM external_ids"), "0");
}

TEST_F(MusicBrainzHygieneTest, InvalidRepairKeepsARowAnotherWriterFixedAfterThePlan) {
  addEntity("track-1", "music.track", "Song");
  addExternalID("track-1", "musicbrainz.recording", "bad");
  MusicRepairEnv e = env();
  // The hook runs after the plan has picked the row as malformed and before the task deletes it.
  // The task has to check the value again; deleting by the planned row alone would lose the valid
  // identifier written here.
  e.beforeTask = [&] {
    exec("UPDATE external_ids SET external_id=? WHERE entity_id='track-1'", {s(kAlpha)});
  };
  auto got = RepairInvalidMusicBrainzIdentities(ctx_, e);
  ASSERT_TRUE(got) << got.error().message();
  // The counts and entity ids report what the task removed, not what the plan had selected, so a
  // row that was skipped leaves no trace in the result or the journal.
  EXPECT_EQ(got->identifiers, 0);
  EXPECT_TRUE(got->entityIds.empty());
  EXPECT_EQ(one("SELECT external_id FROM external_ids WHERE entity_id='track-1'"), s(kAlpha));
  EXPECT_EQ(one("SELECT COUNT(*) FROM music_repair_journal"), "0");
}

TEST_F(MusicBrainzHygieneTest, InvalidRepairReportsAFailingDelete) {
  addEntity("track-1", "music.track", "Song");
  addExternalID("track-1", "musicbrainz.recording", "bad");
  // The fault belongs to the derived context. Reads through ctx_ still work, so the state after
  // the failure can be checked with one(). Statements are recognised by how their text begins, so
  // a differently worded delete would pass through without failing.
  const base::Context faulty = sql::WithStatementFault(ctx_, [](std::string_view text) {
    if (text.starts_with("DELETE FROM external_ids")) return base::errorf("disk full");
    return base::Error();
  });
  MusicRepairEnv e = env();
  e.writes = nullptr;  // the task runs on the caller's context
  auto got = RepairInvalidMusicBrainzIdentities(faulty, e);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("disk full"), std::string::npos);
  EXPECT_EQ(one("SELECT COUNT(*) FROM external_ids"), "1");
  // The journal row and the delete stand or fall together: a journal entry for a row that still
  // exists would report a removal that did not happen.
  EXPECT_EQ(one("SELECT COUNT(*) FROM music_repair_journal"), "0");
}

// --- the artist identity mapping ---

TEST_F(MusicBrainzHygieneTest, MapsConfirmedTagIdentifiersToArtists) {
  struct Case {
    std::string name;
    std::vector<TagFile> files;
    std::vector<SeedArtist> artists;
    // Counts identifiers newly written to artists. Removals do not count, and neither does a
    // confirmed identifier that stays, so 0 can go together with a changed catalogue.
    int64_t given;
    std::vector<std::string> identifiers;  // "<artist> musicbrainz.artist=<value>"
    std::vector<std::string> claims;       // "<artist> <value> <source>"
  };
  const std::string a(kAlpha), a2(kAlphaOther), b(kBeta), g(kGamma);
  auto id = [](const std::string& artist, const std::string& v) {
    return artist + " musicbrainz.artist=" + v;
  };
  // An identifier taken from tags ends up with two claims, embedded_tag and external_ids. The case
  // of the confirmed identifier is seeded with the first one alone and still expects both, so the
  // repair adds the missing claim without counting the identifier as given.
  auto tagClaims = [](const std::string& artist, const std::string& v) {
    return std::vector<std::string>{artist + " " + v + " embedded_tag",
                                    artist + " " + v + " external_ids"};
  };
  // Each confirmed pair of name and identifier is a vote: with kAlpha once and kAlphaOther twice,
  // the latter wins although it sorts later. Letter case does not split votes, so the upper-case
  // and lower-case spellings of kAlphaOther make two against one. A stored identifier can be
  // replaced or removed if it has an embedded_tag claim, no local_dataset claim and no manual
  // lock; in the cases without that claim, or with either protection, it stays.
  const std::vector<Case> cases = {
      {"one identifier goes to the first credited name",
       {{.artist = "Alpha feat. Beta", .artistIds = a}},
       {},
       1,
       {id("Alpha", a)},
       tagClaims("Alpha", a)},
      {"a pair the dataset refutes gives nothing",
       {{.artist = "Alpha feat. Beta", .artistIds = b}},
       {},
       0,
       {},
       {}},
      {"an identifier the dataset lacks gives nothing",
       {{.artist = "Alpha", .artistIds = s(kUnknownToDataset)}},
       {},
       0,
       {},
       {}},
      {"two identifiers and three names give nothing",
       {{.artist = "Alpha; Beta; Gamma", .artistIds = a + ";" + b}},
       {},
       0,
       {},
       {}},
      {"identifiers pair with names by position",
       {{.artist = "Alpha; Beta", .artistIds = a + " | " + b}},
       {},
       2,
       {id("Alpha", a), id("Beta", b)},
       {"Alpha " + a + " embedded_tag", "Alpha " + a + " external_ids",
        "Beta " + b + " embedded_tag", "Beta " + b + " external_ids"}},
      {"the album artist pair votes too",
       {{.albumArtist = "Gamma", .albumArtistIds = g}},
       {},
       1,
       {id("Gamma", g)},
       tagClaims("Gamma", g)},
      {"two votes beat one",
       {{.artist = "Alpha", .artistIds = a},
        {.artist = "Alpha", .artistIds = a2},
        {.artist = "Alpha", .artistIds = a2}},
       {},
       1,
       {id("Alpha", a2)},
       tagClaims("Alpha", a2)},
      {"a tie goes to the identifier first in text order",
       {{.artist = "Alpha", .artistIds = a2}, {.artist = "Alpha", .artistIds = a}},
       {},
       1,
       {id("Alpha", a)},
       tagClaims("Alpha", a)},
      {"spellings of one identifier vote together and keep the tag's text",
       {{.artist = "Alpha", .artistIds = base::ToUpperSimple(a2)},
        {.artist = "Alpha", .artistIds = a2},
        {.artist = "Alpha", .artistIds = a}},
       {},
       1,
       {id("Alpha", base::ToUpperSimple(a2))},
       tagClaims("Alpha", base::ToUpperSimple(a2))},
      {"Unknown Artist is skipped",
       {{.artist = "Unknown Artist", .artistIds = s(kUnknownArtistID)}},
       {},
       0,
       {},
       {}},
      {"a tag identifier the tags no longer confirm is replaced",
       {{.artist = "Alpha", .artistIds = a}},
       {{"Alpha", b, {{b, "embedded_tag"}, {b, "external_ids"}}}},
       1,
       {id("Alpha", a)},
       tagClaims("Alpha", a)},
      {"a confirmed tag identifier stays as it is",
       {{.artist = "Alpha", .artistIds = a}},
       {{"Alpha", base::ToUpperSimple(a), {{base::ToUpperSimple(a), "embedded_tag"}}}},
       0,
       {id("Alpha", base::ToUpperSimple(a))},
       tagClaims("Alpha", base::ToUpperSimple(a))},
      {"an unconfirmed tag identifier and stray tag claims go",
       {},
       {{"Alpha", b, {{b, "embedded_tag"}, {b, "external_ids"}, {g, "embedded_tag"}}}},
       0,
       {},
       {}},
      {"an online identifier stays and takes no tag identifier",
       {{.artist = "Alpha", .artistIds = a}},
       {{"Alpha", a2, {{a2, "external_ids"}}}},
       0,
       {id("Alpha", a2)},
       {"Alpha " + a2 + " external_ids"}},
      {"a manual identifier stays and the refuted tag claim goes",
       {{.artist = "Alpha", .artistIds = b}},
       {{"Alpha", a2, {{a2, "external_ids"}, {b, "embedded_tag"}}, true}},
       0,
       {id("Alpha", a2)},
       {"Alpha " + a2 + " external_ids"}},
      {"a locked identifier with tag claims stays",
       {{.artist = "Alpha", .artistIds = a}},
       {{"Alpha", a2, {{a2, "embedded_tag"}, {a2, "external_ids"}}, true}},
       0,
       {id("Alpha", a2)},
       tagClaims("Alpha", a2)},
      {"a dataset identifier stays",
       {{.artist = "Alpha", .artistIds = a}},
       {{"Alpha", a2, {{a2, "local_dataset"}, {a2, "embedded_tag"}}}},
       0,
       {id("Alpha", a2)},
       {"Alpha " + a2 + " embedded_tag", "Alpha " + a2 + " local_dataset"}},
      {"an identifier without claims stays",
       {{.artist = "Alpha", .artistIds = a}},
       {{"Alpha", a2, {}}},
       0,
       {id("Alpha", a2)},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty store, also because the version marker stored by the previous case
    // would make the next call return at once. The environment is built after this, on the new
    // store.
    reopen();
    buildTagFiles(c.files);
    seed(c.artists);
    auto got = RepairMusicArtistIdentityMappings(ctx_, env(fakeDataset(standardArtists())));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.given);
    EXPECT_EQ(artistIdentifiers(), c.identifiers);
    // The query returns claims in text order, while the table lists them in the order that reads
    // best, so the expected list is sorted first. The identifiers are not sorted here and must
    // stand in order in the table.
    std::vector<std::string> wantClaims = c.claims;
    std::sort(wantClaims.begin(), wantClaims.end());
    EXPECT_EQ(artistClaims(), wantClaims);
    // The marker is expected in all cases, including those that gave nothing: a completed run
    // counts as done whatever it found.
    EXPECT_EQ(one("SELECT value FROM meta WHERE key=?", {kMusicArtistIdentityMappingVersionKey}),
              "2");
  }
}

TEST_F(MusicBrainzHygieneTest, MappingJournalsTheReplacedIdentifierAndStoresThePage) {
  buildTagFiles({{.artist = "Alpha", .artistIds = s(kAlpha)}});
  // The tags confirm kAlpha for this artist, so the stored kBeta with its tag claim is out of date
  // and gets replaced.
  seed({{"Alpha", s(kBeta), {{s(kBeta), "embedded_tag"}, {s(kBeta), "external_ids"}}}});
  exec("UPDATE entities SET attrs='{\"name\":\"Alpha\"}' WHERE id='artist-1'");
  auto got = RepairMusicArtistIdentityMappings(ctx_, env(fakeDataset(standardArtists())));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 1);
  EXPECT_EQ(one("SELECT url FROM external_ids WHERE entity_id='artist-1'"),
            "https://musicbrainz.org/artist/" + s(kAlpha));
  const auto journal = rows(
      "SELECT entity_id,entity_type,name,attrs_before,detail FROM music_repair_journal "
      "ORDER BY detail");
  // The new identifier and its claims add no journal rows; the journal holds what was taken away.
  ASSERT_EQ(journal.size(), 3u);  // the identifier and its two claims
  for (const std::string& row : journal) {
    EXPECT_TRUE(row.starts_with("artist-1|music.artist|Alpha|{\"name\":\"Alpha\"}|")) << row;
    EXPECT_NE(row.find("musicbrainz.artist=" + s(kBeta)), std::string::npos) << row;
  }
}

TEST_F(MusicBrainzHygieneTest, MappingSecondRunChangesNothingAndLaterCallsTakeNoLock) {
  buildTagFiles({{.artist = "Alpha", .artistIds = s(kAlpha)},
                 {.artist = "Beta feat. Gamma", .artistIds = s(kBeta)}});
  seed({{"Alpha", s(kGamma), {{s(kGamma), "embedded_tag"}}}});
  // Captured by reference in the hook and the verifier callback. The hook sets it when a task
  // begins, so a later verifier call fails the test: lookups belong to the plan, before the tasks
  // that write.
  bool tasksBegan = false;
  int calls = 0;
  MusicRepairEnv e = env(fakeDataset(standardArtists(), [&] {
    ++calls;
    EXPECT_FALSE(tasksBegan) << "verifier called inside a task";
  }));
  e.beforeTask = [&] { tasksBegan = true; };

  auto first = RepairMusicArtistIdentityMappings(ctx_, e);
  ASSERT_TRUE(first) << first.error().message();
  // Alpha has its unconfirmed kGamma replaced by kAlpha, and Beta, the first name of "Beta feat.
  // Gamma", receives kBeta. That makes two identifiers given.
  EXPECT_EQ(*first, 2);
  // Without at least one call, the expectation inside the callback would pass without having
  // checked anything.
  EXPECT_GT(calls, 0);

  // The marker holds: the next call returns at once.
  const std::string rev = revision();
  const std::string before = dump();
  int64_t at = takes();
  auto again = RepairMusicArtistIdentityMappings(ctx_, e);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(takes(), at);

  // Without the marker the run plans again and changes nothing.
  exec("DELETE FROM meta WHERE key=?", {kMusicArtistIdentityMappingVersionKey});
  // The flag is still true from the first run. The new plan calls the verifier again, so without
  // this reset its calls would be taken for calls inside a task.
  tasksBegan = false;
  auto second = RepairMusicArtistIdentityMappings(ctx_, e);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, 0);
  EXPECT_EQ(revision(), rev);
  EXPECT_EQ(dump(), before);

  // The second run has to store the marker again, which takes the writer lock, so the count is
  // read afresh before the third call.
  at = takes();
  auto third = RepairMusicArtistIdentityMappings(ctx_, e);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(takes(), at);
}

TEST_F(MusicBrainzHygieneTest, WithoutAVerifierTheRepairsChangeNothing) {
  buildTagFiles({{.artist = "Alpha", .artistIds = s(kAlpha)}});
  // There is work waiting for both repairs: the tags confirm kAlpha for Alpha, and Beta holds an
  // identifier that the dataset would refuse. Zero changes can therefore be put down to the absent
  // verifier.
  seed({{"Beta", s(kAlpha), {{s(kAlpha), "embedded_tag"}}}});
  const std::string before = dump();
  const std::string rev = revision();
  const int64_t at = takes();
  auto mapped = RepairMusicArtistIdentityMappings(ctx_, env());
  ASSERT_TRUE(mapped) << mapped.error().message();
  EXPECT_EQ(*mapped, 0);
  auto guarded = RepairMismatchedMusicArtistIdentities(ctx_, env());
  ASSERT_TRUE(guarded) << guarded.error().message();
  EXPECT_EQ(guarded->removedRows + guarded->scrubbedCredits, 0);
  EXPECT_EQ(takes(), at);
  EXPECT_EQ(revision(), rev);
  EXPECT_EQ(dump(), before);
  // A marker stored now would make later calls return at once, and the mapping would not run when
  // the dataset becomes ready.
  EXPECT_EQ(one("SELECT COUNT(*) FROM meta WHERE key=?", {kMusicArtistIdentityMappingVersionKey}),
            "0");

  // The first call with the dataset ready runs it.
  auto ready = RepairMusicArtistIdentityMappings(ctx_, env(fakeDataset(standardArtists())));
  ASSERT_TRUE(ready) << ready.error().message();
  // The one counted identifier is the one Alpha receives. Taking the refused identifier from Beta
  // adds nothing to this number.
  EXPECT_EQ(*ready, 1);
}

TEST_F(MusicBrainzHygieneTest, AnInterruptedMappingStoresNoMarkerAndFinishesNextTime) {
  buildTagFiles({{.artist = "Alpha", .artistIds = s(kAlpha)}});
  // Matches "INTO meta" anywhere in the statement, so it catches the marker write whichever form
  // of INSERT is used, and lets the identifier writes before it succeed.
  const base::Context faulty = sql::WithStatementFault(ctx_, [](std::string_view text) {
    if (text.find("INTO meta") != std::string_view::npos) return base::errorf("disk full");
    return base::Error();
  });
  MusicRepairEnv e = env(fakeDataset(standardArtists()));
  e.writes = nullptr;  // the task runs on the caller's context
  auto failed = RepairMusicArtistIdentityMappings(faulty, e);
  ASSERT_FALSE(failed);
  EXPECT_EQ(one("SELECT COUNT(*) FROM meta WHERE key=?", {kMusicArtistIdentityMappingVersionKey}),
            "0");
  // The identifiers and the marker are written in one task here, so the failing marker write
  // undoes the identifiers as well and the next call can start from the tags again.
  EXPECT_TRUE(artistIdentifiers().empty());  // the failing task was the only one

  auto done = RepairMusicArtistIdentityMappings(ctx_, env(fakeDataset(standardArtists())));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*done, 1);
  EXPECT_EQ(artistIdentifiers(),
            (std::vector<std::string>{"Alpha musicbrainz.artist=" + s(kAlpha)}));
  EXPECT_EQ(one("SELECT value FROM meta WHERE key=?", {kMusicArtistIdentityMappingVersionKey}),
            "2");
}

// --- identifiers the dataset refuses ---

TEST_F(MusicBrainzHygieneTest, RemovesArtistIdentifiersWhoseNameTheDatasetRefuses) {
  struct Case {
    std::string canonical;
    std::string attrs;
    std::string provider;
    std::string value;
    bool kept;
  };
  // The name checked is the trimmed attrs name, or the canonical name when that is missing or
  // blank. "Alpha (6)" with " Alpha " passes as Alpha; "Alpha (9)" with a blank name is checked as
  // "Alpha (9)" and refused. The suffix "[credit:0a1b2c3d4e5f]" is dropped before the check, while
  // "[credit:0A1B]" stays part of the name and is refused.
  const std::vector<Case> cases = {
      {"Alpha", "{}", "musicbrainz.artist", s(kBeta), false},
      {"Alpha (1)", "{\"name\":\"Alpha\"}", "musicbrainz", " " + base::ToUpperSimple(s(kGamma)),
       false},
      {"Alpha (2)", "{\"name\":\"Alpha\"}", "musicbrainz.artist", s(kUnknownToDataset), true},
      {"Alpha (3)", "{\"name\":\"Alpha\"}", "musicbrainz.artist", s(kAlpha), true},
      {"Alpha [credit:0a1b2c3d4e5f]", "{}", "musicbrainz.artist", s(kAlpha), true},
      {"Alpha [credit:0A1B]", "{}", "musicbrainz.artist", s(kAlpha), false},
      {"Alpha (6)", "{\"name\":\" Alpha \"}", "musicbrainz.artist", s(kAlpha), true},
      {"Alpha (7)", "{\"name\":\"Beta\"}", "musicbrainz.artist", s(kAlpha), false},
      {"Alpha (8)", "{}", "discogs", s(kBeta), true},
      {"Alpha (9)", "{\"name\":\"  \"}", "musicbrainz.artist", s(kAlpha), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "artist-" + std::to_string(i);
    addEntity(id, "music.artist", cases[i].canonical, cases[i].attrs);
    addExternalID(id, cases[i].provider, cases[i].value);
    // The claims hold the value without the blank that the second case stores in front of its
    // identifier, and the other claim is in lower case as well. Removing an identifier must
    // therefore find its claims by the trimmed value in any letter case.
    const std::string v(base::TrimSpace(cases[i].value));
    addClaim(id, "musicbrainz.artist", v, "external_ids");
    addClaim(id, "musicbrainz.artist", base::AsciiLower(v), "local_dataset");
  }
  // A track of the same identifier is no artist: never read.
  addEntity("track-1", "music.track", "Song");
  addExternalID("track-1", "musicbrainz", s(kBeta));

  auto got = RepairMismatchedMusicArtistIdentities(ctx_, env(fakeDataset(standardArtists())));
  ASSERT_TRUE(got) << got.error().message();
  // Counts identifier rows alone. Each of the five also loses two claims, which show up in the
  // journal as three rows per artist.
  EXPECT_EQ(got->removedRows, 5);
  EXPECT_EQ(got->scrubbedCredits, 0);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].canonical + " " + cases[i].attrs + " " + cases[i].value);
    const std::string id = "artist-" + std::to_string(i);
    EXPECT_EQ(one("SELECT COUNT(*) FROM external_ids WHERE entity_id=?", {id}),
              cases[i].kept ? "1" : "0");
    // In the discogs case the claims name kBeta, which the dataset would refuse for this artist,
    // yet both stay: claims go along with a refused identifier and are not checked by themselves.
    EXPECT_EQ(one("SELECT COUNT(*) FROM identity_claims WHERE entity_id=?", {id}),
              cases[i].kept ? "2" : "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM music_repair_journal WHERE entity_id=?", {id}),
              cases[i].kept ? "0" : "3");
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM external_ids WHERE entity_id='track-1'"), "1");
}

TEST_F(MusicBrainzHygieneTest, ClearsRefusedAlbumCreditIdentifiersAndKeepsTheirNames) {
  MusicCatalogBuilder b;
  b.addAlbum({.id = "album-1",
              .title = "Record",
              .mainArtists = {{.mbid = s(kBeta), .name = "Alpha Group", .creditedName = "Alpha"},
                              {.mbid = s(kAlpha), .name = "Alpha", .joinPhrase = " & "},
                              {.mbid = s(kUnknownToDataset), .name = "Delta"},
                              {.mbid = " " + s(kGamma) + " ", .name = "Beta"}}});
  b.addAlbum(
      {.id = "album-2", .title = "Fine", .mainArtists = {{.mbid = s(kAlpha), .name = "Alpha"}}});
  ASSERT_FALSE(b.build(ctx_, *store_));
  // Another writer adds a member between the plan and the task: it stays.
  MusicRepairEnv e = env(fakeDataset(standardArtists()));
  // The task has to remove the mbid members from the attributes as they are now. Writing back the
  // text read by the plan would drop the note added here.
  e.beforeTask = [&] {
    exec("UPDATE entities SET attrs=json_set(attrs,'$.note','kept') WHERE id='album-1'");
  };
  // Joins attributes and update time, so the later comparison also notices a rewrite that leaves
  // the attributes equal but moves the time.
  const std::string fineBefore = one("SELECT attrs||updated_at FROM entities WHERE id='album-2'");

  auto got = RepairMismatchedMusicArtistIdentities(ctx_, e);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->removedRows, 0);
  // The first and the last credit are refused: kBeta is not Alpha, and the padded kGamma is not
  // Beta. The second matches, and the third is unknown to the dataset, so both keep their mbid.
  EXPECT_EQ(got->scrubbedCredits, 2);
  // Per entry: mbid (NULL when the member is gone), name, credited name.
  const std::vector<std::string> want = {
      "NULL|Alpha Group|Alpha",
      s(kAlpha) + "|Alpha|",
      s(kUnknownToDataset) + "|Delta|",
      "NULL|Beta|",
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    // Entries are addressed by position, so the check also fails if a refused entry were dropped
    // from the array instead of losing just its mbid.
    const std::string at = "$.mainArtists[" + std::to_string(i) + "]";
    EXPECT_EQ(one("SELECT json_extract(attrs,?1||'.mbid'),json_extract(attrs,?1||'.name'),"
                  "COALESCE(json_extract(attrs,?1||'.creditedName'),'') FROM entities "
                  "WHERE id='album-1'",
                  {at}),
              want[i]);
  }
  EXPECT_EQ(one("SELECT json_extract(attrs,'$.mainArtists[1].joinPhrase') FROM entities "
                "WHERE id='album-1'"),
            " & ");
  EXPECT_EQ(one("SELECT json_extract(attrs,'$.note') FROM entities WHERE id='album-1'"), "kept");
  EXPECT_EQ(one("SELECT attrs||updated_at FROM entities WHERE id='album-2'"), fineBefore);
  const auto journal =
      rows("SELECT entity_id,entity_type,detail FROM music_repair_journal ORDER BY detail");
  ASSERT_EQ(journal.size(), 2u);
  // Both rows are searched as one text, so the test does not depend on which detail sorts first.
  const std::string both = journal[0] + "\n" + journal[1];
  EXPECT_NE(both.find("mbid " + s(kBeta) + " of Alpha"), std::string::npos) << both;
  EXPECT_NE(both.find("mbid " + s(kGamma) + " of Beta"), std::string::npos) << both;
  EXPECT_TRUE(journal[1].starts_with("album-1|music.album|")) << journal[1];
}

TEST_F(MusicBrainzHygieneTest, MismatchSecondRunChangesNothingAndThirdTakesNoLock) {
  MusicCatalogBuilder b;
  b.addAlbum(
      {.id = "album-1", .title = "Record", .mainArtists = {{.mbid = s(kBeta), .name = "Alpha"}}});
  // The same refused pair, Alpha with kBeta, is placed as an album credit and, below, as an artist
  // identifier. The run has work in both halves, and the later runs must find both finished.
  ASSERT_FALSE(b.build(ctx_, *store_));
  addEntity("artist-1", "music.artist", "Alpha");
  addExternalID("artist-1", "musicbrainz.artist", s(kBeta));
  addClaim("artist-1", "musicbrainz.artist", s(kBeta), "external_ids");
  bool tasksBegan = false;
  MusicRepairEnv e = env(fakeDataset(
      standardArtists(), [&] { EXPECT_FALSE(tasksBegan) << "verifier called inside a task"; }));
  e.beforeTask = [&] { tasksBegan = true; };

  auto first = RepairMismatchedMusicArtistIdentities(ctx_, e);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->removedRows, 1);
  EXPECT_EQ(first->scrubbedCredits, 1);

  // The second run plans again and calls the verifier, so the flag left by the first run's tasks
  // has to be cleared.
  tasksBegan = false;
  const std::string rev = revision();
  const std::string before = dump();
  auto second = RepairMismatchedMusicArtistIdentities(ctx_, e);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->removedRows + second->scrubbedCredits, 0);
  EXPECT_EQ(revision(), rev);
  EXPECT_EQ(dump(), before);

  // As in the other repeat tests, the reading comes after the second run, whose own lock takes for
  // its marker are allowed.
  const int64_t at = takes();
  auto third = RepairMismatchedMusicArtistIdentities(ctx_, e);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(takes(), at);
}

TEST_F(MusicBrainzHygieneTest, MismatchKeepsAnIdentifierAnotherWriterChangedAfterThePlan) {
  addEntity("artist-1", "music.artist", "Alpha");
  addExternalID("artist-1", "musicbrainz.artist", s(kBeta));
  addClaim("artist-1", "musicbrainz.artist", s(kBeta), "local_dataset");
  MusicRepairEnv e = env(fakeDataset(standardArtists()));
  e.beforeTask = [&] {
    // The plan has seen kBeta as refused; by the time the task runs the row holds kAlpha, which
    // fits the name. The task must compare the value again before it deletes.
    exec("UPDATE external_ids SET external_id=? WHERE entity_id='artist-1'", {s(kAlpha)});
  };
  auto got = RepairMismatchedMusicArtistIdentities(ctx_, e);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->removedRows, 0);
  EXPECT_EQ(one("SELECT external_id FROM external_ids WHERE entity_id='artist-1'"), s(kAlpha));
  // The claim still names the refused kBeta, but it stays: its removal depends on the identifier
  // row being removed, and the task left that row in place.
  EXPECT_EQ(one("SELECT COUNT(*) FROM identity_claims WHERE entity_id='artist-1'"), "1");
}

}  // namespace
}  // namespace orvane::graph
