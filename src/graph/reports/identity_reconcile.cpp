// Identity reconciliation: two entities of one type that carry the same
// identifier at the same outside service describe one work, so the
// duplicates are folded into one survivor with the entity merge. Different
// editions of a film stay apart. Every merge leaves a journal row
// (identity_merge_journal) and a log line, so that a mistyped identifier
// never removes an entity without a trace.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "graph/reports/merge.h"
#include "graph/reports/reports.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// Finds the entities that share an identifier with a survivor and folds them into it, one survivor
// at a time in reconcileOnTx. ReconcileEntityExternalIdentities runs that under the writer lock in
// a transaction of its own, and the Tx variant runs it in the caller's. The sweep over a whole
// type first reads the groups of duplicates and picks a keeper for each, then makes one
// single-survivor call per group. Merge and journal row share a transaction, so they stand or fall
// together, and the journal table must have been created by migrateIdentityMergeJournal
// beforehand.
constexpr std::string_view kMovieType = "movies.movie";

// The entity ids carry no foreign key: the duplicate's row is deleted by the merge, and the
// journal row has to outlive it.
constexpr std::string_view kJournalTable =
    "CREATE TABLE IF NOT EXISTS identity_merge_journal ("
    "id INTEGER PRIMARY KEY,"
    "duplicate_entity_id TEXT NOT NULL,"
    "survivor_entity_id TEXT NOT NULL,"
    "provider TEXT NOT NULL,"
    "external_id TEXT NOT NULL,"
    "merged_at TEXT NOT NULL)";
constexpr std::string_view kJournalIndex =
    "CREATE INDEX IF NOT EXISTS idx_identity_merge_journal_duplicate "
    "ON identity_merge_journal(duplicate_entity_id)";

// The entity's type and its edition as text ("" when absent or the
// attributes are no JSON).
constexpr std::string_view kTypeAndEdition =
    "SELECT type,COALESCE(CAST(json_extract(CASE WHEN json_valid(attrs) THEN attrs ELSE '{}' "
    "END,'$.edition') AS TEXT),'') FROM entities WHERE id=?";

// Applied to the names asked for and to the stored ones, so that " TMDB " and "tmdb" compare
// equal.
std::string providerKey(std::string_view provider) {
  return base::ToLowerSimple(base::TrimSpace(provider));
}

// Keeps the first-seen order and drops blanks and repeats: {" TMDB ", "tmdb", ""} gives {"tmdb"}.
// The callers return early on an empty result, so the sweep's IN list has at least one entry.
std::vector<std::string> providerKeys(const std::vector<std::string>& providers) {
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (const auto& p : providers) {
    std::string k = providerKey(p);
    if (!k.empty() && seen.insert(k).second) keys.push_back(std::move(k));
  }
  return keys;
}

// Joins the words with single spaces: "  Extended\tEdition " becomes "Extended Edition", and text
// of blanks alone becomes "".
std::string collapseBlanks(std::string_view s) {
  std::string out;
  for (std::string_view word : base::Fields(s)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

struct Identifier {
  std::string provider;  // as stored
  std::string value;
};

struct TypeAndEdition {
  std::string type;
  std::string edition;
};

// Has three outcomes: a database error, an empty optional for an unknown id, and the values.
// Callers must test the Result before the optional inside it.
base::Result<std::optional<TypeAndEdition>> typeAndEdition(const base::Context& ctx, sql::Tx& tx,
                                                           std::string_view id) {
  TypeAndEdition out;
  Error err = tx.QueryRow(ctx, kTypeAndEdition, {id}, [&](const sql::Row& r) {
    out.type = r.Text(0);
    out.edition = r.Text(1);
    return Error();
  });
  // Tested before the general error check, since a missing row arrives as an error too and would
  // otherwise abort the run.
  if (base::Is(err, sql::kErrNoRows)) return std::optional<TypeAndEdition>();
  if (err) return err;
  return std::optional<TypeAndEdition>(std::move(out));
}

}  // namespace

// A missing edition fits any other. The relation is therefore not transitive: "" merges with
// "Theatrical" and with "Director's Cut", but those two do not merge with each other.
bool movieEditionsMergeable(std::string_view survivorEdition, std::string_view duplicateEdition) {
  const std::string a = collapseBlanks(survivorEdition);
  const std::string b = collapseBlanks(duplicateEdition);
  if (a.empty() || b.empty()) return true;
  return base::EqualFold(a, b);
}

// Both statements use IF NOT EXISTS, so running this again changes nothing. The table must come
// before its index.
Error Store::migrateIdentityMergeJournal() {
  const base::Context ctx = base::Context::Background();
  if (Error e = execError(db_->Exec(ctx, kJournalTable))) return e;
  return execError(db_->Exec(ctx, kJournalIndex));
}

namespace {

struct identityMerge {
  std::string duplicate;
  Identifier shared;
};

void logMerges(std::string_view survivor, const std::vector<identityMerge>& merges) {
  for (const identityMerge& m : merges) {
    base::Logf("identity merge: {} merged into {} (shared {} {})", m.duplicate, survivor,
               m.shared.provider, base::Quote(m.shared.value));
  }
}

// The merge of the survivor's duplicates on tx; merges lists what it merged.
Error reconcileOnTx(const base::Context& ctx, sql::Tx& tx, const std::string& survivor,
                    const std::vector<std::string>& keys, std::vector<identityMerge>& merges) {
  const std::set<std::string> wanted(keys.begin(), keys.end());
  auto self = typeAndEdition(ctx, tx, survivor);
  if (!self) return self.error();
  // An unknown survivor is not an error; there is just nothing to merge.
  if (!*self) return Error();
  const std::string type = (*self)->type;

  std::vector<Identifier> identifiers;
  // Read in full before any merge, because merging moves rows of this same table. The provider
  // filter runs here so that it goes through providerKey, and blank values are skipped since they
  // would tie unrelated entities together.
  Error err = tx.Query(
      ctx, "SELECT provider,external_id FROM external_ids WHERE entity_id=?", {survivor},
      [&](const sql::Row& r) {
        Identifier id{r.Text(0), r.Text(1)};
        if (wanted.contains(providerKey(id.provider)) && !base::TrimSpace(id.value).empty()) {
          identifiers.push_back(std::move(id));
        }
        return Error();
      });
  if (err) return err;

  // Each duplicate once, with the first identifier that names it.
  std::map<std::string, Identifier> duplicates;
  for (const Identifier& id : identifiers) {
    // Provider and value are compared as stored, so tt9 and TT9 are two identifiers. The type
    // condition keeps a series out of a film's duplicates.
    err = tx.Query(ctx,
                   "SELECT x.entity_id FROM external_ids x JOIN entities e ON e.id=x.entity_id "
                   "WHERE x.provider=? AND x.external_id=? AND e.type=? AND x.entity_id<>?",
                   {id.provider, id.value, type, survivor}, [&](const sql::Row& r) {
                     // emplace leaves an existing entry alone, so a duplicate found through two
                     // identifiers is merged once and journalled with the first. The map also
                     // makes the merges run in ascending id order.
                     duplicates.emplace(r.Text(0), id);
                     return Error();
                   });
    if (err) return err;
  }

  // Taken once, so the journal rows of one run carry the same time.
  const std::string stamp = base::FormatNineTime(now());
  for (const auto& [duplicate, shared] : duplicates) {
    auto other = typeAndEdition(ctx, tx, duplicate);
    if (!other) return other.error();
    if (!*other || (*other)->type != type) continue;  // merged away by this run, or retyped
    if (type == kMovieType) {
      // Read again for each duplicate, because a merge can give the survivor an edition. A
      // survivor without one that takes in a "Theatrical" duplicate becomes Theatrical, and a
      // later "Director's Cut" then stays apart.
      auto current = typeAndEdition(ctx, tx, survivor);
      if (!current) return current.error();
      const std::string edition = *current ? (*current)->edition : "";
      if (!movieEditionsMergeable(edition, (*other)->edition)) continue;
    }
    // A failure here can leave a half-done merge in tx, so the error is passed up at once and the
    // transaction must not be committed.
    if (Error e = mergeEntityTx(ctx, tx, duplicate, survivor)) return e;
    if (Error e = execError(tx.Exec(ctx,
                                    "INSERT INTO identity_merge_journal(duplicate_entity_id,"
                                    "survivor_entity_id,provider,external_id,merged_at) "
                                    "VALUES(?,?,?,?,?)",
                                    {duplicate, survivor, shared.provider, shared.value, stamp}))) {
      return e;
    }
    merges.push_back({duplicate, shared});
  }
  return Error();
}

}  // namespace

// Without a writer pool, or with a blank survivor or no usable provider, this returns a count of 0
// and no error, before the lock is taken.
IdentityReconcileResult Reports::ReconcileEntityExternalIdentities(
    const base::Context& ctx, std::string_view survivorId,
    const std::vector<std::string>& providers) {
  if (!store_.HasWriterPool()) return {};
  const std::string survivor(base::TrimSpace(survivorId));
  const std::vector<std::string> keys = providerKeys(providers);
  if (survivor.empty() || keys.empty()) return {};

  std::vector<identityMerge> merges;
  {
    // Declared before tx, so it is destroyed after it: the lock outlasts the transaction. The
    // block ends before the logging, which runs without the lock.
    WriterHold hold = store_.HoldWriter();
    auto tx = store_.DB().Begin(ctx, /*immediate=*/true);
    if (!tx) return {0, tx.error()};
    // Reports 0 even if some duplicates were already merged, since none of that is committed.
    if (Error e = reconcileOnTx(ctx, *tx, survivor, keys, merges)) return {0, e};
    if (Error e = tx->Commit()) return {0, e};
  }
  // Logged after the commit, so that no line tells of a merge that was rolled back.
  logMerges(survivor, merges);
  return {static_cast<int64_t>(merges.size()), Error()};
}

// For a caller that already has a write transaction open under the writer lock. It neither locks
// nor commits; on an error the caller has to roll back, and the log lines appear before the
// caller's commit.
IdentityReconcileResult Reports::reconcileEntityExternalIdentitiesTx(
    const base::Context& ctx, sql::Tx& tx, std::string_view survivorId,
    const std::vector<std::string>& providers) {
  const std::string survivor(base::TrimSpace(survivorId));
  const std::vector<std::string> keys = providerKeys(providers);
  if (survivor.empty() || keys.empty()) return {};
  std::vector<identityMerge> merges;
  if (Error e = reconcileOnTx(ctx, tx, survivor, keys, merges)) return {0, e};
  logMerges(survivor, merges);
  return {static_cast<int64_t>(merges.size()), Error()};
}

// Every group is merged in its own transaction. If one fails, the merges before it stay and are in
// the returned total along with the error.
IdentityReconcileResult Reports::ReconcileAllEntityExternalIdentities(
    const base::Context& ctx, std::string_view entityType,
    const std::vector<std::string>& providers) {
  if (!store_.HasWriterPool()) return {};
  const std::string type(base::TrimSpace(entityType));
  const std::vector<std::string> keys = providerKeys(providers);
  if (type.empty() || keys.empty()) return {};

  struct Group {
    std::string provider;
    std::string keeper;
  };
  std::vector<Group> groups;
  {
    // Held for this query and released at the end of the block; the calls below take the lock
    // themselves and would hang if it were still held.
    WriterHold hold = store_.HoldWriter();
    // Groups the rows by stored provider and value and keeps groups with more than one row. The
    // keeper has the most file links, then the most artwork, then the lowest id: with 2, 0 and 0
    // links the first wins, whatever artwork the others have.
    const std::string query = fmt::format(
        "SELECT x.provider,(SELECT x2.entity_id FROM external_ids x2 "
        "JOIN entities e2 ON e2.id=x2.entity_id "
        "WHERE x2.provider=x.provider AND x2.external_id=x.external_id AND e2.type=?1 "
        "ORDER BY (SELECT COUNT(*) FROM file_entities fe WHERE fe.entity_id=x2.entity_id) DESC,"
        "(SELECT COUNT(*) FROM artwork a WHERE a.entity_id=x2.entity_id) DESC,"
        "x2.entity_id LIMIT 1) "
        "FROM external_ids x JOIN entities e ON e.id=x.entity_id "
        "WHERE e.type=?1 AND lower(trim(x.provider)) IN ({}) "
        "GROUP BY x.provider,x.external_id HAVING COUNT(*)>1",
        placeholders(static_cast<int>(keys.size())));
    sql::Args args{type};
    // The type comes first because the query names it ?1; the provider keys follow for the IN
    // list.
    args.insert(args.end(), keys.begin(), keys.end());
    Error err = store_.DB().Query(ctx, query, args, [&](const sql::Row& r) {
      groups.push_back({r.Text(0), r.Text(1)});
      return Error();
    });
    if (err) return {0, err};
  }

  int64_t total = 0;
  // The groups were read up front, so a keeper may have been merged away by its turn. The call
  // then finds no such entity and returns 0 without an error.
  for (const Group& g : groups) {
    IdentityReconcileResult r = ReconcileEntityExternalIdentities(ctx, g.keeper, {g.provider});
    total += r.merged;
    if (r.err) return {total, r.err};
  }
  return {total, Error()};
}

}  // namespace orvane::graph
