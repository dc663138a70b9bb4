/*
 * Builds and searches chains of shared, constant records: one may link to a cause or branch into
 * joined members. Identity is the record's address, so copies of an Error match each other while
 * two errors with equal text do not.
 */
#include "base/error.h"

namespace orvane::base {

namespace {
// message() returns a reference, so an empty error needs a string that outlives the call.
const std::string kEmpty;
}

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr, {}}));
}

Error Error::Wrapped(const Error& cause, std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), cause.rep_, {}}));
}

const std::string& Error::message() const { return rep_ ? rep_->message : kEmpty; }

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::repIs(const Rep* r, const Rep* target) {
  // Follows the causes in a loop and recurses only into joined members, each of which may have a
  // chain of its own.
  for (; r != nullptr; r = r->cause.get()) {
    if (r == target) return true;
    for (const auto& member : r->joined) {
      if (repIs(member.get(), target)) return true;
    }
  }
  return false;
}

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error; the walk below never compares against null.
  if (!target.rep_) return rep_ == nullptr;
  return repIs(rep_.get(), target.rep_.get());
}

Error joinErrors(std::initializer_list<Error> errs) {
  std::vector<const Error*> members;
  for (const Error& e : errs) {
    if (e) members.push_back(&e);
  }
  if (members.empty()) return Error();
  // Returned without a new record, so it still compares equal to the original.
  if (members.size() == 1) return *members.front();
  Error::Rep rep;
  for (const Error* e : members) {
    if (!rep.message.empty()) rep.message.push_back('\n');
    rep.message += e->message();
    rep.joined.push_back(e->rep_);
  }
  return Error(std::make_shared<const Error::Rep>(std::move(rep)));
}

Error wrap(const Error& err, std::string_view prefix) {
  if (!err) return Error();
  std::string msg;
  // The 2 is for the ": " between prefix and message.
  msg.reserve(prefix.size() + 2 + err.message().size());
  msg.append(prefix).append(": ").append(err.message());
  return Error::Wrapped(err, std::move(msg));
}

}  // namespace orvane::base
