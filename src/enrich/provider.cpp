// JSON forms of the provider answer records.
#include "enrich/provider.h"

#include <utility>

namespace orvane::enrich {

namespace {

// An attribute map as the stored results hold it: null when it was never
// filled.
void writeAttrs(base::JsonWriter& w, std::string_view key, const base::JsonObject& attrs) {
  w.Key(key);
  if (attrs.empty()) {
    w.Null();
  } else {
    w.Write(attrs);
  }
}

}  // namespace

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
  w.Member("Runtime", v.runtime);
  w.Member("Rating", v.rating);
  writeAttrs(w, "Attrs", v.attrs);
  w.Member("ArtworkPaths", v.artworkPaths);
  w.Member("ExternalIDs", v.externalIds);
  w.EndObject();
}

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

Outcome Found(Result r) { return Outcome{.result = std::move(r), .found = true}; }

}  // namespace orvane::enrich
