// The offline IMDb index (imdb.db): built from the seven public IMDb
// dataset files (gzip-compressed tab-separated text), read from the dump
// folder or downloaded and streamed straight into a new index by Refresh,
// and the lookups the IMDb datasets provider, the episode repairs and the
// character backfill use.
//
// Lookups never report errors: a missing index, an invalid identifier, an
// empty key or a failed query all read as not found.
//
// Thread safety: any number of lookups may run at once, from any thread,
// beside one Refresh.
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

namespace orvane::imdbds {

// The public origin of the dataset files and of title pages.
inline constexpr std::string_view kDatasetOrigin = "https://datasets.imdbws.com";
inline constexpr std::string_view kIMDbSiteOrigin = "https://www.imdb.com";
inline constexpr std::string_view kSchemaVersion = "3";

// A title of the index.
struct Title {
  std::string Tconst;
  std::string Type;
  std::string TitleText;  // the primary title
  int64_t Year = 0;
  std::vector<std::string> Genres;
  double Rating = 0;
  int64_t Votes = 0;
  std::string Role;  // never filled by the lookups
};

// One credit of a person on a title.
struct Credit {
  std::string Nconst;
  std::string Name;
  std::string Category;
  int64_t Ordering = 0;
  std::string Characters;  // the stored JSON array of strings, or ""
  int64_t BirthYear = 0;
  int64_t DeathYear = 0;
};

// The file a build cannot do without: the titles.
inline constexpr std::string_view kRequiredFile = "title.basics.tsv.gz";

struct StoreOptions {
  // The folder the published files are read from, under their published
  // names ("title.basics.tsv.gz", ...); "" for none.
  std::string dumpDir;
  // Whether a file missing from dumpDir is downloaded. Without it a
  // missing title.basics.tsv.gz fails the build, and any other missing
  // file leaves its table empty.
  bool download = true;
  // Installs the new index even when it holds 1 % or less of the titles
  // of the one it replaces (dumpingest::BuildSpec::force).
  bool force = false;
  // Where the seven files are fetched: origin + "/" + file name. An https
  // origin, or http to a loopback address.
  std::string origin = std::string(kDatasetOrigin);
  // The download client; absent: one of the store's own (TLS verified,
  // at most 10 redirects, never https to http, 30 minutes a request).
  std::shared_ptr<httpclient::Client> client;
};

class Store {
 public:
  // Opens the index at path (it may be missing); never fails.
  static std::unique_ptr<Store> Open(std::string path, StoreOptions opts = {});
  ~Store();

  base::Error Close();
  bool Ready();
  dumpingest::Status Status();

  // Rebuilds the whole index from the seven files, each read from the
  // dump folder when it is there, else downloaded (when allowed), then
  // swaps it in. The error names the file that failed ("title.basics:
  // ..."); without title.basics.tsv.gz in the folder and no download,
  // "imdb: no title.basics.tsv.gz in <folder> ..." naming every file, and
  // no build starts. A new index with 1 % or less of the titles of the
  // installed one, or none, is refused (dumpingest::kErrIndexTooSmall).
  base::Error Refresh(const base::Context& ctx);
  // Installs the index file another process built (RefIndex::Reload).
  bool Reload() { return index_.Reload(); }

  std::optional<Title> TitleByTconst(const base::Context& ctx, std::string_view tconst);
  // The one film (movie, tvMovie, short, video, tvSpecial) or series
  // (tvSeries, tvMiniSeries, tvShort) a title and year (<= 0: unknown)
  // name; nothing when ambiguous.
  std::optional<Title> MatchMovie(const base::Context& ctx, std::string_view title, int64_t year);
  std::optional<Title> MatchSeries(const base::Context& ctx, std::string_view title, int64_t year);
  // The title's credits in billing order; a limit below 1 means 24.
  std::vector<Credit> Credits(const base::Context& ctx, std::string_view tconst, int64_t limit);
  std::optional<Title> Episode(const base::Context& ctx, std::string_view parent, int64_t season,
                               int64_t episode);
  std::optional<Title> EpisodeByTitle(const base::Context& ctx, std::string_view parent,
                                      int64_t season, std::string_view title);

 private:
  Store(std::string path, StoreOptions opts);

  StoreOptions opts_;
  dumpingest::RefIndex index_;
};

// The options of the store's own download client: TLS verified, at most
// 10 redirects, never from https to http, 30 minutes a request (the
// download and ingestion of one file).
httpclient::Options downloadClientOptions();
// No error for an origin the files may come from: https, or http to a
// loopback address (127.0.0.0/8, [::1], localhost); scheme and host, an
// optional port, nothing after them but an optional "/".
base::Error CheckOrigin(std::string_view origin);

// The names of the seven files as a user reads them: "title.basics.tsv.gz
// (required), title.episode.tsv.gz, ...".
std::string dumpFilesText();

// The match key of a title (textnorm::Norm).
std::string Norm(std::string_view text);
// A stored genres text as its list: split at ",", trimmed, without empty
// parts, "\N" and repeats.
std::vector<std::string> splitGenres(std::string_view stored);
// True for "tt" and 6 to 9 digits, after trimming.
bool validTconst(std::string_view tconst);

}  // namespace orvane::imdbds
