/*
 * Checks the declarative mode from its small parts up to a real catalogue. The naming helpers,
 * defaults and extension matching are tested as plain functions, mostly with tables of cases. The
 * scan tests then run a mode over an in-memory folder tree, with a sink, an observer and callbacks
 * that record what they are given or fail on demand. The last test scans real files twice through
 * the catalogue's writer, to show that equal names meet in one entity and that a second scan adds
 * nothing.
 */
#include "server/plugins/declarative_mode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/scan_observer.h"
#include "core/sink.h"
#include "mode/scanframe/fake_testing.h"
#include "mode/scanframe/folder_scan_testing.h"

namespace orvane::server::plugins {
namespace declarative_mode_test {

using mode::scanframe::testing::MemProvider;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One context for the whole run, handed out by reference, so it stays valid for whatever keeps a
// reference to it.
const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// The manifest uses the same id and name as boardGames below, so a mode is called the same whether
// they come from the declaration or from the manifest.
Plugin testPlugin() {
  Plugin p;
  p.manifest.id = "boardgames";
  p.manifest.name = "Board Games";
  p.manifest.type = "mode";
  p.enabled = true;
  return p;
}

// Only id, name and two extensions are given; entity type, library type, navigation and scanner
// rules are left to the defaults, and tests add what they need.
ModeDeclaration boardGames() {
  ModeDeclaration d;
  d.id = "boardgames";
  d.name = "Board Games";
  d.extensions = {"mkv", "bgz"};
  return d;
}

// --- naming helpers ---

TEST(DeclarativeModeNaming, SortTitleMovesALeadingArticle) {
  // The rows cover the blank that has to follow an article ("Theory", "Anchors"), an article with
  // nothing behind it, and letter case: the moved article is spelled as in the code's own list, so
  // "AN OFFICER" ends in ", An".
  struct Case {
    std::string title, want;
  };
  for (const Case& c : std::vector<Case>{{"The Matrix 1999", "Matrix 1999, The"},
                                         {"  the  end ", "end, The"},
                                         {"A Beautiful Mind", "Beautiful Mind, A"},
                                         {"An American Tail", "American Tail, An"},
                                         {"AN OFFICER", "OFFICER, An"},
                                         {"Another Day", "Another Day"},
                                         {"Theory", "Theory"},
                                         {"Anchors", "Anchors"},
                                         {"The", "The"},
                                         {"", ""}}) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(sortTitle(c.title), c.want);
  }
}

// Dots, underscores and white space may be mixed in one run and still leave a single blank; a text
// made only of separators leaves nothing.
TEST(DeclarativeModeNaming, CleanTitleTurnsSeparatorsIntoSingleBlanks) {
  EXPECT_EQ(cleanTitle("The.Matrix_1999"), "The Matrix 1999");
  EXPECT_EQ(cleanTitle(" _a.._b \t\n c_ "), "a b c");
  EXPECT_EQ(cleanTitle("._"), "");
}

TEST(DeclarativeModeNaming, TemplatesFillInOnePass) {
  // "note" is known but empty, while "missing" in the rows below is not known at all: the first
  // renders as nothing, the second stays in the text as written. The value of "filename" looks
  // like a placeholder itself, to show that values are not filled in again.
  NamingVars vars{{"title", "Heat"}, {"year", "1995"}, {"filename", "{{title}}.mkv"}, {"note", ""}};
  struct Case {
    std::string tmpl, want;
  };
  // In "{{{title}}}" the first try reads the name "{title", which is unknown, so one brace is
  // kept. The next try starts one character later, finds "title", and the last brace is copied as
  // text, which gives "{Heat}".
  for (const Case& c :
       std::vector<Case>{{"{{title}} ({{year}})", "Heat (1995)"},
                         {"{{ title }}-{{ year }}", "Heat-1995"},
                         {"{{  title  }}", "{{  title  }}"},  // two blanks: never a placeholder
                         {"{{ title}} {{title }}", "{{ title}} {{title }}"},
                         {"{{missing}} {{ missing }} {{title}}", "{{missing}} {{ missing }} Heat"},
                         {"{{filename}}", "{{title}}.mkv"},  // a value is not scanned again
                         {"{{{title}}}", "{Heat}"},
                         {"{{title", "{{title"},
                         {"  {{note}}  {{title}}  ", "Heat"},
                         {"{{note}}", ""},
                         {"   ", ""},
                         {"", ""}}) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(renderTemplate(c.tmpl, vars), c.want);
  }
}

// The helper works on bytes. An accented letter takes two bytes in UTF-8 but still makes only one
// dash, and a word with no ASCII letters or digits gives an empty slug.
TEST(DeclarativeModeNaming, SlugKeepsAsciiLettersAndDigits) {
  struct Case {
    std::string text, want;
  };
  for (const Case& c : std::vector<Case>{{"Items", "items"},
                                         {"Board Games", "board-games"},
                                         {"  C++ & Rust 2!  ", "c-rust-2"},
                                         {"--Sci--Fi--", "sci-fi"},
                                         {"Café Crème", "caf-cr-me"},
                                         {"Игры", ""},
                                         {"", ""}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(slug(c.text), c.want);
  }
}

// --- defaults and vocabulary ---

TEST(DeclarativeModeDefaults, OnlyIdAndNameGetEveryDefault) {
  ModeDeclaration d;
  d.id = "comics";
  d.name = "Comics";
  // The declaration is passed by value, so d stays as it was and only n holds the defaults.
  ModeDeclaration n = normalizeModeDeclaration(testPlugin(), d);
  EXPECT_EQ(n.id, "comics");
  EXPECT_EQ(n.name, "Comics");
  EXPECT_THAT(n.libraryTypes, ElementsAre(core::LibraryTypeDef{.id = "comics", .name = "Comics"}));
  EXPECT_THAT(n.entityTypes, ElementsAre(core::EntityTypeDef{
                                 .id = "comics.item", .name = "Item", .plural = "Items"}));
  EXPECT_EQ(n.scanner.entityType, "comics.item");
  EXPECT_EQ(n.scanner.detectedType, "comics");
  EXPECT_THAT(n.nav, ElementsAre(core::NavSection{
                         .id = "items", .label = "Items", .route = "/items", .icon = ""}));
}

// With nothing declared, the id has to be taken from the manifest before the types are built, or
// the entity type would be just ".item".
TEST(DeclarativeModeDefaults, EmptyIdAndNameComeFromTheManifest) {
  ModeDeclaration n = normalizeModeDeclaration(testPlugin(), ModeDeclaration{});
  EXPECT_EQ(n.id, "boardgames");
  EXPECT_EQ(n.name, "Board Games");
  EXPECT_EQ(n.entityTypes.at(0).id, "boardgames.item");
  EXPECT_EQ(n.libraryTypes.at(0).name, "Board Games");
}

// Without a plural the label is the name with an "s". The last row has no ASCII letters, so its
// slug is empty and the route is "/".
TEST(DeclarativeModeDefaults, NavigationFollowsTheFirstEntityType) {
  struct Case {
    std::string name, plural, label, route;
  };
  for (const Case& c : std::vector<Case>{{"Board Game", "", "Board Games", "/board-games"},
                                         {"Person", "People", "People", "/people"},
                                         {"Игра", "Игры", "Игры", "/"}}) {
    SCOPED_TRACE(c.name);
    ModeDeclaration d = boardGames();
    // The second type must have no influence: label, route and the scanner's entity type all come
    // from the first.
    d.entityTypes = {{.id = "boardgames.game", .name = c.name, .plural = c.plural},
                     {.id = "boardgames.other", .name = "Other", .plural = "Others"}};
    ModeDeclaration n = normalizeModeDeclaration(testPlugin(), d);
    ASSERT_EQ(n.nav.size(), 1u);
    EXPECT_EQ(n.nav[0].label, c.label);
    EXPECT_EQ(n.nav[0].route, c.route);
    EXPECT_EQ(n.scanner.entityType, "boardgames.game");
  }
}

// A declaration with every defaulted member set has to come back equal.
TEST(DeclarativeModeDefaults, DeclaredMembersAreKept) {
  ModeDeclaration d = boardGames();
  d.libraryTypes = {{.id = "shelf", .name = "Shelf"}};
  // Has no plural, and the comparison below shows that none is filled in for a declared type.
  d.entityTypes = {{.id = "boardgames.game", .name = "Game"}};
  d.relationshipTypes = {{.id = "boardgames.by", .name = "By"}};
  d.nav = {{.id = "games", .label = "Games", .route = "/g", .icon = "dice"}};
  // Not one of the declared entity types; it is kept as given all the same.
  d.scanner.entityType = "boardgames.box";
  d.scanner.detectedType = "archive";
  ModeDeclaration n = normalizeModeDeclaration(testPlugin(), d);
  EXPECT_EQ(n, d);

  // The same values must also come out of a mode, which normalises its declaration once more when
  // it is made.
  auto mode = NewDeclarativeMode(testPlugin(), d);
  EXPECT_EQ(mode->ID(), "boardgames");
  EXPECT_EQ(mode->Name(), "Board Games");
  EXPECT_EQ(mode->LibraryTypes(), d.libraryTypes);
  EXPECT_EQ(mode->EntityTypes(), d.entityTypes);
  EXPECT_EQ(mode->RelationshipTypes(), d.relationshipTypes);
  EXPECT_EQ(mode->Nav(), d.nav);
  auto cards = mode->HomeCards(bg(), core::HomeContext{.limit = 10});
  ASSERT_TRUE(cards);
  EXPECT_THAT(*cards, IsEmpty());
  auto collections = mode->SmartCollections(bg());
  ASSERT_TRUE(collections);
  EXPECT_THAT(*collections, IsEmpty());
}

TEST(DeclarativeModeRecognize, ExtensionsInAnyFormAndCase) {
  ModeDeclaration d = boardGames();
  // Declared extensions are trimmed, lose one dot and are lower-cased. The last three entries
  // leave nothing and must not make files without an extension match.
  d.extensions = {" .MKV ", "avi", ".Mp4", "   ", "", "."};
  auto mode = NewDeclarativeMode(testPlugin(), d);
  struct Case {
    std::string ext;
    bool want;
  };
  // A file's extension loses only one dot, so "..mkv" is looked up as ".mkv" and not found. "" and
  // "." both come down to an empty text, which is never recognised.
  for (const Case& c : std::vector<Case>{{"mkv", true},
                                         {"MKV", true},
                                         {".mkv", true},
                                         {"Avi", true},
                                         {"mp4", true},
                                         {"..mkv", false},
                                         {"txt", false},
                                         {"", false},
                                         {".", false}}) {
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(mode->Recognize(core::File{.extension = c.ext}), c.want);
  }
  // Every entry is dropped here, which leaves an empty set, and an empty set recognises nothing.
  ModeDeclaration none = boardGames();
  none.extensions = {" ", "."};
  EXPECT_FALSE(NewDeclarativeMode(testPlugin(), none)->Recognize(core::File{.extension = "mkv"}));
}

// --- scans with a recording sink ---

// Records every write; a write named in failOn fails. Ids are derived from
// the record, the entity's from its type and name as the catalogue matches.
class ModeSink final : public core::ScanSink {
 public:
  std::string failOn;  // "file", "entity" or "link"
  // Runs inside UpsertFile once the file is recorded, which lets a test act in the middle of an
  // import.
  std::function<void()> onFile;
  std::vector<core::File> files;
  std::vector<core::Entity> entities;
  std::vector<std::string> links;  // "fileId -> entityId [role]"

  // The mode has no reason to call this or the other "unexpected" methods. If it did, the error
  // would end the scan and fail the test.
  base::Error AddArtwork(const core::Artwork&) override { return base::errorf("unexpected"); }
  base::Error AddExternalID(const core::ExternalID&) override { return base::errorf("unexpected"); }
  base::Error LinkFileEntity(const std::string& fileId, const std::string& entityId,
                             const std::string& role) override {
    // Here as in the other writes the failure comes before the record, so the lists hold only
    // writes that succeeded.
    if (failOn == "link") return base::errorf("link failed");
    links.push_back(fileId + " -> " + entityId + " [" + role + "]");
    return {};
  }
  base::Result<std::string> UpsertEntity(const core::Entity& e) override {
    if (failOn == "entity") return base::errorf("entity failed");
    entities.push_back(e);
    // Built from type and name, so equal names get equal ids and tests can spell out the id they
    // expect.
    return "e:" + e.type + ":" + e.canonicalName;
  }
  base::Result<std::string> UpsertFile(const core::File& f) override {
    if (failOn == "file") return base::errorf("file failed");
    files.push_back(f);
    if (onFile) onFile();
    return "f:" + f.uri;
  }
  base::Result<std::string> UpsertRelationship(const core::Relationship&) override {
    return base::errorf("unexpected");
  }
};

// Turns each observation into one line, so that a whole scan can be compared as a list. Empty
// fields are left out, which keeps the expected lines short.
class ModeObserver final : public core::ScanObserver {
 public:
  void ObserveScan(const core::ScanObservation& o) override {
    std::string line = o.kind;
    // This order fixes how the expected lines read: the operation or reason comes right behind the
    // kind, then the URI and the name.
    for (const std::string* s : {&o.operation, &o.reason, &o.uri, &o.name}) {
      if (!s->empty()) line += " " + *s;
    }
    if (o.size) line += " " + std::to_string(o.size);
    if (o.err) line += " (" + o.err.message() + ")";
    // Shown only when it differs from the URI, as it does for file URIs.
    if (o.path != o.uri) line += " path=" + o.path;
    seen.push_back(line);
  }
  std::vector<std::string> seen;
};

// A library with one in-memory folder and recorders for everything a scan sends out. Tests change
// the members before they call run, which hands the mode this scan_ and the current ctx_.
class DeclarativeModeScan : public ::testing::Test {
 protected:
  void SetUp() override {
    scan_.library.id = "lib1";
    scan_.library.modeId = "boardgames";
    scan_.library.folders = {core::LibraryFolder{.uri = "mem://root"}};
    scan_.storage = [this](std::string_view uri) -> base::Result<core::StorageProvider*> {
      if (uri == "mem://unknown") return base::errorf("no provider for {}", uri);
      return &provider_;
    };
    // Points at the member, so a test may assign a new value to sink_ and the scan still writes to
    // it.
    scan_.sink = &sink_;
    scan_.progress = [this](const core::ScanProgress& p) {
      // Written as "phase found/processed", for instance "import 50/50".
      progress_.push_back(p.phase + " " + std::to_string(p.found) + "/" +
                          std::to_string(p.processed));
      EXPECT_EQ(p.libraryId, "lib1");
    };
    scan_.analyze = [this](const base::Context&, const core::ScanAnalysisRequest& req) {
      // Failing comes before recording, so requests_ holds only accepted requests.
      if (failAnalysis) return base::errorf("analysis failed");
      requests_.push_back(req);
      return base::Error();
    };
  }

  // Makes a new mode on every call, so no run can lean on something an earlier one left in the
  // mode.
  base::Error run(const ModeDeclaration& d, DeclarativeModeOptions opts = {}) {
    return NewDeclarativeMode(testPlugin(), d, opts)->Scan(ctx_, scan_);
  }

  // Scans one file with the declaration and answers the entity written.
  core::Entity importOne(const ModeDeclaration& d, const std::string& name) {
    // Tables call this once per row; without the clearing, files and entities of earlier rows
    // would be counted again.
    provider_.folders.clear();
    sink_.entities.clear();
    provider_.add(name);
    base::Error err = run(d);
    // Not ASSERT, which needs a function that returns void.
    EXPECT_FALSE(err) << err.message();
    if (sink_.entities.size() != 1) {
      ADD_FAILURE() << "entities written: " << sink_.entities.size();
      return {};
    }
    return sink_.entities.front();
  }

  std::vector<std::string> entityNames() const {
    std::vector<std::string> out;
    for (const core::Entity& e : sink_.entities) out.push_back(e.canonicalName);
    return out;
  }

  // Has to be called before run: it replaces ctx_, and the mode looks for an observer when the
  // scan starts.
  void observe() {
    observer_ = std::make_shared<ModeObserver>();
    ctx_ = core::WithScanObserver(bg(), observer_);
  }

  base::Context ctx_ = bg();
  MemProvider provider_;
  ModeSink sink_;
  core::ScanContext scan_;
  bool failAnalysis = false;
  std::vector<std::string> progress_;
  std::vector<core::ScanAnalysisRequest> requests_;
  std::shared_ptr<ModeObserver> observer_;
};

// Follows one file through every output of a scan: file record, entity, link, analysis request,
// enrichment and progress.
TEST_F(DeclarativeModeScan, ImportsAFileAsOneEntity) {
  provider_.add("Films/The.Matrix_1999.mkv", 42);
  std::vector<std::string> enriched;
  scan_.enrich = [&](const base::Context&, const std::string& id) {
    enriched.push_back(id);
    return base::Error();
  };
  ASSERT_FALSE(run(boardGames()));

  ASSERT_EQ(sink_.files.size(), 1u);
  // The extension is stored without its dot, and the detected type is the mode's id because the
  // declaration names no other.
  const core::File want{.libraryId = "lib1",
                        .uri = "mem://root/Films/The.Matrix_1999.mkv",
                        .path = "mem://root/Films/The.Matrix_1999.mkv",
                        .size = 42,
                        .extension = "mkv",
                        .detectedType = "boardgames",
                        .scanStatus = "scanned"};
  EXPECT_EQ(sink_.files[0], want);

  ASSERT_EQ(sink_.entities.size(), 1u);
  const core::Entity& e = sink_.entities[0];
  // The mode leaves the id empty; the entity's id is the sink's answer.
  EXPECT_EQ(e.id, "");
  EXPECT_EQ(e.type, "boardgames.item");
  EXPECT_EQ(e.canonicalName, "The Matrix 1999");
  EXPECT_EQ(e.sortName, "Matrix 1999, The");
  EXPECT_EQ(e.description, "");
  EXPECT_EQ(e.modeId, "boardgames");
  // These two attributes are there without being declared.
  EXPECT_EQ(e.attrs, (base::JsonObject{{"title", "The Matrix 1999"}, {"ext", "mkv"}}));

  const std::string fileId = "f:" + want.uri;
  const std::string entityId = "e:boardgames.item:The Matrix 1999";
  // The empty brackets show that the link is made without a role.
  EXPECT_THAT(sink_.links, ElementsAre(fileId + " -> " + entityId + " []"));
  ASSERT_EQ(requests_.size(), 1u);
  const core::ScanAnalysisRequest wantReq{.modeId = "boardgames",
                                          .reason = "plugin-mode-import",
                                          .file = want,
                                          .fileId = fileId,
                                          .entityIds = {entityId}};
  EXPECT_EQ(requests_[0], wantReq);
  EXPECT_THAT(enriched, ElementsAre(entityId));
  // A single import stays below the progress interval, so only the closing report is sent.
  EXPECT_THAT(progress_, ElementsAre("done 1/1"));
}

TEST_F(DeclarativeModeScan, NamingRules) {
  // A lazy title, optional white space, then four digits in round brackets at the very end. "Heat
  // (1995)" gives the title "Heat" and the year "1995".
  const std::string yearPattern = R"(^(?P<title>.+?)\s*\((?P<year>\d{4})\)$)";
  struct Case {
    std::string label, name, pattern, tmpl;
    std::map<std::string, std::string> attrs;
    std::string wantName, wantSort;
    base::JsonObject wantAttrs;
  };
  // Two rows need a second look. For "My_Film.v2" the title group takes no part, so an empty value
  // replaces the cleaned title and the raw basename is used. For "Go.bgz" the value "{{ nothing"
  // has no closing braces, so it is kept as text, while the blank one adds no attribute; the
  // declared title changes the attribute but not the entity's name.
  for (const Case& c : std::vector<Case>{
           {"groups feed the template and attributes",
            "Heat  (1995).mkv",
            yearPattern,
            "{{title}} [{{ year }}]",
            {{"year", "{{year}}"}, {"file", "{{filename}}"}},
            "Heat [1995]",
            "Heat [1995]",
            {{"title", "Heat [1995]"},
             {"ext", "mkv"},
             {"year", "1995"},
             {"file", "Heat  (1995).mkv"}}},
           {"a named title group is the title, trimmed",
            "The Thing - 1982.MKV",
            R"((?P<title>[^-]+)-\s*(?P<year>\d+))",
            "",
            {{"year", "{{year}}"}},
            "The Thing",
            "Thing, The",
            {{"title", "The Thing"}, {"ext", "mkv"}, {"year", "1982"}}},
           {"no match: the cleaned basename, unknown placeholders kept",
            "The.Thing.mkv",
            yearPattern,
            "",
            {{"year", "{{year}}"}},
            "The Thing",
            "Thing, The",
            {{"title", "The Thing"}, {"ext", "mkv"}, {"year", "{{year}}"}}},
           {"a title group that took no part: the raw basename",
            "My_Film.v2.mkv",
            R"(^(?P<title>zzz)?(?P<rest>.*)$)",
            "",
            {},
            "My_Film.v2",
            "My_Film.v2",
            {{"title", "My_Film.v2"}, {"ext", "mkv"}}},
           {"a template rendering blank falls back to the title",
            "An_Island.mkv",
            R"((?P<note>zzz)?)",
            "  {{note}} ",
            {},
            "An Island",
            "Island, An",
            {{"title", "An Island"}, {"ext", "mkv"}}},
           {"blank attributes add nothing; a title attribute keeps the name",
            "Go.bgz",
            "",
            "",
            {{"title", "{{filename}}"}, {"empty", "{{ nothing"}, {"blank", " "}, {"ext", "X"}},
            "Go",
            "Go",
            {{"title", "Go.bgz"}, {"ext", "X"}, {"empty", "{{ nothing"}}},
           {"a name holding a placeholder is not filled in again",
            "{{title}}.mkv",
            "",
            "{{filename}}",
            {},
            "{{title}}.mkv",
            "{{title}}.mkv",
            {{"title", "{{title}}.mkv"}, {"ext", "mkv"}}},
           {"a pattern that does not compile is no pattern",
            "Heat (1995).mkv",
            "(?P<title>",
            "",
            {},
            "Heat (1995)",
            "Heat (1995)",
            {{"title", "Heat (1995)"}, {"ext", "mkv"}}},
           {"only an extension: empty title",
            ".mkv",
            "",
            "",
            {},
            "",
            "",
            {{"title", ""}, {"ext", "mkv"}}}}) {
    SCOPED_TRACE(c.label);
    // A new declaration for each row, so no pattern or template carries over.
    ModeDeclaration d = boardGames();
    d.scanner.titlePattern = c.pattern;
    d.scanner.titleTemplate = c.tmpl;
    d.scanner.attrs = c.attrs;
    core::Entity e = importOne(d, c.name);
    EXPECT_EQ(e.canonicalName, c.wantName);
    // The sort name is made from the final title, so an article is moved whether the title came
    // from a group or from the cleaned basename.
    EXPECT_EQ(e.sortName, c.wantSort);
    EXPECT_EQ(e.attrs, c.wantAttrs);
  }
}

// Hidden folders and ones with odd names are walked like others. Of the files without a usable
// extension, "README" has no dot and "notes." has nothing behind it; both are seen but not
// recognised.
TEST_F(DeclarativeModeScan, WalksEverythingAndReportsWhatItSees) {
  provider_.add("a.MKV", 3);
  provider_.add(".hidden/@eaDir/b.mkv", 4);
  provider_.add("README", 5);
  provider_.add("notes.", 6);
  provider_.add("c.txt", 7);
  observe();
  ASSERT_FALSE(run(boardGames()));
  // The order is part of the check: a folder is walked to its end where it is listed, so
  // everything under .hidden comes before README.
  EXPECT_THAT(
      observer_->seen,
      ElementsAre("directory_visited mem://root", "file_discovered mem://root/a.MKV a.MKV 3",
                  "file_recognized mem://root/a.MKV a.MKV 3",
                  "directory_discovered mem://root/.hidden .hidden",
                  "directory_visited mem://root/.hidden",
                  "directory_discovered mem://root/.hidden/@eaDir @eaDir",
                  "directory_visited mem://root/.hidden/@eaDir",
                  "file_discovered mem://root/.hidden/@eaDir/b.mkv b.mkv 4",
                  "file_recognized mem://root/.hidden/@eaDir/b.mkv b.mkv 4",
                  "file_discovered mem://root/README README 5",
                  "file_discovered mem://root/notes. notes. 6",
                  "file_discovered mem://root/c.txt c.txt 7"));
  EXPECT_THAT(entityNames(), ElementsAre("a", "b"));
  EXPECT_THAT(progress_, ElementsAre("done 2/2"));
}

TEST_F(DeclarativeModeScan, FileURIsGetTheirLocalPath) {
  provider_.folders["file:///media/games"] = {{.name = "Go.bgz", .size = 9}};
  scan_.library.folders = {core::LibraryFolder{.uri = "file:///media/games"}};
  observe();
  ASSERT_FALSE(run(boardGames()));
  ASSERT_EQ(sink_.files.size(), 1u);
  // The path drops the scheme of a file URI, while the URI itself is kept whole for the observer.
  EXPECT_EQ(sink_.files[0].path, "/media/games/Go.bgz");
  EXPECT_THAT(observer_->seen,
              ElementsAre("directory_visited file:///media/games path=/media/games",
                          "file_discovered file:///media/games/Go.bgz Go.bgz 9 "
                          "path=/media/games/Go.bgz",
                          "file_recognized file:///media/games/Go.bgz Go.bgz 9 "
                          "path=/media/games/Go.bgz"));
}

// The tree is still walked and each entry observed; only recognition, and with it every import, is
// missing.
TEST_F(DeclarativeModeScan, WithoutExtensionsNothingIsImported) {
  provider_.add("a.mkv");
  provider_.add("sub/b.mkv");
  ModeDeclaration d = boardGames();
  d.extensions.clear();
  observe();
  ASSERT_FALSE(run(d));
  EXPECT_THAT(
      observer_->seen,
      ElementsAre("directory_visited mem://root", "file_discovered mem://root/a.mkv a.mkv 1",
                  "directory_discovered mem://root/sub sub", "directory_visited mem://root/sub",
                  "file_discovered mem://root/sub/b.mkv b.mkv 1"));
  EXPECT_THAT(sink_.files, IsEmpty());
  EXPECT_THAT(progress_, ElementsAre("done 0/0"));
}

// A scan with nothing to walk succeeds, and its closing report carries zero counts.
TEST_F(DeclarativeModeScan, ALibraryWithoutFoldersReportsOnlyDone) {
  scan_.library.folders.clear();
  ASSERT_FALSE(run(boardGames()));
  EXPECT_THAT(progress_, ElementsAre("done 0/0"));
  EXPECT_THAT(sink_.files, IsEmpty());
}

TEST_F(DeclarativeModeScan, FoldersDownToTheDepthLimitAreWalked) {
  std::string deep;
  // Makes 80 nested folders. The file lies in the one at depth 80, the last depth that is still
  // walked.
  for (int i = 0; i < kMaxModeScanDepth; ++i) deep += "d/";
  provider_.add(deep + "last.mkv");
  ASSERT_FALSE(run(boardGames()));
  EXPECT_THAT(entityNames(), ElementsAre("last"));
}

TEST_F(DeclarativeModeScan, AFolderBelowTheDepthLimitEndsTheScan) {
  std::string deep;
  // One folder more than in the test above, because of "<=": the deepest is at depth 81, which is
  // refused.
  for (int i = 0; i <= kMaxModeScanDepth; ++i) deep += "d/";
  provider_.add("first.mkv");
  provider_.add(deep + "never.mkv");
  // Listed behind the deep folder. It must not be imported, since the limit ends the scan and does
  // not just skip a folder.
  provider_.add("z-after.mkv");
  observe();
  base::Error err = run(boardGames());
  EXPECT_EQ(err.message(), "scan aborted: directory depth exceeded");
  // The observed URI has no slash at its end, so the last one is cut off.
  std::string folder = "mem://root/" + deep.substr(0, deep.size() - 1);
  ASSERT_GE(observer_->seen.size(), 3u);
  // The parent reports the folder as discovered, then the refused visit reports it as ignored and
  // as an error. There is no "visited" line, as the depth is checked first.
  EXPECT_THAT(std::vector<std::string>(observer_->seen.end() - 3, observer_->seen.end()),
              ElementsAre("directory_discovered " + folder + " d",
                          "directory_ignored depth_limit " + folder,
                          "error read " + folder + " (scan aborted: directory depth exceeded)"));
  // What was imported before the limit was met stays written.
  EXPECT_THAT(entityNames(), ElementsAre("first"));
  EXPECT_THAT(progress_, IsEmpty());
}

// The failure sits in the middle: a is done by then, while c and the whole second library folder
// must not be reached.
TEST_F(DeclarativeModeScan, AListingFailureEndsTheScanAtOnce) {
  provider_.add("a/x.mkv");
  provider_.add("b/y.mkv");
  provider_.add("c/z.mkv");
  provider_.folders["mem://second"] = {{.name = "w.mkv", .size = 1}};
  provider_.failing.insert("mem://root/b");
  scan_.library.folders.push_back(core::LibraryFolder{.uri = "mem://second"});
  observe();
  base::Error err = run(boardGames());
  // The provider's own error comes back without added text, although it passed up through the root
  // folder.
  EXPECT_EQ(err.message(), "list mem://root/b: permission denied");
  // Also the last line, so the folders above do not report the error again on its way up.
  EXPECT_EQ(observer_->seen.back(),
            "error list mem://root/b (list mem://root/b: permission denied)");
  EXPECT_THAT(entityNames(), ElementsAre("x"));
  EXPECT_THAT(progress_, IsEmpty());
}

TEST_F(DeclarativeModeScan, AStorageLookupFailureEndsTheScan) {
  provider_.add("x.mkv");
  // The provider of a folder is asked for just before that folder is walked. So the first folder
  // is imported in full before the second one fails, and the third is never started.
  scan_.library.folders = {core::LibraryFolder{.uri = "mem://root"},
                           core::LibraryFolder{.uri = "mem://unknown"},
                           core::LibraryFolder{.uri = "mem://root"}};
  base::Error err = run(boardGames());
  EXPECT_EQ(err.message(), "no provider for mem://unknown");
  EXPECT_THAT(entityNames(), ElementsAre("x"));
  EXPECT_THAT(progress_, IsEmpty());
}

TEST_F(DeclarativeModeScan, TheFileCapEndsTheScanAfterTheCappedImports) {
  // skip.txt lies between the others to show that it does not use up the cap.
  for (const char* name : {"1.mkv", "skip.txt", "2.mkv", "3.mkv", "4.mkv", "5.mkv"}) {
    provider_.add(name);
  }
  base::Error err = run(boardGames(), DeclarativeModeOptions{.maxFiles = 3});
  // Raised by 4.mkv, the fourth recognised file, and before it is imported; 5.mkv is never looked
  // at.
  EXPECT_EQ(err.message(), "plugin mode boardgames scan aborted: exceeded 3 recognized files");
  EXPECT_THAT(entityNames(), ElementsAre("1", "2", "3"));
  // Each of the three files went through its whole import, including the analysis request.
  EXPECT_EQ(requests_.size(), 3u);
  EXPECT_THAT(progress_, IsEmpty());
}

TEST_F(DeclarativeModeScan, ProgressEveryFiftyImportsAndOnceDone) {
  for (int i = 0; i < 120; ++i) {
    provider_.add("f" + std::to_string(i) + ".mkv");
    // These are listed but not recognised. If they were counted, the reports would come at other
    // points.
    provider_.add("n" + std::to_string(i) + ".txt");
  }
  ASSERT_FALSE(run(boardGames()));
  // A report is sent after an import, so both numbers are equal each time. The 20 files after the
  // second report show up only in the closing one.
  EXPECT_THAT(progress_, ElementsAre("import 50/50", "import 100/100", "done 120/120"));
  EXPECT_EQ(sink_.files.size(), 120u);
}

// Each row lets another step of the import fail, in the order in which the steps run, and expects
// that step's own error.
TEST_F(DeclarativeModeScan, EveryWriteFailureEndsTheScan) {
  struct Case {
    std::string failOn, want;
  };
  for (const Case& c : std::vector<Case>{{"file", "file failed"},
                                         {"entity", "entity failed"},
                                         {"link", "link failed"},
                                         {"analysis", "analysis failed"},
                                         {"enrich", "enrich failed"}}) {
    SCOPED_TRACE(c.failOn);
    provider_.folders.clear();
    provider_.add("a.mkv");
    provider_.add("b.mkv");
    // Clears the records of the row before; scan_.sink still points at this object.
    sink_ = ModeSink{};
    sink_.failOn = c.failOn;
    failAnalysis = c.failOn == "analysis";
    progress_.clear();
    requests_.clear();
    // Set anew for every row because it refers to that row's c.
    scan_.enrich = [&](const base::Context&, const std::string&) {
      return c.failOn == "enrich" ? base::errorf("enrich failed") : base::Error();
    };
    base::Error err = run(boardGames());
    EXPECT_EQ(err.message(), c.want);
    // No file is recorded when the file write itself fails, and one when a later step does.
    EXPECT_LE(sink_.files.size(), 1u);  // the second file is never reached
    EXPECT_THAT(progress_, IsEmpty());
  }
}

TEST_F(DeclarativeModeScan, CancellationEndsTheScan) {
  provider_.add("a.mkv");
  provider_.add("b.mkv");
  base::CancelableContext cc = base::WithCancel(bg());
  ctx_ = cc.ctx;
  // Cancels while the first file is being written, so at the latest the check ahead of the second
  // file ends the scan.
  sink_.onFile = cc.cancel;
  base::Error err = run(boardGames());
  EXPECT_TRUE(err.Is(base::kErrCanceled)) << err.message();
  EXPECT_EQ(sink_.files.size(), 1u);
  // A cancelled scan does not claim to be done.
  EXPECT_THAT(progress_, IsEmpty());
}

// --- a real catalogue through the scan writer ---

class DeclarativeModeCatalogue : public mode::testing::FolderScanFixture {};

TEST_F(DeclarativeModeCatalogue, TheSameNameFindsTheSameEntity) {
  writeFile("The.Matrix_1999.mkv");
  // Its separators and the case of its extension differ from the first file, but both names clean
  // to "The Matrix 1999". With the same type and name they have to meet in one entity.
  writeFile("Copies/The Matrix 1999.MKV");
  writeFile("notes.txt");
  auto mode = NewDeclarativeMode(testPlugin(), boardGames());
  ASSERT_FALSE(scan(*mode));
  auto ids = strings("SELECT id FROM entities WHERE type='boardgames.item'");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(sortName("boardgames.item", "The Matrix 1999"), "Matrix 1999, The");
  // Both files are linked to that one entity, and notes.txt has no link.
  EXPECT_THAT(links("boardgames.item"),
              ElementsAre("Copies/The Matrix 1999.MKV -> The Matrix 1999 []",
                          "The.Matrix_1999.mkv -> The Matrix 1999 []"));
  // Analysis is asked for by file, not by entity, hence two rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_queue WHERE mode_id='boardgames'"), 2);

  // Scanning the unchanged folder again has to find the same entity id, and add neither files nor
  // links.
  ASSERT_FALSE(scan(*mode));
  EXPECT_EQ(strings("SELECT id FROM entities WHERE type='boardgames.item'"), ids);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_entities"), 2);
}

}  // namespace declarative_mode_test
}  // namespace orvane::server::plugins
