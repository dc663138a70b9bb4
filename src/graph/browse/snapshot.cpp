// The snapshot read: the version from one aggregate query, and the JSON of
// every visible row of the snapshot types written straight from the index
// rows into the caller's sink, in one read transaction.
#include "graph/browse/snapshot.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "base/text.h"
#include "graph/browse/browse_index.h"
#include "graph/browse/browse_index_sql.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;
using base::Error;

// Pieces handed to the sink are about this large.
constexpr std::size_t kChunkBytes = 64 * 1024;

const std::string& statusSQL() {
  static const std::string text =
      "SELECT COUNT(*),\n"
      "       COALESCE((SELECT revision FROM hydrate_revision WHERE singleton=1),0)\n"
      "  FROM hydrate_index\n"
      " WHERE type IN (" +
      hydrateSnapshotTypesSQL() + ")\n   AND hidden_version=0";
  return text;
}

const std::string& itemsSQL() {
  static const std::string text =
      "\nSELECT id,type,mode_id,title,sort_name,year,has_art,parent_ids,duration_sec,focus\n"
      "FROM hydrate_index\n"
      "WHERE type IN (" +
      hydrateSnapshotTypesSQL() +
      ")\n"
      "  AND hidden_version=0\n"
      "ORDER BY mode_id,type,sort_name,id";
  return text;
}

std::string versionDigest(int64_t count, int64_t revision, bool partial) {
  std::string bytes = fmt::format("c3{}{}{}{}", '\0', count, '\0', revision);
  if (partial) {
    bytes.push_back('\0');
    bytes += "partial";
  }
  const base::Sha256Digest digest = base::Sha256(bytes);
  return base::HexLower(digest.data(), 8);
}

// Splits into views of text; out is reused between rows.
void splitIDsInto(std::string_view text, std::vector<std::string_view>& out) {
  out.clear();
  if (base::TrimSpace(text).empty()) return;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view part = base::TrimSpace(
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    bool seen = part.empty();
    for (std::size_t i = 0; !seen && i < out.size(); ++i) seen = out[i] == part;
    if (!seen) out.push_back(part);
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

// The fields of one item, borrowed from a row or a record.
struct ItemView {
  std::string_view id;
  std::string_view type;
  std::string_view modeId;
  std::string_view title;
  std::string_view sortName;
  int64_t year = 0;
  bool hasArt = false;
  const std::vector<std::string_view>* parentIds = nullptr;
  double durationSec = 0;
  std::string_view focus;  // raw JSON; empty when absent
};

void writeItem(base::JsonWriter& w, const ItemView& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("type", v.type);
  w.MemberOmitEmpty("modeId", v.modeId);
  w.Member("title", v.title);
  w.MemberOmitEmpty("sortName", v.sortName);
  w.MemberOmitEmpty("year", v.year);
  w.Member("hasArt", v.hasArt);
  if (v.parentIds != nullptr && !v.parentIds->empty()) {
    w.Key("parentIds");
    w.BeginArray();
    for (std::string_view id : *v.parentIds) w.String(id);
    w.EndArray();
  }
  w.MemberOmitEmpty("durationSec", v.durationSec);
  if (!v.focus.empty()) {
    w.Key("focus");
    w.Raw(v.focus);
  }
  w.EndObject();
}

// Everything before the first item: the envelope up to "items":[.
template <typename Types>
void writeHead(base::JsonWriter& w, std::string_view version, int64_t count,
               const std::optional<bool>& ready, const Types& types) {
  w.BeginObject();
  w.Member("version", version);
  w.Member("count", count);
  if (ready.has_value()) w.Member("ready", *ready);
  if (!types.empty()) {
    w.Key("types");
    w.BeginArray();
    for (std::string_view t : types) w.String(t);
    w.EndArray();
  }
  w.Key("items");
  w.BeginArray();
}

bool focusPresent(std::string_view focus) { return !focus.empty() && focus != "{}"; }

// A partial snapshot: the envelope with no items.
Error writeEmptySnapshot(const HydrateStatus& st, const HydrateSink& sink) {
  base::JsonWriter w;
  writeHead(w, st.version, st.count, st.ready, kHydrateSnapshotTypes);
  w.EndArray();
  w.EndObject();
  return sink(w.str());
}

Error readStatus(sql::Executor& db, const base::Context& ctx, int64_t& count, int64_t& revision) {
  return db.QueryRow(ctx, statusSQL(), {}, [&](const sql::Row& row) {
    count = row.Int(0);
    revision = row.Int(1);
    return Error();
  });
}

}  // namespace

std::vector<std::string> hydrateSnapshotTypes() {
  return {kHydrateSnapshotTypes.begin(), kHydrateSnapshotTypes.end()};
}

std::string hydrateVersion(int64_t count, int64_t revision) {
  return fmt::format("{}-c3-{}", count, versionDigest(count, revision, false));
}

std::string hydrateVersionForStatus(int64_t count, int64_t revision, bool ready) {
  if (ready) return hydrateVersion(count, revision);
  return fmt::format("{}-partial-{}", count, versionDigest(count, revision, true));
}

std::vector<std::string> splitHydrateIDs(std::string_view text) {
  std::vector<std::string_view> views;
  splitIDsInto(text, views);
  return {views.begin(), views.end()};
}

void WriteJSON(base::JsonWriter& w, const HydrateItem& v) {
  std::vector<std::string_view> parents(v.parentIds.begin(), v.parentIds.end());
  writeItem(w, ItemView{.id = v.id,
                        .type = v.type,
                        .modeId = v.modeId,
                        .title = v.title,
                        .sortName = v.sortName,
                        .year = v.year,
                        .hasArt = v.hasArt,
                        .parentIds = &parents,
                        .durationSec = v.durationSec,
                        .focus = v.focus.text});
}

void WriteJSON(base::JsonWriter& w, const HydrateSnapshot& v) {
  writeHead(w, v.version, v.count, v.ready, v.types);
  for (const auto& item : v.items) WriteJSON(w, item);
  w.EndArray();
  w.EndObject();
}

base::Result<HydrateStatus> BrowseIndex::HydrateVersionStatus(const base::Context& ctx) {
  const bool ready = hydrateIndexReady_.load();
  if (!ready) startHydrateIndexBackfill();
  int64_t count = 0;
  int64_t revision = 0;
  if (Error err = readStatus(store_.readDB(), ctx, count, revision)) return err;
  return HydrateStatus{
      .version = hydrateVersionForStatus(count, revision, ready), .count = count, .ready = ready};
}

base::Result<HydrateStatus> BrowseIndex::Hydrate(const base::Context& ctx,
                                                 const HydrateSink& sink) {
  if (!hydrateIndexReady_.load()) {
    auto st = HydrateVersionStatus(ctx);
    if (!st) return st.error();
    if (!st->ready) {
      if (Error err = writeEmptySnapshot(*st, sink)) return err;
      return *st;
    }
  }

  auto tx = store_.readDB().Begin(ctx);
  if (!tx) return tx.error();
  HydrateStatus st;
  int64_t revision = 0;
  if (Error err = readStatus(*tx, ctx, st.count, revision)) return err;
  st.version = hydrateVersion(st.count, revision);
  st.ready = true;

  base::JsonWriter head;
  writeHead(head, st.version, st.count, true, kHydrateSnapshotTypes);
  if (Error err = sink(head.str())) return err;

  // Items are written by a writer of their own per piece, so a piece can be
  // handed over and the writer started afresh; the commas between items are
  // written by hand because each item is a top-level value of its writer.
  base::JsonWriter w;
  bool first = true;
  std::vector<std::string_view> parents;
  Error err = tx->Query(ctx, itemsSQL(), {}, [&](const sql::Row& row) {
    splitIDsInto(row.TextView(7), parents);
    const std::string_view focus = row.TextView(9);
    if (!first) w.Raw(",");
    first = false;
    writeItem(w, ItemView{.id = row.TextView(0),
                          .type = row.TextView(1),
                          .modeId = row.TextView(2),
                          .title = row.TextView(3),
                          .sortName = row.TextView(4),
                          .year = row.Int(5),
                          .hasArt = row.Int(6) != 0,
                          .parentIds = &parents,
                          .durationSec = row.Double(8),
                          .focus = focusPresent(focus) ? focus : std::string_view()});
    if (w.str().size() >= kChunkBytes) {
      if (Error e = sink(w.str())) return e;
      w = base::JsonWriter();
    }
    return Error();
  });
  if (err) return err;
  w.Raw("]}");
  if (Error e = sink(w.str())) return e;
  if (Error e = tx->Commit()) return e;
  return st;
}

}  // namespace orvane::graph
