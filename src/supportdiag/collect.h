// A read-only diagnostic picture of the running server for support: the
// build environment and the external tools, the database file sizes and
// checks, the libraries with the reachability of every folder, optional dry
// scanner runs and the tails of the newest session logs. Every problem met
// becomes a finding or an error member of the report, never a failure of
// the collection; only a missing catalogue store fails it. Nothing is
// written anywhere.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "supportdiag/options.h"
#include "supportdiag/report.h"

namespace orvane::supportdiag {

struct Collection {
  Report report;
  // Named artefacts: only the session-log tails, under "logs/<file name>".
  std::map<std::string, std::string> Artifacts;
};

// Collects the report. Fails only with "support diagnostics: graph store is
// required" when deps has no store. ctx bounds every query, storage call and
// tool run; once it ends the remaining steps fail quickly into findings and
// what was collected is still returned.
base::Result<Collection> Collect(const base::Context& ctx, const Dependencies& deps,
                                 const Options& opts);

// --- the steps, for the collection and its tests ---

// The sizes of the database file and of its "-wal" and "-shm" companions;
// nothing when the trimmed path is empty, 0 for a file that cannot be
// examined.
void collectFileSizes(const std::string& databasePath, DatabaseReport& out);

// The build's operating system, architecture and compiler, the host name
// and the program's path, and a probe of ffmpeg, ffprobe and fpcalc looked
// up on searchPath (a PATH value).
void collectEnvironment(const base::Context& ctx, std::string_view searchPath,
                        EnvironmentReport& out);

// Looks the tool up on searchPath and runs it with "-version" for at most
// 5 seconds: path and the first output line (at most 300 bytes) when it
// printed anything, else the lookup's or the run's error text.
ToolReport probeTool(const base::Context& ctx, const std::string& name,
                     std::string_view searchPath);

// The volume root of a local path: "/Volumes/<name>" for a path under a
// top-level "Volumes" folder, "/" for any other absolute path, "" for a
// relative path (and so for URIs of other schemes).
std::string volumeRoot(std::string_view path);

// The tails (last 8 MiB) of the five newest "session-*.log" files of the
// trimmed directory as artefacts "logs/<name>"; failures become
// "logs.read_failed" warnings.
void collectSessionLogs(const base::Context& ctx, const std::string& dir, Collection& out);

}  // namespace orvane::supportdiag
