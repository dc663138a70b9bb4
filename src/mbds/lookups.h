// The read side of the MusicBrainz index: the records the lookups answer,
// the query texts they run (chosen per installed index from the tables and
// columns it has) and the pieces of the matching that can be checked on
// their own.
//
// Thread safety: plain values and pure functions, except the two query
// derivations, which only read the database they are given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/sqlite/sqlite.h"
#include "dumpingest/refstore.h"
#include "mbds/rows.h"
#include "mbds/trackhints.h"

namespace orvane::mbds {

// One release row.
struct Release {
  std::string MBID;
  std::string RGMBID;  // may be empty
  std::string Title;
  std::string Artist;  // the credit text as stored
  int64_t Year = 0;    // 0 when not given
  std::string Country;
  int64_t TrackCount = 0;  // over all media, 0 when not given
  std::string Label;       // the first label
  std::string CatNo;       // the first catalogue number
  friend bool operator==(const Release&, const Release&) = default;
};

// One release group, with the release it was found through (or the
// representative release of a listing).
struct ReleaseGroup {
  std::string MBID;  // empty only in a group made from a matched release
  std::string Title;
  std::string Artist;
  std::vector<ArtistCredit> ArtistCredits;  // in credit order
  int64_t FirstYear = 0;
  std::string FirstReleaseDate;  // a year, year-month or full date; may be empty
  std::string PrimaryType;
  std::vector<std::string> Genres;
  std::optional<mbds::Release> Release;
  friend bool operator==(const ReleaseGroup&, const ReleaseGroup&) = default;
};

// One artist row.
struct Artist {
  std::string MBID;
  std::string Name;
  std::string SortName;
  std::string Type;
  std::string Area;
  std::string Begin;
  std::string End;
  std::vector<std::string> Genres;
  friend bool operator==(const Artist&, const Artist&) = default;
};

// What ArtistNameMatchesMBID answers.
struct ArtistNameMatch {
  bool belongs = false;    // the name is the artist's name or one of its aliases
  std::string storedName;  // the artist's name, empty when not found
  bool exists = false;     // the artist is in the index
  friend bool operator==(const ArtistNameMatch&, const ArtistNameMatch&) = default;
};

// Which of the columns and side tables holding first release dates and
// structured credits an index has (an index upgraded in place keeps them
// in side tables).
struct ReleaseGroupLayout {
  bool dateColumn = false;     // release_groups.first_release_date
  bool creditsColumn = false;  // release_groups.artist_credits
  bool dateTable = false;      // release_group_first_release_dates
  bool creditsTable = false;   // release_group_artist_credits
};

// The release-group texts of one index layout.
struct ReleaseGroupQueries {
  // mbid, title, artist, first_year, first release date, primary_type,
  // genres, credits of one mbid.
  std::string releaseGroupByMBID;
  // The columns of releaseGroupByMBID, then mbid, rg_mbid, title, artist,
  // year, country, track_count, label, catno of the representative release
  // (empty or 0 without one); the groups of an artist key by first year
  // descending, title, mbid, 1000 at most.
  std::string artistReleaseGroups;
};

// The artist texts, with or without the alias table.
struct ArtistQueries {
  std::string byMBID;          // one mbid
  std::string byName;          // ?1 the name key
  std::string candidateCount;  // ?1 the name key, ?2 the limit
};

// Every derived text of one installed index.
struct LookupQueries {
  ReleaseGroupQueries releaseGroups;
  ArtistQueries artists;
};

ReleaseGroupQueries releaseGroupQueries(const ReleaseGroupLayout& layout);
ArtistQueries artistQueries(bool hasAliases);
// The layout and the alias table of the database db; a question that
// fails counts as a no.
ReleaseGroupLayout releaseGroupLayoutOf(const base::Context& ctx, base::sqlite::Executor& db);
bool hasArtistAliases(const base::Context& ctx, base::sqlite::Executor& db);

struct LookupQueryText {
  std::string name;
  std::string sql;
  size_t args = 0;  // the arguments the text binds
};
// Every text the lookups run on an index of that layout, named.
std::vector<LookupQueryText> mbLookupStatements(const ReleaseGroupLayout& layout, bool hasAliases);

using dumpingest::artistScore;
// The parts "mbid:<trimmed id>" or "name:<name key>" of each credit,
// sorted and joined with a zero byte: the same artists in another order
// give the same identity. Empty for credits with neither.
std::string artistCreditIdentity(const std::vector<ArtistCredit>& credits);
// A stored genre list split at ";"; "" gives none.
inline std::vector<std::string> splitGenres(std::string_view stored) {
  return dumpingest::splitStoredList(stored);
}
// s lower-cased when it has the shape of a UUID (8-4-4-4-12 hexadecimal
// digits), else empty.
std::string canonicalMBID(std::string_view s);

}  // namespace orvane::mbds
