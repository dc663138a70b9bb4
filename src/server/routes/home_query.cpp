// The home routes' query values.
#include "server/routes/home_query.h"

#include <limits>

#include "base/text.h"
#include "server/routes/routes_playstate.h"

namespace orvane::server::routes {

int32_t homeQueryNumber(const http::Request& r, std::string_view key, int32_t fallback) {
  // listQueryNumber reads digits only and never answers a negative number
  // for them, so -1 marks every refused value; a number past 64 bits reads
  // as the largest, which is past 32 bits as well.
  const int64_t n = listQueryNumber(r.QueryValue(key), -1);
  if (n < 0 || n > std::numeric_limits<int32_t>::max()) return fallback;
  return static_cast<int32_t>(n);
}

HomeModeFilter homeModeFilter(std::string_view mode) {
  constexpr std::size_t kMaxModeBytes = 32;
  const std::string_view m = base::TrimSpace(mode);
  if (m.empty()) return {};
  if (m.size() > kMaxModeBytes) return {true, ""};
  for (char c : m) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return {true, ""};
  }
  return {false, std::string(m) + "."};
}

}  // namespace orvane::server::routes
