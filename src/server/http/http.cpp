// Headers, request helpers and the route multiplexer.
#include "server/http/http.h"

#include <algorithm>
#include <cassert>
#include <set>
#include <unordered_set>

#include "base/encoding.h"

namespace orvane::server::http {

namespace {

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only; other bytes must match exactly, whatever the locale.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// A hash and an equality of names that ignore ASCII case.
struct FoldHash {
  // Names that FoldEqual calls equal must hash alike, hence the lower-casing before each byte is
  // mixed in.
  std::size_t operator()(std::string_view s) const {
    std::size_t h = 14695981039346656037ull;  // FNV-1a over the lower-cased bytes
    for (char c : s) {
      // Without the cast a byte above 127 could be sign-extended and change the high bits as well.
      h ^= static_cast<unsigned char>(asciiLower(c));
      h *= 1099511628211ull;
    }
    return h;
  }
};
struct FoldEqual {
  bool operator()(std::string_view a, std::string_view b) const { return equalFold(a, b); }
};

}  // namespace

// ---- Headers ----

std::string Headers::Get(std::string_view name) const {
  // The first field of that name wins. An absent name and an empty value both give ""; Has tells
  // them apart.
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return equalFold(f.first, name); });
}

// Leaves exactly one field of the name. It keeps the place and spelling of the first one: setting
// "content-type" over "Content-Type" changes only the value.
void Headers::Set(std::string_view name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const auto& f) { return equalFold(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  // Kept as an index from which the search for later duplicates starts, one past the field just
  // set.
  auto keep = first - fields_.begin();
  fields_.erase(std::remove_if(fields_.begin() + keep + 1, fields_.end(),
                               [&](const auto& f) { return equalFold(f.first, name); }),
                fields_.end());
}

// A repeated name takes the spelling already stored, so all fields of one name look alike: adding
// "set-cookie" after "Set-Cookie" stores "Set-Cookie" again.
void Headers::Add(std::string_view name, std::string value) {
  for (const auto& f : fields_) {
    if (equalFold(f.first, name)) {
      fields_.emplace_back(f.first, std::move(value));
      // The append may have moved the vector's storage, so the loop must not go on.
      return;
    }
  }
  fields_.emplace_back(std::string(name), std::move(value));
}

// Gives the same fields as calling Add for each in turn, but looks names up in a hash set instead
// of scanning all fields every time.
void Headers::AddAll(std::vector<std::pair<std::string, std::string>> fields) {
  // The first spelling of every name, as views of the names in fields_: the
  // reserve keeps those strings in place while fields are appended.
  fields_.reserve(fields_.size() + fields.size());
  std::unordered_set<std::string_view, FoldHash, FoldEqual> spellings;
  spellings.reserve(fields_.size() + fields.size());
  // insert does not replace an equal entry, so the first spelling stays.
  for (const auto& f : fields_) spellings.insert(f.first);
  for (auto& [name, value] : fields) {
    if (auto it = spellings.find(name); it != spellings.end()) {
      fields_.emplace_back(std::string(*it), std::move(value));
      continue;
    }
    fields_.emplace_back(std::move(name), std::move(value));
    // The view must be of the stored string. name has been moved from, and its vector is gone
    // after this call.
    spellings.insert(fields_.back().first);
  }
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const auto& f) { return equalFold(f.first, name); }),
                fields_.end());
}

// ---- Request ----

std::string_view Request::Body(std::size_t max) {
  if (bodyReader && body.size() < max) {
    const std::size_t want = max - body.size();
    std::string more = bodyReader(want);
    // A short read means the body ended (or the client failed): nothing
    // more is to be had.
    if (more.size() < want) bodyReader = nullptr;
    body += more;
  }
  return std::string_view(body).substr(0, std::min(max, body.size()));
}

std::string Request::PathValue(std::string_view name) const {
  auto it = pathValues.find(name);
  return it == pathValues.end() ? "" : it->second;
}

// Splits before decoding, so an escaped "&" or "=" stays part of its key or value. "a=1&&b;c=2&d"
// gives (a, 1) and (d, ""): the empty pair and the one with ";" are dropped. Order and repeated
// keys are kept.
std::vector<std::pair<std::string, std::string>> Request::QueryValues() const {
  // Pairs separated by "&"; a pair with a ";" or a malformed escape is
  // dropped, the rest are kept.
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    std::string_view pair;
    auto amp = rest.find('&');
    if (amp == std::string_view::npos) {
      pair = rest;
      rest = {};
    } else {
      pair = rest.substr(0, amp);
      rest = rest.substr(amp + 1);
    }
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view key = pair, value;
    // Only the first "=" separates, so "a=b=c" has the value "b=c".
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = base::PercentDecode(key, {.plusIsSpace = true});
    auto v = base::PercentDecode(value, {.plusIsSpace = true});
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

// Returns the first value of the name, or "" when there is none; HasQuery tells a missing name
// from an empty value. Both parse the whole query again on each call.
std::string Request::QueryValue(std::string_view name) const {
  for (auto& [k, v] : QueryValues()) {
    if (k == name) return v;
  }
  return "";
}

bool Request::HasQuery(std::string_view name) const {
  for (const auto& kv : QueryValues()) {
    if (kv.first == name) return true;
  }
  return false;
}

// ---- Router ----
//
// Patterns live in one segment tree per method plus one for method-less
// patterns. Matching tries, at every segment, a literal child first, then a
// one-segment wildcard, then a rest wildcard, backtracking on failure; the
// method-specific tree is tried before GET (for HEAD) and before the
// method-less tree. Registration refuses two patterns that match the same
// requests (duplicates) and two that overlap without one being more specific
// (conflicts); with those excluded, this search order finds the most specific
// matching pattern, so registration order never matters.

namespace {

struct Segment {
  enum class Kind { kLiteral, kWild, kMulti };
  Kind kind;
  std::string text;  // the literal, or the wildcard's name ("" for a trailing "/")
};

// parsePattern ensures that segs is never empty and that a kMulti segment is only ever the last
// one; comparePaths and insert rely on this.
struct Pattern {
  std::string text;
  std::string method;  // "" matches every method
  std::vector<Segment> segs;
  Handler handler;
};

// One position in the tree. Wildcard names are not kept here, so "/{a}" and "/{b}" lead to the
// same node; the names come from the pattern's own segments. pattern points into Impl::patterns
// and is null where no pattern ends.
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> wild;
  std::unique_ptr<Node> multi;
  const Pattern* pattern = nullptr;
};

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// Turns "GET /files/{id}/{rest...}" into the method GET and the segments literal "files",
// one-segment wildcard "id" and rest wildcard "rest". Whatever precedes the first blank is taken
// as the method, so "/a b" fails as a bad method because "/" is no token character.
base::Result<std::unique_ptr<Pattern>> parsePattern(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return base::errorf("invalid pattern \"{}\": {}", text, why);
  };
  auto p = std::make_unique<Pattern>();
  p->text = std::string(text);
  std::string_view rest = text;
  if (auto sp = rest.find_first_of(" \t"); sp != std::string_view::npos) {
    std::string_view method = rest.substr(0, sp);
    if (method.empty() || !std::all_of(method.begin(), method.end(), isTokenChar)) {
      return fail("bad method");
    }
    p->method = std::string(method);
    rest = rest.substr(sp);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  }
  if (rest.empty() || rest.front() != '/') return fail("path must begin with \"/\"");
  rest.remove_prefix(1);
  std::set<std::string, std::less<>> names;
  while (true) {
    auto slash = rest.find('/');
    // When no slash is left, slash is npos and substr takes all that remains.
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (seg.empty()) {
      if (!last) return fail("empty path segment");
      // A trailing "/" (or the pattern "/") matches everything below.
      p->segs.push_back({Segment::Kind::kMulti, ""});
      break;
    }
    if (seg.front() == '{') {
      if (seg.back() != '}') return fail("a wildcard must be a whole segment");
      std::string_view name = seg.substr(1, seg.size() - 2);
      Segment::Kind kind = Segment::Kind::kWild;
      // "{...}" has no name before the dots; it fails the length test here and then isIdentifier.
      if (name.size() > 3 && name.substr(name.size() - 3) == "...") {
        if (!last) return fail("\"...\" wildcard must be the last segment");
        name.remove_suffix(3);
        kind = Segment::Kind::kMulti;
      }
      if (!isIdentifier(name)) return fail("bad wildcard name");
      // Names must differ within a pattern, since findFor stores the values in a map by name.
      if (!names.emplace(name).second) return fail("duplicate wildcard name");
      p->segs.push_back({kind, std::string(name)});
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) {
        return fail("a wildcard must be a whole segment");
      }
      p->segs.push_back({Segment::Kind::kLiteral, std::string(seg)});
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  return p;
}

// How the sets of requests two patterns match relate.
enum class Rel { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

Rel inverse(Rel r) {
  if (r == Rel::kMoreGeneral) return Rel::kMoreSpecific;
  if (r == Rel::kMoreSpecific) return Rel::kMoreGeneral;
  return r;
}

// Joins the relations of two parts, such as two segments, into that of the whole. Disjoint in one
// part means disjoint overall; more general in one and more specific in another means overlap.
// "/a/{x}" against "/{y}/b" is first more specific, then more general, so it overlaps: both match
// "/a/b".
Rel combine(Rel a, Rel b) {
  switch (a) {
    case Rel::kEquivalent:
      return b;
    case Rel::kDisjoint:
      return Rel::kDisjoint;
    case Rel::kOverlaps:
      return b == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    case Rel::kMoreGeneral:
    case Rel::kMoreSpecific:
      if (b == Rel::kEquivalent) return a;
      if (b == inverse(a)) return Rel::kOverlaps;
      return b;
  }
  return Rel::kDisjoint;
}

// GET counts as more general than HEAD because find lets GET patterns answer HEAD requests. "GET
// /x" and "HEAD /x" can thus both be registered, and HEAD requests go to the second.
Rel compareMethods(const Pattern& a, const Pattern& b) {
  if (a.method == b.method) return Rel::kEquivalent;
  if (a.method.empty()) return Rel::kMoreGeneral;
  if (b.method.empty()) return Rel::kMoreSpecific;
  if (a.method == "GET" && b.method == "HEAD") return Rel::kMoreGeneral;
  if (a.method == "HEAD" && b.method == "GET") return Rel::kMoreSpecific;
  return Rel::kDisjoint;
}

Rel compareSegments(const Segment& a, const Segment& b) {
  using K = Segment::Kind;
  if (a.kind == K::kMulti && b.kind == K::kMulti) return Rel::kEquivalent;
  if (a.kind == K::kMulti) return Rel::kMoreGeneral;
  if (b.kind == K::kMulti) return Rel::kMoreSpecific;
  if (a.kind == K::kWild && b.kind == K::kWild) return Rel::kEquivalent;
  if (a.kind == K::kWild) return Rel::kMoreGeneral;
  if (b.kind == K::kWild) return Rel::kMoreSpecific;
  return a.text == b.text ? Rel::kEquivalent : Rel::kDisjoint;
}

// Compares segment by segment over the shorter length. "/files/" against "/files/x/y" has equal
// first segments, then a rest wildcard against "x", which makes it more general; the leftover "y"
// does not change that.
Rel comparePaths(const Pattern& a, const Pattern& b) {
  bool aMulti = a.segs.back().kind == Segment::Kind::kMulti;
  bool bMulti = b.segs.back().kind == Segment::Kind::kMulti;
  if (a.segs.size() != b.segs.size() && !aMulti && !bMulti) return Rel::kDisjoint;
  Rel rel = Rel::kEquivalent;
  std::size_t n = std::min(a.segs.size(), b.segs.size());
  for (std::size_t i = 0; i < n; ++i) {
    rel = combine(rel, compareSegments(a.segs[i], b.segs[i]));
    if (rel == Rel::kDisjoint) return rel;
  }
  if (a.segs.size() == b.segs.size()) return rel;
  // The shorter one ends in a rest wildcard (compared above) that also
  // covers the longer one's remaining segments.
  if (a.segs.size() < b.segs.size() && aMulti) return combine(rel, Rel::kMoreGeneral);
  if (b.segs.size() < a.segs.size() && bMulti) return combine(rel, Rel::kMoreSpecific);
  // The shorter one has a fixed length, while the longer one needs at least one more segment. "/x"
  // and "/x/" are disjoint in this way.
  return Rel::kDisjoint;
}

Rel comparePatterns(const Pattern& a, const Pattern& b) {
  Rel m = compareMethods(a, b);
  if (m == Rel::kDisjoint) return m;
  // Method and path count together: "GET /{x...}" is more specific than "/foo" by method but more
  // general by path, so the two overlap and Handle refuses the second.
  return combine(m, comparePaths(a, b));
}

void insert(Node& root, const Pattern& p) {
  Node* n = &root;
  for (const auto& s : p.segs) {
    std::unique_ptr<Node>* child = nullptr;
    switch (s.kind) {
      case Segment::Kind::kLiteral:
        child = &n->literals[s.text];
        break;
      case Segment::Kind::kWild:
        child = &n->wild;
        break;
      case Segment::Kind::kMulti:
        child = &n->multi;
        break;
    }
    // Nodes are shared by patterns with a common beginning and created only when first needed.
    if (!*child) *child = std::make_unique<Node>();
    n = child->get();
  }
  // Two patterns can end at one node only if they match the same requests, which Handle has
  // refused before calling this.
  assert(n->pattern == nullptr);
  n->pattern = &p;
}

// A request path split for matching: raw segments, their decoded text and
// where each begins, so a rest wildcard can take the remaining raw text.
struct SplitPath {
  std::string_view raw;
  bool decode = false;
  std::vector<std::string_view> rawSegs;
  std::vector<std::string> segs;
  std::vector<std::size_t> starts;

  // path must begin with "/", since the scan starts at index 1. "/a/" splits into "a" and an empty
  // last segment, which is how a trailing slash reaches the rest wildcard. Splitting comes before
  // decoding, so "/a%2Fb/c" has the two segments "a/b" and "c".
  SplitPath(std::string_view path, bool decodeSegments) : raw(path), decode(decodeSegments) {
    std::size_t pos = 1;
    while (true) {
      auto slash = raw.find('/', pos);
      std::string_view seg = raw.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
      starts.push_back(pos);
      rawSegs.push_back(seg);
      segs.push_back(text(seg));
      if (slash == std::string_view::npos) break;
      pos = slash + 1;
    }
  }
  std::string text(std::string_view s) const {
    if (!decode) return std::string(s);
    auto d = base::PercentDecode(s);
    // Text with a malformed escape is matched as it stands.
    return d ? std::move(*d) : std::string(s);
  }
  std::string restFrom(std::size_t i) const { return text(raw.substr(starts[i])); }
};

// Returns the best pattern below n for the segments from i on, or null. Given "/a/b" and "/{y}/c",
// the path "/a/c" first goes into "a", finds no "c" there, comes back and matches with y = "a". On
// failure values is left as it was on entry; on success it holds one entry per wildcard, in path
// order.
const Pattern* matchNode(const Node& n, const SplitPath& path, std::size_t i,
                         std::vector<std::string>& values) {
  if (i == path.segs.size()) return n.pattern;
  const std::string& seg = path.segs[i];
  if (auto it = n.literals.find(seg); it != n.literals.end()) {
    if (auto* p = matchNode(*it->second, path, i + 1, values)) return p;
  }
  // A one-segment wildcard does not match an empty segment, so "/x/{id}" does not serve "/x/".
  if (n.wild && !seg.empty()) {
    values.push_back(seg);
    if (auto* p = matchNode(*n.wild, path, i + 1, values)) return p;
    // Takes back the value of the failed branch; otherwise the values after it would go to the
    // wrong names.
    values.pop_back();
  }
  if (n.multi && n.multi->pattern) {
    // A rest wildcard takes everything from here on, slashes included. It needs a segment at i,
    // even an empty one, so "/a/" serves "/a/" but not "/a".
    values.push_back(path.restFrom(i));
    return n.multi->pattern;
  }
  return nullptr;
}

}  // namespace

struct Router::Impl {
  std::vector<std::unique_ptr<Pattern>> patterns;  // registration order
  std::map<std::string, Node, std::less<>> byMethod;
  Node anyMethod;

  // The pattern serving method and path, with its wildcard values in order.
  const Pattern* find(std::string_view method, const SplitPath& path,
                      std::vector<std::string>& values) const {
    auto tryTree = [&](const Node* root) -> const Pattern* {
      if (!root) return nullptr;
      values.clear();
      return matchNode(*root, path, 0, values);
    };
    auto tree = [&](std::string_view m) -> const Node* {
      auto it = byMethod.find(m);
      return it == byMethod.end() ? nullptr : &it->second;
    };
    if (auto* p = tryTree(tree(method))) return p;
    if (method == "HEAD") {
      if (auto* p = tryTree(tree("GET"))) return p;
    }
    return tryTree(&anyMethod);
  }

  // Methods under which some pattern matches the path, for the Allow header.
  std::set<std::string> allowed(const SplitPath& path) const {
    std::set<std::string> out;
    std::vector<std::string> scratch;
    for (const auto& [m, root] : byMethod) {
      // A successful match leaves its values behind, and nobody needs them here.
      scratch.clear();
      if (matchNode(root, path, 0, scratch)) out.insert(m);
    }
    // find answers HEAD from the GET tree, so HEAD is allowed wherever GET is.
    if (out.count("GET")) out.insert("HEAD");
    return out;
  }

  // Finds the pattern for r and stores its wildcard values in r.pathValues, which stays untouched
  // when nothing matches. allow, if given, is filled only when a well-formed path has no pattern
  // for the method; for a path without a leading "/" it stays empty, which Serve turns into a 404.
  const Pattern* findFor(Request& r, std::set<std::string>* allow) const {
    // The raw path, when there is one, still has its escapes, so an escaped slash does not split a
    // segment.
    const std::string& p = r.rawPath.empty() ? r.path : r.rawPath;
    if (p.empty() || p.front() != '/') return nullptr;
    SplitPath split(p, !r.rawPath.empty());
    std::vector<std::string> values;
    const Pattern* pat = find(r.method, split, values);
    if (!pat) {
      if (allow) *allow = allowed(split);
      return nullptr;
    }
    r.pathValues.clear();
    std::size_t vi = 0;
    for (const auto& s : pat->segs) {
      if (s.kind == Segment::Kind::kLiteral) continue;
      // The unnamed wildcard of a trailing "/" has a value but no name. It is not stored, yet vi
      // must still move past it.
      if (vi < values.size() && !s.text.empty()) r.pathValues[s.text] = values[vi];
      ++vi;
    }
    return pat;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it. A
// move hands over the Impl whole, so the pointers inside its trees stay valid.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

// Checks everything before it changes the router, so a refused pattern leaves no trace. The trees
// have no lock: registration must be finished before other threads call Find or Serve.
base::Error Router::Handle(std::string_view pattern, Handler handler) {
  auto parsed = parsePattern(pattern);
  if (!parsed) return parsed.error();
  std::unique_ptr<Pattern> p = std::move(*parsed);
  if (!handler) return base::errorf("pattern \"{}\": nil handler", pattern);
  // Patterns that are disjoint, or of which one is more specific, may live side by side; the
  // search order in matchNode and find then settles which one serves.
  for (const auto& other : impl_->patterns) {
    Rel rel = comparePatterns(*p, *other);
    if (rel == Rel::kEquivalent) {
      return base::errorf("pattern \"{}\" matches the same requests as \"{}\"", pattern,
                          other->text);
    }
    if (rel == Rel::kOverlaps) {
      return base::errorf(
          "pattern \"{}\" conflicts with \"{}\": both match some requests and neither is more "
          "specific",
          pattern, other->text);
    }
  }
  p->handler = std::move(handler);
  Node& root = p->method.empty() ? impl_->anyMethod : impl_->byMethod[p->method];
  insert(root, *p);
  // The trees hold plain pointers to the Pattern. Moving the unique_ptr does not move the object,
  // so they stay valid even when this vector grows.
  impl_->patterns.push_back(std::move(p));
  return {};
}

std::optional<Router::Match> Router::Find(Request& r) const {
  const Pattern* p = impl_->findFor(r, nullptr);
  if (!p) return std::nullopt;
  return Match{p->handler, p->text};
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  std::set<std::string> allow;
  if (const Pattern* p = impl_->findFor(r, &allow)) {
    p->handler(w, r);
    return;
  }
  w.header().Set("Content-Type", "application/json");
  // Not empty means the path exists under other methods. The set is sorted, so GET and POST
  // patterns give "GET, HEAD, POST".
  if (!allow.empty()) {
    std::string list;
    for (const auto& m : allow) {
      if (!list.empty()) list += ", ";
      list += m;
    }
    w.header().Set("Allow", list);
    w.WriteHeader(405);
    (void)w.Write("{\"error\":\"method not allowed\"}\n");
    return;
  }
  w.WriteHeader(404);
  (void)w.Write("{\"error\":\"not found\"}\n");
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  out.reserve(impl_->patterns.size());
  for (const auto& p : impl_->patterns) out.push_back(p->text);
  return out;
}

}  // namespace orvane::server::http
