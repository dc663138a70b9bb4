// Decoders of the MusicBrainz and Cover Art Archive answers; see
// musicbrainz_records.h.
#include "musicbrainz_records.h"

#include <string_view>

#include "base/error.h"

namespace orvane::musicproviders {

namespace {

// Reads the members of an object with read; anything else fails naming
// what it should have been.
template <typename Read>
base::Error readObject(const base::JsonValue& v, std::string_view what, Read&& read) {
  // if_object gives null for every other kind of value, JSON null included, so a null passed as
  // the record itself fails with a message such as "json: tag is not an object". In that case read
  // never runs and the caller's record stays untouched.
  const auto* obj = v.if_object();
  if (!obj) return base::errorf("json: {} is not an object", what);
  return read(*obj);
}

// Runs the member readers in order and stops at the first error.
template <typename... Errs>
base::Error first(Errs&&... errs) {
  // The readers are written as call arguments, so all of them have already run when this body
  // starts, in an order the language leaves open. One bad member therefore does not keep its
  // siblings from being filled, and no reader may rely on what another one has stored.
  base::Error out;
  ((out ? void() : void(out = std::forward<Errs>(errs))), ...);
  // The fold assigns only while out holds no error, so the leftmost failure in the argument list
  // is returned. If the second and fourth members both fail, the caller sees the second.
  return out;
}

// Reads a listing image's "id", which the archive writes as a number.
base::Error readNumberText(const base::JsonObject& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  // Absent and null both count as success and leave out as it was, so an image decoded into a
  // fresh caaImage ends with an empty id.
  if (it == obj.end() || it->value().is_null()) return base::Error();
  const auto& v = it->value();
  if (v.is_string()) {
    // Text is taken unchanged, with no check that it consists of digits.
    out = std::string(v.get_string());
  } else if (v.is_int64()) {
    out = std::to_string(v.get_int64());
  } else if (v.is_uint64()) {
    // A value such as 9223372036854775808 is one above the int64 range, so it needs this branch to
    // keep its digits.
    out = std::to_string(v.get_uint64());
  } else if (v.is_double()) {
    // std::to_string would pad a double to six decimals, 1.5 becoming "1.500000", so the JSON
    // writer produces the text instead.
    out = base::ToJSON(v);
  } else {
    // Text was accepted above, so only booleans, arrays and objects get here.
    return base::errorf("json: member {} is not a number", key);
  }
  return base::Error();
}

}  // namespace

// The "genres" list of a recording uses this record too, so a malformed genre is also reported as
// a "tag".
base::Error ReadJSON(const base::JsonValue& v, mbTag& out) {
  return readObject(v, "tag", [&](const base::JsonObject& o) {
    return first(base::ReadMember(o, "name", out.name), base::ReadMember(o, "count", out.count));
  });
}

// This short form serves the artist inside a credit and the artist a relation points to. The
// search and lookup forms have their own records, yet all three call themselves "artist" in
// errors.
base::Error ReadJSON(const base::JsonValue& v, mbArtist& out) {
  return readObject(v, "artist", [&](const base::JsonObject& o) {
    return first(base::ReadMember(o, "id", out.id), base::ReadMember(o, "name", out.name),
                 base::ReadMember(o, "type", out.type));
  });
}

// The credited name and the artist's own name stay separate because appendCredits prefers the
// second and falls back to the first.
base::Error ReadJSON(const base::JsonValue& v, mbArtistCredit& out) {
  return readObject(v, "artist credit", [&](const base::JsonObject& o) {
    return first(base::ReadMember(o, "name", out.name),
                 base::ReadMemberRecord(o, "artist", out.artist));
  });
}

// Both "area" and "begin-area" have this shape, so the message does not tell which of the two was
// malformed.
base::Error ReadJSON(const base::JsonValue& v, mbArea& out) {
  return readObject(v, "area", [&](const base::JsonObject& o) {
    return first(base::ReadMember(o, "id", out.id), base::ReadMember(o, "name", out.name),
                 base::ReadMember(o, "type", out.type));
  });
}

// The dates stay text, so a partial one such as "1969" or "1969-07" is kept as written.
base::Error ReadJSON(const base::JsonValue& v, mbLifeSpan& out) {
  return readObject(v, "life span", [&](const base::JsonObject& o) {
    return first(base::ReadMember(o, "begin", out.begin), base::ReadMember(o, "end", out.end),
                 base::ReadMember(o, "ended", out.ended));
  });
}

namespace {

// This takes the object, not a value, because these members sit directly beside "id" and "name" in
// the artist object instead of under a key of their own. Both artist decoders pass their own
// object here and hand the resulting error to first along with those of their other members.
base::Error readDescriptor(const base::JsonObject& o, mbArtistDescriptor& out) {
  return first(base::ReadMember(o, "type", out.type), base::ReadMember(o, "country", out.country),
               base::ReadMember(o, "disambiguation", out.disambiguation),
               base::ReadMemberRecord(o, "area", out.area),
               base::ReadMemberRecord(o, "begin-area", out.beginArea),
               base::ReadMemberRecord(o, "life-span", out.lifeSpan));
}

}  // namespace

// With a single member there is nothing to choose between, so its error is returned without first.
base::Error ReadJSON(const base::JsonValue& v, mbURLRel& out) {
  return readObject(v, "url", [&](const base::JsonObject& o) {
    return base::ReadMember(o, "resource", out.resource);
  });
}

base::Error ReadJSON(const base::JsonValue& v, mbWork& out) {
  return readObject(v, "work", [&](const base::JsonObject& o) {
    return first(base::ReadMember(o, "id", out.id), base::ReadMember(o, "title", out.title),
                 base::ReadMember(o, "language", out.language));
  });
}

// All three possible targets are read whatever the relation type is. The ones the answer does not
// carry stay empty, and applyMBArtistDetail tells the kinds apart by looking at which target is
// filled.
base::Error ReadJSON(const base::JsonValue& v, mbRelation& out) {
  return readObject(v, "relation", [&](const base::JsonObject& o) {
    return first(base::ReadMember(o, "type", out.type),
                 base::ReadMember(o, "attribute-string", out.attributeString),
                 base::ReadMemberRecord(o, "url", out.url),
                 base::ReadMemberRecord(o, "artist", out.artist),
                 base::ReadMemberRecord(o, "work", out.work));
  });
}

// A hit whose "length" is null keeps 0, so 0 means unknown here and not an empty recording.
base::Error ReadJSON(const base::JsonValue& v, mbRecordingSearchResult& out) {
  return readObject(v, "recording", [&](const base::JsonObject& o) {
    return first(base::ReadMember(o, "id", out.id), base::ReadMember(o, "score", out.score),
                 base::ReadMember(o, "title", out.title), base::ReadMember(o, "length", out.length),
                 base::ReadMemberList(o, "artist-credit", out.artistCredit));
  });
}

// Only the hits are taken from the envelope; an answer without "recordings" decodes as a search
// that found nothing.
base::Error ReadJSON(const base::JsonValue& v, mbRecordingSearchResponse& out) {
  return readObject(v, "recording search", [&](const base::JsonObject& o) {
    return base::ReadMemberList(o, "recordings", out.recordings);
  });
}

// "secondary-types" goes through ReadMember although it is a list, because its elements are plain
// strings; ReadMemberList is used for lists of records. Whatever a search hit or a lookup leaves
// out keeps its default, which lets one decoder serve both.
base::Error ReadJSON(const base::JsonValue& v, mbReleaseGroup& out) {
  return readObject(v, "release group", [&](const base::JsonObject& o) {
    return first(base::ReadMember(o, "id", out.id), base::ReadMember(o, "title", out.title),
                 base::ReadMember(o, "first-release-date", out.firstReleaseDate),
                 base::ReadMember(o, "score", out.score),
                 base::ReadMember(o, "primary-type", out.primaryType),
                 base::ReadMember(o, "secondary-types", out.secondaryTypes),
                 base::ReadMemberList(o, "tags", out.tags),
                 base::ReadMemberList(o, "artist-credit", out.artistCredit),
                 base::ReadMemberList(o, "relations", out.relations));
  });
}

base::Error ReadJSON(const base::JsonValue& v, mbReleaseGroupSearchResponse& out) {
  return readObject(v, "release-group search", [&](const base::JsonObject& o) {
    return base::ReadMemberList(o, "release-groups", out.releaseGroups);
  });
}

// The descriptor is read from the same object o as the other members, so the artist's "type" ends
// up in descriptor.type and has no field of its own here.
base::Error ReadJSON(const base::JsonValue& v, mbArtistFull& out) {
  return readObject(v, "artist", [&](const base::JsonObject& o) {
    return first(readDescriptor(o, out.descriptor), base::ReadMember(o, "id", out.id),
                 base::ReadMember(o, "name", out.name), base::ReadMember(o, "score", out.score),
                 base::ReadMemberList(o, "tags", out.tags));
  });
}

base::Error ReadJSON(const base::JsonValue& v, mbArtistSearchResponse& out) {
  return readObject(v, "artist search", [&](const base::JsonObject& o) {
    return base::ReadMemberList(o, "artists", out.artists);
  });
}

// Tags and genres are kept in two separate lists even though their elements decode alike.
base::Error ReadJSON(const base::JsonValue& v, mbRecordingDetail& out) {
  return readObject(v, "recording", [&](const base::JsonObject& o) {
    return first(base::ReadMember(o, "id", out.id), base::ReadMember(o, "title", out.title),
                 base::ReadMemberList(o, "artist-credit", out.artistCredit),
                 base::ReadMemberList(o, "tags", out.tags),
                 base::ReadMemberList(o, "genres", out.genres),
                 base::ReadMemberList(o, "relations", out.relations));
  });
}

// An alias with a null "locale" or "type" is still valid and keeps empty text there.
base::Error ReadJSON(const base::JsonValue& v, mbAlias& out) {
  return readObject(v, "alias", [&](const base::JsonObject& o) {
    return first(base::ReadMember(o, "name", out.name), base::ReadMember(o, "locale", out.locale),
                 base::ReadMember(o, "type", out.type));
  });
}

// Compared with a search hit this adds aliases and relations and reads no score. The "type" stored
// in the descriptor later decides the direction of membership relations.
base::Error ReadJSON(const base::JsonValue& v, mbArtistDetail& out) {
  return readObject(v, "artist", [&](const base::JsonObject& o) {
    return first(readDescriptor(o, out.descriptor), base::ReadMember(o, "id", out.id),
                 base::ReadMember(o, "name", out.name),
                 base::ReadMemberList(o, "aliases", out.aliases),
                 base::ReadMemberList(o, "tags", out.tags),
                 base::ReadMemberList(o, "relations", out.relations));
  });
}

// The message says "label" because the record is used for the label inside a "label-info" entry.
base::Error ReadJSON(const base::JsonValue& v, mbNamedID& out) {
  return readObject(v, "label", [&](const base::JsonObject& o) {
    return first(base::ReadMember(o, "id", out.id), base::ReadMember(o, "name", out.name));
  });
}

// The label sits one level below the list entry. An entry whose "label" is null still succeeds and
// yields an empty label name.
base::Error ReadJSON(const base::JsonValue& v, mbLabel& out) {
  return readObject(v, "label info", [&](const base::JsonObject& o) {
    return base::ReadMemberRecord(o, "label", out.label);
  });
}

base::Error ReadJSON(const base::JsonValue& v, mbRecording& out) {
  return readObject(v, "recording", [&](const base::JsonObject& o) {
    return first(base::ReadMember(o, "id", out.id), base::ReadMember(o, "title", out.title),
                 base::ReadMember(o, "length", out.length),
                 base::ReadMemberList(o, "artist-credit", out.artistCredit));
  });
}

// Title, length and credits exist on both the track and its recording. Both sets are kept, and the
// choice between them is left to tracklistFromMBRelease and creditsFromMBRelease.
base::Error ReadJSON(const base::JsonValue& v, mbTrack& out) {
  return readObject(v, "track", [&](const base::JsonObject& o) {
    return first(base::ReadMember(o, "title", out.title),
                 base::ReadMember(o, "position", out.position),
                 base::ReadMember(o, "length", out.length),
                 base::ReadMemberList(o, "artist-credit", out.artistCredit),
                 base::ReadMemberRecord(o, "recording", out.recording));
  });
}

// A missing "position" stays 0, which tracklistFromMBRelease replaces by the medium's place in the
// list.
base::Error ReadJSON(const base::JsonValue& v, mbMedia& out) {
  return readObject(v, "medium", [&](const base::JsonObject& o) {
    return first(base::ReadMember(o, "position", out.position),
                 base::ReadMemberList(o, "tracks", out.tracks));
  });
}

base::Error ReadJSON(const base::JsonValue& v, mbRelease& out) {
  return readObject(v, "release", [&](const base::JsonObject& o) {
    return first(base::ReadMember(o, "id", out.id), base::ReadMember(o, "title", out.title),
                 base::ReadMemberList(o, "label-info", out.labelInfo),
                 base::ReadMemberList(o, "media", out.media));
  });
}

base::Error ReadJSON(const base::JsonValue& v, mbReleaseSearchResponse& out) {
  return readObject(v, "release listing", [&](const base::JsonObject& o) {
    return base::ReadMemberList(o, "releases", out.releases);
  });
}

// The sizes are member names made of digits, so they are looked up as text like any other key.
base::Error ReadJSON(const base::JsonValue& v, caaThumbnails& out) {
  return readObject(v, "thumbnails", [&](const base::JsonObject& o) {
    return first(base::ReadMember(o, "250", out.size250), base::ReadMember(o, "500", out.size500),
                 base::ReadMember(o, "1200", out.size1200), base::ReadMember(o, "small", out.small),
                 base::ReadMember(o, "large", out.large));
  });
}

// "id" needs readNumberText because the field is text while the archive sends a number, and
// ReadMember fails on a member of another type.
base::Error ReadJSON(const base::JsonValue& v, caaImage& out) {
  return readObject(v, "image", [&](const base::JsonObject& o) {
    return first(
        readNumberText(o, "id", out.id), base::ReadMember(o, "front", out.front),
        base::ReadMember(o, "back", out.back), base::ReadMember(o, "approved", out.approved),
        base::ReadMember(o, "comment", out.comment), base::ReadMember(o, "image", out.image),
        base::ReadMemberRecord(o, "thumbnails", out.thumbnails));
  });
}

// An error in one image fails the whole listing, so a caller gets an error instead of a shortened
// list.
base::Error ReadJSON(const base::JsonValue& v, caaListingResponse& out) {
  return readObject(v, "listing", [&](const base::JsonObject& o) {
    return base::ReadMemberList(o, "images", out.images);
  });
}

}  // namespace orvane::musicproviders
