// The MobyGames page provider; see mobygames_provider.h.
#include "mediaproviders/mobygames_provider.h"

#include <re2/re2.h>

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/text.h"
#include "base/url.h"
#include "core/entity_text.h"
#include "enrich/provider_helpers.h"
#include "enrich/schema.h"
#include "mediaproviders/page_anchors.h"

namespace orvane::mediaproviders {

// File-local names stay in moby_detail and are spelled with it below, so
// that a neighbouring file of a compiler batch cannot make them ambiguous.
namespace {
namespace moby_detail {

// The label shown to people: credits, artwork, overview texts and links carry it, while
// identifiers and payloads carry kSource.
constexpr std::string_view kLabel = "MobyGames";
// The key stored on external identifiers, raw payloads and similar games, and the one
// resolveGameURL looks up among the held identifiers. Changing it would cut the provider off from
// identifiers stored earlier.
constexpr std::string_view kSource = "mobygames";

// Whether an anchor's address leads to a game page: "/game/" (either
// case) with more after it.
bool gameHref(std::string_view href) {
  // 6 is the length of "/game/". The bare listing address "/game/" gives 0 + 6 < 6 and is refused,
  // while "/game/1" gives 0 + 6 < 7 and passes.
  const std::size_t at = findFolded(href, "/game/");
  return at != std::string_view::npos && at + 6 < href.size();
}

// Image tags: group 1 the source.
const RE2& imageTag() {
  // Compiled once, on the first call, and kept for the life of the process. The leading [^>]* is
  // greedy, so in a tag with both src and data-src the later quoted one is captured.
  static const RE2* re =
      enrich::compilePagePattern(R"re((?is)<img\b[^>]*\bsrc\s*=\s*["']([^"']+)["'][^>]*>)re");
  return *re;
}

// The shape of a held identifier that may enter a page path.
const RE2& idShape() {
  // The pattern has no anchors of its own and relies on the caller's FullMatch. It admits digits
  // and at most one lower-case slug: "77/lantern-drift" fits, "77/a/b" and "../77" do not.
  static const RE2* re = enrich::compilePagePattern(R"re([0-9]+(?:/[a-z0-9-]+)?)re");
  return *re;
}

// Borrows the matched bytes without copying; the view is valid only as long as the page body it
// points into.
std::string_view view(re2::StringPiece s) { return {s.data(), s.size()}; }

// Shared by WantsInput and Enrich, so a caller that skips the filter gets the same decision. Mode
// and type are compared exactly; only the title is trimmed.
bool wanted(const enrich::Input& in) {
  return in.modeId == "games" && in.entityType == "games.game" &&
         !base::TrimSpace(in.title).empty();
}

// An absent member reads as 0, which mobySchemaRating takes as "no rating" for ratingValue and "no
// scale given" for bestRating.
double schemaMemberFloat(const base::JsonObject& obj, std::string_view key) {
  const base::JsonValue* v = obj.if_contains(key);
  return v == nullptr ? 0 : enrich::schemaFloat(*v);
}

base::JsonArray textArray(const std::vector<std::string>& values) {
  return base::JsonArray(values.begin(), values.end());
}

enrich::Art mobyArt(std::string_view kind, std::string path, std::string_view caption) {
  enrich::Art art;
  art.kind = std::string(kind);
  art.path = std::move(path);
  art.caption = std::string(caption);
  art.sourceLabel = std::string(kLabel);
  return art;
}

// The identifier (when the address names one) and the link of the page.
void addIdentity(enrich::Result& r, std::string_view pageURL) {
  // The identifier is taken from the address of the page that was read, not from the held value,
  // so identifier and link describe the same page.
  enrich::addPageIdentity(r,
                          core::ExternalID{.provider = std::string(kSource),
                                           .externalId = mobyGameIDFromURL(pageURL),
                                           .url = std::string(pageURL)},
                          kLabel, pageURL);
}

// The page's "og:image" as a poster when it is a web address.
void addOGImagePoster(enrich::Result& r, const enrich::StructuredPage& page,
                      std::string_view caption) {
  std::string image = enrich::pageMetaValue(page, "og:image");
  if (!enrich::isWebURL(image)) return;
  r.artworkPaths.push_back(mobyArt(core::kArtworkKindPoster, std::move(image), caption));
}

// One credit per name the key gives, with the role; a repeat of a name,
// role and empty character already in this call's list is left out.
// Companies and persons are read alike.
std::vector<enrich::Credit> mobyCompanyCredits(const base::JsonObject& obj, std::string_view key,
                                               std::string_view role) {
  std::vector<enrich::Credit> out;
  for (const std::string& name : enrich::schemaNamedValues(obj, key)) {
    enrich::Credit c{.name = name, .role = std::string(role), .source = std::string(kLabel)};
    bool seen = false;
    // Role and source are the same throughout one call and the character stays empty, so
    // whole-credit equality comes down to the name. Repeats across different keys are not seen
    // here, because the list is local to the call.
    for (const auto& have : out) seen = seen || have == c;
    if (!seen) out.push_back(std::move(c));
  }
  return out;
}

std::vector<enrich::Credit> mobyPersonCredits(const base::JsonObject& obj, std::string_view key,
                                              std::string_view role) {
  return mobyCompanyCredits(obj, key, role);
}

// Reads the finished credit list, so it must run after gameCredits. A studio credited under both
// "author" and "developer" has two credits but is listed once, at the place of its first credit.
std::vector<std::string> mobyStudioNames(const std::vector<enrich::Credit>& people) {
  std::vector<std::string> out;
  for (const auto& c : people) {
    if (c.role == "developer" || c.role == "publisher") enrich::appendUniqueString(out, c.name);
  }
  return out;
}

// The page's screenshot images: image tags whose source mentions "screen"
// or "shot" (any case), resolved against the page, each address once, at
// most kMobyGamesMaxScreenshots; only web addresses count.
std::vector<enrich::Art> mobyScreenshotArt(std::string_view body, std::string_view pageURL,
                                           std::string_view title) {
  std::vector<enrich::Art> out;
  std::set<std::string> taken;
  re2::StringPiece input(body.data(), body.size());
  re2::StringPiece src;
  // FindAndConsume moves input past the matched tag, so the loop advances on every pass and ends
  // at the last tag. The limit counts accepted images, so logos and repeats do not use it up.
  while (out.size() < kMobyGamesMaxScreenshots && RE2::FindAndConsume(&input, imageTag(), &src)) {
    const std::string_view source = base::TrimSpace(view(src));
    const std::string lower = base::AsciiLower(source);
    // The test reads the source as written, before it is resolved. On the resolved address, a page
    // path holding "screen" would let in every relative image.
    if (lower.find("screen") == std::string::npos && lower.find("shot") == std::string::npos) {
      continue;
    }
    // A page of another scheme (file:, data:) leaves an address that is
    // not a web image.
    std::string url = enrich::absURL(pageURL, source);
    // The insert also records the address, and it has to come before the move on the next line,
    // which empties url.
    if (!enrich::isWebURL(url) || !taken.insert(url).second) continue;
    out.push_back(mobyArt(core::kArtworkKindScreenshot, std::move(url), title));
  }
  return out;
}

// A page without a game object: its overview, poster, identifier and link.
enrich::Result mobyResultFromMeta(const enrich::StructuredPage& page, std::string_view pageURL,
                                  const enrich::Input& in) {
  enrich::Result r;
  enrich::addPageOverview(r, enrich::pageMetaValue(page, "og:description"), pageURL, kLabel);
  // The caption falls back from og:title to the page's own title and then to the input's title.
  addOGImagePoster(
      r, page,
      core::firstNonEmptyString({enrich::pageMetaValue(page, "og:title"), page.title, in.title}));
  addIdentity(r, pageURL);
  return r;
}

// The game object's artwork: its web images, the first a poster and the
// others screenshots, or, when it has none, the page's og:image as the
// poster.
void addSchemaArt(enrich::Result& r, const base::JsonObject& game,
                  const enrich::StructuredPage& page, std::string_view title) {
  const std::vector<std::string> images = enrich::keepWebURLs(enrich::schemaImageURLs(game));
  for (std::size_t i = 0; i < images.size(); ++i) {
    r.artworkPaths.push_back(mobyArt(
        i == 0 ? core::kArtworkKindPoster : core::kArtworkKindScreenshot, images[i], title));
  }
  if (images.empty()) addOGImagePoster(r, page, title);
}

// The order of the two tables is the order of the credits in the result: companies, then persons.
// Several keys share a role, so a person under both "composer" and "musicBy" is credited twice.
std::vector<enrich::Credit> gameCredits(const base::JsonObject& game) {
  static constexpr std::pair<std::string_view, std::string_view> kCompanies[] = {
      {"author", "developer"},
      {"creator", "developer"},
      {"developer", "developer"},
      {"publisher", "publisher"}};
  static constexpr std::pair<std::string_view, std::string_view> kPersons[] = {
      {"composer", "composer"}, {"musicBy", "composer"}, {"director", "director"},
      {"designer", "designer"}, {"artist", "artist"},    {"producer", "producer"}};
  std::vector<enrich::Credit> people;
  for (const auto& [key, role] : kCompanies) {
    // The loop keeps the returned vector alive until it ends, so its credits can be moved out.
    for (auto& c : mobyCompanyCredits(game, key, role)) people.push_back(std::move(c));
  }
  for (const auto& [key, role] : kPersons) {
    for (auto& c : mobyPersonCredits(game, key, role)) people.push_back(std::move(c));
  }
  return people;
}

// A page with a game object: everything the object, the page's meta tags
// and its screenshot images give.
enrich::Result mobyResultFromGame(const base::JsonObject& game, const enrich::StructuredPage& page,
                                  std::string_view body, std::string_view pageURL,
                                  const enrich::Input& in) {
  enrich::Result r;
  // Used only to caption artwork; the result does not report a title of its own.
  const std::string title = core::firstNonEmptyString(
      {enrich::schemaMemberString(game, "name"), enrich::schemaMemberString(game, "headline"),
       enrich::pageMetaValue(page, "og:title"), in.title});
  enrich::addPageOverview(
      r,
      core::firstNonEmptyString({enrich::schemaMemberString(game, "description"),
                                 enrich::pageMetaValue(page, "og:description")}),
      pageURL, kLabel);
  r.genres = enrich::schemaStringList(game, {"genre", "applicationCategory"});
  // A key without a usable date gives way to the next: "datePublished" of "n/a" with "releaseDate"
  // of "2012" yields 2012.
  r.year = enrich::schemaYear(game, {"datePublished", "releaseDate"});
  r.rating = mobySchemaRating(game);
  // The attribute is set only when there is something to list, so a bare game object leaves attrs
  // empty instead of holding empty arrays.
  if (auto platforms = enrich::schemaStringList(game, {"gamePlatform", "operatingSystem"});
      !platforms.empty()) {
    r.attrs["platforms"] = textArray(platforms);
  }
  if (auto themes = enrich::schemaStringList(game, {"keywords", "about"}); !themes.empty()) {
    r.attrs["themes"] = textArray(themes);
  }
  r.people = gameCredits(game);
  r.studios = mobyStudioNames(r.people);
  // The object's images go first so that the poster leads the list. The screenshot scan keeps its
  // own record of addresses, so an image found in both places appears twice, and its limit does
  // not count the object's images.
  addSchemaArt(r, game, page, title);
  for (auto& art : mobyScreenshotArt(body, pageURL, title)) {
    r.artworkPaths.push_back(std::move(art));
  }
  for (const std::string& name : enrich::schemaStringList(game, {"isSimilarTo"})) {
    enrich::RelatedEntity rel;
    rel.name = name;
    rel.entityType = "games.game";
    rel.relType = "similar";
    rel.source = std::string(kSource);
    rel.attrs["title"] = name;
    r.related.push_back(std::move(rel));
  }
  addIdentity(r, pageURL);
  return r;
}

}  // namespace moby_detail
}  // namespace

std::string mobyGameURLFromID(std::string_view baseURL, std::string_view value) {
  const std::string_view v = base::TrimSpace(value);
  // A web address is settled here either way: one on another host returns empty text and is not
  // tried as an identifier.
  if (enrich::isWebURL(v)) {
    return enrich::sameURLHost(v, baseURL) ? std::string(v) : std::string();
  }
  const std::string_view id = base::TrimSlashes(v);
  // The full match keeps characters such as "?" or ".." out of the built path, so "77?x=1" and
  // "../77" name no page.
  if (!RE2::FullMatch(re2::StringPiece(id.data(), id.size()), moby_detail::idShape())) return "";
  return std::string(base::TrimTrailingSlashes(baseURL)) + "/game/" + std::string(id);
}

std::string bestMobyGameLink(std::string_view body, std::string_view searchURL,
                             std::string_view title) {
  const std::string want = enrich::normalizeTitle(title);
  // Three tests steer the choice: the address filter, a second filter that lets every anchor
  // through, and the exact-title test. With a title that normalizes to nothing the last one fails
  // throughout, leaving the first game link; without the want.empty() check, a link without text
  // would count as exact.
  return chooseAnchorLink(
      body, searchURL, moby_detail::gameHref, [](const PageAnchor&) { return true; },
      [&](const PageAnchor& a) { return !want.empty() && anchorTitleKey(a.inner) == want; });
}

double mobySchemaRating(const base::JsonObject& obj) {
  const base::JsonValue* agg = obj.if_contains("aggregateRating");
  if (agg == nullptr || !agg->is_object()) return 0;
  const double r = moby_detail::schemaMemberFloat(agg->get_object(), "ratingValue");
  const double b = moby_detail::schemaMemberFloat(agg->get_object(), "bestRating");
  if (r <= 0) return 0;
  // 4.2 of 5 becomes 8.4 and 78 of 100 becomes 7.8. A bestRating of 10, zero or less falls through
  // to the lines below.
  if (b > 0 && b != 10) return r / b * 10;
  // Reads a value too large for ten points as one out of a hundred: 87 without a bestRating gives
  // 8.7, and 45 with a bestRating of 10 gives 4.5.
  if (r > 10) return r / 10;
  return r;
}

std::string mobyGameIDFromURL(std::string_view url) {
  auto parsed = base::Url::ParseReference(url);
  if (!parsed) return "";
  // A named string, because the segments below are views into it.
  const std::string path = parsed->Path();
  const std::string_view trimmed = base::TrimSlashes(path);
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // The <= gives an empty path one empty segment; the loop still ends, since start then becomes
  // size + 1.
  while (start <= trimmed.size()) {
    std::size_t end = trimmed.find('/', start);
    if (end == std::string_view::npos) end = trimmed.size();
    segments.push_back(trimmed.substr(start, end - start));
    start = end + 1;
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // The first "game" decides: "/de/game/9/x/game/10/" gives "9", and "/list/game" gives nothing.
    // "games" is a different segment.
    if (segments[i] != "game") continue;
    if (i + 1 < segments.size()) return std::string(base::TrimSpace(segments[i + 1]));
    return "";
  }
  return "";
}

enrich::Result mobyResultFromHTML(std::string_view body, std::string_view pageURL,
                                  const enrich::Input& in) {
  const enrich::StructuredPage page = enrich::parseStructuredPage(body);
  // Points into page.jsonLD, so page must stay alive and unchanged until the result is built.
  const base::JsonObject* game = nullptr;
  for (const auto& obj : page.jsonLD) {
    if (enrich::schemaHasType(obj, {"VideoGame", "Game", "SoftwareApplication", "Product"})) {
      game = &obj;
      break;
    }
  }
  enrich::Result r = game == nullptr
                         ? moby_detail::mobyResultFromMeta(page, pageURL, in)
                         : moby_detail::mobyResultFromGame(*game, page, body, pageURL, in);
  r.rawPayloads.push_back(
      enrich::structuredRawPayload(moby_detail::kSource, pageURL, "text/html", body));
  return r;
}

MobyGamesProvider::MobyGamesProvider(mobyGamesProvider record) : p_(std::move(record)) {
  // Covers a record whose fetcher was left out or cleared by an option; the methods below use
  // p_.web without a check.
  if (!p_.web) p_.web = enrich::newStructuredWebClient(nullptr, "", enrich::kPageHostDelay);
}

bool MobyGamesProvider::WantsInput(const enrich::Input& in) const {
  return moby_detail::wanted(in);
}

base::Result<std::string> MobyGamesProvider::resolveGameURL(const base::Context& ctx,
                                                            const enrich::Input& in) const {
  const std::string held = enrich::externalIDValue(in.externalIds, moby_detail::kSource);
  // A held value that names no page on this site is not an error; the title search takes over.
  if (std::string url = mobyGameURLFromID(p_.baseURL, held); !url.empty()) return url;

  std::string text(base::TrimSpace(in.title));
  if (const std::string platform = enrich::stringAttr(in.attrs, "platform"); !platform.empty()) {
    text += " " + platform;
  }
  const std::string searchURL = std::string(base::TrimTrailingSlashes(p_.baseURL)) + "/search/?" +
                                enrich::formQuery({{"q", text}, {"type", "game"}});
  auto page = p_.web->getHTML(ctx, searchURL);
  if (!page) return page.error();
  if (!enrich::pageLooksLikeHTML(*page)) return std::string();
  // Compares against the title alone, without the platform added to the search text. Relative
  // links and the host check use the address the search page was read from.
  return bestMobyGameLink(page->body, page->finalURL, in.title);
}

base::Result<enrich::Outcome> MobyGamesProvider::Enrich(const base::Context& ctx,
                                                        const enrich::Input& in) const {
  // Checked before the context, so an input out of scope is "not found" even when the context has
  // already ended.
  if (!moby_detail::wanted(in)) return enrich::NotFound();
  if (auto err = ctx.Err()) return err;
  auto url = resolveGameURL(ctx, in);
  // A failed search is passed on as an error; an empty address means the search worked but offered
  // no game.
  if (!url) return url.error();
  if (url->empty()) return enrich::NotFound();
  auto page = p_.web->getHTML(ctx, *url);
  if (!page) return page.error();
  if (!enrich::pageLooksLikeHTML(*page)) return enrich::NotFound();

  enrich::Result r = mobyResultFromHTML(page->body, page->finalURL, in);
  if (!enrich::resultHasAnything(r)) return enrich::NotFound();
  return enrich::Found(std::move(r));
}

std::shared_ptr<const enrich::Provider> NewMobyGamesProvider(std::vector<MobyGamesOption> options) {
  mobyGamesProvider record;
  record.baseURL = std::string(kMobyGamesOrigin);
  record.web = enrich::newStructuredWebClient(nullptr, "", enrich::kPageHostDelay);
  // Options run after the defaults are in place, so they can adjust or replace them, and a later
  // option overrides an earlier one.
  for (const auto& option : options) {
    if (option) option(record);
  }
  return std::make_shared<MobyGamesProvider>(std::move(record));
}

}  // namespace orvane::mediaproviders
