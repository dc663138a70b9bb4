/*
 * Runs FileProber against real clips and a throwaway catalogue, and checks when it answers from
 * stored rows, when it starts ffprobe and what it gives on failure. The fixture opens a new store
 * in a folder of its own for each test, while the clips are shared by the whole process. Whether
 * ffprobe ran is seen from outside: a shell script takes its place and appends a line to a file at
 * each start. Tests of the share input and of the clips' contents use the installed ffprobe
 * directly.
 */
#include "playback/probe_for_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/sqlite/sqlite.h"
#include "graph/evidence/file_probes.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "media/vocabulary.h"
#include "playback/testing/media_fixtures.h"
#include "storage/file_uri.h"

namespace orvane::playback {
namespace {

namespace fs = std::filesystem;
using testing::Clip;

// A folder of clips made once for the whole suite: the 12 s film is the
// slowest fixture, and several tests read it.
class Clips {
 public:
  // Built at the first use and destroyed at normal program exit, which is when the clip folder is
  // removed.
  static Clips& get() {
    static Clips clips;
    return clips;
  }
  // Makes a clip when it is first asked for, so a filtered run pays just for the clips it uses. A
  // failed build is reported without stopping the test, and the path is returned regardless.
  std::string path(Clip clip) {
    const std::string p = (dir_ / testing::clipFileName(clip)).string();
    if (!fs::exists(p)) {
      base::Error err = testing::makeClipAt(clip, p);
      EXPECT_FALSE(err) << err.message();
    }
    return p;
  }
  ~Clips() { fs::remove_all(dir_); }

 private:
  // The random id keeps test processes that run at the same time out of each other's folders.
  Clips() : dir_(fs::temp_directory_path() / ("orvane-clips-" + base::NewID())) {
    fs::create_directories(dir_);
  }
  fs::path dir_;
};

// Nothing in the catalogue carries over between tests, so ids such as "f1" can be used again in
// each one.
class ProbeForFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Leaves store_ null and dir_ empty; googletest still calls TearDown after a skip, which is
    // why that one checks store_.
    if (!testing::haveMediaTools()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    dir_ = fs::temp_directory_path() / ("orvane-probe-" + base::NewID());
    fs::create_directories(dir_);
    auto s = graph::OpenTestStore((dir_ / "library.db").string());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    // The library row that file() refers to by its id "lib".
    exec("INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at) "
         "VALUES('lib','Films','movies','movies','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')");
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
    // The store has to be gone before the folder that holds its database file is removed.
    store_.reset();
    fs::remove_all(dir_);
  }

  // A failed ASSERT returns from this helper alone; the calling test is marked as failed but goes
  // on.
  void exec(std::string_view q, const base::sqlite::Args& args = {}) {
    auto res = store_->DB().Exec(ctx_, q, args);
    ASSERT_TRUE(res) << q << ": " << res.error().message();
  }

  // A catalogued file at path.
  core::File file(const std::string& id, const std::string& path) {
    core::File f;
    f.id = id;
    f.libraryId = "lib";
    f.uri = storage::FileURI(path);
    f.path = path;
    // Drops the leading dot: "Film.MKV" gives "MKV", with its case kept. The path must have an
    // extension, since substr(1) throws on an empty string.
    f.extension = fs::path(path).extension().string().substr(1);
    exec("INSERT INTO files(id,library_id,uri,path,size,extension,scan_status) "
         "VALUES(?,?,?,?,1,?,'scanned')",
         {f.id, f.libraryId, f.uri, f.path, f.extension});
    return f;
  }

  // A stand-in ffprobe that counts its runs in a file, then either runs
  // the real one or prints body and exits with status.
  std::string fakeFFprobe(const std::string& body = "", int status = 0) {
    const std::string script = (dir_ / "ffprobe").string();
    std::ofstream out(script);
    // Appending keeps one line per start, also across scripts written later in the same test.
    out << "#!/bin/sh\necho run >> '" << runsPath() << "'\n";
    // status has no effect with an empty body, because the real program's exit status is passed on
    // then.
    if (body.empty()) {
      out << "exec " << testing::kFFprobePath << " \"$@\"\n";
    } else {
      // The quoted delimiter stops the shell from expanding anything inside body.
      out << "cat <<'JSON'\n" << body << "\nJSON\n";
      if (status != 0) out << "echo 'ffprobe said no' >&2\n";
      out << "exit " << status << "\n";
    }
    // Closing flushes the text and must come before the script is run: Linux refuses to execute a
    // file that is still open for writing.
    out.close();
    ::chmod(script.c_str(), 0755);
    return script;
  }
  std::string runsPath() const { return (dir_ / "runs").string(); }
  // Gives 0 when the file does not exist yet, which is how a test sees that ffprobe was never
  // started.
  int runs() const {
    std::ifstream in(runsPath());
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  }

  // Sets no input option, so probers made here can read local files alone.
  FileProber prober(std::string ffprobe) {
    return FileProber(FileProberOptions{.store = store_.get(), .ffprobe = std::move(ffprobe)});
  }

  // Stores one stream per duration, in milliseconds: the first as h264 video, the rest as aac
  // audio. The source "local.header" differs from the prober's own, so a later ffprobe run adds
  // its rows next to these.
  void storeStreams(const std::string& fileId, std::vector<int64_t> durations) {
    std::vector<core::FileStream> streams;
    for (std::size_t i = 0; i < durations.size(); ++i) {
      core::FileStream s;
      s.streamIndex = static_cast<int64_t>(i);
      s.streamType = i == 0 ? "video" : "audio";
      s.codec = i == 0 ? "h264" : "aac";
      s.durationMs = durations[i];
      streams.push_back(s);
    }
    // ReplaceFileStreams returns an error that tests false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(store_->fileProbes().ReplaceFileStreams(ctx_, fileId, "local.header", streams));
  }

  base::Context ctx_ = base::Context::Background();
  fs::path dir_;
  std::unique_ptr<graph::Store> store_;
};

// The run count is the real proof here: it is 1 after the first call and must still be 1 after the
// second.
TEST_F(ProbeForFileTest, ProbesOnceThenServesTheCatalogue) {
  const core::File f = file("f1", Clips::get().path(Clip::kMovieH264Ac3Mkv));
  const FileProber p = prober(fakeFFprobe());

  const VideoProbe first = p.videoProbeForFile(ctx_, f.uri, f);
  EXPECT_EQ(first.source, "ffprobe");
  EXPECT_EQ(first.error, "");
  // The two names differ on purpose: this one is ffprobe's own, the container is derived from the
  // file's extension.
  EXPECT_EQ(first.formatName, "matroska,webm");
  EXPECT_EQ(first.container, "mkv");
  EXPECT_NEAR(first.durationSec, 12.0, 0.2);
  ASSERT_EQ(first.streams.size(), 3u);
  ASSERT_NE(first.videoStream(), nullptr);
  EXPECT_EQ(first.videoStream()->codec, "h264");
  EXPECT_EQ(first.videoStream()->height, 1080);
  ASSERT_NE(first.audioStream(), nullptr);
  EXPECT_EQ(first.audioStream()->codec, "ac3");
  EXPECT_EQ(first.audioStream()->channels, 6);
  EXPECT_EQ(first.streams[2].streamType, "subtitle");
  EXPECT_EQ(first.streams[2].codec, "subrip");
  // Shows that the provenance record was written before the streams and its id copied into them.
  EXPECT_FALSE(first.streams[0].provenanceId.empty());
  EXPECT_EQ(runs(), 1);

  auto duration = store_->fileProbes().FileMediaDuration(ctx_, "f1");
  ASSERT_TRUE(duration);
  EXPECT_NEAR(*duration, 12.0, 0.2);

  const VideoProbe second = p.videoProbeForFile(ctx_, f.uri, f);
  EXPECT_EQ(second.source, "cache");
  // The catalogue path passes a blank format name, so the container has to come out right from the
  // extension alone.
  EXPECT_EQ(second.formatName, "");
  EXPECT_EQ(second.container, "mkv");
  EXPECT_EQ(second.streams.size(), 3u);
  EXPECT_NEAR(second.durationSec, first.durationSec, 0.05);
  // The record's source says "cache", while the stream row keeps the source that first supplied
  // it.
  EXPECT_EQ(second.streams[0].source, "ffprobe");
  EXPECT_EQ(runs(), 1);
}

TEST_F(ProbeForFileTest, StoredDurationsDecideWhetherFFprobeRuns) {
  const std::string clip = Clips::get().path(Clip::kInterlacedMkv);
  const FileProber p = prober(fakeFFprobe());
  // Each catalogued file needs a path of its own.
  auto copy = [&](const std::string& id) {
    const std::string to = (dir_ / (id + ".mkv")).string();
    fs::copy_file(clip, to);
    return file(id, to);
  };

  // Stream rows with a duration serve the probe: no run.
  const core::File withDurations = copy("f1");
  // The longest stream counts, not the first: 0 and 4000 ms give 4.0 s.
  storeStreams("f1", {0, 4000});
  VideoProbe cached = p.videoProbeForFile(ctx_, withDurations.uri, withDurations);
  EXPECT_EQ(cached.source, "cache");
  EXPECT_DOUBLE_EQ(cached.durationSec, 4.0);
  EXPECT_EQ(runs(), 0);

  // A stored container duration serves too, though the streams have none.
  const core::File withInfo = copy("f2");
  // With no stream duration, the 7500 ms stored next is the sole reason no run is needed, and it
  // comes back as 7.5 s.
  storeStreams("f2", {0, 0});
  ASSERT_FALSE(store_->fileProbes().ReplaceFileMediaInfo(ctx_, "f2", "ffprobe", 7500, 0, "", ""));
  cached = p.videoProbeForFile(ctx_, withInfo.uri, withInfo);
  EXPECT_EQ(cached.source, "cache");
  EXPECT_DOUBLE_EQ(cached.durationSec, 7.5);
  EXPECT_EQ(runs(), 0);

  // Rows whose durations are all zero, and no container duration: one run,
  // whose rows join the earlier source's.
  const core::File zero = copy("f3");
  // No media-information row is stored for this file, so neither place has a positive duration and
  // the prober must run.
  storeStreams("f3", {0, 0});
  const VideoProbe fresh = p.videoProbeForFile(ctx_, zero.uri, zero);
  EXPECT_EQ(fresh.source, "ffprobe");
  EXPECT_EQ(runs(), 1);
  EXPECT_TRUE(media::isInterlacedPlaybackStream(fresh.videoStream()));
  auto rows = store_->fileProbes().FileStreams(ctx_, "f3");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 4u);  // two of "local.header", two of "ffprobe"
  // The run has now stored a duration, so the same file is served from the catalogue and the count
  // stays at 1.
  EXPECT_EQ(p.videoProbeForFile(ctx_, zero.uri, zero).source, "cache");
  EXPECT_EQ(runs(), 1);
}

TEST_F(ProbeForFileTest, NoStreamsReported) {
  const core::File f = file("f1", (dir_ / "odd.mkv").string());
  std::ofstream((dir_ / "odd.mkv").string()) << "x";
  // A stored stream of 0 ms does not satisfy the prober, so it starts the script, whose JSON has a
  // format but no streams.
  storeStreams("f1", {0});
  const FileProber p =
      prober(fakeFFprobe(R"({"format":{"duration":"5400.250000","format_name":"matroska,webm"}})"));
  const VideoProbe got = p.videoProbeForFile(ctx_, f.uri, f);
  EXPECT_EQ(got.source, "ffprobe");
  EXPECT_EQ(got.error, "");
  EXPECT_TRUE(got.streams.empty());
  // With no streams to measure, the container's duration is used: "5400.250000" becomes 5400.25 s.
  EXPECT_DOUBLE_EQ(got.durationSec, 5400.25);
  // The container row is written; the stored streams stay.
  auto duration = store_->fileProbes().FileMediaDuration(ctx_, "f1");
  ASSERT_TRUE(duration);
  EXPECT_DOUBLE_EQ(*duration, 5400.25);
  // One row of the earlier source proves that the empty stream list replaced nothing.
  auto rows = store_->fileProbes().FileStreams(ctx_, "f1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].source, "local.header");
}

TEST_F(ProbeForFileTest, FailuresGiveTheFallback) {
  const core::File f = file("f1", (dir_ / "Film.MKV").string());
  std::ofstream((dir_ / "Film.MKV").string()) << "x";

  // A program name of spaces is blank after trimming, so this answer comes without any process
  // being started.
  const VideoProbe unconfigured = prober("  ").videoProbeForFile(ctx_, f.uri, f);
  EXPECT_EQ(unconfigured.source, "fallback");
  EXPECT_EQ(unconfigured.error, "ffprobe not configured");
  // Taken from the extension "MKV" and normalised to lower case, although no probe ran.
  EXPECT_EQ(unconfigured.container, "mkv");
  EXPECT_TRUE(unconfigured.streams.empty());
  EXPECT_DOUBLE_EQ(unconfigured.durationSec, 0);

  // The script prints valid JSON but exits with 1, so the status decides, and its line on stderr
  // becomes the error text.
  const VideoProbe refused = prober(fakeFFprobe("{}", 1)).videoProbeForFile(ctx_, f.uri, f);
  EXPECT_EQ(refused.source, "fallback");
  EXPECT_EQ(refused.error, "ffprobe said no");

  // Here the exit status is 0 and the output itself cannot be parsed. The message's wording is
  // left open and just has to be present.
  const VideoProbe garbled = prober(fakeFFprobe("not json")).videoProbeForFile(ctx_, f.uri, f);
  EXPECT_EQ(garbled.source, "fallback");
  EXPECT_FALSE(garbled.error.empty());

  // Nothing was stored, so the next call probes again.
  auto rows = store_->fileProbes().FileStreams(ctx_, "f1");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_F(ProbeForFileTest, DisguisedPlaylistIsNotFollowed) {
  // A playlist named like a film would have ffprobe read the file (or
  // fetch the address) named inside it and report that one's streams; the
  // input lists refuse the playlist itself.
  const std::string segment = Clips::get().path(Clip::kHevc10BitMkv);
  const std::string path = (dir_ / "trap.mkv").string();
  // The file has a film's extension and a playlist's content that points at a real HEVC clip.
  // Following it would succeed with that clip's streams, so the fallback asserted below tells the
  // two outcomes apart.
  std::ofstream(path) << "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:2,\n"
                      << segment << "\n#EXT-X-ENDLIST\n";
  const core::File f = file("f1", path);
  // Uses the real program, since the refusal under test is ffprobe's own.
  const VideoProbe got = prober(testing::kFFprobePath).videoProbeForFile(ctx_, f.uri, f);
  EXPECT_EQ(got.source, "fallback");
  // The word comes from ffprobe's message, and shows that the input lists refused the file rather
  // than some other failure.
  EXPECT_NE(got.error.find("whitelist"), std::string::npos) << got.error;
  EXPECT_TRUE(got.streams.empty());
}

TEST_F(ProbeForFileTest, SharesAreReadThroughTheirInput) {
  // The input of a share's file: here its (mounted) local path, then a
  // proxy URL that is no loopback proxy, then a failure; a proxy is closed
  // after the run whatever it gave.
  const std::string flac = Clips::get().path(Clip::kFlac);
  struct Case {
    const char* name;
    // Holds either an input or the error that the input function is to return.
    base::Result<TranscodeInput> input;
    const char* codec;   // expected first codec; null: the run fails
    const char* error;   // a part of the error
    // 1 for the proxied case even though its run is refused; 0 where there is no proxy to close.
    int closes;
  };
  const Case cases[] = {
      {"mounted", TranscodeInput{.input = flac}, "flac", "", 0},
      {"not loopback", TranscodeInput{.input = "http://example.com/media/x", .proxied = true},
       nullptr, "not a loopback proxy URL", 1},
      {"failed", base::Error::New("source unavailable"), nullptr, "source unavailable", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    // Counted by the cleanup function, so it shows both a forgotten close and a second one.
    int closes = 0;
    std::string askedURI;
    std::string askedFile;
    FileProber p(FileProberOptions{
        .store = store_.get(),
        .ffprobe = testing::kFFprobePath,
        .input = [&](const base::Context&, std::string_view uri,
                     const core::File& f) -> base::Result<TranscodeInput> {
          ++calls;
          askedURI = std::string(uri);
          askedFile = f.id;
          if (!c.input) return c.input.error();
          // Works on a copy: the cases are const, and the cleanup has to refer to this round's
          // counter.
          TranscodeInput in = *c.input;
          if (in.proxied) in.cleanup = [&closes] { ++closes; };
          return in;
        }});
    // Never inserted into the catalogue, which is fine because runFFprobe neither reads nor writes
    // the store.
    core::File f;
    f.id = "f9";
    f.uri = "smb://nas/music/tone.flac";
    f.extension = "flac";
    auto out = p.runFFprobe(ctx_, f.uri, f);
    EXPECT_EQ(calls, 1);
    // The input function must get the share's URI unchanged, since it is what has to resolve it.
    EXPECT_EQ(askedURI, f.uri);
    EXPECT_EQ(askedFile, "f9");
    EXPECT_EQ(closes, c.closes);
    if (c.codec != nullptr) {
      ASSERT_TRUE(out) << out.error().message();
      ASSERT_EQ(out->streams.size(), 1u);
      EXPECT_EQ(out->streams[0].codec_name, c.codec);
    } else {
      ASSERT_FALSE(out);
      EXPECT_NE(out.error().message().find(c.error), std::string::npos)
          << out.error().message();
    }
  }

  // Without an input only local files can be probed.
  const FileProber bare = prober(testing::kFFprobePath);
  core::File f;
  f.uri = "smb://nas/music/tone.flac";
  auto refused = bare.runFFprobe(ctx_, f.uri, f);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("no storage input"), std::string::npos);
}

// The test clips as the real ffprobe reads them.
TEST_F(ProbeForFileTest, FixtureClips) {
  const FileProber p = prober(testing::kFFprobePath);
  struct Case {
    Clip clip;
    const char* container;
    const char* firstCodec;
    // Holds the expectations that apply to one clip alone; a failed ASSERT inside it ends just
    // that check, and the loop goes on.
    std::function<void(const VideoProbe&)> check;
  };
  const Case cases[] = {
      {Clip::kHevc10BitMkv, "mkv", "hevc",
       [](const VideoProbe& v) {
         ASSERT_NE(v.videoStream(), nullptr);
         EXPECT_EQ(v.videoStream()->pixelFormat, "yuv420p10le");
         EXPECT_FALSE(media::isInterlacedPlaybackStream(v.videoStream()));
       }},
      {Clip::kAac6Channel, "mp4", "aac",
       [](const VideoProbe& v) {
         ASSERT_NE(v.audioStream(), nullptr);
         EXPECT_EQ(v.audioStream()->channels, 6);
       }},
      {Clip::kMp3WithCover, "mp3", "mp3",
       [](const VideoProbe& v) {
         ASSERT_EQ(v.streams.size(), 2u);
         EXPECT_EQ(v.streams[1].codec, "png");
         // Cover art shows up as a stream of its own, and this flag is what tells it from a real
         // picture track.
         EXPECT_TRUE(media::streamDispositionFlag("attached_pic", v.streams[1]));
       }},
      {Clip::kFlac, "flac", "flac", [](const VideoProbe& v) { EXPECT_EQ(v.streams.size(), 1u); }},
      {Clip::kSrt, "srt", "subrip", [](const VideoProbe& v) { EXPECT_EQ(v.streams.size(), 1u); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::clipFileName(c.clip));
    // The counter gives each file a new id, "c0", "c1" and so on, so no stored rows exist and the
    // source must be "ffprobe".
    const core::File f = file("c" + std::to_string(n++), Clips::get().path(c.clip));
    const VideoProbe got = p.videoProbeForFile(ctx_, f.uri, f);
    EXPECT_EQ(got.source, "ffprobe") << got.error;
    EXPECT_EQ(got.container, c.container);
    ASSERT_FALSE(got.streams.empty());
    EXPECT_EQ(got.streams[0].codec, c.firstCodec);
    c.check(got);
  }
}

}  // namespace
}  // namespace orvane::playback
