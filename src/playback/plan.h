// The playback plan model: what a client asks for when it wants to play an
// entity (its device profile, stream choices, limits and allow switches) and
// the plan the server answers (direct play, direct stream or transcode, with
// the streams chosen, what the file holds, what the client receives and why).
// Their JSON forms are part of the HTTP API: members are written in the order
// declared here, and those marked "omitted when empty" are left out when
// they hold the empty text, 0, false or nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orvane::playback {

// playbackMediaType, playbackMethod and playbackProtocol: texts compared
// exactly, case included.
inline constexpr std::string_view kMediaAudio = "audio";
inline constexpr std::string_view kMediaVideo = "video";
inline constexpr std::string_view kDirectPlay = "direct_play";
inline constexpr std::string_view kDirectStream = "direct_stream";
inline constexpr std::string_view kTranscode = "transcode";
inline constexpr std::string_view kProtocolHTTP = "http";
inline constexpr std::string_view kProtocolHLS = "hls";

// What a client plays without conversion. Every limit counts only when
// positive, every list only when non-empty.
struct playbackDirectPlayProfile {
  std::string mediaType{};                  // "mediaType"
  std::vector<std::string> containers{};    // by normal container name
  std::vector<std::string> videoCodecs{};   // by normal codec name
  std::vector<std::string> videoProfiles{}; // trimmed, lower-cased
  int64_t maxVideoBitDepth = 0;
  std::vector<std::string> audioCodecs{};   // by normal codec name
  int64_t maxAudioChannels = 0;
  int64_t maxWidth = 0;
  int64_t maxHeight = 0;
  int64_t maxBitrate = 0;  // bit/s
};

// What a client accepts from the server.
struct playbackTranscodingProfile {
  std::string mediaType{};
  std::string protocol{};    // empty: "hls" for video, "http" for audio
  std::string container{};   // by normal container name
  std::string videoCodec{};  // comma-separated, most wanted first
  std::string audioCodec{};  // comma-separated, most wanted first
  int64_t maxAudioChannels = 0;
};

// How a client takes subtitles; only the method "embed" (any case) counts.
struct playbackSubtitleProfile {
  std::string codec{};
  std::string method{};
};

struct playbackDeviceProfile {
  std::string id{};
  std::vector<playbackDirectPlayProfile> directPlayProfiles{};
  std::vector<playbackTranscodingProfile> transcodingProfiles{};
  std::vector<playbackSubtitleProfile> subtitleProfiles{};
  bool supportsAudioStreamSelection = false;
};

// The body of the playback-info endpoint.
struct playbackPlanRequest {
  std::string deviceId{};
  playbackDeviceProfile deviceProfile{};
  std::string fileId{};
  double startPositionSec = 0;
  std::optional<int64_t> audioStreamIndex{};
  std::string audioTrackId{};
  std::optional<int64_t> subtitleStreamIndex{};
  int64_t maxHeight = 0;   // 0: no limit
  int64_t maxBitrate = 0;  // bit/s; 0: no limit
  std::optional<bool> allowDirectPlay{};    // absent counts as true
  std::optional<bool> allowDirectStream{};  // absent counts as true
  std::optional<bool> allowTranscode{};     // absent counts as true
};

// The streams a plan chose, by their container stream index.
struct playbackSelection {
  std::optional<int64_t> videoStreamIndex{};
  std::optional<int64_t> audioStreamIndex{};
  std::optional<int64_t> subtitleStreamIndex{};
  std::string audioTrackId{};  // an external audio track
};

// One stream of the file as a plan describes it; index and type are always
// written.
struct playbackMediaStream {
  int64_t index = 0;
  std::string type{};
  std::string codec{};  // the normal codec name
  std::string profile{};
  std::string language{};
  std::string title{};
  int64_t durationMs = 0;
  int64_t bitrate = 0;
  int64_t sampleRate = 0;
  int64_t bitDepth = 0;
  int64_t channels = 0;
  std::string channelLayout{};
  int64_t width = 0;
  int64_t height = 0;
  std::string frameRate{};
  std::string pixelFormat{};
  bool interlaced = false;
  bool isDefault = false;  // "default"
  bool forced = false;
};

// What the file holds.
struct playbackMediaInfo {
  std::string container{};  // the normal container name of the file's extension
  double durationSec = 0;
  int64_t size = 0;
  std::vector<playbackMediaStream> streams{};
};

// What the client receives.
struct playbackOutputInfo {
  std::string container{};
  std::string videoCodec{};
  std::string audioCodec{};
  int64_t height = 0;
  int64_t videoBitrate = 0;  // bit/s
  int64_t audioBitrate = 0;  // bit/s
  int64_t audioChannels = 0;
};

struct playbackReason {
  std::string code{};
  std::string detail{};
  friend bool operator==(const playbackReason&, const playbackReason&) = default;
};

struct playbackPlan {
  std::string playSessionId{};
  std::string entityId{};
  std::string fileId{};
  std::string deviceId{};
  std::string deviceProfileId{};
  std::string mediaType{};
  std::string playMethod{};
  std::string protocol{};
  std::string url{};
  bool seekable = false;
  bool generated = false;
  double startPositionSec = 0;
  double durationSec = 0;
  playbackSelection selection{};
  playbackMediaInfo source{};
  playbackOutputInfo output{};
  std::vector<playbackReason> reasons{};  // in the order of the decision; always written
  // Never written to JSON: they travel only from the planner to the
  // transcoders.
  std::string externalAudioUri{};    // the storage URI of the external audio track
  std::string externalAudioInput{};  // filled by the HLS transcoder
  std::optional<playbackMediaStream> externalAudio{};
};

void WriteJSON(base::JsonWriter& w, const playbackDirectPlayProfile& v);
void WriteJSON(base::JsonWriter& w, const playbackTranscodingProfile& v);
void WriteJSON(base::JsonWriter& w, const playbackSubtitleProfile& v);
void WriteJSON(base::JsonWriter& w, const playbackDeviceProfile& v);
void WriteJSON(base::JsonWriter& w, const playbackPlanRequest& v);
void WriteJSON(base::JsonWriter& w, const playbackSelection& v);
void WriteJSON(base::JsonWriter& w, const playbackMediaStream& v);
void WriteJSON(base::JsonWriter& w, const playbackMediaInfo& v);
void WriteJSON(base::JsonWriter& w, const playbackOutputInfo& v);
void WriteJSON(base::JsonWriter& w, const playbackReason& v);
void WriteJSON(base::JsonWriter& w, const playbackPlan& v);

// Strict decoding of the request: a member the record does not know, at
// any depth, or a member of the wrong kind fails with "json: ..." naming it
// (nested members as "deviceProfile: directPlayProfiles: json: ...").
base::Error ReadJSON(const base::JsonValue& v, playbackDirectPlayProfile& out);
base::Error ReadJSON(const base::JsonValue& v, playbackTranscodingProfile& out);
base::Error ReadJSON(const base::JsonValue& v, playbackSubtitleProfile& out);
base::Error ReadJSON(const base::JsonValue& v, playbackDeviceProfile& out);
base::Error ReadJSON(const base::JsonValue& v, playbackPlanRequest& out);

// The request in the body text: one JSON value (nothing but white space may
// follow it), null reading as the empty request. The errors of ReadJSON, or
// the parser's "json: ..." error.
base::Error DecodePlanRequest(std::string_view body, playbackPlanRequest& out);

}  // namespace orvane::playback
