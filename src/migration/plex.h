// The Plex adapter: reads a Plex Media Server over its HTTP API with the
// owner's token into a sealed manifest (the server's identity, the selected
// libraries with their folders, every movie, show, season, episode, artist,
// album and track with its files, outside identifiers and the owner's play
// state, the libraries' collections and the owner's playlists), and reads
// from the Plex account service the users the owner shared libraries with.
//
// The token travels only in the X-Plex-Token header, to the server's own
// origin and to the account service. It never enters the manifest or an
// error, and nothing here logs. Errors never quote a URL's query.
//
// Plex servers sit in the household network, so the server is read over
// plain HTTP as well as HTTPS, but plain HTTP only to loopback and private
// addresses (checked on every address dialled, redirects included), and
// link-local addresses (169.254.0.0/16, fe80::/10, where cloud metadata
// services answer) are never dialled at all.
//
// Thread safety: the functions keep no state; the clients they are given
// must be safe from the calling thread (httpclient::Client is).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/httpclient.h"
#include "migration/manifest.h"

namespace orvane::migration {

// The Plex account service that lists a server's shares.
inline constexpr std::string_view kPlexAccountServiceOrigin = "https://plex.tv";

// Limits of one snapshot.
inline constexpr int kPlexPageSize = 200;      // entries asked per page
inline constexpr int kPlexPageLimit = 10'000;  // pages per section and type, per playlist
inline constexpr std::size_t kPlexItemLimit = 2'000'000;
inline constexpr int64_t kPlexBodyLimit = int64_t{32} << 20;       // a server answer
inline constexpr int64_t kPlexSharesBodyLimit = int64_t{8} << 20;  // the account service's
inline constexpr std::chrono::seconds kPlexTimeout{30};  // per request, of the clients made here
inline constexpr int kPlexMaxRedirects = 4;              // per request, same origin only

// Errors whose identity callers may test (base::Is); the others are plain
// messages of their own ("plex: API status 401", ...).
extern const base::Error kErrPlexCrossOriginRedirect;  // "plex: cross-origin redirect rejected"
extern const base::Error kErrPlexCrossOriginSharesRedirect;  // "... shares redirect rejected"
extern const base::Error kErrPlexTooManyRedirects;           // "plex: too many redirects"
extern const base::Error kErrPlexItemLimit;                  // "plex: item limit exceeded"
extern const base::Error kErrPlexPageLimit;                  // "plex: page limit exceeded"
// The dial rule's refusals (CheckPlexDial): plain HTTP to an address
// outside the household network ("plex: plain http only to loopback and
// private addresses"), any request to a link-local address ("plex:
// link-local address refused").
extern const base::Error kErrPlexPlainHTTPRefused;
extern const base::Error kErrPlexLinkLocalRefused;

struct PlexSharesOptions {
  std::string token;
  // The account service's origin, optionally with a path prefix; empty:
  // kPlexAccountServiceOrigin.
  std::string accountServiceURL;
  // The client for the account service, borrowed for the call; null: a new
  // guarded client (enrich::SecureHTTPClient) with a 30-second limit. Tests
  // give a guarded client with test_allow_loopback.
  httpclient::Client* client = nullptr;
};

struct PlexSnapshotOptions {
  std::string serverURL;  // http(s)://host[:port][/prefix], no credentials, query or fragment
  std::string token;
  // Library (section) keys to read; empty: every library.
  std::vector<std::string> sections;
  std::string targetProfileId;  // empty: "default" once sealed
  bool includeShares = false;
  // The account service for the shares; see PlexSharesOptions.
  std::string accountServiceURL;
  // The client for the server, borrowed for the call; null: a new plain
  // client with a 30-second limit. Its own redirect rule is not consulted;
  // redirectCheck is.
  httpclient::Client* client = nullptr;
  // Asked after the snapshot's own redirect rule admitted a redirect of a
  // server request; empty: none.
  httpclient::RedirectCheck redirectCheck;
  // The client for the account service; see PlexSharesOptions.
  httpclient::Client* accountClient = nullptr;
  // Gives the snapshot time; empty: the real UTC clock.
  Clock clock;
  // Tests lower these to reach them with small fixtures.
  std::size_t itemLimit = kPlexItemLimit;
  int pageLimit = kPlexPageLimit;
};

// Reads the server and returns its sealed manifest (source "plex", instance
// the machine identifier). Requests, all GET, in this order: /identity,
// /library/sections, each selected section in key order and each of its
// type codes page by page (movie 1; show 2, 3, 4; music/artist 8, 9, 10;
// other types once without a type), /playlists/all, each playlist's items
// page by page, then the shares when asked for. Fails, with nothing
// returned, with the first error: the URL's and token's checks before any
// request, "plex: API status N", "plex: invalid JSON response: ...", the
// client's own transport errors, "plex: server identity missing", "plex:
// one or more selected libraries were not found", "plex: no selected
// libraries", the limits above, SnapshotPlexShares' errors and Seal's.
base::Result<Manifest> SnapshotPlex(const base::Context& ctx, const PlexSnapshotOptions& opts);

// Reads the account service's /api/v2/shared_servers and returns the shares
// found in it: one per user and set of libraries, library keys sorted.
// Errors: "plex: invalid shares URL", "plex: token is required", "plex:
// shares request failed: ..." (transport, redirects), "plex: shares API
// status N", "plex: invalid shares response".
base::Result<std::vector<Share>> SnapshotPlexShares(const base::Context& ctx,
                                                    const PlexSharesOptions& opts);

// The dial rule of Plex requests: the empty error when a connection of a
// request of the given scheme may go to ip, else one of the refusals above.
// Link-local addresses are refused for every scheme; "http" is admitted to
// loopback (127.0.0.0/8, ::1) and private (10.0.0.0/8, 172.16.0.0/12,
// 192.168.0.0/16, fc00::/7) addresses only. IPv4-mapped addresses are
// judged as the IPv4 address they carry.
base::Error CheckPlexDial(std::string_view scheme, const httpclient::IPAddress& ip);

}  // namespace orvane::migration
