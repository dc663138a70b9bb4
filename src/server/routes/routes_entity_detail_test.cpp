// The entity detail endpoint against a real catalogue, behind the real
// entity-view gate, as the console and as members with library grants.
#include "server/routes/routes_entity_detail.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/session.h"
#include "base/json.h"
#include "core/household.h"
#include "graph/artwork/artworks.h"
#include "graph/evidence/file_probes.h"
#include "graph/household/household.h"
#include "graph/reads_test_fixture.h"
#include "graph/store.h"
#include "media/probe.h"
#include "proc/process.h"
#include "server/access/access_policy.h"
#include "server/access/active_profile.h"
#include "server/http/session_context.h"
#include "server/testing/recorder.h"

namespace orvane::server {

using access::AccessControl;
using access::ActiveProfiles;
using http::Handler;
using http::WithConsole;
using http::WithSession;
using routes::EntityDetailRoutes;
using routes::kMaxDetailNeighbours;

namespace {

namespace fs = std::filesystem;
using testing::ResponseRecorder;

// Tries the PATH entries from left to right and returns the first path that access() reports as
// executable. An empty entry is skipped: "/a::/b" tries /a/name, then /b/name. With PATH unset or
// nothing found the result is "", which the ffmpeg test takes as its cue to skip.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    const std::string candidate = dir + "/" + name;
    // The last entry has no colon, so substr(0, npos) above takes the whole rest; it is still
    // tried here before the loop breaks.
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

// Keeps the answer's order, so comparisons check order as well as content. Anything but an array
// gives an empty list, so a test that must tell null from [] checks that separately, as the genre
// test does.
std::vector<std::string> idsOf(const base::JsonValue& list, std::string_view member = "id") {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& item : list.get_array()) {
    out.emplace_back(item.at(member).as_string());
  }
  return out;
}

// Reads the ids from the nested "relationship" object, since each item of the list may also carry
// the "entity" at its other end. Order and repeats are kept: a loop on an entity shows up twice.
std::vector<std::string> relationshipIds(const base::JsonValue& answer) {
  std::vector<std::string> out;
  for (const auto& rel : answer.at("relationships").as_array()) {
    out.emplace_back(rel.at("relationship").at("id").as_string());
  }
  return out;
}

// Lists the member names in the order the object iterates them. Tests use the whole list to show
// which optional members are absent, not just which are present.
std::vector<std::string> keysOf(const base::JsonValue& v) {
  std::vector<std::string> out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

// Runs the routes over the base fixture's store with three members who can each view exactly one
// library: m-music lib1, m-films lib2, m-else lib3. The tests call the console caller the owner.
class EntityDetailRoutesTest : public graph::ReadsFixture {
 protected:
  // The base comes first because exec and store() need its database. The access and profile
  // services must exist before makeRoutes, which hands their raw pointers to the routes.
  void SetUp() override {
    ReadsFixture::SetUp();
    exec(
        "INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at) VALUES"
        "('lib3','Elsewhere','movies','movies','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')");
    access_ = std::make_unique<AccessControl>(&store(), accessChanged_);
    profiles_ = std::make_unique<ActiveProfiles>(&store());
    makeRoutes();
    member("m-music", {"lib1"});
    member("m-films", {"lib2"});
    member("m-else", {"lib3"});
  }
  // The reverse of SetUp: the routes hold references to both services and a pointer to the store,
  // so they go first and the base's teardown last.
  void TearDown() override {
    routes_.reset();
    profiles_.reset();
    access_.reset();
    ReadsFixture::TearDown();
  }

  // The clock is fixed in June 2025 because its year reaches buildEntityPresentation; with the
  // wall clock the result could depend on the day of the run. The taxonomy stays at its empty
  // default.
  void makeRoutes() {
    routes_ = std::make_unique<EntityDetailRoutes>(EntityDetailRoutes::Services{
        .store = &store(), .access = access_.get(), .profiles = profiles_.get(), .now = [] {
          return base::Time::FromCivil({2025, 6, 1, 12, 0, 0});
        }});
  }

  // Creates a user whose policy does not cover every library, so getEntity takes its restricted
  // branch. A failed assertion here leaves only this helper; the calling test is marked failed but
  // runs on.
  void member(const std::string& id, const std::vector<std::string>& libraries) {
    core::User u;
    u.id = id;
    u.displayName = id;
    u.role = "member";
    auto created = store().household().CreateUser(ctx(), u);
    ASSERT_TRUE(created) << created.error().message();
    std::vector<core::LibraryGrant> grants;
    for (const auto& lib : libraries) {
      core::LibraryGrant g;
      g.libraryId = lib;
      g.canView = true;
      grants.push_back(g);
    }
    auto stored = store().household().ReplaceLibraryGrants(ctx(), id, grants);
    ASSERT_TRUE(stored) << stored.error().message();
  }

  // GET /api/entities/{id} through the entity-view gate; userId empty is the
  // local console.
  ResponseRecorder get(const std::string& id, const std::string& userId = "") {
    auto r = testing::MakeRequest("GET", "/api/entities/" + id);
    // No router runs in these tests, so the path value that getEntity reads as "id" is set by
    // hand, in step with the URL.
    r.pathValues["id"] = id;
    if (userId.empty()) {
      r.ctx = WithConsole(r.ctx);
    } else {
      r.ctx = WithSession(r.ctx, auth::Session{.id = "session-" + userId, .userId = userId});
    }
    ResponseRecorder w;
    // The gate puts the caller's policy in the request context, so getEntity uses that one and
    // does not build its own. A caller the gate refuses never reaches the handler, which is where
    // the 403 answers below come from.
    Handler gated = access_->gateEntityView(
        [this](ResponseWriter& rw, Request& req) { routes_->getEntity(rw, req); });
    gated(w, r);
    return w;
  }
  base::JsonValue answer(const std::string& id, const std::string& userId = "") {
    auto w = get(id, userId);
    // EXPECT rather than ASSERT, because the fatal form can only be used in a function that
    // returns void. On a bad answer an empty object is returned instead.
    EXPECT_EQ(w.code(), 200) << w.body();
    auto v = base::ParseJson(w.body());
    EXPECT_TRUE(v && v->is_object()) << w.body();
    return v && v->is_object() ? *v : base::JsonValue(base::JsonObject());
  }

  // Adds a file record without linking it to an entity; link() does that. Without a path it gets
  // one from its library, id and extension: fa1 in lib1 as flac becomes /media/lib1/fa1.flac.
  void fileIn(const std::string& id, const std::string& library, const std::string& ext,
              const std::string& path = "") {
    graph::TestFile f;
    f.library = library;
    f.ext = ext;
    f.path = path.empty() ? "/media/" + library + "/" + id + "." + ext : path;
    addFile(id, f);
  }
  // The chapter index is fixed at 0, so the tests put no more than one chapter on a file.
  void chapter(const std::string& id, const std::string& fileId, int64_t startMs) {
    exec(
        "INSERT INTO file_chapters(id,file_id,chapter_index,start_ms,source) "
        "VALUES(?,?,0,?,'ffprobe')",
        {id, fileId, startMs});
  }
  // Replaces an earlier value, so one test can switch a setting back and forth. The routes reread
  // the hidden-versions flag only when the store's write generation has moved, so the version test
  // depends on this raw write moving it.
  void setting(const std::string& key, const std::string& value) {
    exec(
        "INSERT OR REPLACE INTO settings(key,value,updated_at) "
        "VALUES(?,?,'2024-01-01T00:00:00Z')",
        {key, value});
  }

  // Two albums that are versions of one another (alb primary) by one
  // artist, credited twice on alb. alb has a track in lib1 and two files of
  // its own in lib1 (the FLAC plays); alb2 a track in lib3 and a file of
  // its own in lib1.
  void albums() {
    entity("ar", "music.artist", "Artist");
    musicAlbum("alb", "ar", {"t1"});
    // Replaces the attributes as a whole, so nothing that musicAlbum stored there remains.
    exec(R"(UPDATE entities SET attrs='{"albumArtist":"Artist","trackCount":1}' WHERE id='alb')");
    // A second edge to an artist the album already points to through music.by. It makes the
    // difference between listing a neighbour once and twice visible.
    rel("alb", "ar", "music.credit");
    fileIn("fa1", "lib1", "flac");
    fileIn("fa2", "lib1", "mp3");
    link("fa1", "alb");
    link("fa2", "alb");
    entity("alb2", "music.album", "Album (Deluxe)");
    entity("t2", "music.track", "t2");
    fileIn("f-t2", "lib3", "flac");
    link("f-t2", "t2");
    // Edges in both directions, so alb2 is an outgoing and an incoming neighbour of t2 and both
    // lists have something to fold.
    rel("alb2", "t2", "music.has_track");
    rel("t2", "alb2", "music.on");
    // This file makes alb2 visible to a member of lib1, although its track lies in lib3.
    fileIn("fb", "lib1", "flac");
    link("fb", "alb2");
    // The order matters: the first entry is the primary, and the members get ids by position,
    // versions-album-x-m0 for alb and versions-album-x-m1 for alb2.
    versionSet("versions-album-x", "album", {{"alb", ""}, {"alb2", ""}});
  }

  // Does nothing when called. It is declared before access_, so it is destroyed after it.
  std::function<void()> accessChanged_ = [] {};
  std::unique_ptr<AccessControl> access_;
  std::unique_ptr<ActiveProfiles> profiles_;
  std::unique_ptr<EntityDetailRoutes> routes_;
};

TEST_F(EntityDetailRoutesTest, AlbumForTheOwner) {
  albums();
  const auto a = answer("alb");
  // The exact list also proves absences: no watched mark, lyrics, badges, runtimeSec, truncated or
  // genreExtras for an album. withArtwork is there although empty, because it is left out only
  // when its read fails.
  EXPECT_EQ(keysOf(a),
            (std::vector<std::string>{"artwork", "chapters", "entity", "externalIds", "favorite",
                                      "file", "files", "incoming", "outgoing", "presentation",
                                      "relationships", "versionSets", "withArtwork"}));
  const auto& p = a.at("presentation");
  EXPECT_EQ(p.at("layout").as_string(), "music");
  EXPECT_EQ(p.at("subtitle").as_string(), "Artist");
  EXPECT_EQ(base::ToJSON(p.at("facts")), R"([{"label":"Tracks","value":"1"}])");

  ASSERT_EQ(a.at("versionSets").as_array().size(), 1u);
  EXPECT_EQ(a.at("versionSets").at(0).at("id").as_string(), "versions-album-x");
  EXPECT_EQ(a.at("versionSets").at(0).at("members").as_array().size(), 2u);

  EXPECT_EQ(idsOf(a.at("files")), (std::vector<std::string>{"fa1", "fa2"}));
  int selected = 0;
  // The key is left out of files that are not selected, so counting its presence counts the
  // selected files.
  for (const auto& f : a.at("files").as_array()) selected += f.as_object().contains("selected");
  EXPECT_EQ(selected, 1);
  EXPECT_TRUE(a.at("files").at(0).at("selected").as_bool());
  EXPECT_EQ(a.at("file").at("id").as_string(), "fa1");
  // The console gets the full address; the member tests below expect an empty one.
  EXPECT_EQ(a.at("file").at("uri").as_string(), "file:///media/lib1/fa1.flac");

  const auto& attrs = a.at("entity").at("attrs");
  // Neither figure is among the attributes albums() stored; they are added while the answer is
  // built. The count of 1 is t1, the album's only track.
  EXPECT_EQ(attrs.at("hasLibraryContent").as_bool(), true);
  EXPECT_EQ(attrs.at("libraryTrackCount").as_int64(), 1);
  // The artist reached by two relationships is listed once; both edges stay.
  EXPECT_EQ(idsOf(a.at("outgoing")), (std::vector<std::string>{"ar", "t1"}));
  // The fixture's ids spell out from, type, to and a last part that may be empty. Four edges stand
  // against two outgoing neighbours and one incoming, so folding neighbours must not drop edges
  // whose ends are kept.
  EXPECT_EQ(relationshipIds(a),
            (std::vector<std::string>{"alb>music.by>ar>album_artist", "alb>music.credit>ar>",
                                      "alb>music.has_track>t1>", "t1>music.on>alb>"}));
}

// The answer names which of the entity and its neighbours have artwork, so
// that a client asks for no picture that does not exist.
TEST_F(EntityDetailRoutesTest, NamesTheEntitiesThatHaveArtwork) {
  albums();
  // Asks afresh on each call, so each comparison sees the artwork added since the last one.
  const auto withArtwork = [&] {
    const auto a = answer("alb");
    std::vector<std::string> out;
    for (const auto& id : a.at("withArtwork").as_array()) {
      out.emplace_back(id.as_string());
    }
    return out;
  };
  EXPECT_EQ(withArtwork(), std::vector<std::string>{});
  const auto art = [&](const std::string& entity) {
    core::Artwork a{.entityId = entity,
                    .kind = "poster",
                    .uri = "file:///art/" + entity + ".jpg",
                    .source = "local"};
    // AddArtwork returns an error value, so false means success.
    EXPECT_FALSE(store().artworks().AddArtwork(a));
  };
  art("ar");
  EXPECT_EQ(withArtwork(), std::vector<std::string>{"ar"});
  art("alb");
  // Has artwork but no edge to alb, so it must stay out of the list: only the entity and its
  // neighbours are looked up.
  entity("elsewhere", "music.artist", "Elsewhere");
  art("elsewhere");
  // The ids come out of an ordered set, so alb precedes ar although its artwork was added later.
  EXPECT_EQ(withArtwork(), (std::vector<std::string>{"alb", "ar"}));
}

// A genre answers from its own page read: its parent, its albums and
// artists, no file; the extras only for a caller who sees every library.
TEST_F(EntityDetailRoutesTest, GenrePageWithExtrasForTheOwnerOnly) {
  entity("rap", "music.genre", "Rap");
  entity("west", "music.genre", "West Coast Rap");
  rel("west", "rap", "music.subgenre_of");
  entity("ar", "music.artist", "MC");
  musicAlbum("alb", "ar", {"t1"});                   // track in lib1
  entity("alb3", "music.album", "Elsewhere Album");  // track in lib3
  entity("t3", "music.track", "t3");
  fileIn("f-t3", "lib3", "flac");
  link("f-t3", "t3");
  rel("alb3", "t3", "music.has_track");
  // Edges run from the albums and the artist to the genre, so they all appear under "incoming", as
  // does the subgenre through music.subgenre_of.
  for (const char* a : {"alb", "alb3", "ar"}) rel(a, "rap", "music.genre");
  rel("alb3", "west", "music.genre");
  exec("UPDATE entities SET description='Rhymes over beats.' WHERE id='rap'");

  const auto owner = answer("rap");
  EXPECT_EQ(owner.at("entity").at("description").as_string(), "Rhymes over beats.");
  EXPECT_TRUE(owner.at("file").is_null());
  EXPECT_EQ(owner.at("files").as_array().size(), 0u);
  // WriteJSON gives null here for a genre, where any other entity gets an empty array.
  for (const char* none : {"chapters", "artwork", "externalIds"}) {
    EXPECT_TRUE(owner.at(none).is_null()) << none;
  }
  EXPECT_EQ(idsOf(owner.at("incoming")), (std::vector<std::string>{"west", "alb3", "alb", "ar"}));
  // Two albums (alb, alb3) and one artist (ar) point at rap; alb3 alone points at west, hence its
  // card's count of 1.
  EXPECT_EQ(base::ToJSON(owner.at("genreExtras")),
            R"({"albumTotal":2,"artistTotal":1,"subgenres":[)"
            R"({"albumCount":1,"id":"west","name":"West Coast Rap"}]})");
  // The relationships carry the entity at their other end.
  for (const auto& rel : owner.at("relationships").as_array()) {
    EXPECT_TRUE(rel.as_object().contains("entity")) << base::ToJSON(rel);
  }

  // A member sees the genre through its album in lib1: no extras, and only
  // what lies in its libraries.
  const auto m = answer("rap", "m-music");
  // The totals count albums of every library, so showing them to a member would reveal alb3, which
  // lies outside lib1.
  EXPECT_FALSE(m.as_object().contains("genreExtras")) << base::ToJSON(m);
  // alb3 has its only track in lib3, and west is reached only through alb3, so both vanish for
  // this member.
  EXPECT_EQ(idsOf(m.at("incoming")), (std::vector<std::string>{"alb", "ar"}));
}

TEST_F(EntityDetailRoutesTest, AlternateVersionsAndDuplicateNeighbours) {
  albums();
  // Folding is asked for only when the caller sees every library. For m-else it would put alb,
  // whose files are all in lib1, in place of the alb2 it may view.
  const struct {
    std::string label;
    std::string entity, userId, showHidden;
    std::vector<std::string> outgoing, incoming, relationships;
  } cases[] = {
      {"owner: the primary album in place of its version, its edges dropped",
       "t2",
       "",
       "",
       {"alb"},
       {"alb"},
       {}},
      {"owner with hidden versions shown",
       "t2",
       "",
       "true",
       {"alb2"},
       {"alb2"},
       {"alb2>music.has_track>t2>", "t2>music.on>alb2>"}},
      {"member: never collapsed",
       "t2",
       "m-else",
       "",
       {"alb2"},
       {"alb2"},
       {"alb2>music.has_track>t2>", "t2>music.on>alb2>"}},
      {"owner: an artist reached twice is listed once",
       "alb",
       "",
       "",
       {"ar", "t1"},
       {"t1"},
       {"alb>music.by>ar>album_artist", "alb>music.credit>ar>", "alb>music.has_track>t1>",
        "t1>music.on>alb>"}},
      {"owner with hidden versions shown: twice",
       "alb",
       "",
       "on",
       {"ar", "ar", "t1"},
       {"t1"},
       {"alb>music.by>ar>album_artist", "alb>music.credit>ar>", "alb>music.has_track>t1>",
        "t1>music.on>alb>"}},
      {"member: twice",
       "alb",
       "m-music",
       "",
       {"ar", "ar", "t1"},
       {"t1"},
       {"alb>music.by>ar>album_artist", "alb>music.credit>ar>", "alb>music.has_track>t1>",
        "t1>music.on>alb>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // One routes object serves all the cases, so its kept flag must follow each change. An empty
    // value counts as off; "true" and "on" both count as on.
    setting("show_hidden_tracks_albums", c.showHidden);
    const auto a = answer(c.entity, c.userId);
    EXPECT_EQ(idsOf(a.at("outgoing")), c.outgoing);
    EXPECT_EQ(idsOf(a.at("incoming")), c.incoming);
    // In the first case both edges name alb2, which folding replaced by alb, so none is left. The
    // detail read drops them itself: getEntity filters relationships only after its own changes to
    // the neighbours or a cut.
    EXPECT_EQ(relationshipIds(a), c.relationships);
  }
}

TEST_F(EntityDetailRoutesTest, MembersSeeOnlyTheirLibraries) {
  // A film with a file in lib2 and a better one in lib3, a chapter on each;
  // a sequel only in lib3; a person who acted in it; a loop on itself.
  entity("film", "movies.movie", "Film", R"({"runtimeMinutes":100})");
  // The path has a folder of its own, so the member's answer can show that only ff2.mkv is left of
  // it.
  fileIn("ff2", "lib2", "mkv", "/media/films/Film (2001)/ff2.mkv");
  fileIn("ff3", "lib3", "mkv");
  // The heights make the preferred file differ by caller: ff3 for the owner, ff2 for a member who
  // cannot view lib3.
  addStream("ff2", {.type = "video", .width = 1280, .height = 720});
  addStream("ff3", {.type = "video", .width = 3840, .height = 2160});
  link("ff2", "film");
  link("ff3", "film");
  chapter("c2", "ff2", 0);
  chapter("c3", "ff3", 1000);
  entity("sequel", "movies.movie", "Sequel");
  fileIn("fs3", "lib3", "mkv");
  link("fs3", "sequel");
  rel("film", "sequel", "movies.sequel");
  entity("p1", "movies.person", "Person");
  rel("p1", "film", "movies.acted_in");
  // A loop makes the film its own outgoing and incoming neighbour, and its one edge is listed from
  // both sides.
  rel("film", "film", "movies.remake_of");

  const auto owner = answer("film");
  EXPECT_EQ(owner.at("file").at("id").as_string(), "ff3");
  EXPECT_EQ(idsOf(owner.at("chapters")), (std::vector<std::string>{"c2", "c3"}));
  EXPECT_EQ(idsOf(owner.at("outgoing")), (std::vector<std::string>{"film", "sequel"}));

  const auto m = answer("film", "m-films");
  EXPECT_EQ(idsOf(m.at("outgoing")), std::vector<std::string>{"film"});
  EXPECT_EQ(idsOf(m.at("incoming")), (std::vector<std::string>{"film", "p1"}));
  // For the loop the end is the film, so the other end is taken from fromEntityId, again the film,
  // which is always in the kept set. The sequel edge has its other end at the dropped sequel and
  // goes.
  EXPECT_EQ(relationshipIds(m),
            (std::vector<std::string>{"p1>movies.acted_in>film>", "film>movies.remake_of>film>",
                                      "film>movies.remake_of>film>"}));
  // The selected mark is worked out anew among the files left, so ff2 has it although the owner's
  // choice is ff3. The uri is emptied, but its key is still written.
  EXPECT_EQ(base::ToJSON(m.at("files")),
            R"([{"extension":"mkv","id":"ff2","libraryId":"lib2","path":"ff2.mkv",)"
            R"("playable":true,"scanStatus":"scanned","selected":true,"size":100,"uri":"",)"
            R"("videoHeight":720,"videoWidth":1280}])");
  EXPECT_EQ(m.at("file").at("id").as_string(), "ff2");
  EXPECT_EQ(m.at("file").at("uri").as_string(), "");
  EXPECT_EQ(m.at("file").at("path").as_string(), "ff2.mkv");
  // Chapters follow their file: c3 belongs to ff3, which this member does not see.
  EXPECT_EQ(idsOf(m.at("chapters")), std::vector<std::string>{"c2"});
  // The person stays a credit of the film; the running time comes from the
  // attributes, the streams having no durations.
  EXPECT_EQ(base::ToJSON(m.at("presentation").at("people")),
            R"([{"entityId":"p1","name":"Person","role":"Acted in"}])");
  // 100 minutes from runtimeMinutes times 60. The top-level runtimeSec comes only from the file's
  // streams and is written only above 0, so it is absent here.
  EXPECT_EQ(m.at("presentation").at("runtimeSec").as_int64(), 6000);
  EXPECT_FALSE(m.as_object().contains("runtimeSec"));
  // Nothing was played, yet the mark is present as false: it is left out only for types without
  // one or after a failed read.
  EXPECT_EQ(m.at("watched").as_bool(), false);
  // The badge is computed after the file was chosen anew, so it describes ff2 and gives no hint of
  // the 2160-line ff3.
  EXPECT_EQ(base::ToJSON(m.at("techBadges")), R"(["720p"])");

  // Nothing of the film reaches a member of the music library.
  auto refused = get("film", "m-music");
  EXPECT_EQ(refused.code(), 403);
  EXPECT_EQ(refused.body(), "{\"error\":\"access denied\"}\n");
}

TEST_F(EntityDetailRoutesTest, MemberVersionSetsAndFilesOutsideTheirLibraries) {
  albums();
  // alb2 lives in lib3 through its track; its own file lies in lib1.
  const auto a = answer("alb2", "m-else");
  // The only file linked to alb2 itself is fb in lib1. The lookup within lib3 finds no row, which
  // getEntity treats as no file and not as an error.
  EXPECT_TRUE(a.at("file").is_null());
  EXPECT_EQ(base::ToJSON(a.at("files")), "[]");
  // Only alb is removed from the set. A set is dropped as a whole only once no member is left.
  ASSERT_EQ(a.at("versionSets").as_array().size(), 1u);
  EXPECT_EQ(idsOf(a.at("versionSets").at(0).at("members")),
            std::vector<std::string>{"versions-album-x-m1"});

  // The music member sees both albums of the set (alb2 through its own file)
  // and alb's files, the FLAC preferred, without their addresses.
  const auto b = answer("alb", "m-music");
  EXPECT_EQ(idsOf(b.at("versionSets").at(0).at("members")),
            (std::vector<std::string>{"versions-album-x-m0", "versions-album-x-m1"}));
  EXPECT_EQ(idsOf(b.at("files")), (std::vector<std::string>{"fa1", "fa2"}));
  EXPECT_TRUE(b.at("files").at(0).at("selected").as_bool());
  EXPECT_FALSE(b.at("files").at(1).as_object().contains("selected"));
  EXPECT_EQ(b.at("files").at(1).at("path").as_string(), "fa2.mp3");
}

// The lyrics are tied to f3 in lib3. m-music may open the track through f1, but its kept files
// hold only f1, so the lyrics are removed.
TEST_F(EntityDetailRoutesTest, TrackLyricsFollowTheirFile) {
  entity("t", "music.track", "Sung");
  fileIn("f1", "lib1", "flac");
  fileIn("f3", "lib3", "flac");
  link("f1", "t");
  link("f3", "t");
  exec(
      "INSERT INTO lyrics(id,entity_id,file_id,provider,is_synced,offset_ms,lrc_text) "
      "VALUES('l','t','f3','embedded',1,120,'[00:01.00]<b>x</b>')");
  struct Case {
    const char* who;
    bool sees;
  } cases[] = {{"", true}, {"m-else", true}, {"m-music", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    const auto a = answer("t", c.who);
    ASSERT_EQ(a.as_object().contains("lyrics"), c.sees);
    if (!c.sees) continue;
    const auto& l = a.at("lyrics");
    // The id of the file the lyrics came from is used for filtering only and is not part of the
    // answer.
    EXPECT_EQ(keysOf(l), (std::vector<std::string>{"lrcText", "offsetMs", "plainText", "provider"}));
    EXPECT_EQ(l.at("lrcText").as_string(), "[00:01.00]<b>x</b>");
    EXPECT_EQ(l.at("offsetMs").as_int64(), 120);
    // No plain text was stored; the key is still written, with an empty string.
    EXPECT_EQ(l.at("plainText").as_string(), "");
    EXPECT_EQ(l.at("provider").as_string(), "embedded");
  }
}

TEST_F(EntityDetailRoutesTest, MissingEntities) {
  auto console = get("nope");
  EXPECT_EQ(console.code(), 404);
  EXPECT_EQ(console.body(), "{\"error\":\"not found\"}\n");
  // The member gets the same 403 and body as for a film outside its libraries, so the answer does
  // not tell whether the id exists.
  auto m = get("nope", "m-music");
  EXPECT_EQ(m.code(), 403);
  EXPECT_EQ(m.body(), "{\"error\":\"access denied\"}\n");
}

TEST_F(EntityDetailRoutesTest, WatchedAndBadgesByType) {
  albums();
  entity("show", "tv.show", "Show", R"({"seasonCount":1})");
  const struct {
    std::string id;
    // Both fields say whether the key is present at all, not its value. The album has files of its
    // own but still gets no badges, since only films and episodes do.
    bool watched, badges;
  } cases[] = {{"show", true, false}, {"alb", false, false}, {"t1", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto a = answer(c.id);
    EXPECT_EQ(a.as_object().contains("watched"), c.watched);
    EXPECT_EQ(a.as_object().contains("techBadges"), c.badges);
    EXPECT_FALSE(a.as_object().contains("runtimeSec"));
  }
}

// The album's tracks carry the length their files were probed with: the
// track list and the album's length are drawn from the answer alone. A
// stored length wins; a track with no probed stream gets none.
TEST_F(EntityDetailRoutesTest, TracksCarryTheirProbedLength) {
  entity("ar", "music.artist", "Artist");
  musicAlbum("alb", "ar", {"t1", "t2", "t3"});
  // Gives t2 a stored length that differs from the 90 seconds its stream has below, so the test
  // can tell which one was used.
  exec(R"(UPDATE entities SET attrs=json_set(attrs,'$.durationSec',61) WHERE id='t2')");
  // The stream index is the number of streams the file already has, so the two of f-t1 get 0 and
  // 1. The file id is bound twice, for the column and for the count.
  const auto stream = [&](const std::string& fileId, const std::string& type, int64_t ms) {
    exec(
        "INSERT INTO file_streams(id,file_id,stream_index,stream_type,duration_ms) "
        "VALUES(?,?,(SELECT COUNT(*) FROM file_streams WHERE file_id=?),?,?)",
        {base::NewID(), fileId, fileId, type, ms});
  };
  stream("f-t1", "audio", 183500);
  stream("f-t1", "video", 1000);  // cover art as a stream: the longest wins
  stream("f-t2", "audio", 90000);
  stream("f-t3", "audio", 0);

  // Expected lengths are in seconds: 183500 ms gives 183.5, the longer of the two streams of f-t1.
  // The duration of 0 on f-t3 counts as none. Where page and track are equal, the entity itself is
  // checked, otherwise its entry among the neighbours.
  const struct {
    std::string page, track;
    std::optional<double> durationSec;
  } cases[] = {
      {"alb", "t1", 183.5}, {"alb", "t2", 61}, {"alb", "t3", std::nullopt},
      {"t1", "t1", 183.5},  {"t3", "t3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page + " " + c.track);
    const auto a = answer(c.page);
    const base::JsonValue* track = &a.at("entity");
    if (c.page != c.track) {
      // Cleared first, so a track missing from the list fails the assertion below instead of
      // testing the album's attributes.
      track = nullptr;
      for (const auto& e : a.at("outgoing").as_array()) {
        if (e.at("id").as_string() == c.track) track = &e;
      }
    }
    ASSERT_NE(track, nullptr);
    const auto& attrs = track->at("attrs").as_object();
    ASSERT_EQ(attrs.contains("durationSec"), c.durationSec.has_value()) << base::ToJSON(attrs);
    if (c.durationSec) EXPECT_DOUBLE_EQ(attrs.at("durationSec").to_number<double>(), *c.durationSec);
  }
}

TEST_F(EntityDetailRoutesTest, NeighbourListsAreCut) {
  // A label: a genre's page lists its own few albums.
  entity("hub", "music.label", "Hub");
  // Makes 2001 albums, one more than the bound of 2000. The numbers are padded with zeros so that
  // text order equals number order and the last one, n2001, is the one cut.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2001) "
      "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,updated_at) "
      "SELECT printf('n%04d',i),'music.album',printf('N%04d',i),printf('n%04d',i),'music','{}',"
      "'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z' FROM n");
  // Links every album in the store to the label, which are just the ones inserted above, with edge
  // ids such as r-n0001.
  exec(
      "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,source,created_at) "
      "SELECT 'r-'||id,id,'hub','music.released_by','scan','2024-01-01T00:00:00Z' FROM entities "
      "WHERE type='music.album'");
  const auto a = answer("hub");
  const auto incoming = idsOf(a.at("incoming"));
  ASSERT_EQ(incoming.size(), kMaxDetailNeighbours);
  EXPECT_EQ(incoming.front(), "n0001");
  EXPECT_EQ(incoming.back(), "n2000");
  EXPECT_EQ(a.at("truncated").as_bool(), true);
  const auto rels = relationshipIds(a);
  // The edge of the neighbour that was cut must go with it, or the answer would name an entity it
  // does not list.
  EXPECT_EQ(rels.size(), kMaxDetailNeighbours);
  EXPECT_EQ(std::count(rels.begin(), rels.end(), "r-n2001"), 0);

  // With a single neighbour the key is absent, not false.
  EXPECT_FALSE(answer("n0001").as_object().contains("truncated"));
}

TEST_F(EntityDetailRoutesTest, StoredLinksAreCleanedInTheAnswerOnly) {
  const auto stored =
      R"([{"url":"https://www.imdb.com/title/tt1/"},{"url":"https://www.imdb.com/title/tt1/"}])";
  entity("film", "movies.movie", "Film", std::string(R"({"externalLinks":)") + stored + "}");
  const auto links = answer("film").at("entity").at("attrs").at("externalLinks");
  ASSERT_TRUE(links.is_array());
  EXPECT_EQ(links.as_array().size(), 1u) << base::ToJSON(links);
  std::string kept;
  // Reads the row past the routes, after the answer was built. The stored text has no extra
  // spaces, so json_extract returns it character for character and any write-back of the shortened
  // list would show.
  ASSERT_FALSE(store().DB().QueryRow(
      base::Context::Background(),
      "SELECT json_extract(attrs,'$.externalLinks') FROM entities WHERE id='film'", {},
      [&](const base::sqlite::Row& row) {
        kept = row.Text(0);
        return base::Error();
      }));
  EXPECT_EQ(kept, stored);
}

// A real 1080p Matroska file with 5.1 AAC and one SubRip track, made by
// ffmpeg and probed by ffprobe through the media probe.
TEST_F(EntityDetailRoutesTest, ProbedFilmCarriesItsBadges) {
  const std::string ffmpeg = onPath("ffmpeg");
  const std::string ffprobe = onPath("ffprobe");
  if (ffmpeg.empty() || ffprobe.empty()) GTEST_SKIP() << "ffmpeg or ffprobe not on PATH";
  const fs::path dir = dir_ / "media";
  fs::create_directories(dir);
  const std::string srt = (dir / "film.srt").string();
  // The temporary stream is closed at the end of this statement, so the subtitle is on disk before
  // ffmpeg opens it.
  std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:00,800\nHello\n\n";
  const std::string mkv = (dir / "film.mkv").string();
  proc::SpawnSpec spec;
  spec.path = ffmpeg;
  // Three inputs, with one stream mapped from each: the picture, the tone and the subtitle. The
  // option -ac 6 gives the tone six channels, which the 5.1 badge needs.
  spec.args = {"-v",   "error",
               "-f",   "lavfi",
               "-i",   "testsrc2=size=1920x1080:rate=5:duration=1",
               "-f",   "lavfi",
               "-i",   "sine=frequency=440:duration=1",
               "-i",   srt,
               "-map", "0:v",
               "-map", "1:a",
               "-map", "2:s",
               "-c:v", "mpeg4",
               "-c:a", "aac",
               "-ac",  "6",
               "-c:s", "srt",
               mkv};
  auto ran = proc::Run(base::Context::Background(), spec);
  // A failed start and a failed run are told apart in the message: the error of the call, or what
  // ffmpeg wrote to its error output.
  ASSERT_TRUE(ran && !ran->exit) << (ran ? ran->err : ran.error().message());

  auto probed = media::probeFile(ctx(), ffprobe, mkv);
  ASSERT_TRUE(probed) << probed.error().message();
  entity("film", "movies.movie", "Film");
  fileIn("fm", "lib2", "mkv", mkv);
  link("fm", "film");
  ASSERT_FALSE(store().fileProbes().ReplaceFileStreams(ctx(), "fm", "ffprobe", probed->streams));

  // Asked as a member, so the badges are shown to survive the restricted branch, where the file is
  // chosen anew and its path cut down.
  const auto a = answer("film", "m-films");
  EXPECT_EQ(base::ToJSON(a.at("techBadges")), R"(["1080p","5.1 AAC","1 subs"])");
  // The clip is nominally one second, but the encoded streams need not last exactly that long, so
  // only a range is checked.
  const double runtime = a.at("runtimeSec").to_number<double>();
  EXPECT_GT(runtime, 0.5);
  EXPECT_LT(runtime, 2);
  // The film has no runtimeMinutes attribute; the length measured from its file is passed on to
  // the presentation block, so both must agree.
  EXPECT_EQ(a.at("presentation").at("runtimeSec").to_number<double>(), runtime);
  EXPECT_EQ(a.at("presentation").at("layout").as_string(), "video");
}

}  // namespace
}  // namespace orvane::server
