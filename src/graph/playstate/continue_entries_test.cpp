// Continue watching read from continue_entries against the list defined
// over the whole history: for histories where the kept latest event could
// go stale (a later event of another kind, out-of-order writes, deleted and
// moved events, entities that change type or go away), the page the reader
// answers must equal, item for item, the one numbered from play_events.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "graph/playstate/continue_entries.h"
#include "graph/playstate/playstate_test_fixture.h"

namespace orvane::graph {
namespace {

// The list as numbered from every play event of the profile (?1): the
// latest counted event of each film, episode or game (ties by the greater
// event id), kept when it is under way, one per series, newest first.
// Each row is "entity|show|position|duration|time".
constexpr const char* kWholeHistoryList = R"sql(
WITH latest AS (
 SELECT pe.entity_id, e.type, COALESCE(pe.position_sec,0) AS pos,
  COALESCE(pe.duration_sec,0) AS dur, pe.event_type, pe.created_at,
  ROW_NUMBER() OVER (PARTITION BY pe.entity_id ORDER BY pe.created_at DESC, pe.id DESC) AS rn
 FROM play_events pe JOIN entities e ON e.id=pe.entity_id
 WHERE pe.profile_id=?1
  AND pe.event_type IN ('start','play','progress','complete','skip','repeat','unwatched')
  AND e.type IN ('movies.movie','tv.episode','games.game')),
eligible AS (
 SELECT l.*,
  (SELECT MIN(sh.id) FROM relationships rs
    JOIN relationships rh ON rh.from_entity_id=rs.to_entity_id AND rh.rel_type='tv.in_show'
    JOIN entities sh ON sh.id=rh.to_entity_id AND sh.type='tv.show'
   WHERE rs.from_entity_id=l.entity_id AND rs.rel_type='tv.in_season') AS show_id
 FROM latest l
 WHERE l.rn=1 AND l.event_type IN ('start','play','progress')
  AND (l.type='games.game' OR (l.dur>0 AND l.pos>0.03*l.dur AND l.pos<0.95*l.dur))),
ranked AS (
 SELECT el.*, ROW_NUMBER() OVER (PARTITION BY COALESCE(el.show_id,el.entity_id)
   ORDER BY el.created_at DESC, el.entity_id DESC) AS gn
 FROM eligible el)
SELECT entity_id, COALESCE(show_id,''), pos, dur, created_at FROM ranked
 WHERE gn=1 ORDER BY created_at DESC, entity_id DESC LIMIT ?2)sql";

// Each test asks the same question twice: kept() through the play state's reader, whole() by
// numbering every play event in SQL. Both return items as the same
// "entity|show|position|duration|time" text, so comparing two vectors checks membership, order and
// every field at once.
class ContinueEntriesTest : public PlayStateFixture {
 protected:
  // t1 has a type the list does not hold, so its events must stay out of the table until a case
  // changes that type. The films and the game start with no events.
  void SetUp() override {
    PlayStateFixture::SetUp();
    series();
    entity("f1", "movies.movie", "Film One");
    entity("f2", "movies.movie", "Film Two");
    entity("g1", "games.game", "Game");
    entity("t1", "music.track", "Track");
  }

  // A failed read is recorded as a test failure before the empty list is returned, so a case that
  // wants an empty list cannot pass on an error.
  std::vector<std::string> kept(const std::string& profile, int64_t limit) {
    auto got = ps().ContinueWatchingForProfile(ctx(), profile, limit);
    EXPECT_TRUE(got) << got.error().message();
    std::vector<std::string> out;
    if (!got) return out;
    for (const ContinueItem& i : *got) {
      // The time as stored: the fixture writes nine-digit UTC texts.
      out.push_back(i.entityId + "|" + i.showId + "|" + fmtNumber(i.positionSec) + "|" +
                    fmtNumber(i.durationSec) + "|" + base::FormatNineTime(i.updatedAt));
    }
    return out;
  }
  // The limit goes to the query unchanged as ?2, and SQLite's LIMIT 0 yields no rows. A caller
  // that wants the reader's page for limit 0 has to pass the real page length here.
  std::vector<std::string> whole(const std::string& profile, int64_t limit) {
    std::vector<std::string> out;
    for (const std::string& r : rows(kWholeHistoryList, {profile, limit})) {
      // position and duration as the reader formats them
      std::vector<std::string> parts;
      size_t from = 0;
      // A film has no show, so its row looks like "f1||50.0|100.0|2024-...": the two adjacent bars
      // give an empty second part and the later fields keep their places. The loop ends at the
      // last bar, which leaves the time to be added after it.
      for (size_t at; (at = r.find('|', from)) != std::string::npos; from = at + 1) {
        parts.push_back(r.substr(from, at - from));
      }
      parts.push_back(r.substr(from));
      // SQLite's text for a real number and std::to_string differ ("50.0" against "50.000000"), so
      // the two numbers are parsed and printed again by the function kept() uses. Without this,
      // equal values would compare as different.
      out.push_back(parts[0] + "|" + parts[1] + "|" + fmtNumber(std::stod(parts[2])) + "|" +
                    fmtNumber(std::stod(parts[3])) + "|" + parts[4]);
    }
    return out;
  }
  static std::string fmtNumber(double v) { return std::to_string(v); }
  // Cuts each item at its first bar, so a case can name the entities it expects without spelling
  // out positions and times.
  static std::vector<std::string> ids(const std::vector<std::string>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.substr(0, i.find('|')));
    return out;
  }
};

// The second is padded to two digits because created_at is compared as text: "07" sorts before
// "10", while "7" would sort after it. Seconds must stay within 0 to 59 to give a real time.
std::string at(int second) {
  return "2024-03-01T00:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second) +
         ".000000000Z";
}

// The statement that writes one play event of the default profile.
std::string ev(const std::string& id, const std::string& entity, const std::string& kind,
               double pos, double dur, int second) {
  // The values are joined into the statement without escaping, so ids and kinds must hold no
  // single quote.
  return "INSERT INTO play_events(id,entity_id,profile_id,event_type,position_sec,duration_sec,"
         "created_at) VALUES('" +
         id + "','" + entity + "','default','" + kind + "'," + std::to_string(pos) + "," +
         std::to_string(dur) + ",'" + at(second) + "')";
}

TEST_F(ContinueEntriesTest, TheKeptListEqualsTheOneNumberedFromTheWholeHistory) {
  struct Case {
    std::string name;
    std::vector<std::string> history;  // statements, or "unwatch <id>"
    std::vector<std::string> want;     // the entity ids, newest first
  };
  // The order of the statements is the order of writing, and the last argument of ev() is the
  // event's time; several cases make the two disagree on purpose. In the finished-episode case
  // s2e2's newest event stands at 99 of 100, not below the 95 % bound, so s2e2 is no longer
  // eligible and s1e1 at 50 of 100 answers for the show.
  const std::vector<Case> cases = {
      {"a later complete hides an earlier progress",
       {
           ev("a", "f1", "progress", 50, 100, 1),
           ev("b", "f1", "complete", 100, 100, 2),
       },
       {}},
      {"a progress after a complete brings the film back",
       {
           ev("a", "f1", "complete", 100, 100, 1),
           ev("b", "f1", "progress", 40, 100, 2),
       },
       {"f1"}},
      {"an older event written later does not replace the newer one",
       {
           ev("b", "f1", "complete", 100, 100, 2),
           ev("a", "f1", "progress", 40, 100, 1),
       },
       {}},
      {"at equal times the greater event id is the latest",
       {
           ev("b", "f1", "progress", 40, 100, 1),
           ev("a", "f1", "complete", 100, 100, 1),
           ev("d", "f2", "skip", 40, 100, 1),
           ev("c", "f2", "progress", 40, 100, 1),
       },
       {"f1"}},
      {"unwatched ends the entry",
       {
           ev("a", "f1", "progress", 50, 100, 1),
           ev("b", "f2", "progress", 50, 100, 2),
           "unwatch f1",
       },
       {"f2"}},
      {"a show with two episodes under way answers the later one",
       {
           ev("a", "s1e1", "progress", 50, 100, 1),
           ev("b", "f1", "progress", 50, 100, 2),
           ev("c", "s2e2", "progress", 30, 100, 3),
       },
       {"s2e2", "f1"}},
      {"when the later episode is finished the earlier one comes back",
       {
           ev("a", "s1e1", "progress", 50, 100, 1),
           ev("b", "s2e2", "progress", 30, 100, 2),
           ev("c", "s2e2", "progress", 99, 100, 3),
       },
       {"s1e1"}},
      {"games at any position until another kind ends them",
       {
           ev("a", "g1", "start", 0, 0, 1),
           ev("b", "g1", "progress", 500, 100, 2),
           ev("c", "f1", "repeat", 50, 100, 3),
       },
       {"g1"}},
      {"a repeated game is over",
       {
           ev("a", "g1", "play", 10, 0, 1),
           ev("b", "g1", "repeat", 10, 0, 2),
       },
       {}},
      {"kinds outside the list neither end nor start an entry",
       {
           ev("a", "f1", "progress", 50, 100, 1),
           ev("b", "f1", "pause", 99, 100, 2),
           ev("c", "f2", "stop", 50, 100, 3),
           ev("d", "t1", "progress", 50, 100, 4),
       },
       {"f1"}},
      {"deleting the latest event brings back the one before",
       {
           ev("a", "f1", "progress", 50, 100, 1),
           ev("b", "f1", "complete", 100, 100, 2),
           "DELETE FROM play_events WHERE id='b'",
       },
       {"f1"}},
      {"deleting an older event keeps the latest",
       {
           ev("a", "f1", "complete", 100, 100, 1),
           ev("b", "f1", "progress", 50, 100, 2),
           "DELETE FROM play_events WHERE id='a'",
       },
       {"f1"}},
      {"events moved to another entity (a merge) take their times along",
       {
           ev("a", "f2", "progress", 20, 100, 1),
           ev("b", "f1", "progress", 60, 100, 3),
           ev("c", "f2", "complete", 100, 100, 2),
           "UPDATE play_events SET entity_id='f2' WHERE entity_id='f1'",
       },
       {"f2"}},
      {"an event whose time is changed is ordered by its new time",
       {
           ev("a", "f1", "complete", 100, 100, 2),
           ev("b", "f1", "progress", 50, 100, 1),
           "UPDATE play_events SET created_at='" + at(3) + "' WHERE id='b'",
       },
       {"f1"}},
      {"an entity that stops being a film leaves, and comes back with its history",
       {
           ev("a", "f1", "progress", 50, 100, 1),
           ev("b", "f2", "progress", 50, 100, 2),
           "UPDATE entities SET type='music.track' WHERE id='f2'",
           "UPDATE entities SET type='movies.movie' WHERE id='t1'",
           ev("c", "t1", "progress", 50, 100, 3),
       },
       {"t1", "f1"}},
      {"a deleted entity leaves",
       {
           ev("a", "f1", "progress", 50, 100, 1),
           ev("b", "f2", "progress", 50, 100, 2),
           "DELETE FROM entities WHERE id='f2'",
       },
       {"f1"}},
  };
  // All cases run on one store, so each begins by undoing what an earlier one may have left:
  // events, changed types and a deleted film.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM play_events");
    exec("UPDATE entities SET type='movies.movie' WHERE id IN ('f1','f2')");
    exec("UPDATE entities SET type='music.track' WHERE id='t1'");
    // The update above cannot restore a film whose row is gone, and events for f2 would then find
    // no entity to join.
    if (one("SELECT COUNT(*) FROM entities WHERE id='f2'") == "0") {
      entity("f2", "movies.movie", "Film Two");
    }
    // Nothing in this loop deletes from continue_entries directly, so zero rows here shows that
    // the triggers emptied it along with the history.
    EXPECT_EQ(one("SELECT COUNT(*) FROM continue_entries"), "0");
    for (const std::string& op : c.history) {
      // rfind with position 0 matches only at the start of the text, and 8 is the length of
      // "unwatch ", so "unwatch f1" passes "f1".
      if (op.rfind("unwatch ", 0) == 0) {
        ASSERT_TRUE(ps().SetWatched(ctx(), "", op.substr(8), false));
      } else {
        exec(op);
      }
    }
    // The ids written by hand guard against the reader and the SQL agreeing on the same wrong
    // answer.
    EXPECT_EQ(ids(kept("default", 40)), c.want);
    // No case expects more than two items, so the limits cut a list short, just fit it, or leave
    // room.
    for (int64_t limit : {1, 2, 40}) {
      SCOPED_TRACE(limit);
      EXPECT_EQ(kept("default", limit), whole("default", limit));
    }
  }
}

TEST_F(ContinueEntriesTest, ThePageStopsAfterItsLimitOnePerSeriesAndProfilesStayApart) {
  auto kid = hh().CreateProfileForUser(ctx(), "owner", "Kid", "");
  ASSERT_TRUE(kid) << kid.error().message();
  // Six episodes of one show, then films, all under way, each newer than
  // the last; the kid's profile plays one film.
  int second = 0;
  for (const std::string e : {"s1e1", "s1e2", "s1e3", "s2e1", "s2e2", "s2e3"}) {
    event("ev" + e, e, "progress", 50, 100, at(++second));
  }
  // The ids run from m10 to m39 and the times from second 7 to 36. A position of 10 of 100 lies
  // above the 3 % bound, so all thirty films are under way.
  for (int i = 0; i < 30; ++i) {
    const std::string id = "m" + std::to_string(10 + i);
    entity(id, "movies.movie", id);
    event("ev" + id, id, "play", 10, 100, at(++second));
  }
  // This is the newest event of all, so f1 would head the default profile's list if profiles were
  // mixed.
  event("kid1", "f1", "progress", 50, 100, at(++second), kid->id);
  // 30 takes exactly the films, 31 adds the show as the oldest item, and 40 exceeds the list. For
  // 0 the reader is expected to answer its page of 40.
  for (int64_t limit : {1, 3, 30, 31, 40, 0}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(kept("default", limit), whole("default", limit == 0 ? 40 : limit));
  }
  // Thirty films and one entry for the six episodes.
  EXPECT_EQ(kept("default", 40).size(), 31u);
  EXPECT_EQ(ids(kept("default", 40)).back(), "s2e3");
  EXPECT_EQ(ids(kept(kid->id, 40)), (std::vector<std::string>{"f1"}));
  // Deleting the profile takes its entries with its events.
  ASSERT_FALSE(hh().DeleteProfile(ctx(), kid->id));
  // The table declares no foreign key to profiles, so these rows go only if the delete trigger
  // fires for the profile's removed events.
  EXPECT_EQ(one("SELECT COUNT(*) FROM continue_entries WHERE profile_id=?", {kid->id}), "0");
}

TEST_F(ContinueEntriesTest, TheMigrationFillsACatalogueKeptWithoutTheTableOnce) {
  // A catalogue from before the table: its history written without the
  // triggers.
  for (const char* t : {"continue_entries_event_insert", "continue_entries_event_delete",
                        "continue_entries_event_update", "continue_entries_entity_update",
                        "continue_entries_entity_delete"}) {
    // The triggers belong to play_events and entities and would outlive the dropped table; the
    // inserts below would then fail on a table that does not exist.
    exec("DROP TRIGGER " + std::string(t));
  }
  exec("DROP TABLE continue_entries");
  // With the marker still set, the migration would take the table as filled and leave it empty.
  exec("DELETE FROM meta WHERE key='continue_entries_filled'");
  event("a", "s1e1", "progress", 50, 100, at(1));
  event("b", "s2e2", "progress", 30, 100, at(2));
  event("c", "f1", "progress", 50, 100, at(3));
  event("d", "f1", "complete", 100, 100, at(4));
  event("e", "g1", "start", 0, 0, at(5));
  event("f", "t1", "progress", 50, 100, at(6));

  ASSERT_FALSE(migrateContinueEntries(db()));
  // s2e2 is newer than s1e1 of the same show, f1 ends with a complete, and t1 is a track, so two
  // items remain.
  EXPECT_EQ(ids(kept("default", 40)), (std::vector<std::string>{"g1", "s2e2"}));
  EXPECT_EQ(kept("default", 40), whole("default", 40));
  // One row per film, episode or game played, under way or not.
  EXPECT_EQ(one("SELECT COUNT(*) FROM continue_entries"), "4");
  // From now on the triggers keep it; a second run fills nothing again.
  event("g", "f2", "progress", 50, 100, at(7));
  // No trigger watches continue_entries itself, so this row stays missing unless the table is
  // filled again. A second fill would bring g1 back into the list checked below, while f2 is there
  // because the recreated insert trigger added it.
  exec("DELETE FROM continue_entries WHERE entity_id='g1'");
  ASSERT_FALSE(migrateContinueEntries(db()));
  EXPECT_EQ(ids(kept("default", 40)), (std::vector<std::string>{"f2", "s2e2"}));
}

}  // namespace
}  // namespace orvane::graph
