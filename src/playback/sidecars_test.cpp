/*
 * Pins down how names beside a media file are recognised as subtitle or audio sidecars, first on
 * bare strings and then in a real temporary folder. The table tests give names and the stem
 * "Movie" to the parsers and compare the fields that come back, while the helpers that cut off the
 * stem, split the remainder and derive folder and stem from a URI have tables or checks of their
 * own. The folder tests create files and list them through a resolver that holds a local provider
 * only, which is why an smb URI ends in an error there.
 */
#include "playback/sidecars.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace orvane::playback {
namespace {

namespace fs = std::filesystem;

// The sidecar grammar for a media file named Movie.mkv: which names are
// subtitle or audio sidecars, and what each yields.
TEST(SidecarGrammarTest, Subtitles) {
  // Rows with ok false leave the other columns unused. A word that is not a known marker turns the
  // whole remainder into the title, language code included: "en.default" gives language "en" and
  // title "en default". A language and markers alone leave the code out, so "en.sdh" gives just
  // "SDH". Here "hi" is a marker and not a language, and of two markers the first one names the
  // title ("sdh.cc" gives "SDH").
  const struct {
    const char* name;
    bool ok;
    const char* language;
    const char* title;
    bool forced;
    const char* codec;
  } cases[] = {
      {"Movie.srt", true, "", "", false, "srt"},
      {"Movie.en.forced.srt", true, "en", "", true, "srt"},
      {"movie.EN.SRT", true, "en", "", false, "srt"},
      {"Movie.hi.srt", true, "", "HI", false, "srt"},
      {"Movie.en.sdh.srt", true, "en", "SDH", false, "srt"},
      {"Movie.sdh.cc.srt", true, "", "SDH", false, "srt"},
      {"Movie.CC.en.srt", true, "en", "CC", false, "srt"},
      {"Movie.eng.English Commentary.srt", true, "eng", "eng English Commentary", false, "srt"},
      {"Movie.pt-BR.srt", true, "pt", "pt BR", false, "srt"},
      {"Movie.xyz.srt", true, "xyz", "", false, "srt"},
      {"Movie_fr.ass", true, "fr", "", false, "ass"},
      {"Movie-de.forced.ASS", true, "de", "", true, "ass"},
      // "default" is an ordinary seven-byte word in a subtitle name.
      {"Movie.en.default.srt", true, "en", "en default", false, "srt"},
      {"Movie..en..srt", true, "en", "", false, "srt"},
      {"Movie.en.vtt", true, "en", "", false, "webvtt"},
      {"Movie.fr.forced.VTT", true, "fr", "", true, "webvtt"},
      {"Movie.vtt", true, "", "", false, "webvtt"},
      {"Movie.en.ssa", false, "", "", false, ""},
      {"Movie.en.sub", false, "", "", false, ""},
      {"Movies.en.srt", false, "", "", false, ""},
      {"Movie en.srt", false, "", "", false, ""},
      {"Other.en.srt", false, "", "", false, ""},
      {"Movie.mkv", false, "", "", false, ""},
      {"srt", false, "", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseSidecarSubtitle(c.name, "Movie");
    // A mismatch ends the test here, so the code below reads the result only when there is one;
    // rows that expect a refusal go on to the next name.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->language, c.language);
    EXPECT_EQ(got->title, c.title);
    EXPECT_EQ(got->forced, c.forced);
    EXPECT_EQ(got->codec, c.codec);
    // The parser sees a name without its folder, so the URI stays empty at this stage; the folder
    // listing is where it gets filled in.
    EXPECT_EQ(got->uri, "");
  }
}

TEST(SidecarGrammarTest, Audio) {
  // Audio titles drop the language code where subtitle titles keep it: "pt-BR" gives title "BR"
  // here and "pt BR" for subtitles. The codec follows from the extension, not from the file's
  // content, so "m4a" gives "aac" and "ogg" gives "vorbis". A bare "Movie.mka" is refused although
  // a bare "Movie.srt" is accepted.
  const struct {
    const char* name;
    bool ok;
    const char* language;
    const char* title;
    bool isDefault;
    const char* codec;
  } cases[] = {
      {"Movie.de.default.mka", true, "de", "", true, "matroska"},
      {"Movie.pt-BR.ac3", true, "pt", "BR", false, "ac3"},
      {"Movie.Director's Commentary.ac3", true, "", "Director's Commentary", false, "ac3"},
      // "forced" is an ordinary word; "hi" and "cc" are languages here.
      {"Movie.en.forced.aac", true, "en", "forced", false, "aac"},
      {"Movie.hi.cc.dts", true, "hi", "cc", false, "dts"},
      {"Movie.fr.EAC3", true, "fr", "", false, "eac3"},
      {"Movie.en.flac", true, "en", "", false, "flac"},
      {"Movie.en.m4a", true, "en", "", false, "aac"},
      {"Movie.en.mp3", true, "en", "", false, "mp3"},
      {"Movie.en.ogg", true, "en", "", false, "vorbis"},
      {"Movie.en.opus", true, "en", "", false, "opus"},
      {"Movie.en.wav", true, "en", "", false, "pcm_s16le"},
      {"Movie.mka", false, "", "", false, ""},  // the media name itself
      {"Movie.en.wma", false, "", "", false, ""},
      {"Movie.en.srt", false, "", "", false, ""},
      {"MovieX.en.ac3", false, "", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseSidecarAudio(c.name, "Movie");
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->language, c.language);
    EXPECT_EQ(got->title, c.title);
    EXPECT_EQ(got->isDefault, c.isDefault);
    EXPECT_EQ(got->codec, c.codec);
  }
}

TEST(SidecarGrammarTest, SuffixAndParts) {
  // An empty suffix and no suffix are different answers: "" means that the stem matched with
  // nothing after it, nullopt that the name does not belong to the stem. One separator after the
  // stem is cut off too, so "Movie." also gives "".
  EXPECT_EQ(sidecarSuffix("movie", "Movie"), std::optional<std::string>(""));
  EXPECT_EQ(sidecarSuffix("MOVIE_en", "Movie"), std::optional<std::string>("en"));
  EXPECT_EQ(sidecarSuffix("Movie", "Movie.Part"), std::nullopt);
  EXPECT_EQ(sidecarSuffix("Movie.", "Movie"), std::optional<std::string>(""));
  // Case is ignored by Unicode folding, not only for ASCII.
  EXPECT_EQ(sidecarSuffix("ÉTÉ.fr", "été"), std::optional<std::string>("fr"));
  // A run of mixed separators counts as one, so no empty parts appear; "Movie..en..srt" relies on
  // this to give plain "en".
  EXPECT_EQ(splitSidecarParts("en.-_ forced  x"),
            (std::vector<std::string>{"en", "forced", "x"}));
  EXPECT_TRUE(splitSidecarParts("").empty());
}

TEST(SidecarGrammarTest, MediaDirAndBase) {
  // The folder comes back in a normal form: a bare absolute path becomes a file URI, and an smb
  // host is lowered and given port 445 unless the URI names another. Only the last extension is
  // cut, so "Movie.2020.mkv" keeps "Movie.2020". An smb URI with nothing below its first path
  // segment has no usable folder and file, and a relative name is refused as well.
  const struct {
    const char* uri;
    bool ok;
    const char* dir;
    const char* stem;
  } cases[] = {
      {"file:///media/films/Movie.mkv", true, "file:///media/films", "Movie"},
      {"/media/films/Movie.2020.mkv", true, "file:///media/films", "Movie.2020"},
      {"file:///Movie", true, "file:///", "Movie"},
      {"smb://NAS/media/films/Movie.mkv", true, "smb://nas:445/media/films", "Movie"},
      {"smb://nas:1445/media/Movie.mkv", true, "smb://nas:1445/media", "Movie"},
      {"smb://nas/media", false, "", ""},
      {"smb://nas", false, "", ""},
      {"http://host/a/b/Movie.mp4", true, "http://host/a/b", "Movie"},
      {"Movie.mkv", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto got = mediaDirAndBase(c.uri);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->dirURI, c.dir);
    EXPECT_EQ(got->stem, c.stem);
  }
}

class SidecarFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The new ID in the name gives each test a folder of its own, so tests running side by side do
    // not see or delete each other's files.
    dir_ = fs::temp_directory_path() / ("orvane-sidecars-" + base::NewID());
    fs::create_directories(dir_);
    resolver_ = storage::NewResolver({&local_});
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is closed at the end of the statement, so the file is complete on disk
  // before a listing runs. The single byte is enough because sidecars are picked by name.
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
  std::string mediaURI() const { return storage::FileURI((dir_ / "Movie.mkv").string()); }

  fs::path dir_;
  // Declared before resolver_ and so destroyed after it, which keeps the address passed in SetUp
  // valid for as long as the resolver exists.
  storage::LocalProvider local_{nullptr, {}};
  storage::Resolver resolver_;
};

TEST_F(SidecarFolderTest, ListsSortedByNameIgnoringCaseAndSkipsFolders) {
  touch("Movie.mkv");
  touch("Movie.fr.srt");
  touch("Movie.EN.srt");
  touch("Movie.de.default.mka");
  touch("Other.en.srt");
  fs::create_directories(dir_ / "Movie.it.srt");  // a folder is no sidecar

  auto subs = sidecarSubtitles(base::Context::Background(), resolver_, mediaURI());
  ASSERT_TRUE(subs) << subs.error().message();
  // The size is asserted before the indexing below, since a shorter list would make those reads
  // run past the end.
  ASSERT_EQ(subs->size(), 2u);
  EXPECT_EQ((*subs)[0].name, "Movie.EN.srt");
  EXPECT_EQ((*subs)[1].name, "Movie.fr.srt");
  EXPECT_EQ((*subs)[0].uri, storage::FileURI((dir_ / "Movie.EN.srt").string()));

  auto audio = sidecarAudioTracks(base::Context::Background(), resolver_, mediaURI());
  ASSERT_TRUE(audio) << audio.error().message();
  ASSERT_EQ(audio->size(), 1u);
  EXPECT_EQ((*audio)[0].name, "Movie.de.default.mka");
}

TEST_F(SidecarFolderTest, ListingErrors) {
  // A folder that does not exist fails the listing.
  auto missing = sidecarSubtitles(base::Context::Background(), resolver_,
                                  storage::FileURI((dir_ / "gone" / "Movie.mkv").string()));
  EXPECT_FALSE(missing);
  // No provider for the scheme.
  auto smb = sidecarAudioTracks(base::Context::Background(), resolver_, "smb://nas/m/Movie.mkv");
  // This has to stop the test on an unexpected success, because the next line reads the error.
  ASSERT_FALSE(smb);
  EXPECT_NE(smb.error().message().find("no storage provider"), std::string::npos);
  // No usable folder or stem: nothing, and no error.
  auto none = sidecarSubtitles(base::Context::Background(), resolver_, "Movie.mkv");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace orvane::playback
