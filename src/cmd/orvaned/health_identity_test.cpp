/*
 * Checks how the server's identity is derived from its version and build number, and which
 * compiled-in attestation texts are accepted for that identity. The attestation tests build a JSON
 * document, encode it and hand it to decodeBuildAttestation together with an identity from
 * serverIdentity. The version, build and commit in the document therefore have to agree with those
 * given to serverIdentity, or the good case fails as well.
 */
#include "cmd/orvaned/health_identity.h"

#include <string>

#include <gtest/gtest.h>

#include "base/base64.h"

namespace orvane::orvaned {
namespace {

TEST(ServerIdentityTest, ChannelAndBuildFollowTheVersion) {
  struct Case {
    std::string version, build, wantChannel, wantBuild;
  };
  // The first row shows a given build number taking precedence over the version. In the fourth
  // both plus signs are replaced, not just the first, and an empty version leaves the build empty
  // too.
  const Case cases[] = {
      {"0.224.0", "224000", "release", "224000"},
      {"v1.2", "", "release", "v1.2"},
      {"0.224.0-rc1", "", "dev", "0.224.0-rc1"},
      {"1.0.0+build+7", "", "dev", "1.0.0.build.7"},
      {"", "", "dev", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    health::Identity id = serverIdentity(c.version, c.build, "9f3c2ab");
    EXPECT_EQ(id.app, "orvane");
    EXPECT_EQ(id.channel, c.wantChannel);
    EXPECT_EQ(id.version, c.version);
    EXPECT_EQ(id.build, c.wantBuild);
    EXPECT_EQ(id.sourceCommit, "9f3c2ab");
    EXPECT_EQ(id.artifact, "orvane-server");
  }
}

// extra goes after the closing brace, so it can add a second JSON value or padding but not a
// member.
std::string attestationJSON(std::string_view version, std::string_view extra = "") {
  return std::string(R"({"gatesVerified":true,"verifiedSuites":["unit","smoke.web"],)") +
         R"("receipt":{"schemaVersion":"build-attestation@1","app":"orvane","version":")" +
         std::string(version) +
         R"(","build":"224000","sourceCommit":"9f3c2ab","generatedAt":"2026-07-30T08:26:40Z"}})" +
         std::string(extra);
}

TEST(DecodeBuildAttestationTest, OnlyThisBuildsWellFormedAttestationHolds) {
  const health::Identity id = serverIdentity("0.224.0", "224000", "9f3c2ab");
  // A fixed time keeps these results independent of the clock.
  const base::Time now = base::Time::FromUnix(1785000000);
  const std::string good = base::EncodeBase64(attestationJSON("0.224.0"));

  BuildAttestation ok = decodeBuildAttestation("  " + good + "\n", id, now);
  ASSERT_TRUE(ok.valid);
  ASSERT_TRUE(ok.attestation);
  EXPECT_EQ(ok.attestation->verifiedSuites.size(), 2u);

  struct Case {
    std::string name, text;
  };
  // The first three fail before there is a document to parse; the others are good Base64 with a
  // fault inside. The unknown member is put in front by cutting the opening brace off with
  // substr(1) and supplying a new one.
  const Case refused[] = {
      {"empty", ""},
      {"blank", "  \n"},
      {"not base64", "%%%"},
      {"another version's receipt", base::EncodeBase64(attestationJSON("0.223.0"))},
      {"gates not verified",
       base::EncodeBase64(R"({"gatesVerified":false,"verifiedSuites":[],"receipt":)"
                          R"({"schemaVersion":"build-attestation@1","app":"orvane",)"
                          R"("version":"0.224.0","build":"224000","sourceCommit":"9f3c2ab",)"
                          R"("generatedAt":"2026-07-30T08:26:40Z"}})")},
      {"unknown member",
       base::EncodeBase64(R"({"extra":1,)" + attestationJSON("0.224.0").substr(1))},
      {"a second value", base::EncodeBase64(attestationJSON("0.224.0", " {}"))},
      {"above 65536 bytes",
       base::EncodeBase64(attestationJSON("0.224.0", std::string(65537, ' ')))},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    BuildAttestation got = decodeBuildAttestation(c.text, id, now);
    EXPECT_FALSE(got.valid);
    EXPECT_FALSE(got.attestation);
  }
}

TEST(DecodeBuildAttestationTest, WhiteSpaceUpToTheCapIsStillOneDocument) {
  const health::Identity id = serverIdentity("0.224.0", "224000", "9f3c2ab");
  std::string doc = attestationJSON("0.224.0");
  // Pads to exactly the cap: a document of n bytes gets 65536 - n spaces. One more would be
  // refused.
  doc += std::string(kMaxAttestationBytes - doc.size(), ' ');
  EXPECT_TRUE(decodeBuildAttestation(base::EncodeBase64(doc), id).valid);
}

}  // namespace
}  // namespace orvane::orvaned
