// The credit role table, the display role and country flags, and related
// entities written through a unit.
#include "server/enrich/related_edges.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/enrich/apply_test_fixture.h"

namespace orvane::server::testing {

using pipeline::ApplyDeps;
using pipeline::countryFlag;
using pipeline::creditRelated;
using pipeline::displayCreditRole;

namespace {

// creditRelated reads nothing but the type, from which it takes the mode; the id is a filler.
core::Entity workOfType(std::string type) {
  core::Entity e;
  e.id = "work";
  e.type = std::move(type);
  return e;
}

// The whole role table, one case per row and role, and the roles that map
// to nothing.
TEST(CreditRelatedTest, RoleTable) {
  struct Case {
    std::string type, role;
    std::string want;  // "entity type|kind|stored role|reverse", or "" for none
  };
  // Roles in mixed case, such as "Developer" and "Cover Artist", show that case is ignored.
  // "Director of Photography" and "Level Designer" show that a role must match whole and not by a
  // word in it. The music rows with "Producer" and with a blank role both fall to the row that
  // takes any role. "books.book" and "album" find no row at all.
  const Case cases[] = {
      {"movies.movie", "actor", "movies.actor|movies.acted_in| Ann |1"},
      {"movies.movie", "director", "movies.director|movies.directed||1"},
      {"movies.movie", "writer", "movies.writer|movies.wrote||1"},
      {"movies.movie", "composer", "movies.composer|movies.composed||1"},
      {"movies.movie", "cinematographer", "movies.cinematographer|movies.cinematography||1"},
      {"movies.movie", "studio", "movies.studio|movies.produced||1"},
      {"movies.movie", "producer", "movies.studio|movies.produced||1"},
      {"movies.movie", "network", ""},
      {"movies.movie", "Director of Photography", ""},
      {"tv.show", "actor", "tv.actor|tv.acted_in| Ann |1"},
      {"tv.episode", "director", "tv.director|tv.directed||1"},
      {"tv.show", "writer", "tv.writer|tv.wrote||1"},
      {"tv.show", "composer", "tv.composer|tv.composed||1"},
      {"tv.show", "cinematographer", "tv.cinematographer|tv.cinematography||1"},
      {"tv.show", "studio", "tv.studio|tv.produced||1"},
      {"tv.show", "producer", "tv.studio|tv.produced||1"},
      {"tv.show", "network", "tv.network|tv.aired_on||1"},
      {"music.album", "composer", "music.artist|music.composed|composer: Ann|1"},
      {"music.track", "Producer", "music.artist|music.credit|Producer: Ann|1"},
      {"music.track", "", "music.artist|music.credit|: Ann|1"},
      {"games.game", "artist", "games.person|games.credit|artist: Ann|1"},
      {"games.game", "writer", "games.person|games.credit|writer: Ann|1"},
      {"games.game", "creator", "games.person|games.credit|creator: Ann|1"},
      {"games.game", "composer", "games.person|games.credit|composer: Ann|1"},
      {"games.game", "producer", "games.person|games.credit|producer: Ann|1"},
      {"games.game", "designer", "games.person|games.credit|designer: Ann|1"},
      {"games.game", "director", "games.person|games.credit|director: Ann|1"},
      {"games.game", "Developer", "games.developer|games.developed_by||0"},
      {"games.game", "publisher", "games.publisher|games.published_by||0"},
      {"games.game", "Level Designer", ""},
      {"comics.issue", "writer", "comics.writer|comics.wrote||1"},
      {"comics.issue", "artist", "comics.artist|comics.drew||1"},
      {"comics.issue", "Cover Artist", "comics.cover_artist|comics.cover_art||1"},
      {"comics.issue", "cover-artist", "comics.cover_artist|comics.cover_art||1"},
      {"comics.issue", "cover_artist", "comics.cover_artist|comics.cover_art||1"},
      {"comics.issue", "publisher", "comics.publisher|comics.published_by||1"},
      {"podcasts.show", "host", "podcasts.host|podcasts.hosts||1"},
      {"podcasts.show", "network", "podcasts.network|podcasts.in_network||0"},
      {"audiobooks.book", "author", "audiobooks.author|audiobooks.wrote||1"},
      {"audiobooks.book", "writer", "audiobooks.author|audiobooks.wrote||1"},
      {"audiobooks.book", "narrator", "audiobooks.narrator|audiobooks.narrated||1"},
      {"audiobooks.book", "publisher", "audiobooks.publisher|audiobooks.published||1"},
      {"books.book", "author", ""},
      {"album", "composer", ""},
  };
  for (const Case& c : cases) {
    // Names the failing row, as every case runs through the same assertions.
    SCOPED_TRACE(c.type + " / " + c.role);
    // The padding is part of the test. The name and the role must be trimmed before use, while the
    // character shows the difference between the stored forms: an actor keeps " Ann " with its
    // spaces, and the display form for music and games gives "composer: Ann".
    const enrich::Credit credit{
        .name = "  Jane Doe ", .role = "  " + c.role + " ", .character = " Ann "};
    auto got = creditRelated(credit, workOfType(c.type));
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    // Stops the test here on an empty answer, since the lines below dereference it.
    ASSERT_TRUE(got.has_value());
    // One joined string checks type, kind, role and direction together; an actor of a film gives
    // "movies.actor|movies.acted_in| Ann |1", where the last digit is the reverse flag.
    EXPECT_EQ(
        got->entityType + "|" + got->relType + "|" + got->role + "|" + (got->reverse ? "1" : "0"),
        c.want);
    EXPECT_EQ(got->name, "Jane Doe");
    // The credit names no source, so this is the fallback.
    EXPECT_EQ(got->source, "enrich");
    EXPECT_TRUE(got->attrs.empty());
  }
}

TEST(CreditRelatedTest, NameSourceAndDisplayRole) {
  // The role and the mode are known here, so it is the blank name alone that makes the answer
  // empty.
  EXPECT_FALSE(creditRelated({.name = "  ", .role = "actor"}, workOfType("movies.movie")));
  // A given source is kept in place of the fallback, and comes back without its spaces.
  auto sourced = creditRelated({.name = "Ann", .role = "writer", .source = " tmdb "},
                               workOfType("movies.movie"));
  ASSERT_TRUE(sourced);
  EXPECT_EQ(sourced->source, "tmdb");
  EXPECT_EQ(displayCreditRole({.role = " Producer ", .character = " remix "}), "Producer: remix");
  EXPECT_EQ(displayCreditRole({.role = "", .character = ""}), "");
  // The separator depends on the character alone, so a blank role still gets it.
  EXPECT_EQ(displayCreditRole({.role = "", .character = "x"}), ": x");
  EXPECT_EQ(displayCreditRole({.role = "Composer", .character = "  "}), "Composer");
}

TEST(CountryFlagTest, TwoLettersOnly) {
  // The cases fall on different checks. "gb " passes once trimmed, while "GBR", the empty code and
  // " a " fail on length after trimming. "é" is two bytes in UTF-8 and so has the right length,
  // and fails as its bytes are not letters a to z; "gé" is three bytes and fails on length.
  const std::pair<std::string_view, std::string_view> cases[] = {{"gb ", "\U0001F1EC\U0001F1E7"},
                                                                 {"SE", "\U0001F1F8\U0001F1EA"},
                                                                 {"G1", ""},
                                                                 {"é", ""},
                                                                 {"gé", ""},
                                                                 {"GBR", ""},
                                                                 {"", ""},
                                                                 {" a ", ""}};
  for (const auto& [code, want] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(countryFlag(code), want);
  }
}

// Covers both halves of the composer rewrite, the name attribute, and the entries that must be
// skipped, all in one result applied to one album.
TEST_F(ApplyTest, RelatedComposerRewriteAndItsAttributes) {
  core::Entity album = add("a1", "music.album", "Album");
  // The first two entries differ in the role, which decides the kind of the edge. The last two
  // have a blank name and a blank type, and either is enough for the entry to be passed over.
  const enrich::Result r{
      .related = {
          {.name = " Ann Writer ",
           .entityType = "music.composer",
           .relType = "music.credit",
           .role = "Lead COMPOSER",
           .reverse = true,
           .attrs = base::JsonObject{{"name", "Ann W."}, {"born", 1970}}},
          {.name = "Bo",
           .entityType = "music.composer",
           .relType = "music.credit",
           .role = "lyricist",
           .reverse = true},
          {.name = "  ", .entityType = "music.artist", .relType = "music.credit"},
          {.name = "Cy", .entityType = " ", .relType = "music.credit"},
      }};
  // The error converts to true when there is one, so EXPECT or ASSERT FALSE means success; skipped
  // entries do not count as errors.
  ASSERT_FALSE(apply(r, album));
  // The person is on the from side because the entry is reversed. The canonical name is the
  // trimmed "Ann Writer", while the attribute keeps the provider's "Ann W.", which shows that a
  // given name attribute is not overwritten.
  EXPECT_EQ(
      one("SELECT e.type||'|'||e.canonical_name||'|'||json_extract(e.attrs,'$.name')||'|'||"
          "r.rel_type||'|'||r.role FROM relationships r JOIN entities e ON "
          "e.id=r.from_entity_id WHERE r.to_entity_id='a1' AND e.canonical_name='Ann Writer'"),
      "music.artist|Ann Writer|Ann W.|music.composed|Lead COMPOSER");
  // Bo brought no attributes, so his name was filled in from the entity. His type is rewritten
  // like Ann's, but "lyricist" leaves the kind at "music.credit".
  EXPECT_EQ(one("SELECT e.type||'|'||json_extract(e.attrs,'$.name')||'|'||r.rel_type FROM "
                "relationships r JOIN entities e ON e.id=r.from_entity_id WHERE "
                "r.to_entity_id='a1' AND e.canonical_name='Bo'"),
            "music.artist|Bo|music.credit");
  // Two edges for four entries: the blank ones left none behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM relationships WHERE to_entity_id='a1'"), 2);
}

TEST_F(ApplyTest, RelatedArtworkGoesThroughThePreparation) {
  core::Entity film = add("f1", "movies.movie", "Film");
  // Records each request in order, and is captured by reference, so it has to outlive the apply
  // call.
  std::vector<std::string> asked;
  ApplyDeps d = deps();
  d.prepareArtwork = [&](const base::Context&, std::string_view entityId, std::string_view source,
                         const enrich::Art& art) -> std::optional<core::Artwork> {
    asked.push_back(std::string(source) + ":" + art.path);
    // Stands for a picture that could not be prepared; the request is already recorded above, so
    // the test still sees that it was asked for.
    if (art.path.starts_with("skip")) return std::nullopt;
    core::Artwork a;
    // The id comes from the upsert of the related entity, which is how the row ends up on Jane Doe
    // and not on the film.
    a.entityId = std::string(entityId);
    a.kind = "photo";
    a.uri = art.path;
    a.sourceUri = art.path;
    a.source = std::string(source);
    return a;
  };
  const enrich::Result r{
      .related = {{.name = "Jane Doe",
                   .entityType = "movies.actor",
                   .relType = "movies.acted_in",
                   .reverse = true,
                   .artworkPaths = {{.kind = "photo", .path = "https://img.example/jane.jpg"},
                                    {.kind = "photo", .path = "skip.jpg"}}}}};
  ASSERT_FALSE(apply(r, film, d));
  // Both pictures were asked for, in the order of the result, and with the fallback source, as the
  // entry names none.
  EXPECT_EQ(asked,
            (std::vector<std::string>{"enrich:https://img.example/jane.jpg", "enrich:skip.jpg"}));
  // Joined through the entity's name, this shows the prepared row was stored under the related
  // person.
  EXPECT_EQ(one("SELECT a.uri FROM artwork a JOIN entities e ON e.id=a.entity_id WHERE "
                "e.canonical_name='Jane Doe'"),
            "https://img.example/jane.jpg");
}

}  // namespace
}  // namespace orvane::server::testing
