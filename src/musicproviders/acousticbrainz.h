// The AcousticBrainz dump provider ("acousticbrainz"): the high-level audio
// descriptors of a track (moods, danceability, voice or instrumental) read
// from a local AcousticBrainz dump file, one JSON object per line, found by
// the track's MusicBrainz recording identifier. It makes no network
// request; the registry sorts it among the local dataset providers.
//
// A dump row names its recording ("mbid", "recording_mbid",
// "recordingMbid" or "id") and holds its descriptors inside "highlevel" or
// at its own top level; a wrapper line holds such a row under the member
// named by the recording identifier in lower case. A descriptor is an
// object with "value" (the winning class, such as "happy" or "not_happy")
// and "probability" ("all" is read as a number when that is 0 or missing).
//
// The dump is read through its side index (acousticbrainz_index.h): it is
// indexed on the first lookup, and again after its size or modification
// time changed; each lookup then reads one line.
//
// Thread safety: safe from any thread; any number of calls may run at once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "enrich/provider.h"
#include "musicproviders/acousticbrainz_index.h"

namespace orvane::musicproviders {

// The analyser version of every observation the provider makes.
inline constexpr std::string_view kAcousticBrainzAnalyzerVersion = "acousticbrainz-dump/2022";
// The confidence of every observation the provider makes.
inline constexpr double kAcousticBrainzConfidence = 0.75;

struct acousticBrainzProvider {
  std::string dumpPath{};  // trimmed; empty disables the provider
  // Where the side index goes when the dump's folder is not writable.
  std::string cacheDir{};
  int64_t maxLineBytes = kAcousticBrainzMaxLineBytes;
};

// What a dump row says: the entity attributes ("mood_ab", "valence",
// "danceability", "instrumental", "vocal", "electronic_score"), the
// numeric facts ("mood_happy", ..., "valence", "danceability",
// "instrumental_score") and the text facts ("vocal").
struct acousticBrainzFactSet {
  base::JsonObject attrs{};
  std::map<std::string, double> numeric{};
  std::map<std::string, std::string> text{};
};

// The facts of a row; its descriptors are read from "highlevel" when that
// is a non-empty object, else from the row itself. A mood whose value is
// "not_" and the mood's short name counts 1 minus its probability.
acousticBrainzFactSet acousticBrainzFacts(const base::JsonObject& row);

class AcousticBrainzProvider : public enrich::Provider {
 public:
  explicit AcousticBrainzProvider(acousticBrainzProvider record);

  // "music.track" of mode "music" with a MusicBrainz recording identifier
  // ("musicbrainz" or "musicbrainz.recording"): the row's facts as
  // attributes and one observation per fact; found when the row gave an
  // attribute. Errors of the dump and its index come back (a dump that
  // cannot be opened fails every track that has an identifier; tracks
  // without one never touch it).
  base::Result<enrich::Outcome> Enrich(const base::Context& ctx,
                                       const enrich::Input& in) const override;
  // True for "music" while the dump path is not empty.
  bool ForMode(std::string_view mode) const override;
  std::string ID() const override { return "acousticbrainz"; }

  // The row of the recording id (trimmed, case ignored): the line's object
  // when it names that recording, else its member of that exact name when
  // that is an object; nullopt when the dump has none.
  base::Result<std::optional<base::JsonObject>> lookup(const base::Context& ctx,
                                                       std::string_view id) const;

  // The side index; null when the dump path is empty.
  AcousticBrainzIndex* index() const { return index_.get(); }

 private:
  acousticBrainzProvider p_;
  std::shared_ptr<AcousticBrainzIndex> index_;
};

// The provider over the dump at dumpPath (trimmed), its side index in
// cacheDir when the dump's folder is not writable. No file is touched
// until the first lookup.
std::shared_ptr<const enrich::Provider> NewAcousticBrainzProvider(std::string_view dumpPath,
                                                                  std::string_view cacheDir = {});

}  // namespace orvane::musicproviders
