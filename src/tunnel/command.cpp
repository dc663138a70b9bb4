// The tunnel client's command line, program lookup and public addresses.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <re2/re2.h>

#include "base/format.h"
#include "base/text.h"
#include "tunnel/internal/command.h"

namespace orvane::tunnel::internal {

namespace {

// A quick tunnel reads no configuration file: its --config names the null
// device.
#ifdef _WIN32
constexpr std::string_view kNullDevice = "NUL";
#else
constexpr std::string_view kNullDevice = "/dev/null";
#endif

bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

const RE2& quickTunnelPattern() {
  static const RE2 re("(https://[A-Za-z0-9-]+\\." + RE2::QuoteMeta(kQuickTunnelDomain) + "\\b)");
  return re;
}

// Empty when path is an executable file; else the reason, as the system's
// command lookup words it.
std::string executableProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return "stat " + path + ": " + std::strerror(errno);
  }
  if (S_ISDIR(st.st_mode) || ::access(path.c_str(), X_OK) != 0) return "permission denied";
  return "";
}

}  // namespace

CommandLine commandArgs(std::string_view localAddr, std::string_view token,
                        std::string_view hostname, bool quick) {
  token = base::TrimSpace(token);
  hostname = base::TrimSpace(hostname);
  CommandLine cl;
  if (!token.empty()) {
    cl.args = {"tunnel", "run"};
    cl.env.emplace_back(std::string(kTokenEnv), std::string(token));
    cl.publicURL = publicURLForHostname(hostname);
    cl.usable = true;
  } else if (quick) {
    cl.args = {
        "tunnel",         "--config", std::string(kNullDevice), "--url", localServiceURL(localAddr),
        "--no-autoupdate"};
    cl.usable = true;
  } else if (!hostname.empty()) {
    cl.args = {"tunnel", "run", std::string(hostname)};
    cl.publicURL = publicURLForHostname(hostname);
    cl.usable = true;
  }
  return cl;
}

std::string localServiceURL(std::string_view addr) {
  addr = base::TrimSpace(addr);
  if (addr.empty()) addr = kDefaultLocalAddr;
  if (hasPrefix(addr, "http://") || hasPrefix(addr, "https://")) return std::string(addr);
  return "http://" + std::string(addr);
}

std::string publicURLForHostname(std::string_view hostname) {
  hostname = base::TrimSpace(hostname);
  if (hostname.empty()) return "";
  if (hasPrefix(hostname, "http://")) hostname.remove_prefix(7);
  if (hasPrefix(hostname, "https://")) hostname.remove_prefix(8);
  return "https://" + std::string(hostname);
}

std::string quickTunnelURL(std::string_view line) {
  std::string url;
  if (!RE2::PartialMatch(line, quickTunnelPattern(), &url)) return "";
  return url;
}

base::Result<std::string> lookPathIn(std::string_view setting, std::string_view pathList) {
  std::string name(base::TrimSpace(setting));
  if (name.empty()) name = "cloudflared";
  if (name.find('/') != std::string::npos) {
    std::string problem = executableProblem(name);
    if (!problem.empty()) return base::errorf("exec: {}: {}", base::Quote(name), problem);
    return name;
  }
  while (!pathList.empty()) {
    std::size_t colon = pathList.find(':');
    std::string_view dir = pathList.substr(0, colon);
    // An empty entry names the working directory.
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    if (executableProblem(candidate).empty()) return candidate;
    if (colon == std::string_view::npos) break;
    pathList.remove_prefix(colon + 1);
    // A trailing ':' leaves one more (empty) entry.
    if (pathList.empty()) {
      std::string here = "./" + name;
      if (executableProblem(here).empty()) return here;
    }
  }
  return base::errorf("exec: {}: executable file not found in $PATH", base::Quote(name));
}

}  // namespace orvane::tunnel::internal
