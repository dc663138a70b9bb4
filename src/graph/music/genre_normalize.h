// Normalisation of the music genre entities that tags created ("Rock; Pop",
// "rock", "1. Jazz", "Seen Live"): each genre name is split into cleaned
// tokens, junk dropped; every token maps to the taxonomy's canonical name,
// or stays as written when the taxonomy does not know it. A genre whose
// tokens name other genres is folded into them (its "music.genre" edges
// copied to each, the entity merged into the first), one whose tokens are
// all junk is deleted, one that stands for its own canonical name takes
// that written form, and every canonical genre is linked to its parents
// with "music.subgenre_of" edges.
//
// NormalizeMusicGenres plans on one read snapshot (every resolver and
// lineage call happens there) and writes in bounded tasks of the repair
// environment's batcher; it is safe from any thread, and the caller must
// not hold the store's writer lock. normalizeGenreTokens is pure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "graph/music/repair_run.h"

namespace orvane::graph {

// The canonical taxonomy name of one genre token; nullopt when the taxonomy
// does not know it.
using MusicGenreResolver = std::function<std::optional<std::string>(std::string_view token)>;
// A canonical name followed by its ancestors, nearest first; may be empty.
using MusicGenreLineage = std::function<std::vector<std::string>(std::string_view canonical)>;

// What a run did; every count starts at 0.
struct MusicGenreNormalization {
  // Genre entities that were not already canonical and were folded,
  // deleted, split or renamed.
  int64_t normalized = 0;
  // Genre entities inserted for canonical names (or parents) that had none.
  int64_t created = 0;
  // "music.genre" edges created on a canonical genre from a folded one.
  int64_t repointed = 0;
  // Genre entities removed: folded into another genre or deleted.
  int64_t shellsRemoved = 0;
  // "music.subgenre_of" edges created.
  int64_t subgenreEdges = 0;

  bool operator==(const MusicGenreNormalization&) const = default;
};

// The cleaned tokens of a genre text, in the order first met: none for a
// numbered list entry ("1. Jazz", "12) Foo"); else the parts between ";"
// and "," (and "/" when the text has two or more slashes), each trimmed of
// white space, punctuation and symbols at both ends, kept when it has 2 to
// 64 characters, a letter, and fewer than half "?" or U+FFFD; junk words
// ("unknown", "misc", "seen live", "n/a", ...) and repeats ignoring case
// are dropped. Kept parts keep their written form.
std::vector<std::string> normalizeGenreTokens(std::string_view raw);

// Normalises the genre entities (skip marker "genres": a call while nothing
// changed since a clean plan returns at once, without a writer-lock take).
// Among genres whose names are equal ignoring case, the one with the most
// incoming "music.genre" edges (then the smaller id) stands for the name.
// Folds go through the entity merge and deletes cascade to the genre's
// edges; each appends a journal row (repair "genre_normalize") with the
// genre's name and attributes. Edges are written through the claim path.
// Every task re-reads its genres and edges: a genre renamed or removed
// since the plan is left alone, an edge gone is skipped, a rename whose
// name another genre holds now is skipped. An empty resolver or a store
// without a database gives zeros; an empty lineage reads as no parents.
// Errors: the snapshot's and the tasks' (tasks committed before a failing
// one stay; the next call plans what is left).
base::Result<MusicGenreNormalization> NormalizeMusicGenres(const base::Context& ctx,
                                                           const MusicRepairEnv& env,
                                                           const MusicGenreResolver& resolve,
                                                           const MusicGenreLineage& lineage);

}  // namespace orvane::graph
