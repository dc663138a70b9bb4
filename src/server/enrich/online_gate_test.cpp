// The online gate on a real catalogue: which entities still go to the
// online stage after the local pass, and the job it answers for them.
#include "server/enrich/online_gate.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/enrich/enrich_test_fixture.h"
#include "server/enrich/online_test_fixture.h"

namespace orvane::server::testing {

using pipeline::onlineEnqueueFor;
using pipeline::OnlineEnrichJob;
using pipeline::onlineGateJob;

namespace {

// Checks the gate against stored entities that differ in one respect at a time, so that each
// verdict can be traced to a single missing or present part. SetUp builds two registries and the
// catalogue rows, and gate() runs the function under test with the fixture's context and store.
// One test walks a table of verdicts and stages; the other looks at how the input and the local
// result are merged into the job.
class OnlineGateTest : public EnrichUnitTest {
 protected:
  void SetUp() override {
    EnrichUnitTest::SetUp();
    auto online = std::make_shared<enrich::Registry>();
    // This registry differs from localOnly_ by having "tmdb" and "musicbrainz", which is what lets
    // the gate get past its network provider check.
    for (const char* id : {"nfo", "tmdb", "musicbrainz"}) {
      online->Register(std::make_shared<NamedProvider>(id));
    }
    online_ = online;
    auto local = std::make_shared<enrich::Registry>();
    local->Register(std::make_shared<NamedProvider>("nfo"));
    local->Register(std::make_shared<NamedProvider>("localmusic"));
    localOnly_ = local;

    entity("t1", "music.track");
    // The two movies sit on either side of the description limit: 51 characters count as useful,
    // 50 do not. Both have a cast and a poster, so the description is the only part that can leave
    // m50 short.
    for (const auto& [id, length] : {std::pair{"m51", 51}, std::pair{"m50", 50}}) {
      entity(id, "movies.movie", R"({"cast":["Ann Lee"]})");
      exec("UPDATE entities SET description=? WHERE id=?", {std::string(length, 'd'), id});
      artwork(id, "poster");
    }
    // The album has no credits on purpose, to show that its type is covered without them.
    entity("a1", "music.album");
    exec("UPDATE entities SET description=? WHERE id='a1'", {std::string(51, 'd')});
    artwork("a1", "cover");
    // With no description, artwork or cast stored, whatever coverage "bare" gets in a test must
    // come from the input or the local result.
    entity("bare", "movies.movie");
  }
  // The row id is the entity id followed by the kind, such as "m51poster", so one entity can have
  // one row of each kind. The rows are marked materialized because the stored artwork check looks
  // for that.
  void artwork(const std::string& entity, const std::string& kind) {
    exec("INSERT INTO artwork(id,entity_id,kind,uri,source_uri,source,materialized) "
         "VALUES(?,?,?,'/x/a.jpg','/x/a.jpg','sidecar',1)",
         {entity + kind, entity, kind});
  }
  std::optional<OnlineEnrichJob> gate(const enrich::Registry* registry,
                                      const enrich::Result* local, bool found, bool force,
                                      const enrich::Input& in) {
    return onlineGateJob(ctx(), &store(), registry, local, found, force, in);
  }
  static enrich::Input inputWith(std::string id, std::string type,
                                 std::vector<core::ExternalID> externalIds) {
    enrich::Input in = input(std::move(id), std::move(type));
    in.externalIds = std::move(externalIds);
    return in;
  }

  std::shared_ptr<const enrich::Registry> online_;
  std::shared_ptr<const enrich::Registry> localOnly_;
};

TEST_F(OnlineGateTest, QueuesWhatTheLocalPassLeftShort) {
  const auto imdb = ids({{"imdb", "tt1"}});
  const auto releaseGroup = ids({{"musicbrainz.release_group", "rg-1"}});
  // This result alone covers "bare": identity, a 51 character overview, a poster and one person.
  // The copy below drops just the people, so the two cases differ in credits only.
  enrich::Result complete;
  complete.externalIds = imdb;
  complete.overview = std::string(51, 'o');
  complete.artworkPaths = {{.kind = "poster", .path = "https://img.example.com/p.jpg"}};
  complete.people = {{.name = "Ann Lee", .role = "actor"}};
  enrich::Result noCredits = complete;
  noCredits.people.clear();

  struct Case {
    std::string name;
    const enrich::Registry* registry;
    enrich::Input in;
    const enrich::Result* local;
    bool found, force;
    std::string stage;  // "" when nothing is queued
  };
  // Forcing skips the coverage check but none of the earlier exits, hence the forced cases that
  // still expect "". Where a job is expected, the stage follows from identity, artwork and
  // description: the result without credits gives "extras", since credits decide whether to queue
  // but not which stage.
  const Case cases[] = {
      {"track", online_.get(), inputWith("t1", "music.track", {}), nullptr, true, false, ""},
      {"track, forced", online_.get(), inputWith("t1", "music.track", {}), nullptr, false, true,
       ""},
      {"covered movie", online_.get(), inputWith("m51", "movies.movie", imdb), nullptr, true,
       false, ""},
      {"movie with a 50 code point description", online_.get(),
       inputWith("m50", "movies.movie", imdb), nullptr, true, false, "bios"},
      {"covered album needs no credits", online_.get(),
       inputWith("a1", "music.album", releaseGroup), nullptr, true, false, ""},
      {"covered album, forced", online_.get(), inputWith("a1", "music.album", releaseGroup),
       nullptr, true, true, "extras"},
      {"local pass found nothing", online_.get(), inputWith("m51", "movies.movie", imdb), nullptr,
       false, false, "extras"},
      {"covered by the local result", online_.get(), inputWith("bare", "movies.movie", {}),
       &complete, true, false, ""},
      {"the local result lacks credits", online_.get(), inputWith("bare", "movies.movie", {}),
       &noCredits, true, false, "extras"},
      {"found, but without an identity", online_.get(),
       inputWith("bare", "movies.movie", {}), nullptr, true, false, "fallback_identity"},
      {"mode without a network provider", localOnly_.get(),
       inputWith("bare", "movies.movie", {}), nullptr, false, true, ""},
      {"no registry", nullptr, inputWith("bare", "movies.movie", {}), nullptr, false, true, ""},
      {"entity gone", online_.get(), inputWith("gone", "movies.movie", {}), nullptr, false, true,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<OnlineEnrichJob> job = gate(c.registry, c.local, c.found, c.force, c.in);
    if (c.stage.empty()) {
      EXPECT_FALSE(job) << "queued";
      continue;
    }
    ASSERT_TRUE(job) << "not queued";
    EXPECT_EQ(job->entity.id, c.in.entityId);
    EXPECT_EQ(job->force, c.force);
    EXPECT_EQ(job->localFound, c.found);
    EXPECT_EQ(job->baseline, nullptr);
    // The gate leaves the stage empty, and the expectation after this one has onlineEnqueueFor
    // work it out from the job's flags and identifiers.
    EXPECT_EQ(job->stageKey, "");
    EXPECT_EQ(onlineEnqueueFor(*job).stageKey, c.stage);
  }
  // Called directly because gate() always passes the fixture's store. Force is on and nothing was
  // found locally, so the missing store is the only reason for an empty answer.
  EXPECT_FALSE(onlineGateJob(ctx(), nullptr, online_.get(), nullptr, false, true,
                             inputWith("bare", "movies.movie", {})));
}

TEST_F(OnlineGateTest, TheJobTakesTheLocalResult) {
  enrich::Input in = inputWith("bare", "movies.movie", ids({{"tmdb", "603"}}));
  in.attrs["year"] = 1999;
  enrich::Result local;
  // "tmdb" 603 is in both lists and must come out once, in the input's position, with "imdb"
  // appended after it.
  local.externalIds = ids({{"tmdb", "603"}, {"imdb", "tt1"}});
  local.attrs["year"] = 2001;
  local.attrs["edition"] = "director";
  local.overview = std::string(51, 'o');

  const std::optional<OnlineEnrichJob> job = gate(online_.get(), &local, true, false, in);
  ASSERT_TRUE(job);
  std::vector<std::string> got;
  for (const auto& id : job->input.externalIds) got.push_back(id.provider + "=" + id.externalId);
  EXPECT_EQ(got, (std::vector<std::string>{"tmdb=603", "imdb=tt1"}));
  EXPECT_EQ(job->input.attrs.at("year").as_int64(), 1999) << "the input's own attribute wins";
  EXPECT_EQ(job->input.attrs.at("edition").as_string(), "director");
  EXPECT_TRUE(job->hasDescription);
  EXPECT_FALSE(job->hasArt);
  EXPECT_FALSE(job->hasCredits);
  // Identity and description are present but artwork is not, so the stage is "artwork"; the
  // missing credits play no part in it.
  EXPECT_EQ(onlineEnqueueFor(*job).stageKey, "artwork");
}

}  // namespace
}  // namespace orvane::server::testing
