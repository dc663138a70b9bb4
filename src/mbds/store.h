// The offline MusicBrainz index (musicbrainz.db): built from the four JSON
// dump archives (artist, label, release-group, release) found in the dump
// folder or, by Refresh, downloaded from the JSON-dump origin; older
// indexes (schemas "3", "4", "5") are carried to the current schema by
// adding one table each instead of being rebuilt.
//
// Thread safety: Ready, Status and reads of the index may run at once,
// from any thread, beside one Refresh or RefreshFromLocal (callers run at
// most one refresh of a store at a time; a second process's build or
// upgrade fails at once). Builds and upgrades work on "<path>.tmp" and
// swap it in under the store's lock, so readers go on meanwhile.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "dumpingest/refstore.h"
#include "httpclient/httpclient.h"
#include "mbds/dumps.h"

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

  // Runs fn with the installed index's connections under the read lock;
  // false (fn not run) without an installed index. For the lookups.
  bool Read(const std::function<void(base::sqlite::Pool& db)>& fn);

  const std::string& dumpDir() const { return dumpDir_; }

 private:
  Store(std::string indexPath, std::string dumpDir, StoreOptions opts);

  StoreOptions opts_;
  const std::string dumpDir_;
  dumpingest::RefIndex index_;
};

// No error for a dump origin: an https root address, or http to a
// loopback address, ending in "/".
base::Error CheckOrigin(std::string_view origin);

}  // namespace orvane::mbds
