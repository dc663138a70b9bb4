// The self-update health record: whether updating works, kept in memory and
// persisted as "self-update-health.json" in the data directory so that a
// process that died during an attempt is counted as a failure at the next
// start of the same build.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace orvane::selfupdate {

inline constexpr std::string_view kHealthFileName = "self-update-health.json";

// What the health file is bound to; a change of any part starts a fresh
// history.
struct SelfUpdateHealthIdentity {
  std::string Version;
  std::string Build;
  std::string SourceCommit;
  std::string ManifestURL;
  friend bool operator==(const SelfUpdateHealthIdentity&,
                         const SelfUpdateHealthIdentity&) = default;
};

// A copy of the record's state for the health checks.
struct SelfUpdateHealthSnapshot {
  bool enabled = false;
  bool inProgress = false;
  base::Time lastAttempt;  // zero: never
  base::Time lastSuccess;  // zero: never
  int64_t consecutiveFailures = 0;
  bool stagedPayloadVerified = false;
  bool pendingRestart = false;
};

// Safe from any thread: every member is guarded by mu_, and the file is
// written with mu_ held so that it always reflects the record. Built once at
// start-up and shared by reference with the loop and the health checks.
class SelfUpdateHealthState {
 public:
  using Clock = std::function<base::Time()>;
  explicit SelfUpdateHealthState(Clock now = base::Time::Now);
  SelfUpdateHealthState(const SelfUpdateHealthState&) = delete;
  SelfUpdateHealthState& operator=(const SelfUpdateHealthState&) = delete;

  void Configure(bool enabled);

  // Binds the record to dataDir/self-update-health.json and the identity and
  // reads the file. A missing file is no error. Loading again with the same
  // path and identity does nothing; anything else fails. On a decode or
  // validation error the record stays fresh and still persists to the file.
  base::Error Load(std::string_view dataDir, std::string_view version, std::string_view build,
                   std::string_view sourceCommit, std::string_view manifestURL);

  // Transitions; each persists the record and returns the persisting error.
  base::Error Attempted();
  base::Error Completed(bool payload);
  base::Error Failed();
  base::Error Canceled();

  SelfUpdateHealthSnapshot Snapshot() const;

 private:
  base::Error persistLocked();
  void resetHistoryLocked();

  const Clock now_;
  mutable std::mutex mu_;
  bool enabled_ = false;                // guarded by mu_
  SelfUpdateHealthIdentity identity_;   // guarded by mu_
  bool inProgress_ = false;             // guarded by mu_
  base::Time lastAttempt_;              // guarded by mu_
  base::Time lastSuccess_;              // guarded by mu_
  int64_t consecutiveFailures_ = 0;     // guarded by mu_
  bool stagedPayloadVerified_ = false;  // guarded by mu_
  bool pendingRestart_ = false;         // guarded by mu_
  std::string statePath_;               // guarded by mu_; empty: not persisted
  bool loaded_ = false;                 // guarded by mu_
};

}  // namespace orvane::selfupdate
