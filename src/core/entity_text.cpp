/*
 * Picks the first usable text and cuts modes from entity types, returning owned copies.
 */
#include "core/entity_text.h"

#include "base/text.h"

namespace orvane::core {

std::string firstNonEmptyString(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view trimmed = base::TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

std::string modeFromType(std::string_view type) {
  const std::size_t dot = type.find('.');
  // Without the npos check, substr would return all of "music" as its own mode.
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(type.substr(0, dot));
}

}  // namespace orvane::core
