// The Wikipedia provider ("wikipedia"), keyless: gives entities of the
// built-in modes (genres and episodes excepted) the English Wikipedia
// article's text, its lead picture and the article's Wikidata item, and
// from that item its pictures, dates, a music artist's origin and, for
// films, series, games, comics, books and podcasts, the people, companies
// and series it names.
//
// The ordinary lookup searches the encyclopedia with a phrase made of the
// title, type and attributes (a music artist first tries the page named
// like the artist) and accepts a hit only when its title matches the
// entity's; the exact lookup starts from a Wikipedia link or a Wikidata
// item the entity already holds.
//
// Requests: a found article costs the search, the summary and the full
// article text, then the item, at most 8 image metadata lookups, at most 2
// Commons categories (artists only) and the label batches of 50.
//
// Thread safety: read-only after construction; any number of calls may run
// at once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "enrich/provider.h"
#include "wikimedia/access.h"

namespace orvane::wikimedia {

inline constexpr std::string_view kWikipediaSource = "Wikipedia";

// --- answers of Wikipedia ---

struct wikiSummaryResponse {
  std::string title{};         // "title"
  std::string type{};          // "type": "standard", "disambiguation", ...
  std::string description{};   // "description"
  std::string extract{};       // "extract"
  std::string wikibaseItem{};  // "wikibase_item"
  std::string thumbnail{};     // "thumbnail", "source"
};

struct wikiSearchResponse {
  std::vector<std::string> titles{};  // "query", "search", each "title"
};

struct wikiExtractResponse {
  std::vector<std::string> extracts{};  // "query", "pages", each "extract"
};

base::Error ReadJSON(const base::JsonValue& v, wikiSummaryResponse& out);
base::Error ReadJSON(const base::JsonValue& v, wikiSearchResponse& out);
base::Error ReadJSON(const base::JsonValue& v, wikiExtractResponse& out);

// --- requests shared with the genre pages ---

// The page summary of title (escaped as one path segment, unchanged).
base::Result<wikiSummaryResponse> wikiSummary(const wikiProvider& p, const base::Context& ctx,
                                              std::string_view title);
// The hit titles of a full-text search of at most limit hits.
base::Result<std::vector<std::string>> wikiSearch(const wikiProvider& p,
                                                  const base::Context& ctx,
                                                  std::string_view phrase, int limit);
// The English Wikipedia title of a Wikidata item (shape-checked), or empty.
base::Result<std::string> wikipediaTitleForWikidata(const wikiProvider& p,
                                                    const base::Context& ctx,
                                                    std::string_view itemID);
// The item's entity document entry, or none when the fetch fails or the
// document does not hold the item.
std::optional<wikidataEntity> fetchWikidataEntity(const wikiProvider& p, const base::Context& ctx,
                                                  std::string_view itemID);
// The plain text of the whole article with headings as "==" lines in the
// given section format ("plain" or "wiki"); empty on failure.
std::string fetchArticleExtract(const wikiProvider& p, const base::Context& ctx,
                                std::string_view title, std::string_view sectionFormat);
// The cleaned whole article, or empty.
std::string fullArticleExtract(const wikiProvider& p, const base::Context& ctx,
                               std::string_view title);

// --- text and title rules ---

// Lines trimmed, runs of blank lines as one, one blank line before every
// heading after text, trailing reference sections removed.
std::string cleanWikiExtract(std::string_view text);
// Drops trailing notes, sources, see also, references, bibliography,
// external links and further reading sections.
std::vector<std::string> trimWikiBoilerplateSections(std::vector<std::string> lines);

bool wikiIsMusicPage(const wikiSummaryResponse& s);
std::string wikiSearchQuery(const enrich::Input& in);
std::string wikiTitleWithoutParentheticals(std::string_view s);
std::string stripLeadingWikiArticle(std::string_view s);
std::string wikiComparableTitle(std::string_view s);
bool wikiCloseTitleMatch(std::string_view a, std::string_view b);
bool wikiHighTopHitMatch(std::string_view input, std::string_view hit);
// The accepted hit title as received, or none.
std::optional<std::string> bestWikiSearchResult(const std::vector<std::string>& hits,
                                                std::string_view inputTitle);
std::string wikipediaTitleFromRaw(std::string_view raw, bool requireHost);
std::string wikipediaTitleFromExternalIDs(const std::vector<core::ExternalID>& ids);

// --- Wikidata facts ---

bool looksLikeMusicGroup(std::string_view text);
std::string cleanFormationPlace(std::string_view place);
void addWikipediaMusicArtistDetails(std::string_view overview, std::string_view entityType,
                                    enrich::Result& r, const wikiSummaryResponse& s);
// Adds the item's pictures, dates, origin and media credits; no failure
// leaves it.
void enrichFromWikidata(const wikiProvider& p, const base::Context& ctx,
                        std::string_view itemID, std::string_view entityType,
                        enrich::Result& r);

// The result of a found page, or none when it holds nothing.
std::optional<enrich::Result> wikiResultFromSummary(const wikiProvider& p,
                                                    const base::Context& ctx,
                                                    std::string_view entityType,
                                                    const wikiSummaryResponse& s);

// An option of the Wikipedia and genre pages providers: one of the record's
// own or a MusicBrainz one (its User-Agent is taken over).
using WikipediaOption = std::variant<wikiOption, enrich::MBOption>;

// Applies each option in order with applyWikiOption.
void applyWikiOptions(wikiProvider& p, const std::vector<WikipediaOption>& options);

class WikipediaProvider : public enrich::Provider,
                          public enrich::ExactMetadataProvider,
                          public enrich::InputFilter {
 public:
  explicit WikipediaProvider(wikiProvider record);

  base::Result<enrich::Outcome> Enrich(const base::Context& ctx,
                                       const enrich::Input& in) const override;
  base::Result<enrich::Outcome> EnrichExact(const base::Context& ctx,
                                            const enrich::Input& in) const override;
  // "tv", "games", "music", "comics", "movies", "podcasts", "audiobooks".
  bool ForMode(std::string_view mode) const override;
  std::string ID() const override { return "wikipedia"; }
  // All but "music.genre", "core.genre" and "tv.episode".
  bool WantsInput(const enrich::Input& in) const override;

 protected:
  wikiProvider p_;
};

// The guarded client (10 s), the public origins, the build's User-Agent,
// then each option in order.
std::shared_ptr<const enrich::Provider> NewWikipediaProvider(
    const std::vector<WikipediaOption>& options = {});

}  // namespace orvane::wikimedia
