// Small music catalogues for tests, written as an import writes them: a
// test describes albums, tracks, files with their tags, claims and stream,
// "music.has_track" edges and artwork as plain records, and the builder
// writes them into a store through the scan writer (library, files,
// entities, links, edges, album sources, artwork), the evidence batch (tags
// and claims) and the probes' stream row write, so that triggers, lookup
// keys and claim elections are filled as a scan fills them.
//
// The ids the builder names are fixed: a record's id when given, else one
// numbered by the record's position among those of its kind, from 1
// ("album-000001", "track-000001", "file-000001"), skipping ids already
// taken. So are the evidence ids and the claims' creation time. The ids of
// relationships, relationship claims and artwork and the other write times
// are the store's own, so two builds of one catalogue agree in what the
// reconcile loader reads, not byte for byte. The store draws each file's id
// and the builder then renames the row to the planned one; that update
// advances the store's content and version revisions as any file update
// does. shuffle(seed) writes the same catalogue with the rows of every kind
// inserted in another order; the tags of one file keep their order, since
// later tags of a key win.
//
// Files whose scan status is "missing" or "error" get no tags, claims or
// stream, as an import writes none for a file it could not read.
//
// Not thread-safe; build() takes the store's writer lock through the scan
// writer, so the caller must not hold it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "graph/store.h"
#include "musicmeta/main_artist.h"

namespace orvane::graph {

// A "music.album" entity.
struct MusicCatalogAlbum {
  std::string id{};  // drawn when empty
  std::string title{};
  std::string artist{};  // the artist attribute; not stored when empty
  std::vector<musicmeta::MusicMainArtist> mainArtists{};  // not stored when empty
  std::string canonicalName{};                            // default: the title and the id
  base::JsonObject attrs{};                               // merged over the attributes above
};

// A "music.track" entity; numbers of 0 and empty texts are not stored.
struct MusicCatalogTrack {
  std::string id{};  // drawn when empty
  std::string title{};
  std::string albumId{};
  std::string album{};
  std::string artist{};
  int64_t disc = 0;
  int64_t trackNo = 0;
  std::string canonicalName{};  // default: "track:" and the id
  base::JsonObject attrs{};     // merged over the attributes above
};

// The normalised tags of a file; a set text is stored as given, blank too.
struct MusicCatalogTags {
  std::optional<std::string> album{};
  std::optional<std::string> title{};
  std::optional<std::string> artist{};
  std::optional<std::string> albumArtist{};
  std::optional<double> disc{};
  std::optional<double> track{};
};

// The embedded-tag identity claims of a file: the first three on its
// track, the release ones on its album.
struct MusicCatalogClaims {
  std::vector<std::string> recordings{};
  std::vector<std::string> acoustIds{};
  std::vector<std::string> releaseTracks{};
  std::vector<std::string> releases{};
  std::vector<std::string> releaseGroups{};
};

// A file of the music library linked to one track.
struct MusicCatalogFile {
  std::string id{};  // drawn when empty
  std::string path{};
  std::string trackId{};
  std::string role{};
  int64_t size = 1000;
  std::string contentHash{};
  std::string extension{};  // default: after the path's last dot
  std::string scanStatus{"scanned"};
  MusicCatalogTags tags{};
  // Raw "tag.musicbrainz" tags (key, value), in this order.
  std::vector<std::pair<std::string, std::string>> musicBrainzTags{};
  MusicCatalogClaims claims{};
  // The album the release claims go to; default: the album source, else
  // the track's albumId.
  std::string claimAlbumId{};
  int64_t durationMs = 0;  // an audio stream of that duration when above 0
  // An album source set after the link (which records the track's albumId
  // as the source when that album exists).
  std::string albumSource{};
};

// A "music.has_track" edge.
struct MusicCatalogHasTrack {
  std::string albumId{};
  std::string trackId{};
  std::string role{};
};

// A cover of an entity; its identity hash is the store's hash of address.
struct MusicCatalogArtwork {
  std::string entityId{};
  std::string address{};
};

class MusicCatalogBuilder {
 public:
  // Each answers the record's id.
  std::string addAlbum(MusicCatalogAlbum album);
  std::string addTrack(MusicCatalogTrack track);
  std::string addFile(MusicCatalogFile file);
  void addHasTrack(MusicCatalogHasTrack edge);
  void addArtwork(MusicCatalogArtwork artwork);

  // Inserts the rows of every kind in an order drawn from seed.
  MusicCatalogBuilder& shuffle(uint64_t seed);

  // The music library's id ("library-music" unless set).
  MusicCatalogBuilder& libraryId(std::string id);
  const std::string& libraryId() const { return libraryId_; }

  // Writes everything, the library too when the store has none of that id,
  // in one scan writer task and commits it; on an error nothing is written.
  // Errors: the store's, unchanged; "music catalog builder: duplicate id
  // <id>" for an id given twice among albums and tracks or among files,
  // "music catalog builder: duplicate path <path>" for two files the store
  // would look up as one; other "music catalog builder: ..." errors when
  // the store matched an entity to another one (names that clash) or a
  // file's claims name no album.
  base::Error build(const base::Context& ctx, Store& store) const;

 private:
  std::string libraryId_ = "library-music";
  std::optional<uint64_t> seed_;
  // The ids taken so far (albums and tracks share entity ids), and the
  // first one given twice.
  std::set<std::string, std::less<>> entityIds_;
  std::set<std::string, std::less<>> fileIds_;
  std::optional<std::string> duplicateId_;
  std::vector<MusicCatalogAlbum> albums_;
  std::vector<MusicCatalogTrack> tracks_;
  std::vector<MusicCatalogFile> files_;
  std::vector<MusicCatalogHasTrack> edges_;
  std::vector<MusicCatalogArtwork> artwork_;
};

}  // namespace orvane::graph
