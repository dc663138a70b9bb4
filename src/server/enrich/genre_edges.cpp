/*
 * Turns genre, mood and occasion names into catalogue nodes and edges through the apply unit's
 * writer. A name is first brought to its node name, then checked against the entity's existing
 * edges, and then the node is written before the edge, because the edge needs the identifier the
 * node's upsert returns. Failures that end the unit go back to the caller, while others cost at
 * most the rest of that name's work. The display-side cleaning at the end touches only the detail
 * it is given.
 */
#include "server/enrich/genre_edges.h"

#include <optional>
#include <string>
#include <vector>

#include "base/sqlite/sqlite.h"
#include "core/entity_text.h"
#include "genres/genre_editorial.h"
#include "graph/catalog/catalog.h"
#include "graph/catalog/catalog_writer.h"
#include "graph/reads/entity_reads.h"
#include "graph/reads/reads.h"
#include "graph/scan/scan_writer.h"
#include "server/enrich/apply_enrichment.h"
#include "server/enrich/apply_unit.h"

namespace orvane::server::pipeline {

namespace {

using base::Error;

// Whether entity already has an edge of relType to a nodeType entity named
// name, read on the unit's transaction; a failed read counts as no edge.
// Sets ended when the unit cannot go on.
bool hasNamedEdge(const base::Context& ctx, graph::ScanWriter& w, const core::Entity& entity,
                  std::string_view relType, std::string_view nodeType, std::string_view name,
                  Error& ended) {
  bool found = false;
  Error err = w.RunInTask(ctx, std::vector<std::string>{},
                          [&](base::sqlite::Tx& tx, graph::CatalogWriter&) {
                            auto has = graph::Catalog::hasRelationshipToNamedEntityTx(
                                ctx, tx, entity.id, relType, nodeType, name);
                            if (!has) return has.error();
                            found = *has;
                            return Error();
                          });
  // False alone cannot tell "no edge" from "unit over", so callers must check ended after a false
  // answer. An ordinary read failure leaves ended unset and lets them go on to write.
  if (err && applyUnitEnded(ctx, err)) ended = applyUnitError(ctx, err);
  return !err && found;
}

core::Entity node(std::string type, std::string name, std::string mode) {
  core::Entity e;
  e.type = std::move(type);
  e.canonicalName = name;
  e.sortName = name;
  e.modeId = std::move(mode);
  // Must stay the last use of name: the two fields above copy it, and this line moves it away.
  e.attrs["name"] = std::move(name);
  return e;
}

// The error that ends the unit, or none when err is only this write's.
Error unitEnd(const base::Context& ctx, const Error& err) {
  return err && applyUnitEnded(ctx, err) ? applyUnitError(ctx, err) : Error();
}

// Upserts a genre node; a music genre that has no description yet (one
// just made) takes its editorial text at once, so that it does not wait
// for the next editorial version. A failed read of the stored row leaves
// the description alone. Answers the node's identifier.
base::Result<std::string> upsertGenre(const base::Context& ctx, graph::ScanWriter& w,
                                      core::Entity genre) {
  auto id = w.UpsertEntity(genre);
  if (!id || genre.type != "music.genre") return id;
  const std::optional<std::string_view> text = genres::genreEditorialText(genre.canonicalName);
  if (!text) return id;
  bool described = true;
  Error err = w.RunInTask(ctx, std::vector<std::string>{},
                          [&](base::sqlite::Tx& tx, graph::CatalogWriter&) -> Error {
                            auto stored = graph::EntityReads::entityTx(ctx, tx, *id);
                            if (!stored) return stored.error();
                            // A row that is not found counts as described, so the second upsert
                            // below happens only for a row that was read and has an empty
                            // description.
                            described = !*stored || !(*stored)->description.empty();
                            return Error();
                          });
  if (err) {
    // Short of the unit's end, the node is already stored, so its identifier is still answered and
    // the caller can link to it.
    if (Error end = unitEnd(ctx, err)) return end;
    return id;
  }
  if (described) return id;
  // Writes the same node again, now with its identifier and text. This second result is the one
  // answered, so a failure here reaches the caller as a failed node even though the first upsert
  // succeeded.
  genre.id = *id;
  genre.description = std::string(*text);
  return w.UpsertEntity(genre);
}

}  // namespace

Error addGenreEdgeTx(const base::Context& ctx, graph::ScanWriter& w, std::string_view name,
                     const core::Entity& entity, const genres::GenreTaxonomy& taxonomy) {
  const genres::GenreTypes types = genres::genreTypeAndRel(entity.type);
  if (types.genreType.empty() || types.relType.empty()) return Error();
  const bool music = types.genreType == "music.genre";
  std::string target;
  if (music) {
    // Music accepts only names the taxonomy knows; an unresolved name is dropped here and creates
    // no node. Other modes take any name that has a non-empty canonical form.
    std::optional<std::string> resolved = taxonomy.Resolve(name);
    if (!resolved) return Error();
    target = std::move(*resolved);
  } else {
    target = genres::canonicalGenreName(name);
  }
  if (target.empty()) return Error();

  Error ended;
  // The check uses the resolved target, not the name as given, so two spellings of one genre find
  // the same edge. Finding it also skips the parent chain.
  if (hasNamedEdge(ctx, w, entity, types.relType, types.genreType, target, ended)) return Error();
  if (ended) return ended;

  auto genreId =
      upsertGenre(ctx, w, node(types.genreType, target, core::modeFromType(types.genreType)));
  if (!genreId) return unitEnd(ctx, genreId.error());
  auto rel =
      w.UpsertRelationship(enrichEdge(entity.id, *genreId, types.relType, kGenreEdgeConfidence));
  // The genre node exists even if its edge was refused, so for music the parent chain is still
  // built unless the unit ended.
  if (!rel) {
    if (Error end = unitEnd(ctx, rel.error())) return end;
  }
  if (!music) return Error();
  return ensureGenreParentChainTx(ctx, w, *genreId, target, taxonomy);
}

Error ensureGenreParentChainTx(const base::Context& ctx, graph::ScanWriter& w,
                               std::string_view genreId, std::string_view nodeName,
                               const genres::GenreTaxonomy& taxonomy) {
  const std::vector<std::string> lineage = taxonomy.Lineage(nodeName);
  std::string child(genreId);
  // Element 0 stands for the node genreId already identifies, so parents start at 1. A lineage of
  // three names writes two parent nodes and two edges, first to second and second to third; a
  // lineage of one or none writes nothing.
  for (std::size_t i = 1; i < lineage.size(); ++i) {
    auto parentId = upsertGenre(ctx, w, node("music.genre", lineage[i], "music"));
    if (!parentId) return unitEnd(ctx, parentId.error());
    auto rel = w.UpsertRelationship(
        enrichEdge(child, *parentId, "music.subgenre_of", kSubgenreEdgeConfidence));
    // A refused edge leaves a gap but the climb goes on, since the parent's identifier is known. A
    // refused parent node stops it above, because the next edge would have no child.
    if (!rel) {
      if (Error end = unitEnd(ctx, rel.error())) return end;
    }
    child = std::move(*parentId);
  }
  return Error();
}

Error addMoodOccasionEdgeTx(const base::Context& ctx, graph::ScanWriter& w, std::string_view name,
                            std::string_view kind, const core::Entity& entity) {
  const std::string controlled = genres::controlledNodeName(name);
  if (controlled.empty()) return Error();
  if (core::modeFromType(entity.type) != "music") return Error();
  // Only the exact kind "occasion" selects the occasion type; any other value gives a mood node.
  // The chosen string serves both as the node's type and as the relationship's type below.
  const std::string nodeType = kind == "occasion" ? "music.occasion" : "music.mood";
  if (entity.type == nodeType) return Error();

  Error ended;
  if (hasNamedEdge(ctx, w, entity, nodeType, nodeType, controlled, ended)) return Error();
  if (ended) return ended;

  core::Entity n = node(nodeType, controlled, "music");
  n.attrs["kind"] = std::string(kind);
  auto nodeId = w.UpsertEntity(n);
  if (!nodeId) return unitEnd(ctx, nodeId.error());
  auto rel = w.UpsertRelationship(enrichEdge(entity.id, *nodeId, nodeType, kGenreEdgeConfidence));
  if (!rel) return unitEnd(ctx, rel.error());
  return Error();
}

void ensureGenreEdges(graph::EntityDetail* detail, const genres::GenreTaxonomy& taxonomy) {
  if (detail == nullptr || detail->entity.attrs.empty()) return;
  base::JsonObject& attrs = detail->entity.attrs;
  const std::vector<std::string> read = attrTextList(attrs, "genres");
  std::vector<std::string> cleaned =
      genres::cleanGenreNames(read, core::modeFromType(detail->entity.type), taxonomy);
  // The comparison is with the strings read, not the raw attribute. [1,2] reads as empty and
  // cleans to empty, so the numbers stay, whereas ["belgian"] cleans to empty, differs from what
  // was read, and is replaced by [].
  if (cleaned == read) return;
  base::JsonArray out;
  for (std::string& name : cleaned) out.emplace_back(std::move(name));
  attrs["genres"] = std::move(out);
}

}  // namespace orvane::server::pipeline
