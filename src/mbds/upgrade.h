// The upgrades that carry an index built at schema "3", "4" or "5" to the
// current schema by adding one table each, instead of rebuilding it:
//   3 -> 4: release_group_artist_credits, from the release-group archive;
//   4 -> 5: artist_aliases (and its index), from the artist archive;
//   5 -> 6: release_group_first_release_dates, from the release-group
//           archive.
// Each runs on a copy of the installed index (dumpingest::RefIndex::Rework)
// that is swapped in when the upgrade succeeds: lookups and Status go on
// against the installed index meanwhile, and a failure leaves it exactly
// as it was.
//
// Thread safety: as buildFromFiles; one build or upgrade of an index at a
// time (a second one fails with dumpingest::kErrBuildRunning).
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "dumpingest/refstore.h"
#include "mbds/build.h"

namespace orvane::mbds {

// 3 -> 4. Succeeds when every release group got its credits: logs "mbds:
// artist-credit index upgraded (C release groups) in <duration>"; else
// "musicbrainz artist-credit upgrade incomplete: C/R release groups".
base::Error upgradeArtistCreditsFromLocal(const base::Context& ctx, dumpingest::RefIndex& index,
                                          const std::string& archivePath, const BuildOptions& opts);
// 4 -> 5. Succeeds when there are artists and aliases: logs "mbds:
// artist-alias index upgraded (L aliases) in <duration>"; else
// "musicbrainz artist-alias upgrade incomplete: L aliases for A artists".
base::Error upgradeArtistAliasesFromLocal(const base::Context& ctx, dumpingest::RefIndex& index,
                                          const std::string& archivePath, const BuildOptions& opts);
// 5 -> 6. Succeeds when some release group of the index got a date row
// (those without one keep their year only, logged as "mbds: release-date
// upgrade matched M/R existing release groups; R-M removed upstream remain
// year-only"): logs "mbds: release-date index upgraded (N dated release
// groups) in <duration>"; else "musicbrainz release-date upgrade did not
// match the existing index: M/R release groups".
base::Error upgradeReleaseGroupDatesFromLocal(const base::Context& ctx, dumpingest::RefIndex& index,
                                              const std::string& archivePath,
                                              const BuildOptions& opts);

// The release-group archive's credits into release_group_artist_credits
// and its first release dates into release_group_first_release_dates
// (tables made; a later row of an MBID replaces an earlier one).
base::Error ingestReleaseGroupCredits(const base::Context& ctx, base::sqlite::Conn& db,
                                      const std::string& archivePath, const BuildOptions& opts);
base::Error ingestReleaseGroupDates(const base::Context& ctx, base::sqlite::Conn& db,
                                    const std::string& archivePath, const BuildOptions& opts);

}  // namespace orvane::mbds
