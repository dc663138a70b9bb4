// The sink writes the music imports share: artists and composers by name,
// collaboration edges between the artists of one credit, the entity a file
// holds under a role (a track, or one song of a chiptune file), the file's
// link to it with its album, and the clean-up of a track's scan edges before
// a re-import. Optional sink operations are looked up at each use; without
// them these fall back or do nothing, as each comment says.
//
// No state and no locks: safe from several import tasks at once, relying on
// the sink to serialise its writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"
#include "core/sink.h"

namespace orvane::mode::music {

inline constexpr std::string_view kUnknownArtist = "Unknown Artist";

// SanitizeArtistCredit of the credit against the titles, else of the
// fallback credit, else "Unknown Artist".
std::string sanitizeArtistFallback(std::string_view credit, std::string_view fallback,
                                   std::string_view album, std::string_view title);

// Upserts the artist "music.artist" named by the canonical form of name
// ("Unknown Artist" when nothing remains); answers the sink's id or error.
base::Result<std::string> upsertArtist(const std::string& name, core::ScanSink& sink);
// The same for a composer: composers are artist entities, so a composer and
// an artist of one name are one entity.
base::Result<std::string> upsertComposer(const std::string& name, core::ScanSink& sink);
// Upserts each name in order (an empty list as "Unknown Artist") and answers
// the ids without empties and repeats. The first error ends the call; the
// artists written before it stay.
base::Result<std::vector<std::string>> upsertArtists(const std::vector<std::string>& names,
                                                     core::ScanSink& sink);
// A relationship as the scan writes it: source "scan", no confidence.
core::Relationship scanRelationship(const std::string& from, const std::string& to,
                                    std::string relType, std::string role = {});
// Writes "music.collaborated_with" both ways for every pair of the distinct
// ids; write errors are ignored.
void collabRels(const std::vector<std::string>& ids, core::ScanSink& sink);

// The entity of the type linked to the file under the role, when the sink can
// tell; none for an empty file id, a sink without the lookup or a failing
// lookup.
std::optional<core::Entity> existingFileRoleEntity(const base::Context& ctx, core::ScanSink& sink,
                                                   const std::string& fileId,
                                                   const std::string& role,
                                                   const std::string& entityType);
// Upserts the file's entity under the role through the sink's file-role
// upsert when offered (so it keeps its id across re-imports), else a plain
// upsert by name.
base::Result<std::string> upsertFileRoleEntity(const base::Context& ctx, core::ScanSink& sink,
                                               const std::string& fileId, const std::string& role,
                                               const core::Entity& entity);
// Links the file to the entity under the role, then records the album as the
// file's album source when the sink can; the first error is returned.
base::Error linkMusicFileEntity(core::ScanSink& sink, const std::string& fileId,
                                const std::string& entityId, const std::string& albumId,
                                const std::string& role);
// Removes the scan's claims on the entity's edges of the types, when the sink
// can and the id is not empty; answers only the error.
base::Error clearScanRelationships(const base::Context& ctx, core::ScanSink& sink,
                                   const std::string& entityId,
                                   const std::vector<std::string>& relTypes);

// Removes empty entries and repeats, keeping the first occurrence.
std::vector<std::string> dedupeIDs(const std::vector<std::string>& ids);

}  // namespace orvane::mode::music
