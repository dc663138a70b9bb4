// Test support of the podcasts suites: the committed feed fixtures.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "testsupport/paths.h"

namespace orvane::mode::podcasts {

// The bytes of a committed fixture file of the podcasts mode; empty when it
// cannot be read.
inline std::string fixture(std::string_view name) {
  std::ifstream in(testsupport::TestdataDir() / "mode_podcasts" / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace orvane::mode::podcasts
