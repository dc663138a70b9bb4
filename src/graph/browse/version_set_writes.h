// The writers of the version sets: the owner's edits (group alternate
// versions, remove a member, choose a primary) and the automatic
// reconciliation that keeps the automatic sets in line with the music files
// of the catalogue. The records and the readers are in version_sets.h.
//
// Tables written: version_sets, version_set_members, version_set_reconciled
// (the last run's input revision and counts), the owner-choice rows of
// entity_field_candidates (source "owner", revision "versioning-v1", locked)
// and hidden_version of hydrate_index. An owner set is never rewritten
// automatically; the owner-choice rows keep what the owner decided out of
// the automatic sets.
//
// Thread safety: every operation is safe from any thread. Each edit holds the
// store's writer lock (taken as a plain writer, not an interactive one) from
// before its transaction until after it ends, so edits are serialised with
// each other and with the reconciliation. The reconciliation loads and
// groups on the read pool without the lock and takes it only to write; it
// never reads the files under the lock. The ...Tx functions
// run inside the caller's transaction, take no lock and never commit.
//
// Errors: validation failures are plain messages (below); database errors
// are returned unchanged, among them base::sqlite::kErrNoRows for a member
// that is not in the named set. A failing edit or reconciliation changes
// nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "graph/browse/version_grouping.h"
#include "graph/browse/version_sets.h"

namespace orvane::graph {

class Store;

// What a reconciliation computed (whether or not it wrote anything).
struct VersionSetReconcileCounts {
  int64_t albumSets = 0;
  int64_t trackSets = 0;
  int64_t albumMembers = 0;  // over all album sets
  int64_t trackMembers = 0;  // over all track sets

  friend bool operator==(const VersionSetReconcileCounts&,
                         const VersionSetReconcileCounts&) = default;
};

// The version-set writers, a view over the store; it holds nothing of its
// own and is cheap to copy. The store must outlive it.
class VersionSets {
 public:
  explicit VersionSets(Store& store) : store_(&store) {}

  // Groups albums, or tracks, as alternate versions in one owner set and
  // answers the set as stored. A track without a file stands for each of
  // its playable files. Sets that already hold one of the members are
  // absorbed: the new set has their members too, keeps the smallest of
  // their identifiers and the primary of that set (else the first member by
  // member key is primary). Fails with "version entity \"x\" does not
  // exist", "file \"f\" is not a playable version of entity \"x\"", "only
  // music albums and tracks can be grouped as alternate versions", "album
  // and track versions cannot share a set" or "at least two distinct
  // versions are required". A failure to read the stored set back is
  // answered although the set is stored.
  base::Result<VersionSetDetail> GroupAlternateVersions(const base::Context& ctx,
                                                        const std::vector<VersionMemberRef>& refs);
  // Takes the member out of the set and locks it out of automatic sets. A
  // set left with fewer than two members is deleted; a removed primary is
  // replaced by the remaining member with the smallest identifier. The
  // set's provenance stays as it was.
  base::Error RemoveVersionMember(const base::Context& ctx, std::string_view setId,
                                  std::string_view memberId);
  // Makes the member the set's primary; the set (with its identifier) and
  // all its members become the owner's.
  base::Error MakePrimaryVersion(const base::Context& ctx, std::string_view setId,
                                 std::string_view memberId);

  // Brings the automatic sets into line with the playable music files,
  // leaving out every file and album the owner decided on. When nothing the
  // sets are made of changed since the last run (its input revision and
  // grouping revision are stored), its counts are answered without reading
  // further or taking the writer lock. Otherwise the files are loaded and
  // grouped on the read pool, without the lock; the lock is taken only to
  // write, after checking that the input revision did not move meanwhile
  // (when it did, the run reads again without the lock, at most
  // kVersionSetReconcileAttempts times, then fails with "version sets: the
  // catalogue changed during each of N reconciliations"). When the stored
  // automatic sets already are the computed ones only the run's revision is
  // recorded; otherwise, in the same transaction, the stored sets that are
  // not computed alike are deleted, the computed ones not stored alike are
  // inserted and the hidden-version flags of their members recomputed (an
  // automatic set holding a member of another provenance makes the run
  // replace every automatic set). A store without a writer pool answers
  // zero counts.
  base::Result<VersionSetReconcileCounts> ReconcileMusicVersionSets(const base::Context& ctx);

 private:
  Store* store_;
};

// --- steps, inside the caller's transaction ---

// Writes the owner-choice row of the entity's field with value (encoded as
// JSON) and its hash, priority 0 and the locked flag, selected at the
// given time; an existing row of the same entity, field, source and
// revision keeps its identifier and takes the new value.
base::Error setEntityFieldCandidateTx(const base::Context& ctx, base::sqlite::Tx& tx,
                                      std::string_view entityId, std::string_view field,
                                      const base::JsonValue& value, bool locked,
                                      const base::Time& at);

// The references expanded to stored members (member-key order) and their
// common media type: an album as itself without file; a track with a file
// as that file, which must be a playable file of the track; a track
// without a file as each of its playable files.
struct expandedVersionMembers {
  std::vector<VersionMemberRef> members{};
  std::string mediaType{};
};
base::Result<expandedVersionMembers> expandVersionMemberRefs(
    const base::Context& ctx, base::sqlite::Executor& tx,
    const std::vector<VersionMemberRef>& refs);

// The sets that hold any of members (whatever their provenance), by set
// identifier, with all their members by member identifier.
struct existingVersionSet {
  std::string id{};
  std::string primaryMemberId{};
  std::vector<std::string> memberIds{};
  std::vector<VersionMemberRef> members{};
};
base::Result<std::vector<existingVersionSet>> existingVersionMemberships(
    const base::Context& ctx, base::sqlite::Executor& tx,
    const std::vector<VersionMemberRef>& members);

// One record per playable music file of a track (file not missing nor in
// error, link role not "extra..."), by track, path and file identifier.
base::Result<std::vector<musicVersionFile>> loadMusicVersionFiles(const base::Context& ctx,
                                                                  base::sqlite::Executor& tx);
// The member keys that locked owner-choice rows keep out of automatic sets
// (memberships and removals alike).
base::Result<std::set<std::string>> loadLockedVersionMembers(const base::Context& ctx,
                                                             base::sqlite::Executor& tx);
// The member keys of every member of an owner set.
base::Result<std::set<std::string>> loadOwnerVersionMembers(const base::Context& ctx,
                                                            base::sqlite::Executor& tx);
// The signatures of the stored automatic members of automatic sets, sorted.
// A signature is set, media type, primary member, member, entity and file
// (empty when none), joined by zero bytes.
base::Result<std::vector<std::string>> currentAutoVersionSignatures(const base::Context& ctx,
                                                                    base::sqlite::Executor& tx);
// How often a reconciliation reads the catalogue before it gives up because
// each read was overtaken by a write to what it read.
inline constexpr int kVersionSetReconcileAttempts = 4;
// Names the grouping rules; a stored run made under other rules counts as
// stale, so a change of the rules regroups at the next run.
inline constexpr std::string_view kVersionGroupingRevision = "grouping-v1";

// The last completed run: the input revision (version_set_inputs) it saw
// the sets agree with, its grouping revision and what it computed.
struct versionSetReconciled {
  int64_t inputRevision = 0;
  std::string grouping{};
  VersionSetReconcileCounts counts{};
};
// The input revision: triggers raise it on every change to what the
// reconciliation reads (music track and album entities, files, their
// links, album sources, probed facts and audio streams, MusicBrainz
// identifiers, version-set owner choices, the version sets themselves).
base::Result<int64_t> versionSetInputRevision(const base::Context& ctx, base::sqlite::Executor& tx);
// The last run, or nullopt before the first.
base::Result<std::optional<versionSetReconciled>> loadVersionSetReconciled(
    const base::Context& ctx, base::sqlite::Executor& tx);
base::Error storeVersionSetReconciledTx(const base::Context& ctx, base::sqlite::Tx& tx,
                                        const versionSetReconciled& state);
// The signatures the computed sets would have once stored, sorted.
std::vector<std::string> desiredAutoVersionSignatures(const std::vector<autoVersionSet>& sets);
// The identifier an automatic set of these members gets.
std::string autoVersionSetID(const autoVersionSet& set);

}  // namespace orvane::graph
