/*
 * Turns a Roon browse export into a sealed manifest: the file is read under a size limit, decoded
 * into plain structs, then checked and moved into manifest items and collections.
 * SnapshotRoonExport drives these steps, with the ReadJSON overloads decoding and roonBuild
 * checking across records. The set of item keys ties the records together, as parents and playlist
 * entries must both be found in it. Sealing comes last, and the caller's manifest is filled only
 * once that has succeeded.
 */
#include "migration/roon.h"

#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "base/text.h"
#include "migration/read_helpers.h"

namespace orvane::migration {

// The export file's records, decoded by argument-dependent lookup from the
// list helpers of base/json.h.
namespace roon_export {

// A member the record lacks keeps its default, so an empty string or a zero stands for no value;
// roonBuild relies on that when it marks fields as present.
struct BrowseItem {
  std::string itemKey;
  std::string parentKey;
  std::string type;
  std::string title;
  std::string artist;
  std::string album;
  int64_t year = 0;
  int64_t disc = 0;
  int64_t track = 0;
  double durationSec = 0;
};

struct Playlist {
  std::string key;
  std::string name;
  std::vector<std::string> itemKeys;
};

// A file without schemaVersion or complete keeps 0 and false here, which roonBuild refuses.
struct BrowseExport {
  int64_t schemaVersion = 0;
  std::string instanceId;
  std::string collectorVersion;
  std::string apiVersion;
  bool complete = false;
  base::Time snapshotAt;
  std::map<std::string, int64_t> countsBefore;
  std::map<std::string, int64_t> countsAfter;
  std::vector<BrowseItem> items;
  std::vector<Playlist> playlists;
};

// subtitle, hint and imageKey are part of the format but not used.
base::Error ReadJSON(const base::JsonValue& v, BrowseItem& out) {
  if (!v.is_object()) return base::JsonNotAnObject("item");
  return base::MemberReader(v.get_object())
      .Read("itemKey", out.itemKey)
      .Read("parentKey", out.parentKey)
      .Read("type", out.type)
      .Read("title", out.title)
      .Read("artist", out.artist)
      .Read("album", out.album)
      .Read("year", out.year)
      .Read("disc", out.disc)
      .Read("track", out.track)
      .Read("durationSec", out.durationSec)
      .err();
}

base::Error ReadJSON(const base::JsonValue& v, Playlist& out) {
  if (!v.is_object()) return base::JsonNotAnObject("playlist");
  return base::MemberReader(v.get_object())
      .Read("key", out.key)
      .Read("name", out.name)
      .Read("itemKeys", out.itemKeys)
      .err();
}

base::Error ReadJSON(const base::JsonValue& v, BrowseExport& out) {
  if (!v.is_object()) return base::JsonNotAnObject("export");
  const auto& o = v.get_object();
  if (auto err = base::MemberReader(o)
                     .Read("schemaVersion", out.schemaVersion)
                     .Read("instanceId", out.instanceId)
                     .Read("collectorVersion", out.collectorVersion)
                     .Read("apiVersion", out.apiVersion)
                     .Read("complete", out.complete)
                     .Read("snapshotAt", out.snapshotAt)
                     .List("items", out.items)
                     .List("playlists", out.playlists)
                     .err()) {
    return err;
  }
  if (auto err = ReadMemberMap(o, "countsBefore", out.countsBefore)) return err;
  return ReadMemberMap(o, "countsAfter", out.countsAfter);
}

}  // namespace roon_export

namespace {

base::Error roonFail(std::string_view what) {
  return base::Error::New("roon browse export: " + std::string(what));
}

// The manifest item type of a browse item type; empty when it has none.
std::string_view roonItemType(std::string_view type) {
  // Case is folded first, so "TRACK" and "track" are one type. The returned views point at
  // literals and so outlive this local string.
  const std::string lower = base::ToLowerSimple(type);
  if (lower == "album") return "album";
  if (lower == "track") return "track";
  if (lower == "artist" || lower == "composer") return "artist";
  if (lower == "genre") return "genre";
  return {};
}

// Moves strings out of ex as it goes, so ex must not be used again afterwards. On failure m may be
// left half filled, which is why the caller passes a local one.
base::Error roonBuild(roon_export::BrowseExport& ex, const std::string& targetProfileId,
                      Manifest& m) {
  if (ex.schemaVersion != 1 || !ex.complete) return roonFail("incomplete or unsupported export");
  if (base::TrimSpace(ex.instanceId).empty() || base::TrimSpace(ex.collectorVersion).empty()) {
    return roonFail("instance and collector version required");
  }
  // This loop finds sections that vanished or changed, but not ones that only the second map has.
  // With albums and tracks before and the same two plus genres after, each lookup succeeds and
  // only the size comparison below, 2 against 3, refuses the export.
  for (const auto& [section, before] : ex.countsBefore) {
    auto it = ex.countsAfter.find(section);
    if (it == ex.countsAfter.end() || it->second != before)
      return roonFail("section count changed");
  }
  if (ex.countsBefore.size() != ex.countsAfter.size()) return roonFail("section set changed");

  std::set<std::string, std::less<>> keys;
  m.items.reserve(ex.items.size());
  for (auto& bi : ex.items) {
    // Keys are compared exactly as written and copied into the set before the move below, since
    // the parent and playlist checks still need them. Two keys that differ only in surrounding
    // spaces pass here and are left to Seal.
    if (!keys.insert(bi.itemKey).second) return roonFail("duplicate item key");
    const std::string_view type = roonItemType(bi.type);
    if (type.empty() || base::TrimSpace(bi.itemKey).empty()) {
      return roonFail("invalid item classification");
    }
    Item it;
    it.key = std::move(bi.itemKey);
    it.parentKey = std::move(bi.parentKey);
    it.type = std::string(type);
    it.title = std::move(bi.title);
    it.artist = std::move(bi.artist);
    it.album = std::move(bi.album);
    it.year = bi.year;
    it.disc = bi.disc;
    it.track = bi.track;
    it.durationSec = bi.durationSec;
    // The title is marked even when it is empty, the other fields only when they carry a value: an
    // album with year 1959 and no artist gets title and year.
    it.fieldPresent["title"] = true;
    if (!it.artist.empty()) it.fieldPresent["artist"] = true;
    if (!it.album.empty()) it.fieldPresent["album"] = true;
    if (it.year != 0) it.fieldPresent["year"] = true;
    if (it.disc != 0) it.fieldPresent["disc"] = true;
    if (it.track != 0) it.fieldPresent["track"] = true;
    if (it.durationSec > 0) it.fieldPresent["duration"] = true;
    m.items.push_back(std::move(it));
  }
  // A second pass, because a child may be listed before its parent and the set is complete only
  // now.
  for (const auto& it : m.items) {
    if (!it.parentKey.empty() && !keys.contains(it.parentKey)) {
      return roonFail("missing parent context");
    }
  }

  for (auto& pl : ex.playlists) {
    if (pl.key.empty()) return roonFail("playlist key required");
    for (const auto& k : pl.itemKeys) {
      if (!keys.contains(k)) return roonFail("playlist references unknown item");
    }
    m.collections.push_back({.key = "playlist:" + pl.key,
                             .name = std::move(pl.name),
                             .kind = "playlist",
                             .itemKeys = std::move(pl.itemKeys)});
  }

  m.schemaVersion = kManifestSchemaVersion;
  m.source = {.type = std::string(kSourceRoon),
              .instanceId = std::move(ex.instanceId),
              .apiVersion = std::move(ex.apiVersion),
              .adapterVersion = "1",
              .normalizerVersion = "1"};
  m.snapshotAt = ex.snapshotAt;
  m.capabilities = {{"publicBrowse", true},
                    {"playlists", true},
                    {"physicalParts", false},
                    {"externalIds", false},
                    {"userState", false}};
  m.targetProfileId = targetProfileId;
  return base::Error();
}

}  // namespace

base::Error SnapshotRoonExport(const std::string& path, const std::string& targetProfileId,
                               Manifest& out, const SealOptions& opts) {
  out = Manifest{};
  std::string text;
  if (auto err = ReadWholeFile(path, kRoonExportMaxBytes, text)) {
    // The limit is not negative, so ReadWholeFile checks file type and size. Those two errors name
    // no source and are reworded here, while system errors already carry the path.
    if (err.Is(kErrNotRegularFile)) return roonFail("not a regular file");
    if (err.Is(kErrFileTooLarge)) return roonFail("file larger than 256 MiB");
    return err;
  }
  roon_export::BrowseExport ex;
  if (auto err = base::FromJSONInArena(text, ex)) {
    return base::wrapf(err, "roon browse export: invalid JSON: {}", err.message());
  }
  // The structs own their strings, so the text, up to 256 MiB, can be released before the manifest
  // is built.
  text = std::string();
  Manifest m;
  if (auto err = roonBuild(ex, targetProfileId, m)) return err;
  if (auto err = Seal(m, opts)) return err;
  out = std::move(m);
  return base::Error();
}

}  // namespace orvane::migration
