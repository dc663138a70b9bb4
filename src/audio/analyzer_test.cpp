#include "audio/analyzer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "core/storage.h"
#include "proc/process.h"
#include "storage/file_uri.h"
#include "testsupport/wait_until.h"

namespace orvane::audio {
namespace analyzer_test {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Every key a run may emit, in the order a run emits them.
const std::vector<std::string> kKeyOrder = {"content_hash",
                                            "status",
                                            "error",
                                            "duration_sec",
                                            "rms",
                                            "energy",
                                            "true_peak_dbtp",
                                            "dynamic_range_db",
                                            "spectral_brightness",
                                            "loudness_lufs",
                                            "loudness_source",
                                            "loudness_range_lu",
                                            "bpm",
                                            "bpm_alt",
                                            "bpm_confidence",
                                            "key",
                                            "scale",
                                            "key_root",
                                            "key_scale",
                                            "key_strength",
                                            "camelot",
                                            "danceability",
                                            "valence_proxy",
                                            "vocalness",
                                            "beat_grid",
                                            "sections",
                                            "chromaprint",
                                            "chromaprint_duration_sec",
                                            "fingerprint_status",
                                            "fingerprint_error"};

// The exact result of a run that only fingerprints and succeeds, in emission order. A failed one
// gives fingerprint_status and fingerprint_error instead, as the playlist test checks.
const std::vector<std::string> kFingerprintKeys = {"chromaprint", "chromaprint_duration_sec",
                                                   "fingerprint_status"};

// Used to find the real tools; the analysers under test get search paths of their own. The
// fallback covers an unset PATH, since a std::string must not be built from a null pointer.
std::string hostPath() {
  const char* p = std::getenv("PATH");
  return p != nullptr ? p : "/usr/bin:/bin";
}

// Keeps order and duplicates, so a comparison with ElementsAre pins the exact sequence of keys and
// not just their presence.
std::vector<std::string> keysOf(const AnalysisResult& r) {
  std::vector<std::string> keys;
  for (const core::Observation& o : r.observations) keys.push_back(o.key);
  return keys;
}

// Gives the first match, or null when the key was not emitted; tests use the null to assert that a
// key is absent. The pointer refers into r, so r must outlive it and its observations must not
// change meanwhile.
const core::Observation* findObs(const AnalysisResult& r, std::string_view key) {
  for (const core::Observation& o : r.observations) {
    if (o.key == key) return &o;
  }
  return nullptr;
}

// A missing key is recorded as a failure without ending the test, and -1e9 is far from the values
// the tests expect, so the caller's comparison fails too instead of reading an empty optional.
double num(const AnalysisResult& r, std::string_view key) {
  const core::Observation* o = findObs(r, key);
  EXPECT_NE(o, nullptr) << key;
  return o != nullptr && o->numValue ? *o->numValue : -1e9;
}

// Records no failure itself. The marker carries the key, so a failed comparison with an expected
// text says which observation was not there.
std::string text(const AnalysisResult& r, std::string_view key) {
  const core::Observation* o = findObs(r, key);
  return o != nullptr ? o->textValue : "<missing " + std::string(key) + ">";
}

// Each observation has the run's subject and source, and the keys come in
// the fixed order.
void expectWellFormed(const AnalysisResult& r, std::string_view track) {
  // The first flag is needed because positions start at 0: content_hash sits at index 0, and 0 > 0
  // would fail for a correct first key. After that the index must strictly grow, so a repeated key
  // fails just like a swapped pair.
  std::size_t last = 0;
  bool first = true;
  for (const core::Observation& o : r.observations) {
    SCOPED_TRACE(o.key);
    EXPECT_EQ(o.subjectType, "entity");
    EXPECT_EQ(o.subjectId, track);
    EXPECT_EQ(o.namespace_, "local.audio");
    EXPECT_EQ(o.source, "local.audio");
    EXPECT_EQ(o.analyzerVersion, "local-audio-dsp/v1");
    EXPECT_TRUE(o.id.empty() && o.provenanceId.empty());
    auto at = std::find(kKeyOrder.begin(), kKeyOrder.end(), o.key);
    // A fatal assertion leaves just this helper, not the calling test. It has to be fatal because
    // the index computed from the end iterator would be meaningless.
    ASSERT_NE(at, kKeyOrder.end());
    const std::size_t index = static_cast<std::size_t>(at - kKeyOrder.begin());
    EXPECT_TRUE(first || index > last) << "out of order";
    last = index;
    first = false;
    // valueType says which field holds the value: a number needs numValue, json needs a non-empty
    // jsonValue, and no type besides these two and text is accepted.
    if (o.valueType == "number") {
      EXPECT_TRUE(o.numValue.has_value());
    } else if (o.valueType == "json") {
      EXPECT_FALSE(o.jsonValue.empty());
    } else {
      EXPECT_EQ(o.valueType, "text");
    }
  }
}

// The stream is a temporary that closes at the end of its statement, before the chmod and before a
// caller can run the file; Linux refuses to execute a file that is still open for writing. The
// mode is set both ways, so it does not depend on the umask, and existing content is replaced.
void writeFile(const std::string& path, std::string_view content, bool executable = false) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Blank lines are kept as empty strings, which calls() needs as separators, while a final newline
// adds no extra entry. For example "a\n\nb\n" gives "a", "" and "b": after "b" start is 5, the
// size of the text, and the loop ends.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// A stream of bytes in memory: what a share's provider hands out.
class memoryStream : public core::ReadSeekCloser {
 public:
  // closed points at a counter owned by someone else, which must outlive the stream; null means
  // that closes are not counted.
  explicit memoryStream(std::string data, std::atomic<int>* closed = nullptr,
                        bool failAfterFirstRead = false)
      : data_(std::move(data)), closed_(closed), fail_(failAfterFirstRead) {}
  // Counts each call rather than remembering a closed state, so a stream closed twice shows as 2
  // where the tests expect 1.
  base::Error Close() override {
    if (closed_ != nullptr) ++*closed_;
    return base::Error();
  }
  // Returns fewer bytes than asked near the end and 0 once the data is used up. With the failure
  // flag the first read succeeds and the next one fails, even if the first took the whole content,
  // so a reader already holds part of the file when the error comes.
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (fail_ && pos_ > 0) return base::Error::New("share went away");
    const std::size_t k = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  // Refusing to seek means that a copy can be made only by reading forward once.
  base::Result<int64_t> Seek(int64_t, core::SeekOrigin) override {
    return base::Error::New("not seekable");
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::atomic<int>* closed_;
  bool fail_;
};

// A stream over a file of this machine: the tools get its path.
class localStream : public memoryStream, public core::LocalFileStream {
 public:
  // The base stream gets no data, so reading it as if it were remote would yield an empty file. A
  // test with this stream can succeed only through the path.
  localStream(std::string path, std::atomic<int>* closed)
      : memoryStream("", closed), path_(std::move(path)) {}
  std::string LocalFilePath() const override { return path_; }

 private:
  std::string path_;
};

// Opens every URI as the file named in it, as a local or a remote stream.
class fakeProvider : public core::StorageProvider {
 public:
  bool local = false;
  bool failRead = false;  // a remote stream fails after its first read
  // Streams keep the address of this counter, so the provider must live until they are closed. It
  // counts over the provider's lifetime and is not reset between runs.
  std::atomic<int> closed{0};
  std::unique_ptr<core::DirFS> FS(std::string_view) override { return nullptr; }
  std::string Join(std::string_view uri, const std::vector<std::string>&) const override {
    return std::string(uri);
  }
  base::Result<std::vector<core::DirEntry>> List(const base::Context&, std::string_view) override {
    return std::vector<core::DirEntry>{};
  }
  base::Result<std::unique_ptr<core::ReadSeekCloser>> Open(const base::Context&,
                                                           std::string_view uri) override {
    // The file URI is turned back into a disk path although the provider reports the scheme smb,
    // so a fixture on disk can play the part of a file on a share. The remote variant loads the
    // whole file into memory at this point.
    const std::string path = storage::LocalPath(uri);
    if (local) return std::unique_ptr<core::ReadSeekCloser>(new localStream(path, &closed));
    return std::unique_ptr<core::ReadSeekCloser>(
        new memoryStream(readFile(path), &closed, failRead));
  }
  std::string Scheme() const override { return "smb"; }
  base::Result<core::FileStat> Stat(const base::Context&, std::string_view) override {
    return core::FileStat{};
  }
};

TEST(ResolveOptionalBinaryTest, ConfiguredPathOrDefaultNameOnTheSearchPath) {
  // mkdtemp replaces the trailing X characters in place, so it needs a writable buffer; the string
  // holds the real folder name only after the call.
  std::string tmpl = ::testing::TempDir() + "resolve-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl, bin = dir + "/bin";
  fs::create_directories(bin);
  writeFile(bin + "/ffmpeg", "#!/bin/sh\n", true);
  writeFile(bin + "/custom", "#!/bin/sh\n", true);
  writeFile(bin + "/plain", "not a program");
  // A blank value means the default name, and blanks around a configured path are trimmed. The
  // file "plain" exists but has mode 0644, so existing is not enough: it must be executable. The
  // search path begins with a folder that does not exist, which the lookup has to pass over to
  // reach bin.
  struct Case {
    std::string configured, want;
  } cases[] = {
      {"", bin + "/ffmpeg"},
      {"  \t", bin + "/ffmpeg"},
      {"custom", bin + "/custom"},
      {" " + bin + "/custom ", bin + "/custom"},
      {bin + "/missing", ""},
      {bin + "/plain", ""},
      {"missing", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("configured \"" + c.configured + "\"");
    EXPECT_EQ(resolveOptionalBinary(c.configured, "ffmpeg", "/nonexistent:" + bin), c.want);
  }
  // An empty search path finds nothing, not even the default name, and the test process's own PATH
  // is not used in its place.
  EXPECT_EQ(resolveOptionalBinary("", "ffmpeg", ""), "");
  fs::remove_all(dir);
}

// The generated signals, made once for the whole suite in a folder of its
// own.
class AnalyzeTrackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ffmpeg_ = proc::lookPath("ffmpeg", hostPath());
    fpcalc_ = proc::lookPath("fpcalc", hostPath());
    // An empty ffmpeg_ is the sign for SetUp to skip the tests. dir_ then stays empty too, and the
    // suite's tear-down has nothing to remove.
    if (ffmpeg_.empty()) return;
    std::string tmpl = ::testing::TempDir() + "analyzer-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // source is an expression for ffmpeg's lavfi input, and output holds encoder and container
    // options for the files whose name alone should not decide them.
    struct Signal {
      std::string name, source;
      std::vector<std::string> output;
    } signals[] = {
        // A 10 ms burst of 1 kHz every half second.
        {"click.wav", "aevalsrc='if(lt(mod(t,0.5),0.01),0.8*sin(2*PI*1000*t),0)':s=44100:d=30", {}},
        {"chord.wav",
         "aevalsrc='0.2*sin(2*PI*261.6256*t)+0.2*sin(2*PI*329.6276*t)+0.2*sin(2*PI*391.9954*t)'"
         ":s=44100:d=30",
         {}},
        // 10^(-23/20) on both channels: -23 dBFS, and -23 LUFS for a 1 kHz tone.
        {"sine.wav",
         "aevalsrc='0.0707946*sin(2*PI*1000*t)|0.0707946*sin(2*PI*1000*t)':s=48000:d=30",
         {}},
        {"short.wav", "sine=frequency=440:sample_rate=22050:duration=3", {}},
        {"empty.wav", "aevalsrc=0:s=22050:d=0", {}},
        {"whole.flac", "sine=frequency=440:duration=30", {"-c:a", "flac"}},
        {"segment.ts", "sine=frequency=440:duration=3", {"-c:a", "mp2", "-f", "mpegts"}},
    };
    for (const Signal& s : signals) {
      // ffmpeg applies options to the next file named, so the encoder options have to come after
      // the input and before the output path, which is added last.
      std::vector<std::string> args = {"-v", "error", "-y", "-f", "lavfi", "-i", s.source};
      args.insert(args.end(), s.output.begin(), s.output.end());
      args.push_back(path(s.name));
      ASSERT_EQ(runTool(ffmpeg_, args), "") << s.name;
    }
    // Only the stream header and the first frames: ffmpeg fails at once.
    writeFile(path("truncated.flac"), readFile(path("whole.flac")).substr(0, 2000));
    // A playlist that names another file: read as a playlist, it would
    // decode the segment.
    writeFile(path("playlist.mp3"),
              "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:3\n#EXTINF:3.0,\n" +
                  path("segment.ts") + "\n#EXT-X-ENDLIST\n");
  }

  static void TearDownTestSuite() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void SetUp() override {
    // TearDown still runs after a skip here; run_ is empty then, so it removes nothing.
    if (ffmpeg_.empty()) GTEST_SKIP() << "ffmpeg is not installed";
    std::string tmpl = ::testing::TempDir() + "analyzer-run-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    run_ = tmpl;
  }
  void TearDown() override {
    if (!run_.empty()) fs::remove_all(run_);
  }

  static std::string path(std::string_view name) { return dir_ + "/" + std::string(name); }

  // Runs a tool to its end: "" when it succeeded, else its error text.
  static std::string runTool(const std::string& program, std::vector<std::string> args) {
    proc::SpawnSpec spec;
    spec.path = program;
    spec.args = std::move(args);
    auto run = proc::Run(base::Context::Background(), spec);
    // Two kinds of failure are told apart: the run itself gave an error, or the program ran and
    // ended badly. In the second case the child's standard error is added, since the exit status
    // alone would not explain a broken fixture.
    if (!run) return run.error().message();
    if (run->exit) return run->exit.message() + ": " + run->err;
    return "";
  }

  // An analyser with the real tools and nothing else on its search path.
  Analyzer analyzer() const {
    Analyzer a;
    a.ffmpeg = ffmpeg_;
    // Empty when the host has no fpcalc. The default name is then looked up on a search path that
    // leads to no folder, so the run reports fpcalc_unavailable, which the signal test accepts.
    a.fpcalc = fpcalc_;
    a.searchPath = run_ + "/nothing";
    return a;
  }

  // Carries no stored observations, so by default it asks for a full analysis. The content hash is
  // a fixed text, not computed from the file; the evidence tests match it or differ from it on
  // purpose.
  static core::ScanAnalysisRequest request(const std::string& file, std::string ext = "wav") {
    core::ScanAnalysisRequest req;
    req.reason = "import";
    req.fileId = "file-1";
    req.file.id = "file-1";
    req.file.uri = storage::FileURI(file);
    req.file.contentHash = "sha256:abc";
    req.file.extension = std::move(ext);
    return req;
  }

  // A stand-in ffmpeg that writes its arguments, one per line, to a log
  // (a blank line after each run), then does what body says.
  std::string fakeFFmpeg(const std::string& body) const {
    const std::string script = run_ + "/ffmpeg";
    writeFile(script,
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> " + log() +
                  "; done\necho >> " + log() + "\n" + body + "\n",
              true);
    return script;
  }
  std::string log() const { return run_ + "/calls.log"; }
  // A blank line ends a run and opens the next, and the open one at the end is dropped. The log
  // "-v\nerror\n\n-i\n\n" gives two runs, {-v, error} and {-i}; a missing log gives none. A run
  // still writing its arguments is therefore not counted yet. An empty argument would look like
  // the end of a run.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out(1);
    for (const std::string& l : lines(readFile(log()))) {
      if (l.empty()) {
        out.emplace_back();
      } else {
        out.back().push_back(l);
      }
    }
    out.pop_back();
    return out;
  }

  static inline std::string ffmpeg_, fpcalc_, dir_;
  std::string run_;
};

TEST_F(AnalyzeTrackTest, MeasuresGeneratedSignals) {
  struct Case {
    std::string file;
    std::function<void(const AnalysisResult&)> check;
  } cases[] = {
      {"click.wav",
       [](const AnalysisResult& r) {
         // Bursts 0.5 s apart are 60 / 0.5 = 120 beats per minute. The narrow tolerance pins the
         // estimator's own result, 0.054 above that, so a small change in the tempo calculation
         // already fails here.
         EXPECT_NEAR(num(r, "bpm"), 120.054, 0.0005);
         const core::Observation* grid = findObs(r, "beat_grid");
         ASSERT_NE(grid, nullptr);
         EXPECT_THAT(grid->jsonValue.text, HasSubstr("\"positions\":["));
         EXPECT_NE(findObs(r, "sections"), nullptr);
       }},
      {"chord.wav",
       [](const AnalysisResult& r) {
         // The tones at about 261.63, 329.63 and 392.00 Hz are C, E and G, a C major triad, which
         // is 8B in Camelot notation. The numeric forms must agree with the texts: root 0 goes
         // with C and scale 1 with major.
         EXPECT_EQ(text(r, "camelot"), "8B");
         EXPECT_EQ(text(r, "key"), "C");
         EXPECT_EQ(text(r, "scale"), "major");
         EXPECT_EQ(num(r, "key_root"), 0);
         EXPECT_EQ(num(r, "key_scale"), 1);
         EXPECT_EQ(findObs(r, "key_root")->unit, "semitone");
       }},
      {"sine.wav",
       [](const AnalysisResult& r) {
         EXPECT_NEAR(num(r, "loudness_lufs"), -23, 0.5);
         EXPECT_NEAR(num(r, "true_peak_dbtp"), -23, 0.5);
         EXPECT_EQ(findObs(r, "loudness_lufs")->unit, "LUFS");
         EXPECT_EQ(findObs(r, "true_peak_dbtp")->unit, "dBTP");
         // A steady tone has no loudness variation, so the range is near zero yet still reported.
         // loudness_source is absent when the loudness was measured by the filter; it appears with
         // the samples-only fallback.
         EXPECT_NEAR(num(r, "loudness_range_lu"), 0, 0.5);
         EXPECT_EQ(findObs(r, "loudness_source"), nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The track id is passed with blanks around it, while the checks below expect "track-1" as
    // subject and entity, so it must be trimmed before use.
    auto got =
        analyzer().AnalyzeTrack(base::Context::Background(), " track-1 ", request(path(c.file)));
    ASSERT_TRUE(got) << got.error().message();
    const AnalysisResult& r = *got;
    expectWellFormed(r, "track-1");
    EXPECT_EQ(r.decodeError, "");
    ASSERT_GE(r.observations.size(), 2u);
    EXPECT_EQ(r.observations[0].key, "content_hash");
    EXPECT_EQ(r.observations[0].textValue, "sha256:abc");
    EXPECT_EQ(text(r, "status"), "ok");
    EXPECT_NEAR(num(r, "duration_sec"), 30, 0.001);
    EXPECT_EQ(findObs(r, "duration_sec")->unit, "s");
    c.check(r);
    // fpcalc is optional for this test. Without it the last observation says so and the rest of
    // the analysis must be unchanged.
    if (fpcalc_.empty()) {
      EXPECT_EQ(r.observations.back().key, "fingerprint_status");
      EXPECT_EQ(r.observations.back().textValue, "fpcalc_unavailable");
    } else {
      EXPECT_EQ(text(r, "fingerprint_status"), "ok");
      EXPECT_FALSE(text(r, "chromaprint").empty());
      EXPECT_NEAR(num(r, "chromaprint_duration_sec"), 30, 0.5);
    }
    ASSERT_TRUE(r.vector.has_value());
    EXPECT_EQ(r.vector->subjectType, "entity");
    EXPECT_EQ(r.vector->subjectId, "track-1");
    EXPECT_EQ(r.vector->space, "audio");
    EXPECT_EQ(r.vector->model, "local-audio-dsp");
    EXPECT_EQ(r.vector->modelVersion, "v1");
    // 2048 bytes for 512 components makes 4 bytes per component.
    EXPECT_EQ(r.vector->dim, 512);
    EXPECT_EQ(r.vector->vectorBlob.size(), 2048u);
    EXPECT_GT(r.vector->norm, 0);
    ASSERT_TRUE(r.waveform.has_value());
    EXPECT_EQ(r.waveform->fileId, "file-1");
    EXPECT_EQ(r.waveform->entityId, "track-1");
    EXPECT_EQ(r.waveform->resolution, 2048);
    EXPECT_EQ(r.waveform->channels, 1);
    // Counted after resampling to 22,050 per second, so it is 661,500 for the 44.1 kHz and the 48
    // kHz fixtures alike.
    EXPECT_EQ(r.waveform->sampleCount, 30 * 22050);
    EXPECT_EQ(r.waveform->durationMs, 30000);
    EXPECT_EQ(r.waveform->format, "i16le:minmax");
    EXPECT_EQ(r.waveform->analyzerVersion, "local-audio-dsp/v1");
    // Each block of 2048 samples becomes a minimum and a maximum of two bytes each. 661,500
    // samples round up to 323 blocks, the last holding 2044 samples, so the blob has 1292 bytes;
    // rounding down would lose the tail.
    EXPECT_EQ(r.waveform->blob.size(), 4u * ((30 * 22050 + 2047) / 2048));
  }
}

TEST_F(AnalyzeTrackTest, InputThatGivesNoAudioIsADecodeError) {
  // ffmpeg itself, without the input lists, decodes the playlist's segment.
  {
    proc::SpawnSpec spec;
    spec.path = ffmpeg_;
    spec.args = {"-v", "error", "-nostdin", "-i", "file:" + path("playlist.mp3"),
                 "-f", "f32le", "pipe:1"};
    auto run = proc::Run(base::Context::Background(), spec);
    ASSERT_TRUE(run);
    ASSERT_FALSE(run->out.empty()) << "the playlist fixture no longer shows the fault";
  }
  // Three different ways to end without audio: the decoder fails on cut data, the input lists
  // refuse the playlist, and a valid file holds no samples. The last must count as a failure too,
  // with a text that says so.
  struct Case {
    std::string file, ext, error;
  } cases[] = {
      {"truncated.flac", "flac", "End of file"},
      {"playlist.mp3", "mp3", "whitelist"},
      {"empty.wav", "wav", "no audio samples decoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = analyzer().AnalyzeTrack(base::Context::Background(), "track-1",
                                       request(path(c.file), c.ext));
    // A failed decode is still a successful call: the trouble is carried in the result, and the
    // error side stays free for a missing source or an ended context.
    ASSERT_TRUE(got) << got.error().message();
    expectWellFormed(*got, "track-1");
    // content_hash is left out after a failed decode, so these observations alone cannot make the
    // file look analysed. No fingerprint status is given either.
    EXPECT_THAT(keysOf(*got), ElementsAre("status", "error"));
    EXPECT_EQ(text(*got, "status"), "decode_error");
    EXPECT_THAT(got->decodeError, HasSubstr(c.error));
    EXPECT_EQ(text(*got, "error"), got->decodeError);
    EXPECT_FALSE(got->vector.has_value());
    EXPECT_FALSE(got->waveform.has_value());
  }
}

TEST_F(AnalyzeTrackTest, FilterFailureFallsBackToSamplesOnly) {
  struct Case {
    std::string complaint;
    std::size_t runs;  // ffmpeg runs wanted
  } cases[] = {
      // The retry, then an open of the input that names its format for
      // fpcalc.
      {"Error initializing complex filters.", 3},
      {"[Parsed_ebur128_1] Invalid argument", 3},
      {"moov atom not found", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.complaint);
    fs::remove(log());
    Analyzer a = analyzer();
    // Refuses the split command, runs the real one for the other.
    a.ffmpeg = fakeFFmpeg("case \"$*\" in *asplit*) echo '" + c.complaint +
                          "' >&2; exit 1;; esac\nexec " + ffmpeg_ + " \"$@\"");
    auto got = a.AnalyzeTrack(base::Context::Background(), "track-1", request(path("sine.wav")));
    ASSERT_TRUE(got) << got.error().message();
    expectWellFormed(*got, "track-1");
    const auto runs = calls();
    ASSERT_EQ(runs.size(), c.runs);
    const std::string input = "file:" + path("sine.wav");
    std::vector<std::string> combined = {"-hide_banner", "-nostdin", "-nostats",
                                         "-protocol_whitelist"};
    EXPECT_THAT(std::vector<std::string>(runs[0].begin(), runs[0].begin() + 4),
                ElementsAreArray(combined));
    EXPECT_NE(std::find(runs[0].begin(), runs[0].end(), input), runs[0].end());
    // This complaint is about the input and not the filter graph, so a second command without the
    // filter would not help. The run ends after one child, with the child's text as the decode
    // error.
    if (c.runs == 1) {
      EXPECT_THAT(keysOf(*got), ElementsAre("status", "error"));
      EXPECT_EQ(got->decodeError, c.complaint);
      continue;
    }
    std::vector<std::string> pcmOnly = {
        "-v", "error", "-nostdin", "-protocol_whitelist", "file,pipe", "-format_whitelist"};
    EXPECT_THAT(std::vector<std::string>(runs[1].begin(), runs[1].begin() + 6),
                ElementsAreArray(pcmOnly));
    // Element 6 is the value of -format_whitelist, which is left unpinned here; from element 7 on,
    // the command must match exactly. The output options give mono 32-bit float at the rate the
    // analysis expects.
    EXPECT_THAT(std::vector<std::string>(runs[1].begin() + 7, runs[1].end()),
                ElementsAre("-i", input, "-vn", "-sn", "-dn", "-ac", "1", "-ar", "22050", "-f",
                            "f32le", "pipe:1"));
    EXPECT_THAT(runs[2], Contains("null"));
    EXPECT_EQ(text(*got, "status"), "ok");
    // Tells a reader of the stored values that the loudness was estimated from the samples. The
    // loudness range has no such estimate, so it is left out rather than filled with a guess.
    EXPECT_EQ(text(*got, "loudness_source"), "pcm_approx");
    EXPECT_EQ(findObs(*got, "loudness_range_lu"), nullptr);
    // The sample peak stands in for the true peak: that of the mono mix of
    // the two -23 dBFS channels, 3 dB above each.
    EXPECT_NEAR(num(*got, "true_peak_dbtp"), -19.99, 0.05);
    EXPECT_TRUE(got->vector.has_value());
  }
}

TEST_F(AnalyzeTrackTest, DecodeErrorIsTheLastOfALongStandardError) {
  // Far more than a pipe holds before the child's first sample: a reader
  // that left standard error alone would stall it.
  Analyzer a = analyzer();
  // The child delivers 100,000 bytes of samples, 25,000 floats, and then exits with 1. The failing
  // exit must win over the samples already received. None of its lines complains about a filter,
  // so no retry is expected.
  a.ffmpeg = fakeFFmpeg(
      "awk 'BEGIN { for (i = 0; i < 20000; i++) printf \"line %05d\\n\", i }' >&2\n"
      "head -c 100000 /dev/zero\nexit 1");
  std::string full;
  for (int i = 0; i < 20000; ++i) full += fmt::format("line {:05d}\n", i);
  auto got = a.AnalyzeTrack(base::Context::Background(), "track-1", request(path("short.wav")));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(text(*got, "status"), "decode_error");
  const std::string tail = full.substr(full.size() - 65536);
  EXPECT_EQ(got->decodeError, tail.substr(0, tail.size() - 1));
}

TEST_F(AnalyzeTrackTest, MissingToolsAreReportedAsObservations) {
  const std::string bin = run_ + "/bin";
  fs::create_directories(bin);
  // Linking ffmpeg alone into a new folder keeps fpcalc off the search path, even when the host
  // has both tools side by side.
  fs::create_symlink(ffmpeg_, bin + "/ffmpeg");
  // The second case has a working ffmpeg on the search path and still expects ffmpeg_unavailable:
  // a configured path that does not exist is not replaced by a lookup. Without ffmpeg no
  // fingerprint is tried either, though fpcalc is configured when installed.
  struct Case {
    std::string name, ffmpeg, fpcalc, searchPath;
    std::vector<std::string> keys;  // empty: a full analysis without a fingerprint
  } cases[] = {
      {"no ffmpeg anywhere", "", fpcalc_, run_ + "/nothing", {"status"}},
      {"configured ffmpeg missing", run_ + "/missing/ffmpeg", fpcalc_, bin, {"status"}},
      {"ffmpeg on the search path, no fpcalc", "", "", bin, {}},
      {"configured fpcalc missing", ffmpeg_, run_ + "/missing/fpcalc", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Analyzer a;
    a.ffmpeg = c.ffmpeg;
    a.fpcalc = c.fpcalc;
    a.searchPath = c.searchPath;
    auto got = a.AnalyzeTrack(base::Context::Background(), "track-1", request(path("short.wav")));
    ASSERT_TRUE(got) << got.error().message();
    expectWellFormed(*got, "track-1");
    if (!c.keys.empty()) {
      EXPECT_THAT(keysOf(*got), ElementsAreArray(c.keys));
      EXPECT_EQ(text(*got, "status"), "ffmpeg_unavailable");
      EXPECT_FALSE(got->vector.has_value());
      continue;
    }
    EXPECT_EQ(text(*got, "status"), "ok");
    ASSERT_FALSE(got->observations.empty());
    EXPECT_EQ(got->observations.back().key, "fingerprint_status");
    EXPECT_EQ(got->observations.back().textValue, "fpcalc_unavailable");
    EXPECT_EQ(findObs(*got, "chromaprint"), nullptr);
    EXPECT_TRUE(got->vector.has_value());
  }
}

TEST_F(AnalyzeTrackTest, ChiptuneAndBlankTrackDecodeNothing) {
  Analyzer a = analyzer();
  a.ffmpeg = fakeFFmpeg("exit 1");
  core::ScanAnalysisRequest chiptune = request(path("short.wav"));
  chiptune.file.detectedType = "chiptune";
  auto got = a.AnalyzeTrack(base::Context::Background(), "track-1", chiptune);
  ASSERT_TRUE(got);
  EXPECT_THAT(keysOf(*got), ElementsAre("status"));
  EXPECT_EQ(text(*got, "status"), "chiptune_render_disabled");
  // With a blank id there is no subject to attach observations to, so the result is empty, not an
  // error. The log check below covers this run and the chiptune run together.
  auto blank = a.AnalyzeTrack(base::Context::Background(), "  ", request(path("short.wav")));
  ASSERT_TRUE(blank);
  EXPECT_THAT(keysOf(*blank), IsEmpty());
  EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(AnalyzeTrackTest, StoredEvidenceDecidesWhatRuns) {
  if (fpcalc_.empty()) GTEST_SKIP() << "fpcalc is not installed";
  // The default version and subject match the run's own, so a case shows the effect of the one
  // thing it changes.
  auto stored = [](std::string key, std::string value, std::string version = "local-audio-dsp/v1",
                   std::string subject = "track-1") {
    core::Observation o;
    o.subjectType = "entity";
    o.subjectId = std::move(subject);
    o.namespace_ = "local.audio";
    o.key = std::move(key);
    o.valueType = "text";
    o.textValue = std::move(value);
    o.analyzerVersion = std::move(version);
    return o;
  };
  // A fingerprint backfill does not decode for features: it fingerprints or does nothing. A stored
  // "error" is final for it, while "fpcalc_unavailable" is tried again, because the tool may be
  // present now.
  enum Want { kNothing, kFingerprintOnly, kFull };
  // Stored evidence spares the decode when subject, analyser version and content hash match and
  // some feature is stored, such as status "ok" or a bpm. If several hashes are stored, the later
  // one counts. A missing chromaprint alone then leads to a fingerprint-only run.
  struct Case {
    std::string name, reason;
    std::vector<core::Observation> observations;
    Want want;
  } cases[] = {
      {"backfill without a stored fingerprint",
       "identity_fingerprint_backfill",
       {},
       kFingerprintOnly},
      {"backfill after a failed fingerprint",
       "identity_fingerprint_backfill",
       {stored("fingerprint_status", "error")},
       kNothing},
      {"backfill after fpcalc was missing",
       "identity_fingerprint_backfill",
       {stored("fingerprint_status", "fpcalc_unavailable")},
       kFingerprintOnly},
      {"current evidence with a fingerprint",
       "import",
       {stored("content_hash", "sha256:abc"), stored("status", "ok"), stored("chromaprint", "AQ")},
       kNothing},
      {"current evidence without a fingerprint",
       "import",
       {stored("content_hash", "sha256:abc"), stored("bpm", "")},
       kFingerprintOnly},
      {"changed content",
       "import",
       {stored("content_hash", "sha256:old"), stored("status", "ok"), stored("chromaprint", "AQ")},
       kFull},
      {"a later hash overrides",
       "import",
       {stored("content_hash", "sha256:abc"), stored("status", "ok"),
        stored("content_hash", "sha256:old")},
       kFull},
      {"another analyser version",
       "analyzer_version_upgrade",
       {stored("content_hash", "sha256:abc", "local-audio-dsp/v0"),
        stored("status", "ok", "local-audio-dsp/v0")},
       kFull},
      {"another track's evidence",
       "import",
       {stored("content_hash", "sha256:abc", "local-audio-dsp/v1", "track-2"),
        stored("status", "ok", "local-audio-dsp/v1", "track-2")},
       kFull},
      {"a stored failure is no feature",
       "import",
       {stored("content_hash", "sha256:abc"), stored("status", "decode_error")},
       kFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log());
    Analyzer a = analyzer();
    a.ffmpeg = fakeFFmpeg("exec " + ffmpeg_ + " \"$@\"");
    core::ScanAnalysisRequest req = request(path("short.wav"));
    req.reason = c.reason;
    req.observations = c.observations;
    auto got = a.AnalyzeTrack(base::Context::Background(), "track-1", req);
    ASSERT_TRUE(got) << got.error().message();
    expectWellFormed(*got, "track-1");
    switch (c.want) {
      case kNothing:
        // Nothing to do is an empty success, so a caller must not read an empty list as a failure
        // or as a reason to clear what is stored.
        EXPECT_THAT(keysOf(*got), IsEmpty());
        EXPECT_THAT(calls(), IsEmpty());
        break;
      case kFingerprintOnly:
        EXPECT_THAT(keysOf(*got), ElementsAreArray(kFingerprintKeys));
        EXPECT_EQ(text(*got, "fingerprint_status"), "ok");
        // ffmpeg only opens the file, to name its format for fpcalc.
        ASSERT_EQ(calls().size(), 1u);
        EXPECT_THAT(calls()[0], Contains("null"));
        EXPECT_FALSE(got->vector.has_value());
        break;
      case kFull:
        EXPECT_EQ(text(*got, "status"), "ok");
        // One ffmpeg run serves the full analysis; unlike the samples-only fallback, it needs no
        // extra open of the file to name the format.
        EXPECT_EQ(calls().size(), 1u);
        EXPECT_TRUE(got->vector.has_value());
        break;
    }
  }
}

TEST_F(AnalyzeTrackTest, FingerprintOnlyRunOfAPlaylistReadsNothingElse) {
  if (fpcalc_.empty()) GTEST_SKIP() << "fpcalc is not installed";
  // fpcalc left to guess the format reads the playlist's segment.
  {
    proc::SpawnSpec spec;
    spec.path = fpcalc_;
    spec.args = {"-json", path("playlist.mp3")};
    auto run = proc::Run(base::Context::Background(), spec);
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_NE(run->out.find("\"fingerprint\""), std::string::npos)
        << "the playlist fixture no longer shows the fault";
  }
  for (const std::string& reason : {std::string("identity_fingerprint_backfill"),
                                    std::string("import")}) {
    SCOPED_TRACE(reason);
    core::ScanAnalysisRequest req = request(path("playlist.mp3"), "mp3");
    req.reason = reason;
    // An import reaches the fingerprint-only path just when its evidence is current, so a matching
    // hash and an "ok" status are stored, without a chromaprint. Both ways into that path are
    // covered by the loop.
    if (reason == "import") {
      for (std::string_view key : {"content_hash", "status"}) {
        core::Observation o;
        o.subjectType = "entity";
        o.subjectId = "track-1";
        o.namespace_ = "local.audio";
        o.key = std::string(key);
        o.valueType = "text";
        o.textValue = key == "status" ? "ok" : "sha256:abc";
        o.analyzerVersion = "local-audio-dsp/v1";
        req.observations.push_back(o);
      }
    }
    auto got = analyzer().AnalyzeTrack(base::Context::Background(), "track-1", req);
    ASSERT_TRUE(got) << got.error().message();
    // The refusal is reported in the result and no chromaprint is emitted, so a fingerprint of the
    // segment cannot be taken for that of the playlist file.
    EXPECT_THAT(keysOf(*got), ElementsAre("fingerprint_status", "fingerprint_error"));
    EXPECT_EQ(text(*got, "fingerprint_status"), "error");
  }
}

TEST_F(AnalyzeTrackTest, LocalSourceOfTheFile) {
  const std::string copies = run_ + "/copies";
  fs::create_directories(copies);
  const std::string wav = path("short.wav");
  struct Case {
    std::string name;
    bool localFile, storage, localStream;
    std::string uri, filePath, ext;
    std::string wantInput;  // the path ffmpeg reads; "copy" + suffix: a temporary copy
  } cases[] = {
      {"file URI", false, false, false, storage::FileURI(wav), "", "wav", wav},
      {"path without URI", false, false, false, "", wav, "wav", wav},
      {"spool copy first", true, true, false, "smb://host/x.wav", "", "wav", "spool"},
      {"local stream by its path", false, true, true, storage::FileURI(wav), "", "wav", wav},
      {"remote copy", false, true, false, storage::FileURI(wav), "", "wav", "copy.wav"},
      {"remote copy, extension cut", false, true, false, storage::FileURI(wav), "", ".WAV/../../x",
       "copy.wav"},
      {"remote copy, long extension", false, true, false, storage::FileURI(wav), "",
       "abcdefghijklmn", "copy.abcdefghij"},
      {"remote copy, no extension", false, true, false, storage::FileURI(wav), "", "-", "copy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log());
    Analyzer a = analyzer();
    // Without fpcalc no fingerprint is made, so the one logged command is the decode, whose input
    // shows which source was chosen.
    a.fpcalc = "";
    a.tempDir = copies;
    a.ffmpeg = fakeFFmpeg("exec " + ffmpeg_ + " \"$@\"");
    int released = 0;
    std::string spoolPath = run_ + "/spool.wav";
    fs::copy_file(wav, spoolPath, fs::copy_options::overwrite_existing);
    if (c.localFile) {
      a.localFile = [&](std::string_view fileId, const core::File& file) {
        EXPECT_EQ(fileId, "file-1");
        EXPECT_EQ(file.uri, c.uri);
        return localCopy{spoolPath, [&] { ++released; }, true};
      };
    }
    // The storage function hands out a plain pointer to this object, so it has to live until
    // AnalyzeTrack has returned. A new one per case starts the close count at zero.
    fakeProvider provider;
    provider.local = c.localStream;
    if (c.storage) {
      a.storage = [&](std::string_view uri) -> base::Result<core::StorageProvider*> {
        EXPECT_EQ(uri, c.uri);
        return &provider;
      };
    }
    core::ScanAnalysisRequest req = request(wav, c.ext);
    req.file.uri = c.uri;
    req.file.path = c.filePath;
    auto got = a.AnalyzeTrack(base::Context::Background(), "track-1", req);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(text(*got, "status"), "ok");
    const auto runs = calls();
    ASSERT_EQ(runs.size(), 1u);
    auto input = std::find(runs[0].begin(), runs[0].end(), "-i");
    ASSERT_NE(input, runs[0].end());
    const std::string read = *(input + 1);
    // Storage is set as well in this case, so a close count of 0 shows that the existing copy was
    // taken first. Its release must run exactly once, after which the owner may drop the file.
    if (c.wantInput == "spool") {
      EXPECT_EQ(read, "file:" + spoolPath);
      EXPECT_EQ(released, 1);
      EXPECT_EQ(provider.closed, 0);
    } else if (c.wantInput.starts_with("copy")) {
      // "copy.wav" gives the suffix ".wav". The expected suffixes show the rule: ".WAV/../../x"
      // becomes "wav", lower case and cut at the slash, so an extension cannot lead out of the
      // folder; fourteen letters are cut to ten; "-" leaves nothing, and then no dot is added.
      const std::string suffix = c.wantInput.substr(4);
      const std::string folder = "file:" + copies + "/quorvex-audio-";
      ASSERT_EQ(read.rfind(folder, 0), 0u) << read;
      const std::string name = fs::path(read).filename().string();
      EXPECT_EQ(name.rfind("quorvex-audio-", 0), 0u) << name;
      // Prefix and length together pin the name: 20 characters with the six generated ones, plus 4
      // for ".wav", makes 24.
      EXPECT_EQ(name.size(), std::string("quorvex-audio-XXXXXX").size() + suffix.size()) << name;
      EXPECT_TRUE(name.ends_with(suffix)) << name;
      EXPECT_EQ(provider.closed, 1);
    } else {
      EXPECT_EQ(read, "file:" + c.wantInput);
      // A local stream is closed although only its path was used. Without a storage function no
      // stream is opened, hence 0.
      EXPECT_EQ(provider.closed, c.storage ? 1 : 0);
    }
    // Nothing is left of a temporary copy.
    EXPECT_TRUE(fs::is_empty(copies));
  }
}

TEST_F(AnalyzeTrackTest, LocalSourceFailuresAreTheRunsError) {
  Analyzer a = analyzer();
  a.ffmpeg = fakeFFmpeg("exit 1");
  const std::string copies = run_ + "/copies";
  fs::create_directories(copies);
  a.tempDir = copies;
  fakeProvider provider;
  provider.failRead = true;
  // kNone leaves the storage function unset, kRefusing returns an error instead of a provider, and
  // kFailingCopy opens a stream that breaks after its first read.
  enum Storage { kNone, kRefusing, kFailingCopy };
  struct Case {
    std::string name, uri, filePath;
    Storage storage;
    std::string error;
  } cases[] = {
      {"no URI and no path", "", "", kNone, "empty local media path"},
      {"blank URI", "  ", "", kNone, "empty local media path"},
      {"relative path", "", "music/a.wav", kNone, "path is not absolute"},
      {"storage refuses", "smb://host/a.wav", "", kRefusing, "no provider for smb"},
      {"copy cut short", storage::FileURI(path("short.wav")), "", kFailingCopy, "share went away"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log());
    // A copy per case keeps one case's storage function from carrying over to the next.
    Analyzer run = a;
    if (c.storage == kRefusing) {
      run.storage = [](std::string_view) -> base::Result<core::StorageProvider*> {
        return base::Error::New("no provider for smb");
      };
    } else if (c.storage == kFailingCopy) {
      run.storage = [&](std::string_view) -> base::Result<core::StorageProvider*> {
        return &provider;
      };
    }
    core::ScanAnalysisRequest req = request("");
    req.file.uri = c.uri;
    req.file.path = c.filePath;
    auto got = run.AnalyzeTrack(base::Context::Background(), "track-1", req);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), HasSubstr(c.error));
    // The source is obtained before a decoder starts, so these failures leave no child run. The
    // folder check matters most for the broken copy, where a partly written file has to be removed
    // on the error path.
    EXPECT_THAT(calls(), IsEmpty());
    EXPECT_TRUE(fs::is_empty(copies));
  }
}

TEST_F(AnalyzeTrackTest, CancelDuringDecodeReturnsTheContextsError) {
  Analyzer a = analyzer();
  // Signals that it runs, then blocks until killed.
  a.ffmpeg = fakeFFmpeg("exec sleep 600");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The lambda holds its own copy of ctx and refers to the rest, which stays alive because the
  // result is fetched before the test ends.
  auto running = std::async(std::launch::async, [&, ctx = ctx] {
    return a.AnalyzeTrack(ctx, "track-1", request(path("short.wav")));
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return calls().size() == 1; }));
  cancel();
  // This returns soon only if the cancel ends the child, which would otherwise sleep for ten
  // minutes. Through exec the sleep takes over the shell's process, so killing that one process is
  // enough. The outcome must be the context's error, not a decode_error observation that a caller
  // might store.
  auto got = running.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kErrCanceled)) << got.error().message();
}

}  // namespace analyzer_test
}  // namespace orvane::audio
