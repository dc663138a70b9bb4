// The whole-catalogue snapshot read from the browse index: its version
// string, its JSON form and the records of the small answers built from it.
//
// The snapshot itself is never held as a list of records: Store::Hydrate
// writes the JSON straight from the index rows into a sink, because it is
// the largest answer the server gives. HydrateSnapshot and HydrateItem are
// the same shape as records, for the answers built without reading rows
// (unchanged, pending); both encodings give the same bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "graph/household/library_scope.h"

namespace orvane::graph {

// One row of a snapshot.
struct HydrateItem {
  std::string id{};
  std::string type{};
  std::string modeId{};  // left out when empty
  std::string title{};
  std::string sortName{};  // left out when empty
  int64_t year = 0;        // left out when 0
  bool hasArt = false;
  std::vector<std::string> parentIds{};  // left out when empty
  double durationSec = 0;                // left out when 0
  base::RawJson focus{};                 // left out when absent

  friend bool operator==(const HydrateItem&, const HydrateItem&) = default;
};

// A whole-catalogue snapshot; the JSON member names belong to GET
// /api/hydrate.
struct HydrateSnapshot {
  std::string version{};
  int64_t count = 0;
  std::optional<bool> ready{};       // left out when absent
  std::vector<std::string> types{};  // left out when empty
  std::vector<HydrateItem> items{};  // [] when empty

  friend bool operator==(const HydrateSnapshot&, const HydrateSnapshot&) = default;
};

void WriteJSON(base::JsonWriter& w, const HydrateItem& v);
void WriteJSON(base::JsonWriter& w, const HydrateSnapshot& v);

// What a snapshot read or a version check found: the version string, the
// number of visible rows and whether the index was ready.
struct HydrateStatus {
  std::string version{};
  int64_t count = 0;
  bool ready = false;

  friend bool operator==(const HydrateStatus&, const HydrateStatus&) = default;
};

// Rows, total and readiness of the browse index for the health check and
// the status endpoint; total is 0 until the index is ready.
struct HydrateIndexCounts {
  int64_t rows = 0;
  int64_t total = 0;
  bool ready = false;

  friend bool operator==(const HydrateIndexCounts&, const HydrateIndexCounts&) = default;
};

// Receives the JSON text of a snapshot in consecutive pieces; an error
// stops the read and is returned by it.
using HydrateSink = std::function<base::Error(std::string_view chunk)>;

// Which items a snapshot read keeps (a member's view): asked with
// identifiers of items whose visibility is not known yet, it answers the
// test of those to keep. It is never asked while the read holds a
// transaction, so it may read the catalogue itself.
using HydrateSelect = std::function<base::Result<std::function<bool(std::string_view id)>>(
    const std::vector<std::string>& ids)>;
// Asked once before anything goes to the sink, with the unfiltered status
// and the envelope about to be written (its count the kept items'); it may
// replace head.version, and answering false ends the read there with
// nothing written.
using HydrateHead = std::function<bool(const HydrateStatus& full, HydrateStatus& head)>;

// How a snapshot is read; the defaults read it whole, as it is.
struct HydrateOptions {
  // A limited scope keeps only the items that live in its libraries
  // (library_scope.h), decided by one statement inside the read's own
  // transaction; select is then not asked. Every library keeps every item,
  // or what select keeps.
  LibraryScope scope{};
  // Null keeps every item. Otherwise only the kept items are written.
  // Whatever keeps them, each kept item keeps only the parent identifiers
  // that are kept items themselves.
  HydrateSelect select;
  HydrateHead head;
};

// The snapshot types in their fixed order.
std::vector<std::string> hydrateSnapshotTypes();

// Version strings: the count, "-c3-" and 16 hexadecimal digits of a digest
// over the count and the revision; the form for an index that is not ready
// has "-partial-" in place of "-c3-" and a digest of its own.
std::string hydrateVersion(int64_t count, int64_t revision);
std::string hydrateVersionForStatus(int64_t count, int64_t revision, bool ready);

// The identifiers of a comma-separated parent_ids text: parts trimmed,
// blanks and repeats dropped, first occurrences in order.
std::vector<std::string> splitHydrateIDs(std::string_view text);

}  // namespace orvane::graph
