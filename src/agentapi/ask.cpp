// Natural-language requests: the kind of media asked for from keywords, a
// reference entity named after a marker word, one query plan that ranks by
// the request text and by similarity to the reference, and a one-sentence
// explanation of every result. There is no language model here: the
// parsing is keyword and marker matching.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agentapi/internal.h"
#include "agentapi/service.h"
#include "base/format.h"
#include "base/text.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"

namespace orvane::agentapi {

using base::Error;

namespace {

// How many results per type the reference's name search reads.
constexpr int64_t kAskReferenceSearchLimit = 25;
constexpr int64_t kAskResultLimit = 20;
// The metadata explanation names at most this many request words.
constexpr std::size_t kAskMaxMatchWords = 2;

// The kind of media a request asks for; generic is the bare word "music",
// which a more precise music word or the reference's type may replace.
struct AskTarget {
  std::string mode{};
  std::string entityType{};
  bool generic = false;
};

struct AskKeyword {
  std::string_view word;
  std::string_view mode;
  std::string_view entityType;
  bool generic;
};

constexpr AskKeyword kAskKeywords[] = {
    {"tv", "tv", "tv.show", false},
    {"show", "tv", "tv.show", false},
    {"shows", "tv", "tv.show", false},
    {"series", "tv", "tv.show", false},
    {"episode", "tv", "tv.episode", false},
    {"episodes", "tv", "tv.episode", false},
    {"movie", "movies", "movies.movie", false},
    {"movies", "movies", "movies.movie", false},
    {"film", "movies", "movies.movie", false},
    {"films", "movies", "movies.movie", false},
    {"music", "music", "music.track", true},
    {"song", "music", "music.track", false},
    {"songs", "music", "music.track", false},
    {"track", "music", "music.track", false},
    {"tracks", "music", "music.track", false},
    {"album", "music", "music.album", false},
    {"albums", "music", "music.album", false},
    {"artist", "music", "music.artist", false},
    {"artists", "music", "music.artist", false},
    {"game", "games", "games.game", false},
    {"games", "games", "games.game", false},
    {"comic", "comics", "comics.issue", false},
    {"comics", "comics", "comics.issue", false},
    {"book", "audiobooks", "audiobooks.book", false},
    {"books", "audiobooks", "audiobooks.book", false},
    {"audiobook", "audiobooks", "audiobooks.book", false},
    {"audiobooks", "audiobooks", "audiobooks.book", false},
    {"podcast", "podcasts", "podcasts.podcast", false},
    {"podcasts", "podcasts", "podcasts.podcast", false},
};

// The markers before a reference, with their blanks; on equal positions
// the one listed first wins.
constexpr std::string_view kAskReferenceMarkers[] = {" in the vein of ", " similar to ", " like "};
// Where a reference name ends.
constexpr std::string_view kAskReferenceEnds[] = {
    " but not ", " without ", " except ", " with the ", ",", ";", "?"};

// Words the metadata explanation never names.
constexpr std::string_view kAskStopWords[] = {
    "a",     "an", "and", "as", "but", "for",       "from",    "in",   "is",  "it", "like", "me",
    "music", "my", "not", "of", "or",  "recommend", "similar", "some", "the", "to", "with",
};

// The text's words: lower-cased, split at every character that is not a
// letter a to z (digits, punctuation and every non-ASCII byte separate).
std::vector<std::string> askWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c >= 'a' && c <= 'z') {
      word += c;
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

const AskKeyword* askKeyword(std::string_view word) {
  for (const auto& k : kAskKeywords) {
    if (k.word == word) return &k;
  }
  return nullptr;
}

// The first word that names a target wins; a later one replaces it only
// when the pick is generic and the later one is a precise target of the
// same mode. No such word: no mode and no type.
AskTarget askTargetOf(const std::vector<std::string>& words) {
  const AskKeyword* pick = nullptr;
  for (const auto& w : words) {
    const AskKeyword* k = askKeyword(w);
    if (!k) continue;
    if (!pick || (pick->generic && !k->generic && k->mode == pick->mode)) pick = k;
  }
  if (!pick) return {};
  return {std::string(pick->mode), std::string(pick->entityType), pick->generic};
}

// The name after the earliest reference marker, cut before the earliest
// end marker and freed of blanks, quotes, parentheses and dots at its ends;
// "" when the request has no marker.
std::string askReferenceName(std::string_view request) {
  // ASCII lower-casing keeps every byte in place, so positions found in
  // the lower-cased text hold in the request.
  const std::string lower = base::AsciiLower(request);
  std::size_t at = std::string::npos;
  std::size_t markerSize = 0;
  for (std::string_view m : kAskReferenceMarkers) {
    std::size_t pos = lower.find(m);
    if (pos != std::string::npos && (at == std::string::npos || pos < at)) {
      at = pos;
      markerSize = m.size();
    }
  }
  if (at == std::string::npos) return "";
  std::string_view name = base::TrimSpace(request.substr(at + markerSize));
  const std::string nameLower = base::AsciiLower(name);
  std::size_t end = name.size();
  for (std::string_view m : kAskReferenceEnds) end = std::min(end, nameLower.find(m));
  name = base::TrimSpace(name.substr(0, end));
  name = base::TrimFunc(
      name, [](char32_t c) { return c == '"' || c == '\'' || c == '(' || c == ')' || c == '.'; });
  return std::string(name);
}

// An entity's mode: its trimmed mode id, else its type up to the first
// "." (the whole type when it has none or starts with one).
std::string askEntityMode(const core::Entity& e) {
  std::string_view mode = base::TrimSpace(e.modeId);
  if (!mode.empty()) return std::string(mode);
  std::size_t dot = e.type.find('.');
  if (dot == std::string::npos || dot == 0) return e.type;
  return e.type.substr(0, dot);
}

bool askSameName(std::string_view candidate, std::string_view name) {
  return base::EqualFold(base::TrimSpace(candidate), name);
}

// The one candidate of the target's mode, else the only candidate, else
// none.
std::optional<core::Entity> askPickReference(std::vector<core::Entity> candidates,
                                             std::string_view mode) {
  if (!mode.empty()) {
    const core::Entity* only = nullptr;
    int n = 0;
    for (const auto& c : candidates) {
      if (askEntityMode(c) == mode) {
        only = &c;
        ++n;
      }
    }
    if (n == 1) return *only;
  }
  if (candidates.size() == 1) return std::move(candidates.front());
  return std::nullopt;
}

// Up to two of the request's words that occur in the entity's names,
// description or attributes: longer than two letters, no stop word, each
// once, in the request's order.
std::vector<std::string_view> askMetadataMatches(const core::Entity& e,
                                                 const std::vector<std::string>& words) {
  const std::string haystack = base::AsciiLower(e.canonicalName + " " + e.sortName + " " +
                                                e.description + " " + base::ToJSON(e.attrs));
  std::vector<std::string_view> taken;
  for (const auto& w : words) {
    if (taken.size() >= kAskMaxMatchWords) break;
    if (w.size() <= 2) continue;
    if (std::find(std::begin(kAskStopWords), std::end(kAskStopWords), w) !=
        std::end(kAskStopWords)) {
      continue;
    }
    if (std::find(taken.begin(), taken.end(), w) != taken.end()) continue;
    if (haystack.find(w) != std::string::npos) taken.push_back(w);
  }
  return taken;
}

// "semantic similarity", "semantic and audio similarity", or "indexed
// similarity" when no evidence names a space.
std::string askEvidenceLabel(const std::vector<semantic::VectorEvidence>& evidence) {
  std::vector<std::string_view> spaces;
  for (const auto& ev : evidence) {
    std::string_view space = base::TrimSpace(ev.space);
    if (space.empty() || std::find(spaces.begin(), spaces.end(), space) != spaces.end()) continue;
    spaces.push_back(space);
  }
  if (spaces.empty()) return "indexed similarity";
  std::string label;
  for (std::size_t i = 0; i < spaces.size(); ++i) {
    if (i > 0) label += " and ";
    label += spaces[i];
  }
  return label + " similarity";
}

// The result's type without its mode's prefix, or "item".
std::string askResultKind(const core::Entity& e) {
  const std::string prefix = askEntityMode(e) + ".";
  std::string kind = e.type.starts_with(prefix) ? e.type.substr(prefix.size()) : e.type;
  return kind.empty() ? "item" : kind;
}

// One sentence on why the result is there: its vector evidence, else the
// request words its metadata holds, else that the catalogue ranked it.
std::string askExplanation(const semantic::Result& r, const std::vector<std::string>& words,
                           const core::Entity* reference) {
  if (!r.evidence.empty()) {
    // Rounded to the nearest integer, halves away from zero.
    const long percent = std::lround(100 * r.similarity);
    return fmt::format("A {}% {} match for your request.", percent, askEvidenceLabel(r.evidence));
  }
  auto matches = askMetadataMatches(r.entity, words);
  if (!matches.empty()) {
    std::string quoted = "\"" + std::string(matches[0]) + "\"";
    if (matches.size() > 1) quoted += " and \"" + std::string(matches[1]) + "\"";
    return "Matches " + quoted + " in its local catalog metadata.";
  }
  const std::string kind = askResultKind(r.entity);
  if (reference) {
    return fmt::format(
        "A catalog-ranked {} for {}; richer similarity signals are still being built.", kind,
        base::Quote(reference->canonicalName));
  }
  return fmt::format("A catalog-ranked {}; richer similarity signals are still being built.", kind);
}

}  // namespace

base::Result<AskAnswer> Service::Ask(const base::Context& ctx, std::string_view request) {
  const std::string text = std::string(base::TrimSpace(cutRequestText(request)));
  if (text.empty()) return Error::New("request required");
  const std::vector<std::string> words = askWords(text);
  AskTarget target = askTargetOf(words);

  // The reference: the visible entities named exactly so among the name
  // search's matches. None found, or several, is no error.
  std::optional<core::Entity> reference;
  if (std::string name = askReferenceName(text); !name.empty() && store) {
    auto groups = nameSearch(ctx, name, kAskReferenceSearchLimit);
    if (!groups) return groups.error();
    std::vector<std::string> ids;
    for (const auto& g : *groups) {
      for (const auto& r : g.results) {
        if (askSameName(r.canonicalName, name) || askSameName(r.sortName, name)) {
          ids.push_back(r.id);
        }
      }
    }
    if (!ids.empty()) {
      auto entities = store->reads().EntitiesByIDs(ctx, ids);
      if (!entities) return entities.error();
      auto visible = filterEntities(ctx, std::move(*entities));
      if (!visible) return visible.error();
      reference = askPickReference(std::move(*visible), target.mode);
    }
  }
  if (reference && target.generic) {
    std::string refMode = askEntityMode(*reference);
    if (target.mode.empty() || target.mode == refMode) {
      target.mode = std::move(refMode);
      target.entityType = reference->type;
    }
  }

  QueryPlan plan{.version = 1, .return_ = "results"};
  PlanSimilarity sim{.text = text,
                     .textSpaces = {WeightedSpace{.space = "semantic", .weight = 1}},
                     .mode = target.mode,
                     .entityType = target.entityType,
                     .rank = semantic::RankSpec{.similarity = 0.75,
                                                .popularity = 0.05,
                                                .context = 0.05,
                                                .novelty = 0.15,
                                                .preference = 0.2,
                                                .diversify = true},
                     .limit = kAskResultLimit};
  if (reference) {
    // The seed spaces keep their defaults; the reference itself is avoided.
    plan.selectors.push_back(PlanSelector{.id = "reference", .ids = {reference->id}, .limit = 1});
    sim.seedSource = "reference";
    sim.excludeSeeds = true;
  }
  plan.similarity = std::move(sim);

  auto ran = ExecuteQueryPlan(ctx, plan);
  if (!ran) return ran.error();
  AskAnswer out{.plan = std::move(ran->plan),
                .basis = std::move(ran->results.basis),
                .results = std::move(ran->results.results),
                .sets = std::move(ran->sets),
                .paths = std::move(ran->paths)};
  const core::Entity* ref = reference ? &*reference : nullptr;
  for (auto& r : out.results) r.explanation = askExplanation(r, words, ref);
  return out;
}

}  // namespace orvane::agentapi
