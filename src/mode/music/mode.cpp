// The music mode's vocabulary: identity, entity types, navigation, home
// cards, the extension tables and the metadata pipeline version.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <unordered_set>

#include <re2/re2.h>

#include "base/text.h"
#include "mode/music/music.h"

namespace orvane::mode::music {

namespace {

// Looked up by string_view without building a string.
struct ExtHash {
  using is_transparent = void;
  // The hash and std::equal_to<> must both be transparent for contains() to take a string_view;
  // without either one the lookups below no longer compile, as a string_view does not turn into a
  // std::string implicitly.
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using ExtSet = std::unordered_set<std::string, ExtHash, std::equal_to<>>;

// Filled from the table on the first call and kept for the life of the program. As a
// function-local static it is initialised once even when several threads ask first at the same
// time.
const ExtSet& audioSet() {
  static const ExtSet set(AudioExtensions().begin(), AudioExtensions().end());
  return set;
}

const ExtSet& chiptuneSet() {
  static const ExtSet set(ChiptuneExtensions().begin(), ChiptuneExtensions().end());
  return set;
}

// A list of its own, not a subset of the audio table: "opus" is here but is not an audio
// extension, and "wav" is the reverse. A true answer from this set therefore does not mean that
// Recognize accepts the file.
const ExtSet& tagReadableSet() {
  static const ExtSet set{"mp3", "flac", "m4a", "aac", "alac", "ogg", "opus", "dsf"};
  return set;
}

// A pattern that does not compile is a programming fault: stop at once.
const RE2& mustCompile(const RE2& re) {
  // RE2 does not throw on a bad pattern; it only reports it through ok(), and matches against it
  // would simply fail.
  if (!re.ok()) {
    std::fprintf(stderr, "music: bad pattern %s: %s\n", re.pattern().c_str(), re.error().c_str());
    std::abort();
  }
  return re;
}

// One leading "." dropped, then lower-cased.
std::string normalisedExt(std::string_view ext) {
  // Just one dot goes: ".FlAc" becomes "flac", but "..mp3" becomes ".mp3", which is in no table.
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  return base::ToLowerSimple(ext);
}

}  // namespace

// Entries must be lower case and without a dot, since lookups compare them exactly. The order here
// carries no meaning for them; MetadataBackfillStages sorts its own copy.
const std::vector<std::string>& AudioExtensions() {
  static const std::vector<std::string> exts{"mp3",  "flac", "wav",  "wave", "w64", "wav64",
                                             "m4a",  "m4b",  "aac",  "alac", "ogg", "oga",
                                             "aiff", "aif",  "aifc", "dsf",  "dff"};
  return exts;
}

// Kept apart from the audio table because MetadataBackfillStages reads only that one: an extension
// moved from here to there would also join a backfill stage.
const std::vector<std::string>& ChiptuneExtensions() {
  static const std::vector<std::string> exts{"nsf", "nsfe", "gbs", "spc", "rsn", "vgm",
                                             "vgz", "mod",  "xm",  "it",  "s3m"};
  return exts;
}

// These tests do not normalise: "MP3" or ".mp3" gives false. Pass the result of extOf or
// normalisedExt.
bool IsAudioExtension(std::string_view ext) { return audioSet().contains(ext); }
bool IsChiptuneExtension(std::string_view ext) { return chiptuneSet().contains(ext); }
bool IsRecognizedMusicExtension(std::string_view ext) {
  return IsAudioExtension(ext) || IsChiptuneExtension(ext);
}
bool IsTagReadableExtension(std::string_view ext) { return tagReadableSet().contains(ext); }

// Scans back from the end to the last dot, so "a.b.c.mp3" gives "mp3" and ".hidden" gives
// "hidden". A slash met first ends the search, which keeps the dot of "dir.d/file" from counting.
std::string extOf(std::string_view name) {
  // The index stays one past the character looked at. That lets an unsigned counter stop at zero,
  // and makes substr(i) start just after the dot; for "ends." it is the empty tail.
  for (std::size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') return {};
    if (c == '.') return base::ToLowerSimple(name.substr(i));
  }
  return {};
}

// Unanchored, so a partial match finds "-3.50" inside longer text. It has no capturing group, so a
// match call that passes an output argument fails.
const RE2& NumericValuePattern() {
  static const RE2 re(R"([-+]?\d+(?:\.\d+)?)");
  return mustCompile(re);
}

// "1-03 - Intro" gives disc 1, track 3 and "Intro". TrackTitlePattern matches the same name as
// track 1 with title "03 - Intro", so a caller that wants the disc has to try this one first.
const RE2& DiscTrackTitlePattern() {
  static const RE2 re(R"(^\s*(\d{1,2})\s*[-._]\s*(\d{1,3})\s*[-._) ]+\s*(.+)$)");
  return mustCompile(re);
}

// At least one separator must follow the number: "07. Intro" gives 7 and "Intro", while
// "99Problems" does not match. Neither does "1999 - Song", as four digits are too many.
const RE2& TrackTitlePattern() {
  static const RE2 re(R"(^\s*(\d{1,3})\s*[-._) ]+\s*(.+)$)");
  return mustCompile(re);
}

// The whole name must be the word and its number, in any letter case: "CD 02" gives 2, and "CD 1
// Bonus" does not match.
const RE2& DiscFolderPattern() {
  static const RE2 re(R"((?i)^\s*(?:disc|disk|cd)\s*0*(\d{1,2})\s*$)");
  return mustCompile(re);
}

int64_t MetadataPipelineVersion(std::string_view) {
  // Every format, known or not, is at the same version.
  return 11;
}

// Sorting before grouping leaves each group sorted, and the map puts the stages in rising version
// order. With one shared version the result is a single stage of all 17 audio extensions.
std::vector<MetadataBackfillStage> MetadataBackfillStages() {
  std::vector<std::string> exts = AudioExtensions();
  std::sort(exts.begin(), exts.end());
  std::map<int64_t, std::vector<std::string>> byVersion;
  for (const std::string& ext : exts) byVersion[MetadataPipelineVersion(ext)].push_back(ext);
  std::vector<MetadataBackfillStage> stages;
  for (auto& [version, group] : byVersion) {
    // The 11 compared here is written separately from the one MetadataPipelineVersion returns; if
    // only that one changes, reapplyIdentity turns false.
    stages.push_back(MetadataBackfillStage{.pipelineVersion = version,
                                           .extensions = std::move(group),
                                           .reapplyIdentity = version == 11});
  }
  return stages;
}

// --- Mode ---

Mode::Mode(ScanOptions options) : options_(std::move(options)) {
  // WaitForAbandonedWorkers dereferences this pointer without a test, so it must be set before the
  // constructor ends.
  if (!options_.walk.workers) options_.walk.workers = std::make_shared<WorkerGroup>();
  // Compile the shared patterns now, so a bad one stops the program at start.
  (void)NumericValuePattern();
  (void)DiscTrackTitlePattern();
  (void)TrackTitlePattern();
  (void)DiscFolderPattern();
}

// Built anew on each call, so a caller may alter its copy. catalogRole and isPerson are
// independent: a label is an "agent" like an artist, yet not a person.
std::vector<core::EntityTypeDef> Mode::EntityTypes() const {
  return {
      {.id = "music.album",
       .name = "Album",
       .plural = "Albums",
       .isPerson = false,
       .catalogRole = "release"},
      {.id = "music.artist",
       .name = "Artist",
       .plural = "Artists",
       .isPerson = true,
       .catalogRole = "agent"},
      {.id = "music.track",
       .name = "Track",
       .plural = "Tracks",
       .isPerson = false,
       .catalogRole = "asset"},
      {.id = "music.composer",
       .name = "Composer",
       .plural = "Composers",
       .isPerson = true,
       .catalogRole = "agent"},
      {.id = "music.genre",
       .name = "Genre",
       .plural = "Genres",
       .isPerson = false,
       .catalogRole = "concept"},
      {.id = "music.mood",
       .name = "Mood",
       .plural = "Moods",
       .isPerson = false,
       .catalogRole = "concept"},
      {.id = "music.occasion",
       .name = "Occasion",
       .plural = "Occasions",
       .isPerson = false,
       .catalogRole = "concept"},
      {.id = "music.format",
       .name = "Format",
       .plural = "Formats",
       .isPerson = false,
       .catalogRole = "concept"},
      {.id = "music.label",
       .name = "Label",
       .plural = "Labels",
       .isPerson = false,
       .catalogRole = "agent"},
  };
}

// Both arguments are ignored, so a limit in the home context does not shorten the list. Routes
// here carry the "/music" prefix, unlike those in Nav.
base::Result<std::vector<core::HomeCard>> Mode::HomeCards(const base::Context&,
                                                          const core::HomeContext&) {
  return std::vector<core::HomeCard>{
      {.modeId = "music",
       .section = "Library",
       .title = "Music",
       .route = "/music",
       .priority = 10},
      {.modeId = "music",
       .section = "Recently Added",
       .title = "Recently Added Music",
       .route = "/music/recent",
       .priority = 20},
  };
}

std::vector<core::LibraryTypeDef> Mode::LibraryTypes() const { return {}; }

std::vector<core::NavSection> Mode::Nav() const {
  return {
      {.id = "recent", .label = "Recently Added", .route = "/recent"},
      {.id = "albums", .label = "Albums", .route = "/albums"},
      {.id = "artists", .label = "Artists", .route = "/artists"},
      {.id = "tracks", .label = "Tracks", .route = "/tracks"},
      {.id = "composers", .label = "Composers", .route = "/composers"},
      {.id = "genres", .label = "Genres", .route = "/genres"},
      {.id = "labels", .label = "Labels", .route = "/labels"},
      {.id = "formats", .label = "Formats", .route = "/formats"},
      {.id = "visualizers", .label = "Visualizers", .route = "/visualizers"},
      {.id = "unmatched", .label = "Unmatched Files", .route = "/unmatched"},
      {.id = "settings", .label = "Settings", .route = "/settings"},
  };
}

// Only the extension field decides; the path is not consulted, so "/x/y.mp3" with an empty
// extension is refused.
bool Mode::Recognize(const core::File& file) const {
  return IsRecognizedMusicExtension(normalisedExt(file.extension));
}

// "music.format" and "music.genre" are also entity type ids, so an id alone does not tell which of
// the two vocabularies it belongs to.
std::vector<core::RelationshipTypeDef> Mode::RelationshipTypes() const {
  return {
      {.id = "music.by", .name = "By"},
      {.id = "music.credit", .name = "Credit"},
      {.id = "music.collaborated_with", .name = "Collaborated with"},
      {.id = "music.on", .name = "On"},
      {.id = "music.has_track", .name = "Has track"},
      {.id = "music.format", .name = "Format"},
      {.id = "music.genre", .name = "Genre"},
      {.id = "music.composed", .name = "Composed"},
  };
}

base::Result<std::vector<core::Collection>> Mode::SmartCollections(const base::Context&) {
  return std::vector<core::Collection>{};
}

// A group passed in through the options may be shared with other holders, so the answer concerns
// the group, not this mode alone.
bool Mode::WaitForAbandonedWorkers(std::chrono::nanoseconds d) const {
  return options_.walk.workers->WaitIdle(d);
}

std::shared_ptr<core::ServerMode> NewMode(ScanOptions options) {
  return std::make_shared<Mode>(std::move(options));
}

}  // namespace orvane::mode::music
