// Test support for the folder modes whose suites fill a library folder with
// files (and tagged audio clips): a real catalogue on a temporary file, one
// library scan of a mode through the real scan writer, and small read-backs
// of what the scan committed. Header-only; link orvane_graph and
// orvane_storage. See store_scan_testing.h for the lighter fixture the
// pooled-variant suites use.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "core/mode.h"
#include "graph/libraries/libraries.h"
#include "graph/scan/scan_writer.h"
#include "graph/scan/scan_writers.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "testsupport/paths.h"

namespace orvane::mode::testing {

class FolderScanFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("orvane-modes-" + base::NewID());
    root_ = dir_ / "lib";
    std::filesystem::create_directories(root_);
    auto s = graph::OpenTestStore((dir_ / "library.db").string());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    provider_ = storage::NewLocal(nullptr);
  }

  void TearDown() override {
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static const base::Context& bg() {
    static const base::Context ctx = base::Context::Background();
    return ctx;
  }

  // Writes a file below the library folder, making its folders.
  std::filesystem::path writeFile(std::string_view rel, std::string_view content = "data") {
    std::filesystem::path p = root_ / std::filesystem::path(std::string(rel));
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
    return p;
  }

  // One audio clip to make below the library folder: its relative path and
  // its tags as a JSON object (see testdata/mode_audiobooks/gen_audio.py).
  struct Clip {
    std::string rel;
    std::string tagsJson = "{}";
  };

  // Makes 0.2 s tagged clips with ffmpeg and mutagen; false when that fails.
  bool makeClips(const std::vector<Clip>& clips) {
    std::string manifest = "[";
    for (const Clip& c : clips) {
      if (manifest.size() > 1) manifest += ",";
      manifest +=
          "{\"out\":" + base::ToJSON((root_ / c.rel).string()) + ",\"tags\":" + c.tagsJson + "}";
    }
    manifest += "]";
    std::filesystem::path file = dir_ / "clips.json";
    std::ofstream(file) << manifest;
    std::string cmd = "/usr/bin/python3 " +
                      testsupport::Testdata("mode_audiobooks/gen_audio.py").string() + " '" +
                      file.string() + "'";
    return std::system(cmd.c_str()) == 0;
  }

  // Scans the library folder once with the mode and commits. The library is
  // made at the first scan. Answers the scan's error.
  base::Error scan(core::ServerMode& mode, std::filesystem::path folder = {}) {
    if (folder.empty()) folder = root_;
    if (library_.id.empty()) {
      core::Library lib{.name = "test", .modeId = mode.ID(), .type = mode.ID()};
      lib.folders.push_back(core::LibraryFolder{.uri = storage::FileURI(folder.string())});
      auto made = store_->libraries().CreateLibrary(bg(), lib);
      if (!made) return made.error();
      library_ = *made;
    }
    auto w = store_->scanWriters().BeginScanWrite(bg());
    if (!w) return w.error();
    graph::ScanWriter* writer = w->get();
    core::ScanContext sc;
    sc.library = library_;
    sc.storage = [this](std::string_view) -> base::Result<core::StorageProvider*> {
      return provider_.get();
    };
    sc.sink = writer;
    sc.progress = [this](const core::ScanProgress& p) { progress_.push_back(p); };
    sc.analyze = [writer](const base::Context& ctx, const core::ScanAnalysisRequest& req) {
      return writer->QueueAnalysis(ctx, req);
    };
    sc.enrich = enrich_;
    base::Error err = mode.Scan(bg(), sc);
    if (err) {
      (void)writer->Rollback();
      return err;
    }
    return writer->Commit(bg());
  }

  base::sqlite::Conn& db() {
    if (!conn_) {
      base::sqlite::ConnOptions opts;
      opts.filename = (dir_ / "library.db").string();
      auto c = base::sqlite::Conn::Open(opts);
      EXPECT_TRUE(c) << c.error().message();
      conn_ = std::move(*c);
    }
    return *conn_;
  }

  std::vector<std::string> strings(std::string_view sql, const base::sqlite::Args& args = {}) {
    std::vector<std::string> out;
    base::Error err = db().Query(bg(), sql, args, [&out](const base::sqlite::Row& row) {
      out.push_back(row.Text(0));
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
    std::sort(out.begin(), out.end());
    return out;
  }

  int64_t count(std::string_view sql, const base::sqlite::Args& args = {}) {
    int64_t n = -1;
    base::Error err = db().QueryRow(bg(), sql, args, [&n](const base::sqlite::Row& row) {
      n = row.Int(0);
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
    return n;
  }

  // Canonical names of the entities of a type, sorted.
  std::vector<std::string> names(std::string_view type) {
    return strings("SELECT canonical_name FROM entities WHERE type=?", {std::string(type)});
  }

  std::string sortName(std::string_view type, std::string_view name) {
    auto v = strings("SELECT sort_name FROM entities WHERE type=? AND canonical_name=?",
                     {std::string(type), std::string(name)});
    return v.empty() ? std::string("<none>") : v.front();
  }

  // The attributes of one entity as JSON text (sorted keys).
  base::JsonObject attrs(std::string_view type, std::string_view name) {
    auto v = strings("SELECT attrs FROM entities WHERE type=? AND canonical_name=?",
                     {std::string(type), std::string(name)});
    if (v.empty()) return {};
    auto parsed = base::ParseJson(v.front());
    if (!parsed || !parsed->is_object()) return {};
    return parsed->as_object();
  }

  // "from name -> to name" for every relationship of a type, sorted.
  std::vector<std::string> edges(std::string_view relType) {
    return strings(
        "SELECT f.canonical_name || ' -> ' || t.canonical_name FROM relationships r "
        "JOIN entities f ON f.id=r.from_entity_id JOIN entities t ON t.id=r.to_entity_id "
        "WHERE r.rel_type=?",
        {std::string(relType)});
  }

  // "file name -> entity name [role]" for every file link to a type, sorted.
  std::vector<std::string> links(std::string_view entityType) {
    return strings(
        "SELECT replace(f.path, ?, '') || ' -> ' || e.canonical_name || ' [' || "
        "coalesce(fe.role,'') || ']' FROM file_entities fe JOIN files f ON f.id=fe.file_id "
        "JOIN entities e ON e.id=fe.entity_id WHERE e.type=?",
        {root_.string() + "/", std::string(entityType)});
  }

  // "provider=id" of the external identifiers of one entity.
  std::vector<std::string> externalIds(std::string_view type, std::string_view name) {
    return strings(
        "SELECT x.provider || '=' || x.external_id FROM external_ids x JOIN entities e "
        "ON e.id=x.entity_id WHERE e.type=? AND e.canonical_name=?",
        {std::string(type), std::string(name)});
  }

  std::filesystem::path dir_;
  std::filesystem::path root_;
  std::unique_ptr<graph::Store> store_;
  std::unique_ptr<core::StorageProvider> provider_;
  std::unique_ptr<base::sqlite::Conn> conn_;
  core::Library library_;
  std::vector<core::ScanProgress> progress_;
  core::ScanEnrichFunc enrich_;  // the scan's enrichment hook; empty by default
};

}  // namespace orvane::mode::testing
