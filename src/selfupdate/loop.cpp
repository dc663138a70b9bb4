// The self-update loop, one attempt, and the in-place swap.
#include "selfupdate/loop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/log.h"
#include "selfupdate/internal/fileio.h"
#include "selfupdate/selfupdate.h"

namespace orvane::selfupdate {

namespace {

void logOutcome(const AttemptOutcome& out) {
  if (out.err) {
    base::Logf("self-update: {}", out.err);
  } else if (out.swapped) {
    base::Logf(
        "self-update: new payload installed in place ({}); restart to apply (systemd "
        "Restart=always covers headless installs)",
        out.stagedPath);
  } else if (!out.stagedPath.empty()) {
    base::Logf(
        "self-update: new payload staged at {}; the supervisor prefers staged payloads on next "
        "launch",
        out.stagedPath);
  }
}

void logHealth(const base::Error& err) {
  if (err) base::Logf("self-update health: {}", err);
}

}  // namespace

void selfUpdateLoop(const base::Context& ctx, std::string_view version,
                    SelfUpdateHealthState& record, const LoopConfig& cfg) {
  const bool release = IsReleaseVersion(version);
  const bool off = cfg.noSelfUpdate || cfg.manifestURL.empty();
  record.Configure(!off && release && !cfg.publicKey.empty());
  // Loaded on every start, enabled or not, so a stale in-progress mark of
  // this build is still counted.
  logHealth(record.Load(cfg.dataDir, version, cfg.build, cfg.sourceCommit, cfg.manifestURL));

  if (off) {
    base::LogLine("self-update disabled");
    return;
  }
  if (!release) {
    base::Logf("self-update idle: this is a {:?} build, not a release", version);
    return;
  }
  if (cfg.publicKey.empty()) {
    base::LogLine("self-update disabled: this build has no release public key");
    return;
  }

  AttemptParams params;
  params.manifestURL = cfg.manifestURL;
  params.version = std::string(version);
  params.dataDir = cfg.dataDir;
  params.stageOnly = !cfg.healthNonce.empty();

  AttemptFunc attempt = cfg.attempt;
  if (!attempt) {
    httpclient::Client* client = cfg.client;
    assert(client != nullptr);
    std::string key = cfg.publicKey;
    attempt = [client, key](const base::Context& c, const AttemptParams& p) {
      return selfUpdateOnce(c, *client, key, p);
    };
  }
  std::function<base::Error(const base::Context&, base::Duration)> sleep = cfg.sleep;
  if (!sleep)
    sleep = [](const base::Context& c, base::Duration d) { return base::SleepContext(c, d); };

  if (sleep(ctx, kFirstCheckDelay) || ctx.Done()) return;
  for (;;) {
    AttemptOutcome out =
        performSelfUpdateAttempt(ctx, params, record, cfg.attemptTimeLimit, attempt);
    if (ctx.Done()) return;
    logOutcome(out);
    // Measured from the end of the attempt.
    if (sleep(ctx, kCheckInterval) || ctx.Done()) return;
  }
}

AttemptOutcome performSelfUpdateAttempt(const base::Context& ctx, const AttemptParams& params,
                                        SelfUpdateHealthState& record, base::Duration limit,
                                        const AttemptFunc& op) {
  logHealth(record.Attempted());
  if (limit <= base::Duration::zero()) limit = kAttemptTimeLimit;
  auto child = base::WithTimeout(ctx, limit);
  AttemptOutcome out = op(child.ctx, params);
  child.cancel();

  if (ctx.Done()) {
    logHealth(record.Canceled());
    if (!out.err) out.err = ctx.Err();
    return out;
  }
  if (!out.err) {
    logHealth(record.Completed(!out.stagedPath.empty()));
  } else {
    logHealth(record.Failed());
  }
  return out;
}

AttemptOutcome selfUpdateOnceWithSwap(const base::Context& ctx, httpclient::Client& client,
                                      std::string_view publicKey, const AttemptParams& params,
                                      const SwapFunc& swap) {
  auto checked = CheckWithPublicKey(ctx, client, params.manifestURL, params.version, publicKey);
  if (!checked) return AttemptOutcome{"", false, checked.error()};
  if (!checked->has_value()) return AttemptOutcome{};
  Update u = std::move(**checked);
  u.BinaryName = std::string(kBinaryName);
  auto staged = Apply(ctx, client, &u, params.dataDir);
  if (!staged) return AttemptOutcome{"", false, staged.error()};
  if (params.stageOnly) return AttemptOutcome{*staged, false, base::Error()};
  if (auto err = swap(*staged)) {
    return AttemptOutcome{
        *staged, false,
        base::wrapf(err, "staged payload could not replace the running binary: {}", err.message())};
  }
  return AttemptOutcome{*staged, true, base::Error()};
}

AttemptOutcome selfUpdateOnce(const base::Context& ctx, httpclient::Client& client,
                              std::string_view publicKey, const AttemptParams& params) {
  return selfUpdateOnceWithSwap(ctx, client, publicKey, params,
                                [](const std::string& staged) { return swapSelf(staged); });
}

base::Error swapSelf(const std::string& stagedPath) {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return internal::PathError("readlink", "/proc/self/exe", errno);
  std::string exe(buf.data(), static_cast<size_t>(n));
  std::error_code ec;
  auto resolved = std::filesystem::canonical(exe, ec);
  return swapAt(stagedPath, ec ? exe : resolved.string());
}

base::Error swapAt(const std::string& stagedPath, const std::string& target,
                   const RenameFunc& rename) {
  RenameFunc mv = rename ? rename : RenameFunc(internal::Rename);
  const std::string next = target + ".new";
  const std::string prev = target + ".old";
  if (auto err = copyFile(stagedPath, next, 0755)) return err;
  (void)internal::Remove(prev);
  if (auto err = mv(target, prev)) {
    (void)internal::Remove(next);
    return err;
  }
  base::Error err = mv(next, target);
  if (!err) return base::Error();
  if (auto restoreErr = mv(prev, target)) {
    // Both failed: the new copy stays at .new for a person to sort out.
    return base::wrapf(err, "{}; {}", err.message(), restoreErr.message());
  }
  (void)internal::Remove(next);
  return err;
}

base::Error copyFile(const std::string& src, const std::string& dst, unsigned mode) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return internal::PathError("open", src, errno);
  internal::File source(in, src);
  int out =
      ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (out < 0) return internal::PathError("open", dst, errno);
  internal::File dest(out, dst);
  auto fail = [&](base::Error err) {
    (void)dest.Close();
    (void)internal::Remove(dst);
    return err;
  };
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(internal::PathError("read", src, errno));
    }
    if (n == 0) break;
    if (auto err = dest.WriteAll(std::string_view(buf.data(), static_cast<size_t>(n)))) {
      return fail(err);
    }
  }
  if (auto err = dest.Chmod(mode)) return fail(err);
  if (auto err = dest.Sync()) return fail(err);
  if (auto err = dest.Close()) return fail(err);
  return base::Error();
}

}  // namespace orvane::selfupdate
