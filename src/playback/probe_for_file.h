// The playback side's media probe: what a media file holds (its streams and
// duration), served from the catalogue's stream and media-information rows
// when they say enough, otherwise learnt by running ffprobe on the file and
// stored back into the catalogue, so that the next call for the same file is
// served from there. The probe never fails towards its caller: every failure
// gives the "fallback" record with the failure's text.
//
// Thread safety: a FileProber holds only its options; every call is safe
// from any thread at once. Two probes of one file may both run ffprobe; the
// store serialises their writes and the later replacement wins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"
#include "core/evidence.h"
#include "core/storage.h"
#include "media/probe.h"
#include "playback/range_proxy.h"

namespace orvane::graph {
class Store;
}

namespace orvane::playback {

// What the probe found out about one media file.
struct VideoProbe {
  // The normal container name (media::normalizeContainer of the file's
  // extension, with formatName as the fallback).
  std::string container{};
  // ffprobe's format name as reported ("matroska,webm"); empty when the
  // record comes from the catalogue or the probe failed.
  std::string formatName{};
  // The longest stream duration (media::durationFromStreams) when positive,
  // else the container duration, else 0.
  double durationSec = 0;
  // In catalogue order (stream index, then source) or in ffprobe's order.
  std::vector<core::FileStream> streams{};
  std::string source{};  // "cache", "ffprobe" or "fallback"
  std::string error{};   // empty on success

  // The first stream of type "video" ("audio"), or null; points into
  // streams, so it is valid while the record is unchanged.
  const core::FileStream* videoStream() const;
  const core::FileStream* audioStream() const;
};

// Assembles a probe record: durationSec is durationFromStreams of streams
// when positive, else durationSec; the container is normalised from the
// file's extension with formatName as the fallback.
VideoProbe buildVideoProbe(std::vector<core::FileStream> streams, std::string formatName,
                           std::string source, std::string error, double durationSec,
                           const core::File& file);

struct FileProberOptions {
  graph::Store* store = nullptr;  // null: nothing read or stored
  // The ffprobe program; blank: every probe that needs a run answers
  // "ffprobe not configured".
  std::string ffprobe{};
  // The input of a file that is not local (a share's: its mounted path or
  // a loopback range proxy, closed after the run). Empty: such files cannot
  // be probed.
  TranscodeInputFunc input{};
};

class FileProber {
 public:
  explicit FileProber(FileProberOptions options);

  // The file's probe. uri is the resolved media URI ("file://" of the real
  // path, or the canonical "smb://" URI), used only to run ffprobe; file
  // gives the catalogue id and the extension. Served from the catalogue
  // (source "cache") when it holds streams of the file and a positive
  // duration in them or in the media-information row; otherwise ffprobe
  // runs, its streams replace the file's "ffprobe" rows (with a provenance
  // record) when it reported any, its media-information row is written, and
  // the answer has source "ffprobe". Failures give source "fallback", no
  // streams, duration 0 and the error's text ("ffprobe not configured", the
  // storage or open error, ffprobe's complaint, a time-out). Failed
  // catalogue writes are not reported.
  VideoProbe videoProbeForFile(const base::Context& ctx, std::string_view uri,
                               const core::File& file) const;

  // One ffprobe run on the URI, bounded to 15 s under ctx: a local file (a
  // "file://" URI or a plain path) by its path, any other through the input
  // option (a mounted share's local path, or a range proxy read over
  // loopback HTTP and closed after the run, whose URL is left out of the
  // error texts).
  base::Result<media::ffprobeOutput> runFFprobe(const base::Context& ctx, std::string_view uri,
                                                const core::File& file) const;

 private:
  FileProberOptions options_;
};

}  // namespace orvane::playback
