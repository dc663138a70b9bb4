// Mode vocabulary and collections: what each media mode declares it
// catalogues (entity and relationship types, library types, navigation, home
// cards) and the saved collections with their queries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "core/catalog.h"

namespace orvane::core {

// An entity type a mode creates.
struct EntityTypeDef {
  std::string id{};  // mode id, dot, kind
  std::string name{};
  std::string plural{};
  bool isPerson = false;
  // Declared role; when empty or not valid the role is inferred from id and
  // isPerson with InferCatalogRole.
  CatalogRole catalogRole{};

  friend bool operator==(const EntityTypeDef&, const EntityTypeDef&) = default;
};

// A relationship type a mode creates.
struct RelationshipTypeDef {
  std::string id{};
  std::string name{};
  bool shared = false;    // shared with other modes
  std::string inverse{};  // id of the reverse type
  std::vector<CatalogRole> fromRoles{};
  std::vector<CatalogRole> toRoles{};

  friend bool operator==(const RelationshipTypeDef&, const RelationshipTypeDef&) = default;
};

// A library type a mode offers.
struct LibraryTypeDef {
  std::string id{};
  std::string name{};

  friend bool operator==(const LibraryTypeDef&, const LibraryTypeDef&) = default;
};

// One navigation entry of a mode.
struct NavSection {
  std::string id{};
  std::string label{};
  std::string route{};  // client route it opens
  std::string icon{};

  friend bool operator==(const NavSection&, const NavSection&) = default;
};

// One item of a home card.
struct CardItem {
  std::string entityId{};
  std::string entityType{};
  std::string title{};
  std::string subtitle{};
  std::string artworkUri{};
  std::string artworkEntityId{};
  std::string route{};
  double progress = 0;  // playback progress between 0 and 1
  // Whether the item's picture (its artworkEntityId's, else its entity's)
  // exists, when the card knows; a client asks for none that does not.
  std::optional<bool> hasArt{};

  friend bool operator==(const CardItem&, const CardItem&) = default;
};

// A card a mode offers for the home page.
struct HomeCard {
  std::string modeId{};
  std::string section{};
  std::string title{};
  std::string subtitle{};
  std::string route{};
  std::vector<CardItem> items{};
  int64_t priority = 0;

  friend bool operator==(const HomeCard&, const HomeCard&) = default;
};

// "manual" (a list of items), "smart" (a query) or "system" (a list the
// server makes). The store keeps it as plain text.
using CollectionType = std::string;
inline constexpr std::string_view kCollectionTypeManual = "manual";
inline constexpr std::string_view kCollectionTypeSmart = "smart";
inline constexpr std::string_view kCollectionTypeSystem = "system";

// The media scope of a collection that spans every mode, and its creators:
// "user" for lists a person makes, "system" for those the server makes.
inline constexpr std::string_view kCollectionScopeGlobal = "global";
inline constexpr std::string_view kCollectionCreatorUser = "user";
inline constexpr std::string_view kCollectionCreatorSystem = "system";

// One condition of a collection query.
struct QueryClause {
  // A column ("type", "canonical_name", "sort_name", "mode_id",
  // "description") or "attrs." and an attribute key.
  std::string attr{};
  // "eq", "ne", "lt", "lte", "gt", "gte", "in" (value is a list) or
  // "contains"; trimmed and compared without regard to case.
  std::string op{};
  base::RawJson value{};

  friend bool operator==(const QueryClause&, const QueryClause&) = default;
};

// The query of a smart collection.
struct CollectionQuery {
  std::string entityType{};
  std::string modeId{};
  std::vector<QueryClause> where{};  // all must hold
  std::string orderBy{};
  int64_t limit = 0;

  friend bool operator==(const CollectionQuery&, const CollectionQuery&) = default;
};

struct CollectionItem {
  std::string entityId{};
  int64_t position = 0;  // ascending order within the collection

  friend bool operator==(const CollectionItem&, const CollectionItem&) = default;
};

struct Collection {
  std::string id{};
  std::string name{};
  std::string description{};
  CollectionType type{};
  std::string mediaScope{};
  std::optional<CollectionQuery> query{};  // smart collections only
  std::vector<CollectionItem> items{};     // manual collections only
  std::string createdBy{};
  base::Time createdAt{};

  friend bool operator==(const Collection&, const Collection&) = default;
};

void WriteJSON(base::JsonWriter& w, const EntityTypeDef& v);
void WriteJSON(base::JsonWriter& w, const RelationshipTypeDef& v);
void WriteJSON(base::JsonWriter& w, const LibraryTypeDef& v);
void WriteJSON(base::JsonWriter& w, const NavSection& v);
void WriteJSON(base::JsonWriter& w, const CardItem& v);
void WriteJSON(base::JsonWriter& w, const HomeCard& v);
void WriteJSON(base::JsonWriter& w, const QueryClause& v);
void WriteJSON(base::JsonWriter& w, const CollectionQuery& v);
void WriteJSON(base::JsonWriter& w, const CollectionItem& v);
void WriteJSON(base::JsonWriter& w, const Collection& v);

// The mode vocabulary as a declaration in JSON gives it (a plug-in's mode),
// with the keys WriteJSON writes; a role is taken as written.
base::Error ReadJSON(const base::JsonValue& v, EntityTypeDef& out);
base::Error ReadJSON(const base::JsonValue& v, RelationshipTypeDef& out);
base::Error ReadJSON(const base::JsonValue& v, LibraryTypeDef& out);
base::Error ReadJSON(const base::JsonValue& v, NavSection& out);
base::Error ReadJSON(const base::JsonValue& v, QueryClause& out);
base::Error ReadJSON(const base::JsonValue& v, CollectionQuery& out);
base::Error ReadJSON(const base::JsonValue& v, CollectionItem& out);
base::Error ReadJSON(const base::JsonValue& v, Collection& out);

}  // namespace orvane::core
