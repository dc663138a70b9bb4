// The members of MusicBrainz and Cover Art Archive answers that the
// MusicBrainz provider reads. Members not listed are ignored; an absent
// member or null leaves the field zero, empty or an empty list; a member of
// another type fails the decoding, naming it.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orvane::musicproviders {

// It also serves as the element of mbRecordingDetail::genres. genresFromMBTags ranks by count, so
// a tag without one counts as 0 and comes after those with a positive count.
struct mbTag {
  std::string name{};
  int64_t count = 0;
};

// The type is passed on as the "artistType" attribute when the artist is a related member.
struct mbArtist {
  std::string id{};
  std::string name{};
  std::string type{};
};

struct mbArtistCredit {
  std::string name{};  // the name as credited
  mbArtist artist{};
};

// The type decides whether the name can serve as a country: artistDescriptorResult keeps the name
// for "Country" or a blank type, and otherwise looks the country up by its code when there is one.
struct mbArea {
  std::string id{};
  std::string name{};
  std::string type{};
};

struct mbLifeSpan {
  std::string begin{};
  std::string end{};
  // This is separate from end, so a life span can be marked as over while its end date is unknown.
  bool ended = false;
};

// What artist search hits and artist lookups share.
struct mbArtistDescriptor {
  // It is matched against the group types without regard to case.
  std::string type{};
  std::string country{};  // a region code
  std::string disambiguation{};
  mbArea area{};
  mbArea beginArea{};     // "begin-area"
  mbLifeSpan lifeSpan{};  // "life-span"
};

struct mbURLRel {
  // An empty resource means that the relation is not a link.
  std::string resource{};
};

struct mbWork {
  std::string id{};
  std::string title{};
  std::string language{};
};

// Check which target is filled before using one: an absent target is an empty record, not a null.
struct mbRelation {
  std::string type{};
  std::string attributeString{};  // "attribute-string"
  mbURLRel url{};
  mbArtist artist{};
  mbWork work{};
};

struct mbRecordingSearchResult {
  std::string id{};
  // An absent score is also 0, so the two cases cannot be told apart.
  int64_t score = 0;
  std::string title{};
  int64_t length = 0;  // milliseconds
  std::vector<mbArtistCredit> artistCredit{};
};

struct mbRecordingSearchResponse {
  std::vector<mbRecordingSearchResult> recordings{};
};

// A release-group search hit, also the answer of a release-group lookup.
struct mbReleaseGroup {
  std::string id{};
  std::string title{};
  // Kept as text; releaseGroupResult derives the year from it.
  std::string firstReleaseDate{};  // "first-release-date"
  int64_t score = 0;
  std::string primaryType{};                  // "primary-type"
  std::vector<std::string> secondaryTypes{};  // "secondary-types"
  std::vector<mbTag> tags{};
  std::vector<mbArtistCredit> artistCredit{};
  std::vector<mbRelation> relations{};
};

struct mbReleaseGroupSearchResponse {
  std::vector<mbReleaseGroup> releaseGroups{};  // "release-groups"
};

// This is the artist as a search hit, with a score; mbArtistDetail is the lookup form, with
// aliases and relations.
struct mbArtistFull {
  mbArtistDescriptor descriptor{};
  std::string id{};
  std::string name{};
  int64_t score = 0;
  std::vector<mbTag> tags{};
};

struct mbArtistSearchResponse {
  std::vector<mbArtistFull> artists{};
};

struct mbRecordingDetail {
  std::string id{};
  std::string title{};
  std::vector<mbArtistCredit> artistCredit{};
  std::vector<mbTag> tags{};
  // The elements have the same name and count as tags, hence the shared type.
  std::vector<mbTag> genres{};
  std::vector<mbRelation> relations{};
};

struct mbAlias {
  std::string name{};
  std::string locale{};
  std::string type{};
};

struct mbArtistDetail {
  mbArtistDescriptor descriptor{};
  std::string id{};
  std::string name{};
  std::vector<mbAlias> aliases{};
  std::vector<mbTag> tags{};
  std::vector<mbRelation> relations{};
};

struct mbNamedID {
  std::string id{};
  std::string name{};
};

// This mirrors one "label-info" entry, which wraps the label instead of being it.
struct mbLabel {
  mbNamedID label{};
};

struct mbRecording {
  std::string id{};
  std::string title{};
  // In milliseconds; it stands in for a track length below 1.
  int64_t length = 0;
  std::vector<mbArtistCredit> artistCredit{};
};

struct mbTrack {
  std::string title{};
  // Counted from 1 in the answer, so 0 marks a missing position.
  int64_t position = 0;
  // In milliseconds; 0 means the track states none.
  int64_t length = 0;
  std::vector<mbArtistCredit> artistCredit{};
  // A blank recording.id keeps the track out of the tracklist, while its credits still count.
  mbRecording recording{};
};

struct mbMedia {
  // This becomes the disc number of the tracklist entries when it is at least 1.
  int64_t position = 0;
  std::vector<mbTrack> tracks{};
};

struct mbRelease {
  std::string id{};
  std::string title{};
  std::vector<mbLabel> labelInfo{};  // "label-info"
  std::vector<mbMedia> media{};
};

struct mbReleaseSearchResponse {
  std::vector<mbRelease> releases{};
};

// --- the Cover Art Archive listing ---

struct caaThumbnails {
  std::string size250{};   // "250"
  std::string size500{};   // "500"
  std::string size1200{};  // "1200"
  std::string small{};
  std::string large{};
};

struct caaImage {
  // Text holds any identifier exactly, whatever its size.
  std::string id{};  // a JSON number (or text), kept as its text
  bool front = false;
  bool back = false;
  bool approved = false;
  std::string comment{};
  std::string image{};  // the full-size picture
  caaThumbnails thumbnails{};
};

struct caaListingResponse {
  std::vector<caaImage> images{};
};

// For all these overloads, pass a freshly constructed record: an absent member does not overwrite
// old content. After an error out may be partly filled, since the remaining members are still
// read, so discard it.
base::Error ReadJSON(const base::JsonValue& v, mbTag& out);
base::Error ReadJSON(const base::JsonValue& v, mbArtist& out);
base::Error ReadJSON(const base::JsonValue& v, mbArtistCredit& out);
base::Error ReadJSON(const base::JsonValue& v, mbArea& out);
base::Error ReadJSON(const base::JsonValue& v, mbLifeSpan& out);
base::Error ReadJSON(const base::JsonValue& v, mbURLRel& out);
base::Error ReadJSON(const base::JsonValue& v, mbWork& out);
base::Error ReadJSON(const base::JsonValue& v, mbRelation& out);
base::Error ReadJSON(const base::JsonValue& v, mbRecordingSearchResult& out);
base::Error ReadJSON(const base::JsonValue& v, mbRecordingSearchResponse& out);
base::Error ReadJSON(const base::JsonValue& v, mbReleaseGroup& out);
base::Error ReadJSON(const base::JsonValue& v, mbReleaseGroupSearchResponse& out);
base::Error ReadJSON(const base::JsonValue& v, mbArtistFull& out);
base::Error ReadJSON(const base::JsonValue& v, mbArtistSearchResponse& out);
base::Error ReadJSON(const base::JsonValue& v, mbRecordingDetail& out);
base::Error ReadJSON(const base::JsonValue& v, mbAlias& out);
base::Error ReadJSON(const base::JsonValue& v, mbArtistDetail& out);
base::Error ReadJSON(const base::JsonValue& v, mbNamedID& out);
base::Error ReadJSON(const base::JsonValue& v, mbLabel& out);
base::Error ReadJSON(const base::JsonValue& v, mbRecording& out);
base::Error ReadJSON(const base::JsonValue& v, mbTrack& out);
base::Error ReadJSON(const base::JsonValue& v, mbMedia& out);
base::Error ReadJSON(const base::JsonValue& v, mbRelease& out);
base::Error ReadJSON(const base::JsonValue& v, mbReleaseSearchResponse& out);
base::Error ReadJSON(const base::JsonValue& v, caaThumbnails& out);
base::Error ReadJSON(const base::JsonValue& v, caaImage& out);
base::Error ReadJSON(const base::JsonValue& v, caaListingResponse& out);

}  // namespace orvane::musicproviders
