// Test helper: encodes a record, decodes it back and checks that nothing was
// lost and that the second encoding is byte for byte the first.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "base/json.h"

namespace orvane::core::testing {

template <typename T>
T RoundTrip(const T& in) {
  const std::string text = base::ToJSON(in);
  T out{};
  base::Error err = base::FromJSON(text, out);
  EXPECT_FALSE(err) << err.message() << " in " << text;
  EXPECT_EQ(base::ToJSON(out), text);
  return out;
}

}  // namespace orvane::core::testing
