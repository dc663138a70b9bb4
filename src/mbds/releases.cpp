// The release-side lookups of the MusicBrainz index: the release group of
// an album by title and artist (through a release, then through a release
// group) or by its tracks alone, an album's credit from its tracks, and
// the readers of release groups, an artist's release groups and a
// release's tracks. Every operation holds the read lock from its first
// query to its last (Store::readIndex); the matchers collect a query's
// rows before they run the next one.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "dumpingest/refstore.h"
#include "mbds/lookup_sql.h"
#include "mbds/lookups.h"
#include "mbds/store.h"
#include "textnorm/textnorm.h"

namespace orvane::mbds {

namespace {

namespace sqlite = base::sqlite;

// A release of a title key with what the scoring reads; the rest of its
// row is read only for the chosen one (releaseOf).
struct Candidate {
  std::string storedMBID;  // as stored, to read the row by
  std::string MBID;        // lower-cased
  std::string RGMBID;      // lower-cased; empty when none or not a UUID
  std::string artistNorm;
  int64_t Year = 0;
  int64_t TrackCount = 0;
};

int64_t distance(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

// The stored credits; none when the text is not a JSON array of credits.
// An artist identifier that is not a UUID is dropped, the name kept.
std::vector<ArtistCredit> decodeCredits(std::string_view text) {
  std::vector<ArtistCredit> out;
  // The stored form of no credits, common in a listing, needs no parser.
  if (text == "[]") return out;
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_array()) return out;
  for (const base::JsonValue& v : parsed->get_array()) {
    ArtistCredit c;
    if (base::Error err = ReadJSON(v, c)) return {};
    if (!c.MBID.empty()) c.MBID = canonicalMBID(base::TrimSpace(c.MBID));
    out.push_back(std::move(c));
  }
  return out;
}

// A release from columns mbid, rg_mbid, title, artist, year, country,
// track_count, label, catno starting at column at; none when its
// identifier is not a UUID. A release-group identifier that is not one
// reads as none.
std::optional<Release> readRelease(const sqlite::Row& row, int at) {
  Release r;
  r.MBID = canonicalMBID(row.TextView(at));
  if (r.MBID.empty()) return std::nullopt;
  r.RGMBID = canonicalMBID(row.TextView(at + 1));
  r.Title = row.Text(at + 2);
  r.Artist = row.Text(at + 3);
  r.Year = row.Int(at + 4);
  r.Country = row.Text(at + 5);
  r.TrackCount = row.Int(at + 6);
  r.Label = row.Text(at + 7);
  r.CatNo = row.Text(at + 8);
  return r;
}

// A group from mbid, title, artist, first_year, date, primary_type,
// genres, credits, read into g; false, with g as it was, when its
// identifier is not a UUID.
bool readGroupInto(const sqlite::Row& row, ReleaseGroup& g) {
  std::string mbid = canonicalMBID(row.TextView(0));
  if (mbid.empty()) return false;
  g.MBID = std::move(mbid);
  g.Title = row.Text(1);
  g.Artist = row.Text(2);
  g.FirstYear = row.Int(3);
  g.FirstReleaseDate = row.Text(4);
  g.PrimaryType = row.Text(5);
  g.Genres = splitGenres(row.TextView(6));
  g.ArtistCredits = decodeCredits(row.TextView(7));
  return true;
}

std::optional<ReleaseGroup> readGroup(const sqlite::Row& row) {
  ReleaseGroup g;
  if (!readGroupInto(row, g)) return std::nullopt;
  return g;
}

// The candidates of a title key, those whose identifier is not a UUID
// left out, and with an artist key those whose artist scores nothing
// against it (which the artist matcher skips first); none when the query
// fails.
std::optional<std::vector<Candidate>> readCandidates(const base::Context& ctx, sqlite::Pool& db,
                                                     std::string_view titleKey,
                                                     std::string_view artistKey = {}) {
  std::vector<Candidate> out;
  base::Error err =
      db.Query(ctx, lookup_sql::kMatchReleases, {titleKey}, [&](const sqlite::Row& row) {
        // The cheap test first: most candidates of a common title are
        // another artist's.
        if (!artistKey.empty() && artistScore(artistKey, row.TextView(2)) == 0) {
          return base::Error();
        }
        Candidate c;
        c.MBID = canonicalMBID(row.TextView(0));
        if (c.MBID.empty()) return base::Error();
        c.storedMBID = row.Text(0);
        c.RGMBID = canonicalMBID(row.TextView(1));
        c.artistNorm = row.Text(2);
        c.Year = row.Int(3);
        c.TrackCount = row.Int(4);
        out.push_back(std::move(c));
        return base::Error();
      });
  if (err) return std::nullopt;
  return out;
}

// The release of a chosen candidate; none when it cannot be read.
std::optional<Release> releaseOf(const base::Context& ctx, sqlite::Pool& db, const Candidate& c) {
  std::optional<Release> found;
  base::Error err =
      db.QueryRow(ctx, lookup_sql::kReleaseByMBID, {c.storedMBID}, [&](const sqlite::Row& row) {
        found = readRelease(row, 0);
        return base::Error();
      });
  if (err) return std::nullopt;
  return found;
}

// The tracks of sql for a release; none when the query fails.
std::optional<std::vector<Track>> readTracks(const base::Context& ctx, sqlite::Pool& db,
                                             std::string_view sql, std::string_view releaseMBID) {
  std::vector<Track> out;
  base::Error err = db.Query(ctx, sql, {releaseMBID}, [&](const sqlite::Row& row) {
    Track t;
    t.ReleaseMBID = canonicalMBID(row.TextView(0));
    t.Disc = row.Int(1);
    t.Pos = row.Int(2);
    t.Title = row.Text(3);
    t.LengthMs = row.Int(4);
    t.RecordingMBID = canonicalMBID(row.TextView(5));
    out.push_back(std::move(t));
    return base::Error();
  });
  if (err) return std::nullopt;
  return out;
}

// The group of an identifier: false when the query failed; found empty
// when there is no such group.
bool queryGroup(const base::Context& ctx, sqlite::Pool& db, const LookupQueries& q,
                std::string_view mbid, std::optional<ReleaseGroup>& found) {
  found.reset();
  base::Error err =
      db.QueryRow(ctx, q.releaseGroups.releaseGroupByMBID, {mbid}, [&](const sqlite::Row& row) {
        found = readGroup(row);
        return base::Error();
      });
  return !err || err.Is(sqlite::kErrNoRows);
}

std::optional<ReleaseGroup> groupByMBID(const base::Context& ctx, sqlite::Pool& db,
                                        const LookupQueries& q, std::string_view mbid) {
  std::optional<ReleaseGroup> found;
  (void)queryGroup(ctx, db, q, mbid, found);
  return found;
}

// The points of a year (or track count) against the stored one: exact and
// offByOne; none when further apart; 0 when either is not given.
std::optional<int> closeness(int64_t want, int64_t have, int exact, int offByOne) {
  if (want <= 0 || have <= 0) return 0;
  const int64_t d = distance(want, have);
  if (d == 0) return exact;
  if (d == 1) return offByOne;
  return std::nullopt;
}

// The best of scored candidates: the first of the highest score, unless a
// candidate of another key scored as much.
template <typename T>
class BestOf {
 public:
  void Offer(const T& value, std::string_view key, int score) {
    if (!best_ || score > score_) {
      best_ = value;
      key_ = std::string(key);
      score_ = score;
      ambiguous_ = false;
    } else if (score == score_ && key != key_) {
      ambiguous_ = true;
    }
  }
  std::optional<T> Take() { return ambiguous_ ? std::nullopt : std::move(best_); }

 private:
  std::optional<T> best_;
  std::string key_;
  int score_ = 0;
  bool ambiguous_ = false;
};

// The release of a title variant that fits the artist, year and track
// count (and, with reliable hints, the track positions) best.
std::optional<Release> matchReleaseLocked(const base::Context& ctx, sqlite::Pool& db,
                                          std::string_view titleKey, std::string_view artistKey,
                                          int64_t year, int64_t trackCount,
                                          const std::vector<TrackHint>& hints) {
  const std::optional<std::vector<Candidate>> candidates =
      readCandidates(ctx, db, titleKey, artistKey);
  if (!candidates) return std::nullopt;
  const bool reliable = reliableTrackHints(hints);
  BestOf<Candidate> best;
  for (const Candidate& r : *candidates) {
    int score = artistScore(artistKey, r.artistNorm);
    if (score == 0) continue;
    const std::optional<int> byYear = closeness(year, r.Year, 30, 15);
    if (!byYear) continue;
    score += *byYear;
    const std::optional<int> byTracks = closeness(trackCount, r.TrackCount, 30, 10);
    if (byTracks) {
      score += *byTracks;
    } else if (!reliable || !referenceCanContainLocalTracks(r.TrackCount, hints)) {
      continue;
    }
    if (reliable) {
      const std::optional<std::vector<Track>> tracks =
          readTracks(ctx, db, lookup_sql::kFullTracklist, r.MBID);
      // A failed read ends the variant: the candidates not judged could
      // have made the answer ambiguous.
      if (!tracks) return std::nullopt;
      const TrackFit fit = trackTitleFit(hints, *tracks);
      if (!fit.acceptable) continue;
      score += fit.compared + 4 * fit.agreeing;
    }
    if (!r.RGMBID.empty()) score += 2;
    best.Offer(r, r.RGMBID, score);
  }
  const std::optional<Candidate> chosen = best.Take();
  if (!chosen) return std::nullopt;
  return releaseOf(ctx, db, *chosen);
}

// The release of a title variant whose tracks fit the hints best, the
// artist aside; none when a release of another group comes within 90 %.
std::optional<Release> matchReleaseByTracksLocked(const base::Context& ctx, sqlite::Pool& db,
                                                  std::string_view titleKey, int64_t year,
                                                  int64_t trackCount,
                                                  const std::vector<TrackHint>& hints) {
  const std::optional<std::vector<Candidate>> candidates = readCandidates(ctx, db, titleKey);
  if (!candidates) return std::nullopt;
  std::optional<Candidate> best;
  int bestScore = 0;
  int runnerUp = 0;
  for (const Candidate& r : *candidates) {
    if (trackCount > 0 && r.TrackCount > 0 && distance(trackCount, r.TrackCount) > 1 &&
        !referenceCanContainLocalTracks(r.TrackCount, hints)) {
      continue;
    }
    const std::optional<std::vector<Track>> tracks =
        readTracks(ctx, db, lookup_sql::kFullTracklist, r.MBID);
    if (!tracks) return std::nullopt;  // as in matchReleaseLocked
    const TrackFit fit = trackTitleFit(hints, *tracks);
    if (fit.compared < 5 || fit.agreeing * 10 < fit.compared * 8) continue;
    int score = fit.compared + 4 * fit.agreeing;
    score += closeness(year, r.Year, 30, 15).value_or(0);
    if (trackCount > 0 && trackCount == r.TrackCount) score += 30;
    if (!r.RGMBID.empty()) score += 2;
    if (!best) {
      best = r;
      bestScore = score;
    } else if (!best->RGMBID.empty() && best->RGMBID == r.RGMBID) {
      if (score > bestScore) {
        best = r;
        bestScore = score;
      }
    } else if (score > bestScore) {
      runnerUp = std::max(runnerUp, bestScore);
      best = r;
      bestScore = score;
    } else if (score > runnerUp) {
      runnerUp = score;
    }
  }
  if (!best || runnerUp * 10 >= bestScore * 9) return std::nullopt;
  return releaseOf(ctx, db, *best);
}

// The release group of a title variant that fits the artist and year
// best, without Release: scored from the key index's columns, the chosen
// group alone read in full.
std::optional<ReleaseGroup> matchReleaseGroupLocked(const base::Context& ctx, sqlite::Pool& db,
                                                    const LookupQueries& q,
                                                    std::string_view titleKey,
                                                    std::string_view artistKey, int64_t year) {
  // The identifier as stored, keyed by its lower-cased form.
  struct Stored {
    std::string mbid;
  };
  BestOf<Stored> best;
  base::Error err =
      db.Query(ctx, lookup_sql::kMatchReleaseGroups, {titleKey}, [&](const sqlite::Row& row) {
        int score = artistScore(artistKey, row.TextView(1));
        if (score == 0) return base::Error();
        const std::optional<int> byYear = closeness(year, row.Int(2), 30, 15);
        if (!byYear) return base::Error();
        const std::string mbid = canonicalMBID(row.TextView(0));
        if (mbid.empty()) return base::Error();
        score += *byYear;
        if (base::AsciiLower(row.TextView(3)) == "album") score += 5;
        best.Offer(Stored{row.Text(0)}, mbid, score);
        return base::Error();
      });
  if (err) return std::nullopt;
  const std::optional<Stored> chosen = best.Take();
  if (!chosen) return std::nullopt;
  return groupByMBID(ctx, db, q, chosen->mbid);
}

// The group of a matched release, or one made from the release when the
// index lacks it; Release set. None when the group could not be read.
std::optional<ReleaseGroup> groupOfRelease(const base::Context& ctx, sqlite::Pool& db,
                                           const LookupQueries& q, const Release& r) {
  std::optional<ReleaseGroup> g;
  if (!r.RGMBID.empty() && !queryGroup(ctx, db, q, r.RGMBID, g)) return std::nullopt;
  if (!g) {
    g = ReleaseGroup{};
    g->Title = r.Title;
    g->Artist = r.Artist;
    g->FirstYear = r.Year;
  }
  g->Release = r;
  return g;
}

std::optional<ReleaseGroup> matchReleaseGroup(const base::Context& ctx, sqlite::Pool& db,
                                              const LookupQueries& q, std::string_view artist,
                                              std::string_view title, int64_t year,
                                              int64_t trackCount,
                                              const std::vector<TrackHint>& hints) {
  const std::string titleKey = textnorm::Norm(title);
  if (titleKey.empty()) return std::nullopt;
  const std::string artistKey = textnorm::Norm(artist);
  const std::vector<std::string> variants = dumpingest::titleNormVariants(titleKey);
  std::optional<Release> found;
  if (!artistKey.empty()) {
    for (const std::string& v : variants) {
      found = matchReleaseLocked(ctx, db, v, artistKey, year, trackCount, hints);
      if (found) break;
    }
  }
  if (!found && strongTrackHints(hints)) {
    for (const std::string& v : variants) {
      found = matchReleaseByTracksLocked(ctx, db, v, year, trackCount, hints);
      if (found) break;
    }
  }
  if (found) return groupOfRelease(ctx, db, q, *found);
  if (artistKey.empty() || reliableTrackHints(hints)) return std::nullopt;
  for (const std::string& v : variants) {
    std::optional<ReleaseGroup> g = matchReleaseGroupLocked(ctx, db, q, v, artistKey, year);
    if (g) return g;
  }
  return std::nullopt;
}

bool timedTitled(const TrackHint& h) { return h.LengthMs > 0 && !base::TrimSpace(h.Title).empty(); }

}  // namespace

std::optional<ReleaseGroup> Store::MatchReleaseGroup(const base::Context& ctx,
                                                     std::string_view artist,
                                                     std::string_view title, int64_t year,
                                                     int64_t trackCount) {
  return MatchReleaseGroupWithTracks(ctx, artist, title, year, trackCount, {});
}

std::optional<ReleaseGroup> Store::MatchReleaseGroupWithTracks(
    const base::Context& ctx, std::string_view artist, std::string_view title, int64_t year,
    int64_t trackCount, const std::vector<TrackHint>& hints) {
  std::optional<ReleaseGroup> found;
  readIndex([&](sqlite::Pool& db, const LookupQueries& q) {
    found = matchReleaseGroup(ctx, db, q, artist, title, year, trackCount, hints);
  });
  return found;
}

std::optional<std::vector<ArtistCredit>> Store::MatchArtistCreditsByTracks(
    const base::Context& ctx, std::string_view title, int64_t year,
    const std::vector<TrackHint>& hints) {
  if (std::none_of(hints.begin(), hints.end(), timedTitled)) return std::nullopt;
  const std::string titleKey = textnorm::Norm(title);
  if (titleKey.empty()) return std::nullopt;
  std::optional<std::vector<ArtistCredit>> found;
  readIndex([&](sqlite::Pool& db, const LookupQueries& q) {
    std::string identity;
    std::vector<ArtistCredit> credits;
    for (const std::string& v : dumpingest::titleNormVariants(titleKey)) {
      const std::optional<std::vector<Candidate>> candidates = readCandidates(ctx, db, v);
      if (!candidates) return;
      for (const Candidate& r : *candidates) {
        if (r.RGMBID.empty()) continue;
        if (year > 0 && r.Year > 0 && distance(year, r.Year) > 1) continue;
        const std::optional<std::vector<Track>> tracks =
            readTracks(ctx, db, lookup_sql::kFullTracklist, r.MBID);
        if (!tracks) return;
        if (!songsAgree(hints, *tracks)) continue;
        std::optional<ReleaseGroup> g;
        if (!queryGroup(ctx, db, q, r.RGMBID, g)) return;
        if (!g || g->ArtistCredits.empty()) continue;
        std::string id = artistCreditIdentity(g->ArtistCredits);
        if (id.empty()) continue;
        if (identity.empty()) {
          identity = std::move(id);
          credits = std::move(g->ArtistCredits);
        } else if (id != identity) {
          return;
        }
      }
    }
    if (!identity.empty()) found = std::move(credits);
  });
  return found;
}

std::optional<ReleaseGroup> Store::ReleaseGroupByMBID(const base::Context& ctx,
                                                      std::string_view mbid) {
  const std::string id = canonicalMBID(base::TrimSpace(mbid));
  if (id.empty()) return std::nullopt;
  std::optional<ReleaseGroup> found;
  readIndex([&](sqlite::Pool& db, const LookupQueries& q) { found = groupByMBID(ctx, db, q, id); });
  return found;
}

std::optional<ReleaseGroup> Store::ReleaseGroupByReleaseMBID(const base::Context& ctx,
                                                             std::string_view mbid) {
  const std::string id =
      canonicalMBID(base::TrimFunc(base::TrimSpace(mbid), [](char32_t cp) { return cp == U'\0'; }));
  if (id.empty()) return std::nullopt;
  std::optional<ReleaseGroup> found;
  readIndex([&](sqlite::Pool& db, const LookupQueries& q) {
    std::optional<Release> release;
    base::Error err =
        db.QueryRow(ctx, lookup_sql::kReleaseByMBID, {id}, [&](const sqlite::Row& row) {
          release = readRelease(row, 0);
          return base::Error();
        });
    if (err || !release || release->RGMBID.empty()) return;
    found = groupByMBID(ctx, db, q, release->RGMBID);
    if (found) found->Release = std::move(release);
  });
  return found;
}

std::vector<ReleaseGroup> Store::ArtistReleaseGroups(const base::Context& ctx,
                                                     std::string_view name) {
  const std::string key = textnorm::Norm(name);
  std::vector<ReleaseGroup> out;
  if (key.empty()) return out;
  readIndex([&](sqlite::Pool& db, const LookupQueries& q) {
    base::Error err =
        db.Query(ctx, q.releaseGroups.artistReleaseGroups, {key}, [&](const sqlite::Row& row) {
          // Read in place, so that no group is moved once more.
          ReleaseGroup& g = out.emplace_back();
          if (!readGroupInto(row, g)) {
            out.pop_back();
            return base::Error();
          }
          g.Release = readRelease(row, 8);
          return base::Error();
        });
    if (err) out.clear();
  });
  return out;
}

std::vector<Track> Store::ReleaseTracks(const base::Context& ctx, std::string_view mbid) {
  const std::string id = canonicalMBID(base::TrimSpace(mbid));
  std::vector<Track> out;
  if (id.empty()) return out;
  readIndex([&](sqlite::Pool& db, const LookupQueries&) {
    std::optional<std::vector<Track>> tracks = readTracks(ctx, db, lookup_sql::kReleaseTracks, id);
    if (!tracks) return;
    for (Track& t : *tracks) {
      if (!t.RecordingMBID.empty()) out.push_back(std::move(t));
    }
  });
  return out;
}

}  // namespace orvane::mbds
