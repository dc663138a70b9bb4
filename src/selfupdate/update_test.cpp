/*
 * Exercises the self-update path from version comparison, through a signed manifest, to an
 * executable staged on disk. The fixture joins a signer, a release server, an HTTP client and a
 * temporary data folder: a test serves a manifest with its signature, runs the check, then passes
 * an update record to the staging call. The check and the staging call are also tested apart, the
 * second with hand-built records. Errors are matched on their whole text, or on a prefix where a
 * varying cause follows, so rewording a message breaks tests here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>

#include "selfupdate/internal/signing.h"
#include "selfupdate/selfupdate.h"
#include "selfupdate/testutil.h"

namespace orvane::selfupdate {
namespace {

using testutil::BuildZip;
using testutil::ReleaseServer;
using testutil::Sha256Hex;
using testutil::Signer;
using testutil::TempDir;
using testutil::ZipEntry;

TEST(VersionTest, IsNewerAgainstARunningVersion) {
  struct Case {
    const char* candidate;
    bool newer;
  } cases[] = {
      {"0.224.1", true},
      {"v0.225", true},
      {"1", true},
      {" 0.225.0 ", true},
      {"0.224", false},
      {"0.224.0.0", false},
      {"0.223.9", false},
      {"0.225.0-rc1", false},
      {"", false},
      {"v", false},
      {"0..225", false},
      {"x", false},
      {"-1.0", false},
      {"+0.225", true},
      {"V0.225", false},
      {"0.225.", false},
      {"99999999999999999999", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate);
    EXPECT_EQ(IsNewer(c.candidate, "0.224.0"), c.newer);
  }
  // A running version that is not a number, such as "dev", makes even 1.0 not newer, so such a
  // build is offered nothing.
  EXPECT_FALSE(IsNewer("1.0", "dev"));
  EXPECT_FALSE(IsNewer("1.2", "1.2.0"));
  EXPECT_FALSE(IsNewer("1.2.0", "1.2"));
  // Parts compare as numbers: 10 is above 9, whereas a text comparison would put "1.10" before
  // "1.9".
  EXPECT_TRUE(IsNewer("1.10", "1.9"));
}

// A sign alone does not rule a version out: "-0.1" is accepted, but "1.-1" is refused. A suffix
// such as "-dirty" makes the whole text fail instead of being cut off.
TEST(VersionTest, ReleaseVersions) {
  for (const char* v : {"0.1.0", "1", "v2.0", " 3.4 ", "-0.1"}) {
    SCOPED_TRACE(v);
    EXPECT_TRUE(IsReleaseVersion(v));
  }
  for (const char* v : {"dev", "", "0.1.0-dirty", "1.-1", "1.2.x"}) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(IsReleaseVersion(v));
  }
}

// The suffix must go between the path and the query. Added to the end of the whole text, ".sig"
// would land in the fragment "#top", which is not sent to a server, and the manifest itself would
// be fetched again. The three refused inputs lack a path, a scheme and host, and a host, in that
// order, and share one error.
TEST(SignatureURLTest, AppendsToThePathOnly) {
  struct Case {
    const char* in;
    const char* want;  // "" for the not-absolute error
  } cases[] = {
      {"https://example.test/dist/manifest.json", "https://example.test/dist/manifest.json.sig"},
      {"https://example.test:8443/m.json?ch=beta#top",
       "https://example.test:8443/m.json.sig?ch=beta#top"},
      {"https://example.test", ""},
      {"/dist/manifest.json", ""},
      {"https:///dist/manifest.json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = manifestSignatureURL(c.in);
    // Tests the first character, so an empty want selects the error branch.
    if (*c.want != 0) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "selfupdate: signature URL: manifest URL is not absolute");
    }
  }
}

TEST(ReleaseKeyTest, SettingForms) {
  std::string raw;
  // The bytes run from 0 to 31 * 7 = 217, so the key holds a zero byte and, from 19 * 7 = 133 on,
  // bytes above 127. A conversion that stopped at a zero or mishandled signed chars would show up
  // here.
  for (int i = 0; i < 32; i++) raw.push_back(static_cast<char>(i * 7));
  std::string b64 = base::EncodeBase64(raw);
  std::string hex = base::HexLower(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  // Both accepted spellings, 64 hex digits and Base64, come out as the same Base64 text. White
  // space around the setting is dropped, and an empty setting stays empty.
  EXPECT_EQ(internal::PublicKeyFromSetting(hex), b64);
  EXPECT_EQ(internal::PublicKeyFromSetting(" " + b64 + "\n"), b64);
  EXPECT_EQ(internal::PublicKeyFromSetting(""), "");
  EXPECT_EQ(base::DecodeBase64Strict(b64), raw);
}

// A release server with a signed manifest and an archive.
class UpdateTest : public ::testing::Test {
 protected:
  // The installed version for each check. Test manifests sit around it: 0.223.9 is older, 0.224 is
  // equal and 0.300.0 is newer.
  static constexpr const char* kRunning = "0.224.0";

  // Only names the archive in the manifest, with its digest and size; a test that goes on to
  // download must also serve the archive. An empty sha means the digest of the given archive.
  std::string manifestFor(std::string_view version, const std::string& archive,
                          std::string_view sha = "") {
    // Doubled braces are fmt's escape for a single one. The windows-amd64 target is a decoy with
    // another URL, digest and size, so picking the wrong platform would fail the field
    // comparisons.
    return fmt::format(
        R"({{"version":"{}","published":"2024-05-01T10:20:30Z","targets":{{)"
        R"("windows-amd64":{{"url":"http://example.invalid/x.zip","sha256":"{}","size":1}},)"
        R"("linux-amd64":{{"url":"{}","sha256":"{}","size":{}}}}}}})",
        version, std::string(64, '0'), server.URL("/dl/orvaned.zip"),
        sha.empty() ? Sha256Hex(archive) : std::string(sha), archive.size());
  }

  // Serves manifest with a valid signature.
  void publish(const std::string& manifest) {
    server.Set("/dist/manifest.json", manifest);
    // The signature covers the exact bytes served, so both files are set from the same string;
    // re-formatting the manifest after signing would break verification. The newline makes every
    // published signature need trimming.
    server.Set("/dist/manifest.json.sig", signer.SignBase64(manifest) + "\n");
  }

  // Only the manifest's address is passed; the signature's is derived from it, which is why
  // publish must use the same path plus ".sig". An empty key stands for the fixture's own signer,
  // and any other text goes through unchanged so that a malformed key can be tried.
  base::Result<std::optional<Update>> check(std::string_view key = "") {
    return CheckWithPublicKey(base::Context::Background(), client,
                              server.URL("/dist/manifest.json"), kRunning,
                              key.empty() ? signer.PublicKeyBase64() : std::string(key));
  }

  base::Result<std::string> apply(const Update& u) {
    return Apply(base::Context::Background(), client, &u, data.path());
  }

  // Builds a record without going through a manifest. URL, digest and size agree with the archive,
  // so a test can spoil one field and know which check answers. Each call replaces the archive
  // being served, so a record from an earlier call no longer matches the download.
  Update updateFor(const std::string& archive, std::string version = "0.300.0") {
    server.Set("/dl/orvaned.zip", archive);
    Update u;
    u.Version = std::move(version);
    u.URL = server.URL("/dl/orvaned.zip");
    u.SHA256 = Sha256Hex(archive);
    u.Size = static_cast<int64_t>(archive.size());
    u.BinaryName = "orvaned";
    return u;
  }

  // Only the staged executables are left in bin after any call.
  void expectNoTemporaries() {
    // Worth calling after failures as well as successes: an attempt that stops half-way has to
    // remove its own partial download or extraction.
    for (const auto& name : testutil::ListDir(data / "bin")) {
      EXPECT_FALSE(name.starts_with(".download-") || name.starts_with(".stage-")) << name;
    }
  }

  // gtest builds a new fixture for each test, so these members start afresh each time. They are
  // destroyed in reverse order, so the client goes before the server it talks to.
  Signer signer;
  ReleaseServer server;
  httpclient::Client client;
  TempDir data;
};

TEST_F(UpdateTest, CheckAndApplyStageTheNewExecutable) {
  // The wanted entry comes last, after a directory and another file. Its distinct ending after
  // 200000 equal bytes shows whether the content was cut short.
  std::string archive = BuildZip({{"docs/", ""},
                                  {"docs/README.txt", "read me"},
                                  {"orvaned", std::string(200000, 'E') + "new build"}});
  publish(manifestFor("0.300.0", archive));

  auto found = check();
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->has_value());
  Update u = **found;
  EXPECT_EQ(u.Version, "0.300.0");
  EXPECT_EQ(u.URL, server.URL("/dl/orvaned.zip"));
  EXPECT_EQ(u.SHA256, Sha256Hex(archive));
  EXPECT_EQ(u.Size, static_cast<int64_t>(archive.size()));
  // The check leaves this empty, so the caller has to fill it in. Here that is required: the
  // archive holds two files, and without a name only a single-file archive can be staged.
  EXPECT_EQ(u.BinaryName, "");

  u.BinaryName = "orvaned";
  // The archive is served only from here on, so the check above succeeded without it.
  server.Set("/dl/orvaned.zip", archive);
  auto staged = apply(u);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(*staged, data / "bin/orvaned-0.300.0");
  EXPECT_EQ(testutil::ReadFile(*staged), std::string(200000, 'E') + "new build");
  struct stat st;
  ASSERT_EQ(stat(staged->c_str(), &st), 0);
  // The mask drops the file-type bits and keeps the permissions. The staged file must be
  // executable, not merely readable.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(testutil::ListDir(data / "bin"), std::vector<std::string>{"orvaned-0.300.0"});
}

TEST_F(UpdateTest, NothingNewerIsNoUpdate) {
  // Equal versions stop the check before the targets are looked at.
  for (const char* version : {"0.224.0", "0.224", "0.223.9", "0.225.0-rc1"}) {
    SCOPED_TRACE(version);
    publish(fmt::format(R"({{"version":"{}"}})", version));
    auto found = check();
    ASSERT_TRUE(found) << found.error().message();
    // The result has two layers: success with an empty optional means up to date, while an error
    // means the question could not be answered. Callers must test both before reading the update.
    EXPECT_FALSE(found->has_value());
  }
}

TEST_F(UpdateTest, ManifestMembersIgnoreCase) {
  std::string archive = BuildZip({{"orvaned", "x"}});
  // Besides the odd casing, this manifest carries an unknown member and leaves out "published";
  // neither stops the check.
  publish(fmt::format(R"({{"VERSION":"0.300.0","Extra":[1,2],"Targets":{{"linux-amd64":)"
                      R"({{"URL":"{}","SHA256":"{}","Size":{}}}}}}})",
                      server.URL("/dl/orvaned.zip"), Sha256Hex(archive), archive.size()));
  auto found = check();
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->Size, static_cast<int64_t>(archive.size()));
}

TEST_F(UpdateTest, ManifestSizeLimits) {
  // A valid, signed manifest padded with white space to the limit.
  std::string base = R"({"version":"0.224.0"})";
  // JSON allows trailing white space, so padding changes the size and nothing else. A body of
  // exactly kMaxManifestBytes must still pass, which makes the limit inclusive.
  std::string exact = base + std::string(kMaxManifestBytes - base.size(), ' ');
  publish(exact);
  auto found = check();
  ASSERT_TRUE(found) << found.error().message();

  // One byte over the limit, then an empty body. Both are signed properly, so size is the only
  // reason left to refuse them.
  for (std::string body : {exact + " ", std::string()}) {
    SCOPED_TRACE(body.size());
    publish(body);
    // The successful check above has already fetched the signature, so the count is compared with
    // its value just before the call, not with zero.
    int sigHits = server.Hits("/dist/manifest.json.sig");
    auto got = check();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "selfupdate: manifest size is invalid");
    EXPECT_EQ(server.Hits("/dist/manifest.json.sig"), sigHits);  // never fetched
  }
}

TEST_F(UpdateTest, SignatureSizeLimits) {
  std::string manifest = R"({"version":"0.224.0"})";
  std::string sig = signer.SignBase64(manifest);  // 88 characters
  server.Set("/dist/manifest.json", manifest);

  // 468 + 88 + 468 = 1024 bytes, the largest signature body accepted. The limit applies to the
  // body as received, before trimming: one more space, which trimming would have removed, makes
  // the read fail.
  std::string padded = std::string(468, ' ') + sig + std::string(468, '\n');
  ASSERT_EQ(padded.size(), 1024u);
  server.Set("/dist/manifest.json.sig", padded);
  auto found = check();
  ASSERT_TRUE(found) << found.error().message();

  server.Set("/dist/manifest.json.sig", padded + " ");
  found = check();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "selfupdate: signature read failed");
}

TEST_F(UpdateTest, CheckFailures) {
  Signer other;
  std::string archive = BuildZip({{"orvaned", "x"}});
  std::string good = manifestFor("0.300.0", archive);
  std::string sha = Sha256Hex(archive);
  // Wraps body as the linux-amd64 entry of a manifest that is otherwise in order. The version has
  // to be newer than the running one, or the check would end with no update before reaching the
  // target.
  auto target = [&](std::string_view body) {
    return fmt::format(R"({{"version":"0.300.0","targets":{{"linux-amd64":{}}}}})", body);
  };
  // The "not JSON, bad signature" row fixes the order: unverified bytes must be reported as a
  // signature failure, not reach the parser. An 88-character signature ends in two "=" signs, so
  // keeping 86 removes just the padding, and that is refused as well. A size of 1.5 is a parse
  // error, but 9223372036854775807 does fit an int64 and is turned down later, as a malformed
  // target.
  struct Case {
    std::string name;
    std::string manifest;
    std::string signature;  // "" signs the manifest with the right key
    std::string want;
  } cases[] = {
      {"signed by another key", good, other.SignBase64(good),
       "selfupdate: manifest signature verification failed"},
      {"signature over other bytes", good, signer.SignBase64(good + " "),
       "selfupdate: manifest signature verification failed"},
      {"signature not base64", good, "not base64!",
       "selfupdate: manifest signature verification failed"},
      {"signature of 63 bytes", good, base::EncodeBase64(std::string(63, 'a')),
       "selfupdate: manifest signature verification failed"},
      {"unpadded signature", good, signer.SignBase64(good).substr(0, 86),
       "selfupdate: manifest signature verification failed"},
      {"not JSON, bad signature", "not json", other.SignBase64("not json"),
       "selfupdate: manifest signature verification failed"},
      {"not JSON", "not json", "", "selfupdate: manifest parse: "},
      {"version not a string", R"({"version":1})", "", "selfupdate: manifest parse: "},
      {"malformed published", R"({"version":"0.300.0","published":"yesterday"})", "",
       "selfupdate: manifest parse: "},
      {"size not an integer", target(R"({"url":"u","sha256":"s","size":1.5})"), "",
       "selfupdate: manifest parse: "},
      {"no version", R"({"targets":{}})", "", "selfupdate: manifest has no version"},
      {"no target", R"({"version":"0.300.0","targets":{"windows-amd64":{}}})", "",
       "selfupdate: manifest 0.300.0 has no target for linux-amd64"},
      {"no url", target(fmt::format(R"({{"sha256":"{}","size":5}})", sha)), "",
       "selfupdate: manifest target linux-amd64 is malformed"},
      {"short sha256",
       target(fmt::format(R"({{"url":"u","sha256":"{}","size":5}})", sha.substr(1))), "",
       "selfupdate: manifest target linux-amd64 is malformed"},
      {"zero size", target(fmt::format(R"({{"url":"u","sha256":"{}","size":0}})", sha)), "",
       "selfupdate: manifest target linux-amd64 is malformed"},
      {"largest size",
       target(fmt::format(R"({{"url":"u","sha256":"{}","size":9223372036854775807}})", sha)), "",
       "selfupdate: manifest target linux-amd64 is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Set("/dist/manifest.json", c.manifest);
    server.Set("/dist/manifest.json.sig",
               c.signature.empty() ? signer.SignBase64(c.manifest) : c.signature);
    auto got = check();
    ASSERT_FALSE(got);
    // A prefix match, because parse errors go on with the parser's own detail; the other rows give
    // the full message.
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
  }
}

TEST_F(UpdateTest, CheckTransportFailures) {
  publish(R"({"version":"0.224.0"})");
  // "AAAA" is valid Base64 but yields 3 bytes where a key has 32, so the length is what fails.
  auto got = check("AAAA");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "selfupdate: invalid manifest public key");

  // The manifest from publish is still served, so the exchange gets as far as the signature.
  server.Set("/dist/manifest.json.sig", "", 403, "Forbidden");
  got = check();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "selfupdate: signature fetch: 403 Forbidden");

  // The signature still answers 403, yet the manifest's 404 is reported, because the manifest is
  // fetched first.
  server.Set("/dist/manifest.json", "", 404, "Not Found");
  got = check();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "selfupdate: manifest fetch: 404 Not Found");

  got = CheckWithPublicKey(base::Context::Background(), client, "ftp://example.test/m.json",
                           kRunning, signer.PublicKeyBase64());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("selfupdate: manifest request: "))
      << got.error().message();

  // No path: the manifest is fetched, then the signature has no place.
  server.Set("/", R"({"version":"0.300.0"})");
  got = CheckWithPublicKey(base::Context::Background(), client, server.URL(""), kRunning,
                           signer.PublicKeyBase64());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "selfupdate: signature URL: manifest URL is not absolute");
  EXPECT_EQ(server.Hits("/"), 1);
}

TEST_F(UpdateTest, ApplyChecksSizeAndDigest) {
  std::string archive = BuildZip({{"orvaned", "payload"}});
  // An earlier staged copy must survive every failed attempt.
  testutil::fs::create_directories(data / "bin");
  // This is the very name that staging version 0.300.0 would use, so a failed attempt that wrote
  // straight to its target would destroy the content.
  testutil::WriteFile(data / "bin/orvaned-0.300.0", "earlier");

  Update u = updateFor(archive);
  // A download is read at most one byte past the promised size. If the manifest says 140 and the
  // server sends 150, the error says "got 141", so the figure shows an excess but not the true
  // length. A short download is counted in full. Zero and the largest int64, which leaves no room
  // for that extra byte, are refused as invalid sizes.
  struct Case {
    std::string name;
    int64_t size;
    std::string sha;
    std::string want;
  } cases[] = {
      {"server sends more", u.Size - 10, u.SHA256,
       fmt::format("selfupdate: size mismatch: got {}, manifest says {}", u.Size - 9, u.Size - 10)},
      {"server sends less", u.Size + 10, u.SHA256,
       fmt::format("selfupdate: size mismatch: got {}, manifest says {}", u.Size, u.Size + 10)},
      {"wrong digest", u.Size, std::string(64, 'a'),
       fmt::format("selfupdate: sha256 mismatch: got {}, manifest says {}", u.SHA256,
                   std::string(64, 'a'))},
      {"zero size", 0, u.SHA256, "selfupdate: invalid signed payload size"},
      {"largest size", std::numeric_limits<int64_t>::max(), u.SHA256,
       "selfupdate: invalid signed payload size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so that one row's fault does not carry into the next.
    Update bad = u;
    bad.Size = c.size;
    bad.SHA256 = c.sha;
    auto got = apply(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    expectNoTemporaries();
    EXPECT_EQ(testutil::ReadFile(data / "bin/orvaned-0.300.0"), "earlier");
  }

  // The digest is compared without regard to case.
  Update upper = u;
  std::transform(upper.SHA256.begin(), upper.SHA256.end(), upper.SHA256.begin(), ::toupper);
  auto staged = apply(upper);
  ASSERT_TRUE(staged) << staged.error().message();
  // This success replaces the earlier copy under the same name, which the failures above had to
  // leave alone.
  EXPECT_EQ(testutil::ReadFile(*staged), "payload");
}

TEST_F(UpdateTest, ApplyRefusals) {
  std::string archive = BuildZip({{"orvaned", "payload"}});
  Update u = updateFor(archive);

  auto got = Apply(base::Context::Background(), client, nullptr, data.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "selfupdate: nil update");

  // Versions that may not become part of a file name: refused before any
  // download.
  for (const char* version : {"0.300.0-rc1", " 0.300.0", "+1.2", "../../1", "v", ""}) {
    SCOPED_TRACE(version);
    Update bad = u;
    // Stricter than the version comparison, which tolerates surrounding spaces and a leading "+".
    // The text becomes part of a file name here, so "../../1" could otherwise lead out of the bin
    // folder.
    bad.Version = version;
    got = apply(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              fmt::format("selfupdate: version {:?} is not made of digits and dots", version));
  }
  // Has to stay ahead of any call in this test that downloads the archive, since the count covers
  // the whole test.
  EXPECT_EQ(server.Hits("/dl/orvaned.zip"), 0);

  Update missing = u;
  missing.URL = server.URL("/dl/missing.zip");
  got = apply(missing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "selfupdate: download: 404 Not Found");

  // A stage folder that cannot be made.
  testutil::WriteFile(data / "file", "");
  // The data path is a regular file here, so no folder can be created beneath it.
  got = Apply(base::Context::Background(), client, &u, data / "file");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("selfupdate: stage dir: "))
      << got.error().message();

  // Cancelled before the call starts. The error must still be recognisable as kErrCanceled, not
  // just mention it in its text.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  got = Apply(ctx, client, &u, data.path());
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kErrCanceled)) << got.error().message();
  expectNoTemporaries();
}

TEST_F(UpdateTest, ArchiveEntryChoice) {
  // With a name set, the last path component is compared, with "/" and "\\" both as separators,
  // case matters and the last match wins. Without one, the archive must hold exactly one file,
  // directories not counted, and that file's own name is used. The version goes before an exe
  // suffix, which is also lower-cased: "Orvaned.EXE" becomes "Orvaned-0.300.0.exe", while "tool"
  // becomes "tool-0.300.0".
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    std::string wanted;
    std::string wantFile;     // staged file name on success
    std::string wantContent;  // its content
    std::string wantErr;      // error on failure
  } cases[] = {
      {"later of two matches",
       {{"bin/orvaned", "first"}, {"orvaned", "second"}},
       "orvaned",
       "orvaned-0.300.0",
       "second",
       ""},
      {"backslash paths",
       {{"orvaned", "first"}, {"dist\\orvaned", "second"}},
       "orvaned",
       "orvaned-0.300.0",
       "second",
       ""},
      {"directories skipped",
       {{"orvaned/", ""}, {"a/orvaned", "only"}},
       "orvaned",
       "orvaned-0.300.0",
       "only",
       ""},
      {"case matters",
       {{"ORVANED", "x"}},
       "orvaned",
       "",
       "",
       R"(selfupdate: zip has no entry named "orvaned")"},
      {"only file, exe suffix",
       {{"dir/", ""}, {"Orvaned.EXE", "win"}},
       "",
       "Orvaned-0.300.0.exe",
       "win",
       ""},
      {"only file, no suffix", {{"tool", "t"}}, "", "tool-0.300.0", "t", ""},
      {"two files, no wanted name",
       {{"orvaned", "a"}, {"orvaned.sig", "b"}},
       "",
       "",
       "",
       "selfupdate: zip holds 2 files; set Update.BinaryName to disambiguate"},
      {"no files",
       {{"empty/", ""}},
       "",
       "",
       "",
       "selfupdate: zip holds 0 files; set Update.BinaryName to disambiguate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Update u = updateFor(BuildZip(c.entries));
    u.BinaryName = c.wanted;
    auto got = apply(u);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, data / ("bin/" + c.wantFile));
      EXPECT_EQ(testutil::ReadFile(*got), c.wantContent);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantErr);
    }
    expectNoTemporaries();
  }
}

TEST_F(UpdateTest, BrokenArchives) {
  testutil::fs::create_directories(data / "bin");
  testutil::WriteFile(data / "bin/orvaned-0.300.0", "earlier");

  // updateFor takes size and digest from this text, so both checks pass and only opening it as a
  // zip can fail.
  Update notZip = updateFor("this is not a zip archive");
  auto got = apply(notZip);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("selfupdate: open zip: ")) << got.error().message();

  // Flip one byte of a stored entry's data: the digest matches (it is taken
  // over the damaged archive) but the entry's CRC-32 does not.
  std::string payload(5000, 'P');
  // Stored, not compressed, so that the payload appears verbatim in the archive and can be found.
  // Offset 100 lies well inside its 5000 bytes, so no zip header is touched and the length stays
  // the same.
  std::string archive = BuildZip({{"orvaned", payload, /*stored=*/true}});
  auto at = archive.find(payload);
  ASSERT_NE(at, std::string::npos);
  archive[at + 100] = 'Q';
  got = apply(updateFor(archive));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "selfupdate: extract: zip: checksum error");

  EXPECT_EQ(testutil::ReadFile(data / "bin/orvaned-0.300.0"), "earlier");
  expectNoTemporaries();
}

TEST_F(UpdateTest, StagingTheSameVersionTwiceKeepsTheSecondCopy) {
  auto first = apply(updateFor(BuildZip({{"orvaned", "one"}})));
  ASSERT_TRUE(first) << first.error().message();
  auto second = apply(updateFor(BuildZip({{"orvaned", "two"}})));
  ASSERT_TRUE(second) << second.error().message();
  // The path depends on the name and version, not on the content, so staging again replaces the
  // file and the path returned first now leads to the second build.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(testutil::ReadFile(*second), "two");
  EXPECT_EQ(testutil::ListDir(data / "bin"), std::vector<std::string>{"orvaned-0.300.0"});
}

}  // namespace
}  // namespace orvane::selfupdate
