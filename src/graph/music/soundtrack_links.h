// Game soundtrack links: each game of a games library is linked to the
// music album of its soundtrack when exactly one album's sort name reduces
// to the game's soundtrack hint (the "soundtrackHint" attribute the games
// mode writes on every game). The link is a sourced relationship claim
// ("has_soundtrack" from the game to the album, source
// "crossmedia.inferred", confidence 0.55, evidence "unique_normalized_name"),
// so its source and confidence follow the claim election.
//
// The pass plans on one read snapshot without the writer lock, then asserts
// the pairs in tasks of the import's metadata write batcher, at most
// kSoundtrackLinkTaskSize pairs each, and fewer when asserting them takes
// longer than kSoundtrackLinkTaskBudget (a new link writes its edge, its
// claim and their indexes; a repeated one only reads), so that a task holds
// the writer lock briefly. A call re-asserts every pair it finds:
// an existing link is found again, so repeated calls make no duplicate and
// count it again. A link whose names no longer match is left alone.
//
// Thread safety: safe from any thread; the caller must not hold the store's
// writer lock. normName is pure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"

namespace orvane::graph {

class Store;
class MetadataWriteBatcher;

// Pairs one write task asserts at most.
inline constexpr std::size_t kSoundtrackLinkTaskSize = 500;
// The assertion time after which a task takes no further pair.
inline constexpr std::chrono::milliseconds kSoundtrackLinkTaskBudget{15};
// The link's relationship type, claim source, confidence and evidence code.
inline constexpr std::string_view kSoundtrackRelationship = "has_soundtrack";
inline constexpr std::string_view kSoundtrackLinkSource = "crossmedia.inferred";
inline constexpr double kSoundtrackLinkConfidence = 0.55;
inline constexpr std::string_view kSoundtrackLinkEvidence = "unique_normalized_name";

// The name key both sides are compared by: the text lower-cased (simple
// Unicode case mapping), every run of characters other than the ASCII
// letters a to z and digits 0 to 9 (accented letters included) one blank,
// trimmed. "Some Disc: Remix" and "some-disc remix" give "some disc remix";
// "Café" gives "caf".
std::string normName(std::string_view text);

// Name key to the music albums whose sort name has it, each list in
// identifier order; an empty key (no sort name, or one without a letter or
// digit of a to z, 0 to 9) is left out. Reads through db; takes no lock.
using SoundtrackAlbumIndex = std::map<std::string, std::vector<std::string>>;
base::Result<SoundtrackAlbumIndex> albumsByNormNameTx(const base::Context& ctx,
                                                      base::sqlite::Executor& db);

// A game and the one album its hint matches.
struct SoundtrackPair {
  std::string game;
  std::string album;
  bool operator==(const SoundtrackPair&) const = default;
};

// The pairs to link, read through db: every "games.game" whose
// "soundtrackHint" has a non-empty key that exactly one album of the index
// has, in game identifier order. No album: none, without reading the games.
base::Result<std::vector<SoundtrackPair>> planSoundtrackLinksTx(const base::Context& ctx,
                                                                base::sqlite::Executor& db);

// What a pass reached: the pairs asserted by the tasks that committed, and
// the error that ended it (empty when every task committed).
struct SoundtrackLinkRun {
  int64_t linked = 0;
  base::Error err{};
};

struct SoundtrackLinkOptions {
  // The assertion time after which a task takes no further pair; each
  // task asserts at least one.
  std::chrono::milliseconds budget = kSoundtrackLinkTaskBudget;
  // The steady clock the budget is measured on; empty means
  // std::chrono::steady_clock::now. Tests replace it.
  std::function<std::chrono::steady_clock::time_point()> clock{};
};

// The whole pass: plans on a read snapshot, then asserts the pairs in
// order, in tasks of writes (null: each task one exclusive write
// transaction of the store), each of at most kSoundtrackLinkTaskSize pairs
// and ending early once its budget is spent. Every task checks again that
// its game and album exist with their types and skips a pair that lost
// either (it is not counted). The context is tested before each task and
// each pair. Nothing, without a lock, for a store without its writer pool
// or a plan without pairs. Errors: the snapshot's (count 0), the context's
// and a task's (with the pairs committed before; those stay).
SoundtrackLinkRun linkSoundtracksRun(const base::Context& ctx, Store& store,
                                     MetadataWriteBatcher* writes,
                                     SoundtrackLinkOptions options = {});

}  // namespace orvane::graph
