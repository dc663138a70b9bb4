// The owner's version edits: grouping alternate versions into an owner set,
// removing a member and choosing a primary. Each edit is one transaction
// under the writer lock that rewrites the version-set tables, records the
// owner's decision as locked owner-choice rows (so the automatic
// reconciliation never undoes it) and recomputes the hidden-version flags
// of the entities involved.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "base/time.h"
#include "graph/browse/version_set_writes.h"
#include "graph/browse/version_sets.h"
#include "graph/entity_rows.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;
using base::Error;

// Returned twice by GroupAlternateVersions: once for the expanded request alone and once after the
// existing sets are merged in.
constexpr std::string_view kAtLeastTwoVersions = "at least two distinct versions are required";
// Source and revision are half of the upsert key in setEntityFieldCandidateTx. Changing either
// would leave earlier choices under the old key and insert new rows beside them instead of
// overwriting.
constexpr std::string_view kVersionChoiceSource = "owner";
constexpr std::string_view kVersionChoiceRevision = "versioning-v1";

// The set identifier is part of the field name, so an entity that is primary in two sets keeps a
// separate choice row for each, such as "version_primary:versions-album-a".
std::string primaryChoiceField(std::string_view setId) {
  return "version_primary:" + std::string(setId);
}

// The present files of the track that may stand for it, by identifier.
base::Result<std::vector<std::string>> playableTrackFiles(const base::Context& ctx,
                                                          sql::Executor& tx,
                                                          std::string_view entityId) {
  // DISTINCT keeps a file that is linked to the track more than once from being listed twice, and
  // the order makes the result repeatable.
  static const std::string kQuery =
      "SELECT DISTINCT f.id FROM file_entities fe JOIN files f ON f.id=fe.file_id\n"
      " WHERE fe.entity_id=? AND " +
      std::string(kPlayableLinkSQL) + "\n ORDER BY f.id";
  std::vector<std::string> out;
  Error err = tx.Query(ctx, kQuery, {entityId}, [&](const sql::Row& row) {
    out.push_back(row.Text(0));
    return Error();
  });
  if (err) return err;
  return out;
}

// Applies the same link condition as playableTrackFiles, so a file named by the caller meets the
// same test as one found by expansion. EXISTS yields one row even for an unknown file, which
// therefore comes back as false and not as a missing-row error.
base::Result<bool> isPlayableTrackFile(const base::Context& ctx, sql::Executor& tx,
                                       std::string_view entityId, std::string_view fileId) {
  static const std::string kQuery =
      "SELECT EXISTS(SELECT 1 FROM file_entities fe JOIN files f ON f.id=fe.file_id\n"
      " WHERE fe.entity_id=? AND fe.file_id=? AND " +
      std::string(kPlayableLinkSQL) + ")";
  bool playable = false;
  Error err = tx.QueryRow(ctx, kQuery, {entityId, fileId}, [&](const sql::Row& row) {
    playable = row.Bool(0);
    return Error();
  });
  if (err) return err;
  return playable;
}

// The primary member's identifier is stored before its member row exists. That works because the
// identifier is computed from set, entity and file, not handed out on insert. There is no conflict
// clause, so a caller that reuses a set identifier has to delete the old row first.
Error insertOwnerSetTx(const base::Context& ctx, sql::Tx& tx, std::string_view setId,
                       std::string_view mediaType, std::string_view primaryMemberId,
                       const std::string& at) {
  return execError(tx.Exec(ctx,
                           "INSERT INTO version_sets(id,media_type,primary_member_id,provenance,"
                           "created_at,updated_at) VALUES(?,?,?,'owner',?,?)",
                           {setId, mediaType, primaryMemberId, at, at}));
}

Error insertOwnerMemberTx(const base::Context& ctx, sql::Tx& tx, std::string_view setId,
                          const VersionMemberRef& m, const std::string& at) {
  // A member without a file, such as an album, leaves the optional unset so that the column holds
  // NULL. The queries here read it back with COALESCE(file_id,'') to get the empty string again.
  std::optional<std::string> file;
  if (!m.fileId.empty()) file = m.fileId;
  return execError(
      tx.Exec(ctx,
              "INSERT INTO version_set_members(id,set_id,entity_id,file_id,provenance,"
              "added_at) VALUES(?,?,?,?,'owner',?)",
              {versionMemberID(setId, m.entityId, m.fileId), setId, m.entityId, file, at}));
}

}  // namespace

// Writes one owner choice inside the caller's transaction. Entity, field, source and revision
// identify the row: a repeated decision replaces value, hash, lock and time in place, and the new
// identifier counts only on a first insert. The hash is taken over the same JSON text that is
// stored, so the two change together.
Error setEntityFieldCandidateTx(const base::Context& ctx, sql::Tx& tx, std::string_view entityId,
                                std::string_view field, const base::JsonValue& value, bool locked,
                                const base::Time& at) {
  const std::string json = base::ToJSON(value);
  return execError(tx.Exec(
      ctx,
      "INSERT INTO entity_field_candidates(id,entity_id,field,source,source_revision,value_json,"
      "value_hash,priority,locked,selected_at) VALUES(?,?,?,?,?,?,?,0,?,?)\n"
      "ON CONFLICT(entity_id,field,source,source_revision) DO UPDATE SET\n"
      "  value_json=excluded.value_json, value_hash=excluded.value_hash,\n"
      "  priority=excluded.priority, locked=excluded.locked, selected_at=excluded.selected_at",
      {newID(), entityId, field, kVersionChoiceSource, kVersionChoiceRevision, json,
       fieldCandidateValueHash(json), locked, base::FormatNineTime(at)}));
}

// Turns the caller's references into concrete members of a single kind. An album stands for
// itself, a track with a file for that file, and a track without one for each of its playable
// files. The first reference that fails ends the whole expansion, and since the references are
// walked in the order uniqueVersionRefs gives, that order decides which error a request with
// several faults gets.
base::Result<expandedVersionMembers> expandVersionMemberRefs(
    const base::Context& ctx, sql::Executor& tx, const std::vector<VersionMemberRef>& refs) {
  expandedVersionMembers out;
  std::vector<VersionMemberRef> members;
  std::string previousKind;
  for (const VersionMemberRef& ref : uniqueVersionRefs(refs)) {
    std::string type;
    Error err = tx.QueryRow(ctx, "SELECT type FROM entities WHERE id=?", {ref.entityId},
                            [&](const sql::Row& row) {
                              type = row.Text(0);
                              return Error();
                            });
    // An unknown entity gets a message that names it; other database errors pass through
    // unchanged.
    if (base::Is(err, sql::kErrNoRows)) {
      return base::errorf("version entity {} does not exist", base::Quote(ref.entityId));
    }
    if (err) return err;

    std::string kind;
    if (type == "music.album") {
      kind = "album";
      // A file given with an album is dropped: {A2, f2} becomes {A2, ""}. Otherwise the same album
      // could enter a set once for each file named with it.
      members.push_back(VersionMemberRef{.entityId = ref.entityId});
    } else if (type == "music.track") {
      kind = "track";
      if (!ref.fileId.empty()) {
        auto playable = isPlayableTrackFile(ctx, tx, ref.entityId, ref.fileId);
        if (!playable) return playable.error();
        if (!*playable) {
          return base::errorf("file {} is not a playable version of entity {}",
                              base::Quote(ref.fileId), base::Quote(ref.entityId));
        }
        members.push_back(ref);
      } else {
        // A track with no playable file adds no member and raises no error here, yet it still
        // counts for the kind check below. The caller's minimum of two members catches the case
        // where too little is left.
        auto files = playableTrackFiles(ctx, tx, ref.entityId);
        if (!files) return files.error();
        for (auto& f : *files) {
          members.push_back(VersionMemberRef{.entityId = ref.entityId, .fileId = std::move(f)});
        }
      }
    } else {
      return Error::New("only music albums and tracks can be grouped as alternate versions");
    }
    // Comparing with the previous kind alone is enough, because the first mismatch returns and so
    // the earlier references all agree.
    if (!previousKind.empty() && kind != previousKind) {
      return Error::New("album and track versions cannot share a set");
    }
    previousKind = kind;
  }
  // Expansion can bring duplicates back, for example {t1, ""} together with {t1, f1a}, so the
  // members are made unique again. With no references both members and media type stay empty, and
  // the caller must check the count before using the type.
  out.members = uniqueVersionRefs(members);
  out.mediaType = previousKind;
  return out;
}

// Finds the sets that hold at least one of the given members and loads each with its full
// membership, including members the caller did not name. The std::set removes repeats and yields
// the identifiers in ascending order, which GroupAlternateVersions relies on when it keeps the
// first set.
base::Result<std::vector<existingVersionSet>> existingVersionMemberships(
    const base::Context& ctx, sql::Executor& tx, const std::vector<VersionMemberRef>& members) {
  std::set<std::string> setIds;
  for (const auto& m : members) {
    // COALESCE lets the empty file of an album member match its NULL column; a plain comparison
    // with NULL would not find the row.
    Error err = tx.Query(ctx,
                         "SELECT set_id FROM version_set_members\n"
                         " WHERE entity_id=? AND COALESCE(file_id,'')=?",
                         {m.entityId, m.fileId}, [&](const sql::Row& row) {
                           setIds.insert(row.Text(0));
                           return Error();
                         });
    if (err) return err;
  }
  std::vector<existingVersionSet> out;
  for (const auto& id : setIds) {
    existingVersionSet set{.id = id};
    Error err = tx.QueryRow(ctx, "SELECT primary_member_id FROM version_sets WHERE id=?", {id},
                            [&](const sql::Row& row) {
                              set.primaryMemberId = row.Text(0);
                              return Error();
                            });
    if (err) return err;
    err = tx.Query(
        ctx,
        "SELECT id, entity_id, COALESCE(file_id,'') FROM version_set_members\n"
        " WHERE set_id=? ORDER BY id",
        {id}, [&](const sql::Row& row) {
          // Both vectors grow together, so index i means the same member in each. The search for
          // the primary in GroupAlternateVersions depends on this.
          set.memberIds.push_back(row.Text(0));
          set.members.push_back(VersionMemberRef{.entityId = row.Text(1), .fileId = row.Text(2)});
          return Error();
        });
    if (err) return err;
    out.push_back(std::move(set));
  }
  return out;
}

// Builds one owner set from the requested members plus the full contents of any set they already
// belong to. The old sets are deleted and a single set is written anew, because member identifiers
// include the set identifier and would not fit after a move. An error before the commit leaves the
// stored sets, choices and flags as they were.
base::Result<VersionSetDetail> VersionSets::GroupAlternateVersions(
    const base::Context& ctx, const std::vector<VersionMemberRef>& refs) {
  // Declared outside the block because the final read needs it after the transaction and the
  // writer lock have been released.
  std::string setId;
  {
    WriterHold hold = store_->HoldWriter();
    auto tx = store_->DB().Begin(ctx);
    if (!tx) return tx.error();

    auto expanded = expandVersionMemberRefs(ctx, *tx, refs);
    if (!expanded) return expanded.error();
    if (expanded->members.size() < 2) return Error::New(std::string(kAtLeastTwoVersions));
    const std::string& mediaType = expanded->mediaType;

    auto existing = existingVersionMemberships(ctx, *tx, expanded->members);
    if (!existing) return existing.error();

    // The sets come by identifier, so the surviving set's primary is met
    // first; a set whose primary row has gone has no primary to keep.
    std::vector<VersionMemberRef> all = expanded->members;
    std::optional<VersionMemberRef> primary;
    for (const auto& set : *existing) {
      for (std::size_t i = 0; i < set.members.size(); ++i) {
        // Absorbed sets come in whole. Asking for t4/f4 and t1/f1a, where one set holds t4/f4 and
        // t5/f5 and another t1/f1a, t1/f1b and t2/f2, gives five members.
        all.push_back(set.members[i]);
        if (!primary && set.memberIds[i] == set.primaryMemberId) primary = set.members[i];
      }
    }
    const std::vector<VersionMemberRef> members = uniqueVersionRefs(all);
    if (members.size() < 2) return Error::New(std::string(kAtLeastTwoVersions));

    if (!existing->empty()) {
      // The smallest existing identifier lives on, so references to that set remain valid after
      // the merge.
      setId = existing->front().id;
    } else {
      // A new set's identifier is derived from its member keys, so the same members lead to the
      // same identifier. They are in the order set by uniqueVersionRefs, which keeps the request's
      // order out of the result.
      std::vector<std::string> keys;
      keys.reserve(members.size());
      for (const auto& m : members) keys.push_back(versionMemberKey(m.entityId, m.fileId));
      setId = stableVersionID("owner-versions-" + mediaType, keys);
    }
    // Only reached without a primary when no existing set supplied one; the first member in key
    // order then takes the role, whatever the caller listed first.
    if (!primary) primary = members.front();
    // Recomputed for the surviving set, since a primary taken over from another set had an
    // identifier based on that set.
    const std::string primaryMemberId = versionMemberID(setId, primary->entityId, primary->fileId);

    // The surviving set is deleted too. Its identifier is inserted again just below, and the old
    // row would collide with it.
    for (const auto& set : *existing) {
      if (Error err = execError(tx->Exec(ctx, "DELETE FROM version_sets WHERE id=?", {set.id}))) {
        return err;
      }
    }
    // One reading of the clock serves the set, its members and the choice rows, so the whole edit
    // carries the same time.
    const base::Time at = now();
    const std::string stamp = base::FormatNineTime(at);
    if (Error err = insertOwnerSetTx(ctx, *tx, setId, mediaType, primaryMemberId, stamp)) {
      return err;
    }
    const base::JsonValue setValue(setId);
    // Each member, absorbed ones included, gets a locked choice naming the set. If
    // RemoveVersionMember left a null choice for the same member earlier, this upsert replaces it.
    for (const auto& m : members) {
      if (Error err = insertOwnerMemberTx(ctx, *tx, setId, m, stamp)) return err;
      if (Error err = setEntityFieldCandidateTx(
              ctx, *tx, m.entityId, versionField(m.entityId, m.fileId), setValue, true, at)) {
        return err;
      }
    }
    if (Error err =
            setEntityFieldCandidateTx(ctx, *tx, primary->entityId, primaryChoiceField(setId),
                                      base::JsonValue(primaryMemberId), true, at)) {
      return err;
    }
    // Has to follow the inserts, because the flags are to reflect the new membership, and precede
    // the commit, so that sets and flags change together.
    if (Error err = refreshHydrateVersionVisibilityTx(ctx, *tx, versionEntityIDs(members))) {
      return err;
    }
    if (Error err = tx->Commit()) return err;
  }

  // Read after the lock is released. If another edit removes the set in between, the caller gets
  // kErrNoRows although the grouping was committed.
  auto stored = versionSetByID(*store_, ctx, setId);
  if (!stored) return stored.error();
  if (!*stored) return sql::kErrNoRows;
  return std::move(**stored);
}

// Takes one member out and records a locked null choice for it. The set survives only with at
// least two members left, and gets a new primary if the old one was removed.
Error VersionSets::RemoveVersionMember(const base::Context& ctx, std::string_view setId,
                                       std::string_view memberId) {
  WriterHold hold = store_->HoldWriter();
  auto tx = store_->DB().Begin(ctx);
  if (!tx) return tx.error();

  VersionMemberRef removed;
  std::string primaryMemberId;
  // Matches on set and member together, so a member of a different set gives kErrNoRows before
  // anything is written.
  Error err = tx->QueryRow(ctx,
                           "SELECT member.entity_id, COALESCE(member.file_id,''),\n"
                           "       versions.primary_member_id\n"
                           "  FROM version_set_members member\n"
                           "  JOIN version_sets versions ON versions.id=member.set_id\n"
                           " WHERE member.set_id=? AND member.id=?",
                           {setId, memberId}, [&](const sql::Row& row) {
                             removed =
                                 VersionMemberRef{.entityId = row.Text(0), .fileId = row.Text(1)};
                             primaryMemberId = row.Text(2);
                             return Error();
                           });
  if (err) return err;

  // Collected before the delete, because afterwards the set may be gone and its entities could no
  // longer be found. The removed entity is still a member at this point, so the list names it
  // twice.
  std::vector<std::string> entities{removed.entityId};
  err = tx->Query(ctx, "SELECT DISTINCT entity_id FROM version_set_members WHERE set_id=?", {setId},
                  [&](const sql::Row& row) {
                    entities.push_back(row.Text(0));
                    return Error();
                  });
  if (err) return err;

  if (Error e = execError(tx->Exec(ctx, "DELETE FROM version_set_members WHERE id=? AND set_id=?",
                                   {memberId, setId}))) {
    return e;
  }
  const base::Time at = now();
  // Uses the same field that grouping fills with the set identifier, now holding JSON null: for
  // album A2 the row becomes version_set = null, locked.
  if (Error e = setEntityFieldCandidateTx(ctx, *tx, removed.entityId,
                                          versionField(removed.entityId, removed.fileId),
                                          base::JsonValue(nullptr), true, at)) {
    return e;
  }

  int64_t remaining = 0;
  err = tx->QueryRow(ctx, "SELECT COUNT(*) FROM version_set_members WHERE set_id=?", {setId},
                     [&](const sql::Row& row) {
                       remaining = row.Int(0);
                       return Error();
                     });
  if (err) return err;
  // The count is taken after the delete. A set of two leaves one member and is dropped, while a
  // set of three leaves two and stays.
  if (remaining < 2) {
    if (Error e = execError(tx->Exec(ctx, "DELETE FROM version_sets WHERE id=?", {setId})))
      return e;
  } else if (primaryMemberId == memberId) {
    // The stored primary must name a current member, so the smallest remaining identifier takes
    // over. At least two rows remain, so the query finds one. Unlike MakePrimaryVersion, this
    // writes no version_primary choice for the successor.
    std::string next;
    err = tx->QueryRow(ctx, "SELECT id FROM version_set_members WHERE set_id=? ORDER BY id LIMIT 1",
                       {setId}, [&](const sql::Row& row) {
                         next = row.Text(0);
                         return Error();
                       });
    if (err) return err;
    if (Error e = execError(
            tx->Exec(ctx, "UPDATE version_sets SET primary_member_id=?, updated_at=? WHERE id=?",
                     {next, base::FormatNineTime(at), setId}))) {
      return e;
    }
  }
  if (Error e = refreshHydrateVersionVisibilityTx(ctx, *tx, entities)) return e;
  return tx->Commit();
}

// Makes one member primary and turns the whole set into the owner's, members included, even if the
// reconciliation created it. Membership itself stays as it is.
Error VersionSets::MakePrimaryVersion(const base::Context& ctx, std::string_view setId,
                                      std::string_view memberId) {
  WriterHold hold = store_->HoldWriter();
  auto tx = store_->DB().Begin(ctx);
  if (!tx) return tx.error();

  VersionMemberRef chosen;
  // Proves that the member belongs to this set before any write. The UPDATE below does not check
  // this and would store a foreign identifier.
  Error err = tx->QueryRow(ctx,
                           "SELECT entity_id, COALESCE(file_id,'') FROM version_set_members\n"
                           " WHERE set_id=? AND id=?",
                           {setId, memberId}, [&](const sql::Row& row) {
                             chosen =
                                 VersionMemberRef{.entityId = row.Text(0), .fileId = row.Text(1)};
                             return Error();
                           });
  if (err) return err;

  const base::Time at = now();
  if (Error e =
          execError(tx->Exec(ctx,
                             "UPDATE version_sets SET primary_member_id=?, provenance='owner',"
                             " updated_at=? WHERE id=?",
                             {memberId, base::FormatNineTime(at), setId}))) {
    return e;
  }
  if (Error e = execError(tx->Exec(
          ctx, "UPDATE version_set_members SET provenance='owner' WHERE set_id=?", {setId}))) {
    return e;
  }

  // An automatic set may have no owner choices yet, so the full membership is read and locked, not
  // just the chosen member. Otherwise only the primary would be on record as the owner's decision.
  std::vector<VersionMemberRef> members;
  err = tx->Query(
      ctx,
      "SELECT entity_id, COALESCE(file_id,'') FROM version_set_members\n"
      " WHERE set_id=? ORDER BY id",
      {setId}, [&](const sql::Row& row) {
        members.push_back(VersionMemberRef{.entityId = row.Text(0), .fileId = row.Text(1)});
        return Error();
      });
  if (err) return err;
  const base::JsonValue setValue(setId);
  for (const auto& m : members) {
    if (Error e = setEntityFieldCandidateTx(
            ctx, *tx, m.entityId, versionField(m.entityId, m.fileId), setValue, true, at)) {
      return e;
    }
  }
  // The row belongs to the chosen entity, while the field name carries the set. Choosing a member
  // of another entity therefore writes a different row.
  if (Error e = setEntityFieldCandidateTx(ctx, *tx, chosen.entityId, primaryChoiceField(setId),
                                          base::JsonValue(memberId), true, at)) {
    return e;
  }
  // Covers the former primary's entity as well as the new one, since one has to become hidden and
  // the other visible.
  if (Error e = refreshHydrateVersionVisibilityTx(ctx, *tx, versionEntityIDs(members))) return e;
  return tx->Commit();
}

}  // namespace orvane::graph
