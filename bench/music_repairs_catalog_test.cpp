// The music repairs on the faulted benchmark catalogue at a small scale,
// generated here: each repair run twice, in the start-up order, changes
// nothing the second time, and neither does a second round of them all.
// With and without the stand-in dataset.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "catalog_gen.h"
#include "graph/music/testing/music_catalog_dump.h"
#include "graph/scan/group_commit.h"
#include "graph/store.h"
#include "music_repair_list.h"

namespace orvane::bench {
namespace {

namespace fs = std::filesystem;

// Large enough for every fault kind to be seeded more than once.
constexpr double kScale = 0.003;

class MusicRepairsCatalogTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("orvane-music-repairs-catalog-test-" + base::NewID()));
    fs::create_directories(*dir_);
    const CatalogGenOptions opts{.scale = kScale,
                                 .cacheDir = (*dir_ / "cache").string(),
                                 .musicFaults = true};
    auto p = EnsureBenchCatalog(opts);
    ASSERT_TRUE(p) << p.error().message();
    source_ = new std::string(*p);
    faults_ = new MusicFaultCounts(BenchMusicFaultCounts(opts));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
    delete source_;
    delete faults_;
  }
  void SetUp() override {
    ASSERT_NE(source_, nullptr) << "the faulted catalogue was not generated";
    const std::string path = (*dir_ / ("copy-" + base::NewID() + ".db")).string();
    auto copied = CopyCachedCatalog(*source_, path);
    ASSERT_TRUE(copied) << copied.error().message();
    auto opened = graph::Store::Open(path);
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
    if (GetParam()) dataset_ = StandInMusicRepairDataset();
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
  }

  // The catalogue's music dump; the skip markers, which hold the revisions
  // they were stored at, left out.
  std::string dump() { return graph::musicCatalogDumpWithoutSkipMarkers(store_->DB()); }

  static fs::path* dir_;
  static std::string* source_;
  static MusicFaultCounts* faults_;
  const base::Context ctx_ = base::Context::Background();
  std::unique_ptr<graph::Store> store_;
  graph::MusicRepairDataset dataset_;
};
fs::path* MusicRepairsCatalogTest::dir_ = nullptr;
std::string* MusicRepairsCatalogTest::source_ = nullptr;
MusicFaultCounts* MusicRepairsCatalogTest::faults_ = nullptr;

TEST_P(MusicRepairsCatalogTest, EachRepairTwiceChangesNothingTheSecondTime) {
  graph::MetadataWriteBatcher writes(store_.get(), ctx_);
  const graph::MusicRepairEnv env{*store_, &writes, dataset_};
  const std::vector<Repair> list = MusicRepairList(faults_);
  for (const Repair& r : list) {
    SCOPED_TRACE(r.label);
    auto first = r.run(ctx_, env);
    ASSERT_TRUE(first) << first.error().message();
    const std::string after = dump();
    auto again = r.run(ctx_, env);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->changed(), 0) << again->line;
    const std::string second = dump();
    EXPECT_EQ(graph::musicCatalogDumpDifference(after, second), "");
  }
  // One round of them all reached the fixed point: another changes nothing.
  const std::string round = dump();
  for (const Repair& r : list) {
    SCOPED_TRACE(r.label);
    auto again = r.run(ctx_, env);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->changed(), 0) << again->line;
  }
  const std::string second = dump();
  EXPECT_EQ(graph::musicCatalogDumpDifference(round, second), "");
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Datasets, MusicRepairsCatalogTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "StandIn" : "None";
                         });

}  // namespace orvane::bench
