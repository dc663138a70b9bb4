// The frames the server and the WebAssembly runner program exchange over the
// runner's standard input and output. A frame is one type byte, the payload
// length as four bytes little-endian, and the payload.
//
// The server first sends kModule, kExport and kInput, in this order. While
// the module runs, the runner sends a host call (kFetch, kRead) and waits
// for the server's kReply; kLog needs no answer. The runner ends with
// exactly one kOutput or kError frame and exits.
//
// Payloads of the host calls:
//   kFetch, kRead: u32 out capacity, u8 text ok (0 when the text argument
//     was too long or outside memory), the text bytes.
//   kLog: the text bytes.
//   kReply: i32 result code, then (for a code n >= 0) the n bytes to write
//     at the out address.
//
// Header only and free of project libraries: the runner program is built
// without the sanitizers and links nothing of the server.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::server::plugins::wasmframe {

enum class Type : uint8_t {
  kModule = 1,   // the module's bytes
  kExport = 2,   // the name of the export to call
  kInput = 3,    // the input bytes
  kFetch = 10,   // host call "fetch"
  kRead = 11,    // host call "plugin_read"
  kLog = 12,     // host call "log"
  kReply = 20,   // the server's answer to kFetch or kRead
  kOutput = 30,  // the call's output
  kError = 31,   // the call's error text
};

struct Frame {
  Type type = Type::kError;
  std::string payload;
};

enum class ReadStatus {
  kOk,
  kEnd,  // the stream ended before a frame began
  kBad,  // a read error, a stream cut inside a frame, or a payload over the bound
};

inline constexpr std::size_t kHeaderBytes = 5;

inline bool writeAllFd(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// 0 bytes read: the stream ended at once; -1: error or a partial read.
inline int readAllFd(int fd, char* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) return got == 0 ? 0 : -1;
    got += static_cast<std::size_t>(r);
  }
  return 1;
}

inline void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline uint32_t getU32(std::string_view in) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<unsigned char>(in[i])} << (8 * i);
  return v;
}

inline bool writeFrame(int fd, Type type, std::string_view payload) {
  std::string head;
  head.push_back(static_cast<char>(type));
  putU32(head, static_cast<uint32_t>(payload.size()));
  return writeAllFd(fd, head.data(), head.size()) && writeAllFd(fd, payload.data(), payload.size());
}

// Reads one frame whose payload holds at most maxPayload bytes.
inline ReadStatus readFrame(int fd, std::size_t maxPayload, Frame& out) {
  char head[kHeaderBytes];
  const int r = readAllFd(fd, head, 1);
  if (r == 0) return ReadStatus::kEnd;
  if (r < 0 || readAllFd(fd, head + 1, 4) <= 0) return ReadStatus::kBad;
  const uint32_t n = getU32(std::string_view(head + 1, 4));
  if (n > maxPayload) return ReadStatus::kBad;
  out.type = static_cast<Type>(static_cast<unsigned char>(head[0]));
  out.payload.assign(n, '\0');
  if (n > 0 && readAllFd(fd, out.payload.data(), n) <= 0) return ReadStatus::kBad;
  return ReadStatus::kOk;
}

// The payload of a kFetch or kRead frame.
inline std::string hostCallPayload(uint32_t capacity, bool textOk, std::string_view text) {
  std::string p;
  putU32(p, capacity);
  p.push_back(textOk ? 1 : 0);
  p.append(text);
  return p;
}

struct HostCall {
  uint32_t capacity = 0;
  bool textOk = false;
  std::string_view text;
};

// False for a payload too short to hold the fixed fields.
inline bool parseHostCall(std::string_view payload, HostCall& out) {
  if (payload.size() < 5) return false;
  out.capacity = getU32(payload);
  out.textOk = payload[4] != 0;
  out.text = payload.substr(5);
  return true;
}

inline std::string replyPayload(int32_t code, std::string_view data = {}) {
  std::string p;
  putU32(p, static_cast<uint32_t>(code));
  p.append(data);
  return p;
}

}  // namespace orvane::server::plugins::wasmframe
