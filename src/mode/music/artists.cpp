// Artist, composer, collaboration and file-role writes of the music imports.
#include "mode/music/artists.h"

#include <unordered_set>

#include "base/text.h"
#include "musicmeta/musicmeta.h"

namespace orvane::mode::music {
namespace {

// Both public upserts pass through here, so an artist and a composer always reach the sink with
// the same type, modeId and name rules.
base::Result<std::string> upsertArtistEntity(const std::string& name, core::ScanSink& sink) {
  const std::string full = musicmeta::CanonicalArtistName(name);
  std::string canonical(base::TrimSpace(full));
  // The test comes after trimming, so a canonical name made of blanks alone also becomes
  // kUnknownArtist instead of a blank entity.
  if (canonical.empty()) canonical = std::string(kUnknownArtist);
  return sink.UpsertEntity(core::Entity{
      .type = "music.artist",
      .canonicalName = std::move(canonical),
      .modeId = "music",
  });
}

}  // namespace

// A credit that cleaning empties counts as missing, and the fallback is cleaned against the same
// titles. The result is never empty.
std::string sanitizeArtistFallback(std::string_view credit, std::string_view fallback,
                                   std::string_view album, std::string_view title) {
  std::string clean = musicmeta::SanitizeArtistCredit(credit, album, title);
  if (!clean.empty()) return clean;
  clean = musicmeta::SanitizeArtistCredit(fallback, album, title);
  if (!clean.empty()) return clean;
  return std::string(kUnknownArtist);
}

std::vector<std::string> dedupeIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& id : ids) {
    // The empty test runs first, so an empty id never enters seen; insert reports false for a
    // repeat. {"b", "", "a", "b"} gives {"b", "a"}.
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(id);
  }
  return out;
}

base::Result<std::string> upsertArtist(const std::string& name, core::ScanSink& sink) {
  return upsertArtistEntity(name, sink);
}

base::Result<std::string> upsertComposer(const std::string& name, core::ScanSink& sink) {
  return upsertArtistEntity(name, sink);
}

base::Result<std::vector<std::string>> upsertArtists(const std::vector<std::string>& names,
                                                     core::ScanSink& sink) {
  const std::vector<std::string> unknown{std::string(kUnknownArtist)};
  // Both arms are lvalues of one type, so list refers to one of them without a copy. That is why
  // unknown is a named local that outlives the loop.
  const std::vector<std::string>& list = names.empty() ? unknown : names;
  std::vector<std::string> ids;
  ids.reserve(list.size());
  for (const auto& name : list) {
    auto id = upsertArtist(name, sink);
    if (!id) return id.error();
    ids.push_back(std::move(*id));
  }
  // Repeats are removed by id, not by name, because two spellings can lead to one entity. The
  // answer can be shorter than names, so the two must not be indexed in parallel.
  return dedupeIDs(ids);
}

core::Relationship scanRelationship(const std::string& from, const std::string& to,
                                    std::string relType, std::string role) {
  return core::Relationship{
      .fromEntityId = from,
      .toEntityId = to,
      .relType = std::move(relType),
      .role = std::move(role),
      .source = "scan",
  };
}

void collabRels(const std::vector<std::string>& ids, core::ScanSink& sink) {
  // Distinct, non-empty ids rule out an edge from an artist to itself; with fewer than two of them
  // nothing is written.
  const std::vector<std::string> distinct = dedupeIDs(ids);
  for (size_t i = 0; i < distinct.size(); ++i) {
    // Starting at i + 1 meets each pair once, and the inner loop then writes its two directions.
    // Three artists give 3 pairs and 6 edges. One failed write does not stop the rest.
    for (size_t j = i + 1; j < distinct.size(); ++j) {
      for (auto [from, to] : {std::pair{i, j}, std::pair{j, i}}) {
        (void)sink.UpsertRelationship(
            scanRelationship(distinct[from], distinct[to], "music.collaborated_with"));
      }
    }
  }
}

std::optional<core::Entity> existingFileRoleEntity(const base::Context& ctx, core::ScanSink& sink,
                                                   const std::string& fileId,
                                                   const std::string& role,
                                                   const std::string& entityType) {
  auto* finder = dynamic_cast<core::EntityForFileRoleSink*>(&sink);
  if (finder == nullptr || fileId.empty()) return std::nullopt;
  auto found = finder->EntityForFileRole(ctx, fileId, role, entityType);
  // An error is flattened to "none", so the caller cannot tell a failed lookup from a missing
  // entity.
  if (!found) return std::nullopt;
  return *found;
}

base::Result<std::string> upsertFileRoleEntity(const base::Context& ctx, core::ScanSink& sink,
                                               const std::string& fileId, const std::string& role,
                                               const core::Entity& entity) {
  auto* upserter = dynamic_cast<core::UpsertEntityForFileRoleSink*>(&sink);
  // An empty file id cannot identify a file, so it takes the plain upsert, where neither fileId
  // nor role reaches the sink.
  if (upserter != nullptr && !fileId.empty()) {
    return upserter->UpsertEntityForFileRole(ctx, fileId, role, entity);
  }
  return sink.UpsertEntity(entity);
}

base::Error linkMusicFileEntity(core::ScanSink& sink, const std::string& fileId,
                                const std::string& entityId, const std::string& albumId,
                                const std::string& role) {
  // The link comes first, so a failed link leaves the album source untouched. If the album write
  // fails instead, the link stays.
  if (auto err = sink.LinkFileEntity(fileId, entityId, role)) return err;
  if (auto* albums = dynamic_cast<core::MusicFileAlbumSourceSink*>(&sink)) {
    // The role is not passed on: the album source belongs to the file, and linking a second role
    // of one file sets it again.
    return albums->SetMusicFileAlbumSource(fileId, albumId);
  }
  return {};
}

// Call this before writing the new edges: the sink gets just the entity and the types, nothing
// that tells an earlier import's edges from fresh ones.
base::Error clearScanRelationships(const base::Context& ctx, core::ScanSink& sink,
                                   const std::string& entityId,
                                   const std::vector<std::string>& relTypes) {
  auto* cleaner = dynamic_cast<core::ClearScanRelationshipsForEntitySink*>(&sink);
  if (cleaner == nullptr || entityId.empty()) return {};
  auto cleared = cleaner->ClearScanRelationshipsForEntity(ctx, entityId, relTypes);
  if (!cleared) return cleared.error();
  return {};
}

}  // namespace orvane::mode::music
