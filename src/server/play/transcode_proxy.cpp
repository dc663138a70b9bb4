// The transcoders' input and the loopback range proxy.
#include "server/play/transcode_proxy.h"

#include <mutex>
#include <set>
#include <vector>

#include "base/crypto.h"
#include "playback/source_identity.h"
#include "server/http/http_server.h"
#include "server/http/reply.h"
#include "server/http/serve_bytes.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"
#include "storage/smb_mounts.h"

namespace orvane::server::play {

using http::baseName;
using http::ContentInfo;
using http::Handler;
using http::HTTPServer;
using http::HTTPServerOptions;
using http::OpenSlots;
using http::openStorageBoundedIn;

namespace {

// 24 * 365 hours is one year, far longer than a proxy connection is expected to sit idle.
constexpr std::chrono::hours kNoTimeout{24 * 365};
// 512 << 10 is 524288 bytes; the tail below is 262144. Together they bound what prewarming reads
// from a large file.
constexpr int64_t kPrewarmHead = 512 << 10;
constexpr int64_t kPrewarmTail = 256 << 10;

bool isLocalURI(std::string_view uri) {
  return uri.starts_with("file://") || uri.find("://") == std::string_view::npos;
}

// What one proxy's handler and closer share.
struct ProxyState {
  std::mutex mu;
  bool closed = false;                                     // guarded by mu
  std::set<std::shared_ptr<playbackProxyHandle>> handles;  // guarded by mu
  std::string host;  // "127.0.0.1:<port>", set before the URL is handed out; guarded by mu
  // Owned here until the closer takes it; the handler it runs holds this
  // state, so the closer must run for both to go.
  std::unique_ptr<HTTPServer> http;  // guarded by mu
  base::Once closeOnce;
  base::Once cleanupOnce;

  // Closes the proxy once, from the context's end or the clean-up. Setting closed and copying the
  // handles under one lock leaves no gap: a request either registered its stream before and is
  // closed here, or sees closed afterwards and closes its own. The shutdown and the stream closes
  // run after mu is released, because request handlers need mu to finish.
  void close() {
    closeOnce.Do([this] {
      std::unique_ptr<HTTPServer> server;
      std::vector<std::shared_ptr<playbackProxyHandle>> open;
      {
        std::lock_guard<std::mutex> lock(mu);
        closed = true;
        server = std::move(http);
        open.assign(handles.begin(), handles.end());
      }
      if (server) (void)server->Shutdown(std::chrono::milliseconds(0));
      for (auto& h : open) h->close();
    });
  }
};

// The name content types are taken from: the last element of the file's
// path, or "media".
std::string contentNameOf(const core::File& file) {
  // "Films/clip.mkv" gives "clip.mkv", whose extension then decides the Content-Type.
  std::string name = baseName(file.path);
  if (name.empty() || name == "." || name == "\\") return "media";
  return name;
}

}  // namespace

std::optional<std::string> systemMountedPath(std::string_view uri, int64_t expectedSize) {
  // Other schemes return before the mount table is read.
  if (!uri.starts_with("smb://")) return std::nullopt;
  return storage::mountedSMBLocalPath(uri, expectedSize, storage::ProcMountInfo(),
                                      storage::LocalOps::Default().stat);
}

void playbackProxyHandle::close() {
  // The handler and the proxy's closer may both get here; the second call does nothing. A handle
  // without a reader is allowed, and the close error is dropped since no caller could act on it.
  once.Do([this] {
    if (reader) (void)reader->Close();
  });
}

TranscodeInputs::TranscodeInputs(const storage::Resolver* storage, OpenSlots slots,
                                 MountedPathFunc mountedPath)
    : storage_(storage), slots_(std::move(slots)), mountedPath_(std::move(mountedPath)) {
  // An empty std::function throws when called, so the default is filled in here and later calls
  // need no check.
  if (!mountedPath_) mountedPath_ = systemMountedPath;
}

base::Result<playback::TranscodeInput> TranscodeInputs::playbackFFmpegInput(
    const base::Context& ctx, std::string_view uri, const core::File& file) const {
  // The cheapest input is tried first: a local path needs no provider, a mounted share needs only
  // the mount lookup, and just the remainder costs a server. The first two return no clean-up.
  if (isLocalURI(uri)) return playback::TranscodeInput{.input = storage::LocalPath(uri)};
  if (auto mounted = mountedPath_(uri, file.size)) {
    return playback::TranscodeInput{.input = std::move(*mounted)};
  }
  return startPlaybackRangeProxy(ctx, uri, file);
}

base::Result<playback::TranscodeInput> TranscodeInputs::startPlaybackRangeProxy(
    const base::Context& ctx, std::string_view uri, const core::File& file) const {
  if (auto err = ctx.Err()) return err;
  if (storage_ == nullptr) return base::Error::New("no storage provider");
  auto found = storage_->For(uri);
  if (!found) return found.error();
  // The handler keeps this raw pointer for as long as the proxy lives, so the provider must
  // outlive every proxy started from it.
  core::StorageProvider* provider = *found;

  // Shared by the request handler, the context watch and the clean-up, which may run on different
  // threads and outlive this call.
  auto state = std::make_shared<ProxyState>();
  const std::string path = "/media/" + playback::playbackSourceIdentity(uri, file) +
                           base::HexLower(reinterpret_cast<const uint8_t*>(
                                              base::RandomBytes(16).data()),
                                          16);
  std::optional<int64_t> modTime;
  if (file.modifiedAt) modTime = file.modifiedAt->Unix();

  // The URI is copied into a string because the caller's view may be gone when a request arrives.
  // Requests are checked in order of host, path, method and closed state, so a refused one never
  // opens the source.
  Handler handler = [state, path, provider, source = std::string(uri),
                     name = contentNameOf(file), modTime, slots = slots_,
                     bound = openBound_](ResponseWriter& w, Request& r) {
    {
      // The lock matters because the server may accept a connection before host is assigned below.
      std::lock_guard<std::mutex> lock(state->mu);
      if (r.host != state->host) {
        writePlainError(w, 421, "misdirected request");
        return;
      }
    }
    if (r.rawPath != path) {
      writePlainError(w, 404, "404 page not found");
      return;
    }
    if (r.method != "GET" && r.method != "HEAD") {
      w.header().Set("Allow", "GET, HEAD");
      writePlainError(w, 405, "method not allowed");
      return;
    }
    {
      std::lock_guard<std::mutex> lock(state->mu);
      if (state->closed) {
        writePlainError(w, 503, "stream closed");
        return;
      }
    }
    auto opened = openStorageBoundedIn(r.ctx, *provider, source, slots, bound);
    if (!opened) {
      writePlainError(w, 502, "source unavailable");
      return;
    }
    auto handle = std::make_shared<playbackProxyHandle>();
    handle->reader = std::move(*opened);
    {
      std::lock_guard<std::mutex> lock(state->mu);
      // Checked a second time because the proxy may have closed while the source was opening. The
      // closer's copy of the handles would then lack this one, so it is closed here.
      if (state->closed) {
        handle->close();
        return;
      }
      state->handles.insert(handle);
    }
    // Runs without mu, so that close() can take the lock and close the reader in the middle of a
    // long transfer.
    serveContent(w, r, name, *handle->reader, ContentInfo{.modTimeUnix = modTime});
    {
      std::lock_guard<std::mutex> lock(state->mu);
      state->handles.erase(handle);
    }
    // Does nothing when the proxy's closer got there first.
    handle->close();
  };

  HTTPServerOptions opts;
  opts.addr = "127.0.0.1:0";
  opts.maxBodyBytes = 1024;
  opts.headerTimeout = std::chrono::seconds(5);
  // A paced transcoder may leave its connection unread for minutes.
  opts.idleTimeout = kNoTimeout;
  opts.writeTimeout = kNoTimeout;
  opts.ioThreads = 1;
  opts.handlerThreads = 1;
  opts.maxHandlerThreads = 64;
  // The port is known only after listening, so the handler is built before its own host and reads
  // it from the shared state.
  auto listening = HTTPServer::Listen(opts, std::move(handler));
  if (!listening) return listening.error();
  const std::string host = (*listening)->Addr();
  {
    // This must come before the context watch is registered. close() works only once, so a run
    // that found http still null would use up that one chance and leave the server listening.
    std::lock_guard<std::mutex> lock(state->mu);
    state->host = host;
    state->http = std::move(*listening);
  }

  // The context's end closes the proxy; the clean-up closes it too and
  // drops the watch, so that a long-lived context keeps nothing alive.
  auto stopWatch = std::make_shared<std::function<bool()>>();
  *stopWatch = ctx.AfterFunc([state] { state->close(); });
  // A context that ended meanwhile has closed the proxy already.
  if (auto err = ctx.Err()) return err;
  playback::TranscodeInput in;
  in.input = "http://" + host + path;
  in.proxied = true;
  // Copies of this function share one state, so cleanupOnce holds across all of them. The order of
  // a clean-up and the context's end does not matter, as close() has its own guard.
  in.cleanup = [state, stopWatch] {
    state->cleanupOnce.Do([&] {
      (void)(*stopWatch)();
      state->close();
    });
  };
  return in;
}

base::Error TranscodeInputs::verifyPlaybackSource(const base::Context& ctx,
                                                  std::string_view uri) const {
  if (storage_ == nullptr) return base::Error::New("no storage provider");
  auto provider = storage_->For(uri);
  if (!provider) return provider.error();
  auto opened = openStorageBoundedIn(ctx, **provider, uri, slots_, openBound_);
  if (!opened) return opened.error();
  // A failed close counts as a failed check.
  return (*opened)->Close();
}

std::pair<int64_t, int64_t> prewarmReadRegions(core::ReadSeekCloser& stream) {
  std::vector<char> buf(64 << 10);
  // Reads until limit bytes have come, the stream ends or a read fails; a negative limit means
  // until the end. The last request is cut to what remains, so a limit is never exceeded.
  auto drain = [&](int64_t limit) {
    int64_t got = 0;
    while (limit < 0 || got < limit) {
      std::size_t want = buf.size();
      if (limit >= 0) want = static_cast<std::size_t>(std::min<int64_t>(want, limit - got));
      auto n = stream.Read(buf.data(), want);
      if (!n || *n == 0) break;
      got += static_cast<int64_t>(*n);
    }
    return got;
  };
  const int64_t head = drain(kPrewarmHead);
  auto size = stream.Seek(0, core::SeekOrigin::kEnd);
  // A file of exactly 512 KiB stops here, as the head already covered it.
  if (!size || *size <= kPrewarmHead) return {head, 0};
  // The lower bound keeps the tail from overlapping the head. For 600 KiB, 614400 - 262144 is
  // 352256, which is raised to 524288, leaving a tail of 90112 bytes.
  const int64_t tailStart = std::max(*size - kPrewarmTail, kPrewarmHead);
  if (!stream.Seek(tailStart, core::SeekOrigin::kStart)) return {head, 0};
  return {head, drain(-1)};
}

}  // namespace orvane::server::play
