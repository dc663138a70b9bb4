/*
 * Checks where a HealthBrokerCredentialSource takes its id and secret from: the environment, the
 * sealed catalogue setting, or a registration with the relay. The fixture binds a sealer to a
 * temporary catalogue and can run a fake relay, so a test can compare the returned pair with the
 * requests the relay saw and the record left in the settings. A request count tells a reused
 * record from a new registration when the ids alone could not. The relay has to be set up with
 * relayAnswering before its origin can be asked for.
 */
#include "cmd/orvaned/health_credentials.h"

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "httpclient/httpclient.h"
#include "httpclient/testing/fake_service.h"
#include "secrets/sealer.h"
#include "server/testing/temp_catalogue.h"

namespace orvane::orvaned {
namespace {

using httpclient::testing::FakeAnswer;
using httpclient::testing::FakeRequest;
using httpclient::testing::FakeRoute;
using httpclient::testing::FakeService;

base::Context credsCtx() { return base::Context::Background(); }

// Both ids have 12 characters and both secrets 48 lower-case ones. The refused cases below are
// built as small departures from these shapes, such as the 11 characters of "0123456789a".
const std::string kID1 = "0123456789ab";
const std::string kSecret1(48, 'a');
const std::string kID2 = "ba9876543210";
const std::string kSecret2(48, 'b');

// The members "base" and "slug" are there to show that an answer may carry more than the id and
// the secret. A stored record is held to a stricter rule: one with an extra member is replaced.
std::string answerOf(const std::string& id, const std::string& secret) {
  return R"({"id":")" + id + R"(","secret":")" + secret + R"(","base":"x","slug":"y"})";
}

// Stands in for the relay's origin rule: trimmed, the final "/" dropped,
// "bad" refused.
base::Result<std::string> testNormalize(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  // This text does not reach the caller: the source reports a refused origin as "health broker
  // origin is invalid".
  if (t == "bad") return base::Error::New("relay must be an HTTP(S) origin");
  if (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

class BrokerCredsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    catalogue_.open();
    // The key is fixed at 32 bytes, the AES-256 length. One sealer serves the whole test, so
    // several sources can open the same record.
    auto s = secrets::NewAESGCMSealer(std::string(32, 'k'));
    ASSERT_TRUE(s);
    sealer_ = std::move(*s);
    // The store is handed a bare pointer; sealer_ stays the owner and must live for as long as it
    // is bound.
    store().BindSecretSealer(sealer_.get());
  }
  // Unbinding comes before the members are destroyed: sealer_ is declared after catalogue_ and so
  // goes first, which would leave the store with a dangling pointer.
  void TearDown() override { store().BindSecretSealer(nullptr); }

  graph::Store& store() { return *catalogue_.get(); }

  // A relay whose register answers come from answers in turn (the last one
  // repeats).
  void relayAnswering(std::vector<FakeAnswer> answers) {
    // calls_ is not set back here, so a second set-up within one test suits a list of one answer,
    // for which the index is 0 whatever the count.
    answers_ = std::move(answers);
    relay_ = std::make_unique<FakeService>(std::vector<FakeRoute>{FakeRoute{
        .path = "/api/broker/register", .method = "POST", .respond = [this](const FakeRequest&) {
          // With two answers, the calls numbered 0, 1 and 2 get the indexes 0, 1 and 1. The list
          // must not be empty, because size() - 1 would then wrap round to the largest value.
          const std::size_t i = std::min<std::size_t>(calls_++, answers_.size() - 1);
          return answers_[i];
        }}});
  }

  // Each call builds a new source that shares only the catalogue and the client with earlier ones,
  // which is how a test imitates a restart.
  std::unique_ptr<HealthBrokerCredentialSource> source(std::map<std::string, std::string> env = {},
                                                       bool withStore = true) {
    HealthBrokerCredentialSource::Options o;
    o.store = withStore ? &store() : nullptr;
    o.client = &client_;
    // The map is captured by value because the lookup is used after this function has returned. A
    // missing name gives nullopt, while a variable set to "" gives an empty string, so a test can
    // present either.
    o.env = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    o.normalizeOrigin = testNormalize;
    return std::make_unique<HealthBrokerCredentialSource>(std::move(o));
  }

  // Reads through the settings, which give back the opened value. A setting that was never written
  // reads as a success with "", and the failure test relies on that.
  std::string stored() {
    auto v = store().settings().GetSetting(credsCtx(), kHealthBrokerCredentialSetting);
    EXPECT_TRUE(v);
    return v ? *v : "";
  }
  // Goes round the settings to the table itself, so the value is seen as it is kept on disk, still
  // sealed.
  std::string storedRaw() {
    std::string raw;
    (void)store().DB().QueryRow(credsCtx(), "SELECT value FROM settings WHERE key=?",
                                {std::string(kHealthBrokerCredentialSetting)},
                                [&](const base::sqlite::Row& row) {
                                  raw = row.Text(0);
                                  return base::Error();
                                });
    return raw;
  }

  // The order of these members matters, as they are destroyed from the last to the first: the
  // relay goes before the answers and the counter its handler reads, and the catalogue goes last.
  server::testing::TempCatalogue catalogue_;
  std::unique_ptr<secrets::Sealer> sealer_;
  httpclient::Client client_;
  std::vector<FakeAnswer> answers_;
  std::atomic<std::size_t> calls_{0};
  std::unique_ptr<FakeService> relay_;
};

TEST_F(BrokerCredsTest, RegistersOnceAndStoresTheRecordSealed) {
  relayAnswering({{200, {}, answerOf(kID1, kSecret1)}});
  auto src = source();
  // The origin is given with a final slash here and without one in the second lookup; both must
  // lead to the same record.
  auto first = src->healthBrokerCreds(credsCtx(), relay_->origin() + "/");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->id, kID1);
  EXPECT_EQ(first->secret, kSecret1);
  ASSERT_EQ(relay_->requests().size(), 1u);
  const FakeRequest sent = relay_->requests()[0];
  EXPECT_EQ(sent.body, "{}");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");

  // Compares the whole text, which pins the order of the members and shows that the origin is kept
  // in its normalized form, without the slash.
  EXPECT_EQ(stored(), R"({"origin":")" + relay_->origin() + R"(","id":")" + kID1 +
                          R"(","secret":")" + kSecret1 + R"("})");
  EXPECT_EQ(storedRaw().find(kSecret1), std::string::npos) << "the secret is stored in clear";

  // A second lookup, even from a new source (a restart), takes the record.
  auto second = source()->healthBrokerCreds(credsCtx(), relay_->origin());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, kID1);
  // The relay would repeat the same id, so only the unchanged count proves that the second pair
  // came from the record.
  EXPECT_EQ(relay_->requests().size(), 1u);
}

// An unusable record is not an error for the caller: the source registers and overwrites it. The
// relay hands out kID2, which no record here contains, so the id shows where the pair came from.
TEST_F(BrokerCredsTest, ARecordOfAnotherOriginOrMalformedIsReplaced) {
  relayAnswering({{200, {}, answerOf(kID2, kSecret2)}});
  const std::string origin = relay_->origin();
  // The first four have one thing wrong each: a foreign origin, an id of 11 characters, an unknown
  // member, and a second JSON value after the record. The last is not JSON at all.
  const std::string records[] = {
      R"({"origin":"https://elsewhere.example","id":")" + kID1 + R"(","secret":")" + kSecret1 +
          R"("})",
      R"({"origin":")" + origin + R"(","id":"0123456789a","secret":")" + kSecret1 + R"("})",
      R"({"origin":")" + origin + R"(","id":")" + kID1 + R"(","secret":")" + kSecret1 +
          R"(","extra":1})",
      R"({"origin":")" + origin + R"(","id":")" + kID1 + R"(","secret":")" + kSecret1 + R"("} {})",
      "not json",
  };
  for (const std::string& record : records) {
    SCOPED_TRACE(record);
    // SetSetting returns an error object that is false on success, hence the ASSERT_FALSE.
    ASSERT_FALSE(store().settings().SetSetting(credsCtx(), kHealthBrokerCredentialSetting, record));
    // Starts the count afresh, so that exactly one request is expected for each record.
    relay_->clearRequests();
    auto got = source()->healthBrokerCreds(credsCtx(), origin);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->id, kID2);
    EXPECT_EQ(relay_->requests().size(), 1u);
    EXPECT_NE(stored().find(kID2), std::string::npos);
  }
}

// Whatever the relay sends, the caller sees one of a few fixed messages without any part of the
// answer in it, and nothing is stored.
TEST_F(BrokerCredsTest, RegistrationFailuresAreShortMessages) {
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string want;
  };
  // The 403 comes with a well-formed body, so the status alone must decide. The last case is valid
  // JSON followed by 16384 spaces, so only its length is at fault.
  const Case cases[] = {
      {"rejected", {403, {}, answerOf(kID1, kSecret1)}, "health broker registration rejected"},
      {"an 11-character id",
       {200, {}, answerOf("0123456789a", kSecret1)},
       "health broker registration response is invalid"},
      {"upper-case secret",
       {200, {}, answerOf(kID1, std::string(48, 'A'))},
       "health broker registration response is invalid"},
      {"a second value",
       {200, {}, answerOf(kID1, kSecret1) + "{}"},
       "health broker registration response is invalid"},
      {"id a number",
       {200, {}, R"({"id":12,"secret":")" + kSecret1 + R"("})"},
       "health broker registration response is invalid"},
      {"above 16384 bytes",
       {200, {}, answerOf(kID1, kSecret1) + std::string(16384, ' ')},
       "health broker registration response is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relayAnswering({c.answer});
    auto got = source()->healthBrokerCreds(credsCtx(), relay_->origin());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    // The catalogue is shared by the cases, so an empty setting also makes sure that the next case
    // has to register.
    EXPECT_EQ(stored(), "");
  }
  // Padding up to the cap is still one answer; spaces in the values are
  // trimmed.
  std::string padded = R"({"id":" )" + kID1 + R"( ","secret":")" + kSecret1 + R"("})";
  // Fills the body to exactly the cap: it is 83 bytes long before this, so the cap less 83 spaces
  // are added. White space after a JSON value does not make a second value.
  padded += std::string(kMaxHealthBrokerAnswerBytes - padded.size(), ' ');
  relayAnswering({{200, {}, padded}});
  auto got = source()->healthBrokerCreds(credsCtx(), relay_->origin());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->id, kID1);
}

TEST_F(BrokerCredsTest, UnreachableRelayAndBadOrigins) {
  auto src = source();
  // Nothing is expected to listen on port 1 of the loopback address, so the connection itself
  // fails and no answer is there to judge.
  auto unreachable = src->healthBrokerCreds(credsCtx(), "http://127.0.0.1:1");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(), "health broker registration unavailable");
  auto bad = src->healthBrokerCreds(credsCtx(), "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "health broker origin is invalid");
  // The origin is the unreachable one again, yet the message is about storage: a null store is
  // noticed before a registration is tried.
  auto noStore = source({}, false)->healthBrokerCreds(credsCtx(), "http://127.0.0.1:1");
  ASSERT_FALSE(noStore);
  EXPECT_EQ(noStore.error().message(), "health broker storage unavailable");
}

// The relay offers kID2 while the environment holds kID1, so a pair taken from the wrong place
// would show.
TEST_F(BrokerCredsTest, EnvironmentCredentialsWinOrRefuse) {
  relayAnswering({{200, {}, answerOf(kID2, kSecret2)}});
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string wantError;  // "" for the environment's pair
  };
  // The id with spaces around it is accepted and trimmed. An incomplete or malformed pair is
  // refused outright and does not fall back to the catalogue or the relay.
  const Case cases[] = {
      {"both set",
       {{"QUORVEX_HEALTH_ID", " " + kID1 + " "}, {"QUORVEX_HEALTH_SECRET", kSecret1}},
       ""},
      {"only the id",
       {{"QUORVEX_HEALTH_ID", kID1}},
       "health broker environment credentials are invalid"},
      {"a short secret",
       {{"QUORVEX_HEALTH_ID", kID1}, {"QUORVEX_HEALTH_SECRET", "abc"}},
       "health broker environment credentials are invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = source(c.env);
    // Lookup and refresh must agree. In the first case the refresh names the environment's own
    // pair as the rejected one and still gets it back, since a registration could not change the
    // variables.
    for (int refresh = 0; refresh < 2; ++refresh) {
      auto got = refresh
                     ? src->refreshHealthBrokerCreds(credsCtx(), relay_->origin(), kID1, kSecret1)
                     : src->healthBrokerCreds(credsCtx(), relay_->origin());
      if (c.wantError.empty()) {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->id, kID1);
        EXPECT_EQ(got->secret, kSecret1);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.wantError);
      }
    }
  }
  // Checked before the blank case below, which does register.
  EXPECT_TRUE(relay_->requests().empty());
  // Blank variables count as unset: the catalogue's path is taken.
  auto blank = source({{"QUORVEX_HEALTH_ID", " "}, {"QUORVEX_HEALTH_SECRET", ""}})
                   ->healthBrokerCreds(credsCtx(), relay_->origin());
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->id, kID2);
}

// The refresh compares the rejected pair with the stored one. If they match, it registers again;
// if they differ, someone has already replaced the pair and the stored one is returned.
TEST_F(BrokerCredsTest, RefreshRegistersAgainUnlessAnotherCallerAlreadyDid) {
  relayAnswering({{200, {}, answerOf(kID1, kSecret1)}, {200, {}, answerOf(kID2, kSecret2)}});
  auto src = source();
  auto first = src->healthBrokerCreds(credsCtx(), relay_->origin());
  ASSERT_TRUE(first);
  // The relay refused the stored pair: a new registration replaces it.
  auto refreshed =
      src->refreshHealthBrokerCreds(credsCtx(), relay_->origin(), " " + kID1 + " ", kSecret1);
  // The rejected id was passed with spaces around it and still counted as the stored one. Without
  // that trimming it would look outdated and the source would return kID1 again.
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  EXPECT_EQ(refreshed->id, kID2);
  EXPECT_EQ(relay_->requests().size(), 2u);
  EXPECT_NE(stored().find(kID2), std::string::npos);
  // A caller still holding the first pair gets the replacement without
  // another registration.
  auto late = src->refreshHealthBrokerCreds(credsCtx(), relay_->origin(), kID1, kSecret1);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->id, kID2);
  EXPECT_EQ(relay_->requests().size(), 2u);
}

// The callers share one source, and the first to register must leave a record that the other three
// find. Without that coordination the relay could see up to four requests.
TEST_F(BrokerCredsTest, ConcurrentCallersRegisterOnce) {
  relayAnswering({{200, {}, answerOf(kID1, kSecret1)}});
  auto src = source();
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      if (auto got = src->healthBrokerCreds(credsCtx(), relay_->origin()); got && got->id == kID1)
        ++ok;
    });
  }
  // The threads use src and ok by reference, so they have to end before the checks and before
  // those go out of scope. Destroying a thread that is still joinable would end the program.
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(relay_->requests().size(), 1u);
}

}  // namespace
}  // namespace orvane::orvaned
