/*
 * Decorates records read from a small test catalogue and compares their attributes as JSON text.
 * The fixture builds one artist with two albums, where the track t1 has plays and an audio
 * feature, t2 has neither, and the file of t3 is missing. The tests load records through the
 * store, pass them to the functions for a single entity, a list or a detail, and check what was
 * added and what was left alone. Read failures are injected through the context by a piece of the
 * SQL text, so one read can fail while the others go on.
 */
#include "server/routes/content_flags.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "graph/query_counter.h"
#include "graph/reads/entity_reads.h"
#include "graph/reads/reads.h"
#include "graph/reads_test_fixture.h"
#include "graph/store.h"

namespace orvane::server {

using routes::decorateEntitiesAudio;
using routes::decorateEntitiesContent;
using routes::decorateEntityContent;
using routes::decorateEntityDetailContent;

namespace {

// Each test starts from the same rows, written in SetUp on top of what the base fixture prepares.
// The tests change their own copies of the records, apart from the one that rewrites a stored row.
class ContentFlagsTest : public graph::ReadsFixture {
 protected:
  void SetUp() override {
    ReadsFixture::SetUp();
    entity("artist", "music.artist", "Artist");
    // "live": two tracks with present files, one played twice and analysed.
    musicAlbum("live", "artist", {"t1", "t2"});
    // "gone": its only track's file is missing.
    musicAlbum("gone", "artist", {"t3"});
    // The file's row stays and only its status changes, so "gone" shows that a known file does not
    // count unless it is present.
    exec("UPDATE files SET scan_status='missing' WHERE id='f-t3'");
    // Three events are written but the expected playCount is 2: not every type of event counts as
    // a play.
    for (const char* type : {"play", "complete", "skip"}) {
      exec(
          "INSERT INTO play_events(id,entity_id,event_type,created_at) "
          "VALUES(?,'t1',?,'2024-01-01T00:00:00Z')",
          {base::NewID(), type});
    }
    // The play-event triggers keep a stored copy of the count; without it the
    // count in the answers can only come from the decoration.
    exec("UPDATE entities SET attrs=json_remove(attrs,'$.playCount') WHERE id='t1'");
    // The one observation in the fixture. It comes back as {"bpm":128} under audioFeatures, and on
    // t1 alone.
    exec(
        "INSERT INTO observations(id,subject_type,subject_id,namespace,key,value_type,num_value,"
        "source,created_at) VALUES(?,'entity','t1','local.audio','bpm','number',128,"
        "'local.audio','2024-01-01T00:00:00Z')",
        {base::NewID()});
  }

  // A failed read is reported without ending the test, and an empty entity is returned so that
  // there is nothing to dereference wrongly.
  core::Entity load(const std::string& id) {
    auto e = store().reads().Entity(ctx(), id);
    EXPECT_TRUE(e && e->has_value()) << id;
    return e && e->has_value() ? **e : core::Entity{};
  }

  static std::string attrsOf(const core::Entity& e) { return base::ToJSON(e.attrs); }
  // Writes "id=attrs" and a space for each entity, hence the trailing space in the expected texts;
  // an entity without an id shows as a bare "=".
  static std::string attrsOf(const std::vector<core::Entity>& list) {
    std::string out;
    for (const auto& e : list) out += e.id + "=" + attrsOf(e) + " ";
    return out;
  }

  // A context on which every statement whose text holds needle fails.
  base::Context failing(std::string_view needle) const {
    // The needle is a view captured by value, so its text has to outlive the context; callers pass
    // literals or a string of the case at hand. An empty Error lets the statement run.
    return base::sqlite::WithStatementFault(ctx(), [needle](std::string_view q) {
      return q.find(needle) == std::string_view::npos ? base::Error()
                                                      : base::Error::New("injected");
    });
  }
};

TEST_F(ContentFlagsTest, SingleEntity) {
  // The count depends on what the entity is: 2 for the album with two present files, 1 for a track
  // itself, 0 and false for the album whose file is missing. t2 was never played or analysed, so
  // those two attributes are absent rather than zero.
  const struct {
    std::string id;
    std::string want;
  } cases[] = {
      {"live", R"({"hasLibraryContent":true,"libraryTrackCount":2})"},
      {"gone", R"({"hasLibraryContent":false,"libraryTrackCount":0})"},
      {"t1", R"({"albumId":"live","artistId":"artist","audioFeatures":{"bpm":128},)"
             R"("hasLibraryContent":true,"libraryTrackCount":1,"playCount":2})"},
      {"t2", R"({"albumId":"live","artistId":"artist","hasLibraryContent":true,)"
             R"("libraryTrackCount":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    core::Entity e = load(c.id);
    decorateEntityContent(ctx(), &store(), e);
    EXPECT_EQ(attrsOf(e), c.want);
  }
}

TEST_F(ContentFlagsTest, StoredPlayCountStaysWhenNeverPlayed) {
  // Replaces the whole attrs, which is why albumId and artistId are missing from the expected
  // text. t2 has no play events, so 7 can only be the stored value.
  exec(R"(UPDATE entities SET attrs='{"playCount":7}' WHERE id='t2')");
  core::Entity e = load("t2");
  decorateEntityContent(ctx(), &store(), e);
  EXPECT_EQ(attrsOf(e), R"({"hasLibraryContent":true,"libraryTrackCount":1,"playCount":7})");
}

TEST_F(ContentFlagsTest, FailedReadsLeaveOutTheirAttributes) {
  // Each needle is a table name found in one of the three reads. Failing the count takes all four
  // attributes away, as the audio reads are then not made; failing either of the others takes only
  // its own.
  const struct {
    std::string needle;  // the statements that fail
    std::string want;
  } cases[] = {
      {"file_entities", R"({"albumId":"live","artistId":"artist"})"},
      {"play_events", R"({"albumId":"live","artistId":"artist","audioFeatures":{"bpm":128},)"
                      R"("hasLibraryContent":true,"libraryTrackCount":1})"},
      {"observations", R"({"albumId":"live","artistId":"artist","hasLibraryContent":true,)"
                       R"("libraryTrackCount":1,"playCount":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.needle);
    core::Entity e = load("t1");
    // The record was loaded on the working context; the failing one reaches the decoration alone.
    decorateEntityContent(failing(c.needle), &store(), e);
    EXPECT_EQ(attrsOf(e), c.want);
  }
}

TEST_F(ContentFlagsTest, Lists) {
  std::vector<core::Entity> list = {load("t1"), load("t2"), load("gone")};
  // Has no id, so it is not asked about, yet it is expected to get the flags false and 0 like an
  // entity without content.
  core::Entity blank;
  blank.type = "music.track";
  list.push_back(blank);

  // Every call below works on a fresh copy, so nothing added by one call shows up in the next.
  auto content = list;
  graph::CountedContext counted = graph::WithQueryCounter(ctx());
  decorateEntitiesContent(counted.ctx, &store(), content);
  // Three reads for four entities: the counts, the plays and the features. A read per entity would
  // raise the number.
  EXPECT_EQ(graph::Count(counted.counter), 3);
  EXPECT_EQ(attrsOf(content),
            R"(t1={"albumId":"live","artistId":"artist","audioFeatures":{"bpm":128},)"
            R"("hasLibraryContent":true,"libraryTrackCount":1,"playCount":2} )"
            R"(t2={"albumId":"live","artistId":"artist","hasLibraryContent":true,)"
            R"("libraryTrackCount":1} )"
            R"(gone={"hasLibraryContent":false,"libraryTrackCount":0} )"
            R"(={"hasLibraryContent":false,"libraryTrackCount":0} )");

  auto audio = list;
  decorateEntitiesAudio(ctx(), &store(), audio);
  EXPECT_EQ(attrsOf(audio),
            R"(t1={"albumId":"live","artistId":"artist","audioFeatures":{"bpm":128},)"
            R"("playCount":2} t2={"albumId":"live","artistId":"artist"} gone={} ={} )");

  // A failing content count leaves the whole list as it was; the other
  // reads fail silently.
  auto untouched = list;
  decorateEntitiesContent(failing("file_entities"), &store(), untouched);
  // Compares whole records, not just attrs. t1 has plays and a feature, so a decoration that went
  // on after the failed count would show here.
  EXPECT_EQ(untouched, list);
  auto noAudio = list;
  decorateEntitiesAudio(failing("observations"), &store(), noAudio);
  EXPECT_EQ(attrsOf(noAudio), R"(t1={"albumId":"live","artistId":"artist","playCount":2} )"
                              R"(t2={"albumId":"live","artistId":"artist"} gone={} ={} )");

  // Nothing to do without a store or entities.
  auto noStore = list;
  // Must return before touching the store, as there is none to read from.
  decorateEntitiesContent(ctx(), nullptr, noStore);
  EXPECT_EQ(noStore, list);
}

TEST_F(ContentFlagsTest, DetailDecoratesTheEntityAndOnlyAudioOfItsNeighbours) {
  auto read = store().reads().EntityDetail(ctx(), "live", "default");
  ASSERT_TRUE(read && read->has_value());
  // A copy of the result, so the decoration changes the test's own record.
  graph::EntityDetail d = **read;
  decorateEntityDetailContent(ctx(), &store(), d);
  // The album carries no playCount although its track t1 was played: plays are read for the id
  // itself, not summed over its tracks.
  EXPECT_EQ(attrsOf(d.entity), R"({"hasLibraryContent":true,"libraryTrackCount":2})");
  // The artist stays empty and the tracks have no content flags, which sets neighbours apart from
  // the entity. No durationSec appears either, as no probed length is found for these tracks.
  EXPECT_EQ(attrsOf(d.outgoing),
            R"(artist={} t1={"albumId":"live","artistId":"artist","audioFeatures":{"bpm":128},)"
            R"("playCount":2} t2={"albumId":"live","artistId":"artist"} )");
}

}  // namespace
}  // namespace orvane::server
