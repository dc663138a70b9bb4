// The tables and lookup indexes of the MusicBrainz index, in one place:
// the full build, the upgrades of older indexes, the tests' fixtures and
// the benchmarks all use them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace orvane::mbds {

namespace schema_internal {

// Texts joined into one at compile time.
template <const std::string_view&... parts>
inline constexpr auto kJoined = [] {
  std::array<char, (parts.size() + ...)> out{};
  size_t at = 0;
  ((std::copy(parts.begin(), parts.end(), out.begin() + at), at += parts.size()), ...);
  return out;
}();
template <const std::string_view&... parts>
inline constexpr std::string_view kJoin{kJoined<parts...>.data(), kJoined<parts...>.size()};

inline constexpr std::string_view kArtists = R"sql(
CREATE TABLE artists(
  mbid TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  norm TEXT NOT NULL,
  sort_name TEXT NOT NULL DEFAULT '',
  type TEXT NOT NULL DEFAULT '',
  area TEXT NOT NULL DEFAULT '',
  begin_date TEXT NOT NULL DEFAULT '',
  end_date TEXT NOT NULL DEFAULT '',
  genres TEXT NOT NULL DEFAULT '');
)sql";
inline constexpr std::string_view kArtistAliases = R"sql(
CREATE TABLE artist_aliases(
  norm TEXT NOT NULL,
  artist_mbid TEXT NOT NULL,
  name TEXT NOT NULL,
  locale TEXT NOT NULL DEFAULT '',
  primary_alias INT NOT NULL DEFAULT 0,
  type TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(norm, artist_mbid, name));
)sql";
inline constexpr std::string_view kDropArtistAliases = "DROP TABLE IF EXISTS artist_aliases;";
inline constexpr std::string_view kRest = R"sql(
CREATE TABLE labels(
  mbid TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  norm TEXT NOT NULL,
  area TEXT NOT NULL DEFAULT '',
  type TEXT NOT NULL DEFAULT '');
CREATE TABLE release_groups(
  mbid TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  norm TEXT NOT NULL,
  artist TEXT NOT NULL DEFAULT '',
  artist_norm TEXT NOT NULL DEFAULT '',
  first_year INT NOT NULL DEFAULT 0,
  first_release_date TEXT NOT NULL DEFAULT '',
  primary_type TEXT NOT NULL DEFAULT '',
  genres TEXT NOT NULL DEFAULT '',
  artist_credits TEXT NOT NULL DEFAULT '[]');
CREATE TABLE releases(
  mbid TEXT PRIMARY KEY,
  rg_mbid TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL,
  norm TEXT NOT NULL,
  artist TEXT NOT NULL DEFAULT '',
  artist_norm TEXT NOT NULL DEFAULT '',
  year INT NOT NULL DEFAULT 0,
  country TEXT NOT NULL DEFAULT '',
  track_count INT NOT NULL DEFAULT 0,
  label TEXT NOT NULL DEFAULT '',
  catno TEXT NOT NULL DEFAULT '');
CREATE TABLE tracks(
  release_mbid TEXT NOT NULL,
  disc INT NOT NULL DEFAULT 0,
  pos INT NOT NULL DEFAULT 0,
  title TEXT NOT NULL DEFAULT '',
  length_ms INT NOT NULL DEFAULT 0,
  recording_mbid TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(release_mbid, disc, pos));
CREATE TABLE meta(k TEXT PRIMARY KEY, v TEXT NOT NULL);
)sql";

}  // namespace schema_internal

// Every table of a full build, meta included, without secondary indexes.
inline constexpr std::string_view kCreateTablesSQL =
    schema_internal::kJoin<schema_internal::kArtists, schema_internal::kArtistAliases,
                           schema_internal::kRest>;

// The lookup indexes, made once every archive is in; the aliases' index
// only where the table exists (kHasAliasesSQL, kCreateAliasIndexSQL). The
// title keys are indexed with the identifier and the columns the matchers
// score (covering indexes), so the candidates of a key come in identifier
// order from index pages alone, without a sort or a table row each. The
// artists' name key is indexed with the order of the name lookup's
// preference (genres, then an area, then the identifier), so that lookup
// reads one entry. An artist's release groups are indexed in the order of
// the listing, and the releases of a group in the order that picks the
// group's representative release, so that the listing sorts nothing and
// finds each representative with one index entry. They replace the
// plainer key indexes of older indexes; the two whose definitions grew
// under the same names are listed in kRedefinedIndexes.
inline constexpr std::string_view kCreateIndexesSQL = R"sql(
DROP INDEX IF EXISTS idx_mb_artists_norm;
CREATE INDEX IF NOT EXISTS idx_mb_artists_norm_best ON artists(norm, genres = '', area = '', mbid);
CREATE INDEX IF NOT EXISTS idx_mb_labels_norm ON labels(norm);
DROP INDEX IF EXISTS idx_mb_rg_norm;
DROP INDEX IF EXISTS idx_mb_rg_norm_mbid;
CREATE INDEX IF NOT EXISTS idx_mb_rg_norm_score
  ON release_groups(norm, mbid, artist_norm, first_year, primary_type);
CREATE INDEX IF NOT EXISTS idx_mb_rg_artist
  ON release_groups(artist_norm, first_year DESC, title, mbid);
DROP INDEX IF EXISTS idx_mb_releases_norm;
DROP INDEX IF EXISTS idx_mb_releases_norm_mbid;
CREATE INDEX IF NOT EXISTS idx_mb_releases_norm_score
  ON releases(norm, mbid, rg_mbid, artist_norm, year, track_count);
CREATE INDEX IF NOT EXISTS idx_mb_releases_rg
  ON releases(rg_mbid, country = '', year, track_count DESC, mbid);
CREATE INDEX IF NOT EXISTS idx_mb_tracks_release ON tracks(release_mbid,disc,pos);
)sql";
// The lookup indexes that kept their names when their definitions grew,
// each with the number of key columns of the current definition: an older
// index of that name with another number is dropped before
// kCreateIndexesSQL makes it anew.
struct RedefinedIndex {
  std::string_view name;
  int keyColumns = 0;
};
inline constexpr RedefinedIndex kRedefinedIndexes[] = {{"idx_mb_rg_artist", 4},
                                                       {"idx_mb_releases_rg", 5}};
inline constexpr std::string_view kIndexKeyColumnsSQL =
    "SELECT COUNT(*) FROM pragma_index_info(?1)";
inline constexpr std::string_view kHasAliasesSQL =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='artist_aliases')";
inline constexpr std::string_view kCreateAliasIndexSQL =
    "CREATE INDEX IF NOT EXISTS idx_mb_artist_aliases_norm ON artist_aliases(norm,artist_mbid)";

// The tables whose rows the meta rows of a full build count, in order.
inline constexpr std::string_view kCountedTables[] = {"artists",        "artist_aliases", "labels",
                                                      "release_groups", "releases",       "tracks"};

// The tables the upgrades of older indexes add, each dropped first so that
// an upgrade always starts from an empty one. The aliases' table has the
// layout of a full build; its index (kCreateAliasIndexSQL) is made after
// it is filled.
inline constexpr std::string_view kArtistCreditsTableSQL = R"sql(
DROP TABLE IF EXISTS release_group_artist_credits;
CREATE TABLE release_group_artist_credits(
  mbid TEXT PRIMARY KEY,
  artist_credits TEXT NOT NULL DEFAULT '[]');
)sql";
inline constexpr std::string_view kArtistAliasesTableSQL =
    schema_internal::kJoin<schema_internal::kDropArtistAliases, schema_internal::kArtistAliases>;
inline constexpr std::string_view kFirstReleaseDatesTableSQL = R"sql(
DROP TABLE IF EXISTS release_group_first_release_dates;
CREATE TABLE release_group_first_release_dates(
  mbid TEXT PRIMARY KEY,
  first_release_date TEXT NOT NULL DEFAULT '');
)sql";

}  // namespace orvane::mbds
