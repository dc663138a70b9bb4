// The offline MusicBrainz index (musicbrainz.db): built from the four JSON
// dump archives (artist, label, release-group, release) found in the dump
// folder or, by Refresh, downloaded from the JSON-dump origin; older
// indexes (schemas "3", "4", "5") are carried to the current schema by
// adding one table each instead of being rebuilt.
//
// The lookups (release groups, releases, tracks, artists) never report an
// error: a missing or unreadable index, an empty key, a failed query and a
// row whose identifier is not a UUID all read as not found (an empty list,
// a count of 0). Each takes the store's read lock once for its whole run;
// identifiers reach results lower-cased in UUID shape only.
//
// Thread safety: Ready, Status and reads of the index may run at once,
// from any thread, beside one Refresh or RefreshFromLocal (callers run at
// most one refresh of a store at a time; a second process's build or
// upgrade fails at once). Builds and upgrades work on "<path>.tmp" and
// swap it in under the store's lock, so readers go on meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "dumpingest/refstore.h"
#include "httpclient/httpclient.h"
#include "mbds/dumps.h"
#include "mbds/lookups.h"
#include "mbds/trackhints.h"

namespace orvane::mbds {

inline constexpr std::string_view kSchemaVersion = "6";

struct StoreOptions {
  // The root address of the dump origin, ending in "/": https, or http to
  // a loopback address.
  std::string origin = std::string(kDumpOrigin);
  // The download client; absent: one of the store's own
  // (downloadClientOptions).
  std::shared_ptr<httpclient::Client> client;
  // Parse workers of a build; 0: dumpingest::DefaultWorkers().
  int workers = 0;
  // The programs the archives are read with.
  Tools tools;
  // Installs a rebuilt index even when it holds 1 % or less of the
  // artists of the one it replaces (dumpingest::BuildSpec::force).
  bool force = false;
};

class Store {
 public:
  // Opens the index at indexPath (it may be missing) over the dump folder
  // dumpDir; never fails.
  static std::unique_ptr<Store> Open(std::string indexPath, std::string dumpDir,
                                     StoreOptions opts = {});
  ~Store();

  base::Error Close();
  bool Ready();
  // With the source version (the dump version the index was built from)
  // and the ingested entities; an index whose schema is not "6" is
  // "stale".
  dumpingest::Status Status();

  // Upgrades an index at "5" from the release-group archive of the newest
  // version (downloaded when the local one is missing, incomplete or of
  // another version); otherwise downloads the origin's newest set when it
  // is newer than the index's, then rebuilds from the newest set at hand.
  base::Error Refresh(const base::Context& ctx);
  // No network: upgrades an index at "3", "4" or "5" from the local
  // archives where it can, else rebuilds from them. "musicbrainz: no
  // complete local dumps in <dir> (need at least artist.tar.xz)" without
  // a complete artist archive. A build's error names its entity
  // ("release: ...").
  base::Error RefreshFromLocal(const base::Context& ctx);
  // Installs the index file another process built (RefIndex::Reload).
  bool Reload() { return index_.Reload(); }

  // Runs fn with the installed index's connections under the read lock;
  // false (fn not run) without an installed index. For the lookups.
  bool Read(const std::function<void(base::sqlite::Pool& db)>& fn);

  const std::string& dumpDir() const { return dumpDir_; }

  // --- release groups and releases ---

  // The release group of an album (artist credit text, title, year and
  // track count, 0 when not given): through a release of the title and
  // artist, else through a release group of them; with Release set when
  // found through a release. None for a tie between two release groups.
  std::optional<ReleaseGroup> MatchReleaseGroup(const base::Context& ctx, std::string_view artist,
                                                std::string_view title, int64_t year,
                                                int64_t trackCount);
  // The same with the album's own tracks as evidence: reliable hints
  // (3 titled positioned tracks) must fit the release's positions, strong
  // ones (5) may find a release by tracks alone, without the artist.
  std::optional<ReleaseGroup> MatchReleaseGroupWithTracks(const base::Context& ctx,
                                                          std::string_view artist,
                                                          std::string_view title, int64_t year,
                                                          int64_t trackCount,
                                                          const std::vector<TrackHint>& hints);
  // The credit list shared by every release of the title (and year) whose
  // songs agree with the timed titled hints; none when releases of
  // differently credited groups agree, or no hint has a length.
  std::optional<std::vector<ArtistCredit>> MatchArtistCreditsByTracks(
      const base::Context& ctx, std::string_view title, int64_t year,
      const std::vector<TrackHint>& hints);
  // A release group by its identifier (trimmed), without Release.
  std::optional<ReleaseGroup> ReleaseGroupByMBID(const base::Context& ctx, std::string_view mbid);
  // The release group of a release (identifier trimmed of white space and
  // zero bytes), with Release set; none for a release without group.
  std::optional<ReleaseGroup> ReleaseGroupByReleaseMBID(const base::Context& ctx,
                                                        std::string_view mbid);
  // The release groups credited to an artist name, newest first year
  // first (undated last), then by title and identifier, 1000 at most; each
  // with its representative release when it has one.
  std::vector<ReleaseGroup> ArtistReleaseGroups(const base::Context& ctx, std::string_view name);
  // The tracks of a release that name a recording, by disc then position.
  std::vector<Track> ReleaseTracks(const base::Context& ctx, std::string_view mbid);

  // --- artists ---

  // An artist by its identifier (trimmed).
  std::optional<Artist> ArtistByMBID(const base::Context& ctx, std::string_view mbid);
  // The one artist a name stands for: a direct name match before an alias
  // match, then one with genres, then one with an area, then the lowest
  // identifier.
  std::optional<Artist> ArtistByName(const base::Context& ctx, std::string_view name);
  // Whether name is the artist's name or one of its aliases (by text key).
  ArtistNameMatch ArtistNameMatchesMBID(const base::Context& ctx, std::string_view name,
                                        std::string_view mbid);
  // How many artists a name may stand for (by name or alias), at most
  // limit (2 when limit is 0 or less).
  int64_t ArtistCandidateCount(const base::Context& ctx, std::string_view name, int64_t limit);

 private:
  Store(std::string indexPath, std::string dumpDir, StoreOptions opts);

  // The texts of the installed index of that generation, derived on the
  // first lookup after each install. Called under the read lock.
  std::shared_ptr<const LookupQueries> queriesFor(base::sqlite::Pool& db, uint64_t generation);
  // Runs fn with the installed index and its texts under one read lock;
  // false (fn not run) without an installed index.
  bool readIndex(const std::function<void(base::sqlite::Pool& db, const LookupQueries& q)>& fn);

  StoreOptions opts_;
  const std::string dumpDir_;
  dumpingest::RefIndex index_;
  std::mutex queriesMu_;
  std::shared_ptr<const LookupQueries> queries_;  // guarded by queriesMu_
  uint64_t queriesGeneration_ = 0;                // guarded by queriesMu_
};

// No error for a dump origin: an https root address, or http to a
// loopback address, ending in "/".
base::Error CheckOrigin(std::string_view origin);

}  // namespace orvane::mbds
