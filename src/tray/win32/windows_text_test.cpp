#include "tray/win32/windows_text.h"

#include <gtest/gtest.h>

namespace orvane::tray::win32 {
namespace windows_text_test {

// Splits the arguments of a command line (after the program name) by the
// documented rules of CommandLineToArgvW and the C runtime: blanks and tabs
// separate outside quotes; 2n backslashes before a quote give n backslashes
// and the quote opens or closes; 2n+1 give n backslashes and a literal
// quote; other backslashes are literal; "" inside quotes is a literal quote.
std::vector<std::string> splitArguments(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
        continue;
      }
      arg.append(backslashes, '\\');
      if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
    }
    args.push_back(arg);
  }
  return args;
}

TEST(WindowsTextTest, QuoteArgumentForms) {
  struct Case {
    const char* arg;
    const char* want;
  } cases[] = {
      {"-addr", "-addr"},
      {"127.0.0.1:5000", "127.0.0.1:5000"},
      {"C:\\Users\\me\\AppData\\Local\\Orvane\\library.db",
       "C:\\Users\\me\\AppData\\Local\\Orvane\\library.db"},
      {"", "\"\""},
      {"C:\\Program Files\\Orvane\\plugins", "\"C:\\Program Files\\Orvane\\plugins\""},
      {"trailing\\ space\\", "\"trailing\\ space\\\\\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"tab\there", "\"tab\there\""},
      {"line\nfeed", "\"line\nfeed\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(QuoteArgument(c.arg), c.want);
  }
}

// Whatever an argument holds, the child's parser gives it back unchanged.
TEST(WindowsTextTest, QuotedArgumentsSplitBackUnchanged) {
  const std::vector<std::string> args = {
      "-plugins", "C:\\Data Dir\\plugins\\",
      "",         "\\\\server\\share\\",
      "\"",       "\\\"",
      "\\\\\"",   "a b\\\\",
      "x\"\"y",   " ",
      "\\",       "é ü 😀",
  };
  Result<std::string> line = CommandLine("C:\\Program Files\\Orvane\\orvaned.exe", args);
  ASSERT_TRUE(line.ok());
  const std::string prefix = "\"C:\\Program Files\\Orvane\\orvaned.exe\" ";
  ASSERT_EQ(line->substr(0, prefix.size()), prefix);
  EXPECT_EQ(splitArguments(line->substr(prefix.size())), args);
}

TEST(WindowsTextTest, CommandLineProgram) {
  struct Case {
    const char* program;
    const char* want;
  } cases[] = {
      {"C:\\Orvane\\orvaned.exe", "C:\\Orvane\\orvaned.exe -version"},
      {"C:\\My Apps\\orvaned.exe", "\"C:\\My Apps\\orvaned.exe\" -version"},
      // Backslashes in the program name are literal, even before the
      // closing quote.
      {"C:\\My Apps\\", "\"C:\\My Apps\\\" -version"},
      {"", "\"\" -version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Result<std::string> line = CommandLine(c.program, {"-version"});
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(*line, c.want);
  }
  Result<std::string> bad = CommandLine("C:\\a\"b.exe", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid program path \"C:\\\\a\\\"b.exe\"");
}

TEST(WindowsTextTest, EnvironmentBlockLayout) {
  Result<std::u16string> block = EnvironmentBlock({"PATH=C:\\Windows", "QUORVEX_HEALTH_NONCE=ab"});
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(*block, std::u16string(u"PATH=C:\\Windows\0QUORVEX_HEALTH_NONCE=ab\0\0", 41));

  // An empty environment still needs its two terminating NULs.
  Result<std::u16string> empty = EnvironmentBlock({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, std::u16string(u"\0\0", 2));

  Result<std::u16string> withNul = EnvironmentBlock({std::string("A=b\0c", 5)});
  ASSERT_FALSE(withNul.ok());
  EXPECT_EQ(withNul.error().message(), "invalid argument");
}

TEST(WindowsTextTest, EnvironmentRoundTrip) {
  const std::vector<std::string> env = {"=C:=C:\\Users", "USERPROFILE=C:\\Users\\Zoë", "EMOJI=😀",
                                        "EMPTY="};
  Result<std::u16string> block = EnvironmentBlock(env);
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(EnvironmentFromBlock(block->c_str()), env);
  EXPECT_TRUE(EnvironmentFromBlock(u"").empty());
  EXPECT_TRUE(EnvironmentFromBlock(nullptr).empty());
}

TEST(WindowsTextTest, EnvironmentValueIgnoresCaseAndHiddenEntries) {
  const std::vector<std::string> env = {"=C:=C:\\x", "LocalAppData=C:\\Users\\me\\Local",
                                        "LOCALAPPDATAX=no", "APPDATA="};
  EXPECT_EQ(EnvironmentValue(env, "LOCALAPPDATA"), "C:\\Users\\me\\Local");
  EXPECT_EQ(EnvironmentValue(env, "APPDATA"), "");
  EXPECT_EQ(EnvironmentValue(env, "C:"), "");
  EXPECT_EQ(EnvironmentValue(env, ""), "");
}

TEST(WindowsTextTest, WindowsTextsRefuseNul) {
  Result<std::u16string> wide = Utf16ForWindows("C:\\Zoë\\😀.exe");
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(*wide, u"C:\\Zoë\\😀.exe");
  Result<std::u16string> nul = Utf16ForWindows(std::string("a\0b", 3));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message(), "invalid argument");
}

TEST(WindowsTextTest, ErrorTexts) {
  EXPECT_EQ(UnknownWindowsError(1234), "winapi error #1234");
  EXPECT_EQ(TrimMessage("Access is denied.\r\n"), "Access is denied.");
  EXPECT_EQ(TrimMessage("\r\n"), "");
}

}  // namespace windows_text_test
}  // namespace orvane::tray::win32
