// Fixture of the enrichment unit tests: a real catalogue file, a runner
// that runs each unit in a transaction of its own under the writer lock
// (as the apply writer's task would), a real apply writer (the import's
// batch writer under an EnrichService) for units on a ScanWriter, and
// plain SQL reads.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "enrich/provider.h"
#include "graph/scan/group_commit.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "server/enrich/enrich_service.h"
#include "server/enrich/provider_evidence.h"
#include "server/testing/recorder.h"

namespace orvane::server::testing {

// A provider that is never called: only its identifier and version count.
class NamedProvider : public enrich::Provider {
 public:
  explicit NamedProvider(std::string id) : id_(std::move(id)) {}
  base::Result<enrich::Outcome> Enrich(const base::Context&, const enrich::Input&) const override {
    return enrich::NotFound();
  }
  bool ForMode(std::string_view) const override { return true; }
  std::string ID() const override { return id_; }

 private:
  std::string id_;
};

class EnrichUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = graph::OpenTestStore((dir_.path() / "library.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
  }
  void TearDown() override {
    service_.reset();
    batcher_.reset();
    if (store_) (void)store_->Close();
  }

  graph::Store& store() { return *store_; }
  const base::Context& ctx() const { return ctx_; }

  // Each unit in its own transaction; a unit's error rolls it back.
  pipeline::EnrichUnitRunner runner() {
    return [this](const base::Context& c, const pipeline::EnrichUnit& unit) -> base::Error {
      ++units_;
      graph::WriterHold hold = store_->HoldWriter();
      auto tx = store_->DB().Begin(c, /*immediate=*/true);
      if (!tx) return tx.error();
      if (base::Error err = unit(c, *tx)) return err;
      return tx->Commit();
    };
  }
  // A writer that stopped before the unit ran.
  static pipeline::EnrichUnitRunner stoppedRunner() {
    return [](const base::Context&, const pipeline::EnrichUnit&) {
      return base::errorf("enrich writer stopped");
    };
  }
  int units() const { return units_.load(); }

  // Runs fn as one unit of the apply writer over this catalogue and answers
  // once its batch committed (or it failed and was undone).
  base::Error runWriterUnit(pipeline::EnrichWriteFunc fn) {
    return service().RunEnrichWrite(ctx_, std::move(fn));
  }
  // The apply writer of runWriterUnit, made on first use.
  pipeline::EnrichService& service() {
    if (!service_) {
      batcher_ =
          std::make_unique<graph::MetadataWriteBatcher>(store_.get(), base::Context::Background());
      service_ = std::make_unique<pipeline::EnrichService>(
          pipeline::EnrichService::Services{.store = store_.get(), .writes = batcher_.get()});
    }
    return *service_;
  }

  void exec(std::string_view q, const base::sqlite::Args& args = {}) {
    auto res = store_->DB().Exec(ctx_, q, args);
    ASSERT_TRUE(res) << q << ": " << res.error().message();
  }
  // The first row of a query, its columns joined by "|" (NULL as "NULL").
  std::string one(std::string_view q, const base::sqlite::Args& args = {}) {
    std::string line = "<no row>";
    base::Error err = store_->DB().Query(ctx_, q, args, [&](const base::sqlite::Row& row) {
      if (line != "<no row>") return base::Error();
      line.clear();
      for (int i = 0; i < row.ColumnCount(); ++i) {
        if (i) line += "|";
        line += row.IsNull(i) ? "NULL" : row.Text(i);
      }
      return base::Error();
    });
    EXPECT_FALSE(err) << q << ": " << err.message();
    return line;
  }
  void entity(const std::string& id, const std::string& type, const std::string& attrs = "{}") {
    const std::string mode = type.substr(0, type.find('.'));
    exec(
        "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,"
        "updated_at) VALUES(?,?,?,?,?,?,'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')",
        {id, type, id, id, mode, attrs});
  }
  static enrich::Input input(std::string entityId, std::string type) {
    return {.entityId = std::move(entityId),
            .modeId = type.substr(0, type.find('.')),
            .entityType = std::move(type)};
  }

 private:
  TempDir dir_;
  std::unique_ptr<graph::Store> store_;
  std::unique_ptr<graph::MetadataWriteBatcher> batcher_;
  std::unique_ptr<pipeline::EnrichService> service_;
  base::Context ctx_ = base::Context::Background();
  std::atomic<int> units_{0};
};

}  // namespace orvane::server::testing
