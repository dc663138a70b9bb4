// A real Samba smbd for tests and benchmarks: a child process on a free
// loopback port with its own configuration, password database and state
// under a temporary folder, serving two shares:
//   - kShare ("media"): only kUser with kPassword;
//   - kGuestShare ("public"): anonymous guests.
// smbd runs in its own process group, so Stop() ends it and every worker it
// forked. Needs smbd and smbpasswd (Debian package samba) and root.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace orvane::storage::testutil {

class SmbdServer {
 public:
  static constexpr const char* kShare = "media";
  static constexpr const char* kGuestShare = "public";
  static constexpr const char* kUser = "root";
  static constexpr const char* kPassword = "orvane-test-pw";

  struct Options {
    // The folder served as kShare; empty: a fresh folder under the server's
    // own temporary folder (sharePath()).
    std::string sharePath{};
  };

  // True when smbd and smbpasswd are installed; tests skip otherwise.
  static bool Available();

  // Writes the configuration, adds the user and starts smbd, then waits
  // until it accepts connections (at most 15 s). Fails with smbd's log tail
  // when it does not come up.
  static base::Result<std::unique_ptr<SmbdServer>> Start(Options options);
  static base::Result<std::unique_ptr<SmbdServer>> Start() { return Start(Options{}); }

  ~SmbdServer();  // Stop(), then removes the temporary folder
  SmbdServer(const SmbdServer&) = delete;
  SmbdServer& operator=(const SmbdServer&) = delete;

  // SIGTERM to the process group, SIGKILL after 5 s; reaps smbd. Idempotent.
  void Stop();
  bool running() const { return pid_ > 0; }

  int port() const { return port_; }
  // "127.0.0.1:<port>", the host of smb URIs for this server.
  std::string hostPort() const;
  // "smb://127.0.0.1:<port>/<share>".
  std::string uri(const std::string& share) const;
  // Local folders of the two shares.
  const std::string& sharePath() const { return sharePath_; }
  const std::string& guestPath() const { return guestPath_; }

 private:
  SmbdServer() = default;

  std::string dir_;  // the server's temporary folder
  std::string sharePath_;
  std::string guestPath_;
  std::string conf_;
  std::string log_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace orvane::storage::testutil
