// A small in-memory scan sink for the music import tests: entities matched
// by type and canonical name (or by id when one is given), relationships and
// links recorded in order, optional operations offered by FileRoleSink, and
// injectable failures.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/crypto.h"
#include "core/sink.h"

namespace orvane::mode::music::testing {

// Keeps what an import writes in public containers, so that a test can inspect the result directly
// or through the lookup helpers. Entities live in a map under their id, while relationships,
// links, artwork and external ids are appended without any duplicate check. FileRoleSink reads the
// same containers: its role lookup walks the links to reach an entity, so a link has to be
// recorded before a file's entity can be found that way. The failure switches are read on each
// call and can be changed between calls.
class MemorySink : public core::ScanSink {
 public:
  std::map<std::string, core::Entity> entities;  // by id
  std::vector<core::Relationship> rels;
  std::vector<std::tuple<std::string, std::string, std::string>> links;  // file, entity, role
  std::vector<core::Artwork> artwork;
  std::vector<core::ExternalID> externalIds;
  // Entity types whose upsert fails.
  std::set<std::string> failTypes;
  bool failLink = false;

  base::Error AddArtwork(const core::Artwork& a) override {
    artwork.push_back(a);
    return {};
  }
  base::Error AddExternalID(const core::ExternalID& id) override {
    externalIds.push_back(id);
    return {};
  }
  base::Error LinkFileEntity(const std::string& fileId, const std::string& entityId,
                             const std::string& role) override {
    // Tested before the append, so a refused link leaves no entry behind.
    if (failLink) return base::Error::New("link failed");
    links.emplace_back(fileId, entityId, role);
    return {};
  }
  base::Result<std::string> UpsertEntity(const core::Entity& e) override {
    // Comes before both the id path and the name path, so a failing type leaves the map unchanged.
    if (failTypes.contains(e.type)) return base::Error::New("upsert " + e.type + " failed");
    if (!e.id.empty()) {
      entities[e.id] = e;
      return e.id;
    }
    // A match returns the existing id and leaves the stored entity as it was; the other fields of
    // e are dropped. Only an entity that carries an id replaces a stored one.
    for (auto& [id, stored] : entities) {
      if (stored.type == e.type && stored.canonicalName == e.canonicalName) return id;
    }
    core::Entity copy = e;
    copy.id = base::NewID();
    entities[copy.id] = copy;
    return copy.id;
  }
  // Records nothing and gives a new id on every call, even for the same file.
  base::Result<std::string> UpsertFile(const core::File&) override { return base::NewID(); }
  base::Result<std::string> UpsertRelationship(const core::Relationship& r) override {
    rels.push_back(r);
    return base::NewID();
  }

  // Helpers for assertions.
  std::vector<core::Entity> ofType(const std::string& type) const {
    std::vector<core::Entity> out;
    for (const auto& [id, e] : entities) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }
  std::string idOf(const std::string& type, const std::string& name) const {
    // The map is ordered by id, so if several entities share type and name, the one with the
    // smallest id is returned.
    for (const auto& [id, e] : entities) {
      if (e.type == type && e.canonicalName == name) return id;
    }
    return "";
  }
  size_t count(const std::string& relType) const {
    size_t n = 0;
    for (const auto& r : rels) n += r.relType == relType ? 1 : 0;
    return n;
  }
};

// MemorySink with the file-role lookups, the edge clean-up and album sources.
class FileRoleSink : public MemorySink,
                     public core::EntityForFileRoleSink,
                     public core::UpsertEntityForFileRoleSink,
                     public core::ClearScanRelationshipsForEntitySink,
                     public core::MusicFileAlbumSourceSink {
 public:
  std::map<std::string, std::string> albumSources;  // file -> album
  std::vector<std::string> cleared;                 // entity ids cleared

  base::Result<std::optional<core::Entity>> EntityForFileRole(const base::Context&,
                                                              const std::string& fileId,
                                                              const std::string& role,
                                                              const std::string& type) override {
    for (const auto& [f, e, r] : links) {
      // The first fitting link in recording order wins. The contains test must precede
      // entities[e], which would otherwise insert a blank entity for an unknown id.
      if (f == fileId && r == role && entities.contains(e) && entities[e].type == type) {
        return std::optional<core::Entity>(entities[e]);
      }
    }
    // Finding nothing is a success with an empty optional, not an error.
    return std::optional<core::Entity>();
  }
  base::Result<std::string> UpsertEntityForFileRole(const base::Context& ctx,
                                                    const std::string& fileId,
                                                    const std::string& role,
                                                    const core::Entity& e) override {
    auto found = EntityForFileRole(ctx, fileId, role, e.type);
    if (found && *found) {
      core::Entity updated = e;
      // Taking over the found id lets a renamed entity keep its links and relationships. Without a
      // linked entity, the name match of UpsertEntity decides.
      updated.id = (*found)->id;
      entities[updated.id] = updated;
      return updated.id;
    }
    return UpsertEntity(e);
  }
  base::Result<int64_t> ClearScanRelationshipsForEntity(
      const base::Context&, const std::string& id, const std::vector<std::string>& types) override {
    // Noted even when no relationship is removed afterwards.
    cleared.push_back(id);
    int64_t n = 0;
    std::erase_if(rels, [&](const core::Relationship& r) {
      // Either end may be the entity, but the type must be listed. With A-B and B-C of type "x"
      // and B-D of type "y", clearing B for {"x"} removes two and returns 2; an empty type list
      // removes none.
      bool hit = (r.fromEntityId == id || r.toEntityId == id) &&
                 std::find(types.begin(), types.end(), r.relType) != types.end();
      n += hit ? 1 : 0;
      return hit;
    });
    return n;
  }
  base::Error SetMusicFileAlbumSource(const std::string& fileId,
                                      const std::string& albumId) override {
    // A later call for the same file replaces the earlier album.
    albumSources[fileId] = albumId;
    return {};
  }
};

}  // namespace orvane::mode::music::testing
