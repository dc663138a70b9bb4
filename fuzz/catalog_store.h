// A small catalogue for the fuzz targets whose input becomes SQL: a store
// opened once per process in a scratch folder, holding a few films, an
// album, a track and an artist with attributes, and an up-to-date search
// index. The targets run their statements against it, so that any
// text that would not compile as SQL shows as a failed read.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/context.h"
#include "fuzz/temp_file.h"
#include "graph/search/search_index.h"
#include "graph/store.h"

namespace orvane::fuzz {

[[noreturn]] inline void CatalogFailed(const char* what, const base::Error& err) {
  std::fprintf(stderr, "fuzz catalogue: %s: %s\n", what, err.message().c_str());
  std::abort();
}

// The process's catalogue; aborts when it cannot be made.
inline graph::Store& CatalogStore() {
  static const ScratchFolder folder;
  static const std::unique_ptr<graph::Store> store = [] {
    auto opened = graph::Store::Open(folder.Write("db", ""));
    if (!opened) CatalogFailed("open", opened.error());
    graph::Store& s = **opened;
    const base::Context ctx = base::Context::Background();
    const char* insert = R"sql(
      INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,updated_at)
      VALUES
        ('m1','movies.movie','Alien','Alien','movies',
         '{"year":1979,"popularity":8.5,"aliases":["Ailen"],"genres":["Horror","Sci-Fi"]}',
         '2024-01-01T00:00:00Z','2024-01-02T00:00:00Z'),
        ('m2','movies.movie','Amélie','Amelie','movies','{"year":2001,"title":"Le Fabuleux"}',
         '2024-01-03T00:00:00Z','2024-01-03T00:00:00Z'),
        ('a1','music.album','Blue "Train"','Blue Train','music','{"year":1957,"playCount":3}',
         '2024-02-01T00:00:00Z','2024-02-01T00:00:00Z'),
        ('t1','music.track','Moment''s Notice',NULL,'music','{"trackNo":2}',
         '2024-02-01T00:00:00Z','2024-02-01T00:00:00Z'),
        ('r1','music.artist','John Coltrane','Coltrane, John','music','{}',
         '2024-02-01T00:00:00Z','2024-02-01T00:00:00Z')
    )sql";
    if (auto done = s.DB().Exec(ctx, insert); !done) CatalogFailed("insert", done.error());
    if (base::Error err = s.search().EnsureSchema(ctx)) CatalogFailed("search schema", err);
    auto refreshed = s.search().RefreshBatch(ctx, 100);
    if (!refreshed) CatalogFailed("search index", refreshed.error());
    return std::move(*opened);
  }();
  return *store;
}

}  // namespace orvane::fuzz
