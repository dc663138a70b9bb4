// The SMB2/3 client as the SMB provider sees it: dial one share with one
// credential, then read folders, stat paths and open files on it. The real
// implementation wraps libsmbclient (this is the only header that knows of
// it, and smb_client.cpp the only file that includes it); tests put a fake
// client behind the same interface to drive the provider's pool and retries.
//
// Paths are relative to the share root, "/"-separated, without a leading
// "/"; the empty path is the share root.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/storage.h"

namespace orvane::storage {

// What a dial needs. The password never appears in any error or log text.
struct SMBDialRequest {
  std::string host{};  // server name or address, without the port
  uint16_t port = 445;
  std::string share{};  // as written in the URI
  std::string user{};   // empty: anonymous (guest shares)
  std::string password{};
  std::string domain{};
  std::chrono::milliseconds timeout{10000};  // connection and response time-out
};

// An open file. One file is used by one task at a time. Failures carry the
// errno the client reported (ErrnoOf in fs_errors.h); a context that ended
// gives its own error.
class SMBFile {
 public:
  virtual ~SMBFile() = default;

  // Up to n bytes at the current position; 0 at the end of the file.
  virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // Moves the position; answers the new offset from the start.
  virtual base::Result<int64_t> Seek(int64_t offset, core::SeekOrigin origin) = 0;
  // Up to n bytes at offset, leaving the position where it was.
  virtual base::Result<std::size_t> ReadAt(char* buf, std::size_t n, int64_t offset) = 0;
  virtual base::Result<core::FileStat> Stat() = 0;
  // Closes the file on the server. Later calls fail with kErrClosed.
  virtual base::Error Close() = 0;
};

// One authenticated session with one connected share. Safe from any thread:
// the implementation serialises its calls (a libsmbclient context is not
// thread-safe). Files opened through a session stay usable until they are
// closed or the session is closed; the provider closes a session only after
// its last file.
class SMBSession {
 public:
  virtual ~SMBSession() = default;

  // The entries of a folder, without "." and "..", sorted by name (bytes).
  virtual base::Result<std::vector<core::DirEntry>> ReadDir(const base::Context& ctx,
                                                            std::string_view path) = 0;
  // Size, modification time and folder flag of a path (readonly is left false).
  virtual base::Result<core::FileStat> Stat(const base::Context& ctx, std::string_view path) = 0;
  // Opens a file read-only. Reads through the file are made under ctx: once
  // it has ended they fail with its error, so the caller keeps it alive.
  virtual base::Result<std::unique_ptr<SMBFile>> Open(const base::Context& ctx,
                                                      std::string_view path) = 0;
  // Disconnects the share and ends the session; errors are ignored. Idempotent.
  virtual void Close() = 0;
};

// Makes sessions. Safe from any thread.
class SMBClient {
 public:
  virtual ~SMBClient() = default;

  // Connects to host:port, authenticates with NTLM and connects the share.
  // Fails with the client's error (errno-classified, naming host and share
  // only) or with the context's error when it ended before the dial.
  virtual base::Result<std::unique_ptr<SMBSession>> Dial(const base::Context& ctx,
                                                         const SMBDialRequest& req) = 0;
};

// The libsmbclient implementation: one library context per session, SMB2.02
// to SMB3 (never SMB1), NTLM with the request's credentials (no Kerberos, no
// automatic anonymous fallback), signing negotiated when the server offers it
// and not required, the request's time-out for connecting and for every
// response.
//
// libsmbclient keeps process-wide state, so all its calls in the process run
// one at a time (sessions and files included). Its calls cannot be
// interrupted: a context that ends is noticed before each call, and the
// time-out bounds every call, so no operation waits longer than that on a
// dead server.
// The first dial sets SIGPIPE to be ignored when the program left it at its
// default, so a write to a socket the server closed fails with EPIPE instead
// of ending the process.
std::shared_ptr<SMBClient> NewLibSMBClient();

}  // namespace orvane::storage
