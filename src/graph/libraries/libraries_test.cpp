// Libraries and folders on a real catalogue: the defaults the store fills,
// the reconciliation of the folder list on update, the files marked missing
// when a folder goes, the cascade of a delete and the per-folder reads.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "graph/browse_index_test_fixture.h"
#include "graph/libraries/libraries.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;

// Takes the URI first because most tests set nothing else. The library id, availability and
// last-seen time stay at their defaults, so what a test later reads in them was filled in by the
// store. An empty kind is stored as "local" and an empty id is replaced by a generated one.
core::LibraryFolder folder(std::string uri, std::string kind = "", std::string id = "") {
  core::LibraryFolder f;
  f.id = std::move(id);
  f.uri = std::move(uri);
  f.kind = std::move(kind);
  return f;
}

// Matches the form of a generated id: exactly 32 lowercase hex digits. Uppercase letters or
// hyphens fail, and so do the hand-written ids of these tests, such as "given-folder" or "x1", so
// a match shows that the store made the id itself.
bool isID(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Libraries are created through the store, while file rows are written with plain SQL, so a test
// can give a file any status or library. The expected values count on the fixture's catalogue
// already holding two libraries, "Films" and "Music", without folders.
class LibrariesTest : public BrowseIndexFixture {
 protected:
  // A fatal ASSERT needs a void function, so a failed create is recorded with EXPECT and an empty
  // library is returned in place of the result.
  core::Library create(core::Library lib) {
    auto res = store().libraries().CreateLibrary(ctx(), std::move(lib));
    EXPECT_TRUE(res) << res.error().message();
    return res ? *res : core::Library{};
  }
  // The folders come back in the order of the given URIs, so a caller can take folders[0].id as
  // the id of the first URI.
  core::Library createWith(const std::vector<std::string>& uris) {
    core::Library lib;
    lib.name = "Shows";
    lib.modeId = "tv";
    lib.type = "tv";
    for (const auto& u : uris) lib.folders.push_back(folder(u));
    return create(lib);
  }
  // The URI doubles as the path. The library is passed by id and need not be the one the test
  // created, which lets tests place a file of "lib1" under another library's folder.
  void fileAt(const std::string& id, const std::string& library, const std::string& uri,
              const std::string& status = "scanned") {
    exec("INSERT INTO files(id,library_id,uri,path,scan_status) VALUES(?,?,?,?,?)",
         {id, library, uri, uri, status});
  }
  std::string status(const std::string& fileId) {
    return one("SELECT scan_status FROM files WHERE id=?", {fileId});
  }
};

// The first folder gives only its URI and the second gives nearly everything, so one call shows
// both which fields are filled in and which given values survive.
TEST_F(LibrariesTest, CreateFillsDefaults) {
  core::Library lib;
  lib.name = "Shows";
  lib.modeId = "tv";
  lib.type = "tv";
  lib.folders = {folder("file:///tv"), folder("smb://nas/tv", "smb", "given-folder")};
  // A foreign library id on a folder must not be stored: the row query below expects both folders
  // to belong to the new library.
  lib.folders[1].libraryId = "someone-else";
  lib.folders[1].availability = "available";

  core::Library got = create(lib);
  EXPECT_TRUE(isID(got.id)) << got.id;
  EXPECT_EQ(got.visibility, "visible");
  EXPECT_EQ(got.createdAt, got.updatedAt);
  EXPECT_FALSE(got.createdAt.IsZero());
  ASSERT_EQ(got.folders.size(), 2u);
  EXPECT_TRUE(isID(got.folders[0].id));
  EXPECT_EQ(got.folders[1].id, "given-folder");

  // The library id is generated, so the query compares it and yields 1 instead of printing it. The
  // first argument binds to that comparison, the second to the WHERE clause. Columns are joined
  // with "|" and a null reads as NULL.
  EXPECT_EQ(rows("SELECT uri,library_id=?,kind,availability,last_seen FROM library_folders "
                 "WHERE library_id=? ORDER BY uri",
                 {got.id, got.id}),
            (std::vector<std::string>{"file:///tv|1|local|unknown|NULL",
                                      "smb://nas/tv|1|smb|available|NULL"}));
  EXPECT_EQ(one("SELECT name,mode_id,library_type,visibility,created_at=updated_at FROM "
                "libraries WHERE id=?",
                {got.id}),
            "Shows|tv|tv|visible|1");

  auto back = store().libraries().GetLibrary(ctx(), got.id);
  ASSERT_TRUE(back) << back.error().message();
  // The result has two layers: the outer one tells whether the read worked, the inner one whether
  // the library exists.
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ((*back)->folders.size(), 2u);
  // Compared in whole seconds, so a fraction of a second lost in storage would not matter.
  EXPECT_EQ((*back)->createdAt.Unix(), got.createdAt.Unix());
}

TEST_F(LibrariesTest, CreateKeepsGivenIDAndFailureLeavesNothing) {
  core::Library lib;
  lib.id = "mylib";
  lib.name = "A";
  lib.modeId = "music";
  lib.folders = {folder("file:///a", "", "dup"), folder("file:///b", "", "dup")};
  // The second folder repeats the first one's id: the insert fails and the
  // whole call is rolled back.
  auto res = store().libraries().CreateLibrary(ctx(), lib);
  ASSERT_FALSE(res);
  EXPECT_EQ(one("SELECT COUNT(*) FROM libraries WHERE id='mylib'"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM library_folders WHERE library_id='mylib'"), "0");

  // With the repeated id cleared, the store generates one for the second folder. The library id
  // "mylib" is used again, so this call also shows that the failed one left nothing in its way.
  lib.folders[1].id = "";
  core::Library got = create(lib);
  EXPECT_EQ(got.id, "mylib");
  EXPECT_EQ(one("SELECT COUNT(*) FROM library_folders WHERE library_id='mylib'"), "2");
}

// Folders are matched by URI, not by id. A folder whose URI is still listed keeps its row with id,
// kind, availability and last-seen time; one no longer listed is removed; a new URI gets a new
// row.
TEST_F(LibrariesTest, UpdateReconcilesFolders) {
  core::Library lib = createWith({"file:///tv", "file:///old"});
  const std::string tvID = lib.folders[0].id;
  // The call returns an error that is true on failure, hence ASSERT_FALSE for success. It gives
  // the folder a state that a delete and fresh insert would lose, so the checks below can tell a
  // kept row from a replaced one.
  ASSERT_FALSE(store().libraries().SetLibraryFolderAvailability(ctx(), tvID, "available",
                                                                base::Time::FromUnix(1700000000)));

  core::Library upd;
  upd.id = lib.id;
  upd.name = "Renamed";
  upd.visibility = "hidden";
  upd.modeId = "movies";  // never changes
  upd.type = "movies";
  upd.createdAt = base::Time::FromUnix(1);
  upd.folders = {folder("file:///tv", "smb", "ignored"), folder(""),
                 folder("file:///new", "", "x1"), folder("file:///tv"), folder("file:///new")};
  auto res = store().libraries().UpdateLibrary(ctx(), upd);
  ASSERT_TRUE(res) << res.error().message();

  EXPECT_EQ(res->modeId, "tv");
  EXPECT_EQ(res->type, "tv");
  EXPECT_EQ(res->createdAt.Unix(), lib.createdAt.Unix());
  ASSERT_EQ(res->folders.size(), 2u);
  const core::LibraryFolder& tv = res->folders[0];
  EXPECT_EQ(tv.id, tvID);
  EXPECT_EQ(tv.kind, "local");
  EXPECT_EQ(tv.availability, "available");
  ASSERT_TRUE(tv.lastSeen.has_value());
  EXPECT_EQ(tv.lastSeen->Unix(), 1700000000);
  const core::LibraryFolder& added = res->folders[1];
  EXPECT_EQ(added.uri, "file:///new");
  // An id given for a new folder is not taken over on update, unlike on create.
  EXPECT_NE(added.id, "x1");
  EXPECT_TRUE(isID(added.id));
  EXPECT_EQ(added.libraryId, lib.id);

  EXPECT_EQ(rows("SELECT uri,kind,availability FROM library_folders WHERE library_id=? "
                 "ORDER BY uri",
                 {lib.id}),
            (std::vector<std::string>{"file:///new|local|unknown", "file:///tv|local|available"}));
  EXPECT_EQ(one("SELECT name,visibility,mode_id,library_type FROM libraries WHERE id=?", {lib.id}),
            "Renamed|hidden|tv|tv");
}

TEST_F(LibrariesTest, UpdateMarksFilesOfRemovedFoldersMissing) {
  core::Library lib = createWith({"file:///m", "file:///m/sub", "file:///other"});
  fileAt("f-root", lib.id, "file:///m");
  fileAt("f-below", lib.id, "file:///m/a.mkv");
  fileAt("f-sub", lib.id, "file:///m/sub/b.mkv");
  fileAt("f-sibling", lib.id, "file:///music/c.mkv");
  fileAt("f-other", lib.id, "file:///other/d.mkv");
  // Lies under the dropped URI but belongs to another library, so it must stay untouched.
  fileAt("f-otherlib", "lib1", "file:///m/e.mkv");

  // Drop "file:///m" but keep its subfolder: everything under the dropped
  // URI is marked, also what the kept subfolder covers.
  core::Library upd;
  upd.id = lib.id;
  upd.name = lib.name;
  upd.folders = {folder("file:///m/sub"), folder("file:///other")};
  auto res = store().libraries().UpdateLibrary(ctx(), upd);
  ASSERT_TRUE(res) << res.error().message();

  const std::map<std::string, std::string> want = {
      {"f-root", "missing"},    {"f-below", "missing"}, {"f-sub", "missing"},
      {"f-sibling", "scanned"}, {"f-other", "scanned"}, {"f-otherlib", "scanned"},
  };
  for (const auto& [id, st] : want) {
    SCOPED_TRACE(id);
    EXPECT_EQ(status(id), st);
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM files"), "6");
}

// A missing library is reported in two ways: update and delete answer kErrNoRows, while a read
// succeeds with an empty optional.
TEST_F(LibrariesTest, UnknownLibraryIsNoRows) {
  core::Library upd;
  upd.id = "nope";
  upd.name = "x";
  auto res = store().libraries().UpdateLibrary(ctx(), upd);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), sql::kErrNoRows));
  EXPECT_TRUE(base::Is(store().libraries().DeleteLibrary(ctx(), "nope"), sql::kErrNoRows));

  auto got = store().libraries().GetLibrary(ctx(), "nope");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->has_value());
  // Still the two libraries of the fixture, so the update did not insert "nope".
  EXPECT_EQ(one("SELECT COUNT(*) FROM libraries"), "2");
}

TEST_F(LibrariesTest, DeleteCascadesButKeepsEntities) {
  core::Library lib = createWith({"file:///tv"});
  fileAt("f1", lib.id, "file:///tv/a.mkv");
  entity("e1", "tv.episode", "Pilot");
  link("f1", "e1");
  exec("INSERT INTO library_scan_state(library_id,status,requested_at) VALUES(?,'done','x')",
       {lib.id});

  ASSERT_FALSE(store().libraries().DeleteLibrary(ctx(), lib.id));
  for (const char* q : {"SELECT COUNT(*) FROM library_folders WHERE library_id=?",
                        "SELECT COUNT(*) FROM library_scan_state WHERE library_id=?",
                        "SELECT COUNT(*) FROM files WHERE library_id=?"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(one(q, {lib.id}), "0");
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM file_entities WHERE file_id='f1'"), "0");
  // The entity outlives its only file: the delete takes the link, not what it pointed to.
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE id='e1'"), "1");
}

TEST_F(LibrariesTest, ListOrdersByNameBytewise) {
  core::Library a = createWith({"file:///a"});
  exec("UPDATE libraries SET name='abc' WHERE id=?", {a.id});
  // A creation time that can't be parsed must not fail the whole list; it reads as the zero time,
  // as checked below.
  exec("UPDATE libraries SET created_at='garbage' WHERE id=?", {a.id});
  auto list = store().libraries().ListLibraries(ctx());
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (const auto& l : *list) names.push_back(l.name);
  // Uppercase letters sort before lowercase ones in byte order, so "abc" comes after "Music". An
  // order that ignores case would put it first.
  EXPECT_EQ(names, (std::vector<std::string>{"Films", "Music", "abc"}));
  EXPECT_TRUE(list->back().createdAt.IsZero());
  ASSERT_EQ(list->back().folders.size(), 1u);
  EXPECT_EQ(list->back().folders[0].uri, "file:///a");
}

TEST_F(LibrariesTest, FolderURIs) {
  core::Library a = createWith({"file:///a", "file:///b"});
  auto uris = store().libraries().FolderURIs(ctx(), a.id);
  ASSERT_TRUE(uris) << uris.error().message();
  EXPECT_EQ(uris->size(), 2u);
  // Gives the fixture's "lib1" a folder, so the read over all libraries finds 2 + 1 = 3 URIs.
  exec(
      "INSERT INTO library_folders(id,library_id,uri,kind) VALUES('x','lib1','file:///c','local')");
  auto all = store().libraries().AllFolderURIs(ctx());
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 3u);
  auto none = store().libraries().FolderURIs(ctx(), "nope");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(LibrariesTest, SetFolderAvailability) {
  core::Library lib = createWith({"file:///a"});
  const std::string id = lib.folders[0].id;
  auto read = [&] {
    return one("SELECT availability,last_seen FROM library_folders WHERE id=?", {id});
  };

  // A time in another zone is stored in UTC with whole seconds.
  base::Time t = base::Time::FromUnix(1700000000, 500000000).In(2 * 3600);
  ASSERT_FALSE(store().libraries().SetLibraryFolderAvailability(ctx(), id, "available", t));
  // The clock time in the given zone is 00:13:20 on the next day; the stored text shows the same
  // instant in UTC, with the half second dropped.
  EXPECT_EQ(read(), "available|2023-11-14T22:13:20Z");
  // Without a time the last-seen time stays; empty availability is "unknown".
  ASSERT_FALSE(store().libraries().SetLibraryFolderAvailability(ctx(), id, "", std::nullopt));
  EXPECT_EQ(read(), "unknown|2023-11-14T22:13:20Z");
  // An unknown folder is no error.
  EXPECT_FALSE(
      store().libraries().SetLibraryFolderAvailability(ctx(), "nope", "available", std::nullopt));

  // An unreadable last-seen time is treated as absent, and the library still loads.
  exec("UPDATE library_folders SET last_seen='not a time' WHERE id=?", {id});
  auto got = store().libraries().GetLibrary(ctx(), lib.id);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_FALSE((*got)->folders[0].lastSeen.has_value());
}

TEST_F(LibrariesTest, FolderFileCounts) {
  core::Library lib = createWith({"file:///m", "file:///m/sub", "file:///empty"});
  fileAt("f1", lib.id, "file:///m/a");
  fileAt("f2", lib.id, "file:///m/sub/b", "missing");
  fileAt("f3", lib.id, "file:///m/sub", "error");
  fileAt("f4", lib.id, "file:///mx/c");
  fileAt("f5", "lib1", "file:///m/d");

  auto counts = store().libraries().LibraryFolderFileCounts(ctx(), lib.id);
  ASSERT_TRUE(counts) << counts.error().message();
  std::map<std::string, int64_t> byURI;
  // The counts are keyed by folder id, and at() throws on an absent key, so a folder without files
  // must be present with 0.
  for (const auto& f : lib.folders) byURI[f.uri] = counts->at(f.id);
  EXPECT_EQ(byURI, (std::map<std::string, int64_t>{
                       {"file:///empty", 0}, {"file:///m", 3}, {"file:///m/sub", 2}}));

  auto none = store().libraries().LibraryFolderFileCounts(ctx(), "nope");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The newest modification time wins, and equal times go to the smaller id: "a" beats "b" although
// "b" was inserted first. A file without a time ranks behind those that have one, and when no file
// has one the smallest id decides, so "lib2" yields "x".
TEST_F(LibrariesTest, RecentFileURIPerLibrary) {
  auto add = [&](const std::string& id, const std::string& library, sql::Arg modified) {
    exec("INSERT INTO files(id,library_id,uri,path,modified_at) VALUES(?,?,?,?,?)",
         {id, library, "file:///" + id, "/" + id, modified});
  };
  add("b", "lib1", "2024-05-01T00:00:00Z");
  add("a", "lib1", "2024-05-01T00:00:00Z");
  add("c", "lib1", "2024-04-01T00:00:00Z");
  add("z", "lib1", sql::Arg());
  add("y", "lib2", sql::Arg());
  add("x", "lib2", sql::Arg());

  auto got = store().libraries().RecentFileURIPerLibrary(ctx());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got,
            (std::map<std::string, std::string>{{"lib1", "file:///a"}, {"lib2", "file:///x"}}));
}

}  // namespace
}  // namespace orvane::graph
