// The play events route.
#include "server/routes/routes_play_events.h"

#include <array>

#include "base/json.h"
#include "base/text.h"
#include "graph/playstate/play_events.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "server/http/reply.h"
#include "server/kernel/services.h"
#include "server/routes/require_entity.h"

namespace orvane::server::routes {

using http::Request;
using http::ResponseWriter;

namespace {

constexpr std::array<std::string_view, 6> kPlayEventTypes = {"play",   "skip",     "start",
                                                             "repeat", "complete", "progress"};

// The report as the history stores it (entity and profile left to the
// caller); a body that is no object, or a member of the wrong kind, is an
// error with the reader's message.
base::Result<graph::PlayEvent> decodePlayEvent(Request& r) {
  auto parsed = base::ParseJsonPrefix(r.Body(kMaxPlayEventBody));
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return base::Error::New("json: request body is not an object");
  const base::JsonObject& body = parsed->get_object();
  graph::PlayEvent event;
  base::JsonObject attrs;
  if (base::Error err = base::ReadMember(body, "eventType", event.eventType)) return err;
  if (base::Error err = base::ReadMember(body, "positionSec", event.positionSec)) return err;
  if (base::Error err = base::ReadMember(body, "durationSec", event.durationSec)) return err;
  if (base::Error err = base::ReadMember(body, "queueSource", event.queueSource)) return err;
  if (base::Error err = base::ReadMember(body, "sessionId", event.sessionId)) return err;
  if (base::Error err = base::ReadMember(body, "attrs", attrs)) return err;
  // Kept as it came, member order included; null or absent is a report
  // without attributes, stored as the JSON text "null" (SQL NULL is left to
  // events no report gave).
  if (const base::JsonValue* a = body.if_contains("attrs"); a != nullptr && a->is_object()) {
    if (base::Error err = base::ReadMember(body, "attrs", event.attrs)) return err;
  } else {
    event.attrs = base::RawJson{"null"};
  }
  return event;
}

}  // namespace

std::string normalizePlayEventType(std::string_view eventType) {
  std::string t = base::ToLowerSimple(base::TrimSpace(eventType));
  for (std::string_view known : kPlayEventTypes) {
    if (t == known) return t;
  }
  return "";
}

void PlayEventRoutes::recordPlayEvent(ResponseWriter& w, Request& r) {
  auto event = decodePlayEvent(r);
  if (!event) {
    writeErr(w, 400, event.error());
    return;
  }
  event->eventType = normalizePlayEventType(event->eventType);
  if (event->eventType.empty()) {
    writeErr(w, 400, "unsupported play event type");
    return;
  }
  const std::string entityId = r.PathValue("entityId");
  auto entity = requireEntity(store_, w, r, entityId);
  if (!entity) return;
  event->entityId = entityId;
  event->profileId = active_.activeProfileID(r);
  auto id = store_->playEvents().RecordPlayEvent(r.ctx, *event);
  if (!id) {
    writeErr(w, 500, id.error());
    return;
  }
  activity_.notePlaybackEventActivity(r, &*entity, entityId, event->eventType, event->positionSec,
                                      event->durationSec);
  if (recorded_) recorded_(entityId);
  base::JsonWriter j;
  j.BeginObject();
  j.Member("id", *id);
  j.EndObject();
  writeJSONText(w, 201, j.str());
}

}  // namespace orvane::server::routes
