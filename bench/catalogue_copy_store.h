// The catalogue copy a benchmark takes on its command line: opened and
// closed with any failure printed, and counted by query, for benchmarks
// that open it afresh for each part so that the writer lock's figures are
// that part's own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "graph/store.h"

namespace orvane::bench {

// The store at path, or null after printing why it did not open.
inline std::unique_ptr<graph::Store> OpenCatalogueCopy(const std::string& path) {
  auto opened = graph::Store::Open(path);
  if (!opened) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), opened.error().message().c_str());
    return nullptr;
  }
  return std::move(*opened);
}

// Closes store; false after printing a failure.
inline bool CloseCatalogueCopy(graph::Store& store) {
  if (base::Error err = store.Close()) {
    std::fprintf(stderr, "close: %s\n", err.message().c_str());
    return false;
  }
  return true;
}

// The integer of the first column of query's one row on the read pool; 0
// after printing a failure.
inline int64_t CountOf(graph::Store& store, const base::Context& ctx, std::string_view query) {
  int64_t n = 0;
  base::Error err = store.readDB().QueryRow(ctx, query, {}, [&](const base::sqlite::Row& r) {
    n = r.Int(0);
    return base::Error();
  });
  if (err) std::fprintf(stderr, "count: %s\n", err.message().c_str());
  return n;
}

}  // namespace orvane::bench
