// The mode registry: the installed media modes by id, in the order of their
// first registration. Built once at start with the built-in modes, then
// given the modes of enabled plug-ins, which are replaced whenever the
// plug-ins are re-applied.
//
// Thread safety: every operation is safe from any thread. mu_ guards the map
// and the order; readers return new lists, never the registry's own. Modes
// are shared values used after the lock is released, so they must be safe
// for concurrent use.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/catalog.h"
#include "core/mode.h"

namespace orvane::modes {

class Registry {
 public:
  // An empty registry.
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Stores the mode under its ID(). A new id goes to the end of the order; a
  // mode replacing one of the same id keeps that id's place. mode must not be
  // null.
  void Register(std::shared_ptr<core::ServerMode> mode);
  // Removes the mode of that id, the other ids keeping their order; an
  // unknown id changes nothing.
  void Unregister(std::string_view id);
  // The mode stored under id, or nullptr when none is.
  std::shared_ptr<core::ServerMode> Get(std::string_view id) const;
  // The registered modes in registration order.
  std::vector<std::shared_ptr<core::ServerMode>> Installed() const;
  // The registered ids, sorted ascending by byte value.
  std::vector<std::string> IDs() const;
  // The ids of the entity types, over all modes, whose catalogue role is one
  // of the valid roles requested, each once and sorted ascending. A type's
  // role is its declared role when valid, else the role inferred from its id
  // and person flag. Invalid requested roles are dropped; none left gives an
  // empty list.
  std::vector<std::string> EntityTypesForCatalogRoles(
      const std::vector<core::CatalogRole>& roles) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<core::ServerMode>> byId_;  // guarded by mu_
  std::vector<std::string> order_;  // guarded by mu_; exactly the keys of byId_
};

}  // namespace orvane::modes
