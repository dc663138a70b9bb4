// The JSON form of the local album's tracks.
#include "enrich/local_album_track.h"

namespace orvane::enrich {

// localAlbumTracksValue repeats these names in this order, so a member added or renamed here has
// to change there too.
void WriteJSON(base::JsonWriter& w, const LocalAlbumTrack& v) {
  w.BeginObject();
  w.Member("Disc", v.disc);
  w.Member("Pos", v.pos);
  w.Member("Title", v.title);
  w.Member("LengthMs", v.lengthMs);
  w.EndObject();
}

base::JsonValue localAlbumTracksValue(const std::vector<LocalAlbumTrack>& tracks) {
  // No tracks gives an empty list, not a null value.
  base::JsonArray out;
  out.reserve(tracks.size());
  for (const auto& t : tracks) {
    base::JsonObject o;
    o["Disc"] = t.disc;
    o["Pos"] = t.pos;
    o["Title"] = t.title;
    o["LengthMs"] = t.lengthMs;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace orvane::enrich
