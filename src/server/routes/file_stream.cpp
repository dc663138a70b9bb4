// The direct file stream route: an entity's media file served byte for byte
// with ranges, after the caller's access, the file's library roots and the
// storage's reachability have been checked; and the byte server that both
// this route and the artwork route answer through.
#include "server/routes/file_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/log.h"
#include "base/sqlite/sqlite.h"
#include "base/text.h"
#include "graph/evidence/file_probes.h"
#include "graph/libraries/libraries.h"
#include "graph/queues/file_queues.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "media/vocabulary.h"
#include "playback/decision.h"
#include "playback/plan.h"
#include "server/access/confinement.h"
#include "server/http/middleware.h"
#include "server/http/reply.h"
#include "server/http/serve_bytes.h"
#include "server/routes/routes_settings.h"
#include "storage/file_uri.h"
#include "storage/fs_errors.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace orvane::server::routes {

using access::canonRoots;
using access::checkConfinedDescriptor;
using access::confinedPath;
using access::kErrOutsideRoots;
using access::openConfinedFile;
using access::RevocableWriter;
using access::streamRootForURI;
using http::browserMediaContentType;
using http::contentDisposition;
using http::ContentInfo;
using http::CountingResponseWriter;
using http::downloadFileName;
using http::kErrStorageOpenTimedOut;
using http::Request;
using http::ResponseWriter;
using http::streamContentName;
using pipeline::truthy;

namespace {

constexpr std::string_view kUnreachable = "file is currently unreachable";
constexpr std::string_view kAboveQualityCeiling =
    "file is above the quality ceiling of this library grant; play it through a playback "
    "plan (POST /api/items/{entityId}/playback-info), which transcodes it down";
constexpr auto kBoostInterval = std::chrono::minutes(1);
constexpr auto kBoostLimit = std::chrono::seconds(5);
// How long a stream lookup is reused at most (the store's own writes end it
// at once; this bounds what writes of other processes leave unseen), and how
// many are kept.
constexpr auto kLookupReuse = std::chrono::seconds(2);
constexpr std::size_t kMaxLookups = 1024;

// The bytes of a kept descriptor for one request: reads name their offset,
// so requests that share the descriptor never move each other's position;
// the end is the file's size now.
class KeptFileStream final : public core::ReadSeekCloser, public core::LocalFileStream {
 public:
  KeptFileStream(std::shared_ptr<const KeptFiles::File> file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}

  base::Error Close() override {
    if (!file_) return storage::PathError("close", path_, storage::kErrClosed);
    file_.reset();
    return {};
  }

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (!file_) return storage::PathError("read", path_, storage::kErrClosed);
    if (n == 0) return std::size_t{0};
    ssize_t got;
    do {
      got = ::pread(file_->fd(), buf, n, static_cast<off_t>(pos_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return storage::PathError("read", path_, errno);
    pos_ += got;
    return static_cast<std::size_t>(got);
  }

  base::Result<int64_t> Seek(int64_t offset, core::SeekOrigin origin) override {
    if (!file_) return storage::PathError("seek", path_, storage::kErrClosed);
    int64_t from = 0;
    if (origin == core::SeekOrigin::kCurrent) from = pos_;
    if (origin == core::SeekOrigin::kEnd) {
      struct stat st {};
      if (::fstat(file_->fd(), &st) != 0) return storage::PathError("seek", path_, errno);
      from = static_cast<int64_t>(st.st_size);
    }
    if (offset < 0 && from + offset < 0) return storage::PathError("seek", path_, EINVAL);
    pos_ = from + offset;
    return pos_;
  }

  std::string LocalFilePath() const override { return path_; }

 private:
  std::shared_ptr<const KeptFiles::File> file_;
  std::string path_;
  int64_t pos_ = 0;
};

}  // namespace

KeptFiles::File::~File() { ::close(fd_); }

KeptFiles::KeptFiles(std::size_t capacity, Clock::duration idle,
                     std::function<Clock::time_point()> now)
    : capacity_(std::max<std::size_t>(capacity, 1)), idle_(idle), now_(std::move(now)) {}

base::Result<std::shared_ptr<const KeptFiles::File>> KeptFiles::open(const std::string& path,
                                                                     struct stat& st) {
  const auto now = now_();
  std::shared_ptr<const File> kept;
  {
    std::lock_guard lk(mu_);
    std::erase_if(entries_, [&](const auto& e) { return now - e.second.used >= idle_; });
    if (auto it = entries_.find(path); it != entries_.end()) {
      it->second.used = now;
      kept = it->second.file;
    }
  }
  // The test runs outside the lock; a holder keeps the descriptor open.
  if (kept && !checkConfinedDescriptor(kept->fd(), path, st)) return kept;
  auto fd = openConfinedFile(path);
  if (!fd) {
    std::lock_guard lk(mu_);
    if (auto it = entries_.find(path); it != entries_.end() && it->second.file == kept) {
      entries_.erase(it);
    }
    return fd.error();
  }
  auto fresh = std::make_shared<const File>(*fd);
  if (::fstat(fresh->fd(), &st) != 0) return storage::PathError("stat", path, errno);
  std::lock_guard lk(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end() && entries_.size() >= capacity_) {
    entries_.erase(std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.used < b.second.used; }));
  }
  entries_.insert_or_assign(path, Entry{fresh, now});
  return fresh;
}

std::size_t KeptFiles::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

StreamRoutes::StreamRoutes(Services s)
    : Store(s.store),
      Storage(s.storage),
      probes_(*s.probes),
      interactiveOpenSlots_(*s.interactiveOpenSlots),
      access_(*s.access),
      audit_(*s.audit),
      activity_(*s.activity),
      playback_(std::move(s.playback)),
      openStreams_(s.openStreams) {}

StreamRoutes::StreamTarget StreamRoutes::resolveStreamTargetFile(const base::Context& ctx,
                                                                 const std::string& entityId,
                                                                 const std::string& fileId,
                                                                 const std::map<std::string, bool>* allowed) {
  StreamTarget out;
  auto fail = [&out](int status, std::string message) {
    out.status = status;
    out.error = std::move(message);
    return out;
  };
  if (Store == nullptr) return fail(404, "no file for entity");
  // The caller's libraries are part of what a lookup found.
  std::string key = entityId + '\n' + fileId;
  if (allowed != nullptr) {
    key += "\n+";
    for (const auto& [library, ok] : *allowed) {
      if (ok) key += library + ',';
    }
  }
  const uint64_t generation = Store->WriteGeneration();
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<const StreamLookup> lookup;
  {
    std::lock_guard lk(streamLookupMu_);
    auto it = streamLookups_.find(key);
    if (it != streamLookups_.end() && it->second->generation == generation &&
        now - it->second->at < kLookupReuse) {
      lookup = it->second;
    }
  }
  if (!lookup) {
    auto file = fileId.empty()
                    ? Store->reads().FileForEntityInLibraries(ctx, entityId, allowed)
                    : Store->reads().FileForEntityFileInLibraries(ctx, entityId, fileId, allowed);
    if (!file) return fail(404, "no file for entity");
    if (file->scanStatus == core::kScanStatusMissing) {
      return fail(503, std::string(kUnreachable));
    }
    auto fresh = std::make_shared<StreamLookup>();
    fresh->file = std::move(*file);
    fresh->generation = generation;
    fresh->at = now;
    auto folders = Store->libraries().FolderURIs(ctx, fresh->file.libraryId);
    if (!folders) return fail(500, folders.error().message());
    fresh->folders = std::move(*folders);
    auto entity = Store->reads().Entity(ctx, entityId);
    if (entity && *entity) fresh->entity = std::move(**entity);
    lookup = fresh;
    // A failed entity read (a cancelled request) is not kept.
    if (entity) {
      std::lock_guard lk(streamLookupMu_);
      if (streamLookups_.size() >= kMaxLookups) {
        std::erase_if(streamLookups_, [&](const auto& e) {
          return e.second->generation != generation || now - e.second->at >= kLookupReuse;
        });
        if (streamLookups_.size() >= kMaxLookups) streamLookups_.clear();
      }
      streamLookups_[key] = std::move(fresh);
    }
  }
  out.file = lookup->file;

  const std::vector<std::string>& folders = lookup->folders;
  auto root = streamRootForURI(out.file.uri, folders);
  if (root) {
    auto reachable = probes_.streamRootReachable(ctx, *root);
    if (!reachable || !*reachable) return fail(503, std::string(kUnreachable));
  }
  auto confined = confinedPath(out.file.uri, canonRoots(folders));
  if (confined) {
    out.path = std::move(*confined);
    out.entity = lookup->entity;
    return out;
  }
  if (root) {
    auto there = probes_.storagePathReachable(ctx, out.file.uri, false);
    if (!there || !*there) return fail(503, std::string(kUnreachable));
  }
  return fail(403, "file outside library roots");
}

void StreamRoutes::serveBytes(ResponseWriter& w, Request& r, std::string_view path,
                              std::string_view contentName) {
  if (Storage == nullptr) {
    writeErr(w, 500, "no storage provider");
    return;
  }
  auto provider = Storage->For(path);
  if (!provider) {
    writeErr(w, 500, provider.error());
    return;
  }
  // A share's server can go away and leave an open hanging: shares are
  // opened within the bound, on a task of their own. A local file is opened
  // on this thread, and not through the provider: its path was resolved by
  // the confinement test, and every byte must come from the one descriptor
  // whose location is checked against that path, or a link swapped in
  // between the test and the open would be served. (The provider's retries
  // under other spellings and its mounted-share fallback do not apply to a
  // path that has just been resolved on disk.)
  const bool local = path.starts_with("file://") || path.find("://") == std::string_view::npos;
  // A local file stays open for the requests that follow (a player asks for
  // one range after another), tested like a fresh open each time.
  std::unique_ptr<core::ReadSeekCloser> stream;
  ContentInfo info;
  base::Error openErr;
  if (local) {
    const std::string localPath = storage::LocalPath(path);
    struct stat st {};
    if (auto kept = keptFiles_.open(localPath, st)) {
      info.localFd = (*kept)->fd();
      info.modTimeUnix = static_cast<int64_t>(st.st_mtim.tv_sec);
      stream = std::make_unique<KeptFileStream>(std::move(*kept), localPath);
    } else {
      openErr = kept.error();
    }
  } else if (auto opened = openStorageBoundedIn(r.ctx, **provider, path, interactiveOpenSlots_,
                                                interactiveOpenBound_)) {
    stream = std::move(*opened);
  } else {
    openErr = opened.error();
  }
  if (!stream) {
    if (base::Is(openErr, kErrOutsideRoots)) {
      base::Logf("stream: open {}: changed since its confinement test", path);
      writeErr(w, 403, openErr);
      return;
    }
    if (base::Is(openErr, kErrStorageOpenTimedOut) ||
        base::Is(openErr, base::kErrDeadlineExceeded) || base::Is(openErr, base::kErrCanceled) ||
        r.ctx.Done()) {
      writeErr(w, 503, kUnreachable);
      return;
    }
    // The provider's message names paths on the server's disks: only the
    // owner at the console sees it; everyone else learns only "not found".
    base::Logf("stream: open {}: {}", path, openErr);
    writeErr(w, 404, isConsole(r) ? std::string_view(openErr.message()) : "not found");
    return;
  }

  // A local file's modification time (read above) is cheap and lets clients
  // revalidate by date; SMB files are served without it rather than paying
  // another round trip to the share. The local descriptor also lets the
  // adapter send long stretches zero-copy.
  std::string type = browserMediaContentType(contentName);
  if (!type.empty()) w.header().Set("Content-Type", type);
  // A remote caller's answer stops when its access is ended meanwhile.
  RevocableWriter revocable(w, r, openStreams_);
  serveContent(revocable, r, baseName(contentName), *stream, info);
  (void)stream->Close();
}

base::Result<int64_t> StreamRoutes::videoHeightOf(const base::Context& ctx,
                                                  const std::string& fileId) {
  if (Store == nullptr || fileId.empty()) return int64_t{0};
  auto streams = Store->fileProbes().FileStreams(ctx, fileId);
  if (!streams) {
    if (base::Is(streams.error(), base::sqlite::kErrNoRows)) return int64_t{0};
    return streams.error();
  }
  const core::FileStream* video = playback::firstStream(*streams, "video");
  return video != nullptr ? video->height : 0;
}

void StreamRoutes::boostPlayedFile(const std::string& fileId) {
  if (Store == nullptr || fileId.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  {
    // A player's range requests must not each take the writer lock.
    std::lock_guard lk(boostMu_);
    auto it = lastBoost_.find(fileId);
    if (it != lastBoost_.end() && now - it->second < kBoostInterval) return;
    lastBoost_[fileId] = now;
    if (lastBoost_.size() > 4096) {
      std::erase_if(lastBoost_, [&](const auto& e) { return now - e.second >= kBoostInterval; });
    }
  }
  boostTasks_.Spawn([this, fileId] {
    auto ctx = base::WithTimeout(base::Context::Background(), kBoostLimit);
    (void)Store->fileQueues().BoostPendingJobsForFiles(ctx.ctx, {fileId});
    ctx.cancel();
  });
}

void StreamRoutes::stream(ResponseWriter& w, Request& r) {
  const std::string entityId = r.PathValue("entityId");
  auto policy = access_.requireEntityAccess(w, r, entityId);
  if (!policy) return;
  auto grant = access_.entityStreamGrant(r.ctx, &*policy, entityId);
  if (!grant) {
    writeErr(w, 500, grant.error());
    return;
  }
  if (!grant->found || !grant->grant.canPlay) {
    writeErr(w, 403, "access denied");
    return;
  }
  const bool download = truthy(r.QueryValue("download"));
  if (download && !grant->grant.canDownload) {
    writeErr(w, 403, "download is not permitted by this library grant");
    return;
  }
  // The file lookup is limited to the caller's libraries.
  std::map<std::string, bool> allowedLibraries;
  if (!policy->All) {
    for (const auto& [library, ok] : policy->allowed) allowedLibraries.emplace(library, ok);
  }
  const std::map<std::string, bool>* allowed = policy->All ? nullptr : &allowedLibraries;

  // A request of a playback session plays the session's file, which only
  // a direct-play plan may hand out this way.
  std::string fileId;
  const std::string rawSessionId = r.QueryValue("playSessionId");
  const std::string playSessionId(base::TrimSpace(rawSessionId));
  std::shared_ptr<playback::playbackSession> session;
  if (!playSessionId.empty()) {
    if (playback_.sessions != nullptr) {
      const std::string profile =
          playback_.profiles != nullptr ? playback_.profiles->activeProfileID(r) : "";
      session = playback_.sessions->lookup(playSessionId, entityId, profile);
    }
    if (!session) {
      writeErr(w, 404, "file does not exist");
      return;
    }
    if (session->plan().generated || session->plan().playMethod != playback::kDirectPlay) {
      writeErr(w, 409, "play session does not own a direct source");
      return;
    }
    playback_.sessions->touchPlaybackSession(session);
    fileId = session->file().id;
  }

  StreamTarget target = resolveStreamTargetFile(r.ctx, entityId, fileId, allowed);
  if (target.status != 0) {
    writeErr(w, target.status, target.error);
    return;
  }
  // The grant's quality ceiling holds for the original's bytes as it does
  // for a plan: a video taller than the ceiling leaves only transcoded.
  if (const int64_t ceiling = media::grantHeightCeiling(grant->grant.maxQuality); ceiling > 0) {
    auto height = videoHeightOf(r.ctx, target.file.id);
    if (!height) {
      writeErr(w, 500, height.error());
      return;
    }
    if (*height > ceiling) {
      writeErr(w, 403, kAboveQualityCeiling);
      return;
    }
  }
  boostPlayedFile(target.file.id);
  if (session) {
    activity_.notePlaybackPlanActivity(r, session->plan(), target.file);
  } else {
    activity_.noteGenericStreamActivity(r, entityId, target.entity ? &*target.entity : nullptr,
                                        "direct_play", "", target.file);
  }
  if (download) {
    w.header().Set("Content-Disposition",
                   contentDisposition("attachment", downloadFileName(target.file)));
  }
  audit_.auditRequest(r, "playback_decision", entityId, target.file.libraryId, nullptr,
                      "direct_play");

  auto streamEvent = [this, &entityId](std::string_view kind, base::JsonObject fields) {
    if (!playback_.streamEvent) return;
    fields["entity"] = entityId;
    fields["decision"] = "direct_play";
    playback_.streamEvent(kind, false, std::move(fields));
  };
  {
    base::JsonObject fields;
    fields["delivery"] = download ? "download" : "stream";
    fields["file"] = target.file.id;
    fields["container"] = media::normalizeContainer(target.file.extension, "");
    streamEvent("decision", std::move(fields));
  }
  const std::string rangeHeader = r.headers.Get("Range");
  if (std::string range(base::TrimSpace(rangeHeader)); !range.empty()) {
    base::JsonObject fields;
    fields["range"] = range;
    streamEvent("range", std::move(fields));
  }
  const auto started = std::chrono::steady_clock::now();
  CountingResponseWriter counted(w, nullptr);
  serveBytes(counted, r, target.path, streamContentName(target.file));
  {
    base::JsonObject fields;
    fields["status"] = counted.status() == 0 ? 200 : counted.status();
    fields["bytes"] = counted.bytesWritten();
    fields["duration_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - started)
                                .count();
    streamEvent("complete", std::move(fields));
  }
}

}  // namespace orvane::server::routes
