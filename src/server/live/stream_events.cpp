// The diagnostic and stream event rings.
#include "server/live/stream_events.h"

#include <utility>

#include "base/log.h"
#include "server/http/events.h"

namespace orvane::server::live {

using http::logEvent;
using http::redactAccessTokens;

void WriteJSON(base::JsonWriter& w, const StreamEvent& e) {
  w.BeginObject();
  w.Member("seq", e.seq);
  w.Member("time", e.time.UTC());
  w.Member("kind", e.kind);
  w.MemberOmitEmpty("fields", e.fields);
  w.EndObject();
}

// Has two ways out: fields that bring their own "event" are encoded and redacted here, the rest go
// to logEvent with the component as the event name.
void logStructuredEvent(std::string_view component, base::JsonObject fields) {
  // A caller field named "event" names the line instead of the component.
  if (fields.contains("event")) {
    base::JsonWriter w;
    w.Write(fields);  // keys sorted
    // Redaction works on the finished line, so it also covers tokens in nested values.
    base::LogLine(redactAccessTokens(w.Take()));
    return;
  }
  logEvent(component, std::move(fields));
}

// Keeps references to the two pointers, not their values, so a hub or session log set later is
// picked up by the next event.
StreamEvents::StreamEvents(LiveHub* const& live, SessionLog* const& sessionLog,
                           std::function<base::Time()> now)
    : live_(live), sessionLog_(sessionLog), now_(std::move(now)) {}

StreamEvent StreamEvents::record(Ring& ring, std::size_t limit, std::string_view kind,
                                 const base::JsonObject& fields) {
  StreamEvent e;
  e.kind = std::string(kind);
  e.fields = fields;  // the ring's own copy
  // The clock is called before the lock is taken, so a caller's now() never runs under streamMu_.
  // Concurrent recorders may therefore get times that run against their sequence numbers.
  const base::Time at = now_ ? now_() : base::Time::Now();
  std::lock_guard<std::mutex> lock(streamMu_);
  // Numbers start at 1 and go on when old events fall out: with a limit of 250, event 251 pushes
  // out event 1.
  e.seq = ++ring.seq;
  e.time = at.UTC();
  ring.events.push_back(e);
  while (ring.events.size() > limit) ring.events.pop_front();
  return e;
}

namespace {

// Overwrites caller fields named "kind" or "seq", but in the log line's copy alone; the ring keeps
// the caller's values.
base::JsonObject logFields(base::JsonObject fields, std::string_view kind, uint64_t seq) {
  fields["kind"] = kind;
  fields["seq"] = seq;
  return fields;
}

}  // namespace

void StreamEvents::recordDiagEvent(std::string_view kind, bool urgent, base::JsonObject fields) {
  // Must come before the move below: record copies the fields and yields the number that the log
  // line needs.
  const StreamEvent e = record(diag_, kDiagEventLimit, kind, fields);
  logStructuredEvent("diag", logFields(std::move(fields), kind, e.seq));
  if (urgent) raiseUrgent();
}

void StreamEvents::recordStreamEvent(std::string_view kind, bool urgent, base::JsonObject fields) {
  const StreamEvent e = record(stream_, kStreamEventLimit, kind, fields);
  logStructuredEvent("stream", logFields(std::move(fields), kind, e.seq));
  // The pointer is read once, so the null test and the call use the same hub.
  if (LiveHub* live = live_; live != nullptr) {
    base::JsonObject frame{{"seq", e.seq}, {"time", e.time.FormatRFC3339Nano()}, {"kind", e.kind}};
    if (!e.fields.empty()) frame["fields"] = e.fields;
    live->Publish(kStreamTopic, frame);
  }
  if (urgent) raiseUrgent();
}

void StreamEvents::raiseUrgent() {
  if (SessionLog* log = sessionLog_; log != nullptr) log->RaiseUrgent();
}

std::vector<StreamEvent> StreamEvents::diagEvents() const {
  std::lock_guard<std::mutex> lock(streamMu_);
  return {diag_.events.begin(), diag_.events.end()};
}

std::vector<StreamEvent> StreamEvents::streamEvents() const {
  std::lock_guard<std::mutex> lock(streamMu_);
  return {stream_.events.begin(), stream_.events.end()};
}

StreamEvents::Snapshot StreamEvents::snapshot() const {
  // One lock for both copies, so no event can be recorded between them, as it could between
  // diagEvents() and streamEvents().
  std::lock_guard<std::mutex> lock(streamMu_);
  return {{diag_.events.begin(), diag_.events.end()},
          {stream_.events.begin(), stream_.events.end()}};
}

}  // namespace orvane::server::live
