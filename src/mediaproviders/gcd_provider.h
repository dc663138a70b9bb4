// The Grand Comics Database provider ("gcd"): comic series and issues of the
// "comics" mode, read from the public pages of the Grand Comics Database.
// The series or issue page comes from a held "gcd" identifier or page
// address, or else from the site's search page; the page's JSON-LD
// description and meta tags give an overview, genres, credits (writer,
// artist, cover artist, publisher), characters and story arcs (as
// attributes and related entities), variants, covers, the database
// identifier, a link to the page and the page itself as a raw payload.
//
// A held identifier enters a page address only in the site's shape (ASCII
// digits); a held address only when its host is that of the provider's
// origin. Anything else counts as no identifier: the provider then searches
// by title. A search result link is followed only when it stays on the
// search page's host.
//
// Requests: at most two per call (the search page and the series or issue
// page; one when the page is known), through the provider's own page
// fetcher (enrich::structuredWebClient: 250 ms between requests to one
// host, 3 MiB per page, the call's request pacer). Errors, all unchanged
// from the fetcher: "structured web http status <code>", "structured web
// response too large", "structured web url invalid", transport and context
// errors. A fetched page that is not HTML, or a search page without a
// suitable link, is a clean miss; a page that reads as HTML never fails.
//
// Thread safety: read-only after construction (the fetcher guards its own
// host map); any number of calls may run at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"
#include "enrich/pages.h"
#include "enrich/provider.h"

namespace orvane::mediaproviders {

// The public origin of the Grand Comics Database web site.
inline constexpr std::string_view kGCDOrigin = "https://www.comics.org";

struct gcdProvider {
  // The origin pages and searches are fetched from: scheme and host, no
  // path.
  std::string baseURL{kGCDOrigin};
  // The page fetcher; the constructor makes one (the guarded client, the
  // enrichment User-Agent, enrich::kPageHostDelay) before the options run.
  std::shared_ptr<enrich::structuredWebClient> web{};
};

using GCDOption = std::function<void(gcdProvider&)>;

class GCDProvider : public enrich::Provider, public enrich::InputFilter {
 public:
  // A record whose fetcher is still null gets the default one.
  explicit GCDProvider(gcdProvider record);

  // Not found without a request unless WantsInput holds. The page address
  // (gcdKnownPageURL, else the best link of a search for the title, an
  // issue's title after its "series" attribute and a space) is fetched and
  // read by gcdResultFromHTML. Not found for a search page without a
  // suitable link and for a search or title page that is not HTML. Errors:
  // the fetcher's, unchanged (see above).
  base::Result<enrich::Outcome> Enrich(const base::Context& ctx,
                                       const enrich::Input& in) const override;
  // True for exactly "comics".
  bool ForMode(std::string_view mode) const override { return mode == "comics"; }
  std::string ID() const override { return "gcd"; }
  // The mode "comics", the type "comics.series" or "comics.issue" (exactly,
  // untrimmed) and a title that is not blank.
  bool WantsInput(const enrich::Input& in) const override;

 private:
  // The page address: known, found by a search, or empty (not found).
  base::Result<std::string> resolvePageURL(const base::Context& ctx, const enrich::Input& in) const;

  gcdProvider p_;
};

// The provider with the public origin and a new fetcher, then each option
// applied in order (empty ones skipped).
std::shared_ptr<const enrich::Provider> NewGCDProvider(std::vector<GCDOption> options = {});

// The page address of a held identifier of kind "gcd" (the first one that
// is not blank), for an entity of type entityType ("comics.issue": issue
// pages, else series pages) on the site at baseURL, or empty text when
// none qualifies. An http or https address (scheme in any case) is taken
// unchanged when its host equals baseURL's ignoring case; any other value,
// with leading and trailing "/" removed, only when it is ASCII digits,
// giving baseURL (without trailing "/"), "/issue/" or "/series/", the
// digits and "/".
std::string gcdKnownPageURL(std::string_view baseURL, std::string_view entityType,
                            const std::vector<core::ExternalID>& ids);

// The search result link for a title of entityType on the search page body
// fetched from searchURL (its final address), or empty text. Anchors
// linking to "/series/<digits>" or "/issue/<digits>" are read in page
// order; only those of the wanted kind (ignoring case) whose link, resolved
// against searchURL, lies on searchURL's host (ignoring case) count. The
// first whose text (cleaned, normalizeTitle) contains the normalised title
// wins; else the first that counted.
std::string bestGCDLink(std::string_view body, std::string_view searchURL, std::string_view title,
                        std::string_view entityType);

// The result of a series or issue page read from its final address pageURL:
// overview and its text block, and with a JSON-LD object of type
// CreativeWork, Book, ComicStory or Periodical also genres, credits,
// characters, story arcs and variants (attributes "characters",
// "storyArcs", "variants", left out when empty; characters and story arcs
// also as related entities) and its http or https images as covers;
// otherwise, and when the object gives no cover, the meta "og:image"
// cover. Always the link, the raw page and, when gcdIDFromURL finds one,
// the "gcd" identifier. Covers are captioned with the page's title. Never
// fails.
enrich::Result gcdResultFromHTML(std::string_view body, std::string_view pageURL,
                                 const enrich::Input& in);

// The database identifier of a page address: the path segment (trimmed)
// after the first one that is exactly "series" or "issue"; empty when
// there is none or the address does not parse ("/series/678/covers/"
// gives "678").
std::string gcdIDFromURL(std::string_view pageURL);

}  // namespace orvane::mediaproviders
