// The playback progress routes.
#include "server/routes/routes_progress.h"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "graph/playstate/play_events.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "server/http/reply.h"
#include "server/routes/require_entity.h"
#include "server/routes/routes_playstate.h"

namespace orvane::server::inline routes {
namespace {

constexpr std::size_t kMaxProgressBody = 4096;
constexpr int64_t kDefaultProgressLimit = 40;
// Keys of the pace table are forgotten once this many are kept; only those
// still inside the interval matter.
constexpr std::size_t kPaceSweepSize = 1024;
// The largest position or duration a report may give, in seconds (about
// 115 days): far beyond any media, well inside what a reader can print.
constexpr double kMaxProgressSeconds = 1e7;

// A non-finite or absurdly large number of seconds is refused; a negative
// one is left to the store, which clamps it to 0.
base::Error checkProgressSeconds(std::string_view member, double seconds) {
  if (!std::isfinite(seconds) || seconds > kMaxProgressSeconds) {
    return base::errorf("{} out of range", member);
  }
  return base::Error();
}

// The report body: every member optional (missing or null reads 0, 0,
// false), others ignored. A body that does not decode, is not an object or
// gives a member of the wrong type is an error with the reader's message.
base::Result<core::PlaybackProgress> decodeProgressReport(Request& r) {
  auto parsed = base::ParseJsonPrefix(r.Body(kMaxProgressBody));
  if (!parsed) return parsed.error();
  core::PlaybackProgress report;
  if (parsed->is_null()) return report;
  if (!parsed->is_object()) return base::Error::New("json: request body is not an object");
  const base::JsonObject& body = parsed->get_object();
  if (base::Error err = base::ReadMember(body, "positionSec", report.positionSec)) return err;
  if (base::Error err = base::ReadMember(body, "durationSec", report.durationSec)) return err;
  if (base::Error err = base::ReadMember(body, "completed", report.completed)) return err;
  if (base::Error err = checkProgressSeconds("positionSec", report.positionSec)) return err;
  if (base::Error err = checkProgressSeconds("durationSec", report.durationSec)) return err;
  return report;
}

}  // namespace

std::string_view progressPlayEventType(std::string_view entityType,
                                       const graph::ProgressWrite& write) {
  if (entityType == "games.game") return "progress";
  if (!write.progress.completed) return "progress";
  return write.wasCompleted ? "" : "complete";
}

base::Time ProgressRoutes::now() const { return now_ ? now_() : base::Time::Now(); }

void ProgressRoutes::listProgress(ResponseWriter& w, Request& r) {
  auto policy = access_.requirePolicy(w, r);
  if (!policy) return;
  if (store_ == nullptr) {
    writeErr(w, 500, kErrNotAvailable);
    return;
  }
  const int64_t limit = listQueryNumber(r.QueryValue("limit"), kDefaultProgressLimit);
  auto items = store_->playState().RecentProgress(r.ctx, active_.activeProfileID(r), limit);
  if (!items) {
    writeErr(w, 500, items.error());
    return;
  }
  if (base::Error err =
          dropHiddenItems(access_, r.ctx, *policy, *items,
                          [](const core::PlaybackProgress& p) { return p.entityId; })) {
    writeErr(w, 500, err);
    return;
  }
  base::JsonWriter j;
  j.BeginObject();
  j.MemberArray("items", *items);
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

std::string ProgressRoutes::pathEntity(ResponseWriter& w, const Request& r) const {
  std::string entityId = r.PathValue("entityId");
  if (entityId.empty()) {
    writeErr(w, 400, "entityId required");
  } else if (store_ == nullptr) {
    writeErr(w, 500, kErrNotAvailable);
    entityId.clear();
  }
  return entityId;
}

void ProgressRoutes::getProgress(ResponseWriter& w, Request& r) {
  const std::string entityId = pathEntity(w, r);
  if (entityId.empty()) return;
  auto progress = store_->playState().Progress(r.ctx, active_.activeProfileID(r), entityId);
  if (!progress) {
    writeErr(w, 500, progress.error());
    return;
  }
  base::JsonWriter j;
  j.BeginObject();
  j.Key("progress");
  if (*progress) {
    j.Write(**progress);
  } else {
    j.Null();
  }
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

void ProgressRoutes::putProgress(ResponseWriter& w, Request& r) {
  const std::string entityId = pathEntity(w, r);
  if (entityId.empty()) return;
  auto report = decodeProgressReport(r);
  if (!report) {
    writeErr(w, 400, report.error());
    return;
  }
  auto entity = requireEntity(store_, w, r, entityId);
  if (!entity) return;
  report->entityId = entityId;
  report->profileId = active_.activeProfileID(r);
  auto stored = store_->playState().UpsertProgress(r.ctx, *report);
  if (!stored) {
    writeErr(w, 500, stored.error());
    return;
  }
  activity_.notePlaybackProgressActivity(r, &*entity, stored->progress);
  recordProgressPlayEvent(r, *entity, *stored);
  const std::string record = base::ToJSON(stored->progress);
  if (live_ != nullptr) {
    if (auto value = base::ParseJson(record)) live_->Publish("progress", *value);
  }
  writeJSONText(w, 200, record);
}

void ProgressRoutes::deleteProgress(ResponseWriter& w, Request& r) {
  const std::string entityId = pathEntity(w, r);
  if (entityId.empty()) return;
  if (base::Error err =
          store_->playState().DeleteProgress(r.ctx, active_.activeProfileID(r), entityId)) {
    writeErr(w, 500, err);
    return;
  }
  base::JsonWriter j;
  j.BeginObject();
  j.Member("deleted", entityId);
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

void ProgressRoutes::recordProgressPlayEvent(const Request& r, const core::Entity& entity,
                                             const graph::ProgressWrite& write) {
  const core::PlaybackProgress& p = write.progress;
  const std::string_view kind = progressPlayEventType(entity.type, write);
  if (kind.empty()) return;
  // Reports come every few seconds while a player runs; the history keeps
  // one "progress" event of them per interval, and every completion.
  const std::string key = p.profileId + "|" + p.entityId;
  const base::Time t = now();
  const bool paced = kind == "progress";
  if (paced && !takeProgressSlot(key, t)) return;
  graph::PlayEvent event;
  event.entityId = p.entityId;
  event.profileId = p.profileId;
  event.eventType = std::string(kind);
  event.positionSec = p.positionSec;
  event.durationSec = p.durationSec;
  event.queueSource = "progress";
  // The answer and the broadcast stand whatever becomes of the event.
  auto id = store_->playEvents().RecordPlayEvent(r.ctx, event);
  if (!id && paced) releaseProgressSlot(key, t);
}

bool ProgressRoutes::takeProgressSlot(const std::string& key, base::Time t) {
  std::lock_guard lk(mu_);
  if (lastProgressEvent_.size() >= kPaceSweepSize) {
    std::erase_if(lastProgressEvent_,
                  [&](const auto& entry) { return t.Sub(entry.second) >= kProgressEventInterval; });
  }
  auto [it, fresh] = lastProgressEvent_.try_emplace(key, t);
  if (fresh) return true;
  const base::Duration since = t.Sub(it->second);
  // A clock set back counts as a new interval rather than a long silence.
  if (since >= base::Duration::zero() && since < kProgressEventInterval) return false;
  it->second = t;
  return true;
}

void ProgressRoutes::releaseProgressSlot(const std::string& key, base::Time t) {
  std::lock_guard lk(mu_);
  auto it = lastProgressEvent_.find(key);
  if (it != lastProgressEvent_.end() && it->second == t) lastProgressEvent_.erase(it);
}

}  // namespace orvane::server::routes
