// Tag evidence of the music import: the evidence request that hands the
// server's metadata job everything a file's tags said (the media tags that
// preserve the tags themselves, the embedded lyrics, the identity claims to
// MusicBrainz, AcoustID, ISRC and barcode identifiers, and the local
// observations: tempo, key with its Camelot code, mood, rating, play count,
// ReplayGain, credits), and the external identifiers written through the
// sink during a tag import.
//
// Nothing here fails: missing tags, unparsable numbers and unknown tag names
// add nothing. Every function works on its arguments only; safe from any
// thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/catalog.h"
#include "core/evidence.h"
#include "core/mode.h"
#include "core/sink.h"
#include "mode/music/local_metadata.h"

namespace orvane::mode::music {

// Web origins that prefix the URLs of the external identifiers.
inline constexpr std::string_view kMusicBrainzWebOrigin = "https://musicbrainz.org";
inline constexpr std::string_view kAcoustIDWebOrigin = "https://acoustid.org";

// One credit read from a raw tag; JSON {"role": ..., "name": ...}.
struct embeddedCredit {
  std::string Role;
  std::string Name;

  friend bool operator==(const embeddedCredit&, const embeddedCredit&) = default;
};
void WriteJSON(base::JsonWriter& w, const embeddedCredit& v);

// The evidence request of an imported file: mode "music", reason "import"
// (callers overwrite it and set the pipeline version), the file, its id, the
// entity ids as given, then the media tags, the lyric, the identity claims
// and the observations. On the path road `tags` is empty and so are the
// evidence lists.
core::ScanAnalysisRequest musicAnalysisRequest(const std::string& fileId,
                                               const std::vector<std::string>& entityIds,
                                               const std::string& trackId,
                                               const std::string& albumId, const core::File& file,
                                               const TrackTags& tags,
                                               const std::vector<std::string>& trackArtistIds,
                                               const std::vector<std::string>& albumArtistIds);

// Writes the MusicBrainz recording, release, release group and artist ids
// and the AcoustID track ids of the tags through the sink; write errors are
// ignored. Release tracks, fingerprints, ISRCs and barcodes are claims only.
void addMusicExternalIDs(const std::string& trackId, const std::string& albumId,
                         const std::vector<std::string>& trackArtistIds, core::ScanSink& sink,
                         const TrackTags& tags, const std::vector<std::string>& albumArtistIds);

// The identity claims of the tags (source "embedded_tag", confidence 0.95).
// Repeats are kept.
std::vector<core::IdentityClaim> musicIdentityClaims(
    const std::string& trackId, const std::string& albumId,
    const std::vector<std::string>& trackArtistIds, const TrackTags& tags,
    const std::vector<std::string>& albumArtistIds);

// The track's observations read from its raw tags; none for an empty id.
std::vector<core::Observation> musicTagObservations(const std::string& trackId,
                                                    const TrackTags& tags);

// Pairs the MusicBrainz ids of value with the artist entities: one id goes to
// the first artist, as many ids as artists pair by position, anything else
// pairs nothing.
void mapArtistTagIDs(
    std::string_view value, const std::vector<std::string>& artistIds,
    const std::function<void(const std::string& entityId, const std::string& mbid)>& action);

// The credits of the raw tags whose names have a credit role, one per person.
std::vector<embeddedCredit> embeddedCredits(const std::map<std::string, std::string>& raw);
// The credit role of a raw tag name ("performer:guitar" gives "guitar"),
// nothing when the name is no credit.
std::optional<std::string> creditRole(std::string_view rawName);
// The names of a people list split at ";", "|" and line feeds, trimmed; empty
// ones and ones of 256 bytes or more dropped.
std::vector<std::string> splitPeople(std::string_view text);

// The first number in text ("," read as "."): "-6.54 dB" gives -6.54.
std::optional<double> parseTagNumber(std::string_view text);
// A rating on the 0-255, five-star or 0-1 scale brought to 0..1.
double normalizeRating(double x);

// A musical key read from a tag.
struct keyTag {
  int root = 0;       // semitone index 0..11 from C
  std::string scale;  // "major" or "minor"
  std::string camelot;
};
// The key of a Camelot code ("8A") or a note name ("F#m", "Db major").
std::optional<keyTag> parseKeyTag(std::string_view text);
// The root and scale of the first Camelot code in text.
std::optional<std::pair<int, std::string>> camelotKey(std::string_view text);
// The Camelot code of a root and scale; "" for a root outside 0..11.
std::string camelotFor(int root, std::string_view scale);
// "C", "C#", "D", "Eb", ... for 0..11; "" otherwise.
std::string noteName(int root);

}  // namespace orvane::mode::music
