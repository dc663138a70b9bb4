// The scan hub: serialises every library scan and library re-enrichment of
// the server. At most one run is active at a time; further requests wait
// in a first-in-first-out queue that never holds one scan key twice. The
// hub keeps the last progress record of each library, publishes every
// change of a record on the live topic "scan", cancels the work of one
// library or of all, and calls an on-finish hook after every run. What a
// run does is its run function's business: the hub knows libraries and
// modes only by the texts it is given. Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/owned_threads.h"
#include "core/progress.h"

namespace orvane::server::scan {

// Receives one progress record of a run; may be called from any thread,
// any number of times.
using ScanProgressFunc = std::function<void(core::ScanProgress)>;
// The work of one run: returns its final error, or none.
using ScanRunFunc = std::function<base::Error(const base::Context&, const ScanProgressFunc&)>;
// Publishes data on a live topic.
using ScanPublishFunc = std::function<void(std::string_view topic, const base::JsonValue& data)>;

// The scan key of a whole-library scan (and re-enrichment) is the library
// ID; a folder scan's is the library ID, one NUL character and the folder's
// URI.
std::string scanKey(std::string_view libraryId, std::string_view folderUri = {});

// A fresh record for key with libraryId and phase set. For a folder key,
// folderUri is the text after the first NUL and message is
// "Partial scan: " followed by it.
core::ScanProgress initialScanProgress(std::string_view key, std::string_view libraryId,
                                       std::string_view phase);

class ScanHub {
 public:
  // pub receives every published record; without one nothing is published.
  explicit ScanHub(ScanPublishFunc pub = nullptr);
  // Cancels every run and joins the running one's thread. Must not run on a
  // run's own thread (nor in the finish hook).
  ~ScanHub();
  ScanHub(const ScanHub&) = delete;
  ScanHub& operator=(const ScanHub&) = delete;

  // Called after every run, whatever its outcome, outside the hub's lock.
  void setOnFinish(std::function<void()> hook);
  // Requests a run of fn for key; returns at once. A request whose key runs
  // or waits already is dropped without a sign.
  void startKeyMode(const std::string& key, const std::string& libraryId, const std::string& modeId,
                    ScanRunFunc fn);
  // Cancels the library's running run and drops its waiting requests.
  void Stop(std::string_view libraryId);
  // Cancels every run and empties the queue; does not wait.
  void StopAll();

  // True while a run is active or a request waits.
  bool active() const;
  // Active runs plus waiting requests.
  int64_t activeCount() const;
  // The distinct, trimmed, non-empty mode IDs of the active runs.
  std::vector<std::string> activeModes() const;
  // Sets the import error of the library's record (ScanProgress::error)
  // and publishes the record when that changed it; an empty text clears
  // it. A library without a record gets one that holds only the error. The
  // error stays through the library's later progress records until
  // cleared.
  void setImportError(std::string_view libraryId, std::string_view text);
  // A copy of the last progress record of every library, by library ID.
  std::map<std::string, core::ScanProgress> snapshot() const;

 private:
  struct Running {
    base::CancelFunc cancel;
    std::string modeId;
  };
  struct Queued {
    std::string key;
    std::string libraryId;
    std::string modeId;
    ScanRunFunc fn;
  };

  void launchLocked(Queued q);
  void finish(const Queued& q, const base::Context& ctx, const base::Error& err);
  void report(const std::string& libraryId, core::ScanProgress p);
  void publish(const core::ScanProgress& p) const;

  mutable std::mutex mu_;
  std::map<std::string, Running> running_;                  // guarded by mu_; at most one
  std::vector<Queued> queue_;                               // guarded by mu_; oldest first
  std::set<std::string> queued_;                            // guarded by mu_
  std::map<std::string, core::ScanProgress> progress_;      // guarded by mu_; by library ID
  const ScanPublishFunc pub_;
  std::function<void()> onFinish_;                          // guarded by mu_
  base::OwnedThreads tasks_;  // the run tasks; last member: joined first
};

}  // namespace orvane::server::scan
