// The genre facet of the store: the reads that turn music genre entities
// (type "music.genre", linked child to parent by "music.subgenre_of" and
// from albums, artists and tracks by "music.genre") into a genre page and
// into genre cards, the type read the entity detail asks before it picks a
// detail read, and the one write that gives genres their descriptions. It
// owns the kept genre members (genre_members, genre_members.h), which its
// triggers keep, and reads entities, relationships, artwork,
// artwork_selections, external_ids, favorites and play_events.
//
// An artist qualifies as a genre's top artist when it is a "music.artist"
// with a "music.genre" edge to that genre itself, its canonical name does
// not contain "[credit:" and it has at least one artwork row. Its first key
// is its album count in that genre: the pairs of a "music.by" edge of role
// "album_artist" to the artist and a "music.genre" edge to the genre that
// start at the same entity.
//
// Thread safety: every operation is safe from any thread. The reads run on
// the store's read pool and take no lock; ApplyGenreDescriptions takes the
// writer lock for one task (callers must not hold it).
//
// Errors: database errors are returned unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "graph/household/library_scope.h"
#include "graph/reads/reads.h"

namespace orvane::graph {

class Store;
class MetadataWriteBatcher;

// The albums and the artists a genre page lists at most.
inline constexpr std::size_t kGenrePageListLimit = 24;

// One card per child genre on a genre page. JSON: id, name, artistId (left
// out when empty), albumCount.
struct GenreSubgenreCard {
  std::string id{};
  std::string name{};      // canonical name
  std::string artistId{};  // its top artist; empty when none qualifies
  int64_t albumCount = 0;  // "music.genre" edges to it from albums

  friend bool operator==(const GenreSubgenreCard&, const GenreSubgenreCard&) = default;
};

// What a genre page shows beside the entity detail. JSON: albumTotal,
// artistTotal, heroArtistId (left out when empty), subgenres (left out when
// empty).
struct GenreDetailExtras {
  int64_t albumTotal = 0;   // "music.genre" edges to the genre from albums
  int64_t artistTotal = 0;  // ... from artists
  std::string heroArtistId{};
  std::vector<GenreSubgenreCard> subgenres{};

  friend bool operator==(const GenreDetailExtras&, const GenreDetailExtras&) = default;
};

void WriteJSON(base::JsonWriter& w, const GenreSubgenreCard& v);
void WriteJSON(base::JsonWriter& w, const GenreDetailExtras& v);

// The page of one genre.
struct GenrePage {
  EntityDetail detail;
  GenreDetailExtras extras;
};

// One music genre with the figures its card is rolled up from.
struct MusicGenreCardRow {
  std::string id{};
  std::string name{};      // canonical name
  std::string parentId{};  // a "music.subgenre_of" target; empty for a root
  int64_t directAlbums = 0;
  std::string artistId{};  // its top artist; empty when none qualifies

  friend bool operator==(const MusicGenreCardRow&, const MusicGenreCardRow&) = default;
};

// One film or series genre with its titles (GenrePages::VideoGenres).
struct VideoGenreRow {
  std::string id{};
  std::string name{};
  std::string firstTitleId{};  // the smallest title id, in text order
  int64_t titles = 0;          // distinct titles

  friend bool operator==(const VideoGenreRow&, const VideoGenreRow&) = default;
};

class GenrePages {
 public:
  // Borrows store, which outlives the facet.
  explicit GenrePages(Store& store) : store_(store) {}
  GenrePages(const GenrePages&) = delete;
  GenrePages& operator=(const GenrePages&) = delete;

  // The page of the genre for the profile (blank: "default"), read in one
  // snapshot: the entity with the profile's favourite flag, its artwork
  // (display order; id, entity, kind, URI, source, size, caption and source
  // label only) and external identifiers; its "music.subgenre_of" edges
  // both ways by the other end's sort and canonical name (parents in
  // outgoing, children in incoming); then the first kGenrePageListLimit
  // albums and artists with a "music.genre" edge to it (those with artwork
  // first, then by sort name, canonical name and id) in incoming, with
  // their totals. Every relationship carries the entity at its other end;
  // no file, file links or chapters. The hero is the first listed artist
  // with artwork and no "[credit:" in its name, else the artist of the
  // first child card that has one; each child gets a card. Only music
  // relationships are read, so a genre of another mode lists nothing.
  // nullopt (no error) when no entity has the id. The hero and child card
  // reads are best effort: their failure leaves their figures empty.
  base::Result<std::optional<GenrePage>> GenreDetail(const base::Context& ctx,
                                                     std::string_view genreId,
                                                     std::string_view profileId);

  // The type of the entity; base::sqlite::kErrNoRows when no entity has the
  // id.
  base::Result<std::string> EntityType(const base::Context& ctx, std::string_view id);

  // One row per "music.genre" entity in the database's order, in three
  // statements: its parent (one of its "music.subgenre_of" targets), the
  // "music.genre" edges to it from albums, and its top artist ranked by
  // album count in the genre, then popularity plus three times the
  // artist's play events of type start, play, complete or repeat, then id.
  base::Result<std::vector<MusicGenreCardRow>> MusicGenreCardData(const base::Context& ctx);

  // The (genre, album) pairs of the "music.genre" edges from albums to the
  // given genres, in one statement; an album linked twice comes twice. A
  // limited scope keeps the albums that live in its libraries (as
  // Household::VisibleEntityIDs says, the album's tracks' present files
  // tried first). No genres, or a scope that keeps nothing: none without a
  // query.
  base::Result<std::vector<std::pair<std::string, std::string>>> GenreAlbums(
      const base::Context& ctx, const std::vector<std::string>& genreIds,
      const LibraryScope& scope = {});

  // Sets the description of every "music.genre" entity whose canonical name
  // is a key of texts (exactly) to its text, and its update time to now,
  // even when the text is already there; answers how many names matched a
  // genre. One task of writes (null: an exclusive write transaction of the
  // store); a failing statement undoes every change.
  base::Result<int64_t> ApplyGenreDescriptions(const base::Context& ctx,
                                               const std::map<std::string, std::string>& texts,
                                               MetadataWriteBatcher* writes = nullptr);
  // Gives the "music.genre" entities without a description the text of
  // their canonical name, read first on a snapshot: no genre to describe
  // takes no writer lock. One task of writes as above; a genre described
  // meanwhile keeps its text. Answers how many genres took a text.
  base::Result<int64_t> FillGenreDescriptions(const base::Context& ctx,
                                              const std::map<std::string, std::string>& texts,
                                              MetadataWriteBatcher* writes = nullptr);

  // --- the living home's genre lanes (genre_lanes.cpp) ---

  // Per "music.genre" entity, the profile's play events (of any type) from
  // since on (created_at compared as text) whose entity has a
  // "music.genre" edge to it: their number and the sum of their positions
  // (0 when missing). Genres without such events are left out. An empty
  // profile is "default". One statement; its cost follows the profile's
  // events since then.
  base::Result<std::map<std::string, std::pair<int64_t, double>>> MusicGenreListening(
      const base::Context& ctx, std::string_view profileId, std::string_view since);
  // For each given genre that has one, an album artist ("music.by" edge of
  // role "album_artist") with an artwork row of an entity with a
  // "music.genre" edge to the genre: the smallest such artist id. One
  // statement; no genres: none without a query.
  base::Result<std::map<std::string, std::string>> GenreAlbumArtistsWithArtwork(
      const base::Context& ctx, const std::vector<std::string>& genreIds);
  // The genres of a film or series mode ("movies", "tv"): every entity of
  // type mode + ".genre" that the mode's titles (type "tv.show" for "tv",
  // mode + ".movie" otherwise) reach by an edge of type mode + ".in_genre",
  // with its canonical name, the number of distinct titles and the
  // smallest title id; genres without a title are left out; ordered by
  // genre id. One statement.
  base::Result<std::vector<VideoGenreRow>> VideoGenres(const base::Context& ctx,
                                                       std::string_view mode);

 private:
  Store& store_;
};

}  // namespace orvane::graph
