// The collection routes on a real catalogue: listen later on a fresh
// server, creation with its defaults and refusals, the owner gate, what a
// member with one library sees, and the item routes.
#include "server/routes/routes_collections.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "graph/collections/collections.h"
#include "graph/store.h"
#include "server/access/access_test_fixture.h"

namespace orvane::server {

using access::AccessControl;
using http::Handler;
using http::Request;
using http::WithSession;
using routes::CollectionRoutes;

namespace {

using testing::ResponseRecorder;
using V = std::vector<std::string>;

// Runs the route handlers directly on a real store, without a router or server in between. Two
// libraries split the entities: film-1 and film-2 are in films, cartoon is in kids. Requests made
// with console act as the owner over every library, while those made with kid act as a member
// granted the kids library alone, so a filtered answer can hold cartoon but neither film. Handlers
// are called as member pointers through call, which returns the recorded response for checking.
class CollectionRoutesTest : public testing::AccessTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the objects below are built on store_, and routes_ in
    // turn borrows access_.
    AccessTest::SetUp();
    access_ = std::make_unique<AccessControl>(store_.get(), hook_);
    routes_ = std::make_unique<CollectionRoutes>(
        CollectionRoutes::Services{.store = store_.get(), .access = access_.get()});
    addLibrary("films");
    addLibrary("kids");
    addEntity("film-1", "films");
    addEntity("film-2", "films");
    addEntity("cartoon", "kids");
    addUser("kid");
    setGrants("kid", {grant("kids", true)});
  }

  using Method = void (CollectionRoutes::*)(ResponseWriter&, Request&);

  // The request is taken by value, so its path values can be filled in on a copy. No router parses
  // the target, which is why many tests pass just "/x" and give the id in path.
  ResponseRecorder call(Method m, Request r,
                        const std::vector<std::pair<std::string, std::string>>& path = {}) {
    for (const auto& [k, v] : path) r.pathValues[k] = v;
    ResponseRecorder w;
    ((*routes_).*m)(w, r);
    return w;
  }
  // The member "kid" signed in with an account.
  static Request kid(std::string_view method, std::string_view target, std::string body = "") {
    return account(method, target, "kid", "acct-kid", std::move(body));
  }

  // Creates a collection as the console; answers its id.
  std::string create(const std::string& body) {
    // EXPECT is used because the ASSERT macros need a function returning void. A failed creation
    // is recorded and the test goes on, with an empty id if the answer is no object.
    auto w = call(&CollectionRoutes::createCollection, console("POST", "/api/collections", body));
    EXPECT_EQ(w.code(), 201) << w.body();
    auto v = json(w);
    return v.is_object() ? std::string(v.at("id").as_string()) : "";
  }

  // Reads both lists the routes answer: entities and collections carry "id", while collection
  // items carry "entityId". A value that is no array gives an empty list, so a mismatch shows up
  // in the comparison.
  static V ids(const base::JsonValue& list) {
    V out;
    if (!list.is_array()) return out;
    for (const auto& e : list.as_array()) {
      const auto& o = e.as_object();
      out.emplace_back(o.contains("id") ? o.at("id").as_string() : o.at("entityId").as_string());
    }
    return out;
  }

  int hookCalls_ = 0;
  std::function<void()> hook_ = [this] { hookCalls_++; };
  std::unique_ptr<AccessControl> access_;
  // Declared after access_, and so destroyed before it: CollectionRoutes keeps a reference to the
  // access object and must not outlive it.
  std::unique_ptr<CollectionRoutes> routes_;
};

TEST_F(CollectionRoutesTest, FreshServerListsListenLater) {
  // The second round shows that ensuring the collection again adds no duplicate; the list still
  // has one entry.
  for (int i = 0; i < 2; ++i) {
    auto w = call(&CollectionRoutes::listCollections, console("GET", "/api/collections"));
    ASSERT_EQ(w.code(), 200) << w.body();
    auto list = json(w);
    ASSERT_TRUE(list.is_array()) << w.body();
    ASSERT_EQ(list.as_array().size(), 1u) << w.body();
    const auto& ll = list.as_array()[0].as_object();
    EXPECT_EQ(ll.at("id"), "listen-later");
    EXPECT_EQ(ll.at("name"), "Listen Later");
    EXPECT_EQ(ll.at("type"), "manual");
    EXPECT_EQ(ll.at("mediaScope"), "global");
    EXPECT_EQ(ll.at("createdBy"), "system");
    // Unset members are left out of the JSON rather than written as null or as empty values.
    EXPECT_FALSE(ll.contains("description"));
    EXPECT_FALSE(ll.contains("query"));
    EXPECT_FALSE(ll.contains("items"));
  }
}

TEST_F(CollectionRoutesTest, ListAndListenLaterAnswerWhileAWriterHoldsTheLock) {
  // Opening the catalogue made listen later, so even its first use only
  // reads it: a fresh catalogue behind a busy writer answers at once.
  graph::WriterRelease held = store_->lockInteractiveWriter();
  // The reads need a thread of their own, since this one holds the writer lock. Were they to wait
  // for that lock, calling them here would block the test for good.
  auto answered = std::async(std::launch::async, [&] {
    return std::pair(
        call(&CollectionRoutes::listCollections, console("GET", "/api/collections")).code(),
        call(&CollectionRoutes::getListenLater, console("GET", "/api/listen-later")).code());
  });
  // A safety net only: a read that waited for the writer never answers
  // while it holds the lock.
  const bool beforeRelease =
      answered.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // The lock is released before get() and before any check. If the reads were stuck, this lets
  // them finish, so the test fails with a message instead of hanging in get() or in the destructor
  // of the future.
  held();
  EXPECT_TRUE(beforeRelease) << "the reads waited for the writer lock";
  EXPECT_EQ(answered.get(), std::pair(200, 200));
}

TEST_F(CollectionRoutesTest, CreateFillsDefaultsAndRefusesBadBodies) {
  struct Case {
    std::string body;
    int status;
    std::string want;  // the stored type, or the error message
  };
  // Three bodies are accepted: a query without a type gives smart, neither gives manual, and a
  // type that was sent is kept even beside a blank name. The refusals follow the order of the
  // handler: the name, the missing query, then clauses that fail when the query is run once. The
  // last rows cover an unknown item, a body that ends too early and one that is no object.
  const std::vector<Case> cases = {
      {R"({"name":"Albums","query":{"entityType":"music.album"}})", 201, "smart"},
      {R"({"name":"Plain","unknown":[1,2]})", 201, "manual"},
      {R"({"name":"  ","type":"playlist"})", 201, "playlist"},
      {R"({"name":""})", 400, "name required"},
      {R"({"description":"no name"})", 400, "name required"},
      {R"({"name":"S","type":"smart"})", 400, "smart collection requires a query"},
      {R"({"name":"S","query":{"where":[{"attr":"type","op":"between","value":[1,2]}]}})", 400,
       R"(collections: unsupported op "between")"},
      {R"({"name":"S","query":{"where":[{"attr":"attrs.bad-key","op":"eq","value":1}]}})", 400,
       R"(collections: invalid attr key "bad-key")"},
      {R"({"name":"S","query":{"where":[{"attr":"type","op":"in","value":"x"}]}})", 400,
       "collections: 'in' value must be a list"},
      {R"({"name":"M","items":[{"entityId":"film-1"},{"entityId":"ghost"}]})", 400,
       "unknown entity in items: ghost"},
      {R"({"name":"M")", 400, "unexpected end of input"},
      {R"([1])", 400, "json: request body is not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto w = call(&CollectionRoutes::createCollection, console("POST", "/api/collections", c.body));
    ASSERT_EQ(w.code(), c.status) << w.body();
    if (c.status == 201) {
      EXPECT_EQ(std::string(json(w).at("type").as_string()), c.want);
      EXPECT_EQ(json(w).at("createdBy"), "user");
    } else {
      // The full message is compared, so the wording of the store's query errors is part of what
      // these routes answer.
      EXPECT_EQ(errorOf(w), c.want);
    }
  }
  // Only the three accepted bodies were stored, beside the listen-later
  // collection the catalogue holds from its opening.
  auto list = store_->collections().ListCollections(bg);
  ASSERT_TRUE(list);
  // Three accepted bodies and listen later make 4. A refused body that was saved all the same
  // would raise the count.
  EXPECT_EQ(list->size(), 4u);
}

TEST_F(CollectionRoutesTest, CreatedCollectionAsStored) {
  // The body sets an id and a position that the server must replace, pads the description with
  // spaces and names film-2 twice.
  auto w = call(&CollectionRoutes::createCollection,
                console("POST", "/api/collections",
                        R"({"id":"mine","name":"Two Films","description":"  trimmed  ",)"
                        R"("mediaScope":"movies","items":[{"entityId":"film-2","position":7},)"
                        R"({"entityId":"film-1"},{"entityId":"film-2"}]})"));
  ASSERT_EQ(w.code(), 201) << w.body();
  auto c = json(w).as_object();
  // The id from the body is ignored; the collection gets one from the store.
  EXPECT_NE(c.at("id"), "mine");
  EXPECT_EQ(c.at("description"), "trimmed");
  EXPECT_EQ(c.at("mediaScope"), "movies");
  // A repeated entity is stored once; positions are list positions.
  EXPECT_EQ(base::SerializeJson(c.at("items")),
            R"([{"entityId":"film-2","position":0},{"entityId":"film-1","position":1}])");
  // Reads the store as well as the answer. The handler drops repeats from its answer itself, so
  // the answer alone would not show that the store did the same.
  auto items = store_->collections().CollectionItems(bg, c.at("id").as_string());
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 2u);
}

TEST_F(CollectionRoutesTest, OwnerGateRefusesMembersAndTheirDevices) {
  // The handler does no owner check of its own; the gate wraps it from outside. The other tests
  // call handlers without this wrapper, so the refusal of members is checked here.
  Handler gated = access_->ownerOnly(
      [this](ResponseWriter& w, Request& r) { routes_->createCollection(w, r); });
  const std::string body = R"({"name":"x"})";
  Request memberDevice = testing::MakeRequest("POST", "/api/collections", body);
  // This request carries a session of the user kid, unlike the next case, which signs in with an
  // account. Both must be recognised as the member and refused.
  memberDevice.ctx =
      WithSession(memberDevice.ctx, auth::Session{.id = "s-kid-tablet", .userId = "kid"});
  struct Case {
    std::string name;
    Request r;
    int status;
  };
  std::vector<Case> cases;
  cases.push_back({"paired member device", std::move(memberDevice), 403});
  cases.push_back({"member account", kid("POST", "/api/collections", body), 403});
  cases.push_back({"console", console("POST", "/api/collections", body), 201});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder w;
    // The gated handler is called directly, as call takes only member functions of
    // CollectionRoutes.
    gated(w, c.r);
    EXPECT_EQ(w.code(), c.status) << w.body();
    if (c.status == 403) EXPECT_EQ(errorOf(w), "owner access is required");
  }
}

TEST_F(CollectionRoutesTest, MemberSeesOnlyVisibleEntries) {
  // The four collections cover the cases that matter to a member: partly visible, wholly hidden,
  // smart with a visible match, and empty.
  const std::string mixed = create(R"({"name":"Mixed","items":[{"entityId":"film-1"},)"
                                   R"({"entityId":"cartoon"},{"entityId":"film-2"}]})");
  const std::string films =
      create(R"({"name":"Films","items":[{"entityId":"film-1"},{"entityId":"film-2"}]})");
  const std::string smart =
      create(R"({"name":"Every film","query":{"entityType":"movies.movie"}})");
  const std::string empty = create(R"({"name":"Empty"})");

  // The owner sees every collection as stored: queries kept, no items.
  auto all = call(&CollectionRoutes::listCollections, console("GET", "/api/collections"));
  ASSERT_EQ(all.code(), 200);
  V names;
  const auto allList = json(all);
  for (const auto& c : allList.as_array()) {
    names.emplace_back(c.at("name").as_string());
    EXPECT_FALSE(c.as_object().contains("items"));
  }
  // The order is by name, not by creation: Empty was made last but comes first, and Listen Later
  // sorts between Films and Mixed.
  EXPECT_EQ(names, (V{"Empty", "Every film", "Films", "Listen Later", "Mixed"}));

  auto list = call(&CollectionRoutes::listCollections, kid("GET", "/api/collections"));
  ASSERT_EQ(list.code(), 200) << list.body();
  const auto seen = json(list);
  // Every film comes before Mixed by name. Films is missing because neither of its entities is
  // visible; Empty and Listen Later are missing because they hold none.
  ASSERT_EQ(ids(seen), (V{smart, mixed}));
  const auto& seenSmart = seen.as_array()[0].as_object();
  EXPECT_FALSE(seenSmart.contains("query"));
  // Only the query decides what this collection holds. It has no stored items, so filtering leaves
  // none to show, although the entities matched did make it visible.
  EXPECT_FALSE(seenSmart.contains("items"));
  EXPECT_EQ(ids(seen.as_array()[1].at("items")), (V{"cartoon"}));

  struct Case {
    std::string id;
    int status;
    V entities;
  };
  // A hidden collection and an empty one both answer 403 to the member, while an unknown id
  // answers 404, since the collection is looked up before its entities are filtered.
  for (const Case& c : std::vector<Case>{{mixed, 200, {"cartoon"}},
                                         {smart, 200, {"cartoon"}},
                                         {films, 403, {}},
                                         {empty, 403, {}},
                                         {"nope", 404, {}}}) {
    SCOPED_TRACE(c.id);
    auto w = call(&CollectionRoutes::getCollection, kid("GET", "/api/collections/" + c.id),
                  {{"id", c.id}});
    ASSERT_EQ(w.code(), c.status) << w.body();
    if (c.status != 200) continue;
    EXPECT_EQ(ids(json(w).at("items")), c.entities);
    EXPECT_FALSE(json(w).at("collection").as_object().contains("query"));
  }
  auto mixedForKid = call(&CollectionRoutes::getCollection, kid("GET", "/x"), {{"id", mixed}});
  // The items inside the collection must be cut down like the entity list beside it; otherwise the
  // ids of hidden films would still be in the answer.
  EXPECT_EQ(ids(json(mixedForKid).at("collection").at("items")), (V{"cartoon"}));

  // The owner reads the whole collection in item order.
  auto whole = call(&CollectionRoutes::getCollection, console("GET", "/x"), {{"id", mixed}});
  ASSERT_EQ(whole.code(), 200);
  // cartoon stays between the two films, so the order is that of the items and not of ids or
  // libraries.
  EXPECT_EQ(ids(json(whole).at("items")), (V{"film-1", "cartoon", "film-2"}));
  EXPECT_EQ(ids(json(whole).at("collection").at("items")), (V{"film-1", "cartoon", "film-2"}));
  auto emptyWhole = call(&CollectionRoutes::getCollection, console("GET", "/x"), {{"id", empty}});
  // The same empty collection that gave the member 403 gives the owner 200, because the refusal
  // applies to limited callers alone.
  ASSERT_EQ(emptyWhole.code(), 200);
  EXPECT_EQ(base::SerializeJson(json(emptyWhole).at("items")), "[]");
}

TEST_F(CollectionRoutesTest, ListenLaterForMembersAndAfterDeletion) {
  // film-1 is added twice on purpose. Both adds answer 200 with the same body, and the list read
  // below still holds it once, in its first place.
  for (const char* id : {"film-1", "cartoon", "film-1"}) {
    auto w = call(&CollectionRoutes::addListenLater, console("POST", "/x"), {{"entityId", id}});
    ASSERT_EQ(w.code(), 200) << w.body();
    // The whole body is compared, including the order of the members and the newline that ends it.
    EXPECT_EQ(w.body(), std::string(R"({"collectionId":"listen-later","added":")") + id + "\"}\n");
  }
  auto owner = call(&CollectionRoutes::getListenLater, console("GET", "/api/listen-later"));
  EXPECT_EQ(ids(json(owner).at("items")), (V{"film-1", "cartoon"}));

  auto member = call(&CollectionRoutes::getListenLater, kid("GET", "/api/listen-later"));
  ASSERT_EQ(member.code(), 200) << member.body();
  EXPECT_EQ(ids(json(member).at("items")), (V{"cartoon"}));
  EXPECT_EQ(ids(json(member).at("collection").at("items")), (V{"cartoon"}));

  // Nothing visible is an empty list, not a refusal.
  auto removed = call(&CollectionRoutes::removeCollectionItem, console("DELETE", "/x"),
                      {{"id", "listen-later"}, {"entityId", "cartoon"}});
  ASSERT_EQ(removed.code(), 200) << removed.body();
  // film-1 is still on the list but hidden from the member, so this covers a list with nothing
  // visible rather than an empty one.
  member = call(&CollectionRoutes::getListenLater, kid("GET", "/api/listen-later"));
  ASSERT_EQ(member.code(), 200) << member.body();
  EXPECT_EQ(base::SerializeJson(json(member).at("items")), "[]");
  // The two item lists differ when empty: the outer "items" is written as [], while the collection
  // leaves its own out.
  EXPECT_FALSE(json(member).at("collection").as_object().contains("items"));

  // Deleting listen later empties it for good; the next read makes it anew.
  auto deleted =
      call(&CollectionRoutes::deleteCollection, console("DELETE", "/x"), {{"id", "listen-later"}});
  ASSERT_EQ(deleted.code(), 200);
  EXPECT_EQ(deleted.body(), "{\"deleted\":\"listen-later\"}\n");
  // Deleting it again, or a collection never made, finds nothing.
  for (const char* id : {"listen-later", "never-made"}) {
    SCOPED_TRACE(id);
    auto again = call(&CollectionRoutes::deleteCollection, console("DELETE", "/x"), {{"id", id}});
    EXPECT_EQ(again.code(), 404) << again.body();
    EXPECT_EQ(errorOf(again), "collection not found");
  }
  // Reading makes listen later again under its old name, and film-1, which was still on it when it
  // was deleted, does not come back.
  owner = call(&CollectionRoutes::getListenLater, console("GET", "/api/listen-later"));
  ASSERT_EQ(owner.code(), 200) << owner.body();
  EXPECT_EQ(json(owner).at("collection").at("name"), "Listen Later");
  EXPECT_EQ(base::SerializeJson(json(owner).at("items")), "[]");

  struct Case {
    std::string entity;
    int status;
    std::string error;
  };
  // A lone space is trimmed to nothing and refused as a missing id, while ghost passes that check
  // and fails the lookup.
  for (const Case& c :
       std::vector<Case>{{" ", 400, "entityId required"}, {"ghost", 404, "entity not found"}}) {
    SCOPED_TRACE(c.entity);
    auto w =
        call(&CollectionRoutes::addListenLater, console("POST", "/x"), {{"entityId", c.entity}});
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(errorOf(w), c.error);
  }
}

// A playlist's rows carry their length and play count as the entity pages'
// neighbours do: the analysed figures and the plays, each only when known.
TEST_F(CollectionRoutesTest, ItemsCarryTheirAudioFiguresAndPlays) {
  addEntity("song", "films");
  // The rows go in by SQL, so the test controls the exact figures. The value 187.5 has an exact
  // binary form, which lets the check below compare doubles for equality.
  auto done = store_->DB().Exec(
      bg,
      "INSERT INTO observations(id,subject_type,subject_id,namespace,key,value_type,num_value,"
      "source,created_at) VALUES('o1','entity','song','local.audio','duration_sec','number',"
      "187.5,'local.audio','2024-01-01T00:00:00Z')");
  ASSERT_TRUE(done) << done.error().message();
  done = store_->DB().Exec(bg,
                           "INSERT INTO play_events(id,entity_id,event_type,created_at) "
                           "VALUES('p1','song','complete','2024-01-01T00:00:00Z')");
  ASSERT_TRUE(done) << done.error().message();
  const std::string list =
      create(R"({"name":"Mix","items":[{"entityId":"song"},{"entityId":"film-1"}]})");
  auto w = call(&CollectionRoutes::getCollection, console("GET", "/x"), {{"id", list}});
  ASSERT_EQ(w.code(), 200) << w.body();
  const base::JsonValue v = json(w);
  ASSERT_EQ(ids(v.at("items")), (V{"song", "film-1"}));
  const auto& items = v.at("items").as_array();
  const auto& song = items[0].at("attrs").as_object();
  EXPECT_EQ(song.at("audioFeatures").at("duration_sec").as_double(), 187.5) << w.body();
  // One complete event was inserted for song, so the count is 1.
  EXPECT_EQ(song.at("playCount").as_int64(), 1) << w.body();
  const auto& film = items[1].as_object();
  // film-1 has no observation. Either form is accepted, no attrs at all or attrs without
  // audioFeatures, as what matters is that no figure is made up for it.
  EXPECT_TRUE(!film.contains("attrs") || !film.at("attrs").as_object().contains("audioFeatures"));
}

TEST_F(CollectionRoutesTest, ItemRoutes) {
  const std::string manual = create(R"({"name":"Manual"})");
  const std::string smart = create(R"({"name":"Smart","query":{"entityType":"movies.movie"}})");
  struct Case {
    std::string name;
    Request r;
    std::string collection;
    int status;
    std::string answer;  // the body, or the error
  };
  std::vector<Case> cases;
  // Requests act as the owner unless asKid is set. An empty answer on a refused case means that
  // any message will do, as long as there is one.
  auto add = [&](std::string name, std::string body, std::string collection, int status,
                 std::string answer, bool asKid = false) {
    Request r = asKid ? kid("POST", "/x", body) : console("POST", "/x", body);
    cases.push_back(
        {std::move(name), std::move(r), std::move(collection), status, std::move(answer)});
  };
  add("first add", R"({"entityId":"film-1"})", manual, 200,
      R"({"collectionId":")" + manual + R"(","added":"film-1"})");
  // The padded id is trimmed to film-1, and adding it again succeeds with the same answer as the
  // first time.
  add("same again", R"({"entityId":" film-1 "})", manual, 200,
      R"({"collectionId":")" + manual + R"(","added":"film-1"})");
  add("no entity", R"({"entityId":""})", manual, 400, "entityId required");
  // A number where a string is expected fails while the member is read, so the answer is 400 and
  // not a lookup of "5".
  add("bad body", R"({"entityId":5})", manual, 400, "");
  add("unknown collection", R"({"entityId":"film-1"})", "nope", 404, "collection not found");
  add("smart collection", R"({"entityId":"film-1"})", smart, 400,
      "cannot add items to a smart collection");
  add("unknown entity", R"({"entityId":"ghost"})", manual, 404, "entity not found");
  // film-2 exists and the collection is known, so the 403 can come only from the member's view of
  // the entity.
  add("invisible to a member", R"({"entityId":"film-2"})", manual, 403, "access denied", true);
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is moved out of the case, so each case can run once.
    auto w = call(&CollectionRoutes::addCollectionItem, std::move(c.r), {{"id", c.collection}});
    ASSERT_EQ(w.code(), c.status) << w.body();
    if (c.status == 200) {
      EXPECT_EQ(w.body(), c.answer + "\n");
    } else if (!c.answer.empty()) {
      EXPECT_EQ(errorOf(w), c.answer);
    } else {
      EXPECT_FALSE(errorOf(w).empty());
    }
  }
  auto items = store_->collections().CollectionItems(bg, manual);
  ASSERT_TRUE(items);
  // Two adds succeeded for film-1 and the rest were refused, which leaves exactly one stored item.
  ASSERT_EQ(items->size(), 1u);

  // Removing what is not there answers 404 and says which part is unknown.
  struct Absent {
    std::string collection, entity, error;
  };
  // Both rows name entities that exist, and the owner may see them, so the two messages differ
  // only by whether the collection is known.
  for (const Absent& a : {Absent{"nope", "film-1", "collection not found"},
                          Absent{manual, "cartoon", "collection item not found"}}) {
    SCOPED_TRACE(a.collection + "/" + a.entity);
    auto w = call(&CollectionRoutes::removeCollectionItem, console("DELETE", "/x"),
                  {{"id", a.collection}, {"entityId", a.entity}});
    EXPECT_EQ(w.code(), 404) << w.body();
    EXPECT_EQ(errorOf(w), a.error);
  }
  auto w = call(&CollectionRoutes::removeCollectionItem, kid("DELETE", "/x"),
                {{"id", manual}, {"entityId", "film-1"}});
  // film-1 is in a library the member was not granted. The owner's removal right after succeeds,
  // which shows that the refused call had left the item in place.
  EXPECT_EQ(w.code(), 403);
  w = call(&CollectionRoutes::removeCollectionItem, console("DELETE", "/x"),
           {{"id", manual}, {"entityId", "film-1"}});
  ASSERT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "{\"removed\":\"film-1\"}\n");
  items = store_->collections().CollectionItems(bg, manual);
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
  // Once removed, the same item is gone.
  w = call(&CollectionRoutes::removeCollectionItem, console("DELETE", "/x"),
           {{"id", manual}, {"entityId", "film-1"}});
  // The collection itself still exists, so the message names the item and not the collection.
  EXPECT_EQ(w.code(), 404) << w.body();
  EXPECT_EQ(errorOf(w), "collection item not found");
}

}  // namespace
}  // namespace orvane::server
