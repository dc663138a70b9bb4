// The household's saved collections (tables collections and
// collection_items): static lists with items in a stored order, rule-based
// lists whose CollectionQuery runs against the catalogue on every read, and
// the lists the server makes itself. Collections belong to no profile.
// RunCollection also serves as the general entity filter of other callers.
//
// Thread safety: every operation is safe from any thread. Reads use the
// read pool; writes take the store's writer lock as interactive writers
// (callers must not hold it), so background writers yield to them.
//
// Errors: the compiler's messages (collection_query.h, collection_order.h),
// "collections: marshal query: %w"; database and constraint errors (an
// unknown collection or entity when adding an item) are returned
// unchanged. A failed save leaves the previous collection and its items as
// they were.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "core/catalog.h"
#include "core/vocabulary.h"
#include "graph/collections/collection_query.h"

namespace orvane::graph {

class Store;

// The listen-later collection every catalogue holds: manual, global, made
// by the system, named "Listen Later".
inline constexpr std::string_view kListenLaterID = "listen-later";
inline constexpr std::string_view kListenLaterName = "Listen Later";

// Creates the listen-later collection when the catalogue lacks it, in one
// statement that leaves an existing one as it is. A migration step; runs
// at every open, so that the collection's first use reads it instead of
// waiting for the writer.
base::Error migrateListenLater(base::sqlite::Pool& db);

// One value of a facet and the number of entities (or list elements) that
// carry it.
struct FacetCount {
  std::string value{};
  int64_t count = 0;

  friend bool operator==(const FacetCount&, const FacetCount&) = default;
};

// The grouped statement of Collections::FacetCounts with its arguments,
// for the test of its plan.
base::Result<CollectionWhere> facetCountsStatement(const core::CollectionQuery& q,
                                                   std::string_view facet,
                                                   const std::vector<std::string>* onlyIds,
                                                   int64_t limit);

class Collections {
 public:
  explicit Collections(Store& store) : store_(store) {}
  Collections(const Collections&) = delete;
  Collections& operator=(const Collections&) = delete;

  // The entities matching q, ordered by its orderBy (orderExpr), at most its
  // limit (1 to 1000, else 200); an empty list when none match. A query
  // that does not compile fails before any statement runs.
  base::Result<std::vector<core::Entity>> RunCollection(const base::Context& ctx,
                                                        const core::CollectionQuery& q);

  // The ids of every entity matching q's type, mode and clauses (its order
  // and limit are not read), by id.
  base::Result<std::vector<std::string>> CollectionIDs(const base::Context& ctx,
                                                       const core::CollectionQuery& q);
  // The values of facet over every entity matching q's type, mode and
  // clauses (order and limit not read), and, when onlyIds is given, whose
  // id is among them, counted in one grouped statement: by count
  // descending, then value ascending (byte order), at most limit (below 1:
  // none). The facet "mode" counts mode ids and "type" types (also empty
  // ones); any other facet (lower-case) reads the attribute of that name:
  // each element of a list (texts trimmed, numbers and booleans in their
  // text form, blanks and other values left out), or a text, trimmed, when
  // not blank. A facet name holding a double quote or a backslash counts
  // nothing.
  base::Result<std::vector<FacetCount>> FacetCounts(const base::Context& ctx,
                                                    const core::CollectionQuery& q,
                                                    std::string_view facet,
                                                    const std::vector<std::string>* onlyIds,
                                                    int64_t limit);

  // Inserts or updates c by id, completing it in place: an empty id gets a
  // new one, an empty type "manual", an empty scope "global", an empty
  // creator "user", a zero time the current one. An existing collection
  // keeps its stored creator and creation time, which c then carries too.
  // The stored items are replaced by c's items with positions 0, 1, 2... in
  // list order (a repeated entity keeps its first position), which c's
  // items then carry. One transaction.
  base::Error SaveCollection(const base::Context& ctx, core::Collection& c);

  // Creates c when no collection has its id, with SaveCollection's
  // defaults but none of its items (one INSERT ... ON CONFLICT DO NOTHING,
  // so two first uses at once make one row), and answers the stored
  // collection without items: the one just made or the one already there.
  // A collection already there is read without taking the writer lock.
  base::Result<core::Collection> EnsureCollection(const base::Context& ctx, core::Collection c);

  // Every collection by name (then id), without items.
  base::Result<std::vector<core::Collection>> ListCollections(const base::Context& ctx);
  // The collection without items; nullopt (no error) for an unknown id.
  base::Result<std::optional<core::Collection>> GetCollection(const base::Context& ctx,
                                                              std::string_view id);
  // The collection's items by position ascending.
  base::Result<std::vector<core::CollectionItem>> CollectionItems(const base::Context& ctx,
                                                                  std::string_view id);
  // The entities of the items, in item order, read 500 ids per statement;
  // an item whose entity no longer exists is skipped.
  base::Result<std::vector<core::Entity>> ItemEntities(
      const base::Context& ctx, const std::vector<core::CollectionItem>& items);
  // Deletes the collection and its items; false (no error) when no
  // collection has the id.
  base::Result<bool> DeleteCollection(const base::Context& ctx, std::string_view id);

  // Appends the entity after the collection's last position (0 for an empty
  // collection); an entity already there keeps its position.
  base::Error AddCollectionItem(const base::Context& ctx, std::string_view collectionId,
                                std::string_view entityId);
  // Removes the entity; the other positions stay as they are. False (no
  // error) when the collection holds no such item.
  base::Result<bool> RemoveCollectionItem(const base::Context& ctx, std::string_view collectionId,
                                          std::string_view entityId);

 private:
  Store& store_;
};

}  // namespace orvane::graph
