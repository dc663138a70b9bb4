// The mode registry.
#include "modes/registry.h"

#include <algorithm>
#include <cassert>
#include <mutex>
#include <set>
#include <utility>

namespace orvane::modes {

void Registry::Register(std::shared_ptr<core::ServerMode> mode) {
  assert(mode != nullptr);
  // Ask the mode before locking: its code never runs under the registry lock.
  std::string id = mode->ID();
  // One exclusive lock spans the lookup and the writes, so two threads registering the same new id
  // cannot both append it to order_.
  std::unique_lock lock(mu_);
  auto it = byId_.find(id);
  if (it != byId_.end()) {
    // Just the mapped value changes; order_ is untouched, which keeps the id's place. Callers
    // still holding the old mode keep it alive through their own pointer.
    it->second = std::move(mode);
    return;
  }
  // Copied before the next statement moves id into the map.
  order_.push_back(id);
  byId_.emplace(std::move(id), std::move(mode));
}

void Registry::Unregister(std::string_view id) {
  std::unique_lock lock(mu_);
  auto it = byId_.find(std::string(id));
  if (it == byId_.end()) return;
  byId_.erase(it);
  // The search cannot miss, since order_ holds the same ids as byId_ and this one was just found
  // there.
  order_.erase(std::find(order_.begin(), order_.end(), id));
}

std::shared_ptr<core::ServerMode> Registry::Get(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = byId_.find(std::string(id));
  if (it == byId_.end()) return nullptr;
  return it->second;
}

std::vector<std::shared_ptr<core::ServerMode>> Registry::Installed() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<core::ServerMode>> modes;
  modes.reserve(order_.size());
  for (const auto& id : order_) modes.push_back(byId_.at(id));
  return modes;
}

std::vector<std::string> Registry::IDs() const {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(mu_);
    ids = order_;
  }
  // The copy is sorted after the lock is released, so writers do not wait for it.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> Registry::EntityTypesForCatalogRoles(
    const std::vector<core::CatalogRole>& roles) const {
  std::vector<std::string_view> wanted;
  for (const auto& role : roles) {
    if (core::Valid(role)) wanted.push_back(role);
  }
  if (wanted.empty()) return {};

  // The modes' EntityTypes run on a snapshot, outside the lock.
  std::set<std::string> ids;
  for (const auto& mode : Installed()) {
    for (const auto& def : mode->EntityTypes()) {
      const core::CatalogRole role = core::Valid(def.catalogRole)
                                         ? def.catalogRole
                                         : core::InferCatalogRole(def.id, def.isPerson);
      // Two modes may declare the same id with different roles; one match is enough, and the set
      // keeps the id once and in order.
      if (std::find(wanted.begin(), wanted.end(), role) != wanted.end()) ids.insert(def.id);
    }
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

}  // namespace orvane::modes
