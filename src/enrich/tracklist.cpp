/*
 * Turns tracklist entries into JSON and back. On the way out, tracklistValue serializes the list
 * through WriteJSON and parses the text again to get a value for the attribute map. On the way in,
 * tracklistFromAttrs hands each element to ReadJSON and gives up the whole list at the first
 * error. The member names in WriteJSON and ReadJSON must stay the same.
 */
#include "enrich/tracklist.h"

#include <utility>

namespace orvane::enrich {

void WriteJSON(base::JsonWriter& w, const MBTracklistEntry& v) {
  w.BeginObject();
  w.Member("disc", v.disc);
  w.Member("pos", v.pos);
  w.Member("title", v.title);
  w.Member("ms", v.lengthMs);
  w.Member("rid", v.recMbid);
  w.MemberOmitEmpty("provider", v.provider);
  w.EndObject();
}

base::Error ReadJSON(const base::JsonValue& v, MBTracklistEntry& out) {
  if (!v.is_object())
    return base::Error::New("json: cannot decode tracklist entry from a non-object");
  const base::JsonObject& o = v.get_object();
  // The braced list runs all six reads before the loop looks at any result. The first error in
  // member order is returned, but out may by then hold values from the other members.
  for (base::Error err :
       {base::ReadMember(o, "disc", out.disc), base::ReadMember(o, "pos", out.pos),
        base::ReadMember(o, "title", out.title), base::ReadMember(o, "ms", out.lengthMs),
        base::ReadMember(o, "rid", out.recMbid), base::ReadMember(o, "provider", out.provider)}) {
    if (err) return err;
  }
  return base::Error();
}

base::JsonValue tracklistValue(const std::vector<MBTracklistEntry>& entries) {
  auto parsed = base::ParseJson(base::ToJSON(entries));
  // A null or failed parse becomes an empty list, so the attribute is still an array, as
  // tracklistFromAttrs requires.
  if (!parsed || parsed->is_null()) return base::JsonArray();
  return std::move(*parsed);
}

std::vector<MBTracklistEntry> tracklistFromAttrs(const base::JsonObject& attrs) {
  auto it = attrs.find(kTracklistAttr);
  if (it == attrs.end() || !it->value().is_array()) return {};
  std::vector<MBTracklistEntry> out;
  for (const base::JsonValue& item : it->value().get_array()) {
    MBTracklistEntry entry;
    // One bad element discards the entries already read, so a caller never gets a shortened
    // tracklist.
    if (ReadJSON(item, entry)) return {};
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace orvane::enrich
