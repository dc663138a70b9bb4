// The server's diagnostic and stream events: two bounded in-memory rings
// (the newest 500 diagnostic and the newest 250 stream events), each event
// numbered within its ring, written as one JSON line to the process log
// (component "diag" or "stream", with its kind and sequence number), stream
// events also published live on the hub topic "stream", and urgent events
// raising the session log's upload signal.
//
// Thread safety: every call is safe from any thread. streamMu_ guards both
// rings and their counters and is held only while a ring changes or is
// copied; the log line, the hub publication and the urgent signal happen
// after it is released, so log lines of two concurrent recorders may come
// out of their sequence order. No other lock is taken while it is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "server/kernel/services.h"
#include "server/live/live_hub.h"

namespace orvane::server::live {

// One event of either ring; its JSON members are part of the HTTP API and
// the hub frames: "seq", "time" (UTC, RFC 3339 with up to nine fractional
// digits), "kind" and "fields" (left out when empty).
struct StreamEvent {
  uint64_t seq = 0;
  base::Time time{};
  std::string kind{};
  base::JsonObject fields{};
};
void WriteJSON(base::JsonWriter& w, const StreamEvent& e);

// The newest events a ring keeps.
inline constexpr std::size_t kDiagEventLimit = 500;
inline constexpr std::size_t kStreamEventLimit = 250;

// The hub topic of stream events.
inline constexpr std::string_view kStreamTopic = "stream";

// The signature every subsystem that records diagnostic events is given.
using DiagEventFunc = std::function<void(std::string_view kind, bool urgent, base::JsonObject fields)>;

class StreamEvents {
 public:
  // live is read at every stream event (it may point at null: none
  // published), sessionLog at every urgent event (null: no session log). now
  // stamps the events (empty: the system clock). The referenced pointers
  // must outlive this object.
  StreamEvents(LiveHub* const& live, SessionLog* const& sessionLog,
               std::function<base::Time()> now = {});
  StreamEvents(const StreamEvents&) = delete;
  StreamEvents& operator=(const StreamEvents&) = delete;

  // Records a diagnostic event: the diagnostic ring and the log line
  // (component "diag"); urgent raises the session log's signal.
  void recordDiagEvent(std::string_view kind, bool urgent, base::JsonObject fields);
  // Records a stream event: the stream ring, the log line (component
  // "stream") and the hub topic "stream"; urgent as above.
  void recordStreamEvent(std::string_view kind, bool urgent, base::JsonObject fields);

  // Copies of the rings, oldest first.
  std::vector<StreamEvent> diagEvents() const;
  std::vector<StreamEvent> streamEvents() const;
  // Both rings copied under one hold of the lock.
  struct Snapshot {
    std::vector<StreamEvent> diag;
    std::vector<StreamEvent> stream;
  };
  Snapshot snapshot() const;

  // recordDiagEvent as a function value, for the subsystems that take one.
  DiagEventFunc diagFunc() {
    return [this](std::string_view kind, bool urgent, base::JsonObject fields) {
      recordDiagEvent(kind, urgent, std::move(fields));
    };
  }

 private:
  struct Ring {
    std::deque<StreamEvent> events;
    uint64_t seq = 0;
  };
  StreamEvent record(Ring& ring, std::size_t limit, std::string_view kind,
                     const base::JsonObject& fields);
  void raiseUrgent();

  LiveHub* const& live_;
  SessionLog* const& sessionLog_;
  const std::function<base::Time()> now_;

  mutable std::mutex streamMu_;
  Ring diag_;    // guarded by streamMu_
  Ring stream_;  // guarded by streamMu_
};

// Writes one structured log line: the fields with "event" set to component
// (a field named "event" wins), members in byte order of their names, texts
// escaped HTML-safe.
void logStructuredEvent(std::string_view component, base::JsonObject fields);

}  // namespace orvane::server::live
