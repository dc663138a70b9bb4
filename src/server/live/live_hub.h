// The live hub: the server's one push channel to clients. Clients open a
// WebSocket at GET /ws, name the topics they want, and receive every value
// published on those topics as a text message holding the JSON object
// {"topic": ..., "data": ...}. Publishers never wait for a client: each
// client has a bounded queue in the HTTP adapter, and a client whose queue
// is full when a frame comes is dropped.
//
// Thread safety: every public call is safe from any thread. mu_ guards the
// client set and the closed flag; each client's own lock guards its topics
// and is taken inside mu_ (shared) while publishing, never the other way
// round. Filters run outside every hub lock, on the publisher's thread.
// The zone registry's lock is taken only after mu_ has been released. The
// connection callbacks run on the HTTP adapter's I/O threads and never
// wait for more than these locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "server/access/member_frame_access.h"
#include "server/http/http.h"
#include "server/http/session_context.h"
#include "server/kernel/services.h"
#include "server/live/zones.h"

namespace orvane::server::live {

// True when a member's connection may receive the frame: only "progress"
// frames, while the member's policy reaches some but not every library (a
// member who now sees everything needs a new, unfiltered connection), whose
// data names a profileId of the member's own and a visible entityId (both
// texts, trimmed, not empty). Every failed lookup refuses, and so does a
// null access.
bool memberWSFrameAllowed(const base::Context& ctx, access::MemberFrameAccess* access,
                          std::string_view userId, std::string_view topic,
                          const base::JsonValue& data);

// True when a connection that was opened with access to every library may
// receive a frame: the user's policy, built afresh, still reaches every
// library. Every failed lookup refuses, and so does a null access.
bool ownerWSFrameAllowed(const base::Context& ctx, access::MemberFrameAccess* access,
                         std::string_view userId);

class Hub final : public LiveHub {
 public:
  static constexpr std::size_t kMaxClients = 256;
  // No caller but the local console may hold more than this many
  // connections of one session.
  static constexpr std::size_t kMaxClientsPerSession = 8;
  // Nor may the filtered connections of one user exceed this.
  static constexpr std::size_t kMaxClientsPerUser = 32;
  // All filtered (member) connections together stay below this, so that
  // the rest of kMaxClients is always there for callers that see every
  // library.
  static constexpr std::size_t kMaxMemberClients = kMaxClients - 64;
  static constexpr std::size_t kSendQueueFrames = 64;
  static constexpr std::size_t kReadLimitBytes = 65536;
  static constexpr std::chrono::seconds kWriteTimeout{10};

  // A connection's frame filter: true delivers the frame. Called on the
  // publisher's thread with a background context.
  using Filter = std::function<bool(const base::Context& ctx, std::string_view topic,
                                    const base::JsonValue& data)>;

  Hub() = default;
  // The HTTP server that serves the hub's connections must be shut down
  // before the hub is destroyed.
  ~Hub() override = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Delivers data on topic to every registered client subscribed to it
  // whose filter admits it. A value that cannot be encoded (a number that
  // is not finite) is logged and sent to nobody. Never waits for a client.
  void Publish(std::string_view topic, const base::JsonValue& data) override;
  // Marks the hub closed and drops every client at once (no closing
  // handshake); later connections are closed with 1013 "server at
  // capacity".
  void CloseAll() override;

  // Serves GET /ws for a caller the route has admitted: refuses with 403 an
  // Origin that is not the request's own origin (scheme, host and port; see
  // isForeignOrigin), else hands the connection to a WebSocket served by
  // this hub. filter may be empty (all frames pass); allowZones says
  // whether the client's zone members are obeyed. The caller in the
  // request's context is kept with the connection: its session, user and
  // device count against the caps above and CloseCallers finds it by them.
  // A connection with a filter counts as a member's.
  //
  // The connection is registered before the upgrade is answered, and then
  // readmit (when set) is asked whether the caller's access still holds;
  // a refusal is answered instead of the upgrade. Every revocation changes
  // the access first and then calls CloseCallers, so one that the route's
  // own check missed is seen either by readmit or, once the connection is
  // registered, by CloseCallers: a revoked caller never gets a frame after
  // its revocation was answered. Until the upgrade is answered the
  // connection gets no frames; torn down meanwhile, it is closed as soon
  // as it opens.
  void HandlerFiltered(http::ResponseWriter& w, http::Request& r, Filter filter, bool allowZones,
                       http::Readmission readmit = nullptr);

  // Drops every client whose caller matches at once (no closing
  // handshake), as an eviction; gives how many.
  std::size_t CloseCallers(const http::CallerMatch& match);

  // The filter of a member's connection (memberWSFrameAllowed bound to the
  // user). access is borrowed and must outlive the connection; null
  // refuses every frame.
  static Filter MemberFilter(access::MemberFrameAccess* access, std::string userId);
  // The filter of a connection opened with access to every library by a
  // session (ownerWSFrameAllowed bound to the user); the same borrowing.
  static Filter OwnerFilter(access::MemberFrameAccess* access, std::string userId);

  // Registered clients now.
  std::size_t ClientCount() const;

  // The playback zones of the clients; made with the hub, never replaced.
  ZoneRegistry& zones() { return zones_; }
  // What sending a command to a zone came to: the zone as it was looked up
  // (when found) and whether the command was queued for its owner.
  struct ZoneSend {
    std::optional<Zone> zone;
    bool found = false;
    bool delivered = false;
  };
  // Puts a "zone.command" frame with cmd into the queue of the connection
  // that owns zoneId, whatever it subscribed to. An owner whose queue is
  // full is evicted (and its zone goes); the command is then not delivered.
  ZoneSend SendZoneCommand(std::string_view zoneId, const ZoneCommand& cmd);

  // Test seam: told of every connection about to be registered
  // ("registering", on the request's thread, before the registration and
  // the readmission), one registered and readmitted whose upgrade is about
  // to be answered ("admitted"), every opened connection ("registered", or
  // "refused" when the hub had no room for it), every inbound text message
  // once applied ("message") and every eviction ("evicted"), on the thread
  // where it happened. The observer may act there (a test revokes a
  // caller at one of these points). Set before serving.
  void setObserverForTest(std::function<void(std::string_view event)> observer) {
    observer_ = std::move(observer);
  }

 private:
  struct Client;
  struct Registration;

  bool registerClient(const std::shared_ptr<Client>& c);
  // Takes a client off the hub: evict tears it down and reports it, drop
  // only removes one that never opened.
  void evict(const std::shared_ptr<Client>& c);
  void drop(const std::shared_ptr<Client>& c);
  void applyClientMessage(const std::shared_ptr<Client>& c, std::string_view text);
  void notify(std::string_view event) const {
    if (observer_) observer_(event);
  }

  mutable std::shared_mutex mu_;
  std::set<std::shared_ptr<Client>> clients_;  // guarded by mu_
  bool closed_ = false;                        // guarded by mu_
  // Its own lock, never taken while mu_ is held.
  ZoneRegistry zones_;
  std::function<void(std::string_view)> observer_;
};

}  // namespace orvane::server::live
