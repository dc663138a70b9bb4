// Instants and durations in the forms the catalogue stores and the API writes.
//
// Time is a wall-clock instant with nanoseconds and the UTC offset it was read
// or made with. The default value is the zero time, 0001-01-01T00:00:00Z.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::base {

using Duration = std::chrono::nanoseconds;

class Time {
 public:
  Time() = default;  // the zero time

  static Time Now();  // current instant in UTC
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixMilli(int64_t ms);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int64_t UnixMilli() const;
  int64_t UnixNano() const;
  int32_t Nanosecond() const { return nsec_; }
  // Offset from UTC in seconds (0 for UTC).
  int32_t Offset() const { return offset_; }

  // The same instant shown in UTC / at a fixed offset.
  Time UTC() const;
  Time In(int32_t offset_sec) const;

  Time Add(Duration d) const;
  Duration Sub(const Time& other) const;
  bool Before(const Time& o) const { return Compare(o) < 0; }
  bool After(const Time& o) const { return Compare(o) > 0; }
  // Instant comparison, ignoring the offset.
  int Compare(const Time& o) const;
  bool Equal(const Time& o) const { return Compare(o) == 0; }
  // Whole seconds (drops the fraction).
  Time Truncate(Duration d) const;

  // Civil fields in the time's own offset.
  struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
  };
  Civil ToCivil() const;
  static Time FromCivil(const Civil& c, int32_t nsec = 0, int32_t offset_sec = 0);
  int Weekday() const;  // 0 = Sunday

  // "2006-01-02T15:04:05Z07:00" with no fraction.
  std::string FormatRFC3339() const;
  // "2006-01-02T15:04:05.999999999Z07:00": fraction trimmed of trailing
  // zeros and left out when zero. This is the JSON form.
  std::string FormatRFC3339Nano() const;
  // Fixed nine fractional digits: "2006-01-02T15:04:05.000000000Z07:00".
  std::string FormatRFC3339Fixed9() const;
  // Milliseconds: "2006-01-02T15:04:05.000Z07:00".
  std::string FormatRFC3339Milli() const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_ && a.offset_ == b.offset_;
  }

 private:
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroSec;                           // seconds since the Unix epoch (UTC)
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// The three stored text forms, always printed in UTC:
//   seconds:  2024-05-01T10:20:30Z
//   nine:     2024-05-01T10:20:30.000000000Z
//   trimmed:  2024-05-01T10:20:30.5Z
std::string FormatSecondsTime(const Time& t);
std::string FormatNineTime(const Time& t);
std::string FormatTrimmedTime(const Time& t);

// Parses RFC 3339 text with any fraction length (or none) and a Z or ±hh:mm
// zone. The result keeps the offset read.
Result<Time> ParseRFC3339(std::string_view s);
// Accepts only text with exactly nine fractional digits.
Result<Time> ParseRFC3339Nine(std::string_view s);

// A time zone: the offset from UTC in force at each instant. A Time
// carries only a fixed offset; a Zone says which offset applies where, so
// that wall-clock rules (a nightly window, "that day at 03:00") stay right
// across a daylight-saving change. Implementations are safe from any thread.
class Zone {
 public:
  virtual ~Zone() = default;
  // Seconds east of UTC in force at the instant unixSec.
  virtual int32_t OffsetAt(int64_t unixSec) const = 0;
};

// The process's own zone as the C library knows it (localtime_r and its
// tm_gmtoff; UTC where the library cannot tell). Stateless.
const Zone& LocalZone();

// One offset at every instant.
class FixedZone final : public Zone {
 public:
  explicit FixedZone(int32_t offsetSec) : offset_(offsetSec) {}
  int32_t OffsetAt(int64_t) const override { return offset_; }

 private:
  const int32_t offset_;
};

// The instant t shown at the offset the zone has then.
Time InZone(const Time& t, const Zone& zone);
// The instant of a civil date and time on the zone's clock, shown in the
// zone. A time the clock skips (spring forward) is moved forward by the
// length of the gap; a time the clock shows twice (fall back) takes the
// earlier instant. Fields out of range are normalised as FromCivil does.
Time CivilInZone(const Time::Civil& c, const Zone& zone, int32_t nsec = 0);

// Durations printed in the compact form: "10m0s", "8s", "1.5s", "1h0m0s",
// "250ms", "0s".
std::string FormatDuration(Duration d);

}  // namespace orvane::base
