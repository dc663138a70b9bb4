// The fixed SQL texts of the MusicBrainz lookups, shared by the release
// and artist lookups and the list of every lookup text (lookups.cpp).
// Only the mbds sources include it.
#pragma once

#include <string_view>

namespace orvane::mbds::lookup_sql {

// The releases of a title key with only what the scoring reads, by mbid:
// the columns of the releases' title key index, which gives that order (so
// two builds of the same dumps see the candidates alike) and holds them
// all, so no table row is read; the chosen release's row is read by mbid
// afterwards.
inline constexpr std::string_view kMatchReleases =
    "SELECT mbid, rg_mbid, artist_norm, year, track_count"
    " FROM releases WHERE norm = ?1 ORDER BY mbid LIMIT 400";
// The release groups of a title key with what the scoring reads, in the
// same way; the chosen group is read with releaseGroupByMBID.
inline constexpr std::string_view kMatchReleaseGroups =
    "SELECT mbid, artist_norm, first_year, primary_type"
    " FROM release_groups WHERE norm = ?1 ORDER BY mbid LIMIT 200";
inline constexpr std::string_view kReleaseByMBID =
    "SELECT mbid, rg_mbid, title, artist, year, country, track_count, label, catno"
    " FROM releases WHERE mbid = ?1";
// The tracks of a release that name a recording, and all of them.
inline constexpr std::string_view kReleaseTracks =
    "SELECT release_mbid, disc, pos, title, length_ms, recording_mbid FROM tracks"
    " WHERE release_mbid = ?1 AND recording_mbid <> '' ORDER BY disc, pos";
inline constexpr std::string_view kFullTracklist =
    "SELECT release_mbid, disc, pos, title, length_ms, recording_mbid FROM tracks"
    " WHERE release_mbid = ?1 ORDER BY disc, pos";

// The questions about an index's layout.
inline constexpr std::string_view kHasColumn =
    "SELECT EXISTS(SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2)";
inline constexpr std::string_view kHasTable =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)";

// Whether a name key is one of an artist's aliases, and its own name.
inline constexpr std::string_view kAliasOfArtist =
    "SELECT 1 FROM artist_aliases WHERE norm = ?1 AND artist_mbid = ?2 LIMIT 1";
inline constexpr std::string_view kNameOfArtist =
    "SELECT 1 FROM artists WHERE norm = ?1 AND mbid = ?2 LIMIT 1";

}  // namespace orvane::mbds::lookup_sql
