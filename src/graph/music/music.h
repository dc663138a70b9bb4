// The music facet of the store: the music library reconciliation's entry
// points. It owns no table of its own; it reads the whole catalogue's
// music files, tracks, albums, claims and artwork.
//
// Thread rules: safe from any thread. The preview reads one snapshot on
// the read pool and takes no lock.
//
// Errors: database errors are returned unchanged.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "graph/music/reconcile_resolver.h"

namespace orvane::graph {

class Store;

class Music {
 public:
  // Borrows store, which outlives the facet.
  explicit Music(Store& store) : store_(store) {}

  // What a reconciliation of the music library would merge, computed in one
  // read transaction on the read pool that is rolled back; nothing is
  // written and the writer lock is not taken. A store without a database
  // gives the zero report. The error of beginning the transaction, loading
  // the rows or resolving them is returned unchanged.
  base::Result<MusicReconcileReport> PreviewMusicLibraryReconciliation(const base::Context& ctx);

 private:
  Store& store_;
};

}  // namespace orvane::graph
