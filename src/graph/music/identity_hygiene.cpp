// The MusicBrainz identity repairs (graph/music/identity_hygiene.h): their
// plans on a read snapshot and their bounded write tasks.
#include "graph/music/identity_hygiene.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "core/evidence.h"
#include "graph/catalog/catalog.h"
#include "graph/catalog/catalog_writer.h"
#include "graph/catalog/catalog_writes.h"
#include "graph/music/apply_projection.h"
#include "graph/music/repair_helpers.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"
#include "musicmeta/main_artist.h"
#include "musicmeta/musicmeta.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {
namespace mbh_detail {

// The three repairs write their journal rows under this one repair name and action. What tells the
// rows apart is the detail text, which opens with the reason, such as "malformed" or "name refused
// by the dataset:".
constexpr std::string_view kJournalRepair = "musicbrainz_hygiene";
constexpr std::string_view kJournalAction = "remove_identifier";
constexpr std::string_view kArtistType = "music.artist";
constexpr std::string_view kArtistProvider = "musicbrainz.artist";
constexpr std::string_view kTagSource = "embedded_tag";
// A claim of this source repeats what an external_ids row says. It is therefore no evidence of its
// own: tagDerived ignores it, and decideArtist drops it when no kept identifier has its value.
constexpr std::string_view kMirrorSource = "external_ids";
constexpr std::string_view kUnknownArtist = "Unknown Artist";
constexpr std::string_view kArtistPage = "https://musicbrainz.org/artist/";

// Each name is given both to the planning call and to the call that stores the clean marker. The
// two must agree, or a marker stored by one would not be found by the other.
constexpr std::string_view kInvalidRepair = "invalid-musicbrainz-ids";
constexpr std::string_view kMappingRepair = "artist-identity-mapping";
constexpr std::string_view kMismatchRepair = "mismatched-artist-ids";

// Rows a task deletes at most (each with its journal row), and artists a
// mapping task rebuilds at most: either keeps one task's hold of the writer
// lock near 20 ms on a large catalogue.
constexpr std::size_t kRowsPerTask = 200;
constexpr std::size_t kArtistsPerTask = 50;

// --- shared pieces ---

// The GLOB pattern of one MusicBrainz identifier exactly as stored (no
// surrounding blanks): a value it matches is well-formed, so the plans only
// look closer at the others.
std::string uuidGlob() {
  std::string out;
  // The hex digit groups of the 8-4-4-4-12 form: 32 character classes and four hyphens, so the
  // pattern matches texts of exactly 36 characters. GLOB is case-sensitive, which is why both
  // letter ranges are spelled out.
  const int groups[] = {8, 4, 4, 4, 12};
  for (int g = 0; g < 5; ++g) {
    if (g > 0) out += '-';
    for (int i = 0; i < groups[g]; ++i) out += "[0-9a-fA-F]";
  }
  return out;
}

// The identifier text as compared: trimmed, ASCII letters lower-cased.
std::string idKey(std::string_view value) { return base::AsciiLower(base::TrimSpace(value)); }

// Compares identifiers regardless of outer blanks and letter case, so " ABC" and "abc" are the
// same one. The SQL deletes do not use this rule; they compare the stored text as it is.
bool sameID(std::string_view a, std::string_view b) { return idKey(a) == idKey(b); }

// A claim in another status counts for nothing in tagDerived: it neither supports a tag identifier
// nor protects it as outside evidence.
bool liveStatus(std::string_view status) {
  return status == "canonical" || status == "active" || status == "accepted";
}

Error journalTx(const base::Context& ctx, sql::Executor& tx, std::string_view entityId,
                const std::optional<RepairEntityRow>& entity, std::string detail) {
  // When the entity row no longer exists the entry is still written, with an empty type and name
  // and no attributes. The entity id is passed separately for that reason. The append runs in the
  // caller's transaction, so the journal row and the change it describes commit or roll back
  // together.
  MusicRepairJournalEntry entry{.repair = std::string(kJournalRepair),
                                .action = std::string(kJournalAction),
                                .entityId = std::string(entityId),
                                .entityType = entity ? entity->type : std::string(),
                                .name = entity ? entity->name : std::string(),
                                .attrsBefore = entity ? entity->attrs : std::nullopt,
                                .detail = std::move(detail),
                                .at = now()};
  return appendMusicRepairJournalTx(ctx, tx, entry);
}

// One external identifier or identity claim to remove, as planned.
struct Removal {
  // Chooses the table the row is deleted from: identity_claims when true, external_ids when false.
  // Planners that build a Removal without naming this field mean an identifier.
  bool claim = false;
  std::string id;
  std::string entityId;
  std::string provider;
  // Must be the stored text, untrimmed and in its own letter case, because removeTx compares it
  // exactly; a cleaned value would match no row.
  std::string value;
  std::string source;  // claims only
};

// Deletes the row by id while it still holds the planned entity, provider
// and value (and source, for a claim), and journals the removal with why;
// answers whether it went.
base::Result<bool> removeTx(const base::Context& ctx, sql::Tx& tx, const Removal& r,
                            const std::optional<RepairEntityRow>& entity, std::string_view why) {
  auto done =
      r.claim ? tx.Exec(ctx,
                        "DELETE FROM identity_claims WHERE id=?1 AND entity_id=?2 AND provider=?3 "
                        "AND external_id=?4 AND source=?5",
                        {r.id, r.entityId, r.provider, r.value, r.source})
              : tx.Exec(ctx,
                        "DELETE FROM external_ids WHERE id=?1 AND entity_id=?2 AND provider=?3 "
                        "AND external_id=?4",
                        {r.id, r.entityId, r.provider, r.value});
  if (!done) return done.error();
  // No row means that it was removed or changed since the plan. Nothing is journalled then, and
  // callers do not count it. This is what lets a plan made on an older snapshot be applied without
  // undoing a newer write.
  if (done->rowsAffected == 0) return false;
  std::string detail =
      r.claim
          ? fmt::format("{} identity claim {}={} (source {})", why, r.provider, r.value, r.source)
          : fmt::format("{} external identifier {}={}", why, r.provider, r.value);
  if (Error err = journalTx(ctx, tx, r.entityId, entity, std::move(detail))) return err;
  return true;
}

// Slices of [0, weights.size()): each holds items in order up to max in
// total weight (an item heavier than max alone).
std::vector<std::pair<std::size_t, std::size_t>> slicesByWeight(
    const std::vector<std::size_t>& weights, std::size_t max) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t begin = 0, load = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    // An item of weight 0 still costs 1, so a long run of empty items is cut into slices as well.
    const std::size_t w = std::max<std::size_t>(weights[i], 1);
    // The test on begin keeps a slice from being empty when its first item is already too heavy.
    // With max 200 the weights 150, 60, 250, 10 give [0,1), [1,2), [2,3) and [3,4): 150 and 60
    // pass the limit together, 250 stands alone, and 10 no longer fits beside it.
    if (i > begin && load + w > max) {
      out.emplace_back(begin, i);
      begin = i;
      load = 0;
    }
    load += w;
  }
  if (begin < weights.size()) out.emplace_back(begin, weights.size());
  return out;
}

// The verifier's verdict on (name, mbid), asked once per pair of one plan.
class VerdictCache {
 public:
  // Keeps a reference to the verifier, so the function object has to outlive the cache. The
  // planners create the cache locally and pass the verifier held in the repair environment.
  VerdictCache(const MusicArtistIdentityVerifier& verifier) : verifier_(verifier) {}

  // The returned reference stays valid while later pairs are added, as an unordered_map does not
  // move its elements when it grows. Unknown verdicts are kept too, so a pair the verifier does
  // not know is not asked again within the plan.
  const MusicArtistIdentityVerdict& get(const base::Context& ctx, std::string_view name,
                                        std::string_view mbid) {
    std::string key;
    key.reserve(name.size() + mbid.size() + 1);
    key.append(name);
    // The zero byte keeps pairs apart whose joined texts are equal: "ab" with "c" and "a" with
    // "bc" would otherwise share a key. Name and identifier enter the key as given, so another
    // letter case is another question.
    key.push_back('\0');
    key.append(mbid);
    auto it = verdicts_.find(key);
    if (it == verdicts_.end()) it = verdicts_.emplace(key, verifier_(ctx, name, mbid)).first;
    return it->second;
  }

 private:
  const MusicArtistIdentityVerifier& verifier_;
  std::unordered_map<std::string, MusicArtistIdentityVerdict> verdicts_;
};

// --- malformed identifiers ---

// One entity's planned removals; an entity with none is one whose
// "external_id" lock no identifier supports any longer.
struct InvalidEntity {
  std::string entityId;
  std::vector<Removal> removals;  // claims first
};

base::Error planInvalidTx(const base::Context& ctx, sql::Executor& snap,
                          std::vector<InvalidEntity>& out) {
  std::map<std::string, InvalidEntity> byEntity;
  const std::string glob = uuidGlob();
  // The GLOB in the queries is only a first filter. A value that fails it but that the full check
  // accepts, for instance one the check reads more leniently, is kept here. The rest are grouped
  // by entity, so that one task handles an entity's removals and its lock together.
  auto keep = [&](Removal r) {
    if (musicmeta::IsMusicBrainzID(r.value)) return;
    InvalidEntity& e = byEntity[r.entityId];
    e.entityId = r.entityId;
    e.removals.push_back(std::move(r));
  };
  // The provider test takes "musicbrainz" itself and names that start with the 12 characters
  // "musicbrainz.", in any letter case, so "musicbrainz.artist" counts and "musicbrainzx" does
  // not. This query must run before the one on external_ids, because the order of an entity's
  // removals follows from it.
  Error err = snap.Query(
      ctx,
      "SELECT id,entity_id,provider,external_id,source FROM identity_claims WHERE "
      "(lower(provider)='musicbrainz' OR substr(lower(provider),1,12)='musicbrainz.') AND "
      "NOT (external_id GLOB ?1) ORDER BY id",
      {glob}, [&](const sql::Row& row) {
        keep(Removal{.claim = true,
                     .id = row.Text(0),
                     .entityId = row.Text(1),
                     .provider = row.Text(2),
                     .value = row.Text(3),
                     .source = row.Text(4)});
        return Error();
      });
  if (err) return err;
  err = snap.Query(
      ctx,
      "SELECT id,entity_id,provider,external_id FROM external_ids WHERE "
      "(lower(provider)='musicbrainz' OR substr(lower(provider),1,12)='musicbrainz.') AND "
      "NOT (external_id GLOB ?1) ORDER BY id",
      {glob}, [&](const sql::Row& row) {
        keep(Removal{.claim = false,
                     .id = row.Text(0),
                     .entityId = row.Text(1),
                     .provider = row.Text(2),
                     .value = row.Text(3)});
        return Error();
      });
  if (err) return err;
  if (byEntity.empty()) return Error();
  // Adds the locks that have no identifier left already on the snapshot. A lock whose last
  // identifier is about to be removed by this plan is not found here, but its entity is in the map
  // already, and the task tests the lock again after its deletes.
  err = snap.Query(ctx,
                   "SELECT l.entity_id FROM identity_locks l WHERE l.source='external_id' AND "
                   "NOT EXISTS(SELECT 1 FROM external_ids x WHERE x.entity_id=l.entity_id)",
                   {}, [&](const sql::Row& row) {
                     std::string id = row.Text(0);
                     InvalidEntity& e = byEntity[id];
                     e.entityId = std::move(id);
                     return Error();
                   });
  if (err) return err;
  out.reserve(byEntity.size());
  // Walking the map gives the entities in id order, so equal data yields the same plan and the
  // same slices.
  for (auto& [id, e] : byEntity) out.push_back(std::move(e));
  return Error();
}

// --- the artist identity mapping ---

// An artist's MusicBrainz artist identifiers and claims, as stored.
struct ArtistRow {
  std::string id, provider, value;
};
// The claim's provider is not stored, as the queries read "musicbrainz.artist" claims alone;
// applyArtistTx fills that provider in when it removes one.
struct ArtistClaim {
  std::string id, value, source, status;
};
struct ArtistState {
  std::vector<ArtistRow> rows;      // providers "musicbrainz" and "musicbrainz.artist"
  std::vector<ArtistClaim> claims;  // provider "musicbrainz.artist"
  bool manualLock = false;
};

// What the mapping changes on one artist.
struct ArtistChange {
  // These pointers lead into the ArtistState the change was decided on, which therefore must stay
  // alive and unchanged until the change has been applied.
  std::vector<const ArtistRow*> dropRows;
  std::vector<const ArtistClaim*> dropClaims;
  std::optional<std::string> addRow;
  std::vector<std::pair<std::string, std::string_view>> addClaims;  // value, source
  bool empty() const {
    return dropRows.empty() && dropClaims.empty() && !addRow && addClaims.empty();
  }
};

// Whether the row rests on embedded tags alone: a "musicbrainz.artist"
// identifier with a live "embedded_tag" claim of its value and no live
// claim of that value from another source than the tags and the
// identifier's own mirror, on an artist the owner did not lock.
bool tagDerived(const ArtistState& s, const ArtistRow& row) {
  // A manual lock protects each identifier of the artist, and a row of the plain "musicbrainz"
  // provider is never taken for a tag's. Both then count as guarded in decideArtist.
  if (s.manualLock || row.provider != kArtistProvider) return false;
  bool tagged = false;
  for (const ArtistClaim& c : s.claims) {
    // Claims that are not live or speak of another value have no say on this row. For a row X, a
    // live tag claim of X and the mirror claim of X give true; one more live claim of X from a
    // third source gives false.
    if (!liveStatus(c.status) || !sameID(c.value, row.value)) continue;
    if (c.source == kTagSource) {
      tagged = true;
    } else if (c.source != kMirrorSource) {
      return false;
    }
  }
  // Without a live tag claim the answer is false, so an identifier of unknown origin is guarded
  // and not removed.
  return tagged;
}

// The change that gives the artist winner (null: no confirmed identifier).
ArtistChange decideArtist(const ArtistState& s, const std::string* winner) {
  // Decides without touching the store, from the state and the winner alone. The planner calls it
  // to see whether there is anything to do, and the task calls it again on fresh state, so both
  // follow the same rules. An artist already in order gives an empty change, which keeps repeated
  // runs from writing.
  ArtistChange out;
  std::vector<const ArtistRow*> kept;
  std::vector<const ArtistRow*> guarded;
  const ArtistRow* tagRow = nullptr;
  for (const ArtistRow& r : s.rows) {
    if (tagDerived(s, r)) {
      tagRow = &r;
    } else {
      guarded.push_back(&r);
    }
  }
  auto guardedValue = [&](std::string_view v) {
    return std::any_of(guarded.begin(), guarded.end(),
                       [&](const ArtistRow* r) { return sameID(r->value, v); });
  };
  kept = guarded;
  std::optional<std::string> target;
  // A guarded identifier outranks the tags' winner: target stays unset, so no identifier and no
  // claim is added, even when the winner differs. A tag identifier survives beside it only if it
  // has the same value, for example when the same id is stored under both providers.
  if (!guarded.empty()) {
    // Another identifier stands: no tag identifier beside it.
    if (tagRow != nullptr) {
      if (guardedValue(tagRow->value)) {
        kept.push_back(tagRow);
      } else {
        out.dropRows.push_back(tagRow);
      }
    }
  } else if (winner != nullptr) {
    // The winner is stored already, perhaps in another letter case. The stored text becomes the
    // target, so that claims added below are spelled like the row they belong to.
    if (tagRow != nullptr && sameID(tagRow->value, *winner)) {
      kept.push_back(tagRow);
      target = tagRow->value;
    } else {
      // The artist changes over: the old tag identifier goes and the winner takes its place. With
      // no identifier at all only the second half applies. Say the tags now favour B and the row
      // holds A: A is dropped, B is added, and the claims of A follow in the loop below.
      if (tagRow != nullptr) out.dropRows.push_back(tagRow);
      out.addRow = *winner;
      target = *winner;
    }
  } else if (tagRow != nullptr) {
    out.dropRows.push_back(tagRow);
  }

  auto keptValue = [&](std::string_view v) {
    if (target && sameID(*target, v)) return true;
    return std::any_of(kept.begin(), kept.end(),
                       [&](const ArtistRow* r) { return sameID(r->value, v); });
  };
  bool haveTag = false, haveMirror = false;
  // Claims follow the identifiers decided above, so this loop has to come after that choice. Tag
  // claims and mirror claims are dropped when their value no longer stands; claims from other
  // sources are left as they are, whatever they say.
  for (const ArtistClaim& c : s.claims) {
    if (c.source == kTagSource) {
      const bool stays = (target && sameID(*target, c.value)) || guardedValue(c.value);
      if (!stays) {
        out.dropClaims.push_back(&c);
      } else if (target && sameID(*target, c.value)) {
        haveTag = true;
      }
    } else if (c.source == kMirrorSource) {
      if (!keptValue(c.value)) {
        out.dropClaims.push_back(&c);
      } else if (target && sameID(*target, c.value)) {
        haveMirror = true;
      }
    }
  }
  // The target ends up with a claim from the tags and a mirror claim, each added only when the
  // artist lacks it. An artist that has the row and both claims thus gets an empty change.
  if (target) {
    if (!haveTag) out.addClaims.emplace_back(*target, kTagSource);
    if (!haveMirror) out.addClaims.emplace_back(*target, kMirrorSource);
  }
  return out;
}

// The MusicBrainz artist identifiers, claims and manual locks of every
// artist, and the same of one artist (bound as ?1; the claim provider is
// kept off its index so that the entity's index serves).
constexpr std::string_view kArtistRowsSQL =
    "SELECT x.entity_id,x.id,x.provider,x.external_id FROM external_ids x "
    "JOIN entities e ON e.id=x.entity_id "
    "WHERE x.provider IN ('musicbrainz','musicbrainz.artist') AND e.type='music.artist'";
// The columns must stay in the same order as in the one-artist form of this query, because
// readArtistStatesTx reads both through one callback by position. The same holds for the row
// queries.
constexpr std::string_view kArtistClaimsSQL =
    "SELECT c.entity_id,c.id,c.external_id,c.source,c.status FROM identity_claims c "
    "JOIN entities e ON e.id=c.entity_id "
    "WHERE c.provider='musicbrainz.artist' AND e.type='music.artist'";
constexpr std::string_view kArtistLocksSQL =
    "SELECT l.entity_id FROM identity_locks l JOIN entities e ON e.id=l.entity_id "
    "WHERE l.source='manual' AND e.type='music.artist'";
// The one-artist forms do not join entities, so they do not check that the id belongs to an
// artist; applyArtistTx makes that check before it writes.
constexpr std::string_view kOneArtistRowsSQL =
    "SELECT entity_id,id,provider,external_id FROM external_ids "
    "WHERE entity_id=?1 AND provider IN ('musicbrainz','musicbrainz.artist')";
constexpr std::string_view kOneArtistClaimsSQL =
    "SELECT entity_id,id,external_id,source,status FROM identity_claims "
    "WHERE entity_id=?1 AND +provider='musicbrainz.artist'";
constexpr std::string_view kOneArtistLocksSQL =
    "SELECT entity_id FROM identity_locks WHERE entity_id=?1 AND source='manual'";

// Reads the states of every artist (only empty), else of that one entity.
base::Error readArtistStatesTx(const base::Context& ctx, sql::Executor& db, std::string_view only,
                               std::map<std::string, ArtistState, std::less<>>& out) {
  // An artist without identifiers, claims or a manual lock gets no entry in out. Callers have to
  // treat a missing entry as an empty state, as planMappingTx does with its none value.
  const bool one = !only.empty();
  const sql::Args args = one ? sql::Args{only} : sql::Args{};
  Error err =
      db.Query(ctx, one ? kOneArtistRowsSQL : kArtistRowsSQL, args, [&](const sql::Row& row) {
        out[row.Text(0)].rows.push_back(ArtistRow{row.Text(1), row.Text(2), row.Text(3)});
        return Error();
      });
  if (err) return err;
  err = db.Query(ctx, one ? kOneArtistClaimsSQL : kArtistClaimsSQL, args, [&](const sql::Row& row) {
    out[row.Text(0)].claims.push_back(
        ArtistClaim{row.Text(1), row.Text(2), row.Text(3), row.Text(4)});
    return Error();
  });
  if (err) return err;
  return db.Query(ctx, one ? kOneArtistLocksSQL : kArtistLocksSQL, args, [&](const sql::Row& row) {
    out[row.Text(0)].manualLock = true;
    return Error();
  });
}

// One item of the mapping's tasks: a confirmed identifier for the artist
// of a name (artistId as the plan found it; empty when the task creates
// it), or an artist with no confirmed identifier (name and winner empty).
struct MappingItem {
  std::string artistId;
  std::string name;
  std::string winner;
};

// A name's votes: the first spelling seen and, per identifier (letter case
// ignored), its first text and count.
struct Candidate {
  std::string name;
  std::map<std::string, std::pair<std::string, int64_t>> votes;
};

// Adds the votes of one tag pair (identifiers, credit).
void voteTags(const base::Context& ctx, VerdictCache& verdicts, std::string_view ids,
              std::string_view credit, std::map<std::string, Candidate>& candidates) {
  const std::vector<std::string> mbids = splitMusicBrainzIDs(ids);
  if (mbids.empty()) return;
  const std::vector<std::string> names = musicmeta::SplitArtistCredit(credit);
  if (names.empty()) return;
  std::vector<std::pair<const std::string*, const std::string*>> pairs;
  // A single identifier is given to the first credited name: with "Rock Duo feat. Guest" split in
  // two, the guest gets no vote. Several identifiers are paired by position when there are as many
  // names; two identifiers for three names could not be matched reliably, so such a tag gives no
  // vote.
  if (mbids.size() == 1) {
    pairs.emplace_back(&mbids.front(), &names.front());
  } else if (mbids.size() == names.size()) {
    for (std::size_t i = 0; i < mbids.size(); ++i) pairs.emplace_back(&mbids[i], &names[i]);
  }
  for (const auto& [mbid, name] : pairs) {
    // A piece that is not one identifier is never stored.
    if (*name == kUnknownArtist || !musicmeta::IsMusicBrainzID(*mbid)) continue;
    // Names are gathered by their identity key, so spellings that share a key vote together. A
    // name that leaves no key is skipped, as unrelated names would otherwise collect under the
    // empty one.
    std::string key = musicmeta::IdentityKey(*name);
    if (key.empty()) continue;
    const MusicArtistIdentityVerdict& v = verdicts.get(ctx, *name, *mbid);
    // A vote needs a definite yes. An identifier the dataset does not know counts no more than one
    // it refuses.
    if (!v.known || !v.matches) continue;
    Candidate& c = candidates[std::move(key)];
    if (c.name.empty()) c.name = *name;
    // Letter case does not split the votes: "AB.." seen twice and "ab.." once make one entry of 3,
    // kept in the spelling met first. A file whose artist and album artist name the same person
    // with the same identifier gives two votes.
    auto& vote = c.votes[idKey(*mbid)];
    if (vote.first.empty()) vote.first = *mbid;
    ++vote.second;
  }
}

// The newest values of one file's four tags, in path order.
struct FileTags {
  std::string fileId;
  std::string artistIds, albumArtistIds, artist, albumArtist;
  bool tagged = false;  // has a MusicBrainz artist tag
};

base::Error voteAllTx(const base::Context& ctx, sql::Executor& snap, VerdictCache& verdicts,
                      std::map<std::string, Candidate>& candidates) {
  FileTags file;
  // Votes for the file gathered so far. Files without a MusicBrainz artist tag are passed over
  // before any credit is split, and the still empty first file is passed over the same way.
  auto flush = [&] {
    if (!file.tagged) return;
    voteTags(ctx, verdicts, file.artistIds, file.artist, candidates);
    voteTags(ctx, verdicts, file.albumArtistIds, file.albumArtist, candidates);
  };
  Error err = snap.Query(
      ctx,
      "SELECT t.source_file_id,t.container,t.key,t.value_text FROM media_tags t "
      "JOIN files f ON f.id=t.source_file_id WHERE "
      "((t.container='tag.musicbrainz' AND t.key IN "
      "('musicbrainz_artistid','musicbrainz_albumartistid')) OR "
      "(t.container='tag.normalized' AND t.key IN ('artist','album_artist'))) "
      "ORDER BY f.path,t.source_file_id,t.rowid",
      {}, [&](const sql::Row& row) {
        const std::string_view fileId = row.TextView(0);
        // The rows of one file arrive together because of the ORDER BY, so a new id means the
        // previous file is complete. Replacing the whole struct clears its tags; otherwise a file
        // without an album artist would inherit that of the file before.
        if (fileId != file.fileId) {
          flush();
          file = FileTags{.fileId = std::string(fileId)};
        }
        const std::string_view container = row.TextView(1);
        const std::string_view key = row.TextView(2);
        std::string value = row.Text(3);
        if (container == "tag.musicbrainz") {
          // Assigning overwrites an earlier row of the same key, and rows come in rowid order
          // within a file, so the row with the highest rowid is the one that votes.
          file.tagged = true;
          (key == "musicbrainz_artistid" ? file.artistIds : file.albumArtistIds) = std::move(value);
        } else {
          (key == "artist" ? file.artist : file.albumArtist) = std::move(value);
        }
        return Error();
      });
  if (err) return err;
  // The last file has no row after it to trigger its votes, so it is voted for here.
  flush();
  return Error();
}

// The winner of a candidate: most votes, ties to the first in text order.
const std::string* winnerOf(const Candidate& c) {
  const std::pair<std::string, int64_t>* best = nullptr;
  for (const auto& [key, vote] : c.votes) {
    // The comparison is strict and the map runs in key order, so with two identifiers at 2 votes
    // each the one that sorts first stays. The result points into the candidate and is valid as
    // long as the candidate is; the planner copies it into its item.
    if (best == nullptr || vote.second > best->second) best = &vote;
  }
  return best == nullptr ? nullptr : &best->first;
}

struct MappingPlan {
  bool done = false;  // the version marker holds
  std::vector<MappingItem> items;
  std::set<std::string> assigned;  // artists a winner item of the plan owns
};

base::Error planMappingTx(const base::Context& ctx, sql::Executor& snap,
                          const MusicArtistIdentityVerifier& verifier, MappingPlan& plan) {
  std::string marker;
  Error err = snap.Query(ctx, "SELECT value FROM meta WHERE key=?1",
                         {kMusicArtistIdentityMappingVersionKey}, [&](const sql::Row& row) {
                           marker = row.Text(0);
                           return Error();
                         });
  if (err) return err;
  // The stored version equals the current one, so the mapping has been completed before and no tag
  // is read. A changed version constant no longer matches, which makes the whole mapping run
  // again.
  if (marker == kMusicArtistIdentityMappingVersion) {
    plan.done = true;
    return Error();
  }
  VerdictCache verdicts(verifier);
  std::map<std::string, Candidate> candidates;
  if (Error e = voteAllTx(ctx, snap, verdicts, candidates)) return e;
  std::map<std::string, ArtistState, std::less<>> states;
  if (Error e = readArtistStatesTx(ctx, snap, "", states)) return e;

  const ArtistState none;
  for (const auto& [key, c] : candidates) {
    const std::string* winner = winnerOf(c);
    if (winner == nullptr) continue;
    auto found = findMusicPersonTx(ctx, snap, kArtistType, c.name);
    if (!found) return found.error();
    // The name has no artist yet. Creating one would be a write, so the item goes out without an
    // id and the task finds or creates the artist.
    if (!*found) {
      plan.items.push_back(MappingItem{.name = c.name, .winner = *winner});
      continue;
    }
    // A later name of an artist that an earlier one gave an identifier
    // gives nothing.
    if (!plan.assigned.insert(**found).second) continue;
    auto it = states.find(**found);
    if (decideArtist(it == states.end() ? none : it->second, winner).empty()) continue;
    plan.items.push_back(MappingItem{.artistId = **found, .name = c.name, .winner = *winner});
  }
  // Takes the artists that have identifiers, claims or a lock but no winning name, to remove tag
  // identifiers that are no longer confirmed. An artist whose winner is already in place is in
  // assigned as well, though it has no item; that is why the insert above comes before the test
  // for an empty change. The other way round, this loop would strip a confirmed identifier.
  for (const auto& [id, state] : states) {
    if (plan.assigned.contains(id)) continue;
    if (decideArtist(state, nullptr).empty()) continue;
    plan.items.push_back(MappingItem{.artistId = id});
  }
  return Error();
}

// Applies the change of one artist in the task, its state read afresh.
// Answers whether the artist got a new identifier.
base::Result<bool> applyArtistTx(const base::Context& ctx, sql::Tx& tx, const std::string& artist,
                                 const std::string* winner) {
  std::map<std::string, ArtistState, std::less<>> states;
  if (Error err = readArtistStatesTx(ctx, tx, artist, states)) return err;
  // The subscript supplies an empty state for an artist that has no rows yet, such as one just
  // created. The change points into this state, so the map has to live to the end of the function.
  const ArtistState& state = states[artist];
  const ArtistChange change = decideArtist(state, winner);
  if (change.empty()) return false;
  auto entity = readRepairEntityRowTx(ctx, tx, artist);
  if (!entity) return entity.error();
  // The entity may be gone or have another type by now. Nothing has been written at this point, so
  // returning false leaves it alone.
  if (!*entity || (*entity)->type != kArtistType) return false;
  const std::string why = winner != nullptr
                              ? fmt::format("not the tags' confirmed identifier {}:", *winner)
                              : std::string("no confirmed tag identifier:");
  // Old claims and identifiers go before the new ones are written, and each removal is journalled
  // with the entity as read above. A failure returns at once and leaves it to the transaction to
  // undo the earlier steps.
  for (const ArtistClaim* c : change.dropClaims) {
    auto gone = removeTx(ctx, tx,
                         Removal{.claim = true,
                                 .id = c->id,
                                 .entityId = artist,
                                 .provider = std::string(kArtistProvider),
                                 .value = c->value,
                                 .source = c->source},
                         *entity, why);
    if (!gone) return gone.error();
  }
  for (const ArtistRow* r : change.dropRows) {
    auto gone = removeTx(
        ctx, tx,
        Removal{.id = r->id, .entityId = artist, .provider = r->provider, .value = r->value},
        *entity, why);
    if (!gone) return gone.error();
  }
  bool added = false;
  if (change.addRow) {
    auto ins = tx.Exec(ctx,
                       "INSERT OR IGNORE INTO external_ids(id,entity_id,provider,external_id,url) "
                       "VALUES(?,?,?,?,?)",
                       {newID(), artist, kArtistProvider, *change.addRow,
                        std::string(kArtistPage) + *change.addRow});
    if (!ins) return ins.error();
    // An insert that was ignored because of a conflicting row reports no affected rows, and the
    // artist is then not counted as given an identifier.
    added = ins->rowsAffected > 0;
  }
  for (const auto& [value, source] : change.addClaims) {
    core::IdentityClaim claim{.provider = std::string(kArtistProvider),
                              .externalId = value,
                              .entityId = artist,
                              .canonicalEntityId = artist,
                              .source = std::string(source),
                              .confidence = 1,
                              .status = "active"};
    if (Error err = insertEvidenceBatchIdentityClaim(ctx, tx, claim).err) return err;
  }
  return added;
}

Error storeMappingVersionTx(const base::Context& ctx, sql::Executor& tx) {
  return execError(
      tx.Exec(ctx, "INSERT OR REPLACE INTO meta(key,value) VALUES(?1,?2)",
              {kMusicArtistIdentityMappingVersionKey, kMusicArtistIdentityMappingVersion}));
}

// --- identifiers the dataset refuses ---

// An artist name without its trailing "[credit:<hex>]" marker, trimmed.
std::string withoutCreditMarker(std::string_view name) {
  std::string_view s = base::TrimSpace(name);
  // The marker counts only at the very end of the name. A text without it, or with something other
  // than lower-case hex digits inside, is returned trimmed but otherwise whole.
  if (!s.ends_with(']')) return std::string(s);
  const std::size_t open = s.rfind("[credit:");
  if (open == std::string_view::npos) return std::string(s);
  // The opening part has 8 characters and the closing bracket 1, hence the 8 and the 9. For "Foo
  // [credit:1a2b]" the length is 17 and open is 4, so four characters from position 12 are taken,
  // "1a2b", and the result is "Foo". The subtraction cannot go below zero, since the text ends
  // with a bracket after the opening part.
  const std::string_view digits = s.substr(open + 8, s.size() - open - 9);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char ch) {
        return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
      })) {
    return std::string(s);
  }
  return std::string(base::TrimSpace(s.substr(0, open)));
}

// An album whose credits the verifier refused: the (name, trimmed mbid)
// pairs to clear.
struct RefusedAlbum {
  std::string albumId;
  std::set<std::pair<std::string, std::string>> refused;
};

struct MismatchPlan {
  std::vector<Removal> rows;
  std::vector<RefusedAlbum> albums;
};

base::Error planMismatchTx(const base::Context& ctx, sql::Executor& snap,
                           const MusicArtistIdentityVerifier& verifier, MismatchPlan& plan) {
  VerdictCache verdicts(verifier);
  // The name is taken from the attributes only if they are valid JSON and hold it as text.
  // json_valid has to be tested first, because json_type raises an error on malformed JSON, which
  // would fail the whole query.
  Error err = snap.Query(
      ctx,
      "SELECT x.id,x.entity_id,x.provider,x.external_id,e.canonical_name,"
      "CASE WHEN json_valid(e.attrs) AND json_type(e.attrs,'$.name')='text' "
      "THEN json_extract(e.attrs,'$.name') END "
      "FROM external_ids x JOIN entities e ON e.id=x.entity_id "
      "WHERE x.provider IN ('musicbrainz','musicbrainz.artist') AND e.type='music.artist' "
      "ORDER BY x.entity_id,x.id",
      {}, [&](const sql::Row& row) {
        const std::string value = row.Text(3);
        const std::string_view mbid = base::TrimSpace(value);
        if (mbid.empty()) return Error();
        const std::string attrName = row.Text(5);
        const std::string_view trimmed = base::TrimSpace(attrName);
        // A blank attribute name gives way to the canonical name. The credit marker is removed
        // before the verifier is asked, as it is no part of the artist's name and would spoil the
        // comparison.
        const std::string name =
            withoutCreditMarker(trimmed.empty() ? std::string_view(row.TextView(4)) : trimmed);
        const MusicArtistIdentityVerdict& v = verdicts.get(ctx, name, mbid);
        // Only a definite refusal plans a removal; when the dataset does not know the pair, the
        // identifier stays. The untrimmed value goes into the plan, while the trimmed one was used
        // for the question.
        if (!v.known || v.matches) return Error();
        plan.rows.push_back(Removal{
            .id = row.Text(0), .entityId = row.Text(1), .provider = row.Text(2), .value = value});
        return Error();
      });
  if (err) return err;
  return snap.Query(
      ctx,
      "SELECT id,attrs FROM entities WHERE type='music.album' AND json_valid(attrs) AND "
      "json_type(attrs,'$.mainArtists')='array' ORDER BY id",
      {}, [&](const sql::Row& row) {
        auto parsed = base::ParseJson(row.TextView(1));
        // Albums whose attributes do not have the expected shape are skipped, not reported as
        // errors, so one odd album does not stop the plan for the others.
        if (!parsed || !parsed->is_object()) return Error();
        const auto& obj = parsed->as_object();
        auto it = obj.find("mainArtists");
        if (it == obj.end()) return Error();
        auto credits = decodeMusicMainArtists(it->value());
        if (!credits) return Error();
        RefusedAlbum album{.albumId = row.Text(0)};
        for (const musicmeta::MusicMainArtist& a : *credits) {
          const std::string mbid(base::TrimSpace(a.mbid));
          if (mbid.empty()) continue;
          const std::string name = firstNonEmptyMusicArtistName(a);
          const MusicArtistIdentityVerdict& v = verdicts.get(ctx, name, mbid);
          // The pair is stored rather than the position of the credit, because the list may have
          // changed when the task runs. Name and trimmed identifier must be formed here exactly as
          // in scrubAlbumTx, or the lookup there would find nothing. Equal credits collapse into
          // one entry.
          if (v.known && !v.matches) album.refused.emplace(name, mbid);
        }
        if (!album.refused.empty()) plan.albums.push_back(std::move(album));
        return Error();
      });
}

// Removes one refused artist identifier and the artist's claims of that
// value; answers whether the identifier went.
base::Result<bool> removeRefusedRowTx(const base::Context& ctx, sql::Tx& tx, const Removal& r) {
  auto entity = readRepairEntityRowTx(ctx, tx, r.entityId);
  if (!entity) return entity.error();
  constexpr std::string_view why = "name refused by the dataset:";
  auto gone = removeTx(ctx, tx, r, *entity, why);
  if (!gone) return gone.error();
  // The identifier is no longer as planned, so the claims are left alone too; they may belong to a
  // newer value.
  if (!*gone) return false;
  // The claims are collected first and deleted after the query has ended, so the table is not
  // changed while it is being read. Claims from any source go, since they vouch for the identifier
  // that was refused.
  std::vector<Removal> claims;
  Error err =
      tx.Query(ctx,
               "SELECT id,provider,external_id,source FROM identity_claims WHERE "
               "entity_id=?1 AND provider IN ('musicbrainz','musicbrainz.artist') AND "
               "lower(external_id)=lower(?2)",
               {r.entityId, std::string(base::TrimSpace(r.value))}, [&](const sql::Row& row) {
                 claims.push_back(Removal{.claim = true,
                                          .id = row.Text(0),
                                          .entityId = r.entityId,
                                          .provider = row.Text(1),
                                          .value = row.Text(2),
                                          .source = row.Text(3)});
                 return Error();
               });
  if (err) return err;
  for (const Removal& c : claims) {
    auto went = removeTx(ctx, tx, c, *entity, why);
    if (!went) return went.error();
  }
  return true;
}

// Clears the refused credit identifiers of one album, its attributes read
// afresh (other members and other writers' changes stay); answers the
// credits cleared.
base::Result<int64_t> scrubAlbumTx(const base::Context& ctx, sql::Tx& tx,
                                   const RefusedAlbum& album) {
  auto entity = readRepairEntityRowTx(ctx, tx, album.albumId);
  if (!entity) return entity.error();
  // An album that is gone or has no attributes counts as nothing to clear. The same answer is
  // given below when the attributes cannot be read, so the caller goes on to its next item.
  if (!*entity || !(*entity)->attrs) return int64_t{0};
  auto parsed = base::ParseJson(*(*entity)->attrs);
  if (!parsed || !parsed->is_object()) return int64_t{0};
  base::JsonObject& obj = parsed->as_object();
  auto it = obj.find("mainArtists");
  if (it == obj.end()) return int64_t{0};
  auto credits = decodeMusicMainArtists(it->value());
  if (!credits) return int64_t{0};
  base::JsonArray& array = it->value().as_array();
  std::vector<std::string> details;
  for (std::size_t i = 0; i < credits->size(); ++i) {
    const musicmeta::MusicMainArtist& a = (*credits)[i];
    const std::string mbid(base::TrimSpace(a.mbid));
    if (mbid.empty()) continue;
    const std::string name = firstNonEmptyMusicArtistName(a);
    // Only the pairs refused in the plan are cleared. A credit whose name or identifier was edited
    // since no longer matches and keeps its value, as the verifier has not judged the new pair.
    if (!album.refused.contains({name, mbid})) continue;
    // Edits the JSON by the index of the decoded credit, so credit i has to be element i of the
    // array. The credit itself stays, with its name and other members; just the identifier is
    // taken out.
    array[i].as_object().erase("mbid");
    details.push_back(
        fmt::format("name refused by the dataset: mainArtists mbid {} of {}", mbid, name));
  }
  // With nothing cleared, neither the journal nor the album is written. Otherwise each cleared
  // credit gets its own journal row, and each row holds the attributes as they were before the
  // edit, because entity was read before it.
  if (details.empty()) return int64_t{0};
  for (std::string& d : details) {
    if (Error err = journalTx(ctx, tx, album.albumId, *entity, std::move(d))) return err;
  }
  auto wrote = writeEntityAttrsIfChangedTx(ctx, tx, album.albumId, storedAttrsText(obj));
  if (!wrote) return wrote.error();
  return static_cast<int64_t>(details.size());
}

}  // namespace mbh_detail
}  // namespace

std::vector<std::string> splitMusicBrainzIDs(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The condition includes the end of the text, so an empty text or a trailing separator gives one
  // more, empty piece, which is dropped. "a; ,b|" gives "a" and "b". The pieces are not checked to
  // be identifiers; voteTags does that.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(";,|", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = base::TrimSpace(text.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

base::Result<InvalidMusicBrainzIdentityRepair> RepairInvalidMusicBrainzIdentities(
    const base::Context& ctx, const MusicRepairEnv& env) {
  using namespace mbh_detail;
  InvalidMusicBrainzIdentityRepair out;
  if (!env.store.HasWriterPool()) return out;
  std::vector<InvalidEntity> plan;
  auto planned = planMusicRepair(
      ctx, env, kInvalidRepair,
      [&](const base::Context& c, sql::Executor& snap) { return planInvalidTx(c, snap, plan); });
  if (!planned) return planned.error();
  if (planned->clean) return out;
  // The clean marker is stored only when the plan found nothing. A run that removed something
  // returns without it, so the next call plans once more and sets the marker if the data is then
  // in order.
  if (plan.empty()) {
    if (Error err = markMusicRepairClean(ctx, env, kInvalidRepair, planned->at)) return err;
    return out;
  }

  std::vector<std::size_t> weights;
  weights.reserve(plan.size());
  // The extra 1 stands for the lock statement each entity gets. An entity with three removals
  // weighs 4, so 50 such entities fill one task.
  for (const InvalidEntity& e : plan) weights.push_back(e.removals.size() + 1);
  std::set<std::string> affected;
  for (const auto& [first, last] : slicesByWeight(weights, kRowsPerTask)) {
    // Copies the lambda can capture: clang 14 cannot capture a binding.
    const std::size_t begin = first, end = last;
    int64_t identifiers = 0, claims = 0;
    std::vector<std::string> touched, marks;
    Error err = runMusicRepairTask(ctx, env, marks, [&](const base::Context& c, sql::Tx& tx) {
      // The results are reset at the start of the body, so a body that is run again after a
      // rollback does not count its rows twice. They are added to the totals only after the task
      // has succeeded.
      identifiers = claims = 0;
      touched.clear();
      marks.clear();
      for (std::size_t i = begin; i < end; ++i) {
        const InvalidEntity& e = plan[i];
        bool removed = false;
        if (!e.removals.empty()) {
          auto entity = readRepairEntityRowTx(c, tx, e.entityId);
          if (!entity) return entity.error();
          for (const Removal& r : e.removals) {
            auto gone = removeTx(c, tx, r, *entity, "malformed");
            if (!gone) return gone.error();
            if (!*gone) continue;
            ++(r.claim ? claims : identifiers);
            removed = true;
          }
        }
        // Runs for each planned entity, also when it had no removals, and after them, so that a
        // lock whose last identifier has just gone goes with it. The NOT EXISTS test is made on
        // current data: an identifier added since the plan keeps the lock.
        auto unlocked = tx.Exec(c,
                                "DELETE FROM identity_locks WHERE entity_id=?1 AND "
                                "source='external_id' AND NOT EXISTS(SELECT 1 FROM external_ids "
                                "WHERE entity_id=?1)",
                                {e.entityId});
        if (!unlocked) return unlocked.error();
        if (removed) {
          marks.push_back(e.entityId);
          if (!base::TrimSpace(e.entityId).empty()) touched.push_back(e.entityId);
        }
      }
      return Error();
    });
    if (err) return err;
    out.identifiers += identifiers;
    out.claims += claims;
    // An entity can be reported by its id only once; the set also puts the ids in order for the
    // result.
    affected.insert(touched.begin(), touched.end());
  }
  out.entityIds.assign(affected.begin(), affected.end());
  return out;
}

base::Result<int64_t> RepairMusicArtistIdentityMappings(const base::Context& ctx,
                                                        const MusicRepairEnv& env) {
  using namespace mbh_detail;
  if (!env.dataset.verifier || !env.store.HasWriterPool()) return int64_t{0};
  MappingPlan plan;
  auto planned =
      planMusicRepair(ctx, env, kMappingRepair, [&](const base::Context& c, sql::Executor& snap) {
        return planMappingTx(c, snap, env.dataset.verifier, plan);
      });
  if (!planned) return planned.error();
  if (planned->clean || plan.done) return int64_t{0};
  // Nothing to change, so the version and the clean marker are stored in one task and appear
  // together or not at all. A run with items stores only the version, which is enough to make the
  // next call stop early.
  if (plan.items.empty()) {
    Error err = runMusicRepairTask(ctx, env, {}, [&](const base::Context& c, sql::Tx& tx) {
      if (Error e = storeMappingVersionTx(c, tx)) return e;
      return storeMusicRepairCleanTx(c, tx, kMappingRepair, planned->at, env.dataset.version);
    });
    if (err) return err;
    return int64_t{0};
  }

  int64_t given = 0;
  // Starts with the artists the plan gave to a name and grows by those the tasks resolve
  // differently. It is extended after a task has succeeded, so a failed task leaves no artist
  // marked as taken.
  std::set<std::string> assigned = plan.assigned;
  const std::size_t count = plan.items.size();
  for (std::size_t begin = 0; begin < count; begin += kArtistsPerTask) {
    const std::size_t end = std::min(count, begin + kArtistsPerTask);
    std::vector<std::string> newlyAssigned, marks;
    int64_t sliceGiven = 0;
    Error err = runMusicRepairTask(ctx, env, marks, [&](const base::Context& c, sql::Tx& tx) {
      newlyAssigned.clear();
      marks.clear();
      sliceGiven = 0;
      // Looks at the earlier tasks and at this one. Without the second part, two names in the same
      // slice that lead to the same artist could both set its identifier, the later undoing the
      // earlier.
      auto taken = [&](const std::string& id) {
        return assigned.contains(id) ||
               std::find(newlyAssigned.begin(), newlyAssigned.end(), id) != newlyAssigned.end();
      };
      for (std::size_t i = begin; i < end; ++i) {
        const MappingItem& item = plan.items[i];
        std::string artist = item.artistId;
        const std::string* winner = item.winner.empty() ? nullptr : &item.winner;
        if (winner != nullptr) {
          // The name is resolved again inside the task, because artists may have been created,
          // merged or renamed since the plan. When the answer is the planned artist it is already
          // in assigned and needs no further check.
          auto person = ensureMusicPersonTx(c, tx, kArtistType, item.name);
          if (!person) return person.error();
          if (person->id != item.artistId) {
            // The plan found another artist (or none) for the name: this
            // one is the name's unless an earlier name holds it.
            if (taken(person->id)) continue;
            newlyAssigned.push_back(person->id);
          }
          artist = person->id;
        } else if (taken(artist)) {
          continue;
        }
        auto added = applyArtistTx(c, tx, artist, winner);
        if (!added) return added.error();
        if (*added) ++sliceGiven;
        marks.push_back(artist);
      }
      // The version is stored with the last slice: only a run whose every
      // task committed stores it.
      if (end == count) return storeMappingVersionTx(c, tx);
      return Error();
    });
    if (err) return err;
    given += sliceGiven;
    assigned.insert(newlyAssigned.begin(), newlyAssigned.end());
  }
  return given;
}

base::Result<MismatchedMusicArtistIdentityRepair> RepairMismatchedMusicArtistIdentities(
    const base::Context& ctx, const MusicRepairEnv& env) {
  using namespace mbh_detail;
  MismatchedMusicArtistIdentityRepair out;
  // Without a verifier no name can be refused, and without a writer pool nothing could be removed,
  // so the call gives zeros before reading anything.
  if (!env.dataset.verifier || !env.store.HasWriterPool()) return out;
  MismatchPlan plan;
  auto planned =
      planMusicRepair(ctx, env, kMismatchRepair, [&](const base::Context& c, sql::Executor& snap) {
        return planMismatchTx(c, snap, env.dataset.verifier, plan);
      });
  if (!planned) return planned.error();
  if (planned->clean) return out;
  if (plan.rows.empty() && plan.albums.empty()) {
    if (Error err = markMusicRepairClean(ctx, env, kMismatchRepair, planned->at)) return err;
    return out;
  }

  // The artist rows first, then the albums; a row weighs its identifier
  // and its claims, an album its cleared credits.
  const std::size_t rows = plan.rows.size();
  std::vector<std::size_t> weights;
  weights.reserve(rows + plan.albums.size());
  // At 3 each, 66 rows make 198 and the next one would pass the limit of 200, so a task takes at
  // most 66 artist rows.
  for (std::size_t i = 0; i < rows; ++i) weights.push_back(3);
  for (const RefusedAlbum& a : plan.albums) weights.push_back(a.refused.size() + 1);
  for (const auto& [first, last] : slicesByWeight(weights, kRowsPerTask)) {
    // Copies the lambda can capture: clang 14 cannot capture a binding.
    const std::size_t begin = first, end = last;
    MismatchedMusicArtistIdentityRepair slice;
    std::vector<std::string> marks;
    Error err = runMusicRepairTask(ctx, env, marks, [&](const base::Context& c, sql::Tx& tx) {
      slice = {};
      marks.clear();
      for (std::size_t i = begin; i < end; ++i) {
        // Rows and albums share one index range: positions below rows are artist rows, and the
        // rest are albums shifted by rows. The weights were pushed in the same order, and one
        // slice may hold the last rows and the first albums.
        if (i < rows) {
          auto gone = removeRefusedRowTx(c, tx, plan.rows[i]);
          if (!gone) return gone.error();
          if (!*gone) continue;
          ++slice.removedRows;
          marks.push_back(plan.rows[i].entityId);
        } else {
          const RefusedAlbum& album = plan.albums[i - rows];
          auto cleared = scrubAlbumTx(c, tx, album);
          if (!cleared) return cleared.error();
          // An album where nothing matched any more is neither counted nor marked as changed, in
          // line with the rows above that were no longer as planned.
          if (*cleared == 0) continue;
          slice.scrubbedCredits += *cleared;
          marks.push_back(album.albumId);
        }
      }
      return Error();
    });
    if (err) return err;
    out.removedRows += slice.removedRows;
    out.scrubbedCredits += slice.scrubbedCredits;
  }
  return out;
}

}  // namespace orvane::graph
