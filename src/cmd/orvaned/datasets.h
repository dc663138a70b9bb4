// The reference-dataset subcommands `datasets prepare` and `refdata`, and
// the flag -prepare-datasets. They work on the index files in the data
// directory (the directory of -db) and never open the catalogue.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/orvaned/config.h"

namespace orvane::orvaned {

// The datasets named by args, in order of first mention: items split at
// commas, trimmed and lower-cased; "mb" and "mbds" name musicbrainz, "all"
// adds imdb, discogs and musicbrainz. No arguments means "all". Fails with
// "unknown dataset %q" (the item as written) or "no datasets selected".
base::Result<std::vector<std::string>> normalizeDatasetTargets(
    const std::vector<std::string>& args);

// Builds one dataset's index in dataDir.
using PrepareOne = std::function<base::Error(const base::Context& ctx, const std::string& dataDir,
                                             const std::string& target)>;
// The text of `orvaned datasets --help`: the commands, the folder beside
// the catalogue at dbPath that each dataset's files go in, the files under
// their published names, where they are published, what downloads and
// what -force do.
std::string datasetsHelpText(const std::string& dbPath);

// Builds one dataset's index in dataDir, with SQLite's temporary files
// there during the build; cfg.DatasetForce installs an index the row check
// would refuse. imdb: "imdb.db" from the files in the folder "imdb", each
// missing one downloaded from cfg.DatasetOriginIMDb when
// cfg.DatasetDownload is non-empty (else title.basics.tsv.gz must be
// there, and any other missing file leaves its table empty). discogs:
// "discogs.db" from the newest complete
// dump set in the folder "discogs"; when cfg.DatasetDownload is non-empty,
// the newest set of cfg.DatasetOriginDiscogs is downloaded there first if
// it is newer (a failed download falls back to the local set). An origin
// must be https, or http to a loopback address (empty for the public
// one); one that is not fails with the variable's name before any file
// is touched. musicbrainz: "musicbrainz.db" from the archives in the
// folder "musicbrainz" (upgraded in place when its schema allows), read
// with the xz and tar found on the search path; with cfg.DatasetDownload
// the newest set of cfg.DatasetOriginMusicBrainz is downloaded first when
// it is newer. The error is the build's, unwrapped, except that one for
// missing files (dumpingest::kErrNoDumpFiles) with downloads off tells
// how to turn them on.
base::Error prepareDataset(const base::Context& ctx, const std::string& dataDir,
                           const std::string& target, const Config& cfg);

// The preparation of datasets prepare and -prepare-datasets: the targets,
// the data directory, the removal of unfinished builds a killed run left
// beside the three indexes, then each target in order with its two log
// lines; the first error ends it. Without prepare, prepareDataset with
// cfg.
base::Error prepareDatasetsFromArgs(const base::Context& ctx, const std::vector<std::string>& args,
                                    const Config& cfg, const PrepareOne& prepare = nullptr);

// `datasets prepare [targets...]`; returns the exit status.
int runDatasets(const std::vector<std::string>& args, const Config& cfg);
// `refdata discogs|musicbrainz|all`: rebuilds the music indexes from their
// local dump folders (never downloads). `refdata match <artist> <title>
// [year] [tracks]`: writes one line for each index to standard output,
// "index not built", "MISS" or "HIT" with what the index matched (a year or
// track count that is not a decimal integer counts as 0), and ends with 0
// whatever was found. Returns the exit status.
int runRefData(const std::vector<std::string>& args, const Config& cfg);

}  // namespace orvane::orvaned
