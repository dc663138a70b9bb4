// Helpers shared by the fuzz entry points: the input as text split into
// fields, and an in-memory stream for readers that take one. Seeds are then
// plain text files with one field per line.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/storage.h"

namespace orvane::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The first n-1 fields end at a newline; the last field is the rest of the
// input, newlines included. Missing fields are empty.
inline std::vector<std::string_view> SplitFields(std::string_view in, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t nl = in.find('\n');
    if (nl == std::string_view::npos) break;
    out.push_back(in.substr(0, nl));
    in.remove_prefix(nl + 1);
  }
  out.push_back(in);
  out.resize(n);
  return out;
}

// Every line of the input, the last one without its newline.
inline std::vector<std::string_view> Lines(std::string_view in) {
  std::vector<std::string_view> out;
  while (!in.empty()) {
    size_t nl = in.find('\n');
    if (nl == std::string_view::npos) nl = in.size();
    out.push_back(in.substr(0, nl));
    in.remove_prefix(std::min(nl + 1, in.size()));
  }
  return out;
}

// The parameters an SQL statement takes: its "?" marks, or the largest
// "?N" when they are numbered.
inline size_t Placeholders(std::string_view sql) {
  size_t marks = 0, numbered = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] != '?') continue;
    size_t n = 0;
    while (i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9') {
      n = n * 10 + static_cast<size_t>(sql[++i] - '0');
    }
    if (n == 0) {
      ++marks;
    } else {
      numbered = std::max(numbered, n);
    }
  }
  return std::max(marks, numbered);
}

// A read-only stream over bytes it owns. Seeks outside the bytes are
// refused, as a file on disk refuses a seek before its start.
class MemoryStream final : public core::ReadSeekCloser {
 public:
  explicit MemoryStream(std::string_view bytes) : bytes_(bytes) {}

  base::Error Close() override { return {}; }
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ >= bytes_.size()) return std::size_t{0};
    std::size_t got = std::min(n, bytes_.size() - pos_);
    std::copy_n(bytes_.data() + pos_, got, buf);
    pos_ += got;
    return got;
  }
  base::Result<int64_t> Seek(int64_t offset, core::SeekOrigin origin) override {
    int64_t from = origin == core::SeekOrigin::kStart     ? 0
                   : origin == core::SeekOrigin::kCurrent ? static_cast<int64_t>(pos_)
                                                          : static_cast<int64_t>(bytes_.size());
    if (offset < -from || offset > INT64_MAX - from) {
      return base::Error::New("seek: invalid offset");
    }
    pos_ = static_cast<std::size_t>(from + offset);
    return static_cast<int64_t>(pos_);
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

}  // namespace orvane::fuzz
