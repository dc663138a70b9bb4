// The offline Discogs index (discogs.db): built from a monthly set of the
// four Discogs data dumps (gzip-compressed XML: artists, labels, masters,
// releases) found in the dump folder or, by Refresh, downloaded from the
// dump origin and checksum-verified; and the lookups that match albums
// and artists against it without any network call.
//
// Lookups never report errors: a missing index, an empty key or a failed
// query all read as not found.
//
// Thread safety: any number of lookups may run at once, from any thread,
// beside one Refresh or RefreshFromLocal (callers run at most one refresh
// of a store at a time; a second process's build fails at once).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dumpingest/refstore.h"
#include "httpclient/httpclient.h"

namespace orvane::discogsds {

// The public origin of the dumps: the root address of the year listings,
// checksum lists and files.
inline constexpr std::string_view kDumpOrigin = "https://data.discogs.com/";
inline constexpr std::string_view kSchemaVersion = "2";

// What MatchRelease found: a release, or a master (ID 0, MasterID the
// master's id, no country, label, catalogue number or track count).
struct Release {
  int64_t ID = 0;
  int64_t MasterID = 0;
  std::string Title;
  int64_t Year = 0;
  std::string Country;
  std::string Artist;  // the joined artist credits
  std::string Label;   // the first label's name
  std::string CatNo;   // the first label's catalogue number
  std::vector<std::string> Genres;
  std::vector<std::string> Styles;
  int64_t TrackCount = 0;
};

struct Artist {
  int64_t ID = 0;
  std::string Name;
  std::string RealName;
  std::string Profile;
};

struct StoreOptions {
  // The root address of the dump origin, ending in "/": https, or http to
  // a loopback address.
  std::string origin = std::string(kDumpOrigin);
  // The download client; absent: one of the store's own (TLS verified,
  // 6 hours a request, body included).
  std::shared_ptr<httpclient::Client> client;
  // Parse workers of a build; 0: dumpingest::DefaultWorkers().
  int workers = 0;
  // Installs the new index even when it holds 1 % or less of the
  // releases of the one it replaces (dumpingest::BuildSpec::force).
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
  // sourceVersion is the date (yyyymmdd) of the set the index was built
  // from.
  dumpingest::Status Status();

  // Downloads the origin's newest complete set when it is newer than the
  // newest complete local one, then rebuilds the index from the newest
  // set there is (falling back to the local set when the download fails).
  base::Error Refresh(const base::Context& ctx);
  // Rebuilds the index from the newest complete set in the dump folder;
  // no network. "discogs: no complete local dump set in <dir>; ..." naming
  // the four files without one. A build's error names its file
  // ("releases: ...").
  base::Error RefreshFromLocal(const base::Context& ctx);
  // Installs the index file another process built (RefIndex::Reload).
  bool Reload() { return index_.Reload(); }

  // The release, or failing that the master, that best fits an album;
  // year and tracks of 0 or less are not given.
  std::optional<Release> MatchRelease(const base::Context& ctx, std::string_view artist,
                                      std::string_view title, int64_t year, int64_t tracks);
  // The artist a name stands for (one with a profile first, then the
  // lowest id).
  // (The type is named in full: the member hides it inside the class.)
  std::optional<discogsds::Artist> Artist(const base::Context& ctx, std::string_view name);
  std::optional<discogsds::Artist> ArtistByID(const base::Context& ctx, int64_t id);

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

}  // namespace orvane::discogsds
