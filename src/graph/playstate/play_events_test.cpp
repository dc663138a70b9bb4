/*
 * Checks what RecordPlayEvent leaves behind, by reading back the play_events row, the
 * playback_progress row, the entity's playCount and the watched state. An event first gets its
 * duration from the catalogue or, failing that, from the player; one that claims completion then
 * goes through the progress check, which may turn a film's "complete" into a "progress" before the
 * row is inserted. The cases therefore look at the stored kind and the progress row together.
 * Expected rows are texts with columns joined by "|", NULL spelled out and "<no row>" when nothing
 * matches.
 */
#include "graph/playstate/play_events.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/playstate/playstate_test_fixture.h"

namespace orvane::graph {
namespace {

class PlayEventsTest : public PlayStateFixture {
 protected:
  PlayEvents& events() { return store().playEvents(); }

  // Fields left unset take RecordPlayEvent's defaults: a new id, the profile "default" and the
  // time of writing.
  static PlayEvent play(const std::string& entity, const std::string& kind, double pos = 0,
                        double dur = 0) {
    PlayEvent e;
    e.entityId = entity;
    e.eventType = kind;
    e.positionSec = pos;
    e.durationSec = dur;
    return e;
  }

  // On failure the test is marked failed and "" is returned, so the caller goes on; a gtest ASSERT
  // cannot be used in a function that returns a value.
  std::string record(const PlayEvent& e) {
    auto id = events().RecordPlayEvent(ctx(), e);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }

  // Reads "NULL" when the member is absent, which is how an entity without counted events looks.
  std::string playCount(const std::string& entity) {
    return one("SELECT json_extract(attrs,'$.playCount') FROM entities WHERE id=?", {entity});
  }
};

TEST_F(PlayEventsTest, KindAndPositionDecideCompletion) {
  struct Case {
    std::string name;
    std::string kind;
    double pos;
    double dur;
    std::string wantKind;
    std::string wantProgress;  // "position|duration|completed", or "<no row>"
  };
  // The bound is 95 % of the duration: 21.6 of 173.6 falls short of 164.92, while 173 passes it,
  // and 190 of 200 meets it exactly. "<no row>" marks events that claim no completion, for which
  // upsertProgress is not called; a "complete" always claims it, so even a refused one leaves a
  // progress row.
  const std::vector<Case> cases = {
      {"a padded, capitalised complete without any length is only progress", " Complete ", 12, 0,
       "progress", "12.0|NULL|0"},
      {"a complete short of its duration is only progress", "complete", 21.6, 173.6, "progress",
       "21.6|173.6|0"},
      {"a complete at its end completes", "complete", 173, 173.6, "complete", "173.0|173.6|1"},
      {"95 % of the duration completes", "play", 95, 100, "play", "95.0|100.0|1"},
      {"94.9 % does not", "play", 94.9, 100, "play", "<no row>"},
      {"no duration never completes", "play", 5000, 0, "play", "<no row>"},
      {"any kind at 95 % completes", "progress", 190, 200, "progress", "190.0|200.0|1"},
      {"a skip stays a skip", "SKIP", 3, 100, "skip", "<no row>"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new film for each case keeps an earlier case's progress from affecting the check, and a
    // film is a type whose unfinished "complete" is stored as "progress".
    const std::string id = "m" + std::to_string(n++);
    entity(id, "movies.movie", "Film " + id);
    const std::string eventId = record(play(id, c.kind, c.pos, c.dur));
    EXPECT_EQ(eventId.size(), 32u);
    EXPECT_EQ(one("SELECT event_type FROM play_events WHERE id=?", {eventId}), c.wantKind);
    EXPECT_EQ(one("SELECT position_sec,duration_sec,completed FROM playback_progress "
                  "WHERE entity_id=? AND profile_id='default'",
                  {id}),
              c.wantProgress);
  }
}

TEST_F(PlayEventsTest, CompletionKeepsTheStoredDurationAndMovesThePosition) {
  entity("m", "movies.movie", "Film");
  upsert(report("m", 40, 600));
  // The event brings no duration, so the 600 from the earlier report stays; 590 is past 95 % of
  // it, which is 570.
  record(play("m", "complete", 590, 0));
  EXPECT_EQ(one("SELECT position_sec,duration_sec,completed FROM playback_progress"),
            "590.0|600.0|1");
}

TEST_F(PlayEventsTest, TheCatalogueLengthDecidesAPlayersEnd) {
  // A 174 s film whose player ended at 21.6 s of what it took for 173.6.
  probedFilm("f", 174);
  const std::string early = record(play("f", "complete", 21.6, 173.6));
  EXPECT_EQ(one("SELECT event_type,duration_sec FROM play_events WHERE id=?", {early}),
            "progress|174.0");
  EXPECT_EQ(one("SELECT position_sec,duration_sec,completed FROM playback_progress"),
            "21.6|174.0|0");
  EXPECT_EQ(state("f"), (WatchedState{false, 0, 1}));
  auto cont = ps().ContinueWatchingForProfile(ctx(), "", 40);
  ASSERT_TRUE(cont);
  ASSERT_EQ(cont->size(), 1u);
  EXPECT_EQ((*cont)[0].entityId, "f");
  // The events carry the catalogue's length, so a start at 0 of an unknown
  // length and a progress near the player's end are measured against it.
  record(play("f", "progress", 33, 33.6));
  // By the player's 33.6 s the bound would be 31.92 and 33 would finish the film; by the
  // catalogue's 174 s it is 165.3, so the event does not even claim completion.
  EXPECT_EQ(one("SELECT completed FROM playback_progress"), "0");
  ASSERT_EQ(ps().ContinueWatchingForProfile(ctx(), "", 40)->size(), 1u);
  // Its real end completes it and ends its continue entry.
  record(play("f", "complete", 173.9, 173.6));
  EXPECT_EQ(state("f"), (WatchedState{true, 1, 1}));
  EXPECT_TRUE(ps().ContinueWatchingForProfile(ctx(), "", 40)->empty());
  // A track's end stays a play's end, whatever the check says.
  entity("t", "music.track", "Track", R"({"durationSec":200})");
  // A "complete" always goes to the check, but only movies.movie and tv.episode are stored as
  // "progress" when it fails, so a track keeps its kind and its counted play.
  const std::string track = record(play("t", "complete", 12, 12));
  EXPECT_EQ(one("SELECT event_type FROM play_events WHERE id=?", {track}), "complete");
  EXPECT_EQ(playCount("t"), "1");
}

TEST_F(PlayEventsTest, FieldsAsStored) {
  entity("m", "movies.movie", "Film");
  PlayEvent e = play("m", "start", 0, 0);
  e.id = "  given  ";
  e.queueSource = "station";
  e.sessionId = "sess";
  // The 5 is in nanoseconds and must survive as the last of the nine fractional digits.
  e.createdAt = base::Time::FromUnix(1700000000, 5);
  e.attrs.text = R"( {"mix":"daily"} )";
  EXPECT_EQ(record(e), "given");
  EXPECT_EQ(one("SELECT profile_id,position_sec,duration_sec,queue_source,session_id,created_at,"
                "attrs FROM play_events WHERE id='given'"),
            "default|0.0|0.0|station|sess|2023-11-14T22:13:20.000000005Z|{\"mix\":\"daily\"}");

  // Blank texts and no attributes store NULL; no time is the time of writing.
  PlayEvent bare = play("m", "start");
  bare.queueSource = "  ";
  const std::string id = record(bare);
  // Nine fractional digits make every stored time 30 characters long, as in the text expected
  // above.
  EXPECT_EQ(one("SELECT queue_source,session_id,attrs,length(created_at) FROM play_events "
                "WHERE id=?",
                {id}),
            "NULL|NULL|NULL|30");
}

TEST_F(PlayEventsTest, PlayCountFollowsTheCountedKinds) {
  entity("t", "music.track", "Track", R"({"title":"Track"})");
  record(play("t", "skip"));
  EXPECT_EQ(playCount("t"), "NULL");
  const std::string first = record(play("t", "repeat"));
  EXPECT_EQ(playCount("t"), "1");
  record(play("t", "progress"));
  const std::string second = record(play("t", "play"));
  EXPECT_EQ(playCount("t"), "2");
  // The skip and the progress remain, but neither is counted, so the count drops from 2 to none.
  exec("DELETE FROM play_events WHERE id IN (?,?)", {first, second});
  // The member goes rather than reading 0; the other members stay.
  EXPECT_EQ(one("SELECT attrs FROM entities WHERE id='t'"), R"({"title":"Track"})");
}

TEST_F(PlayEventsTest, FailuresWriteNothing) {
  entity("m", "movies.movie", "Film");
  {
    SCOPED_TRACE("unknown profile");
    // At position 0 the event still claims completion by its kind, so the transaction tries the
    // progress write before the event's insert; neither may remain.
    PlayEvent e = play("m", "complete");
    e.profileId = "nobody";
    EXPECT_FALSE(events().RecordPlayEvent(ctx(), e));
  }
  {
    SCOPED_TRACE("unknown entity");
    EXPECT_FALSE(events().RecordPlayEvent(ctx(), play("nope", "complete")));
  }
  {
    SCOPED_TRACE("attributes that are not JSON");
    // The attributes are encoded before the length is read or the writer lock is taken, so this
    // fails before the transaction begins.
    PlayEvent e = play("m", "complete");
    e.attrs.text = "{not json";
    EXPECT_FALSE(events().RecordPlayEvent(ctx(), e));
  }
  {
    SCOPED_TRACE("a failing progress write takes the event back");
    // This block comes last because the trigger stays in place and would refuse any later first
    // progress row. The "start" gets through as it claims no completion and so never touches that
    // table.
    exec(
        "CREATE TRIGGER refuse_progress BEFORE INSERT ON playback_progress "
        "BEGIN SELECT RAISE(ABORT,'refused'); END");
    auto got = events().RecordPlayEvent(ctx(), play("m", "complete"));
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("refused"), std::string::npos);
    // An event that completes nothing still goes in.
    EXPECT_TRUE(events().RecordPlayEvent(ctx(), play("m", "start")));
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM play_events WHERE event_type='complete'"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM playback_progress"), "0");
  // The one play is the "start" above; the refused events left no count behind.
  EXPECT_EQ(playCount("m"), "1");
}

TEST_F(PlayEventsTest, CompletingAnEpisodeRefreshesItsRollups) {
  series();
  // The roll-ups are rebuilt before the event and not again after it, so the counts below depend
  // on the refresh RecordPlayEvent makes itself. 1400 is past 95 % of 1440, which is 1368, and the
  // episode was not completed before; both are needed for that refresh.
  ASSERT_FALSE(ps().RebuildWatchedRollups(ctx()));
  record(play("s1e1", "complete", 1400, 1440));
  EXPECT_EQ(state("s1"), (WatchedState{false, 1, 3}));
  EXPECT_EQ(state("show"), (WatchedState{false, 1, 6}));
}

}  // namespace
}  // namespace orvane::graph
