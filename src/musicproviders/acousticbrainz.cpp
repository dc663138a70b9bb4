// The AcousticBrainz dump provider; see acousticbrainz.h.
#include "musicproviders/acousticbrainz.h"

#include <array>
#include <utility>

#include "base/text.h"
#include "enrich/provider_helpers.h"

namespace orvane::musicproviders {

namespace {

// Each name has to start with "mood_", because acousticBrainzFacts cuts off that many characters
// to get the short name.
constexpr std::array<std::string_view, 7> kMoods = {
    "mood_happy", "mood_sad",      "mood_aggressive", "mood_relaxed",
    "mood_party", "mood_acoustic", "mood_electronic"};

constexpr std::string_view kSource = "acousticbrainz";

// One classifier of a row: its winning class and that class's probability.
struct descriptor {
  // Trimmed; empty when the row has no "value" or one that is not a string.
  std::string value{};
  // 0 also stands for a missing number.
  double probability = 0;
};

// Null both for a missing member and for one that is not an object. The pointer refers into obj
// and is valid only as long as obj is.
const base::JsonObject* asMap(const base::JsonObject& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  return v != nullptr ? v->if_object() : nullptr;
}

double numberOf(const base::JsonObject& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  return v != nullptr ? enrich::floatFromAny(*v) : 0;
}

// The descriptor under name, when it is a non-empty object that gives a
// class or a positive probability.
std::optional<descriptor> readDescriptor(const base::JsonObject& source, std::string_view name) {
  const base::JsonObject* d = asMap(source, name);
  if (d == nullptr || d->empty()) return std::nullopt;
  descriptor out;
  // The type is checked first because get_string requires a string; any other kind leaves the
  // class empty instead of failing the row.
  if (const auto* v = d->if_contains("value"); v != nullptr && v->is_string()) {
    out.value = std::string(base::TrimSpace(std::string_view(v->get_string())));
  }
  out.probability = numberOf(*d, "probability");
  // With "probability" missing and "all" at 0.8, the result is 0.8. A "probability" other than 0
  // wins over "all".
  if (out.probability == 0) out.probability = numberOf(*d, "all");
  // Written as !(x > 0) so that a NaN is turned away as well. A class without a number is kept,
  // with probability 0.
  if (out.value.empty() && !(out.probability > 0)) return std::nullopt;
  return out;
}

// The fields common to number and text observations. The confidence is the provider's constant and
// does not depend on the row's probability.
core::Observation observation(const std::string& key) {
  core::Observation o;
  o.namespace_ = std::string(kSource);
  o.key = key;
  o.source = std::string(kSource);
  o.analyzerVersion = std::string(kAcousticBrainzAnalyzerVersion);
  o.confidence = kAcousticBrainzConfidence;
  return o;
}

// valueType tells which of numValue and textValue holds the fact, so the two are set together.
core::Observation numObservation(const std::string& key, double value) {
  core::Observation o = observation(key);
  o.valueType = "number";
  o.numValue = value;
  return o;
}

core::Observation textObservation(const std::string& key, const std::string& value) {
  core::Observation o = observation(key);
  o.valueType = "text";
  o.textValue = value;
  return o;
}

}  // namespace

// Attributes and facts are filled side by side: each numeric or text fact comes with an attribute,
// so empty attrs means that the row gave nothing at all.
acousticBrainzFactSet acousticBrainzFacts(const base::JsonObject& row) {
  acousticBrainzFactSet out;
  const base::JsonObject* highlevel = asMap(row, "highlevel");
  // A reference into row, not a copy. An empty "highlevel" does not hide descriptors at the row's
  // top level.
  const base::JsonObject& source = highlevel != nullptr && !highlevel->empty() ? *highlevel : row;

  base::JsonObject moods;
  for (std::string_view name : kMoods) {
    auto d = readDescriptor(source, name);
    if (!d) continue;
    const std::string shortName(name.substr(std::string_view("mood_").size()));
    // The probability belongs to the winning class, so it is turned round when the negative class
    // won: "mood_happy" with "not_happy" at 0.9 gives 0.1. The mood is stored as "happy" in the
    // attribute and as "mood_happy" in the facts.
    const double v = d->value == "not_" + shortName ? 1 - d->probability : d->probability;
    moods[shortName] = v;
    out.numeric[std::string(name)] = v;
  }
  // A mood the row lacks reads as 0. as_double fits because the loop above stores only doubles.
  auto mood = [&](std::string_view name) {
    const auto* v = moods.if_contains(name);
    return v != nullptr ? v->as_double() : 0.0;
  };
  // These are read before moods is moved into the attributes below; afterwards the lambda would
  // find nothing reliable in it.
  const double happy = mood("happy");
  const double sad = mood("sad");
  const double electronic = mood("electronic");
  if (!moods.empty()) out.attrs["mood_ab"] = std::move(moods);
  if (happy > 0 || sad > 0) {
    // The mean of happy and the opposite of sad: happy 0.8 and sad 0.3 give (0.8 + 0.7) * 0.5 =
    // 0.75.
    const double valence = (happy + (1 - sad)) * 0.5;
    out.attrs["valence"] = valence;
    out.numeric["valence"] = valence;
  }
  if (auto d = readDescriptor(source, "danceability")) {
    out.attrs["danceability"] = d->probability;
    out.numeric["danceability"] = d->probability;
  }
  if (auto d = readDescriptor(source, "voice_instrumental")) {
    // The class is searched for the word in any letter case. A class without it still stores the
    // attribute, as false, while "vocal" is written only on a match.
    const bool instrumental =
        base::ToLowerSimple(d->value).find("instrumental") != std::string::npos;
    out.attrs["instrumental"] = instrumental;
    out.numeric["instrumental_score"] = d->probability;
    if (instrumental) {
      out.attrs["vocal"] = "instrumental";
      out.text["vocal"] = "instrumental";
    }
  }
  // The attribute is left out at 0, which covers both a missing mood and a score of 0; the
  // "mood_electronic" fact is set by the loop in either case where the descriptor was read.
  if (electronic > 0) out.attrs["electronic_score"] = electronic;
  return out;
}

AcousticBrainzProvider::AcousticBrainzProvider(acousticBrainzProvider record)
    : p_(std::move(record)) {
  // Trimmed here too, since a record can be passed in without going through
  // NewAcousticBrainzProvider. A path of blanks only thus leaves index_ null, which is how the
  // other methods recognise a disabled provider.
  p_.dumpPath = std::string(base::TrimSpace(p_.dumpPath));
  if (!p_.dumpPath.empty()) {
    index_ = std::make_shared<AcousticBrainzIndex>(acousticBrainzIndexOptions{
        .dumpPath = p_.dumpPath, .cacheDir = p_.cacheDir, .maxLineBytes = p_.maxLineBytes});
  }
}

std::shared_ptr<const enrich::Provider> NewAcousticBrainzProvider(std::string_view dumpPath,
                                                                  std::string_view cacheDir) {
  return std::make_shared<AcousticBrainzProvider>(acousticBrainzProvider{
      .dumpPath = std::string(base::TrimSpace(dumpPath)), .cacheDir = std::string(cacheDir)});
}

bool AcousticBrainzProvider::ForMode(std::string_view mode) const {
  return mode == "music" && index_ != nullptr;
}

// Three results are kept apart: an error from the index, nullopt when there is no usable row, and
// the row itself.
base::Result<std::optional<base::JsonObject>> AcousticBrainzProvider::lookup(
    const base::Context& ctx, std::string_view id) const {
  if (index_ == nullptr) return std::optional<base::JsonObject>();
  // Lower-cased once, because the same text serves as the index key, is compared with the row's
  // own identifier and names the member of a wrapper line.
  const std::string want = base::ToLowerSimple(base::TrimSpace(id));
  auto line = index_->Line(ctx, want);
  if (!line) return line.error();
  if (!*line) return std::optional<base::JsonObject>();
  auto parsed = base::ParseJson(base::TrimSpace(**line));
  // A line that no longer reads as it did when indexed (the dump was
  // changed in place) holds no answer.
  if (!parsed || !parsed->is_object()) return std::optional<base::JsonObject>();
  base::JsonObject& obj = parsed->get_object();
  // A line that names the recording is the row itself; otherwise the row is looked for one level
  // down, as in {"<id>": {...}}. Moving out is fine, as parsed is local and ends with this call.
  if (rowMBID(obj) == want) return std::optional<base::JsonObject>(std::move(obj));
  if (auto* member = obj.if_contains(want); member != nullptr && member->is_object()) {
    return std::optional<base::JsonObject>(std::move(member->get_object()));
  }
  return std::optional<base::JsonObject>();
}

base::Result<enrich::Outcome> AcousticBrainzProvider::Enrich(const base::Context& ctx,
                                                             const enrich::Input& in) const {
  // Mode and index are tested again here, so a call made without asking ForMode first gets "not
  // found" and does not dereference a null index.
  if (in.entityType != "music.track" || in.modeId != "music" || index_ == nullptr) {
    return enrich::NotFound();
  }
  const std::string id = enrich::musicBrainzRecordingID(in.externalIds);
  if (id.empty()) return enrich::NotFound();
  auto row = lookup(ctx, id);
  // Passed on as an error, so that a failing dump is not mistaken for a track the dump does not
  // have.
  if (!row) return row.error();
  if (!*row) return enrich::NotFound();
  acousticBrainzFactSet facts = acousticBrainzFacts(**row);
  if (facts.attrs.empty()) return enrich::NotFound();
  enrich::Result r;
  r.attrs = std::move(facts.attrs);
  // Both maps are sorted by key, so the same row gives its observations in the same order each
  // time, numbers before texts. Only attrs was moved from above; these maps are still whole.
  for (const auto& [key, value] : facts.numeric)
    r.observations.push_back(numObservation(key, value));
  for (const auto& [key, value] : facts.text) r.observations.push_back(textObservation(key, value));
  return enrich::Found(std::move(r));
}

}  // namespace orvane::musicproviders
