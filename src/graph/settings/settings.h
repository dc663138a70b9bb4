// Stored settings.
#pragma once

namespace orvane::graph {

class Store;

class Settings {
 public:
  explicit Settings(Store& store) : store_(store) {}
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

 private:
  [[maybe_unused]] Store& store_;
};

}  // namespace orvane::graph
