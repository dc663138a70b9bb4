// The clock of Europe/Berlin for tests of wall-clock rules: +01:00, and
// summer time +02:00 from the last Sunday of March at 01:00 UTC to the last
// Sunday of October at 01:00 UTC, in every year.
#pragma once

#include <cstdint>

#include "base/time.h"

namespace orvane::server::testing {

class BerlinZone final : public base::Zone {
 public:
  int32_t OffsetAt(int64_t unixSec) const override {
    const int64_t year = base::Time::FromUnix(unixSec).ToCivil().year;
    const int64_t start = lastSundayAtOne(year, 3);
    const int64_t end = lastSundayAtOne(year, 10);
    return unixSec >= start && unixSec < end ? 7200 : 3600;
  }

 private:
  // 01:00 UTC of the month's last Sunday (both months have 31 days).
  static int64_t lastSundayAtOne(int64_t year, int month) {
    const int weekday = base::Time::FromCivil({year, month, 31, 1, 0, 0}).Weekday();
    return base::Time::FromCivil({year, month, 31 - weekday, 1, 0, 0}).Unix();
  }
};

}  // namespace orvane::server::testing
