// The unmatched-files report: present files that no entity links, or whose
// entity waits for a match review, each with a machine-readable reason, a
// hint for the owner and the media mode the file seems to belong to; their
// count; the single-file read the follow-up actions use; and the removal of
// the row of an empty, unlinked file.
#include "graph/libraries/libraries.h"

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/text.h"
#include "base/time.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

constexpr int64_t kDefaultUnmatchedLimit = 200;
constexpr int64_t kMaxUnmatchedLimit = 1000;

constexpr std::string_view kReviewHint =
    "Choose the correct title or add a trusted IMDb/TMDb/TVDb ID.";

// Unmatched: not "missing" (exactly as stored), and unlinked or linked to
// an entity under match review.
constexpr std::string_view kUnmatchedPredicate =
    "f.scan_status <> 'missing' AND ("
    "NOT EXISTS (SELECT 1 FROM file_entities fe WHERE fe.file_id=f.id) OR "
    "EXISTS (SELECT 1 FROM file_entities fe JOIN match_reviews mr ON mr.entity_id=fe.entity_id "
    "WHERE fe.file_id=f.id))";

constexpr std::string_view kFileColumns =
    "f.id,f.library_id,f.uri,f.path,f.size,f.modified_at,f.content_hash,f.extension,"
    "f.detected_type,f.scan_status";

// The file of the ten columns above. An unknown size reads as 0 and an
// absent text as empty, so that one old or hand-written row does not sink
// the whole report; a modification time that does not parse is left absent.
core::File scanFileRow(const sql::Row& row) {
  core::File f;
  f.id = row.Text(0);
  f.libraryId = row.Text(1);
  f.uri = row.Text(2);
  f.path = row.Text(3);
  f.size = row.Int(4);
  if (!row.IsNull(5)) {
    if (auto t = base::ParseRFC3339(row.TextView(5))) f.modifiedAt = *t;
  }
  f.contentHash = row.Text(6);
  f.extension = row.Text(7);
  f.detectedType = row.Text(8);
  f.scanStatus = row.Text(9);
  return f;
}

bool isAudioExtension(std::string_view ext) {
  static const std::unordered_set<std::string_view> kAudio = {
      "mp3",  "flac", "wav",  "m4a", "m4b", "aac", "alac", "ogg", "oga", "opus", "aiff", "aif",
      "aifc", "dsf",  "dff",  "wma", "ape", "wv",  "mpc",  "mp2", "tta", "tak",  "caf",  "ac3",
      "amr",  "nsf",  "nsfe", "gbs", "spc", "rsn", "vgm",  "vgz", "mod", "xm",   "it",   "s3m"};
  return kAudio.contains(ext);
}

bool isVideoExtension(std::string_view ext) {
  static const std::unordered_set<std::string_view> kVideo = {
      "mp4", "m4v", "mov", "mkv", "avi", "ts", "m2ts", "mts", "webm", "mpg", "mpeg", "wmv", "ogv"};
  return kVideo.contains(ext);
}

// The stored extension without one leading dot, else the extension of the
// path's last element; lower-cased.
std::string unmatchedExtension(const core::File& file) {
  std::string_view ext = file.extension;
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  if (ext.empty()) {
    std::string_view name = file.path;
    if (const size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
      name.remove_prefix(slash + 1);
    }
    const size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) ext = name.substr(dot + 1);
  }
  return base::ToLowerSimple(ext);
}

std::string libraryFilter(std::string_view libraryId, sql::Args& args) {
  if (libraryId.empty()) return "";
  args.emplace_back(std::string(libraryId));
  return " AND f.library_id = ?";
}

}  // namespace

UnmatchedReason classifyUnmatchedReason(std::string_view mode, const core::File& file) {
  if (file.size == 0) {
    return {"empty_file",
            "This file is 0 bytes — the rip or download failed. Replace the file; rescanning "
            "cannot fix it.",
            ""};
  }
  if (file.scanStatus == "error") {
    return {"scan_error",
            "The scanner recorded an error for this file. Check diagnostics, then rescan the "
            "library.",
            ""};
  }
  const std::string ext = unmatchedExtension(file);
  if (isAudioExtension(ext)) {
    if (mode == "music") {
      return {"stale_unlinked_music_file",
              "This is a supported music file but has no graph link. Rescan the library or "
              "assign it to the intended track.",
              "music"};
    }
    if (mode == "audiobooks") {
      return {"missing_audiobook_author_or_title",
              "Audiobooks need an author and book title from folders, filename, or embedded "
              "tags.",
              "audiobooks"};
    }
    if (mode == "podcasts") {
      return {"missing_podcast_episode_key",
              "Podcast files need a stable date, episode number, SxxExx key, feed match, or "
              "embedded episode tag.",
              "podcasts"};
    }
    return {"audio_in_non_audio_library",
            "This looks like audio inside a non-audio library. Move it to a Music, Audiobooks, "
            "or Podcasts library, or assign it manually.",
            "music"};
  }
  if (isVideoExtension(ext)) {
    if (mode == "tv") {
      return {"missing_episode_marker",
              "TV files need an SxxExx, 1x02, or season-folder episode number.", "tv"};
    }
    if (mode == "movies") {
      return {"stale_unlinked_movie_file",
              "This video was recorded but not linked. Rescan the library or assign it to the "
              "intended movie.",
              "movies"};
    }
    return {"video_in_non_video_library",
            "This looks like video inside a non-video library. Move it to Movies/TV or assign it "
            "manually.",
            ""};
  }
  return {"unlinked_file",
          "The scanner recorded this file but could not confidently place it in the graph.", ""};
}

base::Result<std::vector<UnmatchedFileDetail>> Libraries::UnmatchedFileDetails(
    const base::Context& ctx, std::string_view libraryId, int64_t limit) {
  if (limit < 1 || limit > kMaxUnmatchedLimit) limit = kDefaultUnmatchedLimit;
  sql::Args args;
  const std::string q = "SELECT " + std::string(kFileColumns) +
                        ",l.name,l.mode_id,COALESCE((SELECT mr.reason FROM file_entities fe "
                        "JOIN match_reviews mr ON mr.entity_id=fe.entity_id WHERE fe.file_id=f.id "
                        "ORDER BY mr.updated_at DESC LIMIT 1),'') "
                        "FROM files f JOIN libraries l ON l.id=f.library_id WHERE " +
                        std::string(kUnmatchedPredicate) + libraryFilter(libraryId, args) +
                        " ORDER BY f.path LIMIT ?";
  args.emplace_back(limit);
  std::vector<UnmatchedFileDetail> out;
  Error err = store_.DB().Query(ctx, q, args, [&](const sql::Row& row) {
    UnmatchedFileDetail d;
    d.file = scanFileRow(row);
    d.libraryName = row.Text(10);
    d.libraryModeId = row.Text(11);
    UnmatchedReason why = classifyUnmatchedReason(d.libraryModeId, d.file);
    d.reason = std::move(why.reason);
    d.hint = std::move(why.hint);
    d.suggestedMode = std::move(why.suggestedMode);
    if (std::string review = row.Text(12); !review.empty()) {
      d.reason = std::move(review);
      d.hint = std::string(kReviewHint);
    }
    out.push_back(std::move(d));
    return Error();
  });
  if (err) return err;
  return out;
}

base::Result<int64_t> Libraries::CountUnmatched(const base::Context& ctx,
                                                std::string_view libraryId) {
  sql::Args args;
  const std::string q = "SELECT COUNT(*) FROM files f WHERE " + std::string(kUnmatchedPredicate) +
                        libraryFilter(libraryId, args);
  int64_t n = 0;
  Error err = store_.DB().QueryRow(ctx, q, args, [&](const sql::Row& row) {
    n = row.Int(0);
    return Error();
  });
  if (err) return err;
  return n;
}

base::Result<core::File> Libraries::FileByID(const base::Context& ctx, std::string_view fileId) {
  core::File f;
  Error err =
      store_.DB().QueryRow(ctx, "SELECT " + std::string(kFileColumns) + " FROM files f WHERE id=?",
                           {std::string(fileId)}, [&](const sql::Row& row) {
                             f = scanFileRow(row);
                             return Error();
                           });
  if (err) return err;
  return f;
}

base::Result<bool> Libraries::DeleteUnlinkedZeroByteFile(const base::Context& ctx,
                                                         std::string_view fileId) {
  const std::string id(base::TrimSpace(fileId));
  if (id.empty()) return false;
  WriterHold hold = store_.HoldWriter();
  auto res = store_.DB().Exec(ctx,
                              "DELETE FROM files WHERE id=? AND (size IS NULL OR size=0) "
                              "AND NOT EXISTS (SELECT 1 FROM file_entities WHERE file_id=?)",
                              {id, id});
  if (!res) return res.error();
  return res->rowsAffected > 0;
}

void WriteJSON(base::JsonWriter& w, const UnmatchedFileDetail& v) {
  const core::File& f = v.file;
  w.BeginObject();
  w.Member("id", f.id);
  w.Member("libraryId", f.libraryId);
  w.Member("uri", f.uri);
  w.Member("path", f.path);
  w.MemberOmitEmpty("size", f.size);
  w.MemberOmitEmpty("modifiedAt", f.modifiedAt);
  w.MemberOmitEmpty("contentHash", f.contentHash);
  w.MemberOmitEmpty("extension", f.extension);
  w.MemberOmitEmpty("detectedType", f.detectedType);
  w.Member("scanStatus", f.scanStatus);
  w.MemberOmitEmpty("libraryName", v.libraryName);
  w.MemberOmitEmpty("libraryModeId", v.libraryModeId);
  w.Member("reason", v.reason);
  w.MemberOmitEmpty("hint", v.hint);
  w.MemberOmitEmpty("suggestedMode", v.suggestedMode);
  w.EndObject();
}

}  // namespace orvane::graph
