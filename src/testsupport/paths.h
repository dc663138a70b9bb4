// Where a test finds the source tree's files (testdata/, the web client's
// folder) and the programs built beside it, without a path compiled in: a
// build of a fresh clone in another folder compiles the same test sources,
// which the compiler cache then serves.
#pragma once

#include <filesystem>
#include <string_view>

namespace orvane::testsupport {

// The source tree's testdata/: the folder ORVANE_TESTDATA_DIR names (ctest
// sets it for every test), else the testdata/ of the source tree found from
// the running binary (SourceDir). Ends the process with a message saying
// where it looked when neither is found.
const std::filesystem::path& TestdataDir();

// TestdataDir() / rel.
std::filesystem::path Testdata(std::string_view rel);

// The source tree's root: the folder ORVANE_SOURCE_DIR names, else the one
// the build folder holding the running binary was configured from (its
// CMakeCache.txt), else the first folder above the binary holding testdata/
// and CMakeLists.txt. Ends the process with a message when none is found.
const std::filesystem::path& SourceDir();

// The source tree that a build folder at or above dir was configured from
// (its CMakeCache.txt), else the first folder at or above dir holding
// testdata/ and CMakeLists.txt; "" when there is neither.
std::filesystem::path SourceDirAbove(const std::filesystem::path& dir);

// The folder of the running binary (orvaned is built beside orvaned's tests).
std::filesystem::path ExecutableDir();

}  // namespace orvane::testsupport
