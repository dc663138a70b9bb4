// The related view and the unmatched-file routes on a real catalogue and
// real folders: neighbours by direction and type and for a member, the
// unmatched list and its limit, manual placement with its refusals, and the
// deletion of broken zero-byte files with every reason a file stays.
#include "server/routes/routes_unmatched.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/libraries/libraries.h"
#include "graph/queues/file_queues.h"
#include "server/access/access_test_fixture.h"
#include "storage/file_uri.h"

namespace orvane::server {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace routes_unmatched {

using access::AccessControl;
using access::consoleOnly;
using http::Request;
using http::ResponseWriter;
using http::WithSession;
using routes::RelatedRoutes;
using routes::UnmatchedRoutes;

namespace fs = std::filesystem;
using testing::ResponseRecorder;
using V = std::vector<std::string>;

// Makes an owned std::string, so EXPECT_EQ can compare a JSON value directly with the std::string
// fields of the case tables.
std::string text(const base::JsonValue& v) { return std::string(v.as_string()); }

// Keeps the order of the JSON list, so a comparison with its result checks the order of the answer
// as well as its members. An element must have an "id" that holds text; the helper does not test
// for it.
V idsOf(const base::JsonValue& list) {
  V out;
  for (const auto& e : list.as_array()) out.emplace_back(e.at("id").as_string());
  return out;
}

// --- the related view ---

class RelatedRoutesTest : public testing::AccessTest {
 protected:
  // The base SetUp has to run first: the lines after it take the raw pointer from store_ for both
  // the access control and the routes.
  void SetUp() override {
    AccessTest::SetUp();
    access_ = std::make_unique<AccessControl>(store_.get(), hook_);
    routes_ = std::make_unique<RelatedRoutes>(
        RelatedRoutes::Services{.store = store_.get(), .access = access_.get()});
  }
  // Stores an entity under an id the test chooses, with no mode and no library. ASSERT_TRUE
  // returns only from this helper, so after a failed write the test body still goes on.
  void entity(const std::string& id, const std::string& type, const std::string& name) {
    core::Entity e{.id = id, .type = type, .canonicalName = name};
    auto made = store_->catalog().UpsertEntity(e);
    ASSERT_TRUE(made) << made.error().message();
  }
  // The direction matters: from lists to as outgoing, and to lists from as incoming. Both entities
  // are stored before this is called.
  void relate(const std::string& from, const std::string& to, const std::string& type) {
    auto made = store_->catalog().UpsertRelationship(
        core::Relationship{.fromEntityId = from, .toEntityId = to, .relType = type});
    ASSERT_TRUE(made) << made.error().message();
  }
  // The view through the entity-view gate, as the route table binds it.
  ResponseRecorder related(Request r, const std::string& id) {
    // No router runs here, so the {id} that it would take from the URL is set by hand. The path in
    // the request is only decoration for the handler.
    r.pathValues["id"] = id;
    ResponseRecorder w;
    // The gate returns a callable that is run at once on the recorder. A refusal by the gate and
    // an answer of getRelated therefore both end up in w and are read the same way.
    access_->gateEntityView([this](ResponseWriter& w, Request& r) { routes_->getRelated(w, r); })(
        w, r);
    return w;
  }

  // Declared before access_, which is built from it. Members are destroyed in reverse order, so
  // the hook outlives the access control, and the access control outlives the routes.
  std::function<void()> hook_ = [] {};
  std::unique_ptr<AccessControl> access_;
  std::unique_ptr<RelatedRoutes> routes_;
};

// "ep" stands in the middle of the graph: two relations leave it and one arrives, so each list has
// its own expected members and a swap of the two would show.
TEST_F(RelatedRoutesTest, DirectionAndTypeChooseTheLists) {
  entity("ep", "tv.episode", "Pilot");
  entity("season", "tv.season", "Season 1");
  entity("show", "tv.show", "Show");
  entity("guest", "people.person", "Guest");
  relate("ep", "season", "tv.in_season");
  relate("ep", "show", "tv.in_show");
  relate("guest", "ep", "tv.guest_in");
  struct Case {
    std::string query;
    V outgoing;
    V incoming;
  };
  // A direction that is neither "in" nor "out" reads as no filter, so "sideways" gives the same
  // lists as the empty query. The type filter works on both lists: tv.in_season keeps the season
  // and drops the show and also the incoming guest. With dir=in the outgoing list is still present
  // in the answer, but empty.
  const std::vector<Case> cases = {
      {"", {"season", "show"}, {"guest"}},    {"?dir=in", {}, {"guest"}},
      {"?dir=out", {"season", "show"}, {}},   {"?dir=sideways", {"season", "show"}, {"guest"}},
      {"?type=tv.in_season", {"season"}, {}}, {"?type=tv.guest_in&dir=in", {}, {"guest"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto w = related(console("GET", "/api/entities/ep/related" + c.query), "ep");
    ASSERT_EQ(w.code(), 200) << w.body();
    auto v = json(w);
    EXPECT_EQ(v.at("entity").at("id"), "ep");
    EXPECT_EQ(idsOf(v.at("outgoing")), c.outgoing);
    EXPECT_EQ(idsOf(v.at("incoming")), c.incoming);
  }
  // An entity that does not exist gives 404 through the gate and the handler together, and not 200
  // with two empty lists.
  auto unknown = related(console("GET", "/api/entities/ghost/related"), "ghost");
  EXPECT_EQ(unknown.code(), 404);
  EXPECT_EQ(errorOf(unknown), "not found");
}

// The cartoon has a neighbour in each library on the outgoing side and only a film on the incoming
// side. The member must lose film-1 from the first list and film-2 from the second, while the
// console request on the same entity sees them all.
TEST_F(RelatedRoutesTest, MemberSeesOnlyNeighboursInTheirLibraries) {
  addLibrary("films");
  addLibrary("kids");
  addEntity("cartoon", "kids");
  addEntity("cartoon-2", "kids");
  addEntity("film-1", "films");
  addEntity("film-2", "films");
  relate("cartoon", "film-1", "movies.related");
  relate("cartoon", "cartoon-2", "movies.related");
  relate("film-2", "cartoon", "movies.related");
  addUser("kid");
  setGrants("kid", {grant("kids", true)});

  auto member = related(account("GET", "/x", "kid"), "cartoon");
  ASSERT_EQ(member.code(), 200) << member.body();
  EXPECT_EQ(idsOf(json(member).at("outgoing")), (V{"cartoon-2"}));
  EXPECT_EQ(idsOf(json(member).at("incoming")), V{});
  auto owner = related(console("GET", "/x"), "cartoon");
  // film-1 was related before cartoon-2, yet it comes second here. The view has an order of its
  // own, not the order in which relations were stored.
  EXPECT_EQ(idsOf(json(owner).at("outgoing")), (V{"cartoon-2", "film-1"}));
  EXPECT_EQ(idsOf(json(owner).at("incoming")), (V{"film-2"}));
  // The gate keeps the member away from an entity outside their libraries.
  EXPECT_EQ(related(account("GET", "/x", "kid"), "film-1").code(), 403);
}

// --- the unmatched files ---

struct DiagEvent {
  // One call of the recordDiagEvent callback, kept so that a test can check which events a route
  // raised, and in what order.
  std::string kind;
  bool urgent;
  base::JsonObject fields;
};

// Runs the unmatched routes over two libraries. "music" has a real folder in the temporary
// directory, so deletion can be tested on real files; "films" points at a folder that need not
// exist and holds no rows. Tests add catalogue rows and disk files separately, so the two can be
// made to disagree, and events_ collects what the routes report.
class UnmatchedRoutesTest : public testing::AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    music_ = dir_.path() / "music";
    // A sibling of the music folder: it exists on the same disk, but belongs to no folder of a
    // library. Rows and links that point here test the confinement.
    outside_ = dir_.path() / "outside";
    fs::create_directories(music_);
    fs::create_directories(outside_);
    core::Library lib{.id = "music", .name = "Music", .modeId = "music", .type = "music"};
    lib.folders.push_back(core::LibraryFolder{.uri = storage::FileURI(music_.string())});
    ASSERT_TRUE(store_->libraries().CreateLibrary(bg, lib));
    core::Library films{.id = "films", .name = "Films", .modeId = "movies", .type = "movies"};
    films.folders.push_back(core::LibraryFolder{.uri = "file:///nonexistent/films"});
    ASSERT_TRUE(store_->libraries().CreateLibrary(bg, films));
    routes_ = std::make_unique<UnmatchedRoutes>(UnmatchedRoutes::Services{
        .store = store_.get(),
        .recordDiagEvent = [this](std::string_view kind, bool urgent, base::JsonObject fields) {
          events_.push_back({std::string(kind), urgent, std::move(fields)});
        }});
  }

  // A catalogue row for the file at path (any location), answering its id.
  std::string fileRow(const std::string& uri, const std::string& path, int64_t size,
                      const std::string& library = "music") {
    core::File f{.libraryId = library, .uri = uri, .path = path, .size = size};
    // substr(1) drops the dot, so "/m/a.flac" is stored as "flac". A path without an extension
    // would give an empty string here, and substr(1) then throws std::out_of_range; give test
    // files an extension.
    f.extension = fs::path(path).extension().string().substr(1);
    auto id = store_->catalog().UpsertFile(f);
    EXPECT_TRUE(id) << id.error().message();
    // ASSERT macros cannot be used in a function that returns a value, so a failed write is
    // recorded by EXPECT_TRUE and answered as an empty id.
    return id ? *id : "";
  }
  // Writes only the catalogue row. The size is what the catalogue believes: the file may be
  // missing or have another length, and the deletion cases are built on that difference.
  std::string localRow(const fs::path& p, int64_t size) {
    return fileRow(storage::FileURI(p.string()), p.string(), size);
  }
  static void writeFile(const fs::path& p, std::string_view bytes) {
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before the caller looks at its size.
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static void emptyFile(const fs::path& p) {
    // truncate works only on a file that exists, so one byte is written first and then cut away.
    writeFile(p, "x");
    ASSERT_EQ(::truncate(p.c_str(), 0), 0);  // as `truncate -s 0` leaves it
  }
  bool rowExists(const std::string& id) { return bool(store_->libraries().FileByID(bg, id)); }

  // Deleting and placing through the console gate the route table puts in
  // front of them.
  ResponseRecorder deleteBroken(Request r) {
    ResponseRecorder w;
    // The refusal text is an argument of this call, not of the handler. The 403 cases compare with
    // the same words, so the two must change together. When the gate refuses,
    // deleteBrokenUnmatched is not run.
    consoleOnly([this](ResponseWriter& w, Request& r) { routes_->deleteBrokenUnmatched(w, r); },
                "deleting files is restricted to the local console")(w, r);
    return w;
  }
  ResponseRecorder assign(Request r, const std::string& fileId) {
    // Passed on untouched, so a test can send a blank id or one with spaces around it and see how
    // the handler trims it.
    r.pathValues["fileId"] = fileId;
    ResponseRecorder w;
    consoleOnly([this](ResponseWriter& w, Request& r) { routes_->assignUnmatched(w, r); },
                "manual matching is restricted to the local console")(w, r);
    return w;
  }
  ResponseRecorder list(Request r, const std::string& libraryId = "") {
    ResponseRecorder w;
    // An empty id selects the route over all libraries; any other value goes to the route for one
    // library. Unlike deleting and placing, neither call goes through the console gate here.
    if (libraryId.empty()) {
      routes_->unmatchedAll(w, r);
    } else {
      r.pathValues["id"] = libraryId;
      routes_->unmatchedForLibrary(w, r);
    }
    return w;
  }
  // Joins the ids by hand: {"a","b"} becomes {"fileIds":["a","b"]}, and no ids gives an empty
  // list. Nothing is escaped, so an id must not contain a quote or a backslash.
  static std::string idsBody(const V& ids) {
    std::string body = R"({"fileIds":[)";
    for (size_t i = 0; i < ids.size(); ++i) body += (i ? ",\"" : "\"") + ids[i] + "\"";
    return body + "]}";
  }

  fs::path music_;
  fs::path outside_;
  // The callback inside routes_ appends to this vector. It is declared before routes_ so that it
  // is destroyed after it.
  std::vector<DiagEvent> events_;
  std::unique_ptr<UnmatchedRoutes> routes_;
};

// Sends one batch in which each file meets a different check. A row is given up only if the file
// it names is a regular, empty file under a folder of its library, or is already gone, and nothing
// is linked to the row. The test then compares the answer, the rows, the disk and the events with
// each other.
TEST_F(UnmatchedRoutesTest, DeleteBrokenRemovesOnlyEmptyConfinedRegularFiles) {
  const fs::path empty = music_ / "empty.flac";
  emptyFile(empty);
  const fs::path grown = music_ / "grown.flac";
  writeFile(grown, "12345");
  const fs::path outsideEmpty = outside_ / "target.flac";
  emptyFile(outsideEmpty);
  // The link lies inside the library but leads to an empty file outside it. Following it would
  // empty a folder the library does not own.
  const fs::path linkOut = music_ / "link-out.flac";
  fs::create_symlink(outsideEmpty, linkOut);
  const fs::path insideEmpty = music_ / "inside-target.flac";
  emptyFile(insideEmpty);
  // Here the target is inside the library and empty as well. The skip must therefore come from the
  // link itself, not from where it leads.
  const fs::path linkIn = music_ / "link-in.flac";
  fs::create_symlink(insideEmpty, linkIn);
  // A directory with the name of a music file: neither the name nor the recorded size shows what
  // it is, only a look at the disk does.
  const fs::path folder = music_ / "folder.flac";
  fs::create_directories(folder);
  const fs::path linkedEmpty = music_ / "linked.flac";
  emptyFile(linkedEmpty);

  // Except for full.flac, every row below records zero bytes. No file is made for gone.flac or
  // full.flac: the first tests an absent file, the second is decided by its recorded size of 10.
  // grown.flac has a row of 0 but five bytes on disk.
  const std::string idEmpty = localRow(empty, 0);
  const std::string idGone = localRow(music_ / "gone.flac", 0);
  const std::string idFull = localRow(music_ / "full.flac", 10);
  const std::string idGrown = localRow(grown, 0);
  const std::string idSMB = fileRow("smb://nas/share/a.flac", "smb://nas/share/a.flac", 0);
  // The URI names a host, so it is a file on another machine although its scheme is "file".
  const std::string idHost = fileRow("file://nas/music/b.flac", "//nas/music/b.flac", 0);
  const std::string idLinkOut = localRow(linkOut, 0);
  const std::string idLinkIn = localRow(linkIn, 0);
  const std::string idOutside = localRow(outsideEmpty, 0);
  const std::string idFolder = localRow(folder, 0);
  const std::string idLinked = localRow(linkedEmpty, 0);
  core::Entity track{.type = "music.track", .canonicalName = "Linked", .modeId = "music"};
  auto trackId = store_->catalog().UpsertEntity(track);
  ASSERT_TRUE(trackId);
  // LinkFileEntity returns an error value that is true on failure, hence ASSERT_FALSE. From here
  // on the row has an entity, which must keep it from being removed.
  ASSERT_FALSE(store_->catalog().LinkFileEntity(idLinked, *trackId, ""));

  struct Case {
    std::string id;
    std::string status;
    std::string reason;
    bool rowStays;
  };
  // The order is part of the test, because the ids go out in this order and the second idEmpty is
  // reached after the first has removed the row. A file already missing from disk counts as
  // "deleted": what is left to remove is its row.
  const std::vector<Case> cases = {
      {idEmpty, "deleted", "", false},
      // Processed again: the row has gone.
      {idEmpty, "skipped", "file not found", false},
      {idGone, "deleted", "", false},
      {idFull, "skipped", "file is not zero bytes in the library", true},
      {idGrown, "skipped", "file is no longer zero bytes on disk", true},
      {idSMB, "skipped", "file is not on a mounted path; delete it at the source", true},
      {idHost, "skipped", "file is not on a mounted path; delete it at the source", true},
      {idLinkOut, "skipped", "file is a symbolic link; delete it at the source", true},
      {idLinkIn, "skipped", "file is a symbolic link; delete it at the source", true},
      {idOutside, "skipped", "file is not under a folder of its library", true},
      {idFolder, "skipped", "file is not a regular file", true},
      // Gone from disk, but a link arrived: the row stays for a rescan.
      {idLinked, "skipped", "row changed while deleting; rescan and retry", true},
      {"no-such-file", "skipped", "file not found", false},
  };
  V ids;
  for (const Case& c : cases) ids.push_back(c.id);
  auto w = deleteBroken(console("POST", "/api/unmatched/delete-broken", idsBody(ids)));
  ASSERT_EQ(w.code(), 200) << w.body();
  const auto answer = json(w);
  const auto& results = answer.at("results").as_array();
  // One result for each id sent, a repeated id included. The loop below relies on this to match
  // results and cases by index.
  ASSERT_EQ(results.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::to_string(i) + " " + c.reason);
    const auto& got = results[i].as_object();
    EXPECT_EQ(text(got.at("fileId")), c.id);
    EXPECT_EQ(text(got.at("status")), c.status);
    // A missing "reason" reads as the empty string, which is what the cases hold for a deleted
    // file.
    EXPECT_EQ(got.contains("reason") ? std::string(got.at("reason").as_string()) : "", c.reason);
    // The path comes from the catalogue row, so it is absent exactly where no row was found: for
    // the repeated id and for the unknown one.
    EXPECT_EQ(got.contains("path"), c.reason != "file not found");
    // Read after the whole batch has run, so both entries for idEmpty expect no row.
    EXPECT_EQ(rowExists(c.id), c.rowStays);
  }
  // symlink_status looks at the name itself and does not follow links. Plain fs::exists would
  // report on the target, and a deleted link or a dangling one could not be told apart.
  EXPECT_FALSE(fs::exists(fs::symlink_status(empty)));
  // The linked file was answered as "skipped", but it has left the disk; only its row was kept.
  EXPECT_FALSE(fs::exists(fs::symlink_status(linkedEmpty)));
  for (const fs::path& kept : {grown, linkOut, outsideEmpty, linkIn, insideEmpty, folder}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
  }
  // Two events for the two "deleted" results, idEmpty and idGone, in batch order. The linked file
  // raises none, although it was removed from disk.
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].kind, "unmatched_broken_deleted");
  EXPECT_FALSE(events_[0].urgent);
  EXPECT_EQ(text(events_[0].fields.at("file")), idEmpty);
  EXPECT_EQ(text(events_[0].fields.at("path")), empty.string());
}

TEST_F(UnmatchedRoutesTest, DeleteBrokenRefusals) {
  // Zero bytes and no file on disk: an accepted request would remove this row, as it does for
  // gone.flac in the test above. Its survival at the end shows that each refusal came before any
  // deletion.
  const std::string id = localRow(music_ / "a.flac", 0);
  // The same id 201 times. The limit counts the ids as sent, so repeating one does not bring the
  // request under it.
  V many(201, id);
  Request pairedOwner = testing::MakeRequest("POST", "/x", idsBody({id}));
  // The session belongs to the owner, yet the request is refused: what counts is that it comes
  // from the console, not whose session it is.
  pairedOwner.ctx = WithSession(pairedOwner.ctx, auth::Session{.id = "s-tab", .userId = "owner"});
  struct Case {
    std::string name;
    Request r;
    int status;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"paired device", std::move(pairedOwner), 403,
                   "deleting files is restricted to the local console"});
  cases.push_back({"account", account("POST", "/x", "owner", "acct-1", idsBody({id})), 403,
                   "deleting files is restricted to the local console"});
  cases.push_back(
      {"201 ids", console("POST", "/x", idsBody(many)), 400, "fileIds must contain 1-200 ids"});
  cases.push_back({"no ids", console("POST", "/x", R"({"fileIds":[]})"), 400,
                   "fileIds must contain 1-200 ids"});
  cases.push_back(
      {"no member", console("POST", "/x", "{}"), 400, "fileIds must contain 1-200 ids"});
  cases.push_back(
      {"cut body", console("POST", "/x", R"({"fileIds":[)"), 400, "unexpected end of input"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is moved out of the case, so a case can be run only once.
    auto w = deleteBroken(std::move(c.r));
    EXPECT_EQ(w.code(), c.status) << w.body();
    EXPECT_EQ(errorOf(w), c.error);
  }
  EXPECT_TRUE(rowExists(id));
  // Two hundred is within the limit.
  V most(200, "no-such-file");
  // Unknown ids do not fail the request. Each is skipped in its own result and the answer is still
  // 200.
  EXPECT_EQ(deleteBroken(console("POST", "/x", idsBody(most))).code(), 200);
}

// 205 files are just more than the 200 items given by default, so the total and the length of the
// list can be told apart.
TEST_F(UnmatchedRoutesTest, ListCountsEverythingAndLimitsItems) {
  for (int i = 0; i < 205; ++i) {
    char name[32];
    // Names run backwards: the first row stored is 204.flac and the last is 000.flac. A list in
    // order of insertion would start at the wrong end.
    std::snprintf(name, sizeof name, "%03d.flac", 204 - i);
    localRow(music_ / name, 100 + i);
  }
  struct Case {
    std::string limit;
    size_t items;
  };
  // Zero, a sign, trailing letters and a number too large to hold all fall back to 200. So does
  // 5000: it is not cut down to a maximum, since 1000 is accepted and a cut to that would show all
  // 205 items. Leading zeros are allowed and 005 means 5.
  for (const Case& c : std::vector<Case>{{"", 200},
                                         {"?limit=5", 5},
                                         {"?limit=005", 5},
                                         {"?limit=0", 200},
                                         {"?limit=5000", 200},
                                         {"?limit=5x", 200},
                                         {"?limit=-5", 200},
                                         {"?limit=99999999999999999999999", 200},
                                         {"?limit=1000", 205}}) {
    SCOPED_TRACE(c.limit);
    auto w = list(console("GET", "/api/unmatched" + c.limit));
    ASSERT_EQ(w.code(), 200) << w.body();
    // The count is the full total whatever the limit is; a client can see from it that items were
    // left out.
    EXPECT_EQ(json(w).at("count"), 205);
    EXPECT_EQ(json(w).at("items").as_array().size(), c.items);
  }
  auto five = json(list(console("GET", "/api/unmatched?limit=5")));
  const auto& first = five.at("items").as_array()[0].as_object();
  // Stored last but listed first, so the list is ordered by path, and the limit is applied after
  // the ordering.
  EXPECT_EQ(text(first.at("path")), (music_ / "000.flac").string());
  EXPECT_EQ(first.at("reason"), "stale_unlinked_music_file");
  EXPECT_EQ(first.at("libraryName"), "Music");

  auto films = list(console("GET", "/x?limit=5"), "films");
  ASSERT_EQ(films.code(), 200);
  // The whole body is compared, so an empty list must be written as [] and not as null or left
  // out.
  EXPECT_EQ(films.body(), "{\"count\":0,\"items\":[]}\n");
  // An unknown library gets the same body as a library without unmatched files, not an error.
  EXPECT_EQ(list(console("GET", "/x"), "no-such-library").body(), "{\"count\":0,\"items\":[]}\n");
}

// A file whose tags are still to be read is not unmatched: it needs review
// only once its metadata job has finished without placing it.
TEST_F(UnmatchedRoutesTest, FilesWaitingForTheirMetadataJobAreNotCounted) {
  const std::string waiting = localRow(music_ / "waiting.flac", 10);
  const std::string loose = localRow(music_ / "loose.flac", 10);
  // Only waiting.flac gets a job. loose.flac has none and so is listed from the start, which shows
  // that the list is not merely empty while jobs exist.
  core::ScanAnalysisRequest job{.modeId = "music", .reason = "embedded_tags", .fileId = waiting};
  ASSERT_FALSE(store_->fileQueues().EnqueueMetadataJobs(bg, {job}));
  // Returns the count with the ids, so each step checks that the total and the items leave out the
  // same files.
  auto listed = [&] {
    auto w = list(console("GET", "/api/unmatched"));
    EXPECT_EQ(w.code(), 200) << w.body();
    auto v = json(w);
    return std::make_pair(v.at("count").as_int64(), idsOf(v.at("items")));
  };
  EXPECT_EQ(listed(), std::make_pair(int64_t{1}, V{loose})) << "pending";
  auto claimed = store_->fileQueues().ClaimMetadataJobExcludingModes(bg, {});
  // Two tests in one: the claim raised no error, and it did return a job. Without the second,
  // (*claimed)->id below would read an empty value.
  ASSERT_TRUE(claimed && *claimed) << "the job is claimed";
  EXPECT_EQ(listed(), std::make_pair(int64_t{1}, V{loose})) << "running";
  // Completes the job under the id that was claimed, without linking the file to any entity.
  ASSERT_FALSE(store_->fileQueues().CompleteMetadataJobAndEnsureAnalysis(bg, (*claimed)->id, {}));
  // Finished without a link: now it needs review, in path order.
  EXPECT_EQ(listed(), std::make_pair(int64_t{2}, (V{loose, waiting}))) << "completed";
}

// Runs the refusals first and checks that they left no trace, then places both files, one by
// entity id and one by type and name.
TEST_F(UnmatchedRoutesTest, AssignPlacesTheFileOrRefuses) {
  const std::string song = localRow(music_ / "song.flac", 100);
  const std::string other = localRow(music_ / "other.flac", 100);
  core::Entity film{
      .id = "film", .type = "movies.movie", .canonicalName = "Film", .modeId = "movies"};
  ASSERT_TRUE(store_->catalog().UpsertEntity(film));
  core::Entity known{
      .id = "known", .type = "music.track", .canonicalName = "Known", .modeId = "music"};
  ASSERT_TRUE(store_->catalog().UpsertEntity(known));
  Request pairedOwner = testing::MakeRequest("POST", "/x", R"({"entityId":"known"})");
  pairedOwner.ctx = WithSession(pairedOwner.ctx, auth::Session{.id = "s-tab", .userId = "owner"});

  struct Case {
    std::string name;
    Request r;
    std::string fileId;
    int status;
    std::string error;
  };
  std::vector<Case> cases;
  // Wraps the body in a console request, so these cases pass the gate and reach the handler's own
  // checks. The paired device is added separately because it must not come from the console.
  auto add = [&](std::string name, std::string body, std::string fileId, int status,
                 std::string error) {
    cases.push_back({std::move(name), console("POST", "/x", std::move(body)), std::move(fileId),
                     status, std::move(error)});
  };
  cases.push_back({"paired owner device", std::move(pairedOwner), song, 403,
                   "manual matching is restricted to the local console"});
  add("cut body", R"({"entityId":)", song, 400, "unexpected end of input");
  add("blank file id", R"({"entityId":"known"})", "  ", 400, "missing file id");
  add("unknown file", R"({"entityId":"known"})", "ghost-file", 404, "file not found");
  add("create without name", R"({"create":{"type":"music.track","canonicalName":"  "}})", song, 400,
      "create.type and create.canonicalName are required");
  add("neither", R"({"role":"primary"})", song, 400, "entityId or create is required");
  add("unknown entity", R"({"entityId":"ghost"})", song, 404, "entity not found");
  // The file and the entity both exist; only their modes differ, music against movies.
  add("music file to a film", R"({"entityId":"film"})", song, 400,
      "entity belongs to a different library mode than the file");
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = assign(std::move(c.r), c.fileId);
    EXPECT_EQ(w.code(), c.status) << w.body();
    EXPECT_EQ(errorOf(w), c.error);
  }
  // Both files are still unmatched and no event was raised, so a refused request neither links a
  // file nor reports anything.
  auto unmatched = json(list(console("GET", "/api/unmatched")));
  EXPECT_EQ(unmatched.at("count"), 2);
  EXPECT_TRUE(events_.empty());

  // An entity id wins over create; create of an existing type and name
  // links that entity.
  auto byId = assign(console("POST", "/x",
                             R"({"entityId":" known ","role":"primary",)"
                             R"("create":{"type":"music.track","canonicalName":"Never"}})"),
                     " " + song + " ");
  ASSERT_EQ(byId.code(), 200) << byId.body();
  // The ids were sent with spaces around them and come back without, so they are trimmed before
  // the lookup and in the answer.
  EXPECT_EQ(byId.body(), "{\"fileId\":\"" + song + "\",\"entityId\":\"known\",\"matched\":true}\n");
  auto byName = assign(console("POST", "/x",
                               R"({"create":{"type":" music.track ","canonicalName":" Known ",)"
                               R"("modeId":"movies","attrs":{"rating":5}},)"
                               R"("externalIds":[{"provider":"musicbrainz","externalId":"r1",)"
                               R"("entityId":"film"}]})"),
                       other);
  // The create block asks for mode "movies", which would not suit a music file. It succeeds
  // because the type and name, once trimmed, match the stored track "Known", and that entity is
  // used with its own mode.
  ASSERT_EQ(byName.code(), 200) << byName.body();
  EXPECT_EQ(json(byName).at("entityId"), "known");
  auto ids = store_->catalog().ExternalIDsFor(bg, "known");
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ((*ids)[0].externalId, "r1");
  // The external id named "film" as its entity, but it was stored on the entity the file was
  // linked to. The entityId inside such an item is ignored.
  EXPECT_TRUE(store_->catalog().ExternalIDsFor(bg, "film")->empty());
  EXPECT_EQ(json(list(console("GET", "/api/unmatched"))).at("count"), 0);

  // One event for each placement, in order; the refusals before them added none.
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].kind, "unmatched_assigned");
  EXPECT_EQ(text(events_[0].fields.at("file")), song);
  EXPECT_EQ(events_[0].fields.at("entity"), "known");
  EXPECT_EQ(text(events_[0].fields.at("path")), (music_ / "song.flac").string());
}

}  // namespace routes_unmatched
}  // namespace
}  // namespace orvane::server
