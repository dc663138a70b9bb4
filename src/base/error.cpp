#include "base/error.h"

namespace orvane::base {

namespace {
const std::string kEmpty;
}

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr}));
}

Error Error::Wrapped(const Error& cause, std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), cause.rep_}));
}

const std::string& Error::message() const { return rep_ ? rep_->message : kEmpty; }

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  if (!target.rep_) return rep_ == nullptr;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

Error wrap(const Error& err, std::string_view prefix) {
  if (!err) return Error();
  std::string msg;
  msg.reserve(prefix.size() + 2 + err.message().size());
  msg.append(prefix).append(": ").append(err.message());
  return Error::Wrapped(err, std::move(msg));
}

}  // namespace orvane::base
