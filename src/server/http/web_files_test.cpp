/*
 * Drives ServeWebClient through a response recorder and checks status, body and headers, without a
 * socket. Most cases run on a small client folder that the fixture writes to a temporary directory
 * and loads with DirWebFiles; others build their own folders to show what loading accepts and
 * refuses. The last test uses the embedded tree and compares it with the page in the source
 * directory. Script digests are computed again here, so a wrong policy cannot confirm itself.
 * Files have to be on disk before DirWebFiles runs, as it reads them at that moment.
 */
#include "server/http/web_files.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "server/testing/recorder.h"
#include "testsupport/paths.h"

namespace orvane::server {

using http::DirWebFiles;
using http::EmbeddedWebFiles;
using http::Request;
using http::ServeWebClient;
using http::WebFiles;

namespace {

namespace fs = std::filesystem;
using testing::MakeRequest;
using testing::ResponseRecorder;
using testing::TempDir;

// Holds one inline script and one with a src. Only the inline one needs a digest in the policy,
// and its text includes the line breaks next to the tags.
constexpr std::string_view kPage =
    "<!doctype html><title>t</title><script>\nregister();\n</script>"
    "<script type=\"module\" src=\"/app.js\"></script>";

void writeFile(const fs::path& p, const std::string& content) {
  // An ofstream does not create folders, so the parents are made first.
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the content is on disk when
  // the helper returns.
  std::ofstream(p, std::ios::binary) << content;
}

std::string readFile(const fs::path& p) {
  // A file that cannot be opened reads as an empty string; callers notice it through their own
  // comparisons.
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The hash source of a script text, computed here from first principles.
std::string hashSource(std::string_view script) {
  // The policy wants Base64 of the raw digest bytes, not of their hexadecimal text.
  auto d = base::Sha256(script);
  return "'sha256-" +
         base::EncodeBase64(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())) +
         "'";
}

class WebClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "web";
    writeFile(root_ / "index.html", std::string(kPage));
    writeFile(root_ / "app.js", "export {}");
    // "/ui.js" is listed but never written. The served worker is expected to list only the two
    // paths that exist.
    writeFile(root_ / "sw.js", "const SHELL_ASSETS = ['/', '/app.js', '/ui.js'];");
    writeFile(root_ / "icons" / "note.txt", "0123456789");
    // The explicit length is needed because the text starts with a NUL byte; without it the string
    // would be empty.
    std::string wasm("\0asm", 4);
    // Fills up to 300 bytes with a running pattern, so a slice from the wrong offset would differ
    // from the expected one.
    for (int i = 0; wasm.size() < 300; ++i) wasm.push_back(static_cast<char>(i));
    writeFile(root_ / "vendor" / "libvgm.wasm", wasm);
    // Lies outside the served folder. It is the target both of the ".." path and of the symbolic
    // link, and neither may reveal it.
    writeFile(tmp_.path() / "secret.txt", "secret");
    fs::create_symlink(tmp_.path() / "secret.txt", root_ / "leak.txt");
    auto files = DirWebFiles(root_.string());
    // A fatal failure here ends the set-up and keeps the test body from running on a null tree.
    ASSERT_TRUE(files) << files.error().message();
    files_ = *files;
  }

  ResponseRecorder serve(const Request& r) {
    ResponseRecorder w;
    ServeWebClient(files_.get(), "1.2.3", w, r);
    return w;
  }
  ResponseRecorder get(const char* target) { return serve(MakeRequest("GET", target)); }

  TempDir tmp_;
  fs::path root_;
  std::shared_ptr<const WebFiles> files_;
};

TEST_F(WebClientTest, FilesPageAndFallback) {
  const std::string policy = std::string(files_->ClientPolicy());
  // The closing ";" is part of the search, so the digest must be the last source of the directive.
  ASSERT_NE(policy.find("script-src 'self' 'wasm-unsafe-eval' " + hashSource("\nregister();\n") + ";"),
            std::string::npos)
      << policy;
  struct Case {
    const char* target;
    const char* body;  // nullptr: the page
    const char* type;
    bool policy;
  };
  const Case cases[] = {
      {"/", nullptr, "text/html; charset=utf-8", true},
      {"/index.html", nullptr, "text/html; charset=utf-8", true},
      {"/a/b", nullptr, "text/html; charset=utf-8", true},
      {"/app.js", "export {}", "text/javascript; charset=utf-8", false},
      {"/sw.js", "const SHELL_ASSETS = [\n  \"/\",\n  \"/app.js\",\n];",
       "text/javascript; charset=utf-8", false},
      // Folders, paths the tree refuses and links out of it name no file.
      {"/icons", nullptr, "text/html; charset=utf-8", true},
      {"/icons/", nullptr, "text/html; charset=utf-8", true},
      {"/icons/./note.txt", nullptr, "text/html; charset=utf-8", true},
      {"/../secret.txt", nullptr, "text/html; charset=utf-8", true},
      {"/leak.txt", nullptr, "text/html; charset=utf-8", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto w = get(c.target);
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(w.body(), c.body ? std::string(c.body) : std::string(kPage));
    EXPECT_EQ(w.sent().Get("Content-Type"), c.type);
    // An empty expected value stands for a header that is not sent: files other than the page
    // carry no policy.
    EXPECT_EQ(w.sent().Get("Content-Security-Policy"), c.policy ? policy : "");
    EXPECT_EQ(w.sent().Get("Cache-Control"), "no-cache");
    EXPECT_EQ(w.sent().Get("X-Content-Type-Options"), "nosniff");
    // Leaving out both validators is what allows the server to answer every If-Range with the
    // whole file.
    EXPECT_FALSE(w.sent().Has("Last-Modified"));
    EXPECT_FALSE(w.sent().Has("ETag"));
  }
}

TEST_F(WebClientTest, APIPathsAndOtherMethodsAreRefused) {
  for (const char* target : {"/api", "/api/", "/api/x", "/api/entities/e1/nope"}) {
    SCOPED_TRACE(target);
    auto w = get(target);
    EXPECT_EQ(w.code(), 404);
    EXPECT_EQ(w.body(), "{\"error\":\"not found\"}\n");
    EXPECT_EQ(w.sent().Get("X-Content-Type-Options"), "nosniff");
  }
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    // "/x" names no file, yet the answer is 405 and not the page: the method is checked before the
    // lookup.
    auto w = serve(MakeRequest(method, "/x"));
    EXPECT_EQ(w.code(), 405);
    EXPECT_EQ(w.sent().Get("Allow"), "GET, HEAD");
    EXPECT_FALSE(w.sent().Has("Content-Security-Policy"));
  }
  // The API check comes before the method check, so this is 404 and not 405.
  EXPECT_EQ(serve(MakeRequest("POST", "/api/x")).code(), 404);
}

TEST_F(WebClientTest, RangesAndHead) {
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* contentRange;
  };
  // All rows ask for the same 10-byte file. In "bytes=5-100" the end is cut to 9, giving five
  // bytes; "bytes=10-" starts just past the end and gets 416. Several ranges or another unit give
  // the plain 200.
  const Case cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""},
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=4-2", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"items=0-1", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = MakeRequest("GET", "/icons/note.txt");
    r.headers.Set("Range", c.range);
    auto w = serve(r);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.sent().Get("Content-Range"), c.contentRange);
  }

  auto r = MakeRequest("GET", "/vendor/libvgm.wasm");
  r.headers.Set("Range", "bytes=0-99");
  auto wasm = serve(r);
  EXPECT_EQ(wasm.code(), 206);
  // Compared with the file on disk, since the slice contains NUL bytes that a literal would make
  // awkward.
  EXPECT_EQ(wasm.body(), readFile(root_ / "vendor" / "libvgm.wasm").substr(0, 100));
  EXPECT_EQ(wasm.sent().Get("Content-Type"), "application/wasm");
  // The length is that of the part sent, not the file's 300 bytes.
  EXPECT_EQ(wasm.sent().Get("Content-Length"), "100");

  // No validator is ever sent, so If-Range asks for the whole file.
  r.headers.Set("If-Range", "\"x\"");
  EXPECT_EQ(serve(r).code(), 200);

  // The fallback page takes no range.
  auto page = MakeRequest("GET", "/deep/route/x");
  page.headers.Set("Range", "bytes=0-3");
  auto w = serve(page);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), kPage);

  auto head = serve(MakeRequest("HEAD", "/icons/note.txt"));
  EXPECT_EQ(head.code(), 200);
  EXPECT_EQ(head.body(), "");
  // The length is that of the body a GET would have sent.
  EXPECT_EQ(head.sent().Get("Content-Length"), "10");
}

TEST(WebClient, WithoutFilesOrPage) {
  ResponseRecorder none;
  // With no tree even a POST to an unknown path gets the service's JSON, because that branch comes
  // before the method check.
  ServeWebClient(nullptr, "1.2.3", none, MakeRequest("POST", "/a/b"));
  EXPECT_EQ(none.code(), 200);
  EXPECT_EQ(none.body(), "{\"service\":\"quorvex\",\"version\":\"1.2.3\"}\n");

  TempDir tmp;
  // A folder without index.html still loads; only the fallback has nothing to serve.
  writeFile(tmp.path() / "app.js", "x");
  auto files = DirWebFiles(tmp.path().string());
  ASSERT_TRUE(files) << files.error().message();
  ResponseRecorder w;
  ServeWebClient(files->get(), "1.2.3", w, MakeRequest("GET", "/nothing"));
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
}

TEST(DirWebFiles, RefusesUnusableFolders) {
  TempDir tmp;
  EXPECT_FALSE(DirWebFiles((tmp.path() / "nope").string()));
  std::ofstream(tmp.path() / "file") << "x";
  EXPECT_FALSE(DirWebFiles((tmp.path() / "file").string()));
  // The policy is built around exactly one inline script, so two make the folder unusable, and the
  // message gives the count.
  writeFile(tmp.path() / "web" / "index.html", "<script>a()</script><script>b()</script>");
  auto twoScripts = DirWebFiles((tmp.path() / "web").string());
  ASSERT_FALSE(twoScripts);
  EXPECT_NE(twoScripts.error().message().find("2 inline scripts"), std::string::npos);
}

// A -web folder of a source checkout serves the vendored files that the
// web-vendor folder beside it pins, and refuses to start on a bad pin.
TEST(DirWebFiles, ServesPinnedVendorFilesBesideTheFolder) {
  TempDir tmp;
  writeFile(tmp.path() / "web" / "index.html", std::string(kPage));
  writeFile(tmp.path() / "web-vendor" / "node_modules" / "pkg" / "engine.js", "engine()");
  const std::string digest = base::HexLower(base::Sha256("engine()"));
  // A pin line holds the served name, the path below node_modules and the digest in lower-case
  // hexadecimal.
  writeFile(tmp.path() / "web-vendor" / "files.txt", "engine.js pkg/engine.js " + digest + "\n");
  // The trailing slash is deliberate: the vendor folder must still be found beside "web", not
  // inside it.
  auto files = DirWebFiles((tmp.path() / "web").string() + "/");
  ASSERT_TRUE(files) << files.error().message();
  ResponseRecorder w;
  ServeWebClient(files->get(), "1.2.3", w, MakeRequest("GET", "/vendor/engine.js"));
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "engine()");

  // The pin stays as it was while the content changes, so loading again must fail on the digest.
  writeFile(tmp.path() / "web-vendor" / "node_modules" / "pkg" / "engine.js", "changed()");
  auto refused = DirWebFiles((tmp.path() / "web").string());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("has SHA-256"), std::string::npos);
}

// The page built into the program: its policy names the digest of the one
// inline script of web/index.html, re-derived here from the page's text.
TEST(EmbeddedWebFiles, PolicyHashesThePagesInlineScript) {
  const std::string page = readFile(testsupport::SourceDir() / "web/index.html");
  // Matches only a tag without attributes, so scripts with a src are passed over.
  const std::string open = "<script>";
  auto start = page.find(open);
  ASSERT_NE(start, std::string::npos);
  auto end = page.find("</script>", start);
  ASSERT_NE(end, std::string::npos);
  ASSERT_EQ(page.find(open, end), std::string::npos) << "a second inline script";
  // Takes everything between the tags, white space included, because a browser hashes exactly that
  // text.
  const std::string script = page.substr(start + open.size(), end - start - open.size());

  auto files = EmbeddedWebFiles();
  ASSERT_NE(files, nullptr);
  // The first two targets reach the page as a file, the third through the fallback; both ways must
  // send the policy.
  for (const char* target : {"/", "/index.html", "/a/b"}) {
    SCOPED_TRACE(target);
    ResponseRecorder w;
    ServeWebClient(files.get(), "1.2.3", w, MakeRequest("GET", target));
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(w.body(), page);
    EXPECT_NE(w.sent().Get("Content-Security-Policy").find("script-src 'self' 'wasm-unsafe-eval' " +
                                                            hashSource(script) + ";"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace orvane::server
