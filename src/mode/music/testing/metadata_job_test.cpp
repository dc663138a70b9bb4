// End to end: tagged files generated with ffmpeg and mutagen are registered
// as a scan would, then the stand-in metadata job reads, validates and
// imports them into a real catalogue, which is checked with SQL.
#include "mode/music/testing/metadata_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "graph/libraries/libraries.h"
#include "graph/scan/scan_writer.h"
#include "graph/scan/scan_writers.h"
#include "mode/music/import_test_fixture.h"
#include "mode/music/music.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace orvane::mode::music::testing {
namespace {

namespace fs = std::filesystem;

// Imports a small generated library into a catalogue and compares entities, relationships,
// identifiers, artwork and returned evidence with fixed expectations. The audio files are
// generated once for the suite, while the provider and resolver are set up again for each test.
// Files reach the queue either directly through registerAndRun or through the music mode's own
// scan, and RunMetadataJobs then imports them. The expected values follow from the tags and paths
// in fixtureSpec, so a change there has to be carried into the tests.
constexpr const char* kRec = "aaaaaaaa-0000-4000-8000-000000000001";
// Differs from the recording id so the test can tell them apart: the recording is expected as an
// external id and as a claim, the release track only as a claim.
constexpr const char* kRelTrack = "aaaaaaaa-0000-4000-8000-000000000002";
// Carried by all six files of the Record folder, which ties them to one album. The release group
// below is given by the FLAC file alone.
constexpr const char* kRelease = "bbbbbbbb-0000-4000-8000-000000000001";
constexpr const char* kGroup = "bbbbbbbb-0000-4000-8000-000000000002";
// Both the album artist and the first of the FLAC track's two artist ids, which are joined with a
// semicolon.
constexpr const char* kArtist1 = "cccccccc-0000-4000-8000-000000000001";
constexpr const char* kArtist2 = "cccccccc-0000-4000-8000-000000000002";

// The generated library, relative to the library folder.
std::string fixtureSpec() {
  // Tags shared by the five other Record files. The text has no braces and no trailing comma,
  // because it is pasted in as the last members of a "tags" object.
  const std::string record = std::string(R"("album": "Record", "albumartist": "Artist One",
      "artist": "Artist One", "date": "1999", "genre": "Rock", "musicbrainz_albumid": ")") +
                             kRelease + "\"";
  // The raw string is closed and reopened around each id, and the piece after an id starts with
  // the quote that ends its JSON value. Of the ten entries, one FLAC has the full set of tags,
  // five share the album tags, one has only ID3v1 fields and three have no tags at all.
  return std::string(R"([
  {"path": "Artist One/Record/03 Song.flac", "format": "flac", "cover": "embedded",
   "tags": {"title": "Song", "artist": "Artist One feat. Artist Two", "albumartist": "Artist One",
            "album": "Record", "composer": "Writer One", "genre": "Rock", "date": "1999",
            "track": "3/10", "disc": "1/1", "bpm": "128", "key": "Am", "mood": "calm",
            "playcount": "12", "isrc": "USAAA9900001", "barcode": "0123456789012",
            "replaygain_track_gain": "-6.54 dB", "replaygain_track_peak": "0.98",
            "lyrics": "la la",
            "musicbrainz_recordingid": ")") +
         kRec + R"(",
            "musicbrainz_releasetrackid": ")" +
         kRelTrack + R"(",
            "musicbrainz_albumid": ")" +
         kRelease + R"(",
            "musicbrainz_releasegroupid": ")" +
         kGroup + R"(",
            "musicbrainz_artistid": ")" +
         kArtist1 + ";" + kArtist2 + R"(",
            "musicbrainz_albumartistid": ")" +
         kArtist1 + R"(",
            "acoustid_id": "acoustid-track-1",
            "involved": [["producer", "Prod Person"]],
            "musicians": [["guitar", "Guitar Person"]]}},
  {"path": "Artist One/Record/01 First.mp3", "format": "mp3-id3v24",
   "tags": {"title": "First", "track": "1", "rating": "196", )" +
         record + R"(}},
  {"path": "Artist One/Record/02 Second.mp3", "format": "mp3-id3v23",
   "tags": {"title": "Second", "track": "2", )" +
         record + R"(}},
  {"path": "Artist One/Record/04 Fourth.m4a", "format": "m4a",
   "tags": {"title": "Fourth", "track": "4", )" +
         record + R"(}},
  {"path": "Artist One/Record/05 Fifth.ogg", "format": "ogg",
   "tags": {"title": "Fifth", "track": "5", )" +
         record + R"(}},
  {"path": "Artist One/Record/06 Sixth.dsf", "format": "dsf",
   "tags": {"title": "Sixth", "track": "6", )" +
         record + R"(}},
  {"path": "Old Band/Old Record/01 Oldie.mp3", "format": "mp3-id3v1",
   "tags": {"title": "Oldie", "artist": "Old Band", "album": "Old Record", "date": "1985",
            "track": "1", "genre": "Jazz"}},
  {"path": "Path Artist/Path Album/01 - Wave Song.wav", "format": "wav"},
  {"path": "Path Artist/Path Album/02 - Aiff Song.aiff", "format": "aiff"},
  {"path": "Downloads/Loose Artist - Loose Song.mp3", "format": "mp3-id3v24"}
])";
}

class MetadataJobTest : public CatalogFixture {
 protected:
  static void SetUpTestSuite() {
    // A fresh id in the name keeps runs at the same time out of each other's folder. The path is
    // held by pointer so that it can be created here and freed in TearDownTestSuite.
    root_ = new fs::path(fs::temp_directory_path() / ("orvane-musicjob-" + base::NewID()));
    fs::create_directories(*root_ / "lib");
    const fs::path spec = *root_ / "spec.json";
    // The temporary stream is closed at the end of this statement, so the script started below
    // finds the complete file.
    std::ofstream(spec) << fixtureSpec();
    const std::string cmd = "/usr/bin/python3 " + std::string(ORVANE_TESTDATA_DIR) +
                            "/mode_music/gen_audio.py '" + (*root_ / "lib").string() + "' '" +
                            spec.string() + "'";
    // Only recorded here; SetUp asserts it, so a missing interpreter or library shows up as a
    // failure in each test.
    generated_ = std::system(cmd.c_str()) == 0;
    // Written after the generator has run, because the Record folder comes from it. The content is
    // plain text rather than an image, and the tests check only that the cover is recorded.
    std::ofstream(*root_ / "lib/Artist One/Record/cover.jpg") << "sidecar picture bytes";
  }
  static void TearDownTestSuite() {
    fs::remove_all(*root_);
    delete root_;
  }

  void SetUp() override {
    CatalogFixture::SetUp();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against an empty
    // library.
    ASSERT_TRUE(generated_) << "gen_audio.py failed";
    local_ = storage::NewLocal(nullptr);
    // The resolver receives a bare pointer, so local_ has to stay alive as long as resolver_ is
    // used.
    resolver_ = storage::NewResolver({local_.get()});
  }

  // Registers every generated file (sidecar cover for the Record folder)
  // and runs the metadata jobs.
  MetadataJobCounts registerAndRun() {
    std::vector<core::File> files;
    std::vector<std::vector<core::Artwork>> artwork;
    std::vector<fs::path> paths;
    for (const auto& e : fs::recursive_directory_iterator(*root_ / "lib")) {
      // The sidecar cover is not an audio file and would add an eleventh job.
      if (e.is_regular_file() && e.path().extension() != ".jpg") paths.push_back(e.path());
    }
    // Directory iteration has no defined order; sorting makes the registration order the same on
    // each run.
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
      core::File f = fileAt(p.string());
      // The header check opens the file by this URI, so it has to point at the real file on disk.
      f.uri = storage::FileURI(p.string());
      f.size = static_cast<int64_t>(fs::file_size(p));
      files.push_back(f);
      std::vector<core::Artwork> side;
      if (p.parent_path().filename() == "Record") {
        side.push_back(
            core::Artwork{.kind = "cover",
                          .uri = storage::FileURI((p.parent_path() / "cover.jpg").string()),
                          .source = "sidecar"});
      }
      // Pushed for files without a cover too, because QueueNewMusicFiles matches pictures to files
      // by position.
      artwork.push_back(side);
    }
    auto ids = QueueNewMusicFiles(ctx_, *store_, files, artwork);
    // EXPECT rather than ASSERT, since a fatal assertion needs a function that returns void.
    EXPECT_TRUE(ids) << ids.error().message();
    MetadataJobOptions options;
    // Lies beside "lib" and not inside it, so stored pictures are not picked up when the library
    // folder is walked.
    options.import.pictureCacheDir = (*root_ / "pictures").string();
    // GeneratedLibrary reads the evidence, which is otherwise dropped.
    options.keepEvidence = true;
    auto counts = RunMetadataJobs(ctx_, *store_, resolver_, options);
    EXPECT_TRUE(counts) << counts.error().message();
    // A failed run gives zero counts, so the caller's expectations fail instead of an error result
    // being dereferenced.
    return counts ? *counts : MetadataJobCounts{};
  }

  // Results come back sorted by name, so expected lists must be written in that order.
  std::vector<std::string> names(const std::string& type) {
    return rows("SELECT canonical_name FROM entities WHERE type = ? ORDER BY canonical_name",
                {type});
  }

  static fs::path* root_;
  static bool generated_;
  // Declared before resolver_, so it is destroyed after the resolver that points to it.
  std::unique_ptr<storage::LocalProvider> local_;
  storage::Resolver resolver_;
};
fs::path* MetadataJobTest::root_ = nullptr;
bool MetadataJobTest::generated_ = false;

TEST_F(MetadataJobTest, GeneratedLibrary) {
  const MetadataJobCounts counts = registerAndRun();
  EXPECT_EQ(counts.jobs, 10);
  EXPECT_EQ(counts.failed, 0) << counts.firstFailure.message();
  // The six Record files and the ID3v1 file.
  EXPECT_EQ(counts.tagged, 7);
  // The WAV, the AIFF and the MP3 in Downloads, none of which has tags in the spec.
  EXPECT_EQ(counts.pathOnly, 3);
  EXPECT_EQ(counts.tracks, 10);
  // Six files share Record and two share Path Album; the ID3v1 file and the loose file bring one
  // album each.
  EXPECT_EQ(counts.albums, 4);
  // The composer and the featured artist count as artists, while the producer and the guitarist do
  // not; those two appear only in the media tags checked at the end.
  EXPECT_EQ(counts.artists, 6);

  // Album names are built as artist, dash, title. The loose file has no album folder of its own,
  // so its album takes the song's title.
  const std::string dash = " \u2014 ";
  EXPECT_EQ(names("music.album"),
            (std::vector<std::string>{
                "Artist One" + dash + "Record", "Loose Artist" + dash + "Loose Song",
                "Old Band" + dash + "Old Record", "Path Artist" + dash + "Path Album"}));
  EXPECT_EQ(names("music.artist"),
            (std::vector<std::string>{"Artist One", "Artist Two", "Loose Artist", "Old Band",
                                      "Path Artist", "Writer One"}));
  EXPECT_EQ(names("music.genre"), (std::vector<std::string>{"Jazz", "Rock"}));
  // Seven formats for ten files, because the four MP3 files share one entity whatever their tag
  // version.
  EXPECT_EQ(names("music.format"),
            (std::vector<std::string>{"aiff", "dsf", "flac", "m4a", "mp3", "ogg", "wav"}));

  // One album for the six formats, by its MusicBrainz release.
  const std::string album =
      one("SELECT id FROM entities WHERE type='music.album' AND canonical_name LIKE 'Artist One%'");
  // The two selected columns come back joined by a bar. The source key is the release id with a
  // prefix, and the year comes from the date tag.
  EXPECT_EQ(one("SELECT json_extract(attrs,'$.sourceKey'), json_extract(attrs,'$.year') "
                "FROM entities WHERE id = ?",
                {album}),
            std::string("release:") + kRelease + "|1999");
  // The role is the track number padded to three digits and followed by a space, which is why the
  // expected strings end in one. Padding keeps text order equal to track order: unpadded, "10"
  // would sort before "2". The FLAC tag "3/10" gives 003, so only the part before the slash
  // counts.
  EXPECT_EQ(rows("SELECT json_extract(t.attrs,'$.title') || ' ' || r.role FROM relationships r "
                 "JOIN entities t ON t.id = r.to_entity_id "
                 "WHERE r.from_entity_id = ? AND r.rel_type = 'music.has_track' ORDER BY r.role",
                 {album}),
            (std::vector<std::string>{"First 001 ", "Second 002 ", "Song 003 ", "Fourth 004 ",
                                      "Fifth 005 ", "Sixth 006 "}));

  // The featured credit of the FLAC track, its composer and genre.
  const std::string song = one(
      "SELECT id FROM entities WHERE type='music.track' AND json_extract(attrs,'$.title')='Song'");
  // In SQL a NULL role would turn the whole joined string into NULL, so it is replaced by an empty
  // one, seen as two bars in a row. Artist Two is expected twice, as a track artist and as a
  // featured credit.
  EXPECT_EQ(rows("SELECT r.rel_type || '|' || COALESCE(r.role,'') || '|' || e.canonical_name "
                 "FROM relationships r JOIN entities e ON e.id = r.to_entity_id "
                 "WHERE r.from_entity_id = ? ORDER BY 1",
                 {song}),
            (std::vector<std::string>{
                "music.by|track_artist|Artist One", "music.by|track_artist|Artist Two",
                "music.credit|featured|Artist Two", "music.format||flac", "music.genre||Rock",
                "music.on||Artist One" + dash + "Record"}));
  // These edges start at the composer, so the query above, which follows edges leaving the track,
  // does not list them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM relationships r JOIN entities c ON c.id = r.from_entity_id "
                  "WHERE r.rel_type='music.composed' AND c.canonical_name='Writer One'"),
            2);
  // Disc number, padded track number and title, taken from "1/1", "3/10" and "Song".
  EXPECT_EQ(one("SELECT sort_name FROM entities WHERE id = ?", {song}), "1 003 Song");

  // Every file plays as its own track and is filed under its album.
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_entities fe JOIN entities e ON e.id = fe.entity_id "
                  "WHERE e.type = 'music.track' AND COALESCE(fe.role,'') = ''"),
            10);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM music_file_album_sources WHERE album_entity_id = ?", {album}), 6);

  // External identifiers: recording, release, release group, artists, AcoustID.
  EXPECT_EQ(rows("SELECT e.canonical_name || '|' || x.provider || '|' || x.external_id || '|' || "
                 "x.url FROM external_ids x JOIN entities e ON e.id = x.entity_id ORDER BY 1"),
            (std::vector<std::string>{
                std::string("Artist One") + dash + "Record|musicbrainz.release_group|" + kGroup +
                    "|https://musicbrainz.org/release-group/" + kGroup,
                std::string("Artist One") + dash + "Record|musicbrainz.release|" + kRelease +
                    "|https://musicbrainz.org/release/" + kRelease,
                std::string("Artist One|musicbrainz.artist|") + kArtist1 +
                    "|https://musicbrainz.org/artist/" + kArtist1,
                std::string("Artist Two|musicbrainz.artist|") + kArtist2 +
                    "|https://musicbrainz.org/artist/" + kArtist2,
                "file:" + one("SELECT file_id FROM file_entities WHERE entity_id = ?", {song}) +
                    "|acoustid|acoustid-track-1|https://acoustid.org/track/acoustid-track-1",
                "file:" + one("SELECT file_id FROM file_entities WHERE entity_id = ?", {song}) +
                    "|musicbrainz.recording|" + kRec + "|https://musicbrainz.org/recording/" + kRec,
            }));

  // Claims from the tags, release track, ISRC and barcode included.
  EXPECT_EQ(
      rows("SELECT provider || '|' || external_id FROM identity_claims "
           "WHERE source = 'embedded_tag' ORDER BY 1"),
      (std::vector<std::string>{"acoustid|acoustid-track-1", "barcode|0123456789012",
                                "isrc|USAAA9900001", std::string("musicbrainz.artist|") + kArtist1,
                                std::string("musicbrainz.artist|") + kArtist2,
                                std::string("musicbrainz.recording|") + kRec,
                                std::string("musicbrainz.release_group|") + kGroup,
                                std::string("musicbrainz.release_track|") + kRelTrack,
                                std::string("musicbrainz.release|") + kRelease}));

  // Covers: the embedded picture once and the sidecar once.
  EXPECT_EQ(rows("SELECT kind || '|' || source FROM artwork WHERE entity_id = ? ORDER BY source",
                 {album}),
            (std::vector<std::string>{"cover|embedded", "cover|sidecar"}));

  // The evidence handed back: observations and credits of the FLAC track.
  const core::ScanAnalysisRequest* flac = nullptr;
  for (const auto& req : counts.evidence) {
    // Points into counts.evidence, which lives until the end of the test.
    if (req.file.extension == "flac") flac = &req;
    // Only the three untagged files are expected to report the path as their source; the ID3v1
    // file counts as tagged.
    EXPECT_EQ(req.reason, req.file.extension == "wav" || req.file.extension == "aiff" ||
                                  req.file.path.find("Downloads") != std::string::npos
                              ? "path_metadata"
                              : "embedded_tags")
        << req.file.path;
    // The same version is expected for tagged and path-based evidence, whatever the format.
    EXPECT_EQ(req.pipelineVersion, 11);
  }
  // Fatal, because the pointer is dereferenced below.
  ASSERT_NE(flac, nullptr);
  std::map<std::string, std::string> obs;
  for (const auto& o : flac->observations) {
    // Numbers are cut to whole ones to compare them as text, and a key seen twice keeps its last
    // value.
    obs[o.key] = o.numValue ? std::to_string(static_cast<int64_t>(*o.numValue)) : o.textValue;
  }
  EXPECT_EQ(obs["bpm"], "128");
  // Derived from the key tag: "Am", A minor, is 8A on the Camelot wheel.
  EXPECT_EQ(obs["camelot"], "8A");
  EXPECT_EQ(obs["mood"], "calm");
  EXPECT_EQ(obs["embedded_playcount"], "12");
  // The tag "-6.54 dB" is read as a number without its unit, and the cast drops the fraction
  // towards zero, giving -6 and not -7.
  EXPECT_EQ(obs["replaygain_track_gain_db"], "-6");
  ASSERT_EQ(flac->lyrics.size(), 1u);
  // Pins the hash for the lyrics "la la"; a change to the text or to how it is hashed needs a new
  // value here.
  EXPECT_EQ(flac->lyrics[0].hash, "87c5aa89e6ddf9ad87a4d6f6297251d764ccdc75");
  std::vector<std::string> credits;
  for (const auto& t : flac->mediaTags) {
    if (t.container == "tag.credits") credits.push_back(t.key + "|" + t.valueText);
  }
  // Sorted so that the check does not depend on the order in which the import lists the tags.
  std::sort(credits.begin(), credits.end());
  // The performer values keep the artist tag as written, "feat." included, next to the album
  // artist. For the other people the role or instrument becomes the key.
  EXPECT_EQ(credits, (std::vector<std::string>{
                         "composer|Writer One", "guitar|Guitar Person", "performer|Artist One",
                         "performer|Artist One feat. Artist Two", "producer|Prod Person"}));
}

TEST_F(MetadataJobTest, SecondRunChangesNothing) {
  const MetadataJobCounts first = registerAndRun();
  // Fatal, because a job that failed the first time could add entities on the second run and blur
  // the comparison.
  ASSERT_EQ(first.failed, 0) << first.firstFailure.message();
  // Ids are part of the snapshot, so an entity deleted and created again under the same name would
  // be noticed.
  const auto before = rows("SELECT id, type, canonical_name FROM entities ORDER BY id");
  const auto edgesBefore = rows(
      "SELECT from_entity_id, to_entity_id, rel_type, role FROM relationships ORDER BY 1,2,3,4");
  // Run every job again, as when the files' metadata is read once more.
  rows("UPDATE metadata_queue SET status = 'pending' RETURNING id");
  // The default options name no picture folder and keep no evidence; only entities and
  // relationships are compared afterwards.
  auto again = RunMetadataJobs(ctx_, *store_, resolver_, MetadataJobOptions{});
  ASSERT_TRUE(again) << again.error().message();
  const MetadataJobCounts& second = *again;
  EXPECT_EQ(second.failed, 0) << second.firstFailure.message();
  // Shows that the update really put all jobs back in the queue. With no jobs, the zero counts
  // below would hold without proving anything.
  EXPECT_EQ(second.jobs, 10);
  EXPECT_EQ(second.tracks, 0);
  EXPECT_EQ(second.albums, 0);
  EXPECT_EQ(second.artists, 0);
  EXPECT_EQ(rows("SELECT id, type, canonical_name FROM entities ORDER BY id"), before);
  EXPECT_EQ(rows("SELECT from_entity_id, to_entity_id, rel_type, role FROM relationships "
                 "ORDER BY 1,2,3,4"),
            edgesBefore);
}

// The library scan registers the files and finds the sidecar cover; the
// metadata jobs then import them.
TEST_F(MetadataJobTest, AfterALibraryScan) {
  auto lib = store_->libraries().CreateLibrary(
      ctx_, core::Library{.name = "Scanned",
                          .modeId = "music",
                          .type = "music",
                          .folders = {{.uri = storage::FileURI((*root_ / "lib").string())}}});
  ASSERT_TRUE(lib) << lib.error().message();
  auto writer = store_->scanWriters().BeginScanWrite(ctx_);
  ASSERT_TRUE(writer);
  // The callbacks below capture this reference, so the writer has to outlive the scan.
  graph::ScanWriter& w = **writer;
  // The callbacks pass both kinds of request to the writer that also registers the files, so
  // everything the scan queues is committed together.
  core::ScanContext scan{
      .library = *lib,
      .storage = [&](std::string_view uri) { return resolver_.For(uri); },
      .sink = &w,
      .metadata = [&](const base::Context& c,
                      const core::ScanAnalysisRequest& r) { return w.QueueMetadata(c, r); },
      .analyze = [&](const base::Context& c,
                     const core::ScanAnalysisRequest& r) { return w.QueueAnalysis(c, r); },
  };
  auto mode = NewMode();
  // Scan and Commit return an error that is true on failure, hence ASSERT_FALSE. The commit has to
  // come before RunMetadataJobs, which claims from the queue and opens a writer of its own.
  ASSERT_FALSE(mode->Scan(ctx_, scan));
  ASSERT_FALSE(w.Commit(ctx_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities"), 0);  // the scan only registers files

  MetadataJobOptions options;
  options.import.pictureCacheDir = (*root_ / "pictures").string();
  auto counts = RunMetadataJobs(ctx_, *store_, resolver_, options);
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(counts->failed, 0) << counts->firstFailure.message();
  // One job for each audio file; the cover in the folder gets none.
  EXPECT_EQ(counts->jobs, 10);
  EXPECT_EQ(counts->tracks, 10);
  EXPECT_EQ(counts->albums, 4);
  EXPECT_EQ(rows("SELECT a.source FROM artwork a JOIN entities e ON e.id = a.entity_id "
                 "WHERE e.canonical_name = 'Artist One \u2014 Record' ORDER BY a.source"),
            (std::vector<std::string>{"embedded", "sidecar"}));
  // Completing a metadata job ensures an analysis request, and the scan can queue one as well
  // through its callback; still one row per file is expected, not twenty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_queue"), 10);
}

}  // namespace
}  // namespace orvane::mode::music::testing
