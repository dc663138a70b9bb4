/*
 * Checks how a request gets its active profile, from the choice between header and cookie, through
 * the PIN verifiers, to the decision for the owner, the console and members. The first two groups
 * of tests call free functions and need no store. The rest use a fixture with a real store, two
 * members and one ActiveProfiles, and record activations directly instead of sending a PIN through
 * a route. Since activations are remembered per caller, requests are rebuilt for each check and
 * only their session ID decides what carries over.
 */
#include "server/access/active_profile.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "server/access/access_test_fixture.h"

namespace orvane::server {

using access::ActiveProfiles;
using access::isLegacyPinVerifier;
using access::pinHash;
using access::pinMatches;
using access::requestedProfileID;
using http::Request;
using http::WithSession;

namespace {

using testing::MakeRequest;

// Runs requestedProfileID over a table; SCOPED_TRACE puts the name of the case into a failure
// message.
TEST(RequestedProfileIDTest, HeaderThenFirstCookie) {
  struct Case {
    std::string name;
    std::vector<std::string> headers;  // X-Profile-Id values
    std::vector<std::string> cookies;  // Cookie header values
    std::string want;
  };
  // The last case has names that merely contain the cookie's name, so a search by prefix or
  // substring would fail it. The two "first" cases differ in that one repeats the cookie within a
  // header and the other across two headers.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, ""},
      {"header trimmed", {"  kids \t"}, {}, "kids"},
      {"header wins over cookie", {"kids"}, {"qx_profile=teen"}, "kids"},
      {"blank header falls back to cookie", {"   "}, {"qx_profile= teen "}, "teen"},
      {"cookie among others", {}, {"qx_session=tok; qx_profile=teen; other=1"}, "teen"},
      {"first cookie counts", {}, {"qx_profile=first; qx_profile=second"}, "first"},
      {"first cookie header counts", {}, {"qx_profile=first", "qx_profile=second"}, "first"},
      {"other cookie names", {}, {"qx_profiles=a; x_qx_profile=b"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = MakeRequest("GET", "/api/profiles");
    for (const auto& h : c.headers) r.headers.Add("X-Profile-Id", h);
    // Add rather than Set, so that a case with two values really sends two Cookie headers.
    for (const auto& v : c.cookies) r.headers.Add("Cookie", v);
    EXPECT_EQ(requestedProfileID(r), c.want);
  }
}

TEST(PinVerifierTest, NewVerifiersAreSaltedScrypt) {
  auto empty = pinHash("   ");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  auto a = pinHash(" 1234 ");
  auto b = pinHash("1234");
  ASSERT_TRUE(a && b);
  // rfind with position 0 can only match at the start, so this tests the prefix. The numbers
  // repeat kPinScrypt and must change with it.
  EXPECT_EQ(a->rfind("$scrypt$ln=15,r=8,p=1$", 0), 0u) << *a;
  EXPECT_NE(*a, *b);  // a fresh salt each time
  EXPECT_FALSE(isLegacyPinVerifier(*a));
  // The two texts differ by their salts, yet both must accept the same PIN, with blanks around it
  // or without. "12345" shows that a longer PIN with the right beginning is refused.
  for (const auto* v : {&*a, &*b}) {
    EXPECT_TRUE(pinMatches("1234", *v));
    EXPECT_TRUE(pinMatches("\t1234  ", *v));
    EXPECT_FALSE(pinMatches("1235", *v));
    EXPECT_FALSE(pinMatches("12345", *v));
    EXPECT_FALSE(pinMatches("", *v));
    EXPECT_FALSE(pinMatches("   ", *v));
  }
}

// Builds the digest by hand, since pinHash no longer produces this form.
TEST(PinVerifierTest, OlderDigestFormStillMatches) {
  const std::string legacy = base::HexLower(base::Sha256("1234"));
  EXPECT_TRUE(isLegacyPinVerifier(legacy));
  EXPECT_TRUE(pinMatches("1234", legacy));
  EXPECT_TRUE(pinMatches(" 1234 ", legacy));
  EXPECT_FALSE(pinMatches("4321", legacy));

  // In upper case the digest is of neither form, so it is refused before any comparison. Dropping
  // one character, which leaves 63, fails the length test.
  std::string upper = legacy;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(isLegacyPinVerifier(upper));
  EXPECT_FALSE(pinMatches("1234", upper));
  EXPECT_FALSE(isLegacyPinVerifier(legacy.substr(1)));
}

TEST(PinVerifierTest, DamagedVerifiersNeverMatch) {
  auto good = pinHash("1234");
  ASSERT_TRUE(good);
  const std::string& v = *good;
  // Base64 contains no '$', so the last one always separates the salt from the hash.
  const auto lastDollar = v.rfind('$');
  std::string flipped = v;
  // Swaps one base64 letter for another, so the verifier is still well formed and only the final
  // comparison can refuse it. The choice between 'A' and 'B' makes sure that the text really
  // changes.
  flipped[lastDollar + 1] = flipped[lastDollar + 1] == 'A' ? 'B' : 'A';
  // "$scrypt" is 7 characters long, so substr(7) keeps everything from the '$' before "ln=". A
  // search from position 8 finds the '$' after the cost, which lets two entries replace the cost
  // and keep the salt and hash.
  const std::vector<std::string> damaged = {
      "",
      "1234",
      flipped,
      v.substr(0, lastDollar),                               // no hash
      "$bcrypt" + v.substr(7),                               // another scheme
      "$scrypt$ln=15,r=8,p=1$$" + v.substr(lastDollar + 1),  // no salt
      "$scrypt$ln=99,r=8,p=1" + v.substr(v.find('$', 8)),    // cost out of range
      "$scrypt$ln=15,r=8,p=999" + v.substr(v.find('$', 8)),  // too parallel
      v + "x",
  };
  for (const auto& d : damaged) {
    SCOPED_TRACE(d);
    EXPECT_FALSE(pinMatches("1234", d));
  }
}

// Ana is the member under test, and Ben exists so that there is a profile belonging to another
// member. active_ is destroyed before store_, as members of a derived class go first, so its store
// pointer is never left dangling.
class ActiveProfileTest : public testing::AccessTest {
 protected:
  void SetUp() override {
    // Has to come first: it opens the store that active_ is given and that addUser writes to.
    AccessTest::SetUp();
    active_ = std::make_unique<ActiveProfiles>(store_.get());
    member_ = addUser("ana");
    other_ = addUser("ben");
    // addUser makes no profile itself, so the fixture relies on creating a user to give it a first
    // one. That profile has no PIN, which makes it the usual fallback in the member tests.
    auto first = household().ProfileForUser(bg, member_.id);
    ASSERT_TRUE(first && first->has_value());
    memberFirst_ = (*first)->id;
  }

  // Returns the new profile's ID, or "" after a recorded failure. With withPin the verifier is a
  // real scrypt hash of "1234", so each locked profile costs one full derivation.
  std::string profile(const std::string& userId, const std::string& name, bool withPin = false) {
    std::string verifier;
    if (withPin) {
      auto h = pinHash("1234");
      EXPECT_TRUE(h);
      verifier = h ? *h : "";
    }
    auto p = household().CreateProfileForUser(bg, userId, name, verifier);
    EXPECT_TRUE(p) << p.error().message();
    return p ? p->id : "";
  }

  // Session ID and user ID are separate arguments, so a test can give one user two sessions and
  // see that activations do not pass between them.
  static Request withSession(std::string id, std::string userId) {
    auto r = MakeRequest("GET", "/api/profiles");
    auth::Session s;
    s.id = std::move(id);
    s.userId = std::move(userId);
    r.ctx = WithSession(r.ctx, std::move(s));
    return r;
  }
  static Request consoleReq() {
    auto r = MakeRequest("GET", "/api/profiles");
    r.ctx = WithConsole(r.ctx);
    return r;
  }
  // An empty argument leaves its header out altogether, while " " sends a blank one. The request
  // is taken by value, so the caller's base request can be used again for the next check.
  static Request naming(Request r, const std::string& header, const std::string& cookie = "") {
    if (!header.empty()) r.headers.Set("X-Profile-Id", header);
    if (!cookie.empty()) r.headers.Set("Cookie", "qx_profile=" + cookie);
    return r;
  }
  Request memberReq() const { return withSession("s1", member_.id); }
  static Request ownerReq() { return withSession("s-owner", "owner"); }

  std::unique_ptr<ActiveProfiles> active_;
  core::User member_, other_;
  std::string memberFirst_;
};

TEST_F(ActiveProfileTest, OwnerAndConsoleActAsAnyExistingProfile) {
  const std::string memberOpen = profile(member_.id, "Ana two");
  const std::string ownerKids = profile("owner", "Kids");
  // The console has no owner session and the owner has one, yet both must get the same answers.
  for (const auto& [who, base] : std::vector<std::pair<std::string, Request>>{
           {"console", consoleReq()}, {"owner", ownerReq()}}) {
    SCOPED_TRACE(who);
    EXPECT_EQ(active_->activeProfileID(base), "default");
    // A profile that does not exist leads to the fallback, not to an error.
    EXPECT_EQ(active_->activeProfileID(naming(base, "missing")), "default");
    EXPECT_EQ(active_->activeProfileID(naming(base, "default")), "default");
    EXPECT_EQ(active_->activeProfileID(naming(base, ownerKids)), ownerKids);
    EXPECT_EQ(active_->activeProfileID(naming(base, "", ownerKids)), ownerKids);
    // The owner and the console may also act as a member's profile, here one without a PIN.
    EXPECT_EQ(active_->activeProfileID(naming(base, memberOpen)), memberOpen);
    EXPECT_EQ(active_->activeProfileID(naming(base, " ", memberOpen)), memberOpen);
    EXPECT_EQ(active_->activeProfileID(naming(base, ownerKids, memberOpen)), ownerKids);
  }
}

TEST_F(ActiveProfileTest, PinProfileNeedsThisCallersActivation) {
  const std::string locked = profile("owner", "Locked", true);
  // Without an activation the named profile is passed over, whether the header or the cookie names
  // it.
  EXPECT_EQ(active_->activeProfileID(naming(consoleReq(), locked)), "default");
  EXPECT_EQ(active_->activeProfileID(naming(ownerReq(), "", locked)), "default");

  // consoleReq() builds a new request each time, so the checks that follow show that the
  // activation belongs to the caller and not to the request object.
  active_->recordActivation(consoleReq(), locked);
  EXPECT_EQ(active_->activeProfileID(naming(consoleReq(), locked)), locked);
  EXPECT_EQ(active_->activeProfileID(naming(consoleReq(), "", locked)), locked);
  // Another caller, and a rotated session of the same device, have not.
  EXPECT_EQ(active_->activeProfileID(naming(ownerReq(), locked)), "default");
  active_->recordActivation(ownerReq(), locked);
  EXPECT_EQ(active_->activeProfileID(naming(ownerReq(), locked)), locked);
  // Same user, new session ID: the activation is not found, because the record is keyed by session
  // and not by user.
  EXPECT_EQ(active_->activeProfileID(naming(withSession("s-rotated", "owner"), locked)), "default");
  // A request nobody identified holds no activation.
  active_->recordActivation(MakeRequest("GET", "/"), locked);
  EXPECT_EQ(active_->activeProfileID(naming(MakeRequest("GET", "/"), locked)), "default");

  // A restart forgets every activation.
  ActiveProfiles restarted(store_.get());
  // The second object shares the store but not the record, so the activation cannot have been
  // written to the store.
  EXPECT_EQ(restarted.activeProfileID(naming(consoleReq(), locked)), "default");
}

TEST_F(ActiveProfileTest, MemberActsOnlyAsItsOwnProfiles) {
  const std::string second = profile(member_.id, "Ana two");
  const std::string ownerKids = profile("owner", "Kids");
  auto benFirst = household().ProfileForUser(bg, other_.id);
  ASSERT_TRUE(benFirst && benFirst->has_value());

  EXPECT_EQ(active_->activeProfileID(memberReq()), memberFirst_);
  EXPECT_EQ(active_->activeProfileID(naming(memberReq(), second)), second);
  EXPECT_EQ(active_->activeProfileID(naming(memberReq(), "", second)), second);
  // Four kinds of refusal with one result: the owner's profile, the default one, another member's
  // own profile and an ID that does not exist. None of them has a PIN, so ownership or existence
  // alone decides.
  for (const std::string& foreign :
       {ownerKids, std::string("default"), (*benFirst)->id, std::string("missing")}) {
    SCOPED_TRACE(foreign);
    EXPECT_EQ(active_->activeProfileID(naming(memberReq(), foreign)), memberFirst_);
    EXPECT_EQ(active_->activeProfileID(naming(memberReq(), "", foreign)), memberFirst_);
  }
}

TEST_F(ActiveProfileTest, MemberPinProfilesAndTheFallback) {
  const std::string locked = profile(member_.id, "Ana locked", true);
  // Naming a locked profile of its own gets the member its open first profile instead.
  EXPECT_EQ(active_->activeProfileID(naming(memberReq(), locked)), memberFirst_);
  active_->recordActivation(memberReq(), locked);
  EXPECT_EQ(active_->activeProfileID(naming(memberReq(), locked)), locked);

  // Without the open first profile, the locked one is the earliest: usable
  // only for the caller that activated it.
  ASSERT_FALSE(household().DeleteProfile(bg, memberFirst_));
  // Nothing is named here: the fallback itself now lands on the locked profile, which session "s1"
  // activated above. Session "s2" of the same user did not, so it gets the unavailable ID.
  EXPECT_EQ(active_->activeProfileID(memberReq()), locked);
  EXPECT_EQ(active_->activeProfileID(withSession("s2", member_.id)),
            "user-profile-unavailable-" + member_.id);

  ASSERT_FALSE(household().DeleteProfile(bg, locked));
  // With no profile left, even naming "default" does not bring a member there.
  EXPECT_EQ(active_->activeProfileID(naming(memberReq(), "default")),
            "user-profile-unavailable-" + member_.id);
}

}  // namespace
}  // namespace orvane::server
