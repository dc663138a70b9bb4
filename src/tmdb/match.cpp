// The choice among TMDB search candidates; see provider.h.
#include <string>

#include "base/text.h"
#include "enrich/provider_helpers.h"
#include "tmdb/provider.h"

namespace orvane::tmdb {

namespace {

// The scores that accept a title candidate: any, or the one title match.
constexpr int kAcceptScore = 75;
constexpr int kLoneMatchScore = 70;
// A name candidate below this is no match.
constexpr int kNameAcceptScore = 20;

int popularityBonus(double popularity) {
  if (popularity >= 100) return 5;
  if (popularity >= 20) return 4;
  if (popularity >= 5) return 3;
  if (popularity >= 1) return 2;
  return 0;
}

// The film or series rule over candidates of either kind: title, original
// title and date read by the three accessors.
template <typename Candidate, typename Title, typename Original, typename Date>
Candidate bestTitleMatch(const std::vector<Candidate>& candidates, std::string_view title,
                         int64_t year, Title titleOf, Original originalOf, Date dateOf) {
  const std::string want = enrich::normalizeTitle(title);
  if (want.empty()) return {};
  int qualifying = 0;
  int bestScore = 0;
  const Candidate* best = nullptr;
  for (const Candidate& c : candidates) {
    if (enrich::normalizeTitle(titleOf(c)) != want &&
        enrich::normalizeTitle(originalOf(c)) != want) {
      continue;
    }
    ++qualifying;
    int score = 70;
    if (year > 0) {
      // Another year, or none, is never accepted.
      if (enrich::parseTMDbYear(dateOf(c)) != year) continue;
      score = 95;
    }
    score += popularityBonus(c.popularity);
    if (best == nullptr || best->id == 0 || score > bestScore) {
      best = &c;
      bestScore = score;
    }
  }
  if (best == nullptr) return {};
  if (bestScore >= kAcceptScore || (qualifying == 1 && bestScore >= kLoneMatchScore)) {
    return *best;
  }
  return {};
}

// The first candidate of the highest score (one with id 0 is always
// replaced), or an empty one when that score is below kNameAcceptScore.
template <typename Candidate, typename Score>
Candidate bestNameMatch(const std::vector<Candidate>& candidates, Score scoreOf) {
  int bestScore = 0;
  const Candidate* best = nullptr;
  for (const Candidate& c : candidates) {
    const int score = scoreOf(c);
    if (best == nullptr || best->id == 0 || score > bestScore) {
      best = &c;
      bestScore = score;
    }
  }
  if (best == nullptr || bestScore < kNameAcceptScore) return {};
  return *best;
}

}  // namespace

tmdbMovieSearchResult bestMovieMatch(const std::vector<tmdbMovieSearchResult>& candidates,
                                     std::string_view title, int64_t year) {
  using C = tmdbMovieSearchResult;
  return bestTitleMatch(
      candidates, title, year, [](const C& c) -> const std::string& { return c.title; },
      [](const C& c) -> const std::string& { return c.originalTitle; },
      [](const C& c) -> const std::string& { return c.releaseDate; });
}

tmdbTVSearchResult bestTVMatch(const std::vector<tmdbTVSearchResult>& candidates,
                               std::string_view title, int64_t year) {
  using C = tmdbTVSearchResult;
  return bestTitleMatch(
      candidates, title, year, [](const C& c) -> const std::string& { return c.name; },
      [](const C& c) -> const std::string& { return c.originalName; },
      [](const C& c) -> const std::string& { return c.firstAirDate; });
}

tmdbPersonSearchResult bestPersonMatch(const std::vector<tmdbPersonSearchResult>& candidates,
                                       std::string_view name) {
  const std::string want = enrich::normalizeArtistName(name);
  return bestNameMatch(candidates, [&](const tmdbPersonSearchResult& c) {
    const std::string got = enrich::normalizeArtistName(c.name);
    int score = 0;
    if (got == want) {
      score = 100;
    } else if (got.find(want) != std::string::npos || want.find(got) != std::string::npos) {
      score = 30;
    }
    const std::string department = base::ToLowerFull(c.knownForDepartment);
    if (department.find("sound") != std::string::npos ||
        department.find("music") != std::string::npos) {
      score += 20;
    }
    return score;
  });
}

tmdbCompanySearchResult bestCompanyMatch(const std::vector<tmdbCompanySearchResult>& candidates,
                                         std::string_view name) {
  const std::string want = enrich::normalizeTitle(name);
  return bestNameMatch(candidates, [&](const tmdbCompanySearchResult& c) {
    return enrich::titleScore(want, c.name, "");
  });
}

}  // namespace orvane::tmdb
