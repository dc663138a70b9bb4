// Repairs of the catalogue's MusicBrainz identifiers: malformed values on any
// entity, the artist identifiers the embedded tags give (kept only where the
// reference dataset confirms the tag's name and identifier), and artist
// identifiers and album credit identifiers whose name the dataset refuses.
//
// Each repair plans on one read snapshot of the store (every verifier call
// is made there, never under the writer lock) and writes in bounded tasks
// of env.writes, each task reading again the rows it changes and skipping
// what another writer changed meanwhile. Every removed identifier or
// identity claim leaves a row in the music repair journal (repair
// "musicbrainz_hygiene", action "remove_identifier"); entities themselves
// are never deleted here.
//
// Errors: database and batcher errors are returned unchanged; the tasks
// committed before the failing one stay (each is whole, so a rerun goes on
// from there). Thread safety: safe from any thread; the caller must not hold
// the store's writer lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "graph/music/repair_run.h"

namespace orvane::graph {

// The meta key of the artist identity mapping's version, and the version
// this build writes.
inline constexpr std::string_view kMusicArtistIdentityMappingVersionKey =
    "music_artist_identity_mapping_version";
inline constexpr std::string_view kMusicArtistIdentityMappingVersion = "2";

// What RepairInvalidMusicBrainzIdentities removed: external identifier rows,
// identity claims, and the entities that lost either, ascending.
struct InvalidMusicBrainzIdentityRepair {
  int64_t identifiers = 0;
  int64_t claims = 0;
  std::vector<std::string> entityIds;
};

// Removes, on entities of every type, each external identifier and each
// identity claim of a MusicBrainz provider ("musicbrainz", or a name that
// starts with "musicbrainz.", in any letter case) whose value is not
// exactly one well-formed MusicBrainz identifier (musicmeta::IsMusicBrainzID:
// surrounding blanks and upper case are well-formed). When anything was
// planned for removal, also removes every identity lock of source
// "external_id" whose entity has no external identifier left. Skips without
// a writer-lock take while its skip marker ("invalid-musicbrainz-ids")
// holds. Errors: see the file comment; the counts then cover the committed
// tasks.
base::Result<InvalidMusicBrainzIdentityRepair> RepairInvalidMusicBrainzIdentities(
    const base::Context& ctx, const MusicRepairEnv& env);

// Rebuilds the "musicbrainz.artist" identifiers of music artists from the
// embedded tags (per file the newest "musicbrainz_artistid" with the
// "artist" credit and "musicbrainz_albumartistid" with "album_artist";
// several identifiers pair by position with the credit's names, one pairs
// with its first name), keeping only pairs env.dataset.verifier knows and
// matches; per artist key the identifier with the most votes wins (ties:
// the one first in text order, letter case ignored). Only identifiers that
// rest on embedded tags alone are replaced or removed: one with a live
// "embedded_tag" claim and no live claim of a source other than
// "embedded_tag" and "external_ids", on an artist without a "manual"
// identity lock. An artist holding any other MusicBrainz artist identifier
// keeps it and gets no tag identifier; its tag claims of other values go.
// Each artist is changed whole in one task; after the last task the meta
// marker kMusicArtistIdentityMappingVersionKey is stored as "2". Answers the
// artists given a new identifier. Returns 0 at once, without a lock take or
// a marker, when the verifier is empty, and once the marker is "2".
base::Result<int64_t> RepairMusicArtistIdentityMappings(const base::Context& ctx,
                                                        const MusicRepairEnv& env);

// What RepairMismatchedMusicArtistIdentities changed: external identifier
// rows removed and album credit identifiers cleared.
struct MismatchedMusicArtistIdentityRepair {
  int64_t removedRows = 0;
  int64_t scrubbedCredits = 0;
};

// Removes the "musicbrainz" and "musicbrainz.artist" identifiers of music
// artists that env.dataset.verifier knows but whose artist name (attrs.name
// trimmed, else the canonical name, without a trailing "[credit:<hex>]"
// marker) it does not match, with the artist's identity claims of that
// value under either provider; and clears the mbid of every album
// mainArtists entry the verifier refuses for its credited name (else its
// name), keeping the entry's other members. Returns zeros at once when the
// verifier is empty; skips without a writer-lock take while its skip marker
// ("mismatched-artist-ids") holds. Errors: see the file comment.
base::Result<MismatchedMusicArtistIdentityRepair> RepairMismatchedMusicArtistIdentities(
    const base::Context& ctx, const MusicRepairEnv& env);

// The identifiers of a tag value: the text cut at every ";", "," and "|",
// each piece trimmed of white space, empty pieces dropped, order kept.
std::vector<std::string> splitMusicBrainzIDs(std::string_view text);

}  // namespace orvane::graph
