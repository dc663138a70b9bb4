// The snapshot of a library's catalogued files and the one-file read of a
// file's job state that the scan writer falls back to.
#include "graph/libraries/file_snapshot.h"

#include <functional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "graph/catalog/catalog_writes.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// The metadata job columns over metadata_queue m. The few members the
// finished-work test needs are read in SQL rather than decoding the whole
// stored request, which can carry the folder's artwork: one json_extract of
// them all, which parses the request once, answering them as a JSON array.
constexpr std::string_view kMetadataJobColumns =
    "m.status,COALESCE(m.last_error,''),m.mode_id,"
    "json_extract(m.request_json,'$.pipelineVersion','$.computeContentHash',"
    "'$.computeContentFingerprint','$.file.uri','$.file.size','$.file.modifiedAt',"
    "'$.file.contentHash')";

// An extracted member the request gives as a number (absent reads 0);
// false when it is of another type.
bool readInt(const base::JsonValue& v, int64_t& out) {
  if (v.is_null()) {
    out = 0;
  } else if (v.is_int64()) {
    out = v.get_int64();
  } else {
    return false;
  }
  return true;
}

bool readFlag(const base::JsonValue& v, bool& out) {
  if (v.is_null() || v.is_bool()) {
    out = v.is_bool() && v.get_bool();
    return true;
  }
  int64_t n = 0;
  if (!readInt(v, n)) return false;
  out = n != 0;
  return true;
}

// An extracted member the request gives as text (absent reads "").
bool readText(const base::JsonValue& v, std::string& out) {
  if (v.is_null()) {
    out.clear();
  } else if (v.is_string()) {
    out = std::string(v.get_string());
  } else {
    return false;
  }
  return true;
}

// The kMetadataJobColumns of row, from column first on; nullopt when a
// member is not of the type the scan writes it with (a request the scan
// did not write, which no finished-work test can settle).
std::optional<FileJobState> readMetadataJob(const sql::Row& row, int first) {
  auto members = base::ParseJson(row.TextView(first + 3));
  if (!members || !members->is_array() || members->get_array().size() != 7) return std::nullopt;
  const base::JsonArray& m = members->get_array();
  FileJobState s;
  s.status = row.Text(first);
  s.lastError = row.Text(first + 1);
  s.request.modeId = row.Text(first + 2);
  std::string modifiedAt;
  if (!readInt(m[0], s.request.pipelineVersion) || !readFlag(m[1], s.request.computeContentHash) ||
      !readFlag(m[2], s.request.computeContentFingerprint) ||
      !readText(m[3], s.request.file.uri) || !readInt(m[4], s.request.file.size) ||
      !readText(m[5], modifiedAt) || !readText(m[6], s.request.file.contentHash)) {
    return std::nullopt;
  }
  if (!modifiedAt.empty()) {
    if (auto t = base::ParseRFC3339(modifiedAt)) s.request.file.modifiedAt = *t;
  }
  return s;
}

bool equalStored(const std::optional<std::string>& stored, std::string_view value) {
  return stored && *stored == value;
}

}  // namespace

base::Result<std::optional<FileJobState>> ReadFileJobState(const base::Context& ctx,
                                                           sql::Executor& db,
                                                           std::string_view fileId) {
  std::optional<FileJobState> state;
  Error err = db.QueryRow(ctx,
                          std::string("SELECT ") + std::string(kMetadataJobColumns) +
                              ",COALESCE(a.status,'') FROM metadata_queue m "
                              "LEFT JOIN analysis_queue a ON a.file_id=m.file_id "
                              "WHERE m.file_id=? AND json_valid(m.request_json)",
                          {fileId}, [&state](const sql::Row& row) {
                            state = readMetadataJob(row, 0);
                            if (state) state->analysisStatus = row.Text(4);
                            return Error();
                          });
  if (base::Is(err, sql::kErrNoRows)) return std::optional<FileJobState>();
  if (err) return err;
  return state;
}

base::Result<std::unique_ptr<LibraryFileSnapshot>> LibraryFileSnapshot::Read(
    const base::Context& ctx, sql::Executor& db, std::string_view libraryId) {
  std::unique_ptr<LibraryFileSnapshot> snap(new LibraryFileSnapshot(std::string(libraryId)));
  Error err = db.Query(ctx,
                       "SELECT id,uri,path,scan_status,size,modified_at,content_hash,extension,"
                       "detected_type FROM files WHERE library_id=?",
                       {libraryId}, [&snap](const sql::Row& row) {
                         CataloguedFile f;
                         f.id = row.Text(0);
                         f.uri = row.Text(1);
                         f.path = row.Text(2);
                         f.scanStatus = row.Text(3);
                         f.size = row.OptInt(4);
                         f.modifiedAt = row.OptText(5);
                         f.contentHash = row.OptText(6);
                         f.extension = row.OptText(7);
                         f.detectedType = row.OptText(8);
                         snap->files_.push_back(std::move(f));
                         return Error();
                       });
  if (err) return err;
  const std::size_t n = snap->files_.size();
  snap->byURI_.reserve(n);
  snap->byID_.reserve(n);
  std::unordered_set<std::string_view> paths;
  paths.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const CataloguedFile& f = snap->files_[i];
    snap->byURI_.emplace(f.uri, i);
    snap->byID_.emplace(f.id, i);
    if (!paths.insert(f.path).second) snap->sharedPaths_.insert(f.path);
    if (f.scanStatus == core::kScanStatusMissing) snap->anyMissing_ = true;
  }
  snap->marks_ = std::make_unique<std::atomic<uint8_t>[]>(n);
  if (n == 0) return snap;

  // The rows of the other tables, keyed by file id. SQLite joins by one
  // index search per file; reading a whole table in order and keeping the
  // rows of this library's files costs a fraction of that, as long as the
  // library holds a good share of the catalogue (a third of its files).
  int64_t catalogued = 0;
  err = db.QueryRow(ctx, "SELECT COUNT(*) FROM files", {}, [&catalogued](const sql::Row& row) {
    catalogued = row.Int(0);
    return Error();
  });
  if (err) return err;
  const bool wholeTables = static_cast<int64_t>(n) * 3 >= catalogued;
  // condition and, when the tables are not read whole, "of this library".
  auto readRows = [&](std::string query, std::string condition,
                      const std::function<void(CataloguedFile&, const sql::Row&)>& take) {
    sql::Args args;
    if (!wholeTables) {
      if (!condition.empty()) condition += " AND ";
      condition += "file_id IN (SELECT id FROM files WHERE library_id=?)";
      args.emplace_back(libraryId);
    }
    if (!condition.empty()) query += " WHERE " + condition;
    return db.Query(ctx, query, args, [&](const sql::Row& row) {
      auto it = snap->byID_.find(row.TextView(0));
      if (it != snap->byID_.end()) take(snap->files_[it->second], row);
      return Error();
    });
  };
  // The fingerprint the catalogue's linked-file lookup gives: the one of
  // the stored revision only.
  err = readRows("SELECT file_id,fingerprint,size,modified_at FROM music_file_fingerprints", "",
                 [](CataloguedFile& f, const sql::Row& row) {
                   if (row.Int(2) == f.size.value_or(0) && row.OptText(3) == f.modifiedAt) {
                     f.contentFingerprint = row.Text(1);
                   }
                 });
  if (err) return err;
  err = readRows("SELECT DISTINCT file_id FROM file_entities", "",
                 [](CataloguedFile& f, const sql::Row&) { f.linked = true; });
  if (err) return err;
  err = readRows("SELECT m.file_id," + std::string(kMetadataJobColumns) +
                     " FROM metadata_queue m",
                 "json_valid(m.request_json)", [](CataloguedFile& f, const sql::Row& row) {
                   f.jobs = readMetadataJob(row, 1);
                 });
  if (err) return err;
  // Kept beside a metadata job only, as the finished-work test reads it.
  err = readRows("SELECT file_id,status FROM analysis_queue", "",
                 [](CataloguedFile& f, const sql::Row& row) {
                   if (f.jobs) f.jobs->analysisStatus = row.Text(1);
                 });
  if (err) return err;
  return snap;
}

bool LibraryFileSnapshot::forgotten(std::string_view fileId) const {
  if (!anyForgotten_.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(mu_);
  return forgotten_.count(std::string(fileId)) > 0;
}

const CataloguedFile* LibraryFileSnapshot::rowByID(std::string_view fileId,
                                                   std::size_t* index) const {
  auto it = byID_.find(fileId);
  if (it == byID_.end()) return nullptr;
  if (index != nullptr) *index = it->second;
  return &files_[it->second];
}

const CataloguedFile* LibraryFileSnapshot::rowByURI(std::string_view uri) const {
  auto it = byURI_.find(uri);
  if (it == byURI_.end()) return nullptr;
  const CataloguedFile& f = files_[it->second];
  return forgotten(f.id) ? nullptr : &f;
}

std::optional<core::File> LibraryFileSnapshot::LinkedFile(const core::File& incoming) const {
  if (incoming.libraryId != libraryId_) return std::nullopt;
  const CataloguedFile* row = rowByURI(canonicalStoredFileLocator(incoming.uri));
  if (row == nullptr || !row->linked || row->scanStatus == core::kScanStatusError) {
    return std::nullopt;
  }
  core::File f;
  f.id = row->id;
  f.libraryId = libraryId_;
  f.uri = row->uri;
  f.path = row->path;
  f.size = row->size.value_or(0);
  if (row->modifiedAt) {
    if (auto t = base::ParseRFC3339(*row->modifiedAt)) f.modifiedAt = *t;
  }
  f.contentHash = row->contentHash.value_or("");
  f.contentFingerprint = row->contentFingerprint;
  f.extension = row->extension.value_or("");
  f.detectedType = row->detectedType.value_or("");
  f.scanStatus = row->scanStatus;
  return f;
}

std::optional<std::string> LibraryFileSnapshot::UnchangedFileID(const core::File& incoming) const {
  if (incoming.libraryId != libraryId_) return std::nullopt;
  const CataloguedFile* row = rowByURI(canonicalStoredFileLocator(incoming.uri));
  if (row == nullptr || !row->linked) return std::nullopt;
  // The upsert also deletes the library's unlinked rows with the same path.
  if (row->path != storedFilePath(incoming.path) || sharedPaths_.count(row->path) > 0) {
    return std::nullopt;
  }
  if (!row->size || *row->size != incoming.size) return std::nullopt;
  // The upsert keeps the stored time when the incoming file has none.
  if (auto mod = fileModifiedAtValue(incoming.modifiedAt); mod && !equalStored(row->modifiedAt, *mod)) {
    return std::nullopt;
  }
  const std::string hash =
      contentHashForFileUpsert(row->size, row->modifiedAt, row->contentHash, incoming);
  if (!equalStored(row->contentHash, hash) || !equalStored(row->extension, incoming.extension) ||
      !equalStored(row->detectedType, incoming.detectedType) ||
      row->scanStatus != storedScanStatus(incoming.scanStatus)) {
    return std::nullopt;
  }
  return row->id;
}

const FileJobState* LibraryFileSnapshot::Jobs(std::string_view fileId) const {
  const CataloguedFile* row = rowByID(fileId);
  if (row == nullptr || !row->jobs || forgotten(fileId)) return nullptr;
  return &*row->jobs;
}

void LibraryFileSnapshot::Forget(std::string_view fileId) {
  std::lock_guard lock(mu_);
  forgotten_.emplace(fileId);
  anyForgotten_.store(true, std::memory_order_release);
}

bool LibraryFileSnapshot::MarkSeen(std::string_view fileId) {
  std::size_t i = 0;
  if (rowByID(fileId, &i) == nullptr) return false;
  marks_[i].fetch_or(kSeen, std::memory_order_relaxed);
  return true;
}

std::vector<std::string> LibraryFileSnapshot::SeenIDs() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (marks_[i].load(std::memory_order_relaxed) & kSeen) out.push_back(files_[i].id);
  }
  return out;
}

bool LibraryFileSnapshot::NothingMissing() const {
  if (anyMissing_) return false;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (!(marks_[i].load(std::memory_order_relaxed) & kSeen)) return false;
  }
  return true;
}

void LibraryFileSnapshot::MarkMetadataSettled(std::string_view fileId) {
  std::size_t i = 0;
  if (rowByID(fileId, &i) != nullptr) marks_[i].fetch_or(kMetadataSettled, std::memory_order_relaxed);
}

const FileJobState* LibraryFileSnapshot::SettledJobs(std::string_view fileId) const {
  std::size_t i = 0;
  const CataloguedFile* row = rowByID(fileId, &i);
  if (row == nullptr || !row->jobs) return nullptr;
  if (!(marks_[i].load(std::memory_order_relaxed) & kMetadataSettled)) return nullptr;
  return &*row->jobs;
}

}  // namespace orvane::graph
