/*
 * Runs NormalizeRelayOrigin over one table of texts it takes and one of texts it refuses. Accepted
 * rows pin the exact string returned, refused rows the message of the error, so each refusal is
 * tied to its reason and not just to failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "healthreport/reporter.h"

namespace orvane::healthreport {
namespace relay_origin_test {

TEST(NormalizeRelayOriginTest, Accepted) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Blank text succeeds as an empty string, which New reads as no relay. The other rows show what
  // normalising changes: outer spaces and a lone trailing slash go, the scheme is lowered, the
  // host keeps its case.
  const std::vector<Case> cases = {
      {"", ""},
      {"  \t ", ""},
      {"https://relay.example:8443/", "https://relay.example:8443"},
      {" https://relay.example ", "https://relay.example"},
      {"HTTPS://Relay.Example", "https://Relay.Example"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://LocalHost/", "http://LocalHost"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"http://127.8.9.10", "http://127.8.9.10"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
      {"http://[::ffff:127.0.0.1]", "http://[::ffff:127.0.0.1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = NormalizeRelayOrigin(c.text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(NormalizeRelayOriginTest, Refused) {
  const std::string notOrigin = "relay must be an HTTP(S) origin";
  const std::string plaintext = "plaintext relay must be loopback";
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"relay.example", notOrigin},
      {"ftp://relay.example", notOrigin},
      {"https:relay.example", notOrigin},  // opaque: no authority
      {"https://", notOrigin},
      {"https:///path", notOrigin},
      {"https://relay.example/api", notOrigin},
      {"https://relay.example//", notOrigin},
      {"https://relay.example?x=1", notOrigin},
      {"https://relay.example/?", notOrigin},
      {"https://relay.example#top", notOrigin},
      {"https://user:pw@relay.example", notOrigin},
      {"https://user@relay.example", notOrigin},
      {"http://relay.example", plaintext},
      {"http://192.168.1.10:8080", plaintext},
      {"http://10.0.0.1", plaintext},
      {"http://[2001:db8::1]", plaintext},
      {"http://localhost.example", plaintext},
      {"http://128.0.0.1", plaintext},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = NormalizeRelayOrigin(c.text);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace relay_origin_test
}  // namespace orvane::healthreport
