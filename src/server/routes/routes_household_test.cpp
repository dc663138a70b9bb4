/*
 * Runs the household handlers directly against a real store and checks status codes, error texts
 * and what the store holds afterwards. A fixture builds the routes with a counting hook, and the
 * counter shows which requests reported an access change and that refused ones did not. The owner
 * gate is not part of the handlers, so one test wraps them in it explicitly. Claims are tested
 * both through the routes and by verifying their text, with the clock replaced where an exact
 * second matters.
 */
#include "server/routes/routes_household.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "graph/settings/settings.h"
#include "server/access/access_test_fixture.h"
#include "server/testing/recorder.h"

namespace orvane::server {

using access::AccessControl;
using http::Request;
using http::ResponseWriter;
using routes::HouseholdRoutes;

namespace {

using testing::ResponseRecorder;

// No endCallers service is given, so disabling and deleting users also runs the case where that
// callback is empty.
class HouseholdRoutesTest : public testing::AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    // The access control must exist before the routes, which keep a reference to it. The library
    // and its one film are what the grants in the tests refer to.
    access_ = std::make_unique<AccessControl>(store_.get(), hook_);
    routes_ = std::make_unique<HouseholdRoutes>(HouseholdRoutes::Services{
        .store = store_.get(), .access = access_.get(), .accountAccessChanged = &hook_});
    addLibrary("films");
    addEntity("film-1", "films");
  }

  using Method = void (HouseholdRoutes::*)(ResponseWriter&, Request&);
  // Calls the handler without router or owner gate, so a test must pass the path values itself.
  // The address in the request is not parsed for them: "/api/users/x" with id "kid" acts on "kid".
  ResponseRecorder call(Method m, Request r,
                        std::map<std::string, std::string, std::less<>> path = {}) {
    for (auto& [k, v] : path) r.pathValues[k] = v;
    ResponseRecorder w;
    (routes_.get()->*m)(w, r);
    return w;
  }

  // A pending invitation to films made by the owner, with its claim.
  std::pair<std::string, std::string> invite(std::string extra = "") {
    // The extra text lands just before the closing brace of the body, so it has to begin with a
    // comma, as in ,"expiresAt":"...".
    auto w = call(
        &HouseholdRoutes::createInvitation,
        console(
            "POST", "/api/invitations",
            R"({"hintEmail":"ana@example.com","grants":[{"libraryId":"films","canView":true,"canPlay":true}])" +
                extra + "}"));
    EXPECT_EQ(w.code(), 201) << w.body();
    auto v = json(w);
    // A failed creation yields two empty strings instead of a crash, which is why tests check the
    // id or the claim before going on.
    if (!v.is_object()) return {};
    return {std::string(v.at("invitation").at("id").as_string()),
            std::string(v.at("claim").as_string())};
  }

  // An empty result means the claim verified; otherwise it is the error text.
  std::string claimError(std::string_view claim) {
    auto got = routes_->verifyInvitationClaim(bg, claim);
    return got ? "" : got.error().message();
  }

  int hookCalls_ = 0;
  // The hook is declared before the objects that use it. Members are destroyed in reverse order,
  // so it outlives both of them.
  std::function<void()> hook_ = [this] { hookCalls_++; };
  std::unique_ptr<AccessControl> access_;
  std::unique_ptr<HouseholdRoutes> routes_;
};

TEST_F(HouseholdRoutesTest, OnlyOwnersAdministerTheHousehold) {
  addUser("kid");
  addUser("old-owner", "owner", /*disabled=*/true);
  // Claiming is left out of this table because it is meant for people who are not yet members, let
  // alone owners.
  const Method owned[] = {
      &HouseholdRoutes::listUsers,          &HouseholdRoutes::sharingOverview,
      &HouseholdRoutes::createUser,         &HouseholdRoutes::updateUser,
      &HouseholdRoutes::deleteUser,         &HouseholdRoutes::listIdentityBindings,
      &HouseholdRoutes::addIdentityBinding, &HouseholdRoutes::deleteIdentityBinding,
      &HouseholdRoutes::listUserGrants,     &HouseholdRoutes::replaceUserGrants,
      &HouseholdRoutes::listInvitations,    &HouseholdRoutes::createInvitation,
      &HouseholdRoutes::revokeInvitation,
  };
  // One is an ordinary member, the other an owner who is disabled: the role alone must not open
  // the gate.
  for (const char* who : {"kid", "old-owner"}) {
    for (std::size_t i = 0; i < std::size(owned); i++) {
      SCOPED_TRACE(std::string(who) + " route " + std::to_string(i));
      // Through the owner gate the route table puts in front of each.
      Request r = account("POST", "/api/x", who, "acct-1", "{}");
      // Both path values are set for every route so that one request fits them all.
      r.pathValues = {{"id", "kid"}, {"bindingId", "b"}};
      ResponseRecorder w;
      // The gate returns a wrapped handler that is called at once. The index is captured by value
      // as a member pointer, so every round tests its own route.
      access_->ownerOnly(
          [this, m = owned[i]](ResponseWriter& w, Request& r) { (routes_.get()->*m)(w, r); })(w, r);
      EXPECT_EQ(w.code(), 403);
      EXPECT_EQ(errorOf(w), "owner access is required");
    }
  }
  EXPECT_EQ(call(&HouseholdRoutes::listUsers, console("GET", "/api/users")).code(), 200);
  EXPECT_EQ(call(&HouseholdRoutes::listUsers, device("GET", "/api/users")).code(), 200);
  // Had the gate let a request through, the update or the grant replacement of "kid" would have
  // raised the counter.
  EXPECT_EQ(hookCalls_, 0);
}

TEST_F(HouseholdRoutesTest, Users) {
  auto created = call(&HouseholdRoutes::createUser,
                      console("POST", "/api/users", R"({"displayName":"Ana","accountId":"a-1"})"));
  ASSERT_EQ(created.code(), 201) << created.body();
  std::string ana(json(created).at("id").as_string());
  EXPECT_EQ(json(created).at("role").as_string(), "member");
  EXPECT_EQ(hookCalls_, 0);  // a new user has no grants yet

  // The first two are refused by the store, whose message reaches the client. The last two fail
  // while the body is decoded and get the general text without naming the member.
  struct Refused {
    const char* body;
    const char* want;
  } refused[] = {
      {R"({"displayName":"X","role":"admin"})", "role must be owner or member"},
      {R"({"displayName":" "})", "display name is required"},
      {R"({"displayName":"X","isAdmin":true})", "bad request body"},
      {R"({"displayName":"X","disabled":"yes"})", "bad request body"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    auto w = call(&HouseholdRoutes::createUser, console("POST", "/api/users", c.body));
    EXPECT_EQ(w.code(), 400);
    EXPECT_EQ(errorOf(w), c.want);
  }

  auto listed = call(&HouseholdRoutes::listUsers, console("GET", "/api/users"));
  ASSERT_EQ(listed.code(), 200);
  // Copied by value, because the parsed reply is a temporary that is gone at the end of this
  // statement.
  auto users = json(listed).at("users").as_array();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].at("id").as_string(), "owner");  // owners first

  // Only the members given change.
  auto changed = call(&HouseholdRoutes::updateUser,
                      console("PATCH", "/api/users/x", R"({"disabled":true})"), {{"id", ana}});
  // The path id decides which user changes, and the name and account set at creation must survive
  // a body that does not mention them.
  ASSERT_EQ(changed.code(), 200) << changed.body();
  EXPECT_EQ(json(changed).at("displayName").as_string(), "Ana");
  EXPECT_EQ(json(changed).at("accountId").as_string(), "a-1");
  EXPECT_TRUE(json(changed).at("disabled").as_bool());
  EXPECT_EQ(hookCalls_, 1);

  // An unknown user is 404 before its body is looked at.
  auto unknown = call(&HouseholdRoutes::updateUser, console("PATCH", "/api/users/x", "not json"),
                      {{"id", "nobody"}});
  EXPECT_EQ(unknown.code(), 404);
  EXPECT_EQ(errorOf(unknown), "user not found");
  // The same broken body for a known user now fails on the body, which shows that the lookup comes
  // first.
  auto badBody = call(&HouseholdRoutes::updateUser, console("PATCH", "/api/users/x", "not json"),
                      {{"id", ana}});
  EXPECT_EQ(errorOf(badBody), "bad request body");
  // The body itself is well formed; it is the store that protects this user, both here and in the
  // deletion below.
  auto demote =
      call(&HouseholdRoutes::updateUser,
           console("PATCH", "/api/users/owner", R"({"role":"member"})"), {{"id", "owner"}});
  EXPECT_EQ(demote.code(), 400);
  EXPECT_EQ(errorOf(demote), "the owner user cannot be deleted or demoted");

  auto deleteOwner =
      call(&HouseholdRoutes::deleteUser, console("DELETE", "/api/users/owner"), {{"id", "owner"}});
  EXPECT_EQ(deleteOwner.code(), 400);
  EXPECT_EQ(errorOf(deleteOwner), "the owner user cannot be deleted or demoted");
  auto deleteUnknown =
      call(&HouseholdRoutes::deleteUser, console("DELETE", "/api/users/x"), {{"id", "nobody"}});
  EXPECT_EQ(deleteUnknown.code(), 404);
  EXPECT_EQ(errorOf(deleteUnknown), "user not found");
  // Still one: neither the refused updates nor the refused deletions reported a change.
  EXPECT_EQ(hookCalls_, 1);
  auto deleted =
      call(&HouseholdRoutes::deleteUser, console("DELETE", "/api/users/x"), {{"id", ana}});
  ASSERT_EQ(deleted.code(), 200);
  // Compares the whole body, including the newline that ends it.
  EXPECT_EQ(deleted.body(), "{\"deleted\":\"" + ana + "\"}\n");
  EXPECT_EQ(hookCalls_, 2);
}

TEST_F(HouseholdRoutesTest, IdentityBindings) {
  addUser("kid");
  // The body carries no user id; the binding must take it from the path, as checked below.
  auto added =
      call(&HouseholdRoutes::addIdentityBinding,
           console("POST", "/api/users/kid/identities",
                   R"({"provider":"email","externalId":"kid@example.com","verified":true})"),
           {{"id", "kid"}});
  ASSERT_EQ(added.code(), 201) << added.body();
  std::string bindingId(json(added).at("id").as_string());
  EXPECT_EQ(json(added).at("userId").as_string(), "kid");

  // The provider is judged by the store and not by the decoder, so the reply is a specific message
  // rather than "bad request body".
  auto unsupported =
      call(&HouseholdRoutes::addIdentityBinding,
           console("POST", "/", R"({"provider":"myspace","externalId":"k"})"), {{"id", "kid"}});
  EXPECT_EQ(unsupported.code(), 400);
  EXPECT_EQ(errorOf(unsupported), "unsupported identity provider");

  auto listed = call(&HouseholdRoutes::listIdentityBindings, console("GET", "/"), {{"id", "kid"}});
  EXPECT_EQ(json(listed).at("identities").as_array().size(), 1u);
  // A user without bindings gets an empty list, not null and not an error.
  auto none = call(&HouseholdRoutes::listIdentityBindings, console("GET", "/"), {{"id", "owner"}});
  EXPECT_EQ(none.body(), "{\"identities\":[]}\n");

  // The binding exists but belongs to "kid". Asked for under "owner" it must look missing, and the
  // next call proves that it was not deleted.
  auto missing = call(&HouseholdRoutes::deleteIdentityBinding, console("DELETE", "/"),
                      {{"id", "owner"}, {"bindingId", bindingId}});
  EXPECT_EQ(missing.code(), 404);
  EXPECT_EQ(errorOf(missing), "identity binding not found");
  auto deleted = call(&HouseholdRoutes::deleteIdentityBinding, console("DELETE", "/"),
                      {{"id", "kid"}, {"bindingId", bindingId}});
  EXPECT_EQ(deleted.body(), "{\"deleted\":\"" + bindingId + "\"}\n");
  // Bindings do not take part in library access, so adding and deleting them leaves the hook
  // alone.
  EXPECT_EQ(hookCalls_, 0);
}

TEST_F(HouseholdRoutesTest, GrantReplacement) {
  addUser("kid");
  // The address always names "kid"; the second argument is what the handler really uses, as the
  // path value.
  auto put = [&](std::string body, std::string user = "kid") {
    return call(&HouseholdRoutes::replaceUserGrants,
                console("PUT", "/api/users/kid/grants", std::move(body)), {{"id", user}});
  };
  // The foreign user id and the old creation time are of the right kind, so the body is accepted,
  // but the grant must be stored for the user in the path.
  auto stored = put(
      R"({"grants":[{"userId":"someone-else","libraryId":"films","canView":true,"maxQuality":"720p","createdAt":"2001-01-01T00:00:00Z"}]})");
  ASSERT_EQ(stored.code(), 200) << stored.body();
  auto grants = json(stored).at("grants").as_array();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].at("userId").as_string(), "kid");
  EXPECT_FALSE(grants[0].at("canPlay").as_bool());  // left out: false
  EXPECT_EQ(hookCalls_, 1);
  auto listed = call(&HouseholdRoutes::listUserGrants, console("GET", "/"), {{"id", "kid"}});
  EXPECT_EQ(json(listed).at("grants").as_array().size(), 1u);
  // Asks the access policy and not just the stored list, so the test covers the effect of the
  // grant as well as its storage.
  EXPECT_TRUE(access_->accessPolicyForUser(bg, "kid")->AllowsLibrary("films"));

  // An empty list leaves the member without any library.
  auto emptied = put(R"({"grants":[]})");
  EXPECT_EQ(emptied.code(), 200);
  EXPECT_EQ(emptied.body(), "{\"grants\":[]}\n");
  EXPECT_FALSE(access_->accessPolicyForUser(bg, "kid")->AllowsLibrary("films"));
  // Without a list the grants are replaced with none as well; only the reply differs, null in
  // place of [].
  EXPECT_EQ(put("{}").body(), "{\"grants\":null}\n");

  auto unknown = put(R"({"grants":[]})", "nobody");
  EXPECT_EQ(unknown.code(), 404);
  EXPECT_EQ(errorOf(unknown), "user not found");
  // A duplicate library fails the whole replacement instead of letting the last entry win.
  auto twice = put(R"({"grants":[{"libraryId":"films"},{"libraryId":"films"}]})");
  EXPECT_EQ(twice.code(), 400);
  EXPECT_EQ(errorOf(twice), "each library grant must have a unique library id");
  // An unknown member, a time that does not parse though its value would be dropped, and an object
  // where a list belongs.
  for (const char* body : {R"({"grants":[{"libraryId":"films","canWatch":true}]})",
                           R"({"grants":[{"libraryId":"films","createdAt":"yesterday"}]})",
                           R"({"grants":{"libraryId":"films"}})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(errorOf(put(body)), "bad request body");
  }
  EXPECT_EQ(hookCalls_, 3);  // only the three replacements that succeeded
}

TEST_F(HouseholdRoutesTest, InvitationsAndTheirClaims) {
  auto [id, claim] = invite();
  ASSERT_FALSE(id.empty());
  // "inv1." payload "." signature, without padding.
  ASSERT_EQ(std::count(claim.begin(), claim.end(), '.'), 2);
  EXPECT_EQ(claim.rfind("inv1.", 0), 0u);
  EXPECT_EQ(claim.find('='), std::string::npos);
  // Cuts out the text between the two dots. In "inv1.ab.cd" the last dot is at 7, so the cut
  // starts at 5 and is 7 - 5 = 2 long.
  std::string payloadText = claim.substr(5, claim.rfind('.') - 5);
  // A 32-byte signature has 256 bits, and at 6 bits a character that takes 43 characters without
  // padding.
  EXPECT_EQ(claim.size() - claim.rfind('.') - 1, 43u);
  auto payload = base::DecodeBase64URLStrict(payloadText);
  ASSERT_TRUE(payload);
  // Pins the order of the members too, as the payload is written by hand with the id first.
  EXPECT_EQ(payload->find("{\"inv\":\"" + id + "\",\"exp\":"), 0u) << *payload;

  auto stored = household().ListInvitations(bg, "pending");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  // The inviter was not in the body; it comes from the console request, which acts as the owner.
  EXPECT_EQ((*stored)[0].inviterId, "owner");
  EXPECT_FALSE((*stored)[0].expiresAt.has_value());
  // Without an expiry of its own the claim lasts 7 days from creation.
  auto verified = routes_->verifyInvitationClaim(bg, claim);
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(verified->invitationId, id);
  // Counted from the stored creation time, not from the moment of signing: 7 * 24 * 3600 = 604800.
  EXPECT_EQ(verified->expiresUnix, (*stored)[0].createdAt.Unix() + 604800);

  // Claimed from the second of its expiry on, it is refused.
  int64_t exp = verified->expiresUnix;
  // The last nanosecond before the expiry. The comparison is in whole seconds, so this still reads
  // as exp - 1 and passes, while the next instant is exp and fails.
  routes_->setClockForTest([exp] { return base::Time::FromUnix(exp - 1, 999'999'999); });
  EXPECT_EQ(claimError(claim), "");
  routes_->setClockForTest([exp] { return base::Time::FromUnix(exp); });
  EXPECT_EQ(claimError(claim), "invitation claim expired");
  // Puts the real clock back, so that the claim below is judged by the current time.
  routes_->setClockForTest([] { return base::Time::Now(); });

  // An expiry in the past is stored; its claim is expired at once.
  auto [pastId, pastClaim] = invite(R"(,"expiresAt":"2001-02-03T04:05:06Z")");
  ASSERT_FALSE(pastId.empty());
  EXPECT_EQ(claimError(pastClaim), "invitation claim expired");

  // An invitation without any grant would give its holder nothing, and the store refuses it.
  auto refused = call(&HouseholdRoutes::createInvitation,
                      console("POST", "/api/invitations", R"({"hintEmail":"x@example.com"})"));
  EXPECT_EQ(refused.code(), 400);
  EXPECT_EQ(errorOf(refused), "at least one library grant is required");
  auto unknownGrantMember = call(
      &HouseholdRoutes::createInvitation,
      console("POST", "/api/invitations",
              R"({"hintEmail":"x@example.com","grants":[{"libraryId":"films","admin":true}]})"));
  EXPECT_EQ(errorOf(unknownGrantMember), "bad request body");
}

TEST_F(HouseholdRoutesTest, TamperedClaimsAreInvalid) {
  auto [id, claim] = invite();
  ASSERT_FALSE(claim.empty());
  std::size_t sigAt = claim.rfind('.') + 1;
  // sigAt is one past the last dot, so the payload length is sigAt - 6: in "inv1.ab.cd" sigAt is 8
  // and the length 2.
  std::string payload = claim.substr(5, sigAt - 6);
  std::string sig = claim.substr(sigAt);
  // Always yields a different character and one that belongs to the alphabet, so the claim stays
  // decodable in form and has to be caught by the signature.
  auto flip = [](std::string s, std::size_t at) {
    s[at] = s[at] == 'A' ? 'B' : 'A';
    return s;
  };
  // The padded entries carry the same bytes as the genuine claim and fail only by their spelling.
  // The standard alphabet entry keeps the length of 43 but ends in a character base64url does not
  // have.
  struct Case {
    const char* name;
    std::string claim;
  } cases[] = {
      {"padded signature", claim + "="},
      {"padded payload", "inv1." + payload + "==." + sig},
      {"altered payload", "inv1." + flip(payload, 3) + "." + sig},
      {"altered signature", "inv1." + payload + "." + flip(sig, 10)},
      {"other version", "inv2." + payload + "." + sig},
      {"two parts", "inv1." + payload},
      {"four parts", claim + ".x"},
      {"standard alphabet", "inv1." + payload + "." + sig.substr(0, 42) + "+"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All of them must give the same text, so the error does not tell which part was wrong.
    EXPECT_EQ(claimError(c.claim), "invalid invitation claim");
  }
  EXPECT_EQ(claimError("  " + claim + "\n"), "");  // surrounding space is trimmed

  // A new key makes every earlier claim invalid.
  ASSERT_FALSE(
      store_->settings().SetSetting(bg, "access.invitation_signing_key", std::string(64, 'a')));
  // Sixty-four times "a" is valid hexadecimal for 32 bytes, so the setting counts as a key and is
  // used as it stands.
  EXPECT_EQ(claimError(claim), "invalid invitation claim");
}

TEST_F(HouseholdRoutesTest, TheSigningKeyIsMadeOnceAndKept) {
  // A value that is not a key is replaced.
  ASSERT_FALSE(store_->settings().SetSetting(bg, "access.invitation_signing_key", "abcd"));
  // Sized before the threads start and never resized, so each thread writes its own element
  // without a lock.
  std::vector<std::string> keys(4);
  std::vector<std::thread> threads;
  for (auto& k : keys) {
    threads.emplace_back([&] {
      // All four calls race to be the first use, since the stored "abcd" is no key. The lock must
      // let one of them make it and the others find it.
      auto got = routes_->invitationSigningKey(bg);
      if (got) k = *got;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& k : keys) {
    // A thread whose call failed leaves its string empty, so this check catches errors as well as
    // wrong sizes.
    EXPECT_EQ(k.size(), 32u);
    EXPECT_EQ(k, keys[0]);
  }
  auto stored = store_->settings().GetSetting(bg, "access.invitation_signing_key");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 64u);
  EXPECT_EQ(stored->find_first_not_of("0123456789abcdef"), std::string::npos);
  // A later call reads the same key back and does not make another.
  EXPECT_EQ(*routes_->invitationSigningKey(bg), keys[0]);
}

TEST_F(HouseholdRoutesTest, ClaimingAnInvitation) {
  auto [id, claim] = invite();
  std::string body = R"({"claim":")" + claim + "\"}";
  // None of these carries a usable account. The claim in the body is genuine, so the refusal can
  // only come from the session.
  struct Refused {
    const char* name;
    Request r;
  } refused[] = {
      {"console", console("POST", "/api/invitations/claim", body)},
      {"paired device", device("POST", "/api/invitations/claim", body)},
      {"account session without account", account("POST", "/", "", " ", body)},
  };
  for (auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto w = call(&HouseholdRoutes::claimInvitation, c.r);
    EXPECT_EQ(w.code(), 401);
    EXPECT_EQ(errorOf(w), "an Orvane account bearer is required");
  }
  // Right version and three parts, but no real signature: it passes the shape check and fails on
  // the signature.
  auto forged = call(&HouseholdRoutes::claimInvitation,
                     account("POST", "/", "", "acct-new", R"({"claim":"inv1.a.b"})"));
  EXPECT_EQ(forged.code(), 403);
  EXPECT_EQ(errorOf(forged), "invalid invitation claim");
  // The claim is worthless too, yet the reply is about the body: it is checked before the claim is
  // verified.
  auto unknownMember = call(&HouseholdRoutes::claimInvitation,
                            account("POST", "/", "", "acct-new", R"({"claim":"x","code":1})"));
  EXPECT_EQ(errorOf(unknownMember), "bad request body");
  EXPECT_EQ(hookCalls_, 0);

  // A first-time account holder without name or subject.
  auto claimed =
      call(&HouseholdRoutes::claimInvitation, account("POST", "/", "", "acct-new", body));
  ASSERT_EQ(claimed.code(), 200) << claimed.body();
  // The session named no user, so this id belongs to one created during the claim.
  std::string userId(json(claimed).at("userId").as_string());
  EXPECT_EQ(json(claimed).at("invitation").at("status").as_string(), "claimed");
  EXPECT_EQ(json(claimed).at("invitation").at("claimedBy").as_string(), userId);
  auto user = household().GetUser(bg, userId);
  ASSERT_TRUE(user && user->has_value());
  EXPECT_EQ((*user)->displayName, "Orvane member");
  EXPECT_EQ((*user)->accountId, "acct-new");
  EXPECT_EQ((*user)->role, "member");
  // Claiming must hand the grants of the invitation to the user, not merely mark the invitation.
  EXPECT_TRUE(access_->accessPolicyForUser(bg, userId)->AllowsLibrary("films"));
  EXPECT_EQ(hookCalls_, 1);

  auto again = call(&HouseholdRoutes::claimInvitation, account("POST", "/", "", "acct-new", body));
  // 409 and not 403: the text still verifies, but the invitation behind it has been used.
  EXPECT_EQ(again.code(), 409);
  EXPECT_EQ(errorOf(again), "invitation is not pending");
  EXPECT_EQ(hookCalls_, 1);

  // A second invitation, claimed by the same account: its user is found by
  // the account, and a given display name is not needed.
  auto [id2, claim2] = invite();
  auto second = call(&HouseholdRoutes::claimInvitation,
                     account("POST", "/", "", "acct-new",
                             R"({"claim":")" + claim2 + R"(","displayName":"Someone"})"));
  ASSERT_EQ(second.code(), 200) << second.body();
  // Same id as before, so no second user was created for the account.
  EXPECT_EQ(json(second).at("userId").as_string(), userId);

  // A named newcomer.
  auto [id3, claim3] = invite();
  auto named = call(&HouseholdRoutes::claimInvitation,
                    account("POST", "/", "", "acct-bo",
                            R"({"claim":")" + claim3 + R"(","displayName":"  Bo  "})"));
  ASSERT_EQ(named.code(), 200) << named.body();
  auto bo = household().GetUser(bg, std::string(json(named).at("userId").as_string()));
  ASSERT_TRUE(bo && bo->has_value());
  // The surrounding spaces of the given name are gone.
  EXPECT_EQ((*bo)->displayName, "Bo");
}

TEST_F(HouseholdRoutesTest, ListingAndRevokingInvitations) {
  auto [pending, c1] = invite();
  auto [claimed, c2] = invite();
  auto [revoked, c3] = invite();
  addUser("kid");
  // Claimed straight in the store, as only the resulting state matters here.
  ASSERT_TRUE(household().ClaimInvitation(bg, claimed, "kid"));
  auto ok = call(&HouseholdRoutes::revokeInvitation, console("POST", "/"), {{"id", revoked}});
  ASSERT_EQ(ok.code(), 200);
  EXPECT_EQ(ok.body(), "{\"revoked\":\"" + revoked + "\"}\n");

  // Claimed, already revoked and unknown ids all get the same answer, so revoking twice is an
  // error and not a repeat of the first success.
  for (const auto& id : {claimed, revoked, std::string("nobody")}) {
    SCOPED_TRACE(id);
    auto w = call(&HouseholdRoutes::revokeInvitation, console("POST", "/"), {{"id", id}});
    EXPECT_EQ(w.code(), 400);
    EXPECT_EQ(errorOf(w), "invitation is not pending");
  }

  // Gives the ids in the order of the reply. The status travels in the query of the address, since
  // this filter is not a path value.
  auto ids = [&](std::string query) {
    auto w = call(&HouseholdRoutes::listInvitations, console("GET", "/api/invitations" + query));
    EXPECT_EQ(w.code(), 200);
    std::vector<std::string> out;
    auto v = json(w);
    for (const auto& inv : v.at("invitations").as_array()) {
      out.emplace_back(inv.at("id").as_string());
    }
    return out;
  };
  EXPECT_EQ(ids("?status=pending"), std::vector<std::string>{pending});
  EXPECT_EQ(ids("?status=claimed"), std::vector<std::string>{claimed});
  // An unknown status matches nothing and is not an error.
  EXPECT_EQ(ids("?status=nonsense"), std::vector<std::string>{});
  // Without a filter all three show up, whatever their state.
  EXPECT_EQ(ids("").size(), 3u);
}

TEST_F(HouseholdRoutesTest, SharingOverview) {
  addUser("kid");
  setGrants("kid", {grant("films", true)});
  auto [id, claim] = invite();
  auto w = call(&HouseholdRoutes::sharingOverview, console("GET", "/api/sharing"));
  ASSERT_EQ(w.code(), 200) << w.body();
  // Kept in a variable because users below is a reference into it.
  auto v = json(w);
  const auto& users = v.at("users").as_array();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].at("user").at("id").as_string(), "owner");
  // The owner has neither bindings nor grants, and both lists must still be present and empty.
  EXPECT_TRUE(users[0].at("identities").as_array().empty());
  EXPECT_TRUE(users[0].at("grants").as_array().empty());
  EXPECT_EQ(users[1].at("grants").as_array().size(), 1u);
  EXPECT_EQ(v.at("libraries").as_array().size(), 1u);
  // The libraries come with their folders, here the single one of the test library.
  EXPECT_EQ(v.at("libraries").at(0).at("folders").as_array().size(), 1u);
  EXPECT_EQ(v.at("invitations").as_array().size(), 1u);
}

}  // namespace
}  // namespace orvane::server
