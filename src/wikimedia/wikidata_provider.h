// The Wikidata provider ("wikidata"), keyless: for a film or a series it
// searches Wikidata by title, takes the first hit of a film (or series)
// class that dates from within a year of the entity's year, and answers
// with its genres as short English names, its Wikidata identifier and its
// IMDb identifier. For a music artist or composer that holds a Wikidata
// identifier its exact lookup answers with the item's Commons photos,
// MusicBrainz identifiers and official sites.
//
// Requests: an ordinary lookup makes at most three (the search of at most
// 7 hits, their entities, the genres' labels), an exact lookup one; each is
// bounded by the client's 15 s time-out and a 4 MiB answer.
//
// Thread safety: read-only after construction; any number of calls may run
// at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "enrich/provider.h"
#include "enrich/secure_client.h"
#include "httpclient/httpclient.h"
#include "wikimedia/access.h"

namespace orvane::wikimedia {

inline constexpr std::string_view kIMDbOrigin = "https://www.imdb.com";
inline constexpr std::string_view kMusicBrainzOrigin = "https://musicbrainz.org";

// The most a Wikidata answer of this provider may hold: 4 MiB.
inline constexpr int64_t kWikidataMaxBytes = 4 << 20;
inline constexpr std::chrono::seconds kWikidataTimeout{15};

// The class sets of the ordinary lookup (an item of "Q1259759" is in both).
extern const std::vector<std::string_view> kWikidataFilmClasses;
extern const std::vector<std::string_view> kWikidataTVClasses;

struct wikidataProvider {
  std::shared_ptr<httpclient::Client> httpClient{};  // the guarded client (15 s)
  std::string apiURL = std::string(kWikidataOrigin) + "/w/api.php";
  std::string userAgent = std::string(enrich::kUserAgent);
};

using WikidataOption = std::function<void(wikidataProvider&)>;

class WikidataProvider : public enrich::Provider,
                         public enrich::ExactMetadataProvider,
                         public enrich::InputFilter {
 public:
  explicit WikidataProvider(wikidataProvider record);

  // "movies.movie" and "tv.show" only: the genres and identifiers of the
  // first fitting hit; found when it gave a genre or an IMDb identifier.
  // Errors of the search and of the hits' entities come back; a failed
  // genre label request only leaves the genres out.
  base::Result<enrich::Outcome> Enrich(const base::Context& ctx,
                                       const enrich::Input& in) const override;
  // "music.artist" and "music.composer" of the modes "movies", "tv" and
  // "music" that hold a "wikidata" identifier: the item's photos,
  // MusicBrainz identifiers and official sites; found whenever the item
  // exists with claims.
  base::Result<enrich::Outcome> EnrichExact(const base::Context& ctx,
                                            const enrich::Input& in) const override;
  // True for exactly "movies", "tv" and "music".
  bool ForMode(std::string_view mode) const override;
  std::string ID() const override { return "wikidata"; }
  // "movies.movie" and "tv.show"; "music.artist" and "music.composer" with
  // a non-blank "wikidata" identifier.
  bool WantsInput(const enrich::Input& in) const override;

  // The item identifiers of a title search, in the service's order.
  base::Result<std::vector<std::string>> search(const base::Context& ctx,
                                                std::string_view title) const;
  // The entities of the first 50 identifiers with the given selection
  // ("claims|labels"); no request for no identifiers.
  base::Result<std::map<std::string, wikidataEntity>> entities(
      const base::Context& ctx, const std::vector<std::string>& ids,
      std::string_view props) const;

 private:
  base::Result<std::string> getJSON(const base::Context& ctx, const QueryValues& query) const;

  wikidataProvider p_;
};

// A provider with the guarded client, the public endpoint and the build's
// User-Agent, then each option applied in order (empty ones skipped).
std::shared_ptr<const enrich::Provider> NewWikidataProvider(
    const std::vector<WikidataOption>& options = {});

// Whether the item's first publication date ("P577"), else its inception
// ("P571"), lies within a year of year.
bool wikidataYearMatches(const wikidataEntity& entity, int64_t year);

// A genre label without one ending such as " film", " films" or
// " television series" (ignoring case), trimmed.
std::string cleanWikidataGenre(std::string_view label);

}  // namespace orvane::wikimedia
