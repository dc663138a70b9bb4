// The catalogue side of the album main-artist backfill: listings of the
// music albums that lack main artists, a release date or a main-artist
// credit, every active album with its tracklist as matching input, and the
// setters that write main artists and release dates and record a release
// group the reference dataset matched as an identity claim of source
// "local_dataset".
//
// Words used below:
// - An active album is a "music.album" entity with a "music.has_track" edge
//   to an entity linked to a file whose scan status is neither "missing"
//   nor "error"; an active track is a "music.track" linked to such a file.
// - An album has a named main artist when its `mainArtists` attribute is an
//   array holding an object whose `name` member is text that is not blank.
// - Blank means empty after trimming Unicode white space; an identifier is
//   compared in its stored form: trimmed of white space and NUL at both
//   ends, then lower-cased.
// - Live claim statuses are "canonical", "active" and "accepted".
//
// Threading: every function is safe from any thread; the caller must not
// hold the store's writer lock. The listings run on one long read snapshot
// each and take no lock: the writer lock's holds must stay short, and a
// listing over tens of thousands of albums lasts longer. A listing sees the
// catalogue as of its snapshot; the setters re-read every row they change. The setters write in
// tasks of env.writes (each task one transaction of at most kMusicAlbumSetterTask albums, in
// ascending byte order of album id), so a call is not atomic as a whole: the tasks committed before
// a failure stay and are counted.
//
// Errors: the database's, unchanged. A store without a database answers
// the zero result and no error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "graph/music/repair_run.h"
#include "graph/scan/entity_chunk_writes.h"
#include "musicmeta/main_artist.h"

namespace orvane::graph {

class Store;

// Albums one setter task writes at most: an album's attribute write runs
// the catalogue's entity triggers, and a task must stay short enough for
// interactive writers (about 20 ms).
inline constexpr std::size_t kMusicAlbumSetterTask = 100;

// The MusicBrainz identity of an album on which all its live identity
// claims and its external identifiers agree (stored form); an empty
// identifier means none agreed.
struct MusicAlbumReleaseGroupClaim {
  std::string albumId{};
  std::string releaseGroupMbid{};
  std::string releaseMbid{};

  friend bool operator==(const MusicAlbumReleaseGroupClaim&,
                         const MusicAlbumReleaseGroupClaim&) = default;
};

// One active track of a candidate album: disc and track number (0 when
// absent) and its title.
struct MusicAlbumTrackHint {
  int64_t disc = 0;
  int64_t pos = 0;
  std::string title{};

  friend bool operator==(const MusicAlbumTrackHint&, const MusicAlbumTrackHint&) = default;
};

// An active album as matching input: its title (the title attribute, else
// its canonical name), its artist credit, its year (0 when absent), whether
// it has no named main artist, and its active tracks in disc, number, title
// and id order.
struct MusicAlbumMainArtistCandidate {
  std::string albumId{};
  std::string title{};
  std::string artistCredit{};
  int64_t year = 0;
  bool missingMainArtist = false;
  std::vector<MusicAlbumTrackHint> tracks{};

  friend bool operator==(const MusicAlbumMainArtistCandidate&,
                         const MusicAlbumMainArtistCandidate&) = default;
};

// An active album without a named main artist and its artist credit.
struct MusicAlbumArtistCredit {
  std::string albumId{};
  std::string artistCredit{};

  friend bool operator==(const MusicAlbumArtistCredit&, const MusicAlbumArtistCredit&) = default;
};

// What recording local release-group identities did: the albums whose claim
// was written, and the albums refused because another release group is
// asserted for them, with their ids in processing order.
struct MusicLocalReleaseGroupIdentityWrite {
  int64_t written = 0;
  int64_t conflicts = 0;
  std::vector<std::string> conflictingAlbumIds{};

  friend bool operator==(const MusicLocalReleaseGroupIdentityWrite&,
                         const MusicLocalReleaseGroupIdentityWrite&) = default;
};

// The release-group setter's answer: what the committed tasks did and the
// error that ended the call, if any.
struct [[nodiscard]] MusicLocalReleaseGroupIdentityRun {
  MusicLocalReleaseGroupIdentityWrite result{};
  base::Error err{};
};

// --- listings (one read snapshot each, no lock) ---

// The active albums without a named main artist, in ascending byte order of
// id, with the agreed identifiers of providers "musicbrainz.release_group"
// and "musicbrainz.release" among their live identity claims and their
// external_ids rows. An album with neither identifier agreed is left out.
base::Result<std::vector<MusicAlbumReleaseGroupClaim>> musicAlbumsMissingMainArtists(
    const base::Context& ctx, Store& store);

// Every "music.album" whose releaseDate attribute is blank or absent, active
// or not, with its agreed identifiers as above; albums without one are left
// out.
base::Result<std::vector<MusicAlbumReleaseGroupClaim>> musicAlbumsMissingReleaseDates(
    const base::Context& ctx, Store& store);

// Every active album with at least one active track, in ascending byte
// order of id; titles and the credit trimmed of white space.
base::Result<std::vector<MusicAlbumMainArtistCandidate>> musicAlbumIdentityCandidates(
    const base::Context& ctx, Store& store);

// The active albums without a named main artist whose artist attribute is
// not blank, with that credit trimmed, in ascending byte order of id.
base::Result<std::vector<MusicAlbumArtistCredit>> musicAlbumsMissingMainArtistCredits(
    const base::Context& ctx, Store& store);

// --- setters (tasks of env.writes) ---

// Gives each album (its id trimmed of white space) its date trimmed of white
// space, only while the entity is a "music.album" whose releaseDate is
// blank or absent; an existing date is never overwritten. Blank ids or
// dates are skipped. Stored attributes that are not a JSON object are
// replaced by an object holding only the date. Answers the albums changed
// by the committed tasks; an empty map (or one with nothing usable) takes
// no lock.
EntityChunkWriteRun setMusicAlbumReleaseDates(const base::Context& ctx, const MusicRepairEnv& env,
                                              const std::map<std::string, std::string>& dates);

// Replaces the mainArtists attribute of each "music.album" (its id trimmed
// of white space) with the cleaned list: MBIDs in stored form, names and
// credited names trimmed of white space and NUL (case kept), join phrases
// as given, entries without a name dropped; an album left without entries
// is skipped. A list equal to the stored one changes nothing and is not
// counted. Stored attributes that are not a JSON object are replaced by an
// object holding only the main artists. Answers the albums changed by the
// committed tasks; nothing to write takes no lock.
EntityChunkWriteRun setMusicAlbumMainArtists(
    const base::Context& ctx, const MusicRepairEnv& env,
    const std::map<std::string, std::vector<musicmeta::MusicMainArtist>>& mainArtists);

// Records each album's release group (ids trimmed, MBIDs in stored form;
// pairs with a blank side dropped) as its one live "musicbrainz.release_group"
// claim of source "local_dataset". Per album, decided in its task:
// - not an active album: skipped, neither written nor refused;
// - its live "embedded_tag" release-group claims disagree or name another
//   group, or it holds a live local claim for another group: refused;
// - its only live local claim already names the group and has no canonical
//   entity: left as it is, counted nowhere;
// - otherwise its live (or canonical-entity) local claims are superseded and
//   the first claim naming the group is made active again (confidence 1, no
//   canonical entity), or a new one is inserted (new id, confidence 1,
//   status "active", no canonical entity). The call's time is taken once.
// Claims of other sources never change. Nothing usable takes no lock.
MusicLocalReleaseGroupIdentityRun setMusicAlbumLocalReleaseGroupIdentities(
    const base::Context& ctx, const MusicRepairEnv& env,
    const std::map<std::string, std::string>& releaseGroups);

}  // namespace orvane::graph
