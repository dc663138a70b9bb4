// What a transcoder (ffmpeg, ffprobe) reads a media source from: the local
// path of a local file or of a file on a share mounted here, or the URL of
// a loopback range proxy that serves a share's file from the storage layer
// for as long as the caller needs it. The server starts the proxies
// (server/transcode_proxy.h); the playback side only takes what it hands
// out.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"

namespace orvane::playback {

struct TranscodeInput {
  // The text after ffmpeg's input option: an absolute local path, or an
  // "http://127.0.0.1:<port>/..." URL when proxied is true.
  std::string input{};
  bool proxied = false;
  // Closes the proxy; empty for a local path. Runs its work once however
  // often it is called, and the proxy also closes when the context it was
  // started under ends.
  std::function<void()> cleanup{};

  // Runs cleanup when there is one.
  void Close() const {
    if (cleanup) cleanup();
  }
  // text with every occurrence of a proxy URL replaced by "<source>", so
  // that a transcoder's captured output can be shown without it.
  std::string redact(std::string_view text) const;
};

// Chooses the input for a storage URI and its file record; a proxy it
// starts lives until the returned cleanup runs or ctx ends.
using TranscodeInputFunc = std::function<base::Result<TranscodeInput>(
    const base::Context& ctx, std::string_view uri, const core::File& file)>;

}  // namespace orvane::playback
