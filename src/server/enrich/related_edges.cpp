/*
 * Turns credits, related entities and place attributes into entities and edges around one
 * catalogue entity. A credit is matched by mode and lower-cased role against a static table and
 * becomes a RelatedEntity, the same shape the related write takes. The writes upsert the other
 * entity first and link it second, because an edge needs the id that the upsert answers. A write
 * that fails is passed over so that the rest still lands, while an error that means the unit has
 * ended is returned at once and stops the work.
 */
#include "server/enrich/related_edges.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "core/entity_text.h"
#include "enrich/provider_helpers.h"
#include "graph/artwork/artworks.h"
#include "graph/catalog/catalog_writer.h"
#include "graph/scan/scan_writer.h"
#include "graph/store.h"

namespace orvane::server::pipeline {

namespace {

using base::Error;

constexpr std::string_view kPlaceType = "core.place";

// What the stored role of a credit's edge is.
enum class storedRole { empty, character, display };

// One row of the credit role table: the roles (trimmed, lower case) of a
// mode and what a credit in one of them becomes.
struct creditRow {
  std::string_view mode;
  std::vector<std::string_view> roles;  // empty: any role
  std::string_view entityType;
  std::string_view relType;
  storedRole role;
  bool reverse;  // the edge runs from the person or company to the work
};

// Order matters, as the first matching row wins: the music "composer" row has to stand before the
// music row without roles, which would otherwise take composers as plain "music.credit".
const std::vector<creditRow>& creditRows() {
  // Built once and never changed, so the row pointers that findCreditRow answers stay valid.
  static const std::vector<creditRow> rows = {
      {"movies", {"actor"}, "movies.actor", "movies.acted_in", storedRole::character, true},
      {"movies", {"director"}, "movies.director", "movies.directed", storedRole::empty, true},
      {"movies", {"writer"}, "movies.writer", "movies.wrote", storedRole::empty, true},
      {"movies", {"composer"}, "movies.composer", "movies.composed", storedRole::empty, true},
      {"movies",
       {"cinematographer"},
       "movies.cinematographer",
       "movies.cinematography",
       storedRole::empty,
       true},
      {"movies",
       {"studio", "producer"},
       "movies.studio",
       "movies.produced",
       storedRole::empty,
       true},
      {"tv", {"actor"}, "tv.actor", "tv.acted_in", storedRole::character, true},
      {"tv", {"director"}, "tv.director", "tv.directed", storedRole::empty, true},
      {"tv", {"writer"}, "tv.writer", "tv.wrote", storedRole::empty, true},
      {"tv", {"composer"}, "tv.composer", "tv.composed", storedRole::empty, true},
      {"tv",
       {"cinematographer"},
       "tv.cinematographer",
       "tv.cinematography",
       storedRole::empty,
       true},
      {"tv", {"studio", "producer"}, "tv.studio", "tv.produced", storedRole::empty, true},
      {"tv", {"network"}, "tv.network", "tv.aired_on", storedRole::empty, true},
      {"music", {"composer"}, "music.artist", "music.composed", storedRole::display, true},
      {"music", {}, "music.artist", "music.credit", storedRole::display, true},
      {"games",
       {"artist", "writer", "creator", "composer", "producer", "designer", "director"},
       "games.person",
       "games.credit",
       storedRole::display,
       true},
      {"games", {"developer"}, "games.developer", "games.developed_by", storedRole::empty, false},
      {"games", {"publisher"}, "games.publisher", "games.published_by", storedRole::empty, false},
      {"comics", {"writer"}, "comics.writer", "comics.wrote", storedRole::empty, true},
      {"comics", {"artist"}, "comics.artist", "comics.drew", storedRole::empty, true},
      {"comics",
       {"cover artist", "cover-artist", "cover_artist"},
       "comics.cover_artist",
       "comics.cover_art",
       storedRole::empty,
       true},
      {"comics", {"publisher"}, "comics.publisher", "comics.published_by", storedRole::empty, true},
      {"podcasts", {"host"}, "podcasts.host", "podcasts.hosts", storedRole::empty, true},
      {"podcasts",
       {"network"},
       "podcasts.network",
       "podcasts.in_network",
       storedRole::empty,
       false},
      {"audiobooks",
       {"author", "writer"},
       "audiobooks.author",
       "audiobooks.wrote",
       storedRole::empty,
       true},
      {"audiobooks",
       {"narrator"},
       "audiobooks.narrator",
       "audiobooks.narrated",
       storedRole::empty,
       true},
      {"audiobooks",
       {"publisher"},
       "audiobooks.publisher",
       "audiobooks.published",
       storedRole::empty,
       true},
  };
  return rows;
}

// Expects the role already trimmed and lower-cased, and compares it whole: "level designer" does
// not match "designer".
const creditRow* findCreditRow(std::string_view mode, std::string_view role) {
  for (const creditRow& row : creditRows()) {
    if (row.mode != mode) continue;
    if (row.roles.empty()) return &row;
    for (std::string_view r : row.roles) {
      if (r == role) return &row;
    }
  }
  return nullptr;
}

// The label is copied into the canonical name before it is moved into the sort name; the other
// order would leave the canonical name without its text.
core::Entity placeEntity(std::string label, base::JsonObject attrs) {
  core::Entity e;
  e.type = std::string(kPlaceType);
  e.canonicalName = label;
  e.sortName = std::move(label);
  e.modeId = "core";
  e.attrs = std::move(attrs);
  return e;
}

}  // namespace

std::string displayCreditRole(const enrich::Credit& credit) {
  const std::string_view role = base::TrimSpace(credit.role);
  const std::string_view character = base::TrimSpace(credit.character);
  // Only a blank character drops the separator. A blank role keeps it, so an empty role with
  // character "x" gives ": x".
  if (character.empty()) return std::string(role);
  std::string out(role);
  out += ": ";
  out += character;
  return out;
}

std::string countryFlag(std::string_view code) {
  // Lower case here: the letters are then tested as a to z.
  const std::string lower = base::AsciiLower(base::TrimSpace(code));
  // The size counts bytes, so "é" in UTF-8 passes here with its two bytes and is turned away by
  // the letter test below.
  if (lower.size() != 2) return "";
  std::string out;
  // For "gb", the letter g gives 6 + 65 + 127397 = 127468, which is U+1F1EC, and b gives U+1F1E7.
  for (char c : lower) {
    if (c < 'a' || c > 'z') return "";
    // Regional indicator symbol letter A is U+1F1E6.
    base::AppendRune(out, static_cast<char32_t>(c - 'a' + 'A' + 127397));
  }
  return out;
}

std::optional<enrich::RelatedEntity> creditRelated(const enrich::Credit& credit,
                                                   const core::Entity& entity) {
  const std::string_view name = base::TrimSpace(credit.name);
  if (name.empty()) return std::nullopt;
  // Lower-cased for the table lookup alone; the display role is built from the credit as it came,
  // so "Producer" keeps its capital.
  const std::string role = base::ToLowerSimple(base::TrimSpace(credit.role));
  const creditRow* row = findCreditRow(core::modeFromType(entity.type), role);
  if (row == nullptr) return std::nullopt;
  enrich::RelatedEntity out;
  out.name = std::string(name);
  out.entityType = std::string(row->entityType);
  out.relType = std::string(row->relType);
  switch (row->role) {
    case storedRole::empty:
      break;
    case storedRole::character:
      // Stored as the credit has it, without trimming, unlike the display form below.
      out.role = credit.character;
      break;
    case storedRole::display:
      out.role = displayCreditRole(credit);
      break;
  }
  out.source = core::firstNonEmptyString({credit.source, kEnrichEdgeSource});
  out.reverse = row->reverse;
  return out;
}

// The steps run in this order because identifiers, artwork and the edge all hang on the id of the
// upserted entity. An error that does not end the unit costs just the piece it hit, and the
// function still reports success.
Error addEnrichedRelatedTx(const base::Context& ctx, graph::ScanWriter& w, graph::Store& store,
                           const core::Entity& entity, const enrich::RelatedEntity& related,
                           const PrepareArtworkFunc& prepare) {
  const std::string name(base::TrimSpace(related.name));
  if (name.empty() || base::TrimSpace(related.entityType).empty() ||
      base::TrimSpace(related.relType).empty()) {
    return Error();
  }
  std::string entityType = related.entityType;
  std::string relType = related.relType;
  // The type is rewritten whatever the role says, the kind only for a credit whose role contains
  // "composer" in any case: "Lead COMPOSER" becomes "music.composed", while "lyricist" stays
  // "music.credit".
  if (entityType == "music.composer") {
    entityType = "music.artist";
    if (relType == "music.credit" &&
        base::ToLowerSimple(base::TrimSpace(related.role)).find("composer") != std::string::npos) {
      relType = "music.composed";
    }
  }
  base::JsonObject attrs = related.attrs;
  // A name the provider put in the attributes wins over the entity's own, so the attribute and the
  // canonical name can differ.
  if (!attrs.contains("name")) attrs["name"] = name;

  core::Entity other;
  other.type = entityType;
  other.canonicalName = name;
  other.sortName = name;
  other.modeId = core::modeFromType(entityType);
  other.attrs = std::move(attrs);
  auto otherId = w.UpsertEntity(other);
  // Without an id there is nothing to attach or link, so a failed upsert ends this related entity,
  // though not the unit.
  if (!otherId) {
    if (applyUnitEnded(ctx, otherId.error())) return applyUnitError(ctx, otherId.error());
    base::Logf("enrich related {}: {}", name, otherId.error().message());
    return Error();
  }

  // Taken by value, as the entity id is filled in on the copy and related stays untouched.
  for (core::ExternalID id : related.externalIds) {
    id.entityId = *otherId;
    if (Error err = addExternalIDInUnit(ctx, w, id); err && applyUnitEnded(ctx, err)) {
      return applyUnitError(ctx, err);
    }
  }

  // The same fallback serves the artwork lookup and the edge, so both carry one source.
  const std::string source = core::firstNonEmptyString({related.source, kEnrichEdgeSource});
  if (prepare) {
    for (const enrich::Art& art : related.artworkPaths) {
      std::optional<core::Artwork> row = prepare(ctx, *otherId, source, art);
      if (!row) continue;
      if (Error err = w.AddArtwork(*row); err && applyUnitEnded(ctx, err)) {
        return applyUnitError(ctx, err);
      }
    }
  }
  // Runs after the additions so that pictures just added are folded too. The duplicates live in
  // the store's artwork code, which needs the transaction that the task hands over; the answer's
  // value is dropped and just its error kept.
  Error collapsed = w.RunInTask(
      ctx, std::vector<std::string>{*otherId}, [&](base::sqlite::Tx& tx, graph::CatalogWriter&) {
        auto removed = store.artworks().collapseArtworkDuplicatesTx(ctx, tx, *otherId);
        return removed ? Error() : removed.error();
      });
  if (collapsed && applyUnitEnded(ctx, collapsed)) return applyUnitError(ctx, collapsed);

  // With reverse set the edge starts at the related entity, as in actor to film; without it the
  // edge starts at the work, as in game to developer.
  core::Relationship edge =
      related.reverse ? enrichEdge(*otherId, entity.id, relType, kEnrichedRelatedConfidence)
                      : enrichEdge(entity.id, *otherId, relType, kEnrichedRelatedConfidence);
  edge.role = related.role;
  edge.source = source;
  if (auto rel = w.UpsertRelationship(edge); !rel && applyUnitEnded(ctx, rel.error())) {
    return applyUnitError(ctx, rel.error());
  }
  return Error();
}

Error addPlaceEdgesTx(const base::Context& ctx, graph::ScanWriter& w, const base::JsonObject& attrs,
                      const core::Entity& entity) {
  const std::string city = enrich::stringAttr(attrs, "city");
  const std::string country = enrich::stringAttr(attrs, "country");
  // Upper-cased for storage and for use as a label; countryFlag lowers it again for its own test.
  const std::string code = base::ToUpperSimple(enrich::stringAttr(attrs, "countryCode"));
  if (city.empty() && country.empty() && code.empty()) return Error();
  const std::string flag = countryFlag(code);

  // Stays empty when no country is named or its upsert fails; the steps below read that as no
  // country to link to.
  std::string countryId;
  if (!country.empty() || !code.empty()) {
    // A code without a country name becomes the label, so "se" alone makes a place named "SE".
    const std::string label = core::firstNonEmptyString({country, code});
    base::JsonObject a;
    a["name"] = label;
    a["kind"] = "country";
    a["country"] = label;
    a["countryCode"] = code;
    a["flag"] = flag;
    auto id = w.UpsertEntity(placeEntity(label, std::move(a)));
    if (!id) {
      // A failure that leaves the unit running falls through to the city, which is then written
      // without a country edge.
      if (applyUnitEnded(ctx, id.error())) return applyUnitError(ctx, id.error());
    } else {
      countryId = *id;
      auto rel = w.UpsertRelationship(
          enrichEdge(entity.id, countryId, "core.from_country", kEnrichedRelatedConfidence));
      if (!rel && applyUnitEnded(ctx, rel.error())) return applyUnitError(ctx, rel.error());
    }
  }

  if (city.empty()) return Error();
  // City "Lyon" in "France" gives "Lyon, France", which keeps namesakes in different countries
  // apart; "Singapore" in "Singapore" stays "Singapore".
  std::string label = city;
  if (!country.empty() && !base::EqualFold(country, city)) label += ", " + country;
  // The catalogue finds places by name without regard to letter case, so a
  // city named like its country is the country's place: it is linked as
  // the place too, and keeps its country attributes and no edge to itself.
  if (!countryId.empty() && base::EqualFold(label, core::firstNonEmptyString({country, code}))) {
    auto rel = w.UpsertRelationship(
        enrichEdge(entity.id, countryId, "core.from_place", kEnrichedRelatedConfidence));
    if (!rel && applyUnitEnded(ctx, rel.error())) return applyUnitError(ctx, rel.error());
    return Error();
  }
  // The name attribute holds the full label and "city" the bare city, so "Lyon, France" and "Lyon"
  // are both kept.
  base::JsonObject a;
  a["name"] = label;
  a["kind"] = "city";
  a["city"] = city;
  a["country"] = country;
  a["countryCode"] = code;
  a["flag"] = flag;
  auto cityId = w.UpsertEntity(placeEntity(label, std::move(a)));
  if (!cityId) {
    return applyUnitEnded(ctx, cityId.error()) ? applyUnitError(ctx, cityId.error()) : Error();
  }
  auto rel = w.UpsertRelationship(
      enrichEdge(entity.id, *cityId, "core.from_place", kEnrichedRelatedConfidence));
  if (!rel && applyUnitEnded(ctx, rel.error())) return applyUnitError(ctx, rel.error());
  // Written last, since it needs both ids; with no country place the city stands alone.
  if (!countryId.empty()) {
    rel = w.UpsertRelationship(
        enrichEdge(*cityId, countryId, "core.in_country", kCityInCountryConfidence));
    if (!rel && applyUnitEnded(ctx, rel.error())) return applyUnitError(ctx, rel.error());
  }
  return Error();
}

}  // namespace orvane::server::pipeline
