// The session log: a private plain-text copy of every line the server logs
// during one run, one file per start of the server in a diagnostics
// directory. It remembers whether anything was written since its tail was
// last taken, so that the diagnostics upload sends the tail only when there
// is news, and it holds a one-slot urgent signal with which the server's
// diagnostic events ask for an early upload.
//
// Files: "session-YYYYMMDD-HHMMSS.log" (the local time of the opening) in an
// owner-only directory (mode 0700), each file owner-only (0600). Two
// openings within the same second share one file and append to it. Every
// line is "HH:MM:SS.mmm | text\n" in local time; all lines of one write carry
// the same time. Secrets are redacted before anything reaches the file
// (redactSecrets). Session files older than 14 days are deleted at Open.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/time.h"
#include "diag/upload.h"
#include "server/kernel/services.h"

namespace orvane::diag {

// Session files last modified longer ago than this are deleted at Open.
inline constexpr base::Duration kSessionMaxAge = std::chrono::hours(24 * 14);
// Lines taken but not yet in the file, at most: a write that finds more
// writes them out itself before it returns.
inline constexpr std::size_t kSessionPendingLimit = 1 << 20;
// How long the log's thread lets lines gather after the first of a batch
// before it writes them out.
inline constexpr base::Duration kSessionLinger = std::chrono::milliseconds(1);

// What Open reads of the world; tests pin the clock and the zone.
struct LoggerOptions {
  // The current instant; empty means base::Time::Now.
  std::function<base::Time()> now;
  // The zone of the file name and of the line times; null means the
  // process's local zone. Borrowed: must outlive the Logger.
  const base::Zone* zone = nullptr;
  // Bytes of lines that may wait for the log's thread.
  std::size_t pendingLimit = kSessionPendingLimit;
};

// One session file, open for appending. It serves the diagnostics upload
// (diag::SessionLog) and the server's event recorders (server::SessionLog).
//
// Writes are taken in memory and appended to the file by the log's own
// thread ("session-log") within about kSessionLinger, the lines of that
// time in one write(2), so that a line costs its caller little more than a
// copy; Flush, TailIfDirty and Close write out whatever was taken before
// them. At most pendingLimit bytes (kSessionPendingLimit) wait; a write
// beyond that waits for the file. A process that dies at once loses the lines of its last
// millisecond or so from this file (standard error has them).
//
// Thread safety: every call is safe from any thread. mu_ guards the lines
// not yet written, the dirty flag and the closed state; fileMu_ is held
// while lines go to the file, so batches keep their order and the lines of
// different writes never interleave. A tail is read outside both and may
// end with lines written while it was read. MarkUrgent never blocks.
class Logger final : public SessionLog, public server::SessionLog {
 public:
  // Creates dir with its missing parents (mode 0700, then set to 0700),
  // opens or creates the session file for appending (0600, then set to
  // 0600), then prunes dir: every entry named "session-…" has a regular
  // file's mode set to 0600 and is deleted when last modified more than
  // kSessionMaxAge ago; pruning failures are ignored. Fails with the first
  // failure of making the directory, opening the file or setting a mode
  // ("mkdir <path>: …", "chmod <path>: …", "open <path>: …").
  static base::Result<std::unique_ptr<Logger>> Open(std::string_view dir, LoggerOptions opts = {});

  ~Logger() override;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Appends text as lines: the trailing line feeds dropped, the rest split
  // at line feeds, each piece written as one line with the time taken once
  // for the whole write (an empty text still gives one line of only the
  // time and " | "). Secrets are redacted first. Marks the log dirty. A
  // failing file write, or a write after Close, is ignored so that the
  // process log's other writer is never held up. Always returns
  // text.size().
  std::size_t Write(std::string_view text);
  // Returns once every line written before the call is in the file.
  void Flush();

  // When something was written since the previous call (the mark is
  // cleared here, also when the read then fails): the last n bytes of the
  // file, every line written before the call included, or all of it when
  // it is shorter; otherwise nothing. Reads at most n bytes from the
  // file's end.
  std::optional<std::string> TailIfDirty(std::size_t n);
  // The gzip form of TailIfDirty(n); nothing when there is no tail or the
  // compression fails.
  std::optional<std::string> GzipTailIfDirty(std::size_t n) override;

  // Posts the urgent signal without waiting; dropped when one is pending.
  void MarkUrgent();
  void RaiseUrgent() override { MarkUrgent(); }
  // The receiving end of the urgent signal.
  UrgentSignal& Urgent() override { return urgent_; }

  // The session name: the file name without ".log".
  std::string Session() const override { return session_; }
  // The file's full path.
  const std::string& Path() const { return path_; }

  // Writes out what was taken, ends the log's thread and closes the file;
  // later writes are ignored. A second Close fails with "close <path>:
  // file already closed".
  base::Error Close();

 private:
  Logger(int fd, std::string path, std::string session, LoggerOptions opts);
  // The log's thread: writes out the taken lines until Close.
  void writeBehind();
  // Writes out every line taken so far (takes fileMu_, then mu_).
  void writePending();

  const std::string path_;
  const std::string session_;
  const LoggerOptions opts_;
  std::mutex fileMu_;
  int fd_ = -1;  // guarded by fileMu_; -1 once closed
  std::mutex mu_;
  std::condition_variable wake_;  // the log's thread waits on it for lines
  std::string pending_;           // guarded by mu_: taken, not yet written
  bool dirty_ = false;            // guarded by mu_
  bool closed_ = false;           // guarded by mu_
  // The zone's offset at the second offsetSec_; guarded by mu_.
  int64_t offsetSec_ = INT64_MIN;
  int32_t offset_ = 0;
  UrgentSignal urgent_{1};
  std::thread writer_;  // started last, joined by Close
};

// text with the secrets a log line may carry replaced by "[redacted]":
// access_token values (as the server's events redact them), Authorization
// values (after a Bearer, Basic or Token scheme word, which is kept),
// Bearer values, X-Plex-Token values, the value of every query parameter
// ending in "token=", "…token" members of JSON objects, and pairing codes
// (a "code" or "pairingCode" member, a "code=" query parameter, and eight
// upper-case letters or digits after the words "pairing code").
std::string redactSecrets(std::string text);

}  // namespace orvane::diag
