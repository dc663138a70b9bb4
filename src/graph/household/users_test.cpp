/*
 * Exercises the household's user, identity binding and library grant calls against a real SQL
 * store supplied by the fixture. Most tests change data through hh() and then check it twice:
 * through the matching read call, and with raw SQL through one() or rows(), which shows details
 * the structs hide, such as NULL against an empty string. Refused calls are followed where it
 * matters by row counts or a fresh read, to show that nothing was written. A base::Error is true
 * when it holds a failure, so ASSERT_FALSE on a call returning one means success, while a Result
 * is true on success.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite/sqlite.h"
#include "graph/household/household_test_fixture.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;

using UsersTest = HouseholdFixture;

// No user is created first: the owner and its display name are already there when the store opens.
// Its account is unset and reads as an empty string.
TEST_F(UsersTest, FreshCatalogueHasOnlyTheOwner) {
  auto users = hh().ListUsers(ctx());
  ASSERT_TRUE(users) << users.error().message();
  ASSERT_EQ(users->size(), 1u);
  const core::User& owner = users->front();
  EXPECT_EQ(owner.id, "owner");
  EXPECT_EQ(owner.displayName, "Owner");
  EXPECT_EQ(owner.role, "owner");
  EXPECT_FALSE(owner.disabled);
  EXPECT_EQ(owner.accountId, "");
  EXPECT_FALSE(owner.createdAt.IsZero());
  EXPECT_EQ(owner.createdAt, owner.updatedAt);
}

// Covers the checks CreateUser makes before it opens a transaction, and their exact messages.
TEST_F(UsersTest, CreateUserRefusesBadInput) {
  struct Case {
    std::string name, role, want;
  };
  // The first case has both a blank name and an empty role. The empty role would default to
  // member, so the name is what gets refused. The role cases show that neither case nor
  // surrounding spaces are forgiven.
  const std::vector<Case> cases = {
      {"   ", "", "display name is required"},
      {"", "member", "display name is required"},
      {"Ann", "Member", "role must be owner or member"},
      {"Ann", " member", "role must be owner or member"},
      {"Ann", "admin", "role must be owner or member"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "/" + c.role);
    core::User u;
    u.displayName = c.name;
    u.role = c.role;
    auto res = hh().CreateUser(ctx(), u);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.want);
  }
  // The single remaining user and profile belong to the owner, so no refused call left a row
  // behind.
  EXPECT_EQ(one("SELECT COUNT(*) FROM users"), "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM profiles"), "1");
}

// The role is left empty to reach the default, and the padded name and account check trimming.
TEST_F(UsersTest, CreateUserStoresTheUserAndItsFirstProfile) {
  core::User in;
  in.displayName = "  Ann  ";
  in.accountId = "  acct-1 ";
  auto created = hh().CreateUser(ctx(), in);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->id.size(), 32u);
  EXPECT_EQ(created->displayName, "Ann");
  EXPECT_EQ(created->accountId, "acct-1");
  EXPECT_EQ(created->role, "member");

  // The padded id checks that GetUser trims its argument.
  auto back = hh().GetUser(ctx(), " " + created->id + " ");
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_TRUE(back->has_value());
  // Compares every field, times included. This holds only because CreateUser returns times read
  // back from their stored text.
  EXPECT_EQ(**back, *created);
  EXPECT_EQ(one("SELECT length(created_at) FROM users WHERE id=?", {created->id}), "30");

  auto profile = hh().ProfileForUser(ctx(), created->id);
  ASSERT_TRUE(profile) << profile.error().message();
  ASSERT_TRUE(profile->has_value());
  EXPECT_EQ((*profile)->name, "Ann");
  EXPECT_FALSE((*profile)->hasPin);
  // Both inserts use the same stamp, so the times are equal and not merely close.
  EXPECT_EQ((*profile)->createdAt, created->createdAt);

  // Without an account the column stays NULL.
  core::User bob;
  bob.displayName = "Bob";
  auto b = hh().CreateUser(ctx(), bob);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(one("SELECT account_id IS NULL FROM users WHERE id=?", {b->id}), "1");

  // An unknown id is a successful result without a user, not an error.
  auto missing = hh().GetUser(ctx(), "nobody");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

// Carl shares the role of the built-in owner and sorts before it by name. Among the members "Zed"
// precedes "bob" because capital letters have lower byte values than small ones.
TEST_F(UsersTest, ListUsersPutsOwnersFirstThenNamesInByteOrder) {
  user("bob");
  user("Zed");
  user("Carl", "owner");
  auto users = hh().ListUsers(ctx());
  ASSERT_TRUE(users);
  std::vector<std::string> names;
  for (const auto& u : *users) names.push_back(u.displayName);
  EXPECT_EQ(names, (std::vector<std::string>{"Carl", "Owner", "Zed", "bob"}));
}

// Checks both ways to lose the owner through UpdateUser, then the delete, and finally that an
// ordinary edit still works.
TEST_F(UsersTest, OwnerCannotBeDemotedDisabledOrDeleted) {
  auto owner = hh().GetUser(ctx(), "owner");
  ASSERT_TRUE(owner && owner->has_value());
  // Each copy differs from the stored owner in one field, so the refusal can only come from that
  // field.
  core::User demoted = **owner;
  demoted.role = "member";
  core::User disabled = **owner;
  disabled.disabled = true;
  for (const core::User& u : {demoted, disabled}) {
    auto res = hh().UpdateUser(ctx(), u);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "the owner user cannot be deleted or demoted");
  }
  // The padded id must be refused as well, which needs the trim to come before the comparison.
  for (std::string_view id : {"owner", "  owner "}) {
    EXPECT_EQ(hh().DeleteUser(ctx(), id).message(), "the owner user cannot be deleted or demoted");
  }
  // The three columns are joined into one string: role "owner", disabled 0, name "Owner".
  EXPECT_EQ(one("SELECT role||disabled||display_name FROM users WHERE id='owner'"), "owner0Owner");

  core::User renamed = **owner;
  renamed.displayName = " Household ";
  auto res = hh().UpdateUser(ctx(), renamed);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->displayName, "Household");
  EXPECT_EQ(res->createdAt, (*owner)->createdAt);
  // Not earlier is all that can be asked, since the clock may not have moved between the two
  // writes.
  EXPECT_FALSE(res->updatedAt.Before((*owner)->updatedAt));
  EXPECT_EQ(one("SELECT display_name FROM users WHERE id='owner'"), "Household");
}

// Protection hangs on the id "owner". Carl has the role but a generated id, so he can be demoted
// and then deleted.
TEST_F(UsersTest, SecondOwnerHasNoProtection) {
  core::User carl = user("Carl", "owner");
  carl.role = "member";
  auto res = hh().UpdateUser(ctx(), carl);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->role, "member");
  EXPECT_FALSE(hh().DeleteUser(ctx(), carl.id));
  auto gone = hh().GetUser(ctx(), carl.id);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

// Each refused copy changes one field of a valid user. The last copy changes two fields and must
// go through.
TEST_F(UsersTest, UpdateUserValidates) {
  core::User ann = user("Ann");
  core::User noRole = ann;
  noRole.role = "";  // no default on update
  auto res = hh().UpdateUser(ctx(), noRole);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "role must be owner or member");

  core::User blank = ann;
  blank.displayName = "  ";
  res = hh().UpdateUser(ctx(), blank);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "display name is required");

  core::User unknown = ann;
  // Name and role stay valid here, so the missing row is the only possible cause of the error.
  unknown.id = "nobody";
  res = hh().UpdateUser(ctx(), unknown);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), sql::kErrNoRows)) << res.error().message();

  core::User changed = ann;
  changed.accountId = " acct ";
  changed.disabled = true;
  res = hh().UpdateUser(ctx(), changed);
  ASSERT_TRUE(res) << res.error().message();
  auto back = hh().GetUser(ctx(), ann.id);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->accountId, "acct");
  EXPECT_TRUE((*back)->disabled);
  // The user returned by the update must equal the stored one in every field, including the
  // trimmed account and both times.
  EXPECT_EQ(**back, *res);
}

// Gives Ann one of each kind of dependent row, then checks which are handed over and which vanish
// with her.
TEST_F(UsersTest, DeleteUserHandsProfilesToTheOwner) {
  core::User ann = user("Ann");
  auto profile = hh().ProfileForUser(ctx(), ann.id);
  ASSERT_TRUE(profile && profile->has_value());
  const std::string pid = (*profile)->id;
  entity("t1", "music.track", "Song");
  // The favorite hangs on the profile, not on the user, so it should survive as long as the
  // profile does.
  exec("INSERT INTO favorites(entity_id,profile_id,created_at) VALUES('t1',?,'x')", {pid});
  ASSERT_TRUE(
      hh().AddIdentityBinding(ctx(), {.userId = ann.id, .provider = "steam", .externalId = "765"}));
  ASSERT_TRUE(hh().ReplaceLibraryGrants(ctx(), ann.id, {grant("lib1")}));

  ASSERT_FALSE(hh().DeleteUser(ctx(), " " + ann.id + " "));
  // Only the profile's user changes. It keeps its id, by which the favorite finds it, and its name
  // "Ann".
  EXPECT_EQ(one("SELECT user_id||'|'||name FROM profiles WHERE id=?", {pid}), "owner|Ann");
  EXPECT_EQ(one("SELECT COUNT(*) FROM favorites WHERE profile_id=?", {pid}), "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM identity_bindings"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM library_grants"), "0");

  // A repeated delete reports kErrNoRows, so callers can tell it from one that removed a user.
  base::Error again = hh().DeleteUser(ctx(), ann.id);
  EXPECT_TRUE(base::Is(again, sql::kErrNoRows)) << again.message();
}

// Uniqueness applies to the trimmed account id, and users without an account do not collide.
TEST_F(UsersTest, AccountIDsAreUniqueWhenSet) {
  core::User ann = user("Ann", "member", "acct-1");
  core::User dup;
  dup.displayName = "Dup";
  dup.accountId = " acct-1";
  auto res = hh().CreateUser(ctx(), dup);
  ASSERT_FALSE(res);
  EXPECT_TRUE(sql::IsUniqueConstraint(res.error())) << res.error().message();
  // The two users are the owner and Ann.
  EXPECT_EQ(one("SELECT COUNT(*) FROM users"), "2");
  EXPECT_EQ(one("SELECT COUNT(*) FROM profiles"), "2");  // the profile rolled back too

  user("NoAccount1");
  user("NoAccount2");
  // Raw SQL is needed to store blank accounts, because CreateUser trims them and would store NULL.
  exec(
      "INSERT INTO users(id,account_id,display_name,role,created_at,updated_at) "
      "VALUES('blank1','  ','B1','member','x','x'),('blank2','  ','B2','member','x','x')");

  auto found = hh().UserByAccountID(ctx(), " acct-1 ");
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->id, ann.id);
  // Even with blank accounts in the table, a blank lookup finds no one.
  auto blank = hh().UserByAccountID(ctx(), "   ");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->has_value());
}

// Goes through the three states of the stored account in turn: NULL, spaces only, and set.
TEST_F(UsersTest, BindOwnerAccountIDOnlyFillsAnEmptyAccount) {
  ASSERT_FALSE(hh().BindOwnerAccountID(ctx(), "   "));
  EXPECT_EQ(one("SELECT account_id IS NULL FROM users WHERE id='owner'"), "1");
  // An account of spaces counts as empty, so the next call may fill it.
  exec("UPDATE users SET account_id='  ' WHERE id='owner'");
  ASSERT_FALSE(hh().BindOwnerAccountID(ctx(), " first "));
  // The second binding reports success although it changes nothing; the query below shows that
  // "first" stayed.
  ASSERT_FALSE(hh().BindOwnerAccountID(ctx(), "second"));
  EXPECT_EQ(one("SELECT account_id FROM users WHERE id='owner'"), "first");
}

// Follows bindings from creation to removal. Ann ends up with an e-mail and a Steam binding, and
// the list and delete checks at the end rely on those two.
TEST_F(UsersTest, BindingsAreNormalisedAndUnique) {
  core::User ann = user("Ann");
  core::User bob = user("Bob");
  auto b = hh().AddIdentityBinding(
      ctx(), {.userId = " " + ann.id, .provider = " EMAIL ", .externalId = "  Ann@Example.COM "});
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->provider, "email");
  EXPECT_EQ(b->externalId, "ann@example.com");
  EXPECT_EQ(b->userId, ann.id);
  EXPECT_EQ(b->id.size(), 32u);
  // The caller did not set verified, so the binding is stored as unverified.
  EXPECT_EQ(one("SELECT provider||'|'||external_id||'|'||verified FROM identity_bindings"),
            "email|ann@example.com|0");

  // The same address in another case is refused both for Ann, who has it, and for Bob: an identity
  // belongs to one user at most.
  for (const std::string& owner : {ann.id, bob.id}) {
    auto dup = hh().AddIdentityBinding(
        ctx(), {.userId = owner, .provider = "email", .externalId = "ANN@example.com"});
    ASSERT_FALSE(dup);
    EXPECT_TRUE(sql::IsUniqueConstraint(dup.error())) << dup.error().message();
  }
  // Other providers keep the identity's case.
  auto steam = hh().AddIdentityBinding(
      ctx(), {.userId = ann.id, .provider = "Steam", .externalId = " AbC ", .verified = true});
  ASSERT_TRUE(steam) << steam.error().message();
  EXPECT_EQ(steam->externalId, "AbC");

  struct Bad {
    core::IdentityBinding in;
    std::string want;
  };
  // The provider is checked before the ids, so an empty provider is reported as unsupported and
  // not as missing input.
  const std::vector<Bad> bad = {
      {{.userId = ann.id, .provider = "github", .externalId = "x"},
       "unsupported identity provider"},
      {{.userId = ann.id, .provider = "", .externalId = "x"}, "unsupported identity provider"},
      {{.userId = "  ", .provider = "plex", .externalId = "x"},
       "user and external identity are required"},
      {{.userId = ann.id, .provider = "plex", .externalId = " "},
       "user and external identity are required"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.want);
    auto res = hh().AddIdentityBinding(ctx(), c.in);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.want);
  }
  // A user that does not exist fails on the foreign key.
  auto orphan =
      hh().AddIdentityBinding(ctx(), {.userId = "nobody", .provider = "plex", .externalId = "p"});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(sql::ResultCode(orphan.error()), 19) << orphan.error().message();  // constraint

  auto list = hh().ListIdentityBindings(ctx(), ann.id);
  ASSERT_TRUE(list);
  // The refused duplicates and bad inputs added nothing. The list is ordered by provider, which
  // puts email before steam.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].provider, "email");
  EXPECT_EQ((*list)[1].provider, "steam");
  auto none = hh().ListIdentityBindings(ctx(), "nobody");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The binding exists but belongs to Ann, so deleting it in Bob's name must fail and leave it in
  // place for the next line.
  base::Error wrongUser = hh().DeleteIdentityBinding(ctx(), bob.id, b->id);
  EXPECT_TRUE(base::Is(wrongUser, sql::kErrNoRows)) << wrongUser.message();
  EXPECT_FALSE(hh().DeleteIdentityBinding(ctx(), ann.id, b->id));
  EXPECT_EQ(one("SELECT COUNT(*) FROM identity_bindings"), "1");
}

// Ann's address is verified and Bob's is not; apart from that the two bindings are alike.
TEST_F(UsersTest, UserByIdentityFollowsOnlyVerifiedBindings) {
  core::User ann = user("Ann");
  core::User bob = user("Bob");
  ASSERT_TRUE(hh().AddIdentityBinding(
      ctx(), {.userId = ann.id, .provider = "email", .externalId = "ann@x.org", .verified = true}));
  ASSERT_TRUE(hh().AddIdentityBinding(
      ctx(), {.userId = bob.id, .provider = "email", .externalId = "bob@x.org"}));

  // Differs from the stored binding in case and spacing, so it is found only if lookup and storage
  // normalise alike.
  auto found = hh().UserByIdentity(ctx(), " Email ", "  ANN@x.org ");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, ann.id);

  // In turn: an unverified binding, a blank provider, a blank identity, and Ann's verified address
  // under the wrong provider. Each gives an empty result and no error.
  for (auto [p, e] : std::vector<std::pair<std::string, std::string>>{
           {"email", "bob@x.org"}, {"", "ann@x.org"}, {"email", " "}, {"steam", "ann@x.org"}}) {
    SCOPED_TRACE(p + "/" + e);
    auto res = hh().UserByIdentity(ctx(), p, e);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_FALSE(res->has_value());
  }
}

// Runs successive replacements on one user. The grants from the first call stay the reference
// until the last call clears them.
TEST_F(UsersTest, ReplaceLibraryGrants) {
  core::User ann = user("Ann");
  // The library id, quality and rating are padded to check that each is trimmed.
  core::LibraryGrant films = grant(" lib2 ", true, " 1080p ");
  films.ratingCeiling = " PG ";
  films.canDownload = true;
  // The libraries are passed as lib2, lib1 on purpose: the returned list keeps that order while
  // the listing below sorts by id.
  auto first = hh().ReplaceLibraryGrants(ctx(), " " + ann.id, {films, grant("lib1", false)});
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].libraryId, "lib2");
  EXPECT_EQ((*first)[0].userId, ann.id);
  EXPECT_EQ((*first)[0].maxQuality, "1080p");
  EXPECT_EQ((*first)[0].ratingCeiling, "PG");
  EXPECT_EQ((*first)[0].createdAt, (*first)[0].updatedAt);

  auto listed = hh().ListLibraryGrants(ctx(), ann.id);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0], (*first)[1]);  // by library id: lib1, lib2
  EXPECT_EQ((*listed)[1], (*first)[0]);
  // Reads the raw columns to show that unset limits are stored as NULL and not as empty text.
  EXPECT_EQ(rows("SELECT library_id, can_view, can_play, can_download, allow_transcode, "
                 "max_quality, rating_ceiling FROM library_grants ORDER BY library_id"),
            (std::vector<std::string>{"lib1|0|1|0|1|NULL|NULL", "lib2|1|1|1|1|1080p|PG"}));

  struct Bad {
    std::string user;
    std::vector<core::LibraryGrant> grants;
    std::string want;
  };
  // The duplicate pair differs only by a space, so it is caught only when ids are compared after
  // trimming.
  const std::vector<Bad> bad = {
      {" ", {grant("lib1")}, "user is required"},
      {ann.id, {grant("lib1"), grant(" lib1")}, "each library grant must have a unique library id"},
      {ann.id, {grant("  ")}, "each library grant must have a unique library id"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.want);
    auto res = hh().ReplaceLibraryGrants(ctx(), c.user, c.grants);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.want);
  }
  // The library exists and the grant is valid, so the error comes from the user lookup.
  auto unknownUser = hh().ReplaceLibraryGrants(ctx(), "nobody", {grant("lib1")});
  ASSERT_FALSE(unknownUser);
  EXPECT_TRUE(base::Is(unknownUser.error(), sql::kErrNoRows)) << unknownUser.error().message();
  // A library that does not exist fails on the foreign key after the delete;
  // the rollback keeps the previous grants.
  auto unknownLib = hh().ReplaceLibraryGrants(ctx(), ann.id, {grant("lib1"), grant("nolib")});
  ASSERT_FALSE(unknownLib);
  EXPECT_EQ(sql::ResultCode(unknownLib.error()), 19) << unknownLib.error().message();
  listed = hh().ListLibraryGrants(ctx(), ann.id);
  ASSERT_TRUE(listed);
  // The comparison includes the times. A lib1 grant written by the failed call would carry a newer
  // stamp, so equality points to the original rows.
  EXPECT_EQ(*listed, (std::vector<core::LibraryGrant>{(*first)[1], (*first)[0]}));

  // An empty list is valid input and revokes everything.
  auto cleared = hh().ReplaceLibraryGrants(ctx(), ann.id, {});
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_TRUE(cleared->empty());
  EXPECT_EQ(one("SELECT COUNT(*) FROM library_grants"), "0");
}

// Each member below fails at most one condition of the query, so every condition is tested by
// itself.
TEST_F(UsersTest, ActiveMemberAccountIDs) {
  struct Member {
    std::string name, role, account;
    bool disabled;
    std::vector<core::LibraryGrant> grants;
  };
  // Viewer B comes before Viewer A so that the result shows sorting and not insertion order. B
  // also has one grant without viewing and one with it, which must be enough. The second owner may
  // view a library but is left out for its role.
  const std::vector<Member> members = {
      {"Viewer B", "member", "acc-b", false, {grant("lib1", false), grant("lib2", true)}},
      {"Viewer A", "member", "acc-a", false, {grant("lib1", true)}},
      {"No view", "member", "acc-c", false, {grant("lib1", false), grant("lib2", false)}},
      {"Disabled", "member", "acc-d", true, {grant("lib1", true)}},
      {"No account", "member", "", false, {grant("lib1", true)}},
      {"No grants", "member", "acc-e", false, {}},
      {"Second owner", "owner", "acc-f", false, {grant("lib1", true)}},
  };
  for (const Member& m : members) {
    core::User u;
    u.displayName = m.name;
    u.role = m.role;
    u.accountId = m.account;
    u.disabled = m.disabled;
    auto created = hh().CreateUser(ctx(), u);
    ASSERT_TRUE(created) << created.error().message();
    // For the member without grants this is a replacement by an empty list, which succeeds because
    // the user exists.
    ASSERT_TRUE(hh().ReplaceLibraryGrants(ctx(), created->id, m.grants));
  }
  auto ids = hh().ActiveMemberAccountIDs(ctx());
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(*ids, (std::vector<std::string>{"acc-a", "acc-b"}));
}

}  // namespace
}  // namespace orvane::graph
