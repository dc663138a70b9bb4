// The shared mode object of the folder modes.
#include <cassert>
#include <utility>

#include "mode/scanframe/scanframe.h"

namespace orvane::mode::scanframe {

FolderMode::FolderMode(std::string name, ModeSpec spec)
    : name_(std::move(name)), spec_(std::move(spec)) {
  // The predicate is needed by both Recognize and Scan, so a spec without one is rejected on
  // construction.
  assert(spec_.recognize);
}

std::string FolderMode::ID() const { return spec_.id; }

std::string FolderMode::Name() const { return name_; }

std::vector<core::LibraryTypeDef> FolderMode::LibraryTypes() const { return {}; }

std::vector<core::RelationshipTypeDef> FolderMode::RelationshipTypes() const { return {}; }

base::Result<std::vector<core::Collection>> FolderMode::SmartCollections(const base::Context&) {
  return std::vector<core::Collection>{};
}

// Uses the same predicate as the scan, so both agree on which files belong to the mode.
bool FolderMode::Recognize(const core::File& file) const { return spec_.recognize(file); }

// The spec is passed by reference and not changed here; counters and other scan state live in the
// RunScan call.
base::Error FolderMode::Scan(const base::Context& ctx, const core::ScanContext& scan) {
  return RunScan(ctx, scan, spec_);
}

}  // namespace orvane::mode::scanframe
