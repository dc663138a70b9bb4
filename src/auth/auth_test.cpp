/*
 * Checks the pairing service, its rate limiters and its text helpers by running them against a
 * clock that the tests move by hand, so windows and expiries pass without sleeping. The service
 * tests share a fixture that makes a SQLite file in a temporary directory with a writing and a
 * query-only pool, and a test calls open() before pair() because pair() uses the service that
 * open() stores. Control then goes from minting a code to claiming it and on to verifying,
 * rotating or revoking the token. Several tests also read the tables directly through the writer
 * pool, to compare what was stored with what the service returned.
 */
#include "auth/auth.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"

namespace orvane::auth {
namespace {

namespace fs = std::filesystem;
namespace sql = base::sqlite;
using namespace std::chrono_literals;

// The quarter second gives the stored times a fraction (".25"), so the service tests run with
// fractional times and not just whole seconds.
const base::Time kStart = base::Time::FromUnix(1'700'000'000, 250'000'000);

// A catalogue file with the store's two pools and a clock the test moves.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh directory per test keeps database files apart, also when several test processes run
    // at once.
    dir_ = fs::temp_directory_path() / ("orvane-auth-" + base::NewID());
    fs::create_directories(dir_);
    sql::PoolOptions w;
    w.conn.filename = (dir_ / "library.db").string();
    w.conn.pragmas = {"PRAGMA busy_timeout=30000", "PRAGMA journal_mode=WAL",
                      "PRAGMA foreign_keys=ON"};
    db_ = sql::Pool::Create(w);
    sql::PoolOptions r;
    r.conn.filename = w.conn.filename;
    // query_only makes SQLite refuse writes on this pool, so a write sent to the wrong pool shows
    // up as an error. The migration failure test depends on it. WAL needs no mention here, since
    // that mode is kept in the database file.
    r.conn.pragmas = {"PRAGMA busy_timeout=30000", "PRAGMA query_only=1"};
    readDB_ = sql::Pool::Create(r);
  }
  void TearDown() override {
    // The service goes first: it borrows both pools, and its destructor still writes pending
    // last-seen times through them.
    auth_.reset();
    (void)readDB_->Close();
    (void)db_->Close();
    fs::remove_all(dir_);
  }

  // The zero default makes Verify write the last-seen times before it returns, so a test can query
  // them straight away. The clock callback captures the fixture, which must therefore outlive the
  // service.
  AuthOptions options(base::Duration lastSeenInterval = base::Duration::zero()) {
    return AuthOptions{.now = [this] { return clock(); }, .lastSeenInterval = lastSeenInterval};
  }
  Auth& open(base::Duration lastSeenInterval = base::Duration::zero()) {
    // The old service is stopped, with its pending writes flushed, before a new one migrates the
    // same tables. References returned by an earlier open() dangle from here on.
    auth_.reset();
    auto a = Auth::New(db_.get(), readDB_.get(), options(lastSeenInterval));
    EXPECT_TRUE(a) << a.error().message();
    auth_ = std::move(*a);
    return *auth_;
  }
  // Locked because the service may ask for the time from several threads, as in the concurrent
  // claims test.
  base::Time clock() {
    std::lock_guard lock(clockMu_);
    return now_;
  }
  void advance(base::Duration d) {
    std::lock_guard lock(clockMu_);
    now_ = now_.Add(d);
  }

  // A fresh code claimed from its own addresses; the session token.
  ClaimResult pair(std::string_view name = "phone") {
    // Random keys give each call its own mint and claim windows, so pairing does not run into the
    // per-address limits of 30 and 20. The claims still count towards the shared 120 a minute.
    auto code = auth_->NewPairingCode("mint-" + base::NewID(), "");
    EXPECT_TRUE(code) << code.error().message();
    auto claimed =
        auth_->Claim(ctx_, "claim-" + base::NewID(), code ? code->code : "", name, "mobile");
    EXPECT_TRUE(claimed) << claimed.error().message();
    // A failed claim is recorded above and yields an empty token and device, so the caller's later
    // checks run without reading a missing value.
    return claimed ? *claimed : ClaimResult{};
  }

  // Gives the first column of the row as text. A query error fails the test without ending it, and
  // out keeps whatever it held, normally the empty string.
  std::string queryText(std::string_view q, const sql::Args& args = {}) {
    std::string out;
    auto err = db_->QueryRow(ctx_, q, args, [&](const sql::Row& row) {
      out = row.Text(0);
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  fs::path dir_;
  std::unique_ptr<sql::Pool> db_;
  std::unique_ptr<sql::Pool> readDB_;
  std::mutex clockMu_;
  base::Time now_ = kStart;  // guarded by clockMu_
  // Declared after the pools and the clock, so that it is destroyed before them even if TearDown
  // did not reset it.
  std::unique_ptr<Auth> auth_;
  base::Context ctx_ = base::Context::Background();
};

TEST(AuthTimeTest, FormatAndParse) {
  struct Case {
    base::Time t;
    const char* text;
  };
  // 120,000 ns is 0.000120000 s and is written ".00012" once the trailing zeros are dropped. That
  // case is also held in a zone one hour ahead, yet must come out in UTC. The zero time has a text
  // of its own, which parses to the same value as a text that is refused.
  const Case cases[] = {
      {base::Time::FromUnix(1'700'000'000), "2023-11-14 22:13:20 +0000 UTC"},
      {base::Time::FromUnix(1'700'000'000, 500'000'000), "2023-11-14 22:13:20.5 +0000 UTC"},
      {base::Time::FromUnix(1'700'000'000, 123'456'789), "2023-11-14 22:13:20.123456789 +0000 UTC"},
      {base::Time::FromUnix(1'700'000'000, 120'000).In(3600),
       "2023-11-14 22:13:20.00012 +0000 UTC"},
      {base::Time(), "0001-01-01 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatAuthTime(c.t), c.text);
    EXPECT_TRUE(parseAuthTime(c.text).Equal(c.t));
  }
  // The parser has to be strict: a non-zero offset, a point without digits, a tenth fraction
  // digit, month 13 and trailing characters are all refused, not rounded or ignored.
  for (const char* bad :
       {"", "2023-11-14T22:13:20Z", "2023-11-14 22:13:20 +0100 UTC",
        "2023-11-14 22:13:20. +0000 UTC", "2023-11-14 22:13:20.1234567891 +0000 UTC",
        "2023-13-14 22:13:20 +0000 UTC", "2023-11-14 22:13:20 +0000 UTCx"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(parseAuthTime(bad).IsZero());
  }
}

// The expiry test compares stored texts, so text order must be time order,
// also between a whole second and one with a fraction.
TEST(AuthTimeTest, TextOrderIsTimeOrder) {
  const base::Time base = base::Time::FromUnix(1'700'000'000);
  // The order rests on the character after the digits. A space sorts before a point, so "20 +0000"
  // comes before "20.000000001 +0000"; a space also sorts before a digit, so "20.5 +0000" comes
  // before "20.55 +0000".
  const base::Time times[] = {
      base,         base.Add(1ns), base.Add(500ms), base.Add(550ms), base.Add(999'999'999ns),
      base.Add(1s), base.Add(10s)};
  for (std::size_t i = 0; i + 1 < std::size(times); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(formatAuthTime(times[i]), formatAuthTime(times[i + 1]));
  }
}

TEST(HashTokenTest, Sha256Hex) {
  // The well-known SHA-256 test value for "abc". Sessions are found by this digest, so a salt,
  // prefix or change of case in hashToken would make every stored token unknown.
  EXPECT_EQ(hashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RateLimiterTest, FixedWindowPerKey) {
  RateLimiter limiter(3, 60s);
  const base::Time t0 = base::Time::FromUnix(1000);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.allow("a", t0.Add(i * 1s)));
  EXPECT_FALSE(limiter.allow("a", t0.Add(10s)));
  EXPECT_FALSE(limiter.allow("a", t0.Add(59s)));  // refusals do not count, nor extend
  EXPECT_TRUE(limiter.allow("b", t0.Add(10s)));   // keys count separately
  // The window starts at the first request: 60 s later counting starts over.
  EXPECT_TRUE(limiter.allow("a", t0.Add(60s)));
  EXPECT_TRUE(limiter.allow("a", t0.Add(61s)));
  EXPECT_TRUE(limiter.allow("a", t0.Add(62s)));
  // The window that began at 60 s has taken the requests at 60, 61 and 62 s, which is its limit of
  // three.
  EXPECT_FALSE(limiter.allow("a", t0.Add(63s)));
  // An empty key is the key "?".
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.allow("", t0));
  EXPECT_FALSE(limiter.allow("?", t0));
}

TEST(RateLimiterTest, FullTableMakesRoomByTheOldestWindow) {
  RateLimiter limiter(2, 60s);
  const base::Time t0 = base::Time::FromUnix(1000);
  // "first" spends both its requests at t0, so it can be admitted at 30 s only if its window was
  // dropped meanwhile.
  ASSERT_TRUE(limiter.allow("first", t0));
  ASSERT_TRUE(limiter.allow("first", t0));
  // These 4095 keys and "first" fill the table with 4096. Their windows start one second after
  // that of "first", which makes "first" the oldest.
  for (int i = 1; i < 4096; ++i) {
    ASSERT_TRUE(limiter.allow("k" + std::to_string(i), t0.Add(1s)));
  }
  // Full, and nothing has ended: the newcomer gets in, and the window that
  // started first makes room for it.
  EXPECT_TRUE(limiter.allow("new", t0.Add(30s)));
  // "first" is now a newcomer itself and pushes out one of the windows begun at t0 plus 1 s. Its
  // old count of two went with its old window.
  EXPECT_TRUE(limiter.allow("first", t0.Add(30s)));  // starts afresh
  // Known keys keep their counts; the table stays bounded.
  EXPECT_TRUE(limiter.allow("new", t0.Add(30s)));
  // The third request of "new" against a limit of two; its count survived the arrival of "first".
  EXPECT_FALSE(limiter.allow("new", t0.Add(30s)));
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(limiter.allow("more" + std::to_string(i), t0.Add(31s)));
  // Once the windows have ended they are swept.
  EXPECT_TRUE(limiter.allow("late", t0.Add(61s)));
}

TEST(RateLimiterTest, RequestLimitBelowTheLimiters) {
  // The per-request limit is compared with the same count that the limiter keeps. Two requests
  // pass under limit 2, the third is refused and not counted, and three more pass under the
  // limiter's own 5, which also caps the 100.
  RateLimiter limiter(5, 60s);
  const base::Time t0 = base::Time::FromUnix(1000);
  EXPECT_TRUE(limiter.allow("a", t0, 2));
  EXPECT_TRUE(limiter.allow("a", t0, 2));
  EXPECT_FALSE(limiter.allow("a", t0, 2));
  EXPECT_TRUE(limiter.allow("a", t0, 100));  // never above the limiter's own
  EXPECT_TRUE(limiter.allow("a", t0));
  EXPECT_TRUE(limiter.allow("a", t0));
  EXPECT_FALSE(limiter.allow("a", t0, 100));
}

// Brackets and a zone such as "%eth0" are removed before the low 64 bits are dropped. The loopback
// "::1" thus becomes "::/64", while "1:2" has a colon but is no address and stays as it is.
TEST(AddressKeyTest, IPv6ByItsSlash64) {
  struct Case {
    std::string ip, want;
  } cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"[2001:db8:1:3::5]", "2001:db8:1:3::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::1", "::/64"},
      {"192.0.2.7", "192.0.2.7"},
      {"", ""},
      {"not an address", "not an address"},
      {"1:2", "1:2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(addressKey(c.ip), c.want);
  }
}

TEST_F(AuthTest, NewRefusesMissingDatabaseAndReportsMigrationFailure) {
  auto none = Auth::New(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "auth: nil db");

  auto failed = Auth::New(readDB_.get());  // query_only: the tables cannot be made
  ASSERT_FALSE(failed);
  // Just the prefix is compared, because the rest is the wrapped database error.
  EXPECT_TRUE(failed.error().message().starts_with("auth migrate: ")) << failed.error().message();
}

TEST_F(AuthTest, ClaimNormalisesTheCode) {
  Auth& a = open();
  struct Case {
    const char* name;
    std::string (*typed)(const std::string&);
  };
  // Each variant must reduce to the same eight characters once letters are upper-cased and hyphens
  // and spaces dropped.
  const Case cases[] = {
      {"as shown", [](const std::string& c) { return c; }},
      {"lower case",
       [](const std::string& c) {
         std::string out;
         for (char ch : c) out.push_back(static_cast<char>(std::tolower(ch)));
         return out;
       }},
      {"hyphen", [](const std::string& c) { return c.substr(0, 4) + "-" + c.substr(4); }},
      {"spaces",
       [](const std::string& c) { return " " + c.substr(0, 4) + "  " + c.substr(4) + " "; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto code = a.NewPairingCode(c.name, "");
    ASSERT_TRUE(code);
    EXPECT_EQ(code->code.size(), 8u);
    auto claimed = a.Claim(ctx_, c.name, c.typed(code->code), "phone", "");
    EXPECT_TRUE(claimed) << claimed.error().message();
  }
}

TEST_F(AuthTest, LetterOIsNotZero) {
  Auth& a = open();
  // About one code in five has a 0; draw until one does.
  std::string code;
  // Claiming the previous code keeps the 64 pending slots from filling up, and new keys on each
  // pass keep the limiters out of the way: past 120 claims a key still has two, and each key here
  // claims once. At one code in five, 200 misses in a row are practically impossible.
  for (int i = 0; i < 200 && code.find('0') == std::string::npos; ++i) {
    if (i > 0) {
      ASSERT_TRUE(a.Claim(ctx_, "drop" + std::to_string(i), code, "", ""));  // frees the slot
    }
    auto minted = a.NewPairingCode("mint" + std::to_string(i), "");
    ASSERT_TRUE(minted);
    code = minted->code;
  }
  ASSERT_NE(code.find('0'), std::string::npos);
  // The letter O survives normalisation as a letter of its own, so the altered code matches no
  // pending one.
  std::string typed = code;
  for (char& ch : typed) {
    if (ch == '0') ch = 'O';
  }
  auto wrong = a.Claim(ctx_, "k", typed, "", "");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(kErrInvalidCode));
  EXPECT_EQ(wrong.error().message(), "auth: invalid or expired pairing code");
  // The mistyped attempt did not use the real code up.
  EXPECT_TRUE(a.Claim(ctx_, "k", code, "", ""));
}

TEST_F(AuthTest, PendingCodesAreCapped) {
  Auth& a = open();
  std::vector<std::string> codes;
  for (int i = 0; i < 64; ++i) {
    // Spreading the 64 codes over three keys gives 22, 21 and 21 each, below the 30 per key, so
    // the refusal that follows comes from the cap on pending codes.
    auto code = a.NewPairingCode("k" + std::to_string(i % 3), "");
    ASSERT_TRUE(code) << i << ": " << code.error().message();
    codes.push_back(code->code);
  }
  auto full = a.NewPairingCode("other", "");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "auth: too many pending pairing codes; try again shortly");

  // The claim frees one slot, the next mint takes it, and the one after finds 64 pending again.
  ASSERT_TRUE(a.Claim(ctx_, "c", codes[0], "", ""));
  EXPECT_TRUE(a.NewPairingCode("other", ""));
  EXPECT_FALSE(a.NewPairingCode("other", ""));

  // Once they have expired they make room again.
  advance(301s);
  EXPECT_TRUE(a.NewPairingCode("other", ""));
}

TEST_F(AuthTest, MintAndClaimRateLimits) {
  Auth& a = open();
  // The 30 codes stay pending, but with the two minted later they make 32, well below the cap of
  // 64, so it is the rate limit that refuses.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(a.NewPairingCode("10.0.0.5", "")) << i;
  auto refused = a.NewPairingCode("10.0.0.5", "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrRateLimited));
  EXPECT_EQ(refused.error().message(), "auth: rate limited");
  EXPECT_TRUE(a.NewPairingCode("10.0.0.6", ""));

  // Every claim attempt counts, failed ones too.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(a.Claim(ctx_, "10.0.0.5", "WRONG", "", "")) << i;
  auto code = a.NewPairingCode("10.0.0.6", "");
  ASSERT_TRUE(code);
  // The code is valid, but the limiter refuses before the code is looked up. It is therefore not
  // used up, and the last line of the test claims it with success.
  auto limited = a.Claim(ctx_, "10.0.0.5", code->code, "", "");
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().Is(kErrRateLimited));

  advance(59s);
  EXPECT_FALSE(a.NewPairingCode("10.0.0.5", ""));
  advance(1s);  // 60 s after the window's first request
  EXPECT_TRUE(a.NewPairingCode("10.0.0.5", ""));
  EXPECT_TRUE(a.Claim(ctx_, "10.0.0.5", code->code, "", ""));
}

TEST_F(AuthTest, ClaimsFromOneSlash64CountTogether) {
  Auth& a = open();
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(a.Claim(ctx_, fmt::format("2001:db8:1:2::{:x}", i + 1), "WRONG", "", ""));
  }
  auto code = a.NewPairingCode("::1", "");
  ASSERT_TRUE(code);
  // Differs from the earlier addresses in its low 64 bits alone, so it finds their 20 attempts
  // already counted. The neighbouring network below has a count of its own and can still use the
  // code.
  auto limited = a.Claim(ctx_, "2001:db8:1:2:ffff::9", code->code, "", "");
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().Is(kErrRateLimited));
  EXPECT_TRUE(a.Claim(ctx_, "2001:db8:1:3::1", code->code, "", ""));
}

TEST_F(AuthTest, NewDevicePairsAfterASpreadOfBadClaims) {
  Auth& a = open();
  // 4200 distinct addresses overrun both the 4096 keys of a limiter's table and the shared budget
  // of 120 claims. The arithmetic spells i as the low three bytes: i = 4199 gives 10.0.16.103.
  for (int i = 0; i < 4200; ++i) {
    const std::string ip = fmt::format("10.{}.{}.{}", i / 65536, (i / 256) % 256, i % 256);
    auto bad = a.Claim(ctx_, ip, "WRONGCODE", "", "");
    ASSERT_FALSE(bad);
  }
  auto code = a.NewPairingCode("127.0.0.1", "");
  ASSERT_TRUE(code);
  // This address has made no claim yet, so it gets in on the first of the two tries left to each
  // key, although the table is full and the shared budget is spent.
  auto claimed = a.Claim(ctx_, "192.0.2.50", code->code, "tv", "");
  ASSERT_TRUE(claimed) << claimed.error().message();
  EXPECT_EQ(claimed->device.name, "tv");
}

TEST_F(AuthTest, SpentSharedBudgetHoldsEachAddressToTwoClaims) {
  Auth& a = open();
  // The minute's shared budget of 120 claims: 117 addresses once, one three times.
  for (int i = 0; i < 117; ++i) {
    ASSERT_TRUE(a.Claim(ctx_, "10.1.0." + std::to_string(i), "WRONG", "", "").error().Is(
        kErrInvalidCode));
  }
  // Three attempts are far below the ordinary 20 but past the reduced limit of 2, so the next one
  // is refused as soon as the shared budget is gone.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(a.Claim(ctx_, "10.9.9.9", "WRONG", "", "").error().Is(kErrInvalidCode));
  }
  // An address past two claims in this minute gets no more.
  EXPECT_TRUE(a.Claim(ctx_, "10.9.9.9", "WRONG", "", "").error().Is(kErrRateLimited));
  // Strained: two claims per address.
  EXPECT_TRUE(a.Claim(ctx_, "10.3.0.1", "WRONG", "", "").error().Is(kErrInvalidCode));
  EXPECT_TRUE(a.Claim(ctx_, "10.3.0.1", "WRONG", "", "").error().Is(kErrInvalidCode));
  EXPECT_TRUE(a.Claim(ctx_, "10.3.0.1", "WRONG", "", "").error().Is(kErrRateLimited));
  // The next minute has its own budget.
  advance(60s);
  // Five attempts would break the reduced limit of 2, so their passing shows that the ordinary
  // limit applies again.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(a.Claim(ctx_, "10.3.0.1", "WRONG", "", "").error().Is(kErrInvalidCode)) << i;
  }
}

TEST_F(AuthTest, DeviceNameFallsBackToLabelThenDevice) {
  Auth& a = open();
  struct Case {
    const char* given;
    const char* label;
    const char* want;
  };
  const Case cases[] = {
      {"Kitchen tablet", "Label", "Kitchen tablet"},
      {"", "Living room TV", "Living room TV"},
      {"", "", "device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto code = a.NewPairingCode("k", c.label);
    ASSERT_TRUE(code);
    auto claimed = a.Claim(ctx_, "k", code->code, c.given, "tv");
    ASSERT_TRUE(claimed) << claimed.error().message();
    EXPECT_EQ(claimed->device.name, c.want);
    EXPECT_EQ(claimed->device.kind, "tv");
    // The stored row is checked too, since the returned device alone would not show which name was
    // saved.
    EXPECT_EQ(queryText("SELECT name FROM auth_devices WHERE id=?", {claimed->device.id}), c.want);
  }
}

TEST_F(AuthTest, CodeIsUsedOnceAndExpires) {
  Auth& a = open();
  auto code = a.NewPairingCode("k", "");
  ASSERT_TRUE(code);
  EXPECT_TRUE(code->expires.Equal(kStart.Add(300s)));
  ASSERT_TRUE(a.Claim(ctx_, "k", code->code, "", ""));
  auto again = a.Claim(ctx_, "k", code->code, "", "");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrInvalidCode));

  auto late = a.NewPairingCode("k", "");
  ASSERT_TRUE(late);
  // The clock now stands exactly on the code's expiry, which still counts as valid. A session's
  // expiry is the other way round: it is over at that very instant.
  advance(300s);
  EXPECT_TRUE(a.Claim(ctx_, "k2", late->code, "", "")) << "valid up to its expiry";
  auto later = a.NewPairingCode("k", "");
  ASSERT_TRUE(later);
  advance(301s);
  auto expired = a.Claim(ctx_, "k2", later->code, "", "");
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().Is(kErrInvalidCode));

  // All three are empty after normalisation: "é" is made of bytes outside ASCII, which are dropped
  // like the hyphens and spaces.
  for (const char* empty : {"", "--  --", "é"}) {
    auto r = a.Claim(ctx_, "k3", empty, "", "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrInvalidCode));
  }
}

TEST_F(AuthTest, ConcurrentClaimsOfOneCodeGiveOneSession) {
  Auth& a = open();
  auto code = a.NewPairingCode("k", "");
  ASSERT_TRUE(code);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each thread needs its own copy of i, as the loop goes on changing the variable. The keys
    // differ, so the limiters let all eight through and the single pending code decides the
    // winner.
    threads.emplace_back([&, i] {
      if (a.Claim(ctx_, "k" + std::to_string(i), code->code, "", "")) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  // The claims that lost must not have left a session row behind.
  EXPECT_EQ(queryText("SELECT COUNT(*) FROM auth_sessions"), "1");
}

TEST_F(AuthTest, ClaimedSessionVerifies) {
  Auth& a = open();
  ClaimResult c = pair("phone");
  // The token and its digest are both 64 characters long, so length does not tell them apart; the
  // two queries below show which of them is stored.
  EXPECT_EQ(c.token.size(), 64u);
  EXPECT_EQ(c.device.id.size(), 32u);
  // Only the digest is stored.
  EXPECT_EQ(queryText("SELECT COUNT(*) FROM auth_sessions WHERE token_hash=?", {c.token}), "0");
  EXPECT_EQ(
      queryText("SELECT COUNT(*) FROM auth_sessions WHERE token_hash=?", {hashToken(c.token)}),
      "1");

  // Moves the clock off the creation time, so that createdAt, lastSeen and an expiry counted from
  // the claim can be told from one another.
  advance(10s);
  auto s = a.Verify(ctx_, c.token);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(s->has_value());
  const Session& session = **s;
  EXPECT_EQ(session.id.size(), 32u);
  EXPECT_EQ(session.userId, "owner");
  EXPECT_EQ(session.deviceId, c.device.id);
  EXPECT_EQ(session.deviceName, "phone");
  EXPECT_EQ(session.scope, "read playback");
  EXPECT_TRUE(session.createdAt.Equal(kStart));
  EXPECT_TRUE(session.lastSeen.Equal(kStart.Add(10s)));
  EXPECT_TRUE(session.expiresAt.Equal(kStart.Add(90 * 24h)));
  // With no interval the last-seen times are written before Verify returns.
  EXPECT_EQ(queryText("SELECT last_seen FROM auth_sessions WHERE id=?", {session.id}),
            formatAuthTime(kStart.Add(10s)));
  EXPECT_EQ(queryText("SELECT last_seen FROM auth_devices WHERE id=?", {c.device.id}),
            formatAuthTime(kStart.Add(10s)));

  // An empty or unknown token is a successful result holding no session; an error is kept for
  // database failures.
  for (const char* unknown : {"", "nope"}) {
    auto none = a.Verify(ctx_, unknown);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
  }
}

TEST_F(AuthTest, ExpiredSessionDoesNotVerifyButStays) {
  Auth& a = open();
  ClaimResult c = pair();
  advance(90 * 24h - 1s);
  auto before = a.Verify(ctx_, c.token);
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->has_value());
  advance(1s);  // exactly at the expiry: no longer later than now
  auto after = a.Verify(ctx_, c.token);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
  // Verify passes over the expired row but does not delete it.
  EXPECT_EQ(queryText("SELECT COUNT(*) FROM auth_sessions"), "1");
}

TEST_F(AuthTest, LastSeenIsWrittenOncePerIntervalAndFlushedAtClose) {
  ClaimResult c;
  {
    open(1min);
    c = pair();
  }
  const std::string sessionId =
      queryText("SELECT id FROM auth_sessions WHERE device_id=?", {c.device.id});
  Auth& a = open(1min);
  advance(30s);  // stored time is only 30 s old: nothing to write
  auto s = a.Verify(ctx_, c.token);
  ASSERT_TRUE(s && s->has_value());
  // The returned time is the moment of this call, even though nothing is due to be written.
  EXPECT_TRUE((*s)->lastSeen.Equal(kStart.Add(30s)));
  advance(40s);  // 70 s: due
  ASSERT_TRUE(a.Verify(ctx_, c.token));
  advance(20s);  // 20 s after the last write: not due again
  ASSERT_TRUE(a.Verify(ctx_, c.token));
  // Going by the stored time decides the outcome. Had the call at 30 s been written, the one at 70
  // s would have been just 40 s later and not due, so finding 70 s below shows that the earlier
  // call was skipped.
  auth_.reset();  // flushes and joins the writer
  EXPECT_EQ(queryText("SELECT last_seen FROM auth_sessions WHERE id=?", {sessionId}),
            formatAuthTime(kStart.Add(70s)));
  EXPECT_EQ(queryText("SELECT last_seen FROM auth_devices WHERE id=?", {c.device.id}),
            formatAuthTime(kStart.Add(70s)));
}

TEST_F(AuthTest, RotateAndRevoke) {
  Auth& a = open();
  ClaimResult c = pair();
  auto s = a.Verify(ctx_, c.token);
  ASSERT_TRUE(s && s->has_value());
  const std::string id = (*s)->id;

  // Separates the new expiry from the old: rotation counts 90 days from now, not from the claim.
  advance(1h);
  auto rotated = a.RotateSession(ctx_, id);
  ASSERT_TRUE(rotated) << rotated.error().message();
  EXPECT_NE(rotated->token, c.token);
  EXPECT_TRUE(rotated->expiresAt.Equal(kStart.Add(1h).Add(90 * 24h)));
  auto old = a.Verify(ctx_, c.token);
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->has_value());
  auto fresh = a.Verify(ctx_, rotated->token);
  ASSERT_TRUE(fresh && fresh->has_value());
  // Rotation replaces the token and expiry within the same session, so the id that clients hold
  // stays good.
  EXPECT_EQ((*fresh)->id, id);
  EXPECT_TRUE((*fresh)->expiresAt.Equal(rotated->expiresAt));

  auto missing = a.RotateSession(ctx_, "no-such-session");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(sql::kErrNoRows));

  // An Error is true when it holds a failure, so false means that revoking an empty token
  // succeeded. For RevokeToken the call's success and the deleted flag are separate values.
  EXPECT_FALSE(a.Revoke(ctx_, ""));
  auto unknown = a.RevokeToken(ctx_, "unknown");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  EXPECT_EQ(queryText("SELECT COUNT(*) FROM auth_sessions"), "1");

  auto revoked = a.RevokeToken(ctx_, rotated->token);
  ASSERT_TRUE(revoked);
  EXPECT_TRUE(*revoked);
  auto gone = a.Verify(ctx_, rotated->token);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  // The device stays.
  auto devices = a.ListDevices(ctx_);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].id, c.device.id);
}

TEST_F(AuthTest, DevicesListAndDelete) {
  Auth& a = open();
  ClaimResult first = pair("first");
  advance(1s);
  ClaimResult second = pair("second");
  advance(1s);
  // Last seen is now 2 s for "first" and 1 s for "second", which reverses the order of pairing.
  // The list sees it at once because the zero interval writes before Verify returns.
  ASSERT_TRUE(a.Verify(ctx_, first.token));  // first is now the most recently seen

  auto devices = a.ListDevices(ctx_);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0].name, "first");
  EXPECT_EQ((*devices)[1].name, "second");
  EXPECT_TRUE((*devices)[0].lastSeen.Equal(kStart.Add(2s)));
  EXPECT_EQ((*devices)[1].kind, "mobile");

  auto deleted = a.DeleteDevice(ctx_, first.device.id);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
  auto s = a.Verify(ctx_, first.token);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->has_value());
  auto again = a.DeleteDevice(ctx_, first.device.id);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // Deleting one device must leave the sessions of the others alone.
  auto other = a.Verify(ctx_, second.token);
  ASSERT_TRUE(other && other->has_value());
}

TEST_F(AuthTest, MigratesSessionsFromBeforeScopeUserAndExpiry) {
  // 400 days is well past the 90-day lifetime, so an expiry derived from the creation time would
  // already be over. The repair has to count from the time of the migration.
  const std::string at = formatAuthTime(kStart.Add(-24h * 400));
  {
    // The block hands the connection back to the pool before open() migrates through it.
    auto conn = db_->Acquire(ctx_);
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->conn().ExecScript(ctx_, R"sql(
    CREATE TABLE auth_devices (id TEXT PRIMARY KEY, name TEXT NOT NULL, kind TEXT NOT NULL DEFAULT '',
      created_at TIMESTAMP NOT NULL, last_seen TIMESTAMP NOT NULL);
    CREATE TABLE auth_sessions (id TEXT PRIMARY KEY,
      device_id TEXT NOT NULL REFERENCES auth_devices(id) ON DELETE CASCADE,
      token_hash TEXT NOT NULL UNIQUE, created_at TIMESTAMP NOT NULL, last_seen TIMESTAMP NOT NULL);
  )sql"));
    ASSERT_TRUE(
        conn->Exec(ctx_, "INSERT INTO auth_devices VALUES('d1','old tv','',?,?)", {at, at}));
    ASSERT_TRUE(conn->Exec(ctx_, "INSERT INTO auth_sessions VALUES('s1','d1',?,?,?)",
                           {hashToken("old-token"), at, at}));
  }

  Auth& a = open();
  EXPECT_EQ(queryText("SELECT expires_at FROM auth_sessions WHERE id='s1'"),
            formatAuthTime(kStart.Add(90 * 24h)));
  auto s = a.Verify(ctx_, "old-token");
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(s->has_value());
  EXPECT_EQ((*s)->scope, "read playback");
  EXPECT_EQ((*s)->userId, "owner");
  EXPECT_EQ((*s)->deviceName, "old tv");

  // A second start changes nothing.
  advance(24h);
  // The repair touches rows without an expiry. If it ran on every start, this session would gain a
  // day each time the clock moved one and the service restarted, and would never expire.
  open();
  EXPECT_EQ(queryText("SELECT expires_at FROM auth_sessions WHERE id='s1'"),
            formatAuthTime(kStart.Add(90 * 24h)));
  // 1 + 89 days puts the clock exactly at the expiry set by the first migration, where a session
  // no longer verifies.
  advance(89 * 24h);
  // Goes through auth_ because the second open() destroyed the service that a refers to.
  auto expired = auth_->Verify(ctx_, "old-token");
  ASSERT_TRUE(expired);
  EXPECT_FALSE(expired->has_value());
}

}  // namespace
}  // namespace orvane::auth
