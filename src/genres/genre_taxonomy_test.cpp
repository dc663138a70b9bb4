/*
 * Checks the genre tables and the lookups built on them, mostly as lists of inputs with their
 * wanted results. The table tests pin the counts, the shape of the tree and the keys that two rows
 * share; the others run the key, resolve, lineage and cleaning functions on real names. Lookups go
 * through one shared taxonomy, built on first use and only read, so the tests don't depend on
 * their order. A change to the tables has to be matched in the pinned counts and expected nodes.
 */
#include "genres/genre_taxonomy.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "genres/genre_editorial.h"

namespace orvane::genres {
namespace {

using Names = std::vector<std::string>;

const MusicGenreTaxonomy& taxonomy() {
  static const MusicGenreTaxonomy t;
  return t;
}

// Number of parents above the node: 0 for a root, 3 for "Trap (EDM)". The name must be a node,
// since an empty lineage would make the unsigned subtraction wrap to a huge value.
std::size_t depth(std::string_view node) { return taxonomy().genreLineage(node).size() - 1; }

TEST(GenreTablesTest, Counts) {
  std::map<std::size_t, int> byDepth;
  for (const TaxonomyNode& n : genreTaxonomyNodes()) byDepth[depth(n.name)]++;
  EXPECT_EQ(genreTaxonomyNodes().size(), 364u);
  // The levels add up to the node count: 21 + 184 + 150 + 9 = 364. The deepest nodes need three
  // parent steps, well under kMaxGenreLineageSteps, so no lineage is cut short.
  EXPECT_EQ(byDepth, (std::map<std::size_t, int>{{0, 21}, {1, 184}, {2, 150}, {3, 9}}));
  EXPECT_EQ(genreNodeAliases().size(), 29u);
  EXPECT_EQ(genreVocabulary().size(), 76u);
  std::size_t aliases = 0;
  for (const VocabularyRow& row : genreVocabulary()) aliases += row.aliases().size();
  EXPECT_EQ(aliases, 327u);
}

TEST(GenreTablesTest, TreeAndKeysAreWellFormed) {
  std::set<std::string> names, keys;
  for (const TaxonomyNode& n : genreTaxonomyNodes()) {
    SCOPED_TRACE(std::string(n.name));
    EXPECT_TRUE(names.insert(std::string(n.name)).second) << "repeated node";
    const std::string key = genreKey(n.name);
    // nodeIndex_ keeps the first node of a key, so a second node with the same key could not be
    // reached by name.
    EXPECT_TRUE(keys.insert(key).second) << "node key shared: " << key;
    for (char c : key) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ');
    EXPECT_FALSE(key.empty() || key.front() == ' ' || key.back() == ' ');
    EXPECT_EQ(key.find("  "), std::string::npos);
  }
  for (const TaxonomyNode& n : genreTaxonomyNodes()) {
    if (n.parent.empty()) continue;
    EXPECT_TRUE(names.contains(std::string(n.parent))) << n.parent;
  }
  for (const NodeAlias& a : genreNodeAliases()) {
    SCOPED_TRACE(std::string(a.canonical));
    EXPECT_TRUE(taxonomy().isNode(a.node));
    // The table serves only canonical genres whose key is no node key.
    EXPECT_FALSE(keys.contains(genreKey(a.canonical)));
  }
}

// Which vocabulary rows bring each key: only "hardcore" (the canonical
// "Hardcore", an alias of "Metalcore") and "indie pop" (the canonical
// "Indie Pop", an alias of "Indie Rock") come from two rows.
TEST(GenreTablesTest, OnlyTwoKeysComeFromTwoRows) {
  // Holds sets of canonical names, so an alias that repeats inside its own row still counts as one
  // source.
  std::map<std::string, std::set<std::string>> rows;
  for (const VocabularyRow& row : genreVocabulary()) {
    rows[genreKey(row.canonical)].insert(std::string(row.canonical));
    for (std::string_view alias : row.aliases()) {
      rows[genreKey(alias)].insert(std::string(row.canonical));
    }
  }
  std::set<std::string> shared;
  for (const auto& [key, from] : rows) {
    if (from.size() > 1) shared.insert(key);
  }
  // Both shared keys are canonical ones, so buildGenreVocab settles them by skipping the alias. No
  // key is contested by two aliases alone, where the later row would win.
  EXPECT_EQ(shared, (std::set<std::string>{"hardcore", "indie pop"}));
  EXPECT_EQ(rows["vaporwave"], (std::set<std::string>{"Vaporwave"}));
  EXPECT_EQ(buildGenreVocab().at("hardcore"), "Hardcore");
  EXPECT_EQ(buildGenreVocab().at("indie pop"), "Indie Pop");
}

TEST(GenreKeyTest, Keys) {
  struct Case {
    std::string in, want;
  };
  // In "  Trap (EDM) " the leading blanks are dropped, " (" shrinks to one blank and the closing
  // ") " is never written, giving "trap edm".
  const Case cases[] = {
      {"Drum & Bass", "drum and bass"},
      {"Rock & Roll", "rock and roll"},
      {"Children's", "children s"},
      {"Nü Metal", "n metal"},
      {"  Trap (EDM) ", "trap edm"},
      {"R&B", "r and b"},
      {"HIP\tHOP", "hip hop"},
      {"?!/ --", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(genreKey(c.in), c.want);
  }
  EXPECT_EQ(normName("Zelda: Breath of the WILD"), "zelda breath of the wild");
  EXPECT_EQ(normName("zelda-breath-of-the-wild"), "zelda breath of the wild");
  // normName drops the "&" as a separator; genreKey would give "pok mon and co".
  EXPECT_EQ(normName("Pokémon & Co"), "pok mon co");
}

TEST(ResolveGenreNodeTest, Names) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // "nu metal" and "Nü Metal" have different keys: the second matches its own node, while the
  // first goes through the vocabulary to "Heavy Metal". "hardcore" is no node key either, so its
  // canonical "Hardcore" reaches "Rave" through the node alias table.
  const Case cases[] = {
      {"hip hop", "Rap"},
      {"lofi hip hop", "Rap"},
      {"Trap", "Rap"},
      {"trap music", "Rap"},
      {"drill", "Rap"},
      {"hip hop rap", "Rap"},
      {"Drum & Bass", "Jungle/Drum'n'Bass"},
      {"drum and bass", "Jungle/Drum'n'Bass"},
      {"rnb", "R&B"},
      {"R&B", "R&B"},
      {"kpop", "K-Pop"},
      {"K-Pop", "K-Pop"},
      {"synth pop", "Synth Pop"},
      {"blue eyed soul", "Blue-Eyed Soul"},
      {"singer songwriter", "Singer/Songwriter"},
      {"video game", "Video Game Music"},
      {"ost", "Soundtracks"},
      {"electronic dance music", "Electronic"},
      {"chill out", "Downtempo"},
      {"acid house", "Acid House"},
      {"nu metal", "Heavy Metal"},
      {"Nü Metal", "Nü Metal"},
      {"hardcore", "Rave"},
      {"indie pop", "Indie Pop"},
      {"Vaporwave", "Vaporwave"},
      {"future funk", "Vaporwave"},
      {"mallsoft", "Vaporwave"},
      {"Trap (EDM)", "Trap (EDM)"},
      {"French", "French"},
      {"Instrumental", std::nullopt},
      {"Acoustic", std::nullopt},
      {"field recordings", std::nullopt},
      {"post minimal", std::nullopt},
      {"belgian", std::nullopt},
      {"label", std::nullopt},
      {"", std::nullopt},
      {"&/!", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(taxonomy().resolveGenreNode(c.in), c.want);
    EXPECT_EQ(taxonomy().lookups().Resolve(c.in), c.want);
  }
}

TEST(GenreLineageTest, Chains) {
  struct Case {
    std::string in;
    Names want;
  };
  // Lineage compares exact names, so "trap (edm)" gives nothing although resolveGenreNode would
  // find "Trap (EDM)" for it.
  const Case cases[] = {
      {"Trap (EDM)", {"Trap (EDM)", "EDM", "Club/Dance", "Electronic"}},
      {"Gabba", {"Gabba", "Hardcore Techno", "Techno", "Electronic"}},
      {"Electronic", {"Electronic"}},
      {"Vaporwave", {"Vaporwave", "Electronic"}},
      {"Nü Metal", {"Nü Metal", "Heavy Metal", "Pop/Rock"}},
      {"Hip-Hop", {}},
      {"trap (edm)", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(taxonomy().genreLineage(c.in), c.want);
    EXPECT_EQ(taxonomy().lookups().Lineage(c.in), c.want);
  }
}

// The music genre rules on the real taxonomy: names collapse onto their
// node, a nationality word that is no node is dropped, one that is a node
// ("French") stays, and no junk rule applies.
TEST(ResolveGenreNodeTest, MusicGenreCleaning) {
  struct Case {
    Names in, want;
  };
  // "Rock; Pop" is looked up whole under the key "rock pop", not split at the semicolon. "80s" and
  // "Seen Live" go because no node answers to them, not because of isJunkGenre.
  const Case cases[] = {
      {{"hip hop", "hip-hop", "Rap", "japanese"}, {"Rap"}},
      {{"French", "french"}, {"French"}},
      {{"Rock; Pop", "Rock", "Pop", "Seen Live"}, {"Pop/Rock", "Pop"}},
      {{"Kizomba", "80s"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.front());
    EXPECT_EQ(cleanGenreNames(c.in, "music", taxonomy().lookups()), c.want);
  }
}

// Every vocabulary entry resolves, when it resolves at all, to a node whose
// lineage ends at a root.
TEST(ResolveGenreNodeTest, EveryResolvedNameHasALineage) {
  for (const VocabularyRow& row : genreVocabulary()) {
    std::vector<std::string_view> names{row.canonical};
    names.insert(names.end(), row.aliases().begin(), row.aliases().end());
    for (std::string_view name : names) {
      std::optional<std::string> node = taxonomy().resolveGenreNode(name);
      if (!node) continue;
      SCOPED_TRACE(std::string(name));
      const Names chain = taxonomy().genreLineage(*node);
      // Fatal on failure, because back() on an empty chain is undefined.
      ASSERT_FALSE(chain.empty());
      // Depth 0 means the last name has no parent, so the chain ended at a root and was not cut by
      // the step limit.
      EXPECT_EQ(depth(chain.back()), 0u);
    }
  }
}

// Every editorial text names a taxonomy node, "Vaporwave" among them.
TEST(GenreTablesTest, EveryEditorialKeyIsANode) {
  EXPECT_EQ(genreEditorialTexts().size(), 187u);
  for (const EditorialGenreText& t : genreEditorialTexts()) {
    EXPECT_TRUE(taxonomy().isNode(t.node)) << t.node;
  }
  EXPECT_TRUE(genreEditorialText("Vaporwave"));
}

}  // namespace
}  // namespace orvane::genres
