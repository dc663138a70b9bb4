/*
 * Sends single files through the music import and checks the entities, edges, links, artwork and
 * errors that come out. The first tests write into an in-memory sink whose contents can be read
 * directly and which can be told to fail for an entity type or for the file link. They cover the
 * deferred request, the path road, the tag road, failures and cover handling in turn. The tests on
 * ImportCatalogTest then import into a real catalogue and read the rows back with SQL, which also
 * shows what a second import of the same file leaves behind.
 */
#include "mode/music/import.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "artphash/testing/pictures.h"
#include "mode/music/import_test_fixture.h"
#include "mode/music/import_test_sink.h"

namespace orvane::mode::music {
namespace {

using testing::FileRoleSink;

const base::Context kCtx = base::Context::Background();

// The extension is what follows the last dot, so the path needs one: without a dot, rfind gives
// npos, adding 1 wraps to 0 and the whole path would become the extension. The path is only text
// to these tests; no audio file is created for it.
core::File localFile(const std::string& path) {
  return core::File{.uri = "file://" + path,
                    .path = path,
                    .size = 10,
                    .extension = path.substr(path.rfind('.') + 1)};
}

// coverUri stays unset, which leaves the caching of a cover to the import itself.
LocalMetadata tagged(TrackTags tags) { return LocalMetadata{.tags = std::move(tags)}; }

// Runs the import on the tag or the path road into sink.
base::Error run(core::ScanSink& sink, const std::string& fileId, const core::File& file,
                const LocalMetadata* meta, standardImportResult* res = nullptr) {
  // The scan has a sink and no hooks, and `defer` is false below, so the import writes at once. A
  // null `meta` selects the path road. The options are the defaults, so no picture directory is
  // set.
  core::ScanContext scan{.sink = &sink};
  return importStandardResolved(kCtx, fileId, scan, file, meta != nullptr,
                                meta ? *meta : LocalMetadata{}, false, res);
}

// Answers a pointer into the sink's own map, or null when no entity has both the type and the
// name. It is valid only as long as the sink and that entity are.
const core::Entity* entityNamed(const testing::MemorySink& sink, const std::string& type,
                                const std::string& name) {
  for (const auto& [id, e] : sink.entities) {
    if (e.type == type && e.canonicalName == name) return &e;
  }
  return nullptr;
}

// The deferred road must leave the sink untouched and hand over exactly one request.
TEST(ImportDeferTest, QueuesOnlyTheAnalysisRequest) {
  FileRoleSink sink;
  std::vector<core::ScanAnalysisRequest> analyses, metadata;
  core::ScanContext scan{
      .library = core::Library{.modeId = "music"},
      .sink = &sink,
      .metadata =
          [&](const base::Context&, const core::ScanAnalysisRequest& r) {
            // Recorded only to show that the import leaves this hook alone: queuing the metadata
            // job is the caller's task.
            metadata.push_back(r);
            return base::Error();
          },
      .analyze =
          [&](const base::Context&, const core::ScanAnalysisRequest& r) {
            analyses.push_back(r);
            // The failure makes it visible that the hook's error comes back as the import's own
            // result.
            return base::Error::New("queue full");
          },
  };
  const core::File file = localFile("/m/A/B/01 Song.flac");
  standardImportResult res;
  base::Error err = importStandardResolved(kCtx, "f1", scan, file, false, {}, true, &res);
  EXPECT_EQ(err.message(), "queue full");
  EXPECT_TRUE(sink.entities.empty());
  EXPECT_TRUE(sink.links.empty());
  EXPECT_TRUE(metadata.empty());
  ASSERT_EQ(analyses.size(), 1u);
  // The whole request is compared, so any further field filled in by the deferred road would fail
  // here.
  EXPECT_EQ(analyses[0], (core::ScanAnalysisRequest{
                             .modeId = "music", .reason = "import", .file = file, .fileId = "f1"}));
  EXPECT_TRUE(res.TrackID.empty());
}

// The folders are a placeholder artist and a placeholder album, and the file name has nothing
// before its dot, so each fallback runs to its end.
TEST(ImportPathTest, NothingUsableGivesPlaceholders) {
  FileRoleSink sink;
  standardImportResult res;
  ASSERT_FALSE(run(sink, "f1", localFile("/x/Music/Unknown Album/.flac"), nullptr, &res));
  const core::Entity& track = sink.entities[res.TrackID];
  EXPECT_EQ(track.attrs.at("title").as_string(), "Track");
  EXPECT_EQ(track.attrs.at("artist").as_string(), "Unknown Artist");
  const core::Entity& album = sink.entities[res.AlbumID];
  // No album is usable, so the track's fallback title "Track" names the album too and marks it as
  // a single.
  EXPECT_EQ(album.canonicalName, "Unknown Artist \u2014 Track");
  EXPECT_TRUE(album.attrs.at("single").as_bool());
  // Disc and track are unknown, which gives the position "0 000 " in front of the title.
  EXPECT_EQ(track.sortName, "0 000 Track");
  EXPECT_EQ(track.attrs.at("trackNo").as_int64(), 0);
}

// The folder names no artist, so both artist and title come from the file name, and the album
// becomes a single with the track's title.
TEST(ImportPathTest, LooseFileInDownloads) {
  FileRoleSink sink;
  standardImportResult res;
  ASSERT_FALSE(
      run(sink, "f1", localFile("/m/Downloads/Some Artist - Some Song.mp3"), nullptr, &res));
  const core::Entity& album = sink.entities[res.AlbumID];
  EXPECT_EQ(album.canonicalName, "Some Artist \u2014 Some Song");
  EXPECT_EQ(album.sortName, "Some Song");
  EXPECT_TRUE(album.attrs.at("single").as_bool());
  const core::Entity& track = sink.entities[res.TrackID];
  EXPECT_EQ(track.attrs.at("title").as_string(), "Some Song");
  EXPECT_EQ(track.attrs.at("artist").as_string(), "Some Artist");
  EXPECT_NE(entityNamed(sink, "music.artist", "Some Artist"), nullptr);
  // The path supplies no year, and the attribute is then absent rather than 0.
  EXPECT_FALSE(track.attrs.contains("year"));
  // External identifiers are taken from tags alone, so the path road writes none.
  EXPECT_TRUE(sink.externalIds.empty());
}

TEST(ImportPathTest, PlaceholderFoldersShowUnknownArtist) {
  FileRoleSink sink;
  standardImportResult res;
  ASSERT_FALSE(run(sink, "f1", localFile("/Downloads/Album/Song.mp3"), nullptr, &res));
  EXPECT_EQ(sink.entities[res.TrackID].attrs.at("artist").as_string(), "Unknown Artist");

  // An album-artist credit "Music" shows as "Unknown Artist" but keeps its
  // place in the album identity.
  FileRoleSink tagSink;
  // Only the album artist is a placeholder here; the track artist "X" is an ordinary name. This
  // separates the shown album artist from the one in the identity.
  LocalMetadata meta =
      tagged({.title = "T", .album = "Rec", .artist = "X", .albumArtist = "Music"});
  ASSERT_FALSE(run(tagSink, "f2", localFile("/m/X/Rec/01 T.mp3"), &meta, &res));
  const core::Entity& album = tagSink.entities[res.AlbumID];
  EXPECT_EQ(album.canonicalName, "Unknown Artist \u2014 Rec");
  // The owner part holds the length of the name and then the name in lower case, so "Music"
  // appears as 5:music although the album is shown under "Unknown Artist".
  EXPECT_NE(std::string(album.attrs.at("sourceKey").as_string()).find("|owner:5:music"),
            std::string::npos);
}

// The track number is padded to three digits and the disc is not padded. A longer number is kept
// whole, as 1200 shows. The edge role must be the same text as the start of the sort name, with
// its trailing space.
TEST(ImportTagTest, SortNamesAndPadding) {
  struct Case {
    int64_t disc, track;
    std::string title, sortName, role;
  };
  const Case cases[] = {
      {12, 3, "Intro", "12 003 Intro", "12 003 "},
      {0, 0, "Zero", "0 000 Zero", "0 000 "},
      {1, 1200, "Long", "1 1200 Long", "1 1200 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sortName);
    FileRoleSink sink;
    standardImportResult res;
    LocalMetadata meta =
        tagged({.title = c.title, .album = "A", .artist = "B", .trackNo = c.track, .disc = c.disc});
    ASSERT_FALSE(run(sink, "f1", localFile("/m/B/A/x.flac"), &meta, &res));
    EXPECT_EQ(sink.entities[res.TrackID].sortName, c.sortName);
    EXPECT_EQ(sink.entities[res.TrackID].attrs.at("trackNo").as_int64(), c.track);
    // The sink is new for each case and receives one file, so the first music.has_track edge is
    // the one under test.
    auto hasTrack = std::find_if(sink.rels.begin(), sink.rels.end(),
                                 [](const auto& r) { return r.relType == "music.has_track"; });
    ASSERT_NE(hasTrack, sink.rels.end());
    EXPECT_EQ(hasTrack->role, c.role);
  }
}

// With the artist tag missing, the album artist must win over the folder name "x".
TEST(ImportTagTest, AlbumArtistTagStandsInForMissingArtist) {
  FileRoleSink sink;
  standardImportResult res;
  LocalMetadata meta = tagged({.title = "S", .album = "A", .albumArtist = "Band"});
  ASSERT_FALSE(run(sink, "f1", localFile("/m/x/y/s.flac"), &meta, &res));
  EXPECT_EQ(sink.entities[res.TrackID].attrs.at("artist").as_string(), "Band");
  // Both credits are "Band", so they must lead to the same artist entity and not to two.
  EXPECT_EQ(res.TrackArtistIDs, res.AlbumArtistIDs);
}

// The composer is given as the placeholder itself, not left empty, so this checks that the name is
// skipped after the split. Both edges and entities are counted for the genre, as an entity without
// edges would otherwise go unseen.
TEST(ImportTagTest, UnknownComposerAndEmptyGenreWriteNothing) {
  FileRoleSink sink;
  LocalMetadata meta =
      tagged({.title = "S", .album = "A", .artist = "B", .composer = "Unknown Artist"});
  ASSERT_FALSE(run(sink, "f1", localFile("/m/B/A/s.flac"), &meta));
  EXPECT_EQ(sink.count("music.composed"), 0u);
  EXPECT_EQ(sink.count("music.genre"), 0u);
  EXPECT_TRUE(sink.ofType("music.genre").empty());
}

TEST(ImportTagTest, FilesShareAlbums) {
  FileRoleSink sink;
  standardImportResult a, b, c, d;
  // The track artists differ while album artist, album and folder agree, so one shared album shows
  // that the track artist plays no part in its identity.
  LocalMetadata one = tagged({.title = "1", .album = "Rec", .artist = "X", .albumArtist = "Band"});
  LocalMetadata two = tagged({.title = "2", .album = "Rec", .artist = "Y", .albumArtist = "Band"});
  ASSERT_FALSE(run(sink, "f1", localFile("/m/Band/Rec/1.flac"), &one, &a));
  ASSERT_FALSE(run(sink, "f2", localFile("/m/Band/Rec/2.flac"), &two, &b));
  EXPECT_EQ(a.AlbumID, b.AlbumID);
  EXPECT_EQ(sink.entities[a.AlbumID].canonicalName, "Band \u2014 Rec");
  EXPECT_NE(a.TrackID, b.TrackID);

  // Disc folders count as their parent.
  ASSERT_FALSE(run(sink, "f3", localFile("/m/Band/Live/CD1/01 A.flac"), nullptr, &c));
  // The two files lie in CD1 and CD2 and have no tags, so the shared album can come only from the
  // path, with "Live" as the album and the folder number as the disc.
  ASSERT_FALSE(run(sink, "f4", localFile("/m/Band/Live/CD2/01 B.flac"), nullptr, &d));
  EXPECT_EQ(c.AlbumID, d.AlbumID);
  EXPECT_EQ(sink.entities[d.TrackID].attrs.at("disc").as_int64(), 2);
}

// The album is written after the artists and before the track, so a failure there shows both
// sides: what was written stays, and nothing later is started.
TEST(ImportFailureTest, AlbumFailureStopsBeforeTheTrack) {
  FileRoleSink sink;
  sink.failTypes.insert("music.album");
  LocalMetadata meta = tagged({.title = "S", .album = "A", .artist = "B"});
  // An error converts to true when it holds a failure, so this expects the import to fail; the
  // ASSERT_FALSE calls elsewhere expect success.
  EXPECT_TRUE(run(sink, "f1", localFile("/m/B/A/s.flac"), &meta));
  EXPECT_TRUE(sink.ofType("music.track").empty());
  EXPECT_TRUE(sink.links.empty());
  EXPECT_EQ(sink.ofType("music.artist").size(), 1u);  // written before, kept
}

// A genre is an extra: its failure must not reach the caller, and the track and the file's link
// must still be written.
TEST(ImportFailureTest, GenreFailureIsIgnored) {
  FileRoleSink sink;
  sink.failTypes.insert("music.genre");
  LocalMetadata meta = tagged({.title = "S", .album = "A", .artist = "B", .genre = "Rock"});
  core::ScanContext scan{.sink = &sink};
  auto req = ApplyReadLocalMetadata(kCtx, "f1", {}, scan, localFile("/m/B/A/s.flac"), meta);
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(sink.ofType("music.track").size(), 1u);
  EXPECT_EQ(sink.links.size(), 1u);
  EXPECT_EQ(sink.count("music.genre"), 0u);
}

TEST(ImportFailureTest, ApplyReturnsTheImportError) {
  FileRoleSink sink;
  // The link is the last write that can end the import, so entities and edges already exist when
  // it fails.
  sink.failLink = true;
  core::ScanContext scan{.sink = &sink};
  // A sidecar picture is passed so that the empty artwork list below means something: the failed
  // import must stop before attaching it.
  core::Artwork side{.kind = "cover", .uri = "file:///m/B/A/cover.jpg", .source = "sidecar"};
  auto req = ApplyPathMetadata(kCtx, nullptr, "f1", scan, localFile("/m/B/A/s.flac"), {side});
  EXPECT_FALSE(req);
  EXPECT_EQ(req.error().message(), "link failed");
  EXPECT_TRUE(sink.artwork.empty());
}

TEST(ApplyTest, SidecarEmbeddedCoverAndRequest) {
  // The new ID in the name gives each run its own cache directory, so pictures from another run
  // cannot affect the result.
  const auto dir = std::filesystem::temp_directory_path() / ("orvane-pics-" + base::NewID());
  FileRoleSink sink;
  core::ScanContext scan{.sink = &sink};
  TrackTags tags{.title = "S", .album = "A", .artist = "B", .format = "vorbis"};
  tags.hasPicture = true;
  // libvips has to be started before pictures are made or decoded, so this precedes the first PNG.
  ASSERT_EQ(artphash::testing::InitVips("import_test"), 0);
  tags.pic = EmbeddedPicture{.mimeType = "image/png", .data = artphash::testing::BlackPNG(8, 8)};
  const core::File file = localFile("/m/B/A/s.flac");
  // The first picture has no source and is expected to come out as "sidecar"; the second brings
  // its own, which must be kept.
  const std::vector<core::Artwork> sidecars = {
      {.kind = "cover", .uri = "file:///m/B/A/folder.jpg"},
      {.kind = "backdrop", .uri = "file:///m/B/A/fanart.jpg", .source = "sidecar-primary"}};
  auto req = ApplyReadLocalMetadata(kCtx, "f1", sidecars, scan, file, tagged(tags),
                                    ImportOptions{.pictureCacheDir = dir.string()});
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->reason, "embedded_tags");
  EXPECT_EQ(req->pipelineVersion, 11);
  EXPECT_EQ(req->modeId, "music");
  EXPECT_EQ(req->fileId, "f1");
  // The track and album artist are the same entity, so the five IDs collected by the import shrink
  // to four.
  ASSERT_EQ(req->entityIds.size(), 4u);  // track, album, format, artist

  // The request keeps the import's order, so the album is the second ID.
  const std::string albumId = req->entityIds[1];
  // The embedded cover comes first because the import itself adds it, and the two sidecars follow
  // in the order they were passed.
  ASSERT_EQ(sink.artwork.size(), 3u);
  EXPECT_EQ(sink.artwork[0].source, "embedded");
  EXPECT_EQ(sink.artwork[0].kind, "cover");
  EXPECT_TRUE(sink.artwork[0].materialized);
  EXPECT_TRUE(sink.artwork[0].uri.starts_with("file://"));
  EXPECT_TRUE(sink.artwork[0].uri.ends_with(".png"));
  EXPECT_EQ(sink.artwork[1].source, "sidecar");
  EXPECT_EQ(sink.artwork[2].source, "sidecar-primary");
  for (const auto& a : sink.artwork) EXPECT_EQ(a.entityId, albumId);

  // The same folder on the path road: no tags were read, so the request must carry none and give
  // the other reason.
  auto path = ApplyPathMetadata(kCtx, nullptr, "f2", scan, localFile("/m/B/A/t.flac"), {});
  ASSERT_TRUE(path);
  EXPECT_EQ(path->reason, "path_metadata");
  EXPECT_TRUE(path->mediaTags.empty());
  std::filesystem::remove_all(dir);
}

// A cover prepared ahead of the writes is attached as it was prepared, and
// the import itself then caches nothing: an unset one is cached as before.
TEST(ApplyTest, PreparedEmbeddedCoverIsUsedAsPrepared) {
  ASSERT_EQ(artphash::testing::InitVips("import_test"), 0);
  const auto root = std::filesystem::temp_directory_path() / ("orvane-pics-" + base::NewID());
  // The three cases are the three states of coverUri: a URI, an empty string and unset.
  struct Case {
    const char* name;
    std::optional<std::string> prepared;
    bool attached;  // an embedded cover row is written
    bool cached;    // the import wrote the picture cache
  };
  const Case cases[] = {
      {"prepared", std::string("file:///prepared/cover.png"), true, false},
      {"refused when prepared", std::string(), false, false},
      {"not prepared", std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The position of the case in the array names its directory, so a cache written by one case
    // cannot be taken for another's. This needs the loop variable to be a reference into `cases`;
    // a copy would have an unrelated address.
    const auto dir = root / std::to_string(&c - cases);
    FileRoleSink sink;
    core::ScanContext scan{.sink = &sink};
    LocalMetadata meta = tagged(TrackTags{.title = "S", .album = "A", .artist = "B"});
    meta.tags.hasPicture = true;
    // The picture is a valid one in each case, so whether it is attached or cached depends on
    // coverUri alone.
    meta.tags.pic =
        EmbeddedPicture{.mimeType = "image/png", .data = artphash::testing::BlackPNG(8, 8)};
    meta.coverUri = c.prepared;
    auto req = ApplyReadLocalMetadata(kCtx, "f1", {}, scan, localFile("/m/B/A/s.flac"), meta,
                                      ImportOptions{.pictureCacheDir = dir.string()});
    ASSERT_TRUE(req) << req.error().message();
    // No sidecars are passed, so any artwork row here is the embedded cover.
    ASSERT_EQ(sink.artwork.size(), c.attached ? 1u : 0u);
    // When nothing was prepared the URI is chosen by the cache, so only a prepared one can be
    // compared.
    if (c.attached && c.prepared) EXPECT_EQ(sink.artwork[0].uri, *c.prepared);
    // The test does not create the directory itself; it exists only if the import wrote a picture
    // into it.
    EXPECT_EQ(std::filesystem::exists(dir), c.cached);
  }
  std::filesystem::remove_all(root);
}

// The preparation caches the cover where the import would and answers the
// URI the import attaches; a refused picture is prepared as refused.
TEST(ApplyTest, PrepareEmbeddedCoverCachesAsTheImportWould) {
  ASSERT_EQ(artphash::testing::InitVips("import_test"), 0);
  const auto dir = std::filesystem::temp_directory_path() / ("orvane-pics-" + base::NewID());
  // Import and preparation share these options, as their URIs can agree only if both use the same
  // cache directory.
  const ImportOptions options{.pictureCacheDir = dir.string()};
  TrackTags tags{.title = "S", .album = "A", .artist = "B"};
  tags.hasPicture = true;
  tags.pic = EmbeddedPicture{.mimeType = "image/png", .data = artphash::testing::BlackPNG(8, 8)};

  FileRoleSink sink;
  core::ScanContext scan{.sink = &sink};
  const core::File file = localFile("/m/B/A/s.flac");
  // The import runs first with nothing prepared, and the URI it attaches is the reference for the
  // preparation below.
  ASSERT_TRUE(ApplyReadLocalMetadata(kCtx, "f1", {}, scan, file, tagged(tags), options));
  ASSERT_EQ(sink.artwork.size(), 1u);

  LocalMetadata prepared = tagged(tags);
  PrepareEmbeddedCover(options, prepared);
  ASSERT_TRUE(prepared.coverUri);
  // The same picture prepared separately must lead to the same URI, so it does not matter to the
  // artwork row which of the two cached it.
  EXPECT_EQ(*prepared.coverUri, sink.artwork[0].uri);

  LocalMetadata refused = tagged(tags);
  // The tags still announce a PNG, but the bytes are no image, so the cache has to refuse it.
  refused.tags.pic->data = "not a picture";
  PrepareEmbeddedCover(options, refused);
  // The optional must be set and empty. An unset one would make the import try the refused picture
  // again.
  EXPECT_EQ(refused.coverUri, std::optional<std::string>(""));

  LocalMetadata none = tagged(TrackTags{.title = "S"});
  PrepareEmbeddedCover(options, none);
  // Without a picture there was nothing to refuse, so the value stays unset.
  EXPECT_FALSE(none.coverUri);
  std::filesystem::remove_all(dir);
}

// --- against a real catalogue ---

class ImportCatalogTest : public testing::CatalogFixture {
 protected:
  // Registers the file and imports it from tags (or its path) in one batch.
  std::string importFile(const std::string& relPath, const LocalMetadata* meta,
                         std::string fileId = {}) {
    const core::File file = fileAt((dir_ / relPath).string());
    // Registration and import share one writer. The assertions inside return only from the lambda,
    // not from importFile, so a failure is recorded and the function still answers an ID, which
    // may be empty.
    withWriter([&](graph::ScanWriter& w) {
      // An empty ID registers the file first; a test that passes the ID of an earlier call imports
      // the same file again.
      if (fileId.empty()) {
        auto id = w.UpsertFile(file);
        ASSERT_TRUE(id) << id.error().message();
        fileId = *id;
      }
      core::ScanContext scan{.sink = &w};
      auto req = meta ? ApplyReadLocalMetadata(ctx_, fileId, {}, scan, file, *meta)
                      : ApplyPathMetadata(ctx_, nullptr, fileId, scan, file, {});
      ASSERT_TRUE(req) << req.error().message();
    });
    return fileId;
  }

  // The edges as "from|type|role|to" with the track shown as TRACK.
  std::vector<std::string> edges(const std::string& fileId) {
    auto out = rows(
        "SELECT f.canonical_name, r.rel_type, COALESCE(r.role,''), t.canonical_name "
        "FROM relationships r JOIN entities f ON f.id = r.from_entity_id "
        "JOIN entities t ON t.id = r.to_entity_id");
    for (auto& line : out) {
      // File IDs are generated, so each "file:" plus ID is replaced by a fixed word to make the
      // lines comparable. The 5 is the length of "file:". The loop ends because the replacement
      // does not contain the text searched for.
      for (size_t p; (p = line.find("file:" + fileId)) != std::string::npos;) {
        line.replace(p, 5 + fileId.size(), "TRACK");
      }
    }
    // The query sets no order, so the lines are sorted here and the expected lists must be written
    // in sorted order.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ImportCatalogTest, FullyTaggedFileWithFeaturedArtist) {
  LocalMetadata meta = tagged({.title = "Song",
                               .album = "Record",
                               .artist = "Artist One feat. Artist Two",
                               .albumArtist = "Artist One",
                               .composer = "Writer One",
                               .genre = "Rock",
                               .year = 1999,
                               .trackNo = 3,
                               .disc = 1});
  const std::string fileId = importFile("Artist One/Record/03 Song.mp3", &meta);

  // The featured artist is split off the credit into an entity of its own, and the composer is
  // stored as a music.artist too.
  EXPECT_EQ(rows("SELECT type, canonical_name FROM entities ORDER BY type, canonical_name"),
            (std::vector<std::string>{"music.album|Artist One \u2014 Record",
                                      "music.artist|Artist One", "music.artist|Artist Two",
                                      "music.artist|Writer One", "music.format|mp3",
                                      "music.genre|Rock", "music.track|file:" + fileId}));
  // The final 1 is the result of IS NULL: an album with a usable title carries no `single`
  // attribute at all, not a false one.
  EXPECT_EQ(one("SELECT sort_name, json_extract(attrs,'$.title'), json_extract(attrs,'$.artist'),"
                " json_extract(attrs,'$.year'), json_extract(attrs,'$.single') IS NULL "
                "FROM entities WHERE type='music.album'"),
            "Record|Record|Artist One|1999|1");
  const std::string sourceKey =
      one("SELECT json_extract(attrs,'$.sourceKey') FROM entities WHERE type='music.album'");
  // Each part is preceded by its length: 6 for "record", 10 for "artist one".
  EXPECT_NE(sourceKey.find("|album:6:record|owner:10:artist one"), std::string::npos) << sourceKey;
  const std::string albumId = one("SELECT id FROM entities WHERE type='music.album'");
  const std::string artistOne =
      one("SELECT id FROM entities WHERE canonical_name='Artist One' AND type='music.artist'");
  // The credit "Artist One feat. Artist Two" is stored split and joined again with a comma. Disc 1
  // and track 3 give the sort name "1 003 Song", and artistId is the first of the two artists.
  EXPECT_EQ(one("SELECT sort_name, json_extract(attrs,'$.title'), json_extract(attrs,'$.artist'),"
                " json_extract(attrs,'$.album'), json_extract(attrs,'$.trackNo'),"
                " json_extract(attrs,'$.ext'), json_extract(attrs,'$.artistId'),"
                " json_extract(attrs,'$.albumId'), json_extract(attrs,'$.disc'),"
                " json_extract(attrs,'$.year') FROM entities WHERE type='music.track'"),
            "1 003 Song|Song|Artist One, Artist Two|Record|3|mp3|" + artistOne + "|" + albumId +
                "|1|1999");

  // The collaboration is stored once in each direction, while genre and composer are each tied to
  // both track and album. Only Artist Two has the featured credit, being the second name in it.
  EXPECT_EQ(edges(fileId), (std::vector<std::string>{
                               "Artist One \u2014 Record|music.by|album_artist|Artist One",
                               "Artist One \u2014 Record|music.genre||Rock",
                               "Artist One \u2014 Record|music.has_track|1 003 |TRACK",
                               "Artist One|music.collaborated_with||Artist Two",
                               "Artist Two|music.collaborated_with||Artist One",
                               "TRACK|music.by|track_artist|Artist One",
                               "TRACK|music.by|track_artist|Artist Two",
                               "TRACK|music.credit|featured|Artist Two",
                               "TRACK|music.format||mp3",
                               "TRACK|music.genre||Rock",
                               "TRACK|music.on||Artist One \u2014 Record",
                               "Writer One|music.composed||Artist One \u2014 Record",
                               "Writer One|music.composed||TRACK",
                           }));
  EXPECT_EQ(one("SELECT COUNT(*) FROM relationships WHERE source <> 'scan'"), "0");
  // The file has a single link, to its track and with an empty role; the album is found through
  // the separate source table checked next.
  EXPECT_EQ(rows("SELECT e.type, COALESCE(fe.role,'') FROM file_entities fe "
                 "JOIN entities e ON e.id = fe.entity_id WHERE fe.file_id = ?",
                 {fileId}),
            std::vector<std::string>{"music.track|"});
  EXPECT_EQ(one("SELECT album_entity_id FROM music_file_album_sources WHERE file_id = ?", {fileId}),
            albumId);
}

// Three imports of one file: the second with equal tags must change nothing, the third with
// another artist must change the artist edge and keep the track.
TEST_F(ImportCatalogTest, ReimportKeepsTheTrackAndReplacesItsArtist) {
  LocalMetadata first = tagged({.title = "Song", .album = "Rec", .artist = "Old Artist"});
  const std::string fileId = importFile("Band/Rec/01 Song.flac", &first);
  const std::string trackId = one("SELECT id FROM entities WHERE type='music.track'");
  const auto before = edges(fileId);
  ASSERT_EQ(before.size(), 5u);  // album by, track by, on, has_track, format
  // Passing the file ID makes this a re-import, where the track's scan edges are cleared and
  // written again; the list must come out as it was, with none lost or doubled.
  importFile("Band/Rec/01 Song.flac", &first, fileId);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE type='music.track'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE type='music.album'"), 1);
  EXPECT_EQ(edges(fileId), before);

  LocalMetadata second = tagged({.title = "Song", .album = "Rec", .artist = "New Artist"});
  importFile("Band/Rec/01 Song.flac", &second, fileId);
  // The track is found through its file, not its title or artist, so its ID outlives a change of
  // tags.
  EXPECT_EQ(one("SELECT id FROM entities WHERE type='music.track'"), trackId);
  // Without the clearing step the edge to "Old Artist" would still be here beside the new one.
  EXPECT_EQ(rows("SELECT t.canonical_name FROM relationships r JOIN entities t "
                 "ON t.id = r.to_entity_id WHERE r.from_entity_id = ? AND r.rel_type='music.by'",
                 {trackId}),
            std::vector<std::string>{"New Artist"});
}

}  // namespace
}  // namespace orvane::mode::music
