// The entity form of ScanWriter::RunInTask: the browse rows its marks
// refresh at the commit must be those the browse triggers write when the
// same change is made through the store's own write, triggers active.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "graph/catalog/catalog.h"
#include "graph/catalog/catalog_writer.h"
#include "graph/scan/scan_writer.h"
#include "graph/scan/scan_writers.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"

namespace orvane::graph {
namespace {

namespace fs = std::filesystem;
namespace sql = base::sqlite;
using base::Context;
using base::Error;

// Runs the same change down two write paths and compares the results: the catalogue's own upsert
// in one store, and a scan writer's task in another. Both stores come from one seeding helper, and
// a text dump of `hydrate_index` stands for the outcome, so two equal dumps mean equal browse
// rows. The other test covers the calls the writer must refuse, before a task has begun and after
// the commit. The fixture owns the opened stores until teardown; tests hold plain references to
// them.
class EntityTaskBrowseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvane-entitytask-" + base::NewID());
    fs::create_directories(dir_);
  }
  // Stores are closed and destroyed before their directory goes, since some platforms refuse to
  // delete a file that is still open.
  void TearDown() override {
    for (auto& s : stores_) (void)s->Close();
    stores_.clear();
    fs::remove_all(dir_);
  }

  // A catalogue with an artist's album of two tracks, each with a file.
  Store& seeded() {
    // A new file name per call gives independent databases, so a test can seed two. The row ids
    // below are fixed, which is what makes dumps of different stores comparable.
    auto s = OpenTestStore((dir_ / (base::NewID() + ".db")).string());
    EXPECT_TRUE(s) << s.error().message();
    stores_.push_back(std::move(*s));
    Store& st = *stores_.back();
    // The entities start with no year or duration in their attributes, so a case that sets one
    // makes a visible change.
    const char* kSeed[] = {
        "INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at) "
        "VALUES('lib','Music','music','music','t','t')",
        "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,"
        "updated_at) VALUES('artist','music.artist','Nina','Nina','music','{}','t','t'),"
        "('album','music.album','Blue','Blue','music','{}','t','t'),"
        "('t1','music.track','Song One','Song One','music',"
        "'{\"albumId\":\"album\",\"artistId\":\"artist\"}','t','t'),"
        "('t2','music.track','Song Two','Song Two','music',"
        "'{\"albumId\":\"album\",\"artistId\":\"artist\"}','t','t')",
        "INSERT INTO files(id,library_id,uri,path,size,extension,scan_status) VALUES"
        "('f1','lib','file:///m/1.flac','/m/1.flac',100,'flac','scanned'),"
        "('f2','lib','file:///m/2.flac','/m/2.flac',100,'flac','scanned')",
        "INSERT INTO file_entities(file_id,entity_id,role) VALUES('f1','t1',''),('f2','t2','')",
        "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,"
        "created_at) VALUES('r1','album','artist','music.by','album_artist','scan','t'),"
        "('r2','album','t1','music.has_track','','scan','t'),"
        "('r3','album','t2','music.has_track','','scan','t'),"
        "('r4','t1','album','music.on','','scan','t'),"
        "('r5','t2','album','music.on','','scan','t')",
    };
    for (const char* q : kSeed) {
      auto res = st.DB().Exec(Context::Background(), q);
      // EXPECT, not ASSERT: a fatal assertion returns void, which a function returning a reference
      // cannot do. A failed statement is recorded and the remaining ones still run.
      EXPECT_TRUE(res) << q << ": " << res.error().message();
    }
    return st;
  }

  // The browse rows but for their refresh time, one line each.
  static std::vector<std::string> browseRows(Store& st) {
    std::vector<std::string> out;
    // Ordering by id lets the vectors be compared position by position, whatever order the rows
    // were written in.
    Error err = st.DB().Query(
        Context::Background(),
        "SELECT id,type,mode_id,title,sort_name,year,has_art,parent_ids,duration_sec,focus,"
        "hidden_version FROM hydrate_index ORDER BY id",
        {}, [&](const sql::Row& row) {
          std::string line;
          for (int i = 0; i < row.ColumnCount(); ++i) {
            if (i) line += "|";
            // A null is spelled out so that it differs from an empty text: a null year gives
            // "|NULL|", an empty one "||".
            line += row.IsNull(i) ? "NULL" : row.Text(i);
          }
          out.push_back(std::move(line));
          return Error();
        });
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  fs::path dir_;
  // Held by pointer so that a reference from an earlier seeded() call stays valid when a later
  // call grows the vector.
  std::vector<std::unique_ptr<Store>> stores_;
};

TEST_F(EntityTaskBrowseTest, MarkedEntitiesGetTheRowsTheTriggersWouldHaveWritten) {
  // Both members must describe one change: "Blue, The" and 1971 appear in the entity and again in
  // the values. If they drift apart, the final comparison fails though the writer is right.
  struct Case {
    const char* name;
    core::Entity entity;   // the change, as the store's own upsert makes it
    EntityValues values;   // the same change through the writer's statements
  };
  // The cases pass the names already seeded, so the upsert renames nothing; the values on the
  // other path carry no name either.
  auto entity = [](const char* id, const char* type, const char* name, const char* sort,
                   base::JsonObject attrs) {
    core::Entity e;
    e.id = id;
    e.type = type;
    e.canonicalName = name;
    e.sortName = sort;
    e.modeId = "music";
    e.attrs = std::move(attrs);
    return e;
  };
  const Case cases[] = {
      {"album sort name and year", entity("album", "music.album", "Blue", "Blue, The", base::JsonObject{{"year", 1971}}),
       EntityValues{.sortName = "Blue, The", .attrs = R"({"year":1971})"}},
      {"track sort name and duration",
       entity("t1", "music.track", "Song One", "One, Song",
              base::JsonObject{{"durationSec", 245.5}}),
       EntityValues{.sortName = "One, Song", .attrs = R"({"durationSec":245.5})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store& viaTriggers = seeded();
    Store& viaMarks = seeded();
    // Equal starting rows are the precondition for comparing the ends, and let one snapshot serve
    // as the baseline for both stores.
    ASSERT_EQ(browseRows(viaTriggers), browseRows(viaMarks));
    const std::vector<std::string> before = browseRows(viaMarks);

    auto up = viaTriggers.catalog().UpsertEntity(c.entity);
    ASSERT_TRUE(up) << up.error().message();

    auto writer = viaMarks.scanWriters().BeginMetadataWrite(Context::Background());
    ASSERT_TRUE(writer) << writer.error().message();
    // RunInTask needs an open task, so the order is BeginTask, RunInTask, EndTask, Commit.
    ASSERT_FALSE((*writer)->BeginTask());
    const std::string id = c.entity.id;
    // A blank and an unknown id are skipped.
    Error err = (*writer)->RunInTask(
        Context::Background(), std::vector<std::string>{" ", id, "missing"},
        [&](sql::Tx&, CatalogWriter& cw) { return cw.PatchEntity(Context::Background(), id, c.values); });
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE((*writer)->EndTask());
    ASSERT_FALSE((*writer)->Commit(Context::Background()));

    // Both stores are read only after the commit, because marked rows are refreshed there and not
    // when the task ends.
    const std::vector<std::string> want = browseRows(viaTriggers);
    // Without this check, two paths that both left the rows untouched would compare equal and
    // pass.
    EXPECT_NE(want, before);  // the change shows in the browse rows
    EXPECT_EQ(browseRows(viaMarks), want);
  }
}

TEST_F(EntityTaskBrowseTest, RefusedOutsideATaskAndAfterTheWriterEnded) {
  Store& st = seeded();
  auto writer = st.scanWriters().BeginMetadataWrite(Context::Background());
  ASSERT_TRUE(writer) << writer.error().message();
  // One flag serves both refused calls, so the single check at the end shows that neither ran the
  // callback.
  bool ran = false;
  auto fn = [&](sql::Tx&, CatalogWriter&) {
    ran = true;
    return Error();
  };
  // No BeginTask precedes this call. Any error will do here, while the call after the commit must
  // give the specific transaction-done error.
  Error outside = (*writer)->RunInTask(Context::Background(), std::vector<std::string>{"album"}, fn);
  EXPECT_TRUE(outside);
  // The commit must still succeed, so the refused call has not ended the writer.
  ASSERT_FALSE((*writer)->Commit(Context::Background()));
  Error ended = (*writer)->RunInTask(Context::Background(), std::vector<std::string>{"album"}, fn);
  EXPECT_TRUE(base::Is(ended, sql::kErrTxDone)) << ended.message();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace orvane::graph
