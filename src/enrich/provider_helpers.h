// Small helpers that many online providers share: reading input attributes
// and loosely typed numbers, adding web links, finding a held identifier
// (TMDB's and the video services' among them), escaping a path segment,
// the plain comparison form of a title and case-insensitive name lists, the
// comparison key and first credit of an artist name, the leading year of an
// album title and the test whether an answer holds anything.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/catalog.h"
#include "enrich/external_links.h"
#include "enrich/provider.h"

namespace orvane::enrich {

// The text under key, trimmed; empty when the key is missing or its value
// is not a text.
std::string stringAttr(const base::JsonObject& attrs, std::string_view key);

// A number read from a value of any type: a text is trimmed and the number
// at its start is read (0 when there is none: " 12.5 dB" gives 12.5); a
// signed integer or a float is its value; everything else (null, booleans,
// lists, objects, integers above the signed 64-bit range) gives 0.
double floatFromAny(const base::JsonValue& value);

// True when url starts with "http://" or "https://" in any letter case:
// the only addresses kept from a service's answer.
bool isWebURL(std::string_view url);

// The Twitter profile address of a handle (one leading "@" dropped, 2 to 15
// ASCII letters, digits or "_"); a value that already starts with http://
// or https:// comes back unchanged; anything else gives an empty text.
std::string twitterURL(std::string_view value);

// Adds one link for the address value (trimmed; empty adds nothing): for
// the provider "twitter" through twitterURL, for every other one with
// "https://" put in front when it has no http or https scheme; the link is
// appended as NormalizeExternalLink returns it, or not at all when that
// refuses it. No duplicate check.
void appendExternalURL(std::vector<ExternalLink>& links, std::string_view label,
                       std::string_view value, std::string_view provider);

// The trimmed value of the first identifier whose provider (trimmed, lower
// case, also without a leading "tmdb.") is name (trimmed, lower case) and
// whose value is not blank; empty when there is none.
std::string externalIDValue(const std::vector<core::ExternalID>& ids, std::string_view name);

// The series title of a series, season or episode: the text attribute
// "show" (trimmed) when it is not blank, else the title, trimmed.
std::string tvShowTitle(const Input& in);

// The attribute as an integer: a text through parseSignedInt, an integer as
// it is (an unsigned one beyond the signed range as the largest signed
// value), a float cut toward zero and held within the signed range;
// anything else (a missing key, a boolean, a list) 0.
int64_t attrIntValue(const base::JsonObject& attrs, std::string_view key);

// The trimmed text as a signed number: a leading "-" and parsePositiveInt
// of the rest (trimmed again), else parsePositiveInt of the whole; a
// leading "+" gives 0.
int64_t parseSignedInt(std::string_view text);

// The first positive parsePositiveInt of an identifier whose provider
// (trimmed, lower case) is "tmdb" or "tmdb." and kind (trimmed, lower case);
// 0 when there is none.
int64_t tmdbIDFromExternalIDs(const std::vector<core::ExternalID>& ids, std::string_view kind);

// The TMDB series of the input: the first positive identifier of kind
// "tmdb.tv", or of kind "tmdb" when the input itself is a "tv.show" (a
// season's or episode's plain "tmdb" identifier is its own); 0 when none.
int64_t tmdbTVShowIDFromExternalIDs(const Input& in);

// True when some identifier with a non-blank value has the kind (trimmed,
// lower case) "imdb", "tmdb", "tvdb", "tmdb.movie" or "tmdb.tv": an entity a
// video service already identified.
bool trustedVideoIDPresent(const std::vector<core::ExternalID>& ids);

// One path segment: ASCII letters and digits and "-_.~$&+:=@" stay, every
// other byte (slash, "?", space, ...) becomes %XX in upper case.
std::string escapePathSegment(std::string_view s);

// The comparison form of a title: lower case, ASCII letters and digits
// kept, every run of other bytes one space, trimmed ("The  Matrix: Reloaded"
// gives "the matrix reloaded").
std::string normalizeTitle(std::string_view text);

// Appends text, trimmed, unless it is empty or list already holds it under
// simple case folding.
void appendUniqueString(std::vector<std::string>& list, std::string_view text);

// A new list: every entry of first, then of second, offered to
// appendUniqueString (trimmed, blanks and case-folded repeats dropped, order
// of first occurrence). Neither input changes.
std::vector<std::string> unionStrings(const std::vector<std::string>& first,
                                      const std::vector<std::string>& second);

// text without U+200B, U+200C, U+200D, U+2060 and U+FEFF; nothing else
// changes and nothing is trimmed.
std::string stripZeroWidth(std::string_view text);

// The comparison key of an artist name: trimmed, fully lower-cased (Unicode
// case mapping), every run of white space inside one space.
std::string normalizeArtistName(std::string_view name);

// The first artist of a credit text: the text before the first occurrence of
// the first separator among ",", " & ", " feat. ", " ft. ", " x ", ";"
// (case-sensitive) that does not occur at the very start, trimmed; the whole
// text trimmed when none qualifies ("A & B, C" gives "A & B").
std::string primaryArtistName(std::string_view artist);

struct TitleYear {
  std::string title{};
  int64_t year = 0;
};

// An album title without a leading release year: the title, trimmed and
// without zero-width characters, of the form "1999 - Blue" (a year 18xx,
// 19xx or 20xx, a "-", en dash, em dash, "." or "_" separator followed by
// white space) gives "Blue" and the given year, or 1999 when the given year
// is 0; any other title comes back cleaned with the given year.
TitleYear albumLookupTitleYear(std::string_view title, int64_t year);

// The year at the start of a MusicBrainz date: the first four characters of
// the trimmed text when they are all ASCII digits, else 0 ("1999-05-01"
// gives 1999, "c. 1999" gives 0).
int64_t parseMBYear(std::string_view text);

// True when the result's attribute "tvEpisodeBatchChecked" is the boolean
// true: the result holds its season's episode batch. False without one.
bool resultHasEpisodeBatch(const Result* result);
// The result's batch episodes by episode number: numbers of 0 or less
// skipped, the later of equal numbers kept. The pointers borrow result.
std::map<int64_t, const TVEpisode*> episodeBatchIndex(const Result& result);

// The year of a TMDB date, read as parseMBYear reads a MusicBrainz one.
inline int64_t parseTMDbYear(std::string_view text) { return parseMBYear(text); }

// The decimal value of the trimmed text when it is ASCII digits only; 0 for
// anything else, an empty text or a value beyond 64 bits.
int64_t parsePositiveInt(std::string_view text);

// How well a candidate matches the wanted key (already in normalizeTitle
// form): 80 when the candidate's normalizeTitle form equals it, 70 when the
// alternative title's does, 30 when the candidate's form contains it, 25 when
// the alternative's does, else 0; 0 for an empty key.
int titleScore(std::string_view wantKey, std::string_view candidate,
               std::string_view alternative);

// The trimmed value of the first identifier whose provider equals kind
// under simple case folding and whose trimmed value is not empty; empty when
// there is none.
std::string externalValue(const std::vector<core::ExternalID>& ids, std::string_view kind);

// The trimmed value of the first identifier whose provider, trimmed and lower
// case, is "musicbrainz" or "musicbrainz.recording", even when that value is
// empty; empty when there is none.
std::string musicBrainzRecordingID(const std::vector<core::ExternalID>& ids);

// A query or form body of values, keys in byte order: "key=value" pairs
// joined by "&", each side form-encoded (a space as "+", every byte but
// ASCII letters, digits and "-_.~" as %XX).
std::string formQuery(const std::map<std::string, std::string>& values);

// Whether text is a UUID: 8-4-4-4-12 hexadecimal digits (either case)
// joined by "-", nothing around them.
bool isUUID(std::string_view text);

// Whether a result holds anything worth reporting: an overview, a non-empty
// list of genres, studios, people, labels, aliases, texts, links, related
// entities, artwork or identifiers, a year, a rating (NaN counts) or an
// attribute. Review reasons, identity locks, episodes, observations, lyrics
// and raw payloads are not looked at. No result holds nothing.
bool resultHasAnything(const Result& r);
inline bool resultHasAnything(const std::optional<Result>& r) {
  return r.has_value() && resultHasAnything(*r);
}

}  // namespace orvane::enrich
