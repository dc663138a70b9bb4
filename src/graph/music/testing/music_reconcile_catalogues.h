// Small music catalogues the reconciliation tests share, described through
// the test catalogue builder: rips of one release, editions sharing tracks,
// identifiers differing in case, a two-disc release, compilations, albums
// of one title in one folder and untagged rips.
#pragma once

#include <cstdint>
#include <string>

#include "graph/music/testing/music_catalog_builder.h"

namespace orvane::graph::reconcile_catalogues {

// An album entity and the folder its files lie in.
struct Album {
  std::string id{};
  std::string title{};
  std::string albumArtist{};  // no album-artist tag when empty
  std::string folder{};
  int64_t sizeBase = 0;  // file sizes are this plus disc and track number
};

void addAlbum(MusicCatalogBuilder& b, const Album& a);

// A track of the album ("<album id>-<disc>-<number>") and its file, tagged
// as a scan tags it; the caller adds signals to the file and adds it.
MusicCatalogFile song(MusicCatalogBuilder& b, const Album& a, int64_t disc, int64_t no,
                      const std::string& title, const std::string& artist);

// Two rips of one release in two folders: four songs each with the same
// slots, titles and lengths, but files of their own.
void twoRipsOfOneRelease(MusicCatalogBuilder& b);

// Two editions of one album (same title and album artist) in two folders,
// one tagged with translated titles, whose first `shared` of ten files are
// the same bytes: only their track components tie them.
void editionsSharingTracks(MusicCatalogBuilder& b, int shared);

// Two rips of one release whose release and recording ids differ only in
// letter case and spaces, the recordings of the second from raw tags.
void idsDifferingInCase(MusicCatalogBuilder& b);

// Two rips of a two-disc release whose second disc numbers its tracks from
// 1 again; both discs open with an "Intro" of one length.
void restartingSecondDisc(MusicCatalogBuilder& b);

// A compilation by album-artist tag, and one whose only album artist is
// the Various Artists MusicBrainz credit.
void compilations(MusicCatalogBuilder& b);

// Album entities of one title in one folder, one numbered track each, no
// album-artist tag: a compilation split by track artist.
void splitCompilation(MusicCatalogBuilder& b, int albums);

// Untagged rips: every file its own "Unknown Album" entity in its own
// folder, by its own artist, all titled "Untitled".
void unknownAlbums(MusicCatalogBuilder& b, int n);

// Several of the cases in one catalogue.
void describeMixedCatalogue(MusicCatalogBuilder& b);

}  // namespace orvane::graph::reconcile_catalogues
