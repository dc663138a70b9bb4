// Table-driven provider lookups against the loopback fake: each case runs
// one lookup and checks whether it found something or failed with a
// message, and how many requests the fake received. For tests only
// (uses gtest).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "enrich/provider.h"
#include "wikimedia/testing/fake_wikimedia.h"

namespace orvane::wikimedia::testing {

struct LookupCase {
  std::string name;
  enrich::Input in;
  bool found = false;
  std::string error{};  // empty: the lookup succeeds
  std::size_t requests = 0;
};

using Lookup = std::function<base::Result<enrich::Outcome>(const enrich::Input&)>;

inline void expectLookups(FakeWikimedia& fake, const std::vector<LookupCase>& cases,
                          const Lookup& lookup) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clearRequests();
    auto got = lookup(c.in);
    EXPECT_EQ(fake.requests().size(), c.requests);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->found, c.found);
  }
}

}  // namespace orvane::wikimedia::testing
