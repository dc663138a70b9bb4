/*
 * Checks the sidecar provider from candidate paths up to a lookup through the registry. The
 * candidate and identity tests build a provider directly and use made-up paths, while the fixture
 * tests write real sidecars into a scratch folder and run Enrich or ProviderInputRevision on them.
 * Most tests walk a table of cases, and SCOPED_TRACE puts the row's name into a failure. The order
 * of candidates matters throughout: Enrich stops at the first one that gives a result or an error,
 * so many rows place a good second sidecar behind a doubtful first one.
 */
#include "nfo/provider.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "enrich/registry.h"

namespace orvane::nfo {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty folder of its own. Paths handed to the provider are built from root_,
// so they are absolute, which nfoCandidates requires.
class NFOProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests apart when several run at once, in one process
    // or in many.
    root_ = fs::temp_directory_path() /
            ("nfo_provider_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that ended early may have left a folder of the same name.
    fs::remove_all(root_);
    fs::create_directories(root_);
    // canonical needs an existing path, so it comes after the creation. It resolves links in the
    // temporary path, so that expected strings and the picture check's prefix start from the real
    // location.
    root_ = fs::canonical(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string path(std::string_view rel) const { return (root_ / rel).string(); }
  // Creates the parent folders first, since ofstream does not, and replaces an existing file. The
  // stream is a temporary, so the bytes are flushed and the file closed before the next statement
  // runs.
  void write(std::string_view rel, std::string_view body) const {
    fs::create_directories(fs::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::binary) << body;
  }

  NFOProvider provider(MountedSMBPathFunc smb = {}) const {
    return NFOProvider(
        {.mountedSMBPath = std::move(smb), .pictureOk = [](std::string_view) { return true; }});
  }

  fs::path root_;
};

TEST(NFOCandidatesTest, ListsByModeAndType) {
  // Stands in for the mount table. The relative answer for the second URI shows that the lookup's
  // result is itself checked for being absolute and not passed on as it is.
  const auto smb = [](std::string_view uri) -> std::optional<std::string> {
    if (uri == "smb://nas/media/Films/Heat/Heat.mkv") return "/mnt/nas/media/Films/Heat/Heat.mkv";
    if (uri == "smb://nas/media/relative") return "mnt/relative";
    return std::nullopt;
  };
  const NFOProvider p({.mountedSMBPath = smb, .pictureOk = {}});
  // The rows fix how candidates are formed. For a film, the file's last extension is replaced by
  // .nfo, and movie.nfo comes from dirPath when given, else from the file's folder: /a/Heat.mkv
  // with /b gives /a/Heat.nfo, then /b/movie.nfo. For /a/movie.mkv both rules give /a/movie.nfo,
  // which is listed once. Spaces around modeId and entityType are ignored, and so is the case of
  // entityType.
  struct Case {
    const char* name;
    enrich::Input in;
    // The full list in the order of trial. For music the entity type decides only the order: an
    // artist tries artist.nfo before album.nfo, an album or a track the other way round.
    std::vector<std::string> want;
  } cases[] = {
      {"movie, no folder given",
       {.modeId = "movies", .filePath = "/films/Heat (1995)/Heat.mkv"},
       {"/films/Heat (1995)/Heat.nfo", "/films/Heat (1995)/movie.nfo"}},
      {"movie without extension",
       {.modeId = "movies", .filePath = "/films/Heat"},
       {"/films/Heat.nfo", "/films/movie.nfo"}},
      {"dot in a folder name is no extension",
       {.modeId = "movies", .filePath = "/My.Films/Heat"},
       {"/My.Films/Heat.nfo", "/My.Films/movie.nfo"}},
      {"movie folder given",
       {.modeId = " movies ", .filePath = "/a/Heat.mkv", .dirPath = "/b"},
       {"/a/Heat.nfo", "/b/movie.nfo"}},
      {"movie named movie", {.modeId = "movies", .filePath = "/a/movie.mkv"}, {"/a/movie.nfo"}},
      {"episode: its own sidecar only",
       {.modeId = "tv", .entityType = "tv.episode", .filePath = "/tv/W/S01/e1.mkv"},
       {"/tv/W/S01/e1.nfo"}},
      {"show: tvshow.nfo only, even with a file",
       {.modeId = "tv", .entityType = " TV.Show ", .filePath = "/tv/W/e1.mkv", .dirPath = "/tv/W"},
       {"/tv/W/tvshow.nfo"}},
      {"season: own sidecar then tvshow.nfo",
       {.modeId = "tv", .entityType = "tv.season", .filePath = "/tv/W/e1.mkv"},
       {"/tv/W/e1.nfo", "/tv/W/tvshow.nfo"}},
      {"artist",
       {.modeId = "music", .entityType = "music.artist", .dirPath = "/m/Miles"},
       {"/m/Miles/artist.nfo", "/m/Miles/album.nfo"}},
      {"album",
       {.modeId = "music", .entityType = "music.album", .dirPath = "/m/Blue"},
       {"/m/Blue/album.nfo", "/m/Blue/artist.nfo"}},
      {"track with only a file",
       {.modeId = "music", .entityType = "music.track", .filePath = "/m/Blue/01.flac"},
       {"/m/Blue/album.nfo", "/m/Blue/artist.nfo"}},
      {"other mode", {.modeId = "games", .filePath = "/g/x.iso"}, {}},
      {"relative locations",
       {.modeId = "movies", .filePath = "Films/Heat.mkv", .dirPath = "Films"},
       {}},
      {"Windows locations are relative here",
       {.modeId = "movies", .filePath = "C:\\Films\\Heat.mkv"},
       {}},
      {"file URI",
       {.modeId = "movies", .filePath = "file:///films/My%20Heat/Heat.mkv"},
       {"/films/My Heat/Heat.nfo", "/films/My Heat/movie.nfo"}},
      {"file URI without a path", {.modeId = "movies", .filePath = "file://"}, {}},
      {"lexically cleaned",
       {.modeId = "movies", .filePath = "/films//x/../Heat/./Heat.mkv"},
       {"/films/Heat/Heat.nfo", "/films/Heat/movie.nfo"}},
      {"mounted smb share",
       {.modeId = "movies", .filePath = "smb://nas/media/Films/Heat/Heat.mkv"},
       {"/mnt/nas/media/Films/Heat/Heat.nfo", "/mnt/nas/media/Films/Heat/movie.nfo"}},
      {"smb share not mounted", {.modeId = "movies", .filePath = "smb://nas/other/Heat.mkv"}, {}},
      {"smb mount answering a relative path",
       {.modeId = "movies", .filePath = "smb://nas/media/relative"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing whole vectors also catches a swapped order, a repeat or an extra candidate.
    EXPECT_EQ(p.nfoCandidates(c.in), c.want);
  }
  // Without a mount lookup an smb location is never usable.
  const NFOProvider noSMB({});
  // The first case table resolves this same URI, so the empty answer here is due to the absent
  // lookup alone.
  EXPECT_TRUE(
      noSMB.nfoCandidates({.modeId = "movies", .filePath = "smb://nas/media/Films/Heat/Heat.mkv"})
          .empty());
}

TEST(NFOCandidatesTest, ProviderIdentity) {
  const NFOProvider p({});
  EXPECT_EQ(p.ID(), "nfo");
  EXPECT_EQ(p.ProviderVersion(), "2");
  for (const char* mode : {"tv", "movies", "music"}) EXPECT_TRUE(p.ForMode(mode)) << mode;
  // ForMode neither trims nor folds case, so " tv" and "Movies" are refused, although
  // nfoCandidates accepts " movies " with its spaces.
  for (const char* mode : {"games", "Movies", " tv", "", "podcasts"}) {
    EXPECT_FALSE(p.ForMode(mode)) << mode;
  }
  // Capabilities are asked for through the base reference, so the answer rests on the object's own
  // class and not on the static type. Adding or dropping an interface in NFOProvider's base list
  // changes the results below.
  const enrich::Provider& base = p;
  EXPECT_NE(enrich::CapabilityOf<enrich::VersionedProvider>(base), nullptr);
  EXPECT_NE(enrich::CapabilityOf<enrich::InputRevisionProvider>(base), nullptr);
  EXPECT_EQ(enrich::CapabilityOf<enrich::InputFilter>(base), nullptr);
  EXPECT_EQ(enrich::CapabilityOf<enrich::RateLimitedProvider>(base), nullptr);
  EXPECT_EQ(enrich::CapabilityOf<enrich::ExactMetadataProvider>(base), nullptr);
  EXPECT_EQ(enrich::CapabilityOf<enrich::TVEpisodeBatchProvider>(base), nullptr);
}

// Shows which first sidecars are passed over in favour of the second. The two size rows straddle
// kMaxNFOBytes by a single byte.
TEST_F(NFOProviderTest, EnrichTriesCandidatesInOrder) {
  const std::string film = "<movie><title>Heat</title></movie>";
  const std::string big = "<movie><title>Big</title></movie>";
  // The 7 is the length of the comment marks, 4 for the opening and 3 for the closing. With the 33
  // bytes of big, the padding is 1048576 - 33 - 7 = 1048536 bytes, and the whole file is exactly
  // kMaxNFOBytes.
  const std::string bigComment(kMaxNFOBytes - big.size() - 7, 'x');
  struct Case {
    const char* name;
    // own becomes Heat.nfo, the first candidate, and folder becomes the second, movie.nfo or
    // tvshow.nfo by mode.
    std::string own, folder;  // sidecar bodies; empty: not written
    std::string mode = "movies";
    std::string wantTitle;  // empty: not found
  } cases[] = {
      {"own sidecar first", film, "<movie><title>Folder</title></movie>", "movies", "Heat"},
      {"missing own sidecar", "", film, "movies", "Heat"},
      {"exactly 1 MiB is read", big + "<!--" + bigComment + "-->", film, "movies", "Big"},
      {"one byte more is skipped", big + "<!--" + bigComment + "x-->", film, "movies", "Heat"},
      {"not a document for the mode", "<tvshow><title>Show</title></tvshow>", film, "movies",
       "Heat"},
      {"movie in mode tv is skipped", film, "", "tv", ""},
      {"empty document is skipped", "<movie><title/></movie>", film, "movies", "Heat"},
      {"not well-formed is skipped", "<movie>", film, "movies", "Heat"},
      {"none", "", "", "movies", ""},
      {"mode outside the three", film, film, "games", ""},
  };
  // Guards the arithmetic above: with wrong padding the two size rows would no longer test the
  // limit.
  ASSERT_EQ((big + "<!--" + bigComment + "-->").size(), kMaxNFOBytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sidecars of the previous row must go, or the row "none" would find the movie.nfo written
    // before it.
    fs::remove_all(path("Heat"));
    fs::create_directories(path("Heat"));
    if (!c.own.empty()) write("Heat/Heat.nfo", c.own);
    if (!c.folder.empty()) write(c.mode == "tv" ? "Heat/tvshow.nfo" : "Heat/movie.nfo", c.folder);
    // Mode tv uses tv.season because that type tries the file's own sidecar and then tvshow.nfo.
    // With tv.show, Heat.nfo would not be a candidate, and the row about a film in mode tv would
    // prove nothing.
    auto got = provider().Enrich(base::Context::Background(),
                                 {.modeId = c.mode,
                                  .entityType = c.mode == "tv" ? "tv.season" : "",
                                  .filePath = path("Heat/Heat.mkv")});
    // Passing over sidecars is no failure: even when none fits, the call succeeds and found is
    // false.
    ASSERT_TRUE(got) << got.error().message();
    if (c.wantTitle.empty()) {
      EXPECT_FALSE(got->found);
      continue;
    }
    ASSERT_TRUE(got->found);
    ASSERT_TRUE(got->result.has_value());
    EXPECT_EQ(got->result->attrs.at("title").as_string(), c.wantTitle);
    EXPECT_EQ(got->result->identityLockSource, "");  // no identifiers
  }
}

TEST_F(NFOProviderTest, UnreadableFirstCandidateIsAnError) {
  // A folder where the first sidecar should be fails the call even though
  // the second is valid, and it does so for root too (permission bits would
  // not stop root).
  fs::create_directories(path("Heat/Heat.nfo"));
  // This sidecar would give a result if the provider went on after the error.
  write("Heat/movie.nfo", "<movie><title>Heat</title></movie>");
  auto got = provider().Enrich(base::Context::Background(),
                               {.modeId = "movies", .filePath = path("Heat/Heat.mkv")});
  ASSERT_FALSE(got);
  // The folder is refused at the read step, hence "read", while the FIFO below is refused at the
  // open step, hence "open".
  EXPECT_EQ(got.error().message(), "read " + path("Heat/Heat.nfo") + ": is a directory");

  // A FIFO is refused at once rather than waited on.
  fs::remove_all(path("Heat/Heat.nfo"));
  // mkfifo fails on an existing name, so the folder is removed first. Nothing ever writes to this
  // FIFO, and a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(path("Heat/Heat.nfo").c_str(), 0600), 0);
  got = provider().Enrich(base::Context::Background(),
                          {.modeId = "movies", .filePath = path("Heat/Heat.mkv")});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "open " + path("Heat/Heat.nfo") + ": not a regular file");
}

TEST_F(NFOProviderTest, CancelledBeforeACandidate) {
  // The sidecar is valid, so the cancelled context is the only cause for the call to fail.
  write("Heat/Heat.nfo", "<movie><title>Heat</title></movie>");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto got = provider().Enrich(ctx, {.modeId = "movies", .filePath = path("Heat/Heat.mkv")});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::kErrCanceled));
}

// Fixes the revision string byte for byte, including the zero bytes that end each path and each
// state.
TEST_F(NFOProviderTest, InputRevisionBytes) {
  write("Heat/movie.nfo", "<movie/>");
  fs::create_directories(path("Locked"));
  const NFOProvider p = provider();
  struct stat st {};
  ASSERT_EQ(::stat(path("Heat/movie.nfo").c_str(), &st), 0);
  // The seconds are widened to 64 bits before the multiplication, and the nanoseconds are added: 2
  // s and 5 ns give 2000000005.
  const std::string mtime =
      std::to_string(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  using namespace std::string_literals;
  struct Case {
    const char* name;
    enrich::Input in;
    // The s suffix matters: a plain literal would be read as a C string and end at its first zero
    // byte. The 8 in the first row is the length of "<movie/>".
    std::string want;
  } cases[] = {
      {"second exists",
       {.modeId = "movies", .filePath = path("Heat/Heat.mkv")},
       path("Heat/Heat.nfo") + "\0missing\0"s + path("Heat/movie.nfo") + "\0"s + "8:" + mtime +
           "\0"s},
      {"other mode", {.modeId = "games", .filePath = path("Heat/Heat.mkv")}, ""},
      // A path through a regular file cannot be looked at at all.
      {"unreadable state",
       {.modeId = "tv", .entityType = "tv.show", .dirPath = path("Heat/movie.nfo")},
       path("Heat/movie.nfo/tvshow.nfo") + "\0unreadable\0"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(p.ProviderInputRevision(c.in), c.want);
  }
  // A changed sidecar changes the revision.
  const enrich::Input in{.modeId = "movies", .filePath = path("Heat/Heat.mkv")};
  // Taken while Heat.nfo is still missing. Writing it turns that entry from "missing" into a size
  // and time, so the comparison does not hang on the clock's resolution.
  const std::string before = p.ProviderInputRevision(in);
  write("Heat/Heat.nfo", "<movie/>");
  EXPECT_NE(p.ProviderInputRevision(in), before);
}

// Takes one film the whole way: the file has no sidecar of its own name, so movie.nfo in its
// folder is used. Its identifier sets the lock, whereas the sidecars without identifiers above
// leave it empty.
TEST_F(NFOProviderTest, FilmFoundThroughTheRegistryIsLocked) {
  write("Heat (1995)/movie.nfo",
        R"(<?xml version="1.0" encoding="UTF-8"?>
<movie><title>Heat</title><year>1995</year><plot>A heist.</plot>
<thumb>poster.jpg</thumb><thumb>/etc/outside.jpg</thumb>
<uniqueid type="imdb" default="true">tt0113277</uniqueid></movie>)");
  enrich::Registry reg;
  const std::string folder = path("Heat (1995)");
  // The picture check captures the fixture by reference to read root_, so this provider must not
  // be used once the test has ended.
  auto nfo = std::make_shared<NFOProvider>(NFOProvider::Options{
      .mountedSMBPath = {},
      .pictureOk = [&](std::string_view p) { return p.starts_with(root_.string() + "/"); }});
  reg.Register(nfo);
  auto got =
      reg.Enrich(base::Context::Background(), {.modeId = "movies",
                                               .entityType = "movies.movie",
                                               .filePath = path("Heat (1995)/Heat.1995.1080p.mkv"),
                                               .dirPath = "file://" + folder});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->found);
  const enrich::Result& r = *got->result;
  EXPECT_EQ(r.overview, "A heist.");
  EXPECT_EQ(r.year, 1995);
  ASSERT_EQ(r.externalIds.size(), 1u);
  // The type attribute of uniqueid becomes the provider name, and its text the identifier.
  EXPECT_EQ(r.externalIds[0].provider, "imdb");
  EXPECT_EQ(r.externalIds[0].externalId, "tt0113277");
  EXPECT_EQ(r.identityLockSource, "nfo");
  ASSERT_EQ(r.artworkPaths.size(), 1u);  // the picture outside the library is dropped
  // A relative thumb is resolved against the folder of the sidecar, here to a path inside root_
  // that the check accepts.
  EXPECT_EQ(r.artworkPaths[0].path, folder + "/poster.jpg");
  EXPECT_EQ(reg.ProviderPriority("movies", "nfo"), 1);
}

}  // namespace
}  // namespace orvane::nfo
