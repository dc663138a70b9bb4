/*
 * Checks archives from WriteZipArchive in three ways: what independent readers list and extract,
 * whether equal input gives equal bytes, and what a bound on the buffer does. Each test builds its
 * own Sample, whose members cover short text, no bytes at all and data larger than one write
 * slice. The bound test first builds an unbounded archive and takes its limits from that size, so
 * it relies on the output being repeatable.
 */
#include "supportdiag/zip_writer.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "supportdiag/zip_test_support.h"

namespace orvane::supportdiag {
namespace zip_writer_test {

// Bytes that Deflate cannot shrink, the same on every run.
std::string noise(std::size_t n, uint32_t seed) {
  // The C++ standard fixes the output of mt19937 for a given seed; a library distribution on top
  // would not carry that guarantee.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

struct Sample {
  std::string text = "line one\nline two\n";
  // Larger than one write slice, so the member goes in several writes.
  std::string big = noise((3 << 20) + 17, 7);
  // The members only view text and big, so the Sample must outlive the vector and each archive
  // call that uses it.
  std::vector<ZipMember> members() const {
    // Not in name order: the writer keeps the order it is given.
    return {{"z-last.txt", text}, {"empty", ""}, {"big.bin", big}};
  }
};

TEST(WriteZipArchiveTest, StandardReadersSeeTheMembersInOrderWithFixedStamps) {
  Sample s;
  auto zip = WriteZipArchive(s.members());
  ASSERT_TRUE(zip) << zip.error().message();
  ziptest::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto path = dir.path() / "sample.zip";
  ziptest::writeFile(path, *zip);

  auto listed = ziptest::listWithPython(path);
  ASSERT_EQ(listed.status, 0) << listed.output;
  EXPECT_EQ(listed.output,
            "z-last.txt mode=100600 date=1980-01-01 00:00:00 method=8 system=3\n"
            "empty mode=100600 date=1980-01-01 00:00:00 method=8 system=3\n"
            "big.bin mode=100600 date=1980-01-01 00:00:00 method=8 system=3\n");
  auto tested = ziptest::runCommand("python3 -m zipfile -t " + path.string());
  EXPECT_EQ(tested.status, 0) << tested.output;

  for (const ZipMember& m : s.members()) {
    SCOPED_TRACE(m.name);
    auto got = ziptest::readWithSelfUpdate(path, m.name, dir.path());
    ASSERT_TRUE(got) << got.error().message();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of raw bytes; the
    // sizes are shown instead.
    EXPECT_TRUE(*got == m.data) << "sizes " << got->size() << " and " << m.data.size();
  }

  // Extraction by a standard tool gives the owner-only mode too.
  auto ex = ziptest::runCommand("cd " + dir.path().string() + " && unzip -q sample.zip -d out");
  ASSERT_EQ(ex.status, 0) << ex.output;
  auto perms = std::filesystem::status(dir.path() / "out" / "z-last.txt").permissions();
  EXPECT_EQ(perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(WriteZipArchiveTest, EqualMembersGiveEqualBytes) {
  Sample s;
  auto a = WriteZipArchive(s.members());
  auto b = WriteZipArchive(s.members());
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(*a == *b);
  auto none = WriteZipArchive({});
  ASSERT_TRUE(none) << none.error().message();
  // An archive of no members is its end-of-central-directory record alone.
  EXPECT_EQ(none->size(), 22u);
}

TEST(WriteZipArchiveTest, AFailedWriteGivesTheFailureAndNoBytes) {
  Sample s;
  auto full = WriteZipArchive(s.members());
  ASSERT_TRUE(full);
  const std::size_t size = full->size();
  struct Case {
    std::string name;
    std::vector<ZipMember> members;
    std::size_t maxBytes;
    std::string want;  // "" for success
  };
  // At 1 << 20 bytes the two small members fit and big.bin, still about 3 MiB after Deflate,
  // overruns the bound. With size - 1 each member fits and only the end of what zipClose writes
  // does not.
  const std::vector<Case> cases = {
      {"full while compressing", s.members(), 1 << 20, "zip: write big.bin: write error"},
      {"no room for the central directory", s.members(), size - 1,
       "zip: close archive: write error"},
      {"exactly enough room", s.members(), size, ""},
      {"a member without a name", {{"", s.text}}, size, "zip: add \"\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = WriteZipArchive(c.members, c.maxBytes);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(*got == *full);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message().substr(0, c.want.size()), c.want);
  }
}

}  // namespace zip_writer_test
}  // namespace orvane::supportdiag
