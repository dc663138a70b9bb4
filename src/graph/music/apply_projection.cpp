// The track merges and the edge and main-artist rebuilds of a music
// reconciliation (graph/music/apply_projection.h): wanted edges are built in
// memory from the rows, the existing scan-owned ones read in chunks of ids,
// and only what differs is cleared and written.
#include "graph/music/apply_projection.h"

#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <utility>

#include "base/crypto.h"
#include "base/text.h"
#include "base/time.h"
#include "graph/catalog/catalog.h"
#include "graph/catalog/catalog_writer.h"
#include "graph/catalog/catalog_writes.h"
#include "graph/catalog/claims.h"
#include "graph/music/reconcile_keys.h"
#include "graph/music/repair_helpers.h"
#include "graph/reports/merge.h"
#include "graph/scan/entity_chunk_writes.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"
#include "textnorm/textnorm.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;
using musicmeta::MusicMainArtist;

namespace {
namespace ap_detail {

// Ids bound into one statement at most.
constexpr std::size_t kChunk = kEntityWriteChunk;

constexpr std::string_view kArtistType = "music.artist";
constexpr std::string_view kMusicMode = "music";
constexpr std::string_view kMusicBrainzArtistProvider = "musicbrainz.artist";
constexpr std::string_view kMusicBrainzArtistPage = "https://musicbrainz.org/artist/";
constexpr std::string_view kCompilationSource = "reconciliation";
constexpr std::string_view kCreditIdentityPrefix = "music.artist.credit";

// An edge carries scan evidence when it has a "scan" claim, or no claim at
// all and source "scan": the edges clearScanRelationshipClaimsTx takes
// away. The unary plus keeps the planner on the per-edge claim index.
#define AP_SCAN_OWNED                                                                       \
  "(EXISTS(SELECT 1 FROM relationship_claims c WHERE c.relationship_id=r.id AND "           \
  "+c.source='scan') OR (r.source='scan' AND NOT EXISTS(SELECT 1 FROM relationship_claims " \
  "c WHERE c.relationship_id=r.id)))"

// The track-artist edges the rebuild owns, from tracks under alias r.
#define AP_TRACK_ARTIST_EDGE                                                               \
  "((r.rel_type='music.by' AND r.role='track_artist') OR (r.rel_type='music.credit' AND "  \
  "r.role='featured')) AND EXISTS(SELECT 1 FROM entities a WHERE a.id=r.to_entity_id AND " \
  "a.type='music.artist')"

#define AP_ALBUM_ARTIST_EDGE "r.rel_type='music.by' AND r.role='album_artist'"

std::string stampNow() { return base::FormatSecondsTime(now()); }

// Calls fn with each run of at most kChunk ids.
template <typename Fn>
Error forChunks(const std::vector<std::string>& ids, Fn&& fn) {
  for (std::size_t at = 0; at < ids.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, ids.size() - at);
    if (Error err = fn(std::span<const std::string>(ids.data() + at, n))) return err;
  }
  return Error();
}

sql::Args argsOf(std::span<const std::string> ids, int times = 1) {
  sql::Args args;
  args.reserve(ids.size() * static_cast<std::size_t>(times));
  for (int t = 0; t < times; ++t) {
    for (const std::string& id : ids) args.emplace_back(id);
  }
  return args;
}

std::string marks(std::span<const std::string> ids) {
  return placeholders(static_cast<int>(ids.size()));
}

std::string lowerTrimmed(std::string_view s) { return base::ToLowerSimple(base::TrimSpace(s)); }

// Writes one edge as the authoritative scan projection.
Error writeEdge(const base::Context& ctx, sql::Tx& tx, std::string_view from, std::string_view to,
                std::string_view relType, std::string_view role, const std::string& stamp) {
  return upsertAuthoritativeScanRelationshipTx(ctx, tx, from, to, relType, role, 0, false, stamp);
}

// The attrs object of text; text that is not a JSON object reads as {}.
base::JsonObject decodeAttrs(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_object()) return {};
  return std::move(parsed->as_object());
}

// Whether stored attribute text holds exactly the members of attrs, in any
// order: such attributes are left as they are.
bool sameAttrs(std::string_view stored, const base::JsonObject& attrs) {
  auto parsed = base::ParseJson(stored);
  return parsed && parsed->is_object() && parsed->as_object() == attrs;
}

MusicMainArtist variousArtists() {
  return MusicMainArtist{.mbid = std::string(kVariousArtistsMBID),
                         .name = std::string(kVariousArtistsName),
                         .creditedName = std::string(kVariousArtistsName)};
}

MusicMainArtist namedArtist(std::string name) {
  return MusicMainArtist{.name = name, .creditedName = name};
}

bool isText(const base::JsonObject& o, std::string_view key, std::string_view value) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() && it->value().as_string() == value;
}

bool isTrue(const base::JsonObject& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_bool() && it->value().as_bool();
}

// --- track album edges ---

struct AlbumEdge {
  std::string album;
  std::string relType;
  std::string role;
  auto operator<=>(const AlbumEdge&) const = default;
};
using AlbumEdges = std::map<std::string, std::set<AlbumEdge>, std::less<>>;

Error readAlbumEdges(const base::Context& ctx, sql::Executor& tx,
                     std::span<const std::string> tracks, AlbumEdges& existing) {
  const std::string in = marks(tracks);
  const sql::Args args = argsOf(tracks);
  Error err = tx.Query(ctx,
                       "SELECT r.from_entity_id,r.to_entity_id FROM relationships r WHERE "
                       "r.rel_type='music.on' AND r.from_entity_id IN (" +
                           in + ") AND " AP_SCAN_OWNED,
                       args, [&](const sql::Row& row) {
                         existing[row.Text(0)].insert({row.Text(1), "music.on", ""});
                         return Error();
                       });
  if (err) return err;
  return tx.Query(ctx,
                  "SELECT r.to_entity_id,r.from_entity_id,COALESCE(r.role,'') FROM relationships r "
                  "WHERE r.rel_type='music.has_track' AND r.to_entity_id IN (" +
                      in + ") AND " AP_SCAN_OWNED,
                  args, [&](const sql::Row& row) {
                    existing[row.Text(0)].insert({row.Text(1), "music.has_track", row.Text(2)});
                    return Error();
                  });
}

// --- track artists ---

struct ArtistEdge {
  std::string key;  // lookup key of the artist's name
  std::string relType;
  std::string role;
  auto operator<=>(const ArtistEdge&) const = default;
};

// The names a track's rows credit, in rank order, one per lookup key,
// Various Artists left out.
std::vector<std::string> trackArtistNames(std::vector<const MusicReconcileTrack*> rows) {
  std::vector<std::pair<std::string, const MusicReconcileTrack*>> ranked;
  ranked.reserve(rows.size());
  for (const MusicReconcileTrack* row : rows)
    ranked.emplace_back(stableMusicReconcileRank(*row), row);
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> names;
  std::set<std::string> keys;
  for (const auto& [rank, row] : ranked) {
    for (const std::string& part : musicmeta::SplitArtistCredit(row->artist)) {
      std::string name = musicmeta::CanonicalArtistName(part);
      std::string key = textnorm::LookupKey(name);
      if (key.empty() || isVariousArtistsName(name) || !keys.insert(key).second) continue;
      names.push_back(std::move(name));
    }
  }
  return names;
}

std::set<ArtistEdge> wantedArtistEdges(const std::vector<std::string>& names) {
  std::set<ArtistEdge> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string key = textnorm::LookupKey(names[i]);
    out.insert({key, "music.by", "track_artist"});
    if (i > 0) out.insert({key, "music.credit", "featured"});
  }
  return out;
}

// --- album artists ---

struct AlbumRow {
  std::string id;
  std::string attrs;       // "{}" when stored NULL
  bool attrsNull = false;  // NULL differs from every text written
};

struct ArtistVotes {
  std::map<std::string, int64_t> votes;
  std::map<std::string, std::string> names;
};

// The voted album artist: most votes, a tie to the smaller key; empty
// without votes.
std::string votedArtist(const ArtistVotes& v) {
  const std::pair<const std::string, int64_t>* best = nullptr;
  for (const auto& entry : v.votes) {
    if (best == nullptr || entry.second > best->second) best = &entry;
  }
  if (best == nullptr) return "";
  auto it = v.names.find(best->first);
  return it == v.names.end() ? "" : it->second;
}

// The artist an ensure resolved and whether it wrote that artist.
struct EnsuredArtist {
  std::string id;
  bool wrote = false;
  // A check's write that is the artist's stamp, recorded in its plan.
  bool stamped = false;
};

// Resolves the artist of one credit. With tx it writes what is missing;
// without (a check) it writes nothing and answers wrote=true at the first
// thing it would write, with whatever id it knows by then.
base::Result<EnsuredArtist> ensureMainArtist(const base::Context& ctx, sql::Executor& db,
                                             sql::Tx* tx,
                                             const std::vector<MusicMainArtist>& credit,
                                             MusicArtistStamps* planned = nullptr);

// The two steps of reusableMusicArtistIdentityTx, reading only: by the
// MBID (want: trimmed, lower-case), then by the name (no lookup-key fill).
base::Result<std::string> reusableByMbid(const base::Context& ctx, sql::Executor& db,
                                         const std::string& want);
base::Result<std::string> reusableByName(const base::Context& ctx, sql::Executor& db,
                                         std::string_view name, const std::string& want);

base::Result<bool> artistExists(const base::Context& ctx, sql::Executor& tx, std::string_view id) {
  bool exists = false;
  Error err =
      tx.QueryRow(ctx, "SELECT EXISTS(SELECT 1 FROM entities WHERE id=? AND type='music.artist')",
                  {id}, [&exists](const sql::Row& row) {
                    exists = row.Bool(0);
                    return Error();
                  });
  if (err) return err;
  return exists;
}

// The lookup keys an artist entity's canonical name may have when its
// identity key is key. The identity key reads every "&" as " and ", so a
// canonical name may hold either at each "and" of the key: every mix of
// the two for up to kMaxAndForms occurrences (beyond that only the two
// uniform forms), and the form with "&" written without spaces. The lookup
// keys of the given name itself are added. Disambiguated names ("Name (UK)")
// are found by the range seek of each form (see candidateRange).
constexpr std::size_t kMaxAndForms = 4;

std::vector<std::string> candidateLookupKeys(std::string_view name, const std::string& key) {
  std::set<std::string> keys{key, textnorm::LookupKey(musicmeta::CanonicalArtistName(name)),
                             textnorm::LookupKey(base::TrimSpace(name))};
  constexpr std::string_view kAnd = " and ";
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (std::size_t at = key.find(kAnd); at != std::string::npos; at = key.find(kAnd, from)) {
    pieces.push_back(key.substr(from, at - from));
    from = at + kAnd.size();
  }
  pieces.push_back(key.substr(from));
  const std::size_t n = pieces.size() - 1;
  auto joined = [&pieces](const std::function<std::string_view(std::size_t)>& sep) {
    std::string out = pieces.front();
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      out += sep(i - 1);
      out += pieces[i];
    }
    return out;
  };
  if (n > 0 && n <= kMaxAndForms) {
    for (uint32_t mask = 0; mask < (1u << n); ++mask) {
      keys.insert(joined([mask](std::size_t i) -> std::string_view {
        return (mask >> i) & 1u ? " & " : " and ";
      }));
    }
  } else if (n > 0) {
    keys.insert(joined([](std::size_t) -> std::string_view { return " & "; }));
  }
  if (n > 0) keys.insert(joined([](std::size_t) -> std::string_view { return "&"; }));
  keys.erase("");
  return {keys.begin(), keys.end()};
}

// The bounds of the lookup keys of disambiguated forms of a lookup key:
// "name (" up to, not including, "name )".
std::pair<std::string, std::string> candidateRange(const std::string& key) {
  return {key + " (", key + " )"};
}

}  // namespace ap_detail
}  // namespace

// --- merges ---

base::Result<std::vector<std::string>> mergeMusicTrackGroupsTx(
    const base::Context& ctx, sql::Tx& tx, const std::vector<std::vector<std::string>>& groups,
    const std::map<std::string, int64_t>& strength, const std::map<std::string, std::string>& rank,
    MusicReconcileReport& report, const MusicReconcileProgress& progress) {
  int64_t total = 0;
  for (const auto& group : groups) {
    if (group.size() >= 2) total += static_cast<int64_t>(group.size()) - 1;
  }
  if (progress) progress("tracks", 0, total);

  auto strengthOf = [&strength](const std::string& id) {
    auto it = strength.find(id);
    return it == strength.end() ? int64_t{0} : it->second;
  };
  const std::string noRank;
  auto rankOf = [&rank, &noRank](const std::string& id) -> const std::string& {
    auto it = rank.find(id);
    return it == rank.end() ? noRank : it->second;
  };

  std::vector<std::string> merged;
  int64_t done = 0;
  for (const auto& group : groups) {
    if (group.size() < 2) continue;
    std::vector<std::string> members = group;
    std::stable_sort(members.begin(), members.end(),
                     [&](const std::string& a, const std::string& b) {
                       const int64_t sa = strengthOf(a);
                       const int64_t sb = strengthOf(b);
                       if (sa != sb) return sa > sb;
                       const std::string& ra = rankOf(a);
                       const std::string& rb = rankOf(b);
                       if (ra != rb) return ra < rb;
                       return a < b;
                     });

    // The survivor is the first member still present; members before it
    // are gone and passed over.
    std::size_t survivor = 0;
    bool found = false;
    for (; survivor < members.size(); ++survivor) {
      auto exists = entityExistsTx(ctx, tx, members[survivor]);
      if (!exists) return exists.error();
      if (*exists) {
        found = true;
        break;
      }
    }
    if (!found) survivor = 0;

    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i == survivor) continue;
      ++done;
      if (progress) progress("tracks", done, total);
      if (!found || i < survivor) continue;
      const std::string& loser = members[i];
      auto row = readRepairEntityRowTx(ctx, tx, loser);
      if (!row) return row.error();
      if (!*row) continue;
      MusicRepairJournalEntry entry{.repair = "music_reconcile",
                                    .action = "merge",
                                    .entityId = loser,
                                    .entityType = (*row)->type,
                                    .name = (*row)->name,
                                    .attrsBefore = (*row)->attrs,
                                    .survivorId = members[survivor],
                                    .detail = "duplicate track of one recording",
                                    .at = now()};
      if (Error err = appendMusicRepairJournalTx(ctx, tx, entry)) return err;
      if (Error err = mergeEntityTx(ctx, tx, loser, members[survivor])) return err;
      ++report.TracksMerged;
      merged.push_back(loser);
    }
  }
  return merged;
}

// --- track album edges ---

namespace {
namespace ap_detail {

// The tracks of rows whose scan-owned album edges differ from the wanted
// ones, ascending. Reads only.
base::Result<std::vector<std::string>> changedAlbumEdgeTracks(
    const base::Context& ctx, sql::Executor& db, const std::vector<MusicReconcileTrack>& rows) {
  AlbumEdges wanted;
  for (const MusicReconcileTrack& row : rows) {
    if (row.trackId.empty() || row.albumId.empty()) continue;
    auto& set = wanted[std::string(row.trackId)];
    set.insert({std::string(row.albumId), "music.on", ""});
    set.insert({std::string(row.albumId), "music.has_track",
                musicRepairTrackPositionRole(row.disc, row.trackNo)});
  }
  std::vector<std::string> tracks;
  tracks.reserve(wanted.size());
  for (const auto& entry : wanted) tracks.push_back(entry.first);

  AlbumEdges existing;
  Error err = forChunks(tracks, [&](std::span<const std::string> chunk) {
    return readAlbumEdges(ctx, db, chunk, existing);
  });
  if (err) return err;

  std::vector<std::string> changed;
  for (const auto& [track, want] : wanted) {
    auto it = existing.find(track);
    if (it == existing.end() || it->second != want) changed.push_back(track);
  }
  return changed;
}

}  // namespace ap_detail
}  // namespace

base::Result<bool> musicTrackAlbumEdgesDifferTx(const base::Context& ctx, sql::Executor& db,
                                                const std::vector<MusicReconcileTrack>& rows) {
  auto changed = ap_detail::changedAlbumEdgeTracks(ctx, db, rows);
  if (!changed) return changed.error();
  return !changed->empty();
}

base::Result<std::vector<std::string>> rebuildMusicTrackAlbumEdgesTx(
    const base::Context& ctx, sql::Tx& tx, const std::vector<MusicReconcileTrack>& rows) {
  auto planned = ap_detail::changedAlbumEdgeTracks(ctx, tx, rows);
  if (!planned) return planned.error();
  std::vector<std::string> changed = std::move(*planned);
  if (changed.empty()) return changed;

  Error err = ap_detail::forChunks(changed, [&](std::span<const std::string> chunk) -> Error {
    const std::string in = ap_detail::marks(chunk);
    auto cleared = clearScanRelationshipClaimsTx(
        ctx, tx,
        "(r.rel_type='music.on' AND r.from_entity_id IN (" + in +
            ")) OR (r.rel_type='music.has_track' AND r.to_entity_id IN (" + in + "))",
        ap_detail::argsOf(chunk, 2));
    return cleared ? Error() : cleared.error();
  });
  if (err) return err;

  const std::string stamp = ap_detail::stampNow();
  for (const MusicReconcileTrack& row : rows) {
    if (row.trackId.empty() || row.albumId.empty()) continue;
    if (!std::binary_search(changed.begin(), changed.end(), row.trackId)) continue;
    if (Error e = ap_detail::writeEdge(ctx, tx, row.trackId, row.albumId, "music.on", "", stamp)) {
      return e;
    }
    if (Error e =
            ap_detail::writeEdge(ctx, tx, row.albumId, row.trackId, "music.has_track",
                                 musicRepairTrackPositionRole(row.disc, row.trackNo), stamp)) {
      return e;
    }
  }
  return changed;
}

// --- track artists ---

namespace {
namespace ap_detail {

// The tracks whose artist edges differ (ascending) and the names each
// track's rows credit.
struct TrackArtistPlan {
  std::vector<std::string> changed;
  std::map<std::string, std::vector<std::string>, std::less<>> names;
};

// Reads only.
base::Result<TrackArtistPlan> planTrackArtists(const base::Context& ctx, sql::Executor& db,
                                               const std::vector<MusicReconcileTrack>& rows) {
  TrackArtistPlan plan;
  auto& names = plan.names;
  std::map<std::string, std::vector<const MusicReconcileTrack*>, std::less<>> byTrack;
  for (const MusicReconcileTrack& row : rows) {
    if (!row.trackId.empty()) byTrack[std::string(row.trackId)].push_back(&row);
  }
  std::map<std::string, std::set<ArtistEdge>, std::less<>> wanted;
  std::vector<std::string> tracks;
  tracks.reserve(byTrack.size());
  for (const auto& [track, trackRows] : byTrack) {
    auto kept = trackArtistNames(trackRows);
    wanted[track] = wantedArtistEdges(kept);
    names[track] = std::move(kept);
    tracks.push_back(track);
  }

  std::map<std::string, std::set<ArtistEdge>, std::less<>> existing;
  Error err = forChunks(tracks, [&](std::span<const std::string> chunk) {
    return db.Query(ctx,
                    "SELECT r.from_entity_id,e.canonical_name,r.rel_type,COALESCE(r.role,'') "
                    "FROM relationships r JOIN entities e ON e.id=r.to_entity_id "
                    "WHERE r.from_entity_id IN (" +
                        marks(chunk) +
                        ") AND e.type='music.artist' AND "
                        "((r.rel_type='music.by' AND r.role='track_artist') OR "
                        "(r.rel_type='music.credit' AND r.role='featured')) AND " AP_SCAN_OWNED,
                    argsOf(chunk), [&](const sql::Row& row) {
                      existing[row.Text(0)].insert(
                          {textnorm::LookupKey(row.TextView(1)), row.Text(2), row.Text(3)});
                      return Error();
                    });
  });
  if (err) return err;

  for (const auto& [track, want] : wanted) {
    auto it = existing.find(track);
    const bool same = it == existing.end() ? want.empty() : it->second == want;
    if (!same) plan.changed.push_back(track);
  }
  return plan;
}

}  // namespace ap_detail
}  // namespace

base::Result<bool> musicTrackArtistsDifferTx(const base::Context& ctx, sql::Executor& db,
                                             const std::vector<MusicReconcileTrack>& rows) {
  auto plan = ap_detail::planTrackArtists(ctx, db, rows);
  if (!plan) return plan.error();
  return !plan->changed.empty();
}

base::Result<std::vector<std::string>> rebuildMusicTrackArtistsTx(
    const base::Context& ctx, sql::Tx& tx, const std::vector<MusicReconcileTrack>& rows) {
  auto plan = ap_detail::planTrackArtists(ctx, tx, rows);
  if (!plan) return plan.error();
  const std::vector<std::string>& changed = plan->changed;
  const auto& names = plan->names;
  if (changed.empty()) return changed;

  Error err = ap_detail::forChunks(changed, [&](std::span<const std::string> chunk) -> Error {
    auto cleared = clearScanRelationshipClaimsTx(
        ctx, tx, "r.from_entity_id IN (" + ap_detail::marks(chunk) + ") AND " AP_TRACK_ARTIST_EDGE,
        ap_detail::argsOf(chunk));
    return cleared ? Error() : cleared.error();
  });
  if (err) return err;

  const std::string stamp = ap_detail::stampNow();
  for (const std::string& track : changed) {
    const std::vector<std::string>& kept = names.find(track)->second;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      auto person = ensureMusicPersonTx(ctx, tx, ap_detail::kArtistType, kept[i]);
      if (!person) return person.error();
      if (Error e =
              ap_detail::writeEdge(ctx, tx, track, person->id, "music.by", "track_artist", stamp)) {
        return e;
      }
      if (i == 0) continue;
      if (Error e =
              ap_detail::writeEdge(ctx, tx, track, person->id, "music.credit", "featured", stamp)) {
        return e;
      }
    }
  }
  return changed;
}

// --- album artists ---

namespace {
namespace ap_detail {

// What settling the albums did: whether anything was (or, in a check,
// would be) written, and the albums and artists written.
struct SettleResult {
  bool differs = false;
  std::set<std::string> albums;
  std::set<std::string> artists;
};

// The album-artist rebuild. With tx it writes; without (a check) it reads
// only through db and stops at the first thing it would write, answering
// differs. progress is used only when writing; report gets the albums
// visited once every album was settled (in a check: only when nothing is
// to be written).
base::Result<SettleResult> settleAlbumArtists(const base::Context& ctx, sql::Executor& db,
                                              sql::Tx* tx,
                                              const std::vector<MusicReconcileTrack>& rows,
                                              const MusicAlbumArtistInputs& inputs,
                                              MusicReconcileReport* report,
                                              const MusicReconcileProgress& progress,
                                              MusicArtistStamps* planned = nullptr) {
  SettleResult out;
  auto wouldWrite = [&out]() {
    out.differs = true;
    return out;
  };

  // 1. The albums to visit, ascending id.
  std::vector<std::string> candidates = uniqueNonEmpty(inputs.albums);
  std::sort(candidates.begin(), candidates.end());
  std::vector<AlbumRow> albums;
  Error err = forChunks(candidates, [&](std::span<const std::string> chunk) {
    return db.Query(
        ctx,
        "SELECT e.id,COALESCE(e.attrs,'{}'),e.attrs IS NULL FROM entities e WHERE e.id IN (" +
            marks(chunk) +
            ") AND e.type='music.album' AND EXISTS(SELECT 1 FROM relationships r "
            "JOIN file_entities fe ON fe.entity_id=r.to_entity_id JOIN files f ON f.id=fe.file_id "
            "WHERE r.from_entity_id=e.id AND r.rel_type='music.has_track' AND "
            "f.scan_status NOT IN ('missing','error')) AND NOT EXISTS(SELECT 1 FROM "
            "entity_canonical_map m WHERE m.entity_id=e.id AND m.kind='music.album' AND "
            "m.canonical_entity_id<>e.id) ORDER BY e.id",
        argsOf(chunk), [&](const sql::Row& row) {
          albums.push_back({row.Text(0), row.Text(1), row.Bool(2)});
          return Error();
        });
  });
  if (err) return err;

  // 2. The canonical map of the rows' albums. The unary plus keeps the
  // planner on the primary key instead of walking every album of the kind
  // index.
  std::vector<std::string> rowAlbums;
  for (const MusicReconcileTrack& row : rows) {
    if (!row.albumId.empty()) rowAlbums.emplace_back(row.albumId);
  }
  std::sort(rowAlbums.begin(), rowAlbums.end());
  rowAlbums.erase(std::unique(rowAlbums.begin(), rowAlbums.end()), rowAlbums.end());
  std::map<std::string, std::string, std::less<>> canonical;
  err = forChunks(rowAlbums, [&](std::span<const std::string> chunk) {
    return db.Query(ctx,
                    "SELECT entity_id,canonical_entity_id FROM entity_canonical_map WHERE "
                    "+kind='music.album' AND entity_id IN (" +
                        marks(chunk) + ")",
                    argsOf(chunk), [&](const sql::Row& row) {
                      canonical[row.Text(0)] = row.Text(1);
                      return Error();
                    });
  });
  if (err) return err;

  // 3. Album-artist votes per canonical album.
  std::map<std::string, ArtistVotes, std::less<>> votes;
  for (const MusicReconcileTrack& row : rows) {
    std::string album(row.albumId);
    if (auto it = canonical.find(album); it != canonical.end()) album = it->second;
    if (album.empty()) continue;
    const std::string name(base::TrimSpace(row.albumArtist));
    const std::string key = musicmeta::IdentityKey(name);
    if (key.empty() || isVariousArtistsName(name)) continue;
    ArtistVotes& v = votes[album];
    ++v.votes[key];
    v.names[key] = name;
  }

  // 4. Albums another album stands for keep no scan album artist; only
  // those that still carry one are cleared.
  std::vector<std::string> mapped = uniqueNonEmpty(inputs.mapped);
  std::sort(mapped.begin(), mapped.end());
  bool mappedCarry = false;
  err = forChunks(mapped, [&](std::span<const std::string> chunk) -> Error {
    if (mappedCarry) return Error();
    const std::string in = marks(chunk);
    std::vector<std::string> carrying;
    Error e = db.Query(ctx,
                       "SELECT DISTINCT r.from_entity_id FROM relationships r WHERE "
                       "r.from_entity_id IN (" +
                           in + ") AND " AP_ALBUM_ARTIST_EDGE " AND " AP_SCAN_OWNED,
                       argsOf(chunk), [&](const sql::Row& row) {
                         carrying.push_back(row.Text(0));
                         return Error();
                       });
    if (e || carrying.empty()) return e;
    if (tx == nullptr) {
      mappedCarry = true;
      return Error();
    }
    auto cleared = clearScanRelationshipClaimsTx(
        ctx, *tx, "r.from_entity_id IN (" + marks(carrying) + ") AND " AP_ALBUM_ARTIST_EDGE,
        argsOf(carrying));
    return cleared ? Error() : cleared.error();
  });
  if (err) return err;
  if (mappedCarry) return wouldWrite();

  // 5. The visited albums' scan-owned album artists.
  std::vector<std::string> visitIds;
  visitIds.reserve(albums.size());
  for (const auto& a : albums) visitIds.push_back(a.id);
  std::map<std::string, std::set<std::string>, std::less<>> existing;
  err = forChunks(visitIds, [&](std::span<const std::string> chunk) {
    return db.Query(ctx,
                    "SELECT r.from_entity_id,r.to_entity_id FROM relationships r WHERE "
                    "r.from_entity_id IN (" +
                        marks(chunk) + ") AND " AP_ALBUM_ARTIST_EDGE " AND " AP_SCAN_OWNED,
                    argsOf(chunk), [&](const sql::Row& row) {
                      existing[row.Text(0)].insert(row.Text(1));
                      return Error();
                    });
  });
  if (err) return err;

  // 6. Each album.
  std::vector<std::string> compilations = inputs.compilations;
  std::sort(compilations.begin(), compilations.end());
  const int64_t total = static_cast<int64_t>(albums.size());
  if (tx != nullptr && progress) progress("album_artists", 0, total);
  std::map<std::string, std::string> artistCache;
  const std::string stamp = stampNow();
  int64_t done = 0;
  for (const AlbumRow& album : albums) {
    base::JsonObject attrs = decodeAttrs(album.attrs);
    std::vector<MusicMainArtist> main = musicMainArtistsFromAttrs(attrs);
    const bool inSet = std::binary_search(compilations.begin(), compilations.end(), album.id);
    const bool ours = isText(attrs, "compilationSource", kCompilationSource);

    // A compilation the reconciliation made that it no longer holds loses
    // the marks it was given.
    if (ours && !inSet) {
      attrs.erase("compilation");
      attrs.erase("compilationSource");
      if (!main.empty() && std::all_of(main.begin(), main.end(), isVariousArtists)) {
        attrs.erase("mainArtists");
        main.clear();
        if (auto it = attrs.find("artist");
            it != attrs.end() && it->value().is_string() &&
            isVariousArtistsName(std::string_view(it->value().as_string()))) {
          attrs.erase("artist");
        }
      }
    }

    // A single main artist without an MBID is split only by the verified
    // split, with a dataset of known artists.
    if (main.size() == 1 && base::TrimSpace(main.front().mbid).empty() && inputs.knownArtist) {
      std::vector<std::string> parts = musicmeta::SplitArtistCreditVerified(
          firstNonEmptyMusicArtistName(main.front()), inputs.knownArtist);
      if (parts.size() >= 2) {
        main.clear();
        for (std::string& part : parts) main.push_back(namedArtist(std::move(part)));
        attrs["mainArtists"] = encodeMusicMainArtists(main);
      }
    }

    // Compilations: the reconciliation's own, and those whose main artist
    // is Various Artists. A stored compilation flag alone marks nothing
    // here: such an album keeps its credited artist (and the flag as
    // stored).
    const bool markedElsewhere = std::any_of(main.begin(), main.end(), isVariousArtists);
    if (inSet || markedElsewhere) {
      attrs["compilation"] = true;
      if (inSet && (ours || !markedElsewhere)) {
        attrs["compilationSource"] = kCompilationSource;
      }
      main = {variousArtists()};
      attrs["mainArtists"] = encodeMusicMainArtists(main);
    }

    // Without main artists: the voted album artist, else the artist
    // attribute; used here, not stored as main artists.
    if (main.empty()) {
      std::string name;
      if (auto v = votes.find(album.id); v != votes.end()) name = votedArtist(v->second);
      if (name.empty()) {
        if (auto it = attrs.find("artist"); it != attrs.end() && it->value().is_string()) {
          name = std::string(base::TrimSpace(std::string_view(it->value().as_string())));
        }
      }
      if (!name.empty()) main.push_back(namedArtist(std::move(name)));
    }

    // The artist entities, one per distinct key; Various Artists never.
    std::vector<std::string> ids;
    std::set<std::string> usedKeys;
    for (const MusicMainArtist& artist : main) {
      if (isVariousArtists(artist)) continue;
      const std::string key = musicMainArtistIdentityKey(artist);
      if (!usedKeys.insert(key).second) continue;
      auto cached = artistCache.find(key);
      if (cached == artistCache.end()) {
        auto ensured = ensureMainArtist(ctx, db, tx, {artist}, planned);
        if (!ensured) return ensured.error();
        if (ensured->wrote) {
          // A stamp a check recorded in its plan is written apart.
          if (tx == nullptr) {
            if (!ensured->stamped) return wouldWrite();
          } else {
            out.artists.insert(ensured->id);
          }
        }
        cached = artistCache.emplace(key, ensured->id).first;
      }
      if (!cached->second.empty()) ids.push_back(cached->second);
    }

    if (std::string credit = musicMainArtistCredit(main); !credit.empty()) {
      attrs["artist"] = credit;
    }

    const std::vector<std::string> wanted = uniqueNonEmpty(ids);
    const std::set<std::string> wantedSet(wanted.begin(), wanted.end());
    auto have = existing.find(album.id);
    const bool sameEdges = have == existing.end() ? wantedSet.empty() : have->second == wantedSet;
    if (!sameEdges) {
      if (tx == nullptr) return wouldWrite();
      auto cleared = clearScanRelationshipClaimsTx(
          ctx, *tx, "r.from_entity_id=? AND r.rel_type='music.by' AND r.role='album_artist'",
          {album.id});
      if (!cleared) return cleared.error();
      for (const std::string& artist : wanted) {
        if (Error e = writeEdge(ctx, *tx, album.id, artist, "music.by", "album_artist", stamp)) {
          return e;
        }
      }
      out.albums.insert(album.id);
    }

    // Attributes equal in value stay as stored, whatever their member
    // order (the materialised counts add theirs with json_set).
    if (album.attrsNull || !sameAttrs(album.attrs, attrs)) {
      if (tx == nullptr) return wouldWrite();
      auto wrote = writeEntityAttrsIfChangedTx(ctx, *tx, album.id, storedAttrsText(attrs));
      if (!wrote) return wrote.error();
      if (*wrote) out.albums.insert(album.id);
    }

    ++done;
    if (tx != nullptr && progress) progress("album_artists", done, total);
  }
  if (report != nullptr) report->AlbumArtistsRebuilt += total;
  out.differs = !out.albums.empty() || !out.artists.empty();
  return out;
}

}  // namespace ap_detail
}  // namespace

base::Result<std::vector<std::string>> rebuildMusicAlbumArtistsTx(
    const base::Context& ctx, sql::Tx& tx, const std::vector<MusicReconcileTrack>& rows,
    const MusicAlbumArtistInputs& inputs, MusicReconcileReport& report,
    const MusicReconcileProgress& progress) {
  auto settled = ap_detail::settleAlbumArtists(ctx, tx, &tx, rows, inputs, &report, progress);
  if (!settled) return settled.error();
  std::vector<std::string> out(settled->albums.begin(), settled->albums.end());
  out.insert(out.end(), settled->artists.begin(), settled->artists.end());
  return out;
}

base::Result<bool> musicAlbumArtistsDifferTx(const base::Context& ctx, sql::Executor& db,
                                             const std::vector<MusicReconcileTrack>& rows,
                                             const MusicAlbumArtistInputs& inputs,
                                             MusicReconcileReport* visited,
                                             MusicArtistStamps* planned) {
  auto settled =
      ap_detail::settleAlbumArtists(ctx, db, nullptr, rows, inputs, visited, {}, planned);
  if (!settled) return settled.error();
  return settled->differs;
}

// --- artist entities ---

namespace {
namespace ap_detail {

// Whether some artist still lacks its lookup key: the write path fills the
// keys before seeking by them, so a check answers that as a write.
base::Result<bool> artistKeysPending(const base::Context& ctx, sql::Executor& db) {
  bool pending = false;
  Error err = db.QueryRow(ctx,
                          "SELECT EXISTS(SELECT 1 FROM entities WHERE type='music.artist' AND "
                          "lookup_key IS NULL)",
                          {}, [&pending](const sql::Row& row) {
                            pending = row.Bool(0);
                            return Error();
                          });
  if (err) return err;
  return pending;
}

base::Result<bool> rowExists(const base::Context& ctx, sql::Executor& db, std::string_view query,
                             const sql::Args& args) {
  bool exists = false;
  Error err = db.QueryRow(ctx, query, args, [&exists](const sql::Row& row) {
    exists = row.Bool(0);
    return Error();
  });
  if (err) return err;
  return exists;
}

base::Result<EnsuredArtist> ensureMainArtist(const base::Context& ctx, sql::Executor& db,
                                             sql::Tx* tx,
                                             const std::vector<MusicMainArtist>& credit,
                                             MusicArtistStamps* planned) {
  const EnsuredArtist wouldWrite{.wrote = true};
  if (credit.empty()) return EnsuredArtist{};
  const MusicMainArtist& artist = credit.front();
  const std::string name = firstNonEmptyMusicArtistName(artist);
  // A credit without any name gets no artist: the person lookup would make
  // it "Unknown Artist", and an album credited to nobody should not gain
  // that artist's edge.
  if (name.empty()) return EnsuredArtist{};
  const std::string mbid = lowerTrimmed(artist.mbid);
  if (mbid.empty()) {
    if (tx == nullptr) {
      // The write's order: the exact name first, then (after filling any
      // missing lookup keys) the key seek.
      std::string canonical = musicmeta::CanonicalArtistName(name);
      if (canonical.empty()) canonical = "Unknown Artist";
      auto exact = findEntityByTypeAndCanonicalTx(ctx, db, kArtistType, canonical);
      if (!exact) return exact.error();
      if (*exact) return EnsuredArtist{**exact, false};
      auto pending = artistKeysPending(ctx, db);
      if (!pending) return pending.error();
      if (*pending) return wouldWrite;
      auto found = findMusicPersonTx(ctx, db, kArtistType, name);
      if (!found) return found.error();
      if (!*found) return wouldWrite;
      return EnsuredArtist{**found, false};
    }
    auto person = ensureMusicPersonTx(ctx, *tx, kArtistType, name);
    if (!person) return person.error();
    return EnsuredArtist{person->id, person->created};
  }

  const std::string key = musicMainArtistIdentityKey(artist);
  EnsuredArtist out;
  // A check reads a stamp an earlier planned task writes as written.
  const MusicArtistStamps::Stamp* plannedStamp = nullptr;
  if (tx == nullptr && planned != nullptr) {
    if (auto it = planned->byKey.find(key); it != planned->byKey.end()) plannedStamp = &it->second;
  }
  if (plannedStamp != nullptr) {
    out.id = plannedStamp->id;
  } else if (tx == nullptr) {
    auto byId = reusableByMbid(ctx, db, mbid);
    if (!byId) return byId.error();
    out.id = std::move(*byId);
    if (out.id.empty()) {
      auto pending = artistKeysPending(ctx, db);
      if (!pending) return pending.error();
      if (*pending) return wouldWrite;
      auto byName = reusableByName(ctx, db, name, mbid);
      if (!byName) return byName.error();
      out.id = std::move(*byName);
    }
  } else {
    auto reused = reusableMusicArtistIdentityTx(ctx, *tx, name, mbid);
    if (!reused) return reused.error();
    out.id = std::move(*reused);
  }
  if (out.id.empty()) {
    const std::string id = musicArtistCreditIdentityId(key);
    auto existed = artistExists(ctx, db, id);
    if (!existed) return existed.error();
    if (tx == nullptr) {
      if (!*existed) return wouldWrite;
      out.id = id;
    } else {
      auto made = ensureMusicArtistCreditIdentityTx(ctx, *tx, key, name, credit);
      if (!made) return made.error();
      out.id = std::move(*made);
      out.wrote = !*existed && !out.id.empty();
    }
  }
  if (out.id.empty()) return out;

  std::optional<std::string> stored;
  if (plannedStamp != nullptr) {
    stored = plannedStamp->attrs;
  } else {
    Error err = db.QueryRow(ctx, "SELECT attrs FROM entities WHERE id=?", {out.id},
                            [&stored](const sql::Row& row) {
                              stored = row.OptText(0);
                              return Error();
                            });
    if (err) return err;
  }
  // The artist holds the byte-wise smallest name any album credits it with,
  // so neither the order of the albums nor how they are packed into tasks
  // changes the result, and a second pass writes nothing: a stored credit
  // of the same key keeps its name and list unless this name is smaller.
  base::JsonObject attrs = decodeAttrs(stored.value_or("{}"));
  bool keep = false;
  if (isText(attrs, "musicCreditKey", key)) {
    auto it = attrs.find("name");
    keep = it != attrs.end() && it->value().is_string() &&
           !(name < std::string_view(it->value().as_string()));
  }
  if (!keep) {
    attrs["name"] = name;
    attrs["musicCreditKey"] = key;
    attrs["mainArtists"] = encodeMusicMainArtists(credit);
  }
  const bool sameStored = stored && sameAttrs(*stored, attrs);
  const std::string url = std::string(kMusicBrainzArtistPage) + mbid;
  if (tx == nullptr) {
    // This task writes the stamp: later planned tasks read it as written.
    const auto stamps = [&] {
      if (planned == nullptr) return EnsuredArtist{out.id, true};
      // The credit that gives the stamp: this one unless the stored (or
      // planned) name stays.
      MusicArtistStamps::Stamp stamp{
          .id = out.id,
          .attrs = storedAttrsText(attrs),
          .credit = keep && plannedStamp != nullptr ? plannedStamp->credit : artist};
      planned->byKey[key] = std::move(stamp);
      return EnsuredArtist{.id = out.id, .wrote = true, .stamped = true};
    };
    if (!sameStored) return stamps();
    // The earlier task adds the identifier and the claim with its stamp.
    if (plannedStamp != nullptr) return out;
    // INSERT OR IGNORE keeps an identifier the artist already has for the
    // provider (one per entity and provider), whatever its value.
    auto ext = rowExists(ctx, db,
                         "SELECT EXISTS(SELECT 1 FROM external_ids WHERE entity_id=? AND "
                         "provider=?)",
                         {out.id, kMusicBrainzArtistProvider});
    if (!ext) return ext.error();
    if (!*ext) return stamps();
    auto claimed = rowExists(ctx, db,
                             "SELECT EXISTS(SELECT 1 FROM identity_claims WHERE provider=? AND "
                             "external_id=? AND entity_id=? AND source='local_dataset')",
                             {kMusicBrainzArtistProvider, mbid, out.id});
    if (!claimed) return claimed.error();
    if (!*claimed) return stamps();
    return out;
  }

  if (!sameStored) {
    auto wrote = writeEntityAttrsIfChangedTx(ctx, *tx, out.id, storedAttrsText(attrs));
    if (!wrote) return wrote.error();
    out.wrote = out.wrote || *wrote;
  }

  auto ext = tx->Exec(ctx,
                      "INSERT OR IGNORE INTO external_ids(id,entity_id,provider,external_id,url) "
                      "VALUES(?,?,?,?,?)",
                      {newID(), out.id, kMusicBrainzArtistProvider, mbid, url});
  if (!ext) return ext.error();
  if (ext->rowsAffected > 0) out.wrote = true;

  const std::string claimStamp = stampNow();
  auto claim = tx->Exec(
      ctx,
      "INSERT INTO identity_claims(id,provider,external_id,entity_id,canonical_entity_id,source,"
      "confidence,status,created_at,updated_at) SELECT ?1,?2,?3,?4,?4,'local_dataset',1,'active',"
      "?5,?5 WHERE NOT EXISTS(SELECT 1 FROM identity_claims WHERE provider=?2 AND external_id=?3 "
      "AND entity_id=?4 AND source='local_dataset')",
      {newID(), kMusicBrainzArtistProvider, mbid, out.id, claimStamp});
  if (!claim) return claim.error();
  if (claim->rowsAffected > 0) out.wrote = true;
  return out;
}

base::Result<std::string> reusableByMbid(const base::Context& ctx, sql::Executor& db,
                                         const std::string& want) {
  // The provider and value index serves the value in all-lower and
  // all-upper case only; stored values are trimmed, and MBIDs are stored in
  // lower case in practice, so a mixed-case spelling is not sought.
  std::string byId;
  Error err = db.Query(
      ctx,
      "SELECT x.entity_id,x.external_id FROM external_ids x JOIN entities e ON e.id=x.entity_id "
      "WHERE x.provider IN ('musicbrainz','musicbrainz.artist') AND x.external_id IN (?,?) AND "
      "e.type='music.artist' ORDER BY x.entity_id",
      {want, base::ToUpperSimple(want)}, [&](const sql::Row& row) {
        if (byId.empty() && lowerTrimmed(row.TextView(1)) == want) byId = row.Text(0);
        return Error();
      });
  if (err) return err;
  return byId;
}

base::Result<std::string> reusableByName(const base::Context& ctx, sql::Executor& db,
                                         std::string_view name, const std::string& want) {
  // The artists whose canonical name's lookup key may give the
  // same identity key, sought through the (type, lookup_key) index; the
  // identity key of each display name decides.
  const std::string key = musicmeta::IdentityKey(name);
  if (key.empty()) return std::string();
  const std::vector<std::string> keys = candidateLookupKeys(name, key);
  sql::Args args{want};
  for (const std::string& k : keys) args.emplace_back(k);
  // One seek per term: an OR of the terms would make the planner walk
  // every artist of the type index.
  std::string ranges;
  for (const std::string& k : keys) {
    auto [low, high] = candidateRange(k);
    ranges +=
        " UNION ALL SELECT id FROM entities WHERE type='music.artist' AND lookup_key>=? AND "
        "lookup_key<?";
    args.emplace_back(std::move(low));
    args.emplace_back(std::move(high));
  }
  std::set<std::string> found;
  Error err =
      db.Query(ctx,
               "SELECT e.id,e.canonical_name,CASE WHEN json_valid(e.attrs) AND "
               "json_type(e.attrs,'$.name')='text' THEN json_extract(e.attrs,'$.name') END,"
               "EXISTS(SELECT 1 FROM external_ids x WHERE x.entity_id=e.id AND x.provider IN "
               "('musicbrainz','musicbrainz.artist') AND trim(x.external_id)<>'' AND "
               "lower(trim(x.external_id))<>?1) FROM entities e WHERE e.id IN (SELECT id FROM "
               "entities WHERE type='music.artist' AND lookup_key IN (" +
                   placeholders(static_cast<int>(keys.size())) + ")" + ranges + ")",
               args, [&](const sql::Row& row) {
                 if (row.Bool(3)) return Error();
                 std::string display = row.IsNull(2) ? row.Text(1) : row.Text(2);
                 if (display.empty()) display = row.Text(1);
                 if (musicmeta::IdentityKey(display) == key) found.insert(row.Text(0));
                 return Error();
               });
  if (err) return err;
  if (found.size() == 1) return *found.begin();
  return std::string();
}

}  // namespace ap_detail
}  // namespace

base::Result<std::string> ensureMusicMainArtistCreditTx(
    const base::Context& ctx, sql::Tx& tx, const std::vector<MusicMainArtist>& credit) {
  auto ensured = ap_detail::ensureMainArtist(ctx, tx, &tx, credit);
  if (!ensured) return ensured.error();
  return std::move(ensured->id);
}

base::Result<std::string> reusableMusicArtistIdentityTx(const base::Context& ctx, sql::Tx& tx,
                                                        std::string_view name,
                                                        std::string_view mbid) {
  const std::string want = ap_detail::lowerTrimmed(mbid);
  if (want.empty()) return std::string();
  auto byId = ap_detail::reusableByMbid(ctx, tx, want);
  if (!byId || !byId->empty()) return byId;
  if (Error e = Catalog::fillEntityLookupKeysTx(ctx, tx, ap_detail::kArtistType)) return e;
  return ap_detail::reusableByName(ctx, tx, name, want);
}

std::string musicArtistCreditIdentityId(std::string_view key) {
  std::string text(ap_detail::kCreditIdentityPrefix);
  text.push_back('\0');
  text.append(base::TrimSpace(key));
  const base::Sha256Digest digest = base::Sha256(text);
  return base::HexLower(digest.data(), 16);
}

base::Result<std::string> ensureMusicArtistCreditIdentityTx(
    const base::Context& ctx, sql::Tx& tx, std::string_view key, std::string_view name,
    const std::vector<MusicMainArtist>& credit) {
  const std::string k(base::TrimSpace(key));
  const std::string n(base::TrimSpace(name));
  if (k.empty() || n.empty()) return std::string();
  const std::string id = musicArtistCreditIdentityId(k);
  auto exists = ap_detail::artistExists(ctx, tx, id);
  if (!exists) return exists.error();
  if (*exists) return id;

  std::string canonicalName = n;
  auto clash = findEntityByTypeAndCanonicalTx(ctx, tx, ap_detail::kArtistType, n);
  if (!clash) return clash.error();
  if (*clash) canonicalName = n + " [credit:" + id.substr(0, 12) + "]";

  base::JsonObject attrs;
  attrs["mainArtists"] = encodeMusicMainArtists(credit);
  attrs["musicCreditKey"] = k;
  attrs["name"] = n;
  if (Error err = insertEntityTx(
          ctx, tx, id, ap_detail::kArtistType, canonicalName,
          EntityValues{n, "", std::string(ap_detail::kMusicMode), storedAttrsText(attrs)})) {
    return err;
  }
  return id;
}

// --- small readers ---

base::JsonValue encodeMusicMainArtists(const std::vector<MusicMainArtist>& artists) {
  base::JsonArray out;
  out.reserve(artists.size());
  for (const MusicMainArtist& a : artists) {
    base::JsonObject o;
    if (!a.mbid.empty()) o["mbid"] = a.mbid;
    o["name"] = a.name;
    if (!a.creditedName.empty()) o["creditedName"] = a.creditedName;
    if (!a.joinPhrase.empty()) o["joinPhrase"] = a.joinPhrase;
    out.emplace_back(std::move(o));
  }
  return out;
}

std::optional<std::vector<MusicMainArtist>> decodeMusicMainArtists(const base::JsonValue& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<MusicMainArtist> out;
  for (const auto& item : value.as_array()) {
    if (!item.is_object()) return std::nullopt;
    const auto& obj = item.as_object();
    MusicMainArtist a;
    if (base::ReadMember(obj, "mbid", a.mbid) || base::ReadMember(obj, "name", a.name) ||
        base::ReadMember(obj, "creditedName", a.creditedName) ||
        base::ReadMember(obj, "joinPhrase", a.joinPhrase)) {
      return std::nullopt;
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<MusicMainArtist> musicMainArtistsFromAttrs(const base::JsonObject& attrs) {
  auto it = attrs.find("mainArtists");
  if (it == attrs.end() || it->value().is_null()) return {};
  auto decoded = decodeMusicMainArtists(it->value());
  return decoded ? std::move(*decoded) : std::vector<MusicMainArtist>{};
}

std::string musicMainArtistIdentityKey(const MusicMainArtist& artist) {
  return musicMainArtistCreditIdentityKey({artist}, firstNonEmptyMusicArtistName(artist)).key;
}

std::string firstNonEmptyMusicArtistName(const MusicMainArtist& artist) {
  const std::string_view credited = base::TrimSpace(artist.creditedName);
  if (!credited.empty()) return std::string(credited);
  return std::string(base::TrimSpace(artist.name));
}

#undef AP_SCAN_OWNED
#undef AP_TRACK_ARTIST_EDGE
#undef AP_ALBUM_ARTIST_EDGE

}  // namespace orvane::graph
