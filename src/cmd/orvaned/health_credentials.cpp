// The health relay's broker credentials: environment, stored record or a
// new registration.
#include "cmd/orvaned/health_credentials.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "httpclient/httpclient.h"

namespace orvane::orvaned {

namespace {

const base::Error kErrBrokerOrigin = base::Error::New("health broker origin is invalid");
const base::Error kErrBrokerEnv =
    base::Error::New("health broker environment credentials are invalid");
const base::Error kErrBrokerStorage = base::Error::New("health broker storage unavailable");
const base::Error kErrBrokerRead = base::Error::New("health broker credentials could not be read");
const base::Error kErrBrokerUnavailable =
    base::Error::New("health broker registration unavailable");
const base::Error kErrBrokerRejected = base::Error::New("health broker registration rejected");
const base::Error kErrBrokerInvalid =
    base::Error::New("health broker registration response is invalid");
const base::Error kErrBrokerStore =
    base::Error::New("health broker credentials could not be stored");

bool brokerLowerHex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A text member of obj: absent reads "", anything but text fails.
bool brokerTextMember(const base::JsonObject& obj, std::string_view key, std::string& out) {
  const base::JsonValue* v = obj.if_contains(key);
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

// The stored record, when it is exactly one object of the record's members
// issued for origin with well-formed credentials.
std::optional<HealthBrokerCreds> decodeBrokerRecord(std::string_view text,
                                                    std::string_view origin) {
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const base::JsonObject& obj = parsed->get_object();
  for (const auto& member : obj) {
    const std::string_view key = member.key();
    if (key != "origin" && key != "id" && key != "secret") return std::nullopt;
  }
  std::string recOrigin;
  HealthBrokerCreds c;
  if (!brokerTextMember(obj, "origin", recOrigin) || !brokerTextMember(obj, "id", c.id) ||
      !brokerTextMember(obj, "secret", c.secret)) {
    return std::nullopt;
  }
  if (recOrigin != origin || !validHealthBrokerID(c.id) || !validHealthBrokerSecret(c.secret)) {
    return std::nullopt;
  }
  return c;
}

std::string encodeBrokerRecord(std::string_view origin, const HealthBrokerCreds& c) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("origin");
  w.String(origin);
  w.Key("id");
  w.String(c.id);
  w.Key("secret");
  w.String(c.secret);
  w.EndObject();
  return w.str();
}

}  // namespace

bool validHealthBrokerID(std::string_view id) { return brokerLowerHex(id, 12); }
bool validHealthBrokerSecret(std::string_view secret) { return brokerLowerHex(secret, 48); }

base::Result<HealthBrokerCredentialSource::Prepared> HealthBrokerCredentialSource::prepare(
    std::string_view origin) const {
  Prepared p;
  auto normalized = opts_.normalizeOrigin ? opts_.normalizeOrigin(origin)
                                          : base::Result<std::string>(kErrBrokerOrigin);
  if (!normalized) return kErrBrokerOrigin;
  p.origin = std::move(*normalized);
  const auto env = [&](const char* name) {
    std::optional<std::string> v = opts_.env ? opts_.env(name) : std::nullopt;
    return v ? std::string(base::TrimSpace(*v)) : std::string();
  };
  HealthBrokerCreds fromEnv{env("QUORVEX_HEALTH_ID"), env("QUORVEX_HEALTH_SECRET")};
  if (!fromEnv.id.empty() || !fromEnv.secret.empty()) {
    if (!validHealthBrokerID(fromEnv.id) || !validHealthBrokerSecret(fromEnv.secret)) {
      return kErrBrokerEnv;
    }
    p.fromEnv = std::move(fromEnv);
    return p;
  }
  if (opts_.store == nullptr) return kErrBrokerStorage;
  return p;
}

base::Result<std::optional<HealthBrokerCreds>> HealthBrokerCredentialSource::storedLocked(
    const base::Context& ctx, std::string_view origin) {
  auto text = opts_.store->settings().GetSetting(ctx, kHealthBrokerCredentialSetting);
  if (!text) return kErrBrokerRead;
  if (text->empty()) return std::optional<HealthBrokerCreds>();
  return decodeBrokerRecord(*text, origin);
}

base::Result<HealthBrokerCreds> HealthBrokerCredentialSource::registerLocked(
    const base::Context& ctx, std::string_view origin) {
  if (opts_.client == nullptr) return kErrBrokerUnavailable;
  httpclient::Request req;
  req.method = "POST";
  req.url = std::string(origin) + "/api/broker/register";
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = "{}";
  // One byte beyond the cap tells a longer answer apart; the rest is not
  // kept.
  std::string body;
  auto head = opts_.client->Do(ctx, req, [&](std::string_view chunk) {
    const std::size_t room = kMaxHealthBrokerAnswerBytes + 1 - body.size();
    body.append(chunk.substr(0, std::min(room, chunk.size())));
    return base::Error();
  });
  if (!head) return kErrBrokerUnavailable;
  if (head->status != 200) return kErrBrokerRejected;
  if (body.size() > kMaxHealthBrokerAnswerBytes) return kErrBrokerInvalid;
  auto parsed = base::ParseJson(body);
  if (!parsed || !parsed->is_object()) return kErrBrokerInvalid;
  HealthBrokerCreds c;
  const base::JsonObject& obj = parsed->get_object();
  if (!brokerTextMember(obj, "id", c.id) || !brokerTextMember(obj, "secret", c.secret)) {
    return kErrBrokerInvalid;
  }
  c.id = std::string(base::TrimSpace(c.id));
  c.secret = std::string(base::TrimSpace(c.secret));
  if (!validHealthBrokerID(c.id) || !validHealthBrokerSecret(c.secret)) return kErrBrokerInvalid;
  if (opts_.store->settings().SetSettings(
          ctx, {{std::string(kHealthBrokerCredentialSetting), encodeBrokerRecord(origin, c)}})) {
    return kErrBrokerStore;
  }
  return c;
}

base::Result<HealthBrokerCreds> HealthBrokerCredentialSource::lookup(
    const base::Context& ctx, std::string_view origin, const HealthBrokerCreds* rejected) {
  auto p = prepare(origin);
  if (!p) return p.error();
  if (p->fromEnv) return *p->fromEnv;
  std::lock_guard lock(mu_);
  auto stored = storedLocked(ctx, p->origin);
  if (!stored) return stored.error();
  // After a refusal the stored pair counts only when another caller has
  // already replaced the refused one.
  if (*stored && (rejected == nullptr || (*stored)->id != rejected->id ||
                  (*stored)->secret != rejected->secret)) {
    return **stored;
  }
  return registerLocked(ctx, p->origin);
}

base::Result<HealthBrokerCreds> HealthBrokerCredentialSource::healthBrokerCreds(
    const base::Context& ctx, std::string_view origin) {
  return lookup(ctx, origin, nullptr);
}

base::Result<HealthBrokerCreds> HealthBrokerCredentialSource::refreshHealthBrokerCreds(
    const base::Context& ctx, std::string_view origin, std::string_view rejectedId,
    std::string_view rejectedSecret) {
  const HealthBrokerCreds rejected{std::string(base::TrimSpace(rejectedId)),
                                   std::string(base::TrimSpace(rejectedSecret))};
  return lookup(ctx, origin, &rejected);
}

}  // namespace orvane::orvaned
