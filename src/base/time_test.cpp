/*
 * Pins down how instants, durations and zones print, parse and compute. Formatting is checked
 * twice: against a plain fmt rendering over random instants, and against literal texts for chosen
 * ones. Parsed, computed and zoned times are mostly read back through the formatters, so a break
 * in a formatter can fail those tests too. The zone tests use a small zone with two known changes
 * in 2026, which keeps them independent of the machine's own zone, apart from one bound on the
 * local offset.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <string>

namespace orvane::base {
namespace {

// The formatting written with fmt alone, as it was: fraction 0 none, 1
// trimmed, 2 nine digits, 3 milliseconds.
std::string oldFormat(const Time& t, int frac) {
  // The fields are already in the offset t carries, so that offset is only printed at the end and
  // not applied again.
  Time::Civil c = t.ToCivil();
  std::string out;
  // Four-digit padding holds only for years 0 to 9999: year 1 prints as "0001", while 10400 and
  // negative years print at their natural width.
  if (c.year >= 0 && c.year <= 9999) {
    fmt::format_to(std::back_inserter(out), "{:04d}", c.year);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", c.year);
  }
  fmt::format_to(std::back_inserter(out), "-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.month, c.day,
                 c.hour, c.minute, c.second);
  const int32_t ns = t.Nanosecond();
  if (frac == 2) fmt::format_to(std::back_inserter(out), ".{:09d}", ns);
  if (frac == 3) fmt::format_to(std::back_inserter(out), ".{:03d}", ns / 1'000'000);
  if (frac == 1 && ns != 0) {
    // Padding to nine digits first keeps the leading zeros: 120'000 ns becomes "000120000" and is
    // trimmed to "00012". Since ns is not zero here, at least one digit is left.
    std::string digits = fmt::format("{:09d}", ns);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out.push_back('.');
    out += digits;
  }
  const int32_t off = t.Offset();
  if (off == 0) {
    out.push_back('Z');
  } else {
    // The sign is taken off before dividing so that it appears once: -19800 gives 19800, then 5
    // hours and 330 % 60 = 30 minutes, printed as "-05:30".
    int32_t a = off < 0 ? -off : off;
    fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600,
                   (a / 60) % 60);
  }
  return out;
}

// Every format gives the text the fmt formatting gave, across years from
// the first to past 9999 and before it, fractions with and without
// trailing zeros, and offsets either side.
TEST(TimeTest, FormatsAsTheFmtFormattingDid) {
  // The fixed seed repeats the same sequence for a given standard library, so a failure can be run
  // again.
  std::mt19937_64 rng(7);
  const int64_t lo = Time::FromCivil({1, 1, 1, 0, 0, 0}).Unix();
  const int64_t hi = Time::FromCivil({10400, 12, 31, 23, 59, 59}).Unix();
  // The lower bound lies 800 days before year 1, so the range takes in year 0 and a few negative
  // years.
  std::uniform_int_distribution<int64_t> secs(lo - 86400 * 800, hi);
  const int32_t fractions[] = {0, 1, 10, 500'000'000, 123'456'789, 999'999'999, 120'000, 5};
  const int32_t offsets[] = {0, 3600, -(5 * 3600 + 1800), 14 * 3600, -12 * 3600 - 45 * 60};
  for (int i = 0; i < 20000; ++i) {
    // The fraction changes on each pass and the offset after every eight, so 40 passes cover all 8
    // x 5 pairs, and 20000 passes meet each pair 500 times.
    const Time t = Time::FromUnix(secs(rng), fractions[i % 8]).In(offsets[(i / 8) % 5]);
    SCOPED_TRACE(oldFormat(t, 2));
    EXPECT_EQ(t.FormatRFC3339(), oldFormat(t, 0));
    EXPECT_EQ(t.FormatRFC3339Nano(), oldFormat(t, 1));
    EXPECT_EQ(t.FormatRFC3339Fixed9(), oldFormat(t, 2));
    EXPECT_EQ(t.FormatRFC3339Milli(), oldFormat(t, 3));
    // One bad instant is enough to diagnose; going on could print thousands of similar failures.
    if (HasFailure()) return;
  }
}

TEST(TimeTest, ZeroTime) {
  Time t;
  EXPECT_TRUE(t.IsZero());
  EXPECT_EQ(t.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(Time::Now().IsZero());
}

TEST(TimeTest, StoredForms) {
  Time whole = Time::FromCivil({2024, 5, 1, 10, 20, 30});
  EXPECT_EQ(FormatSecondsTime(whole), "2024-05-01T10:20:30Z");
  EXPECT_EQ(FormatNineTime(whole), "2024-05-01T10:20:30.000000000Z");
  EXPECT_EQ(FormatTrimmedTime(whole), "2024-05-01T10:20:30Z");

  Time half = Time::FromCivil({2024, 5, 1, 10, 20, 30}, 500'000'000);
  EXPECT_EQ(FormatTrimmedTime(half), "2024-05-01T10:20:30.5Z");
  EXPECT_EQ(FormatNineTime(half), "2024-05-01T10:20:30.500000000Z");
  // The seconds form cuts the fraction and does not round: 30.5 stays at 30.
  EXPECT_EQ(FormatSecondsTime(half), "2024-05-01T10:20:30Z");
  EXPECT_EQ(half.FormatRFC3339Milli(), "2024-05-01T10:20:30.500Z");

  // Stored forms are always UTC, whatever offset the value carries.
  EXPECT_EQ(FormatSecondsTime(whole.In(2 * 3600)), "2024-05-01T10:20:30Z");
  EXPECT_EQ(whole.In(2 * 3600).FormatRFC3339(), "2024-05-01T12:20:30+02:00");
  EXPECT_EQ(whole.In(-(5 * 3600 + 1800)).FormatRFC3339(), "2024-05-01T04:50:30-05:30");
}

TEST(TimeTest, ParseAcceptsAnyFractionAndOffsets) {
  struct Case {
    const char* in;
    const char* utc9;
  };
  // Each text is compared after conversion to UTC. A tenth fraction digit is cut, so .1234567891
  // reads as .123456789. The offset is subtracted: 12:20:30+02:00 is 10:20:30Z, and 00:30:00-01:00
  // is 01:30:00Z.
  const Case cases[] = {
      {"2024-05-01T10:20:30Z", "2024-05-01T10:20:30.000000000Z"},
      {"2024-05-01T10:20:30.5Z", "2024-05-01T10:20:30.500000000Z"},
      {"2024-05-01T10:20:30.123456789Z", "2024-05-01T10:20:30.123456789Z"},
      {"2024-05-01T10:20:30.1234567891Z", "2024-05-01T10:20:30.123456789Z"},
      {"2024-05-01T12:20:30+02:00", "2024-05-01T10:20:30.000000000Z"},
      {"2024-01-01T00:30:00-01:00", "2024-01-01T01:30:00.000000000Z"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59.000000000Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000000000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    // The assertion must come before the dereference below, as a failed parse holds no Time.
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(FormatNineTime(*t), c.utc9);
  }
  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  EXPECT_TRUE(zero->IsZero());
  auto off = ParseRFC3339("2024-05-01T12:20:30+02:00");
  EXPECT_EQ(off->FormatRFC3339Nano(), "2024-05-01T12:20:30+02:00");
}

TEST(TimeTest, ParseRejects) {
  // Apart from the empty text, the entries break one rule each: no time, a space for the T, no
  // zone, month 13, 29 February in a common year, hour 24, a dot without digits, trailing text,
  // and a zone without its colon.
  const char* bad[] = {"",
                       "2024-05-01",
                       "2024-05-01 10:20:30Z",
                       "2024-05-01T10:20:30",
                       "2024-13-01T10:20:30Z",
                       "2023-02-29T10:20:30Z",
                       "2024-05-01T24:00:00Z",
                       "2024-05-01T10:20:30.Z",
                       "2024-05-01T10:20:30Zjunk",
                       "2024-05-01T10:20:30+0200"};
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(ParseRFC3339(b));
  }
  EXPECT_TRUE(ParseRFC3339Nine("2024-05-01T10:20:30.000000000Z"));
  EXPECT_FALSE(ParseRFC3339Nine("2024-05-01T10:20:30.5Z"));
  EXPECT_FALSE(ParseRFC3339Nine("2024-05-01T10:20:30Z"));
}

TEST(TimeTest, ArithmeticAndOrder) {
  // 59.9 s plus 0.2 s is 60.1 s, so the carry runs through minute, hour, day, month and year.
  Time a = Time::FromCivil({2024, 12, 31, 23, 59, 59}, 900'000'000);
  Time b = a.Add(std::chrono::milliseconds(200));
  EXPECT_EQ(FormatTrimmedTime(b), "2025-01-01T00:00:00.1Z");
  EXPECT_TRUE(a.Before(b));
  EXPECT_EQ(b.Sub(a), std::chrono::milliseconds(200));
  // Equal compares instants only. The == operator would say false here, because it compares the
  // offset as well.
  EXPECT_TRUE(a.In(3600).Equal(a));
  // The fraction counts forward from the second, also before the epoch: -1 s plus 0.5 s is half a
  // second before 1970.
  Time before_epoch = Time::FromUnix(-1, 500'000'000);
  EXPECT_EQ(FormatTrimmedTime(before_epoch), "1969-12-31T23:59:59.5Z");
  // 1 January 1970 was a Thursday, which is 4 when Sunday is 0.
  EXPECT_EQ(Time::FromUnix(0).Weekday(), 4);
  EXPECT_EQ(FormatSecondsTime(Time::FromUnixMilli(1'700'000'000'123)), "2023-11-14T22:13:20Z");
}

// Far instants saturate instead of wrapping: a difference beyond the
// nanosecond range is the largest (or smallest) duration, and sums, civil
// dates and the Unix forms stay in range with their sign.
TEST(TimeTest, ArithmeticSaturates) {
  using std::chrono::nanoseconds;
  // A 64-bit count of nanoseconds spans about 292 years either way, so the 374 years from 2026 to
  // 2400 do not fit, while a single year gives an exact result.
  constexpr nanoseconds kMax = nanoseconds::max();
  constexpr nanoseconds kMin = nanoseconds::min();
  const Time now = Time::FromCivil({2026, 12, 30, 12, 0, 0});
  struct Case {
    const char* name;
    Time later;
    Time earlier;
    nanoseconds want;
  };
  const Case cases[] = {
      {"year 2400 from 2026", Time::FromCivil({2400, 12, 30, 12, 5, 0}), now, kMax},
      {"year 1013 from 2026", Time::FromCivil({1013, 1, 1, 0, 0, 0}), now, kMin},
      {"the zero time from now", Time(), now, kMin},
      {"a year apart", Time::FromCivil({2027, 12, 30, 12, 0, 0}), now,
       std::chrono::hours(24 * 365)},
      {"far apart both ways", Time::FromCivil({9999, 12, 31, 23, 59, 59}), Time(), kMax},
      {"the largest civil year", Time::FromCivil({INT64_MAX, 1, 1, 0, 0, 0}),
       Time::FromCivil({INT64_MIN, 1, 1, 0, 0, 0}), kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.later.Sub(c.earlier), c.want);
  }
  // The largest duration on the largest time stays the largest time, and
  // the order holds.
  const Time far = Time::FromCivil({INT64_MAX, 12, 31, 23, 59, 59});
  // Both arguments are at their maximum, so the nanoseconds cannot carry into the seconds either.
  const Time last = Time::FromUnix(INT64_MAX, INT64_MAX);
  EXPECT_TRUE(last.Add(kMax).Equal(last));
  // The largest civil date must lie below the very last instant: adding to it still has to give a
  // strictly later time, whereas last cannot move.
  EXPECT_TRUE(far.Add(kMax).After(far));
  EXPECT_FALSE(last.Add(kMax).Before(far));
  const Time early = Time::FromCivil({INT64_MIN, 1, 1, 0, 0, 0});
  // The low end is held to less: the result may stay put or go earlier, but it must not wrap round
  // to a later time.
  EXPECT_FALSE(early.Add(kMin).After(early));
  EXPECT_TRUE(early.Before(far));
  EXPECT_EQ(far.UnixNano(), INT64_MAX);
  EXPECT_EQ(early.UnixNano(), INT64_MIN);
  EXPECT_EQ(far.UnixMilli(), INT64_MAX);
  EXPECT_EQ(Time::FromUnix(INT64_MIN).Add(kMin).Compare(Time::FromUnix(INT64_MIN)), 0);
  // Out-of-range civil fields are carried into the next ones.
  EXPECT_EQ(FormatSecondsTime(Time::FromCivil({2024, 13, 1, 0, 0, 0})), "2025-01-01T00:00:00Z");
  // Month 15 of 2024 is twelve months plus three, hence March 2025; month 0 in the next check is
  // the month before January.
  EXPECT_EQ(FormatSecondsTime(Time::FromCivil({2024, 15, 1, 0, 0, 0})), "2025-03-01T00:00:00Z");
  EXPECT_EQ(FormatSecondsTime(Time::FromCivil({2024, 0, 1, 0, 0, 0})), "2023-12-01T00:00:00Z");
  // Day 0 of March is 29 February in the leap year 2024, and hour 24 then moves it on to 1 March.
  EXPECT_EQ(FormatSecondsTime(Time::FromCivil({2024, 3, 0, 24, 0, 0})), "2024-03-01T00:00:00Z");
  // Truncation far from the epoch keeps whole seconds.
  const Time y2400 = Time::FromCivil({2400, 1, 1, 0, 0, 7}, 250'000'000);
  // The year 2400 is some 430 years after the epoch, more than a nanosecond count can hold, so
  // truncation has to work without one.
  EXPECT_EQ(FormatTrimmedTime(y2400.Truncate(std::chrono::seconds(1))), "2400-01-01T00:00:07Z");
}

TEST(TimeTest, DurationForms) {
  using namespace std::chrono_literals;
  struct Case {
    Duration d;
    const char* want;
  };
  // Below a second, one unit carries the fraction (1500us is "1.5ms"). From a minute up, the
  // smaller units are written even when zero ("1h0m0s"), and the fraction stays with the seconds
  // ("1m1.01s").
  const Case cases[] = {
      {0s, "0s"},
      {8s, "8s"},
      {1500ms, "1.5s"},
      {10min, "10m0s"},
      {1h, "1h0m0s"},
      {90min + 5s, "1h30m5s"},
      {250ms, "250ms"},
      {1500us, "1.5ms"},
      {999ns, "999ns"},
      {-8s, "-8s"},
      {61s + 10ms, "1m1.01s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

// Central European rules for one year: +01:00, summer time +02:00 from
// 2026-03-29T01:00Z to 2026-10-25T01:00Z.
class SummerTimeZone final : public Zone {
 public:
  int32_t OffsetAt(int64_t unixSec) const override {
    static const int64_t kStart = Time::FromCivil({2026, 3, 29, 1, 0, 0}).Unix();
    static const int64_t kEnd = Time::FromCivil({2026, 10, 25, 1, 0, 0}).Unix();
    // The start belongs to summer time and the end does not, so the second at kStart already gives
    // 7200 and the one at kEnd gives 3600 again.
    return unixSec >= kStart && unixSec < kEnd ? 7200 : 3600;
  }
};

TEST(ZoneTest, InstantsShownInTheZone) {
  SummerTimeZone z;
  // This is the last winter second; one second later the clock shows 03:00:00, never 02:00:00.
  EXPECT_EQ(InZone(Time::FromCivil({2026, 3, 29, 0, 59, 59}), z).FormatRFC3339(),
            "2026-03-29T01:59:59+01:00");
  EXPECT_EQ(InZone(Time::FromCivil({2026, 3, 29, 1, 0, 0}), z).FormatRFC3339(),
            "2026-03-29T03:00:00+02:00");
  EXPECT_EQ(InZone(Time::FromCivil({2026, 10, 25, 1, 0, 0}), z).FormatRFC3339(),
            "2026-10-25T02:00:00+01:00");
  EXPECT_EQ(InZone(Time::FromCivil({2026, 7, 1, 12, 0, 0}), FixedZone(-18000)).FormatRFC3339(),
            "2026-07-01T07:00:00-05:00");
  // The process's zone answers some offset for any instant.
  const int32_t off = LocalZone().OffsetAt(Time::Now().Unix());
  // 14 hours is the widest offset civil zones use, so the check holds wherever the test runs.
  EXPECT_LE(off < 0 ? -off : off, 14 * 3600);
}

TEST(ZoneTest, CivilTimesAroundChanges) {
  SummerTimeZone z;
  struct Case {
    const char* name;
    Time::Civil civil;
    const char* want;
  } cases[] = {
      {"winter", {2026, 1, 15, 3, 0, 0}, "2026-01-15T03:00:00+01:00"},
      {"summer", {2026, 7, 15, 3, 0, 0}, "2026-07-15T03:00:00+02:00"},
      {"start of spring day", {2026, 3, 29, 0, 0, 0}, "2026-03-29T00:00:00+01:00"},
      {"just before the gap", {2026, 3, 29, 1, 59, 59}, "2026-03-29T01:59:59+01:00"},
      // 02:00 to 03:00 does not exist that night: moved on by the hour.
      {"in the gap", {2026, 3, 29, 2, 30, 0}, "2026-03-29T03:30:00+02:00"},
      {"gap start", {2026, 3, 29, 2, 0, 0}, "2026-03-29T03:00:00+02:00"},
      {"after the gap", {2026, 3, 29, 3, 0, 0}, "2026-03-29T03:00:00+02:00"},
      // 02:00 to 03:00 happens twice in October: the first one.
      {"ambiguous", {2026, 10, 25, 2, 30, 0}, "2026-10-25T02:30:00+02:00"},
      {"after the repeat", {2026, 10, 25, 3, 0, 0}, "2026-10-25T03:00:00+01:00"},
      {"day after the change", {2026, 10, 26, 3, 0, 0}, "2026-10-26T03:00:00+01:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the gap, 02:30 read at +01:00 is 01:30Z, when summer time is already on, so it shows as
    // 03:30+02:00. For the repeat, 02:30 is either 00:30Z at +02:00 or 01:30Z at +01:00, and the
    // earlier one is expected.
    EXPECT_EQ(CivilInZone(c.civil, z).FormatRFC3339(), c.want);
  }
  EXPECT_EQ(CivilInZone({2026, 1, 15, 3, 0, 0}, z, 500'000'000).FormatRFC3339Nano(),
            "2026-01-15T03:00:00.5+01:00");
  EXPECT_EQ(CivilInZone({2026, 1, 15, 3, 0, 0}, FixedZone(0)).FormatRFC3339(),
            "2026-01-15T03:00:00Z");
}

}  // namespace
}  // namespace orvane::base
