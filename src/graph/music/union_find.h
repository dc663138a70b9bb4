// A union-find over texts whose every group is rooted at its byte-wise
// smallest member, the structure with which the music reconciliation
// computes its album and track unions.
//
// Texts are interned once into one character arena and numbered densely in
// the order they are first seen; the parent links are one array of those
// numbers, so half a million members cost a few tens of bytes each. A copy
// shares the members' texts and index with its original until either adds
// a member, so copies that only unite cost their parent links alone. The
// observable behaviour depends only on the texts: roots, finds and groups
// are the same whatever order the members and unions come in.
//
// Not thread-safe: one owner builds and reads it (copies may be used on
// other threads). Nothing of it is stored.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::graph {

class StringUnionFind {
 public:
  // The dense number of a member; members are numbered 0, 1, ... in the
  // order they were added.
  using Index = int32_t;
  static constexpr Index kNone = -1;

  // Makes text a member that is its own root when it is new; an empty text
  // is never added. Returns the member's number, kNone for the empty text.
  Index add(std::string_view text);

  // The root of text, adding text first when it is not empty and not yet a
  // member; compresses the path on the way. The empty text yields "".
  std::string find(std::string_view text);

  // Joins the groups of a and b (adding them as needed); the byte-wise
  // greater root takes the smaller one as its parent, so every group's root
  // is its byte-wise smallest member. Nothing when either text is empty.
  // Either text may view this structure's own storage (from text()).
  void unite(std::string_view a, std::string_view b);

  // Every member, singletons included, grouped by root: the members of a
  // group in byte order, the groups in byte order of their members joined
  // with one NUL character.
  std::vector<std::vector<std::string>> groups();

  // The same operations over member numbers, for callers that keep numbers
  // instead of texts. A number must come from add of this structure.
  Index findIndex(Index member);
  void uniteIndices(Index a, Index b);
  // The member's number, kNone when text is not a member.
  Index indexOf(std::string_view text) const;
  // The member's text; valid until the next add.
  std::string_view text(Index member) const;
  // The number of members.
  std::size_t size() const { return parent_.size(); }
  // The number of merges: members minus groups (a group of n counts n-1).
  int64_t mergeCount();

 private:
  // The members' texts and their index, shared by copies.
  struct Members {
    std::string arena;  // every member's text, back to back
    std::vector<std::size_t> offsets = std::vector<std::size_t>(1, 0);  // member i: [i], [i+1]
    // Open addressing over member numbers (kNone marks a free slot); its
    // size is a power of two kept at least twice the member count.
    std::vector<Index> slots;
  };

  std::size_t slotOf(std::string_view text) const;
  // Whether text views bytes of the arena (so that an add may free them).
  bool viewsArena(std::string_view text) const;
  // The members for an add: copied first while a copy shares them.
  Members& ownMembers();
  void grow();

  std::shared_ptr<Members> members_ = std::make_shared<Members>();
  std::vector<Index> parent_;
};

}  // namespace orvane::graph
