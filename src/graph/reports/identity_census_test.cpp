// The identity census on a seeded music catalogue: the track, album and
// artist classes, the name verifier's verdicts and samples, and the
// activation check of the three identification mechanisms.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "graph/reads_test_fixture.h"
#include "graph/reports/reports.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;
using ::testing::ElementsAre;

// Seeds entities, identifiers, observations, file tags and provider states through SQL, runs the
// census over them and compares the counts in the report. The seeding helpers just write rows;
// nothing is counted until census() runs, so a test seeds first and calls it again after a later
// change. Albums are counted through hydrate_index, so the album test fills that table itself, and
// so do the artist tests. In the class tests the expected classes add up to the total, so a row
// counted twice or not at all shows up.
class IdentityCensusTest : public ReadsFixture {
 protected:
  // The row id is the entity id and the provider joined, so a second value for the same pair would
  // get the same id. Give an entity one identifier per provider.
  void xid(const std::string& entityId, const std::string& provider, const std::string& value) {
    exec("INSERT INTO external_ids(id,entity_id,provider,external_id) VALUES(?,?,?,?)",
         {entityId + provider, entityId, provider, value});
  }
  // Observations of a track, in insertion order (the census reads the
  // latest fingerprint status by row order).
  void obs(const std::string& entityId, const std::string& key, const std::string& value,
           const std::string& source = "") {
    // created_at is the same '2024' on every row, so time cannot tell two observations apart and
    // the order of the calls decides which is the latest.
    exec(
        "INSERT INTO observations(id,subject_type,subject_id,namespace,key,text_value,source,"
        "created_at) VALUES(?,'entity',?,'local.audio',?,?,?,'2024')",
        {base::NewID(), entityId, key, value, source});
  }
  // The value is a fixed 'x': what the tests vary is the file and the key, not the tag's content.
  void tag(const std::string& fileId, const std::string& key) {
    exec(
        "INSERT INTO media_tags(id,subject_type,subject_id,container,key,value_text,"
        "source_file_id) VALUES(?,'file',?,'tag.musicbrainz',?,'x',?)",
        {base::NewID(), fileId, key, fileId});
  }
  void providerState(const std::string& entityId, const std::string& provider,
                     const std::string& status, const std::string& attemptedAt) {
    exec(
        "INSERT INTO enrich_provider_state(entity_id,provider,input_hash,provider_version,"
        "status,attempted_at) VALUES(?,?,'h','1',?,?)",
        {entityId, provider, status, attemptedAt});
  }
  // Copies the row out of entities, so the entity must exist first; for an unknown id the SELECT
  // is empty and nothing is inserted. OR REPLACE allows a call for an id that is already indexed.
  void browse(const std::string& id) {
    exec(
        "INSERT OR REPLACE INTO hydrate_index(id,type,title,updated_at) "
        "SELECT id,type,canonical_name,'2024' FROM entities WHERE id=?",
        {id});
  }
  // An album with `titled` tracks that have a name and a track number and
  // `untitled` tracks without a number.
  void album(const std::string& id, int titled, int untitled) {
    entity(id, "music.album", id);
    for (int i = 0; i < titled + untitled; ++i) {
      const std::string t = id + "-t" + std::to_string(i);
      // Both kinds of track get their id as name and differ in the attributes. With titled=2 and
      // untitled=1, t0 has trackNo 1, t1 has trackNo 2 and t2 has {}.
      entity(t, "music.track", t,
             i < titled ? R"({"trackNo":)" + std::to_string(i + 1) + "}" : "{}");
      rel(id, t, "music.has_track");
    }
  }
  // Uses EXPECT because the ASSERT macros need a function that returns void. After an error the
  // test is marked failed but still goes on with the returned report.
  IdentityCensusReport census(const ArtistNameVerifier& verifier = {}) {
    IdentityCensusResult r = store().reports().IdentityCensus(ctx(), verifier);
    EXPECT_FALSE(r.err) << r.err.message();
    return r.report;
  }
};

TEST_F(IdentityCensusTest, TracksFallIntoExactlyOneClass) {
  entity("t1", "music.track", "t1");
  xid("t1", "musicbrainz.recording", "r1");
  addFile("f1");
  link("f1", "t1");
  tag("f1", "musicbrainz_trackid");
  entity("t2", "music.track", "t2");
  xid("t2", "musicbrainz.releasetrack", "r2");
  entity("t3", "music.track", "t3");
  obs("t3", "chromaprint", "AQAA");
  entity("t4", "music.track", "t4");
  obs("t4", "chromaprint", "AQAA");
  // The acoustid answer not_found is what separates t4 from t3, which has the same fingerprint: t4
  // counts as localOnly, t3 as unidentifiedFingerprinted.
  providerState("t4", "acoustid", "not_found", "2024-01-01T00:00:00.000000000Z");
  entity("t5", "music.track", "t5");
  // t5 and t6 hold the same two statuses in opposite order. The last one inserted counts, so t5 is
  // fingerprintUnavailable and t6, ending in ok without a fingerprint, is bare.
  obs("t5", "fingerprint_status", "ok", "a");
  obs("t5", "fingerprint_status", "error", "b");
  entity("t6", "music.track", "t6");
  obs("t6", "fingerprint_status", "error", "a");
  obs("t6", "fingerprint_status", "ok", "b");
  entity("t7", "music.track", "t7");  // fingerprinted despite a failed status
  obs("t7", "chromaprint", "AQAB");
  obs("t7", "fingerprint_status", "error");
  entity("t8", "music.track", "t8");
  // A fingerprint of blanks counts as none, so t8 joins t6 among the bare tracks.
  obs("t8", "chromaprint", "   ");

  // The six classes add up to the total: 1+1+2+1+1+2 = 8. The fingerprinted pair is t3 and t7.
  const TrackIdentityCensus t = census().tracks;
  EXPECT_EQ(t.total, 8);
  EXPECT_EQ(t.identifiedEmbedded, 1);
  EXPECT_EQ(t.identifiedDerived, 1);
  EXPECT_EQ(t.unidentifiedFingerprinted, 2);
  EXPECT_EQ(t.localOnly, 1);
  EXPECT_EQ(t.fingerprintUnavailable, 1);
  EXPECT_EQ(t.unidentifiedBare, 2);
}

TEST_F(IdentityCensusTest, AlbumsByIdentifierAndTracklistEvidence) {
  album("a1", 1, 0);
  xid("a1", "discogs.master", "m1");
  addFile("fa1");
  link("fa1", "a1-t0");
  tag("fa1", "musicbrainz_albumid");
  album("a2", 2, 1);  // 3 tracks, 2 titled: short
  album("a3", 2, 5);  // 7 tracks, 2 titled: no evidence
  album("a4", 5, 0);  // tracklist ready
  album("a5", 0, 0);  // no tracks
  album("a6", 5, 0);  // not browse-owned: not counted
  // Empties the index so that exactly the five albums browsed below are counted. If a6 were left
  // in, the total would be 6 and tracklistReady 2.
  exec("DELETE FROM hydrate_index");
  for (const char* id : {"a1", "a2", "a3", "a4", "a5"}) browse(id);

  const AlbumIdentityCensus a = census().albums;
  EXPECT_EQ(a.total, 5);
  EXPECT_EQ(a.identified, 1);
  // A subset of identified, not a class beside it: a1 is counted in both. The total is 1
  // identified + 1 ready + 1 short + 2 without evidence (a3 and a5) = 5.
  EXPECT_EQ(a.identifiedEmbedded, 1);
  EXPECT_EQ(a.unidentifiedTracklistReady, 1);
  EXPECT_EQ(a.unidentifiedShort, 1);
  EXPECT_EQ(a.unidentifiedNoEvidence, 2);
}

TEST_F(IdentityCensusTest, ArtistsAgainstTheReferenceNames) {
  // The credit suffix is not part of the name to verify: the verifier is expected to receive
  // "Alpha".
  entity("r1", "music.artist", "Alpha [credit:abc123]");
  xid("r1", "musicbrainz.artist", "mb1");
  entity("r2", "music.artist", "Beta");
  xid("r2", "discogs.artist", "d2");
  entity("r3", "music.artist", "Gamma");
  xid("r3", "musicbrainz", "   ");  // blank: not an identifier
  // The name in the attributes takes precedence over the canonical name and is trimmed, so the
  // verifier gets "Delta Prime", not "Delta".
  entity("r4", "music.artist", "Delta", R"({"name":" Delta Prime "})");
  xid("r4", "musicbrainz", "mb4");
  entity("r5", "music.artist", "Epsilon");
  xid("r5", "musicbrainz.artist", "mb5");
  for (const char* id : {"r1", "r2", "r3", "r4", "r5"}) browse(id);

  // Without a verifier every identified artist is unverifiable.
  const IdentityCensusReport plain = census();
  EXPECT_EQ(plain.artists.total, 5);
  EXPECT_EQ(plain.artists.identified, 4);
  EXPECT_EQ(plain.artists.unverifiable, 4);
  EXPECT_EQ(plain.artists.unidentified, 1);
  EXPECT_EQ(plain.artists.verifiedAgainstReference + plain.artists.nameMismatch, 0);
  // Must be an ASSERT: with fewer than three mechanisms the index below would read past the end.
  ASSERT_EQ(plain.activation.mechanisms.size(), 3u);
  // All five artists wait here, the identified ones too, as no provider state is stored for them.
  EXPECT_EQ(plain.activation.mechanisms[2].waitingWork, 5);

  std::vector<std::string> calls;
  const IdentityCensusReport checked =
      census([&](const base::Context&, std::string_view name, std::string_view mbid) {
        // Records the arguments and gives three kinds of answer: a match, a consulted reference
        // with another name, and a default verdict that settles nothing. Each return names the
        // type so that the lambda has one return type.
        calls.push_back(std::string(name) + "|" + std::string(mbid));
        if (mbid == "mb1") return ArtistNameVerdict{.matches = true, .consulted = true};
        if (mbid == "mb4") return ArtistNameVerdict{.referenceName = "Delta", .consulted = true};
        return ArtistNameVerdict{};
      });
  // Sorted so that the check does not depend on the order in which the census asks.
  std::sort(calls.begin(), calls.end());
  // r2 and r3 are missing on purpose: a Discogs identifier gives no MusicBrainz id to ask about,
  // and a blank one is no identifier.
  EXPECT_THAT(calls, ElementsAre("Alpha|mb1", "Delta Prime|mb4", "Epsilon|mb5"));
  const ArtistIdentityCensus& a = checked.artists;
  EXPECT_EQ(a.verifiedAgainstReference, 1);
  EXPECT_EQ(a.nameMismatch, 1);
  // r2, which was never asked about, and r5, whose verdict was the default one.
  EXPECT_EQ(a.unverifiable, 2);
  ASSERT_EQ(a.mismatchSamples.size(), 1u);
  EXPECT_EQ(a.mismatchSamples[0].entityId, "r4");
  EXPECT_EQ(a.mismatchSamples[0].referenceName, "Delta");
  // The samples appear in the JSON when there are some; with an empty list the key is left out
  // altogether.
  EXPECT_THAT(base::ToJSON(checked), ::testing::HasSubstr(R"("mismatchSamples":[{)"));
  EXPECT_THAT(base::ToJSON(plain), ::testing::Not(::testing::HasSubstr("mismatchSamples")));
}

TEST_F(IdentityCensusTest, KeepsAtMostOneHundredMismatchSamples) {
  // The recursive query counts i from 1 to 130 and adds one artist for each, 30 more than the
  // sample limit.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<130) "
      "INSERT INTO entities(id,type,canonical_name,attrs,created_at,updated_at) "
      "SELECT 'ar'||i,'music.artist','Artist '||i,'{}','2024','2024' FROM n");
  exec(
      "INSERT INTO external_ids(id,entity_id,provider,external_id) "
      "SELECT 'x'||id,id,'musicbrainz.artist','mb-'||id FROM entities");
  // Cleared before the plain INSERT below, so that an id already in the index cannot collide with
  // its own copy.
  exec("DELETE FROM hydrate_index");
  exec(
      "INSERT INTO hydrate_index(id,type,title,updated_at) "
      "SELECT id,type,canonical_name,'2024' FROM entities");
  const IdentityCensusReport r =
      census([](const base::Context&, std::string_view, std::string_view) {
        return ArtistNameVerdict{.referenceName = "Someone else", .consulted = true};
      });
  // The limit applies to the samples alone; the count goes on to 130.
  EXPECT_EQ(r.artists.nameMismatch, 130);
  EXPECT_EQ(r.artists.mismatchSamples.size(), 100u);
}

TEST_F(IdentityCensusTest, ActivationFlagsMechanismsThatNeverRan) {
  entity("t1", "music.track", "t1");
  obs("t1", "chromaprint", "AQAA");
  entity("other", "music.artist", "Other");
  exec(
      "INSERT INTO meta(key,value) VALUES('enrich_engine_version','7'),"
      "('verified_composite_artist_split_version','verified-composite-split-1')");
  // Stamped with the current time so that the attempt counts as recent as well as in the total.
  providerState("other", "musicbrainz", "ok", base::FormatNineTime(now()));

  IdentityCensusReport r = census();
  EXPECT_EQ(r.activation.enrichEngineVersion, "7");
  EXPECT_TRUE(r.activation.compositeSplitDone);
  std::vector<std::string> got;
  for (const auto& m : r.activation.mechanisms) {
    got.push_back(m.provider + "|" + std::to_string(m.attemptsTotal) + "|" +
                  std::to_string(m.attemptsRecent) + "|" + std::to_string(m.waitingWork) + "|" +
                  (m.stalled ? "stalled" : "ok"));
  }
  // The fields are provider, total attempts, recent attempts, waiting work and flag. acoustid is
  // stalled because t1's fingerprint waits and nothing was ever tried; localmusic has no attempts
  // either, but no work waits, so it is ok.
  EXPECT_THAT(got,
              ElementsAre("acoustid|0|0|1|stalled", "localmusic|0|0|0|ok", "musicbrainz|1|1|0|ok"));
  EXPECT_EQ(r.activation.mechanisms[0].name, "acoustic fingerprint lookup (AcoustID)");

  // One attempt of any age clears the flag.
  providerState("other", "acoustid", "ok", "2001-01-01T00:00:00.000000000Z");
  r = census();
  EXPECT_FALSE(r.activation.mechanisms[0].stalled);
  EXPECT_EQ(r.activation.mechanisms[0].attemptsRecent, 0);

  // Without the meta rows the report falls back to version "0" and a split that is not done.
  exec(
      "DELETE FROM meta WHERE key IN ('enrich_engine_version',"
      "'verified_composite_artist_split_version')");
  r = census();
  EXPECT_EQ(r.activation.enrichEngineVersion, "0");
  EXPECT_FALSE(r.activation.compositeSplitDone);
}

}  // namespace
}  // namespace orvane::graph
