// Album track identification: when a provider identifies an album and
// gives its reference tracklist, the album's local tracks are matched to it
// by disc and track number, with the durations checked where both are
// known (at most 7 s apart). When the tracks already identified and the
// newly matched ones together make at least 60 % of the album, each
// matched track receives the recording identifier of its entry and is
// queued for enrichment (not forced); otherwise nothing is written. Either
// way one "album_identify" event tells the outcome.
//
// Everything runs on the apply unit's writer; identifiers keep their first
// value, so running it again changes nothing.
//
// Thread safety: the helpers are pure; the operation runs on the unit's
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "core/catalog.h"
#include "enrich/tracklist.h"
#include "server/enrich/apply_unit.h"

namespace orvane::graph {
class ScanWriter;
class Store;
}  // namespace orvane::graph

namespace orvane::server::pipeline {

// The web pages of identifiers written for matched tracks.
inline constexpr std::string_view kMusicBrainzRecordingPage = "https://musicbrainz.org/recording/";
inline constexpr std::string_view kDeezerTrackPage = "https://www.deezer.com/track/";

// The most a local duration may differ from the entry's, in seconds.
inline constexpr double kTrackDurationTolerance = 7.0;

// The album's tracks, read on the unit's transaction.
using TracksForAlbumFunc = std::function<base::Result<std::vector<core::Entity>>(
    const base::Context&, base::sqlite::Executor&, std::string_view albumId)>;

// A track's disc or track number from its attribute: a whole number, a
// fraction cut toward zero, or a text of ASCII digits only; 0 otherwise.
int64_t trackPositionAttr(const base::JsonObject& attrs, std::string_view key);

// The page of a matched track's identifier: MusicBrainz recordings and
// Deezer tracks have one, other kinds none ("").
std::string trackIdentifierURL(std::string_view provider, std::string_view value);

// Whether the track titled localTitle, of localSeconds (0: unknown), at the
// entry's position is the entry: the durations agree, or, without two
// durations, the titles do (titleScore above 0).
bool trackMatchesEntry(const enrich::MBTracklistEntry& entry, std::string_view localTitle,
                       double localSeconds);

// What the album's services are for the identification.
struct AlbumIdentifyDeps {
  graph::Store* store = nullptr;
  TracksForAlbumFunc tracksForAlbum;        // empty: nothing is identified
  DiagEventFunc recordDiagEvent;            // empty: no event
  std::function<void()> wakeImportWorkers;  // empty: none
};

// Identifies album's tracks against tracklist (non-empty). The error is
// only that the unit itself ended.
base::Error applyAlbumTrackIdentificationTx(const base::Context& ctx, graph::ScanWriter& w,
                                            const std::vector<enrich::MBTracklistEntry>& tracklist,
                                            const core::Entity& album,
                                            const AlbumIdentifyDeps& deps);

}  // namespace orvane::server::pipeline
