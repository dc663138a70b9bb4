// The snapshot read: the version from one aggregate query, and the JSON of
// every visible row of the snapshot types written straight from the index
// rows into the caller's sink, in one read transaction.
#include "graph/browse/snapshot.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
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
// Rounds of asking a selection about items that appeared meanwhile.
constexpr int kSelectRounds = 3;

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

// The revision alone: the one-row read of a version check.
const std::string& revisionSQL() {
  static const std::string text = "SELECT revision FROM hydrate_revision WHERE singleton=1";
  return text;
}

// The identifiers of the items, for a selection.
const std::string& idsSQL() {
  static const std::string text = "SELECT id FROM hydrate_index WHERE type IN (" +
                                  hydrateSnapshotTypesSQL() + ") AND hidden_version=0";
  return text;
}

// The identifiers of the items that live in the scope's libraries.
Error readScopedIDs(sql::Executor& db, const base::Context& ctx, const LibraryScope& scope,
                    std::vector<std::string>& ids) {
  std::vector<std::string> items;
  Error err = db.Query(ctx, idsSQL(), {}, [&](const sql::Row& row) {
    items.push_back(row.Text(0));
    return Error();
  });
  if (err) return err;
  std::vector<bool> keep;
  if (Error e = keepWholeCatalogueInScope(db, ctx, scope.libraryIds, items, keep)) return e;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (keep[i]) ids.push_back(std::move(items[i]));
  }
  return Error();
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

std::optional<int64_t> BrowseIndex::cachedVisibleCount(int64_t revision) {
  std::lock_guard<std::mutex> lock(visibleCountMu_);
  if (!visibleCount_.known || visibleCount_.revision != revision) return std::nullopt;
  return visibleCount_.count;
}

void BrowseIndex::noteVisibleCount(int64_t revision, int64_t count) {
  std::lock_guard<std::mutex> lock(visibleCountMu_);
  visibleCount_ = VisibleCount{.known = true, .revision = revision, .count = count};
}

base::Result<HydrateStatus> BrowseIndex::HydrateVersionStatus(const base::Context& ctx) {
  const bool ready = hydrateIndexReady_.load();
  if (!ready) startHydrateIndexBackfill();
  int64_t count = 0;
  int64_t revision = 0;
  // Every change of a visible row's presence moves the revision in the same
  // transaction, so a count taken at this revision still holds.
  std::optional<int64_t> current;
  Error err = store_.readDB().QueryRow(ctx, revisionSQL(), {}, [&](const sql::Row& row) {
    current = row.Int(0);
    return Error();
  });
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  std::optional<int64_t> cached;
  if (current) cached = cachedVisibleCount(*current);
  if (cached) {
    count = *cached;
    revision = *current;
  } else {
    if (Error e = readStatus(store_.readDB(), ctx, count, revision)) return e;
    // Without the counter's row every state reads as revision 0.
    if (current) noteVisibleCount(revision, count);
  }
  return HydrateStatus{
      .version = hydrateVersionForStatus(count, revision, ready), .count = count, .ready = ready};
}

base::Result<HydrateStatus> BrowseIndex::Hydrate(const base::Context& ctx, const HydrateSink& sink,
                                                 const HydrateOptions& opts) {
  if (!hydrateIndexReady_.load()) {
    auto st = HydrateVersionStatus(ctx);
    if (!st) return st.error();
    if (!st->ready) {
      HydrateStatus head = *st;
      if (opts.select || !opts.scope.all) head.count = 0;
      if (opts.head && !opts.head(*st, head)) return head;
      if (Error err = writeEmptySnapshot(head, sink)) return err;
      return head;
    }
  }

  // A limited scope decides the kept items inside the read's transaction,
  // with one statement over the items. With a selection, the items are read
  // in a transaction whose items all have a known visibility. The
  // visibility is asked with no transaction open (a read holding its
  // connection while a lookup waits for another could wait for ever on a
  // small pool), and asked again for the items that appeared meanwhile.
  const bool scoped = !opts.scope.all;
  const bool filtered = scoped || static_cast<bool>(opts.select);
  std::optional<sql::Tx> tx;
  int64_t count = 0;
  int64_t revision = 0;
  std::vector<std::string> ids;
  std::set<std::string, std::less<>> asked;
  std::set<std::string, std::less<>> visible;
  for (int round = 0;; ++round) {
    auto begun = store_.readDB().Begin(ctx);
    if (!begun) return begun.error();
    if (Error err = readStatus(*begun, ctx, count, revision)) return err;
    if (scoped) {
      if (!opts.scope.keepsNothing()) {
        if (Error err = readScopedIDs(*begun, ctx, opts.scope, ids)) return err;
      }
      tx.emplace(std::move(*begun));
      break;
    }
    if (!opts.select) {
      tx.emplace(std::move(*begun));
      break;
    }
    ids.clear();
    Error err = begun->Query(ctx, idsSQL(), {}, [&](const sql::Row& row) {
      ids.push_back(row.Text(0));
      return Error();
    });
    if (err) return err;
    std::vector<std::string> unknown;
    for (const auto& id : ids) {
      if (!asked.contains(id)) unknown.push_back(id);
    }
    if (unknown.empty() || round == kSelectRounds) {
      tx.emplace(std::move(*begun));
      break;
    }
    (void)begun->Rollback();
    auto keep = opts.select(unknown);
    if (!keep) return keep.error();
    for (auto& id : unknown) {
      if (*keep && (*keep)(id)) visible.insert(id);
      asked.insert(std::move(id));
    }
  }
  noteVisibleCount(revision, count);

  // The kept items of this read; parents are pruned to them.
  std::unordered_set<std::string_view> kept;
  if (filtered) {
    kept.reserve(ids.size());
    for (const auto& id : ids) {
      if (scoped || visible.contains(id)) kept.insert(id);
    }
  }
  const HydrateStatus full{
      .version = hydrateVersion(count, revision), .count = count, .ready = true};
  HydrateStatus head = full;
  if (filtered) head.count = static_cast<int64_t>(kept.size());
  if (opts.head && !opts.head(full, head)) return head;

  base::JsonWriter first;
  writeHead(first, head.version, head.count, true, kHydrateSnapshotTypes);
  if (Error err = sink(first.str())) return err;

  // Items are written by a writer of their own per piece, so a piece can be
  // handed over and the writer started afresh; the commas between items are
  // written by hand because each item is a top-level value of its writer.
  base::JsonWriter w;
  bool firstItem = true;
  std::vector<std::string_view> parents;
  Error err = tx->Query(ctx, itemsSQL(), {}, [&](const sql::Row& row) {
    const std::string_view id = row.TextView(0);
    if (filtered && !kept.contains(id)) return Error();
    splitIDsInto(row.TextView(7), parents);
    if (filtered) {
      std::erase_if(parents, [&](std::string_view p) { return !kept.contains(p); });
    }
    const std::string_view focus = row.TextView(9);
    if (!firstItem) w.Raw(",");
    firstItem = false;
    writeItem(w, ItemView{.id = id,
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
  return head;
}

}  // namespace orvane::graph
