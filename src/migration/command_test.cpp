/*
 * Drives RunCommand and ParseCommandPathMaps as the program would, over real files in a private
 * temporary folder, and checks the exact error text, the printed JSON and what is left on disk.
 * CommandTest owns the folder and the helpers that build a catalogue and sealed manifests;
 * PlexCommandTest adds a loopback Plex server on top. A test builds its inputs, sends an argument
 * list through run, which supplies a fixed clock and captures the output, and then reads back the
 * written file or reopens the catalogue. The catalogue helper closes its store before the command
 * opens the same file, and the apply test stages its runs with dry-run first.
 */
#include "migration/command.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "migration/runs.h"
#include "migration/testing/plex_fixture.h"

namespace orvane::migration {
namespace command_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Both the default clock of run and the snapshot time of filmManifest, so results do not depend on
// the machine's time.
const base::Time kNow = base::Time::FromUnix(1'750'000'000);

// A small, complete Roon export: an album of two tracks and a playlist.
constexpr std::string_view kRoonExport = R"({
  "schemaVersion": 1, "instanceId": "core-7", "collectorVersion": "0.3", "apiVersion": "1.8",
  "complete": true,
  "snapshotAt": "2024-03-04T05:06:07Z",
  "countsBefore": {"albums": 1, "tracks": 2}, "countsAfter": {"albums": 1, "tracks": 2},
  "items": [
    {"itemKey": "al1", "type": "album", "title": "Blue", "artist": "A"},
    {"itemKey": "tr1", "parentKey": "al1", "type": "track", "title": "One"},
    {"itemKey": "tr2", "parentKey": "al1", "type": "track", "title": "Two"}
  ],
  "playlists": [{"key": "p1", "name": "Late", "itemKeys": ["tr2", "tr1"]}]
})";

// GoogleTest makes a new fixture object for each test, so no files or state pass from one test to
// the next.
class CommandTest : public ::testing::Test {
 protected:
  // The fresh id in the folder's name keeps test processes that run side by side out of each
  // other's files.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvane-command-" + base::NewID());
    fs::create_directories(dir_);
  }
  // GoogleTest calls this after a failed ASSERT in the test body too, so a failing test leaves no
  // folder behind.
  void TearDown() override { fs::remove_all(dir_); }

  // Names a path without creating it; the tests of refused commands depend on that.
  std::string path(std::string_view name) const { return (dir_ / name).string(); }
  // Replaces the file if it exists. The mode is set by chmod once the text is written, because the
  // umask could drop bits at creation and a mode such as 0400 would stop the write itself. The
  // stream is a temporary, so it is flushed and closed before chmod runs.
  std::string write(std::string_view name, std::string_view text, mode_t mode = 0600) {
    const std::string p = path(name);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }
  // A file that cannot be opened reads as empty text and is not reported as a failure here.
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Drops the file type bits, so a regular file's 0100600 compares as 0600. A failed stat is
  // reported and yields 0, as st starts zeroed.
  static mode_t mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Lists the names directly in the test's folder, sorted, without going into subfolders.
  std::set<std::string> entries() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  // The command's error text ("" for none) and what it printed.
  struct Outcome {
    std::string err;
    std::string out;
  };
  // Takes opts by value, so the clock filled in here does not reach the caller's copy. The
  // stream's text is returned for failures as well, which lets a test show that a refused command
  // printed nothing.
  Outcome run(const std::vector<std::string>& args, CommandOptions opts = {}) {
    if (!opts.clock) opts.clock = [] { return kNow; };
    std::ostringstream out;
    base::Error err = RunCommand(ctx_, args, out, opts);
    return {err ? err.message() : "", out.str()};
  }

  // A catalogue file with a library "films" and, when asked, one film at
  // /media/films/a.mkv of 100 bytes.
  std::string catalogue(bool withFilm) {
    // Uses one fixed name, so a test has a single catalogue file and gets its path back even when
    // setup fails.
    const std::string db = path("library.db");
    auto s = graph::OpenTestStore(db);
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return db;
    graph::Store& store = **s;
    // A failed statement is reported with its SQL and the helper goes on, since a fatal assertion
    // in this lambda would leave the lambda alone and not the test.
    auto exec = [&](std::string_view q, const base::sqlite::Args& args = {}) {
      auto res = store.DB().Exec(ctx_, q, args);
      EXPECT_TRUE(res) << q << ": " << res.error().message();
    };
    exec(
        "INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at) "
        "VALUES('films','Films','movies','movies','t','t')");
    // The rows go in from the bottom up: the entity and the file first, then the link that names
    // both. Without the link the file would have no entity to match.
    if (withFilm) {
      exec(
          "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,"
          "updated_at) VALUES('m1','movies.movie','A','A','movies','{}','t','t')");
      // The size of 100 is what corroborates a match here: the content hash is empty, and the
      // manifest's part states a path and the same size but no hash.
      exec(
          "INSERT INTO files(id,library_id,uri,path,size,content_hash,scan_status) "
          "VALUES('f1','films','file:///media/films/a.mkv','/media/films/a.mkv',100,'','scanned')");
      exec("INSERT INTO file_entities(file_id,entity_id,role) VALUES('f1','m1','')");
    }
    // An empty error means success. The store has to be closed here because the command under test
    // opens the same file itself.
    EXPECT_FALSE(store.Close());
    return db;
  }

  // A sealed Plex manifest of one film whose file Plex sees at
  // /plex/films/a.mkv, written to name.
  std::string filmManifest(std::string_view name, const std::string& profile = "default",
                           bool withUserState = false) {
    // Two manifests from this helper that differ only in the profile get different run ids, which
    // ApplyAfterDryRun relies on.
    Manifest m;
    m.source = {.type = "plex", .instanceId = "machine-1"};
    m.snapshotAt = kNow;
    m.targetProfileId = profile;
    Item film{.key = "101", .type = "movie", .title = "A", .fieldPresent = {{"title", true}}};
    // The root differs from the catalogue's /media/films, so the file is found only through a path
    // map such as /plex/films=/media/films.
    film.parts.push_back({.path = "/plex/films/a.mkv", .size = 100});
    // The catalogue helper adds no identifier row for this id, and a movie has no structure
    // evidence, so the path alone decides whether the film matches.
    film.externalIds = {{"imdb", "tt0000101"}};
    // A film stopped 600 seconds into 5400 and not marked as watched. The position above zero is
    // enough for a playback change, so apply has something to write.
    if (withUserState) {
      film.userState = UserState{.watched = false,
                                 .positionSec = 600,
                                 .durationSec = 5400,
                                 .updatedAt = base::Time::FromUnix(1'740'000'000)};
    }
    m.items.push_back(film);
    const std::string p = path(name);
    // The manifest is sealed on its way to the file. Tests that need its hash or run id read it
    // back with ReadManifest.
    EXPECT_FALSE(WriteManifest(p, m));
    return p;
  }

  base::Context ctx_ = base::Context::Background();
  // Set by SetUp and removed by TearDown, so a derived fixture has to run the base SetUp before it
  // uses path or write.
  fs::path dir_;
};

// Every refusal of the command line, before anything is read or written.
TEST_F(CommandTest, RefusesBadCommandLines) {
  // None of these three files exists. A case that got past the flag checks would fail with another
  // error, such as one about opening a file.
  const std::string db = path("library.db");
  const std::string manifest = path("m.json");
  const std::string out = path("out.json");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Each argument list stands beside its exact error text; the order of the checks shows in it, as
  // with a snapshot that lacks both flags and is told about -out first.
  const std::vector<Case> cases = {
      {{}, "usage: orvaned migrate snapshot|dry-run|apply [options]"},
      {{"restore"}, R"(unknown migration command "restore")"},
      {{"Snapshot"}, R"(unknown migration command "Snapshot")"},
      {{"-db"}, R"(unknown migration command "-db")"},
      {{"snapshot"}, "-out is required"},
      {{"snapshot", "-source", "plex"}, "-out is required"},
      {{"snapshot", "-out", out}, "-source must be plex or roon"},
      {{"snapshot", "-out=" + out, "-source=jellyfin"}, "-source must be plex or roon"},
      {{"snapshot", "--out", out, "--source", "roon"},
       "-input is required for Roon browse migration"},
      // Flags end at the first argument that is not one, and after "--".
      {{"snapshot", "extra", "-out", out}, "-out is required"},
      {{"snapshot", "--", "-out", out}, "-out is required"},
      // A value may look like a flag.
      {{"snapshot", "-out", "-source"}, "-source must be plex or roon"},
      {{"snapshot", "-nope"}, "flag provided but not defined: -nope"},
      {{"snapshot", "-db", db}, "flag provided but not defined: -db"},
      {{"snapshot", "-out"}, "flag needs an argument: -out"},
      {{"snapshot", "---out=x"}, "bad flag syntax: ---out=x"},
      {{"snapshot", "-=x"}, "bad flag syntax: -=x"},
      {{"snapshot", "-h"}, "flag: help requested"},
      {{"dry-run", "-help"}, "flag: help requested"},
      {{"dry-run"}, "-db and -manifest are required"},
      {{"dry-run", "-db", db}, "-db and -manifest are required"},
      {{"dry-run", "-db", " \t", "-manifest", manifest}, "-db and -manifest are required"},
      {{"dry-run", "-db", db, "-manifest", manifest, "-run", "x"},
       "flag provided but not defined: -run"},
      {{"dry-run", "-db", db, "-manifest", manifest, "-path-map", "/a=/b", "-path-map", "=/b"},
       "path map must be source=orvane"},
      {{"apply", "-manifest", manifest}, "-db and -manifest are required"},
      {{"apply", "-db", db, "-manifest", " "}, "-db and -manifest are required"},
      {{"apply", "-db", db, "-manifest", manifest, "-path-map", "/a=/b"},
       "flag provided but not defined: -path-map"},
      {{"apply", "-db", db, "-manifest", manifest, "-out", out},
       "flag provided but not defined: -out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome got = run(c.args);
    EXPECT_EQ(got.err, c.want);
    EXPECT_EQ(got.out, "");
    // The folder is looked at after each case, so a refusal that had already created its -out file
    // or a catalogue would be caught at the case that did it.
    EXPECT_TRUE(entries().empty()) << ::testing::PrintToString(entries());
  }
}

// The values go in one per call, so a refused value cannot hide the result of another.
TEST_F(CommandTest, PathMapValues) {
  struct Case {
    std::string value;
    std::string source, target;  // empty: refused
  };
  // The split is at the first "=", so "a=b=c" gives the root "a" and the target "b=c". The Windows
  // path shows that a colon and a backslash are kept as they are.
  for (const Case& c : std::vector<Case>{
           {"/plex=/media", "/plex", "/media"},
           {"a=b=c", "a", "b=c"},
           {"C:\\Media=/srv/media", "C:\\Media", "/srv/media"},
           {"=x", "", ""},
           {"x=", "", ""},
           {"=", "", ""},
           {"x", "", ""},
           {"", "", ""},
       }) {
    SCOPED_TRACE(c.value);
    auto maps = ParseCommandPathMaps({c.value});
    // An empty source marks the refused values, whose empty target is not looked at.
    if (c.source.empty()) {
      ASSERT_FALSE(maps);
      EXPECT_EQ(maps.error().message(), "path map must be source=orvane");
      continue;
    }
    ASSERT_TRUE(maps) << maps.error().message();
    EXPECT_EQ(*maps,
              (std::vector<PathMap>{
                  {.sourceRoot = c.source, .orvaneRoot = c.target, .caseSensitive = false}}));
  }
  // The roots are given in reverse alphabetical order, so a parser that sorted its maps would fail
  // here.
  auto two = ParseCommandPathMaps({"/b=/y", "/a=/x"});
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].sourceRoot, "/b");
  EXPECT_EQ((*two)[1].sourceRoot, "/a");
}

// The snapshot prints its summary (indented, <, > and & escaped, a final
// newline) and leaves the sealed manifest in an owner-only file.
TEST_F(CommandTest, RoonSnapshot) {
  // Readable by everyone on purpose: the owner-only rule is for token files, not for the export.
  const std::string input = write("export.json", kRoonExport, 0644);
  // The name holds each of the three characters that the printed JSON escapes. The file already
  // exists with mode 0644 and other text, so the checks below also show that it is replaced and
  // its mode tightened.
  const std::string out = path("m&<1>.json");
  write("m&<1>.json", "stale, longer than nothing", 0644);

  const Outcome got =
      run({"snapshot", "-source", "roon", "-input", input, "-out", out, "-profile", "kids"});
  ASSERT_EQ(got.err, "");
  Manifest m;
  ASSERT_FALSE(ReadManifest(out, m));
  EXPECT_EQ(mode(out), 0600u);
  EXPECT_EQ(m.source.type, "roon");
  EXPECT_EQ(m.source.instanceId, "core-7");
  EXPECT_EQ(m.targetProfileId, "kids");
  // The album and its two tracks are the three items; the playlist becomes the one collection.
  ASSERT_EQ(m.items.size(), 3u);
  ASSERT_EQ(m.collections.size(), 1u);
  std::string printedPath = out;
  printedPath.replace(printedPath.find("&<1>"), 4, "\\u0026\\u003c1\\u003e");
  // Compares the whole text, so the order of the members, the indentation and the final newline
  // are all fixed by this test.
  EXPECT_EQ(got.out, "{\n  \"snapshotHash\": \"" + m.snapshotHash +
                         "\",\n  \"items\": 3,\n  \"collections\": 1,\n  \"path\": \"" +
                         printedPath + "\"\n}\n");

  // A broken export fails with the adapter's error and leaves no file.
  const std::string partial =
      write("partial.json", R"({"schemaVersion": 1, "instanceId": "core-7", "complete": false})");
  const Outcome failed =
      run({"snapshot", "-source", "roon", "-input", partial, "-out", path("never.json")});
  // Only the prefix is checked, as the rest of the text is the adapter's own.
  EXPECT_THAT(failed.err, HasSubstr("roon browse export: "));
  EXPECT_EQ(failed.out, "");
  EXPECT_FALSE(fs::exists(path("never.json")));
}

// A Plex server behind the loopback fake, with the fixture's library.
class PlexCommandTest : public CommandTest {
 protected:
  void SetUp() override {
    // Has to come first, because path needs the folder that the base creates.
    CommandTest::SetUp();
    const std::string db = path("plex-fixture.db");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use plex_ without
    // checking it.
    ASSERT_FALSE(testing::WritePlexFixture(db, testing::SmallPlexLibrary()));
    auto fake = testing::FakePlex::Open(db);
    ASSERT_TRUE(fake) << fake.error().message();
    plex_ = std::move(*fake);
  }
  // The extra flags go last, after a complete command line without a token. The output is
  // plex.json in each test, which Token has to remove between its cases.
  std::vector<std::string> snapshotArgs(std::vector<std::string> extra) const {
    std::vector<std::string> args = {"snapshot",   "-source", "plex",           "-url",
                                     plex_->url(), "-out",    path("plex.json")};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Answers the snapshots of one test and keeps a growing list of the requests it received, which
  // the tests inspect.
  std::unique_ptr<testing::FakePlex> plex_;
};

TEST_F(PlexCommandTest, SnapshotOfSelectedSections) {
  // The token file is padded with spaces and a newline, and the environment holds a wrong token.
  // Success therefore shows that the file is trimmed and that it wins over the environment.
  const std::string tokenFile = write("token", "  " + plex_->token() + "\n", 0600);
  // The section list is untidy on purpose: spaces are trimmed and empty entries dropped, which
  // leaves 3 and 1.
  const Outcome got = run(snapshotArgs({"-token-file", tokenFile, "-sections", " 3, ,1,"}),
                          CommandOptions{.envPlexToken = "not-the-token"});
  ASSERT_EQ(got.err, "");

  Manifest m;
  ASSERT_FALSE(ReadManifest(path("plex.json"), m));
  EXPECT_EQ(mode(path("plex.json")), 0600u);
  EXPECT_EQ(m.source.type, "plex");
  EXPECT_EQ(m.targetProfileId, "default");
  EXPECT_TRUE(m.shares.empty());
  std::vector<std::string> libraries;
  for (const auto& l : m.libraries) libraries.push_back(l.key);
  // The libraries come out as 1 and 3 although the flag named 3 first.
  EXPECT_EQ(libraries, (std::vector<std::string>{"1", "3"}));
  // A section that was not selected is not even asked for, so leaving it out of the manifest
  // afterwards would not be enough.
  for (const auto& req : plex_->requests()) {
    EXPECT_THAT(req.path, ::testing::Not(HasSubstr("/library/sections/2/")));
  }

  auto printed = base::ParseJson(got.out);
  ASSERT_TRUE(printed) << got.out;
  const auto& o = printed->as_object();
  EXPECT_EQ(o.at("snapshotHash").as_string(), m.snapshotHash);
  // The printed counts are compared with the manifest that was written, so a change to the fixture
  // library does not break the test.
  EXPECT_EQ(o.at("items").as_int64(), static_cast<int64_t>(m.items.size()));
  EXPECT_EQ(o.at("collections").as_int64(), static_cast<int64_t>(m.collections.size()));
  EXPECT_EQ(o.at("path").as_string(), path("plex.json"));
  // Without these two checks an empty snapshot would pass the comparisons above with 0 equal to 0.
  EXPECT_GT(m.items.size(), 0u);
  EXPECT_GT(m.collections.size(), 0u);
  // The token is in no file the command wrote.
  EXPECT_THAT(slurp(path("plex.json")), ::testing::Not(HasSubstr(plex_->token())));
}

// Where the token comes from, and the token files that are refused.
TEST_F(PlexCommandTest, Token) {
  const std::string token = plex_->token();
  struct Case {
    std::string name;
    std::string fileText;  // written to "token" when fileMode is not 0
    mode_t fileMode;
    std::string flagPath;  // -token-file; "" for none
    std::string env;
    std::string want;  // "" for a snapshot that succeeds
  };
  const std::string tokenPath = path("token");
  // The refused token files, the missing one, the folder and the blank one come with the right
  // token in the environment. Their errors show that a -token-file that was given is not quietly
  // replaced by the environment.
  const std::vector<Case> cases = {
      {"file, newline trimmed", token + "\n", 0600, tokenPath, "", ""},
      {"file readable by the owner only", token, 0400, tokenPath, "wrong", ""},
      {"environment, trimmed", "", 0, "", " " + token + "\n", ""},
      {"group may read", token, 0640, tokenPath, token, "token file must be owner-only"},
      {"others may read", token, 0604, tokenPath, token, "token file must be owner-only"},
      {"group may write", token, 0620, tokenPath, token, "token file must be owner-only"},
      {"no file", "", 0, path("missing"), token,
       "open " + path("missing") + ": No such file or directory"},
      {"a folder", "", 0, dir_.string(), token, "token file: not a regular file"},
      {"neither file nor environment", "", 0, "", "", "plex: token is required"},
      {"blank environment", "", 0, "", " \n", "plex: token is required"},
      {"blank file", " \n", 0600, tokenPath, token, "plex: token is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left a token file, perhaps one of mode 0400 that cannot be opened
    // for writing, and a case with mode 0 needs no such file to exist.
    fs::remove(tokenPath);
    // The checks below look at whether this file exists, so one from an earlier success must not
    // remain.
    fs::remove(path("plex.json"));
    if (c.fileMode != 0) write("token", c.fileText, c.fileMode);
    // The fake's list grows over all cases, so a refusal is judged by whether the count moved.
    const size_t before = plex_->requests().size();
    std::vector<std::string> extra;
    // An empty flagPath leaves the flag out altogether, which is the way to the environment's
    // token.
    if (!c.flagPath.empty()) extra = {"-token-file", c.flagPath};
    const Outcome got = run(snapshotArgs(extra), CommandOptions{.envPlexToken = c.env});
    EXPECT_EQ(got.err, c.want);
    if (c.want.empty()) {
      EXPECT_THAT(got.out, HasSubstr("\"snapshotHash\": "));
      EXPECT_TRUE(fs::exists(path("plex.json")));
    } else {
      EXPECT_EQ(got.out, "");
      EXPECT_FALSE(fs::exists(path("plex.json")));
      EXPECT_EQ(plex_->requests().size(), before);  // Plex was never asked
    }
  }
}

// The dry run reads the manifest, matches through the path maps given
// (without letter case), stages the run and prints or writes its report.
TEST_F(CommandTest, DryRun) {
  const std::string db = catalogue(true);
  const std::string manifest = filmManifest("film.json");
  Manifest m;
  ASSERT_FALSE(ReadManifest(manifest, m));

  // Without a map the film's path is not the catalogue's.
  const Outcome plain = run({"dry-run", "-db", db, "-manifest", manifest});
  ASSERT_EQ(plain.err, "");
  auto report = base::ParseJson(plain.out);
  ASSERT_TRUE(report) << plain.out;
  // The run id follows from the manifest alone, so the test can work it out without the command.
  EXPECT_EQ(report->at("runId").as_string(), RunID(m));
  EXPECT_EQ(report->at("matches").at(0).at("status").as_string(), "unmatched");
  EXPECT_EQ(plain.out.back(), '\n');
  EXPECT_THAT(plain.out, HasSubstr("{\n  \"runId\": \""));

  // With -out the report goes to the file only, replacing what was there.
  const std::string out = write("report.json", std::string(10'000, 'x'), 0644);
  // The source root is spelled /PLEX/Films while the manifest says /plex/films, so a match shows
  // that case is ignored. The second map fits no file and is there to be stored.
  const Outcome mapped = run({"dry-run", "-db", db, "-manifest", manifest, "-out", out, "-path-map",
                              "/PLEX/Films=/media/films", "-path-map", "a=b=c"});
  ASSERT_EQ(mapped.err, "");
  EXPECT_EQ(mapped.out, "");
  EXPECT_EQ(mode(out), 0600u);
  const std::string written = slurp(out);
  auto fromFile = base::ParseJson(written);
  // Filler left over from the old report after the new text would make this parse fail.
  ASSERT_TRUE(fromFile) << written;
  EXPECT_EQ(written.back(), '\n');
  const auto& match = fromFile->at("matches").at(0);
  EXPECT_EQ(match.at("status").as_string(), "automatic");
  EXPECT_EQ(match.at("rule").as_string(), "exact_file");
  EXPECT_EQ(match.at("orvaneFileId").as_string(), "f1");

  // The catalogue was closed and keeps the staged run and the maps.
  auto store = graph::Store::Open(db);
  // Opening the file again shows that the command left it usable, and what is read below was
  // really stored.
  ASSERT_TRUE(store) << store.error().message();
  std::vector<std::string> maps;
  ASSERT_FALSE((*store)->DB().Query(
      ctx_,
      "SELECT source_root||'>'||orvane_root||'>'||case_sensitive FROM import_path_maps "
      "ORDER BY source_root",
      {}, [&](const base::sqlite::Row& r) {
        maps.push_back(r.Text(0));
        return base::Error();
      }));
  // The roots are stored as they were typed, in their own case, with 0 for a map that ignores
  // case. The first run had no maps, so both rows come from the second.
  EXPECT_EQ(maps, (std::vector<std::string>{"/PLEX/Films>/media/films>0", "a>b=c>0"}));
  ASSERT_FALSE((*store)->Close());
}

TEST_F(CommandTest, DryRunFailuresPrintNothing) {
  // No film is needed, as both failures come before any matching.
  const std::string db = catalogue(false);
  // A manifest whose contents no longer match its hash.
  const std::string manifest = filmManifest("film.json");
  std::string text = slurp(manifest);
  // Changes the film's title and keeps the stored hash. The text is still valid JSON of the same
  // length, so the hash check is what has to refuse it.
  text.replace(text.find("\"A\""), 3, "\"B\"");
  write("tampered.json", text);

  const Outcome tampered =
      run({"dry-run", "-db", db, "-manifest", path("tampered.json"), "-out", path("report.json")});
  EXPECT_EQ(tampered.err, "migration manifest: snapshot hash mismatch");
  EXPECT_EQ(tampered.out, "");
  EXPECT_FALSE(fs::exists(path("report.json")));

  // A catalogue that cannot be opened ends the dry run with its error.
  fs::create_directories(path("folder.db"));
  // A folder stands where the database file should be. The manifest is the good one, so the error
  // can only come from the catalogue.
  const Outcome noStore = run({"dry-run", "-db", path("folder.db"), "-manifest", manifest});
  EXPECT_NE(noStore.err, "");
  EXPECT_EQ(noStore.out, "");
}

// dry-run, then apply, then apply again: the second answers that the run
// was applied already. Without -run, apply takes the manifest's own run,
// never another profile's preview of the same snapshot.
TEST_F(CommandTest, ApplyAfterDryRun) {
  const std::string db = catalogue(true);
  {
    auto store = graph::Store::Open(db);
    ASSERT_TRUE(store) << store.error().message();
    // The catalogue helper adds no profile of its own, and the first manifest is aimed at this
    // one.
    auto res = (*store)->DB().Exec(
        ctx_,
        "INSERT INTO profiles(id,name,created_at) VALUES('kid','Kid','2024-01-01T00:00:00Z')");
    ASSERT_TRUE(res) << res.error().message();
    ASSERT_FALSE((*store)->Close());
  }
  const std::string forKid = filmManifest("kid.json", "kid", true);
  const std::string forDefault = filmManifest("default.json", "default", true);
  Manifest kid, def;
  ASSERT_FALSE(ReadManifest(forKid, kid));
  ASSERT_FALSE(ReadManifest(forDefault, def));
  // The rest of the test needs two separate runs in one catalogue; equal ids would make the second
  // preview replace the first.
  ASSERT_NE(RunID(kid), RunID(def));

  // The kid's preview first, so that the default profile's is the newest.
  int tick = 0;
  // Each reading is one second later than the one before. The copies that run makes of opts share
  // the same tick through the reference, so time moves on across commands and the preview staged
  // last is the newest.
  CommandOptions opts{.clock = [&] { return kNow.Add(std::chrono::seconds(++tick)); }};
  for (const std::string& manifest : {forKid, forDefault}) {
    const Outcome preview =
        run({"dry-run", "-db", db, "-manifest", manifest, "-path-map", "/plex/films=/media/films"},
            opts);
    ASSERT_EQ(preview.err, "");
  }

  // Given without -run while the other profile's preview is the newest, so taking the latest run
  // would pick the wrong one.
  const Outcome applied = run({"apply", "-db", db, "-manifest", forKid}, opts);
  ASSERT_EQ(applied.err, "");
  auto result = base::ParseJson(applied.out);
  ASSERT_TRUE(result) << applied.out;
  EXPECT_EQ(result->at("runId").as_string(), RunID(kid));
  EXPECT_FALSE(result->at("alreadyApplied").as_bool());
  EXPECT_GT(result->at("facts").as_int64(), 0) << applied.out;
  EXPECT_THAT(applied.out, HasSubstr("{\n  \"runId\": \"" + RunID(kid) +
                                     "\",\n  \"alreadyApplied\": false,\n  \"facts\": "));

  // Naming the manifest's own run is accepted. The repeat succeeds, with alreadyApplied true and
  // each count 0, because nothing is written a second time.
  const Outcome again = run({"apply", "-db", db, "-manifest", forKid, "-run", RunID(kid)}, opts);
  ASSERT_EQ(again.err, "");
  EXPECT_EQ(again.out, "{\n  \"runId\": \"" + RunID(kid) +
                           "\",\n  \"alreadyApplied\": true,\n  \"facts\": 0,\n  "
                           "\"userState\": 0,\n  \"collections\": 0,\n  \"conflicts\": 0\n}\n");

  // Another run than the manifest's is refused, with nothing printed.
  const Outcome foreign = run({"apply", "-db", db, "-manifest", forKid, "-run", RunID(def)}, opts);
  EXPECT_EQ(foreign.err, "migration: run does not belong to manifest");
  EXPECT_EQ(foreign.out, "");

  // The default profile's preview is untouched.
  auto store = graph::Store::Open(db);
  ASSERT_TRUE(store) << store.error().message();
  // The limit of 10 is well above the two runs staged here, so both are listed.
  auto runs = ListRuns(ctx_, **store, 10);
  ASSERT_TRUE(runs) << runs.error().message();
  std::map<std::string, std::string> states;
  for (const RunStatus& r : *runs) states[r.runId] = r.state;
  EXPECT_EQ(states, (std::map<std::string, std::string>{{RunID(kid), "applied"},
                                                        {RunID(def), "previewed"}}));
  ASSERT_FALSE((*store)->Close());
}

}  // namespace
}  // namespace command_test
}  // namespace orvane::migration
