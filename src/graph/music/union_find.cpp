/*
 * Interns texts as dense numbers and joins them into groups by linking those numbers through
 * parent_. A text goes through add, which probes the hash table and appends unseen bytes to the
 * arena; the union and find steps then work on numbers alone. Copies share the arena, offsets and
 * table through members_ while parent_ belongs to each object, so code that writes the shared part
 * goes through ownMembers first. Reads such as groups also compress paths, which changes parent_
 * but no result.
 */
#include "graph/music/union_find.h"

#include <algorithm>
#include <cassert>
#include <functional>

namespace orvane::graph {

namespace {
namespace uf_detail {

// Whether group a sorts before group b when each is read as its members
// joined with one NUL character, compared byte-wise without building the
// joined texts.
bool joinedLess(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::size_t ai = 0, ap = 0, bi = 0, bp = 0;
  // The next byte of a joined stream; false at its end.
  auto next = [](const std::vector<std::string_view>& g, std::size_t& i, std::size_t& p,
                 unsigned char& out) {
    if (i >= g.size()) return false;
    if (p < g[i].size()) {
      out = static_cast<unsigned char>(g[i][p++]);
      return true;
    }
    // No separator follows the last member. Moving i to the end makes later calls report the end
    // too.
    if (i + 1 >= g.size()) {
      i = g.size();
      return false;
    }
    ++i;
    p = 0;
    out = 0;
    return true;
  };
  for (;;) {
    unsigned char ca = 0, cb = 0;
    const bool ha = next(a, ai, ap, ca);
    const bool hb = next(b, bi, bp, cb);
    // A stream that ends first sorts first: {"a"} precedes {"a","b"}, whose next byte is the NUL.
    // Two equal streams give false, as std::sort requires.
    if (!ha || !hb) return !ha && hb;
    if (ca != cb) return ca < cb;
  }
}

}  // namespace uf_detail
}  // namespace

// Linear probing that stops at the slot holding text or at the free slot where it would go. The
// table must not be empty, since the mask would wrap; the free half kept by add guarantees that
// the loop ends.
std::size_t StringUnionFind::slotOf(std::string_view text) const {
  const std::vector<Index>& slots = members_->slots;
  const std::size_t mask = slots.size() - 1;
  std::size_t slot = std::hash<std::string_view>{}(text)&mask;
  while (slots[slot] != kNone && this->text(slots[slot]) != text) slot = (slot + 1) & mask;
  return slot;
}

StringUnionFind::Members& StringUnionFind::ownMembers() {
  if (members_.use_count() > 1) members_ = std::make_shared<Members>(*members_);
  return *members_;
}

void StringUnionFind::grow() {
  // Detaching comes first, so a copy sharing the old table keeps it intact.
  std::vector<Index>& slots = ownMembers().slots;
  const std::size_t size = slots.empty() ? 16 : slots.size() * 2;
  slots.assign(size, kNone);
  const std::size_t mask = size - 1;
  for (Index i = 0; i < static_cast<Index>(parent_.size()); ++i) {
    // Slots depend on the mask, so all members are placed again. Their texts are distinct, so
    // finding a free slot needs no comparison.
    std::size_t slot = std::hash<std::string_view>{}(text(i)) & mask;
    while (slots[slot] != kNone) slot = (slot + 1) & mask;
    slots[slot] = i;
  }
}

StringUnionFind::Index StringUnionFind::add(std::string_view value) {
  if (value.empty()) return kNone;
  // With 16 slots the ninth member triggers growth, as (8 + 1) * 2 exceeds 16. Growing has to
  // precede slotOf, because it moves the slots.
  if ((parent_.size() + 1) * 2 > members_->slots.size()) grow();
  const std::size_t slot = slotOf(value);
  if (members_->slots[slot] != kNone) return members_->slots[slot];
  const auto member = static_cast<Index>(parent_.size());
  // The slot found above stays valid here, because a detached copy has the same table layout.
  Members& m = ownMembers();
  m.arena.append(value);
  m.offsets.push_back(m.arena.size());
  parent_.push_back(member);
  m.slots[slot] = member;
  return member;
}

StringUnionFind::Index StringUnionFind::indexOf(std::string_view value) const {
  if (value.empty() || members_->slots.empty()) return kNone;
  return members_->slots[slotOf(value)];
}

std::string_view StringUnionFind::text(Index member) const {
  assert(member >= 0 && static_cast<std::size_t>(member) < parent_.size());
  const std::vector<std::size_t>& offsets = members_->offsets;
  const std::size_t begin = offsets[static_cast<std::size_t>(member)];
  return std::string_view(members_->arena)
      .substr(begin, offsets[static_cast<std::size_t>(member) + 1] - begin);
}

StringUnionFind::Index StringUnionFind::findIndex(Index member) {
  Index root = member;
  while (parent_[static_cast<std::size_t>(root)] != root)
    root = parent_[static_cast<std::size_t>(root)];
  // Second walk: every member on the path points at the root.
  while (member != root) {
    // The old parent is read before the link is overwritten; otherwise the walk would lose the
    // rest of the path.
    const Index up = parent_[static_cast<std::size_t>(member)];
    parent_[static_cast<std::size_t>(member)] = root;
    member = up;
  }
  return root;
}

void StringUnionFind::uniteIndices(Index a, Index b) {
  const Index ra = findIndex(a);
  const Index rb = findIndex(b);
  if (ra == rb) return;
  // Each root is its group's smallest text, so comparing the two roots is enough to find the
  // smallest of the union.
  if (text(ra) < text(rb)) {
    parent_[static_cast<std::size_t>(rb)] = ra;
  } else {
    parent_[static_cast<std::size_t>(ra)] = rb;
  }
}

std::string StringUnionFind::find(std::string_view value) {
  const Index member = add(value);
  if (member == kNone) return {};
  return std::string(text(findIndex(member)));
}

bool StringUnionFind::viewsArena(std::string_view text) const {
  const std::string& arena = members_->arena;
  // std::less_equal orders pointers into unrelated buffers, which the built-in operator does not
  // guarantee.
  const std::less_equal<const char*> le;
  return !text.empty() && !arena.empty() && le(arena.data(), text.data()) &&
         le(text.data() + text.size(), arena.data() + arena.size());
}

void StringUnionFind::unite(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return;
  // Adding a may grow the arena and free the bytes b views when b came
  // from text(); such a b is copied first.
  std::string copy;
  if (viewsArena(b)) {
    copy.assign(b);
    b = copy;
  }
  const Index ia = add(a);
  const Index ib = add(b);
  uniteIndices(ia, ib);
}

std::vector<std::vector<std::string>> StringUnionFind::groups() {
  const std::size_t n = parent_.size();
  // Bucket the members by root with a counting pass, then order each bucket
  // and the buckets by text.
  std::vector<Index> roots(n);
  // Counts sit one place up, so the running sum turns them into ranges: roots 0, 1, 0 give 0, 2,
  // 1, 0 and then 0, 2, 3, 3. Root 0 owns positions 0 to 1, root 1 owns position 2.
  std::vector<std::size_t> counts(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    roots[i] = findIndex(static_cast<Index>(i));
    ++counts[static_cast<std::size_t>(roots[i]) + 1];
  }
  for (std::size_t i = 0; i < n; ++i) counts[i + 1] += counts[i];
  std::vector<std::string_view> members(n);
  // Write positions advance in a separate array, leaving counts intact as the range bounds read
  // below.
  std::vector<std::size_t> fill(counts.begin(), counts.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    members[fill[static_cast<std::size_t>(roots[i])]++] = text(static_cast<Index>(i));
  }
  std::vector<std::vector<std::string_view>> views;
  for (std::size_t r = 0; r < n; ++r) {
    // A member that is not a root has an empty range.
    if (counts[r] == counts[r + 1]) continue;
    std::vector<std::string_view> group(
        members.begin() + static_cast<std::ptrdiff_t>(counts[r]),
        members.begin() + static_cast<std::ptrdiff_t>(counts[r + 1]));
    std::sort(group.begin(), group.end());
    views.push_back(std::move(group));
  }
  std::sort(views.begin(), views.end(), uf_detail::joinedLess);
  std::vector<std::vector<std::string>> out;
  out.reserve(views.size());
  // The views are copied into strings, so the result outlives later adds.
  for (const auto& group : views) out.emplace_back(group.begin(), group.end());
  return out;
}

int64_t StringUnionFind::mergeCount() {
  int64_t merges = 0;
  for (Index i = 0; i < static_cast<Index>(size()); ++i) {
    // Each group has exactly one root, so counting the other members counts the unions that joined
    // two separate groups.
    if (findIndex(i) != i) ++merges;
  }
  return merges;
}

}  // namespace orvane::graph
