/*
 * Checks the bundle code at two levels: the text functions on strings built in the tests, and
 * LoadWebBundle on real folders under /tmp. TempFolder supplies those folders, and VendorFixture
 * pairs a web folder with a vendor folder whose files.txt a test writes through pin before it
 * loads. Expected digests are computed by hashOf and hexSha from the text the test itself put in,
 * not written out. Where the reason for a refusal matters, the tests look for a part of the error
 * message; elsewhere a failed result is enough.
 */
#include "webembed/web_bundle.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/crypto.h"

namespace orvane::webembed {
namespace {

namespace fs = std::filesystem;

// Builds the expected hash source with the same base helpers as InlineScriptHashSource, so a
// comparison checks which bytes of the page were hashed and not the digest code.
std::string hashOf(std::string_view text) {
  auto d = base::Sha256(text);
  return "'sha256-" +
         base::EncodeBase64(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())) +
         "'";
}

// Owns one directory for the length of a scope: made in the constructor, deleted with everything
// in it by the destructor.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/webembed-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempFolder() {
    // The error_code overload ignores a failed cleanup, where the other one could throw out of a
    // destructor. A symbolic link inside the folder is removed itself; its target stays.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void write(const std::string& rel, const std::string& content) const {
    fs::create_directories((path_ / rel).parent_path());
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the caller goes on. Writing the same name again replaces the old content.
    std::ofstream(path_ / rel, std::ios::binary) << content;
  }

 private:
  fs::path path_;
};

TEST(InlineScriptHashSource, CountsOnlyInlineScripts) {
  struct Case {
    const char* name;
    std::string page;
    std::string inlineText;  // "" when the page must be refused
  };
  // In the data-src case "src" is found right after a '-', which does not start an attribute name,
  // so the script still counts as inline. The last case fails on the missing closing tag, before
  // scripts are counted.
  const Case cases[] = {
      {"one inline and one module file",
       "<head></head><body><script>\nrun();\n</script>"
       "<script type=\"module\" src=\"/app.js\"></script></body>",
       "\nrun();\n"},
      {"upper-case tags", "<SCRIPT>x()</SCRIPT><Script SRC='/a.js'></Script>", "x()"},
      {"a commented-out script does not count",
       "<!-- <script>old()</script> --><script>now()</script>", "now()"},
      {"src inside a data attribute is no src", "<script data-src=\"x\">y</script>", "y"},
      {"no inline script", "<script src=\"/app.js\"></script>", ""},
      {"two inline scripts", "<script>a</script><script>b</script>", ""},
      {"an unclosed script", "<script>a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = InlineScriptHashSource(c.page);
    if (c.inlineText.empty()) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, hashOf(c.inlineText));
    }
  }
}

// Compares the whole string, so a changed order, separator or source list fails here. The hash
// source goes in with its own quotes, after 'wasm-unsafe-eval'.
TEST(ClientPolicy, DirectivesInOrder) {
  EXPECT_EQ(ClientPolicy("'sha256-AAAA'"),
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-AAAA'; style-src 'self' "
            "'unsafe-inline'; img-src 'self' data: blob:; media-src 'self' blob:; connect-src "
            "'self'; font-src 'self' data:; worker-src 'self'; manifest-src 'self'; object-src "
            "'none'; base-uri 'self'; frame-ancestors 'none'; form-action 'self'");
}

// The input mixes both quote styles and several names on a line; the output has one double-quoted
// name per line with a trailing comma, and the text outside the brackets is unchanged. "/"
// survives because index.html is present.
TEST(CutShellAssets, KeepsPresentFilesOnly) {
  const std::string worker =
      "const SHELL_CACHE = 'orvane-shell-v2';\n"
      "const SHELL_ASSETS = [\n  '/',\n  \"/index.html\", '/app.js', '/vendor/hls.min.js',\n"
      "  '/icons/orvane-icon.svg'\n];\nself.x = 1;\n";
  auto cut = CutShellAssets(worker, {"index.html", "app.js", "icons/orvane-icon.svg"});
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(*cut,
            "const SHELL_CACHE = 'orvane-shell-v2';\n"
            "const SHELL_ASSETS = [\n  \"/\",\n  \"/index.html\",\n  \"/app.js\",\n"
            "  \"/icons/orvane-icon.svg\",\n];\nself.x = 1;\n");
  EXPECT_FALSE(CutShellAssets("self.addEventListener('fetch', f);", {}));
}

TEST(ContentTypeFor, ByExtensionElseSniffed) {
  struct Case {
    const char* path;
    std::string bytes;
    const char* type;
  };
  // A known extension wins over the content: the single byte "x" is still application/wasm. ".bin"
  // is not in the type table and "LICENSE" and "data" have no extension, so those three are
  // sniffed. Strings with NUL bytes need an explicit length, or they would end at the first one.
  const Case cases[] = {
      {"index.html", "<!doctype html>", "text/html; charset=utf-8"},
      {"app.js", "export {}", "text/javascript; charset=utf-8"},
      {"styles.css", "a{}", "text/css; charset=utf-8"},
      {"icons/a.SVG", "<svg/>", "image/svg+xml"},
      {"vendor/libvgm.wasm", "x", "application/wasm"},
      {"manifest.webmanifest", "{}", "application/manifest+json"},
      {"LICENSE", "plain words\n", "text/plain; charset=utf-8"},
      {"blob.bin", std::string("\x89PNG\r\n\x1a\n\0\0", 10), "image/png"},
      {"data", std::string("\x01\x02\x03", 3), "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ContentTypeFor(c.path, c.bytes), c.type);
  }
}

TEST(LoadWebBundle, TypesCutsAndSkips) {
  TempFolder dir;
  // The unquoted src must be recognised too, otherwise the page would have two inline scripts and
  // be refused.
  dir.write("index.html", "<script>\nboot()\n</script><script src=/app.js></script>");
  dir.write("app.js", "export {}");
  dir.write("sw.js", "const SHELL_ASSETS = ['/', '/app.js', '/missing.js'];");
  dir.write("icons/orvane-icon.svg", "<svg/>");
  // The file's own name has no leading dot; it is left out because the walk does not descend into
  // a hidden folder.
  dir.write(".hidden/secret", "no");
  TempFolder outside;
  outside.write("secret.txt", "outside");
  // The link resolves to a path outside dir, so the loader passes over it without an error.
  fs::create_symlink(outside.path() / "secret.txt", dir.path() / "leak.txt");

  auto bundle = LoadWebBundle(dir.path().string());
  ASSERT_TRUE(bundle) << bundle.error().message();
  std::vector<std::string> paths;
  for (const auto& f : bundle->files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"app.js", "icons/orvane-icon.svg", "index.html",
                                             "sw.js"}));
  EXPECT_EQ(bundle->policy, ClientPolicy(hashOf("\nboot()\n")));
  // Index 3 is sw.js in the sorted list checked above. /missing.js is gone because no such file
  // was loaded.
  EXPECT_EQ(bundle->files[3].bytes, "const SHELL_ASSETS = [\n  \"/\",\n  \"/app.js\",\n];");

  // Replaces the page from above, leaving it without an inline script.
  dir.write("index.html", "<p>no script</p>");
  auto refused = LoadWebBundle(dir.path().string());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("0 inline scripts"), std::string::npos);
  EXPECT_FALSE(LoadWebBundle((dir.path() / "nothing").string()));
}

std::string hexSha(std::string_view text) { return base::HexLower(base::Sha256(text)); }

// A web folder and a vendor folder whose files.txt pins one package file.
struct VendorFixture {
  TempFolder web, vendor;
  VendorFixture() {
    web.write("index.html", "<script>\nboot()\n</script>");
    web.write("sw.js", "const SHELL_ASSETS = ['/', '/vendor/engine.js', '/vendor/licenses/pkg.txt'];");
    vendor.write("node_modules/pkg/engine.js", "engine()");
    vendor.write("node_modules/pkg/LICENSE", "MIT");
  }
  // The constructor writes no files.txt, so a test that skips this call has a vendor folder
  // without a list. A second call replaces the first list.
  void pin(const std::string& lines) const { vendor.write("files.txt", lines); }
};

TEST(LoadWebBundle, EmbedsPinnedVendorFiles) {
  VendorFixture fx;
  // The comment and the blank line must be skipped, and a served name may contain a subfolder, as
  // licenses/pkg.txt does.
  fx.pin("# served name, package file, digest\n\nengine.js pkg/engine.js " + hexSha("engine()") +
         "\nlicenses/pkg.txt pkg/LICENSE " + hexSha("MIT") + "\n");
  auto bundle = LoadWebBundle(fx.web.path().string(), fx.vendor.path().string());
  ASSERT_TRUE(bundle) << bundle.error().message();
  std::map<std::string, std::string> files;
  for (const auto& f : bundle->files) files[f.path] = f.bytes;
  EXPECT_EQ(files["vendor/engine.js"], "engine()");
  EXPECT_EQ(files["vendor/licenses/pkg.txt"], "MIT");
  // The worker keeps the vendored files in its shell list.
  EXPECT_NE(files["sw.js"].find("/vendor/engine.js"), std::string::npos);
  EXPECT_NE(files["sw.js"].find("/vendor/licenses/pkg.txt"), std::string::npos);
}

TEST(LoadWebBundle, ServesBuiltFilesUnderVendor) {
  VendorFixture fx;
  fx.pin("engine.js pkg/engine.js " + hexSha("engine()") + "\n");
  fx.web.write("sw.js", "const SHELL_ASSETS = ['/', '/vendor/glyphs.woff2', '/vendor/engine.js'];");
  TempFolder built;
  built.write("glyphs.woff2", "wOF2 cut");
  auto bundle = LoadWebBundle(fx.web.path().string(), fx.vendor.path().string(),
                              built.path().string());
  ASSERT_TRUE(bundle) << bundle.error().message();
  // The pointers aim into bundle->files, so they hold only while that vector is left unchanged.
  std::map<std::string, const BundleFile*> files;
  for (const auto& f : bundle->files) files[f.path] = &f;
  // Has to stop the test when the entry is absent: operator[] would insert a null pointer, which
  // the next line would dereference.
  ASSERT_TRUE(files.contains("vendor/glyphs.woff2"));
  EXPECT_EQ(files["vendor/glyphs.woff2"]->bytes, "wOF2 cut");
  EXPECT_EQ(files["vendor/glyphs.woff2"]->contentType, "font/woff2");
  EXPECT_TRUE(files.contains("vendor/engine.js"));
  EXPECT_NE(files["sw.js"]->bytes.find("/vendor/glyphs.woff2"), std::string::npos)
      << "the worker keeps a built file in its shell list";
  // Built and vendored files are appended after the web folder's own, so this order comes from the
  // sort at the end of loading.
  EXPECT_TRUE(std::is_sorted(bundle->files.begin(), bundle->files.end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));

  // A built file may not stand in for a pinned one.
  built.write("engine.js", "other()");
  // Built files are added before the pinned ones, so vendor/engine.js is already taken when the
  // pinned file arrives.
  auto twice = LoadWebBundle(fx.web.path().string(), fx.vendor.path().string(),
                             built.path().string());
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message().find("served twice"), std::string::npos)
      << twice.error().message();
  // A built folder that is named but does not exist is an error; only an empty argument means
  // there is none.
  EXPECT_FALSE(LoadWebBundle(fx.web.path().string(), fx.vendor.path().string(),
                             (built.path() / "nothing").string()));
}

TEST(LoadWebBundle, RefusesVendorFilesThatFailTheirCheck) {
  struct Case {
    const char* name;
    std::string lines;
    const char* error;
  };
  // The correct digest is used in the cases about something else, so each of those lines has a
  // single reason to be refused.
  const std::string good = hexSha("engine()");
  const Case cases[] = {
      {"wrong digest", "engine.js pkg/engine.js " + hexSha("other") + "\n", "has SHA-256"},
      {"missing file", "engine.js pkg/gone.js " + good + "\n", "is missing"},
      {"no digest", "engine.js pkg/engine.js\n", "want <served name>"},
      {"extra field", "engine.js pkg/engine.js " + good + " x\n", "want <served name>"},
      {"leaves folder", "engine.js ../pkg/engine.js " + good + "\n", "leaves its folder"},
      {"absolute name", "/engine.js pkg/engine.js " + good + "\n", "leaves its folder"},
      {"twice", "engine.js pkg/engine.js " + good + "\nengine.js pkg/engine.js " + good + "\n",
       "listed twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VendorFixture fx;
    fx.pin(c.lines);
    auto bundle = LoadWebBundle(fx.web.path().string(), fx.vendor.path().string());
    ASSERT_FALSE(bundle);
    EXPECT_NE(bundle.error().message().find(c.error), std::string::npos) << bundle.error().message();
  }
  VendorFixture fx;
  EXPECT_FALSE(LoadWebBundle(fx.web.path().string(), fx.vendor.path().string()))
      << "a vendor folder without files.txt";
}

TEST(RenderBundleSource, EscapesEveryByte) {
  WebBundle bundle;
  // Seven bytes, counted explicitly because of the NUL: q, a quote, a backslash, '?', NUL, 0xff
  // and a newline.
  bundle.files.push_back({"a.bin", "application/octet-stream", std::string("q\"\\?\0\xff\n", 7)});
  bundle.policy = "default-src 'self'";
  const std::string src = RenderBundleSource(bundle);
  // Octal escapes have three digits, so a digit that follows cannot be read as part of them: '?'
  // is 63, or \077, and 0xff is \377. With '?' escaped, no trigraph can form in the generated
  // source.
  EXPECT_NE(src.find("\"q\\\"\\\\\\077\\000\\377\\n\""), std::string::npos) << src;
  EXPECT_NE(src.find("kFileCount = 1;"), std::string::npos);
  EXPECT_NE(src.find("kPolicy = \"default-src 'self'\";"), std::string::npos);
}

}  // namespace
}  // namespace orvane::webembed
