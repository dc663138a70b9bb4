// The migration manifest: one sealed, self-describing snapshot of a Plex
// server or a Roon library, its canonical JSON form, and the digests that
// name payloads, targets and runs.
//
// Records are plain values. Their members are declared in serialisation
// order and named as their JSON keys. The canonical form (CanonicalJSON) is
// compact, keeps that member order, leaves out members that are empty where
// the record says so, sorts map members by key in byte order, writes reals
// in the shortest text that reads back to the same double, times in RFC 3339
// with their own zone, and escapes <, >, &, U+2028 and U+2029. Every hash of
// the package is taken over this form, and manifest files hold it indented.
//
// Nothing here logs; every failure is an error value whose message begins
// with "migration manifest: " (or is a file error returned as it came).
// All functions are safe from any thread on distinct manifests.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace orvane::migration {

// The package's replaceable clock. An empty Clock means the real clock
// (base::Time::Now(), in UTC).
using Clock = std::function<base::Time()>;
// The clock's current time, or the real UTC time when the clock is empty.
base::Time ClockNow(const Clock& clock);

inline constexpr int64_t kManifestSchemaVersion = 1;
// The largest manifest file ReadManifest reads: room for the Plex
// snapshot's item limit, so that a file given by hand has a bound.
inline constexpr int64_t kManifestMaxBytes = int64_t{2} << 30;
inline constexpr std::string_view kSourcePlex = "plex";
inline constexpr std::string_view kSourceRoon = "roon";

// Where a snapshot came from. JSON: type, instanceId, apiVersion (left out
// when empty), adapterVersion, normalizerVersion.
struct Source {
  std::string type{};               // "plex" or "roon"
  std::string instanceId{};         // Plex machine identifier, Roon core instance
  std::string apiVersion{};         // the source's reported version
  std::string adapterVersion{};     // default "1"
  std::string normalizerVersion{};  // default "1"

  friend bool operator==(const Source&, const Source&) = default;
};

// One physical file the source plays. JSON: path, size, durationSec,
// contentHash (the last three left out when 0 or empty).
struct Part {
  std::string path{};  // as the source reports it
  int64_t size = 0;    // bytes
  double durationSec = 0;
  std::string contentHash{};  // the source's own file hash

  friend bool operator==(const Part&, const Part&) = default;
};

// The source user's state for one item. JSON: rating and watched (left out
// when absent), positionSec, durationSec (left out when 0), updatedAt
// (always written; the zero time when the source gave none).
struct UserState {
  std::optional<double> rating{};  // absent and 0 differ
  std::optional<bool> watched{};   // absent: unknown
  double positionSec = 0;
  double durationSec = 0;
  base::Time updatedAt{};

  friend bool operator==(const UserState&, const UserState&) = default;
};

// One movie, show, season, episode, artist, album, track or genre. JSON:
// key, parentKey, type, title, artist, album, year, season, episode, disc,
// track, durationSec, externalIds, parts, userState, fieldPresent,
// payloadHash; all but key, type, title and payloadHash are left out when
// empty, 0 or absent.
struct Item {
  std::string key{};        // unique within the manifest, never blank
  std::string parentKey{};  // the season of an episode, the album of a track
  std::string type{};       // "movie", "show", "season", "episode", "artist", ...
  std::string title{};
  std::string artist{};  // album artist, track artist, or an episode's show
  std::string album{};   // a track's album title
  int64_t year = 0;
  int64_t season = 0;
  int64_t episode = 0;
  int64_t disc = 0;
  int64_t track = 0;
  double durationSec = 0;
  std::map<std::string, std::string> externalIds{};  // lower-case scheme -> identifier
  std::vector<Part> parts{};                         // in the source's order
  std::optional<UserState> userState{};
  std::map<std::string, bool> fieldPresent{};  // descriptive fields the source supplied
  std::string payloadHash{};                   // set by Seal

  friend bool operator==(const Item&, const Item&) = default;
};

// A collection or playlist of the source. JSON: key, name, kind, itemKeys
// (null when empty).
struct Collection {
  std::string key{};  // "collection:..." or "playlist:..."
  std::string name{};
  std::string kind{};                   // "collection" or "playlist"
  std::vector<std::string> itemKeys{};  // in the source's order

  friend bool operator==(const Collection&, const Collection&) = default;
};

// One library (section) of the source. JSON: key, name, type, folders (left
// out when empty).
struct SourceLibrary {
  std::string key{};
  std::string name{};
  std::string type{};  // "movie", "show", "artist", ...
  std::vector<std::string> folders{};

  friend bool operator==(const SourceLibrary&, const SourceLibrary&) = default;
};

// One outside user to whom the source owner shared libraries. JSON:
// externalId, email, username (each left out when empty), libraryKeys
// (always written; null when empty).
struct Share {
  std::string externalId{};
  std::string email{};  // lower-case
  std::string username{};
  std::vector<std::string> libraryKeys{};  // sorted

  friend bool operator==(const Share&, const Share&) = default;
};

// The sealed snapshot of one source. JSON: schemaVersion, source,
// snapshotAt, capabilities (null when empty), targetProfileId, items (null
// when empty), collections, libraries, shares (left out when empty), counts,
// snapshotHash.
struct Manifest {
  int64_t schemaVersion = 0;  // Seal turns 0 into 1
  Source source{};
  base::Time snapshotAt{};  // Seal turns the zero time into now (UTC)
  std::map<std::string, bool> capabilities{};
  std::string targetProfileId{};  // default "default"
  std::vector<Item> items{};      // sorted by key after Seal
  std::vector<Collection> collections{};
  std::vector<SourceLibrary> libraries{};
  std::vector<Share> shares{};
  std::map<std::string, int64_t> counts{};  // items, collections, libraries, shares
  std::string snapshotHash{};               // 64 lower-case hex characters

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// --- canonical JSON ---

// The canonical compact text of a manifest, an item (with or without its
// parts), a user state, a collection, and maps as the manifest holds them
// (an empty map is "null").
std::string CanonicalJSON(const Manifest& m);
std::string CanonicalJSON(const Item& item);
std::string CanonicalJSONWithoutParts(const Item& item);
std::string CanonicalJSON(const UserState& state);
std::string CanonicalJSON(const Collection& c);
std::string CanonicalJSON(const std::map<std::string, std::string>& m);
std::string CanonicalJSON(const std::map<std::string, bool>& m);
std::string CanonicalJSON(const std::map<std::string, int64_t>& m);
// Any parsed JSON value, its objects' members sorted by key in byte order.
std::string CanonicalJSON(const base::JsonValue& v);

// A writer that writes strings in the canonical form's escapes, for
// callers that build larger canonical texts of their own.
base::JsonWriter CanonicalWriter();

// The canonical text indented by two spaces per level (": " after keys,
// "[]" and "{}" kept whole), the form of manifest files. Reading it back
// gives the same values.
std::string IndentCanonicalJSON(std::string_view compact);

// --- digests ---

// The SHA-256 digest of bytes as 64 lower-case hexadecimal characters.
std::string HashBytes(std::string_view bytes);
// HashBytes of the strings joined with one zero byte between neighbours.
std::string TargetHash(std::initializer_list<std::string_view> parts);
std::string TargetHash(const std::vector<std::string>& parts);

// The run identifier: the first 32 characters of TargetHash of the source
// type, instance, snapshot hash and target profile, as the manifest holds
// them (call it on a sealed manifest).
std::string RunID(const Manifest& m);

// --- sealing, checking and files ---

struct SealOptions {
  Clock clock{};  // gives snapshotAt when the manifest has none
};

// Fills defaults, trims and sorts item keys, drops exact duplicate items,
// sorts collections, libraries and shares, counts, and sets every item's
// payloadHash and the snapshotHash. Idempotent on a sealed manifest. Errors:
// "migration manifest: empty item key", "migration manifest: conflicting
// duplicate item \"key\"", "migration manifest: unsupported source
// \"type\"", "migration manifest: source instance is required". A failed
// Seal may leave new hashes behind: discard the manifest.
base::Error Seal(Manifest& m, const SealOptions& opts = {});

// Checks the schema version ("migration manifest: unsupported schema N"),
// the source (Seal's messages), and that sealing a copy reproduces the
// stored snapshotHash ("migration manifest: snapshot hash mismatch").
// Never changes m.
base::Error Validate(const Manifest& m);

// Seals m in place, then writes its indented canonical form and a newline
// to path, created or truncated with permission 0600 (set again on an
// existing file). Nothing is written when sealing fails.
base::Error WriteManifest(const std::string& path, Manifest& m, const SealOptions& opts = {});

// Reads and decodes the file at path into out (members outside the format
// are ignored; null lists and maps read as empty) and returns Validate's
// result, so out holds what the file held even when that fails. A read or
// decoding error leaves out empty; so does a path that is not a regular file
// ("migration manifest: not a regular file") or a file over
// kManifestMaxBytes ("migration manifest: file larger than 2 GiB"), refused
// before anything is read.
base::Error ReadManifest(const std::string& path, Manifest& out);

// Decodes a manifest from JSON text, without validating it.
base::Error DecodeManifest(std::string_view text, Manifest& out);

}  // namespace orvane::migration
