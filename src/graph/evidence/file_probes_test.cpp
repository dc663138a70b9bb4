/*
 * Checks the media-probe store against a test database: rows go in through the public writes or
 * raw SQL, and come out through the public reads or direct column queries, which also show what is
 * stored as NULL. Stream, chapter and container rows need an existing file, so the fixture makes
 * "f1" before a test body runs. Tests that write under two sources show whether a replacement
 * leaves the neighbour's rows alone. Several tests change one row step by step and check it
 * between steps, so their statements cannot be reordered. Raw SQL sets up states directly, such as
 * JSON that does not parse or a job with a chosen status.
 */
#include "graph/evidence/file_probes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "graph/evidence/evidence.h"
#include "graph/queues.h"
#include "graph/reads_test_fixture.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

class FileProbesTest : public ReadsFixture {
 protected:
  void SetUp() override {
    ReadsFixture::SetUp();
    file("f1");
  }

  FileProbes& probes() { return store().fileProbes(); }

  // Leaves id, file and source unset. The replacement takes file and source from its arguments and
  // generates an id, but the job-bound upsert reads file and source from the stream, so tests of
  // it must set both.
  static core::FileStream stream(int64_t index, const std::string& type, const std::string& codec) {
    core::FileStream s;
    s.streamIndex = index;
    s.streamType = type;
    s.codec = codec;
    return s;
  }

  // "index:type:codec:source" of each stored stream of f1, in read order.
  std::vector<std::string> streamKeys() {
    auto got = probes().FileStreams(ctx(), "f1");
    // A fatal ASSERT needs a function returning void, so the failure is recorded here and the
    // early return below keeps the error result from being dereferenced.
    EXPECT_TRUE(got) << got.error().message();
    std::vector<std::string> out;
    if (!got) return out;
    for (const auto& s : *got) {
      // The source is part of the key because two sources may hold the same index, as
      // "0:audio:flac:ffprobe" and "0:audio:flac:local.header" do.
      out.push_back(std::to_string(s.streamIndex) + ":" + s.streamType + ":" + s.codec + ":" +
                    s.source);
    }
    return out;
  }

  // Writes the queue row directly so that a test can pick the status. The job belongs to f1, and
  // the job-bound upsert accepts it just for streams of that file.
  void metadataJob(const std::string& id, const std::string& status) {
    exec(
        "INSERT INTO metadata_queue(id,file_id,mode_id,request_json,status,created_at,updated_at)"
        " VALUES(?,'f1','music','{}',?,'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')",
        {id, status});
  }
};

TEST_F(FileProbesTest, StreamRoundTrip) {
  core::FileStream s = stream(0, "video", "h264");
  // The padding shows that a given id is kept but trimmed: it reads back as "s-given".
  s.id = "  s-given  ";
  s.fileId = "ignored";  // the arguments name the file and source
  s.source = "ignored";
  s.profile = "High";
  s.level = "41";
  s.language = "eng";
  s.title = "Main";
  s.disposition = base::RawJson{R"({"default":1})"};
  s.durationMs = 5000;
  s.width = 1920;
  s.height = 1080;
  s.frameRate = "24000/1001";
  s.pixelFormat = "yuv420p";
  s.colorMetadata = base::RawJson{R"({"space":"bt709"})"};
  s.rawJson = base::RawJson{R"({"index":0})"};
  core::FileStream audio = stream(1, "audio", "aac");
  audio.sampleRate = 48000;
  audio.channels = 2;
  audio.channelLayout = "stereo";
  audio.bitrate = 128000;
  ASSERT_FALSE(probes().ReplaceFileStreams(ctx(), "f1", "ffprobe", {s, audio}));

  auto got = probes().FileStreams(ctx(), "f1");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  // The expected value is the input with just the three members the write changes. A member set
  // above that gets lost on the way in or out therefore fails the whole-struct comparison.
  core::FileStream want = s;
  want.id = "s-given";
  want.fileId = "f1";
  want.source = "ffprobe";
  EXPECT_EQ((*got)[0], want);
  EXPECT_EQ((*got)[1].sampleRate, 48000);
  EXPECT_EQ((*got)[1].channelLayout, "stereo");
  // The audio stream came without an id, so the write made one of 32 characters.
  EXPECT_EQ((*got)[1].id.size(), 32u);
  // Blank texts are NULL, numbers always written, never NULL.
  EXPECT_EQ(one("SELECT profile,title,disposition,width,bit_depth FROM file_streams "
                "WHERE stream_index=1"),
            "NULL|NULL|NULL|0|0");
}

TEST_F(FileProbesTest, ReplacementIsPerSource) {
  ASSERT_FALSE(
      probes().ReplaceFileStreams(ctx(), "f1", "local.header", {stream(0, "audio", "flac")}));
  // Both sources now hold index 0 of the same file, which works because uniqueness covers file,
  // index and source together.
  ASSERT_FALSE(probes().ReplaceFileStreams(ctx(), "f1", "ffprobe",
                                           {stream(0, "audio", "mp3"), stream(1, "video", "png")}));
  // The second list is shorter than the first. Index 1 (png) must disappear, which an update of
  // matching rows alone would not achieve.
  ASSERT_FALSE(probes().ReplaceFileStreams(ctx(), "f1", "ffprobe", {stream(0, "audio", "flac")}));
  // With equal indexes the source decides the order, so "ffprobe" comes before "local.header".
  EXPECT_EQ(streamKeys(),
            (std::vector<std::string>{"0:audio:flac:ffprobe", "0:audio:flac:local.header"}));

  // An empty list only deletes that source's streams.
  ASSERT_FALSE(probes().ReplaceFileStreams(ctx(), "f1", "ffprobe", {}));
  EXPECT_EQ(streamKeys(), std::vector<std::string>{"0:audio:flac:local.header"});
}

TEST_F(FileProbesTest, FailedReplacementKeepsEarlierRows) {
  // This mp3 row is the witness for the failures below: a replacement that deleted it and then
  // failed without rolling back would leave the final key list without it.
  ASSERT_FALSE(probes().ReplaceFileStreams(ctx(), "f1", "ffprobe", {stream(0, "audio", "mp3")}));

  // The first stream with index 3 is accepted and the second collides with it, so the rollback has
  // to undo an insert as well as the delete.
  base::Error dup = probes().ReplaceFileStreams(
      ctx(), "f1", "ffprobe", {stream(3, "audio", "aac"), stream(3, "video", "h264")});
  EXPECT_TRUE(base::sqlite::IsUniqueConstraint(dup)) << dup.message();
  core::FileStream badJson = stream(4, "audio", "opus");
  badJson.disposition = base::RawJson{"{not json"};
  // An Error converts to true when it holds an error, so EXPECT_TRUE expects the write to fail.
  // Here the disposition cannot be encoded as JSON.
  EXPECT_TRUE(probes().ReplaceFileStreams(ctx(), "f1", "ffprobe", {badJson}));
  EXPECT_EQ(streamKeys(), std::vector<std::string>{"0:audio:mp3:ffprobe"});

  // A stream of a file that does not exist breaks the foreign key.
  EXPECT_TRUE(probes().ReplaceFileStreams(ctx(), "nope", "ffprobe", {stream(0, "audio", "mp3")}));

  // Two default chapters share one index and collide. The count of 0 proves that the first of them
  // did not stay behind.
  base::Error dupChapters = probes().ReplaceFileChapters(ctx(), "f1", "ffprobe", {{}, {}});
  EXPECT_TRUE(base::sqlite::IsUniqueConstraint(dupChapters)) << dupChapters.message();
  EXPECT_EQ(one("SELECT COUNT(*) FROM file_chapters"), "0");
}

TEST_F(FileProbesTest, StoredJsonThatNoLongerParsesReadsEmpty) {
  // Raw SQL is needed because the replacement refuses JSON that does not parse. The valid colour
  // column sits between two broken ones to show that each column is decoded on its own and one
  // failure does not empty the rest.
  exec(
      "INSERT INTO file_streams(id,file_id,stream_index,stream_type,disposition,color_metadata,"
      "raw_json,source) VALUES('s1','f1',0,'audio','{broken','{\"space\":\"bt709\"}','[1','x')");
  auto got = probes().FileStreams(ctx(), "f1");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_TRUE((*got)[0].disposition.empty());
  EXPECT_EQ((*got)[0].colorMetadata.text, R"({"space":"bt709"})");
  EXPECT_TRUE((*got)[0].rawJson.empty());
  EXPECT_EQ((*got)[0].durationMs, 0);  // NULL reads 0

  // An unknown file is a success with an empty list, not an error.
  auto none = probes().FileStreams(ctx(), "f-none");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Takes one job from completed to running and back to completed, trying the same stream in each
// state. Only the running state may change the table.
TEST_F(FileProbesTest, JobBoundUpsert) {
  core::FileStream s = stream(0, "audio", "flac");
  s.fileId = "f1";
  s.source = "local.header";
  s.sampleRate = 44100;

  metadataJob("done-job", "completed");
  base::Error stale = probes().UpsertFileStreamForMetadataJob(ctx(), "done-job", s);
  EXPECT_TRUE(base::Is(stale, kErrMetadataJobRevisionSuperseded)) << stale.message();
  EXPECT_EQ(stale.message(), "metadata job revision superseded");
  EXPECT_EQ(one("SELECT COUNT(*) FROM file_streams"), "0");

  exec("UPDATE metadata_queue SET status='running' WHERE id='done-job'");
  // Another job id is no proof while this one runs.
  EXPECT_TRUE(base::Is(probes().UpsertFileStreamForMetadataJob(ctx(), "old-job", s),
                       kErrMetadataJobRevisionSuperseded));
  ASSERT_FALSE(probes().UpsertFileStreamForMetadataJob(ctx(), "done-job", s));
  // Remembered because the stream carries no id of its own: the second upsert must update this row
  // and keep its id rather than store a fresh one.
  const std::string firstId = one("SELECT id FROM file_streams");
  s.sampleRate = 48000;
  // A blank codec must replace the stored "flac" with NULL. The update overwrites columns and does
  // not keep old values where the new ones are blank.
  s.codec = "";
  ASSERT_FALSE(probes().UpsertFileStreamForMetadataJob(ctx(), "done-job", s));
  EXPECT_EQ(rows("SELECT id,codec,sample_rate FROM file_streams"),
            std::vector<std::string>{firstId + "|NULL|48000"});

  // Superseded after the write: the stored stream stays as it was.
  exec("UPDATE metadata_queue SET status='completed' WHERE id='done-job'");
  // A value not used before, so a write that slipped through ahead of the refusal would show as
  // 96000 in place of 48000.
  s.sampleRate = 96000;
  EXPECT_TRUE(base::Is(probes().UpsertFileStreamForMetadataJob(ctx(), "done-job", s),
                       kErrMetadataJobRevisionSuperseded));
  EXPECT_EQ(one("SELECT sample_rate FROM file_streams"), "48000");

  // Nothing to write: no error even for a job that does not run.
  s.source = "  ";
  // The job is completed at this point and would be refused, so an answer without error proves
  // that the blank check comes before the job check.
  EXPECT_FALSE(probes().UpsertFileStreamForMetadataJob(ctx(), "done-job", s));
  s.source = "local.header";
  s.fileId = "";
  EXPECT_FALSE(probes().UpsertFileStreamForMetadataJob(ctx(), "done-job", s));
  EXPECT_EQ(one("SELECT COUNT(*) FROM file_streams"), "1");
}

TEST_F(FileProbesTest, PersistedLocalMediaTags) {
  // A null text or number pointer becomes SQL NULL. The ids are chosen so that id order (t0, t1,
  // t2, t3) differs from the expected container order (t2, t1, t0, t3).
  auto tag = [&](const std::string& id, const std::string& container, const std::string& key,
                 const char* text, const char* num) {
    exec(
        "INSERT INTO media_tags(id,subject_type,subject_id,container,key,value_text,value_num,"
        "source_file_id) VALUES(?,'file','f1',?,?,?,?,'f1')",
        {id, container, key, text ? base::sqlite::Arg(text) : base::sqlite::Arg(),
         num ? base::sqlite::Arg(std::stod(num)) : base::sqlite::Arg()});
  };
  tag("t3", "tag.normalized", "title", "Song", nullptr);
  tag("t1", "tag", "track", nullptr, "3");
  // The upper-case container must still count as a raw tag, so containers are matched without
  // regard to case.
  tag("t2", "TAG.RAW.id3", "TIT2", "Song", nullptr);
  tag("t4", "scan", "x", "skip", nullptr);
  // Starting with "tag." is not enough to be read: this container is none of the accepted ones and
  // must be left out, like "scan" above.
  tag("t5", "tag.credits", "producer", "skip", nullptr);
  tag("t0", "tag.musicbrainz", "musicbrainz_recordingid", "mb-1", nullptr);

  // Rows alone are not the mark of a stored batch.
  auto before = probes().PersistedLocalMediaTags(ctx(), "f1");
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_FALSE(before->found);
  EXPECT_TRUE(before->tags.empty());

  // The batch carries no tags. It only adds the provenance row, after which the rows inserted by
  // hand become visible to the read.
  EvidenceBatch b;
  b.provenance.source = "local.import";
  b.provenance.sourceKind = "local_tag";
  b.provenance.fileId = "f1";
  ASSERT_TRUE(store().evidence().PersistEvidenceBatch(ctx(), b));

  // The padded id has to be trimmed before the lookup, or nothing would be found.
  auto got = probes().PersistedLocalMediaTags(ctx(), " f1 ");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->found);
  std::vector<std::string> keys;
  for (const auto& t : got->tags) {
    EXPECT_EQ(t.subjectType, "file");
    EXPECT_EQ(t.subjectId, "f1");
    EXPECT_EQ(t.sourceFileId, "f1");
    // The stored rows do have ids; the read leaves the member empty on purpose, as it does with
    // the provenance id.
    EXPECT_TRUE(t.id.empty());
    EXPECT_TRUE(t.provenanceId.empty());
    // The number is appended only when present, cut to an integer so that 3.0 prints as "#3".
    keys.push_back(t.container + "/" + t.key + "=" + t.valueText +
                   (t.valueNum ? "#" + std::to_string(static_cast<int>(*t.valueNum)) : ""));
  }
  // SQLite orders upper case before lower case.
  EXPECT_EQ(keys, (std::vector<std::string>{"TAG.RAW.id3/TIT2=Song", "tag/track=#3",
                                            "tag.musicbrainz/musicbrainz_recordingid=mb-1",
                                            "tag.normalized/title=Song"}));

  // A batch with no tags still counts as found.
  file("f2");
  b.provenance.fileId = "f2";
  ASSERT_TRUE(store().evidence().PersistEvidenceBatch(ctx(), b));
  auto empty = probes().PersistedLocalMediaTags(ctx(), "f2");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->found);
  EXPECT_TRUE(empty->tags.empty());

  auto blank = probes().PersistedLocalMediaTags(ctx(), "  ");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->found);
}

TEST_F(FileProbesTest, MediaInfoAndDuration) {
  struct Case {
    std::string name;
    int64_t ms;
    double want;
  };
  // Milliseconds become seconds, so 1500 reads as 1.5. A negative value reads as 0, not as -0.005.
  const std::vector<Case> cases = {
      {"zero", 0, 0}, {"negative", -5, 0}, {"one and a half", 1500, 1.5}, {"long", 7200000, 7200}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_FALSE(
        probes().ReplaceFileMediaInfo(ctx(), "f1", "ffprobe", tc.ms, 0, "matroska,webm", ""));
    auto got = probes().FileMediaDuration(ctx(), "f1");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, tc.want);
  }
  // Four writes leave one row with the values of the last case, so each write replaced the one
  // before. The blank provenance id is stored as NULL.
  EXPECT_EQ(rows("SELECT duration_ms,container,bitrate,source,provenance_id FROM file_media_info"),
            std::vector<std::string>{"7200000|matroska,webm|0|ffprobe|NULL"});
  // Trimmed fraction, unlike the fixed nine digits of other evidence.
  const std::string probedAt = one("SELECT probed_at FROM file_media_info");
  auto parsed = base::ParseRFC3339(probedAt);
  EXPECT_TRUE(parsed) << probedAt;
  // Formatting the parsed time again gives the same text only if the stored text already had the
  // trimmed form.
  EXPECT_EQ(probedAt, base::FormatTrimmedTime(*parsed));

  // Unlike streams and chapters, the container row is one per file whatever the source: "other"
  // takes the place of the "ffprobe" row. A container of blanks is stored as NULL.
  ASSERT_FALSE(probes().ReplaceFileMediaInfo(ctx(), "f1", "other", 10, 5, " ", ""));
  EXPECT_EQ(one("SELECT duration_ms,container,bitrate,source FROM file_media_info"),
            "10|NULL|5|other");
  exec("UPDATE file_media_info SET duration_ms=NULL");
  EXPECT_EQ(*probes().FileMediaDuration(ctx(), "f1"), 0);
  auto missing = probes().FileMediaDuration(ctx(), "nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0);
  // Reading an unknown file gives 0, but writing one breaks the foreign key and must fail.
  EXPECT_TRUE(probes().ReplaceFileMediaInfo(ctx(), "nope", "ffprobe", 1, 0, "", ""));
}

TEST_F(FileProbesTest, ChaptersReplacedAndOrdered) {
  auto chapter = [](int64_t index, int64_t start, const std::string& title) {
    core::FileChapter c;
    c.chapterIndex = index;
    c.startMs = start;
    c.title = title;
    return c;
  };
  // Index 9 is not in the later list, so it must be gone after the second "ffprobe" replacement,
  // while the "manual" chapter stays.
  ASSERT_FALSE(probes().ReplaceFileChapters(ctx(), "f1", "ffprobe", {chapter(9, 0, "old")}));
  ASSERT_FALSE(probes().ReplaceFileChapters(ctx(), "f1", "manual", {chapter(0, 500, "manual")}));
  core::FileChapter withAttrs = chapter(1, 1000, "Two");
  withAttrs.attrs = base::RawJson{R"({"title":"Two"})"};
  withAttrs.endMs = 2000;
  withAttrs.lang = "eng";
  // Passed out of order on purpose. The read sorts by start first, which puts "manual" at 500
  // between the others, and then by index, which settles the tie at 1000.
  ASSERT_FALSE(probes().ReplaceFileChapters(ctx(), "f1", "ffprobe",
                                            {withAttrs, chapter(0, 0, " "), chapter(2, 1000, "")}));
  auto got = probes().FileChapters(ctx(), "f1");
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> keys;
  for (const auto& c : *got) {
    keys.push_back(std::to_string(c.chapterIndex) + "@" + std::to_string(c.startMs) + ":" +
                   c.source + ":" + c.title);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"0@0:ffprobe:", "0@500:manual:manual",
                                            "1@1000:ffprobe:Two", "2@1000:ffprobe:"}));
  // Position 2 is the chapter that was passed first, moved there by the sorting.
  EXPECT_EQ((*got)[2].attrs.text, R"({"title":"Two"})");
  EXPECT_EQ((*got)[2].endMs, 2000);
  EXPECT_EQ((*got)[2].lang, "eng");
  EXPECT_EQ((*got)[2].fileId, "f1");
  EXPECT_EQ(one("SELECT title IS NULL FROM file_chapters WHERE chapter_index=0 AND "
                "source='ffprobe'"),
            "1");
}

TEST_F(FileProbesTest, WaveformPeaksForEntity) {
  entity("t1", "music.track", "Song");
  // A null blob pointer stores NULL. The sample count is not among the inserted columns, which is
  // why it reads back as 0 below.
  auto wave = [&](const std::string& id, int64_t resolution, const std::string& version,
                  const char* blob) {
    exec(
        "INSERT INTO waveform_peaks(id,file_id,entity_id,resolution,channels,format,blob,"
        "analyzer_version) VALUES(?,'f1','t1',?,1,'u8',?,?)",
        {id, resolution, blob ? base::sqlite::Arg(base::sqlite::Blob{blob}) : base::sqlite::Arg(),
         version});
  };
  auto read = [&] {
    auto got = probes().WaveformPeaksForEntity(ctx(), "t1");
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : FileProbes::WaveformRead{};
  };

  EXPECT_FALSE(read().found);
  // Version 1 has by far the finest resolution, 4000, yet loses to version 2 with 100: the version
  // is compared before the resolution.
  wave("v1-fine", 4000, "1", "abc");
  wave("v2-coarse", 100, "2", "ab");
  EXPECT_EQ(read().peaks.id, "v2-coarse");
  // Within version 2 the larger number is the finer one, so 800 now wins over 100.
  wave("v2-fine", 800, "2", "abcd");
  FileProbes::WaveformRead best = read();
  EXPECT_TRUE(best.found);
  EXPECT_EQ(best.peaks.id, "v2-fine");
  EXPECT_EQ(best.peaks.blob, "abcd");
  EXPECT_EQ(best.peaks.fileId, "f1");
  EXPECT_EQ(best.peaks.sampleCount, 0);

  // The newest row without peaks is answered, but not as found.
  wave("v3-empty", 100, "3", nullptr);
  // The read does not fall back to version 2, whose rows still have peaks: the newest version
  // decides even when its blob is NULL.
  FileProbes::WaveformRead empty = read();
  EXPECT_EQ(empty.peaks.id, "v3-empty");
  EXPECT_FALSE(empty.found);

  auto blank = probes().WaveformPeaksForEntity(ctx(), " ");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->found);
  EXPECT_TRUE(blank->peaks.id.empty());
}

}  // namespace
}  // namespace orvane::graph
