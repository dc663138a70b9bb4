/*
 * Turns free-text genre names into nodes of a fixed tree by comparing normalised keys. The
 * constructor loads the constant tables into maps once; after that a lookup makes a key with
 * genreKey, tries the node index, then the vocabulary, then the node aliases. Lineage works
 * without keys: it follows exact node names through the parent map. The node, parent and node
 * alias maps hold views into the tables, so the text of those tables has to outlive the object.
 */
#include "genres/genre_taxonomy.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace orvane::genres {

namespace {

bool keyChar(char32_t cp) { return (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9'); }

}  // namespace

std::string normName(std::string_view text) {
  const std::string lower = base::ToLowerSimple(text);
  std::string out;
  bool gap = false;
  base::ForEachRune(lower, [&](char32_t cp, std::size_t, std::size_t) {
    if (!keyChar(cp)) {
      gap = true;
      return;
    }
    // The blank waits until another key character arrives, so the result can't end in one; the
    // out.empty() test drops it at the start.
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += static_cast<char>(cp);
  });
  return out;
}

std::string genreKey(std::string_view name) {
  std::string spelled;
  spelled.reserve(name.size());
  for (char c : name) {
    if (c == '&') {
      spelled += " and ";
    } else {
      spelled += c;
    }
  }
  return normName(spelled);
}

std::map<std::string, std::string> buildGenreVocab() {
  std::map<std::string, std::string> vocab;
  std::set<std::string> canonicalKeys;
  for (const VocabularyRow& row : genreVocabulary()) {
    std::string key = genreKey(row.canonical);
    canonicalKeys.insert(key);
    vocab[std::move(key)] = std::string(row.canonical);
  }
  // A second pass, because canonicalKeys must be complete before an alias is weighed: "hardcore"
  // under "Metalcore" has to be skipped wherever the "Hardcore" row stands.
  for (const VocabularyRow& row : genreVocabulary()) {
    for (std::string_view alias : row.aliases()) {
      std::string key = genreKey(alias);
      if (key.empty() || canonicalKeys.contains(key)) continue;
      vocab[std::move(key)] = std::string(row.canonical);
    }
  }
  return vocab;
}

MusicGenreTaxonomy::MusicGenreTaxonomy() : vocab_(buildGenreVocab()) {
  for (const TaxonomyNode& n : genreTaxonomyNodes()) {
    nodeIndex_.emplace(genreKey(n.name), n.name);
    parents_.emplace(n.name, n.parent);
  }
  for (const NodeAlias& a : genreNodeAliases()) nodeAliases_.emplace(a.canonical, a.node);
}

std::optional<std::string> MusicGenreTaxonomy::resolveGenreNode(std::string_view name) const {
  const std::string key = genreKey(name);
  if (key.empty()) return std::nullopt;
  if (auto node = nodeIndex_.find(key); node != nodeIndex_.end()) {
    return std::string(node->second);
  }
  auto canonical = vocab_.find(key);
  if (canonical == vocab_.end()) return std::nullopt;
  if (auto node = nodeIndex_.find(genreKey(canonical->second)); node != nodeIndex_.end()) {
    return std::string(node->second);
  }
  // Looked up by the exact canonical spelling, not by its genreKey, so the alias table must spell
  // the name as the vocabulary does.
  if (auto alias = nodeAliases_.find(canonical->second); alias != nodeAliases_.end()) {
    return std::string(alias->second);
  }
  return std::nullopt;
}

std::vector<std::string> MusicGenreTaxonomy::genreLineage(std::string_view node) const {
  auto it = parents_.find(node);
  if (it == parents_.end()) return {};
  std::vector<std::string> out{std::string(it->first)};
  // The bound gives at most nine names, the node and eight parents, and ends the walk even if the
  // parent links formed a loop.
  for (std::size_t step = 0; step < kMaxGenreLineageSteps; ++step) {
    const std::string_view parent = it->second;
    if (parent.empty()) break;
    out.emplace_back(parent);
    it = parents_.find(parent);
    if (it == parents_.end()) break;
  }
  return out;
}

bool MusicGenreTaxonomy::isNode(std::string_view name) const { return parents_.contains(name); }

GenreTaxonomy MusicGenreTaxonomy::lookups() const {
  GenreTaxonomy t;
  t.resolve = [this](std::string_view name) { return resolveGenreNode(name); };
  t.lineage = [this](std::string_view node) { return genreLineage(node); };
  return t;
}

}  // namespace orvane::genres
