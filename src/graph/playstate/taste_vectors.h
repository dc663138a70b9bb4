// Taste vectors (table taste_vectors): per listening profile and per vector
// space, model and model version, the unit-length weighted sum of the unit
// feature vectors of every entity the profile played, finished, repeated,
// skipped or rated with a thumb. A rebuild replaces a profile's rows as a
// whole and records in meta "taste_vectors_refreshed:<profile>" the latest
// signal time it saw (and in "taste_vectors_rebuilt:<profile>" when it ran).
//
// Signal weights of an entity: per play-event kind, its weight ("start"
// 0.03, "play" 0.12, "complete" 0.6, "repeat" 1, "skip" -0.5) times
// ln(1 + the profile's count of that kind), plus 3 times the value of the
// profile's latest thumb on it (observations "agent.feedback"/"thumb" with
// source "profile:<profile>": its number, else its text: "up", "like",
// "+1"... 1, "down", "dislike", "-1"... -1, anything else 0).
//
// Every operation takes a profile id, trimmed; a blank one is "default".
//
// Thread safety: safe from any thread; callers must not hold the writer
// lock. Reads run on the read pool without the lock; a rebuild reads all it
// needs there first, then writes under the writer lock as one interactive
// write (one transaction: rolled back whole on any error, so the previous
// rows and marker stay).
//
// Errors: the catalogue's, unchanged. Unusable vector rows (a blob that is
// not whole 32-bit floats or not dim of them, a dimension other than the
// one first summed in its space) are skipped silently.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "core/evidence.h"

namespace orvane::graph {

class Store;

// The currency check's single-row read (bound: profile, "profile:<id>",
// profile, "profile:<id>"), for the test of its plan.
std::string latestTasteSignalSQL();

class TasteVectors {
 public:
  // A profile's taste is rebuilt at most once in this long by
  // EnsureTasteVectorsCurrent, unless one of its thumbs is newer than the
  // last rebuild.
  static constexpr base::Duration kRebuildInterval = std::chrono::minutes(10);

  explicit TasteVectors(Store& store);
  TasteVectors(const TasteVectors&) = delete;
  TasteVectors& operator=(const TasteVectors&) = delete;

  // Rebuilds the profile's taste vectors when a signal (a play event, a
  // thumb, a stored vector of an entity with a signal) is newer than the
  // last rebuild saw, and either a thumb is newer or the last rebuild is
  // kRebuildInterval old (or its time unknown). Nothing for a profile
  // without signals. The check is a single-row read of the read pool.
  base::Error EnsureTasteVectorsCurrent(const base::Context& ctx, std::string_view profileId);
  // Rebuilds the profile's taste vectors unconditionally.
  base::Error RefreshTasteVectors(const base::Context& ctx, std::string_view profileId);
  // The profile's taste vector of the greatest total weight, then the
  // newest, among those of the space and of the model (each only when not
  // blank after trimming; compared as given); nullopt when none.
  base::Result<std::optional<core::TasteVector>> TasteVector(const base::Context& ctx,
                                                             std::string_view profileId,
                                                             std::string_view space,
                                                             std::string_view model);

  // Replaces the clock of rebuild times and of the rebuild interval
  // (default graph::now()). Set it before other threads use the store.
  void SetClock(std::function<base::Time()> clock) { clock_ = std::move(clock); }

 private:
  Store& store_;
  std::function<base::Time()> clock_;
};

}  // namespace orvane::graph
