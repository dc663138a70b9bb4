// The album listings and setters of the main-artist backfill.
#include "graph/music/main_artist_catalog.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "graph/catalog/catalog.h"
#include "graph/catalog/catalog_writer.h"
#include "graph/catalog/catalog_writes.h"
#include "graph/music/apply_projection.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {
namespace mac_detail {

namespace sql = base::sqlite;
using base::Error;
using musicmeta::MusicMainArtist;

// Unicode white space as SQLite's trim takes it (its default trims blanks
// only).
#define MAC_WS                                                                                 \
  "char(9,10,11,12,13,32,133,160,5760,8192,8193,8194,8195,8196,8197,8198,8199,8200,8201,8202," \
  "8232,8233,8239,8287,12288)"
// The entity's attributes when they are JSON, else NULL.
#define MAC_ATTRS(e) "CASE WHEN json_valid(" e ".attrs) THEN " e ".attrs END"
// An attribute of the entity read as text, trimmed of white space; '' when
// absent.
#define MAC_TEXT(e, member) \
  "trim(COALESCE(CAST(json_extract(" MAC_ATTRS(e) ",'$." member "') AS TEXT),'')," MAC_WS ")"
// An attribute of the entity read as an integer; 0 when absent.
#define MAC_INT(e, member) \
  "COALESCE(CAST(json_extract(" MAC_ATTRS(e) ",'$." member "') AS INTEGER),0)"
// The entity has a named main artist.
#define MAC_NAMED(e) \
  "(json_type(" MAC_ATTRS(e) ",'$.mainArtists')='array' AND EXISTS(SELECT 1 FROM json_each(" \
  MAC_ATTRS(e) ",'$.mainArtists') m WHERE m.type='object' AND "                               \
  "json_type(m.value,'$.name')='text' AND trim(json_extract(m.value,'$.name')," MAC_WS ")<>''))"
// The entity (an id expression) is linked to a live file.
#define MAC_LIVE_LINK(id)                                                                        \
  "EXISTS(SELECT 1 FROM file_entities fe JOIN files f ON f.id=fe.file_id WHERE fe.entity_id=" id \
  " AND f.scan_status NOT IN ('missing','error'))"
// The album entity is active.
#define MAC_ACTIVE(e)                                              \
  "EXISTS(SELECT 1 FROM relationships r WHERE r.from_entity_id=" e \
  ".id AND "                                                       \
  "r.rel_type='music.has_track' AND " MAC_LIVE_LINK("r.to_entity_id") ")"
#define MAC_LIVE_STATUS "('canonical','active','accepted')"
#define MAC_IDENTITY_PROVIDERS "('musicbrainz.release_group','musicbrainz.release')"

// The identifiers of the albums the filter keeps (an expression over the
// album row e): their live identity claims (rank 0) and their external_ids
// rows (rank 1) of the two MusicBrainz providers, by album, provider, rank,
// row id and identifier.
#define MAC_IDENTITY_ROWS(filter)                                                            \
  "WITH albums(id) AS MATERIALIZED (SELECT e.id FROM entities e WHERE e.type='music.album' " \
  "AND " filter                                                                              \
  ") "                                                                                       \
  "SELECT a.id, c.provider, 0, c.id, c.external_id FROM albums a "                           \
  "JOIN identity_claims c ON c.entity_id=a.id "                                              \
  "WHERE c.provider IN " MAC_IDENTITY_PROVIDERS " AND c.status IN " MAC_LIVE_STATUS          \
  " UNION ALL "                                                                              \
  "SELECT a.id, x.provider, 1, x.id, x.external_id FROM albums a "                           \
  "JOIN external_ids x ON x.entity_id=a.id WHERE x.provider IN " MAC_IDENTITY_PROVIDERS      \
  " ORDER BY 1, 2, 3, 4, 5"

constexpr std::string_view kMissingMainArtistsSQL =
    MAC_IDENTITY_ROWS(MAC_ACTIVE("e") " AND NOT " MAC_NAMED("e"));

// The release-date test of the setter and the listing.
#define MAC_NO_RELEASE_DATE(e) MAC_TEXT(e, "releaseDate") "=''"

constexpr std::string_view kMissingReleaseDatesSQL = MAC_IDENTITY_ROWS(MAC_NO_RELEASE_DATE("e"));

// Every album with its active tracks. The album's values are read once per
// album; DISTINCT keeps one row per track when two edges lead to it.
constexpr std::string_view kIdentityCandidatesSQL =
    "WITH albums(id, title, artist, year, missing) AS MATERIALIZED ("
    "SELECT e.id, COALESCE(NULLIF(" MAC_TEXT("e", "title") ",''), e.canonical_name), " MAC_TEXT(
        "e", "artist") ", " MAC_INT("e", "year") ", NOT " MAC_NAMED("e")
    " FROM entities e WHERE e.type='music.album') "
    "SELECT DISTINCT a.id, a.title, a.artist, a.year, a.missing, t.id AS track, "
    "COALESCE(NULLIF(" MAC_TEXT("t", "title") ",''), t.canonical_name) AS ttitle, " MAC_INT(
        "t", "disc") " AS disc, " MAC_INT("t", "trackNo") " AS pos "
    "FROM albums a JOIN relationships r ON r.from_entity_id=a.id AND r.rel_type='music.has_track' "
    "JOIN entities t ON t.id=r.to_entity_id AND t.type='music.track' "
    "WHERE " MAC_LIVE_LINK("t.id") " ORDER BY a.id, disc, pos, ttitle, track";

constexpr std::string_view kMissingCreditsSQL =
    "SELECT e.id, " MAC_TEXT("e", "artist") " AS credit FROM entities e "
    "WHERE e.type='music.album' AND credit<>'' AND NOT " MAC_NAMED("e") " AND " MAC_ACTIVE("e")
    " ORDER BY e.id";

// The attributes of an album that still has no release date; no row
// otherwise.
constexpr std::string_view kAlbumWithoutDateSQL =
    "SELECT e.attrs FROM entities e WHERE e.id=?1 AND e.type='music.album' "
    "AND " MAC_NO_RELEASE_DATE("e");

constexpr std::string_view kAlbumAttrsSQL =
    "SELECT attrs FROM entities WHERE id=?1 AND type='music.album'";

constexpr std::string_view kActiveAlbumSQL =
    "SELECT 1 FROM entities e WHERE e.id=?1 AND e.type='music.album' AND " MAC_ACTIVE("e");

// The album's release-group claims of the two sources the setter weighs:
// by source, live ones first, then by creation time and id.
constexpr std::string_view kAlbumReleaseGroupClaimsSQL =
    "SELECT source, id, external_id, status IN " MAC_LIVE_STATUS
    ", canonical_entity_id IS NOT NULL FROM identity_claims "
    "WHERE entity_id=?1 AND provider='musicbrainz.release_group' "
    "AND source IN ('embedded_tag','local_dataset') "
    "ORDER BY source, (status IN " MAC_LIVE_STATUS ") DESC, created_at, id";

constexpr std::string_view kSupersedeLocalClaimsSQL =
    "UPDATE identity_claims SET status='superseded', canonical_entity_id=NULL, updated_at=?2 "
    "WHERE entity_id=?1 AND provider='musicbrainz.release_group' AND source='local_dataset' "
    "AND (status IN " MAC_LIVE_STATUS " OR canonical_entity_id IS NOT NULL)";

constexpr std::string_view kReactivateLocalClaimSQL =
    "UPDATE identity_claims SET external_id=?2, status='active', confidence=1, "
    "canonical_entity_id=NULL, updated_at=?3 WHERE id=?1";

constexpr std::string_view kInsertLocalClaimSQL =
    "INSERT INTO identity_claims(id,provider,external_id,entity_id,canonical_entity_id,source,"
    "confidence,status,created_at,updated_at) "
    "VALUES(?1,'musicbrainz.release_group',?2,?3,NULL,'local_dataset',1,'active',?4,?4)";

#undef MAC_IDENTITY_ROWS
#undef MAC_IDENTITY_PROVIDERS
#undef MAC_LIVE_STATUS
#undef MAC_ACTIVE
#undef MAC_LIVE_LINK
#undef MAC_NAMED
#undef MAC_INT
#undef MAC_TEXT
#undef MAC_ATTRS
#undef MAC_NO_RELEASE_DATE
#undef MAC_WS

// An outside identifier as compared and stored here: trimmed of white space
// and NUL, lower-cased.
std::string storedIdentity(std::string_view value) {
  return base::ToLowerSimple(Catalog::normalizeExternalIdentity(value));
}

std::string trimmedId(std::string_view id) { return std::string(base::TrimSpace(id)); }

std::string trimmedName(std::string_view name) {
  return std::string(
      base::TrimFunc(name, [](char32_t cp) { return cp == 0 || base::IsSpace(cp); }));
}

// Several reported identifiers folded into one: exact while every non-blank
// report (in stored form) is the same identifier, whatever their order.
struct IdentitySelection {
  std::string value;
  bool conflicted = false;

  void add(std::string_view reported) {
    std::string v = storedIdentity(reported);
    if (v.empty() || conflicted) return;
    if (value.empty()) {
      value = std::move(v);
    } else if (v != value) {
      conflicted = true;
    }
  }
  std::string exact() const { return conflicted ? std::string() : value; }
};

// The albums of query's identity rows with at least one agreed identifier.
base::Result<std::vector<MusicAlbumReleaseGroupClaim>> albumIdentities(const base::Context& ctx,
                                                                       Store& store,
                                                                       std::string_view query) {
  std::vector<MusicAlbumReleaseGroupClaim> out;
  if (!store.HasWriterPool()) return out;
  Error err = readOnLongSnapshot(ctx, store, [&](const base::Context& c, sql::Executor& snap) {
    std::string album;
    IdentitySelection group;
    IdentitySelection release;
    const auto flush = [&] {
      MusicAlbumReleaseGroupClaim claim{album, group.exact(), release.exact()};
      if (!claim.releaseGroupMbid.empty() || !claim.releaseMbid.empty()) {
        out.push_back(std::move(claim));
      }
    };
    Error e = snap.Query(c, query, {}, [&](const sql::Row& row) {
      std::string_view id = row.TextView(0);
      if (id != album) {
        if (!album.empty()) flush();
        album = std::string(id);
        group = {};
        release = {};
      }
      (row.TextView(1) == "musicbrainz.release_group" ? group : release).add(row.TextView(4));
      return Error();
    });
    if (e) return e;
    if (!album.empty()) flush();
    return Error();
  });
  if (err) return err;
  return out;
}

// Stored attribute text as an object; text that is not a JSON object (or
// none) gives an empty one, which the setter's value then replaces.
base::JsonObject attrsObject(const std::optional<std::string>& stored) {
  if (!stored) return {};
  auto parsed = base::ParseJson(*stored);
  if (!parsed || !parsed->is_object()) return {};
  return std::move(parsed->as_object());
}

// One album's cleaned value and the id it is written to.
template <typename Value>
struct AlbumValue {
  std::string id;
  Value value;
};

// Orders cleaned values by album id; the map already is, but trimming may
// move an id.
template <typename Value>
void sortByAlbum(std::vector<AlbumValue<Value>>& values) {
  std::stable_sort(
      values.begin(), values.end(),
      [](const AlbumValue<Value>& a, const AlbumValue<Value>& b) { return a.id < b.id; });
}

// Runs task over [0, count) in tasks of at most kMusicAlbumSetterTask items, in
// order; after each task commits, committed gets its bounds. task must start
// afresh on each run (a batch rollback runs it again); it appends to marks
// the albums it changed.
using AlbumTaskTx = std::function<Error(const base::Context&, sql::Tx&, std::size_t begin,
                                        std::size_t end, std::vector<std::string>& marks)>;
Error runAlbumTasks(const base::Context& ctx, const MusicRepairEnv& env, std::size_t count,
                    const AlbumTaskTx& task, const std::function<void()>& committed) {
  for (std::size_t begin = 0; begin < count; begin += kMusicAlbumSetterTask) {
    const std::size_t end = std::min(count, begin + kMusicAlbumSetterTask);
    std::vector<std::string> marks;
    Error err = runMusicRepairTask(ctx, env, marks, [&](const base::Context& c, sql::Tx& tx) {
      marks.clear();
      return task(c, tx, begin, end, marks);
    });
    if (err) return err;
    committed();
  }
  return Error();
}

// Writes value as the album's attribute member when the row query reads (by
// the album id, ?1) exists: answers whether the row changed.
base::Result<bool> writeAlbumMember(const base::Context& ctx, sql::Tx& tx, std::string_view query,
                                    const std::string& id, std::string_view member,
                                    base::JsonValue value) {
  std::optional<std::optional<std::string>> stored;
  Error err = tx.QueryRow(ctx, query, {std::string_view(id)}, [&](const sql::Row& row) {
    stored = row.OptText(0);
    return Error();
  });
  if (base::Is(err, sql::kErrNoRows)) return false;
  if (err) return err;
  base::JsonObject attrs = attrsObject(*stored);
  attrs[member] = std::move(value);
  return writeEntityAttrsIfChangedTx(ctx, tx, id, storedAttrsText(attrs));
}

// Writes each album's member in tasks; answers the albums changed by the
// committed tasks.
template <typename Value>
EntityChunkWriteRun writeAlbumMembers(const base::Context& ctx, const MusicRepairEnv& env,
                                      std::string_view query, std::string_view member,
                                      const std::vector<AlbumValue<Value>>& values,
                                      const std::function<base::JsonValue(const Value&)>& json) {
  EntityChunkWriteRun run;
  int64_t changed = 0;
  run.err = runAlbumTasks(
      ctx, env, values.size(),
      [&](const base::Context& c, sql::Tx& tx, std::size_t begin, std::size_t end,
          std::vector<std::string>& marks) -> Error {
        changed = 0;
        for (std::size_t i = begin; i < end; ++i) {
          auto wrote = writeAlbumMember(c, tx, query, values[i].id, member, json(values[i].value));
          if (!wrote) return wrote.error();
          if (*wrote) {
            ++changed;
            marks.push_back(values[i].id);
          }
        }
        return Error();
      },
      [&] {
        ++run.chunks;
        run.changed += changed;
      });
  return run;
}

// One album's release-group claims as the setter weighs them.
struct LocalClaimState {
  IdentitySelection embedded;
  int64_t liveMatches = 0;
  int64_t liveOthers = 0;
  std::optional<std::string> firstMatch;  // its claim id
  bool firstMatchHasCanonical = false;
};

base::Result<LocalClaimState> localClaimState(const base::Context& ctx, sql::Tx& tx,
                                              const std::string& albumId, const std::string& mbid) {
  LocalClaimState s;
  Error err = tx.Query(ctx, kAlbumReleaseGroupClaimsSQL, {std::string_view(albumId)},
                       [&](const sql::Row& row) {
                         const bool live = row.Bool(3);
                         if (row.TextView(0) == "embedded_tag") {
                           if (live) s.embedded.add(row.TextView(2));
                           return Error();
                         }
                         const bool matches = storedIdentity(row.TextView(2)) == mbid;
                         if (live) ++(matches ? s.liveMatches : s.liveOthers);
                         if (matches && !s.firstMatch) {
                           s.firstMatch = row.Text(1);
                           s.firstMatchHasCanonical = row.Bool(4);
                         }
                         return Error();
                       });
  if (err) return err;
  return s;
}

enum class ClaimOutcome { kSkipped, kUnchanged, kRejected, kWritten };

// The decision and write for one album inside its task.
base::Result<ClaimOutcome> recordLocalReleaseGroup(const base::Context& ctx, sql::Tx& tx,
                                                   const std::string& albumId,
                                                   const std::string& mbid, const std::string& at) {
  Error err = tx.QueryRow(ctx, kActiveAlbumSQL, {std::string_view(albumId)},
                          [](const sql::Row&) { return Error(); });
  if (base::Is(err, sql::kErrNoRows)) return ClaimOutcome::kSkipped;
  if (err) return err;

  auto state = localClaimState(ctx, tx, albumId, mbid);
  if (!state) return state.error();
  const LocalClaimState& s = *state;
  if (s.embedded.conflicted || (!s.embedded.value.empty() && s.embedded.value != mbid)) {
    return ClaimOutcome::kRejected;
  }
  if (s.liveMatches == 1 && s.liveOthers == 0 && s.firstMatch && !s.firstMatchHasCanonical) {
    return ClaimOutcome::kUnchanged;
  }
  // A different group the dataset asserted earlier is never replaced here.
  if (s.liveOthers > 0) return ClaimOutcome::kRejected;

  auto superseded = tx.Exec(ctx, kSupersedeLocalClaimsSQL, {std::string_view(albumId), at});
  if (!superseded) return superseded.error();
  if (s.firstMatch) {
    auto res = tx.Exec(ctx, kReactivateLocalClaimSQL, {*s.firstMatch, mbid, at});
    if (!res) return res.error();
  } else {
    auto res = tx.Exec(ctx, kInsertLocalClaimSQL, {newID(), mbid, albumId, at});
    if (!res) return res.error();
  }
  return ClaimOutcome::kWritten;
}

}  // namespace mac_detail
}  // namespace

// --- listings ---

base::Result<std::vector<MusicAlbumReleaseGroupClaim>> musicAlbumsMissingMainArtists(
    const base::Context& ctx, Store& store) {
  return mac_detail::albumIdentities(ctx, store, mac_detail::kMissingMainArtistsSQL);
}

base::Result<std::vector<MusicAlbumReleaseGroupClaim>> musicAlbumsMissingReleaseDates(
    const base::Context& ctx, Store& store) {
  return mac_detail::albumIdentities(ctx, store, mac_detail::kMissingReleaseDatesSQL);
}

base::Result<std::vector<MusicAlbumMainArtistCandidate>> musicAlbumIdentityCandidates(
    const base::Context& ctx, Store& store) {
  namespace sql = base::sqlite;
  std::vector<MusicAlbumMainArtistCandidate> out;
  if (!store.HasWriterPool()) return out;
  base::Error err =
      readOnLongSnapshot(ctx, store, [&](const base::Context& c, sql::Executor& snap) {
        return snap.Query(c, mac_detail::kIdentityCandidatesSQL, {}, [&](const sql::Row& row) {
          if (out.empty() || out.back().albumId != row.TextView(0)) {
            out.push_back({.albumId = row.Text(0),
                           .title = std::string(base::TrimSpace(row.TextView(1))),
                           .artistCredit = std::string(base::TrimSpace(row.TextView(2))),
                           .year = row.Int(3),
                           .missingMainArtist = row.Bool(4)});
          }
          out.back().tracks.push_back({.disc = row.Int(7),
                                       .pos = row.Int(8),
                                       .title = std::string(base::TrimSpace(row.TextView(6)))});
          return base::Error();
        });
      });
  if (err) return err;
  return out;
}

base::Result<std::vector<MusicAlbumArtistCredit>> musicAlbumsMissingMainArtistCredits(
    const base::Context& ctx, Store& store) {
  namespace sql = base::sqlite;
  std::vector<MusicAlbumArtistCredit> out;
  if (!store.HasWriterPool()) return out;
  base::Error err =
      readOnLongSnapshot(ctx, store, [&](const base::Context& c, sql::Executor& snap) {
        return snap.Query(c, mac_detail::kMissingCreditsSQL, {}, [&](const sql::Row& row) {
          out.push_back({row.Text(0), std::string(base::TrimSpace(row.TextView(1)))});
          return base::Error();
        });
      });
  if (err) return err;
  return out;
}

// --- setters ---

EntityChunkWriteRun setMusicAlbumReleaseDates(const base::Context& ctx, const MusicRepairEnv& env,
                                              const std::map<std::string, std::string>& dates) {
  using mac_detail::AlbumValue;
  std::vector<AlbumValue<std::string>> values;
  for (const auto& [id, date] : dates) {
    AlbumValue<std::string> v{mac_detail::trimmedId(id), std::string(base::TrimSpace(date))};
    if (!v.id.empty() && !v.value.empty()) values.push_back(std::move(v));
  }
  if (values.empty() || !env.store.HasWriterPool()) return {};
  mac_detail::sortByAlbum(values);
  return mac_detail::writeAlbumMembers<std::string>(
      ctx, env, mac_detail::kAlbumWithoutDateSQL, "releaseDate", values,
      [](const std::string& date) { return base::JsonValue(date); });
}

EntityChunkWriteRun setMusicAlbumMainArtists(
    const base::Context& ctx, const MusicRepairEnv& env,
    const std::map<std::string, std::vector<musicmeta::MusicMainArtist>>& mainArtists) {
  using mac_detail::AlbumValue;
  using musicmeta::MusicMainArtist;
  std::vector<AlbumValue<std::vector<MusicMainArtist>>> values;
  for (const auto& [id, list] : mainArtists) {
    AlbumValue<std::vector<MusicMainArtist>> v{mac_detail::trimmedId(id), {}};
    for (const MusicMainArtist& a : list) {
      MusicMainArtist cleaned{.mbid = mac_detail::storedIdentity(a.mbid),
                              .name = mac_detail::trimmedName(a.name),
                              .creditedName = mac_detail::trimmedName(a.creditedName),
                              .joinPhrase = a.joinPhrase};
      if (!cleaned.name.empty()) v.value.push_back(std::move(cleaned));
    }
    if (!v.id.empty() && !v.value.empty()) values.push_back(std::move(v));
  }
  if (values.empty() || !env.store.HasWriterPool()) return {};
  mac_detail::sortByAlbum(values);
  return mac_detail::writeAlbumMembers<std::vector<MusicMainArtist>>(
      ctx, env, mac_detail::kAlbumAttrsSQL, "mainArtists", values,
      [](const std::vector<MusicMainArtist>& list) { return encodeMusicMainArtists(list); });
}

MusicLocalReleaseGroupIdentityRun setMusicAlbumLocalReleaseGroupIdentities(
    const base::Context& ctx, const MusicRepairEnv& env,
    const std::map<std::string, std::string>& releaseGroups) {
  namespace sql = base::sqlite;
  using mac_detail::AlbumValue;
  using mac_detail::ClaimOutcome;
  std::vector<AlbumValue<std::string>> values;
  for (const auto& [id, mbid] : releaseGroups) {
    AlbumValue<std::string> v{mac_detail::trimmedId(id), mac_detail::storedIdentity(mbid)};
    if (!v.id.empty() && !v.value.empty()) values.push_back(std::move(v));
  }
  MusicLocalReleaseGroupIdentityRun run;
  if (values.empty() || !env.store.HasWriterPool()) return run;
  mac_detail::sortByAlbum(values);
  const std::string at = base::FormatNineTime(now());
  MusicLocalReleaseGroupIdentityWrite task;
  run.err = mac_detail::runAlbumTasks(
      ctx, env, values.size(),
      [&](const base::Context& c, sql::Tx& tx, std::size_t begin, std::size_t end,
          std::vector<std::string>& marks) -> base::Error {
        task = {};
        for (std::size_t i = begin; i < end; ++i) {
          const auto& [albumId, mbid] = values[i];
          auto outcome = mac_detail::recordLocalReleaseGroup(c, tx, albumId, mbid, at);
          if (!outcome) return outcome.error();
          if (*outcome == ClaimOutcome::kWritten) {
            ++task.written;
            marks.push_back(albumId);
          } else if (*outcome == ClaimOutcome::kRejected) {
            ++task.conflicts;
            task.conflictingAlbumIds.push_back(albumId);
          }
        }
        return base::Error();
      },
      [&] {
        run.result.written += task.written;
        run.result.conflicts += task.conflicts;
        for (std::string& id : task.conflictingAlbumIds) {
          run.result.conflictingAlbumIds.push_back(std::move(id));
        }
      });
  return run;
}

}  // namespace orvane::graph
