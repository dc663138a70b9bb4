// The genre names an entity detail shows, cleaned in memory for its mode
// with the real music genre taxonomy.
#include "server/enrich/genre_edges.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "genres/genre_taxonomy.h"
#include "graph/reads/reads.h"

namespace orvane::server::pipeline {
namespace {

base::JsonValue json(const std::string& text) {
  auto v = base::ParseJson(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : base::JsonValue();
}

TEST(EnsureGenreEdgesTest, CleansTheDetailsGenres) {
  struct Case {
    std::string type;
    std::string attrs;  // the entity's attributes as JSON
    std::string want;   // the attributes after the call
  };
  const Case cases[] = {
      // Music genres become the taxonomy nodes they resolve to, junk and
      // unknown names dropped.
      {"music.album", R"({"genres":["hip hop","Rap","Seen Live","Drum & Bass"],"year":1999})",
       R"({"genres":["Rap","Jungle/Drum'n'Bass"],"year":1999})"},
      {"music.album", R"({"genres":["Nü Metal","nu metal"]})",
       R"({"genres":["Nü Metal","Heavy Metal"]})"},
      {"music.album", R"({"genres":["belgian"]})", R"({"genres":[]})"},
      // Already clean: left as it is.
      {"music.album", R"({"genres":["Rap","Electronic"]})", R"({"genres":["Rap","Electronic"]})"},
      // Other modes: display forms, junk and case repeats dropped; of a
      // mixed list only its strings are read.
      {"movies.movie", R"({"genres":["sci_fi","80s","Drama",3,"drama"]})",
       R"({"genres":["Sci Fi","Drama"]})"},
      // No list of names: nothing to clean, nothing changes.
      {"music.album", R"({"genres":[1,2]})", R"({"genres":[1,2]})"},
      {"music.album", R"({"genres":"Rock"})", R"({"genres":"Rock"})"},
      {"music.album", R"({"year":2001})", R"({"year":2001})"},
      {"music.album", R"({})", R"({})"},
  };
  const genres::MusicGenreTaxonomy taxonomy;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.attrs);
    graph::EntityDetail d;
    d.entity.type = c.type;
    d.entity.attrs = json(c.attrs).as_object();
    ensureGenreEdges(&d, taxonomy.lookups());
    EXPECT_EQ(base::JsonValue(d.entity.attrs), json(c.want));
  }
  ensureGenreEdges(nullptr, taxonomy.lookups());
}

}  // namespace
}  // namespace orvane::server::pipeline
