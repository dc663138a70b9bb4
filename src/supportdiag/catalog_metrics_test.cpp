/*
 * Runs the database checks through the fixture's collect on small hand-built catalogues and
 * compares the counts, flags and findings they report. Most tests insert rows with the fixture's
 * helpers, collect once and compare the results with literals worked out from those rows. The
 * failure tests drop a table or inject a fault into statements chosen by how their SQL begins,
 * then look at what the rest of the report still holds. Table-driven tests share one database
 * between their cases unless they rebuild it.
 */
#include "supportdiag/catalog_metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "supportdiag/database_test_fixture.h"

namespace orvane::supportdiag {
namespace catalog_metrics_test {

// Indexes the counts by name so that tests can look one up or compare them without regard to
// order. Two counts with the same name would collapse into the later one, so tests that care about
// the number of entries check the vector's size.
std::map<std::string, int64_t> byName(const std::vector<NamedCount>& counts) {
  std::map<std::string, int64_t> out;
  for (const NamedCount& c : counts) out[c.name] = c.count;
  return out;
}

// Flattens a finding to "severity code count message", so a failed comparison prints as readable
// text. The library id is left out.
std::string describe(const Finding& f) {
  return f.severity + " " + f.code + " " + std::to_string(f.count) + " " + f.message;
}

// Adds the rows that the music checks need in pairs, on top of the shared fixture.
class CatalogMetricsTest : public SupportDatabaseTest {
 protected:
  // A music library with one accepted file and the job that accepted it.
  void acceptedMusicFile(const std::string& file, const std::string& library = "lib-m") {
    // The scan status matters: the music counts take only files marked "scanned", and the library
    // passed in must be a music one.
    addFile(file, library, "/" + file, "scanned", "flac");
    // No last_error is given, which the query treats like an empty one. The job id is derived from
    // the file id, so calling this twice for one file would insert the same job id again.
    exec(
        "INSERT INTO metadata_queue(id, file_id, mode_id, request_json, status, created_at, "
        "updated_at) VALUES (?, ?, 'music', '{}', 'completed', 'c', 'u')",
        {"job-" + file, file});
  }

  // Records that album stands for canonical. Only the one row is written: the canonical album gets
  // no mapping to itself, which the queries cover by falling back to the album's own id.
  void mapAlbum(const std::string& album, const std::string& canonical) {
    exec(
        "INSERT INTO entity_canonical_map(entity_id, canonical_entity_id, kind, updated_at) "
        "VALUES (?, ?, 'music.album', 'u')",
        {album, canonical});
  }
};

// One catalogue holds several faults at once, and the expected map names all sixteen metrics, so a
// fault that leaks into a neighbouring count is caught as well.
TEST_F(CatalogMetricsTest, IntegrityMetricsCountOrphansDuplicatesAndUnlinkedFiles) {
  addLibrary("lib-1", "L", "movies");
  addEntity("m1", "movies.movie", "M");
  addFile("f1", "lib-1", "/same", "scanned");
  addFile("f2", "lib-1", "/same", "scanned");
  addFile("f3", "lib-1", "  ", "scanned");  // blank paths are never duplicates
  addFile("f4", "lib-1", "  ", "missing");
  addFile("f5", "lib-1", "/gone", "error");
  link("f1", "m1");
  link("f2", "m1");
  // f3 is accepted and linked to nothing; f4 and f5 are not accepted.
  addEntity("a", "music.album", "A");
  addEntity("b", "music.album", "B");
  addEntity("c", "music.album", "C");
  // The chain a to b to c counts once: a's target b is itself mapped to a different album, while
  // b's target c has no mapping.
  mapAlbum("a", "b");
  mapAlbum("b", "c");  // a's target points onward
  // These rows refer to entities that do not exist, which enforced foreign keys would refuse. r1
  // lacks its source; r2 and r3 lack their targets, which gives 1 and 2.
  execWithoutForeignKeys(
      "INSERT INTO relationships(id, from_entity_id, to_entity_id, rel_type, created_at) "
      "VALUES ('r1','nobody','m1','x','c'),('r2','m1','nobody','x','c'),"
      "('r3','m1','nothing','y','c')");
  // Each row breaks one side only, the first its file and the second its album, so the two
  // source-album metrics get 1 each.
  execWithoutForeignKeys(
      "INSERT INTO music_file_album_sources(file_id, album_entity_id, updated_at) "
      "VALUES ('nofile','a','u'),('f1','noalbum','u')");

  CollectedDatabase c = collect(Options{});
  const auto m = byName(c.report.integrityMetrics);
  // The single duplicate is the group of f1 and f2, which share a path within one library. The
  // single unlinked file is f3; f4 and f5 have no link either, but are missing or failed.
  const std::map<std::string, int64_t> want = {
      {"orphan_file_entities_file", 0},
      {"orphan_file_entities_entity", 0},
      {"orphan_relationship_from", 1},
      {"orphan_relationship_to", 2},
      {"orphan_external_ids", 0},
      {"orphan_artwork", 0},
      {"orphan_file_streams", 0},
      {"orphan_file_chapters", 0},
      {"orphan_metadata_jobs", 0},
      {"orphan_analysis_jobs", 0},
      {"orphan_enrich_jobs", 0},
      {"orphan_music_album_sources_file", 1},
      {"orphan_music_album_sources_album", 1},
      {"noncanonical_canonical_targets", 1},
      {"duplicate_paths", 1},
      {"accepted_files_without_entities", 1},
  };
  EXPECT_EQ(m, want);
  std::vector<std::string> got;
  for (const Finding& f : c.findings) {
    // The prefix keeps out the assignment and music findings that the same catalogue also raises.
    if (f.code.starts_with("integrity.")) got.push_back(describe(f));
  }
  // The comparison is ordered and complete: the findings follow the order of the metrics table,
  // and metrics with a count of 0 raise none.
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "error integrity.orphan_relationship_from 1 relationships without a source "
                "entity.",
                "error integrity.orphan_relationship_to 2 relationships without a target entity.",
                "error integrity.orphan_music_album_sources_file 1 source-album rows without a "
                "file.",
                "error integrity.orphan_music_album_sources_album 1 source-album rows without an "
                "album.",
                "error integrity.noncanonical_canonical_targets 1 canonical mappings whose "
                "target points onward to a different canonical entity.",
                "warning integrity.duplicate_paths 1 library-scoped physical paths represented "
                "by more than one file row.",
                "warning integrity.accepted_files_without_entities 1 accepted files with no "
                "graph entity.",
            }));
}

// Covers the role rule from both sides: an extra link neither makes a file ambiguous nor gives its
// film a primary file.
TEST_F(CatalogMetricsTest, AnExtraLinkIsNotAPrimaryMovie) {
  addLibrary("lib-v", "Films", "movies");
  addFile("f1", "lib-v", "/f1.mkv", "scanned");
  addEntity("film-a", "movies.movie", "A");
  addEntity("film-b", "movies.movie", "B");
  // The first five letters, lowered, are "extra", so this link does not count and f1 is left with
  // film-b as its one primary film.
  link("f1", "film-a", "Extra trailer");
  link("f1", "film-b");
  // A second file with two primary films counts once.
  addFile("f2", "lib-v", "/f2.mkv", "matched");
  // f2 has the status "matched", which still counts as accepted here, so film-c and film-d both
  // have an accepted primary file.
  addEntity("film-c", "movies.movie", "C");
  addEntity("film-d", "movies.movie", "D");
  link("f2", "film-c", "primary");
  link("f2", "film-d");
  // A film whose only file is missing has no accepted primary file.
  addFile("f3", "lib-v", "/f3.mkv", "missing");
  addEntity("film-e", "movies.movie", "E");
  link("f3", "film-e");

  CollectedDatabase c = collect(Options{});
  const auto m = byName(c.report.assignmentMetrics);
  EXPECT_EQ(m.at("movie_files_with_multiple_primary_movies"), 1);
  // film-a has a scanned file, but only through the extra link; film-e has a primary link, but its
  // file is missing.
  EXPECT_EQ(m.at("movie_primary_entities_without_file"), 2);  // film-a, film-e
  const auto f = c.withCode("assignment.movie_primary_entities_without_file");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(describe(f[0]),
            "warning assignment.movie_primary_entities_without_file 2 movie entities without an "
            "accepted primary file.");
}

// Shows are reached from a file in three steps, episode to season to show, so the fault appears
// only when the whole chain is resolved.
TEST_F(CatalogMetricsTest, EpisodesOfOneFileResolvingToTwoShows) {
  addLibrary("lib-t", "Shows", "tv");
  addFile("f1", "lib-t", "/1.mkv", "scanned");
  addFile("f2", "lib-t", "/2.mkv", "scanned");
  for (const char* id : {"ep1", "ep2", "ep3"}) addEntity(id, "tv.episode", id);
  for (const char* id : {"s1", "s2"}) addEntity(id, "tv.season", id);
  for (const char* id : {"show1", "show2"}) addEntity(id, "tv.show", id);
  // ep1 and ep3 share season s1 and with it show1, while ep2 leads through s2 to show2.
  relate("ep1", "s1", "tv.in_season");
  relate("ep2", "s2", "tv.in_season");
  relate("ep3", "s1", "tv.in_season");
  relate("s1", "show1", "tv.in_show");
  relate("s2", "show2", "tv.in_show");
  link("f1", "ep1");
  link("f1", "ep2");  // a second show
  link("f2", "ep1");
  // The extra role removes ep2 before the shows are counted, so f2 resolves to show1 alone and
  // only f1 is ambiguous.
  link("f2", "ep2", "extra");             // not primary: one show
  addEntity("ep4", "tv.episode", "ep4");  // no file at all

  CollectedDatabase c = collect(Options{});
  const auto m = byName(c.report.assignmentMetrics);
  EXPECT_EQ(m.at("tv_files_with_multiple_show_identities"), 1);
  // ep3 has a season but no file. ep2 does not count, because f1 holds it as well.
  EXPECT_EQ(m.at("tv_episode_entities_without_file"), 2);  // ep3, ep4
}

// Each query is prepared and run by itself, so dropping a table fails just the metrics that read
// it, and the others are still reported.
TEST_F(CatalogMetricsTest, AMissingTableFailsItsMetricsAlone) {
  const struct {
    std::string table;
    std::vector<std::string> failed;  // metric: failure
    // The number of metrics that remain: of sixteen and five, the second case loses two and one,
    // leaving 14 and 4.
    size_t integrityLeft, assignmentLeft;
  } cases[] = {
      {"file_chapters",
       {"database.integrity_metric_failed orphan_file_chapters: no such table: file_chapters"},
       15,
       5},
      {"music_file_album_sources",
       {"database.integrity_metric_failed orphan_music_album_sources_file: no such table: "
        "music_file_album_sources",
        "database.integrity_metric_failed orphan_music_album_sources_album: no such table: "
        "music_file_album_sources",
        "database.assignment_metric_failed music_files_with_multiple_source_albums: no such "
        "table: music_file_album_sources"},
       14,
       4},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.table);
    // Rebuilds the fixture by hand for each case, since a table dropped in one case would
    // otherwise be absent in the next.
    TearDown();
    SetUp();
    exec("DROP TABLE " + tc.table);
    CollectedDatabase c = collect(Options{});
    std::vector<std::string> got;
    for (const Finding& f : c.findings) {
      // Dropping music_file_album_sources also breaks the combined music count, which reports
      // music.counts_failed; the suffix keeps that out of this comparison.
      if (f.code.ends_with("_metric_failed")) {
        EXPECT_EQ(f.severity, "warning");
        got.push_back(f.code + " " + f.message);
      }
    }
    EXPECT_EQ(got, tc.failed);
    EXPECT_EQ(c.report.integrityMetrics.size(), tc.integrityLeft);
    EXPECT_EQ(c.report.assignmentMetrics.size(), tc.assignmentLeft);
  }
}

// Two files, two tracks and two albums, of which alb-x maps to alb-y, so each figure shows whether
// its query follows the mapping.
TEST_F(CatalogMetricsTest, MusicCountsAndTheLedgerFollowTheCanonicalAlbum) {
  addLibrary("lib-m", "Music", "music");
  acceptedMusicFile("f1");
  acceptedMusicFile("f2");
  addEntity("t1", "music.track", "T1", "music");
  addEntity("t2", "music.track", "T2", "music");
  addEntity("alb-x", "music.album", "Xenon", "music");
  addEntity("alb-y", "music.album", "Yellow", "music");
  addEntity("art-1", "music.artist", "Ann", "music");
  addEntity("art-2", "music.artist", "Bob", "music");
  link("f1", "t1");
  link("f2", "t2");
  relate("alb-x", "t1", "music.has_track");
  relate("alb-y", "t2", "music.has_track");
  mapAlbum("alb-x", "alb-y");  // x is not a content album of its own
  relate("alb-x", "art-1", "music.by", "album_artist", "scan");
  relate("alb-y", "art-1", "music.by", "album_artist", "scan");
  relate("alb-y", "art-2", "music.by", "album_artist", "tags");
  relate("alb-y", "art-2", "music.by", "performer", "scan");  // not an album artist
  // f1's source album is alb-x, which resolves to alb-y, so both files have the same canonical
  // owner.
  exec(
      "INSERT INTO music_file_album_sources(file_id, album_entity_id, updated_at) "
      "VALUES ('f1','alb-x','u'),('f2','alb-y','u')");

  Options opts;
  // Without this option the ledger and the reconciliation state are not collected, and the two
  // checked flags below would not be set.
  opts.DetailedMusicEvidence = true;
  CollectedDatabase c = collect(opts);
  const MusicDatabaseReport& m = c.report.music;
  EXPECT_TRUE(m.countsChecked);
  EXPECT_EQ(m.acceptedFiles, 2);
  EXPECT_EQ(m.logicalTracks, 2);
  // Only alb-y counts, as alb-x is mapped to another album. This also leaves alb-x's link to Ann
  // out of the membership counts that follow.
  EXPECT_EQ(m.contentAlbums, 1);
  EXPECT_EQ(m.contentArtists, 1);
  // Ann's link to alb-y comes from the scan and Bob's from tags, so the scan count is 1 and the
  // count over all sources 2. Bob's scan link has the role "performer" and is in neither.
  EXPECT_EQ(m.scanPrimaryMemberships, 1);
  EXPECT_EQ(m.allPrimaryMemberships, 2);
  EXPECT_EQ(m.sourceAlbumMemberships, 2);  // (y, Ann), (y, Bob)
  EXPECT_TRUE(m.membershipsChecked);
  EXPECT_TRUE(m.reconciliation.checked);

  std::vector<std::string> ledger;
  for (const MusicMembership& row : m.membershipLedger) {
    ledger.push_back(row.albumId + "|" + row.album + "|" + row.canonicalAlbumId + "|" +
                     row.artistId + "|" + row.artist + "|" + row.source + "|" + row.role + "|" +
                     (row.hasOwnedTrack ? "owned" : "-"));
  }
  // Unlike the counts, the ledger keeps the mapped album's row and shows its canonical id beside
  // it. alb-x is not marked as owned, because ownership is recorded under alb-y. Rows are sorted
  // by album name, then artist name.
  EXPECT_EQ(ledger, (std::vector<std::string>{
                        "alb-x|Xenon|alb-y|art-1|Ann|scan|album_artist|-",
                        "alb-y|Yellow|alb-y|art-1|Ann|scan|album_artist|owned",
                        "alb-y|Yellow|alb-y|art-2|Bob|tags|album_artist|owned",
                    }));
}

// After the two accepted cases, each further one changes a single condition of the first, so a
// condition dropped from the query raises the total.
TEST_F(CatalogMetricsTest, AcceptedMusicFilesNeedACompletedMusicJobWithoutError) {
  addLibrary("lib-m", "Music", "music");
  addLibrary("lib-v", "Films", "movies");
  const struct {
    std::string library, fileStatus, jobMode, jobStatus;
    // Tried as a default-constructed argument, as an empty string and as a real message; only the
    // message rules the file out.
    base::sqlite::Arg jobError;
    bool accepted;
  } cases[] = {
      {"lib-m", "scanned", "music", "completed", {}, true},
      {"lib-m", "scanned", "music", "completed", "", true},
      {"lib-m", "scanned", "music", "completed", "tag read failed", false},
      {"lib-m", "scanned", "music", "failed", {}, false},
      {"lib-m", "matched", "music", "completed", {}, false},
      {"lib-m", "scanned", "movies", "completed", {}, false},
      {"lib-v", "scanned", "music", "completed", {}, false},
  };
  // The cases are files in one database and are counted together, so the expectation is a total,
  // here 2, not a result per case.
  int64_t want = 0;
  int i = 0;
  for (const auto& tc : cases) {
    const std::string file = "f" + std::to_string(++i);
    addFile(file, tc.library, "/" + file, tc.fileStatus);
    exec(
        "INSERT INTO metadata_queue(id, file_id, mode_id, request_json, status, last_error, "
        "created_at, updated_at) VALUES (?, ?, ?, '{}', ?, ?, 'c', 'u')",
        {"job-" + file, file, tc.jobMode, tc.jobStatus, tc.jobError});
    if (tc.accepted) ++want;
  }
  // The two detail levels count accepted files with different statements, and both must give the
  // same total.
  for (bool support : {true, false}) {
    SCOPED_TRACE(support ? "support" : "full");
    CollectedDatabase c = collect(support ? supportOptions() : Options{});
    EXPECT_TRUE(c.report.music.countsChecked);
    EXPECT_EQ(c.report.music.acceptedFiles, want);
  }
}

// First checks that missing groups are filled with zeros, then that rows are tallied by type.
TEST_F(CatalogMetricsTest, SupportContentCountsReadTheBrowseIndex) {
  // An empty index still lists the seven types.
  CollectedDatabase empty = collect(supportOptions());
  ASSERT_EQ(empty.report.contentCounts.size(), 7u);
  for (const NamedCount& n : empty.report.contentCounts) {
    EXPECT_EQ(n.count, 0) << n.name;
    EXPECT_EQ(n.note, "materialized browse index") << n.name;
  }
  EXPECT_TRUE(empty.report.music.countsChecked);
  EXPECT_EQ(empty.report.music.logicalTracks, 0);
  EXPECT_EQ(empty.report.music.contentAlbums, 0);

  // Clears the index so that the counts below come only from the rows inserted next.
  exec("DELETE FROM hydrate_index");
  // No entities stand behind these rows, so the counts can only come from the index. The
  // games.game row lies outside the seven types and must not appear.
  exec(
      "INSERT INTO hydrate_index(id, type, title, updated_at) VALUES "
      "('h1','music.track','a','u'),('h2','music.track','b','u'),('h3','music.album','c','u'),"
      "('h4','tv.episode','d','u'),('h5','games.game','e','u')");
  CollectedDatabase c = collect(supportOptions());
  std::vector<std::string> counts;
  for (const NamedCount& n : c.report.contentCounts) {
    counts.push_back(n.name + "=" + std::to_string(n.count));
  }
  // Joined in report order, so this checks the fixed order of the types along with the numbers.
  EXPECT_EQ(counts, (std::vector<std::string>{"music.track=2", "music.album=1", "music.artist=0",
                                              "music.composer=0", "movies.movie=0", "tv.show=0",
                                              "tv.episode=1"}));
  EXPECT_EQ(c.report.music.logicalTracks, 2);
  EXPECT_EQ(c.report.music.contentAlbums, 1);
  // The support detail leaves the membership counts alone.
  EXPECT_EQ(c.report.music.contentArtists, 0);
  EXPECT_EQ(c.report.music.allPrimaryMemberships, 0);
}

// Checks both detail levels, which share the finding's code but differ in its severity.
TEST_F(CatalogMetricsTest, AFailingAcceptedFileCountClearsCountsChecked) {
  const struct {
    bool support;
    std::string prefix;
    std::string severity;
  } cases[] = {
      {true, "SELECT COUNT(*) FROM (SELECT f.id", "warning"},
      {false, "WITH accepted", "error"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.prefix);
    // The fault picks statements by how their text begins, so each prefix must match the opening
    // of the SQL in catalog_metrics.cpp exactly. If that text is reworded, the fault no longer
    // strikes and the test fails.
    const base::Context ctx =
        base::sqlite::WithStatementFault(ctx_, [p = tc.prefix](std::string_view q) {
          return q.starts_with(p) ? base::Error::New("interrupted") : base::Error();
        });
    CollectedDatabase c = collect(tc.support ? supportOptions() : Options{}, &ctx);
    EXPECT_FALSE(c.report.music.countsChecked);
    const auto f = c.withCode("music.counts_failed");
    // Exactly one finding: the failure is reported once and not again by a later step.
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].severity, tc.severity);
    EXPECT_EQ(f[0].message, "interrupted");
  }
}

// Each case fails at most one statement and lists all the music findings expected, so it also
// shows that the steps after the failure still ran or stayed silent.
TEST_F(CatalogMetricsTest, TheDerivedStateAndItsFailuresAreReported) {
  const struct {
    std::string failing;  // statement prefix made to fail; empty: none
    std::vector<std::string> wantFindings;
    std::string wantError;  // the reconciliation record's
  } cases[] = {
      // An empty catalogue has no markers: the state is not current.
      {"", {"error music.reconciliation_stale 0"}, ""},
      {"WITH owned AS MATERIALIZED",
       {"error music.reconciliation_stale 0", "warning music.membership_ledger_failed 0 boom"},
       ""},
      // A state read that fails leaves the flags alone; the drift still
      // runs.
      {"SELECT f.id,f.library_id,f.uri,f.path,CAST(",
       {"error music.reconciliation_state_failed 0 boom"},
       "boom"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.failing);
    const base::Context ctx =
        base::sqlite::WithStatementFault(ctx_, [p = tc.failing](std::string_view q) {
          // The check for an empty prefix is needed because every string starts with the empty
          // one; without it the first case would fail all statements.
          return !p.empty() && q.starts_with(p) ? base::Error::New("boom") : base::Error();
        });
    Options opts;
    opts.DetailedMusicEvidence = true;
    CollectedDatabase c = collect(opts, &ctx);
    const ReconciliationReport& rec = c.report.music.reconciliation;
    EXPECT_TRUE(rec.checked);
    EXPECT_TRUE(c.report.music.membershipsChecked);
    // Holds in all cases for two reasons: the state was read and is not current, or the read
    // failed and the flag kept its initial value.
    EXPECT_FALSE(rec.current);
    EXPECT_EQ(rec.error, tc.wantError);
    std::vector<std::string> got;
    for (const Finding& f : c.findings) {
      if (f.code.starts_with("music.")) {
        std::string d = f.severity + " " + f.code + " " + std::to_string(f.count);
        // The stale finding's text is fixed, so only its severity, code and count are compared.
        // The other findings carry the injected error, which is worth checking.
        if (f.code != "music.reconciliation_stale") d += " " + f.message;
        got.push_back(d);
      }
    }
    EXPECT_EQ(got, tc.wantFindings);
  }
}

// Covers the four combinations of detail level and option, to show that the option alone decides
// whether the preview runs.
TEST_F(CatalogMetricsTest, ThePreviewRunsOnlyWhenAskedAtEitherDetail) {
  const struct {
    bool support;
    bool preview;
  } cases[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.support ? "support" : "full") + (tc.preview ? " preview" : ""));
    Options opts = tc.support ? supportOptions() : Options{};
    opts.ReconciliationPreview = tc.preview;
    CollectedDatabase c = collect(opts);
    // The preview is optional and filled only by a successful run, so its presence shows both that
    // it was asked for and that it succeeded.
    EXPECT_EQ(c.report.music.reconciliation.preview.has_value(), tc.preview);
    EXPECT_TRUE(c.withCode("music.reconciliation_preview_failed").empty());
  }
}

}  // namespace catalog_metrics_test
}  // namespace orvane::supportdiag
