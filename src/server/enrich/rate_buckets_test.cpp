#include "server/enrich/rate_buckets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "enrich/pacing.h"
#include "httpclient/httpclient.h"
#include "httpclient/testing/fake_service.h"
#include "httpclient/testing/test_server.h"
#include "musicproviders/acoustid_provider.h"
#include "musicproviders/setlistfm_provider.h"
#include "musicproviders/testing/fake_acoustid.h"
#include "musicproviders/testing/fake_setlistfm.h"
#include "server/testing/recorder.h"
#include "wikimedia/testing/fake_wikimedia.h"
#include "wikimedia/wikidata_provider.h"
#include "wikimedia/wikipedia_provider.h"

namespace orvane::server {

using pipeline::bucketDisplayName;
using pipeline::BucketLimit;
using pipeline::limiterForProvider;
using pipeline::PaceClock;
using pipeline::PaceRecord;
using pipeline::PaceTime;
using pipeline::PaceWait;
using pipeline::ProviderLimiters;
using pipeline::SystemPaceClock;

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A provider that only has an identifier, and optionally its own pacing.
class NamedProvider : public enrich::Provider {
 public:
  explicit NamedProvider(std::string id) : id_(std::move(id)) {}
  base::Result<enrich::Outcome> Enrich(const base::Context&, const enrich::Input&) const override {
    return enrich::Outcome{};
  }
  bool ForMode(std::string_view) const override { return true; }
  std::string ID() const override { return id_; }

 private:
  std::string id_;
};

class OwnPacingProvider final : public NamedProvider, public enrich::RateLimitedProvider {
 public:
  OwnPacingProvider(std::string id, enrich::CallSpacing spacing)
      : NamedProvider(std::move(id)), spacing_(std::move(spacing)) {}
  enrich::CallSpacing RateLimit() const override { return spacing_; }

 private:
  enrich::CallSpacing spacing_;
};

// Virtual time for the buckets. With autoAdvance a sleep moves the time to
// its end at once; otherwise it blocks until advance() reaches its end or
// its context ends. Every sleep's end is recorded. The time starts far from
// the real clock's now, so that a context deadline set in virtual time
// never passes in real time during a test.
class FakePaceClock final : public PaceClock {
 public:
  explicit FakePaceClock(bool autoAdvance)
      : autoAdvance_(autoAdvance), base_(std::chrono::steady_clock::now() + 24h), now_(base_) {}

  PaceTime base() const { return base_; }
  PaceTime Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  base::Time WallNow() const override {
    return kWallBase.Add(Now() - base_);
  }
  base::Error SleepUntil(const base::Context& ctx, PaceTime until) const override {
    auto stop = ctx.AfterFunc([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    sleeps_.push_back(until);
    if (autoAdvance_) now_ = std::max(now_, until);
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= until || ctx.Done(); });
    const bool ended = now_ < until;
    lock.unlock();
    stop();
    return ended ? ctx.Err() : base::Error();
  }

  void advance(nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // Blocks until n sleeps have begun since the start (a safety net fails
  // the test after a minute).
  void waitForSleeps(std::size_t n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 60s, [&] { return sleeps_.size() >= n; }));
  }
  // The ends of the sleeps so far, relative to the start.
  std::vector<nanoseconds> sleeps() const {
    std::lock_guard lock(mu_);
    std::vector<nanoseconds> out;
    for (auto t : sleeps_) out.push_back(t - base_);
    return out;
  }

  static inline const base::Time kWallBase = base::Time::FromUnix(1'700'000'000);

 private:
  const bool autoAdvance_;
  const PaceTime base_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable PaceTime now_;                     // guarded by mu_
  mutable std::vector<PaceTime> sleeps_;     // guarded by mu_
};

TEST(LimiterForProviderTest, Table) {
  struct Case {
    std::string name;
    std::shared_ptr<enrich::Provider> provider;  // null: none
    BucketLimit want;
  };
  auto named = [](std::string id) { return std::make_shared<NamedProvider>(std::move(id)); };
  auto own = [](std::string id, std::string key, nanoseconds spacing) {
    return std::make_shared<OwnPacingProvider>(std::move(id),
                                               enrich::CallSpacing{std::move(key), spacing});
  };
  const Case cases[] = {
      {"no provider", nullptr, {"unknown", 1s}},
      {"tmdb", named("tmdb"), {"tmdb", 200ms}},
      {"vgmdb", named("vgmdb"), {"vgmdb", 1s}},
      {"deezer trimmed and lower-cased", named("  Deezer "), {"deezer", 200ms}},
      {"itunes", named("itunes"), {"itunes", 3s}},
      {"apple shares itunes", named("apple"), {"itunes", 3s}},
      {"theaudiodb", named("theaudiodb"), {"theaudiodb", 2s}},
      {"wikidata", named("wikidata"), {"wikimedia", 1s}},
      {"wikipedia", named("WikiPedia"), {"wikimedia", 1s}},
      {"wikigenre", named("wikigenre"), {"wikimedia", 1s}},
      {"musicbrainz its own", named("musicbrainz"), {"musicbrainz", 1s}},
      {"plug-in its own", named("plugin.Books"), {"plugin.books", 1s}},
      {"own pacing", own("acoustid", " AcoustID-API ", 333ms), {"acoustid-api", 333ms}},
      {"own pacing over the table", own("tmdb", "tmdb-keyed", 50ms), {"tmdb-keyed", 50ms}},
      {"own empty key", own("theaudiodb", "", 5s), {"theaudiodb", 2s}},
      {"own blank key", own("tmdb", " \t ", 5s), {"tmdb", 200ms}},
      {"own zero spacing", own("discogs", "discogs-api", 0s), {"discogs", 1s}},
      {"own negative spacing", own("apple", "apple-api", -1s), {"itunes", 3s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(limiterForProvider(c.provider.get()), c.want);
  }
}

// Calls made one after another on a clock that jumps over each sleep: the
// first call of a case is at the start, each next one when the one before
// returned, so calls with no wait between them are made at the same instant.
TEST(ProviderLimitersTest, WaitsOfCallsInARow) {
  auto named = [](std::string id) { return std::make_shared<NamedProvider>(std::move(id)); };
  auto own = [](std::string key, nanoseconds spacing) {
    return std::make_shared<OwnPacingProvider>("plugin.x", enrich::CallSpacing{key, spacing});
  };
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<enrich::Provider>> calls;
    std::vector<nanoseconds> wantWaits;
  };
  const Case cases[] = {
      {"first call does not wait", {named("theaudiodb")}, {0s}},
      {"two theaudiodb", {named("theaudiodb"), named("theaudiodb")}, {0s, 2s}},
      {"three wikimedia in a row", {named("wikidata"), named("wikipedia"), named("wikigenre")},
       {0s, 1s, 1s}},
      {"apple then itunes share a bucket", {named("apple"), named("itunes")}, {0s, 3s}},
      {"different buckets do not wait", {named("tmdb"), named("deezer"), named("vgmdb")},
       {0s, 0s, 0s}},
      {"own keys differing by case and blanks share",
       {own(" Shared ", 700ms), own("shared", 700ms)},
       {0s, 700ms}},
      {"a longer spacing brought to a bucket counts from the latest slot",
       {own("k", 2s), own("k", 4s), own("k", 4s)},
       {0s, 4s, 4s}},
      {"a shorter spacing too", {own("k", 4s), own("k", 1s)}, {0s, 1s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePaceClock clock(true);
    ProviderLimiters limiters({.clock = &clock});
    std::vector<nanoseconds> waits;
    for (const auto& p : c.calls) {
      PaceWait w = limiters.waitForProviderLimit(base::Context::Background(), p.get());
      EXPECT_FALSE(w.err) << w.err.message();
      waits.push_back(w.waited);
    }
    EXPECT_EQ(waits, c.wantWaits);
  }
}

TEST(ProviderLimitersTest, SpacingOverrideAndZeroSpacing) {
  FakePaceClock clock(true);
  ProviderLimiters limiters({.clock = &clock, .spacingOverride = 20ms});
  NamedProvider audiodb("theaudiodb");
  auto ctx = base::Context::Background();
  EXPECT_EQ(limiters.waitForProviderLimit(ctx, &audiodb).waited, 0s);
  EXPECT_EQ(limiters.waitForProviderLimit(ctx, &audiodb).waited, 20ms);
  limiters.setSpacingOverride(0s);
  EXPECT_EQ(limiters.waitForProviderLimit(ctx, &audiodb).waited, 2s);
  // A bucket without a spacing answers at once and reserves nothing.
  EXPECT_EQ(limiters.waitForBucket(ctx, {"none", 0s}).waited, 0s);
  EXPECT_EQ(limiters.waitForBucket(ctx, {"none", 0s}).waited, 0s);
  EXPECT_EQ(clock.Now() - clock.base(), 2020ms);
}

// A scale keeps the buckets' proportions: each waits its own spacing times
// the scale, a refusal's first pause is scaled too, and an override holds
// over the scale.
TEST(ProviderLimitersTest, SpacingScaleKeepsEveryBucketsProportion) {
  FakePaceClock clock(true);
  ProviderLimiters limiters({.clock = &clock, .spacingScale = 0.01});
  auto ctx = base::Context::Background();
  for (const auto& [id, want] : std::vector<std::pair<std::string, nanoseconds>>{
           {"deezer", 2ms}, {"itunes", 30ms}, {"theaudiodb", 20ms}, {"fanarttv", 10ms}}) {
    SCOPED_TRACE(id);
    NamedProvider provider(id);
    EXPECT_EQ(limiters.waitForProviderLimit(ctx, &provider).waited, 0s);
    EXPECT_EQ(limiters.waitForProviderLimit(ctx, &provider).waited, want);
  }
  limiters.observe("deezer", 429, "");
  NamedProvider deezer("deezer");
  EXPECT_EQ(limiters.waitForProviderLimit(ctx, &deezer).waited, 10ms);  // 1 s scaled
  // The observer is told the granted slots, not the waits.
  std::vector<nanoseconds> granted;
  limiters.setSlotObserverForTest([&](std::string_view key, PaceTime slot) {
    EXPECT_EQ(key, "deezer");
    granted.push_back(slot - clock.base());
  });
  const nanoseconds before = clock.Now() - clock.base();
  limiters.waitForProviderLimit(ctx, &deezer);
  limiters.waitForProviderLimit(ctx, &deezer);
  EXPECT_EQ(granted, (std::vector<nanoseconds>{before + 2ms, before + 4ms}));
  limiters.setSlotObserverForTest({});
  limiters.setSpacingOverride(5ms);
  NamedProvider tmdb("tmdb");
  EXPECT_EQ(limiters.waitForProviderLimit(ctx, &tmdb).waited, 0s);
  EXPECT_EQ(limiters.waitForProviderLimit(ctx, &tmdb).waited, 5ms);
}

// A waiter cancelled while it sleeps: it answers ctx's error and the time it
// waited, and the next caller's slot depends on whether anybody reserved
// behind the cancelled one.
TEST(ProviderLimitersTest, CancelledWaiterGivesItsSlotBackWhileLast) {
  struct Case {
    std::string name;
    bool reservedBehind;  // a caller reserved after the cancelled one
    nanoseconds wantNextSlot;
  };
  const Case cases[] = {
      {"last reservation: slot given back", false, 1s},
      {"reserved behind it: slot kept", true, 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePaceClock clock(false);
    ProviderLimiters limiters({.clock = &clock});
    const BucketLimit limit{"svc", 1s};
    auto bg = base::Context::Background();
    ASSERT_EQ(limiters.waitForBucket(bg, limit).waited, 0s);  // slot 0

    auto canceled = base::WithCancel(bg);
    PaceWait canceledWait;
    std::thread waiter([&] { canceledWait = limiters.waitForBucket(canceled.ctx, limit); });
    clock.waitForSleeps(2);  // slot 1 s
    std::thread behind;
    PaceWait behindWait;
    if (c.reservedBehind) {
      behind = std::thread([&] { behindWait = limiters.waitForBucket(bg, limit); });
      clock.waitForSleeps(3);  // slot 2 s
    }
    clock.advance(400ms);
    canceled.cancel();
    waiter.join();
    EXPECT_TRUE(base::Is(canceledWait.err, base::kErrCanceled)) << canceledWait.err.message();
    EXPECT_EQ(canceledWait.waited, 400ms);

    PaceWait next;
    std::thread nextCaller([&] { next = limiters.waitForBucket(bg, limit); });
    clock.waitForSleeps(c.reservedBehind ? 4 : 3);
    EXPECT_EQ(clock.sleeps().back(), c.wantNextSlot);
    clock.advance(10s);
    nextCaller.join();
    if (behind.joinable()) behind.join();
    EXPECT_FALSE(next.err);
    EXPECT_EQ(next.waited, 10s);
    if (c.reservedBehind) {
      EXPECT_FALSE(behindWait.err);
      EXPECT_EQ(clock.sleeps()[2], 2s);
    }
  }
}

TEST(ProviderLimitersTest, DoneContextReservesNothing) {
  FakePaceClock clock(true);
  ProviderLimiters limiters({.clock = &clock});
  auto done = base::WithCancel(base::Context::Background());
  done.cancel();
  const BucketLimit limit{"svc", 1s};
  PaceWait w = limiters.waitForBucket(done.ctx, limit);
  EXPECT_TRUE(base::Is(w.err, base::kErrCanceled));
  EXPECT_EQ(limiters.waitForBucket(base::Context::Background(), limit).waited, 0s);
}

TEST(ProviderLimitersTest, NoSlotPastTheDeadline) {
  FakePaceClock clock(true);
  ProviderLimiters limiters({.clock = &clock});
  const BucketLimit limit{"svc", 1s};
  auto job = base::WithDeadline(base::Context::Background(), clock.base() + 1s);
  // Slots 0 and 1 s lie within the deadline (the second exactly on it).
  EXPECT_FALSE(limiters.waitForBucket(job.ctx, limit).err);
  PaceWait onDeadline = limiters.waitForBucket(job.ctx, limit);
  EXPECT_FALSE(onDeadline.err);
  EXPECT_EQ(onDeadline.waited, 1s);

  PaceWait past = limiters.waitForBucket(job.ctx, limit);
  EXPECT_TRUE(base::Is(past.err, enrich::kErrPaceBeyondDeadline)) << past.err.message();
  ASSERT_TRUE(past.beyondDeadlineSlot);
  EXPECT_EQ(*past.beyondDeadlineSlot - clock.base(), 2s);
  EXPECT_EQ(past.waited, 0s);
  // Nothing was reserved: the next caller without a deadline takes 2 s.
  EXPECT_EQ(limiters.waitForBucket(base::Context::Background(), limit).waited, 1s);
  EXPECT_EQ(clock.Now() - clock.base(), 2s);
  job.cancel();
}

// One answer (or several in a row) right after a first request at the
// start; then the wait of the next request.
TEST(ProviderLimitersTest, RefusalsPauseTheBucket) {
  struct Answer {
    int status;
    std::string retryAfter;
  };
  const std::string in45s = "Tue, 14 Nov 2023 22:14:05 GMT";  // wall base + 45 s
  const std::string in2h = "Wed, 15 Nov 2023 00:13:20 GMT";
  const std::string past = "Tue, 14 Nov 2023 22:00:00 GMT";
  struct Case {
    std::string name;
    nanoseconds spacing;
    nanoseconds override;
    std::vector<Answer> answers;
    nanoseconds wantWait;
  };
  const Case cases[] = {
      {"200 leaves the spacing", 200ms, 0s, {{200, ""}}, 200ms},
      {"404 and 500 do not pause", 200ms, 0s, {{404, ""}, {500, "30"}}, 200ms},
      {"429 Retry-After seconds", 200ms, 0s, {{429, "30"}}, 30s},
      {"503 Retry-After seconds with blanks", 200ms, 0s, {{503, " 12 "}}, 12s},
      {"Retry-After seconds capped", 200ms, 0s, {{429, "86400"}}, 15min},
      {"Retry-After very long number capped", 200ms, 0s, {{429, "99999999999999999999"}}, 15min},
      {"Retry-After date", 200ms, 0s, {{429, in45s}}, 45s},
      {"Retry-After RFC 850 date", 200ms, 0s, {{429, "Tuesday, 14-Nov-23 22:14:05 GMT"}}, 45s},
      {"Retry-After asctime date", 200ms, 0s, {{429, "Tue Nov 14 22:14:05 2023"}}, 45s},
      {"Retry-After with a plus sign", 200ms, 0s, {{429, "+30"}}, 30s},
      {"negative Retry-After: as none", 200ms, 0s, {{429, "-5"}}, 1s},
      {"Retry-After date capped", 200ms, 0s, {{429, in2h}}, 15min},
      {"Retry-After date passed: no pause", 200ms, 0s, {{429, past}}, 200ms},
      {"Retry-After 0: no pause", 200ms, 0s, {{429, "0"}}, 200ms},
      {"no Retry-After: at least 1 s", 200ms, 0s, {{429, ""}}, 1s},
      {"unreadable Retry-After: as none", 200ms, 0s, {{503, "soon"}}, 1s},
      {"doubling from a spacing above 1 s", 2s, 0s, {{429, ""}, {429, ""}}, 4s},
      {"doubling in a row", 200ms, 0s, {{429, ""}, {503, ""}, {429, ""}}, 4s},
      {"a 404 does not end the doubling", 200ms, 0s, {{429, ""}, {404, ""}, {429, ""}}, 2s},
      {"a 2xx ends the doubling", 200ms, 0s, {{429, ""}, {204, ""}, {429, ""}, {429, ""}}, 2s},
      {"doubling capped",
       200ms,
       0s,
       std::vector<Answer>(12, Answer{429, ""}),
       15min},
      {"override is the first pause", 2s, 20ms, {{429, ""}}, 20ms},
      {"override doubles", 2s, 20ms, {{429, ""}, {429, ""}, {429, ""}}, 80ms},
      {"override leaves Retry-After", 2s, 20ms, {{429, "3"}}, 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePaceClock clock(true);
    ProviderLimiters limiters({.clock = &clock, .spacingOverride = c.override});
    const BucketLimit limit{"svc", c.spacing};
    auto bg = base::Context::Background();
    ASSERT_EQ(limiters.waitForBucket(bg, limit).waited, 0s);
    for (const auto& a : c.answers) limiters.observe("svc", a.status, a.retryAfter);
    PaceWait next = limiters.waitForBucket(bg, limit);
    EXPECT_FALSE(next.err);
    EXPECT_EQ(next.waited, c.wantWait);
    // Another bucket is never held back.
    EXPECT_EQ(limiters.waitForBucket(bg, {"other", 1s}).waited, 0s);
  }
}

// Every Retry-After a 429 can bring gives a pause between none and the
// 15-minute cap: dates near, far past the range of nanoseconds and long
// gone, malformed values (read as none: the first doubling pause of 1 s)
// and delta-seconds of any length. The wall clock reads 2023-11-14
// 22:13:20 UTC.
TEST(ProviderLimitersTest, RetryAfterPausesStayBetweenNoneAndTheCap) {
  struct Case {
    std::string retryAfter;
    nanoseconds wantPause;  // zero: none, the next slot one spacing on
  };
  const Case cases[] = {
      {"Tue, 14 Nov 2023 22:14:05 GMT", 45s},
      {"Tue, 14 Nov 2023 22:43:20 GMT", 15min},
      {"Wed, 30 Dec 2400 12:05:00 GMT", 15min},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 15min},
      {"Friday, 31-Dec-68 23:59:59 GMT", 15min},
      {"Fri Dec 31 23:59:59 9999", 15min},
      {"Tue, 14 Nov 2023 22:13:19 GMT", 0s},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0s},
      {"Mon, 01 Jan 1013 00:00:00 GMT", 0s},
      {"Mon, 01 Jan 0000 00:00:00 GMT", 0s},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 0s},
      {"0", 0s},
      {"899", 899s},
      {"900", 15min},
      {"9223372036854775807", 15min},
      {"18446744073709551616", 15min},
      {std::string(400, '9'), 15min},
      {"Wed, 30 Dec 2400 12:05:00 UTC", 1s},
      {"Wed, 30 Dec 2400 25:05:00 GMT", 1s},
      {"Wed, 30 Xyz 2400 12:05:00 GMT", 1s},
      {"Wed, 30 Dec 24000 12:05:00 GMT", 1s},
      {"-9223372036854775808", 1s},
      {"12.5", 1s},
      {"", 1s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retryAfter);
    FakePaceClock clock(true);
    ProviderLimiters limiters({.clock = &clock});
    const BucketLimit limit{"svc", 200ms};
    auto bg = base::Context::Background();
    ASSERT_EQ(limiters.waitForBucket(bg, limit).waited, 0s);
    limiters.observe("svc", 429, c.retryAfter);
    const PaceWait next = limiters.waitForBucket(bg, limit);
    EXPECT_FALSE(next.err);
    EXPECT_EQ(next.waited, std::max<nanoseconds>(c.wantPause, 200ms));
  }
}

// A service whose requests fail to resolve or connect is unreachable: its
// bucket refuses every wait at once until the outage pause ends, then lets
// exactly one probe through; the pause doubles with each failed probe up to
// six hours; another bucket is never held back; an answer ends the outage.
// One log line per change of state.
TEST(ProviderLimitersTest, UnreachableServiceIsProbedOncePerDoublingPause) {
  testing::LogCapture log;
  FakePaceClock clock(true);
  ProviderLimiters limiters({.clock = &clock});
  const BucketLimit limit{"svc", 1s};
  auto bg = base::Context::Background();
  const base::Error unreachable = base::wrapf(httpclient::kErrUnreachable,
                                              "GET https://svc.example/: Could not resolve "
                                              "host: svc.example: {}",
                                              httpclient::kErrUnreachable.message());
  const PaceWait first = limiters.waitForBucket(bg, limit);
  const PaceWait second = limiters.waitForBucket(bg, limit);  // in flight beside it
  ASSERT_FALSE(first.err);
  ASSERT_FALSE(second.err);
  EXPECT_TRUE(limiters.outages().empty());
  auto retryAt = limiters.observeFailure("svc", first.ticket, unreachable);
  ASSERT_TRUE(retryAt);
  EXPECT_EQ(*retryAt - clock.base(), 1s + 1min);
  // The other request sent before the outage began changes nothing.
  EXPECT_EQ(limiters.observeFailure("svc", second.ticket, unreachable), retryAt);

  const std::vector<nanoseconds> wantPauses = {1min,  2min,   4min,   8min, 16min, 32min,
                                               64min, 128min, 256min, 6h,   6h};
  for (nanoseconds pause : wantPauses) {
    SCOPED_TRACE(pause.count());
    // Refused at once, told when to ask again; another bucket is served.
    const PaceTime now = clock.Now();
    PaceWait refused = limiters.waitForBucket(bg, limit);
    EXPECT_TRUE(base::Is(refused.err, enrich::kErrServiceUnreachable));
    EXPECT_TRUE(base::Is(refused.err, enrich::kErrPaceBeyondDeadline));
    EXPECT_EQ(refused.waited, 0s);
    ASSERT_TRUE(refused.beyondDeadlineSlot);
    EXPECT_EQ(*refused.beyondDeadlineSlot - now, pause);
    EXPECT_FALSE(limiters.waitForBucket(bg, {"other", 1s}).err);
    const auto outages = limiters.outages();
    ASSERT_EQ(outages.size(), 1u);
    EXPECT_EQ(outages[0].key, "svc");
    EXPECT_TRUE(outages[0].since.Equal(FakePaceClock::kWallBase.Add(1s)));
    EXPECT_TRUE(outages[0].nextProbe.Equal(clock.WallNow().Add(pause)));
    // A second short of the pause: still refused.
    clock.advance(pause - 1s);
    EXPECT_TRUE(base::Is(limiters.waitForBucket(bg, limit).err, enrich::kErrServiceUnreachable));
    clock.advance(1s);
    // The probe, and nobody beside it: others ask again 30 s on.
    const PaceWait probe = limiters.waitForBucket(bg, limit);
    ASSERT_FALSE(probe.err);
    EXPECT_TRUE(probe.ticket.probe);
    refused = limiters.waitForBucket(bg, limit);
    EXPECT_TRUE(base::Is(refused.err, enrich::kErrServiceUnreachable));
    EXPECT_EQ(*refused.beyondDeadlineSlot - clock.Now(), 30s);
    limiters.observeFailure("svc", probe.ticket, unreachable);
  }
  // A probe cut short by its context lets the next waiter probe at once.
  clock.advance(6h);
  const PaceWait cut = limiters.waitForBucket(bg, limit);
  ASSERT_TRUE(cut.ticket.probe);
  EXPECT_FALSE(limiters.observeFailure("svc", cut.ticket, base::kErrCanceled));
  const PaceWait probe = limiters.waitForBucket(bg, limit);
  ASSERT_FALSE(probe.err);
  EXPECT_TRUE(probe.ticket.probe);
  // An answer, whatever its status, ends the outage.
  limiters.observe("svc", 404, "");
  EXPECT_TRUE(limiters.outages().empty());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(limiters.waitForBucket(bg, limit).err);

  // A failure that reached the service (a refused certificate) ends a new
  // outage too.
  const PaceWait again = limiters.waitForBucket(bg, limit);
  limiters.observeFailure("svc", again.ticket, unreachable);
  clock.advance(1min);
  const PaceWait tls = limiters.waitForBucket(bg, limit);
  ASSERT_TRUE(tls.ticket.probe);
  limiters.observeFailure("svc", tls.ticket,
                          base::wrapf(httpclient::kErrTransport, "certificate refused: {}",
                                      httpclient::kErrTransport.message()));
  EXPECT_TRUE(limiters.outages().empty());
  EXPECT_FALSE(limiters.waitForBucket(bg, limit).err);

  std::vector<std::string> lines;
  for (const std::string& line : log.lines()) {
    if (line.find("svc") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("svc (svc) unreachable"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Could not resolve host"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("svc (svc) reachable again"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("unreachable"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("reachable again"), std::string::npos) << lines[3];
}

TEST(BucketDisplayNameTest, Table) {
  struct Case {
    std::string key, provider, want;
  };
  const Case cases[] = {
      {"tmdb", "tmdb", "TMDB"},
      {"wikimedia", "wikidata", "Wikimedia"},
      {"itunes", "apple", "iTunes"},
      {"musicbrainz", "musicbrainz", "MusicBrainz"},
      {"api.discogs.com", "discogs", "Discogs"},
      {"plugin.x", "", "plugin.x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(bucketDisplayName(c.key, c.provider), c.want);
  }
}

// The "setlistfm" bucket's daily quota: a 429 closes it until the next
// midnight UTC. The fake wall clock starts at 2023-11-14 22:13:20 UTC, so
// midnight is 6,400 s after the first request.
TEST(ProviderLimitersTest, DailyQuotaClosesTheBucketUntilMidnight) {
  struct Case {
    std::string name;
    nanoseconds startAt;  // the first request, after the clock's start
    std::string key;
    int status;
    std::string retryAfter;
    nanoseconds wantWait;  // of the next request
  };
  const Case cases[] = {
      {"429 closes it for the rest of the day", 0s, "setlistfm", 429, "", 6400s},
      {"a Retry-After does not reopen it earlier", 0s, "setlistfm", 429, "30", 6400s},
      {"a 429 at midnight closes it for a whole day", 6400s, "setlistfm", 429, "", 24h},
      {"a Retry-After past midnight holds", 6400s - 10s, "setlistfm", 429, "60", 60s},
      {"a 503 is an ordinary pause", 0s, "setlistfm", 503, "", 1s},
      {"another bucket's 429 is an ordinary pause", 0s, "svc", 429, "", 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePaceClock clock(true);
    ProviderLimiters limiters({.clock = &clock});
    const BucketLimit limit{c.key, 1s};
    auto bg = base::Context::Background();
    clock.advance(c.startAt);
    ASSERT_EQ(limiters.waitForBucket(bg, limit).waited, 0s);
    limiters.observe(c.key, c.status, c.retryAfter);
    PaceWait next = limiters.waitForBucket(bg, limit);
    EXPECT_FALSE(next.err);
    EXPECT_EQ(next.waited, c.wantWait);
  }
}

// After the quota is spent no slot is granted that day, the last instant
// before midnight included; the next day one is, and the other buckets
// never wait for it.
TEST(ProviderLimitersTest, SpentDailyQuotaGrantsTheNextDay) {
  FakePaceClock clock(true);
  ProviderLimiters limiters({.clock = &clock});
  const BucketLimit limit{"setlistfm", 1s};
  auto bg = base::Context::Background();
  ASSERT_EQ(limiters.waitForBucket(bg, limit).waited, 0s);
  limiters.observe("setlistfm", 429, "");
  const PaceTime midnight = clock.base() + 6400s;

  auto sameDay = base::WithDeadline(bg, midnight - 1ns);
  PaceWait refused = limiters.waitForBucket(sameDay.ctx, limit);
  EXPECT_TRUE(base::Is(refused.err, enrich::kErrPaceBeyondDeadline)) << refused.err.message();
  ASSERT_TRUE(refused.beyondDeadlineSlot);
  EXPECT_EQ(*refused.beyondDeadlineSlot, midnight);
  EXPECT_EQ(clock.Now(), clock.base());
  EXPECT_EQ(limiters.waitForBucket(bg, {"other", 1s}).waited, 0s);

  auto nextDay = base::WithDeadline(bg, midnight);
  PaceWait granted = limiters.waitForBucket(nextDay.ctx, limit);
  EXPECT_FALSE(granted.err) << granted.err.message();
  EXPECT_EQ(granted.waited, 6400s);
  const base::Time::Civil wall = clock.WallNow().UTC().ToCivil();
  EXPECT_EQ(wall.day, 15);
  EXPECT_EQ(wall.hour, 0);
  EXPECT_EQ(wall.minute, 0);
  EXPECT_EQ(wall.second, 0);
  sameDay.cancel();
  nextDay.cancel();
}

// Through the setlist.fm provider's own requests: its refusal spends the
// day's quota of its bucket, and its next call is sent at midnight.
TEST(ProviderLimitersTest, SetlistFMRefusalClosesItsBucketForTheDay) {
  constexpr std::string_view kArtist = "b10bbbfc-cf9e-42e0-be17-e2c3e1d2600d";
  std::atomic<int> answered{0};
  auto setlists = musicproviders::testing::setlistFMArtistRoute(kArtist, "setlists.json");
  setlists.respond = [&](const httpclient::testing::FakeRequest&) {
    httpclient::testing::FakeAnswer a;
    if (answered.fetch_add(1) == 0) {
      a.status = 429;
    } else {
      a.body = R"({"setlist":[{"venue":{"name":"Paradiso"}}]})";
    }
    return a;
  };
  httpclient::testing::FakeService fake({setlists},
                                        musicproviders::testing::fakeSetlistFMOptions());
  FakePaceClock clock(true);
  ProviderLimiters limiters({.clock = &clock});
  auto provider =
      musicproviders::NewSetlistFMProvider("k3y", {musicproviders::testing::useFakeSetlistFM(fake)});
  EXPECT_EQ(limiterForProvider(provider.get()), (BucketLimit{"setlistfm", 1s}));
  enrich::Input artist;
  artist.modeId = "music";
  artist.entityType = "music.artist";
  core::ExternalID id;
  id.provider = "musicbrainz.artist";
  id.externalId = std::string(kArtist);
  artist.externalIds = {id};
  auto bg = base::Context::Background();

  auto call = [&](bool wantError) {
    auto record = std::make_shared<PaceRecord>();
    auto ctx = enrich::WithRequestPacer(bg, limiters.pacerFor(provider.get(), record));
    auto got = provider->Enrich(ctx, artist);
    EXPECT_EQ(!got, wantError) << (got ? "" : got.error().message());
    EXPECT_EQ(record->requests.load(), 1);
    return record->waited();
  };
  EXPECT_EQ(call(true), 0s);
  EXPECT_EQ(limiters.waitForBucket(bg, {"other", 1s}).waited, 0s);
  EXPECT_EQ(call(false), 6400s);
  EXPECT_EQ(fake.requests().size(), 2u);
}

// A 403 pauses only a bucket whose service refuses its quota with one.
TEST(ProviderLimitersTest, ForbiddenPausesOnlyAllMusic) {
  for (const auto& [key, want] :
       std::vector<std::pair<std::string, nanoseconds>>{{"allmusic", 1s}, {"svc", 200ms}}) {
    SCOPED_TRACE(key);
    FakePaceClock clock(true);
    ProviderLimiters limiters({.clock = &clock});
    const BucketLimit limit{key, 200ms};
    auto bg = base::Context::Background();
    ASSERT_EQ(limiters.waitForBucket(bg, limit).waited, 0s);
    limiters.observe(key, 403, "");
    EXPECT_EQ(limiters.waitForBucket(bg, limit).waited, want);
  }
}

// The "acoustid" bucket's spacing follows the answers: each step's answer,
// then the wait of the next request.
TEST(ProviderLimitersTest, AdaptiveBucketFollowsTheAnswers) {
  struct Step {
    int status;
    std::string retryAfter;
    nanoseconds wantWait;
  };
  struct Case {
    std::string name;
    std::string key;
    nanoseconds override;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"refusal doubles, Retry-After when longer, answers halve to the floor",
       "acoustid",
       0s,
       {{429, "", 4s},
        {429, "30", 30s},
        {200, "", 15s},
        {200, "", 7500ms},
        {204, "", 3750ms},
        {200, "", 2s},
        {200, "", 2s}}},
      {"refusals in a row", "acoustid", 0s, {{429, "", 4s}, {429, "", 8s}, {429, "", 16s}}},
      {"Retry-After longer than the doubling", "acoustid", 0s, {{429, "120", 120s}}},
      {"unreadable or negative Retry-After only doubles",
       "acoustid",
       0s,
       {{429, "-5", 4s}, {429, "1.5", 8s}}},
      {"404 halves, other failures leave it",
       "acoustid",
       0s,
       {{429, "", 4s}, {429, "", 8s}, {404, "", 4s}, {500, "", 4s}, {404, "", 2s}}},
      {"at most 300 s",
       "acoustid",
       0s,
       // The 600 s pause holds the bucket once; the spacing is still 300 s.
       {{429, "200", 200s}, {429, "", 300s}, {429, "600", 600s}, {200, "", 150s}}},
      {"the override is the floor", "acoustid", 20ms, {{429, "", 40ms}, {200, "", 20ms}}},
      {"other buckets keep their spacing",
       "svc",
       0s,
       {{429, "", 2s}, {200, "", 2s}, {404, "", 2s}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePaceClock clock(true);
    ProviderLimiters limiters({.clock = &clock, .spacingOverride = c.override});
    const BucketLimit limit{c.key, 2s};
    auto bg = base::Context::Background();
    ASSERT_EQ(limiters.waitForBucket(bg, limit).waited, 0s);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      limiters.observe(c.key, c.steps[i].status, c.steps[i].retryAfter);
      PaceWait next = limiters.waitForBucket(bg, limit);
      EXPECT_FALSE(next.err);
      EXPECT_EQ(next.waited, c.steps[i].wantWait);
    }
  }
}

// The AcoustID interval lives in the bucket, not in the provider: after a
// refusal a provider built anew (as a registry rebuild builds it) still
// waits the backed-off interval, and answers narrow it again.
TEST(ProviderLimitersTest, RebuiltAcoustIDProviderKeepsTheBackOff) {
  std::atomic<int> answered{0};
  auto lookup = musicproviders::testing::acoustidLookupRoute("lookup.json");
  lookup.respond = [&](const httpclient::testing::FakeRequest&) {
    // The first two lookups are refused, then answered.
    httpclient::testing::FakeAnswer a;
    if (answered.fetch_add(1) < 2) {
      a.status = 429;
    } else {
      a.body = R"({"status":"ok","results":[]})";
    }
    return a;
  };
  httpclient::testing::FakeService fake({lookup}, musicproviders::testing::fakeAcoustIDOptions());
  FakePaceClock clock(true);
  ProviderLimiters limiters({.clock = &clock});
  enrich::Input track;
  track.modeId = "music";
  track.entityType = "music.track";
  track.attrs = {{"chromaprint", "AQADtEmRJEqS"}, {"duration_sec", 200}};
  auto bg = base::Context::Background();

  // One call of a freshly built provider: the wait before its request.
  auto call = [&](bool wantError) {
    auto provider = musicproviders::NewAcoustIDProvider(
        "Zq7Rk2Lm", {musicproviders::testing::useFakeAcoustID(fake)});
    auto record = std::make_shared<PaceRecord>();
    auto ctx = enrich::WithRequestPacer(bg, limiters.pacerFor(provider.get(), record));
    auto got = provider->Enrich(ctx, track);
    EXPECT_EQ(!got, wantError) << (got ? "" : got.error().message());
    EXPECT_EQ(record->requests.load(), 1);
    return record->waited();
  };
  EXPECT_EQ(call(true), 0s);   // refused: 2 s doubles to 4 s
  EXPECT_EQ(call(true), 4s);   // refused again: 8 s
  EXPECT_EQ(call(false), 8s);  // answered: 4 s
  EXPECT_EQ(call(false), 4s);  // answered: 2 s, the floor
  EXPECT_EQ(call(false), 2s);
  EXPECT_EQ(fake.requests().size(), 5u);
}

// A pause that comes while callers already sleep holds them back too: each
// queues again behind the pause, in its order and still spaced.
TEST(ProviderLimitersTest, PauseHoldsBackSleepingCallers) {
  FakePaceClock clock(false);
  ProviderLimiters limiters({.clock = &clock});
  const BucketLimit limit{"svc", 1s};
  auto bg = base::Context::Background();
  ASSERT_EQ(limiters.waitForBucket(bg, limit).waited, 0s);
  PaceWait first;
  PaceWait second;
  std::thread a([&] { first = limiters.waitForBucket(bg, limit); });
  clock.waitForSleeps(2);  // slot 1 s
  std::thread b([&] { second = limiters.waitForBucket(bg, limit); });
  clock.waitForSleeps(3);  // slot 2 s
  limiters.observe("svc", 429, "10");
  clock.advance(2s);  // both wake, see the pause and sleep again
  clock.waitForSleeps(5);
  const std::vector<nanoseconds> sleeps = clock.sleeps();
  std::vector<nanoseconds> again(sleeps.begin() + 3, sleeps.end());
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, (std::vector<nanoseconds>{10s, 11s}));
  clock.advance(9s);
  a.join();
  b.join();
  EXPECT_FALSE(first.err);
  EXPECT_FALSE(second.err);
  EXPECT_EQ(clock.sleeps().size(), 5u);  // nobody slept a third time
}

// The pacer of a provider call against a server: each request waits for the
// provider's bucket, each answer is observed for that bucket, and the
// record adds the waits up.
TEST(ProviderPacerTest, PacesRequestsAndObservesAnswers) {
  std::atomic<int> served{0};
  httpclient::testing::TestServer server([&](const httpclient::testing::ServerRequest&) {
    httpclient::testing::ServerResponse r;
    if (served.fetch_add(1) == 0) {
      r.status = 429;
      r.reason = "Too Many Requests";
      r.headers = {{"Retry-After", "7"}};
    }
    return r;
  });
  httpclient::Client client;
  httpclient::Request req;
  req.url = server.URL("/x");
  FakePaceClock clock(true);
  ProviderLimiters limiters({.clock = &clock});
  NamedProvider wikidata("wikidata");
  NamedProvider wikipedia("wikipedia");
  auto bg = base::Context::Background();

  auto record = std::make_shared<PaceRecord>();
  auto ctx = enrich::WithRequestPacer(bg, limiters.pacerFor(&wikidata, record));
  auto refused = enrich::PacedFetch(ctx, client, req, -1);  // slot 0, answered 429
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->head.status, 429);
  EXPECT_TRUE(enrich::PacedFetch(ctx, client, req, -1));  // held back 7 s
  EXPECT_EQ(record->requests.load(), 2);
  EXPECT_EQ(record->waited(), 7s);
  EXPECT_FALSE(record->waitCanceled.load());

  // Another provider of the same bucket waits one spacing after that slot.
  auto other = std::make_shared<PaceRecord>();
  auto otherCtx = enrich::WithRequestPacer(bg, limiters.pacerFor(&wikipedia, other));
  EXPECT_TRUE(enrich::PacedFetch(otherCtx, client, req, -1));
  EXPECT_EQ(other->waited(), 1s);

  // A slot past the deadline: nothing sent, the slot in the record.
  auto job = base::WithDeadline(bg, clock.Now() + 500ms);
  auto late = std::make_shared<PaceRecord>();
  auto lateCtx = enrich::WithRequestPacer(job.ctx, limiters.pacerFor(&wikidata, late));
  auto beyond = enrich::PacedFetch(lateCtx, client, req, -1);
  ASSERT_FALSE(beyond);
  EXPECT_TRUE(base::Is(beyond.error(), enrich::kErrPaceBeyondDeadline));
  EXPECT_EQ(late->requests.load(), 0);
  {
    std::lock_guard lock(late->mu);
    ASSERT_TRUE(late->beyondDeadlineSlot);
    EXPECT_EQ(*late->beyondDeadlineSlot - clock.Now(), 1s);
  }
  EXPECT_FALSE(late->waitCanceled.load());
  job.cancel();

  // A call whose context ended: cancelled, nothing sent.
  auto canceledRecord = std::make_shared<PaceRecord>();
  auto gone = base::WithCancel(bg);
  gone.cancel();
  auto goneCtx = enrich::WithRequestPacer(gone.ctx, limiters.pacerFor(&wikidata, canceledRecord));
  EXPECT_FALSE(enrich::PacedFetch(goneCtx, client, req, -1));
  EXPECT_TRUE(canceledRecord->waitCanceled.load());
  EXPECT_EQ(canceledRecord->requests.load(), 0);

  // Without a record the pacer still paces.
  auto bare = enrich::WithRequestPacer(bg, limiters.pacerFor(&wikidata, nullptr));
  const PaceTime before = clock.Now();
  EXPECT_TRUE(enrich::PacedFetch(bare, client, req, -1));
  EXPECT_EQ(clock.Now() - before, 1s);
  EXPECT_EQ(served.load(), 4);
}

// The real clock, recording the slot of every sleep.
class SlotRecordingClock final : public PaceClock {
 public:
  PaceTime Now() const override { return SystemPaceClock().Now(); }
  base::Error SleepUntil(const base::Context& ctx, PaceTime until) const override {
    {
      std::lock_guard lock(mu_);
      slots_.push_back(until);
    }
    return SystemPaceClock().SleepUntil(ctx, until);
  }
  std::vector<PaceTime> slots() const {
    std::lock_guard lock(mu_);
    return slots_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<PaceTime> slots_;  // guarded by mu_
};

// Eight threads call the Wikipedia and Wikidata providers at once, each call
// with a pacer of one set of buckets: every request the fake saw took a
// slot of the one "wikimedia" bucket, and the slots are a spacing apart.
TEST(ProviderLimitersPolitenessTest, ConcurrentWikimediaCallsShareOneSpacedBucket) {
  using wikimedia::testing::FakeRoute;
  using wikimedia::testing::FakeWikimedia;
  constexpr char kAPI[] = "/w/api.php";
  // A Wikidata film lookup of three requests; Wikipedia's requests get 404.
  FakeWikimedia fake({
      {kAPI, {{"action", "wbsearchentities"}, {"search", "Harbour"}}, "search_harbour.json"},
      {kAPI, {{"action", "wbgetentities"}, {"ids", "Q1009|Q1001"}}, "entities_harbour.json"},
      {kAPI, {{"action", "wbgetentities"}, {"ids", "Q130232|Q471839"}},
       "labels_harbour_genres.json"},
  });
  auto wikipedia = wikimedia::NewWikipediaProvider(
      {wikimedia::wikiOption([&](wikimedia::wikiProvider& p) { p = fake.provider(); })});
  auto wikidata = wikimedia::NewWikidataProvider({[&](wikimedia::wikidataProvider& p) {
    p.httpClient = FakeWikimedia::client(wikimedia::kWikidataTimeout);
    p.apiURL = fake.origin() + kAPI;
  }});
  ASSERT_EQ(limiterForProvider(wikipedia.get()).key, "wikimedia");
  ASSERT_EQ(limiterForProvider(wikidata.get()).key, "wikimedia");

  constexpr auto kSpacing = 20ms;
  SlotRecordingClock clock;
  ProviderLimiters limiters({.clock = &clock, .spacingOverride = kSpacing});
  enrich::Input in;
  in.modeId = "movies";
  in.entityType = "movies.movie";
  in.title = "Harbour";
  in.year = 1995;

  std::atomic<int64_t> slotsTaken{0};
  std::atomic<int> wikidataFound{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int call = 0; call < 3; ++call) {
        const auto& provider = (t + call) % 2 == 0 ? wikidata : wikipedia;
        auto record = std::make_shared<PaceRecord>();
        auto ctx = enrich::WithRequestPacer(base::Context::Background(),
                                            limiters.pacerFor(provider.get(), record));
        auto got = provider->Enrich(ctx, in);
        if (provider == wikidata && got && got->found) wikidataFound.fetch_add(1);
        EXPECT_FALSE(record->waitCanceled.load());
        slotsTaken.fetch_add(record->requests.load());
      }
    });
  }
  for (auto& th : threads) th.join();

  const auto requests = fake.requests();
  EXPECT_GT(wikidataFound.load(), 0);
  EXPECT_EQ(static_cast<int64_t>(requests.size()), slotsTaken.load());
  auto slots = clock.slots();
  EXPECT_EQ(static_cast<int64_t>(slots.size()), slotsTaken.load());
  std::sort(slots.begin(), slots.end());
  for (std::size_t i = 1; i < slots.size(); ++i) {
    EXPECT_GE(slots[i] - slots[i - 1], kSpacing) << "slots " << i - 1 << " and " << i;
  }

  // The gaps the fake saw: reported only, as arrival jitter under load is
  // not the pacer's doing.
  std::vector<PaceTime> arrivals;
  for (const auto& r : requests) arrivals.push_back(r.arrivedAt);
  std::sort(arrivals.begin(), arrivals.end());
  nanoseconds minGap = nanoseconds::max();
  for (std::size_t i = 1; i < arrivals.size(); ++i) minGap = std::min(minGap, arrivals[i] - arrivals[i - 1]);
  std::printf("politeness: %zu requests, smallest arrival gap %.1f ms\n", arrivals.size(),
              std::chrono::duration<double, std::milli>(minGap).count());
}

}  // namespace
}  // namespace orvane::server
