// The IMDb title-page provider ("imdbweb"): films of the "movies" mode and
// series and seasons of the "tv" mode, read from the public IMDb web pages.
// It finds the title page directly from a held IMDb title identifier or
// through the site's find page, and reads the page's schema.org JSON-LD
// description (falling back to its meta tags): overview, genres, year,
// rating, runtime, release date, content rating, credited people and the
// related persons with their IMDb name identifiers, poster and backdrop
// artwork, the IMDb title identifier, a link to the page and the page itself
// as a raw payload. It needs no key.
//
// Requests: at most two per call (the find page and the title page), one
// when the title identifier is known, all through the provider's page
// fetcher (enrich::structuredWebClient: 250 ms between requests to one
// host, a 3 MiB page limit, the call's request pacer). A held identifier is
// used only in the shape "tt" and digits ("tt" in any letter case, the
// identifier's case kept in the path); a find-page link only when it
// resolves to the find page's own host. Identifier and person addresses
// in results always use kIMDbWebOrigin, whatever baseURL says.
//
// Errors: the fetcher's, unchanged ("structured web http status <code>",
// "structured web response too large", "structured web url invalid",
// transport, pacer and context errors). A fetched page never fails the call:
// a page that is not HTML, or a find page without a title link, is not
// found; a page without a usable JSON-LD description is read from its meta
// tags.
//
// Thread safety: read-only after construction apart from the fetcher's own
// guarded host map; any number of calls may run at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "enrich/pages.h"
#include "enrich/provider.h"

namespace orvane::mediaproviders {

// The origin of the public IMDb web site: the default fetch origin and the
// prefix of every IMDb address written into results.
inline constexpr std::string_view kIMDbWebOrigin = "https://www.imdb.com";

struct imdbWebProvider {
  std::string baseURL{kIMDbWebOrigin};  // the fetch origin, no path
  // The page fetcher; the constructor makes one before the options run.
  std::shared_ptr<enrich::structuredWebClient> web{};
};

using IMDbWebOption = std::function<void(imdbWebProvider&)>;

class IMDbWebProvider : public enrich::Provider,
                        public enrich::InputFilter,
                        public enrich::ExactMetadataProvider {
 public:
  explicit IMDbWebProvider(imdbWebProvider record);

  // An input of the mode "movies" or "tv" with a non-blank title that
  // WantsInput accepts (anything else is not found without a request; an
  // ended context gives its error): the title page, read by
  // imdbResultFromHTML, found. Not found when the find page lists no usable
  // title link or a fetched page is not HTML.
  base::Result<enrich::Outcome> Enrich(const base::Context& ctx,
                                       const enrich::Input& in) const override;
  // Not found without a request unless the input holds an IMDb title
  // identifier of the shape "tt" and digits; then exactly Enrich.
  base::Result<enrich::Outcome> EnrichExact(const base::Context& ctx,
                                            const enrich::Input& in) const override;
  // True for exactly "movies" and "tv".
  bool ForMode(std::string_view mode) const override { return mode == "movies" || mode == "tv"; }
  std::string ID() const override { return "imdbweb"; }
  // The trimmed entity type is "tv.show", "tv.season" or "movies.movie".
  bool WantsInput(const enrich::Input& in) const override;

 private:
  // The title-page address of in: titleURL of a held identifier without a
  // request, else the find page's best title link; empty when there is
  // none or the find page is not HTML. Errors: the fetcher's, unchanged.
  base::Result<std::string> resolveTitleURL(const base::Context& ctx,
                                            const enrich::Input& in) const;
  // baseURL (without trailing "/"), "/title/", the identifier and "/".
  std::string titleURL(std::string_view id) const;

  imdbWebProvider p_;
};

// The provider with kIMDbWebOrigin and a fetcher of its own (the guarded
// client, enrich::kUserAgent, enrich::kPageHostDelay), then each option
// applied in order (empty ones skipped).
std::shared_ptr<const enrich::Provider> NewIMDbWebProvider(std::vector<IMDbWebOption> options = {});

// The held IMDb title identifier of in: the "imdb" identifier
// (enrich::externalIDValue) trimmed of white space and "/", when it is "tt"
// (any letter case) and one or more digits; empty otherwise.
std::string imdbKnownTitleID(const enrich::Input& in);

// The title link of a find page (body, its final address findURL) for the
// wanted title: every anchor to a "/title/tt<digits>" address in page
// order, resolved against findURL and kept only on findURL's host (letter
// case ignored); the first whose text equals the title under
// enrich::normalizeTitle, else the first kept; empty when none is kept.
std::string bestIMDbTitleLink(std::string_view body, std::string_view findURL,
                              std::string_view title);

// The result of a title page (body, its final address pageURL): from the
// first JSON-LD object of type Movie, TVSeries or TVEpisode, or, when there
// is none, from the meta tags (only the overview, one poster, the title
// identifier and the link); always with the page's link and its raw
// payload. Only http and https image addresses become artwork; "og:image"
// stands in when the object leaves none.
enrich::Result imdbResultFromHTML(std::string_view body, std::string_view pageURL,
                                  const enrich::Input& in);

// The title identifier ("tt...") and the person identifier ("nm...") of an
// address: the first path segment of two characters or more that begins
// with that prefix (letter case kept); empty when there is none or the
// address does not parse.
std::string imdbTitleIDFromURL(std::string_view url);
std::string imdbNameIDFromURL(std::string_view url);

}  // namespace orvane::mediaproviders
