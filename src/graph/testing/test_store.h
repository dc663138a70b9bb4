// Catalogues for tests: a new catalogue at a path that does not exist yet is
// a copy of one template that this process migrated once, so that a test
// does not pay for the whole migration again; where ctest names the test
// cache (ORVANE_TEST_CACHE_DIR), the first process of a test binary's build
// leaves its template there for the binary's other processes. A path that exists already
// (a test that reopens its catalogue), ":memory:" and URIs open as
// Store::Open opens them. Tests of the migration itself call Store::Open.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "graph/store.h"

namespace orvane::graph {

// Store::Open over a copy of the migrated template where path is new.
// Thread-safe; the template is made on the first call and removed when the
// process exits.
base::Result<std::unique_ptr<Store>> OpenTestStore(std::string_view path);

}  // namespace orvane::graph
