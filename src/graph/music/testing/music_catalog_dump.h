// A sorted text dump of what the music reconciliation changes in a
// catalogue, for tests that compare a catalogue after a run with another
// one or with an expected text: music entities, their file links, edges and
// edge claims, external ids, identity claims, the canonical map, the album
// sources, the "music_" meta keys and the music repair journal.
//
// The dump leaves out times and row ids, and replaces the ids that the
// code under test draws at random (32 lower-case hex digits, base::NewID)
// with stable labels: an entity's id becomes "<type>#<canonical name>"
// (ids inside the name replaced in turn), a journal row's entity that is
// gone becomes the label of its type and name, and any other drawn id
// inside a text becomes "#drawn". Ids that are not drawn (the builder's
// "album-000001", "track-...", "file-...") stay as they are. Attributes
// are written in their one stored form (sorted members), so two builds
// that merged the same members in another order dump alike.
//
// Reads through db (a pool or an open transaction); not thread-safe beyond
// what db allows. A failing query ends the dump with a line "error: " and
// the message, so that no comparison with a good dump can succeed.
#pragma once

#include <string>
#include <string_view>

#include "base/sqlite/sqlite.h"

namespace orvane::graph {

std::string musicCatalogDump(base::sqlite::Executor& db);

// The dump without the repairs' skip markers ("meta: music_repair_clean:"
// lines), which hold the revisions they were stored at: for comparing a
// catalogue before and after a run that changed nothing else.
std::string musicCatalogDumpWithoutSkipMarkers(base::sqlite::Executor& db);

// The first line at which two dumps differ, with its number and both
// texts, or "" when they are equal: a failure message short enough to read.
std::string musicCatalogDumpDifference(std::string_view a, std::string_view b);

}  // namespace orvane::graph
