// The file side of the dataset downloads: a body streamed into a file that
// is made durable before anyone renames it into place, and small files
// (version stamps) replaced whole.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/httpclient.h"

namespace orvane::dumpingest {

// GETs url with the User-Agent header and streams a 200 answer's body into
// path (created, or truncated, with mode), handing each chunk to observe
// (when set) before it is written; the file is synced and closed. A
// failure removes path (also one an earlier run left): "http <status>"
// for another status, the transfer's error, "create|write|sync|close
// <path>: <reason>".
base::Error FetchToFile(const base::Context& ctx, httpclient::Client& client,
                        const std::string& url, std::string_view userAgent, const std::string& path,
                        mode_t mode,
                        const std::function<void(std::string_view chunk)>& observe = nullptr);

// Replaces path with text, whole or not at all: written to "<path>.tmp"
// (mode), synced and renamed over path, and the rename made durable; the
// temporary file goes on failure.
base::Error WriteFileDurably(const std::string& path, std::string_view text, mode_t mode);

// Flushes a file, or with O_DIRECTORY in flags a folder's entries (the
// names renames gave), to the disk.
base::Error SyncPath(const std::string& path, int flags);
// The folder path is in ("." for a bare name).
std::string FolderOf(const std::string& path);

}  // namespace orvane::dumpingest
