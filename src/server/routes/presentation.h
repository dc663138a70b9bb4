// The presentation block of an entity answer: a display-ready summary that
// lets a client draw any kind of entity with one of three page layouts
// ("video", "music", "generic") without knowing which attribute names each
// mode and each enrichment source uses. It is derived in memory from the
// entity's free attributes, description and canonical name, the neighbours
// and relationships the answer carries (already filtered for the caller and
// collapsed for alternate versions) and the running time of the preferred
// file's streams.
//
// Also the attribute readers the block is made of, for the other answers
// that show the same values.
//
// Everything here is pure: it reads nothing, writes nothing, never fails
// and is safe from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/catalog.h"

namespace orvane::server::routes {

// One person of the block: name always, the rest left out when empty.
struct PresentationPerson {
  std::string name;
  std::string role;
  std::string character;
  std::string entityId;  // the catalogue entity of that person

  friend bool operator==(const PresentationPerson&, const PresentationPerson&) = default;
};

// One labelled fact ("Seasons", "3").
struct PresentationFact {
  std::string label;
  std::string value;

  friend bool operator==(const PresentationFact&, const PresentationFact&) = default;
};

// The block. layout and title are always written; every other member is
// left out when empty, zero or an empty list.
struct EntityPresentation {
  std::string layout;
  std::string title;
  std::string subtitle;
  std::string originalTitle;
  std::string tagline;
  std::string overview;
  int64_t year = 0;
  std::string date;
  double runtimeSec = 0;
  double rating = 0;
  std::string contentRating;
  std::vector<std::string> genres;
  std::vector<std::string> studios;
  std::vector<PresentationPerson> people;
  std::vector<PresentationFact> facts;

  friend bool operator==(const EntityPresentation&, const EntityPresentation&) = default;
};

void WriteJSON(base::JsonWriter& w, const PresentationPerson& v);
void WriteJSON(base::JsonWriter& w, const PresentationFact& v);
void WriteJSON(base::JsonWriter& w, const EntityPresentation& v);

// The block of entity. relationships carry "outgoing" or "incoming" as
// their direction; runtimeSec is the streams' running time (0 when they gave
// none); currentYear bounds the year (at most two years ahead).
EntityPresentation buildEntityPresentation(const std::vector<core::Entity>& outgoing,
                                           const std::vector<core::Entity>& incoming,
                                           const std::vector<core::EntityRelation>& relationships,
                                           double runtimeSec, const core::Entity& entity,
                                           int64_t currentYear);

// --- the readers, over one attribute map ---

// The scalar text of a value: a whole number's digits, a real number's
// digits when it has no fraction and else its shortest plain decimal
// form, a text trimmed; "" for anything else.
std::string presentationScalar(const base::JsonValue& v);
// The scalar text of attrs[key]; "" when the key is missing.
std::string presentationScalar(const base::JsonObject& attrs, std::string_view key);
// The first non-empty scalar text of the keys, in order.
std::string firstPresentationScalar(const base::JsonObject& attrs,
                                    std::initializer_list<std::string_view> keys);
// A list of values as their scalar texts, or one text split at ",", ";" and
// "/"; items trimmed, empty ones and repeats ignoring case dropped (the
// first form stays), order kept. Anything else gives nothing.
std::vector<std::string> presentationStrings(const base::JsonValue& v);
// Over the keys in order, the first whole number above 0, real number above
// 0 (cut to its whole part, so 0.5 gives 0 and ends the search) or text
// reading as a decimal whole number above 0; else 0.
int64_t firstPresentationInt(const base::JsonObject& attrs,
                             std::initializer_list<std::string_view> keys);
// firstPresentationInt when it lies in 1000..currentYear+2; else 0.
int64_t presentationYear(const base::JsonObject& attrs,
                         std::initializer_list<std::string_view> keys, int64_t currentYear);
// The first number above 0, or text reading as a real number above 0;
// else 0.
double firstPresentationFloat(const base::JsonObject& attrs,
                              std::initializer_list<std::string_view> keys);
// Trimmed, lower case, every run of white space one space.
std::string normalizedPresentationName(std::string_view name);
// The role trimmed, else what follows the last "." of the trimmed fallback;
// "_" as spaces, trimmed, first character upper case.
std::string presentationRole(std::string_view role, std::string_view fallback);
// "director" 0, "writer"/"screenplay" 1, "cast"/"actor" 2, "composer" 3,
// anything else 4 (the label compared trimmed and in lower case).
int presentationRoleOrder(std::string_view role);
// Whether the type's last segment names a kind of person ("actor",
// "director", "person", ...), and whether it is one of films or TV.
bool isPresentationPersonType(std::string_view type);
bool isVideoPersonType(std::string_view type);
// "video", "music" or "generic".
std::string presentationLayout(std::string_view type);

}  // namespace orvane::server::routes
