// Small music catalogues the reconciliation tests share.
#include "graph/music/testing/music_reconcile_catalogues.h"

#include <cstdio>
#include <string>
#include <utility>

#include "graph/music/reconcile_keys.h"

namespace orvane::graph::reconcile_catalogues {

void addAlbum(MusicCatalogBuilder& b, const Album& a) {
  b.addAlbum({.id = a.id, .title = a.title, .artist = a.albumArtist});
}

// A track of the album ("<album id>-<disc>-<number>") and its file, tagged
// as a scan tags it; the caller adds signals to the file and adds it.
MusicCatalogFile song(MusicCatalogBuilder& b, const Album& a, int64_t disc, int64_t no,
                      const std::string& title, const std::string& artist) {
  const std::string id = a.id + "-" + std::to_string(disc) + "-" + std::to_string(no);
  b.addTrack({.id = id,
              .title = title,
              .albumId = a.id,
              .album = a.title,
              .artist = artist,
              .disc = disc,
              .trackNo = no});
  char name[32];
  std::snprintf(name, sizeof name, "%lld-%02lld ", static_cast<long long>(disc),
                static_cast<long long>(no));
  MusicCatalogFile f{.path = a.folder + "/" + name + title + ".flac",
                     .trackId = id,
                     .size = a.sizeBase + disc * 100 + no,
                     .tags = {.album = a.title,
                              .title = title,
                              .artist = artist,
                              .disc = static_cast<double>(disc),
                              .track = static_cast<double>(no)}};
  if (!a.albumArtist.empty()) f.tags.albumArtist = a.albumArtist;
  return f;
}

// Two rips of one release in two folders: four songs each with the same
// slots, titles and lengths, but files of their own.
void twoRipsOfOneRelease(MusicCatalogBuilder& b) {
  const char* titles[] = {"All I Want", "My Old Man", "Little Green", "Carey"};
  const int64_t lengths[] = {213'000, 214'000, 207'000, 183'000};
  for (const Album& a :
       {Album{"blue-flac", "Blue", "Joni Mitchell", "/music/Joni/Blue", 30'000'000},
        Album{"blue-mp3", "Blue", "Joni Mitchell", "/music/Joni/Blue (mp3)", 5'000'000}}) {
    addAlbum(b, a);
    for (int i = 0; i < 4; ++i) {
      MusicCatalogFile f = song(b, a, 1, i + 1, titles[i], "Joni Mitchell");
      f.durationMs = lengths[i];
      f.claims.releases = {"rel-blue"};
      b.addFile(std::move(f));
    }
  }
}

// Two editions of one album (same title and album artist) in two folders,
// one tagged with translated titles, whose first `shared` of ten files are
// the same bytes: only their track components tie them.
void editionsSharingTracks(MusicCatalogBuilder& b, int shared) {
  const char* titles[] = {"So What",    "Freddie Freeloader",  "Blue in Green",
                          "All Blues",  "Flamenco Sketches",   "On Green Dolphin Street",
                          "Fran-Dance", "Stella by Starlight", "Love for Sale",
                          "Milestones"};
  const Album us{"kob-us", "Kind of Blue", "Miles Davis", "/music/Miles/Kind of Blue", 40'000'000};
  const Album jp{"kob-jp", "Kind of Blue", "Miles Davis", "/music/Miles/Kind of Blue (JP)",
                 41'000'000};
  addAlbum(b, us);
  addAlbum(b, jp);
  for (int i = 1; i <= 10; ++i) {
    MusicCatalogFile f = song(b, us, 1, i, titles[i - 1], "Miles Davis");
    f.contentHash = "hash-kob-" + std::to_string(i);
    b.addFile(std::move(f));
    f = song(b, jp, 1, i, "Kyoku " + std::to_string(i), "Miles Davis");
    f.contentHash =
        i <= shared ? "hash-kob-" + std::to_string(i) : "hash-kob-jp-" + std::to_string(i);
    b.addFile(std::move(f));
  }
}

// Two rips of one release whose release and recording ids differ only in
// letter case and spaces, the recordings of the second from raw tags.
void idsDifferingInCase(MusicCatalogBuilder& b) {
  const char* titles[] = {"Help Me", "Free Man in Paris", "People's Parties", "Raised on Robbery"};
  const Album a{"court-a", "Court and Spark", "Joni Mitchell", "/music/Joni/Court and Spark",
                10'000'000};
  const Album c{"court-b", "Court and Spark", "Joni Mitchell", "/music/Joni/Court and Spark (2)",
                11'000'000};
  addAlbum(b, a);
  addAlbum(b, c);
  for (int i = 1; i <= 4; ++i) {
    MusicCatalogFile f = song(b, a, 1, i, titles[i - 1], "Joni Mitchell");
    f.claims.releases = {"REL-COURT"};
    f.claims.recordings = {"REC-COURT-" + std::to_string(i)};
    b.addFile(std::move(f));
    f = song(b, c, 1, i, titles[i - 1], "Joni Mitchell");
    f.claims.releases = {" rel-court "};
    f.musicBrainzTags = {{"musicbrainz_recordingid", "rec-court-" + std::to_string(i)}};
    b.addFile(std::move(f));
  }
}

// Two rips of a two-disc release whose second disc numbers its tracks from
// 1 again; both discs open with an "Intro" of one length.
void restartingSecondDisc(MusicCatalogBuilder& b) {
  struct Slot {
    int64_t disc, no;
    const char* title;
    int64_t ms;
  };
  const Slot slots[] = {{1, 1, "Intro", 60'000},
                        {1, 2, "Sir Duke", 234'000},
                        {1, 3, "Village Ghetto Land", 174'000},
                        {2, 1, "Intro", 60'000},
                        {2, 2, "Pastime Paradise", 208'000},
                        {2, 3, "Summer Soft", 254'000}};
  for (const Album& a : {Album{"skl-flac", "Songs in the Key of Life", "Stevie Wonder",
                               "/music/Stevie/SKL", 20'000'000},
                         Album{"skl-mp3", "Songs in the Key of Life", "Stevie Wonder",
                               "/music/Stevie/SKL (mp3)", 21'000'000}}) {
    addAlbum(b, a);
    for (const Slot& s : slots) {
      MusicCatalogFile f = song(b, a, s.disc, s.no, s.title, "Stevie Wonder");
      f.durationMs = s.ms;
      f.claims.releases = {"rel-skl"};
      b.addFile(std::move(f));
    }
  }
}

// A compilation by album-artist tag, and one whose only album artist is
// the Various Artists MusicBrainz credit.
void compilations(MusicCatalogBuilder& b) {
  const Album now{"now-1", "Now 1", "Various Artists", "/music/Compilations/Now 1", 50'000'000};
  addAlbum(b, now);
  int no = 0;
  for (const char* artist : {"Blur", "Oasis", "Pulp"}) {
    ++no;
    b.addFile(song(b, now, 1, no, std::string("Song by ") + artist, artist));
  }
  const Album hits{"hits-2", "Hits 2", "", "/music/Compilations/Hits 2", 51'000'000};
  b.addAlbum({.id = hits.id,
              .title = hits.title,
              .mainArtists = {{.mbid = std::string(kVariousArtistsMBID), .name = "VA"}}});
  no = 0;
  for (const char* artist : {"Suede", "Elastica"}) {
    ++no;
    b.addFile(song(b, hits, 1, no, std::string("Song by ") + artist, artist));
  }
}

// Album entities of one title in one folder, one numbered track each, no
// album-artist tag: a compilation split by track artist.
void splitCompilation(MusicCatalogBuilder& b, int albums) {
  const char* artists[] = {"Air", "Moby", "Bjork"};
  for (int i = 0; i < albums; ++i) {
    const Album a{std::string("summer-") + char('a' + i), "Summer Mix", "", "/music/Summer Mix",
                  60'000'000 + i * 1000};
    addAlbum(b, a);
    b.addFile(song(b, a, 1, i + 1, std::string("Tune by ") + artists[i], artists[i]));
  }
}

// Untagged rips: every file its own "Unknown Album" entity in its own
// folder, by its own artist, all titled "Untitled".
void unknownAlbums(MusicCatalogBuilder& b, int n) {
  for (int i = 0; i < n; ++i) {
    char num[16];
    std::snprintf(num, sizeof num, "%04d", i);
    const std::string artist = std::string("Artist ") + num;
    const Album a{std::string("unknown-") + num, "Unknown Album", artist,
                  std::string("/music/unknown/") + num, 70'000'000 + i * 1000};
    addAlbum(b, a);
    b.addFile(song(b, a, 1, 1, "Untitled", artist));
  }
}

// Several of the cases in one catalogue.
void describeMixedCatalogue(MusicCatalogBuilder& b) {
  twoRipsOfOneRelease(b);
  editionsSharingTracks(b, 9);
  idsDifferingInCase(b);
  restartingSecondDisc(b);
  compilations(b);
  splitCompilation(b, 3);
  unknownAlbums(b, 20);
}

}  // namespace orvane::graph::reconcile_catalogues
