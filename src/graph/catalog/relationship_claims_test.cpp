// Relationship claims: source priorities, validation, the claim upsert, the
// election of an edge's source and confidence, and the clearing of a scan's
// claims.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.h"
#include "graph/browse_index_test_fixture.h"
#include "graph/catalog/catalog.h"
#include "graph/catalog/claims.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The answers are fixed numbers, so a changed rank fails here and not somewhere in an election.
// Case is folded and outer spaces are dropped before matching: " NFO " ranks 90 and "LOCAL" ranks
// 50.
TEST(RelationshipSourcePriority, FollowsTheTableInOrder) {
  struct Case {
    std::string source;
    int64_t want;
  };
  // Most names must match as a whole: "nfo" gives 90 but "nfo-file" falls to the default of 60,
  // the same rank as "unknown" or an empty source. Plex is looser, since "plexamp" still gives 80.
  // The plugin ceiling depends on the start of the name: "plugin.manual-tags" is held at 60, while
  // "my.plugin.manual" counts as manual and gives 100.
  const std::vector<Case> cases = {
      {"manual", 100},
      {"user-manual", 100},
      {"user.manual", 100},
      {"owner-lock", 100},
      {"Manual Lock", 100},
      {"manual_lock", 100},
      // "manual" and "lock" count only as whole words.
      {"blocklist", 60},
      {"unlocked", 60},
      {"locked-nfo", 60},
      {"manually", 60},
      {"lock2", 60},
      // A plugin source never ranks above 60, but may rank below it.
      {"plugin.manual-tags", 60},
      {"Plugin.Lock", 60},
      {"plugin.plex", 60},
      {"plugin.genre-inferred", 20},
      {"my.plugin.manual", 100},
      {"nfo", 90},
      {" NFO ", 90},
      {"nfo-file", 60},
      {"sidecar", 90},
      {"sidecar-primary", 60},
      {"embedded", 90},
      {"Plex", 80},
      {"plex-import", 80},
      {"plexamp", 80},
      {"roon", 80},
      {"scan", 50},
      {"LOCAL", 50},
      {"local-scan", 60},
      {"crossmedia", 20},
      {"crossmedia-link", 60},
      {"genre-inferred", 20},
      {"unknown", 60},
      {"", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(relationshipSourcePriority(c.source), c.want);
  }
}

// Gives each test five artists to use as endpoints, plus helpers to build a claim, assert it and
// read the resulting edge back as text. Claims default to the edge from a to b, so repeated calls
// meet on one edge unless a test names other endpoints.
class RelationshipClaimsTest : public BrowseIndexFixture {
 protected:
  void SetUp() override {
    // The base fixture comes first, because entity() belongs to it and needs its set-up done.
    BrowseIndexFixture::SetUp();
    for (const char* id : {"a", "b", "c", "d", "e"}) entity(id, "music.artist", id);
  }

  // Role, id, status, priority, update time and provenance stay unset, so the code under test has
  // to supply their defaults. A confidence of 0 means none was given and ends up as NULL in the
  // tables.
  core::RelationshipClaim claim(const std::string& source, double confidence = 0,
                                const std::string& from = "a", const std::string& to = "b") {
    core::RelationshipClaim c;
    c.fromEntityId = from;
    c.toEntityId = to;
    c.relationshipType = "music.member_of";
    c.source = source;
    c.confidence = confidence;
    return c;
  }

  RelationshipAssertion assertOK(const core::RelationshipClaim& c) {
    auto r = store().catalog().AssertRelationship(ctx(), c);
    // This has to be an EXPECT: the ASSERT macros return without a value and do not compile in a
    // function that returns one. After a failure the caller goes on with an empty answer.
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : RelationshipAssertion{};
  }

  // "source|confidence" of the edge.
  std::string edge(const std::string& id) {
    return one("SELECT source, confidence FROM relationships WHERE id=?", {id});
  }

  // The first column of the first row, read inside tx.
  std::string txOne(sql::Tx& tx, std::string_view q, const sql::Args& args = {}) {
    std::string out;
    // Only the first column is read, so callers that want several join them with || in the query.
    // They wrap confidence in COALESCE, because in SQL joining a NULL to text makes the whole
    // result NULL.
    base::Error err = tx.QueryRow(ctx(), q, args, [&out](const sql::Row& row) {
      out = row.IsNull(0) ? "NULL" : row.Text(0);
      return base::Error();
    });
    EXPECT_FALSE(err) << q << ": " << err.message();
    return out;
  }
};

TEST_F(RelationshipClaimsTest, RefusesBadClaimsBeforeTouchingTheDatabase) {
  struct Case {
    std::string name;
    core::RelationshipClaim claim;
    std::string want;
  };
  // Starts from a valid claim, a to b at 0.5, and applies one edit, so each case can fail for a
  // single reason.
  auto with = [&](auto edit) {
    core::RelationshipClaim c = claim("scan", 0.5);
    edit(c);
    return c;
  };
  // The message prints three decimals, so 1.0001 is refused although it reads as 1.000. NaN needs
  // its own case because every ordered comparison with it is false: a test for "below 0 or above
  // 1" would let it pass.
  const std::vector<Case> cases = {
      {"blank from", with([](auto& c) { c.fromEntityId = "  "; }),
       "relationship endpoints and type are required"},
      {"empty to", with([](auto& c) { c.toEntityId = ""; }),
       "relationship endpoints and type are required"},
      {"blank type", with([](auto& c) { c.relationshipType = "\t"; }),
       "relationship endpoints and type are required"},
      {"self after trimming", with([](auto& c) { c.toEntityId = " a "; }),
       "self relationships are not allowed"},
      {"above one", with([](auto& c) { c.confidence = 1.0001; }),
       "relationship confidence 1.000 outside 0..1"},
      {"below zero", with([](auto& c) { c.confidence = -0.25; }),
       "relationship confidence -0.250 outside 0..1"},
      {"not a number", with([](auto& c) { c.confidence = std::nan(""); }),
       "relationship confidence nan outside 0..1"},
  };
  // A cancelled context fails every statement, so getting the validation
  // message back shows that none ran.
  auto cancelled = base::WithCancel(ctx());
  cancelled.cancel();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The transaction is opened with the live context, as the cancelled one is meant to stop
    // statements inside the call and not the set-up.
    auto tx = db().Begin(ctx());
    ASSERT_TRUE(tx) << tx.error().message();
    auto r = assertRelationshipTx(cancelled.ctx, *tx, c.claim);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // The same rule through the public entry point, this time with a live context. The error is
  // compared by identity, so callers can rely on kErrSelfRelationship and need not match text.
  auto r = store().catalog().AssertRelationship(ctx(), with([](auto& c) { c.toEntityId = "a"; }));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrSelfRelationship));
  EXPECT_EQ(one("SELECT COUNT(*) FROM relationships"), "0");
}

TEST_F(RelationshipClaimsTest, StoresTheNormalisedClaimAndItsEdge) {
  // Source, endpoints, type and evidence code are trimmed, but the role keeps its leading space.
  // The case of "Plex" is stored as given, while its rank is still found as 80.
  core::RelationshipClaim c = claim("  Plex ", 1);
  c.fromEntityId = " a";
  c.relationshipType = " music.member_of ";
  c.role = " guitar";
  c.status = " ";
  c.evidenceCode = " tag ";
  auto first = assertOK(c);
  EXPECT_TRUE(first.created);
  EXPECT_EQ(one("SELECT from_entity_id, to_entity_id, rel_type, role, source, confidence "
                "FROM relationships WHERE id=?",
                {first.relationshipId}),
            "a|b|music.member_of| guitar|Plex|1.0");
  // The blank status was stored as accepted and the missing provenance as NULL. No priority was
  // set on the claim, so 80 was derived from the source.
  EXPECT_EQ(one("SELECT relationship_id, role, source, confidence, priority, status, "
                "evidence_code, provenance_id FROM relationship_claims WHERE id=?",
                {first.claimId}),
            first.relationshipId + "| guitar|Plex|1.0|80|accepted|tag|NULL");
  const std::string created = one("SELECT created_at FROM relationship_claims");
  // The time comes from the clock and cannot be predicted, so its format is checked and not its
  // value.
  EXPECT_TRUE(base::ParseRFC3339Nine(created)) << created;

  // The same claim again: same edge and claim, nothing new.
  auto again = assertOK(c);
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.relationshipId, first.relationshipId);
  EXPECT_EQ(again.claimId, first.claimId);
  EXPECT_EQ(one("SELECT COUNT(*) FROM relationship_claims"), "1");

  // A blank source is "unknown"; a zero confidence is no confidence.
  auto unknown = assertOK(claim("", 0, "c", "d"));
  EXPECT_EQ(one("SELECT source, confidence, priority FROM relationship_claims WHERE id=?",
                {unknown.claimId}),
            "unknown|NULL|60");
  EXPECT_EQ(edge(unknown.relationshipId), "unknown|NULL");
}

TEST_F(RelationshipClaimsTest, RolesKeyTheEdgeVerbatimAndANullRoleReadsAsEmpty) {
  // Written with plain SQL to get an edge that has a NULL role and no claims. A claim whose role
  // is empty must find this row and not add a second edge beside it.
  exec(
      "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,"
      "created_at) VALUES('legacy','a','b','music.member_of',NULL,'nfo','2024-01-01T00:00:00Z')");
  auto empty = assertOK(claim("scan"));
  EXPECT_EQ(empty.relationshipId, "legacy");
  // The claim itself is new here, yet created is false: the flag tells whether the edge was made,
  // not the claim.
  EXPECT_FALSE(empty.created);

  core::RelationshipClaim plain = claim("scan");
  plain.role = "x";
  core::RelationshipClaim padded = plain;
  padded.role = " x";
  EXPECT_NE(assertOK(plain).relationshipId, assertOK(padded).relationshipId);
  // Three edges: the legacy one, the one with role "x" and the one with role " x".
  EXPECT_EQ(one("SELECT COUNT(*) FROM relationships"), "3");
}

TEST_F(RelationshipClaimsTest, ElectsByPriorityConfidenceUpdateTimeAndID) {
  struct Claim {
    std::string id;
    std::string source;
    // 0 asks for the priority that belongs to the source; any other value here is used as given.
    int64_t priority;
    double confidence;
    std::string updatedAt;
    std::string status = "accepted";
  };
  struct Case {
    std::string name;
    std::vector<Claim> claims;
    std::string want;  // edge "source|confidence"
  };
  const std::string t9 = "2024-05-01T09:00:00Z";
  const std::string t10 = "2024-05-01T10:00:00Z";
  // The winner is often listed first or given the older time, so neither the order of assertion
  // nor a later rule can produce the expected answer by accident. In the first case nfo wins with
  // 90 against 50 despite its lower confidence and earlier update. In the rejected case the
  // electable scan claim has to come first, because an edge whose sole claim is rejected cannot be
  // asserted. In the last case a manual status adds no rank: embedded is given priority 10 and
  // loses to scan at 50.
  const std::vector<Case> cases = {
      {"priority first", {{"c1", "scan", 0, 0.9, t10}, {"c2", "nfo", 0, 0.1, t9}}, "nfo|0.1"},
      {"then confidence", {{"c1", "x", 60, 0.5, t10}, {"c2", "y", 60, 0.8, t9}}, "y|0.8"},
      {"no confidence counts as 0", {{"c1", "x", 60, 0, t10}, {"c2", "y", 60, 0.1, t9}}, "y|0.1"},
      {"then the later update", {{"c1", "x", 60, 0.5, t10}, {"c2", "y", 60, 0.5, t9}}, "x|0.5"},
      {"then the smaller id", {{"c2", "x", 60, 0.5, t9}, {"c1", "y", 60, 0.5, t9}}, "y|0.5"},
      {"only electable statuses",
       {{"c2", "scan", 0, 0.2, t9, "active"}, {"c1", "manual", 0, 1, t10, "rejected"}},
       "scan|0.2"},
      {"locked and manual statuses elect",
       {{"c1", "scan", 0, 0.3, t9, "locked"}, {"c2", "embedded", 10, 1, t10, "manual"}},
       "scan|0.3"},
  };
  int pair = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on its own edge, from a fresh pair of entities.
    const std::string from = "from" + std::to_string(pair);
    const std::string to = "to" + std::to_string(pair++);
    entity(from, "music.artist", from);
    entity(to, "music.artist", to);
    std::string edgeId;
    for (const auto& cl : c.claims) {
      core::RelationshipClaim rc = claim(cl.source, cl.confidence, from, to);
      // The cases reuse c1 and c2, so the prefix keeps claim ids apart between edges. Within one
      // edge the ending still decides the order: from4c1 sorts before from4c2.
      rc.id = from + cl.id;
      rc.priority = cl.priority;
      rc.status = cl.status;
      rc.updatedAt = *base::ParseRFC3339(cl.updatedAt);
      // The claims of a case share endpoints, type and role, so each assertion returns the same
      // edge and keeping the last id is enough.
      edgeId = assertOK(rc).relationshipId;
    }
    EXPECT_EQ(edge(edgeId), c.want);
  }
}

TEST_F(RelationshipClaimsTest, ALowerPriorityReassertionKeepsTheStoredRanking) {
  exec(
      "INSERT INTO provenance(id,source,source_kind,created_at) VALUES"
      "('p1','nfo','file','2024-01-01T00:00:00Z'),('p2','nfo','file','2024-01-01T00:00:00Z')");
  core::RelationshipClaim c = claim("nfo", 0.9);
  c.provenanceId = "p1";
  c.updatedAt = *base::ParseRFC3339("2024-05-01T09:00:00Z");
  auto first = assertOK(c);
  // Reads the row by its first claim id on each call, which also shows that later assertions
  // updated that row in place.
  auto stored = [&] {
    return one(
        "SELECT confidence, priority, status, provenance_id, updated_at "
        "FROM relationship_claims WHERE id=?",
        {first.claimId});
  };

  // Lower explicit priority: only the update time moves.
  core::RelationshipClaim lower = c;
  // The stored claim is found by its edge and source, so a different id on the new claim is not
  // taken over.
  lower.id = "ignored";
  // The stored priority is 90, derived from nfo. An explicit 10 is lower, so confidence, status
  // and provenance must all stay, and even the rejected status has no effect.
  lower.priority = 10;
  lower.confidence = 0.2;
  lower.status = "rejected";
  lower.provenanceId = "p2";
  lower.updatedAt = *base::ParseRFC3339("2024-05-01T10:00:00Z");
  auto r = assertOK(lower);
  EXPECT_EQ(r.claimId, first.claimId);
  EXPECT_EQ(stored(), "0.9|90|accepted|p1|2024-05-01T10:00:00.000000000Z");

  // Equal priority takes the new values; a blank provenance keeps the old.
  core::RelationshipClaim equal = c;
  // Priority is unset again and comes out as 90, equal to the stored one. That is enough to
  // replace the confidence and status.
  equal.confidence = 0.4;
  equal.status = "active";
  equal.provenanceId = " ";
  equal.updatedAt = *base::ParseRFC3339("2024-05-01T11:00:00Z");
  assertOK(equal);
  EXPECT_EQ(stored(), "0.4|90|active|p1|2024-05-01T11:00:00.000000000Z");
  // The edge repeats the confidence of its winning claim, so it has to follow the change from 0.9
  // to 0.4.
  EXPECT_EQ(edge(first.relationshipId), "nfo|0.4");
}

TEST_F(RelationshipClaimsTest, AnEdgeWithoutElectableClaimFailsAndLeavesNothing) {
  core::RelationshipClaim c = claim("nfo", 0.5);
  // The sole claim cannot be elected, so the election finds no row and its error reaches the
  // caller. The two counts below show that neither the edge nor the claim outlives the failed
  // call.
  c.status = "rejected";
  auto r = store().catalog().AssertRelationship(ctx(), c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), sql::kErrNoRows)) << r.error().message();
  EXPECT_EQ(one("SELECT COUNT(*) FROM relationships"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM relationship_claims"), "0");
}

TEST_F(RelationshipClaimsTest, ClearingScanClaims) {
  // ab: scan and nfo claims; ac: only scan; ad: scan edge without claims;
  // ae: nfo edge without claims; ba: scan plus a rejected claim; ce: scan,
  // outside the predicate.
  auto scanAB = assertOK(claim("scan", 0.9, "a", "b"));
  assertOK(claim("nfo", 0.3, "a", "b"));
  auto scanAC = assertOK(claim("scan", 0.5, "a", "c"));
  // rel() makes an edge with no claim behind it. For such an edge the clearing has nothing but the
  // edge's own source to go by: ad goes because it says scan, ae stays because it says nfo.
  rel("a", "d", "music.member_of", "", "scan");
  rel("a", "e", "music.member_of", "", "nfo");
  auto scanBA = assertOK(claim("scan", 0.7, "b", "a"));
  // The scan claim on ba is asserted before this one, since a rejected claim cannot be the first
  // on an edge.
  core::RelationshipClaim rejected = claim("manual", 1, "b", "a");
  rejected.status = "rejected";
  assertOK(rejected);
  assertOK(claim("scan", 0.5, "c", "e"));
  // The predicate names the edge through the alias r, and its three placeholders take the
  // arguments in order: a, a, then the type.
  const std::string filter = "(r.from_entity_id=? OR r.to_entity_id=?) AND r.rel_type IN (?)";
  const sql::Args args{"a", "a", "music.member_of"};

  {
    auto tx = db().Begin(ctx());
    ASSERT_TRUE(tx);
    // Valid arguments do not make up for a missing predicate. A blank one is refused, as it would
    // set no limit on the edges to clear.
    auto blank = clearScanRelationshipClaimsTx(ctx(), *tx, "  ", args);
    ASSERT_FALSE(blank);
    EXPECT_TRUE(base::Is(blank.error(), kErrRelationshipPredicateRequired));
  }

  auto tx = db().Begin(ctx());
  ASSERT_TRUE(tx);
  auto n = clearScanRelationshipClaimsTx(ctx(), *tx, filter, args);
  ASSERT_TRUE(n) << n.error().message();
  // Commit returns an error, so false means success. It has to come before the checks below, which
  // read outside this transaction.
  ASSERT_FALSE(tx->Commit());
  // Within the predicate, scan has a claim on ab, ac and ba and is the bare source of ad.
  EXPECT_EQ(*n, 4);

  // ab now shows its nfo claim. ac and ad had nothing else and are gone. ba lost its scan claim,
  // but the rejected claim left on it cannot be elected, so the edge stays with its old source and
  // confidence.
  EXPECT_THAT(rows("SELECT from_entity_id||to_entity_id||':'||source||':'||"
                   "COALESCE(confidence,'-') FROM relationships"),
              UnorderedElementsAre("ab:nfo:0.3", "ae:nfo:-", "ba:scan:0.7", "ce:scan:0.5"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM relationships WHERE id=?", {scanAC.relationshipId}), "0");
  EXPECT_THAT(rows("SELECT source FROM relationship_claims WHERE relationship_id=?",
                   {scanAB.relationshipId}),
              ElementsAre("nfo"));
  EXPECT_THAT(rows("SELECT source||':'||status FROM relationship_claims WHERE relationship_id=?",
                   {scanBA.relationshipId}),
              ElementsAre("manual:rejected"));
}

// What one assertion inside a transaction did: its answer, the statements
// it ran and the rows it changed (triggers included).
struct AssertionRun {
  RelationshipAssertion answer;
  std::vector<std::string> statements;
  int64_t changes = 0;
};

int64_t totalChanges(const base::Context& ctx, sql::Tx& tx) {
  // Stays -1 if the query fails, a value that SQLite's counter does not return.
  int64_t n = -1;
  EXPECT_FALSE(tx.QueryRow(ctx, "SELECT total_changes()", {}, [&n](const sql::Row& row) {
    n = row.Int(0);
    return base::Error();
  }));
  return n;
}

// Runs one assertion between two readings of SQLite's change counter. That counter runs on for the
// life of the connection, so only the difference says what this call wrote.
AssertionRun assertIn(const base::Context& ctx, sql::Tx& tx, const core::RelationshipClaim& c,
                      RelationshipAssertionMemo* memo = nullptr) {
  AssertionRun run;
  // The hook is used here to record statements: it returns no error, so nothing is made to fail.
  // It is tied to the derived context, which keeps the two counter queries out of the list.
  const base::Context counted = sql::WithStatementFault(ctx, [&run](std::string_view q) {
    run.statements.emplace_back(q);
    return base::Error();
  });
  const int64_t before = totalChanges(ctx, tx);
  auto r = assertRelationshipTx(counted, tx, c, memo);
  EXPECT_TRUE(r) << r.error().message();
  if (r) run.answer = *r;
  run.changes = totalChanges(ctx, tx) - before;
  return run;
}

TEST_F(RelationshipClaimsTest, AReassertionThatChangesNothingWritesNothing) {
  struct Case {
    std::string name;
    std::function<void(core::RelationshipClaim&)> edit;
    bool writes;
    std::string stored;  // confidence|priority|status|provenance afterwards
  };
  exec(
      "INSERT INTO provenance(id,source,source_kind,created_at) VALUES"
      "('p1','nfo','file','2024-01-01T00:00:00Z'),('p2','nfo','file','2024-01-01T00:00:00Z')");
  // Compare the lower-priority case with the one that gives an update time. Without a given time,
  // a claim that would move nothing but updated_at is not written; a time set by the caller is
  // written even when all else is equal. Setting the confidence to 0 is a real change too, from
  // 0.5 to NULL.
  const std::vector<Case> cases = {
      {"the same claim", [](auto&) {}, false, "0.5|90|accepted|p1"},
      {"padded, blank provenance",
       [](auto& c) {
         c.source = " nfo ";
         c.provenanceId = " ";
       },
       false, "0.5|90|accepted|p1"},
      // Only updated_at would move: the stored ranking stays.
      {"a lower priority with other values",
       [](auto& c) {
         c.priority = 10;
         c.confidence = 0.2;
         c.status = "rejected";
         c.provenanceId = "p2";
       },
       false, "0.5|90|accepted|p1"},
      {"another confidence", [](auto& c) { c.confidence = 0.6; }, true, "0.6|90|accepted|p1"},
      {"no confidence", [](auto& c) { c.confidence = 0; }, true, "NULL|90|accepted|p1"},
      {"another status", [](auto& c) { c.status = "active"; }, true, "0.5|90|active|p1"},
      {"another provenance", [](auto& c) { c.provenanceId = "p2"; }, true, "0.5|90|accepted|p2"},
      {"a higher priority", [](auto& c) { c.priority = 95; }, true, "0.5|95|accepted|p1"},
      {"a given update time",
       [](auto& c) { c.updatedAt = *base::ParseRFC3339("2030-01-01T00:00:00Z"); }, true,
       "0.5|90|accepted|p1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An immediate transaction takes SQLite's write lock at the start and not at the first write.
    // Each case ends in a rollback, so the tables hold one edge and one claim and the queries
    // below need no WHERE.
    auto tx = db().Begin(ctx(), /*immediate=*/true);
    ASSERT_TRUE(tx) << tx.error().message();
    core::RelationshipClaim first = claim("nfo", 0.5);
    first.provenanceId = "p1";
    const AssertionRun made = assertIn(ctx(), *tx, first);
    ASSERT_TRUE(made.answer.created);
    const std::string updatedAt = txOne(*tx, "SELECT updated_at FROM relationship_claims");

    core::RelationshipClaim again = first;
    c.edit(again);
    const AssertionRun run = assertIn(ctx(), *tx, again);
    EXPECT_EQ(run.answer.relationshipId, made.answer.relationshipId);
    EXPECT_EQ(run.answer.claimId, made.answer.claimId);
    EXPECT_FALSE(run.answer.created);
    // Only the sign is compared, because triggers add to the count and the exact number is not
    // part of the rule.
    EXPECT_EQ(run.changes > 0, c.writes) << run.changes;
    if (!c.writes) {
      EXPECT_EQ(run.statements.size(), 1u);  // the lookup alone
      EXPECT_EQ(txOne(*tx, "SELECT updated_at FROM relationship_claims"), updatedAt);
    }
    EXPECT_EQ(txOne(*tx,
                    "SELECT COALESCE(confidence,'NULL')||'|'||priority||'|'||status||'|'||"
                    "provenance_id FROM relationship_claims"),
              c.stored);
    // The part of stored before the first bar is the confidence, so "0.6|90|accepted|p1" expects
    // the edge to read "nfo|0.6".
    EXPECT_EQ(txOne(*tx, "SELECT source||'|'||COALESCE(confidence,'NULL') FROM relationships"),
              "nfo|" + c.stored.substr(0, c.stored.find('|')));
    ASSERT_FALSE(tx->Rollback());
  }
}

// The edge is elected from the claim just written and the election before
// it wherever that decides the result; only a fallen winner needs the full
// election. Either way the edge ends as a full election over its claims
// would leave it, and an edge that already shows its winner is not written.
TEST_F(RelationshipClaimsTest, EachAssertionLeavesTheEdgeAsAFullElectionWould) {
  struct Step {
    std::string source;
    double confidence;
    std::string status = "accepted";
    // Two means the edge was left alone, three adds the write of the edge, and four adds a full
    // election before that write.
    size_t statements;  // lookup, claim upsert, then election and edge write
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string edge;  // "source|confidence" at the end
  };
  // nfo and embedded both rank 90, so confidence decides between them, while scan at 50 loses to
  // either. When nfo rises from 0.5 to 0.6 it is still the winner and three statements do. When it
  // falls from 0.9 to 0.1 the claim just written no longer tells who wins, so the claims are
  // searched and embedded takes the edge at 0.5: four statements. In the last case embedded first
  // wins a tie at 0.5 by its later update, then loses it when its confidence becomes NULL and
  // counts as 0.
  const std::vector<Case> cases = {
      {"a new edge is written once", {{"scan", 0.5, "accepted", 3}}, "scan|0.5"},
      {"a new edge without confidence", {{"scan", 0, "accepted", 3}}, "scan|NULL"},
      {"a better claim takes the edge",
       {{"scan", 0.9, "accepted", 3}, {"nfo", 0.2, "accepted", 3}},
       "nfo|0.2"},
      {"a lower claim leaves the edge unwritten",
       {{"nfo", 0.2, "accepted", 3}, {"scan", 0.9, "accepted", 2}},
       "nfo|0.2"},
      {"a rejected claim leaves the edge unwritten",
       {{"scan", 0.2, "accepted", 3}, {"nfo", 0.9, "rejected", 2}},
       "scan|0.2"},
      {"the winner rises",
       {{"nfo", 0.5, "accepted", 3}, {"embedded", 0.4, "accepted", 2}, {"nfo", 0.6, "accepted", 3}},
       "nfo|0.6"},
      {"the winner falls below another",
       {{"nfo", 0.9, "accepted", 3}, {"embedded", 0.5, "accepted", 2}, {"nfo", 0.1, "accepted", 4}},
       "embedded|0.5"},
      {"the winner is rejected",
       {{"nfo", 0.5, "accepted", 3}, {"scan", 0.3, "accepted", 2}, {"nfo", 0.5, "rejected", 4}},
       "scan|0.3"},
      {"the winner loses its confidence to an equal",
       {{"nfo", 0.5, "accepted", 3}, {"embedded", 0.5, "accepted", 3}, {"embedded", 0, "accepted", 4}},
       "nfo|0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = db().Begin(ctx(), /*immediate=*/true);
    ASSERT_TRUE(tx) << tx.error().message();
    std::string id;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.source + " " + step.status);
      core::RelationshipClaim rc = claim(step.source, step.confidence);
      rc.status = step.status;
      const AssertionRun run = assertIn(ctx(), *tx, rc);
      id = run.answer.relationshipId;
      EXPECT_EQ(run.statements.size(), step.statements);
      // Checked after each step, not just at the end. The second query spells out the full
      // election order, so a change to that order or to the electable statuses must be made here
      // as well.
      EXPECT_EQ(txOne(*tx, "SELECT source||'|'||COALESCE(confidence,'NULL') FROM relationships"),
                txOne(*tx,
                      "SELECT source||'|'||COALESCE(confidence,'NULL') FROM relationship_claims "
                      "WHERE relationship_id=? AND status IN ('accepted','active','manual','locked') "
                      "ORDER BY priority DESC,COALESCE(confidence,0) DESC,updated_at DESC,id "
                      "LIMIT 1",
                      {id}));
    }
    EXPECT_EQ(txOne(*tx, "SELECT source||'|'||COALESCE(confidence,'NULL') FROM relationships"),
              c.edge);
    ASSERT_FALSE(tx->Rollback());
  }
}

TEST_F(RelationshipClaimsTest, AReassertionThatWouldWinATieIsWritten) {
  // Two claims of one rank: the one asserted last wins on its update time,
  // so asserting the older one again must move it ahead, also when the
  // window remembers having asserted it before.
  for (bool withMemo : {false, true}) {
    SCOPED_TRACE(withMemo ? "remembered" : "stored");
    auto tx = db().Begin(ctx(), /*immediate=*/true);
    ASSERT_TRUE(tx) << tx.error().message();
    // A new memo for each round, since it remembers ids of rows that the rollback below removes.
    RelationshipAssertionMemo memo;
    RelationshipAssertionMemo* m = withMemo ? &memo : nullptr;
    // sidecar and embedded both rank 90 and both claim 0.5, which leaves the update time to
    // decide.
    const auto sidecar = claim("sidecar", 0.5);
    const auto id = assertIn(ctx(), *tx, sidecar, m).answer.relationshipId;
    assertIn(ctx(), *tx, claim("embedded", 0.5), m);
    EXPECT_EQ(txOne(*tx, "SELECT source FROM relationships WHERE id=?", {id}), "embedded");
    // The values equal the stored ones, which would normally mean no write. Here the claim is not
    // the winner and a fresh update time would make it so, hence neither the lookup nor the memo
    // may skip it.
    const AssertionRun again = assertIn(ctx(), *tx, sidecar, m);
    EXPECT_GT(again.changes, 0);
    EXPECT_EQ(txOne(*tx, "SELECT source FROM relationships WHERE id=?", {id}), "sidecar");
    // The winner asserted again changes nothing.
    EXPECT_EQ(assertIn(ctx(), *tx, sidecar, m).changes, 0);
    ASSERT_FALSE(tx->Rollback());
  }
}

TEST_F(RelationshipClaimsTest, ARememberedClaimRunsNoStatementUntilForgotten) {
  auto tx = db().Begin(ctx(), /*immediate=*/true);
  ASSERT_TRUE(tx) << tx.error().message();
  RelationshipAssertionMemo memo;
  const auto c = claim("scan", 0.5, "a", "b");
  const AssertionRun first = assertIn(ctx(), *tx, c, &memo);
  ASSERT_TRUE(first.answer.created);

  const AssertionRun again = assertIn(ctx(), *tx, c, &memo);
  EXPECT_TRUE(again.statements.empty());
  EXPECT_EQ(again.answer.relationshipId, first.answer.relationshipId);
  EXPECT_EQ(again.answer.claimId, first.answer.claimId);
  // The remembered answer came from a call that made the edge, but the repeat must not report it
  // as created again.
  EXPECT_FALSE(again.answer.created);

  // Another claim of the edge, ranked below it, is written and then
  // remembered as well.
  core::RelationshipClaim coded = claim("scan", 0.4, "a", "b");
  // The evidence code is part of what identifies a claim, so this is a second scan claim on the
  // same edge. At 0.4 it stays below the 0.5 of the first, which remains the winner.
  coded.evidenceCode = "tag";
  EXPECT_FALSE(assertIn(ctx(), *tx, coded, &memo).statements.empty());
  EXPECT_TRUE(assertIn(ctx(), *tx, coded, &memo).statements.empty());

  // Forgetting either end, or everything, sends the claim to the database
  // again, where it is found unchanged.
  for (const std::string forget : {"a", "b", ""}) {
    SCOPED_TRACE("forget " + forget);
    if (forget.empty()) {
      memo.Clear();
    } else {
      memo.ForgetEntity(forget);
    }
    const AssertionRun run = assertIn(ctx(), *tx, c, &memo);
    // One statement is the lookup. It also puts the claim back into the memo, so the next call
    // runs none and the next round starts from a remembered claim.
    EXPECT_EQ(run.statements.size(), 1u);
    EXPECT_EQ(run.changes, 0);
    EXPECT_EQ(run.answer.claimId, first.answer.claimId);
    EXPECT_TRUE(assertIn(ctx(), *tx, c, &memo).statements.empty());
  }
  // Another entity's edges are not forgotten.
  memo.ForgetEntity("c");
  EXPECT_TRUE(assertIn(ctx(), *tx, c, &memo).statements.empty());
  ASSERT_FALSE(tx->Rollback());
}

}  // namespace
}  // namespace orvane::graph
