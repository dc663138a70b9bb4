// The checks of local track hints against a release's tracks.
#include "mbds/trackhints.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "textnorm/textnorm.h"

namespace orvane::mbds {

namespace {

// Whitespace alone counts as no title. The three predicates, trackTitleFit and songsAgree share
// this test, so a hint they skip for its title is the same hint everywhere.
bool titled(const TrackHint& h) { return !base::TrimSpace(h.Title).empty(); }

int titledPositioned(const std::vector<TrackHint>& hints) {
  return static_cast<int>(std::count_if(hints.begin(), hints.end(),
                                        [](const TrackHint& h) { return h.Pos > 0 && titled(h); }));
}

// Gives "no disc" and disc 1 the same key. trackTitleFit applies it to hints and reference tracks
// alike; on one side only, (0, 3) and (1, 3) would never meet.
int64_t discOf(int64_t disc) { return disc > 0 ? disc : 1; }

// The words of a text key (single spaces between them, none at the ends).
std::vector<std::string_view> wordsOf(std::string_view key) {
  // The views point into the characters behind key, so that string must outlive them;
  // trackTitlesAgree keeps both keys in locals for this.
  std::vector<std::string_view> words;
  while (!key.empty()) {
    const size_t space = key.find(' ');
    if (space != 0) words.push_back(key.substr(0, space));
    // Without this break npos + 1 would wrap to 0, nothing would be removed and the loop would not
    // end.
    if (space == std::string_view::npos) break;
    key.remove_prefix(space + 1);
  }
  return words;
}

struct DiscPos {
  int64_t disc = 0;
  int64_t pos = 0;
  bool operator==(const DiscPos&) const = default;
};
struct DiscPosHash {
  size_t operator()(const DiscPos& k) const {
    // The multiplication makes the order of the pair count: a plain XOR would hash (1, 2) and (2,
    // 1) alike.
    return std::hash<int64_t>()(k.disc) * 1000003u ^ std::hash<int64_t>()(k.pos);
  }
};

}  // namespace

bool reliableTrackHints(const std::vector<TrackHint>& hints) {
  return titledPositioned(hints) >= 3;
}

bool strongTrackHints(const std::vector<TrackHint>& hints) { return titledPositioned(hints) >= 5; }

bool referenceCanContainLocalTracks(int64_t referenceCount, const std::vector<TrackHint>& hints) {
  if (referenceCount < 1) return false;
  const int n = titledPositioned(hints);
  return n >= 3 && n <= referenceCount;
}

TrackFit trackTitleFit(const std::vector<TrackHint>& hints, const std::vector<Track>& reference) {
  TrackFit fit;
  if (!reliableTrackHints(hints)) {
    // Too few hints cannot reject a release. Callers tell this result from a real fit by compared
    // being 0.
    fit.acceptable = true;
    return fit;
  }
  std::unordered_map<DiscPos, const Track*, DiscPosHash> byPos;
  byPos.reserve(reference.size());
  for (const Track& t : reference) {
    // Assignment, not insertion: the last track of a repeated (disc, position) wins. The pointers
    // refer into reference and are used only within this call.
    if (t.Pos > 0) byPos[DiscPos{discOf(t.Disc), t.Pos}] = &t;
  }
  for (const TrackHint& h : hints) {
    if (h.Pos <= 0 || !titled(h)) continue;
    // Counted before the lookup, so a position the release lacks weighs against it.
    ++fit.compared;
    auto it = byPos.find(DiscPos{discOf(h.Disc), h.Pos});
    if (it != byPos.end() && trackTitlesAgree(base::TrimSpace(h.Title), it->second->Title)) {
      ++fit.agreeing;
    }
  }
  // Whole-number form of agreeing / compared >= 0.7: 3 of 4 passes (30 >= 28), 2 of 3 fails (20 <
  // 21).
  fit.acceptable = fit.agreeing * 10 >= fit.compared * 7;
  return fit;
}

bool trackTitlesAgree(std::string_view local, std::string_view reference) {
  const std::string a = textnorm::Norm(local);
  const std::string b = textnorm::Norm(reference);
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  const std::vector<std::string_view> aWords = wordsOf(a);
  const std::vector<std::string_view> bWords = wordsOf(b);
  const std::unordered_set<std::string_view> inA(aWords.begin(), aWords.end());
  // Each reference word is looked up in a set of the local words, so order plays no part and a
  // repeated reference word counts each time.
  const size_t found = static_cast<size_t>(std::count_if(
      bWords.begin(), bWords.end(), [&](std::string_view w) { return inA.contains(w); }));
  // Dividing by the longer title keeps a short title from matching a longer one that contains it:
  // "Eple" against "Eple (Remix)" finds 1 of 2 words, 10 < 16.
  return found * 10 >= 8 * std::max(aWords.size(), bWords.size());
}

bool songsAgree(const std::vector<TrackHint>& hints, const std::vector<Track>& reference) {
  if (reference.empty()) return false;
  bool any = false;
  for (const TrackHint& h : hints) {
    if (h.LengthMs <= 0 || !titled(h)) continue;
    any = true;
    const std::string_view title = base::TrimSpace(h.Title);
    // The search ignores disc and position, and a track is not used up by a match, so several
    // hints may settle on the same one.
    const bool found = std::any_of(reference.begin(), reference.end(), [&](const Track& t) {
      if (t.LengthMs <= 0) return false;
      const int64_t diff =
          t.LengthMs > h.LengthMs ? t.LengthMs - h.LengthMs : h.LengthMs - t.LengthMs;
      return diff <= 3000 && trackTitlesAgree(title, t.Title);
    });
    if (!found) return false;
  }
  // Stays false when no hint had both a length and a title, so a lack of evidence is not reported
  // as agreement.
  return any;
}

}  // namespace orvane::mbds
