// The shared Wikimedia access; see access.h.
#include "wikimedia/access.h"

#include <cmath>
#include <utility>

#include "base/text.h"
#include "enrich/provider_helpers.h"
#include "enrich/pacing.h"
#include "enrich/secure_client.h"

namespace orvane::wikimedia {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A map member that may also be written as an empty list.
template <typename V>
base::Error readMap(const base::JsonObject& obj, std::string_view key,
                    std::map<std::string, V>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return base::Error();
  const auto& v = it->value();
  // Only the empty list passes for an empty map; a list with members goes on to the error below.
  // Like an absent or null member, it leaves out untouched.
  if (v.is_array() && v.get_array().empty()) return base::Error();
  if (!v.is_object()) return base::errorf("json: member {} is not an object", key);
  // Filled aside and moved into out at the end, so a bad member leaves out as it was.
  std::map<std::string, V> items;
  for (const auto& member : v.get_object()) {
    V item{};
    // V selects the ReadJSON overload. The error is wrapped with the name of the map, such as
    // "labels", not with that of the failing member.
    if (auto err = ReadJSON(member.value(), item)) return base::wrap(err, key);
    items.emplace(std::string(member.key()), std::move(item));
  }
  out = std::move(items);
  return base::Error();
}

base::Error notAnObject(std::string_view what) {
  return base::errorf("json: {} is not an object", what);
}

// The member key of an object value, or null when the value is not an
// object or has no such member.
const base::JsonValue* objectMember(const base::JsonValue& v, std::string_view key) {
  // The result points into v, so it can be used only while v lives and is not changed.
  const auto* obj = v.if_object();
  if (!obj) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &it->value();
}

}  // namespace

core::ExternalID wikidataExternalID(const std::string& id) {
  core::ExternalID e;
  e.provider = "wikidata";
  e.externalId = id;
  e.url = std::string(kWikidataOrigin) + "/wiki/" + id;
  return e;
}

// Accepts a capital Q and a number without leading zero: "Q42" passes, while "Q", "Q0", "Q042",
// "q42" and "P31" do not. Nothing is trimmed or upper-cased here.
bool isWikidataItemID(std::string_view s) {
  if (s.size() < 2 || s[0] != 'Q' || s[1] == '0') return false;
  for (char c : s.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

namespace {

// s when it is prefix followed by at least one digit, else empty.
std::string prefixedDigits(std::string_view s, std::string_view prefix) {
  // A bare prefix is refused by the length test, so "tt" gives "" and "tt0012" comes back whole.
  // The comparison is case-sensitive.
  if (s.size() <= prefix.size() || !s.starts_with(prefix)) return "";
  for (char c : s.substr(prefix.size())) {
    if (!isDigit(c)) return "";
  }
  return std::string(s);
}

}  // namespace

std::string imdbTitleID(std::string_view s) { return prefixedDigits(s, "tt"); }

std::string imdbNameID(std::string_view s) { return prefixedDigits(s, "nm"); }

std::string musicBrainzID(std::string_view s) {
  // 36 characters are 32 hex digits and 4 hyphens, in groups of 8-4-4-4-12, which puts the hyphens
  // at 8, 13, 18 and 23.
  if (s.size() != 36) return "";
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return "";
    } else if (!isHex(c)) {
      return "";
    } else if (c >= 'A' && c <= 'F') {
      // Lower-cased so that two spellings of one id come out as equal strings.
      c = static_cast<char>(c - 'A' + 'a');
    }
    out.push_back(c);
  }
  return out;
}

// --- entity documents ---

base::Error ReadJSON(const base::JsonValue& v, wikidataLangValue& out) {
  const auto* obj = v.if_object();
  if (!obj) return notAnObject("language value");
  if (auto err = base::ReadMember(*obj, "language", out.language)) return err;
  return base::ReadMember(*obj, "value", out.value);
}

base::Error ReadJSON(const base::JsonValue& v, wikidataSitelink& out) {
  const auto* obj = v.if_object();
  if (!obj) return notAnObject("sitelink");
  return base::ReadMember(*obj, "title", out.title);
}

base::Error ReadJSON(const base::JsonValue& v, wikidataClaim& out) {
  if (!v.is_object()) return notAnObject("claim");
  // A claim without a value is not an error; it stays in the list with null, and the claim readers
  // below skip it. Wikidata states "unknown value" and "no value" this way.
  out.value = nullptr;
  // Walks mainsnak, datavalue, value. A missing step or one of the wrong type yields a null
  // pointer that carries through to the end.
  const auto* snak = objectMember(v, "mainsnak");
  const auto* data = snak ? objectMember(*snak, "datavalue") : nullptr;
  const auto* value = data ? objectMember(*data, "value") : nullptr;
  if (value) out.value = *value;
  return base::Error();
}

base::Error ReadJSON(const base::JsonValue& v, wikidataEntity& out) {
  const auto* obj = v.if_object();
  if (!obj) return notAnObject("entity");
  if (auto err = readMap(*obj, "labels", out.labels)) return err;
  if (auto err = readMap(*obj, "descriptions", out.descriptions)) return err;
  if (auto err = readMap(*obj, "sitelinks", out.sitelinks)) return err;
  auto it = obj->find("claims");
  if (it == obj->end() || it->value().is_null()) return base::Error();
  const auto& claims = it->value();
  // Same rule as in readMap: an empty list stands for no claims, a list with members is an error.
  if (claims.is_array() && claims.get_array().empty()) return base::Error();
  if (!claims.is_object()) return notAnObject("claims");
  for (const auto& property : claims.get_object()) {
    if (!property.value().is_array()) return base::errorf("json: claims {} is not a list",
                                                          std::string_view(property.key()));
    wikidataClaims list;
    for (const auto& c : property.value().get_array()) {
      wikidataClaim claim;
      if (auto err = ReadJSON(c, claim)) return err;
      list.push_back(std::move(claim));
    }
    // emplace does not replace a property already in out, so this expects a fresh entity, as
    // readMap passes it. The list keeps the document's claim order, on which firstWikidataTime and
    // the limit in wikidataEntityClaims depend.
    out.claims.emplace(std::string(property.key()), std::move(list));
  }
  return base::Error();
}

base::Error ReadJSON(const base::JsonValue& v, wikidataEntityData& out) {
  const auto* obj = v.if_object();
  if (!obj) return notAnObject("entity document");
  return readMap(*obj, "entities", out.entities);
}

const wikidataClaims& wikidataEntity::claimsOf(std::string_view property) const {
  // A reference is returned, so an absent property needs an empty list that outlives the call.
  // Callers can loop over the result without a check.
  static const wikidataClaims kNone;
  auto it = claims.find(std::string(property));
  return it == claims.end() ? kNone : it->second;
}

// --- claim readers ---

std::vector<std::string> wikidataStringClaims(const wikidataClaims& claims) {
  std::vector<std::string> out;
  for (const auto& c : claims) {
    // Takes values that are plain JSON strings; times and items are objects and are passed over.
    if (const auto* s = c.value.if_string()) enrich::appendUniqueString(out, std::string_view(*s));
  }
  return out;
}

// Gives the date part of the first claim with a usable time: "+1994-05-02T00:00:00Z" becomes
// "1994-05-02". Claims without one are passed over, and "" means there was none.
std::string firstWikidataTime(const wikidataClaims& claims) {
  for (const auto& c : claims) {
    const auto* time = objectMember(c.value, "time");
    if (!time) continue;
    std::string_view t;
    if (const auto* s = time->if_string()) t = base::TrimSpace(std::string_view(*s));
    if (t.starts_with('+')) t.remove_prefix(1);
    // The text is cut, not parsed as a date: "+1994-00-00T00:00:00Z" gives "1994-00-00", so
    // callers must expect a zero month and day.
    if (t.size() >= 10) return std::string(t.substr(0, 10));
    // Four to nine characters give just the first four, so "1994-05" becomes "1994".
    if (t.size() >= 4) return std::string(t.substr(0, 4));
  }
  return "";
}

std::vector<std::string> wikidataEntityClaims(const wikidataClaims& claims, int limit) {
  // Zero or a negative limit means 50, neither "none" nor "no limit".
  if (limit <= 0) limit = 50;
  std::vector<std::string> out;
  for (const auto& c : claims) {
    // Counts the ids collected so far, so claims that were skipped do not use up the limit.
    if (static_cast<int>(out.size()) >= limit) break;
    if (!c.value.is_object()) continue;
    std::string id;
    if (const auto* v = objectMember(c.value, "id"); v && v->is_string()) {
      id = std::string(base::TrimSpace(std::string_view(v->get_string())));
    }
    // The number is a fallback for a missing or blank id only. An id of another kind, such as
    // "P31", is not replaced by it and is dropped by the check below.
    if (id.empty()) {
      if (const auto* n = objectMember(c.value, "numeric-id")) {
        // The parser may hold a number in any of these three forms; a value of another type
        // becomes 0, which the range test refuses.
        double num = n->is_int64()    ? static_cast<double>(n->get_int64())
                     : n->is_uint64() ? static_cast<double>(n->get_uint64())
                     : n->is_double() ? n->get_double()
                                      : 0;
        // The lower bound shuts out 0, negative numbers and NaN; the upper bound keeps the cast
        // within int64_t. 42 becomes "Q42".
        if (num >= 1 && num < 1e18) id = "Q" + std::to_string(static_cast<int64_t>(num));
      }
    }
    if (isWikidataItemID(id)) enrich::appendUniqueString(out, id);
  }
  return out;
}

std::vector<std::string> wikidataEntityIDClaims(const wikidataClaims& claims) {
  std::vector<std::string> out;
  for (const auto& c : claims) {
    // Reads the textual id alone, with no numeric fallback and no limit, unlike
    // wikidataEntityClaims. A null claim value gives no member and is skipped.
    const auto* v = objectMember(c.value, "id");
    if (!v || !v->is_string()) continue;
    auto id = base::TrimSpace(std::string_view(v->get_string()));
    if (isWikidataItemID(id)) enrich::appendUniqueString(out, id);
  }
  return out;
}

std::vector<std::string> uniqueEntityIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& raw : ids) {
    // Normalised before the strict check, so " q42 " is accepted as "Q42" and counts as a
    // duplicate of it.
    std::string id = base::ToUpperSimple(base::TrimSpace(raw));
    if (!isWikidataItemID(id)) continue;
    bool seen = false;
    // A linear search keeps the ids in order of first appearance; its cost grows with the square
    // of the list, which suits short lists.
    for (const auto& e : out) seen = seen || e == id;
    if (!seen) out.push_back(std::move(id));
  }
  return out;
}

// Follows the order of ids. An id without a label is left out, so the result can be shorter and
// its positions do not match those of ids.
std::vector<std::string> labelsForIDs(const std::vector<std::string>& ids,
                                      const std::map<std::string, std::string>& labels) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    auto it = labels.find(id);
    if (it != labels.end()) enrich::appendUniqueString(out, it->second);
  }
  return out;
}

std::string wikidataEnglishValue(const std::map<std::string, wikidataLangValue>& values) {
  if (auto it = values.find("en"); it != values.end()) {
    auto v = base::TrimSpace(it->second.value);
    if (!v.empty()) return std::string(v);
  }
  // With no usable English text, the first non-blank value in the map's order of language codes is
  // taken, "de" before "fr", so the result may not be English.
  for (const auto& [lang, value] : values) {
    auto v = base::TrimSpace(value.value);
    if (!v.empty()) return std::string(v);
  }
  return "";
}

// --- the record ---

std::string wikiProvider::effectiveUserAgent() const {
  auto ua = base::TrimSpace(userAgent);
  return ua.empty() ? std::string(enrich::kUserAgent) : std::string(ua);
}

base::Result<std::string> fetchWikiBody(const base::Context& ctx, httpclient::Client* client,
                                        const std::string& url, const std::string& userAgent,
                                        std::string_view name, int64_t maxBytes) {
  // Declared outside the if so that a client made here lives until the request is done. A passed
  // client stays the caller's.
  std::unique_ptr<httpclient::Client> own;
  if (!client) {
    own = enrich::SecureHTTPClient(kWikiTimeout);
    client = own.get();
  }
  httpclient::Request req;
  req.url = url;
  req.headers = {{"Accept", "application/json"}, {"User-Agent", userAgent}};
  auto body = enrich::PacedBody(ctx, *client, req, name, maxBytes);
  if (!body) return body.error();
  // The request itself succeeded but brought no body; this is reported as a 404 error, so callers
  // have one failure path and no empty case.
  if (!*body) return base::errorf("{} http status 404", name);
  return std::move(**body);
}

base::Result<std::string> wikiProvider::fetch(const base::Context& ctx, Service service,
                                              std::string_view path,
                                              const QueryValues& query) const {
  // This local shares its name with the base namespace. Lookup before "::" ignores variables, so
  // base::TrimTrailingSlashes below still means the namespace.
  std::string_view base;
  std::string_view name;
  switch (service) {
    case Service::wikipedia:
      base = baseURL;
      name = "wikipedia";
      break;
    case Service::wikidata:
      base = wikidataBase;
      name = "wikidata";
      break;
    case Service::commons:
      // A Commons base that is empty once its trailing slashes are gone falls back to the public
      // origin. The other two services use their base as it is set.
      base = base::TrimTrailingSlashes(commonsBase).empty() ? kCommonsOrigin : commonsBase;
      name = "commons";
      break;
  }
  // Trailing slashes go because path brings its own leading one; otherwise the URL would have two.
  std::string url = std::string(base::TrimTrailingSlashes(base)) + std::string(path);
  if (auto q = enrich::formQuery(query); !q.empty()) url += "?" + q;
  return fetchWikiBody(ctx, httpClient.get(), url, effectiveUserAgent(), name, kWikiMaxBytes);
}

std::map<std::string, std::string> wikiProvider::wikidataLabels(
    const base::Context& ctx, const std::vector<std::string>& ids) const {
  std::map<std::string, std::string> labels;
  // wbgetentities takes at most 50 ids per request from ordinary clients, so 120 ids go out as 50,
  // 50 and 20.
  for (std::size_t start = 0; start < ids.size(); start += 50) {
    std::string joined;
    for (std::size_t i = start; i < ids.size() && i < start + 50; ++i) {
      if (!joined.empty()) joined.push_back('|');
      joined += ids[i];
    }
    QueryValues q{{"action", "wbgetentities"},
                  {"ids", joined},
                  {"props", "labels"},
                  {"languages", "en"},
                  {"format", "json"}};
    wikidataEntityData doc;
    // A true result is an error. That batch is skipped and the others still count, so the caller
    // sees a failure only as ids missing from the map.
    if (getWikidataJSON(ctx, "/w/api.php?" + enrich::formQuery(q), doc)) continue;
    for (const auto& [id, entity] : doc.entities) {
      auto it = entity.labels.find("en");
      if (it == entity.labels.end()) continue;
      auto label = base::TrimSpace(it->second.value);
      // Blank labels are not stored, so labelsForIDs treats such an id like one without a label.
      if (!label.empty()) labels[id] = std::string(label);
    }
  }
  return labels;
}

void applyWikiOption(wikiProvider& p, const wikiOption& option) {
  if (option) option(p);
}

void applyWikiOption(wikiProvider& p, const enrich::MBOption& option) {
  if (!option) return;
  // The option can act only on an mbProvider, so it runs on a temporary one. Just the user agent
  // is carried over, and a blank one leaves p's own in place.
  enrich::mbProvider mb;
  option(mb);
  auto ua = base::TrimSpace(mb.userAgent);
  if (!ua.empty()) p.userAgent = std::string(ua);
}

}  // namespace orvane::wikimedia
