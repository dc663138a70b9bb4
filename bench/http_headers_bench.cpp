// What copying a request's header fields costs, by the number of distinct
// names (five letters each, as a client that fills the header limit with
// them sends): Headers::AddAll, the adapter's copy, next to Add called for
// every field; and the whole server's answer to one such request over
// loopback, which past HTTPServerOptions::maxHeaderFields is a 431. The
// per-field time of AddAll stays flat as the count grows; Add's grows with
// it.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/http/http.h"
#include "server/http/http_server.h"

namespace {

using orvane::server::http::Headers;
using orvane::server::http::HTTPServer;
using orvane::server::http::HTTPServerOptions;
using orvane::server::http::Request;
using orvane::server::http::ResponseWriter;

// The n-th five-letter name ("aaaaa", "aaaab", ...). As fields with empty
// values, 110,000 of them make 880 KB, within the default 1 MiB header
// limit.
std::string fieldName(int n) {
  std::string name(5, 'a');
  for (int i = 4; i >= 0; --i) {
    name[i] = static_cast<char>('a' + n % 26);
    n /= 26;
  }
  return name;
}

std::vector<std::pair<std::string, std::string>> distinctFields(int n) {
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(n);
  for (int i = 0; i < n; ++i) fields.emplace_back(fieldName(i), "");
  return fields;
}

void report(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}

void BM_HeadersAddAll(benchmark::State& state) {
  const auto fields = distinctFields(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Headers h;
    h.AddAll(fields);
    benchmark::DoNotOptimize(h.fields().data());
  }
  report(state);
}
BENCHMARK(BM_HeadersAddAll)->RangeMultiplier(8)->Range(1 << 10, 1 << 17)->Complexity();

void BM_HeadersAddEach(benchmark::State& state) {
  const auto fields = distinctFields(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Headers h;
    for (const auto& [name, value] : fields) h.Add(name, value);
    benchmark::DoNotOptimize(h.fields().data());
  }
  report(state);
}
BENCHMARK(BM_HeadersAddEach)->RangeMultiplier(2)->Range(1 << 10, 1 << 13)->Complexity();

// One request with n distinct fields besides Host, sent on a new loopback
// connection, until the answer's status line has arrived (its status is
// reported).
void BM_ServerAnswersManyFields(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto listened = HTTPServer::Listen(HTTPServerOptions{.addr = "127.0.0.1:0"},
                                     [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  if (!listened) std::abort();
  std::unique_ptr<HTTPServer> server = std::move(*listened);
  std::string request = "GET / HTTP/1.1\r\nHost: bench\r\n";
  for (int i = 0; i < n; ++i) request += fieldName(i) + ":\r\n";
  request += "\r\n";
  const std::string addr = server->Addr();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  int status = 0;
  for (auto _ : state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t k = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (k <= 0) break;
      sent += static_cast<std::size_t>(k);
    }
    char line[16] = {};
    std::size_t got = 0;
    while (got < 12) {
      const ssize_t k = ::recv(fd, line + got, 12 - got, 0);
      if (k <= 0) break;
      got += static_cast<std::size_t>(k);
    }
    status = got == 12 ? std::atoi(line + 9) : 0;
    ::close(fd);
  }
  state.counters["status"] = status;
  report(state);
  (void)server->Shutdown(std::chrono::seconds(5));
}
BENCHMARK(BM_ServerAnswersManyFields)
    ->Arg(64)
    ->Arg(255)  // with Host, the most the server takes
    ->Arg(256)
    ->Arg(8'000)
    ->Arg(64'000)
    ->Arg(110'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
