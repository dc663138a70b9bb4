// The replay program of a fuzz entry point in builds without libFuzzer: it
// feeds LLVMFuzzerTestOneInput every file of the target's seed corpus (or of
// the files and folders named on the command line), so the seeds and every
// crash input kept beside them run in ctest under the test build's
// sanitizers. A missing or empty corpus fails, so a misspelt folder cannot
// pass as a clean run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "testsupport/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// The target's seed corpus folder within testdata/, defined in a one-line
// source of each target, so that this file compiles once for every target.
extern const char* const kOrvaneFuzzCorpus;

namespace {

namespace fs = std::filesystem;

// The regular files of path (itself, or those directly in the folder), in
// name order so that runs are repeatable; false when path is missing.
bool collectInputs(const fs::path& path, std::vector<fs::path>& out) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    out.push_back(path);
    return true;
  }
  if (!fs::is_directory(path, ec)) return false;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(path, ec)) {
    if (entry.is_regular_file(ec)) files.push_back(entry.path());
  }
  if (ec) return false;
  std::sort(files.begin(), files.end());
  out.insert(out.end(), files.begin(), files.end());
  return true;
}

bool readFile(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> roots;
  for (int i = 1; i < argc; ++i) roots.emplace_back(argv[i]);
  if (roots.empty()) roots.emplace_back(orvane::testsupport::Testdata(kOrvaneFuzzCorpus));

  std::vector<fs::path> inputs;
  for (const fs::path& root : roots) {
    if (!collectInputs(root, inputs)) {
      std::fprintf(stderr, "replay: %s: no such file or folder\n", root.c_str());
      return 2;
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "replay: no inputs to replay\n");
    return 2;
  }

  for (const fs::path& input : inputs) {
    std::string bytes;
    if (!readFile(input, bytes)) {
      std::fprintf(stderr, "replay: %s: cannot read\n", input.c_str());
      return 2;
    }
    // A crash names the input on the line before the sanitizer's report.
    std::fprintf(stderr, "replay: %s\n", input.c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::fprintf(stderr, "replay: %zu inputs, no fault\n", inputs.size());
  return 0;
}
