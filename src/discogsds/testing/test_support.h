// Small helpers the Discogs tests share: the log lines written while a
// capture lives, and whole-file reads and writes.
#pragma once

#include "dumpingest/testing/index_testing.h"

namespace orvane::discogsds::testing {

using dumpingest::testing::LogCapture;
using dumpingest::testing::ReadFile;
using dumpingest::testing::WriteFile;

}  // namespace orvane::discogsds::testing
