// Small helpers shared by the synthetic reference-data models
// (imdb_refdata, discogs_refdata): the position hash every value is drawn
// from, and number formatting without allocation.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane::bench::refdata {

// A 64-bit finaliser (splitmix64): well-spread bits from any input.
inline uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The hash of a position under a seed and a salt naming the value drawn.
inline uint64_t PositionHash(uint64_t seed, int64_t index, uint64_t salt) {
  return Mix(seed ^ Mix(static_cast<uint64_t>(index) * 0x9E3779B97F4A7C15ull ^
                        salt * 0xC2B2AE3D27D4EB4Full));
}

// A uniform value in (0, 1].
inline double Unit(uint64_t h) { return static_cast<double>((h >> 11) + 1) / 9007199254740992.0; }

inline void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

template <typename T, std::size_t N>
const T& Pick(const T (&items)[N], uint64_t h) {
  return items[h % N];
}

}  // namespace orvane::bench::refdata
