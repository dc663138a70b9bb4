// A stand-in Plex Media Server for end-to-end tests: writes a Plex-like
// fixture over a folder of films (folder_plex.h) and serves it with the
// loopback FakePlex, so that a real orvaned can validate, preview and apply
// a migration from it. It is built with the tests only and never installed.
//
//   orvane_fake_plex -media FOLDER [-token TOKEN] [-fixture FILE]
//                    [-machine ID] [-share-email EMAIL]
//
// -media is the folder of films, the Plex library's folder; -token the token
// every request must carry (default: a new random one); -fixture where the
// fixture file is written (default: a temporary file, removed at the end);
// -machine the server's machine identifier; -share-email shares the library
// with a user of that email, served by a loopback account service too.
//
// Prints "fake plex listening on 127.0.0.1:<port> token <token>" and, with
// a share, "fake plex account service on 127.0.0.1:<port>", then serves
// until SIGINT or SIGTERM, or until its standard input ends (so it never
// outlives a test that holds the other end of a pipe).
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/crypto.h"
#include "migration/testing/folder_plex.h"
#include "migration/testing/plex_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace mt = orvane::migration::testing;

int fakePlexFail(const std::string& message) {
  std::fprintf(stderr, "orvane_fake_plex: %s\n", message.c_str());
  return 1;
}

// "127.0.0.1:<port>" of an origin "http://127.0.0.1:<port>".
std::string fakePlexHostPort(std::string_view origin) {
  const auto scheme = origin.find("://");
  return std::string(scheme == std::string_view::npos ? origin : origin.substr(scheme + 3));
}

// A temporary folder for the fixture file, removed with this object.
struct FakePlexScratch {
  fs::path dir;
  ~FakePlexScratch() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string media, token, fixture;
  mt::FolderPlexOptions options;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return fakePlexFail("flag " + std::string(flag) + " needs a value");
    const std::string value = argv[i + 1];
    if (flag == "-media") {
      media = value;
    } else if (flag == "-token") {
      token = value;
    } else if (flag == "-fixture") {
      fixture = value;
    } else if (flag == "-machine") {
      options.machineIdentifier = value;
    } else if (flag == "-share-email") {
      options.shareEmail = value;
    } else {
      return fakePlexFail("unknown flag " + std::string(flag));
    }
  }
  if (media.empty()) return fakePlexFail("-media FOLDER is required");
  if (token.empty()) token = orvane::base::NewID();

  // The signals are taken by sigwait below; blocked before any thread
  // starts, so every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  FakePlexScratch scratch;
  if (fixture.empty()) {
    std::string pattern = (fs::temp_directory_path() / "orvane-fake-plex-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return fakePlexFail("cannot make a temporary folder");
    scratch.dir = pattern;
    fixture = (scratch.dir / "plex.db").string();
  }

  auto rows = mt::FolderPlexLibrary(media, options);
  if (!rows) return fakePlexFail(rows.error().message());
  if (auto err = mt::WritePlexFixture(fixture, *rows)) return fakePlexFail(err.message());
  auto plex = mt::FakePlex::Open(fixture, {.token = token});
  if (!plex) return fakePlexFail(plex.error().message());
  std::unique_ptr<mt::FakePlexAccount> account;
  if (!options.shareEmail.empty()) {
    auto opened = mt::FakePlexAccount::Open(fixture, token);
    if (!opened) return fakePlexFail(opened.error().message());
    account = std::move(*opened);
  }

  std::printf("fake plex listening on %s token %s\n",
              fakePlexHostPort((*plex)->service().origin()).c_str(), token.c_str());
  if (account) {
    std::printf("fake plex account service on %s\n", fakePlexHostPort(account->url()).c_str());
  }
  std::fflush(stdout);

  // The end of standard input stops the server as a signal does. The
  // reader stays blocked in read() when a signal comes first; the process
  // ends around it.
  std::thread([] {
    char buf[256];
    while (true) {
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();

  int received = 0;
  (void)sigwait(&stopSignals, &received);
  account.reset();
  plex->reset();
  return 0;
}
