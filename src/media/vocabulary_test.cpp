#include "media/vocabulary.h"

#include <gtest/gtest.h>

namespace orvane::media {
namespace {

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
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeCodec(c.in), c.want);
  }
}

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
    SCOPED_TRACE(std::string(c.primary) + " | " + c.fallback);
    EXPECT_EQ(normalizeContainer(c.primary, c.fallback), c.want);
  }
}

}  // namespace
}  // namespace orvane::media
