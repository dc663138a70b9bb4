// Checks of a provider's answer for the music providers' tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "enrich/provider.h"

namespace orvane::musicproviders::testing {

// With an empty wantError: nothing found and no error; otherwise an error
// whose text holds wantError.
inline void expectNothingOrError(const base::Result<enrich::Outcome>& got,
                                 std::string_view wantError) {
  if (wantError.empty()) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->found);
    return;
  }
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find(wantError), std::string::npos) << got.error().message();
}

}  // namespace orvane::musicproviders::testing
