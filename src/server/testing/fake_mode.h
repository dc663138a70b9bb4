// A media mode for handler tests: an id, a name, entity types and
// navigation, and nothing to scan.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/mode.h"

namespace orvane::server::testing {

// Answers the mode interface from four values fixed at construction and gives an empty, false or
// successful result for the rest, so a handler can list and query the mode without any media
// behind it.
class FakeMode final : public core::ServerMode {
 public:
  // With the last two arguments left out, as in FakeMode(modeId, modeName), the mode has no entity
  // types and no navigation sections.
  FakeMode(std::string id, std::string name, std::vector<core::EntityTypeDef> types = {},
           std::vector<core::NavSection> nav = {})
      : id_(std::move(id)),
        name_(std::move(name)),
        types_(std::move(types)),
        nav_(std::move(nav)) {}

  std::vector<core::EntityTypeDef> EntityTypes() const override { return types_; }
  // An empty list is a success here, so callers take the path for no cards, not the one for an
  // error.
  base::Result<std::vector<core::HomeCard>> HomeCards(const base::Context&,
                                                      const core::HomeContext&) override {
    return std::vector<core::HomeCard>{};
  }
  std::string ID() const override { return id_; }
  std::vector<core::LibraryTypeDef> LibraryTypes() const override { return {}; }
  std::string Name() const override { return name_; }
  std::vector<core::NavSection> Nav() const override { return nav_; }
  // Claims no file, whatever its extension or path.
  bool Recognize(const core::File&) const override { return false; }
  std::vector<core::RelationshipTypeDef> RelationshipTypes() const override { return {}; }
  // A default-constructed Error means success, so a scan ends at once having read and stored
  // nothing.
  base::Error Scan(const base::Context&, const core::ScanContext&) override { return {}; }
  base::Result<std::vector<core::Collection>> SmartCollections(const base::Context&) override {
    return std::vector<core::Collection>{};
  }

 private:
  // No method changes these fields after construction, and the getters hand out copies, so a
  // caller may alter what it received without affecting the mode.
  std::string id_;
  std::string name_;
  std::vector<core::EntityTypeDef> types_;
  std::vector<core::NavSection> nav_;
};

}  // namespace orvane::server::testing
