// The playback decision (see decision.h).
#include "playback/decision.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "media/vocabulary.h"
#include "playback/url_text.h"

namespace orvane::playback {

// Picks a way to deliver one media file to one device and describes the result as a plan with a
// URL, output format and reason codes. buildPlaybackPlan resolves the streams into a Planning
// record, tests the direct-play profiles, then falls back to a transcoding profile for a video
// copy or an encode. The helpers above it share a few conventions: a limit of 0 or less means no
// limit, and codec and container names are compared only after normalization. Reasons gather in
// Planning and are copied when the plan is built, so each must be appended before directPlayPlan
// or generatedPlaybackPlan runs.
const base::Error kErrNoPlaybackCapabilities =
    base::Error::Sentinel("device profile has no playback capabilities");
const base::Error kErrNoPlaybackMethod =
    base::Error::Sentinel("no permitted playback method supports this media");
const base::Error kErrTranscodeForbidden =
    base::Error::Sentinel("transcoding is not permitted for this library grant");

namespace {

// A fixed figure in bits per second, reported whenever the source audio must change codec or lose
// channels, whatever the channel count.
constexpr int64_t kConvertedAudioBitrate = 192000;
// Every transcode is encoded as H.264.
constexpr std::string_view kTranscodeVideoCodec = "h264";

std::string lowerTrim(std::string_view s) { return base::ToLowerSimple(base::TrimSpace(s)); }

// The parts of a comma-separated codec text.
std::vector<std::string_view> commaParts(std::string_view text) {
  // The parts are views into text, so they are valid only while the caller's text lives. Parts are
  // not trimmed, and empty ones are kept: "aac,,mp3" gives three parts and an empty text gives
  // one.
  std::vector<std::string_view> out;
  while (true) {
    auto i = text.find(',');
    // With no comma left, i is npos and substr takes the whole remainder, so the last part is
    // stored before the loop ends.
    out.push_back(text.substr(0, i));
    if (i == std::string_view::npos) break;
    text.remove_prefix(i + 1);
  }
  return out;
}

// True when list is empty or holds codec by normal codec name.
bool codecListContains(const std::vector<std::string>& list, std::string_view codec) {
  if (list.empty()) return true;
  // Both sides go through the same normalization, so differences in spelling that it removes
  // cannot cause a mismatch.
  const std::string want = media::normalizeCodec(codec);
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& c) { return media::normalizeCodec(c) == want; });
}

// True when list is empty or holds container by normal container name.
bool stringListContains(const std::vector<std::string>& list, std::string_view container) {
  if (list.empty()) return true;
  const std::string want = media::normalizeContainer(container, "");
  return std::any_of(list.begin(), list.end(), [&](const std::string& c) {
    return media::normalizeContainer(c, "") == want;
  });
}

// True when list holds text, both trimmed and lower-cased; an empty list
// holds nothing.
bool normalizedStringListContains(const std::vector<std::string>& list, std::string_view text) {
  // Unlike the two list checks above, an empty list is not a wildcard here, so the caller must
  // test for emptiness first if it means "no restriction".
  const std::string want = lowerTrim(text);
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& c) { return lowerTrim(c) == want; });
}

// True when a part of the comma-separated text has codec's normal name; a
// blank text holds nothing.
bool profileCodecContains(std::string_view text, std::string_view codec) {
  // A blank text still splits into one blank part, which could equal the wanted name if that were
  // empty too; returning early rules this out.
  if (base::TrimSpace(text).empty()) return false;
  const std::string want = media::normalizeCodec(codec);
  for (auto part : commaParts(text)) {
    if (media::normalizeCodec(part) == want) return true;
  }
  return false;
}

// The normal name of the first part of the comma-separated text that has
// one.
std::string firstProfileCodec(std::string_view text) {
  // Order in the text is preference: "aac,mp3" yields aac and "mp3,aac" yields mp3. That single
  // result becomes the output audio codec and also decides whether the profile is supported.
  for (auto part : commaParts(text)) {
    std::string c = media::normalizeCodec(part);
    if (!c.empty()) return c;
  }
  return {};
}

// An absent switch counts as permission; only an explicit false turns a method off.
bool playbackAllowed(const std::optional<bool>& allow) { return allow.value_or(true); }

// Appends each reason unless its code is empty or the same code and detail
// are already there.
void appendReasonsUnique(std::vector<playbackReason>& list,
                         const std::vector<playbackReason>& more) {
  // The two lists must be different objects, since push_back may reallocate the one being read.
  // Order of first appearance is kept.
  for (const auto& r : more) {
    if (r.code.empty()) continue;
    if (std::find(list.begin(), list.end(), r) != list.end()) continue;
    list.push_back(r);
  }
}
void appendReasonUnique(std::vector<playbackReason>& list, std::string code,
                        std::string detail = {}) {
  appendReasonsUnique(list, {playbackReason{std::move(code), std::move(detail)}});
}

// Compares codes alone and ignores the detail text.
bool playbackReasonsContainAny(const std::vector<playbackReason>& list,
                               std::initializer_list<std::string_view> codes) {
  return std::any_of(list.begin(), list.end(), [&](const playbackReason& r) {
    return std::find(codes.begin(), codes.end(), r.code) != codes.end();
  });
}

bool videoExceedsRequestLimits(const core::FileStream* video, const playbackPlanRequest& req) {
  if (video == nullptr) return false;
  // Comparisons are strict, so a 1080-row video passes a maxHeight of 1080. A stream with height
  // or bitrate 0 never exceeds a limit.
  return (req.maxHeight > 0 && req.maxHeight < video->height) ||
         (req.maxBitrate > 0 && req.maxBitrate < video->bitrate);
}

bool videoExceedsGrantLimit(const core::FileStream* video, const core::LibraryGrant& grant) {
  if (video == nullptr) return false;
  // A ceiling of 0 or less leaves the grant without a height limit.
  const int64_t ceiling = media::grantHeightCeiling(grant.maxQuality);
  return ceiling > 0 && ceiling < video->height;
}

// The two checks also exist separately because they carry different reason codes, and only the
// request's limit counts as a direct-play profile mismatch.
bool videoExceedsLimits(const core::FileStream* video, const playbackPlanRequest& req,
                        const core::LibraryGrant& grant) {
  return videoExceedsRequestLimits(video, req) || videoExceedsGrantLimit(video, grant);
}

// The smaller of the positive limits of the request and the grant; 0 when
// neither is positive.
int64_t effectiveHeightLimit(const playbackPlanRequest& req, const core::LibraryGrant& grant) {
  // A request for 720 under a ceiling of 1080 gives 720; a request of 0 under the same ceiling
  // gives 1080.
  int64_t limit = req.maxHeight > 0 ? req.maxHeight : 0;
  const int64_t ceiling = media::grantHeightCeiling(grant.maxQuality);
  if (ceiling > 0 && (limit == 0 || ceiling < limit)) limit = ceiling;
  return limit;
}

// Whether a subtitle profile embeds the codec. Text subtitles always go out
// as WebVTT, so only image subtitles depend on the device: ffmpeg cannot
// burn a text track into the picture here, and a text track never blocks
// direct play.
bool subtitleCanEmbed(std::string_view codec, const playbackDeviceProfile& device) {
  const std::string want = media::normalizeCodec(codec);
  return std::any_of(device.subtitleProfiles.begin(), device.subtitleProfiles.end(),
                     [&](const playbackSubtitleProfile& p) {
                       return media::normalizeCodec(p.codec) == want &&
                              lowerTrim(p.method) == "embed";
                     });
}
bool subtitleNeedsBurnIn(const core::FileStream* subtitle, const playbackDeviceProfile& device) {
  // The null test must come first, as the codec is read right after it. Text codecs stop at the
  // second test, whatever the device's subtitle profiles say.
  return subtitle != nullptr && media::imageSubtitleCodec(subtitle->codec) &&
         !subtitleCanEmbed(subtitle->codec, device);
}

std::string defaultProtocol(std::string_view protocol, std::string_view mediaType) {
  // An explicit protocol is passed on exactly as written, so one in another spelling fails the
  // exact comparison in supportedTranscodingProfile.
  if (!protocol.empty()) return std::string(protocol);
  return std::string(mediaType == kMediaVideo ? kProtocolHLS : kProtocolHTTP);
}

// The first usable transcoding profile of the media type; with
// needTranscodeCodec, the first that can also take what a transcode makes.
const playbackTranscodingProfile* firstTranscodingProfile(std::string_view mediaType,
                                                          const playbackDeviceProfile& device,
                                                          bool needTranscodeCodec = false) {
  // The device's own order decides between several usable profiles. The returned pointer refers
  // into the device profile and is valid only as long as that is.
  for (const auto& p : device.transcodingProfiles) {
    if (p.mediaType != mediaType || !supportedTranscodingProfile(p)) continue;
    // A video profile listing only HEVC is supported for copying but cannot receive an H.264
    // encode, so it is passed over here. Audio profiles are not affected by the flag.
    if (needTranscodeCodec && mediaType == kMediaVideo &&
        !profileCodecContains(p.videoCodec, kTranscodeVideoCodec)) {
      continue;
    }
    return &p;
  }
  return nullptr;
}

playbackMediaStream mediaStreamOf(const core::FileStream& s) {
  playbackMediaStream m;
  m.index = s.streamIndex;
  m.type = s.streamType;
  m.codec = media::normalizeCodec(s.codec);
  m.profile = s.profile;
  m.language = s.language;
  m.title = s.title;
  m.durationMs = s.durationMs;
  m.bitrate = s.bitrate;
  m.sampleRate = s.sampleRate;
  m.bitDepth = s.bitDepth;
  m.channels = s.channels;
  m.channelLayout = s.channelLayout;
  m.width = s.width;
  m.height = s.height;
  m.frameRate = s.frameRate;
  m.pixelFormat = s.pixelFormat;
  // The interlaced, default and forced flags are worked out from the stream by the media helpers,
  // while most other fields are plain copies.
  m.interlaced = media::isInterlacedVideo(s);
  m.isDefault = media::streamDispositionFlag("default", s);
  m.forced = media::streamDispositionFlag("forced", s);
  return m;
}

playbackMediaInfo playbackSourceInfo(const std::vector<core::FileStream>& streams,
                                     double durationSec, const core::File& file) {
  playbackMediaInfo info;
  info.container = media::normalizeContainer(file.extension, "");
  info.durationSec = durationSec;
  info.size = file.size;
  info.streams.reserve(streams.size());
  // Every stream is listed in file order, including attached pictures that firstStream would skip
  // as video.
  for (const auto& s : streams) info.streams.push_back(mediaStreamOf(s));
  return info;
}

// Direct play sends the file unchanged, so the output simply mirrors the chosen source streams. A
// null stream leaves its fields at their defaults.
playbackOutputInfo directOutput(std::string_view container, const core::FileStream* video,
                                const core::FileStream* audio) {
  playbackOutputInfo out;
  out.container = std::string(container);
  if (video != nullptr) {
    out.videoCodec = media::normalizeCodec(video->codec);
    out.height = video->height;
    out.videoBitrate = video->bitrate;
  }
  if (audio != nullptr) {
    out.audioCodec = media::normalizeCodec(audio->codec);
    out.audioBitrate = audio->bitrate;
    out.audioChannels = audio->channels;
  }
  return out;
}

bool unreservedByte(unsigned char c) {
  // Explicit ASCII ranges keep the result independent of the locale, which isalnum would not.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

// s percent-encoded as one URL path segment, only the unreserved bytes kept.
std::string escapeUnreservedSegment(std::string_view s) {
  std::string out;
  // Iterating as unsigned char keeps bytes from 0x80 up positive, so each formats as exactly two
  // hex digits. An id "a/b" becomes "a%2Fb" and so cannot add a path segment.
  for (unsigned char c : s) {
    if (unreservedByte(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Whether a disposition member marks an attached picture: a number other
// than 0, true, or a text "1" or "true" in any case.
bool attachedPicture(const core::FileStream& s) {
  // A missing, unparsable or non-object disposition counts as not attached, so a stream with poor
  // metadata can still be chosen as the video.
  if (s.disposition.empty()) return false;
  auto parsed = base::ParseJson(s.disposition.text);
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->get_object().find("attached_pic");
  if (it == parsed->get_object().end()) return false;
  const auto& v = it->value();
  // The parser keeps numbers as signed, unsigned or floating values, and each getter must match
  // the kind just tested.
  if (v.is_int64()) return v.get_int64() != 0;
  if (v.is_uint64()) return v.get_uint64() != 0;
  if (v.is_double()) return v.get_double() != 0;
  if (v.is_bool()) return v.get_bool();
  if (v.is_string()) {
    const std::string t = lowerTrim(std::string_view(v.get_string().data(), v.get_string().size()));
    return t == "1" || t == "true";
  }
  return false;
}

// What the planning gathered on its way to a generated plan.
struct Planning {
  // Held by reference, and the stream pointers below point into input.streams, so a Planning must
  // not outlive the input it was made from.
  const playbackPlanInput& input;
  std::string mediaType{};
  std::string playSessionId{};
  const core::FileStream* video = nullptr;
  const core::FileStream* audio = nullptr;  // none when an external track is chosen
  const core::FileStream* subtitle = nullptr;
  double durationSec = 0;
  playbackSelection selection{};
  playbackMediaInfo source{};
  // Kept in the order the decision was reached; planBase copies the list into the plan, so later
  // additions do not show there.
  std::vector<playbackReason> reasons{};
};

playbackPlan planBase(const Planning& p) {
  playbackPlan plan;
  plan.playSessionId = p.playSessionId;
  // The entity is optional, so it must be tested before its id is read; without one the plan has
  // an empty entityId.
  plan.entityId = p.input.entity != nullptr ? p.input.entity->id : std::string();
  plan.fileId = p.input.file.id;
  plan.deviceId = p.input.request.deviceId;
  plan.deviceProfileId = p.input.request.deviceProfile.id;
  plan.mediaType = p.mediaType;
  plan.startPositionSec = p.input.request.startPositionSec;
  plan.selection = p.selection;
  plan.source = p.source;
  plan.reasons = p.reasons;
  return plan;
}

playbackPlan directPlayPlan(const Planning& p, std::string_view container) {
  playbackPlan plan = planBase(p);
  plan.playMethod = std::string(kDirectPlay);
  plan.protocol = std::string(kProtocolHTTP);
  plan.seekable = true;
  plan.generated = false;
  plan.durationSec = p.durationSec;
  // The two ids need different encoders: one sits in the path, the other in the query string.
  plan.url = "/stream/" + escapeUnreservedSegment(plan.entityId) +
             "?playSessionId=" + escapeQueryValue(plan.playSessionId);
  plan.output = directOutput(container, p.video, p.audio);
  return plan;
}

playbackPlan generatedPlaybackPlan(const Planning& p, std::string_view method,
                                   const playbackTranscodingProfile& profile) {
  // Serves both the video copy and the transcode; the method decides whether the video codec and
  // bitrate are those of the source or of the encoder. The profile should have passed
  // supportedTranscodingProfile.
  const auto& req = p.input.request;
  playbackPlan plan = planBase(p);
  plan.playMethod = std::string(method);
  plan.protocol = defaultProtocol(profile.protocol, p.mediaType);
  plan.generated = true;
  // A generated plan can be seeked only over HLS; a single HTTP stream made on the fly is reported
  // as not seekable.
  plan.seekable = plan.protocol == kProtocolHLS;
  plan.durationSec = p.source.durationSec;
  plan.url = "/playback/" + escapeUnreservedSegment(plan.entityId) + "/" +
             escapeUnreservedSegment(plan.playSessionId) + "/";
  const std::string outContainer = media::normalizeContainer(profile.container, "");
  // The path ends in "master.m3u8" for HLS, or in a name such as "stream.mp3" taken from the
  // profile's container for HTTP.
  if (plan.protocol == kProtocolHLS) {
    plan.url += "master.m3u8";
  } else {
    plan.url += escapeUnreservedSegment("stream." + (outContainer.empty() ? "aac" : outContainer));
  }

  // The limit only lowers a known height: a 2160-row source under 1080 becomes 1080, while a
  // 720-row source stays 720 and is not scaled up. An unknown height takes the limit itself.
  int64_t height = p.video != nullptr ? p.video->height : 0;
  const int64_t limit = effectiveHeightLimit(req, p.input.grant);
  if (limit > 0 && (height == 0 || height > limit)) height = limit;

  if (p.input.externalAudio) {
    const auto& track = *p.input.externalAudio;
    playbackMediaStream entry;
    // The track is not a stream of the file, so it gets -1, which keeps it apart from real stream
    // indexes.
    entry.index = -1;
    entry.type = std::string(kMediaAudio);
    entry.codec = media::normalizeCodec(track.codec);
    entry.language = track.language;
    entry.title = track.title;
    entry.channels = track.channels;
    entry.isDefault = track.isDefault;
    // Added to the plan's own copy of the source, leaving the Planning record as it was.
    plan.source.streams.push_back(entry);
    plan.externalAudio = entry;
    plan.externalAudioUri = track.uri;
  }

  // A video output carries audio only when a source audio stream or an
  // external track goes into it; without one the HLS run maps no audio, and
  // an output that still named an audio codec would make a player wait for
  // an audio track the segments do not have. A generated audio plan always
  // has its audio, even when the file's streams are not known.
  const bool hasAudio =
      p.audio != nullptr || p.input.externalAudio.has_value() || p.mediaType != kMediaVideo;

  int64_t channels = p.audio != nullptr ? p.audio->channels : 0;
  // Six channels under a maximum of 2 become 2, stereo under a maximum of 6 stays 2, and an
  // unknown count of 0 takes the maximum.
  if (hasAudio && profile.maxAudioChannels > 0 &&
      (channels == 0 || channels > profile.maxAudioChannels)) {
    channels = profile.maxAudioChannels;
  }

  std::string videoCodec;
  // A copy keeps the source codec, which may be HEVC. Audio plans match neither branch and name no
  // video codec.
  if (method == kDirectStream && p.video != nullptr) {
    videoCodec = media::normalizeCodec(p.video->codec);
  } else if (p.mediaType == kMediaVideo) {
    videoCodec = std::string(kTranscodeVideoCodec);
  }

  int64_t videoBitrate = 0;
  if (p.video != nullptr) {
    // Uses the height after limiting, so that step must come first: a 2160-row source limited to
    // 1080 is given 6000000, not 16000000.
    videoBitrate = method == kDirectStream ? p.video->bitrate : bitrateForVideoQuality(height);
  }
  // A request cap of 4000000 lowers a transcode's 6000000 to 4000000. For a copied video this only
  // fills in an unknown bitrate, because a source above the cap has already been sent to a
  // transcode.
  if (req.maxBitrate > 0 && (videoBitrate == 0 || videoBitrate > req.maxBitrate)) {
    videoBitrate = req.maxBitrate;
  }

  const std::string outAudio = firstProfileCodec(profile.audioCodec);
  int64_t audioBitrate = 0;
  if (p.audio != nullptr) {
    audioBitrate = p.audio->bitrate;
    // The source bitrate holds only if the audio already has the output codec and its channels
    // fit. Stereo AAC at 128000 stays so, but six-channel AAC under a maximum of 2 is reported at
    // kConvertedAudioBitrate.
    if (media::normalizeCodec(p.audio->codec) != outAudio ||
        (profile.maxAudioChannels > 0 && profile.maxAudioChannels < p.audio->channels)) {
      audioBitrate = kConvertedAudioBitrate;
    }
  }

  plan.output.container = outContainer;
  plan.output.videoCodec = videoCodec;
  plan.output.audioCodec = hasAudio ? outAudio : std::string();
  plan.output.height = height;
  plan.output.videoBitrate = videoBitrate;
  plan.output.audioBitrate = audioBitrate;
  plan.output.audioChannels = channels;
  return plan;
}

// Whether the device cannot decode the video stream itself: among the
// direct-play profiles of the media type that take the stream's codec, none
// takes its profile and bit depth. A profile for another codec says nothing
// about this stream (an HEVC row's "main 10" does not refuse an H.264 "high"
// stream), so when no profile takes the codec the answer is false and the
// transcoding profile's codec list decides.
bool videoUndecodable(const Planning& p) {
  if (p.video == nullptr) return false;
  const auto& device = p.input.request.deviceProfile;
  bool takesCodec = false;
  for (const auto& profile : device.directPlayProfiles) {
    // A profile with no codec list takes every codec, so it counts here: one with a maximum depth
    // of 8 marks a 10-bit stream as undecodable unless another profile accepts it.
    if (profile.mediaType != p.mediaType ||
        !codecListContains(profile.videoCodecs, p.video->codec)) {
      continue;
    }
    takesCodec = true;
    // Container, audio and subtitle are left out because only the two video reasons below matter;
    // any other mismatch in the result is ignored.
    const auto reasons = directProfileMismatchReasons("", p.video, nullptr, nullptr, profile,
                                                      device, p.input.request);
    if (!playbackReasonsContainAny(
            reasons, {"video_profile_not_supported", "video_bit_depth_not_supported"})) {
      // One profile that takes the stream's codec, profile and bit depth is enough, whatever the
      // others refuse.
      return false;
    }
  }
  // False also when no profile took the codec, which is different from a device that takes the
  // codec but refuses this stream.
  return takesCodec;
}

// The first direct-play profile of the media type that fits, or the
// gathered mismatch reasons of every candidate ("direct_profile_missing"
// alone when there was none).
const playbackDirectPlayProfile* matchingDirectPlayProfile(const Planning& p,
                                                           std::string_view container,
                                                           std::vector<playbackReason>& mismatch) {
  const auto& device = p.input.request.deviceProfile;
  bool candidate = false;
  for (const auto& profile : device.directPlayProfiles) {
    if (profile.mediaType != p.mediaType) continue;
    candidate = true;
    // Each candidate is judged in full, so when none fits the caller can report what every one of
    // them objected to.
    auto reasons = directProfileMismatchReasons(container, p.video, p.audio, p.subtitle, profile,
                                                device, p.input.request);
    if (reasons.empty()) {
      // Objections from earlier profiles no longer matter once one fits, and must not reach the
      // plan's reasons.
      mismatch.clear();
      return &profile;
    }
    appendReasonsUnique(mismatch, reasons);
  }
  if (!candidate) mismatch = {playbackReason{"direct_profile_missing", ""}};
  return nullptr;
}

}  // namespace

const core::FileStream* firstStream(const std::vector<core::FileStream>& streams,
                                    std::string_view type) {
  for (const auto& s : streams) {
    if (s.streamType != type) continue;
    // Without this, cover art in a music file would be taken for its video, and buildPlaybackPlan
    // would treat the file as video media.
    if (type == kMediaVideo && attachedPicture(s)) continue;
    return &s;
  }
  return nullptr;
}

base::Result<const core::FileStream*> selectPlaybackStream(
    const std::vector<core::FileStream>& streams, std::string_view type,
    std::optional<int64_t> requested) {
  const core::FileStream* first = nullptr;
  for (const auto& s : streams) {
    if (s.streamType != type) continue;
    // A requested index ignores the default flag and must match in type as well: asking for audio
    // stream 2 when stream 2 is a subtitle ends in the error below.
    if (requested) {
      if (s.streamIndex == *requested) return &s;
      continue;
    }
    if (media::streamDispositionFlag("default", s)) return &s;
    // Only a fallback: the scan goes on, since a later stream may be marked default.
    if (first == nullptr) first = &s;
  }
  if (requested) return base::errorf("{} stream {} not found", type, *requested);
  // Having no stream of the type is a success with a null pointer, so callers must test the
  // pointer as well as the result.
  return first;
}

std::vector<playbackReason> directProfileMismatchReasons(
    std::string_view container, const core::FileStream* video, const core::FileStream* audio,
    const core::FileStream* subtitle, const playbackDirectPlayProfile& profile,
    const playbackDeviceProfile& device, const playbackPlanRequest& request) {
  std::vector<playbackReason> out;
  // No check returns early, so one call lists every objection. videoUndecodable looks for two of
  // these codes by their text, so renaming them here means changing it there.
  auto add = [&out](std::string code, std::string detail = {}) {
    out.push_back(playbackReason{std::move(code), std::move(detail)});
  };
  if (!stringListContains(profile.containers, container)) {
    add("container_not_supported", std::string(container));
  }
  if (video != nullptr && !codecListContains(profile.videoCodecs, video->codec)) {
    add("video_codec_not_supported", media::normalizeCodec(video->codec));
  }
  // A mismatch needs both sides to speak: a stream without a profile name, or a device profile
  // without a list, raises no objection.
  if (video != nullptr && !base::TrimSpace(video->profile).empty() &&
      !profile.videoProfiles.empty() &&
      !normalizedStringListContains(profile.videoProfiles, video->profile)) {
    add("video_profile_not_supported", lowerTrim(video->profile));
  }
  // A maximum of 8 refuses a 10-bit stream with detail "10", while a depth of 0 in the stream
  // passes.
  if (video != nullptr && profile.maxVideoBitDepth > 0 &&
      profile.maxVideoBitDepth < video->bitDepth) {
    add("video_bit_depth_not_supported", std::to_string(video->bitDepth));
  }
  if (audio != nullptr && !codecListContains(profile.audioCodecs, audio->codec)) {
    add("audio_codec_not_supported", media::normalizeCodec(audio->codec));
  }
  if (audio != nullptr && profile.maxAudioChannels > 0 &&
      profile.maxAudioChannels < audio->channels) {
    add("audio_channels_not_supported", std::to_string(audio->channels));
  }
  if (video != nullptr && profile.maxWidth > 0 && profile.maxWidth < video->width) {
    add("video_width_not_supported");
  }
  if (video != nullptr && profile.maxHeight > 0 && profile.maxHeight < video->height) {
    add("video_height_not_supported");
  }
  if (video != nullptr && profile.maxBitrate > 0 && profile.maxBitrate < video->bitrate) {
    add("video_bitrate_not_supported");
  }
  // This does not depend on the profile, so an interlaced video fails every candidate and cannot
  // be played directly.
  if (media::isInterlacedPlaybackStream(video)) add("interlaced_video");
  // Any explicit choice counts, even of the stream that would have been picked anyway, because the
  // device cannot switch tracks within the file itself.
  if (request.audioStreamIndex && !device.supportsAudioStreamSelection) {
    add("audio_stream_selection_requires_packaging");
  }
  if (subtitleNeedsBurnIn(subtitle, device)) add("subtitle_not_direct_playable");
  // The grant's limit is left out on purpose of this list; buildPlaybackPlan tests it separately
  // and gives it its own reason.
  if (videoExceedsRequestLimits(video, request)) add("requested_quality_limit");
  return out;
}

bool supportedTranscodingProfile(const playbackTranscodingProfile& profile) {
  const std::string protocol = defaultProtocol(profile.protocol, profile.mediaType);
  const std::string container = media::normalizeContainer(profile.container, "");
  const std::string audio = firstProfileCodec(profile.audioCodec);
  if (profile.mediaType == kMediaAudio) {
    // Container and first audio codec must agree: an mp3 container with "mp3,aac" is accepted, but
    // with "aac,mp3" it is not.
    return protocol == kProtocolHTTP &&
           ((container == "aac" && audio == "aac") || (container == "mp3" && audio == "mp3"));
  }
  if (profile.mediaType == kMediaVideo) {
    // HEVC is enough here although no encode produces it, because an HEVC source can still be
    // copied into the segments.
    return protocol == kProtocolHLS && container == "mp4" && audio == "aac" &&
           (profileCodecContains(profile.videoCodec, "h264") ||
            profileCodecContains(profile.videoCodec, "hevc"));
  }
  return false;
}

int64_t bitrateForVideoQuality(int64_t height) {
  // The steps run from high to low and the first match wins, so their order matters. A height
  // between steps takes the lower one: 800 rows give 3500000.
  if (height >= 2160) return 16000000;
  if (height >= 1440) return 10000000;
  if (height >= 1080) return 6000000;
  if (height >= 720) return 3500000;
  if (height >= 480) return 1600000;
  if (height >= 360) return 900000;
  if (height >= 1) return 600000;
  return 0;
}

std::string newPlaySessionID() {
  std::string b = base::RandomBytes(16);
  // Sets the high four bits to 4, the UUID version for random identifiers: 0xff becomes 0x4f.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  // Sets the top two bits to 10, the standard UUID variant, so this digit is 8, 9, a or b: 0xff
  // becomes 0xbf.
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  const std::string hex = base::HexLower(reinterpret_cast<const uint8_t*>(b.data()), b.size());
  // The 16 bytes give 32 hex digits, cut into groups of 8, 4, 4, 4 and 12.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

base::Result<playbackPlan> buildPlaybackPlan(const playbackPlanInput& input) {
  const auto& req = input.request;
  const auto& device = req.deviceProfile;
  // A device needs only one of the two lists; lacking direct-play profiles, it can still receive a
  // generated stream.
  if (device.directPlayProfiles.empty() && device.transcodingProfiles.empty()) {
    return kErrNoPlaybackCapabilities;
  }
  Planning p{.input = input};
  p.playSessionId = input.playSessionId.empty() ? newPlaySessionID() : input.playSessionId;
  if (req.startPositionSec < 0) return base::errorf("startPositionSec must be non-negative");

  const auto& streams = input.streams;
  p.video = firstStream(streams, kMediaVideo);
  // The entity or file alone can mark the media as video, which matters when the stream list is
  // empty and no video stream can be found.
  p.mediaType = std::string(media::isVideoStreamEntity(input.entity, input.file) || p.video != nullptr
                                ? kMediaVideo
                                : kMediaAudio);
  const std::string container = media::normalizeContainer(input.file.extension, "");
  // Resolved even when an external track will replace it, so a wrong audio index fails the request
  // in both cases.
  auto audio = selectPlaybackStream(streams, kMediaAudio, req.audioStreamIndex);
  if (!audio) return audio.error();
  p.audio = *audio;
  if (req.subtitleStreamIndex) {
    auto subtitle = selectPlaybackStream(streams, "subtitle", req.subtitleStreamIndex);
    if (!subtitle) return subtitle.error();
    p.subtitle = *subtitle;
  }
  // An empty list means the streams are unknown and planning goes on; a list that holds no usable
  // video, such as one with only cover art, is an error.
  if (p.mediaType == kMediaVideo && p.video == nullptr && !streams.empty()) {
    return base::errorf("video entity has no video stream");
  }
  p.durationSec = input.durationSec > 0 ? input.durationSec : media::durationFromStreams(streams);
  p.source = playbackSourceInfo(streams, p.durationSec, input.file);
  if (p.video != nullptr) p.selection.videoStreamIndex = p.video->streamIndex;
  if (input.externalAudio) {
    p.selection.audioTrackId = input.externalAudio->id;
    // Clearing the pointer keeps the embedded audio out of the profile checks and out of the
    // output's codec, channel and bitrate figures.
    p.audio = nullptr;
  } else if (p.audio != nullptr) {
    p.selection.audioStreamIndex = p.audio->streamIndex;
  }
  if (p.subtitle != nullptr) p.selection.subtitleStreamIndex = p.subtitle->streamIndex;

  const bool allowDirectPlay = playbackAllowed(req.allowDirectPlay);
  const bool allowDirectStream = playbackAllowed(req.allowDirectStream);
  const bool allowTranscode = playbackAllowed(req.allowTranscode);

  if (input.externalAudio) appendReasonUnique(p.reasons, "external_audio_requires_packaging");
  if (!allowDirectPlay) appendReasonUnique(p.reasons, "direct_play_disabled");
  // With no streams, the codec, size and bitrate checks have nothing to compare, so a direct match
  // rests mainly on the container.
  if (streams.empty()) {
    appendReasonUnique(p.reasons, "stream_metadata_missing",
                       "using a conservative container-only direct-play check");
  }

  std::vector<playbackReason> mismatch;
  const auto* direct = matchingDirectPlayProfile(p, container, mismatch);
  // A fitting profile is not sufficient: an external track must be packaged with the video, and
  // the grant's ceiling is not part of the profile check.
  if (allowDirectPlay && direct != nullptr && !input.externalAudio &&
      !videoExceedsGrantLimit(p.video, input.grant)) {
    appendReasonUnique(p.reasons, "direct_profile_match");
    return directPlayPlan(p, container);
  }
  // When direct play was switched off by the request, the profiles' objections did not decide
  // anything and are left out.
  if (allowDirectPlay) appendReasonsUnique(p.reasons, mismatch);

  const auto* profile = firstTranscodingProfile(p.mediaType, device);
  if (profile == nullptr) {
    // Wrapping adds the detail while keeping kErrNoPlaybackMethod as the underlying error.
    return base::wrapf(kErrNoPlaybackMethod, "{}: no generated-delivery profile",
                       kErrNoPlaybackMethod.message());
  }
  // The grant's switch covers all generated delivery, including a plain video copy, whereas the
  // request's allowTranscode is tested only where an encode is needed.
  if (!input.grant.allowTranscode) return kErrTranscodeForbidden;

  if (p.mediaType == kMediaAudio) {
    // Generated audio is always treated as a transcode, so allowDirectStream plays no part for it.
    if (!allowTranscode) return kErrNoPlaybackMethod;
    appendReasonUnique(p.reasons, "audio_conversion_required");
    return generatedPlaybackPlan(p, kTranscode, *profile);
  }

  const bool codecFits = p.video != nullptr && profileCodecContains(profile->videoCodec, p.video->codec);
  // Any of these rules out copying, since each needs new pictures or the device cannot decode the
  // existing ones. An unknown video stream is encoded too, as nothing shows that it could be
  // copied.
  bool needsTranscode = p.video == nullptr || media::isInterlacedPlaybackStream(p.video) ||
                        videoExceedsLimits(p.video, req, input.grant) || videoUndecodable(p);
  if (subtitleNeedsBurnIn(p.subtitle, device)) {
    appendReasonUnique(p.reasons, "subtitle_burn_in",
                       fmt::format("subtitle stream {} requires burn-in", p.subtitle->streamIndex));
    needsTranscode = true;
  }
  // These may already be present from the direct-play mismatches, in which case the unique append
  // drops them; with direct play switched off, this is where they first appear.
  if (media::isInterlacedPlaybackStream(p.video)) appendReasonUnique(p.reasons, "interlaced_video");
  if (videoExceedsRequestLimits(p.video, req)) appendReasonUnique(p.reasons, "requested_quality_limit");
  if (videoExceedsGrantLimit(p.video, input.grant)) appendReasonUnique(p.reasons, "grant_quality_limit");

  if (allowDirectStream && codecFits && !needsTranscode) {
    appendReasonUnique(p.reasons, "video_stream_copy");
    const std::string outAudio = firstProfileCodec(profile->audioCodec);
    // Copying the video does not mean copying the audio: an AC-3 track still becomes AAC, and the
    // reason says so.
    if (p.audio != nullptr && media::normalizeCodec(p.audio->codec) != outAudio) {
      appendReasonUnique(p.reasons, "audio_conversion_required",
                         fmt::format("{} to {}", media::normalizeCodec(p.audio->codec), outAudio));
    }
    return generatedPlaybackPlan(p, kDirectStream, *profile);
  }
  // Given only when copying was permitted and the codec stood in the way; otherwise the switch
  // itself is the reason.
  if (allowDirectStream && p.video != nullptr && !codecFits) {
    appendReasonUnique(p.reasons, "video_codec_conversion_required",
                       media::normalizeCodec(p.video->codec));
  }
  if (!allowDirectStream) appendReasonUnique(p.reasons, "direct_stream_disabled");
  // Tested only after copying has been ruled out, so a request that forbids transcoding can still
  // get a direct stream.
  if (!allowTranscode) return kErrNoPlaybackMethod;
  // A transcode is encoded as H.264: only a profile that takes H.264 can
  // receive it (one that lists only HEVC serves direct streams alone).
  const auto* target = firstTranscodingProfile(p.mediaType, device, true);
  if (target == nullptr) {
    return base::wrapf(kErrNoPlaybackMethod, "{}: no generated-delivery profile",
                       kErrNoPlaybackMethod.message());
  }
  // Must come before the call below, which copies the reasons. The target may be a different
  // profile from the one tested for copying, for example when an HEVC-only profile comes first and
  // an H.264 one second.
  appendReasonUnique(p.reasons, "video_transcode_required");
  return generatedPlaybackPlan(p, kTranscode, *target);
}

}  // namespace orvane::playback
