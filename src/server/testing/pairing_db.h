// A pairing service on a database file of its own, for the tests of the
// middleware and the pairing and device routes.
#pragma once

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "auth/auth.h"
#include "base/sqlite/sqlite.h"

namespace orvane::server::testing {

class PairingDB {
 public:
  // Opens dir/library.db with the catalogue's pragmas and the service on it;
  // a failure fails the test.
  explicit PairingDB(const std::filesystem::path& dir) {
    base::sqlite::PoolOptions o;
    o.conn.filename = (dir / "library.db").string();
    o.conn.pragmas = {"PRAGMA busy_timeout=30000", "PRAGMA journal_mode=WAL",
                      "PRAGMA foreign_keys=ON"};
    db_ = base::sqlite::Pool::Create(o);
    auto made = auth::Auth::New(db_.get());
    EXPECT_TRUE(made) << made.error().message();
    if (made) pairing_ = std::move(*made);
  }
  ~PairingDB() {
    pairing_.reset();
    (void)db_->Close();
  }
  PairingDB(const PairingDB&) = delete;
  PairingDB& operator=(const PairingDB&) = delete;

  auth::Auth& pairing() { return *pairing_; }
  base::sqlite::Pool& db() { return *db_; }

 private:
  std::unique_ptr<base::sqlite::Pool> db_;
  std::unique_ptr<auth::Auth> pairing_;
};

}  // namespace orvane::server::testing
