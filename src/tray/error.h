// Errors as values for the tray supervisor. The tray's core builds with
// nothing but the standard library (it is cross-built for Windows, where the
// server's own libraries do not exist), so it has its own small Error and
// Result instead of base::Error.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace orvane::tray {

// An error message; empty means success.
class [[nodiscard]] Error {
 public:
  Error() = default;
  static Error New(std::string message) {
    Error e;
    e.message_ = std::move(message);
    if (e.message_.empty()) e.message_ = "unknown error";
    return e;
  }
  bool ok() const { return message_.empty(); }
  explicit operator bool() const { return !ok(); }  // true when it is an error
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) { assert(!std::get<Error>(v_).ok()); }
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& operator*() { return std::get<T>(v_); }
  const T& operator*() const { return std::get<T>(v_); }
  T* operator->() { return &std::get<T>(v_); }
  const T* operator->() const { return &std::get<T>(v_); }
  const Error& error() const { return std::get<Error>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace orvane::tray
