#include "tray/win32/windows_text.h"

#include "tray/text.h"

namespace orvane::tray::win32 {

Result<std::u16string> Utf16ForWindows(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return Error::New("invalid argument");
  return Utf16FromUtf8(text);
}

std::string QuoteArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are halved when read back, and one more
      // makes the quote literal.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // The closing quote must not be escaped by trailing backslashes.
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

Result<std::string> CommandLine(std::string_view program, const std::vector<std::string>& args) {
  // The program name is split by quotes alone (backslashes are literal
  // there), so it is either bare or wholly enclosed.
  if (program.find('"') != std::string_view::npos) {
    return Error::New("invalid program path " + Quote(program));
  }
  std::string line;
  if (program.empty() || program.find_first_of(" \t") != std::string_view::npos) {
    line.reserve(program.size() + 2);
    line += '"';
    line += program;
    line += '"';
  } else {
    line = std::string(program);
  }
  for (const std::string& arg : args) {
    line += ' ';
    line += QuoteArgument(arg);
  }
  return line;
}

Result<std::u16string> EnvironmentBlock(const std::vector<std::string>& env) {
  std::u16string block;
  for (const std::string& entry : env) {
    Result<std::u16string> wide = Utf16ForWindows(entry);
    if (!wide) return wide.error();
    block += *wide;
    block += u'\0';
  }
  if (block.empty()) block += u'\0';
  block += u'\0';
  return block;
}

std::vector<std::string> EnvironmentFromBlock(const char16_t* block) {
  std::vector<std::string> env;
  if (block == nullptr) return env;
  while (*block != 0) {
    std::u16string_view entry(block);
    env.push_back(Utf8FromUtf16(entry));
    block += entry.size() + 1;
  }
  return env;
}

std::string EnvironmentValue(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env) {
    const size_t eq = entry.find('=', 1);
    if (eq == std::string::npos) continue;
    if (EqualFoldASCII(std::string_view(entry).substr(0, eq), name)) return entry.substr(eq + 1);
  }
  return {};
}

std::string UnknownWindowsError(unsigned long code) {
  return "winapi error #" + std::to_string(code);
}

std::string TrimMessage(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace orvane::tray::win32
