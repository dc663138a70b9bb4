// The search route on a real catalogue: the q and limit rules, and what the
// owner, a member with one of two libraries and a member without any see.
#include "server/routes/routes_search.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/text.h"
#include "graph/artwork/artworks.h"
#include "server/access/access_test_fixture.h"
#include "server/routes/library_search.h"

namespace orvane::server {

using access::AccessControl;
using http::Request;
using routes::kLibrarySearchMaxLimit;
using routes::LibrarySearch;
using routes::LibrarySearchServices;
using routes::searchLimitParam;
using routes::SearchRoutes;

namespace {

using testing::ResponseRecorder;

// Calls the route's handler directly on a recorder, with no HTTP server between. The search, the
// access control and the route all work on the store of AccessTest, so data a test adds later is
// seen by the next request. The route only borrows the other two, so it is declared last and
// destroyed first.
class SearchRoutesTest : public testing::AccessTest {
 protected:
  void SetUp() override {
    // The base goes first because the lines below already use its store_.
    AccessTest::SetUp();
    access_ = std::make_unique<AccessControl>(store_.get(), hook_);
    search_ = std::make_unique<LibrarySearch>(LibrarySearchServices{.store = store_.get()});
    routes_ = std::make_unique<SearchRoutes>(SearchRoutes::Services{
        .search = search_.get(), .access = access_.get(), .store = store_.get()});
    addLibrary("films");
    addLibrary("kids");
    // The ids run from film-00 to film-29. With film-kids that makes 31 matches for "film", more
    // than the default limit of 20, so a limit that falls back to the default shows in the number
    // of results.
    for (int i = 0; i < 30; ++i) addEntity(fmt::format("film-{:02}", i), "films");
    addEntity("film-kids", "kids");
    addUser("kid");
    setGrants("kid", {grant("kids", true)});
    // This account exists but is given no grants, which must lead to an empty answer and not to a
    // refusal.
    addUser("nobody");
  }
  void TearDown() override {
    // The search is stopped while the store it was given is still up; the base's teardown comes
    // after it.
    search_->stop();
    AccessTest::TearDown();
  }

  // The request is taken by value because the handler wants a reference it may change, and callers
  // pass temporaries.
  ResponseRecorder get(Request r) {
    ResponseRecorder w;
    routes_->search(w, r);
    return w;
  }
  // "type:total:results" per group.
  static std::vector<std::string> shape(const base::JsonValue& v) {
    // "movies.movie:31:7" stands for 31 matches of that type, 7 of them answered. The groups keep
    // the order of the answer, so a test with several groups has to sort them before it compares.
    std::vector<std::string> out;
    for (const auto& g : v.at("groups").as_array()) {
      const auto& o = g.as_object();
      out.push_back(fmt::format("{}:{}:{}", std::string(o.at("type").as_string()),
                                o.at("total").as_int64(), o.at("results").as_array().size()));
    }
    return out;
  }

  std::function<void()> hook_ = [] {};
  std::unique_ptr<AccessControl> access_;
  std::unique_ptr<LibrarySearch> search_;
  std::unique_ptr<SearchRoutes> routes_;
};

TEST_F(SearchRoutesTest, QueryAndLimitRules) {
  struct Case {
    std::string target;
    int status;
    std::vector<std::string> shape;  // or the error
  };
  // An unusable limit falls back to 20 and is not cut to the nearest allowed value: 150 gives 20
  // results where 100 gives all 31. "%2B7" decodes to "+7", and the sign alone makes it invalid. A
  // q of two blanks is present, so it passes the "q required" check and finds nothing.
  const std::vector<Case> cases = {
      {"/api/search", 400, {"q required"}},
      {"/api/search?q=", 400, {"q required"}},
      {"/api/search?q=%20%20", 200, {}},
      {"/api/search?q=film&limit=7", 200, {"movies.movie:31:7"}},
      {"/api/search?q=film&limit=100", 200, {"movies.movie:31:31"}},
      {"/api/search?q=film&limit=150", 200, {"movies.movie:31:20"}},
      {"/api/search?q=film&limit=0", 200, {"movies.movie:31:20"}},
      {"/api/search?q=film&limit=7a", 200, {"movies.movie:31:20"}},
      {"/api/search?q=film&limit=-7", 200, {"movies.movie:31:20"}},
      {"/api/search?q=film&limit=%2B7", 200, {"movies.movie:31:20"}},
      {"/api/search?q=film&limit=", 200, {"movies.movie:31:20"}},
      {"/api/search?q=nothing-like-it", 200, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto w = get(console("GET", c.target));
    // A wrong status ends the test here, before the body is read as an answer of the wrong form.
    ASSERT_EQ(w.code(), c.status) << w.body();
    if (c.status != 200) {
      // The error is wrapped in a list of one so that the shape field can serve both kinds of
      // case.
      EXPECT_EQ(std::vector<std::string>{errorOf(w)}, c.shape);
      continue;
    }
    auto v = json(w);
    EXPECT_EQ(shape(v), c.shape) << w.body();
  }
  // The query comes back as received.
  EXPECT_EQ(json(get(console("GET", "/api/search?q=%20%20"))).at("query"), "  ");
}

// The answer names the results that have artwork, and only those it
// answers, so that a client asks for no picture that does not exist.
TEST_F(SearchRoutesTest, NamesTheResultsThatHaveArtwork) {
  for (const char* id : {"film-03", "film-29"}) {
    core::Artwork a{.entityId = id,
                    .kind = "poster",
                    .uri = std::string("file:///art/") + id,
                    .source = "local"};
    ASSERT_FALSE(store_->artworks().AddArtwork(a));
  }
  // The answered results with artwork, and those the answer names.
  const auto withArtwork = [&](const std::string& target) {
    const auto v = json(get(console("GET", target)));
    std::vector<std::string> answered, named;
    for (const auto& g : v.at("groups").as_array()) {
      for (const auto& res : g.at("results").as_array()) {
        const std::string id(res.at("id").as_string());
        if (id == "film-03" || id == "film-29") answered.push_back(id);
      }
    }
    for (const auto& id : v.at("withArtwork").as_array()) named.emplace_back(id.as_string());
    std::sort(answered.begin(), answered.end());
    return std::pair{answered, named};
  };
  const std::vector<std::string> both = {"film-03", "film-29"};
  // A limit of 100 leaves room for all 31 matches, so both films with artwork must be answered and
  // named.
  EXPECT_EQ(withArtwork("/api/search?q=film&limit=100"), std::pair(both, both));
  // Which three films rank first is left open here. The test only demands that the named ids are
  // those among the three that have artwork, which may be none.
  const auto [answered, named] = withArtwork("/api/search?q=film&limit=3");
  EXPECT_EQ(named, answered);
  // Even without a result the member must be there as an empty list, since the helper reads it
  // with at().
  EXPECT_EQ(withArtwork("/api/search?q=nothing-like-it").second, std::vector<std::string>{});
}

TEST_F(SearchRoutesTest, ResultsAreScopedToTheCallersLibraries) {
  // A second type that only the films library holds.
  core::Entity show;
  show.id = "film-show";
  show.type = "tv.show";
  show.modeId = "tv";
  show.canonicalName = "Film Show";
  auto showId = store_->catalog().UpsertEntity(show);
  ASSERT_TRUE(showId);
  // An entity belongs to a library through its files. This file row in films, linked to the show
  // below, is what puts the show out of the kid's reach; nothing needs to exist at the path.
  core::File f;
  f.libraryId = "films";
  f.uri = "file:///nonexistent/films/show.mkv";
  f.path = "/nonexistent/films/show.mkv";
  f.extension = "mkv";
  f.scanStatus = std::string(core::kScanStatusScanned);
  auto file = store_->catalog().UpsertFile(f);
  ASSERT_TRUE(file);
  ASSERT_FALSE(store_->catalog().LinkFileEntity(*file, *showId, ""));

  struct Case {
    std::string who;
    Request r;
    std::vector<std::string> shape;
  };
  // Scoping cuts the answered results, so the limit leaves room for all.
  const std::string target = "/api/search?q=film&limit=100";
  std::vector<Case> cases;
  // The owner sees the 30 films, film-kids and the show. The kid keeps only film-kids, and its
  // tv.show group must be gone altogether, not present with a total of 0.
  cases.push_back({"owner", console("GET", target), {"movies.movie:31:31", "tv.show:1:1"}});
  cases.push_back({"kid", account("GET", target, "kid"), {"movies.movie:1:1"}});
  cases.push_back({"nobody", account("GET", target, "nobody"), {}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.who);
    // The request is moved out, so a case can be sent only once; the check after the loop builds a
    // new request.
    auto w = get(std::move(c.r));
    ASSERT_EQ(w.code(), 200) << w.body();
    auto got = shape(json(w));
    std::sort(got.begin(), got.end());  // the group order follows the ranks
    EXPECT_EQ(got, c.shape) << w.body();
  }
  // The shape gives only counts, so the id is checked too: one result from the wrong library would
  // pass above.
  auto kid = json(get(account("GET", target, "kid")));
  EXPECT_EQ(kid.at("groups").at(0).at("results").at(0).at("id"), "film-kids");

  // An account name of blanks is denied with 403, unlike "nobody", a known user who gets 200 and
  // no groups.
  auto denied = get(account("GET", target, "  "));
  EXPECT_EQ(denied.code(), 403);
  EXPECT_EQ(errorOf(denied), "access denied");
}

TEST_F(SearchRoutesTest, ALimitedCallerGetsFullGroupsOfItsLibraries) {
  // Matches of the kids library that rank after every match of the films
  // library.
  for (int i = 0; i < 25; ++i) addEntity(fmt::format("film-kids-{:02}", i), "kids");
  struct Case {
    std::string who;
    Request r;
    std::vector<std::string> shape;
  };
  const std::string target = "/api/search?q=film&limit=20";
  std::vector<Case> cases;
  cases.push_back({"owner", console("GET", target), {"movies.movie:56:20"}});
  // The total counts every match the caller may see, not the ones shown.
  cases.push_back({"kid", account("GET", target, "kid"), {"movies.movie:26:20"}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.who);
    auto w = get(std::move(c.r));
    ASSERT_EQ(w.code(), 200) << w.body();
    EXPECT_EQ(shape(json(w)), c.shape) << w.body();
  }
  auto kid = json(get(account("GET", target, "kid")));
  // Ids in films have the form film-NN, so this prefix tells the two libraries apart.
  for (const auto& res : kid.at("groups").at(0).at("results").as_array()) {
    EXPECT_TRUE(std::string(res.at("id").as_string()).starts_with("film-kids")) << res;
  }
  // A trigram-only query (punctuation) and one of two letters (no trigram)
  // are scoped as well.
  for (const std::string q : {"film-kids", "fi"}) {
    SCOPED_TRACE(q);
    auto w = get(account("GET", "/api/search?limit=20&q=" + q, "kid"));
    ASSERT_EQ(w.code(), 200) << w.body();
    EXPECT_EQ(shape(json(w)), (std::vector<std::string>{"movies.movie:26:20"})) << w.body();
  }
}

// Every name is found by its own text, typed as stored and typed composed
// (NFC): the whole name, a word, a fragment. The names are stored as a
// writer may have stored them: decomposed (as macOS and many SMB shares
// write names) and holding punctuation, U+0130, presentation forms,
// ligatures and full-width letters. Each answer shows the name as stored.
TEST_F(SearchRoutesTest, EveryNameIsFoundByItsOwnText) {
  struct Case {
    std::string id;
    std::string type;
    std::string name;                 // as stored
    std::vector<std::string> pieces;  // words and fragments, as stored
  };
  // The pieces also cut through words and go down to a single letter with its accent or a lone
  // "/", too short for a trigram. U+FB2C is a special case: NFC does not keep it but splits it
  // into a letter and two marks, so its composed query is longer than the stored text.
  const std::vector<Case> cases = {
      {"amelie", "movies.movie", "Le Fabuleux Destin d'Ame\u0301lie Poulain",
       {"d'Ame\u0301lie", "Ame\u0301lie", "destin d'am", "me\u0301l", "e\u0301"}},
      {"sigur", "music.album", "Sigur Ro\u0301s - A\u0301gaetis byrjun",
       {"Ro\u0301s - A\u0301gaetis", "A\u0301gaetis", "s - A\u0301", "byrjun"}},
      {"izmir", "music.track", "\u0130zmir-Ankara",
       {"\u0130zmir", "\u0130z", "zmir-Ank", "Ankara"}},
      {"shalom", "music.album", "\uFB2C\u05DC\u05D5\u05DD!",
       {"\uFB2C\u05DC", "\uFB2C", "\u05D5\u05DD!"}},
      {"office", "tv.show", "The O\uFB03ce", {"O\uFB03ce", "\uFB03c"}},
      {"wide", "music.artist", "\uFF21\uFF23\uFF0F\uFF24\uFF23", {"\uFF21\uFF23", "\uFF0F\uFF24"}},
      {"acdc", "music.artist", "AC/DC", {"AC", "c/d", "/"}},
      {"obrien", "music.artist", "Conan O'Brien", {"O'Brien", "'b", "conan"}},
      {"pct", "music.album", "100% Hits", {"100%", "0%", "hits"}},
      {"plain", "music.album", "Blue Train", {"Blue", "rai"}},
  };
  for (const Case& c : cases) {
    // Plain SQL puts the name in exactly as spelled above and lets each case choose its type. The
    // mode is the part of the type before the dot, such as "movies" for "movies.movie".
    auto res = store_->DB().Exec(
        bg,
        "INSERT INTO entities(id,type,canonical_name,mode_id,created_at,updated_at) "
        "VALUES(?,?,?,?,'t','t')",
        {c.id, c.type, c.name, c.type.substr(0, c.type.find('.'))});
    ASSERT_TRUE(res) << res.error().message();
  }
  // Every byte but letters and digits escaped.
  auto escaped = [](std::string_view q) {
    std::string out;
    // The unsigned type matters: isalnum is undefined for negative values, which bytes of 0x80 and
    // above would have as a signed char. "100%" becomes "100%25", and a combining acute accent
    // becomes "%CC%81".
    for (unsigned char ch : q) {
      out += std::isalnum(ch) != 0 ? std::string(1, static_cast<char>(ch))
                                   : fmt::format("%{:02X}", ch);
    }
    return out;
  };
  for (const Case& c : cases) {
    std::vector<std::string> queries = {c.name};
    queries.insert(queries.end(), c.pieces.begin(), c.pieces.end());
    for (const std::string& typed : queries) {
      // For a name already in NFC, such as "AC/DC", both forms are the same and the query simply
      // runs twice.
      for (const std::string& q : {typed, base::NormalizeNFC(typed)}) {
        SCOPED_TRACE(c.id + ": " + q);
        auto w = get(console("GET", "/api/search?limit=100&q=" + escaped(q)));
        ASSERT_EQ(w.code(), 200) << w.body();
        const base::JsonValue v = json(w);
        // This stays empty when the id is not found, so the one comparison below checks both that
        // the entity was found and that its name came back unchanged. Other entities may match a
        // short piece too and are passed over.
        std::string shown;
        for (const auto& g : v.at("groups").as_array()) {
          for (const auto& r : g.at("results").as_array()) {
            if (r.at("id").as_string() != c.id) continue;
            shown = std::string(r.at("canonicalName").as_string());
          }
        }
        EXPECT_EQ(shown, c.name) << w.body();
      }
    }
  }
}

// Every word of a name is a prefix the search finds, wherever the word
// stands in the name, with accents typed or not.
TEST_F(SearchRoutesTest, AnyWordOfANameFindsIt) {
  // All names share one type, so the answer has one group and the order of its results is the rank
  // order that the cases fix.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"bjork-dreams", "The Bj\u00f6rk Dreams"},
      {"motorhead-ensemble", "The Mot\u00f6rhead Ensemble"},
      {"motorhead", "Mot\u00f6rhead"},
      {"dream-theater", "Dream Theater"},
      {"sweet-dreams", "Sweet Dreams Are Made of This"},
      {"the-the", "The The"},
  };
  for (const auto& [id, name] : names) {
    auto res = store_->DB().Exec(
        bg,
        "INSERT INTO entities(id,type,canonical_name,mode_id,created_at,updated_at) "
        "VALUES(?,'music.artist',?,'music','t','t')",
        {id, name});
    ASSERT_TRUE(res) << res.error().message();
  }
  struct Case {
    std::string q;  // as it stands in the target
    std::vector<std::string> ids;  // found, in order
  };
  // A plus in the target is a blank. "dreams+bj" gives the words in reverse and the second only as
  // a prefix, yet both must match, which leaves out Sweet Dreams. "made+this" skips the "of"
  // between them. "theater" must not bring in The The, which shares only its first three letters.
  const std::vector<Case> cases = {
      {"Dreams", {"bjork-dreams", "sweet-dreams"}},
      {"dream", {"dream-theater", "bjork-dreams", "sweet-dreams"}},
      {"Mot%C3%B6rhead", {"motorhead", "motorhead-ensemble"}},
      {"motorhead", {"motorhead", "motorhead-ensemble"}},
      {"Ensemble", {"motorhead-ensemble"}},
      {"Bj%C3%B6rk", {"bjork-dreams"}},
      {"bjork+dreams", {"bjork-dreams"}},
      {"dreams+bj", {"bjork-dreams"}},
      {"made+this", {"sweet-dreams"}},
      {"theater", {"dream-theater"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    auto w = get(console("GET", "/api/search?limit=100&q=" + c.q));
    ASSERT_EQ(w.code(), 200) << w.body();
    const base::JsonValue v = json(w);
    std::vector<std::string> found;
    for (const auto& g : v.at("groups").as_array()) {
      for (const auto& r : g.at("results").as_array()) {
        found.emplace_back(r.at("id").as_string());
      }
    }
    // Comparing the whole list also fails on an extra, repeated or misplaced result.
    EXPECT_EQ(found, c.ids) << w.body();
  }
}

TEST_F(SearchRoutesTest, QueriesThatCannotBeSearchedAreRefused) {
  const std::string longWord(256, 'f');
  std::string manyWords;
  // Each round adds a word and a blank. The last blank is trimmed away, so this is 16 words, and
  // adding "fi" makes 17. At 50 characters that is far below the length limit, so only the word
  // count can refuse it.
  for (int i = 0; i < 16; ++i) manyWords += "fi+";
  struct Case {
    std::string name;
    std::string q;  // as it stands in the target
    int status;
    std::string error;
  };
  // With its blanks the third query has 260 characters, but 256 after trimming. The 256 dots hold
  // no word at all, while a dot between letters does split words: a to q makes 17. C1 controls
  // take two bytes in UTF-8 (C2 85 is U+0085), so a check for bytes below 0x20 would miss them.
  const std::vector<Case> cases = {
      {"256 characters", longWord, 200, ""},
      {"257 characters", longWord + "f", 400, "q too long: at most 256 characters"},
      {"blanks around count for nothing", "%20%20" + longWord + "%20%20", 200, ""},
      {"256 characters that are not letters", std::string(256, '.'), 200, ""},
      {"16 words", manyWords, 200, ""},
      {"17 words", manyWords + "fi", 400, "q has too many words: at most 16"},
      {"17 words apart by punctuation", "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q", 400,
       "q has too many words: at most 16"},
      {"NUL", "film%00", 400, "q must not contain control characters"},
      {"escape", "%1Bfilm", 400, "q must not contain control characters"},
      {"DEL", "fi%7Flm", 400, "q must not contain control characters"},
      {"C1 control", "fi%C2%85%C2%9Blm", 400, "q must not contain control characters"},
      {"tab and line feed", "film%09kids%0A", 200, ""},
      {"letters beyond ASCII", "%C3%A5ngstr%C3%B6m", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = get(console("GET", "/api/search?q=" + c.q));
    ASSERT_EQ(w.code(), c.status) << w.body();
    if (c.status != 200) EXPECT_EQ(errorOf(w), c.error);
  }
  // A query of 128 KB is refused before any search.
  auto huge = get(console("GET", "/api/search?q=" + std::string(128 * 1024 / 3, 'a') + "+b"));
  EXPECT_EQ(huge.code(), 400);
}

TEST(SearchLimitParamTest, DigitsOnly) {
  struct Case {
    std::string raw;
    int64_t want;
  };
  // A 0 comes back as 0 and not as the default; the route test shows that limit=0 still answers 20
  // results, so that step lies behind this function. The 1000 is no exact expectation: it marks a
  // number too large for int64_t.
  for (const Case& c :
       {Case{"7", 7}, Case{"0", 0}, Case{"150", 150}, Case{"", 20}, Case{"7a", 20}, Case{"-1", 20},
        Case{"+5", 20}, Case{" 5", 20}, Case{"99999999999999999999999", 1000}}) {
    SCOPED_TRACE(c.raw);
    int64_t got = searchLimitParam(c.raw);
    // Above the maximum the exact value does not matter, only that it stays above, so that the
    // search can tell it is out of range.
    if (c.want > kLibrarySearchMaxLimit) {
      EXPECT_GT(got, kLibrarySearchMaxLimit);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

}  // namespace
}  // namespace orvane::server
