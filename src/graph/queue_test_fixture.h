// Shared fixture of the queue tests: a real catalogue on a temporary file,
// a clock the test moves by hand, and small helpers that insert libraries,
// files and jobs and read a queue row back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "core/catalog.h"
#include "core/mode.h"
#include "graph/queues.h"
#include "graph/queues/file_queues.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"

namespace orvane::graph {

// One stored queue row.
struct QueueRow {
  std::string id;
  std::string fileId;
  std::string modeId;
  std::string requestJSON;
  std::string status;
  // The claim has already been added here once a job is running, so a first claim reads 1. A
  // deferral takes that one back.
  int64_t attempts = 0;
  int64_t revivals = 0;
  // Kept optional so that a test can tell SQL NULL from stored text.
  std::optional<std::string> lastError;
  std::string createdAt;
  // For a pending row this is the time it becomes due, which may lie ahead of the test clock after
  // a retry or a deferral.
  std::string updatedAt;
  std::optional<std::string> lockedAt;
  int64_t priority = 0;

  // Uses EXPECT because a gtest ASSERT cannot return from a function with a value. A text that
  // does not decode fails the test, and the caller still gets a request object.
  core::ScanAnalysisRequest request() const {
    core::ScanAnalysisRequest req;
    base::Error err = base::FromJSON(requestJSON, req);
    EXPECT_FALSE(err) << err.message();
    return req;
  }
};

// What a test file row holds; the defaults make an unchanged scanned file.
struct FileFields {
  std::string uri{};  // made unique when empty
  int64_t size = 1000;
  // The default gives a queue priority of 20240, the whole days from 1970 to that date. With
  // nullopt the column is NULL, fileRecord leaves the time unset and the priority becomes 0.
  std::optional<std::string> modifiedAt = "2025-06-01T10:00:00Z";
  std::string contentHash{};
  std::string extension = "flac";
  std::string scanStatus = "scanned";
  std::string path{};  // the uri when empty
};

// Tests derive from this class to get a fresh database, with queue time standing still until
// advance is called. Due times and stored timestamps can therefore be compared exactly.
class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("orvane-queues-" + base::NewID());
    std::filesystem::create_directories(dir_);
    auto s = OpenTestStore((dir_ / "library.db").string());
    // A failure here leaves store_ null; gtest then skips the test body but still runs TearDown,
    // which is why that checks the pointer.
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    clock_ = base::Time::FromCivil({2026, 3, 1, 8, 0, 0});
    // The lambda reads clock_ through this at each call, so a later advance reaches the store
    // without setting the clock again.
    store_->fileQueues().SetQueueClock([this] { return clock_; });
  }

  void TearDown() override {
    // The store is closed and released before its directory is deleted, so no open database file
    // stands in the way of the removal.
    if (store_) (void)store_->Close();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  const base::Context& ctx() const { return ctx_; }
  Store& store() { return *store_; }
  base::sqlite::Pool& db() { return store_->DB(); }

  // Moves queue time without sleeping. After a retry with a delay of five minutes, advancing by
  // five minutes makes the job due, since the claim accepts updated_at equal to now.
  void advance(base::Duration d) { clock_ = clock_.Add(d); }
  std::string nowText() const { return base::FormatNineTime(clock_); }

  void exec(std::string_view query, const base::sqlite::Args& args = {}) {
    auto res = db().Exec(ctx_, query, args);
    // ASSERT leaves this helper, not the calling test, so a test goes on after a failed statement
    // unless it checks for fatal failures itself.
    ASSERT_TRUE(res) << query << ": " << res.error().message();
  }

  int64_t count(std::string_view query, const base::sqlite::Args& args = {}) {
    // Starts at -1 so that a failed query cannot pass for a count of zero.
    int64_t n = -1;
    base::Error err = db().QueryRow(ctx_, query, args, [&](const base::sqlite::Row& r) {
      n = r.Int(0);
      return base::Error();
    });
    EXPECT_FALSE(err) << query << ": " << err.message();
    return n;
  }

  std::string addLibrary(const std::string& mode = "music") {
    std::string id = base::NewID();
    exec(
        "INSERT INTO libraries(id, name, mode_id, library_type, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {id, "Library " + id.substr(0, 6), mode, mode, nowText(), nowText()});
    return id;
  }

  std::string addFile(const std::string& libraryId, FileFields fields = {}) {
    std::string id = base::NewID();
    if (fields.uri.empty()) fields.uri = "file:///media/" + id + "." + fields.extension;
    // Must follow the uri default, because an empty path copies the final uri.
    if (fields.path.empty()) fields.path = fields.uri;
    exec(
        "INSERT INTO files(id, library_id, uri, path, size, modified_at, content_hash, "
        "extension, detected_type, scan_status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, libraryId, fields.uri, fields.path, fields.size, fields.modifiedAt,
         fields.contentHash.empty() ? base::sqlite::Arg() : base::sqlite::Arg(fields.contentHash),
         fields.extension, "audio", fields.scanStatus});
    return id;
  }

  // The file row as a record, as a scan would hand it to a request.
  core::File fileRecord(const std::string& fileId) {
    core::File f;
    base::Error err = db().QueryRow(
        ctx_,
        "SELECT id, library_id, uri, path, COALESCE(size, 0), COALESCE(modified_at, ''), "
        "COALESCE(content_hash, ''), COALESCE(extension, ''), COALESCE(detected_type, ''), "
        "scan_status FROM files WHERE id = ?",
        {fileId}, [&](const base::sqlite::Row& r) {
          f.id = r.Text(0);
          f.libraryId = r.Text(1);
          f.uri = r.Text(2);
          f.path = r.Text(3);
          f.size = r.Int(4);
          // A NULL time was read as an empty text, which does not parse, so modifiedAt stays
          // unset.
          if (auto t = base::ParseRFC3339(r.Text(5))) f.modifiedAt = *t;
          f.contentHash = r.Text(6);
          f.extension = r.Text(7);
          f.detectedType = r.Text(8);
          f.scanStatus = r.Text(9);
          return base::Error();
        });
    EXPECT_FALSE(err) << err.message();
    return f;
  }

  // The default reason is the one metadataJobCovers accepts; with another reason a completed job
  // does not make the request redundant. The file record is a snapshot taken now, so build a new
  // request after changing the file row.
  core::ScanAnalysisRequest request(const std::string& fileId, const std::string& mode = "music",
                                    const std::string& reason = "embedded_tags",
                                    int64_t version = 1) {
    core::ScanAnalysisRequest req;
    req.modeId = mode;
    req.reason = reason;
    req.pipelineVersion = version;
    req.fileId = fileId;
    req.file = fileRecord(fileId);
    return req;
  }

  // Returns nullopt when the file has no job. The table name is pasted into the statement, so pass
  // one of the queue table constants. One row is enough because the queues conflict on file_id.
  std::optional<QueueRow> row(std::string_view table, const std::string& fileId) {
    std::optional<QueueRow> out;
    const std::string query =
        "SELECT id, file_id, mode_id, request_json, status, attempts, revivals, last_error, "
        "created_at, updated_at, locked_at, priority FROM " +
        std::string(table) + " WHERE file_id = ?";
    base::Error err = db().QueryRow(ctx_, query, {fileId}, [&](const base::sqlite::Row& r) {
      QueueRow q;
      q.id = r.Text(0);
      q.fileId = r.Text(1);
      q.modeId = r.Text(2);
      q.requestJSON = r.Text(3);
      q.status = r.Text(4);
      q.attempts = r.Int(5);
      q.revivals = r.Int(6);
      q.lastError = r.OptText(7);
      q.createdAt = r.Text(8);
      q.updatedAt = r.Text(9);
      q.lockedAt = r.OptText(10);
      q.priority = r.Int(11);
      out = std::move(q);
      return base::Error();
    });
    // A missing row is an ordinary answer here; other database errors fail the test.
    if (err && !base::Is(err, base::sqlite::kErrNoRows)) ADD_FAILURE() << err.message();
    return out;
  }

  QueueRow mustRow(std::string_view table, const std::string& fileId) {
    auto r = row(table, fileId);
    EXPECT_TRUE(r.has_value()) << "no " << table << " row for " << fileId;
    // Falls back to an empty row so that the test reports its remaining checks instead of reading
    // an empty optional.
    return r.value_or(QueueRow{});
  }

  // Enqueues one request and fails the test on error.
  void enqueue(std::string_view table, const core::ScanAnalysisRequest& req) {
    base::Error err = store().fileQueues().enqueueFileQueueJobs(ctx_, table, {req});
    ASSERT_FALSE(err) << err.message();
  }

  // Claims from table at any priority and expects a job.
  FileQueueJob claim(std::string_view table) {
    auto job = store().fileQueues().claimFileQueueJobByModes(ctx_, table, true, {}, {});
    EXPECT_TRUE(job) << job.error().message();
    // Covers both a claim error and an empty queue; the job returned then has an empty id and zero
    // attempts.
    if (!job || !job->has_value()) {
      ADD_FAILURE() << "nothing claimed from " << table;
      return {};
    }
    return **job;
  }

  std::filesystem::path dir_;
  std::unique_ptr<Store> store_;
  base::Time clock_;
  base::Context ctx_ = base::Context::Background();
};

}  // namespace orvane::graph
