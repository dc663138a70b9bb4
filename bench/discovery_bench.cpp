// Listening-based discovery over a catalogue given on the command line
// (a copy: the benchmark writes into it). Its figures, beside their goals:
//   - VectorKNN top-50 over the local audio vectors ("audio",
//     "local-audio-dsp", "v1", 512 dimensions): median and p99 of
//     --queries searches (default 200) near the stored clusters, once the
//     index is built; goals <= 10 ms and <= 20 ms;
//   - the index's bytes per vector; goal <= 600;
//   - the index's build (WarmVectorIndex, as a server's start-up runs it),
//     a search after one changed vector, and the writer lock's figures
//     (building and searching take no writer lock);
//   - the daily mixes of the profile with the most plays, as GET /api/mixes
//     builds and encodes them (DailyMixesForProfile with the store's vector
//     neighbours, then the answer's JSON): the first build <= 1 s, and the
//     median of --queries cached answers <= 5 ms; "now" is the catalogue's
//     newest play, so that the 30-day window holds its plays;
//   - its play-history chart as GET /api/mixes/history reads it: "7d"
//     median <= 10 ms and "all" p99 <= 300 ms (50 pages of 50 each, fewer
//     when --queries is below 50);
//   - the whole-catalogue fingerprint identity propagation over
//     --fingerprints music tracks (default 100,000) given generated
//     fingerprints in groups of two, most groups with one identified track:
//     its writes go to the metadata write batcher in tasks of at most 500,
//     and the writer lock's hold p99 over them <= 50 ms.
// When the catalogue holds fewer than --vectors (default 500,000) rows of
// that model, the missing ones are generated first: clustered vectors
// (random centres, each vector a centre plus noise), deterministic, for
// the catalogue's music tracks, then its other entities, then made-up
// subject ids; 5,000 rows per transaction. Tracks already fingerprinted
// are counted towards --fingerprints; the others are generated the same
// way. Each part opens the catalogue afresh, so the writer lock's figures
// are its own.
//
// Usage: discovery_bench <catalogue> [--vectors N] [--queries Q]
//                        [--fingerprints F]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "audio_vectors.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/float32_blob.h"
#include "base/json.h"
#include "base/time.h"
#include "catalogue_copy_store.h"
#include "catalogue_flags.h"
#include "goal_lines.h"
#include "graph/music/fingerprint_identity.h"
#include "graph/music/repair_run.h"
#include "graph/playstate/daily_mixes.h"
#include "graph/playstate/play_events.h"
#include "graph/scan/group_commit.h"
#include "graph/store.h"
#include "graph/vectors/vectors.h"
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

constexpr int kBatch = 5000;
constexpr int64_t kTop = 50;
using orvane::bench::vectors::Clusters;
using orvane::bench::vectors::kDim;
using orvane::bench::vectors::kModel;
using orvane::bench::vectors::kSpace;
using orvane::bench::vectors::kVersion;

// The profile with the most plays and the time of the catalogue's newest
// play event.
struct Listener {
  std::string profile;
  int64_t events = 0;
  orvane::base::Time newest;
};

orvane::base::Result<Listener> busiestListener(Store& store, const Context& ctx) {
  Listener l;
  Error err = store.readDB().QueryRow(
      ctx,
      "SELECT profile_id, COUNT(*) FROM play_events GROUP BY profile_id ORDER BY 2 DESC LIMIT 1",
      {}, [&](const sql::Row& r) {
        l.profile = r.Text(0);
        l.events = r.Int(1);
        return Error();
      });
  if (err) return err;
  std::string newest;
  err = store.readDB().QueryRow(ctx, "SELECT MAX(created_at) FROM play_events", {},
                                [&](const sql::Row& r) {
                                  newest = r.Text(0);
                                  return Error();
                                });
  if (err) return err;
  auto t = orvane::base::ParseRFC3339Nine(newest);
  if (!t) t = orvane::base::ParseRFC3339(newest);
  if (!t) return t.error();
  l.newest = t->Add(std::chrono::seconds(1));
  return l;
}

// GET /api/mixes's work and GET /api/mixes/history's reads, on a store
// whose vector index is built first, as a server's start-up does.
int mixesPart(const std::string& path, int queries) {
  auto opened = orvane::bench::OpenCatalogueCopy(path);
  if (!opened) return 1;
  Store& store = *opened;
  const Context ctx = Context::Background();
  auto who = busiestListener(store, ctx);
  if (!who) {
    std::fprintf(stderr, "plays: %s\n", who.error().message().c_str());
    return 1;
  }
  if (who->events == 0) {
    std::fprintf(stderr, "the catalogue holds no play events\n");
    return 1;
  }
  noted("profile with the most plays", fmt::format("{} ({} events, newest {})", who->profile,
                                                   who->events, who->newest.FormatRFC3339()));
  auto t = Clock::now();
  if (Error err = store.vectors().WarmVectorIndex(ctx, "entity", kModel)) {
    std::fprintf(stderr, "warm: %s\n", err.message().c_str());
    return 1;
  }
  noted("index build before the mixes", fmt::format("{:.0f} ms", millis(Clock::now() - t)));

  orvane::graph::StoreMixNeighborProvider neighbors(store);
  std::size_t bytes = 0;
  std::size_t mixCount = 0;
  std::size_t tracks = 0;
  auto answer = [&]() -> bool {
    auto mixes = store.dailyMixes().DailyMixesForProfile(
        ctx, who->profile, who->newest, orvane::base::Duration::zero(), 6, 25, 0, &neighbors);
    if (!mixes) {
      std::fprintf(stderr, "mixes: %s\n", mixes.error().message().c_str());
      return false;
    }
    orvane::base::JsonWriter j;
    j.BeginObject();
    j.MemberArray("mixes", *mixes);
    j.EndObject();
    bytes = j.str().size();
    mixCount = mixes->size();
    tracks = 0;
    for (const auto& m : *mixes) tracks += m.items.size();
    return true;
  };
  t = Clock::now();
  if (!answer()) return 1;
  const double first = millis(Clock::now() - t);
  noted("mixes answered", fmt::format("{} mixes, {} tracks, {} bytes", mixCount, tracks, bytes));
  verdict("first GET /api/mixes (build and encode)", fmt::format("{:.0f} ms", first), "<= 1 s",
          first <= 1000);
  std::vector<double> ms;
  for (int i = 0; i < queries; ++i) {
    t = Clock::now();
    if (!answer()) return 1;
    ms.push_back(millis(Clock::now() - t));
  }
  const double cached = orvane::bench::median(ms);
  verdict(fmt::format("cached GET /api/mixes median ({} answers)", queries),
          fmt::format("{:.2f} ms", cached), "<= 5 ms", cached <= 5);

  auto chart = [&](std::string_view window, int runs, std::size_t& items) -> std::vector<double> {
    std::vector<double> out;
    for (int i = 0; i < runs; ++i) {
      t = Clock::now();
      auto c =
          store.playEvents().PlayHistoryChartForProfile(ctx, who->profile, who->newest, window, 50);
      if (!c) {
        std::fprintf(stderr, "chart %.*s: %s\n", static_cast<int>(window.size()), window.data(),
                     c.error().message().c_str());
        return {};
      }
      orvane::base::JsonWriter j;
      WriteJSON(j, *c);
      out.push_back(millis(Clock::now() - t));
      items = c->items.size();
    }
    return out;
  };
  std::size_t items = 0;
  const std::vector<double> week = chart("7d", queries, items);
  if (week.empty()) return 1;
  noted("7d chart items", fmt::format("{}", items));
  const double weekMed = orvane::bench::median(week);
  verdict(fmt::format("mixHistory 7d median ({} reads)", week.size()),
          fmt::format("{:.2f} ms", weekMed), "<= 10 ms", weekMed <= 10);
  const std::vector<double> all = chart("all", std::min(50, queries), items);
  if (all.empty()) return 1;
  const double allP99 = orvane::bench::Percentile(all, 0.99);
  noted("all-time chart median", fmt::format("{:.1f} ms", orvane::bench::median(all)));
  verdict(fmt::format("mixHistory all p99 ({} reads)", all.size()),
          fmt::format("{:.1f} ms", allP99), "<= 300 ms", allP99 <= 300);
  noted("writer lock (mixes and charts)",
        orvane::graph::FormatWriterLockStats(store.writerLockStats()));
  if (Error close = store.Close()) std::fprintf(stderr, "close: %s\n", close.message().c_str());
  return 0;
}

int64_t fingerprintedTracks(Store& store, const Context& ctx) {
  int64_t n = 0;
  Error err = store.readDB().QueryRow(
      ctx,
      "SELECT COUNT(DISTINCT subject_id) FROM observations WHERE subject_type = 'entity' "
      "AND namespace = 'local.audio' AND key = 'chromaprint'",
      {}, [&](const sql::Row& r) {
        n = r.Int(0);
        return Error();
      });
  if (err) std::fprintf(stderr, "count fingerprints: %s\n", err.message().c_str());
  return n;
}

// Fingerprints for music tracks without one, in groups of two sharing a
// print and a length (3 to 8 minutes); the first track of 19 groups in 20
// carries a MusicBrainz recording identifier, so the pass gives it to the
// second.
Error generateFingerprints(Store& store, const Context& ctx, int64_t missing) {
  std::vector<std::string> tracks;
  Error err = store.readDB().Query(
      ctx,
      "SELECT e.id FROM entities e WHERE e.type = 'music.track' AND NOT EXISTS (SELECT 1 FROM "
      "observations o WHERE o.subject_type = 'entity' AND o.subject_id = e.id AND "
      "o.namespace = 'local.audio' AND o.key = 'chromaprint') ORDER BY e.id LIMIT ?",
      {missing}, [&](const sql::Row& r) {
        tracks.push_back(r.Text(0));
        return Error();
      });
  if (err) return err;
  std::mt19937 rng(84);
  std::uniform_int_distribution<int> letter(0, 63);
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const auto start = Clock::now();
  for (std::size_t at = 0; at < tracks.size(); at += kBatch) {
    const std::size_t end = std::min(tracks.size(), at + kBatch);
    err = store.RunExclusiveWriteTx(ctx, [&](sql::Tx& tx) {
      std::string print;
      double seconds = 0;
      for (std::size_t i = at; i < end; ++i) {
        const std::size_t group = i / 2;
        if (i % 2 == 0) {
          print = "AQAD";
          for (int c = 0; c < 1200; ++c) print += kAlphabet[static_cast<std::size_t>(letter(rng))];
          seconds = 180.0 + static_cast<double>(group % 300) + 0.25;
        }
        const std::string& track = tracks[i];
        const auto add = [&](std::string_view key, std::optional<double> num,
                             std::optional<std::string> text) -> Error {
          auto res = tx.Exec(
              ctx,
              "INSERT INTO observations(id, subject_type, subject_id, namespace, key, num_value, "
              "text_value, source, analyzer_version, created_at) VALUES (?, 'entity', ?, "
              "'local.audio', ?, ?, ?, 'local.audio', 'local-audio-dsp/v1', "
              "'2026-12-31T00:00:00.000000000Z')",
              {orvane::base::NewID(), track, key, num, text});
          return res ? Error() : res.error();
        };
        if (Error e = add("chromaprint", std::nullopt, print)) return e;
        if (Error e = add("chromaprint_duration_sec", seconds, std::nullopt)) return e;
        if (Error e = add("fingerprint_status", std::nullopt, std::string("ok"))) return e;
        if (i % 2 == 0 && group % 20 != 19) {
          const std::string mbid = orvane::base::NewID();
          auto res = tx.Exec(
              ctx,
              "INSERT INTO external_ids(id, entity_id, provider, external_id, url) VALUES (?, ?, "
              "'musicbrainz.recording', ?, '')",
              {orvane::base::NewID(), track, mbid});
          if (!res) return res.error();
        }
      }
      return Error();
    });
    if (err) return err;
    if ((end / kBatch) % 5 == 0 || end == tracks.size()) {
      noted(fmt::format("generated fingerprints {}", end),
            fmt::format("{:.0f} s", millis(Clock::now() - start) / 1000));
    }
  }
  return Error();
}

// The whole-catalogue propagation through the metadata write batcher, on a
// store opened for it alone.
int propagationPart(const std::string& path, int64_t fingerprints) {
  {
    auto opened = orvane::bench::OpenCatalogueCopy(path);
    if (!opened) return 1;
    const Context ctx = Context::Background();
    const int64_t have = fingerprintedTracks(*opened, ctx);
    noted("fingerprinted music tracks", fmt::format("{}", have));
    // A copy the propagation ran on before gets back its unidentified
    // tracks: the identifiers it gave carry a page address, the generated
    // ones none.
    Error err = opened->RunExclusiveWriteTx(ctx, [&](sql::Tx& tx) -> Error {
      auto res = tx.Exec(ctx,
                         "DELETE FROM identity_claims WHERE source = 'external_ids' AND provider = "
                         "'musicbrainz.recording' AND entity_id IN (SELECT entity_id FROM "
                         "external_ids WHERE provider = 'musicbrainz.recording' AND url <> '')");
      if (!res) return res.error();
      res = tx.Exec(
          ctx, "DELETE FROM external_ids WHERE provider = 'musicbrainz.recording' AND url <> ''");
      if (!res) return res.error();
      if (res->rowsAffected > 0) {
        noted("identifiers of an earlier propagation taken back",
              fmt::format("{}", res->rowsAffected));
      }
      return Error();
    });
    if (err) {
      std::fprintf(stderr, "reset: %s\n", err.message().c_str());
      return 1;
    }
    if (have < fingerprints) {
      if (Error err = generateFingerprints(*opened, ctx, fingerprints - have)) {
        std::fprintf(stderr, "generate fingerprints: %s\n", err.message().c_str());
        return 1;
      }
    }
    if (Error close = opened->Close()) {
      std::fprintf(stderr, "close: %s\n", close.message().c_str());
      return 1;
    }
  }
  auto opened = orvane::bench::OpenCatalogueCopy(path);
  if (!opened) return 1;
  Store& store = *opened;
  const Context ctx = Context::Background();
  int64_t result = 0;
  {
    orvane::graph::MetadataWriteBatcher writes(&store, ctx);
    const orvane::graph::MusicRepairEnv env{store, &writes, {}};
    const auto t = Clock::now();
    auto r = orvane::graph::PropagateKnownMusicRecordingIdentitiesByFingerprint(ctx, env);
    const double ms = millis(Clock::now() - t);
    if (!r) {
      std::fprintf(stderr, "propagation: %s\n", r.error().message().c_str());
      return 1;
    }
    result = static_cast<int64_t>(r->identifiedTracks.size());
    noted("tracks given a recording identifier / groups skipped",
          fmt::format("{} / {}", result, r->skippedGroups));
    noted("propagation pass", fmt::format("{:.0f} ms", ms));
  }
  const orvane::graph::WriterLockStats lock = store.writerLockStats();
  noted("writer lock (propagation)", orvane::graph::FormatWriterLockStats(lock));
  const double p99 = millis(lock.holdP99);
  verdict("propagation writer-lock hold p99", fmt::format("{:.1f} ms", p99), "<= 50 ms",
          p99 <= 50 && lock.takes > 0);
  if (Error close = store.Close()) std::fprintf(stderr, "close: %s\n", close.message().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t vectors = 500000;
  int queries = 200;
  int64_t fingerprints = 100000;
  std::string part = "all";
  if (!orvane::bench::ReadCatalogueFlags(
          argc, argv,
          "[--vectors N] [--queries Q] [--fingerprints F]\n"
          "       [--part all|vectors|mixes|propagation]",
          {{"--vectors", [&](const char* v) { vectors = std::atoll(v); }},
           {"--queries", [&](const char* v) { queries = std::atoi(v); }},
           {"--fingerprints", [&](const char* v) { fingerprints = std::atoll(v); }}},
          part, {"all", "vectors", "mixes", "propagation"})) {
    return 2;
  }
  const std::string path = argv[1];
  if (part == "mixes") return mixesPart(path, queries);
  if (part == "propagation") return propagationPart(path, fingerprints);
  auto opened = Store::Open(path);
  if (!opened) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), opened.error().message().c_str());
    return 1;
  }
  Store& store = **opened;
  const Context ctx = Context::Background();
  const Clusters clusters;

  const int64_t stored = orvane::bench::vectors::storedVectors(store, ctx);
  noted("stored local audio vectors", fmt::format("{}", stored));
  if (stored < vectors) {
    if (Error err = orvane::bench::vectors::generate(store, ctx, clusters, vectors - stored)) {
      std::fprintf(stderr, "generate: %s\n", err.message().c_str());
      return 1;
    }
  }

  orvane::graph::Vectors& v = store.vectors();
  std::mt19937 rng(83);
  auto search = [&](const std::vector<float>& q) {
    auto got = v.VectorKNN(ctx, "entity", kSpace, kModel, kVersion, q, {}, kTop);
    if (!got) std::fprintf(stderr, "search: %s\n", got.error().message().c_str());
    return got ? got->size() : 0;
  };

  noted("writer lock before the build",
        orvane::graph::FormatWriterLockStats(store.writerLockStats()));
  const int64_t takesBefore = store.writerLockStats().takes;
  auto t = Clock::now();
  if (Error err = v.WarmVectorIndex(ctx, "entity", kModel)) {
    std::fprintf(stderr, "warm: %s\n", err.message().c_str());
    return 1;
  }
  noted("index build (WarmVectorIndex)", fmt::format("{:.0f} ms", millis(Clock::now() - t)));
  noted("writer-lock takes during the build (change table, log checkpoints)",
        fmt::format("{}", store.writerLockStats().takes - takesBefore));
  t = Clock::now();
  const std::size_t first = search(clusters.near(rng, 0.8F));
  noted(fmt::format("first search ({} matches)", first),
        fmt::format("{:.2f} ms", millis(Clock::now() - t)));
  auto stats = v.IndexStats(ctx, "entity", kModel);
  if (!stats) {
    std::fprintf(stderr, "stats: %s\n", stats.error().message().c_str());
    return 1;
  }
  noted("index rows / subjects / kept columns",
        fmt::format("{} / {} / {} of {}", stats->rows, stats->subjects, stats->keptColumns,
                    stats->columns));
  const double perVector =
      stats->rows > 0 ? static_cast<double>(stats->bytes) / static_cast<double>(stats->rows) : 0;
  noted("index bytes", fmt::format("{:.1f} MiB", static_cast<double>(stats->bytes) / (1 << 20)));
  verdict("index bytes per vector", fmt::format("{:.0f}", perVector), "<= 600", perVector <= 600);

  std::vector<double> ms;
  for (int i = 0; i < queries; ++i) {
    const std::vector<float> q = clusters.near(rng, 0.8F);
    t = Clock::now();
    search(q);
    ms.push_back(millis(Clock::now() - t));
  }
  const double med = orvane::bench::median(ms);
  const double p99 = orvane::bench::Percentile(ms, 0.99);
  verdict(fmt::format("VectorKNN top-{} median ({} queries)", kTop, queries),
          fmt::format("{:.2f} ms", med), "<= 10 ms", med <= 10);
  verdict("VectorKNN top-50 p99", fmt::format("{:.2f} ms", p99), "<= 20 ms", p99 <= 20);

  // One changed vector: the next search catches up from the change table.
  const std::string probe = "bench-vector-probe";
  Error err = store.RunExclusiveWriteTx(ctx, [&](sql::Tx& tx) {
    auto res = tx.Exec(
        ctx,
        "INSERT INTO feature_vectors(id, subject_type, subject_id, space, model, model_version, "
        "dim, vector_blob, created_at) VALUES (?, 'entity', ?, ?, ?, ?, ?, ?, "
        "'2026-12-31T00:00:01.000000000Z') ON CONFLICT(subject_type, subject_id, space, model, "
        "model_version) DO UPDATE SET vector_blob = excluded.vector_blob",
        {orvane::base::NewID(), probe, kSpace, kModel, kVersion, kDim,
         sql::Blob{orvane::base::EncodeFloat32Vector(clusters.near(rng, 0.7F))}});
    if (!res) return res.error();
    return Error();
  });
  if (err) std::fprintf(stderr, "probe: %s\n", err.message().c_str());
  t = Clock::now();
  search(clusters.near(rng, 0.8F));
  noted("search after one changed vector", fmt::format("{:.2f} ms", millis(Clock::now() - t)));
  noted("writer lock", orvane::graph::FormatWriterLockStats(store.writerLockStats()));
  if (Error close = store.Close()) std::fprintf(stderr, "close: %s\n", close.message().c_str());
  opened->reset();
  if (part == "vectors") return 0;
  if (int rc = mixesPart(path, queries)) return rc;
  return propagationPart(path, fingerprints);
}
