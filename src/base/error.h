// Error values and Result<T>: the one way failures travel between packages.
//
// An Error is either empty (success) or carries a message, an optional cause
// and an identity. Wrapping keeps the identity of every error in the chain, so
// callers ask Is(err, kErrNoRows) through any number of prefixes and never
// compare message text.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace orvane::base {

class [[nodiscard]] Error {
 public:
  // The empty error: success.
  Error() = default;

  // A fresh error with its own identity.
  static Error New(std::string message);
  // A named constant: the identity callers test with Is(). Make each sentinel
  // once (a namespace-scope const) and compare against that object.
  static Error Sentinel(std::string message) { return New(std::move(message)); }
  // An error whose message is exactly `message` and whose cause is `cause`;
  // the message usually contains the cause's text (fmt's "%w").
  static Error Wrapped(const Error& cause, std::string message);

  // True when this holds a failure.
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full message, "" for success.
  const std::string& message() const;
  // The wrapped cause, empty when none.
  Error cause() const;

  // True when `target` is this error or any error in its cause chain.
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  friend Error joinErrors(std::initializer_list<Error> errs);
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
    // The members of a joined error (joinErrors); empty otherwise.
    std::vector<std::shared_ptr<const Rep>> joined;
  };
  static bool repIs(const Rep* r, const Rep* target);
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// "prefix: cause"; an empty err stays empty.
Error wrap(const Error& err, std::string_view prefix);

// Several failures as one: the messages of the members that are errors,
// each on its own line, in order; Is() matches any member. Members that are
// no error are left out: none gives the empty error, a single one is
// returned as it is.
Error joinErrors(std::initializer_list<Error> errs);

// A new error from a fmt format string.
template <typename... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// A new error whose text is formatted and whose cause is `cause` (Go's %w):
// the format must contain the cause's message where it belongs, e.g.
// wrapf(err, "open {}: {}", path, err.message()).
template <typename... Args>
Error wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  if (!cause) return Error();
  return Error::Wrapped(cause, fmt::format(f, std::forward<Args>(args)...));
}

// A value or an error. Converts to true when it holds a value (like
// std::optional); note that Error converts to true when it holds a failure.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {     // NOLINT: implicit by design
    if (!err_) err_ = Error::New("result: empty error");
  }
  template <typename U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
           !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
      Result(U&& v)
      : value_(T(std::forward<U>(v))) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Error& error() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T value_or(T fallback) const& { return value_ ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace orvane::base

template <>
struct fmt::formatter<orvane::base::Error> : fmt::formatter<std::string_view> {
  auto format(const orvane::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(
        e ? std::string_view(e.message()) : std::string_view("<nil>"), ctx);
  }
};
