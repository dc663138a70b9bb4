/*
 * Turns the two pairing records into JSON objects from hand-listed members, so a field added to
 * either struct stays out of the output until it gets a line here, as the account fields do.
 */
#include "auth/session.h"

namespace orvane::auth {

void WriteJSON(base::JsonWriter& w, const Device& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("name", v.name);
  w.MemberOmitEmpty("kind", v.kind);
  w.Member("createdAt", v.createdAt);
  w.Member("lastSeen", v.lastSeen);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const Session& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("userId", v.userId);
  w.Member("deviceId", v.deviceId);
  w.Member("deviceName", v.deviceName);
  w.MemberOmitEmpty("scope", v.scope);
  w.Member("createdAt", v.createdAt);
  w.Member("lastSeen", v.lastSeen);
  w.Member("expiresAt", v.expiresAt);
  w.EndObject();
}

}  // namespace orvane::auth
