// Media ignore rules: how an owner keeps files and folders out of the
// catalogue with a `.ignore` file in a media folder.
//
// An empty `.ignore` file (or one without any usable pattern) hides its whole
// folder; otherwise its lines are patterns, close to version-control ignore
// syntax, that hide matching entries below that folder. The rules of a folder
// apply to everything below it and are extended by the `.ignore` files of its
// sub-folders. Walkers test each folder before descending into it and each
// file before handing it to the mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/storage.h"

namespace orvane::core {

// The name of the ignore file, compared exactly (case matters).
inline constexpr std::string_view kMediaIgnoreFileName = ".ignore";
// The largest `.ignore` file that is read, in bytes.
inline constexpr int64_t kMediaIgnoreMaxBytes = 1048576;

// ".ignore exceeds 1048576 bytes": the file is larger than kMediaIgnoreMaxBytes,
// by its listed size or by what was read. The caller keeps the rules it had.
extern const base::Error kErrMediaIgnoreTooLarge;

// "syntax error in pattern": a wildcard pattern that is not well formed.
extern const base::Error kErrBadWildcardPattern;

// A wildcard pattern for one path component:
//   `*`      any run of characters (possibly empty)
//   `?`      exactly one character
//   `[...]`  one character of a class: single characters and ranges `a-z`;
//            `[^...]` negates the class. A class needs at least one item; an
//            unescaped `-` or `]` cannot start an item; a reversed range
//            matches nothing.
//   `\c`     the character c, literally (inside and outside classes)
// Characters are UTF-8 code points; matching is exact about case. An
// unclosed class, an empty class and a trailing backslash are malformed.
// A compiled pattern is immutable and safe to share between threads.
class WildcardPattern {
 public:
  // Compiles the pattern, or kErrBadWildcardPattern when it is malformed.
  static base::Result<WildcardPattern> Compile(std::string_view pattern);

  // True when the whole of name matches.
  bool Match(std::string_view name) const;

  struct Token;  // defined in media_ignore.cpp

 private:
  friend struct MediaIgnoreRulesAccess;  // files patterns by their literal characters
  explicit WildcardPattern(std::shared_ptr<const std::vector<Token>> tokens)
      : tokens_(std::move(tokens)) {}
  std::shared_ptr<const std::vector<Token>> tokens_;
};

// The patterns of one `.ignore` file with their matcher, compiled once when
// the file is read; defined in media_ignore.cpp.
struct MediaIgnoreLayer;

// An ordered list of ignore patterns. A default-constructed set is the absent
// set and matches nothing. A set is never changed once built: extending it
// yields a new set, so one set can be shared and extended by concurrent
// walkers without locking. Copies are cheap (they share the patterns), and
// a set extended by a sub-folder shares its parent's compiled patterns.
// Matching does not try the patterns one by one, so a file of many thousand
// lines costs little per entry: each pattern is looked up by hash under the
// literal characters a matching name must hold.
class MediaIgnoreRules {
 public:
  MediaIgnoreRules() = default;

  // True when the entry is to be ignored. components are the path components
  // from the walk's root folder to the entry (its folder's components, then
  // its own name); isDir tells whether the entry is a folder. The last
  // pattern that matches decides: ignored unless that pattern is negated.
  bool Match(const std::vector<std::string>& components, bool isDir) const;

  // Number of patterns held.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  friend struct MediaIgnoreRulesAccess;
  explicit MediaIgnoreRules(std::shared_ptr<const MediaIgnoreLayer> layer)
      : layer_(std::move(layer)) {}
  // The last file's patterns; each layer holds the one read before it.
  std::shared_ptr<const MediaIgnoreLayer> layer_;
};

// What reading one `.ignore` file gives.
struct MediaIgnoreExtension {
  // The rules to pass below the folder: the given rules followed by the
  // file's patterns, or the given rules unchanged when wholeFolder is set.
  MediaIgnoreRules rules{};
  // The file holds no usable pattern: the whole folder is hidden.
  bool wholeFolder = false;
};

// The first entry that is not a folder and whose name is exactly `.ignore`.
std::optional<DirEntry> MediaIgnoreFSEntry(const std::vector<DirEntry>& entries);

// Parses `.ignore` content and appends its patterns, in line order, after the
// given rules' patterns; each new pattern is bound to domain, the components
// from the walk's root to the folder holding the file (empty for the root).
// Malformed, blank and comment lines are skipped; content without any usable
// pattern gives the given rules with wholeFolder set.
MediaIgnoreExtension ExtendMediaIgnore(const MediaIgnoreRules& rules, std::string_view content,
                                       const std::vector<std::string>& domain);

// Reads the `.ignore` file listed in folderUri through the provider and
// extends rules with it. entry is the file as listed (its size decides first:
// above kMediaIgnoreMaxBytes fails with kErrMediaIgnoreTooLarge, 0 hides the
// whole folder without opening the file). Open and read errors are returned
// as they are; the stream is always closed.
base::Result<MediaIgnoreExtension> ExtendMediaIgnoreProvider(
    const base::Context& ctx, StorageProvider& provider, std::string_view folderUri,
    const MediaIgnoreRules& rules, const DirEntry& entry, const std::vector<std::string>& domain);

// The same through a directory view: folderPath is the folder within the view
// ("." or "" for its root), entry its `.ignore` entry. The size comes from the
// view's Stat of the file, whose error is returned as it is.
base::Result<MediaIgnoreExtension> ExtendMediaIgnoreFS(DirFS& fs, std::string_view folderPath,
                                                       const DirEntry& entry,
                                                       const MediaIgnoreRules& rules,
                                                       const std::vector<std::string>& domain);

}  // namespace orvane::core
