/*
 * Pins down the JSON forms of the playback request and plan. Request bodies go through
 * DecodePlanRequest, whose returned error is falsy on success, and the filled struct is then
 * checked member by member and by encoding it again. Malformed bodies must give an error, in some
 * cases with an exact message. A plan built by hand is encoded with base::ToJSON and compared as
 * one text, so a changed member name, order or omission rule shows up here.
 */
#include "playback/plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::playback {
namespace {

TEST(PlanRequest, DecodesEveryMember) {
  playbackPlanRequest req;
  ASSERT_FALSE(DecodePlanRequest(R"({
    "deviceId":"tv","fileId":"f1","startPositionSec":12.5,"audioStreamIndex":0,
    "audioTrackId":"sidecar-audio-1","subtitleStreamIndex":3,"maxHeight":720,
    "maxBitrate":2000000,"allowDirectPlay":false,"allowTranscode":true,
    "deviceProfile":{"id":"web","supportsAudioStreamSelection":true,
      "directPlayProfiles":[{"mediaType":"video","containers":["mkv"],"videoCodecs":["h264"],
        "videoProfiles":["high"],"maxVideoBitDepth":8,"audioCodecs":["ac3"],
        "maxAudioChannels":6,"maxWidth":1920,"maxHeight":1080,"maxBitrate":9000000}],
      "transcodingProfiles":[{"mediaType":"video","protocol":"hls","container":"mp4",
        "videoCodec":"h264","audioCodec":"aac","maxAudioChannels":2}],
      "subtitleProfiles":[{"codec":"subrip","method":"external"}]}})",
                                 req));
  EXPECT_EQ(req.deviceId, "tv");
  EXPECT_EQ(req.fileId, "f1");
  EXPECT_DOUBLE_EQ(req.startPositionSec, 12.5);
  EXPECT_EQ(req.audioStreamIndex, 0);  // index 0 is a choice, not an absence
  EXPECT_EQ(req.subtitleStreamIndex, 3);
  EXPECT_EQ(req.maxHeight, 720);
  EXPECT_EQ(req.maxBitrate, 2000000);
  // Compares the optional with false, which holds only when a value is present and false; an empty
  // optional would not be equal.
  EXPECT_EQ(req.allowDirectPlay, false);
  // The body leaves this member out, so it must stay empty instead of becoming false.
  EXPECT_FALSE(req.allowDirectStream.has_value());
  EXPECT_EQ(req.allowTranscode, true);
  const auto& dp = req.deviceProfile;
  EXPECT_EQ(dp.id, "web");
  EXPECT_TRUE(dp.supportsAudioStreamSelection);
  // The size is asserted before indexing, because element 0 of an empty vector is undefined
  // behaviour.
  ASSERT_EQ(dp.directPlayProfiles.size(), 1u);
  EXPECT_EQ(dp.directPlayProfiles[0].maxBitrate, 9000000);
  EXPECT_EQ(dp.directPlayProfiles[0].videoProfiles, std::vector<std::string>{"high"});
  ASSERT_EQ(dp.transcodingProfiles.size(), 1u);
  EXPECT_EQ(dp.transcodingProfiles[0].maxAudioChannels, 2);
  ASSERT_EQ(dp.subtitleProfiles.size(), 1u);
  EXPECT_EQ(dp.subtitleProfiles[0].method, "external");

  // Written back, the request reads the same.
  playbackPlanRequest again;
  // Comparing the two encodings also covers members not checked above, such as audioTrackId: a
  // value altered by writing or rereading makes the texts differ.
  ASSERT_FALSE(DecodePlanRequest(base::ToJSON(req), again));
  EXPECT_EQ(base::ToJSON(again), base::ToJSON(req));

  playbackPlanRequest none;
  ASSERT_FALSE(DecodePlanRequest(R"({"deviceProfile":{}})", none));
  EXPECT_FALSE(none.audioStreamIndex.has_value());
  EXPECT_FALSE(none.allowDirectPlay.has_value());
}

TEST(PlanRequest, RefusesUnknownAndMistypedMembersAtEveryDepth) {
  // Each pair is a body and its expected message; an empty message asks only that decoding fails.
  // Expected messages put the enclosing members in front, without an array index: codecs inside a
  // direct play profile gives "deviceProfile: directPlayProfiles: json: unknown member codecs".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"maxHieght":720})", "json: unknown member maxHieght"},
      {R"({"deviceProfile":{"directPlayProfiles":[{"mediaType":"video","codecs":["h264"]}]}})",
       "deviceProfile: directPlayProfiles: json: unknown member codecs"},
      {R"({"deviceProfile":{"transcodingProfiles":[{"mediaType":"video","bitrate":1}]}})",
       "deviceProfile: transcodingProfiles: json: unknown member bitrate"},
      {R"({"deviceProfile":{"subtitleProfiles":[{"codec":"srt","format":"vtt"}]}})",
       "deviceProfile: subtitleProfiles: json: unknown member format"},
      {R"({"deviceProfile":{"name":"x"}})", "deviceProfile: json: unknown member name"},
      {R"({"maxHeight":"720"})", ""},
      {R"({"allowTranscode":"yes"})", ""},
      {R"({"audioStreamIndex":1.5})", ""},
      {R"({"deviceProfile":{"directPlayProfiles":{}}})", ""},
      {R"({"deviceProfile":{"directPlayProfiles":[1]}})", ""},
      {R"([])", ""},
      {"", ""},
      {R"({"deviceId":"a"} {"deviceId":"b"})", ""},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    playbackPlanRequest req;
    auto err = DecodePlanRequest(body, req);
    // Ends the whole test on the first body that is accepted, so later cases are not tried; the
    // trace above names that body.
    ASSERT_TRUE(err);
    if (!want.empty()) {
      EXPECT_EQ(err.message(), want);
    }
  }
}

TEST(PlanJSON, OmitsEmptyMembersAndTheInternalOnes) {
  playbackPlan plan;
  plan.playSessionId = "s";
  plan.entityId = "e";
  plan.fileId = "f";
  plan.mediaType = "video";
  plan.playMethod = "direct_play";
  plan.protocol = "http";
  plan.url = "/stream/e?playSessionId=s";
  plan.seekable = true;
  plan.selection.audioStreamIndex = 0;
  plan.source.container = "mkv";
  // Index 0 and the empty type are still written, while the unset codec and default flag are
  // dropped, giving {"index":0,"type":""}.
  plan.source.streams.push_back(playbackMediaStream{.index = 0, .type = ""});
  plan.source.streams.push_back(
      playbackMediaStream{.index = 1, .type = "audio", .codec = "aac", .isDefault = true});
  plan.reasons = {{"direct_profile_match", ""}};
  // These three members are filled so that their absence from the expected text proves the encoder
  // skips them even when set.
  plan.externalAudioUri = "file:///x.mka";
  plan.externalAudioInput = "http://127.0.0.1/media/x";
  plan.externalAudio = playbackMediaStream{.index = -1, .type = "audio"};
  // False and empty values are not all dropped: "generated":false and "output":{} must appear, as
  // must the selected audio index 0.
  EXPECT_EQ(base::ToJSON(plan),
            R"({"playSessionId":"s","entityId":"e","fileId":"f","mediaType":"video",)"
            R"("playMethod":"direct_play","protocol":"http",)"
            R"("url":"/stream/e?playSessionId=s","seekable":true,"generated":false,)"
            R"("selection":{"audioStreamIndex":0},)"
            R"("source":{"container":"mkv","streams":[{"index":0,"type":""},)"
            R"({"index":1,"type":"audio","codec":"aac","default":true}]},)"
            R"("output":{},"reasons":[{"code":"direct_profile_match"}]})");
}

}  // namespace
}  // namespace orvane::playback
