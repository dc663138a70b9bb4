// Presentation projections: a source's contribution is replaced as a whole,
// the presented fields always equal the elected candidates, and local,
// owner and chosen artwork survives every projection.
#include "graph/evidence/presentation.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/evidence/evidence.h"
#include "graph/reads_test_fixture.h"

namespace orvane::graph {
namespace {

// Wraps the text as a JSON string value without parsing it. Passing pointer and length means the
// view need not end in a null character.
PresentationCandidate text(std::string field, std::string_view value) {
  return {std::move(field), base::JsonValue(boost::json::string_view(value.data(), value.size()))};
}
// Parses the value, so a test can hand over numbers, objects or null. A bad literal is recorded
// with EXPECT because ASSERT cannot be used in a function that returns a value; the candidate then
// carries a default JSON value.
PresentationCandidate json(std::string field, std::string_view value) {
  auto v = base::ParseJson(value);
  EXPECT_TRUE(v) << value;
  return {std::move(field), v ? *v : base::JsonValue()};
}

// Seeds one entity, m1, whose attrs already hold a key that no projection here supplies. Comparing
// the whole attrs therefore also shows that keys outside the candidates are left alone.
class PresentationTest : public ReadsFixture {
 protected:
  void SetUp() override {
    ReadsFixture::SetUp();
    entity("m1", "movies.movie", "Film", R"({"scanned":"kept"})");
  }

  // Returns the reported count, or -1 on an error. The error is recorded here, so a test that
  // ignores the result still fails.
  int64_t replace(const std::vector<PresentationSourceProjection>& ps) {
    auto n = store().evidence().ReplaceEntityPresentationSources(ctx(), ps);
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : -1;
  }
  // An empty candidate list with current true stands for a source that answered but has nothing to
  // say; with current false it stands for a source that is withdrawn.
  static PresentationSourceProjection proj(std::string source, int64_t priority,
                                           std::vector<PresentationCandidate> cands,
                                           bool current = true, std::string entity = "m1") {
    return {.entityId = std::move(entity),
            .source = std::move(source),
            .revision = "v1",
            .priority = priority,
            .current = current,
            .candidates = std::move(cands),
            .artwork = {}};
  }
  // Yields the two columns joined by a bar. A description that was never set reads NULL, while one
  // that was emptied leaves nothing before the bar.
  std::string shown() { return one("SELECT description,attrs FROM entities WHERE id='m1'"); }
};

TEST_F(PresentationTest, DroppedDescriptionFallsToTheNextCandidateThenEmpties) {
  // Both projections are for m1 and the expected count is 1, so an entity counts once however many
  // sources it gets. Priority 10 beats 5, which elects the TMDb text.
  EXPECT_EQ(replace({proj("tmdb", 10, {text("description", "From TMDb")}),
                     proj("wikipedia", 5, {text("description", "From Wikipedia")})}),
            1);
  EXPECT_EQ(shown(), R"(From TMDb|{"scanned":"kept"})");

  // TMDb answers again without a description.
  replace({proj("tmdb", 10, {})});
  // The empty list took away TMDb's earlier candidate. Wikipedia was not sent again, so its text
  // comes from the candidate stored by the first call.
  EXPECT_EQ(shown(), R"(From Wikipedia|{"scanned":"kept"})");

  replace({proj("wikipedia", 5, {}, /*current=*/false)});
  // With no candidate left the description becomes an empty string, not NULL.
  EXPECT_EQ(shown(), R"(|{"scanned":"kept"})");
  // TMDb's row remains because its last projection was current, though empty. Wikipedia's was
  // neither current nor had candidates, so its row is gone.
  EXPECT_EQ(one("SELECT COUNT(*) FROM entity_presentation_sources WHERE entity_id='m1'"), "1");
}

TEST_F(PresentationTest, EqualPrioritiesElectTheSourceThatSortsFirst) {
  // b-source is listed first on purpose: electing 1999 shows that a tie at priority 0 is settled
  // by source name and not by list order.
  replace({proj("b-source", 0, {json("attrs:year", "2001")}),
           proj("a-source", 0, {json("attrs:year", "1999")})});
  EXPECT_EQ(one("SELECT json_extract(attrs,'$.year') FROM entities WHERE id='m1'"), "1999");
  // Only b-source is sent again, and its new priority 3 beats the stored a-source candidate at 0.
  replace({proj("b-source", 3, {json("attrs:year", "2001")})});
  EXPECT_EQ(one("SELECT json_extract(attrs,'$.year') FROM entities WHERE id='m1'"), "2001");
}

TEST_F(PresentationTest, FieldNames) {
  // An empty want means the name is refused. Spaces are trimmed around the whole name and around
  // the key after "attrs:", but letter case must match exactly, and a dot in the key is kept as it
  // is.
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"description", "description"},
      {"  description ", "description"},
      {"Description", ""},
      {"attrs:", ""},
      {"attrs:   ", ""},
      {"attrs: year ", "attrs:year"},
      {"Attrs:year", ""},
      {"title", ""},
      {"attrs:nested.key", "attrs:nested.key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizePresentationField(c.in), c.want);
  }

  // Invalid names are dropped, the last occurrence of a field wins, and an
  // object value lands in attrs as an object.
  replace({proj("tmdb", 1,
                {text("Description", "ignored"), json("attrs:", "1"), json("attrs: genre ", "1"),
                 json("attrs:genre", R"({"name":"Drama","id":18})")})});
  // "attrs: genre " and "attrs:genre" normalize to the same field, so the later object replaces
  // the 1. Object keys come out sorted, id before name. The description is still NULL because the
  // capitalized name was dropped.
  EXPECT_EQ(shown(), R"(NULL|{"genre":{"id":18,"name":"Drama"},"scanned":"kept"})");
  // Of four candidates sent, one row is stored, under the normalized field name and with the
  // projection's priority.
  EXPECT_EQ(rows("SELECT field,value_json,locked,priority FROM entity_field_candidates "
                 "WHERE entity_id='m1'"),
            std::vector<std::string>{R"(attrs:genre|{"id":18,"name":"Drama"}|0|1)"});
}

TEST_F(PresentationTest, NotCurrentWithoutCandidatesWithdrawsTheWholeSource) {
  artwork("art-tmdb", "m1", "poster", "tmdb", "https://img.example/p.jpg");
  replace({{.entityId = "m1",
            .source = " TMDB ",
            .revision = "v1",
            .priority = 4,
            .current = true,
            .candidates = {text("description", "Plot"), json("attrs:year", "1999"),
                           json("attrs:rating", "null")},
            .artwork = {{"poster", "https://img.example/p.jpg"}}}});
  // A JSON null counts as a value: rating is written to attrs as null instead of being left out.
  EXPECT_EQ(shown(), R"(Plot|{"rating":null,"scanned":"kept","year":1999})");
  // " TMDB " is stored trimmed and in lower case, which lets the later projection named "tmdb"
  // reach the same source.
  EXPECT_EQ(one("SELECT source,source_revision,priority FROM entity_presentation_sources"),
            "tmdb|v1|4");
  EXPECT_EQ(one("SELECT COUNT(*) FROM artwork WHERE id='art-tmdb'"), "1");

  replace({proj("tmdb", 4, {}, /*current=*/false)});
  // year and rating came from this source's candidates and leave with them; scanned never came
  // from a candidate and stays.
  EXPECT_EQ(shown(), R"(|{"scanned":"kept"})");
  EXPECT_EQ(one("SELECT COUNT(*) FROM entity_presentation_sources"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM entity_field_candidates"), "0");
  // The poster stayed while the projection named its kind and address. The withdrawal names no
  // artwork, so the row goes too.
  EXPECT_EQ(one("SELECT COUNT(*) FROM artwork WHERE id='art-tmdb'"), "0");
}

TEST_F(PresentationTest, OwnerVersionChoicesAndOtherSourcesStay) {
  // This row has the same entity and source as the projections below, so replacing tmdb's
  // candidates must spare it although the source matches.
  exec(
      "INSERT INTO entity_field_candidates(id,entity_id,field,source,source_revision,value_json,"
      "value_hash,priority,locked,selected_at) VALUES('own','m1','version_primary:x','tmdb',"
      "'versioning-v1','true','h',0,1,'2024-01-01T00:00:00.000000000Z')");
  replace({proj("tmdb", 1, {text("description", "Plot")}), proj("omdb", 1, {})});
  replace({proj("tmdb", 1, {})});
  EXPECT_EQ(one("SELECT COUNT(*) FROM entity_field_candidates WHERE id='own'"), "1");
  // omdb is absent from the second call, yet its row stays: leaving a source out of the list does
  // not withdraw it.
  EXPECT_EQ(one("SELECT COUNT(*) FROM entity_presentation_sources"), "2");
}

TEST_F(PresentationTest, UnchangedFieldsStillRestampAndReencode) {
  // The spacing and key order differ from the encoded form, so reading attrs afterwards tells
  // whether the column was rewritten although no field changed.
  exec(R"(UPDATE entities SET attrs='{ "b" : 1, "a" : 2 }' WHERE id='m1')");
  // Blank entities and sources and missing entities are skipped.
  EXPECT_EQ(replace({proj("tmdb", 1, {}), proj("", 1, {text("description", "x")}),
                     proj("tmdb", 1, {text("description", "x")}, true, "  "),
                     proj("tmdb", 1, {text("description", "x")}, true, "missing")}),
            1);
  const std::string stamp = one("SELECT updated_at FROM entities WHERE id='m1'");
  EXPECT_NE(stamp, "2024-01-01T00:00:00Z");
  // The time varies from run to run, so only the length is compared: 30 characters, with nine
  // fractional digits.
  EXPECT_EQ(stamp.size(), std::string("2024-01-01T00:00:00.000000000Z").size());
  EXPECT_EQ(one("SELECT attrs FROM entities WHERE id='m1'"), R"({"a":2,"b":1})");
  // The one projection that applied carried no candidates, so a row here could only come from one
  // that should have been skipped.
  EXPECT_EQ(one("SELECT COUNT(*) FROM entity_field_candidates"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM entity_presentation_sources WHERE entity_id='missing'"), "0");
}

TEST_F(PresentationTest, UndecodableValuesRollTheWholeListBack) {
  // 42 is valid JSON but not a string, so it cannot be decoded as a description. Its priority 99
  // puts it ahead of the text sent below at priority 1.
  exec(
      "INSERT INTO entity_field_candidates(id,entity_id,field,source,source_revision,value_json,"
      "value_hash,priority,locked,selected_at) VALUES('c','m1','description','nfo','',"
      "'42','h',99,0,'2024-01-01T00:00:00.000000000Z')");
  auto n = store().evidence().ReplaceEntityPresentationSources(
      ctx(), {proj("tmdb", 1, {text("description", "Plot")})});
  ASSERT_FALSE(n);
  // rfind from position 0 tests only the start of the message, which leaves the cause after the
  // prefix free to vary.
  EXPECT_EQ(n.error().message().rfind("decode description candidate: ", 0), 0u)
      << n.error().message();
  // The new candidate must not stay behind when the call fails.
  EXPECT_EQ(one("SELECT COUNT(*) FROM entity_field_candidates WHERE source='tmdb'"), "0");

  exec("DELETE FROM entity_field_candidates");
  // An array is valid JSON but not an object. The bad candidate was deleted first so that the
  // attrs are what fails now.
  exec("UPDATE entities SET attrs='[1,2]' WHERE id='m1'");
  n = store().evidence().ReplaceEntityPresentationSources(ctx(), {proj("tmdb", 1, {})});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message().rfind("decode entity attrs: ", 0), 0u) << n.error().message();
}

TEST_F(PresentationTest, LocalOwnerAndChosenArtworkSurvive) {
  const std::string shared = "https://img.example/poster.jpg";
  artwork("user", "m1", "poster", "user", shared);
  artwork("sidecar", "m1", "fanart", "sidecar", shared);
  // The owner and sidecar rows also get the shared address as their source address, so a
  // projection naming it meets rows that it must not take over.
  exec("UPDATE artwork SET source_uri=? WHERE id IN ('user','sidecar')", {shared});
  artwork("local-file", "m1", "poster", "fanart.tv", "file:///media/poster.jpg");
  artwork("bare-path", "m1", "fanart", "fanart.tv", "/media/fanart.jpg");
  artwork("other-provider", "m1", "backdrop", "fanart.tv", shared);
  artwork("chosen", "m1", "poster", "tmdb", "https://img.example/old.jpg");
  artwork("stale", "m1", "poster", "tmdb", "https://img.example/stale.jpg");
  // chosen and stale are both tmdb posters that the projection does not name. The selection is
  // what keeps the first when the second is removed.
  selectArtwork("m1", "chosen");

  PresentationSourceProjection p = proj("tmdb", 1, {});
  p.artwork = {{"poster", shared},
               {"backdrop", shared},
               {"poster", "file:///media/poster.jpg"},
               {"fanart", "/media/fanart.jpg"},
               {" ", "https://img.example/blank-kind.jpg"}};
  replace({p});
  // Only stale is gone, and no new id appears. other-provider now belongs to tmdb, because the
  // projection named its kind and address, while the two fanart.tv rows with local paths keep
  // their source even though they were named as well. The blank kind adds nothing.
  EXPECT_EQ(rows("SELECT id,source FROM artwork ORDER BY id"),
            (std::vector<std::string>{"bare-path|fanart.tv", "chosen|tmdb", "local-file|fanart.tv",
                                      "other-provider|tmdb", "sidecar|sidecar", "user|user"}));

  // A projection that names nothing any more: only the chosen row and the
  // local and owner rows stay.
  replace({proj("tmdb", 1, {}, /*current=*/false)});
  // other-provider goes this time: the first call made it tmdb's, and tmdb no longer names it.
  EXPECT_EQ(rows("SELECT id FROM artwork ORDER BY id"),
            (std::vector<std::string>{"bare-path", "chosen", "local-file", "sidecar", "user"}));
}

}  // namespace
}  // namespace orvane::graph
