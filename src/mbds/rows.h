// How the lines of the MusicBrainz JSON dumps become rows of the index:
// the records read from each entity's lines, the texts the rows share (the
// credit text, the structured credits stored as JSON, the genre list, the
// year) and RowParser, which turns one line into the rows of one table.
//
// JSON members are matched by their exact names; one of another type than
// the record's (a number for a text, 1.5 or 1e3 for an integer) makes the
// whole line unparseable; an absent member or null reads as empty or 0.
// Invalid UTF-8 inside a text is stored as U+FFFD.
//
// Thread safety: the free functions are pure. A RowParser belongs to one
// worker thread (it reuses its memory from line to line); parsers share
// nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "dumpingest/stream.h"

namespace orvane::mbds {

// One element of a stored credit list: the artist's identifier (may be
// empty), the name shown, the name as credited (left out of the JSON when
// empty) and the text joining it to the next (likewise).
struct ArtistCredit {
  std::string MBID;
  std::string Name;
  std::string CreditedName;
  std::string JoinPhrase;
  friend bool operator==(const ArtistCredit&, const ArtistCredit&) = default;
};
// {"mbid":..,"name":..,"creditedName":..,"joinPhrase":..}, in that order.
void WriteJSON(base::JsonWriter& w, const ArtistCredit& c);
base::Error ReadJSON(const base::JsonValue& v, ArtistCredit& c);

// A credit of a dump line's "artist-credit".
struct mbCredit {
  std::string name;            // "name"
  std::string joinphrase;      // "joinphrase"
  std::string artistID;        // "artist"."id"
  std::string artistName;      // "artist"."name"
  std::string artistSortName;  // "artist"."sort-name"
};

// A tag of "genres".
struct mbTag {
  std::string name;
  int64_t count = 0;
};

// Every credit's name and join phrase (untrimmed) joined, then trimmed:
// "A & B".
std::string creditString(const std::vector<mbCredit>& credits);
// The credits with a name to show (the artist's trimmed name, else the
// credit's): MBID the artist's trimmed id, CreditedName the credit's
// trimmed name, JoinPhrase untrimmed.
std::vector<ArtistCredit> structuredArtistCredits(const std::vector<mbCredit>& credits);
// The JSON array of structuredArtistCredits, compact, with <, > and &
// written as \u003c, \u003e, \u0026; "[]" when empty.
std::string encodeArtistCredits(const std::vector<mbCredit>& credits);
// The trimmed non-empty names of the five tags with the most votes
// (dump order among equal counts), joined with ";".
std::string topGenres(const std::vector<mbTag>& tags);
// The year a date text starts with (four digits, 1000..3000), else 0.
int64_t yearOf(std::string_view date);

// The first value of every row of the release rows: which insert it is
// for.
enum releaseRowKind : int64_t { kReleaseRow = 0, kTrackRow = 1 };

// What one line turns into.
enum class RowKind {
  kArtist,               // artists
  kLabel,                // labels
  kReleaseGroup,         // release_groups
  kRelease,              // releases, the release row alone (no kind value)
  kReleaseRows,          // the release row (kReleaseRow) and its tracks (kTrackRow)
  kArtistAliases,        // artist_aliases, from artist lines
  kReleaseGroupCredits,  // release_group_artist_credits(mbid, artist_credits)
  kReleaseGroupDates,    // release_group_first_release_dates(mbid, first_release_date)
};

// The insert statement of a kind's rows ("INSERT OR IGNORE INTO artists(...)
// VALUES(?,...)"); for kReleaseRows the release insert, for kTrackRow rows
// kInsertTrackSQL.
std::string_view insertSQL(RowKind kind);
inline constexpr std::string_view kInsertTrackSQL =
    "INSERT OR IGNORE INTO tracks(release_mbid,disc,pos,title,length_ms,recording_mbid) "
    "VALUES(?,?,?,?,?,?)";

// The row kind of an entity name ("artist", "label", "release-group",
// "release"); none for another name.
std::optional<RowKind> entityRowKind(std::string_view entity);

class RowParser {
 public:
  explicit RowParser(RowKind kind);
  ~RowParser();
  RowParser(const RowParser&) = delete;
  RowParser& operator=(const RowParser&) = delete;

  // Appends the rows of one line (without its line end) to out, values in
  // the insert's column order (texts, and integers for the INT columns).
  // False, nothing appended, when the line is unparseable: not a JSON
  // object of the record, an empty "id", or a name (artists, labels) or
  // title (release groups, releases) that is empty once trimmed, or a
  // release with more media (1000) or a medium with more tracks (10000,
  // listed or given) than a real dump holds. An accepted line may give no
  // rows (an artist without aliases).
  bool Parse(std::string_view line, std::vector<dumpingest::Row>& out);

 private:
  struct Impl;
  RowKind kind_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::mbds
