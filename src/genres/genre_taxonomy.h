// The music genre taxonomy: one fixed tree of named genre nodes under 21
// roots, a vocabulary of canonical genre names with their aliases, and a
// small table that maps canonical names without a node of their own onto
// nodes. Whatever genre name a tag or a provider supplies ("hip hop",
// "Drum & Bass", "blue eyed soul") resolves to exactly one node or to
// nothing; a node's lineage is the chain of its ancestors.
//
// Names are compared by their key (genreKey): lower-case ASCII letters and
// digits separated by single blanks. Letters outside ASCII, accented ones
// included, split words rather than losing their accent, so "Nü Metal"
// keeps a key ("n metal") of its own.
//
// Thread safety: the tables and the key functions are constant and pure; a
// MusicGenreTaxonomy is built once and only read afterwards, so its lookups
// are safe from any thread without a lock.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "genres/genres.h"

namespace orvane::genres {

// One node of the taxonomy and the name of its parent ("" for a root).
struct TaxonomyNode {
  std::string_view name;
  std::string_view parent;
};

// A canonical vocabulary genre whose own key is no node key, and its node.
struct NodeAlias {
  std::string_view canonical;
  std::string_view node;
};

// The most aliases one vocabulary row carries.
inline constexpr std::size_t kMaxVocabularyAliases = 14;

// A canonical genre name and its aliases (written in lower case; only their
// keys matter). The unused alias slots are empty.
struct VocabularyRow {
  std::string_view canonical;
  std::array<std::string_view, kMaxVocabularyAliases> aliasSlots;

  // The aliases, without the empty slots.
  std::span<const std::string_view> aliases() const;
};

// The constant tables, in table order: the taxonomy (the roots first, then
// each node with children followed by its children), the node alias table
// and the vocabulary.
std::span<const TaxonomyNode> genreTaxonomyNodes();
std::span<const NodeAlias> genreNodeAliases();
std::span<const VocabularyRow> genreVocabulary();

// The name key of a text: lower-cased, every run of characters other than
// "a".."z" and "0".."9" as one blank, no blank at either end. "" when
// nothing is left.
std::string normName(std::string_view text);
// The comparison key of a genre name: normName of the name with every "&"
// read as " and " ("Drum & Bass" gives "drum and bass").
std::string genreKey(std::string_view name);

// The vocabulary index: the key of each canonical name and of each of its
// aliases, mapped to the canonical name. No alias replaces the entry of a
// canonical name's own key ("hardcore" stays with "Hardcore", not the
// "Metalcore" alias), and aliases with an empty key are left out.
std::map<std::string, std::string> buildGenreVocab();

// The lookup indexes built from the tables. Build one (the server owns
// it) and pass it by reference; it must outlive every GenreTaxonomy that
// lookups() returns.
class MusicGenreTaxonomy {
 public:
  MusicGenreTaxonomy();
  MusicGenreTaxonomy(const MusicGenreTaxonomy&) = delete;
  MusicGenreTaxonomy& operator=(const MusicGenreTaxonomy&) = delete;

  // The node a genre name resolves to: the node whose key is the name's
  // key (node names win over vocabulary aliases); else the node of the
  // canonical genre the vocabulary gives for the key, through its own key
  // or the node alias table. nullopt for a name that resolves to nothing,
  // an empty key included.
  std::optional<std::string> resolveGenreNode(std::string_view name) const;
  // The node (exact name) followed by its ancestors up to its root, at most
  // kMaxGenreLineageSteps parents; empty for a name that is no node.
  std::vector<std::string> genreLineage(std::string_view node) const;
  // Whether the exact name is a taxonomy node.
  bool isNode(std::string_view name) const;

  // The two lookups as the genre rules take them, bound to this object.
  GenreTaxonomy lookups() const;

 private:
  std::unordered_map<std::string, std::string_view> nodeIndex_;  // node key -> node
  std::map<std::string, std::string> vocab_;                     // key -> canonical
  std::unordered_map<std::string_view, std::string_view> parents_;
  std::unordered_map<std::string_view, std::string_view> nodeAliases_;
};

}  // namespace orvane::genres
