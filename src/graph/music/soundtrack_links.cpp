// The game soundtrack links: the name key, the plan and the pass.
#include "graph/music/soundtrack_links.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/text.h"
#include "core/evidence.h"
#include "graph/catalog/claims.h"
#include "graph/music/music.h"
#include "graph/scan/entity_chunk_writes.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {
namespace soundtrack_detail {

constexpr std::string_view kAlbumsSQL =
    "SELECT id,sort_name FROM entities WHERE type='music.album' AND sort_name IS NOT NULL";
// Through the type index: an ORDER BY id here would walk the whole table
// in key order. The pairs are sorted afterwards.
constexpr std::string_view kGamesSQL =
    "SELECT id,json_extract(attrs,'$.soundtrackHint') FROM entities WHERE type='games.game'";
// Whether the game (?1) and the album (?2) are still there with their types.
constexpr std::string_view kPairStandsSQL =
    "SELECT EXISTS(SELECT 1 FROM entities WHERE id=?1 AND type='games.game') AND "
    "EXISTS(SELECT 1 FROM entities WHERE id=?2 AND type='music.album')";

core::RelationshipClaim claimOf(const SoundtrackPair& pair) {
  core::RelationshipClaim claim;
  claim.fromEntityId = pair.game;
  claim.toEntityId = pair.album;
  claim.relationshipType = std::string(kSoundtrackRelationship);
  claim.source = std::string(kSoundtrackLinkSource);
  claim.confidence = kSoundtrackLinkConfidence;
  claim.evidenceCode = std::string(kSoundtrackLinkEvidence);
  return claim;
}

// What one task reached: the pairs asserted and the index after the last
// pair it took.
struct TaskReach {
  int64_t asserted = 0;
  std::size_t end = 0;
};

// Asserts pairs from begin on in tx, at most kSoundtrackLinkTaskSize and
// none once the options' budget is spent after the first.
base::Result<TaskReach> assertPairsTx(const base::Context& ctx, sql::Tx& tx,
                                      const std::vector<SoundtrackPair>& pairs, std::size_t begin,
                                      const SoundtrackLinkOptions& options) {
  const auto clock = [&options] {
    return options.clock ? options.clock() : std::chrono::steady_clock::now();
  };
  const auto start = clock();
  TaskReach out;
  const std::size_t last = std::min(pairs.size(), begin + kSoundtrackLinkTaskSize);
  for (out.end = begin; out.end < last; ++out.end) {
    if (out.end > begin && clock() - start >= options.budget) break;
    if (Error err = ctx.Err()) return err;
    const SoundtrackPair& pair = pairs[out.end];
    bool stands = false;
    Error err = tx.QueryRow(ctx, kPairStandsSQL, {pair.game, pair.album}, [&](const sql::Row& row) {
      stands = row.Bool(0);
      return Error();
    });
    if (err) return err;
    if (!stands) continue;
    auto done = assertRelationshipTx(ctx, tx, claimOf(pair));
    if (!done) return done.error();
    ++out.asserted;
  }
  return out;
}

}  // namespace soundtrack_detail
}  // namespace

std::string normName(std::string_view text) {
  const std::string lower = base::ToLowerSimple(text);
  std::string out;
  bool gap = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      out.push_back(c);
    } else {
      gap = true;
    }
  }
  return out;
}

base::Result<SoundtrackAlbumIndex> albumsByNormNameTx(const base::Context& ctx,
                                                      sql::Executor& db) {
  SoundtrackAlbumIndex index;
  Error err = db.Query(ctx, soundtrack_detail::kAlbumsSQL, {}, [&](const sql::Row& row) {
    std::string key = normName(row.TextView(1));
    if (!key.empty()) index[std::move(key)].push_back(row.Text(0));
    return Error();
  });
  if (err) return err;
  for (auto& [key, albums] : index) std::sort(albums.begin(), albums.end());
  return index;
}

base::Result<std::vector<SoundtrackPair>> planSoundtrackLinksTx(const base::Context& ctx,
                                                                sql::Executor& db) {
  std::vector<SoundtrackPair> pairs;
  auto index = albumsByNormNameTx(ctx, db);
  if (!index) return index.error();
  if (index->empty()) return pairs;
  Error err = db.Query(ctx, soundtrack_detail::kGamesSQL, {}, [&](const sql::Row& row) {
    if (row.IsNull(1)) return Error();
    const std::string key = normName(row.TextView(1));
    if (key.empty()) return Error();
    auto found = index->find(key);
    if (found == index->end() || found->second.size() != 1) return Error();
    pairs.push_back(SoundtrackPair{row.Text(0), found->second.front()});
    return Error();
  });
  if (err) return err;
  std::sort(pairs.begin(), pairs.end(),
            [](const SoundtrackPair& a, const SoundtrackPair& b) { return a.game < b.game; });
  return pairs;
}

SoundtrackLinkRun linkSoundtracksRun(const base::Context& ctx, Store& store,
                                     MetadataWriteBatcher* writes, SoundtrackLinkOptions options) {
  SoundtrackLinkRun run;
  if (!store.HasWriterPool()) return run;
  std::vector<SoundtrackPair> pairs;
  run.err = readOnLongSnapshot(ctx, store, [&](const base::Context& c, sql::Executor& snap) {
    auto planned = planSoundtrackLinksTx(c, snap);
    if (!planned) return planned.error();
    pairs = std::move(*planned);
    return Error();
  });
  if (run.err) return run;
  std::size_t next = 0;
  while (next < pairs.size()) {
    if (ctx.Done()) {
      run.err = ctx.Err();
      return run;
    }
    soundtrack_detail::TaskReach reach;
    // No entity is marked for the browse refresh: the browse rows of games
    // and albums read none of these edges, and the window remembers no
    // claim of them (only this pass asserts them, without its memo).
    run.err = runWriteTask(ctx, store, writes, {}, [&](const base::Context& c, sql::Tx& tx) {
      auto done = soundtrack_detail::assertPairsTx(c, tx, pairs, next, options);
      if (!done) return done.error();
      reach = *done;
      return Error();
    });
    if (run.err) return run;
    run.linked += reach.asserted;
    next = reach.end;
  }
  return run;
}

base::Result<int64_t> Music::LinkSoundtracks(const base::Context& ctx,
                                             MetadataWriteBatcher* writes) {
  SoundtrackLinkRun run = linkSoundtracksRun(ctx, store_, writes);
  if (run.err) return run.err;
  return run.linked;
}

}  // namespace orvane::graph
