// Path and name helpers shared by the folder modes.
#include "mode/scanframe/paths.h"

#include <re2/re2.h>

#include <cstdlib>

#include "base/text.h"

namespace orvane::mode::scanframe {

// The loop copies each piece out of a view into the local copy s, so the result doesn't depend on
// the caller's buffer.
std::vector<std::string> SplitSegs(std::string_view path) {
  std::string s(path);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  const std::string_view t = base::TrimSlashes(s);
  std::vector<std::string> out;
  // Without this exit the loop would add one empty segment for "" or "///".
  if (t.empty()) return out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = t.find('/', start);
    if (slash == std::string_view::npos) {
      out.emplace_back(t.substr(start));
      break;
    }
    out.emplace_back(t.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string JoinFields(std::string_view s) {
  std::string out;
  for (std::string_view f : base::Fields(s)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

std::string CleanTitle(std::string_view text, std::string_view edgeChars) {
  std::string s(text);
  for (char& c : s) {
    if (c == '_') c = ' ';
  }
  // This runs after the underscore pass, so "_The.Road_" already has spaces and keeps its dot,
  // while "The.Long.Road." is split at its dots.
  if (s.find(' ') == std::string::npos && s.find('.') != std::string::npos) {
    for (char& c : s) {
      if (c == '.') c = ' ';
    }
  }
  std::string_view t = s;
  auto edge = [edgeChars](char c) { return edgeChars.find(c) != std::string_view::npos; };
  while (!t.empty() && edge(t.front())) t.remove_prefix(1);
  while (!t.empty() && edge(t.back())) t.remove_suffix(1);
  return JoinFields(t);
}

std::string StripBracketTags(std::string s) {
  // Neither pattern nests, and an unclosed bracket stays: "[a [b] c]" loses "[a [b]" and keeps "
  // c]".
  static const RE2 kTags(R"(\[[^\]]*\]|\{[^}]*\})");
  // A space rather than nothing keeps neighbours apart: "A[x]B" becomes "A B".
  RE2::GlobalReplace(&s, kTags, " ");
  return s;
}

int64_t LastParenYear(std::string_view text, int64_t minYear) {
  static const RE2 kYear(R"(\((\d{4})\))");
  int64_t year = 0;
  re2::StringPiece input(text.data(), text.size());
  std::string digits;
  while (RE2::FindAndConsume(&input, kYear, &digits)) {
    int64_t n = std::atoll(digits.c_str());
    // A later match overwrites year only when in range: with minYear 1888, "(2004) (1500)" stays
    // 2004.
    if (n >= minYear && n <= 2999) year = n;
  }
  return year;
}

std::string SortTitle(std::string_view title) {
  // The required white space leaves "Theory" whole, and a title that is just "The" too.
  static const RE2 kArticle(R"((?i)^(the|a|an)\s+)");
  std::string s(base::TrimSpace(title));
  RE2::Replace(&s, kArticle, "");
  return std::string(base::TrimSpace(s));
}

std::string SortPerson(std::string_view name) {
  std::string_view t = base::TrimSpace(name);
  std::vector<std::string_view> words = base::Fields(t);
  // Other word counts keep their inner spacing as well as their order.
  if (words.size() == 2) return std::string(words[1]) + " " + std::string(words[0]);
  return std::string(t);
}

bool IsNamedFolder(std::string_view seg, std::initializer_list<std::string_view> names) {
  std::string s = base::ToLowerSimple(base::TrimSpace(seg));
  for (std::string_view name : names) {
    if (s == name) return true;
  }
  return false;
}

std::size_t RootStart(const std::vector<std::string>& dirs, const std::vector<std::string>& root,
                      bool (*isLibraryRoot)(std::string_view)) {
  // The size test keeps dirs[i] in bounds below.
  if (!root.empty() && root.size() <= dirs.size()) {
    bool prefix = true;
    for (std::size_t i = 0; i < root.size(); ++i) {
      if (dirs[i] != root[i]) {
        prefix = false;
        break;
      }
    }
    if (prefix) return root.size();
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    // No break here, so the deepest accepted folder wins. If it is the last one, the result equals
    // dirs.size(), which is not a valid index.
    if (isLibraryRoot(dirs[i])) start = i + 1;
  }
  return start;
}

}  // namespace orvane::mode::scanframe
