#include "base/time.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "base/format.h"

namespace orvane::base {

namespace {

constexpr int64_t kNanosPerSec = 1'000'000'000;

// The seconds a Time holds stay within these bounds (about 146 billion years
// either side of 1970): arithmetic past them saturates, and no sum or product
// of the civil conversions overflows inside them.
constexpr int64_t kMaxSec = int64_t{1} << 62;
constexpr int64_t kMinSec = -kMaxSec;
// Civil years are clamped to this many either side of year 0 before they are
// converted, which keeps their seconds inside the bounds above.
constexpr int64_t kMaxCivilYear = 100'000'000'000;

int64_t clampSec(__int128 sec) {
  return static_cast<int64_t>(std::clamp<__int128>(sec, kMinSec, kMaxSec));
}

int64_t clampInt64(__int128 v) {
  return static_cast<int64_t>(std::clamp<__int128>(v, std::numeric_limits<int64_t>::min(),
                                                   std::numeric_limits<int64_t>::max()));
}

// Days since 1970-01-01 of a proleptic Gregorian civil date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

enum class Fraction { kNone, kTrimmed, kFixed9, kMilli };

// Appends v (0 <= v < 10^width) as width decimal digits, zero-padded.
void appendDigits(std::string& out, int64_t v, int width) {
  char buf[10];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// Appends a civil field as two digits, or as many as it has past 99.
void appendTwo(std::string& out, int v) {
  if (v >= 0 && v <= 99) {
    appendDigits(out, v, 2);
  } else {
    fmt::format_to(std::back_inserter(out), "{:02d}", v);
  }
}

std::string Format(const Time& t, Fraction frac) {
  Time::Civil c = t.ToCivil();
  std::string out;
  out.reserve(36);
  if (c.year >= 0 && c.year <= 9999) {
    appendDigits(out, c.year, 4);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", c.year);
  }
  out.push_back('-');
  appendTwo(out, c.month);
  out.push_back('-');
  appendTwo(out, c.day);
  out.push_back('T');
  appendTwo(out, c.hour);
  out.push_back(':');
  appendTwo(out, c.minute);
  out.push_back(':');
  appendTwo(out, c.second);
  const int32_t ns = t.Nanosecond();
  const bool nsInRange = ns >= 0 && ns <= 999'999'999;
  switch (frac) {
    case Fraction::kNone:
      break;
    case Fraction::kFixed9:
      if (nsInRange) {
        out.push_back('.');
        appendDigits(out, ns, 9);
      } else {
        fmt::format_to(std::back_inserter(out), ".{:09d}", ns);
      }
      break;
    case Fraction::kMilli:
      fmt::format_to(std::back_inserter(out), ".{:03d}", ns / 1'000'000);
      break;
    case Fraction::kTrimmed:
      if (ns != 0) {
        std::string digits;
        if (nsInRange) {
          appendDigits(digits, ns, 9);
        } else {
          digits = fmt::format("{:09d}", ns);
        }
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        out.push_back('.');
        out += digits;
      }
      break;
  }
  const int32_t off = t.Offset();
  if (off == 0) {
    out.push_back('Z');
  } else {
    int32_t a = off < 0 ? -off : off;
    fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600,
                   (a / 60) % 60);
  }
  return out;
}

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

int DaysIn(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

// Parses "YYYY-MM-DDTHH:MM:SS[.frac](Z|±hh:mm)". When nine is set the
// fraction must have exactly nine digits.
Result<Time> Parse(std::string_view s, bool nine) {
  auto fail = [&] { return errorf("parsing time {} as RFC 3339: invalid syntax", Quote(s)); };
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' ||
      !Digits(s, 17, 2, second)) {
    return fail();
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return errorf("parsing time {}: field out of range", Quote(s));
  }
  std::size_t pos = 19;
  int32_t nsec = 0;
  std::size_t frac_digits = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (frac_digits < 9) nsec += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++frac_digits;
      ++pos;
    }
    if (frac_digits == 0) return fail();
  }
  if (nine && frac_digits != 9) return fail();
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return fail();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail();
  }
  if (pos != s.size()) return fail();
  return Time::FromCivil({year, month, day, hour, minute, second}, nsec, offset);
}

}  // namespace

Time Time::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return FromUnix(0, ns);
}

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  Time t;
  const int64_t carry = FloorDiv(nsec, kNanosPerSec);
  nsec -= carry * kNanosPerSec;
  const __int128 total = static_cast<__int128>(sec) + carry;
  t.sec_ = clampSec(total);
  // A saturated time sits exactly on its bound.
  t.nsec_ = t.sec_ == total ? static_cast<int32_t>(nsec) : 0;
  t.offset_ = 0;
  return t;
}

Time Time::FromUnixMilli(int64_t ms) { return FromUnix(0, 0).Add(std::chrono::milliseconds(ms)); }

int64_t Time::UnixMilli() const {
  return clampInt64(static_cast<__int128>(sec_) * 1000 + nsec_ / 1'000'000);
}
int64_t Time::UnixNano() const {
  return clampInt64(static_cast<__int128>(sec_) * kNanosPerSec + nsec_);
}

Time Time::UTC() const {
  Time t = *this;
  t.offset_ = 0;
  return t;
}

Time Time::In(int32_t offset_sec) const {
  Time t = *this;
  t.offset_ = offset_sec;
  return t;
}

Time Time::Add(Duration d) const {
  int64_t n = d.count();
  Time t = FromUnix(sec_ + n / kNanosPerSec, nsec_ + n % kNanosPerSec);
  t.offset_ = offset_;
  return t;
}

Duration Time::Sub(const Time& o) const {
  const __int128 d = (static_cast<__int128>(sec_) - o.sec_) * kNanosPerSec + (nsec_ - o.nsec_);
  return Duration(clampInt64(d));
}

int Time::Compare(const Time& o) const {
  if (sec_ != o.sec_) return sec_ < o.sec_ ? -1 : 1;
  if (nsec_ != o.nsec_) return nsec_ < o.nsec_ ? -1 : 1;
  return 0;
}

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  const __int128 total = static_cast<__int128>(sec_) * kNanosPerSec + nsec_;
  __int128 rem = total % d.count();
  if (rem < 0) rem += d.count();
  return Add(Duration(-static_cast<int64_t>(rem)));
}

Time::Civil Time::ToCivil() const {
  int64_t local = sec_ + offset_;
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>((secs / 60) % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

Time Time::FromCivil(const Civil& c, int32_t nsec, int32_t offset_sec) {
  const int64_t year = std::clamp<int64_t>(c.year, -kMaxCivilYear, kMaxCivilYear);
  // Months and days out of range are normalised; far out of range they
  // only saturate.
  const int month = std::clamp(c.month, -1'000'000, 1'000'000);
  const int day = std::clamp(c.day, -1'000'000'000, 1'000'000'000);
  const int64_t years = FloorDiv(month - 1, 12);
  const int64_t days =
      DaysFromCivil(year + years, static_cast<int>(month - 1 - years * 12) + 1, 1) + (day - 1);
  const __int128 sec = static_cast<__int128>(days) * 86400 + static_cast<int64_t>(c.hour) * 3600 +
                       static_cast<int64_t>(c.minute) * 60 + c.second - offset_sec;
  Time t = FromUnix(clampSec(sec), nsec);
  t.offset_ = offset_sec;
  return t;
}

int Time::Weekday() const {
  int64_t days = FloorDiv(sec_ + offset_, 86400);
  int64_t w = (days + 4) % 7;  // 1970-01-01 was a Thursday
  return static_cast<int>(w < 0 ? w + 7 : w);
}

std::string Time::FormatRFC3339() const { return Format(*this, Fraction::kNone); }
std::string Time::FormatRFC3339Nano() const { return Format(*this, Fraction::kTrimmed); }
std::string Time::FormatRFC3339Fixed9() const { return Format(*this, Fraction::kFixed9); }
std::string Time::FormatRFC3339Milli() const { return Format(*this, Fraction::kMilli); }

std::string FormatSecondsTime(const Time& t) { return t.UTC().FormatRFC3339(); }
std::string FormatNineTime(const Time& t) { return t.UTC().FormatRFC3339Fixed9(); }
std::string FormatTrimmedTime(const Time& t) { return t.UTC().FormatRFC3339Nano(); }

Result<Time> ParseRFC3339(std::string_view s) { return Parse(s, false); }
Result<Time> ParseRFC3339Nine(std::string_view s) { return Parse(s, true); }

namespace {

class SystemLocalZone final : public Zone {
 public:
  int32_t OffsetAt(int64_t unixSec) const override {
    const time_t sec = static_cast<time_t>(unixSec);
    struct tm tm {};
    if (localtime_r(&sec, &tm) == nullptr) return 0;
    return static_cast<int32_t>(tm.tm_gmtoff);
  }
};

}  // namespace

const Zone& LocalZone() {
  // Stateless: every call reads the C library's zone afresh.
  static const SystemLocalZone zone;
  return zone;
}

Time InZone(const Time& t, const Zone& zone) { return t.In(zone.OffsetAt(t.Unix())); }

Time CivilInZone(const Time::Civil& c, const Zone& zone, int32_t nsec) {
  // The civil time read as if it were UTC; the instant is this less the
  // offset in force then. Around a change the offsets of a day before and a
  // day after are the two candidates (changes are far more than two days
  // apart in every real zone).
  const int64_t local = Time::FromCivil(c).Unix();
  const int32_t before = zone.OffsetAt(local - 86400);
  const int32_t candidates[] = {before, zone.OffsetAt(local), zone.OffsetAt(local + 86400)};
  bool found = false;
  int64_t best = 0;
  for (int32_t off : candidates) {
    const int64_t u = local - off;
    if (zone.OffsetAt(u) != off) continue;
    if (!found || u < best) best = u;
    found = true;
  }
  // In a gap no offset fits: reading the time with the offset from before
  // the change lands as far past the change as the time lies in the gap.
  if (!found) best = local - before;
  return InZone(Time::FromUnix(best, nsec), zone);
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Work in unsigned to survive the most negative value.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  auto frac = [](uint64_t v, int prec) {
    // v split into integer part and a fraction of `prec` digits, trimmed.
    uint64_t div = 1;
    for (int i = 0; i < prec; ++i) div *= 10;
    std::string s = std::to_string(v / div);
    uint64_t f = v % div;
    if (f != 0) {
      std::string digits = fmt::format("{:0{}d}", f, prec);
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      s += "." + digits;
    }
    return s;
  };
  if (u < 1'000'000'000ULL) {
    // Below one second: ns, µs or ms with a fraction.
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = frac(u, 3) + "\u00b5s";
    } else {
      out = frac(u, 6) + "ms";
    }
  } else {
    uint64_t secs_total = u / 1'000'000'000ULL;
    uint64_t nanos = u % 1'000'000'000ULL;
    uint64_t hours = secs_total / 3600;
    uint64_t mins = (secs_total / 60) % 60;
    uint64_t secs = secs_total % 60;
    std::string sec_text = frac(secs * 1'000'000'000ULL + nanos, 9) + "s";
    if (hours > 0) {
      out = std::to_string(hours) + "h" + std::to_string(mins) + "m" + sec_text;
    } else if (secs_total >= 60) {
      out = std::to_string(mins) + "m" + sec_text;
    } else {
      out = sec_text;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace orvane::base
