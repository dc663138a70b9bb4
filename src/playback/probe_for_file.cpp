// The playback side's media probe of a catalogued file.
#include "playback/probe_for_file.h"

#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "graph/evidence/evidence.h"
#include "graph/evidence/file_probes.h"
#include "graph/store.h"
#include "media/vocabulary.h"
#include "storage/file_uri.h"

namespace orvane::playback {

namespace {

// Covers opening the input as well as the ffprobe run, since both get the bounded context; an
// earlier deadline of the caller's still holds.
constexpr std::chrono::seconds kProbeBound{15};
// Doubles as the key under which catalogue rows are replaced, so a rerun leaves the rows of other
// sources in place.
constexpr std::string_view kProbeSource = "ffprobe";

const core::FileStream* firstOfType(const std::vector<core::FileStream>& streams,
                                    std::string_view type) {
  for (const auto& s : streams) {
    if (s.streamType == type) return &s;
  }
  return nullptr;
}

// err with the proxy's URL left out of its message.
base::Error redacted(base::Error err, const TranscodeInput& in) {
  // An error whose text holds nothing to hide goes back as it came. Otherwise it is rebuilt, and a
  // media probe error is rebuilt as one, so that callers can still tell the kind.
  const std::string text = in.redact(err.message());
  if (text == err.message()) return err;
  return media::IsMediaProbeError(err) ? media::mediaProbeError(text) : base::Error::New(text);
}

// Ends the timeout on each way out of runFFprobe. The check matters because calling an empty
// std::function throws, here from a destructor.
struct CancelOnExit {
  base::CancelFunc cancel;
  ~CancelOnExit() {
    if (cancel) cancel();
  }
};

}  // namespace

const core::FileStream* VideoProbe::videoStream() const { return firstOfType(streams, "video"); }
const core::FileStream* VideoProbe::audioStream() const { return firstOfType(streams, "audio"); }

VideoProbe buildVideoProbe(std::vector<core::FileStream> streams, std::string formatName,
                           std::string source, std::string error, double durationSec,
                           const core::File& file) {
  VideoProbe p;
  const double fromStreams = media::durationFromStreams(streams);
  // Streams of 0 and 4000 ms give 4.0 whatever durationSec says; streams of 0 and 0 ms with a
  // durationSec of 7.5 give 7.5.
  p.durationSec = fromStreams > 0 ? fromStreams : durationSec;
  // Must come before formatName is moved from on the next line.
  p.container = media::normalizeContainer(file.extension, formatName);
  p.formatName = std::move(formatName);
  p.streams = std::move(streams);
  p.source = std::move(source);
  p.error = std::move(error);
  return p;
}

FileProber::FileProber(FileProberOptions options) : options_(std::move(options)) {}

base::Result<media::ffprobeOutput> FileProber::runFFprobe(const base::Context& ctx,
                                                          std::string_view uri,
                                                          const core::File& file) const {
  base::CancelableContext bounded = base::WithTimeout(ctx, kProbeBound);
  CancelOnExit endBound{bounded.cancel};
  const base::Context& bctx = bounded.ctx;
  const std::string ffprobe(base::TrimSpace(options_.ffprobe));

  // A URI without a scheme counts as a plain path; anything else with "://" needs the input
  // option.
  if (uri.starts_with("file://") || uri.find("://") == std::string_view::npos) {
    return media::runFFprobe(bctx, ffprobe, storage::LocalPath(uri));
  }
  if (!options_.input) return base::Error::New("no storage input for media probe");
  auto in = options_.input(bctx, uri, file);
  if (!in) return in.error();
  if (!in->proxied) return media::runFFprobe(bctx, ffprobe, in->input);
  // Closed before the result is looked at, so that a failed run releases the proxy too.
  auto ran = media::runFFprobeURL(bctx, ffprobe, in->input);
  in->Close();
  if (!ran) return redacted(ran.error(), *in);
  return ran;
}

VideoProbe FileProber::videoProbeForFile(const base::Context& ctx, std::string_view uri,
                                         const core::File& file) const {
  graph::Store* store = options_.store;
  if (store != nullptr) {
    graph::FileProbes& probes = store->fileProbes();
    auto stored = probes.FileStreams(ctx, file.id);
    // A failed catalogue read is treated like missing rows: ffprobe runs instead, and the read's
    // error is dropped.
    if (stored && !stored->empty()) {
      auto duration = probes.FileMediaDuration(ctx, file.id);
      // Streams alone are not enough. Without a positive duration in them or in the
      // media-information row the file is probed again.
      if (duration && (*duration > 0 || media::durationFromStreams(*stored) > 0)) {
        return buildVideoProbe(std::move(*stored), "", "cache", "", *duration, file);
      }
    }
  }

  // The container still comes from the extension here, so a failed probe can name it; the failure
  // paths below fill in just the error.
  VideoProbe fallback = buildVideoProbe({}, "", "fallback", "", 0, file);
  if (base::TrimSpace(options_.ffprobe).empty()) {
    fallback.error = "ffprobe not configured";
    return fallback;
  }
  auto ran = runFFprobe(ctx, uri, file);
  if (!ran) {
    fallback.error = ran.error().message();
    return fallback;
  }
  const media::ffprobeOutput& out = *ran;
  std::vector<core::FileStream> streams = media::fileStreamsFromProbeOutput(out, "");
  const std::string formatName = media::ffprobeFormatName(out);
  const double containerSec = media::ffprobeDuration(out);

  // What the catalogue learns serves the next call; a failed write only
  // means the next call probes again.
  if (store != nullptr) {
    // An empty result must not replace stored streams, so this step is skipped then, while the
    // container duration and format name are written all the same.
    if (!streams.empty()) {
      graph::ProvenanceRecord prov;
      prov.source = std::string(kProbeSource);
      prov.sourceKind = "local_probe";
      prov.fileId = file.id;
      prov.analyzer = "ffprobe";
      prov.analyzerVersion = media::probeScoreVersion(out);
      graph::EvidenceWrite written = store->evidence().AddProvenance(ctx, prov);
      // The ids have to be set before the streams are stored, or the rows would lack them. Without
      // a provenance record the streams are stored and returned with no id.
      if (!written.err && !written.id.empty()) {
        for (auto& s : streams) s.provenanceId = written.id;
      }
      (void)store->fileProbes().ReplaceFileStreams(ctx, file.id, kProbeSource, streams);
    }
    (void)store->fileProbes().ReplaceFileMediaInfo(ctx, file.id, kProbeSource,
                                                   media::secondsToMS(containerSec), 0, formatName, "");
  }
  return buildVideoProbe(std::move(streams), formatName, std::string(kProbeSource), "",
                         containerSec, file);
}

}  // namespace orvane::playback
