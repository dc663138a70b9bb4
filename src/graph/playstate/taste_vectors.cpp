// Taste vectors: the signals of a profile, the sums of its entities' unit
// vectors, the rebuild and the currency check.
#include "graph/playstate/taste_vectors.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/float32_blob.h"
#include "base/text.h"
#include "core/household.h"
#include "graph/evidence/evidence.h"
#include "graph/evidence/feature_vectors.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// The profile id is appended to both prefixes. The value under the first is compared with signal
// times, which come from stored data, and the value under the second with the clock, so neither
// can stand in for the other.
constexpr std::string_view kRefreshedKey = "taste_vectors_refreshed:";
constexpr std::string_view kRebuiltKey = "taste_vectors_rebuilt:";
constexpr double kThumbWeight = 3;
// Each entity id of a chunk becomes one bound parameter of an IN list, so this caps the parameters
// of a single statement however many entities a profile has touched.
constexpr size_t kVectorChunk = 500;

// The thumbs of a profile (bound: its source "profile:<id>"), read by
// their partial index: without statistics the planner would take the
// uniqueness index by subject type, which holds every entity observation.
constexpr std::string_view kThumbRows =
    "observations INDEXED BY idx_obs_profile_thumbs WHERE subject_type='entity' "
    "AND namespace='agent.feedback' AND key='thumb' AND source=?";

// Each operation passes its argument through here first, so the row filter, the "profile:<id>"
// source and the meta keys are built from the same text. Applying it twice, as the currency check
// does when it calls the rebuild, changes nothing.
std::string tasteProfile(std::string_view profileId) {
  const std::string_view p = base::TrimSpace(profileId);
  return std::string(p.empty() ? core::kDefaultProfileID : p);
}

// These kinds must match the IN list in profileTasteSignals: a kind added here alone is never
// read, and one added there alone weighs 0.
double eventWeight(std::string_view kind) {
  if (kind == "start") return 0.03;
  if (kind == "play") return 0.12;
  if (kind == "complete") return 0.6;
  if (kind == "repeat") return 1;
  if (kind == "skip") return -0.5;
  return 0;
}

// The newest signal times of a profile: of anything (play events, thumbs,
// vectors of the entities with either), and of its thumbs alone; "" when
// none.
struct TasteSignalTimes {
  std::string latest;
  // Kept apart from the overall maximum because a newer thumb lets the currency check ignore the
  // rebuild interval.
  std::string thumb;
};

}  // namespace

// Three scalar subqueries under a SELECT without FROM give exactly one row, even for a profile
// with no signals. The thumb clause is spliced in twice and carries its own placeholder each time,
// hence four parameters in the order profile, source, profile, source.
std::string latestTasteSignalSQL() {
  const std::string thumbs(kThumbRows);
  return "SELECT (SELECT MAX(created_at) FROM play_events WHERE profile_id=?),"
         " (SELECT MAX(created_at) FROM " +
         thumbs +
         "),"
         " (SELECT MAX(fv.created_at) FROM feature_vectors fv WHERE fv.subject_type='entity'"
         "  AND fv.subject_id IN (SELECT entity_id FROM play_events WHERE profile_id=?"
         "   UNION SELECT subject_id FROM " +
         thumbs + "))";
}

namespace {

base::Result<TasteSignalTimes> latestTasteSignal(const base::Context& ctx, sql::Executor& q,
                                                 const std::string& profile) {
  const std::string source = "profile:" + profile;
  std::string events, thumb, vectors;
  Error err = q.QueryRow(ctx, latestTasteSignalSQL(), {profile, source, profile, source},
                         [&](const sql::Row& row) {
                           events = std::string(base::TrimSpace(row.TextView(0)));
                           thumb = std::string(base::TrimSpace(row.TextView(1)));
                           vectors = std::string(base::TrimSpace(row.TextView(2)));
                           return Error();
                         });
  if (err) return err;
  TasteSignalTimes t;
  t.thumb = thumb;
  // The times are compared as text, which is right only while they share one fixed-width format
  // whose text order is time order. An absent time is "" and sorts before any other, so the
  // maximum is "" only when all three are absent.
  t.latest = std::max({events, thumb, vectors});
  return t;
}

// The signal weight of every entity the profile has a signal for.
base::Result<std::map<std::string, double>> profileTasteSignals(const base::Context& ctx,
                                                                sql::Executor& q,
                                                                const std::string& profile) {
  std::map<std::string, double> weights;
  Error err = q.Query(ctx,
                      "SELECT entity_id, event_type, COUNT(*) FROM play_events WHERE profile_id=? "
                      "AND event_type IN ('start','play','complete','repeat','skip') "
                      "GROUP BY entity_id, event_type",
                      {profile}, [&](const sql::Row& row) {
                        // The logarithm damps repetition: one play gives 0.12 * ln 2 = 0.083 and
                        // three give 0.12 * ln 4 = 0.166, so three times the plays count twice as
                        // much. The += adds up the kinds of one entity, starting from the 0 of a
                        // new map entry.
                        weights[row.Text(0)] +=
                            eventWeight(row.TextView(1)) *
                            std::log(1.0 + static_cast<double>(row.Int(2)));
                        return Error();
                      });
  if (err) return err;
  // Only the newest thumb of an entity gets rn=1, so a changed mind replaces the earlier opinion
  // instead of being averaged with it. The id breaks ties between equal times, which keeps the
  // choice stable from one rebuild to the next.
  err = q.Query(ctx,
                "SELECT subject_id, num_value, text_value FROM ("
                " SELECT subject_id, num_value, text_value, ROW_NUMBER() OVER ("
                "  PARTITION BY subject_id ORDER BY created_at DESC, id DESC) AS rn FROM " +
                    std::string(kThumbRows) + ") WHERE rn=1",
                {"profile:" + profile}, [&](const sql::Row& row) {
                  const std::optional<double> num = row.OptDouble(1);
                  // The thumb adds to what the plays gave: one complete and a thumb down make 0.6
                  // * ln 2 - 3 = -2.58. A stored number wins over the text, even when it is 0.
                  weights[row.Text(0)] +=
                      kThumbWeight * (num ? *num : ThumbTextValue(row.TextView(2)));
                  return Error();
                });
  if (err) return err;
  return weights;
}

// The running sum of one space, model and model version.
struct TasteAccumulator {
  // Sized by the first usable vector met for the key; vectors of another length are left out from
  // then on.
  std::vector<float> sum;
  int64_t signals = 0;
  // The sum of the absolute entity weights, so likes and dislikes do not cancel here as they may
  // in the sum.
  double weight = 0;
};
using AccumulatorKey = std::tuple<std::string, std::string, std::string>;

// The weighted sums of the newest unit vector of each entity with a signal
// weight other than 0, per space, model and version; read in chunks of
// kVectorChunk entities.
base::Result<std::map<AccumulatorKey, TasteAccumulator>> accumulateTasteVectors(
    const base::Context& ctx, sql::Executor& q, const std::map<std::string, double>& weights) {
  std::vector<std::pair<std::string, double>> kept;
  for (const auto& [id, w] : weights) {
    // An entity whose signals add up to 0 would leave the sum unchanged yet still be counted in
    // signals, so it is dropped before any vector is read.
    if (!base::TrimSpace(std::string_view(id)).empty() && w != 0) kept.emplace_back(id, w);
  }
  std::map<AccumulatorKey, TasteAccumulator> acc;
  // With 1200 kept entities the passes cover 0-499, 500-999 and 1000-1199. The accumulators live
  // outside the loop, so the chunking does not split a sum.
  for (size_t begin = 0; begin < kept.size(); begin += kVectorChunk) {
    const size_t end = std::min(kept.size(), begin + kVectorChunk);
    sql::Args args;
    std::map<std::string, double> chunk;
    for (size_t i = begin; i < end; ++i) {
      args.emplace_back(kept[i].first);
      chunk.emplace(kept[i].first, kept[i].second);
    }
    // Reset per chunk without harm: ids are unique in kept, so the rows of one entity all fall
    // into one chunk. Blank ids were dropped above, so the first row cannot match this empty start
    // value.
    std::string lastSubject;
    AccumulatorKey lastKey;
    Error err = q.Query(
        ctx,
        "SELECT subject_id, space, model, COALESCE(model_version,''), dim, vector_blob "
        "FROM feature_vectors WHERE subject_type='entity' AND subject_id IN (" +
            placeholders(static_cast<int>(end - begin)) +
            ") ORDER BY subject_id, space, model, COALESCE(model_version,''), created_at DESC",
        args, [&](const sql::Row& row) {
          std::string subject = row.Text(0);
          AccumulatorKey key{row.Text(1), row.Text(2), row.Text(3)};
          // Only the newest row of a subject, space, model and version.
          if (subject == lastSubject && key == lastKey) return Error();
          // Remembered before the blob is checked, so when the newest row is unusable the older
          // rows of the same key are skipped too, not used in its place.
          lastSubject = subject;
          lastKey = key;
          const int64_t dim = row.Int(4);
          auto values = base::DecodeFloat32Vector(row.BlobBytes(5));
          if (!values || static_cast<int64_t>(values->size()) != dim) return Error();
          // The accumulator is created after the blob has passed its checks, so an unusable row
          // cannot fix the dimension of the key. Rows arrive by subject id, so the first entity in
          // that order with a usable vector does.
          auto [it, created] = acc.try_emplace(key);
          TasteAccumulator& a = it->second;
          if (created) a.sum.assign(values->size(), 0.0f);
          if (a.sum.size() != values->size()) return Error();
          const double w = chunk.at(subject);
          const float wf = static_cast<float>(w);
          const std::vector<float> unit = normalizeVector(*values);
          // Scaling the unit vector makes the weight alone decide the pull of an entity, whatever
          // the stored length: {3, 4} at weight ln 3 adds 0.659 and 0.879. A negative weight
          // pushes the sum away from the entity.
          for (size_t i = 0; i < unit.size(); ++i) a.sum[i] += wf * unit[i];
          a.signals += 1;
          a.weight += std::fabs(w);
          return Error();
        });
    if (err) return err;
  }
  return acc;
}

}  // namespace

// The default clock calls now() each time it is asked. The store is held by reference and must
// outlive this object.
TasteVectors::TasteVectors(Store& store) : store_(store), clock_([] { return now(); }) {}

base::Error TasteVectors::RefreshTasteVectors(const base::Context& ctx,
                                              std::string_view profileId) {
  const std::string profile = tasteProfile(profileId);
  sql::Pool& read = store_.readDB();
  // The latest signal time is read before the signals themselves. A signal stored between the
  // reads may then be summed under an older marker, which at worst causes one more rebuild; in the
  // reverse order the marker could cover a signal that was never summed.
  auto latest = latestTasteSignal(ctx, read, profile);
  if (!latest) return latest.error();
  auto weights = profileTasteSignals(ctx, read, profile);
  if (!weights) return weights.error();
  auto acc = accumulateTasteVectors(ctx, read, *weights);
  if (!acc) return acc.error();

  // The rows are normalised and encoded before the write starts, so the writer lock is held for
  // the statements alone.
  struct Row {
    AccumulatorKey key;
    int64_t dim;
    std::string blob;
    int64_t signals;
    double weight;
  };
  std::vector<Row> rows;
  for (const auto& [key, a] : *acc) {
    const std::vector<float> unit = normalizeVector(a.sum);
    // Opposite pulls can cancel to a zero sum, which has no direction to store; such a key gets no
    // row.
    if (unit.empty()) continue;
    rows.push_back({key, static_cast<int64_t>(unit.size()), base::EncodeFloat32Vector(unit),
                    a.signals, a.weight});
  }
  const std::string at = base::FormatNineTime(clock_());

  return store_.RunInteractiveWrite(ctx, [&](const base::Context& c, const WriterHold&,
                                             sql::Executor& q) -> Error {
    // Deleting first also removes the row of a space or model that no longer yields a vector;
    // inserting over the old rows would leave it behind.
    if (Error e = execError(q.Exec(c, "DELETE FROM taste_vectors WHERE profile_id=?", {profile}))) {
      return e;
    }
    for (const Row& r : rows) {
      if (Error e = execError(
              q.Exec(c,
                     "INSERT INTO taste_vectors(profile_id,space,model,model_version,dim,"
                     "vector_blob,signal_count,total_weight,updated_at) VALUES(?,?,?,?,?,?,?,?,?)",
                     {profile, std::get<0>(r.key), std::get<1>(r.key), std::get<2>(r.key), r.dim,
                      sql::Blob{r.blob}, r.signals, r.weight, at}))) {
        return e;
      }
    }
    constexpr std::string_view kPutMeta =
        "INSERT INTO meta(key,value) VALUES(?,?) "
        "ON CONFLICT(key) DO UPDATE SET value=excluded.value";
    // For a profile without signals this stores "", which sorts before any real time, so a first
    // signal later on still counts as newer.
    if (Error e = execError(
            q.Exec(c, kPutMeta, {std::string(kRefreshedKey) + profile, latest->latest}))) {
      return e;
    }
    return execError(q.Exec(c, kPutMeta, {std::string(kRebuiltKey) + profile, at}));
  });
}

base::Error TasteVectors::EnsureTasteVectorsCurrent(const base::Context& ctx,
                                                    std::string_view profileId) {
  const std::string profile = tasteProfile(profileId);
  sql::Pool& read = store_.readDB();
  auto latest = latestTasteSignal(ctx, read, profile);
  if (!latest) return latest.error();
  // Returns before meta is read and leaves rows from an earlier rebuild as they are.
  if (latest->latest.empty()) return Error();
  // Either stays unset when its meta row is missing, and a missing one leads to a rebuild below.
  // The two rows may come in any order, so the callback sorts them by key.
  std::optional<std::string> refreshed, rebuilt;
  const std::string refreshedKey = std::string(kRefreshedKey) + profile;
  Error err = read.Query(ctx, "SELECT key, value FROM meta WHERE key IN (?,?)",
                         {refreshedKey, std::string(kRebuiltKey) + profile},
                         [&](const sql::Row& row) {
                           (row.Text(0) == refreshedKey ? refreshed : rebuilt) = row.Text(1);
                           return Error();
                         });
  if (err) return err;
  if (refreshed && *refreshed >= latest->latest) return Error();
  // A newer signal: a thumb rebuilds at once, anything else at most once
  // in the interval.
  if (refreshed && rebuilt && !(latest->thumb > *refreshed)) {
    // After a rebuild at 12:00 a newer play waits at 12:09 and rebuilds at 12:10, since the
    // comparison is strict. A negative span, from a clock set back, rebuilds instead of waiting
    // for the clock to catch up.
    const base::Duration since = clock_().Sub(parseGraphTime(*rebuilt));
    if (since >= base::Duration::zero() && since < kRebuildInterval) return Error();
  }
  // The rebuild reads the latest signal time again, so its marker may be newer than the one
  // compared here.
  return RefreshTasteVectors(ctx, profile);
}

base::Result<std::optional<core::TasteVector>> TasteVectors::TasteVector(
    const base::Context& ctx, std::string_view profileId, std::string_view space,
    std::string_view model) {
  std::string query =
      "SELECT profile_id, space, model, model_version, dim, vector_blob, signal_count, "
      "total_weight, updated_at FROM taste_vectors WHERE profile_id=?";
  sql::Args args{tasteProfile(profileId)};
  // Each filter appends its placeholder and its argument together, which keeps the two in step
  // whichever filters are left out.
  if (!base::TrimSpace(space).empty()) {
    query += " AND space=?";
    args.emplace_back(space);
  }
  if (!base::TrimSpace(model).empty()) {
    query += " AND model=?";
    args.emplace_back(model);
  }
  query += " ORDER BY total_weight DESC, updated_at DESC LIMIT 1";
  std::optional<core::TasteVector> out;
  Error err = store_.readDB().Query(ctx, query, args, [&](const sql::Row& row) {
    core::TasteVector v;
    v.profileId = row.Text(0);
    v.space = row.Text(1);
    v.model = row.Text(2);
    v.modelVersion = row.Text(3);
    v.dim = row.Int(4);
    v.vectorBlob = row.BlobBytes(5);
    v.signalCount = row.Int(6);
    v.totalWeight = row.Double(7);
    v.updatedAt = parseGraphTime(row.TextView(8));
    out = std::move(v);
    return Error();
  });
  if (err) return err;
  return out;
}

}  // namespace orvane::graph
