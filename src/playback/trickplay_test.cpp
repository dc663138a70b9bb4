/*
 * Tests the thumbnail sprite of a film, from its layout to its cache entry. trickplayGeometry
 * turns a duration into a TrickplayMetadata, and that value then feeds the filter, the WebVTT
 * index, the ffmpeg arguments and the JSON text, so their expected results follow from the same
 * few numbers. The cache key is made apart from it, from an id, a duration and a core::File. The
 * tests share no state and compare returned values and strings.
 */
#include "playback/trickplay.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "media/probe.h"

namespace orvane::playback {
namespace {

// The cue line and the fragment of thumbnail i of the index.
struct Cue {
  std::string times;
  // The URL from '#' on: x, y, width and height in sprite pixels.
  std::string fragment;
};
// Splits the index at its blank lines. In "WEBVTT\n\n" the first "\n\n" is at 6, so the first
// cue's times start at 8, with the URL on the line after them. A URL without '#' makes substr
// throw std::out_of_range, which fails the test.
std::vector<Cue> cuesOf(const std::string& vtt) {
  std::vector<Cue> out;
  std::size_t pos = vtt.find("\n\n");
  // A blank line ends the text too: there pos + 2 equals the size, and the loop stops without
  // adding an empty cue.
  while (pos != std::string::npos && pos + 2 < vtt.size()) {
    const std::size_t timesEnd = vtt.find('\n', pos + 2);
    const std::size_t urlEnd = vtt.find('\n', timesEnd + 1);
    const std::string url = vtt.substr(timesEnd + 1, urlEnd - timesEnd - 1);
    out.push_back({vtt.substr(pos + 2, timesEnd - pos - 2), url.substr(url.find('#'))});
    // urlEnd is itself the first newline of the blank line, so the search must start on it, not
    // after it.
    pos = vtt.find("\n\n", urlEnd);
  }
  return out;
}

TEST(Trickplay, Geometry) {
  struct Case {
    double durationSec;
    // durationSec / intervalSec rounded up, from 1 to 600: 10.5 s at 10 s gives 2.
    int64_t count;
    // 10 s while 600 thumbnails cover the duration, else durationSec / 600: 7200 / 600 = 12.
    double intervalSec;
    // count / 5 rounded up: 6 thumbnails need 2 rows.
    int64_t rows;
    std::string fps;  // empty: a single thumbnail, without a rate filter
    std::vector<std::pair<int64_t, Cue>> cues;  // thumbnail index and its cue
  };
  // Thumbnail i lies in column i % 5 and row i / 5. For 599 that is column 4 and row 119, so x = 4
  // * 160 = 640 and y = 119 * 90 = 10710. Its cue starts at i * intervalSec, and the last cue ends
  // with the film: at 25 s, thumbnail 2 covers 20 to 25 s, not 20 to 30.
  const std::vector<Case> cases = {
      {5, 1, 10, 1, "", {{0, {"00:00:00.000 --> 00:00:05.000", "#xywh=0,0,160,90"}}}},
      {10, 1, 10, 1, "", {{0, {"00:00:00.000 --> 00:00:10.000", "#xywh=0,0,160,90"}}}},
      {25,
       3,
       10,
       1,
       "0.100000",
       {{0, {"00:00:00.000 --> 00:00:10.000", "#xywh=0,0,160,90"}},
        {1, {"00:00:10.000 --> 00:00:20.000", "#xywh=160,0,160,90"}},
        {2, {"00:00:20.000 --> 00:00:25.000", "#xywh=320,0,160,90"}}}},
      {60,
       6,
       10,
       2,
       "0.100000",
       {{5, {"00:00:50.000 --> 00:01:00.000", "#xywh=0,90,160,90"}}}},  // the second row
      {6000,
       600,
       10,
       120,
       "0.100000",
       {{599, {"01:39:50.000 --> 01:40:00.000", "#xywh=640,10710,160,90"}}}},
      {7200,
       600,
       12,
       120,
       "0.083333",
       {{7, {"00:01:24.000 --> 00:01:36.000", "#xywh=320,90,160,90"}},
        {599, {"01:59:48.000 --> 02:00:00.000", "#xywh=640,10710,160,90"}}}},
      {0.4, 1, 10, 1, "", {{0, {"00:00:00.000 --> 00:00:00.400", "#xywh=0,0,160,90"}}}},
      {10.5, 2, 10, 1, "0.100000", {{1, {"00:00:10.000 --> 00:00:10.500", "#xywh=160,0,160,90"}}}},
  };
  for (const Case& c : cases) {
    const TrickplayMetadata m = trickplayGeometry("f1", c.durationSec);
    EXPECT_EQ(m.count, c.count) << c.durationSec;
    EXPECT_DOUBLE_EQ(m.intervalSec, c.intervalSec) << c.durationSec;
    EXPECT_EQ(m.rows, c.rows) << c.durationSec;
    EXPECT_EQ(m.columns, 5);
    // A single thumbnail is tiled as well, as 5x1, so its sprite is a full row wide.
    EXPECT_EQ(trickplayFilter(m),
              (c.fps.empty() ? "" : "fps=" + c.fps + ",") +
                  "scale=160:90:force_original_aspect_ratio=decrease,pad=160:90:(ow-iw)/2:"
                  "(oh-ih)/2,tile=5x" +
                  std::to_string(c.rows))
        << c.durationSec;
    const std::string vtt = buildTrickplayVTT("e1", m);
    EXPECT_TRUE(vtt.starts_with("WEBVTT\n\n")) << vtt;
    const std::vector<Cue> cues = cuesOf(vtt);
    // An ASSERT, since a wrong count must leave the test before cues[i] reads past the end.
    ASSERT_EQ(static_cast<int64_t>(cues.size()), c.count) << c.durationSec;
    for (const auto& [i, want] : c.cues) {
      EXPECT_EQ(cues[i].times, want.times) << c.durationSec << " #" << i;
      EXPECT_EQ(cues[i].fragment, want.fragment) << c.durationSec << " #" << i;
    }
  }
}

// Even a tenth of 9.3e19 is 9.3e18, just above the largest int64_t of about 9.22e18, so the cap
// has to hold before any conversion to an integer.
TEST(Trickplay, GeometryOfDurationsPastAnyFilm) {
  // A duration an integer count cannot hold still gives the capped grid.
  for (double d : {1e300, 9.3e18 * 10, std::numeric_limits<double>::infinity()}) {
    const TrickplayMetadata m = trickplayGeometry("f1", d);
    EXPECT_EQ(m.count, 600) << d;
    EXPECT_EQ(m.rows, 120) << d;
  }
  // Ordered comparisons with NaN are false; the smallest grid is expected here, not the capped one
  // that infinity gets.
  const TrickplayMetadata m = trickplayGeometry("f1", std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(m.count, 1);
  EXPECT_EQ(m.rows, 1);
}

TEST(Trickplay, IndexText) {
  TrickplayMetadata m = trickplayGeometry("f1", 12);
  EXPECT_EQ(buildTrickplayVTT("e1", m),
            "WEBVTT\n\n"
            "00:00:00.000 --> 00:00:10.000\n/api/video/e1/trickplay.jpg#xywh=0,0,160,90\n\n"
            "00:00:10.000 --> 00:00:12.000\n/api/video/e1/trickplay.jpg#xywh=160,0,160,90\n\n");
  // The stored values count, not the constants; a duration short of a
  // cue's start gives that cue a whole interval; the id is one path segment.
  m.tileWidth = 100;
  m.tileHeight = 50;
  // With one column, thumbnail 1 moves to column 0 of row 1, at 0,50. The position comes from
  // columns and the tile size; rows still holds 1 from the 12 s layout.
  m.columns = 1;
  // count stays 2, so the cue starting at 10 s is still written.
  m.durationSec = 5;
  EXPECT_EQ(
      buildTrickplayVTT("a/b c", m),
      "WEBVTT\n\n"
      "00:00:00.000 --> 00:00:05.000\n/api/video/a%2Fb%20c/trickplay.jpg#xywh=0,0,100,50\n\n"
      "00:00:10.000 --> 00:00:20.000\n/api/video/a%2Fb%20c/trickplay.jpg#xywh=0,50,100,50\n\n");
}

TEST(Trickplay, Arguments) {
  const struct {
    const char* name;
    double durationSec;
    std::vector<std::string> seek;  // what comes before the input
    std::string filter;
  } cases[] = {
      {"a grid: keyframes only", 25, {"-skip_frame", "nokey"},
       trickplayFilter(trickplayGeometry("f1", 25))},
      // One thumbnail: the frame at half the duration, every frame decoded.
      {"a short clip: its middle frame", 3, {"-ss", "1.500"},
       "scale=160:90:force_original_aspect_ratio=decrease,pad=160:90:(ow-iw)/2:(oh-ih)/2,"
       "tile=5x1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TrickplayMetadata m = trickplayGeometry("f1", c.durationSec);
    // The input is expected behind "file:", which names the protocol outright, and the "%%" of the
    // output path comes back unchanged.
    auto args = trickplayArgs(m, "/films/-x.mkv", "/cache/a%%b/sprite.jpg");
    ASSERT_TRUE(args) << args.error().message();
    // ffmpeg applies options to the next file named, so the order counts: seeking and whitelists
    // before -i, filter and quality after it.
    std::vector<std::string> want = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    want.insert(want.end(), c.seek.begin(), c.seek.end());
    want.insert(want.end(), {"-protocol_whitelist", "file,pipe", "-format_whitelist",
                             std::string(media::kFormatWhitelist), "-i", "file:/films/-x.mkv",
                             "-an", "-sn", "-vf", c.filter, "-frames:v", "1", "-q:v", "5",
                             "/cache/a%%b/sprite.jpg"});
    EXPECT_EQ(*args, want);
    // A relative film path gives an error instead of arguments.
    EXPECT_FALSE(trickplayArgs(m, "films/x.mkv", "/out.jpg"));
  }
}

TEST(Trickplay, CacheKey) {
  core::File f;
  f.id = "f1";
  f.uri = "file:///films/a.mkv";
  f.path = "/films/a.mkv";
  f.size = 1000;
  const std::string key = trickplayCacheKey("f1", 25, f);
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  // Every input names another sprite; the duration counts to the
  // millisecond.
  std::vector<std::string> others;
  core::File g = f;
  others.push_back(trickplayCacheKey("f2", 25, f));
  others.push_back(trickplayCacheKey("f1", 25.001, f));
  g.uri = "file:///films/b.mkv";
  others.push_back(trickplayCacheKey("f1", 25, g));
  // Starting again from f changes one field at a time, so a field left out of the key would show
  // as an equal key.
  g = f;
  g.path = "/films/b.mkv";
  others.push_back(trickplayCacheKey("f1", 25, g));
  g = f;
  g.size = 1001;
  others.push_back(trickplayCacheKey("f1", 25, g));
  g = f;
  g.modifiedAt = base::Time::FromUnix(1'700'000'000, 0);
  others.push_back(trickplayCacheKey("f1", 25, g));
  for (const std::string& other : others) EXPECT_NE(other, key);
  // 25.0004 s is still 25000 ms, while 25.001 s above is 25001.
  EXPECT_EQ(trickplayCacheKey("f1", 25.0004, f), key);
}

TEST(Trickplay, MetadataFile) {
  const TrickplayMetadata m = trickplayGeometry("f\"1", 7200);
  const std::string text = encodeTrickplayMetadata(m);
  // The whole text is compared, so key order, indentation and the missing final newline are fixed
  // too. The quote in the id checks the escaping.
  EXPECT_EQ(text,
            "{\n"
            "  \"version\": 1,\n"
            "  \"fileId\": \"f\\\"1\",\n"
            "  \"durationSec\": 7200,\n"
            "  \"intervalSec\": 12,\n"
            "  \"tileWidth\": 160,\n"
            "  \"tileHeight\": 90,\n"
            "  \"columns\": 5,\n"
            "  \"rows\": 120,\n"
            "  \"count\": 600,\n"
            "  \"sprite\": \"sprite.jpg\"\n"
            "}");
  auto back = decodeTrickplayMetadata(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->fileId, "f\"1");
  EXPECT_EQ(back->count, 600);
  EXPECT_EQ(back->rows, 120);
  EXPECT_DOUBLE_EQ(back->intervalSec, 12);

  struct Case {
    std::string text;
    // Empty where the failure counts but its message is left open.
    std::string error;
  };
  // columns and intervalSec serve as divisors, so zero must not get through. A missing tileWidth
  // and a JSON array are refused with the same message as a zero.
  const std::vector<Case> bad = {
      {R"({"count":1,"columns":0,"tileWidth":160,"tileHeight":90,"intervalSec":10})",
       "invalid trickplay metadata"},
      {R"({"count":0,"columns":5,"tileWidth":160,"tileHeight":90,"intervalSec":10})",
       "invalid trickplay metadata"},
      {R"({"count":1,"columns":5,"tileWidth":160,"tileHeight":90,"intervalSec":0})",
       "invalid trickplay metadata"},
      {R"({"count":1,"columns":5,"tileHeight":90,"intervalSec":10})", "invalid trickplay metadata"},
      {R"([1])", "invalid trickplay metadata"},
      {R"({"count":"1"})", ""},
      {"{", ""},
  };
  for (const Case& c : bad) {
    auto got = decodeTrickplayMetadata(c.text);
    ASSERT_FALSE(got) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace orvane::playback
