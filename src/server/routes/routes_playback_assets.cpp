// The generated playback assets and their token rewriting (see
// routes_playback_assets.h).
#include "server/routes/routes_playback_assets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/text.h"
#include "playback/decision.h"
#include "playback/hls.h"
#include "playback/plan.h"
#include "playback/url_text.h"
#include "server/routes/activity.h"
#include "playback/playback_hls.h"
#include "server/http/reply.h"
#include "server/routes/routes_playback.h"
#include "server/http/serve_bytes.h"
#include "storage/local_provider.h"

namespace orvane::server::routes {

using access::RevocableWriter;
using http::ContentInfo;
using http::contentTypeByExtension;
using http::Request;
using http::ResponseWriter;
using http::writeErr;

namespace {

namespace fs = std::filesystem;
// One text for an unknown session, an audio session's other assets and a missing segment, so the
// body does not tell these cases apart.
constexpr std::string_view kNotFound = "file does not exist";
// Both the start of the query that is appended and the mark by which a URI is known to carry a
// token already, so the two uses must share one text.
constexpr std::string_view kTokenKey = "access_token=";

// Compares plain ASCII ranges, so the answer does not depend on the locale and bytes above 0x7F
// are refused whether char is signed or not.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isPlaylist(std::string_view asset) { return asset == "master.m3u8" || asset == "media.m3u8"; }

// The fixed types of the segment files, else the server's table; empty
// leaves the choice to the content server.
std::string segmentContentType(std::string_view name) {
  if (name.ends_with(".ts")) return "video/mp2t";
  if (name.ends_with(".m4s")) return "video/iso.segment";
  if (name.ends_with(".mp4")) return "video/mp4";
  return contentTypeByExtension(name);
}

std::string lastPathElement(std::string_view url) {
  // The query or fragment goes first, so that a slash inside it is not taken for a path separator:
  // "/playback/e/s/a.mp3?x=b/c" gives "a.mp3". With neither present the position is npos and
  // substr keeps the whole text.
  url = url.substr(0, url.find_first_of("?#"));
  const auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

}  // namespace

bool validPlaybackAssetName(std::string_view name) {
  // The empty test must come first, since front() of an empty view is undefined. Asking for a
  // letter or digit in front also refuses "." and "..".
  if (name.empty() || !isAlnum(name.front())) return false;
  for (char c : name) {
    if (!isAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::string playbackTokenQuery(std::string_view token) {
  return std::string(kTokenKey) + playback::escapeQueryValue(token);
}

std::string addPlaybackAssetQuery(std::string_view uri, std::string_view query) {
  // A token already in the URI wins, so running a rewritten playlist through here again does not
  // add a second one.
  if (query.empty() || uri.find(kTokenKey) != std::string_view::npos) return std::string(uri);
  return fmt::format("{}{}{}", uri, uri.find('?') == std::string_view::npos ? "?" : "&", query);
}

std::string appendManifestURIQuery(std::string_view line, std::string_view query) {
  constexpr std::string_view attr = "URI=\"";
  const auto start = line.find(attr);
  if (start == std::string_view::npos) return std::string(line);
  const auto valueStart = start + attr.size();
  const auto end = line.find('"', valueStart);
  // Without a closing quote the end of the value is unknown, so the line passes through as it is.
  if (end == std::string_view::npos) return std::string(line);
  // The first piece ends with the opening quote and the last begins with the closing one, so later
  // attributes and the line end are kept.
  return fmt::format("{}{}{}", line.substr(0, valueStart),
                     addPlaybackAssetQuery(line.substr(valueStart, end - valueStart), query),
                     line.substr(end));
}

std::string playbackPlaylistWithToken(std::string_view text, std::string_view token) {
  if (token.empty()) return std::string(text);
  const std::string query = playbackTokenQuery(token);
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // The piece keeps its newline, so copied lines stay byte for byte and a last line without one
    // gains none. It holds at least one byte, which makes the loop end.
    const std::string_view piece = nl == std::string_view::npos ? rest : rest.substr(0, nl + 1);
    rest.remove_prefix(piece.size());
    const std::string_view trimmed = base::TrimSpace(piece);
    // Other tags with a URI attribute, such as "#EXT-X-KEY:", fall to the next branch and are
    // copied unchanged.
    if (trimmed.starts_with("#EXT-X-MAP:")) {
      out += appendManifestURIQuery(piece, query);
    } else if (trimmed.empty() || trimmed.starts_with('#')) {
      out += piece;
    } else {
      // Built from the trimmed text, or the query would land behind a trailing space or "\r". Only
      // the "\n" is put back, so a CRLF line leaves with a plain newline.
      out += addPlaybackAssetQuery(trimmed, query);
      if (piece.ends_with('\n')) out.push_back('\n');
    }
  }
  return out;
}

base::Result<std::string> playbackManifestWithToken(const std::string& path,
                                                    std::string_view token) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::errorf("open {}: file does not exist", path);
  std::stringstream buf;
  buf << in.rdbuf();
  // Asks the file stream, not buf: inserting an empty file sets the fail bit of buf, yet an empty
  // playlist is no read error here.
  if (in.bad()) return base::errorf("read {}: input/output error", path);
  return playbackPlaylistWithToken(buf.str(), token);
}

namespace {

// Only the query's token: a cookie or header reaches the segments by
// itself.
std::string queryToken(Request& r) {
  // The first match wins. The empty answer without one makes the rewriting return the playlist
  // unchanged.
  for (const auto& [k, v] : r.QueryValues()) {
    if (k == "access_token") return v;
  }
  return "";
}

void writePlaylist(ResponseWriter& w, const Request& r, const std::string& body) {
  w.header().Set("Content-Type", "application/vnd.apple.mpegurl");
  w.header().Set("Cache-Control", "no-store");
  // Set from the body for HEAD as well, so that it reports the same length as GET while the write
  // below is skipped.
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  if (r.method != "HEAD") (void)w.Write(body);
}

}  // namespace

void PlaybackAssetRoutes::servePlaybackManifest(ResponseWriter& w, Request& r,
                                                const std::string& path) {
  auto body = playbackManifestWithToken(path, queryToken(r));
  if (!body) {
    writeErr(w, 502, body.error());
    return;
  }
  writePlaylist(w, r, *body);
}

void PlaybackAssetRoutes::playbackAsset(ResponseWriter& answer, Request& r) {
  // Every write fails once the caller's access is ended: the audio stream's
  // failed write ends its ffmpeg, a segment stops at its next step.
  RevocableWriter w(answer, r, s_.openStreams);
  // 1. to 3.
  const std::string entityId = r.PathValue("entityId");
  auto s = s_.playback->playbackSessionFor(r, entityId, r.PathValue("sessionId"));
  if (!s) {
    writeErr(w, 404, kNotFound);
    return;
  }
  // Comes before the checks of the asset and the plan, so a request refused below with 400 or 409
  // has touched the session too.
  s_.sessions->touchPlaybackSession(s);
  const std::string asset = r.PathValue("asset");
  // The name is joined to the session's folder further down, so it must be a single path element;
  // the comparison with filename() holds the same rule a second time.
  if (!validPlaybackAssetName(asset) || fs::path(asset).filename().string() != asset) {
    writeErr(w, 400, "invalid playback asset");
    return;
  }
  // 4. and 5. The plan and file are fixed at registration.
  const playback::playbackPlan& plan = s->plan();
  if (!plan.generated) {
    writeErr(w, 409, "direct-play sessions have no generated assets");
    return;
  }
  // 6. and 7.
  const bool audio = plan.mediaType == playback::kMediaAudio;
  // Segment requests are left out, so a video is noted when its playlist is fetched and not again
  // for each segment.
  if (s_.activity != nullptr && (audio || isPlaylist(asset))) {
    s_.activity->notePlaybackPlanActivity(r, plan, s->file());
  }
  if (audio) {
    if (asset != lastPathElement(plan.url)) {
      writeErr(w, 404, kNotFound);
      return;
    }
    if (!s_.serveAudio) {
      writeErr(w, 501, "generated playback is unavailable because FFmpeg is not configured");
      return;
    }
    s_.serveAudio(w, r, s);
    return;
  }
  if (plan.protocol != playback::kProtocolHLS) {
    writeErr(w, 409, "video session is not HLS");
    return;
  }

  // 8. The transcoder, then the file.
  if (auto err = s_.hls->ensurePlaybackHLS(r.ctx, s)) {
    // Busy is a passing state, so the player is told when to come back; other start-up errors are
    // answered with 502 and no Retry-After.
    if (base::Is(err, playback::kErrPlaybackBusy)) {
      w.header().Set("Retry-After", "5");
      writeErr(w, 503, err);
      return;
    }
    writeErr(w, 502, err);
    return;
  }
  const std::string dir = s->outputDir();
  // A transcode announces its whole length at once; its segments are
  // waited for as the transcoder writes them.
  const double announced = playback::playbackAnnouncedLength(plan);
  if (isPlaylist(asset)) {
    // With a known length the list is computed and nothing is read from disk; otherwise the
    // transcoder's own playlist file is served. Either way both playlist names get the same
    // answer.
    if (announced > 0) {
      writePlaylist(
          w, r,
          playbackPlaylistWithToken(playback::playbackWholePlaylist(announced), queryToken(r)));
      return;
    }
    servePlaybackManifest(w, r, (fs::path(dir) / playback::kPlaybackPlaylistName).string());
    return;
  }
  // A negative number stands for a name that is no numbered segment; such a file is opened below
  // without a wait.
  const int64_t segment = playback::playbackSegmentNumber(asset);
  // With 3 announced segments, 0 to 2 are waited for; number 3 goes straight to the open below and
  // gets 404 unless the file exists.
  if (announced > 0 && segment >= 0 && segment < playback::playbackAnnouncedSegments(announced)) {
    // Asked for, it counts as fetched: a paused transcoder resumes for it.
    s->noteFetchedSegment(segment);
    if (auto err = s_.hls->awaitPlaybackSegment(r.ctx, s, asset)) {
      if (base::Is(err, playback::kErrPlaybackSegmentGone)) {
        writeErr(w, 404, kNotFound);
      } else {
        w.header().Set("Retry-After", "1");
        writeErr(w, 503, err);
      }
      return;
    }
  }
  const std::string path = (fs::path(dir) / asset).string();
  // O_NOFOLLOW makes the open fail when the asset is a symbolic link, and O_CLOEXEC keeps the
  // descriptor out of programs started meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  // Checks the opened descriptor rather than the path, so the test and the bytes served concern
  // the same file. No stream holds the descriptor yet, hence the close by hand.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    writeErr(w, 404, kNotFound);
    return;
  }
  // Reaches the segments that skipped the wait, such as those of a plan without an announced
  // length; the others are noted a second time.
  if (segment >= 0) s->noteFetchedSegment(segment);
  auto stream = storage::NewFdStream(fd, path);
  if (std::string type = segmentContentType(asset); !type.empty()) {
    w.header().Set("Content-Type", type);
  }
  w.header().Set("Cache-Control", "private, max-age=31536000, immutable");
  ContentInfo info;
  info.modTimeUnix = static_cast<int64_t>(st.st_mtim.tv_sec);
  // The stream and this field share one descriptor, so the stream may be closed only after
  // serveContent has returned.
  info.localFd = fd;
  serveContent(w, r, asset, *stream, info);
  (void)stream->Close();
}

}  // namespace orvane::server::routes
