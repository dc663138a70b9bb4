// The byte streams being answered to remote callers, kept so that taking a
// caller's access away also stops what is still flowing to it.
//
// A stream answers through a RevocableWriter registered here for its
// caller. Ending a caller marks its writers: from then on each fails every
// write and cuts the answer off (the inner writer's Abort), so the handler
// stops and the connection closes with the answer visibly incomplete. Long zero-copy sends are handed to the inner writer in steps,
// so a mark is seen after at most one step.
//
// Thread safety: every call is safe from any thread; mu_ guards the set of
// writers, and a writer's mark is atomic.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

#include "server/http/http.h"
#include "server/http/session_context.h"

namespace orvane::server::access {

class OpenStreams;

// A writer that forwards to inner until its caller is ended. Used by one
// thread at a time (the handler's); registered for its whole life.
class RevocableWriter final : public http::ResponseWriter {
 public:
  // The most bytes handed to the inner writer's SendFile at once.
  static constexpr int64_t kSendFileStep = int64_t{4} << 20;

  // streams may be null: the writer then only forwards.
  RevocableWriter(http::ResponseWriter& inner, OpenStreams* streams, http::CallerIdentity who);
  // The writer of r's answer, registered for r's caller; the local
  // console's answers are never registered, so never ended.
  RevocableWriter(http::ResponseWriter& inner, const http::Request& r, OpenStreams* streams)
      : RevocableWriter(inner, isConsole(r) ? nullptr : streams, http::CallerIdentityFrom(r.ctx)) {}
  ~RevocableWriter() override;
  RevocableWriter(const RevocableWriter&) = delete;
  RevocableWriter& operator=(const RevocableWriter&) = delete;

  http::Headers& header() override { return inner_.header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  base::Error Write(std::string_view data) override;
  base::Error Flush() override { return inner_.Flush(); }
  int status() const override { return inner_.status(); }
  int64_t bytesWritten() const override { return inner_.bytesWritten(); }
  bool headerWritten() const override { return inner_.headerWritten(); }
  void WhenSent(std::function<void(int64_t bytes)> done) override {
    inner_.WhenSent(std::move(done));
  }
  bool CanSendFile() const override { return inner_.CanSendFile(); }
  base::Error SendFile(int fd, int64_t offset, int64_t length) override;
  void Abort() override { inner_.Abort(); }

  // Whether the caller was ended.
  bool revoked() const { return revoked_.load(); }

 private:
  friend class OpenStreams;
  // A write after the end: the answer is cut off.
  base::Error refuse();

  http::ResponseWriter& inner_;
  OpenStreams* const streams_;
  const http::CallerIdentity who_;
  std::atomic<bool> revoked_{false};
};

class OpenStreams {
 public:
  OpenStreams() = default;
  OpenStreams(const OpenStreams&) = delete;
  OpenStreams& operator=(const OpenStreams&) = delete;

  // Marks every open stream whose caller matches; gives how many.
  std::size_t End(const http::CallerMatch& match);
  // Streams open now.
  std::size_t Count() const;

 private:
  friend class RevocableWriter;
  void add(RevocableWriter* w);
  void remove(RevocableWriter* w);

  mutable std::mutex mu_;
  std::set<RevocableWriter*> writers_;  // guarded by mu_
};

}  // namespace orvane::server::access
