/*
 * Drives declarative providers end to end against a loopback HTTP fake, and checks the template
 * expansion and the URL redaction on their own. A typical test sets the fake's answer, writes a
 * rules file into a temporary plug-in folder, builds a provider from it with ProviderFor and
 * compares the Outcome of one Enrich. The fixture holds what these steps share: the folder, the
 * plug-in record, the fake, its server and the client. The answer has to be set before Enrich and
 * the rules written before ProviderFor, since the rules are read while the provider is built.
 */
#include "server/plugins/declarative_provider.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "enrich/pacing.h"
#include "enrich/secure_client.h"
#include "enrich/testing/recording_pacer.h"
#include "httpclient/testing/test_server.h"

namespace orvane::server::plugins {
namespace {
namespace declarative_provider_test {

namespace fs = std::filesystem;
using httpclient::testing::ServerRequest;
using httpclient::testing::ServerResponse;
using httpclient::testing::TestServer;

// A text that does not parse marks the test as failed but does not stop it; the caller then goes
// on with a default value.
base::JsonValue json(std::string_view text) {
  auto v = base::ParseJson(text);
  EXPECT_TRUE(v) << text << ": " << v.error().message();
  return v ? *v : base::JsonValue();
}

// The loopback fake: answers every request with the answer it is given and
// keeps what it received.
struct ProviderFake {
  // Guards answer and received, which the server's handler and the test body both touch. A test
  // that changes answer directly, as ResponseSizeLimit does, has to take it too.
  std::mutex mu;
  ServerResponse answer;
  std::vector<ServerRequest> received;

  // The answer is returned as a copy and stays in place, so every request gets the same one until
  // set replaces it.
  ServerResponse operator()(const ServerRequest& r) {
    std::lock_guard lock(mu);
    received.push_back(r);
    return answer;
  }
  void set(int status, std::string contentType, std::string body) {
    std::lock_guard lock(mu);
    // Starting from an empty response drops the headers and the stream function of an earlier
    // case, which would otherwise leak into the next one of a table.
    answer = ServerResponse{};
    answer.status = status;
    answer.reason = status == 200 ? "OK" : "Other";
    // An empty contentType sends no Content-Type header at all, which is a case of its own in
    // ContentTypeDecidesJSONOrHTML.
    if (!contentType.empty()) answer.headers.push_back({"Content-Type", std::move(contentType)});
    answer.body = std::move(body);
  }
  std::vector<ServerRequest> requests() {
    std::lock_guard lock(mu);
    return received;
  }
};

// A guarded client that may reach the loopback fake.
std::shared_ptr<httpclient::Client> loopbackClient(const std::string& caFile = "") {
  auto opts = enrich::SecureClientOptions(std::chrono::seconds(30), enrich::SameHostRedirectPolicy);
  opts.test_allow_loopback = true;
  // HTTPSAnswer passes the certificate of its own server here; the plain HTTP tests leave the path
  // empty.
  opts.extra_ca_file = caFile;
  return std::make_shared<httpclient::Client>(opts);
}

// The ids match the mode and entity type that the rules below filter on. A year of 0 is not left
// out of a URL: "{{year}}" then expands to "0".
enrich::Input movie(std::string title = "Dune", int64_t year = 0) {
  enrich::Input in;
  in.entityId = "e1";
  in.modeId = "movies";
  in.entityType = "movies.movie";
  in.title = std::move(title);
  in.year = year;
  return in;
}

// Each test gets a fresh folder, plug-in, fake and server. The plug-in's id "books" shows up again
// in the provider's ID, the User-Agent, the log line and the default provider of a link; its name
// "Books" is the default label of a link.
class DeclarativeProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "/declarative-provider-XXXXXX";
    // mkdtemp writes the final name over the X characters in place, so it needs the string's own
    // mutable buffer, and root_ can be taken from tmpl only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "books");
    plugin_.manifest.id = "books";
    plugin_.manifest.name = "Books";
    plugin_.manifest.type = "provider";
    plugin_.manifest.permissions = {"network"};
    plugin_.manifest.entry.rules = "rules.json";
    plugin_.dir = (root_ / "books").string();
    plugin_.enabled = true;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Binary mode keeps the byte count exact for the size cases, and the stream closes on return, so
  // the content is written out before ProviderFor reads it.
  void writeFile(const fs::path& path, std::string_view content) {
    std::ofstream f(path, std::ios::binary);
    f << content;
  }
  void writeRules(std::string_view content) { writeFile(root_ / "books" / "rules.json", content); }

  // The rules of a provider fetching the fake's path with the given fields.
  std::string rules(std::string_view path, std::string_view fields,
                    std::string_view extra = "") const {
    // Doubled braces are literal ones for fmt. The extra text is pasted straight after the fields
    // and must therefore begin with a comma: path "/x", fields "{}" and extra ",\"modes\":[]" end
    // in "/x","fields":{},"modes":[]}. A "{{title}}" in path survives, because fmt does not read
    // its arguments as format text.
    return fmt::format(R"({{"urlTemplate":"{}","fields":{}{}}})", server_.URL(path), fields, extra);
  }

  // Overwrites rules.json on each call, so a test can build several providers in turn. A failed
  // build is recorded and gives null, which callers must check before use.
  std::shared_ptr<const enrich::Provider> provider(std::string_view rulesText) {
    writeRules(rulesText);
    auto p = ProviderFor(plugin_, client_);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : nullptr;
  }

  // One Enrich of the provider of rulesText over the fake's answer.
  base::Result<enrich::Outcome> enrichWith(std::string_view rulesText,
                                           const enrich::Input& in = movie()) {
    auto p = provider(rulesText);
    if (!p) return base::Error::New("no provider");
    return p->Enrich(base::Context::Background(), in);
  }

  fs::path root_;
  Plugin plugin_;
  ProviderFake fake_;
  // The handler uses fake_, so fake_ has to stay declared before server_: members are destroyed in
  // reverse order, and the server must be gone before the fake is.
  TestServer server_{[this](const ServerRequest& r) { return fake_(r); }};
  // Handed to ProviderFor at build time, so a test that needs another client has to replace it
  // before calling provider or enrichWith.
  std::shared_ptr<httpclient::Client> client_ = loopbackClient();
};

TEST_F(DeclarativeProviderTest, ProviderForErrors) {
  const std::string valid = R"({"urlTemplate":"https://books.example/{{title}}"})";
  const struct {
    std::string name;
    std::string rulesPath;
    std::string content;  // of rules.json
    std::string wasm;
    std::string want;  // the message, or its beginning when it ends in "*"
  } cases[] = {
      {"wasm whatever the rules", "rules.json", valid, "module.wasm",
       "webassembly plug-ins are not available in this build"},
      {"blank path", " ", valid, "", "provider rules path is not confined"},
      {"climbing path", "../books/rules.json", valid, "", "provider rules path is not confined"},
      {"absolute path", "/etc/hosts", valid, "", "provider rules path is not confined"},
      {"missing file", "none.json", valid, "", "provider rules path escapes plugin directory"},
      {"link out of the folder", "outside.json", valid, "",
       "provider rules path escapes plugin directory"},
      {"blank urlTemplate", "rules.json", R"({"urlTemplate":"  \t "})", "",
       "provider rules urlTemplate is required"},
      {"no urlTemplate", "rules.json", R"({"modes":["movies"]})", "",
       "provider rules urlTemplate is required"},
      {"file too large", "rules.json", std::string(kMaxRulesFileBytes + 1, ' '), "",
       "file too large"},
      {"not JSON", "rules.json", "{", "", "json: *"},
      {"not an object", "rules.json", "[]", "", "json: *"},
      {"urlTemplate not a text", "rules.json", R"({"urlTemplate":1})", "", "json: *"},
      {"selector not an object", "rules.json",
       R"({"urlTemplate":"https://x.example/","fields":{"overview":"plot"}})", "", "json: *"},
  };
  // The file lies beside the plug-in's folder and holds valid rules, so the link to it can fail
  // only because of where it leads, not because of its content.
  writeFile(root_ / "outside.json", valid);
  fs::create_symlink(root_ / "outside.json", root_ / "books" / "outside.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeRules(c.content);
    // The changes go into a copy, so the path or module of one case does not carry over to the
    // next.
    Plugin p = plugin_;
    p.manifest.entry.rules = c.rulesPath;
    p.manifest.entry.wasm = c.wasm;
    auto got = ProviderFor(p, client_);
    ASSERT_FALSE(got);
    if (c.want.ends_with("*")) {
      // Only the "json: " before the star is compared, which leaves the parser's own wording free
      // to change.
      EXPECT_TRUE(got.error().message().starts_with(c.want.substr(0, c.want.size() - 1)))
          << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST_F(DeclarativeProviderTest, RulesMembersIgnoreCaseAndModesFilter) {
  auto p = provider(R"({"URLTEMPLATE":"https://x.example/{{title}}","Modes":[" movies ","tv"],
                       "unknown":{"a":1},"ID":"other"})");
  ASSERT_TRUE(p);
  // The "ID" member of the rules has no effect; the ID comes from the manifest.
  EXPECT_EQ(p->ID(), "plugin.books");
  EXPECT_TRUE(p->ForMode("movies"));
  EXPECT_TRUE(p->ForMode("tv"));
  // The blanks around a listed mode are trimmed, so " movies " matches "movies", but the
  // comparison itself is case-sensitive, unlike that of the member names.
  EXPECT_FALSE(p->ForMode("Movies"));
  EXPECT_FALSE(p->ForMode("music"));

  auto any = provider(R"({"urlTemplate":"https://x.example/","modes":[]})");
  ASSERT_TRUE(any);
  // An empty list of modes is no filter: the provider serves every mode.
  EXPECT_TRUE(any->ForMode("music"));

  // A file of exactly the cap is read.
  std::string padded = R"({"urlTemplate":"https://x.example/"})";
  // Trailing blanks are valid JSON, so the size is the only thing tested; one byte more is the
  // "file too large" case above.
  padded.resize(kMaxRulesFileBytes, ' ');
  EXPECT_TRUE(provider(padded));
}

TEST_F(DeclarativeProviderTest, EntityTypesAreCheckedBeforePermissionAndRequest) {
  // Without "network" the provider can still be built; the refusal comes from Enrich.
  plugin_.manifest.permissions = {"filesystem"};
  auto p = provider(
      rules("/x", R"({"overview":{"const":"x"}})", R"(,"entityTypes":[" movies.movie "])"));
  ASSERT_TRUE(p);
  enrich::Input show = movie();
  show.entityType = "tv.show";
  // The entity type does not match, so the answer is a plain "not found" and no error, although
  // the permission is missing too. That shows which check comes first.
  auto out = p->Enrich(base::Context::Background(), show);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_FALSE(out->found);

  // This entity matches " movies.movie " after trimming and so gets as far as the permission
  // check. A constant selector, which needs nothing from an answer, is refused as well.
  auto refused = p->Enrich(base::Context::Background(), movie());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "plugin provider requires network permission");
  EXPECT_EQ(server_.requests(), 0);
}

TEST_F(DeclarativeProviderTest, InvalidURLs) {
  // The templates lack a host, use a scheme other than http and https, have no scheme once
  // expanded ("{{title}}" becomes "a+b"), or leave an IPv6 bracket open. All give the same
  // message.
  for (const char* tmpl : {"http:///x/{{title}}", "ftp://127.0.0.1/{{title}}", "{{title}}",
                           "mailto:someone@example.org", "https://", "http://[::1/x"}) {
    SCOPED_TRACE(tmpl);
    auto out = enrichWith(fmt::format(R"({{"urlTemplate":"{}"}})", tmpl), movie("a b"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "plugin provider url invalid");
  }
  EXPECT_EQ(server_.requests(), 0);
}

TEST(ExpandURLTemplateTest, Table) {
  enrich::Input in = movie("A b&c/d");
  // One attribute of each kind. Values are turned into text first and then escaped: the number
  // 1000000 becomes "1e+06" and then "1e%2B06", the object becomes its JSON, and null becomes
  // "<nil>". An attribute that is absent is different from null: its placeholder stays as written.
  in.attrs =
      json(R"({"isbn":"978 0","n":1000000,"flag":true,"o":{"k":"v"},"nil":null})").get_object();
  const struct {
    std::string tmpl;
    int64_t year;
    std::string want;
  } cases[] = {
      {"q={{title}}", 0, "q=A+b%26c%2Fd"},
      {"{{ title }}|{{year}}|{{ modeId }}|{{entityType}}", 0, "A+b%26c%2Fd|0|movies|movies.movie"},
      {"y={{ year }}", 2019, "y=2019"},
      {"{{attrs.isbn}}/{{attrs.n}}/{{ attrs.flag }}/{{attrs.o}}/{{attrs.nil}}", 0,
       "978+0/1e%2B06/true/%7B%22k%22%3A%22v%22%7D/%3Cnil%3E"},
      {"{{unknown}} {{attrs.none}} {{title }} {{  title  }} {{entityId}}", 0,
       "{{unknown}} {{attrs.none}} {{title }} {{  title  }} {{entityId}}"},
      {"{{{title}}}", 0, "{A+b%26c%2Fd}"},
      {"{{title", 0, "{{title"},
      {"{{title}}{{title}}", 0, "A+b%26c%2FdA+b%26c%2Fd"},
  };
  // Only no blank or exactly one on both sides makes a placeholder, so "{{title }}" and "{{  title
  // }}" stay. In "{{{title}}}" the first brace is copied, the match starts at the second, and the
  // last brace is left over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    in.year = c.year;
    EXPECT_EQ(expandURLTemplate(c.tmpl, in), c.want);
  }
  // Values are not read again as template text, and only unreserved bytes
  // stay as they are.
  EXPECT_EQ(expandURLTemplate("{{title}}", movie("{{year}} ü~._-*")),
            "%7B%7Byear%7D%7D+%C3%BC~._-%2A");
}

// Template values can stand in the query and in the fragment, so both are cut to keep titles out
// of the log.
TEST(RedactedURLTest, DropsQueryAndFragment) {
  EXPECT_EQ(redactedURL("https://x.example/a/b?q=Secret+Title&y=1"), "https://x.example/a/b");
  EXPECT_EQ(redactedURL("https://x.example/a#Title"), "https://x.example/a");
  EXPECT_EQ(redactedURL("https://x.example/a"), "https://x.example/a");
}

TEST_F(DeclarativeProviderTest, RequestIsPacedLoggedAndNamed) {
  fake_.set(200, "application/json", R"({"plot":"x"})");
  std::vector<std::string> logged;
  std::mutex logMu;
  base::SetLogSinkForTest([&](std::string_view line) {
    std::lock_guard lock(logMu);
    logged.emplace_back(line);
  });
  enrich::testing::EventLog events;
  const auto ctx = enrich::WithRequestPacer(
      base::Context::Background(), std::make_shared<enrich::testing::RecordingPacer>(events));
  auto p = provider(
      rules("/search?q={{title}}&y={{ year }}#{{title}}", R"({"overview":{"jsonPath":"plot"}})"));
  ASSERT_TRUE(p);
  auto out = p->Enrich(ctx, movie("A b&c/d"));
  // The sink refers to locals of this test, so it is removed before the first ASSERT that could
  // leave the function.
  base::SetLogSinkForTest(nullptr);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->found);

  const auto got = fake_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  // The fragment of the template is expanded but stays on the client's side; the request target
  // ends with the query.
  EXPECT_EQ(got[0].target, "/search?q=A+b%26c%2Fd&y=0");
  EXPECT_EQ(got[0].Header("User-Agent"), "quorvex-plugin/books");
  EXPECT_EQ(got[0].Header("Accept"), "application/json,text/html;q=0.8,*/*;q=0.5");
  // The one fetch passes the pacer taken from the context exactly once, before the request and
  // after its status is known.
  EXPECT_EQ(events.events(), (std::vector<std::string>{"before", "after 200 "}));

  std::lock_guard lock(logMu);
  const std::string want = "plugins: provider books fetch " + server_.URL("/search") + "\n";
  int lines = 0;
  for (const auto& line : logged) {
    // The sink receives the lines of other code as well, so only the provider's are counted. The
    // comparison by ending allows for whatever the logger puts in front.
    if (line.find("plugins: provider") == std::string::npos) continue;
    ++lines;
    EXPECT_TRUE(line.ends_with(want)) << line;
  }
  EXPECT_EQ(lines, 1);
}

TEST_F(DeclarativeProviderTest, JSONAnswerFillsFields) {
  fake_.set(200, "application/json", R"({"data":{
      "plot":"  A desert planet. ","released":"1965","score":"8.2",
      "genres":["Science fiction","Adventure"],"tags":"epic, desert,","publisher":"Chilton",
      "pages":412,"authors":[{"name":"Frank"},{"id":1},{"name":"Brian"}],"obj":{"k":[1]},
      "url":"https://books.example/dune"}})");
  // The texts "1965" and "8.2" have to come out as numbers. Splitting "epic, desert," at the
  // commas gives "epic", " desert" and "", of which the trimmed, non-empty two remain. A single
  // text such as the publisher becomes a list of one, and a leading "$." in a path is accepted.
  auto out = enrichWith(rules("/b/{{title}}", R"({
      "overview":{"jsonPath":"data.plot"},"year":{"jsonPath":"data.released"},
      "rating":{"jsonPath":"data.score"},"genres":{"jsonPath":"data.genres"},
      "labels":{"jsonPath":"data.tags","split":","},"studios":{"jsonPath":"$.data.publisher"},
      "externalLinks":[{"url":{"jsonPath":"data.url"}},
                       {"label":" Shop ","url":{"const":"https://shop.example/1"},"provider":" shop "},
                       {"label":"none","url":{"jsonPath":"data.missing"}}],
      "attrs":{"pages":{"jsonPath":"data.pages"},"authors":{"jsonPath":"data.authors[*].name"},
               "obj":{"jsonPath":"data.obj"},"none":{"jsonPath":"data.missing"}}})"));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->found);
  ASSERT_TRUE(out->result);
  enrich::Result want;
  want.overview = "A desert planet.";
  want.year = 1965;
  want.rating = 8.2;
  want.genres = {"Science fiction", "Adventure"};
  want.labels = {"epic", "desert"};
  want.studios = {"Chilton"};
  // The first link names neither label nor provider and gets the plug-in's name and id. The third
  // has no URL to extract and is dropped, label or not.
  want.externalLinks = {
      {.label = "Books", .url = "https://books.example/dune", .provider = "books"},
      {.label = "Shop", .url = "https://shop.example/1", .provider = "shop"}};
  // Attributes keep their JSON types: 412 stays a number and obj an object. The author without a
  // name is skipped, and the attribute with the missing path is left out instead of being null.
  want.attrs = json(R"({"pages":412,"authors":["Frank","Brian"],"obj":{"k":[1]}})").get_object();
  EXPECT_EQ(*out->result, want) << base::ToJSON(*out->result);
}

TEST_F(DeclarativeProviderTest, ContentTypeDecidesJSONOrHTML) {
  // The body is valid JSON and contains a title element at the same time, so only the Content-Type
  // can decide whether "name" or the title is found.
  const std::string page = R"({"name":"N","page":"<title>T</title>"})";
  const std::string fields = R"({"overview":{"css":"title"},"genres":{"jsonPath":"name"},
                                 "labels":{"regex":"<title>(.)</title>"}})";
  const struct {
    std::string name;
    std::string contentType;
    std::string body;
    std::string overview;
    std::vector<std::string> genres;
  } cases[] = {
      {"JSON-LD with a charset", "application/LD+JSON; charset=utf-8", page, "", {"N"}},
      {"JSON that does not decode", "application/json", "<title>T</title>", "", {}},
      {"HTML", "text/html; charset=utf-8", page, "T", {}},
      {"no content type", "", page, "T", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.set(200, c.contentType, c.body);
    auto out = enrichWith(rules("/x", fields));
    ASSERT_TRUE(out) << out.error().message();
    // The regex label matches in every case, so there is a result even where JSON that does not
    // decode leaves the other selectors empty without an error.
    ASSERT_TRUE(out->result);
    EXPECT_EQ(out->result->overview, c.overview);
    EXPECT_EQ(out->result->genres, c.genres);
    // The raw body is read whatever its type.
    EXPECT_EQ(out->result->labels, std::vector<std::string>{"T"});
  }
}

TEST_F(DeclarativeProviderTest, HTMLAnswerFillsFields) {
  fake_.set(200, "text/html", R"(<html><head><title>Dune | Books</title>
    <meta property="og:description" content="Old">
    <meta property="og:description" content="A desert &amp; a planet">
    <meta property="og:site_name" content="Chilton">
    <script type="application/ld+json">
      [{"@type":"Book","genre":"g1","copyrightYear":"1965"},
       {"genre":"g0","@graph":[{"genre":"g2"},{"genre":"g3","aggregateRating":{"ratingValue":"4.5"}}]}]
    </script></head><body>Published 1966</body></html>)");
  // The delimiter j is needed because the regex below contains a bracket followed by a quote,
  // which would end a plain raw string. Its doubled backslash is JSON escaping, so the pattern
  // itself has \d.
  auto out = enrichWith(rules("/p", R"j({
      "overview":{"meta":"OG:description"},"year":{"jsonLdPath":"copyrightYear"},
      "rating":{"jsonLdPath":"aggregateRating.ratingValue"},"genres":{"jsonLdPath":"genre"},
      "studios":{"css":"meta[name=og:site_name]"},"labels":{"css":"title","split":"|"},
      "attrs":{"published":{"regex":"Published (\\d+)"}}})j"));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->found);
  enrich::Result want;
  // Of two meta tags with the same name the last one wins, its entities are decoded, and the name
  // in the selector is matched whatever its case.
  want.overview = "A desert & a planet";
  want.year = 1965;
  want.rating = 4.5;
  // The JSON-LD objects are searched in document order, with an object before the members of its
  // "@graph": g0 precedes g2 and g3.
  want.genres = {"g1", "g0", "g2", "g3"};
  want.studios = {"Chilton"};
  want.labels = {"Dune", "Books"};
  want.attrs = json(R"({"published":"1966"})").get_object();
  EXPECT_EQ(*out->result, want) << base::ToJSON(*out->result);
}

TEST_F(DeclarativeProviderTest, HTTPSAnswer) {
  const auto tls = httpclient::testing::MakeSelfSignedCert(root_.string());
  TestServer secure([this](const ServerRequest& r) { return fake_(r); }, &tls);
  // The client has to trust the self-signed certificate, and it has to be in place before
  // enrichWith builds the provider around it.
  client_ = loopbackClient(tls.cert_pem);
  fake_.set(200, "application/json", R"({"plot":"over TLS"})");
  auto out = enrichWith(fmt::format(
      R"({{"urlTemplate":"{}","fields":{{"overview":{{"jsonPath":"plot"}}}}}})", secure.URL("/b")));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->result);
  EXPECT_EQ(out->result->overview, "over TLS");
}

TEST_F(DeclarativeProviderTest, StatusOutside2xxFails) {
  const struct {
    int status;
    std::string want;  // empty: no error
  } cases[] = {
      {500, "plugin provider http status 500"},
      {404, "plugin provider http status 404"},
      {304, "plugin provider http status 304"},
      {204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // HTTP allows no body with 204 and 304, so the fake sends none. The 500 and 404 answers do
    // carry a usable plot, which shows that the status is checked before the fields are.
    fake_.set(c.status, "application/json",
              c.status == 204 || c.status == 304 ? "" : R"({"plot":"x"})");
    auto out = enrichWith(rules("/s", R"({"overview":{"jsonPath":"plot"}})"));
    if (c.want.empty()) {
      ASSERT_TRUE(out) << out.error().message();
      // 204 counts as success; its empty body yields no fields, so nothing is found.
      EXPECT_FALSE(out->found);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), c.want);
    }
  }
}

TEST_F(DeclarativeProviderTest, ResponseSizeLimit) {
  const struct {
    std::string name;
    int64_t size;
    // Without a declared length the limit can only be noticed by counting the bytes as they
    // arrive.
    bool streamed;  // sent in pieces without a length
    bool ok;
  } cases[] = {
      {"exactly the cap", kMaxProviderResponseBytes, false, true},
      {"one byte more", kMaxProviderResponseBytes + 1, false, false},
      {"one byte more, streamed", kMaxProviderResponseBytes + 1, true, false},
      {"far more, streamed", 4 * kMaxProviderResponseBytes, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All bytes but the last are x, so the pattern (y)$ matches only if the final byte was read.
    std::string body(static_cast<std::size_t>(c.size - 1), 'x');
    body += 'y';
    fake_.set(200, "text/plain", "");
    if (c.streamed) {
      std::lock_guard lock(fake_.mu);
      // The body is captured by value, because the function stays stored in the fake after this
      // iteration's string is gone.
      fake_.answer.stream = [body](const std::function<bool(std::string_view)>& write) {
        for (std::size_t at = 0; at < body.size(); at += 65536) {
          // The cap is 48 pieces of 65536 bytes, so the case one byte over it sends a 49th piece
          // of a single byte. A write that returns false ends the sending early.
          if (!write(std::string_view(body).substr(at, 65536))) return;
        }
      };
    } else {
      std::lock_guard lock(fake_.mu);
      fake_.answer.body = body;
    }
    // The last byte shows that the whole body was read.
    auto out = enrichWith(rules("/big", R"({"attrs":{"last":{"regex":"(y)$"}}})"));
    if (c.ok) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_TRUE(out->found);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), "plugin provider response too large");
    }
  }
}

TEST_F(DeclarativeProviderTest, FoundOnlyWithData) {
  // A zero counts as data for an attribute, but as a year it means none, and an overview of blanks
  // is empty once trimmed.
  fake_.set(200, "application/json", R"({"zero":0,"blank":"  "})");
  const struct {
    std::string name;
    std::string fields;
    bool found;
  } cases[] = {
      {"only an attribute", R"({"attrs":{"z":{"jsonPath":"zero"}}})", true},
      {"nothing extracted", R"({"overview":{"jsonPath":"blank"},"year":{"jsonPath":"zero"},
                               "attrs":{"z":{"jsonPath":"missing"}}})",
       false},
      {"no fields", "{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = enrichWith(rules("/f", c.fields));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->found, c.found);
  }
}

}  // namespace declarative_provider_test
}  // namespace
}  // namespace orvane::server::plugins
