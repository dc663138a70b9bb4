// Decoding helper shared by the record decoders of this package: reads
// members in turn and keeps the first error.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orvane::core::internal {

// "json: <what> is not an object".
base::Error NotAnObject(std::string_view what);

class MemberReader {
 public:
  explicit MemberReader(const base::JsonObject& obj) : obj_(obj) {}

  // A plain member (text, number, boolean, time, object, raw value, list of
  // text).
  template <typename T>
  MemberReader& Read(std::string_view key, T& out) {
    if (!err_) err_ = base::ReadMember(obj_, key, out);
    return *this;
  }
  // A list of records.
  template <typename T>
  MemberReader& List(std::string_view key, std::vector<T>& out) {
    if (!err_) err_ = base::ReadMemberList(obj_, key, out);
    return *this;
  }
  // One record, or an optional record.
  template <typename T>
  MemberReader& Record(std::string_view key, T& out) {
    if (!err_) err_ = base::ReadMemberRecord(obj_, key, out);
    return *this;
  }

  const base::Error& err() const { return err_; }

 private:
  const base::JsonObject& obj_;
  base::Error err_;
};

}  // namespace orvane::core::internal
