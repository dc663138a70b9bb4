// Progress records: the live state of one library scan and the counts of the
// work queues that follow it, as published to clients.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace orvane::core {

// Per-stage counts of one queue.
struct QueueProgressStage {
  std::string key{};    // "audio_features", "media_probe", ...
  std::string label{};  // "Audio features", "Media inspection", ...
  int64_t total = 0;
  int64_t pending = 0;
  int64_t running = 0;
  int64_t failed = 0;
  int64_t completed = 0;
  std::string state{};
  std::string nextRunAt{};

  friend bool operator==(const QueueProgressStage&, const QueueProgressStage&) = default;
};

// The counts of one work queue.
struct QueueProgress {
  int64_t total = 0;
  int64_t pending = 0;
  int64_t running = 0;
  int64_t failed = 0;
  int64_t completed = 0;
  std::string state{};      // "scheduled", "complete", ...
  std::string nextRunAt{};  // RFC 3339 text
  int64_t stalled = 0;
  std::string runningOldestAt{};
  int64_t runningMaxAgeSec = 0;
  std::vector<QueueProgressStage> stages{};

  friend bool operator==(const QueueProgress&, const QueueProgress&) = default;
};

// Live progress of one library scan (topic "scan").
struct ScanProgress {
  std::string libraryId{};
  // Modes report "walk", "import", "done", "partial" and "error"; the scan
  // layer adds "queued", "metadata", "analysis", "enrichment", "canceled".
  std::string phase{};
  int64_t found = 0;
  int64_t processed = 0;
  int64_t skipped = 0;
  std::string folderUri{};
  int64_t folderIndex = 0;  // from 1
  int64_t folderTotal = 0;
  std::string message{};
  QueueProgress metadata{};  // JSON "metadataQueue"
  QueueProgress analysis{};  // JSON "analysisQueue"
  QueueProgress enrich{};    // JSON "enrichQueue"
  QueueProgress online{};    // JSON "onlineQueue"
  // The error that stops the import of the library's files now (a
  // catalogue write that could not land); empty while none does. JSON
  // "error", left out when empty.
  std::string error{};

  friend bool operator==(const ScanProgress&, const ScanProgress&) = default;
};

void WriteJSON(base::JsonWriter& w, const QueueProgressStage& v);
void WriteJSON(base::JsonWriter& w, const QueueProgress& v);
void WriteJSON(base::JsonWriter& w, const ScanProgress& v);

}  // namespace orvane::core
