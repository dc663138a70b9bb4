// The remote artwork cache: pictures that providers link to on the image
// servers of outside services, copied once into the folder "remote" under
// the artwork cache root and served, hashed and resized from there. The
// fetch is fenced: only HTTP and HTTPS links to a built-in set of image hosts
// are fetched, redirects stay on that set, only public addresses are dialled,
// and the answer's status, type, size and picture header are tested before a
// cache file appears. Also the publishing step that every artwork cache file
// (remote or catalogue) goes through.
//
// Thread safety: the free functions touch only the file system and are safe
// from any thread; RemoteArtworkFetcher may be used from any thread at once
// (two fetches of one URL both download; the last rename wins with the same
// content).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/httpclient.h"

namespace orvane::server::artwork {

// True for one of the built-in image hosts of the outside services, or a
// sub-domain of archive.org; host is compared lower-cased, without port.
bool imageHostAllowed(std::string_view host);

// The file extension a cache file of the picture at origin takes: the text
// after the last "." following the last "/" or "\" of the URL's path (of
// origin itself when it is no URL with a path), lower-cased, dot included,
// when it is ".jpg", ".png", ".tbn", ".bmp", ".gif", ".jpeg" or ".webp";
// otherwise ".jpg".
std::string artworkFileExtension(std::string_view origin);

// The remote cache file of url under cacheRoot ("remote/" + the SHA-256 of
// url as passed, in hex, + its extension), when url is an http or https URL
// of an allowed host and cacheRoot is set.
std::optional<std::string> remoteArtworkCachePath(std::string_view cacheRoot, std::string_view url);

// The remote cache file of url when it exists and is not empty; never
// fetches.
std::optional<std::string> cachedRemoteArtwork(std::string_view cacheRoot, std::string_view url);

// Publishes bytes as the cache file target, in dir (made with its parents,
// mode 0700, when missing): only bytes whose picture header artphash accepts
// (a known format, at most its pixel limit) are written, to a new temporary
// file named prefix + "-*" in dir that is then renamed over target. False
// when the header is refused or a step fails; no temporary file is left.
bool publishArtworkFile(const std::string& dir, std::string_view prefix, std::string_view bytes,
                        const std::string& target);

// Errors of the artwork redirect rule (test with Is).
extern const base::Error kErrArtworkTooManyRedirects;    // "too many redirects"
extern const base::Error kErrArtworkRedirectNotAllowed;  // "redirect to non-allowlisted host"

// The redirect rule of the artwork client: at most 7 redirects, each to an
// http or https URL of an allowed host, never from https to http.
base::Error artworkRedirectCheck(const httpclient::Request& next,
                                 const std::vector<httpclient::Request>& via);

// The artwork client's options: guarded (public addresses only, checked on
// every dialled address), 15 s per request, 10 s per connect, 30 s TCP
// keep-alive, 7 redirects under artworkRedirectCheck, the product user
// agent.
httpclient::Options remoteArtworkClientOptions();

// Fetches remote pictures into the remote cache through one guarded client.
class RemoteArtworkFetcher {
 public:
  // cacheRoot is the artwork cache root as configured (empty: nothing is
  // fetched). Tests pass options that reach their local server.
  explicit RemoteArtworkFetcher(std::string cacheRoot,
                                httpclient::Options options = remoteArtworkClientOptions());
  RemoteArtworkFetcher(const RemoteArtworkFetcher&) = delete;
  RemoteArtworkFetcher& operator=(const RemoteArtworkFetcher&) = delete;

  const std::string& cacheRoot() const { return cacheRoot_; }

  // The remote cache file of url, fetched first when it is not there yet
  // (no revalidation, no expiry). Nothing when url has no cache path, the
  // answer is not a 200 "image/..." of 1 byte to 12 MiB with a picture
  // header artphash accepts, or a step fails; failures leave no file.
  std::optional<std::string> cacheRemoteArtwork(const base::Context& ctx, std::string_view url);

  // The body bytes handed to this fetcher's body sinks so far.
  int64_t bodyBytesReceived() const { return received_.load(); }

 private:
  const std::string cacheRoot_;
  httpclient::Client client_;
  std::atomic<int64_t> received_{0};
};

}  // namespace orvane::server::artwork
