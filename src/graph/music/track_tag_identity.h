// Track tag identity repair: re-derives, from the MusicBrainz tags of every
// music file, the file's recording and release-track identifiers and the
// embedded-tag identity claims of the tracks made from it, preferring the
// raw tag containers wherever they hold such a tag. A tag reader that took
// the MusicBrainz track identifier (which names the recording) for a
// release-track identifier left files and tracks with swapped identity
// kinds; this repair sets them right once and records that it did.
//
// The pure helpers below read one tag row or one value and never fail. The
// repair plans on one read snapshot and writes in bounded tasks of the
// metadata write batcher (graph/music/repair_run.h).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "graph/music/repair_run.h"

namespace orvane::graph {

// The meta key of the repair's version marker; "1" once it has run.
inline constexpr std::string_view kMusicBrainzTrackTagIdentityKey =
    "musicbrainz_track_tag_identity_version";

// The identity kinds a tag names.
inline constexpr std::string_view kMusicBrainzRecordingKind = "recording";
inline constexpr std::string_view kMusicBrainzReleaseTrackKind = "release_track";

// The key lower-cased with only the characters a-z and 0-9 kept (every other
// character, non-ASCII letters included, dropped): "MusicBrainz Release
// Track Id", "MUSICBRAINZ_RELEASETRACKID" and "musicbrainz_releasetrackid"
// all become "musicbrainzreleasetrackid".
std::string normalizeMusicBrainzTrackTagKey(std::string_view key);

// The kind a raw tag key names, by the suffix of its normalised form:
// "...musicbrainzreleasetrackid" is a release track; otherwise
// "...musicbrainzrecordingid" or "...musicbrainztrackid" (the MusicBrainz
// track identifier holds the recording) is a recording; anything else is
// "". The suffix rule lets keys with a namespace in front count.
std::string_view musicBrainzTrackTagKind(std::string_view key);

// The kind a key of the normalised "tag.musicbrainz" container names, by
// its normalised form exactly: "musicbrainzrecordingid" is a recording,
// "musicbrainztrackid" and "musicbrainzreleasetrackid" are release tracks
// (as the tag reader stored them); anything else is "".
std::string_view extractedMusicBrainzTrackTagKind(std::string_view key);

// A raw comment-style value ("lang=eng | description=MusicBrainz Track Id |
// <text>") split at its description part: the first " | "-separated part
// that holds "=", whose name before the first "=" (trimmed) is
// "description" in any letter case, and that is followed by at least one
// part. description is the text after that "=" trimmed; rest the following
// parts joined again with " | " and trimmed. found is false (and the other
// two empty) when there is no such part.
struct DescribedMusicBrainzRawTagValue {
  std::string description{};
  std::string rest{};
  bool found = false;
};
DescribedMusicBrainzRawTagValue describedMusicBrainzRawTagValue(std::string_view value);

// What one raw tag row says: with a description part the identifier text is
// what follows it, and the description stands in for a key that names no
// kind; without one the text is the whole value. identity is true when a
// kind was found and the text is not blank; kind is then one of the two
// kinds above.
struct RawMusicBrainzTrackTagIdentity {
  std::string_view kind{};
  std::string value{};
  bool identity = false;
};
RawMusicBrainzTrackTagIdentity rawMusicBrainzTrackTagIdentity(std::string_view key,
                                                              std::string_view value);

// Adds the identifiers of one tag value to ids: the value split at every
// ";", "," and "|", each piece trimmed of Unicode white space and NUL, the
// pieces that are not one MusicBrainz identifier dropped. Letter case is
// kept.
void addMusicBrainzTrackIDs(std::set<std::string>& ids, std::string_view value);

// The identity tags of one file: the provenance of its identity rows (the
// last non-empty one in row order), whether a raw row of each kind was seen
// (even one whose value yields no identifier), and the identifiers of the
// raw rows and of the normalised "tag.musicbrainz" rows by kind.
struct MusicBrainzTrackFileEvidence {
  std::string provenanceId{};
  bool rawRecordingSeen = false;
  bool rawReleaseTrackSeen = false;
  std::set<std::string> rawRecordings{};
  std::set<std::string> rawReleaseTracks{};
  std::set<std::string> extractedRecordings{};
  std::set<std::string> extractedReleaseTracks{};
};

// The identifiers a file holds once corrected.
struct MusicBrainzCorrectedTrackIDs {
  std::set<std::string> recordings{};
  std::set<std::string> releaseTracks{};
  bool operator==(const MusicBrainzCorrectedTrackIDs&) const = default;
};

// Recordings: the raw ones when a raw recording row was seen, else the
// normalised ones. Release tracks: the raw ones when a raw release-track row
// was seen; else, when a raw recording row was seen, the normalised ones
// less every raw recording (recordings read under the wrong kind); else the
// normalised ones.
MusicBrainzCorrectedTrackIDs correctedMusicBrainzTrackIDs(const MusicBrainzTrackFileEvidence& e);

// What one run found differing on its plan and then wrote; every count is
// of the plan (a row another writer changed between the plan and its task is
// counted but left alone).
struct MusicBrainzTrackTagRepair {
  // Files with identity tags whose "tag.musicbrainz" rows of the keys
  // musicbrainz_recordingid, musicbrainz_trackid and
  // musicbrainz_releasetrackid differed from the corrected ones (one
  // musicbrainz_recordingid and one musicbrainz_releasetrackid row, each
  // only when its set is not empty, holding the set sorted and joined with
  // ";", with the file's provenance), and were rewritten.
  int64_t files = 0;
  // Tracks linked to such files whose embedded-tag recording and
  // release-track claims differed from the expected set, or that lacked
  // their recording identifier or its "external_ids" claim.
  int64_t tracks = 0;
  // Expected embedded-tag recording claims that were missing (added).
  int64_t recordingClaims = 0;
  // Expected embedded-tag release-track claims that were missing (added).
  int64_t releaseTrackClaims = 0;
  // "musicbrainz.recording" external identifiers given to tracks.
  int64_t recordingIdentifiers = 0;
  bool operator==(const MusicBrainzTrackTagRepair&) const = default;
};

// The repair. Plans on one read snapshot (skip marker "track-tag-
// identities"): the identity tags of every file (raw containers "tag.raw..."
// in any case with a key that holds "musicbrainz" or begins with "TXX", and
// the three normalised keys), the corrected identifiers of each file, and
// per track linked to a file with identity tags the expected claims: one
// embedded-tag claim (confidence 0.95) per recording and per release track
// of its files. Then writes, in tasks of at most 200 files and then 100
// tracks, each re-reading its rows: a file whose current identity rows are
// still those of the plan gets them replaced by the corrected ones (one
// whose rows changed meanwhile is left alone and logged); a track gets its
// embedded-tag claims not expected deleted (any status) and the missing
// ones added, and, when it has exactly one recording, no
// "musicbrainz.recording" identifier and no rejected recording claim for
// it, that recording as identifier with its MusicBrainz page and an
// "external_ids" claim (confidence 1) whenever its identifier is that
// recording. Added tags move the migration and music graph revisions once
// per task, as an evidence batch does. The final task stores the marker "1".
//
// Returns five zeros at once, without a writer-lock take, when the marker
// is "1", when the skip marker holds, or without a writer pool; a catalogue
// with nothing to correct stores the marker alone, in one task. Errors: the
// context's, the database's and the batcher's, unchanged; tasks committed
// before a failure stay, and the marker is stored only after every task
// committed. Thread safety: as graph/music/repair_run.h.
base::Result<MusicBrainzTrackTagRepair> RepairMusicBrainzTrackTagIdentities(
    const base::Context& ctx, const MusicRepairEnv& env);

}  // namespace orvane::graph
