// The candidate query of the metadata maintenance: which owned entities
// deserve a metadata refresh now. One read-only statement measures what
// each entity of the candidate types misses and when it was last fetched
// and keeps the due ones; they are ranked here so that the most needed work
// comes first and one batch is spread over the media types. Whether an
// entity owns present content is asked only of the entities the ranking
// reaches, in order, a chunk at a time: a batch pays for its own rows, not
// for every entity's content.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "graph/browse/content_predicates.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/enrich/refresh_candidates_sql.h"
#include "graph/queues.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;

namespace {

constexpr base::Duration kDay = std::chrono::hours(24);
constexpr base::Duration kDefaultRefreshAge = 30 * kDay;
constexpr base::Duration kDefaultMissingRetryAge = 7 * kDay;
constexpr int64_t kDefaultCandidateLimit = 250;
constexpr int64_t kMaxCandidateLimit = 5000;

constexpr char kIdentityProviders[] =
    "'imdb', 'tmdb', 'tmdb.tv', 'musicbrainz', 'musicbrainz.artist', "
    "'musicbrainz.release_group', 'musicbrainz.release', 'discogs', 'discogs.artist', "
    "'discogs.release', 'discogs.master', 'deezer.album', 'deezer.artist', 'itunes.album', "
    "'itunes.track', 'theaudiodb.artist', 'igdb', 'openlibrary'";

// One due entity as measured: the candidate, and its fetch time as stored.
struct Measured {
  MetadataRefreshCandidate c;
  bool neverFetched = false;
  std::string fetched{};
};

// The flags as one number, the most needed highest: retry due, missing
// identity, rating, artwork, description.
int need(const MetadataRefreshCandidate& c) {
  return (c.providerRetryDue ? 16 : 0) | (c.missingIdentity ? 8 : 0) | (c.missingRating ? 4 : 0) |
         (c.missingArtwork ? 2 : 0) | (c.missingDescription ? 1 : 0);
}

// The order within one type: the most needed first, then never fetched,
// the oldest fetch (as text) and the id.
bool beforeInType(const Measured& a, const Measured& b) {
  const int na = need(a.c);
  const int nb = need(b.c);
  if (na != nb) return na > nb;
  if (a.neverFetched != b.neverFetched) return a.neverFetched;
  if (a.fetched != b.fetched) return a.fetched < b.fetched;
  return a.c.entityId < b.c.entityId;
}

// Ownership is asked this many entities at a time.
constexpr std::size_t kOwnedChunk = 64;

// The entities of one type in their order, owned ones found a chunk at a
// time; rank is the number of owned ones already taken.
struct TypeStream {
  std::string type;
  std::string ownedSQL;  // the ids of a chunk (?1 to ?kOwnedChunk) that own content
  std::vector<Measured> rows{};
  std::vector<signed char> owned{};  // per row: -1 unknown, 0 no, 1 yes
  std::size_t next = 0;              // the first row not taken or passed over
  int64_t rank = 0;
};

// The statement that keeps the ids of a chunk whose entity owns content,
// for a type that has a test (empty otherwise): artists and albums through
// the closure, the others through their direct predicate.
std::string ownedChunkSQL(std::string_view type) {
  std::string test;
  if (type == "music.artist" || type == "music.album") {
    test = libraryContentRootTest("entities.id");
  } else {
    ContentPredicate pred = directContentPredicate(type);
    if (!pred.found) return "";
    test = std::move(pred.sql);
  }
  std::string ids;
  for (std::size_t i = 1; i <= kOwnedChunk; ++i) ids += (i > 1 ? ", ?" : "?") + std::to_string(i);
  return fmt::format("SELECT entities.id FROM entities WHERE entities.id IN ({}) AND ({})", ids,
                     test);
}

// Moves the stream's next to its first owned row not yet taken, asking
// ownership for the next chunk when it is unknown; false at the end.
base::Result<bool> advanceToOwned(const base::Context& ctx, sql::Executor& tx, TypeStream& s) {
  while (s.next < s.rows.size()) {
    if (s.owned[s.next] == 1) return true;
    if (s.owned[s.next] == 0) {
      ++s.next;
      continue;
    }
    const std::size_t end = std::min(s.rows.size(), s.next + kOwnedChunk);
    sql::Args args;
    args.reserve(kOwnedChunk);
    for (std::size_t i = s.next; i < end; ++i) args.emplace_back(s.rows[i].c.entityId);
    // A short chunk repeats its last id.
    while (args.size() < kOwnedChunk) args.emplace_back(s.rows[end - 1].c.entityId);
    std::unordered_set<std::string> yes;
    if (base::Error err = tx.Query(ctx, s.ownedSQL, args, [&](const sql::Row& r) {
          yes.insert(r.Text(0));
          return base::Error();
        })) {
      return err;
    }
    for (std::size_t i = s.next; i < end; ++i) {
      s.owned[i] = yes.count(s.rows[i].c.entityId) ? 1 : 0;
    }
  }
  return false;
}

// The order of two stream heads: the most needed, then the lower rank
// within its type (the types take turns), never fetched, the oldest fetch,
// the type and the id.
bool headBefore(const TypeStream& a, const TypeStream& b) {
  const Measured& x = a.rows[a.next];
  const Measured& y = b.rows[b.next];
  const int nx = need(x.c);
  const int ny = need(y.c);
  if (nx != ny) return nx > ny;
  if (a.rank != b.rank) return a.rank < b.rank;
  if (x.neverFetched != y.neverFetched) return x.neverFetched;
  if (x.fetched != y.fetched) return x.fetched < y.fetched;
  if (a.type != b.type) return a.type < b.type;
  return x.c.entityId < y.c.entityId;
}

}  // namespace

std::string metadataRefreshCandidatesSQL(int providerCount, int modeCount) {
  // Placeholders are numbered; the providers follow ?5.
  std::string providerArgs;
  for (int i = 0; i < providerCount; ++i) {
    providerArgs += (i ? ", ?" : "?") + std::to_string(6 + i);
  }
  std::string modeArgs;
  for (int i = 0; i < modeCount; ++i) {
    modeArgs += (i ? ", ?" : "?") + std::to_string(6 + providerCount + i);
  }
  // An entity's mode: its mode id, else the part of its type before the dot.
  const std::string modeIn =
      modeCount == 0 ? std::string("0")
                     : fmt::format(
                           "(CASE WHEN trim(o.mode_id) <> '' THEN trim(o.mode_id) "
                           "ELSE substr(o.type, 1, instr(o.type, '.') - 1) END) IN ({})",
                           modeArgs);
  const std::string retry = providerCount == 0
                                ? std::string("0")
                                : fmt::format(
                                      "EXISTS(SELECT 1 FROM enrich_provider_state ps WHERE "
                                      "ps.entity_id = o.id AND ps.provider IN ({}) "
                                      "AND ps.status = 'error' AND ps.next_attempt_at IS NOT NULL "
                                      "AND julianday(ps.next_attempt_at) <= julianday(?3))",
                                      providerArgs);

  // The entities come through their measures' index, whose terms these are
  // word for word (the type list its condition, the two measures its
  // expressions), named because without statistics the planner would take
  // the plain type index and read every row; in its order the later probes
  // by id meet neighbouring keys. The measures are materialised so that each
  // correlated subquery runs once per entity however often the later steps
  // name its column.
  return std::string(
             "WITH typed(id, type, mode_id, short_description, unrated) AS (SELECT id, type, "
             "COALESCE(mode_id, ''), length(trim(COALESCE(description, ''))) <= 50, "
             "(type = 'music.album' AND CAST(COALESCE(CASE WHEN json_valid(attrs) "
             "THEN json_extract(attrs, '$.rating') END, 0) AS REAL) <= 0) "
             "FROM entities INDEXED BY idx_entities_refresh_measures "
             "WHERE type IN ('music.artist', 'music.album', 'movies.movie', "
             "'tv.show', 'tv.season', 'games.game', 'comics.series', 'comics.issue', "
             "'audiobooks.book', 'podcasts.podcast')),\n") +
         "measured AS MATERIALIZED (SELECT o.id, o.type, o.mode_id, "
         "(SELECT ee.fetched_at FROM entity_enrich ee WHERE ee.entity_id = o.id "
         "AND ee.source IN ('registry', 'metadata_refresh') AND ee.fetched_at IS NOT NULL "
         "ORDER BY julianday(ee.fetched_at) DESC LIMIT 1) AS last_attempt, "
         "(SELECT ee.fetched_at FROM entity_enrich ee WHERE ee.entity_id = o.id "
         "AND ee.source IN ('registry', 'metadata_refresh') AND ee.fetched_at IS NOT NULL "
         "AND ee.status IN ('ok', 'partial') "
         "ORDER BY julianday(ee.fetched_at) DESC LIMIT 1) AS last_ok, "
         "NOT EXISTS(SELECT 1 FROM external_ids x WHERE x.entity_id = o.id AND x.provider IN (" +
         kIdentityProviders +
         ")) AS mi, "
         "NOT EXISTS(SELECT 1 FROM artwork a WHERE a.entity_id = o.id AND a.materialized = 1 "
         "AND CASE o.type WHEN 'music.album' THEN a.kind = 'cover' "
         "WHEN 'music.artist' THEN a.kind = 'photo' "
         "ELSE a.kind IN ('poster', 'cover', 'photo', 'thumbnail') END) AS ma, "
         "o.short_description AS md, "
         "(o.unrated AND EXISTS(SELECT 1 FROM external_ids x WHERE x.entity_id = o.id "
         "AND (x.provider IN ('discogs.release', 'discogs.master') OR (x.provider = 'discogs' "
         "AND (lower(x.external_id) LIKE 'release/%' OR lower(x.external_id) LIKE 'releases/%' "
         "OR lower(x.external_id) LIKE 'master/%' OR lower(x.external_id) LIKE "
         "'masters/%'))))) AS mr, " +
         retry + " AS rd FROM typed o WHERE " + modeIn +
         " AND NOT EXISTS(SELECT 1 FROM enrich_queue q WHERE q.entity_id = o.id "
         "AND q.status IN ('pending', 'running')) "
         "AND NOT EXISTS(SELECT 1 FROM metadata_refresh_queue q WHERE q.entity_id = o.id "
         "AND q.status IN ('pending', 'running'))),\n"
         "flagged AS (SELECT id, type, mode_id, mi, ma, md, mr, rd, last_attempt, "
         "COALESCE(last_ok, last_attempt) AS fetched, (mi OR ma OR md OR mr) AS missing "
         "FROM measured)\n"
         "SELECT id, type, mode_id, mi, ma, md, mr, rd, fetched FROM flagged WHERE (rd AND "
         "missing) "
         "OR (missing AND (?4 = 1 OR last_attempt IS NULL "
         "OR julianday(last_attempt) <= julianday(?1))) "
         "OR (?5 = 1 AND NOT missing AND (fetched IS NULL "
         "OR julianday(fetched) <= julianday(?2)))";
}

base::Result<std::vector<MetadataRefreshCandidate>>
EnrichQueues::MetadataRefreshCandidatesForProviders(const base::Context& ctx, base::Time now,
                                                    base::Duration refreshAge,
                                                    base::Duration missingRetryAge, bool ignoreAge,
                                                    bool refreshComplete,
                                                    const std::vector<std::string>& providers,
                                                    const std::vector<std::string>& modes,
                                                    int64_t limit) {
  if (now.IsZero()) now = graph::now();
  if (refreshAge <= base::Duration::zero()) refreshAge = kDefaultRefreshAge;
  if (missingRetryAge <= base::Duration::zero()) missingRetryAge = kDefaultMissingRetryAge;
  if (limit < 1 || limit > kMaxCandidateLimit) limit = kDefaultCandidateLimit;

  std::vector<std::string> lowered;
  lowered.reserve(providers.size());
  for (const auto& p : providers) lowered.push_back(base::ToLowerSimple(base::TrimSpace(p)));
  const std::vector<std::string> cleaned = uniqueNonEmptyStrings(lowered);
  std::vector<std::string> trimmedModes;
  trimmedModes.reserve(modes.size());
  for (const auto& m : modes) trimmedModes.emplace_back(base::TrimSpace(m));
  const std::vector<std::string> modeIds = uniqueNonEmptyStrings(trimmedModes);
  if (modeIds.empty()) return std::vector<MetadataRefreshCandidate>{};

  sql::Args args{now.Add(-missingRetryAge).FormatRFC3339Nano(),
                 now.Add(-refreshAge).FormatRFC3339Nano(), now.UTC().FormatRFC3339Nano(),
                 int64_t{ignoreAge ? 1 : 0}, int64_t{refreshComplete ? 1 : 0}};
  args.insert(args.end(), cleaned.begin(), cleaned.end());
  args.insert(args.end(), modeIds.begin(), modeIds.end());

  auto wrap = [](const base::Error& err) {
    return base::wrapf(err, "metadata refresh candidates: {}", err.message());
  };
  // One snapshot for the measures and the ownership tests.
  auto tx = store_.readDB().Begin(ctx);
  if (!tx) return wrap(tx.error());
  std::vector<TypeStream> streams;
  base::Error err = tx->Query(
      ctx,
      metadataRefreshCandidatesSQL(static_cast<int>(cleaned.size()),
                                   static_cast<int>(modeIds.size())),
      args, [&](const sql::Row& r) {
        Measured m;
        m.c.entityId = r.Text(0);
        m.c.entityType = r.Text(1);
        m.c.modeId = r.Text(2);
        m.c.missingIdentity = r.Int(3) != 0;
        m.c.missingArtwork = r.Int(4) != 0;
        m.c.missingDescription = r.Int(5) != 0;
        m.c.missingRating = r.Int(6) != 0;
        m.c.providerRetryDue = r.Int(7) != 0;
        m.neverFetched = r.IsNull(8);
        if (!m.neverFetched) {
          m.fetched = r.Text(8);
          if (auto t = base::ParseRFC3339(m.fetched)) m.c.lastFetchedAt = *t;
        }
        auto it = std::find_if(streams.begin(), streams.end(),
                               [&](const TypeStream& s) { return s.type == m.c.entityType; });
        if (it == streams.end()) {
          streams.push_back(
              TypeStream{.type = m.c.entityType, .ownedSQL = ownedChunkSQL(m.c.entityType)});
          it = std::prev(streams.end());
        }
        it->rows.push_back(std::move(m));
        return base::Error();
      });
  if (err) return wrap(err);
  std::erase_if(streams, [](const TypeStream& s) { return s.ownedSQL.empty(); });
  for (TypeStream& s : streams) {
    std::sort(s.rows.begin(), s.rows.end(), beforeInType);
    s.owned.assign(s.rows.size(), -1);
  }

  std::vector<MetadataRefreshCandidate> out;
  out.reserve(static_cast<std::size_t>(limit));
  std::vector<TypeStream*> live;
  for (TypeStream& s : streams) {
    auto has = advanceToOwned(ctx, *tx, s);
    if (!has) return wrap(has.error());
    if (*has) live.push_back(&s);
  }
  while (!live.empty() && static_cast<int64_t>(out.size()) < limit) {
    auto best = std::min_element(
        live.begin(), live.end(),
        [](const TypeStream* a, const TypeStream* b) { return headBefore(*a, *b); });
    TypeStream& s = **best;
    out.push_back(std::move(s.rows[s.next].c));
    ++s.next;
    ++s.rank;
    auto has = advanceToOwned(ctx, *tx, s);
    if (!has) return wrap(has.error());
    if (!*has) live.erase(best);
  }
  (void)tx->Rollback();
  return out;
}

}  // namespace orvane::graph
