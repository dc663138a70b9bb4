/*
 * Exercises the handling of plug-in manifests from raw bytes down to the files they name:
 * decoding, writing, validation, path confinement, capped reads and the mode rules file. Checks on
 * values run in memory, while those built on ManifestFiles lay out a real folder tree, because
 * links and canonical paths need a disk. Validation cases start from validTheme and alter a fresh
 * copy, so an expected message follows from the alteration and the folder name. Errors are
 * compared whole where wording and order count, and by a fragment where the rest is detail.
 */
#include "server/plugins/manifest.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "server/access/confinement.h"
#include "server/testing/recorder.h"

namespace orvane::server::plugins {
namespace manifest_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Parent folders are made first because a file stream does not create them. The temporary stream
// is closed at the end of its statement, so the bytes are on disk before the next call reads them.
// An existing file is replaced.
void writeFile(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A manifest that passes validation in the folder "pack".
Manifest validTheme() {
  Manifest m;
  // Must equal the folder name the validation cases pass, or every one of them would also report
  // the folder mismatch.
  m.id = "pack";
  m.name = "Pack";
  m.version = "1.0";
  m.type = "theme";
  // The one entry a theme has to name; clearing it gives "theme requires entry.css".
  m.entry.css = "theme.css";
  return m;
}

// One leading character plus 1 to 63 more gives 2 to 64 in total. So "a" fails for want of a
// second character, 64 letters are 1 + 63 and pass, and 65 would need 64 followers. Dot, dash and
// underscore may follow but dot and dash may not lead, and nothing is trimmed: " ab" is refused.
TEST(ManifestIDRule, LengthsCaseAndCharacters) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"a", false},
      {"ab", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"Ab", false},
      {"aB", false},
      {"0.plug_in-x", true},
      {"-ab", false},
      {".ab", false},
      {" ab", false},
      {"ab/c", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(validID(c.id), c.valid);
  }
}

// The type passes through two steps: "  Widget " is trimmed and lower-cased to "widget", then
// replaced by its alias "ui". The unknown member is a list, to show that its kind does not matter
// either.
TEST(ManifestDecode, TrimsNormalisesAndReadsEveryMember) {
  auto m = decodeManifest(R"json({
    "id": " pack ", "name": "\tPack ", "version": " 2.1 ", "type": "  Widget ",
    "description": "d", "author": "a", "homepage": "h", "unknown": [1, 2],
    "permissions": ["network"], "enabledByDefault": true,
    "entry": {"js": "ui.js", "css": "ui.css", "assets": "img/", "rules": "r.json",
              "wasm": "m.wasm", "sidecar": "run"},
    "modes": [{"id": "comics", "name": "Comics", "extensions": [".cbz", "CBR"],
               "libraryTypes": [{"id": "comics", "name": "Comics"}],
               "entityTypes": [{"id": "comics.issue", "name": "Issue", "catalogRole": "work"}],
               "relationshipTypes": [{"id": "comics.in", "name": "in", "shared": true}],
               "nav": [{"id": "issues", "label": "Issues", "route": "/comics"}],
               "scanner": {"entityType": "comics.issue", "titlePattern": "(?P<t>.*)",
                           "attrs": {"series": "{{t}}"}}}]
  })json");
  // Fatal on purpose, since the lines below dereference the result.
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->id, "pack");
  EXPECT_EQ(m->name, "Pack");
  EXPECT_EQ(m->version, "2.1");
  EXPECT_EQ(m->type, "ui");
  EXPECT_TRUE(m->enabledByDefault);
  // Comparing the whole record also catches a value that landed in the wrong member. The
  // initialisers have to follow the declaration order of Entry.
  EXPECT_EQ(m->entry, (Entry{.rules = "r.json",
                             .wasm = "m.wasm",
                             .js = "ui.js",
                             .css = "ui.css",
                             .assets = "img/",
                             .sidecar = "run"}));
  ASSERT_EQ(m->modes.size(), 1u);
  const ModeDeclaration& d = m->modes[0];
  // Extensions come back as written: decoding neither adds the missing dot to "CBR" nor
  // lower-cases it.
  EXPECT_EQ(d.extensions, (std::vector<std::string>{".cbz", "CBR"}));
  ASSERT_EQ(d.entityTypes.size(), 1u);
  EXPECT_EQ(d.entityTypes[0].catalogRole, "work");
  ASSERT_EQ(d.relationshipTypes.size(), 1u);
  EXPECT_TRUE(d.relationshipTypes[0].shared);
  EXPECT_EQ(d.nav[0].route, "/comics");
  // The placeholder in the attribute stays plain text; decoding does not fill it in.
  EXPECT_EQ(d.scanner.attrs, (std::map<std::string, std::string>{{"series", "{{t}}"}}));

  // What is written reads back as the same record.
  auto back = decodeManifest(base::ToJSON(*m));
  ASSERT_TRUE(back) << back.error().message();
  // Equality holds because the first decoding already normalised the values: "ui" is written, not
  // "Widget", and normalising it again changes nothing.
  EXPECT_EQ(*back, *m);
}

// The wrong kind sits deeper from case to case: broken syntax, the root, a direct member, a member
// of entry, and a value in the attrs of a mode's scanner. The "json: " prefix has to survive from
// each depth.
TEST(ManifestDecode, RefusesWhatDoesNotDecode) {
  const char* cases[] = {
      "{not json",
      "[]",
      R"({"id": 7})",
      R"({"permissions": "network"})",
      R"({"entry": {"js": true}})",
      R"({"modes": [{"id": "m", "scanner": {"attrs": {"a": 1}}}]})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto m = decodeManifest(text);
    ASSERT_FALSE(m);
    EXPECT_THAT(m.error().message(), HasSubstr("json: "));
  }
}

// Whole-text comparison fixes the member order as well as which members are left out.
TEST(ManifestWrite, LeavesOutEmptyMembersButNotTheRequiredOnes) {
  Manifest m;
  EXPECT_EQ(base::ToJSON(m), R"({"id":"","name":"","version":"","type":"","entry":{}})");
  ModeDeclaration d{.id = "m", .name = "M"};
  EXPECT_EQ(base::ToJSON(d), R"({"id":"m","name":"M","scanner":{}})");
  // The folder is set here so that the exact comparison below proves it is not written out; the
  // empty error is likewise absent.
  Plugin p{.manifest = validTheme(), .dir = "/secret/where", .enabled = true, .error = ""};
  const std::string text = base::ToJSON(p);
  EXPECT_EQ(text, R"({"manifest":{"id":"pack","name":"Pack","version":"1.0","type":"theme",)"
                  R"("entry":{"css":"theme.css"}},"enabled":true})");
  p.error = "broken";
  // The closing brace in the expected fragment shows that error is the last member.
  EXPECT_THAT(base::ToJSON(p), HasSubstr(R"("enabled":true,"error":"broken"})"));
}

// An unknown name such as "gadget" passes through unchanged, which lets validation quote it in
// "unknown type".
TEST(ManifestType, TrimsLowerCasesAndReplacesAliases) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {" Widget ", "ui"}, {"SCRAPER", "provider"},          {"analyzer", "processor"},
      {"Theme", "theme"}, {"content-pack", "content-pack"}, {"gadget", "gadget"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeType(c.in), c.want) << c.in;
  EXPECT_TRUE(isClientType("content-pack"));
  EXPECT_FALSE(isClientType("mode"));
}

// Problems are collected rather than stopping at the first, and joined with "; " in a fixed order:
// folder, name, version, type, entry paths, permissions. A change in the order of the checks shows
// up here.
TEST(ManifestValidate, MessagesInOrder) {
  struct Case {
    const char* name;
    const char* folder;
    std::function<void(Manifest&)> change;
    const char* want;  // "" for valid
  };
  const std::string rule = std::string(kIDPattern);
  // The folder comparison respects case, so "pack" in "Pack" fails. The cases with a bad id rename
  // the folder too, to leave the pattern message alone in the answer. A missing type ends in a
  // blank because the empty name is quoted after "unknown type ".
  const Case cases[] = {
      {"valid", "pack", [](Manifest&) {}, ""},
      {"folder differs in case", "Pack", [](Manifest&) {}, "manifest id must match folder name"},
      {"one-character id", "p", [](Manifest& m) { m.id = "p"; },
       "id must match ^[a-z0-9][a-z0-9._-]{1,63}$"},
      {"upper-case id", "Pack", [](Manifest& m) { m.id = "Pack"; },
       "id must match ^[a-z0-9][a-z0-9._-]{1,63}$"},
      {"blank name and version", "pack",
       [](Manifest& m) {
         // A blank name counts as missing, just like the empty version.
         m.name = " ";
         m.version = "";
       },
       "name is required; version is required"},
      {"missing type", "pack", [](Manifest& m) { m.type = ""; }, "unknown type "},
      {"theme without css, permission with a capital", "pack",
       [](Manifest& m) {
         m.entry.css = "";
         // Permissions are trimmed before they are looked up, but their case is kept, so "Network"
         // is unknown.
         m.permissions = {"Network"};
       },
       "theme requires entry.css; unknown permission Network"},
      {"permissions trimmed", "pack",
       [](Manifest& m) {
         m.permissions = {" network ", "wasm"};
       },
       ""},
      {"mode without anything", "pack",
       [](Manifest& m) {
         m.type = "mode";
         // Drops the css entry inherited from validTheme, so that the mode really has nothing to
         // offer.
         m.entry = {};
       },
       "mode requires modes[], entry.rules, or entry.wasm"},
      {"mode with wasm only", "pack",
       [](Manifest& m) {
         m.type = "mode";
         m.entry = {.wasm = "m.wasm"};
       },
       ""},
      {"provider", "pack", [](Manifest& m) { m.type = "provider"; },
       "provider requires entry.rules or entry.wasm"},
      {"processor", "pack", [](Manifest& m) { m.type = "processor"; },
       "processor requires entry.wasm or entry.sidecar"},
      {"ui", "pack", [](Manifest& m) { m.type = "ui"; }, "ui requires entry.js"},
      {"visualizer", "pack", [](Manifest& m) { m.type = "visualizer"; },
       "visualizer requires entry.js"},
      {"content-pack", "pack", [](Manifest& m) { m.type = "content-pack"; },
       "content-pack requires entry.assets"},
      {"entry paths in entry order", "pack",
       [](Manifest& m) {
         // Set in a different order from the one reported: messages follow the order of Entry
         // (rules, js, sidecar), not that of assignment. The blank js path is not treated as
         // absent; it is checked and quoted as it stands, hence the two blanks before the
         // semicolon.
         m.entry.sidecar = "/bin/sh";
         m.entry.rules = "../rules.json";
         m.entry.js = " ";
       },
       "entry path is not confined: ../rules.json; entry path is not confined:  ; "
       "entry path is not confined: /bin/sh"},
      {"mode declarations with their index", "pack",
       [](Manifest& m) {
         // Indexes count from zero and the good first declaration still uses one, so the faulty
         // ones are 1 and 2. An empty id gets "is required" instead of the pattern message.
         m.modes = {
             {.id = "good", .name = "Good"}, {.id = "", .name = ""}, {.id = " ab", .name = "X"}};
       },
       "modes[1].id is required; modes[1].name is required; "
       "modes[2].id must match ^[a-z0-9][a-z0-9._-]{1,63}$"},
      {"everything at once", "other",
       [](Manifest& m) {
         m.name = "";
         // An unknown type has no entry requirement, so only the path check speaks about the
         // entry.
         m.type = "ufo";
         m.entry.css = "..";
         m.permissions = {"root"};
       },
       "manifest id must match folder name; name is required; unknown type ufo; "
       "entry path is not confined: ..; unknown permission root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manifest for each case keeps one case's changes out of the next.
    Manifest m = validTheme();
    c.change(m);
    base::Error err = ValidateManifest(c.folder, m);
    EXPECT_EQ(err ? err.message() : "", c.want);
  }
}

// The result is worked out from the text alone; none of these files exists. Blanks are trimmed,
// backslashes become slashes, then "." and ".." are resolved: "a/../b" gives "b", while
// "a/../../x" would leave "../x" and is refused. Only a whole component ".." climbs, so "..a" is
// an ordinary name. A path that comes down to the folder itself, such as "a/..", is refused too.
TEST(ManifestPaths, CleanRelPath) {
  const struct {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"entry.js", "entry.js"},
      {"  img/a.png ", "img/a.png"},
      {"img/", "img"},
      {"img\\sub\\a.png", "img/sub/a.png"},
      {"a/../b", "b"},
      {"./a//b/.", "a/b"},
      {"..a", "..a"},
      {"..", std::nullopt},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"..\\x", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\etc\\passwd", std::nullopt},
      {".", std::nullopt},
      {"a/..", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanRelPath(c.in), c.want);
  }
}

// The paths are initialised from tmp_, so tmp_ has to stay declared before them.
class ManifestFiles : public ::testing::Test {
 protected:
  // Expected paths need this because the temporary folder may itself be reached through a link. It
  // throws for a path that does not exist.
  fs::path real(const fs::path& p) { return fs::canonical(p); }
  testing::TempDir tmp_;
  fs::path plugin_ = tmp_.path() / "pack";
  // A sibling of the plug-in folder, which makes it "../outside.txt" from inside.
  fs::path outside_ = tmp_.path() / "outside.txt";
};

TEST_F(ManifestFiles, ConfinedPathResolvesInsideAndRefusesTheRest) {
  writeFile(plugin_ / "img/a.png", "png");
  writeFile(outside_, "secret");
  fs::create_symlink(outside_, plugin_ / "img/out.png");
  fs::create_symlink(plugin_ / "img/a.png", plugin_ / "alias.png");
  fs::create_directories(plugin_ / "sub");
  // Leads back above the plug-in folder, so "sub/up/outside.txt" leaves it without containing any
  // "..". Checking the text would accept that path; only resolving the links refuses it.
  fs::create_directory_symlink(tmp_.path(), plugin_ / "sub/up");

  EXPECT_EQ(confinedPath(plugin_.string(), "img/a.png"), real(plugin_ / "img/a.png").string());
  // A folder is accepted as well as a file.
  EXPECT_EQ(confinedPath(plugin_.string(), "img"), real(plugin_ / "img").string());
  // A link that stays inside resolves to its target.
  EXPECT_EQ(confinedPath(plugin_.string(), "alias.png"), real(plugin_ / "img/a.png").string());
  EXPECT_EQ(confinedPath(plugin_.string(), "img/out.png"), std::nullopt);
  EXPECT_EQ(confinedPath(plugin_.string(), "sub/up/outside.txt"), std::nullopt);
  // A missing file gives the same empty answer as an escape, so callers cannot tell the two apart.
  EXPECT_EQ(confinedPath(plugin_.string(), "img/missing.png"), std::nullopt);
  EXPECT_EQ(confinedPath((tmp_.path() / "nowhere").string(), "a"), std::nullopt);

  // The root itself may be reached through a link.
  fs::create_directory_symlink(plugin_, tmp_.path() / "linked");
  // The answer is spelled with the real root, not with the link it was asked through.
  EXPECT_EQ(confinedPath((tmp_.path() / "linked").string(), "img/a.png"),
            real(plugin_ / "img/a.png").string());
}

TEST_F(ManifestFiles, ReadSmallFileCapsAndCatchesASwappedLink) {
  // The cap is inclusive: a file of exactly that many bytes is read whole, and one byte more is
  // refused rather than cut short.
  writeFile(plugin_ / "exact.json", std::string(kMaxRulesFileBytes, 'x'));
  writeFile(plugin_ / "over.json", std::string(kMaxRulesFileBytes + 1, 'x'));
  auto exact = readSmallFile(real(plugin_ / "exact.json").string(), kMaxRulesFileBytes);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), static_cast<std::size_t>(kMaxRulesFileBytes));
  auto over = readSmallFile(real(plugin_ / "over.json").string(), kMaxRulesFileBytes);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "file too large");

  // Only the folder is made canonical, since doing so with the missing file would throw before the
  // call under test.
  auto missing = readSmallFile((real(plugin_) / "missing.json").string(), 10);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("no such file"));

  // Resolved first, then replaced by a link to a file outside.
  const std::string resolved = real(plugin_ / "exact.json").string();
  // The order matters: the path is resolved while it names a regular file, and the link takes its
  // place afterwards. An earlier confinement check therefore cannot notice, and the read itself
  // has to refuse the link.
  writeFile(outside_, "secret");
  fs::remove(plugin_ / "exact.json");
  fs::create_symlink(outside_, plugin_ / "exact.json");
  auto swapped = readSmallFile(resolved, kMaxRulesFileBytes);
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(base::Is(swapped.error(), access::kErrOutsideRoots));
}

// Both forms of the file are covered, an object with "modes" and a bare list. They differ when
// empty: "[]" is a valid answer with no modes, whereas an object needs at least one.
TEST_F(ManifestFiles, LoadModeRules) {
  const std::string decl = R"({"id": "comics", "name": "Comics"})";
  // Holds a valid list, so following the link by mistake would succeed and fail the case, not hide
  // behind a decoding error.
  writeFile(outside_, "[" + decl + "]");
  struct Case {
    const char* name;
    const char* path;
    std::string content;  // written at plugin_/rules.json unless empty
    std::vector<std::string> wantIDs;
    const char* wantErr;  // a part of the error, or "" for success
  };
  // The oversized case is valid JSON, two brackets around as many blanks as the cap allows, so it
  // is two bytes over and only its size can refuse it. A missing file reports the same message as
  // a link leading out.
  const Case cases[] = {
      {"object with modes", "rules.json", R"({"modes": [)" + decl + "]}", {"comics"}, ""},
      {"bare list",
       "rules.json",
       "[" + decl + R"(, {"id": "manga", "name": "Manga"}])",
       {"comics", "manga"},
       ""},
      {"bare empty list", "rules.json", "[]", {}, ""},
      {"object with empty modes", "rules.json", R"({"modes": []})", {}, "not a list"},
      {"object without modes", "rules.json", R"({"other": 1})", {}, "not a list"},
      {"not json", "rules.json", "{", {}, "json: "},
      {"declaration of the wrong kind", "rules.json", R"([{"id": 5}])", {}, "id"},
      {"climbs out", "../outside.txt", "", {}, "unconfined rules path"},
      {"absolute", "/etc/passwd", "", {}, "unconfined rules path"},
      {"link out", "link.json", "", {}, "rules path escapes plugin directory"},
      {"missing", "nothing.json", "", {}, "rules path escapes plugin directory"},
      {"too large",
       "rules.json",
       "[" + std::string(kMaxRulesFileBytes, ' ') + "]",
       {},
       "file too large"},
  };
  // Needed before the link is made, because creating a link does not create its folder.
  fs::create_directories(plugin_);
  fs::create_symlink(outside_, plugin_ / "link.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases without content leave the previous rules.json in place; they ask for other paths and
    // do not see it.
    if (!c.content.empty()) writeFile(plugin_ / "rules.json", c.content);
    auto got = loadModeRules(plugin_.string(), c.path);
    if (*c.wantErr == '\0') {
      ASSERT_TRUE(got) << got.error().message();
      std::vector<std::string> ids;
      for (const auto& d : *got) ids.push_back(d.id);
      EXPECT_EQ(ids, c.wantIDs);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr(c.wantErr));
    }
  }
}

// Unlike ValidateManifest, this check reports one problem only. Within a declaration the id is
// tested before the name: the entry "Up" with an empty name gets the id message. In the third case
// the nameless first entry hides the bad id "X" after it.
TEST(ManifestRules, DeclarationTestsStopAtTheFirstFailure) {
  const std::string idMsg = "mode rules: mode id must match " + std::string(kIDPattern);
  const struct {
    const char* name;
    std::vector<ModeDeclaration> decls;
    std::string want;
  } cases[] = {
      {"all pass", {{.id = "ab", .name = "A"}, {.id = "cd", .name = "C"}}, ""},
      {"none", {}, ""},
      {"first lacks a name",
       {{.id = "ab", .name = " "}, {.id = "X", .name = ""}},
       "mode rules: mode name is required"},
      {"blank id", {{.id = "  ", .name = "A"}}, idMsg},
      {"id with a blank", {{.id = " ab", .name = "A"}}, idMsg},
      {"second bad id", {{.id = "ab", .name = "A"}, {.id = "Up", .name = ""}}, idMsg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkRulesDeclarations(c.decls), c.want);
  }
}

// The value picked is returned trimmed: " b " gives "b". For permissions the declared text is
// trimmed but its case is kept, so "Exec" does not grant "exec".
TEST(ManifestHelpers, FirstNonEmptyAndPermissions) {
  EXPECT_EQ(firstNonEmpty({"", "  ", " b ", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({" ", ""}), "");
  Manifest m;
  m.permissions = {" network ", "Exec"};
  EXPECT_TRUE(hasPermission(m, "network"));
  EXPECT_FALSE(hasPermission(m, "exec"));
}

}  // namespace manifest_test
}  // namespace orvane::server::plugins
