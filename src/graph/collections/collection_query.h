// The compiler of collection queries: a CollectionQuery becomes the WHERE
// part of one parameterised statement over the entities table. Attribute
// names reach the SQL text only through the fixed column list and the
// attribute-key pattern of compileAttr, operators only through a fixed
// table; every value is a bound argument.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "core/vocabulary.h"

namespace orvane::graph {

// A compiled WHERE part: "WHERE " and the conditions joined by " AND ", or
// "" when the query has no condition; args are bound in order.
struct CollectionWhere {
  std::string sql;
  base::sqlite::Args args;
};

// Compiles the query's entityType, modeId and clauses, in this order. The
// first failing clause ends the compilation with its error:
// compileAttr's errors, "collections: unsupported op %q" (the operator as
// written), "collections: 'in' value must be a list", and for a value that
// is an object (or a list outside "in") "collections: value of attr %q
// cannot be bound", or one that is not JSON "collections: value of attr %q
// is not JSON".
base::Result<CollectionWhere> buildWhere(const core::CollectionQuery& q);

// The elements of an "in" clause's value: a JSON array's elements, none
// for null or an empty value; any other value fails with
// "collections: 'in' value must be a list".
base::Result<std::vector<base::JsonValue>> asSlice(const base::JsonValue& value);

// The number of rows a query asks for: its limit when from 1 to 1000, else
// 200.
int64_t collectionLimit(int64_t limit);

}  // namespace orvane::graph
