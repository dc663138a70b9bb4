// The offline reference datasets' status: GET /api/datasets (open to every
// signed-in caller) answers {"datasets": {...}} with the view of the IMDb,
// Discogs and MusicBrainz indexes, which the diagnostics summary shows too.
// A view tells whether the index is ready, stale, building or missing and,
// when it is not usable, which command prepares it.
//
// Thread safety: the views read each store's status under its own lock;
// the handler keeps no state.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "server/http/http.h"
#include "server/kernel/services.h"

namespace orvane::server::routes {

// "orvaned datasets prepare <name>".
std::string datasetPrepareCommand(std::string_view name);

// The view of one dataset, members in this order and those in brackets
// left out when empty: name, state, ready, stale, [lastBuilt], [schema],
// [sourceVersion], [ingested], [rowCounts], [message], [prepareCommand].
// store null (the Server holds no such dataset) reads as a missing index.
base::JsonObject datasetStatusView(std::string_view name, DatasetStore* store);

// The views keyed "imdb", "discogs" and "musicbrainz", in that order; each
// store may be null.
base::JsonObject datasetStatus(DatasetStore* imdb, DatasetStore* discogs,
                               DatasetStore* musicbrainz);

class DatasetRoutes {
 public:
  // status gives the views of datasetStatus; empty: every dataset missing.
  explicit DatasetRoutes(std::function<base::JsonObject()> status);

  // GET /api/datasets
  void datasets(http::ResponseWriter& w, http::Request& r);

 private:
  const std::function<base::JsonObject()> status_;
};

}  // namespace orvane::server::routes
