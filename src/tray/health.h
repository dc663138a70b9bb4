// The server's health exchange, the free port and the health nonce.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tray/error.h"
#include "tray/platform.h"

namespace orvane::tray {

// The target of a health probe.
struct Endpoint {
  std::string host;  // as configured (an IPv6 host without brackets)
  uint16_t port = 0;
  std::string nonce;
};

// "host:port", an IPv6 host (one with a colon) in brackets: "[::1]:8080".
std::string ListenAddress(const std::string& host, uint16_t port);

// The exact request the probe sends: GET /api/health with the host (without
// port) in the Host header and Connection: close.
std::string HealthRequest(const std::string& host);

// True when answer begins with "HTTP/1.1 200" or "HTTP/1.0 200" and contains
// the compact JSON member "nonce":"<nonce>".
bool HealthAnswerMatches(std::string_view answer, std::string_view nonce);

// One health probe: connects within 500 ms, sends HealthRequest, reads until
// the server closes, 500 ms after the connection or 8192 bytes, whichever
// comes first. False when nothing arrived and an error occurred, or the answer
// does not match.
bool ProbeHealth(Network& network, const Endpoint& endpoint);

// A free TCP port on host. Errors: the listener's failure as it is (the
// caller adds "free port: "), "unexpected listener address %q" for a port that
// is not positive.
Result<uint16_t> PickFreePort(Network& network, const std::string& host);

// 16 random bytes as 32 lower-case hex characters. When the random source
// fails: the process id (4 bytes, little-endian), 4 zero bytes and the time
// in nanoseconds since the Unix epoch (8 bytes, little-endian).
std::string MakeNonce(System& system);
// The same with the fallback's time given (for tests).
std::string MakeNonceAt(System& system, int64_t unixNanos);

}  // namespace orvane::tray
