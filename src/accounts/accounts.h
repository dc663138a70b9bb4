// The link to the product's account service: linking the server by device
// code from the local console, announcing it while linked, telling the
// service which member accounts and pending invitations may use it, checking
// members' account tokens for the authentication middleware, and listing the
// Steam friends of the linked account.
//
// The server's own token lives only in memory and in the credential file
// (account.json, 0600 in a 0700 folder); it travels only in the
// Authorization header of requests to the service and is never logged or
// answered. The link code is shown only by the console's link routes.
//
// Thread safety: every public operation is safe from any thread at once.
// One mutex (mu_) guards the credential, server id, link state, validation
// cache, access provider and last synced digest; it is never held during a
// request to the service or while the credential file is written. Stop (or
// the destructor) cancels and joins the announce loop and the link poll
// tasks; the client must outlive every handler and middleware it was given
// to.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/time.h"
#include "httpclient/httpclient.h"
#include "server/access/auth_middleware.h"
#include "server/http/http.h"

namespace orvane::accounts {

// One identity hint of a pending invitation.
struct ServerInvitationHint {
  std::string email;
  std::string steamId;
};
void WriteJSON(base::JsonWriter& w, const ServerInvitationHint& v);

// Who may use this server, as the service is told.
struct ServerAccessProjection {
  std::vector<std::string> accountIds;  // ascending, distinct
  std::vector<ServerInvitationHint> invitations;
};
void WriteJSON(base::JsonWriter& w, const ServerAccessProjection& v);

struct SteamFriend {
  std::string steamId;
  std::string name;
  std::string avatarUrl;
  std::string profileUrl;
};
void WriteJSON(base::JsonWriter& w, const SteamFriend& v);
base::Error ReadJSON(const base::JsonValue& v, SteamFriend& out);

// The most recent link attempt.
struct LinkState {
  std::string code;       // what the owner approves at the service
  std::string verifyUrl;  // where to approve it
  base::Time expiresAt;
  std::string error;  // why the attempt ended without a link; "" otherwise
  bool done = false;

  bool pending(base::Time now) const { return !done && now.Before(expiresAt); }
};

// Supplies the access projection (the entry point reads the household).
using AccessProvider = std::function<base::Result<ServerAccessProjection>(const base::Context&)>;
// The server's current public origin, announced to the service.
using PublicOrigin = std::function<std::string()>;

struct Options {
  // The service's origin; without a scheme it is reached over https.
  // Plain http is accepted only for a loopback host or "localhost".
  std::string origin;
  // The credential file (account.json beside the catalogue).
  std::string tokenPath;
  // The name announced; "Orvane server" when empty.
  std::string serverName;
  std::string version;
  // Borrowed HTTP client; null: the client makes its own.
  httpclient::Client* http = nullptr;
  // Receives every log line; null: the process logger.
  std::function<void(std::string_view line)> logf;
  // The wall clock; null: base::Time::Now.
  std::function<base::Time()> now;
  // The link poll's wait between polls; null: base::SleepContext.
  std::function<base::Error(const base::Context&, base::Duration)> sleep;
  // Token validations that may reach the service per client address and
  // minute (answers from the cache do not count).
  int64_t validationsPerMinute = 30;
  // Most entries of the token-validation cache.
  std::size_t cacheCapacity = 4096;
};

// The origin as the client uses it: trimmed, one trailing "/" dropped,
// "https://" put in front unless it starts with "http://" or "https://".
std::string normalizeOrigin(std::string_view origin);

class Client final : public server::access::AccountVerifier {
 public:
  // A ready client with the stored credential loaded. Errors: "accounts:
  // empty origin", "accounts: bad origin %q: ..." (also for plain http to a
  // host that is not loopback), "accounts: empty token path".
  static base::Result<std::unique_ptr<Client>> New(Options opts);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& origin() const { return origin_; }
  // The client's wall clock (Options.now).
  base::Time now() const;
  const std::string& serverName() const { return serverName_; }

  // True while a credential is loaded.
  bool Linked() const;
  // The server's id at the service; "" until known.
  std::string ServerID() const;
  // A copy of the most recent link attempt, nullopt when none was made.
  std::optional<LinkState> Link() const;

  // Installs the provider and forgets the last synced digest.
  void ConfigureServerAccess(AccessProvider provider);
  // Forgets the last synced digest and wakes the announce loop (never
  // waits). The Server calls it after household changes.
  void RefreshServerAccess();

  // The pending link attempt, or a new one from the service (a poll task
  // then waits for the owner's approval). Errors: "accounts: link start:
  // ...", "accounts: link start decode: ...", "accounts: link start reply
  // missing code/pollToken/verifyUrl".
  base::Result<LinkState> StartLink(const base::Context& ctx);

  // Starts the announce loop in the background under ctx: announce at once
  // and after every interval (60 s unless the service names another) or
  // wake-up while linked. Runs until ctx ends or Stop; a second call does
  // nothing.
  void StartAnnounceLoop(const base::Context& ctx, PublicOrigin publicOrigin);
  // One announce with url; the service's interval when it named a positive
  // one. Does nothing while not linked.
  std::optional<base::Duration> AnnounceOnce(const base::Context& ctx, std::string_view url);

  // The account verifier of the authentication middleware: the claims of
  // an accepted token, nullopt when refused. Answers from the cache first;
  // a miss reaches the service only within the per-address limit (the
  // client address is ClientIPFrom(ctx)).
  std::optional<server::access::AccountClaims> ValidateAccountToken(
      const base::Context& ctx, std::string_view token) override;

  // The linked account's Steam friends. Errors: "Orvane account is not
  // linked", "Orvane account link was revoked" (the link is dropped),
  // "accounts: Steam friends: ...", the service's own error text.
  base::Result<std::vector<SteamFriend>> SteamFriends(const base::Context& ctx);

  // Sends the projection. Errors: "Orvane server has not announced yet",
  // "Orvane account link was revoked" (the link is dropped), "accounts:
  // server access sync: ...".
  base::Error SyncServerAccess(const base::Context& ctx, std::vector<std::string> accountIds,
                               std::vector<ServerInvitationHint> invitations);

  // Cancels and joins the announce loop and the poll tasks. Validation and
  // the routes keep working. Safe to call more than once.
  void Stop();

 private:
  struct Credential {
    std::string token;
    std::string origin;
    std::string tokenName;
    std::string serverId;
    base::Time linkedAt;
  };
  struct CacheEntry {
    bool accepted = false;
    server::access::AccountClaims claims;  // serverId: the server the token is scoped to
    base::Time exp;
    uint64_t seq = 0;  // insertion order, for evicting the oldest
  };
  struct PollTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  explicit Client(Options opts);

  void logf(std::string_view line) const;
  base::Result<httpclient::Response> send(const base::Context& ctx, httpclient::Request req,
                                          int64_t maxBytes);
  std::string url(std::string_view path) const;
  // The server's token and id under the lock ("" when unlinked).
  std::pair<std::string, std::string> tokenSnapshot() const;

  void loadCredential();
  base::Error saveCredential(const Credential& cred);
  void clearCredential();
  void rememberServerID(const std::string& id);

  void pollLink(uint64_t linkSeq, std::string pollBody, base::Duration interval,
                base::Time expiresAt);
  void finishLink(uint64_t linkSeq, std::string error);
  void announceLoop(base::Context ctx, PublicOrigin publicOrigin);
  void syncConfiguredAccess(const base::Context& ctx);

  void cacheSet(const std::string& key, CacheEntry entry);
  // Whether the token's account owns serverId.
  bool ownsServer(const base::Context& ctx, std::string_view token, std::string_view serverId);

  const std::string origin_;
  const std::string tokenPath_;
  const std::string serverName_;
  const std::string version_;
  std::unique_ptr<httpclient::Client> ownHttp_;
  httpclient::Client* hc_;
  const std::function<void(std::string_view)> logf_;
  const std::function<base::Time()> now_;
  const std::function<base::Error(const base::Context&, base::Duration)> sleep_;
  const base::Duration minPollInterval_ = std::chrono::seconds(1);
  const std::size_t cacheCapacity_;
  auth::RateLimiter limiter_;
  // Cancelled by Stop: the context of the announce loop and poll tasks.
  base::CancelableContext life_;

  mutable std::mutex mu_;
  std::optional<Credential> cred_;                 // guarded by mu_
  std::string serverID_;                           // guarded by mu_
  std::optional<LinkState> link_;                  // guarded by mu_
  uint64_t linkSeq_ = 0;                           // guarded by mu_
  std::map<std::string, CacheEntry> cache_;        // guarded by mu_
  uint64_t cacheSeq_ = 0;                          // guarded by mu_
  AccessProvider accessProvider_;                  // guarded by mu_
  std::string accessDigest_;                       // guarded by mu_
  std::vector<PollTask> polls_;                    // guarded by mu_
  std::thread announceTask_;                       // guarded by mu_
  bool stopped_ = false;                           // guarded by mu_
  base::WakeQueue<bool> kick_{1};
};

// --- routes ---

struct RouteOptions {
  // Whether userId names an enabled owner (the Steam friends route).
  std::function<base::Result<bool>(const base::Context&, std::string_view userId)> IsOwner;
  // The origins the CORS setting allows, for the link start's cross-site
  // check.
  std::vector<std::string> AllowedOrigins;
};

// Registers GET /api/account/link/start, GET /api/account/link/status and
// GET /api/account/steam/friends on mux. client must outlive mux.
base::Error RegisterRoutes(server::http::Router& mux, Client& client, RouteOptions opts);

}  // namespace orvane::accounts
