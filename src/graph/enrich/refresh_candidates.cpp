// The candidate query of the metadata maintenance: which owned entities
// deserve a metadata refresh now. One read-only statement builds the owned
// set, measures what each entity misses and when it was last fetched, keeps
// the due ones and ranks them so that the most needed work comes first and
// one batch is spread over the media types.
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "graph/browse/content_predicates.h"
#include "graph/enrich/enrich_queues.h"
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

// The types owned through their direct content predicate, in this order
// after the artists and albums (owned through the track closure).
constexpr std::string_view kDirectTypes[] = {"movies.movie",    "tv.show",         "tv.season",
                                             "games.game",      "comics.series",   "comics.issue",
                                             "audiobooks.book", "podcasts.podcast"};

constexpr char kIdentityProviders[] =
    "'imdb', 'tmdb', 'tmdb.tv', 'musicbrainz', 'musicbrainz.artist', "
    "'musicbrainz.release_group', 'musicbrainz.release', 'discogs', 'discogs.artist', "
    "'discogs.release', 'discogs.master', 'deezer.album', 'deezer.artist', 'itunes.album', "
    "'itunes.track', 'theaudiodb.artist', 'igdb', 'openlibrary'";

// The statement, built for the numbers of providers and modes.
// Placeholders: ?1 missing cutoff, ?2 stale cutoff, ?3 now (UTC), ?4
// ignore-age, ?5 refresh-complete, ?6 limit, then the providers, then the
// modes.
std::string candidatesSQL(int providerCount, int modeCount) {
  std::string owned = libraryContentRootsCTE(
      "SELECT id FROM entities WHERE type IN ('music.artist', 'music.album')");
  std::string ownedSelect =
      "SELECT e.id, e.type, COALESCE(e.mode_id, '') FROM content_entities c "
      "JOIN entities e ON e.id = c.id WHERE e.type IN ('music.artist', 'music.album')";
  for (std::string_view type : kDirectTypes) {
    ContentPredicate pred = directContentPredicate(type);
    if (!pred.found) continue;
    ownedSelect += fmt::format(
        " UNION ALL SELECT entities.id, entities.type, COALESCE(entities.mode_id, '') "
        "FROM entities WHERE entities.type = '{}' AND ({})",
        type, pred.sql);
  }
  // Placeholders are numbered; the providers follow ?6.
  std::string providerArgs;
  for (int i = 0; i < providerCount; ++i) {
    providerArgs += (i ? ", ?" : "?") + std::to_string(7 + i);
  }
  std::string modeArgs;
  for (int i = 0; i < modeCount; ++i) {
    modeArgs += (i ? ", ?" : "?") + std::to_string(7 + providerCount + i);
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

  return owned + ",\nowned(id, type, mode_id) AS (" + ownedSelect +
         "),\n"
         "measured AS (SELECT o.id, o.type, o.mode_id, "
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
         "(SELECT length(trim(COALESCE(e.description, ''))) <= 50 FROM entities e "
         "WHERE e.id = o.id) AS md, "
         "(o.type = 'music.album' AND (SELECT CAST(COALESCE(CASE WHEN json_valid(e.attrs) "
         "THEN json_extract(e.attrs, '$.rating') END, 0) AS REAL) <= 0 FROM entities e "
         "WHERE e.id = o.id) AND EXISTS(SELECT 1 FROM external_ids x WHERE x.entity_id = o.id "
         "AND (x.provider IN ('discogs.release', 'discogs.master') OR (x.provider = 'discogs' "
         "AND (lower(x.external_id) LIKE 'release/%' OR lower(x.external_id) LIKE 'releases/%' "
         "OR lower(x.external_id) LIKE 'master/%' OR lower(x.external_id) LIKE "
         "'masters/%'))))) AS mr, " +
         retry + " AS rd FROM owned o WHERE " + modeIn +
         " AND NOT EXISTS(SELECT 1 FROM enrich_queue q WHERE q.entity_id = o.id "
         "AND q.status IN ('pending', 'running')) "
         "AND NOT EXISTS(SELECT 1 FROM metadata_refresh_queue q WHERE q.entity_id = o.id "
         "AND q.status IN ('pending', 'running'))),\n"
         "flagged AS (SELECT id, type, mode_id, mi, ma, md, mr, rd, last_attempt, "
         "COALESCE(last_ok, last_attempt) AS fetched, (mi OR ma OR md OR mr) AS missing "
         "FROM measured),\n"
         "kept AS (SELECT * FROM flagged WHERE (rd AND missing) "
         "OR (missing AND (?4 = 1 OR last_attempt IS NULL "
         "OR julianday(last_attempt) <= julianday(?1))) "
         "OR (?5 = 1 AND NOT missing AND (fetched IS NULL "
         "OR julianday(fetched) <= julianday(?2)))),\n"
         "ranked AS (SELECT *, ROW_NUMBER() OVER (PARTITION BY type ORDER BY rd DESC, mi DESC, "
         "mr DESC, ma DESC, md DESC, (fetched IS NULL) DESC, fetched ASC, id ASC) AS type_rank "
         "FROM kept)\n"
         "SELECT id, type, mode_id, mi, ma, md, mr, rd, COALESCE(fetched, '') FROM ranked "
         "ORDER BY rd DESC, mi DESC, mr DESC, ma DESC, md DESC, type_rank ASC, "
         "(fetched IS NULL) DESC, fetched ASC, type ASC, id ASC LIMIT ?6";
}

}  // namespace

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
                 now.Add(-refreshAge).FormatRFC3339Nano(),
                 now.UTC().FormatRFC3339Nano(),
                 int64_t{ignoreAge ? 1 : 0},
                 int64_t{refreshComplete ? 1 : 0},
                 limit};
  args.insert(args.end(), cleaned.begin(), cleaned.end());
  args.insert(args.end(), modeIds.begin(), modeIds.end());

  std::vector<MetadataRefreshCandidate> out;
  out.reserve(static_cast<std::size_t>(limit));
  base::Error err = store_.readDB().Query(
      ctx, candidatesSQL(static_cast<int>(cleaned.size()), static_cast<int>(modeIds.size())), args,
      [&](const sql::Row& r) {
        MetadataRefreshCandidate c;
        c.entityId = r.Text(0);
        c.entityType = r.Text(1);
        c.modeId = r.Text(2);
        c.missingIdentity = r.Int(3) != 0;
        c.missingArtwork = r.Int(4) != 0;
        c.missingDescription = r.Int(5) != 0;
        c.missingRating = r.Int(6) != 0;
        c.providerRetryDue = r.Int(7) != 0;
        const std::string fetched = r.Text(8);
        if (!fetched.empty()) {
          if (auto t = base::ParseRFC3339(fetched)) c.lastFetchedAt = *t;
        }
        out.push_back(std::move(c));
        return base::Error();
      });
  if (err) {
    return base::wrapf(err, "metadata refresh candidates: {}", err.message());
  }
  return out;
}

}  // namespace orvane::graph
