/*
 * Seeds candidate rows by direct SQL and checks which one the store elects for an entity's field.
 * Seeding past any writer lets each case set priority, lock, revision and selection time freely.
 * The remaining tests cover removal of candidates with their entity, the rule that tells version
 * choice fields apart, and the value hash.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/evidence/evidence.h"
#include "graph/reads_test_fixture.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

class FieldCandidatesTest : public ReadsFixture {
 protected:
  // The defaults tie on priority, lock and selection time, so a case spells out just the columns
  // it wants to differ.
  struct Row {
    std::string id, source, revision;
    int64_t priority = 0;
    bool locked = false;
    std::string selectedAt = "2024-01-01T00:00:00.000000000Z";
  };
  // The value is the row's id in quotes, which is valid JSON and gives each candidate its own
  // value and hash.
  void candidate(const std::string& entityId, const std::string& field, const Row& r) {
    const std::string value = "\"" + r.id + "\"";
    exec("INSERT INTO entity_field_candidates(id,entity_id,field,source,source_revision,"
         "value_json,value_hash,priority,locked,selected_at) VALUES(?,?,?,?,?,?,?,?,?,?)",
         {r.id, entityId, field, r.source, r.revision, value, fieldCandidateValueHash(value),
          r.priority, r.locked, r.selectedAt});
  }
  std::string elected(const std::string& entityId, const std::string& field) {
    auto c = store().evidence().ElectedFieldCandidate(ctx(), entityId, field);
    EXPECT_TRUE(c) << c.error().message();
    if (!c || !*c) return "<none>";
    return (*c)->id;
  }
};

TEST_F(FieldCandidatesTest, ElectionOrder) {
  const std::string later = "2024-06-01T00:00:00.000000000Z";
  struct Case {
    std::string name;
    std::vector<Row> rows;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"source sorts first", {{"b1", "b", ""}, {"a1", "a", ""}}, "a1"},
      {"locked beats priority", {{"a1", "a", "", 50}, {"z1", "z", "", -5, true}}, "z1"},
      {"priority beats source", {{"a1", "a", "", 0}, {"b1", "b", "", 1}}, "b1"},
      {"higher revision", {{"r1", "a", "v1"}, {"r2", "a", "v2"}}, "r2"},
      {"latest selection", {{"s1", "a", "", 0, false, later}, {"s2", "b", ""}}, "s1"},
      {"smallest id on a tie", {{"id2", "a", ""}}, "id2"},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets its own entity, and its candidate ids carry that prefix: in the first case
    // "a1" is stored as "e0a1", so ids reused between cases cannot collide.
    const std::string e = "e" + std::to_string(n++);
    entity(e, "movies.movie", "Film " + e);
    for (const Row& r : tc.rows) candidate(e, "description", {e + r.id, r.source, r.revision,
                                                              r.priority, r.locked, r.selectedAt});
    EXPECT_EQ(elected(e, "description"), e + tc.want);
  }
  // Same source and revision cannot repeat; the last tie-break is the id.
  entity("ties", "movies.movie", "Ties");
  candidate("ties", "attrs:year", {"t-b", "a", "1"});
  candidate("ties", "attrs:year", {"t-a", "a", "2"});
  EXPECT_EQ(elected("ties", "attrs:year"), "t-a");
  EXPECT_EQ(elected("ties", "description"), "<none>");
}

TEST_F(FieldCandidatesTest, CandidatesGoWithTheirEntity) {
  entity("m1", "movies.movie", "Film");
  candidate("m1", "description", {"c1", "tmdb", ""});
  auto c = store().evidence().ElectedFieldCandidate(ctx(), "m1", "description");
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->valueJson, "\"c1\"");
  EXPECT_EQ((*c)->valueHash, fieldCandidateValueHash("\"c1\""));
  EXPECT_EQ((*c)->valueHash.size(), 64u);
  exec("DELETE FROM entities WHERE id='m1'");
  EXPECT_EQ(one("SELECT COUNT(*) FROM entity_field_candidates"), "0");
}

// "version_set" matches as a bare prefix, so "version_set:album" counts. "version_primary" needs
// its colon, and a prefix further in, as in "attrs:version_set", does not count.
TEST(FieldCandidateFamilies, VersionChoicesApart) {
  for (const char* f : {"version_set", "version_set:album", "version_primary:x"}) {
    EXPECT_TRUE(isVersionChoiceField(f)) << f;
  }
  for (const char* f : {"description", "attrs:version_set", "version_primary", "attrs:year"}) {
    EXPECT_FALSE(isVersionChoiceField(f)) << f;
  }
  // A pinned digest: hashes are stored in rows, so a change of algorithm or input form would stop
  // new hashes from matching old ones.
  EXPECT_EQ(fieldCandidateValueHash("null"),
            "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b");
}

}  // namespace
}  // namespace orvane::graph
