// The snapshot of a library's files against the catalogue it was read from:
// what it answers must be what the catalogue's own lookups and writes would
// give, and whatever it cannot tell for certain it leaves to them.
#include "graph/libraries/file_snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "graph/catalog/catalog.h"
#include "graph/queue_test_fixture.h"
#include "graph/scan/scan_writer.h"
#include "graph/scan/scan_writers.h"

namespace orvane::graph {
namespace {

// Compares what a LibraryFileSnapshot answers with what the catalogue lookups, the scan writer's
// upsert and ReadFileJobState give on the same database. A test writes its rows through the
// fixture's helpers, takes a snapshot of lib_, and then puts the same question to both sides. The
// order matters: a snapshot holds the rows as they were when it was read, so rows and edits it
// should know of must be in place first. Rows of other_ share the tables and must not turn up in
// the answers for lib_.
class FileSnapshotTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    lib_ = addLibrary("music");
    other_ = addLibrary("music");
  }

  // A file of the library linked to an entity of its own.
  std::string linkedFile(FileFields fields = {}, const std::string& library = "") {
    // An empty library stands for lib_, because a default argument cannot name a non-static
    // member.
    const std::string id = addFile(library.empty() ? lib_ : library, std::move(fields));
    const std::string entity = base::NewID();
    exec(
        "INSERT INTO entities(id,type,canonical_name,mode_id,created_at,updated_at) "
        "VALUES(?,'music.track',?,'music',?,?)",
        {entity, "track " + entity, nowText(), nowText()});
    // Read looks at file_entities alone to decide that a file is linked, so this row is what
    // separates linkedFile from a plain addFile.
    exec("INSERT INTO file_entities(file_id,entity_id,role) VALUES(?,?,'')", {id, entity});
    return id;
  }

  // A failed read is recorded with EXPECT and given back as null, since gtest's fatal assertions
  // only work in functions returning void. Callers therefore assert on the pointer before using
  // it.
  std::unique_ptr<LibraryFileSnapshot> snapshot() {
    auto s = LibraryFileSnapshot::Read(ctx(), db(), lib_);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  // Counts every update and delete of a files row from now on.
  void countFileWrites() {
    exec("CREATE TABLE IF NOT EXISTS test_file_writes(n INTEGER)");
    // SQLite fires this for each row an UPDATE touches, even when the new values equal the old
    // ones. A count of 0 thus means that no such statement reached a row, not merely that nothing
    // changed.
    exec(
        "CREATE TRIGGER IF NOT EXISTS test_file_writes_u AFTER UPDATE ON files "
        "BEGIN INSERT INTO test_file_writes VALUES(1); END");
    // Deletes count too, because the upsert removes unlinked rows that share the file's path.
    // Inserts are not counted.
    exec(
        "CREATE TRIGGER IF NOT EXISTS test_file_writes_d AFTER DELETE ON files "
        "BEGIN INSERT INTO test_file_writes VALUES(1); END");
    exec("DELETE FROM test_file_writes");
  }

  // The writes a library scan's upsert of file makes.
  int64_t upsertWrites(const core::File& file, std::string* id) {
    // Drops what the case's own preparation caused: setting content_hash to '' before the upsert,
    // for example, has already fired the update trigger once.
    exec("DELETE FROM test_file_writes");
    auto w = store().scanWriters().BeginScanWrite(ctx());
    EXPECT_TRUE(w) << w.error().message();
    // -1 can be no count, so the caller's comparison with 0 fails as well, and *id stays as it
    // was.
    if (!w) return -1;
    auto got = (*w)->UpsertFile(file);
    EXPECT_TRUE(got) << got.error().message();
    if (got) *id = *got;
    // Commit gives an error that reads as true on failure, hence EXPECT_FALSE. The trigger's rows
    // belong to the writer's transaction, so they are counted after it has ended.
    EXPECT_FALSE((*w)->Commit(ctx()));
    return count("SELECT COUNT(*) FROM test_file_writes");
  }

  std::string lib_, other_;
};

TEST_F(FileSnapshotTest, LinkedFileIsWhatTheCatalogueAnswers) {
  struct Case {
    std::string name;
    std::function<std::string()> make;  // the file; its record is the scan's
    // True when the snapshot must answer by itself. When false only its refusal is checked, as the
    // catalogue may well have an answer the snapshot leaves to it.
    bool known;
  };
  // The lambdas run inside the loop, not while this table is built, so each file is added just
  // before the snapshot of its own case. Files of earlier cases stay in the database.
  const std::vector<Case> cases = {
      {"linked and scanned", [&] { return linkedFile(); }, true},
      {"linked and missing", [&] { return linkedFile({.scanStatus = "missing"}); }, true},
      {"linked without time, size or extension",
       [&] {
         const std::string id = linkedFile({.modifiedAt = std::nullopt});
         // NULL size and extension must come back as 0 and "", the way the catalogue gives them,
         // and the capitals of the hash must survive unchanged.
         exec("UPDATE files SET size=NULL, extension=NULL, content_hash='ABC' WHERE id=?", {id});
         return id;
       },
       true},
      {"fingerprint of this revision",
       [&] {
         // Size 1000 and this time are what the fixture stores for a file by default. Read
         // compares both with the file row, finds them equal and keeps fp1.
         const std::string id = linkedFile();
         exec(
             "INSERT INTO music_file_fingerprints(file_id,algorithm,size,modified_at,fingerprint,"
             "updated_at) VALUES(?,'chromaprint',1000,'2025-06-01T10:00:00Z','fp1',?)",
             {id, nowText()});
         return id;
       },
       true},
      {"fingerprint of an older revision",
       [&] {
         // 999 is not the stored 1000, so Read drops fp0 and contentFingerprint stays "". The file
         // is still answered, only without a fingerprint.
         const std::string id = linkedFile();
         exec(
             "INSERT INTO music_file_fingerprints(file_id,algorithm,size,modified_at,fingerprint,"
             "updated_at) VALUES(?,'chromaprint',999,'2025-06-01T10:00:00Z','fp0',?)",
             {id, nowText()});
         return id;
       },
       true},
      {"linked but in error", [&] { return linkedFile({.scanStatus = "error"}); }, false},
      {"not linked", [&] { return addFile(lib_); }, false},
      {"of another library", [&] { return linkedFile({}, other_); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.make();
    core::File incoming = fileRecord(id);
    auto snap = snapshot();
    ASSERT_TRUE(snap);
    // The catalogue is given uri and path, while the snapshot finds its row by the uri alone.
    auto want = store().catalog().LinkedFileByURIOrPath(ctx(), incoming.libraryId, incoming.uri,
                                                        incoming.path);
    ASSERT_TRUE(want) << want.error().message();
    std::optional<core::File> got = snap->LinkedFile(incoming);
    EXPECT_EQ(got.has_value(), c.known);
    if (got) {
      ASSERT_TRUE(want->has_value());
      EXPECT_EQ(*got, **want);
      // got is a copy, so forgetting the file cannot change it. The same question must now be
      // refused, because rowByURI hides forgotten rows.
      snap->Forget(id);
      EXPECT_FALSE(snap->LinkedFile(incoming).has_value()) << "forgotten";
    }
  }
  auto snap = snapshot();
  ASSERT_TRUE(snap);
  // This file is added after the snapshot was read, so the snapshot knows neither its uri nor the
  // altered one.
  core::File unknown = fileRecord(linkedFile());
  unknown.uri += ".other";
  EXPECT_FALSE(snap->LinkedFile(unknown).has_value()) << "a uri the snapshot has no row of";
}

// UnchangedFileID answers an id only where the scan writer's upsert would
// write nothing; every refusal either writes or is one it cannot be sure of.
TEST_F(FileSnapshotTest, UnchangedOnlyWhereTheUpsertWritesNothing) {
  // stored shapes the row. change runs after the scan's record was taken and before the snapshot,
  // so it can edit either the record or the database behind it.
  struct Case {
    std::string name;
    FileFields stored;
    std::function<void(const std::string& id, core::File&)> change;  // may be empty
    bool unchanged;
    bool writes;  // when refused: whether the upsert does write
  };
  const std::vector<Case> cases = {
      {"identical", {}, nullptr, true, false},
      {"no time on disk keeps the stored one",
       {},
       [](const std::string&, core::File& f) { f.modifiedAt.reset(); },
       true,
       false},
      {"time differs below a second",
       {},
       [](const std::string&, core::File& f) {
         // The stored time has whole seconds: 10:00:00.4 is still written as 10:00:00Z, so the
         // comparison sees no change.
         f.modifiedAt = f.modifiedAt->Add(std::chrono::milliseconds(400));
       },
       true,
       false},
      {"stored hash kept at the same revision", {.contentHash = "abc"}, nullptr, true, false},
      {"hash given in capitals",
       {.contentHash = "abc"},
       [](const std::string&, core::File& f) { f.contentHash = "ABC"; },
       true,
       false},
      {"size changed",
       {},
       [](const std::string&, core::File& f) { f.size += 1; },
       false,
       true},
      {"time changed",
       {},
       [](const std::string&, core::File& f) {
         f.modifiedAt = f.modifiedAt->Add(std::chrono::seconds(2));
       },
       false,
       true},
      {"hash dropped with a new time",
       {.contentHash = "abc"},
       [](const std::string&, core::File& f) {
         // The refusal comes from the time, which UnchangedFileID compares before it works out
         // which hash the upsert would store.
         f.contentHash.clear();
         f.modifiedAt = f.modifiedAt->Add(std::chrono::seconds(2));
       },
       false,
       true},
      {"extension changed",
       {},
       [](const std::string&, core::File& f) { f.extension = "mp3"; },
       false,
       true},
      {"seen again after it was missing",
       {.scanStatus = "missing"},
       [](const std::string&, core::File& f) { f.scanStatus = "scanned"; },
       false,
       true},
      {"path changed",
       {},
       [](const std::string&, core::File& f) { f.path += ".moved"; },
       false,
       true},
      {"stored hash is NULL",
       {},
       [this](const std::string& id, core::File&) {
         // NULL is not the same as "": equalStored needs a value to be there, so the row is
         // refused and the upsert has a column to fill.
         exec("UPDATE files SET content_hash=NULL WHERE id=?", {id});
       },
       false,
       true},
      {"an unlinked row shares the path",
       {},
       [this](const std::string&, core::File& f) {
         // Two rows with one path put it in sharedPaths_. The linked row itself matches the
         // record, but the upsert would still delete this unlinked one.
         addFile(lib_, {.uri = f.uri + ".dup", .path = f.path});
       },
       false,
       true},
  };
  countFileWrites();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileFields fields = c.stored;
    // Rows of earlier cases remain in the library and the upsert finds its row by uri, so every
    // case needs one of its own.
    fields.uri = "file:///music/" + base::NewID() + ".flac";
    const std::string id = linkedFile(fields);
    // Without a stored '' the identical cases could be refused over a NULL hash. This must come
    // before change, which sets NULL again in one case.
    if (c.stored.contentHash.empty()) exec("UPDATE files SET content_hash='' WHERE id=?", {id});
    core::File incoming = fileRecord(id);
    if (c.change) c.change(id, incoming);
    // Read before the upsert below, which may rewrite the very row being judged.
    auto snap = snapshot();
    ASSERT_TRUE(snap);
    std::optional<std::string> got = snap->UnchangedFileID(incoming);
    EXPECT_EQ(got.has_value(), c.unchanged);
    std::string upserted;
    const int64_t writes = upsertWrites(incoming, &upserted);
    // Holds for refused cases too. An upsert that inserted a new row would escape the triggers,
    // and this comparison is what would show it.
    EXPECT_EQ(upserted, id);
    if (got) {
      EXPECT_EQ(*got, id);
      EXPECT_EQ(writes, 0);
    } else {
      EXPECT_EQ(writes > 0, c.writes) << writes;
    }
  }

  // Refused without knowing: a row no entity links, a forgotten one, another
  // library's file.
  const std::string plain = addFile(lib_);
  exec("UPDATE files SET content_hash='' WHERE id=?", {plain});
  const std::string forgotten = linkedFile();
  // Makes the row one that is answered at first, so that the refusal further down can only come
  // from Forget.
  exec("UPDATE files SET content_hash='' WHERE id=?", {forgotten});
  auto snap = snapshot();
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->UnchangedFileID(fileRecord(plain)).has_value());
  EXPECT_TRUE(snap->UnchangedFileID(fileRecord(forgotten)).has_value());
  snap->Forget(forgotten);
  EXPECT_FALSE(snap->UnchangedFileID(fileRecord(forgotten)).has_value());
  core::File foreign = fileRecord(linkedFile());
  foreign.libraryId = other_;
  EXPECT_FALSE(snap->UnchangedFileID(foreign).has_value());
}

// The snapshot and ReadFileJobState run different SQL but decode rows with the same function.
// Comparing them shows that they agree; the literal values checked for done show that what they
// agree on is right.
TEST_F(FileSnapshotTest, JobsAreWhatTheQueueHolds) {
  const std::string done = linkedFile();
  const std::string failed = linkedFile();
  const std::string bare = linkedFile();
  const std::string broken = linkedFile();
  const std::string oddVersion = linkedFile();
  const std::string oddSize = linkedFile();
  // 7 and the flag set below differ from the 0 and false that absent members read as, so a member
  // lost on the way would be noticed.
  auto req = request(done, "music", "embedded_tags", 7);
  req.computeContentFingerprint = true;
  enqueue(kMetadataQueueTable, req);
  enqueue(kMetadataQueueTable, request(failed));
  enqueue(kMetadataQueueTable, request(broken));
  enqueue(kAnalysisQueueTable, request(done, "music", "import"));
  exec("UPDATE metadata_queue SET status='completed' WHERE file_id=?", {done});
  exec("UPDATE metadata_queue SET status='failed', last_error='boom' WHERE file_id=?", {failed});
  // json_extract fails on malformed text, which would end the whole read. The json_valid condition
  // keeps this row out, so only this file loses its job.
  exec("UPDATE metadata_queue SET request_json='{not json' WHERE file_id=?", {broken});
  exec("UPDATE analysis_queue SET status='running' WHERE file_id=?", {done});
  // Requests the scan did not write: a member of another type.
  for (const auto& [id, edit] :
       {std::pair{oddVersion, "json_set(request_json,'$.pipelineVersion','7')"},
        std::pair{oddSize, "json_set(request_json,'$.file.size',1000.5)"}}) {
    enqueue(kMetadataQueueTable, request(id));
    // The edit is spliced into the statement because SQLite must evaluate it; a bound parameter
    // would be stored as plain text. Text '7' and the real 1000.5 are both valid JSON but fail
    // readInt.
    exec("UPDATE metadata_queue SET status='completed', request_json=" + std::string(edit) +
             " WHERE file_id=?",
         {id});
  }

  auto snap = snapshot();
  ASSERT_TRUE(snap);
  for (const std::string& id : {done, failed, bare, broken, oddVersion, oddSize}) {
    SCOPED_TRACE(id);
    auto want = ReadFileJobState(ctx(), db(), id);
    ASSERT_TRUE(want) << want.error().message();
    const FileJobState* got = snap->Jobs(id);
    ASSERT_EQ(got != nullptr, want->has_value());
    if (!got) continue;
    EXPECT_EQ(got->status, (*want)->status);
    EXPECT_EQ(got->lastError, (*want)->lastError);
    EXPECT_EQ(got->request, (*want)->request);
    EXPECT_EQ(got->analysisStatus, (*want)->analysisStatus);
  }
  const FileJobState* d = snap->Jobs(done);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->status, "completed");
  EXPECT_EQ(d->request.modeId, "music");
  EXPECT_EQ(d->request.pipelineVersion, 7);
  EXPECT_TRUE(d->request.computeContentFingerprint);
  EXPECT_EQ(d->request.file.uri, req.file.uri);
  EXPECT_EQ(d->request.file.size, 1000);
  EXPECT_EQ(d->request.file.modifiedAt, req.file.modifiedAt);
  EXPECT_EQ(d->analysisStatus, "running");
  EXPECT_EQ(snap->Jobs(bare), nullptr);
  EXPECT_EQ(snap->Jobs(broken), nullptr) << "a request that is not JSON";
  EXPECT_EQ(snap->Jobs(oddVersion), nullptr) << "a version given as text";
  EXPECT_EQ(snap->Jobs(oddSize), nullptr) << "a size that is not a whole number";
  snap->Forget(done);
  EXPECT_EQ(snap->Jobs(done), nullptr);
}

// A library holding most of the catalogue has the tables beside its files
// read whole, a small one only its own rows of them: both read the same.
TEST_F(FileSnapshotTest, ReadsTheSameRowsOfALargeOrASmallLibrary) {
  const std::string current = linkedFile();
  const std::string stale = linkedFile();
  const std::string plain = addFile(lib_);
  const std::string broken = linkedFile();
  for (const auto& [id, size] : {std::pair{current, 1000}, std::pair{stale, 999}}) {
    exec(
        "INSERT INTO music_file_fingerprints(file_id,algorithm,size,modified_at,fingerprint,"
        "updated_at) VALUES(?,'chromaprint',?,'2025-06-01T10:00:00Z',?,?)",
        {id, size, "fp-" + id, nowText()});
  }
  enqueue(kMetadataQueueTable, request(current, "music", "embedded_tags", 7));
  enqueue(kMetadataQueueTable, request(plain));
  enqueue(kMetadataQueueTable, request(broken));
  enqueue(kAnalysisQueueTable, request(current, "music", "import"));
  // An analysis job without a metadata job. Read takes the metadata jobs first and drops an
  // analysis status that has no job to go with.
  enqueue(kAnalysisQueueTable, request(stale, "music", "import"));
  exec("UPDATE metadata_queue SET status='completed' WHERE file_id=?", {current});
  exec("UPDATE metadata_queue SET request_json='{not json' WHERE file_id=?", {broken});
  exec("UPDATE analysis_queue SET status='running' WHERE file_id=?", {current});
  const std::vector<std::string> ours = {current, stale, plain, broken};

  // The test has added only 4 files so far: 4 * 3 = 12 is at least 4, so Read goes through the
  // whole tables.
  auto large = snapshot();
  ASSERT_TRUE(large);
  // The other library's files, each with rows in every table, outnumber
  // this one's many times over.
  for (int i = 0; i < 4 * static_cast<int>(ours.size()); ++i) {
    const std::string id = linkedFile({}, other_);
    exec(
        "INSERT INTO music_file_fingerprints(file_id,algorithm,size,modified_at,fingerprint,"
        "updated_at) VALUES(?,'chromaprint',1000,'2025-06-01T10:00:00Z','fp',?)",
        {id, nowText()});
    enqueue(kMetadataQueueTable, request(id));
    enqueue(kAnalysisQueueTable, request(id, "music", "import"));
  }
  // 16 more files make 20, and 12 is less than 20, so this Read limits each query to the library's
  // own files.
  auto small = snapshot();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->size(), ours.size());

  for (const auto* snap : {large.get(), small.get()}) {
    SCOPED_TRACE(snap == large.get() ? "large" : "small");
    for (const std::string& id : ours) {
      SCOPED_TRACE(id);
      core::File incoming = fileRecord(id);
      auto wantFile = store().catalog().LinkedFileByURIOrPath(ctx(), incoming.libraryId,
                                                              incoming.uri, incoming.path);
      ASSERT_TRUE(wantFile) << wantFile.error().message();
      std::optional<core::File> gotFile = snap->LinkedFile(incoming);
      // plain is refused because it is not linked. broken is still answered, as an unreadable
      // request costs a file its jobs and nothing else.
      ASSERT_EQ(gotFile.has_value(), id != plain);
      if (gotFile) EXPECT_EQ(*gotFile, **wantFile);
      auto wantJobs = ReadFileJobState(ctx(), db(), id);
      ASSERT_TRUE(wantJobs) << wantJobs.error().message();
      const FileJobState* gotJobs = snap->Jobs(id);
      ASSERT_EQ(gotJobs != nullptr, wantJobs->has_value());
      if (gotJobs) {
        EXPECT_EQ(gotJobs->status, (*wantJobs)->status);
        EXPECT_EQ(gotJobs->request, (*wantJobs)->request);
        EXPECT_EQ(gotJobs->analysisStatus, (*wantJobs)->analysisStatus);
      }
    }
    EXPECT_EQ(snap->LinkedFile(fileRecord(current))->contentFingerprint, "fp-" + current);
    EXPECT_EQ(snap->LinkedFile(fileRecord(stale))->contentFingerprint, "");
    EXPECT_EQ(snap->Jobs(current)->analysisStatus, "running");
    EXPECT_EQ(snap->Jobs(stale), nullptr) << "an analysis job alone";
  }
}

TEST_F(FileSnapshotTest, NothingMissingOnlyWhenEveryRowWasSeenAndPresent) {
  struct Case {
    std::string name;
    int files;
    int unseen;
    bool oneMissing;
    bool want;
  };
  const std::vector<Case> cases = {
      {"every file seen", 3, 0, false, true},
      {"one file not seen", 3, 1, false, false},
      {"a missing file seen again", 3, 0, true, false},
      {"an empty library", 0, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows left from the case before would count as unseen and spoil the result.
    exec("DELETE FROM files");
    std::vector<std::string> ids;
    for (int i = 0; i < c.files; ++i) {
      // With oneMissing the first file starts out as missing. Seeing it again does not clear
      // anyMissing_, since its status still has to be restored.
      ids.push_back(addFile(lib_, {.scanStatus = c.oneMissing && i == 0 ? "missing" : "scanned"}));
    }
    auto snap = snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->size(), static_cast<std::size_t>(c.files));
    EXPECT_FALSE(snap->MarkSeen("a file of another library"));
    std::vector<std::string> seen;
    // Goes from the last file down to index unseen: with 3 files and 1 unseen it marks 2 and 1 and
    // leaves 0.
    for (int i = c.files - 1; i >= c.unseen; --i) {
      EXPECT_TRUE(snap->MarkSeen(ids[i]));
      EXPECT_TRUE(snap->MarkSeen(ids[i])) << "twice";
      seen.push_back(ids[i]);
    }
    EXPECT_EQ(snap->NothingMissing(), c.want);
    std::vector<std::string> got = snap->SeenIDs();
    // SeenIDs follows the order the rows were read in, which the query does not fix, so both lists
    // are sorted first.
    std::sort(got.begin(), got.end());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(got, seen);
  }
}

// The walk's marks stay with a row once it is forgotten: the scan still saw
// it, and a metadata request dropped for it stays dropped.
TEST_F(FileSnapshotTest, MarksOutliveForgetting) {
  const std::string id = linkedFile();
  // Without a metadata job SettledJobs would stay null even for a marked file.
  enqueue(kMetadataQueueTable, request(id));
  auto snap = snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->SettledJobs(id), nullptr);
  snap->MarkMetadataSettled(id);
  snap->MarkMetadataSettled("unknown");
  const FileJobState* settled = snap->SettledJobs(id);
  ASSERT_NE(settled, nullptr);
  // Both point into the same stored row, which does not move while the snapshot lives, so the
  // addresses can be compared.
  EXPECT_EQ(settled, snap->Jobs(id));
  ASSERT_TRUE(snap->MarkSeen(id));
  snap->Forget(id);
  EXPECT_EQ(snap->Jobs(id), nullptr);
  // Jobs asks the forgotten set and SettledJobs does not, so the pointer taken earlier is given
  // again.
  EXPECT_EQ(snap->SettledJobs(id), settled);
  EXPECT_EQ(snap->SeenIDs(), std::vector<std::string>{id});
  EXPECT_TRUE(snap->NothingMissing());
}

}  // namespace
}  // namespace orvane::graph
