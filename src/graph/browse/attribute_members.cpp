// The members of a browse attribute, read without their full records: the
// browse orders every member by year and title but answers only a page of
// them, so only those keys are taken from each member's attributes here.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "graph/browse/browse_index.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// The attributes that name a member, in the order they are tried.
constexpr std::string_view kTitleKeys[] = {"title", "name", "album", "series", "podcast"};

int64_t yearOf(const base::JsonObject& attrs) {
  auto it = attrs.find("year");
  if (it == attrs.end()) return 0;
  const base::JsonValue& v = it->value();
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    const uint64_t u = v.get_uint64();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0
                                                                          : static_cast<int64_t>(u);
  }
  if (v.is_double()) {
    const double d = std::trunc(v.get_double());
    // Outside the integer range (or not a number) the year is unknown.
    if (!(d > -9.2e18 && d < 9.2e18)) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

std::string titleOf(const base::JsonObject& attrs, std::string_view sortName,
                    std::string_view canonicalName) {
  for (std::string_view key : kTitleKeys) {
    auto it = attrs.find(key);
    if (it == attrs.end() || !it->value().is_string()) continue;
    const auto& s = it->value().get_string();
    std::string_view t = base::TrimSpace(std::string_view(s.data(), s.size()));
    if (!t.empty()) return std::string(t);
  }
  std::string_view t = base::TrimSpace(sortName);
  if (!t.empty()) return std::string(t);
  return std::string(base::TrimSpace(canonicalName));
}

}  // namespace

base::Result<std::vector<AttributeMember>> BrowseIndex::AttributeMembers(
    const base::Context& ctx, std::string_view attributeId, std::string_view relType,
    bool outgoing) {
  static const std::string outgoingQuery =
      "SELECT e.id, e.sort_name, e.canonical_name, e.attrs FROM relationships r "
      "JOIN entities e ON e.id=r.to_entity_id WHERE r.from_entity_id=? AND r.rel_type=? "
      "ORDER BY e.sort_name";
  static const std::string incomingQuery =
      "SELECT e.id, e.sort_name, e.canonical_name, e.attrs FROM relationships r "
      "JOIN entities e ON e.id=r.from_entity_id WHERE r.to_entity_id=? AND r.rel_type=? "
      "ORDER BY e.sort_name";
  std::vector<AttributeMember> out;
  const base::JsonObject none;
  Error err = store_.readDB().Query(
      ctx, outgoing ? outgoingQuery : incomingQuery, {attributeId, relType},
      [&](const sql::Row& row) {
        AttributeMember m;
        m.id = row.Text(0);
        const std::string_view attrsText = row.TextView(3);
        base::Result<base::JsonValue> attrs = attrsText.empty()
                                                  ? base::Result<base::JsonValue>(base::JsonValue())
                                                  : base::ParseJson(attrsText);
        const base::JsonObject* obj = attrs ? attrs->if_object() : nullptr;
        const base::JsonObject& a = obj != nullptr ? *obj : none;
        m.year = yearOf(a);
        m.title = titleOf(a, row.TextView(1), row.TextView(2));
        out.push_back(std::move(m));
        return Error();
      });
  if (err) return err;
  return out;
}

}  // namespace orvane::graph
