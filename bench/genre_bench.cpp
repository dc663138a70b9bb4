// Genres and game soundtrack links over a catalogue given on the command
// line (a copy: the benchmark writes into it). Its figures, beside their
// goals:
//   - LinkSoundtracks over --games generated games (default 5,000): games
//     whose soundtrack hint is the name key of one of the catalogue's music
//     albums (every second game, the albums taken in identifier order) or of
//     no album; its writes go to the metadata write batcher in tasks of at
//     most 500 pairs. The pass <= 500 ms, and the writer lock's hold p99
//     over it <= 50 ms.
//   - NormalizeMusicGenres with the real genre taxonomy (--part
//     normalize): its pass and the writer lock's hold p99 (goal <= 50 ms);
//   - the genre tree (--part tree, a preparation): the genres whose names
//     are no taxonomy node, most albums first, renamed to the nodes no
//     genre has, with "music.subgenre_of" edges to their parents;
//   - GET /api/music/genre-cards through its handler (--part cards): cold
//     <= 1 s, cached median <= 5 ms, as a household member median <= 20 ms
//     and p99 <= 50 ms (its first request, which recounts its cards, is
//     printed apart); then GET /api/entities/{id} of the genre with the
//     most albums, median <= 10 ms and p99 <= 30 ms (--reads each, default
//     200).
// Generated games keep their identifiers ("bench-game-" and a number), so a
// second run generates only the missing ones and the pass re-asserts the
// links the first run made. Each part opens the catalogue afresh, so the
// writer lock's figures are its own.
//
// Usage: genre_bench <catalogue> [--games N] [--reads R]
//                    [--part all|normalize|tree|cards|soundtracks]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalog_routes.h"
#include "catalogue_copy_store.h"
#include "catalogue_flags.h"
#include "genres/genre_taxonomy.h"
#include "goal_lines.h"
#include "graph/music/genre_normalize.h"
#include "graph/music/music.h"
#include "graph/music/repair_run.h"
#include "graph/music/soundtrack_links.h"
#include "graph/scan/group_commit.h"
#include "graph/store.h"
#include "graph/writer_lock_stats.h"
#include "served.h"
#include "server/http/session_context.h"

namespace {

namespace sql = orvane::base::sqlite;
using orvane::base::Context;
using orvane::base::Error;
using orvane::bench::millis;
using orvane::bench::noted;
using orvane::bench::verdict;
using orvane::graph::Store;
using Clock = std::chrono::steady_clock;

// The writer lock's figures since the store opened, and its hold p99
// beside the 50 ms goal; a part that took no lock meets it only when
// taking none is right for it.
void holdVerdict(const Store& store, std::string_view what, bool noTakeMeets) {
  const orvane::graph::WriterLockStats lock = store.writerLockStats();
  noted(fmt::format("writer lock ({})", what), orvane::graph::FormatWriterLockStats(lock));
  const double p99 = millis(lock.holdP99);
  verdict(fmt::format("{} writer-lock hold p99", what), fmt::format("{:.1f} ms", p99), "<= 50 ms",
          lock.takes == 0 ? noTakeMeets : p99 <= 50);
}

// --- game soundtrack links ---

constexpr std::string_view kGamePrefix = "bench-game-";
constexpr int64_t kGameBatch = 5000;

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
        const std::string title = i % 2 == 0 && !names.empty()
                                      ? names[static_cast<std::size_t>(i / 2) % names.size()]
                                      : fmt::format("Unmatched Bench Quest {}", i);
        const std::string id = fmt::format("{}{:07}", kGamePrefix, i);
        auto done = tx.Exec(
            ctx,
            "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,"
            "updated_at) VALUES(?1,'games.game',?2,?3,'games',json_object('title',?3,"
            "'platform','Bench','soundtrackHint',?4),'2026-01-01T00:00:00Z',"
            "'2026-01-01T00:00:00Z')",
            {id, fmt::format("{} [Bench] #{}", title, i), title, orvane::graph::normName(title)});
        if (!done) return done.error();
      }
      return Error();
    });
    if (err) return err;
  }
  noted("generated games",
        fmt::format("{} in {:.1f} s", want - have, millis(Clock::now() - start) / 1000));
  return Error();
}

int soundtrackPart(const std::string& path, int64_t games) {
  {
    auto opened = orvane::bench::OpenCatalogueCopy(path);
    if (!opened) return 1;
    const Context ctx = Context::Background();
    const int64_t have = orvane::bench::CountOf(
        *opened, ctx,
        "SELECT COUNT(*) FROM entities WHERE type='games.game' AND id LIKE 'bench-game-%'");
    noted("music albums",
          fmt::format("{}", orvane::bench::CountOf(*opened, ctx,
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
          fmt::format("{}", orvane::bench::CountOf(*opened, ctx,
                                                   "SELECT COUNT(*) FROM relationships WHERE "
                                                   "rel_type='has_soundtrack'")));
    if (!orvane::bench::CloseCatalogueCopy(*opened)) return 1;
  }
  auto opened = orvane::bench::OpenCatalogueCopy(path);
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
  holdVerdict(store, "soundtrack links", false);
  return orvane::bench::CloseCatalogueCopy(store) ? 0 : 1;
}

// --- the genre tree ---

// NormalizeMusicGenres with the real taxonomy through the metadata write
// batcher, on a store opened for it alone: its time and writer-lock holds.
int normalizePart(const std::string& path, const orvane::genres::MusicGenreTaxonomy& taxonomy) {
  auto opened = orvane::bench::OpenCatalogueCopy(path);
  if (!opened) return 1;
  Store& store = *opened;
  const Context ctx = Context::Background();
  double ms = 0;
  {
    orvane::graph::MetadataWriteBatcher writes(&store, ctx);
    const orvane::graph::MusicRepairEnv env{store, &writes, {}};
    const orvane::genres::GenreTaxonomy lookups = taxonomy.lookups();
    const auto t = Clock::now();
    auto r = orvane::graph::NormalizeMusicGenres(ctx, env, lookups.resolve, lookups.lineage);
    ms = millis(Clock::now() - t);
    if (!r) {
      std::fprintf(stderr, "normalize genres: %s\n", r.error().message().c_str());
      return 1;
    }
    noted("genres normalized / created / repointed / removed / subgenre edges",
          fmt::format("{} / {} / {} / {} / {}", r->normalized, r->created, r->repointed,
                      r->shellsRemoved, r->subgenreEdges));
  }
  noted("NormalizeMusicGenres pass", fmt::format("{:.0f} ms", ms));
  holdVerdict(store, "genre normalisation", true);
  return orvane::bench::CloseCatalogueCopy(store) ? 0 : 1;
}

// The catalogue's genres on the tree: the genres whose names are no node,
// most albums first, take the names of the nodes no genre has yet, in table
// order (the roots first, so the largest genre becomes a root); then every
// genre named as a node gets its "music.subgenre_of" edge to the genre of
// its parent node.
int treePart(const std::string& path) {
  auto opened = orvane::bench::OpenCatalogueCopy(path);
  if (!opened) return 1;
  Store& store = *opened;
  const Context ctx = Context::Background();
  const orvane::genres::MusicGenreTaxonomy taxonomy;
  struct Genre {
    std::string id, name;
  };
  std::vector<Genre> genres;
  Error err = store.readDB().Query(
      ctx,
      "SELECT g.id, g.canonical_name FROM entities g WHERE g.type='music.genre' ORDER BY "
      "(SELECT COUNT(*) FROM relationships r WHERE r.to_entity_id=g.id AND "
      "r.rel_type='music.genre') DESC, g.id",
      {}, [&](const sql::Row& r) {
        genres.push_back({r.Text(0), r.Text(1)});
        return Error();
      });
  if (err) {
    std::fprintf(stderr, "genres: %s\n", err.message().c_str());
    return 1;
  }
  std::set<std::string> taken;
  for (const Genre& g : genres) {
    if (taxonomy.isNode(g.name)) taken.insert(g.name);
  }
  std::vector<std::string> free;
  for (const auto& node : orvane::genres::genreTaxonomyNodes()) {
    if (!taken.contains(std::string(node.name))) free.emplace_back(node.name);
  }
  int64_t renamed = 0;
  int64_t edges = 0;
  err = store.RunExclusiveWriteTx(ctx, [&](sql::Tx& tx) -> Error {
    std::size_t next = 0;
    for (const Genre& g : genres) {
      if (taxonomy.isNode(g.name)) continue;
      if (next == free.size()) break;
      auto res = tx.Exec(ctx,
                         "UPDATE entities SET canonical_name=?2, sort_name=?2, "
                         "attrs=json_set(COALESCE(attrs,'{}'),'$.name',?2) WHERE id=?1",
                         {g.id, free[next++]});
      if (!res) return res.error();
      ++renamed;
    }
    for (const auto& node : orvane::genres::genreTaxonomyNodes()) {
      if (node.parent.empty()) continue;
      auto res = tx.Exec(
          ctx,
          "INSERT OR IGNORE INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,"
          "source,confidence,created_at) SELECT 'bench-subgenre-'||c.id, c.id, p.id, "
          "'music.subgenre_of', '', 'enrich', 1.0, '2026-01-01T00:00:00Z' FROM entities c, "
          "entities p WHERE c.type='music.genre' AND c.canonical_name=?1 AND "
          "p.type='music.genre' AND p.canonical_name=?2",
          {std::string(node.name), std::string(node.parent)});
      if (!res) return res.error();
      edges += res->rowsAffected;
    }
    return Error();
  });
  if (err) {
    std::fprintf(stderr, "genre tree: %s\n", err.message().c_str());
    return 1;
  }
  noted("genres renamed to nodes / parent edges added", fmt::format("{} / {}", renamed, edges));
  noted("genres on the tree",
        fmt::format("{} of {}", std::min(genres.size(), taken.size() + renamed), genres.size()));
  return orvane::bench::CloseCatalogueCopy(store) ? 0 : 1;
}

// --- genre cards and the genre page, through their handlers ---

// The genre cards cold (the first request after the store opened), cached
// for the owner, and for a member: its first request, which recounts, and
// the kept ones after it; then the page of the genre with the most albums.
int cardsPart(const std::string& path, int reads) {
  auto opened = orvane::bench::OpenCatalogueCopy(path);
  if (!opened) return 1;
  Store& store = *opened;
  const Context ctx = Context::Background();
  auto member = orvane::bench::AddBenchMember(store);
  if (!member) {
    std::fprintf(stderr, "member: %s\n", member.error().message().c_str());
    return 1;
  }
  std::string biggest;
  int64_t biggestAlbums = 0;
  Error err = store.readDB().QueryRow(
      ctx,
      "SELECT r.to_entity_id, COUNT(*) FROM relationships r JOIN entities a ON "
      "a.id=r.from_entity_id AND a.type='music.album' JOIN entities g ON g.id=r.to_entity_id AND "
      "g.type='music.genre' WHERE r.rel_type='music.genre' GROUP BY r.to_entity_id ORDER BY 2 "
      "DESC LIMIT 1",
      {}, [&](const sql::Row& r) {
        biggest = r.Text(0);
        biggestAlbums = r.Int(1);
        return Error();
      });
  if (err) {
    std::fprintf(stderr, "biggest genre: %s\n", err.message().c_str());
    return 1;
  }
  int rc = 0;
  {
    orvane::bench::CatalogRoutes routes(store);
    const Context owner = orvane::server::http::WithConsole(ctx);
    const Context asMember = orvane::server::http::WithSession(ctx, member->session);
    std::size_t bytes = 0;
    const double cold =
        orvane::bench::TimedGet(routes.router(), owner, "/api/music/genre-cards", &bytes);
    if (cold < 0) return 1;
    noted("genre cards answer", fmt::format("{} bytes", bytes));
    verdict("genre cards cold", fmt::format("{:.0f} ms", cold), "<= 1 s", cold <= 1000);
    std::vector<double> cached, scoped, page;
    for (int i = 0; i < reads; ++i) {
      cached.push_back(orvane::bench::TimedGet(routes.router(), owner, "/api/music/genre-cards"));
    }
    // A member's first request recounts; the others are served from what
    // it counted, as long as the card rows are kept.
    const double recount =
        orvane::bench::TimedGet(routes.router(), asMember, "/api/music/genre-cards");
    if (recount < 0) return 1;
    noted("genre cards as a member, first request (recount)", fmt::format("{:.0f} ms", recount));
    for (int i = 0; i < reads; ++i) {
      scoped.push_back(
          orvane::bench::TimedGet(routes.router(), asMember, "/api/music/genre-cards"));
    }
    const std::string target = "/api/entities/" + biggest;
    (void)orvane::bench::TimedGet(routes.router(), owner, target,
                                  &bytes);  // the first read warms its statements
    noted(fmt::format("genre page of {} albums", biggestAlbums), fmt::format("{} bytes", bytes));
    for (int i = 0; i < reads; ++i)
      page.push_back(orvane::bench::TimedGet(routes.router(), owner, target));
    for (const auto* v : {&cached, &scoped, &page}) {
      if (std::any_of(v->begin(), v->end(), [](double ms) { return ms < 0; })) return 1;
    }
    const double cachedMed = orvane::bench::median(cached);
    verdict(fmt::format("genre cards cached median ({} reads)", reads),
            fmt::format("{:.2f} ms", cachedMed), "<= 5 ms", cachedMed <= 5);
    const double memberMed = orvane::bench::median(scoped);
    const double memberP99 = orvane::bench::Percentile(scoped, 0.99);
    verdict("genre cards as a member, median", fmt::format("{:.2f} ms", memberMed), "<= 20 ms",
            memberMed <= 20);
    verdict("genre cards as a member, p99", fmt::format("{:.2f} ms", memberP99), "<= 50 ms",
            memberP99 <= 50);
    const double pageMed = orvane::bench::median(page);
    const double pageP99 = orvane::bench::Percentile(page, 0.99);
    verdict("largest genre's page, median", fmt::format("{:.2f} ms", pageMed), "<= 10 ms",
            pageMed <= 10);
    verdict("largest genre's page, p99", fmt::format("{:.2f} ms", pageP99), "<= 30 ms",
            pageP99 <= 30);
  }
  if (!orvane::bench::CloseCatalogueCopy(store)) rc = 1;
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t games = 5000;
  std::string part = "all";
  int reads = 200;
  if (!orvane::bench::ReadCatalogueFlags(
          argc, argv,
          "[--games N] [--reads R]\n"
          "       [--part all|normalize|tree|cards|soundtracks]",
          {{"--games", [&](const char* v) { games = std::atoll(v); }},
           {"--reads", [&](const char* v) { reads = std::atoi(v); }}},
          part, {"all", "normalize", "tree", "cards", "soundtracks"})) {
    return 2;
  }
  const std::string path = argv[1];
  const bool all = part == "all";
  const orvane::genres::MusicGenreTaxonomy taxonomy;
  if (all || part == "normalize") {
    if (int rc = normalizePart(path, taxonomy)) return rc;
  }
  if (all || part == "tree") {
    if (int rc = treePart(path)) return rc;
  }
  if (all || part == "cards") {
    if (int rc = cardsPart(path, reads)) return rc;
  }
  if (all || part == "soundtracks") {
    if (int rc = soundtrackPart(path, games)) return rc;
  }
  return 0;
}
