// The living home's genre cards: the music genre candidates built from the
// genre tree's rows and the profile's recent listening, the artwork each
// music genre shows, and the per-visit picks of music, film and series
// genres. Pure functions: the caller reads the catalogue and passes what
// it read; safe from any thread.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/vocabulary.h"
#include "graph/genres/genre_pages.h"
#include "server/home/living_data.h"

namespace orvane::server::home {

// The root of id in the genre tree, parents being each genre row's id ->
// its parent id (empty for a root): follow the parents until an id that is
// not a row, a row without parent, or an id already seen in this walk. A
// parent naming no row ends the walk there; in a cycle the walk ends back
// at id.
std::string livingGenreRoot(const std::map<std::string, std::string, std::less<>>& parents,
                            std::string_view id);

// The music genre candidates of a profile, rows in the catalogue's order:
//   - each root's album total (its subtree's direct albums) and bestArt
//     (the artist of the row under it with the most direct albums among
//     the rows naming one; the later row on equal counts);
//   - primary: the sub-genres of 2 to 400 direct albums; secondary: the
//     sub-genres of more than 400 and the roots whose total is above 0
//     (counting that total), appended only when fewer than 10 are primary;
//   - artist: the row's artist, else its root's bestArt;
//   - affinity: genreAmounts (genre id -> events + seconds / 600 of the
//     recent listening) of the genre itself plus those of the genres whose
//     root it is.
// artworkEntityId stays empty (assignLivingGenreArtwork fills it).
LivingGenreData musicGenreCandidates(const std::vector<graph::MusicGenreCardRow>& rows,
                                     const std::map<std::string, double>& genreAmounts);

// The artist ids whose artwork the caller must check before
// assignLivingGenreArtwork: every candidate's non-empty artist and every
// bestArt value, each once, in id order.
std::vector<std::string> livingGenreArtworkChecks(const LivingGenreData& data);

// data with each candidate's artworkEntityId chosen: its artist when
// withArtwork holds it, else the bestArt of its root when withArtwork holds
// that, else albumArtistByGenre's artist for the genre (an album artist
// with artwork of the genre's albums), else empty.
LivingGenreData assignLivingGenreArtwork(
    LivingGenreData data, const std::set<std::string>& withArtwork,
    const std::map<std::string, std::string>& albumArtistByGenre);

// The candidates (ids) whose own artist and root artist both lack artwork:
// the genres the caller asks an album artist with artwork of.
std::vector<std::string> livingGenresWithoutArtwork(const LivingGenreData& data,
                                                    const std::set<std::string>& withArtwork);

// "Genres for You"'s items: the candidates ordered by a jitter from 0 to
// 8.325 drawn from visitSeed and the genre id, plus the affinity, highest
// first (equal keys by id), the first n; subtitle "%d albums".
std::vector<core::CardItem> pickGenreCards(const LivingGenreData& data, std::string_view visitSeed,
                                           size_t n);

// A film or series genre card's items, mode "movies" or "tv": the genres
// ordered by the hash of visitSeed, mode + "genre" and the id, highest
// first (equal hashes by id), the first n; type mode + ".genre", subtitle
// "%d titles", artwork the genre's art.
std::vector<core::CardItem> pickVideoGenreCards(const std::vector<LivingVideoGenre>& genres,
                                                std::string_view mode, std::string_view visitSeed,
                                                size_t n);

}  // namespace orvane::server::home
