// Small helpers the Discogs tests share: the log capture of the reference
// index tests, and whole-file reads and writes.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "dumpingest/testing/index_testing.h"

namespace orvane::discogsds::testing {

using dumpingest::testing::LogCapture;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace orvane::discogsds::testing
