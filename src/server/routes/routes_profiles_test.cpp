/*
 * Tests the PIN limits and the profile handlers at two levels: first the two limiters alone, with
 * times passed in by hand, then the handlers called directly on requests, without a router. The
 * fixture holds the access policy and the active-profile record that the handlers share, and a
 * clock that moves when a test changes now_. The caller's identity comes with the request, as a
 * console, a device or a session put into its context. Attempts add up within a test, so their
 * order and the clock steps between them decide whether an answer is 403 or 429.
 */
#include "server/routes/routes_profiles.h"

#include <functional>
#include <map>
#include <memory>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "server/access/access_test_fixture.h"
#include "server/testing/recorder.h"
#include "server/testing/wait_until.h"

namespace orvane::server {

using access::AccessControl;
using access::ActiveProfiles;
using access::pinHash;
using access::pinMatches;
using http::Request;
using http::WithClientIP;
using routes::PinAttemptLimiter;
using routes::ProfilePinLockout;
using routes::ProfileRoutes;

namespace {

using testing::MakeRequest;
using testing::ResponseRecorder;

// Walks one key through the limiter's whole life: free attempts, the first block, doubling blocks
// up to the hour, and a right PIN. It calls admit and then failed for each wrong attempt, as the
// activation handler does.
TEST(PinAttemptLimiterTest, FiveAMinuteThenDoublingBlocks) {
  PinAttemptLimiter limit;
  const base::Time t0 = base::Time::FromUnix(1'700'000'000);
  auto at = [&](int seconds) { return t0.Add(std::chrono::seconds(seconds)); };
  for (int i = 0; i < 5; i++) {
    ASSERT_FALSE(limit.admit("k", at(i))) << i;
    limit.failed("k", at(i));
  }
  // The sixth within the minute waits for the minute's end.
  auto wait = limit.admit("k", at(10));
  // The window began with the first attempt at second 0 and ends at second 60, so an attempt at
  // second 10 has 50 seconds to wait. Attempts in between do not move the window.
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, std::chrono::seconds(50));
  EXPECT_TRUE(limit.admit("other", at(10)) == std::nullopt);  // keys are separate

  // Each failure after the block doubles the next one.
  base::Time now = at(60);
  // The refusal above set blocks to 1, so the first failure here doubles the one-minute window
  // once, to 2 minutes. The fifth gives 32; the sixth would give 64 and is cut to 60, where the
  // block then stays.
  for (int minutes : {2, 4, 8, 16, 32, 60, 60}) {
    SCOPED_TRACE(minutes);
    ASSERT_FALSE(limit.admit("k", now));
    limit.failed("k", now);
    // Asking one second into the block shows that the time left is reported, not the block's full
    // length. A refused call changes neither the attempt count nor the block, so the next step
    // still starts from the same end.
    auto blocked = limit.admit("k", now.Add(std::chrono::seconds(1)));
    ASSERT_TRUE(blocked);
    EXPECT_EQ(*blocked, std::chrono::minutes(minutes) - std::chrono::seconds(1));
    // Lands exactly on the end of the block. The limiter refuses only while now is before
    // blockedUntil, so this instant is already admitted, and a client that waits just as long as
    // it was told gets through.
    now = now.Add(std::chrono::minutes(minutes));
  }

  // A right PIN forgets it all.
  ASSERT_FALSE(limit.admit("k", now));
  // Erases the entry, escalation included. Five attempts then pass at one instant, whereas a key
  // that kept its blocks would skip the window count altogether.
  limit.succeeded("k");
  for (int i = 0; i < 5; i++) ASSERT_FALSE(limit.admit("k", now)) << i;
}

// This limiter has no call for a wrong PIN: admit itself takes the lock, before the outcome is
// known, and a right PIN undoes it. The test therefore needs nothing but admit to escalate.
TEST(ProfilePinLockoutTest, TenFreeThenDoublingLocksAcrossCallers) {
  ProfilePinLockout lockout;
  const base::Time t0 = base::Time::FromUnix(1'700'000'000);
  // The tenth attempt still goes ahead but sets the lock behind it, so the eleventh, at the same
  // instant, is the first to be refused and sees the full minute.
  for (int i = 0; i < ProfilePinLockout::kFreeAttempts; i++) {
    ASSERT_FALSE(lockout.admit("p", t0)) << i;
  }
  auto locked = lockout.admit("p", t0);
  ASSERT_TRUE(locked);
  EXPECT_EQ(*locked, std::chrono::minutes(1));
  EXPECT_FALSE(lockout.admit("other", t0));  // profiles are separate

  // Each lock lets one attempt through and locks for twice as long behind it.
  base::Time now = t0.Add(std::chrono::minutes(1));
  // One lock has been taken by now, so the next admitted attempt locks for 1 * 2 = 2 minutes, the
  // one after for 4. After 32 the doubling reaches 64 and is cut to the hour.
  for (int minutes : {2, 4, 8, 16, 32, 60, 60}) {
    SCOPED_TRACE(minutes);
    ASSERT_FALSE(lockout.admit("p", now));
    // Same instant as the admission before it: a second, parallel attempt meets the lock at once,
    // with all of its time still to run.
    auto again = lockout.admit("p", now);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, std::chrono::minutes(minutes));
    now = now.Add(std::chrono::minutes(minutes));
  }

  // Clears a lock that has just run out along with the count, so ten attempts are free again
  // instead of one.
  lockout.succeeded("p");
  for (int i = 0; i < ProfilePinLockout::kFreeAttempts; i++) {
    ASSERT_FALSE(lockout.admit("p", now)) << i;
  }
}

// Covers the two ways a key recovers without a right PIN: a window that ended before the limit was
// reached, and a long quiet time after a block.
TEST(PinAttemptLimiterTest, FreshMinuteRestoresTheFreeAttempts) {
  PinAttemptLimiter limit;
  const base::Time t0 = base::Time::FromUnix(1'700'000'000);
  for (int i = 0; i < 4; i++) {
    ASSERT_FALSE(limit.admit("k", t0));
    limit.failed("k", t0);
  }
  // At 61 seconds the old window is over and its four attempts are dropped. Had they been kept,
  // the second attempt of this loop would already be refused.
  const base::Time later = t0.Add(std::chrono::seconds(61));
  for (int i = 0; i < 5; i++) {
    ASSERT_FALSE(limit.admit("k", later)) << i;
    limit.failed("k", later);
  }
  EXPECT_TRUE(limit.admit("k", later));
  // A day later, even an escalated key starts afresh.
  const base::Time nextDay = later.Add(std::chrono::hours(25));
  // The refusal just above left the key with one block. 25 hours exceed the 24 that forget it, so
  // the entry is reset and the free attempts count from zero again.
  for (int i = 0; i < 5; i++) ASSERT_FALSE(limit.admit("k", nextDay)) << i;
}

// Gives each test a store with the owner, one member and that member's first profile. The handlers
// keep references to access_ and active_, so routes_ is declared after both and is destroyed
// before them.
class ProfileRoutesTest : public testing::AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    access_ = std::make_unique<AccessControl>(store_.get(), hook_);
    active_ = std::make_unique<ActiveProfiles>(store_.get());
    routes_ = std::make_unique<ProfileRoutes>(ProfileRoutes::Services{
        .store = store_.get(), .access = access_.get(), .active = active_.get()});
    // The lambda reads now_ at each call, so a test moves the handlers' time by assigning to it,
    // with no real waiting. Until it does, successive attempts happen at the same instant.
    routes_->setClockForTest([this] { return now_; });
    member_ = addUser("ana");
    auto first = household().ProfileForUser(bg, member_.id);
    ASSERT_TRUE(first && first->has_value());
    memberFirst_ = (*first)->id;
  }

  using Method = void (ProfileRoutes::*)(ResponseWriter&, Request&);
  // Stands in for the router by filling in the path value the handler reads. The request is taken
  // by value, so one that a test keeps can be sent several times; an empty id leaves the path
  // value unset.
  ResponseRecorder call(Method m, Request r, std::string id = "") {
    if (!id.empty()) r.pathValues["id"] = id;
    ResponseRecorder w;
    (routes_.get()->*m)(w, r);
    return w;
  }
  ResponseRecorder activate(Request r, const std::string& id) {
    return call(&ProfileRoutes::activateProfile, std::move(r), id);
  }

  // Session id and user id are separate arguments, because a PIN activation belongs to one
  // session: a test can send the same user through two sessions, or a session whose user is empty
  // or unknown.
  static Request asSession(std::string_view method, std::string_view target, std::string sessionId,
                           std::string userId, std::string body = "") {
    auto r = MakeRequest(method, target, std::move(body));
    auth::Session s;
    s.id = std::move(sessionId);
    s.userId = std::move(userId);
    r.ctx = WithSession(r.ctx, std::move(s));
    return r;
  }
  Request asMember(std::string_view method, std::string_view target, std::string body = "") const {
    return asSession(method, target, "s1", member_.id, std::move(body));
  }

  // Writes straight to the store, past the route's ownership check, profile cap and derivation
  // slots. An empty verifier makes a profile without a PIN; a failed insert fails the test and
  // gives an empty id.
  std::string profile(const std::string& userId, const std::string& name,
                      const std::string& verifier = "") {
    auto p = household().CreateProfileForUser(bg, userId, name, verifier);
    EXPECT_TRUE(p) << p.error().message();
    return p ? p->id : "";
  }
  // Hashes the PIN 1234 outside the handlers' slots, so this derivation never reaches an observer
  // set for a test.
  std::string pinProfile(const std::string& userId, const std::string& name) {
    auto h = pinHash("1234");
    EXPECT_TRUE(h);
    return profile(userId, name, h ? *h : "");
  }

  std::vector<std::string> listedIDs(const ResponseRecorder& w) {
    std::vector<std::string> ids;
    auto v = json(w);
    for (const auto& p : v.at("profiles").as_array()) {
      ids.emplace_back(p.at("id").as_string());
    }
    return ids;
  }
  // Answers a marker instead of an empty string when the body is not an object or lacks the key,
  // so that a missing member cannot pass for an empty value.
  static std::string member(const ResponseRecorder& w, std::string_view key) {
    auto v = base::ParseJson(w.body());
    if (!v || !v->is_object() || !v->get_object().contains(key)) return "<absent>";
    return std::string(v->get_object().at(key).as_string());
  }

  std::function<void()> hook_ = [] {};
  std::unique_ptr<AccessControl> access_;
  std::unique_ptr<ActiveProfiles> active_;
  std::unique_ptr<ProfileRoutes> routes_;
  core::User member_;
  std::string memberFirst_;
  base::Time now_ = base::Time::FromUnix(1'700'000'000);
};

// --- list ---

TEST_F(ProfileRoutesTest, ListShowsWhatTheCallerMayActAs) {
  const std::string kids = profile("owner", "Kids");
  const std::string second = profile(member_.id, "Ana two");

  auto all = call(&ProfileRoutes::listProfiles, console("GET", "/api/profiles"));
  ASSERT_EQ(all.code(), 200) << all.body();
  // By name in byte order: "Ana two", "Kids", then the member's first, "ana".
  EXPECT_EQ(listedIDs(all), (std::vector<std::string>{"default", second, kids, memberFirst_}));
  EXPECT_EQ(member(all, "active"), "default");

  auto r = asMember("GET", "/api/profiles");
  r.headers.Set("X-Profile-Id", second);
  auto mine = call(&ProfileRoutes::listProfiles, std::move(r));
  ASSERT_EQ(mine.code(), 200) << mine.body();
  // The owner's profiles are filtered out, and the active id follows the header, since the profile
  // it names belongs to this member and has no PIN.
  EXPECT_EQ(listedIDs(mine), (std::vector<std::string>{second, memberFirst_}));
  EXPECT_EQ(member(mine, "active"), second);
}

TEST_F(ProfileRoutesTest, MemberWithoutProfilesListsNone) {
  ASSERT_FALSE(household().DeleteProfile(bg, memberFirst_));
  auto w = call(&ProfileRoutes::listProfiles, asMember("GET", "/api/profiles"));
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_TRUE(json(w).at("profiles").as_array().empty());
  // A member with nothing to act as still gets 200. The active id is then a made-up one that
  // carries the user's id, rather than the owner's default profile.
  EXPECT_EQ(member(w, "active"), "user-profile-unavailable-" + member_.id);
}

TEST_F(ProfileRoutesTest, RefusedCallersGetAccessDenied) {
  addUser("off", "member", /*disabled=*/true);
  const std::vector<std::pair<std::string, Request>> refused = {
      {"unidentified", MakeRequest("GET", "/api/profiles")},
      {"session without user", asSession("GET", "/api/profiles", "s9", "")},
      {"unknown user", asSession("GET", "/api/profiles", "s9", "ghost")},
      {"disabled member", asSession("GET", "/api/profiles", "s9", "off")},
  };
  for (const auto& [name, r] : refused) {
    SCOPED_TRACE(name);
    auto w = call(&ProfileRoutes::listProfiles, r);
    EXPECT_EQ(w.code(), 403);
    EXPECT_EQ(errorOf(w), "access denied");
    // The loop's request is const and already served the list call, so the creation gets its own
    // copy. The body is a valid one, which leaves the caller's identity as the reason for the
    // refusal.
    auto c = call(&ProfileRoutes::createProfile, [&] {
      Request copy = r;
      copy.method = "POST";
      copy.body = R"({"name":"x"})";
      return copy;
    }());
    EXPECT_EQ(c.code(), 403);
  }
}

// --- create ---

TEST_F(ProfileRoutesTest, CreateDecidesTheOwner) {
  struct Case {
    std::string name;
    Request r;
    std::string wantUser;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"console without user", console("POST", "/api/profiles", R"({"name":" Kids "})"), "owner"});
  cases.push_back(
      {"console for a member",
       console("POST", "/api/profiles", R"({"name":"Ana 2","userId":")" + member_.id + R"("})"),
       member_.id});
  cases.push_back({"owner session without user",
                   asSession("POST", "/api/profiles", "s-owner", "owner", R"({"name":"Mine"})"),
                   "owner"});
  cases.push_back(
      {"member without user", asMember("POST", "/api/profiles", R"({"name":"A"})"), member_.id});
  // The user id is sent with spaces around it. The handler trims it before comparing it with the
  // member's own; compared as sent, it would look like another user and answer 403.
  cases.push_back(
      {"member naming itself",
       asMember("POST", "/api/profiles", R"({"name":"B","userId":"  )" + member_.id + R"( "})"),
       member_.id});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = call(&ProfileRoutes::createProfile, std::move(c.r));
    ASSERT_EQ(w.code(), 201) << w.body();
    auto v = json(w);
    EXPECT_EQ(v.at("userId").as_string(), c.wantUser);
    EXPECT_FALSE(v.at("hasPin").as_bool());
    // Reads the profile back from the store, so that the owner is checked in what was saved as
    // well as in the answer.
    auto stored = household().GetProfile(bg, std::string(v.at("id").as_string()));
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_EQ((*stored)->userId, c.wantUser);
  }
  auto list = household().ListProfiles(bg);
  ASSERT_TRUE(list);
  bool trimmedName = false;
  for (const auto& p : *list) trimmedName |= p.name == "Kids";
  EXPECT_TRUE(trimmedName);
}

TEST_F(ProfileRoutesTest, CreateRefusals) {
  // Compared again at the end of the test: no refused creation may leave a profile behind,
  // whichever step refused it.
  const auto before = household().ListProfiles(bg)->size();
  struct Case {
    std::string name;
    Request r;
    int status;
    std::string error;  // "" when any message will do
  };
  std::vector<Case> cases;
  cases.push_back({"member for another user",
                   asMember("POST", "/api/profiles", R"({"name":"x","userId":"owner"})"), 403,
                   "access denied"});
  cases.push_back({"empty body", console("POST", "/api/profiles"), 400, "unexpected end of input"});
  cases.push_back({"not JSON", console("POST", "/api/profiles", "name=x"), 400, ""});
  cases.push_back({"not an object", console("POST", "/api/profiles", "[1]"), 400, ""});
  cases.push_back(
      {"name of the wrong kind", console("POST", "/api/profiles", R"({"name":7})"), 400, ""});
  cases.push_back({"blank name", console("POST", "/api/profiles", R"({"name":"  "})"), 400,
                   "name is required"});
  cases.push_back(
      {"no name", console("POST", "/api/profiles", R"({"pin":"1"})"), 400, "name is required"});
  // The handler reads at most 4096 bytes, so the text breaks off inside the long pad string,
  // before the name is reached. The parser sees input that ends early and gives the same message
  // as for an empty body.
  cases.push_back({"body past 4096 bytes",
                   console("POST", "/api/profiles",
                           R"({"pad":")" + std::string(5000, 'a') + R"(","name":"x"})"),
                   400, "unexpected end of input"});
  // The console may create for anyone, so the request passes the ownership check and fails at the
  // lookup of the user: 404 instead of the member's 403.
  cases.push_back({"unknown user",
                   console("POST", "/api/profiles", R"({"name":"x","userId":"ghost"})"), 404,
                   "user not found"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = call(&ProfileRoutes::createProfile, std::move(c.r));
    EXPECT_EQ(w.code(), c.status) << w.body();
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(w), c.error);
    }
    EXPECT_NE(errorOf(w), "");
  }
  EXPECT_EQ(household().ListProfiles(bg)->size(), before);
}

TEST_F(ProfileRoutesTest, CreatedPinIsTrimmedAndStoredAsScrypt) {
  auto w = call(&ProfileRoutes::createProfile,
                console("POST", "/api/profiles", R"({"name":"Locked","pin":"  1234 "})"));
  ASSERT_EQ(w.code(), 201) << w.body();
  auto v = json(w);
  EXPECT_TRUE(v.at("hasPin").as_bool());
  const std::string id(v.at("id").as_string());
  auto verifier = household().ProfilePinHash(bg, id);
  ASSERT_TRUE(verifier);
  EXPECT_EQ(verifier->rfind("$scrypt$", 0), 0u);
  EXPECT_EQ(w.body().find("scrypt"), std::string::npos);  // the verifier stays in the store
  // The creation handler passes the PIN on with its spaces. That plain 1234 opens the profile
  // shows the spaces did not become part of the verifier.
  EXPECT_EQ(activate(console("POST", "/", R"({"pin":"1234"})"), id).code(), 200);

  // A PIN of nothing but spaces skips the derivation and leaves the verifier empty, which makes an
  // open profile instead of one locked by a blank PIN.
  auto blank = call(&ProfileRoutes::createProfile,
                    console("POST", "/api/profiles", R"({"name":"Open","pin":"   "})"));
  ASSERT_EQ(blank.code(), 201) << blank.body();
  EXPECT_FALSE(json(blank).at("hasPin").as_bool());
}

// --- delete ---

TEST_F(ProfileRoutesTest, DeleteChecksOwnershipAndTheDefault) {
  const std::string kids = profile("owner", "Kids");
  const std::string second = profile(member_.id, "Ana two");

  auto foreign = call(&ProfileRoutes::deleteProfile, asMember("DELETE", "/"), kids);
  EXPECT_EQ(foreign.code(), 403);
  EXPECT_EQ(errorOf(foreign), "access denied");
  // Same answer as for a profile that exists but belongs to someone else, so a member cannot find
  // out which ids are in use.
  auto missingForMember = call(&ProfileRoutes::deleteProfile, asMember("DELETE", "/"), "missing");
  EXPECT_EQ(missingForMember.code(), 403);
  auto memberDefault = call(&ProfileRoutes::deleteProfile, asMember("DELETE", "/"), "default");
  EXPECT_EQ(memberDefault.code(), 403);

  // The handler lets the default id past its own missing-profile check and leaves the refusal to
  // the store, hence 400 with the store's message and not 404.
  auto def = call(&ProfileRoutes::deleteProfile, console("DELETE", "/"), "default");
  EXPECT_EQ(def.code(), 400);
  EXPECT_EQ(errorOf(def), "the default profile cannot be deleted");
  auto missing = call(&ProfileRoutes::deleteProfile, console("DELETE", "/"), "missing");
  EXPECT_EQ(missing.code(), 404);
  EXPECT_EQ(errorOf(missing), "profile not found");
  auto missingForOwner = call(&ProfileRoutes::deleteProfile,
                              asSession("DELETE", "/", "s-owner", "owner"), "missing");
  EXPECT_EQ(missingForOwner.code(), 404);

  auto own = call(&ProfileRoutes::deleteProfile, asMember("DELETE", "/"), second);
  ASSERT_EQ(own.code(), 200) << own.body();
  EXPECT_EQ(member(own, "deleted"), second);
  auto byOwner = call(&ProfileRoutes::deleteProfile, console("DELETE", "/"), memberFirst_);
  ASSERT_EQ(byOwner.code(), 200) << byOwner.body();
  for (const auto& id : {second, memberFirst_}) {
    auto got = household().GetProfile(bg, id);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
  }
  auto kept = household().GetProfile(bg, kids);
  EXPECT_TRUE(kept && kept->has_value());
}

TEST_F(ProfileRoutesTest, DeleteClearsOnlyItsOwnCookie) {
  const std::string a = profile("owner", "A");
  const std::string b = profile("owner", "B");
  auto named = console("DELETE", "/");
  named.headers.Set("Cookie", "qx_session=x; qx_profile=" + a);
  // The cookie names A while B is deleted, so the caller's choice of profile must survive. The
  // same request then deletes A, and only that answer expires the cookie.
  auto other = call(&ProfileRoutes::deleteProfile, named, b);
  ASSERT_EQ(other.code(), 200);
  EXPECT_TRUE(other.sent().Values("Set-Cookie").empty());

  auto same = call(&ProfileRoutes::deleteProfile, named, a);
  ASSERT_EQ(same.code(), 200);
  EXPECT_EQ(same.sent().Values("Set-Cookie"),
            (std::vector<std::string>{"qx_profile=; Path=/; Max-Age=0"}));
}

// --- activate ---

TEST_F(ProfileRoutesTest, ActivateWithoutPinSetsTheCookie) {
  const std::string kids = profile("owner", "Kids");
  // A profile without a PIN skips the whole PIN branch, the decoding of the body included, so an
  // empty body, a broken one and a needless PIN all succeed alike.
  for (const std::string& body :
       {std::string(), std::string("not json"), std::string(R"({"pin":"wrong"})")}) {
    SCOPED_TRACE(body);
    auto w = activate(console("POST", "/", body), kids);
    ASSERT_EQ(w.code(), 200) << w.body();
    EXPECT_EQ(member(w, "activeProfile"), kids);
    EXPECT_EQ(
        w.sent().Values("Set-Cookie"),
        (std::vector<std::string>{"qx_profile=" + kids + "; Path=/; HttpOnly; SameSite=Lax"}));
  }
  auto behindProxy = console("POST", "/");
  // The upper-case value checks that the scheme is recognised whatever its case; it is what adds
  // Secure to the cookie.
  behindProxy.headers.Set("X-Forwarded-Proto", "HTTPS");
  auto secure = activate(std::move(behindProxy), kids);
  ASSERT_EQ(secure.code(), 200);
  EXPECT_EQ(secure.sent().Get("Set-Cookie"),
            "qx_profile=" + kids + "; Path=/; HttpOnly; Secure; SameSite=Lax");

  // The owner may activate a member's profile; a member only its own.
  EXPECT_EQ(activate(console("POST", "/"), memberFirst_).code(), 200);
  EXPECT_EQ(activate(asMember("POST", "/"), memberFirst_).code(), 200);
  auto foreign = activate(asMember("POST", "/"), kids);
  EXPECT_EQ(foreign.code(), 403);
  EXPECT_EQ(errorOf(foreign), "access denied");
  auto missing = activate(console("POST", "/"), "missing");
  EXPECT_EQ(missing.code(), 404);
  EXPECT_EQ(errorOf(missing), "profile not found");
}

TEST_F(ProfileRoutesTest, WrongPinKeepsTheProfileInactive) {
  const std::string locked = pinProfile(member_.id, "Ana locked");
  // Only the first body holds a PIN that could be compared. The others come down to an empty or
  // blank one, since a body that does not decode is not answered with 400 here but counts as a
  // wrong attempt.
  for (const std::string& body :
       {std::string(R"({"pin":"1235"})"), std::string("{}"), std::string(R"({"pin":"   "})"),
        std::string("garbage"), std::string()}) {
    SCOPED_TRACE(body);
    auto w = activate(asMember("POST", "/", body), locked);
    EXPECT_EQ(w.code(), 403);
    EXPECT_EQ(errorOf(w), "incorrect PIN");
    EXPECT_TRUE(w.sent().Values("Set-Cookie").empty());
    // The step gives each body a new window in the per-address limit. The profile's own count is
    // not reset by a minute and reaches five, half of its ten.
    now_ = now_.Add(std::chrono::seconds(61));  // stay within the free attempts
  }
  auto r = asMember("GET", "/api/profiles");
  r.headers.Set("X-Profile-Id", locked);
  // Naming the locked profile in the header is not enough: without a recorded activation the
  // lookup falls back to the member's first profile.
  EXPECT_EQ(active_->activeProfileID(r), memberFirst_);
}

TEST_F(ProfileRoutesTest, RightPinActivatesForThisCallerOnly) {
  const std::string locked = pinProfile(member_.id, "Ana locked");
  auto w = activate(asMember("POST", "/", R"({"pin":" 1234 "})"), locked);
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(member(w, "activeProfile"), locked);
  EXPECT_EQ(w.sent().Get("Set-Cookie"),
            "qx_profile=" + locked + "; Path=/; HttpOnly; SameSite=Lax");

  auto r = asMember("GET", "/api/profiles");
  r.headers.Set("Cookie", "qx_profile=" + locked);
  EXPECT_EQ(active_->activeProfileID(r), locked);
  // Same user and same cookie under another session id. The activation was recorded for the first
  // session only, so a copied cookie does not carry the PIN's unlocking with it.
  auto otherSession = asSession("GET", "/api/profiles", "s2", member_.id);
  otherSession.headers.Set("Cookie", "qx_profile=" + locked);
  EXPECT_EQ(active_->activeProfileID(otherSession), memberFirst_);
  // The owner's console needs the PIN as well.
  auto c = console("GET", "/api/profiles");
  c.headers.Set("X-Profile-Id", locked);
  EXPECT_EQ(active_->activeProfileID(c), "default");
}

TEST_F(ProfileRoutesTest, OlderVerifierWorksAndIsReplaced) {
  // The older form is the plain, unsalted SHA-256 of the PIN in hex. It is stored directly,
  // because the handlers themselves write only the scrypt form.
  const std::string legacy = base::HexLower(base::Sha256("4711"));
  const std::string old = profile("owner", "Old", legacy);
  auto wrong = activate(console("POST", "/", R"({"pin":"4712"})"), old);
  EXPECT_EQ(wrong.code(), 403);
  // A wrong PIN must leave the stored verifier alone; replacing it here would change the PIN to
  // the wrong one.
  EXPECT_EQ(*household().ProfilePinHash(bg, old), legacy);

  auto right = activate(console("POST", "/", R"({"pin":"4711 "})"), old);
  ASSERT_EQ(right.code(), 200) << right.body();
  auto now = household().ProfilePinHash(bg, old);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->rfind("$scrypt$", 0), 0u) << *now;
  EXPECT_TRUE(pinMatches("4711", *now));
  // The replacement keeps the same PIN.
  EXPECT_EQ(activate(device("POST", "/", R"({"pin":"4711"})"), old).code(), 200);
  EXPECT_EQ(activate(device("POST", "/", R"({"pin":"4712"})"), old).code(), 403);
}

TEST_F(ProfileRoutesTest, EmptyStoredVerifierNeverMatches) {
  // A verifier of neither form (a damaged row) refuses every PIN.
  const std::string odd = profile("owner", "Odd", "not-a-verifier");
  // The PIN sent equals the stored text, so a fallback that compared the two as plain strings
  // would let it in.
  EXPECT_EQ(activate(console("POST", "/", R"({"pin":"not-a-verifier"})"), odd).code(), 403);
}

TEST_F(ProfileRoutesTest, PinAttemptsAreLimitedPerProfileAndAddress) {
  const std::string locked = pinProfile("owner", "Locked");
  const std::string other = pinProfile("owner", "Other");
  // Puts the client address into the context, where the handler looks first. Together with the
  // profile id it forms the key of the attempt limit.
  auto from = [](std::string ip, std::string body) {
    auto r = device("POST", "/", std::move(body));
    r.ctx = WithClientIP(r.ctx, std::move(ip));
    return r;
  };
  for (int i = 0; i < 5; i++) {
    auto w = activate(from("203.0.113.7", R"({"pin":"0000"})"), locked);
    ASSERT_EQ(w.code(), 403) << i;
    now_ = now_.Add(std::chrono::seconds(1));
  }
  // The sixth try within the minute is refused, the right PIN included.
  auto blocked = activate(from("203.0.113.7", R"({"pin":"1234"})"), locked);
  EXPECT_EQ(blocked.code(), 429);
  // Five attempts one second apart moved the clock to second 5 of a window that began at second 0,
  // so 60 - 5 = 55 seconds remain.
  EXPECT_EQ(blocked.sent().Get("Retry-After"), "55");
  EXPECT_TRUE(blocked.sent().Values("Set-Cookie").empty());
  auto r = device("GET", "/api/profiles");
  r.headers.Set("X-Profile-Id", locked);
  EXPECT_EQ(active_->activeProfileID(r), "default");

  // Another address, and another profile from the same address, go on.
  EXPECT_EQ(activate(from("203.0.113.8", R"({"pin":"1234"})"), locked).code(), 200);
  // The right PIN from the second address cleared the profile's shared count and that address's
  // key, but not the first address's block, which is tied to this one profile.
  EXPECT_EQ(activate(from("203.0.113.7", R"({"pin":"1234"})"), other).code(), 200);

  // After the minute, one more failure blocks for two minutes.
  now_ = now_.Add(std::chrono::seconds(55));
  EXPECT_EQ(activate(from("203.0.113.7", R"({"pin":"0000"})"), locked).code(), 403);
  auto doubled = activate(from("203.0.113.7", R"({"pin":"1234"})"), locked);
  EXPECT_EQ(doubled.code(), 429);
  // The clock stands at second 60, the end of the first block, so the wrong PIN before was
  // admitted and started a block of twice the minute, 120 seconds.
  EXPECT_EQ(doubled.sent().Get("Retry-After"), "120");
  now_ = now_.Add(std::chrono::minutes(2));
  EXPECT_EQ(activate(from("203.0.113.7", R"({"pin":"1234"})"), locked).code(), 200);

  // Without a client address in the context, the peer's host counts.
  auto peer = [](std::string addr) {
    auto req = device("POST", "/", R"({"pin":"0000"})");
    req.remoteAddr = std::move(addr);
    return req;
  };
  for (int i = 0; i < 5; i++) EXPECT_EQ(activate(peer("198.51.100.1:1000"), other).code(), 403);
  // Another port on the same host is still refused: the port is left out of the key, so a client
  // cannot gain attempts by reconnecting.
  EXPECT_EQ(activate(peer("198.51.100.1:2000"), other).code(), 429);
  EXPECT_EQ(activate(peer("198.51.100.2:1000"), other).code(), 403);
}

TEST_F(ProfileRoutesTest, PinLocksPerProfileAcrossAddresses) {
  const std::string locked = pinProfile("owner", "Locked");
  const std::string other = pinProfile("owner", "Other");
  auto from = [](int n, std::string body) {
    auto r = device("POST", "/", std::move(body));
    r.ctx = WithClientIP(r.ctx, "203.0.113." + std::to_string(n));
    return r;
  };
  // One wrong PIN from each of ten addresses uses up the profile's attempts.
  for (int i = 0; i < ProfilePinLockout::kFreeAttempts; i++) {
    // Each address tries once and stays far from its own limit of five, so the refusal that
    // follows can only come from the profile's lock, taken by the tenth attempt.
    ASSERT_EQ(activate(from(i, R"({"pin":"0000"})"), locked).code(), 403) << i;
  }
  // A fresh address is refused too, the right PIN included; other profiles go on.
  auto refused = activate(from(200, R"({"pin":"1234"})"), locked);
  EXPECT_EQ(refused.code(), 429);
  EXPECT_EQ(errorOf(refused), "too many PIN attempts, try again later");
  EXPECT_EQ(refused.sent().Get("Retry-After"), "60");
  EXPECT_EQ(activate(from(200, R"({"pin":"1234"})"), other).code(), 200);

  // The lock's end admits one attempt; a wrong one locks for two minutes.
  now_ = now_.Add(std::chrono::minutes(1));
  EXPECT_EQ(activate(from(201, R"({"pin":"0001"})"), locked).code(), 403);
  auto doubled = activate(from(202, R"({"pin":"1234"})"), locked);
  EXPECT_EQ(doubled.code(), 429);
  // The first lock lasted one minute and the attempt admitted at its end took the second, so 120
  // seconds are left with the clock standing still.
  EXPECT_EQ(doubled.sent().Get("Retry-After"), "120");

  // The right PIN after the lock opens it again for everyone.
  now_ = now_.Add(std::chrono::minutes(2));
  // Admitting this attempt takes a four-minute lock before its PIN is checked. The match then has
  // to erase that lock, or the next two calls would get 429 instead of 403 and 200.
  EXPECT_EQ(activate(from(203, R"({"pin":"1234"})"), locked).code(), 200);
  EXPECT_EQ(activate(from(204, R"({"pin":"0002"})"), locked).code(), 403);
  EXPECT_EQ(activate(from(205, R"({"pin":"1234"})"), locked).code(), 200);
}

TEST_F(ProfileRoutesTest, PinDerivationsRunAtMostTwoAtOnce) {
  const std::string locked = pinProfile("owner", "Locked");
  std::mutex mu;
  int inside = 0, most = 0, entered = 0;
  constexpr int kCallers = 8;
  // Runs in a slot, just before the derivation. It counts how many callers are in slots together
  // and keeps them there until the rest have queued, so the bound is tested under real pressure
  // and not by lucky timing.
  routes_->setDerivationObserverForTest([&] {
    {
      std::lock_guard lock(mu);
      most = std::max(most, ++inside);
      ++entered;
    }
    // Holds the slot until every request has come to the slots: the others
    // pile up behind them.
    EXPECT_TRUE(testing::WaitUntil([&] {
      std::lock_guard lock(mu);
      // With two callers in slots and six queued the sum is 2 + 6 = 8. Later callers raise entered
      // as they leave the queue, so the sum comes back to eight for them too. The mutex is
      // released between polls to let others in.
      return entered + routes_->derivationsWaitingForTest() == kCallers;
    })) << "not every request came to the derivation slots";
    std::lock_guard lock(mu);
    // The slot is given back only after this function returns, so inside falls before another
    // caller can take the place, and most cannot count one slot twice.
    --inside;
  });
  std::vector<std::thread> callers;
  // Sized before the threads start, and each thread writes its own element, so the results need no
  // lock.
  std::vector<int> codes(kCallers);
  for (std::size_t i = 0; i < codes.size(); i++) {
    callers.emplace_back([&, i] {
      if (i % 2 == 0) {
        auto r = device("POST", "/", R"({"pin":"1234"})");
        r.ctx = WithClientIP(r.ctx, "198.51.100." + std::to_string(i));
        codes[i] = activate(std::move(r), locked).code();
        return;
      }
      const std::string body = R"({"name":"P)" + std::to_string(i) + R"(","pin":"9"})";
      // A creation takes createMu_ only after its derivation. Were the mutex held around it, three
      // of the four creations would never come to the slots, and the observer's sum would stay
      // below eight.
      codes[i] = call(&ProfileRoutes::createProfile, device("POST", "/api/profiles", body)).code();
    });
  }
  for (auto& t : callers) t.join();
  for (std::size_t i = 0; i < codes.size(); i++) {
    EXPECT_EQ(codes[i], i % 2 == 0 ? 200 : 201) << i;
  }
  EXPECT_GE(most, 1);
  EXPECT_LE(most, ProfileRoutes::kPinDerivations);
}

TEST_F(ProfileRoutesTest, CreateStopsAtTheProfileCap) {
  // The member starts with one profile; the owner with "default".
  for (std::size_t i = 1; i < ProfileRoutes::kMaxProfilesPerUser; i++) {
    // Eleven creations on top of the member's first profile make exactly twelve. The handler
    // refuses when the count already held is twelve, so the last of these still passes.
    auto w = call(&ProfileRoutes::createProfile,
                  asMember("POST", "/api/profiles", R"({"name":"Ana )" + std::to_string(i) + "\"}"));
    ASSERT_EQ(w.code(), 201) << i << " " << w.body();
  }
  struct Case {
    std::string name;
    Request r;
    int status;
  };
  // The cap counts the profiles of the user who would own the new one, whoever asks: the owner is
  // refused on the member's behalf but still has room of its own.
  std::vector<Case> cases;
  cases.push_back({"member past the cap", asMember("POST", "/api/profiles", R"({"name":"More"})"),
                   409});
  cases.push_back({"owner for the member past the cap",
                   console("POST", "/api/profiles",
                           R"({"name":"More","userId":")" + member_.id + R"("})"),
                   409});
  cases.push_back({"owner for itself", console("POST", "/api/profiles", R"({"name":"Mine"})"),
                   201});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = call(&ProfileRoutes::createProfile, std::move(c.r));
    EXPECT_EQ(w.code(), c.status) << w.body();
    if (c.status == 409) {
      EXPECT_EQ(errorOf(w), "a user may have at most 12 profiles");
    }
  }
  auto all = household().ListProfiles(bg);
  ASSERT_TRUE(all);
  EXPECT_EQ(std::count_if(all->begin(), all->end(),
                          [&](const core::Profile& p) { return p.userId == member_.id; }),
            static_cast<long>(ProfileRoutes::kMaxProfilesPerUser));
}

TEST_F(ProfileRoutesTest, RefusedCreationsNeverDeriveAKey) {
  std::atomic<int> derivations{0};
  routes_->setDerivationObserverForTest([&] { ++derivations; });
  for (std::size_t i = 1; i < ProfileRoutes::kMaxProfilesPerUser; i++) {
    // Filled through the store and without PINs, so reaching the cap leaves the derivation count
    // at zero.
    ASSERT_FALSE(profile(member_.id, "Ana " + std::to_string(i)).empty());
  }
  addUser("off", "member", /*disabled=*/true);
  struct Case {
    std::string name;
    Request r;
    int status;
  };
  // Each body carries a PIN, so a refusal that came after the derivation would show up in the
  // counter, even though the status would be the same.
  std::vector<Case> cases;
  cases.push_back({"member past the cap",
                   asMember("POST", "/api/profiles", R"({"name":"More","pin":"1234"})"), 409});
  cases.push_back({"owner for the member past the cap",
                   console("POST", "/api/profiles",
                           R"({"name":"More","pin":"1234","userId":")" + member_.id + R"("})"),
                   409});
  cases.push_back({"unknown user",
                   console("POST", "/api/profiles",
                           R"({"name":"x","pin":"1234","userId":"ghost"})"),
                   404});
  cases.push_back({"member for another user",
                   asMember("POST", "/api/profiles",
                            R"({"name":"x","pin":"1234","userId":"owner"})"),
                   403});
  cases.push_back({"disabled member",
                   asSession("POST", "/api/profiles", "s9", "off", R"({"name":"x","pin":"1234"})"),
                   403});
  cases.push_back(
      {"blank name", console("POST", "/api/profiles", R"({"name":" ","pin":"1234"})"), 400});
  cases.push_back(
      {"pin of the wrong kind", console("POST", "/api/profiles", R"({"name":"x","pin":1234})"),
       400});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = call(&ProfileRoutes::createProfile, std::move(c.r));
    EXPECT_EQ(w.code(), c.status) << w.body();
    // Checked inside the loop, so that a derivation is reported under the case that caused it.
    EXPECT_EQ(derivations.load(), 0);
  }
  // The same request with room left derives once.
  auto made = call(&ProfileRoutes::createProfile,
                   console("POST", "/api/profiles", R"({"name":"More","pin":"1234"})"));
  EXPECT_EQ(made.code(), 201) << made.body();
  EXPECT_EQ(derivations.load(), 1);
}

TEST_F(ProfileRoutesTest, NoCatalogueAnswers500) {
  ProfileRoutes bare({.store = nullptr, .access = access_.get(), .active = active_.get()});
  ResponseRecorder w;
  auto r = console("POST", "/");
  r.pathValues["id"] = "default";
  // Activation looks at the store before anything else. Listing asks the access policy first, so
  // the request below has to come from an accepted caller to get as far as the 500.
  bare.activateProfile(w, r);
  EXPECT_EQ(w.code(), 500);
  ResponseRecorder list;
  auto lr = console("GET", "/api/profiles");
  bare.listProfiles(list, lr);
  EXPECT_EQ(list.code(), 500);
}

}  // namespace
}  // namespace orvane::server
