// The live hub's clients, their subscriptions and the fan-out of frames.
#include "server/live/live_hub.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "server/http/middleware.h"
#include "server/http/reply.h"

namespace orvane::server::live {

using access::MemberFrameAccess;
using http::CallerIdentity;
using http::CallerIdentityFrom;
using http::CallerMatch;
using http::Readmission;
using http::Request;
using http::ResponseWriter;
using http::WebSocketConn;
using http::WebSocketHandler;

// One accepted connection. It is registered before its upgrade is
// answered, so conn is set later, once the WebSocket opens; until then the
// client has no topics and gets no frames.
struct Hub::Client final : ZoneClient {
  Client(Filter f, bool zones, CallerIdentity caller, bool isMember)
      : filter(std::move(f)), allowZones(zones), who(std::move(caller)), member(isMember) {}

  void subscribe(const std::vector<std::string>& names) {
    std::unique_lock lk(mu);
    for (const auto& name : names) {
      if (!name.empty()) topics.insert(name);
    }
  }
  void unsubscribe(const std::vector<std::string>& names) {
    std::unique_lock lk(mu);
    for (const auto& name : names) topics.erase(name);
  }
  bool subscribed(std::string_view topic) const {
    std::shared_lock lk(mu);
    return topics.find(topic) != topics.end();
  }
  // The connection once open; null before.
  std::shared_ptr<WebSocketConn> connection() const {
    std::lock_guard lk(connMu);
    return conn;
  }
  // Keeps the opened connection; false (and the connection ended at once)
  // when the client was torn down before it opened.
  bool attach(std::shared_ptr<WebSocketConn> opened) {
    bool gone = false;
    {
      std::lock_guard lk(connMu);
      conn = opened;
      gone = torndown.load();
    }
    if (gone) opened->CloseNow();
    return !gone;
  }
  // The tear-down, once whoever comes first asks: the connection ends at
  // once, without a closing handshake (or as soon as it opens).
  void closeOnce() {
    std::shared_ptr<WebSocketConn> open;
    {
      std::lock_guard lk(connMu);
      if (torndown.exchange(true)) return;
      open = conn;
    }
    if (open) open->CloseNow();
  }

  mutable std::mutex connMu;
  std::shared_ptr<WebSocketConn> conn;  // guarded by connMu
  // Set under connMu, read without it.
  std::atomic<bool> torndown{false};
  mutable std::shared_mutex mu;
  std::set<std::string, std::less<>> topics;  // guarded by mu; exact names
  const Filter filter;
  const bool allowZones;
  const CallerIdentity who;
  const bool member;  // served filtered
};

// Held by the WebSocket's callbacks of a registered client: once they are
// gone (the connection ended, or the upgrade was never answered), a client
// that never opened leaves the hub as well.
struct Hub::Registration {
  Registration(Hub& h, std::shared_ptr<Client> c) : hub(h), client(std::move(c)) {}
  ~Registration() {
    if (!client->connection()) hub.drop(client);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  Hub& hub;
  const std::shared_ptr<Client> client;
};

namespace {

constexpr std::string_view kAtCapacity = "server at capacity";
constexpr int kCloseTryAgainLater = 1013;

// Go-style quoting of a text for the Origin refusal.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch == 0x7f) {
      out += fmt::format("\\x{:02x}", ch);
    } else {
      out += static_cast<char>(ch);
    }
  }
  out += '"';
  return out;
}

// Our JSON writer writes numbers that are not finite as null; a frame
// holding one would tell subscribers something that was never published.
base::Error checkEncodable(const base::JsonValue& v) {
  if (v.is_double()) {
    const double d = v.get_double();
    if (std::isnan(d)) return base::Error::New("json: unsupported value: NaN");
    if (std::isinf(d))
      return base::Error::New(d > 0 ? "json: unsupported value: +Inf"
                                    : "json: unsupported value: -Inf");
    return {};
  }
  if (v.is_array()) {
    for (const auto& item : v.get_array()) {
      if (auto err = checkEncodable(item)) return err;
    }
  } else if (v.is_object()) {
    for (const auto& member : v.get_object()) {
      if (auto err = checkEncodable(member.value())) return err;
    }
  }
  return {};
}

// The inbound message; every member is optional.
struct ClientMessage {
  std::vector<std::string> subscribe;
  std::vector<std::string> unsubscribe;
  std::optional<ZoneRegistration> zone;
  std::optional<ZoneRegistration> registerZone;
  std::optional<base::JsonObject> nowPlaying;
};

// A list of texts, or an error when the member has another type.
base::Error readTexts(const base::JsonObject& obj, std::string_view key,
                      std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return {};
  if (!it->value().is_array()) return base::errorf("member {} is not a list", key);
  for (const auto& item : it->value().get_array()) {
    if (!item.is_string()) return base::errorf("member {} holds a non-text", key);
    out.emplace_back(item.get_string());
  }
  return {};
}

base::Error readZone(const base::JsonObject& obj, std::string_view key,
                     std::optional<ZoneRegistration>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return {};
  ZoneRegistration z;
  if (auto err = ReadJSON(it->value(), z)) return err;
  out = std::move(z);
  return {};
}

base::Error readObject(const base::JsonObject& obj, std::string_view key,
                       std::optional<base::JsonObject>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return {};
  if (!it->value().is_object()) return base::errorf("member {} is not an object", key);
  out = it->value().get_object();
  return {};
}

// The message, or nullopt when it is not JSON of that shape (a message with
// any member of the wrong type is ignored as a whole).
std::optional<ClientMessage> decodeClientMessage(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& obj = parsed->get_object();
  ClientMessage m;
  if (readTexts(obj, "subscribe", m.subscribe) || readTexts(obj, "unsubscribe", m.unsubscribe) ||
      readZone(obj, "zone", m.zone) || readZone(obj, "registerZone", m.registerZone) ||
      readObject(obj, "nowPlaying", m.nowPlaying)) {
    return std::nullopt;
  }
  return m;
}

// The member's text value trimmed, "" when absent or not a text.
std::string trimmedText(const base::JsonObject& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->value().is_string()) return "";
  return std::string(base::TrimSpace(std::string_view(it->value().get_string())));
}

}  // namespace

bool memberWSFrameAllowed(const base::Context& ctx, MemberFrameAccess* access,
                          std::string_view userId, std::string_view topic,
                          const base::JsonValue& data) {
  if (topic != "progress" || access == nullptr) return false;
  auto reach = access->PolicyReach(ctx, userId);
  // The filter stays bound to its connection: a member who now sees every
  // library is served unfiltered only on a new connection.
  if (!reach || *reach != MemberFrameAccess::Reach::kSome) return false;
  if (!data.is_object()) return false;
  const std::string entityId = trimmedText(data.get_object(), "entityId");
  const std::string profileId = trimmedText(data.get_object(), "profileId");
  if (entityId.empty() || profileId.empty()) return false;
  auto owner = access->ProfileOwner(ctx, profileId);
  if (!owner || !owner->has_value() || **owner != userId) return false;
  auto visible = access->EntityVisible(ctx, userId, entityId);
  return visible && *visible;
}

bool ownerWSFrameAllowed(const base::Context& ctx, MemberFrameAccess* access,
                         std::string_view userId) {
  if (access == nullptr) return false;
  auto reach = access->PolicyReach(ctx, userId);
  return reach && *reach == MemberFrameAccess::Reach::kAll;
}

Hub::Filter Hub::OwnerFilter(MemberFrameAccess* access, std::string userId) {
  return [access, userId = std::move(userId)](const base::Context& ctx, std::string_view,
                                              const base::JsonValue&) {
    return ownerWSFrameAllowed(ctx, access, userId);
  };
}

Hub::Filter Hub::MemberFilter(MemberFrameAccess* access, std::string userId) {
  return [access, userId = std::move(userId)](const base::Context& ctx, std::string_view topic,
                                              const base::JsonValue& data) {
    return memberWSFrameAllowed(ctx, access, userId, topic, data);
  };
}

void Hub::HandlerFiltered(ResponseWriter& w, Request& r, Filter filter, bool allowZones,
                          Readmission readmit) {
  // Only a page of this server's own origin may read the frames: another
  // host, and also another port or scheme of the same host (a page served
  // by another local program), is refused.
  if (isForeignOrigin(r, {})) {
    writePlainError(w, 403,
                    fmt::format("request Origin {} is not authorized for Host {}",
                                quote(r.headers.Get("Origin")), quote(r.host)));
    return;
  }
  const bool member = static_cast<bool>(filter) && !allowZones;
  auto client = std::make_shared<Client>(std::move(filter), allowZones, CallerIdentityFrom(r.ctx),
                                         member);
  notify("registering");
  const bool registered = registerClient(client);
  std::shared_ptr<Registration> registration;
  if (registered) {
    registration = std::make_shared<Registration>(*this, client);
    // Asked only now that CloseCallers can find the client (see the
    // header): whatever took the access away before is seen here.
    if (auto refusal = readmit ? readmit(r.ctx) : std::nullopt) {
      drop(client);
      writeErr(w, refusal->status, refusal->message);
      return;
    }
    notify("admitted");
  }
  WebSocketHandler ws;
  ws.options.maxMessageBytes = kReadLimitBytes;
  ws.options.maxQueuedMessages = kSendQueueFrames;
  ws.options.writeTimeout = kWriteTimeout;
  // The callbacks run on the connection's I/O thread. The connection's
  // life is its own: it ends with the client, a failed or timed-out write,
  // an eviction or the server's shutdown, never with the request.
  ws.onOpen = [this, client, registration](std::shared_ptr<WebSocketConn> conn) {
    if (!registration) {
      conn->Close(kCloseTryAgainLater, std::string(kAtCapacity));
      notify("refused");
      return;
    }
    // A client evicted before it opened ends here, before any frame.
    if (client->attach(std::move(conn))) notify("registered");
  };
  ws.onText = [this, client, registration](std::string_view text) {
    applyClientMessage(client, text);
    notify("message");
  };
  ws.onEnd = [this, client, registration] { evict(client); };
  if (auto err = w.UpgradeWebSocket(std::move(ws))) writeErr(w, 500, err);
}

bool Hub::registerClient(const std::shared_ptr<Client>& c) {
  std::unique_lock lk(mu_);
  if (closed_ || clients_.size() >= kMaxClients) return false;
  // One caller's connections must not crowd out everybody else's; the
  // console is never counted.
  if (!c->who.console) {
    std::size_t session = 0, user = 0, members = 0;
    for (const auto& other : clients_) {
      if (other->who.console) continue;
      if (!c->who.sessionId.empty() && other->who.sessionId == c->who.sessionId) ++session;
      if (other->member) {
        ++members;
        if (!c->who.userId.empty() && other->who.userId == c->who.userId) ++user;
      }
    }
    if (session >= kMaxClientsPerSession) return false;
    if (c->member && (user >= kMaxClientsPerUser || members >= kMaxMemberClients)) return false;
  }
  clients_.insert(c);
  return true;
}

void Hub::evict(const std::shared_ptr<Client>& c) {
  bool removed = false;
  {
    std::unique_lock lk(mu_);
    removed = clients_.erase(c) > 0;
  }
  // Torn down before its zone goes: a registration racing in from the
  // client's own thread then sees the tear-down and takes its zone back.
  c->closeOnce();
  zones_.unregisterClient(c.get());
  if (removed) notify("evicted");
}

void Hub::drop(const std::shared_ptr<Client>& c) {
  std::unique_lock lk(mu_);
  clients_.erase(c);
}

void Hub::CloseAll() {
  std::set<std::shared_ptr<Client>> taken;
  {
    std::unique_lock lk(mu_);
    closed_ = true;
    taken.swap(clients_);
  }
  for (const auto& c : taken) {
    zones_.unregisterClient(c.get());
    c->closeOnce();
    notify("evicted");
  }
}

std::size_t Hub::CloseCallers(const CallerMatch& match) {
  std::vector<std::shared_ptr<Client>> matched;
  {
    std::shared_lock lk(mu_);
    for (const auto& c : clients_) {
      if (match.matches(c->who)) matched.push_back(c);
    }
  }
  for (const auto& c : matched) evict(c);
  return matched.size();
}

std::size_t Hub::ClientCount() const {
  std::shared_lock lk(mu_);
  return clients_.size();
}

void Hub::Publish(std::string_view topic, const base::JsonValue& data) {
  std::vector<std::shared_ptr<Client>> targets;
  {
    std::shared_lock lk(mu_);
    for (const auto& c : clients_) {
      if (c->subscribed(topic)) targets.push_back(c);
    }
  }
  if (targets.empty()) return;
  if (auto err = checkEncodable(data)) {
    base::Logf("ws: marshal frame topic={}: {}", topic, err);
    return;
  }
  // Encoded once for every subscriber; data keeps its publisher's member
  // order.
  base::JsonWriter j;
  j.BeginObject();
  j.Member("topic", topic);
  j.Key("data");
  j.ValueOrdered(data);
  j.EndObject();
  const std::string frame = j.Take();
  const base::Context ctx = base::Context::Background();
  for (const auto& c : targets) {
    auto conn = c->connection();
    if (!conn || (c->filter && !c->filter(ctx, topic, data))) continue;
    // A full queue means the client has not taken 64 frames: it is dropped
    // rather than waited for.
    if (!conn->SendText(frame)) evict(c);
  }
}

void Hub::applyClientMessage(const std::shared_ptr<Client>& c, std::string_view text) {
  auto m = decodeClientMessage(text);
  if (!m) return;
  if (!m->subscribe.empty()) c->subscribe(m->subscribe);
  if (!m->unsubscribe.empty()) c->unsubscribe(m->unsubscribe);
  // Zone members are obeyed only for callers that see every library; no
  // acknowledgement is ever sent for them.
  if (!c->allowZones) return;
  for (const auto* reg : {&m->zone, &m->registerZone}) {
    if (!*reg) continue;
    auto zone =
        zones_.Register(c, (*reg)->id, (*reg)->name, (*reg)->capabilities, (*reg)->nowPlaying);
    if (!zone) base::Logf("ws: zone registration: {}", zone.error());
  }
  // A player that only says what it plays still becomes a zone, under a
  // generated ID.
  if (m->nowPlaying && !zones_.UpdateNowPlaying(c.get(), *m->nowPlaying)) {
    auto zone = zones_.Register(c, "", "", {}, *m->nowPlaying);
    if (!zone) base::Logf("ws: zone now-playing registration: {}", zone.error());
  }
  // evict may have run on another thread meanwhile (see there).
  if (c->torndown) zones_.unregisterClient(c.get());
}

Hub::ZoneSend Hub::SendZoneCommand(std::string_view zoneId, const ZoneCommand& cmd) {
  ZoneSend out;
  auto target = zones_.target(zoneId);
  if (!target) return out;
  out.found = true;
  out.zone = std::move(target->zone);
  base::JsonWriter j;
  j.BeginObject();
  j.Member("topic", "zone.command");
  j.Member("data", cmd);
  j.EndObject();
  // Only the hub's own clients are ever registered as zone owners.
  auto owner = std::static_pointer_cast<Client>(target->client);
  if (auto conn = owner->connection(); conn && conn->SendText(j.Take())) {
    out.delivered = true;
    return out;
  }
  evict(owner);
  return out;
}

}  // namespace orvane::server::live
