/*
 * Drives the store's settings facet through its public calls and checks the result twice where it
 * matters: through the facet's own reads and through plain SQL on the tables beneath. Rows that
 * the facet would not write itself, such as an unsealed secret beside a bound sealer or a damaged
 * time, are put in with exec. An Error is true when something failed, so ASSERT_FALSE around a
 * write means it succeeded, while a result is true when it holds a value. Tests that open a
 * transaction by hand take the writer hold first, and tests of sealing bind a sealer for a scope.
 */
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "graph/reads/reads.h"
#include "graph/reads_test_fixture.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "secrets/sealer.h"
#include "testsupport/wait_until.h"

namespace orvane::graph {
namespace {

using SettingsTest = ReadsFixture;

TEST_F(SettingsTest, SetSettingsWritesOneBatch) {
  ASSERT_FALSE(store().settings().SetSetting(ctx(), "old", "value"));
  // Four rules in one batch: an empty value deletes "old", the key "  padded  " is trimmed, a
  // blank key is skipped without an error, and a value of three spaces is kept, since values are
  // not trimmed and only a truly empty one deletes.
  ASSERT_FALSE(store().settings().SetSettings(
      ctx(), {{"old", ""}, {"  padded  ", "kept"}, {"   ", "ignored"}, {"blanks", "   "}}));
  auto all = store().settings().GetSettings(ctx());
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, (std::map<std::string, std::string>{{"padded", "kept"}, {"blanks", "   "}}));
  // Every entry of a batch carries the same nine-digit stamp.
  EXPECT_EQ(one("SELECT COUNT(DISTINCT updated_at) FROM settings"), "1");
  // Date and time take 19 characters, the point 1, the fraction 9 and the Z 1, which makes 30.
  EXPECT_EQ(one("SELECT length(updated_at) FROM settings LIMIT 1"), "30");

  // A key with no row is not an error; it reads as the empty string, just as a deleted one does.
  auto missing = store().settings().GetSetting(ctx(), "nothing here");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(*missing, "");
  // Reads use the key exactly as given.
  auto padded = store().settings().GetSetting(ctx(), " padded");
  ASSERT_TRUE(padded);
  EXPECT_EQ(*padded, "");
  // An empty batch is accepted and reports no error.
  EXPECT_FALSE(store().settings().SetSettings(ctx(), {}));
}

TEST_F(SettingsTest, FailingEntryRollsBackTheBatch) {
  // The trigger makes SQLite refuse one row in the middle of the batch, so the failure comes from
  // a running statement, after "a" has already been written.
  exec(
      "CREATE TRIGGER refuse_boom BEFORE INSERT ON settings WHEN NEW.key='boom' "
      "BEGIN SELECT RAISE(ABORT,'boom refused'); END");
  ASSERT_FALSE(store().settings().SetSetting(ctx(), "z-old", "1"));
  // "a" and the delete of "z-old" come before and after "boom" in the map's
  // order; neither may survive the failure.
  base::Error err =
      store().settings().SetSettings(ctx(), {{"a", "1"}, {"boom", "x"}, {"z-old", ""}});
  ASSERT_TRUE(err);
  // The database's own text has to reach the caller inside the returned error.
  EXPECT_NE(err.message().find("boom refused"), std::string::npos) << err.message();
  auto all = store().settings().GetSettings(ctx());
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::map<std::string, std::string>{{"z-old", "1"}}));
}

// The transaction form writes on the caller's transaction: its entries
// stand or fall with the caller's other writes. A secret is refused whole.
TEST_F(SettingsTest, SetSettingsTxJoinsTheCallersTransaction) {
  ASSERT_FALSE(store().settings().SetSetting(ctx(), "cursor", "old"));
  // The pass without a commit runs first. Its transaction is dropped at the end of the loop body,
  // and the second pass then starts from the stored "cursor" row again.
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    // Declared before tx and so destroyed after it: the transaction ends, by commit or by
    // rollback, while the writer lock is still held.
    WriterHold hold = store().HoldWriter();
    auto tx = store().DB().Begin(ctx(), /*immediate=*/true);
    ASSERT_TRUE(tx) << tx.error().message();
    // The transaction form trims keys and deletes on an empty value too, so " cursor " removes the
    // row stored as "cursor".
    ASSERT_FALSE(store().settings().setSettingsTx(ctx(), *tx, {{" cursor ", ""}, {"next", "2"}}));
    if (commit) ASSERT_FALSE(tx->Commit());
  }
  auto all = store().settings().GetSettings(ctx());
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, (std::map<std::string, std::string>{{"next", "2"}}));

  WriterHold hold = store().HoldWriter();
  auto tx = store().DB().Begin(ctx(), /*immediate=*/true);
  ASSERT_TRUE(tx) << tx.error().message();
  // "a" sorts before "discogs_token", so a check made entry by entry would have written "a" before
  // meeting the secret.
  base::Error err =
      store().settings().setSettingsTx(ctx(), *tx, {{"a", "1"}, {"discogs_token", "secret"}});
  EXPECT_TRUE(err.Is(kErrSecretSettingInTx)) << err.message();
  // The refused call leaves the transaction able to commit. Committing is what gives the count
  // below its meaning, since a rollback would have removed a stray "a" anyway.
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(one("SELECT COUNT(*) FROM settings WHERE key IN ('a','discogs_token')"), "0");
}

TEST_F(SettingsTest, ReferenceCache) {
  // Scope, cache key, item key and payload are all trimmed. An item without a key takes its index
  // in the list as its key, and a blank payload is dropped but still uses up its index: the items
  // at 0, 2 and 3 are stored with the keys "0", "k" and "3".
  ASSERT_FALSE(store().settings().ReplaceReferenceCacheItems(
      ctx(), " films ", " person:1 ",
      {{"", R"({"a":1})"}, {"", "  "}, {" k ", R"( {"b": 2} )"}, {"", "[3]"}}));
  EXPECT_EQ(rows("SELECT scope, cache_key, item_key, position, payload FROM reference_cache "
                 "ORDER BY position"),
            (std::vector<std::string>{"films|person:1|0|0|{\"a\":1}",
                                      "films|person:1|k|2|{\"b\": 2}", "films|person:1|3|3|[3]"}));
  // A limit of 0 asks for the default limit, not for an empty list.
  auto items = store().settings().ReferenceCacheItems(ctx(), "films", "person:1", 0);
  ASSERT_TRUE(items) << items.error().message();
  EXPECT_EQ(*items, (std::vector<std::string>{R"({"a":1})", R"({"b": 2})", "[3]"}));

  // Two equal keys break the list and keep the previous one.
  EXPECT_TRUE(store().settings().ReplaceReferenceCacheItems(ctx(), "films", "person:1",
                                                            {{"x", "1"}, {" x", "2"}}));
  items = store().settings().ReferenceCacheItems(ctx(), "films", "person:1", 10);
  ASSERT_TRUE(items);
  // Both keys trim to "x", so the replacement fails. The three rows of the first call must still
  // be there, which means a failed replacement may not leave the old list cleared.
  EXPECT_EQ(items->size(), 3u);

  // A blank scope or cache key is not an error: the read gives an empty list, and the write below
  // reports success.
  auto blank = store().settings().ReferenceCacheItems(ctx(), " ", "person:1", 10);
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
  EXPECT_FALSE(store().settings().ReplaceReferenceCacheItems(ctx(), "films", "", {{"x", "1"}}));

  // 600 items lie between the default limit of 500 and the accepted limit of 1000, so the cases
  // below can tell the two apart.
  std::vector<ReferenceCacheItem> many;
  for (int i = 0; i < 600; ++i) many.push_back({"", std::to_string(i)});
  ASSERT_FALSE(store().settings().ReplaceReferenceCacheItems(ctx(), "films", "big", many));
  // Limits of 0, -3 and 5000 all fall back to 500. The 5000 is not cut down to some upper bound,
  // or all 600 items would come back, as they do for 1000.
  struct Case {
    int64_t limit;
    size_t want;
  } cases[] = {{0, 500}, {5000, 500}, {-3, 500}, {1000, 600}, {7, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto got = store().settings().ReferenceCacheItems(ctx(), "films", "big", c.limit);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), c.want);
    // A shorter limit cuts the tail of the list, so the first item stays the same.
    EXPECT_EQ(got->front(), "0");
  }
}

TEST_F(SettingsTest, ScheduledTaskReceipts) {
  const base::Time start = base::Time::FromCivil({2024, 5, 1, 10, 20, 30});
  // The end time is given in a zone one hour ahead and must be stored as the same instant in UTC,
  // 10:20:31.5Z. The duration of 1900 microseconds is stored as 1 millisecond, cut off rather than
  // rounded to 2.
  ScheduledTaskReceipt r{.taskName = "scan",
                         .startedAt = start,
                         .completedAt = start.Add(std::chrono::milliseconds(1500)).In(3600),
                         .duration = std::chrono::microseconds(1900),
                         .outcome = "ok",
                         .message = ""};
  ASSERT_FALSE(store().settings().PutScheduledTaskReceipt(ctx(), r));
  EXPECT_EQ(one("SELECT started_at, completed_at, duration_ms FROM scheduled_task_receipts"),
            "2024-05-01T10:20:30Z|2024-05-01T10:20:31.5Z|1");

  // A second receipt for the same task replaces the first, so the read below finds one "scan"
  // entry, with these values.
  r.outcome = "failed";
  r.message = "boom";
  r.duration = std::chrono::seconds(2);
  ASSERT_FALSE(store().settings().PutScheduledTaskReceipt(ctx(), r));
  // A blank task name is accepted without an error but stores nothing, which is why two receipts
  // are expected below and not three.
  ASSERT_FALSE(
      store().settings().PutScheduledTaskReceipt(ctx(), {.taskName = "  ", .outcome = "x"}));
  ASSERT_FALSE(store().settings().PutScheduledTaskReceipt(
      ctx(), {.taskName = "backup", .startedAt = start, .completedAt = start, .outcome = "ok"}));
  // A start time that cannot be parsed must not fail the whole read; the receipt comes back with
  // the zero time instead.
  exec("UPDATE scheduled_task_receipts SET started_at='garbage' WHERE task_name='backup'");

  auto all = store().settings().ScheduledTaskReceipts(ctx());
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  const auto& scan = all->at("scan");
  EXPECT_EQ(scan.outcome, "failed");
  EXPECT_EQ(scan.message, "boom");
  EXPECT_EQ(scan.duration, std::chrono::seconds(2));
  EXPECT_TRUE(scan.startedAt.Equal(start));
  EXPECT_EQ(scan.completedAt.UnixMilli(), start.UnixMilli() + 1500);
  EXPECT_TRUE(all->at("backup").startedAt.IsZero());
}

// A receipt is written under the writer lock: it waits for a writer whose
// transaction has read and not yet written, rather than committing in
// between and making that writer's first write fail as busy.
TEST_F(SettingsTest, AReceiptWaitsForTheWriterInsteadOfBreakingItsTransaction) {
  // Held in an optional so that the lock can be released in the middle of the test, before the
  // thread is joined.
  std::optional<WriterHold> hold(store().HoldWriter());
  auto tx = store().DB().Begin(ctx());
  ASSERT_TRUE(tx) << tx.error().message();
  // The transaction was begun without the immediate flag, so this read fixes its snapshot without
  // taking SQLite's write lock. From here on, a commit by another connection would make the INSERT
  // below fail.
  ASSERT_FALSE(tx->QueryRow(ctx(), "SELECT COUNT(*) FROM settings", {},
                            [](const base::sqlite::Row&) { return base::Error(); }));
  // This thread blocks inside the call until the hold is released.
  std::thread receipt([&] {
    EXPECT_FALSE(store().settings().PutScheduledTaskReceipt(
        ctx(), {.taskName = "scan", .outcome = "success"}));
  });
  // The receipt waits for the writer lock before the open transaction writes.
  const WriterLock& lock = StoreTestPeer::writerLock(store());
  // Without this wait the INSERT could run before the thread had reached the lock, and the test
  // would pass without trying the contested order.
  testsupport::WaitUntil([&] { return lock.waiting().interactive != 0; });
  EXPECT_EQ(lock.waiting().interactive, 1) << "the receipt never waited for the writer lock";
  auto wrote = tx->Exec(ctx(), "INSERT INTO settings(key,value,updated_at) VALUES('k','v','t')");
  EXPECT_TRUE(wrote) << wrote.error().message();
  EXPECT_FALSE(tx->Commit());
  // The release has to come before the join: the receipt cannot finish while the lock is held, so
  // joining first would hang.
  hold.reset();
  receipt.join();
  EXPECT_EQ(store().settings().ScheduledTaskReceipts(ctx())->size(), 1u);
}

TEST_F(SettingsTest, OptimizeDatabase) { EXPECT_FALSE(store().settings().OptimizeDatabase(ctx())); }

// Eight tracks, each a case of the rule that picks files for a new analysis. Two should be queued:
// "stale", which has only an older version, and "unversioned", whose version is empty.
TEST_F(SettingsTest, EnqueueStaleAudioAnalysisJobs) {
  const std::string current = "local-audio-dsp/v1";
  auto observe = [&](const std::string& track, const std::string& version) {
    exec(
        "INSERT INTO observations(id,subject_type,subject_id,namespace,key,analyzer_version,"
        "created_at) VALUES(?,'entity',?,'local.audio','bpm',?,'2024-01-01T00:00:00Z')",
        {base::NewID(), track, version});
  };
  // Makes an entity and links one file to it. The file id is "f-" plus the track id, so queue rows
  // can be matched to their case.
  auto track = [&](const std::string& id, const TestFile& f = {}) {
    entity(id, "music.track", id);
    addFile("f-" + id, f);
    link("f-" + id, id);
  };
  track("stale");
  observe("stale", "old/v0");
  track("unversioned");
  observe("unversioned", "");
  track("current");
  observe("current", current);
  // One observation by the current version is enough, even with an older one beside it.
  track("both");
  observe("both", "old/v0");
  observe("both", current);
  // With no observation at all there is nothing to upgrade, so this track is left out.
  track("never");
  track("queued");
  observe("queued", "old/v0");
  // The file already has a running job, which must neither be doubled nor reset to pending.
  exec(
      "INSERT INTO analysis_queue(id,file_id,mode_id,request_json,status,created_at,updated_at) "
      "VALUES('q1','f-queued','music','{}','running','x','x')");
  // The observation is old, but a file in error status is passed over.
  track("failed", {.status = "error"});
  observe("failed", "old/v0");
  // Also old, but its file belongs to "lib2" and is not picked up.
  track("film", {.library = "lib2"});
  observe("film", "old/v0");

  // A blank version queues nothing; taken literally, it would make every versioned observation
  // look out of date.
  auto blank = store().settings().EnqueueStaleAudioAnalysisJobs(ctx(), "  ", 10);
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, 0);

  // As with the cache, a limit of 0 does not mean none: both eligible tracks are queued.
  auto n = store().settings().EnqueueStaleAudioAnalysisJobs(ctx(), current, 0);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(
      rows("SELECT file_id, status FROM analysis_queue ORDER BY file_id"),
      (std::vector<std::string>{"f-queued|running", "f-stale|pending", "f-unversioned|pending"}));
  std::string request = one("SELECT request_json FROM analysis_queue WHERE file_id='f-stale'");
  EXPECT_NE(request.find("analyzer_version_upgrade"), std::string::npos) << request;
  // Queued now, so not found again.
  auto again = store().settings().EnqueueStaleAudioAnalysisJobs(ctx(), current, 10);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
}

// Binds a sealer over a fixed key for the life of the object and unbinds it
// before the sealer goes, since the store only borrows it.
class BoundSealer {
 public:
  // The key is keyFill repeated 32 times, the key length of AES-256. Objects made with different
  // letters cannot open each other's values.
  BoundSealer(Store& store, char keyFill) : store_(store) {
    auto s = secrets::NewAESGCMSealer(std::string(32, keyFill));
    EXPECT_TRUE(s);
    sealer_ = std::move(*s);
    store_.BindSecretSealer(sealer_.get());
  }
  ~BoundSealer() { store_.BindSecretSealer(nullptr); }
  const secrets::Sealer& sealer() const { return *sealer_; }

 private:
  // Must outlive this object, since the destructor calls into it.
  Store& store_;
  std::unique_ptr<secrets::Sealer> sealer_;
};

// Each name here must be recognised by IsSecretSettingKey and be stored sealed.
const char* const kSecretKeys[] = {
    "tmdb_api_key",       "acoustid_api_key",
    "igdb_client_secret", "lastfm_api_key",
    "discogs_token",      "fanarttv_api_key",
    "setlistfm_api_key",  "llm_api_key",
    "embedding_api_key",  "access.invitation_signing_key",
    "broker_secret",      "health_broker_credentials",
};

TEST_F(SettingsTest, SecretSettingsAreSealedAtRestAndReadPlain) {
  BoundSealer bound(store(), 'k');
  // Secrets and ordinary settings go into the same batch. The map also serves as the expected
  // result of the full read further down.
  std::map<std::string, std::string> writes = {{"library_scan_mode", "daily"},
                                               {"igdb_client_id", "public-client-id"}};
  // The shared prefix gives the raw column check below a text to search for if a value was stored
  // unsealed.
  for (const char* key : kSecretKeys) writes[key] = std::string("plain-") + key;
  ASSERT_FALSE(store().settings().SetSettings(ctx(), writes));

  for (const char* key : kSecretKeys) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(IsSecretSettingKey(key));
    // Plain SQL shows the column as stored, whereas GetSetting opens the value first.
    const std::string raw = one("SELECT value FROM settings WHERE key=?", {key});
    EXPECT_TRUE(bound.sealer().IsSealed(raw)) << raw;
    EXPECT_EQ(raw.find("plain-"), std::string::npos);
    auto got = store().settings().GetSetting(ctx(), key);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, writes[key]);
  }
  // Settings that are not secrets stay readable in the table.
  EXPECT_EQ(one("SELECT value FROM settings WHERE key='library_scan_mode'"), "daily");
  EXPECT_EQ(one("SELECT value FROM settings WHERE key='igdb_client_id'"), "public-client-id");
  EXPECT_FALSE(IsSecretSettingKey("igdb_client_id"));
  auto all = store().settings().GetSettings(ctx());
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, writes);

  // One write through SetSetting, then an empty value removes the row.
  ASSERT_FALSE(store().settings().SetSetting(ctx(), "broker_secret", "next"));
  EXPECT_EQ(*store().settings().GetSetting(ctx(), "broker_secret"), "next");
  ASSERT_FALSE(store().settings().SetSetting(ctx(), "broker_secret", ""));
  EXPECT_EQ(one("SELECT COUNT(*) FROM settings WHERE key='broker_secret'"), "0");
  EXPECT_EQ(*store().settings().GetSetting(ctx(), "broker_secret"), "");
}

TEST_F(SettingsTest, SecretSettingsWithoutASealerOrSealedFormReadAsStored) {
  // No sealer bound: the value is kept as given.
  ASSERT_FALSE(store().settings().SetSetting(ctx(), "tmdb_api_key", "kept-plain"));
  EXPECT_EQ(one("SELECT value FROM settings WHERE key='tmdb_api_key'"), "kept-plain");
  EXPECT_EQ(*store().settings().GetSetting(ctx(), "tmdb_api_key"), "kept-plain");
  // With one bound, a legacy plain value still reads as it is.
  BoundSealer bound(store(), 'k');
  EXPECT_EQ(*store().settings().GetSetting(ctx(), "tmdb_api_key"), "kept-plain");
}

TEST_F(SettingsTest, ASecretSealedUnderAnotherKeyFailsItsRead) {
  {
    // The block ends this binding before the next one starts. The destructor unbinds whatever
    // sealer the store has, so it must not run after the second is bound.
    BoundSealer first(store(), 'a');
    ASSERT_FALSE(store().settings().SetSetting(ctx(), "discogs_token", "token"));
    ASSERT_FALSE(store().settings().SetSetting(ctx(), "library_scan_mode", "daily"));
  }
  BoundSealer other(store(), 'b');
  auto got = store().settings().GetSetting(ctx(), "discogs_token");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(secrets::kErrCannotOpen)) << got.error().message();
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // message begins with the setting's key.
  EXPECT_EQ(got.error().message().rfind("settings: discogs_token: ", 0), 0u);
  // A single secret that cannot be opened fails the read of the whole table.
  EXPECT_FALSE(store().settings().GetSettings(ctx()));
  // Settings that are not secrets are unaffected.
  EXPECT_EQ(*store().settings().GetSetting(ctx(), "library_scan_mode"), "daily");
}

TEST_F(SettingsTest, ReadingAroundSecretsSealedUnderAnotherKey) {
  {
    BoundSealer first(store(), 'a');
    ASSERT_FALSE(store().settings().SetSettings(
        ctx(),
        {{"discogs_token", "token"}, {"tmdb_api_key", "tmdb"}, {"library_scan_mode", "daily"}}));
  }
  BoundSealer other(store(), 'b');
  // Sealed under the key now bound, so this secret opens while the two from the block above do
  // not.
  ASSERT_FALSE(store().settings().SetSetting(ctx(), "lastfm_api_key", "fresh"));
  auto read = store().settings().GetSettingsSkippingUnopened(ctx());
  ASSERT_TRUE(read) << read.error().message();
  // Secrets that do not open are listed by key and left out of the values, instead of appearing
  // there as empty or sealed text.
  EXPECT_EQ(read->unopened, (std::vector<std::string>{"discogs_token", "tmdb_api_key"}));
  EXPECT_EQ(read->values, (std::map<std::string, std::string>{{"lastfm_api_key", "fresh"},
                                                              {"library_scan_mode", "daily"}}));
  // The whole read still fails, naming the first secret that does not open.
  auto all = store().settings().GetSettings(ctx());
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().Is(secrets::kErrCannotOpen));
  EXPECT_EQ(all.error().message(),
            "settings: discogs_token: secret: sealed value cannot be opened");
}

TEST_F(SettingsTest, SealPlainSecretSettingsSealsOnlyPlainSecrets) {
  // With no sealer the call returns an error rather than reporting success over values left plain.
  EXPECT_TRUE(store().settings().SealPlainSecretSettings(ctx()));  // no sealer bound
  // Inserted by SQL because SetSetting could not leave these rows: with an empty value it removes
  // the row, and with a sealer bound it seals the secret.
  exec(
      "INSERT INTO settings(key,value,updated_at) VALUES"
      "('tmdb_api_key','legacy-tmdb','t'),('lastfm_api_key','legacy-lastfm','t'),"
      "('llm_api_key','','t'),('library_scan_mode','daily','t')");
  BoundSealer bound(store(), 'k');
  ASSERT_FALSE(store().settings().SetSetting(ctx(), "discogs_token", "already-sealed"));
  const std::string sealedBefore = one("SELECT value FROM settings WHERE key='discogs_token'");

  ASSERT_FALSE(store().settings().SealPlainSecretSettings(ctx()));
  for (const char* key : {"tmdb_api_key", "lastfm_api_key"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(bound.sealer().IsSealed(one("SELECT value FROM settings WHERE key=?", {key})));
  }
  EXPECT_EQ(*store().settings().GetSetting(ctx(), "tmdb_api_key"), "legacy-tmdb");
  EXPECT_EQ(*store().settings().GetSetting(ctx(), "lastfm_api_key"), "legacy-lastfm");
  // Sealed values are not sealed twice; empty and non-secret values are left.
  EXPECT_EQ(one("SELECT value FROM settings WHERE key='discogs_token'"), sealedBefore);
  EXPECT_EQ(one("SELECT value FROM settings WHERE key='llm_api_key'"), "");
  EXPECT_EQ(one("SELECT value FROM settings WHERE key='library_scan_mode'"), "daily");
  // A second run finds nothing to seal and changes nothing.
  const std::string tmdbSealed = one("SELECT value FROM settings WHERE key='tmdb_api_key'");
  ASSERT_FALSE(store().settings().SealPlainSecretSettings(ctx()));
  EXPECT_EQ(one("SELECT value FROM settings WHERE key='tmdb_api_key'"), tmdbSealed);
}

}  // namespace
}  // namespace orvane::graph
