// The reference tracklist of an album result: the tracks of the release in
// order, each with its identifier at the service that gave it. Providers
// that identify an album put it into the result's attribute "mbTracklist"
// as a JSON list of entry objects; the album track identification reads it
// back from there.
//
// JSON of an entry: "disc", "pos", "title", "ms" (length in milliseconds),
// "rid" (the track's identifier) and "provider" (left out when empty).
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orvane::enrich {

// The result attribute that carries the tracklist.
inline constexpr std::string_view kTracklistAttr = "mbTracklist";

struct MBTracklistEntry {
  int64_t disc = 0;
  int64_t pos = 0;  // the track number on its disc
  std::string title{};
  int64_t lengthMs = 0;   // 0: unknown
  std::string recMbid{};  // the identifier at the service provider names
  // An identifier kind ("deezer.track", "itunes.track"); empty means a
  // MusicBrainz recording.
  std::string provider{};

  friend bool operator==(const MBTracklistEntry&, const MBTracklistEntry&) = default;
};

void WriteJSON(base::JsonWriter& w, const MBTracklistEntry& v);
// Reads an entry object: each member when present (a missing member or null
// leaves the field); a non-object or a member of the wrong type fails
// naming it.
base::Error ReadJSON(const base::JsonValue& v, MBTracklistEntry& out);

// The attribute value of a tracklist: a JSON list of entry objects.
base::JsonValue tracklistValue(const std::vector<MBTracklistEntry>& entries);
// The tracklist under kTracklistAttr of attrs: empty when the attribute is
// missing, is no list, or holds any element that does not read as an entry.
std::vector<MBTracklistEntry> tracklistFromAttrs(const base::JsonObject& attrs);

}  // namespace orvane::enrich
