// What was learnt by looking inside media files: the streams of a file as a
// probe reports them (file_streams), container facts such as the playable
// duration (file_media_info), chapters (file_chapters), the raw tags an
// evidence batch stored for a file (media_tags, read side) and stored
// waveforms (waveform_peaks, read side). The tables come from the schema
// script; the evidence batches of evidence.h write the media tags.
//
// Each probing source keeps its own rows: replacing the "ffprobe" streams of
// a file leaves the "local.header" stream the metadata job wrote untouched.
//
// Thread safety: every operation is safe from any thread. The stream and
// chapter replacements and the job-bound stream upsert hold the store's
// writer lock for their whole transaction; the media-information write is
// one statement on the writer pool without the lock (it waits for the
// database's own write lock like any connection). Reads take no lock. The
// insert... / upsert... functions run inside the caller's lock and
// transaction and take none.
//
// Errors: database and JSON encoding errors are returned unchanged. Foreign
// keys are enforced: a row of a missing file fails with the constraint
// error. Two rows of one index in a replacement roll the replacement back
// and keep the earlier rows of that source. The job-bound upsert refuses a
// job that no longer runs for the file with
// kErrMetadataJobRevisionSuperseded (graph/queues.h).
#pragma once

#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "core/evidence.h"

namespace orvane::graph {

class Store;

// The file's local tags as an evidence batch stored them.
struct PersistedMediaTags {
  // Each with subject type "file", subject and source file the file, the
  // container, key, text and number; every other member empty.
  std::vector<core::MediaTag> tags{};
  // Whether an evidence batch ever stored the file's local tags (a
  // provenance row of the file with source "local.import" and kind
  // "local_tag"); true even when that batch held no tags.
  bool found = false;
};

class FileProbes {
 public:
  explicit FileProbes(Store& store) : store_(store) {}
  FileProbes(const FileProbes&) = delete;
  FileProbes& operator=(const FileProbes&) = delete;

  // The tags of containers "tag", "tag.normalized", "tag.musicbrainz" and
  // "tag.raw..." read from the file, ordered by container, key, id. A
  // blank id answers nothing, not found.
  base::Result<PersistedMediaTags> PersistedLocalMediaTags(const base::Context& ctx,
                                                           std::string_view fileId);

  // Replaces the file's streams of source with streams (their file and
  // source overwritten by the arguments); an empty list only deletes.
  base::Error ReplaceFileStreams(const base::Context& ctx, std::string_view fileId,
                                 std::string_view source, std::vector<core::FileStream> streams);
  // Inserts or updates (on file, index and source) one stream while jobId is
  // still the running metadata job of the stream's file. A blank file id or
  // source writes nothing and answers no error.
  base::Error UpsertFileStreamForMetadataJob(const base::Context& ctx, std::string_view jobId,
                                             const core::FileStream& stream);
  // The file's streams ordered by index, then source; JSON columns that do
  // not decode are left empty.
  base::Result<std::vector<core::FileStream>> FileStreams(const base::Context& ctx,
                                                          std::string_view fileId);

  // Inserts or replaces the file's container row; probed_at is now.
  base::Error ReplaceFileMediaInfo(const base::Context& ctx, std::string_view fileId,
                                   std::string_view source, int64_t durationMs, int64_t bitrate,
                                   std::string_view container, std::string_view provenanceId);
  // The stored playable duration in seconds; 0 without a row or for 0 or
  // less.
  base::Result<double> FileMediaDuration(const base::Context& ctx, std::string_view fileId);

  // Replaces the file's chapters of source (file and source overwritten).
  base::Error ReplaceFileChapters(const base::Context& ctx, std::string_view fileId,
                                  std::string_view source, std::vector<core::FileChapter> chapters);
  // The file's chapters ordered by start, index, source.
  base::Result<std::vector<core::FileChapter>> FileChapters(const base::Context& ctx,
                                                            std::string_view fileId);

  // The entity's waveform of the newest analyser version, finest
  // resolution first; found is false without a row or with an empty blob.
  struct WaveformRead {
    core::WaveformPeaks peaks{};
    bool found = false;
  };
  base::Result<WaveformRead> WaveformPeaksForEntity(const base::Context& ctx,
                                                    std::string_view entityId);

 private:
  Store& store_;
};

// The row writes of one stream, inside the caller's transaction: a plain
// insert, and an insert that updates every other column on a conflict of
// (file, index, source), keeping the row's id.
base::Error insertFileStream(const base::Context& ctx, base::sqlite::Executor& tx,
                             const core::FileStream& stream);
base::Error upsertFileStream(const base::Context& ctx, base::sqlite::Executor& tx,
                             const core::FileStream& stream);

}  // namespace orvane::graph
