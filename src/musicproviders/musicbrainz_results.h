// What the MusicBrainz provider makes of the records it found: genres from
// tags, performer credits and the reference tracklist of a release, the
// result of a release group, the place and date attributes of an artist,
// links and identifiers from URL relations and related band members.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "enrich/provider.h"
#include "enrich/tracklist.h"
#include "musicproviders/musicbrainz_records.h"

namespace orvane::musicproviders {

// The MusicBrainz web site, the origin of the page URLs of identifiers.
inline constexpr std::string_view kMusicBrainzSite = "https://musicbrainz.org";
inline constexpr std::string_view kMusicBrainzSource = "musicbrainz";

// An identifier of kind with value id and its page kMusicBrainzSite, "/",
// page, "/" and id (page: "recording", "release-group", "release",
// "artist").
core::ExternalID mbExternalID(std::string_view kind, std::string_view page, std::string_view id);

// At most five tag names (trimmed, case kept), highest count first, equal
// counts in answer order; blank names and names already kept (ignoring
// case) are skipped.
std::vector<std::string> genresFromMBTags(const std::vector<mbTag>& tags);

// One "performer" credit per distinct name over every track: the track's
// credits, then its recording's; the artist's own name wins over the name
// as credited.
std::vector<enrich::Credit> creditsFromMBRelease(const mbRelease& release);

// The tracks of the release with a recording identifier, numbered by
// their positions, or by their 1-based places where a position is below 1.
std::vector<enrich::MBTracklistEntry> tracklistFromMBRelease(const mbRelease& release);

// A result of the group: genres, year, its "musicbrainz" identifier, the
// primary and secondary types and the links and identifiers of its URL
// relations.
enrich::Result releaseGroupResult(const mbReleaseGroup& group);

// Adds a release's labels, credits (no exact repeats) and its
// "musicbrainz.release" identifier to result.
void applyMBRelease(enrich::Result& result, const mbRelease& release);

// The city, the ", " form of city and country name, or the first
// non-empty of city, country name and code (upper case); all trimmed.
std::string originText(std::string_view city, std::string_view countryName, std::string_view code);

// A result with the artist's type, life span, city, country code,
// country name (the English region name when the area is a city or a
// region), origin and disambiguation as attributes.
enrich::Result artistDescriptorResult(const mbArtistDescriptor& descriptor);

// Adds the detail's aliases, genres, URL-relation links and identifiers
// and band-membership relations to result.
void applyMBArtistDetail(enrich::Result& result, const mbArtistDetail& detail);

// The normalised link of a relation URL, its service taken from the URL's
// host; an empty link when the URL is blank or refused.
enrich::ExternalLink linkFromMBURL(std::string_view url);

}  // namespace orvane::musicproviders
