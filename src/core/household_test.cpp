/*
 * Pins the JSON forms of grants, invitations and SMB shares. Whole-text comparisons fix member
 * order and which defaults are written, while round trips through testing::RoundTrip check that
 * ReadJSON restores what WriteJSON produced.
 */
#include "core/household.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "core/internal/roundtrip_test_util.h"

namespace orvane::core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(GrantJSON, ForbiddingEverythingStillWritesTheFlags) {
  LibraryGrant grant{.userId = "u", .libraryId = "l"};
  EXPECT_EQ(base::ToJSON(grant),
            R"({"userId":"u","libraryId":"l","canView":false,"canPlay":false,)"
            R"("canDownload":false,"allowTranscode":false,)"
            R"("createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})");

  // Unlike LibraryGrant, this form has no user and no times.
  InvitationGrant inv{.libraryId = "l"};
  EXPECT_EQ(base::ToJSON(inv), R"({"libraryId":"l","canView":false,"canPlay":false,)"
                               R"("canDownload":false,"allowTranscode":false})");
  // canDownload stays false amid true flags, so the round trip covers both values.
  inv = {.libraryId = "l",
         .canView = true,
         .canPlay = true,
         .allowTranscode = true,
         .maxQuality = "1080p",
         .ratingCeiling = "PG-13"};
  EXPECT_EQ(testing::RoundTrip(inv), inv);
}

TEST(InvitationJSON, GrantsNullWhenUnsetAndExpiryOmitted) {
  Invitation inv{.id = "i", .inviterId = "owner", .status = "pending"};
  const std::string text = base::ToJSON(inv);
  // The neighbouring status member shows that null is the entire value of grants.
  EXPECT_THAT(text, HasSubstr(R"("grants":null,"status":"pending")"));
  EXPECT_THAT(text, Not(HasSubstr("expiresAt")));
}

TEST(SMBShareJSON, RequestFormCarriesPasswordViewNever) {
  SMBShare share{
      .host = "nas", .share = "music", .user = "me", .password = "s3cret", .domain = "WORKGROUP"};
  EXPECT_EQ(
      base::ToJSON(share),
      R"({"host":"nas","share":"music","user":"me","password":"s3cret","domain":"WORKGROUP"})");
  // The equality includes the password, which has to survive for the credentials to remain usable.
  EXPECT_EQ(testing::RoundTrip(share), share);

  const std::string view = base::ToJSON(ViewWithoutPassword(share));
  EXPECT_EQ(view, R"({"host":"nas","share":"music","user":"me","domain":"WORKGROUP"})");
  // Looks for the value itself, so it would also catch the password under another member name.
  EXPECT_THAT(view, Not(HasSubstr("s3cret")));
}

}  // namespace
}  // namespace orvane::core
