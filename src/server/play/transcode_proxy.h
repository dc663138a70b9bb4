// The transcoders' input: a catalogued storage URI turned into something
// ffmpeg can read (playback/range_proxy.h). A local file, or a file on a
// share mounted here, is read by its path; any other share's file through a
// range proxy: a small HTTP server on 127.0.0.1 and a port of the system's
// choice, one per source, that answers GET and HEAD (byte ranges too) of
// exactly one path from the storage layer's stream. The path is the
// source's identity (playback/source_identity.h) and 16 random bytes, and
// only the Host "127.0.0.1:<port>" is answered, so that neither another
// local program guessing paths nor a web page through a rebound name can
// read through it. Also the quick source check of a storage URI.
//
// Thread safety: every call is safe from any thread at once. A proxy's
// clean-up and its context's end may race; the proxy closes once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "core/catalog.h"
#include "core/storage.h"
#include "playback/range_proxy.h"
#include "server/http/bounded_open.h"

namespace orvane::storage {
class Resolver;
}

namespace orvane::server::play {

// One open source stream of one proxy request, closed exactly once.
struct playbackProxyHandle {
  std::unique_ptr<core::ReadSeekCloser> reader;
  base::Once once;
  void close();
};

// The local path of an smb URI whose share is mounted here and holds a
// regular file of expectedSize bytes (0: any size); nullopt otherwise.
using MountedPathFunc =
    std::function<std::optional<std::string>(std::string_view uri, int64_t expectedSize)>;

// MountedPathFunc over this machine's mount table (smb URIs only).
std::optional<std::string> systemMountedPath(std::string_view uri, int64_t expectedSize);

class TranscodeInputs {
 public:
  // storage is borrowed (null: only local files have an input); slots is
  // the server's interactive pool. An empty mountedPath reads this
  // machine's mount table.
  TranscodeInputs(const storage::Resolver* storage, http::OpenSlots slots,
                  MountedPathFunc mountedPath = {});

  // The input for uri: the local path of a "file://" URI or of a URI
  // without a scheme, the mounted local path of a share's file, otherwise a
  // range proxy's URL with its clean-up. Errors: ctx's, the provider
  // lookup's and the listener's.
  base::Result<playback::TranscodeInput> playbackFFmpegInput(const base::Context& ctx,
                                                             std::string_view uri,
                                                             const core::File& file) const;
  // Starts a range proxy for uri whatever it names; it closes when the
  // clean-up runs or ctx ends, whichever comes first: the listener goes,
  // open transfers are cut and every source stream is closed.
  base::Result<playback::TranscodeInput> startPlaybackRangeProxy(const base::Context& ctx,
                                                                 std::string_view uri,
                                                                 const core::File& file) const;
  // Opens uri within the open bound and closes it at once; nothing is read.
  // The provider's error, the bounded open's or the close's.
  base::Error verifyPlaybackSource(const base::Context& ctx, std::string_view uri) const;

  // Test seam: the bound of each source open (8 s).
  void setOpenBoundForTest(std::chrono::nanoseconds bound) { openBound_ = bound; }

 private:
  const storage::Resolver* storage_;
  http::OpenSlots slots_;
  MountedPathFunc mountedPath_;
  std::chrono::nanoseconds openBound_ = std::chrono::seconds(8);
};

// Reads and drops up to 512 KiB from the stream's position (the start of
// the file), then, when the file is larger than that, the tail from 256 KiB
// before the end (never before 512 KiB). Returns the bytes read from the
// start and from the tail; a failed read counts what came before it, a
// failed seek gives a tail of 0.
std::pair<int64_t, int64_t> prewarmReadRegions(core::ReadSeekCloser& stream);

}  // namespace orvane::server::play
