// How the four Discogs dumps (gzip-compressed XML) become rows of the
// index: the records read from each kind's elements, the element parsers
// that turn one element into one row, the per-kind table (split, start
// marker, insert, log label), ingestXML that streams one dump file through
// the parse workers into a batch writer, and buildFromFiles, the whole
// build of a set inside the shared build frame.
//
// The element parsers run on several worker threads at once, each with its
// own base::XmlParser; they share nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "base/xml.h"
#include "dumpingest/refstore.h"
#include "dumpingest/stream.h"

namespace orvane::discogsds {

// The largest element a dump may hold, the read buffer of a dump file and
// the byte limit of a stored profile.
inline constexpr size_t kMaxToken = 128u << 20;
inline constexpr size_t kReadBuffer = 4u << 20;
inline constexpr size_t kProfileLimit = 2000;

// One credited artist of a master or release.
struct xmlNamed {
  std::string Name;
};

// The first label of a release is what the index keeps.
struct xmlReleaseLabel {
  std::string Name;
  std::string CatNo;
};

struct xmlArtist {
  int64_t ID = 0;
  std::string Name;
  std::string RealName;
  std::string Profile;
};

struct xmlLabel {
  int64_t ID = 0;
  std::string Name;
  std::string Profile;
};

struct xmlMaster {
  int64_t ID = 0;
  int64_t MainRelease = 0;
  int64_t Year = 0;
  std::string Title;
  std::vector<xmlNamed> Artists;
  std::vector<std::string> Genres;
  std::vector<std::string> Styles;
};

struct xmlRelease {
  int64_t ID = 0;
  std::string Title;
  std::string Country;
  std::string Released;
  int64_t MasterID = 0;
  std::vector<xmlNamed> Artists;
  std::vector<xmlReleaseLabel> Labels;
  std::vector<std::string> Genres;
  std::vector<std::string> Styles;
  int64_t Tracks = 0;  // the tracklist's track elements, counted
};

// Decode one element (the text from its start tag to its end tag) into
// its record: only the fields above are read, the rest is ignored. False
// when the text is not one well-formed element of that name, holds an
// entity the parser refuses, or an integer field holds anything but a
// decimal number (an empty one reads 0).
bool decodeArtist(base::XmlParser& xml, std::string_view element, xmlArtist& out);
bool decodeLabel(base::XmlParser& xml, std::string_view element, xmlLabel& out);
bool decodeMaster(base::XmlParser& xml, std::string_view element, xmlMaster& out);
bool decodeRelease(base::XmlParser& xml, std::string_view element, xmlRelease& out);

// Element parsers: the row of one element in its insert's column order;
// false (no row) when it does not decode, its id is 0, or its name
// (artists, labels) or title (masters, releases) is empty after trimming.
using ElementParser = bool (*)(base::XmlParser& xml, std::string_view element,
                               dumpingest::Row& row);
bool parseArtist(base::XmlParser& xml, std::string_view element, dumpingest::Row& row);
bool parseLabel(base::XmlParser& xml, std::string_view element, dumpingest::Row& row);
bool parseMaster(base::XmlParser& xml, std::string_view element, dumpingest::Row& row);
bool parseRelease(base::XmlParser& xml, std::string_view element, dumpingest::Row& row);

// The credits' names, trimmed, without empty ones, joined with ", ".
std::string joinNames(const std::vector<xmlNamed>& credits);
// The texts, trimmed, without empty ones, joined with ";".
std::string joinCSV(const std::vector<std::string>& texts);
// The year a date text begins with (its first four bytes, 1000 to 3000),
// else 0.
int64_t yearOf(std::string_view released);
// text trimmed and, when longer than limit bytes, cut at its last space
// past half the limit (else at the limit, moved back to the start of a
// character), trimmed again and ended with "…".
std::string truncate(std::string_view text, size_t limit);

// One kind of dump: its name, how its file is cut into elements, where an
// element starts, its insert, its log label and its element parser.
struct DumpKind {
  std::string_view name;         // "artists"
  std::string_view element;      // "artist": the element the split cuts at
  bool nested;                   // elements hold elements of their own name (labels)
  std::string_view startMarker;  // "<artist>", "<master "
  std::string_view insertSQL;
  std::string_view label;  // "discogsds: artists"
  ElementParser parse;
};
// artists, labels, masters, releases: the order of a build.
extern const DumpKind kDumpKinds[4];

struct IngestOptions {
  int workers = 0;              // parse workers; 0: dumpingest::DefaultWorkers()
  size_t maxToken = kMaxToken;  // the largest element accepted
};

// Streams one dump file (gzip, read kReadBuffer bytes at a time) through
// the kind's split and element parser into the build database, committing
// every 5,000 rows. Elements that yield no row are counted and the count
// logged ("<label>: skipped N unparseable elements"). Errors begin with
// the file's name: its opening and reading, the decompression (a damaged
// or cut stream), an element longer than maxToken
// (dumpingest::kErrTokenTooLong), an insert or commit, the context's end.
base::Error ingestXML(const base::Context& ctx, base::sqlite::Conn& db, const std::string& path,
                      const DumpKind& kind, const IngestOptions& opts);
base::Error ingestArtists(const base::Context& ctx, base::sqlite::Conn& db, const std::string& path,
                          const IngestOptions& opts = {});
base::Error ingestLabels(const base::Context& ctx, base::sqlite::Conn& db, const std::string& path,
                         const IngestOptions& opts = {});
base::Error ingestMasters(const base::Context& ctx, base::sqlite::Conn& db, const std::string& path,
                          const IngestOptions& opts = {});
base::Error ingestReleases(const base::Context& ctx, base::sqlite::Conn& db,
                           const std::string& path, const IngestOptions& opts = {});

// What the Discogs index is to the shared build frame: log prefix
// "discogsds: ", schema "2", the extra meta key "source_version".
dumpingest::IndexSpec discogsIndexSpec();

// Builds the index of one complete set (date, and the path of each kind's
// file) into index and swaps it in; logs "discogsds: index built from dump
// <date> in <duration>". A failure names the kind whose file failed
// ("releases: ..."), leaves no temporary file and keeps the installed
// index; so does a new index with 1 % or less of the releases of the
// installed one, or none (dumpingest::kErrIndexTooSmall), unless force.
base::Error buildFromFiles(const base::Context& ctx, dumpingest::RefIndex& index,
                           std::string_view date, const std::map<std::string, std::string>& files,
                           const IngestOptions& opts, bool force = false);

}  // namespace orvane::discogsds
