// A bench-only server for catalog_http_bench.sh: the real HTTP adapter
// (HTTPServer) on loopback in front of the real catalogue read handlers
// (catalog_routes.h), over a working copy of the shared benchmark
// catalogue. It is never installed and carries no authentication: every
// request is the local console's, unless it carries the header
// "X-Bench-Identity: member", which makes it the benchmark member's (a
// household member with grants to the Music and Films libraries).
//
//   catalog_http_serve -work DIR [-addr 127.0.0.1:0] [-lifetime SECONDS]
//
// Copies the cached catalogue (ORVANE_BENCH_SCALE and ORVANE_BENCH_CACHE
// as for the other catalogue benchmarks) into DIR, then prints, one a line,
// "addr <ip:port>", "album <id>", "track <id>", "film <id>", "episode <id>",
// "label <id>" and last "ready", and serves until SIGINT or SIGTERM, or
// for at most -lifetime seconds (default 1800). DIR is removed at the end.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "catalog_routes.h"
#include "server/http/http_server.h"
#include "server/http/session_context.h"

namespace {

using orvane::base::Context;

int fail(const std::string& message) {
  std::fprintf(stderr, "catalog_http_serve: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string work, addr = "127.0.0.1:0";
  long lifetime = 1800;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "-work") {
      work = argv[i + 1];
    } else if (flag == "-addr") {
      addr = argv[i + 1];
    } else if (flag == "-lifetime") {
      lifetime = std::atol(argv[i + 1]);
    } else {
      return fail("unknown flag " + std::string(flag));
    }
  }
  if (work.empty()) return fail("-work DIR is required");

  // The signals are taken by sigtimedwait below; blocked before any thread
  // starts, so every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const orvane::bench::CatalogGenOptions options = orvane::bench::CatalogReadOptions();
  auto copy = orvane::bench::CatalogCopy::Open(options, work);
  if (!copy) return fail(copy.error().message());

  const orvane::server::http::Router& router = (*copy)->routes().router();
  const orvane::auth::Session memberSession = (*copy)->member().session;
  orvane::server::http::Handler handler = [&router, memberSession](
                                              orvane::server::http::ResponseWriter& w,
                                              orvane::server::http::Request& r) {
    r.ctx = r.headers.Get("X-Bench-Identity") == "member"
                ? orvane::server::http::WithSession(r.ctx, memberSession)
                : orvane::server::http::WithConsole(r.ctx);
    router.Serve(w, r);
  };
  auto server = orvane::server::http::HTTPServer::Listen({.addr = addr}, std::move(handler));
  if (!server) return fail("listen " + addr + ": " + server.error().message());

  const orvane::bench::CatalogSamples s = orvane::bench::PickCatalogSamples(options);
  std::printf("addr %s\nalbum %s\ntrack %s\nfilm %s\nepisode %s\nlabel %s\nready\n",
              (*server)->Addr().c_str(), s.album.c_str(), s.track.c_str(), s.film.c_str(),
              s.episode.c_str(), s.landmarks.bigLabelId.c_str());
  std::fflush(stdout);

  const timespec limit{.tv_sec = lifetime, .tv_nsec = 0};
  (void)sigtimedwait(&stopSignals, nullptr, &limit);

  (void)(*server)->Shutdown(std::chrono::seconds(5));
  server->reset();
  copy->reset();
  return 0;
}
