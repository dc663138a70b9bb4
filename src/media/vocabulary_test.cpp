/*
 * Checks the media vocabulary functions mostly through tables of inputs and expected answers, with
 * the core entities, files and streams built by hand in each test. The tests share no fixture or
 * state, so they can run alone or in any order. Many rows sit on an edge of a rule, such as blanks
 * around a name, a second leading dot or JSON of the wrong kind.
 */
#include "media/vocabulary.h"

#include <gtest/gtest.h>

namespace orvane::media {
namespace {

// " .H.264 " passes through each step: trimmed and lower-cased to ".h.264", stripped to "h.264",
// then folded to "h264". "opus" has no alias and comes back unchanged, and "..h264" pins that one
// dot is removed, not all.
TEST(VocabularyTest, NormalizeCodec) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {" .H.264 ", "h264"}, {"AVC1", "h264"},   {"hvc1", "hevc"}, {"MP2", "mp3"},
      {"mp1", "mp3"},       {"aac_latm", "aac"}, {"dca", "dts"},  {"E-AC-3", "eac3"},
      {"mpeg-2", "mpeg2video"}, {"opus", "opus"}, {"", ""},       {"..h264", ".h264"},
  };
  for (const auto& c : cases) {
    // The trace names the row in a failure message, and EXPECT lets the remaining rows run after a
    // mismatch.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeCodec(c.in), c.want);
  }
}

// The row with a blank primary and " .M2TS " shows that the fallback is cleaned and folded like a
// primary name.
TEST(VocabularyTest, NormalizeContainer) {
  const struct {
    const char *primary, *fallback, *want;
  } cases[] = {
      {"", "mov,mp4,m4a,3gp,3g2,mj2", "mp4"},
      {"mkv", "matroska,webm", "mkv"},
      {"", "matroska,webm", "mkv"},
      {".OGG", "", "ogv"},
      {"", "", ""},
      {"  ", " .M2TS ", "ts"},
      {"qt", "", "mov"},
      {"", "matroska", "mkv"},
      {"", "wav,w64", "wav,w64"},  // another list stays as it is
      {"webm", "", "webm"},
  };
  for (const auto& c : cases) {
    // Both inputs are in the trace because several rows have an empty primary.
    SCOPED_TRACE(std::string(c.primary) + " | " + c.fallback);
    EXPECT_EQ(normalizeContainer(c.primary, c.fallback), c.want);
  }
}


// "1080i" and "2160p" give 0 because whole names are matched; no number is parsed out of the text.
TEST(VocabularyTest, GrantHeightCeiling) {
  const struct {
    const char* in;
    int64_t want;
  } cases[] = {
      {" 720P ", 720}, {"FullHD", 1080}, {"full", 1080}, {"sd", 480}, {"HD", 720},
      {"240", 240},    {"360p", 360},    {"original", 0}, {"", 0},    {"4k", 0},
      {"2160p", 0},    {"1080i", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(grantHeightCeiling(c.in), c.want);
  }
}

TEST(VocabularyTest, IsVideoStreamEntity) {
  auto file = [](const char* ext) {
    core::File f;
    f.extension = ext;
    return f;
  };
  core::Entity music;
  music.type = "music.track";
  music.modeId = "music";
  core::Entity film;
  film.type = "movies.movie";  // older rows carry no mode
  core::Entity show;
  show.type = "tv.episode";
  show.modeId = "tv";
  core::Entity odd;
  odd.type = ".movie";  // no mode before the dot

  // A music mode does not veto a video extension, here ".MKV" after dot removal and lower-casing.
  EXPECT_TRUE(isVideoStreamEntity(&music, file(".MKV")));
  // With modeId empty the mode comes from the type "movies.movie", and it outweighs the mp3
  // extension.
  EXPECT_TRUE(isVideoStreamEntity(&film, file("mp3")));
  EXPECT_TRUE(isVideoStreamEntity(&show, file("")));
  // "ogg" is not video here even though normalizeContainer folds it to "ogv": the extension check
  // does not use the container aliases.
  EXPECT_FALSE(isVideoStreamEntity(nullptr, file("ogg")));
  EXPECT_TRUE(isVideoStreamEntity(nullptr, file("ogv")));
  EXPECT_FALSE(isVideoStreamEntity(&music, file("flac")));
  EXPECT_FALSE(isVideoStreamEntity(&odd, file("mp3")));
  // The extension is not trimmed.
  EXPECT_FALSE(isVideoStreamEntity(nullptr, file(" mkv")));
}

// The rows cover both sources of the answer. The last one has no JSON at all, so its profile alone
// must decide, while a numeric field_order and unparsable text must both give false.
TEST(VocabularyTest, Interlaced) {
  const struct {
    const char* profile;
    const char* raw;
    bool want;
  } cases[] = {
      {"", R"({"field_order":"tt"})", true},
      {"", R"({"field_order":" BB "})", true},
      {"", R"({"field_order":"tb"})", true},
      {"", R"({"field_order":"progressive"})", false},
      {"", R"({"field_order":"unknown"})", false},
      {"", R"({"field_order":""})", false},
      {"", R"({"codec_name":"h264"})", false},
      {"", R"({"field_order":1})", false},
      {"", "", false},
      {"", "not json", false},
      {"High 4:2:2 Interlaced", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.raw);
    core::FileStream s;
    s.profile = c.profile;
    s.rawJson.text = c.raw;
    EXPECT_EQ(isInterlacedVideo(s), c.want);
    // The pointer form has to agree with the reference form on each row; null is checked once
    // after the loop.
    EXPECT_EQ(isInterlacedPlaybackStream(&s), c.want);
  }
  EXPECT_FALSE(isInterlacedPlaybackStream(nullptr));
}

TEST(VocabularyTest, DurationFromStreams) {
  auto stream = [](const char* type, int64_t ms) {
    core::FileStream s;
    s.streamType = type;
    s.durationMs = ms;
    return s;
  };
  // The longer video stream gives 7250 / 1000 = 7.25, and the 9000 ms audio is ignored.
  EXPECT_DOUBLE_EQ(durationFromStreams({stream("video", 5000), stream("video", 7250),
                                        stream("audio", 9000)}),
                   7.25);
  // No video duration: the audio's counts; other types never do.
  EXPECT_DOUBLE_EQ(durationFromStreams({stream("video", 0), stream("audio", 3000),
                                        stream("subtitle", 99000)}),
                   3.0);
  EXPECT_DOUBLE_EQ(durationFromStreams({stream("subtitle", 99000)}), 0.0);
  EXPECT_DOUBLE_EQ(durationFromStreams({}), 0.0);
}

TEST(VocabularyTest, ImageSubtitleCodec) {
  // The padded upper-case name checks trimming and case folding along with the table.
  for (const char* codec : {"pgs", " HDMV_PGS_SUBTITLE ", "dvd_subtitle", "dvdsub", "vobsub",
                            "xsub", "dvb_subtitle"}) {
    SCOPED_TRACE(codec);
    EXPECT_TRUE(imageSubtitleCodec(codec));
  }
  // Text formats and an empty name must not be taken for images.
  for (const char* codec : {"subrip", "srt", "ass", "webvtt", "mov_text", ""}) {
    SCOPED_TRACE(codec);
    EXPECT_FALSE(imageSubtitleCodec(codec));
  }
}

// The rows reach the integer, floating-point, boolean and text cases of a flag value. "[1]" is
// valid JSON but not an object, so it holds no flags.
TEST(VocabularyTest, StreamDispositionFlag) {
  const struct {
    const char* disposition;
    bool want;
  } cases[] = {
      {R"({"default":1,"forced":0})", true},
      {R"({"default":true})", true},
      {R"({"default":"yes"})", true},
      {R"({"default":" Enabled "})", true},
      {R"({"default":0.5})", true},
      {R"({"default":0})", false},
      {R"({"default":"no"})", false},
      {R"({"default":false})", false},
      {R"({"default":null})", false},
      {R"({"forced":1})", false},
      {"", false},
      {"[1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disposition);
    core::FileStream s;
    s.disposition.text = c.disposition;
    // The flag is asked for as " Default " throughout, so the positive rows also prove that it is
    // trimmed and lower-cased before the lookup.
    EXPECT_EQ(streamDispositionFlag(" Default ", s), c.want);
  }
}

}  // namespace
}  // namespace orvane::media
