// The media probe and analysis jobs against a real catalogue on a temporary
// file, with real ffprobe runs over small files that ffmpeg makes here.
#include "server/import/media_probe_job.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "graph/catalog/catalog.h"
#include "graph/evidence/file_probes.h"
#include "graph/libraries/libraries.h"
#include "graph/queues.h"
#include "graph/queues/file_queues.h"
#include "graph/reads/entity_reads.h"
#include "graph/scan/group_commit.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "proc/process.h"
#include "server/import/import_workers.h"
#include "server/import/metadata_job.h"
#include "server/testing/recorder.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace orvane::server {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace media_probe_job {

using http::OpenSlots;
using import::analysisUsesPersistedMusicMetadata;
using import::embeddedIMDbID;
using import::embeddedNumericID;
using import::embeddedVideoExternalIDs;
using import::isVideoLikeFile;
using import::MediaProbeJobOptions;
using import::ImportWorkers;
using import::ImportWorkerServices;
using import::MediaProbeJobs;
using import::metadataCompleteAnalysisRequest;

namespace fs = std::filesystem;
namespace sql = base::sqlite;

const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

media::ffprobeOutput decode(const std::string& json) {
  media::ffprobeOutput out;
  base::Error err = base::FromJSON(json, out);
  EXPECT_FALSE(err) << err.message();
  return out;
}

TEST(EmbeddedIDsTest, TextReductions) {
  const struct {
    std::string text, imdb, numeric;
  } cases[] = {
      {"tt0111161", "tt0111161", "0111161"},
      {"  TT0111161 ", "tt0111161", "0111161"},
      {"https://www.imdb.com/title/tt0133093/", "tt0133093", "0133093"},
      {"tt12345", "", "12345"},            // five digits: no IMDb id
      {"tt1234567890", "", "1234567890"},  // ten digits
      {"tt12 then tt7654321", "tt7654321", "12"},
      {"xtt123456", "tt123456", "123456"},
      {"tmdb:603", "", "603"},
      {"n/a", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(embeddedIMDbID(c.text), c.imdb);
    EXPECT_EQ(embeddedNumericID(c.text), c.numeric);
  }
}

TEST(EmbeddedIDsTest, FromContainerAndStreamTags) {
  const struct {
    std::string name, json;
    std::map<std::string, std::string> want;  // provider -> value
  } cases[] = {
      {"imdb tag", R"({"format":{"tags":{"IMDB_ID":"tt0111161"}}})", {{"imdb", "tt0111161"}}},
      {"uniqueid tmdb", R"({"format":{"tags":{"uniqueid":"tmdb:603"}}})", {{"tmdb", "603"}}},
      {"uniqueid imdb",
       R"({"format":{"tags":{"Unique ID":"imdb://tt0133093"}}})",
       {{"imdb", "tt0133093"}}},
      {"uniqueid of nothing", R"({"format":{"tags":{"uniqueid":"12345"}}})", {}},
      {"tvdb n/a", R"({"format":{"tags":{"TVDB":"n/a"}}})", {}},
      {"short imdb", R"({"format":{"tags":{"imdb":"tt12345"}}})", {}},
      {"numeric tag value", R"({"format":{"tags":{"tmdb-id":603}}})", {{"tmdb", "603"}}},
      {"other keys", R"({"format":{"tags":{"title":"tt0111161","imdb_rating":"tt0111161"}}})", {}},
      {"stream tags", R"({"streams":[{"tags":{"TVDB_ID":"81189"}}]})", {{"tvdb", "81189"}}},
      {"container wins over streams",
       R"({"format":{"tags":{"TMDB":"603"}},"streams":[{"tags":{"TMDB":"604"}},{"tags":{"TMDB":"605"}}]})",
       {{"tmdb", "603"}}},
      {"first stream wins",
       R"({"streams":[{"tags":{"TMDB":"604"}},{"tags":{"TMDB":"605"}}]})",
       {{"tmdb", "604"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> got;
    for (const core::ExternalID& id : embeddedVideoExternalIDs(decode(c.json))) {
      EXPECT_TRUE(got.emplace(id.provider, id.externalId).second) << id.provider;
      EXPECT_TRUE(id.entityId.empty() && id.url.empty() && id.id.empty());
    }
    EXPECT_EQ(got, c.want);
  }
  // The same identifier named twice is one identifier.
  auto twice = embeddedVideoExternalIDs(
      decode(R"({"format":{"tags":{"IMDB_ID":"tt0111161","imdb":"TT0111161"}}})"));
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0].externalId, "tt0111161");
}

TEST(MediaProbeRulesTest, FileKinds) {
  const struct {
    std::string ext, detectedType;
    bool video;
  } files[] = {
      {"mkv", "", true},         {".MKV", "", true},       {" m2ts ", "", true},
      {"webm", "", true},        {"flac", "", false},      {"nsf", "", false},
      {"flac", " Movie ", true}, {"bin", "episode", true}, {"mp3", "music", false},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.ext + "/" + f.detectedType);
    core::File file;
    file.extension = f.ext;
    file.detectedType = f.detectedType;
    EXPECT_EQ(isVideoLikeFile(file), f.video);
  }

  const struct {
    std::string mode, reason, ext;
    bool persisted;
  } requests[] = {
      {"music", "metadata_complete", "nsf", true},
      {"music", "import", ".MP3", true},
      {"music", "import", "dff", true},
      {"music", "import", "nsf", false},
      {"music", "identity_upgrade", "spc", false},
      {"movies", "metadata_complete", "mp3", false},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.mode + "/" + r.reason + "/" + r.ext);
    core::ScanAnalysisRequest req;
    req.modeId = r.mode;
    req.reason = r.reason;
    req.file.extension = r.ext;
    EXPECT_EQ(analysisUsesPersistedMusicMetadata(req), r.persisted);
  }
}

// The tools come from PATH, as on the build machines.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

// A stream over bytes in memory: what a share's provider hands out.
class MemStream final : public core::ReadSeekCloser {
 public:
  explicit MemStream(std::string data) : data_(std::move(data)) {}
  base::Error Close() override { return {}; }
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::size_t take = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }
  base::Result<int64_t> Seek(int64_t, core::SeekOrigin) override {
    return base::Error::New("seek: not supported");
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// A stream of a local file whose bytes must not be read: the probe is to
// hand its path to ffprobe instead.
class LocalOnlyStream final : public core::ReadSeekCloser, public core::LocalFileStream {
 public:
  LocalOnlyStream(std::string path, int& closes) : path_(std::move(path)), closes_(closes) {}
  base::Error Close() override {
    ++closes_;
    return {};
  }
  base::Result<std::size_t> Read(char*, std::size_t) override {
    return base::Error::New("read: local bytes copied");
  }
  base::Result<int64_t> Seek(int64_t, core::SeekOrigin) override {
    return base::Error::New("seek: not supported");
  }
  std::string LocalFilePath() const override { return path_; }

 private:
  std::string path_;
  int& closes_;
};

// The provider of the "mem" scheme: files by URI in memory, or local files
// by path.
class MemProvider final : public core::StorageProvider {
 public:
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> localPaths;
  int opens = 0;
  int localCloses = 0;
  std::function<void()> onOpen;  // called at every open; may be empty

  std::unique_ptr<core::DirFS> FS(std::string_view) override { return nullptr; }
  std::string Join(std::string_view uri, const std::vector<std::string>&) const override {
    return std::string(uri);
  }
  base::Result<std::vector<core::DirEntry>> List(const base::Context&, std::string_view) override {
    return std::vector<core::DirEntry>{};
  }
  base::Result<std::unique_ptr<core::ReadSeekCloser>> Open(const base::Context&,
                                                           std::string_view uri) override {
    ++opens;
    if (onOpen) onOpen();
    if (auto local = localPaths.find(std::string(uri)); local != localPaths.end()) {
      return std::unique_ptr<core::ReadSeekCloser>(
          std::make_unique<LocalOnlyStream>(local->second, localCloses));
    }
    auto it = files.find(std::string(uri));
    if (it == files.end()) return base::Error::New("open: file does not exist");
    return std::unique_ptr<core::ReadSeekCloser>(std::make_unique<MemStream>(it->second));
  }
  std::string Scheme() const override { return "mem"; }
  base::Result<core::FileStat> Stat(const base::Context&, std::string_view uri) override {
    auto it = files.find(std::string(uri));
    if (it != files.end()) return core::FileStat{.size = static_cast<int64_t>(it->second.size())};
    return base::Error::New("stat: not supported");
  }
};

class MediaProbeJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ffprobe_ = onPath("ffprobe");
    ffmpeg_ = onPath("ffmpeg");
    fpcalc_ = onPath("fpcalc");
    if (ffprobe_.empty() || ffmpeg_.empty()) GTEST_SKIP() << "ffprobe or ffmpeg not on PATH";
    base_ = fs::canonical(tmp_.path()).string();
    auto store = graph::OpenTestStore(base_ + "/library.db");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    // A missing file's open is tried again at once: the waits between the
    // tries (for a share reconnecting) would only make the test slower.
    storage::LocalOps ops;
    ops.sleep = [](const base::Context& ctx, std::chrono::nanoseconds) { return ctx.Err(); };
    local_ = std::make_unique<storage::LocalProvider>(nullptr, nullptr, std::move(ops));
    resolver_ = storage::NewResolver({local_.get(), &mem_});
    for (const char* mode : {"movies", "tv", "podcasts", "music"}) {
      core::Library lib;
      lib.name = std::string(mode) + " library";
      lib.modeId = mode;
      lib.type = mode;
      core::LibraryFolder folder;
      folder.uri = storage::FileURI(base_);
      lib.folders.push_back(folder);
      auto created = store_->libraries().CreateLibrary(bg(), lib);
      ASSERT_TRUE(created) << created.error().message();
      libraries_[mode] = created->id;
    }
    jobs_ = std::make_unique<MediaProbeJobs>(options());
  }

  void TearDown() override {
    jobs_.reset();
    writes_.reset();
    if (store_) (void)store_->Close();
  }

  MediaProbeJobOptions options() {
    MediaProbeJobOptions o;
    o.store = store_.get();
    o.storage = &resolver_;
    o.ffprobe = ffprobe_;
    o.openSlots = &slots_;
    o.pluginProcessors = [this](const base::Context&, const core::ScanAnalysisRequest& req) {
      pluginRuns_.push_back(req.fileId);
      return pluginErr_;
    };
    return o;
  }

  void ffmpeg(std::vector<std::string> args) {
    proc::SpawnSpec spec;
    spec.path = ffmpeg_;
    spec.args = {"-y", "-v", "error"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    auto ran = proc::Run(bg(), spec);
    ASSERT_TRUE(ran && !ran->exit) << (ran ? ran->err : ran.error().message());
  }
  std::string write(const std::string& name, const std::string& text) {
    std::string p = base_ + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Half a second of tone and picture in Matroska with two subtitle
  // streams, two chapters and the container tag IMDB_ID.
  std::string makeFilm(const std::string& name) {
    const std::string meta =
        write("meta.txt",
              ";FFMETADATA1\nIMDB_ID=tt0111161\n"
              "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=250\ntitle=Opening\n"
              "[CHAPTER]\nTIMEBASE=1/1000\nSTART=250\nEND=500\ntitle=Ending\n");
    const std::string subs = write("subs.srt", "1\n00:00:00,000 --> 00:00:00,400\nHello\n");
    const std::string out = base_ + "/" + name;
    ffmpeg({"-f",
            "lavfi",
            "-i",
            "sine=frequency=440:duration=0.5",
            "-f",
            "lavfi",
            "-i",
            "testsrc=size=32x32:rate=5:duration=0.5",
            "-i",
            subs,
            "-i",
            subs,
            "-i",
            meta,
            "-map",
            "0",
            "-map",
            "1",
            "-map",
            "2",
            "-map",
            "3",
            "-map_metadata",
            "4",
            "-map_chapters",
            "4",
            "-c:v",
            "mpeg4",
            "-c:a",
            "flac",
            "-c:s",
            "srt",
            out});
    return out;
  }
  std::string makeWav(const std::string& name) {
    const std::string out = base_ + "/" + name;
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", "-f", "wav", out});
    return out;
  }

  // The catalogue's file row for a local path in the mode's library.
  core::ScanAnalysisRequest request(const std::string& mode, const std::string& path,
                                    const std::string& status = "scanned") {
    core::File f;
    f.libraryId = libraries_.at(mode);
    f.uri = storage::FileURI(path);
    f.path = path;
    f.size = static_cast<int64_t>(fs::file_size(path));
    std::string ext = fs::path(path).extension().string();
    f.extension = ext.empty() ? "" : ext.substr(1);
    f.scanStatus = status;
    auto id = store_->catalog().UpsertFile(f);
    EXPECT_TRUE(id) << id.error().message();
    core::ScanAnalysisRequest req;
    req.modeId = mode;
    req.reason = "import";
    req.file = f;
    req.file.id = id ? *id : "";
    req.fileId = req.file.id;
    return req;
  }
  std::string entity(const std::string& type, const std::string& name) {
    core::Entity e;
    e.type = type;
    e.canonicalName = name;
    e.modeId = type.substr(0, type.find('.'));
    auto id = store_->catalog().UpsertEntity(e);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }

  std::vector<std::string> rows(std::string_view q, const sql::Args& args = {}) {
    std::vector<std::string> out;
    base::Error err = store_->DB().Query(bg(), q, args, [&](const sql::Row& row) {
      std::string line;
      for (int i = 0; i < row.ColumnCount(); ++i) {
        if (i) line += "|";
        line += row.IsNull(i) ? "NULL" : row.Text(i);
      }
      out.push_back(std::move(line));
      return base::Error();
    });
    EXPECT_FALSE(err) << q << ": " << err.message();
    return out;
  }
  std::string one(std::string_view q, const sql::Args& args = {}) {
    auto r = rows(q, args);
    return r.empty() ? "<no row>" : r.front();
  }
  // Rows of the evidence a job leaves behind for a file.
  std::string stored(const std::string& fileId) {
    return one(
        "SELECT (SELECT COUNT(*) FROM provenance WHERE file_id=?1),"
        "(SELECT COUNT(*) FROM observations WHERE subject_id=?1),"
        "(SELECT COUNT(*) FROM file_streams WHERE file_id=?1),"
        "(SELECT COUNT(*) FROM file_media_info WHERE file_id=?1)",
        {fileId});
  }

  // --- the audio analysis of music files ---

  // A program that counts its decoding runs (those that write samples) in
  // a file and hands over to ffmpeg: how often a job decoded. A run that
  // only opens the file, to name its format for fpcalc, is not counted.
  std::string countingFFmpeg() {
    const std::string script = base_ + "/ffmpeg-counting";
    std::ofstream(script) << "#!/bin/sh\ncase \"$*\" in *f32le*) echo run >> '" << base_
                          << "/ffmpeg-runs';; esac\nexec '" << ffmpeg_ << "' \"$@\"\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
  int ffmpegRuns() {
    std::ifstream in(base_ + "/ffmpeg-runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // The options of the audio analysis: the counting ffmpeg, fpcalc when
  // wanted (else none is found: the search path is empty) and the batch
  // writer.
  MediaProbeJobOptions audioOptions(bool withFpcalc) {
    MediaProbeJobOptions o = options();
    o.ffmpeg = countingFFmpeg();
    o.fpcalc = withFpcalc ? fpcalc_ : "";
    if (!writes_) writes_ = std::make_unique<graph::MetadataWriteBatcher>(store_.get(), bg());
    o.writes = writes_.get();
    return o;
  }
  // Five seconds of a chord as FLAC (fpcalc takes no fingerprint of two).
  std::string makeTone(const std::string& name) {
    const std::string out = base_ + "/" + name;
    ffmpeg({"-f", "lavfi", "-i",
            "aevalsrc=0.3*sin(2*PI*261.6*t)+0.3*sin(2*PI*329.6*t)+0.3*sin(2*PI*392*t):d=5",
            "-c:a", "flac", out});
    return out;
  }
  // A chord of the share "mem://nas" (name + ".flac"), whose local twin the
  // catalogue row is made from; answers the twin's path.
  std::string onShare(const std::string& name) {
    const std::string local = makeTone(name + ".flac");
    std::ifstream in(local, std::ios::binary);
    mem_.files["mem://nas/" + name + ".flac"] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return local;
  }
  // The music library's file row with the content hash, and the tracks
  // linked to it.
  core::ScanAnalysisRequest musicRequest(const std::string& path, const std::string& hash,
                                         const std::vector<std::string>& tracks) {
    core::File f;
    f.libraryId = libraries_.at("music");
    f.uri = storage::FileURI(path);
    f.path = path;
    f.size = static_cast<int64_t>(fs::file_size(path));
    f.extension = fs::path(path).extension().string().substr(1);
    f.contentHash = hash;
    f.scanStatus = "scanned";
    auto id = store_->catalog().UpsertFile(f);
    EXPECT_TRUE(id) << id.error().message();
    core::ScanAnalysisRequest req;
    req.modeId = "music";
    req.reason = "metadata_complete";
    req.file = f;
    req.file.id = id ? *id : "";
    req.fileId = req.file.id;
    for (const std::string& name : tracks) {
      const std::string track = entity("music.track", name);
      EXPECT_FALSE(store_->catalog().LinkFileEntity(req.fileId, track, ""));
      req.entityIds.push_back(track);
    }
    return req;
  }
  // The track's "local.audio" observation of the key: text or number, or
  // "<no row>".
  std::string audio(const std::string& track, const std::string& key) {
    return one(
        "SELECT COALESCE(text_value, num_value) FROM observations WHERE subject_type='entity' "
        "AND subject_id=? AND namespace='local.audio' AND key=?",
        {track, key});
  }
  // What the analysis of the file left: "local.audio" provenance records,
  // the tracks' observations, vector rows and waveform rows.
  std::string audioStored(const core::ScanAnalysisRequest& req) {
    return one(
        "SELECT (SELECT COUNT(*) FROM provenance WHERE file_id=?1 AND source='local.audio'),"
        "(SELECT COUNT(*) FROM observations WHERE namespace='local.audio'),"
        "(SELECT COUNT(*) FROM feature_vectors),"
        "(SELECT COUNT(*) FROM waveform_peaks WHERE file_id=?1)",
        {req.fileId});
  }

  testing::TempDir tmp_;
  std::string base_, ffprobe_, ffmpeg_, fpcalc_;
  std::unique_ptr<graph::MetadataWriteBatcher> writes_;
  std::unique_ptr<graph::Store> store_;
  std::unique_ptr<storage::LocalProvider> local_;
  MemProvider mem_;
  storage::Resolver resolver_;
  OpenSlots slots_{2};
  std::map<std::string, std::string> libraries_;
  std::vector<std::string> pluginRuns_;
  base::Error pluginErr_;
  std::unique_ptr<MediaProbeJobs> jobs_;
};

TEST_F(MediaProbeJobTest, FilmProbeStoresStreamsChaptersAndEmbeddedIdentity) {
  core::ScanAnalysisRequest req = request("movies", makeFilm("Shawshank.mkv"));
  const std::string movie = entity("movies.movie", "The Shawshank Redemption");
  const std::string collection = entity("movies.collection", "Prison Films");
  req.entityIds = {collection, "no-such-entity", movie};

  base::Error err = jobs_->runAnalysisJob(bg(), req);
  ASSERT_FALSE(err) << err.message();

  // The identifier and the lock land on the film only.
  EXPECT_EQ(rows("SELECT entity_id,provider,external_id FROM external_ids"),
            std::vector<std::string>{movie + "|imdb|tt0111161"});
  EXPECT_EQ(rows("SELECT entity_id,source FROM identity_locks"),
            std::vector<std::string>{movie + "|embedded_tag"});

  EXPECT_EQ(one("SELECT analyzer,analyzer_version,source_kind FROM provenance "
                "WHERE source='ffprobe'"),
            "ffprobe|probe_score=100|local_probe");
  const std::string prov = one("SELECT id FROM provenance WHERE source='ffprobe'");
  EXPECT_EQ(
      rows("SELECT stream_type,codec,provenance_id=? FROM file_streams WHERE source='ffprobe' "
           "ORDER BY stream_index",
           {prov}),
      (std::vector<std::string>{"audio|flac|1", "video|mpeg4|1", "subtitle|subrip|1",
                                "subtitle|subrip|1"}));
  EXPECT_EQ(one("SELECT num_value,namespace,source,provenance_id=? FROM observations "
                "WHERE key='subtitle_streams'",
                {prov}),
            "2.0|local.ffprobe|ffprobe|1");
  EXPECT_EQ(rows("SELECT chapter_index,start_ms,end_ms,title,attrs FROM file_chapters "
                 "ORDER BY start_ms"),
            (std::vector<std::string>{"1|0|250|Opening|{\"title\":\"Opening\"}",
                                      "2|250|500|Ending|{\"title\":\"Ending\"}"}));
  EXPECT_EQ(one("SELECT duration_ms BETWEEN 450 AND 600,container,bitrate,source FROM "
                "file_media_info"),
            "1|matroska,webm|0|ffprobe");
  auto seconds = store_->fileProbes().FileMediaDuration(bg(), req.fileId);
  ASSERT_TRUE(seconds);
  EXPECT_GT(*seconds, 0.4);

  // The scan evidence came first, as its own batch.
  EXPECT_EQ(rows("SELECT key,COALESCE(text_value,num_value),unit FROM observations "
                 "WHERE namespace='local.file' ORDER BY key"),
            (std::vector<std::string>{"extension|mkv|NULL",
                                      "size|" + std::to_string(req.file.size) + ".0|bytes"}));
  EXPECT_EQ(one("SELECT source_kind,analyzer FROM provenance WHERE source='local.import'"),
            "local_tag|scan");
  EXPECT_EQ(pluginRuns_, std::vector<std::string>{req.fileId});

  // A second run replaces what the first stored.
  ASSERT_FALSE(jobs_->runAnalysisJob(bg(), req));
  EXPECT_EQ(one("SELECT COUNT(*) FROM file_streams"), "4");
  EXPECT_EQ(one("SELECT COUNT(*) FROM file_chapters"), "2");
  EXPECT_EQ(one("SELECT COUNT(*) FROM external_ids"), "1");
}

TEST_F(MediaProbeJobTest, EmbeddedIdentityOnlyForFilmsAndSeries) {
  core::ScanAnalysisRequest req = request("podcasts", makeFilm("Episode.mkv"));
  const std::string episode = entity("podcasts.episode", "Episode");
  req.entityIds = {episode};
  ASSERT_FALSE(jobs_->runAnalysisJob(bg(), req));
  EXPECT_EQ(one("SELECT COUNT(*) FROM external_ids"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM identity_locks"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM file_streams"), "4");  // the probe itself ran

  core::ScanAnalysisRequest tv = request("tv", makeFilm("Show.S01E01.mkv"));
  const std::string show = entity("tv.episode", "Pilot");
  tv.entityIds = {show};
  ASSERT_FALSE(jobs_->runAnalysisJob(bg(), tv));
  EXPECT_EQ(rows("SELECT entity_id,provider,external_id FROM external_ids"),
            std::vector<std::string>{show + "|imdb|tt0111161"});
}

TEST_F(MediaProbeJobTest, RejectedFileGetsNothing) {
  core::ScanAnalysisRequest req = request("movies", makeFilm("Rejected.mkv"), "error");
  req.entityIds = {entity("movies.movie", "Rejected")};
  ASSERT_FALSE(jobs_->runAnalysisJob(bg(), req));
  EXPECT_EQ(stored(req.fileId), "0|0|0|0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM external_ids"), "0");
  EXPECT_TRUE(pluginRuns_.empty());

  // A request without a file is no job at all.
  core::ScanAnalysisRequest empty;
  empty.modeId = "movies";
  EXPECT_FALSE(jobs_->runAnalysisJob(bg(), empty));
}

TEST_F(MediaProbeJobTest, MusicFilesProbedOnlyWhenTheirMetadataJobCouldNot) {
  // An audio file: the metadata job has stored and probed it already.
  // (None of these files has a track yet, so no audio is analysed.)
  core::ScanAnalysisRequest mp3 = request("music", makeWav("Song.MP3"));
  base::Error err = jobs_->runAnalysisJob(bg(), mp3);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(stored(mp3.fileId), "0|0|0|0");

  // A chiptune (here with a tone inside) is probed by its analysis job.
  core::ScanAnalysisRequest nsf = request("music", makeWav("Game.nsf"));
  err = jobs_->runAnalysisJob(bg(), nsf);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(stored(nsf.fileId), "2|2|1|1");  // scan and probe provenance; extension, size

  // After a completed metadata job nothing is stored or probed again.
  core::ScanAnalysisRequest done = request("music", makeWav("Other.nsf"));
  done.reason = "metadata_complete";
  err = jobs_->runAnalysisJob(bg(), done);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(stored(done.fileId), "0|0|0|0");
  // Each job went on to the plug-in processors.
  EXPECT_EQ(pluginRuns_, (std::vector<std::string>{mp3.fileId, nsf.fileId, done.fileId}));
}

TEST_F(MediaProbeJobTest, ProbeFailures) {
  const std::string garbage = write("Broken.mkv", std::string(4096, 'x'));
  core::ScanAnalysisRequest film = request("movies", garbage);
  // ffprobe's refusal of a film fails the job so that the workers retry it.
  base::Error err = jobs_->runAnalysisJob(bg(), film);
  EXPECT_TRUE(media::IsMediaProbeError(err)) << err.message();
  EXPECT_TRUE(err.message().starts_with("ffprobe " + garbage + ": ")) << err.message();
  EXPECT_EQ(stored(film.fileId), "1|2|0|0");  // the scan evidence only

  // A chiptune ffprobe cannot read is logged and the job goes on.
  core::ScanAnalysisRequest chip = request("music", write("Broken.nsf", std::string(4096, 'x')));
  {
    testing::LogCapture log;
    err = jobs_->runAnalysisJob(bg(), chip);
    EXPECT_FALSE(err) << err.message();
    bool logged = false;
    for (const auto& line : log.lines()) logged |= line.starts_with("ffprobe " + chip.file.path);
    EXPECT_TRUE(logged);
  }

  // A file that went away is no ffprobe verdict: logged, the job completes.
  core::ScanAnalysisRequest gone = request("movies", makeWav("Gone.mkv"));
  fs::remove(gone.file.path);
  EXPECT_FALSE(jobs_->runAnalysisJob(bg(), gone));

  core::ScanAnalysisRequest req = request("movies", makeFilm("Film.mkv"));
  MediaProbeJobOptions noResolver = options();
  noResolver.storage = nullptr;
  auto noStorage = MediaProbeJobs(noResolver).probeFileOutput(bg(), req);
  ASSERT_FALSE(noStorage);
  EXPECT_EQ(noStorage.error().message(), "storage resolver unavailable for media probe");

  // Without ffprobe, or without a URI, the probe is not tried at all.
  MediaProbeJobOptions none = options();
  none.ffprobe = "";
  none.searchPath = "relative/bin:" + base_;
  auto notFound = MediaProbeJobs(none).probeFileOutput(bg(), req);
  ASSERT_TRUE(notFound) << notFound.error().message();
  EXPECT_FALSE(notFound->probed);
  core::ScanAnalysisRequest noURI = req;
  noURI.file.uri = "  ";
  auto blank = jobs_->probeFileOutput(bg(), noURI);
  ASSERT_TRUE(blank) << blank.error().message();
  EXPECT_FALSE(blank->probed);
  EXPECT_EQ(stored(req.fileId), "0|0|0|0");

  // ffprobe found in the search path.
  MediaProbeJobOptions searched = options();
  searched.ffprobe = " ";
  searched.searchPath = fs::path(ffprobe_).parent_path().string();
  auto found = MediaProbeJobs(searched).probeFileOutput(bg(), req);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(found->probed);
  EXPECT_EQ(found->output.streams.size(), 4u);

  // A plug-in failure is logged; the job still completes.
  pluginErr_ = base::Error::New("plugin exploded");
  EXPECT_FALSE(jobs_->runAnalysisJob(bg(), req));
}

TEST_F(MediaProbeJobTest, StreamsOfSharesArePiped) {
  std::ifstream film(makeFilm("Remote.mkv"), std::ios::binary);
  mem_.files["mem://nas/Remote.mkv"] =
      std::string(std::istreambuf_iterator<char>(film), std::istreambuf_iterator<char>());
  core::ScanAnalysisRequest req = request("movies", base_ + "/Remote.mkv");
  req.file.uri = "mem://nas/Remote.mkv";
  auto probed = jobs_->probeFileOutput(bg(), req);
  ASSERT_TRUE(probed) << probed.error().message();
  EXPECT_TRUE(probed->probed);
  EXPECT_EQ(mem_.opens, 1);
  EXPECT_EQ(one("SELECT COUNT(*) FROM file_streams WHERE file_id=?", {req.fileId}), "4");
  EXPECT_EQ(one("SELECT COUNT(*) FROM file_chapters WHERE file_id=?", {req.fileId}), "2");

  // A local file is given to ffprobe by its path, its stream closed first.
  mem_.localPaths["mem://nas/Local.mkv"] = base_ + "/Remote.mkv";
  req.file.uri = "mem://nas/Local.mkv";
  auto byPath = jobs_->probeFileOutput(bg(), req);
  ASSERT_TRUE(byPath) << byPath.error().message();
  EXPECT_EQ(byPath->output.streams.size(), 4u);
  EXPECT_EQ(mem_.localCloses, 1);

  req.file.uri = "mem://nas/missing.mkv";
  auto missing = jobs_->probeFileOutput(bg(), req);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open: file does not exist");

  req.file.uri = "ftp://nas/x.mkv";
  EXPECT_FALSE(jobs_->probeFileOutput(bg(), req));

  // A share mounted here is read by its local path, without an open.
  MediaProbeJobOptions mounted = options();
  const std::string local = base_ + "/Remote.mkv";
  mounted.mountedPath = [&](std::string_view uri, int64_t size) -> std::optional<std::string> {
    if (uri == "smb://nas/Remote.mkv" && size == req.file.size) return local;
    return std::nullopt;
  };
  req.file.uri = "smb://nas/Remote.mkv";
  auto viaMount = MediaProbeJobs(mounted).probeFileOutput(bg(), req);
  ASSERT_TRUE(viaMount) << viaMount.error().message();
  EXPECT_EQ(viaMount->output.streams.size(), 4u);
  EXPECT_EQ(mem_.opens, 3);
}

TEST_F(MediaProbeJobTest, ScanEvidence) {
  core::ScanAnalysisRequest req = request("movies", write("Film.mkv", "x"));
  const std::string movie = entity("movies.movie", "Film");
  req.entityIds = {movie};
  req.file.extension = ".mkv";
  req.file.detectedType = "movie";
  auto tag = [](std::string container, std::string key, std::string value) {
    core::MediaTag t;
    t.container = std::move(container);
    t.key = std::move(key);
    t.valueText = std::move(value);
    return t;
  };
  req.mediaTags = {tag("tag.raw.matroska", "TITLE", "Film"), tag("", "note", "scan tag"),
                   tag("tag.raw.matroska", "YEAR", "1994")};
  core::Observation own;
  own.subjectType = "file";
  own.subjectId = req.fileId;
  own.namespace_ = "local.tags";
  own.key = "title";
  own.valueType = "text";
  own.textValue = "Film";
  own.source = "scan";
  req.observations = {own};
  core::Lyric lyric;
  lyric.plainText = "la la";
  req.lyrics = {lyric};
  core::IdentityClaim claim;
  claim.provider = "imdb";
  claim.externalId = "tt0111161";
  claim.entityId = movie;
  req.identityClaims = {claim};

  // A metadata job that no longer runs writes nothing.
  ASSERT_TRUE(store_->DB().Exec(bg(),
                                "INSERT INTO metadata_queue(id,file_id,mode_id,request_json,status,"
                                "created_at,updated_at) VALUES('job',?,'movies','{}','completed',"
                                "'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')",
                                {req.fileId}));
  base::Error stale = jobs_->persistMetadataScanEvidence(bg(), "job", req);
  EXPECT_TRUE(base::Is(stale, graph::kErrMetadataJobRevisionSuperseded)) << stale.message();
  EXPECT_EQ(stored(req.fileId), "0|0|0|0");

  ASSERT_TRUE(store_->DB().Exec(bg(), "UPDATE metadata_queue SET status='running' WHERE id='job'"));
  ASSERT_FALSE(jobs_->persistMetadataScanEvidence(bg(), "job", req));
  const std::string prov = one("SELECT id FROM provenance WHERE source='local.import'");
  EXPECT_EQ(rows("SELECT namespace,key,COALESCE(text_value,num_value),value_type,provenance_id=? "
                 "FROM observations ORDER BY namespace,key",
                 {prov}),
            (std::vector<std::string>{
                "local.file|detected_type|movie|text|1", "local.file|extension|mkv|text|1",
                "local.file|size|1.0|number|1", "local.tags|title|Film|text|1"}));
  EXPECT_EQ(rows("SELECT container,key,subject_type,subject_id=?1,source_file_id=?1 FROM "
                 "media_tags ORDER BY container,key",
                 {req.fileId}),
            (std::vector<std::string>{"scan|note|file|1|1", "tag.raw.matroska|TITLE|file|1|1",
                                      "tag.raw.matroska|YEAR|file|1|1"}));
  EXPECT_EQ(one("SELECT file_id=?,entity_id=? FROM lyrics", {req.fileId, movie}), "1|1");
  EXPECT_EQ(one("SELECT source FROM identity_claims WHERE provider LIKE 'imdb%' AND "
                "source!='external_ids'"),
            "scan");

  // The tags a re-read brings replace those of their container only.
  req.mediaTags = {tag("tag.raw.matroska", "TITLE", "Film (1994)")};
  ASSERT_FALSE(jobs_->persistMetadataScanEvidence(bg(), "", req));
  EXPECT_EQ(rows("SELECT container,key,value_text FROM media_tags ORDER BY container,key"),
            (std::vector<std::string>{"scan|note|scan tag", "tag.raw.matroska|TITLE|Film (1994)"}));

  // Without a catalogue there is nothing to do.
  MediaProbeJobOptions noStore = options();
  noStore.store = nullptr;
  EXPECT_FALSE(MediaProbeJobs(noStore).persistMetadataScanEvidence(bg(), "", req));
  EXPECT_FALSE(MediaProbeJobs(noStore).runAnalysisJob(bg(), req));
  EXPECT_FALSE(MediaProbeJobs(noStore).analyzeMusicAudio(bg(), req));
}

// The audio of a music file's track: analysed once, stored with its
// provenance, vector and waveform, and analysed again only when the file's
// content changed. A request without the content hash uses the stored
// record's.
TEST_F(MediaProbeJobTest, MusicTrackAnalysedOnceForItsContent) {
  MediaProbeJobs jobs(audioOptions(!fpcalc_.empty()));
  core::ScanAnalysisRequest req = musicRequest(makeTone("Chord.flac"), "hash-1", {"Chord"});
  const std::string track = req.entityIds.front();
  req.file.contentHash = "";  // as the scan saw the file, before its hash
  ASSERT_FALSE(jobs.analyzeMusicAudio(bg(), req));

  EXPECT_EQ(audio(track, "status"), "ok");
  EXPECT_EQ(audio(track, "content_hash"), "hash-1");
  EXPECT_NE(audio(track, "loudness_lufs"), "<no row>");
  EXPECT_EQ(one("SELECT analyzer_version FROM observations WHERE subject_id=? AND key='status'",
                {track}),
            "local-audio-dsp/v1");
  EXPECT_EQ(audio(track, "fingerprint_status"), fpcalc_.empty() ? "fpcalc_unavailable" : "ok");
  EXPECT_EQ(one("SELECT source_kind,analyzer,analyzer_version FROM provenance "
                "WHERE source='local.audio' AND file_id=?",
                {req.fileId}),
            "audio_feature|local-audio-dsp|local-audio-dsp/v1");
  // The file carries the status too; the vector and the waveform belong to
  // the track.
  EXPECT_EQ(one("SELECT text_value FROM observations WHERE subject_type='file' AND "
                "subject_id=? AND namespace='local.audio' AND key='status'",
                {req.fileId}),
            "ok");
  EXPECT_EQ(one("SELECT subject_type,subject_id=?,dim FROM feature_vectors", {track}),
            "entity|1|512");
  EXPECT_EQ(one("SELECT entity_id=? FROM waveform_peaks WHERE file_id=?", {track, req.fileId}),
            "1");
  const int decodes = ffmpegRuns();
  EXPECT_GE(decodes, 1);
  const std::string first = audioStored(req);

  // Current evidence: nothing is decoded or written again.
  ASSERT_FALSE(jobs.analyzeMusicAudio(bg(), req));
  EXPECT_EQ(ffmpegRuns(), decodes);
  EXPECT_EQ(audioStored(req), first);

  // Changed content: analysed again, the rows replaced in place.
  req.file.contentHash = "hash-2";
  ASSERT_FALSE(jobs.analyzeMusicAudio(bg(), req));
  EXPECT_EQ(ffmpegRuns(), 2 * decodes);
  EXPECT_EQ(audio(track, "content_hash"), "hash-2");
  EXPECT_EQ(one("SELECT COUNT(*) FROM feature_vectors"), "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM waveform_peaks"), "1");
}

// A track analysed while no fpcalc was there gets its fingerprint once one
// is configured, without a second decode.
TEST_F(MediaProbeJobTest, MissingFingerprintIsTakenWithoutDecodingAgain) {
  if (fpcalc_.empty()) GTEST_SKIP() << "fpcalc not on PATH";
  core::ScanAnalysisRequest req = musicRequest(makeTone("Chord.flac"), "hash-1", {"Chord"});
  const std::string track = req.entityIds.front();
  ASSERT_FALSE(MediaProbeJobs(audioOptions(false)).analyzeMusicAudio(bg(), req));
  EXPECT_EQ(audio(track, "fingerprint_status"), "fpcalc_unavailable");
  EXPECT_EQ(audio(track, "chromaprint"), "<no row>");
  const int decodes = ffmpegRuns();

  ASSERT_FALSE(MediaProbeJobs(audioOptions(true)).analyzeMusicAudio(bg(), req));
  EXPECT_EQ(ffmpegRuns(), decodes);
  EXPECT_NE(audio(track, "chromaprint"), "<no row>");
  EXPECT_EQ(one("SELECT text_value FROM observations WHERE subject_id=? AND "
                "key='fingerprint_status' ORDER BY rowid DESC LIMIT 1",
                {track}),
            "ok");
}

// A music file on a share: the analyser reads the file's spool copy when
// there is one and leaves the share alone; the copy goes with its release.
TEST_F(MediaProbeJobTest, SpooledCopyIsReadInsteadOfTheShare) {
  core::ScanAnalysisRequest req = musicRequest(onShare("Spooled"), "hash-1", {"Spooled"});
  req.file.uri = "mem://nas/Spooled.flac";
  spool::SpoolSlot slot(spool::SpoolOptions{.parentDir = base_});
  spool::SpoolCache* spool = slot.ensureSpool();
  ASSERT_NE(spool, nullptr);
  auto hashed = spool->hashAndRetain(bg(), mem_, req.fileId, req.file);
  ASSERT_TRUE(hashed) << hashed.error().message();
  const int opens = mem_.opens;

  MediaProbeJobOptions o = audioOptions(false);
  o.spool = &slot;
  ASSERT_FALSE(MediaProbeJobs(o).analyzeMusicAudio(bg(), req));
  EXPECT_EQ(mem_.opens, opens);
  EXPECT_EQ(audio(req.entityIds.front(), "status"), "ok");
  EXPECT_FALSE(spool->acquire(req.fileId, req.file).found);  // served once, then deleted
}

// A file rejected while its audio is being analysed gets nothing, through
// the batch writer as through the plain write; that is no error.
TEST_F(MediaProbeJobTest, FileRejectedDuringTheAnalysisGetsNothing) {
  for (bool batched : {true, false}) {
    SCOPED_TRACE(batched ? "batch writer" : "plain write");
    const std::string name = batched ? "Batched" : "Plain";
    core::ScanAnalysisRequest req = musicRequest(onShare(name), "hash-" + name, {name});
    req.file.uri = "mem://nas/" + name + ".flac";
    // The rejection lands while the analyser reads the file from its share.
    mem_.onOpen = [&] {
      EXPECT_TRUE(store_->DB().Exec(bg(), "UPDATE files SET scan_status='error' WHERE id=?",
                                    {req.fileId}));
    };
    MediaProbeJobOptions o = audioOptions(false);
    if (!batched) o.writes = nullptr;
    const int decodes = ffmpegRuns();
    ASSERT_FALSE(MediaProbeJobs(o).analyzeMusicAudio(bg(), req));
    mem_.onOpen = nullptr;
    EXPECT_GT(ffmpegRuns(), decodes);  // it was analysed
    EXPECT_EQ(audioStored(req), "0|0|0|0");
  }
}

// A file that does not decode ends its analysis at its first track: the
// decode error is stored, no vector, and the other track is not tried.
TEST_F(MediaProbeJobTest, DecodeErrorEndsTheFilesAnalysis) {
  core::ScanAnalysisRequest req =
      musicRequest(write("Broken.flac", std::string(4096, 'x')), "hash-x", {"Side A", "Side B"});
  ASSERT_FALSE(MediaProbeJobs(audioOptions(false)).analyzeMusicAudio(bg(), req));
  auto order = store_->reads().TrackEntityIDsForFile(bg(), req.fileId);
  ASSERT_TRUE(order) << order.error().message();
  ASSERT_EQ(order->size(), 2u);
  EXPECT_EQ(audio((*order)[0], "status"), "decode_error");
  EXPECT_NE(audio((*order)[0], "error"), "<no row>");
  EXPECT_EQ(one("SELECT COUNT(*) FROM observations WHERE subject_id=?", {(*order)[1]}), "0");
  EXPECT_EQ(one("SELECT text_value FROM observations WHERE subject_type='file' AND "
                "subject_id=? AND key='status'",
                {req.fileId}),
            "decode_error");
  EXPECT_EQ(one("SELECT COUNT(*) FROM feature_vectors"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM waveform_peaks"), "0");
}

// Only a music file's tracks are analysed: another mode, a video file, a
// request without file and a file without tracks are left alone.
TEST_F(MediaProbeJobTest, OnlyMusicTracksAreAnalysed) {
  MediaProbeJobs jobs(audioOptions(false));
  const std::string tone = makeTone("Chord.flac");
  core::ScanAnalysisRequest music = musicRequest(tone, "hash-1", {"Chord"});
  core::ScanAnalysisRequest trackless = musicRequest(makeTone("Lone.flac"), "hash-2", {});
  const struct {
    std::string name;
    std::function<void(core::ScanAnalysisRequest&)> change;
  } cases[] = {
      {"another mode", [](core::ScanAnalysisRequest& r) { r.modeId = "movies"; }},
      {"a video file", [](core::ScanAnalysisRequest& r) { r.file.extension = "mkv"; }},
      {"a film by its type", [](core::ScanAnalysisRequest& r) { r.file.detectedType = "movie"; }},
      {"no file", [](core::ScanAnalysisRequest& r) { r.fileId = " "; }},
      {"no tracks", [&](core::ScanAnalysisRequest& r) { r = trackless; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::ScanAnalysisRequest req = music;
    c.change(req);
    EXPECT_FALSE(jobs.analyzeMusicAudio(bg(), req));
    EXPECT_EQ(ffmpegRuns(), 0);
    EXPECT_EQ(audioStored(music), "0|0|0|0");
  }
  ASSERT_FALSE(jobs.analyzeMusicAudio(bg(), music));
  EXPECT_EQ(audio(music.entityIds.front(), "status"), "ok");
}

// An analysis job claimed before the file's metadata job linked its track
// (a play boosts both jobs of a file the scan queued together, and the
// boosted analysis is claimed at once) still ends with the track analysed:
// when the metadata job completes after that early run, and when it
// completes between the run's finding no track and its outcome.
TEST_F(MediaProbeJobTest, AnalysisClaimedBeforeTheTracksAreLinkedAnalysesThemLater) {
  for (bool duringTheRun : {false, true}) {
    SCOPED_TRACE(duringTheRun ? "metadata done during the early run" : "metadata done after it");
    const std::string name = duringTheRun ? "During" : "After";
    core::ScanAnalysisRequest req = musicRequest(makeTone(name + ".flac"), "hash-" + name, {});
    req.reason = "import";
    core::ScanAnalysisRequest tags = req;
    tags.reason = "embedded_tags";
    graph::FileQueues& queues = store_->fileQueues();
    ASSERT_FALSE(queues.EnqueueMetadataJobs(bg(), {tags}));
    ASSERT_FALSE(queues.EnqueueAnalysisJobs(bg(), {req}));
    ASSERT_FALSE(queues.BoostPendingJobsForFiles(bg(), {req.fileId}));
    auto metadataJob = queues.ClaimMetadataJobExcludingModes(bg(), {});
    ASSERT_TRUE(metadataJob && metadataJob->has_value());
    // The rest of the metadata job: it links the track, then completes.
    std::string track;
    auto finishMetadata = [&] {
      track = entity("music.track", name);
      ASSERT_FALSE(store_->catalog().LinkFileEntity(req.fileId, track, ""));
      ASSERT_FALSE(queues.CompleteMetadataJobAndEnsureAnalysis(
          bg(), (*metadataJob)->id, metadataCompleteAnalysisRequest((*metadataJob)->request)));
    };

    MediaProbeJobs jobs(audioOptions(false));
    int runs = 0;
    std::vector<std::string> diags;
    ImportWorkerServices s;
    s.store = store_.get();
    s.importWorkers = 1;
    s.analysisWorkers = 1;
    s.analysisAvailable = true;
    s.runAnalysisJob = [&](const base::Context& c, const core::ScanAnalysisRequest& r) {
      base::Error err = jobs.runAnalysisJob(c, r);
      if (++runs == 1 && duringTheRun) finishMetadata();
      return err;
    };
    s.windowedWorkAllowed = [](const base::Context&, std::string_view, base::Time) {
      return true;
    };
    s.recordDiagEvent = [&](std::string_view kind, bool, base::JsonObject) {
      diags.emplace_back(kind);
    };
    ImportWorkers workers(std::move(s));

    EXPECT_TRUE(workers.runOneAnalysisImportJobWithBulk(bg(), true).worked);
    EXPECT_EQ(pluginRuns_.size(), 0u) << "no plug-in runs before the tracks are linked";
    if (!duringTheRun) finishMetadata();
    EXPECT_TRUE(workers.runOneAnalysisImportJobWithBulk(bg(), true).worked);
    EXPECT_FALSE(workers.runOneAnalysisImportJobWithBulk(bg(), true).worked);

    EXPECT_EQ(runs, 2);
    EXPECT_EQ(audio(track, "status"), "ok");
    EXPECT_EQ(one("SELECT status || '/' || COALESCE(last_error, '') FROM analysis_queue "
                  "WHERE file_id=?",
                  {req.fileId}),
              "completed/");
    EXPECT_EQ(diags, std::vector<std::string>{});
    pluginRuns_.clear();
  }
}

TEST_F(MediaProbeJobTest, EndedContextFailsTheJob) {
  core::ScanAnalysisRequest req = request("movies", makeFilm("Film.mkv"));
  base::CancelableContext cc = base::WithCancel(bg());
  cc.cancel();
  EXPECT_TRUE(base::Is(jobs_->runAnalysisJob(cc.ctx, req), base::kErrCanceled));
  EXPECT_EQ(stored(req.fileId), "0|0|0|0");
}

}  // namespace media_probe_job
}  // namespace
}  // namespace orvane::server
