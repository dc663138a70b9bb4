// GET /api/zones and POST /api/zones/{id}/command.
#include "server/routes/routes_zones.h"

#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "server/http/reply.h"
#include "server/live/live_hub.h"
#include "server/live/zones.h"

namespace orvane::server::routes {

using http::Request;
using http::ResponseWriter;
using live::isZoneCommandAction;
using live::newZoneID;
using live::normalizeStrings;
using live::Zone;
using live::ZoneCommand;

namespace {

// The command body may be larger than the usual request bodies: a play
// queue of a long album or playlist.
constexpr std::size_t kMaxCommandBody = 65536;

// The answer of listZones. Its default value is already the complete "no zones" answer, so a
// caller without full access, or a server without a hub, gets status 200 with a count of 0 and not
// an error.
struct ZoneList {
  std::vector<Zone> zones;
};
void WriteJSON(base::JsonWriter& w, const ZoneList& v) {
  w.BeginObject();
  w.MemberArray("zones", v.zones);
  w.Member("count", static_cast<int64_t>(v.zones.size()));
  w.EndObject();
}

struct CommandAnswer {
  Zone zone;
  ZoneCommand command;
};
// zoneCommand builds this answer only after the hub has reported the zone found and the command
// delivered, which is why ok and delivered are written as constants.
void WriteJSON(base::JsonWriter& w, const CommandAnswer& v) {
  w.BeginObject();
  w.Member("ok", true);
  w.Member("delivered", true);
  w.Member("zone", v.zone);
  w.Member("command", v.command);
  w.EndObject();
}

// Decodes the command body into cmd's request members (action still raw);
// the error is the decoder's text for the sender.
base::Error decodeCommandBody(Request& r, ZoneCommand& cmd) {
  // One byte more than the limit is asked for, so that a body of exactly 65536 bytes passes while
  // a longer one is recognised as too large and not parsed cut off at the limit.
  std::string_view body = r.Body(kMaxCommandBody + 1);
  if (body.size() > kMaxCommandBody) return base::Error::New("http: request body too large");
  auto parsed = base::ParseJsonPrefix(body);
  if (!parsed) return parsed.error();
  // A JSON null counts as a body without members: cmd keeps its defaults and the caller's action
  // check decides.
  if (parsed->is_null()) return {};
  if (!parsed->is_object()) return base::Error::New("json: body is not an object");
  const auto& obj = parsed->get_object();
  // The braced list is built before the loop runs, so every member is read even if an early one
  // fails; the error returned is the first in this order.
  for (auto err :
       {base::ReadMember(obj, "action", cmd.action), base::ReadMember(obj, "source", cmd.source),
        base::ReadMember(obj, "sourceZoneId", cmd.sourceZoneId),
        base::ReadMember(obj, "entityId", cmd.entityId), base::ReadMember(obj, "ids", cmd.ids),
        base::ReadMember(obj, "positionSec", cmd.positionSec),
        base::ReadMember(obj, "volume", cmd.volume), base::ReadMember(obj, "queue", cmd.queue),
        base::ReadMember(obj, "payload", cmd.payload)}) {
    if (err) return err;
  }
  return {};
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

void ZoneRoutes::listZones(ResponseWriter& w, Request& r) {
  auto policy = access_.requirePolicy(w, r);
  if (!policy) return;
  ZoneList out;
  if (policy->All && hub_ != nullptr) out.zones = hub_->zones().list();
  writeJSON(w, 200, out);
}

void ZoneRoutes::zoneCommand(ResponseWriter& w, Request& r) {
  auto policy = access_.requirePolicy(w, r);
  if (!policy) return;
  // Access is checked before the hub, so a member gets 403 whether or not zones are enabled.
  if (!policy->All) {
    writeErr(w, 403, "access denied");
    return;
  }
  if (hub_ == nullptr) {
    writeErr(w, 503, "zones disabled");
    return;
  }
  const std::string zoneId = trimmed(r.PathValue("id"));
  if (zoneId.empty()) {
    writeErr(w, 400, "zone id required");
    return;
  }
  ZoneCommand cmd;
  if (auto err = decodeCommandBody(r, cmd)) {
    writeErr(w, 400, err);
    return;
  }
  // The action is normalised before the check and stays so in the command that is sent: " Pause "
  // is checked and sent as "pause".
  cmd.action = base::ToLowerSimple(trimmed(cmd.action));
  if (!isZoneCommandAction(cmd.action)) {
    writeErr(w, 400, "unsupported zone command");
    return;
  }
  // The id, the target zone and the issue time are set after decoding and are not among the
  // members read from the body, so a sender cannot choose them there.
  cmd.id = newZoneID("cmd");
  cmd.zoneId = zoneId;
  cmd.source = trimmed(cmd.source);
  if (cmd.source.empty()) cmd.source = "api";
  cmd.sourceZoneId = trimmed(cmd.sourceZoneId);
  cmd.entityId = trimmed(cmd.entityId);
  cmd.ids = normalizeStrings(cmd.ids);
  cmd.queue = normalizeStrings(cmd.queue);
  cmd.issuedAt = base::Time::Now();

  auto sent = hub_->SendZoneCommand(zoneId, cmd);
  if (!sent.found) {
    writeErr(w, 404, "zone not found");
    return;
  }
  if (!sent.delivered) {
    writeErr(w, 410, "zone disconnected");
    return;
  }
  // The zone is dereferenced only once both failure cases have returned, and cmd is moved from
  // only after the send that needed it.
  writeJSON(w, 200, CommandAnswer{std::move(*sent.zone), std::move(cmd)});
}

}  // namespace orvane::server::routes
