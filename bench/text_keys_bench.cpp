// Throughput of the text keys over a realistic list of artist credits: every
// name match of a scan runs LookupKey, and every track's credit is split.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "musicmeta/musicmeta.h"
#include "textnorm/textnorm.h"

namespace {

// 100k generated credits in the shapes tags really carry: single acts, joint
// credits with feat./&/x/;, accents, stray track numbers, path fragments and
// dash pollution.
const std::vector<std::string>& Credits() {
  static const std::vector<std::string> credits = [] {
    const std::vector<std::string> first = {
        "The", "Los", "DJ", "MC", "Little", "Big", "Royal", "Saint", "Electric", "Velvet",
        "Björk", "Sigur", "Mötley", "Zoë", "Café", "Ólafur", "Beyoncé", "Amadou", "Hélène", "Ryūichi"};
    const std::vector<std::string> second = {
        "Crows", "Tigers", "Orchestra", "Ensemble", "Brothers", "Sisters", "Collective",
        "Quartet", "Sound System", "Arnalds", "Rós", "Crüe", "Society", "Machine", "Project",
        "Sakamoto", "Keys", "Lights", "Garden", "Parade"};
    const std::vector<std::string> joins = {" feat. ", " & ", " x ", "; ", " vs. ", " and ",
                                            " featuring ", ", ", " With ", " / "};
    std::mt19937 rng(42);
    auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    auto name = [&] { return pick(first) + " " + pick(second); };
    std::vector<std::string> out;
    out.reserve(100000);
    for (int i = 0; i < 100000; ++i) {
      std::string c;
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2:
        case 3:
          c = name();
          break;
        case 4:
        case 5:
          c = name() + pick(joins) + name();
          break;
        case 6:
          c = name() + pick(joins) + name() + pick(joins) + name();
          break;
        case 7:
          c = std::to_string(rng() % 20 + 1) + " - " + name();
          break;
        case 8:
          c = name() + " - Track Title " + std::to_string(i % 97);
          break;
        default:
          c = "  Music/" + name() + "/0" + std::to_string(rng() % 9 + 1) + " " + name() + "  ";
      }
      out.push_back(std::move(c));
    }
    return out;
  }();
  return credits;
}

void BM_LookupKey(benchmark::State& state) {
  const auto& credits = Credits();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvane::textnorm::LookupKey(credits[i]));
    if (++i == credits.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupKey);

void BM_SplitArtistCredit(benchmark::State& state) {
  const auto& credits = Credits();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvane::musicmeta::SplitArtistCredit(credits[i]));
    if (++i == credits.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SplitArtistCredit);

// The whole list once per iteration: the cost of keying a 100k-track library.
void BM_LookupKeyAndSplit100k(benchmark::State& state) {
  const auto& credits = Credits();
  for (auto _ : state) {
    for (const auto& c : credits) {
      for (const auto& n : orvane::musicmeta::SplitArtistCredit(c)) {
        benchmark::DoNotOptimize(orvane::textnorm::LookupKey(n));
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(credits.size()));
}
BENCHMARK(BM_LookupKeyAndSplit100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
