/*
 * Probes a server over HTTP and judges it by a nonce: ProbeHealth sends one request through
 * Network, then HealthAnswerMatches looks for the status and the endpoint's nonce in the reply.
 * PickFreePort and MakeNonce produce a port and a nonce that fit an Endpoint. No state is kept
 * between calls.
 */
#include "tray/health.h"

#include <chrono>

#include "tray/text.h"

namespace orvane::tray {

namespace {
constexpr std::chrono::milliseconds kHealthConnectTimeout{500};
// Counts from the connection, not from the start, so a probe can take up to both limits together,
// about one second.
constexpr std::chrono::milliseconds kHealthDeadline{500};
constexpr size_t kHealthMaxBytes = 8192;
}  // namespace

std::string ListenAddress(const std::string& host, uint16_t port) {
  // The host must come without brackets: "[::1]" also holds a colon and would get a second pair.
  if (host.find(':') != std::string::npos) return Sprintf("[%s]:%d", host.c_str(), port);
  return Sprintf("%s:%d", host.c_str(), port);
}

std::string HealthRequest(const std::string& host) {
  // HTTP/1.1 keeps connections open by default; without "Connection: close" the read could last
  // until the deadline.
  return "GET /api/health HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

bool HealthAnswerMatches(std::string_view answer, std::string_view nonce) {
  if (!answer.starts_with("HTTP/1.1 200") && !answer.starts_with("HTTP/1.0 200")) return false;
  std::string member = "\"nonce\":\"";
  member.append(nonce);
  // The closing quote rejects a longer nonce that merely begins with this one.
  member.push_back('"');
  return answer.find(member) != std::string_view::npos;
}

bool ProbeHealth(Network& network, const Endpoint& endpoint) {
  Network::Exchange got =
      network.exchange(endpoint.host, endpoint.port, HealthRequest(endpoint.host),
                       kHealthConnectTimeout, kHealthDeadline, kHealthMaxBytes);
  // An empty reply without an error goes on and fails at the status line.
  if (got.received.empty() && got.error) return false;
  // A peer that sends more than asked for is judged on the first bytes only.
  std::string_view answer = got.received;
  if (answer.size() > kHealthMaxBytes) answer = answer.substr(0, kHealthMaxBytes);
  return HealthAnswerMatches(answer, endpoint.nonce);
}

Result<uint16_t> PickFreePort(Network& network, const std::string& host) {
  Result<int> port = network.listenOnFreePort(host);
  if (!port) return port.error();
  if (*port <= 0 || *port > 65535) {
    return Error::New("unexpected listener address " +
                      Quote(ListenAddress(host, static_cast<uint16_t>(*port < 0 ? 0 : *port))));
  }
  return static_cast<uint16_t>(*port);
}

std::string MakeNonce(System& system) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  return MakeNonceAt(system, static_cast<int64_t>(nanos));
}

std::string MakeNonceAt(System& system, int64_t unixNanos) {
  uint8_t bytes[16] = {};
  if (!system.randomBytes(bytes)) {
    uint32_t pid = system.processId();
    // Shifts fix the byte order on every machine: pid 7 gives 07 00 00 00.
    for (int i = 0; i < 4; i++) bytes[i] = static_cast<uint8_t>(pid >> (8 * i));
    auto t = static_cast<uint64_t>(unixNanos);
    for (int i = 0; i < 8; i++) bytes[8 + i] = static_cast<uint8_t>(t >> (8 * i));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace orvane::tray
