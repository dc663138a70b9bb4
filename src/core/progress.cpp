// JSON forms of the progress records.
#include "core/progress.h"

namespace orvane::core {

// The five counts are written even at zero, so a stage with only three pending jobs still shows
// total, running, failed and completed as 0. An empty state or nextRunAt leaves no member.
void WriteJSON(base::JsonWriter& w, const QueueProgressStage& v) {
  w.BeginObject();
  w.Member("key", v.key);
  w.Member("label", v.label);
  w.Member("total", v.total);
  w.Member("pending", v.pending);
  w.Member("running", v.running);
  w.Member("failed", v.failed);
  w.Member("completed", v.completed);
  w.MemberOmitEmpty("state", v.state);
  w.MemberOmitEmpty("nextRunAt", v.nextRunAt);
  w.EndObject();
}

// A queue with nothing set comes out as its five zero counts and nothing more.
void WriteJSON(base::JsonWriter& w, const QueueProgress& v) {
  w.BeginObject();
  w.Member("total", v.total);
  w.Member("pending", v.pending);
  w.Member("running", v.running);
  w.Member("failed", v.failed);
  w.Member("completed", v.completed);
  w.MemberOmitEmpty("state", v.state);
  w.MemberOmitEmpty("nextRunAt", v.nextRunAt);
  w.MemberOmitEmpty("stalled", v.stalled);
  w.MemberOmitEmpty("runningOldestAt", v.runningOldestAt);
  w.MemberOmitEmpty("runningMaxAgeSec", v.runningMaxAgeSec);
  w.MemberOmitEmpty("stages", v.stages);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const ScanProgress& v) {
  w.BeginObject();
  w.Member("libraryId", v.libraryId);
  w.Member("phase", v.phase);
  w.Member("found", v.found);
  w.Member("processed", v.processed);
  // Left out at zero, unlike found and processed, so its absence means that nothing was skipped.
  // folderIndex below counts from 1, so a real index is never dropped as a zero.
  w.MemberOmitEmpty("skipped", v.skipped);
  w.MemberOmitEmpty("folderUri", v.folderUri);
  w.MemberOmitEmpty("folderIndex", v.folderIndex);
  w.MemberOmitEmpty("folderTotal", v.folderTotal);
  w.MemberOmitEmpty("message", v.message);
  // The queue blocks are written unconditionally, even during the walk.
  w.Member("metadataQueue", v.metadata);
  w.Member("analysisQueue", v.analysis);
  w.Member("enrichQueue", v.enrich);
  w.Member("onlineQueue", v.online);
  w.MemberOmitEmpty("error", v.error);
  w.EndObject();
}

}  // namespace orvane::core
