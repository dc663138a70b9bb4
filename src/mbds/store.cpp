/*
 * Picks between upgrading the installed index and rebuilding it, going by the schema and source
 * version in its status, and passes the work on to the upgrade and build functions.
 * RefreshFromLocal walks an index up one schema at a time from the archives in the dump folder and
 * falls back to a full build when a step does not apply. Refresh checks the origin first, then
 * either brings a schema 5 index up with one archive or looks for a newer set and rebuilds.
 */
#include "mbds/store.h"

#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "dumpingest/origin.h"
#include "mbds/build.h"
#include "mbds/upgrade.h"

namespace orvane::mbds {

namespace {

BuildOptions buildOptionsOf(const StoreOptions& opts) {
  BuildOptions b;
  b.workers = opts.workers;
  b.tools = opts.tools;
  b.force = opts.force;
  return b;
}

// Whether an archive belongs to the installed index: the index names no
// source version, or the archive's dump version is that one.
bool belongsToIndex(const dumpingest::Status& installed, const std::string& archive) {
  // With an index from v1, an archive of v2 is turned away; an index without a version takes
  // either.
  return installed.sourceVersion.empty() || dumpVersion(archive) == installed.sourceVersion;
}

}  // namespace

base::Error CheckOrigin(std::string_view origin) {
  return dumpingest::CheckDumpOrigin("mbds: dump origin", origin);
}

Store::Store(std::string indexPath, std::string dumpDir, StoreOptions opts)
    : opts_(std::move(opts)),
      dumpDir_(std::move(dumpDir)),
      index_(std::move(indexPath), mbIndexSpec()) {}

// A destructor cannot return an error, so one from closing is dropped; call Close first to see it.
Store::~Store() { (void)Close(); }

std::unique_ptr<Store> Store::Open(std::string indexPath, std::string dumpDir, StoreOptions opts) {
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Store>(
      new Store(std::move(indexPath), std::move(dumpDir), std::move(opts)));
}

base::Error Store::Close() { return index_.Close(); }

bool Store::Ready() { return index_.Ready(); }

dumpingest::Status Store::Status() { return index_.GetStatus(); }

bool Store::Read(const std::function<void(base::sqlite::Pool& db)>& fn) { return index_.Read(fn); }

base::Error Store::RefreshFromLocal(const base::Context& ctx) {
  const std::optional<FileSet> set = localFiles(dumpDir_);
  if (!set) {
    return base::Error::Wrapped(
        dumpingest::kErrNoDumpFiles,
        fmt::format("musicbrainz: no complete local dumps in {} (need at least artist.tar.xz)",
                    dumpDir_));
  }
  const BuildOptions opts = buildOptionsOf(opts_);
  dumpingest::Status installed = index_.GetStatus();
  const auto releaseGroups = set->find("release-group");
  const bool hasReleaseGroups = releaseGroups != set->end();
  // An index at 3 with fitting archives passes through three steps in one call: 3 to 4 here, 4 to
  // 5 below, then 5 to 6. If this step is skipped the schema stays 3, neither later condition
  // holds, and the build at the end runs.
  if (hasReleaseGroups && installed.schema == "3" &&
      belongsToIndex(installed, releaseGroups->second)) {
    if (base::Error err = upgradeArtistCreditsFromLocal(ctx, index_, releaseGroups->second, opts)) {
      return err;
    }
    // The upgrade moved the schema on, and the next condition must see the new value.
    installed = index_.GetStatus();
  }
  const std::string& artists = set->at("artist");
  if (installed.schema == "4" && belongsToIndex(installed, artists)) {
    if (base::Error err = upgradeArtistAliasesFromLocal(ctx, index_, artists, opts)) return err;
    installed = index_.GetStatus();
  }
  // The release dates are taken from whatever release-group archive there
  // is: a release group the index lacks is not matched, one the archive
  // lacks keeps its year.
  if (hasReleaseGroups && installed.schema == "5") {
    return upgradeReleaseGroupDatesFromLocal(ctx, index_, releaseGroups->second, opts);
  }
  return buildFromFiles(ctx, index_, *set, opts);
}

base::Error Store::Refresh(const base::Context& ctx) {
  if (base::Error err = CheckOrigin(opts_.origin)) return err;
  std::shared_ptr<httpclient::Client> client = opts_.client;
  // The shared pointer must stay alive for the whole call, as remote gets only the raw pointer.
  if (!client) client = std::make_shared<httpclient::Client>(downloadClientOptions());
  Remote remote{opts_.origin, client.get()};
  if (!remote.root.ends_with('/')) remote.root += '/';
  const BuildOptions opts = buildOptionsOf(opts_);
  const dumpingest::Status installed = index_.GetStatus();

  if (installed.schema == "5") {
    // The release dates of the newest dump, else of the index's own.
    auto latest = latestRemoteVersion(ctx, remote);
    // A failed or empty answer falls back to the installed version: with LATEST unreachable and an
    // index from v1, the target is v1.
    const std::string target =
        latest && !latest->empty() ? std::move(*latest) : installed.sourceVersion;
    if (target.empty()) {
      if (!latest) return latest.error();
      return base::Error::New("musicbrainz: no target version");
    }
    // The version names the archive's address and its version file.
    if (!validVersion(target))
      return base::errorf("musicbrainz: invalid target version {}", target);
    const std::string archive = dumpDir_ + "/" + archiveName("release-group");
    if (!xzComplete(archive) || dumpVersion(archive) != target) {
      if (base::Error err = downloadReleaseGroup(ctx, remote, dumpDir_, target)) return err;
    }
    return upgradeReleaseGroupDatesFromLocal(ctx, index_, archive, opts);
  }

  std::optional<FileSet> set = localFiles(dumpDir_);
  // A failed query for the newest version is not reported: the local set
  // is built from all the same.
  auto latest = latestRemoteVersion(ctx, remote);
  // Versions compare as text, so an empty installed version sorts below any named one and the set
  // is fetched, while an equal version is not fetched again.
  if (latest && !latest->empty() && *latest > installed.sourceVersion) {
    auto downloaded = downloadSet(ctx, remote, dumpDir_, *latest);
    if (downloaded) {
      set = std::move(*downloaded);
    } else if (!set) {
      return base::wrapf(downloaded.error(), "musicbrainz download {}: {}", *latest,
                         downloaded.error().message());
    } else {
      base::Logf("mbds: download {} failed ({}); building from local dumps", *latest,
                 downloaded.error());
    }
  }
  if (!set) {
    return base::errorf("musicbrainz: no local dumps in {} and LATEST unreachable", dumpDir_);
  }
  return buildFromFiles(ctx, index_, *set, opts);
}

}  // namespace orvane::mbds
