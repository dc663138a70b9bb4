// The figure lines the goal-checking benchmarks print: a plain figure, and
// a figure beside its goal with "met" or "MISSED"; and the small numbers
// they are made of.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scan_load.h"

namespace orvane::bench {

inline double millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}
inline double median(std::vector<double> v) { return Percentile(std::move(v), 0.5); }
// value with decimals digits after the point.
inline std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// "<label> <value>".
inline void noted(std::string_view label, std::string_view value) {
  std::printf("%-58.*s %s\n", static_cast<int>(label.size()), label.data(),
              std::string(value).c_str());
  std::fflush(stdout);
}
// "<label> <value>  (goal <goal>)  met|MISSED".
inline void verdict(std::string_view label, std::string_view value, std::string_view goal,
                    bool met) {
  std::printf("%-58.*s %s  (goal %.*s)  %s\n", static_cast<int>(label.size()), label.data(),
              std::string(value).c_str(), static_cast<int>(goal.size()), goal.data(),
              met ? "met" : "MISSED");
  std::fflush(stdout);
}

}  // namespace orvane::bench
