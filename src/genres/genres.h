// Genre, mood and occasion names as they reach the catalogue: free text from
// tags and enrichment providers. These rules decide which names survive and
// in which form: the display form of a genre name, the names that are no
// genre at all (sites, decades, nationalities, bare numbers), the
// controlled names of moods and occasions ("late_night"), and the genre
// entity type and edge type of each media mode.
//
// Music genres are not cleaned by these rules: they resolve to the nodes of
// the music genre taxonomy, reached through the small GenreTaxonomy
// interface the caller passes in. Without one (an empty one) no music genre
// name resolves, so a music genre cleans to nothing and no node is ever
// invented.
//
// Thread safety: pure functions, safe from any thread; a taxonomy's
// functions must be too.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::genres {

// Names kept at most by cleanGenreNames.
inline constexpr std::size_t kMaxCleanGenres = 12;
// Parent steps a taxonomy lineage walks at most.
inline constexpr std::size_t kMaxGenreLineageSteps = 8;

// The music genre taxonomy as the genre rules use it. Either function may
// be empty: then no name resolves (and no node has a lineage).
struct GenreTaxonomy {
  // The node name a free-text genre name resolves to; nullopt when none.
  std::function<std::optional<std::string>(std::string_view name)> resolve;
  // The node itself, then its parent, its grandparent and so on up to the
  // root; empty for a name that is no node.
  std::function<std::vector<std::string>(std::string_view node)> lineage;

  // resolve, or nullopt when it is empty.
  std::optional<std::string> Resolve(std::string_view name) const;
  // lineage, at most kMaxGenreLineageSteps parents after the node; empty
  // when lineage is empty.
  std::vector<std::string> Lineage(std::string_view node) const;
};

// The cleaned genre list of an entity of the mode: for "music" the distinct
// taxonomy nodes the names resolve to (cleanGenreNamesTree); for any other
// mode the canonicalGenreName forms that are no junk, without repeats that
// differ only by letter case, in order. At most kMaxCleanGenres names.
std::vector<std::string> cleanGenreNames(const std::vector<std::string>& names,
                                         std::string_view mode, const GenreTaxonomy& taxonomy);
// The distinct nodes the names resolve to, in order, at most
// kMaxCleanGenres; names that resolve to nothing are dropped.
std::vector<std::string> cleanGenreNamesTree(const std::vector<std::string>& names,
                                             const GenreTaxonomy& taxonomy);

// The display form of a genre name: "_" as blanks, trimmed, inner runs of
// white space as one blank; "edm" and "vgm" in any case as "EDM" and "VGM";
// an all-lower-case name title-cased (titleWords), any other kept as it is.
// "" for a name that is blank.
std::string canonicalGenreName(std::string_view name);
// Each white-space word with its first character upper-cased and the rest
// lower-cased, joined by single blanks.
std::string titleWords(std::string_view text);
// True when the name is no genre: blank or longer than 48 bytes, a site or
// address, a tagging artefact ("seen live", "not in musicbrainz", ...), a
// scene or "music of" name, a decade, a nationality, or a bare number.
bool isJunkGenre(std::string_view name);
// True for a decade: optionally one leading "'", then 2 to 4 ASCII digits
// and a lower-case "s" ("80s", "'90s", "1980s").
bool isDecadeTag(std::string_view name);

// The controlled form of a mood or occasion name: trimmed, lower-cased,
// blanks as "_", every character other than a-z, 0-9 and "_" removed.
std::string controlledNodeName(std::string_view name);
// The distinct non-empty controlled forms of the names, in order.
std::vector<std::string> cleanControlledNames(const std::vector<std::string>& names);

// The genre entity type of an entity type's mode and the type of the edge
// from the entity to its genre ("music.genre" and "music.genre" for
// "music.album", "tv.genre" and "tv.in_genre" for "tv.episode"). Both empty
// for a mode without genres, a type without a mode, and a genre entity
// itself.
struct GenreTypes {
  std::string genreType;
  std::string relType;

  friend bool operator==(const GenreTypes&, const GenreTypes&) = default;
};
GenreTypes genreTypeAndRel(std::string_view entityType);

}  // namespace orvane::genres
