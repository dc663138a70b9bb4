// Tests of the owner's version edits against a real catalogue: grouping
// (validation, expansion of tracks to their playable files, absorbing
// existing sets), removing a member and choosing a primary, with the
// owner-choice rows and the hidden-version flags they leave.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sqlite/sqlite.h"
#include "graph/browse/version_set_writes.h"
#include "graph/browse/version_sets.h"
#include "graph/browse_index_test_fixture.h"
#include "graph/evidence/evidence.h"

namespace orvane::graph {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Gives the tests a small catalogue and text renderings of what an edit leaves behind, so that a
// whole outcome can be compared in one expectation.
class VersionSetEditsTest : public BrowseIndexFixture {
 protected:
  // The tracks cover the cases of expansion: t1 has two playable files and an extra, t2, t4 and t5
  // have one file each, and t3 has only a missing one. The names film and zfilm sort before and
  // after t1, which the refusal cases use.
  void SetUp() override {
    BrowseIndexFixture::SetUp();
    entity("A1", "music.album", "Album One");
    entity("A2", "music.album", "Album Two");
    entity("A3", "music.album", "Album Three");
    for (const char* t : {"t1", "t2", "t3", "t4", "t5"}) entity(t, "music.track", t);
    entity("film", "movies.movie", "Film");
    entity("zfilm", "movies.movie", "Another Film");
    track("f1a", "t1");
    track("f1b", "t1");
    track("f2", "t2");
    track("f3", "t3", "missing");
    track("f4", "t4");
    track("f5", "t5");
    file("f1x");
    link("f1x", "t1", "Extra:trailer");
    // Albums with tracks have content, hence browse-index rows.
    rel("A1", "t1", "music.has_track");
    rel("A2", "t2", "music.has_track");
    rel("A3", "t4", "music.has_track");
    waitForBackfill();
  }

  // Creates the file and links it with the default role; a status of "missing" makes it
  // unplayable.
  void track(const std::string& fileId, const std::string& trackId,
             const std::string& status = "scanned") {
    file(fileId, status);
    link(fileId, trackId);
  }

  VersionSets sets() { return VersionSets(store()); }

  // Uses EXPECT because a function that returns a value cannot use ASSERT. On failure the caller
  // goes on with an empty detail.
  VersionSetDetail group(const std::vector<VersionMemberRef>& refs) {
    auto s = sets().GroupAlternateVersions(ctx(), refs);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : VersionSetDetail{};
  }

  // An automatic set stored as the reconciliation stores it.
  std::string autoSet(const std::string& id, const std::vector<VersionMemberRef>& members,
                      const VersionMemberRef& primary) {
    // The kind is read from the first member alone, so a test must not mix albums and tracks here.
    const std::string mediaType = members.front().fileId.empty() ? "album" : "track";
    exec(
        "INSERT INTO version_sets(id,media_type,primary_member_id,provenance,created_at,"
        "updated_at) VALUES(?,?,?,'auto','t','t')",
        {id, mediaType, versionMemberID(id, primary.entityId, primary.fileId)});
    for (const auto& m : members) {
      // NULLIF stores an album's empty file as NULL, as the edits do. No choice rows are written
      // and no hidden flags refreshed, so a test that needs the flags has to refresh them itself.
      exec(
          "INSERT INTO version_set_members(id,set_id,entity_id,file_id,provenance,added_at) "
          "VALUES(?,?,?,NULLIF(?,''),'auto','t')",
          {versionMemberID(id, m.entityId, m.fileId), id, m.entityId, m.fileId});
    }
    return id;
  }

  // Members as "entity/file" (or the entity alone), primary marked "*".
  static std::vector<std::string> members(const VersionSetDetail& s) {
    // The asterisk sorts before letters and digits, so the primary comes first in the sorted list
    // whatever its name.
    std::vector<std::string> out;
    for (const auto& m : s.members) {
      std::string name = m.fileId.empty() ? m.entity.id : m.entity.id + "/" + m.fileId;
      out.push_back((m.primary ? "*" : "") + name + ":" + m.provenance);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Keeps two outcomes apart: a failed read fails the test, while a set that does not exist comes
  // back as an empty optional.
  std::optional<VersionSetDetail> stored(const std::string& id) {
    auto s = versionSetByID(store(), ctx(), id);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : std::nullopt;
  }
  std::vector<std::string> hidden() {
    return rows("SELECT id FROM hydrate_index WHERE hidden_version=1 ORDER BY id");
  }
  // The owner-choice rows as "entity|field|value|locked".
  std::vector<std::string> choices() {
    // Source, revision and priority are filtered and not printed, so a row written with different
    // values would be absent from the result and fail the comparison.
    return rows(
        "SELECT entity_id, field, value_json, locked FROM entity_field_candidates "
        "WHERE source='owner' AND source_revision='versioning-v1' AND priority=0 "
        "ORDER BY entity_id, field");
  }
  // Everything an edit may write, to show a failed edit changed nothing.
  std::vector<std::string> state() {
    // Compares identifiers, provenance, values and flags but no times or generated row
    // identifiers.
    auto out = rows("SELECT id, primary_member_id, provenance FROM version_sets ORDER BY id");
    for (auto& r : rows("SELECT id, set_id, provenance FROM version_set_members ORDER BY id")) {
      out.push_back(r);
    }
    for (auto& r : rows("SELECT entity_id, field, value_json FROM entity_field_candidates")) {
      out.push_back(r);
    }
    for (auto& r : hidden()) out.push_back("hidden " + r);
    return out;
  }
};

TEST_F(VersionSetEditsTest, GroupingRefusals) {
  // An existing set puts content in the snapshot, so a refused edit that deleted or altered a set
  // would show.
  autoSet("versions-track-x", {{"t4", "f4"}, {"t5", "f5"}}, {"t5", "f5"});
  const auto before = state();
  struct Case {
    std::vector<VersionMemberRef> refs;
    std::string want;
  };
  // References are checked in sorted order, which explains two similar cases. With A1, t1 and
  // film, the film comes second and its type is refused; with zfilm, t1 comes second and the mix
  // of kinds is reported first. " A1 " and " f2 " show that surrounding spaces do not make a
  // reference distinct. File f2 is playable, but for t2 and not t1.
  const Case cases[] = {
      {{}, "at least two distinct versions are required"},
      {{{"A1", ""}}, "at least two distinct versions are required"},
      {{{"A1", ""}, {" A1 ", ""}}, "at least two distinct versions are required"},
      {{{"A1", ""}, {"t1", ""}}, "album and track versions cannot share a set"},
      {{{"A1", ""}, {"t1", ""}, {"film", ""}},
       "only music albums and tracks can be grouped as alternate versions"},
      {{{"A1", ""}, {"t1", ""}, {"zfilm", ""}}, "album and track versions cannot share a set"},
      {{{"A1", ""}, {"ghost", ""}}, "version entity \"ghost\" does not exist"},
      {{{"t1", "f2"}, {"t2", ""}}, "file \"f2\" is not a playable version of entity \"t1\""},
      {{{"t1", "f1x"}, {"t2", ""}}, "file \"f1x\" is not a playable version of entity \"t1\""},
      {{{"t3", "f3"}, {"t2", ""}}, "file \"f3\" is not a playable version of entity \"t3\""},
      // A track whose only file is missing contributes nothing.
      {{{"t3", ""}, {"t2", ""}}, "at least two distinct versions are required"},
      {{{"t2", "f2"}, {"t2", " f2 "}}, "at least two distinct versions are required"},
  };
  for (const Case& c : cases) {
    // Several cases expect the same message, so the number of references is added to help tell
    // them apart in a failure.
    SCOPED_TRACE(c.want + " " + testing::PrintToString(c.refs.size()));
    auto s = sets().GroupAlternateVersions(ctx(), c.refs);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
    EXPECT_EQ(state(), before);
  }
}

TEST_F(VersionSetEditsTest, GroupingTracksMakesAnOwnerSetOfTheirPlayableFiles) {
  // Given in reverse order and with spaces around t1, to show that neither affects the identifier
  // or the choice of primary.
  const VersionSetDetail s = group({{"t2", ""}, {" t1 ", ""}});
  EXPECT_THAT(s.id, StartsWith("owner-versions-track-"));
  // The prefix is followed by 24 characters derived from the member keys.
  EXPECT_EQ(s.id.size(), std::string("owner-versions-track-").size() + 24);
  std::vector<std::string> keys = {versionMemberKey("t1", "f1a"), versionMemberKey("t1", "f1b"),
                                   versionMemberKey("t2", "f2")};
  EXPECT_EQ(s.id, stableVersionID("owner-versions-track", keys));
  EXPECT_EQ(s.mediaType, "track");
  EXPECT_EQ(s.provenance, "owner");
  EXPECT_EQ(s.primaryMemberId, versionMemberID(s.id, "t1", "f1a"));  // first by member key
  EXPECT_THAT(members(s), ElementsAre("*t1/f1a:owner", "t1/f1b:owner", "t2/f2:owner"));
  ASSERT_EQ(s.members.size(), 3u);
  EXPECT_EQ(s.members[0].entity.canonicalName, "t1");  // the whole entity is read back

  // The stored value is JSON text, so the identifier appears in double quotes.
  const std::string v = "\"" + s.id + "\"";
  // Three members give three version_set rows, and the primary adds a fourth on its own entity,
  // t1.
  EXPECT_THAT(
      choices(),
      ElementsAre("t1|version_primary:" + s.id + "|\"" + s.primaryMemberId + "\"|1",
                  "t1|version_set:file:f1a|" + v + "|1", "t1|version_set:file:f1b|" + v + "|1",
                  "t2|version_set:file:f2|" + v + "|1"));
  // The hash covers the quoted JSON text, not the bare identifier.
  EXPECT_EQ(
      one("SELECT value_hash FROM entity_field_candidates WHERE field=?", {"version_set:file:f2"}),
      fieldCandidateValueHash(v));
  // Flags belong to entities, not files: t1 stays visible because it holds the primary f1a,
  // although its other file f1b is not primary.
  EXPECT_THAT(hidden(), ElementsAre("t2"));
}

// File f2 is not even linked to album A2, yet the request succeeds because albums drop the file
// before any check of playability. Their choice field is plain "version_set", without a file part.
TEST_F(VersionSetEditsTest, GroupingAlbumsIgnoresGivenFiles) {
  const VersionSetDetail s = group({{"A2", "f2"}, {"A1", ""}});
  EXPECT_THAT(s.id, StartsWith("owner-versions-album-"));
  EXPECT_THAT(members(s), ElementsAre("*A1:owner", "A2:owner"));
  EXPECT_THAT(hidden(), ElementsAre("A2"));
  EXPECT_EQ(one("SELECT value_json FROM entity_field_candidates WHERE entity_id='A2' AND "
                "field='version_set'"),
            "\"" + s.id + "\"");
}

TEST_F(VersionSetEditsTest, GroupingAbsorbsExistingSetsKeepingTheSmallestIdentifier) {
  // A new file joins an automatic set: the set's identifier and primary live
  // on, and the whole set is the owner's.
  const std::string a = autoSet("versions-track-a", {{"t1", "f1a"}, {"t2", "f2"}}, {"t2", "f2"});
  // Only t2/f2 is already in the set and t1/f1b is new. The member t1/f1a is not named, but comes
  // along with the absorbed set.
  const VersionSetDetail s = group({{"t1", "f1b"}, {"t2", "f2"}});
  EXPECT_EQ(s.id, a);
  EXPECT_EQ(s.provenance, "owner");
  EXPECT_THAT(members(s), ElementsAre("*t2/f2:owner", "t1/f1a:owner", "t1/f1b:owner"));
  // The primary kept from the automatic set is t2/f2, so t1 is hidden here, the reverse of
  // grouping the same tracks afresh.
  EXPECT_THAT(hidden(), ElementsAre("t1"));

  // Two sets found: the smaller identifier survives with its primary.
  const std::string b = autoSet("versions-track-0", {{"t4", "f4"}, {"t5", "f5"}}, {"t5", "f5"});
  // Each reference lies in a different set. "versions-track-0" sorts before "versions-track-a", so
  // its primary t5/f5 wins over t2/f2, and 2 + 3 members make five.
  const VersionSetDetail joined = group({{"t4", "f4"}, {"t1", "f1a"}});
  EXPECT_EQ(joined.id, b);
  EXPECT_THAT(members(joined), ElementsAre("*t5/f5:owner", "t1/f1a:owner", "t1/f1b:owner",
                                           "t2/f2:owner", "t4/f4:owner"));
  EXPECT_FALSE(stored(a).has_value());
  EXPECT_EQ(one("SELECT COUNT(*) FROM version_sets"), "1");
  // Of the four tracks in the joined set only t5, which holds the primary, stays visible.
  EXPECT_THAT(hidden(), ElementsAre("t1", "t2", "t4"));
}

TEST_F(VersionSetEditsTest, RemovingAMember) {
  // From a set of two: the set goes, both are visible, and the removed
  // member is locked out with a null choice.
  const VersionSetDetail pair = group({{"A1", ""}, {"A2", ""}});
  ASSERT_THAT(hidden(), ElementsAre("A2"));
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the edit succeeded.
  ASSERT_FALSE(sets().RemoveVersionMember(ctx(), pair.id, versionMemberID(pair.id, "A2", "")));
  EXPECT_FALSE(stored(pair.id).has_value());
  // Only A2's member row was deleted by name; the count of zero shows that A1's row went together
  // with the set.
  EXPECT_EQ(one("SELECT COUNT(*) FROM version_set_members"), "0");
  EXPECT_THAT(hidden(), IsEmpty());
  EXPECT_EQ(one("SELECT value_json||'|'||locked FROM entity_field_candidates WHERE "
                "entity_id='A2' AND field='version_set'"),
            "null|1");

  // The primary of three: the remaining member with the smallest identifier
  // becomes primary.
  const VersionSetDetail three = group({{"t1", ""}, {"t2", ""}});
  // Tracks t1 and t2 have two and one playable files, so removing one member leaves two and the
  // set survives.
  ASSERT_EQ(three.members.size(), 3u);
  // Member identifiers are derived values, so the expected successor is computed from the two
  // non-primary members and not written out.
  std::vector<std::string> others;
  for (const auto& m : three.members) {
    if (!m.primary) others.push_back(m.id);
  }
  ASSERT_FALSE(sets().RemoveVersionMember(ctx(), three.id, three.primaryMemberId));
  auto after = stored(three.id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->primaryMemberId, *std::min_element(others.begin(), others.end()));
  EXPECT_EQ(after->members.size(), 2u);
  EXPECT_NE(one("SELECT updated_at FROM version_sets WHERE id=?", {three.id}), "t");

  // A member that is not in the named set changes nothing.
  const auto before = state();
  // Each pair has one valid half: a real set with an unknown member, then a real member with an
  // unknown set. Both must fail, which shows that the lookup needs the two to match together.
  for (const auto& [set, member] : std::vector<std::pair<std::string, std::string>>{
           {three.id, "vsm-none"}, {"no-such-set", after->primaryMemberId}}) {
    base::Error err = sets().RemoveVersionMember(ctx(), set, member);
    EXPECT_TRUE(base::Is(err, base::sqlite::kErrNoRows)) << err.message();
    EXPECT_EQ(state(), before);
  }
}

TEST_F(VersionSetEditsTest, ChoosingThePrimaryMakesTheSetTheOwners) {
  const std::string id = autoSet("versions-album-a", {{"A1", ""}, {"A2", ""}}, {"A1", ""});
  // autoSet leaves the flags untouched, so they are brought up to date first. The call names no
  // entity, and the next check still expects A2 to be hidden.
  ASSERT_FALSE(store().RunExclusiveWriteTx(ctx(), [&](base::sqlite::Tx& tx) {
    return refreshHydrateVersionVisibilityTx(ctx(), tx, {});
  }));
  ASSERT_THAT(hidden(), ElementsAre("A2"));

  const std::string a2 = versionMemberID(id, "A2", "");
  // The chosen member is not the current primary, so the edit has to swap the hidden flags as well
  // as change the owner.
  ASSERT_FALSE(sets().MakePrimaryVersion(ctx(), id, a2));
  auto s = stored(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->provenance, "owner");
  EXPECT_EQ(s->primaryMemberId, a2);
  EXPECT_THAT(members(*s), ElementsAre("*A2:owner", "A1:owner"));
  EXPECT_THAT(hidden(), ElementsAre("A1"));
  const std::string v = "\"" + id + "\"";
  // Both albums get a version_set row although only A2 was chosen. The third row is the primary
  // choice, kept on A2.
  EXPECT_THAT(choices(), ElementsAre("A1|version_set|" + v + "|1",
                                     "A2|version_primary:" + id + "|\"" + a2 + "\"|1",
                                     "A2|version_set|" + v + "|1"));

  // Choosing again overwrites the same rows.
  const std::string a1 = versionMemberID(id, "A1", "");
  ASSERT_FALSE(sets().MakePrimaryVersion(ctx(), id, a1));
  // Three rows existed. The second choice rewrites the two version_set rows and adds a
  // version_primary row for A1, because the entity is part of the key and A2's row stays: 3 + 1 =
  // 4.
  EXPECT_EQ(one("SELECT COUNT(*) FROM entity_field_candidates"), "4");
  EXPECT_THAT(hidden(), ElementsAre("A2"));

  const auto before = state();
  // The member exists, but in another set, so the edit must stop at its lookup before it updates
  // anything.
  base::Error err = sets().MakePrimaryVersion(ctx(), "versions-album-other", a1);
  EXPECT_TRUE(base::Is(err, base::sqlite::kErrNoRows)) << err.message();
  EXPECT_EQ(state(), before);
}

}  // namespace
}  // namespace orvane::graph
