/*
 * Checks the line format, appending, rotation and the fallback to the error stream, using real
 * files in a TempDir. A fixed time goes into every TrayLog, so whole files can be compared as text
 * and line lengths are known. Where the error stream matters, a temporary file stands in for it
 * and is read back.
 */
#include "tray/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tray/testutil.h"

namespace orvane::tray {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

std::tm logTestTime() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  // Months count from 0, so 11 is December.
  t.tm_mon = 11;
  t.tm_mday = 14;
  t.tm_hour = 9;
  t.tm_min = 30;
  t.tm_sec = 47;
  return t;
}

TEST(LogTest, LineFormat) {
  EXPECT_EQ(FormatLogLine(logTestTime(), "Orvane tray 1.0.0 starting"),
            "2026/12/14 09:30:47 Orvane tray 1.0.0 starting");
  std::tm early{};
  early.tm_year = 2027 - 1900;
  // The month may stay 0 for January, but days count from 1.
  early.tm_mday = 1;
  EXPECT_EQ(FormatLogLine(early, "x"), "2027/01/01 00:00:00 x");
}

TEST(LogTest, WritesTheStandardErrorAndAppendsToTheFile) {
  TempDir dir;
  // Neither folder exists yet; open has to create both.
  const std::string data = dir / "nested/Orvane";
  {
    std::FILE* err = std::tmpfile();
    TrayLog log(err, logTestTime);
    ASSERT_TRUE(log.open(data).ok());
    log.print("first");
    log.printer()("second\n");
    // C requires a repositioning call between writing and reading the same stream; this one also
    // returns to the start.
    std::rewind(err);
    char buf[256] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, err);
    EXPECT_EQ(std::string(buf, n), "2026/12/14 09:30:47 first\n2026/12/14 09:30:47 second\n");
    // The log is still alive here, but its destructor closes only its own file.
    std::fclose(err);
  }
  // A second log on the same folder must append to the two lines already there.
  TrayLog again(nullptr, logTestTime);
  ASSERT_TRUE(again.open(data).ok());
  again.print("third");
  again.close();
  EXPECT_EQ(testutil::ReadFile(data + "/orvane-tray.log"),
            "2026/12/14 09:30:47 first\n2026/12/14 09:30:47 second\n2026/12/14 09:30:47 third\n");
}

TEST(LogTest, RotatesToOneOlderFile) {
  TempDir dir;
  TrayLog log(nullptr, logTestTime);
  // Every line is 20 + 10 bytes; three fit in 100 bytes, the fourth rotates.
  ASSERT_TRUE(log.open(dir.path(), 100).ok());
  for (int i = 0; i < 7; i++) log.print("line-" + std::to_string(i) + "...");
  log.close();
  const std::string line = "2026/12/14 09:30:47 line-";
  EXPECT_EQ(testutil::ReadFile(dir / "orvane-tray.log"), line + "6...\n");
  EXPECT_EQ(testutil::ReadFile(dir / "orvane-tray.log.1"),
            line + "3...\n" + line + "4...\n" + line + "5...\n");
  EXPECT_FALSE(fs::exists(dir / "orvane-tray.log.2"));
}

TEST(LogTest, AnUnopenableFileLeavesTheStandardError) {
  TempDir dir;
  fs::create_directories(dir / "Orvane/orvane-tray.log");  // a folder in the file's place
  std::FILE* err = std::tmpfile();
  TrayLog log(err, logTestTime);
  // The folder Orvane exists, so creating it succeeds and opening the file is what fails.
  EXPECT_FALSE(log.open(dir / "Orvane").ok());
  log.print("still here");
  std::rewind(err);
  char buf[128] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, err);
  EXPECT_EQ(std::string(buf, n), "2026/12/14 09:30:47 still here\n");
  std::fclose(err);
}

}  // namespace
}  // namespace orvane::tray
