// The large synthetic catalogue the store and HTTP benchmarks share: about
// 600,000 entities of music, films and series with their files, edges,
// artwork, probed streams, play events and the tags and identity claims a
// music import reads from its files, written through the store's own write
// paths (a library scan's writer, the stream rows of the probes, play events
// in one write transaction, the evidence batches of the scan writer's tasks)
// so that the browse index, the claims and every trigger are filled as a
// real library would fill them.
//
// A second cached variant, the music-faults catalogue, is made from a copy
// of the clean one: a few per cent of its albums, tracks and files are
// spoilt the way messy music libraries are (split and duplicate albums,
// titles taken from file names, download-folder and composite artist
// credits, "Unknown Album" buckets, junk genres, broken MusicBrainz
// identifiers, tracks holding two songs, files on the wrong album), for the
// music repairs to find.
//
// The catalogue is generated once into the benchmark cache folder under a
// name that carries the generator's version and the size, and reused from
// there by every later run. A schema change reaches the copies the benchmarks
// open through the store's own migration (new indexes, tables and triggers
// are built at that open, as in a household's catalogue), not by generating
// the catalogue again. Generating the full
// size takes about three quarters of an hour (one core; nearly all of it in
// the store's own statements and triggers), so bench_catalog makes it ahead
// of the benchmarks.
//
// The same options always give the same catalogue: names, shapes, entity
// identifiers, paths, durations and play events come from a fixed seed.
// Only what the store draws itself differs between two generations: the
// identifiers of files, edges and artwork rows and the write times.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orvane::bench {

// Bumped whenever the generated content changes, so that older cached
// catalogues are not reused.
inline constexpr int kCatalogGenVersion = 4;

struct CatalogGenOptions {
  // 1.0 is the full size; every count scales linearly (rounded, with a
  // small floor so that each kind and each skew still exists). A test uses
  // a few thousandths.
  double scale = 1.0;
  uint64_t seed = 28;
  // The number of play events; 0: 2,000,000 scaled like every other count.
  // A listening-history benchmark keeps the full history over a small
  // catalogue, which generates in minutes rather than most of an hour.
  int64_t playEvents = 0;
  // Where the catalogue is kept; empty: BenchCacheDir().
  std::string cacheDir{};
  // Progress lines on stderr while generating.
  bool progress = false;
  // The music-faults variant (a cache file of its own) instead of the clean
  // catalogue.
  bool musicFaults = false;
};

// The planned counts at the options' scale.
struct CatalogShape {
  int64_t tracks = 0;  // track entities, both encodes of doubled albums included
  int64_t albums = 0;
  int64_t doubledAlbums = 0;  // albums present twice, as a FLAC and an MP3 encode
  int64_t artists = 0;
  int64_t genres = 0;
  int64_t labels = 0;
  int64_t films = 0;
  int64_t shows = 0;
  int64_t seasons = 0;
  int64_t episodes = 0;
  int64_t playEvents = 0;
  int64_t profiles = 0;         // the default profile included
  int64_t bigLabelAlbums = 0;   // albums of label 0
  int64_t bigGenreAlbums = 0;   // albums of genre 0
  int64_t bigArtistTracks = 0;  // tracks of artist 0
  // Albums whose files carry MusicBrainz tags (with the claims they give)
  // and whose entity carries mainArtists: half of them.
  int64_t musicBrainzAlbums = 0;
};
CatalogShape BenchCatalogShape(const CatalogGenOptions& options);

// Entities the benchmarks look for by name rather than by search. Making
// them draws the plan again: about a second at the full size.
struct CatalogLandmarks {
  std::string bigLabelId;                    // music.label with bigLabelAlbums albums
  std::string bigGenreId;                    // music.genre with bigGenreAlbums albums
  std::string bigArtistId;                   // music.artist credited on bigArtistTracks tracks
  std::vector<std::string> doubledAlbumIds;  // every album present as two encodes
};
CatalogLandmarks BenchCatalogLandmarks(const CatalogGenOptions& options);

// The identifier the generator gives the index-th entity of a kind:
// "music.track", "music.album", "music.artist", "music.genre",
// "music.label", "music.format", "movies.movie", "tv.show", "tv.season",
// "tv.episode" (indexes from 0 in generation order). Decades and years
// carry identifiers the store draws.
std::string BenchEntityID(const CatalogGenOptions& options, std::string_view type, int64_t index);

// What the music-faults variant spoils, counted as its plan has it.
struct MusicFaultCounts {
  // Albums whose second half of files was grouped into an album entity of
  // its own (same title and artist, same folder, a "Title (year)" name).
  int64_t splitAlbums = 0;
  // Albums whose MP3 copy (the "MP3/" folder) became an album entity of its
  // own.
  int64_t duplicateAlbums = 0;
  // Tracks whose title tag and attribute carry the file name's number
  // ("07 Title").
  int64_t pollutedTitles = 0;
  // Albums credited, album and tracks, to the download-folder artist
  // "soulseek" besides their own artist.
  int64_t folderCredits = 0;
  // "A feat. B" artist entities crediting every track of an album.
  int64_t compositeArtists = 0;
  // "Unknown Album" entities, one per artist, holding the files of albums
  // whose album tag was blank.
  int64_t unknownAlbumBuckets = 0;
  // Genre entities named by junk genre tags ("Seen Live", "Rock; Pop").
  int64_t junkGenres = 0;
  // Tracks whose recording identifier tag and claim lost their last
  // characters.
  int64_t badMbids = 0;
  // Track entities holding the file of the next position besides their own.
  int64_t overMergedTracks = 0;
  // Files whose album source names another artist's album.
  int64_t wrongAlbumFiles = 0;

  friend bool operator==(const MusicFaultCounts&, const MusicFaultCounts&) = default;
};
// The counts of the options' music-faults variant; drawing the plan again
// takes about a second at the full size.
MusicFaultCounts BenchMusicFaultCounts(const CatalogGenOptions& options);

// What one EnsureBenchCatalog call did.
struct CatalogGenReport {
  bool generated = false;  // false: the cached file was reused
  double seconds = 0;      // the whole generation, when generated
  // Seconds per phase, in order: "scan", "streams", "play events", "music
  // evidence", "finish"; the music-faults variant "faults" and "finish".
  std::vector<std::pair<std::string, double>> phases{};
  // Set for the music-faults variant, generated or reused.
  MusicFaultCounts faults{};
};

// $ORVANE_BENCH_CACHE when set and not empty, else "orvane-bench-cache" in
// the system's temporary folder. Not created here.
std::string BenchCacheDir();

// Removes a database file with its -wal, -shm and -journal companions;
// missing files are no error.
void RemoveDatabaseFiles(const std::string& path);

// Copies the cached catalogue source to target (replacing it) for a
// benchmark that writes into its copy, and answers target. A catalogue of
// a gigabyte or more is copied by one process at a time: the caller takes
// the cache folder's copy slot (an advisory lock on "copy-slot.lock" beside
// source, waiting while another process holds it) and keeps it until it
// exits, and a copy that an earlier holder left behind when it died is
// removed first, so the disk never holds more than one large copy.
base::Result<std::string> CopyCachedCatalog(const std::string& source, const std::string& target);

// The path the catalogue of these options has in the cache, present or not.
std::string BenchCatalogPath(const CatalogGenOptions& options);

// The path of the ready catalogue: the cached file when present, else a
// newly generated one (written beside it as "<name>.partial" and renamed
// when complete, so an interrupted run leaves nothing that looks finished).
// The music-faults variant is made from a copy of the clean catalogue,
// made first when missing. The file is closed on return, one
// file without a log beside it; open it with graph::Store::Open. A benchmark that writes must work
// on a copy, or later runs would reuse what it wrote. Errors: the store's, prefixed "bench catalog:
// ", and "bench catalog: browse index incomplete" when the generated index misses rows.
base::Result<std::string> EnsureBenchCatalog(const CatalogGenOptions& options,
                                             CatalogGenReport* report = nullptr);

// The catalogue a benchmark program reads: the scale from
// $ORVANE_BENCH_SCALE (else the full size), with progress lines, and the
// cached file's path. Without a cached catalogue it is generated first only
// when $ORVANE_BENCH_GENERATE is set; otherwise path is empty after a line
// on stdout, under the program's name, saying that it skipped.
struct BenchCatalogChoice {
  CatalogGenOptions options;
  std::string path;
};
base::Result<BenchCatalogChoice> ChooseBenchCatalog(std::string_view program);

}  // namespace orvane::bench
