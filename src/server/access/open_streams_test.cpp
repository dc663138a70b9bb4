/*
 * Checks that ending a caller stops the answers registered for it and lets the others flow on. The
 * first test puts a recorder behind the writer of each of three callers, ends one match per round
 * and reads the outcome from the count, the bodies and the abort marks. The second sends a long
 * file through a writer whose inner one notes offsets and lengths, then ends the caller from
 * inside a send. Both rely on a writer joining the set when built and leaving it when destroyed.
 */
#include "server/access/open_streams.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/testing/recorder.h"

namespace orvane::server {

using access::OpenStreams;
using access::RevocableWriter;
using http::CallerIdentity;
using http::CallerMatch;
using http::Headers;

namespace {

// A writer that takes zero-copy sends and notes each one; hook runs after
// every send.
class SendFileWriter final : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void WriteHeader(int status) override { status_ = status; }
  base::Error Write(std::string_view data) override {
    written += data.size();
    return {};
  }
  base::Error Flush() override { return {}; }
  int status() const override { return status_; }
  int64_t bytesWritten() const override { return written; }
  bool headerWritten() const override { return status_ != 0; }
  bool CanSendFile() const override { return true; }
  base::Error SendFile(int, int64_t offset, int64_t length) override {
    sends.push_back({offset, length});
    written += length;
    // Runs while RevocableWriter::SendFile is still on the stack, so a hook that calls End needs
    // mu_ to be free during a send.
    if (hook) hook();
    return {};
  }

  std::vector<std::pair<int64_t, int64_t>> sends;
  int64_t written = 0;
  std::function<void()> hook;

 private:
  Headers headers_;
  int status_ = 0;
};

const CallerIdentity kTablet{.sessionId = "s1", .userId = "owner", .deviceId = "d1"};
const CallerIdentity kMember{.sessionId = "account-1", .userId = "m", .deviceId = "account"};
// Has the tablet's userId, so the User("owner") case also shows that a match on the user leaves
// the console alone.
const CallerIdentity kConsole{.console = true, .userId = "owner"};

TEST(OpenStreamsTest, EndingACallerFailsTheWritesOfItsStreamsOnly) {
  struct Case {
    CallerMatch match;
    bool tablet, member;
  };
  const Case cases[] = {
      {CallerMatch::Session("s1"), true, false},   {CallerMatch::Device("d1"), true, false},
      {CallerMatch::User("m"), false, true},       {CallerMatch::User("owner"), true, false},
      {CallerMatch::Remote(), true, true},         {CallerMatch::Session(""), false, false},
      {CallerMatch::Device("other"), false, false},
  };
  for (const auto& c : cases) {
    OpenStreams streams;
    testing::ResponseRecorder a, b, d;
    // The identity constructor registers the console too, unlike the one taking a request, so its
    // survival here rests on the match.
    RevocableWriter tablet(a, &streams, kTablet), member(b, &streams, kMember),
        console(d, &streams, kConsole);
    ASSERT_EQ(streams.Count(), 3u);
    EXPECT_EQ(streams.End(c.match), (c.tablet ? 1u : 0u) + (c.member ? 1u : 0u)) << c.match.id;
    for (auto [writer, ends] :
         {std::pair{&tablet, c.tablet}, std::pair{&member, c.member}, std::pair{&console, false}}) {
      // An error converts to true, so true means the write was refused.
      EXPECT_EQ(static_cast<bool>(writer->Write("x")), ends) << c.match.id;
    }
    EXPECT_EQ(a.body(), c.tablet ? "" : "x");
    EXPECT_EQ(b.body(), c.member ? "" : "x");
    EXPECT_EQ(d.body(), "x");
    // A refused write cuts the answer off, so it cannot end as a whole one.
    EXPECT_EQ(a.aborted(), c.tablet) << c.match.id;
    EXPECT_EQ(b.aborted(), c.member) << c.match.id;
    EXPECT_FALSE(d.aborted());
  }
}

TEST(OpenStreamsTest, ALongSendGoesInStepsAndStopsAtTheStepAfterTheEnd) {
  OpenStreams streams;
  SendFileWriter inner;
  {
    RevocableWriter w(inner, &streams, kTablet);
    // Three full steps and 5 bytes: the sends start at 10, 4194314, 8388618 and 12582922, the last
    // being 5 long.
    const int64_t total = 3 * RevocableWriter::kSendFileStep + 5;
    ASSERT_FALSE(w.SendFile(3, 10, total));
    ASSERT_EQ(inner.sends.size(), 4u);
    EXPECT_EQ(inner.sends[1].first, 10 + RevocableWriter::kSendFileStep);
    EXPECT_EQ(inner.sends[3].second, 5);
    EXPECT_EQ(inner.written, total);

    inner.sends.clear();
    // Ends the caller during the first step, so the second must not be sent.
    inner.hook = [&] { streams.End(CallerMatch::Device("d1")); };
    EXPECT_TRUE(w.SendFile(3, 0, total));
    EXPECT_EQ(inner.sends.size(), 1u);
    EXPECT_TRUE(w.revoked());
  }
  // An entry left behind would point at a destroyed writer.
  EXPECT_EQ(streams.Count(), 0u);
}

}  // namespace
}  // namespace orvane::server
