#include "graph/search/search_index.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "graph/browse_index_test_fixture.h"
#include "graph/reads/reads.h"
#include "textnorm/textnorm.h"

namespace orvane::graph {
namespace {

using V = std::vector<std::string>;

class SearchIndexTest : public BrowseIndexFixture {
 protected:
  SearchIndex& index() { return store().search(); }

  void put(const std::string& id, const std::string& type, const std::string& name,
           const std::string& attrs = "{}", const std::string& sortName = "") {
    exec(
        "INSERT INTO "
        "entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,updated_at) "
        "VALUES(?,?,?,NULLIF(?,''),NULL,?,'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')",
        {id, type, name, sortName, attrs});
  }
  void ensure() { ASSERT_FALSE(index().EnsureSchema(ctx())); }
  int64_t refresh(int64_t limit = 100) {
    auto n = index().RefreshBatch(ctx(), limit);
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : -1;
  }
  int64_t pending() {
    auto n = index().PendingChanges(ctx());
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : -1;
  }
  // The indexed row of an entity in both tables: "names|aliases" each, or
  // "<no row>".
  std::string indexed(const std::string& id) {
    std::string fts =
        one("SELECT f.names || '|' || f.aliases FROM orvane_entity_search_fts f "
            "JOIN orvane_entity_search_meta m ON m.rowid = f.rowid WHERE m.entity_id = ?",
            {id});
    std::string tri =
        one("SELECT t.names || '|' || t.aliases FROM orvane_entity_search_trigram t "
            "JOIN orvane_entity_search_meta m ON m.rowid = t.rowid WHERE m.entity_id = ?",
            {id});
    EXPECT_EQ(fts, tri) << id;
    return fts;
  }
  // "id@bucket" of a read's hits, in the order the search merges them.
  static V buckets(const base::Result<std::vector<LibrarySearchHit>>& hits) {
    EXPECT_TRUE(hits) << hits.error().message();
    V out;
    if (!hits) return out;
    for (const auto& h : mergeLibrarySearchHits({*hits})) {
      out.push_back(fmt::format("{}@{}", h.result.id, static_cast<int>((h.score + 500) / 1000)));
    }
    return out;
  }
  V fts(std::string_view q) {
    return buckets(index().QueryFTS(ctx(), q, librarySearchFTSQuery(q)));
  }
  V trigram(std::string_view q) {
    return buckets(index().QueryTrigram(ctx(), q, librarySearchTrigramQuery(q)));
  }
  V like(std::string_view q) { return buckets(index().QueryLike(ctx(), q)); }
  V names(std::string_view q) { return buckets(index().QueryEntityNames(ctx(), q)); }
};

TEST(SearchAttrsTest, NamesAndAliases) {
  struct Case {
    std::string attrs, names, aliases;
  };
  const Case cases[] = {
      // A title repeated in the aka list as is and in capitals with blanks
      // collapses into its first form.
      {R"({"title":"Amélie","aka":["Amélie","  AMÉLIE ","Le Fabuleux Destin"]})", "Amélie",
       "Amélie\nLe Fabuleux Destin"},
      // Objects yield name, title and value; numbers yield nothing.
      {R"({"aliases":[{"name":"Ziggy"},{"value":"Bowie"},42]})", "", "Ziggy\nBowie"},
      {R"({"name":" Björk ","originalTitle":"björk","imdbTitle":"Debut","alias":{"title":"Bjork"}})",
       "Björk\nDebut", "Bjork"},
      // Key order, not member order, decides.
      {R"({"imdbTitle":"B","title":"A"})", "A\nB", ""},
      {R"({"title":null,"aka":[true,["  ",["Nested"]]]})", "", "Nested"},
      {"not json", "", ""},
      {"[1,2]", "", ""},
      {"   ", "", ""},
  };
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : "\n") + s;
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs);
    auto attrs = decodeSearchAttrs(c.attrs);
    std::vector<std::string> n, a;
    if (attrs) {
      n = searchNamesFromAttrs(*attrs);
      a = searchAliasesFromAttrs(*attrs);
    }
    EXPECT_EQ(join(n), c.names);
    EXPECT_EQ(join(a), c.aliases);
  }
}

TEST(SearchQueryTextTest, MatchTexts) {
  struct Case {
    std::string q;
    bool canFTS;
    std::string fts, trigram;
  };
  const Case cases[] = {
      {"sig", true, R"("sig"*)", R"("sig")"},
      {"a", true, R"("a"*)", ""},
      {"ro", true, R"("ro"*)", ""},
      {"é", true, R"("é"*)", ""},
      {"sigur rós", true, R"("sigur"* "rós"*)", R"("sigur rós")"},
      {"ac/dc", false, R"("ac"* "dc"*)", R"("ac/dc")"},
      {"o'brien", false, R"("o"* "brien"*)", R"("o'brien")"},
      {"a.b", false, R"("a"* "b"*)", R"("a.b")"},
      {"100%", false, R"("100"*)", R"("100%")"},
      {"say \"hi\"", false, R"("say"* "hi"*)", R"("say ""hi""")"},
      {"..", false, "", ""},
      {"日本語", true, R"("日本語"*)", R"("日本語")"},  // three code points
      {"٣٤", true, R"("٣٤"*)", ""},                     // Arabic-Indic digits are numbers
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    EXPECT_EQ(librarySearchCanUseFTS(c.q), c.canFTS);
    EXPECT_EQ(librarySearchFTSQuery(c.q), c.fts);
    EXPECT_EQ(librarySearchTrigramQuery(c.q), c.trigram);
  }
}

LibrarySearchHit hit(std::string id, std::string type, double score, std::string sort) {
  LibrarySearchHit h;
  h.result.id = std::move(id);
  h.result.type = std::move(type);
  h.result.modeId = h.result.type.substr(0, h.result.type.find('.'));
  h.score = score;
  h.sort = std::move(sort);
  return h;
}

TEST(SearchMergeTest, MergeKeepsTheBestScoreAndOrders) {
  auto merged = mergeLibrarySearchHits({
      {hit("a", "music.album", 4000 - 2.5, "x"), hit("b", "music.album", 9100, "b"),
       hit("", "music.album", 0, "")},
      // The LIKE hit of a in the same bucket scores worse: the full-text one stays.
      {hit("a", "music.album", 4100, "x"), hit("b", "music.album", 4100, "b"),
       hit("d", "music.album", 4100, "a"), hit("c", "music.album", 4100, "a")},
  });
  V got;
  for (const auto& h : merged) got.push_back(fmt::format("{}:{}", h.result.id, h.score));
  EXPECT_EQ(got, (V{"a:3997.5", "c:4100", "d:4100", "b:4100"}));
}

TEST(SearchMergeTest, GroupsFollowTheBestHitAndCountAll) {
  std::vector<LibrarySearchHit> hits;
  hits.push_back(hit("film", "movies.movie", 10, "f"));
  for (int i = 0; i < 37; ++i) {
    hits.push_back(hit(fmt::format("t{:02}", i), "music.track", 20 + i, "t"));
  }
  hits.back().attrsJSON = R"({"year":1999})";
  hits[1].attrsJSON = "oops";
  auto groups = groupLibrarySearchHits(hits, 20);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].type, "movies.movie");
  EXPECT_EQ(groups[1].type, "music.track");
  EXPECT_EQ(groups[1].modeId, "music");
  EXPECT_EQ(groups[1].total, 37);
  ASSERT_EQ(groups[1].results.size(), 20u);
  EXPECT_EQ(groups[1].results[0].id, "t00");
  EXPECT_TRUE(groups[1].results[0].attrs.empty());  // invalid attrs are dropped
  EXPECT_TRUE(groupLibrarySearchHits({}, 20).empty());
}

TEST_F(SearchIndexTest, SchemaOnAnEmptyCatalogue) {
  ensure();
  auto ready = librarySearchSchemaReady(ctx(), store().DB());
  ASSERT_TRUE(ready);
  EXPECT_TRUE(*ready);
  EXPECT_EQ(one("SELECT group_concat(version) FROM orvane_entity_search_version"),
            std::to_string(kSearchSchemaVersion));
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(refresh(), 0);
  EXPECT_EQ(refresh(0), 0);
  ensure();  // idempotent
  EXPECT_EQ(
      one("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'orvane_idx_entities_search_%'"),
      "2");
}

// Once found ready, the schema is not read again until the store writes;
// a write that drops a table is seen by the next check.
TEST_F(SearchIndexTest, AReadySchemaIsReadAgainOnlyAfterAWrite) {
  ensure();  // creates it: a write
  ensure();  // finds it ready
  int schemaReads = 0;
  auto seen = base::sqlite::WithStatementFault(ctx(), [&](std::string_view sql) {
    if (sql.find("sqlite_master") != std::string_view::npos) ++schemaReads;
    return base::Error();
  });
  ASSERT_FALSE(index().EnsureSchema(seen));
  ASSERT_FALSE(index().EnsureSchema(seen));
  EXPECT_EQ(schemaReads, 0);
  exec("DROP TABLE orvane_entity_search_trigram");
  ASSERT_FALSE(index().EnsureSchema(seen));
  EXPECT_GT(schemaReads, 0);
  EXPECT_EQ(one("SELECT COUNT(*) FROM sqlite_master WHERE name = 'orvane_entity_search_trigram'"),
            "1");
}

TEST_F(SearchIndexTest, AnOldVersionIsRebuilt) {
  put("e1", "music.artist", "Sigur Rós");
  ensure();
  EXPECT_EQ(refresh(), 1);
  EXPECT_EQ(indexed("e1"), "|");
  for (std::string_view version : {"1", "2", "3", ""}) {
    SCOPED_TRACE(version);
    exec("DELETE FROM orvane_entity_search_version");
    if (!version.empty()) {
      exec("INSERT INTO orvane_entity_search_version VALUES(?)", {std::string(version)});
    }
    // Rows the rebuild must drop.
    exec(
        "INSERT INTO orvane_entity_search_fts(rowid, entity_id, canonical_name) "
        "VALUES(99,'x','X')");
    ensure();
    EXPECT_EQ(one("SELECT group_concat(version) FROM orvane_entity_search_version"),
              std::to_string(kSearchSchemaVersion));
    EXPECT_EQ(one("SELECT COUNT(*) FROM orvane_entity_search_meta"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM orvane_entity_search_fts"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM orvane_entity_search_keys"), "0");
    EXPECT_EQ(pending(), 1);
    EXPECT_EQ(refresh(), 1);
    EXPECT_EQ(indexed("e1"), "|");
  }
}

// An index of version 3 held the names as stored. Its catalogue is
// indexed again under the fold, and a decomposed name is then found by its
// own text.
TEST_F(SearchIndexTest, AnIndexOfRawNamesIsRebuiltFolded) {
  const std::string stored = "Sigur Ro\u0301s - A\u0301gaetis byrjun";
  put("e1", "music.album", stored);
  ensure();
  EXPECT_EQ(refresh(), 1);
  // The rows as version 3 wrote them.
  exec("UPDATE orvane_entity_search_version SET version = 3");
  for (std::string_view table : {"orvane_entity_search_fts", "orvane_entity_search_trigram"}) {
    exec(fmt::format("UPDATE {} SET canonical_name = ?", table), {stored});
  }
  ensure();
  EXPECT_EQ(pending(), 1);
  EXPECT_EQ(refresh(), 1);
  EXPECT_EQ(one("SELECT canonical_name FROM orvane_entity_search_trigram"),
            "sigur r\u00f3s - \u00e1gaetis byrjun");
  EXPECT_EQ(trigram("R\u00f3s - \u00c1g"), (V{"e1@8"}));
}

// The full-text tables hold the names under the search fold, so that the
// tokenizers see what the folded query holds: composed, and U+0130 and
// presentation forms as the fold leaves them.
TEST_F(SearchIndexTest, FullTextTablesHoldTheNamesFolded) {
  put("amelie", "movies.movie", "Le Fabuleux Destin d'Ame\u0301lie Poulain",
      R"({"aka":["Ame\u0301lie"]})", "Fabuleux Destin d'Ame\u0301lie Poulain, Le");
  put("izmir", "music.album", "\u0130zmir-Ankara");
  put("shin", "music.album", "\uFB2C\u05DC\u05D5\u05DD!");
  ensure();
  EXPECT_EQ(refresh(), 3);
  EXPECT_EQ(one("SELECT canonical_name || '|' || sort_name || '|' || aliases FROM "
                "orvane_entity_search_fts f JOIN orvane_entity_search_meta m ON m.rowid = f.rowid "
                "WHERE m.entity_id = 'amelie'"),
            "le fabuleux destin d'am\u00e9lie poulain|fabuleux destin d'am\u00e9lie poulain, "
            "le|am\u00e9lie");
  // The entity keeps its name as stored.
  EXPECT_EQ(one("SELECT canonical_name FROM entities WHERE id = 'amelie'"),
            "Le Fabuleux Destin d'Ame\u0301lie Poulain");
  struct Case {
    std::string q;  // folded, as the search passes it
    V want;
  };
  const std::vector<Case> cases = {
      {"d'am\u00e9lie", {"amelie@8"}},
      {"am\u00e9lie", {"amelie@3"}},
      {"izmir-ankara", {"izmir@0"}},
      {"zmir-an", {"izmir@8"}},
      {"\u05E9\u05BC\u05C1\u05DC\u05D5\u05DD!", {"shin@0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    EXPECT_EQ(trigram(c.q), c.want);
  }
  EXPECT_EQ(fts("izmir"), (V{"izmir@4"}));
  EXPECT_EQ(fts("am\u00e9lie"), (V{"amelie@3"}));
}

TEST_F(SearchIndexTest, ChangesAreSeenWhateverTheirStamp) {
  put("e1", "movies.movie", "Amelie", R"({"title":"Amélie","aka":["Amélie","  AMÉLIE ","Other"]})");
  put("e2", "movies.movie", "Broken", "[1,2]");  // not an object
  ensure();
  EXPECT_EQ(pending(), 2);
  EXPECT_EQ(refresh(), 2);
  // Indexed folded; the first form of a name wins among repeats.
  EXPECT_EQ(indexed("e1"), "amélie|amélie\nother");
  EXPECT_EQ(indexed("e2"), "|");

  // Two renames within one second, updated_at untouched: both are indexed.
  exec("UPDATE entities SET canonical_name = 'First' WHERE id = 'e2'");
  EXPECT_EQ(refresh(), 1);
  EXPECT_EQ(fts("first"), (V{"e2@0"}));
  exec("UPDATE entities SET canonical_name = 'Second' WHERE id = 'e2'");
  EXPECT_EQ(refresh(), 1);
  EXPECT_EQ(fts("first"), V{});
  EXPECT_EQ(fts("second"), (V{"e2@0"}));

  // A write that changes nothing indexed marks nothing.
  exec("UPDATE entities SET canonical_name = canonical_name, description = 'd' WHERE id = 'e2'");
  EXPECT_EQ(pending(), 0);
  // A changed id leaves the old one to be removed.
  exec("UPDATE entities SET id = 'e3' WHERE id = 'e2'");
  EXPECT_EQ(pending(), 2);
  EXPECT_EQ(refresh(), 2);
  EXPECT_EQ(indexed("e2"), "<no row>");
  EXPECT_EQ(fts("second"), (V{"e3@0"}));
}

TEST_F(SearchIndexTest, DeletedEntitiesLeaveTheIndex) {
  put("e1", "music.artist", "Sigur Rós");
  put("e2", "music.artist", "Sigrid");
  ensure();
  EXPECT_EQ(refresh(), 2);
  exec("DELETE FROM entities WHERE id = 'e1'");
  EXPECT_EQ(pending(), 1);
  EXPECT_EQ(refresh(), 1);
  EXPECT_EQ(one("SELECT COUNT(*) FROM orvane_entity_search_meta"), "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM orvane_entity_search_fts"), "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM orvane_entity_search_trigram"), "1");
  EXPECT_EQ(fts("sig"), (V{"e2@4"}));
}

TEST_F(SearchIndexTest, BatchesTakeTheOldestChangesFirstAndCapTheCount) {
  ensure();
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<249) "
      "INSERT INTO entities(id,type,canonical_name,created_at,updated_at) "
      "SELECT printf('e%03d',249-i),'music.track',printf('Track %d',i),'t','t' FROM n");
  EXPECT_EQ(pending(), 201);
  EXPECT_EQ(refresh(100), 100);
  // The first hundred written (e249 down to e150) are indexed.
  EXPECT_EQ(one("SELECT MIN(entity_id) FROM orvane_entity_search_meta"), "e150");
  EXPECT_EQ(pending(), 150);
  EXPECT_EQ(refresh(200), 150);
  EXPECT_EQ(pending(), 0);
}

TEST_F(SearchIndexTest, AFailedBatchLeavesNothing) {
  put("e1", "music.artist", "Sigur Rós");
  ensure();
  auto failing = base::sqlite::WithStatementFault(ctx(), [](std::string_view sql) {
    return sql.starts_with("INSERT INTO orvane_entity_search_trigram") ? base::Error::New("boom")
                                                                       : base::Error();
  });
  auto n = index().RefreshBatch(failing, 100);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "boom");
  EXPECT_EQ(one("SELECT COUNT(*) FROM orvane_entity_search_meta"), "0");
  EXPECT_EQ(pending(), 1);
  EXPECT_EQ(refresh(), 1);
}

TEST_F(SearchIndexTest, ABriefBatchGivesWayToAHeldWriter) {
  put("e1", "music.artist", "Sigur Rós");
  ensure();
  {
    WriterHold hold = store().HoldWriter();
    auto n = index().RefreshBatch(ctx(), 100, SearchWriterWait::kBrief);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Is(kErrSearchWriterBusy));
  }
  EXPECT_EQ(index().RefreshBatch(ctx(), 100, SearchWriterWait::kBrief).value_or(-1), 1);
}

TEST_F(SearchIndexTest, BucketsOfTheFourReads) {
  put("exact", "music.artist", "École", R"({"aka":["Schule"]})");
  put("sort", "music.artist", "The Ecole Band", "{}", "École");
  put("named", "music.album", "Album X", R"({"title":"école"})");
  put("alias", "music.album", "Album Y", R"({"aka":"École"})");
  put("prefix", "music.album", "Écoles du monde");
  put("sortpre", "music.album", "Zed", "{}", "Écoles");
  put("namepre", "music.album", "Album Z", R"({"title":"écoles", "name":"other"})");
  put("aliaspre", "music.album", "Album W", R"({"aka":["écoles","x"]})");
  put("word", "music.album", "La grande école");
  put("pct", "music.track", "100% Pure");
  put("pct2", "music.track", "1000 Pure");
  put("under", "music.track", "a_b");
  put("under2", "music.track", "axb");
  ensure();
  refresh();

  // "ÉCOLE" is found by "école" in bucket 0; diacritics fold for words.
  EXPECT_EQ(fts("école"), (V{"exact@0", "sort@1", "named@2", "alias@3", "prefix@4", "sortpre@5",
                             "namepre@6", "aliaspre@7", "word@8"}));
  EXPECT_EQ(trigram("ÉCOLE"), (V{"exact@0", "sort@1", "named@2", "alias@3", "prefix@4", "sortpre@5",
                                 "namepre@6", "aliaspre@7", "word@8"}));
  EXPECT_EQ(like("éc"), (V{"exact@4", "prefix@4", "sort@5", "sortpre@5", "named@6", "namepre@6",
                           "aliaspre@7", "alias@7", "word@9"}));
  // Equal and prefix names only: "word" holds "éc" elsewhere.
  EXPECT_EQ(buckets(index().QueryLike(ctx(), "éc", {}, SearchLikeReach::kEqualOrPrefix)),
            (V{"exact@4", "prefix@4", "sort@5", "sortpre@5", "named@6", "namepre@6", "aliaspre@7",
               "alias@7"}));
  // "%" and "_" are literal.
  EXPECT_EQ(like("0%"), (V{"pct@9"}));
  EXPECT_EQ(like("a_"), (V{"under@4"}));
  EXPECT_EQ(names("100%"), (V{"pct@4"}));
  EXPECT_EQ(names("A_B"), (V{"under@0"}));
  // The names read folds the case of every letter, as the index reads do
  // (diacritics stay: "ecole" is no "école").
  EXPECT_EQ(names("the ecole band"), (V{"sort@0"}));
  EXPECT_EQ(names("école"), (V{"exact@0", "sort@1", "prefix@4", "sortpre@5", "word@9"}));
  EXPECT_EQ(names("ÉCOLES"), (V{"sortpre@1", "prefix@4"}));
  EXPECT_EQ(names("ecole"), (V{"sort@9"}));
}

// A query of several words reads the rows of its rarest word only and
// ranks them itself: its hits and scores are exactly those of the
// statement that matches every word over the whole table, also once a
// batch has changed how many rows hold each word.
TEST_F(SearchIndexTest, SeveralWordsAnswerAsTheWholeMatch) {
  for (int i = 0; i < 40; ++i) {
    put(fmt::format("a{:02d}", i), i % 3 ? "music.album" : "music.track",
        fmt::format("Bench Artist {:03d}{}", i, i % 5 ? "" : " Bench Mix"),
        i % 4 ? "{}" : fmt::format(R"({{"aka":["Artist {:03d} Live","Bench"]}})", i % 7));
  }
  put("accent", "music.album", "\u00C9cho Bench Artist 007");
  put("sorted", "music.album", "Zed", "{}", "Bench Artist 00");
  ensure();
  refresh();
  // The whole match, as the read ran it before: "id@score" exactly.
  auto whole = [&](std::string_view q) {
    const std::string folded = textnorm::SearchFold(q);
    V out;
    base::Error err = store().readDB().Query(
        ctx(),
        "SELECT k.entity_id, CASE WHEN k.canonical = ?1 THEN 0 WHEN k.sort = ?1 THEN 1 "
        "WHEN k.names = ?1 THEN 2 WHEN k.aliases = ?1 THEN 3 "
        "WHEN k.canonical LIKE ?2 ESCAPE '\\' THEN 4 WHEN k.sort LIKE ?2 ESCAPE '\\' THEN 5 "
        "WHEN k.names LIKE ?2 ESCAPE '\\' THEN 6 WHEN k.aliases LIKE ?2 ESCAPE '\\' THEN 7 "
        "ELSE 8 END AS bucket, f.rank FROM orvane_entity_search_fts f "
        "JOIN orvane_entity_search_keys k ON k.rowid = f.rowid "
        "WHERE orvane_entity_search_fts MATCH ?3 ORDER BY bucket, f.rank, k.ord, k.entity_id",
        {folded, escapeLike(folded) + "%", librarySearchFTSQuery(folded)},
        [&](const base::sqlite::Row& r) {
          out.push_back(fmt::format("{}@{:a}", r.Text(0), r.Int(1) * 1000.0 + r.Double(2)));
          return base::Error();
        });
    EXPECT_FALSE(err) << err.message();
    return out;
  };
  auto got = [&](std::string_view q) {
    const std::string folded = textnorm::SearchFold(q);
    auto hits = index().QueryFTS(ctx(), folded, librarySearchFTSQuery(folded));
    EXPECT_TRUE(hits) << hits.error().message();
    V out;
    if (hits) {
      for (const auto& h : *hits) out.push_back(fmt::format("{}@{:a}", h.result.id, h.score));
    }
    return out;
  };
  const std::vector<std::string> queries = {
      "bench artist 007", "artist bench 00", "bench artist", "00 bench", "mix bench artist",
      "live artist 00",   "bench bench 01",  "\u00E9cho bench", "echo 007", "bench zzz",
      "bench zz\u00E9",   "art ben 03",
  };
  auto check = [&] {
    for (const std::string& q : queries) {
      SCOPED_TRACE(q);
      EXPECT_EQ(got(q), whole(q));
    }
  };
  check();
  EXPECT_EQ(got("bench artist 007").size(), 2u);  // a07 and accent
  // Only the rows of "007" are read: no statement matches every word.
  V matches;
  auto seen = base::sqlite::WithStatementFault(ctx(), [&](std::string_view sql) {
    if (sql.find("MATCH") != std::string_view::npos) {
      matches.push_back(sql.find(kSearchPrefixCountsFunction) != std::string_view::npos ? "rarest"
                                                                                        : "count");
    }
    return base::Error();
  });
  const std::string q = "bench artist 007";
  ASSERT_TRUE(index().QueryFTS(seen, q, librarySearchFTSQuery(q)));
  EXPECT_EQ(matches, (V{"rarest"}));  // the words' counts are remembered
  // More rows of the common words: every weight changes.
  for (int i = 40; i < 90; ++i) {
    put(fmt::format("b{:02d}", i), "music.track", fmt::format("Bench Artist Bench {}", i));
  }
  refresh();
  SCOPED_TRACE("after a batch");
  check();
}

}  // namespace
}  // namespace orvane::graph
