// Parsing and matching of `.ignore` files, and the single-component wildcard
// matcher they use.
#include "core/media_ignore.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace orvane::core {

const base::Error kErrMediaIgnoreTooLarge = base::Error::Sentinel(
    fmt::format("{} exceeds {} bytes", kMediaIgnoreFileName, kMediaIgnoreMaxBytes));
const base::Error kErrBadWildcardPattern = base::Error::Sentinel("syntax error in pattern");

// ---------------------------------------------------------------------------
// Wildcard patterns

struct WildcardPattern::Token {
  enum class Kind { kLiteral, kAnyOne, kStar, kClass };
  struct Range {
    char32_t lo;
    char32_t hi;
  };

  Kind kind = Kind::kLiteral;
  std::string literal{};        // kLiteral: the bytes of one character
  bool negated = false;         // kClass
  std::vector<Range> ranges{};  // kClass
};

namespace {

using Token = WildcardPattern::Token;

// One character of a class item, with its escape: advances pos past it, or
// fails when the class ends (or the pattern does) where a character is due.
bool classChar(std::string_view p, std::size_t& pos, char32_t& out) {
  if (pos >= p.size()) return false;
  if (p[pos] == '-' || p[pos] == ']') return false;
  if (p[pos] == '\\') {
    ++pos;
    if (pos >= p.size()) return false;
  }
  base::Rune r = base::DecodeRune(p, pos);
  out = r.cp;
  pos += r.len;
  return pos < p.size();  // a class must still be closed after this
}

bool tokenMatches(const Token& t, std::string_view name, std::size_t pos, std::size_t& len) {
  switch (t.kind) {
    case Token::Kind::kLiteral:
      if (name.substr(pos, t.literal.size()) != t.literal) return false;
      len = t.literal.size();
      return true;
    case Token::Kind::kAnyOne:
      if (pos >= name.size()) return false;
      len = base::DecodeRune(name, pos).len;
      return true;
    case Token::Kind::kClass: {
      if (pos >= name.size()) return false;
      base::Rune r = base::DecodeRune(name, pos);
      bool in = std::any_of(t.ranges.begin(), t.ranges.end(),
                            [&](const Token::Range& rg) { return rg.lo <= r.cp && r.cp <= rg.hi; });
      if (in == t.negated) return false;
      len = r.len;
      return true;
    }
    case Token::Kind::kStar:
      break;
  }
  return false;
}

}  // namespace

base::Result<WildcardPattern> WildcardPattern::Compile(std::string_view p) {
  auto tokens = std::make_shared<std::vector<Token>>();
  std::size_t pos = 0;
  while (pos < p.size()) {
    char c = p[pos];
    if (c == '*') {
      ++pos;
      // Runs of stars match the same as one star.
      if (tokens->empty() || tokens->back().kind != Token::Kind::kStar) {
        tokens->push_back(Token{.kind = Token::Kind::kStar});
      }
      continue;
    }
    if (c == '?') {
      ++pos;
      tokens->push_back(Token{.kind = Token::Kind::kAnyOne});
      continue;
    }
    if (c == '[') {
      ++pos;
      Token t{.kind = Token::Kind::kClass};
      if (pos < p.size() && p[pos] == '^') {
        t.negated = true;
        ++pos;
      }
      while (true) {
        if (pos < p.size() && p[pos] == ']' && !t.ranges.empty()) {
          ++pos;
          break;
        }
        char32_t lo = 0;
        if (!classChar(p, pos, lo)) return kErrBadWildcardPattern;
        char32_t hi = lo;
        if (p[pos] == '-') {
          ++pos;
          if (!classChar(p, pos, hi)) return kErrBadWildcardPattern;
        }
        t.ranges.push_back(Token::Range{lo, hi});
      }
      tokens->push_back(std::move(t));
      continue;
    }
    if (c == '\\') {
      ++pos;
      if (pos >= p.size()) return kErrBadWildcardPattern;
    }
    base::Rune r = base::DecodeRune(p, pos);
    tokens->push_back(
        Token{.kind = Token::Kind::kLiteral, .literal = std::string(p.substr(pos, r.len))});
    pos += r.len;
  }
  return WildcardPattern(std::move(tokens));
}

bool WildcardPattern::Match(std::string_view name) const {
  const std::vector<Token>& toks = *tokens_;
  // Greedy matching with backtracking to the most recent star: tokens between
  // two stars form a fixed sequence, so the earliest place where that
  // sequence matches is always the best one and older stars never need to
  // be revisited.
  std::size_t ti = 0;
  std::size_t ni = 0;
  std::size_t starTok = toks.size();  // none yet
  std::size_t starName = 0;
  while (true) {
    if (ti < toks.size() && toks[ti].kind == Token::Kind::kStar) {
      starTok = ti++;
      starName = ni;
      continue;
    }
    if (ti == toks.size() && ni == name.size()) return true;
    std::size_t len = 0;
    if (ti < toks.size() && tokenMatches(toks[ti], name, ni, len)) {
      ++ti;
      ni += len;
      continue;
    }
    // Let the last star swallow one more character and retry after it.
    if (starTok == toks.size() || starName >= name.size()) return false;
    starName += base::DecodeRune(name, starName).len;
    ni = starName;
    ti = starTok + 1;
  }
}

// ---------------------------------------------------------------------------
// Ignore patterns

struct MediaIgnorePattern {
  std::vector<std::string> domain;  // components from the walk's root to the file's folder
  // The pattern's components; nullopt stands for a `**` component.
  std::vector<std::optional<WildcardPattern>> parts;
  bool negated = false;
  bool dirOnly = false;
  bool anchored = false;

  bool Matches(const std::vector<std::string>& components, bool isDir) const;
};

struct MediaIgnoreRulesAccess {
  static MediaIgnoreRules Make(std::shared_ptr<const std::vector<MediaIgnorePattern>> p) {
    return MediaIgnoreRules(std::move(p));
  }
  static const std::vector<MediaIgnorePattern>* Patterns(const MediaIgnoreRules& r) {
    return r.patterns_.get();
  }
};

namespace {

// A component of one pattern matches one component of the candidate; `**`
// stands in an anchored pattern only and is handled by the caller.
bool partMatches(const std::optional<WildcardPattern>& part, const std::string& component) {
  return part ? part->Match(component) : true;  // a lone `**` matches like `*`
}

// Matches an anchored pattern against all of rest; `**` matches zero or more
// components, or one or more when it is the last component.
bool anchoredMatches(const std::vector<std::optional<WildcardPattern>>& parts,
                     const std::vector<std::string>& components, std::size_t from) {
  const std::size_t n = components.size() - from;
  const std::size_t m = parts.size();
  // can[j] after processing part i: parts[i..] match components[from + j ..].
  std::vector<char> next(n + 1, 0);
  next[n] = 1;  // no parts left matches exactly no components left
  std::vector<char> cur(n + 1, 0);
  for (std::size_t i = m; i-- > 0;) {
    const bool last = i + 1 == m;
    for (std::size_t j = n + 1; j-- > 0;) {
      if (!parts[i]) {
        if (last) {
          cur[j] = j < n;  // one or more remaining components
        } else {
          // Zero components, or swallow one and stay on this `**`.
          cur[j] = next[j] || (j < n && cur[j + 1]);
        }
      } else {
        cur[j] = j < n && parts[i]->Match(components[from + j]) && next[j + 1];
      }
    }
    std::swap(cur, next);
  }
  return next[0] != 0;
}

}  // namespace

bool MediaIgnorePattern::Matches(const std::vector<std::string>& components, bool isDir) const {
  if (components.size() <= domain.size()) return false;
  if (!std::equal(domain.begin(), domain.end(), components.begin())) return false;
  const std::size_t from = domain.size();
  if (!anchored) {
    const std::size_t lastIdx = components.size() - 1;
    for (std::size_t i = from; i < components.size(); ++i) {
      if (!partMatches(parts[0], components[i])) continue;
      // A match on a folder above the entry always counts; on the entry
      // itself a directory-only pattern wants a folder.
      if (dirOnly && i == lastIdx && !isDir) continue;
      return true;
    }
    return false;
  }
  if (dirOnly && !isDir) return false;
  return anchoredMatches(parts, components, from);
}

bool MediaIgnoreRules::Match(const std::vector<std::string>& components, bool isDir) const {
  if (!patterns_) return false;
  for (auto it = patterns_->rbegin(); it != patterns_->rend(); ++it) {
    if (it->Matches(components, isDir)) return !it->negated;
  }
  return false;
}

std::size_t MediaIgnoreRules::size() const { return patterns_ ? patterns_->size() : 0; }

namespace {

constexpr std::size_t kMaxLineBytes = 1 << 20;

// Turns one line into a pattern, or nothing when the line is skipped.
std::optional<MediaIgnorePattern> parseLine(std::string_view line,
                                            const std::vector<std::string>& domain) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Trailing spaces go unless the last one is escaped; tabs always stay.
  const bool escapedSpace = line.size() >= 2 && line.substr(line.size() - 2) == "\\ ";
  if (!escapedSpace) {
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  }
  if (base::TrimSpace(line).empty()) return std::nullopt;
  if (line.front() == '#') return std::nullopt;

  MediaIgnorePattern pat;
  if (line.size() >= 2 && line[0] == '\\' && (line[1] == '#' || line[1] == '!')) {
    line.remove_prefix(1);
  } else if (line.front() == '!') {
    pat.negated = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.front() == '/') {
    pat.anchored = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/') {
    pat.dirOnly = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return std::nullopt;

  std::vector<std::string_view> comps;
  for (std::size_t start = 0;;) {
    std::size_t slash = line.find('/', start);
    comps.push_back(line.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (comps.size() > 1) pat.anchored = true;
  for (std::string_view comp : comps) {
    if (comp.empty()) return std::nullopt;
    if (comp == "**") {
      pat.parts.emplace_back(std::nullopt);
      continue;
    }
    auto compiled = WildcardPattern::Compile(comp);
    if (!compiled) return std::nullopt;
    pat.parts.emplace_back(std::move(*compiled));
  }
  pat.domain = domain;
  return pat;
}

// Reads at most kMediaIgnoreMaxBytes + 1 bytes, so that a file over the limit
// is seen to be over it.
base::Result<std::string> readLimited(ReadSeekCloser& stream) {
  std::string out;
  const std::size_t limit = static_cast<std::size_t>(kMediaIgnoreMaxBytes) + 1;
  char buf[32 * 1024];
  while (out.size() < limit) {
    auto n = stream.Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return n.error();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

base::Result<MediaIgnoreExtension> extendFromStream(
    base::Result<std::unique_ptr<ReadSeekCloser>> opened, const MediaIgnoreRules& rules,
    const std::vector<std::string>& domain) {
  if (!opened) return opened.error();
  std::unique_ptr<ReadSeekCloser> stream = std::move(*opened);
  auto content = readLimited(*stream);
  // Nothing was written, so a failed close loses nothing worth reporting.
  (void)stream->Close();
  if (!content) return content.error();
  if (content->size() > static_cast<std::size_t>(kMediaIgnoreMaxBytes)) {
    return kErrMediaIgnoreTooLarge;
  }
  return ExtendMediaIgnore(rules, *content, domain);
}

std::string joinViewPath(std::string_view folder, std::string_view name) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  if (folder.empty() || folder == ".") return std::string(name);
  std::string out(folder);
  out += '/';
  out += name;
  return out;
}

}  // namespace

std::optional<DirEntry> MediaIgnoreFSEntry(const std::vector<DirEntry>& entries) {
  for (const DirEntry& e : entries) {
    if (!e.isDir && e.name == kMediaIgnoreFileName) return e;
  }
  return std::nullopt;
}

MediaIgnoreExtension ExtendMediaIgnore(const MediaIgnoreRules& rules, std::string_view content,
                                       const std::vector<std::string>& domain) {
  std::vector<MediaIgnorePattern> added;
  for (std::size_t start = 0; start < content.size();) {
    std::size_t lf = content.find('\n', start);
    std::size_t end = lf == std::string_view::npos ? content.size() : lf;
    std::string_view line = content.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // CR LF line ends
    // A line longer than the line limit is not read; it cannot be a
    // pattern anyone meant.
    if (line.size() > kMaxLineBytes) continue;
    if (auto pat = parseLine(line, domain)) added.push_back(std::move(*pat));
  }
  if (added.empty()) return MediaIgnoreExtension{.rules = rules, .wholeFolder = true};

  auto patterns = std::make_shared<std::vector<MediaIgnorePattern>>();
  if (const auto* old = MediaIgnoreRulesAccess::Patterns(rules)) {
    patterns->reserve(old->size() + added.size());
    patterns->insert(patterns->end(), old->begin(), old->end());
  }
  patterns->insert(patterns->end(), std::make_move_iterator(added.begin()),
                   std::make_move_iterator(added.end()));
  return MediaIgnoreExtension{.rules = MediaIgnoreRulesAccess::Make(std::move(patterns)),
                              .wholeFolder = false};
}

base::Result<MediaIgnoreExtension> ExtendMediaIgnoreProvider(
    const base::Context& ctx, StorageProvider& provider, std::string_view folderUri,
    const MediaIgnoreRules& rules, const DirEntry& entry, const std::vector<std::string>& domain) {
  if (entry.size > kMediaIgnoreMaxBytes) return kErrMediaIgnoreTooLarge;
  if (entry.size == 0) return MediaIgnoreExtension{.rules = rules, .wholeFolder = true};
  std::string uri = provider.Join(folderUri, {std::string(kMediaIgnoreFileName)});
  return extendFromStream(provider.Open(ctx, uri), rules, domain);
}

base::Result<MediaIgnoreExtension> ExtendMediaIgnoreFS(DirFS& fs, std::string_view folderPath,
                                                       const DirEntry& entry,
                                                       const MediaIgnoreRules& rules,
                                                       const std::vector<std::string>& domain) {
  auto info = fs.Stat(joinViewPath(folderPath, entry.name));
  if (!info) return info.error();
  if (info->size > kMediaIgnoreMaxBytes) return kErrMediaIgnoreTooLarge;
  if (info->size == 0) return MediaIgnoreExtension{.rules = rules, .wholeFolder = true};
  return extendFromStream(fs.Open(joinViewPath(folderPath, kMediaIgnoreFileName)), rules, domain);
}

}  // namespace orvane::core
