// Services the Server holds on behalf of subsystems that are built later:
// each is a small interface, and where the Server must hold one from the
// start it gets an implementation that honestly does nothing (no clients,
// no scans). The owning subsystem replaces the implementation and adds the
// operations it needs; nothing here reports work it did not do.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"

namespace orvane::server {

// The live event bus to connected clients (WebSocket hub). Safe from any
// thread.
class LiveHub {
 public:
  virtual ~LiveHub() = default;
  // Sends data on topic to every subscribed client.
  virtual void Publish(std::string_view topic, const base::JsonValue& data) = 0;
  // Closes every client; later publications reach nobody.
  virtual void CloseAll() = 0;
};

// A hub without clients: until the WebSocket route exists nobody can
// subscribe, so a publication reaches nobody.
class NoClientsHub final : public LiveHub {
 public:
  void Publish(std::string_view, const base::JsonValue&) override {}
  void CloseAll() override;
  bool closed() const;

 private:
  mutable std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

// The scan hub: runs one library scan at a time and queues the rest. Safe
// from any thread.
class ScanHub {
 public:
  // Called on a scan's own task after every scan, whatever its outcome.
  using FinishHook = std::function<void(const std::string& libraryId)>;

  virtual ~ScanHub() = default;
  // True while any scan runs or waits in the queue.
  virtual bool Busy() const = 0;
  virtual void SetFinishHook(FinishHook hook) = 0;
  // Cancels running scans and drops queued ones; does not wait.
  virtual void StopAll() = 0;
};

// A scan hub that never has a scan: scans are started by the library
// routes and the scan scheduler, which do not exist yet.
class IdleScanHub final : public ScanHub {
 public:
  bool Busy() const override { return false; }
  void SetFinishHook(FinishHook hook) override;
  void StopAll() override {}

 private:
  mutable std::mutex mu_;
  FinishHook hook_;  // guarded by mu_
};

// The plug-in manager. Its operations are added with the plug-in subsystem;
// the Server holds none until then.
class PluginManager {
 public:
  virtual ~PluginManager() = default;
};

// One offline reference dataset (IMDb, Discogs, MusicBrainz). Added with the
// dataset subsystem; the Server opens none until then.
class DatasetStore {
 public:
  virtual ~DatasetStore() = default;
};

// The enrichment provider registry, replaced whole on every reload. Added
// with the enrichment subsystem.
class EnrichmentRegistry {
 public:
  virtual ~EnrichmentRegistry() = default;
};

// The diagnostic session log, set by the entry point when one is open.
class SessionLog {
 public:
  virtual ~SessionLog() = default;
};

// The health reporter, set by the entry point when it starts.
class HealthReporter {
 public:
  virtual ~HealthReporter() = default;
};

}  // namespace orvane::server
