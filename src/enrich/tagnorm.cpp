// The tag normaliser; see tagnorm.h.
#include "enrich/tagnorm.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/text.h"
#include "base/url.h"
#include "enrich/pacing.h"
#include "enrich/secure_client.h"

namespace orvane::enrich {

// The extern declarations in tagnorm.h give these const objects external linkage; without them
// each would be private to this file. call returns this error as it stands and wraps the status
// one, so that base::Is still matches it while the message carries the code.
const base::Error kErrTagNormKeyNeedsHTTPS =
    base::Error::Sentinel("tagnorm: api key requires https");
const base::Error kErrTagNormStatus = base::Error::Sentinel("tagnorm http status");

namespace {

constexpr std::string_view kDefaultModel = "gpt-4.1-mini";
// The keys named here are the ones ReadJSON looks up. A key renamed in one place only would not
// fail: its member would just keep its default.
constexpr std::string_view kSystemPrompt =
    "Choose ONLY labels from the provided controlled vocabularies. Return strict JSON with keys "
    "moods, occasions, energy, explicit, vocal, language, confidence. Use empty arrays when "
    "unsupported. Do not invent labels.";
constexpr std::string_view kSource = "tagnorm";
constexpr std::string_view kAnalyzerVersion = "tagnorm/v1";
constexpr std::string_view kNamespace = "semantic.tags";

// Stops reading an answer at kTagNormMaxBody; the cut body is kept.
const base::Error kBodyCut = base::Error::Sentinel("tagnorm: answer cut");

void writeVocab(base::JsonWriter& w, std::string_view key, Vocab vocab) {
  w.Key(key);
  w.BeginArray();
  for (std::string_view word : vocab) w.String(word);
  w.EndArray();
}

// The user message: the vocabularies and the entity, members by name.
std::string userMessage(const tagNormBundle& bundle) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("controlled_vocab");
  w.BeginObject();
  writeVocab(w, "energy", energyVocab);
  writeVocab(w, "moods", moodVocab);
  writeVocab(w, "occasions", occasionVocab);
  writeVocab(w, "vocal", vocalVocab);
  w.EndObject();
  // The entity is written by the same WriteJSON that bundleHash goes through, so the stored hash
  // covers the entity in the form in which it is sent.
  w.Member("entity", bundle);
  w.EndObject();
  return w.Take();
}

std::string requestBody(const tagNormBundle& bundle, std::string_view model) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("messages");
  w.BeginArray();
  w.BeginObject();
  w.Member("content", kSystemPrompt);
  w.Member("role", std::string_view("system"));
  w.EndObject();
  w.BeginObject();
  // userMessage returns finished JSON that goes in here as a string, so it is escaped once more
  // and the reader of "content" has to parse it a second time.
  w.Member("content", userMessage(bundle));
  w.Member("role", std::string_view("user"));
  w.EndObject();
  w.EndArray();
  w.Member("model", model);
  w.Key("response_format");
  w.BeginObject();
  w.Member("type", std::string_view("json_object"));
  w.EndObject();
  w.Member("temperature", int64_t{0});
  w.EndObject();
  return w.Take();
}

std::string lowerTrim(std::string_view s) { return base::ToLowerSimple(base::TrimSpace(s)); }

// value when it is a word of vocab, else empty.
std::string vocabWord(std::string_view value, Vocab vocab) {
  // Unlike normalizeVocabList this does not turn spaces into "_": "Very_High" gives "very_high",
  // but "very high" gives an empty string.
  std::string v = lowerTrim(value);
  return inVocab(v, vocab) ? v : "";
}

// A text member, absent or null as empty; another type fails.
bool readText(const base::JsonObject& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  out = std::string(it->value().get_string());
  return true;
}

// The chat-completions shape of an answer: the first choice's message
// content and text, and "output"; nothing when the body does not have that
// shape.
struct ChatAnswer {
  bool hasChoice = false;
  std::string content;
  std::string text;
  std::string output;
};

std::optional<ChatAnswer> readChatAnswer(std::string_view body) {
  auto parsed = base::ParseJson(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& obj = parsed->get_object();
  ChatAnswer a;
  if (!readText(obj, "output", a.output)) return std::nullopt;
  auto choices = obj.find("choices");
  if (choices == obj.end() || choices->value().is_null()) return a;
  if (!choices->value().is_array()) return std::nullopt;
  const auto& list = choices->value().get_array();
  // Only the first choice is used, yet the later ones are checked too: one of the wrong type makes
  // the whole body count as another shape, and extractLLMContent then returns it unchanged. A null
  // choice is skipped and, when it is the first, leaves content and text empty.
  for (size_t i = 0; i < list.size(); i++) {
    const auto& c = list[i];
    if (c.is_null()) continue;
    if (!c.is_object()) return std::nullopt;
    std::string content, text;
    if (!readText(c.get_object(), "text", text)) return std::nullopt;
    if (auto m = c.get_object().find("message");
        m != c.get_object().end() && !m->value().is_null()) {
      if (!m->value().is_object() || !readText(m->value().get_object(), "content", content)) {
        return std::nullopt;
      }
    }
    if (i == 0) {
      a.content = std::move(content);
      a.text = std::move(text);
    }
  }
  a.hasChoice = !list.empty();
  return a;
}

bool isHTTPS(std::string_view url) {
  auto parsed = base::Url::Parse(url);
  return parsed && base::AsciiLower(parsed->Scheme()) == "https";
}

}  // namespace

// bundleHash digests this text, so renaming, reordering or adding a member changes the
// "tag_input_hash" of entities that have not changed themselves.
void WriteJSON(base::JsonWriter& w, const tagNormBundle& b) {
  w.BeginObject();
  w.Member("modeId", b.modeId);
  w.Member("entityType", b.entityType);
  w.Member("title", b.title);
  w.MemberOmitEmpty("year", b.year);
  w.MemberOmitEmpty("attrs", b.attrs);
  w.MemberOmitEmpty("externalIds", b.externalIds);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const tagNormOutput& o) {
  w.BeginObject();
  w.MemberArray("moods", o.moods);
  w.MemberArray("occasions", o.occasions);
  w.Member("energy", o.energy);
  w.Member("explicit", o.explicit_);
  w.Member("vocal", o.vocal);
  w.Member("language", o.language);
  w.Member("confidence", o.confidence);
  w.EndObject();
}

base::Error ReadJSON(const base::JsonValue& v, tagNormOutput& out) {
  const auto* obj = v.if_object();
  if (obj == nullptr) return base::errorf("json: the answer is not an object");
  // The braced list runs all seven reads before the loop starts, so members after a failed one may
  // still have been filled in. The error returned is the first in the order listed here.
  for (auto err : {base::ReadMember(*obj, "moods", out.moods),
                   base::ReadMember(*obj, "occasions", out.occasions),
                   base::ReadMember(*obj, "energy", out.energy),
                   base::ReadMember(*obj, "explicit", out.explicit_),
                   base::ReadMember(*obj, "vocal", out.vocal),
                   base::ReadMember(*obj, "language", out.language),
                   base::ReadMember(*obj, "confidence", out.confidence)}) {
    if (err) return err;
  }
  return base::Error();
}

bool inVocab(std::string_view text, Vocab vocab) {
  const std::string v = lowerTrim(text);
  return std::find(vocab.begin(), vocab.end(), v) != vocab.end();
}

std::vector<std::string> normalizeVocabList(const std::vector<std::string>& values, Vocab vocab) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> taken;
  for (const auto& value : values) {
    // Trimmed before the spaces between words become "_", so that an
    // entry written with a space around it is still the word.
    std::string v = lowerTrim(value);
    std::replace(v.begin(), v.end(), ' ', '_');
    // Repeats are looked for after normalising, so "Happy" and "happy" give one entry, at the
    // place of the first.
    if (v.empty() || taken.contains(v) || !inVocab(v, vocab)) continue;
    // The set takes its copy before the next line moves v away.
    taken.insert(v);
    out.push_back(std::move(v));
  }
  return out;
}

std::string normalizeLang(std::string_view text) {
  // Works on code points rather than bytes, so that the cut after two characters cannot split a
  // UTF-8 sequence.
  const std::u32string runes = base::ToRunes(lowerTrim(text));
  // Two letters, so that the code validates as itself: "e -US" has none.
  if (runes.size() < 2 || !base::IsLetter(runes[0]) || !base::IsLetter(runes[1])) return "";
  return base::FromRunes(std::u32string_view(runes).substr(0, 2));
}

ValidatedTagNorm validateTagNorm(const tagNormOutput& in) {
  ValidatedTagNorm v;
  tagNormOutput& o = v.output;
  o.moods = normalizeVocabList(in.moods, moodVocab);
  o.occasions = normalizeVocabList(in.occasions, occasionVocab);
  o.energy = vocabWord(in.energy, energyVocab);
  o.vocal = vocabWord(in.vocal, vocalVocab);
  o.language = normalizeLang(in.language);
  o.confidence = std::clamp(in.confidence, 0.0, 1.0);
  // A NaN compares false with both bounds and so comes through the clamp unchanged; it is the one
  // value that differs from itself.
  if (!(o.confidence == o.confidence)) o.confidence = 0;  // NaN
  o.explicit_ = in.explicit_;
  // The confidence is left out on purpose of this test: an answer with 0.9 and no label says
  // nothing about the entity, and Enrich turns it into NotFound.
  v.useful = !o.moods.empty() || !o.occasions.empty() || !o.energy.empty() || !o.vocal.empty() ||
             !o.language.empty() || o.explicit_;
  return v;
}

std::string extractLLMContent(std::string_view body) {
  if (auto a = readChatAnswer(body)) {
    if (a->hasChoice) {
      if (auto c = base::TrimSpace(a->content); !c.empty()) return std::string(c);
      if (auto t = base::TrimSpace(a->text); !t.empty()) return std::string(t);
    }
    // Reached without choices, and also when the first choice has neither content nor text.
    // Blankness is tested on a trimmed view, but the text is returned untrimmed.
    if (!base::TrimSpace(a->output).empty()) return a->output;
  }
  return std::string(body);
}

base::JsonObject safeAttrsForTagNorm(const base::JsonObject& attrs) {
  base::JsonObject out;
  // Walks the allowed names rather than the input, so an attribute that is not listed cannot get
  // through, nor can one that differs in case, such as "Title".
  for (std::string_view key : kTagNormSafeAttrs) {
    if (auto it = attrs.find(key); it != attrs.end()) out[key] = it->value();
  }
  return out;
}

tagNormProvider::tagNormProvider(std::string endpoint, std::string apiKey, std::string model,
                                 std::shared_ptr<httpclient::Client> client)
    : endpoint_(base::TrimSpace(endpoint)),
      apiKey_(base::TrimSpace(apiKey)),
      model_(base::TrimSpace(model)),
      client_(std::move(client)) {
  // Tested after the trimming above, so a model of spaces gets the default as well.
  if (model_.empty()) model_ = std::string(kDefaultModel);
  if (!client_) client_ = SecureHTTPClient(std::chrono::seconds(30));
}

std::string tagNormProvider::ID() const { return std::string(kSource); }

bool tagNormProvider::ForMode(std::string_view mode) const {
  return !mode.empty() && !endpoint_.empty();
}

base::Result<tagNormOutput> tagNormProvider::call(const base::Context& ctx,
                                                  const tagNormBundle& bundle) const {
  // Comes before the request is built, so that the Authorization header is never made for a plain
  // http endpoint. Without a key, http is accepted.
  if (!apiKey_.empty() && !isHTTPS(endpoint_)) return kErrTagNormKeyNeedsHTTPS;
  httpclient::Request req;
  req.method = "POST";
  req.url = endpoint_;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (!apiKey_.empty()) req.headers.push_back({"Authorization", "Bearer " + apiKey_});
  req.body = requestBody(bundle, model_);

  std::string body;
  int status = 0;
  auto head = PacedDo(
      ctx, *client_, req,
      [&](std::string_view chunk) -> base::Error {
        // Cannot wrap below zero: body never grows past the limit, and the chunk that fills it
        // ends the reading with kBodyCut.
        const size_t room = static_cast<size_t>(kTagNormMaxBody) - body.size();
        body.append(chunk.substr(0, room));
        return body.size() >= static_cast<size_t>(kTagNormMaxBody) ? kBodyCut : base::Error();
      },
      [&](const httpclient::ResponseHead& h) {
        // Kept outside the result because a cut answer comes back as an error without a head, and
        // the status must still be tested then.
        status = h.status;
        return base::Error();
      });
  // A cut is not a failure in itself. An answer of exactly 1 MiB also ends with kBodyCut though it
  // is complete; one that lost its end fails later, when it is parsed as JSON.
  if (!head && !base::Is(head.error(), kBodyCut)) return head.error();
  if (status < 200 || status > 299) {
    return base::wrapf(kErrTagNormStatus, "tagnorm http status {}", status);
  }
  tagNormOutput out;
  // The status has been tested by now, so the body of an error answer is never read as labels.
  if (auto err = base::FromJSON(extractLLMContent(body), out)) return err;
  return out;
}

base::Result<Outcome> tagNormProvider::Enrich(const base::Context& ctx, const Input& in) const {
  // These cases are "nothing found" rather than errors, and they return before any request is
  // made.
  if (endpoint_.empty() || in.modeId.empty() || base::TrimSpace(in.entityId).empty()) {
    return NotFound();
  }
  tagNormBundle bundle;
  bundle.modeId = in.modeId;
  bundle.entityType = in.entityType;
  bundle.title = in.title;
  bundle.year = in.year;
  bundle.attrs = safeAttrsForTagNorm(in.attrs);
  // Only the provider, the external id and the URL are copied. The row's own id and entity id stay
  // empty, so they are not sent and two rows that differ only there hash alike.
  for (const auto& id : in.externalIds) {
    bundle.externalIds.push_back(
        core::ExternalID{.provider = id.provider, .externalId = id.externalId, .url = id.url});
  }
  // Covers what is said about the entity, not the model, the prompt or the vocabularies: changing
  // one of those leaves the hash as it was.
  const std::string hash = bundleHash(bundle);

  auto answer = call(ctx, bundle);
  if (!answer) return answer.error();
  const ValidatedTagNorm v = validateTagNorm(*answer);
  // The call itself worked, so an answer without a usable label is reported as NotFound and not as
  // an error.
  if (!v.useful) return NotFound();
  const tagNormOutput& o = v.output;

  Result r;
  auto list = [](const std::vector<std::string>& items) {
    base::JsonArray a;
    for (const auto& s : items) a.emplace_back(s);
    return a;
  };
  if (!o.moods.empty()) r.attrs["mood"] = list(o.moods);
  if (!o.occasions.empty()) r.attrs["occasion"] = list(o.occasions);
  if (!o.energy.empty()) r.attrs["energy"] = o.energy;
  // Written even when false, unlike the labels around it, which are left out when empty. False
  // therefore also stands for an answer that did not mention it.
  r.attrs["explicit"] = o.explicit_;
  if (!o.vocal.empty()) r.attrs["vocal"] = o.vocal;
  if (!o.language.empty()) r.attrs["language"] = o.language;
  r.attrs["tag_source"] = "llm";
  r.attrs["tag_confidence"] = o.confidence;
  r.attrs["tag_input_hash"] = hash;

  core::Observation hashObs;
  hashObs.valueType = "text";
  hashObs.namespace_ = std::string(kNamespace);
  hashObs.key = "input_hash";
  hashObs.textValue = hash;
  hashObs.source = std::string(kSource);
  hashObs.analyzerVersion = std::string(kAnalyzerVersion);
  hashObs.confidence = o.confidence;
  // Copied while hashObs is still whole, so that both observations share namespace, source,
  // version and confidence; the lines below replace only what differs, and the move into
  // r.observations comes last.
  core::Observation tagsObs = hashObs;
  tagsObs.valueType = "json";
  tagsObs.key = "normalized";
  tagsObs.textValue.clear();
  // Stores the validated answer, not the raw one: a confidence of 1.7 is recorded as 1, and
  // dropped labels do not appear.
  tagsObs.jsonValue = base::RawJson{base::ToJSON(o)};
  r.observations = {std::move(hashObs), std::move(tagsObs)};
  return Found(std::move(r));
}

std::unique_ptr<tagNormProvider> NewTagNormProvider(std::string endpoint, std::string apiKey,
                                                    std::string model,
                                                    std::shared_ptr<httpclient::Client> client) {
  return std::make_unique<tagNormProvider>(std::move(endpoint), std::move(apiKey), std::move(model),
                                           std::move(client));
}

std::unique_ptr<tagNormProvider> TagNormProviderFromSettings(
    const SettingReader& setting, const TagNormEnvironment& env,
    std::shared_ptr<httpclient::Client> client) {
  // The stored value when it reads and is not blank, else the
  // environment's value; both trimmed.
  auto pick = [&](std::string_view key, const std::string& fallback) {
    // setting may be an empty std::function, and calling that would throw.
    if (setting) {
      auto stored = setting(key);
      if (stored && !base::TrimSpace(*stored).empty()) return std::string(base::TrimSpace(*stored));
    }
    return std::string(base::TrimSpace(fallback));
  };
  std::string endpoint = pick("llm_endpoint", env.endpoint);
  if (endpoint.empty()) return nullptr;
  // Each setting falls back by itself, so a stored endpoint can go together with the environment's
  // key or model. Key and model are looked up only once an endpoint is known.
  return NewTagNormProvider(std::move(endpoint), pick("llm_api_key", env.apiKey),
                            pick("llm_model", env.model), std::move(client));
}

}  // namespace orvane::enrich
