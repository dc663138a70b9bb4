// The seek-bar waveform route against a real catalogue, behind the real
// entity-view gate: how stored pairs fold into the fixed number of peaks,
// the rows it refuses, a failed read, who may see it, and the route as the
// Server's table serves it.
#include "server/routes/routes_entity_waveform.h"

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "graph/store.h"
#include "server/routes/routes_playstate_test_fixture.h"
#include "server/server.h"
#include "server/testing/console.h"
#include "server/testing/one_library.h"

namespace orvane::server {

using http::Handler;
using http::Request;
using http::ResponseWriter;
using routes::EntityWaveformRoutes;
using routes::kWaveformBuckets;

// Helpers named after the file: the unity build puts its neighbours' own
// helpers in the same compiler run.
namespace entity_waveform_test {

using testing::ResponseRecorder;

// One slice as a test writes it, in the order blobOf stores it. Nothing requires min <= max:
// PeakValues passes {500, -20}.
struct Pair {
  int16_t min = 0;
  int16_t max = 0;
};

// The stored bytes of pairs: minimum, then maximum, little-endian.
std::string blobOf(const std::vector<Pair>& pairs) {
  std::string out;
  for (const Pair& p : pairs) {
    for (const int16_t v : {p.min, p.max}) {
      // Shifting the unsigned form brings in zero bits, so both bytes come out as stored: -100
      // becomes 0xff9c and is written 0x9c, 0xff, the order WaveformOverview joins them in.
      const auto u = static_cast<uint16_t>(v);
      out.push_back(static_cast<char>(u & 0xff));
      out.push_back(static_cast<char>(u >> 8));
    }
  }
  return out;
}

// n pairs whose pair k reaches k + 1, below the line for even k and above
// it for odd k, so that a bucket's peak names the last pair it holds.
std::vector<Pair> rising(int n) {
  std::vector<Pair> out;
  for (int k = 0; k < n; ++k) {
    // The narrowing keeps k + 1 intact only up to 32767, which bounds n. rising(4) gives {-1, 0},
    // {0, 2}, {-3, 0}, {0, 4}: the reach grows by one per pair, whichever side carries it.
    const auto v = static_cast<int16_t>(k + 1);
    out.push_back(k % 2 == 0 ? Pair{static_cast<int16_t>(-v), 0} : Pair{0, v});
  }
  return out;
}

std::vector<double> numbers(const base::JsonValue& list) {
  std::vector<double> out;
  for (const auto& v : list.as_array()) out.push_back(v.to_number<double>());
  return out;
}

// Tests put rows straight into waveform_peaks and ask for them through get(), so the gate, the
// store's read and the fold all run, without the server's route table. exec, owned, member,
// console and json come from the base fixture.
class EntityWaveformRoutesTest : public testing::ListRoutesTest {
 protected:
  // The base goes first because store_ must exist before the route borrows its raw pointer. One
  // track in each library gives the access test both sides of the member's grant.
  void SetUp() override {
    ListRoutesTest::SetUp();
    routes_ = std::make_unique<EntityWaveformRoutes>(
        EntityWaveformRoutes::Services{.store = store_.get()});
    owned("seen", "music.track", "libA");
    owned("hidden", "music.track", "libB");
  }

  // A stored waveform row of the entity's file.
  void waveform(const std::string& entityId, const base::sqlite::Arg& blob,
                const std::string& format = "i16le:minmax", const std::string& version = "1",
                int64_t durationMs = 30000, int64_t resolution = 100) {
    // The row id joins entity, version and resolution, so one entity can hold several rows, such
    // as seen-1-400 beside seen-2-100; rows that share all three get the same id. The handler
    // never looks at channels or sample_count, which stay constant here.
    exec(
        "INSERT INTO waveform_peaks(id,file_id,entity_id,resolution,channels,sample_count,"
        "duration_ms,format,blob,analyzer_version) VALUES(?,?,?,?,1,0,?,?,?,?)",
        {entityId + "-" + version + "-" + std::to_string(resolution), "f-" + entityId, entityId,
         resolution, durationMs, format, blob, version});
  }
  void waveform(const std::string& entityId, const std::vector<Pair>& pairs) {
    waveform(entityId, base::sqlite::Blob{blobOf(pairs)});
  }

  // GET /api/entities/{id}/waveform through the entity-view gate, as the
  // console or as the member "ana" (who may view libA only).
  ResponseRecorder get(const std::string& id, bool asMember = false) {
    const std::string target = "/api/entities/" + id + "/waveform";
    Request r = asMember ? member("GET", target) : console("GET", target);
    // No router matches the target here, so the id the handler reads with PathValue is filled in
    // by hand.
    r.pathValues["id"] = id;
    ResponseRecorder w;
    access_->gateEntityView(
        [this](ResponseWriter& rw, Request& req) { routes_->entityWaveform(rw, req); })(w, r);
    return w;
  }
  std::vector<double> peaks(const std::string& id) {
    auto w = get(id);
    // EXPECT and an early return, since gtest's ASSERT macros only work in functions returning
    // void. The empty list then trips the caller's own size check.
    EXPECT_EQ(w.code(), 200) << w.body();
    if (w.code() != 200) return {};
    return numbers(json(w).at("peaks"));
  }

  std::unique_ptr<EntityWaveformRoutes> routes_;
};

TEST_F(EntityWaveformRoutesTest, ManyPairsFoldIntoBucketsOfEightOrNine) {
  waveform("seen", rising(2048));
  const std::vector<double> got = peaks("seen");
  ASSERT_EQ(got.size(), kWaveformBuckets);
  std::size_t start = 0;
  for (std::size_t i = 0; i < kWaveformBuckets; ++i) {
    SCOPED_TRACE(i);
    // Successive ends differ by 2048/240 = 8.53 on average: bucket 0 ends at 8, bucket 1 at 17. As
    // each holds at least eight pairs, the one-pair minimum never acts and a bucket starts where
    // the last one ended.
    const std::size_t end = 2048 * (i + 1) / kWaveformBuckets;
    EXPECT_TRUE(end - start == 8 || end - start == 9) << end - start;
    // The bucket's last pair, pair end - 1, reaches end.
    EXPECT_DOUBLE_EQ(got[i], static_cast<double>(end) / 32767.0);
    start = end;
  }
}

TEST_F(EntityWaveformRoutesTest, FewPairsRepeatOverNeighbouringBuckets) {
  std::vector<Pair> ten;
  // The maximum of 50 stays below each negated minimum (100 to 1000), so a peak tells which pair
  // its bucket read.
  for (int k = 0; k < 10; ++k) ten.push_back({static_cast<int16_t>(-100 * (k + 1)), 50});
  struct Case {
    const char* name;
    std::string blob;
  } cases[] = {
      {"ten whole pairs", blobOf(ten)},
      // Three bytes after the tenth pair are no pair of their own.
      {"a trailing partial pair", blobOf(ten) + std::string("\xff\x7f\x01", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM waveform_peaks");
    waveform("seen", base::sqlite::Blob{c.blob});
    const std::vector<double> got = peaks("seen");
    ASSERT_EQ(got.size(), kWaveformBuckets);
    for (std::size_t i = 0; i < kWaveformBuckets; ++i) {
      // Bucket i reads pair 10*i/240 = i/24, in whole numbers: buckets 0 to 23 give 100, 24 to 47
      // give 200, and 216 to 239 give 1000, each over 32767.
      EXPECT_DOUBLE_EQ(got[i], 100.0 * static_cast<double>(i / 24 + 1) / 32767.0) << i;
    }
  }
}

TEST_F(EntityWaveformRoutesTest, PeakValues) {
  struct Case {
    const char* name;
    std::vector<Pair> pairs;
    double want;
  } cases[] = {
      {"the lowest minimum gives slightly more than 1", {{-32768, 0}}, 32768.0 / 32767.0},
      {"the highest maximum gives 1", {{0, 32767}}, 1.0},
      {"the maximum when it is the larger side", {{-200, 300}}, 300.0 / 32767.0},
      {"the negated minimum when it is the larger side", {{-400, 100}}, 400.0 / 32767.0},
      {"silence gives 0", {{0, 0}}, 0.0},
      {"a minimum above and a maximum below the line count from 0", {{500, -20}}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM waveform_peaks");
    waveform("seen", c.pairs);
    const std::vector<double> got = peaks("seen");
    ASSERT_EQ(got.size(), kWaveformBuckets);
    // The single pair repeats over the whole row of buckets, so every peak must equal the expected
    // one.
    for (const double v : got) EXPECT_DOUBLE_EQ(v, c.want);
  }
}

TEST_F(EntityWaveformRoutesTest, AnswerAndCacheHeader) {
  waveform("seen", rising(4));
  auto w = get("seen");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.sent().Get("Cache-Control"), "private, max-age=86400");
  const auto v = json(w);
  std::vector<std::string> keys;
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"durationMs", "peaks"}));
  EXPECT_EQ(v.at("durationMs").as_int64(), 30000);
  EXPECT_EQ(v.at("peaks").as_array().size(), kWaveformBuckets);

  // An unknown duration is 0.
  exec("UPDATE waveform_peaks SET duration_ms=NULL");
  EXPECT_EQ(json(get("seen")).at("durationMs").as_int64(), 0);
}

TEST_F(EntityWaveformRoutesTest, NoUsableWaveformAnswers404) {
  // An entity of another kind with no waveform row of its own; it is asked for after the loop and
  // gets the same 404 as a track.
  owned("film", "movies.movie", "libA");
  struct Case {
    const char* name;
    std::function<void()> store;
  } cases[] = {
      {"no row", [] {}},
      {"a blob of three bytes", [&] { waveform("seen", base::sqlite::Blob{"\x01\x02\x03"}); }},
      {"an empty blob", [&] { waveform("seen", base::sqlite::Blob{""}); }},
      {"no blob", [&] { waveform("seen", base::sqlite::Arg()); }},
      {"another format", [&] { waveform("seen", base::sqlite::Blob{blobOf(rising(8))}, "f32le"); }},
      {"a format that only begins with the one read",
       [&] { waveform("seen", base::sqlite::Blob{blobOf(rising(8))}, "i16le:minmax:v2"); }},
      // The newest analyser's row decides, even when an older one would do.
      {"the newest row in another format",
       [&] {
         // Version 1 alone would answer 200. The read returns the version 2 row, whose format the
         // handler refuses, and there is no second look at the older one.
         waveform("seen", base::sqlite::Blob{blobOf(rising(8))}, "i16le:minmax", "1");
         waveform("seen", base::sqlite::Blob{blobOf(rising(8))}, "u8:peak", "2");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM waveform_peaks");
    c.store();
    auto w = get("seen");
    EXPECT_EQ(w.code(), 404) << w.body();
    EXPECT_EQ(errorOf(w), "no waveform");
  }
  auto film = get("film");
  EXPECT_EQ(film.code(), 404);
  EXPECT_EQ(errorOf(film), "no waveform");
}

// Version is weighed before resolution: the version 1 row loses despite its 400, then 200 beats
// 100 among the version 2 rows, a larger number being finer. Different durations and peaks show
// which row was read.
TEST_F(EntityWaveformRoutesTest, TheNewestAnalyserAndFinestResolutionAreRead) {
  waveform("seen", base::sqlite::Blob{blobOf({{0, 100}})}, "i16le:minmax", "1", 1000, 400);
  waveform("seen", base::sqlite::Blob{blobOf({{0, 200}})}, "i16le:minmax", "2", 2000, 100);
  waveform("seen", base::sqlite::Blob{blobOf({{0, 300}})}, "i16le:minmax", "2", 3000, 200);
  auto w = get("seen");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(json(w).at("durationMs").as_int64(), 3000);
  EXPECT_DOUBLE_EQ(numbers(json(w).at("peaks"))[0], 300.0 / 32767.0);
}

TEST_F(EntityWaveformRoutesTest, AFailedReadAnswers500WithItsMessage) {
  // Without the table the query itself fails, which is a 500 rather than the 404 of an absent row;
  // the table name in the answer shows the store's own message got through.
  exec("DROP TABLE waveform_peaks");
  auto w = get("seen");
  EXPECT_EQ(w.code(), 500);
  EXPECT_NE(errorOf(w).find("waveform_peaks"), std::string::npos) << w.body();
}

TEST_F(EntityWaveformRoutesTest, OnlyThoseWhoMaySeeTheTrackGetIt) {
  waveform("seen", rising(16));
  waveform("hidden", rising(16));
  struct Case {
    const char* name;
    std::string id;
    bool asMember;
    int code;
  } cases[] = {
      {"a member, a track of a library granted", "seen", true, 200},
      {"a member, a track of another library", "hidden", true, 403},
      {"the console, a track of any library", "hidden", false, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = get(c.id, c.asMember);
    EXPECT_EQ(w.code(), c.code) << w.body();
    if (c.code == 403) {
      EXPECT_EQ(errorOf(w), "access denied");
      // The refusal comes from the gate, so the handler that sets the day-long caching never ran.
      EXPECT_EQ(w.sent().Get("Cache-Control"), "");
    }
  }
}

// The route as the Server's route table binds it.
class EntityWaveformServerTest : public testing::OneLibraryTest {};

TEST_F(EntityWaveformServerTest, TheServerServesTheStoredWaveform) {
  ASSERT_NO_FATAL_FAILURE(openLibrary("music", "Music", "Music", "music"));
  const std::string path = base_ + "/music/one.flac";
  std::ofstream(path) << "x";
  std::string fileId;
  const std::string id = addEntityWithFile("music.track", path, &fileId);
  ASSERT_FALSE(id.empty());
  // The row leaves out sample_count and analyzer_version, so it is served with whatever the schema
  // gives those columns.
  auto stored = store_->DB().Exec(
      ctx_,
      "INSERT INTO waveform_peaks(id,file_id,entity_id,resolution,channels,duration_ms,format,"
      "blob) VALUES('w',?,?,100,1,1234,'i16le:minmax',?)",
      {fileId, id, base::sqlite::Blob{blobOf({{-16384, 8192}})}});
  ASSERT_TRUE(stored) << stored.error().message();
  server_ = NewWithOptions(store_.get(), nullptr, &resolver_, nullptr, "test", ServerOptions{});
  handler_ = testing::AsConsole(server_->Handler());

  ResponseRecorder w;
  // No pathValues here: the id has to come from the server's own match of the URL.
  auto r = testing::MakeRequest("GET", "/api/entities/" + id + "/waveform");
  handler_(w, r);
  ASSERT_EQ(w.code(), 200) << w.body();
  auto v = base::ParseJson(w.body());
  ASSERT_TRUE(v) << w.body();
  EXPECT_EQ(v->at("durationMs").as_int64(), 1234);
  const std::vector<double> got = numbers(v->at("peaks"));
  ASSERT_EQ(got.size(), kWaveformBuckets);
  // 16384 from the negated minimum beats 8192, and the only pair reaches the last bucket.
  EXPECT_DOUBLE_EQ(got.back(), 16384.0 / 32767.0);
}

}  // namespace entity_waveform_test
}  // namespace orvane::server
