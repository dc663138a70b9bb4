/*
 * Drives the household access audit log through appending, listing and JSON output, and compares
 * stored column text as well as the decoded entries. Tests that need exact ids and times go
 * through a small append helper, while ListLimits and the bad-row test insert by SQL to get many
 * rows or undecodable values. Expected list orders rest on created_at being compared as text,
 * newest first, with the id breaking ties. The last test runs an append on a second thread against
 * a held writer lock, so its steps must keep their order.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "graph/household/household_test_fixture.h"

namespace orvane::graph {
namespace {

class AccessAuditTest : public HouseholdFixture {
 protected:
  // Both id and time are set by the caller, so with a non-empty id and a non-zero time nothing is
  // generated or stamped. A failed ASSERT leaves only this helper; the calling test runs on.
  void append(const std::string& id, const base::Time& at, base::JsonObject details = {}) {
    AccessAuditEntry e;
    e.id = id;
    e.action = "playback_decision";
    e.createdAt = at;
    e.details = std::move(details);
    ASSERT_FALSE(hh().AppendAccessAudit(ctx(), e));
  }
  // A failed listing is recorded as a non-fatal failure and gives an empty vector, since ASSERT
  // cannot be used in a function that returns a value.
  std::vector<std::string> listedIDs(int64_t limit) {
    auto list = hh().ListAccessAudit(ctx(), limit);
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::string> out;
    if (list) {
      for (const auto& e : *list) out.push_back(e.id);
    }
    return out;
  }
};

TEST_F(AccessAuditTest, AppendStoresTrimmedTextsAndTrimmedTime) {
  AccessAuditEntry e;
  e.userId = " u1 ";
  e.sessionId = " s1";
  e.action = " remote_access ";
  e.decision = "1 ";
  e.remoteAddr = " 192.0.2.7 ";
  e.details["enabled"] = true;
  e.createdAt = base::Time::FromUnix(1735725600, 120000000);  // 2025-01-01T10:00:00.12Z
  ASSERT_FALSE(hh().AppendAccessAudit(ctx(), e));
  // The id was left empty, so a generated one of 32 characters is stored. The unset entity and
  // library ids are empty texts, hence the three bars in a row.
  EXPECT_EQ(one("SELECT length(id), user_id, session_id, action, entity_id, library_id, "
                "decision, remote_addr, details_json, created_at FROM access_audit"),
            "32|u1|s1|remote_access|||1|192.0.2.7|{\"enabled\":true}|2025-01-01T10:00:00.12Z");

  // A zero time is the time of writing; empty details are stored as {}.
  const base::Time before = now();
  AccessAuditEntry bare;
  bare.action = "playback_decision";
  ASSERT_FALSE(hh().AppendAccessAudit(ctx(), bare));
  auto list = hh().ListAccessAudit(ctx(), 0);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  const AccessAuditEntry& newest = list->front();
  EXPECT_EQ(newest.action, "playback_decision");
  // The bound is the start of the second in which before was read: with before at 10:00:00.7, any
  // stamp from 10:00:00 on passes.
  EXPECT_FALSE(newest.createdAt.Before(before.Truncate(std::chrono::seconds(1))));
  EXPECT_TRUE(newest.details.empty());
  EXPECT_EQ(one("SELECT details_json FROM access_audit WHERE id=?", {newest.id}), "{}");
  // An unset user id is bound as an empty string, not as NULL.
  EXPECT_EQ(one("SELECT user_id IS NULL FROM access_audit WHERE id=?", {newest.id}), "0");

  const AccessAuditEntry& first = list->back();
  EXPECT_EQ(first.userId, "u1");
  EXPECT_EQ(first.createdAt, e.createdAt);
  ASSERT_TRUE(first.details.contains("enabled"));
  EXPECT_TRUE(first.details.at("enabled").as_bool());
}

// Entries appended together are one commit, and list newest first in the
// order given, each with its own id and time.
TEST_F(AccessAuditTest, AppendingSeveralIsOneCommitThatKeepsTheirOrder) {
  std::vector<AccessAuditEntry> entries(3);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].action = "playback_decision";
    entries[i].entityId = " e" + std::to_string(i);
  }
  entries[1].details["quality"] = "1080p";
  const uint64_t before = store().WriteGeneration();
  // The vector is passed by value, so the ids and times filled in during the append do not show up
  // in entries here.
  ASSERT_FALSE(hh().AppendAccessAudits(ctx(), entries));
  EXPECT_EQ(store().WriteGeneration(), before + 1);
  auto list = hh().ListAccessAudit(ctx(), 0);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].entityId, "e2");
  EXPECT_EQ((*list)[1].entityId, "e1");
  EXPECT_EQ((*list)[2].entityId, "e0");
  EXPECT_EQ(base::ToJSON((*list)[1].details), R"({"quality":"1080p"})");
  EXPECT_TRUE((*list)[0].details.empty());
  EXPECT_NE((*list)[0].id, (*list)[1].id);
  EXPECT_FALSE((*list)[0].createdAt.Before((*list)[1].createdAt));
  // An empty list returns before the lock is taken or a statement is run, so the write generation
  // stays put.
  EXPECT_FALSE(hh().AppendAccessAudits(ctx(), {}));
  EXPECT_EQ(store().WriteGeneration(), before + 1);
}

TEST_F(AccessAuditTest, WholeSecondListsBeforeFractionsOfTheSameSecond) {
  const int64_t sec = 1735725600;
  append("a-frac", base::Time::FromUnix(sec, 500000000));
  append("b-whole", base::Time::FromUnix(sec, 0));
  append("c-frac", base::Time::FromUnix(sec, 5));
  append("d-next", base::Time::FromUnix(sec + 1, 1));
  append("e-prev", base::Time::FromUnix(sec - 1, 999999999));
  EXPECT_EQ(one("SELECT created_at FROM access_audit WHERE id='b-whole'"), "2025-01-01T10:00:00Z");
  EXPECT_EQ(one("SELECT created_at FROM access_audit WHERE id='c-frac'"),
            "2025-01-01T10:00:00.000000005Z");
  // After the shared "10:00:00", 'Z' sorts above '.', so descending order puts b-whole first; then
  // ".5Z" beats ".000000005Z", which puts a-frac ahead of c-frac.
  EXPECT_EQ(listedIDs(10),
            (std::vector<std::string>{"d-next", "b-whole", "a-frac", "c-frac", "e-prev"}));
}

TEST_F(AccessAuditTest, ListLimits) {
  const base::Time t0 = base::Time::FromUnix(1735725600);
  // Fractions of one length, so text order is time order here.
  for (int i = 0; i < 1005; ++i) {
    // The added 123 keeps the last microsecond digit at 3, so no zeros are trimmed: i=0 gives
    // .000123 and i=1 gives .001123.
    exec("INSERT INTO access_audit(id,action,created_at) VALUES(?,?,?)",
         {"id-" + std::to_string(10000 + i), "x",
          base::FormatTrimmedTime(t0.Add(std::chrono::microseconds(i * 1000 + 123)))});
  }
  struct Case {
    int64_t limit;
    size_t want;
  };
  // Zero and negative limits fall back to 100, and 5000 is cut to 1000; the 1005 rows exceed that
  // cap, so the cut is visible.
  for (const Case& c : std::vector<Case>{{0, 100}, {-5, 100}, {7, 7}, {1000, 1000}, {5000, 1000}}) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(listedIDs(c.limit).size(), c.want);
  }
  EXPECT_EQ(listedIDs(1), (std::vector<std::string>{"id-11004"}));
}

TEST_F(AccessAuditTest, ListingSurvivesBadRowsAndOmitsEmptyMembers) {
  exec(
      "INSERT INTO access_audit(id,user_id,action,details_json,created_at) "
      "VALUES('bad','','remote_access','{broken','not a time')");
  auto list = hh().ListAccessAudit(ctx(), 10);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE(list->front().details.empty());
  EXPECT_TRUE(list->front().createdAt.IsZero());
  // The id, action and createdAt are written whatever they hold, so the unreadable time appears as
  // the zero time while empty members vanish.
  EXPECT_EQ(base::ToJSON(list->front()),
            R"({"id":"bad","action":"remote_access","createdAt":"0001-01-01T00:00:00Z"})");

  AccessAuditEntry full;
  full.id = "i";
  full.userId = "u";
  full.sessionId = "s";
  full.action = "a";
  full.entityId = "e";
  full.libraryId = "l";
  full.decision = "direct_play";
  full.remoteAddr = "::1";
  // A false value still makes details non-empty, so the member is written.
  full.details["enabled"] = false;
  full.createdAt = base::Time::FromUnix(1735725600, 250000000);
  EXPECT_EQ(base::ToJSON(full),
            R"({"id":"i","userId":"u","sessionId":"s","action":"a","entityId":"e",)"
            R"("libraryId":"l","decision":"direct_play","remoteAddr":"::1",)"
            R"("details":{"enabled":false},"createdAt":"2025-01-01T10:00:00.25Z"})");
}

TEST_F(AccessAuditTest, AppendTakesTheInteractiveWriterLock) {
  // While a background write holds the lock, the audit insert announces
  // itself as an interactive writer (so the scan yields) and lands once the
  // lock is free.
  WriterHold hold = store().HoldWriter();
  std::thread appender([&] {
    AccessAuditEntry e;
    e.id = "late";
    e.action = "remote_access";
    EXPECT_FALSE(hh().AppendAccessAudit(ctx(), e));
  });
  while (!store().InteractiveWriterWaiting()) std::this_thread::yield();
  // The append cannot have landed yet, because hold still owns the writer lock.
  EXPECT_EQ(one("SELECT COUNT(*) FROM access_audit"), "0");
  // Must come before the join: the appender waits for this lock, so joining first would never
  // return.
  hold.unlock();
  appender.join();
  EXPECT_EQ(one("SELECT id FROM access_audit"), "late");
}

}  // namespace
}  // namespace orvane::graph
