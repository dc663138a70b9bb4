// Texts the Win32 layer hands to Windows calls, kept free of <windows.h> so
// that they build and are tested on Linux too: UTF-16 without NULs, the
// command line of a new process (quoted the way
// CommandLineToArgvW and the C runtime split it again) and the UTF-16
// environment block of CreateProcessW.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tray/error.h"

namespace orvane::tray::win32 {

// UTF-8 to UTF-16 (malformed UTF-8 becomes U+FFFD). A NUL character gives
// the error "invalid argument": no Windows call could take such a text.
Result<std::u16string> Utf16ForWindows(std::string_view text);

// One argument quoted so that CommandLineToArgvW gives it back unchanged:
// left bare when it holds no blank, tab, line feed, vertical tab or double
// quote and is not empty; otherwise enclosed in double quotes, each double
// quote preceded by a backslash and the backslashes in front of a double
// quote (or of the closing one) doubled.
std::string QuoteArgument(std::string_view arg);

// The whole command line: the program (enclosed in double quotes when it
// holds a blank or a tab or is empty; a path cannot hold a double quote,
// which gives the error "invalid program path %q"), then each argument
// quoted, separated by single blanks.
Result<std::string> CommandLine(std::string_view program, const std::vector<std::string>& args);

// The environment block of CreateProcessW with CREATE_UNICODE_ENVIRONMENT:
// every "NAME=value" entry followed by a NUL, then one more NUL (so an empty
// environment is two NULs). An entry holding a NUL gives "invalid argument".
Result<std::u16string> EnvironmentBlock(const std::vector<std::string>& env);

// The entries of a block as GetEnvironmentStringsW returns it (entries ended
// by NUL, the block by an empty entry), as UTF-8.
std::vector<std::string> EnvironmentFromBlock(const char16_t* block);

// The value of name in env ("NAME=value" entries, names compared without
// regard to ASCII letter case; Windows' hidden "=C:=C:\" entries have no
// name); empty when missing.
std::string EnvironmentValue(const std::vector<std::string>& env, std::string_view name);

// The text of a Windows error code when the system has none: Go's wording,
// "winapi error #<code>".
std::string UnknownWindowsError(unsigned long code);

// A system message with its trailing line breaks removed.
std::string TrimMessage(std::string text);

}  // namespace orvane::tray::win32
