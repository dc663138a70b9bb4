// The file metadata job over a real catalogue and real files: tagged audio
// generated with ffmpeg and mutagen, broken files written by hand, ffprobe
// as the probe. The jobs are claimed and settled the way the metadata lane
// does it; the catalogue is checked with SQL.
#include "server/import/metadata_job.h"
#include "server/import/import_workers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "base/crypto.h"
#include "base/sqlite/sqlite.h"
#include "graph/catalog/catalog.h"
#include "graph/catalog/music_admission.h"
#include "graph/evidence/evidence.h"
#include "graph/evidence/file_probes.h"
#include "graph/scan/group_commit.h"
#include "graph/libraries/libraries.h"
#include "graph/queues.h"
#include "graph/queues/file_queues.h"
#include "graph/reads/entity_reads.h"
#include "graph/scan/scan_writer.h"
#include "graph/scan/scan_writers.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "mode/music/music.h"
#include "mode/music/tags_test_util.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace orvane::server {

using http::OpenSlots;
using import::buildMusicCheapFingerprint;
using import::canReuseIdentityValidation;
using import::degradableMetadataReadError;
using import::ffprobeMusicTags;
using import::hashMusicFileRevision;
using import::hashMusicFileSampleRevision;
using import::IsMusicValidationRejection;
using import::kErrFFprobeUnavailableForValidation;
using import::metadataCompleteAnalysisRequest;
using import::MetadataJobs;
using import::MetadataJobServices;
using import::MusicProbeRejection;
using import::musicProbeRejection;
using import::MusicValidationRejection;
using import::musicValidationRejection;
using import::musicValidationRejectionOf;
using import::permanentMusicProbeFailure;
using import::sameMusicModifiedAt;
using import::sameMusicModifiedPointers;
using spool::kErrMusicFileChanged;
using spool::SpoolCache;
using spool::SpoolLease;
using spool::SpoolOptions;
using spool::SpoolSlot;

namespace {

namespace fs = std::filesystem;

// Reads in binary through stream buffer iterators, so whitespace and zero bytes survive and the
// digests made from the result match the file. A file that cannot be opened gives an empty string
// instead of an error, so a comparison that fails against the digest of nothing may just mean a
// wrong path.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Replaces the file and makes its missing parent folders. The stream is a temporary that is closed
// at the end of the statement, so the bytes are on the file before the caller goes on; put needs
// this, since a later flush would move the modification time it sets next.
void writeAll(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
// Deterministic bytes whose pattern drifts with the offset. The i * 7 part repeats after 256
// bytes, and i / 251 shifts it: byte 0 is 0, while byte 256 is 1792 + 1, masked to 1. A hash that
// reads a segment from the wrong offset therefore sees other bytes.
std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}
// Sets the file's modification time to sec + nsec.
void setModified(const fs::path& p, int64_t sec, int64_t nsec) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value here. The nanoseconds have to stay below one second.
  struct timespec times[2] = {{static_cast<time_t>(sec), static_cast<long>(nsec)},
                              {static_cast<time_t>(sec), static_cast<long>(nsec)}};
  // A fatal assertion leaves this helper only: the test is marked as failed, but its caller
  // carries on with whatever time the file has.
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}
// Looks in two fixed places, /usr/bin first, and does not search PATH. The empty answer means not
// installed, which makes the catalogue fixture skip its tests.
std::string ffprobePath() {
  for (const char* p : {"/usr/bin/ffprobe", "/usr/local/bin/ffprobe"}) {
    if (fs::exists(p)) return p;
  }
  return "";
}

// A provider that appends one byte to every file it opens, right after the
// open: the file grows while it is being hashed.
class GrowingProvider final : public core::StorageProvider {
 public:
  // Borrows the inner provider, which has to outlive this one. Calls are passed through unchanged
  // apart from Open.
  explicit GrowingProvider(core::StorageProvider& inner) : inner_(inner) {}
  std::unique_ptr<core::DirFS> FS(std::string_view u) override { return inner_.FS(u); }
  std::string Join(std::string_view u, const std::vector<std::string>& e) const override {
    return inner_.Join(u, e);
  }
  base::Result<std::vector<core::DirEntry>> List(const base::Context& c,
                                                 std::string_view u) override {
    return inner_.List(c, u);
  }
  base::Result<std::unique_ptr<core::ReadSeekCloser>> Open(const base::Context& c,
                                                           std::string_view u) override {
    // The order matters: the stream is opened first and the byte is appended afterwards, so the
    // hash reads from a file that is already longer than its record. A recorded size of 5000 meets
    // 5001 bytes. Each open appends again, and the append also moves the modification time.
    auto s = inner_.Open(c, u);
    std::ofstream(storage::LocalPath(u), std::ios::binary | std::ios::app) << 'x';
    return s;
  }
  std::string Scheme() const override { return "file"; }
  // Not altered, so a stat taken after Open reports the grown size.
  base::Result<core::FileStat> Stat(const base::Context& c, std::string_view u) override {
    return inner_.Stat(c, u);
  }

 private:
  core::StorageProvider& inner_;
};

// --- Free functions ---

class MetadataHashTest : public ::testing::Test {
 protected:
  // Each test works in a folder of its own with a fresh id in its name, so tests that run at the
  // same time do not see each other's files.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvane-mdhash-" + base::NewID());
    fs::create_directories(dir_);
    local_ = storage::NewLocal(nullptr);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file of n patterned bytes modified at sec.25 and its record.
  core::File put(const std::string& name, std::size_t n, int64_t sec = 1714558830) {
    // Writes first and sets the time afterwards, because writing would reset it. The record
    // returned agrees with the disk in size and time, so a test gets a mismatch by editing just
    // one member of it. The quarter second leaves room to change the fraction without changing the
    // second.
    const fs::path p = dir_ / name;
    writeAll(p, patterned(n));
    setModified(p, sec, 250'000'000);
    return core::File{.uri = storage::FileURI(p.string()),
                      .path = p.string(),
                      .size = static_cast<int64_t>(n),
                      .modifiedAt = base::Time::FromUnix(sec, 250'000'000)};
  }

  // Rebuilds the expected encoding of one segment independently of the code under test: marker,
  // length, bytes. For 65536 bytes the length is written as 00 00 00 00 00 01 00 00. An empty
  // input would still give a marker and a length here, unlike the hash, which leaves an empty
  // segment out.
  static std::string segment(char marker, std::string_view bytes) {
    std::string out(1, marker);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((bytes.size() >> (8 * i)) & 0xff);
    out += bytes;
    return out;
  }
  static std::string sha(std::string_view s) { return base::HexLower(base::Sha256(s)); }

  base::Context ctx_ = base::Context::Background();
  fs::path dir_;
  std::unique_ptr<storage::LocalProvider> local_;
};

// Walks the sizes at which the segments change shape: head only (1000 bytes), head and a distant
// tail (200000), head and an adjoining tail (100000), and nothing (0). The expected digests are
// put together from the raw bytes, so a change in markers, length encoding or offsets breaks them.
TEST_F(MetadataHashTest, SampleHashCoversHeadAndTail) {
  const core::File small = put("small.flac", 1000);
  const std::string smallBytes = readAll(small.path);
  auto got = hashMusicFileSampleRevision(ctx_, *local_, small);
  ASSERT_TRUE(got) << got.error().message();
  // One head segment only: marker, length 1000 as 8 bytes big-endian, bytes.
  EXPECT_EQ(*got, sha(std::string("h\0\0\0\0\0\0\x03\xe8", 9) + smallBytes));

  // At 200000 bytes the tail starts at max(65536, 200000 - 65536) = 134464. The 68928 bytes
  // between the two segments do not enter the hash, which is why two different files can share a
  // sample hash and a collision calls for the full one.
  const core::File big = put("big.flac", 200000);
  const std::string bigBytes = readAll(big.path);
  got = hashMusicFileSampleRevision(ctx_, *local_, big);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, sha(segment('h', bigBytes.substr(0, 65536)) +
                      segment('t', bigBytes.substr(200000 - 65536))));

  // Up to 128 KiB the tail is the rest after the head, without overlap.
  const core::File mid = put("mid.flac", 100000);
  // At 100000 bytes, size - 65536 would be 34464, inside the head. The tail therefore starts at
  // 65536 and is 34464 bytes long, so no byte is hashed twice.
  const std::string midBytes = readAll(mid.path);
  got = hashMusicFileSampleRevision(ctx_, *local_, mid);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            sha(segment('h', midBytes.substr(0, 65536)) + segment('t', midBytes.substr(65536))));

  // An empty file hashes nothing at all.
  const core::File empty = put("empty.flac", 0);
  // Both segments have length zero and are skipped together with their markers and lengths, so the
  // result is the SHA-256 of no input, and not an error.
  got = hashMusicFileSampleRevision(ctx_, *local_, empty);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, sha(""));
}

TEST_F(MetadataHashTest, FullHashIsTheContentDigest) {
  // With 256 KiB buffers this is two full reads and a rest of 75712 bytes, so lost, repeated or
  // reordered chunks would change the digest.
  const core::File f = put("whole.flac", 600000);  // more than two buffers
  auto got = hashMusicFileRevision(ctx_, *local_, f);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, sha(readAll(f.path)));

  // The context has ended before the call starts. The caller has to get the context's own error,
  // not a report that the file changed, so that a stopped job is not mistaken for a modified file.
  auto cancelled = base::WithCancel(ctx_);
  cancelled.cancel();
  got = hashMusicFileRevision(cancelled.ctx, *local_, f);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kErrCanceled));
}

// Runs the same revision rules over both hash functions, since a job may use either and they have
// to agree on what counts as the same file. Each case leaves one difference between the record and
// the file.
TEST_F(MetadataHashTest, RevisionChecks) {
  using HashFn = base::Result<std::string> (*)(const base::Context&, core::StorageProvider&,
                                               const core::File&);
  // Both functions share one signature, so plain pointers serve. The name goes into the file names
  // and keeps the files of the two rounds apart.
  const std::vector<std::pair<std::string, HashFn>> hashes = {
      {"sample", &hashMusicFileSampleRevision}, {"full", &hashMusicFileRevision}};
  for (const auto& [name, hash] : hashes) {
    SCOPED_TRACE(name);
    // Only the fraction of a second differs: unchanged.
    core::File f = put(name + ".flac", 5000);
    // The file stands at .25 and the record now says .9 of the same second. Comparing whole
    // seconds accepts it.
    f.modifiedAt = base::Time::FromUnix(f.modifiedAt->Unix(), 900'000'000);
    EXPECT_TRUE(hash(ctx_, *local_, f));
    // No recorded time: nothing to compare.
    f.modifiedAt.reset();
    EXPECT_TRUE(hash(ctx_, *local_, f));

    // Another second, another size, a file that grows while it is read.
    core::File other = put(name + "-2.flac", 5000);
    // One second later with the same fraction. Size and bytes still agree, so the time alone has
    // to refuse the file.
    other.modifiedAt = base::Time::FromUnix(other.modifiedAt->Unix() + 1, 250'000'000);
    auto got = hash(ctx_, *local_, other);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), kErrMusicFileChanged));
    EXPECT_EQ(got.error().message(), "music file changed while hashing");

    core::File larger = put(name + "-3.flac", 5000);
    // The record is one byte short of the real 5000 while the time still matches, so the size
    // check alone has to notice.
    larger.size = 4999;
    got = hash(ctx_, *local_, larger);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), kErrMusicFileChanged));

    core::File growing = put(name + "-4.flac", 5000);
    // The append moves the file's time to the present. Without a recorded time that check has
    // nothing to compare, and the extra byte is what makes the hash fail.
    growing.modifiedAt.reset();
    GrowingProvider grows(*local_);
    got = hash(ctx_, grows, growing);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), kErrMusicFileChanged));
    // The change has to count as degradable as well, since the file may settle and the job may
    // succeed on a later run.
    EXPECT_TRUE(degradableMetadataReadError(got.error()));
  }
  core::File negative = put("negative.flac", 10);
  // A negative size cannot describe a file. It has to be refused as a changed file before it is
  // used to work out the segment bounds.
  negative.size = -1;
  auto got = hashMusicFileSampleRevision(ctx_, *local_, negative);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), kErrMusicFileChanged));

  core::File missing = put("gone.flac", 10);
  // Removed after its record was made, so the provider's open fails. That error comes back as it
  // is, and it too belongs to the degradable ones.
  fs::remove(missing.path);
  got = hashMusicFileSampleRevision(ctx_, *local_, missing);
  ASSERT_FALSE(got);
  EXPECT_TRUE(degradableMetadataReadError(got.error())) << got.error().message();
}

// Seconds are truncated, not measured as a distance. The values t and sameSecond lie almost a
// second apart and are equal, while sameSecond and next are one nanosecond apart but belong to
// different seconds.
TEST(MetadataJobRules, ModifiedTimeComparisons) {
  const base::Time t = base::Time::FromUnix(1000, 100);
  const base::Time sameSecond = base::Time::FromUnix(1000, 999'999'999);
  const base::Time next = base::Time::FromUnix(1001, 0);
  EXPECT_TRUE(sameMusicModifiedAt(t, sameSecond));
  EXPECT_FALSE(sameMusicModifiedAt(t, next));
  // The two functions treat a missing time differently. A missing expected time accepts any file,
  // but between two optional times one missing side is a mismatch; using one function in place of
  // the other would change which files are reused.
  EXPECT_TRUE(sameMusicModifiedAt(std::nullopt, next));
  EXPECT_TRUE(sameMusicModifiedPointers(std::nullopt, std::nullopt));
  EXPECT_FALSE(sameMusicModifiedPointers(t, std::nullopt));
  EXPECT_FALSE(sameMusicModifiedPointers(std::nullopt, t));
  EXPECT_TRUE(sameMusicModifiedPointers(t, sameSecond));
  EXPECT_FALSE(sameMusicModifiedPointers(t, next));
}

// Starts from a request that may be reused and breaks one condition per case, so a case that fails
// points at the rule that changed.
TEST(MetadataJobRules, ReuseOfAnEarlierValidation) {
  const base::Time t = base::Time::FromUnix(1000, 5);
  const core::File row{.uri = "file:///m/a.flac",
                       .size = 10,
                       .modifiedAt = t,
                       .contentHash = "ABCD",
                       .scanStatus = "scanned"};
  // Copies the row into the request, lowers the hash to show that the case of its digits does not
  // count, and then applies the one edit of the case. An edit therefore sees \"abcd\", not the
  // row's \"ABCD\".
  auto req = [&](auto edit) {
    core::ScanAnalysisRequest r{.reason = "identity_upgrade", .file = row};
    r.file.contentHash = "abcd";
    edit(r);
    return r;
  };
  struct Case {
    std::string name;
    core::ScanAnalysisRequest req;
    core::File row;
    // Both flags default to false, so a case that lists just a name, a request and a row expects
    // the validation to be refused.
    bool lookupFails = false;
    bool want = false;
  };
  // A row with neither hash nor time. It matches a request that lacks both, but not one that still
  // carries a time.
  core::File noTimeNoHash = row;
  noTimeNoHash.modifiedAt.reset();
  noTimeNoHash.contentHash.clear();
  core::File errorRow = row;
  errorRow.scanStatus = "error";
  const std::vector<Case> cases = {
      {"same hash, ignoring case", req([](auto&) {}), row, false, true},
      {"another reason", req([](auto& r) { r.reason = "embedded_tags"; }), row},
      {"lookup failed", req([](auto&) {}), row, true},
      {"rejected file", req([](auto&) {}), errorRow},
      {"blank uri", req([](auto& r) { r.file.uri = " "; }), row},
      {"other uri", req([](auto& r) { r.file.uri = "file:///m/b.flac"; }), row},
      {"other size", req([](auto& r) { r.file.size = 11; }), row},
      {"other hash, same time", req([](auto& r) { r.file.contentHash = "ef"; }), row},
      {"no hash, same second", req([](auto& r) {
         // Clearing the request's hash makes the comparison fall back to the times. Here 900 and 5
         // nanoseconds lie within second 1000, so they match; when both sides have a hash, equal
         // times do not help a differing one.
         r.file.contentHash.clear();
         r.file.modifiedAt = base::Time::FromUnix(1000, 900);
       }),
       row, false, true},
      {"no hash, other second", req([](auto& r) {
         r.file.contentHash.clear();
         r.file.modifiedAt = base::Time::FromUnix(1001, 0);
       }),
       row},
      {"neither hash nor time", req([](auto& r) {
         r.file.contentHash.clear();
         r.file.modifiedAt.reset();
       }),
       noTimeNoHash, false, true},
      {"a time on one side only", req([](auto& r) { r.file.contentHash.clear(); }), noTimeNoHash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty error stands for a row that was read. With a failed lookup the row must not be
    // trusted, however well it matches, so the case passes a matching row and still expects a
    // refusal.
    const base::Error lookup = c.lookupFails ? base::Error::New("no rows") : base::Error();
    EXPECT_EQ(canReuseIdentityValidation(lookup, c.req, c.row), c.want);
  }
}

// The worker gets a job's error after several layers have wrapped it, and
// persistMusicValidationRejection then needs the original reason and detail. They have to come
// from the error value itself, not from parsing its text.
TEST(MetadataJobRules, RejectionErrorsKeepReasonAndDetail) {
  base::Error err = musicValidationRejection("corrupt_file", "invalid FLAC STREAMINFO block");
  EXPECT_EQ(err.message(),
            "music validation rejected file: corrupt_file: invalid FLAC STREAMINFO block");
  // Two wraps change the message, but the rejection has to be found through both of them.
  base::Error wrapped = base::wrap(base::wrap(err, "metadata job"), "import");
  ASSERT_TRUE(IsMusicValidationRejection(wrapped));
  EXPECT_EQ(musicValidationRejectionOf(wrapped),
            (MusicValidationRejection{"corrupt_file", "invalid FLAC STREAMINFO block"}));

  // A blank detail is left out of the message, so no trailing colon appears, yet the stored detail
  // keeps its two spaces unchanged.
  base::Error bare = musicValidationRejection("corrupt_file", "  ");
  EXPECT_EQ(bare.message(), "music validation rejected file: corrupt_file");
  EXPECT_EQ(musicValidationRejectionOf(bare), (MusicValidationRejection{"corrupt_file", "  "}));

  EXPECT_FALSE(IsMusicValidationRejection(base::Error()));
  // An ordinary error with exactly the same wording is not a rejection. If the text were enough,
  // an unrelated failure could mark a file as broken.
  EXPECT_FALSE(
      IsMusicValidationRejection(base::Error::New("music validation rejected file: corrupt_file")));
  EXPECT_FALSE(IsMusicValidationRejection(kErrMusicFileChanged));
}

// A permanent failure gets a file rejected and any other one gets the job retried, so a passing
// condition that slips through would throw out a good file. The cases pair each such condition
// with the wording a probe may report.
TEST(MetadataJobRules, PermanentProbeFailures) {
  struct Case {
    base::Error err;
    bool want;
  };
  // The decision needs both parts: the error has to be, or wrap, a failed probe run, and its own
  // words must not name a passing condition. \"Invalid data found\" is permanent from a probe and
  // not permanent from a plain error. Several conditions appear in two spellings, such as \"timed
  // out\" and \"timeout\".
  const std::vector<Case> cases = {
      {media::mediaProbeError("/m/a.wav: Invalid data found when processing input"), true},
      {base::wrap(media::mediaProbeError("moov atom not found"), "probe"), true},
      {media::mediaProbeError("/m/a.wav: Permission denied"), false},
      {media::mediaProbeError("/m/a.wav: No such file or directory"), false},
      {media::mediaProbeError("Input/output error"), false},
      {media::mediaProbeError("read: I/O error"), false},
      {media::mediaProbeError("Network is unreachable"), false},
      {media::mediaProbeError("Resource temporarily unavailable"), false},
      {media::mediaProbeError("Connection timed out"), false},
      {media::mediaProbeError("rw timeout"), false},
      {media::mediaProbeError("Stale file handle"), false},
      {media::mediaProbeError("Interrupted system call"), false},
      // Not a failed ffprobe run at all.
      {base::Error::New("Invalid data found when processing input"), false},
      {base::kErrDeadlineExceeded, false},
      {base::Error(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    EXPECT_EQ(permanentMusicProbeFailure(c.err), c.want);
  }
}

TEST(MetadataJobRules, ProbeRejections) {
  // Takes the sample rate as text, the way ffprobe reports it, so the cases can hold values that
  // are not numbers.
  auto stream = [](std::string type, std::string codec, std::string rate, int64_t channels) {
    media::ffprobeStream s;
    s.codec_type = std::move(type);
    s.codec_name = std::move(codec);
    s.sample_rate = std::move(rate);
    s.channels = channels;
    return s;
  };
  struct Case {
    std::string name;
    std::vector<media::ffprobeStream> streams;
    std::string reason, detail;
  };
  // The stream type is matched without regard to case and the codec is trimmed and lowered, so \"
  // MP3 \" is reported as mp3. A rate that cannot be read counts as 0, which makes \"n/a\" a
  // rejection. In the last case a playable second audio stream does not rescue a broken first one.
  const std::vector<Case> cases = {
      {"playable", {stream("audio", "pcm_s16le", "44100", 2)}, "", ""},
      {"no streams", {}, "corrupt_file", "no decodable audio stream"},
      {"video only", {stream("video", "h264", "", 0)}, "corrupt_file", "no decodable audio stream"},
      {"blank codec",
       {stream("Audio", " ", "44100", 2)},
       "corrupt_file",
       "no decodable audio stream"},
      {"sample rate 0",
       {stream("AUDIO", " MP3 ", "0", 2)},
       "corrupt_file",
       "invalid mp3 audio stream parameters: 0 Hz, 2 channels"},
      {"no channels",
       {stream("audio", "flac", "48000", 0)},
       "corrupt_file",
       "invalid flac audio stream parameters: 48000 Hz, 0 channels"},
      {"unreadable rate",
       {stream("audio", "aac", "n/a", 1)},
       "corrupt_file",
       "invalid aac audio stream parameters: 0 Hz, 1 channels"},
      {"only the first audio stream counts",
       {stream("video", "mjpeg", "", 0), stream("audio", "alac", "0", 2),
        stream("audio", "aac", "44100", 2)},
       "corrupt_file",
       "invalid alac audio stream parameters: 0 Hz, 2 channels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    media::ffprobeOutput out;
    out.streams = c.streams;
    MusicProbeRejection got = musicProbeRejection(out);
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_EQ(got.detail, c.detail);
  }
}

// Follows how one flat map is built up. For the title, the format gives \"Format Title\" and the
// first audio stream replaces it. For the artist, the second stream's \" B \" replaces \"A\" after
// trimming. The second stream's empty album is skipped, so \"Format Album\" stays.
TEST(MetadataJobRules, ProbeTagsFormatThenAudioStreams) {
  auto parsed = base::ParseJson(
      R"({"tags": {"title": " Format Title ", "album": "Format Album", "empty": "  ",
                   "track": 7, "gain": 1.5, "none": null}})");
  ASSERT_TRUE(parsed);
  media::ffprobeStream video, audio1, audio2;
  // The video stream and the chapter both carry a title that must not win; an embedded picture
  // shows up as a video stream and would otherwise rename the song.
  video.codec_type = "video";
  video.tags = {{"title", "Cover"}};
  audio1.codec_type = "audio";
  audio1.tags = {{"title", "First Stream"}, {"artist", "A"}};
  audio2.codec_type = "Audio";
  audio2.tags = {{"artist", " B "}, {"album", ""}};
  media::ffprobeChapter chapter;
  chapter.tags = {{"title", "Chapter"}};
  const auto got = ffprobeMusicTags({video, audio1, audio2}, {chapter}, parsed->as_object());
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"album", "Format Album"},
                                                     {"artist", "B"},
                                                     {"gain", "1.5"},
                                                     {"title", "First Stream"},
                                                     {"track", "7"}}));
  // No tags at all gives an empty map rather than entries with empty values.
  EXPECT_TRUE(ffprobeMusicTags({}, {}, base::JsonObject{}).empty());
}

// Pins the exact text that is hashed. Fingerprints are compared with ones stored earlier, so a
// changed member order, an added empty member or another escape would make identical files stop
// matching the stored values.
TEST(MetadataJobRules, CheapFingerprintEncoding) {
  // Only four members are set; the others stay empty and must not appear in the text. The artist
  // holds the real line separator character, whereas the raw string below holds its escape as six
  // plain characters.
  const core::MusicFingerprintMetadata md{
      .title = "<Rock & Roll>", .artist = "A\u2028B", .track = 3, .durationMs = 200};
  const core::File file{.size = 1234};
  const std::string sample(64, 'a');
  // Compact, in member order, zero and empty members left out, HTML
  // characters and the line separators escaped.
  const std::string text =
      R"({"algorithm":"music-head-tail-tags-v1","size":1234,"sampleHash":")" + sample +
      R"(","metadata":{"title":"\u003cRock \u0026 Roll\u003e","artist":"A\u2028B","track":3,)"
      R"("durationMs":200}})";
  // The sample hash is passed in upper case with a space on each side, while the expected text
  // holds 64 lower-case letters, so the function has to trim and lower it before hashing.
  EXPECT_EQ(buildMusicCheapFingerprint(" " + std::string(64, 'A') + " ", file, md),
            base::HexLower(base::Sha256(text)));
}

TEST(MetadataJobRules, CompletedJobsLeaveAnAnalysisRequestWithoutTheirEvidence) {
  // Every member that the result has to clear starts with a value that is not its default.
  // Otherwise a field that was merely copied could not be told from one that was cleared.
  core::ScanAnalysisRequest req{.modeId = "music",
                                .reason = "embedded_tags",
                                .pipelineVersion = 11,
                                .computeContentHash = true,
                                .computeContentFingerprint = true,
                                .file = {.uri = "file:///m/a.flac", .size = 12},
                                .fileId = "f1"};
  req.mediaTags.push_back({.key = "title", .valueText = "A"});
  req.observations.push_back({.key = "bpm"});
  req.lyrics.push_back({.plainText = "la"});
  req.identityClaims.push_back({.provider = "isrc", .externalId = "X"});
  req.entityIds = {"t1"};
  // The request is only read and a new one is returned, so the job can still use its own
  // afterwards.
  const core::ScanAnalysisRequest next = metadataCompleteAnalysisRequest(req);
  EXPECT_EQ(next.reason, "metadata_complete");
  EXPECT_EQ(next.pipelineVersion, 0);
  EXPECT_FALSE(next.computeContentHash);
  EXPECT_FALSE(next.computeContentFingerprint);
  EXPECT_TRUE(next.mediaTags.empty());
  EXPECT_TRUE(next.observations.empty());
  EXPECT_TRUE(next.lyrics.empty());
  EXPECT_TRUE(next.identityClaims.empty());
  // The rest is the job's own request.
  EXPECT_EQ(next.modeId, "music");
  EXPECT_EQ(next.fileId, "f1");
  EXPECT_EQ(next.file.uri, req.file.uri);
  EXPECT_EQ(next.entityIds, req.entityIds);
}

// Degradable errors are ones a later run may get past, such as time-outs, missing tools, changed
// files and a busy database. A malformed tag stream and a rejection describe the bytes themselves
// and are not among them.
TEST(MetadataJobRules, DegradableErrors) {
  struct Case {
    base::Error err;
    bool want;
  };
  // Known errors are recognised through their wrapping; the plain ones are recognised by their
  // text, \"database is locked\" and \"SQLITE_BUSY_SNAPSHOT\" included. Rewording such a message
  // elsewhere can therefore change whether a job is retried.
  const std::vector<Case> cases = {
      {base::Error(), false},
      {base::wrap(base::kErrDeadlineExceeded, "read music tags"), true},
      {kErrFFprobeUnavailableForValidation, true},
      {base::wrap(kErrMusicFileChanged, "hash"), true},
      {base::Error::New("open /m/a.flac: No such file or directory"), true},
      {base::Error::New("read: Input/output error"), true},
      {base::Error::New("database is locked"), true},
      {base::Error::New("SQLITE_BUSY_SNAPSHOT"), true},
      {base::Error::New("music tag extraction failed: malformed MP4 stream"), false},
      {musicValidationRejection("corrupt_file", ""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    EXPECT_EQ(degradableMetadataReadError(c.err), c.want);
  }
}

// --- Jobs over a catalogue ---

constexpr const char* kRec = "aaaaaaaa-0000-4000-8000-000000000001";
// These values go into the generated tags and come back in the expected identity claims. Each has
// to stay different from the others, or a claim stored under the wrong provider would go
// unnoticed.
constexpr const char* kRelTrack = "aaaaaaaa-0000-4000-8000-000000000002";
constexpr const char* kRelease = "bbbbbbbb-0000-4000-8000-000000000001";
constexpr const char* kGroup = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr const char* kArtist1 = "cccccccc-0000-4000-8000-000000000001";
constexpr const char* kArtist2 = "cccccccc-0000-4000-8000-000000000002";

// The generated library, relative to the library folder.
std::string fixtureSpec() {
  // A fragment of a JSON object shared by five files, without braces, so it has to come last in a
  // tag list and follow a comma. It carries the same release id as the fully tagged FLAC, which is
  // what brings all six files into one album.
  const std::string record = std::string(R"("album": "Record", "albumartist": "Artist One",
      "artist": "Artist One", "date": "1999", "genre": "Rock", "musicbrainz_albumid": ")") +
                             kRelease + "\"";
  // Ten audio files: six in the Record folder, one with nothing but an ID3v1 tag, and three
  // without tags whose names have to come from the path. The counts checked in the tests depend on
  // this list, so adding a file changes them.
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

// One job as the metadata lane settles it.
struct JobRun {
  std::string jobId;
  base::Error outcome;  // after persistMusicValidationRejection
};

// The audio is generated once for the suite, while each test gets its own catalogue and library
// folder. A test usually copies files in, registers them as a scan would, runs the queued jobs one
// after another and then reads the catalogue. Recorders for probes, evidence, wake-ups and events
// show what a job did besides its writes.
class MetadataJobTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by pointer because the suite's set-up and tear-down are static; TearDownTestSuite
    // deletes it after removing the folder. The generated files are shared by the tests, which
    // copy them and must not change them in place.
    root_ = new fs::path(fs::temp_directory_path() / ("orvane-mdjob-" + base::NewID()));
    fs::create_directories(*root_ / "gen");
    const fs::path spec = *root_ / "spec.json";
    std::ofstream(spec) << fixtureSpec();
    // The result is only kept here, and SetUp asserts it, so a failed generation is reported by
    // each test rather than once for the suite.
    generated_ = mode::music::testutil::GenerateAudioFrom(*root_ / "gen", spec);
    // Plain text is enough, as the sidecar is attached by its URI. It is added after the
    // generation, so allGenerated returns eleven paths, ten of them audio.
    std::ofstream(*root_ / "gen/Artist One/Record/cover.jpg") << "sidecar picture bytes";
  }
  static void TearDownTestSuite() {
    fs::remove_all(*root_);
    delete root_;
  }

  void SetUp() override {
    ASSERT_TRUE(generated_) << "gen_audio.py failed";
    ffprobe_ = ffprobePath();
    // The skip leaves SetUp before a store or a folder exists. TearDown still runs afterwards and
    // therefore has to cope with a null store and an empty path.
    if (ffprobe_.empty()) GTEST_SKIP() << "ffprobe is not installed";
    dir_ = *root_ / base::NewID();
    lib_ = dir_ / "lib";
    fs::create_directories(lib_);
    auto s = graph::OpenTestStore((dir_ / "library.db").string());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    auto lib = store_->libraries().CreateLibrary(
        ctx_,
        core::Library{.name = "Music",
                      .modeId = "music",
                      .type = "music",
                      .folders = {core::LibraryFolder{.uri = storage::FileURI(lib_.string())}}});
    ASSERT_TRUE(lib) << lib.error().message();
    library_ = *lib;
    local_ = storage::NewLocal(nullptr);
    resolver_ = storage::NewResolver({local_.get()});
    // Built after the store, and the jobs after the batcher, since each borrows what comes before
    // it.
    batcher_ = std::make_unique<graph::MetadataWriteBatcher>(store_.get(), ctx_);
    jobs_ = std::make_unique<MetadataJobs>(services());
  }

  // Takes things down in the reverse order of their borrowing: the jobs use the batcher, and the
  // batcher writes to the store, so the store is closed only when neither is left. The files go
  // last, once the database no longer has them open.
  void TearDown() override {
    jobs_.reset();
    batcher_.reset();
    if (store_) (void)store_->Close();
    store_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Gives a fresh set of services on each call, so a test can change one of them and build new
  // jobs from it. The callbacks hold the fixture, and the batcher pointer is the one current at
  // the time of the call. No spool is set, so full hashes read the file directly unless a test
  // adds one.
  MetadataJobServices services() {
    MetadataJobServices s;
    s.store = store_.get();
    s.storage = &resolver_;
    s.openSlots = &slots_;
    s.writes = batcher_.get();
    s.probe = [this](const base::Context& c,
                     const core::ScanAnalysisRequest& req) -> base::Result<media::ProbeOutcome> {
      // Counts attempts, failed ones included. The hook then runs before ffprobe does, which is in
      // the middle of a claimed job and ahead of its writes; a test can use that moment to change
      // the queue.
      ++probes_;
      if (onProbe_) onProbe_(req);
      auto out = media::runFFprobe(c, ffprobe_, storage::LocalPath(req.file.uri));
      if (!out) {
        // Keeps ffprobe's own words under the file's path, so a test can compare the detail stored
        // with a rejection against them without knowing what the installed version prints.
        probeErrors_[req.file.path] = out.error().message();
        return out.error();
      }
      return media::ProbeOutcome{.output = std::move(*out), .probed = true};
    };
    // Records the request while the job is still under way, so an entry here shows that an import
    // ran, not that its writes were committed.
    s.evidenceBatch = [this](const core::ScanAnalysisRequest& req) {
      evidence_.push_back(req);
      return evidenceBatch(req);
    };
    s.wakeImportWorkers = [this] { ++wakes_; };
    s.recordDiagEvent = [this](std::string_view kind, bool urgent, base::JsonObject fields) {
      events_.push_back({std::string(kind), urgent, std::move(fields)});
    };
    s.import.pictureCacheDir = (dir_ / "pictures").string();
    return s;
  }

  // The import's local tags as an evidence batch, grouped by container, as
  // the scan evidence of the probe side keeps them.
  static graph::EvidenceBatch evidenceBatch(const core::ScanAnalysisRequest& req) {
    // The batch carries tags and identity claims but not the request's observations or lyrics.
    // Tests that check those read them from evidence_.
    graph::EvidenceBatch batch;
    batch.provenance = graph::ProvenanceRecord{.source = "local.import",
                                               .sourceKind = "local_tag",
                                               .fileId = req.fileId,
                                               .analyzer = "scan"};
    // Each tag is copied so that its blank members can be filled in: the subject becomes the file
    // and the container \"scan\". Members that are already set stay as they are.
    for (core::MediaTag t : req.mediaTags) {
      if (t.subjectType.empty()) t.subjectType = "file";
      if (t.subjectId.empty()) t.subjectId = req.fileId;
      if (t.sourceFileId.empty()) t.sourceFileId = req.fileId;
      if (t.container.empty()) t.container = "scan";
      // Looks for a group with the tag's container and adds one if there is none. Tags in the
      // containers \"tag.credits\", blank and \"tag.credits\" end up as two groups, the first with
      // two tags and the second, \"scan\", with one.
      auto it = std::find_if(batch.mediaTags.begin(), batch.mediaTags.end(),
                             [&](const auto& g) { return g.container == t.container; });
      if (it == batch.mediaTags.end()) {
        batch.mediaTags.push_back({.subjectType = "file",
                                   .subjectId = req.fileId,
                                   .sourceFileId = req.fileId,
                                   .container = t.container});
        // Adding a group may move the vector's storage and leave the old iterator invalid, so it
        // is taken again before the tag is added.
        it = batch.mediaTags.end() - 1;
      }
      it->tags.push_back(std::move(t));
    }
    batch.identityClaims = req.identityClaims;
    return batch;
  }

  // Copies generated files (relative paths) into the library folder.
  void copyGenerated(const std::vector<std::string>& rel) {
    // The copy fails with an exception when the target already exists, so a test can copy each
    // path just once. Folder structure is kept, because untagged files get their names from it.
    for (const auto& r : rel) {
      fs::create_directories((lib_ / r).parent_path());
      fs::copy_file(*root_ / "gen" / r, lib_ / r);
    }
  }
  // Sorted, because the order in which a directory is walked is not defined. The list includes the
  // sidecar picture.
  std::vector<std::string> allGenerated() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(*root_ / "gen")) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), *root_ / "gen").string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  core::File record(const fs::path& p) {
    // Drops the leading dot, so \".flac\" becomes \"flac\". A path without an extension would
    // throw here, which means every non-picture file placed in the library folder needs one.
    const std::string ext = p.extension().string().substr(1);
    // Size and time are read from the disk, nanoseconds included, because the job compares them
    // with the file it opens. A record made before a later edit of the file would fail as changed.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return core::File{.libraryId = library_.id,
                      .uri = storage::FileURI(p.string()),
                      .path = p.string(),
                      .size = static_cast<int64_t>(fs::file_size(p)),
                      .modifiedAt = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                      .extension = ext,
                      .detectedType = "audio",
                      .scanStatus = "scanned"};
  }

  // Registers the audio files under the library folder as a scan does
  // (pictures as the Record folder's sidecar cover) and queues their
  // metadata jobs (reason "embedded_tags", fingerprinting on); with only,
  // just those paths. Answers the file ids by path relative to the library
  // folder.
  std::map<std::string, std::string> registerFiles(const std::string& reason = "embedded_tags",
                                                   const std::vector<std::string>& only = {}) {
    std::map<std::string, std::string> ids;
    // One scan transaction holds the file rows and their queued jobs, so nothing can be claimed
    // before the commit at the end. The early returns leave without committing.
    auto w = store_->scanWriters().BeginScanWrite(ctx_);
    EXPECT_TRUE(w) << w.error().message();
    if (!w) return ids;
    std::vector<fs::path> paths;
    for (const auto& e : fs::recursive_directory_iterator(lib_)) {
      // Pictures are passed over as files of their own; they come in as artwork of the audio files
      // beside them.
      if (!e.is_regular_file() || e.path().extension() == ".jpg") continue;
      const std::string rel = fs::relative(e.path(), lib_).string();
      if (only.empty() || std::find(only.begin(), only.end(), rel) != only.end()) {
        paths.push_back(e.path());
      }
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
      const core::File f = record(p);
      // The row has to be written first, because the queued request refers to the file by the id
      // this call returns.
      auto id = (*w)->UpsertFile(f);
      EXPECT_TRUE(id) << id.error().message();
      if (!id) return ids;
      ids[fs::relative(p, lib_).string()] = *id;
      // Asks for the cheap fingerprint but not for the full hash, so a content hash in the
      // catalogue later shows that something else called for it. The pipeline version depends on
      // the extension, as it does for a real scan.
      core::ScanAnalysisRequest req{
          .modeId = "music",
          .reason = reason,
          .pipelineVersion = mode::music::MetadataPipelineVersion(f.extension),
          .computeContentFingerprint = true,
          .file = f,
          .fileId = *id};
      // Looks only in the audio file's own folder, so files outside the folder that holds
      // cover.jpg get no artwork.
      if (fs::exists(p.parent_path() / "cover.jpg")) {
        req.artwork.push_back(
            core::Artwork{.kind = "cover",
                          .uri = storage::FileURI((p.parent_path() / "cover.jpg").string()),
                          .source = "sidecar"});
      }
      // An error converts to true when it is set, so EXPECT_FALSE here means that the call
      // succeeded.
      EXPECT_FALSE((*w)->QueueMetadata(ctx_, req));
    }
    EXPECT_FALSE((*w)->Commit(ctx_));
    return ids;
  }

  // Claims and runs one job as the metadata lane does; nullopt when none is
  // due. A job that succeeds, or whose rejection is stored, completes
  // itself.
  std::optional<JobRun> runOne() {
    // Claims, runs and settles one job. A rejection is turned into its stored form by the second
    // call, so a broken file gives an empty outcome like an imported one. Any other error comes
    // back unchanged and leaves the job running. A failed claim also ends with nullopt, after
    // marking the test as failed.
    auto claimed = store_->fileQueues().ClaimMetadataJobExcludingModes(ctx_, {});
    EXPECT_TRUE(claimed) << claimed.error().message();
    if (!claimed || !*claimed) return std::nullopt;
    // Refers into the claimed result, which therefore has to stay in scope until both calls are
    // done.
    const graph::MetadataQueueJob& job = **claimed;
    base::Error err = jobs_->runMetadataJob(ctx_, job.id, job.request);
    err = jobs_->persistMusicValidationRejection(ctx_, job.id, err, job.request);
    return JobRun{job.id, err};
  }
  // Runs every due job; answers the failures by job.
  std::vector<JobRun> runAll() {
    std::vector<JobRun> failed;
    // Goes on until no job is due, so jobs queued by other jobs, such as a collision job, are run
    // too. A failed job stays \"running\" instead of going back to \"pending\"; the tests that
    // retry one set its status by hand.
    while (auto run = runOne()) {
      if (run->outcome) failed.push_back(*run);
    }
    return failed;
  }

  // Answers each row as its columns joined by a bar, for example \"audio|flac|44100\", so that a
  // whole row can be compared with one string. It also serves for statements without a result,
  // such as updates and triggers, which give an empty list.
  std::vector<std::string> rows(const std::string& sql, const base::sqlite::Args& args = {}) {
    std::vector<std::string> out;
    auto err = store_->DB().Query(ctx_, sql, args, [&](const base::sqlite::Row& row) {
      std::string line;
      for (int i = 0; i < row.ColumnCount(); ++i) {
        if (i > 0) line += "|";
        line += row.Text(i);
      }
      out.push_back(std::move(line));
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
    return out;
  }
  // The marker for no row keeps a missing row apart from a row that holds an empty text.
  std::string one(const std::string& sql, const base::sqlite::Args& args = {}) {
    auto r = rows(sql, args);
    return r.empty() ? "<none>" : r.front();
  }
  int64_t count(const std::string& sql, const base::sqlite::Args& args = {}) {
    return std::stoll(one(sql, args));
  }
  std::vector<std::string> names(const std::string& type) {
    return rows("SELECT canonical_name FROM entities WHERE type = ? ORDER BY canonical_name",
                {type});
  }

  struct Event {
    std::string kind;
    bool urgent;
    base::JsonObject fields;
  };

  static fs::path* root_;
  static bool generated_;
  base::Context ctx_ = base::Context::Background();
  std::string ffprobe_;
  fs::path dir_, lib_;
  std::unique_ptr<graph::Store> store_;
  core::Library library_;
  std::unique_ptr<storage::LocalProvider> local_;
  storage::Resolver resolver_;
  OpenSlots slots_{2};
  std::unique_ptr<graph::MetadataWriteBatcher> batcher_;
  std::unique_ptr<MetadataJobs> jobs_;
  int probes_ = 0;
  // Empty by default; the probe service calls it only when a test has set it.
  std::function<void(const core::ScanAnalysisRequest&)> onProbe_;
  std::vector<core::ScanAnalysisRequest> evidence_;
  int wakes_ = 0;
  std::vector<Event> events_;
  std::map<std::string, std::string> probeErrors_;  // by path
};
fs::path* MetadataJobTest::root_ = nullptr;
bool MetadataJobTest::generated_ = false;

// Takes the whole generated library through its jobs and checks each kind of catalogue row an
// import leaves, then the evidence it handed over. No test data is changed on the way, so a
// difference here points at the reading of tags or at the import.
TEST_F(MetadataJobTest, GeneratedLibrary) {
  copyGenerated(allGenerated());
  const auto ids = registerFiles();
  // Eleven files were copied; the sidecar picture is not registered as a file of its own.
  ASSERT_EQ(ids.size(), 10u);
  const auto failed = runAll();
  for (const auto& f : failed) ADD_FAILURE() << f.jobId << ": " << f.outcome.message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_queue WHERE status = 'completed'"), 10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_queue"), 10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE scan_status = 'scanned'"), 10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE type = 'music.track'"), 10);
  // The six Record files make one album, and the old band, the path artist and the loose download
  // make one each.
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE type = 'music.album'"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE type = 'music.artist'"), 6);

  const std::string dash = " \u2014 ";
  // The loose download has no album in its name, so its title serves as the album's name.
  EXPECT_EQ(names("music.album"),
            (std::vector<std::string>{
                "Artist One" + dash + "Record", "Loose Artist" + dash + "Loose Song",
                "Old Band" + dash + "Old Record", "Path Artist" + dash + "Path Album"}));
  // The composer becomes an artist, but the producer and the guitarist do not; those two appear
  // only among the credits checked at the end.
  EXPECT_EQ(names("music.artist"),
            (std::vector<std::string>{"Artist One", "Artist Two", "Loose Artist", "Old Band",
                                      "Path Artist", "Writer One"}));
  EXPECT_EQ(names("music.genre"), (std::vector<std::string>{"Jazz", "Rock"}));
  // Seven formats for ten files, since four of them are MP3s whatever their tag version.
  EXPECT_EQ(names("music.format"),
            (std::vector<std::string>{"aiff", "dsf", "flac", "m4a", "mp3", "ogg", "wav"}));

  // One album for the six formats, by its MusicBrainz release.
  const std::string album =
      one("SELECT id FROM entities WHERE type='music.album' AND canonical_name LIKE 'Artist One%'");
  // The key comes from the release id and not from the names, so the files meet in one album by
  // identifier. The year is taken out of the date tag.
  EXPECT_EQ(one("SELECT json_extract(attrs,'$.sourceKey'), json_extract(attrs,'$.year') "
                "FROM entities WHERE id = ?",
                {album}),
            std::string("release:") + kRelease + "|1999");
  // The positions carry the disc: the fully tagged song is on disc 1, the
  // others name none.
  EXPECT_EQ(rows("SELECT json_extract(t.attrs,'$.title') || ' ' || r.role FROM relationships r "
                 "JOIN entities t ON t.id = r.to_entity_id "
                 "WHERE r.from_entity_id = ? AND r.rel_type = 'music.has_track' ORDER BY r.role",
                 {album}),
            (std::vector<std::string>{"First 0 001 ", "Second 0 002 ", "Fourth 0 004 ",
                                      "Fifth 0 005 ", "Sixth 0 006 ", "Song 1 003 "}));

  // The featured credit of the FLAC track, its composer and genre.
  const std::string song = one(
      "SELECT id FROM entities WHERE type='music.track' AND json_extract(attrs,'$.title')='Song'");
  // \"Artist One feat. Artist Two\" is split into two people. Both are artists of the track, and
  // the second also gets a featured credit. The roleless edges show an empty middle part.
  EXPECT_EQ(rows("SELECT r.rel_type || '|' || COALESCE(r.role,'') || '|' || e.canonical_name "
                 "FROM relationships r JOIN entities e ON e.id = r.to_entity_id "
                 "WHERE r.from_entity_id = ? ORDER BY 1",
                 {song}),
            (std::vector<std::string>{
                "music.by|track_artist|Artist One", "music.by|track_artist|Artist Two",
                "music.credit|featured|Artist Two", "music.format||flac", "music.genre||Rock",
                "music.on||Artist One" + dash + "Record"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM relationships r JOIN entities c ON c.id = r.from_entity_id "
                  "WHERE r.rel_type='music.composed' AND c.canonical_name='Writer One'"),
            2);
  // The sort name is made of disc, three-digit track number and title, so track 3 sorts before
  // track 10 as text. \"3/10\" and \"1/1\" give their first numbers.
  EXPECT_EQ(one("SELECT sort_name FROM entities WHERE id = ?", {song}), "1 003 Song");
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_entities fe JOIN entities e ON e.id = fe.entity_id "
                  "WHERE e.type = 'music.track' AND COALESCE(fe.role,'') = ''"),
            10);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM music_file_album_sources WHERE album_entity_id = ?", {album}), 6);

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

  // The header check's stream of the FLAC file, and a fingerprint for every
  // file; only the formats without a header check were probed.
  const std::string flacId = ids.at("Artist One/Record/03 Song.flac");
  // The last column is a comparison, so 1 means that the header gave a length above zero without
  // fixing its exact value.
  EXPECT_EQ(one("SELECT stream_type || '|' || codec || '|' || sample_rate || '|' || source || "
                "'|' || (duration_ms > 0) FROM file_streams WHERE file_id = ?",
                {flacId}),
            "audio|flac|44100|local.header|1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_file_fingerprints "
                  "WHERE algorithm = 'music-head-tail-tags-v1' AND length(fingerprint) = 64"),
            10);
  EXPECT_EQ(probes_, 5);  // m4a, ogg, dsf, wav, aiff
  EXPECT_EQ(wakes_, 0);   // no collisions
  EXPECT_TRUE(events_.empty());

  // The evidence handed to the evidence store: observations and credits of
  // the FLAC track.
  ASSERT_EQ(evidence_.size(), 10u);
  // Points into evidence_, which must not grow while the pointer is in use; no further job runs
  // below.
  const core::ScanAnalysisRequest* flac = nullptr;
  // The reason tells where the names came from. The WAV, the AIFF and the download have no tags
  // and are imported from their paths; the file that has only an ID3v1 tag still counts as tagged.
  for (const auto& req : evidence_) {
    if (req.file.extension == "flac") flac = &req;
    EXPECT_EQ(req.reason, req.file.extension == "wav" || req.file.extension == "aiff" ||
                                  req.file.path.find("Downloads") != std::string::npos
                              ? "path_metadata"
                              : "embedded_tags")
        << req.file.path;
  }
  ASSERT_NE(flac, nullptr);
  // Brings numeric and text observations into one form by cutting numbers to whole ones, so a
  // tempo of 128.0 reads \"128\".
  std::map<std::string, std::string> obs;
  for (const auto& o : flac->observations) {
    obs[o.key] = o.numValue ? std::to_string(static_cast<int64_t>(*o.numValue)) : o.textValue;
  }
  EXPECT_EQ(obs["bpm"], "128");
  // The key \"Am\" is stored in Camelot notation, where A minor is 8A.
  EXPECT_EQ(obs["camelot"], "8A");
  EXPECT_EQ(obs["mood"], "calm");
  EXPECT_EQ(obs["embedded_playcount"], "12");
  ASSERT_EQ(flac->lyrics.size(), 1u);
  std::vector<std::string> credits;
  for (const auto& t : flac->mediaTags) {
    if (t.container == "tag.credits") credits.push_back(t.key + "|" + t.valueText);
  }
  std::sort(credits.begin(), credits.end());
  EXPECT_EQ(credits, (std::vector<std::string>{
                         "composer|Writer One", "guitar|Guitar Person", "performer|Artist One",
                         "performer|Artist One feat. Artist Two", "producer|Prod Person"}));
}

// A music job's writes and its completion are one commit: once the lane
// has claimed it, the job writes the catalogue exactly once, and when it
// returns its queue row is completed with the file's analysis job.
TEST_F(MetadataJobTest, AJobIsOneCommitWithItsCompletion) {
  // Tagged, with a header the check reads, without identifiers (whose
  // claims the metadata writer stores after its commit).
  const std::string rel = "Plain/01 Plain.flac";
  fs::create_directories((lib_ / rel).parent_path());
  // Gives the three names an import needs and no MusicBrainz or other identifier, so there is no
  // claim to store outside the job's own commit, and the commit count below stays exact.
  const std::string cmd =
      "ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=0.5 -metadata title='Plain' "
      "-metadata artist='Plain Artist' -metadata album='Plain Album' '" +
      (lib_ / rel).string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string id = registerFiles().at(rel);
  // Claimed by hand instead of through runOne, so that the write counter can be read after the
  // claim and before the run. The claim's own change is thereby kept out of the count.
  auto claimed = store_->fileQueues().ClaimMetadataJobExcludingModes(ctx_, {});
  ASSERT_TRUE(claimed && *claimed);
  const graph::MetadataQueueJob job = std::move(**claimed);

  const uint64_t before = store_->WriteGeneration();
  const base::Error err = jobs_->runMetadataJob(ctx_, job.id, job.request);
  ASSERT_FALSE(err) << err.message();
  // A completion or an evidence write in a transaction of its own would raise the difference above
  // one.
  EXPECT_EQ(store_->WriteGeneration() - before, 1u);

  EXPECT_EQ(one("SELECT status FROM metadata_queue WHERE id = ?", {job.id}), "completed");
  // The analysis job has to exist as soon as the call returns, because it is written together with
  // the completion and not by a later step.
  EXPECT_EQ(one("SELECT status || '|' || json_extract(request_json, '$.reason') FROM "
                "analysis_queue WHERE file_id = ?",
                {id}),
            "pending|metadata_complete");
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_streams WHERE file_id = ? AND source = 'local.header'",
                  {id}),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_entities WHERE file_id = ?", {id}), 1);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM provenance WHERE file_id = ? AND source = 'local.import'", {id}),
      1);
  EXPECT_EQ(one("SELECT scan_status FROM files WHERE id = ?", {id}), "scanned");
  EXPECT_EQ(count("SELECT COUNT(*) FROM meta WHERE key = 'hydrate_index_triggers_suspended'"), 0);

  // The fingerprint is made of the tags the same commit stored.
  auto meta = store_->catalog().musicAdmission().MusicFingerprintMetadataForFile(ctx_, id);
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->title, "Plain");
  EXPECT_GT(meta->durationMs, 0);
  // Recomputes the fingerprint from the sample hash and the tags now in the catalogue. It matches
  // only if the job took its tags after the import within the same transaction; read earlier, they
  // would have lacked the title and the length.
  auto sample = hashMusicFileSampleRevision(ctx_, *local_, job.request.file);
  ASSERT_TRUE(sample) << sample.error().message();
  EXPECT_EQ(one("SELECT fingerprint FROM music_file_fingerprints WHERE file_id = ?", {id}),
            buildMusicCheapFingerprint(*sample, job.request.file, *meta));
}

// The embedded cover is the job's work, not its batch's: the picture is in
// the cache before any batch that writes for the job starts, and the batch
// attaches that picture to the album.
TEST_F(MetadataJobTest, TheEmbeddedCoverIsCachedBeforeTheBatch) {
  const fs::path pictures = dir_ / "pictures";
  // Written by the batcher's thread, which outlives this body (the fixture
  // keeps the batcher until its tear-down): shared, and under a lock.
  struct Seen {
    std::mutex mu;
    std::vector<bool> cachedAtBatch;
  };
  // Shared with the hook by value, so the batcher's thread can still write to it after this test's
  // body has returned.
  auto seen = std::make_shared<Seen>();
  // The jobs borrow the batcher that is about to be replaced, so they have to go first and are
  // built again afterwards from the new pointer.
  jobs_.reset();
  batcher_ = std::make_unique<graph::MetadataWriteBatcher>(
      store_.get(), ctx_, graph::MetadataWriteOptions{.gather = [seen, pictures] {
        // The existence check comes first, because asking whether a missing folder is empty
        // throws.
        const bool cached = fs::exists(pictures) && !fs::is_empty(pictures);
        std::lock_guard<std::mutex> lock(seen->mu);
        seen->cachedAtBatch.push_back(cached);
      }});
  jobs_ = std::make_unique<MetadataJobs>(services());

  const std::string rel = "Artist One/Record/03 Song.flac";
  copyGenerated({rel});
  const std::string id = registerFiles("embedded_tags", {rel}).at(rel);
  auto claimed = store_->fileQueues().ClaimMetadataJobExcludingModes(ctx_, {});
  ASSERT_TRUE(claimed && *claimed);
  const base::Error err = jobs_->runMetadataJob(ctx_, (*claimed)->id, (*claimed)->request);
  ASSERT_FALSE(err) << err.message();

  std::vector<bool> cachedAtBatch;
  {
    // The batcher's thread may still be adding entries, so the list is copied under the lock and
    // checked outside it.
    std::lock_guard<std::mutex> lock(seen->mu);
    cachedAtBatch = seen->cachedAtBatch;
  }
  // Needed before the next check, which would hold for an empty list and so pass even if no batch
  // had run.
  ASSERT_FALSE(cachedAtBatch.empty());
  EXPECT_TRUE(std::all_of(cachedAtBatch.begin(), cachedAtBatch.end(), [](bool b) { return b; }));
  ASSERT_TRUE(fs::exists(pictures));
  std::vector<std::string> cached;
  for (const auto& e : fs::directory_iterator(pictures)) {
    cached.push_back(storage::FileURI(e.path().string()));
  }
  // One embedded picture gives one cache file. The query that follows goes from the file to its
  // track and on to the album, and expects the album's embedded artwork to be exactly that file.
  EXPECT_EQ(cached.size(), 1u);
  EXPECT_EQ(one("SELECT a.uri FROM artwork a JOIN file_entities fe ON fe.file_id = ? "
                "JOIN relationships r ON r.from_entity_id = fe.entity_id AND r.rel_type = 'music.on' "
                "WHERE a.entity_id = r.to_entity_id AND a.source = 'embedded'",
                {id}),
            cached.empty() ? "" : cached.front());
}

// The completion is the task's last write: when it fails (here as if a
// newer job had taken the file) the stream row, the import, the
// acceptance, the evidence and the fingerprint go with it, and the job is
// left running as it was, for the lane to leave to its successor.
// Every admitted track has a length once its job has run: the FLAC header's,
// else the tag reader's (every MP3, tagged or not, with or without a Xing
// header, and the formats the header check leaves to the probe, whose
// stream facts it keeps). A probe's measure stored later wins over the tag
// reader's.
TEST_F(MetadataJobTest, EveryTrackHasALengthAtImport) {
  struct Clip {
    std::string rel;
    std::string options;
    std::string source;  // of the stream that holds the length
    // How far the stored length may be from 1500 ms. The FLAC header counts samples, so its length
    // has to be exact. MP3 audio is stored in whole frames of about 26 ms at 44100 Hz, so encoder
    // padding makes it a little longer.
    int64_t slackMs;
  };
  const std::vector<Clip> clips = {
      {"Len/01 Xing.mp3", "-c:a libmp3lame -metadata title=Xing", "local.tags", 80},
      {"Len/02 Estimated.mp3", "-c:a libmp3lame -b:a 128k -write_xing 0 -metadata title=Cbr",
       "local.tags", 80},
      {"Len/03 Untagged.mp3", "-c:a libmp3lame -id3v2_version 0 -map_metadata -1", "local.tags",
       80},
      {"Len/04 Song.flac", "-metadata title=Flac", "local.header", 0},
      {"Len/05 Song.m4a", "-c:a aac -metadata title=Aac", "local.tags", 60},
  };
  fs::create_directories(lib_ / "Len");
  for (const auto& c : clips) {
    // The album option is added to every clip, the untagged one too; there it has no effect,
    // because an ID3v2 version of 0 makes ffmpeg write no such tag.
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1.5 " +
                            c.options + " -metadata album=Lengths '" + (lib_ / c.rel).string() +
                            "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  const auto ids = registerFiles();
  EXPECT_TRUE(runAll().empty());

  std::vector<std::string> tracks;
  for (const auto& c : clips) {
    SCOPED_TRACE(c.rel);
    const std::string fileId = ids.at(c.rel);
    const std::string audio = " FROM file_streams WHERE file_id = ? AND stream_type = 'audio'";
    // One row per file, also for the format that was probed: the tag reader's length joins the
    // stream facts already found instead of adding a second audio row. The codec check shows that
    // those facts are kept.
    ASSERT_EQ(count("SELECT COUNT(*)" + audio, {fileId}), 1);
    EXPECT_EQ(one("SELECT source || '|' || (codec <> '')" + audio, {fileId}), c.source + "|1");
    EXPECT_NEAR(count("SELECT duration_ms" + audio, {fileId}), 1500, c.slackMs);
    // Filled in the order of the clips, so tracks[1] further down is the estimated MP3.
    tracks.push_back(one("SELECT entity_id FROM file_entities WHERE file_id = ?", {fileId}));
  }
  auto lengths = store_->reads().ProbedDurationsSec(ctx_, tracks);
  ASSERT_TRUE(lengths) << lengths.error().message();
  ASSERT_EQ(lengths->size(), clips.size());
  for (const auto& track : tracks) EXPECT_NEAR(lengths->at(track), 1.5, 0.08) << track;

  // A later probe measures the estimated MP3 shorter: its length is taken.
  core::FileStream probed{
      .streamIndex = 0, .streamType = "audio", .codec = "mp3", .durationMs = 1250};
  // Stored under another source than the import's own row. The reader has to prefer this measure,
  // so the length drops from about 1.5 to 1.25 seconds.
  ASSERT_FALSE(store_->fileProbes().ReplaceFileStreams(ctx_, ids.at("Len/02 Estimated.mp3"),
                                                       "ffprobe", {probed}));
  lengths = store_->reads().ProbedDurationsSec(ctx_, tracks);
  ASSERT_TRUE(lengths) << lengths.error().message();
  EXPECT_DOUBLE_EQ(lengths->at(tracks[1]), 1.25);
}

// Lets every write of the job succeed and makes its completion fail, then checks table by table
// that nothing stayed behind. A write moved out of the job's transaction would show up here as a
// leftover row.
TEST_F(MetadataJobTest, AFailedCompletionRollsBackTheWholeJob) {
  const std::string rel = "Artist One/Record/03 Song.flac";
  copyGenerated({rel});
  const std::string id = registerFiles().at(rel);
  // An earlier rejection, which the acceptance would clear.
  rows("UPDATE files SET scan_status = 'error' WHERE id = ?", {id});
  // Has the shape that a stored rejection leaves. Together with the error status it makes an
  // acceptance visible: the acceptance clears both, so both have to be back after the rollback.
  rows(
      "INSERT INTO observations(id, subject_type, subject_id, namespace, key, value_type, "
      "text_value, source, analyzer_version, created_at) VALUES ('o1', 'file', ?, "
      "'local.validation', 'status', 'text', 'corrupt_file', 'ffprobe', '', "
      "'2024-01-01T00:00:00Z')",
      {id});
  const std::string request = one("SELECT request_json FROM metadata_queue");

  // The fault sits in a context that only the batcher gets. Claims and the test's own queries use
  // the fixture's context and are not affected.
  const base::Context failing =
      base::sqlite::WithStatementFault(ctx_, [](std::string_view sql) -> base::Error {
        // Matches the beginning of the statement's text, so the completing update has to keep this
        // wording for the fault to fire. Other statements on the same table pass.
        if (sql.starts_with("UPDATE metadata_queue SET status = 'completed'")) {
          return base::wrap(graph::kErrMetadataJobRevisionSuperseded, "complete");
        }
        return {};
      });
  jobs_.reset();
  batcher_ = std::make_unique<graph::MetadataWriteBatcher>(store_.get(), failing);
  jobs_ = std::make_unique<MetadataJobs>(services());
  auto run = runOne();
  ASSERT_TRUE(run);
  EXPECT_TRUE(base::Is(run->outcome, graph::kErrMetadataJobRevisionSuperseded))
      << run->outcome.message();
  EXPECT_EQ(evidence_.size(), 1u);  // the import ran and handed its evidence over

  EXPECT_EQ(count("SELECT COUNT(*) FROM file_streams WHERE file_id = ?", {id}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_entities"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relationships"), 0);
  // The status and the old observation are still those of the rejection, so the acceptance was
  // undone and not merely skipped.
  EXPECT_EQ(one("SELECT scan_status FROM files WHERE id = ?", {id}), "error");
  EXPECT_EQ(count("SELECT COUNT(*) FROM observations WHERE subject_id = ?", {id}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM provenance"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_tags"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM identity_claims"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_file_fingerprints"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_queue"), 0);
  EXPECT_EQ(one("SELECT status FROM metadata_queue WHERE id = ?", {run->jobId}), "running");
  // Storing the fingerprint also edits the queued request, so the request has to be back to its
  // earlier text; the retry would otherwise not ask for a fingerprint again.
  EXPECT_EQ(one("SELECT request_json FROM metadata_queue"), request);

  // The same job, due again with a sound completion, commits all of it.
  jobs_.reset();
  batcher_ = std::make_unique<graph::MetadataWriteBatcher>(store_.get(), ctx_);
  jobs_ = std::make_unique<MetadataJobs>(services());
  // The failed job is still \"running\" and would not be due, so it is put back by hand before it
  // is claimed again.
  rows("UPDATE metadata_queue SET status = 'pending' WHERE id = ?", {run->jobId});
  run = runOne();
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->outcome) << run->outcome.message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_streams WHERE file_id = ?", {id}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_entities WHERE file_id = ?", {id}), 1);
  EXPECT_EQ(one("SELECT scan_status FROM files WHERE id = ?", {id}), "scanned");
  EXPECT_EQ(count("SELECT COUNT(*) FROM observations WHERE subject_id = ? AND "
                  "namespace = 'local.validation'",
                  {id}),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_file_fingerprints"), 1);
  EXPECT_EQ(one("SELECT status FROM metadata_queue WHERE id = ?", {run->jobId}), "completed");
}

// A job of another mode has nothing to read or write: it only completes,
// with its file's analysis job.
TEST_F(MetadataJobTest, AJobOfAnotherModeOnlyCompletes) {
  auto films = store_->libraries().CreateLibrary(
      ctx_, core::Library{.name = "Films", .modeId = "movies", .type = "movies"});
  ASSERT_TRUE(films) << films.error().message();
  auto w = store_->scanWriters().BeginScanWrite(ctx_);
  ASSERT_TRUE(w);
  // The path does not exist, so an attempt to open or probe the film would make the job fail
  // instead of completing.
  const core::File film{.libraryId = films->id,
                        .uri = "file:///nowhere/film.mkv",
                        .path = "/nowhere/film.mkv",
                        .size = 10,
                        .extension = "mkv"};
  auto id = (*w)->UpsertFile(film);
  ASSERT_TRUE(id);
  ASSERT_FALSE((*w)->QueueMetadata(
      ctx_, {.modeId = "movies", .reason = "import", .file = film, .fileId = *id}));
  ASSERT_FALSE((*w)->Commit(ctx_));

  auto run = runOne();
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->outcome) << run->outcome.message();
  EXPECT_EQ(one("SELECT status FROM metadata_queue WHERE id = ?", {run->jobId}), "completed");
  EXPECT_EQ(one("SELECT mode_id || '|' || json_extract(request_json, '$.reason') FROM "
                "analysis_queue WHERE file_id = ?",
                {*id}),
            "movies|metadata_complete");
  EXPECT_EQ(probes_, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM observations"), 0);
}

TEST_F(MetadataJobTest, SecondRunChangesNothing) {
  copyGenerated(allGenerated());
  registerFiles();
  ASSERT_TRUE(runAll().empty());
  // Compares ids and not just names: an entity that was deleted and made anew would look the same
  // by name but break whatever refers to it. The relationships are compared by their ends, type
  // and role.
  const auto before = rows("SELECT id, type, canonical_name FROM entities ORDER BY id");
  const auto edgesBefore = rows(
      "SELECT from_entity_id, to_entity_id, rel_type, role FROM relationships ORDER BY 1,2,3,4");
  // Every job again, as when the files' metadata is read once more.
  rows("UPDATE metadata_queue SET status = 'pending' RETURNING id");
  EXPECT_TRUE(runAll().empty());
  EXPECT_EQ(rows("SELECT id, type, canonical_name FROM entities ORDER BY id"), before);
  EXPECT_EQ(rows("SELECT from_entity_id, to_entity_id, rel_type, role FROM relationships "
                 "ORDER BY 1,2,3,4"),
            edgesBefore);
}

// An identity upgrade of an unchanged admitted file keeps its validation and
// its stored tags: the m4a file, which needs a probe to be validated, is
// neither probed nor read again and keeps its track.
TEST_F(MetadataJobTest, IdentityUpgradeReusesValidationAndStoredTags) {
  const std::string rel = "Artist One/Record/04 Fourth.m4a";
  copyGenerated({rel});
  const auto ids = registerFiles();
  ASSERT_TRUE(runAll().empty());
  ASSERT_EQ(probes_, 1);
  const auto tracks = rows("SELECT entity_id FROM file_entities");

  // The request is built from the catalogue row itself, so URI and size agree. Neither side has a
  // content hash, as the first run asked only for a fingerprint, and the equal modification
  // seconds are what allow the reuse.
  auto row = store_->libraries().FileByID(ctx_, ids.at(rel));
  ASSERT_TRUE(row);
  core::ScanAnalysisRequest upgrade{
      .modeId = "music", .reason = "identity_upgrade", .file = *row, .fileId = ids.at(rel)};
  upgrade.file.id.clear();
  ASSERT_FALSE(store_->fileQueues().EnqueueMetadataJobs(ctx_, {upgrade}));
  fs::remove(lib_ / rel);  // a read of the file would now fail
  auto run = runOne();
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->outcome) << run->outcome.message();
  // Still the one probe of the first run. With the file gone, a job that read tags or took a hash
  // from it would have failed, so the title checked below comes from the stored tags.
  EXPECT_EQ(probes_, 1);
  EXPECT_EQ(rows("SELECT entity_id FROM file_entities"), tracks);
  EXPECT_EQ(one("SELECT json_extract(attrs,'$.title') FROM entities WHERE id = ?", {tracks[0]}),
            "Fourth");
}

// The library scan registers the files and finds the sidecar cover; the
// metadata jobs then import them.
TEST_F(MetadataJobTest, AfterALibraryScan) {
  copyGenerated(allGenerated());
  auto writer = store_->scanWriters().BeginScanWrite(ctx_);
  ASSERT_TRUE(writer);
  graph::ScanWriter& w = **writer;
  // Files, metadata jobs and analysis jobs go through the same writer, so one commit makes them
  // visible together. The callbacks refer to that writer and must not be called once it is gone.
  core::ScanContext scan{
      .library = library_,
      .storage = [&](std::string_view uri) { return resolver_.For(uri); },
      .sink = &w,
      .metadata = [&](const base::Context& c,
                      const core::ScanAnalysisRequest& r) { return w.QueueMetadata(c, r); },
      .analyze = [&](const base::Context& c,
                     const core::ScanAnalysisRequest& r) { return w.QueueAnalysis(c, r); },
  };
  auto mode = mode::music::NewMode();
  ASSERT_FALSE(mode->Scan(ctx_, scan));
  ASSERT_FALSE(w.Commit(ctx_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities"), 0);  // the scan only registers files

  const auto failed = runAll();
  for (const auto& f : failed) ADD_FAILURE() << f.jobId << ": " << f.outcome.message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE type = 'music.track'"), 10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE type = 'music.album'"), 4);
  EXPECT_EQ(rows("SELECT a.source FROM artwork a JOIN entities e ON e.id = a.entity_id "
                 "WHERE e.canonical_name = 'Artist One \u2014 Record' ORDER BY a.source"),
            (std::vector<std::string>{"embedded", "sidecar"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_queue"), 10);
}

TEST_F(MetadataJobTest, OtherModesAndEmptyRequestsDoNothing) {
  // No queue row has the id \"j1\". The calls still succeed, so completing a job that is not there
  // is not treated as an error.
  const core::ScanAnalysisRequest film{.modeId = "movies",
                                       .reason = "import",
                                       .file = {.uri = "file:///nowhere/film.mkv"},
                                       .fileId = "f1"};
  EXPECT_FALSE(jobs_->runMetadataJob(ctx_, "j1", film));
  const core::ScanAnalysisRequest noFile{.modeId = "music", .reason = "import"};
  EXPECT_FALSE(jobs_->runMetadataJob(ctx_, "j1", noFile));
  // Without any services the body has nowhere to write and answers success before it uses another
  // one.
  MetadataJobs noStore(MetadataJobServices{});
  EXPECT_FALSE(noStore.runMetadataJob(
      ctx_, "j1", core::ScanAnalysisRequest{.modeId = "music", .fileId = "f1"}));
  auto cancelled = base::WithCancel(ctx_);
  cancelled.cancel();
  // The same request succeeded above, so the context is looked at even for a job that has nothing
  // to do. Answering success instead would hide from the lane that it was stopped.
  EXPECT_TRUE(base::Is(jobs_->runMetadataJob(cancelled.ctx, "j1", film), base::kErrCanceled));
  EXPECT_EQ(probes_, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM observations"), 0);
}

// Broken files are stored as rejected (source "ffprobe", the file in
// "error", no track) and their jobs complete.
TEST_F(MetadataJobTest, BrokenFilesAreRejected) {
  // Four ways to be broken: two files the header check cannot decide, which go on to ffprobe, and
  // two it refuses by itself. The names end in known audio extensions, so the refusal rests on the
  // contents.
  writeAll(lib_ / "a/noise.mp3", std::string(4000, '\x5a'));
  // Twenty bytes hold the four-byte marker, the four-byte block header and only twelve of the 34
  // bytes of the STREAMINFO block, so the header is recognised but incomplete.
  writeAll(lib_ / "b/cut.flac",
           readAll(*root_ / "gen/Artist One/Record/03 Song.flac").substr(0, 20));
  writeAll(lib_ / "c/empty.flac", "");
  writeAll(lib_ / "d/noise.wav", std::string(3000, '\x11'));
  const auto ids = registerFiles();
  ASSERT_EQ(ids.size(), 4u);
  // No failures are expected even though every file is refused, because storing the rejection
  // completes the job.
  const auto failed = runAll();
  for (const auto& f : failed) ADD_FAILURE() << f.jobId << ": " << f.outcome.message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_queue WHERE status = 'completed'"), 4);

  struct Want {
    std::string rel, detail;  // empty: ffprobe's own words
  };
  const std::vector<Want> wants = {
      {"a/noise.mp3", ""},
      {"b/cut.flac", "invalid FLAC STREAMINFO block"},
      {"c/empty.flac", "audio file contains no complete stream header"},
      {"d/noise.wav", ""},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.rel);
    const std::string id = ids.at(w.rel);
    EXPECT_EQ(one("SELECT scan_status FROM files WHERE id = ?", {id}), "error");
    EXPECT_EQ(one("SELECT text_value || '|' || source FROM observations WHERE subject_id = ? "
                  "AND namespace = 'local.validation' AND key = 'status'",
                  {id}),
              "corrupt_file|ffprobe");
    const std::string detail =
        one("SELECT text_value FROM observations WHERE subject_id = ? AND key = 'detail'", {id});
    if (w.detail.empty()) {
      const std::string path = (lib_ / w.rel).string();
      // An entry exists only if ffprobe ran on this file and failed, so this also shows which way
      // the rejection was reached.
      ASSERT_TRUE(probeErrors_.count(path));
      EXPECT_FALSE(probeErrors_[path].empty());
      EXPECT_EQ(detail, probeErrors_[path]);
    } else {
      EXPECT_EQ(detail, w.detail);
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_file_fingerprints"), 0);
  EXPECT_EQ(probes_, 2);  // the MP3 after its undecided header check, and the WAV
}

// A missing tool or a failing disk says nothing about the audio. Both halves check that the error
// goes back for a retry and that the file is not marked as broken.
TEST_F(MetadataJobTest, ProbeUnavailableIsDegradable) {
  // A WAV file is validated by a probe and not by the header check, so the job cannot get past
  // this point without one.
  copyGenerated({"Path Artist/Path Album/01 - Wave Song.wav"});
  registerFiles();
  MetadataJobServices s = services();
  s.probe = nullptr;
  jobs_ = std::make_unique<MetadataJobs>(s);
  auto run = runOne();
  ASSERT_TRUE(run);
  EXPECT_TRUE(base::Is(run->outcome, kErrFFprobeUnavailableForValidation));
  EXPECT_EQ(run->outcome.message(), "ffprobe unavailable for local media validation");
  EXPECT_TRUE(degradableMetadataReadError(run->outcome));
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE scan_status = 'error'"), 0);

  // A probe that fails for a passing reason is returned for a retry.
  s = services();
  // This time the probe runs and fails with an I/O error, which names a passing condition. The
  // error has to come through unchanged, not turned into a rejection.
  s.probe = [](const base::Context&,
               const core::ScanAnalysisRequest&) -> base::Result<media::ProbeOutcome> {
    return media::mediaProbeError("x.wav: Input/output error");
  };
  jobs_ = std::make_unique<MetadataJobs>(s);
  // The first attempt left the job running, so it has to be made due again.
  rows("UPDATE metadata_queue SET status = 'pending' RETURNING id");
  run = runOne();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->outcome.message(), "x.wav: Input/output error");
  EXPECT_FALSE(IsMusicValidationRejection(run->outcome));
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE scan_status = 'error'"), 0);
}

// Two identical files scanned in turn: the second's fingerprint collides,
// its job takes its full hash, and the first gets a collision job that only
// takes its hash.
TEST_F(MetadataJobTest, FingerprintCollisionHashesBothFiles) {
  const std::string src = "Artist One/Record/03 Song.flac";
  copyGenerated({src});
  const auto first = registerFiles();
  ASSERT_TRUE(runAll().empty());
  // The first job asked only for the cheap fingerprint and met no other file with it, so no full
  // hash was taken.
  EXPECT_EQ(one("SELECT COALESCE(content_hash, '') FROM files"), "");

  fs::create_directories(lib_ / "Copy");
  fs::copy_file(lib_ / src, lib_ / "Copy/03 Song.flac");
  // Registers only the copy. Queueing the first file again would give it an ordinary job, and the
  // collision job expected for it further down could not be told apart.
  const auto both = registerFiles("embedded_tags", {"Copy/03 Song.flac"});
  auto run = runOne();
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->outcome) << run->outcome.message();
  const std::string digest = base::HexLower(base::Sha256(readAll(lib_ / src)));
  const std::string copyId = both.at("Copy/03 Song.flac");
  ASSERT_EQ(both.size(), 1u);
  const std::string firstId = first.at(src);
  // The copy's request did not ask for a hash; it was taken after the commit because the two
  // fingerprints agreed. Size, sampled bytes and tags are the same, so they had to.
  EXPECT_EQ(one("SELECT content_hash FROM files WHERE id = ?", {copyId}), digest);
  // Completed once its hash and the collision job were written.
  EXPECT_EQ(one("SELECT status FROM metadata_queue WHERE id = ?", {run->jobId}), "completed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_queue WHERE file_id = ?", {copyId}), 1);
  EXPECT_EQ(wakes_, 1);
  EXPECT_EQ(one("SELECT status || '|' || json_extract(request_json, '$.reason') || '|' || "
                "json_extract(request_json, '$.computeContentHash') FROM metadata_queue "
                "WHERE file_id = ?",
                {firstId}),
            "pending|content_hash_collision|1");

  // The collision job stores the first file's hash and ends there.
  const int64_t entities = count("SELECT COUNT(*) FROM entities");
  // Emptied so that the check after the next run speaks for the collision job alone, which must
  // not import the file again.
  evidence_.clear();
  run = runOne();
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->outcome) << run->outcome.message();
  EXPECT_EQ(one("SELECT content_hash FROM files WHERE id = ?", {firstId}), digest);
  EXPECT_TRUE(evidence_.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities"), entities);
  // The first file now has its hash and the copy had one already, so no further collision job is
  // queued. Without that the two files would keep sending each other back to the queue.
  EXPECT_FALSE(runOne());
  EXPECT_EQ(wakes_, 1);
}

// Storing the fingerprint clears the request's flag: a job that failed
// after it (here its collision enqueue) still asks for the other copy's hash
// when it is run again.
TEST_F(MetadataJobTest, ARetriedJobStillAsksForTheCollidingCopysHash) {
  const std::string src = "Artist One/Record/03 Song.flac";
  copyGenerated({src});
  const auto first = registerFiles();
  ASSERT_TRUE(runAll().empty());
  fs::create_directories(lib_ / "Copy");
  fs::copy_file(lib_ / src, lib_ / "Copy/03 Song.flac");
  const auto both = registerFiles("embedded_tags", {"Copy/03 Song.flac"});
  const std::string firstId = first.at(src);
  const std::string copyId = both.at("Copy/03 Song.flac");

  // Lets the copy's own writes through and refuses just the change that gives the first file its
  // collision job. The first file's completed row is reused for it, so the trigger has to watch
  // updates and not inserts.
  rows("CREATE TRIGGER refuse_collision BEFORE UPDATE ON metadata_queue "
       "WHEN json_extract(NEW.request_json, '$.reason') = 'content_hash_collision' "
       "BEGIN SELECT RAISE(ABORT, 'collision refused'); END");
  auto run = runOne();
  ASSERT_TRUE(run);
  EXPECT_NE(run->outcome.message().find("collision refused"), std::string::npos)
      << run->outcome.message();
  // The fingerprint was committed before the failure. From here on the queued request no longer
  // asks for one, so the retry has to find the collision through the stored fingerprint.
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_file_fingerprints WHERE file_id = ?", {copyId}), 1);
  // The committed import stays; the job is not completed and waits for its
  // retry.
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_entities WHERE file_id = ?", {copyId}), 1);
  EXPECT_EQ(one("SELECT status FROM metadata_queue WHERE id = ?", {run->jobId}), "running");
  // No analysis job yet: it comes with the completion, and a file whose collision is still open
  // must not count as done.
  EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_queue WHERE file_id = ?", {copyId}), 0);

  // The worker's retry: the same job, due again.
  rows("DROP TRIGGER refuse_collision");
  rows("UPDATE metadata_queue SET status = 'pending' WHERE id = ?", {run->jobId});
  run = runOne();
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->outcome) << run->outcome.message();
  EXPECT_EQ(one("SELECT status || '|' || json_extract(request_json, '$.reason') FROM "
                "metadata_queue WHERE file_id = ?",
                {firstId}),
            "pending|content_hash_collision");
  // This run is the first file's collision job; afterwards both copies hold the same digest and
  // can be recognised as duplicates.
  ASSERT_TRUE(runOne());
  const std::string digest = base::HexLower(base::Sha256(readAll(lib_ / src)));
  EXPECT_EQ(one("SELECT content_hash FROM files WHERE id = ?", {firstId}), digest);
  EXPECT_EQ(one("SELECT content_hash FROM files WHERE id = ?", {copyId}), digest);
}

// A content-hash backfill stores the hash taken while the file is spooled
// and ends before the tags are read.
TEST_F(MetadataJobTest, ContentHashBackfillStopsAfterTheHash) {
  const std::string rel = "Artist One/Record/01 First.mp3";
  copyGenerated({rel});
  SpoolSlot slot(SpoolOptions{.parentDir = dir_.string()});
  // Made now so that the test can look into the same spool the job uses.
  SpoolCache* spool = slot.ensureSpool();
  ASSERT_NE(spool, nullptr);
  MetadataJobServices s = services();
  s.spool = &slot;
  jobs_ = std::make_unique<MetadataJobs>(s);

  const auto ids = registerFiles("content_hash_backfill");
  // registerFiles does not ask for a full hash, so the flag is set in the queued request. Going
  // through json('true') stores a JSON boolean and not the text \"true\".
  rows(
      "UPDATE metadata_queue SET request_json = json_set(request_json, "
      "'$.computeContentHash', json('true')) RETURNING id");
  auto run = runOne();
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->outcome) << run->outcome.message();
  const std::string id = ids.at(rel);
  EXPECT_EQ(one("SELECT content_hash FROM files WHERE id = ?", {id}),
            base::HexLower(base::Sha256(readAll(lib_ / rel))));
  // The file had not been imported before, and this job does not do it either; a backfill adds the
  // hash and leaves the catalogue otherwise as it was.
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities"), 0);
  EXPECT_TRUE(evidence_.empty());
  auto row = store_->libraries().FileByID(ctx_, id);
  ASSERT_TRUE(row);
  // A lease that is found shows that the hash was taken while the file went through the spool and
  // that the spooled copy was kept. It is released before the spool's folder is removed.
  SpoolLease lease = spool->acquire(id, *row);
  EXPECT_TRUE(lease.found);
  if (lease.found) lease.release();
  (void)spool->removeFolder();
}

// A file whose tag reader fails (an Ogg file that starts with a Theora
// stream, which the tag reader does not know) but whose probe shows the
// Vorbis stream's tags is imported from the probe's tags.
TEST_F(MetadataJobTest, TagFallbackToTheProbe) {
  const fs::path p = lib_ / "Video First/track.ogg";
  fs::create_directories(p.parent_path());
  // The mapping puts the Theora video first and the audio second, which is what the tag reader
  // stumbles over. The tags are set on the audio stream alone, so they can be found only by going
  // through the streams.
  const std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc=size=32x32:rate=5:duration=0.4 "
      "-f lavfi -i sine=frequency=440:duration=0.4 -map 0 -map 1 -c:v libtheora -c:a libvorbis "
      "-metadata:s:a:0 title='Probe Song' -metadata:s:a:0 artist='Probe Artist' "
      "-metadata:s:a:0 album='Probe Album' '" +
      p.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const auto ids = registerFiles();
  auto run = runOne();
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->outcome) << run->outcome.message();
  EXPECT_EQ(probes_, 1);  // the validation's probe serves the fallback too
  EXPECT_EQ(rows("SELECT json_extract(attrs,'$.title') FROM entities WHERE type = 'music.track'"),
            std::vector<std::string>{"Probe Song"});
  EXPECT_EQ(names("music.album"), std::vector<std::string>{"Probe Artist \u2014 Probe Album"});
  // One event per fallback, not urgent, since the import went on. It names the file and carries
  // the tag reader's error, which would otherwise be lost because the job succeeds.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].kind, "metadata_tag_fallback");
  EXPECT_FALSE(events_[0].urgent);
  EXPECT_EQ(events_[0].fields.at("reason").as_string(), "primary_tag_parser");
  EXPECT_EQ(events_[0].fields.at("mode").as_string(), "music");
  EXPECT_EQ(events_[0].fields.at("file").as_string(), p.string());
  EXPECT_NE(
      std::string(events_[0].fields.at("error").as_string()).find("music tag extraction failed"),
      std::string::npos);
  EXPECT_EQ(one("SELECT scan_status FROM files WHERE id = ?", {ids.begin()->second}), "scanned");
}

// A scan that re-queues the file while its job runs supersedes the job: its
// next guarded write fails and nothing of it is written.
TEST_F(MetadataJobTest, RequeueSupersedesTheRunningJob) {
  // The WAV needs a probe, and so the hook in the probe service is sure to run between the claim
  // and the job's writes.
  copyGenerated({"Path Artist/Path Album/01 - Wave Song.wav"});
  const auto ids = registerFiles();
  // Queues the same file again with another reason, as a scan would that came by in the meantime.
  // The running job finds out only when it writes.
  onProbe_ = [&](const core::ScanAnalysisRequest& req) {
    core::ScanAnalysisRequest again = req;
    again.reason = "import";
    EXPECT_FALSE(store_->fileQueues().EnqueueMetadataJobs(ctx_, {again}));
  };
  auto run = runOne();
  ASSERT_TRUE(run);
  EXPECT_TRUE(base::Is(run->outcome, graph::kErrMetadataJobRevisionSuperseded))
      << run->outcome.message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_file_fingerprints"), 0);
  // The job was refused before its import, unlike a failed completion, where the evidence had
  // already been handed over.
  EXPECT_TRUE(evidence_.empty());
  // One queue row is left, waiting, with an id other than the old job's. The old job can therefore
  // no longer complete it, and the newer request gets its own run.
  EXPECT_EQ(one("SELECT status || '|' || (id <> ?) FROM metadata_queue", {run->jobId}),
            "pending|1");
}

}  // namespace
}  // namespace orvane::server
