// A catalogue in a fresh temporary folder, for tests that need one only
// sometimes: opened on request, closed and removed when it goes.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "server/testing/recorder.h"

namespace orvane::server::testing {

class TempCatalogue {
 public:
  TempCatalogue() = default;
  ~TempCatalogue() {
    if (store_) (void)store_->Close();
  }
  TempCatalogue(const TempCatalogue&) = delete;
  TempCatalogue& operator=(const TempCatalogue&) = delete;

  // Opens the catalogue; a failure fails the test.
  void open() {
    auto opened = graph::OpenTestStore((dir_.path() / "library.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
  }
  // Null until open.
  graph::Store* get() const { return store_.get(); }

 private:
  TempDir dir_;
  std::unique_ptr<graph::Store> store_;
};

}  // namespace orvane::server::testing
