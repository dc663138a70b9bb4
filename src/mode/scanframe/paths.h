// Path and name helpers the folder modes share when they read a work out of
// a file's local path: splitting a path into its folder names, finding where
// the library's own folders end, and the text clean-ups every mode's title
// parsing starts with. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::mode::scanframe {

// The segments of a path: backslashes count as slashes,
// leading and trailing slashes are dropped, inner empty segments are kept
// ("a//b" gives "a", "", "b"). An empty or all-slash path gives none.
std::vector<std::string> SplitSegs(std::string_view path);

// The whitespace-separated fields of s joined by single spaces.
std::string JoinFields(std::string_view s);

// A folder or file name as a title: "_" becomes a space; when the text has
// no space but a ".", every "." becomes a space too (dotted release names);
// then the characters of edgeChars are trimmed from both ends and the fields
// joined by single spaces.
std::string CleanTitle(std::string_view text, std::string_view edgeChars);

// s with every "[...]" and "{...}" group replaced by one space.
std::string StripBracketTags(std::string s);

// The number of the last "(dddd)" group of text that lies between minYear
// and 2999 (both included); 0 when there is none.
int64_t LastParenYear(std::string_view text, int64_t minYear);

// The sort form of a title: trimmed, one leading "the", "a" or "an" (any
// case, followed by white space) removed, trimmed again.
std::string SortTitle(std::string_view title);

// The sort form of a person's name: a two-word name as "Last First"; other
// names trimmed only.
std::string SortPerson(std::string_view name);

// True when seg, trimmed and lower-cased, is one of names (given lower case).
bool IsNamedFolder(std::string_view seg, std::initializer_list<std::string_view> names);

// The index in dirs of the first folder below the library: the length of
// root when root (the library folder's segments) is a non-empty prefix of
// dirs, else one past the last folder of dirs that isLibraryRoot accepts, else
// 0.
std::size_t RootStart(const std::vector<std::string>& dirs, const std::vector<std::string>& root,
                      bool (*isLibraryRoot)(std::string_view));

}  // namespace orvane::mode::scanframe
