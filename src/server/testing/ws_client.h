// A deliberately small blocking WebSocket client over a POSIX socket, for
// tests of the upgrade and the live hub: the upgrade request, masked
// frames out, whole messages in. Every read gives up after 60 s so a faulty
// server fails a test instead of hanging it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::server::testing {

class WSClient {
 public:
  enum Opcode : uint8_t { kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

  // Connects to addr ("ip:port"). A receive buffer of rcvBuf bytes (when
  // not 0) keeps the server from sending far ahead of what is read.
  explicit WSClient(const std::string& addr, int rcvBuf = 0);
  ~WSClient();
  WSClient(const WSClient&) = delete;
  WSClient& operator=(const WSClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  struct Answer {
    int status = 0;                              // 0 when the connection ended first
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? "" : it->second;
    }
  };
  // Sends the upgrade request for target with Host host and the extra
  // header lines (each ending in "\r\n"), and reads the answer (with its
  // body unless it is 101).
  Answer Upgrade(const std::string& target, const std::string& host,
                 const std::string& extraHeaders = "");
  // The Sec-WebSocket-Accept an answer to Upgrade must carry.
  static std::string ExpectedAccept();

  // Sends one masked frame.
  void SendFrame(uint8_t opcode, std::string_view payload, bool fin = true);
  void SendText(std::string_view text) { SendFrame(kText, text); }
  // A close frame with code and reason.
  void SendClose(uint16_t code, std::string_view reason = "");

  struct Message {
    uint8_t opcode = 0;
    std::string payload;
    // For a close frame: its code (0 without one) and reason.
    uint16_t closeCode() const;
    std::string closeReason() const;
  };
  // The next whole message or control frame; nullopt when the connection
  // ended (or the read timed out) first.
  std::optional<Message> Read();
  // Reads until a text message arrives, skipping control frames; nullopt
  // when the connection ended or a close frame came first (kept in
  // lastClose()).
  std::optional<std::string> ReadText();
  const std::optional<Message>& lastClose() const { return lastClose_; }

  // Reads until the connection ends and says whether it ended without a
  // close frame from the server (text messages in between are skipped).
  bool EndsWithoutCloseFrame();
  // Whether a read gave up after its 60 s rather than finding the
  // connection ended.
  bool timedOut() const { return timedOut_; }

  void Close();

 private:
  bool fill();
  bool readN(std::size_t n, std::string& out);

  int fd_ = -1;
  std::string buf_;
  std::optional<Message> lastClose_;
  bool timedOut_ = false;
};

}  // namespace orvane::server::testing
