// The artist lookups of the MusicBrainz index: by identifier, by name (a
// direct name before an alias), whether a credited name belongs to an
// identifier, and how many artists a name may stand for.
#include <optional>
#include <string>

#include "base/text.h"
#include "mbds/lookup_sql.h"
#include "mbds/lookups.h"
#include "mbds/store.h"
#include "textnorm/textnorm.h"

namespace orvane::mbds {

namespace {

namespace sqlite = base::sqlite;

// The one artist row of sql, or none (also for an identifier that is not
// a UUID).
std::optional<Artist> queryArtist(const base::Context& ctx, sqlite::Pool& db, std::string_view sql,
                                  std::string_view arg) {
  std::optional<Artist> found;
  base::Error err = db.QueryRow(ctx, sql, {arg}, [&](const sqlite::Row& row) {
    Artist a;
    a.MBID = canonicalMBID(row.TextView(0));
    if (a.MBID.empty()) return base::Error();
    a.Name = row.Text(1);
    a.SortName = row.Text(2);
    a.Type = row.Text(3);
    a.Area = row.Text(4);
    a.Begin = row.Text(5);
    a.End = row.Text(6);
    a.Genres = splitGenres(row.TextView(7));
    found = std::move(a);
    return base::Error();
  });
  if (err) return std::nullopt;
  return found;
}

bool hasRow(const base::Context& ctx, sqlite::Pool& db, std::string_view sql,
            const sqlite::Args& args) {
  bool found = false;
  base::Error err = db.QueryRow(ctx, sql, args, [&](const sqlite::Row& row) {
    found = row.Int(0) == 1;
    return base::Error();
  });
  return !err && found;
}

}  // namespace

std::optional<Artist> Store::ArtistByMBID(const base::Context& ctx, std::string_view mbid) {
  const std::string id = canonicalMBID(base::TrimSpace(mbid));
  if (id.empty()) return std::nullopt;
  std::optional<Artist> found;
  readIndex([&](sqlite::Pool& db, const LookupQueries& q) {
    found = queryArtist(ctx, db, q.artists.byMBID, id);
  });
  return found;
}

std::optional<Artist> Store::ArtistByName(const base::Context& ctx, std::string_view name) {
  const std::string key = textnorm::Norm(name);
  if (key.empty()) return std::nullopt;
  std::optional<Artist> found;
  readIndex([&](sqlite::Pool& db, const LookupQueries& q) {
    found = queryArtist(ctx, db, q.artists.byName, key);
  });
  return found;
}

ArtistNameMatch Store::ArtistNameMatchesMBID(const base::Context& ctx, std::string_view name,
                                             std::string_view mbid) {
  const std::string id = canonicalMBID(base::TrimSpace(mbid));
  const std::string key = textnorm::Norm(name);
  ArtistNameMatch match;
  if (id.empty() || key.empty()) return match;
  readIndex([&](sqlite::Pool& db, const LookupQueries& q) {
    const std::optional<Artist> artist = queryArtist(ctx, db, q.artists.byMBID, id);
    if (!artist) return;
    match.exists = true;
    match.storedName = artist->Name;
    // An index without the alias table fails the alias question, which
    // counts as no alias.
    match.belongs = textnorm::Norm(artist->Name) == key ||
                    hasRow(ctx, db, lookup_sql::kAliasOfArtist, {key, id}) ||
                    hasRow(ctx, db, lookup_sql::kNameOfArtist, {key, id});
  });
  return match;
}

int64_t Store::ArtistCandidateCount(const base::Context& ctx, std::string_view name,
                                    int64_t limit) {
  if (limit <= 0) limit = 2;
  const std::string key = textnorm::Norm(name);
  if (key.empty()) return 0;
  int64_t count = 0;
  readIndex([&](sqlite::Pool& db, const LookupQueries& q) {
    base::Error err =
        db.QueryRow(ctx, q.artists.candidateCount, {key, limit}, [&](const sqlite::Row& row) {
          count = row.Int(0);
          return base::Error();
        });
    if (err) count = 0;
  });
  return count;
}

}  // namespace orvane::mbds
