// The migrate subcommand of the server program: a snapshot into a private
// manifest file, a dry run of it against a catalogue file, and its apply,
// each printing its JSON result. Meant for the machine of the catalogue.
//
//   orvaned migrate snapshot -source plex|roon -out FILE [options]
//   orvaned migrate dry-run -db FILE -manifest FILE [-out FILE] [-path-map SRC=ROOT]...
//   orvaned migrate apply -db FILE -manifest FILE [-run ID]
//
// Thread safety: one call at a time per output stream.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "migration/manifest.h"
#include "migration/path_map.h"

namespace orvane::migration {

struct CommandOptions {
  // The environment's PLEX_TOKEN, which the entry point reads; the token
  // when -token-file is not given.
  std::string envPlexToken{};
  Clock clock{};  // empty: the real UTC clock
};

// The path maps of dry-run's -path-map values, in order: each value split
// at its first "=" into a source root and a catalogue root, neither empty
// ("path map must be source=orvane" otherwise), compared without letter
// case.
base::Result<std::vector<PathMap>> ParseCommandPathMaps(const std::vector<std::string>& values);

// Runs the subcommand named by args[0] with the flags that follow and
// prints its result to out (two-space indented JSON with <, > and &
// escaped, then a newline). Nothing is printed for a failed step; the
// error is returned, its text the command's message ("usage: orvaned
// migrate snapshot|dry-run|apply [options]", "unknown migration command
// \"x\"", "-out is required", ...), a flag parse error, or the error of the
// step. dry-run and apply open the catalogue file at -db and close it on
// every way out; a -token-file must be owner-only ("token file must be
// owner-only").
base::Error RunCommand(const base::Context& ctx, const std::vector<std::string>& args,
                       std::ostream& out, const CommandOptions& opts = {});

}  // namespace orvane::migration
