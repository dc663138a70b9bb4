// Fixture of the household tests: the browse-index fixture's real catalogue
// on a temporary file (libraries lib1 "music" and lib2 "movies"), with the
// household facet at hand and a few row helpers.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "graph/browse_index_test_fixture.h"
#include "graph/household/household.h"

namespace orvane::graph {

class HouseholdFixture : public BrowseIndexFixture {
 protected:
  Household& hh() { return store().household(); }

  // A member (or owner) created through the store; fails the test on error.
  core::User user(const std::string& name, const std::string& role = "member",
                  const std::string& accountId = "") {
    core::User u;
    u.displayName = name;
    u.role = role;
    u.accountId = accountId;
    auto created = hh().CreateUser(ctx(), u);
    EXPECT_TRUE(created) << created.error().message();
    return created ? *created : core::User{};
  }

  static core::LibraryGrant grant(const std::string& library, bool canView = true,
                                  const std::string& maxQuality = "") {
    core::LibraryGrant g;
    g.libraryId = library;
    g.canView = canView;
    g.canPlay = true;
    g.allowTranscode = true;
    g.maxQuality = maxQuality;
    return g;
  }
};

}  // namespace orvane::graph
