// The MusicBrainz JSON dump folder: the four entity archives (xz-compressed
// tar archives whose member "mbdump/<entity>" holds one JSON object per
// line), which of them count as present, the dump version each belongs to,
// the origin's newest version, the download of a set or of one archive,
// and the reading of one archive member as a stream through an outside xz
// (into our own tar reader) or, without xz, tar.
//
// Every function runs on the caller's thread and takes no lock; callers
// run at most one download into a dump folder at a time.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "dumpingest/stream.h"
#include "httpclient/httpclient.h"

namespace orvane::mbds {

// The entities of a set, in the order a download and a build take them.
inline constexpr std::string_view kEntities[] = {"artist", "label", "release-group", "release"};

// The public origin of the JSON dumps (scheme and host).
inline constexpr std::string_view kDumpOrigin = "https://data.metabrainz.org/";
// Paths under the origin.
inline constexpr std::string_view kDumpPath = "pub/musicbrainz/data/json-dumps/";

// Sent with every request to the dump origin.
inline constexpr std::string_view kUserAgent =
    "Orvane/1.0 (personal media server; refreshes weekly)";

// How much of LATEST is read; the rest is ignored.
inline constexpr size_t kLatestLimit = 1024;
// The buffer the decompressor's output is read through.
inline constexpr size_t kReadBuffer = 4u << 20;

// Entity name -> archive path.
using FileSet = std::map<std::string, std::string>;

// The outside programs an archive is read with, found once by the caller
// (absolute paths; "" when missing). With xz, xz decompresses and our tar
// reader walks the stream; without it, tar extracts the member.
struct Tools {
  std::string xz;
  std::string tar;
};

// Where a set is downloaded from: the origin's root address (ending in
// "/") and the client (borrowed; it must outlive the calls).
struct Remote {
  std::string root;
  httpclient::Client* client = nullptr;
};

// The options of the store's own download client: TLS verified, at most
// 10 redirects, never from https to http, 12 hours for each whole request
// (body included), the User-Agent above.
httpclient::Options downloadClientOptions();

// "<entity>.tar.xz".
std::string archiveName(std::string_view entity);

// The complete archives of dumpDir by entity (xzComplete), or none when
// the artist archive is not among them.
std::optional<FileSet> localFiles(const std::string& dumpDir);

// Whether the file ends like a complete xz stream: at least 64 bytes, its
// last two "YZ".
bool xzComplete(const std::string& path);

// The dump version of an archive: the file "<archive>.version" beside it
// when it can be read (written by the single release-group download),
// else the folder's VERSION, each trimmed of white space (possibly
// empty); else the archive's modification date in UTC, "yyyymmdd-local";
// else "".
std::string dumpVersion(const std::string& archivePath);

// Whether a version may be kept: ^[A-Za-z0-9._-]{1,64}$ (it reaches paths
// and VERSION).
bool validVersion(std::string_view version);

// The origin's newest version: LATEST's first kLatestLimit bytes, trimmed.
// Errors: the transfer's, "musicbrainz LATEST: http <status>", a failed
// read, "musicbrainz LATEST: invalid version" (a non-empty text that
// validVersion refuses).
base::Result<std::string> latestRemoteVersion(const base::Context& ctx, const Remote& remote);

// Downloads url into target through "<target>.part" (any earlier one
// truncated), renamed over target when the body arrived whole. A failure
// leaves no ".part": "http <status>", the transfer's or the disk's error.
base::Error downloadFile(const base::Context& ctx, httpclient::Client& client,
                         const std::string& url, const std::string& target);

// Downloads the four archives of version into dumpDir (made when missing)
// and answers their paths. Each goes to "<archive>.part"; only when all
// four arrived are they renamed into place and VERSION written (version
// and a line feed), and the single-archive version files removed, so a
// failure ("<entity>: <cause>") leaves the old archives and VERSION as
// they were.
base::Result<FileSet> downloadSet(const base::Context& ctx, const Remote& remote,
                                  const std::string& dumpDir, const std::string& version);

// Downloads version's release-group archive over dumpDir's and writes
// "release-group.tar.xz.version" (version and a line feed), so the other
// archives keep the version VERSION gives them. A failure:
// "release-group: <cause>".
base::Error downloadReleaseGroup(const base::Context& ctx, const Remote& remote,
                                 const std::string& dumpDir, const std::string& version);

// One member of an archive, streamed from an outside program. The program
// was started by openTarEntry; Stream reads it. Used by one thread at a
// time and destroyed only after Stream returned; destroying an entry ends
// a program still running.
class TarEntry {
 public:
  virtual ~TarEntry() = default;
  // Feeds the member's content to sink in order, through a kReadBuffer
  // buffer; a dumpingest::Source. At the member's end the program is read
  // to its end and waited for: a non-zero exit or a signal fails the read
  // ("<archive>: xz: exit status 1: <first line of its error output>").
  // On the xz path the member must be as long as its header says
  // ("<archive>: tar: archive cut inside ..."), and an archive without it
  // fails with "<archive>: no <member> entry"; a tar stream that does not
  // parse is read to its end too, so that xz's own failure, when it has
  // one, is the one answered. A sink error, or the end of ctx, kills the
  // program and is answered. Called once.
  virtual base::Error Stream(const dumpingest::ByteSink& sink) = 0;
};

// Starts the program that reads member of the archive at path: xz -dc -T0
// when tools has xz, else tar -xOf; argv only, no shell, its error output
// drained and kept (its first 64 KiB). Errors: "mbds: need xz or an
// xz-capable tar on PATH to read <path>", the start's.
base::Result<std::unique_ptr<TarEntry>> openTarEntry(const base::Context& ctx, const Tools& tools,
                                                     const std::string& path,
                                                     const std::string& member);

}  // namespace orvane::mbds
