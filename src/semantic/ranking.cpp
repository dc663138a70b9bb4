// The engine's pure ranking rules (ranking.h).
#include "semantic/ranking.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/text.h"

namespace orvane::semantic {

namespace {

// Sums with feedback, tempo differences and negative terms can leave 0..1, so the scoring
// functions pass their results through this bound.
double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

std::string lowerTrimmed(std::string_view s) { return base::ToLowerSimple(base::TrimSpace(s)); }

// The pointer refers into obj, so it is valid only while obj lives unchanged. A missing key gives
// nullptr, which numberOf and textForm both accept, so callers can chain them without a check.
const base::JsonValue* rankingMember(const base::JsonObject& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->value();
}

// The first of the values that is above 0; nullopt when none is.
std::optional<double> firstPositive(std::initializer_list<double> values) {
  // The order of the values sets their priority. Because 0 counts as missing, a feature of 0 gives
  // way to the attribute listed after it.
  for (double v : values) {
    if (v > 0) return v;
  }
  return std::nullopt;
}

// Whether the attribute holds the word: its text form is the word, or it is
// a list with an element whose text form is (both trimmed, lower-cased).
bool attrHolds(const base::JsonObject& attrs, std::string_view key,
               std::initializer_list<std::string_view> words) {
  const base::JsonValue* v = rankingMember(attrs, key);
  if (v == nullptr) return false;
  auto matches = [&](const base::JsonValue* x) {
    const std::string t = lowerTrimmed(textForm(x));
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return t == w; });
  };
  // Lists are handled before the plain comparison because textForm turns a whole array into JSON
  // text, brackets included, which would equal none of the plain words.
  if (const base::JsonArray* arr = v->if_array()) {
    return std::any_of(arr->begin(), arr->end(),
                       [&](const base::JsonValue& e) { return matches(&e); });
  }
  return matches(v);
}

// Used by diversify as the grouping key, so "A" and "a " count as one artist. A missing artist
// gives "", and a list of artists gives its JSON text as a single key.
std::string artistOf(const Result& r) {
  return lowerTrimmed(textForm(rankingMember(r.entity.attrs, "artist")));
}

}  // namespace

double numberOf(const base::JsonValue* v) {
  if (v == nullptr) return 0;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (const auto* s = v->if_string()) {
    std::string_view t = base::TrimSpace(std::string_view(s->data(), s->size()));
    // std::from_chars does not accept a leading plus sign, so it is removed first.
    if (t.starts_with('+')) t.remove_prefix(1);
    double out = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    // The whole text must be consumed: "120" gives 120, while "120 bpm" stops early and gives 0. A
    // number outside the range of double also gives 0.
    if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return 0;
    return out;
  }
  return 0;
}

double memberNumber(const base::JsonObject& obj, std::string_view key) {
  return numberOf(rankingMember(obj, key));
}

std::string textForm(const base::JsonValue* v) {
  if (v == nullptr || v->is_null()) return "";
  if (const auto* s = v->if_string()) return std::string(s->data(), s->size());
  if (v->is_double()) return fmt::format("{}", v->get_double());
  if (v->is_int64()) return std::to_string(v->get_int64());
  if (v->is_uint64()) return std::to_string(v->get_uint64());
  if (v->is_bool()) return v->get_bool() ? "true" : "false";
  // Arrays and objects are what remains here, and they are written as JSON.
  base::JsonWriter w;
  w.Value(*v);
  return w.Take();
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view trimmed = base::TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

std::vector<std::string> uniqueIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  // The transparent comparator std::less<> lets contains look up a string_view without first
  // building a string.
  std::set<std::string, std::less<>> seen;
  for (const std::string& raw : ids) {
    std::string_view id = base::TrimSpace(raw);
    if (id.empty() || seen.contains(id)) continue;
    seen.emplace(id);
    out.emplace_back(id);
  }
  return out;
}

int64_t effectiveLimit(int64_t limit, int64_t defaultLimit) {
  int64_t n = limit > 0 ? limit : defaultLimit;
  // A limit that is too large falls back to 25 and is not cut to 200, so 300 gives 25. The default
  // passes the same check.
  return n >= 1 && n <= 200 ? n : 25;
}

std::string spaceForModel(std::string_view model) {
  const std::string m = lowerTrimmed(model);
  auto has = [&](std::string_view w) { return m.find(w) != std::string::npos; };
  // The audio words are tested first, so a name holding both "audio" and "clip" gives "audio".
  if (has("audio") || has("music") || has("acoustic")) return "audio";
  if (has("image") || has("vision") || has("clip")) return "visual";
  return "semantic";
}

double rangeFit(double x, double lo, double hi) {
  if (x >= lo && x <= hi) return 1;
  // z is the distance from the middle in half-widths, so the fit falls from 1 to about 0.61 just
  // past an edge. For 60..105 and x = 150, z is 67.5 / 22.5 = 3 and the fit is about 0.011. The
  // floor of 0.0001 prevents a division by zero when lo equals hi.
  const double z = (x - (lo + hi) / 2) / std::max((hi - lo) / 2, 0.0001);
  return clamp01(std::exp(-z * z / 2));
}

bool contextFitReadsFeatures(std::string_view intent) {
  const std::string in = lowerTrimmed(intent);
  return in == "sex" || in == "romantic_evening";
}

double contextFit(std::string_view intent, const base::JsonObject& features,
                  const base::JsonObject& attrs) {
  if (!contextFitReadsFeatures(intent)) return 0.5;
  // Each usable value adds one term and the result is their mean, so missing values neither raise
  // nor lower it. A tempo of 80 (term 1) with a vocalness of 0.95 (term 0.5) gives 0.75.
  std::vector<double> terms;
  if (auto bpm = firstPositive({memberNumber(features, "bpm")})) {
    terms.push_back(rangeFit(*bpm, 60, 105));
  }
  if (auto v = firstPositive({memberNumber(features, "energy"), memberNumber(attrs, "energy")})) {
    terms.push_back(rangeFit(*v, 0.25, 0.65));
  }
  if (auto v = firstPositive(
          {memberNumber(features, "valence_proxy"), memberNumber(attrs, "valence")})) {
    terms.push_back(rangeFit(*v, 0.35, 0.8));
  }
  if (auto v = firstPositive(
          {memberNumber(features, "danceability"), memberNumber(attrs, "danceability")})) {
    terms.push_back(rangeFit(*v, 0.25, 0.75));
  }
  if (auto v =
          firstPositive({memberNumber(features, "vocalness"), memberNumber(attrs, "vocalness")})) {
    // Vocalness has no flat range: its term peaks at 0.45 and falls linearly on both sides.
    terms.push_back(1 - std::abs(*v - 0.45));
  }
  // A matching occasion or mood adds a full term. A value that does not match adds nothing, so it
  // does not pull the mean down.
  if (attrHolds(attrs, "occasion", {"sex", "romantic_evening"})) terms.push_back(1);
  if (attrHolds(attrs, "mood", {"sexy", "sensual", "romantic"})) terms.push_back(1);
  if (terms.empty()) return 0.5;
  double sum = 0;
  for (double t : terms) sum += t;
  return clamp01(sum / static_cast<double>(terms.size()));
}

std::optional<CamelotCode> parseCamelot(std::string_view text) {
  const std::string code = base::ToUpperSimple(base::TrimSpace(text));
  // One or two digits and a letter are all that fits, which also keeps number from overflowing
  // below.
  if (code.size() < 2 || code.size() > 3) return std::nullopt;
  const char letter = code.back();
  if (letter != 'A' && letter != 'B') return std::nullopt;
  int number = 0;
  for (size_t i = 0; i + 1 < code.size(); ++i) {
    if (code[i] < '0' || code[i] > '9') return std::nullopt;
    number = number * 10 + (code[i] - '0');
  }
  if (number < 1 || number > 12) return std::nullopt;
  return CamelotCode{.number = number, .letter = letter};
}

double camelotScore(const CamelotCode& a, const CamelotCode& b) {
  int d = std::abs(a.number - b.number);
  // The numbers lie on a circle of 12, so the shorter way round counts: 12 and 1 differ by 11,
  // which becomes 1. A distance of 6 is the same both ways.
  if (d >= 7) d = 12 - d;
  const bool sameLetter = a.letter == b.letter;
  if (sameLetter && d == 0) return 1;
  if (sameLetter && d == 1) return 0.92;
  if (!sameLetter && d == 0) return 0.88;
  if (sameLetter && d == 2) return 0.55;
  return 0.15;
}

// r must be above 0, since it divides every difference; continuityScore checks this before
// calling.
double tempoScore(double r, double c) {
  double diff = std::abs(r - c) / r;
  // The candidate is also tried at half and at double its tempo and the smallest difference wins:
  // for r = 120, c = 240 is halved to 120 and differs by 0.
  diff = std::min(diff, std::abs(r - c / 2) / r);
  diff = std::min(diff, std::abs(r - 2 * c) / r);
  if (diff <= 0.04) return 1;
  // The line runs from 1 at no difference, not from the 4 % mark, so the score steps down to about
  // 0.78 just past it. For r = 120 and c = 100 the difference is 0.167 and the score about 0.074.
  return clamp01(1 - diff / 0.18);
}

double continuityScore(const base::JsonObject& reference, const base::JsonObject& candidate) {
  if (reference.empty() || candidate.empty()) return 0.5;
  double weight = 0;
  double part = 0;
  auto rk = parseCamelot(textForm(rankingMember(reference, "camelot")));
  auto ck = parseCamelot(textForm(rankingMember(candidate, "camelot")));
  if (rk && ck) {
    weight = 0.6;
    part = 0.6 * camelotScore(*rk, *ck);
  }
  const double rb = memberNumber(reference, "bpm");
  const double cb = memberNumber(candidate, "bpm");
  if (rb > 0 && cb > 0) {
    weight += 0.4;
    part += 0.4 * tempoScore(rb, cb);
  }
  if (weight == 0) return 0.5;
  // Dividing by the weight actually used keeps a single comparable part at full scale:
  // neighbouring keys without tempos give 0.6 * 0.92 / 0.6 = 0.92.
  return clamp01(part / weight);
}

double metadataTextScore(std::string_view text, const core::Entity& entity) {
  const std::string needle = lowerTrimmed(text);
  if (needle.empty()) return 0.5;
  std::string attrsText;
  if (!entity.attrs.empty()) {
    base::JsonWriter w;
    w.Value(base::JsonValue(entity.attrs));
    attrsText = w.Take();
  }
  // The attributes enter as JSON text, so their member names can match as well as their values.
  // Matching is by substring, so "rain" is found in "Blue Train".
  const std::string haystack = base::ToLowerSimple(fmt::format(
      "{} {} {} {}", entity.canonicalName, entity.sortName, entity.description, attrsText));
  const std::vector<std::string_view> words = base::Fields(needle);
  if (words.empty()) return 0.5;
  size_t found = 0;
  for (std::string_view w : words) {
    // Only punctuation at the ends of a word is cut off; any inside it stays and has to match.
    const size_t b = w.find_first_not_of(".,!?");
    const size_t e = w.find_last_not_of(".,!?");
    std::string_view word =
        b == std::string_view::npos ? std::string_view() : w.substr(b, e - b + 1);
    if (haystack.find(word) != std::string::npos) ++found;
  }
  return clamp01(static_cast<double>(found) / static_cast<double>(words.size()));
}

double blendScore(const RankSpec& rank, double continuityWeight, const Components& c) {
  double ws = rank.similarity, wp = rank.popularity, wc = rank.context, wn = rank.novelty;
  // The defaults apply only when all four weights are 0; one weight that is set leaves the others
  // at 0. Each default set adds up to 1 with the novelty weight of 0.1 given below.
  if (ws == 0 && wp == 0 && wc == 0 && wn == 0) {
    const std::string intent = base::ToLowerSimple(rank.intent);
    if (intent == "sex" || intent == "romantic_evening") {
      ws = 0.35, wp = 0.05, wc = 0.5;
    } else if (intent == "top" || intent == "known_for") {
      ws = 0.35, wp = 0.45, wc = 0.1;
    } else {
      ws = 0.55, wp = 0.15, wc = 0.2;
    }
    wn = 0.1;
  }
  const double wt = std::max(0.0, continuityWeight);
  const double total = ws + wp + wc + wn + wt;
  // The similarity alone stands when the weights do not add up to more than 0, as with 1 and -1,
  // which avoids dividing by 0.
  double blend = c.similarity;
  if (total > 0) {
    blend = (ws * c.similarity + wp * c.popularity + wc * c.contextFit + wn * c.novelty +
             wt * c.continuity) /
            total;
  }
  // Feedback is added after the division, so its effect does not depend on the weights. A blend of
  // 0.5 with feedback 1 becomes 0.72, and 0.9 with feedback -1 becomes 0.25.
  if (c.feedback > 0) blend += 0.22 * c.feedback;
  if (c.feedback < 0) blend += 0.65 * c.feedback;
  return clamp01(blend);
}

void sortResults(std::vector<Result>& results) {
  std::stable_sort(results.begin(), results.end(), [](const Result& a, const Result& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.entity.sortName < b.entity.sortName;
  });
}

// Expects results already sorted, best first. It only reorders and returns every result, so the
// caller makes the cut at n.
std::vector<Result> diversify(std::vector<Result> results, int64_t n) {
  if (n < 1 || results.size() < 3) return results;
  const size_t limit = static_cast<size_t>(n);
  std::vector<Result> taken;
  std::vector<Result> held;
  std::map<std::string, int> perArtist;
  for (Result& r : results) {
    // Once the limit is reached, the rest pass through in order and uncounted, ahead of the held
    // ones.
    if (taken.size() >= limit) {
      taken.push_back(std::move(r));
      continue;
    }
    const std::string artist = artistOf(r);
    if (!artist.empty() && perArtist[artist] >= 2) {
      held.push_back(std::move(r));
      continue;
    }
    if (!artist.empty()) ++perArtist[artist];
    taken.push_back(std::move(r));
  }
  // Held results fill what the first pass left short of the limit; the
  // rest follow below the cut.
  for (Result& r : held) taken.push_back(std::move(r));
  return taken;
}

}  // namespace orvane::semantic
