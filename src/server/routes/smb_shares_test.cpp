// The SMB share settings against a real catalogue and an in-memory secret
// store whose calls can be made to fail: the legacy migration, the share
// changes with every rollback, and hydration.
#include "server/routes/smb_shares.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "server/routes/smb_secret_store.h"
#include "server/testing/key_swap.h"
#include "server/testing/recorder.h"

namespace orvane::server::routes {
namespace {

namespace fs = std::filesystem;
using base::Error;

// Secrets in a map. fail, when set, runs before every call with the
// operation ("Put", "Get", "Delete") and the reference; an error fails that
// call without touching the map.
class FakeSecrets final : public SMBSecretStore {
 public:
  // Empty by default, and check() then lets each call through. A test sets it after its own setup
  // so that counters start at the operation under test, and sets it back to nullptr before using
  // the store normally again.
  std::function<Error(std::string_view op, std::string_view ref)> fail;

  Error Put(const base::Context&, std::string_view ref, std::string_view secret) override {
    if (Error err = check("Put", ref)) return err;
    std::lock_guard lock(mu_);
    secrets_[std::string(ref)] = std::string(secret);
    return Error();
  }
  base::Result<std::string> Get(const base::Context&, std::string_view ref) override {
    if (Error err = check("Get", ref)) return err;
    std::lock_guard lock(mu_);
    auto it = secrets_.find(std::string(ref));
    // An unknown reference is an error, not an empty password. The hydration test relies on this:
    // smb1_gone is named in the setting but was never put in the map, so its share counts as
    // unreadable.
    if (it == secrets_.end()) return Error::New("no such secret");
    return it->second;
  }
  Error Delete(const base::Context&, std::string_view ref) override {
    if (Error err = check("Delete", ref)) return err;
    std::lock_guard lock(mu_);
    // Erasing a reference that is not there succeeds, so a rollback or retry may delete the same
    // reference twice without seeing an error.
    secrets_.erase(std::string(ref));
    return Error();
  }

  // Seeds the map directly: the call is not recorded in calls_ and cannot be made to fail, so the
  // setup does not disturb what a test counts.
  void set(const std::string& ref, const std::string& secret) {
    std::lock_guard lock(mu_);
    secrets_[ref] = secret;
  }
  // Returns a copy taken under the lock. Tests loop over this copy while calling Delete, which
  // would invalidate the iterator if the loop ran over secrets_ itself.
  std::map<std::string, std::string> all() {
    std::lock_guard lock(mu_);
    return secrets_;
  }
  // Every call so far as "Op ref".
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Records the call before asking the hook, so refused calls appear in calls() as well. A test
  // that counts attempts, such as the retried Delete, depends on that.
  Error check(std::string_view op, std::string_view ref) {
    {
      // The lock ends with this inner block. Put, Get and Delete take mu_ again once check()
      // returns, and the hook may run arbitrary test code, so holding the non-recursive mutex any
      // longer would deadlock.
      std::lock_guard lock(mu_);
      calls_.push_back(std::string(op) + " " + std::string(ref));
    }
    return fail ? fail(op, ref) : Error();
  }

  std::mutex mu_;
  std::map<std::string, std::string> secrets_;
  std::vector<std::string> calls_;
};

// A fail function that fails the nth call (1-based) of op.
std::function<Error(std::string_view, std::string_view)> failNth(std::string op, int n) {
  // The count sits behind a shared_ptr because std::function copies its target: all copies advance
  // one counter, and the lambda can increment it without being mutable.
  auto seen = std::make_shared<int>(0);
  return [op = std::move(op), n, seen](std::string_view got, std::string_view) {
    // The || stops at a different operation, so only calls of op are counted. With op "Delete" and
    // n 2, the first Delete makes the count 1 and passes, the second makes it 2 and fails, the
    // third makes it 3 and passes. Calls made by a rollback after the failure therefore get
    // through.
    if (got != op || ++*seen != n) return Error();
    return Error::New("backend refused");
  };
}

// Flattens a list to "host/share" strings so that order and spelling are compared in one
// assertion. An entry without a share name ends in a bare slash, as in "other/".
std::vector<std::string> hosts(const std::vector<StoredSMBShare>& shares) {
  std::vector<std::string> out;
  for (const auto& s : shares) out.push_back(s.host + "/" + s.share);
  return out;
}

class SMBSharesTest : public ::testing::Test {
 protected:
  // Gives each test its own database file. A failed assertion here is fatal, and gtest then skips
  // the test body, so tests can use store_ and shares_ without checking them.
  void SetUp() override {
    path_ = (tmp_.path() / "library.db").string();
    auto store = graph::OpenTestStore(path_);
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    shares_ = std::make_unique<SMBShares>(*store_, secrets_);
  }

  base::Context ctx() const { return base::Context::Background(); }

  // Writes the setting past SMBShares, so legacy or malformed text reaches the catalogue exactly
  // as given and no migration runs. An Error is true when something failed, hence ASSERT_FALSE for
  // success.
  void setRaw(std::string_view text) {
    ASSERT_FALSE(store_->settings().SetSetting(ctx(), kSMBSharesSetting, text));
  }
  std::string raw() {
    auto v = store_->settings().GetSetting(ctx(), kSMBSharesSetting);
    // EXPECT, not ASSERT, because gtest's fatal assertions return without a value and so cannot be
    // used in a function that returns a string.
    EXPECT_TRUE(v) << v.error().message();
    return v ? *v : "";
  }
  // Decodes the setting directly instead of asking SMBShares, whose loads could migrate or
  // truncate and so change the state a test wants to look at. Empty text counts as an empty list
  // and is not passed to the decoder.
  std::vector<StoredSMBShare> stored() {
    std::string text = raw();
    if (text.empty()) return {};
    auto v = decodeStoredSMBShares(text);
    EXPECT_TRUE(v) << v.error().message();
    return v ? *v : std::vector<StoredSMBShare>{};
  }
  // Makes every later write of the share setting fail, as a full disk would.
  void breakSettingWrites() {
    // All three operations are covered because saving a list may insert or update the row, and
    // saving an empty list removes it. Tests undo this by dropping smb_INSERT, smb_UPDATE and
    // smb_DELETE, so the names must stay in step.
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
      // An INSERT trigger has no OLD row and a DELETE trigger has no NEW row, so the condition
      // picks the one that exists. For DELETE it reads WHEN OLD.key='smb_shares'. The condition
      // leaves other settings writable, and RAISE(ABORT) undoes the statement, so the stored text
      // stays as it was.
      auto res = store_->DB().Exec(ctx(), std::string("CREATE TRIGGER IF NOT EXISTS smb_") + op +
                                              " BEFORE " + op + " ON settings WHEN " +
                                              (std::string_view(op) == "DELETE" ? "OLD" : "NEW") +
                                              ".key='smb_shares' BEGIN SELECT "
                                              "RAISE(ABORT,'disk full'); END");
      ASSERT_TRUE(res) << res.error().message();
    }
  }
  // The fatal assertion only leaves this helper. The test that called it goes on, with the failure
  // recorded.
  void add(const core::SMBShare& share) {
    auto res = shares_->AddSMBShare(ctx(), share);
    ASSERT_TRUE(res) << res.error().message();
  }

  // Members are destroyed in reverse order, and these depend on it: shares_ borrows the store and
  // the secrets and must go first, and the store must close its file before tmp_ goes.
  testing::TempDir tmp_;
  std::string path_;
  std::unique_ptr<graph::Store> store_;
  FakeSecrets secrets_;
  std::unique_ptr<SMBShares> shares_;
};

// --- the legacy migration ---

TEST_F(SMBSharesTest, LegacyPasswordsMoveToTheSecretStore) {
  // The four entries cover the cases of a migration: a password without a reference, an empty
  // password, a password next to an older reference, which it replaces, and a reference alone,
  // which must come through unchanged.
  secrets_.set("smb1_old", "replaced");
  secrets_.set("smb1_keep", "kept");
  setRaw(R"([{"host":"nas","share":"media","user":"u","domain":"","password":"plain-legacy-pw"},)"
         R"({"host":"nas2","share":"","user":"g","domain":"","password":""},)"
         R"({"host":"nas3","share":"x","user":"v","domain":"d","secretRef":"smb1_old",)"
         R"("password":"newer"},)"
         R"({"host":"nas4","share":"y","user":"w","domain":"","secretRef":"smb1_keep"}])");

  ASSERT_FALSE(shares_->PrepareSMBShares(ctx()));
  EXPECT_FALSE(shares_->pendingTruncation());

  EXPECT_EQ(raw().find("password"), std::string::npos) << raw();
  auto list = stored();
  ASSERT_EQ(list.size(), 4u);
  // Five characters of "smb1_" plus 32 of base64, since 24 bytes are eight groups of three and
  // each group becomes four characters.
  EXPECT_EQ(list[0].secretRef.size(), 37u);
  EXPECT_TRUE(list[0].secretRef.starts_with("smb1_"));
  EXPECT_EQ(list[1].secretRef, "");  // an empty password gets no reference
  EXPECT_NE(list[2].secretRef, "smb1_old");
  EXPECT_EQ(list[3].secretRef, "smb1_keep");
  auto secrets = secrets_.all();
  // Two secrets were seeded, two moved in from the plain text and smb1_old was deleted: 2 + 2 - 1
  // = 3.
  EXPECT_EQ(secrets.size(), 3u);  // the replaced reference is gone
  EXPECT_EQ(secrets.count("smb1_old"), 0u);
  EXPECT_EQ(secrets[list[0].secretRef], "plain-legacy-pw");
  EXPECT_EQ(secrets[list[2].secretRef], "newer");

  std::vector<bool> hasPassword;
  for (const auto& s : list) hasPassword.push_back(viewOf(s).hasPassword);
  EXPECT_EQ(hasPassword, (std::vector<bool>{true, false, true, true}));

  std::vector<std::string> passwords;
  for (const auto& s : shares_->LoadSMBShares(ctx())) passwords.push_back(s.password);
  EXPECT_EQ(passwords, (std::vector<std::string>{"plain-legacy-pw", "", "newer", "kept"}));

  // The rewrite stamps nine fractional digits.
  std::string stamp;
  ASSERT_FALSE(store_->DB().QueryRow(ctx(), "SELECT updated_at FROM settings WHERE key=?",
                                     {kSMBSharesSetting}, [&](const base::sqlite::Row& row) {
                                       stamp = row.Text(0);
                                       return Error();
                                     }));
  EXPECT_TRUE(base::ParseRFC3339Nine(stamp)) << stamp;
  // The parse alone might not show that trailing zeros are kept, so the length is compared too: 30
  // characters, whatever the fraction is.
  EXPECT_EQ(stamp.size(), std::string("2006-01-02T15:04:05.000000000Z").size()) << stamp;

  // Neither the database file nor its log keeps the plain text.
  for (const std::string& file : {path_, path_ + "-wal"}) {
    // The log need not exist at this point, and a file that is not there holds no plain text.
    if (!fs::exists(file)) continue;
    std::ifstream in(file, std::ios::binary);
    // Searches the raw bytes, because a query shows only live rows, while old text can survive in
    // freed pages or in log frames.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("plain-legacy-pw"), std::string::npos) << file;
  }
}

TEST_F(SMBSharesTest, LegacyPasswordsThatCannotBeStoredStayAndStillServe) {
  const std::string legacy =
      R"([{"host":"nas","share":"a","user":"u","domain":"","password":"one"},)"
      R"({"host":"nas","share":"b","user":"u","domain":"","password":"two"}])";
  struct Case {
    const char* label;
    std::function<Error(std::string_view, std::string_view)> fail;
  };
  // The two cases differ in what has to be undone. If each Put fails nothing was stored, but if
  // the second fails the first password is already in the secret store and must be removed again.
  const Case cases[] = {
      {"every Put fails",
       [](std::string_view op, std::string_view) {
         return op == "Put" ? Error::New("backend refused") : Error();
       }},
      {"the second Put of each migration fails",
       [seen = std::make_shared<int>(0)](std::string_view op, std::string_view) {
         // Counts across loads, which is why this is not failNth. Each migration here stores two
         // passwords: Prepare makes Puts 1 and 2, List makes Puts 3 and 4, and the even one fails
         // each time, so both loads stop after one success.
         return op == "Put" && ++*seen % 2 == 0 ? Error::New("backend refused") : Error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    setRaw(legacy);
    secrets_.fail = c.fail;
    Error err = shares_->PrepareSMBShares(ctx());
    EXPECT_TRUE(base::Is(err, kErrSMBCredentialNotStored)) << err.message();
    EXPECT_EQ(err.message(), "SMB credential could not be stored securely");
    // Compares the text itself, so even a rewrite to an equivalent list would be noticed. As long
    // as a password has no safe place, the setting is its only copy and must stay.
    EXPECT_EQ(raw(), legacy);
    EXPECT_TRUE(secrets_.all().empty());  // what was stored is taken back

    auto listed = shares_->ListSMBShares(ctx());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "SMB credential could not be stored securely");

    // The provider still gets both passwords, read from the legacy text, so a failing secret
    // backend does not take away shares that worked before.
    auto loaded = shares_->LoadSMBShares(ctx());
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].password, "one");
    EXPECT_EQ(loaded[1].password, "two");
    // Cleared inside the loop so that the load after it runs against a working store. The legacy
    // text of the last case is still in the setting then and is what that load moves.
    secrets_.fail = nullptr;
  }
  // With the backend working again the next load moves them.
  ASSERT_FALSE(shares_->PrepareSMBShares(ctx()));
  EXPECT_EQ(secrets_.all().size(), 2u);
  EXPECT_EQ(raw().find("password"), std::string::npos);
}

TEST_F(SMBSharesTest, LegacyRewriteThatFailsTakesItsReferencesBack) {
  const std::string legacy =
      R"([{"host":"nas","share":"a","user":"u","domain":"","password":"p"}])";
  setRaw(legacy);
  // The Put succeeds here and the later settings write fails, so the migration has already stored
  // a reference that nothing names and has to delete it.
  breakSettingWrites();
  Error err = shares_->PrepareSMBShares(ctx());
  EXPECT_EQ(err.message(), "SMB share settings could not be saved");
  EXPECT_EQ(raw(), legacy);
  EXPECT_TRUE(secrets_.all().empty());
  // No rewrite took place, so there is no history to truncate. The mark belongs to rewrites that
  // happened but ended in an error.
  EXPECT_FALSE(shares_->pendingTruncation());
  auto loaded = shares_->LoadSMBShares(ctx());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].password, "p");
}

TEST_F(SMBSharesTest, RewriteWhoseOldReferenceStaysIsRetriedOnTheNextLoad) {
  secrets_.set("smb1_old", "old");
  setRaw(R"([{"host":"nas","share":"a","user":"u","domain":"","secretRef":"smb1_old",)"
         R"("password":"new"}])");
  // Refuses one reference only, and does so each time. The new password can still be stored under
  // its own reference, and the failure comes after the setting has been rewritten.
  secrets_.fail = [](std::string_view op, std::string_view ref) {
    return op == "Delete" && ref == "smb1_old" ? Error::New("backend refused") : Error();
  };
  auto first = shares_->ListSMBShares(ctx());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "SMB credential could not be deleted securely");
  // The plain text has left the setting but may still be in the log, so the mark must outlive the
  // failed load.
  EXPECT_TRUE(shares_->pendingTruncation());
  // The setting was rewritten all the same.
  auto list = stored();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].password.has_value());
  EXPECT_EQ(secrets_.all()[list[0].secretRef], "new");

  // The hook still refuses smb1_old, yet this load succeeds: the rewritten setting no longer names
  // that reference, and only the truncation was left to do.
  auto second = shares_->ListSMBShares(ctx());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(hosts(*second), std::vector<std::string>{"nas/a"});
  EXPECT_FALSE(shares_->pendingTruncation());
}

TEST_F(SMBSharesTest, UnreadableSettings) {
  // Broken JSON, an object where an array belongs, and a wrong type in an ordinary member and in
  // the legacy password.
  for (const char* text : {"{", R"({"host":"nas"})", R"([{"host":1}])", R"([{"password":2}])"}) {
    SCOPED_TRACE(text);
    setRaw(text);
    auto listed = shares_->ListSMBShares(ctx());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "SMB share settings could not be read");
    // This lookup has no way to return an error, so an unreadable setting looks like no shares to
    // the provider. Only the route operations report the cause.
    EXPECT_TRUE(shares_->LoadSMBShares(ctx()).empty());
  }
  // Text of white space alone is an empty list, not malformed JSON.
  setRaw("  \n");
  auto blank = shares_->ListSMBShares(ctx());
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
}

// --- adding and replacing ---

TEST_F(SMBSharesTest, AddReplacesInPlaceIgnoringCase) {
  add({.host = "nas", .share = "Media", .user = "u", .password = "pw1", .domain = ""});
  add({.host = "other", .share = "", .user = "g", .password = "", .domain = ""});
  const std::string ref = stored()[0].secretRef;
  ASSERT_FALSE(ref.empty());
  EXPECT_EQ(stored()[1].secretRef, "");

  // Same share in other letters, no password: replaced in place in the
  // request's letters, the stored password kept.
  add({.host = "NAS", .share = "media", .user = "new-user", .password = "", .domain = "WG"});
  auto list = stored();
  EXPECT_EQ(hosts(list), (std::vector<std::string>{"NAS/media", "other/"}));
  EXPECT_EQ(list[0].user, "new-user");
  EXPECT_EQ(list[0].domain, "WG");
  // The same reference, not merely the same password: keeping a password must not store it anew.
  EXPECT_EQ(list[0].secretRef, ref);
  EXPECT_EQ(shares_->LoadSMBShares(ctx())[0].password, "pw1");

  // A new password takes a new reference and the old one goes.
  add({.host = "nas", .share = "MEDIA", .user = "u", .password = "pw2", .domain = ""});
  list = stored();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_NE(list[0].secretRef, ref);
  // Comparing the whole map shows three things at once: the new password is stored, the old one is
  // gone, and the share without a password left nothing behind.
  EXPECT_EQ(secrets_.all(), (std::map<std::string, std::string>{{list[0].secretRef, "pw2"}}));
}

TEST_F(SMBSharesTest, AddRollsBack) {
  // Each case fails one step of replacing the password "old" with "new";
  // afterwards the setting and the secret store are as before.
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::string error;
  };
  // The cases follow the order of the steps in a replacement: read the old password, store the new
  // one, write the setting, delete the old reference. The hooks are built in arrange, after the
  // first add, so their counts cover the replacement alone. In the last case the first Delete is
  // the old reference, and the one that removes the new reference in the rollback passes.
  const Case cases[] = {
      {"old password unreadable", [this] { secrets_.fail = failNth("Get", 1); },
       "SMB credential could not be read securely"},
      {"new password not stored", [this] { secrets_.fail = failNth("Put", 1); },
       "SMB credential could not be stored securely"},
      {"setting not written", [this] { breakSettingWrites(); },
       "SMB share settings could not be saved"},
      {"old reference not deleted, old list written back",
       [this] { secrets_.fail = failNth("Delete", 1); },
       "SMB credential could not be deleted securely"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Has to come before the DELETE below: triggers left by an earlier case would abort it,
    // because it touches the smb_shares row.
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
      (void)store_->DB().Exec(ctx(), std::string("DROP TRIGGER IF EXISTS smb_") + op);
    }
    ASSERT_FALSE(store_->DB().Exec(ctx(), "DELETE FROM settings").error());
    for (const auto& [ref, _] : secrets_.all()) (void)secrets_.Delete(ctx(), ref);
    add({.host = "nas", .share = "media", .user = "u", .password = "old", .domain = ""});
    // Taken anew for each case, since each add draws a random reference and the stored text
    // differs from case to case.
    const std::string before = raw();
    const std::string oldRef = stored()[0].secretRef;

    c.arrange();
    auto res = shares_->AddSMBShare(
        ctx(), {.host = "NAS", .share = "media", .user = "x", .password = "new", .domain = ""});
    secrets_.fail = nullptr;
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.error);
    EXPECT_EQ(raw(), before);
    // The old password must be back under its old reference, because the restored setting names
    // that one, and the new reference must not remain.
    EXPECT_EQ(secrets_.all(), (std::map<std::string, std::string>{{oldRef, "old"}}));
  }
}

TEST_F(SMBSharesTest, AddWhoseWriteBackFailsDeletesTheOldReferenceAgain) {
  add({.host = "nas", .share = "media", .user = "u", .password = "old", .domain = ""});
  const std::string oldRef = stored()[0].secretRef;
  // The first Delete of the old reference fails and breaks the settings,
  // so the old list cannot be written back either.
  auto first = std::make_shared<bool>(true);
  // This runs inside AddSMBShare while the service holds its mutex, so it may use the store
  // directly but must not call shares_, which would deadlock.
  secrets_.fail = [this, first, oldRef](std::string_view op, std::string_view ref) {
    if (op != "Delete" || ref != oldRef || !*first) return Error();
    *first = false;
    // The timing matters. By the first Delete the new list is already written, so breaking the
    // settings now hits only the write-back. Broken any earlier, the first write would fail and a
    // different rollback would run.
    breakSettingWrites();
    return Error::New("backend refused");
  };
  auto res = shares_->AddSMBShare(
      ctx(), {.host = "nas", .share = "media", .user = "u", .password = "new", .domain = ""});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "SMB credential could not be deleted securely");
  // The new list stands with its new password; the old one was retried.
  auto list = stored();
  ASSERT_EQ(list.size(), 1u);
  // The setting names the new reference now, so undoing the Put would lose the password the list
  // depends on. The old reference is the one to remove.
  EXPECT_EQ(secrets_.all(), (std::map<std::string, std::string>{{list[0].secretRef, "new"}}));
  int oldDeletes = 0;
  for (const auto& call : secrets_.calls()) oldDeletes += call == "Delete " + oldRef;
  // One refused attempt and one retry. The refused one counts because the fake records calls
  // before the hook runs.
  EXPECT_EQ(oldDeletes, 2);
}

TEST_F(SMBSharesTest, UnavailableBackendServesSharesWithoutPasswords) {
  UnavailableSMBSecretStore unavailable;
  SMBShares shares(*store_, unavailable);
  // A share without a password needs nothing from the secret store, so guest shares can be managed
  // even when there is no backend.
  auto added = shares.AddSMBShare(
      ctx(), {.host = "nas", .share = "", .user = "guest", .password = "", .domain = ""});
  ASSERT_TRUE(added) << added.error().message();
  auto withPassword = shares.AddSMBShare(
      ctx(), {.host = "nas", .share = "", .user = "guest", .password = "pw", .domain = ""});
  ASSERT_FALSE(withPassword);
  EXPECT_EQ(withPassword.error().message(), "SMB credential could not be stored securely");
  // The refused replacement left the guest entry as it was, so the provider still gets one share.
  EXPECT_EQ(shares.LoadSMBShares(ctx()).size(), 1u);
  auto deleted = shares.DeleteSMBShare(ctx(), "nas", "");
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_TRUE(deleted->empty());

  // A stored reference can be neither read back, deleted nor used.
  setRaw(R"([{"host":"nas","share":"a","user":"u","domain":"","secretRef":"smb1_x"}])");
  EXPECT_TRUE(shares.LoadSMBShares(ctx()).empty());
  // A delete reads the password first so that it can put it back in a rollback. When the backend
  // itself refuses, the delete stops there, unlike the case of a password that can be read but not
  // opened, which is treated as lost already.
  auto refused = shares.DeleteSMBShare(ctx(), "nas", "a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "SMB credential could not be read securely");
}

// --- deleting ---

TEST_F(SMBSharesTest, DeleteMatchesHostAndShareIgnoringCase) {
  add({.host = "nas", .share = "", .user = "a", .password = "p1", .domain = ""});
  add({.host = "nas", .share = "media", .user = "b", .password = "p2", .domain = ""});
  add({.host = "other", .share = "x", .user = "c", .password = "", .domain = ""});

  // An empty share removes only the entry without a share name.
  auto res = shares_->DeleteSMBShare(ctx(), "NAS", "");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(hosts(*res), (std::vector<std::string>{"nas/media", "other/x"}));
  // Only p2 is left: p1 went with its entry, and the third share never had a password.
  EXPECT_EQ(secrets_.all().size(), 1u);

  // No match: the list as it was, and nothing written (the broken settings
  // would fail any write).
  breakSettingWrites();
  auto none = shares_->DeleteSMBShare(ctx(), "nas", "films");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(hosts(*none), (std::vector<std::string>{"nas/media", "other/x"}));
  for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
    (void)store_->DB().Exec(ctx(), std::string("DROP TRIGGER smb_") + op);
  }

  // The triggers had to go first, because from here on each delete matches an entry and must write
  // the setting.
  ASSERT_TRUE(shares_->DeleteSMBShare(ctx(), "nas", "MEDIA"));
  ASSERT_TRUE(shares_->DeleteSMBShare(ctx(), "other", "x"));
  EXPECT_TRUE(secrets_.all().empty());
  // The last share takes the settings row with it.
  int64_t rows = -1;
  // COUNT(*) gives one row even when nothing matches, so the callback runs. The start value of -1
  // keeps a callback that never ran from passing as zero rows.
  ASSERT_FALSE(store_->DB().QueryRow(ctx(), "SELECT COUNT(*) FROM settings WHERE key=?",
                                     {kSMBSharesSetting}, [&](const base::sqlite::Row& row) {
                                       rows = row.Int(0);
                                       return Error();
                                     }));
  EXPECT_EQ(rows, 0);
}

TEST_F(SMBSharesTest, DeleteRollsBack) {
  // Run at the start of each block, because the earlier ones leave triggers, a shortened list or
  // missing secrets behind. The triggers are dropped first, or they would abort the DELETE on
  // settings.
  auto reset = [&] {
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
      (void)store_->DB().Exec(ctx(), std::string("DROP TRIGGER IF EXISTS smb_") + op);
    }
    ASSERT_FALSE(store_->DB().Exec(ctx(), "DELETE FROM settings").error());
    for (const auto& [ref, _] : secrets_.all()) (void)secrets_.Delete(ctx(), ref);
    // Two entries of one share written in two ways, so one delete removes
    // two references.
    setRaw(R"([{"host":"nas","share":"m","user":"a","domain":"","secretRef":"smb1_a"},)"
           R"({"host":"NAS","share":"M","user":"b","domain":"","secretRef":"smb1_b"},)"
           R"({"host":"keep","share":"","user":"c","domain":""}])");
    // Seeded after the loop that empties the map, under fixed references, so the expected map can
    // be written out once and compared in each block.
    secrets_.set("smb1_a", "pa");
    secrets_.set("smb1_b", "pb");
  };
  const std::map<std::string, std::string> both{{"smb1_a", "pa"}, {"smb1_b", "pb"}};

  {
    SCOPED_TRACE("password unreadable");
    reset();
    const std::string before = raw();
    // The first password is read and the second is not. All passwords must be in hand before
    // anything changes, so this failure leaves nothing to undo.
    secrets_.fail = failNth("Get", 2);
    auto res = shares_->DeleteSMBShare(ctx(), "nas", "m");
    secrets_.fail = nullptr;
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "SMB credential could not be read securely");
    EXPECT_EQ(raw(), before);
    EXPECT_EQ(secrets_.all(), both);
  }
  {
    SCOPED_TRACE("setting not written");
    reset();
    const std::string before = raw();
    breakSettingWrites();
    auto res = shares_->DeleteSMBShare(ctx(), "nas", "m");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "SMB share settings could not be saved");
    EXPECT_EQ(raw(), before);
    EXPECT_EQ(secrets_.all(), both);
  }
  {
    SCOPED_TRACE("second reference not deleted, list written back");
    reset();
    const std::string before = raw();
    // One reference is already gone when the second is refused. Writing the list back is not
    // enough then: the removed password, read beforehand, must be stored again under its old
    // reference, or the restored entry would point at nothing.
    secrets_.fail = failNth("Delete", 2);
    auto res = shares_->DeleteSMBShare(ctx(), "nas", "m");
    secrets_.fail = nullptr;
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "SMB credential could not be deleted securely");
    EXPECT_EQ(raw(), before);
    EXPECT_EQ(secrets_.all(), both);  // the deleted one was put back
  }
  {
    SCOPED_TRACE("reference not deleted, write-back fails");
    reset();
    auto first = std::make_shared<bool>(true);
    // Takes the first Delete whatever its reference, so the test does not depend on which of the
    // two entries is handled first.
    secrets_.fail = [this, first](std::string_view op, std::string_view) {
      if (op != "Delete" || !*first) return Error();
      *first = false;
      breakSettingWrites();
      return Error::New("backend refused");
    };
    auto res = shares_->DeleteSMBShare(ctx(), "nas", "m");
    secrets_.fail = nullptr;
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "SMB credential could not be deleted securely");
    // With no way back to the old list, the shortened one stands, and both passwords are removed
    // because no entry names them any more.
    EXPECT_EQ(hosts(stored()), std::vector<std::string>{"keep/"});
    EXPECT_TRUE(secrets_.all().empty());  // every reference deleted once more
  }
}

// --- hydration ---

TEST_F(SMBSharesTest, HydrationLeavesOutSharesWhosePasswordCannotBeRead) {
  setRaw(R"([{"host":"a","share":"1","user":"u","domain":"d","secretRef":"smb1_ok"},)"
         R"({"host":"b","share":"2","user":"u","domain":"","secretRef":"smb1_gone"},)"
         R"({"host":"c","share":"3","user":"guest","domain":""}])");
  secrets_.set("smb1_ok", "secret");
  auto loaded = shares_->LoadSMBShares(ctx());
  // One unreadable password costs only its own share. The guest share has no reference, so it is
  // handed out with an empty password and is not mistaken for an unreadable one.
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0],
            (core::SMBShare{
                .host = "a", .share = "1", .user = "u", .password = "secret", .domain = "d"}));
  EXPECT_EQ(
      loaded[1],
      (core::SMBShare{.host = "c", .share = "3", .user = "guest", .password = "", .domain = ""}));
}

// The provider's lookup only reads: a scan thread that holds the writer lock
// must never wait for a migration or for the settings lock.
TEST_F(SMBSharesTest, ProviderLookupReadsWithoutMigrating) {
  const std::string legacy =
      R"([{"host":"nas","share":"a","user":"u","domain":"","password":"p"}])";
  setRaw(legacy);
  auto loaded = shares_->LoadSMBShares(ctx());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].password, "p");
  // A migration would have replaced the text and filled the secret store. Both being untouched
  // shows that the password came straight from the legacy entry.
  EXPECT_EQ(raw(), legacy);
  EXPECT_TRUE(secrets_.all().empty());
}

// Passwords sealed under a key the catalogue no longer has: the shares say
// so instead of claiming a password, and the owner can enter a new one or
// remove the share.
TEST_F(SMBSharesTest, PasswordsThatCannotBeOpenedAreReportedAndReplaceable) {
  testing::KeySwap keys(*store_);
  CatalogueSMBSecretStore sealed(store_->secrets());
  SMBShares shares(*store_, sealed);
  // Bound before the shares are added, so that both passwords are sealed under this key and become
  // unreadable at the next Bind.
  keys.Bind('a');
  for (const char* share : {"music", "films"}) {
    auto added = shares.AddSMBShare(
        ctx(), {.host = "nas", .share = share, .user = "u", .password = "old", .domain = ""});
    ASSERT_TRUE(added) << added.error().message();
  }
  keys.Bind('b');  // the first key is lost

  // Listing succeeds although neither password can be opened. The problem is reported per share,
  // so the owner can still see the entries and act on them.
  auto listed = shares.ListSMBShares(ctx());
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& s : *listed) {
    SCOPED_TRACE(s.share);
    EXPECT_EQ(s.passwordProblem, "cannot be opened, enter it again");
    SMBShareView v = viewOf(s);
    EXPECT_FALSE(v.hasPassword);
    base::JsonWriter w;
    WriteJSON(w, v);
    // Compares the exact text, which fixes the member order and shows that neither the password
    // nor the secret reference reaches a client.
    EXPECT_EQ(w.str(), R"({"host":"nas","share":")" + s.share +
                           R"(","user":"u","domain":"","hasPassword":false,)"
                           R"("passwordError":"cannot be opened, enter it again"})");
  }
  EXPECT_TRUE(shares.LoadSMBShares(ctx()).empty());  // nothing to hand the provider

  // A new password replaces the one that cannot be opened.
  auto replaced = shares.AddSMBShare(
      ctx(), {.host = "NAS", .share = "Music", .user = "u", .password = "new", .domain = ""});
  ASSERT_TRUE(replaced) << replaced.error().message();
  ASSERT_EQ(replaced->size(), 2u);
  // The answer to a change is checked afresh: the replaced share has lost its problem, while the
  // other one, still sealed under the first key, keeps it.
  EXPECT_EQ((*replaced)[0].passwordProblem, "");
  EXPECT_TRUE(viewOf((*replaced)[0]).hasPassword);
  EXPECT_EQ((*replaced)[1].passwordProblem, "cannot be opened, enter it again");
  auto served = shares.LoadSMBShares(ctx());
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].password, "new");

  // The other share can be removed with its lost password.
  auto removed = shares.DeleteSMBShare(ctx(), "nas", "films");
  ASSERT_TRUE(removed) << removed.error().message();
  ASSERT_EQ(removed->size(), 1u);
  // The spelling of the replacement request, "Music", took the place of the stored "music", and
  // the removal of the other entry left it alone.
  EXPECT_EQ((*removed)[0].share, "Music");
  EXPECT_TRUE(viewOf((*removed)[0]).hasPassword);
}

}  // namespace
}  // namespace orvane::server::routes
