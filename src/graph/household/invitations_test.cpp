/*
 * Runs creation, listing, identity matching, revoking and claiming of invitations against a real
 * database, checking both what the calls return and what the tables hold. The tests build their
 * input with offer and invite, act through hh(), then look at the rows with one and rows. Where a
 * state cannot be reached through the household's calls, such as a fixed creation time or broken
 * grants text, exec writes it directly. An Error is true when something failed and a Result is
 * true when it succeeded, so ASSERT_FALSE around a revoke or delete means that it worked.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite/sqlite.h"
#include "graph/household/household_test_fixture.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;

// The offers mostly name lib1 and lib2, which the base fixture's catalogue contains, so they pass
// the check for existing libraries.
class InvitationsTest : public HouseholdFixture {
 protected:
  // Leaves the rating ceiling empty, so a claim of such an offer stores NULL there.
  static core::InvitationGrant offer(const std::string& library, bool canDownload = false,
                                     const std::string& maxQuality = "") {
    return core::InvitationGrant{.libraryId = library,
                                 .canView = true,
                                 .canPlay = true,
                                 .canDownload = canDownload,
                                 .allowTranscode = true,
                                 .maxQuality = maxQuality};
  }

  // The inviter has to be an existing user. A failed creation marks the test as failed but does
  // not stop it; the caller then goes on with a blank invitation.
  core::Invitation invite(const std::string& email, std::vector<core::InvitationGrant> grants,
                          std::optional<base::Time> expires = std::nullopt,
                          const std::string& inviter = "owner") {
    core::Invitation in;
    in.inviterId = inviter;
    in.hintEmail = email;
    in.grants = std::move(grants);
    in.expiresAt = expires;
    auto created = hh().CreateInvitation(ctx(), in);
    EXPECT_TRUE(created) << created.error().message();
    return created ? *created : core::Invitation{};
  }
};

TEST_F(InvitationsTest, CreateStoresTheTrimmedInvitation) {
  core::Invitation in;
  in.inviterId = " owner ";
  in.hintEmail = "  Kid@Home.ORG ";
  in.hintSteamId = " 7656 ";
  in.grants = {offer(" lib1 ", false, " 720p "), offer("lib2", true)};
  in.expiresAt = base::Time();  // zero: never expires
  auto created = hh().CreateInvitation(ctx(), in);
  ASSERT_TRUE(created) << created.error().message();
  // The input had no id, so this one was generated.
  EXPECT_EQ(created->id.size(), 32u);
  EXPECT_EQ(created->inviterId, "owner");
  EXPECT_EQ(created->hintEmail, "kid@home.org");
  EXPECT_EQ(created->hintSteamId, "7656");
  EXPECT_EQ(created->status, "pending");
  EXPECT_FALSE(created->expiresAt.has_value());
  EXPECT_EQ(created->grants[0].libraryId, "lib1");
  EXPECT_EQ(created->grants[0].maxQuality, "720p");

  // Read past the facet to see the stored form: missing hint, expiry and claimant are NULL, and
  // the JSON leaves out empty members, so lib2 has no maxQuality.
  EXPECT_EQ(one("SELECT hint_plex IS NULL, expires_at IS NULL, claimed_by IS NULL, grants_json "
                "FROM invitations"),
            "1|1|1|[{\"libraryId\":\"lib1\",\"canView\":true,\"canPlay\":true,"
            "\"canDownload\":false,\"allowTranscode\":true,\"maxQuality\":\"720p\"},"
            "{\"libraryId\":\"lib2\",\"canView\":true,\"canPlay\":true,\"canDownload\":true,"
            "\"allowTranscode\":true}]");
  auto listed = hh().ListInvitations(ctx(), "");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  // Compares every field, so it also holds the creation time and the dropped zero expiry to what a
  // read gives back.
  EXPECT_EQ(listed->front(), *created);
}

TEST_F(InvitationsTest, CreateRefusesBadInvitations) {
  // A valid invitation; each case below spoils one thing in its own copy, so the expected message
  // can only come from that.
  auto base = [] {
    core::Invitation in;
    in.inviterId = "owner";
    in.hintPlex = "plexuser";
    in.grants = {offer("lib1")};
    return in;
  };
  struct Case {
    std::string name;
    core::Invitation in;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"no inviter", base(), "inviter is required"});
  cases.back().in.inviterId = "  ";
  cases.push_back({"no hint", base(), "at least one invitation hint is required"});
  cases.back().in.hintPlex = " ";
  cases.push_back({"no grant", base(), "at least one library grant is required"});
  cases.back().in.grants.clear();
  cases.push_back({"repeat", base(), "each invitation grant must have a unique library id"});
  // Differs from the lib1 already there only by a leading blank, so it is a repeat after trimming.
  cases.back().in.grants.push_back(offer(" lib1"));
  cases.push_back({"blank library", base(), "each invitation grant must have a unique library id"});
  cases.back().in.grants.push_back(offer(""));
  cases.push_back({"unknown library", base(), "library \"abc\" does not exist"});
  // lib1 passes, "abc" is reported by its trimmed id, and zzz is not reached because the first
  // missing library ends the check.
  cases.back().in.grants = {offer("lib1"), offer(" abc "), offer("zzz")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = hh().CreateInvitation(ctx(), c.in);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.want);
  }
  // An unknown inviter passes the text checks and is only refused by the database, inside the
  // transaction.
  core::Invitation orphan = base();
  orphan.inviterId = "nobody";
  auto res = hh().CreateInvitation(ctx(), orphan);
  ASSERT_FALSE(res);
  EXPECT_EQ(sql::ResultCode(res.error()), 19) << res.error().message();
  // Covers all the refusals above at once: none of them left a row behind.
  EXPECT_EQ(one("SELECT COUNT(*) FROM invitations"), "0");
}

TEST_F(InvitationsTest, ListingsAndIdentityMatches) {
  const base::Time past = now().Add(-std::chrono::hours(1));
  // Creation accepts an expiry that has already passed, which gives a pending but overdue
  // invitation without waiting.
  core::Invitation expired = invite("kid@home.org", {offer("lib1")}, past);
  core::Invitation second = invite("other@home.org", {offer("lib1")});
  // Built by hand because invite only sets an e-mail hint.
  core::Invitation steam;
  steam.inviterId = "owner";
  steam.hintSteamId = "7656";
  steam.grants = {offer("lib2")};
  auto s = hh().CreateInvitation(ctx(), steam);
  ASSERT_TRUE(s) << s.error().message();
  // Has the same e-mail as the overdue one, so the matches below would show it if the pending test
  // were missing.
  core::Invitation revoked = invite("kid@home.org", {offer("lib2")});
  ASSERT_FALSE(hh().RevokeInvitation(ctx(), revoked.id));
  // Stamps of one test run may share their text; fix them to make the order
  // visible.
  exec("UPDATE invitations SET created_at=? WHERE id=?",
       {"2025-01-01T00:00:01.000000000Z", expired.id});
  exec("UPDATE invitations SET created_at=? WHERE id=?",
       {"2025-01-01T00:00:02.000000000Z", second.id});
  exec("UPDATE invitations SET created_at=? WHERE id=?", {"2025-01-01T00:00:03.000000000Z", s->id});
  // A hint written in capitals by someone else still matches.
  exec("UPDATE invitations SET hint_email='KID@home.org' WHERE id=?", {expired.id});

  // Keeps the order of the result, so the comparisons below check the sorting as well as the
  // content.
  auto ids = [](const base::Result<std::vector<core::Invitation>>& r) {
    std::vector<std::string> out;
    EXPECT_TRUE(r) << r.error().message();
    if (r) {
      for (const auto& inv : *r) out.push_back(inv.id);
    }
    return out;
  };
  // Past its expiry an invitation is still pending and matched.
  EXPECT_EQ(ids(hh().PendingInvitationsForIdentity(ctx(), " Kid@Home.org ", "")),
            (std::vector<std::string>{expired.id}));
  // Either hint is enough, and the oldest comes first: the e-mail match stamped second 1, then the
  // Steam match stamped second 3. The other address, at second 2, matches neither.
  EXPECT_EQ(ids(hh().PendingInvitationsForIdentity(ctx(), "kid@home.org", " 7656 ")),
            (std::vector<std::string>{expired.id, s->id}));
  EXPECT_EQ(ids(hh().PendingInvitationsForIdentity(ctx(), "", "7656")),
            (std::vector<std::string>{s->id}));
  // Two blank values give an empty list, although there are invitations without one of the hints.
  EXPECT_TRUE(ids(hh().PendingInvitationsForIdentity(ctx(), "  ", " ")).empty());

  // Newest first, so seconds 3, 2, 1; the blanks around the status are trimmed.
  EXPECT_EQ(ids(hh().ListInvitations(ctx(), " pending ")),
            (std::vector<std::string>{s->id, second.id, expired.id}));
  EXPECT_EQ(ids(hh().ListInvitations(ctx(), "revoked")), (std::vector<std::string>{revoked.id}));
  // Only the count is checked here, as the revoked invitation's stamp was not fixed.
  EXPECT_EQ(ids(hh().ListInvitations(ctx(), "")).size(), 4u);
}

TEST_F(InvitationsTest, RevokeOnlyPending) {
  core::Invitation inv = invite("a@b.c", {offer("lib1")});
  EXPECT_FALSE(hh().RevokeInvitation(ctx(), inv.id));
  EXPECT_EQ(hh().RevokeInvitation(ctx(), inv.id).message(), "invitation is not pending");
  // For a revoke, an unknown id looks the same as an invitation that is no longer pending.
  EXPECT_EQ(hh().RevokeInvitation(ctx(), "nothing").message(), "invitation is not pending");
  auto res = hh().ClaimInvitation(ctx(), inv.id, "owner");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "invitation is not pending");
}

TEST_F(InvitationsTest, ClaimAfterExpiryMarksItExpired) {
  core::Invitation inv =
      invite("kid@home.org", {offer("lib1")}, now().Add(-std::chrono::seconds(1)));
  core::User kid = user("Kid");
  // The first attempt finds the expiry passed and commits the mark; the second is stopped by the
  // status alone. Both return the same message.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto res = hh().ClaimInvitation(ctx(), inv.id, kid.id);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "invitation is not pending");
    EXPECT_EQ(one("SELECT status FROM invitations WHERE id=?", {inv.id}), "expired");
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM library_grants"), "0");
  // Unlike a revoke, a claim tells an unknown id apart, with kErrNoRows.
  auto missing = hh().ClaimInvitation(ctx(), "nothing", kid.id);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), sql::kErrNoRows)) << missing.error().message();
}

TEST_F(InvitationsTest, ClaimWritesGrantsKeepingCreationTimes) {
  core::User kid = user("Kid");
  // Differs from the later offer in can_view, quality and ceiling, so the overwriting shows in
  // each of them.
  core::LibraryGrant old = grant("lib1", false, "480p");
  old.ratingCeiling = "G";
  ASSERT_TRUE(hh().ReplaceLibraryGrants(ctx(), kid.id, {old}));
  // Moves both times far back, so a kept created_at can be told from a new one and a fresh
  // updated_at is certain to be later.
  exec(
      "UPDATE library_grants SET created_at='2020-01-01T00:00:00.000000000Z', "
      "updated_at='2020-01-01T00:00:00.000000000Z'");

  core::Invitation inv =
      invite("kid@home.org", {offer("lib1", true), offer("lib2", false, "1080p")},
             now().Add(std::chrono::hours(24)));
  auto claimed = hh().ClaimInvitation(ctx(), inv.id, kid.id);
  ASSERT_TRUE(claimed) << claimed.error().message();
  EXPECT_EQ(claimed->status, "claimed");
  EXPECT_EQ(claimed->claimedBy, kid.id);
  EXPECT_EQ(one("SELECT status||'|'||claimed_by FROM invitations"), "claimed|" + kid.id);

  // For lib1 the old 480p and G become NULL because the offer has neither, created_at stays and
  // updated_at is later. lib2 is new, so its two times are equal, and the expected one is read
  // from the table because the test cannot know it.
  EXPECT_EQ(rows("SELECT library_id, can_view, can_play, can_download, allow_transcode, "
                 "max_quality, rating_ceiling, created_at, updated_at>created_at "
                 "FROM library_grants ORDER BY library_id"),
            (std::vector<std::string>{
                "lib1|1|1|1|1|NULL|NULL|2020-01-01T00:00:00.000000000Z|1",
                "lib2|1|1|0|1|1080p|NULL|" +
                    one("SELECT updated_at FROM library_grants WHERE library_id='lib2'") + "|0"}));

  // Even the user who claimed it cannot claim it a second time.
  auto again = hh().ClaimInvitation(ctx(), inv.id, kid.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "invitation is not pending");
}

TEST_F(InvitationsTest, FailedClaimChangesNothing) {
  core::Invitation inv = invite("kid@home.org", {offer("lib1"), offer("lib2")});
  // The invitation itself is fine and only the claimant is unknown, so the failure comes while the
  // claim is being written and has to be rolled back.
  auto res = hh().ClaimInvitation(ctx(), inv.id, "nobody");
  ASSERT_FALSE(res);
  EXPECT_EQ(sql::ResultCode(res.error()), 19) << res.error().message();
  EXPECT_EQ(one("SELECT status FROM invitations"), "pending");
  EXPECT_EQ(one("SELECT COUNT(*) FROM library_grants"), "0");

  exec("UPDATE invitations SET grants_json='{not json' WHERE id=?", {inv.id});
  // The claimant exists this time, so the broken text is the only reason to fail. The prefix is
  // checked alone, since the rest of the message comes from the JSON parser.
  res = hh().ClaimInvitation(ctx(), inv.id, "owner");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message().rfind("decode invitation grants: ", 0), 0u)
      << res.error().message();
  // The single unreadable row fails the whole listing.
  auto listed = hh().ListInvitations(ctx(), "");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message().rfind("decode invitation grants: ", 0), 0u);
}

TEST_F(InvitationsTest, UserDeletionCascades) {
  // Has the owner role but an id of its own, and can be deleted; the other invitation comes from
  // the user "owner" and so outlives this one.
  core::User inviter = user("Inviter", "owner");
  core::User claimant = user("Claimant");
  core::Invitation sent = invite("x@y.z", {offer("lib1")}, std::nullopt, inviter.id);
  core::Invitation claimed = invite("c@y.z", {offer("lib1")});
  ASSERT_TRUE(hh().ClaimInvitation(ctx(), claimed.id, claimant.id));

  ASSERT_FALSE(hh().DeleteUser(ctx(), inviter.id));
  EXPECT_EQ(one("SELECT COUNT(*) FROM invitations WHERE id=?", {sent.id}), "0");
  ASSERT_FALSE(hh().DeleteUser(ctx(), claimant.id));
  // Deleting the claimant keeps the invitation and its status, and only empties the reference to
  // the user.
  EXPECT_EQ(one("SELECT status, claimed_by IS NULL FROM invitations WHERE id=?", {claimed.id}),
            "claimed|1");
  auto listed = hh().ListInvitations(ctx(), "claimed");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().claimedBy, "");
}

}  // namespace
}  // namespace orvane::graph
