// JSON forms of the playback request and plan.
#include "playback/plan.h"

#include <cmath>
#include <initializer_list>

namespace orvane::playback {
namespace {

// An error naming the first member of obj that is not in members.
base::Error refuseUnknown(const base::JsonObject& obj,
                          std::initializer_list<std::string_view> members) {
  // Names are compared exactly, so {"maxwidth": 1920} fails with "json: unknown member maxwidth"
  // although "maxWidth" is listed. An empty object passes.
  for (const auto& m : obj) {
    bool known = false;
    for (auto name : members) known = known || name == std::string_view(m.key());
    if (!known) return base::errorf("json: unknown member {}", std::string_view(m.key()));
  }
  // A default-constructed Error means success throughout this file, and callers test it with a
  // plain if.
  return {};
}

// The common first step of the readers below: it checks the kind and then the member names, before
// any field of the output is touched. The result points into v and owns nothing, so v must outlive
// its use.
base::Result<const base::JsonObject*> objectOf(const base::JsonValue& v,
                                               std::initializer_list<std::string_view> members) {
  if (!v.is_object()) return base::errorf("json: not an object");
  if (auto err = refuseUnknown(v.get_object(), members)) return err;
  return &v.get_object();
}

// Treats an absent member and one set to null alike, both as nullptr, so the optional readers
// below need a single test.
const base::JsonValue* member(const base::JsonObject& obj, std::string_view key) {
  auto it = obj.find(boost::json::string_view(key.data(), key.size()));
  if (it == obj.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

// Tells "not given" from 0: an absent or null member leaves out as it was, while
// "audioStreamIndex": 0 sets it to 0. The value is read into a local first, so a failed read does
// not change out either.
base::Error readOptionalInt(const base::JsonObject& obj, std::string_view key,
                            std::optional<int64_t>& out) {
  if (member(obj, key) == nullptr) return {};
  int64_t v = 0;
  if (auto err = base::ReadMember(obj, key, v)) return err;
  out = v;
  return {};
}

// The same scheme for switches. The difference between absent and false matters here, because an
// absent allow switch counts as true: "allowTranscode": false must arrive as a set optional
// holding false, while null leaves it unset.
base::Error readOptionalBool(const base::JsonObject& obj, std::string_view key,
                             std::optional<bool>& out) {
  if (member(obj, key) == nullptr) return {};
  bool v = false;
  if (auto err = base::ReadMember(obj, key, v)) return err;
  out = v;
  return {};
}

// The first error of a list of reads.
base::Error firstError(std::initializer_list<base::Error> errs) {
  // The errors in the list are already computed when this runs. A braced list evaluates its
  // elements from left to right, so the error returned is that of the first failing read in the
  // order written, but the reads after it have run as well and may have filled their fields.
  for (const auto& err : errs) {
    if (err) return err;
  }
  return {};
}

}  // namespace

// The order of the calls is the order of the members in the output, here and in the writers below.
// A limit of 0 means no limit and an empty list no restriction, so leaving them out loses nothing;
// mediaType is written even when empty.
void WriteJSON(base::JsonWriter& w, const playbackDirectPlayProfile& v) {
  w.BeginObject();
  w.Member("mediaType", v.mediaType);
  w.MemberOmitEmpty("containers", v.containers);
  w.MemberOmitEmpty("videoCodecs", v.videoCodecs);
  w.MemberOmitEmpty("videoProfiles", v.videoProfiles);
  w.MemberOmitEmpty("maxVideoBitDepth", v.maxVideoBitDepth);
  w.MemberOmitEmpty("audioCodecs", v.audioCodecs);
  w.MemberOmitEmpty("maxAudioChannels", v.maxAudioChannels);
  w.MemberOmitEmpty("maxWidth", v.maxWidth);
  w.MemberOmitEmpty("maxHeight", v.maxHeight);
  w.MemberOmitEmpty("maxBitrate", v.maxBitrate);
  w.EndObject();
}

// The protocol is written as it stands, even when empty; the default an empty one implies is not
// filled in here.
void WriteJSON(base::JsonWriter& w, const playbackTranscodingProfile& v) {
  w.BeginObject();
  w.Member("mediaType", v.mediaType);
  w.Member("protocol", v.protocol);
  w.Member("container", v.container);
  w.MemberOmitEmpty("videoCodec", v.videoCodec);
  w.MemberOmitEmpty("audioCodec", v.audioCodec);
  w.MemberOmitEmpty("maxAudioChannels", v.maxAudioChannels);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const playbackSubtitleProfile& v) {
  w.BeginObject();
  w.Member("codec", v.codec);
  w.Member("method", v.method);
  w.EndObject();
}

// Each member may be left out, so a profile with nothing set is written as {}.
void WriteJSON(base::JsonWriter& w, const playbackDeviceProfile& v) {
  w.BeginObject();
  w.MemberOmitEmpty("id", v.id);
  w.MemberOmitEmpty("directPlayProfiles", v.directPlayProfiles);
  w.MemberOmitEmpty("transcodingProfiles", v.transcodingProfiles);
  w.MemberOmitEmpty("subtitleProfiles", v.subtitleProfiles);
  w.MemberOmitEmpty("supportsAudioStreamSelection", v.supportsAudioStreamSelection);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const playbackPlanRequest& v) {
  w.BeginObject();
  w.MemberOmitEmpty("deviceId", v.deviceId);
  // Written even when the profile is empty, in which case it appears as {}.
  w.Member("deviceProfile", v.deviceProfile);
  w.MemberOmitEmpty("fileId", v.fileId);
  w.MemberOmitEmpty("startPositionSec", v.startPositionSec);
  w.MemberOmitEmpty("audioStreamIndex", v.audioStreamIndex);
  w.MemberOmitEmpty("audioTrackId", v.audioTrackId);
  w.MemberOmitEmpty("subtitleStreamIndex", v.subtitleStreamIndex);
  w.MemberOmitEmpty("maxHeight", v.maxHeight);
  w.MemberOmitEmpty("maxBitrate", v.maxBitrate);
  w.MemberOmitEmpty("allowDirectPlay", v.allowDirectPlay);
  w.MemberOmitEmpty("allowDirectStream", v.allowDirectStream);
  w.MemberOmitEmpty("allowTranscode", v.allowTranscode);
  w.EndObject();
}

// A selection without any stream or track comes out as {}, which the plan still writes under
// "selection".
void WriteJSON(base::JsonWriter& w, const playbackSelection& v) {
  w.BeginObject();
  w.MemberOmitEmpty("videoStreamIndex", v.videoStreamIndex);
  w.MemberOmitEmpty("audioStreamIndex", v.audioStreamIndex);
  w.MemberOmitEmpty("subtitleStreamIndex", v.subtitleStreamIndex);
  w.MemberOmitEmpty("audioTrackId", v.audioTrackId);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const playbackMediaStream& v) {
  w.BeginObject();
  // Index 0 is an ordinary stream index, so it must not be dropped as an empty value; a client
  // needs it to match the stream with the selection.
  w.Member("index", v.index);
  w.Member("type", v.type);
  w.MemberOmitEmpty("codec", v.codec);
  w.MemberOmitEmpty("profile", v.profile);
  w.MemberOmitEmpty("language", v.language);
  w.MemberOmitEmpty("title", v.title);
  w.MemberOmitEmpty("durationMs", v.durationMs);
  w.MemberOmitEmpty("bitrate", v.bitrate);
  w.MemberOmitEmpty("sampleRate", v.sampleRate);
  w.MemberOmitEmpty("bitDepth", v.bitDepth);
  w.MemberOmitEmpty("channels", v.channels);
  w.MemberOmitEmpty("channelLayout", v.channelLayout);
  w.MemberOmitEmpty("width", v.width);
  w.MemberOmitEmpty("height", v.height);
  w.MemberOmitEmpty("frameRate", v.frameRate);
  w.MemberOmitEmpty("pixelFormat", v.pixelFormat);
  w.MemberOmitEmpty("interlaced", v.interlaced);
  // The field cannot share the JSON name, because default is a C++ keyword.
  w.MemberOmitEmpty("default", v.isDefault);
  w.MemberOmitEmpty("forced", v.forced);
  w.EndObject();
}

// Each member is optional, so a file about which nothing is known still gives an object, namely
// {}.
void WriteJSON(base::JsonWriter& w, const playbackMediaInfo& v) {
  w.BeginObject();
  w.MemberOmitEmpty("container", v.container);
  w.MemberOmitEmpty("durationSec", v.durationSec);
  w.MemberOmitEmpty("size", v.size);
  w.MemberOmitEmpty("streams", v.streams);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const playbackOutputInfo& v) {
  w.BeginObject();
  w.MemberOmitEmpty("container", v.container);
  w.MemberOmitEmpty("videoCodec", v.videoCodec);
  w.MemberOmitEmpty("audioCodec", v.audioCodec);
  w.MemberOmitEmpty("height", v.height);
  w.MemberOmitEmpty("videoBitrate", v.videoBitrate);
  w.MemberOmitEmpty("audioBitrate", v.audioBitrate);
  w.MemberOmitEmpty("audioChannels", v.audioChannels);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const playbackReason& v) {
  w.BeginObject();
  w.Member("code", v.code);
  w.MemberOmitEmpty("detail", v.detail);
  w.EndObject();
}

// The external audio fields of the plan have no call here on purpose of the model: they are for
// the transcoders and must stay out of the answer to the client. Any field added to the struct
// likewise stays unwritten until it gets a line here.
void WriteJSON(base::JsonWriter& w, const playbackPlan& v) {
  w.BeginObject();
  w.Member("playSessionId", v.playSessionId);
  w.Member("entityId", v.entityId);
  w.Member("fileId", v.fileId);
  w.MemberOmitEmpty("deviceId", v.deviceId);
  w.MemberOmitEmpty("deviceProfileId", v.deviceProfileId);
  w.Member("mediaType", v.mediaType);
  w.Member("playMethod", v.playMethod);
  w.Member("protocol", v.protocol);
  w.Member("url", v.url);
  // These two flags are written even when false, unlike the flags of a media stream, so a client
  // finds them in every plan.
  w.Member("seekable", v.seekable);
  w.Member("generated", v.generated);
  w.MemberOmitEmpty("startPositionSec", v.startPositionSec);
  w.MemberOmitEmpty("durationSec", v.durationSec);
  w.Member("selection", v.selection);
  w.Member("source", v.source);
  w.Member("output", v.output);
  // Uses the array writer so that a plan without reasons holds an empty list instead of lacking
  // the member.
  w.MemberArray("reasons", v.reasons);
  w.EndObject();
}

// A member name appears twice in each reader, once in the list of known names and once in its
// read, and the two must be kept in step. A name missing from the list makes requests that use it
// fail; a name without a read would be accepted and silently ignored.
base::Error ReadJSON(const base::JsonValue& v, playbackDirectPlayProfile& out) {
  auto obj = objectOf(v, {"mediaType", "containers", "videoCodecs", "videoProfiles",
                          "maxVideoBitDepth", "audioCodecs", "maxAudioChannels", "maxWidth",
                          "maxHeight", "maxBitrate"});
  if (!obj) return obj.error();
  // The first star opens the Result and the second follows the pointer in it, so o is a reference
  // into v and not a copy. It is valid just because the error case has returned above.
  const auto& o = **obj;
  return firstError({base::ReadMember(o, "mediaType", out.mediaType),
                     base::ReadMember(o, "containers", out.containers),
                     base::ReadMember(o, "videoCodecs", out.videoCodecs),
                     base::ReadMember(o, "videoProfiles", out.videoProfiles),
                     base::ReadMember(o, "maxVideoBitDepth", out.maxVideoBitDepth),
                     base::ReadMember(o, "audioCodecs", out.audioCodecs),
                     base::ReadMember(o, "maxAudioChannels", out.maxAudioChannels),
                     base::ReadMember(o, "maxWidth", out.maxWidth),
                     base::ReadMember(o, "maxHeight", out.maxHeight),
                     base::ReadMember(o, "maxBitrate", out.maxBitrate)});
}

// Checks names and kinds, not meaning: protocol, container and the codec lists are taken as any
// text, and a comma-separated list stays one string.
base::Error ReadJSON(const base::JsonValue& v, playbackTranscodingProfile& out) {
  auto obj = objectOf(v, {"mediaType", "protocol", "container", "videoCodec", "audioCodec",
                          "maxAudioChannels"});
  if (!obj) return obj.error();
  const auto& o = **obj;
  return firstError({base::ReadMember(o, "mediaType", out.mediaType),
                     base::ReadMember(o, "protocol", out.protocol),
                     base::ReadMember(o, "container", out.container),
                     base::ReadMember(o, "videoCodec", out.videoCodec),
                     base::ReadMember(o, "audioCodec", out.audioCodec),
                     base::ReadMember(o, "maxAudioChannels", out.maxAudioChannels)});
}

// Any method text is accepted here, including ones other than "embed"; an unusual method is no
// decoding error.
base::Error ReadJSON(const base::JsonValue& v, playbackSubtitleProfile& out) {
  auto obj = objectOf(v, {"codec", "method"});
  if (!obj) return obj.error();
  const auto& o = **obj;
  return firstError(
      {base::ReadMember(o, "codec", out.codec), base::ReadMember(o, "method", out.method)});
}

// The three lists hold records with readers of their own above, so a misspelt member inside one
// profile fails the whole device profile instead of being skipped.
base::Error ReadJSON(const base::JsonValue& v, playbackDeviceProfile& out) {
  auto obj = objectOf(v, {"id", "directPlayProfiles", "transcodingProfiles", "subtitleProfiles",
                          "supportsAudioStreamSelection"});
  if (!obj) return obj.error();
  const auto& o = **obj;
  return firstError(
      {base::ReadMember(o, "id", out.id),
       base::ReadMemberList(o, "directPlayProfiles", out.directPlayProfiles),
       base::ReadMemberList(o, "transcodingProfiles", out.transcodingProfiles),
       base::ReadMemberList(o, "subtitleProfiles", out.subtitleProfiles),
       base::ReadMember(o, "supportsAudioStreamSelection", out.supportsAudioStreamSelection)});
}

// The one reader here that takes null for a record. It then succeeds without touching out, so out
// has to be a fresh record if null is to mean the empty request; DecodePlanRequest passes one.
// Other kinds, such as an array or a text, fail with "json: not an object".
base::Error ReadJSON(const base::JsonValue& v, playbackPlanRequest& out) {
  if (v.is_null()) return {};
  auto obj = objectOf(v, {"deviceId", "deviceProfile", "fileId", "startPositionSec",
                          "audioStreamIndex", "audioTrackId", "subtitleStreamIndex", "maxHeight",
                          "maxBitrate", "allowDirectPlay", "allowDirectStream", "allowTranscode"});
  if (!obj) return obj.error();
  const auto& o = **obj;
  // The stream indexes and allow switches go through the optional readers to keep "not given"
  // apart from 0 and false. Fields such as maxHeight need no such care, since 0 already means no
  // limit.
  return firstError({base::ReadMember(o, "deviceId", out.deviceId),
                     base::ReadMemberRecord(o, "deviceProfile", out.deviceProfile),
                     base::ReadMember(o, "fileId", out.fileId),
                     base::ReadMember(o, "startPositionSec", out.startPositionSec),
                     readOptionalInt(o, "audioStreamIndex", out.audioStreamIndex),
                     base::ReadMember(o, "audioTrackId", out.audioTrackId),
                     readOptionalInt(o, "subtitleStreamIndex", out.subtitleStreamIndex),
                     base::ReadMember(o, "maxHeight", out.maxHeight),
                     base::ReadMember(o, "maxBitrate", out.maxBitrate),
                     readOptionalBool(o, "allowDirectPlay", out.allowDirectPlay),
                     readOptionalBool(o, "allowDirectStream", out.allowDirectStream),
                     readOptionalBool(o, "allowTranscode", out.allowTranscode)});
}

// Parses the body, then reads the parsed value into a record. Malformed text ends at the first
// step with the parser's error; well-formed JSON with an unknown member or a wrong kind ends at
// the second.
base::Error DecodePlanRequest(std::string_view body, playbackPlanRequest& out) {
  auto parsed = base::ParseJson(body);
  if (!parsed) return parsed.error();
  // Decoding goes into a local because a failing ReadJSON may leave some fields already filled.
  // With the move below as the last step, out keeps its old content on any error and is replaced
  // as a whole on success, so no values of an earlier request remain.
  playbackPlanRequest req;
  if (auto err = ReadJSON(*parsed, req)) return err;
  out = std::move(req);
  return {};
}

}  // namespace orvane::playback
