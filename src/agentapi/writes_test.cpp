/*
 * Checks the operations that store feedback, save playlists or reach players, by their answer text
 * and by what is left in the database. The feedback word table calls feedbackThumb directly; the
 * other tests go through the tool dispatcher with JSON arguments, so decoding and the choice of
 * profile are covered too. Switches such as AllLibraries and AllowPlayerControl are changed
 * partway through some tests, which makes the order of the calls matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agentapi/internal.h"
#include "agentapi/service.h"
#include "agentapi/test_fixture.h"

namespace orvane::agentapi {
namespace {
namespace writes {

using V = std::vector<std::string>;

TEST(AgentFeedbackWords, Table) {
  struct Case {
    std::string direction, thumb;
    double value;
    std::optional<int64_t> want;  // nullopt: refused
    std::string direction_out;
  };
  // Words are set against contrary numbers on purpose: " UP " with -1 is up, "-1" with 5 is down,
  // and "none" with 1 is clear. Numbers count by sign alone, so 0.4 becomes 1 and -0.1 becomes -1.
  const std::vector<Case> cases = {
      {"+1", "", 0, 1, "up"},
      {" UP ", "", -1, 1, "up"},
      {"", "Thumbs_Up", 0, 1, "up"},
      {"like", "", 0, 1, "up"},
      {"liked", "", 0, 1, "up"},
      {"more", "", 0, 1, "up"},
      {"thumb_up", "", 0, 1, "up"},
      {"-1", "", 5, -1, "down"},
      {"down", "", 0, -1, "down"},
      {"less", "", 0, -1, "down"},
      {"Dislike", "", 0, -1, "down"},
      {"disliked", "", 0, -1, "down"},
      {"", "thumb_down", 0, -1, "down"},
      {"thumbs_down", "", 0, -1, "down"},
      {"none", "", 1, 0, "clear"},
      {"", "CLEAR", 0, 0, "clear"},
      {"neutral", "", 0, 0, "clear"},
      {"  ", "down", 0, -1, "down"},  // direction blank
      {"up", "down", 0, 1, "up"},     // direction first
      {"", "", 0.4, 1, "up"},
      {"", "", -0.1, -1, "down"},
      {"sideways", "", 2, 1, "up"},
      {"", "", 0, std::nullopt, ""},
      {"sideways", "", 0, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("direction=" + c.direction + " thumb=" + c.thumb +
                 " value=" + std::to_string(c.value));
    auto got = feedbackThumb(c.direction, c.thumb, c.value);
    // Stops the case here when one side is empty, since the lines below read both values.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->value, *c.want);
    EXPECT_EQ(got->direction, c.direction_out);
  }
}

class AgentWrites : public testing::AgentFixture {
 protected:
  void SetUp() override {
    // The base setup has to run before entity uses the fixture. The track "tr" is the target of
    // the feedback and playback tests.
    AgentFixture::SetUp();
    entity("tr", "music.track", "Feedback Track");
  }
  int64_t observations() {
    return count("SELECT COUNT(*) FROM observations WHERE namespace='agent.feedback'");
  }
  int64_t agentPlaylists() {
    // The pattern matches both "Agent: ..." and "Agent playlist", so it finds a playlist saved
    // with or without an intent.
    return count("SELECT COUNT(*) FROM collections WHERE name LIKE 'Agent%'");
  }
  // source, num_value, text_value and json_value of the one feedback row.
  std::string feedbackRow() {
    std::string out;
    auto err = store().DB().QueryRow(
        ctx(),
        "SELECT source,num_value,text_value,json_value,subject_type,key,value_type FROM "
        "observations WHERE namespace='agent.feedback'",
        {}, [&](const base::sqlite::Row& row) {
          // The last three columns are subject type, key and value type, hence the "entity thumb
          // number" at the end of each expected text.
          out = row.Text(0) + " " + std::to_string(row.Int(1)) + " " + row.Text(2) + " " +
                row.Text(3) + " " + row.Text(4) + " " + row.Text(5) + " " + row.Text(6);
          return base::Error();
        });
    EXPECT_FALSE(err) << err.message();
    return out;
  }
};

TEST_F(AgentWrites, FeedbackIsStoredUnderTheCallersProfile) {
  // The caller's own profile "A" must win over the "B" in the arguments, in the answer as well as
  // in the stored source.
  svc.ProfileID = "A";
  EXPECT_EQ(call("radio_feedback", R"({"entityId":"tr","thumb":"THUMBS_UP","profileId":"B"})"),
            R"({"ok":true,"id":"tr","profileId":"A","value":1,"direction":"up"})");
  EXPECT_EQ(feedbackRow(),
            R"(profile:A 1 up {"direction":"up","source":"agentapi"} entity thumb number)");
  // The same subject and source replace the value in place.
  EXPECT_EQ(call("radio_feedback", R"({"id":"tr","direction":"clear","source":"radio"})"),
            R"({"ok":true,"id":"tr","profileId":"A","value":0,"direction":"clear"})");
  // The clear leaves a row with the value 0. "radio" shows up in the JSON only, while the source
  // column still names the profile.
  EXPECT_EQ(feedbackRow(),
            R"(profile:A 0 clear {"direction":"clear","source":"radio"} entity thumb number)");
}

TEST_F(AgentWrites, FeedbackForAnotherProfile) {
  // Without a profile of its own the caller acts for "default"; another
  // profile needs access to every library.
  EXPECT_EQ(call("radio_feedback", R"({"id":"tr","thumb":"up","profileId":"B"})"),
            "error: feedback for another profile requires access to every library");
  // The refusal comes before the write, so nothing is stored.
  EXPECT_EQ(observations(), 0);
  // No word is given, so the sign of -3 decides, and the stored value is -1 and not -3.
  EXPECT_EQ(call("radio_feedback", R"({"id":"tr","value":-3})"),
            R"({"ok":true,"id":"tr","profileId":"default","value":-1,"direction":"down"})");
  svc.AllLibraries = true;
  // The spaces in " B " must be gone from the answer, or the thumb would belong to a profile of
  // another name.
  EXPECT_EQ(call("radio_feedback", R"({"id":"tr","thumb":"up","profileId":" B "})"),
            R"({"ok":true,"id":"tr","profileId":"B","value":1,"direction":"up"})");
  // One row for "default" and one for "B": a differing profile means a differing source, so the
  // second doesn't replace the first.
  EXPECT_EQ(observations(), 2);
}

// Refused arguments write nothing and never reach the engine.
TEST_F(AgentWrites, BadArgumentsWriteNothing) {
  // With access to every library a playlist would be saved, so the zero counts at the end are due
  // to the bad arguments and not to missing access.
  svc.AllLibraries = true;
  struct Case {
    std::string tool, args, want;
  };
  // The case with a blank id and an empty entityId shows that spaces don't count as an id; "gone"
  // is a well-formed id with no entity behind it.
  const std::vector<Case> cases = {
      {"radio_feedback", R"({"id":"tr","value":"up"})",
       "error: json: member value is not a number"},
      {"radio_feedback", R"({"id":"tr"})", "error: feedback value must be thumbs up or down"},
      {"radio_feedback", R"({"id":"gone","thumb":"up"})", "error: entity not found"},
      {"radio_feedback", R"({"id":"  ","entityId":""})", "error: entityId required"},
      {"build_playlist", R"({"intent":"x","limit":"many"})",
       "error: json: member limit is not an integer"},
      {"build_playlist", R"({"intent":"x","ids":[1]})",
       "error: json: member ids is not a list of strings"},
      {"build_playlist", R"({"intent":"x","rank":{"similarity":"high"}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    std::string got = call(c.tool, c.args);
    // For the bad rank member just the "error: " prefix is pinned, not its wording.
    if (c.want.empty()) {
      EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  EXPECT_EQ(observations(), 0);
  EXPECT_EQ(agentPlaylists(), 0);
  EXPECT_TRUE(engine.queries.empty());
}

TEST_F(AgentWrites, PlaylistIsSavedOnceAndReplaced) {
  for (const char* id : {"hot", "calm", "mid"}) entity(id, "music.track", id);
  engine.ids = {"hot", "calm", "mid"};
  engine.features["hot"] = base::JsonObject{{"energy", 0.9}};
  // The energy is text here, to cover numbers stored as strings. If it were not parsed it would
  // count as 0, and "calm" would still come first.
  engine.features["calm"] = base::JsonObject{{"energy", "0.1"}, {"bpm", 60}};
  engine.features["mid"] = base::JsonObject{{"energy", 0.5}};
  svc.AllLibraries = true;
  // Spaces and capitals in the intent test its clean-up, and "90 min" without a limit must give 22
  // tracks.
  auto first = callValue("build_playlist", R"({"intent":" Romantic_Evening ","length":"90 min"})");
  ASSERT_TRUE(first.is_object());
  // The engine returned hot, calm, mid; rising energy of 0.1, 0.5 and 0.9 turns that into calm,
  // mid, hot.
  EXPECT_EQ(base::ToJSON(first.as_object().at("ids")), R"(["calm","mid","hot"])");
  ASSERT_EQ(engine.queries.size(), 1u);
  const auto& q = engine.queries[0];
  EXPECT_EQ(q.entityType, "music.track");
  EXPECT_EQ(q.modeId, "music");
  EXPECT_EQ(q.limit, 22);
  EXPECT_EQ(q.probe.text, "slow sensual intimate warm late-night R&B downtempo soul");
  EXPECT_EQ(q.probe.space, "audio");
  EXPECT_EQ(q.rank.intent, "romantic_evening");
  EXPECT_TRUE(q.rank.diversify);
  std::string playlistId(first.as_object().at("playlistId").as_string());
  // The id is used again below, so the test can't go on without one.
  ASSERT_FALSE(playlistId.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM collections WHERE name='Agent: romantic_evening' AND "
                  "type='system' AND media_scope='music' AND created_by='system'"),
            1);

  // The same intent again replaces the items of that playlist.
  engine.ids = {"mid"};
  // The intent is now written plainly, yet it must find the playlist saved under the spaced and
  // capitalised form. The explicit limit of 30 is passed on unchanged.
  auto second = callValue("build_playlist", R"({"intent":"romantic_evening","limit":30})");
  ASSERT_TRUE(second.is_object());
  EXPECT_EQ(second.as_object().at("playlistId").as_string(), playlistId);
  EXPECT_EQ(engine.queries.back().limit, 30);
  EXPECT_EQ(agentPlaylists(), 1);
  // One item, not four: the new list takes the place of the old one and is not added to it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM collection_items WHERE collection_id='" + playlistId + "'"),
            1);

  // No track found still saves the playlist, named for no intent.
  engine.ids = {};
  EXPECT_EQ(call("build_playlist", "{}").find(R"("count":0)") != std::string::npos, true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM collections WHERE name='Agent playlist'"), 1);
}

// AllLibraries is not switched on here, so the ranking comes back with an empty playlistId and
// nothing is stored.
TEST_F(AgentWrites, PlaylistOfAMemberIsNotSaved) {
  entity("a", "music.track", "a");
  engine.ids = {"a"};
  EXPECT_EQ(call("build_playlist", R"({"intent":"focus","probe":" piano "})"),
            R"({"ids":["a"],"playlistId":"","basis":"vector","count":1})");
  // The caller's probe, trimmed, is preferred to the intent "focus".
  EXPECT_EQ(engine.queries.at(0).probe.text, "piano");
  EXPECT_EQ(agentPlaylists(), 0);
}

TEST_F(AgentWrites, PlaybackAndPlayers) {
  std::vector<PlaybackCommand> published;
  // Records each command by reference and reports two players, so the test can see both what was
  // sent and how the count reaches the answer.
  svc.PublishPlayback = [&](const base::Context&, const PlaybackCommand& cmd) {
    published.push_back(cmd);
    return int64_t{2};
  };
  svc.PlayerCount = [] { return int64_t{4}; };
  EXPECT_EQ(call("playback", R"({"action":" PLAY_NOW ","ids":["tr"]})"),
            "error: player control is owner-only");
  EXPECT_EQ(call("list_players", "{}"), "error: player list is owner-only");
  // Player control is still off, so the refusal must come before anything is published.
  EXPECT_TRUE(published.empty());

  svc.AllowPlayerControl = true;
  EXPECT_EQ(call("playback", R"({"action":" PLAY_NOW ","ids":["tr"]})"),
            R"({"ok":true,"players":2,"delivered":true})");
  EXPECT_EQ(call("playback", R"({"action":"rewind"})"), "error: unsupported playback action");
  // The "rewind" call was refused before publishing, which leaves the one command from play_now.
  ASSERT_EQ(published.size(), 1u);
  // The action goes out with its spaces and capitals, though it was accepted in its cleaned form;
  // the blank source is filled with "agent".
  EXPECT_EQ(published[0],
            (PlaybackCommand{.action = " PLAY_NOW ", .ids = {"tr"}, .source = "agent"}));
  // Without a list function the number comes from PlayerCount and items is empty.
  EXPECT_EQ(call("list_players", ""), R"({"players":4,"items":[]})");

  // With no publisher the command is still accepted, but it reaches 0 players and is not
  // delivered.
  svc.PublishPlayback = nullptr;
  EXPECT_EQ(call("playback", R"({"action":"transport","cmd":"pause","source":"web"})"),
            R"({"ok":true,"players":0,"delivered":false})");
  // Once a list function is set it decides the number too: the answer says 1, although PlayerCount
  // would still say 4.
  svc.ListPlayerItems = [](const base::Context&) -> base::Result<std::vector<Player>> {
    return std::vector<Player>{{.id = "p1", .name = "Kitchen"}};
  };
  EXPECT_EQ(call("list_players", ""),
            R"({"players":1,"items":[{"id":"p1","name":"Kitchen",)"
            R"("connectedAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"}]})");
  // An error from the list function is passed on; there is no fallback to the count of 4.
  svc.ListPlayerItems = [](const base::Context&) -> base::Result<std::vector<Player>> {
    return base::Error::New("hub closed");
  };
  EXPECT_EQ(call("list_players", ""), "error: hub closed");
}

}  // namespace writes
}  // namespace
}  // namespace orvane::agentapi
