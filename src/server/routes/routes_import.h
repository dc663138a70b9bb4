// The import routes: the owner moves a Plex server's or a Roon library's
// catalogue into Orvane. Validate reads the source and shows its safe
// snapshot (source, capabilities, counts, libraries and shares by a hint,
// never a token, item, hash or time); preview adds the dry run and keeps the
// sealed manifest privately on the server; confirmation turns the source's
// libraries into catalogue libraries and starts their scans; apply (and
// resume, the same handler) applies a previewed run and mirrors the Plex
// shares into pending invitations; status lists the runs.
//
// The private manifest store is the folder "migration-manifests" in the
// server's data folder (beside the catalogue), kept at permission 0700,
// with one file "<run id>.json" per run at 0600, replaced whole by rename.
// Live progress goes to the hub's "migration" topic.
//
// Every route first asks for the owner (access().requireOwner); the Roon
// routes and the confirmation then refuse any paired device or account.
// Errors of the snapshots, the dry run and apply reach the client cut to
// their first 300 bytes.
//
// Thread safety: holds no state of its own; every call is safe from any
// thread at once. Concurrent previews and applies are ordered by the
// catalogue's exclusive write transactions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "migration/manifest.h"
#include "migration/path_map.h"
#include "server/access/access_policy.h"
#include "server/http/http.h"
#include "server/kernel/services.h"
#include "server/scan/scan_work.h"

namespace orvane::graph {
class Store;
}
namespace orvane::httpclient {
class Client;
}
namespace orvane::modes {
class Registry;
}

namespace orvane::server::routes {

// The most bytes of a source, dry-run or apply error an answer carries.
inline constexpr std::size_t kImportErrorBytes = 300;

// The setting that names the catalogue library a source library was
// confirmed as: "migration.plex.library." + hex of the instance identifier
// + "." + hex of the source library key (lower-case hex of their bytes).
std::string ImportLibrarySettingKey(std::string_view instanceId, std::string_view sourceKey);

// The private manifest file of a run in the store folder dir:
// dir/<runId>.json. "invalid migration run" unless runId is exactly 32
// hexadecimal characters.
base::Result<std::string> ImportManifestPath(std::string_view dir, std::string_view runId);

class ImportRoutes {
 public:
  // store, registry and hub may be null (the routes that need the store
  // then answer 500 "catalogue unavailable"; a mode is then unknown; no
  // event is published); access must be given. Everything borrowed must
  // outlive this object. startScan (may be empty: no scan starts) starts a
  // library's scan and does not wait for it. dataDir is the server's data
  // folder; empty: previews cannot be retained and confirmed folders are
  // checked only against the filesystem root.
  struct Services {
    graph::Store* store = nullptr;
    const access::AccessControl* access = nullptr;
    modes::Registry* registry = nullptr;
    LiveHub* hub = nullptr;
    scan::ScanStarter startScan{};
    std::string dataDir{};
    // Tests only, unset in the server: the Plex account service's origin
    // (empty: migration::kPlexAccountServiceOrigin) and the client it is
    // reached with (null: the snapshot's own guarded client).
    std::string plexAccountServiceURL{};
    httpclient::Client* plexAccountClient = nullptr;
  };
  explicit ImportRoutes(Services s);
  ImportRoutes(const ImportRoutes&) = delete;
  ImportRoutes& operator=(const ImportRoutes&) = delete;

  // POST /api/import/plex/validate: 200 with the safe snapshot; 400 "bad
  // request body" before Plex is asked, 400 with the snapshot's error.
  void importPlexValidate(http::ResponseWriter& w, http::Request& r);
  // POST /api/import/plex/preview: 200 {"run": dry-run report, "snapshot":
  // safe snapshot}; 400 snapshot error; 409 dry-run error; 500 "migration
  // preview could not be retained for apply".
  void importPlexPreview(http::ResponseWriter& w, http::Request& r);
  // POST /api/import/roon/validate and /preview: as the Plex routes for the
  // export file at the body's path, only for the local console (403 "Roon
  // export paths are restricted to the local console").
  void importRoonValidate(http::ResponseWriter& w, http::Request& r);
  void importRoonPreview(http::ResponseWriter& w, http::Request& r);
  // POST /api/import/apply and /api/import/resume: 200 {"result":
  // ApplyResult, "invitations": created}; 404 "migration preview not found;
  // preview again"; 409 apply error; 500 "media import applied but
  // invitation mirror failed" (the run stays applied; resume completes it).
  void importApply(http::ResponseWriter& w, http::Request& r);
  // GET /api/import/status: 200 {"runs": up to 50, newest first}; 500 with
  // the listing's error.
  void importStatus(http::ResponseWriter& w, http::Request& r);
  // POST /api/import/libraries/confirm: 201 {"libraries": created}, entry
  // by entry (a created library stays when a later entry fails); only for
  // the local console (403 "library path confirmation is restricted to the
  // local console"); 404 "migration preview not found"; 400 "unknown
  // source library", "unknown library mode", "invalid confirmed folder:
  // ...", "confirmed library needs a folder"; 500 with the store's error.
  void importConfirmLibraries(http::ResponseWriter& w, http::Request& r);

  // The private manifest store's folder: "migration-manifests" in the data
  // folder ("" without one).
  const std::string& manifestDir() const { return manifestDir_; }

 private:
  enum class Step { kValidate, kPreview };
  // The Plex and Roon routes: the source's snapshot, then the answer.
  void plexSnapshot(http::ResponseWriter& w, http::Request& r, Step step);
  void roonSnapshot(http::ResponseWriter& w, http::Request& r, Step step);
  // What validate or preview answers for the snapshot.
  void answerSnapshot(http::ResponseWriter& w, http::Request& r, Step step,
                      migration::Manifest& manifest,
                      const std::vector<migration::PathMap>& pathMaps);
  // The run's private manifest, read and validated; any failure is an
  // error (the caller answers 404).
  base::Error readRunManifest(std::string_view runId, migration::Manifest& out) const;
  // Creates the run's invitations still missing; returns how many.
  base::Result<int64_t> mirrorShares(const base::Context& ctx,
                                     const migration::Manifest& manifest) const;
  void publish(std::string_view stage, const base::JsonObject& fields) const;

  graph::Store* const store_;
  const access::AccessControl& access_;
  modes::Registry* const registry_;
  LiveHub* const hub_;
  const scan::ScanStarter startScan_;
  const std::string dataDir_;
  const std::string manifestDir_;
  const std::string plexAccountServiceURL_;
  httpclient::Client* const plexAccountClient_;
};

}  // namespace orvane::server::routes
