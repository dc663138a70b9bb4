// The assets of generated playback sessions: every request under
// /playback/{entityId}/{sessionId}/. The playlist of an HLS session (its
// first request starts the transcoder and waits for it; a transcode's
// lists its whole length at once, and a request for a listed segment the
// transcoder has not written yet waits for it), with every URI
// carrying the caller's access token when the caller authenticated by the
// query value "access_token", so that a player that cannot send a cookie or
// header can fetch the segments; the segments and the initialisation
// segment from the session's working folder; and the stream of a generated
// audio session, handed to the piped audio transcoder.
//
// Thread safety: holds no state of its own; every call is safe from any
// thread at once. No session lock is held while a request waits or serves.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "playback/sessions.h"
#include "server/http/http.h"
#include "server/access/open_streams.h"

namespace orvane::playback {
class PlaybackHLS;
}

namespace orvane::server::routes {

class ActivityTracker;
class PlaybackRoutes;

class PlaybackAssetRoutes {
 public:
  struct Services {
    playback::PlaybackSessions* sessions = nullptr;  // required
    const PlaybackRoutes* playback = nullptr;        // finds the caller's session; required
    playback::PlaybackHLS* hls = nullptr;            // required
    ActivityTracker* activity = nullptr;             // null: no activity entries
    // Holds every answer to a caller other than the console while it is
    // sent, so that ending the caller's access stops it; null: never ended.
    access::OpenStreams* openStreams = nullptr;
    // Answers the whole request for the stream of an audio session; empty:
    // 501 (no audio transcoder).
    std::function<void(http::ResponseWriter&, http::Request&,
                       const std::shared_ptr<playback::playbackSession>&)>
        serveAudio;
  };
  // Every pointer is borrowed and must outlive this object.
  explicit PlaybackAssetRoutes(Services services) : s_(std::move(services)) {}

  // GET and HEAD /playback/{entityId}/{sessionId}/{asset}: 404 "file does
  // not exist" for an unknown session, another entity's or profile's, a
  // missing segment and an audio session's other assets; 400 "invalid
  // playback asset"; 409 for a direct-play session and a video session
  // that is not HLS; 502 with the start-up's error; 503 with Retry-After 5
  // while no transcoder may start, and with Retry-After 1 when a listed
  // segment is still not written at the end of the wait; 404 for a listed
  // segment the ended transcoder never wrote. A remote caller whose access is ended
  // meanwhile gets its answer cut short; its audio stream's ffmpeg ends.
  void playbackAsset(http::ResponseWriter& w, http::Request& r);
  // Answers the playlist at path with tokenised URIs ("no-store"); 502 when
  // it cannot be read.
  void servePlaybackManifest(http::ResponseWriter& w, http::Request& r, const std::string& path);

 private:
  Services s_;
};

// Whether name may name a session asset: a letter or digit, then letters,
// digits, ".", "_" and "-" only (so never a path).
bool validPlaybackAssetName(std::string_view name);

// "access_token=" and token escaped as a query component (space as "+",
// every byte but letters, digits and "-_.~" as "%XX").
std::string playbackTokenQuery(std::string_view token);

// The playlist at path, its URI lines and the URI attribute of
// "#EXT-X-MAP:" given the token query when token is not empty; the text
// unchanged for an empty token; the read error.
base::Result<std::string> playbackManifestWithToken(const std::string& path,
                                                    std::string_view token);
// The playlist text with its URI lines and the URI attribute of
// "#EXT-X-MAP:" given the token query; unchanged for an empty token.
std::string playbackPlaylistWithToken(std::string_view text, std::string_view token);
// line with query added to the value of its first URI="..." attribute;
// unchanged without one.
std::string appendManifestURIQuery(std::string_view line, std::string_view query);
// uri with "?" (or "&" when it has a query) and query appended; unchanged
// for an empty query or a uri that holds "access_token=" already.
std::string addPlaybackAssetQuery(std::string_view uri, std::string_view query);

}  // namespace orvane::server::routes
