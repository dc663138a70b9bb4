// Album track identification on a real catalogue, through the apply step:
// acceptance at 60 %, positions read from attributes, the duration check,
// identifier pages, repeated positions and the enqueue of matched tracks.
#include "server/enrich/album_identify.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "enrich/tracklist.h"
#include "server/enrich/apply_test_fixture.h"

namespace orvane::server::testing {

using pipeline::ApplyDeps;
using pipeline::kDeezerTrackPage;
using pipeline::kMusicBrainzRecordingPage;
using pipeline::trackIdentifierURL;
using pipeline::trackMatchesEntry;
using pipeline::trackPositionAttr;

namespace {

using enrich::MBTracklistEntry;

TEST(AlbumIdentifyRulesTest, PositionsReadFromAttributes) {
  struct Case {
    std::string attrs;
    int64_t want;
  };
  // Numbers are cut toward zero and digit texts may have leading zeros. A blank, a sign, an empty
  // text, a boolean, a list or a missing key all read as 0.
  const Case cases[] = {
      {R"({"n":3})", 3},    {R"({"n":3.9})", 3}, {R"({"n":"05"})", 5},
      {R"({"n":"5 "})", 0}, {R"({"n":""})", 0},  {R"({"n":"-2"})", 0},
      {R"({"n":true})", 0}, {R"({})", 0},        {R"({"n":[1]})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs);
    auto attrs = base::ParseJson(c.attrs);
    ASSERT_TRUE(attrs);
    EXPECT_EQ(trackPositionAttr(attrs->get_object(), "n"), c.want);
  }
}

TEST(AlbumIdentifyRulesTest, DurationOrTitleCheck) {
  struct Case {
    int64_t entryMs;
    double local;
    std::string entryTitle;
    bool want;
  };
  // The local track is titled "Blue Hour".
  const Case cases[] = {
      {200000, 207.0, "", true},           {200000, 207.5, "Blue Hour", false},
      {200000, 193.0, "", true},           {200000, 192.9, "", false},
      {200000, 0, "Blue Hour", true},      {0, 500.0, "blue hour (live)", true},
      {200000, 0, "Another Song", false},  {0, 0, "", false},
      {0, 500.0, "Blue", false},
  };
  // 193.0 and 207.0 lie exactly 7 s from 200 s and pass; 192.9 and 207.5 fail, the latter even
  // with an equal title. Where either duration is 0 the title decides: "blue hour (live)" passes,
  // while "Blue" alone does not.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.entryMs << " " << c.local << " " << c.entryTitle);
    EXPECT_EQ(trackMatchesEntry({.title = c.entryTitle, .lengthMs = c.entryMs}, "Blue Hour", c.local),
              c.want);
  }
  EXPECT_EQ(trackIdentifierURL("musicbrainz.recording", "r1"),
            std::string(kMusicBrainzRecordingPage) + "r1");
  EXPECT_EQ(trackIdentifierURL("deezer.track", "9"), std::string(kDeezerTrackPage) + "9");
  // A provider without a known page gives an empty text, not an error.
  EXPECT_EQ(trackIdentifierURL("itunes.track", "9"), "");
}

// Goes through apply() with the tracklist as an attribute of the result, so what starts the
// identification is tested along with it. Tracks belong to the album through the albumId "album"
// in their attributes, the id that SetUp gives it.
class AlbumIdentifyTest : public ApplyTest {
 protected:
  void SetUp() override {
    // GoogleTest calls only this override, so the base's SetUp has to be called here, before add()
    // is used.
    ApplyTest::SetUp();
    album_ = add("album", "music.album", "The Album");
  }
  // A track of the album at position n of disc 1, with more attributes.
  void track(const std::string& id, const std::string& attrs) {
    // The title is "Track " plus the id, the same form that entries() gives, so tracks without
    // durations match by title.
    add(id, "music.track", "Track " + id, attrs);
  }
  void tracksAt(int from, int to) {
    // Position n gets the id t(100 + n): track 3 is "t103".
    for (int n = from; n <= to; ++n) {
      track("t" + std::to_string(100 + n),
            R"({"albumId":"album","disc":1,"trackNo":)" + std::to_string(n) + "}");
    }
  }
  void duration(const std::string& trackId, double seconds) {
    // Writes the row that the identification later reads as duration_sec. The row's id is derived
    // from the track's, so call this once for each track.
    exec(
        "INSERT INTO observations(id,subject_type,subject_id,namespace,key,value_type,num_value,"
        "confidence,source,created_at) VALUES(?,'entity',?,'local.audio','duration_sec',"
        "'number',?,1,'local.audio','2024-01-01')",
        {trackId + "-d", trackId, seconds});
  }
  base::Error identify(const std::vector<MBTracklistEntry>& entries) {
    // The entries are packed the way a provider's result carries them and go through the whole
    // apply step.
    enrich::Result r;
    r.attrs[enrich::kTracklistAttr] = enrich::tracklistValue(entries);
    return apply(r, album_);
  }
  std::string recording(const std::string& trackId) {
    // An identifier without a page ends in a bare "|", and a track without identifiers gives "<no
    // row>". The query sets no order, so it suits tracks with at most one identifier.
    return one("SELECT provider||'|'||external_id||'|'||url FROM external_ids WHERE entity_id=?",
               {trackId});
  }
  std::string outcome() {
    const auto got = events("album_identify");
    // Any count but one returns a text that no test expects, so a missing or doubled event fails
    // with its count shown.
    if (got.size() != 1) return "events: " + std::to_string(got.size());
    const base::JsonObject& f = got[0].fields;
    return text(f, "status") + " tracks=" + text(f, "tracks") + " matched=" + text(f, "matched") +
           " already=" + text(f, "already") + " " + text(f, "album") + " " + text(f, "title");
  }
  static std::vector<MBTracklistEntry> entries(int from, int to) {
    std::vector<MBTracklistEntry> out;
    for (int n = from; n <= to; ++n) {
      // A length of 0 leaves the match to the titles, which follow the numbering of tracksAt().
      out.push_back({.disc = 1,
                     .pos = n,
                     .title = "Track t" + std::to_string(100 + n),
                     .lengthMs = 0,
                     .recMbid = "rec-" + std::to_string(n)});
    }
    return out;
  }

  core::Entity album_;
};

TEST_F(AlbumIdentifyTest, SixtyPercentAcceptsAndWritesTheMatches) {
  tracksAt(1, 10);
  addID("t101", "musicbrainz.recording", "held-1");
  // The provider's letter case makes no difference: this one is counted among the already
  // identified.
  addID("t102", "Deezer.Track", "held-2");
  // An Error is false when there is none, so ASSERT_FALSE means that the step succeeded.
  ASSERT_FALSE(identify(entries(3, 6)));  // 2 + 4 of 10
  EXPECT_EQ(outcome(), "ok tracks=10 matched=4 already=2 album The Album");
  EXPECT_EQ(recording("t103"),
            "musicbrainz.recording|rec-3|" + std::string(kMusicBrainzRecordingPage) + "rec-3");
  // Track 7 has no entry in the list; the album's acceptance gives it nothing.
  EXPECT_EQ(recording("t107"), "<no row>");
  EXPECT_EQ(recording("t101"), "musicbrainz.recording|held-1|");
  // Only the four matched tracks are queued, not the two that were identified before.
  EXPECT_EQ(count("SELECT COUNT(*) FROM enrich_queue WHERE status='pending' AND force=0"), 4);
  // The workers are woken once for the album, not once for each track.
  EXPECT_EQ(wakes_, 1);
}

TEST_F(AlbumIdentifyTest, BelowSixtyPercentWritesNothing) {
  tracksAt(1, 10);
  addID("t101", "musicbrainz.recording", "held-1");
  // An identifier under plain "musicbrainz" counts as a track identity too, which makes two
  // already identified.
  addID("t102", "musicbrainz", "held-2");
  ASSERT_FALSE(identify(entries(3, 5)));  // 2 + 3 of 10
  // Five of ten give 50 against the 60 needed, so the three matches found are dropped.
  EXPECT_EQ(outcome(), "rejected tracks=10 matched=3 already=2 album The Album");
  EXPECT_EQ(count("SELECT COUNT(*) FROM external_ids WHERE provider='musicbrainz.recording' AND "
                  "external_id LIKE 'rec-%'"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM enrich_queue"), 0);
  EXPECT_EQ(wakes_, 0);
}

TEST_F(AlbumIdentifyTest, AnAlbumAlreadyIdentifiedIsRejected) {
  tracksAt(1, 2);
  addID("t101", "musicbrainz.recording", "held-1");
  addID("t102", "musicbrainz.recording", "held-2");
  ASSERT_FALSE(identify(entries(1, 2)));
  // Every track is identified, but nothing new matched, and acceptance needs at least one match.
  EXPECT_EQ(outcome(), "rejected tracks=2 matched=0 already=2 album The Album");
}

TEST_F(AlbumIdentifyTest, PositionsFromAttributesAndDurations) {
  // Without a disc the track is taken to be on disc 1 and meets the entry at 1-3.
  track("nodisc", R"({"albumId":"album","trackNo":3})");
  track("texts", R"({"albumId":"album","disc":"2","trackNo":"05"})");
  track("blank", R"({"albumId":"album","disc":1,"trackNo":"5 "})");
  track("close", R"({"albumId":"album","disc":1,"trackNo":6})");
  track("far", R"({"albumId":"album","disc":1,"trackNo":7})");
  track("untimed", R"({"albumId":"album","disc":1,"trackNo":8})");
  // 207.0 s is exactly 7 s from the entry's 200 s and still matches; 207.5 s is half a second too
  // far.
  duration("close", 207.0);
  duration("far", 207.5);
  // The two entries with a length have no title, so "close" can match by its duration alone.
  std::vector<MBTracklistEntry> list = {
      {.disc = 1, .pos = 3, .title = "Track nodisc", .recMbid = "r-1-3"},
      {.disc = 2, .pos = 5, .title = "Track texts", .recMbid = "r-2-5"},
      {.disc = 1, .pos = 0, .title = "Track blank", .recMbid = "r-1-0"},
      {.disc = 1, .pos = 6, .lengthMs = 200000, .recMbid = "r-1-6"},
      {.disc = 1, .pos = 7, .lengthMs = 200000, .recMbid = "r-1-7"},
      // Without a duration to compare, a position alone is not enough.
      {.disc = 1, .pos = 8, .title = "Another Song", .recMbid = "r-1-8"},
  };
  ASSERT_FALSE(identify(list));
  // "blank" matches the entry at position 0: a text with a blank reads as 0.
  EXPECT_EQ(outcome(), "ok tracks=6 matched=4 already=0 album The Album");
  // The first 28 characters are the provider (21), a bar, the five-character identifier and a bar;
  // the page after them is left out.
  EXPECT_EQ(recording("nodisc").substr(0, 28), "musicbrainz.recording|r-1-3|");
  EXPECT_EQ(recording("texts").substr(0, 28), "musicbrainz.recording|r-2-5|");
  EXPECT_EQ(recording("blank").substr(0, 28), "musicbrainz.recording|r-1-0|");
  EXPECT_EQ(recording("close").substr(0, 28), "musicbrainz.recording|r-1-6|");
  EXPECT_EQ(recording("far"), "<no row>");
  EXPECT_EQ(recording("untimed"), "<no row>");
}

TEST_F(AlbumIdentifyTest, ProvidersRepeatedPositionsAndKeptIdentifiers) {
  track("a", R"({"albumId":"album","disc":1,"trackNo":1})");
  track("b", R"({"albumId":"album","disc":1,"trackNo":1})");
  track("c", R"({"albumId":"album","disc":1,"trackNo":2})");
  track("d", R"({"albumId":"album","disc":1,"trackNo":3})");
  track("e", R"({"albumId":"album","disc":1,"trackNo":4})");
  addID("e", "musicbrainz.recording", "kept");
  // All tracks get the entries' 200 s, so every position found also matches, although the entries
  // have no titles.
  for (const char* t : {"a", "b", "c", "d", "e"}) duration(t, 200.0);
  std::vector<MBTracklistEntry> list = {
      {.disc = 1, .pos = 1, .lengthMs = 200000, .recMbid = "first"},
      {.disc = 1, .pos = 1, .lengthMs = 200000, .recMbid = "dz-1", .provider = "deezer.track"},
      {.disc = 1, .pos = 2, .lengthMs = 200000, .recMbid = "it-2", .provider = "itunes.track"},
      {.disc = 1, .pos = 3, .lengthMs = 200000, .recMbid = ""},
      {.disc = 1, .pos = 4, .lengthMs = 200000, .recMbid = "other"},
  };  // the later of two entries at one position wins
  ASSERT_FALSE(identify(list));
  // "d" counts as matched although its entry has a blank identifier, so four matches and one held
  // identity cover all five tracks.
  EXPECT_EQ(outcome(), "ok tracks=5 matched=4 already=1 album The Album");
  // "a" and "b" share position 1, and both receive the identifier of the later entry there.
  EXPECT_EQ(recording("a"), "deezer.track|dz-1|" + std::string(kDeezerTrackPage) + "dz-1");
  EXPECT_EQ(recording("b"), "deezer.track|dz-1|" + std::string(kDeezerTrackPage) + "dz-1");
  // The provider is stored as given, and with no page known for it the text ends after the bar.
  EXPECT_EQ(recording("c"), "itunes.track|it-2|");
  EXPECT_EQ(recording("d"), "<no row>");  // a blank identifier is not stored
  EXPECT_EQ(recording("e"), "musicbrainz.recording|kept|");
  // The blank entry's track is queued all the same.
  EXPECT_EQ(count("SELECT COUNT(*) FROM enrich_queue WHERE entity_id IN ('a','b','c','d')"), 4);
}

TEST_F(AlbumIdentifyTest, ACompletedJobIsNotQueuedAgain) {
  tracksAt(1, 2);
  // t101 starts with a finished job, which an enqueue that is not forced must leave as it is.
  exec(
      "INSERT INTO enrich_queue(id,entity_id,status,created_at,updated_at) "
      "VALUES('q1','t101','completed','2024-01-01','2024-01-01')");
  ASSERT_FALSE(identify(entries(1, 2)));
  EXPECT_EQ(one("SELECT status FROM enrich_queue WHERE entity_id='t101'"), "completed");
  EXPECT_EQ(one("SELECT status FROM enrich_queue WHERE entity_id='t102'"), "pending");
  // The identifier is written even so; only the queueing passes the track over.
  EXPECT_EQ(recording("t101").substr(0, 28), "musicbrainz.recording|rec-1|");
}

TEST_F(AlbumIdentifyTest, WhatTriggersTheIdentification) {
  tracksAt(1, 1);
  // An empty tracklist, or one that does not read as entries, does nothing.
  enrich::Result r;
  r.attrs[enrich::kTracklistAttr] = base::JsonArray();
  ASSERT_FALSE(apply(r, album_));
  // A plain text in place of a list of entries is ignored without an error.
  r.attrs[enrich::kTracklistAttr] = "1-1";
  ASSERT_FALSE(apply(r, album_));
  EXPECT_TRUE(events("album_identify").empty());
  // A tracklist on another type does nothing either.
  core::Entity single = add("single", "music.track", "Single");
  // This list would match the album's track, so the type of the entity is the only reason why
  // nothing happens.
  r.attrs[enrich::kTracklistAttr] = enrich::tracklistValue(entries(1, 1));
  ASSERT_FALSE(apply(r, single));
  EXPECT_TRUE(events("album_identify").empty());
  // A list read back from stored JSON text is identified like any other.
  auto stored = base::ParseJson(base::SerializeJson(enrich::tracklistValue(entries(1, 1))));
  ASSERT_TRUE(stored);
  r.attrs[enrich::kTracklistAttr] = *stored;
  ASSERT_FALSE(apply(r, album_));
  EXPECT_EQ(outcome(), "ok tracks=1 matched=1 already=0 album The Album");
  // Applied again: the identifier keeps its value and nothing more is
  // matched.
  events_.clear();
  ASSERT_FALSE(apply(r, album_));
  // The first run's identifier now makes the track an identified one, so there is nothing to match
  // and the event says rejected although nothing failed.
  EXPECT_EQ(outcome(), "rejected tracks=1 matched=0 already=1 album The Album");
}

TEST_F(AlbumIdentifyTest, AnAlbumWithoutTracksRecordsNothing) {
  // The album exists but no track has been added yet, so the operation ends before it records an
  // event.
  ASSERT_FALSE(identify(entries(1, 3)));
  EXPECT_TRUE(events("album_identify").empty());
  ApplyDeps d = deps();
  d.tracksForAlbum = nullptr;
  // Now there is a track that the list would match, which leaves the missing tracksForAlbum as the
  // only reason for no event.
  tracksAt(1, 1);
  enrich::Result r;
  r.attrs[enrich::kTracklistAttr] = enrich::tracklistValue(entries(1, 1));
  ASSERT_FALSE(apply(r, album_, d));
  EXPECT_TRUE(events("album_identify").empty());
}

}  // namespace
}  // namespace orvane::server::testing
