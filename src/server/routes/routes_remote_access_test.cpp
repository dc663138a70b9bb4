/*
 * Calls the remote-access handlers directly with recorded responses and checks that the answer,
 * the shared flag, the stored setting and the audit trail agree. Refused bodies and failed writes
 * must leave the flag and setting alone, while a successful switch must reach all of them. The
 * audit queue is filled by the handler and drained by a separate writer, so a test starts that
 * writer itself when it wants to see entries.
 */
#include "server/routes/routes_remote_access.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "graph/settings/settings.h"
#include "server/access/access_test_fixture.h"
#include "server/testing/recorder.h"
#include "server/testing/wait_until.h"

namespace orvane::server {

using access::AccessAudit;
using http::WithConsole;
using routes::RemoteAccessRoutes;

namespace {

using testing::ResponseRecorder;

// Holds a flag that starts on, plus handlers built without a store for the no-catalogue case.
// Tests that need stored settings or audit rows build their own local handlers over the fixture's
// store.
class RemoteAccessTest : public testing::AccessTest {
 protected:
  ResponseRecorder put(std::string body, const base::Context* ctx = nullptr) {
    ResponseRecorder w;
    auto r = console("PUT", "/api/remote-access", std::move(body));
    if (ctx != nullptr) r.ctx = WithConsole(*ctx);
    routes_.putRemoteAccess(w, r);
    return w;
  }
  std::string stored() {
    auto v = store_->settings().GetSetting(bg, "access.remote_enabled");
    EXPECT_TRUE(v);
    return v ? *v : "";
  }
  // What audit holds while its writer has not run: a writer stopped at
  // once logs the count it loses.
  std::size_t queuedAuditEntries(AccessAudit& audit) {
    // The capture must be in place before the writer starts, because the count is read from what
    // it logs.
    testing::LogCapture log;
    auto stopped = base::WithCancel(bg);
    // Cancelled before the start, so the writer stops at once and reports its queue as lost. This
    // uses up the audit's queue, so call it last for a given audit.
    stopped.cancel();
    base::WaitGroup wg;
    audit.start(stopped.ctx, wg);
    wg.Wait();
    for (const auto& l : log.lines()) {
      // The prefix is 14 characters long, so the number begins at index 14; stoul stops at the
      // first character that is not a digit.
      if (l.find("access audit: ") == 0) return std::stoul(l.substr(14));
    }
    return 0;
  }

  // The handlers keep references to the flag and the audit, so both are declared first and
  // destroyed last.
  std::atomic<bool> flag_{true};
  AccessAudit audit_{nullptr, nullptr};
  RemoteAccessRoutes routes_{{.store = nullptr, .remoteAccessEnabled = &flag_, .audit = &audit_}};
};

TEST_F(RemoteAccessTest, RefusedBodiesChangeNothing) {
  RemoteAccessRoutes routes(
      {.store = store_.get(), .remoteAccessEnabled = &flag_, .audit = &audit_});
  struct Case {
    const char* name;
    std::string body;
    const char* want;
  } cases[] = {
      {"empty object", "{}", "enabled is required"},
      {"null member", R"({"enabled":null})", "enabled is required"},
      {"null body", "null", "enabled is required"},
      {"unknown member", R"({"enabled":false,"why":"x"})", "bad request body"},
      {"wrong kind", R"({"enabled":"no"})", "bad request body"},
      {"not JSON", "enabled=0", "bad request body"},
      {"empty body", "", "bad request body"},
      {"array", "[false]", "bad request body"},
      {"past the cap", R"({"enabled":false,"pad":")" + std::string(9000, 'x') + "\"}",
       "bad request body"},
  };
  // Several bodies ask for false while the flag is true, so a refusal that still applied its value
  // would show in the checks after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder w;
    auto r = console("PUT", "/api/remote-access", c.body);
    routes.putRemoteAccess(w, r);
    EXPECT_EQ(w.code(), 400);
    EXPECT_EQ(errorOf(w), c.want);
  }
  EXPECT_TRUE(flag_.load());
  EXPECT_EQ(stored(), "");
}

TEST_F(RemoteAccessTest, ASwitchIsStoredAppliedAndAudited) {
  AccessAudit audit(store_.get(), nullptr);
  RemoteAccessRoutes routes(
      {.store = store_.get(), .remoteAccessEnabled = &flag_, .audit = &audit});
  ResponseRecorder w;
  auto r = device("PUT", "/api/remote-access", R"({"enabled":false})");
  routes.putRemoteAccess(w, r);
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"enabled\":false}\n");
  EXPECT_FALSE(flag_.load());
  EXPECT_EQ(stored(), "0");
  ResponseRecorder got;
  routes.getRemoteAccess(got, r);
  EXPECT_EQ(got.body(), "{\"enabled\":false}\n");

  // The writer starts only now; until then the entry of the PUT above waits in the audit's queue.
  auto run = base::WithCancel(bg);
  base::WaitGroup wg;
  audit.start(run.ctx, wg);
  std::vector<graph::AccessAuditEntry> rows;
  bool listedOk = true;
  // A failed listing also ends the wait, so it is reported by the assertion below and not as a
  // timeout.
  EXPECT_TRUE(testing::WaitUntil([&] {
    auto listed = household().ListAccessAudit(bg, 10);
    listedOk = static_cast<bool>(listed);
    if (listedOk) rows = *listed;
    return !listedOk || !rows.empty();
  })) << "the audit writer never stored the change";
  ASSERT_TRUE(listedOk);
  run.cancel();
  wg.Wait();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].action, "remote_access");
  // The decision column carries the stored text, so switching off gives "0" and not "false".
  EXPECT_EQ(rows[0].decision, "0");
  EXPECT_EQ(rows[0].entityId, "");
  EXPECT_EQ(rows[0].libraryId, "");
  EXPECT_EQ(rows[0].userId, "owner");
  EXPECT_EQ(base::ToJSON(rows[0].details), R"({"enabled":false})");

  ResponseRecorder on;
  auto again = console("PUT", "/api/remote-access", R"({"enabled":true})");
  routes.putRemoteAccess(on, again);
  EXPECT_EQ(on.body(), "{\"enabled\":true}\n");
  EXPECT_TRUE(flag_.load());
  EXPECT_EQ(stored(), "1");
}

TEST_F(RemoteAccessTest, AFailedWriteKeepsTheFlagAndRecordsNothing) {
  AccessAudit audit(store_.get(), nullptr);
  RemoteAccessRoutes routes(
      {.store = store_.get(), .remoteAccessEnabled = &flag_, .audit = &audit});
  auto failing = base::WithCancel(bg);
  // Only this request carries the cancelled context. The setting write fails on it, while stored()
  // still reads through bg.
  failing.cancel();
  ResponseRecorder w;
  auto r = console("PUT", "/api/remote-access", R"({"enabled":false})");
  r.ctx = WithConsole(failing.ctx);
  routes.putRemoteAccess(w, r);
  EXPECT_EQ(w.code(), 500);
  EXPECT_NE(errorOf(w), "");
  EXPECT_TRUE(flag_.load());
  EXPECT_EQ(stored(), "");
  // Only the successful switch that follows leaves an entry.
  ResponseRecorder ok;
  auto fine = console("PUT", "/api/remote-access", R"({"enabled":true})");
  routes.putRemoteAccess(ok, fine);
  EXPECT_EQ(ok.code(), 200);
  // The switch to true is audited although the flag was already true, since the handler does not
  // compare old and new. Two entries here would mean the failed PUT had recorded one as well.
  EXPECT_EQ(queuedAuditEntries(audit), 1u);

  // Without a catalogue the same.
  ResponseRecorder none = put(R"({"enabled":false})");
  // put() goes through the fixture's handlers, whose store is null: the body decodes, then the
  // request ends before the flag is touched.
  EXPECT_EQ(none.code(), 500);
  EXPECT_TRUE(flag_.load());
}

}  // namespace
}  // namespace orvane::server
