/*
 * Checks the vector search and the subject reads against a catalogue whose feature_vectors rows
 * the tests write themselves by SQL. A plain full scan, split into reading the rows
 * (referenceRows) and ranking them (referenceRank), gives the answer that VectorKNN must match;
 * expectBoth runs both and holds each to the same wanted list, so the reference is tested along
 * with the index. The tests of later changes depend on order: first rows, then a search or warm-up
 * that builds the index, then writes, then another search. IndexStats comes last there, since its
 * counts tell an index brought up to date from one built again.
 */
#include "graph/vectors/vectors.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/float32_blob.h"
#include "base/text.h"
#include "graph/browse_index_test_fixture.h"
#include "graph/testing/query_plan.h"
#include "graph/vectors/vector_index.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;

// A match as the tests compare it.
struct Got {
  std::string subjectId;
  double similarity = 0;
};

// The exact full scan written out plainly: every row of the model in one
// ordered query, each subject's first row compared, stable sort by score.
// Kept here as the reference the index must equal.
struct ReferenceRow {
  std::string subjectId;
  // Stays false when decoding fails; the row is kept all the same, because a broken newest row
  // must still hide the subject's older ones.
  bool aligned = false;    // the blob's length is a multiple of 4
  std::size_t dim = 0;
  std::vector<float> unit;  // the unit vector; empty for a zero vector
};

// Sums and divides in double and rounds to float only at the end. An all-zero or empty input gives
// an empty vector, which callers take as "no direction" and which avoids a division by zero.
// Example: {1, 1, 0} has sum 2 and becomes about {0.7071, 0.7071, 0}.
std::vector<float> referenceUnit(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += double{x} * double{x};
  if (sum <= 0) return {};
  std::vector<float> out;
  for (float x : v) out.push_back(static_cast<float>(double{x} / std::sqrt(sum)));
  return out;
}

// Every row of the model, decoded once (the searches of a test share them).
std::vector<ReferenceRow> referenceRows(Store& store, const base::Context& ctx,
                                        const std::string& model, const std::string& space,
                                        const std::string& version) {
  std::string q =
      "SELECT subject_id, vector_blob FROM feature_vectors WHERE subject_type = 'entity' "
      "AND model = ? AND vector_blob IS NOT NULL";
  sql::Args args{model};
  // White space only counts as no filter, but a value with other text is bound untrimmed, so "
  // audio" matches no row stored as "audio".
  if (!base::TrimSpace(space).empty()) {
    q += " AND space = ?";
    args.emplace_back(space);
  }
  if (!base::TrimSpace(version).empty()) {
    q += " AND model_version = ?";
    args.emplace_back(version);
  }
  // referenceRank relies on this order twice: a subject's rows are adjacent with the newest first,
  // and a smaller row index means a smaller subject id, which settles equal scores. The version
  // and id only decide between rows of one subject with the same created_at.
  q += " ORDER BY subject_id ASC, created_at DESC, model_version DESC, id DESC";
  std::vector<ReferenceRow> rows;
  base::Error err = store.DB().Query(ctx, q, args, [&](const sql::Row& r) {
    ReferenceRow row{r.Text(0)};
    // A blob that is not whole 32-bit floats leaves aligned false and dim 0, and the row is still
    // pushed below.
    if (auto v = base::DecodeFloat32Vector(r.BlobBytes(1))) {
      row.aligned = true;
      row.dim = v->size();
      row.unit = referenceUnit(*v);
    }
    rows.push_back(std::move(row));
    return base::Error();
  });
  EXPECT_FALSE(err) << err.message();
  return rows;
}

// Ranks rows already read by referenceRows, so one read can serve many queries. The rows must come
// in that function's order; a zero or empty query returns nothing before any row is looked at.
std::vector<Got> referenceRank(const std::vector<ReferenceRow>& rows,
                               const std::vector<float>& query,
                               const std::vector<std::string>& candidateIds, int64_t k) {
  if (query.empty()) return {};
  const std::vector<float> q = referenceUnit(query);
  if (q.empty()) return {};
  std::set<std::string, std::less<>> candidates;
  for (const std::string& c : candidateIds) {
    if (!base::TrimSpace(c).empty()) candidates.emplace(base::TrimSpace(c));
  }
  std::vector<std::pair<double, std::size_t>> matches;  // similarity, row
  // Points into rows, which is not changed here, so the pointer stays valid for the whole loop.
  const std::string* last = nullptr;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ReferenceRow& r = rows[i];
    if (!candidates.empty() && !candidates.contains(r.subjectId)) continue;
    if (last != nullptr && *last == r.subjectId) continue;  // rows come by subject
    // Set before the alignment and dimension tests, so that a subject whose newest row is unusable
    // is left out instead of falling back to an older row.
    last = &r.subjectId;
    if (!r.aligned || r.dim != q.size()) continue;
    double sim = 0;
    // An empty unit is a stored zero vector: it stays in the ranking with similarity 0, ahead of
    // vectors that point away from the query.
    if (!r.unit.empty()) {
      const float* u = r.unit.data();
      for (std::size_t j = 0; j < q.size(); ++j) sim += double{q[j]} * double{u[j]};
      // Rounding to float can push the product of two unit vectors slightly past 1 or -1.
      sim = std::clamp(sim, -1.0, 1.0);
    }
    matches.emplace_back(sim, i);
  }
  // A stable sort by score, as the row index breaks ties: the first k.
  if (k < 1 || k > 500) k = 50;
  const std::size_t keep = std::min(matches.size(), static_cast<std::size_t>(k));
  // Only the first keep places are put in order. std::partial_sort is not stable, so the
  // comparison itself breaks ties by row index.
  std::partial_sort(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(keep),
                    matches.end(), [](const auto& a, const auto& b) {
                      return a.first > b.first || (a.first == b.first && a.second < b.second);
                    });
  matches.resize(keep);
  std::vector<Got> out;
  for (const auto& [sim, i] : matches) out.push_back({rows[i].subjectId, sim});
  return out;
}

std::string blobOf(const std::vector<float>& v) { return base::EncodeFloat32Vector(v); }

// Adds to the browse fixture the row writer and the two ways of asking the same question, by the
// index and by the reference.
class VectorsTest : public BrowseIndexFixture {
 protected:
  // One row of feature_vectors; createdSecond orders rows of a subject.
  void vector(const std::string& subject, const std::string& model, const std::string& blob,
              int createdSecond = 0, const std::string& version = "v1",
              const std::string& space = "audio", const std::string& id = "") {
    // The dim column is worked out from the blob by whole division, so a 6-byte blob is stored
    // with dim 1. The second is padded to two digits because created_at is compared as text: "02"
    // must sort before "10".
    exec(
        "INSERT INTO feature_vectors(id,subject_type,subject_id,space,model,model_version,dim,"
        "vector_blob,created_at) VALUES(?,'entity',?,?,?,?,?,?,?)",
        {id.empty() ? base::NewID() : id, subject, space, model, version,
         static_cast<int64_t>(blob.size() / 4), sql::Blob{blob},
         fmt::format("2024-01-01T00:00:{:02}.000000000Z", createdSecond)});
  }

  std::vector<Got> knn(const std::string& model, const std::vector<float>& q, int64_t k = 50,
                       const std::vector<std::string>& candidates = {},
                       const std::string& space = "", const std::string& version = "") {
    // The subject type is passed with spaces around it on purpose: rows are stored under "entity",
    // so each search also checks that the argument is trimmed.
    auto got = store().vectors().VectorKNN(ctx(), " entity ", space, model, version, q,
                                           candidates, k);
    EXPECT_TRUE(got) << got.error().message();
    std::vector<Got> out;
    if (!got) return out;
    for (const VectorMatch& m : *got) {
      // These hold for every match whatever the query, so they are checked here once for all tests
      // that search through this helper.
      EXPECT_EQ(m.model, model);
      EXPECT_EQ(m.basis, "vector");
      EXPECT_DOUBLE_EQ(m.distance, 1 - m.similarity);
      EXPECT_DOUBLE_EQ(m.score, m.similarity);
      out.push_back({m.subjectId, m.similarity});
    }
    return out;
  }

  std::vector<Got> reference(const std::string& model, const std::vector<float>& q,
                             int64_t k = 50, const std::vector<std::string>& candidates = {},
                             const std::string& space = "", const std::string& version = "") {
    // Reads the table anew at each call, so after a write it shows the current rows and can be
    // held against an index that was built earlier.
    return referenceRank(referenceRows(store(), ctx(), model, space, version), q, candidates, k);
  }

  // Both answers equal want (ids in order, similarities to 1e-9).
  void expectBoth(const std::string& model, const std::vector<float>& q, int64_t k,
                  const std::vector<std::string>& candidates, const std::vector<Got>& want,
                  const std::string& space = "", const std::string& version = "") {
    // Both answers are worked out before the first comparison. A wrong length ends only this
    // helper, not the test that called it, so the caller's later cases still run.
    for (const auto& [name, got] :
         {std::pair{"index", knn(model, q, k, candidates, space, version)},
          std::pair{"reference", reference(model, q, k, candidates, space, version)}}) {
      SCOPED_TRACE(name);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].subjectId, want[i].subjectId) << "at " << i;
        EXPECT_NEAR(got[i].similarity, want[i].similarity, 1e-6) << "at " << i;
      }
    }
  }

  static std::vector<Got> ids(const std::vector<std::string>& subjects, double sim) {
    std::vector<Got> out;
    for (const std::string& s : subjects) out.push_back({s, sim});
    return out;
  }
};

TEST_F(VectorsTest, EdgeCasesOnTheIndexAndTheReference) {
  const std::string m6 = "m-misaligned";
  // The older row is a perfect match for the query {1, 0, 0}; if the search fell back to it, "a"
  // would appear beside "b" in the first case.
  vector("a", m6, blobOf({1, 0, 0}), 1, "v0");
  vector("a", m6, std::string(6, '\1'), 2, "v1");  // newest: 6 bytes
  vector("b", m6, blobOf({2, 0, 0}), 1);

  const std::string mt = "m-ties";
  // Inserted out of id order, so ties cannot come out right by insertion order. {0, 3, 0} and {0,
  // 1, 0} have the same unit vector and tie at 1; {1, 1, 0} against {0, 1, 0} gives 1 / sqrt(2),
  // about 0.7071.
  vector("t-c", mt, blobOf({1, 1, 0}));
  vector("t-b", mt, blobOf({0, 3, 0}));
  vector("t-a", mt, blobOf({0, 1, 0}));
  vector("t-z", mt, blobOf({0, 0, 0}));    // zero: similarity 0
  vector("t-y", mt, blobOf({0, -2, 0}));   // opposite: -1
  vector("t-x", mt, blobOf({0, 1, 0, 0}));  // another dimension: ignored
  vector("t-w", mt, "");                    // empty blob: another dimension

  const std::string mk = "m-k";
  std::mt19937 rng(7);
  std::normal_distribution<float> n(0, 1);
  // 520 subjects are more than the largest k of 500, so the counts wanted below are set by k and
  // not by a lack of rows. The fixed seed repeats the same vectors at each run.
  for (int i = 0; i < 520; ++i) vector(fmt::format("k{:04}", i), mk, blobOf({n(rng), n(rng), n(rng)}));

  const double h = std::sqrt(0.5);
  const std::vector<Got> ties = {{"t-a", 1}, {"t-b", 1}, {"t-c", h}, {"t-z", 0}, {"t-y", -1}};
  struct Case {
    std::string name;
    std::string model;
    std::vector<float> query;
    int64_t k;
    std::vector<std::string> candidates;
    std::optional<std::vector<Got>> want;  // nullopt: only the count is checked
    std::size_t count = 0;
  };
  const Case cases[] = {
      {"newest row misaligned leaves the subject out", m6, {1, 0, 0}, 10, {}, ids({"b"}, 1)},
      {"ties by id, zero and opposite vectors", mt, {0, 1, 0}, 10, {}, ties},
      {"zero query", mt, {0, 0, 0}, 10, {}, std::vector<Got>{}},
      {"empty query", mt, {}, 10, {}, std::vector<Got>{}},
      {"blank candidates restrict nothing", mt, {0, 1, 0}, 10, {"", "  "}, ties},
      {"one candidate restricts", mt, {0, 1, 0}, 10, {" t-c ", ""}, std::vector<Got>{{"t-c", h}}},
      {"unknown candidate", mt, {0, 1, 0}, 10, {"nobody"}, std::vector<Got>{}},
      {"k 0 keeps 50", mk, {1, 2, 3}, 0, {}, std::nullopt, 50},
      {"k -3 keeps 50", mk, {1, 2, 3}, -3, {}, std::nullopt, 50},
      {"k 501 keeps 50", mk, {1, 2, 3}, 501, {}, std::nullopt, 50},
      {"k 500 keeps 500", mk, {1, 2, 3}, 500, {}, std::nullopt, 500},
      {"k 1", mk, {1, 2, 3}, 1, {}, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want) {
      expectBoth(c.model, c.query, c.k, c.candidates, *c.want);
      continue;
    }
    // With no written list, the reference supplies the ids and scores. Its length is checked first
    // against the count, since otherwise a wrong k rule shared by both sides would go unnoticed.
    const std::vector<Got> want = reference(c.model, c.query, c.k, c.candidates);
    EXPECT_EQ(want.size(), c.count);
    expectBoth(c.model, c.query, c.k, c.candidates, want);
  }

  // A blank model answers nothing on both.
  EXPECT_TRUE(knn("  ", {0, 1, 0}).empty());

  // The subject left out of the search fails its own read.
  const SubjectVectorRead a = store().vectors().VectorForSubjectSpace(ctx(), "", "a", "", m6, "");
  // The same row that VectorKNN passes over in silence is an error here, and the model and version
  // still come back, so a caller can tell which row is broken.
  EXPECT_TRUE(base::Is(a.err, base::kErrFloat32Misaligned)) << a.err.message();
  EXPECT_EQ(a.err.message(), "vector blob length is not float32-aligned");
  EXPECT_EQ(a.model, m6);
  EXPECT_EQ(a.modelVersion, "v1");
}

TEST_F(VectorsTest, FiltersAndEntities) {
  const std::string m = "m-filter";
  entity("e1", "music.track", "One");
  entity("e2", "music.track", "Two");
  // e1: newest row "v2" in space visual, older "v1" audio.
  vector("e1", m, blobOf({1, 0}), 1, "v1", "audio");
  // The newest row is at a right angle to the query {1, 0} and the older one equals it, so e1's
  // score tells which row was compared: 0 without filters, 1 when the space "audio" leaves only
  // the older row. Filters thus apply before the newest row is chosen.
  vector("e1", m, blobOf({0, 1}), 2, "v2", "visual");
  vector("e2", m, blobOf({1, 1}), 1, "v1", "audio");
  const double h = std::sqrt(0.5);
  struct Case {
    std::string name, space, version;
    std::vector<Got> want;
  };
  const Case cases[] = {
      {"no filter: e1's newest row", "", "", {{"e2", h}, {"e1", 0}}},
      {"blank filters are no filters", "  ", " ", {{"e2", h}, {"e1", 0}}},
      {"space", "audio", "", {{"e1", 1}, {"e2", h}}},
      {"version", "", "v2", {{"e1", 0}}},
      {"space and version that no row has", "visual", "v1", {}},
      {"a space is bound as given", " audio", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectBoth(m, {1, 0}, 10, {}, c.want, c.space, c.version);
  }

  // A deleted entity's match stays, with an empty entity.
  exec("DELETE FROM entities WHERE id = 'e1'");
  // The vector rows outlive the entity here, so the count must stay 2; e2 comes first with about
  // 0.7071 and e1 second with 0.
  auto got = store().vectors().VectorKNN(ctx(), "", "", m, "", {1, 0}, {}, 10);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2U);
  EXPECT_EQ((*got)[0].entity.id, "e2");
  EXPECT_EQ((*got)[0].entity.canonicalName, "Two");
  EXPECT_EQ((*got)[1].subjectId, "e1");
  EXPECT_EQ((*got)[1].entity, core::Entity{});
  EXPECT_EQ((*got)[1].space, "visual");
  EXPECT_EQ((*got)[1].modelVersion, "v2");
  const std::string json = base::ToJSON((*got)[1]);
  EXPECT_NE(json.find("\"subjectId\":\"e1\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"basis\":\"vector\""), std::string::npos) << json;
  // e1's similarity is 0, so its distance is 1 - 0 = 1.
  EXPECT_NE(json.find("\"distance\":1"), std::string::npos) << json;
}

TEST_F(VectorsTest, SubjectReads) {
  vector("s", "clap", blobOf({1, 2}), 1, "v1", "audio");
  vector("s", "clap", blobOf({3, 4}), 3, "v2", "audio");
  // Falls in time between the two clap rows and has an empty version, so the reads below can tell
  // a choice by space from a choice by age.
  vector("s", "vis", blobOf({5}), 2, "", "visual");
  struct Case {
    std::string name, subject, space, model, version;
    std::vector<float> vector;
    std::string gotModel, gotVersion;
  };
  const Case cases[] = {
      {"space alone: newest of any model", "s", "visual", "", "", {5}, "vis", ""},
      {"model alone: its newest", "s", "", "clap", "", {3, 4}, "clap", "v2"},
      {"model and version", "s", "", "clap", "v1", {1, 2}, "clap", "v1"},
      {"neither space nor model", "s", " ", "", "v1", {}, "", ""},
      {"blank subject", " ", "audio", "clap", "", {}, "", ""},
      {"no row", "t", "audio", "", "", {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SubjectVectorRead got =
        store().vectors().VectorForSubjectSpace(ctx(), "", c.subject, c.space, c.model, c.version);
    EXPECT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.vector, c.vector);
    EXPECT_EQ(got.model, c.gotModel);
    EXPECT_EQ(got.modelVersion, c.gotVersion);
  }

  // Touches the single "vis" row, leaving the clap rows with the NULL norm and provenance they
  // were inserted with.
  exec("UPDATE feature_vectors SET norm = 2.5, created_at = 'not a time' WHERE model = 'vis'");
  const FeatureVectorList all = store().vectors().FeatureVectorsForSubject(ctx(), "", "s");
  ASSERT_FALSE(all.err) << all.err.message();
  ASSERT_EQ(all.vectors.size(), 3U);
  // v1 comes before the newer v2 because the version is sorted ahead of created_at.
  EXPECT_EQ(all.vectors[0].modelVersion, "v1");
  EXPECT_EQ(all.vectors[1].modelVersion, "v2");
  EXPECT_EQ(all.vectors[0].space, "audio");
  EXPECT_EQ(all.vectors[2].space, "visual");
  EXPECT_EQ(all.vectors[2].norm, 2.5);
  EXPECT_EQ(all.vectors[2].createdAt, base::Time{});
  EXPECT_EQ(all.vectors[2].vectorBlob, blobOf({5}));
  EXPECT_EQ(all.vectors[0].norm, 0);
  EXPECT_EQ(all.vectors[0].provenanceId, "");
  EXPECT_TRUE(store().vectors().FeatureVectorsForSubject(ctx(), "", "t").vectors.empty());
}

// The newest vector of the model per listed subject, in one statement that
// seeks each listed subject instead of scanning the table.
TEST_F(VectorsTest, LatestVectorsOfSubjects) {
  vector("a", "m", blobOf({1, 2}), 1);
  vector("a", "m", blobOf({3, 4}), 5, "v2");
  // Newer than both "m" rows of the subject, so it would win if the model were not filtered.
  vector("a", "other", blobOf({9}), 9);
  vector("b", "m", std::string(3, 'x'), 6);  // newest is broken: left out
  // Sound but older than the broken row; it must not take its place, so "b" is missing from the
  // answer.
  vector("b", "m", blobOf({7}), 2, "v0");
  vector("c", "m", blobOf({8}), 1);
  // " a" and "a" are one id after trimming, the empty id is dropped, and "z" has no rows and so no
  // entry, not an empty vector.
  auto got = store().vectors().LatestVectorsOfSubjects(ctx(), "", "m", {" a", "b", "a", "", "z"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::map<std::string, std::vector<float>>{{"a", {3, 4}}}));

  auto none = store().vectors().LatestVectorsOfSubjects(ctx(), "entity", " ", {"a"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto planned = QueryPlanUnbound(ctx(), db(), latestVectorsOfSubjectsSQL());
  ASSERT_TRUE(planned) << planned.error().message();
  EXPECT_EQ(planned->find("SCAN fv"), std::string::npos) << *planned;
  // Every listed id seeks its own rows: a search by the subject type alone
  // would read every vector of the type once per listed id.
  EXPECT_NE(planned->find("SEARCH fv USING INDEX"), std::string::npos) << *planned;
  EXPECT_NE(planned->find("subject_id=?"), std::string::npos) << *planned;
}

// Clustered vectors: centres with noise, some columns always zero, and a
// few subjects with older rows, misaligned or zero newest rows and rows of
// another dimension.
TEST_F(VectorsTest, IndexEqualsTheReferenceOverClusteredVectors) {
  constexpr int kVectors = 50000;
  constexpr int kDim = 128;
  constexpr int kClusters = 60;
  const std::string m = "m-clusters";
  std::mt19937 rng(42);
  std::normal_distribution<float> n(0, 1);
  std::uniform_int_distribution<int> pick(0, kClusters - 1);
  std::vector<std::vector<float>> centres(kClusters, std::vector<float>(kDim));
  for (auto& c : centres) {
    // Columns 5 and 77 are zero in the centres and get no noise in sample, so the index can drop
    // them; the check of keptColumns at the end counts on it.
    for (int j = 0; j < kDim; ++j) c[j] = (j == 5 || j == 77) ? 0 : n(rng);
  }
  auto sample = [&](int cluster, float spread) {
    std::vector<float> v = centres[cluster];
    for (int j = 0; j < kDim; ++j) {
      if (j != 5 && j != 77) v[j] += spread * n(rng);
    }
    return v;
  };
  {
    auto tx = db().Begin(ctx(), true);
    ASSERT_TRUE(tx);
    for (int i = 0; i < kVectors; ++i) {
      // 7919 shares no factor with 50000, so the product modulo 50000 hits each subject exactly
      // once, in scattered order. The largest product, 49999 * 7919 = 395942081, still fits an
      // int.
      const std::string subject = fmt::format("s{:06}", (i * 7919) % kVectors);
      std::string blob = blobOf(sample(pick(rng), 0.6F));
      // These three lines run in order and a later one works on the result of an earlier one. At i
      // = 0 all apply: the zero vector is replaced by 64 ones (256 bytes), which is then cut to
      // 254 bytes and so is misaligned.
      if (i % 997 == 0) blob = blobOf(std::vector<float>(kDim, 0));
      if (i % 1009 == 0) blob = blobOf(std::vector<float>(kDim / 2, 1));
      if (i % 1013 == 0) blob.resize(blob.size() - 2);
      auto res = tx->Exec(ctx(),
                          "INSERT INTO feature_vectors(id,subject_type,subject_id,space,model,"
                          "model_version,dim,vector_blob,created_at) "
                          "VALUES(?,'entity',?,'audio',?,'v1',?,?,'2024-01-01T00:00:02Z')",
                          {base::NewID(), subject, m, kDim, sql::Blob{blob}});
      ASSERT_TRUE(res) << res.error().message();
      // One second older than the row above, so it is hidden in a search without a version and
      // found when "v0" is asked for. That makes 496 such rows, at i = 0, 101 and so on up to
      // 49995.
      if (i % 101 == 0) {  // an older row of another version
        res = tx->Exec(ctx(),
                       "INSERT INTO feature_vectors(id,subject_type,subject_id,space,model,"
                       "model_version,dim,vector_blob,created_at) "
                       "VALUES(?,'entity',?,'audio',?,'v0',?,?,'2024-01-01T00:00:01Z')",
                       {base::NewID(), subject, m, kDim, sql::Blob{blobOf(sample(pick(rng), 0.6F))}});
        ASSERT_TRUE(res) << res.error().message();
      }
    }
    ASSERT_FALSE(tx->Commit());
  }

  std::map<std::string, std::vector<ReferenceRow>> rowsByVersion;
  // The two row sets are read and decoded once, as doing it for each of the 200 queries would
  // repeat the scan of 50000 rows.
  for (const std::string v : {"", "v0"}) rowsByVersion[v] = referenceRows(store(), ctx(), m, "", v);
  std::vector<std::string> subset;
  // The largest id is 399 * 97 = 38703, below 50000, so all 400 candidates exist.
  for (int i = 0; i < 400; ++i) subset.push_back(fmt::format("s{:06}", i * 97));
  const int64_t ks[] = {1, 10, 50, 200};
  for (int qi = 0; qi < 200; ++qi) {
    SCOPED_TRACE(qi);
    const std::vector<float> q = sample(pick(rng), 0.8F);
    const int64_t k = ks[qi % 4];
    // The sizes and filters go round at different steps so that they mix: at query 59, for
    // example, k is 200, the version is "v0" and the candidates are the subset.
    const std::string version = qi % 10 == 9 ? "v0" : "";
    const std::vector<std::string> candidates =
        qi % 7 == 3 ? subset : std::vector<std::string>{};
    const std::vector<Got> want = referenceRank(rowsByVersion[version], q, candidates, k);
    const std::vector<Got> got = knn(m, q, k, candidates, "", version);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got[i].subjectId, want[i].subjectId) << "at " << i;
      ASSERT_NEAR(got[i].similarity, want[i].similarity, 1e-6) << "at " << i;
    }
  }
  auto stats = store().vectors().IndexStats(ctx(), "", m);
  ASSERT_TRUE(stats) << stats.error().message();
  // One build must serve all 200 queries, with and without version and candidates; a second would
  // mean that a plain search threw the index away.
  EXPECT_EQ(stats->builds, 1);
  EXPECT_EQ(stats->columns, kDim);
  EXPECT_EQ(stats->keptColumns, kDim - 2);
}

TEST_F(VectorsTest, ChangesAfterTheBuildAreSeen) {
  const std::string m = "m-changes";
  // Fixed row ids let the steps below change or delete exactly this row.
  vector("a", m, blobOf({1, 0, 0}), 1, "v1", "audio", "row-a");
  vector("b", m, blobOf({0, 1, 0}), 1, "v1", "audio", "row-b");
  vector("c", m, blobOf({0, 0, 1}), 1, "v1", "audio", "row-c");
  const std::vector<float> q = {1, 1, 0};
  const double h = std::sqrt(0.5);
  // The index has to exist before the changes, or the first search would simply build it from the
  // changed rows and test nothing of the update path.
  ASSERT_FALSE(store().vectors().WarmVectorIndex(ctx(), "", m));
  expectBoth(m, q, 10, {}, {{"a", h}, {"b", h}, {"c", 0}});

  struct Step {
    std::string name;
    std::string sql;
    std::vector<Got> want;
  };
  const std::string nd = blobOf({1, 1, 0});
  // The steps add up: each wanted list holds the effects of all the steps before it. Setting a
  // blob to itself still fires the update trigger, so "c" is marked though its score stays 0.
  // Moving row-b must mark both the old and the new subject id, or "b" would stay in the index
  // beside "e".
  const Step steps[] = {
      {"a new subject", "", {{"d", 1}, {"a", h}, {"b", h}, {"c", 0}}},
      {"a deleted row", "DELETE FROM feature_vectors WHERE id = 'row-a'", {{"d", 1}, {"b", h}, {"c", 0}}},
      {"a changed blob", "UPDATE feature_vectors SET vector_blob = vector_blob WHERE id = 'row-c'",
       {{"d", 1}, {"b", h}, {"c", 0}}},
      {"a moved subject", "UPDATE feature_vectors SET subject_id = 'e' WHERE id = 'row-b'",
       {{"d", 1}, {"e", h}, {"c", 0}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // The insert goes through the fixture because its blob has to be bound as a parameter.
    if (s.sql.empty()) {
      vector("d", m, nd, 2);
    } else {
      exec(s.sql);
    }
    expectBoth(m, q, 10, {}, s.want);
  }
  // {1, 1, 0.5} has length 1.5, so against {1, 1, 0} it scores 2 / (sqrt(2) * 1.5), about 0.943:
  // below "d" at 1 and above "e" at about 0.707.
  exec("UPDATE feature_vectors SET vector_blob = ? WHERE id = 'row-c'", {sql::Blob{blobOf({1, 1, 0.5})}});
  const std::vector<Got> want = reference(m, q, 10);
  ASSERT_EQ(want.front().subjectId, "d");
  expectBoth(m, q, 10, {}, want);
  // Another model's changes do not reach this index's overlay.
  vector("x", "m-other", nd, 1);
  auto stats = store().vectors().IndexStats(ctx(), "", m);
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->builds, 1);
  // "c" was marked twice, by the step and by the update after it, yet counts once.
  EXPECT_EQ(stats->overlayRows, 3);  // c, d and e; a and b are gone
  EXPECT_EQ(stats->subjects, 3);

  // Many changes at once build the index again.
  {
    auto tx = db().Begin(ctx(), true);
    ASSERT_TRUE(tx);
    // All are at a right angle to the query and score 0, so the three best subjects stay the same
    // while the number of changes grows.
    for (int i = 0; i < 1100; ++i) {
      auto res = tx->Exec(ctx(),
                          "INSERT INTO feature_vectors(id,subject_type,subject_id,space,model,"
                          "model_version,dim,vector_blob,created_at) "
                          "VALUES(?,'entity',?,'audio',?,'v1',3,?,'2024-01-01T00:00:03Z')",
                          {base::NewID(), fmt::format("n{:04}", i), m, sql::Blob{blobOf({0, 0, 1})}});
      ASSERT_TRUE(res) << res.error().message();
    }
    ASSERT_FALSE(tx->Commit());
  }
  expectBoth(m, q, 3, {}, {{"d", 1}, {"c", 2 / (std::sqrt(2.0) * 1.5)}, {"e", h}});
  stats = store().vectors().IndexStats(ctx(), "", m);
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->builds, 2);
  EXPECT_EQ(stats->overlayRows, 0);
  // The 1100 new subjects and c, d and e, now all in the rebuilt index, which is why the overlay
  // is empty.
  EXPECT_EQ(stats->subjects, 1103);
}

// A catalogue whose change triggers went missing (an older catalogue, or
// one they were dropped from): the next search makes them again and builds
// the index again, since changes went unseen.
TEST_F(VectorsTest, MissingChangeTriggersAreMadeAndTheIndexRebuilt) {
  const std::string m = "m-migrate";
  vector("a", m, blobOf({1, 0}), 1);
  // This first search makes the triggers and builds the index; without it there would be no stale
  // index for the rest of the test to catch.
  expectBoth(m, {0, 1}, 10, {}, {{"a", 0}});
  exec("DROP TRIGGER orvane_feature_vector_changes_insert");
  // Written while the insert trigger is gone, so the change table holds nothing about "b". Only a
  // full build can find it.
  vector("b", m, blobOf({0, 1}), 1);
  expectBoth(m, {0, 1}, 10, {}, {{"b", 1}, {"a", 0}});
  EXPECT_EQ(one("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                "'orvane_feature_vector_changes_%'"),
            "3");
  // Shows that the remade trigger works: "c" must arrive through the change table, since the count
  // below allows no third build. {0, 2} has the same unit vector as "b", so the two tie at 1 and
  // are ordered by id.
  vector("c", m, blobOf({0, 2}), 1);
  expectBoth(m, {0, 1}, 10, {}, {{"b", 1}, {"c", 1}, {"a", 0}});
  auto stats = store().vectors().IndexStats(ctx(), "", m);
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->builds, 2);
}

}  // namespace
}  // namespace orvane::graph
