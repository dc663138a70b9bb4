// The presentation block and its attribute readers.
#include "server/routes/presentation.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace orvane::server::routes {

namespace {

// The most names the related genres give.
constexpr std::size_t kMaxRelatedGenres = 8;
// The most persons the block keeps.
constexpr std::size_t kMaxPresentationPeople = 40;
// 2^63: the largest real number that is cut to a whole one.
constexpr double kTwoPow63 = 9223372036854775808.0;

// Null stands for an absent key. Otherwise the pointer leads into attrs itself, so it holds while
// that object lives and is not changed.
const base::JsonValue* attr(const base::JsonObject& attrs, std::string_view key) {
  return attrs.if_contains(key);
}

std::string trimmedPresentationText(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string joinComma(const std::vector<std::string>& items) {
  return fmt::format("{}", fmt::join(items, ", "));
}

// The type's last segment, after its final ".".
std::string_view lastSegment(std::string_view type) {
  // For "tv.show" this gives "show"; a type without a dot comes back whole, and one that ends in a
  // dot gives an empty view. The result points into the argument, so it must not outlive it.
  const std::size_t dot = type.rfind('.');
  return dot == std::string_view::npos ? type : type.substr(dot + 1);
}

bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// The shortest plain decimal form of a finite number.
std::string plainDecimal(double v) {
  // Fixed notation without a precision writes the fewest digits that read back as the same number,
  // so 2.0 becomes "2" and 7.5 stays "7.5". Without an exponent the text of a double can pass 300
  // characters, for very large and very small values alike, hence the buffer size.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  if (res.ec != std::errc()) return "";
  return std::string(buf, res.ptr);
}

// The text as a decimal whole number (an optional sign, then digits only).
std::optional<int64_t> parseWhole(std::string_view s) {
  // std::from_chars takes a leading minus but no plus, so the plus is dropped here.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  // Parsing stops at the first character that does not fit, so the end pointer must be checked
  // too: "142 min" reads 142 and is then refused for its tail. A number too large for int64_t sets
  // ec and is refused as well.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The text as a finite real number.
std::optional<double> parseReal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  // std::from_chars also reads "inf" and "nan" as doubles, which is why finiteness is tested on
  // top of the error and the unread tail.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

// Keeps each item that is not empty and not equal in lower case to an
// earlier one.
std::vector<std::string> dedupeFold(std::vector<std::string> items) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& item : items) {
    if (item.empty()) continue;
    // The lower-case form serves as the key alone; the output keeps the spelling and the place of
    // the first occurrence. "Drama", "drama", "Comedy" gives "Drama", "Comedy".
    if (!seen.insert(base::ToLowerSimple(item)).second) continue;
    out.push_back(std::move(item));
  }
  return out;
}

// The canonical names of the genre neighbours, the first eight distinct.
std::vector<std::string> relatedGenreNames(const std::vector<core::Entity>& outgoing,
                                           const std::vector<core::Entity>& incoming) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // Outgoing neighbours come first, so they take the places under the limit before incoming ones
  // do.
  for (const auto* list : {&outgoing, &incoming}) {
    for (const auto& e : *list) {
      if (out.size() >= kMaxRelatedGenres) return out;
      // The dot is part of the test: "music.genre" matches, a bare "genre" does not.
      if (!endsWith(e.type, ".genre")) continue;
      std::string name = trimmedPresentationText(e.canonicalName);
      if (name.empty() || !seen.insert(base::ToLowerSimple(name)).second) continue;
      out.push_back(std::move(name));
    }
  }
  return out;
}

// Picks the line under the title by entity type: the show for seasons and episodes, the artist for
// albums and tracks, the origin for music artists and composers, the roles for video persons, and
// the plain subtitle attribute for the rest. An empty result means there is nothing to show.
std::string presentationSubtitle(const core::Entity& entity,
                                 const std::vector<core::Entity>& outgoing,
                                 const std::vector<core::Entity>& incoming) {
  const std::string& type = entity.type;
  const base::JsonObject& attrs = entity.attrs;
  if (type == "tv.season" || type == "tv.episode") {
    // A linked show entity takes precedence over the series and show attributes. The first one
    // found ends the search, with outgoing links looked at before incoming ones.
    for (const auto* list : {&outgoing, &incoming}) {
      for (const auto& e : *list) {
        if (e.type == "tv.show") return trimmedPresentationText(e.canonicalName);
      }
    }
    return firstPresentationScalar(attrs, {"series", "show"});
  }
  if (type == "music.album" || type == "music.track") {
    return firstPresentationScalar(attrs, {"albumArtist", "artist"});
  }
  if (type == "music.artist" || type == "music.composer") {
    return firstPresentationScalar(attrs, {"origin", "country"});
  }
  if (isVideoPersonType(type)) {
    std::vector<std::string> roles;
    if (const auto* v = attr(attrs, "roles")) roles = presentationStrings(*v);
    // The sources are tried in turn: the roles attribute, then a department, then the type itself.
    // A later one is used when the earlier ones left the list empty.
    if (roles.empty()) {
      std::string department =
          firstPresentationScalar(attrs, {"knownForDepartment", "department", "occupation"});
      if (!department.empty()) roles.push_back(std::move(department));
    }
    if (roles.empty()) {
      const std::string_view segment = lastSegment(type);
      // "person" says nothing about what someone does, so "tv.person" leaves the subtitle empty,
      // while "movies.cover_artist" gives "Cover artist".
      if (!segment.empty() && base::ToLowerSimple(segment) != "person") {
        std::string label = presentationRole(segment, "");
        if (!label.empty()) roles.push_back(std::move(label));
      }
    }
    return joinComma(roles);
  }
  return presentationScalar(attrs, "subtitle");
}

// The credits of the attribute credits, else cast: each object element
// with a name.
std::vector<PresentationPerson> decodePresentationPeople(const base::JsonObject& attrs) {
  std::vector<PresentationPerson> out;
  for (std::string_view key : {"credits", "cast"}) {
    const auto* v = attr(attrs, key);
    if (v == nullptr || !v->is_array()) continue;
    for (const auto& item : v->get_array()) {
      const auto* obj = item.if_object();
      if (obj == nullptr) continue;
      PresentationPerson p;
      // Both spellings of the field names are accepted, the capitalised one first. The entityId
      // stays unset here; presentationPeople fills it in by name.
      p.name = firstPresentationScalar(*obj, {"Name", "name"});
      if (p.name.empty()) continue;
      p.role = firstPresentationScalar(*obj, {"Role", "role"});
      p.character = firstPresentationScalar(*obj, {"Character", "character"});
      out.push_back(std::move(p));
    }
    // The two lists are never mixed. One usable entry in credits is enough to leave cast unread;
    // credits that yield no named person let cast be tried.
    if (!out.empty()) break;
  }
  return out;
}

// Cleans the persons, drops repeats (same name, role and character ignoring
// case), keeps the first forty and sorts them by role rank, then by name.
std::vector<PresentationPerson> dedupePresentationPeople(std::vector<PresentationPerson> people) {
  std::vector<PresentationPerson> kept;
  std::set<std::string> seen;
  for (auto& p : people) {
    // Cleaning has to come before the key is built, so that "director" and " Director " count as
    // the same role.
    p.name = trimmedPresentationText(p.name);
    p.role = presentationRole(p.role, "");
    p.character = trimmedPresentationText(p.character);
    if (p.name.empty()) continue;
    std::string key = normalizedPresentationName(p.name);
    // The zero byte keeps the parts of the key apart. Without it, role "ab" with character "c"
    // would match role "a" with character "bc".
    key += '\0';
    key += base::ToLowerSimple(p.role);
    key += '\0';
    key += base::ToLowerSimple(p.character);
    if (!seen.insert(std::move(key)).second) continue;
    kept.push_back(std::move(p));
    // The limit applies in input order, before sorting, so the order in which the caller lists
    // people decides who is kept.
    if (kept.size() >= kMaxPresentationPeople) break;
  }
  // Rank and lower-case name are worked out once per person, which spares the comparison from
  // doing it again on every call.
  struct Keyed {
    int rank;
    std::string name;
    PresentationPerson person;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(kept.size());
  for (auto& p : kept) {
    // Elements of a braced list are evaluated from left to right, so the rank and the name are
    // read before p is moved away. Keep the person last.
    keyed.push_back({presentationRoleOrder(p.role), base::ToLowerSimple(p.name), std::move(p)});
  }
  // A stable sort leaves entries with equal rank and name in input order, such as one actor with
  // two characters.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.name < b.name;
  });
  std::vector<PresentationPerson> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.person));
  return out;
}

// Merges two sources: credits from the attributes, linked to entities by name, and persons reached
// through relationships. The credits go in first, so when a relationship repeats one with the same
// role and no character, the credit is the copy that dedupePresentationPeople keeps.
std::vector<PresentationPerson> presentationPeople(
    const core::Entity& entity, const std::vector<core::Entity>& outgoing,
    const std::vector<core::Entity>& incoming,
    const std::vector<core::EntityRelation>& relationships) {
  // Person neighbours by normalised name and every neighbour by id; a later
  // one replaces an earlier one.
  std::map<std::string, std::string> byName;
  std::map<std::string, const core::Entity*, std::less<>> byId;
  for (const auto* list : {&outgoing, &incoming}) {
    for (const auto& e : *list) {
      // The map holds pointers into the caller's vectors, which must stay unchanged while it is in
      // use. All neighbours are entered, and the person test is repeated at lookup.
      byId[e.id] = &e;
      if (e.id.empty() || !isPresentationPersonType(e.type)) continue;
      std::string name = normalizedPresentationName(e.canonicalName);
      // The key has the same normalised form as the lookup below, so case and outer blanks do not
      // stop a credit from finding its entity. On equal names the last neighbour wins, and
      // incoming ones are read last.
      if (!name.empty()) byName[std::move(name)] = e.id;
    }
  }
  std::vector<PresentationPerson> people = decodePresentationPeople(entity.attrs);
  for (auto& p : people) {
    auto it = byName.find(normalizedPresentationName(p.name));
    if (it != byName.end()) p.entityId = it->second;
  }
  for (const auto& rel : relationships) {
    // The neighbour sits at the far end of the relation: the "from" side when the direction is
    // "incoming", the "to" side for any other value.
    const std::string& other =
        rel.direction == "incoming" ? rel.relationship.fromEntityId : rel.relationship.toEntityId;
    auto it = byId.find(other);
    if (it == byId.end() || !isPresentationPersonType(it->second->type)) continue;
    PresentationPerson p;
    p.name = trimmedPresentationText(it->second->canonicalName);
    // A relation without a role is labelled by the last segment of its type instead.
    p.role = presentationRole(rel.relationship.role, rel.relationship.relType);
    p.entityId = it->second->id;
    people.push_back(std::move(p));
  }
  return dedupePresentationPeople(std::move(people));
}

std::vector<PresentationFact> presentationFacts(const core::Entity& entity) {
  const std::string& type = entity.type;
  const base::JsonObject& attrs = entity.attrs;
  std::vector<PresentationFact> out;
  if (type == "music.album") {
    std::vector<std::string> labels;
    if (const auto* v = attr(attrs, "labels")) labels = presentationStrings(*v);
    // The list wins when it has entries and is shown as one joined value; otherwise a single label
    // or publisher is used.
    std::string label =
        labels.empty() ? firstPresentationScalar(attrs, {"label", "publisher"}) : joinComma(labels);
    if (!label.empty()) out.push_back({"Label", std::move(label)});
    std::string tracks = presentationScalar(attrs, "trackCount");
    if (!tracks.empty()) out.push_back({"Tracks", std::move(tracks)});
    return out;
  }
  using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;
  Pairs pairs;
  if (type == "tv.show") {
    pairs = {{"Seasons", "seasonCount"},
             {"Episodes", "episodeCount"},
             {"Status", "status"},
             {"Country", "country"}};
  } else if (type == "tv.season") {
    pairs = {{"Season", "season"}, {"Episodes", "episodeCount"}};
  } else if (type == "tv.episode") {
    pairs = {{"Season", "season"}, {"Episode", "episode"}};
  } else if (type == "music.track") {
    pairs = {{"Album", "album"}, {"Track", "track"}};
  } else if (isVideoPersonType(type)) {
    // A label may appear with several keys, in order of preference. If born is blank and birthday
    // is "1970-02-03", the fact is "Born: 1970-02-03"; if both are filled, born is shown.
    pairs = {{"Born", "born"},
             {"Born", "birthday"},
             {"Died", "died"},
             {"Died", "deathday"},
             {"From", "birthPlace"}};
  } else {
    pairs = {{"Status", "status"}, {"Country", "country"}};
  }
  // The views refer to string literals in the table above, so they stay valid without copies.
  std::set<std::string_view> given;
  for (const auto& [label, key] : pairs) {
    if (given.contains(label)) continue;
    std::string value = presentationScalar(attrs, key);
    // A blank value leaves before the label is marked as given, which is what lets the next key
    // with the same label have its turn.
    if (value.empty()) continue;
    given.insert(label);
    out.push_back({std::string(label), std::move(value)});
  }
  return out;
}

}  // namespace

// --- readers ---

std::string presentationScalar(const base::JsonValue& v) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      return std::to_string(v.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v.get_uint64());
    case boost::json::kind::double_: {
      const double d = v.get_double();
      // Infinity and NaN have no plain decimal form and count as no value.
      return std::isfinite(d) ? plainDecimal(d) : "";
    }
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      return trimmedPresentationText(std::string_view(s.data(), s.size()));
    }
    // Booleans, nulls, arrays and objects give an empty string, the same answer as a missing key
    // or a blank text.
    default:
      return "";
  }
}

std::string presentationScalar(const base::JsonObject& attrs, std::string_view key) {
  const auto* v = attr(attrs, key);
  return v == nullptr ? "" : presentationScalar(*v);
}

std::string firstPresentationScalar(const base::JsonObject& attrs,
                                    std::initializer_list<std::string_view> keys) {
  // A key that is present but blank does not end the search, so the order of the keys is an order
  // of preference.
  for (std::string_view key : keys) {
    std::string s = presentationScalar(attrs, key);
    if (!s.empty()) return s;
  }
  return "";
}

std::vector<std::string> presentationStrings(const base::JsonValue& v) {
  std::vector<std::string> items;
  if (const auto* arr = v.if_array()) {
    // Array elements are not split: ["Action/Adventure"] stays one item, while the plain string
    // "Action/Adventure" becomes two.
    for (const auto& item : *arr) items.push_back(presentationScalar(item));
  } else if (const auto* s = v.if_string()) {
    std::string_view rest(s->data(), s->size());
    while (true) {
      const std::size_t cut = rest.find_first_of(",;/");
      // When no separator is left, cut is npos and substr takes the whole remainder. Neighbouring
      // separators yield empty items, as in "Drama,,Comedy", and dedupeFold removes them.
      items.emplace_back(rest.substr(0, cut));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  } else {
    return {};
  }
  // Trimming comes before the duplicate check, otherwise " drama" would not match "Drama".
  for (auto& item : items) item = trimmedPresentationText(item);
  return dedupeFold(std::move(items));
}

// Zero, negative, unreadable and wrongly typed values are passed over in favour of the next key.
// The final 0 therefore means that no number was found.
int64_t firstPresentationInt(const base::JsonObject& attrs,
                             std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const auto* v = attr(attrs, key);
    if (v == nullptr) continue;
    if (v->is_int64()) {
      if (v->get_int64() > 0) return v->get_int64();
    } else if (v->is_uint64()) {
      if (v->get_uint64() > 0) {
        // Unsigned values above the int64_t range are held at its maximum, as a bare cast would
        // turn them negative.
        return static_cast<int64_t>(
            std::min<uint64_t>(v->get_uint64(), std::numeric_limits<int64_t>::max()));
      }
    } else if (v->is_double()) {
      const double d = v->get_double();
      // NaN fails both comparisons and is skipped without a test of its own.
      if (d > 0 && d <= kTwoPow63) {
        // 2^63 is one more than int64_t can hold, and casting it would be undefined, so it maps to
        // the maximum. Smaller values lose their fraction: 97.9 becomes 97.
        if (d >= kTwoPow63) return std::numeric_limits<int64_t>::max();
        return static_cast<int64_t>(d);
      }
    } else if (const auto* s = v->if_string()) {
      // Strings must be whole numbers after trimming: "142" is accepted, "142 min" and "97.9" are
      // not.
      auto n = parseWhole(base::TrimSpace(std::string_view(s->data(), s->size())));
      if (n && *n > 0) return *n;
    }
  }
  return 0;
}

int64_t presentationYear(const base::JsonObject& attrs,
                         std::initializer_list<std::string_view> keys, int64_t currentYear) {
  const int64_t year = firstPresentationInt(attrs, keys);
  // With a currentYear of 2024, the years 1000 to 2026 pass. The range test applies to the number
  // already chosen, so a value outside it gives 0 and no further key is tried.
  return year >= 1000 && year <= currentYear + 2 ? year : 0;
}

double firstPresentationFloat(const base::JsonObject& attrs,
                              std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const auto* v = attr(attrs, key);
    if (v == nullptr) continue;
    // For a string d stays 0, so the numeric test below fails and control reaches the string
    // branch.
    double d = 0;
    if (v->is_int64()) {
      d = static_cast<double>(v->get_int64());
    } else if (v->is_uint64()) {
      d = static_cast<double>(v->get_uint64());
    } else if (v->is_double()) {
      d = v->get_double();
    }
    if (d > 0 && std::isfinite(d)) return d;
    if (const auto* s = v->if_string()) {
      auto parsed = parseReal(base::TrimSpace(std::string_view(s->data(), s->size())));
      if (parsed && *parsed > 0) return *parsed;
    }
  }
  return 0;
}

// Builds a form for comparing names, not for display: lower case, with the fields joined by one
// space each. The duplicate key and the name lookup both rely on it and must go on using the same
// form.
std::string normalizedPresentationName(std::string_view name) {
  const std::string lower = base::ToLowerSimple(base::TrimSpace(name));
  std::string out;
  for (std::string_view field : base::Fields(lower)) {
    if (!out.empty()) out += ' ';
    out += field;
  }
  return out;
}

std::string presentationRole(std::string_view role, std::string_view fallback) {
  std::string label = trimmedPresentationText(role);
  // A relation type such as "movies.directed_by" is cut to "directed_by" and ends up as "Directed
  // by".
  if (label.empty()) label = std::string(lastSegment(base::TrimSpace(fallback)));
  std::replace(label.begin(), label.end(), '_', ' ');
  // Replacing underscores can leave new blanks at the ends: "_host" becomes " host" and needs this
  // second trim.
  label = trimmedPresentationText(label);
  if (label.empty()) return label;
  // Decoding a whole code point lets a first letter of several bytes be capitalised without
  // splitting it. The rest of the label keeps its case, and the check above ensures there is
  // something to decode.
  const base::Rune first = base::DecodeRune(label, 0);
  std::string out;
  base::AppendRune(out, base::SimpleUpper(first.cp));
  out.append(label, first.len);
  return out;
}

// Lower ranks are listed first. The match is on the whole role, so "Screenplay" ranks 1 with the
// writers, while "Voice actor" falls to 4 with the unknown and empty roles.
int presentationRoleOrder(std::string_view role) {
  const std::string r = base::ToLowerSimple(base::TrimSpace(role));
  if (r == "director") return 0;
  if (r == "writer" || r == "screenplay") return 1;
  if (r == "cast" || r == "actor") return 2;
  if (r == "composer") return 3;
  return 4;
}

bool isPresentationPersonType(std::string_view type) {
  static const std::unordered_set<std::string_view> kPersonKinds = {
      "host",   "actor",    "guest",    "person",   "writer",      "artist",
      "author", "composer", "director", "narrator", "cover_artist"};
  // Just the last segment counts, in any case and under any prefix, so "music.artist" and
  // "tv.Guest" are both persons.
  return kPersonKinds.contains(base::ToLowerSimple(lastSegment(type)));
}

bool isVideoPersonType(std::string_view type) {
  // Music persons fail the prefix test, which sends them to the music branches for layout and
  // subtitle.
  return isPresentationPersonType(type) && (type.starts_with("movies.") || type.starts_with("tv."));
}

std::string presentationLayout(std::string_view type) {
  // Video persons share the layout of films and shows. Other person types, such as an author
  // outside these prefixes, get "generic".
  if (type == "tv.show" || type == "tv.season" || type == "tv.episode" || type == "movies.movie" ||
      isVideoPersonType(type)) {
    return "video";
  }
  if (type == "music.album" || type == "music.track" || type == "music.artist" ||
      type == "music.composer") {
    return "music";
  }
  return "generic";
}

// --- the block ---

EntityPresentation buildEntityPresentation(const std::vector<core::Entity>& outgoing,
                                           const std::vector<core::Entity>& incoming,
                                           const std::vector<core::EntityRelation>& relationships,
                                           double runtimeSec, const core::Entity& entity,
                                           int64_t currentYear) {
  const base::JsonObject& attrs = entity.attrs;
  EntityPresentation p;
  p.layout = presentationLayout(entity.type);
  p.title = firstPresentationScalar(attrs, {"title", "name"});
  if (p.title.empty()) p.title = trimmedPresentationText(entity.canonicalName);
  p.originalTitle = firstPresentationScalar(attrs, {"originalTitle", "original_title"});
  // This must follow the choice of title, including its fallback to the canonical name. The
  // comparison is exact, so a difference in case alone keeps the original title.
  if (p.originalTitle == p.title) p.originalTitle.clear();
  p.tagline = presentationScalar(attrs, "tagline");
  p.overview = trimmedPresentationText(entity.description);
  p.year = presentationYear(attrs, {"year", "airYear"}, currentYear);
  p.date = firstPresentationScalar(
      attrs, {"releaseDate", "releasedate", "premiered", "aired", "air_date", "date"});
  p.rating = firstPresentationFloat(attrs, {"rating", "communityRating", "imdbRating"});
  p.contentRating = firstPresentationScalar(attrs, {"certification", "contentRating", "rated"});
  if (const auto* v = attr(attrs, "genres")) p.genres = presentationStrings(*v);
  // Linked genre entities stand in when the attribute is missing or holds nothing usable; the two
  // sources are not combined.
  if (p.genres.empty()) p.genres = relatedGenreNames(outgoing, incoming);
  if (const auto* v = attr(attrs, "studios")) p.studios = presentationStrings(*v);
  // A positive runtime from the caller outranks the attributes, which are read as minutes: 142
  // becomes 8520 seconds.
  if (runtimeSec > 0) {
    p.runtimeSec = runtimeSec;
  } else {
    const int64_t minutes = firstPresentationInt(attrs, {"runtimeMinutes", "runtime"});
    // The upper bound keeps the multiplication by 60 within int64_t. Larger values are ignored and
    // runtimeSec is left as it was.
    if (minutes > 0 && minutes <= std::numeric_limits<int64_t>::max() / 60) {
      p.runtimeSec = static_cast<double>(minutes * 60);
    }
  }
  p.subtitle = presentationSubtitle(entity, outgoing, incoming);
  p.people = presentationPeople(entity, outgoing, incoming, relationships);
  p.facts = presentationFacts(entity);
  return p;
}

void WriteJSON(base::JsonWriter& w, const PresentationPerson& v) {
  w.BeginObject();
  // The name is written in all cases, while the other three members go through MemberOmitEmpty.
  w.Member("name", v.name);
  w.MemberOmitEmpty("role", v.role);
  w.MemberOmitEmpty("character", v.character);
  w.MemberOmitEmpty("entityId", v.entityId);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const PresentationFact& v) {
  w.BeginObject();
  // No empty check is needed here, because presentationFacts adds a fact only when its value has
  // text.
  w.Member("label", v.label);
  w.Member("value", v.value);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const EntityPresentation& v) {
  w.BeginObject();
  // Layout and title are written even when the title is blank. The rest go through
  // MemberOmitEmpty, and the readers report a missing text as an empty string and a missing number
  // as 0.
  w.Member("layout", v.layout);
  w.Member("title", v.title);
  w.MemberOmitEmpty("subtitle", v.subtitle);
  w.MemberOmitEmpty("originalTitle", v.originalTitle);
  w.MemberOmitEmpty("tagline", v.tagline);
  w.MemberOmitEmpty("overview", v.overview);
  w.MemberOmitEmpty("year", v.year);
  w.MemberOmitEmpty("date", v.date);
  w.MemberOmitEmpty("runtimeSec", v.runtimeSec);
  w.MemberOmitEmpty("rating", v.rating);
  w.MemberOmitEmpty("contentRating", v.contentRating);
  w.MemberOmitEmpty("genres", v.genres);
  w.MemberOmitEmpty("studios", v.studios);
  w.MemberOmitEmpty("people", v.people);
  w.MemberOmitEmpty("facts", v.facts);
  w.EndObject();
}

}  // namespace orvane::server::routes
