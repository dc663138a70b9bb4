// The genre pages provider ("wikigenre"), keyless: finds the English
// Wikipedia article about a music genre, by likely titles first and a
// full-text search second, and answers with its summary, its history
// section and the whole article as texts, its thumbnail and title, and from
// its Wikidata item the genre's description, pictures, inception, origins,
// parent genres, subgenres and notable artists.
//
// Requests: up to 6 candidate summaries, then up to 3 searches of 8 hits
// with a summary per hit, so up to 33 before a genre gives up; an accepted
// page adds the article text, the item and a label request per 40
// identifiers.
//
// Thread safety: read-only after construction; any number of calls may run
// at once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wikimedia/wikipedia_provider.h"

namespace orvane::wikimedia {

std::vector<std::string> genreWikiTitleCandidates(std::string_view title);
std::string wikiGenreComparable(std::string_view title);
bool wikiGenreTitleMatch(std::string_view wanted, std::string_view pageTitle);
bool wikiIsMusicGenrePage(std::string_view wanted, const wikiSummaryResponse& s);
// The first piece between blank lines that is not blank, trimmed.
std::string firstWikiParagraph(std::string_view text);
// The cleaned text under the first heading named one of names, up to the
// next heading of its level or a higher one.
std::string extractWikiSection(std::string_view raw, const std::vector<std::string>& names);

class GenreWikipediaProvider : public WikipediaProvider {
 public:
  explicit GenreWikipediaProvider(wikiProvider record);

  base::Result<enrich::Outcome> Enrich(const base::Context& ctx,
                                       const enrich::Input& in) const override;
  bool ForMode(std::string_view mode) const override { return mode == "music" || mode == "core"; }
  std::string ID() const override { return "wikigenre"; }
  // "music" or "core" mode, "music.genre" or "core.genre", a title.
  bool WantsInput(const enrich::Input& in) const override;

  // The accepted summary, none when no page passes; a failed search is the
  // error.
  base::Result<std::optional<wikiSummaryResponse>> findGenreSummary(const base::Context& ctx,
                                                                    std::string_view title) const;
  std::optional<enrich::Result> genreResultFromSummary(const base::Context& ctx,
                                                       const wikiSummaryResponse& s) const;
  // The English labels of ids in batches of 40; failed batches are skipped.
  std::map<std::string, std::string> wikidataLabels(const base::Context& ctx,
                                                    const std::vector<std::string>& ids) const;

 private:
  void enrichGenreFromWikidata(const base::Context& ctx, const std::string& item,
                               enrich::Result& r) const;
};

// The guarded client (10 s), the Wikipedia and Wikidata origins, no Commons
// origin (no Commons request is made), the build's User-Agent, then each
// option in order.
std::shared_ptr<const enrich::Provider> NewGenreWikipediaProvider(
    const std::vector<WikipediaOption>& options = {});

}  // namespace orvane::wikimedia
