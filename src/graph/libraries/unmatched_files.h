// The unmatched files of the owner's repair screen, kept in the table
// unmatched_files by triggers on files, file_entities and
// match_reviews in the transaction of every write, so that the screen's
// count and first page read that table instead of every file.
#pragma once

#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "graph/schema.h"

// Whether the files row aliased f is unmatched: not "missing" (exactly as
// stored), without a metadata job still to run (pending or running: its
// tags are not read yet, so no link is expected), and linked to no entity
// or to an entity under match review. A string literal, so that the schema
// script can hold it.
#define ORVANE_UNMATCHED_FILE_SQL                                                        \
  "(f.scan_status <> 'missing' AND "                                                     \
  "NOT EXISTS (SELECT 1 FROM metadata_queue mq WHERE mq.file_id=f.id "                   \
  "AND mq.status IN ('pending','running')) AND ("                                        \
  "NOT EXISTS (SELECT 1 FROM file_entities fe WHERE fe.file_id=f.id) OR "               \
  "EXISTS (SELECT 1 FROM file_entities fe JOIN match_reviews mr ON mr.entity_id=fe.entity_id " \
  "WHERE fe.file_id=f.id)))"

namespace orvane::graph {

// Fills unmatched_files from the files once, for a catalogue the triggers
// did not keep from the start, or kept by an older rule (marked in meta by
// "unmatched_files_filled_jobs").
// Runs at open, in the migration.
base::Error migrateUnmatchedFiles(base::sqlite::Pool& db);

// The unmatched files' share of the schema script: their table with its
// indexes, after the match reviews; the triggers that keep it, at the end.
SchemaPart unmatchedFilesSchemaTables();
SchemaPart unmatchedFilesSchemaTriggers();

}  // namespace orvane::graph
