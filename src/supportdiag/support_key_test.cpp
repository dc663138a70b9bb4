/*
 * Checks the key functions with tables of input and expected key, plus loops over the header's own
 * lists so that new entries are covered without a new case. The tables mix accepted texts with
 * near misses, such as wrong case, a space or one character too many, because a key function must
 * fail towards its fallback word.
 */
#include "supportdiag/support_key.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace orvane::supportdiag {
namespace support_key_test {

// The length cases sit on the limit: one first character and 63 more make 64 and pass, while 65
// become "other". The cases starting with "9" show that "-" may fill the rest of a key, though
// "-flag" shows it cannot start one.
TEST(SupportKeyTest, Pattern) {
  const std::string permitted = "a0._+:-";
  struct Case {
    std::string text, key;
  } cases[] = {
      {"", "other"},
      {"   ", "other"},
      {"1.2.3", "1.2.3"},
      {" 1.2.3\n", "1.2.3"},
      {"1.2.3 (dev)", "other"},
      {"V1.2", "other"},
      {"wal", "wal"},
      {"gcc-12.2.0", "gcc-12.2.0"},
      {"x86_64+avx:2", "x86_64+avx:2"},
      {".hidden", "other"},
      {"-flag", "other"},
      {"_x", "other"},
      {"a/b", "other"},
      {"a b", "other"},
      {"caf\xc3\xa9", "other"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), "other"},
      {"9" + std::string(63, '-'), "9" + std::string(63, '-')},
      {"9" + std::string(64, '-'), "other"},
      {"line\nbreak", "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(supportKey(c.text), c.key) << "'" << c.text << "'";
}

// Each text runs through all four functions, since the same word may be known to one and not to
// another: "error" is both a status and a severity, yet as a mode id it is just "plugin".
TEST(SupportKeyTest, ModesTypesStatusesAndSeveritiesOnlyFromKnownLists) {
  for (std::string_view mode : kSupportBuiltInModes) {
    EXPECT_EQ(supportModeKey(mode), mode);
    EXPECT_EQ(supportLibraryTypeKey(mode), mode);
  }
  struct Case {
    std::string text, mode, type, status, severity;
  } cases[] = {
      {"", "other", "other", "other", "other"},
      {"myplugin", "plugin", "other", "other", "other"},
      {"Secret Words", "plugin", "other", "other", "other"},
      {"Music", "plugin", "other", "other", "other"},
      {" tv ", "tv", "tv", "other", "other"},
      {"failed", "plugin", "other", "failed", "other"},
      {"pending", "plugin", "other", "pending", "other"},
      {"partial", "plugin", "other", "partial", "other"},
      {"warning", "plugin", "other", "other", "warning"},
      {"info", "plugin", "other", "other", "info"},
      {"error", "plugin", "other", "error", "error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(supportModeKey(c.text), c.mode) << c.text;
    EXPECT_EQ(supportLibraryTypeKey(c.text), c.type) << c.text;
    EXPECT_EQ(supportStatusKey(c.text), c.status) << c.text;
    EXPECT_EQ(supportSeverityKey(c.text), c.severity) << c.text;
  }
}

// "secretword" is a well-formed key and still gives "other", so the set decides, not the pattern
// alone.
TEST(SupportKeyTest, ExtensionsOnlyWhenRecognized) {
  const std::set<std::string> recognized = {"flac", "mkv"};
  struct Case {
    std::string text, key;
  } cases[] = {
      {"flac", "flac"}, {" mkv ", "mkv"}, {"secretword", "other"}, {"", "other"}, {"FLAC", "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(supportExtensionKey(c.text, recognized), c.key) << c.text;
}

TEST(SupportKeyTest, FindingCodesFromTheIndex) {
  for (const FindingCode& c : kFindingCodes) {
    EXPECT_EQ(supportFindingCodeKey(c.code), c.code);
    // The lookup compares the text after supportKey, so an indexed code that broke the pattern
    // could never be found. This line tells that cause apart from a failed lookup.
    EXPECT_EQ(supportKey(c.code), c.code) << "the index holds a code that is no key";
  }
  struct Case {
    std::string code, key;
  } cases[] = {
      {"scan.state.running", "scan.state.running"},
      {"scan.state.failed", "scan.state.failed"},
      {"scan.state.mysecret", "other"},
      {"integrity.orphan_files", "integrity.orphan_files"},
      {"assignment.unassigned_files", "assignment.unassigned_files"},
      {"integrity.", "other"},
      {"library.secret_name", "other"},
      {"Library.Folder_Unreachable", "other"},
      {"", "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(supportFindingCodeKey(c.code), c.key) << c.code;
}

}  // namespace support_key_test
}  // namespace orvane::supportdiag
