// Genre normalisation: the token rules, and the run over small catalogues
// with a stub taxonomy (splits, folds of case variants, deletes of junk,
// unknown genres kept, renames, parent links, and the runs that follow).
#include "graph/music/genre_normalize.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "graph/music/music_store_test_fixture.h"
#include "graph/music/testing/music_catalog_builder.h"
#include "graph/music/testing/music_catalog_dump.h"
#include "graph/scan/group_commit.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;

// Each raw text runs through normalizeGenreTokens alone, with no store or taxonomy involved. The
// expected vectors also fix the order of the tokens, so a split that returned the right words in
// another order would fail.
TEST(MusicGenreTokensTest, SplitCleanAndDrop) {
  struct Case {
    std::string raw;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"Rock; Pop", {"Rock", "Pop"}},
      {"Rock, Pop ,Jazz", {"Rock", "Pop", "Jazz"}},
      {"Rock/Pop", {"Rock/Pop"}},
      {"Rock/Pop/Jazz", {"Rock", "Pop", "Jazz"}},
      {"1. Jazz", {}},
      {" 12 ) Foo", {}},
      {"3:Blues", {}},
      {"1999", {}},  // no letter
      {"2 Unlimited", {"2 Unlimited"}},
      {"R&B", {"R&B"}},
      {"  --Rock!!  ; Seen Live, n/a; MISC", {"Rock"}},
      {"Rock; rock; ROCK", {"Rock"}},
      {"X; Ab", {"Ab"}},  // one character is too short
      {"a?b", {"a?b"}},
      {"??a?", {}},  // "a" alone is left after trimming: too short
      {"???ab???", {"ab"}},
      {"?a??", {}},
      {"a\xEF\xBF\xBD\xEF\xBF\xBD", {}},  // half or more unreadable
      {"«Électro»", {"Électro"}},
      {std::string(64, 'a'), {std::string(64, 'a')}},
      {std::string(65, 'a'), {}},
      {"", {}},
      {";;,", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(normalizeGenreTokens(c.raw), c.want);
  }
}

// The stub taxonomy: a few names, any case.
std::optional<std::string> stubResolve(std::string_view token) {
  // The keys must be lower case, because the lookup lowers the token first: "ROCK" becomes "rock"
  // and gives "Rock". "Kizomba" and "Shoegaze" are left out on purpose of the cases that need a
  // genre the taxonomy does not know.
  static const std::map<std::string, std::string> known = {
      {"rock", "Rock"},
      {"pop", "Pop"},
      {"hip hop", "Hip Hop"},
      {"jazz", "Jazz"},
      {"indie rock", "Indie Rock"},
      {"punk", "Punk"},
  };
  auto it = known.find(base::ToLowerSimple(token));
  if (it == known.end()) return std::nullopt;
  return it->second;
}

// Gives a chain that starts with the name itself, then its ancestors, nearest first. Unlike
// stubResolve the lookup is case-sensitive, so it answers only canonical spellings; "Pop" or
// "Jazz" gives an empty chain and thus no parents. "Popular" is found in these chains but not in
// stubResolve, so a genre of that name can come only from a lineage.
std::vector<std::string> stubLineage(std::string_view canonical) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> chains = {
      {"Indie Rock", {"Indie Rock", "Rock", "Popular"}},
      {"Punk", {"Punk", "Rock", "Popular"}},
      {"Rock", {"Rock", "Popular"}},
  };
  auto it = chains.find(canonical);
  return it == chains.end() ? std::vector<std::string>{} : it->second;
}

class MusicGenreRunTest : public MusicStoreTest {
 protected:
  // One album al1 with tracks t1..t8, as an import writes them.
  void SetUp() override {
    // The base set-up has to run first, since the catalogue is built through ctx_ and store_. The
    // ids al1 and t1 to t8 are the ones the tests name as edge sources.
    MusicStoreTest::SetUp();
    MusicCatalogBuilder b;
    b.addAlbum({.id = "al1", .title = "First"});
    for (int i = 1; i <= 8; ++i) {
      const std::string id = "t" + std::to_string(i);
      b.addTrack({.id = id, .title = "Song " + id, .albumId = "al1"});
      b.addFile({.path = "/music/" + id + ".flac", .trackId = id});
    }
    base::Error err = b.build(ctx_, *store_);
    ASSERT_FALSE(err) << err.message();
  }

  // One genre to insert. The defaults let a case give just id, name and sources; attrs is stored
  // as the JSON text written here.
  struct Genre {
    std::string id, name;
    std::vector<std::string> sources;  // entities with a "music.genre" edge to it
    std::string attrs = "{}";
  };

  // The genres and their edges, in one exclusive write transaction.
  void genres(const std::vector<Genre>& all) {
    base::Error err = store_->RunExclusiveWriteTx(ctx_, [&](sql::Tx& tx) {
      for (const Genre& g : all) {
        auto r = tx.Exec(ctx_,
                         "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,"
                         "created_at,updated_at) VALUES(?1,'music.genre',?2,?2,'music',?3,'t','t')",
                         {g.id, g.name, g.attrs});
        if (!r) return r.error();
        // The edge id is the genre id and the source joined, as "g01-t1", so a source may be
        // listed once per genre. The edges are inserted directly, without claim rows, which is why
        // a test can tell them from the edges the run writes.
        for (const std::string& s : g.sources) {
          r = tx.Exec(ctx_,
                      "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,"
                      "source,created_at) VALUES(?1,?2,?3,'music.genre','','scan','t')",
                      {g.id + "-" + s, s, g.id});
          if (!r) return r.error();
        }
      }
      return base::Error();
    });
    ASSERT_FALSE(err) << err.message();
  }

  base::Result<MusicGenreNormalization> run(const MusicGenreLineage& lineage = {},
                                            const MusicGenreResolver& resolve = stubResolve) {
    // Each call gets a batcher of its own over the shared store, so what carries over from one run
    // to the next is what the store holds. The batcher is declared before env because env keeps a
    // pointer to it.
    MetadataWriteBatcher writes(store_.get(), ctx_);
    MusicRepairEnv env{*store_, &writes};
    return NormalizeMusicGenres(ctx_, env, resolve, lineage);
  }

  // Every genre: "name <- sources" with the sources sorted, by genre name.
  std::map<std::string, std::set<std::string>> catalogue() {
    std::map<std::string, std::set<std::string>> out;
    base::Error err = store_->DB().Query(
        ctx_,
        "SELECT g.canonical_name,r.from_entity_id FROM entities g LEFT JOIN relationships r ON "
        "r.to_entity_id=g.id AND r.rel_type='music.genre' WHERE g.type='music.genre'",
        {}, [&](const sql::Row& r) {
          // The entry is made before the null check, so a genre without edges still shows up, with
          // an empty set; the LEFT JOIN gives it one row with a null source. Two genres of the
          // same name would share one entry, so a test that must tell them apart reads ids as
          // well.
          auto& s = out[r.Text(0)];
          if (!r.IsNull(1)) s.insert(r.Text(1));
          return base::Error();
        });
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  std::vector<std::string> column(const std::string& query) {
    std::vector<std::string> out;
    base::Error err = store_->DB().Query(ctx_, query, {}, [&](const sql::Row& r) {
      out.push_back(r.IsNull(0) ? "NULL" : r.Text(0));
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  // Gives the first column of the first row, or an empty text when the query has no rows.
  std::string text(const std::string& query) {
    auto c = column(query);
    return c.empty() ? "" : c.front();
  }

  // Reads the store's running count of writer-lock takes. Comparing it before and after a call
  // shows whether the call took the lock at all, even when it changed no row.
  int64_t takes() { return store_->writerLockStats().takes; }

  std::string dump() {
    // The clean markers are left out because a run that finds nothing to do may still store one.
    // With those lines in, two dumps around such a run could differ although the catalogue is the
    // same.
    std::istringstream in(musicCatalogDump(store_->DB()));
    std::string out, line;
    while (std::getline(in, line)) {
      if (!line.starts_with("meta: music_repair_clean:")) out += line + "\n";
    }
    return out;
  }

  // The second run changes nothing; the third returns at once.
  void expectSettled(const MusicGenreLineage& lineage = {}) {
    // The revision and the dump are taken before the second run and must be equal after it. The
    // lock count is read only after that run, as it may take the lock to store its marker; the
    // third must leave the count alone. Pass the lineage of the run before, since another one
    // could call for new parent links.
    const std::string rev = text("SELECT revision FROM music_graph_revision");
    const std::string before = dump();
    auto second = run(lineage);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, MusicGenreNormalization{});
    EXPECT_EQ(text("SELECT revision FROM music_graph_revision"), rev);
    EXPECT_EQ(dump(), before);
    const int64_t was = takes();
    auto third = run(lineage);
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_EQ(*third, MusicGenreNormalization{});
    EXPECT_EQ(takes(), was);
  }
};

TEST_F(MusicGenreRunTest, SplitsDeletesJunkAndKeepsUnknownGenres) {
  genres({{"g01", "Rock; Pop", {"t1", "t2", "al1"}, R"({"source":"tag"})"},
          {"g02", "Pop", {"t3"}},
          {"g03", "Seen Live", {"t4"}, R"({"note":"junk"})"},
          {"g04", "Kizomba", {"t5"}},
          {"g05", "1. Jazz", {"t6"}}});
  auto first = run();
  ASSERT_TRUE(first) << first.error().message();
  // The three normalized genres are g01, which splits, and g03 and g05, which have no tokens left;
  // the same three are removed. Rock is the one genre created, as Pop exists already. The three
  // sources of g01 each get an edge to Rock and to Pop, which makes six.
  EXPECT_EQ(
      *first,
      (MusicGenreNormalization{
          .normalized = 3, .created = 1, .repointed = 6, .shellsRemoved = 3, .subgenreEdges = 0}));
  EXPECT_EQ(catalogue(), (std::map<std::string, std::set<std::string>>{
                             {"Rock", {"t1", "t2", "al1"}},
                             {"Pop", {"t1", "t2", "t3", "al1"}},
                             {"Kizomba", {"t5"}},
                         }));
  EXPECT_EQ(text("SELECT sort_name||'|'||mode_id||'|'||attrs FROM entities WHERE "
                 "canonical_name='Rock'"),
            R"(Rock|music|{"source":"tag"})");  // the fold carries the folded genre's attrs
  // Every edge on a canonical genre carries a claim.
  EXPECT_EQ(text("SELECT COUNT(*) FROM relationships r WHERE r.rel_type='music.genre' AND NOT "
                 "EXISTS(SELECT 1 FROM relationship_claims c WHERE c.relationship_id=r.id) AND "
                 "r.to_entity_id IN (SELECT id FROM entities WHERE canonical_name IN "
                 "('Rock','Pop'))"),
            "1");  // t3's own edge to Pop, written without one, is left as it was
  // The split genre is journalled as a merge whose survivor is the genre of its first token, Rock.
  // Deleted genres have no survivor and show "-". The genre created for Rock leaves no row here.
  EXPECT_EQ(column("SELECT repair||'|'||action||'|'||entity_id||'|'||name||'|'||"
                   "COALESCE(attrs_before,'NULL')||'|'||COALESCE((SELECT canonical_name FROM "
                   "entities WHERE id=survivor_id),'-') FROM music_repair_journal ORDER BY "
                   "entity_id"),
            (std::vector<std::string>{
                R"(genre_normalize|merge|g01|Rock; Pop|{"source":"tag"}|Rock)",
                R"(genre_normalize|delete|g03|Seen Live|{"note":"junk"}|-)",
                "genre_normalize|delete|g05|1. Jazz|{}|-",
            }));
  expectSettled();
}

TEST_F(MusicGenreRunTest, CaseVariantsFoldIntoTheGenreStandingForTheName) {
  struct Case {
    std::string name;
    std::vector<Genre> genres;
    // id -> name and sources after the run; genres not named are gone.
    std::map<std::string, std::pair<std::string, std::set<std::string>>> want;
    int64_t repointed;
  };
  // A repointed count covers new edges only. In the first case g2 has five edges against three and
  // stands for the name; t1 is on both genres, so just t2 and t3 move and the count is 2. In the
  // second case both have one edge, so g1 stays by its smaller id and gains t2.
  const Case cases[] = {
      {"the busier one stands for the name",
       {{"g1", "rock", {"t1", "t2", "t3"}}, {"g2", "Rock", {"t1", "t4", "t5", "t6", "al1"}}},
       {{"g2", {"Rock", {"t1", "t2", "t3", "t4", "t5", "t6", "al1"}}}},
       2},
      {"equal counts: the smaller id stands, renamed after the other folds",
       {{"g1", "hip hop", {"t1"}}, {"g2", "Hip Hop", {"t2"}}},
       {{"g1", {"Hip Hop", {"t1", "t2"}}}},
       1},
      {"a lone genre takes the canonical written form",
       {{"g1", "hip hop", {"t1", "t2"}}},
       {{"g1", {"Hip Hop", {"t1", "t2"}}}},
       0},
      {"unknown names fold by case too",
       {{"g1", "kizomba", {"t1"}}, {"g2", "Kizomba", {"t2", "t3"}}},
       {{"g2", {"Kizomba", {"t1", "t2", "t3"}}}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store and reuse the ids g1 and g2, and with them edge ids such as
    // "g1-t1". The earlier genres have to go, together with their edges, before the next case
    // inserts its own.
    exec("DELETE FROM entities WHERE type='music.genre'");
    exec("DELETE FROM music_repair_journal");
    genres(c.genres);
    auto first = run();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->repointed, c.repointed);
    std::map<std::string, std::pair<std::string, std::set<std::string>>> got;
    for (const std::string& id : column("SELECT id FROM entities WHERE type='music.genre'")) {
      std::set<std::string> sources;
      for (const std::string& s :
           column("SELECT from_entity_id FROM relationships WHERE rel_type='music.genre' AND "
                  "to_entity_id='" +
                  id + "'")) {
        sources.insert(s);
      }
      got[id] = {text("SELECT canonical_name FROM entities WHERE id='" + id + "'"), sources};
      // A rename has to carry sort_name along with canonical_name; a genre left with its old sort
      // text would fail here.
      EXPECT_EQ(text("SELECT sort_name FROM entities WHERE id='" + id + "'"), got[id].first);
    }
    EXPECT_EQ(got, c.want);
    expectSettled();
  }
}

TEST_F(MusicGenreRunTest, LineageLinksEachGenreToItsParentsOnce) {
  genres({{"g1", "Indie Rock", {"t1"}}, {"g2", "rock", {"t2"}}, {"g3", "Punk", {"t3"}}});
  auto first = run(stubLineage);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->created, 1);  // Popular
  // Links join neighbours of a chain: Indie Rock to Rock, Punk to Rock and Rock to Popular. Rock
  // to Popular occurs in three chains but is created once, and Indie Rock gets no direct link to
  // Popular.
  EXPECT_EQ(first->subgenreEdges, 3);
  EXPECT_EQ(column("SELECT c.canonical_name||'>'||p.canonical_name||'|'||r.source||'|'||"
                   "r.confidence FROM relationships r JOIN entities c ON c.id=r.from_entity_id "
                   "JOIN entities p ON p.id=r.to_entity_id WHERE r.rel_type='music.subgenre_of' "
                   "ORDER BY 1"),
            (std::vector<std::string>{"Indie Rock>Rock|enrich|1.0", "Punk>Rock|enrich|1.0",
                                      "Rock>Popular|enrich|1.0"}));
  expectSettled(stubLineage);

  // A new genre of the same parent adds only its own link.
  genres({{"g4", "Indie rock; Punk", {"t4"}}, {"g5", "Shoegaze", {"t5"}}});
  exec(
      "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,updated_at) "
      "VALUES('g6','music.genre','Jazz','Jazz','music','{}','t','t')");
  const auto jazzLineage = [](std::string_view name) {
    if (name == "Jazz") return std::vector<std::string>{"Jazz", "Popular"};
    return stubLineage(name);
  };
  auto again = run(jazzLineage);
  ASSERT_TRUE(again) << again.error().message();
  // The one new link is Jazz to Popular, and Popular exists from the first run, so nothing is
  // created. Genre g4 folds into Indie Rock and Punk, which have their links already, and is the
  // one genre removed. Shoegaze is unknown to the stub and stays.
  EXPECT_EQ(again->subgenreEdges, 1);
  EXPECT_EQ(again->created, 0);
  EXPECT_EQ(again->shellsRemoved, 1);
  expectSettled(jazzLineage);
}

TEST_F(MusicGenreRunTest, EmptyResolverReturnsAtOnce) {
  genres({{"g1", "Rock; Pop", {"t1"}}});
  // The count is read after the genres are inserted, so that the fixture's own writes do not blur
  // what the run did.
  const int64_t was = takes();
  auto got = run({}, MusicGenreResolver{});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, MusicGenreNormalization{});
  EXPECT_EQ(takes(), was);
  EXPECT_EQ(catalogue().size(), 1u);
}

// A genre with more edges than one task takes moves in several tasks and
// ends as one run would leave it.
TEST_F(MusicGenreRunTest, ManyEdgesMoveInSeveralTasks) {
  Genre big{"g1", "rock; pop", {}};
  base::Error err = store_->RunExclusiveWriteTx(ctx_, [&](sql::Tx& tx) {
    // Makes the tracks x0 to x449 and lists each as a source of the big genre, so its edges can be
    // inserted afterwards by genres() in the same way as in the other tests.
    for (int i = 0; i < 450; ++i) {
      const std::string id = "x" + std::to_string(i);
      auto r = tx.Exec(ctx_,
                       "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,"
                       "created_at,updated_at) VALUES(?1,'music.track',?1,?1,'music','{}','t','t')",
                       {id});
      if (!r) return r.error();
      big.sources.push_back(id);
    }
    return base::Error();
  });
  ASSERT_FALSE(err) << err.message();
  genres({big, {"g2", "Rock", {"x1"}}});
  int tasks = 0;
  MetadataWriteBatcher writes(store_.get(), ctx_);
  MusicRepairEnv env{*store_, &writes, {}, [&] { ++tasks; }};
  auto first = NormalizeMusicGenres(ctx_, env, stubResolve, {});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_GT(tasks, 3);
  const auto got = catalogue();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at("Rock"), std::set<std::string>(big.sources.begin(), big.sources.end()));
  EXPECT_EQ(got.at("Pop"), got.at("Rock"));
  // The Rock that existed before the run keeps its id; the big genre is folded into it rather than
  // renamed, although it has 450 edges against one.
  EXPECT_EQ(text("SELECT id FROM entities WHERE canonical_name='Rock'"), "g2");
  EXPECT_EQ(first->repointed, 449 + 450);  // x1 was on Rock already
  EXPECT_EQ(first->shellsRemoved, 1);
  expectSettled();
}

}  // namespace
}  // namespace orvane::graph
