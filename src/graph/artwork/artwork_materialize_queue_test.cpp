/*
 * Exercises the queue of artwork waiting to be materialised: which rows get a job, how a job is
 * claimed, deferred, retried and failed, and how bulk passes requeue jobs. The usual path is to
 * write a row with addArtwork, place its job through sync or directly with setArtworkJob, call a
 * store method and read the job back with artworkJob. A job's updated_at doubles as its due time,
 * so the tests read a delay from that column. Times are fixed-width texts compared with nowText(),
 * and the clock moves only when a test calls advance, which makes exact equality possible.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "graph/artwork/artworks.h"
#include "graph/queues.h"
#include "graph/refresh_test_fixture.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

class ArtworkQueueTest : public RefreshQueueTest {};

// The statement form (through the sync rule) and the record form must
// agree on every ordinary row.
TEST_F(ArtworkQueueTest, LocalSourceRuleFormsAgree) {
  struct Case {
    const char* name;
    // nullopt and "" are different inputs for the stored row, while the record form has plain
    // strings and sees "" for both.
    std::optional<std::string> source;
    std::optional<std::string> sourceUri;
    std::string uri;
    bool want;
  };
  // The expected answers follow an order: a local source word decides first, even over a web uri;
  // otherwise a non-blank source uri decides; otherwise the uri does. So "plex" with an https uri
  // is local, while "fanart" with an https source uri is remote although its uri is a path on
  // disk. Words match whole, which is why "sidecarx" is not local, and letter case and surrounding
  // blanks do not count.
  const Case cases[] = {
      {"capitalised sidecar word, web uri", "Sidecar ", std::nullopt,
       "https://img.example.com/a.jpg", true},
      {"online service, web uri", "tmdb", std::nullopt, "https://image.tmdb.org/t/p/a.jpg", false},
      {"no source, empty source uri, web uri", std::nullopt, "", "https://x.example/a.jpg", false},
      {"embedded in capitals", "EMBEDDED", std::nullopt, "https://x.example/a.jpg", true},
      {"plex import", "plex", std::nullopt, "https://plex.local/a.jpg", true},
      {"user choice", "user", std::nullopt, "https://x.example/a.jpg", true},
      {"sidecar-primary", "sidecar-primary", std::nullopt, "https://x.example/a.jpg", true},
      {"word that only begins like a local one", "sidecarx", std::nullopt,
       "https://x.example/a.jpg", false},
      {"bare windows path", "", std::nullopt, "C:\\Media\\Film\\poster.jpg", true},
      {"bare unix path with spaces around", "fanart", std::nullopt, "  /media/film/poster.jpg  ",
       true},
      {"file uri as source location", "tmdb", "file:///media/a.jpg", "https://cache/a.jpg", true},
      {"smb uri in capitals", "tmdb", "SMB://nas/share/a.jpg", "https://cache/a.jpg", true},
      {"file uri with spaces around", "x", "  file:///media/a.jpg ", "https://c/a.jpg", true},
      {"remote source location beats a cached path", "fanart", "https://fanart.tv/a.jpg",
       "/var/cache/artwork/ab.jpg", false},
      {"other scheme", "x", std::nullopt, "ftp://host/a.jpg", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string entity = addEntity();
    ArtworkFields f;
    f.uri = c.uri;
    f.source = c.source;
    f.sourceUri = c.sourceUri;
    const std::string id = addArtwork(entity, f);
    sync(id);
    // The row is new and has no job yet, so a job after sync means the SQL rule judged it local,
    // and no job means remote.
    const bool statementForm = artworkJob(id).has_value();

    core::Artwork rec;
    rec.source = c.source.value_or("");
    rec.sourceUri = c.sourceUri.value_or("");
    rec.uri = c.uri;
    EXPECT_EQ(statementForm, c.want);
    EXPECT_EQ(ArtworkUsesLocalSource(rec), c.want);
  }
}

// Blank locations count as absent, so the source word alone decides: "tmdb" gives remote, and
// "nfo" turns the same record local.
TEST_F(ArtworkQueueTest, RecordFormWithoutAnyLocationIsRemote) {
  core::Artwork rec;
  rec.source = "tmdb";
  rec.sourceUri = " \t";
  rec.uri = "\n";
  EXPECT_FALSE(ArtworkUsesLocalSource(rec));
  rec.source = "nfo";
  EXPECT_TRUE(ArtworkUsesLocalSource(rec));
}

// Walks one row through the states sync can meet. The order matters, since each step overwrites
// the job left by the one before.
TEST_F(ArtworkQueueTest, SyncFollowsTheRow) {
  const std::string entity = addEntity();
  const std::string art = addArtwork(entity);
  sync(art);
  auto job = artworkJob(art);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->id, art);
  EXPECT_EQ(job->status, "pending");
  EXPECT_EQ(job->createdAt, nowText());

  // A pending job keeps its due time and attempts on a later sync.
  setArtworkJob(art, "pending", 2, "2026-03-05T00:00:00.000000000Z");
  // Moving the clock makes a rewritten due time visible: a sync that touched the pending job would
  // leave the current time instead of 5 March.
  advance(hours(1));
  sync(art);
  job = artworkJob(art);
  EXPECT_EQ(job->attempts, 2);
  EXPECT_EQ(job->updatedAt, "2026-03-05T00:00:00.000000000Z");

  // A failed job is revived with attempts 0.
  setArtworkJob(art, "failed", 3, "2026-03-01T08:00:00.000000000Z");
  // Stores an error first, so that the empty lastError below proves the revival clears it.
  exec("UPDATE artwork_materialize_queue SET last_error = 'boom' WHERE id = ?", {art});
  sync(art);
  job = artworkJob(art);
  EXPECT_EQ(job->status, "pending");
  EXPECT_EQ(job->attempts, 0);
  EXPECT_FALSE(job->lastError);
  EXPECT_EQ(job->updatedAt, nowText());

  // A running job of a row that became materialised is completed.
  setArtworkJob(art, "running", 1, nowText());
  // Sets the lock by hand so that the empty lockedAt below proves completion releases it.
  exec("UPDATE artwork_materialize_queue SET locked_at = ? WHERE id = ?", {nowText(), art});
  exec("UPDATE artwork SET materialized = 1 WHERE id = ?", {art});
  sync(art);
  job = artworkJob(art);
  EXPECT_EQ(job->status, "completed");
  EXPECT_FALSE(job->lockedAt);
}

// The counterpart of the revival in SyncFollowsTheRow: a failed job of a local row goes back to
// pending, but a remote row's job is neither revived nor removed, and its 4 attempts stay.
TEST_F(ArtworkQueueTest, RemoteRowKeepsAnExistingJobAlone) {
  const std::string entity = addEntity();
  ArtworkFields f;
  f.source = "tmdb";
  f.uri = "https://image.tmdb.org/a.jpg";
  const std::string art = addArtwork(entity, f);
  setArtworkJob(art, "failed", 4, "2026-01-01T00:00:00.000000000Z");
  sync(art);
  EXPECT_EQ(artworkJob(art)->status, "failed");
  EXPECT_EQ(artworkJob(art)->attempts, 4);
}

TEST_F(ArtworkQueueTest, BlankIdChangesNothing) {
  EXPECT_FALSE(syncArtworkMaterializeQueue(db(), "  ", nowText()));
  // An Error tests true when it holds a failure, so EXPECT_FALSE here means that a blank id is
  // accepted quietly. The count at the end shows that no stray job row was written for it either.
  EXPECT_FALSE(store().artworks().FailArtworkMaterializeJob(ctx(), " ", base::errorf("x")));
  EXPECT_FALSE(
      store().artworks().RetryArtworkMaterializeJobAfter(ctx(), "", base::errorf("x"), seconds(1)));
  EXPECT_FALSE(store().artworks().DeferArtworkMaterializeJobWithoutAttempt(ctx(), "", seconds(1)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM artwork_materialize_queue"), 0);
}

// The rows are created in a different order from their due times, 07:00 before 06:00, so passing
// requires ordering by due time and not by insertion.
TEST_F(ArtworkQueueTest, ClaimTakesTheOldestDueJob) {
  const std::string entity = addEntity();
  const std::string later = addArtwork(entity);
  const std::string first = addArtwork(entity);
  const std::string future = addArtwork(entity);
  setArtworkJob(later, "pending", 0, "2026-03-01T07:00:00.000000000Z");
  setArtworkJob(first, "pending", 0, "2026-03-01T06:00:00.000000000Z");
  setArtworkJob(future, "pending", 0, "2026-03-01T08:00:01.000000000Z");

  auto got = store().artworks().ClaimArtworkMaterializeJob(ctx());
  ASSERT_TRUE(got) << got.error().message();
  // Two layers are checked: the Result says whether the claim ran without error, and the optional
  // inside says whether a job was due.
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->id, first);
  // The attempt is counted when the job is claimed, not when it ends, so a first claim already
  // reads 1.
  EXPECT_EQ((*got)->attempts, 1);
  // The claimed job carries its artwork record, so a worker needs no second read. "sidecar" is the
  // source addArtwork gives a row when no fields are passed.
  EXPECT_EQ((*got)->artwork.entityId, entity);
  EXPECT_EQ((*got)->artwork.source, "sidecar");
  EXPECT_EQ(artworkJob(first)->status, "running");
  EXPECT_EQ(artworkJob(first)->lockedAt, nowText());

  got = store().artworks().ClaimArtworkMaterializeJob(ctx());
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->id, later);

  // The job due one second from now waits.
  got = store().artworks().ClaimArtworkMaterializeJob(ctx());
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

// Due time and created_at are equal for both jobs, which leaves the id as the tie-breaker; the
// smaller one must come first.
TEST_F(ArtworkQueueTest, ClaimOrdersEqualDueTimesByCreationThenId) {
  const std::string entity = addEntity();
  const std::string a = addArtwork(entity);
  const std::string b = addArtwork(entity);
  const std::string due = "2026-03-01T07:00:00.000000000Z";
  // Plain SQL is used because setArtworkJob takes no creation time. The numbered parameters let ?1
  // and ?4 fill both id and artwork_id, and ?2 and ?3 serve both rows.
  exec(
      "INSERT INTO artwork_materialize_queue(id, artwork_id, status, created_at, updated_at) "
      "VALUES (?1, ?1, 'pending', ?2, ?3), (?4, ?4, 'pending', ?2, ?3)",
      {a, "2026-01-01T00:00:00.000000000Z", due, b});
  const std::string smaller = std::min(a, b);
  auto got = store().artworks().ClaimArtworkMaterializeJob(ctx());
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->id, smaller);
}

TEST_F(ArtworkQueueTest, ClaimSkipsMaterialisedAndRemoteRows) {
  const std::string entity = addEntity();
  const std::string art = addArtwork(entity);
  setArtworkJob(art, "pending", 0, "2026-03-01T07:00:00.000000000Z");
  // The flag is set without a sync afterwards, so the job is still pending and overdue. The claim
  // must therefore look at the artwork row itself and not trust the job's status.
  exec("UPDATE artwork SET materialized = 1 WHERE id = ?", {art});
  auto got = store().artworks().ClaimArtworkMaterializeJob(ctx());
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

// The attempt count runs through the whole test: claim 1, defer 0, claim 1, retry 1, claim 2, fail
// 2. Each outcome needs the claim before it, because the job must be running at that point.
TEST_F(ArtworkQueueTest, OutcomesOfAClaimedJob) {
  const std::string entity = addEntity();
  const std::string art = addArtwork(entity);
  sync(art);

  // Deferral gives the attempt back; the next claim counts 1 again.
  auto got = store().artworks().ClaimArtworkMaterializeJob(ctx());
  ASSERT_TRUE(got && got->has_value());
  // A negative delay counts as zero: the due time becomes now, not five seconds ago, and the job
  // can be claimed again at once.
  ASSERT_FALSE(
      store().artworks().DeferArtworkMaterializeJobWithoutAttempt(ctx(), art, seconds(-5)));
  EXPECT_EQ(artworkJob(art)->attempts, 0);
  EXPECT_EQ(artworkJob(art)->status, "pending");
  EXPECT_EQ(artworkJob(art)->updatedAt, nowText());
  got = store().artworks().ClaimArtworkMaterializeJob(ctx());
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->attempts, 1);

  // Retry: pending, due after the delay, attempts kept, error stored.
  ASSERT_FALSE(store().artworks().RetryArtworkMaterializeJobAfter(
      ctx(), art, base::errorf("  read failed "), hours(1)));
  // Read before the clock moves, so comparing this copy with nowText() an hour later proves that
  // the due time was set one hour ahead. The stored error has lost its surrounding blanks.
  auto job = artworkJob(art);
  EXPECT_EQ(job->status, "pending");
  EXPECT_EQ(job->attempts, 1);
  EXPECT_EQ(job->lastError, "read failed");
  EXPECT_FALSE(job->lockedAt);
  // Also makes the retried job due, without which the claim further down would find nothing.
  advance(hours(1));
  EXPECT_EQ(job->updatedAt, nowText());

  // Fail only touches a running job.
  ASSERT_FALSE(store().artworks().FailArtworkMaterializeJob(ctx(), art, base::errorf("bad")));
  EXPECT_EQ(artworkJob(art)->status, "pending");
  got = store().artworks().ClaimArtworkMaterializeJob(ctx());
  ASSERT_TRUE(got && got->has_value());
  ASSERT_FALSE(store().artworks().FailArtworkMaterializeJob(ctx(), art, base::errorf("bad image")));
  job = artworkJob(art);
  EXPECT_EQ(job->status, "failed");
  // The retry kept the count at 1 and the claim after it added one; failing adds nothing.
  EXPECT_EQ(job->attempts, 2);
  EXPECT_EQ(job->lastError, "bad image");
}

TEST_F(ArtworkQueueTest, DeferringARootDelaysOnlyPendingJobsBelowIt) {
  const std::string entity = addEntity();
  // Creates a row with its own uri and puts its job in the given state, due now, so that any later
  // due time must come from the deferral.
  auto art = [&](const std::string& uri, const std::string& status) {
    ArtworkFields f;
    f.uri = uri;
    std::string id = addArtwork(entity, f);
    setArtworkJob(id, status, 0, nowText());
    return id;
  };
  const std::string atRoot = art("smb://nas/films", "pending");
  const std::string below = art("smb://nas/films/a/poster.jpg", "pending");
  const std::string sibling = art("smb://nas/films2/poster.jpg", "pending");
  const std::string running = art("smb://nas/films/b/poster.jpg", "running");

  auto n = store().artworks().DeferPendingArtworkMaterializeJobsForRoot(
      ctx(), " smb://nas/films// ", hours(2));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  // The clock has not moved since the jobs were written, so this is also their initial due time,
  // which sibling and running must still have after the advance.
  const std::string before = nowText();
  advance(hours(2));
  EXPECT_EQ(artworkJob(atRoot)->updatedAt, nowText());
  EXPECT_EQ(artworkJob(below)->updatedAt, nowText());
  EXPECT_EQ(artworkJob(sibling)->updatedAt, before);
  EXPECT_EQ(artworkJob(running)->updatedAt, before);

  // A root made of a single slash delays no job and is not an error.
  auto none = store().artworks().DeferPendingArtworkMaterializeJobsForRoot(ctx(), " / ", hours(2));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

TEST_F(ArtworkQueueTest, LibraryRootLookupTakesTheLongestFolder) {
  const std::string share = addLibrary("movies");
  const std::string sub = addLibrary("movies");
  // The folders are nested and stored with a trailing slash, while the lookup returns the root
  // without it.
  exec(
      "INSERT INTO library_folders(id, library_id, uri, kind) VALUES (?, ?, ?, 'local'), "
      "(?, ?, ?, 'local')",
      {base::NewID(), share, "smb://nas/media/", base::NewID(), sub, "smb://nas/media/films/"});
  struct Case {
    std::string uri;
    std::string wantLibrary;
    std::string wantRoot;
  };
  const Case cases[] = {
      {" smb://nas/media/films/x/poster.jpg ", sub, "smb://nas/media/films"},
      {"smb://nas/media/films", sub, "smb://nas/media/films"},
      {"smb://nas/media/music/a.jpg", share, "smb://nas/media"},
      {"smb://nas/media/films2/a.jpg", share, "smb://nas/media"},
      {"smb://nas/other/a.jpg", "", ""},
      {"SMB://nas/media/a.jpg", "", ""},
      {"  ", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto got = store().artworks().ArtworkLibraryRoot(ctx(), c.uri);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->libraryId, c.wantLibrary);
    EXPECT_EQ(got->rootUri, c.wantRoot);
  }
}

TEST_F(ArtworkQueueTest, LocalVisualArtworkPending) {
  const std::string entity = addEntity();
  ArtworkFields backdrop;
  backdrop.kind = "backdrop";
  const std::string b = addArtwork(entity, backdrop);
  sync(b);
  auto pending = store().artworks().LocalVisualArtworkPending(ctx(), entity);
  ASSERT_TRUE(pending);
  // The backdrop has a pending job, yet the answer is false, so kind is part of the test. The
  // default kind of addArtwork does count, as the second half shows.
  EXPECT_FALSE(*pending);
  const std::string p = addArtwork(entity);
  sync(p);
  pending = store().artworks().LocalVisualArtworkPending(ctx(), entity);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(*pending);
  // A failed job no longer counts as pending, so a caller waiting on this answer is released even
  // though the picture never arrived.
  setArtworkJob(p, "failed", 1, nowText());
  pending = store().artworks().LocalVisualArtworkPending(ctx(), entity);
  ASSERT_TRUE(pending);
  EXPECT_FALSE(*pending);
}

TEST_F(ArtworkQueueTest, LocalBackfillRevivesOnlyCompletedJobs) {
  const std::string entity = addEntity();
  const std::string fresh = addArtwork(entity);
  const std::string failed = addArtwork(entity);
  const std::string completed = addArtwork(entity);
  const std::string running = addArtwork(entity);
  ArtworkFields remote;
  remote.source = "tmdb";
  remote.uri = "https://image.tmdb.org/a.jpg";
  // The id is dropped because the final total watches this row: 4 jobs for 5 rows means that the
  // remote one got none.
  addArtwork(entity, remote);
  setArtworkJob(failed, "failed", 2, "2026-01-01T00:00:00.000000000Z");
  setArtworkJob(completed, "completed", 1, "2026-01-01T00:00:00.000000000Z");
  setArtworkJob(running, "running", 1, "2026-01-01T00:00:00.000000000Z");

  auto n = store().artworks().EnqueueUnmaterializedLocalArtwork(ctx());
  ASSERT_TRUE(n) << n.error().message();
  // The two are fresh, which gets its first job, and completed, which returns to pending because
  // its row is still not materialised. Failed and running jobs are left as they are.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(artworkJob(fresh)->status, "pending");
  EXPECT_EQ(artworkJob(failed)->status, "failed");
  EXPECT_EQ(artworkJob(completed)->status, "pending");
  EXPECT_EQ(artworkJob(completed)->attempts, 0);
  EXPECT_EQ(artworkJob(running)->status, "running");
  EXPECT_EQ(count("SELECT COUNT(*) FROM artwork_materialize_queue"), 4);
}

TEST_F(ArtworkQueueTest, EngineReplayRunsOncePerVersion) {
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    int64_t version;
    bool wantReset;
  };
  // A replay runs when the version is above zero and the stored marker is missing, not a number,
  // or lower than it. An equal or newer marker prevents it, and version zero never replays, even
  // without a marker.
  const Case cases[] = {
      {"no marker", std::nullopt, 2, true},    {"older marker", "1", 2, true},
      {"marker not a number", "two", 2, true}, {"same version", "2", 2, false},
      {"newer marker", "3", 2, false},         {"version zero", std::nullopt, 0, false},
  };
  const std::string entity = addEntity();
  const std::string running = addArtwork(entity);
  const std::string failed = addArtwork(entity);
  const std::string unqueued = addArtwork(entity);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A replay leaves its own marker behind, which would otherwise decide the next case.
    exec("DELETE FROM meta WHERE key = 'artwork_materialize_engine_version'");
    if (c.marker) {
      exec("INSERT INTO meta(key, value) VALUES ('artwork_materialize_engine_version', ?)",
           {*c.marker});
    }
    // Both jobs are rewritten for each case, since a replay in the previous one reset them to
    // pending with 0 attempts.
    setArtworkJob(running, "running", 3, "2026-01-01T00:00:00.000000000Z");
    setArtworkJob(failed, "failed", 5, "2026-01-01T00:00:00.000000000Z");

    auto n = store().artworks().RequeueArtworkMaterializationForEngine(ctx(), c.version);
    ASSERT_TRUE(n) << n.error().message();
    // The two are the running and the failed job. The unqueued row is not counted and still has no
    // job, as a replay resets existing jobs and creates none.
    EXPECT_EQ(*n, c.wantReset ? 2 : 0);
    EXPECT_EQ(artworkJob(running)->status, c.wantReset ? "pending" : "running");
    EXPECT_EQ(artworkJob(failed)->attempts, c.wantReset ? 0 : 5);
    EXPECT_FALSE(artworkJob(unqueued));
    // The marker must then hold the version just replayed, which is 2 in all cases that reset.
    if (c.wantReset) {
      EXPECT_EQ(count("SELECT COUNT(*) FROM meta WHERE key = "
                      "'artwork_materialize_engine_version' AND value = '2'"),
                1);
    }
  }
}

}  // namespace
}  // namespace orvane::graph
