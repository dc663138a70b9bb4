#include "playback/decision.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace orvane::playback {
namespace {

using ::testing::ElementsAreArray;

core::FileStream videoStream(int64_t index, std::string codec, int64_t height,
                             int64_t bitrate = 4000000) {
  core::FileStream s;
  s.streamIndex = index;
  s.streamType = "video";
  s.codec = std::move(codec);
  s.width = height * 16 / 9;
  s.height = height;
  s.bitrate = bitrate;
  s.bitDepth = 8;
  s.durationMs = 12000;
  return s;
}

core::FileStream audioStream(int64_t index, std::string codec, int64_t channels = 2,
                             int64_t bitrate = 384000) {
  core::FileStream s;
  s.streamIndex = index;
  s.streamType = "audio";
  s.codec = std::move(codec);
  s.channels = channels;
  s.bitrate = bitrate;
  s.durationMs = 12000;
  return s;
}

core::FileStream subtitleStream(int64_t index, std::string codec) {
  core::FileStream s;
  s.streamIndex = index;
  s.streamType = "subtitle";
  s.codec = std::move(codec);
  return s;
}

playbackDirectPlayProfile directVideo(std::vector<std::string> containers,
                                      std::vector<std::string> video,
                                      std::vector<std::string> audio) {
  playbackDirectPlayProfile p;
  p.mediaType = "video";
  p.containers = std::move(containers);
  p.videoCodecs = std::move(video);
  p.audioCodecs = std::move(audio);
  return p;
}

// A video row of a browser's profile: MP4 or MOV with the codec, its
// profiles and bit depth, and AAC stereo.
playbackDirectPlayProfile browserRow(std::string codec, std::vector<std::string> profiles,
                                     int64_t bitDepth) {
  playbackDirectPlayProfile p = directVideo({"mp4", "mov"}, {std::move(codec)}, {"aac"});
  p.videoProfiles = std::move(profiles);
  p.maxVideoBitDepth = bitDepth;
  p.maxAudioChannels = 2;
  return p;
}

playbackTranscodingProfile hlsProfile(std::string video = "h264") {
  return playbackTranscodingProfile{.mediaType = "video",
                                    .protocol = "hls",
                                    .container = "mp4",
                                    .videoCodec = std::move(video),
                                    .audioCodec = "aac"};
}

core::Entity movie() {
  core::Entity e;
  e.id = "ent1";
  e.type = "movies.movie";
  e.modeId = "movies";
  return e;
}

// An MKV film with H.264 1080p video and AAC stereo audio, a profile that
// plays it directly, and a grant that allows everything.
struct Case {
  core::Entity entity = movie();
  playbackPlanInput in;
  Case() {
    in.playSessionId = "sid1";
    in.file.id = "file1";
    in.file.extension = "mkv";
    in.file.size = 1000;
    in.streams = {videoStream(0, "h264", 1080), audioStream(1, "aac")};
    in.request.deviceProfile.directPlayProfiles = {directVideo({"mkv"}, {"h264"}, {"aac"})};
    in.grant.canPlay = true;
    in.grant.allowTranscode = true;
  }
};

std::vector<playbackReason> R(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<playbackReason> out;
  for (const auto& [code, detail] : list) out.push_back({code, detail});
  return out;
}

struct PlanCase {
  std::string name;
  std::function<void(Case&)> setup;
  std::string method;  // empty: the planning must fail with wantError
  std::vector<playbackReason> reasons;
  std::function<void(const playbackPlan&)> check = nullptr;
  std::string wantError = "";
};

TEST(BuildPlaybackPlan, Decisions) {
  const std::vector<PlanCase> cases = {
      {"direct play of a matching file", [](Case&) {}, "direct_play",
       R({{"direct_profile_match", ""}}),
       [](const playbackPlan& p) {
         EXPECT_EQ(p.url, "/stream/ent1?playSessionId=sid1");
         EXPECT_EQ(p.protocol, "http");
         EXPECT_TRUE(p.seekable);
         EXPECT_FALSE(p.generated);
         EXPECT_EQ(p.output.container, "mkv");
         EXPECT_EQ(p.output.videoCodec, "h264");
         EXPECT_EQ(p.output.audioCodec, "aac");
         EXPECT_EQ(p.output.height, 1080);
         EXPECT_EQ(p.selection.videoStreamIndex, 0);
         EXPECT_EQ(p.selection.audioStreamIndex, 1);
         EXPECT_DOUBLE_EQ(p.durationSec, 12);
       }},
      {"mp4-only device gets a direct stream",
       [](Case& c) {
         c.in.request.deviceProfile.directPlayProfiles = {directVideo({"mp4"}, {"h264"}, {"aac"})};
         c.in.request.deviceProfile.transcodingProfiles = {hlsProfile()};
       },
       "direct_stream", R({{"container_not_supported", "mkv"}, {"video_stream_copy", ""}}),
       [](const playbackPlan& p) {
         EXPECT_EQ(p.protocol, "hls");
         EXPECT_TRUE(p.seekable);
         EXPECT_TRUE(p.generated);
         EXPECT_EQ(p.url, "/playback/ent1/sid1/master.m3u8");
         EXPECT_EQ(p.output.videoCodec, "h264");
         EXPECT_EQ(p.output.videoBitrate, 4000000);  // the source's
         EXPECT_EQ(p.output.audioBitrate, 384000);   // AAC kept
       }},
      {"AC3 audio is converted in a direct stream",
       [](Case& c) {
         c.in.streams[1] = audioStream(1, "ac3", 6);
         c.in.request.deviceProfile.directPlayProfiles = {directVideo({"mp4"}, {"h264"}, {"aac"})};
         c.in.request.deviceProfile.transcodingProfiles = {hlsProfile()};
       },
       "direct_stream",
       R({{"container_not_supported", "mkv"},
          {"audio_codec_not_supported", "ac3"},
          {"video_stream_copy", ""},
          {"audio_conversion_required", "ac3 to aac"}}),
       [](const playbackPlan& p) { EXPECT_EQ(p.output.audioBitrate, 192000); }},
      {"a browser taking H.264 and HEVC in MP4 remuxes an H.264 and AAC film in MKV",
       [](Case& c) {
         c.in.streams[0].profile = "High";
         c.in.request.deviceProfile.directPlayProfiles = {
             browserRow("h264", {"baseline", "constrained baseline", "main", "high"}, 8),
             browserRow("hevc", {"main", "main 10"}, 10)};
         c.in.request.deviceProfile.transcodingProfiles = {hlsProfile("h264,hevc")};
         c.in.request.deviceProfile.transcodingProfiles[0].maxAudioChannels = 2;
       },
       "direct_stream",
       R({{"container_not_supported", "mkv"},
          {"video_codec_not_supported", "h264"},
          {"video_profile_not_supported", "high"},
          {"video_stream_copy", ""}}),
       [](const playbackPlan& p) {
         EXPECT_EQ(p.output.videoCodec, "h264");
         EXPECT_EQ(p.output.audioCodec, "aac");
         EXPECT_EQ(p.output.audioBitrate, 384000);  // AAC kept
       }},
      {"a profile that takes the codec but not the stream's profile still transcodes",
       [](Case& c) {
         c.in.streams[0].profile = "High 4:4:4 Predictive";
         c.in.request.deviceProfile.directPlayProfiles = {
             browserRow("h264", {"main", "high"}, 8), browserRow("hevc", {"main"}, 10)};
         c.in.request.deviceProfile.transcodingProfiles = {hlsProfile("h264,hevc")};
       },
       "transcode",
       R({{"container_not_supported", "mkv"},
          {"video_profile_not_supported", "high 4:4:4 predictive"},
          {"video_codec_not_supported", "h264"},
          {"video_transcode_required", ""}})},
      {"a film without audio gets a direct stream without audio",
       [](Case& c) {
         c.in.streams = {videoStream(0, "h264", 1080)};
         c.in.request.deviceProfile.directPlayProfiles = {directVideo({"mp4"}, {"h264"}, {"aac"})};
         c.in.request.deviceProfile.transcodingProfiles = {hlsProfile()};
         c.in.request.deviceProfile.transcodingProfiles[0].maxAudioChannels = 2;
       },
       "direct_stream", R({{"container_not_supported", "mkv"}, {"video_stream_copy", ""}}),
       [](const playbackPlan& p) {
         EXPECT_FALSE(p.selection.audioStreamIndex);
         EXPECT_EQ(p.output.videoCodec, "h264");
         EXPECT_EQ(p.output.audioCodec, "");
         EXPECT_EQ(p.output.audioChannels, 0);
         EXPECT_EQ(p.output.audioBitrate, 0);
       }},
      {"a film without audio gets a transcode without audio",
       [](Case& c) {
         c.in.streams = {videoStream(0, "h264", 1080)};
         c.in.request.deviceProfile.transcodingProfiles = {hlsProfile()};
         c.in.request.deviceProfile.transcodingProfiles[0].maxAudioChannels = 2;
         c.in.request.maxHeight = 720;
       },
       "transcode",
       R({{"requested_quality_limit", ""}, {"video_transcode_required", ""}}),
       [](const playbackPlan& p) {
         EXPECT_EQ(p.output.videoCodec, "h264");
         EXPECT_EQ(p.output.audioCodec, "");
         EXPECT_EQ(p.output.audioChannels, 0);
       }},
      {"10-bit HEVC over a bit-depth limit is transcoded to H.264",
       [](Case& c) {
         c.in.streams[0] = videoStream(0, "hevc", 1080);
         c.in.streams[0].bitDepth = 10;
         auto dp = directVideo({"mkv"}, {"hevc"}, {"aac"});
         dp.maxVideoBitDepth = 8;
         c.in.request.deviceProfile.directPlayProfiles = {dp};
         c.in.request.deviceProfile.transcodingProfiles = {hlsProfile("hevc,h264")};
       },
       "transcode",
       R({{"video_bit_depth_not_supported", "10"}, {"video_transcode_required", ""}}),
       [](const playbackPlan& p) {
         EXPECT_EQ(p.output.videoCodec, "h264");
         EXPECT_EQ(p.output.videoBitrate, 6000000);
         EXPECT_EQ(p.url, "/playback/ent1/sid1/master.m3u8");
       }},
      {"interlaced video names the reason once",
       [](Case& c) {
         c.in.streams[0].rawJson = base::RawJson{R"({"field_order":"tt"})"};
         c.in.request.deviceProfile.transcodingProfiles = {hlsProfile()};
       },
       "transcode", R({{"interlaced_video", ""}, {"video_transcode_required", ""}})},
      {"direct stream switched off",
       [](Case& c) {
         c.in.request.deviceProfile.directPlayProfiles = {directVideo({"mp4"}, {}, {})};
         c.in.request.deviceProfile.transcodingProfiles = {hlsProfile()};
         c.in.request.allowDirectStream = false;
       },
       "transcode",
       R({{"container_not_supported", "mkv"},
          {"direct_stream_disabled", ""},
          {"video_transcode_required", ""}})},
      {"transcode switched off with nothing else left",
       [](Case& c) {
         c.in.request.deviceProfile.directPlayProfiles = {directVideo({"mp4"}, {}, {})};
         c.in.request.deviceProfile.transcodingProfiles = {hlsProfile("hevc")};
         c.in.request.allowTranscode = false;
       },
       "", {}, nullptr, "no permitted playback method supports this media"},
      {"a grant without transcoding refuses a generated plan",
       [](Case& c) {
         c.in.request.deviceProfile.directPlayProfiles = {directVideo({"mp4"}, {}, {})};
         c.in.request.deviceProfile.transcodingProfiles = {hlsProfile()};
         c.in.grant.allowTranscode = false;
       },
       "", {}, nullptr, "transcoding is not permitted for this library grant"},
      {"a grant without transcoding still plays directly",
       [](Case& c) {
         c.in.request.deviceProfile.transcodingProfiles = {hlsProfile()};
         c.in.grant.allowTranscode = false;
       },
       "direct_play", R({{"direct_profile_match", ""}})},
      {"request and grant limits cap a 2160-row transcode",
       [](Case& c) {
         c.in.streams[0] = videoStream(0, "h264", 2160, 20000000);
         c.in.request.deviceProfile.transcodingProfiles = {hlsProfile()};
         c.in.request.maxHeight = 1080;
         c.in.grant.maxQuality = "720p";
       },
       "transcode",
       R({{"requested_quality_limit", ""},
          {"grant_quality_limit", ""},
          {"video_transcode_required", ""}}),
       [](const playbackPlan& p) {
         EXPECT_EQ(p.output.height, 720);
         EXPECT_EQ(p.output.videoBitrate, 3500000);
       }},
      {"a grant ceiling forbids direct play of a taller picture",
       [](Case& c) {
         c.in.request.deviceProfile.transcodingProfiles = {hlsProfile()};
         c.in.grant.maxQuality = "720";
       },
       "transcode", R({{"grant_quality_limit", ""}, {"video_transcode_required", ""}}),
       [](const playbackPlan& p) { EXPECT_EQ(p.output.height, 720); }},
      {"a request bitrate caps the transcode",
       [](Case& c) {
         c.in.request.deviceProfile.directPlayProfiles = {directVideo({"mp4"}, {}, {})};
         c.in.request.deviceProfile.transcodingProfiles = {hlsProfile()};
         c.in.request.maxBitrate = 2000000;
       },
       "transcode",
       R({{"container_not_supported", "mkv"},
          {"requested_quality_limit", ""},
          {"video_transcode_required", ""}}),
       [](const playbackPlan& p) {
         EXPECT_EQ(p.output.videoBitrate, 2000000);
         EXPECT_EQ(p.output.height, 1080);
       }},
      {"a negative maxHeight is no limit; the grant's still is",
       [](Case& c) {
         c.in.request.deviceProfile.transcodingProfiles = {hlsProfile()};
         c.in.request.maxHeight = -1;
         c.in.grant.maxQuality = " HD ";
       },
       "transcode", R({{"grant_quality_limit", ""}, {"video_transcode_required", ""}}),
       [](const playbackPlan& p) { EXPECT_EQ(p.output.height, 720); }},
      {"FLAC to an MP3 stream",
       [](Case& c) {
         c.entity.type = "music.track";
         c.entity.modeId = "music";
         c.in.file.extension = "flac";
         c.in.streams = {audioStream(0, "flac")};
         c.in.request.deviceProfile.directPlayProfiles = {
             playbackDirectPlayProfile{.mediaType = "audio", .containers = {"mp3"}}};
         c.in.request.deviceProfile.transcodingProfiles = {playbackTranscodingProfile{
             .mediaType = "audio", .protocol = "", .container = "mp3", .audioCodec = "mp3"}};
       },
       "transcode",
       R({{"container_not_supported", "flac"}, {"audio_conversion_required", ""}}),
       [](const playbackPlan& p) {
         EXPECT_EQ(p.mediaType, "audio");
         EXPECT_EQ(p.protocol, "http");
         EXPECT_EQ(p.url, "/playback/ent1/sid1/stream.mp3");
         EXPECT_FALSE(p.seekable);
         EXPECT_EQ(p.output.videoCodec, "");
         EXPECT_EQ(p.output.audioBitrate, 192000);
       }},
      {"an m4a audio profile is not a generated delivery",
       [](Case& c) {
         c.entity.type = "music.track";
         c.entity.modeId = "music";
         c.in.file.extension = "flac";
         c.in.streams = {audioStream(0, "flac")};
         c.in.request.deviceProfile.directPlayProfiles = {};
         c.in.request.deviceProfile.transcodingProfiles = {playbackTranscodingProfile{
             .mediaType = "audio", .protocol = "http", .container = "m4a", .audioCodec = "aac"}};
       },
       "", {}, nullptr,
       "no permitted playback method supports this media: no generated-delivery profile"},
      {"a requested audio stream that does not exist",
       [](Case& c) { c.in.request.audioStreamIndex = 3; }, "", {}, nullptr,
       "audio stream 3 not found"},
      {"a requested subtitle stream that does not exist",
       [](Case& c) { c.in.request.subtitleStreamIndex = 1; }, "", {}, nullptr,
       "subtitle stream 1 not found"},
      {"a negative start position",
       [](Case& c) { c.in.request.startPositionSec = -1; }, "", {}, nullptr,
       "startPositionSec must be non-negative"},
      {"a device with only subtitle profiles",
       [](Case& c) {
         c.in.request.deviceProfile.directPlayProfiles = {};
         c.in.request.deviceProfile.subtitleProfiles = {{"subrip", "external"}};
       },
       "", {}, nullptr, "device profile has no playback capabilities"},
      {"a video entity whose streams hold no video",
       [](Case& c) { c.in.streams = {audioStream(0, "aac")}; }, "", {}, nullptr,
       "video entity has no video stream"},
      {"an attached picture is no video stream",
       [](Case& c) {
         c.entity.type = "music.track";
         c.entity.modeId = "music";
         c.in.file.extension = "mp3";
         auto pic = videoStream(0, "mjpeg", 500);
         pic.disposition = base::RawJson{R"({"attached_pic":1})"};
         c.in.streams = {pic, audioStream(1, "mp3")};
         c.in.request.deviceProfile.directPlayProfiles = {
             playbackDirectPlayProfile{.mediaType = "audio", .audioCodecs = {"mp3"}}};
       },
       "direct_play", R({{"direct_profile_match", ""}}),
       [](const playbackPlan& p) {
         EXPECT_EQ(p.mediaType, "audio");
         EXPECT_FALSE(p.selection.videoStreamIndex.has_value());
         EXPECT_EQ(p.output.videoCodec, "");
       }},
      {"an external audio track is never played directly",
       [](Case& c) {
         c.in.request.deviceProfile.transcodingProfiles = {hlsProfile()};
         VideoAudioTrack track;
         track.id = "sidecar-audio-0";
         track.index = -1;
         track.codec = "AC-3";
         track.language = "de";
         track.channels = 6;
         track.isDefault = true;
         track.external = true;
         track.uri = "file:///m/Movie.de.default.mka";
         c.in.externalAudio = track;
       },
       "direct_stream",
       R({{"external_audio_requires_packaging", ""}, {"video_stream_copy", ""}}),
       [](const playbackPlan& p) {
         EXPECT_EQ(p.selection.audioTrackId, "sidecar-audio-0");
         EXPECT_FALSE(p.selection.audioStreamIndex.has_value());
         ASSERT_FALSE(p.source.streams.empty());
         EXPECT_EQ(p.source.streams.back().index, -1);
         EXPECT_EQ(p.source.streams.back().codec, "ac3");
         ASSERT_TRUE(p.externalAudio.has_value());
         EXPECT_EQ(p.externalAudioUri, "file:///m/Movie.de.default.mka");
       }},
      {"no stream records: a container-only direct play",
       [](Case& c) { c.in.streams.clear(); }, "direct_play",
       R({{"stream_metadata_missing", "using a conservative container-only direct-play check"},
          {"direct_profile_match", ""}}),
       [](const playbackPlan& p) { EXPECT_EQ(p.mediaType, "video"); }},
      {"direct play switched off",
       [](Case& c) {
         c.in.request.deviceProfile.transcodingProfiles = {hlsProfile()};
         c.in.request.allowDirectPlay = false;
       },
       "direct_stream", R({{"direct_play_disabled", ""}, {"video_stream_copy", ""}})},
      {"no direct-play profile of the media type",
       [](Case& c) {
         c.in.request.deviceProfile.directPlayProfiles = {
             playbackDirectPlayProfile{.mediaType = "audio"}};
         c.in.request.deviceProfile.transcodingProfiles = {hlsProfile()};
       },
       "direct_stream", R({{"direct_profile_missing", ""}, {"video_stream_copy", ""}})},
      {"the default audio stream is chosen without a request",
       [](Case& c) {
         auto de = audioStream(2, "ac3", 6);
         de.disposition = base::RawJson{R"({"default":1})"};
         c.in.streams.push_back(de);
         c.in.request.deviceProfile.transcodingProfiles = {hlsProfile()};
       },
       "direct_stream",
       R({{"audio_codec_not_supported", "ac3"},
          {"video_stream_copy", ""},
          {"audio_conversion_required", "ac3 to aac"}}),
       [](const playbackPlan& p) { EXPECT_EQ(p.selection.audioStreamIndex, 2); }},
      {"audio stream selection without device support",
       [](Case& c) {
         c.in.request.audioStreamIndex = 1;
         c.in.request.deviceProfile.transcodingProfiles = {hlsProfile()};
       },
       "direct_stream",
       R({{"audio_stream_selection_requires_packaging", ""}, {"video_stream_copy", ""}})},
      {"mismatches of several profiles are gathered once each",
       [](Case& c) {
         auto a = directVideo({"mp4"}, {"hevc"}, {});
         auto b = directVideo({"mp4"}, {"vp9"}, {});
         b.maxHeight = 720;
         c.in.request.deviceProfile.directPlayProfiles = {a, b};
         c.in.request.deviceProfile.transcodingProfiles = {hlsProfile()};
       },
       "direct_stream",
       R({{"container_not_supported", "mkv"},
          {"video_codec_not_supported", "h264"},
          {"video_height_not_supported", ""},
          {"video_stream_copy", ""}})},

      // Subtitles: only image tracks can block direct play or force a
      // burn-in; text tracks go out as WebVTT.
      {"a selected text subtitle keeps direct play",
       [](Case& c) {
         c.in.streams.push_back(subtitleStream(2, "subrip"));
         c.in.request.subtitleStreamIndex = 2;
       },
       "direct_play", R({{"direct_profile_match", ""}}),
       [](const playbackPlan& p) { EXPECT_EQ(p.selection.subtitleStreamIndex, 2); }},
      {"a selected text subtitle keeps a direct stream",
       [](Case& c) {
         c.in.streams.push_back(subtitleStream(2, "ass"));
         c.in.request.subtitleStreamIndex = 2;
         c.in.request.deviceProfile.directPlayProfiles = {directVideo({"mp4"}, {}, {})};
         c.in.request.deviceProfile.transcodingProfiles = {hlsProfile()};
       },
       "direct_stream", R({{"container_not_supported", "mkv"}, {"video_stream_copy", ""}})},
      {"a selected image subtitle is burnt in",
       [](Case& c) {
         c.in.streams.push_back(subtitleStream(2, "hdmv_pgs_subtitle"));
         c.in.request.subtitleStreamIndex = 2;
         c.in.request.deviceProfile.transcodingProfiles = {hlsProfile()};
       },
       "transcode",
       R({{"subtitle_not_direct_playable", ""},
          {"subtitle_burn_in", "subtitle stream 2 requires burn-in"},
          {"video_transcode_required", ""}})},
      {"a DVB subtitle counts as an image subtitle",
       [](Case& c) {
         c.in.streams.push_back(subtitleStream(3, "dvb_subtitle"));
         c.in.request.subtitleStreamIndex = 3;
         c.in.request.deviceProfile.transcodingProfiles = {hlsProfile()};
       },
       "transcode",
       R({{"subtitle_not_direct_playable", ""},
          {"subtitle_burn_in", "subtitle stream 3 requires burn-in"},
          {"video_transcode_required", ""}})},
      {"an image subtitle the device embeds plays directly",
       [](Case& c) {
         c.in.streams.push_back(subtitleStream(2, "dvd_subtitle"));
         c.in.request.subtitleStreamIndex = 2;
         c.in.request.deviceProfile.subtitleProfiles = {{"dvd_subtitle", "Embed"}};
       },
       "direct_play", R({{"direct_profile_match", ""}})},

      // What the server generates: H.264 for every transcode; an HEVC-only
      // profile takes direct streams of HEVC alone.
      {"an HEVC-only profile direct-streams HEVC",
       [](Case& c) {
         c.in.streams[0] = videoStream(0, "hevc", 1080);
         c.in.request.deviceProfile.directPlayProfiles = {directVideo({"mp4"}, {}, {})};
         c.in.request.deviceProfile.transcodingProfiles = {hlsProfile("hevc")};
       },
       "direct_stream", R({{"container_not_supported", "mkv"}, {"video_stream_copy", ""}}),
       [](const playbackPlan& p) { EXPECT_EQ(p.output.videoCodec, "hevc"); }},
      {"an HEVC-only profile is no transcode target",
       [](Case& c) {
         c.in.streams[0] = videoStream(0, "hevc", 1080);
         c.in.streams[0].profile = "Main 10";
         auto dp = directVideo({"mkv"}, {}, {});
         dp.videoProfiles = {"main"};
         c.in.request.deviceProfile.directPlayProfiles = {dp};
         c.in.request.deviceProfile.transcodingProfiles = {hlsProfile("hevc")};
       },
       "", {}, nullptr,
       "no permitted playback method supports this media: no generated-delivery profile"},
      {"H.264 video past an HEVC-only profile transcodes into the next",
       [](Case& c) {
         c.in.request.deviceProfile.directPlayProfiles = {directVideo({"mp4"}, {}, {})};
         c.in.request.deviceProfile.transcodingProfiles = {hlsProfile("hevc"), hlsProfile("h264")};
       },
       "transcode",
       R({{"container_not_supported", "mkv"},
          {"video_codec_conversion_required", "h264"},
          {"video_transcode_required", ""}}),
       [](const playbackPlan& p) { EXPECT_EQ(p.output.videoCodec, "h264"); }},
      {"a profile listing HEVC first still gets H.264 from a transcode",
       [](Case& c) {
         c.in.streams[0] = videoStream(0, "mpeg2video", 576);
         c.in.request.deviceProfile.directPlayProfiles = {directVideo({"mkv"}, {"h264"}, {})};
         c.in.request.deviceProfile.transcodingProfiles = {hlsProfile("hevc,h264")};
       },
       "transcode",
       R({{"video_codec_not_supported", "mpeg2video"},
          {"video_codec_conversion_required", "mpeg2video"},
          {"video_transcode_required", ""}}),
       [](const playbackPlan& p) {
         EXPECT_EQ(p.output.videoCodec, "h264");
         EXPECT_EQ(p.output.height, 576);
         EXPECT_EQ(p.output.videoBitrate, 1600000);
       }},
      {"a video profile without AAC audio is not usable",
       [](Case& c) {
         c.in.request.deviceProfile.directPlayProfiles = {directVideo({"mp4"}, {}, {})};
         auto tp = hlsProfile();
         tp.audioCodec = "mp3";
         c.in.request.deviceProfile.transcodingProfiles = {tp};
       },
       "", {}, nullptr,
       "no permitted playback method supports this media: no generated-delivery profile"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Case c;
    tc.setup(c);
    c.in.entity = &c.entity;
    auto plan = buildPlaybackPlan(c.in);
    if (tc.method.empty()) {
      ASSERT_FALSE(plan) << plan->playMethod;
      EXPECT_EQ(plan.error().message(), tc.wantError);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->playMethod, tc.method);
    EXPECT_THAT(plan->reasons, ElementsAreArray(tc.reasons));
    EXPECT_EQ(plan->playSessionId, "sid1");
    EXPECT_EQ(plan->entityId, "ent1");
    EXPECT_EQ(plan->fileId, "file1");
    if (tc.check) tc.check(*plan);
  }
}

TEST(BuildPlaybackPlan, ErrorIdentities) {
  Case c;
  c.in.entity = &c.entity;
  c.in.request.deviceProfile.directPlayProfiles = {directVideo({"mp4"}, {}, {})};
  c.in.request.deviceProfile.transcodingProfiles = {hlsProfile()};
  c.in.grant.allowTranscode = false;
  auto plan = buildPlaybackPlan(c.in);
  ASSERT_FALSE(plan);
  EXPECT_TRUE(base::Is(plan.error(), kErrTranscodeForbidden));

  c.in.request.deviceProfile.transcodingProfiles = {};
  plan = buildPlaybackPlan(c.in);
  ASSERT_FALSE(plan);
  EXPECT_TRUE(base::Is(plan.error(), kErrNoPlaybackMethod));
}

TEST(BuildPlaybackPlan, MakesSessionIdentifiersAndEscapesURLs) {
  Case c;
  c.entity.id = "a b/c";
  c.in.entity = &c.entity;
  c.in.playSessionId.clear();
  auto first = buildPlaybackPlan(c.in);
  auto second = buildPlaybackPlan(c.in);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->playSessionId.size(), 36u);
  EXPECT_EQ(first->playSessionId[14], '4');
  EXPECT_NE(first->playSessionId, second->playSessionId);
  EXPECT_EQ(first->url, "/stream/a%20b%2Fc?playSessionId=" + first->playSessionId);
}

TEST(BitrateForVideoQuality, Table) {
  const std::vector<std::pair<int64_t, int64_t>> cases = {
      {2160, 16000000}, {4320, 16000000}, {1440, 10000000}, {2159, 10000000}, {1080, 6000000},
      {720, 3500000},   {480, 1600000},   {360, 900000},    {1, 600000},      {0, 0}};
  for (const auto& [height, want] : cases) {
    SCOPED_TRACE(height);
    EXPECT_EQ(bitrateForVideoQuality(height), want);
  }
}

}  // namespace
}  // namespace orvane::playback
