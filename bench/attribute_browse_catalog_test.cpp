// The attribute browse over a small generated catalogue (catalog_gen.h)
// against the computation it replaced: every member read with its keys
// (BrowseIndex::AttributeMembers), connection counts read per member,
// everything sorted, and for a member the sorted list tested for
// visibility 500 at a time. The route's answered items (entity, relation,
// connection count) are the old ones, same order, for the owner and for a
// member granted the music and film libraries, at the default limit and at
// a small one,
// before and after writes that move members, counts and years.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "auth/session.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "catalog_gen.h"
#include "catalog_test_support.h"
#include "core/household.h"
#include "graph/browse/browse_index.h"
#include "graph/household/household.h"
#include "graph/libraries/libraries.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "server/access/access_policy.h"
#include "server/http/session_context.h"
#include "server/routes/routes_browse.h"
#include "server/testing/recorder.h"
#include "textnorm/textnorm.h"

namespace orvane::bench {
namespace {

namespace fs = std::filesystem;
using base::Error;

// entity id, relation, connection count.
using Item = std::tuple<std::string, std::string, int64_t>;

// A candidate of the reference computation. relType is the relation it was first reached through;
// connections starts at 0 and is filled in only when the policy sees everything; lowerTitle is
// stored so the sort doesn't lower titles again on each comparison.
struct OldMember {
  graph::AttributeMember keys;
  std::string relType;
  int64_t connections = 0;
  std::string lowerTitle;
};

// The reference order: more connections first, then dated before undated, earlier year,
// lower-cased title, id. Ids are unique among the candidates, so the last comparison leaves no
// ties and two runs give the same list.
bool oldBefore(const OldMember& a, const OldMember& b) {
  if (a.connections != b.connections) return a.connections > b.connections;
  const bool aDated = a.keys.year != 0;
  const bool bDated = b.keys.year != 0;
  // Year 0 means undated. Without this step a plain year comparison would put 0 ahead of 1901;
  // here, at equal counts, the 1901 member comes first.
  if (aDated != bDated) return aDated;
  if (a.keys.year != b.keys.year) return a.keys.year < b.keys.year;
  if (a.lowerTitle != b.lowerTitle) return a.lowerTitle < b.lowerTitle;
  return a.keys.id < b.keys.id;
}

class AttributeBrowseCatalogTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves SetUp early. The test body is then skipped but TearDown still runs, so
  // members may be null there.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvane-attribute-browse-catalog-" + base::NewID());
    fs::create_directories(dir_);
    const CatalogGenOptions options{.scale = 0.005, .seed = 28, .cacheDir = dir_.string()};
    auto path = CopyOfTestCatalog(options, dir_);
    ASSERT_TRUE(path) << path.error().message();
    auto s = graph::Store::Open(*path);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    // The landmark ids are worked out from the same options as the copied catalogue. Changing
    // scale or seed for one alone would make them name entities this store doesn't hold.
    landmarks_ = BenchCatalogLandmarks(options);

    core::User member{.id = "test-member", .displayName = "member", .role = "member"};
    ASSERT_TRUE(store_->household().CreateUser(ctx_, member));
    auto libraries = store_->libraries().ListLibraries(ctx_);
    ASSERT_TRUE(libraries && !libraries->empty());
    std::vector<core::LibraryGrant> grants;
    for (const auto& lib : *libraries) {
      // The member may view each library not named "Series". answersMatch relies on this when it
      // skips the year browse for the member.
      if (lib.name != "Series") grants.push_back({.libraryId = lib.id, .canView = true});
    }
    ASSERT_TRUE(store_->household().ReplaceLibraryGrants(ctx_, member.id, grants));
    access_ = std::make_unique<server::access::AccessControl>(store_.get(), noHook_);
    routes_ = std::make_unique<server::routes::BrowseRoutes>(
        server::routes::BrowseRoutes::Services{.store = store_.get(), .access = access_.get()});
  }
  void TearDown() override {
    // Torn down in reverse of construction: the routes hold a raw pointer to access_, and both
    // were given the raw store pointer, so the store has to go last.
    routes_.reset();
    access_.reset();
    // store_ is still null when SetUp failed before the open succeeded.
    if (store_) (void)store_->Close();
    store_.reset();
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  server::http::Request request(const std::string& kind, const std::string& name, bool owner,
                                int64_t limit) {
    // The handler is called directly, with no router to split the path. Kind and name therefore
    // travel in pathValues, and the "x" in the URL is a filler that spares escaping names; only
    // the limit is carried by the URL.
    auto r = server::testing::MakeRequest("GET", "/api/browse/" + kind + "/x?limit=" +
                                                     std::to_string(limit));
    r.pathValues = {{"kind", kind}, {"name", name}};
    if (owner) {
      r.ctx = server::http::WithConsole(r.ctx);
    } else {
      // userId has to be the id created in SetUp, since the library grants are stored under it.
      r.ctx = server::http::WithSession(
          r.ctx,
          auth::Session{.id = "account-test", .userId = "test-member", .accountId = "acct-test"});
    }
    return r;
  }

  // The route's answer.
  std::vector<Item> served(const std::string& kind, const std::string& name, bool owner,
                           int64_t limit) {
    server::http::Request r = request(kind, name, owner, limit);
    server::testing::ResponseRecorder w;
    routes_->browseEntity(w, r);
    EXPECT_EQ(w.code(), 200) << w.body();
    std::vector<Item> out;
    auto v = base::ParseJson(w.body());
    // A body that doesn't parse gives an empty list, which then fails the comparison because
    // answersMatch expects a non-empty one.
    if (!v) return out;
    for (const auto& item : v->at("items").as_array()) {
      const auto& o = item.as_object();
      // Both fields may be absent. They are read as "" and 0, and 0 is also what old() reports for
      // a member, whose counts it never fills in.
      const auto* rel = o.if_contains("relationship");
      const auto* count = o.if_contains("connectionCount");
      out.emplace_back(std::string(o.at("entity").at("id").as_string()),
                       rel != nullptr ? std::string(rel->as_string()) : std::string(),
                       count != nullptr ? count->as_int64() : 0);
    }
    return out;
  }

  // The old computation of the same answer.
  std::vector<Item> old(const std::string& kind, const std::string& name, bool owner,
                        int64_t limit) {
    // Built by the same helper as the served request, so both sides work under the same identity
    // and limit.
    server::http::Request r = request(kind, name, owner, limit);
    server::testing::ResponseRecorder w;
    auto policy = access_->requirePolicy(w, r);
    EXPECT_TRUE(policy);
    const server::routes::BrowseKindSpec* spec = server::routes::browseKind(kind);
    std::vector<std::string> types;
    // Several relations of a kind can share an entity type. Each type is kept once, in first-seen
    // order, for the name lookup below.
    for (const auto& rel : spec->rels) {
      if (std::find(types.begin(), types.end(), rel.entityType) == types.end()) {
        types.emplace_back(rel.entityType);
      }
    }
    auto matched = store_->reads().EntitiesNamed(r.ctx, types, textnorm::Clean(name));
    EXPECT_TRUE(matched);
    // The attributes themselves are filtered first, so a member gets nothing through a genre or
    // label that the policy hides.
    if (!policy->All) matched = access_->filterEntities(r.ctx, &*policy, std::move(*matched));
    std::vector<OldMember> members;
    std::unordered_set<std::string> seen;
    for (const core::Entity& attribute : *matched) {
      for (const auto& rel : spec->rels) {
        if (rel.entityType != attribute.type) continue;
        auto found =
            store_->browse().AttributeMembers(r.ctx, attribute.id, rel.relType, rel.outgoing);
        EXPECT_TRUE(found);
        for (auto& m : *found) {
          // The first relation to reach a member wins. A member found again through another edge,
          // relation or matched attribute is dropped, so it appears once and keeps the first
          // relType.
          if (m.id.empty() || !seen.insert(m.id).second) continue;
          // Has to be taken before m is moved from on the next line.
          std::string lower = base::ToLowerSimple(m.title);
          members.push_back(OldMember{std::move(m), std::string(rel.relType), 0, lower});
        }
      }
    }
    std::vector<std::string> ids;
    if (policy->All) {
      for (const auto& m : members) ids.push_back(m.keys.id);
      auto counts = store_->browse().EntityConnectionCounts(r.ctx, ids);
      EXPECT_TRUE(counts);
      for (auto& m : members) {
        // A member absent from the counts keeps 0 and is still listed.
        auto it = counts->find(m.keys.id);
        if (it != counts->end()) m.connections = it->second;
      }
      // The counts are the leading sort key, so they are needed for the whole list before it can
      // be sorted and cut to the limit.
      std::stable_sort(members.begin(), members.end(), oldBefore);
      if (static_cast<int64_t>(members.size()) > limit) members.resize(limit);
    } else {
      // Each connections value is still 0 here, so the order is in effect dated first, year,
      // title, id.
      std::stable_sort(members.begin(), members.end(), oldBefore);
      std::vector<OldMember> kept;
      // Windows are tested until enough members are kept. With 1,200 members and a limit of 500,
      // if the first window keeps 430, the ids of 500 to 999 are tested next and at most 70 more
      // are taken; 1,000 to 1,199 are read only if that still falls short.
      for (size_t start = 0; start < members.size() && static_cast<int64_t>(kept.size()) < limit;
           start += 500) {
        const size_t end = std::min(members.size(), start + 500);
        ids.clear();
        for (size_t i = start; i < end; ++i) ids.push_back(members[i].keys.id);
        auto keep = access_->policyKeepSet(r.ctx, &*policy, ids);
        EXPECT_TRUE(keep);
        for (size_t i = start; i < end && static_cast<int64_t>(kept.size()) < limit; ++i) {
          // The id is tested before the move, and start only advances, so a moved-from member
          // isn't read again.
          if ((*keep)(members[i].keys.id)) kept.push_back(std::move(members[i]));
        }
      }
      members = std::move(kept);
    }
    ids.clear();
    for (const auto& m : members) ids.push_back(m.keys.id);
    auto entities = store_->reads().EntitiesByIDs(r.ctx, ids);
    EXPECT_TRUE(entities);
    std::unordered_set<std::string> present;
    for (const auto& e : *entities) present.insert(e.id);
    std::vector<Item> out;
    for (const auto& m : members) {
      // Members whose entity can't be read are dropped after the limit was applied, with no
      // replacement: a limit of 7 with one missing gives 6 items.
      if (present.count(m.keys.id) == 0) continue;
      out.emplace_back(m.keys.id, m.relType, m.connections);
    }
    return out;
  }

  std::string nameOf(const std::string& id) {
    auto e = store_->reads().Entity(ctx_, id);
    EXPECT_TRUE(e && *e);
    // Two levels are tested: the read may fail, or succeed and find no entity.
    return (e && *e) ? (*e)->canonicalName : "";
  }
  // ASSERT returns from this helper only. A failed write marks the test as failed, but the
  // statements after the call still run.
  void exec(std::string_view q, const base::sqlite::Args& args = {}) {
    auto r = store_->DB().Exec(ctx_, q, args);
    ASSERT_TRUE(r) << q << ": " << r.error().message();
  }
  std::string one(std::string_view q, const base::sqlite::Args& args = {}) {
    std::string out;
    Error err = store_->DB().QueryRow(ctx_, q, args, [&](const base::sqlite::Row& row) {
      out = row.Text(0);
      return Error();
    });
    EXPECT_FALSE(err) << q << ": " << err.message();
    return out;
  }

  // Compares both computations for four kinds of browse. The names are looked up again on each
  // call, so it can be run after any stage of writes.
  void answersMatch() {
    const struct {
      std::string kind;
      std::string name;
    } browses[] = {
        {"genre", nameOf(landmarks_.bigGenreId)},
        {"label", nameOf(landmarks_.bigLabelId)},
        {"decade", one("SELECT canonical_name FROM entities WHERE type='movies.decade' "
                       "ORDER BY id LIMIT 1")},
        {"year", one("SELECT canonical_name FROM entities WHERE type='tv.year' "
                     "ORDER BY id LIMIT 1")},
    };
    for (const auto& b : browses) {
      for (bool owner : {true, false}) {
        if (!owner && b.kind == "year") continue;  // the member sees no series
        // A limit of 7 makes the cut fall early in the order, while 500 equals the window size of
        // the member path in old().
        for (int64_t limit : {int64_t{7}, int64_t{500}}) {
          SCOPED_TRACE(b.kind + " " + b.name + (owner ? " owner " : " member ") +
                       std::to_string(limit));
          const std::vector<Item> want = old(b.kind, b.name, owner, limit);
          // Two empty answers would compare equal and prove nothing.
          EXPECT_FALSE(want.empty());
          EXPECT_EQ(served(b.kind, b.name, owner, limit), want);
        }
      }
    }
  }

  fs::path dir_;
  std::unique_ptr<graph::Store> store_;
  CatalogLandmarks landmarks_;
  std::function<void()> noHook_ = [] {};
  std::unique_ptr<server::access::AccessControl> access_;
  std::unique_ptr<server::routes::BrowseRoutes> routes_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(AttributeBrowseCatalogTest, AnswersAreTheOldOnesBeforeAndAfterWrites) {
  {
    SCOPED_TRACE("as generated");
    answersMatch();
  }
  // The big genre's first album by id: more connections, another year, a
  // second genre edge of another role, a member gone.
  const std::string album = one(
      "SELECT r.from_entity_id FROM relationships r JOIN entities e ON e.id=r.from_entity_id "
      "WHERE r.to_entity_id=? AND r.rel_type='music.genre' AND e.type='music.album' "
      "ORDER BY r.from_entity_id LIMIT 1",
      {landmarks_.bigGenreId});
  // The same query from the other end, so the deleted album differs from the edited one as long as
  // the genre has more than one album.
  const std::string gone = one(
      "SELECT r.from_entity_id FROM relationships r JOIN entities e ON e.id=r.from_entity_id "
      "WHERE r.to_entity_id=? AND r.rel_type='music.genre' AND e.type='music.album' "
      "ORDER BY r.from_entity_id DESC LIMIT 1",
      {landmarks_.bigGenreId});
  const std::string film = one(
      "SELECT r.from_entity_id FROM relationships r WHERE r.rel_type='movies.in_decade' "
      "ORDER BY r.from_entity_id LIMIT 1");
  // With an empty id the updates and the delete below would match no row and the second comparison
  // would test nothing new.
  ASSERT_FALSE(album.empty() || gone.empty() || film.empty());
  // OFFSET i picks a different artist for each edge. Past the last artist the SELECT yields no row
  // and nothing is inserted. The "test-" ids let the cleanup below find these edges.
  for (int i = 0; i < 40; ++i) {
    exec("INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,created_at) "
         "SELECT ?, ?, id, 'test.points_at', '', 't' FROM entities WHERE type='music.artist' "
         "ORDER BY id LIMIT 1 OFFSET ?",
         {"test-edge-" + std::to_string(i), album, i});
  }
  exec("UPDATE entities SET attrs=json_set(attrs,'$.year',1901) WHERE id=?", {album});
  // A fractional year, which both computations have to turn into the same sort key. COALESCE is
  // needed because json_set on NULL attrs gives NULL.
  exec("UPDATE entities SET attrs=json_set(COALESCE(attrs,'{}'),'$.year',2.9e0) WHERE id=?",
       {film});
  // The album now has two edges to the same genre and must still be listed once.
  exec("INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,created_at) "
       "VALUES('test-second-role',?,?,'music.genre','second','t')",
       {album, landmarks_.bigGenreId});
  exec("DELETE FROM entities WHERE id=?", {gone});
  {
    SCOPED_TRACE("after writes");
    answersMatch();
  }
  // Takes away the forty edges and the second-role edge together, so the album's count drops
  // again. The changed years and the deleted album stay in force.
  exec("DELETE FROM relationships WHERE id LIKE 'test-%'");
  // The album leaves the big genre: its genre edges now end at the label entity, while their
  // rel_type stays music.genre.
  exec("UPDATE relationships SET to_entity_id=? WHERE from_entity_id=? AND rel_type='music.genre'",
       {landmarks_.bigLabelId, album});
  {
    SCOPED_TRACE("after removals");
    answersMatch();
  }
}

}  // namespace
}  // namespace orvane::bench
