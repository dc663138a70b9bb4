// The tables and lookup indexes of the IMDb index.
#pragma once

#include <string_view>

namespace orvane::imdbds {

// Every table, meta included, without secondary indexes.
inline constexpr std::string_view kCreateTablesSQL = R"sql(
CREATE TABLE titles(
  tconst TEXT PRIMARY KEY,
  type TEXT NOT NULL,
  title TEXT NOT NULL,
  norm TEXT NOT NULL,
  norm_orig TEXT NOT NULL DEFAULT '',
  year INT NOT NULL DEFAULT 0,
  genres TEXT NOT NULL DEFAULT '');
CREATE TABLE episodes(
  tconst TEXT PRIMARY KEY,
  parent TEXT NOT NULL,
  season INT NOT NULL,
  ep INT NOT NULL);
CREATE TABLE ratings(
  tconst TEXT PRIMARY KEY,
  rating REAL NOT NULL,
  votes INT NOT NULL);
CREATE TABLE people(
  nconst TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  birth INT NOT NULL DEFAULT 0,
  death INT NOT NULL DEFAULT 0,
  professions TEXT NOT NULL DEFAULT '',
  known_for TEXT NOT NULL DEFAULT '');
CREATE TABLE principals(
  tconst TEXT NOT NULL,
  nconst TEXT NOT NULL,
  category TEXT NOT NULL,
  ordering INT NOT NULL DEFAULT 0,
  characters TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(tconst, nconst, category)) WITHOUT ROWID;
CREATE TABLE akas(
  tconst TEXT NOT NULL,
  norm TEXT NOT NULL,
  PRIMARY KEY(tconst, norm)) WITHOUT ROWID;
CREATE TABLE meta(k TEXT PRIMARY KEY, v TEXT NOT NULL);
)sql";

// The lookup indexes, made once every file is in.
inline constexpr std::string_view kCreateIndexesSQL = R"sql(
CREATE INDEX IF NOT EXISTS idx_titles_norm ON titles(norm);
CREATE INDEX IF NOT EXISTS idx_titles_norm_type ON titles(norm, type);
CREATE INDEX IF NOT EXISTS idx_titles_norm_orig ON titles(norm_orig) WHERE norm_orig <> '';
CREATE INDEX IF NOT EXISTS idx_titles_norm_orig_type ON titles(norm_orig, type) WHERE norm_orig <> '';
CREATE INDEX IF NOT EXISTS idx_episodes_parent ON episodes(parent, season, ep);
CREATE INDEX IF NOT EXISTS idx_principals_n ON principals(nconst);
CREATE INDEX IF NOT EXISTS idx_akas_norm ON akas(norm);
CREATE INDEX IF NOT EXISTS idx_akas_norm_tconst ON akas(norm, tconst);
)sql";

// The tables whose rows the meta rows count, in order.
inline constexpr std::string_view kCountedTables[] = {"titles", "episodes",   "ratings",
                                                      "people", "principals", "akas"};

}  // namespace orvane::imdbds
