// Music metadata helpers: the deterministic identity of an album found in a
// folder, the separate artists of a joint credit, credits cleaned of path
// fragments, track numbers and file-name pollution, clean track and album
// titles, and the MusicBrainz identifiers found in a text.
//
// Every function is pure: none fails, none keeps state, and all may be called
// from any number of threads at once (the patterns and fixed word lists are
// built once on first use and only read afterwards).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::musicmeta {

// The identity of an album as the music mode groups its tracks.
struct AlbumIdentity {
  std::string id;   // 32 lower-case hexadecimal characters
  std::string key;  // the grouping key the identifier was derived from
};

// The album's identifier and grouping key. A MusicBrainz release identifier
// in `release` decides alone; otherwise the album folder of `path`, the
// cleaned album title and the owner (the album's artist as the caller
// determines it) together do. The same album found again gets the same
// identifier; editions in different folders get different ones.
AlbumIdentity AlbumSourceIdentity(std::string_view path, std::string_view owner,
                                  std::string_view album, std::string_view release);

// The folder that holds the album of the file at `path` (slash or backslash
// separated, cleaned lexically): the file's directory, or its parent when the
// directory is a disc folder such as "CD 1". "." when the path has no
// directory.
std::string AlbumSourceFolder(std::string_view path);

// The distinct artist names of a credit, in order; never empty ("Unknown
// Artist" when nothing usable remains). Splits at featuring words, "vs", "x",
// ";", " + ", " / ", "with"/"With" and, where both sides are plausible names,
// at "&"/"and"; never at commas, and never inside a well-known act's name.
std::vector<std::string> SplitArtistCredit(std::string_view credit);

// SplitArtistCredit without the split at "&" and "and": a credit such as
// "Name & Sons" stays one name, while "A feat. B" and the other separators
// split as there. For callers without a check of known artists, where
// "&" between two plausible names is as often one band as two artists.
std::vector<std::string> SplitArtistCreditKeepingAnd(std::string_view credit);

// Tells whether a name is a known artist.
using ArtistCheck = std::function<bool(std::string_view)>;

// SplitArtistCredit refined by a check of known artists: a known act is never
// split, and a name with commas is split there only when every piece is a
// known artist and the whole is not. An empty `known` means no check: the
// result is then SplitArtistCredit(credit). `known` is only called during
// this call.
std::vector<std::string> SplitArtistCreditVerified(std::string_view credit,
                                                   const ArtistCheck& known);

// The credit without path fragments, leading track numbers and file-name
// pollution (" - Track Title"), or "" when nothing usable remains. The album
// and title context texts are accepted but do not change the result.
std::string SanitizeArtistCredit(std::string_view credit, std::string_view album = {},
                                 std::string_view title = {});

// The canonical display name of an artist: sanitised, without trailing
// parenthesised disambiguators; "" when nothing remains.
std::string CanonicalArtistName(std::string_view name);

// The key under which two spellings of one artist meet: the lookup key of the
// canonical name with "&" read as "and".
std::string IdentityKey(std::string_view name);

// The cleaned name without its trailing " (…)" groups ("Name (UK) (2)" gives
// "Name"); a name that is only such a group stays.
std::string StripTrailingDisambiguator(std::string_view name);

// A clean track title: storage-container and digest path segments dropped, a
// media path reduced to its last segment without its track number; "" when
// nothing usable remains.
std::string CleanTrackTitle(std::string_view title);

// The position of a track on its album, the role of the album's edge to it
// and the start of its sort name: the disc number and a blank ("0 " for a
// disc of 0 or less), then the track number zero-padded to three digits (a
// negative number counting as 0) and a blank. Disc 1, track 7 gives
// "1 007 "; disc 2, track 1234 gives "2 1234 ".
std::string TrackPositionRole(int64_t disc, int64_t track);

// A clean album title: container and digest segments dropped, a media path
// reduced to its last segment, a three-digit prefix and one disc suffix
// (" (Disc 2)", " [Disc 2]", " - Disc 2") removed; "" when nothing usable
// remains. The context text is accepted but does not change the result.
std::string CleanAlbumTitle(std::string_view album, std::string_view context = {});

// The MusicBrainz identifiers (UUIDs) found anywhere in text, lower-cased,
// each once, in the order found.
std::vector<std::string> MusicBrainzIDs(std::string_view text);

// Whether text, trimmed of white space, is exactly one MusicBrainz identifier
// (any letter case).
bool IsMusicBrainzID(std::string_view text);

}  // namespace orvane::musicmeta
