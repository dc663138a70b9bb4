// Health, modes, status and the client reports of streaming clients
// (heartbeats and playback events).
#include "server/routes/routes_health.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "base/time.h"
#include "core/mode.h"
#include "graph/storage_health.h"
#include "graph/store.h"
#include "modes/registry.h"
#include "server/http/reply.h"
#include "server/http/stats.h"

namespace orvane::server::routes {

using http::Request;
using http::ResponseWriter;
using http::Router;
using http::writeErr;
using http::writeJSONText;

namespace {

// Used twice for one report: as the cap handed to Request::Body and again when the text is cut
// before parsing.
constexpr std::size_t kMaxReportBody = 8192;
constexpr int64_t kDefaultStreamKbps = 320;

std::string nowText() { return base::Time::Now().UTC().FormatRFC3339Nano(); }

// One member a report body may carry and where its value goes.
struct BodyField {
  // Compared byte for byte with the JSON member name, so case matters.
  std::string_view name;
  // The pointer's type decides which JSON kind is accepted. It points at a variable of the calling
  // handler, which must outlive the decoding.
  std::variant<std::string*, bool*, double*> target;
};

// Reads one JSON object from at most the first 8192 bytes of body into
// fields. Unknown members, values of the wrong kind, text that is not JSON
// and a value still incomplete after 8192 bytes are refused; null leaves a
// member as it was.
bool decodeReportBody(std::string_view body, std::initializer_list<BodyField> fields) {
  // The cut is made here as well, so the limit holds whatever length of text is passed in. An
  // object whose closing brace lies past byte 8192 is incomplete and refused.
  std::string_view data = body.substr(0, std::min(body.size(), kMaxReportBody));
  base::JsonValue value;
  try {
    auto parsed = base::ParseJsonPrefix(data);
    if (!parsed) return false;
    value = std::move(*parsed);
  } catch (const std::exception&) {
    // A parser exception ends as an ordinary refusal, so the client gets a 400 and nothing escapes
    // the handler from here.
    return false;
  }
  // A body that is just null succeeds with every field at its default. Both handlers then answer
  // 400 "missing key" rather than "bad request body".
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  // Targets are written as members are met, so a refusal halfway leaves the earlier ones changed.
  // Callers must not use the fields after false.
  for (const auto& member : value.get_object()) {
    const BodyField* field = nullptr;
    for (const auto& f : fields) {
      if (f.name == std::string_view(member.key())) field = &f;
    }
    // This comes before the null test, so an unknown member is refused even when its value is
    // null.
    if (field == nullptr) return false;
    const auto& v = member.value();
    if (v.is_null()) continue;
    // Kinds are matched strictly, without conversion: "true" in quotes does not fill a bool, nor
    // "12" in quotes a number.
    if (auto* s = std::get_if<std::string*>(&field->target)) {
      if (!v.is_string()) return false;
      **s = std::string(v.get_string());
    } else if (auto* b = std::get_if<bool*>(&field->target)) {
      if (!v.is_bool()) return false;
      **b = v.get_bool();
    } else if (auto* d = std::get_if<double*>(&field->target)) {
      // Integers and fractions both pass, so latMs may be 12 or 12.5. The kind is tested before
      // converting because this loop runs outside the try block above.
      if (!v.is_number()) return false;
      **d = v.to_number<double>();
    }
  }
  return true;
}

// decodeReportBody that answers 400 "bad request body" itself on failure.
bool decodeCapped(ResponseWriter& w, Request& r, std::initializer_list<BodyField> fields) {
  // False means the answer has already been written, so the caller must return without writing
  // another.
  if (decodeReportBody(r.Body(kMaxReportBody), fields)) return true;
  writeErr(w, 400, "bad request body");
  return false;
}

void writeOK(ResponseWriter& w) { writeJSONText(w, 200, R"({"ok":true})"); }

void status(const InfraDeps& deps, ResponseWriter& w) {
  // Computed in this order (Health removes inactive clients first), written
  // with the keys sorted.
  std::string health, latency, roster;
  int64_t totalUnique = 0;
  if (deps.Tracker != nullptr) {
    // Without a Live callback the stream counts as live.
    bool live = deps.Live ? deps.Live() : true;
    // A bitrate of zero or below counts as not configured: 0 gives 320, while 128 is used as it
    // is.
    int64_t kbps = deps.StreamBitrateKbps > 0 ? deps.StreamBitrateKbps : kDefaultStreamKbps;
    health = base::ToJSON(deps.Tracker->Health(live, kbps));
    latency = base::ToJSON(deps.Tracker->LatencySpread());
    base::JsonWriter rw;
    rw.BeginArray();
    // Read after Health, so clients it has just removed are not listed. With no clients the text
    // is an empty array.
    for (const auto& c : deps.Tracker->Roster()) rw.Write(c);
    rw.EndArray();
    roster = rw.Take();
    totalUnique = deps.Tracker->TotalUnique();
  }
  base::JsonWriter j;
  j.BeginObject();
  // The pieces are already JSON text, so they go in through Raw, each right after its Key. The
  // tracker test is repeated further down because the sorted key order puts "ok" and "time"
  // between the tracker's members; without a tracker only ok, time and version remain.
  if (deps.Tracker != nullptr) {
    j.Key("health");
    j.Raw(health);
    j.Key("latency");
    j.Raw(latency);
  }
  j.Member("ok", true);
  if (deps.Tracker != nullptr) {
    j.Key("roster");
    j.Raw(roster);
  }
  j.Member("time", nowText());
  if (deps.Tracker != nullptr) j.Member("totalUnique", totalUnique);
  j.Member("version", deps.Version);
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

void heartbeat(const InfraDeps& deps, ResponseWriter& w, Request& r) {
  // Tested before the body is read, so even a malformed report gets 503 when there is no tracker.
  if (deps.Tracker == nullptr) {
    writeErr(w, 503, "stats disabled");
    return;
  }
  std::string key, platform, delivery, name;
  bool stalled = false, paused = false, hasLat = false;
  double latMs = 0, rate = 0, bufS = 0;
  if (!decodeCapped(w, r,
                    {{"key", &key},
                     {"stalled", &stalled},
                     {"paused", &paused},
                     {"latMs", &latMs},
                     {"hasLat", &hasLat},
                     {"platform", &platform},
                     {"delivery", &delivery},
                     {"rate", &rate},
                     {"bufS", &bufS},
                     {"name", &name}})) {
    return;
  }
  if (key.empty()) {
    writeErr(w, 400, "missing key");
    return;
  }
  deps.Tracker->Heartbeat(key, stalled, paused, hasLat, platform, latMs);
  // A member left out looks the same as one sent as 0 or empty. One value that differs is enough
  // to pass on all three: a rate of 1 alone also sends an empty delivery and a bufS of 0.
  if (!delivery.empty() || rate != 0 || bufS != 0) deps.Tracker->Debug(key, delivery, rate, bufS);
  // The address as the connection gives it, up to its port; IPv6 brackets
  // stay.
  std::string_view addr = r.remoteAddr;
  // The last colon is taken because an IPv6 address has colons of its own. Text without a colon is
  // kept whole.
  if (auto colon = addr.rfind(':'); colon != std::string_view::npos) addr = addr.substr(0, colon);
  if (!addr.empty() || !name.empty()) deps.Tracker->Meta(key, addr, name);
  writeOK(w);
}

void clientEvent(const InfraDeps& deps, ResponseWriter& w, Request& r) {
  if (deps.Tracker == nullptr) {
    writeErr(w, 503, "stats disabled");
    return;
  }
  std::string key, event, mediaType, entityId, trackId, sessionId, playMethod, protocol, stage,
      code, message;
  if (!decodeCapped(w, r,
                    {{"key", &key},
                     {"event", &event},
                     {"mediaType", &mediaType},
                     {"entityId", &entityId},
                     {"trackId", &trackId},
                     {"sessionId", &sessionId},
                     {"playMethod", &playMethod},
                     {"protocol", &protocol},
                     {"stage", &stage},
                     {"code", &code},
                     {"message", &message}})) {
    return;
  }
  if (key.empty()) {
    writeErr(w, 400, "missing key");
    return;
  }
  // Limits are in bytes, not characters, and inclusive: a key of 128 bytes passes, one of 129 is
  // refused. The table holds pointers, so the texts are not copied.
  const std::pair<const std::string*, std::size_t> limits[] = {
      {&key, 128},     {&event, 32},      {&mediaType, 16},  {&entityId, 128},
      {&trackId, 128}, {&sessionId, 128}, {&playMethod, 32}, {&protocol, 16},
      {&stage, 64},    {&code, 64},       {&message, 512},
  };
  for (const auto& [text, limit] : limits) {
    if (text->size() > limit) {
      writeErr(w, 400, "event field too long");
      return;
    }
  }
  // Checked after the lengths, so a report with no event and an overlong message is answered with
  // "event field too long".
  if (event.empty()) {
    writeErr(w, 400, "missing event");
    return;
  }
  // Each accepted event also counts as a heartbeat, stalled only for exactly "stall" or "error";
  // "play", say, reports the client as not stalled. The report has no pause, platform or latency
  // members, so neutral values stand in.
  deps.Tracker->Heartbeat(key, event == "stall" || event == "error", false, false, "", 0);
  // Recording is optional: without the callback the heartbeat above still counts and the client
  // still gets ok.
  if (deps.RecordClientEvent) {
    // Every key is set each time; a member the client left out is recorded as an empty string.
    base::JsonObject record;
    record["client_key"] = key;
    record["event"] = event;
    record["media_type"] = mediaType;
    record["entity_id"] = entityId;
    record["track_id"] = trackId;
    record["session_id"] = sessionId;
    record["play_method"] = playMethod;
    record["protocol"] = protocol;
    record["stage"] = stage;
    record["code"] = code;
    record["message"] = message;
    deps.RecordClientEvent(record);
  }
  writeOK(w);
}

}  // namespace

void HealthRoutes::health(ResponseWriter& w, Request&) {
  std::vector<std::string> modes;
  if (Registry != nullptr) modes = Registry->IDs();
  std::optional<graph::StorageHealth::Fault> storage;
  // Read once, so "checks" and "ok" below describe the same moment and cannot contradict each
  // other.
  if (store_ != nullptr) storage = store_->storageHealth().Current();
  base::JsonWriter j;
  j.BeginObject();
  if (storage) {
    j.Key("checks");
    j.BeginArray();
    j.BeginObject();
    j.Member("message", "catalogue writes fail: " + storage->message);
    j.Member("name", "catalogue_writes");
    j.Member("ok", false);
    j.Member("since", storage->since.FormatRFC3339Nano());
    j.EndObject();
    j.EndArray();
  }
  j.MemberArray("modes", modes);
  if (!healthNonce_.empty()) j.Member("nonce", healthNonce_);
  // A storage fault shows only here and in "checks"; the HTTP status stays 200, so callers must
  // read the body.
  j.Member("ok", !storage);
  j.MemberArray("services", offered_ ? offered_() : std::vector<std::string>{});
  j.Member("time", nowText());
  j.Member("version", Version);
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

void HealthRoutes::getModes(ResponseWriter& w, Request&) {
  base::JsonWriter j;
  j.BeginArray();
  // Without a registry the answer is still 200, with an empty array.
  if (Registry != nullptr) {
    for (const auto& mode : Registry->Installed()) {
      j.BeginObject();
      j.Member("id", mode->ID());
      j.Member("name", mode->Name());
      j.MemberArray("entityTypes", mode->EntityTypes());
      j.MemberArray("nav", mode->Nav());
      j.EndObject();
    }
  }
  j.EndArray();
  writeJSONText(w, 200, j.str());
}

base::Error RegisterInfra(Router& mux, InfraDeps deps) {
  // The handlers run after this function has returned, so they share ownership of one const copy
  // of the dependencies instead of referring to the parameter.
  auto shared = std::make_shared<const InfraDeps>(std::move(deps));
  // Registration stops at the first error and returns it; routes added before that are not taken
  // back.
  if (auto err = mux.Handle("GET /api/status",
                            [shared](ResponseWriter& w, Request&) { status(*shared, w); })) {
    return err;
  }
  if (auto err = mux.Handle("POST /api/heartbeat", [shared](ResponseWriter& w, Request& r) {
        heartbeat(*shared, w, r);
      })) {
    return err;
  }
  return mux.Handle("POST /api/client-events",
                    [shared](ResponseWriter& w, Request& r) { clientEvent(*shared, w, r); });
}

}  // namespace orvane::server::routes
