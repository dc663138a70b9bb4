/*
 * Checks the chapter markers in two table-driven tests: one maps titles straight to a marker type,
 * the other runs chapter lists through markersFromChapters and compares the JSON of the result.
 * Small helpers build a chapter from a few arguments and wrap the markers in an object, so each
 * case states just its input and the exact text expected. Because the comparison is on text, the
 * second test also pins the member order, the number format and which members are left out.
 */
#include "playback/markers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"

namespace orvane::playback {
namespace {

// The cases cover both short forms, each separator, surrounding white space and near misses such
// as "Introduction", where a keyword is merely part of a longer word.
TEST(MarkerTypeFromChapterTitle, Titles) {
  struct Case {
    std::string title;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Intro", "intro"},
      {"OP", "intro"},
      {"  Opening  ", "intro"},
      {"Opening Credits", "intro"},  // the intro test comes first
      {"the.intro-theme", "intro"},
      {"End Credits", "credits"},
      {"ED", "credits"},
      {"closing_theme", "credits"},
      {"ending-song", "credits"},
      {"Credit roll", "credits"},
      {"end_credits", "credits"},
      {"Introduction", ""},
      {"Prologue", ""},
      {"Opening2", ""},
      {"Chapter 3", ""},
      {"op_1", ""},  // two words, so not the title "op" alone
      {"ed sheeran", ""},
      {"Credited", ""},
      {"", ""},
      {"   ", ""},
  };
  // The title is printed in quotes so that a failure on an empty or blank title can still be
  // recognised.
  for (const Case& c : cases) {
    EXPECT_EQ(markerTypeFromChapterTitle(c.title), c.want) << '"' << c.title << '"';
  }
}

// The defaults give index 0, id "c" and no source. That is why many expected texts below hold
// "id":"c" and "source":"chapter" and have no chapterIndex. Pass an empty id explicitly to reach
// the generated one.
core::FileChapter chapter(std::string title, int64_t startMs, int64_t endMs, int64_t index = 0,
                          std::string id = "c", std::string source = "") {
  core::FileChapter c;
  c.id = std::move(id);
  c.chapterIndex = index;
  c.startMs = startMs;
  c.endMs = endMs;
  c.title = std::move(title);
  c.source = std::move(source);
  return c;
}

// The array is written even when there are no markers, so a case that yields nothing expects
// {"markers":[]} and not an empty object.
std::string markersJSON(const std::vector<core::FileChapter>& chapters, double durationSec) {
  base::JsonWriter w;
  w.BeginObject();
  w.MemberArray("markers", markersFromChapters(chapters, durationSec));
  w.EndObject();
  return w.str();
}

// Times go in as milliseconds and come out as seconds: 31'500 as a next start is expected as 31.5,
// and 90'000 as an end is expected as 90.
TEST(MarkersFromChapters, EndsAndFields) {
  struct Case {
    const char* name;
    std::vector<core::FileChapter> chapters;
    double durationSec;
    std::string want;
  };
  // Adjacent raw strings are joined by the compiler, so each expected text is one line of JSON
  // without white space between its parts.
  const std::vector<Case> cases = {
      {"a chapter with its own end",
       {chapter("Opening", 0, 90'000, 0, "c1", " ffprobe ")},
       0,
       R"({"markers":[{"id":"c1","type":"intro","startSec":0,"endSec":90,"title":"Opening",)"
       R"("source":"ffprobe","confidence":0.75}]})"},
      {"the last chapter without an end ends with the video",
       {chapter("end_credits", 2'600'000, 0, 3)},
       2700,
       R"({"markers":[{"id":"c","type":"credits","startSec":2600,"endSec":2700,)"
       R"("title":"end_credits","source":"chapter","chapterIndex":3,"confidence":0.75}]})"},
      {"the same without a known duration gives nothing",
       {chapter("end_credits", 2'600'000, 0, 3)},
       0,
       R"({"markers":[]})"},
      {"a duration before the start gives nothing",
       {chapter("Credits", 100'000, 0)},
       50,
       R"({"markers":[]})"},
      {"without an end, the next chapter's start, whatever its type",
       {chapter("Intro", 1'000, 0), chapter("Chapter 2", 31'500, 60'000)},
       600,
       R"({"markers":[{"id":"c","type":"intro","startSec":1,"endSec":31.5,"title":"Intro",)"
       R"("source":"chapter","confidence":0.75}]})"},
      {"an end before the start is no end; a next start of 0 neither, the duration is",
       {chapter("OP", 5'000, 4'000), chapter("x", 0, 0)},
       8,
       R"({"markers":[{"id":"c","type":"intro","startSec":5,"endSec":8,"title":"OP",)"
       R"("source":"chapter","confidence":0.75}]})"},
      {"an empty id becomes chapter- and the index",
       {chapter("ED", 10'000, 20'000, 4, "")},
       0,
       R"({"markers":[{"id":"chapter-4","type":"credits","startSec":10,"endSec":20,)"
       R"("title":"ED","source":"chapter","chapterIndex":4,"confidence":0.75}]})"},
      {"two sources at one start are both kept, in order",
       {chapter("Intro", 0, 3'000, 0, "a", "ffprobe"), chapter("Intro", 0, 3'000, 0, "b", "nfo")},
       0,
       R"({"markers":[{"id":"a","type":"intro","startSec":0,"endSec":3,"title":"Intro",)"
       R"("source":"ffprobe","confidence":0.75},{"id":"b","type":"intro","startSec":0,)"
       R"("endSec":3,"title":"Intro","source":"nfo","confidence":0.75}]})"},
      {"untitled and unmarked chapters give nothing",
       {chapter("", 0, 1'000)},
       0,
       R"({"markers":[]})"},
  };
  // The case name goes into the failure message, since the loop reports the same source line for
  // every case.
  for (const Case& c : cases) {
    EXPECT_EQ(markersJSON(c.chapters, c.durationSec), c.want) << c.name;
  }
}

}  // namespace
}  // namespace orvane::playback
