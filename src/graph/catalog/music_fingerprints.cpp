// Cheap music fingerprints: the tag and duration read that feeds them, the
// guarded write of a job's fingerprint, the collision lookup among present
// music files and the request for a full content hash.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/time.h"
#include "graph/catalog/catalog_writes.h"
#include "graph/catalog/music_admission.h"
#include "graph/queues.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

// Reads the normalised tags and audio duration of a file, stores a fingerprint for a metadata job,
// finds other music files with the same fingerprint and marks a job as needing a full content
// hash. The functions ending in Tx work on the executor the caller passes; the MusicAdmission
// methods wrap them, reads on the store's own DB and writes through runForRunningJob. A stored
// fingerprint carries the size and modification time it was made for, and both lookups skip it
// once the files row differs. Both writes load the job's request first and save the changed
// request last.
const Error kErrInvalidMusicFingerprint = Error::Sentinel("invalid music fingerprint");

namespace {

// Upper-case digits fail here, so callers lower-case the text before the check.
bool isSha256Hex(std::string_view hex) {
  if (hex.size() != 64) return false;
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

base::Result<core::MusicFingerprintMetadata> musicFingerprintMetadataForFileTx(
    const base::Context& ctx, sql::Executor& db, std::string_view fileId) {
  const std::string file(base::TrimSpace(fileId));
  core::MusicFingerprintMetadata meta;
  // Of each key only the row inserted last (the highest rowid) counts. The
  // rows come from the partial index of these keys, one seek per key, and
  // the latest of each is kept here.
  struct latest {
    int64_t rowid = 0;
    std::string text;
    std::optional<double> num;
  };
  std::map<std::string, latest> byKey;
  Error err = db.Query(
      ctx,
      "SELECT m.rowid,m.key,m.value_text,m.value_num FROM media_tags m WHERE "
      "m.source_file_id=? AND m.container='tag.normalized' "
      "AND m.key IN ('title','album','artist','album_artist','disc','track')",
      {file}, [&](const sql::Row& row) {
        // The query has no ORDER BY, so rows of a key may come in any order and the rowids decide:
        // 7 followed by 3 keeps 7. The added flag takes a key's first row whatever its rowid is.
        const int64_t rowid = row.Int(0);
        auto [it, added] = byKey.try_emplace(row.Text(1));
        if (added || rowid > it->second.rowid) {
          // Text and number are replaced together, so a newer row without a number also hides the
          // number of an older row.
          it->second =
              latest{rowid, std::string(base::TrimSpace(row.TextView(2))), row.OptDouble(3)};
        }
        return Error();
      });
  if (err) return err;
  for (const auto& [key, v] : byKey) {
    if (key == "title") {
      meta.title = v.text;
    } else if (key == "album") {
      meta.album = v.text;
    } else if (key == "artist") {
      meta.artist = v.text;
    } else if (key == "album_artist") {
      // A disc row without a number matches no branch and leaves the field unset. The cast drops
      // the fraction, so 2.9 is read as 2.
      meta.albumArtist = v.text;
    } else if (key == "disc" && v.num) {
      meta.disc = static_cast<int64_t>(*v.num);
    } else if (key == "track" && v.num) {
      meta.track = static_cast<int64_t>(*v.num);
    }
  }
  // The comparison with 'ffprobe' yields 1 or 0, so descending order puts those streams first and
  // the lowest stream_index breaks the tie. An ffprobe stream at index 1 with 2000 ms beats a
  // taglib stream at index 0 with 1000 ms.
  err = db.QueryRow(ctx,
                              "SELECT duration_ms FROM file_streams WHERE file_id=? AND "
                              "stream_type='audio' AND duration_ms>0 "
                              "ORDER BY (source='ffprobe') DESC, stream_index LIMIT 1",
                              {file}, [&](const sql::Row& row) {
                                meta.durationMs = row.Int(0);
                                return Error();
                              });
  // A file without a usable audio stream is no failure: the duration keeps its default and the
  // tags are still returned.
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  return meta;
}

// The fingerprint row and the request change go through the same tx, so the caller commits or
// rolls back both. After any error returned here the caller should not commit, as the row may
// already be written while the request is not.
Error setMusicFileFingerprintForMetadataJobTx(const base::Context& ctx, sql::Executor& tx,
                                              std::string_view jobId, std::string_view fileId,
                                              std::string_view algorithm,
                                              std::string_view fingerprint) {
  const std::string algo(base::TrimSpace(algorithm));
  // The lookups lower-case their argument and compare the text exactly, so the stored form must be
  // lower case too.
  const std::string fp = base::AsciiLower(base::TrimSpace(fingerprint));
  if (algo.empty() || !isSha256Hex(fp)) return kErrInvalidMusicFingerprint;
  const std::string job(base::TrimSpace(jobId));
  const std::string file(base::TrimSpace(fileId));
  auto req = musicMetadataRequestTx(ctx, tx, job, file);
  if (!req) return req.error();
  // An absent time is bound as NULL. The statement compares with IS, which matches NULL with NULL,
  // where an equals sign would never match.
  const std::optional<std::string> modifiedAt = fileModifiedAtValue(req->file.modifiedAt);
  // The row is taken from the files row only while it still has the
  // request's revision, so a changed file inserts nothing.
  auto res = tx.Exec(ctx,
                     "INSERT INTO music_file_fingerprints(file_id,algorithm,size,modified_at,"
                     "fingerprint,updated_at) SELECT id,?1,?2,?3,?4,?5 FROM files "
                     "WHERE id=?6 AND size IS ?2 AND modified_at IS ?3 "
                     "ON CONFLICT(file_id) DO UPDATE SET algorithm=excluded.algorithm,"
                     "size=excluded.size,modified_at=excluded.modified_at,"
                     "fingerprint=excluded.fingerprint,updated_at=excluded.updated_at",
                     {algo, req->file.size, modifiedAt, fp, base::FormatNineTime(now()), file});
  if (!res) return res.error();
  // An insert and an update on conflict both count as one row. Zero means that the SELECT found no
  // files row with this id, size and time, so the file is gone or has changed since the request
  // was made.
  if (res->rowsAffected != 1) return kErrMusicFileRevisionChanged;
  // Cleared only after the row is stored, so a job whose write was refused still asks for its
  // fingerprint.
  req->computeContentFingerprint = false;
  return updateMusicMetadataRequestTx(ctx, tx, job, *req);
}

// An empty optional means there is no usable fingerprint: none stored, one of another algorithm,
// or one made for an earlier size or time. A NULL file size counts as 0 here and so matches a
// stored size of 0.
base::Result<std::optional<std::string>> storedMusicFileFingerprintTx(const base::Context& ctx,
                                                                      sql::Executor& db,
                                                                      std::string_view fileId,
                                                                      std::string_view algorithm) {
  std::optional<std::string> out;
  Error err = db.QueryRow(
      ctx,
      "SELECT fp.fingerprint FROM music_file_fingerprints fp JOIN files f ON f.id=fp.file_id "
      "WHERE fp.file_id=? AND fp.algorithm=? AND fp.size=COALESCE(f.size,0) "
      "AND fp.modified_at IS f.modified_at",
      {base::TrimSpace(fileId), base::TrimSpace(algorithm)}, [&](const sql::Row& row) {
        out = row.Text(0);
        return Error();
      });
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  return out;
}

// Equal fingerprints only make files candidates; nothing here compares their content. The file
// itself is excluded, and the order by id keeps the result stable between calls.
base::Result<std::vector<core::File>> musicFingerprintCollisionCandidatesTx(
    const base::Context& ctx, sql::Executor& db, std::string_view fileId,
    std::string_view algorithm, std::string_view fingerprint) {
  const std::string file(base::TrimSpace(fileId));
  const std::string algo(base::TrimSpace(algorithm));
  const std::string fp = base::AsciiLower(base::TrimSpace(fingerprint));
  std::vector<core::File> out;
  Error err =
      db.Query(ctx,
               "SELECT f.id,f.library_id,f.uri,f.path,COALESCE(f.size,0),f.modified_at,"
               "COALESCE(f.content_hash,''),COALESCE(f.extension,''),COALESCE(f.detected_type,''),"
               "f.scan_status FROM music_file_fingerprints fp JOIN files f ON f.id=fp.file_id "
               "JOIN libraries l ON l.id=f.library_id "
               "WHERE fp.algorithm=? AND fp.fingerprint=? AND fp.file_id<>? AND l.mode_id='music' "
               "AND fp.size=COALESCE(f.size,0) AND fp.modified_at IS f.modified_at "
               "AND f.scan_status NOT IN ('missing','error') ORDER BY f.id",
               {algo, fp, file}, [&](const sql::Row& row) {
                 core::File f;
                 f.id = row.Text(0);
                 f.libraryId = row.Text(1);
                 f.uri = row.Text(2);
                 f.path = row.Text(3);
                 f.size = row.Int(4);
                 // A NULL time leaves modifiedAt unset. Text that does not parse returns an error
                 // from the row callback, which fails the whole lookup instead of dropping that
                 // one file.
                 if (auto t = row.OptText(5)) {
                   auto parsed = base::ParseRFC3339(*t);
                   if (!parsed) return parsed.error();
                   f.modifiedAt = *parsed;
                 }
                 f.contentHash = row.Text(6);
                 f.extension = row.Text(7);
                 f.detectedType = row.Text(8);
                 f.scanStatus = row.Text(9);
                 // This rule is a C++ function, so it runs on the rows after the SQL filters. A
                 // match on either the path or the URI is enough to leave the file out.
                 if (musicBackfillPathIgnored(f.path) || musicBackfillPathIgnored(f.uri))
                   return Error();
                 out.push_back(std::move(f));
                 return Error();
               });
  if (err) return err;
  return out;
}

// Only sets a flag in the job's stored request; no hash is computed here.
Error requestMusicContentHashForMetadataJobTx(const base::Context& ctx, sql::Executor& tx,
                                              std::string_view jobId, std::string_view fileId) {
  const std::string job(base::TrimSpace(jobId));
  const std::string file(base::TrimSpace(fileId));
  auto req = musicMetadataRequestTx(ctx, tx, job, file);
  if (!req) return req.error();
  bool unchanged = false;
  // EXISTS gives one row in every case, so a missing file and a changed one both arrive as false,
  // and kErrNoRows needs no special handling.
  Error err = tx.QueryRow(ctx,
                          "SELECT EXISTS(SELECT 1 FROM files WHERE id=? AND size IS ? AND "
                          "modified_at IS ?)",
                          {file, req->file.size, fileModifiedAtValue(req->file.modifiedAt)},
                          [&](const sql::Row& row) {
                            unchanged = row.Bool(0);
                            return Error();
                          });
  if (err) return err;
  // Checked before the flag is set, so a request made for an older revision stays as it was.
  if (!unchanged) return kErrMusicFileRevisionChanged;
  req->computeContentHash = true;
  return updateMusicMetadataRequestTx(ctx, tx, job, *req);
}

// Reads through the store's DB and not a transaction, so tags that another transaction has not yet
// committed are not seen. Use the Tx form to read them from inside one.
base::Result<core::MusicFingerprintMetadata> MusicAdmission::MusicFingerprintMetadataForFile(
    const base::Context& ctx, std::string_view fileId) {
  return musicFingerprintMetadataForFileTx(ctx, store_->DB(), fileId);
}

Error MusicAdmission::SetMusicFileFingerprintForMetadataJob(const base::Context& ctx,
                                                            std::string_view jobId,
                                                            std::string_view fileId,
                                                            std::string_view algorithm,
                                                            std::string_view fingerprint) {
  // The same conditions are tested again in the Tx form, which can be called directly. Testing
  // them here turns bad input away before runForRunningJob is entered.
  if (base::TrimSpace(algorithm).empty() ||
      !isSha256Hex(base::AsciiLower(base::TrimSpace(fingerprint)))) {
    return kErrInvalidMusicFingerprint;
  }
  return runForRunningJob(ctx, jobId, fileId, [&](sql::Tx& tx) {
    return setMusicFileFingerprintForMetadataJobTx(ctx, tx, jobId, fileId, algorithm, fingerprint);
  });
}

base::Result<std::optional<std::string>> MusicAdmission::StoredMusicFileFingerprint(
    const base::Context& ctx, std::string_view fileId, std::string_view algorithm) {
  return storedMusicFileFingerprintTx(ctx, store_->DB(), fileId, algorithm);
}

base::Result<std::vector<core::File>> MusicAdmission::MusicFingerprintCollisionCandidates(
    const base::Context& ctx, std::string_view fileId, std::string_view algorithm,
    std::string_view fingerprint) {
  return musicFingerprintCollisionCandidatesTx(ctx, store_->DB(), fileId, algorithm, fingerprint);
}

// There is no fingerprint argument to check, so everything, including the revision test, happens
// inside the callback.
Error MusicAdmission::RequestMusicContentHashForMetadataJob(const base::Context& ctx,
                                                            std::string_view jobId,
                                                            std::string_view fileId) {
  return runForRunningJob(ctx, jobId, fileId, [&](sql::Tx& tx) {
    return requestMusicContentHashForMetadataJobTx(ctx, tx, jobId, fileId);
  });
}

}  // namespace orvane::graph
