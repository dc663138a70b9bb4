// The local audio analyser: one music track's audio decoded by an ffmpeg
// child (mono 32-bit float at 22,050 samples per second on a pipe, with the
// loudness measured on a split of the same decode), fingerprinted by fpcalc,
// and turned into "local.audio" observations, a feature vector and a
// waveform. It stores nothing; the caller decides what to persist. A decoder
// crash on a hostile file ends only the child.
//
// Thread safety: an Analyzer is a plain value built per job; runs for
// different files may go at once on copies.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/evidence.h"
#include "core/mode.h"

namespace orvane::audio {

inline constexpr std::string_view kAnalyzerName = "local-audio-dsp";
inline constexpr std::string_view kAnalyzerVersion = "local-audio-dsp/v1";
// Namespace and source of every observation a run makes.
inline constexpr std::string_view kLocalAudio = "local.audio";

// A local copy of a file that already exists (the server's spool of remote
// files). When found, release is called once when the run is done with
// path.
struct localCopy {
  std::string path{};
  std::function<void()> release{};
  bool found = false;
};
using LocalFileFunc = std::function<localCopy(std::string_view fileId, const core::File& file)>;

struct AnalysisResult {
  std::vector<core::Observation> observations{};
  std::optional<core::FeatureVector> vector{};    // full analysis that decoded
  std::optional<core::WaveformPeaks> waveform{};  // likewise
  std::string decodeError{};                      // set when the decode failed
};

struct Analyzer {
  std::string ffmpeg{};  // configured program; empty: "ffmpeg" on searchPath
  std::string fpcalc{};  // configured program; empty: "fpcalc" on searchPath
  // The executable search path (a PATH value given by the entry point).
  std::string searchPath{};
  // Resolves the storage provider of a media URI; empty: none.
  core::StorageLookup storage{};
  // Folder for temporary copies of remote files; blank: the system's.
  std::string tempDir{};
  // A local copy that already exists; empty: none.
  LocalFileFunc localFile{};

  // Analyses the track of the request's file. The error is set only when
  // the local source was not obtained or ctx ended during the decode; every
  // other trouble is reported as observations.
  base::Result<AnalysisResult> AnalyzeTrack(const base::Context& ctx, std::string_view trackId,
                                            const core::ScanAnalysisRequest& req) const;
};

// The configured program trimmed: empty, the default name looked up on the
// search path; a bare name looked up there; a name with a folder part or an
// absolute path used when it is an executable file. "" when nothing usable
// is found.
std::string resolveOptionalBinary(std::string_view configured, std::string_view defaultName,
                                  std::string_view searchPath);

}  // namespace orvane::audio
