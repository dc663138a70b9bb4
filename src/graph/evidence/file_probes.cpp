// The file-probe facet: streams, container facts and chapters of files as
// probes report them, the local tags an evidence batch stored, and stored
// waveforms.
#include "graph/evidence/file_probes.h"

#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "base/time.h"
#include "graph/evidence/evidence.h"
#include "graph/queues.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

bool blankField(std::string_view s) { return base::TrimSpace(s).empty(); }

// A given id is trimmed, so " s1 " is stored as "s1"; a blank one is replaced by a generated id.
// The result owns its text and does not point into the argument.
std::string probeIdOrNew(std::string_view id) {
  std::string_view trimmed = base::TrimSpace(id);
  return trimmed.empty() ? newID() : std::string(trimmed);
}

// A stored JSON column read back: a value that no longer parses is dropped
// rather than failing the whole read, so one damaged row cannot hide a
// file's other streams from playback.
base::RawJson jsonColumn(const sql::Row& row, int i) {
  // Empty text returns early as an absent document, the counterpart of jsonDB, which writes an
  // absent document as NULL.
  std::string text = row.Text(i);
  if (text.empty() || !base::ParseJson(text)) return {};
  return base::RawJson{std::move(text)};
}

// The encoded JSON columns of a stream, in the order disposition, colour
// metadata, raw record; the first encoding error ends the write.
struct StreamJson {
  sql::Arg disposition, color, raw;
};

// Runs before any SQL is issued for the stream, so malformed JSON in one of the three documents is
// reported without touching the table for that stream. An absent document is no error and becomes
// a NULL argument.
base::Result<StreamJson> encodeStreamJson(const core::FileStream& s) {
  StreamJson out;
  auto disposition = jsonDB(s.disposition);
  if (!disposition) return disposition.error();
  out.disposition = std::move(*disposition);
  auto color = jsonDB(s.colorMetadata);
  if (!color) return color.error();
  out.color = std::move(*color);
  auto raw = jsonDB(s.rawJson);
  if (!raw) return raw.error();
  out.raw = std::move(*raw);
  return out;
}

// The column order here is the contract for the argument list in writeStream, where values are
// bound by position. A column added to one must be added at the same place in the other, and to
// the update list if an upsert should refresh it.
constexpr std::string_view kInsertStream =
    "INSERT INTO file_streams(id,file_id,stream_index,stream_type,codec,profile,level,language,"
    "title,disposition,duration_ms,bitrate,sample_rate,bit_depth,channels,channel_layout,width,"
    "height,frame_rate,pixel_format,color_metadata,raw_json,source,provenance_id) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// Shared body of the plain insert and the upsert; the flag only decides whether the conflict
// clause is appended. Source and file id are bound as given, so callers must have set them.
base::Error writeStream(const base::Context& ctx, sql::Executor& tx, const core::FileStream& s,
                        bool upsert) {
  auto json = encodeStreamJson(s);
  if (!json) return json.error();
  std::string q(kInsertStream);
  // The conflict target is the stream's natural key, and SQLite needs a unique index on those
  // three columns to accept it. The update list leaves out the id, so a repeated probe keeps the
  // stored row's id and drops the new one. Without the clause, a second row with the same key is
  // an error.
  if (upsert) {
    q += " ON CONFLICT(file_id,stream_index,source) DO UPDATE SET "
         "stream_type=excluded.stream_type,codec=excluded.codec,profile=excluded.profile,"
         "level=excluded.level,language=excluded.language,title=excluded.title,"
         "disposition=excluded.disposition,duration_ms=excluded.duration_ms,"
         "bitrate=excluded.bitrate,sample_rate=excluded.sample_rate,"
         "bit_depth=excluded.bit_depth,channels=excluded.channels,"
         "channel_layout=excluded.channel_layout,width=excluded.width,height=excluded.height,"
         "frame_rate=excluded.frame_rate,pixel_format=excluded.pixel_format,"
         "color_metadata=excluded.color_metadata,raw_json=excluded.raw_json,"
         "provenance_id=excluded.provenance_id";
  }
  // Optional text goes through nullString, so a blank codec or title is stored as NULL. Numbers
  // are bound unchanged, so a 0 is stored as 0 and cannot be told from an unknown value later.
  auto res = tx.Exec(ctx, q,
                     {probeIdOrNew(s.id),
                      s.fileId,
                      s.streamIndex,
                      s.streamType,
                      nullString(s.codec),
                      nullString(s.profile),
                      nullString(s.level),
                      nullString(s.language),
                      nullString(s.title),
                      json->disposition,
                      s.durationMs,
                      s.bitrate,
                      s.sampleRate,
                      s.bitDepth,
                      s.channels,
                      nullString(s.channelLayout),
                      s.width,
                      s.height,
                      nullString(s.frameRate),
                      nullString(s.pixelFormat),
                      json->color,
                      json->raw,
                      s.source,
                      nullString(s.provenanceId)});
  return res ? Error() : res.error();
}

}  // namespace

// For callers that have already cleared the old rows: a stream that repeats the key of a stored
// one fails instead of overwriting it.
base::Error insertFileStream(const base::Context& ctx, sql::Executor& tx,
                             const core::FileStream& stream) {
  return writeStream(ctx, tx, stream, false);
}

// For callers that write single streams and may meet an earlier row: the stored one is refreshed
// in place.
base::Error upsertFileStream(const base::Context& ctx, sql::Executor& tx,
                             const core::FileStream& stream) {
  return writeStream(ctx, tx, stream, true);
}

// Works in two steps: a provenance row tells whether a local import was recorded for the file, and
// only then are its tags read. The two answers are kept apart in the result, since an import may
// have stored no tags at all.
base::Result<PersistedMediaTags> FileProbes::PersistedLocalMediaTags(const base::Context& ctx,
                                                                     std::string_view fileId) {
  const std::string id(base::TrimSpace(fileId));
  PersistedMediaTags out;
  // Without a writer pool or with a blank id the answer is "not found" and not an error, and no
  // query is run.
  if (!store_.HasWriterPool() || id.empty()) return out;
  bool stored = false;
  // EXISTS yields exactly one row whether or not a match exists, so the no-rows case needs no
  // handling here.
  Error err = store_.DB().QueryRow(
      ctx,
      "SELECT EXISTS(SELECT 1 FROM provenance WHERE file_id=? AND source='local.import' "
      "AND source_kind='local_tag')",
      {id}, [&](const sql::Row& row) {
        stored = row.Bool(0);
        return Error();
      });
  if (err) return err;
  if (!stored) return out;
  // Set before the tags are read, so a file whose import left no tags gives found with an empty
  // list.
  out.found = true;
  // The LIKE pattern also admits containers with a suffix after "tag.raw", while other containers
  // of the same file are left out. Ending the order with the id keeps repeated tags of one
  // container and key in a stable sequence.
  err = store_.DB().Query(
      ctx,
      "SELECT container,key,value_text,value_num FROM media_tags WHERE source_file_id=? "
      "AND (container IN ('tag','tag.normalized','tag.musicbrainz') OR container LIKE 'tag.raw%') "
      "ORDER BY container,key,id",
      {id}, [&](const sql::Row& row) {
        core::MediaTag t;
        // The subject is filled in from the requested file, not read from the row; the query
        // matched on source_file_id alone.
        t.subjectType = "file";
        t.subjectId = id;
        t.sourceFileId = id;
        t.container = row.Text(0);
        t.key = row.Text(1);
        t.valueText = row.Text(2);
        // Kept optional, so a tag without a number stays distinct from one whose number is 0.
        t.valueNum = row.OptDouble(3);
        out.tags.push_back(std::move(t));
        return Error();
      });
  if (err) return err;
  return out;
}

// Replaces the streams of one source only, so rows that another source reported for the file stay.
// The delete and the inserts share one transaction, and an empty list simply clears that source's
// rows.
base::Error FileProbes::ReplaceFileStreams(const base::Context& ctx, std::string_view fileId,
                                           std::string_view source,
                                           std::vector<core::FileStream> streams) {
  return store_.RunExclusiveWriteTx(ctx, [&](sql::Tx& tx) -> Error {
    auto del =
        tx.Exec(ctx, "DELETE FROM file_streams WHERE file_id=? AND source=?", {fileId, source});
    if (!del) return del.error();
    for (core::FileStream& s : streams) {
      // The arguments override whatever the caller put in the stream. Otherwise a row could land
      // under another file or source, outside the set deleted above, and the next replacement
      // would miss it. Two streams with the same index now share a key, so the second insert fails
      // and ends the write.
      s.fileId = std::string(fileId);
      s.source = std::string(source);
      if (Error err = insertFileStream(ctx, tx, s)) return err;
    }
    return Error();
  });
}

base::Error FileProbes::UpsertFileStreamForMetadataJob(const base::Context& ctx,
                                                       std::string_view jobId,
                                                       const core::FileStream& stream) {
  // A missing writer pool, file id or source makes this a successful no-op, so a caller cannot
  // tell from the result that nothing was written.
  if (!store_.HasWriterPool() || blankField(stream.fileId) || blankField(stream.source))
    return Error();
  return store_.RunExclusiveWriteTx(ctx, [&](sql::Tx& tx) -> Error {
    // Checked inside the write's own transaction, so a job superseded
    // meanwhile cannot slip its stream in.
    if (Error guard = requireRunningMetadataJobTx(ctx, tx, jobId, stream.fileId)) return guard;
    // An upsert, because a job that runs again meets the rows of its earlier run. Only this one
    // stream is touched; streams the new run no longer reports are not removed here.
    return upsertFileStream(ctx, tx, stream);
  });
}

// Returns the streams of every source together; a file with none gives an empty list, not an
// error. Ordering by index and then source puts two reports of the same stream next to each other.
base::Result<std::vector<core::FileStream>> FileProbes::FileStreams(const base::Context& ctx,
                                                                    std::string_view fileId) {
  std::vector<core::FileStream> out;
  Error err = store_.DB().Query(
      ctx,
      "SELECT id,file_id,stream_index,stream_type,codec,profile,level,language,title,disposition,"
      "duration_ms,bitrate,sample_rate,bit_depth,channels,channel_layout,width,height,frame_rate,"
      "pixel_format,color_metadata,raw_json,source,provenance_id FROM file_streams "
      "WHERE file_id=? ORDER BY stream_index,source",
      {fileId}, [&](const sql::Row& row) {
        // Columns are read by position, so the numbers must follow the select list above. The
        // three JSON columns go through jsonColumn, so a damaged one comes back empty while the
        // rest of the stream is kept.
        core::FileStream s;
        s.id = row.Text(0);
        s.fileId = row.Text(1);
        s.streamIndex = row.Int(2);
        s.streamType = row.Text(3);
        s.codec = row.Text(4);
        s.profile = row.Text(5);
        s.level = row.Text(6);
        s.language = row.Text(7);
        s.title = row.Text(8);
        s.disposition = jsonColumn(row, 9);
        s.durationMs = row.Int(10);
        s.bitrate = row.Int(11);
        s.sampleRate = row.Int(12);
        s.bitDepth = row.Int(13);
        s.channels = row.Int(14);
        s.channelLayout = row.Text(15);
        s.width = row.Int(16);
        s.height = row.Int(17);
        s.frameRate = row.Text(18);
        s.pixelFormat = row.Text(19);
        s.colorMetadata = jsonColumn(row, 20);
        s.rawJson = jsonColumn(row, 21);
        s.source = row.Text(22);
        s.provenanceId = row.Text(23);
        out.push_back(std::move(s));
        return Error();
      });
  if (err) return err;
  return out;
}

// The row is keyed by the file alone, unlike streams and chapters, so a report from one source
// replaces that of another, and source and provenance change with it. A single upsert does the
// work, so no explicit transaction is opened.
base::Error FileProbes::ReplaceFileMediaInfo(const base::Context& ctx, std::string_view fileId,
                                             std::string_view source, int64_t durationMs,
                                             int64_t bitrate, std::string_view container,
                                             std::string_view provenanceId) {
  // Also called while a request waits: an interactive write.
  WriterRelease release = store_.lockInteractiveWriter();
  auto res = store_.DB().Exec(
      ctx,
      "INSERT INTO file_media_info(file_id,duration_ms,container,bitrate,source,provenance_id,"
      "probed_at) VALUES(?,?,?,?,?,?,?) ON CONFLICT(file_id) DO UPDATE SET "
      "duration_ms=excluded.duration_ms,container=excluded.container,bitrate=excluded.bitrate,"
      "source=excluded.source,provenance_id=excluded.provenance_id,probed_at=excluded.probed_at",
      {fileId, durationMs, nullString(container), bitrate, source, nullString(provenanceId),
       base::FormatTrimmedTime(now())});
  return res ? Error() : res.error();
}

// Converts stored milliseconds to seconds, so 1500 gives 1.5. No row, a NULL, zero or a negative
// duration all give 0.0, which callers must read as "unknown".
base::Result<double> FileProbes::FileMediaDuration(const base::Context& ctx,
                                                   std::string_view fileId) {
  int64_t ms = 0;
  Error err = store_.DB().QueryRow(ctx, "SELECT duration_ms FROM file_media_info WHERE file_id=?",
                                   {fileId}, [&](const sql::Row& row) {
                                     ms = row.Int(0);  // NULL reads 0
                                     return Error();
                                   });
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  // An error that gets this far can only be the no-rows one, since the line above returned the
  // others.
  if (err || ms <= 0) return 0.0;
  return static_cast<double>(ms) / 1000.0;
}

// Follows the same pattern as ReplaceFileStreams: one source's chapters are deleted and rewritten
// in a single transaction, and each chapter is forced onto the given file and source.
base::Error FileProbes::ReplaceFileChapters(const base::Context& ctx, std::string_view fileId,
                                            std::string_view source,
                                            std::vector<core::FileChapter> chapters) {
  return store_.RunExclusiveWriteTx(ctx, [&](sql::Tx& tx) -> Error {
    auto del =
        tx.Exec(ctx, "DELETE FROM file_chapters WHERE file_id=? AND source=?", {fileId, source});
    if (!del) return del.error();
    for (core::FileChapter& c : chapters) {
      c.fileId = std::string(fileId);
      c.source = std::string(source);
      // Encoded inside the loop, after the delete has run, so malformed attributes in a later
      // chapter end the transaction's callback with an error when earlier chapters have already
      // been inserted.
      auto attrs = jsonDB(c.attrs);
      if (!attrs) return attrs.error();
      auto res = tx.Exec(
          ctx,
          "INSERT INTO file_chapters(id,file_id,chapter_index,start_ms,end_ms,title,"
          "lang,source,attrs,provenance_id) VALUES(?,?,?,?,?,?,?,?,?,?)",
          {probeIdOrNew(c.id), c.fileId, c.chapterIndex, c.startMs, c.endMs, nullString(c.title),
           nullString(c.lang), c.source, *attrs, nullString(c.provenanceId)});
      if (!res) return res.error();
    }
    return Error();
  });
}

// Ordered by start time first, so chapters from several sources interleave along the timeline. For
// equal starts the chapter index decides, then the source.
base::Result<std::vector<core::FileChapter>> FileProbes::FileChapters(const base::Context& ctx,
                                                                      std::string_view fileId) {
  std::vector<core::FileChapter> out;
  Error err = store_.DB().Query(
      ctx,
      "SELECT id,file_id,chapter_index,start_ms,end_ms,title,lang,source,attrs,provenance_id "
      "FROM file_chapters WHERE file_id=? ORDER BY start_ms,chapter_index,source",
      {fileId}, [&](const sql::Row& row) {
        core::FileChapter c;
        c.id = row.Text(0);
        c.fileId = row.Text(1);
        c.chapterIndex = row.Int(2);
        c.startMs = row.Int(3);
        c.endMs = row.Int(4);
        c.title = row.Text(5);
        c.lang = row.Text(6);
        c.source = row.Text(7);
        c.attrs = jsonColumn(row, 8);
        c.provenanceId = row.Text(9);
        out.push_back(std::move(c));
        return Error();
      });
  if (err) return err;
  return out;
}

// Picks one waveform for the entity: the highest analyzer version wins, and resolution only
// decides between rows of that same version, so a finer waveform from a lower version is passed
// over.
base::Result<FileProbes::WaveformRead> FileProbes::WaveformPeaksForEntity(
    const base::Context& ctx, std::string_view entityId) {
  WaveformRead out;
  if (blankField(entityId)) return out;
  Error err = store_.DB().QueryRow(
      ctx,
      "SELECT id,file_id,entity_id,resolution,channels,sample_count,duration_ms,format,blob,"
      "analyzer_version,provenance_id FROM waveform_peaks WHERE entity_id=? "
      "ORDER BY analyzer_version DESC,resolution DESC LIMIT 1",
      {entityId}, [&](const sql::Row& row) {
        core::WaveformPeaks& w = out.peaks;
        w.id = row.Text(0);
        w.fileId = row.Text(1);
        w.entityId = row.Text(2);
        w.resolution = row.Int(3);
        w.channels = row.Int(4);
        w.sampleCount = row.Int(5);
        w.durationMs = row.Int(6);
        w.format = row.Text(7);
        // A NULL blob becomes empty bytes, which the check after the query reports as not found.
        w.blob = row.IsNull(8) ? std::string() : row.BlobBytes(8);
        w.analyzerVersion = row.Text(9);
        w.provenanceId = row.Text(10);
        return Error();
      });
  // An entity without a waveform is an ordinary answer: found keeps its initial value and no error
  // is returned.
  if (err && base::Is(err, sql::kErrNoRows)) return out;
  if (err) return err;
  // A row without data still fills the other fields of peaks, so callers must go by found and not
  // by whether an id is present.
  out.found = !out.peaks.blob.empty();
  return out;
}

}  // namespace orvane::graph
