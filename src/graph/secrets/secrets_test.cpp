/*
 * Runs the secret store and the sealed settings against a real catalogue file and checks both what
 * the calls answer and which bytes reach the disk. The fixture owns one folder with one key file,
 * so closing and opening again within a test acts like a restart with the same key. The byte
 * checks search the database and its log for known plain texts, then read the values back to show
 * they were kept and not merely lost. A base::Error is true when it holds an error, while a
 * base::Result is true on success, so ASSERT_FALSE on Put means that it worked.
 */
#include "graph/secrets/secrets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/sqlite/sqlite.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "secrets/key_file.h"
#include "secrets/sealer.h"

namespace orvane::graph {
namespace {

namespace fs = std::filesystem;
namespace sql = base::sqlite;

// A catalogue file in a folder of its own with the real key file beside it,
// the way the server runs; the sealer is bound and outlives the store.
class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new ID per test keeps the folders apart, so tests running at the same time do not share a
    // catalogue or key.
    dir_ = fs::temp_directory_path() / ("orvane-secrets-" + base::NewID());
    fs::create_directories(dir_);
    auto sealer = secrets::OpenKeyFile((dir_ / "secret.key").string());
    ASSERT_TRUE(sealer) << sealer.error().message();
    sealer_ = std::move(*sealer);
  }
  void TearDown() override {
    // The store is closed before its folder is removed; a test that already closed it makes this a
    // no-op.
    close();
    fs::remove_all(dir_);
  }

  // Every call opens the same library.db, so rows from an earlier open are still there. The
  // returned reference is valid until close() resets store_.
  Store& open(bool bind = true) {
    auto s = OpenTestStore((dir_ / "library.db").string());
    EXPECT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    if (bind) store_->BindSecretSealer(sealer_.get());
    return *store_;
  }
  void close() {
    if (store_) EXPECT_FALSE(store_->Close());
    // Resetting makes a second close() skip the block above, which TearDown relies on.
    store_.reset();
  }

  // The catalogue file and its write-ahead log as bytes, as anyone who can
  // read the data folder would see them.
  std::string fileBytes() const {
    std::string all;
    // Recent writes may sit only in the log, so both files are searched. A file that does not
    // exist adds no bytes, which lets this run after close() too.
    for (const char* name : {"library.db", "library.db-wal"}) {
      std::ifstream in(dir_ / name, std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }
  // Answers the needles that occur, in the order given. Comparing with the full list therefore
  // demands every one, and comparing with an empty list demands none.
  std::vector<std::string> found(const std::vector<std::string>& needles) const {
    const std::string bytes = fileBytes();
    std::vector<std::string> out;
    for (const auto& n : needles) {
      if (bytes.find(n) != std::string::npos) out.push_back(n);
    }
    return out;
  }

  const base::Context& ctx() const { return ctx_; }

  fs::path dir_;
  // Declared before store_ so that it is destroyed after it: the store is bound to the raw
  // pointer.
  std::unique_ptr<secrets::Sealer> sealer_;
  std::unique_ptr<Store> store_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(SecretStoreTest, PutGetReplaceDelete) {
  Store& store = open();
  ASSERT_FALSE(store.secrets().Put(ctx(), "smb1_ref", "hunter2"));
  auto got = store.secrets().Get(ctx(), "smb1_ref");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "hunter2");

  ASSERT_FALSE(store.secrets().Put(ctx(), "smb1_ref", "correct horse"));
  EXPECT_EQ(*store.secrets().Get(ctx(), "smb1_ref"), "correct horse");
  // An empty secret is a stored value, unlike an empty setting, which deletes its row. It reads
  // back as "" where a missing row answers kErrNoRows.
  ASSERT_FALSE(store.secrets().Put(ctx(), "smb1_other", ""));
  EXPECT_EQ(*store.secrets().Get(ctx(), "smb1_other"), "");

  ASSERT_FALSE(store.secrets().Delete(ctx(), "smb1_ref"));
  auto gone = store.secrets().Get(ctx(), "smb1_ref");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(sql::kErrNoRows)) << gone.error().message();
  EXPECT_FALSE(store.secrets().Delete(ctx(), "smb1_ref"));  // already gone: no error
  EXPECT_EQ(*store.secrets().Get(ctx(), "smb1_other"), "");

  auto missing = store.secrets().Get(ctx(), "never-stored");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(sql::kErrNoRows));
  // Two spaces trim to nothing, so Put answers its empty-reference error.
  EXPECT_TRUE(store.secrets().Put(ctx(), "  ", "x"));
}

TEST_F(SecretStoreTest, AValueSealedUnderAnotherKeyIsAnError) {
  Store& store = open();
  ASSERT_FALSE(store.secrets().Put(ctx(), "smb1_ref", "hunter2"));
  // The key is well formed but different, so creating the sealer succeeds and the failure comes
  // from opening the value.
  auto other = secrets::NewAESGCMSealer(std::string(32, 'o'));
  ASSERT_TRUE(other);
  store.BindSecretSealer(other->get());
  auto got = store.secrets().Get(ctx(), "smb1_ref");
  // The fixture's sealer is bound again before the assertions: a failing ASSERT returns at once,
  // and other is destroyed before TearDown closes the store.
  store.BindSecretSealer(sealer_.get());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(secrets::kErrCannotOpen)) << got.error().message();
}

TEST_F(SecretStoreTest, WithoutASealerEveryCallIsRefused) {
  Store& store = open(/*bind=*/false);
  const std::string want = "secure SMB credential storage is unavailable on this platform";
  base::Error put = store.secrets().Put(ctx(), "smb1_ref", "hunter2");
  auto get = store.secrets().Get(ctx(), "smb1_ref");
  base::Error del = store.secrets().Delete(ctx(), "smb1_ref");
  ASSERT_TRUE(put);
  ASSERT_FALSE(get);
  ASSERT_TRUE(del);
  // The ASSERTs above come first because get.error() is read here, which needs a failed result.
  for (const base::Error& err : {put, get.error(), del}) {
    EXPECT_TRUE(err.Is(kErrSecretStorageUnavailable));
    EXPECT_EQ(err.message(), want);
  }
  // Get is refused without a sealer, so the table is counted directly to show that the refused Put
  // wrote no row.
  sql::Pool& db = store.DB();
  std::string count;
  ASSERT_FALSE(db.QueryRow(ctx(), "SELECT COUNT(*) FROM secrets", {}, [&](const sql::Row& r) {
    count = r.Text(0);
    return base::Error();
  }));
  EXPECT_EQ(count, "0");
}

TEST_F(SecretStoreTest, NoSecretWrittenThroughTheStoreIsReadableInItsFiles) {
  const std::vector<std::string> secrets = {"PLAIN-TMDB-5b1e0c", "PLAIN-SIGNING-9d2f71",
                                            "PLAIN-SMB-PASSWORD-44ac", "PLAIN-REPLACED-c0ffee"};
  Store& store = open();
  // Both keys are on the secret list, so SetSettings seals them and writes with secure deletion.
  ASSERT_FALSE(store.settings().SetSettings(
      ctx(), {{"tmdb_api_key", secrets[0]}, {"access.invitation_signing_key", secrets[1]}}));
  ASSERT_FALSE(store.secrets().Put(ctx(), "smb1_a", secrets[2]));
  // A replaced value must not linger either.
  ASSERT_FALSE(store.secrets().Put(ctx(), "smb1_b", secrets[3]));
  ASSERT_FALSE(store.secrets().Put(ctx(), "smb1_b", "next"));
  // This key is not on the secret list, so its value is stored as given and serves as the control
  // for the search below.
  ASSERT_FALSE(store.settings().SetSetting(ctx(), "library_scan_mode", "PLAIN-NOT-SECRET"));

  EXPECT_EQ(found(secrets), std::vector<std::string>{});
  // The search itself sees what is stored in the clear.
  EXPECT_EQ(found({"PLAIN-NOT-SECRET"}), std::vector<std::string>{"PLAIN-NOT-SECRET"});
  // The files are searched again because closing may move log content into the database file.
  close();
  EXPECT_EQ(found(secrets), std::vector<std::string>{});

  Store& again = open();
  EXPECT_EQ(*again.settings().GetSetting(ctx(), "tmdb_api_key"), secrets[0]);
  EXPECT_EQ(*again.secrets().Get(ctx(), "smb1_a"), secrets[2]);
  EXPECT_EQ(*again.secrets().Get(ctx(), "smb1_b"), "next");
}

TEST_F(SecretStoreTest, SealingLegacySettingsLeavesNoPlainTextInTheFileOrLog) {
  // The broker secret is first stored as entry 3 and then replaced by entry 2, so entry 3 ends up
  // in no current row.
  const std::vector<std::string> secrets = {"LEGACY-TMDB-1a2b3c", "LEGACY-DISCOGS-4d5e6f",
                                            "LEGACY-BROKER-778899", "LEGACY-OLDER-aabbcc"};
  {
    // An older catalogue: the secrets in plain text, one of them replaced
    // once, so the log holds more than one version of the page.
    Store& store = open(/*bind=*/false);
    // Direct SQL bypasses Settings, whose write of a secret key would use secure deletion even
    // with no sealer bound.
    sql::Pool& db = store.DB();
    ASSERT_TRUE(db.Exec(ctx(),
                        "INSERT INTO settings(key,value,updated_at) VALUES"
                        "('tmdb_api_key',?,'t'),('discogs_token',?,'t'),('broker_secret',?,'t')",
                        {secrets[0], secrets[1], secrets[3]}));
    ASSERT_TRUE(
        db.Exec(ctx(), "UPDATE settings SET value=? WHERE key='broker_secret'", {secrets[2]}));
    // All four texts must be present, the replaced one included; otherwise their absence later
    // would prove nothing.
    ASSERT_EQ(found(secrets), secrets) << "the log should hold the plain text to begin with";
    close();
  }
  {
    // A start with the key: seal, and the plain text is gone while the
    // store is still open...
    Store& store = open();
    ASSERT_FALSE(store.settings().SealPlainSecretSettings(ctx()));
    EXPECT_EQ(found(secrets), std::vector<std::string>{});
    // Sealing ends by truncating the log. An empty log also rules out older page versions kept
    // there, such as the one with entry 3.
    EXPECT_EQ(fs::file_size(dir_ / "library.db-wal"), 0u);
    close();
  }
  // ...and after it closed.
  EXPECT_EQ(found(secrets), std::vector<std::string>{});
  Store& store = open();
  EXPECT_EQ(*store.settings().GetSetting(ctx(), "tmdb_api_key"), secrets[0]);
  EXPECT_EQ(*store.settings().GetSetting(ctx(), "discogs_token"), secrets[1]);
  // The value read is the replacement, entry 2, opened from its sealed form.
  EXPECT_EQ(*store.settings().GetSetting(ctx(), "broker_secret"), secrets[2]);
}

}  // namespace
}  // namespace orvane::graph
