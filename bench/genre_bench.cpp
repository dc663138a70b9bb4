// Genres and game soundtrack links over a catalogue given on the command
// line (a copy: the benchmark writes into it). Its figures, beside their
// goals:
//   - LinkSoundtracks over --games generated games (default 5,000): games
//     whose soundtrack hint is the name key of one of the catalogue's music
//     albums (every second game, the albums taken in identifier order) or of
//     no album; its writes go to the metadata write batcher in tasks of at
//     most 500 pairs. The pass <= 500 ms, and the writer lock's hold p99
//     over it <= 50 ms.
// Generated games keep their identifiers ("bench-game-" and a number), so a
// second run generates only the missing ones and the pass re-asserts the
// links the first run made. Each part opens the catalogue afresh, so the
// writer lock's figures are its own.
//
// Usage: genre_bench <catalogue> [--games N]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "goal_lines.h"
#include "graph/music/music.h"
#include "graph/music/soundtrack_links.h"
#include "graph/scan/group_commit.h"
#include "graph/store.h"
#include "graph/writer_lock_stats.h"

namespace {

namespace sql = orvane::base::sqlite;
using orvane::base::Context;
using orvane::base::Error;
using orvane::bench::millis;
using orvane::bench::noted;
using orvane::bench::verdict;
using orvane::graph::Store;
using Clock = std::chrono::steady_clock;

std::unique_ptr<Store> openStore(const std::string& path) {
  auto opened = Store::Open(path);
  if (!opened) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), opened.error().message().c_str());
    return nullptr;
  }
  return std::move(*opened);
}

bool closeStore(Store& store) {
  if (Error err = store.Close()) {
    std::fprintf(stderr, "close: %s\n", err.message().c_str());
    return false;
  }
  return true;
}

// --- game soundtrack links ---

constexpr std::string_view kGamePrefix = "bench-game-";
constexpr int64_t kGameBatch = 5000;

int64_t countOf(Store& store, const Context& ctx, std::string_view query) {
  int64_t n = 0;
  Error err = store.readDB().QueryRow(ctx, query, {}, [&](const sql::Row& r) {
    n = r.Int(0);
    return Error();
  });
  if (err) std::fprintf(stderr, "count: %s\n", err.message().c_str());
  return n;
}

// Games bench-game-<have>.. up to want: the even ones titled as the next
// music album's sort name (albums in identifier order, taken round), the
// odd ones with a title no album has; each with its soundtrack hint as the
// games mode writes it. kGameBatch games per transaction.
Error generateGames(Store& store, const Context& ctx, int64_t have, int64_t want) {
  std::vector<std::string> names;
  Error err = store.readDB().Query(
      ctx,
      "SELECT sort_name FROM entities WHERE type='music.album' AND sort_name IS NOT NULL "
      "AND sort_name<>'' ORDER BY id LIMIT ?",
      {want}, [&](const sql::Row& r) {
        names.push_back(r.Text(0));
        return Error();
      });
  if (err) return err;
  const auto start = Clock::now();
  for (int64_t begin = have; begin < want; begin += kGameBatch) {
    const int64_t end = std::min(want, begin + kGameBatch);
    err = store.RunExclusiveWriteTx(ctx, [&](sql::Tx& tx) -> Error {
      for (int64_t i = begin; i < end; ++i) {
        const std::string title =
            i % 2 == 0 && !names.empty()
                ? names[static_cast<std::size_t>(i / 2) % names.size()]
                : fmt::format("Unmatched Bench Quest {}", i);
        const std::string id = fmt::format("{}{:07}", kGamePrefix, i);
        auto done = tx.Exec(
            ctx,
            "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,"
            "updated_at) VALUES(?1,'games.game',?2,?3,'games',json_object('title',?3,"
            "'platform','Bench','soundtrackHint',?4),'2026-01-01T00:00:00Z',"
            "'2026-01-01T00:00:00Z')",
            {id, fmt::format("{} [Bench] #{}", title, i), title,
             orvane::graph::normName(title)});
        if (!done) return done.error();
      }
      return Error();
    });
    if (err) return err;
  }
  noted("generated games", fmt::format("{} in {:.1f} s", want - have,
                                       millis(Clock::now() - start) / 1000));
  return Error();
}

int soundtrackPart(const std::string& path, int64_t games) {
  {
    auto opened = openStore(path);
    if (!opened) return 1;
    const Context ctx = Context::Background();
    const int64_t have = countOf(
        *opened, ctx,
        "SELECT COUNT(*) FROM entities WHERE type='games.game' AND id LIKE 'bench-game-%'");
    noted("music albums", fmt::format("{}", countOf(*opened, ctx,
                                                    "SELECT COUNT(*) FROM entities WHERE "
                                                    "type='music.album'")));
    noted("generated games already there", fmt::format("{}", have));
    if (have < games) {
      if (Error err = generateGames(*opened, ctx, have, games)) {
        std::fprintf(stderr, "generate games: %s\n", err.message().c_str());
        return 1;
      }
    }
    noted("soundtrack links before",
          fmt::format("{}", countOf(*opened, ctx,
                                    "SELECT COUNT(*) FROM relationships WHERE "
                                    "rel_type='has_soundtrack'")));
    if (!closeStore(*opened)) return 1;
  }
  auto opened = openStore(path);
  if (!opened) return 1;
  Store& store = *opened;
  const Context ctx = Context::Background();
  double ms = 0;
  {
    orvane::graph::MetadataWriteBatcher writes(&store, ctx);
    const auto t = Clock::now();
    auto linked = store.music().LinkSoundtracks(ctx, &writes);
    ms = millis(Clock::now() - t);
    if (!linked) {
      std::fprintf(stderr, "link soundtracks: %s\n", linked.error().message().c_str());
      return 1;
    }
    noted("game soundtracks linked", fmt::format("{}", *linked));
  }
  verdict("LinkSoundtracks", fmt::format("{:.0f} ms", ms), "<= 500 ms", ms <= 500);
  const orvane::graph::WriterLockStats lock = store.writerLockStats();
  noted("writer lock (soundtrack links)", orvane::graph::FormatWriterLockStats(lock));
  const double p99 = millis(lock.holdP99);
  verdict("soundtrack links writer-lock hold p99", fmt::format("{:.1f} ms", p99), "<= 50 ms",
          p99 <= 50 && lock.takes > 0);
  return closeStore(store) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <catalogue> [--games N]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  int64_t games = 5000;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--games") {
      games = std::atoll(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  int rc = 0;
  if (int part = soundtrackPart(path, games); part != 0) rc = part;
  return rc;
}
