/*
 * Tests the access audit from the cleaning of details through the queue and its writer to the
 * listing route. Most queue tests fill the queue before a writer exists, then start one, so
 * batches and drops do not depend on timing. Stored rows are read back through the household
 * store, while drops are seen through the recorded diagnostic calls and the captured log.
 */
#include "server/access/access_audit.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "server/access/access_test_fixture.h"
#include "server/testing/recorder.h"
#include "server/testing/wait_until.h"

namespace orvane::server {

using access::AccessAudit;
using access::sanitizeAuditDetails;
using http::WithClientIP;
using http::WithConsole;

namespace {

using testing::LogCapture;
using testing::ResponseRecorder;

// The key/value pairs of a sanitised map, as JSON text.
std::string text(const base::JsonObject& o) { return base::ToJSON(o); }

TEST(SanitizeAuditDetails, DropsSecretsAndLocations) {
  base::JsonObject in;
  // Each key holds one of the dropped parts once lower-cased: "userPin" falls by "pin",
  // "sourceURI" by "uri".
  for (const char* key : {"accessToken", "filePath", "sourceURI", "SecretKey", "password",
                          "userPin", "Credentials", "uri", "path"}) {
    in[key] = "x";
  }
  in["enabled"] = true;
  base::JsonObject before = in;
  EXPECT_EQ(text(sanitizeAuditDetails(&in)), R"({"enabled":true})");
  EXPECT_EQ(in, before);  // the caller's map stays as it was
  EXPECT_TRUE(sanitizeAuditDetails(nullptr).empty());
  base::JsonObject empty;
  EXPECT_TRUE(sanitizeAuditDetails(&empty).empty());
}

// The limit counts encoded bytes, quotes and escapes included. 4095 letters make 4097 bytes and
// go; 683 is the smallest count of "<" that goes, as 682 * 6 + 2 = 4094 would still fit.
TEST(SanitizeAuditDetails, ValuesOverFourKilobytesOfJSONAreDropped) {
  base::JsonObject in;
  in["fits"] = std::string(4094, 'a');  // with its quotes exactly 4096 bytes
  in["over"] = std::string(4095, 'a');
  // "<" is written as the six bytes \u003c, as in the stored row.
  in["escaped"] = std::string(683, '<');  // 683 * 6 + 2 = 4100
  auto out = sanitizeAuditDetails(&in);
  EXPECT_TRUE(out.contains("fits"));
  EXPECT_FALSE(out.contains("over"));
  EXPECT_FALSE(out.contains("escaped"));
}

TEST(SanitizeAuditDetails, KeepsValuesAsAGenericReaderWouldDecodeThem) {
  base::JsonObject in;
  in["count"] = 3;
  in["nested"] = base::JsonObject{{"n", 2}, {"list", base::JsonArray{1, "two"}}};
  // Dropped as a whole, since JSON has no infinity and a null would misstate the value.
  in["notFinite"] = std::numeric_limits<double>::infinity();
  auto out = sanitizeAuditDetails(&in);
  ASSERT_TRUE(out.contains("count"));
  // The integer 3 went in; the conversion to double also reaches into nested objects and arrays.
  EXPECT_TRUE(out.at("count").is_double());
  EXPECT_TRUE(out.at("nested").at_pointer("/list/0").is_double());
  // Whole doubles print without a fraction, and "list" comes before "n" although it was inserted
  // after it.
  EXPECT_EQ(text(out), R"({"count":3,"nested":{"list":[1,"two"],"n":2}})");
}

class AccessAuditTest : public testing::AccessTest {
 protected:
  // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void; a
  // failed read is reported and gives an empty list.
  std::vector<graph::AccessAuditEntry> listed(int64_t limit = 1000) {
    auto rows = household().ListAccessAudit(bg, limit);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<graph::AccessAuditEntry>{};
  }

  // Waits for the writer to have stored n rows; the limit is only a safety
  // net, and reaching it fails the test with what was stored.
  std::vector<graph::AccessAuditEntry> awaitRows(std::size_t n) {
    std::vector<graph::AccessAuditEntry> rows;
    // More than n rows also end the wait, so a test that needs an exact count must check it
    // itself.
    const bool stored = testing::WaitUntil([&] {
      rows = listed();
      return rows.size() >= n;
    });
    EXPECT_TRUE(stored) << "the writer stored " << rows.size() << " of " << n << " rows";
    return rows;
  }

  // Runs audit's writer until it has stored n rows, then stops it.
  std::vector<graph::AccessAuditEntry> writeOut(AccessAudit& audit, std::size_t n) {
    auto run = base::WithCancel(bg);
    base::WaitGroup wg;
    audit.start(run.ctx, wg);
    auto rows = awaitRows(n);
    // Cancel only after the rows are stored: a writer that finds its context done throws away what
    // is queued. The wait then keeps wg, which the task holds by reference, alive until the task
    // has finished with it.
    run.cancel();
    wg.Wait();
    return rows;
  }

  struct Diag {
    std::string kind;
    bool urgent;
    base::JsonObject fields;
  };
  std::mutex diagMu_;
  std::vector<Diag> diags_;  // guarded by diagMu_
  // The function captures this, so an audit given it must not outlive the fixture; the audits here
  // are locals of the test bodies. The kind is copied because a view may end with the call.
  AccessAudit::DiagFunc diagFunc() {
    return [this](std::string_view kind, bool urgent, base::JsonObject fields) {
      std::lock_guard<std::mutex> lock(diagMu_);
      diags_.push_back({std::string(kind), urgent, std::move(fields)});
    };
  }
};

TEST_F(AccessAuditTest, EntriesCarryTheCallerAndAreStampedWhenWritten) {
  AccessAudit audit(store_.get(), diagFunc());
  auto fromConsole = console("PUT", "/api/remote-access");
  // With no client address from the middleware, the peer's host is used, without brackets and
  // port: "::1".
  fromConsole.remoteAddr = "[::1]:5000";
  audit.auditRequest(fromConsole, "remote_access", "", "", nullptr, "1");

  auto proxied = account("GET", "/stream/e1", "kid");
  proxied.remoteAddr = "10.0.0.1:443";  // the proxy
  // Plays the part of the middleware; this address must win over the proxy's 10.0.0.1.
  proxied.ctx = WithClientIP(proxied.ctx, "203.0.113.9");
  base::JsonObject details{{"enabled", false}, {"filePath", "/media/x.mkv"}};
  audit.auditRequest(proxied, "playback_decision", "e1", "films", &details, "direct_play");

  // Taken after both calls and before the writer starts, so a time stamped at queueing would be
  // too early for the check below.
  base::Time queued = base::Time::Now();
  auto rows = writeOut(audit, 2);

  ASSERT_EQ(rows.size(), 2u);
  const auto* console = &rows[0];
  const auto* member = &rows[1];
  // The rows are told apart by action, so the test does not rest on the order of two entries
  // written together.
  if (console->action != "remote_access") std::swap(console, member);
  EXPECT_EQ(console->userId, "");
  EXPECT_EQ(console->sessionId, "");
  EXPECT_EQ(console->remoteAddr, "::1");
  EXPECT_EQ(console->decision, "1");
  EXPECT_TRUE(console->details.empty());
  EXPECT_GE(console->createdAt.UnixNano(), queued.UnixNano());  // the time of writing

  EXPECT_EQ(member->userId, "kid");
  EXPECT_EQ(member->sessionId, "account-0123456789ab");
  EXPECT_EQ(member->remoteAddr, "203.0.113.9");
  EXPECT_EQ(member->entityId, "e1");
  EXPECT_EQ(member->libraryId, "films");
  EXPECT_EQ(member->decision, "direct_play");
  EXPECT_EQ(text(member->details), R"({"enabled":false})");
  // The entry was queued without an id, so this one was given on the way into the store.
  EXPECT_FALSE(member->id.empty());
}

// Entries queued together are written together: one commit for all of them
// (a player's range requests each leave one), in the order queued.
TEST_F(AccessAuditTest, EntriesQueuedTogetherAreOneCommit) {
  AccessAudit audit(store_.get(), diagFunc());
  auto r = console("GET", "/stream/e1");
  for (const char* entity : {"e1", "e2", "e3", "e4", "e5"}) {
    audit.auditRequest(r, "playback_decision", entity, "films", nullptr, "direct_play");
  }
  // Read before the writer starts. All five entries are then waiting at its first look, and 5 is
  // below the batch limit of 32, so one statement takes them all.
  const uint64_t before = store_->WriteGeneration();
  auto rows = writeOut(audit, 5);
  EXPECT_EQ(store_->WriteGeneration(), before + 1);
  std::vector<std::string> newestFirst;
  for (const auto& row : rows) newestFirst.push_back(row.entityId);
  EXPECT_EQ(newestFirst, (std::vector<std::string>{"e5", "e4", "e3", "e2", "e1"}));
}

TEST_F(AccessAuditTest, AFullQueueDropsWithoutWaitingAndSaysSo) {
  AccessAudit audit(store_.get(), diagFunc());
  LogCapture log;
  // No writer runs: the 513th and later entries find the queue full, and
  // every call still returns.
  auto r = console("PUT", "/api/remote-access");
  // The default capacity is 512, so 515 calls leave 3 drops, each with its own event and log line.
  for (int i = 0; i < 515; i++) audit.auditRequest(r, "remote_access", "", "", nullptr, "1");
  {
    std::lock_guard<std::mutex> lock(diagMu_);
    ASSERT_EQ(diags_.size(), 3u);
    for (const auto& d : diags_) {
      EXPECT_EQ(d.kind, "access_audit");
      EXPECT_TRUE(d.urgent);
      EXPECT_EQ(text(d.fields), R"({"action":"remote_access","error":"audit queue full"})");
    }
  }
  int fullLines = 0;
  for (const auto& l : log.lines()) fullLines += l.find("access audit: queue full") == 0;
  EXPECT_EQ(fullLines, 3);
  // The count runs since the start, so the last line carries the total.
  EXPECT_NE(log.lines().back().find("3 dropped"), std::string::npos) << log.lines().back();

  // A writer that starts only as the server stops loses what was queued and
  // logs how much.
  auto stopped = base::WithCancel(bg);
  // Cancelled before the start, so the writer skips its gathering time, clears the 512 entries and
  // leaves without an insert.
  stopped.cancel();
  base::WaitGroup wg;
  audit.start(stopped.ctx, wg);
  wg.Wait();
  EXPECT_EQ(log.lines().back(), "access audit: 512 queued entries lost at shutdown");
  EXPECT_TRUE(listed().empty());
}

TEST_F(AccessAuditTest, DestroyingTheAuditJoinsItsWriterOnceTheContextEnds) {
  base::WaitGroup wg;
  auto run = base::WithCancel(bg);
  {
    AccessAudit audit(store_.get(), diagFunc());
    audit.start(run.ctx, wg);
    // Needed before the block ends: the destructor joins the writer, which leaves its loop only
    // when the context is done.
    run.cancel();
  }  // no wait for wg here: the writer is the audit's own thread
  // A zero timeout does not wait, so this holds only if the task had already called Done when the
  // destructor returned.
  EXPECT_TRUE(wg.WaitFor(std::chrono::seconds(0)));
}

TEST_F(AccessAuditTest, WithoutAStoreNothingStarts) {
  AccessAudit audit(nullptr, nullptr);
  base::WaitGroup wg;
  // bg is not cancelled here, so a writer started by mistake would keep the count above zero and
  // fail the next check.
  audit.start(bg, wg);
  EXPECT_TRUE(wg.WaitFor(std::chrono::seconds(0)));
  auto r = console("GET", "/api/access/audit");
  audit.auditRequest(r, "remote_access", "", "", nullptr, "1");  // a full queue has no diag
  ResponseRecorder w;
  audit.listAccessAudit(w, r);
  EXPECT_EQ(w.code(), 500);
}

TEST_F(AccessAuditTest, ListingLimits) {
  // Five rows more than the largest listing, stored directly with times one second apart so that
  // the newest is known.
  for (int i = 0; i < 1005; i++) {
    graph::AccessAuditEntry e;
    e.action = "remote_access";
    e.createdAt = base::Time::FromUnix(1700000000 + i);
    ASSERT_FALSE(household().AppendAccessAudit(bg, e));
  }
  AccessAudit audit(store_.get(), nullptr);
  // Text with a non-digit gives 100 in the parser. 0 and 5000 pass through it, and the store turns
  // them into 100 and 1000. The 23-digit number stops at the int64 maximum instead of overflowing,
  // then meets the same bound. Of two limits the first counts.
  struct Case {
    const char* query;
    std::size_t want;
  } cases[] = {
      {"", 100},          {"?limit=5000", 1000},   {"?limit=0", 100},
      {"?limit=-5", 100}, {"?limit=abc", 100},     {"?limit=+5", 100},
      {"?limit=7", 7},    {"?limit=7&limit=9", 7}, {"?limit=99999999999999999999999", 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ResponseRecorder w;
    auto r = console("GET", std::string("/api/access/audit") + c.query);
    audit.listAccessAudit(w, r);
    ASSERT_EQ(w.code(), 200) << w.body();
    auto v = json(w);
    const auto& entries = v.at("entries").as_array();
    EXPECT_EQ(entries.size(), c.want);
    // Newest first; no entry had details.
    EXPECT_EQ(entries[0].at("createdAt").as_string(),
              base::Time::FromUnix(1700000000 + 1004).FormatRFC3339Nano());
    EXPECT_FALSE(entries[0].as_object().contains("details"));
  }

  // A context that is already cancelled makes the store's read fail, which must reach the client
  // as a 500 with a message.
  auto failing = base::WithCancel(bg);
  failing.cancel();
  ResponseRecorder w;
  auto r = console("GET", "/api/access/audit");
  r.ctx = WithConsole(failing.ctx);
  audit.listAccessAudit(w, r);
  EXPECT_EQ(w.code(), 500);
  EXPECT_NE(errorOf(w), "");
}

TEST_F(AccessAuditTest, NoEntriesIsAnEmptyList) {
  AccessAudit audit(store_.get(), nullptr);
  ResponseRecorder w;
  auto r = console("GET", "/api/access/audit");
  audit.listAccessAudit(w, r);
  // An empty list, not null or a missing member, so a client can loop over it unchecked.
  EXPECT_EQ(w.body(), "{\"entries\":[]}\n");
}

}  // namespace
}  // namespace orvane::server
