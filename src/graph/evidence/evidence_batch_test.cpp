/*
 * Stores evidence batches in a test database and checks the rows they leave behind. A test builds
 * a batch of provenance, observations, tag sets, lyrics or identity claims, hands it to the store,
 * and reads the tables back as text with columns joined by "|". The fixture seeds one file, one
 * entity and one provenance row, so the expected counts and links build on those. Tests that care
 * about how rows are written, not just which, pass a context whose hook sees the SQL statements.
 * Several tests loop over cases and empty media_tags between them, because the cases share one
 * database.
 */
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "graph/evidence/evidence.h"
#include "graph/queues.h"
#include "graph/reads_test_fixture.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

// Seeds the file f1, the entity t1 and the provenance row old-prov. An otherwise untouched store
// therefore counts as 1|0|0|0|0, and old-prov serves as an existing record that evidence can name
// in place of its batch's own.
class EvidenceBatchTest : public ReadsFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first because the rows below are written to the store it prepares.
    ReadsFixture::SetUp();
    file("f1");
    entity("t1", "music.track", "Song");
    exec(
        "INSERT INTO provenance(id,source,source_kind,created_at) "
        "VALUES('old-prov','local.import','local_tag','2024-01-01T00:00:00.000000000Z')");
  }

  // Writes a tag row directly, past the batch code, to stand for evidence stored earlier. It sets
  // no provenance_id, so such a row reads NULL there until a batch replaces it. An empty
  // sourceFile is stored as NULL, not as empty text, which puts the row outside the sets that
  // belong to a file.
  void tag(const std::string& id, const std::string& subject, const std::string& container,
           const std::string& sourceFile, const std::string& key) {
    exec(
        "INSERT INTO media_tags(id,subject_type,subject_id,container,key,value_text,"
        "source_file_id) VALUES(?,'file',?,?,?,'v',?)",
        {id, subject, container, key,
         sourceFile.empty() ? base::sqlite::Arg() : base::sqlite::Arg(sourceFile)});
  }

  // Only key and text vary between calls. Subject, namespace, source and analyzer version stay
  // equal, so two observations with the same key meet the same conflict rule and share one row,
  // while different keys give separate rows.
  static core::Observation observation(const std::string& key) {
    core::Observation o;
    o.subjectType = "file";
    o.subjectId = "f1";
    o.namespace_ = "local.file";
    o.key = key;
    o.textValue = key;
    o.source = "scan";
    return o;
  }

  // Leaves the provenance id and creation time unset, so each stored copy gets a new provenance
  // record. Tests can therefore persist this batch again and again without the records colliding.
  static EvidenceBatch localTagBatch() {
    EvidenceBatch b;
    b.provenance.source = "local.import";
    b.provenance.sourceKind = "local_tag";
    b.provenance.fileId = "f1";
    b.provenance.analyzer = "scan";
    return b;
  }

  // The job always belongs to f1, which lets a test offer it for another file and expect a
  // refusal.
  void metadataJob(const std::string& id, const std::string& status) {
    exec(
        "INSERT INTO metadata_queue(id,file_id,mode_id,request_json,status,created_at,updated_at)"
        " VALUES(?,'f1','music','{}',?,'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')",
        {id, status});
  }

  // Gives the table sizes in the order provenance, observations, media_tags, lyrics,
  // identity_claims. For example, 2|1|0|0|0 is the seeded provenance row, one more from a batch,
  // and one observation. Comparing the text before and after a call shows whether rows were added
  // or removed in these tables.
  std::string counts() {
    return one(
        "SELECT (SELECT COUNT(*) FROM provenance),(SELECT COUNT(*) FROM observations),"
        "(SELECT COUNT(*) FROM media_tags),(SELECT COUNT(*) FROM lyrics),"
        "(SELECT COUNT(*) FROM identity_claims)");
  }
};

// A batch without any evidence is still recorded, and the returned value is the id of its
// provenance row.
TEST_F(EvidenceBatchTest, EmptyBatchStoresItsProvenance) {
  auto p = store().evidence().PersistEvidenceBatch(ctx(), localTagBatch());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(one("SELECT source,source_kind,file_id,analyzer FROM provenance WHERE id=?", {*p}),
            "local.import|local_tag|f1|scan");
  // Two provenance rows: the seeded old-prov and the one just stored.
  EXPECT_EQ(counts(), "2|0|0|0|0");
}

// One batch covers the linking rules together: evidence that names no provenance takes the batch's
// new id, evidence that names one keeps it, and a tag set is replaced only within its own subject,
// source file and container.
TEST_F(EvidenceBatchTest, BatchLinksAndReplacesEvidence) {
  tag("old-raw", "f1", "tag.raw", "f1", "TIT2");
  tag("old-norm", "f1", "tag.normalized", "f1", "title");
  tag("other-file", "f1", "tag.raw", "", "TIT2");  // NULL source file: not this set
  tag("old-mb", "f1", "tag.musicbrainz", "f1", "musicbrainz_albumid");

  EvidenceBatch b = localTagBatch();
  b.observations.push_back(observation("extension"));
  b.observations.push_back(observation("size"));
  // Names an existing record, so this observation must stay linked to it while the one before it
  // takes the batch's id.
  b.observations.back().provenanceId = "old-prov";
  MediaTagReplacement raw{"file", "f1", "f1", "tag.raw", {}};
  core::MediaTag t1;
  t1.key = "TIT2";
  t1.valueText = "Song";
  core::MediaTag t2;  // names another subject and container: stored under the set's own
  t2.subjectType = "entity";
  t2.subjectId = "t1";
  t2.container = "tag.credits";
  t2.key = "TPE1";
  // A zero that is present differs from a missing number: it must come back as 0.0, while t1,
  // which sets none, comes back as NULL.
  t2.valueNum = 0;
  t2.provenanceId = "old-prov";
  raw.tags = {t1, t2};
  b.mediaTags.push_back(raw);
  b.mediaTags.push_back({"file", "f1", "f1", "tag.musicbrainz", {}});  // clears, adds none
  // No provider is given, so the stored lyric reads "embedded".
  core::Lyric lyric;
  lyric.entityId = "t1";
  lyric.plainText = "la la";
  b.lyrics.push_back(lyric);
  core::IdentityClaim claim;
  claim.provider = "musicbrainz.recording";
  // The spaces around the id are trimmed before storing, so the row reads mbid-1.
  claim.externalId = " mbid-1 ";
  claim.entityId = "t1";
  b.identityClaims.push_back(claim);

  auto p = store().evidence().PersistEvidenceBatch(ctx(), b);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(rows("SELECT key,provenance_id FROM observations ORDER BY key"),
            (std::vector<std::string>{"extension|" + *p, "size|old-prov"}));
  // Four rows are left. old-raw gave way to the new TIT2 and TPE1 rows, and old-mb was cleared by
  // the empty set. old-norm stays because no set in the batch names its container, and other-file
  // stays because its source file is NULL. SQLite sorts NULL first, so other-file comes before the
  // new TIT2 row.
  EXPECT_EQ(rows("SELECT subject_type,subject_id,container,key,COALESCE(source_file_id,'-'),"
                 "value_num,provenance_id FROM media_tags ORDER BY container,key,source_file_id"),
            (std::vector<std::string>{
                "file|f1|tag.normalized|title|f1|NULL|NULL",
                "file|f1|tag.raw|TIT2|-|NULL|NULL",
                "file|f1|tag.raw|TIT2|f1|NULL|" + *p,
                "file|f1|tag.raw|TPE1|f1|0.0|old-prov",
            }));
  // Checks the id as well, since a row deleted and written again with the same values would look
  // alike above.
  EXPECT_EQ(one("SELECT id FROM media_tags WHERE key='TIT2' AND source_file_id IS NULL"),
            "other-file");
  EXPECT_EQ(one("SELECT provider,provenance_id FROM lyrics"), "embedded|" + *p);
  // The claim gave only provider, external id and entity. The canonical entity, source and status
  // are filled in on storing, and the source reads the same as the batch's analyzer.
  EXPECT_EQ(one("SELECT provider,external_id,entity_id,canonical_entity_id,source,status "
                "FROM identity_claims"),
            "musicbrainz.recording|mbid-1|t1|t1|scan|active");
}

// Both halves clear a tag set and then fail on a later piece of evidence, so a partial commit
// would show up as a missing old-raw row.
TEST_F(EvidenceBatchTest, FailingStatementRollsBackTheWholeBatch) {
  tag("old-raw", "f1", "tag.raw", "f1", "TIT2");
  const std::string before = counts();
  EvidenceBatch b = localTagBatch();
  b.mediaTags.push_back({"file", "f1", "f1", "tag.raw", {}});
  b.observations.push_back(observation("a"));
  b.observations.push_back(observation("b"));
  b.observations.push_back(observation("c"));
  // Only the last of three observations is bad. The two good ones, the cleared tag set and the
  // batch's own provenance row must all disappear with it.
  b.observations.back().provenanceId = "no-such-provenance";

  auto p = store().evidence().PersistEvidenceBatch(ctx(), b);
  EXPECT_FALSE(p);
  // The counts include provenance, so this also shows that the failed batch left no record of
  // itself.
  EXPECT_EQ(counts(), before);

  // A lyric whose lines cannot be stored as JSON, after the tag deletion.
  b = localTagBatch();
  b.mediaTags.push_back({"file", "f1", "f1", "tag.raw", {}});
  core::Lyric lyric;
  // The text is not empty, so it is not stored as NULL. It does not parse either, so jsonDB
  // refuses it and the lyric fails.
  lyric.linesJson = base::RawJson{"{"};
  b.lyrics.push_back(lyric);
  EXPECT_FALSE(store().evidence().PersistEvidenceBatch(ctx(), b));
  EXPECT_EQ(counts(), before);
  // The id proves that the original row is back, which the count alone could not tell.
  EXPECT_EQ(one("SELECT id FROM media_tags"), "old-raw");
}

// In this form the batch is stored only while the named job is running for the named file. The
// same job and batch are tried in several states, and the counts in between show that the refused
// calls wrote nothing.
TEST_F(EvidenceBatchTest, MetadataJobForm) {
  EvidenceBatch b = localTagBatch();
  b.observations.push_back(observation("extension"));

  metadataJob("done-job", "completed");
  // The job exists but is completed, so the write is refused with an error that callers can
  // recognise by its kind, not just by its text.
  auto stale = store().evidence().PersistEvidenceBatchForMetadataJob(ctx(), "done-job", "f1", b);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::Is(stale.error(), kErrMetadataJobRevisionSuperseded));
  EXPECT_EQ(stale.error().message(), "metadata job revision superseded");
  EXPECT_EQ(counts(), "1|0|0|0|0");

  // A blank file id is not an error: the call succeeds with an empty provenance id and stores
  // nothing, even though the job is not running.
  auto blank = store().evidence().PersistEvidenceBatchForMetadataJob(ctx(), "done-job", "  ", b);
  ASSERT_TRUE(blank) << blank.error().message();
  EXPECT_EQ(*blank, "");
  EXPECT_EQ(counts(), "1|0|0|0|0");

  exec("UPDATE metadata_queue SET status='running' WHERE id='done-job'");
  // Another file's job is no proof for this one.
  file("f2");
  // The job is running now, yet it belongs to f1, so it cannot vouch for f2.
  auto wrongFile =
      store().evidence().PersistEvidenceBatchForMetadataJob(ctx(), "done-job", "f2", b);
  EXPECT_FALSE(wrongFile);
  // The spaces around the job id are trimmed before the lookup, so this matches done-job.
  auto ok = store().evidence().PersistEvidenceBatchForMetadataJob(ctx(), " done-job ", "f1", b);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(one("SELECT provenance_id FROM observations"), *ok);
  // One provenance row more than the seeded one: the refused and blank calls before this left none
  // behind.
  EXPECT_EQ(counts(), "2|1|0|0|0");
}

// The revision must move by one for a batch that adds tags, however many rows or sets it holds,
// and stay put for a batch that adds none.
TEST_F(EvidenceBatchTest, AddedTagsAdvanceTheMigrationRevisionOncePerBatch) {
  auto revision = [&] { return one("SELECT revision FROM migration_graph_revision"); };
  auto tagOf = [](std::string key) {
    core::MediaTag t;
    t.key = std::move(key);
    t.valueText = "v";
    return t;
  };
  // Set i goes into container i, so a case can hold at most two sets. ASSERT_TRUE returns from
  // this lambda only, so after a failure the calling loop carries on.
  auto persist = [&](std::vector<std::vector<core::MediaTag>> sets) {
    EvidenceBatch b = localTagBatch();
    const char* containers[] = {"tag.normalized", "tag.raw"};
    for (std::size_t i = 0; i < sets.size(); ++i) {
      b.mediaTags.push_back({"file", "f1", "f1", containers[i], std::move(sets[i])});
    }
    auto p = store().evidence().PersistEvidenceBatch(ctx(), std::move(b));
    ASSERT_TRUE(p) << p.error().message();
  };
  // Two tags and three tags make five added rows, yet the revision is expected to move by 1, not
  // by 5 or by 2.
  const auto five = std::vector<std::vector<core::MediaTag>>{{tagOf("title"), tagOf("album")},
                                                             {tagOf("a"), tagOf("b"), tagOf("c")}};
  struct Case {
    std::string name;
    std::vector<std::vector<core::MediaTag>> sets;
    int64_t advance;
  };
  const std::vector<Case> cases = {
      {"five tags in two sets", five, 1},
      {"one tag", {{tagOf("title")}}, 1},
      {"two empty sets", {{}, {}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM media_tags");  // into empty sets: inserts only
    // Read after the deletion above, so whatever that deletion does to the revision is not
    // counted.
    const int64_t before = std::stoll(revision());
    persist(c.sets);
    EXPECT_EQ(std::stoll(revision()) - before, c.advance);
  }
  // The last case stored two empty sets into an emptied table, so nothing may be left.
  EXPECT_EQ(one("SELECT COUNT(*) FROM media_tags"), "0");
}

// The music revision follows only some tags. It moves for normalised and MusicBrainz tags of a
// music file, but not for raw tags or for a file of another kind.
TEST_F(EvidenceBatchTest, AddedMusicTagsAdvanceTheMusicRevisionOncePerBatch) {
  // The film file of the last case, in a library other than the default one.
  file("v1", "scanned", "lib2", "mkv");
  auto revision = [&] { return std::stoll(one("SELECT revision FROM music_graph_revision")); };
  auto tagOf = [](std::string key) {
    core::MediaTag t;
    t.key = std::move(key);
    t.valueText = "v";
    return t;
  };
  struct Case {
    std::string name, file, container;
    int64_t advance;
  };
  const std::vector<Case> cases = {
      {"normalised tags of a music file", "f1", "tag.normalized", 1},
      {"MusicBrainz tags of a music file", "f1", "tag.musicbrainz", 1},
      {"raw tags of a music file", "f1", "tag.raw", 0},
      {"normalised tags of a film file", "v1", "tag.normalized", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM media_tags");
    const int64_t before = revision();
    EvidenceBatch b = localTagBatch();
    // The provenance names the same file as the tags, so the batch as a whole concerns only the
    // file under test.
    b.provenance.fileId = c.file;
    b.mediaTags.push_back({"file", c.file, c.file, c.container, {tagOf("title"), tagOf("album")}});
    // A second set in a container such as tag.normalized.2 brings the batch to three tag rows in
    // two sets. The expected advance stays at 1 or 0, so it is neither counted per row nor per
    // set.
    b.mediaTags.push_back({"file", c.file, c.file, c.container + ".2", {tagOf("x")}});
    auto p = store().evidence().PersistEvidenceBatch(ctx(), std::move(b));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(revision() - before, c.advance);
  }
}

// The media_tags writes of one batch stored with statements recorded:
// inserts counts rows, insertStatements the statements that carried them.
struct TagWrites {
  // The id the batch returned, or empty if storing failed.
  std::string provenance;
  int deletes = 0, inserts = 0, updates = 0, insertStatements = 0;
};

// The rows one INSERT statement carries: its "(?" tuples.
int insertedRows(std::string_view q) {
  int n = 0;
  // Counts the openings of the value tuples: "VALUES(?,?),(?,?)" gives 2. This holds as long as
  // the statement has no other "(?" in it, such as a function call around a placeholder.
  for (std::size_t at = q.find("(?"); at != std::string_view::npos; at = q.find("(?", at + 2)) ++n;
  return n;
}

// Storing the same tags again must leave the rows in place and at most relink them, while any real
// change replaces the whole set. Each case stores the base tags, edits a copy, stores that, and
// compares the statements used with the rows left.
TEST_F(EvidenceBatchTest, ATagSetIsRewrittenOnlyWhenItChanges) {
  auto tagOf = [](std::string key, std::string text, std::optional<double> num = std::nullopt) {
    core::MediaTag t;
    t.key = std::move(key);
    t.valueText = std::move(text);
    t.valueNum = num;
    return t;
  };
  // Two rows of one key: readers take the one stored last.
  const std::vector<core::MediaTag> base = {tagOf("title", "Song"), tagOf("artist", "Band"),
                                            tagOf("artist", "Guest"), tagOf("track", "", 3)};
  auto persist = [&](std::vector<core::MediaTag> tags) {
    TagWrites w;
    // The local vector named base does not get in the way here, because lookup of a name before
    // "::" ignores variables.
    const base::Context counted = base::sqlite::WithStatementFault(ctx(), [&w](std::string_view q) {
      if (q.starts_with("DELETE FROM media_tags")) ++w.deletes;
      if (q.starts_with("INSERT INTO media_tags")) {
        w.inserts += insertedRows(q);
        ++w.insertStatements;
      }
      if (q.starts_with("UPDATE media_tags")) ++w.updates;
      // An empty error lets the statement run, so the hook only counts.
      return base::Error();
    });
    EvidenceBatch b = localTagBatch();
    b.mediaTags.push_back({"file", "f1", "f1", "tag.normalized", std::move(tags)});
    auto p = store().evidence().PersistEvidenceBatch(counted, std::move(b));
    // EXPECT_TRUE and not ASSERT_TRUE, since the latter returns without a value and cannot be used
    // in a lambda that returns one.
    EXPECT_TRUE(p) << p.error().message();
    w.provenance = p ? *p : "";
    return w;
  };
  // The rowid order is the order of insertion, so a change in the order of tags shows up here.
  // NULL reads as "-".
  auto storedRows = [&] {
    return rows(
        "SELECT key,COALESCE(value_text,'-'),COALESCE(value_num,'-') FROM media_tags "
        "ORDER BY rowid");
  };
  // Ids tell rows that were kept from rows written again with equal values.
  auto ids = [&] { return rows("SELECT id FROM media_tags ORDER BY rowid"); };

  struct Case {
    std::string name;
    std::function<void(std::vector<core::MediaTag>&)> edit;
    // True if the edit must lead to a deletion and a full insert, false if the stored rows must
    // stay.
    bool rewrites;
  };
  const std::vector<Case> cases = {
      {"the same tags", [](auto&) {}, false},
      {"a blank description reads as none", [](auto& t) { t[0].description = " "; }, false},
      {"another text", [](auto& t) { t[0].valueText = "Song (Live)"; }, true},
      {"another number", [](auto& t) { t[3].valueNum = 4; }, true},
      {"a number dropped", [](auto& t) { t[3].valueNum.reset(); }, true},
      {"a tag more", [&](auto& t) { t.push_back(tagOf("album", "Album")); }, true},
      {"a tag less", [](auto& t) { t.pop_back(); }, true},
      // The same rows in another order change which artist is the latest.
      {"the same tags in another order", [](auto& t) { std::swap(t[1], t[2]); }, true},
      {"a tag with its own id", [](auto& t) { t[0].id = "mine"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM media_tags");
    // Into an empty set: nothing to delete.
    const TagWrites first = persist(base);
    EXPECT_EQ(first.deletes, 0);
    EXPECT_EQ(first.inserts, 4);
    // Four rows is one of the row counts a single statement carries, so no second statement is
    // needed.
    EXPECT_EQ(first.insertStatements, 1);
    const std::vector<std::string> before = ids();

    std::vector<core::MediaTag> tags = base;
    c.edit(tags);
    const TagWrites again = persist(tags);
    EXPECT_EQ(again.deletes, c.rewrites ? 1 : 0);
    // A rewrite inserts the full set again and not just the difference: one tag more gives 5
    // inserts, one tag less gives 3.
    EXPECT_EQ(again.inserts, c.rewrites ? static_cast<int>(tags.size()) : 0);
    std::vector<std::string> want;  // as storedRows gives them; numbers are whole
    // Builds the expected text from the edited tags. The base tag "track" has no text and the
    // number 3, so it becomes track|-|3.0.
    for (const core::MediaTag& t : tags) {
      want.push_back(t.key + "|" + (t.valueText.empty() ? "-" : t.valueText) + "|" +
                     (t.valueNum ? std::to_string(static_cast<int>(*t.valueNum)) + ".0" : "-"));
    }
    EXPECT_EQ(storedRows(), want);
    if (!c.rewrites) {
      // The rows stay, linked to the new batch as a rewrite would link them.
      EXPECT_EQ(again.updates, 1);
      EXPECT_EQ(ids(), before);
    }
    // Kept or rewritten, the rows must end up linked to the second batch's provenance and to no
    // other.
    EXPECT_EQ(rows("SELECT DISTINCT provenance_id FROM media_tags"),
              std::vector<std::string>{again.provenance});
  }

  // Tags naming their own provenance, unchanged: not a statement writes.
  exec("DELETE FROM media_tags");
  std::vector<core::MediaTag> own = base;
  // With a record named on each tag, the new batch's id has no bearing on the rows, so not even
  // the relinking update is needed.
  for (core::MediaTag& t : own) t.provenanceId = "old-prov";
  persist(own);
  const TagWrites same = persist(own);
  EXPECT_EQ(same.deletes + same.inserts + same.updates, 0);
  EXPECT_EQ(rows("SELECT DISTINCT provenance_id FROM media_tags"),
            std::vector<std::string>{"old-prov"});
  // Tags linking to two records are rewritten whole.
  own[0].provenanceId.clear();
  // The first tag now takes the new batch's id while the other three keep old-prov. The contents
  // are unchanged, but one shared link no longer fits the set, so all four rows are written again.
  const TagWrites mixed = persist(own);
  EXPECT_EQ(mixed.deletes, 1);
  EXPECT_EQ(mixed.inserts, 4);
}

// Several sets in one batch, one of them twice and one larger than a
// single insert statement carries: each set ends as its last replacement
// gives it, rows in the given order, as replacing the sets one by one would
// leave them.
TEST_F(EvidenceBatchTest, SetsOfOneBatchEndAsReplacedOneByOne) {
  // Makes tags with numbered keys: prefix r and 45 give r0 to r44, so a lost, doubled or misplaced
  // row shows in the key list.
  auto tagsOf = [](const std::string& prefix, int n) {
    std::vector<core::MediaTag> out;
    for (int i = 0; i < n; ++i) {
      core::MediaTag t;
      t.key = prefix + std::to_string(i);
      t.valueText = "v";
      out.push_back(std::move(t));
    }
    return out;
  };
  auto keysOf = [](const std::vector<core::MediaTag>& tags) {
    std::vector<std::string> out;
    for (const core::MediaTag& t : tags) out.push_back(t.key);
    return out;
  };
  struct Case {
    std::string name;
    std::vector<MediaTagReplacement> reps;
    // An empty list means that the container must hold no rows at the end.
    std::vector<std::string> raw, normalized;  // keys in rowid order
  };
  // The 45 and 40 tag sets exceed the 32 rows of one statement, so their order must hold across
  // statements. The last case has no normalised set in its batch, so the row seeded in the loop
  // must survive as "title".
  const std::vector<Case> cases = {
      {"a large set, then another",
       {{"file", "f1", "f1", "tag.raw", tagsOf("r", 45)},
        {"file", "f1", "f1", "tag.normalized", tagsOf("n", 3)}},
       keysOf(tagsOf("r", 45)),
       keysOf(tagsOf("n", 3))},
      {"the same set twice: the second wins",
       {{"file", "f1", "f1", "tag.raw", tagsOf("a", 40)},
        {"file", "f1", "f1", "tag.normalized", tagsOf("n", 2)},
        {"file", "f1", "f1", "tag.raw", tagsOf("b", 3)}},
       keysOf(tagsOf("b", 3)),
       keysOf(tagsOf("n", 2))},
      {"the same set twice, emptied the second time",
       {{"file", "f1", "f1", "tag.raw", tagsOf("a", 5)}, {"file", "f1", "f1", "tag.raw", {}}},
       {},
       {"title"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM media_tags");
    // An older normalised row, which the first two cases must replace and the third must leave
    // alone.
    tag("old-norm", "f1", "tag.normalized", "f1", "title");
    EvidenceBatch b = localTagBatch();
    b.mediaTags = c.reps;
    auto p = store().evidence().PersistEvidenceBatch(ctx(), b);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(rows("SELECT key FROM media_tags WHERE container='tag.raw' ORDER BY rowid"), c.raw);
    EXPECT_EQ(rows("SELECT key FROM media_tags WHERE container='tag.normalized' ORDER BY rowid"),
              c.normalized);
    // Rows of a set sit in insertion order among all rows, too.
    EXPECT_EQ(one("SELECT COUNT(DISTINCT id) FROM media_tags"),
              std::to_string(c.raw.size() + c.normalized.size()));
  }
}

// Every batch size is served by the few insert statements of row counts
// that are powers of two, so each is prepared once per connection, and the
// statements carry every row exactly once.
TEST_F(EvidenceBatchTest, TagInsertsOfAnySizeUseAFewStatementTexts) {
  std::set<std::string> texts;
  // The sizes lie on and around powers of two. For example, 7 splits into 4, 2 and 1 rows, 33 into
  // 32 and 1, and 70 into 32, 32, 4 and 2.
  for (int n : {1, 2, 3, 7, 17, 31, 32, 33, 70}) {
    SCOPED_TRACE(n);
    int stored = 0;
    const base::Context counted = base::sqlite::WithStatementFault(ctx(), [&](std::string_view q) {
      if (q.starts_with("INSERT INTO media_tags")) {
        texts.emplace(q);
        stored += insertedRows(q);
      }
      return base::Error();
    });
    EvidenceBatch b = localTagBatch();
    // A container of its own for each size, so each set starts empty and rows of earlier sizes
    // play no part.
    MediaTagReplacement rep{"file", "f1", "f1", "tag.raw." + std::to_string(n), {}};
    for (int i = 0; i < n; ++i) {
      core::MediaTag t;
      t.key = "k" + std::to_string(i);
      rep.tags.push_back(std::move(t));
    }
    b.mediaTags.push_back(std::move(rep));
    auto p = store().evidence().PersistEvidenceBatch(counted, std::move(b));
    ASSERT_TRUE(p) << p.error().message();
    // Adds up the tuples over all insert statements of the batch: too few means lost rows, too
    // many means repeated ones.
    EXPECT_EQ(stored, n);
  }
  EXPECT_EQ(texts.size(), 6u);  // 1, 2, 4, 8, 16 and 32 rows
}

// Observations of one batch go in together yet keep the rule of one insert
// each: a repeat of a key updates the row the batch stored before it.
TEST_F(EvidenceBatchTest, ObservationsOfOneBatchKeepTheRuleOfOneInsertEach) {
  EvidenceBatch b = localTagBatch();
  for (int i = 0; i < 40; ++i) b.observations.push_back(observation("k" + std::to_string(i)));
  core::Observation again = observation("k7");
  again.textValue = "later";
  // The 41st observation has the same subject, namespace, key and source as the earlier k7. It
  // must update that row, so 40 rows remain and the later text wins.
  b.observations.push_back(again);
  auto p = store().evidence().PersistEvidenceBatch(ctx(), b);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(one("SELECT COUNT(*) FROM observations"), "40");
  EXPECT_EQ(one("SELECT text_value FROM observations WHERE key='k7'"), "later");
  // The update also sets the provenance, so the repeated k7 row counts as part of this batch too.
  EXPECT_EQ(one("SELECT COUNT(*) FROM observations WHERE provenance_id=?", {*p}), "40");

  // A value that is not JSON fails the batch and stores nothing of it.
  EvidenceBatch bad = localTagBatch();
  bad.observations.push_back(observation("fresh"));
  bad.observations.push_back(observation("broken"));
  // The observation before this one is valid, but it must not be stored on its own.
  bad.observations.back().jsonValue = base::RawJson{"{"};
  EXPECT_FALSE(store().evidence().PersistEvidenceBatch(ctx(), bad));
  EXPECT_EQ(one("SELECT COUNT(*) FROM observations"), "40");
}

}  // namespace
}  // namespace orvane::graph
