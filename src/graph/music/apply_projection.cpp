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
#include "graph/catalog/claims.h"
#include "graph/music/reconcile_keys.h"
#include "graph/music/repair_helpers.h"
#include "graph/reports/merge.h"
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
constexpr std::size_t kChunk = 500;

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

// One entity row as a merge journals it.
struct EntityRow {
  std::string type;
  std::string name;
  std::optional<std::string> attrs;
};

base::Result<std::optional<EntityRow>> readEntityRow(const base::Context& ctx, sql::Tx& tx,
                                                     std::string_view id) {
  EntityRow row;
  Error err = tx.QueryRow(ctx, "SELECT type,canonical_name,attrs FROM entities WHERE id=?", {id},
                          [&row](const sql::Row& r) {
                            row.type = r.Text(0);
                            row.name = r.Text(1);
                            row.attrs = r.OptText(2);
                            return Error();
                          });
  if (base::Is(err, sql::kErrNoRows)) return std::optional<EntityRow>();
  if (err) return err;
  return std::optional<EntityRow>(std::move(row));
}

// The attrs object of text; text that is not a JSON object reads as {}.
base::JsonObject decodeAttrs(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_object()) return {};
  return std::move(parsed->as_object());
}

base::JsonValue mainArtistsJson(const std::vector<MusicMainArtist>& artists) {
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

Error readAlbumEdges(const base::Context& ctx, sql::Tx& tx, std::span<const std::string> tracks,
                     AlbumEdges& existing) {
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
  std::string attrs;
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
};

base::Result<EnsuredArtist> ensureMainArtist(const base::Context& ctx, sql::Tx& tx,
                                             const std::vector<MusicMainArtist>& credit);

base::Result<bool> artistExists(const base::Context& ctx, sql::Tx& tx, std::string_view id) {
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
// identity key is key: the key itself and the forms where "and" stood as
// "&" in the name.
std::vector<std::string> candidateLookupKeys(std::string_view name, const std::string& key) {
  std::set<std::string> keys{key, textnorm::LookupKey(musicmeta::CanonicalArtistName(name)),
                             textnorm::LookupKey(base::TrimSpace(name))};
  std::string amp = key;
  for (std::size_t at = amp.find(" and "); at != std::string::npos; at = amp.find(" and ", at)) {
    amp.replace(at, 5, " & ");
    at += 3;
  }
  keys.insert(std::move(amp));
  keys.erase("");
  return {keys.begin(), keys.end()};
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
      auto row = ap_detail::readEntityRow(ctx, tx, loser);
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

base::Result<std::vector<std::string>> rebuildMusicTrackAlbumEdgesTx(
    const base::Context& ctx, sql::Tx& tx, const std::vector<MusicReconcileTrack>& rows) {
  ap_detail::AlbumEdges wanted;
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

  ap_detail::AlbumEdges existing;
  Error err = ap_detail::forChunks(tracks, [&](std::span<const std::string> chunk) {
    return ap_detail::readAlbumEdges(ctx, tx, chunk, existing);
  });
  if (err) return err;

  std::vector<std::string> changed;
  for (const auto& [track, want] : wanted) {
    auto it = existing.find(track);
    if (it == existing.end() || it->second != want) changed.push_back(track);
  }
  if (changed.empty()) return changed;

  err = ap_detail::forChunks(changed, [&](std::span<const std::string> chunk) -> Error {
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

base::Result<std::vector<std::string>> rebuildMusicTrackArtistsTx(
    const base::Context& ctx, sql::Tx& tx, const std::vector<MusicReconcileTrack>& rows) {
  std::map<std::string, std::vector<const MusicReconcileTrack*>, std::less<>> byTrack;
  for (const MusicReconcileTrack& row : rows) {
    if (!row.trackId.empty()) byTrack[std::string(row.trackId)].push_back(&row);
  }
  std::map<std::string, std::vector<std::string>, std::less<>> names;
  std::map<std::string, std::set<ap_detail::ArtistEdge>, std::less<>> wanted;
  std::vector<std::string> tracks;
  tracks.reserve(byTrack.size());
  for (const auto& [track, trackRows] : byTrack) {
    auto kept = ap_detail::trackArtistNames(trackRows);
    wanted[track] = ap_detail::wantedArtistEdges(kept);
    names[track] = std::move(kept);
    tracks.push_back(track);
  }

  std::map<std::string, std::set<ap_detail::ArtistEdge>, std::less<>> existing;
  Error err = ap_detail::forChunks(tracks, [&](std::span<const std::string> chunk) {
    return tx.Query(ctx,
                    "SELECT r.from_entity_id,e.canonical_name,r.rel_type,COALESCE(r.role,'') "
                    "FROM relationships r JOIN entities e ON e.id=r.to_entity_id "
                    "WHERE r.from_entity_id IN (" +
                        ap_detail::marks(chunk) +
                        ") AND e.type='music.artist' AND "
                        "((r.rel_type='music.by' AND r.role='track_artist') OR "
                        "(r.rel_type='music.credit' AND r.role='featured')) AND " AP_SCAN_OWNED,
                    ap_detail::argsOf(chunk), [&](const sql::Row& row) {
                      existing[row.Text(0)].insert(
                          {textnorm::LookupKey(row.TextView(1)), row.Text(2), row.Text(3)});
                      return Error();
                    });
  });
  if (err) return err;

  std::vector<std::string> changed;
  for (const auto& [track, want] : wanted) {
    auto it = existing.find(track);
    const bool same = it == existing.end() ? want.empty() : it->second == want;
    if (!same) changed.push_back(track);
  }
  if (changed.empty()) return changed;

  err = ap_detail::forChunks(changed, [&](std::span<const std::string> chunk) -> Error {
    auto cleared = clearScanRelationshipClaimsTx(
        ctx, tx, "r.from_entity_id IN (" + ap_detail::marks(chunk) + ") AND " AP_TRACK_ARTIST_EDGE,
        ap_detail::argsOf(chunk));
    return cleared ? Error() : cleared.error();
  });
  if (err) return err;

  const std::string stamp = ap_detail::stampNow();
  for (const std::string& track : changed) {
    const std::vector<std::string>& kept = names[track];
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

base::Result<std::vector<std::string>> rebuildMusicAlbumArtistsTx(
    const base::Context& ctx, sql::Tx& tx, const std::vector<MusicReconcileTrack>& rows,
    const MusicAlbumArtistInputs& inputs, MusicReconcileReport& report,
    const MusicReconcileProgress& progress) {
  // 1. The albums to visit, ascending id.
  std::vector<std::string> candidates = uniqueNonEmpty(inputs.albums);
  std::sort(candidates.begin(), candidates.end());
  std::vector<ap_detail::AlbumRow> albums;
  Error err = ap_detail::forChunks(candidates, [&](std::span<const std::string> chunk) {
    return tx.Query(
        ctx,
        "SELECT e.id,COALESCE(e.attrs,'{}') FROM entities e WHERE e.id IN (" +
            ap_detail::marks(chunk) +
            ") AND e.type='music.album' AND EXISTS(SELECT 1 FROM relationships r "
            "JOIN file_entities fe ON fe.entity_id=r.to_entity_id JOIN files f ON f.id=fe.file_id "
            "WHERE r.from_entity_id=e.id AND r.rel_type='music.has_track' AND "
            "f.scan_status NOT IN ('missing','error')) AND NOT EXISTS(SELECT 1 FROM "
            "entity_canonical_map m WHERE m.entity_id=e.id AND m.kind='music.album' AND "
            "m.canonical_entity_id<>e.id) ORDER BY e.id",
        ap_detail::argsOf(chunk), [&](const sql::Row& row) {
          albums.push_back({row.Text(0), row.Text(1)});
          return Error();
        });
  });
  if (err) return err;

  // 2. The canonical map of the rows' albums.
  std::vector<std::string> rowAlbums;
  for (const MusicReconcileTrack& row : rows) {
    if (!row.albumId.empty()) rowAlbums.emplace_back(row.albumId);
  }
  std::sort(rowAlbums.begin(), rowAlbums.end());
  rowAlbums.erase(std::unique(rowAlbums.begin(), rowAlbums.end()), rowAlbums.end());
  std::map<std::string, std::string, std::less<>> canonical;
  err = ap_detail::forChunks(rowAlbums, [&](std::span<const std::string> chunk) {
    return tx.Query(ctx,
                    "SELECT entity_id,canonical_entity_id FROM entity_canonical_map WHERE "
                    "kind='music.album' AND entity_id IN (" +
                        ap_detail::marks(chunk) + ")",
                    ap_detail::argsOf(chunk), [&](const sql::Row& row) {
                      canonical[row.Text(0)] = row.Text(1);
                      return Error();
                    });
  });
  if (err) return err;

  // 3. Album-artist votes per canonical album.
  std::map<std::string, ap_detail::ArtistVotes, std::less<>> votes;
  for (const MusicReconcileTrack& row : rows) {
    std::string album(row.albumId);
    if (auto it = canonical.find(album); it != canonical.end()) album = it->second;
    if (album.empty()) continue;
    const std::string name(base::TrimSpace(row.albumArtist));
    const std::string key = musicmeta::IdentityKey(name);
    if (key.empty() || isVariousArtistsName(name)) continue;
    ap_detail::ArtistVotes& v = votes[album];
    ++v.votes[key];
    v.names[key] = name;
  }

  // 4. Albums another album stands for keep no scan album artist; only
  // those that still carry one are cleared.
  std::vector<std::string> mapped = uniqueNonEmpty(inputs.mapped);
  std::sort(mapped.begin(), mapped.end());
  err = ap_detail::forChunks(mapped, [&](std::span<const std::string> chunk) -> Error {
    const std::string in = ap_detail::marks(chunk);
    std::vector<std::string> carrying;
    Error e = tx.Query(ctx,
                       "SELECT DISTINCT r.from_entity_id FROM relationships r WHERE "
                       "r.from_entity_id IN (" +
                           in + ") AND " AP_ALBUM_ARTIST_EDGE " AND " AP_SCAN_OWNED,
                       ap_detail::argsOf(chunk), [&](const sql::Row& row) {
                         carrying.push_back(row.Text(0));
                         return Error();
                       });
    if (e || carrying.empty()) return e;
    auto cleared = clearScanRelationshipClaimsTx(
        ctx, tx,
        "r.from_entity_id IN (" + ap_detail::marks(carrying) + ") AND " AP_ALBUM_ARTIST_EDGE,
        ap_detail::argsOf(carrying));
    return cleared ? Error() : cleared.error();
  });
  if (err) return err;

  // 5. The visited albums' scan-owned album artists.
  std::vector<std::string> visitIds;
  visitIds.reserve(albums.size());
  for (const auto& a : albums) visitIds.push_back(a.id);
  std::map<std::string, std::set<std::string>, std::less<>> existing;
  err = ap_detail::forChunks(visitIds, [&](std::span<const std::string> chunk) {
    return tx.Query(ctx,
                    "SELECT r.from_entity_id,r.to_entity_id FROM relationships r WHERE "
                    "r.from_entity_id IN (" +
                        ap_detail::marks(chunk) +
                        ") AND " AP_ALBUM_ARTIST_EDGE " AND " AP_SCAN_OWNED,
                    ap_detail::argsOf(chunk), [&](const sql::Row& row) {
                      existing[row.Text(0)].insert(row.Text(1));
                      return Error();
                    });
  });
  if (err) return err;

  // 6. Each album.
  std::vector<std::string> compilations = inputs.compilations;
  std::sort(compilations.begin(), compilations.end());
  const int64_t total = static_cast<int64_t>(albums.size());
  if (progress) progress("album_artists", 0, total);
  std::map<std::string, std::string> artistCache;
  std::set<std::string> albumsWritten;
  std::set<std::string> artistsWritten;
  const std::string stamp = ap_detail::stampNow();
  int64_t done = 0;
  for (const ap_detail::AlbumRow& album : albums) {
    base::JsonObject attrs = ap_detail::decodeAttrs(album.attrs);
    std::vector<MusicMainArtist> main = musicMainArtistsFromAttrs(attrs);
    const bool inSet = std::binary_search(compilations.begin(), compilations.end(), album.id);
    const bool ours = ap_detail::isText(attrs, "compilationSource", ap_detail::kCompilationSource);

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
        for (std::string& part : parts) main.push_back(ap_detail::namedArtist(std::move(part)));
        attrs["mainArtists"] = ap_detail::mainArtistsJson(main);
      }
    }

    // Compilations: the reconciliation's own, and those marked elsewhere.
    const bool markedElsewhere = std::any_of(main.begin(), main.end(), isVariousArtists) ||
                                 (!ours && ap_detail::isTrue(attrs, "compilation"));
    if (inSet || markedElsewhere) {
      attrs["compilation"] = true;
      if (inSet && (ours || !markedElsewhere)) {
        attrs["compilationSource"] = ap_detail::kCompilationSource;
      }
      main = {ap_detail::variousArtists()};
      attrs["mainArtists"] = ap_detail::mainArtistsJson(main);
    }

    // Without main artists: the voted album artist, else the artist
    // attribute; used here, not stored as main artists.
    if (main.empty()) {
      std::string name;
      if (auto v = votes.find(album.id); v != votes.end()) name = ap_detail::votedArtist(v->second);
      if (name.empty()) {
        if (auto it = attrs.find("artist"); it != attrs.end() && it->value().is_string()) {
          name = std::string(base::TrimSpace(std::string_view(it->value().as_string())));
        }
      }
      if (!name.empty()) main.push_back(ap_detail::namedArtist(std::move(name)));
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
        auto ensured = ap_detail::ensureMainArtist(ctx, tx, {artist});
        if (!ensured) return ensured.error();
        if (ensured->wrote) artistsWritten.insert(ensured->id);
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
      auto cleared = clearScanRelationshipClaimsTx(
          ctx, tx, "r.from_entity_id=? AND r.rel_type='music.by' AND r.role='album_artist'",
          {album.id});
      if (!cleared) return cleared.error();
      for (const std::string& artist : wanted) {
        if (Error e = ap_detail::writeEdge(ctx, tx, album.id, artist, "music.by", "album_artist",
                                           stamp)) {
          return e;
        }
      }
      albumsWritten.insert(album.id);
    }

    auto wrote = writeEntityAttrsIfChangedTx(ctx, tx, album.id, entityAttrsText(attrs));
    if (!wrote) return wrote.error();
    if (*wrote) albumsWritten.insert(album.id);

    ++done;
    if (progress) progress("album_artists", done, total);
  }
  report.AlbumArtistsRebuilt += total;

  std::vector<std::string> out(albumsWritten.begin(), albumsWritten.end());
  out.insert(out.end(), artistsWritten.begin(), artistsWritten.end());
  return out;
}

// --- artist entities ---

namespace {
namespace ap_detail {

base::Result<EnsuredArtist> ensureMainArtist(const base::Context& ctx, sql::Tx& tx,
                                             const std::vector<MusicMainArtist>& credit) {
  if (credit.empty()) return EnsuredArtist{};
  const MusicMainArtist& artist = credit.front();
  const std::string name = firstNonEmptyMusicArtistName(artist);
  // A credit without any name would otherwise become "Unknown Artist".
  if (name.empty()) return EnsuredArtist{};
  const std::string mbid = lowerTrimmed(artist.mbid);
  if (mbid.empty()) {
    auto person = ensureMusicPersonTx(ctx, tx, kArtistType, name);
    if (!person) return person.error();
    return EnsuredArtist{person->id, person->created};
  }

  const std::string key = musicMainArtistIdentityKey(artist);
  EnsuredArtist out;
  auto reused = reusableMusicArtistIdentityTx(ctx, tx, name, mbid);
  if (!reused) return reused.error();
  out.id = std::move(*reused);
  if (out.id.empty()) {
    const std::string id = musicArtistCreditIdentityId(key);
    auto existed = artistExists(ctx, tx, id);
    if (!existed) return existed.error();
    auto made = ensureMusicArtistCreditIdentityTx(ctx, tx, key, name, credit);
    if (!made) return made.error();
    out.id = std::move(*made);
    out.wrote = !*existed && !out.id.empty();
  }
  if (out.id.empty()) return out;

  std::string stored;
  Error err = tx.QueryRow(ctx, "SELECT COALESCE(attrs,'{}') FROM entities WHERE id=?", {out.id},
                          [&stored](const sql::Row& row) {
                            stored = row.Text(0);
                            return Error();
                          });
  if (err) return err;
  base::JsonObject attrs = decodeAttrs(stored);
  attrs["name"] = name;
  attrs["musicCreditKey"] = key;
  attrs["mainArtists"] = mainArtistsJson(credit);
  auto wrote = writeEntityAttrsIfChangedTx(ctx, tx, out.id, entityAttrsText(attrs));
  if (!wrote) return wrote.error();
  out.wrote = out.wrote || *wrote;

  const std::string url = std::string(kMusicBrainzArtistPage) + mbid;
  auto ext = tx.Exec(ctx,
                     "INSERT OR IGNORE INTO external_ids(id,entity_id,provider,external_id,url) "
                     "VALUES(?,?,?,?,?)",
                     {newID(), out.id, kMusicBrainzArtistProvider, mbid, url});
  if (!ext) return ext.error();
  if (ext->rowsAffected > 0) out.wrote = true;

  const std::string claimStamp = stampNow();
  auto claim = tx.Exec(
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

}  // namespace ap_detail
}  // namespace

base::Result<std::string> ensureMusicMainArtistCreditTx(
    const base::Context& ctx, sql::Tx& tx, const std::vector<MusicMainArtist>& credit) {
  auto ensured = ap_detail::ensureMainArtist(ctx, tx, credit);
  if (!ensured) return ensured.error();
  return std::move(ensured->id);
}

base::Result<std::string> reusableMusicArtistIdentityTx(const base::Context& ctx, sql::Tx& tx,
                                                        std::string_view name,
                                                        std::string_view mbid) {
  const std::string want = ap_detail::lowerTrimmed(mbid);
  if (want.empty()) return std::string();

  // By identifier: the provider and value index serves both spellings of
  // the value (the store keeps values trimmed).
  std::string byId;
  Error err = tx.Query(
      ctx,
      "SELECT x.entity_id,x.external_id FROM external_ids x JOIN entities e ON e.id=x.entity_id "
      "WHERE x.provider IN ('musicbrainz','musicbrainz.artist') AND x.external_id IN (?,?) AND "
      "e.type='music.artist' ORDER BY x.entity_id",
      {want, base::ToUpperSimple(want)}, [&](const sql::Row& row) {
        if (byId.empty() && ap_detail::lowerTrimmed(row.TextView(1)) == want) byId = row.Text(0);
        return Error();
      });
  if (err) return err;
  if (!byId.empty()) return byId;

  // By name: the artists whose canonical name's lookup key may give the
  // same identity key, each checked here.
  const std::string key = musicmeta::IdentityKey(name);
  if (key.empty()) return std::string();
  if (Error e = Catalog::fillEntityLookupKeysTx(ctx, tx, ap_detail::kArtistType)) return e;
  const std::vector<std::string> keys = ap_detail::candidateLookupKeys(name, key);
  sql::Args args{want};
  for (const std::string& k : keys) args.emplace_back(k);
  std::vector<std::string> found;
  err = tx.Query(ctx,
                 "SELECT e.id,e.canonical_name,CASE WHEN json_valid(e.attrs) AND "
                 "json_type(e.attrs,'$.name')='text' THEN json_extract(e.attrs,'$.name') END,"
                 "EXISTS(SELECT 1 FROM external_ids x WHERE x.entity_id=e.id AND x.provider IN "
                 "('musicbrainz','musicbrainz.artist') AND trim(x.external_id)<>'' AND "
                 "lower(trim(x.external_id))<>?1) FROM entities e WHERE e.type='music.artist' AND "
                 "e.lookup_key IN (" +
                     placeholders(static_cast<int>(keys.size())) + ") ORDER BY e.id",
                 args, [&](const sql::Row& row) {
                   if (row.Bool(3)) return Error();
                   std::string display = row.IsNull(2) ? row.Text(1) : row.Text(2);
                   if (display.empty()) display = row.Text(1);
                   if (musicmeta::IdentityKey(display) == key) found.push_back(row.Text(0));
                   return Error();
                 });
  if (err) return err;
  if (found.size() == 1) return found.front();
  return std::string();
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
  attrs["mainArtists"] = ap_detail::mainArtistsJson(credit);
  attrs["musicCreditKey"] = k;
  attrs["name"] = n;
  if (Error err = insertEntityTx(
          ctx, tx, id, ap_detail::kArtistType, canonicalName,
          EntityValues{n, "", std::string(ap_detail::kMusicMode), entityAttrsText(attrs)})) {
    return err;
  }
  return id;
}

// --- small readers ---

std::vector<MusicMainArtist> musicMainArtistsFromAttrs(const base::JsonObject& attrs) {
  auto it = attrs.find("mainArtists");
  if (it == attrs.end() || it->value().is_null()) return {};
  auto parsed = base::ParseJson(base::SerializeJson(it->value()));
  if (!parsed || !parsed->is_array()) return {};
  std::vector<MusicMainArtist> out;
  for (const auto& item : parsed->as_array()) {
    if (!item.is_object()) return {};
    const auto& obj = item.as_object();
    MusicMainArtist a;
    if (base::ReadMember(obj, "mbid", a.mbid) || base::ReadMember(obj, "name", a.name) ||
        base::ReadMember(obj, "creditedName", a.creditedName) ||
        base::ReadMember(obj, "joinPhrase", a.joinPhrase)) {
      return {};
    }
    out.push_back(std::move(a));
  }
  return out;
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
