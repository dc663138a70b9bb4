/*
 * Checks the compilation of collection queries into SQL: the WHERE text, the arguments bound to
 * it, the error messages and the row limit. The helpers build a query from clauses and turn bound
 * arguments into tagged strings, so a case table can hold a query beside its expected outcome.
 * Successful cases compare text and arguments together, since placeholders and arguments must
 * agree in number and order. Refused cases compare the message, which also shows which check ran
 * first. The last test covers the seeded shuffle order from collection_order.h. Nothing here opens
 * a database, so the SQL is compared as text and not run.
 */
#include "graph/collections/collection_query.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "graph/browse/collection_order.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;

// An argument as "null", "int:1", "real:1990" or "text:abc".
std::string describe(const sql::Arg& a) {
  // The tag keeps the storage type visible: a true bound as the integer 1 gives "int:1", while the
  // JSON number 1 bound as a real gives "real:1". Comparing bare values would hide that
  // difference.
  const auto& v = a.value();
  if (std::holds_alternative<std::monostate>(v)) return "null";
  if (const auto* i = std::get_if<int64_t>(&v)) return fmt::format("int:{}", *i);
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("real:{}", *d);
  if (const auto* s = std::get_if<std::string>(&v)) return "text:" + *s;
  // The other alternatives are ruled out above, so whatever remains is reported without its
  // content.
  return "blob";
}

// Describes the arguments in binding order, so that a swapped pair fails the comparison as surely
// as a wrong value.
std::vector<std::string> describe(const sql::Args& args) {
  std::vector<std::string> out;
  for (const auto& a : args) out.push_back(describe(a));
  return out;
}

// The value is raw JSON text, not a plain string. A text value therefore carries its own quotes,
// as in R"("x")", while 1990 or true stand bare and "" means a value never set.
core::QueryClause clause(std::string attr, std::string op, std::string value) {
  return core::QueryClause{std::move(attr), std::move(op), base::RawJson{std::move(value)}};
}

// Leaves entityType and modeId empty, so the WHERE text holds the clause's condition and nothing
// else.
core::CollectionQuery oneClause(core::QueryClause c) {
  core::CollectionQuery q;
  q.where.push_back(std::move(c));
  return q;
}

// Runs each operator through buildWhere and compares both halves of the result.
TEST(CollectionQueryTest, EveryOperator) {
  using V = std::vector<std::string>;
  struct Case {
    core::QueryClause clause;
    const char* sql;
    V args;
  };
  // Two traces: 1990 parses as an integer but is cast to a double, hence "real:1990". The text
  // 50%_off gets a backslash before % and before _, then a % at both ends, which gives
  // %50\%\_off%.
  const Case cases[] = {
      {clause("canonical_name", "eq", R"("Abbey Road")"),
       "WHERE canonical_name = ?",
       {"text:Abbey Road"}},
      {clause("sort_name", "ne", R"("x")"), "WHERE sort_name != ?", {"text:x"}},
      {clause("attrs.year", "lt", "1990"),
       "WHERE json_extract(attrs, '$.year') < ?",
       {"real:1990"}},
      {clause("attrs.year", "lte", "1990.5"),
       "WHERE json_extract(attrs, '$.year') <= ?",
       {"real:1990.5"}},
      {clause("attrs.year", "gt", "-3"), "WHERE json_extract(attrs, '$.year') > ?", {"real:-3"}},
      // The operator is trimmed and compared without regard to case.
      {clause("attrs.year", " GTE ", "1990"),
       "WHERE json_extract(attrs, '$.year') >= ?",
       {"real:1990"}},
      {clause(" mode_id ", "Eq", R"("music")"), "WHERE mode_id = ?", {"text:music"}},
      // Booleans bind as integers, null as NULL.
      {clause("attrs.explicit", "eq", "true"),
       "WHERE json_extract(attrs, '$.explicit') = ?",
       {"int:1"}},
      {clause("attrs.explicit", "ne", "false"),
       "WHERE json_extract(attrs, '$.explicit') != ?",
       {"int:0"}},
      {clause("description", "eq", "null"), "WHERE description = ?", {"null"}},
      {clause("description", "eq", ""), "WHERE description = ?", {"null"}},
      {clause("type", "in", R"(["music.album","music.track"])"),
       "WHERE type IN (?,?)",
       {"text:music.album", "text:music.track"}},
      {clause("attrs.flag", "IN", "[true,false,null,2]"),
       "WHERE json_extract(attrs, '$.flag') IN (?,?,?,?)",
       {"int:1", "int:0", "null", "real:2"}},
      // An empty or missing list matches nothing.
      {clause("type", "in", "[]"), "WHERE 0 = 1", {}},
      {clause("type", "in", "null"), "WHERE 0 = 1", {}},
      {clause("type", "in", ""), "WHERE 0 = 1", {}},
      // LIKE wildcards and the escape character in the value are data.
      {clause("canonical_name", "contains", R"("50%_off")"),
       "WHERE canonical_name LIKE ? ESCAPE '\\'",
       {"text:%50\\%\\_off%"}},
      {clause("canonical_name", "contains", R"("a\\b")"),
       "WHERE canonical_name LIKE ? ESCAPE '\\'",
       {"text:%a\\\\b%"}},
      {clause("canonical_name", "contains", R"("O'Brien \"Live\"")"),
       "WHERE canonical_name LIKE ? ESCAPE '\\'",
       {"text:%O'Brien \"Live\"%"}},
      {clause("attrs.year", "contains", "1990"),
       "WHERE json_extract(attrs, '$.year') LIKE ? ESCAPE '\\'",
       {"text:%1990%"}},
      {clause("attrs.rating", "contains", "2.5"),
       "WHERE json_extract(attrs, '$.rating') LIKE ? ESCAPE '\\'",
       {"text:%2.5%"}},
      {clause("attrs.live", "contains", "true"),
       "WHERE json_extract(attrs, '$.live') LIKE ? ESCAPE '\\'",
       {"text:%true%"}},
  };
  for (const auto& c : cases) {
    // Names the clause in a failure message, as all cases share the assertions below.
    SCOPED_TRACE(c.clause.attr + " " + c.clause.op + " " + c.clause.value.text);
    auto w = buildWhere(oneClause(c.clause));
    // Must be an ASSERT: the lines after it dereference w, which holds no value when compilation
    // failed.
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->sql, c.sql);
    EXPECT_EQ(describe(w->args), c.args);
  }
}

// Fixes the order type, mode, then clauses as listed. The arguments are bound by position, so both
// lists must follow the same order.
TEST(CollectionQueryTest, ConditionsInOrder) {
  core::CollectionQuery q;
  // A query without conditions gives an empty text, not a bare WHERE, so a caller can append it or
  // leave it out.
  EXPECT_EQ(buildWhere(q)->sql, "");
  EXPECT_TRUE(buildWhere(q)->args.empty());

  q.entityType = "music.album";
  q.modeId = "music";
  // Clauses of two shapes, a comparison and a LIKE, show that the joining does not depend on the
  // operator.
  q.where = {clause("attrs.year", "gte", "1990"), clause("canonical_name", "contains", R"("x")")};
  auto w = buildWhere(q);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->sql,
            "WHERE type = ? AND mode_id = ? AND json_extract(attrs, '$.year') >= ? AND "
            "canonical_name LIKE ? ESCAPE '\\'");
  // Four placeholders, four arguments: the third is the year as a real, the fourth the pattern
  // built from x.
  EXPECT_EQ(describe(w->args),
            (std::vector<std::string>{"text:music.album", "text:music", "real:1990", "text:%x%"}));
}

// Pairs each refused clause with its exact message. The attribute cases use a valid operator and
// value, so that the attribute alone can cause the error.
TEST(CollectionQueryTest, Refusals) {
  struct Case {
    core::QueryClause clause;
    const char* err;
  };
  // The key in "attrs.a.b" is what follows the first dot, so the message quotes a.b. A list fails
  // under gt but is accepted by in, where the nested list [1] then fails as an element.
  const Case cases[] = {
      {clause("", "eq", "1"), "collections: empty attr"},
      {clause("   ", "eq", "1"), "collections: empty attr"},
      {clause("attrs.a.b", "eq", "1"), "collections: invalid attr key \"a.b\""},
      {clause("name", "eq", "1"), "collections: attr \"name\" is not a column or attrs.<key>"},
      {clause("id", "eq", "1"), "collections: attr \"id\" is not a column or attrs.<key>"},
      {clause("type", "like", R"("x")"), "collections: unsupported op \"like\""},
      // The operator is named as the client wrote it.
      {clause("type", " Regexp ", R"("x")"), "collections: unsupported op \" Regexp \""},
      {clause("type", "", R"("x")"), "collections: unsupported op \"\""},
      {clause("type", "in", R"("music.album")"), "collections: 'in' value must be a list"},
      {clause("type", "in", R"({"a":1})"), "collections: 'in' value must be a list"},
      {clause("type", "in", "3"), "collections: 'in' value must be a list"},
      // Objects and nested lists have no SQL form.
      {clause("type", "eq", R"({"a":1})"), "collections: value of attr \"type\" cannot be bound"},
      {clause("type", "gt", "[1]"), "collections: value of attr \"type\" cannot be bound"},
      {clause("type", "in", "[[1]]"), "collections: value of attr \"type\" cannot be bound"},
      {clause("type", "eq", "{oops"), "collections: value of attr \"type\" is not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clause.attr + " " + c.clause.op + " " + c.clause.value.text);
    auto w = buildWhere(oneClause(c.clause));
    ASSERT_FALSE(w);
    // The whole message is compared, including its quoting, because the header documents these
    // texts.
    EXPECT_EQ(w.error().message(), c.err);
  }
}

TEST(CollectionQueryTest, InjectionThroughNamesIsRefused) {
  // Attribute names and JSON keys only reach the SQL text through the
  // column list and the key pattern: everything else is refused.
  const char* attrs[] = {
      "attrs.year') OR 1=1 --",
      "attrs.year'",
      "attrs.a\"b",
      "attrs.$",
      "attrs.a[0]",
      "attrs.a b",
      "attrs.année",
      "attrs.x;DROP TABLE entities",
      "canonical_name OR 1=1",
      "type; DELETE FROM entities",
      "(SELECT 1)",
      "json_extract(attrs, '$.x')",
      "entities.type",
      "TYPE",
  };
  // The operator eq and the value 1 are valid throughout, so a refusal here comes from the
  // attribute name.
  for (const char* attr : attrs) {
    SCOPED_TRACE(attr);
    auto w = buildWhere(oneClause(clause(attr, "eq", "1")));
    ASSERT_FALSE(w);
    // Checks the prefix alone, since a bad key and an unknown column give different messages.
    EXPECT_TRUE(w.error().message().starts_with("collections: ")) << w.error().message();
  }
  // Operators are looked up, never spliced.
  for (const char* op : {"= 1 OR 1 =", "eq;", "in)", "is", "!="}) {
    // "!=" is refused although it is the SQL form of ne: the lookup matches the operator names,
    // not their SQL spelling.
    SCOPED_TRACE(op);
    auto w = buildWhere(oneClause(clause("type", op, "1")));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), fmt::format("collections: unsupported op \"{}\"", op));
  }
}

// The second and third clauses are both faulty; the message must be that of the second, the
// earlier one.
TEST(CollectionQueryTest, FirstFailingClauseEndsCompilation) {
  core::CollectionQuery q;
  q.where = {clause("type", "eq", R"("a")"), clause("type", "bogus", "1"), clause("", "eq", "1")};
  auto w = buildWhere(q);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "collections: unsupported op \"bogus\"");
  // Within one clause the attribute is checked first.
  w = buildWhere(oneClause(clause("nope", "bogus", "{oops")));
  ASSERT_FALSE(w);
  // The operator and the value are wrong here too, yet the attribute error wins because
  // compileAttr runs before the operator lookup and the JSON parse.
  EXPECT_EQ(w.error().message(), "collections: attr \"nope\" is not a column or attrs.<key>");
}

// A limit out of range falls back to 200 and is not clamped: 1001 gives 200, not 1000. The bounds
// 1 and 1000 are themselves accepted.
TEST(CollectionQueryTest, Limits) {
  const std::pair<int64_t, int64_t> cases[] = {{0, 200}, {-1, 200},    {5000, 200}, {1001, 200},
                                               {1, 1},   {1000, 1000}, {37, 37}};
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(collectionLimit(in), want);
  }
}

// Pins the rotation for fixed seeds, so that a change to the hash, which would reorder existing
// shuffles, shows up here.
TEST(CollectionQueryTest, ShuffleRotations) {
  // The rotation of each seed: the 32-bit FNV-1a hash modulo 32.
  const std::pair<std::string, int> cases[] = {
      {"shuffle", 30},
      {"shuffle:default", 30},
      {"shuffle:abc", 11},
      {"shuffle:", 5},
      {"shuffle:" + std::string(81, 'a'), 30},
      {"shuffle:a b", 30},
  };
  for (const auto& [key, k] : cases) {
    SCOPED_TRACE(key);
    // A rotation of k moves the first k characters of the id to its end. For k = 11 the expression
    // is substr(id,12) || substr(id,1,11), as SQLite counts characters from 1; the plain id breaks
    // ties.
    EXPECT_EQ(orderExpr(key), fmt::format("substr(id,{}) || substr(id,1,{}), id ASC", k + 1, k));
  }
}

}  // namespace
}  // namespace orvane::graph
