// Chapter markers.
#include "playback/markers.h"

#include <string>

#include "base/text.h"

namespace orvane::playback {
namespace {

// Result texts that markerTypeFromChapterTitle copies into a string; the empty string is its third
// answer and stands for no marker.
constexpr std::string_view kIntro = "intro";
constexpr std::string_view kCredits = "credits";

// Expects single spaces between words and one at each end of padded. The needle carries its own
// spaces, so "intro" is found in " the intro theme " but not in " introduction ", and a word at
// either edge needs no special case.
bool containsWord(std::string_view padded, std::string_view word) {
  std::string needle;
  needle.reserve(word.size() + 2);
  needle.append(" ").append(word).append(" ");
  return padded.find(needle) != std::string_view::npos;
}

}  // namespace

void WriteJSON(base::JsonWriter& w, const VideoMarker& m) {
  w.BeginObject();
  w.MemberOmitEmpty("id", m.id);
  w.Member("type", m.type);
  w.Member("startSec", m.startSec);
  w.Member("endSec", m.endSec);
  w.MemberOmitEmpty("title", m.title);
  w.MemberOmitEmpty("source", m.source);
  // The first chapter commonly has index 0, so its marker carries no chapterIndex; a reader has to
  // take a missing one as 0.
  w.MemberOmitEmpty("chapterIndex", m.chapterIndex);
  w.MemberOmitEmpty("confidence", m.confidence);
  w.EndObject();
}

std::string markerTypeFromChapterTitle(std::string_view title) {
  std::string lowered = base::ToLowerSimple(base::TrimSpace(title));
  if (lowered.empty()) return "";
  // Runs before the split, so "the.intro-theme" falls into three words. A title of separators
  // only, such as "--", gets past the empty check above, leaves padded as one space and matches
  // nothing.
  for (char& c : lowered) {
    if (c == '_' || c == '-' || c == '.') c = ' ';
  }
  // The words between single spaces, with a space at either end, so that a
  // word is found as " word ".
  std::string padded = " ";
  for (std::string_view word : base::Fields(lowered)) {
    padded.append(word).append(" ");
  }
  // The short form is compared with the whole padded title, so "op 1" is not an intro. This test
  // precedes the credits test, which decides titles naming both.
  if (padded == " op " || containsWord(padded, "intro") || containsWord(padded, "opening")) {
    return std::string(kIntro);
  }
  if (padded == " ed " || containsWord(padded, "credits") || containsWord(padded, "credit") ||
      containsWord(padded, "closing") || containsWord(padded, "ending")) {
    return std::string(kCredits);
  }
  return "";
}

std::vector<VideoMarker> markersFromChapters(const std::vector<core::FileChapter>& chapters,
                                             double durationSec) {
  std::vector<VideoMarker> out;
  for (std::size_t i = 0; i < chapters.size(); ++i) {
    const core::FileChapter& c = chapters[i];
    std::string type = markerTypeFromChapterTitle(c.title);
    // A skipped chapter still bounds its predecessor, since the lookup below goes by position in
    // the full list and not by type.
    if (type.empty()) continue;
    const double start = static_cast<double>(c.startMs) / 1000.0;
    double end = static_cast<double>(c.endMs) / 1000.0;
    // An end equal to the start counts as missing too. With start 5, end 4, a next start of 0 and
    // a duration of 8, end is reset to 0, the next chapter is passed over and the duration gives
    // 8.
    if (!(end > start)) {
      end = 0;
      if (i + 1 < chapters.size() && chapters[i + 1].startMs > 0) {
        end = static_cast<double>(chapters[i + 1].startMs) / 1000.0;
      }
    }
    // Also reached when the next chapter starts no later than this one, so the duration can end a
    // chapter in the middle of the list.
    if (!(end > start) && durationSec > start) end = durationSec;
    if (!(end > start)) continue;
    VideoMarker m;
    // Uses the stored index, not the loop position, so skipped chapters do not shift the generated
    // ids.
    m.id = c.id.empty() ? "chapter-" + std::to_string(c.chapterIndex) : c.id;
    m.type = std::move(type);
    m.startSec = start;
    m.endSec = end;
    m.title = c.title;
    const std::string_view source = base::TrimSpace(c.source);
    m.source = source.empty() ? std::string("chapter") : std::string(source);
    m.chapterIndex = c.chapterIndex;
    m.confidence = kChapterMarkerConfidence;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace orvane::playback
