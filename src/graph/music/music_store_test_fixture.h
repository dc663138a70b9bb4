// A real catalogue on a temporary file for the music reconciliation's
// tests, written with plain SQL.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/crypto.h"
#include "base/sqlite/sqlite.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"

namespace orvane::graph {

// Gives each test its own store in a new temporary directory, with a background context and a
// helper that runs one statement and reports its text on failure. The directory name carries a
// fresh id, so that tests running side by side do not share a file.
class MusicStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("orvane-music-store-" + base::NewID());
    std::filesystem::create_directories(dir_);
    auto s = OpenTestStore((dir_ / "library.db").string());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }

  void TearDown() override {
    // The store is closed and released before its directory is removed; it is null when opening
    // failed.
    if (store_) (void)store_->Close();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  void exec(std::string_view query, const base::sqlite::Args& args = {}) {
    auto res = store_->DB().Exec(ctx_, query, args);
    ASSERT_TRUE(res) << res.error().message() << "\n" << query;
  }

  base::Context ctx_ = base::Context::Background();
  std::filesystem::path dir_;
  std::unique_ptr<Store> store_;
};

}  // namespace orvane::graph
