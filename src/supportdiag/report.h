// The full diagnostics report of one collection: the build environment and
// the external tools, the database checks, the libraries with the
// reachability of their folders, the dry scanner runs and the findings. It
// holds private detail (host name, paths, names, error texts); the support
// report made from it keeps only numbers, flags, times and short keys.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/time.h"
#include "supportdiag/database_report.h"
#include "supportdiag/finding.h"
#include "supportdiag/scanner_report.h"

namespace orvane::supportdiag {

// The format identifier of the full and of the support report.
inline constexpr const char* kReportFormat = "orvane-support-diagnostics-v1";

// One probed external tool.
struct ToolReport {
  std::string name{};
  std::string path{};     // where it was found; omitted when empty
  std::string version{};  // first line of its version output, at most 300 bytes
  std::string error{};    // why it was not found or did not run
};

// The root of a volume some library folder lies on.
struct VolumeReport {
  std::string path{};
  bool available = false;  // the first folder seen on it was reachable
  std::string error{};     // that folder's error; omitted when empty
};

struct EnvironmentReport {
  std::string os{};            // "linux", ...
  std::string architecture{};  // "amd64", "arm64", ...
  std::string toolchain{};     // the compiler that built the server, e.g. "gcc-12.2.0"
  std::string hostname{};      // omitted when it cannot be read
  std::string executable{};    // omitted when it cannot be read
  std::vector<ToolReport> tools{};
  std::vector<VolumeReport> mountedVolumes{};  // sorted by path, byte order
};

struct FolderReport {
  std::string id{};
  std::string uri{};
  std::string path{};  // the folder's local path (other URIs unchanged)
  std::string kind{};
  std::string availability{};
  std::optional<base::Time> lastSeen{};
  bool reachable = false;
  std::string error{};  // why it is not reachable
};

struct LibraryReport {
  std::string id{};
  std::string name{};
  std::string mode{};  // the library's mode id
  std::string type{};  // its library type
  std::string visibility{};
  std::vector<FolderReport> folders{};  // in the library's folder order
};

struct Report {
  std::string format = kReportFormat;
  base::Time generatedAt{};  // the clock at the start of the collection
  int64_t durationMs = 0;
  std::string version{};  // trimmed; omitted when empty
  EnvironmentReport environment{};
  DatabaseReport database{};
  std::vector<LibraryReport> libraries{};    // in the library list's order
  std::vector<ScannerReport> scannerRuns{};  // omitted when empty
  std::vector<Finding> findings{};           // sorted once at the end
  // Not part of the report's JSON: the file extensions of this report
  // (file counts, scanner extension counts) that an installed built-in mode
  // recognises. The support report keeps only these extensions.
  std::set<std::string> recognizedExtensions{};
};

}  // namespace orvane::supportdiag
