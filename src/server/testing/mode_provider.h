// A metadata provider of some modes that finds nothing: enough for the
// tests that only ask which modes have providers.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "enrich/provider.h"

namespace orvane::server::testing {

class ModeProvider final : public enrich::Provider {
 public:
  ModeProvider(std::string id, std::set<std::string, std::less<>> modes)
      : id_(std::move(id)), modes_(std::move(modes)) {}
  base::Result<enrich::Outcome> Enrich(const base::Context&, const enrich::Input&) const override {
    return enrich::NotFound();
  }
  bool ForMode(std::string_view mode) const override { return modes_.contains(mode); }
  std::string ID() const override { return id_; }

 private:
  std::string id_;
  std::set<std::string, std::less<>> modes_;
};

}  // namespace orvane::server::testing
