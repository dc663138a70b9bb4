// The account routes: linking from the local console and the owner's Steam
// friends. They sit on the outer multiplexer behind the authentication
// middleware, which leaves the caller in the request context.
#include <memory>
#include <string>

#include "accounts/accounts.h"
#include "base/json.h"
#include "server/http/middleware.h"
#include "server/http/reply.h"
#include "server/http/session_context.h"

namespace orvane::accounts {
namespace {

constexpr std::string_view kConsoleOnly = "account linking is restricted to the local console";

class AccountRoutes {
 public:
  AccountRoutes(Client& client, RouteOptions opts) : client_(client), opts_(std::move(opts)) {}

  // GET /api/account/link/start: it starts a link, so a page of another
  // site must not be able to trigger it through the owner's browser.
  void handleLinkStart(server::http::ResponseWriter& w, server::http::Request& r) {
    // A foreign page open in a browser on the console would pass isConsole too, so the check below
    // cannot stand in for this one.
    if (server::http::isCrossSiteRequest(r, opts_.AllowedOrigins)) {
      server::http::writeErr(w, 403, "cross-site request rejected");
      return;
    }
    if (!server::http::isConsole(r)) {
      server::http::writeErr(w, 403, kConsoleOnly);
      return;
    }
    auto link = client_.StartLink(r.ctx);
    if (!link) {
      // 502 and not 500, as the attempt failed between this server and the account service.
      server::http::writeErr(w, 502, link.error());
      return;
    }
    base::JsonWriter j;
    j.BeginObject();
    j.Member("origin", client_.origin());
    j.Member("code", link->code);
    j.Member("verifyUrl", link->verifyUrl);
    j.Member("expiresAt", link->expiresAt);
    j.EndObject();
    server::http::writeJSONText(w, 200, j.str());
  }

  // GET /api/account/link/status.
  void handleLinkStatus(server::http::ResponseWriter& w, server::http::Request& r) {
    if (!server::http::isConsole(r)) {
      server::http::writeErr(w, 403, kConsoleOnly);
      return;
    }
    const auto link = client_.Link();
    // Link() is called once, so the pending flag and the fields written below come from the same
    // result. Expiry is judged by the client's own clock, and the test on link comes first because
    // there may have been no attempt yet.
    const bool pending = link && link->pending(client_.now());
    base::JsonWriter j;
    j.BeginObject();
    j.Member("origin", client_.origin());
    j.Member("serverName", client_.serverName());
    j.Member("linked", client_.Linked());
    j.Member("serverId", client_.ServerID());
    j.Member("pending", pending);
    if (pending) {
      j.Member("code", link->code);
      j.Member("verifyUrl", link->verifyUrl);
      j.Member("expiresAt", link->expiresAt);
    } else if (link && !link->error.empty()) {
      // Reached only when the attempt is no longer pending and ended with an error. After an
      // approval, or with no attempt at all, the key is absent.
      j.Member("lastError", link->error);
    }
    j.EndObject();
    server::http::writeJSONText(w, 200, j.str());
  }

  // GET /api/account/steam/friends: the console or an owner's session.
  void handleSteamFriends(server::http::ResponseWriter& w, server::http::Request& r) {
    // The console skips the session check. Anyone else needs a session and a positive answer from
    // IsOwner; if that callback was not set, they are all refused.
    if (!server::http::isConsole(r)) {
      auto session = server::http::AuthenticatedSessionFrom(r.ctx);
      if (!session || !opts_.IsOwner) {
        server::http::writeErr(w, 403, "owner access is required");
        return;
      }
      auto owner = opts_.IsOwner(r.ctx, session->userId);
      // A failed lookup is reported as 500, so that it is not mistaken for the answer "not an
      // owner", which gives 403.
      if (!owner) {
        server::http::writeErr(w, 500, owner.error());
        return;
      }
      if (!*owner) {
        server::http::writeErr(w, 403, "owner access is required");
        return;
      }
    }
    auto friends = client_.SteamFriends(r.ctx);
    if (!friends) {
      server::http::writeErr(w, 502, friends.error());
      return;
    }
    base::JsonWriter j;
    j.BeginObject();
    j.MemberArray("friends", *friends);
    j.EndObject();
    server::http::writeJSONText(w, 200, j.str());
  }

 private:
  // Not owned. The client must outlive the router's handlers, which keep this object alive.
  Client& client_;
  const RouteOptions opts_;
};

}  // namespace

// Each handler holds a copy of the shared pointer, so the AccountRoutes object lives as long as
// any of them does. Registration stops at the first pattern the router refuses, and patterns added
// before it are not taken back.
base::Error RegisterRoutes(server::http::Router& mux, Client& client, RouteOptions opts) {
  auto routes = std::make_shared<AccountRoutes>(client, std::move(opts));
  using Method = void (AccountRoutes::*)(server::http::ResponseWriter&, server::http::Request&);
  const std::pair<std::string_view, Method> table[] = {
      {"GET /api/account/link/start", &AccountRoutes::handleLinkStart},
      {"GET /api/account/link/status", &AccountRoutes::handleLinkStatus},
      {"GET /api/account/steam/friends", &AccountRoutes::handleSteamFriends},
  };
  for (const auto& [pattern, method] : table) {
    // The init-capture copies the member pointer into the handler; the table it comes from is gone
    // once this function returns.
    auto err = mux.Handle(pattern, [routes, method = method](server::http::ResponseWriter& w,
                                                             server::http::Request& r) {
      ((*routes).*method)(w, r);
    });
    if (err) return err;
  }
  return {};
}

}  // namespace orvane::accounts
