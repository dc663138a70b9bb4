// JSON forms of the provider answer records.
#include "enrich/provider.h"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "base/text.h"

namespace orvane::enrich {

const base::Error kErrProviderQuota = base::Error::Sentinel("provider quota exceeded");

namespace {

// An attribute map as the stored results hold it: null when it was never
// filled.
void writeAttrs(base::JsonWriter& w, std::string_view key, const base::JsonObject& attrs) {
  w.Key(key);
  // Null and an empty map mean the same here: the readers leave attributes alone on null, so a
  // fresh record gets its empty map back.
  if (attrs.empty()) {
    w.Null();
  } else {
    w.Write(attrs);
  }
}

// The object of v with its member names made canonical, or the error of a
// value that is not an object.
base::Result<base::JsonObject> recordObject(const base::JsonValue& v, std::string_view record,
                                            std::initializer_list<std::string_view> names) {
  // The record name serves only the message, as in "json: cannot decode credit from a non-object".
  // A JSON null is refused here too, although a null member inside a record is accepted.
  if (!v.is_object()) return base::errorf("json: cannot decode {} from a non-object", record);
  // The names must be spelled exactly as the caller later passes them to ReadMember, because those
  // are the spellings the members are folded to: "NAME" becomes "Name".
  return base::FoldMemberNames(v.get_object(), names);
}

// The first error of a list of member reads.
base::Error firstError(std::initializer_list<base::Error> errs) {
  // The braced list is complete before this loop starts, so every member has been read, in the
  // order written, by the time an error is picked. A failed read therefore does not stop the later
  // ones, and the record may be partly filled when an error is returned.
  for (const base::Error& e : errs) {
    if (e) return e;
  }
  return base::Error();
}

}  // namespace

// Empty fields are written as well, so a credit always has the same four members. The spellings
// are the stored form and must agree with those in the matching ReadJSON.
void WriteJSON(base::JsonWriter& w, const Credit& v) {
  w.BeginObject();
  w.Member("Name", v.name);
  w.Member("Role", v.role);
  w.Member("Character", v.character);
  w.Member("Source", v.source);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const TextBlock& v) {
  w.BeginObject();
  w.MemberOmitEmpty("kind", v.kind);
  // Written even when empty, unlike its neighbours: a block holding only "Hi" becomes
  // {"text":"Hi"}, and a blank block still has this one member.
  w.Member("text", v.text);
  w.MemberOmitEmpty("source", v.source);
  w.MemberOmitEmpty("url", v.url);
  w.MemberOmitEmpty("author", v.author);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const Art& v) {
  w.BeginObject();
  w.Member("Kind", v.kind);
  w.Member("Path", v.path);
  w.Member("Caption", v.caption);
  w.Member("Date", v.date);
  w.Member("Author", v.author);
  w.Member("License", v.license);
  w.Member("SourceLabel", v.sourceLabel);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const RelatedEntity& v) {
  w.BeginObject();
  w.Member("Name", v.name);
  w.Member("EntityType", v.entityType);
  w.Member("RelType", v.relType);
  w.Member("Role", v.role);
  w.Member("Source", v.source);
  // Written when false too, so the direction of the edge is always explicit in the stored form.
  w.Member("Reverse", v.reverse);
  writeAttrs(w, "Attrs", v.attrs);
  w.Member("ExternalIDs", v.externalIds);
  w.Member("ArtworkPaths", v.artworkPaths);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const TVEpisode& v) {
  w.BeginObject();
  w.Member("Season", v.season);
  w.Member("Episode", v.episode);
  w.Member("Title", v.title);
  w.Member("Overview", v.overview);
  w.Member("AirDate", v.airDate);
  // A zero is written as 0 rather than left out, so "not given" reads back as the same zero.
  w.Member("Runtime", v.runtime);
  w.Member("Rating", v.rating);
  writeAttrs(w, "Attrs", v.attrs);
  w.Member("ArtworkPaths", v.artworkPaths);
  w.Member("ExternalIDs", v.externalIds);
  w.EndObject();
}

// The raw payloads are left out, so a result that carried some does not compare equal to itself
// after being written and read back; all its other fields are meant to survive the trip.
void WriteJSON(base::JsonWriter& w, const Result& v) {
  w.BeginObject();
  w.Member("Overview", v.overview);
  w.Member("Genres", v.genres);
  w.Member("Studios", v.studios);
  w.Member("People", v.people);
  w.Member("Labels", v.labels);
  w.Member("Aliases", v.aliases);
  w.Member("Texts", v.texts);
  w.Member("ExternalLinks", v.externalLinks);
  w.Member("Related", v.related);
  w.Member("Year", v.year);
  w.Member("Rating", v.rating);
  w.Member("ArtworkPaths", v.artworkPaths);
  w.Member("ExternalIDs", v.externalIds);
  w.Member("IdentityLockSource", v.identityLockSource);
  w.Member("NeedsReview", v.needsReview);
  w.Member("TVEpisodes", v.tvEpisodes);
  writeAttrs(w, "Attrs", v.attrs);
  w.Member("Observations", v.observations);
  w.Member("Lyrics", v.lyrics);
  w.EndObject();
}

// Fills the record in place without clearing it first. Reading {"name":"Ann"} into a credit whose
// role is "Actor" sets the name and keeps that role, so callers wanting only the stored values
// pass a fresh record.
base::Error ReadJSON(const base::JsonValue& v, Credit& out) {
  auto o = recordObject(v, "credit", {"Name", "Role", "Character", "Source"});
  // Returns before any member is read, so a value that is not an object leaves the record
  // untouched.
  if (!o) return o.error();
  return firstError({base::ReadMember(*o, "Name", out.name), base::ReadMember(*o, "Role", out.role),
                     base::ReadMember(*o, "Character", out.character),
                     base::ReadMember(*o, "Source", out.source)});
}

// The writer omits empty members, and an omitted member does not reset its field: a reused block
// would keep its old url or author.
base::Error ReadJSON(const base::JsonValue& v, TextBlock& out) {
  auto o = recordObject(v, "text block", {"kind", "text", "source", "url", "author"});
  if (!o) return o.error();
  return firstError({base::ReadMember(*o, "kind", out.kind), base::ReadMember(*o, "text", out.text),
                     base::ReadMember(*o, "source", out.source),
                     base::ReadMember(*o, "url", out.url),
                     base::ReadMember(*o, "author", out.author)});
}

// The canonical names are lower case, as for text blocks, while the other records here use
// capitalised ones.
base::Error ReadJSON(const base::JsonValue& v, ExternalLink& out) {
  auto o = recordObject(v, "external link", {"label", "url", "provider"});
  if (!o) return o.error();
  return firstError({base::ReadMember(*o, "label", out.label), base::ReadMember(*o, "url", out.url),
                     base::ReadMember(*o, "provider", out.provider)});
}

base::Error ReadJSON(const base::JsonValue& v, Art& out) {
  // A name has to appear both in this list and in the reads below; in the reads alone, it would
  // not be matched regardless of letter case.
  auto o = recordObject(v, "artwork",
                        {"Kind", "Path", "Caption", "Date", "Author", "License", "SourceLabel"});
  if (!o) return o.error();
  return firstError(
      {base::ReadMember(*o, "Kind", out.kind), base::ReadMember(*o, "Path", out.path),
       base::ReadMember(*o, "Caption", out.caption), base::ReadMember(*o, "Date", out.date),
       base::ReadMember(*o, "Author", out.author), base::ReadMember(*o, "License", out.license),
       base::ReadMember(*o, "SourceLabel", out.sourceLabel)});
}

base::Error ReadJSON(const base::JsonValue& v, RelatedEntity& out) {
  auto o = recordObject(v, "related entity",
                        {"Name", "EntityType", "RelType", "Role", "Source", "Reverse", "Attrs",
                         "ExternalIDs", "ArtworkPaths"});
  if (!o) return o.error();
  // Lists of records go through ReadMemberList, while plain values and the attribute map go
  // through ReadMember.
  return firstError(
      {base::ReadMember(*o, "Name", out.name), base::ReadMember(*o, "EntityType", out.entityType),
       base::ReadMember(*o, "RelType", out.relType), base::ReadMember(*o, "Role", out.role),
       base::ReadMember(*o, "Source", out.source), base::ReadMember(*o, "Reverse", out.reverse),
       base::ReadMember(*o, "Attrs", out.attrs),
       base::ReadMemberList(*o, "ExternalIDs", out.externalIds),
       base::ReadMemberList(*o, "ArtworkPaths", out.artworkPaths)});
}

base::Error ReadJSON(const base::JsonValue& v, TVEpisode& out) {
  auto o = recordObject(v, "episode",
                        {"Season", "Episode", "Title", "Overview", "AirDate", "Runtime", "Rating",
                         "Attrs", "ArtworkPaths", "ExternalIDs"});
  if (!o) return o.error();
  // The order of the reads decides which error is reported: if both Season and Rating have the
  // wrong type, the one for Season is returned.
  return firstError(
      {base::ReadMember(*o, "Season", out.season), base::ReadMember(*o, "Episode", out.episode),
       base::ReadMember(*o, "Title", out.title), base::ReadMember(*o, "Overview", out.overview),
       base::ReadMember(*o, "AirDate", out.airDate), base::ReadMember(*o, "Runtime", out.runtime),
       base::ReadMember(*o, "Rating", out.rating), base::ReadMember(*o, "Attrs", out.attrs),
       base::ReadMemberList(*o, "ArtworkPaths", out.artworkPaths),
       base::ReadMemberList(*o, "ExternalIDs", out.externalIds)});
}

base::Error ReadJSON(const base::JsonValue& v, Result& out) {
  // These nineteen names mirror the members that WriteJSON writes for a result. A new stored field
  // has to be added in three places: the writer, this list and the reads below.
  auto o = recordObject(
      v, "result",
      {"Overview", "Genres", "Studios", "People", "Labels", "Aliases", "Texts", "ExternalLinks",
       "Related", "Year", "Rating", "ArtworkPaths", "ExternalIDs", "IdentityLockSource",
       "NeedsReview", "TVEpisodes", "Attrs", "Observations", "Lyrics"});
  if (!o) return o.error();
  // Lists of plain texts such as Genres and Labels use ReadMember; only lists of records use
  // ReadMemberList. After an error the result may hold a mix of new and old members, so it is not
  // usable as an answer.
  return firstError(
      {base::ReadMember(*o, "Overview", out.overview), base::ReadMember(*o, "Genres", out.genres),
       base::ReadMember(*o, "Studios", out.studios), base::ReadMemberList(*o, "People", out.people),
       base::ReadMember(*o, "Labels", out.labels), base::ReadMember(*o, "Aliases", out.aliases),
       base::ReadMemberList(*o, "Texts", out.texts),
       base::ReadMemberList(*o, "ExternalLinks", out.externalLinks),
       base::ReadMemberList(*o, "Related", out.related), base::ReadMember(*o, "Year", out.year),
       base::ReadMember(*o, "Rating", out.rating),
       base::ReadMemberList(*o, "ArtworkPaths", out.artworkPaths),
       base::ReadMemberList(*o, "ExternalIDs", out.externalIds),
       base::ReadMember(*o, "IdentityLockSource", out.identityLockSource),
       base::ReadMember(*o, "NeedsReview", out.needsReview),
       base::ReadMemberList(*o, "TVEpisodes", out.tvEpisodes),
       base::ReadMember(*o, "Attrs", out.attrs),
       base::ReadMemberList(*o, "Observations", out.observations),
       base::ReadMemberList(*o, "Lyrics", out.lyrics)});
}

// Sets the result and the flag together, which keeps the rule that a found outcome carries a
// result. The argument is taken by value and moved on, so a caller that moves its result in avoids
// copying the lists.
Outcome Found(Result r) { return Outcome{.result = std::move(r), .found = true}; }

}  // namespace orvane::enrich
