#include "graph/testing/catalogue_cap.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/sqlite/sqlite.h"

namespace orvane::graph {

namespace sql = base::sqlite;

namespace {

// SQLite's own upper bound of max_page_count: no cap.
constexpr int64_t kNoCap = 4294967294;

}  // namespace

base::Error CapCatalogueGrowth(Store& store, bool capped) {
  const base::Context bg = base::Context::Background();
  sql::Pool& pool = store.DB();
  std::vector<sql::PooledConn> held;
  for (int i = 0; i < pool.maxOpen(); ++i) {
    auto conn = pool.Acquire(bg);
    if (!conn) return conn.error();
    held.push_back(std::move(*conn));
  }
  int64_t pages = kNoCap;
  if (capped) {
    base::Error err = held.front().QueryRow(bg, "PRAGMA page_count", {}, [&](const sql::Row& r) {
      pages = r.Int(0);
      return base::Error();
    });
    if (err) return err;
  }
  // A pragma takes no bound argument; the value is a number made here.
  const std::string pragma = "PRAGMA max_page_count=" + std::to_string(pages);
  for (sql::PooledConn& conn : held) {
    if (base::Error err = conn.conn().ExecScript(bg, pragma)) return err;
  }
  return base::Error();
}

}  // namespace orvane::graph
