// Automatic version grouping: from the playable music files of the
// catalogue (one record per track and file), which album entities are
// editions of one album and which track files are alternate versions of one
// recording, and which member of each group is the primary version.
//
// Pure functions: they read and write nothing, and their answer depends only
// on the input records, never on the iteration order of internal maps, so an
// unchanged catalogue gives identical sets (and set identifiers) every run.
// Safe from any thread.
//
// Titles and artists are compared by their lookup keys (textnorm::LookupKey).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "graph/browse/version_sets.h"

namespace orvane::graph {

// One playable music file of one track entity, with what tells its
// versions apart.
struct musicVersionFile {
  std::string entityId{};      // the track entity
  std::string fileId{};        // the file
  std::string albumId{};       // the file's album entity; empty when none
  std::string albumTitle{};    // the album's title
  std::string albumArtist{};   // the album's artist
  std::string albumGroupId{};  // the album's MusicBrainz release group
  std::string trackTitle{};
  std::string recordingId{};  // the track's MusicBrainz recording
  std::string path{};
  std::string extension{};  // lower case, without dot
  std::string codec{};      // of the main audio stream, lower case
  int64_t disc = 0;
  int64_t trackNo = 0;
  int64_t durationMs = 0;  // 0 when absent
  int64_t bitrate = 0;     // bits per second
  int64_t sampleRate = 0;
  int64_t bitDepth = 0;
  int64_t channels = 0;
  std::string channelLayout{};
  int64_t size = 0;  // bytes
  bool lossless = false;

  friend bool operator==(const musicVersionFile&, const musicVersionFile&) = default;
};

// One track position of an album candidate. The file pointers point into
// the input list given to buildAlbumVersionCandidates.
struct albumVersionTrack {
  std::string title{};  // the reference record's title
  int64_t disc = 0;
  int64_t trackNo = 0;
  int64_t durationMs = 0;  // the reference record's duration
  std::vector<const musicVersionFile*> files{};
};

// One album entity that may be an edition of another.
struct albumVersionCandidate {
  std::string id{};  // the album entity
  std::string groupId{};
  std::string artist{};
  std::string title{};
  std::vector<albumVersionTrack> tracks{};  // by disc, track number, title key
  std::vector<const musicVersionFile*> fileRows{};
};

// One computed set: "album" members are album entities without files,
// "track" members are track entities with one file each.
struct autoVersionSet {
  std::string mediaType{};
  std::vector<VersionMemberRef> members{};  // by member key
  VersionMemberRef primary{};

  friend bool operator==(const autoVersionSet&, const autoVersionSet&) = default;
};

// Whether a file is a lossless encode: a lossless codec ("flac", "alac",
// "ape", "tak", "tta", "wavpack", "pcm_*", "dsd*") or a lossless container
// extension ("flac", "wav", "aiff", "wv", "dsf", ...).
bool losslessAudioVersion(std::string_view extension, std::string_view codec);

// The album sets, then the track sets, each list ordered by its first
// member's key. Albums in keptOutAlbums (the owner decided on them) take no
// part in album matching, though their tracks still group.
std::vector<autoVersionSet> autoMusicVersionSets(const std::vector<musicVersionFile>& files,
                                                 const std::set<std::string>& keptOutAlbums);

// --- steps of autoMusicVersionSets ---

// One candidate per album whose records (those with an album, titles, an
// artist and a duration) agree within each track position to 1000 ms,
// ordered by album identifier. The identifier is the record's album id
// trimmed of white space; a blank one is no album. The candidates point
// into files.
std::vector<albumVersionCandidate> buildAlbumVersionCandidates(
    const std::vector<musicVersionFile>& files);
// Whether b is an edition of a: the same release group, or the same artist,
// title and tracklist with durations within 1000 ms.
bool albumVersionsMatch(const albumVersionCandidate& a, const albumVersionCandidate& b);
// Groups of two or more candidates (indexes into candidates, in identifier
// order):
// each candidate not yet placed starts a group and takes every later
// unplaced candidate that matches it directly. Kept-out albums (compared
// trimmed) take no part. Only candidates that could match are compared (one
// release group, or one tracklist with first durations within 1000 ms), so
// many albums of one artist and title cost little more than their matches.
std::vector<std::vector<std::size_t>> matchAlbumVersionCandidates(
    const std::vector<albumVersionCandidate>& candidates,
    const std::set<std::string>& keptOutAlbums);
// Track groups across the editions of each album group, by track position
// and duration window.
std::vector<std::vector<VersionMemberRef>> albumTrackVersionGroups(
    const std::vector<albumVersionCandidate>& candidates,
    const std::vector<std::vector<std::size_t>>& albumGroups);
// Track groups of one MusicBrainz recording by one album artist under one
// title, by duration window.
std::vector<std::vector<VersionMemberRef>> recordingVersionGroups(
    const std::vector<musicVersionFile>& files);
// The duration windows of one pool: by duration then path, each anchor takes
// the following records at most 1000 ms longer; windows of two or more
// records are groups.
std::vector<std::vector<VersionMemberRef>> recordingDurationGroups(
    std::vector<const musicVersionFile*> pool);
// The partition of the references of groups (each of two or more distinct
// references) into connected groups, whatever the order of groups: each
// answer sorted by member key, the answers by their first member key.
std::vector<std::vector<VersionMemberRef>> mergeOverlappingVersionGroups(
    const std::vector<std::vector<VersionMemberRef>>& groups);
// Whether x is a better version than y: lossless, then more channels, a
// higher sample rate, a greater bit depth, a higher bitrate, a larger file,
// the path and then the file identifier that sorts first.
bool betterVersionFile(const musicVersionFile& x, const musicVersionFile& y);

}  // namespace orvane::graph
