#include "tunnel/tunnel.h"

#include <algorithm>
#include <future>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "tunnel/internal/command.h"
#include "proc/process.h"

namespace orvane::tunnel {

namespace {

using namespace std::chrono_literals;

// Output lines longer than this are cut; the rest of the line is dropped.
constexpr std::size_t kMaxLine = 1 << 20;
constexpr base::Duration kFirstBackoff = 1s;
constexpr base::Duration kMaxBackoff = 30s;
// A run longer than this counts as healthy: the next restart comes quickly.
constexpr base::Duration kHealthyRun = 60s;

}  // namespace

Clock Clock::Real() {
  return Clock{
      .sleep = [](const base::Context& ctx,
                  base::Duration d) { return base::SleepContext(ctx, d); },
      .now = [] { return std::chrono::steady_clock::now(); },
  };
}

// What one supervisor works with; shared with the thread that runs it.
struct Manager::Run {
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;  // of ctx
  std::string path;
  internal::CommandLine cl;
  std::shared_ptr<base::CancelableContext> done;
  std::promise<base::Error> first;  // the first start's result, set once
};

Manager::Manager(Config cfg) : Manager(std::move(cfg), Clock::Real()) {}

Manager::Manager(Config cfg, Clock clock) : cfg_(std::move(cfg)), clock_(std::move(clock)) {}

Manager::~Manager() { Stop(); }

void Manager::Start(const base::Context& ctx) {
  internal::CommandLine cl =
      internal::commandArgs(cfg_.LocalAddr, cfg_.Token, cfg_.Hostname, cfg_.QuickTunnel);
  if (!cl.usable) {
    base::LogLine("cloudflared tunnel disabled: set Token or QuickTunnel to enable remote access");
    return;
  }
  base::Result<std::string> path = internal::lookPathIn(cfg_.Binary, cfg_.SearchPath);
  if (!path) {
    std::string name(base::TrimSpace(cfg_.Binary));
    if (name.empty()) name = "cloudflared";
    base::Logf("cloudflared tunnel disabled: cloudflared binary {} not found: {}",
               base::Quote(name), path.error());
    return;
  }

  auto run = std::make_shared<Run>();
  run->path = std::move(*path);
  run->cl = std::move(cl);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancel_) return;
    publicURL_ = run->cl.publicURL;
    base::CancelableContext cc = base::WithCancel(ctx);
    run->ctx = cc.ctx;
    run->cancel = cc.cancel;
    run->done =
        std::make_shared<base::CancelableContext>(base::WithCancel(base::Context::Background()));
    cancel_ = cc.cancel;
    done_ = run->done;
  }
  std::future<base::Error> first = run->first.get_future();
  // Detached: Stop and the destructor wait on done, which the supervisor
  // closes as its last use of the manager.
  std::thread([this, run] { supervise(run); }).detach();
  base::Error err = first.get();
  if (err) {
    base::Logf("cloudflared tunnel disabled: failed to start cloudflared: {}", err);
    Stop();
  }
}

void Manager::Stop() {
  base::CancelFunc cancel;
  std::shared_ptr<base::CancelableContext> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancel = cancel_;
    done = done_;
  }
  if (cancel) cancel();
  if (done) done->ctx.Wait();
}

std::string Manager::PublicURL() {
  std::lock_guard<std::mutex> lock(mu_);
  return publicURL_;
}

void Manager::supervise(std::shared_ptr<Run> run) {
  const base::Context& ctx = run->ctx;
  proc::SpawnSpec spec;
  spec.path = run->path;
  spec.args = run->cl.args;
  spec.env = run->cl.env;
  // The tunnel client dials out: a proxy or a private certificate store the
  // machine needs for that must reach it too.
  spec.passEnv = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                  "no_proxy",    "SSL_CERT_FILE", "SSL_CERT_DIR"};
  spec.passEnv.insert(spec.passEnv.end(), cfg_.PassEnv.begin(), cfg_.PassEnv.end());
  bool first_run = true;
  bool reported = false;
  auto report = [&](base::Error err) {
    if (reported) return;
    reported = true;
    run->first.set_value(std::move(err));
  };

  // The one line that says why supervision ended; none when Start already
  // logged the failed first start or no client ever ran.
  std::string end_line;
  base::Duration backoff = kFirstBackoff;
  for (;;) {
    if (ctx.Done()) {
      if (!first_run) end_line = "cloudflared tunnel stopped";
      break;
    }
    base::Result<std::unique_ptr<proc::Child>> started = proc::Child::Start(ctx, spec);
    if (!started) {
      if (first_run) {
        report(started.error());
      } else if (ctx.Done()) {
        end_line = "cloudflared tunnel stopped";
      } else {
        end_line = fmt::format("cloudflared tunnel disabled: failed to restart cloudflared: {}",
                               started.error());
      }
      break;
    }
    std::shared_ptr<proc::Child> child = std::move(*started);
    {
      std::lock_guard<std::mutex> lock(mu_);
      cmd_ = child;
      // A restarted named tunnel is reachable at its fixed address again; a
      // quick tunnel's new address comes from the new client's output.
      if (!first_run) publicURL_ = run->cl.publicURL;
    }
    auto drain = [this](int fd) {
      base::Error err = proc::ReadLines(fd, kMaxLine, [this](std::string_view line) {
        base::Logf("[cloudflared] {}", line);
        std::string url = internal::quickTunnelURL(line);
        if (!url.empty()) {
          std::lock_guard<std::mutex> lock(mu_);
          publicURL_ = std::move(url);
        }
      });
      if (err) base::Logf("[cloudflared] log read error: {}", err);
    };
    std::thread out_drain(drain, child->stdoutFd());
    std::thread err_drain(drain, child->stderrFd());
    report(base::Error());
    first_run = false;

    auto began = clock_.now();
    base::Error exit_err = child->Wait();
    out_drain.join();
    err_drain.join();
    auto lasted = clock_.now() - began;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (cmd_ == child) cmd_.reset();
      // The client is gone and so is the address it served.
      publicURL_.clear();
    }
    child.reset();
    if (ctx.Done()) {
      end_line = "cloudflared tunnel stopped";
      break;
    }

    base::Duration delay = lasted > kHealthyRun ? kFirstBackoff : backoff;
    if (exit_err) {
      base::Logf("cloudflared tunnel exited: {}; restarting in {}", exit_err,
                 base::FormatDuration(delay));
    } else {
      base::Logf("cloudflared tunnel exited; restarting in {}", base::FormatDuration(delay));
    }
    if (clock_.sleep(ctx, delay)) {
      end_line = "cloudflared tunnel stopped";
      break;
    }
    backoff = delay >= kMaxBackoff ? delay : std::min(2 * delay, kMaxBackoff);
  }
  report(base::Error());

  if (!end_line.empty()) base::LogLine(end_line);
  std::shared_ptr<base::CancelableContext> done = run->done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_ == done) {
      cmd_.reset();
      cancel_ = nullptr;
      done_.reset();
      publicURL_.clear();
    }
  }
  run->cancel();  // releases the context's hold on its parent
  run.reset();
  // The last use of the manager is above: closing done may let it go away.
  done->cancel();
}

}  // namespace orvane::tunnel
