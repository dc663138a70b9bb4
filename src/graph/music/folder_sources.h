// Repairs of files' album sources within a folder: a file on a local
// (folder-keyed) album moves to the local album that its own album tags
// name, or, without tags, to the one tag-named album of its folder whose
// artist and title match the album it is on.
//
// The plan reads a snapshot (a read-only transaction is enough); the apply
// runs in the caller's write transaction, taken under the store's writer
// lock. Neither locks, begins, commits or rolls back. Database errors are
// returned unchanged, and the caller then rolls its transaction back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"

namespace orvane::graph {

// One planned move of a file's album source.
struct MusicAlbumSourceRepairCandidate {
  std::string fileId;
  std::string expectedId;  // the album to move to
  std::string currentId;   // the album the file is on when planned

  bool operator==(const MusicAlbumSourceRepairCandidate&) const = default;
};

// What an apply changed.
struct FolderAlbumSourceRepairCounts {
  int64_t filesReassigned = 0;
  // Distinct albums that files were moved off.
  int64_t albumsRepaired = 0;
};

// The moves, in ascending file id, for the live files of music libraries
// whose album source is a local album (source key "folder:...") and whose
// MusicBrainz album tags hold no release identifier. One query reads every
// album source with its file's tags and its album's attributes; an entity
// is read only for a tag-named album other than the file's current one.
// The first database error ends the plan and is returned unchanged; a
// tag-named album that does not exist is no error.
base::Result<std::vector<MusicAlbumSourceRepairCandidate>> planFolderMusicAlbumSourceRepairsTx(
    const base::Context& ctx, base::sqlite::Executor& tx);

// Moves each candidate's file to its expected album, but only while the
// file is still on the candidate's current album (a file moved meanwhile is
// left alone and not counted), with one time (now, whole seconds) for all.
// counts is overwritten: the files moved and the distinct albums they left;
// on an error it holds what was reached before it, and the error is the
// failing statement's, unchanged. No candidates: no statement at all.
base::Error applyFolderMusicAlbumSourceRepairsTx(
    const base::Context& ctx, base::sqlite::Executor& tx,
    const std::vector<MusicAlbumSourceRepairCandidate>& candidates,
    FolderAlbumSourceRepairCounts& counts);

// Whether two album titles name the same album: their lookup keys are
// equal and not empty, or are equal once a leading year from 1800 to 2099
// and its separator ("1999 - ", with a hyphen, en or em dash, full stop or
// underscore, then white space) are taken off either. Neither may have an
// empty lookup key.
bool compatibleFolderAlbumTitles(std::string_view a, std::string_view b);

}  // namespace orvane::graph
