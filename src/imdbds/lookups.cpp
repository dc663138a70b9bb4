// The read side of the IMDb index: a title by identifier, the one film or
// series a local title and year name, a title's credits, and an episode by
// its numbers or by its title. Every lookup runs under the store's read
// lock (RefIndex::Read) from its first query to its last row; the SQL texts
// are fixed, so each connection prepares them once and keeps them.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/sqlite.h"
#include "base/text.h"
#include "dumpingest/refstore.h"
#include "imdbds/lookups.h"
#include "imdbds/store.h"
#include "textnorm/textnorm.h"

namespace orvane::imdbds {

namespace {

namespace sqlite = base::sqlite;

// The kinds a film or a series search accepts, in order.
const std::vector<std::string>& filmKinds() {
  static const std::vector<std::string> kinds = {"movie", "tvMovie", "short", "video", "tvSpecial"};
  return kinds;
}
const std::vector<std::string>& seriesKinds() {
  static const std::vector<std::string> kinds = {"tvSeries", "tvMiniSeries", "tvShort"};
  return kinds;
}

// One "?" per value, joined with ",".
std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// The title columns every title query selects, in the order readTitle reads.
constexpr std::string_view kTitleColumns =
    "t.tconst, t.type, t.title, t.year, t.genres, COALESCE(r.rating, 0), COALESCE(r.votes, 0)";

// The titles whose key or non-empty original-title key is the key, of the
// given kinds, most voted first. Arguments: key, kinds, key, kinds.
std::string titleMatchSQL(size_t kinds) {
  const std::string in = placeholders(kinds);
  return "SELECT " + std::string(kTitleColumns) +
         " FROM (SELECT tconst FROM titles WHERE norm = ? AND type IN (" + in +
         ") UNION SELECT tconst FROM titles WHERE norm_orig <> '' AND norm_orig = ? AND type IN (" +
         in +
         ")) m JOIN titles t ON t.tconst = m.tconst LEFT JOIN ratings r ON r.tconst = t.tconst"
         " ORDER BY COALESCE(r.votes, 0) DESC, t.tconst LIMIT 50";
}

// The titles of the given kinds that carry the key as an alternative title,
// most voted first. Arguments: key, kinds.
std::string akaMatchSQL(size_t kinds) {
  return "SELECT " + std::string(kTitleColumns) +
         " FROM akas a JOIN titles t ON t.tconst = a.tconst"
         " LEFT JOIN ratings r ON r.tconst = t.tconst WHERE a.norm = ? AND t.type IN (" +
         placeholders(kinds) + ") ORDER BY COALESCE(r.votes, 0) DESC, t.tconst LIMIT 50";
}

struct MatchQueries {
  const std::vector<std::string>* kinds;
  std::string titles;
  std::string akas;
  bool uniqueAkas;  // films: an alias must name one title only
};

const MatchQueries& matchQueries(bool film) {
  static const MatchQueries films{&filmKinds(), titleMatchSQL(filmKinds().size()),
                                  akaMatchSQL(filmKinds().size()), true};
  static const MatchQueries series{&seriesKinds(), titleMatchSQL(seriesKinds().size()),
                                   akaMatchSQL(seriesKinds().size()), false};
  return film ? films : series;
}

// The title query by identifier. Argument: identifier.
const std::string& titleByTconstSQL() {
  static const std::string sql = "SELECT " + std::string(kTitleColumns) +
                                 " FROM titles t LEFT JOIN ratings r ON r.tconst = t.tconst"
                                 " WHERE t.tconst = ?";
  return sql;
}

// The episode of a series by its numbers. Arguments: parent, season, episode.
const std::string& episodeSQL() {
  static const std::string sql = "SELECT " + std::string(kTitleColumns) +
                                 " FROM episodes e JOIN titles t ON t.tconst = e.tconst"
                                 " LEFT JOIN ratings r ON r.tconst = t.tconst"
                                 " WHERE e.parent = ? AND e.season = ? AND e.ep = ? LIMIT 1";
  return sql;
}

// The episodes of a season whose primary, original or alternative title has
// the key; two at most, which is enough to see that the title is shared.
// Arguments: parent, season, key, key, parent, season, key.
const std::string& episodeByTitleSQL() {
  static const std::string sql =
      "SELECT " + std::string(kTitleColumns) +
      " FROM (SELECT e.tconst FROM episodes e JOIN titles n ON n.tconst = e.tconst"
      " WHERE e.parent = ? AND e.season = ?"
      " AND (n.norm = ? OR (n.norm_orig <> '' AND n.norm_orig = ?))"
      " UNION SELECT e.tconst FROM episodes e JOIN akas a ON a.tconst = e.tconst"
      " WHERE e.parent = ? AND e.season = ? AND a.norm = ?) m"
      " JOIN titles t ON t.tconst = m.tconst LEFT JOIN ratings r ON r.tconst = t.tconst"
      " ORDER BY t.tconst LIMIT 2";
  return sql;
}

// A title's credits with their people, in billing order. Arguments:
// identifier, limit.
constexpr std::string_view kCreditsSQL =
    "SELECT p.nconst, COALESCE(n.name, ''), p.category, p.ordering, p.characters,"
    " COALESCE(n.birth, 0), COALESCE(n.death, 0)"
    " FROM principals p LEFT JOIN people n ON n.nconst = p.nconst"
    " WHERE p.tconst = ? ORDER BY p.ordering LIMIT ?";

Title readTitle(const sqlite::Row& row) {
  Title t;
  t.Tconst = row.Text(0);
  t.Type = row.Text(1);
  t.TitleText = row.Text(2);
  t.Year = row.Int(3);
  t.Genres = splitGenres(row.TextView(4));
  t.Rating = row.Double(5);
  t.Votes = row.Int(6);
  return t;
}

// How well a candidate fits the year asked for; 0 when it does not count.
// With a year only that exact year counts (95 plus the vote class);
// without one only titles of 1,000 votes or more (70 plus the class).
int titleCandidateScore(int64_t votes, int64_t year, int64_t wantYear) {
  int voteClass = 0;
  if (votes >= 100000) {
    voteClass = 5;
  } else if (votes >= 10000) {
    voteClass = 4;
  } else if (votes >= 1000) {
    voteClass = 3;
  } else if (votes >= 100) {
    voteClass = 2;
  }
  if (wantYear > 0) return year == wantYear ? 95 + voteClass : 0;
  return voteClass >= 3 ? 70 + voteClass : 0;
}

// The best-scoring candidate of the rows; none when nothing counts or two
// different titles share the best score.
std::optional<Title> scoreTitleRows(const std::vector<Title>& rows, int64_t year) {
  std::optional<Title> best;
  int bestScore = 0;
  bool tied = false;
  for (const Title& t : rows) {
    const int score = titleCandidateScore(t.Votes, t.Year, year);
    if (score == 0) continue;
    if (score > bestScore) {
      best = t;
      bestScore = score;
      tied = false;
    } else if (score == bestScore && t.Tconst != best->Tconst) {
      tied = true;
    }
  }
  if (tied) return std::nullopt;
  return best;
}

// The one counting candidate of the rows; none when a second, different
// title counts too or none counts.
std::optional<Title> scoreUniqueTitleRows(const std::vector<Title>& rows, int64_t year) {
  std::optional<Title> best;
  int bestScore = 0;
  for (const Title& t : rows) {
    const int score = titleCandidateScore(t.Votes, t.Year, year);
    if (score == 0) continue;
    if (best && t.Tconst != best->Tconst) return std::nullopt;
    if (score > bestScore) {
      best = t;
      bestScore = score;
    }
  }
  return best;
}

// The rows of a title query, or none when it fails.
std::optional<std::vector<Title>> queryTitles(const base::Context& ctx, sqlite::Pool& db,
                                              std::string_view sql, const sqlite::Args& args) {
  std::vector<Title> rows;
  base::Error err = db.Query(ctx, sql, args, [&](const sqlite::Row& row) {
    rows.push_back(readTitle(row));
    return base::Error();
  });
  if (err) return std::nullopt;
  return rows;
}

sqlite::Args kindArgs(std::string_view key, const std::vector<std::string>& kinds) {
  sqlite::Args args;
  args.reserve(kinds.size() + 1);
  args.emplace_back(key);
  for (const std::string& k : kinds) args.emplace_back(k);
  return args;
}

}  // namespace

std::vector<LookupQueryText> LookupQueryTexts() {
  const MatchQueries& films = matchQueries(true);
  const MatchQueries& series = matchQueries(false);
  const size_t nf = films.kinds->size();
  const size_t ns = series.kinds->size();
  return {
      {"titleByTconst", titleByTconstSQL(), 1},   {"matchMovie", films.titles, 2 + 2 * nf},
      {"matchSeries", series.titles, 2 + 2 * ns}, {"akasMovie", films.akas, 1 + nf},
      {"akasSeries", series.akas, 1 + ns},        {"episode", episodeSQL(), 3},
      {"episodeByTitle", episodeByTitleSQL(), 7}, {"credits", std::string(kCreditsSQL), 2},
  };
}

std::string Norm(std::string_view text) { return textnorm::Norm(text); }

std::vector<std::string> splitGenres(std::string_view stored) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  size_t start = 0;
  while (start <= stored.size()) {
    size_t comma = stored.find(',', start);
    if (comma == std::string_view::npos) comma = stored.size();
    std::string_view part = base::TrimSpace(stored.substr(start, comma - start));
    if (!part.empty() && part != "\\N" && seen.insert(part).second) out.emplace_back(part);
    start = comma + 1;
  }
  return out;
}

bool validTconst(std::string_view tconst) {
  std::string_view id = base::TrimSpace(tconst);
  if (id.size() < 8 || id.size() > 11 || id.substr(0, 2) != "tt") return false;
  for (char c : id.substr(2)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<Title> Store::TitleByTconst(const base::Context& ctx, std::string_view tconst) {
  std::string_view id = base::TrimSpace(tconst);
  if (!validTconst(id)) return std::nullopt;
  std::optional<Title> found;
  index_.Read([&](sqlite::Pool& db) {
    base::Error err = db.QueryRow(ctx, titleByTconstSQL(), {id}, [&](const sqlite::Row& row) {
      found = readTitle(row);
      return base::Error();
    });
    if (err) found.reset();
  });
  return found;
}

namespace {

// The one title of the kinds that the key (in one of its variants) names
// for the year: first by primary and original title, then by alias. The
// caller holds the read lock.
std::optional<Title> matchLocked(const base::Context& ctx, sqlite::Pool& db, std::string_view key,
                                 int64_t year, bool film) {
  const MatchQueries& q = matchQueries(film);
  const std::vector<std::string> variants = dumpingest::titleNormVariants(key);
  for (const std::string& v : variants) {
    sqlite::Args args = kindArgs(v, *q.kinds);
    sqlite::Args again = kindArgs(v, *q.kinds);
    args.insert(args.end(), std::make_move_iterator(again.begin()),
                std::make_move_iterator(again.end()));
    auto rows = queryTitles(ctx, db, q.titles, args);
    if (!rows) continue;
    if (auto best = scoreTitleRows(*rows, year)) return best;
  }
  for (const std::string& v : variants) {
    auto rows = queryTitles(ctx, db, q.akas, kindArgs(v, *q.kinds));
    if (!rows) continue;
    auto best = q.uniqueAkas ? scoreUniqueTitleRows(*rows, year) : scoreTitleRows(*rows, year);
    if (best) return best;
  }
  return std::nullopt;
}

// The one film or series a title and year name, under the read lock for
// the whole search.
std::optional<Title> match(const base::Context& ctx, dumpingest::RefIndex& index,
                           std::string_view title, int64_t year, bool film) {
  std::optional<Title> found;
  index.Read([&](sqlite::Pool& db) {
    const std::string key = Norm(title);
    if (key.empty()) return;
    found = matchLocked(ctx, db, key, year, film);
  });
  return found;
}

}  // namespace

std::optional<Title> Store::MatchMovie(const base::Context& ctx, std::string_view title,
                                       int64_t year) {
  return match(ctx, index_, title, year, true);
}

std::optional<Title> Store::MatchSeries(const base::Context& ctx, std::string_view title,
                                        int64_t year) {
  return match(ctx, index_, title, year, false);
}

std::vector<Credit> Store::Credits(const base::Context& ctx, std::string_view tconst,
                                   int64_t limit) {
  std::vector<Credit> out;
  if (tconst.empty()) return out;
  if (limit < 1) limit = 24;
  index_.Read([&](sqlite::Pool& db) {
    base::Error err = db.Query(ctx, kCreditsSQL, {tconst, limit}, [&](const sqlite::Row& row) {
      Credit c;
      c.Nconst = row.Text(0);
      c.Name = row.Text(1);
      if (c.Name.empty()) return base::Error();  // the person has no row
      c.Category = row.Text(2);
      c.Ordering = row.Int(3);
      c.Characters = row.Text(4);
      c.BirthYear = row.Int(5);
      c.DeathYear = row.Int(6);
      out.push_back(std::move(c));
      return base::Error();
    });
    if (err) out.clear();
  });
  return out;
}

std::optional<Title> Store::Episode(const base::Context& ctx, std::string_view parent,
                                    int64_t season, int64_t episode) {
  if (parent.empty() || season < 0 || episode < 1) return std::nullopt;
  std::optional<Title> found;
  index_.Read([&](sqlite::Pool& db) {
    base::Error err =
        db.QueryRow(ctx, episodeSQL(), {parent, season, episode}, [&](const sqlite::Row& row) {
          found = readTitle(row);
          return base::Error();
        });
    if (err) found.reset();
  });
  return found;
}

std::optional<Title> Store::EpisodeByTitle(const base::Context& ctx, std::string_view parent,
                                           int64_t season, std::string_view title) {
  const std::string key = Norm(title);
  std::string_view id = base::TrimSpace(parent);
  if (!validTconst(id) || season < 0 || key.empty()) return std::nullopt;
  std::optional<Title> found;
  index_.Read([&](sqlite::Pool& db) {
    auto rows = queryTitles(ctx, db, episodeByTitleSQL(), {id, season, key, key, id, season, key});
    if (rows && rows->size() == 1) found = std::move(rows->front());
  });
  return found;
}

}  // namespace orvane::imdbds
