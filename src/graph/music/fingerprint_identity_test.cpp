/*
 * Seeds a store with tracks, fingerprint observations and identifiers through plain SQL, runs the
 * propagation passes, the job backfill and the per-file read on it, and compares the tables with
 * what they held before. The propagation rules are table-driven: each case rebuilds the store,
 * adds its tracks, takes a copy of the recording identifiers, runs the pass and then demands that
 * nothing beyond the expected tracks changed. Further tests bound the write tasks and the effect
 * of a cancellation, counting tasks through a callback in the environment. Another reads SQLite's
 * query plans, so a query that loses its index fails here instead of merely running slowly.
 */
#include "graph/music/fingerprint_identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "graph/music/music_store_test_fixture.h"
#include "graph/scan/entity_chunk_writes.h"

namespace orvane::graph {
namespace {

constexpr std::string_view kR1 = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kR2 = "22222222-2222-4222-8222-222222222222";

// One music track of a fixture: its fingerprint rows and identifiers.
struct Track {
  std::string id;
  std::string print;  // "" none
  // Unset writes no observation row, while 0 writes a row that holds 0. The per-track cases use
  // both, because a missing length and a zero length look different in the database yet must both
  // stop propagation.
  std::optional<double> seconds{};
  std::optional<double> rms{};
  std::string recording{};
  std::string releaseTrack{};
};

class FingerprintIdentityTest : public MusicStoreTest {
 protected:
  // The row id joins track and key, such as "u1:rms", so a track gets one row per key. A number
  // goes to num_value and a text to text_value; the caller leaves the other one unset.
  void obs(const std::string& track, std::string_view key, std::optional<double> num,
           std::optional<std::string> text) {
    exec(
        "INSERT INTO observations(id,subject_type,subject_id,namespace,key,num_value,text_value,"
        "source,created_at) VALUES(?1||':'||?2,'entity',?1,'local.audio',?2,?3,?4,'local.audio','t')",
        {track, std::string(key), num, text});
  }
  // The url stays empty on purpose of the checks: the whole-catalogue test counts rows with the
  // MusicBrainz page as url, and a seeded row can therefore never be mistaken for one the pass
  // wrote.
  void identifier(const std::string& track, std::string_view provider, std::string_view value) {
    exec(
        "INSERT INTO external_ids(id,entity_id,provider,external_id,url) VALUES(?1||?2,?1,?2,?3,'')",
        {track, std::string(provider), std::string(value)});
  }
  void add(const Track& t) {
    exec(
        "INSERT INTO entities(id,type,canonical_name,created_at,updated_at) "
        "VALUES(?1,'music.track',?1,'t','t')",
        {t.id});
    // Only the empty string means no fingerprint row. A print of blanks is still stored, which
    // lets a test tell a blank fingerprint from an absent one.
    if (!t.print.empty()) obs(t.id, "chromaprint", std::nullopt, t.print);
    if (t.seconds) obs(t.id, "chromaprint_duration_sec", *t.seconds, std::nullopt);
    if (t.rms) obs(t.id, "rms", *t.rms, std::nullopt);
    if (!t.recording.empty()) identifier(t.id, "musicbrainz.recording", t.recording);
    if (!t.releaseTrack.empty()) identifier(t.id, "musicbrainz.releasetrack", t.releaseTrack);
  }
  // track -> recording identifier, of every music track with one.
  std::map<std::string, std::string> recordings() {
    std::map<std::string, std::string> out;
    // An Error tests true when it is set, so EXPECT_FALSE asserts that the query succeeded.
    EXPECT_FALSE(store_->DB().Query(
        ctx_, "SELECT entity_id,external_id FROM external_ids WHERE provider='musicbrainz.recording'",
        {}, [&](const base::sqlite::Row& row) {
          out[row.Text(0)] = row.Text(1);
          return base::Error();
        }));
    return out;
  }
  int64_t count(std::string_view query, const base::sqlite::Args& args = {}) {
    // Starts at -1 so that a query that fails or yields no row cannot pass for a count of 0.
    int64_t n = -1;
    EXPECT_FALSE(store_->DB().QueryRow(ctx_, query, args, [&](const base::sqlite::Row& row) {
      n = row.Int(0);
      return base::Error();
    }));
    return n;
  }
  // The callback is how the tests see the batching: it raises tasks_, which the bounded-task test
  // expects to equal the number of write tasks.
  MusicRepairEnv env() { return MusicRepairEnv{*store_, nullptr, {}, [this] { ++tasks_; }}; }
  // n fingerprint groups, each of a track k0001.. with the recording
  // rec-0001.. and an unidentified track u0001.. of the same print.
  void addGroups(int n) {
    // Numbers 1 to n are crossed with the two prefixes, giving 2n tracks. The four-digit padding
    // makes text order equal to number order, up to 9999.
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?1), "
        "p(prefix) AS (VALUES('k'),('u')) "
        "INSERT INTO entities(id,type,canonical_name,created_at,updated_at) "
        "SELECT printf('%s%04d',prefix,i),'music.track',printf('%s%04d',prefix,i),'t','t' "
        "FROM n,p",
        {int64_t{n}});
    // The print is built from the id without its first letter, so k0001 and u0001 both get
    // "AQAA0001" and form a group of two. Each length is 200, well above the 30 second minimum.
    // The rows are made for all entities in the store, not just those inserted above.
    for (const char* key : {"chromaprint", "chromaprint_duration_sec"}) {
      exec(
          "INSERT INTO observations(id,subject_type,subject_id,namespace,key,num_value,"
          "text_value,source,created_at) SELECT id||':'||?1,'entity',id,'local.audio',?1,"
          "CASE WHEN ?1='chromaprint' THEN NULL ELSE 200 END,"
          "CASE WHEN ?1='chromaprint' THEN 'AQAA'||substr(id,2) END,'local.audio','t' "
          "FROM entities",
          {std::string(key)});
    }
    // Identifies the k tracks alone, each with its own recording, so each group has one known and
    // one unidentified member and n identifiers are there to be given.
    exec(
        "INSERT INTO external_ids(id,entity_id,provider,external_id,url) "
        "SELECT 'x'||id,id,'musicbrainz.recording','rec-'||substr(id,2),'' FROM entities "
        "WHERE id GLOB 'k*'");
  }
  int tasks_ = 0;
};

TEST_F(FingerprintIdentityTest, GroupSecondsRoundHalvesAwayFromZero) {
  EXPECT_EQ(fingerprintGroupSeconds(240.5), 241);
  EXPECT_EQ(fingerprintGroupSeconds(241.49), 241);
  EXPECT_EQ(fingerprintGroupSeconds(240.49), 240);
  EXPECT_EQ(fingerprintGroupSeconds(0), 0);
}

// The first track of a case must carry the recording that the identified tracks are expected to
// receive, because the checks compare against tracks.front().
struct WholeCase {
  std::string name;
  std::vector<Track> tracks;
  std::set<std::string> identified;
  int64_t skipped = 0;
};

TEST_F(FingerprintIdentityTest, WholeCatalogueGivesTheGroupsSingleRecording) {
  const std::string r1(kR1), r2(kR2);
  // Lengths are chosen around the rounding: 199.6 and 200.2 both join group 200, and 29.4 rounds
  // to 29, one below the minimum. In the silent case one track at 0.0005 is enough to stop the
  // group although the other measured 0.3.
  const std::vector<WholeCase> cases = {
      {"240.5 and 241.49 share a group, 240.49 does not",
       {{"k", "AQAA-one", 240.5, 0.2, r1}, {"u1", " AQAA-one\n", 241.49}, {"u2", "AQAA-one", 240.49}},
       {"u1"},
       0},
      {"a conflicting group counts once and changes nothing",
       {{"k1", "P", 200, 0.2, r1},
        {"k2", "P", 200, 0.2, r2},
        {"u1", "P", 200},
        {"u2", "P", 200.2}},
       {},
       1},
      {"one identifier held twice reaches every unidentified track",
       {{"k1", "P", 200, {}, r1}, {"k2", "P", 200, {}, r1}, {"u1", "P", 200}, {"u2", "P", 199.6}},
       {"u1", "u2"},
       0},
      {"a release-track identifier keeps its track out",
       {{"k", "P", 200, {}, r1}, {"rt", "P", 200, {}, "", "rt-1"}},
       {},
       0},
      {"a conflicting group without unidentified tracks is not counted",
       {{"k1", "P", 200, {}, r1}, {"k2", "P", 200, {}, r2}},
       {},
       0},
      {"a short group is skipped and counted",
       {{"k", "S", 29.4, {}, r1}, {"u", "S", 29.4}},
       {},
       1},
      {"a silent group is skipped and counted",
       {{"k", "Z", 200, 0.0005, r1}, {"u", "Z", 200, 0.3}},
       {},
       1},
      {"a track without a length is in group 0, short",
       {{"k", "P", {}, {}, r1}, {"u", "P"}},
       {},
       1},
  };
  for (const WholeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty store, since the cases reuse track ids and prints; leftovers would
    // collide or join the next case's groups.
    TearDown();
    SetUp();
    for (const Track& t : c.tracks) add(t);
    const auto before = recordings();
    auto r = PropagateKnownMusicRecordingIdentitiesByFingerprint(ctx_, env());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(std::set<std::string>(r->identifiedTracks.begin(), r->identifiedTracks.end()),
              c.identified);
    EXPECT_EQ(r->skippedGroups, c.skipped);
    auto after = recordings();
    for (const std::string& t : c.identified) {
      // The page and the claim are checked along with the identifier because the pass writes all
      // three for a track. Each count must be exactly 1, so a duplicate row fails as well as a
      // missing one.
      EXPECT_EQ(after[t], c.tracks.front().recording) << t;
      EXPECT_EQ(count("SELECT count(*) FROM external_ids WHERE entity_id=?1 AND url=?2",
                      {t, "https://musicbrainz.org/recording/" + c.tracks.front().recording}),
                1)
          << t;
      EXPECT_EQ(count("SELECT count(*) FROM identity_claims WHERE entity_id=?1 AND "
                      "provider='musicbrainz.recording' AND source='external_ids' AND "
                      "confidence=1 AND external_id=?2",
                      {t, c.tracks.front().recording}),
                1)
          << t;
      // Taking the expected tracks out leaves a map that must equal the one from before the pass.
      // This catches both an identifier given to a wrong track and an existing one that was
      // replaced.
      after.erase(t);
    }
    EXPECT_EQ(after, before);  // nothing else changed

    // A second pass finds nothing left to give.
    auto again = PropagateKnownMusicRecordingIdentitiesByFingerprint(ctx_, env());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->identifiedTracks.empty());
  }
}

TEST_F(FingerprintIdentityTest, WholeCatalogueWritesInBoundedTasks) {
  // One more than two full tasks: 201 identifiers must be split into 100, 100 and 1, hence the 3
  // tasks expected below.
  const std::size_t tracks = 2 * kFingerprintIdentityTaskSize + 1;
  addGroups(static_cast<int>(tracks));
  auto r = PropagateKnownMusicRecordingIdentitiesByFingerprint(ctx_, env());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->identifiedTracks.size(), tracks);
  EXPECT_EQ(tasks_, 3);
  EXPECT_TRUE(std::is_sorted(r->identifiedTracks.begin(), r->identifiedTracks.end()));
}

TEST_F(FingerprintIdentityTest, WholeCatalogueStopsOnCancellationKeepingWrittenTasks) {
  addGroups(600);
  auto cc = base::WithCancel(ctx_);
  MusicRepairEnv e{*store_, nullptr, {}, [&] {
                     // Cancels on the second call of the callback, after the first task has been
                     // written.
                     if (++tasks_ == 2) cc.cancel();
                   }};
  auto r = PropagateKnownMusicRecordingIdentitiesByFingerprint(cc.ctx, e);
  ASSERT_FALSE(r);
  // The 600 seeded identifiers plus one full task of 100 make 700. The second task must leave
  // nothing behind, and the first must survive although the pass as a whole returned an error.
  EXPECT_EQ(recordings().size(), 600u + kFingerprintIdentityTaskSize);
}

struct TrackCase {
  std::string name;
  std::vector<Track> tracks;  // the first is the enriched track
  std::string recording;
  // Compared as a vector, so the order counts: the tracks must come back ascending whatever order
  // they were added in.
  std::vector<std::string> given;
};

TEST_F(FingerprintIdentityTest, PerTrackGivesTheNewRecordingToItsGroup) {
  const std::string r1(kR1), r2(kR2);
  // The first case pads the identifier with blanks and a NUL, made with std::string(1, '\0')
  // because appending the literal "\0" would add nothing. In the head case the two prints agree in
  // 40 characters and differ in the last, so a lookup by the beginning of the text alone would
  // wrongly group them.
  const std::vector<TrackCase> cases = {
      {"the group's unidentified tracks take it",
       {{"t", "P", 240.5, 0.2, r1},
        {"b", "P", 241.49, 0.2},
        {"a", "P", 241},
        {"other", "P", 240.4},
        {"q", "Q", 241},
        {"rt", "P", 241, {}, "", "rt-1"},
        {"same", "P", 241, {}, r1}},
       "  " + r1 + std::string(1, '\0'),
       {"a", "b"}},
      {"a different identifier in the group changes nothing",
       {{"t", "P", 200, {}, r1}, {"k", "P", 200, {}, r2}, {"u", "P", 200}},
       r1,
       {}},
      {"no length changes nothing", {{"t", "P", {}, {}, r1}, {"u", "P"}}, r1, {}},
      {"length 0 changes nothing", {{"t", "P", 0, {}, r1}, {"u", "P", 0}}, r1, {}},
      {"a short group changes nothing", {{"t", "P", 12, {}, r1}, {"u", "P", 12}}, r1, {}},
      {"a silent track changes nothing",
       {{"t", "P", 200, {}, r1}, {"u", "P", 200, 0.0001}},
       r1,
       {}},
      {"a fingerprint sharing only its head is another group",
       {{"t", std::string(40, 'A') + "x", 200, {}, r1}, {"u", std::string(40, 'A') + "y", 200}},
       r1,
       {}},
      {"a blank identifier changes nothing", {{"t", "P", 200}, {"u", "P", 200}}, " \t", {}},
      {"a track without fingerprint changes nothing", {{"t", ""}, {"u", "P", 200}}, r1, {}},
  };
  for (const TrackCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    for (const Track& t : c.tracks) add(t);
    const auto before = recordings();
    std::vector<std::string> given;
    // The per-track form takes no lock itself, so the test provides the write transaction the way
    // a caller has to. The padded " t " checks that the track id is trimmed before use.
    base::Error err = store_->RunExclusiveWriteTx(ctx_, [&](base::sqlite::Tx& tx) -> base::Error {
      auto r = propagateMusicRecordingIdentityForTrackFingerprintTx(ctx_, tx, " t ", c.recording);
      if (!r) return r.error();
      // Assigned rather than appended, so the list holds the result of a single run of the
      // callback.
      given = *r;
      return base::Error();
    });
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(given, c.given);
    auto after = recordings();
    for (const std::string& t : c.given) {
      // Compared with the bare r1 and not with c.recording, which may carry padding: what is
      // stored must be the trimmed identifier.
      EXPECT_EQ(after[t], r1) << t;
      after.erase(t);
    }
    EXPECT_EQ(after, before);
  }
}

TEST_F(FingerprintIdentityTest, GroupReadsSeekTheFingerprintHeadIndex) {
  const struct {
    std::string_view name;
    std::string_view query;
    base::sqlite::Args args;
  } cases[] = {
      {"per track", musicFingerprintHoldersSQL(), {"AQAA", "t"}},
      {"whole catalogue", musicFingerprintGroupsSQL(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string plan;
    // The arguments merely fill the placeholders; EXPLAIN QUERY PLAN describes the query without
    // running it, so no tracks are needed.
    ASSERT_FALSE(store_->DB().Query(ctx_, "EXPLAIN QUERY PLAN " + std::string(c.query), c.args,
                                    [&](const base::sqlite::Row& row) {
                                      // Column 3 holds the text of a plan step. The newline after
                                      // it ends the step, so the check for "SCAN o\n" matches a
                                      // full scan of the table but not a step such as "SCAN o
                                      // USING INDEX ...".
                                      plan += row.Text(3) + "\n";
                                      return base::Error();
                                    }));
    EXPECT_NE(plan.find("INDEX idx_obs_chromaprint_head"), std::string::npos) << plan;
    // No read of the whole observations table.
    EXPECT_EQ(plan.find("SCAN o\n"), std::string::npos) << plan;
  }
}

TEST_F(FingerprintIdentityTest, BackfillRequeuesUnidentifiedTracksWithoutFingerprint) {
  exec(
      "INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at) "
      "VALUES('lib','Music','music','local','t','t')");
  struct Job {
    std::string name;
    std::string status;
    std::string fileStatus;
    int64_t priority;
    Track track;
    std::string statusObs;  // fingerprint_status text, "" none
    std::string deezer;
    bool requeued;
  };
  // The two pending jobs differ in the stored fingerprint_status alone: t4 has one and is
  // re-queued, t13 has none and is left to its first run. The blanks in " error " check that the
  // status is trimmed before it is compared.
  const std::vector<Job> jobs = {
      {"plain", "completed", "scanned", 5, {"t1", ""}, "", "", true},
      {"failed", "failed", "scanned", 0, {"t2", ""}, "", "", true},
      {"fpcalc unavailable", "completed", "scanned", 0, {"t3", ""}, "fpcalc_unavailable", "", true},
      {"higher priority kept", "pending", "scanned", 2000000000, {"t4", ""}, "fpcalc_unavailable",
       "", true},
      {"pending, never analysed", "pending", "scanned", 0, {"t13", ""}, "", "", false},
      {"running stays", "running", "scanned", 0, {"t5", ""}, "", "", false},
      {"fingerprinted", "completed", "scanned", 0, {"t6", "P", 200}, "ok", "", false},
      {"fingerprint error", "completed", "scanned", 0, {"t7", ""}, " error ", "", false},
      {"recording known", "completed", "scanned", 0, {"t8", "", {}, {}, std::string(kR1)}, "", "",
       false},
      {"release track known", "completed", "scanned", 0, {"t9", "", {}, {}, "", "rt"}, "", "",
       false},
      {"deezer track known", "completed", "scanned", 0, {"t10", ""}, "", "123", false},
      {"missing file", "completed", "missing", 0, {"t11", ""}, "", "", false},
      {"file in error", "completed", "error", 0, {"t12", ""}, "", "", false},
  };
  for (const Job& j : jobs) {
    const std::string& t = j.track.id;
    add(j.track);
    if (!j.statusObs.empty()) obs(t, "fingerprint_status", std::nullopt, j.statusObs);
    if (!j.deezer.empty()) identifier(t, "deezer.track", j.deezer);
    exec("INSERT INTO files(id,library_id,uri,path,scan_status) VALUES(?1,'lib',?1,?1,?2)",
         {"f-" + t, j.fileStatus});
    exec("INSERT INTO file_entities(file_id,entity_id,role) VALUES(?1,?2,'')", {"f-" + t, t});
    // Each job starts with 2 attempts, an error and a lock, so that a reset shows in each column.
    // The request carries a fileId next to the reason to show that replacing the reason leaves its
    // neighbours alone.
    exec(
        "INSERT INTO analysis_queue(id,file_id,mode_id,request_json,status,attempts,last_error,"
        "created_at,updated_at,locked_at,priority) VALUES(?1,?2,'music',"
        "'{\"modeId\":\"music\",\"reason\":\"import\",\"fileId\":\"x\"}',?3,2,'boom','t',"
        "'2026-01-01T00:00:00Z','2026-01-01T00:00:00Z',?4)",
        {"j-" + t, "f-" + t, j.status, j.priority});
  }
  auto n = PrepareUnidentifiedMusicFingerprintBackfill(ctx_, *store_);
  ASSERT_TRUE(n) << n.error().message();
  // Counted from the table's own flags, 4 as it stands, so the number returned is checked against
  // the same expectation as the rows.
  int64_t want = 0;
  for (const Job& j : jobs) {
    SCOPED_TRACE(j.name);
    const std::string job = "j-" + j.track.id;
    std::string status, updated, reason, fileId;
    int64_t attempts = -1, priority = -1;
    bool errorNull = false, lockNull = false;
    ASSERT_FALSE(store_->DB().QueryRow(
        ctx_,
        "SELECT status,attempts,last_error IS NULL,locked_at IS NULL,updated_at,priority,"
        "json_extract(request_json,'$.reason'),json_extract(request_json,'$.fileId') "
        "FROM analysis_queue WHERE id=?1",
        {job}, [&](const base::sqlite::Row& row) {
          status = row.Text(0);
          attempts = row.Int(1);
          errorNull = row.Int(2) != 0;
          lockNull = row.Int(3) != 0;
          updated = row.Text(4);
          priority = row.Int(5);
          reason = row.Text(6);
          fileId = row.Text(7);
          return base::Error();
        }));
    EXPECT_EQ(fileId, "x");  // the rest of the request is kept
    if (j.requeued) {
      ++want;
      EXPECT_EQ(status, "pending");
      EXPECT_EQ(attempts, 0);
      EXPECT_TRUE(errorNull);
      EXPECT_TRUE(lockNull);
      EXPECT_EQ(updated, "1970-01-01T00:00:00.000000000Z");
      // The backfill raises a priority but never lowers one: 5 becomes 1000000000, while the job
      // seeded with 2000000000 keeps its value.
      EXPECT_EQ(priority, std::max<int64_t>(j.priority, 1000000000));
      EXPECT_EQ(reason, kIdentityFingerprintBackfillReason);
    } else {
      EXPECT_EQ(status, j.status);
      EXPECT_EQ(attempts, 2);
      EXPECT_EQ(priority, j.priority);
      EXPECT_EQ(reason, "import");
    }
  }
  EXPECT_EQ(*n, want);
}

TEST_F(FingerprintIdentityTest, FingerprintedTracksOfAFile) {
  exec(
      "INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at) "
      "VALUES('lib','Music','music','local','t','t')");
  add({"a", "P", 200});
  // Track b has a fingerprint row holding blanks and c has no row at all; neither may count as
  // fingerprinted, which leaves a.
  add({"b", "  "});
  add({"c", ""});
  exec("INSERT INTO files(id,library_id,uri,path,scan_status) VALUES('f','lib','f','f','scanned')");
  for (const char* t : {"a", "b", "c"}) {
    exec("INSERT INTO file_entities(file_id,entity_id,role) VALUES('f',?1,'')", {std::string(t)});
  }
  auto r = FingerprintedTrackEntityIDs(ctx_, *store_, "f");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace orvane::graph
