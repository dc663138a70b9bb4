// The artist steps of the music repairs (graph/music/artist_repair.h): the
// plans on a read snapshot, the bounded write tasks and the transaction
// helpers they share.
#include "graph/music/artist_repair.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "graph/catalog/catalog.h"
#include "graph/catalog/catalog_writer.h"
#include "graph/catalog/catalog_writes.h"
#include "graph/reports/merge.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"
#include "textnorm/textnorm.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {
namespace ar_detail {

constexpr std::string_view kArtistType = "music.artist";
constexpr std::string_view kComposerType = "music.composer";
constexpr std::string_view kAlbumType = "music.album";
constexpr std::string_view kTrackType = "music.track";
// Serves twice: as the repair name in the journal entries of the artist, composer and duplicate
// steps, and as an argument of the collaborator edges that addCollaboratorEdgesTx inserts.
constexpr std::string_view kArtistRepair = "artist_repair";
constexpr std::string_view kCompositeSplitRepair = "composite_split";
constexpr std::string_view kCollaboratedWith = "music.collaborated_with";

// A task holds at most this many candidates (or group members) ...
constexpr std::size_t kTaskItems = 20;
// ... and stops taking more once their estimated rows reach this many:
// relationships copied or moved and albums and tracks re-pointed.
constexpr int64_t kTaskCost = 80;
// The rows a candidate costs besides its relationships and albums/tracks.
constexpr int64_t kItemCost = 10;

// The name expression of loadRepairEntitiesByTypeTx: attrs.name when it is
// a text or number (trimmed in C++), the CASEs keeping the JSON functions
// away from text that is not JSON.
constexpr std::string_view kCurrentEntitySQL =
    "SELECT e.canonical_name,"
    "CASE WHEN json_valid(e.attrs) THEN CASE WHEN json_type(e.attrs,'$.name') IN "
    "('text','integer','real') THEN CAST(json_extract(e.attrs,'$.name') AS TEXT) END END,"
    "EXISTS(SELECT 1 FROM external_ids x WHERE x.entity_id=e.id AND x.provider IN "
    "('musicbrainz','musicbrainz.artist') AND "
    "trim(COALESCE(x.external_id,''),' '||char(9,10,11,12,13))<>''),"
    "e.attrs,"
    "(SELECT COUNT(*) FROM relationships r WHERE r.from_entity_id=e.id)+"
    "(SELECT COUNT(*) FROM relationships r WHERE r.to_entity_id=e.id AND "
    "r.from_entity_id<>e.id),"
    "e.created_at "
    "FROM entities e WHERE e.id=?1 AND e.type=?2";
// Every music artist's MusicBrainz artist identifier rows, one per row.
constexpr std::string_view kMBIDRowsSQL =
    "SELECT e.id,e.canonical_name,"
    "(SELECT COUNT(*) FROM relationships r WHERE r.from_entity_id=e.id)+"
    "(SELECT COUNT(*) FROM relationships r WHERE r.to_entity_id=e.id AND "
    "r.from_entity_id<>e.id),"
    "e.created_at,e.sort_name,x.external_id "
    "FROM external_ids x JOIN entities e ON e.id=x.entity_id "
    "WHERE x.provider IN ('musicbrainz','musicbrainz.artist') AND e.type='music.artist' AND "
    "trim(x.external_id,' '||char(9,10,11,12,13))<>'' "
    "ORDER BY x.external_id,e.canonical_name";
// The artist's MusicBrainz artist identifiers as stored.
constexpr std::string_view kArtistMBIDsSQL =
    "SELECT external_id FROM external_ids WHERE entity_id=? AND provider IN "
    "('musicbrainz','musicbrainz.artist')";
// The artist each album and track names, in one pass over them.
constexpr std::string_view kAlbumTrackArtistsSQL =
    "SELECT id,"
    "CASE WHEN json_valid(attrs) THEN CASE WHEN json_type(attrs,'$.artistId')='text' THEN "
    "json_extract(attrs,'$.artistId') END END,"
    "CASE WHEN json_valid(attrs) THEN CASE WHEN json_type(attrs,'$.artist')='text' THEN "
    "json_extract(attrs,'$.artist') END END "
    "FROM entities WHERE type IN ('music.album','music.track')";
// Read again for each listed id inside the write task, because the lists come from an earlier
// snapshot.
constexpr std::string_view kEntityTypeAttrsSQL = "SELECT type,attrs FROM entities WHERE id=?";
// A NULL role counts as a role of its own here, as the primary key cannot
// keep two NULL-role links apart.
constexpr std::string_view kCopyFileLinksSQL =
    "INSERT OR IGNORE INTO file_entities(file_id,entity_id,role) "
    "SELECT s.file_id,?1,s.role FROM file_entities s WHERE s.entity_id=?2 AND NOT EXISTS("
    "SELECT 1 FROM file_entities t WHERE t.file_id=s.file_id AND t.entity_id=?1 AND "
    "t.role IS s.role)";
constexpr std::string_view kDeleteEntitySQL = "DELETE FROM entities WHERE id=?";
constexpr std::string_view kMetaValueSQL = "SELECT value FROM meta WHERE key=?";
// An upsert, so storing the same key again replaces its value instead of failing on the key.
constexpr std::string_view kStoreMetaSQL =
    "INSERT INTO meta(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value";
// Both sides are trimmed and lowered, so " ABBA " finds "abba". SQLite's built-in lower() folds
// ASCII letters only, so names that differ in the case of other letters do not match here.
constexpr std::string_view kArtistExistsSQL =
    "SELECT EXISTS(SELECT 1 FROM entities WHERE type='music.artist' AND "
    "lower(trim(canonical_name))=lower(trim(?1)))";

// Each task counts into a report of its own, and this sum is how those counts reach the step's
// report. A counter added to MusicArtistRepairReport has to be added here too, or its counts are
// lost.
void addReport(MusicArtistRepairReport& to, const MusicArtistRepairReport& from) {
  to.pollutedArtists += from.pollutedArtists;
  to.collaborationArtists += from.collaborationArtists;
  to.duplicateArtists += from.duplicateArtists;
  to.deletedArtists += from.deletedArtists;
  to.createdArtists += from.createdArtists;
  to.createdComposers += from.createdComposers;
  to.relationshipsAdded += from.relationshipsAdded;
  to.collaboratorEdges += from.collaboratorEdges;
  to.pollutedTrackTitles += from.pollutedTrackTitles;
  to.pollutedAlbumTitles += from.pollutedAlbumTitles;
  to.looseSingleAlbums += from.looseSingleAlbums;
  to.duplicateTracks += from.duplicateTracks;
  to.duplicateAlbums += from.duplicateAlbums;
  to.collaborationComposers += from.collaborationComposers;
}

// Keeps the order of first appearance and ignores empty ids. applyFixTx relies on that order, as
// it takes the front element as the survivor. The search is linear, which suits the few names of
// one credit.
void appendDistinct(std::vector<std::string>& ids, const std::string& id) {
  if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) return;
  ids.push_back(id);
}

// One candidate as a task reads it again.
struct Current {
  // Kept beside name because the two can differ: the journal records this one, while the split and
  // identity-key plans compare name.
  std::string canonicalName;
  std::string name;  // as RepairArtist::name
  bool hasMBID = false;
  std::optional<std::string> attrs;
  // Relationships in either direction, with a link from the entity to itself counted once.
  int64_t edges = 0;
  std::string created;
};

// Returns an empty optional when the id no longer exists or no longer has this type, so that
// callers can tell a candidate that is gone (skipped) from a failed query (an error that ends the
// task).
base::Result<std::optional<Current>> readCurrentTx(const base::Context& ctx, sql::Executor& tx,
                                                   std::string_view id, std::string_view type) {
  Current cur;
  Error err = tx.QueryRow(ctx, kCurrentEntitySQL, {id, type}, [&cur](const sql::Row& row) {
    cur.canonicalName = row.Text(0);
    const std::string_view attrName = base::TrimSpace(row.TextView(1));
    // The canonical name stands in when attrs hold no usable name or a blank one. The plan's name
    // must come from the same rule, as callers compare the two for equality.
    cur.name = attrName.empty() ? cur.canonicalName : std::string(attrName);
    cur.hasMBID = row.Bool(2);
    cur.attrs = row.OptText(3);
    cur.edges = row.Int(4);
    cur.created = row.Text(5);
    return Error();
  });
  if (base::Is(err, sql::kErrNoRows)) return std::optional<Current>();
  if (err) return err;
  return std::optional<Current>(std::move(cur));
}

// An entity that a planned fix may replace, and the albums and tracks that
// named it on the plan's snapshot (sorted, distinct), filled by
// collectAlbumTrackNamesTx.
struct Named {
  std::string id;
  std::string name;
  // Not owned: it points into a Fix or a Member. The vector holding those must not grow or move
  // while the Named list is in use.
  std::vector<std::string>* entities = nullptr;
};

// One pass over the music albums and tracks of the snapshot: each whose
// attrs.artistId is a named entity's id, or whose attrs.artist is exactly
// its name, is added to that entity's list.
Error collectAlbumTrackNamesTx(const base::Context& ctx, sql::Executor& snap,
                               const std::vector<Named>& named) {
  // Avoids the scan over all albums and tracks when nothing is planned.
  if (named.empty()) return Error();
  // The keys are views into the strings of named, which stays unchanged during the call. The
  // values are lists of indices because several planned entities can share a name, and one artist
  // can be a member of two identifier groups.
  std::unordered_map<std::string_view, std::vector<std::size_t>> byId, byName;
  for (std::size_t i = 0; i < named.size(); ++i) {
    byId[named[i].id].push_back(i);
    byName[named[i].name].push_back(i);
  }
  Error err = snap.Query(ctx, kAlbumTrackArtistsSQL, {}, [&](const sql::Row& row) {
    const std::string_view artistId = row.TextView(1);
    const std::string_view artist = row.TextView(2);
    const auto ids = byId.find(artistId);
    const auto names = byName.find(artist);
    if (ids == byId.end() && names == byName.end()) return Error();
    const std::string id = row.Text(0);
    // A row can match by id and by name, for the same entity or for different ones, so both
    // lookups are followed. An entity matched both ways gets the id twice until the pass below
    // removes the repeat.
    if (ids != byId.end()) {
      for (std::size_t i : ids->second) named[i].entities->push_back(id);
    }
    if (names != byName.end()) {
      for (std::size_t i : names->second) named[i].entities->push_back(id);
    }
    return Error();
  });
  if (err) return err;
  for (const Named& n : named) {
    // unique() drops adjacent repeats only, so the list has to be sorted first.
    std::sort(n.entities->begin(), n.entities->end());
    n.entities->erase(std::unique(n.entities->begin(), n.entities->end()), n.entities->end());
  }
  return Error();
}

// Slices [begin, end) of items, each closing at kTaskItems items or once its
// cost reaches kTaskCost; an item costlier than that gets a slice alone.
std::vector<std::pair<std::size_t, std::size_t>> slicesByCost(
    const std::vector<int64_t>& costs, const std::vector<std::size_t>& items) {
  // With one item each, costs 50, 40, 200, 10 give [0,1), [1,2), [2,3), [3,4): 50+40 is over 80,
  // 40+200 is over 80, and after the 200 nothing more fits. For groups, 12 members followed by 9
  // are parted whatever they cost, as 21 is over 20.
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t begin = 0;
  std::size_t count = 0;
  int64_t cost = 0;
  for (std::size_t i = 0; i < costs.size(); ++i) {
    // The count > 0 test lets an oversized item into an empty slice. Without it, a first item
    // costing 200 would emit the empty slice [0,0).
    if (count > 0 && (count + items[i] > kTaskItems || cost + costs[i] > kTaskCost)) {
      out.emplace_back(begin, i);
      begin = i;
      count = 0;
      cost = 0;
    }
    count += items[i];
    cost += costs[i];
  }
  // Closes the slice still open at the end. Empty input gives no slices at all.
  if (begin < costs.size()) out.emplace_back(begin, costs.size());
  return out;
}

// One slice's work in its task: counts into a report of its own (added to
// the step's once the task committed) and appends the entities it touched
// to marks.
using SliceTx =
    std::function<Error(const base::Context&, sql::Tx&, std::size_t begin, std::size_t end,
                        MusicArtistRepairReport& counted, std::vector<std::string>& marks)>;
// Extra writes of the step's last task.
using FinalTx = std::function<Error(const base::Context&, sql::Tx&)>;

// Runs one task per slice, in order, and stops at the first error. Slices done before it stay
// applied and stay counted in report. The final writes share the last slice's transaction, so they
// are not stored unless every earlier slice succeeded. With no slices nothing runs, final
// included, which is why runSplitStep sends an empty plan to finishEmptyPlan.
Error runSlices(const base::Context& ctx, const MusicRepairEnv& env,
                const std::vector<std::pair<std::size_t, std::size_t>>& slices, const SliceTx& fn,
                const FinalTx& final, MusicArtistRepairReport& report) {
  for (std::size_t s = 0; s < slices.size(); ++s) {
    const bool last = s + 1 == slices.size();
    MusicArtistRepairReport counted;
    // Handed to runMusicRepairTask while still empty and filled by the callback, so it has to live
    // outside the callback.
    std::vector<std::string> marks;
    Error err = runMusicRepairTask(ctx, env, marks, [&](const base::Context& c, sql::Tx& tx) {
      counted = MusicArtistRepairReport{};  // a rerun starts afresh
      marks.clear();
      if (Error e = fn(c, tx, slices[s].first, slices[s].second, counted, marks)) return e;
      if (last && final) return final(c, tx);
      return Error();
    });
    if (err) return err;
    // Added after the task has succeeded, so a failed or repeated attempt leaves no counts behind.
    addReport(report, counted);
  }
  return Error();
}

// Writes the skip marker (and the step's final writes) when the plan found
// nothing: one task.
Error finishEmptyPlan(const base::Context& ctx, const MusicRepairEnv& env, std::string_view marker,
                      const MusicRepairRevisions& at, const FinalTx& final) {
  // Without final writes the marker is stored by itself. With them, both go into one transaction,
  // so that a stored marker cannot stand without the writes that belong to it.
  if (!final) return markMusicRepairClean(ctx, env, marker, at);
  return runMusicRepairTask(ctx, env, {}, [&](const base::Context& c, sql::Tx& tx) {
    if (Error e = storeMusicRepairCleanTx(c, tx, marker, at, env.dataset.version)) return e;
    return final(c, tx);
  });
}

// --- splitting ---

// What one split step works on.
struct SplitStep {
  std::string_view type;     // the candidates' entity type
  bool composers = false;    // every candidate is folded, identifiers or not
  std::string_view journal;  // the journal's repair name
  std::string_view marker;   // the skip marker's name
};

// A supplied check selects the verified splitter, and an empty one selects the splitter that keeps
// "and". The plan stores the result in Fix::names, so the write task applies the very split that
// was planned.
std::vector<std::string> splitName(std::string_view name, const musicmeta::ArtistCheck& known) {
  if (known) return musicmeta::SplitArtistCreditVerified(name, known);
  return musicmeta::SplitArtistCreditKeepingAnd(name);
}

// Whether the one name of the split leaves the artist as it is: the same
// lookup key as the cleaned name, or a difference of a trailing
// disambiguator only.
bool leftAlone(std::string_view name, std::string_view single) {
  const std::string cleaned = textnorm::Clean(name);
  const std::string cleanedKey = textnorm::LookupKey(cleaned);
  const std::string singleKey = textnorm::LookupKey(single);
  if (singleKey == cleanedKey) return true;
  // Both halves are needed. The first says that removing the trailing disambiguator gives the
  // single name; the second says that sanitising the credit changes nothing in the key. If
  // sanitising does change it, the name carries more than a disambiguator and is folded.
  return textnorm::LookupKey(musicmeta::StripTrailingDisambiguator(cleaned)) == singleKey &&
         textnorm::LookupKey(musicmeta::SanitizeArtistCredit(cleaned)) == cleanedKey;
}

// A planned split or fold of one candidate.
struct Fix {
  // As read on the snapshot. applyFixTx compares its name with the current one to see whether the
  // plan still holds.
  RepairArtist entity;
  std::vector<std::string> names;     // one: fold; more: decompose
  std::vector<std::string> entities;  // albums and tracks naming it
};

// Whether one of the names resolves to the entity itself.
base::Result<bool> resolvesToItselfTx(const base::Context& ctx, sql::Executor& db,
                                      std::string_view id, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    auto found = findMusicPersonTx(ctx, db, kArtistType, name);
    if (!found) return found.error();
    if (*found && **found == id) return true;
  }
  return false;
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Carries out one planned fix inside the task's transaction. It reads the entity again and returns
// success without a change when the plan no longer fits, so a stale candidate does not fail its
// slice. Otherwise it finds or creates an artist for each name, then either merges the entity into
// the single one or spreads its links over several and deletes it.
Error applyFixTx(const base::Context& ctx, sql::Tx& tx, const SplitStep& step, const Fix& fix,
                 MusicArtistRepairReport& counted, std::vector<std::string>& marks) {
  const std::string& id = fix.entity.id;
  auto cur = readCurrentTx(ctx, tx, id, step.type);
  if (!cur) return cur.error();
  // The entity is gone, has another type or was renamed since the snapshot, so the planned names
  // may no longer describe it.
  if (!*cur || (*cur)->name != fix.entity.name) return Error();
  // Composers skip these checks: they are folded with or without an identifier, and their
  // replacements are looked up as music.artist, a different type from their own.
  if (!step.composers) {
    // An identifier gained since the plan protects the artist, as it would have in planFixesTx.
    if ((*cur)->hasMBID) return Error();
    // The key seek of the check must see every artist.
    if (Error err = Catalog::fillEntityLookupKeysTx(ctx, tx, kArtistType)) return err;
    // Repeated from the plan because earlier fixes and other writers may have changed which entity
    // a name resolves to.
    auto itself = resolvesToItselfTx(ctx, tx, id, fix.names);
    if (!itself) return itself.error();
    if (*itself) return Error();
  }

  std::vector<std::string> members;
  for (const std::string& name : fix.names) {
    auto person = ensureMusicPersonTx(ctx, tx, kArtistType, name);
    if (!person) return person.error();
    if (person->created) ++counted.createdArtists;
    // Two names can resolve to one artist, so members may be shorter than fix.names. The first
    // credited name stays in front and becomes the survivor.
    appendDistinct(members, person->id);
  }
  if (members.empty()) return Error();
  const std::string& first = members.front();
  // Decided by the number of names, not of members. Two names that resolve to one artist still
  // take the decompose path, with a single member and therefore no collaborator edges.
  const bool fold = fix.names.size() == 1;
  // Built from the state read at the top, before any write to the entity, so attrsBefore holds the
  // attributes as they were.
  MusicRepairJournalEntry entry{
      .repair = std::string(step.journal),
      .action = fold ? "merge" : "decompose",
      .entityId = id,
      .entityType = std::string(step.type),
      .name = (*cur)->canonicalName,
      .attrsBefore = (*cur)->attrs,
      .survivorId = first,
      .detail = fold ? "credit names " + fix.names.front() : "credit names " + joinNames(fix.names),
      .at = now()};
  if (fold) {
    if (Error err = appendMusicRepairJournalTx(ctx, tx, entry)) return err;
    // Albums and tracks receive the split name as their artist text, not the survivor's stored
    // name.
    Error err = replaceArtistAttrsTx(ctx, tx, id, fix.entity.name, first, fix.names.front(),
                                     fix.entities, marks);
    if (err) return err;
    if ((err = mergeEntityTx(ctx, tx, id, first))) return err;
    if (step.composers) {
      ++counted.collaborationComposers;
    } else {
      ++counted.pollutedArtists;
      ++counted.deletedArtists;
    }
  } else {
    // Every member gets a copy of the relationships and file links. This reads the rows of the old
    // entity, so it has to come before the delete.
    Error err = duplicateEntityGraphLinksTx(ctx, tx, id, members, counted);
    if (err) return err;
    // The albums and tracks have a single artistId, which goes to the first member, while the
    // artist text keeps the whole credit: names A and B become "A, B".
    err = replaceArtistAttrsTx(ctx, tx, id, fix.entity.name, first, joinNames(fix.names),
                               fix.entities, marks);
    if (err) return err;
    if ((err = addCollaboratorEdgesTx(ctx, tx, members, counted))) return err;
    // Unlike relationships, identifiers, artwork and side-table rows are moved rather than copied,
    // and all of them go to the first member.
    if ((err = moveExternalIDsTx(ctx, tx, id, first))) return err;
    if ((err = moveArtworkTx(ctx, tx, id, first))) return err;
    if ((err = moveEntitySideTablesTx(ctx, tx, id, first))) return err;
    if ((err = appendMusicRepairJournalTx(ctx, tx, entry))) return err;
    // Last of the writes, after everything that reads or moves rows by this id.
    if ((err = execError(tx.Exec(ctx, kDeleteEntitySQL, {id})))) return err;
    if (step.composers) {
      // A composer counts here alone; deletedArtists is kept for entities of the artist type.
      ++counted.collaborationComposers;
    } else {
      ++counted.collaborationArtists;
      ++counted.deletedArtists;
    }
  }
  // The removed entity is marked along with its replacements.
  marks.push_back(id);
  marks.insert(marks.end(), members.begin(), members.end());
  return Error();
}

// Plans the step's fixes on the snapshot.
Error planFixesTx(const base::Context& ctx, sql::Executor& snap, const SplitStep& step,
                  const musicmeta::ArtistCheck& known, std::vector<Fix>& fixes) {
  auto candidates = loadRepairEntitiesByTypeTx(ctx, snap, step.type);
  if (!candidates) return candidates.error();
  for (RepairArtist& c : *candidates) {
    if (!step.composers && c.hasMBID) continue;
    std::vector<std::string> names = splitName(c.name, known);
    if (!step.composers) {
      if (names.size() == 1 && leftAlone(c.name, names.front())) continue;
      // The snapshot is only read here, so missing lookup keys cannot be filled in first;
      // applyFixTx fills them and asks again before it writes.
      auto itself = resolvesToItselfTx(ctx, snap, c.id, names);
      if (!itself) return itself.error();
      if (*itself) continue;
    }
    fixes.push_back(Fix{std::move(c), std::move(names), {}});
  }
  std::vector<Named> named;
  named.reserve(fixes.size());
  // The pointers to f.entities are taken after the last push_back, since a reallocation of fixes
  // would leave them dangling.
  for (Fix& f : fixes) named.push_back(Named{f.entity.id, f.entity.name, &f.entities});
  return collectAlbumTrackNamesTx(ctx, snap, named);
}

// Plans on a snapshot, then writes in bounded tasks. This function stores the skip marker only for
// an empty plan. After a run with fixes the marker is left alone, so a later run plans again and
// can find that nothing remains.
Error runSplitStep(const base::Context& ctx, const MusicRepairEnv& env, const SplitStep& step,
                   const musicmeta::ArtistCheck& known, const FinalTx& final,
                   MusicArtistRepairReport& report) {
  std::vector<Fix> fixes;
  auto planned =
      planMusicRepair(ctx, env, step.marker, [&](const base::Context& c, sql::Executor& snap) {
        // The vector lives outside the callback, so clearing it lets the plan run again without
        // doubling the fixes.
        fixes.clear();
        return planFixesTx(c, snap, step, known, fixes);
      });
  if (!planned) return planned.error();
  // The marker spares the scan, but it does not vouch for the final writes, which still have to be
  // made.
  if (planned->clean) {
    if (!final) return Error();
    return runMusicRepairTask(ctx, env, {}, final);
  }
  if (fixes.empty()) return finishEmptyPlan(ctx, env, step.marker, planned->at, final);

  std::vector<int64_t> costs;
  std::vector<std::size_t> items(fixes.size(), 1);
  for (const Fix& f : fixes) {
    // Edges are multiplied by the names because each member gets a copy. An artist with 12
    // relationships, 3 names and 5 albums costs 10 + 12*3 + 5 = 51, so a second one like it starts
    // a new slice.
    costs.push_back(kItemCost + f.entity.edges * static_cast<int64_t>(f.names.size()) +
                    static_cast<int64_t>(f.entities.size()));
  }
  return runSlices(
      ctx, env, slicesByCost(costs, items),
      [&](const base::Context& c, sql::Tx& tx, std::size_t begin, std::size_t end,
          MusicArtistRepairReport& counted, std::vector<std::string>& marks) {
        for (std::size_t i = begin; i < end; ++i) {
          if (Error err = applyFixTx(c, tx, step, fixes[i], counted, marks)) return err;
        }
        return Error();
      },
      final, report);
}

// --- duplicates ---

// A planned member of a duplicate group.
struct Member {
  // Its name is the canonical name in an identifier group and the attrs-based name in an
  // identity-key group. mergeGroupTx has to compare each with its own counterpart.
  RepairArtist artist;
  std::vector<std::string> entities;  // albums and tracks naming it
};

// A duplicate group: members share mbid (trimmed, lower case), or, when
// mbid is empty, an identity key.
struct Group {
  std::string mbid;
  std::vector<Member> members;
};

// The form under which identifiers group: trimmed, in lower case.
std::string mbidKey(std::string_view mbid) { return base::AsciiLower(base::TrimSpace(mbid)); }

// A group member as the task reads it again.
struct Live {
  // Points into the Group being merged and is kept for its list of albums and tracks; artist is a
  // copy whose identifier flag, edges and creation time are refreshed.
  const Member* planned = nullptr;
  RepairArtist artist;
  Current current;
  int rank = 0;
};

// Merges one group inside the task's transaction. Members are read again, and those that no longer
// fit are dropped; the rest are ranked, and all but the best are merged into it. Fewer than two
// remaining members means success without a change.
Error mergeGroupTx(const base::Context& ctx, sql::Tx& tx, const Group& group,
                   MusicArtistRepairReport& counted, std::vector<std::string>& marks) {
  std::vector<Live> live;
  std::set<std::string> mbids;  // of an identity-key group's live members
  for (const Member& m : group.members) {
    auto cur = readCurrentTx(ctx, tx, m.artist.id, kArtistType);
    if (!cur) return cur.error();
    // The member may have been merged away since the plan, for instance through another group, as
    // an artist with two identifiers belongs to two groups.
    if (!*cur) continue;
    Live l{&m, m.artist, std::move(**cur), 0};
    if (!group.mbid.empty()) {
      // Identifier groups go by the canonical name and by the identifier.
      if (l.current.canonicalName != m.artist.name) continue;
      bool holds = false;
      Error err = tx.Query(ctx, kArtistMBIDsSQL, {m.artist.id}, [&](const sql::Row& row) {
        if (mbidKey(row.TextView(0)) == group.mbid) holds = true;
        return Error();
      });
      if (err) return err;
      // The artist may hold several identifiers; one that equals the group's is enough to stay.
      if (!holds) continue;
      l.artist.hasMBID = true;
    } else {
      if (l.current.name != m.artist.name) continue;
      l.artist.hasMBID = l.current.hasMBID;
      Error err = tx.Query(ctx, kArtistMBIDsSQL, {m.artist.id}, [&](const sql::Row& row) {
        // Blank identifiers are skipped, since they would count as a second identity. The set
        // stays empty for identifier groups, so the test for conflicting identifiers below cannot
        // stop those.
        if (std::string key = mbidKey(row.TextView(0)); !key.empty()) mbids.insert(key);
        return Error();
      });
      if (err) return err;
    }
    // Earlier merges may have changed the number of edges, and the choice of survivor should use
    // the present one.
    l.artist.edges = l.current.edges;
    l.artist.created = l.current.created;
    l.rank = canonicalArtistRank(l.artist.name, l.artist.hasMBID);
    live.push_back(std::move(l));
  }
  // Two MusicBrainz artists of one name are two artists.
  if (live.size() < 2 || mbids.size() > 1) return Error();
  // Best first. Rank 0 with 3 edges beats rank 1 with 500; at equal rank more edges win, then the
  // smaller creation text, then the smaller id. The id settles full ties, so the same rows give
  // the same survivor.
  std::sort(live.begin(), live.end(), [](const Live& a, const Live& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.artist.edges != b.artist.edges) return a.artist.edges > b.artist.edges;
    if (a.artist.created != b.artist.created) return a.artist.created < b.artist.created;
    return a.artist.id < b.artist.id;
  });
  // A reference into live, which must not be changed or sorted again below.
  const RepairArtist& survivor = live.front().artist;
  for (std::size_t i = 1; i < live.size(); ++i) {
    const Live& loser = live[i];
    MusicRepairJournalEntry entry{
        .repair = std::string(kArtistRepair),
        .action = "merge",
        .entityId = loser.artist.id,
        .entityType = std::string(kArtistType),
        .name = loser.current.canonicalName,
        .attrsBefore = loser.current.attrs,
        .survivorId = survivor.id,
        .detail = group.mbid.empty() ? "duplicate artist by identity key"
                                     : "duplicate artist by MusicBrainz identifier " + group.mbid,
        .at = now()};
    // Journalled from the values read before the merge, in the same transaction, so the entry and
    // the merge are stored together.
    if (Error err = appendMusicRepairJournalTx(ctx, tx, entry)) return err;
    Error err = replaceArtistAttrsTx(ctx, tx, loser.artist.id, loser.artist.name, survivor.id,
                                     survivor.name, loser.planned->entities, marks);
    if (err) return err;
    if ((err = mergeEntityTx(ctx, tx, loser.artist.id, survivor.id))) return err;
    ++counted.duplicateArtists;
    ++counted.deletedArtists;
    marks.push_back(loser.artist.id);
  }
  // Marked once for the whole group, after its losers.
  marks.push_back(survivor.id);
  return Error();
}

// The artists grouped by MusicBrainz identifier, groups of two or more
// distinct artists.
Error planMBIDGroupsTx(const base::Context& ctx, sql::Executor& snap, std::vector<Group>& groups) {
  std::map<std::string, Group> byId;
  Error err = snap.Query(ctx, kMBIDRowsSQL, {}, [&byId](const sql::Row& row) {
    RepairArtist a;
    a.id = row.Text(0);
    a.name = row.Text(1);
    a.edges = row.Int(2);
    a.created = row.Text(3);
    a.sortName = row.Text(4);
    a.hasMBID = true;
    const std::string key = mbidKey(row.TextView(5));
    Group& g = byId[key];
    g.mbid = key;
    // An artist with the identifier under both providers is one member.
    for (const Member& m : g.members) {
      if (m.artist.id == a.id) return Error();
    }
    g.members.push_back(Member{std::move(a), {}});
    return Error();
  });
  if (err) return err;
  for (auto& [key, g] : byId) {
    if (g.members.size() >= 2) groups.push_back(std::move(g));
  }
  return Error();
}

// The artists grouped by identity key, groups of two or more.
Error planIdentityGroupsTx(const base::Context& ctx, sql::Executor& snap,
                           std::vector<Group>& groups) {
  auto candidates = loadRepairEntitiesByTypeTx(ctx, snap, kArtistType);
  if (!candidates) return candidates.error();
  // Every artist's MusicBrainz identifiers, in one pass.
  std::map<std::string, std::set<std::string>> mbidsOf;
  Error err = snap.Query(ctx, kMBIDRowsSQL, {}, [&mbidsOf](const sql::Row& row) {
    mbidsOf[row.Text(0)].insert(mbidKey(row.TextView(5)));
    return Error();
  });
  if (err) return err;
  std::map<std::string, Group> byKey;
  for (RepairArtist& c : *candidates) {
    std::string key = musicmeta::IdentityKey(c.name);
    // Names without an identity key say nothing about each other; kept, they would all fall into
    // one group under the empty key.
    if (key.empty()) continue;
    byKey[std::move(key)].members.push_back(Member{std::move(c), {}});
  }
  for (auto& [key, g] : byKey) {
    if (g.members.size() < 2) continue;
    // Artists of one name with different MusicBrainz identifiers are
    // different artists: such a group is left alone.
    std::set<std::string> mbids;
    for (const Member& m : g.members) {
      if (auto it = mbidsOf.find(m.artist.id); it != mbidsOf.end()) {
        mbids.insert(it->second.begin(), it->second.end());
      }
    }
    // The identifiers are counted across the group, so a single member holding two different ones
    // also keeps its group from being merged.
    if (mbids.size() <= 1) groups.push_back(std::move(g));
  }
  return Error();
}

// Runs once the groups are complete, because it takes pointers to each member's list and a growing
// vector would invalidate them.
Error collectGroupNamesTx(const base::Context& ctx, sql::Executor& snap,
                          std::vector<Group>& groups) {
  std::vector<Named> named;
  for (Group& g : groups) {
    for (Member& m : g.members) named.push_back(Named{m.artist.id, m.artist.name, &m.entities});
  }
  return collectAlbumTrackNamesTx(ctx, snap, named);
}

// A group is never spread over two tasks, since its survivor has to be chosen among all members at
// once. Two members with 20 and 5 edges and 3 and 2 albums cost (10+20+3) + (10+5+2) = 50. An
// empty list of groups runs no task.
Error mergeGroups(const base::Context& ctx, const MusicRepairEnv& env,
                  const std::vector<Group>& groups, MusicArtistRepairReport& report) {
  std::vector<int64_t> costs;
  std::vector<std::size_t> items;
  for (const Group& g : groups) {
    int64_t cost = 0;
    for (const Member& m : g.members) {
      cost += kItemCost + m.artist.edges + static_cast<int64_t>(m.entities.size());
    }
    costs.push_back(cost);
    items.push_back(g.members.size());
  }
  return runSlices(
      ctx, env, slicesByCost(costs, items),
      [&](const base::Context& c, sql::Tx& tx, std::size_t begin, std::size_t end,
          MusicArtistRepairReport& counted, std::vector<std::string>& marks) {
        for (std::size_t i = begin; i < end; ++i) {
          if (Error err = mergeGroupTx(c, tx, groups[i], counted, marks)) return err;
        }
        return Error();
      },
      {}, report);
}

}  // namespace ar_detail
}  // namespace

// Lower is better; mergeGroupTx keeps the artist with the lowest value. A clean name with an
// identifier gives 0, and the same name without one gives 1. A name that cleaning changes, that
// splits in two and has no identifier gives 3+10+1 = 14. The weights let a missing identifier plus
// an uncleaned name (4) still beat a trailing disambiguator (5).
int canonicalArtistRank(std::string_view name, bool hasMBID) {
  const std::string c = textnorm::Clean(name);
  int rank = c != name ? 3 : 0;
  const std::string key = textnorm::LookupKey(c);
  // Either sign of a composite or non-canonical name adds the 10, but both together add it only
  // once.
  if (musicmeta::SplitArtistCredit(c).size() != 1 ||
      textnorm::LookupKey(musicmeta::CanonicalArtistName(c)) != key) {
    rank += 10;
  }
  if (textnorm::LookupKey(musicmeta::StripTrailingDisambiguator(c)) != key) rank += 5;
  if (!hasMBID) rank += 1;
  return rank;
}

// Re-points albums and tracks from one artist to another by editing their attrs. Id and name are
// compared separately, so an entry with the old artistId but another artist text gets the new id
// and keeps its text. Entries that are gone, of another type or without a readable JSON object are
// passed over, and changed collects just the ids whose attrs were written.
Error replaceArtistAttrsTx(const base::Context& ctx, sql::Tx& tx, std::string_view oldId,
                           std::string_view oldName, std::string_view newId,
                           std::string_view newName, std::span<const std::string> entityIds,
                           std::vector<std::string>& changed) {
  for (const std::string& id : entityIds) {
    std::string type;
    std::optional<std::string> attrs;
    Error err = tx.QueryRow(ctx, ar_detail::kEntityTypeAttrsSQL, {id}, [&](const sql::Row& row) {
      type = row.Text(0);
      attrs = row.OptText(1);
      return Error();
    });
    if (base::Is(err, sql::kErrNoRows)) continue;
    if (err) return err;
    if ((type != ar_detail::kAlbumType && type != ar_detail::kTrackType) || !attrs) continue;
    auto parsed = base::ParseJson(*attrs);
    if (!parsed || !parsed->is_object()) continue;
    base::JsonObject& obj = parsed->as_object();
    bool edited = false;
    // The field is replaced if it is present and equals the old id; a missing one is not added.
    if (auto* v = obj.if_contains("artistId");
        v != nullptr && v->is_string() && std::string_view(v->as_string()) == oldId) {
      *v = std::string(newId);
      edited = true;
    }
    if (auto* v = obj.if_contains("artist");
        v != nullptr && v->is_string() && std::string_view(v->as_string()) == oldName) {
      *v = std::string(newName);
      edited = true;
    }
    // The entry may have been re-pointed since the snapshot, so a listed id can need no write.
    if (!edited) continue;
    auto wrote = writeEntityAttrsIfChangedTx(ctx, tx, id, storedAttrsText(obj));
    if (!wrote) return wrote.error();
    if (*wrote) changed.push_back(id);
  }
  return Error();
}

// Copies the source's relationships and file links to each member and leaves the source's own rows
// in place. For source S with a link S to X and members A and B, it adds A to X and B to X.
// relationshipsAdded grows by the links that copyRelationshipClaimsTx reports as new.
Error duplicateEntityGraphLinksTx(const base::Context& ctx, sql::Tx& tx, std::string_view sourceId,
                                  const std::vector<std::string>& memberIds,
                                  MusicArtistRepairReport& report) {
  // Read into a list before the first insert, so the copies made below are not themselves walked.
  auto rows = relationshipRowsForEntityTx(ctx, tx, sourceId);
  if (!rows) return rows.error();
  for (const relRow& row : *rows) {
    for (const std::string& member : memberIds) {
      const std::string_view from = row.fromId == sourceId ? member : row.fromId;
      const std::string_view to = row.toId == sourceId ? member : row.toId;
      // A link between the source and a member, or from the source to itself, would turn into a
      // self-link when the ends are swapped.
      if (from == to) continue;
      auto created = copyRelationshipClaimsTx(ctx, tx, from, to, row);
      if (!created) return created.error();
      if (*created) ++report.relationshipsAdded;
    }
  }
  for (const std::string& member : memberIds) {
    if (member == sourceId) continue;
    Error err = execError(tx.Exec(ctx, ar_detail::kCopyFileLinksSQL, {member, sourceId}));
    if (err) return err;
  }
  return Error();
}

// Links every pair in both directions: three distinct members make 3 pairs and 6 edges, and a
// single member makes none.
Error addCollaboratorEdgesTx(const base::Context& ctx, sql::Tx& tx,
                             const std::vector<std::string>& memberIds,
                             MusicArtistRepairReport& report) {
  std::vector<std::string> members;
  // Repeated ids are removed first, as they would pair an artist with itself.
  for (const std::string& id : memberIds) ar_detail::appendDistinct(members, id);
  const std::string stamp = base::FormatSecondsTime(now());
  for (std::size_t i = 0; i < members.size(); ++i) {
    for (std::size_t j = i + 1; j < members.size(); ++j) {
      for (const auto& [from, to] :
           {std::pair{&members[i], &members[j]}, std::pair{&members[j], &members[i]}}) {
        auto created = insertRelationshipTx(ctx, tx, *from, *to, ar_detail::kCollaboratedWith, "",
                                            ar_detail::kArtistRepair, 0, false, stamp);
        if (!created) return created.error();
        if (*created) {
          // A new edge counts in both totals; one that already existed counts in neither.
          ++report.collaboratorEdges;
          ++report.relationshipsAdded;
        }
      }
    }
  }
  return Error();
}

// Whether "and" can part a credit depends on known, which the caller passes in; there are no final
// writes, so a clean marker ends the step at once.
Error repairPollutedAndCollaborativeArtists(const base::Context& ctx, const MusicRepairEnv& env,
                                            const musicmeta::ArtistCheck& known,
                                            MusicArtistRepairReport& report) {
  const ar_detail::SplitStep step{ar_detail::kArtistType, false, ar_detail::kArtistRepair,
                                  "artist-split"};
  return ar_detail::runSplitStep(ctx, env, step, known, {}, report);
}

// Works in two rounds, first by MusicBrainz identifier and then by identity key. The order
// matters: once artists sharing an identifier are one, the name groups are formed from the
// survivors.
Error repairDuplicateMusicArtists(const base::Context& ctx, const MusicRepairEnv& env,
                                  MusicArtistRepairReport& report) {
  constexpr std::string_view kMarker = "artist-duplicates";
  std::vector<ar_detail::Group> groups;
  auto planned = planMusicRepair(ctx, env, kMarker, [&](const base::Context& c, sql::Executor& s) {
    groups.clear();
    if (Error err = ar_detail::planMBIDGroupsTx(c, s, groups)) return err;
    return ar_detail::collectGroupNamesTx(c, s, groups);
  });
  if (!planned) return planned.error();
  if (planned->clean) return Error();
  // Remembered now, because groups is emptied and reused for the second round.
  const bool mergedByMBID = !groups.empty();
  if (Error err = ar_detail::mergeGroups(ctx, env, groups, report)) return err;

  // The identity groups are planned on a snapshot that sees the identifier
  // merges; it keeps no marker of its own.
  groups.clear();
  // Uses an empty marker name, so this round is not tied to the skip marker checked above.
  auto again = planMusicRepair(ctx, env, "", [&](const base::Context& c, sql::Executor& s) {
    groups.clear();
    if (Error err = ar_detail::planIdentityGroupsTx(c, s, groups)) return err;
    return ar_detail::collectGroupNamesTx(c, s, groups);
  });
  if (!again) return again.error();
  if (groups.empty()) {
    // The first round has written, so planned->at describes the data before those merges and is
    // not stored as clean. A later run that finds nothing in either round stores the marker.
    if (mergedByMBID) return Error();
    return markMusicRepairClean(ctx, env, kMarker, planned->at);
  }
  return ar_detail::mergeGroups(ctx, env, groups, report);
}

// Takes the artist check from the dataset itself, and its second step field makes planFixesTx and
// applyFixTx pass over the identifier and self-replacement checks.
Error repairCollaborativeComposers(const base::Context& ctx, const MusicRepairEnv& env,
                                   MusicArtistRepairReport& report) {
  const ar_detail::SplitStep step{ar_detail::kComposerType, true, ar_detail::kArtistRepair,
                                  "composers"};
  return ar_detail::runSplitStep(ctx, env, step, env.dataset.knownArtist, {}, report);
}

// Runs the verified split until its version is recorded in meta, then returns an empty report
// without planning. The journal gets its own repair name, which tells these changes from the
// ordinary artist repair.
base::Result<MusicArtistRepairReport> SplitVerifiedCompositeArtists(const base::Context& ctx,
                                                                    const MusicRepairEnv& env) {
  MusicArtistRepairReport report;
  // Without a check nothing can be verified. The version is not recorded either, so the split can
  // still run once a check is available.
  if (!env.dataset.knownArtist) return report;
  // Stays empty when meta has no row for the key.
  std::string stored;
  Error err =
      env.store.ReadDB().Query(ctx, ar_detail::kMetaValueSQL, {kVerifiedCompositeArtistSplitKey},
                               [&stored](const sql::Row& row) {
                                 stored = row.Text(0);
                                 return Error();
                               });
  if (err) return err;
  if (stored == kVerifiedCompositeArtistSplitVersion) return report;

  const ar_detail::SplitStep step{ar_detail::kArtistType, false, ar_detail::kCompositeSplitRepair,
                                  "composite-split"};
  err = ar_detail::runSplitStep(
      ctx, env, step, env.dataset.knownArtist,
      [](const base::Context& c, sql::Tx& tx) {
        // Stored with the last slice, or by itself when there is nothing to split. A run that
        // fails midway leaves the old value, and the next call plans the artists that remain.
        return execError(
            tx.Exec(c, ar_detail::kStoreMetaSQL,
                    {kVerifiedCompositeArtistSplitKey, kVerifiedCompositeArtistSplitVersion}));
      },
      report);
  if (err) return err;
  return report;
}

// Matches canonical names of music artists only. A blank name is answered without a query, and a
// failed query is reported as false, so callers cannot tell it from an absent artist.
bool MusicArtistExistsByName(const base::Context& ctx, Store& store, std::string_view name) {
  if (base::TrimSpace(name).empty()) return false;
  bool exists = false;
  Error err = store.ReadDB().QueryRow(ctx, ar_detail::kArtistExistsSQL, {name},
                                      [&exists](const sql::Row& row) {
                                        exists = row.Bool(0);
                                        return Error();
                                      });
  return !err && exists;
}

}  // namespace orvane::graph
