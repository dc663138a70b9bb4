// The figures that entity records carry in answers without being stored on
// the entity: the locally analysed audio features (observations of
// namespace "local.audio") and which entities have artwork. Both are plain
// reads of the read pool; nothing here writes or takes a lock.
#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "graph/reads/entity_reads.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// Identifiers per statement of the artwork test.
constexpr std::size_t kArtworkChunk = 500;

// The typed value of one observation row, or nothing: "json" rows give
// their parsed document, "number" rows their number, any other row its
// text when that is not blank (untrimmed), else its number.
std::optional<base::JsonValue> observationValue(std::string_view valueType,
                                                const std::optional<double>& number,
                                                const std::optional<std::string>& text,
                                                const std::optional<std::string>& json) {
  if (valueType == "json") {
    if (!json || base::TrimSpace(*json).empty()) return std::nullopt;
    auto parsed = base::ParseJson(*json);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }
  if (valueType == "number") {
    if (!number) return std::nullopt;
    return base::JsonValue(*number);
  }
  if (text && !base::TrimSpace(*text).empty()) return base::JsonValue(*text);
  if (number) return base::JsonValue(*number);
  return std::nullopt;
}

}  // namespace

base::Result<std::map<std::string, double>> EntityReads::ProbedDurationsSec(
    const base::Context& ctx, const std::vector<std::string>& entityIds) {
  std::map<std::string, double> out;
  const std::vector<std::string> ids = uniqueNonEmpty(entityIds);
  if (ids.empty()) return out;
  const std::string q = fmt::format(
      "SELECT fe.entity_id, COALESCE(MAX(CASE WHEN fs.source='ffprobe' THEN fs.duration_ms END), "
      "MAX(fs.duration_ms)) FROM file_entities fe "
      "JOIN file_streams fs ON fs.file_id=fe.file_id "
      "WHERE fe.entity_id IN ({}) AND fs.duration_ms>0 GROUP BY fe.entity_id",
      placeholders(static_cast<int>(ids.size())));
  const sql::Args args(ids.begin(), ids.end());
  Error err = store_.readDB().Query(ctx, q, args, [&](const sql::Row& row) {
    out[row.Text(0)] = row.Double(1) / 1000.0;
    return Error();
  });
  if (err) return err;
  return out;
}

std::string audioFeatureAttrsSQL() {
  // The ids are one bound JSON array, however many a caller asks for.
  return fmt::format(
      "SELECT subject_id, key, value_type, num_value, text_value, json_value FROM observations "
      "WHERE subject_type='entity' AND namespace='local.audio' "
      "AND subject_id IN (SELECT value FROM json_each(?)) AND key IN ({}) "
      "ORDER BY CASE source WHEN 'local.audio' THEN 0 WHEN 'embedded_tag' THEN 1 ELSE 2 END",
      placeholders(static_cast<int>(kAudioFeatureKeys.size())));
}

base::Result<std::map<std::string, base::JsonObject>> EntityReads::AudioFeatureAttrs(
    const base::Context& ctx, const std::vector<std::string>& entityIds) {
  return audioFeatureAttrsTx(ctx, store_.readDB(), entityIds);
}

base::Result<std::map<std::string, base::JsonObject>> EntityReads::audioFeatureAttrsTx(
    const base::Context& ctx, sql::Executor& db, const std::vector<std::string>& entityIds) {
  std::map<std::string, base::JsonObject> out;
  const std::vector<std::string> ids = uniqueNonEmpty(entityIds);
  if (ids.empty()) return out;
  sql::Args args{jsonTextList(ids)};
  for (std::string_view key : kAudioFeatureKeys) args.emplace_back(key);
  const std::string q = audioFeatureAttrsSQL();
  Error err = db.Query(ctx, q, args, [&](const sql::Row& row) {
    std::string subject = row.Text(0);
    std::string key = row.Text(1);
    auto found = out.find(subject);
    if (found != out.end() && found->second.contains(key)) return Error();
    // A NULL value type reads as empty: such a row is taken by its text or
    // number like any row without a declared type.
    auto value =
        observationValue(row.TextView(2), row.OptDouble(3), row.OptText(4), row.OptText(5));
    if (!value) return Error();
    out[subject][key] = std::move(*value);
    return Error();
  });
  if (err) return err;
  return out;
}

base::Result<std::set<std::string>> EntityReads::EntityIDsWithArtwork(
    const base::Context& ctx, const std::vector<std::string>& askedIds) {
  const std::vector<std::string> entityIds = uniqueNonEmpty(askedIds);
  std::set<std::string> out;
  for (std::size_t start = 0; start < entityIds.size(); start += kArtworkChunk) {
    const std::size_t n = std::min(kArtworkChunk, entityIds.size() - start);
    const std::string q =
        fmt::format("SELECT DISTINCT entity_id FROM artwork WHERE entity_id IN ({})",
                    placeholders(static_cast<int>(n)));
    sql::Args args(entityIds.begin() + static_cast<std::ptrdiff_t>(start),
                   entityIds.begin() + static_cast<std::ptrdiff_t>(start + n));
    Error err = store_.readDB().Query(ctx, q, args, [&](const sql::Row& row) {
      out.insert(row.Text(0));
      return Error();
    });
    if (err) return err;
  }
  return out;
}

}  // namespace orvane::graph
