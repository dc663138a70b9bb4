// The engine's pure ranking rules, apart from the store so that each is
// tested directly: value conversions, the context fit of a listening intent,
// musical continuity (Camelot key and tempo), the metadata text score, the
// blend of the components, the sort and the spread over artists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/catalog.h"
#include "semantic/semantic.h"

namespace orvane::semantic {

// The number of a value: numbers as they are, a text trimmed and read as a
// decimal number (unreadable: 0), anything else and a missing value 0.
double numberOf(const base::JsonValue* v);
// numberOf of obj's member key.
double memberNumber(const base::JsonObject& obj, std::string_view key);
// The default printed form of a value: a text as itself, a number in its
// shortest decimal form, other values as JSON text; "" for none.
std::string textForm(const base::JsonValue* v);
// The first of texts that is not blank, trimmed; "" when all are.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);
// The ids trimmed, blanks and repeats dropped, first occurrence kept.
std::vector<std::string> uniqueIDs(const std::vector<std::string>& ids);

// The limit of a query: limit, or defaultLimit when limit is 0 or less; a
// value outside 1..200 then becomes 25.
int64_t effectiveLimit(int64_t limit, int64_t defaultLimit);

// The space that a model's name implies: "audio" for names with "audio",
// "music" or "acoustic", "visual" for "image", "vision" or "clip", else
// "semantic" (compared lower-cased and trimmed).
std::string spaceForModel(std::string_view model);

// 1 inside lo..hi (ends included), else a Gaussian fall-off from the
// middle with the half-width as its deviation.
double rangeFit(double x, double lo, double hi);
// How well an entity fits the listening intent (trimmed, any case), from
// its audio features and attributes: 0.5 for intents without a profile or
// an entity with no usable value; else in 0..1.
// Whether the context fit of the intent reads features at all (the
// intimate intents; any other gives 0.5 whatever the features).
bool contextFitReadsFeatures(std::string_view intent);
double contextFit(std::string_view intent, const base::JsonObject& features,
                  const base::JsonObject& attrs);

// A Camelot key code: "8A", "12B" (trimmed, any case); nullopt otherwise.
struct CamelotCode {
  int number = 0;   // 1..12
  char letter = 0;  // 'A' or 'B'
};
std::optional<CamelotCode> parseCamelot(std::string_view text);
// The harmonic closeness of two keys: same 1, a neighbour on the wheel 0.92,
// the relative key 0.88, two steps 0.55, else 0.15.
double camelotScore(const CamelotCode& a, const CamelotCode& b);
// The closeness of a candidate's tempo c to the reference r, allowing half
// and double time: 1 within 4 %, falling to 0 at 18 %.
double tempoScore(double r, double c);
// The musical continuity of a candidate's features with the reference's:
// key (weight 0.6) and tempo (0.4) where both sides have them; 0.5 when
// neither can be compared or a feature record is empty.
double continuityScore(const base::JsonObject& reference, const base::JsonObject& candidate);

// The metadata text score of text for the entity: the share of the text's
// words found in its names, description and attributes; 0.5 for no text.
double metadataTextScore(std::string_view text, const core::Entity& entity);

// The components a score is blended from.
struct Components {
  double similarity = 0;
  double popularity = 0;
  double contextFit = 0;
  double novelty = 0;
  double continuity = 0;
  double feedback = 0;
};
// The final score in 0..1: the blend of the components by the rank's
// weights (the intent's defaults when all four are 0) and the continuity
// weight, then the feedback (+0.22 per liked, +0.65 per disliked unit).
double blendScore(const RankSpec& rank, double continuityWeight, const Components& c);

// Score descending, equal scores by the entity's sort name (byte order);
// stable.
void sortResults(std::vector<Result>& results);
// Spreads sorted results over artists for a limit of n: until n are taken,
// a third result of one artist waits behind the others; fewer than three
// results, or n below 1, stay as they are.
std::vector<Result> diversify(std::vector<Result> results, int64_t n);

}  // namespace orvane::semantic
