// The dial rule of guarded clients: which numeric addresses a connection may
// go to. Only global unicast addresses pass, so that neither a link nor a
// redirect found in outside data can make the server reach into the
// household network, its own loopback or a special-purpose range.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>

#include "httpclient/httpclient.h"

namespace orvane::httpclient {

const base::Error kErrDialRefused =
    base::Error::Sentinel("enrich: refusing to dial internal address");
const base::Error kErrDialUnresolved = base::Error::Sentinel("enrich: unresolved dial address");

namespace {

struct V4Block {
  uint32_t base;
  int bits;
};

constexpr uint32_t v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

// IPv4 ranges that are not global unicast.
constexpr V4Block kRefusedV4[] = {
    {v4(0, 0, 0, 0), 8},        // "this network", the unspecified address
    {v4(10, 0, 0, 0), 8},       // private
    {v4(100, 64, 0, 0), 10},    // shared address space of carrier-grade NAT
    {v4(127, 0, 0, 0), 8},      // loopback
    {v4(169, 254, 0, 0), 16},   // link-local
    {v4(172, 16, 0, 0), 12},    // private
    {v4(192, 0, 0, 0), 24},     // protocol assignments
    {v4(192, 0, 2, 0), 24},     // documentation (TEST-NET-1)
    {v4(192, 88, 99, 0), 24},   // 6to4 relay anycast (withdrawn)
    {v4(192, 168, 0, 0), 16},   // private
    {v4(198, 18, 0, 0), 15},    // benchmarking
    {v4(198, 51, 100, 0), 24},  // documentation (TEST-NET-2)
    {v4(203, 0, 113, 0), 24},   // documentation (TEST-NET-3)
    {v4(224, 0, 0, 0), 4},      // multicast
    {v4(240, 0, 0, 0), 4},      // reserved, with the limited broadcast address
};

bool inBlock(uint32_t addr, V4Block b) {
  uint32_t mask = b.bits == 0 ? 0 : ~uint32_t{0} << (32 - b.bits);
  return (addr & mask) == b.base;
}

bool globalV4(uint32_t addr) {
  for (const auto& b : kRefusedV4) {
    if (inBlock(addr, b)) return false;
  }
  return true;
}

uint32_t readV4(const uint8_t* p) { return v4(p[0], p[1], p[2], p[3]); }

bool hasPrefix(const IPAddress& ip, std::initializer_list<uint8_t> prefix, int bits) {
  int i = 0;
  for (uint8_t byte : prefix) {
    int take = std::min(8, bits - i * 8);
    if (take <= 0) break;
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - take));
    if ((ip[i] & mask) != (byte & mask)) return false;
    i++;
  }
  return true;
}

bool globalV6(const IPAddress& ip) {
  // Forms that carry an IPv4 address are judged by it.
  if (hasPrefix(ip, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96)) {
    return globalV4(readV4(ip.data() + 12));  // IPv4-mapped
  }
  if (hasPrefix(ip, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) {
    return globalV4(readV4(ip.data() + 12));  // NAT64 well-known prefix
  }
  if (hasPrefix(ip, {0x20, 0x02}, 16)) return globalV4(readV4(ip.data() + 2));  // 6to4
  // Global unicast is 2000::/3; everything else (unspecified, loopback,
  // IPv4-compatible, unique local, link-local, multicast, reserved) is not.
  if (!hasPrefix(ip, {0x20}, 3)) return false;
  if (hasPrefix(ip, {0x20, 0x01, 0x00}, 23))
    return false;  // protocol assignments, Teredo, benchmarking
  if (hasPrefix(ip, {0x20, 0x01, 0x0d, 0xb8}, 32)) return false;  // documentation
  if (hasPrefix(ip, {0x3f, 0xff, 0x00}, 20)) return false;        // documentation
  return true;
}

bool isLoopback(const IPAddress& ip) {
  static constexpr IPAddress kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (ip == kV6Loopback) return true;
  return hasPrefix(ip, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127}, 104);
}

}  // namespace

base::Error CheckDialIP(const IPAddress& ip, bool allow_loopback) {
  if (allow_loopback && isLoopback(ip)) return base::Error();
  if (globalV6(ip)) return base::Error();
  return kErrDialRefused;
}

base::Error CheckDialAddress(std::string_view host_port) {
  // Host and port as net addresses are written: "host:port", "[v6]:port".
  std::string_view host;
  if (host_port.starts_with('[')) {
    auto close = host_port.find(']');
    if (close == std::string_view::npos) {
      return base::errorf("address {}: missing ']' in address", host_port);
    }
    if (close + 1 >= host_port.size() || host_port[close + 1] != ':') {
      return base::errorf("address {}: missing port in address", host_port);
    }
    host = host_port.substr(1, close - 1);
  } else {
    auto colon = host_port.rfind(':');
    if (colon == std::string_view::npos) {
      return base::errorf("address {}: missing port in address", host_port);
    }
    host = host_port.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return base::errorf("address {}: too many colons in address", host_port);
    }
  }

  if (auto ip = ParseIPAddress(host)) return CheckDialIP(*ip);
  // A zone only qualifies addresses of a local scope.
  if (auto zone = host.find('%');
      zone != std::string_view::npos && ParseIPAddress(host.substr(0, zone))) {
    return kErrDialRefused;
  }
  return kErrDialUnresolved;
}

std::optional<IPAddress> ParseIPAddress(std::string_view text) {
  const std::string s(text);
  IPAddress ip{};
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &a4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.data(), &a6, 16);
    return ip;
  }
  return std::nullopt;
}

}  // namespace orvane::httpclient
