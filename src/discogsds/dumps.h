// The Discogs dump sets: the newest complete set in the dump folder, the
// newest complete set the dump origin lists (a year's listing, then the
// year before), its checksum list, and the download of a set into the dump
// folder, each file streamed into "<name>.part" while hashed and renamed
// into place once complete and verified. refreshSet puts these together
// into the choice a Refresh builds from.
//
// Every function runs on the caller's thread and takes no lock; callers
// run at most one download into a dump folder at a time (two would share
// the ".part" files).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/httpclient.h"

namespace orvane::discogsds {

// The four kinds of a set, in the order a download and a build take them.
inline constexpr std::string_view kKinds[] = {"artists", "labels", "masters", "releases"};

// Sent with every request to the dump origin.
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/126.0 Safari/537.36";

// How much of a year's listing and of a checksum list is read; the rest
// is ignored.
inline constexpr int64_t kListingLimit = 4 << 20;
inline constexpr int64_t kChecksumLimit = 1 << 20;

// "sha256 mismatch": a downloaded file differs from its checksum.
extern const base::Error kErrSHA256Mismatch;

// One dump set: its date (yyyymmdd) and, by kind, its four files (local
// paths, or download addresses for a set on the origin).
struct DumpSet {
  std::string date;
  std::map<std::string, std::string> files;
};

// Where a set is downloaded from: the origin's root address (ending in
// "/") and the client (borrowed; it must outlive the calls).
struct Remote {
  std::string root;
  httpclient::Client* client = nullptr;
};

// The options of the store's own download client: TLS verified, at most
// 10 redirects, never from https to http, 6 hours for each whole request,
// the User-Agent above.
httpclient::Options downloadClientOptions();

// origin with a "/" at its end (added when missing).
std::string rootAddress(std::string_view origin);
// Query escaping: unreserved characters (letters, digits, "-._~") stay,
// a space becomes "+", every other byte %XX ("/" is %2F).
std::string queryEscape(std::string_view text);
// "discogs_<date>_<kind>.xml.gz".
std::string dumpFileName(std::string_view date, std::string_view kind);
// The current year in UTC.
int currentYearUTC();

// The newest date with all four files in dumpDir (names matching
// "discogs_<8 digits>_<kind>.xml.gz" exactly, so ".part" files never
// count) and their paths; none when the folder cannot be read or holds no
// complete set.
std::optional<DumpSet> newestLocalSet(const std::string& dumpDir);

// The newest date for which the text names all four files anywhere
// ("discogs_<8 digits>_<kind>.xml.gz"); "" when none.
std::string parseListing(std::string_view listing);

// The newest complete set of one year's listing (its first kListingLimit
// bytes), with its download addresses; a date of "" when the year has
// none. Errors: the request's, "discogs listing: http <status>", a failed
// read.
base::Result<DumpSet> listYear(const base::Context& ctx, const Remote& remote, int year);

// The newest complete set of year's listing or, when that has none, of the
// year before (early in January the new year has no set yet). The first
// failed request ends the search with its error; neither year with a set:
// "discogs listing: no complete dump set found".
base::Result<DumpSet> latestRemoteVersion(const base::Context& ctx, const Remote& remote, int year);

// The file names and digests of a checksum list: a line of exactly two
// whitespace-separated fields gives the digest (first) of a file name
// (second); a later line for a name replaces an earlier one; every other
// line is ignored.
std::map<std::string, std::string> parseChecksums(std::string_view text);
// The set's checksum list (its first kChecksumLimit bytes), parsed; none
// when it cannot be fetched or read, or answers a status other than 200.
std::optional<std::map<std::string, std::string>> fetchChecksums(const base::Context& ctx,
                                                                 const Remote& remote,
                                                                 std::string_view date);

// The lower-case hexadecimal SHA-256 of the file at path.
base::Result<std::string> fileDigest(const base::Context& ctx, const std::string& path);

// Downloads url into dest: the body streams into dest + ".part" (any
// earlier one truncated) while hashed, and is renamed over dest when the
// digest matches expected (compared in lower case; no check when expected
// is empty). A failure leaves no ".part": "http <status>", the transfer's
// or the disk's error, kErrSHA256Mismatch.
base::Error downloadFile(const base::Context& ctx, httpclient::Client& client,
                         const std::string& url, const std::string& dest,
                         std::string_view expected);

// Downloads the files of set (as listYear gives it) into dumpDir (made
// when missing) and answers their local paths. A file already there is
// used as it is when the checksum list names it with its digest (a file
// whose digest differs is deleted and downloaded again) or when there is
// no digest for it (logged as not verified). A failure ends the set with
// "<file name>: <cause>"; the files completed before it stay.
base::Result<DumpSet> downloadSet(const base::Context& ctx, const Remote& remote,
                                  const std::string& dumpDir, const DumpSet& set);

// The set a Refresh builds: the newest complete local set, replaced by the
// origin's newest set (year as for latestRemoteVersion) when that is newer
// and downloads completely. A failed download falls back to the local set
// (logged with both dates), or without one fails with "discogs download
// <date>: <cause>". Without any set: "discogs: no local dumps and listing
// unreachable: <listing error>". A download cut short by the context's end
// answers its error instead of falling back.
base::Result<DumpSet> refreshSet(const base::Context& ctx, const Remote& remote,
                                 const std::string& dumpDir, int year);

}  // namespace orvane::discogsds
