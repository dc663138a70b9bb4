// HTTP content serving of a stored file's bytes: single and multiple byte
// ranges, the conditional headers against the answer's ETag and
// modification time, HEAD, content types (by extension, else sniffed) made
// safe for the web client's origin, and download names.
//
// The stream and artwork routes answer through StreamRoutes::serveBytes
// (file_stream.h), which opens the file (a share's with the interactive open
// bound, a local one with openConfinedFile) and then calls serveContent.
// Everything here is stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/catalog.h"
#include "core/storage.h"
#include "server/http/http.h"

namespace orvane::server::http {

// The media type of a browser audio extension of name's last path segment
// (".mp3", ".flac", ...), "" for any other.
std::string browserMediaContentType(std::string_view name);
// The file record's stored path, with "." and the record's extension
// appended when the path's own extension is no browser audio type and the
// record has one.
std::string streamContentName(const core::File& file);
// The name a download is offered under: the last segment of the stored path,
// with the record's extension appended only when that segment does not end
// in it already (so "film.mkv" never becomes "film.mkv.mkv").
std::string downloadFileName(const core::File& file);
// A Content-Disposition value: "attachment; filename=..." with a bare token,
// a quoted string, or for names outside printable ASCII the RFC 5987 form
// filename*=UTF-8''<percent-encoded>, whose bytes are always valid UTF-8
// (a byte of name that is not is sent as U+FFFD).
std::string contentDisposition(std::string_view disposition, std::string_view name);

// The media type for name's extension by the server's table, "" when none.
std::string contentTypeByExtension(std::string_view name);
// The media type of content from its first bytes (at most 512 are looked at).
std::string sniffContentType(std::string_view head);
// True for a type a browser would run or render as a document on our
// origin: HTML, XHTML, SVG, XML and JavaScript.
bool browserRunnableType(std::string_view type);

// What is known of the content besides its bytes.
struct ContentInfo {
  std::optional<int64_t> modTimeUnix;  // seconds; sets Last-Modified when present
  // The same bytes open as a local regular file (borrowed; -1 when none).
  // Long single ranges and whole answers are then sent from it zero-copy
  // when the writer can; it is ignored when its size differs from the
  // content's.
  int localFd = -1;
  // A media type the caller vouches for, sent as it is even when it is one
  // a browser runs (a plug-in's own script module must arrive as
  // JavaScript for an import to take it); empty: from name as below.
  std::string vouchedType;
};

// Writes the whole answer for content, named name (its extension gives the
// content type when none is set): Accept-Ranges, 200 or 206 (one range, or
// multipart/byteranges), 416 with "Content-Range: bytes */size" when no
// requested range overlaps, a malformed Range header ignored (full answer),
// If-Match / If-Unmodified-Since (412), If-None-Match / If-Modified-Since
// (304), If-Range by ETag or date, Content-Length, and no body for HEAD.
// The ETag is the one the caller set on w. Every answer carries
// X-Content-Type-Options: nosniff, and a runnable type is served as
// application/octet-stream unless it is info's vouched type.
void serveContent(ResponseWriter& w, const Request& r, std::string_view name,
                  core::ReadSeekCloser& content, const ContentInfo& info = {});

}  // namespace orvane::server::http
