// Reading one JSON object's members into a record: the reader that keeps
// the first error of a chain of members, and the error of a record given
// another JSON value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orvane::base {

// "json: <what> is not an object".
inline Error JsonNotAnObject(std::string_view what) {
  return Error::New("json: " + std::string(what) + " is not an object");
}

// Reads the members of one object in turn and keeps the first error.
class MemberReader {
 public:
  explicit MemberReader(const JsonObject& obj) : obj_(obj) {}

  // A plain member (text, number, boolean, time, object, raw value, list of
  // text).
  template <typename T>
  MemberReader& Read(std::string_view key, T& out) {
    if (!err_) err_ = ReadMember(obj_, key, out);
    return *this;
  }
  // A list of records.
  template <typename T>
  MemberReader& List(std::string_view key, std::vector<T>& out) {
    if (!err_) err_ = ReadMemberList(obj_, key, out);
    return *this;
  }
  // One record, or an optional record.
  template <typename T>
  MemberReader& Record(std::string_view key, T& out) {
    if (!err_) err_ = ReadMemberRecord(obj_, key, out);
    return *this;
  }

  const Error& err() const { return err_; }

 private:
  const JsonObject& obj_;
  Error err_;
};

}  // namespace orvane::base
