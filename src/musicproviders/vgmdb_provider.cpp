// The VGMdb description provider; see vgmdb_provider.h.
#include "musicproviders/vgmdb_provider.h"

#include <re2/re2.h>

#include <array>
#include <optional>

#include "base/html_entities.h"
#include "base/text.h"
#include "enrich/pacing.h"
#include "enrich/provider_helpers.h"
#include "enrich/secure_client.h"

namespace orvane::musicproviders {

namespace {

// Entries must be in the form normalizeVGMdbJSONKey produces, lower case without spaces, hyphens
// or underscores, or they can never match. "Description_EN" in an answer is thus found as
// "descriptionen".
constexpr std::array<std::string_view, 9> kTextKeys = {"description", "descriptionen", "notes",
                                                       "notesen",     "bio",           "biography",
                                                       "profile",     "summary",       "about"};

// Compared exactly, including case, so "Album" is not a record kind.
constexpr std::array<std::string_view, 5> kRecordKinds = {"album", "artist", "org", "product",
                                                          "event"};

bool isTextKey(std::string_view key) {
  const std::string k = normalizeVGMdbJSONKey(key);
  for (auto want : kTextKeys) {
    if (k == want) return true;
  }
  return false;
}

// The path of a URL as written, without query and fragment: what follows
// the authority of an absolute URL, the whole text of a relative one.
std::string_view urlPath(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    auto slash = url.find_first_of("/?#");
    // A host followed by nothing, a query or a fragment has no path. The empty result makes
    // recordPathOf fall back to the identifier's value.
    if (slash == std::string_view::npos || url[slash] != '/') return "";
    url.remove_prefix(slash);
  }
  return url.substr(0, url.find_first_of("?#"));
}

// Whether path (without its leading "/") names one record: a record kind,
// "/" and a decimal number. Nothing else may reach the request path.
bool isRecordPath(std::string_view path) {
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return false;
  auto kind = path.substr(0, slash);
  // Only the first slash splits, so for "album/12/edit" the number is "12/edit" and the digit
  // check refuses it.
  auto number = path.substr(slash + 1);
  bool known = false;
  for (auto k : kRecordKinds) known = known || kind == k;
  // An empty number needs its own test, because the loop below would let it pass.
  if (!known || number.empty()) return false;
  for (char c : number) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isArtistType(std::string_view type) {
  return type == "music.artist" || type == "music.composer";
}

// The record path (without its leading "/") an identifier names, before
// the check of its form; empty when it names none.
std::string recordPathOf(const core::ExternalID& id, std::string_view entityType) {
  // The address wins over the value, provided it has a path left once the slashes are trimmed.
  auto url = base::TrimSpace(id.url);
  if (!url.empty()) {
    auto path = base::TrimSlashes(urlPath(url));
    if (!path.empty()) return std::string(path);
  }
  std::string value(base::TrimSlashes(base::TrimSpace(id.externalId)));
  // A value that already contains a slash, such as "album/12", is taken as a whole path. A bare
  // number gets its kind from the provider or the entity type, so "77" for a composer becomes
  // "artist/77". Without either it stays bare and later fails isRecordPath.
  if (value.empty() || value.find('/') != std::string::npos) return value;
  if (id.provider == "vgmdb.artist" || isArtistType(entityType)) return "artist/" + value;
  if (id.provider == "vgmdb.album" || entityType == "music.album") return "album/" + value;
  return value;
}

// The raw text under a text key of value, searched from depth; empty when
// there is none.
std::string findVGMdbJSONText(const base::JsonValue& value, int depth) {
  // Bounds the recursion on deeply nested answers; the root counts as depth 0.
  if (depth > kVGMdbMaxDepth) return "";
  if (const auto* obj = value.if_object()) {
    // Text members of this object are tried before any nested value, so a description at this
    // level wins even if a nested one comes earlier.
    for (const auto& member : *obj) {
      const auto* text = member.value().if_string();
      if (!text || !isTextKey(member.key())) continue;
      const std::string cleaned = cleanVGMdbText(*text);
      // Words are counted after cleaning, so markup cannot make a short text long enough. A text
      // that is too short is skipped and the search goes on.
      if (base::Fields(cleaned).size() >= kVGMdbMinWords) {
        return std::string(*text);
      }
    }
    for (const auto& member : *obj) {
      if (auto found = findVGMdbJSONText(member.value(), depth + 1); !found.empty()) return found;
    }
    return "";
  }
  if (const auto* arr = value.if_array()) {
    for (const auto& element : *arr) {
      if (auto found = findVGMdbJSONText(element, depth + 1); !found.empty()) return found;
    }
  }
  return "";
}

}  // namespace

VGMdbPath vgmdbPathFromIDs(const std::vector<core::ExternalID>& ids, std::string_view entityType) {
  for (const auto& id : ids) {
    if (id.provider != "vgmdb" && id.provider != "vgmdb.artist" && id.provider != "vgmdb.album") {
      continue;
    }
    std::string path = recordPathOf(id, entityType);
    if (path.empty()) continue;
    // The first VGMdb identifier that yields a path decides. If its form is wrong the result is
    // empty, and later identifiers are not tried.
    if (!isRecordPath(path)) return {};
    return VGMdbPath{.path = "/" + path, .pageURL = std::string(kVGMdbWebOrigin) + "/" + path};
  }
  return {};
}

std::string normalizeVGMdbJSONKey(std::string_view key) {
  std::string out;
  for (char c : base::AsciiLower(base::TrimSpace(key))) {
    if (c != '_' && c != '-' && c != ' ') out.push_back(c);
  }
  return out;
}

std::string cleanVGMdbText(std::string_view text) {
  static const re2::RE2 kScriptOrStyle(R"((?is)<script[^>]*>.*?</script>|<style[^>]*>.*?</style>)");
  static const re2::RE2 kTag(R"((?s)<[^>]+>)");
  std::string s(text);
  // Scripts and styles go first, together with their content, since removing just the tags would
  // leave their code in the text. Each match becomes a space, so "one<br>two" stays two words.
  re2::RE2::GlobalReplace(&s, kScriptOrStyle, " ");
  re2::RE2::GlobalReplace(&s, kTag, " ");
  // Entities are decoded after the tags are gone, so an escaped "&lt;b&gt;" survives as text
  // instead of being removed as a tag.
  s = base::UnescapeHTML(s);
  std::string out;
  std::string_view rest = s;
  // Turns each non-breaking space, two bytes in UTF-8, into a plain one. This follows the decoding
  // because &nbsp; produces that character.
  for (auto pos = rest.find("\xC2\xA0"); pos != std::string_view::npos;
       pos = rest.find("\xC2\xA0")) {
    out.append(rest.substr(0, pos)).push_back(' ');
    rest.remove_prefix(pos + 2);
  }
  out.append(rest);
  std::string joined;
  for (auto word : base::Fields(out)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
  }
  return joined;
}

std::string extractVGMdbJSONText(const base::JsonValue& value) {
  return cleanVGMdbText(findVGMdbJSONText(value, 0));
}

VGMdbProvider::VGMdbProvider(vgmdbProvider record) : p_(std::move(record)) {
  // Enrich dereferences the client without checking it, so a record that arrives without one gets
  // the default here.
  if (!p_.httpClient) p_.httpClient = enrich::SecureHTTPClient(kVGMdbTimeout);
}

bool VGMdbProvider::WantsInput(const enrich::Input& in) const {
  if (in.modeId != "music") return false;
  if (!isArtistType(in.entityType) && in.entityType != "music.album") return false;
  return !vgmdbPathFromIDs(in.externalIds, in.entityType).path.empty();
}

base::Result<enrich::Outcome> VGMdbProvider::Enrich(const base::Context& ctx,
                                                    const enrich::Input& in) const {
  // Repeats the filter for callers that did not ask first, and guarantees that the path found next
  // is not empty.
  if (!WantsInput(in)) return enrich::NotFound();
  const VGMdbPath found = vgmdbPathFromIDs(in.externalIds, in.entityType);
  std::string pageURL = found.pageURL;
  if (auto web = base::TrimTrailingSlashes(base::TrimSpace(p_.webBaseURL)); !web.empty()) {
    pageURL = std::string(web) + found.path;
  }

  // This variable shares its name with the namespace, but a name before :: is never looked up as a
  // variable, so base::Error below still works.
  std::string_view base = base::TrimSpace(p_.infoBaseURL);
  if (base.empty()) base = kVGMdbInfoOrigin;
  if (!enrich::isWebURL(base)) {
    return base::Error::New(std::string(kVGMdbInfoHost) + ": unsupported URL scheme");
  }
  httpclient::Request req;
  req.url = std::string(base::TrimTrailingSlashes(base)) + found.path + "?format=json";
  req.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(enrich::kUserAgent)}};
  auto body = enrich::PacedBody(ctx, *p_.httpClient, req, kVGMdbInfoHost, kVGMdbMaxBytes);
  if (!body) return body.error();
  // A body can be missing without an error, and that counts as nothing found.
  if (!*body) return enrich::NotFound();
  auto parsed = base::ParseJson(**body);
  if (!parsed) return parsed.error();

  std::string text = extractVGMdbJSONText(*parsed);
  if (text.empty()) return enrich::NotFound();
  enrich::Result r;
  // The overview takes a copy because the text is moved into the block below; likewise the page
  // address is copied there and moved only into the link.
  r.overview = text;
  r.texts.push_back(enrich::TextBlock{.kind = in.entityType == "music.album" ? "review" : "bio",
                                      .text = std::move(text),
                                      .source = "VGMdb",
                                      .url = pageURL});
  r.externalLinks.push_back(
      enrich::ExternalLink{.label = "VGMdb", .url = std::move(pageURL), .provider = "vgmdb"});
  return enrich::Found(std::move(r));
}

std::shared_ptr<const enrich::Provider> NewVGMdbProvider(const std::vector<VGMdbOption>& options) {
  vgmdbProvider record;
  // The default client is set before the options run, so an option can replace it. Empty options
  // are skipped, since calling an empty std::function would throw.
  record.httpClient = enrich::SecureHTTPClient(kVGMdbTimeout);
  for (const auto& option : options) {
    if (option) option(record);
  }
  return std::make_shared<VGMdbProvider>(std::move(record));
}

}  // namespace orvane::musicproviders
