// The daily self-update: a background loop that checks the signed manifest a
// minute after start and then 24 hours after the end of each attempt, stages
// a newer executable and, when no tray supervises the server, swaps it in
// beside the running executable (".new" / ".old").
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "httpclient/httpclient.h"
#include "selfupdate/health.h"

namespace orvane::selfupdate {

inline constexpr base::Duration kFirstCheckDelay = std::chrono::seconds(60);
inline constexpr base::Duration kCheckInterval = std::chrono::hours(24);
inline constexpr base::Duration kAttemptTimeLimit = std::chrono::minutes(15);

// What one attempt works on.
struct AttemptParams {
  std::string manifestURL;
  std::string version;     // the running version
  std::string dataDir;     // the directory of the catalogue database
  bool stageOnly = false;  // under the tray: never touch the running executable
};

// What one attempt produced: the staged path (empty when nothing was
// staged), whether it replaced the running executable, and the error. A
// failed swap has both a staged path and an error.
struct AttemptOutcome {
  std::string stagedPath;
  bool swapped = false;
  base::Error err;
};

using AttemptFunc = std::function<AttemptOutcome(const base::Context&, const AttemptParams&)>;
// Puts the staged executable in place of the running one.
using SwapFunc = std::function<base::Error(const std::string& stagedPath)>;
// rename(2), injectable so tests can make one rename fail.
using RenameFunc = std::function<base::Error(const std::string& from, const std::string& to)>;

// Everything the loop needs besides the record; built by the server run.
struct LoopConfig {
  std::string manifestURL;  // empty disables (not trimmed)
  bool noSelfUpdate = false;
  std::string dataDir;
  std::string build;                     // build number, possibly empty
  std::string sourceCommit;              // source commit of this build
  std::string publicKey;                 // release key as base64; empty: self-update off
  httpclient::Client* client = nullptr;  // required unless attempt is set
  // The tray's health nonce (QUORVEX_HEALTH_NONCE as given); a tray-run
  // process only stages payloads.
  std::string healthNonce;
  // Test seams: the attempt (default: selfUpdateOnce) and the wait between
  // attempts (default: base::SleepContext).
  AttemptFunc attempt;
  std::function<base::Error(const base::Context&, base::Duration)> sleep;
  base::Duration attemptTimeLimit{};  // zero: kAttemptTimeLimit
};

// Runs until ctx ends: loads the record (always), decides whether it is
// disabled, idle or checking, and logs what it does. Never fails.
void selfUpdateLoop(const base::Context& ctx, std::string_view version,
                    SelfUpdateHealthState& record, const LoopConfig& cfg);

// One attempt with its bookkeeping in record: op runs under a child context
// of ctx limited to limit (kAttemptTimeLimit when zero or negative). An
// attempt that ran out of its own time counts as failed; one whose ctx ended
// as canceled.
AttemptOutcome performSelfUpdateAttempt(const base::Context& ctx, const AttemptParams& params,
                                        SelfUpdateHealthState& record, base::Duration limit,
                                        const AttemptFunc& op);

// Check, stage and (unless stage-only) swap with the given swap operation.
AttemptOutcome selfUpdateOnceWithSwap(const base::Context& ctx, httpclient::Client& client,
                                      std::string_view publicKey, const AttemptParams& params,
                                      const SwapFunc& swap);
// The same with swapSelf.
AttemptOutcome selfUpdateOnce(const base::Context& ctx, httpclient::Client& client,
                              std::string_view publicKey, const AttemptParams& params);

// Replaces the running executable (symbolic links resolved) with a copy of
// stagedPath; the previous one stays at its path + ".old".
base::Error swapSelf(const std::string& stagedPath);
// The swap against an explicit target: copy to target.new, move target to
// target.old, move target.new to target, restoring target.old when the last
// move fails.
base::Error swapAt(const std::string& stagedPath, const std::string& target,
                   const RenameFunc& rename = nullptr);
// Copies src to dst (created or truncated) with mode, flushed; dst is
// removed on failure.
base::Error copyFile(const std::string& src, const std::string& dst, unsigned mode);

}  // namespace orvane::selfupdate
