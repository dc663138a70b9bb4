// refdata_gen: writes a synthetic set of the seven IMDb dataset files
// (imdb_refdata.h), one thread per file, into a folder.
//
//   refdata_gen --out=DIR [--scale=X] [--seed=N] [--basics-lines=N]
//
// --scale=1 (the default) gives about the published row counts; smaller
// scales shrink every file alike. --basics-lines=N writes only a
// title.basics of N data lines.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "imdb_refdata.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: refdata_gen --out=DIR [--scale=X] [--seed=N] [--basics-lines=N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace imdb = orvane::bench::imdb;
  double scale = 1;
  uint64_t seed = imdb::kDefaultSeed;
  int64_t basicsLines = 0;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--scale=")) {
      scale = std::atof(argv[i] + 8);
    } else if (arg.starts_with("--seed=")) {
      seed = std::strtoull(argv[i] + 7, nullptr, 10);
    } else if (arg.starts_with("--basics-lines=")) {
      basicsLines = std::strtoll(argv[i] + 15, nullptr, 10);
    } else if (arg.starts_with("--out=")) {
      out = std::string(arg.substr(6));
    } else {
      return usage();
    }
  }
  if (out.empty() || scale <= 0) return usage();
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  if (ec) {
    std::fprintf(stderr, "refdata_gen: %s: %s\n", out.c_str(), ec.message().c_str());
    return 1;
  }
  const imdb::Model model(scale, seed);
  std::vector<std::string_view> files;
  if (basicsLines > 0) {
    files.push_back("title.basics.tsv.gz");
  } else {
    files.assign(std::begin(imdb::kFileNames), std::end(imdb::kFileNames));
  }
  const auto start = std::chrono::steady_clock::now();
  const auto outcomes = imdb::WriteFiles(model, out, files, {basicsLines});
  int rc = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (outcomes[i].err) {
      std::fprintf(stderr, "refdata_gen: %s\n", outcomes[i].err.message().c_str());
      rc = 1;
      continue;
    }
    const auto size = std::filesystem::file_size(out + "/" + std::string(files[i]), ec);
    std::printf("%-24s %12lld lines %10.1f MB %8.1f s\n", std::string(files[i]).c_str(),
                static_cast<long long>(outcomes[i].lines), ec ? 0.0 : size / 1e6,
                outcomes[i].seconds);
  }
  if (rc == 0)
    std::ofstream(out + "/" + std::string(imdb::kSetMarker))
        << imdb::SetStamp(scale, seed, basicsLines);
  std::printf("total %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return rc;
}
