// The film title guard's rules: the title a film is matched by, its keys,
// the prefix rule and the compatibility of two films.
#include "server/enrich/movie_identity.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"

namespace orvane::server {

using pipeline::compatibleMovieIdentityTitles;
using pipeline::highCoverageMovieIdentityPrefix;
using pipeline::movieIdentityGuarded;
using pipeline::movieIdentityTitle;
using pipeline::movieIdentityTitleNorms;

namespace {

// Checks the film title rules as tables of example films, so that adding a case means adding a
// row. titledFilm builds an entity in memory from a name and a JSON text of attributes, and the
// title and compatibility tests hand it to the functions under test. The prefix and provider tests
// pass plain strings instead. No test shares state with another, so they can run in any order.
core::Entity titledFilm(std::string name, std::string attrs = "{}") {
  core::Entity e;
  e.type = "movies.movie";
  e.canonicalName = std::move(name);
  auto parsed = base::ParseJson(attrs);
  // Text that does not parse, or is not an object, leaves the attributes untouched without
  // failing, so a typo in a row's JSON quietly tests a film without them.
  if (parsed && parsed->is_object()) e.attrs = parsed->get_object();
  return e;
}

TEST(MovieIdentityTitleTest, TitleAndKeys) {
  struct Case {
    std::string name, attrs;
    std::string wantTitle;
    std::vector<std::string> wantKeys;
  };
  // A title attribute wins over the name and keeps its "(1979)", while the name loses such a
  // suffix; a blank attribute falls back to the name. A suffix that is the whole name stays. A
  // leading article adds a second key, unless nothing follows it.
  const Case cases[] = {
      {"Orchard (1979) {Director's Cut}", "{}", "Orchard", {"orchard"}},
      {"Orchard", R"j({"title":"Orchard (1979)"})j", "Orchard (1979)", {"orchard 1979"}},
      {"Orchard (1979)", R"({"title":"   "})", "Orchard", {"orchard"}},
      {"{Only}", "{}", "{Only}", {"only"}},
      {"Orchard (-979)", "{}", "Orchard", {"orchard"}},
      {"Orchard (19x9)", "{}", "Orchard (19x9)", {"orchard 19x9"}},
      {"(1979)", "{}", "(1979)", {"1979"}},
      {"The Lantern", "{}", "The Lantern", {"the lantern", "lantern"}},
      {"An Élan", "{}", "An Élan", {"an elan", "elan"}},
      {"A", "{}", "A", {"a"}},
      {"Theatre", "{}", "Theatre", {"theatre"}},
      {"東京物語", "{}", "東京物語", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.attrs);
    const core::Entity e = titledFilm(c.name, c.attrs);
    EXPECT_EQ(movieIdentityTitle(e), c.wantTitle);
    // The keys come from the computed title, not wantTitle, so a wrong title can fail both checks.
    // Their order counts: the full key precedes the one without its article.
    EXPECT_EQ(movieIdentityTitleNorms(movieIdentityTitle(e)), c.wantKeys);
  }
}

TEST(MovieIdentityTitleTest, HighCoveragePrefix) {
  struct Case {
    std::string x, y;
    bool want;
  };
  // Equal strings are no prefix pair. The first two rows mirror each other because the loop tries
  // only the order given.
  const Case cases[] = {
      {"harbour lights and the hidden key", "harbour lights and the hidden key extended edition",
       true},
      {"harbour lights and the hidden key extended edition", "harbour lights and the hidden key",
       true},
      {"one two three four", "one two three four five", true},
      {"one two three", "one two three four", false},  // three words only
      {"rain", "rain 3d", false},
      {"one two three four", "one two three fourteen", false},  // no blank after the prefix
      {"", "anything at all here", false},
      {"same same same same", "same same same same", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x + " / " + c.y);
    EXPECT_EQ(highCoverageMovieIdentityPrefix(c.x, c.y), c.want);
  }
}

TEST(MovieIdentityTitleTest, CompatibleFilms) {
  struct Case {
    std::string a, aAttrs, b, bAttrs;
    bool want;
  };
  // Films sharing a key may lie one year apart, or lack a year; a prefix pair needs the same year
  // on both sides. The 1999.9 row rules out rounding: 2000 would be one year from 2001 and match.
  // Titles without keys never match, even when identical.
  const Case cases[] = {
      {"The Lantern", R"({"year":1999})", "Lantern", R"({"year":1999})", true},
      {"Lantern", R"({"year":1999})", "Lantern", R"({"year":2000})", true},
      {"Lantern", R"({"year":1999})", "Lantern", R"({"year":2001})", false},
      {"Lantern", R"({"year":1999.9})", "Lantern", R"({"year":2001})", false},
      {"Lantern", R"({"year":"1999"})", "Lantern", R"({"year":2005})", true},  // text: no year
      {"Lantern", "{}", "Lantern", R"({"year":2005})", true},
      {"Harbour Lights and the Hidden Key", R"({"year":2004})",
       "Harbour Lights and the Hidden Key Extended Edition", R"({"year":2004})", true},
      {"Harbour Lights and the Hidden Key", "{}",
       "Harbour Lights and the Hidden Key Extended Edition", R"({"year":2004})", false},
      {"Harbour Lights and the Hidden Key", R"({"year":2004})",
       "Harbour Lights and the Hidden Key Extended Edition", R"({"year":2005})", false},
      {"Rain", R"({"year":2010})", "Rain 3D", R"({"year":2010})", false},
      {"東京物語", "{}", "東京物語", "{}", false},
      {"Orchard", "{}", "Lantern", "{}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + c.aAttrs + " / " + c.b + c.bAttrs);
    EXPECT_EQ(compatibleMovieIdentityTitles(titledFilm(c.a, c.aAttrs), titledFilm(c.b, c.bAttrs)),
              c.want);
    // Swapped, since the answer must not depend on which film comes first.
    EXPECT_EQ(compatibleMovieIdentityTitles(titledFilm(c.b, c.bAttrs), titledFilm(c.a, c.aAttrs)),
              c.want);
  }
}

// Case and outer blanks are ignored, but the whole identifier must match: "tmdb.movie" fails
// despite its beginning.
TEST(MovieIdentityTitleTest, GuardedProviders) {
  EXPECT_TRUE(movieIdentityGuarded(" IMDb "));
  EXPECT_TRUE(movieIdentityGuarded("TMDB"));
  EXPECT_FALSE(movieIdentityGuarded("tmdb.movie"));
  EXPECT_FALSE(movieIdentityGuarded("wikidata"));
}

}  // namespace
}  // namespace orvane::server
