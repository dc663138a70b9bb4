// Parsing and matching of `.ignore` files, and the single-component wildcard
// matcher they use.
#include "core/media_ignore.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>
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
  // The pattern's components; nullopt stands for a `**` component.
  std::vector<std::optional<WildcardPattern>> parts;
  bool negated = false;
  bool dirOnly = false;
  bool anchored = false;
  std::string text;  // the line as read, without its markers

  // True when the pattern matches the entry, given the components from
  // `from` on (those below the folder of its `.ignore` file).
  bool MatchesBelow(const std::vector<std::string>& components, std::size_t from, bool isDir) const;
};

struct MediaIgnoreRulesAccess {
  static MediaIgnoreRules Make(std::shared_ptr<const MediaIgnoreLayer> layer) {
    return MediaIgnoreRules(std::move(layer));
  }
  static const std::shared_ptr<const MediaIgnoreLayer>& Layer(const MediaIgnoreRules& r) {
    return r.layer_;
  }
  static const std::vector<WildcardPattern::Token>& Tokens(const WildcardPattern& p) {
    return *p.tokens_;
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

// --- the compiled form of one file's patterns ---
//
// A rule set decides by its last matching pattern, so matching asks each
// file's patterns for the last line that matches. Trying every line costs
// too much for a file of many thousand lines, so each pattern is filed
// under a literal that a matching name must hold at a known place: the whole
// name (a pattern without wildcards), its first or last bytes (the literal
// characters a pattern starts or ends with; literal characters match byte
// for byte), or anywhere in it. A name is looked up under each of its own
// such pieces, and only the patterns found are tried, last line first. The
// few patterns with no literal at all are tried one by one.

// Keys looked up by views into a name, without copying.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using LineIndex = std::unordered_map<std::string, std::vector<int>, KeyHash, std::equal_to<>>;

void findLines(const LineIndex& index, std::string_view key, std::vector<int>& out) {
  auto it = index.find(key);
  if (it != index.end()) out.insert(out.end(), it->second.begin(), it->second.end());
}

// Lines by literals of several lengths; a name is looked up once for each
// length present.
struct LengthIndex {
  std::vector<std::size_t> lengths;  // ascending
  LineIndex lines;

  void add(std::string key, int line) {
    auto pos = std::lower_bound(lengths.begin(), lengths.end(), key.size());
    if (pos == lengths.end() || *pos != key.size()) lengths.insert(pos, key.size());
    lines[std::move(key)].push_back(line);
  }
};

// The literal under which one component's pattern is filed.
struct Anchor {
  enum class Kind { kNone, kWhole, kEnds, kPrefix, kSuffix, kInner };
  Kind kind = Kind::kNone;
  std::string head{};  // kWhole, kEnds, kPrefix, kInner: the bytes
  std::string tail{};  // kEnds, kSuffix
  // Better anchors let fewer names through: a whole name first, then the
  // longer literal.
  std::size_t rank() const {
    if (kind == Kind::kNone) return 0;
    if (kind == Kind::kWhole) return std::numeric_limits<std::size_t>::max();
    return 1 + head.size() + tail.size();
  }
};

Anchor anchorOf(const std::vector<Token>& tokens) {
  auto literalAt = [&](std::size_t i) { return tokens[i].kind == Token::Kind::kLiteral; };
  std::size_t lead = 0;
  while (lead < tokens.size() && literalAt(lead)) ++lead;
  Anchor a;
  for (std::size_t i = 0; i < lead; ++i) a.head += tokens[i].literal;
  if (lead == tokens.size()) {
    a.kind = Anchor::Kind::kWhole;
    return a;
  }
  std::size_t trail = tokens.size();
  while (trail > lead && literalAt(trail - 1)) --trail;
  for (std::size_t i = trail; i < tokens.size(); ++i) a.tail += tokens[i].literal;
  if (!a.head.empty() && !a.tail.empty()) {
    a.kind = Anchor::Kind::kEnds;
  } else if (!a.head.empty()) {
    a.kind = Anchor::Kind::kPrefix;
  } else if (!a.tail.empty()) {
    a.kind = Anchor::Kind::kSuffix;
  } else {
    // The longest run of literal characters, somewhere inside.
    for (std::size_t i = 0; i < tokens.size();) {
      if (!literalAt(i)) {
        ++i;
        continue;
      }
      std::string run;
      for (; i < tokens.size() && literalAt(i); ++i) run += tokens[i].literal;
      if (run.size() > a.head.size()) a.head = std::move(run);
    }
    if (!a.head.empty()) a.kind = Anchor::Kind::kInner;
  }
  return a;
}

// A pattern's identity: two lines with equal keys match the same entries.
std::string patternKey(const MediaIgnorePattern& p) {
  std::string key;
  key += p.negated ? '!' : '+';
  key += p.dirOnly ? 'd' : '-';
  key += p.anchored ? 'a' : '-';
  key += p.text;
  return key;
}

}  // namespace

// One `.ignore` file's patterns and their index. Immutable once compiled;
// safe to match from any thread.
struct MediaIgnoreLayer {
  std::shared_ptr<const MediaIgnoreLayer> parent;  // the rules the file extended
  std::size_t total = 0;                           // patterns here and in every parent
  std::vector<std::string> domain;           // components from the walk's root to the file's folder
  std::vector<MediaIgnorePattern> patterns;  // in line order

  // Each line is filed once, under one component of its pattern; a line
  // that an equal later line shadows is not filed at all.
  LineIndex whole;
  LengthIndex prefix;
  LengthIndex suffix;
  LengthIndex inner;
  // Head and tail together, by their two lengths.
  std::map<std::pair<std::size_t, std::size_t>, LineIndex> ends;
  std::vector<int> unfiled;  // ascending: lines with no literal to look up

  void compile();
  // The last line that matches the entry, or -1. The components must lie
  // strictly below the domain.
  int last(const std::vector<std::string>& components, bool isDir) const;

 private:
  // Appends the lines filed under pieces of one component name.
  void candidates(std::string_view name, std::vector<int>& out) const;
};

void MediaIgnoreLayer::compile() {
  std::unordered_set<std::string> later;
  for (std::size_t i = patterns.size(); i-- > 0;) {
    const MediaIgnorePattern& p = patterns[i];
    const int line = static_cast<int>(i);
    if (!later.insert(patternKey(p)).second) continue;  // shadowed by an equal later line
    // Every component of a pattern other than `**` matches some component
    // of the entry, so any of them can be the one looked up.
    Anchor best;
    for (const std::optional<WildcardPattern>& part : p.parts) {
      if (!part) continue;
      Anchor a = anchorOf(MediaIgnoreRulesAccess::Tokens(*part));
      if (a.rank() > best.rank()) best = std::move(a);
    }
    switch (best.kind) {
      case Anchor::Kind::kNone:
        unfiled.push_back(line);
        break;
      case Anchor::Kind::kWhole:
        whole[std::move(best.head)].push_back(line);
        break;
      case Anchor::Kind::kEnds: {
        const auto lengths = std::make_pair(best.head.size(), best.tail.size());
        ends[lengths][best.head + best.tail].push_back(line);
        break;
      }
      case Anchor::Kind::kPrefix:
        prefix.add(std::move(best.head), line);
        break;
      case Anchor::Kind::kSuffix:
        suffix.add(std::move(best.tail), line);
        break;
      case Anchor::Kind::kInner:
        inner.add(std::move(best.head), line);
        break;
    }
  }
  std::reverse(unfiled.begin(), unfiled.end());
}

void MediaIgnoreLayer::candidates(std::string_view name, std::vector<int>& out) const {
  findLines(whole, name, out);
  for (std::size_t n : prefix.lengths) {
    if (n > name.size()) break;
    findLines(prefix.lines, name.substr(0, n), out);
  }
  for (std::size_t n : suffix.lengths) {
    if (n > name.size()) break;
    findLines(suffix.lines, name.substr(name.size() - n), out);
  }
  std::string key;
  for (const auto& [lengths, lines] : ends) {
    const auto [head, tail] = lengths;
    if (head + tail > name.size()) continue;
    key.assign(name.substr(0, head));
    key.append(name.substr(name.size() - tail));
    findLines(lines, key, out);
  }
  for (std::size_t n : inner.lengths) {
    if (n > name.size()) break;
    for (std::size_t at = 0; at + n <= name.size(); ++at) {
      findLines(inner.lines, name.substr(at, n), out);
    }
  }
}

int MediaIgnoreLayer::last(const std::vector<std::string>& components, bool isDir) const {
  const std::size_t from = domain.size();
  std::vector<int> found;
  for (std::size_t i = from; i < components.size(); ++i) candidates(components[i], found);
  std::sort(found.begin(), found.end(), std::greater<>());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  int best = -1;
  for (int line : found) {
    if (patterns[line].MatchesBelow(components, from, isDir)) {
      best = line;
      break;
    }
  }
  for (auto it = unfiled.rbegin(); it != unfiled.rend() && *it > best; ++it) {
    if (patterns[*it].MatchesBelow(components, from, isDir)) return *it;
  }
  return best;
}

bool MediaIgnorePattern::MatchesBelow(const std::vector<std::string>& components, std::size_t from,
                                      bool isDir) const {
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
  // The files read last come first: a sub-folder's patterns follow its
  // parents', and the last pattern that matches decides.
  for (const MediaIgnoreLayer* layer = layer_.get(); layer != nullptr;
       layer = layer->parent.get()) {
    const std::vector<std::string>& domain = layer->domain;
    if (components.size() <= domain.size() ||
        !std::equal(domain.begin(), domain.end(), components.begin())) {
      continue;
    }
    const int line = layer->last(components, isDir);
    if (line >= 0) return !layer->patterns[line].negated;
  }
  return false;
}

std::size_t MediaIgnoreRules::size() const { return layer_ ? layer_->total : 0; }

namespace {

constexpr std::size_t kMaxLineBytes = 1 << 20;

// Turns one line into a pattern, or nothing when the line is skipped.
std::optional<MediaIgnorePattern> parseLine(std::string_view line) {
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
  pat.text = std::string(line);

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
    if (auto pat = parseLine(line)) added.push_back(std::move(*pat));
  }
  if (added.empty()) return MediaIgnoreExtension{.rules = rules, .wholeFolder = true};

  // The given rules stay as they are and are shared, not copied: the new
  // layer only links to them.
  auto layer = std::make_shared<MediaIgnoreLayer>();
  layer->parent = MediaIgnoreRulesAccess::Layer(rules);
  layer->total = rules.size() + added.size();
  layer->domain = domain;
  layer->patterns = std::move(added);
  layer->compile();
  return MediaIgnoreExtension{.rules = MediaIgnoreRulesAccess::Make(std::move(layer)),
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
