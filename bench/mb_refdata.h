// A synthetic stand-in for a set of the four MusicBrainz JSON dumps
// (artist, label, release-group and release .tar.xz, each a tar archive
// holding the dump's small files and "mbdump/<entity>", one JSON object a
// line) and the VERSION file beside them, made from a seed: every line is
// a function of its position, so the JSON is written in chunks on several
// threads, and a benchmark can draw lookup keys (an artist's name, a
// release group's or a release's title, year and track count) from
// positions without reading the files back.
//
// Two shapes of the same records. Real: lines as large as the published
// dumps' (a release about 12 KB: release events, label info with the
// label's own members, relations, cover-art flags, and per track its id,
// number, credits and a recording with credits of its own). Lean: the
// members the index reads and little else, so that the full-size set (5M
// releases, 55M tracks) takes a few GB and a few minutes. The records, and
// so every lookup key, are the same in both shapes.
//
// A release group's first release carries its title, credits and date;
// later releases join earlier groups (the oldest gather the most), a few
// of them as deluxe editions with a suffix and more tracks. Releases of a
// group share its recordings and their titles. Titles are mostly unique,
// but a list of common titles ("Greatest Hits", "Live"...) is shared by
// about 2.5% of the release groups, "Greatest Hits" by about 0.3%, so from
// about 150,000 release groups on some title is shared by more than 400
// groups and as many releases.
//
// The lines hold what an ingest must handle: accented, Cyrillic, Japanese
// and Greek names; titles with <, >, & and double quotes (written raw and
// escaped as JSON wants); null members; media without a format; vinyl
// track numbers; tracks without a length of their own; label info without
// a label or a catalogue number; releases without a date, a country or a
// label; and, on request, one release line of a given size (its tracks
// spread over many media) for the memory test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::bench::mb {

// The full-size set, near the published dumps' counts.
inline constexpr int64_t kFullReleases = 5'000'000;
inline constexpr int64_t kFullReleaseGroups = 3'900'000;
inline constexpr int64_t kFullArtists = 2'600'000;
inline constexpr int64_t kFullLabels = 300'000;
inline constexpr uint64_t kDefaultSeed = 20261202;
// The dump version written to VERSION (the published form).
inline constexpr std::string_view kDefaultVersion = "20261202-001001";
// The file a finished set leaves beside its archives, holding SetStamp.
inline constexpr std::string_view kSetMarker = ".complete";
// The four entities, in the order the index ingests them.
inline constexpr std::string_view kEntities[] = {"artist", "label", "release-group", "release"};

enum class Shape { kReal, kLean };

struct Counts {
  int64_t releases = 0;
  int64_t releaseGroups = 0;
  int64_t artists = 0;
  int64_t labels = 0;
};
// The counts of a set of this many releases, the others in the full set's
// proportions (each at least 1).
Counts CountsFor(int64_t releases);

// One credit of an "artist-credit" list.
struct Credit {
  int64_t artist = 0;  // the artist's position
  std::string artistID;
  std::string artistName;
  std::string sortName;
  std::string_view artistType;  // "" for null
  std::string name;             // as credited
  std::string joinPhrase;
};
// Every credit's name and join phrase joined, then trimmed: "A & B".
std::string CreditText(const std::vector<Credit>& credits);

struct Tag {
  std::string_view name;
  int64_t count = 0;
};

struct Alias {
  std::string name;
  std::string sortName;
  std::string_view locale;  // "" for null
  std::string_view type;    // "" for null
  bool primary = false;
};

struct Artist {
  int64_t index = 0;
  std::string id;
  std::string name;
  std::string sortName;
  std::string_view type;  // "" for null
  std::string_view area;  // the area's name; "" for no area
  std::string begin;      // life-span; "" for null
  std::string end;
  std::vector<Tag> genres;
  std::vector<Alias> aliases;
};

struct Label {
  int64_t index = 0;
  std::string id;
  std::string name;
  std::string_view type;  // "" for null
  std::string_view area;  // "" for no area
  int64_t labelCode = 0;  // 0 for null
};

struct ReleaseGroup {
  int64_t index = 0;
  std::string id;
  std::string title;
  std::string_view primaryType;  // "" for null
  std::vector<std::string_view> secondaryTypes;
  std::string firstReleaseDate;  // "" when no release has a date
  int64_t year = 0;              // of firstReleaseDate; 0 without one
  std::vector<Credit> credits;
  std::vector<Tag> genres;
  int64_t tracks = 0;  // of its first release
};

struct Medium {
  std::string_view format;  // "" for null
  int64_t tracks = 0;
};

// The members of a release the index reads, as written.
struct Release {
  int64_t index = 0;
  std::string id;
  int64_t releaseGroup = 0;  // its group's position
  std::string releaseGroupID;
  std::string title;
  std::vector<Credit> credits;
  std::string date;  // "" for null
  int64_t year = 0;  // of date; 0 without one
  std::string country;
  std::vector<Medium> media;
  int64_t tracks = 0;  // over all media
  // The first label-info entry's label name and catalogue number ("" for
  // null, or when there is no entry).
  std::string label;
  std::string catalogNumber;
  int64_t labelIndex = -1;  // that label's position; -1 for none
  int labelInfos = 0;       // entries of label-info
};

// One track of a release, in media order.
struct Track {
  int64_t disc = 0;    // the medium's position, from 1
  int64_t pos = 0;     // within the medium, from 1
  std::string number;  // "3", or "A3" on vinyl
  std::string id;
  std::string title;
  int64_t length = 0;  // ms; 0 for null
  std::string recordingID;
  std::string recordingTitle;
  int64_t recordingLength = 0;  // ms; 0 for null
};

class Model {
 public:
  // hugeLineBytes > 0 makes the release at hugeIndex() a line of about
  // that many bytes: enough tracks, on media of 100 tracks each.
  Model(Counts counts, Shape shape, uint64_t seed, int64_t hugeLineBytes = 0);

  const Counts& counts() const { return counts_; }
  Shape shape() const { return shape_; }
  uint64_t seed() const { return seed_; }
  int64_t hugeLineBytes() const { return hugeLineBytes_; }
  // The position of the huge release; -1 without one.
  int64_t hugeIndex() const { return hugeLineBytes_ > 0 ? counts_.releases / 2 : -1; }

  // The MBID (lower-case UUID, version 4) of the line at a position of an
  // entity; distinct across entities.
  std::string mbid(std::string_view entity, int64_t index) const;

  Artist artist(int64_t index) const;
  Label label(int64_t index) const;
  ReleaseGroup releaseGroup(int64_t index) const;
  Release release(int64_t index) const;
  // The tracks of a release, media in order, tracks in order.
  std::vector<Track> tracks(const Release& r) const;
  // Cheaper than artist(index).name, label(index).name.
  std::string artistName(int64_t index) const;
  std::string labelName(int64_t index) const;

  // Appends the JSON line of the element at a position of an entity (a
  // name of kEntities), ending in a line feed.
  void AppendLine(std::string_view entity, int64_t index, std::string& out) const;
  // The number of lines of an entity.
  int64_t count(std::string_view entity) const;

  uint64_t hash(int64_t index, uint64_t salt) const;

 private:
  // An artist's name, sort name and type.
  struct NameParts;
  NameParts nameParts(int64_t artist) const;
  // Position of the release that is group g's first release.
  int64_t firstReleaseOf(int64_t g) const;
  // How many groups have their first release before release i.
  int64_t groupsBefore(int64_t i) const;
  std::string word(uint64_t h) const;
  std::string groupTitle(int64_t g) const;
  std::string trackTitle(int64_t g, int64_t t) const;
  std::vector<Credit> credits(int64_t index, uint64_t salt) const;
  Credit credit(int64_t artist, uint64_t h) const;
  int64_t popularArtist(uint64_t h) const;
  int64_t popularLabel(uint64_t h) const;
  int64_t groupTracks(int64_t g) const;
  std::vector<Tag> genres(int64_t index, uint64_t salt, int percent) const;

  void appendArtist(int64_t index, std::string& out) const;
  void appendLabel(int64_t index, std::string& out) const;
  void appendReleaseGroup(int64_t index, std::string& out) const;
  // The members a group's line and a release's "release-group" share, up
  // to "artist-credit" (credits, as JSON); a label's likewise.
  void appendGroupHead(const ReleaseGroup& rg, std::string_view credits, std::string& out) const;
  void appendLabelHead(const Label& l, std::string& out) const;
  void appendRelease(int64_t index, std::string& out) const;
  void appendCredits(const std::vector<Credit>& credits, std::string& out) const;
  void appendGenres(const std::vector<Tag>& genres, bool withTags, std::string& out) const;
  void appendRelations(int64_t index, uint64_t salt, std::string_view entity,
                       std::string& out) const;
  void appendArea(std::string_view name, std::string& out) const;

  Counts counts_;
  Shape shape_;
  uint64_t seed_;
  int64_t hugeLineBytes_;
  int64_t hugeTracks_ = 0;  // of the huge release
};

// "<entity>.tar.xz".
std::string ArchiveName(std::string_view entity);

struct WriteOptions {
  std::string version = std::string(kDefaultVersion);
  // JSON writing threads; 0: the CPUs this process may run on, at most 8.
  int threads = 0;
  // xz's preset (0..9); xz runs with -T0, so it compresses in blocks on
  // every CPU and decompresses them in parallel too.
  int level = 1;
  // Lines a chunk; 0: about 16 MB of JSON.
  int64_t chunkLines = 0;
  // Per entity, in kEntities order: how many lines to write; -1 (or a
  // missing entry) writes them all.
  std::vector<int64_t> limits;
  // Where xz and tar are; "" finds them on PATH.
  std::string xz;
  std::string tar;
};

struct ArchiveOutcome {
  std::string file;
  int64_t lines = 0;
  uint64_t jsonBytes = 0;  // the member, before compression
  uint64_t bytes = 0;      // on disk
  double seconds = 0;
  base::Error err;
};

// Writes the four archives of a set into dir (which must exist), each
// through a temporary member file in dir (removed afterwards) packed by
// tar and xz, then VERSION; one outcome an archive, in kEntities order.
std::vector<ArchiveOutcome> WriteSet(const Model& model, const std::string& dir,
                                     const WriteOptions& opts);

// What a set was written with: a set is reused only when its marker holds
// the same text.
std::string SetStamp(const Model& model, const WriteOptions& opts);

}  // namespace orvane::bench::mb
