/*
 * Runs library scans in the background one at a time and keeps the latest progress record of each
 * library. A start either launches at once or joins a queue; the task's reports update the record,
 * and its end stores the final phase and launches the next queued scan. One mutex guards the
 * running set, the queue, the records and the finish hook. Publishing and the hook happen with
 * that mutex released, so they may call back into the hub.
 */
#include "server/scan/scan_hub.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/text.h"

namespace orvane::server::scan {

namespace {

// Appended as a single char and searched by length, so the zero byte does not cut the key short.
constexpr char kFolderSeparator = '\0';

bool terminalPhase(std::string_view phase) {
  return phase == "done" || phase == "error" || phase == "canceled";
}

}  // namespace

// A whole-library scan has the bare library id as its key, so it and each folder scan of that
// library count as different scans.
std::string scanKey(std::string_view libraryId, std::string_view folderUri) {
  std::string key(libraryId);
  if (!folderUri.empty()) {
    key.push_back(kFolderSeparator);
    key.append(folderUri);
  }
  return key;
}

core::ScanProgress initialScanProgress(std::string_view key, std::string_view libraryId,
                                       std::string_view phase) {
  core::ScanProgress p;
  p.libraryId = std::string(libraryId);
  p.phase = std::string(phase);
  const auto nul = key.find(kFolderSeparator);
  if (nul != std::string_view::npos && nul + 1 < key.size()) {
    p.folderUri = std::string(key.substr(nul + 1));
    p.message = "Partial scan: " + p.folderUri;
  }
  return p;
}

ScanHub::ScanHub(ScanPublishFunc pub) : pub_(std::move(pub)) {}

// Cancelling first lets the join end sooner, and emptying the queue keeps a finishing run from
// launching another. The join must come before the members go, since tasks use this hub.
ScanHub::~ScanHub() {
  StopAll();
  tasks_.JoinAll();
}

void ScanHub::setOnFinish(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  onFinish_ = std::move(hook);
}

void ScanHub::startKeyMode(const std::string& key, const std::string& libraryId,
                           const std::string& modeId, ScanRunFunc fn) {
  core::ScanProgress queuedRecord;
  {
    std::lock_guard lock(mu_);
    // A key that is already running or waiting is ignored, so repeated requests do not pile up.
    if (running_.contains(key) || queued_.contains(key)) return;
    if (running_.empty()) {
      launchLocked(Queued{key, libraryId, modeId, std::move(fn)});
      return;  // the run's first frame comes from its first report
    }
    queue_.push_back(Queued{key, libraryId, modeId, std::move(fn)});
    queued_.insert(key);
    queuedRecord = initialScanProgress(key, libraryId, "queued");
    // The record is replaced as a whole, so an import error has to be carried over by hand.
    queuedRecord.error = progress_[libraryId].error;
    progress_[libraryId] = queuedRecord;
  }
  publish(queuedRecord);
}

// The caller holds mu_. The new task's first report or finish therefore waits until the caller
// lets go, by which time the running entry and the fresh record are in place.
void ScanHub::launchLocked(Queued q) {
  // A run's context comes from no request: it ends only when cancelled.
  auto run = base::WithCancel(base::Context::Background());
  running_[q.key] = Running{run.cancel, q.modeId};
  core::ScanProgress fresh = initialScanProgress(q.key, q.libraryId, "walk");
  fresh.error = progress_[q.libraryId].error;
  progress_[q.libraryId] = std::move(fresh);
  // Copied because q is moved into the task, while the handler below still needs both values.
  const std::string key = q.key;
  const std::string libraryId = q.libraryId;
  try {
    tasks_.Spawn([this, q = std::move(q), run] {
      ScanProgressFunc progress = [this, libraryId = q.libraryId](core::ScanProgress p) {
        report(libraryId, std::move(p));
      };
      base::Error err = q.fn(run.ctx, progress);
      finish(q, run.ctx, err);
      // Comes after finish, which reads a done context as a cancelled run; cancelling earlier
      // would turn every failure into "canceled".
      run.cancel();
    });
  } catch (const std::system_error& e) {
    // Without this the hub would look busy for good, and later starts would only queue.
    running_.erase(key);
    run.cancel();
    core::ScanProgress& record = progress_[libraryId];
    record.phase = "error";
    record.message = std::string("scan could not start: ") + e.what();
    base::Logf("scan {} failed: {}", libraryId, record.message);
  }
}

void ScanHub::finish(const Queued& q, const base::Context& ctx, const base::Error& err) {
  core::ScanProgress record;
  std::function<void()> onFinish;
  {
    std::lock_guard lock(mu_);
    running_.erase(q.key);
    record = progress_[q.libraryId];
    // Needs both: a run that returns no error counts as "done" even when it was cancelled
    // meanwhile.
    if (err && ctx.Done()) {
      record.phase = "canceled";
    } else if (err) {
      record.phase = "error";
      record.message = err.message();
      base::Logf("scan {} failed: {}", q.libraryId, err);
    } else {
      record.phase = "done";
    }
    progress_[q.libraryId] = record;
    // Copied under the lock and called after it, so the hook can be replaced at any time.
    onFinish = onFinish_;
  }
  publish(record);
  if (onFinish) onFinish();
  std::lock_guard lock(mu_);
  // Checked again because the hook or another thread may have started a scan while the lock was
  // free; launching regardless would put two runs side by side.
  if (running_.empty() && !queue_.empty()) {
    Queued next = std::move(queue_.front());
    queue_.erase(queue_.begin());
    queued_.erase(next.key);
    launchLocked(std::move(next));
  }
}

void ScanHub::report(const std::string& libraryId, core::ScanProgress p) {
  p.libraryId = libraryId;
  // Only the hub reports the end of a run.
  if (terminalPhase(p.phase)) p.phase = "finalizing";
  {
    std::lock_guard lock(mu_);
    // With 120 found and 40 processed on record, a report carrying just a phase is stored and
    // published with 120 and 40 instead of zeros.
    if (p.found == 0 && p.processed == 0 && p.skipped == 0 && p.folderTotal == 0) {
      // A report with only a phase or a message keeps the counters.
      const core::ScanProgress& last = progress_[libraryId];
      p.found = last.found;
      p.processed = last.processed;
      p.skipped = last.skipped;
      p.folderUri = last.folderUri;
      p.folderIndex = last.folderIndex;
      p.folderTotal = last.folderTotal;
    }
    // The import's error is not the run's to clear.
    p.error = progress_[libraryId].error;
    progress_[libraryId] = p;
  }
  publish(p);
}

// Empty text clears the error. Clearing an unknown library or repeating the current text changes
// nothing and publishes nothing.
void ScanHub::setImportError(std::string_view libraryId, std::string_view text) {
  const std::string id(libraryId);
  if (id.empty()) return;
  core::ScanProgress record;
  {
    std::lock_guard lock(mu_);
    auto it = progress_.find(id);
    if (it == progress_.end()) {
      if (text.empty()) return;
      it = progress_.emplace(id, core::ScanProgress{.libraryId = id}).first;
    }
    if (it->second.error == text) return;
    it->second.error = std::string(text);
    record = it->second;
  }
  publish(record);
}

void ScanHub::Stop(std::string_view libraryId) {
  base::CancelFunc cancel;
  core::ScanProgress record;
  bool dropped = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, run] : running_) {
      // The separator test keeps a stop of "lib" from matching "lib2", and the size test before it
      // keeps the index in range.
      if (key == libraryId || (key.size() > libraryId.size() && key.starts_with(libraryId) &&
                               key[libraryId.size()] == kFolderSeparator)) {
        cancel = run.cancel;
        break;
      }
    }
    auto gone = std::remove_if(queue_.begin(), queue_.end(),
                               [&](const Queued& q) { return q.libraryId == libraryId; });
    for (auto it = gone; it != queue_.end(); ++it) queued_.erase(it->key);
    dropped = gone != queue_.end();
    queue_.erase(gone, queue_.end());
    // With a run in progress the record is left alone, as that run still reports its own end.
    if (!cancel && dropped) {
      core::ScanProgress& stored = progress_[std::string(libraryId)];
      stored.phase = "canceled";
      record = stored;
    }
  }
  if (cancel) {
    // The run ends when its function returns; its task reports the phase.
    cancel();
  } else if (dropped) {
    publish(record);
  }
}

void ScanHub::StopAll() {
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, run] : running_) cancels.push_back(run.cancel);
    for (const auto& q : queue_) {
      queued_.erase(q.key);
      progress_[q.libraryId].phase = "canceled";  // not published
    }
    queue_.clear();
  }
  // Called on copies after unlocking, so nothing a cancel sets off runs under mu_.
  for (auto& cancel : cancels) cancel();
}

bool ScanHub::active() const {
  std::lock_guard lock(mu_);
  return !running_.empty() || !queue_.empty();
}

int64_t ScanHub::activeCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(running_.size() + queue_.size());
}

// Counts running scans only, not queued ones. The set drops duplicates and sorts; blank modes are
// left out.
std::vector<std::string> ScanHub::activeModes() const {
  std::set<std::string> modes;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, run] : running_) {
      std::string mode(base::TrimSpace(run.modeId));
      if (!mode.empty()) modes.insert(std::move(mode));
    }
  }
  return {modes.begin(), modes.end()};
}

// Returns a copy taken under the lock, so the caller can read it while scans go on.
std::map<std::string, core::ScanProgress> ScanHub::snapshot() const {
  std::lock_guard lock(mu_);
  return progress_;
}

// Call without mu_ held, as pub_ is foreign code. The record goes through JSON text to become the
// value pub_ takes; if that text does not parse, the frame is dropped.
void ScanHub::publish(const core::ScanProgress& p) const {
  if (!pub_) return;
  base::JsonWriter w;
  core::WriteJSON(w, p);
  auto value = base::ParseJson(w.str());
  if (value) pub_("scan", *value);
}

}  // namespace orvane::server::scan
