/*
 * Checks the exact wording of the playback errors and, with base::Is, that wrapping keeps the
 * identity callers test for. No process or request is run; the outputs and statuses are plain
 * values.
 */
#include "playback/transcode_errors.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::playback {
namespace {

TEST(TranscodeErrorsTest, SecondsAreWrittenWithThreeDecimals) {
  EXPECT_EQ(formatPlaybackSeconds(90), "90.000");
  EXPECT_EQ(formatPlaybackSeconds(12.5), "12.500");
  // Values are rounded, not cut: 0.0004 falls to zero, while 3599.9996 below rises to a full 3600.
  EXPECT_EQ(formatPlaybackSeconds(0.0004), "0.000");
  EXPECT_EQ(formatPlaybackSeconds(3599.9996), "3600.000");
}

TEST(TranscodeErrorsTest, ProcessErrorsCarryTheLastBytesOfTheTrimmedOutput) {
  const auto exit = base::Error::New("exit status 1");
  // Output of nothing but white space gives back the same error, without a dangling ": ".
  EXPECT_EQ(playbackProcessError(exit, "  \n"), exit);
  EXPECT_EQ(playbackProcessError(exit, "\n  Invalid data found  \n").message(),
            "exit status 1: Invalid data found");

  // A 64 KiB capture keeps only its last 1,200 bytes, and the cause stays testable.
  std::string captured(65536 - 1200, 'a');
  // The kept part is exactly the run of "z", so a cut one byte too early would show an "a".
  captured += std::string(1200, 'z');
  const auto wrapped = playbackProcessError(exit, captured);
  EXPECT_EQ(wrapped.message(), "exit status 1: " + std::string(1200, 'z'));
  EXPECT_TRUE(base::Is(wrapped, exit));
  // Output alone must not make an error.
  EXPECT_FALSE(playbackProcessError(base::Error(), "output"));
}

TEST(TranscodeErrorsTest, StatusAndSourceWrappingKeepTheCause) {
  const auto cause = base::Error::New("no file for entity");
  EXPECT_EQ(playbackHTTPStatusError(0, cause), cause);
  const auto status = playbackHTTPStatusError(404, cause);
  EXPECT_EQ(status.message(), "source request failed (404): no file for entity");
  EXPECT_TRUE(base::Is(status, cause));

  const auto unavailable = playbackSourceUnavailable(base::Error::New("connection refused"));
  EXPECT_EQ(unavailable.message(), "playback source unavailable: connection refused");
  EXPECT_TRUE(base::Is(unavailable, kErrPlaybackSourceUnavailable));
}

}  // namespace
}  // namespace orvane::playback
