#include "graph/collections/collection_query.h"

#include <array>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "graph/browse/collection_order.h"
#include "graph/reads/reads.h"
#include "graph/sql_helpers.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

constexpr int64_t kDefaultLimit = 200;
constexpr int64_t kMaxLimit = 1000;

struct Comparison {
  std::string_view op;
  std::string_view sqlOp;
};
constexpr std::array<Comparison, 6> kComparisons = {{
    {"eq", "="},
    {"ne", "!="},
    {"lt", "<"},
    {"lte", "<="},
    {"gt", ">"},
    {"gte", ">="},
}};

// A clause's value as JSON; the empty text is null, as a value never set.
base::Result<base::JsonValue> parseValue(const core::QueryClause& c) {
  if (c.value.empty()) return base::JsonValue(nullptr);
  auto v = base::ParseJson(c.value.text);
  if (!v) return base::errorf("collections: value of attr {} is not JSON", base::Quote(c.attr));
  return std::move(*v);
}

// Appends one value as a bound argument: booleans as 1 and 0, every
// number as a real, texts as text, null as NULL. Objects and nested lists
// have no SQL form.
Error bindValue(const base::JsonValue& v, std::string_view attr, sql::Args& args) {
  if (v.is_null()) {
    args.emplace_back();
  } else if (v.is_bool()) {
    args.emplace_back(int64_t{v.get_bool() ? 1 : 0});
  } else if (v.is_int64()) {
    args.emplace_back(static_cast<double>(v.get_int64()));
  } else if (v.is_uint64()) {
    args.emplace_back(static_cast<double>(v.get_uint64()));
  } else if (v.is_double()) {
    args.emplace_back(v.get_double());
  } else if (v.is_string()) {
    args.emplace_back(std::string_view(v.get_string()));
  } else {
    return base::errorf("collections: value of attr {} cannot be bound", base::Quote(attr));
  }
  return Error();
}

// The text a "contains" clause looks for: a text unchanged, a number in
// its shortest form, true or false, anything else in its JSON form.
std::string containsText(const base::JsonValue& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_bool()) return v.get_bool() ? "true" : "false";
  if (v.is_int64()) return base::FormatJsonFloat(static_cast<double>(v.get_int64()));
  if (v.is_uint64()) return base::FormatJsonFloat(static_cast<double>(v.get_uint64()));
  if (v.is_double()) return base::FormatJsonFloat(v.get_double());
  return base::SerializeJson(v);
}

// Appends the condition of one clause to conds and its arguments to args.
Error compileClause(const core::QueryClause& c, std::vector<std::string>& conds, sql::Args& args) {
  auto expr = compileAttr(c.attr);
  if (!expr) return expr.error();
  const std::string op = base::AsciiLower(base::TrimSpace(c.op));
  const Comparison* cmp = nullptr;
  for (const Comparison& k : kComparisons) {
    if (op == k.op) cmp = &k;
  }
  if (!cmp && op != "in" && op != "contains") {
    return base::errorf("collections: unsupported op {}", base::Quote(c.op));
  }
  auto value = parseValue(c);
  if (!value) return value.error();

  if (op == "in") {
    auto elems = asSlice(*value);
    if (!elems) return elems.error();
    // An empty list matches nothing rather than being a syntax error.
    if (elems->empty()) {
      conds.emplace_back("0 = 1");
      return Error();
    }
    for (const base::JsonValue& e : *elems) {
      if (Error err = bindValue(e, c.attr, args)) return err;
    }
    conds.push_back(*expr + " IN (" + placeholders(static_cast<int>(elems->size())) + ")");
    return Error();
  }
  if (op == "contains") {
    conds.push_back(*expr + " LIKE ? ESCAPE '\\'");
    args.emplace_back("%" + escapeLike(containsText(*value)) + "%");
    return Error();
  }
  if (Error err = bindValue(*value, c.attr, args)) return err;
  conds.push_back(*expr + " " + std::string(cmp->sqlOp) + " ?");
  return Error();
}

}  // namespace

base::Result<std::vector<base::JsonValue>> asSlice(const base::JsonValue& value) {
  if (value.is_null()) return std::vector<base::JsonValue>{};
  const auto* arr = value.if_array();
  if (!arr) return Error::New("collections: 'in' value must be a list");
  return std::vector<base::JsonValue>(arr->begin(), arr->end());
}

base::Result<CollectionWhere> buildWhere(const core::CollectionQuery& q) {
  std::vector<std::string> conds;
  CollectionWhere out;
  if (!q.entityType.empty()) {
    conds.emplace_back("type = ?");
    out.args.emplace_back(q.entityType);
  }
  if (!q.modeId.empty()) {
    conds.emplace_back("mode_id = ?");
    out.args.emplace_back(q.modeId);
  }
  for (const core::QueryClause& c : q.where) {
    if (Error err = compileClause(c, conds, out.args)) return err;
  }
  for (size_t i = 0; i < conds.size(); ++i) {
    out.sql += i == 0 ? "WHERE " : " AND ";
    out.sql += conds[i];
  }
  return out;
}

int64_t collectionLimit(int64_t limit) {
  return limit >= 1 && limit <= kMaxLimit ? limit : kDefaultLimit;
}

}  // namespace orvane::graph
