// Fixture of the play-state tests: the household fixture's real catalogue on
// a temporary file, with the play-state facet at hand and helpers for
// progress reports, play events and a small series.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "graph/household/household_test_fixture.h"
#include "graph/playstate/playstate.h"

namespace orvane::graph {

class PlayStateFixture : public HouseholdFixture {
 protected:
  PlayState& ps() { return store().playState(); }

  static core::PlaybackProgress report(const std::string& entity, double pos, double dur,
                                       bool completed = false, const std::string& profile = "") {
    core::PlaybackProgress p;
    p.entityId = entity;
    p.profileId = profile;
    p.positionSec = pos;
    p.durationSec = dur;
    p.completed = completed;
    return p;
  }

  core::PlaybackProgress upsert(const core::PlaybackProgress& p) {
    auto r = ps().UpsertProgress(ctx(), p);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->progress : core::PlaybackProgress{};
  }

  // A play event with an explicit creation time text.
  void event(const std::string& id, const std::string& entity, const std::string& type,
             double pos, double dur, const std::string& createdAt,
             const std::string& profile = "default") {
    exec(
        "INSERT INTO play_events(id,entity_id,profile_id,event_type,position_sec,duration_sec,"
        "created_at) VALUES(?,?,?,?,?,?,?)",
        {id, entity, profile, type, pos, dur, createdAt});
  }

  // Series "show" with seasons s1 and s2 of three episodes each (s1e1..s2e3).
  void series() {
    entity("show", "tv.show", "Show");
    for (const std::string s : {"s1", "s2"}) {
      entity(s, "tv.season", "Season " + s);
      rel(s, "show", "tv.in_show");
      for (const std::string e : {"e1", "e2", "e3"}) {
        entity(s + e, "tv.episode", "Episode " + s + e);
        rel(s + e, s, "tv.in_season");
      }
    }
  }

  // A probed stream of the file: type "video" or "audio", its length.
  void stream(const std::string& fileId, const std::string& type, int64_t ms) {
    exec(
        "INSERT INTO file_streams(id,file_id,stream_index,stream_type,duration_ms) "
        "VALUES(?,?,(SELECT COUNT(*) FROM file_streams WHERE file_id=?),?,?)",
        {fileId + "-" + type + std::to_string(ms), fileId, fileId, type, ms});
  }
  // The file's probed container length.
  void container(const std::string& fileId, int64_t ms) {
    exec(
        "INSERT INTO file_media_info(file_id,duration_ms,probed_at) "
        "VALUES(?,?,'2024-01-01T00:00:00Z')",
        {fileId, ms});
  }
  // A film whose one file has a video stream of seconds.
  void probedFilm(const std::string& id, double seconds) {
    entity(id, "movies.movie", "Film " + id);
    file(id + ".f", "scanned", "lib2", "mkv");
    link(id + ".f", id);
    stream(id + ".f", "video", static_cast<int64_t>(seconds * 1000));
  }

  WatchedState state(const std::string& id, const std::string& profile = "") {
    auto r = ps().watchedState(ctx(), profile, id);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : WatchedState{};
  }
};

}  // namespace orvane::graph
