/*
 * Compares the menu's state line, the tooltip, the Run value and the web address with literal
 * texts. The functions are called directly with plain values, so neither a window nor the registry
 * is needed.
 */
#include "tray/menu.h"

#include <gtest/gtest.h>

#include "tray/supervisor.h"
#include "tray/text.h"

namespace orvane::tray {
namespace {

TEST(MenuTest, StateLines) {
  // A message of blanks counts as none, so no dash follows "failed"; a state name outside the
  // known ones reads "unknown".
  struct Case {
    State state;
    const char* want;
  } cases[] = {
      {{"running", 41234, ""}, "State: running on 127.0.0.1:41234"},
      {{"stopped", 0, ""}, "State: stopped"},
      {{"starting", 0, ""}, "State: starting"},
      {{"failed", 0, "free port: listen tcp: boom"}, "State: failed - free port: listen tcp: boom"},
      {{"failed", 0, ""}, "State: failed"},
      {{"failed", 0, "  "}, "State: failed"},
      {{"paused", 0, ""}, "State: unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.state.MenuText(), c.want);
  }
}

TEST(MenuTest, TooltipKeepsTheFirst127Units) {
  std::string longMessage = "State: failed - " + std::string(200, 'x');
  std::u16string tip = TooltipText(longMessage);
  ASSERT_EQ(tip.size(), 127u);
  // The text is ASCII, where one byte is one UTF-16 unit, so cutting 127 bytes off the front gives
  // the same result.
  EXPECT_EQ(tip, Utf16FromUtf8(longMessage.substr(0, 127)));
  EXPECT_EQ(TooltipText("State: stopped"), u"State: stopped");
  // A character outside the first plane is never cut in half.
  std::string emoji = std::string(126, 'a') + "\xf0\x9f\x8e\xb5";
  // The emoji takes units 127 and 128; keeping 127 would split it, so 126 units remain.
  std::u16string cut = TooltipText(emoji);
  EXPECT_EQ(cut, std::u16string(126, u'a'));
}

TEST(MenuTest, RunValueQuotesThePath) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"C:\\Program Files\\Orvane\\orvane-tray.exe",
       "\"C:\\Program Files\\Orvane\\orvane-tray.exe\""},
      {"C:\\odd\"name\\orvane-tray.exe", "\"C:\\odd\\\"name\\orvane-tray.exe\""},
      {"", "\"\""},
  };
  // The empty path still yields the pair of quotes, and a quote inside a path gains a backslash.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(RunValueFor(c.path), c.want);
  }
}

TEST(MenuTest, RunValueComparisonIgnoresCaseAndSurroundingBlanks) {
  // Unquoted, as RunValueMatches adds the quotes itself before it compares.
  const char* exe = "C:\\Users\\Ann\\AppData\\Local\\Orvane\\orvane-tray.exe";
  struct Case {
    const char* stored;
    bool want;
  } cases[] = {
      {"\"C:\\Users\\Ann\\AppData\\Local\\Orvane\\orvane-tray.exe\"", true},
      {"  \"c:\\users\\ann\\appdata\\local\\orvane\\ORVANE-TRAY.EXE\"\r\n", true},
      {"C:\\Users\\Ann\\AppData\\Local\\Orvane\\orvane-tray.exe", false},  // unquoted
      {"\"C:\\Users\\Ann\\Desktop\\orvane-tray.exe\"", false},             // moved
      {"", false},
  };
  // The second case differs in letter case and has blanks before and a line ending after, all of
  // which must be ignored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(RunValueMatches(c.stored, exe), c.want);
  }
}

TEST(MenuTest, WebAddress) { EXPECT_EQ(WebAddress(41234), "http://127.0.0.1:41234/"); }

}  // namespace
}  // namespace orvane::tray
