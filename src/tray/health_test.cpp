/*
 * Runs the probe, the port choice and the nonce against FakeNetwork and FakeSystem, so no socket
 * is opened. A test sets the fake's answer, error or port, calls the function, then compares the
 * result or the recorded call. The expected texts and limits are written out as literals, so a
 * change to the constants or formats in the code under test shows up here.
 */
#include "tray/health.h"

#include <gtest/gtest.h>

#include "tray/testutil.h"

namespace orvane::tray {
namespace {

using testutil::FakeNetwork;
using testutil::FakeSystem;

// Has the form MakeNonce returns, 32 lower-case hex characters; the byte counts of the 8192-byte
// test include its length.
constexpr char kNonce[] = "0123456789abcdef0123456789abcdef";

TEST(HealthTest, AnswersThatProveHealth) {
  // The compact spelling is the one that matches; the case with a blank after the colon shows that
  // equivalent JSON is refused.
  const std::string nonceMember = std::string("\"nonce\":\"") + kNonce + "\"";
  struct Case {
    const char* name;
    std::string answer;
    bool healthy;
  } cases[] = {
      {"HTTP/1.1 200",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"status\":\"ok\"," +
           nonceMember + "}",
       true},
      {"HTTP/1.0 200", "HTTP/1.0 200 OK\r\n\r\n{" + nonceMember + "}", true},
      {"a blank after the colon",
       std::string("HTTP/1.1 200 OK\r\n\r\n{\"nonce\": \"") + kNonce + "\"}", false},
      {"another program without nonce", "HTTP/1.1 200 OK\r\n\r\n{\"status\":\"ok\"}", false},
      {"another nonce", "HTTP/1.1 200 OK\r\n\r\n{\"nonce\":\"ffffffffffffffffffffffffffffffff\"}",
       false},
      {"a longer nonce that begins with ours",
       std::string("HTTP/1.1 200 OK\r\n\r\n{\"nonce\":\"") + kNonce + "00\"}", false},
      {"status 503", "HTTP/1.1 503 Service Unavailable\r\n\r\n{" + nonceMember + "}", false},
      {"HTTP/2", "HTTP/2 200\r\n\r\n{" + nonceMember + "}", false},
      {"leading garbage", " HTTP/1.1 200 OK\r\n\r\n{" + nonceMember + "}", false},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, as all cases share one EXPECT line.
    SCOPED_TRACE(c.name);
    FakeNetwork net;
    net.answer.received = c.answer;
    EXPECT_EQ(ProbeHealth(net, Endpoint{"127.0.0.1", 41000, kNonce}), c.healthy);
  }
}

TEST(HealthTest, SendsTheExactRequestWithItsLimits) {
  FakeNetwork net;
  net.answer.received = std::string("HTTP/1.1 200 OK\r\n\r\n{\"nonce\":\"") + kNonce + "\"}";
  // An IPv6 host shows that the Host header carries it bare, unlike ListenAddress, which adds
  // brackets.
  EXPECT_TRUE(ProbeHealth(net, Endpoint{"::1", 41001, kNonce}));
  ASSERT_EQ(net.calls.size(), 1u);
  const auto& call = net.calls[0];
  EXPECT_EQ(call.host, "::1");
  EXPECT_EQ(call.port, 41001);
  EXPECT_EQ(call.request, "GET /api/health HTTP/1.1\r\nHost: ::1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(call.connectTimeout, std::chrono::milliseconds(500));
  EXPECT_EQ(call.ioDeadline, std::chrono::milliseconds(500));
  EXPECT_EQ(call.maxBytes, 8192u);
}

// The nonce must lie within the first 8,192 bytes; an error after some bytes
// arrived (the deadline) does not spoil what was read.
TEST(HealthTest, JudgesTheFirst8192BytesEvenAfterAnError) {
  // head is 27 bytes and member 44, so the first case pads with 8192 - 27 - 44 = 8121 bytes and
  // the member's closing quote is byte 8192. One more byte of padding pushes that quote to byte
  // 8193, where the cut removes it and the match fails.
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n{\"pad\":\"";
  const std::string member = std::string("\",\"nonce\":\"") + kNonce + "\"";
  struct Case {
    size_t padding;
    bool healthy;
  } cases[] = {
      {8192 - head.size() - member.size(), true},
      {8192 - head.size() - member.size() + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.padding);
    FakeNetwork net;
    net.answer.received = head + std::string(c.padding, 'x') + member + "}";
    // Both cases carry the error, so the cut alone decides between them.
    net.answer.error = Error::New("read tcp: i/o timeout");
    EXPECT_EQ(ProbeHealth(net, Endpoint{"127.0.0.1", 41000, kNonce}), c.healthy);
  }
  // Here no bytes came with the error, which ends the probe before any matching.
  FakeNetwork refused;
  refused.answer.error = Error::New("dial tcp 127.0.0.1:41000: connection refused");
  EXPECT_FALSE(ProbeHealth(refused, Endpoint{"127.0.0.1", 41000, kNonce}));
}

TEST(HealthTest, FreePort) {
  FakeNetwork net;
  net.fixedPort = 41234;
  auto port = PickFreePort(net, "127.0.0.1");
  ASSERT_TRUE(port) << port.error().message();
  EXPECT_EQ(*port, 41234);

  // Port 0 is a successful Result from the listener, so the refusal comes from PickFreePort's own
  // range check.
  net.fixedPort = 0;
  port = PickFreePort(net, "::1");
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message(), "unexpected listener address \"[::1]:0\"");

  // fixedPort is still 0, yet the listener's message is expected: its error is returned before the
  // range check.
  net.listenError = Error::New("listen tcp 127.0.0.1:0: bind: address already in use");
  port = PickFreePort(net, "127.0.0.1");
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message(), "listen tcp 127.0.0.1:0: bind: address already in use");
}

TEST(HealthTest, ListenAddressBracketsIPv6) {
  EXPECT_EQ(ListenAddress("127.0.0.1", 41000), "127.0.0.1:41000");
  EXPECT_EQ(ListenAddress("::1", 41000), "[::1]:41000");
  EXPECT_EQ(ListenAddress("localhost", 8080), "localhost:8080");
}

TEST(HealthTest, NonceFromTheRandomSource) {
  FakeSystem sys;
  sys.counter = 0xf0;
  // Bytes f0 f1 ... ff.
  EXPECT_EQ(MakeNonceAt(sys, 0), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  // Only the length and the alphabet are checked here, since the exact digits are covered by the
  // call above.
  std::string real = MakeNonce(sys);
  ASSERT_EQ(real.size(), 32u);
  EXPECT_EQ(real.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(HealthTest, NonceFallbackLayout) {
  FakeSystem sys;
  sys.randomFails = true;
  // Four different bytes make a wrong order visible: 0x01020304 must come out as 04030201.
  sys.pid = 0x01020304;
  // pid little-endian, four zero bytes, the time little-endian.
  EXPECT_EQ(MakeNonceAt(sys, 0x1122334455667788), "04030201000000008877665544332211");
  // Small values show that leading zeros are kept, so the nonce stays 32 characters long.
  sys.pid = 7;
  EXPECT_EQ(MakeNonceAt(sys, 1), "07000000000000000100000000000000");
}

}  // namespace
}  // namespace orvane::tray
