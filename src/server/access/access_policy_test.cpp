/*
 * Checks the access policy from the inside out: the pure ceiling and merge functions, then the
 * console and null-policy paths on a control with a null store, then a fixture over a small
 * catalogue. The catalogue cases share one path: write users and grants, build a request for a
 * caller, derive its policy, and hand that to a filter, a grant lookup or a gate. A derived policy
 * carries its own copy of the grants, so a case that changes grants derives the policy again
 * before it looks. Refusals are told apart by status and message, because several checks answer
 * 403.
 */
#include "server/access/access_policy.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/access/access_test_fixture.h"
#include "server/testing/recorder.h"

namespace orvane::server {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace access_policy {

using access::AccessControl;
using access::AccessPolicy;
using access::maxQualityCeiling;
using access::MemberFrameAccess;
using access::mergeGrant;
using access::playbackGrantFromRequest;
using access::policyFromContext;
using access::qualityRank;
using http::AuthenticatedSessionFrom;
using http::Handler;
using http::Request;
using http::ResponseWriter;
using http::WithSession;
using testing::MakeRequest;
using testing::ResponseRecorder;

// Never cancelled, so a read that fails under it has another cause; the case that wants a failed
// read derives a cancelled context from it.
const base::Context bg = base::Context::Background();

// --- ceilings and merges, no catalogue needed ---

TEST(QualityCeiling, RanksAndMaxima) {
  // The result is one of the two inputs, letter for letter: ranking ignores case and outer blanks,
  // but "MAX" comes back in capitals and " maximum " with its blanks.
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {"1080p", "720p", "1080p"},
      {"720p", "1080p", "1080p"},
      {"original", "1080p", "original"},  // uncapped outranks every height
      {"1080p", "MAX", "MAX"},
      {" maximum ", "1080", " maximum "},
      {"720p", "", ""},  // no ceiling on one side: none at all
      {"", "720p", ""},
      {"  ", "480p", ""},
      {"hd", "720", "hd"},  // equal ranks keep a
      {"720", "HD", "720"},
      {"sd", "360p", "sd"},
      {"4k", "1080p", "1080p"},  // unknown texts rank below 1080
      {"4k", "720p", "4k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(maxQualityCeiling(c.a, c.b), c.want);
  }
  // Trimmed and lower-cased this is "fullhd", hence 1080.
  EXPECT_EQ(qualityRank(" FullHD "), 1080);
  EXPECT_EQ(qualityRank("240"), 240);
  // Compared by order and not by value, so the rank of the uncapped words may change as long as it
  // stays on top.
  EXPECT_GT(qualityRank("original"), qualityRank("1080p"));
  // By rank alone a blank would stand above 720 and below 1080, so maxQualityCeiling has to test
  // for blanks before it ranks. Otherwise "1080p" against "" would give "1080p" and put a cap on
  // an uncapped grant.
  EXPECT_EQ(qualityRank(""), 1000);
}

TEST(MergeGrant, FlagsUnionCeilingMaxRestFromFirst) {
  // Apart from canView, the two grants differ in every field checked below, so a value taken from
  // the wrong side shows up.
  core::LibraryGrant a = testing::AccessTest::grant("lib-a", true, true, true, "720p");
  a.userId = "u1";
  a.ratingCeiling = "PG";
  core::LibraryGrant b = testing::AccessTest::grant("lib-b", true, false, false, "1080p");
  b.userId = "u2";
  b.canDownload = true;
  b.ratingCeiling = "R";
  core::LibraryGrant m = mergeGrant(a, b);
  // Play and transcode come from a alone and download from b alone; taking one side whole, or
  // requiring a flag in both, would fail here.
  EXPECT_TRUE(m.canView && m.canPlay && m.canDownload && m.allowTranscode);
  EXPECT_EQ(m.maxQuality, "1080p");
  EXPECT_EQ(m.userId, "u1");
  EXPECT_EQ(m.libraryId, "lib-a");
  // The rating ceiling is not merged: a's "PG" stays beside b's "R", so the order of the arguments
  // matters for this field.
  EXPECT_EQ(m.ratingCeiling, "PG");
}

// A handler mounted without the play gate finds no rights at all instead of open ones, since the
// missing grant reads as a default-constructed one.
TEST(PlaybackGrantFromRequest, WithoutTheGateEverythingIsOff) {
  auto r = MakeRequest("GET", "/x");
  EXPECT_EQ(playbackGrantFromRequest(r), core::LibraryGrant{});
  EXPECT_EQ(policyFromContext(r.ctx), nullptr);
}

// The local console never needs the catalogue: everything works with none.
TEST(ConsolePolicy, AllWithoutAnyRead) {
  // The control keeps a reference to the hook, so the hook is declared first and outlives it.
  std::function<void()> hook;
  // With a null store every user read fails, so the successes below show that the console is
  // answered before any read.
  AccessControl access(nullptr, hook);
  auto r = testing::AccessTest::console("GET", "/api/entities/e1");
  auto policy = access.accessPolicy(r);
  ASSERT_TRUE(policy) << policy.error().message();
  EXPECT_EQ(policy->UserID, "owner");
  EXPECT_TRUE(policy->Owner && policy->All);
  EXPECT_FALSE(policy->Denied);
  EXPECT_TRUE(policy->AllowsLibrary("anything"));

  ResponseRecorder w;
  EXPECT_TRUE(access.requireOwner(w, r));
  // For a policy with All the answer is true without looking the entity up; it says nothing about
  // whether the entity exists.
  auto visible = access.visibleEntity(bg, &*policy, "unknown");
  ASSERT_TRUE(visible);
  EXPECT_TRUE(*visible);
  // Given out of alphabetical order on purpose, so that a filter which sorted its result would be
  // noticed.
  auto ids = access.filterEntityIDs(bg, &*policy, {"b", "a"});
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"b", "a"}));
  auto grant = access.entityStreamGrant(bg, &*policy, "unknown");
  ASSERT_TRUE(grant);
  EXPECT_TRUE(grant->found);
  EXPECT_TRUE(grant->grant.canView && grant->grant.canPlay && grant->grant.canDownload &&
              grant->grant.allowTranscode);
  // An empty ceiling means no cap, not the lowest quality.
  EXPECT_EQ(grant->grant.maxQuality, "");

  // Both entity gates pass an unknown entity; the handler answers for it.
  r.pathValues["entityId"] = "unknown";
  bool ran = false;
  core::LibraryGrant seen;
  access.gateEntityPlay([&](ResponseWriter&, Request& in) {
    ran = true;
    seen = playbackGrantFromRequest(in);
    EXPECT_NE(policyFromContext(in.ctx), nullptr);
  })(w, r);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(seen.canPlay);
  // Still 0 although requireOwner and the play gate have both used this recorder: neither writes a
  // status when it lets the caller pass, which leaves the answer to the handler.
  EXPECT_EQ(w.status(), 0);
}

// A null policy shows in two ways: the list filters return an error, while the yes-or-no questions
// succeed with a negative answer. Callers of the second kind must look at the value, not just at
// the success.
TEST(NullPolicy, FiltersRefuseAndPredicatesKeepNothing) {
  std::function<void()> hook;
  AccessControl access(nullptr, hook);
  auto ids = access.filterEntityIDs(bg, nullptr, {"a"});
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().message(), "access denied");
  // Even an empty list is refused, so the policy has to be tested before any shortcut for empty
  // input.
  EXPECT_FALSE(access.filterEntities(bg, nullptr, {}));
  EXPECT_FALSE(access.filterHomeCards(bg, nullptr, {}));
  auto keep = access.policyKeepSet(bg, nullptr, {"a"});
  ASSERT_TRUE(keep);
  EXPECT_FALSE((*keep)("a"));
  auto visible = access.visibleEntity(bg, nullptr, "a");
  ASSERT_TRUE(visible);
  EXPECT_FALSE(*visible);
  auto grant = access.entityStreamGrant(bg, nullptr, "a");
  ASSERT_TRUE(grant);
  EXPECT_FALSE(grant->found);
}

// The catalogue has two libraries, films with two present entities and kids with one. The fourth
// entity, gone, lies in films but its file is marked missing, which separates "library allowed"
// from "entity visible".
class AccessPolicyTest : public testing::AccessTest {
 protected:
  void SetUp() override {
    // Runs first because the lines below hand store_ to the control and fill the catalogue.
    AccessTest::SetUp();
    access_ = std::make_unique<AccessControl>(store_.get(), hook_);
    addLibrary("films");
    addLibrary("kids");
    addEntity("film-1", "films");
    addEntity("film-2", "films");
    addEntity("cartoon", "kids");
    addEntity("gone", "films", core::kScanStatusMissing);
  }

  // On a failed read this records the failure and returns a default policy, which allows no
  // library, so the case carries on without rights it never had.
  AccessPolicy policyOf(const Request& r) {
    auto p = access_->accessPolicy(r);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : AccessPolicy{};
  }

  // Runs handler behind gate and answers the recorder and whether it ran.
  std::pair<ResponseRecorder, bool> through(Handler gate(const AccessControl&, Handler),
                                            Request r) {
    ResponseRecorder w;
    bool ran = false;
    // The request was taken by value because a gate writes its policy into the request's context;
    // the caller's copy stays as it was and can be used for another gate.
    gate(*access_, [&](ResponseWriter&, Request&) { ran = true; })(w, r);
    return {std::move(w), ran};
  }

  int hookCalls_ = 0;
  // Declared before access_, which holds a reference to it: members are destroyed in reverse
  // order, so the control goes first.
  std::function<void()> hook_ = [this] { hookCalls_++; };
  std::unique_ptr<AccessControl> access_;
};

// These plain functions give the three gates one signature, which through takes as a function
// pointer.
Handler viewGate(const AccessControl& a, Handler next) { return a.gateEntityView(std::move(next)); }
Handler playGate(const AccessControl& a, Handler next) { return a.gateEntityPlay(std::move(next)); }
Handler ownerGate(const AccessControl& a, Handler next) { return a.ownerOnly(std::move(next)); }

TEST_F(AccessPolicyTest, PairedDevicesActForTheOwnerWhileTheOwnerIsEnabled) {
  auto p = policyOf(device("GET", "/x"));
  EXPECT_TRUE(p.All && p.Owner);
  EXPECT_EQ(p.UserID, "owner");

  auto owner = household().GetUser(bg, "owner");
  // Two layers are checked: the read succeeded, and it found a row.
  ASSERT_TRUE(owner && owner->has_value());
  core::User disabled = **owner;
  disabled.disabled = true;
  // The store protects the owner from being disabled through UpdateUser, so
  // the row is changed directly, as an older catalogue might hold it.
  if (!household().UpdateUser(bg, disabled)) {
    ASSERT_TRUE(store_->DB().Exec(bg, "UPDATE users SET disabled = 1 WHERE id = 'owner'"));
  }
  // An identical request now gives the opposite result, because the policy follows the row in the
  // users table and not what the session was worth earlier.
  auto denied = policyOf(device("GET", "/x"));
  EXPECT_TRUE(denied.Denied);
  EXPECT_FALSE(denied.All);
  ResponseRecorder w;
  EXPECT_FALSE(access_->requirePolicy(w, device("GET", "/x")));
  EXPECT_EQ(w.code(), 403);
  EXPECT_EQ(errorOf(w), "access denied");
  // A fresh recorder, so that this answer is not mixed with the refusal already written to the
  // first one.
  ResponseRecorder w2;
  EXPECT_FALSE(access_->requireOwner(w2, device("GET", "/x")));
  EXPECT_EQ(errorOf(w2), "owner access is required");
}

TEST_F(AccessPolicyTest, DeniedCallers) {
  addUser("off", "member", /*disabled=*/true);
  struct Case {
    const char* name;
    std::string userId;
  } cases[] = {{"session without user", "  "}, {"unknown user", "nobody"}, {"disabled", "off"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = account("GET", "/x", c.userId);
    EXPECT_TRUE(policyOf(r).Denied);
    ResponseRecorder w;
    // The entity exists and has a present file, so the refusal can only come from the caller.
    EXPECT_FALSE(access_->requireEntityAccess(w, r, "film-1"));
    EXPECT_EQ(w.code(), 403);
    EXPECT_EQ(errorOf(w), "access denied");
  }
}

TEST_F(AccessPolicyTest, MemberWithoutViewingGrantSeesNothing) {
  addUser("kid");
  // Playing is granted without viewing. Viewing is the precondition for every other right, so this
  // grant opens nothing.
  setGrants("kid", {grant("films", /*view=*/false, /*play=*/true)});
  auto r = account("GET", "/x", "kid");
  auto p = policyOf(r);
  // The member is known and enabled, hence not Denied; it merely has no library to look into. Both
  // states lead to the same 403 below.
  EXPECT_FALSE(p.Denied || p.All || p.Owner);
  EXPECT_EQ(p.grants.size(), 1u);  // kept, though not viewable
  EXPECT_TRUE(p.allowed.empty());

  auto ids = access_->filterEntityIDs(bg, &p, {"film-1", "cartoon"});
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  auto entities = access_->filterEntities(bg, &p, {core::Entity{.id = "film-1"}});
  ASSERT_TRUE(entities);
  EXPECT_TRUE(entities->empty());
  ResponseRecorder w;
  EXPECT_FALSE(access_->requireEntityAccess(w, r, "film-1"));
  EXPECT_EQ(w.code(), 403);
  auto streamGrant = access_->entityStreamGrant(bg, &p, "film-1");
  ASSERT_TRUE(streamGrant);
  // Only viewable grants enter the merge. The one grant over films allows playing but not viewing,
  // so nothing is left to merge and found stays false.
  EXPECT_FALSE(streamGrant->found);
}

TEST_F(AccessPolicyTest, MemberSeesItsLibrariesButNoEntityWithoutAPresentFile) {
  addUser("kid");
  setGrants("kid", {grant("films", true), grant("kids", true)});
  auto p = policyOf(account("GET", "/x", "kid"));
  EXPECT_TRUE(p.AllowsLibrary("films"));
  EXPECT_FALSE(p.AllowsLibrary("elsewhere"));

  // The false rows have different grounds: gone is in a granted library but has no present file,
  // while the other two ids match no entity. None of them is an error, so the lookup itself must
  // succeed.
  struct Case {
    const char* id;
    bool want;
  } cases[] = {
      {"film-1", true}, {"cartoon", true}, {"gone", false}, {"unknown", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto v = access_->visibleEntity(bg, &p, c.id);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, c.want);
  }
  // Order is the input's.
  auto ids = access_->filterEntityIDs(bg, &p, {"gone", "film-2", "unknown", "cartoon", "film-1"});
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"film-2", "cartoon", "film-1"}));
  auto keep = access_->policyKeepSet(bg, &p, {"film-1", "gone"});
  ASSERT_TRUE(keep);
  EXPECT_TRUE((*keep)("film-1"));
  EXPECT_FALSE((*keep)("gone"));
  // This member may see cartoon, yet the answer is false, because the predicate knows just the ids
  // it was built from. A caller has to pass in every id it will ask about later.
  EXPECT_FALSE((*keep)("cartoon"));  // not in the list it was built for
}

TEST_F(AccessPolicyTest, ViewingWithoutPlayingOpensDetailsButNotPlayback) {
  addUser("kid");
  setGrants("kid", {grant("films", true, /*play=*/false)});
  auto r = account("GET", "/api/entities/film-1", "kid");
  // The gates take the entity from the path values and not from the URL text, so the case fills in
  // by hand what routing would supply.
  r.pathValues["id"] = "film-1";
  auto [viewed, viewRan] = through(viewGate, r);
  EXPECT_TRUE(viewRan);

  auto p = account("POST", "/api/items/film-1/playback-info", "kid");
  p.pathValues["entityId"] = "film-1";
  auto [played, playRan] = through(playGate, p);
  // The same grant over the same entity passes the view gate and stops here, since the play gate
  // also needs canPlay.
  EXPECT_FALSE(playRan);
  EXPECT_EQ(played.code(), 403);
  EXPECT_EQ(errorOf(played), "access denied");

  // An entity outside the grant is refused by the view gate too.
  auto other = account("GET", "/api/entities/cartoon", "kid");
  other.pathValues["id"] = "cartoon";
  auto [refused, refusedRan] = through(viewGate, other);
  EXPECT_FALSE(refusedRan);
  EXPECT_EQ(refused.code(), 403);
}

TEST_F(AccessPolicyTest, ViewGateLeavesThePolicyForTheHandler) {
  addUser("kid");
  setGrants("kid", {grant("films", true)});
  auto r = account("PUT", "/api/progress/film-1", "kid");
  r.pathValues["entityId"] = "film-1";
  r.pathValues["id"] = "cartoon";  // entityId wins over id
  std::shared_ptr<const AccessPolicy> seen;
  ResponseRecorder w;
  // Had the gate read "id", it would have checked cartoon, which lies in the ungranted kids
  // library; the handler would not have run and seen would still be null.
  access_->gateEntityView([&](ResponseWriter&, Request& in) { seen = policyFromContext(in.ctx); })(
      w, r);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->UserID, "kid");
  EXPECT_TRUE(seen->AllowsLibrary("films"));
}

TEST_F(AccessPolicyTest, PlaybackGrantMergesEveryViewableLibraryOfTheEntity) {
  addLibrary("hd");
  // One film in two libraries: a capped playable grant and an uncapped-ish
  // viewing one.
  ASSERT_FALSE(store_->catalog().LinkFileEntity(
      *store_->catalog().UpsertFile(core::File{.libraryId = "hd",
                                               .uri = "file:///nonexistent/hd/film-1.mkv",
                                               .path = "/nonexistent/hd/film-1.mkv",
                                               .extension = "mkv",
                                               .scanStatus = "scanned"}),
      "film-1", ""));
  addUser("kid");
  struct Case {
    const char* name;
    std::string filmsQuality, hdQuality;
    std::string want;
  } cases[] = {
      {"higher ceiling wins", "720p", "1080p", "1080p"},
      {"one side uncapped", "720p", "", ""},
      {"original outranks 1080p", "original", "1080p", "original"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The right to play comes from films alone and hd only allows viewing, yet both ceilings
    // count. In the first row a 720p playing grant and a 1080p viewing grant together allow
    // playback up to 1080p.
    setGrants("kid", {grant("films", true, /*play=*/true, /*transcode=*/true, c.filmsQuality),
                      grant("hd", true, false, false, c.hdQuality)});
    // Derived inside the loop because a policy made before setGrants would still carry the
    // previous row's ceilings.
    auto p = policyOf(account("GET", "/x", "kid"));
    auto g = access_->entityStreamGrant(bg, &p, "film-1");
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_TRUE(g->found);
    EXPECT_TRUE(g->grant.canView && g->grant.canPlay && g->grant.allowTranscode);
    EXPECT_FALSE(g->grant.canDownload);
    EXPECT_EQ(g->grant.maxQuality, c.want);
  }

  // The play gate hands the merged grant to the handler.
  auto r = account("GET", "/playback/film-1/s/a", "kid");
  r.pathValues["entityId"] = "film-1";
  core::LibraryGrant seen;
  ResponseRecorder w;
  access_->gateEntityPlay(
      [&](ResponseWriter&, Request& in) { seen = playbackGrantFromRequest(in); })(w, r);
  EXPECT_TRUE(seen.canPlay);
  // The grants are still those of the last row, "original" for films and "1080p" for hd, and
  // "original" ranks higher.
  EXPECT_EQ(seen.maxQuality, "original");

  // A library granted without viewing adds nothing.
  setGrants("kid", {grant("films", true, false), grant("hd", false, true, true)});
  auto p = policyOf(account("GET", "/x", "kid"));
  auto g = access_->entityStreamGrant(bg, &p, "film-1");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->found);
  // The hd grant would bring playing and transcoding but lacks viewing, so it is left out; films
  // alone makes the entity found, without the right to play.
  EXPECT_FALSE(g->grant.canPlay);
}

TEST_F(AccessPolicyTest, HomeCardsLoseWhatTheMemberMayNotSee) {
  addUser("kid");
  setGrants("kid", {grant("films", true)});
  auto p = policyOf(account("GET", "/x", "kid"));
  auto item = [](std::string entity, std::string art) {
    core::CardItem it;
    it.entityId = std::move(entity);
    it.artworkEntityId = std::move(art);
    // Reads the id from the item, because art was moved from on the line above.
    it.artworkUri = it.artworkEntityId.empty() ? "" : "/artwork/" + it.artworkEntityId;
    it.title = "t";
    it.subtitle = "by someone";
    return it;
  };
  std::vector<core::HomeCard> cards(5);
  cards[0].title = "mixed";
  // One item of each kind: a visible entity with hidden artwork, a hidden entity, and an item that
  // is visible throughout.
  cards[0].items = {item("film-1", "cartoon"), item("cartoon", ""), item("film-2", "film-2")};
  cards[1].title = "hidden only";
  cards[1].items = {item("cartoon", ""), item("gone", "")};
  cards[2].title = "empty";
  cards[3].title = "no entities";
  cards[3].items = {item("", "")};
  cards[4].title = "hidden artwork only";
  cards[4].items = {item("", "cartoon")};

  auto all = policyOf(console("GET", "/"));
  auto unchanged = access_->filterHomeCards(bg, &all, cards);
  ASSERT_TRUE(unchanged);
  // Whole cards are compared, subtitles included: for a policy with All nothing is cleared, so the
  // clearing applies to members only.
  EXPECT_EQ(*unchanged, cards);

  auto got = access_->filterHomeCards(bg, &p, cards);
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> titles;
  for (const auto& c : *got) titles.push_back(c.title);
  // A card of items without entity ids stays; one whose only reference was
  // hidden artwork keeps the item, without its picture.
  EXPECT_EQ(titles,
            (std::vector<std::string>{"mixed", "empty", "no entities", "hidden artwork only"}));
  const auto& mixed = (*got)[0].items;
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_EQ(mixed[0].entityId, "film-1");
  EXPECT_EQ(mixed[0].artworkEntityId, "");
  EXPECT_EQ(mixed[0].artworkUri, "");
  EXPECT_EQ(mixed[1].entityId, "film-2");
  EXPECT_EQ(mixed[1].artworkEntityId, "film-2");
  EXPECT_EQ(mixed[1].artworkUri, "/artwork/film-2");
  // Subtitles go even from film-2, where both the entity and its artwork are visible.
  for (const auto& c : *got) {
    for (const auto& it : c.items) EXPECT_EQ(it.subtitle, "");
  }
  // Index 3 here was index 4 in the input, because the "hidden only" card before it was dropped.
  EXPECT_EQ((*got)[3].items[0].artworkUri, "");
}

TEST_F(AccessPolicyTest, OwnerCheck) {
  addUser("kid");
  addUser("co-owner", "owner");
  addUser("old-owner", "owner", /*disabled=*/true);
  // The role alone is not enough: old-owner has it but is disabled. Nor is one fixed user meant,
  // since co-owner passes as well.
  struct Case {
    const char* name;
    Request r;
    bool pass;
  } cases[] = {
      {"console", console("GET", "/x"), true},
      {"paired device", device("GET", "/x"), true},
      {"enabled owner account", account("GET", "/x", "co-owner"), true},
      {"member", account("GET", "/x", "kid"), false},
      {"disabled owner", account("GET", "/x", "old-owner"), false},
      {"unknown user", account("GET", "/x", "ghost"), false},
      {"session without user", account("GET", "/x", ""), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder w;
    EXPECT_EQ(access_->requireOwner(w, c.r), c.pass);
    // Owner answers are never kept by a cache, refusals neither.
    EXPECT_EQ(w.sent().Get("Cache-Control"), "no-store");
    if (!c.pass) {
      EXPECT_EQ(w.code(), 403);
      EXPECT_EQ(errorOf(w), "owner access is required");
    }
  }
  EXPECT_EQ(AccessControl::requestOwnerUserID(console("GET", "/x")), "owner");
  EXPECT_EQ(AccessControl::requestOwnerUserID(account("GET", "/x", " kid ")), "kid");
  // The id proves no right by itself: the same session without a user is refused by requireOwner
  // above, so this name counts as the caller's only once the owner check has passed.
  EXPECT_EQ(AccessControl::requestOwnerUserID(account("GET", "/x", "")), "owner");
}

TEST_F(AccessPolicyTest, OwnerGateRunsBeforeTheViewGate) {
  addUser("kid");
  setGrants("kid", {grant("films", true)});
  // The listen-later route: a member is refused as a non-owner even for an
  // entity it could not see.
  auto r = account("POST", "/api/listen-later/cartoon", "kid");
  r.pathValues["entityId"] = "cartoon";
  bool ran = false;
  ResponseRecorder w;
  // The outermost gate runs first. Nested the other way round, the view gate would refuse cartoon
  // with "access denied", so the message checked below tells which gate spoke.
  access_->ownerOnly(access_->gateEntityView([&](ResponseWriter&, Request&) { ran = true; }))(w, r);
  EXPECT_FALSE(ran);
  EXPECT_EQ(w.code(), 403);
  EXPECT_EQ(errorOf(w), "owner access is required");
}

TEST_F(AccessPolicyTest, OwnerCheckFailsWithTheStoreMessageWhenTheUserCannotBeRead) {
  // A cancelled context makes the user read fail while the store itself stays intact.
  auto gone = base::WithCancel(bg);
  gone.cancel();
  auto r = account("GET", "/x", "kid");
  // Replacing the context would lose the session stored in it, so the session is taken from the
  // old context and put into the cancelled one.
  r.ctx = WithSession(gone.ctx, *AuthenticatedSessionFrom(r.ctx));
  ResponseRecorder w;
  // A failed read refuses like a missing role does, but with 500, so that it is not mistaken for a
  // decision about the caller.
  EXPECT_FALSE(access_->requireOwner(w, r));
  EXPECT_EQ(w.code(), 500);
  EXPECT_NE(errorOf(w), "");
}

// The steps build on each other: links, bindings and hook calls from earlier sign-ins are still
// there for the later ones, so the order must be kept.
TEST_F(AccessPolicyTest, ResolveAccountUser) {
  // A user linked to the account.
  addUser("linked", "member", false, "acct-linked");
  // The blanks around the account id do not prevent the match with the stored "acct-linked".
  EXPECT_EQ(access_->ResolveAccountUser(bg, {.active = true, .accountId = " acct-linked "}),
            "linked");
  EXPECT_EQ(access_->ResolveAccountUser(bg, {.active = true, .accountId = "  "}), "");

  // The account that owns this server becomes the owner and is linked.
  EXPECT_EQ(
      access_->ResolveAccountUser(bg, {.active = true, .accountId = "acct-own", .owner = true}),
      "owner");
  auto owner = household().GetUser(bg, "owner");
  ASSERT_TRUE(owner && owner->has_value());
  EXPECT_EQ((*owner)->accountId, "acct-own");
  // Linking an account to a user that already exists does not call the hook.
  EXPECT_EQ(hookCalls_, 0);

  // No identity, or one without invitation or user: nobody.
  EXPECT_EQ(access_->ResolveAccountUser(bg, {.active = true, .accountId = "acct-x"}), "");
  EXPECT_EQ(access_->ResolveAccountUser(
                bg, {.active = true, .accountId = "acct-x", .email = "stranger@example.com"}),
            "");

  // An e-mail that an invitation names: a new member named after it, with
  // the invitation's grants.
  core::Invitation inv;
  inv.id = "inv-1";
  inv.inviterId = "owner";
  // Stored in lower case, while the sign-in below brings capitals and outer blanks; they match
  // only after trimming and case folding.
  inv.hintEmail = "ana@example.com";
  inv.grants = {core::InvitationGrant{.libraryId = "films", .canView = true}};
  ASSERT_TRUE(household().CreateInvitation(bg, inv));
  std::string ana = access_->ResolveAccountUser(
      bg, {.active = true, .accountId = "acct-ana", .email = " Ana@Example.com "});
  ASSERT_NE(ana, "");
  auto user = household().GetUser(bg, ana);
  ASSERT_TRUE(user && user->has_value());
  EXPECT_EQ((*user)->displayName, "ana@example.com");
  EXPECT_EQ((*user)->role, "member");
  EXPECT_EQ((*user)->accountId, "acct-ana");
  auto invitations = household().ListInvitations(bg, "claimed");
  ASSERT_TRUE(invitations);
  ASSERT_EQ(invitations->size(), 1u);
  EXPECT_EQ((*invitations)[0].claimedBy, ana);
  // The invitation's grant has become an ordinary library grant of the new member, so the normal
  // policy path finds it.
  auto p = policyOf(account("GET", "/x", ana));
  EXPECT_TRUE(p.AllowsLibrary("films"));
  auto bound = household().UserByIdentity(bg, "email", "ana@example.com");
  ASSERT_TRUE(bound && bound->has_value());
  EXPECT_EQ((*bound)->id, ana);
  // One call in all so far, from the sign-in that created a member and claimed the invitation.
  EXPECT_EQ(hookCalls_, 1);
  // Met again, the account answers from its link.
  EXPECT_EQ(access_->ResolveAccountUser(bg, {.active = true, .accountId = "acct-ana"}), ana);

  // An e-mail bound to one user and a Steam id bound to another: nobody.
  addUser("by-mail");
  addUser("by-steam");
  ASSERT_TRUE(
      household().AddIdentityBinding(bg, core::IdentityBinding{.id = "b1",
                                                               .userId = "by-mail",
                                                               .provider = "email",
                                                               .externalId = "x@example.com",
                                                               .verified = true}));
  ASSERT_TRUE(household().AddIdentityBinding(bg, core::IdentityBinding{.id = "b2",
                                                                       .userId = "by-steam",
                                                                       .provider = "steam",
                                                                       .externalId = "7656",
                                                                       .verified = true}));
  // Two verified identities that point to different users give no user at all instead of a choice
  // between them. The refusal also leaves by-mail unlinked; otherwise the next sign-in could not
  // claim it.
  EXPECT_EQ(
      access_->ResolveAccountUser(
          bg,
          {.active = true, .accountId = "acct-both", .email = "x@example.com", .steamId = "7656"}),
      "");
  // Just the e-mail links the account to its user.
  EXPECT_EQ(access_->ResolveAccountUser(
                bg, {.active = true, .accountId = "acct-mail", .email = "x@example.com"}),
            "by-mail");
  auto linked = household().GetUser(bg, "by-mail");
  ASSERT_TRUE(linked && linked->has_value());
  EXPECT_EQ((*linked)->accountId, "acct-mail");
  // A user already linked to another account is not taken over.
  EXPECT_EQ(access_->ResolveAccountUser(
                bg, {.active = true, .accountId = "acct-other", .email = "x@example.com"}),
            "");
}

// Asks by user id and without a request, as there is no session context here for the policy to be
// read from.
TEST_F(AccessPolicyTest, MemberFramesAskThePolicyAfresh) {
  addUser("kid");
  setGrants("kid", {grant("films", true)});
  auto& frames = access_->memberFrames();
  using Reach = MemberFrameAccess::Reach;
  EXPECT_EQ(*frames.PolicyReach(bg, "owner"), Reach::kAll);
  EXPECT_EQ(*frames.PolicyReach(bg, "kid"), Reach::kSome);
  // An unknown user is an ordinary answer, kDenied, and not an error.
  EXPECT_EQ(*frames.PolicyReach(bg, "ghost"), Reach::kDenied);
  EXPECT_EQ(*frames.EntityVisible(bg, "kid", "film-1"), true);
  EXPECT_EQ(*frames.EntityVisible(bg, "kid", "cartoon"), false);
  EXPECT_EQ(*frames.EntityVisible(bg, "ghost", "film-1"), false);
  auto profile = household().ProfileForUser(bg, "kid");
  ASSERT_TRUE(profile && profile->has_value());
  auto owner = frames.ProfileOwner(bg, (*profile)->id);
  ASSERT_TRUE(owner && owner->has_value());
  EXPECT_EQ(**owner, "kid");
  auto none = frames.ProfileOwner(bg, "no-such-profile");
  // The read succeeds and the optional is empty, so a caller must check both layers before using
  // the owner's id.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace access_policy
}  // namespace
}  // namespace orvane::server
