// The audio evidence of a music file's tracks: stored whole while the file
// is admitted and its tracks linked, refused whole otherwise, and replaced
// in place by a later analysis.
#include "graph/evidence/audio_evidence.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "graph/catalog/music_admission_test_fixture.h"
#include "graph/evidence/evidence.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;

// Runs the write against a real store and reads the tables back with SQL. Each test starts with
// file f1 linked to tracks t1 and t2.
class AudioEvidenceTest : public MusicAdmissionFixture {
 public:
  // One figure for each table the write touches, so that a single comparison shows whether
  // anything was stored. It is public because PrintTo, outside the class, takes it as a parameter.
  struct rowCounts {
    int64_t provenance, observations, vectors, waveforms;
    friend bool operator==(const rowCounts&, const rowCounts&) = default;
  };

 protected:
  // The base fixture has to be set up first, since the rows added here go into its store. Two
  // tracks on one file let a test store two batches that share the file's status.
  void SetUp() override {
    MusicAdmissionFixture::SetUp();
    addFile("f1");
    addTrack("t1", "One");
    addTrack("t2", "Two");
    link("f1", "t1");
    link("f1", "t2");
  }

  // The value type follows from num: with a number given it is "number", without one it is "text".
  // The namespace is the one whose status and error are copied to the file.
  static core::Observation obs(const std::string& subjectType, const std::string& subject,
                               const std::string& key, const std::string& text,
                               std::optional<double> num = std::nullopt) {
    return core::Observation{.subjectType = subjectType,
                             .subjectId = subject,
                             .namespace_ = "local.audio",
                             .key = key,
                             .valueType = num ? "number" : "text",
                             .numValue = num,
                             .textValue = text,
                             .source = "local.audio",
                             .analyzerVersion = "local-audio-dsp/v1"};
  }
  // The blob's length is given explicitly because the literal begins with NUL bytes and would
  // otherwise end at once. The dimension is the size divided by 4, so the default four bytes give
  // 1. Space, id and creation time stay unset for the write to fill in.
  static core::FeatureVector vec(const std::string& track, double norm = 1.5,
                                 const std::string& blob = std::string("\0\0\x80?", 4)) {
    return core::FeatureVector{.subjectType = "entity",
                               .subjectId = track,
                               .model = "local-audio-dsp",
                               .modelVersion = "v1",
                               .dim = static_cast<int64_t>(blob.size() / 4),
                               .vectorBlob = blob,
                               .norm = norm};
  }
  // Leaves the id and provenance unset, so the write has to supply both.
  static core::WaveformPeaks wave(const std::string& entity, const std::string& blob = "peaks") {
    return core::WaveformPeaks{.entityId = entity,
                               .resolution = 240,
                               .channels = 1,
                               .sampleCount = 480,
                               .durationMs = 181000,
                               .format = "u8-minmax",
                               .blob = blob,
                               .analyzerVersion = "local-audio-dsp/v1"};
  }
  // One analysis of the track as the analyser hands it over.
  static MusicAudioEvidence analysis(const std::string& track, const std::string& status = "ok") {
    // Gives two observations, bpm and status. Stored once, they make three rows, because the
    // status is also copied to the file.
    MusicAudioEvidence e;
    e.provenance = ProvenanceRecord{.source = "local.audio",
                                    .sourceKind = "audio_feature",
                                    .analyzer = "local-audio-dsp",
                                    .analyzerVersion = "local-audio-dsp/v1"};
    e.observations = {obs("entity", track, "bpm", "", 120.054),
                      obs("entity", track, "status", status)};
    e.vector = vec(track);
    e.waveform = wave(track);
    return e;
  }

  base::Result<bool> persist(const std::string& file, MusicAudioEvidence e) {
    return store_->evidence().PersistMusicAudioEvidenceIfAdmitted(bg(), file, std::move(e));
  }
  // An error is reported as a test failure and then read as false. Tests that expect an error call
  // persist or the store directly.
  bool written(const std::string& file, MusicAudioEvidence e) {
    auto got = persist(file, std::move(e));
    EXPECT_TRUE(got) << got.error().message();
    return got && *got;
  }

  rowCounts counts() {
    return {count("SELECT COUNT(*) FROM provenance"), count("SELECT COUNT(*) FROM observations"),
            count("SELECT COUNT(*) FROM feature_vectors"),
            count("SELECT COUNT(*) FROM waveform_peaks")};
  }
  std::string obsText(const std::string& subjectType, const std::string& subject,
                      const std::string& key) {
    return text(
               "SELECT text_value FROM observations WHERE subject_type=? AND subject_id=? AND "
               "namespace='local.audio' AND key=?",
               {subjectType, subject, key})
        .value_or("<none>");
  }
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of the fixture.
// Failed comparisons then name the table whose count is off.
void PrintTo(const AudioEvidenceTest::rowCounts& c, std::ostream* os) {
  *os << "{provenance " << c.provenance << ", observations " << c.observations << ", vectors "
      << c.vectors << ", waveforms " << c.waveforms << "}";
}

TEST_F(AudioEvidenceTest, AdmittedFileStoresProvenanceObservationsVectorAndWaveform) {
  // The padding around the id checks the trimming: the rows read below must hold "f1" without
  // spaces.
  ASSERT_TRUE(written("  f1 ", analysis("t1")));

  const std::string p = text("SELECT id FROM provenance").value_or("");
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(text("SELECT file_id||'|'||source||'|'||source_kind||'|'||analyzer||'|'||"
                 "analyzer_version FROM provenance"),
            "f1|local.audio|audio_feature|local-audio-dsp|local-audio-dsp/v1");

  // The track's observations, linked to the provenance; the status also on
  // the file, with the same key, value, source and version under its own id.
  EXPECT_EQ(count("SELECT COUNT(*) FROM observations WHERE subject_type='entity' AND "
                  "subject_id='t1' AND provenance_id=?",
                  {p}),
            2);
  // The value is multiplied by 1000 so that the fraction survives an integer comparison: 120.054
  // becomes 120054.
  EXPECT_EQ(count("SELECT num_value*1000 FROM observations WHERE subject_id='t1' AND key='bpm'"),
            120054);
  EXPECT_EQ(text("SELECT namespace||'|'||key||'|'||text_value||'|'||source||'|'||"
                 "analyzer_version||'|'||provenance_id FROM observations "
                 "WHERE subject_type='file' AND subject_id='f1'"),
            "local.audio|status|ok|local.audio|local-audio-dsp/v1|" + p);
  // The track's status and the file's copy are two rows and must not share an id.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT id) FROM observations WHERE key='status'"), 2);
  // Only status and error are copied, so the tempo stays on the track alone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM observations WHERE subject_type='file' AND key='bpm'"), 0);

  // The vector under the space its model gives, created now, linked.
  EXPECT_EQ(text("SELECT subject_type||'|'||subject_id||'|'||space||'|'||model||'|'||"
                 "model_version||'|'||dim||'|'||norm||'|'||hex(vector_blob)||'|'||"
                 "(quantized_blob IS NULL)||'|'||provenance_id FROM feature_vectors"),
            "entity|t1|audio|local-audio-dsp|v1|1|1.5|0000803F|1|" + p);
  const std::string created = text("SELECT created_at FROM feature_vectors").value_or("");
  // Compares the length with a sample that has nine fraction digits, 30 characters in all, since
  // the time itself is the current one and cannot be predicted.
  EXPECT_EQ(created.size(), std::string("2026-01-01T00:00:00.000000000Z").size()) << created;
  EXPECT_TRUE(base::ParseRFC3339(created)) << created;

  EXPECT_EQ(text("SELECT file_id||'|'||entity_id||'|'||resolution||'|'||channels||'|'||"
                 "sample_count||'|'||duration_ms||'|'||format||'|'||CAST(blob AS TEXT)||'|'||"
                 "analyzer_version||'|'||provenance_id FROM waveform_peaks"),
            "f1|t1|240|1|480|181000|u8-minmax|peaks|local-audio-dsp/v1|" + p);
}

// Each case breaks one condition of the admission test and expects a plain false, with no error
// and no new row in any of the four tables.
TEST_F(AudioEvidenceTest, RefusedEvidenceStoresNothingAtAll) {
  addFile("f-film", 1000, "2024-05-01T10:20:30Z", "films");
  addFile("f-pending", 1000, "2024-05-01T10:20:30Z", "music", "pending");
  addTrack("t-film", "Film track");
  link("f-film", "t-film");
  addTrack("t-elsewhere", "Elsewhere");
  // An album linked to f1 shows that a link alone is not enough; the entity must also be a music
  // track.
  addTrack("al", "Album", "music.album");
  link("f1", "al");

  // Each of these variants starts from valid evidence for t1 and spoils one part. That t1 itself
  // would pass shows that one bad track refuses everything.
  MusicAudioEvidence unlinkedObservation = analysis("t1");
  unlinkedObservation.observations.push_back(obs("entity", "t-elsewhere", "bpm", "", 90));
  MusicAudioEvidence unlinkedVector = analysis("t1");
  unlinkedVector.vector = vec("t-elsewhere");
  MusicAudioEvidence unlinkedWaveform = analysis("t1");
  unlinkedWaveform.waveform = wave("t-elsewhere");
  MusicAudioEvidence notATrack = analysis("t1");
  notATrack.observations.push_back(obs("entity", "al", "status", "ok"));
  // Names no entity, so the link check is skipped and the refusal can only come from the file's
  // "pending" status.
  MusicAudioEvidence fileOnly;
  fileOnly.observations = {obs("file", "f-pending", "status", "ok")};

  const struct {
    std::string name, file;
    MusicAudioEvidence evidence;
  } cases[] = {
      {"file that does not exist", "nope", analysis("t1")},
      {"file of a film library", "f-film", analysis("t-film")},
      {"file not admitted yet", "f-pending", fileOnly},
      {"observation of a track not linked to the file", "f1", unlinkedObservation},
      {"vector of a track not linked to the file", "f1", unlinkedVector},
      {"waveform of a track not linked to the file", "f1", unlinkedWaveform},
      {"linked entity that is no track", "f1", notATrack},
  };
  // Taken after the setup above, so the fixture's own rows do not count as a change.
  const rowCounts before = counts();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = persist(c.file, c.evidence);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(*got);
    EXPECT_EQ(counts(), before);
  }
  // A blank file id is answered before any transaction starts, and reads as a refusal in the same
  // way.
  auto blank = persist("   ", analysis("t1"));
  ASSERT_TRUE(blank) << blank.error().message();
  EXPECT_FALSE(*blank);
  EXPECT_EQ(counts(), before);
}

// Covers a file that is rejected while its analysis is still running: the admission test belongs
// to the write itself, so the late result is refused.
TEST_F(AudioEvidenceTest, FileRejectedDuringTheAnalysisGetsNothing) {
  auto report = admission().RejectMusicFileAdmission(
      bg(), MusicFileRejection{.fileId = "f1", .status = "no_audio", .source = "ffprobe"});
  ASSERT_TRUE(report) << report.error().message();
  // Counted after the rejection, so whatever the rejection stores is left out of the comparison.
  const rowCounts before = counts();

  EXPECT_FALSE(written("f1", analysis("t1")));
  EXPECT_EQ(counts(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM observations WHERE namespace='local.audio'"), 0);
}

TEST_F(AudioEvidenceTest, EmptyEvidenceIsTrueWithoutTouchingTheCatalogue) {
  int statements = 0;
  // The hook sees each statement run under this context. It counts them and returns no error, so
  // it observes without disturbing the call.
  const base::Context watched = sql::WithStatementFault(bg(), [&](std::string_view) {
    ++statements;
    return base::Error();
  });
  // The answer is true even for "nope", which does not exist, because empty evidence is settled
  // before the file is looked up.
  for (const std::string file : {"f1", "nope"}) {
    SCOPED_TRACE(file);
    MusicAudioEvidence empty;
    // A filled provenance does not make the evidence non-empty; only observations, a vector or a
    // waveform do.
    empty.provenance.source = "local.audio";
    auto got = store_->evidence().PersistMusicAudioEvidenceIfAdmitted(watched, file, empty);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got);
  }
  EXPECT_EQ(statements, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM provenance"), 0);
}

// With no entity subject there is no track to check, so the file's own admission is enough.
TEST_F(AudioEvidenceTest, FileOnlyObservationsOfAnAdmittedFileAreWritten) {
  MusicAudioEvidence e;
  e.observations = {obs("file", "f1", "status", "decode_error"),
                    obs("file", "f1", "error", "no audio samples decoded")};
  ASSERT_TRUE(written("f1", e));
  EXPECT_EQ(obsText("file", "f1", "status"), "decode_error");
  EXPECT_EQ(obsText("file", "f1", "error"), "no audio samples decoded");
  // Observations of the file are not copied again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM observations"), 2);
}

// A failed analysis is followed by a good one for the same track. Both the track's status and the
// file's copy must change in place and not pile up.
TEST_F(AudioEvidenceTest, LaterAnalysisOverwritesTheStatusOnTheTrackAndTheFile) {
  MusicAudioEvidence failed = analysis("t1", "decode_error");
  failed.observations.push_back(obs("entity", "t1", "error", "no audio samples decoded"));
  // A failed decode yields neither, so this also stores a batch of observations alone.
  failed.vector.reset();
  failed.waveform.reset();
  ASSERT_TRUE(written("f1", failed));
  EXPECT_EQ(obsText("file", "f1", "status"), "decode_error");
  EXPECT_EQ(obsText("file", "f1", "error"), "no audio samples decoded");
  const std::string trackStatusId =
      text("SELECT id FROM observations WHERE subject_type='entity' AND key='status'").value_or("");

  ASSERT_TRUE(written("f1", analysis("t1", "ok")));
  EXPECT_EQ(obsText("entity", "t1", "status"), "ok");
  EXPECT_EQ(obsText("file", "f1", "status"), "ok");
  EXPECT_EQ(count("SELECT COUNT(*) FROM observations WHERE key='status'"), 2);
  // The unchanged id proves that the row was updated, not deleted and inserted again.
  EXPECT_EQ(text("SELECT id FROM observations WHERE subject_type='entity' AND key='status'"),
            trackStatusId);
  // The new provenance owns the replaced rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM provenance"), 2);
  // The join counts the status rows that point to the newest provenance record. Both the track's
  // row and the file's copy must, which gives 2.
  EXPECT_EQ(count("SELECT COUNT(*) FROM observations o JOIN provenance p ON "
                  "p.id=o.provenance_id WHERE o.key='status' AND p.created_at=(SELECT "
                  "MAX(created_at) FROM provenance)"),
            2);
}

TEST_F(AudioEvidenceTest, SecondAnalysisReplacesVectorAndWaveformInPlace) {
  MusicAudioEvidence first = analysis("t1");
  // Zero stands for no norm and must be stored as NULL, which the count below checks.
  first.vector->norm = 0;
  first.vector->id = "vec-first";
  ASSERT_TRUE(written("f1", first));
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_vectors WHERE norm IS NULL"), 1);
  // This id was made by the write, as the waveform had none; the second analysis must leave it as
  // it is.
  const std::string waveId = text("SELECT id FROM waveform_peaks").value_or("");

  MusicAudioEvidence second = analysis("t1");
  // Eight bytes give a dimension of 2, so the dimension, norm and blob all differ from the first
  // analysis and a column missing from the update would show.
  second.vector = vec("t1", 2.5, std::string("\0\0\0@\0\0\x80?", 8));
  second.vector->id = "vec-second";
  // A given space of the same meaning names the same row.
  second.vector->space = " AUDIO ";
  // A creation time that is given must be stored as it is. The far-off date cannot be mistaken for
  // the current time.
  second.vector->createdAt = *base::ParseRFC3339("2030-01-02T03:04:05.123456789Z");
  second.waveform = wave("t1", "peaks2");
  second.waveform->channels = 2;
  ASSERT_TRUE(written("f1", second));

  // The second write's provenance is the most recent one, and both replaced rows must now refer to
  // it.
  const std::string p2 =
      text("SELECT id FROM provenance ORDER BY created_at DESC LIMIT 1").value_or("");
  EXPECT_EQ(text("SELECT id||'|'||space||'|'||dim||'|'||norm||'|'||hex(vector_blob)||'|'||"
                 "created_at||'|'||provenance_id FROM feature_vectors"),
            "vec-first|audio|2|2.5|000000400000803F|2030-01-02T03:04:05.123456789Z|" + p2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_vectors"), 1);
  EXPECT_EQ(text("SELECT id||'|'||channels||'|'||CAST(blob AS TEXT)||'|'||provenance_id "
                 "FROM waveform_peaks"),
            waveId + "|2|peaks2|" + p2);
}

// Sends a blank entity twice. Since NULLs do not conflict in the unique key, the upsert alone
// would leave two rows; the update that runs first keeps it at one, under the same id.
TEST_F(AudioEvidenceTest, FileWaveformWithoutEntityIsReplacedInPlace) {
  MusicAudioEvidence e;
  e.waveform = wave("  ");
  ASSERT_TRUE(written("f1", e));
  const std::string id = text("SELECT id FROM waveform_peaks WHERE entity_id IS NULL").value_or("");
  ASSERT_FALSE(id.empty());
  e.waveform->blob = "again";
  ASSERT_TRUE(written("f1", e));
  EXPECT_EQ(text("SELECT id||'|'||CAST(blob AS TEXT) FROM waveform_peaks"), id + "|again");
  EXPECT_EQ(count("SELECT COUNT(*) FROM waveform_peaks"), 1);
}

TEST_F(AudioEvidenceTest, FailedStatementRollsTheWholeWriteBack) {
  // The waveform insert is the last statement of a batch, so the provenance, observations and
  // vector have already been written when it fails. Equal counts afterwards show that they were
  // undone.
  const base::Context faulty = sql::WithStatementFault(bg(), [](std::string_view q) {
    if (q.find("INSERT INTO waveform_peaks") != std::string_view::npos) {
      return base::Error::New("disk on fire");
    }
    return base::Error();
  });
  const rowCounts before = counts();
  auto got = store_->evidence().PersistMusicAudioEvidenceIfAdmitted(faulty, "f1", analysis("t1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "disk on fire");
  EXPECT_EQ(counts(), before);
}

TEST_F(AudioEvidenceTest, TheBatchesOfAFileStandOrFallTogether) {
  // Calls the transaction-level function directly, as a caller with its own transaction would, and
  // opens a new transaction for each list. A refusal comes back as false, whereas an error fails
  // the test.
  auto run = [&](const std::vector<MusicAudioEvidence>& batches) {
    bool out = false;
    base::Error err = store_->RunExclusiveWriteTx(bg(), [&](sql::Tx& tx) {
      auto got = persistMusicAudioEvidenceTx(bg(), tx, "f1", batches);
      if (!got) return got.error();
      out = *got;
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
    return out;
  };
  addTrack("t3", "Three");  // not linked to f1

  // One track of the list is no longer linked: the others are refused too.
  const rowCounts before = counts();
  // The tracks of the list are t1 and t3 and only one is linked, so the count is 1 against 2.
  EXPECT_FALSE(run({analysis("t1"), MusicAudioEvidence{}, analysis("t3")}));
  EXPECT_EQ(counts(), before);

  // Empty batches are skipped; each other batch gets its own provenance.
  // The file keeps one status, the later track's.
  EXPECT_TRUE(run({analysis("t1"), MusicAudioEvidence{}, analysis("t2", "pcm_approx")}));
  // Each analysis stores two observations, which makes four. The file's status adds one more,
  // because the second batch overwrites the copy made by the first.
  EXPECT_EQ(counts(),
            (rowCounts{.provenance = 2, .observations = 5, .vectors = 2, .waveforms = 2}));
  EXPECT_EQ(obsText("file", "f1", "status"), "pcm_approx");
  EXPECT_EQ(count("SELECT COUNT(DISTINCT provenance_id) FROM feature_vectors"), 2);
  // With only empty batches the answer is true, as there was nothing that could be refused.
  EXPECT_TRUE(run({MusicAudioEvidence{}}));
}

}  // namespace
}  // namespace orvane::graph
