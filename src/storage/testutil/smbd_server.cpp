// Starting and stopping a throw-away smbd.
#include "storage/testutil/smbd_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "testsupport/ports.h"
#include "testsupport/wait_until.h"

namespace orvane::storage::testutil {
namespace {

namespace fs = std::filesystem;

// Fixed locations come first because sbin directories are often missing from an ordinary user's
// PATH.
const char* const kSmbdCandidates[] = {"/usr/sbin/smbd", "/usr/local/sbin/smbd", "/sbin/smbd"};
const char* const kSmbpasswdCandidates[] = {"/usr/bin/smbpasswd", "/usr/local/bin/smbpasswd",
                                            "/usr/sbin/smbpasswd"};

// Tries the n fixed candidates in order, then each PATH directory, and answers the first path this
// process may execute. An empty string means none was found, which callers test with empty().
std::string findProgram(const char* const* candidates, std::size_t n, const char* name) {
  for (std::size_t i = 0; i < n; ++i) {
    if (::access(candidates[i], X_OK) == 0) return candidates[i];
  }
  if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      std::string full = dir + "/" + name;
      // An empty PATH entry is skipped; otherwise it would yield "/" + name, a file in the root
      // directory.
      if (!dir.empty() && ::access(full.c_str(), X_OK) == 0) return full;
    }
  }
  return "";
}

std::string smbdPath() { return findProgram(kSmbdCandidates, std::size(kSmbdCandidates), "smbd"); }
std::string smbpasswdPath() {
  return findProgram(kSmbpasswdCandidates, std::size(kSmbpasswdCandidates), "smbpasswd");
}

bool portAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Answers at most the last max bytes. A file that cannot be opened gives an empty string, and npos
// as max gives the whole file.
std::string readTail(const std::string& path, std::size_t max) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (text.size() > max) text = text.substr(text.size() - max);
  return text;
}

// Runs argv with `input` on standard input and its output into logPath;
// answers the exit status.
base::Result<int> runWithInput(const std::vector<std::string>& argv, const std::string& input,
                               const std::string& logPath) {
  int pipeFds[2];
  // Close-on-exec matters for the write end: if the program kept its own copy, it would never see
  // end of input after the parent closes its end. The dup2 copy on standard input does not inherit
  // the flag.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return base::errorf("pipe: {}", std::strerror(errno));
  pid_t pid = ::fork();
  if (pid < 0) return base::errorf("fork: {}", std::strerror(errno));
  if (pid == 0) {
    ::dup2(pipeFds[0], STDIN_FILENO);
    int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (logFd >= 0) {
      ::dup2(logFd, STDOUT_FILENO);
      ::dup2(logFd, STDERR_FILENO);
    }
    // The pointers refer to the strings in argv, which outlive the exec call. execv needs the
    // closing null and does not search PATH, so argv[0] must be a path.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipeFds[0]);
  std::size_t written = 0;
  // A write may take only part of the input, so the loop resumes after the bytes already sent and
  // retries when a signal interrupts it.
  while (written < input.size()) {
    ssize_t n = ::write(pipeFds[1], input.data() + written, input.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(pipeFds[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal is folded into the number as a shell does: signal 9 gives 137. 127 is also
  // what the child answers when exec fails.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

bool SmbdServer::Available() { return !smbdPath().empty() && !smbpasswdPath().empty(); }

// Builds a private directory tree, writes the configuration, registers the user and launches smbd,
// answering only once it accepts connections. Once dir_ is set, an early error return destroys the
// server object, which stops any child still recorded and removes the tree.
base::Result<std::unique_ptr<SmbdServer>> SmbdServer::Start(Options options) {
  const std::string smbd = smbdPath();
  const std::string smbpasswd = smbpasswdPath();
  if (smbd.empty() || smbpasswd.empty()) return base::errorf("smbd is not installed");

  std::string tmpl = (fs::temp_directory_path() / "orvane-smbd-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return base::errorf("mkdtemp: {}", std::strerror(errno));

  std::unique_ptr<SmbdServer> server(new SmbdServer());
  server->dir_ = buf.data();
  const std::string& dir = server->dir_;
  // Shared folders are read by smbd's forked workers; keep them traversable.
  ::chmod(dir.c_str(), 0755);
  std::error_code ec;
  for (const char* sub :
       {"private", "lock", "state", "cache", "pid", "ncalrpc", "log", "share", "public"}) {
    fs::create_directories(fs::path(dir) / sub, ec);
    if (ec) return base::errorf("create {}/{}: {}", dir, sub, ec.message());
  }
  // A share path given by the caller is used as it is; the default lies inside the temporary
  // directory and is deleted with it.
  server->sharePath_ = options.sharePath.empty() ? dir + "/share" : options.sharePath;
  server->guestPath_ = dir + "/public";
  server->conf_ = dir + "/smb.conf";
  server->log_ = dir + "/smbd.log";

  // smbd takes its port from the configuration and cannot report one it
  // chose: a free port is picked, and when another process takes it before
  // smbd binds it (smbd's bind fails and it ends), another.
  for (int attempt = 0; attempt < 5; ++attempt) {
    server->port_ = testsupport::FreePort();
    if (server->port_ == 0) return base::errorf("no free loopback port");

    // Rewritten on each attempt, since the port is part of it; truncation drops the previous
    // port's version.
    std::ofstream conf(server->conf_, std::ios::trunc);
    conf << "[global]\n"
         << "  smb ports = " << server->port_ << "\n"
         << "  interfaces = 127.0.0.1\n"
         << "  bind interfaces only = yes\n"
         << "  disable netbios = yes\n"
         << "  server role = standalone server\n"
         << "  server min protocol = SMB2_02\n"
         << "  private dir = " << dir << "/private\n"
         << "  lock directory = " << dir << "/lock\n"
         << "  state directory = " << dir << "/state\n"
         << "  cache directory = " << dir << "/cache\n"
         << "  pid directory = " << dir << "/pid\n"
         << "  ncalrpc dir = " << dir << "/ncalrpc\n"
         << "  log file = " << dir << "/log/log.%m\n"
         << "  passdb backend = tdbsam:" << dir << "/private/passdb.tdb\n"
         << "  map to guest = Bad User\n"
         << "  guest account = root\n"
         << "  load printers = no\n"
         << "  printing = bsd\n"
         << "  printcap name = /dev/null\n"
         << "  disable spoolss = yes\n"
         << "  log level = 1\n"
         << "[" << kShare << "]\n"
         << "  path = " << server->sharePath_ << "\n"
         << "  read only = yes\n"
         << "  guest ok = no\n"
         << "  valid users = " << kUser << "\n"
         << "[" << kGuestShare << "]\n"
         << "  path = " << server->guestPath_ << "\n"
         << "  read only = yes\n"
         << "  guest ok = yes\n";
    conf.close();
    // Checked after close, so that an error while flushing the last buffered bytes is noticed too.
    if (!conf) return base::errorf("write {}: failed", server->conf_);

    // Once is enough: the password database lies under the private directory, which later attempts
    // reuse. It has to follow the first write of the configuration, which tells smbpasswd where
    // that database is.
    if (attempt == 0) {
      base::Result<int> rc =
          runWithInput({smbpasswd, "-c", server->conf_, "-s", "-a", kUser},
                       fmt::format("{}\n{}\n", kPassword, kPassword), server->log_);
      if (!rc) return rc.error();
      if (*rc != 0) {
        return base::errorf("smbpasswd exited with {}: {}", *rc, readTail(server->log_, 2000));
      }
    }

    // The log is opened for appending and shared by all attempts. Its length before the launch
    // marks where this attempt's output begins, so an older bind failure is not mistaken for a new
    // one.
    const std::size_t logFrom = readTail(server->log_, std::string::npos).size();
    pid_t pid = ::fork();
    if (pid < 0) return base::errorf("fork: {}", std::strerror(errno));
    if (pid == 0) {
      // Own process group: Stop() signals smbd and all its workers at once.
      ::setpgid(0, 0);
      int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
      int logFd = ::open(server->log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (logFd >= 0) {
        ::dup2(logFd, STDOUT_FILENO);
        ::dup2(logFd, STDERR_FILENO);
      }
      ::execl(smbd.c_str(), smbd.c_str(), "--foreground", "--no-process-group", "--debug-stdout",
              "-s", server->conf_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid, pid);  // also from the parent, so Stop() never races the child
    // From here on Stop() and the destructor are responsible for the child.
    server->pid_ = pid;

    // Ready once smbd itself listens on the port and accepts there: a
    // connection alone might reach another process that took the port.
    bool exited = false;
    const bool ready = testsupport::WaitUntil(
        [&] {
          int status = 0;
          // With WNOHANG, waitpid answers 0 while smbd runs and its pid once it has ended. That
          // call also reaps it, and ending the wait here avoids sitting out the full 15 seconds.
          exited = ::waitpid(pid, &status, WNOHANG) == pid;
          return exited ||
                 (testsupport::ListensOn(pid, server->port_) && portAccepts(server->port_));
        },
        std::chrono::seconds(15), std::chrono::milliseconds(20));
    // ready is also true when smbd ended, so both flags are needed.
    if (ready && !exited) return server;
    if (!exited) {
      server->Stop();
      return base::errorf("smbd did not accept connections on port {}: {}", server->port_,
                          readTail(server->log_, 2000));
    }
    // The child is already reaped, and its number may be reused, so Stop() must not signal it.
    server->pid_ = -1;
    const std::string log = readTail(server->log_, std::string::npos).substr(logFrom);
    // Only a lost port is worth another attempt; any other cause is reported at once.
    if (log.find("Address already in use") == std::string::npos) {
      return base::errorf("smbd ended at start: {}", readTail(server->log_, 2000));
    }
  }
  // Reached when all five attempts lost their port.
  return base::errorf("smbd did not start: {}", readTail(server->log_, 2000));
}

SmbdServer::~SmbdServer() {
  // smbd must be gone before its files are removed, or it could still create new ones. The
  // error_code form of remove_all reports failure without throwing from the destructor.
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// Asks the process group to end, allows five seconds, then kills it. pid_ is cleared first, so a
// second call, such as the destructor's after an explicit Stop(), does nothing.
void SmbdServer::Stop() {
  // The guard also protects the negated kill below: a pid of 0 would signal the caller's own
  // group.
  if (pid_ <= 0) return;
  pid_t pid = std::exchange(pid_, -1);
  ::kill(-pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, so waiting longer is pointless.
    if (r == pid || (r < 0 && errno == ECHILD)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      // SIGKILL cannot be caught or ignored, so a blocking wait is used here to reap the process.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Workers that outlived the parent (they share its process group).
  ::kill(-pid, SIGKILL);
}

std::string SmbdServer::hostPort() const { return fmt::format("127.0.0.1:{}", port_); }

std::string SmbdServer::uri(const std::string& share) const {
  return fmt::format("smb://{}/{}", hostPort(), share);
}

}  // namespace orvane::storage::testutil
