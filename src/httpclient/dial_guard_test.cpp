/*
 * Checks which addresses a connection may go to, first on the address rule alone and then through
 * a Client talking to test servers on loopback. Some client tests point a name at a chosen address
 * with test_connect_to or test_resolve. They then look at the error, which must carry the sentinel
 * of the rule that refused, and often at the server's request count, which shows whether a refused
 * attempt got through. As a guarded client refuses loopback, guarded tests that need an answer set
 * test_allow_loopback. The last tests cover numeric parsing, proxy variables and the time-out.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "httpclient/httpclient.h"
#include "httpclient/testing/test_server.h"

namespace orvane::httpclient {
namespace {

using testing::ServerRequest;
using testing::ServerResponse;
using testing::TestServer;

TEST(CheckDialAddressTest, AdmitsGlobalUnicastOnly) {
  struct Case {
    const char* address;
    bool allowed;
  } cases[] = {
      // IPv4: public addresses, and the edges of the refused blocks.
      {"8.8.8.8:53", true},
      {"1.1.1.1:443", true},
      {"100.63.255.255:80", true},
      {"100.128.0.1:80", true},
      {"172.15.255.255:80", true},
      {"172.32.0.1:80", true},
      {"192.0.1.255:80", true},
      {"192.0.3.1:80", true},
      {"198.17.255.255:80", true},
      {"198.20.0.1:80", true},
      {"223.255.255.255:80", true},
      {"127.0.0.1:80", false},
      {"127.255.255.254:80", false},
      {"10.1.2.3:80", false},
      {"172.16.0.1:80", false},
      {"172.31.255.255:80", false},
      {"192.168.1.1:80", false},
      {"169.254.169.254:80", false},
      {"100.64.0.1:80", false},
      {"100.127.255.255:80", false},
      {"0.0.0.0:80", false},
      {"0.1.2.3:80", false},
      {"192.0.0.8:80", false},
      {"192.0.2.1:80", false},
      {"198.51.100.7:80", false},
      {"203.0.113.9:80", false},
      {"198.18.0.1:80", false},
      {"198.19.255.255:80", false},
      {"192.88.99.1:80", false},
      {"224.0.0.251:80", false},
      {"239.255.255.250:80", false},
      {"240.0.0.1:80", false},
      {"255.255.255.255:80", false},
      // The edges of "this network" (0.0.0.0/8), protocol assignments
      // (192.0.0.0/24), benchmarking (198.18.0.0/15) and multicast with the
      // reserved space above it (224.0.0.0/3).
      {"0.255.255.255:80", false},
      {"1.0.0.1:80", true},
      {"192.0.0.0:80", false},
      {"192.0.0.255:80", false},
      {"198.18.0.0:80", false},
      {"224.0.0.0:80", false},
      {"224.0.0.1:80", false},
      {"232.1.2.3:80", false},
      {"255.255.255.254:80", false},
      // IPv6.
      {"[2001:4860:4860::8888]:443", true},
      {"[2606:4700::1111]:443", true},
      {"[2a00:1450:4001::1]:80", true},
      {"[::1]:80", false},
      {"[::]:80", false},
      {"[fe80::1]:80", false},
      {"[febf::1]:80", false},
      {"[fd00::1]:80", false},
      {"[fc00::1]:80", false},
      {"[ff02::1]:80", false},
      {"[ff0e::1]:80", false},
      {"[2001:db8::1]:80", false},
      {"[3fff::1]:80", false},
      {"[2001::1]:80", false},     // Teredo
      {"[2001:2::1]:80", false},   // benchmarking
      {"[2001:10::1]:80", false},  // ORCHID
      {"[100::1]:80", false},      // discard-only
      {"[64:ff9b:1::1]:80", false},
      {"[4000::1]:80", false},
      {"[::8.8.8.8]:80", false},  // IPv4-compatible, deprecated
      {"[::1.2.3.4]:80", false},  // ::/96
      {"[::ffff:ffff]:80", false},
      {"[2001:0:ffff:ffff:ffff:ffff:ffff:ffff]:80", false},  // the end of 2001::/32
      {"[2001:200::1]:80", true},
      {"[fec0::1]:80", false},  // site-local, fec0::/10
      {"[feff:ffff::1]:80", false},
      {"[ff00::1]:80", false},  // multicast, ff00::/8
      {"[ffff:ffff::1]:80", false},
      {"[1fff:ffff::1]:80", false},
      // IPv4 carried in IPv6 forms is judged as IPv4.
      {"[::ffff:127.0.0.1]:8080", false},
      {"[::ffff:7f00:1]:80", false},
      {"[::ffff:10.0.0.1]:80", false},
      {"[::ffff:192.168.1.1]:80", false},
      {"[::ffff:169.254.169.254]:80", false},
      {"[::ffff:8.8.8.8]:80", true},
      {"[64:ff9b::127.0.0.1]:80", false},
      {"[64:ff9b::10.0.0.1]:80", false},
      {"[64:ff9b::8.8.8.8]:80", true},
      {"[2002:7f00:1::1]:80", false},
      {"[2002:c0a8:101::1]:80", false},
      {"[2002:a9fe:a9fe::1]:80", false},
      {"[2002:808:808::1]:80", true},
      // Zoned addresses are local by nature.
      {"[fe80::1%eth0]:80", false},
      {"[2001:4860:4860::8888%eth0]:80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    base::Error err = CheckDialAddress(c.address);
    if (c.allowed) {
      // An Error tests true when it holds a failure, so false here means the address was admitted.
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(base::Is(err, kErrDialRefused)) << err.message();
      // The rule returns the sentinel itself, so the text is exact and names no address; the
      // client adds the address when it wraps the error.
      EXPECT_EQ(err.message(), "enrich: refusing to dial internal address");
    }
  }
}

TEST(CheckDialAddressTest, RefusesWhatIsNotANumericAddressWithPort) {
  struct Case {
    const char* address;
    // True when host and port split but the host is not an address. The text ::1:80 fails earlier:
    // cutting at its last colon leaves ::1, which still holds colons.
    bool unresolved;  // else a splitting error
  } cases[] = {
      {"example.com:80", true},
      {"localhost:80", true},
      {"2130706433:80", true},
      {"0x7f.1:80", true},
      {":80", true},
      {"127.0.0.1", false},
      {"[::1]", false},
      {"[::1:80", false},
      {"::1:80", false},
      {"", false},
      {"[fe80::1]x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    base::Error err = CheckDialAddress(c.address);
    ASSERT_TRUE(err);
    EXPECT_FALSE(base::Is(err, kErrDialRefused)) << err.message();
    EXPECT_EQ(base::Is(err, kErrDialUnresolved), c.unresolved) << err.message();
    if (c.unresolved) {
      EXPECT_EQ(err.message(), "enrich: unresolved dial address");
    }
  }
}

TEST(CheckDialIPTest, TestAllowanceAdmitsLoopbackOnly) {
  // An IPv4 address is held in its mapped form, with 0xff in bytes 10 and 11 and the four parts
  // from byte 12 on, so this is 127.0.0.1.
  IPAddress v4loop{};
  v4loop[10] = v4loop[11] = 0xff;
  v4loop[12] = 127;
  v4loop[15] = 1;
  IPAddress v6loop{};
  v6loop[15] = 1;
  IPAddress privateV4 = v4loop;
  privateV4[12] = 10;
  EXPECT_TRUE(CheckDialIP(v4loop));
  EXPECT_TRUE(CheckDialIP(v6loop));
  EXPECT_FALSE(CheckDialIP(v4loop, true));
  EXPECT_FALSE(CheckDialIP(v6loop, true));
  EXPECT_TRUE(base::Is(CheckDialIP(privateV4, true), kErrDialRefused));
}

ServerResponse okAnswer(const ServerRequest&) {
  ServerResponse resp;
  resp.body = "reached";
  return resp;
}

// The same server is reached by its own URL, by a name and by the mapped IPv6 form. The guard
// judges the address curl is about to dial, so the spelling in the URL makes no difference.
TEST(GuardedClientTest, NeverDialsTheLoopbackTestServer) {
  TestServer server(okAnswer);
  Options opts;
  opts.guarded = true;
  Client client(opts);
  EXPECT_TRUE(client.guarded());
  const std::string urls[] = {
      server.URL("/"),
      "http://localhost:" + std::to_string(server.port()) + "/",
      "http://[::ffff:127.0.0.1]:" + std::to_string(server.port()) + "/",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto resp = client.Fetch(base::Context::Background(), Request{"GET", url, {}, ""});
    ASSERT_FALSE(resp);
    EXPECT_TRUE(base::Is(resp.error(), kErrDialRefused)) << resp.error().message();
  }
  // A count of zero shows that the refusals came before a request was sent, not after an answer.
  EXPECT_EQ(server.requests(), 0);

  // A Client keeps its own Options from construction, so the changed flag needs a new client.
  opts.test_allow_loopback = true;
  Client allowed(opts);
  auto resp = allowed.Fetch(base::Context::Background(), Request{"GET", server.URL("/"), {}, ""});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "reached");
  EXPECT_EQ(server.requests(), 1);
}

TEST(GuardedClientTest, ChecksTheResolvedAddressNotTheName) {
  // A public-looking name whose address is internal: the attempt is refused
  // before a socket is opened, so nothing goes on the wire.
  for (const char* target : {"10.1.2.3:80", "169.254.169.254:80", "192.0.2.1:80"}) {
    SCOPED_TRACE(target);
    Options opts;
    opts.guarded = true;
    // The allowance covers loopback alone, so these targets must be refused even with it on.
    opts.test_allow_loopback = true;
    // The entry has libcurl's form host:port:connect-host:connect-port. A request for
    // public.example on port 80 dials the target, while the URL keeps the name.
    opts.test_connect_to = {std::string("public.example:80:") + target};
    Client client(opts);
    auto resp =
        client.Fetch(base::Context::Background(), Request{"GET", "http://public.example/", {}, ""});
    ASSERT_FALSE(resp);
    EXPECT_TRUE(base::Is(resp.error(), kErrDialRefused)) << resp.error().message();
    EXPECT_NE(resp.error().message().find(target), std::string::npos) << resp.error().message();
  }
}

TEST(GuardedClientTest, RefusesTheAddressANameResolvesTo) {
  // fake.example resolves to the address of each row; the refusal names it
  // and nothing reaches the wire. The loopback row goes through only with
  // the test allowance.
  TestServer server(okAnswer);
  const std::string port = std::to_string(server.port());
  const std::string url = "http://fake.example:" + port + "/";
  struct Case {
    const char* address;
    bool allow_loopback;
    bool reaches;
  } cases[] = {
      {"127.0.0.1", false, false},  {"127.0.0.1", true, true},   {"[::1]", false, false},
      {"10.1.2.3", true, false},    {"100.64.0.1", true, false}, {"0.0.0.0", true, false},
      {"192.0.0.8", true, false},   {"198.18.0.1", true, false}, {"224.0.0.1", true, false},
      {"[fec0::1]", true, false},   {"[2001::1]", true, false},  {"[ff02::1]", true, false},
      {"[::1.2.3.4]", true, false}, {"[fd00::1]", true, false},  {"[fe80::1]", true, false},
  };
  // Counts the rows that get an answer, here the one loopback row with the allowance, for
  // comparison with the server's own count at the end.
  int reached = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + (c.allow_loopback ? " (allowance)" : ""));
    Options opts;
    opts.guarded = true;
    opts.test_allow_loopback = c.allow_loopback;
    // The entry has libcurl's form host:port:address and answers the lookup without DNS. Its port
    // must be the one in the URL, or the entry would not apply.
    opts.test_resolve = {"fake.example:" + port + ":" + c.address};
    Client client(opts);
    auto resp = client.Fetch(base::Context::Background(), Request{"GET", url, {}, ""});
    if (c.reaches) {
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->body, "reached");
      reached++;
      continue;
    }
    ASSERT_FALSE(resp);
    EXPECT_TRUE(base::Is(resp.error(), kErrDialRefused)) << resp.error().message();
    std::string shown(c.address);
    // IPv6 rows carry brackets for the resolve entry; the message is searched for the bare
    // address.
    if (shown.starts_with('[')) shown = shown.substr(1, shown.size() - 2);
    EXPECT_NE(resp.error().message().find(shown), std::string::npos) << resp.error().message();
  }
  EXPECT_EQ(server.requests(), reached);
}

TEST(RequestDialRuleTest, HoldsForEveryClientOnTheResolvedAddress) {
  // fake.example resolves to the loopback server; the request's rule sees
  // that address (not the name) with a plain client as with a guarded one,
  // and an attempt it refuses never reaches the server.
  TestServer server(okAnswer);
  const std::string port = std::to_string(server.port());
  // A sentinel of the test's own tells a refusal by the request's rule from one by the client's
  // guard, which would be kErrDialRefused.
  const base::Error refused = base::Error::Sentinel("test: refused");
  int reached = 0;
  for (const bool guarded : {false, true}) {
    for (const bool admit : {false, true}) {
      SCOPED_TRACE(fmt::format("guarded {} admit {}", guarded, admit));
      Options opts;
      opts.guarded = guarded;
      // The request's rule is asked after the guard has admitted the address. Without the
      // allowance the guarded rounds would be refused first, and seen would stay empty.
      opts.test_allow_loopback = true;
      opts.test_resolve = {"fake.example:" + port + ":127.0.0.1"};
      Client client(opts);
      std::vector<IPAddress> seen;
      Request req{"GET", "http://fake.example:" + port + "/", {}, ""};
      // The rule runs during the Fetch below, while the locals it captures by reference are still
      // alive.
      req.dial_check = [&](const IPAddress& ip) {
        seen.push_back(ip);
        return admit ? base::Error() : refused;
      };
      auto resp = client.Fetch(base::Context::Background(), req);
      // One connection attempt means one call of the rule. The assertion also protects the index
      // on the next line.
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0], *ParseIPAddress("127.0.0.1"));
      if (admit) {
        ASSERT_TRUE(resp) << resp.error().message();
        reached++;
      } else {
        ASSERT_FALSE(resp);
        EXPECT_TRUE(base::Is(resp.error(), refused)) << resp.error().message();
        EXPECT_NE(resp.error().message().find("dial 127.0.0.1:" + port), std::string::npos)
            << resp.error().message();
      }
    }
  }
  // Two of the four rounds admit, one for each kind of client, so both counts end at 2.
  EXPECT_EQ(server.requests(), reached);
}

TEST(RequestDialRuleTest, NeverTakesAKeptConnection) {
  // A pooling client keeps the connection of a call without a rule; a later
  // call with a refusing rule must dial afresh, and is refused.
  TestServer server([](const ServerRequest&) {
    ServerResponse resp;
    // With no connection left open there would be nothing to reuse, and the second call would dial
    // afresh in any case.
    resp.keep_open = true;
    resp.body = "reached";
    return resp;
  });
  Options opts;
  // A positive idle time-out is what gives the client its connection pool, and 25 seconds leaves
  // ample time for the second call to find the connection.
  opts.idle_timeout = std::chrono::seconds(25);
  Client client(opts);
  auto first = client.Fetch(base::Context::Background(), Request{"GET", server.URL("/"), {}, ""});
  ASSERT_TRUE(first) << first.error().message();
  Request req{"GET", server.URL("/"), {}, ""};
  // curl calls the socket hook when it opens a connection, not when it reuses one. A GET with a
  // rule therefore sets CURLOPT_FRESH_CONNECT; without that, this call could be answered over the
  // kept connection and the rule would not run.
  req.dial_check = [](const IPAddress&) { return kErrDialRefused; };
  auto second = client.Fetch(base::Context::Background(), req);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), kErrDialRefused)) << second.error().message();
  // The one request is that of the first call.
  EXPECT_EQ(server.requests(), 1);
}

TEST(ParseIPAddressTest, NumericAddressesOnly) {
  // Byte 14 stays zero from the initializer, which makes this 192.168.0.7.
  IPAddress v4{};
  v4[10] = v4[11] = 0xff;
  v4[12] = 192;
  v4[13] = 168;
  v4[15] = 7;
  EXPECT_EQ(ParseIPAddress("192.168.0.7"), v4);
  // The mapped spelling is parsed as IPv6 but yields the same 16 bytes, so one address has one
  // representation and the rules need not tell the two apart.
  EXPECT_EQ(ParseIPAddress("::ffff:192.168.0.7"), v4);
  IPAddress v6{};
  v6[0] = 0xfe;
  v6[1] = 0x80;
  v6[15] = 1;
  EXPECT_EQ(ParseIPAddress("fe80::1"), v6);
  // CheckDialAddress splits off brackets and port before it parses the host. Left in the text they
  // make it invalid, as do a zone and an address of three parts.
  for (const char* text : {"", "plex.local", "[::1]", "fe80::1%eth0", "192.168.0.7:80", "1.2.3"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseIPAddress(text));
  }
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied, because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  // A variable that was set before gets its old value back, even an empty one; one that was not
  // set is removed again, so later tests in the process find the environment as it was.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // The pointer is kept, not the text, so the name must outlive the object, as a string literal
  // does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(GuardedClientTest, IgnoresProxyVariables) {
  TestServer server(okAnswer);
  // A proxy that would answer instead of the target, were it used.
  TestServer proxy([](const ServerRequest&) {
    ServerResponse resp;
    resp.body = "proxied";
    return resp;
  });
  const std::string proxyURL = proxy.URL("");
  // Declared after the servers, these objects are destroyed before them, so the variables are
  // restored while the proxy they point to still exists.
  ScopedEnv http("http_proxy", proxyURL.c_str());
  ScopedEnv all("ALL_PROXY", proxyURL.c_str());
  ScopedEnv none("no_proxy", "");

  Options opts;
  // Being guarded is what makes this client ignore the variables: transfer then sets CURLOPT_PROXY
  // itself, which takes precedence over the environment.
  opts.guarded = true;
  opts.test_allow_loopback = true;
  Client client(opts);
  auto resp = client.Fetch(base::Context::Background(), Request{"GET", server.URL("/"), {}, ""});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "reached");
  EXPECT_EQ(proxy.requests(), 0);
}

TEST(GuardedClientTest, TimeoutEndsTheWholeCall) {
  TestServer server([](const ServerRequest&) {
    ServerResponse resp;
    resp.hang = true;
    return resp;
  });
  Options opts;
  opts.guarded = true;
  opts.test_allow_loopback = true;
  // The limit becomes a child context around the whole of Do. Its end wakes curl_multi_poll, so
  // the call need not wait out the 1000 ms poll interval.
  opts.timeout = std::chrono::milliseconds(50);
  Client client(opts);
  auto resp = client.Fetch(base::Context::Background(), Request{"GET", server.URL("/"), {}, ""});
  ASSERT_FALSE(resp);
  // The transfer loop keeps ctx.Err() as its reason to stop, so the caller sees a deadline error
  // and not kErrTransport.
  EXPECT_TRUE(base::Is(resp.error(), base::kErrDeadlineExceeded)) << resp.error().message();
}

}  // namespace
}  // namespace orvane::httpclient
