// Presentation projections: replacing one source's contribution to an
// entity (its presentation candidates, its current-result row and the
// artwork it stands behind) and re-electing the entity's presented
// description and attribute members from the candidates left.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "graph/artwork/artworks.h"
#include "graph/browse/browse_index.h"
#include "graph/browse/browse_index_sql.h"
#include "graph/evidence/evidence.h"
#include "graph/evidence/presentation.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// The two kinds of field projected here: the description column, and one member of the entity's
// attrs object, so "attrs:year" stands for the member "year". The SQL condition below spells both
// out again and has to change together with them.
constexpr std::string_view kDescriptionField = "description";
constexpr std::string_view kAttrsPrefix = "attrs:";

// The presentation fields of one entity and source, whatever the revision;
// owner version choices share the table and are left alone.
constexpr std::string_view kSourcePresentationFields =
    "entity_id=? AND source=? AND (field='description' OR field LIKE 'attrs:%')";

// Where a picture came from: its source URI when set, else its URI.
constexpr std::string_view kEffectiveSourceURI = "COALESCE(NULLIF(TRIM(a.source_uri),''),a.uri)";

// The entity's attrs text decoded; blank is an empty object.
base::Result<base::JsonObject> decodeAttrs(std::string_view text) {
  // Text that is not a JSON object is an error and not an empty object, because the caller writes
  // the object back over the stored text and would otherwise lose its content.
  if (base::TrimSpace(text).empty()) return base::JsonObject();
  auto v = base::ParseJson(text);
  if (!v) return base::wrap(v.error(), "decode entity attrs");
  if (!v->is_object()) {
    return base::errorf("decode entity attrs: json: cannot decode {} into an object",
                        v->is_array() ? "an array" : "a scalar");
  }
  return std::move(v->get_object());
}

// What is gathered about one entity over all projections of a call. Several sources may add to the
// same touched set, so each field is elected once, at the end.
struct MetEntity {
  std::string attrs;              // the attrs text as read
  std::set<std::string> touched;  // ascending text order
};

}  // namespace

// Brings a field name into the form it is stored under, or answers "" for a name that is no
// presentation field. " attrs: year " becomes "attrs:year", while "attrs:" without a key and
// "title" both give "".
std::string normalizePresentationField(std::string_view name) {
  const std::string_view n = base::TrimSpace(name);
  if (n == kDescriptionField) return std::string(kDescriptionField);
  if (!n.starts_with(kAttrsPrefix)) return "";
  const std::string_view key = base::TrimSpace(n.substr(kAttrsPrefix.size()));
  if (key.empty()) return "";
  return std::string(kAttrsPrefix) + std::string(key);
}

// Answers the JSON text of the elected candidate, still undecoded. An empty optional means that no
// candidate was elected, which callers must keep apart from an error.
base::Result<std::optional<std::string>> selectedPresentationValue(const base::Context& ctx,
                                                                   sql::Executor& tx,
                                                                   std::string_view entityId,
                                                                   std::string_view field) {
  auto elected = electFieldCandidate(ctx, tx, entityId, field);
  if (!elected) return elected.error();
  if (!*elected) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*elected)->valueJson));
}

// Makes the source's pictures of the entity match the keys in two steps: matching pictures are
// first claimed for the source, then the source's pictures outside the keys are deleted. The
// source must arrive trimmed and in lower case, since the listing compares it with the lower-cased
// column.
Error replaceArtworkProjectionTx(const base::Context& ctx, sql::Tx& tx, std::string_view entityId,
                                 std::string_view source,
                                 const std::vector<ArtworkSourceKey>& keys) {
  // Blank kinds or URIs are dropped and repeats collapse. With no key left, the source loses each
  // picture that is neither chosen nor local.
  std::set<std::pair<std::string, std::string>> keySet;
  for (const auto& k : keys) {
    const std::string_view kind = base::TrimSpace(k.kind);
    const std::string_view uri = base::TrimSpace(k.sourceUri);
    if (kind.empty() || uri.empty()) continue;
    keySet.emplace(std::string(kind), std::string(uri));
  }

  // Claim the entity's pictures that came from a named place; local and
  // owner pictures keep their source even when a provider names their URI.
  static const std::string kClaim =
      fmt::format("UPDATE artwork AS a SET source=? WHERE a.entity_id=? AND {}=? AND NOT {}",
                  kEffectiveSourceURI, artworkLocalSourceSQL());
  // The claim goes by URI alone, so a URI listed under two kinds needs one update. The kind counts
  // only in the deletion below.
  std::set<std::string> claimed;
  for (const auto& [kind, uri] : keySet) {
    if (!claimed.insert(uri).second) continue;
    if (Error e = execError(tx.Exec(ctx, kClaim, {source, entityId, uri}))) return e;
  }

  struct Row {
    std::string id;
    std::string kind;
    std::string uri;
    bool keep = false;  // chosen, or local
  };
  static const std::string kList = fmt::format(
      "SELECT a.id,TRIM(COALESCE(a.kind,'')),{},"
      "EXISTS(SELECT 1 FROM artwork_selections s WHERE s.artwork_id=a.id) OR {} "
      "FROM artwork a WHERE a.entity_id=? AND lower(trim(COALESCE(a.source,'')))=?",
      kEffectiveSourceURI, artworkLocalSourceSQL());
  // The rows are collected first and deleted after the query has ended, so the table is not
  // changed under a running read.
  std::vector<Row> rows;
  Error err = tx.Query(ctx, kList, {entityId, source}, [&](const sql::Row& r) {
    // The URI is trimmed here because the SQL falls back to the plain uri column untrimmed, while
    // the keys were trimmed above.
    rows.push_back({r.Text(0), r.Text(1), std::string(base::TrimSpace(r.TextView(2))), r.Bool(3)});
    return Error();
  });
  if (err) return err;
  for (const Row& row : rows) {
    if (row.keep || keySet.contains({row.kind, row.uri})) continue;
    if (Error e = execError(tx.Exec(ctx, "DELETE FROM artwork WHERE id=?", {row.id}))) return e;
  }
  return Error();
}

// Works in two passes: the first rewrites the rows of each projection, the second elects the
// touched fields of each entity. Electing only after all writes lets two sources of one entity in
// the same call compete with their new candidates. Returns the entities met, once each in
// ascending order. After an error the caller has to roll back, as earlier writes are already in
// the transaction.
base::Result<std::vector<std::string>> replaceEntityPresentationSourcesTx(
    const base::Context& ctx, sql::Tx& tx,
    const std::vector<PresentationSourceProjection>& projections) {
  const std::string stamp = base::FormatNineTime(now());
  std::map<std::string, MetEntity> met;  // ordered by identifier
  // An entity that does not exist is skipped without an error, and remembered so that later
  // projections for it do not query again.
  std::set<std::string> missing;

  for (const PresentationSourceProjection& p : projections) {
    const std::string entity(base::TrimSpace(p.entityId));
    // Lower case keeps one source from being stored under two spellings, and the artwork step
    // relies on it.
    const std::string source = base::ToLowerSimple(base::TrimSpace(p.source));
    const std::string revision(base::TrimSpace(p.revision));
    if (entity.empty() || source.empty() || missing.contains(entity)) continue;

    // The attrs text is read once per entity. It stays current because the entities table is not
    // updated before the second pass.
    auto it = met.find(entity);
    if (it == met.end()) {
      std::string attrs;
      Error e = tx.QueryRow(ctx, "SELECT COALESCE(attrs,'') FROM entities WHERE id=?", {entity},
                            [&](const sql::Row& r) {
                              attrs = r.Text(0);
                              return Error();
                            });
      if (base::Is(e, sql::kErrNoRows)) {
        missing.insert(entity);
        continue;
      }
      if (e) return e;
      it = met.emplace(entity, MetEntity{std::move(attrs), {}}).first;
    }
    MetEntity& m = it->second;

    // The source's earlier presentation candidates go, and their fields
    // are elected again.
    static const std::string kOldFields =
        "SELECT DISTINCT field FROM entity_field_candidates WHERE " +
        std::string(kSourcePresentationFields);
    // Must run before the delete, which removes the only trace of these fields. If the source held
    // "attrs:year" and no longer offers it, the field still counts as touched, so another source's
    // value takes over or the member is erased.
    Error e = tx.Query(ctx, kOldFields, {entity, source}, [&](const sql::Row& r) {
      m.touched.insert(r.Text(0));
      return Error();
    });
    if (e) return e;
    static const std::string kDeleteOld =
        "DELETE FROM entity_field_candidates WHERE " + std::string(kSourcePresentationFields);
    if (Error de = execError(tx.Exec(ctx, kDeleteOld, {entity, source}))) return de;

    // The flag decides only about this row; candidates and artwork below are processed either way.
    if (p.current) {
      e = execError(tx.Exec(ctx,
                            "INSERT INTO entity_presentation_sources(entity_id,source,"
                            "source_revision,priority,projected_at) VALUES(?,?,?,?,?) "
                            "ON CONFLICT(entity_id,source) DO UPDATE SET "
                            "source_revision=excluded.source_revision,"
                            "priority=excluded.priority,projected_at=excluded.projected_at",
                            {entity, source, revision, p.priority, stamp}));
    } else {
      e = execError(tx.Exec(ctx,
                            "DELETE FROM entity_presentation_sources WHERE entity_id=? AND "
                            "source=?",
                            {entity, source}));
    }
    if (e) return e;

    // The last occurrence of a field wins.
    std::map<std::string, const base::JsonValue*> fields;
    // Keyed by the normalised name, so "attrs:year" and "attrs: year" count as one field. The map
    // holds pointers into the projection, which outlives it.
    for (const PresentationCandidate& c : p.candidates) {
      std::string field = normalizePresentationField(c.field);
      if (!field.empty()) fields[std::move(field)] = &c.value;
    }
    for (const auto& [field, value] : fields) {
      // Covers fields the source did not offer before; the old-field query above cannot have found
      // those.
      m.touched.insert(field);
      // The JSON writer cannot fail: a non-finite number is written as
      // null.
      const std::string valueJson = base::ToJSON(*value);
      e = execError(tx.Exec(ctx,
                            "INSERT INTO entity_field_candidates(id,entity_id,field,source,"
                            "source_revision,value_json,value_hash,priority,locked,selected_at) "
                            "VALUES(?,?,?,?,?,?,?,?,0,?)",
                            {newID(), entity, field, source, revision, valueJson,
                             fieldCandidateValueHash(valueJson), p.priority, stamp}));
      if (e) return e;
    }

    if (Error ae = replaceArtworkProjectionTx(ctx, tx, entity, source, p.artwork)) return ae;
  }

  // Second pass: begins with the attrs as they were read and changes only touched members, so the
  // others keep their values.
  for (auto& [entity, m] : met) {
    auto attrs = decodeAttrs(m.attrs);
    if (!attrs) return attrs.error();
    // Tells an untouched description, whose column is left alone, from a touched one without a
    // candidate, which is written as empty text.
    bool descriptionTouched = false;
    std::string description;
    for (const std::string& field : m.touched) {
      auto value = selectedPresentationValue(ctx, tx, entity, field);
      if (!value) return value.error();
      if (field == kDescriptionField) {
        descriptionTouched = true;
        // No candidate is left: the description stays empty and the update below clears the
        // column.
        if (!*value) continue;
        auto v = base::ParseJson(**value);
        if (!v) return base::wrap(v.error(), "decode description candidate");
        if (!v->is_string()) {
          return base::errorf("decode description candidate: json: cannot decode {} into a text",
                              **value);
        }
        description = std::string(v->get_string());
        continue;
      }
      // Cuts the prefix off, so "attrs:year" changes the member "year".
      const std::string key = field.substr(kAttrsPrefix.size());
      if (!*value) {
        attrs->erase(key);
        continue;
      }
      // A member may be of whatever JSON type the candidate holds, unlike the description, which
      // has to be a string.
      auto v = base::ParseJson(**value);
      if (!v) return base::wrap(v.error(), fmt::format("decode {} candidate", field));
      (*attrs)[key] = std::move(*v);
    }
    // The update runs for each entity met, even with nothing touched, so updated_at moves forward
    // in that case too.
    const std::string attrsText = base::ToJSON(*attrs);
    Error e = descriptionTouched
                  ? execError(tx.Exec(
                        ctx, "UPDATE entities SET description=?,attrs=?,updated_at=? WHERE id=?",
                        {description, attrsText, stamp, entity}))
                  : execError(tx.Exec(ctx, "UPDATE entities SET attrs=?,updated_at=? WHERE id=?",
                                      {attrsText, stamp, entity}));
    if (e) return e;
  }

  std::vector<std::string> changed;
  changed.reserve(met.size());
  for (const auto& [entity, m] : met) changed.push_back(entity);
  return changed;
}

// Runs the replacement in its own transaction under the writer lock, then refreshes the browse
// index for the entities met. Answers the number of entities, not of projections: two sources of
// one entity count as 1.
base::Result<int64_t> Evidence::ReplaceEntityPresentationSources(
    const base::Context& ctx, const std::vector<PresentationSourceProjection>& projections) {
  if (projections.empty()) return int64_t{0};
  std::vector<std::string> changed;
  {
    // Declared before the transaction and so destroyed after it: the lock is still held when the
    // transaction ends, on the error returns as well.
    WriterHold hold = store_.HoldWriter();
    auto tx = store_.DB().Begin(ctx, /*immediate=*/true);
    if (!tx) return tx.error();
    auto replaced = replaceEntityPresentationSourcesTx(ctx, *tx, projections);
    if (!replaced) return replaced.error();
    if (Error e = tx->Commit()) return e;
    // Handed out only after the commit, so the index refresh never sees entities of a transaction
    // that failed.
    changed = std::move(*replaced);
  }

  // Runs with the lock released and the rows committed. An error from here does not undo the
  // replacement: the caller gets the error although the new projections are stored.
  if (Error e = store_.browse().refreshHydrateIndexIDsWithUpdatedAt(ctx, changed,
                                                                    kHydrateUpdatedAtNow, true)) {
    return e;
  }
  return static_cast<int64_t>(changed.size());
}

}  // namespace orvane::graph
