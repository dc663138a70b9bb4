// The Grand Comics Database page provider; see gcd_provider.h.
#include "mediaproviders/gcd_provider.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "enrich/provider_helpers.h"
#include "enrich/schema.h"
#include "mediaproviders/page_anchors.h"

namespace orvane::mediaproviders {

// The file's helpers are called by their qualified names: the sources
// compile in batches, where a neighbour's helper of the same name would
// make a bare name ambiguous.
namespace {
namespace gcd_detail {

// The readable label goes on credits, covers and the overview, while the short name below marks
// related entities, the external id and the raw payload.
constexpr std::string_view kLabel = "Grand Comics Database";
// gcdKnownPageURL looks up stored ids under the same text, written there as a literal, so the two
// must change together for an id saved from one run to be found in the next.
constexpr std::string_view kSource = "gcd";

// pageKind treats every type other than this one as a series; WantsInput is what limits the types
// Enrich accepts to the two.
bool isIssue(std::string_view entityType) { return entityType == "comics.issue"; }

// The path segment of the page kind.
std::string_view pageKind(std::string_view entityType) {
  return isIssue(entityType) ? "issue" : "series";
}

// The kind of page a search result's address leads to: the kind of its
// last "/series/" or "/issue/" (either case) followed by a digit, in lower
// case; empty when it holds neither.
std::string_view resultKind(std::string_view href) {
  std::string_view kind;
  std::size_t last = 0;
  for (std::string_view k : {std::string_view("/series/"), std::string_view("/issue/")}) {
    // The search resumes one character past each hit, so later occurrences of the same kind are
    // seen too.
    for (std::size_t at = findFoldedBeforeDigit(href, k); at != std::string_view::npos;
         at = findFoldedBeforeDigit(href, k, at + 1)) {
      // Comparing positions makes the order of the two kinds irrelevant: in "/series/12/issue/3"
      // the hits are at 0 and 10, so "issue" wins. The empty test is needed for a hit at position
      // 0, which is not greater than the initial value of last.
      if (kind.empty() || at > last) {
        // Cuts off both slashes, "/issue/" to "issue". The view points into a string literal, so
        // it stays valid after href is gone.
        kind = k.substr(1, k.size() - 2);
        last = at;
      }
    }
  }
  return kind;
}

bool allDigits(std::string_view s) {
  // Without this an empty id would pass, as the loop would find nothing to reject.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The page's description object: the first of a type the site uses for
// series, issues and stories, or null.
const base::JsonObject* chosenThing(const enrich::StructuredPage& page) {
  // Iterating by reference matters: the returned pointer refers into page.jsonLD, so the page must
  // outlive its use.
  for (const auto& obj : page.jsonLD) {
    if (enrich::schemaHasType(obj, {"CreativeWork", "Book", "ComicStory", "Periodical"})) {
      return &obj;
    }
  }
  return nullptr;
}

// The credits of a description object, each person once per role.
std::vector<enrich::Credit> gcdCreditsFromThing(const base::JsonObject& obj) {
  // Several keys share a role, and the order of this table is the order in which credits appear.
  static constexpr std::pair<std::string_view, std::string_view> kRoles[] = {
      {"author", "writer"},
      {"writer", "writer"},
      {"artist", "artist"},
      {"illustrator", "artist"},
      {"coverArtist", "cover artist"},
      {"publisher", "publisher"},
  };
  std::vector<enrich::Credit> credits;
  for (const auto& [key, role] : kRoles) {
    for (auto& name : enrich::schemaNamedValues(obj, key)) {
      enrich::Credit credit{.name = std::move(name),
                            .role = std::string(role),
                            .character = "",
                            .source = std::string(kLabel)};
      bool held = false;
      for (const auto& c : credits) {
        // A name listed under both "author" and "writer" gives one writer credit, but the same
        // name under "artist" is kept as a second credit because the role differs.
        held = held || (c.name == credit.name && c.role == credit.role && c.character.empty());
      }
      if (!held) credits.push_back(std::move(credit));
    }
  }
  return credits;
}

// One related entity per name, with the name also as its attribute.
void appendRelated(enrich::Result& r, const std::vector<std::string>& names,
                   std::string_view entityType, std::string_view relType, std::string_view role) {
  for (const auto& name : names) {
    enrich::RelatedEntity e;
    e.name = name;
    e.entityType = std::string(entityType);
    e.relType = std::string(relType);
    e.role = std::string(role);
    e.source = std::string(kSource);
    e.reverse = false;
    e.attrs["name"] = name;
    r.related.push_back(std::move(e));
  }
}

void setListAttr(enrich::Result& r, std::string_view key, const std::vector<std::string>& values) {
  // An empty list leaves the attribute absent instead of storing an empty array.
  if (values.empty()) return;
  r.attrs[key] = base::JsonArray(values.begin(), values.end());
}

// Covers of the addresses a page names: only http and https addresses are
// kept, as from every outside answer (an artwork path may also be local).
std::vector<enrich::Art> covers(const std::vector<std::string>& urls, std::string_view caption) {
  // The addresses are filtered before they become artwork, so a page with no http or https image
  // yields no covers and the caller can try another source.
  return enrich::artFromSchemaImages(std::string(core::kArtworkKindCover),
                                     enrich::keepWebURLs(urls), caption, kLabel);
}

}  // namespace gcd_detail
}  // namespace

// Works out the page from a stored id without any request; an empty answer sends resolvePageURL on
// to the search. For a "comics.issue" entity the id "/1234/" is trimmed to "1234" and gives the
// base address followed by "/issue/1234/". Anything that is neither a web address nor plain digits
// is refused.
std::string gcdKnownPageURL(std::string_view baseURL, std::string_view entityType,
                            const std::vector<core::ExternalID>& ids) {
  const std::string value = enrich::externalIDValue(ids, "gcd");
  if (value.empty()) return "";
  // A stored address is used only when it is on the host of baseURL, so an id pointing elsewhere
  // does not decide which site is fetched.
  if (enrich::isWebURL(value)) return enrich::sameURLHost(value, baseURL) ? value : "";
  const std::string_view id = base::TrimSlashes(value);
  if (!gcd_detail::allDigits(id)) return "";
  return std::string(base::TrimTrailingSlashes(baseURL)) + "/" +
         std::string(gcd_detail::pageKind(entityType)) + "/" + std::string(id) + "/";
}

// Hands chooseAnchorLink three tests on the links of a search page: whether the address leads to a
// series or issue page at all, whether it is the kind this entity needs, and whether the link text
// contains the wanted title.
std::string bestGCDLink(std::string_view body, std::string_view searchURL, std::string_view title,
                        std::string_view entityType) {
  const std::string_view wantKind = gcd_detail::pageKind(entityType);
  const std::string wantText = enrich::normalizeTitle(title);
  return chooseAnchorLink(
      body, searchURL,
      [](std::string_view href) { return !gcd_detail::resultKind(href).empty(); },
      [&](const PageAnchor& a) { return gcd_detail::resultKind(a.href) == wantKind; },
      [&](const PageAnchor& a) {
        // An empty title key would be found in every link text, so it must count as no match.
        return !wantText.empty() && anchorTitleKey(a.inner).find(wantText) != std::string::npos;
      });
}

// Metadata in the page head supplies a base, and the description object, when there is one,
// overrides and extends it. A page without such an object can still give an overview, a cover from
// og:image and its identity.
enrich::Result gcdResultFromHTML(std::string_view body, std::string_view pageURL,
                                 const enrich::Input& in) {
  const std::string url(base::TrimSpace(pageURL));
  const enrich::StructuredPage page = enrich::parseStructuredPage(body);
  const base::JsonObject* thing = gcd_detail::chosenThing(page);

  // The title is settled in steps: og:title, the page title, the input's title, and finally the
  // object's name or headline over them all. It serves only as the caption of the covers and is
  // not stored as a field of the result.
  std::string title = enrich::pageMetaValue(page, "og:title");
  if (title.empty()) title = std::string(base::TrimSpace(page.title));
  if (title.empty()) title = std::string(base::TrimSpace(in.title));
  std::string overview = enrich::pageMetaValue(page, "og:description");
  if (thing) {
    std::string name = enrich::schemaMemberString(*thing, "name");
    if (name.empty()) name = enrich::schemaMemberString(*thing, "headline");
    if (!name.empty()) title = std::move(name);
    // Only a non-empty description replaces og:description, so an object without one does not wipe
    // the overview.
    if (std::string d = enrich::schemaMemberString(*thing, "description"); !d.empty())
      overview = std::move(d);
  }

  enrich::Result r;
  enrich::addPageOverview(r, std::move(overview), url, gcd_detail::kLabel);
  if (thing) {
    r.genres = enrich::schemaStringList(*thing, {"genre"});
    r.people = gcd_detail::gcdCreditsFromThing(*thing);
    const auto characters = enrich::schemaStringList(*thing, {"character", "characters"});
    gcd_detail::setListAttr(r, "characters", characters);
    gcd_detail::appendRelated(r, characters, "comics.character", "comics.character", "character");
    const auto arcs = enrich::schemaStringList(*thing, {"storyArc", "story_arc", "storyline"});
    gcd_detail::setListAttr(r, "storyArcs", arcs);
    gcd_detail::appendRelated(r, arcs, "comics.storyarc", "comics.story_arc", "story arc");
    gcd_detail::setListAttr(
        r, "variants",
        enrich::schemaStringList(*thing, {"workExample", "exampleOfWork", "hasPart"}));
    r.artworkPaths = gcd_detail::covers(enrich::schemaImageURLs(*thing), title);
  }
  // Tested after the address filter, so og:image is also tried when the object named images but
  // none had a web address.
  if (r.artworkPaths.empty()) {
    if (std::string image = enrich::pageMetaValue(page, "og:image"); !image.empty()) {
      r.artworkPaths = gcd_detail::covers({image}, title);
    }
  }
  enrich::addPageIdentity(r,
                          core::ExternalID{.provider = std::string(gcd_detail::kSource),
                                           .externalId = gcdIDFromURL(url),
                                           .url = url},
                          gcd_detail::kLabel, url);
  r.rawPayloads.push_back(
      enrich::structuredRawPayload(gcd_detail::kSource, url, "text/html", body));
  return r;
}

// Takes the path segment that follows "series" or "issue": the path "/issue/1234/" is trimmed,
// split into "issue" and "1234", and gives "1234". Text that cannot be parsed, or a path without
// such a pair, gives an empty id.
std::string gcdIDFromURL(std::string_view pageURL) {
  auto parsed = base::Url::ParseReference(base::TrimSpace(pageURL));
  if (!parsed) return "";
  // The path is kept in a local string because the segments below are views into it.
  const std::string path = parsed->Path();
  std::vector<std::string_view> segments;
  std::string_view rest = base::TrimSlashes(path);
  while (true) {
    const std::size_t slash = rest.find('/');
    // When no slash is left, substr takes the whole remainder, so the last segment is stored
    // before the loop ends.
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Stopping one short of the end keeps i + 1 in range; a path that ends in "series" has no id
  // after it.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    if (segments[i] == "series" || segments[i] == "issue") {
      return std::string(base::TrimSpace(segments[i + 1]));
    }
  }
  return "";
}

GCDProvider::GCDProvider(gcdProvider record) : p_(std::move(record)) {
  // The other methods use the web client without a null check, so a record that arrives without
  // one gets the default here. The test must look at p_, since record has already been moved from.
  if (!p_.web) p_.web = enrich::newStructuredWebClient(nullptr, "", enrich::kPageHostDelay);
}

// A title is required even when a stored id would lead straight to the page, and blanks alone do
// not count as one.
bool GCDProvider::WantsInput(const enrich::Input& in) const {
  return in.modeId == "comics" &&
         (in.entityType == "comics.series" || in.entityType == "comics.issue") &&
         !base::TrimSpace(in.title).empty();
}

// Has three outcomes that Enrich tells apart: an address to fetch, an empty string when nothing
// suitable was found, and an error when the search request failed. A usable stored id skips the
// search.
base::Result<std::string> GCDProvider::resolvePageURL(const base::Context& ctx,
                                                      const enrich::Input& in) const {
  if (std::string known = gcdKnownPageURL(p_.baseURL, in.entityType, in.externalIds);
      !known.empty()) {
    return known;
  }
  const std::string title(base::TrimSpace(in.title));
  std::string text = title;
  if (gcd_detail::isIssue(in.entityType)) {
    // An issue title may say little by itself, so the series goes in front of it in the query:
    // "Batman" and "Year One" search as "Batman Year One". The links are still matched against the
    // issue's title alone.
    if (std::string series = enrich::stringAttr(in.attrs, "series"); !series.empty()) {
      text = series + " " + title;
    }
  }
  const std::string searchURL = std::string(base::TrimTrailingSlashes(p_.baseURL)) +
                                "/searchNew/?" + enrich::formQuery({{"q", text}});
  auto page = p_.web->getHTML(ctx, searchURL);
  if (!page) return page.error();
  // An answer that is not HTML counts as no match, not as a failure.
  if (!enrich::pageLooksLikeHTML(*page)) return std::string();
  return bestGCDLink(page->body, page->finalURL, in.title, in.entityType);
}

base::Result<enrich::Outcome> GCDProvider::Enrich(const base::Context& ctx,
                                                  const enrich::Input& in) const {
  // Repeats the input check so that a direct call with an unsuitable entity ends before any
  // request is made.
  if (!WantsInput(in)) return enrich::NotFound();
  auto pageURL = resolvePageURL(ctx, in);
  if (!pageURL) return pageURL.error();
  if (pageURL->empty()) return enrich::NotFound();
  auto page = p_.web->getHTML(ctx, *pageURL);
  if (!page) return page.error();
  if (!enrich::pageLooksLikeHTML(*page)) return enrich::NotFound();
  // The address the client reports for the fetched page is passed on, not the one requested, so
  // the recorded id and source address belong to the page that was read.
  enrich::Result r = gcdResultFromHTML(page->body, page->finalURL, in);
  if (!enrich::resultHasAnything(r)) return enrich::NotFound();
  return enrich::Found(std::move(r));
}

// Defaults are set before the options run, so an option can replace either of them and a later
// option wins over an earlier one. Empty options are skipped, and if one clears the web client the
// constructor supplies a new one.
std::shared_ptr<const enrich::Provider> NewGCDProvider(std::vector<GCDOption> options) {
  gcdProvider record;
  record.baseURL = std::string(kGCDOrigin);
  record.web = enrich::newStructuredWebClient(nullptr, "", enrich::kPageHostDelay);
  for (const auto& option : options) {
    if (option) option(record);
  }
  return std::make_shared<GCDProvider>(std::move(record));
}

}  // namespace orvane::mediaproviders
