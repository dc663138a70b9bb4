/*
 * Checks how errors are built, wrapped, joined and carried by a Result. An Error tests true when
 * it holds a failure, so EXPECT_FALSE on one expects success. Sentinels are matched by identity
 * and not by text, and the cases follow that identity through wrap, wrapf and joinErrors while the
 * message grows around it.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace orvane::base {
namespace {

const Error kErrNotFoundForTest = Error::Sentinel("not found");

TEST(ErrorTest, EmptyIsSuccess) {
  Error err;
  EXPECT_FALSE(err);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(err.message(), "");
  EXPECT_FALSE(wrap(err, "prefix"));
}

TEST(ErrorTest, WrapKeepsIdentityThroughPrefixes) {
  // The outer wrap puts its prefix in front, so the message reads outermost first; each cause()
  // below undoes one of the two wraps.
  Error err = wrap(wrap(kErrNotFoundForTest, "load entity"), "detail");
  EXPECT_EQ(err.message(), "detail: load entity: not found");
  EXPECT_TRUE(Is(err, kErrNotFoundForTest));
  EXPECT_FALSE(Is(err, Error::Sentinel("not found")));  // same text, other identity
  EXPECT_TRUE(Is(err.cause().cause(), kErrNotFoundForTest));
}

TEST(ErrorTest, WrapfFormatsAndKeepsCause) {
  Error err = wrapf(kErrNotFoundForTest, "open {}: {}", "a.db", kErrNotFoundForTest.message());
  EXPECT_EQ(err.message(), "open a.db: not found");
  EXPECT_TRUE(err.Is(kErrNotFoundForTest));
  // Formatting a prefix onto a success leaves a success, so a caller may wrap without testing
  // first.
  EXPECT_FALSE(wrapf(Error(), "x {}", 1));
}

TEST(ErrorTest, JoinKeepsEveryMemberAndLeavesOutSuccesses) {
  const Error other = Error::New("queue busy");
  EXPECT_FALSE(joinErrors({}));
  EXPECT_FALSE(joinErrors({Error(), Error()}));
  // A single failure comes back as it is.
  EXPECT_EQ(joinErrors({Error(), other, Error()}), other);

  Error joined = joinErrors({wrap(kErrNotFoundForTest, "backfill"), Error(), other});
  EXPECT_EQ(joined.message(), "backfill: not found\nqueue busy");
  EXPECT_TRUE(Is(joined, kErrNotFoundForTest));
  EXPECT_TRUE(Is(joined, other));
  // Wrapping a joined error keeps both identities.
  Error wrapped = wrap(joined, "reconcile");
  EXPECT_EQ(wrapped.message(), "reconcile: backfill: not found\nqueue busy");
  EXPECT_TRUE(Is(wrapped, kErrNotFoundForTest));
  EXPECT_TRUE(Is(wrapped, other));
  EXPECT_FALSE(Is(wrapped, Error::New("queue busy")));
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> ok = 7;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  Result<std::string> bad = errorf("bad {}", 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad 3");
  // An empty error is never a success.
  Result<int> empty = Error();
  EXPECT_FALSE(empty);
  // The failed Result hands out a real error, so passing error() on can't turn into a success.
  EXPECT_TRUE(empty.error());
}

}  // namespace
}  // namespace orvane::base
