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

namespace orvane::server::routes {

using http::Request;
using http::ResponseWriter;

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

// One report as the body gives it, and whether it is the player's last.
struct ProgressReport {
  core::PlaybackProgress progress{};
  bool final = false;
};

// The report body: every member optional (missing or null reads 0, 0,
// false, false), others ignored. A body that does not decode, is not an
// object or gives a member of the wrong type is an error with the reader's
// message.
base::Result<ProgressReport> decodeProgressReport(Request& r) {
  auto parsed = base::ParseJsonPrefix(r.Body(kMaxProgressBody));
  if (!parsed) return parsed.error();
  ProgressReport out;
  core::PlaybackProgress& report = out.progress;
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return base::Error::New("json: request body is not an object");
  const base::JsonObject& body = parsed->get_object();
  if (base::Error err = base::ReadMember(body, "positionSec", report.positionSec)) return err;
  if (base::Error err = base::ReadMember(body, "durationSec", report.durationSec)) return err;
  if (base::Error err = base::ReadMember(body, "completed", report.completed)) return err;
  if (base::Error err = base::ReadMember(body, "final", out.final)) return err;
  if (base::Error err = checkProgressSeconds("positionSec", report.positionSec)) return err;
  if (base::Error err = checkProgressSeconds("durationSec", report.durationSec)) return err;
  return out;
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
  report->progress.entityId = entityId;
  report->progress.profileId = active_.activeProfileID(r);
  auto stored = store_->playState().UpsertProgress(r.ctx, report->progress);
  if (!stored) {
    writeErr(w, 500, stored.error());
    return;
  }
  activity_.notePlaybackProgressActivity(r, &*entity, stored->progress);
  recordProgressPlayEvent(r, *entity, *stored, report->final);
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
                                             const graph::ProgressWrite& write, bool final) {
  const core::PlaybackProgress& p = write.progress;
  const std::string_view kind = progressPlayEventType(entity.type, write);
  const std::string key = p.profileId + "|" + p.entityId;
  const base::Time t = now();
  graph::PlayEvent event;
  event.entityId = p.entityId;
  event.profileId = p.profileId;
  event.eventType = std::string(kind);
  event.positionSec = p.positionSec;
  event.durationSec = p.durationSec;
  event.queueSource = "progress";
  event.createdAt = t;
  if (kind != "progress") {
    // A completion, or a report while one stands: a report kept from
    // before is no longer the latest word.
    {
      std::lock_guard lk(mu_);
      if (auto it = pace_.find(key); it != pace_.end() && it->second.kept) {
        it->second.kept.reset();
        --kept_;
      }
    }
    // The answer and the broadcast stand whatever becomes of the event.
    if (!kind.empty()) (void)store_->playEvents().RecordPlayEvent(r.ctx, event);
    return;
  }
  const bool underWay =
      graph::PlayState::LeavesUnderWay(kind, entity.type, p.positionSec, p.durationSec);
  if (!takeProgressSlot(key, t, event, underWay, final)) return;
  addPacedEvent(r.ctx, key, t, event);
}

bool ProgressRoutes::takeProgressSlot(const std::string& key, base::Time t,
                                      const graph::PlayEvent& event, bool underWay, bool final) {
  std::lock_guard lk(mu_);
  if (pace_.size() >= kPaceSweepSize) {
    std::erase_if(pace_, [&](const auto& entry) {
      return !entry.second.kept && t.Sub(entry.second.at) >= kProgressEventInterval;
    });
  }
  auto [it, fresh] = pace_.try_emplace(key);
  Pace& pace = it->second;
  const base::Duration since = t.Sub(pace.at);
  // A clock set back counts as a new interval rather than a long silence.
  const bool inside = !fresh && since >= base::Duration::zero() && since < kProgressEventInterval;
  if (inside && !final && !(underWay && !pace.underWay)) {
    if (!pace.kept) ++kept_;
    pace.kept = event;
    pace.keptUnderWay = underWay;
    wake_.notify_all();
    return false;
  }
  if (pace.kept) --kept_;
  pace.kept.reset();
  pace.at = t;
  pace.underWay = underWay;
  return true;
}

void ProgressRoutes::addPacedEvent(const base::Context& ctx, const std::string& key, base::Time t,
                                   const graph::PlayEvent& event) {
  if (store_->playEvents().RecordPlayEvent(ctx, event)) return;
  // Not added: the next report may add one at once.
  std::lock_guard lk(mu_);
  auto it = pace_.find(key);
  if (it != pace_.end() && it->second.at == t && !it->second.kept) pace_.erase(it);
}

std::vector<std::pair<std::string, graph::PlayEvent>> ProgressRoutes::takeKeptLocked(base::Time t,
                                                                                     bool all) {
  std::vector<std::pair<std::string, graph::PlayEvent>> due;
  for (auto& [key, pace] : pace_) {
    if (!pace.kept) continue;
    const base::Duration since = t.Sub(pace.at);
    if (!all && since >= base::Duration::zero() && since < kProgressEventInterval) continue;
    // The event keeps the time of its report: it says where the play was
    // then, and stays behind anything the profile did since.
    pace.underWay = pace.keptUnderWay;
    pace.at = t;
    due.emplace_back(key, std::move(*pace.kept));
    pace.kept.reset();
    --kept_;
  }
  return due;
}

void ProgressRoutes::RecordKeptReports() {
  if (store_ == nullptr) return;
  const base::Time t = now();
  std::vector<std::pair<std::string, graph::PlayEvent>> due;
  {
    std::lock_guard lk(mu_);
    due = takeKeptLocked(t, false);
  }
  for (const auto& [key, event] : due) addPacedEvent(base::Context::Background(), key, t, event);
}

void ProgressRoutes::Start() {
  std::lock_guard lk(mu_);
  if (recorder_.joinable() || stopping_ || store_ == nullptr) return;
  recorder_ = std::thread([this] { recorderLoop(); });
}

void ProgressRoutes::recorderLoop() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    if (kept_ == 0) {
      wake_.wait(lk, [&] { return stopping_ || kept_ > 0; });
    } else {
      wake_.wait_for(lk, kKeptReportTick, [&] { return stopping_; });
    }
    if (stopping_) break;
    lk.unlock();
    RecordKeptReports();
    lk.lock();
  }
}

void ProgressRoutes::stopRecorder() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (recorder_.joinable()) recorder_.join();
}

void ProgressRoutes::Stop() {
  stopRecorder();
  if (store_ == nullptr) return;
  const base::Time t = now();
  std::vector<std::pair<std::string, graph::PlayEvent>> kept;
  {
    std::lock_guard lk(mu_);
    kept = takeKeptLocked(t, true);
  }
  for (const auto& [key, event] : kept) addPacedEvent(base::Context::Background(), key, t, event);
}

ProgressRoutes::~ProgressRoutes() { stopRecorder(); }

}  // namespace orvane::server::routes
