// Which libraries a catalogue read keeps, and the SQL test behind it: an
// entity lives in a library when it reaches a present file of that library
// along the paths of the library scope (household.h, VisibleEntityIDs).
// Reads that take a scope filter inside their statement, so that limits,
// offsets and counts apply to what the scope keeps.
//
// Pure values and SQL text built from our own constants; every library id
// is bound. Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"

namespace orvane::graph {

// Every library (all), or only the entities that live in one of
// libraryIds; a limited scope without libraries keeps nothing.
struct LibraryScope {
  bool all = true;
  std::vector<std::string> libraryIds{};

  static LibraryScope Libraries(std::vector<std::string> ids) {
    return {.all = false, .libraryIds = std::move(ids)};
  }
  // A limited scope that cannot keep anything: reads answer empty at once.
  bool keepsNothing() const { return !all && libraryIds.empty(); }
};

// A boolean SQL expression and the values of its placeholders, in order.
struct LibraryScopeFilter {
  std::string sql;
  base::sqlite::Args args;
};

// The test "the entity whose id is entityExpr lives in one of libraryIds",
// one correlated EXISTS per scope path, each driven from the entity by its
// primary key and the relationship and file-link indexes. Every alias
// inside begins with "sc_", so entityExpr may name any other table alias.
// The libraries are the numbered placeholders ?firstParam onwards, each
// bound once (args holds them in order); a "?" after the test in the
// statement takes the number after the last of them. libraryIds must not be
// empty.
LibraryScopeFilter libraryScopeFilter(std::string_view entityExpr,
                                      const std::vector<std::string>& libraryIds, int firstParam);

// Appends " AND " and the scope's test over entityExpr to q, and its values
// to args; nothing for a scope of every library. The placeholders of q so
// far must be exactly args, in order. A limited scope must have a library
// (callers answer keepsNothing() without a query).
void appendLibraryScopeTest(const LibraryScope& scope, std::string_view entityExpr, std::string& q,
                            base::sqlite::Args& args);

// As appendLibraryScopeTest, for the list row of an album or a track
// (entityType) at entityExpr: the test's answer is the same, the step that
// decides most such rows (the track's own file, the album's tracks' files)
// tried first.
void appendListRowScopeTest(const LibraryScope& scope, std::string_view entityType,
                            std::string_view entityExpr, std::string& q,
                            base::sqlite::Args& args);

// For a catalogue-wide set of candidates (a snapshot's items): keep[i]
// says whether candidates[i] lives in one of libraryIds, as
// libraryScopeFilter would say, read through db (a transaction of the
// caller's). Instead of walking from every candidate, it reads once the
// entities that present files of the libraries link (from the files' index
// by library) and the album-to-track relationships, which decide most
// candidates at once; only the others take the walk, in one statement.
// Its cost is the libraries' files: never for a read that should cost its
// page.
base::Error keepWholeCatalogueInScope(base::sqlite::Executor& db, const base::Context& ctx,
                                      const std::vector<std::string>& libraryIds,
                                      const std::vector<std::string>& candidates,
                                      std::vector<bool>& keep);

}  // namespace orvane::graph
