// What a diagnostics collection is given: the services it reads and the
// options that choose its steps.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/time.h"

namespace orvane::graph {
class Store;
}
namespace orvane::modes {
class Registry;
}
namespace orvane::storage {
class Resolver;
}

namespace orvane::supportdiag {

// The services a collection reads, borrowed for its length. Registry and
// Storage may be null.
struct Dependencies {
  graph::Store* Store = nullptr;
  const modes::Registry* Registry = nullptr;
  const storage::Resolver* Storage = nullptr;
};

// "support" selects the support detail of the database checks; any other
// text, empty included, selects "full".
inline constexpr const char* kDetailSupport = "support";
inline constexpr const char* kDetailFull = "full";

struct Options {
  std::string DatabasePath;    // main catalogue file; empty: no file sizes
  std::string Version;         // the server's version, trimmed when stored
  std::string DatabaseDetail;  // "support" or anything else ("full")
  bool RunScanner = false;
  bool DetailedMusicEvidence = false;  // full detail only
  bool ReconciliationPreview = false;
  bool FullIntegrityCheck = false;  // full detail only
  int64_t MaxSamples = 0;           // below 1: 200
  std::string SessionLogDir;        // empty after trimming: no logs read
  std::function<base::Time()> Now;  // empty: the current time in UTC

  bool supportDetail() const { return DatabaseDetail == kDetailSupport; }
};

}  // namespace orvane::supportdiag
