// What the authentication middleware adds to one request, in process: a
// trivial handler alone (the baseline), then behind the middleware for a
// public path, the local console and a paired device's token (a real
// pairing service on a temporary catalogue file, with the default one-minute
// last-seen interval). The median per-request time of each is reported.
//
// The device requests rotate over 1024 client addresses: the middleware
// allows one session 2400 requests a minute from one address, and a
// benchmark makes far more than that.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "base/crypto.h"
#include "base/sqlite/sqlite.h"
#include "server/access/auth_middleware.h"
#include "server/testing/recorder.h"

namespace {

namespace fs = std::filesystem;
namespace sql = orvane::base::sqlite;
using orvane::base::Context;
using orvane::server::http::Handler;
using orvane::server::http::Request;
using orvane::server::http::ResponseWriter;
using orvane::server::testing::MakeRequest;
using orvane::server::testing::ResponseRecorder;

constexpr int kAddresses = 1024;

// One catalogue file with the store's writer and reader pools, a pairing
// service on it and one paired device.
struct Fixture {
  Fixture() {
    dir = fs::temp_directory_path() / ("orvane-auth-bench-" + orvane::base::NewID());
    fs::create_directories(dir);
    sql::PoolOptions w;
    w.conn.filename = (dir / "library.db").string();
    w.conn.pragmas = {"PRAGMA busy_timeout=30000", "PRAGMA journal_mode=WAL",
                      "PRAGMA foreign_keys=ON", "PRAGMA synchronous=NORMAL"};
    db = sql::Pool::Create(w);
    sql::PoolOptions r;
    r.conn.filename = w.conn.filename;
    r.conn.pragmas = {"PRAGMA busy_timeout=30000", "PRAGMA query_only=1"};
    r.maxOpen = 8;
    readDB = sql::Pool::Create(r);
    auto a = orvane::auth::Auth::New(db.get(), readDB.get());
    if (!a) std::abort();
    pairing = std::move(*a);
    auto code = pairing->NewPairingCode("console", "");
    if (!code) std::abort();
    auto claimed = pairing->Claim(Context::Background(), "bench", code->code, "bench", "");
    if (!claimed) std::abort();
    token = claimed->token;
    for (int i = 0; i < kAddresses; ++i) {
      addresses.push_back("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
                          ":50000");
    }
  }
  ~Fixture() {
    pairing.reset();
    (void)readDB->Close();
    (void)db->Close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path dir;
  std::unique_ptr<sql::Pool> db;
  std::unique_ptr<sql::Pool> readDB;
  std::unique_ptr<orvane::auth::Auth> pairing;
  std::string token;
  std::vector<std::string> addresses;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void trivial(ResponseWriter& w, Request&) { w.WriteHeader(200); }

Handler behindMiddleware() {
  return orvane::server::access::AuthMiddleware(trivial, *fixture().pairing, {});
}

Request remote(std::string_view target) {
  auto r = MakeRequest("GET", target);
  r.remoteAddr = fixture().addresses[0];
  r.host = "192.168.1.5:8770";
  return r;
}

// Serves r through h once per iteration; a status other than 200 ends the
// run with an error, so a refusal is never measured as a fast request.
void run(benchmark::State& state, const Handler& h, Request r, bool rotateAddress) {
  const auto& addresses = fixture().addresses;
  std::size_t i = 0;
  for (auto _ : state) {
    r.ctx = Context::Background();
    if (rotateAddress) r.remoteAddr = addresses[i++ % addresses.size()];
    ResponseRecorder rec;
    h(rec, r);
    if (rec.code() != 200) {
      state.SkipWithError(("status " + std::to_string(rec.code()) + " " + rec.body()).c_str());
      break;
    }
    benchmark::DoNotOptimize(rec.code());
  }
}

void BM_NoMiddleware(benchmark::State& state) {
  run(state, trivial, remote("/api/libraries"), false);
}

void BM_PublicPath(benchmark::State& state) {
  run(state, behindMiddleware(), remote("/api/health"), false);
}

void BM_LocalConsole(benchmark::State& state) {
  run(state, behindMiddleware(), MakeRequest("GET", "/api/libraries"), false);
}

void BM_DeviceToken(benchmark::State& state) {
  auto r = remote("/api/libraries");
  r.headers.Set("Authorization", "Bearer " + fixture().token);
  run(state, behindMiddleware(), std::move(r), true);
}

#define AUTH_BENCH(fn) BENCHMARK(fn)->Repetitions(5)->ReportAggregatesOnly(true)
AUTH_BENCH(BM_NoMiddleware);
AUTH_BENCH(BM_PublicPath);
AUTH_BENCH(BM_LocalConsole);
AUTH_BENCH(BM_DeviceToken);

}  // namespace

BENCHMARK_MAIN();
