/*
 * Speaks the client side of WebSocket over a blocking IPv4 socket, building and parsing the frames
 * by hand. Upgrade comes first and reads the HTTP answer; SendFrame and Read then exchange frames
 * on the same connection. All input passes through buf_, which fill() extends and readN()
 * consumes, so frame bytes that arrive together with the upgrade answer stay there for the first
 * Read.
 */
#include "server/testing/ws_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace orvane::server::testing {

namespace {
// The key and answer of the example handshake in RFC 6455, section 1.3.
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
// RFC 6455 requires a client to mask its frames; a fixed mask makes the bytes sent repeatable.
constexpr uint8_t kMask[4] = {0x37, 0xfa, 0x21, 0x3d};
}  // namespace

WSClient::WSClient(const std::string& addr, int rcvBuf) {
  auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // A silent peer ends a recv after 60 seconds instead of blocking the test forever.
  timeval tv{60, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Set before connect, because TCP settles its window scaling during the connection handshake.
  if (rcvBuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
  // After a failed connect fd_ is -1, so sends fail and fill() returns false.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Close();
}

WSClient::~WSClient() { Close(); }

void WSClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string WSClient::ExpectedAccept() { return std::string(kAccept); }

WSClient::Answer WSClient::Upgrade(const std::string& target, const std::string& host,
                                   const std::string& extraHeaders) {
  // Each line in extraHeaders must end in CRLF itself, since only the blank line that closes the
  // head is added after it.
  std::string req =
      "GET " + target + " HTTP/1.1\r\nHost: " + host +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + std::string(kKey) +
      "\r\nSec-WebSocket-Version: 13\r\n" + extraHeaders + "\r\n";
  std::string_view rest = req;
  while (!rest.empty()) {
    // send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would kill the process.
    ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) return {};
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  Answer a;
  std::size_t end = std::string::npos;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return a;
  }
  // The head keeps the last header's CRLF, so the loop below finds an end for every line; the
  // blank line is dropped from buf_ with it.
  std::string head = buf_.substr(0, end + 2);
  buf_.erase(0, end + 4);
  // In "HTTP/1.1 101 ..." the three status digits start at offset 9.
  a.status = std::stoi(head.substr(9, 3));
  std::size_t pos = head.find("\r\n") + 2;
  while (pos < head.size()) {
    std::size_t eol = head.find("\r\n", pos);
    std::string line = head.substr(pos, eol - pos);
    pos = eol + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Names are stored in lower case, so lookups such as "content-length" match however the server
    // spells them; a repeated header keeps its last value.
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    a.headers[name] = value;
  }
  // After a 101 the following bytes are frames, not a body, and must stay in buf_.
  if (a.status != 101 && !a.header("content-length").empty()) {
    readN(std::stoul(a.header("content-length")), a.body);
  }
  return a;
}

void WSClient::SendFrame(uint8_t opcode, std::string_view payload, bool fin) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const uint64_t n = payload.size();
  // The length takes the shortest of three forms, big-endian: 125 fits in the second byte, while
  // 300 is sent as marker 126 followed by 0x01 0x2c. The 0x80 bit marks the payload as masked.
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  f.append(reinterpret_cast<const char*>(kMask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    f.push_back(static_cast<char>(payload[i] ^ kMask[i % 4]));
  }
  std::string_view rest = f;
  while (!rest.empty()) {
    ssize_t sent = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void WSClient::SendClose(uint16_t code, std::string_view reason) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xff));
  p.append(reason);
  SendFrame(kClose, p);
}

uint16_t WSClient::Message::closeCode() const {
  // The code is big-endian: bytes 0x03 0xe8 give 1000. A close frame without a code yields 0.
  if (payload.size() < 2) return 0;
  return static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) |
                               static_cast<uint8_t>(payload[1]));
}

std::string WSClient::Message::closeReason() const {
  return payload.size() < 2 ? "" : payload.substr(2);
}

std::optional<WSClient::Message> WSClient::Read() {
  Message m;
  bool first = true;
  while (true) {
    std::string h;
    if (!readN(2, h)) return std::nullopt;
    const auto b0 = static_cast<uint8_t>(h[0]);
    const auto b1 = static_cast<uint8_t>(h[1]);
    uint64_t len = b1 & 0x7f;
    std::string ext;
    if (len == 126) {
      if (!readN(2, ext)) return std::nullopt;
      len = (static_cast<uint8_t>(ext[0]) << 8) | static_cast<uint8_t>(ext[1]);
    } else if (len == 127) {
      if (!readN(8, ext)) return std::nullopt;
      len = 0;
      for (char c : ext) len = (len << 8) | static_cast<uint8_t>(c);
    }
    std::string payload;
    if (!readN(static_cast<std::size_t>(len), payload)) return std::nullopt;
    const uint8_t op = b0 & 0x0f;
    if (op >= 8) {  // control frames come whole, between fragments too
      Message c{op, std::move(payload)};
      // Kept so that EndsWithoutCloseFrame still knows of a close frame that an earlier Read
      // returned.
      if (op == kClose) lastClose_ = c;
      return c;
    }
    // Continuation frames carry opcode 0, so the message's type comes from its first frame.
    if (first) m.opcode = op;
    first = false;
    m.payload += payload;
    if ((b0 & 0x80) != 0) return m;
  }
}

std::optional<std::string> WSClient::ReadText() {
  while (true) {
    auto m = Read();
    if (!m || m->opcode == kClose) return std::nullopt;
    if (m->opcode == kText) return m->payload;
  }
}

bool WSClient::EndsWithoutCloseFrame() {
  while (true) {
    auto m = Read();
    if (!m) return !lastClose_.has_value();
    if (m->opcode == kClose) return false;
  }
}

bool WSClient::fill() {
  if (fd_ < 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  // Tells a receive timeout apart from a closed or failed connection, as both return false.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timedOut_ = true;
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

bool WSClient::readN(std::size_t n, std::string& out) {
  // On failure the bytes received so far stay in buf_ and out is untouched; n of 0 succeeds
  // without receiving.
  while (buf_.size() < n) {
    if (!fill()) return false;
  }
  out.append(buf_, 0, n);
  buf_.erase(0, n);
  return true;
}

}  // namespace orvane::server::testing
