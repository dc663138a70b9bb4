/*
 * Checks that path errors keep the system's wording, their errno and their category when wrapped
 * further, and that errors built on a plain cause report no errno.
 */
#include "storage/fs_errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace orvane::storage {
namespace {

TEST(FsErrorsTest, PathErrorsReadLikeTheSystemAndKeepIdentities) {
  struct {
    int errnum;
    std::string want;
    const base::Error* category;
  } cases[] = {
      {ENOENT, "open /x/y: no such file or directory", &kErrNotExist},
      {ENOTDIR, "open /x/y: not a directory", &kErrNotExist},
      {EACCES, "open /x/y: permission denied", &kErrPermission},
      {EPERM, "open /x/y: operation not permitted", &kErrPermission},
      {EINVAL, "open /x/y: invalid argument", &kErrInvalid},
      {EIO, "open /x/y: input/output error", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The extra "scan" link puts the errno error deeper in the chain, so the checks below must
    // search past the outermost link.
    base::Error err = base::wrap(PathError("open", "/x/y", c.errnum), "scan");
    EXPECT_EQ(err.message(), "scan: " + c.want);
    EXPECT_EQ(ErrnoOf(err), c.errnum);
    EXPECT_TRUE(base::Is(err, ErrnoError(c.errnum)));
    // The unwanted categories are tested too; EIO has a null category, so all three must answer
    // false.
    for (const base::Error* cat : {&kErrNotExist, &kErrPermission, &kErrInvalid}) {
      EXPECT_EQ(base::Is(err, *cat), cat == c.category);
    }
  }
}

TEST(FsErrorsTest, CauseErrorsCarryNoErrno) {
  base::Error err = PathError("read", "a/b", kErrClosed);
  EXPECT_EQ(err.message(), "read a/b: file already closed");
  EXPECT_TRUE(base::Is(err, kErrClosed));
  // kErrClosed is a sentinel that belongs to no errno, hence 0, the same answer as for an empty
  // error.
  EXPECT_EQ(ErrnoOf(err), 0);
  EXPECT_EQ(ErrnoOf(base::Error::New("other")), 0);
  EXPECT_EQ(ErrnoOf(base::Error()), 0);
}

}  // namespace
}  // namespace orvane::storage
