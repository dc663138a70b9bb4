// How the MusicBrainz provider searches: the Lucene query texts it sends,
// and the scores and tests that decide whether a search hit is the
// entity. A hit counts only when it matches the entity's own title and
// artist text; a name that compares as empty (written only in other
// scripts) never matches.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "musicproviders/musicbrainz_records.h"

namespace orvane::musicproviders {

// A recording hit needs at least this much of the service's own score.
inline constexpr int64_t kMinRecordingScore = 90;
// The most a hit's length may differ from the local duration, in seconds.
inline constexpr double kMaxLengthDifferenceSec = 5;

// The phrase form of a text inside a query: trimmed, zero-width
// characters removed, every backslash doubled and every double quote
// preceded by a backslash.
std::string mbLucenePhrase(std::string_view text);
// The words form: zero-width characters removed, then normalizeTitle
// (ASCII letters and digits in lower case, every other run one space).
std::string mbLuceneWords(std::string_view text);

// recording:"<title>" AND artist:"<artist>", both in phrase form.
std::string recordingQuery(std::string_view title, std::string_view artist);
// releasegroup:"<title>" AND artist:"<artist>", both in phrase form.
std::string releaseGroupPhraseQuery(std::string_view title, std::string_view artist);
// releasegroup:(<title words>) AND artist:(<artist words>); empty when
// either words form is empty (the query is then not sent).
std::string releaseGroupWordsQuery(std::string_view title, std::string_view artist);
// artist:"<name>" in phrase form.
std::string artistQuery(std::string_view name);

// How well credits match a wanted artist (already in normalizeTitle
// form): the best over every credit's credited name and artist name, each
// in normalizeTitle form: 60 when it equals the wanted artist, 20 when it
// contains it, 15 when the wanted artist contains it, else 0. A name that
// normalises to empty, an empty wanted artist and no credits give 0.
int mbArtistScore(std::string_view wantedArtist, const std::vector<mbArtistCredit>& credits);

// Whether a recording hit is the wanted one: a non-blank identifier, a
// score of at least kMinRecordingScore, a title score and an artist score
// above 0 and, when durationSec and the hit's length are both positive, a
// length within kMaxLengthDifferenceSec of the duration. wantedTitle and
// wantedArtist are in normalizeTitle form.
bool recordingHitAccepted(const mbRecordingSearchResult& hit, std::string_view wantedTitle,
                          std::string_view wantedArtist, double durationSec);

// The release group of hits that scores highest (service score, title
// score, artist score and 5 for the primary type "album"), ties to the
// earlier hit; hits with a blank identifier are skipped. Nothing when no
// hit is left.
std::optional<mbReleaseGroup> bestMBReleaseGroup(const std::vector<mbReleaseGroup>& hits,
                                                 std::string_view title, std::string_view artist);

// Whether a picked release group matches: its title and its credits both
// score above 0 against title and artist (taken through normalizeTitle).
bool releaseGroupConfident(std::string_view title, std::string_view artist,
                           const mbReleaseGroup& group);

// The artist hit whose name equals name under normalizeArtistName with the
// highest service score (ties to the earlier hit); nothing when none has
// that name.
std::optional<mbArtistFull> bestMBArtist(const std::vector<mbArtistFull>& hits,
                                         std::string_view name);

}  // namespace orvane::musicproviders
