// The command line of the benchmarks over a catalogue copy:
//   <benchmark> <catalogue> [--name value]... [--part P]
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::bench {

// A flag and what its value sets.
struct CatalogueFlag {
  std::string_view name;  // e.g. "--rounds"
  std::function<void(const char* value)> set;
};

// A setter of a count flag: its value, at least 1.
inline std::function<void(const char*)> PositiveCount(int& into) {
  return [&into](const char* v) { into = std::max(1, std::atoi(v)); };
}

// Hands each flag's value to its setter and --part's to part, which must
// then be one of parts. False after printing the usage (no catalogue; usage
// is what follows "<catalogue> " in it), an unknown flag or an unknown part.
inline bool ReadCatalogueFlags(int argc, char** argv, std::string_view usage,
                               const std::vector<CatalogueFlag>& flags, std::string& part,
                               std::initializer_list<std::string_view> parts) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <catalogue> %.*s\n", argv[0], static_cast<int>(usage.size()),
                 usage.data());
    return false;
  }
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--part") {
      part = argv[i + 1];
      continue;
    }
    auto known = std::find_if(flags.begin(), flags.end(),
                              [&](const CatalogueFlag& f) { return f.name == flag; });
    if (known == flags.end()) {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return false;
    }
    known->set(argv[i + 1]);
  }
  if (std::find(parts.begin(), parts.end(), part) == parts.end()) {
    std::fprintf(stderr, "unknown part %s\n", part.c_str());
    return false;
  }
  return true;
}

}  // namespace orvane::bench
