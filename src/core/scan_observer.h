// Scan observation: who watches a scan's walk (the support diagnostics' dry
// run). The observer travels in the scan's context; the walkers report what
// they visit, find, skip and fail on, and a scan without an observer pays
// nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace orvane::core {

using ScanObservationKind = std::string;
inline constexpr std::string_view kScanDirectoryVisited = "directory_visited";
inline constexpr std::string_view kScanDirectoryDiscovered = "directory_discovered";
inline constexpr std::string_view kScanDirectoryIgnored = "directory_ignored";
inline constexpr std::string_view kScanFileDiscovered = "file_discovered";
inline constexpr std::string_view kScanFileRecognized = "file_recognized";
inline constexpr std::string_view kScanObservationError = "error";

// The operation that failed: listing a folder, or reading a file or an
// ignore file (also used for the depth limit).
using ScanOperation = std::string;
inline constexpr std::string_view kScanOperationList = "list";
inline constexpr std::string_view kScanOperationRead = "read";

// Why a folder was skipped.
using ScanIgnoreReason = std::string;
inline constexpr std::string_view kScanIgnoreHidden = "hidden";
inline constexpr std::string_view kScanIgnoreSystem = "system";
inline constexpr std::string_view kScanIgnoreMode = "mode";
inline constexpr std::string_view kScanIgnoreMarker = "ignore_marker";
inline constexpr std::string_view kScanIgnorePattern = "ignore_pattern";
inline constexpr std::string_view kScanIgnoreDepthLimit = "depth_limit";

// One thing a walker saw.
struct ScanObservation {
  ScanObservationKind kind{};
  ScanOperation operation{};
  std::string uri{};
  std::string path{};  // a local path when the emitter has one
  std::string name{};  // the entry's name
  int64_t size = 0;
  ScanIgnoreReason reason{};
  base::Error err{};
};

class ScanObserver {
 public:
  virtual ~ScanObserver() = default;
  // Never called twice at once for one observed context.
  virtual void ObserveScan(const ScanObservation& observation) = 0;
};

// A child of ctx that carries the observer; a null observer gives ctx itself.
base::Context WithScanObserver(const base::Context& ctx, std::shared_ptr<ScanObserver> observer);

// True when ctx carries an observer; walkers check this before building an
// observation.
bool HasScanObserver(const base::Context& ctx);

// Hands one observation to the context's observer, one call at a time across
// all the scan's walkers; does nothing when ctx carries no observer. Safe from
// any thread.
void ObserveScan(const base::Context& ctx, std::string_view kind, std::string_view operation,
                 std::string_view uri, std::string_view path, std::string_view name, int64_t size,
                 std::string_view reason, const base::Error& err);

}  // namespace orvane::core
