// The offline reference datasets' status views and their route.
#include "server/routes/routes_datasets.h"

#include <utility>

#include "server/http/reply.h"

namespace orvane::server::routes {

using http::Request;
using http::ResponseWriter;

namespace {

// What the view tells of a state, and whether it names the prepare
// command: nothing for a ready index, the build under way, or the command
// for a stale or missing one.
struct StateHint {
  // Stays empty when the view needs no message, which makes datasetStatusView leave the member
  // out.
  std::string message;
  bool prepare = false;
};

// Only three states are matched by name. Any other text, an empty string included, falls through
// to the missing wording and names the command.
StateHint hintFor(std::string_view state, std::string_view name) {
  if (state == "ready") return {};
  if (state == "building") return {"index is building", false};
  const std::string command = datasetPrepareCommand(name);
  if (state == "stale") return {"index is stale; run " + command, true};
  return {"index is missing; run " + command, true};
}

}  // namespace

std::string datasetPrepareCommand(std::string_view name) {
  return "orvaned datasets prepare " + std::string(name);
}

base::JsonObject datasetStatusView(std::string_view name, DatasetStore* store) {
  dumpingest::Status st;
  if (store != nullptr) {
    st = store->Status();
  } else {
    // Only the state is set here. The remaining members keep their defaults, so the view ends
    // after stale, message and prepareCommand.
    st.state = "missing";
  }
  base::JsonObject v;
  // The object keeps insertion order, so the order of these assignments is the member order
  // clients see. Moving one changes the serialized answer.
  v["name"] = name;
  v["state"] = st.state;
  // Copied from the store, not derived from state: an index being rebuilt can report "building"
  // and still have ready true.
  v["ready"] = st.ready;
  v["stale"] = st.stale;
  if (st.lastBuilt) v["lastBuilt"] = st.lastBuilt->FormatRFC3339Nano();
  if (!st.schema.empty()) v["schema"] = st.schema;
  if (!st.sourceVersion.empty()) v["sourceVersion"] = st.sourceVersion;
  if (!st.ingested.empty()) {
    base::JsonArray ingested;
    for (const std::string& kind : st.ingested) ingested.emplace_back(kind);
    v["ingested"] = std::move(ingested);
  }
  if (!st.rowCounts.empty()) {
    base::JsonObject counts;
    for (const auto& [table, n] : st.rowCounts) counts[table] = n;
    v["rowCounts"] = std::move(counts);
  }
  StateHint hint = hintFor(st.state, name);
  if (!hint.message.empty()) v["message"] = std::move(hint.message);
  // Built by the same function as the text in the message, so the two cannot drift apart: a stale
  // "discogs" gives "orvaned datasets prepare discogs" in both.
  if (hint.prepare) v["prepareCommand"] = datasetPrepareCommand(name);
  return v;
}

base::JsonObject datasetStatus(DatasetStore* imdb, DatasetStore* discogs,
                               DatasetStore* musicbrainz) {
  base::JsonObject out;
  out["imdb"] = datasetStatusView("imdb", imdb);
  out["discogs"] = datasetStatusView("discogs", discogs);
  out["musicbrainz"] = datasetStatusView("musicbrainz", musicbrainz);
  return out;
}

DatasetRoutes::DatasetRoutes(std::function<base::JsonObject()> status)
    : status_(std::move(status)) {}

void DatasetRoutes::datasets(ResponseWriter& w, Request&) {
  base::JsonObject body;
  // Calling an empty std::function would throw, so an absent source is answered with three null
  // stores, each of which reads as missing.
  body["datasets"] = status_ ? status_() : datasetStatus(nullptr, nullptr, nullptr);
  writeJSON(w, 200, body);
}

}  // namespace orvane::server::routes
