// GET /subtitles/{entityId}/{track}: a subtitle track of a film or an
// episode as WebVTT. A text track (embedded in the media file, or an SRT or
// ASS sidecar) is converted by ffmpeg once, in a background media job that
// every request for it shares, and kept in the media cache under its
// package folder ("subtitle.vtt"), from where later requests are served.
// An image-based track gets a one-cue stand-in document instead.
//
// Thread safety: the handler may run on many request threads at once; the
// converter is immutable and shared with the background jobs, which may
// outlive a request (and, after a shutdown whose wait ran out, the routes).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"
#include "core/storage.h"
#include "playback/probe_for_file.h"
#include "playback/tracks.h"
#include "server/access/open_streams.h"
#include "server/http/bounded_open.h"
#include "server/http/http.h"
#include "server/live/stream_events.h"
#include "server/play/media_jobs.h"
#include "server/play/transcode_proxy.h"
#include "server/routes/file_stream.h"

namespace orvane::storage {
class Resolver;
}

namespace orvane::server::routes {

// The ffmpeg run of one conversion: its arguments, the stream fed to its
// standard input (a sidecar on a share), and the clean-up of its input (a
// range proxy of a share's media file). The clean-up runs when the object
// goes.
struct SubtitleFFmpegRun {
  SubtitleFFmpegRun() = default;
  SubtitleFFmpegRun(SubtitleFFmpegRun&&) = default;
  SubtitleFFmpegRun& operator=(SubtitleFFmpegRun&&) = delete;
  ~SubtitleFFmpegRun();

  std::vector<std::string> args;
  std::unique_ptr<core::ReadSeekCloser> stdinStream;  // may be null
  std::function<void()> cleanup;                      // may be empty
};

// Makes a track's WebVTT file. Shared by the routes and the jobs they start.
class SubtitleConverter {
 public:
  struct Options {
    std::string ffmpeg;                       // blank: not configured
    const storage::Resolver* storage = nullptr;  // borrowed, lives for the process
    play::TranscodeInputs inputs;                // the media file's input
    http::OpenSlots slots{4};                    // the interactive open pool
    std::chrono::nanoseconds openBound = std::chrono::seconds(8);
  };
  explicit SubtitleConverter(Options options) : o_(std::move(options)) {}

  const std::string& ffmpeg() const { return o_.ffmpeg; }

  // The ffmpeg arguments writing the track as WebVTT to outPath: an
  // embedded track from the media file's input with "-map 0:s:<ordinal>",
  // a sidecar by its local path, or piped from its share with "-f" and its
  // codec. Every input carries the protocol and format whitelists and a
  // local path the "file:" prefix. Errors: the input's, the storage open's
  // ("storage open timed out" among them).
  base::Result<SubtitleFFmpegRun> subtitleFFmpegArgs(const base::Context& ctx,
                                                     std::string_view mediaURI,
                                                     const std::string& outPath,
                                                     const core::File& file,
                                                     const playback::VideoSubtitleTrack& track) const;

  // Converts the track under ctx (ffmpeg is killed when it ends) in a
  // private work folder inside the cache file's package folder and renames
  // the result to cachePath. Errors: "subtitle ffmpeg failed: ...",
  // "subtitle conversion produced invalid WebVTT", and the folder, input and
  // rename errors; nothing is ever left under cachePath but a whole file.
  base::Error generateSubtitleVTT(const base::Context& ctx, std::string_view mediaURI,
                                  const std::string& cachePath, const core::File& file,
                                  const playback::VideoSubtitleTrack& track) const;

 private:
  Options o_;
};

class SubtitleRoutes {
 public:
  struct Services {
    StreamRoutes* streams = nullptr;              // resolves the entity's file
    const playback::FileProber* prober = nullptr;  // probes it
    const storage::Resolver* storage = nullptr;   // may be null: no sidecars
    play::MediaJobs* jobs = nullptr;              // the conversions run here
    SubtitleConverter::Options converter;
    live::DiagEventFunc streamEvent;  // may be empty
    // Holds every answer to a caller other than the console while it waits
    // and is sent, so that ending the caller's access stops it; null: never
    // ended.
    access::OpenStreams* openStreams = nullptr;
  };
  // The borrowed services must outlive this object.
  explicit SubtitleRoutes(Services s);

  // Behind the entity-play gate. The track value is a track id and ".vtt";
  // query fileId (first value, trimmed) chooses one of the entity's files.
  // 200 with the WebVTT document; a plain 404 for a malformed or unknown
  // track; the file resolution's status; 404 "not a video stream"; 501
  // "subtitle conversion requires ffmpeg"; 502 with a conversion's error;
  // 503 when the conversion was cancelled while the caller still waited
  // (the server shuts down). A caller that leaves while it waits gets
  // nothing; the job goes on while others wait for it and is cancelled
  // otherwise. A remote caller whose access is ended meanwhile gets nothing
  // more, and its answer is cut off.
  void videoSubtitle(http::ResponseWriter& w, http::Request& r);

  // The track's cache file (made now, or by a job that this call started or
  // joined) and whether it was there already. Errors: the cache key's, a
  // job's, or ctx's own when it ends while waiting.
  struct Ensured {
    std::string path;
    bool cached = false;
  };
  base::Result<Ensured> ensureSubtitleVTT(const base::Context& ctx, std::string_view mediaURI,
                                          const core::File& file,
                                          const playback::VideoSubtitleTrack& track);

 private:
  Services s_;
  std::shared_ptr<const SubtitleConverter> converter_;
};

}  // namespace orvane::server::routes
