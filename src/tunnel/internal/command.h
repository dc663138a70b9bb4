// The tunnel client's command line, its program lookup and the public
// addresses of the tunnel: pure functions the supervisor is built from.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orvane::tunnel::internal {

// The tunnel service's domain of quick tunnels.
inline constexpr std::string_view kQuickTunnelDomain = "trycloudflare.com";
// The listen address a quick tunnel points at when none is configured.
inline constexpr std::string_view kDefaultLocalAddr = "127.0.0.1:8770";
// The environment variable through which the client receives a named
// tunnel's token (never its command line, which other users can read).
inline constexpr std::string_view kTokenEnv = "TUNNEL_TOKEN";

struct CommandLine {
  std::vector<std::string> args;  // after the program name
  // Variables set in the client's environment (the token).
  std::vector<std::pair<std::string, std::string>> env;
  std::string publicURL;  // known before the client runs; "" = learnt later
  bool usable = false;    // false: nothing to run
};

// The client's command line for the first of: a token (named tunnel run by
// token), the quick flag (a quick tunnel to the local service), a hostname
// (named tunnel run by hostname). Token and hostname are trimmed first.
CommandLine commandArgs(std::string_view localAddr, std::string_view token,
                        std::string_view hostname, bool quick);

// "http://" + address, "http://127.0.0.1:8770" for a blank one; an address
// that already starts with "http://" or "https://" stays as it is.
std::string localServiceURL(std::string_view addr);

// "https://" + hostname with one leading "http://" and then one "https://"
// removed; "" for a blank hostname. A path or trailing slash stays.
std::string publicURLForHostname(std::string_view hostname);

// The first quick-tunnel address in line, "" when there is none.
std::string quickTunnelURL(std::string_view line);

// The program to run: the setting trimmed, "cloudflared" when blank; a name
// with a "/" is checked as given, a bare name is searched in pathList (the
// executable search path, ':'-separated). Fails with an "exec: ..." error.
base::Result<std::string> lookPathIn(std::string_view setting, std::string_view pathList);

}  // namespace orvane::tunnel::internal
