// A profile's rolled-up listening against the plain reading of its events:
// three passes over every event of the profile (per entity, tracks to their
// album and artist, episodes to their show), on a seeded ledger, after
// inserts, deletes, an entity merge and an entity's deletion.
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "graph/playstate/play_events.h"
#include "graph/playstate/playstate_test_fixture.h"

namespace orvane::graph {
namespace {

using Figures = std::unordered_map<std::string, ListeningFigures>;

class ProfileListeningTest : public PlayStateFixture {
 protected:
  void SetUp() override {
    PlayStateFixture::SetUp();
    exec("INSERT INTO profiles(id,name,created_at) VALUES('kid','Kid','2024-01-01T00:00:00Z')");
    for (int a = 0; a < 8; ++a)
      entity("artist" + std::to_string(a), "music.artist", "Artist " + std::to_string(a));
    for (int a = 0; a < 12; ++a)
      entity("album" + std::to_string(a), "music.album", "Album " + std::to_string(a));
    for (int t = 0; t < 120; ++t) {
      const std::string album = "album" + std::to_string(t % 12);
      const std::string artist = "artist" + std::to_string(t % 8);
      // Every fifth track names no artist, every seventh neither.
      std::string attrs = R"({"albumId":")" + album + R"(","artistId":")" + artist + R"("})";
      if (t % 5 == 0) attrs = R"({"albumId":")" + album + R"("})";
      if (t % 7 == 0) attrs = R"({"albumId":""})";
      entity("track" + std::to_string(t), "music.track", "Track " + std::to_string(t), attrs);
      played_.push_back("track" + std::to_string(t));
    }
    series();  // show, seasons s1 and s2, episodes s1e1..s2e3
    for (const std::string e : {"s1e1", "s1e2", "s1e3", "s2e1", "s2e2", "s2e3"}) {
      played_.push_back(e);
    }
    for (int m = 0; m < 10; ++m) {
      entity("movie" + std::to_string(m), "movies.movie", "Movie " + std::to_string(m));
      played_.push_back("movie" + std::to_string(m));
    }
    played_.push_back("album3");  // an album played itself
    played_.push_back("show");
  }

  // n events of random kinds, positions, durations and times.
  void seed(int n, int salt) {
    std::mt19937 rng(static_cast<unsigned>(salt));
    const std::vector<std::string> kinds = {"start", "play",   "progress", "complete",
                                            "skip",  "repeat", "unwatched"};
    for (int i = 0; i < n; ++i) {
      const std::string id = "ev" + std::to_string(salt) + "-" + std::to_string(i);
      const std::string& entity = played_[rng() % played_.size()];
      const std::string& kind = kinds[rng() % kinds.size()];
      const std::string profile = rng() % 4 == 0 ? "kid" : "default";
      const int day = 1 + static_cast<int>(rng() % 28);
      const int second = static_cast<int>(rng() % 60);
      // Nine fractional digits, as the events' writers give them (text
      // order is then time order).
      const std::string at = "2024-05-" + std::string(day < 10 ? "0" : "") + std::to_string(day) +
                             "T10:00:" + (second < 10 ? "0" : "") + std::to_string(second) +
                             (rng() % 2 ? ".250000000Z" : ".000000000Z");
      const int shape = static_cast<int>(rng() % 4);
      const base::sqlite::Arg pos =
          shape == 0 ? base::sqlite::Arg() : base::sqlite::Arg(double(rng() % 400));
      const double dur = shape == 1 ? 0.0 : double(rng() % 300);
      exec(
          "INSERT INTO play_events(id,entity_id,profile_id,event_type,position_sec,duration_sec,"
          "created_at) VALUES(?,?,?,?,?,?,?)",
          {id, entity, profile, kind, pos, dur, at});
    }
  }

  // The plain reading: every event of the profile, grouped three ways.
  Figures plain(const std::string& profile) {
    struct Group {
      int64_t plays = 0;
      double seconds = 0;
      std::string last;
      void add(const std::string& kind, double pos, double dur, const std::string& at) {
        if (kind == "start" || kind == "play" || kind == "complete" || kind == "repeat") ++plays;
        if (kind == "complete" && dur > 0) seconds += dur;
        if ((kind == "play" || kind == "progress") && pos > 0) seconds += pos;
        if (at > last) last = at;
      }
    };
    std::map<std::string, Group> own, shows;
    std::map<std::pair<std::string, std::string>, Group> tracks;
    for (const std::string& line :
         rows("SELECT pe.entity_id, pe.event_type, COALESCE(pe.position_sec,0), "
              "COALESCE(pe.duration_sec,0), pe.created_at, e.type, "
              "COALESCE(json_extract(e.attrs,'$.albumId'),''), "
              "COALESCE(json_extract(e.attrs,'$.artistId'),''), "
              "COALESCE((SELECT sh.to_entity_id FROM relationships se JOIN relationships sh "
              "ON sh.from_entity_id=se.to_entity_id AND sh.rel_type='tv.in_show' "
              "WHERE se.from_entity_id=pe.entity_id AND se.rel_type='tv.in_season'),'') "
              "FROM play_events pe JOIN entities e ON e.id=pe.entity_id WHERE pe.profile_id=?",
              {profile})) {
      std::vector<std::string> c;
      std::size_t from = 0;
      for (std::size_t bar = line.find('|'); bar != std::string::npos;
           from = bar + 1, bar = line.find('|', from)) {
        c.push_back(line.substr(from, bar - from));
      }
      c.push_back(line.substr(from));
      const double pos = std::stod(c[2]), dur = std::stod(c[3]);
      own[c[0]].add(c[1], pos, dur, c[4]);
      if (c[5] == "music.track") tracks[{c[6], c[7]}].add(c[1], pos, dur, c[4]);
      if (!c[8].empty()) shows[c[8]].add(c[1], pos, dur, c[4]);
    }
    Figures out;
    auto put = [&](const std::string& id, const Group& g) {
      if (id.empty()) return;
      ListeningFigures& f = out[id];
      f.plays += g.plays;
      f.seconds += g.seconds;
      auto t = base::ParseRFC3339(g.last);
      if (t && t->After(f.last)) f.last = *t;
    };
    for (const auto& [id, g] : own) put(id, g);
    for (const auto& [pair, g] : tracks) {
      put(pair.first, g);
      put(pair.second, g);
    }
    for (const auto& [id, g] : shows) put(id, g);
    return out;
  }

  // The figures of asked entities against the plain reading: every entity
  // of the catalogue, then some played ones and some never played.
  void expectSame(const std::string& profile) {
    const Figures want = plain(profile);
    std::unordered_set<std::string> every;
    for (const std::string& id : rows("SELECT id FROM entities")) every.insert(id);
    std::unordered_set<std::string> some = {"never", "album0", "artist3", "show", "movie1"};
    for (const auto& [id, w] : want) {
      if (id.size() % 2 == 0) some.insert(id);
    }
    for (const auto* keep : {&every, &some}) {
      auto asked = store().playEvents().ProfileListening(ctx(), profile, *keep);
      ASSERT_TRUE(asked) << asked.error().message();
      std::size_t expected = 0;
      for (const auto& [id, w] : want) {
        if (!keep->contains(id)) continue;
        ++expected;
        auto it = asked->find(id);
        ASSERT_NE(it, asked->end()) << id;
        EXPECT_EQ(it->second.plays, w.plays) << id;
        EXPECT_NEAR(it->second.seconds, w.seconds, 1e-6 * (1 + w.seconds)) << id;
        EXPECT_EQ(it->second.last, w.last) << id;
      }
      EXPECT_EQ(asked->size(), expected) << profile;
    }
  }

  std::vector<std::string> played_;
};

TEST_F(ProfileListeningTest, EqualsThePlainReadingThroughInsertsDeletesAndMerges) {
  seed(10000, 1);
  expectSame("default");
  expectSame("kid");

  seed(500, 2);
  exec("DELETE FROM play_events WHERE id IN (SELECT id FROM play_events ORDER BY id LIMIT 300)");
  expectSame("default");

  // A merge moves the loser's events to the survivor, then drops the loser.
  exec("UPDATE play_events SET entity_id='track2' WHERE entity_id='track3'");
  exec("DELETE FROM entities WHERE id='track3'");
  // A deleted entity takes its events along.
  exec("DELETE FROM entities WHERE id='movie4'");
  // A profile changes on one event, a kind on another.
  exec(
      "UPDATE play_events SET profile_id='kid' WHERE id IN "
      "(SELECT id FROM play_events WHERE profile_id='default' ORDER BY id LIMIT 5)");
  exec(
      "UPDATE play_events SET event_type='complete' WHERE id IN "
      "(SELECT id FROM play_events WHERE event_type='skip' ORDER BY id LIMIT 5)");
  expectSame("default");
  expectSame("kid");
}

TEST_F(ProfileListeningTest, RollsUpAndKeepsOnlyWhatIsAsked) {
  event("a", "track1", "complete", 0, 200, "2024-05-01T10:00:00Z");
  event("b", "track1", "unwatched", 0, 0, "2024-06-01T10:00:00Z");
  event("c", "s1e1", "play", 120, 0, "2024-05-02T10:00:00Z");
  event("d", "s1e1", "progress", -30, 0, "2024-05-03T10:00:00Z");
  const std::unordered_set<std::string> keep = {"album1", "artist1", "show", "track1"};
  auto got = store().playEvents().ProfileListening(ctx(), "", keep);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 4u);
  // The "unwatched" event counts no play and no second but is the latest.
  const ListeningFigures track = {
      .seconds = 200, .plays = 1, .last = *base::ParseRFC3339("2024-06-01T10:00:00Z")};
  EXPECT_EQ(got->at("track1"), track);
  EXPECT_EQ(got->at("album1"), track);
  EXPECT_EQ(got->at("artist1"), track);
  // A negative position adds nothing.
  const ListeningFigures show = {
      .seconds = 120, .plays = 1, .last = *base::ParseRFC3339("2024-05-03T10:00:00Z")};
  EXPECT_EQ(got->at("show"), show);

  auto none = store().playEvents().ProfileListening(ctx(), "kid", keep);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace orvane::graph
