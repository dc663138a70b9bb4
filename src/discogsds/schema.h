// The tables and lookup indexes of the Discogs index, in one place: the
// build, the index fixture of the tests and the benchmarks all use them.
#pragma once

#include <string_view>

namespace orvane::discogsds {

// Every table, meta included, without secondary indexes.
inline constexpr std::string_view kCreateTablesSQL = R"sql(
CREATE TABLE masters(
  id INTEGER PRIMARY KEY,
  title TEXT NOT NULL,
  norm TEXT NOT NULL,
  artist TEXT NOT NULL DEFAULT '',
  artist_norm TEXT NOT NULL DEFAULT '',
  year INT NOT NULL DEFAULT 0,
  main_release INT NOT NULL DEFAULT 0,
  genres TEXT NOT NULL DEFAULT '',
  styles TEXT NOT NULL DEFAULT '');
CREATE TABLE releases(
  id INTEGER PRIMARY KEY,
  master_id INT NOT NULL DEFAULT 0,
  title TEXT NOT NULL,
  norm TEXT NOT NULL,
  year INT NOT NULL DEFAULT 0,
  country TEXT NOT NULL DEFAULT '',
  artist TEXT NOT NULL DEFAULT '',
  artist_norm TEXT NOT NULL DEFAULT '',
  label TEXT NOT NULL DEFAULT '',
  catno TEXT NOT NULL DEFAULT '',
  genres TEXT NOT NULL DEFAULT '',
  styles TEXT NOT NULL DEFAULT '',
  track_count INT NOT NULL DEFAULT 0);
CREATE TABLE artists(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  norm TEXT NOT NULL,
  realname TEXT NOT NULL DEFAULT '',
  profile TEXT NOT NULL DEFAULT '');
CREATE TABLE labels(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  norm TEXT NOT NULL,
  profile TEXT NOT NULL DEFAULT '');
CREATE TABLE meta(k TEXT PRIMARY KEY, v TEXT NOT NULL);
)sql";

// The lookup indexes, made once every dump is in. The title keys' indexes
// also hold, after the id, the columns the matchers score, so that a key
// shared by hundreds of releases is scored from index pages alone.
inline constexpr std::string_view kCreateIndexesSQL = R"sql(
CREATE INDEX IF NOT EXISTS idx_masters_norm ON masters(norm, id, year, artist_norm);
CREATE INDEX IF NOT EXISTS idx_releases_norm ON releases(norm, id, master_id, year, track_count, artist_norm);
CREATE INDEX IF NOT EXISTS idx_releases_artist ON releases(artist_norm, year DESC, title);
CREATE INDEX IF NOT EXISTS idx_releases_label ON releases(label COLLATE NOCASE, year DESC, title);
CREATE INDEX IF NOT EXISTS idx_releases_master ON releases(master_id);
CREATE INDEX IF NOT EXISTS idx_artists_norm ON artists(norm);
CREATE INDEX IF NOT EXISTS idx_labels_norm ON labels(norm);
)sql";

// The inserts of the four dumps; a row whose id is already present is
// ignored.
inline constexpr std::string_view kInsertArtistSQL =
    "INSERT OR IGNORE INTO artists(id,name,norm,realname,profile) VALUES(?,?,?,?,?)";
inline constexpr std::string_view kInsertLabelSQL =
    "INSERT OR IGNORE INTO labels(id,name,norm,profile) VALUES(?,?,?,?)";
inline constexpr std::string_view kInsertMasterSQL =
    "INSERT OR IGNORE INTO "
    "masters(id,title,norm,artist,artist_norm,year,main_release,genres,styles) "
    "VALUES(?,?,?,?,?,?,?,?,?)";
inline constexpr std::string_view kInsertReleaseSQL =
    "INSERT OR IGNORE INTO "
    "releases(id,master_id,title,norm,year,country,artist,artist_norm,label,catno,genres,styles,"
    "track_count) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)";

// The tables whose rows the meta rows count, in order.
inline constexpr std::string_view kCountedTables[] = {"masters", "releases", "artists", "labels"};

}  // namespace orvane::discogsds
