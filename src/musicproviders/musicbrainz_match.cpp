// Query texts and hit scoring of the MusicBrainz searches; see
// musicbrainz_match.h.
#include "musicproviders/musicbrainz_match.h"

#include <algorithm>
#include <cstdint>

#include "base/text.h"
#include "enrich/provider_helpers.h"

namespace orvane::musicproviders {

namespace {

// The quotes make the text one phrase. They are safe to add only after mbLucenePhrase has escaped
// those inside: Say "Hi" becomes "Say \"Hi\"".
std::string quoted(std::string_view text) { return "\"" + mbLucenePhrase(text) + "\""; }

// Expects wanted already normalized and normalizes only rawName. Equal names give 60. With wanted
// "lanterns", the normalized name "blue lanterns" contains it and gives 20; the other way round
// gives 15.
int nameScore(std::string_view wanted, std::string_view rawName) {
  const std::string name = enrich::normalizeTitle(rawName);
  // An empty name is found inside any text and would otherwise earn 15 points.
  if (name.empty()) return 0;
  if (name == wanted) return 60;
  if (name.find(wanted) != std::string::npos) return 20;
  if (wanted.find(name) != std::string_view::npos) return 15;
  return 0;
}

}  // namespace

std::string mbLucenePhrase(std::string_view text) {
  const std::string cleaned = enrich::stripZeroWidth(base::TrimSpace(text));
  std::string out;
  out.reserve(cleaned.size());
  for (char c : cleaned) {
    // The backslash needs escaping as well as the quote: a text ending in one would otherwise
    // escape the closing quote that quoted adds.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string mbLuceneWords(std::string_view text) {
  return enrich::normalizeTitle(enrich::stripZeroWidth(text));
}

std::string recordingQuery(std::string_view title, std::string_view artist) {
  return "recording:" + quoted(title) + " AND artist:" + quoted(artist);
}

std::string releaseGroupPhraseQuery(std::string_view title, std::string_view artist) {
  return "releasegroup:" + quoted(title) + " AND artist:" + quoted(artist);
}

std::string releaseGroupWordsQuery(std::string_view title, std::string_view artist) {
  const std::string titleWords = mbLuceneWords(title);
  const std::string artistWords = mbLuceneWords(artist);
  // Without words on either side the query would hold an empty group such as "releasegroup:()";
  // the empty string tells the caller that there is nothing to search.
  if (titleWords.empty() || artistWords.empty()) return "";
  return "releasegroup:(" + titleWords + ") AND artist:(" + artistWords + ")";
}

std::string artistQuery(std::string_view name) { return "artist:" + quoted(name); }

// Takes the best single match over the credited names and the artists' own names, so many weak
// matches do not add up. wantedArtist must come normalized.
int mbArtistScore(std::string_view wantedArtist, const std::vector<mbArtistCredit>& credits) {
  // An empty wanted name is contained in any name and would score 20 on each one that is not
  // blank.
  if (wantedArtist.empty()) return 0;
  int best = 0;
  for (const auto& credit : credits) {
    best = std::max(
        {best, nameScore(wantedArtist, credit.name), nameScore(wantedArtist, credit.artist.name)});
  }
  return best;
}

bool recordingHitAccepted(const mbRecordingSearchResult& hit, std::string_view wantedTitle,
                          std::string_view wantedArtist, double durationSec) {
  if (base::TrimSpace(hit.id).empty()) return false;
  if (hit.score < kMinRecordingScore) return false;
  if (enrich::titleScore(wantedTitle, hit.title, "") <= 0) return false;
  if (mbArtistScore(wantedArtist, hit.artistCredit) <= 0) return false;
  // Compared only when both lengths are known. hit.length is in milliseconds: 183.5 s against
  // 184000 gives -0.5. A difference of exactly the limit still passes.
  if (durationSec > 0 && hit.length > 0) {
    const double diff = durationSec - static_cast<double>(hit.length) / 1000.0;
    if (diff < -kMaxLengthDifferenceSec || diff > kMaxLengthDifferenceSec) return false;
  }
  return true;
}

std::optional<mbReleaseGroup> bestMBReleaseGroup(const std::vector<mbReleaseGroup>& hits,
                                                 std::string_view title, std::string_view artist) {
  const std::string wantedTitle = enrich::normalizeTitle(title);
  const std::string wantedArtist = enrich::normalizeTitle(artist);
  const mbReleaseGroup* pick = nullptr;
  int64_t pickScore = 0;
  for (const auto& hit : hits) {
    if (base::TrimSpace(hit.id).empty()) continue;
    // The service's score is any 64-bit value in the answer; held within
    // half the range, the points added to it cannot overflow.
    constexpr int64_t kBound = INT64_MAX / 2;
    // The service's score plus points for title, artist and type: a score of 90 with an equal
    // artist name (60) and type "album" (5) makes 155 before the title points.
    int64_t score = std::clamp(hit.score, -kBound, kBound) +
                    enrich::titleScore(wantedTitle, hit.title, "") +
                    mbArtistScore(wantedArtist, hit.artistCredit) +
                    (base::EqualFold(base::TrimSpace(hit.primaryType), "album") ? 5 : 0);
    // The first usable hit is taken whatever its score, which may be below the initial 0. After
    // that only a higher score wins, so on a tie the earlier hit stays.
    if (!pick || score > pickScore) {
      pick = &hit;
      pickScore = score;
    }
  }
  if (!pick) return std::nullopt;
  return *pick;
}

// Ignores the service's score. bestMBReleaseGroup may pick a hit on that score alone, so this
// tells whether title and artist both match at least in part.
bool releaseGroupConfident(std::string_view title, std::string_view artist,
                           const mbReleaseGroup& group) {
  return enrich::titleScore(enrich::normalizeTitle(title), group.title, "") > 0 &&
         mbArtistScore(enrich::normalizeTitle(artist), group.artistCredit) > 0;
}

// Only names equal after normalization count, with no partial matches; among these the highest
// service score wins, and the earlier hit on a tie.
std::optional<mbArtistFull> bestMBArtist(const std::vector<mbArtistFull>& hits,
                                         std::string_view name) {
  const std::string wanted = enrich::normalizeArtistName(name);
  const mbArtistFull* pick = nullptr;
  for (const auto& hit : hits) {
    if (enrich::normalizeArtistName(hit.name) != wanted) continue;
    // The null test must come first, as the comparison reads through pick.
    if (!pick || hit.score > pick->score) pick = &hit;
  }
  if (!pick) return std::nullopt;
  return *pick;
}

}  // namespace orvane::musicproviders
