/*
 * Runs the tag normaliser against a local HTTP server that plays the chat-completions endpoint,
 * and checks both the request it receives and the outcome built from its answer. Most cases go the
 * whole way through Enrich: the fake is given a status and a body, the provider asks it, and the
 * attributes, observations or error are compared. The vocabulary helpers, the validation and the
 * construction from settings are tested directly, without a server. The fake is shared between the
 * test body and the server's handler, so its state is kept under a mutex. Where nothing may be
 * sent, the server's request count is the proof.
 */
#include "enrich/tagnorm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "enrich/pacing.h"
#include "enrich/secure_client.h"
#include "enrich/testing/recording_pacer.h"
#include "httpclient/testing/test_server.h"

namespace orvane::enrich {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace tagnorm {

using httpclient::testing::ServerRequest;
using httpclient::testing::ServerResponse;
using httpclient::testing::TestServer;

// A guarded client (30 s) that may reach the loopback fake.
std::shared_ptr<httpclient::Client> loopbackClient(const std::string& caFile = "") {
  // Starts from the guarded options and loosens only what a local server needs: loopback addresses
  // and, for the https case, a CA file of the test's own. An empty caFile is for the plain http
  // servers.
  auto opts = SecureClientOptions(std::chrono::seconds(30), SameHostRedirectPolicy);
  opts.test_allow_loopback = true;
  opts.extra_ca_file = caFile;
  return std::make_shared<httpclient::Client>(opts);
}

base::JsonValue json(std::string_view text) {
  auto v = base::ParseJson(text);
  EXPECT_TRUE(v) << v.error().message();
  // On a parse failure the test is marked failed and goes on with a null value, so the Result is
  // not dereferenced without one.
  return v ? *v : base::JsonValue();
}

// The smallest input that passes Enrich's guard, with a mode and an entity id. The external id
// carries a row id and an entity id as well, so that tests can see that neither is sent.
Input song() {
  Input in;
  in.entityId = "e1";
  in.modeId = "music";
  in.entityType = "music.track";
  in.title = "Song";
  in.year = 1999;
  in.externalIds = {{.id = "x1",
                     .entityId = "e1",
                     .provider = "musicbrainz.recording",
                     .externalId = "mb-1",
                     .url = ""}};
  return in;
}

// The chat-completions fake: answers every request with the body and status
// it is given and keeps what it received.
struct ChatFake {
  // Guards status, answer and received. The mutex also makes the fake impossible to copy, which is
  // why the tests hand the server a lambda that refers to it; the fake is declared before the
  // server and so is destroyed after it.
  std::mutex mu;
  int status = 200;
  std::string answer;
  std::vector<ServerRequest> received;

  ServerResponse operator()(const ServerRequest& r) {
    std::lock_guard lock(mu);
    received.push_back(r);
    ServerResponse resp;
    resp.status = status;
    resp.reason = status == 200 ? "OK" : "Error";
    resp.headers.push_back({"Content-Type", "application/json"});
    resp.body = answer;
    return resp;
  }
  void set(int s, std::string a) {
    std::lock_guard lock(mu);
    status = s;
    answer = std::move(a);
  }
};

// Holds one example of each cleaning step. "Happy" and "happy" become one mood, "chill out" is a
// word of the occasions but not of the moods, "grumpy" is no word at all, "en-US" is cut to "en"
// and 1.7 is clamped to 1.
const std::string kAnswer =
    R"({"moods":["Happy","chill out","happy","grumpy"],"occasions":["Chill Out"],)"
    R"("energy":"Very_High","explicit":false,"vocal":"vocal","language":"en-US","confidence":1.7})";

// Turns an answer into a JSON string literal with its quotes escaped, the way a chat answer
// carries JSON inside "content".
std::string quoted(const std::string& s) { return base::ToJSON(s); }

TEST(TagNormTest, AnswerShapes) {
  ChatFake fake;
  TestServer server([&](const ServerRequest& r) { return fake(r); });
  // The spaces around the endpoint must be trimmed for any request to arrive. The empty key is
  // what allows plain http here.
  auto provider =
      NewTagNormProvider(" " + server.URL("/v1/chat/completions") + " ", "", "", loopbackClient());
  // One case for each place extractLLMContent looks in, in its order. "choice text" has blank
  // content, so the text is used, and a second choice whose "{}" would yield no label if it were
  // taken. "bare" has neither choices nor output, so the body itself is the answer.
  struct Case {
    std::string name;
    std::string body;
  } cases[] = {
      {"choices", R"({"choices":[{"message":{"content":)" + quoted(" " + kAnswer + " ") + "}}]}"},
      {"choice text", R"({"choices":[{"message":{"content":"  "},"text":)" + quoted(kAnswer) +
                          "},{\"text\":\"{}\"}]}"},
      {"output", R"({"output":)" + quoted(kAnswer) + "}"},
      {"bare", kAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.set(200, c.body);
    auto out = provider->Enrich(base::Context::Background(), song());
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(out->found);
    const Result& r = *out->result;
    EXPECT_EQ(r.attrs.at("mood"), json(R"(["happy"])"));
    EXPECT_EQ(r.attrs.at("occasion"), json(R"(["chill_out"])"));
    EXPECT_EQ(r.attrs.at("energy"), "very_high");
    // False is still present as an attribute, whereas empty labels would be missing.
    EXPECT_EQ(r.attrs.at("explicit"), false);
    EXPECT_EQ(r.attrs.at("vocal"), "vocal");
    EXPECT_EQ(r.attrs.at("language"), "en");
    EXPECT_EQ(r.attrs.at("tag_source"), "llm");
    EXPECT_EQ(r.attrs.at("tag_confidence").to_number<double>(), 1.0);
    ASSERT_EQ(r.observations.size(), 2u);
    EXPECT_EQ(r.observations[0].namespace_, "semantic.tags");
    EXPECT_EQ(r.observations[0].key, "input_hash");
    EXPECT_EQ(r.observations[0].valueType, "text");
    // The hash is stored twice, as an attribute and as an observation, and the two must agree.
    EXPECT_EQ(r.observations[0].textValue, r.attrs.at("tag_input_hash").as_string());
    EXPECT_EQ(r.observations[0].source, "tagnorm");
    EXPECT_EQ(r.observations[0].analyzerVersion, "tagnorm/v1");
    EXPECT_EQ(r.observations[0].confidence, 1.0);
    EXPECT_EQ(r.observations[1].key, "normalized");
    EXPECT_EQ(r.observations[1].valueType, "json");
    // Compared as text, so the order of the members and the plain "1" for the confidence are fixed
    // here too.
    EXPECT_EQ(r.observations[1].jsonValue.text,
              R"({"moods":["happy"],"occasions":["chill_out"],"energy":"very_high",)"
              R"("explicit":false,"vocal":"vocal","language":"en","confidence":1})");
    EXPECT_TRUE(r.genres.empty());
    EXPECT_TRUE(r.externalIds.empty());
  }
}

TEST(TagNormTest, RequestCarriesOnlyTheVocabulariesAndSafeAttributes) {
  ChatFake fake;
  fake.set(200, kAnswer);
  TestServer server([&](const ServerRequest& r) { return fake(r); });
  auto provider = NewTagNormProvider(server.URL("/chat"), "", " my-model ", loopbackClient());
  Input in = song();
  base::JsonObject attrs;
  // Fills in all the allowed attributes, so that the comparison at the end shows both that none is
  // lost and that none is added.
  for (std::string_view key : kTagNormSafeAttrs) attrs[key] = std::string(key) + "-value";
  attrs["file_path"] = "/home/owner/Music/song.flac";
  attrs["owner_email"] = "owner@example.com";
  // Differs from the allowed "title" only in case, and must therefore be held back.
  attrs["Title"] = "case counts";
  in.attrs = attrs;
  ASSERT_TRUE(provider->Enrich(base::Context::Background(), in));

  // The fake appends to received under this lock, so the test holds it while reading.
  std::lock_guard lock(fake.mu);
  ASSERT_EQ(fake.received.size(), 1u);
  const ServerRequest& req = fake.received[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Accept"), "application/json");
  EXPECT_EQ(req.Header("Authorization"), "");
  // Searches the raw body, so the values would be found wherever in the request they had ended up.
  EXPECT_EQ(req.body.find("/home/owner"), std::string::npos);
  EXPECT_EQ(req.body.find("owner@example.com"), std::string::npos);
  auto body = json(req.body).as_object();
  EXPECT_EQ(body.at("model"), "my-model");
  EXPECT_EQ(body.at("temperature"), 0);
  EXPECT_EQ(body.at("response_format"), json(R"({"type":"json_object"})"));
  const auto& messages = body.at("messages").as_array();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].at("role"), "system");
  EXPECT_EQ(messages[1].at("role"), "user");
  // The user message is JSON inside a JSON string and needs a parse of its own.
  auto user = json(messages[1].at("content").as_string()).as_object();
  const auto& vocab = user.at("controlled_vocab").as_object();
  // The counts follow the arrays in tagnorm.h; a word added to a vocabulary has to be counted here
  // as well.
  EXPECT_EQ(vocab.at("moods").as_array().size(), 28u);
  EXPECT_EQ(vocab.at("occasions").as_array().size(), 22u);
  EXPECT_EQ(vocab.at("energy"), json(R"(["very_low","low","medium","high","very_high"])"));
  EXPECT_EQ(vocab.at("vocal"), json(R"(["instrumental","vocal","mixed"])"));
  const auto& entity = user.at("entity").as_object();
  EXPECT_EQ(entity.at("modeId"), "music");
  EXPECT_EQ(entity.at("year"), 1999);
  // The row id "x1" and entity id "e1" from song() arrive as empty strings, and the empty url is
  // left out.
  EXPECT_EQ(
      entity.at("externalIds"),
      json(R"([{"id":"","entityId":"","provider":"musicbrainz.recording","externalId":"mb-1"}])"));
  std::vector<std::string> sent;
  for (const auto& kv : entity.at("attrs").as_object()) sent.emplace_back(kv.key());
  std::vector<std::string> allowed(kTagNormSafeAttrs.begin(), kTagNormSafeAttrs.end());
  std::sort(sent.begin(), sent.end());
  std::sort(allowed.begin(), allowed.end());
  // With "Title" let through there would be 19 names against 18, so this also proves the exact
  // comparison of case.
  EXPECT_EQ(sent, allowed);
}

TEST(TagNormTest, StableInputHash) {
  ChatFake fake;
  fake.set(200, kAnswer);
  TestServer server([&](const ServerRequest& r) { return fake(r); });
  auto provider = NewTagNormProvider(server.URL("/chat"), "", "", loopbackClient());
  // An ASSERT cannot be used in a lambda that returns a value, so a failure is recorded with
  // EXPECT and an empty string is returned, which the length check on the first hash would catch.
  auto hashOf = [&](const Input& in) {
    auto out = provider->Enrich(base::Context::Background(), in);
    EXPECT_TRUE(out && out->found);
    return out && out->found ? std::string(out->result->attrs.at("tag_input_hash").as_string())
                             : std::string();
  };
  Input a = song();
  a.attrs["genres"] = json(R"(["rock","pop"])");
  a.attrs["bpm"] = 120;
  a.attrs["file_path"] = "/a";
  Input b = song();  // the same attributes in another order, another unsent one
  b.attrs["bpm"] = 120;
  b.attrs["genres"] = json(R"(["rock","pop"])");
  b.attrs["file_path"] = "/b";
  // A different row id for the same external id must not change the hash, since the bundle does
  // not take it over.
  b.externalIds[0].id = "other-row";
  Input c = song();
  c.attrs = a.attrs;
  c.title = "Other song";

  const std::string ha = hashOf(a);
  // SHA-256 gives 32 bytes, which are 64 hexadecimal digits.
  EXPECT_EQ(ha.size(), 64u);
  EXPECT_EQ(hashOf(a), ha);
  EXPECT_EQ(hashOf(b), ha);
  EXPECT_NE(hashOf(c), ha);
  // The bundle is rebuilt by hand, to show that the hash depends on nothing but these members.
  tagNormBundle bundle{
      .modeId = "music",
      .entityType = "music.track",
      .title = "Song",
      .year = 1999,
      .attrs = safeAttrsForTagNorm(a.attrs),
      .externalIds = {{.provider = "musicbrainz.recording", .externalId = "mb-1"}}};
  EXPECT_EQ(bundleHash(bundle), ha);
  // Fixes the very text that is hashed. "bpm" stands before "genres" although a was filled the
  // other way round, which is why a and b hash alike.
  EXPECT_EQ(base::ToJSON(bundle),
            R"({"modeId":"music","entityType":"music.track","title":"Song","year":1999,)"
            R"("attrs":{"bpm":120,"genres":["rock","pop"]},"externalIds":[{"id":"","entityId":"",)"
            R"("provider":"musicbrainz.recording","externalId":"mb-1"}]})");
}

TEST(TagNormTest, FailuresAndNothingFound) {
  ChatFake fake;
  TestServer server([&](const ServerRequest& r) { return fake(r); });
  auto provider = NewTagNormProvider(server.URL("/chat"), "", "", loopbackClient());
  // An answer just within the limit, and one whose closing brace lies past it.
  const std::string padded = R"({"moods":["calm"])" + std::string(kTagNormMaxBody - 18, ' ') + "}";
  ASSERT_EQ(padded.size(), static_cast<size_t>(kTagNormMaxBody));
  const std::string cut = R"({"moods":["calm"])" + std::string(kTagNormMaxBody, ' ') + "}";
  // error is compared as a prefix, so "json: " covers any wording of the parser. The 404 case
  // carries a good answer, to show that the status is tested before the body.
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;  // empty: no error
    bool found;
  } cases[] = {
      {"server error", 500, R"({"error":"boom"})", "tagnorm http status 500", false},
      {"not found status", 404, kAnswer, "tagnorm http status 404", false},
      {"1 MiB answer", 200, padded, "", true},
      {"cut at 1 MiB", 200, cut, "json: ", false},
      {"not JSON", 200, "I think it is happy.", "json: ", false},
      {"wrong member type", 200, R"({"moods":"happy"})", "json: ", false},
      {"only confidence", 200, R"({"moods":[],"occasions":[],"confidence":0.9})", "", false},
      {"only explicit", 200, R"({"explicit":true})", "", true},
      {"words outside the vocabularies", 200, R"({"moods":["grumpy"],"energy":"extreme"})", "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.set(c.status, c.body);
    auto out = provider->Enrich(base::Context::Background(), song());
    if (!c.error.empty()) {
      ASSERT_FALSE(out);
      EXPECT_TRUE(out.error().message().starts_with(c.error)) << out.error().message();
      continue;
    }
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->found, c.found);
    // The labels are missing here rather than empty: an explicit flag alone makes the answer
    // useful but adds no other label.
    if (c.name == "only explicit") {
      const auto& attrs = out->result->attrs;
      EXPECT_EQ(attrs.at("explicit"), true);
      EXPECT_FALSE(attrs.contains("mood"));
      EXPECT_FALSE(attrs.contains("occasion"));
      EXPECT_FALSE(attrs.contains("energy"));
    }
  }
  fake.set(500, "");
  auto status = provider->Enrich(base::Context::Background(), song());
  ASSERT_FALSE(status);
  // The message includes the code, so callers recognise the failure through base::Is and not by
  // comparing text.
  EXPECT_TRUE(base::Is(status.error(), kErrTagNormStatus));

  // Nothing to ask about: no request at all.
  const int before = server.requests();
  // The unary plus turns each lambda into a plain function pointer; without it the two would have
  // different types and could not share one list. The blank entity id shows that the guard trims
  // it.
  for (auto change : {+[](Input& in) { in.modeId = ""; }, +[](Input& in) { in.entityId = " "; }}) {
    Input in = song();
    change(in);
    auto out = provider->Enrich(base::Context::Background(), in);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->found);
  }
  auto blank = NewTagNormProvider("  ", "", "", loopbackClient());
  EXPECT_FALSE(blank->ForMode("music"));
  EXPECT_TRUE(provider->ForMode("music"));
  EXPECT_FALSE(provider->ForMode(""));
  EXPECT_FALSE(blank->Enrich(base::Context::Background(), song())->found);
  // Counts over both changed inputs and the provider without an endpoint, so none of the three may
  // have sent anything.
  EXPECT_EQ(server.requests(), before);
  EXPECT_EQ(provider->ID(), "tagnorm");
  EXPECT_EQ(provider->model(), "gpt-4.1-mini");
}

// The call's pacer is asked before the request and told the answer; a
// request it refuses is not sent.
TEST(TagNormTest, RequestGoesThroughTheCallsPacer) {
  ChatFake fake;
  TestServer server([&](const ServerRequest& r) { return fake(r); });
  auto provider = NewTagNormProvider(server.URL("/chat"), "", "", loopbackClient());
  // A refusal is the error the pacer gives before the request. In that case the fake stands ready
  // with 200, so the failure can only come from the pacer, and no "after" event may follow.
  struct Case {
    std::string name;
    int status;
    base::Error refusal;
    std::vector<std::string> wantEvents;
    int wantRequests;
    std::string wantError;  // empty: found
  } cases[] = {
      {"answered", 200, {}, {"before", "after 200 "}, 1, ""},
      {"refused by the service", 429, {}, {"before", "after 429 "}, 1, "tagnorm http status 429"},
      {"refused by the pacer",
       200,
       kErrPaceBeyondDeadline,
       {"before"},
       0,
       kErrPaceBeyondDeadline.message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.set(c.status, kAnswer);
    testing::EventLog log;
    // The pacer travels in the context and not in the provider, so one provider serves all cases,
    // each with a pacer and log of its own.
    auto ctx = WithRequestPacer(base::Context::Background(),
                                std::make_shared<testing::RecordingPacer>(log, c.refusal));
    // The server counts over the whole test, hence the difference for each case.
    const int before = server.requests();
    auto out = provider->Enrich(ctx, song());
    EXPECT_EQ(log.events(), c.wantEvents);
    EXPECT_EQ(server.requests() - before, c.wantRequests);
    if (c.wantError.empty()) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_TRUE(out->found);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), c.wantError);
    }
  }
}

TEST(TagNormTest, KeyOnlyOverHTTPSAndNoInternalEndpoint) {
  ChatFake fake;
  fake.set(200, kAnswer);
  TestServer plain([&](const ServerRequest& r) { return fake(r); });
  // A key with a plain http endpoint: refused before anything is sent.
  auto leaky = NewTagNormProvider(plain.URL("/chat"), "sk-secret", "", loopbackClient());
  auto out = leaky->Enrich(base::Context::Background(), song());
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), kErrTagNormKeyNeedsHTTPS));
  EXPECT_EQ(out.error().message(), "tagnorm: api key requires https");
  EXPECT_EQ(plain.requests(), 0);

  // Over https the key goes as a bearer token.
  const auto dir =
      std::filesystem::temp_directory_path() / ("tagnorm-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto tls = httpclient::testing::MakeSelfSignedCert(dir.string());
  TestServer secure([&](const ServerRequest& r) { return fake(r); }, &tls);
  // The self-signed certificate is passed as the extra CA, without which the handshake would be
  // refused. The spaces around the key must be gone from the header checked below.
  auto keyed =
      NewTagNormProvider(secure.URL("/chat"), " sk-secret ", "", loopbackClient(tls.cert_pem));
  out = keyed->Enrich(base::Context::Background(), song());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->found);
  {
    std::lock_guard lock(fake.mu);
    // Both servers write to the same fake, so a single entry also shows that the refused call left
    // nothing behind.
    ASSERT_EQ(fake.received.size(), 1u);
    EXPECT_EQ(fake.received[0].Header("Authorization"), "Bearer sk-secret");
  }
  std::filesystem::remove_all(dir);

  // Its own guarded client never reaches a loopback endpoint.
  auto own = NewTagNormProvider(plain.URL("/chat"), "", "", nullptr);
  out = own->Enrich(base::Context::Background(), song());
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), httpclient::kErrDialRefused)) << out.error().message();
  EXPECT_EQ(plain.requests(), 0);
}

TEST(TagNormTest, VocabulariesAndValidation) {
  // Of six entries two remain: "happy" is a repeat, "chill out" becomes an occasion's word,
  // "grumpy" is unknown and the empty one is dropped.
  EXPECT_EQ(normalizeVocabList({"Happy", "chill out", "happy", "grumpy", " Sad ", ""}, moodVocab),
            (std::vector<std::string>{"happy", "sad"}));
  EXPECT_EQ(normalizeVocabList({"Chill Out", "ROMANTIC evening"}, occasionVocab),
            (std::vector<std::string>{"chill_out", "romantic_evening"}));
  EXPECT_TRUE(inVocab(" MIXED ", vocalVocab));
  // A word must match as a whole; beginning with "mixed" is not enough.
  EXPECT_FALSE(inVocab("mixed up", vocalVocab));
  // " e\t" has only one character left after trimming, and "e-US" has a hyphen in second place, so
  // both give nothing. The Japanese text is cut after two characters, not two bytes.
  struct Lang {
    std::string in, want;
  } langs[] = {{"en", "en"}, {"en-US", "en"}, {"English", "en"},  {" DE ", "de"},
               {"x", ""},    {"", ""},        {"日本語", "日本"}, {"e -US", ""},
               {"e-US", ""}, {"1e", ""},      {" e\t", ""}};
  for (const auto& l : langs) {
    SCOPED_TRACE(l.in);
    EXPECT_EQ(normalizeLang(l.in), l.want);
  }
  struct Case {
    tagNormOutput in;
    double confidence;
    bool useful;
  } cases[] = {
      {{.language = "fr", .confidence = 1.7}, 1, true},
      {{.vocal = "Instrumental", .confidence = -0.2}, 0, true},
      {{.confidence = 0.9}, 0.9, false},
      {{.energy = "loud", .confidence = 0.5}, 0.5, false},
  };
  for (const auto& c : cases) {
    auto v = validateTagNorm(c.in);
    // Exact equality holds for these doubles because the clamp returns either the input or a bound
    // and computes nothing.
    EXPECT_EQ(v.output.confidence, c.confidence);
    EXPECT_EQ(v.useful, c.useful);
  }
  EXPECT_EQ(safeAttrsForTagNorm({}), base::JsonObject());
}

// A validated answer validates as itself, whatever came in.
TEST(TagNormTest, ValidationIsIdempotent) {
  // "e -US" is the telling case. Cut to its first two characters it would be "e ", which a second
  // pass would trim to one letter and drop, so the two passes would disagree.
  const tagNormOutput answers[] = {
      {.language = "e -US"},
      {.language = "En-us", .confidence = 0.4},
      {.language = "日本語"},
      {.moods = {" Happy ", "happy", "grumpy"}, .occasions = {"Chill Out"}, .energy = " HIGH "},
      {.vocal = "Mixed ", .language = " x ", .confidence = -3},
      {.explicit_ = true, .language = "\xff\xfe", .confidence = 2},
  };
  for (const auto& in : answers) {
    SCOPED_TRACE(base::ToJSON(in));
    const ValidatedTagNorm once = validateTagNorm(in);
    const ValidatedTagNorm twice = validateTagNorm(once.output);
    EXPECT_EQ(twice.output, once.output);
    EXPECT_EQ(twice.useful, once.useful);
  }
  // Agreement between two passes does not say which value they agree on, so that is checked
  // separately.
  EXPECT_EQ(validateTagNorm({.language = "e -US"}).output.language, "");
}

TEST(TagNormTest, ProviderFromSettings) {
  // std::less<> lets find take the string_view key without building a string first.
  std::map<std::string, std::string, std::less<>> stored;
  bool failKey = false;
  SettingReader reader = [&](std::string_view key) -> base::Result<std::string> {
    if (failKey && key == "llm_api_key") return base::errorf("settings: llm_api_key: cannot open");
    auto it = stored.find(key);
    // A missing setting reads as an empty string and not as an error; the provider treats both as
    // unset.
    return it == stored.end() ? std::string() : it->second;
  };
  EXPECT_EQ(TagNormProviderFromSettings(reader, {}), nullptr);

  auto fromEnv = TagNormProviderFromSettings(
      reader, {.endpoint = "https://llm.example/v1/chat", .apiKey = "k", .model = "env-model"});
  ASSERT_NE(fromEnv, nullptr);
  EXPECT_EQ(fromEnv->endpoint(), "https://llm.example/v1/chat");
  EXPECT_EQ(fromEnv->model(), "env-model");

  // The stored endpoint wins over the environment's and is trimmed. The stored model is blank and
  // the environment has none, so the default remains.
  stored = {{"llm_endpoint", " https://stored.example/chat "}, {"llm_model", " "}};
  auto fromSettings = TagNormProviderFromSettings(reader, {.endpoint = "https://env.example/"});
  ASSERT_NE(fromSettings, nullptr);
  EXPECT_EQ(fromSettings->endpoint(), "https://stored.example/chat");
  EXPECT_EQ(fromSettings->model(), "gpt-4.1-mini");

  // A stored key that cannot be read counts as unset: the provider is
  // still built.
  failKey = true;
  // No environment endpoint is given, so the endpoint checked below can only be the stored one.
  // The provider has no accessor for its key, so the test sees only that building it succeeds.
  auto unreadable = TagNormProviderFromSettings(reader, {.apiKey = "env-key"});
  ASSERT_NE(unreadable, nullptr);
  EXPECT_EQ(unreadable->endpoint(), "https://stored.example/chat");
}

}  // namespace tagnorm
}  // namespace
}  // namespace orvane::enrich
