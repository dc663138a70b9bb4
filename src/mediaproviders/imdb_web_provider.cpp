// The IMDb title-page provider; see imdb_web_provider.h.
#include "mediaproviders/imdb_web_provider.h"

#include <cstdlib>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "core/catalog.h"
#include "core/entity_text.h"
#include "enrich/provider_helpers.h"
#include "enrich/schema.h"
#include "mediaproviders/page_anchors.h"

namespace orvane::mediaproviders {

namespace {
// File-local names stay inside their own namespace, used qualified, so that
// they never meet a neighbouring file's in a compiler batch.
namespace imdbweb_detail {

// The label of every text, link, credit and artwork item.
constexpr std::string_view kIMDbLabel = "IMDb";
// The source of related entities and raw payloads.
constexpr std::string_view kIMDbWebSource = "imdbweb";
// The identifier kind of titles and persons.
constexpr std::string_view kIMDbKind = "imdb";

// Whether an anchor's address leads to a title page: it holds
// "/title/tt" (either case) and a digit.
bool titleHref(std::string_view href) {
  return findFoldedBeforeDigit(href, "/title/tt") != std::string_view::npos;
}

// The match is exact and case-sensitive after trimming, so " tv.show " passes and "TV.Show" does
// not. WantsInput and Enrich both ask this function, which keeps the advertised types and the
// enriched types the same.
bool servedType(std::string_view type) {
  const std::string_view t = base::TrimSpace(type);
  return t == "tv.show" || t == "tv.season" || t == "movies.movie";
}

// Whether id is "tt" (any letter case) followed by one or more digits.
bool titleIDShape(std::string_view id) {
  // The length test comes first: it makes both substr calls valid and rejects a bare "tt", which
  // the digit loop would otherwise accept because it would have nothing to check. "tt12" passes,
  // "tt1a" fails.
  if (id.size() < 3 || base::AsciiLower(id.substr(0, 2)) != "tt") return false;
  for (char c : id.substr(2)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The first segment of url's path that begins with prefix, trimmed.
std::string idSegment(std::string_view url, std::string_view prefix) {
  auto parsed = base::Url::ParseReference(base::TrimSpace(url));
  if (!parsed) return "";
  // This local string must live as long as the loop, since rest and segment are only views into
  // it.
  const std::string path = parsed->Path();
  std::string_view rest = base::TrimSlashes(path);
  // Walks the path one segment at a time. For a path "/title/tt0012/reference" and prefix "tt",
  // "title" is passed over because it begins with "ti", then "tt0012" is returned. An empty
  // segment from a doubled slash fails the size test and is skipped.
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    // On the last segment slash is npos, so substr takes all that remains and the break below ends
    // the walk.
    const std::string_view segment = rest.substr(0, slash);
    if (segment.size() >= 2 && segment.starts_with(prefix)) {
      return std::string(base::TrimSpace(segment));
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return "";
}

// The page's "og:title" without a trailing " - IMDb"; empty when absent.
std::string ogTitle(const enrich::StructuredPage& page) {
  // Holds the text that the title view trims, so it has to stay in scope until the final copy is
  // made. "Heat (1995) - IMDb" comes out as "Heat (1995)".
  const std::string meta = enrich::pageMetaValue(page, "og:title");
  std::string_view title = meta;
  if (title.ends_with(" - IMDb")) title.remove_suffix(std::string_view(" - IMDb").size());
  return std::string(base::TrimSpace(title));
}

// The person objects under key: the object itself, or the objects inside
// a list (its other elements skipped).
std::vector<const base::JsonObject*> personObjects(const base::JsonObject& obj,
                                                   std::string_view key) {
  // The pointers refer to objects inside obj and own nothing; they are valid only while obj is
  // alive and unchanged.
  std::vector<const base::JsonObject*> out;
  const base::JsonValue* v = obj.if_contains(key);
  if (v == nullptr) return out;
  if (v->is_object()) {
    out.push_back(&v->get_object());
  } else if (v->is_array()) {
    for (const auto& element : v->get_array()) {
      if (element.is_object()) out.push_back(&element.get_object());
    }
  }
  return out;
}

// Adds a credit unless an equal one is already in the list. Within one imdbCredits call only the
// name differs between entries, so a repeated name is what gets dropped. Each call starts a new
// list, so a person who both directs and acts keeps one credit for each role.
void appendCredit(std::vector<enrich::Credit>& credits, std::string name, std::string_view role) {
  enrich::Credit c{.name = std::move(name),
                   .role = std::string(role),
                   .character = "",
                   .source = std::string(kIMDbLabel)};
  for (const auto& held : credits) {
    if (held == c) return;
  }
  credits.push_back(std::move(c));
}

// The credits under key with role: every named person object, then every
// text the member names, each once.
std::vector<enrich::Credit> imdbCredits(const base::JsonObject& obj, std::string_view key,
                                        std::string_view role) {
  std::vector<enrich::Credit> credits;
  // A person object with no name is skipped here, so it cannot add a blank credit. Names that turn
  // up again in the second pass are dropped by appendCredit.
  for (const base::JsonObject* person : personObjects(obj, key)) {
    std::string name = enrich::schemaMemberString(*person, "name");
    if (!name.empty()) appendCredit(credits, std::move(name), role);
  }
  for (auto& name : enrich::schemaNamedValues(obj, key)) appendCredit(credits, name, role);
  return credits;
}

// The related person of each named person object under key, typed by the
// input's mode and the role; none outside "tv" and "movies".
std::vector<enrich::RelatedEntity> imdbCreditRelated(const base::JsonObject& obj,
                                                     std::string_view key, std::string_view role,
                                                     const enrich::Input& in) {
  std::vector<enrich::RelatedEntity> out;
  if (in.modeId != "tv" && in.modeId != "movies") return out;
  const std::string mode = in.modeId;
  // The starting values describe a writer; the branches below change them for the other roles.
  // Mode "movies" with role "director" gives type "movies.director" and relation
  // "movies.directed".
  std::string kind = "writer", verb = "wrote", entityRole(role);
  if (role == "director") {
    kind = "director";
    verb = "directed";
  } else if (role == "actor") {
    kind = "actor";
    verb = "acted_in";
  } else if (mode == "tv") {
    // Only the role text changes for a series: the entity is still typed "tv.writer" with relation
    // "tv.wrote", but its role reads "creator". Under "movies" the role stays "writer".
    entityRole = "creator";
  }
  for (const base::JsonObject* person : personObjects(obj, key)) {
    const std::string name = enrich::schemaMemberString(*person, "name");
    if (name.empty()) continue;
    enrich::RelatedEntity e;
    e.name = name;
    e.entityType = mode + "." + kind;
    e.relType = mode + "." + verb;
    e.role = entityRole;
    e.source = std::string(kIMDbWebSource);
    e.reverse = true;
    e.attrs["name"] = name;
    const std::string link = enrich::schemaMemberString(*person, "url");
    // The identifier is optional: a person without a link, or whose link has no "nm" segment, is
    // still added, just without an external id. The stored address is rebuilt from the id, so
    // extra path parts of the page's own link are not carried over.
    if (!link.empty()) {
      const std::string id = imdbNameIDFromURL(enrich::absURL(kIMDbWebOrigin, link));
      if (!id.empty()) {
        e.externalIds.push_back(
            core::ExternalID{.provider = std::string(kIMDbKind),
                             .externalId = id,
                             .url = std::string(kIMDbWebOrigin) + "/name/" + id + "/"});
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Appends without checking the address, so the caller has to make sure it is a usable one first.
void addPoster(enrich::Result& r, std::string url, std::string caption) {
  r.artworkPaths.push_back(enrich::Art{.kind = std::string(core::kArtworkKindPoster),
                                       .path = std::move(url),
                                       .caption = std::move(caption),
                                       .sourceLabel = std::string(kIMDbLabel)});
}

// The page's title identifier (from its address, linked on the IMDb
// origin) and its link.
void addIdentity(enrich::Result& r, std::string_view pageURL) {
  std::string id = imdbTitleIDFromURL(pageURL);
  // The link must be built before the id is moved into the ExternalID below. With no id in the
  // page address both stay empty, and the page address is still passed on.
  std::string idURL = id.empty() ? "" : std::string(kIMDbWebOrigin) + "/title/" + id + "/";
  enrich::addPageIdentity(
      r,
      core::ExternalID{
          .provider = std::string(kIMDbKind), .externalId = std::move(id), .url = std::move(idURL)},
      kIMDbLabel, pageURL);
}

// One poster from the page's "og:image" when it is a web address.
void addOGImagePoster(enrich::Result& r, const enrich::StructuredPage& page, std::string caption) {
  std::string image = enrich::pageMetaValue(page, "og:image");
  if (enrich::isWebURL(image)) addPoster(r, std::move(image), std::move(caption));
}

// A page without a usable JSON-LD description: the overview, one poster,
// the identifier and the link, from the meta tags and the page title.
enrich::Result imdbResultFromMeta(const enrich::StructuredPage& page, std::string_view pageURL,
                                  const enrich::Input& in) {
  enrich::Result r;
  enrich::addPageOverview(r, enrich::pageMetaValue(page, "og:description"), pageURL, kIMDbLabel);
  // The caption falls back from the cleaned "og:title" to the page's own title and then to the
  // input's title.
  addOGImagePoster(r, page, core::firstNonEmptyString({ogTitle(page), page.title, in.title}));
  addIdentity(r, pageURL);
  return r;
}

// The result of a page's chosen JSON-LD object.
enrich::Result imdbResultFromSchema(const base::JsonObject& obj, const enrich::StructuredPage& page,
                                    std::string_view pageURL, const enrich::Input& in) {
  enrich::Result r;
  // This title serves only as the artwork caption; it is not stored in the result as a title.
  const std::string title = core::firstNonEmptyString({enrich::schemaMemberString(obj, "name"),
                                                       enrich::schemaMemberString(obj, "headline"),
                                                       ogTitle(page), in.title});
  enrich::addPageOverview(
      r,
      core::firstNonEmptyString({enrich::schemaMemberString(obj, "description"),
                                 enrich::pageMetaValue(page, "og:description")}),
      pageURL, kIMDbLabel);
  r.genres = enrich::schemaStringList(obj, {"genre"});
  r.year = enrich::schemaYear(obj, {"datePublished", "dateCreated"});
  // The rating is read only when "aggregateRating" is a single object; a list or a bare number
  // leaves r.rating as it was.
  if (const base::JsonValue* rating = obj.if_contains("aggregateRating");
      rating != nullptr && rating->is_object()) {
    if (const base::JsonValue* value = rating->get_object().if_contains("ratingValue")) {
      r.rating = enrich::schemaFloat(*value);
    }
  }

  // Only "datePublished" becomes the release date. A page that has just "dateCreated" can still
  // get a year from the call above, but no "releaseDate" attribute.
  if (std::string released = enrich::schemaMemberString(obj, "datePublished"); !released.empty()) {
    r.attrs["releaseDate"] = released;
  }
  if (std::string rated = enrich::schemaMemberString(obj, "contentRating"); !rated.empty()) {
    r.attrs["contentRating"] = rated;
  }
  // Zero or a negative number means no usable duration, and the attribute is then left out rather
  // than stored as 0.
  if (int64_t minutes = enrich::schemaDurationMinutes(obj); minutes > 0) {
    r.attrs["runtimeMinutes"] = minutes;
  }

  // Each pair is the JSON-LD key to read and the role to record, so people under "creator" are
  // credited as "writer". The array order puts directors first, then writers, then actors, in both
  // loops below.
  static constexpr std::pair<std::string_view, std::string_view> kPeople[] = {
      {"director", "director"}, {"creator", "writer"}, {"actor", "actor"}};
  for (const auto& [key, role] : kPeople) {
    for (auto& c : imdbCredits(obj, key, role)) r.people.push_back(std::move(c));
  }
  // Related entities come only from person objects, whereas credits also take plain-text names, so
  // the two lists can differ in length.
  for (const auto& [key, role] : kPeople) {
    for (auto& e : imdbCreditRelated(obj, key, role, in)) r.related.push_back(std::move(e));
  }

  // Images from the JSON-LD take precedence, and "og:image" is tried only when none of them is a
  // web address. The assignment replaces the whole list, so it must come before anything else adds
  // artwork.
  if (auto images = enrich::keepWebURLs(enrich::schemaImageURLs(obj)); !images.empty()) {
    r.artworkPaths = enrich::artFromSchemaImages(std::string(core::kArtworkKindPoster), images,
                                                 title, kIMDbLabel);
  } else {
    addOGImagePoster(r, page, title);
  }
  addIdentity(r, pageURL);
  return r;
}

}  // namespace imdbweb_detail
}  // namespace

std::string imdbTitleIDFromURL(std::string_view url) {
  return imdbweb_detail::idSegment(url, "tt");
}

std::string imdbNameIDFromURL(std::string_view url) { return imdbweb_detail::idSegment(url, "nm"); }

std::string imdbKnownTitleID(const enrich::Input& in) {
  // Spaces are trimmed both outside and inside the slashes, so " /tt0012/ " yields "tt0012".
  // Letter case is kept as given. A full page address fails the shape test and yields an empty
  // string.
  const std::string value = enrich::externalIDValue(in.externalIds, imdbweb_detail::kIMDbKind);
  const std::string_view id = base::TrimSpace(base::TrimSlashes(base::TrimSpace(value)));
  return imdbweb_detail::titleIDShape(id) ? std::string(id) : "";
}

std::string bestIMDbTitleLink(std::string_view body, std::string_view findURL,
                              std::string_view title) {
  // A title that normalizes to nothing must not count as equal to an anchor whose key is also
  // empty, hence the emptiness test in the last predicate.
  const std::string want = enrich::normalizeTitle(title);
  return chooseAnchorLink(
      body, findURL, imdbweb_detail::titleHref, [](const PageAnchor&) { return true; },
      [&](const PageAnchor& a) { return !want.empty() && anchorTitleKey(a.inner) == want; });
}

enrich::Result imdbResultFromHTML(std::string_view body, std::string_view pageURL,
                                  const enrich::Input& in) {
  const enrich::StructuredPage page = enrich::parseStructuredPage(body);
  // Points into page.jsonLD, so page must outlive its use. The first object of a listed type wins,
  // and without one the meta tags are used instead.
  const base::JsonObject* chosen = nullptr;
  for (const auto& obj : page.jsonLD) {
    if (enrich::schemaHasType(obj, {"Movie", "TVSeries", "TVEpisode"})) {
      chosen = &obj;
      break;
    }
  }
  enrich::Result r = chosen ? imdbweb_detail::imdbResultFromSchema(*chosen, page, pageURL, in)
                            : imdbweb_detail::imdbResultFromMeta(page, pageURL, in);
  // The raw page is attached whichever branch built the result.
  r.rawPayloads.push_back(
      enrich::structuredRawPayload(imdbweb_detail::kIMDbWebSource, pageURL, "text/html", body));
  return r;
}

IMDbWebProvider::IMDbWebProvider(imdbWebProvider record) : p_(std::move(record)) {
  // Guarantees a client for the getHTML calls, even if the record came without one or an option
  // cleared it.
  if (!p_.web) p_.web = enrich::newStructuredWebClient(nullptr, "", enrich::kPageHostDelay);
}

bool IMDbWebProvider::WantsInput(const enrich::Input& in) const {
  return imdbweb_detail::servedType(in.entityType);
}

std::string IMDbWebProvider::titleURL(std::string_view id) const {
  return std::string(base::TrimTrailingSlashes(p_.baseURL)) + "/title/" +
         std::string(base::TrimSlashes(base::TrimSpace(id))) + "/";
}

// Gives the title page's address, an error if the search request failed, or an empty string when
// the search gave no usable page or link; Enrich turns the empty string into not found. A known id
// skips the search request altogether.
base::Result<std::string> IMDbWebProvider::resolveTitleURL(const base::Context& ctx,
                                                           const enrich::Input& in) const {
  if (std::string id = imdbKnownTitleID(in); !id.empty()) return titleURL(id);

  std::string search(base::TrimSpace(in.title));
  const std::string show = enrich::stringAttr(in.attrs, "show");
  // The show name is put in front only when the title lacks it, ignoring case. Title "Season 2",
  // show "Dark" and year 2019 search for "Dark Season 2 2019", while "DARK: Season 2" gets only
  // the year added.
  if (!show.empty() &&
      base::ToLowerFull(search).find(base::ToLowerFull(show)) == std::string::npos) {
    search = show + " " + search;
  }
  if (in.year > 0) search += " " + std::to_string(in.year);
  const std::string findURL = std::string(base::TrimTrailingSlashes(p_.baseURL)) + "/find/?" +
                              enrich::formQuery({{"q", search}, {"s", "tt"}});
  auto page = p_.web->getHTML(ctx, findURL);
  if (!page) return page.error();
  if (!enrich::pageLooksLikeHTML(*page)) return std::string();
  // Anchors are compared with the input's title alone, without the show name or year that the
  // search text gained.
  return bestIMDbTitleLink(page->body, page->finalURL, in.title);
}

base::Result<enrich::Outcome> IMDbWebProvider::Enrich(const base::Context& ctx,
                                                      const enrich::Input& in) const {
  // Everything that can be decided from the input is checked before any request is made.
  if ((in.modeId != "movies" && in.modeId != "tv") || base::TrimSpace(in.title).empty()) {
    return enrich::NotFound();
  }
  if (!imdbweb_detail::servedType(in.entityType)) return enrich::NotFound();
  if (auto err = ctx.Err()) return err;
  auto url = resolveTitleURL(ctx, in);
  if (!url) return url.error();
  if (url->empty()) return enrich::NotFound();
  auto page = p_.web->getHTML(ctx, *url);
  if (!page) return page.error();
  if (!enrich::pageLooksLikeHTML(*page)) return enrich::NotFound();
  // The identity in the result is read from the address the client reports for the fetched page,
  // not from the id that the request was built with.
  enrich::Result r = imdbResultFromHTML(page->body, page->finalURL, in);
  if (!enrich::resultHasAnything(r)) return enrich::NotFound();
  return enrich::Found(std::move(r));
}

base::Result<enrich::Outcome> IMDbWebProvider::EnrichExact(const base::Context& ctx,
                                                           const enrich::Input& in) const {
  // With a known id present, resolveTitleURL returns before its search, so the shared path below
  // can only fetch that title's page. Enrich's own checks on mode, title and type still apply.
  if (imdbKnownTitleID(in).empty()) return enrich::NotFound();
  return Enrich(ctx, in);
}

std::shared_ptr<const enrich::Provider> NewIMDbWebProvider(std::vector<IMDbWebOption> options) {
  imdbWebProvider record;
  record.baseURL = std::string(kIMDbWebOrigin);
  record.web = enrich::newStructuredWebClient(nullptr, "", enrich::kPageHostDelay);
  // Options run in order on a record that already holds the defaults, so a later one overrides an
  // earlier one; empty ones are skipped.
  for (const auto& option : options) {
    if (option) option(record);
  }
  return std::make_shared<IMDbWebProvider>(std::move(record));
}

}  // namespace orvane::mediaproviders
