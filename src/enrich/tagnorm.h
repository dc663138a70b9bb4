// The closed tag vocabularies (moods, occasions, energy, vocal character)
// and the tag normaliser: a provider that asks a configured chat-completions
// endpoint to choose labels for an entity from those vocabularies, and
// keeps only what it chose from them.
//
// Thread safety: the vocabularies and helpers are pure; a tagNormProvider
// is never changed after construction and may be called from any number
// of tasks at once (its client is safe for concurrent use).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "core/catalog.h"
#include "enrich/provider.h"
#include "httpclient/httpclient.h"

namespace orvane::enrich {

using Vocab = std::span<const std::string_view>;

inline constexpr std::array<std::string_view, 28> moodVocab = {
    "aggressive", "angry",      "anxious",  "bittersweet", "calm",      "dark",       "dreamy",
    "energetic",  "epic",       "euphoric", "gritty",      "happy",     "hopeful",    "hypnotic",
    "intense",    "melancholy", "mellow",   "menacing",    "nostalgic", "playful",    "romantic",
    "sad",        "sensual",    "sexy",     "soothing",    "tender",    "triumphant", "warm",
};
inline constexpr std::array<std::string_view, 22> occasionVocab = {
    "background",        "chill_out",   "cleaning", "cooking",     "dinner_party",
    "driving_road_trip", "focus_study", "gaming",   "gym_workout", "late_night",
    "meditation",        "morning",     "party",    "pregame",     "rainy_day",
    "romantic_evening",  "sex",         "sleep",    "summer",      "wedding",
    "wind_down",         "yoga",
};
inline constexpr std::array<std::string_view, 5> energyVocab = {"very_low", "low", "medium", "high",
                                                                "very_high"};
inline constexpr std::array<std::string_view, 3> vocalVocab = {"instrumental", "vocal", "mixed"};

// The entity attributes that may leave the server, compared exactly.
inline constexpr std::array<std::string_view, 18> kTagNormSafeAttrs = {
    "title", "artist",       "album",    "genres", "styles",       "folksonomy",
    "moods", "themes",       "mood_ab",  "energy", "danceability", "valence",
    "bpm",   "instrumental", "language", "texts",  "keywords",     "themes_igdb",
};

// "tagnorm: api key requires https": a key is never sent in the clear.
extern const base::Error kErrTagNormKeyNeedsHTTPS;
// "tagnorm http status": the message is "tagnorm http status " and the code.
extern const base::Error kErrTagNormStatus;

// What the endpoint is told about the entity. JSON: "modeId", "entityType",
// "title", "year" (left out when 0), "attrs" (left out when empty, keys
// sorted), "externalIds" (left out when empty).
struct tagNormBundle {
  std::string modeId{};
  std::string entityType{};
  std::string title{};
  int64_t year = 0;
  base::JsonObject attrs{};
  std::vector<core::ExternalID> externalIds{};
};
void WriteJSON(base::JsonWriter& w, const tagNormBundle& b);

// The model's answer. JSON: "moods", "occasions", "energy", "explicit",
// "vocal", "language", "confidence", all always written.
struct tagNormOutput {
  std::vector<std::string> moods{};
  std::vector<std::string> occasions{};
  std::string energy{};
  bool explicit_ = false;  // JSON "explicit"
  std::string vocal{};
  std::string language{};
  double confidence = 0;

  friend bool operator==(const tagNormOutput&, const tagNormOutput&) = default;
};
void WriteJSON(base::JsonWriter& w, const tagNormOutput& o);
base::Error ReadJSON(const base::JsonValue& v, tagNormOutput& out);

// Whether text, trimmed and lower-cased, is a word of vocab.
bool inVocab(std::string_view text, Vocab vocab);

// The entries that are words of vocab once trimmed, lower-cased and with
// "_" for each space ("Chill Out" is "chill_out"), without repeats, in
// input order.
std::vector<std::string> normalizeVocabList(const std::vector<std::string>& values, Vocab vocab);

// The answer cleaned against the vocabularies (moods, occasions, energy,
// vocal), the language reduced to two letters, the confidence clamped to
// 0..1; useful when anything but the confidence remains (explicit true
// counts).
struct ValidatedTagNorm {
  tagNormOutput output;
  bool useful = false;
};
ValidatedTagNorm validateTagNorm(const tagNormOutput& out);

// The text that holds the model's JSON answer: the first choice's message
// content, else its "text" (trimmed, when not blank); else "output" as it
// came; else the whole body (a bare answer object).
std::string extractLLMContent(std::string_view body);

// Only the kTagNormSafeAttrs members of attrs; empty for an empty input.
base::JsonObject safeAttrsForTagNorm(const base::JsonObject& attrs);

// The SHA-256 of v's JSON form, in lower-case hexadecimal.
template <typename T>
std::string bundleHash(const T& v) {
  return base::HexLower(base::Sha256(base::ToJSON(v)));
}

// The first two characters of text, trimmed and lower-cased ("en-US" and
// "English" give "en"); empty when fewer remain or either is not a letter
// ("e -US", "1e").
std::string normalizeLang(std::string_view text);

// The endpoint's answer bodies are read up to 1 MiB; more is cut off.
inline constexpr int64_t kTagNormMaxBody = 1 << 20;

class tagNormProvider final : public Provider {
 public:
  // endpoint, key and model are trimmed; a blank model is "gpt-4.1-mini";
  // without a client the provider makes one guarded client (30 s) for all
  // its calls.
  tagNormProvider(std::string endpoint, std::string apiKey, std::string model,
                  std::shared_ptr<httpclient::Client> client);

  // "tagnorm".
  std::string ID() const override;
  // Every non-empty mode while an endpoint is set.
  bool ForMode(std::string_view mode) const override;
  // Asks the endpoint about the entity: attributes "mood", "occasion",
  // "energy", "explicit", "vocal", "language", "tag_source",
  // "tag_confidence" and "tag_input_hash", and two "semantic.tags"
  // observations. Nothing without an endpoint, mode or entity, or when no
  // useful label survives; the endpoint's and the client's errors fail.
  base::Result<Outcome> Enrich(const base::Context& ctx, const Input& in) const override;

  // One exchange with the endpoint. A key with an endpoint that is not
  // https fails with kErrTagNormKeyNeedsHTTPS before anything is sent.
  base::Result<tagNormOutput> call(const base::Context& ctx, const tagNormBundle& bundle) const;

  const std::string& endpoint() const { return endpoint_; }
  const std::string& model() const { return model_; }

 private:
  std::string endpoint_;
  std::string apiKey_;
  std::string model_;
  std::shared_ptr<httpclient::Client> client_;
};

std::unique_ptr<tagNormProvider> NewTagNormProvider(std::string endpoint, std::string apiKey,
                                                    std::string model,
                                                    std::shared_ptr<httpclient::Client> client);

// Reads one stored setting; secret ones ("llm_api_key") come back opened
// from the store's sealed form.
using SettingReader = std::function<base::Result<std::string>(std::string_view key)>;

// The environment fallbacks of the tag normaliser's settings, read by the
// program: QUORVEX_LLM_ENDPOINT, QUORVEX_LLM_API_KEY, QUORVEX_LLM_MODEL.
struct TagNormEnvironment {
  std::string endpoint{};
  std::string apiKey{};
  std::string model{};
};

// The tag normaliser as the server registers it: the setting
// "llm_endpoint" (else the environment's), the key from the sealed setting
// "llm_api_key" (else the environment's), the model from "llm_model" (else
// the environment's, else "gpt-4.1-mini"), each trimmed; a stored value
// that is blank or cannot be read counts as unset. client: null makes its
// own. Null when no endpoint is set.
std::unique_ptr<tagNormProvider> TagNormProviderFromSettings(
    const SettingReader& setting, const TagNormEnvironment& env,
    std::shared_ptr<httpclient::Client> client = nullptr);

}  // namespace orvane::enrich
