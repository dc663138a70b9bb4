// The built-in "music" media mode: its fixed vocabulary (entity types,
// navigation, home cards), the extension sets that decide which files belong
// to it, the metadata pipeline version and backfill stages that the server's
// metadata job and start-up maintenance ask for, and the Mode object whose
// Scan registers every music file of a library and defers tag reading to the
// metadata job.
//
// Everything here is safe from any thread: the tables and patterns are built
// once on first use and only read afterwards, and Mode keeps no state between
// calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"
#include "core/mode.h"
#include "core/vocabulary.h"
#include "mode/music/walk_rules.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace orvane::mode::music {

inline constexpr std::string_view kModeID = "music";

// --- extensions (lower case, without the dot) ---

// The 17 audio extensions, in the table's order: files whose metadata comes
// from embedded tags through the metadata job.
const std::vector<std::string>& AudioExtensions();
// The 11 chiptune extensions.
const std::vector<std::string>& ChiptuneExtensions();
bool IsAudioExtension(std::string_view ext);
bool IsChiptuneExtension(std::string_view ext);
// The extensions a music library holds: the audio and the chiptune
// extensions. A chiptune file takes the chiptune import (one album, one track
// per song of the file).
bool IsRecognizedMusicExtension(std::string_view ext);
// The 8 extensions whose files the embedded-tag reader opens.
bool IsTagReadableExtension(std::string_view ext);

// The extension of a file name or "/"-separated path: the text after the last
// "." that no "/" follows, lower-cased, without the dot; "" when there is no
// such dot. A backslash is an ordinary character.
std::string extOf(std::string_view name);

// --- shared patterns (compiled once, shared read-only; matching them needs
// <re2/re2.h>) ---

// "[-+]?\d+(?:\.\d+)?": numeric tag values.
const re2::RE2& NumericValuePattern();
// "^\s*(\d{1,2})\s*[-._]\s*(\d{1,3})\s*[-._) ]+\s*(.+)$": disc, track, title.
const re2::RE2& DiscTrackTitlePattern();
// "^\s*(\d{1,3})\s*[-._) ]+\s*(.+)$": track, title.
const re2::RE2& TrackTitlePattern();
// "(?i)^\s*(?:disc|disk|cd)\s*0*(\d{1,2})\s*$": disc folders.
const re2::RE2& DiscFolderPattern();

// --- metadata pipeline ---

// The version a music file carries once its metadata job has run: 11 for
// every extension (any case, one leading dot and surrounding blanks allowed).
int64_t MetadataPipelineVersion(std::string_view ext);

// One stage of the start-up metadata backfill.
struct MetadataBackfillStage {
  int64_t pipelineVersion = 0;
  std::vector<std::string> extensions{};  // ascending byte order
  // The stage re-applies track identity (for files whose stored identity
  // tags are missing or look polluted).
  bool reapplyIdentity = false;

  friend bool operator==(const MetadataBackfillStage&, const MetadataBackfillStage&) = default;
};

// The stages by ascending version: one stage, version 11, the 17 audio
// extensions sorted, reapplyIdentity set.
std::vector<MetadataBackfillStage> MetadataBackfillStages();

// --- the mode ---

// What a scan may be given besides its ScanContext; the defaults are the
// server's. Tests shorten the time-outs and waits.
struct ScanOptions {
  WalkOptions walk{};
  // Time allowed for listing one folder's sidecar pictures.
  std::chrono::nanoseconds artworkTimeout{std::chrono::seconds(2)};
  // Import tasks per library folder.
  int importSlots = 24;
  // Least time between two "walk" progress reports while a folder is walked.
  std::chrono::nanoseconds walkReportEvery{std::chrono::seconds(2)};
  // Files one scan accepts before it aborts.
  int64_t maxRecognizedFiles = 2000000;
  // Called when a file's import is about to wait for a free import slot
  // (for tests); may be empty.
  std::function<void()> importSlotWaitForTest;
};

class Mode final : public core::ServerMode {
 public:
  // options.walk.workers is created when empty; it is shared with every scan.
  explicit Mode(ScanOptions options = {});

  std::vector<core::EntityTypeDef> EntityTypes() const override;
  // The two music cards; the context and the limit are not used.
  base::Result<std::vector<core::HomeCard>> HomeCards(const base::Context& ctx,
                                                      const core::HomeContext& home) override;
  std::string ID() const override { return std::string(kModeID); }
  // No library types of its own.
  std::vector<core::LibraryTypeDef> LibraryTypes() const override;
  std::string Name() const override { return "Music"; }
  std::vector<core::NavSection> Nav() const override;
  // True when file.extension (one leading "." dropped, any case) is a
  // recognised music extension; nothing else of the record is read.
  bool Recognize(const core::File& file) const override;
  // The relationship kinds the music import writes.
  std::vector<core::RelationshipTypeDef> RelationshipTypes() const override;
  // Walks every folder of scan.library and registers its music files through
  // scan.sink, queueing their metadata and analysis work (see scan.cpp).
  // Returns an error only when ctx is cancelled; failed folders and files end
  // in failure marks on the sink and in the "partial" phase.
  base::Error Scan(const base::Context& ctx, const core::ScanContext& scan) override;
  // None.
  base::Result<std::vector<core::Collection>> SmartCollections(const base::Context& ctx) override;

  // Waits up to d for listing workers that a time-out or a cancellation left
  // running (they finish on their own and then touch only their own result
  // slot). True when none is running. Call before tearing down providers
  // that such a worker may still use.
  bool WaitForAbandonedWorkers(std::chrono::nanoseconds d) const;

 private:
  ScanOptions options_;  // fixed after construction
};

// The music mode for the mode registry.
std::shared_ptr<core::ServerMode> NewMode(ScanOptions options = {});

}  // namespace orvane::mode::music
