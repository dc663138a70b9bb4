// The identifier records, pictures and web-site addresses the TMDB
// builders make.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/catalog.h"
#include "enrich/provider.h"
#include "tmdb/provider.h"

namespace orvane::tmdb {

// The source label of every TMDB picture and text.
inline constexpr std::string_view kTMDbSourceLabel = "TMDb";

// A picture of kind at path (an absolute address), labelled as TMDB's.
inline enrich::Art tmdbArt(std::string_view kind, std::string path, std::string caption = "") {
  enrich::Art a;
  a.kind = std::string(kind);
  a.path = std::move(path);
  a.caption = std::move(caption);
  a.sourceLabel = std::string(kTMDbSourceLabel);
  return a;
}

inline core::ExternalID externalID(std::string provider, std::string value, std::string url) {
  core::ExternalID id;
  id.provider = std::move(provider);
  id.externalId = std::move(value);
  id.url = std::move(url);
  return id;
}

// The TMDB web site's address of path ("/movie/603").
inline std::string siteURL(std::string_view path) {
  return std::string(kTMDbSiteOrigin) + std::string(path);
}

// An identifier of provider with the decimal id and the TMDB site address
// of path followed by the id ("/movie/" and 603).
inline core::ExternalID siteID(std::string provider, int64_t id, std::string_view path) {
  const std::string value = std::to_string(id);
  return externalID(std::move(provider), value, siteURL(std::string(path) + value));
}

}  // namespace orvane::tmdb
