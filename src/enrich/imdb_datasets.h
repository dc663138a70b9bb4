// The IMDb datasets provider ("imdbdatasets"): films and series of the
// "movies" and "tv" modes, and episodes of series, identified from the local
// IMDb index instead of the network, with their IMDb identifier, genres,
// rating, year or air year and credits.
//
// A film or series that carries its own IMDb identifier is looked up by it
// alone (a miss or a title of the wrong kind asks for a review); one that
// no video service identified yet is matched by title and year. An episode
// is found through its series by its numbers and, when its local title
// says more than the numbers, by that title, which wins over a stored
// episode identifier; contradictions ask for a review.
//
// Nothing is reported as an error: a missing or unready index and failed
// lookups answer nothing, or a review where the decision says so.
//
// Thread safety: no state of its own; any number of calls may run at once
// (the store's lookups share its read lock).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"
#include "enrich/provider.h"
#include "imdbds/store.h"

namespace orvane::enrich {

class imdbDatasetsProvider : public Provider {
 public:
  // store may be null: the provider then serves no mode.
  explicit imdbDatasetsProvider(std::shared_ptr<imdbds::Store> store) : store_(std::move(store)) {}

  // Never an error. Kinds "movies.movie", "tv.show" and "tv.episode";
  // anything else, or no ready index, answers nothing. Review answers are
  // found results holding only needsReview.
  base::Result<Outcome> Enrich(const base::Context& ctx, const Input& in) const override;
  // "movies" and "tv", when the provider holds a store.
  bool ForMode(std::string_view mode) const override;
  std::string ID() const override { return "imdbdatasets"; }

 private:
  Outcome enrichTitle(const base::Context& ctx, const Input& in, bool film) const;
  Outcome enrichEpisode(const base::Context& ctx, const Input& in) const;
  Result titleResult(const base::Context& ctx, const imdbds::Title& t,
                     std::string_view lockSource) const;
  Result episodeResult(const base::Context& ctx, const imdbds::Title& t,
                       std::string_view how) const;

  std::shared_ptr<imdbds::Store> store_;
};

std::shared_ptr<const Provider> NewIMDbDatasetsProvider(std::shared_ptr<imdbds::Store> store);

// The enrichment credits of IMDb credits, in order, source "imdb-datasets":
// self, actor and actress as "actor" with their characters; director,
// writer, composer and cinematographer under their own word; every other
// category (producer) left out.
std::vector<Credit> IMDbCreditsToPeople(const std::vector<imdbds::Credit>& credits);

// The stored characters as one text: the JSON array's strings joined with
// " / "; empty for "", "\N" or a text that is not a JSON array of strings.
std::string imdbCharacters(std::string_view stored);

// The trimmed value of the first identifier whose trimmed provider is
// "imdb" in any case (possibly empty); none when there is no such one.
std::optional<std::string> imdbTitleID(const std::vector<core::ExternalID>& ids);

// Appends t unless it has no identifier or list holds one with the same.
void appendUniqueIMDbTitle(std::vector<imdbds::Title>& list, const imdbds::Title& t);

}  // namespace orvane::enrich
