// The favicon route: the small icon shown on a chip beside each external
// link of an entity. A known service gets a lettered badge drawn as SVG;
// any other site its own /favicon.ico, fetched through the guarded client
// and kept in a small private cache folder. An icon that cannot be had is
// answered with the "↗" badge and no caching header, so that a later view
// tries again.
//
// Thread safety: every call is safe from any thread at once. One fetch per
// site runs at a time; other requests for that site wait for its outcome.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "server/http/http.h"

namespace orvane::httpclient {
class Client;
}

namespace orvane::server::routes {

struct FaviconOptions {
  // The folder of cached icons: the server passes "favicons" inside the
  // artwork cache folder. Made private (0700) when first needed, files 0600.
  // Empty: icons are fetched every time and never kept.
  std::string cacheDir;
  // The most bytes the cached icons may take; beyond it the oldest files go.
  int64_t cacheMaxBytes = int64_t{64} << 20;
};

class FaviconRoutes {
 public:
  // client is borrowed and must outlive this object. It must be a guarded
  // client (httpclient::Options::guarded, e.g. enrich::SecureHTTPClient...);
  // with any other client no icon is ever fetched.
  FaviconRoutes(httpclient::Client& client, FaviconOptions options);
  ~FaviconRoutes();
  FaviconRoutes(const FaviconRoutes&) = delete;
  FaviconRoutes& operator=(const FaviconRoutes&) = delete;

  // GET /api/favicon?provider=...&url=...: always an image, never JSON,
  // except the plain-text 404 when neither names anything.
  void favicon(http::ResponseWriter& w, http::Request& r);

  // Test seam: how many requests wait for another's fetch of their site
  // right now.
  int followersWaitingForTest() const { return followersWaiting_.load(); }

 private:
  struct Icon {
    std::string bytes;
    std::string contentType;  // from the bytes' magic
  };
  struct Flight;

  std::optional<Icon> fetchCachedFavicon(const base::Context& ctx, std::string_view url);
  std::optional<Icon> loadOrFetch(const base::Context& ctx, const std::string& key,
                                  const std::string& faviconURL, const std::string& host);
  std::optional<Icon> fetchFavicon(const base::Context& ctx, const std::string& faviconURL,
                                   const std::string& host);
  // Stores one fetched icon and trims the cache; failures are ignored.
  void storeIcon(const std::string& key, const Icon& icon);
  void trimCache();  // with cacheMu_ held

  httpclient::Client& client_;
  const FaviconOptions options_;
  std::mutex flightsMu_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;  // by cache key; guarded by flightsMu_
  std::mutex cacheMu_;  // held while an icon is stored and the cache trimmed
  std::atomic<int> followersWaiting_{0};
};

// "&", "<" and ">" as "&amp;", "&lt;" and "&gt;"; quotes stay.
std::string escapeSVGText(std::string_view text);
// The 32×32 badge image of a text (trimmed; "↗" when empty), its font size
// 24 for fewer than three characters and 18 otherwise.
std::string faviconSVG(std::string_view text);

}  // namespace orvane::server::routes
