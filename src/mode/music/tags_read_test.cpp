// Tests of the tag read over real files of every container, made at test
// time by the fixture generator (ffmpeg sine clips tagged with mutagen).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/context.h"
#include "base/crypto.h"
#include "mode/music/local_metadata.h"
#include "mode/music/picture_cache.h"
#include "mode/music/tags_test_util.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"

namespace orvane::mode::music {
namespace {

using Map = std::map<std::string, std::string>;

// Audio files are generated once for the whole suite, then read through readTags or
// ReadLocalMetadata and compared with the values they were tagged with. Each test depends on
// SetUp, which skips when ffmpeg is absent and fails when generation did, so test bodies can take
// the files for granted. The identifiers below differ from one another in every digit group, which
// makes a value filed under the wrong key show up at once. They are repeated as literals in the
// JSON specs, and both places must change together.
constexpr const char* kRecording = "11111111-1111-1111-1111-111111111111";
constexpr const char* kReleaseTrack = "22222222-2222-2222-2222-222222222222";
constexpr const char* kRelease = "33333333-3333-3333-3333-333333333333";
constexpr const char* kArtist = "44444444-4444-4444-4444-444444444444";
constexpr const char* kAlbumArtist = "55555555-5555-5555-5555-555555555555";
constexpr const char* kReleaseGroup = "66666666-6666-6666-6666-666666666666";

// The same rich tag set, written in each container's own way.
constexpr const char* kRichTags = R"({
  "title": "Song", "artist": "Artist One feat. Artist Two", "album": "Record",
  "albumartist": "Artist One", "composer": "Writer One", "genre": "Rock",
  "date": "1999", "track": "3/12", "disc": "1/2", "comment": "nice",
  "lyrics": "la la", "bpm": "128", "key": "Am", "mood": "Happy",
  "rating": 196, "isrc": "USABC9900001",
  "replaygain_track_gain": "-6.54 dB", "replaygain_track_peak": "0.98",
  "replaygain_album_gain": "-7.10 dB", "replaygain_album_peak": "0.99",
  "musicbrainz_recordingid": "11111111-1111-1111-1111-111111111111",
  "musicbrainz_releasetrackid": "22222222-2222-2222-2222-222222222222",
  "musicbrainz_albumid": "33333333-3333-3333-3333-333333333333",
  "musicbrainz_artistid": "44444444-4444-4444-4444-444444444444",
  "musicbrainz_albumartistid": "55555555-5555-5555-5555-555555555555",
  "musicbrainz_releasegroupid": "66666666-6666-6666-6666-666666666666",
  "acoustid_id": "aaaa-acoustid",
  "involved": [["engineer", "Eng Person"], ["producer", "Prod Person"]],
  "musicians": [["guitar", "Gui Tarist"], ["guitar", "Second Guitar"]]
})";

// The directory and the generation result are static, so the costly fixtures are shared by the
// tests, while each test gets a provider of its own.
class TagReadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves dir_ null and generated_ false; SetUp makes the same check and skips before either is
    // used.
    if (!testutil::HaveFFmpeg()) return;
    dir_ = new testutil::TempDir();
    std::string spec = "[";
    // These names serve both as the generator's format and as the file's base name, so the paths
    // in the tests must match them, as in "rich/flac.x".
    const char* formats[] = {"mp3-id3v23", "mp3-id3v24", "flac", "m4a", "ogg", "opus", "dsf"};
    for (const char* f : formats) {
      // Doubled braces are fmt's escape for literal ones. Each entry ends in a comma because the
      // list below always follows, and its last entry has none, which keeps the whole spec valid
      // JSON. The ".x" ending gives no hint of the container, so the reader has to tell it from
      // the content.
      spec += fmt::format(R"({{"path": "rich/{}.x", "format": "{}", "cover": "embedded",
                              "tags": {}}},)",
                          f, f, kRichTags);
    }
    // The special cases: one old ID3v1 tag, files with no tags in five formats, tagged files whose
    // extensions are not read, and an Ogg file with nothing but a recording identifier.
    spec += R"(
      {"path": "plain/v1.mp3", "format": "mp3-id3v1",
       "tags": {"title": "Old Song", "artist": "Old Artist", "album": "Old Album",
                "date": "1987", "track": "5", "genre": "Rock"}},
      {"path": "plain/none.mp3", "format": "mp3-id3v24"},
      {"path": "plain/none.flac", "format": "flac"},
      {"path": "plain/none.m4a", "format": "m4a"},
      {"path": "plain/none.dsf", "format": "dsf"},
      {"path": "plain/none.opus", "format": "opus"},
      {"path": "plain/tagged.wav", "format": "wav", "tags": {"title": "Wave"}},
      {"path": "plain/tagged.aiff", "format": "aiff", "tags": {"title": "Aiff"}},
      {"path": "plain/vorbis-ids.ogg", "format": "ogg",
       "tags": {"musicbrainz_recordingid": "11111111-1111-1111-1111-111111111111"}}
    ])";
    // Only recorded here; SetUp turns a false value into a failure of each test.
    generated_ = testutil::GenerateAudio(dir_->path(), spec);
  }
  static void TearDownTestSuite() {
    // The pointer is null when ffmpeg was missing, and deleting null does nothing. Resetting it
    // afterwards keeps a repeated run of the suite from deleting the same directory twice.
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!testutil::HaveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to read files
    // that were not made.
    ASSERT_TRUE(generated_) << "the fixture generator failed";
  }

  static std::string uri(const std::string& rel) {
    return storage::FileURI((dir_->path() / rel).string());
  }
  // The extension is passed apart from the path, since the ".x" files could not pass the extension
  // gate by their own names. The time-out is left at its default.
  ReadTagsResult read(const std::string& rel, const std::string& ext) {
    return readTags(base::Context::Background(), provider_, uri(rel), ext);
  }

  static testutil::TempDir* dir_;
  static bool generated_;
  testutil::TestProvider provider_;
};

testutil::TempDir* TagReadTest::dir_ = nullptr;
bool TagReadTest::generated_ = false;

// The fields every container gives for the rich tag set.
TEST_F(TagReadTest, RichTagsInEveryContainer) {
  struct Case {
    std::string file, format, fileType;
    Map rawFeatures;  // BPM, key, rating, ReplayGain, lyrics, people, as named raw
  };
  // ID3 keeps the recording in UFID, whose raw name does not identify it to the correction. Only
  // the release track is recognised from the raw names here, and the recording has to come from
  // the reader's own identifiers. The language and text of USLT and COMM appear in the form
  // rawTagValue gives a comment.
  const Map id3Features = {
      {"TBPM", "128"},
      {"TKEY", "Am"},
      {"TMOO", "Happy"},
      {"POPM", "196"},
      {"REPLAYGAIN_TRACK_GAIN", "-6.54 dB"},
      {"REPLAYGAIN_TRACK_PEAK", "0.98"},
      {"REPLAYGAIN_ALBUM_GAIN", "-7.10 dB"},
      {"REPLAYGAIN_ALBUM_PEAK", "0.99"},
      {"USLT", "lang=eng | la la"},
      {"COMM", "lang=eng | nice"},
      {"ENGINEER", "Eng Person"},
      {"PRODUCER", "Prod Person"},
      {"PERFORMER:GUITAR", "Gui Tarist; Second Guitar"},
      {"UFID", std::string("http://musicbrainz.org ") + kRecording},
      {"MusicBrainz Release Track Id", kReleaseTrack},
      {"TSRC", "USABC9900001"},
      {"APIC", "image/png Front Cover Cover"},
  };
  // Here "MUSICBRAINZ_TRACKID" holds the recording, and the track number and total are separate
  // fields, unlike the "3/12" of MP4.
  const Map vorbisFeatures = {
      {"BPM", "128"},
      {"INITIALKEY", "Am"},
      {"MOOD", "Happy"},
      {"RATING", "196"},
      {"REPLAYGAIN_TRACK_GAIN", "-6.54 dB"},
      {"REPLAYGAIN_TRACK_PEAK", "0.98"},
      {"REPLAYGAIN_ALBUM_GAIN", "-7.10 dB"},
      {"REPLAYGAIN_ALBUM_PEAK", "0.99"},
      {"LYRICS", "la la"},
      {"ENGINEER", "Eng Person"},
      {"PRODUCER", "Prod Person"},
      {"PERFORMER:GUITAR", "Gui Tarist; Second Guitar"},
      {"MUSICBRAINZ_TRACKID", kRecording},
      {"MUSICBRAINZ_RELEASETRACKID", kReleaseTrack},
      {"TRACKNUMBER", "3"},
      {"TRACKTOTAL", "12"},
  };
  // "MusicBrainz Track Id" again holds the recording. The cover's raw value shows just its type,
  // because rawTagValue never writes out picture data.
  const Map mp4Features = {
      {"tmpo", "128"},
      {"initialkey", "Am"},
      {"MOOD", "Happy"},
      {"RATING", "196"},
      {"replaygain_track_gain", "-6.54 dB"},
      {"replaygain_track_peak", "0.98"},
      {"replaygain_album_gain", "-7.10 dB"},
      {"replaygain_album_peak", "0.99"},
      {"\u00a9lyr", "la la"},
      {"ENGINEER", "Eng Person"},
      {"PRODUCER", "Prod Person"},
      {"PERFORMER:GUITAR", "Gui Tarist; Second Guitar"},
      {"MusicBrainz Track Id", kRecording},
      {"trkn", "3/12"},
      {"covr", "image/png"},
  };
  // DSF carries an ID3v2.4 tag, so it shares the MP3 expectations; Opus is reported with file type
  // "ogg", the container it is stored in.
  const Case cases[] = {
      {"rich/mp3-id3v23.x", "id3v2.3", "mp3", id3Features},
      {"rich/mp3-id3v24.x", "id3v2.4", "mp3", id3Features},
      {"rich/dsf.x", "id3v2.4", "dsf", id3Features},
      {"rich/flac.x", "vorbis", "flac", vorbisFeatures},
      {"rich/ogg.x", "vorbis", "ogg", vorbisFeatures},
      {"rich/opus.x", "vorbis", "ogg", vorbisFeatures},
      {"rich/m4a.x", "mp4", "m4a", mp4Features},
  };
  // Compared as a whole map, so an extra key fails as well as a missing one. It is the same for
  // all containers: however the raw tags name it, musicbrainz_trackid must end up holding the
  // release track and musicbrainz_recordingid the recording.
  const Map wantIDs = {{"musicbrainz_recordingid", kRecording},
                       {"musicbrainz_trackid", kReleaseTrack},
                       {"musicbrainz_albumid", kRelease},
                       {"musicbrainz_artistid", kArtist},
                       {"musicbrainz_albumartistid", kAlbumArtist},
                       {"musicbrainz_releasegroupid", kReleaseGroup},
                       {"acoustid_id", "aaaa-acoustid"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const ReadTagsResult got = read(c.file, "mp3");  // the extension only gates the read
    ASSERT_TRUE(got.ok) << got.err.message();
    const TrackTags& t = got.tags;
    EXPECT_EQ(t.title, "Song");
    EXPECT_EQ(t.album, "Record");
    EXPECT_EQ(t.artist, "Artist One feat. Artist Two");
    EXPECT_EQ(t.albumArtist, "Artist One");
    EXPECT_EQ(t.composer, "Writer One");
    EXPECT_EQ(t.genre, "Rock");
    EXPECT_EQ(t.year, 1999);
    EXPECT_EQ(t.trackNo, 3);
    EXPECT_EQ(t.trackTotal, 12);
    EXPECT_EQ(t.disc, 1);
    EXPECT_EQ(t.discTotal, 2);
    EXPECT_EQ(t.format, c.format);
    EXPECT_EQ(t.fileType, c.fileType);
    EXPECT_EQ(t.lyrics, "la la");
    EXPECT_EQ(t.comment, "nice");
    EXPECT_EQ(t.musicBrainz, wantIDs);
    // Checks that the listed names are present and leaves others alone; the full list of names for
    // one ID3v2 file is checked in ID3v2RawNames.
    for (const auto& [name, value] : c.rawFeatures) {
      SCOPED_TRACE(name);
      auto it = t.raw.find(name);
      // Fatal, because the next line dereferences the iterator.
      ASSERT_NE(it, t.raw.end());
      EXPECT_EQ(it->second, value);
    }
    ASSERT_TRUE(t.hasPicture);
    ASSERT_TRUE(t.pic);
    EXPECT_EQ(t.pic->mimeType, "image/png");
    // The first four bytes of the PNG signature, which show that the picture data starts at the
    // right offset.
    EXPECT_TRUE(t.pic->data.starts_with("\x89PNG"));
  }
}

// The raw names of one ID3v2 tag, in full: frames by identifier, user
// texts by description, people lists by role.
TEST_F(TagReadTest, ID3v2RawNames) {
  const ReadTagsResult got = read("rich/mp3-id3v24.x", "mp3");
  ASSERT_TRUE(got.ok) << got.err.message();
  std::vector<std::string> names;
  for (const auto& [name, value] : got.tags.raw) names.push_back(name);
  // The match is exact apart from order, so a raw name that is new, lost or spelled differently
  // fails here. The two guitarists share the single name "PERFORMER:GUITAR".
  EXPECT_THAT(names,
              ::testing::UnorderedElementsAre(
                  "APIC", "Acoustid Id", "COMM", "ENGINEER", "MusicBrainz Album Artist Id",
                  "MusicBrainz Album Id", "MusicBrainz Artist Id", "MusicBrainz Release Group Id",
                  "MusicBrainz Release Track Id", "PERFORMER:GUITAR", "POPM", "PRODUCER",
                  "REPLAYGAIN_ALBUM_GAIN", "REPLAYGAIN_ALBUM_PEAK", "REPLAYGAIN_TRACK_GAIN",
                  "REPLAYGAIN_TRACK_PEAK", "TALB", "TBPM", "TCOM", "TCON", "TDRC", "TIT2", "TKEY",
                  "TMOO", "TPE1", "TPE2", "TPOS", "TRCK", "TSRC", "UFID", "USLT"));
}

// ID3v1 has fixed fields instead of named frames, so its raw entries go by plain names such as
// "title", and it has no place for a picture.
TEST_F(TagReadTest, ID3v1) {
  const ReadTagsResult got = read("plain/v1.mp3", "mp3");
  ASSERT_TRUE(got.ok) << got.err.message();
  const TrackTags& t = got.tags;
  EXPECT_EQ(t.format, "id3v1");
  EXPECT_EQ(t.fileType, "mp3");
  EXPECT_EQ(t.title, "Old Song");
  EXPECT_EQ(t.artist, "Old Artist");
  EXPECT_EQ(t.album, "Old Album");
  EXPECT_EQ(t.year, 1987);
  EXPECT_EQ(t.trackNo, 5);
  EXPECT_EQ(t.genre, "Rock");
  EXPECT_EQ(t.raw.at("title"), "Old Song");
  EXPECT_FALSE(t.hasPicture);
}

// A Vorbis "track id" is the recording: the identity correction moves it.
TEST_F(TagReadTest, VorbisTrackIDIsTheRecording) {
  const ReadTagsResult got = read("plain/vorbis-ids.ogg", "ogg");
  ASSERT_TRUE(got.ok) << got.err.message();
  // The whole map is compared, so this also proves that musicbrainz_trackid is absent: the raw
  // name marks the identifier as a recording, and the correction removes it from the release track
  // key.
  EXPECT_EQ(got.tags.musicBrainz, (Map{{"musicbrainz_recordingid", kRecording}}));
}

// Two routes to the same verdict: the first five files are opened and found to have no tags, while
// the last two are turned away by their extension before being opened. Neither may report an
// error.
TEST_F(TagReadTest, FilesWithoutTagsAndUnreadableContainers) {
  struct Case {
    std::string file, ext;
  } cases[] = {{"plain/none.mp3", "mp3"},
               {"plain/none.flac", "flac"},
               {"plain/none.m4a", "m4a"},
               {"plain/none.dsf", "dsf"},
               {"plain/none.opus", "opus"},
               // WAV and AIFF carry ID3 tags here, but are not tag-readable.
               {"plain/tagged.wav", "wav"},
               {"plain/tagged.aiff", "aiff"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const ReadTagsResult got = read(c.file, c.ext);
    EXPECT_FALSE(got.ok);
    EXPECT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.tags, TrackTags{});
  }
}

TEST_F(TagReadTest, ReadLocalMetadataUsesUriAndExtension) {
  core::File file;
  file.uri = uri("rich/flac.x");
  file.extension = "flac";
  const LocalMetadataResult got = ReadLocalMetadata(base::Context::Background(), provider_, file);
  ASSERT_TRUE(got.ok) << got.err.message();
  EXPECT_EQ(got.metadata.tags.title, "Song");
  file.extension = "FLAC";  // recorded extensions are lower case; others are not read
  EXPECT_FALSE(ReadLocalMetadata(base::Context::Background(), provider_, file).ok);

  // Through the real local provider's file streams, for every container.
  storage::LocalProvider local(nullptr, {});
  // The files differ in container, but all pass the gate as "mp3", so the result depends on the
  // content alone. Comparing with the test provider's read shows that the kind of stream makes no
  // difference to the tags.
  for (const char* f : {"mp3-id3v23", "flac", "m4a", "ogg", "opus", "dsf"}) {
    SCOPED_TRACE(f);
    file.uri = uri(fmt::format("rich/{}.x", f));
    file.extension = "mp3";
    const LocalMetadataResult viaDisk = ReadLocalMetadata(base::Context::Background(), local, file);
    ASSERT_TRUE(viaDisk.ok) << viaDisk.err.message();
    EXPECT_EQ(viaDisk.metadata.tags, read(fmt::format("rich/{}.x", f), "mp3").tags);
  }
}

// Damaged files: every cut of every container gives tags, no tags, or an
// extraction error, and never a half-read record passed off as complete.
TEST_F(TagReadTest, TruncatedFiles) {
  for (const char* f : {"mp3-id3v23", "mp3-id3v24", "flac", "m4a", "ogg", "opus", "dsf"}) {
    const std::string whole = testutil::ReadFile(dir_->path() / fmt::format("rich/{}.x", f));
    // The cuts range from an empty file to one that lacks only its last byte. At 4 bytes little
    // more than a signature is left, and 11 is one byte past the ten-byte ID3v2 header; the larger
    // cuts fall in tag or audio data, depending on the container.
    for (std::size_t cut : {std::size_t{0}, std::size_t{4}, std::size_t{11}, std::size_t{64},
                            std::size_t{300}, whole.size() / 2, whole.size() - 1}) {
      SCOPED_TRACE(fmt::format("{} cut at {}", f, cut));
      const std::string uri = fmt::format("file:///cut/{}-{}", f, cut);
      // The shortened bytes are handed to the test provider under a name of their own for each
      // format and length, so nothing is written to disk and no cut replaces another.
      provider_.files[uri] = whole.substr(0, cut);
      const ReadTagsResult got = readTags(base::Context::Background(), provider_, uri, "mp3");
      // Success is allowed, since a cut may leave the tags whole. What is fixed is the kind of
      // error, and that a result that is not ok carries no tags at all.
      if (got.err) EXPECT_TRUE(got.err.Is(kErrTagExtractionFailed)) << got.err.message();
      if (!got.ok) EXPECT_EQ(got.tags, TrackTags{});
    }
  }
}

// Covers of two files with the same picture end in one cache file.
TEST_F(TagReadTest, SamePictureCachedOnce) {
  testutil::TempDir cache;
  // A subdirectory that the test does not create, so the first cachePicture call has to make it.
  const std::string dir = (cache.path() / "artwork").string();
  const ReadTagsResult flac = read("rich/flac.x", "flac");
  const ReadTagsResult mp3 = read("rich/mp3-id3v23.x", "mp3");
  // Both pictures must be there before they are dereferenced below.
  ASSERT_TRUE(flac.tags.pic && mp3.tags.pic);
  auto a = cachePicture(dir, *flac.tags.pic);
  auto b = cachePicture(dir, *mp3.tags.pic);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*a, *b);
  // The expected file name is the SHA-1 of the picture bytes in lower-case hex plus the type's
  // extension. It depends on content alone, which is why the FLAC and MP3 covers share one file.
  const std::string want = base::HexLower(base::Sha1(flac.tags.pic->data)) + ".png";
  EXPECT_EQ(*a, storage::FileURI(dir + "/" + want));
  int files = 0;
  // Counts whatever is in the directory, so a temporary file left behind by a write would fail the
  // test as well as a second copy.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace orvane::mode::music
