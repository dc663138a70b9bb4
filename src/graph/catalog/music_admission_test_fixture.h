// Shared fixture of the music admission tests: a real catalogue on a
// temporary file with a music and a film library, and helpers that write
// files, tracks and metadata jobs with plain SQL and read them back.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "core/mode.h"
#include "graph/catalog/catalog.h"
#include "graph/catalog/music_admission.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"

namespace orvane::graph {

// Gives each test a private database in its own temporary directory, with the store open and two
// libraries in place. The writing helpers go around the code under test with direct SQL, so a test
// can set up states the admission calls would not produce themselves. The reading helpers query
// the same store, so they see what those calls committed. The default size and time of a file row
// and of a request agree, and a test changes one side to make a revision mismatch.
class MusicAdmissionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The new id in the name keeps tests that run at the same time from sharing a database. The
    // directory must exist before the store can create its file in it.
    dir_ = std::filesystem::temp_directory_path() / ("orvane-admission-" + base::NewID());
    std::filesystem::create_directories(dir_);
    auto s = OpenTestStore((dir_ / "library.db").string());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    // The ids "music" and "films" are what file rows refer to as their library; the type is what
    // separates music files from the rest.
    exec(
        "INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at) "
        "VALUES('music','Music','music','music','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z'),"
        "('films','Films','movies','movies','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')");
  }
  void TearDown() override {
    // This runs even when setup failed, so the store may be null. It is closed before its
    // directory is deleted, since some platforms refuse to remove open files.
    if (store_) (void)store_->Close();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  static base::Context bg() { return base::Context::Background(); }
  MusicAdmission admission() { return store_->catalog().musicAdmission(); }

  void exec(const std::string& q, const base::sqlite::Args& args = {}) {
    // A failed assertion here leaves only this helper. The test is marked as failed but carries on
    // with its next line.
    auto res = store_->DB().Exec(bg(), q, args);
    ASSERT_TRUE(res) << q << ": " << res.error().message();
  }
  int64_t count(const std::string& q, const base::sqlite::Args& args = {}) {
    // Starting at -1 keeps a failed query from looking like a true count of zero.
    int64_t n = -1;
    base::Error err = store_->DB().QueryRow(bg(), q, args, [&](const base::sqlite::Row& r) {
      n = r.Int(0);
      return base::Error();
    });
    EXPECT_FALSE(err) << q << ": " << err.message();
    return n;
  }
  std::optional<std::string> text(const std::string& q, const base::sqlite::Args& args = {}) {
    std::optional<std::string> out;
    base::Error err = store_->DB().QueryRow(bg(), q, args, [&](const base::sqlite::Row& r) {
      out = r.OptText(0);
      return base::Error();
    });
    // No row is an accepted result and gives an empty value, the same as a null column. Other
    // errors fail the test.
    if (err && !base::Is(err, base::sqlite::kErrNoRows)) ADD_FAILURE() << err.message();
    return out;
  }

  void addFile(const std::string& id, int64_t size = 1000,
               std::optional<std::string> modifiedAt = "2024-05-01T10:20:30Z",
               const std::string& library = "music", const std::string& status = "scanned",
               std::string path = "") {
    if (path.empty()) path = "/m/" + id + ".flac";
    exec(
        "INSERT INTO files(id,library_id,uri,path,size,modified_at,extension,scan_status) "
        "VALUES(?,?,?,?,?,?,'flac',?)",
        {id, library, "file://" + path, path, size, modifiedAt, status});
  }
  void addTrack(const std::string& id, const std::string& name,
                const std::string& type = "music.track") {
    // The name decides how a rejection treats the track: "file:" followed by a file id marks it as
    // provisional for that file.
    exec(
        "INSERT INTO entities(id,type,canonical_name,created_at,updated_at) "
        "VALUES(?,?,?,'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')",
        {id, type, name});
  }
  void link(const std::string& file, const std::string& entity) {
    exec("INSERT INTO file_entities(file_id,entity_id,role) VALUES(?,?,'')", {file, entity});
  }

  // A job for the file as the scan saw it (size and time of the file row).
  core::ScanAnalysisRequest request(const std::string& fileId, int64_t size = 1000,
                                    std::optional<std::string> modifiedAt =
                                        "2024-05-01T10:20:30Z") {
    core::ScanAnalysisRequest req;
    req.modeId = "music";
    req.reason = "import";
    req.fileId = fileId;
    req.file.size = size;
    // The text must be a valid RFC 3339 time, as the parse result is used unchecked. Without one,
    // the field keeps its default.
    if (modifiedAt) req.file.modifiedAt = *base::ParseRFC3339(*modifiedAt);
    return req;
  }
  void addJob(const std::string& jobId, const core::ScanAnalysisRequest& req,
              const std::string& status = "running", const std::string& mode = "music") {
    // The file_id column is taken from the request, so the two agree until a test edits one of
    // them. The lock time is set whatever the status, which lets a test see it being cleared.
    exec(
        "INSERT INTO metadata_queue(id,file_id,mode_id,request_json,status,created_at,updated_at,"
        "locked_at) VALUES(?,?,?,?,?,'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z',"
        "'2024-01-01T00:00:00Z')",
        {jobId, req.fileId, mode, base::ToJSON(req), status});
  }
  core::ScanAnalysisRequest storedRequest(const std::string& jobId) {
    core::ScanAnalysisRequest req;
    auto json = text("SELECT request_json FROM metadata_queue WHERE id=?", {jobId});
    // A missing job or undecodable JSON is recorded as a failure, and the caller still gets a
    // request to look at.
    EXPECT_TRUE(json);
    if (json) EXPECT_FALSE(base::FromJSON(*json, req));
    return req;
  }
  std::string status(const std::string& fileId) {
    // The placeholder makes a missing file differ from every status the tests expect.
    return text("SELECT scan_status FROM files WHERE id=?", {fileId}).value_or("<none>");
  }
  int64_t validationRows(const std::string& fileId) {
    // Rows from all sources are counted together, so the result grows with each source that
    // rejects the file.
    return count(
        "SELECT COUNT(*) FROM observations WHERE subject_type='file' AND subject_id=? AND "
        "namespace='local.validation'",
        {fileId});
  }

  std::filesystem::path dir_;
  std::unique_ptr<Store> store_;
};

}  // namespace orvane::graph
