/*
 * Lets open responses be cut off midway: a RevocableWriter registers with the OpenStreams it is
 * given for as long as it lives, End marks those whose caller matches, and a marked writer aborts
 * its response at the next write.
 */
#include "server/access/open_streams.h"

#include <algorithm>
#include <utility>

namespace orvane::server::access {

using http::CallerIdentity;
using http::CallerMatch;

namespace {

const base::Error kErrAccessEnded = base::Error::New("stream: the caller's access was ended");

}  // namespace

RevocableWriter::RevocableWriter(ResponseWriter& inner, OpenStreams* streams, CallerIdentity who)
    : inner_(inner), streams_(streams), who_(std::move(who)) {
  if (streams_ != nullptr) streams_->add(this);
}

RevocableWriter::~RevocableWriter() {
  if (streams_ != nullptr) streams_->remove(this);
}

base::Error RevocableWriter::refuse() {
  inner_.Abort();
  return kErrAccessEnded;
}

base::Error RevocableWriter::Write(std::string_view data) {
  if (revoked()) return refuse();
  return inner_.Write(data);
}

base::Error RevocableWriter::SendFile(int fd, int64_t offset, int64_t length) {
  do {
    // Tested before each step, so a transfer revoked midway sends at most the step already begun.
    // A length of zero still makes one call.
    if (revoked()) return refuse();
    const int64_t step = std::min(length, kSendFileStep);
    if (auto err = inner_.SendFile(fd, offset, step)) return err;
    offset += step;
    length -= step;
  } while (length > 0);
  return {};
}

std::size_t OpenStreams::End(const CallerMatch& match) {
  // Held for the whole loop: a writer being destroyed waits in remove(), so the pointers visited
  // here stay valid.
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (auto* w : writers_) {
    if (!match.matches(w->who_)) continue;
    w->revoked_.store(true);
    ++n;
  }
  return n;
}

std::size_t OpenStreams::Count() const {
  std::lock_guard lk(mu_);
  return writers_.size();
}

void OpenStreams::add(RevocableWriter* w) {
  std::lock_guard lk(mu_);
  writers_.insert(w);
}

void OpenStreams::remove(RevocableWriter* w) {
  std::lock_guard lk(mu_);
  writers_.erase(w);
}

}  // namespace orvane::server::access
