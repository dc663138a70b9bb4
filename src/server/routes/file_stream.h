// The stream routes: an entity's media file served byte for byte, the
// resolution of an entity to a servable file inside its library's folders,
// and the byte server that the stream and artwork routes answer through.
//
// Thread safety: every call is safe from any thread at once; the lookup
// cache, the kept files and the boost table are guarded by the mutexes
// named beside them.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/owned_threads.h"
#include "core/catalog.h"
#include "playback/sessions.h"
#include "server/access/access_audit.h"
#include "server/access/access_policy.h"
#include "server/access/active_profile.h"
#include "server/routes/activity.h"
#include "server/http/bounded_open.h"
#include "server/access/confinement.h"
#include "server/http/http.h"
#include "server/access/open_streams.h"

namespace orvane::graph {
class Store;
}
namespace orvane::storage {
class Resolver;
}

namespace orvane::server::routes {

// What the stream route uses of playback: the session registry through
// which a request naming a playSessionId finds its plan, the caller's
// active profile that owns the session, and the recorder of the route's
// stream events ("decision", "range", "complete").
struct StreamPlayback {
  playback::PlaybackSessions* sessions = nullptr;  // null: no session is ever found
  const access::ActiveProfiles* profiles = nullptr;  // null: every caller is "default"
  std::function<void(std::string_view kind, bool urgent, base::JsonObject fields)>
      streamEvent;  // may be empty
};

// Local files kept open across requests, so that a player's range requests
// of one file cost no open each. Keyed by the confined path; a kept
// descriptor is handed out only after the test openConfinedFile makes of a
// fresh one (checkConfinedDescriptor): a file renamed, replaced or deleted
// since is closed and the path opened afresh, and a file changed in place
// is read as it now is (its size and time come from the descriptor at each
// request). At most `capacity` files are kept (the one used longest ago
// makes room); one not asked for during `idle` is closed at the next call.
// Safe from any thread.
class KeptFiles {
 public:
  using Clock = std::chrono::steady_clock;
  explicit KeptFiles(std::size_t capacity = 32, Clock::duration idle = std::chrono::seconds(10),
                     std::function<Clock::time_point()> now = Clock::now);
  KeptFiles(const KeptFiles&) = delete;
  KeptFiles& operator=(const KeptFiles&) = delete;

  // One kept descriptor; closed once the cache and every holder let go.
  class File {
   public:
    explicit File(int fd) : fd_(fd) {}
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    int fd() const { return fd_; }

   private:
    const int fd_;
  };

  // The descriptor of the local file at path (absolute, links resolved, as
  // confinedPath gives it), and in st its status now; openConfinedFile's
  // errors. Reads through the descriptor must name their offset (pread,
  // sendfile): holders share its file position.
  base::Result<std::shared_ptr<const File>> open(const std::string& path, struct stat& st);
  // How many files are kept now.
  std::size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<const File> file;
    Clock::time_point used;
  };
  const std::size_t capacity_;
  const Clock::duration idle_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
};

class StreamRoutes {
 public:
  // store and storage are borrowed and may be null; probes and
  // interactiveOpenSlots are the Server's. All must outlive this object.
  // access, audit and activity are the Server's and must outlive this
  // object. openStreams, when given (the Server's), holds every answer of
  // serveBytes to a caller other than the console while it is sent, so
  // that ending the caller's access stops it.
  struct Services {
    graph::Store* store = nullptr;
    const storage::Resolver* storage = nullptr;
    access::StorageProbes* probes = nullptr;
    const http::OpenSlots* interactiveOpenSlots = nullptr;
    const access::AccessControl* access = nullptr;
    access::AccessAudit* audit = nullptr;
    ActivityTracker* activity = nullptr;
    StreamPlayback playback{};
    access::OpenStreams* openStreams = nullptr;
  };
  explicit StreamRoutes(Services s);
  StreamRoutes(const StreamRoutes&) = delete;
  StreamRoutes& operator=(const StreamRoutes&) = delete;

  // GET and HEAD /stream/{entityId}. Every request that resolves a file
  // (each range request too) is noted in the admin activity as a direct
  // play, audited and recorded as the stream events "decision", "range"
  // (with a Range header) and "complete". With a playSessionId it plays the
  // session's file: 404 "file does not exist" for a session the caller
  // cannot find, 409 "play session does not own a direct source" for a
  // generated one; the session is renewed and its plan noted in the
  // activity instead. Under a grant with a quality ceiling, a file whose
  // stored video is taller than the ceiling is refused with 403 (a playback
  // plan transcodes it instead); download=1 without the download right is
  // refused with 403 "download is not permitted by this library grant".
  void stream(http::ResponseWriter& w, http::Request& r);

  // What resolving an entity to a servable file gives: the confined path
  // (canonical file URI or SMB URI), the entity (absent when it cannot be
  // read) and the file record; or an HTTP status with its error.
  struct StreamTarget {
    std::string path;
    std::optional<core::Entity> entity;
    core::File file;
    int status = 0;  // 0 on success
    std::string error;
  };
  // The entity's file (fileId, or the store's choice when empty) inside its
  // library's folders, from the libraries allowed (null: every library):
  // 404 "no file for entity", 503 "file is currently unreachable", 500 with
  // the store's message, or 403 "file outside library roots".
  StreamTarget resolveStreamTargetFile(const base::Context& ctx, const std::string& entityId,
                                       const std::string& fileId,
                                       const std::map<std::string, bool>* allowed = nullptr);
  StreamTarget resolveStreamTarget(const base::Context& ctx, const std::string& entityId,
                                   const std::map<std::string, bool>* allowed = nullptr) {
    return resolveStreamTargetFile(ctx, entityId, "", allowed);
  }
  // Answers with the bytes of path (opened with the interactive open bound)
  // as content named contentName; headers set before the call are kept.
  void serveBytes(http::ResponseWriter& w, http::Request& r, std::string_view path,
                  std::string_view contentName);

  // Test seam: the bound of interactive opens (8 s).
  void setInteractiveOpenBoundForTest(std::chrono::nanoseconds bound) {
    interactiveOpenBound_ = bound;
  }

 private:
  // The height of the file's first stored video stream (attached pictures
  // skipped); 0 when it has none or none is stored; the store's error.
  base::Result<int64_t> videoHeightOf(const base::Context& ctx, const std::string& fileId);
  // Boosts the pending jobs of a played file, at most once a minute per file.
  void boostPlayedFile(const std::string& fileId);

  // Named as the Server's references, so that the handlers read the same.
  graph::Store* const Store;
  const storage::Resolver* const Storage;
  access::StorageProbes& probes_;
  const http::OpenSlots& interactiveOpenSlots_;
  const access::AccessControl& access_;
  access::AccessAudit& audit_;
  ActivityTracker& activity_;
  const StreamPlayback playback_;
  access::OpenStreams* const openStreams_;
  std::chrono::nanoseconds interactiveOpenBound_ = std::chrono::seconds(8);
  KeptFiles keptFiles_;

  // What the catalogue said about one stream target (entity and file id),
  // reused while the store has committed nothing since and for at most a
  // moment: a player asks for ranges of the same entity again and again.
  struct StreamLookup {
    core::File file;
    std::vector<std::string> folders;
    std::optional<core::Entity> entity;
    uint64_t generation = 0;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex streamLookupMu_;
  // Guarded by streamLookupMu_.
  std::map<std::string, std::shared_ptr<const StreamLookup>> streamLookups_;

  std::mutex boostMu_;
  // File id to the time of its last boost; guarded by boostMu_.
  std::map<std::string, std::chrono::steady_clock::time_point> lastBoost_;
  // Boosts outlive their requests; joined on destruction (last member: joined
  // before the rest goes away).
  base::OwnedThreads boostTasks_;
};

}  // namespace orvane::server::routes
