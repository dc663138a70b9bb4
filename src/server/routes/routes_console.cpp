// The console repair endpoints and their background jobs.
#include "server/routes/routes_console.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "server/http/reply.h"
#include "server/kernel/services.h"

namespace orvane::server::routes {

using http::Request;
using http::ResponseWriter;
using maintenance::ConsoleJobs;

namespace {

// The most of a reindex body that is read.
constexpr std::size_t kMaxReindexBody = 4096;

// The library id of a reindex body, trimmed; empty (every library) for no
// body and for one that does not decode.
std::string reindexLibraryID(Request& r) {
  std::string_view body = r.Body(kMaxReindexBody);
  if (body.empty()) return "";
  auto parsed = base::ParseJsonPrefix(body);
  if (!parsed || !parsed->is_object()) return "";
  const base::JsonValue* id = parsed->as_object().if_contains("libraryId");
  if (id == nullptr || !id->is_string()) return "";
  return std::string(base::TrimSpace(std::string_view(id->as_string())));
}

}  // namespace

std::string consoleJobName(std::string_view prefix, base::Time t) {
  const base::Time::Civil c = t.ToCivil();
  return fmt::format("{}{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", prefix, c.year, c.month, c.day,
                     c.hour, c.minute, c.second);
}

void ConsoleRoutes::startJob(ResponseWriter& w, std::string_view prefix, std::string_view event,
                             std::string_view what, base::JsonObject fields, JobWork work) {
  const std::string job = consoleJobName(prefix, now_());
  base::JsonObject common{{"job", job}};
  for (auto& member : fields) common[member.key()] = std::move(member.value());

  // The job keeps its own copies: it may outlive this request and, until
  // the Server's shutdown stops it, this object's users. Its end event is
  // recorded once its kind is free again.
  const ConsoleJobs::SingleStart started = jobs_.startSingle(
      std::string(event), job,
      [diag = diag_, now = now_, event = std::string(event), common = std::move(common),
       work = std::move(work)](const base::Context& ctx) -> ConsoleJobs::JobReport {
        const base::Time start = now();
        diag(event + "_start", false, common);
        base::Result<base::JsonObject> result =
            work ? work(ctx) : base::Result<base::JsonObject>(kErrNotAvailable);
        base::JsonObject end = common;
        end["duration_ms"] = static_cast<int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now().Sub(start)).count());
        std::string kind = event + "_done";
        const bool failed = !result;
        if (failed) {
          // A job the shutdown stopped says so, whatever step noticed it.
          end["error"] = ctx.Done() ? std::string("canceled") : result.error().message();
          kind = event + "_error";
        } else {
          for (auto& member : *result) end[member.key()] = std::move(member.value());
        }
        return [diag, kind = std::move(kind), failed, end = std::move(end)]() mutable {
          diag(kind, failed, std::move(end));
        };
      });
  base::JsonWriter j;
  switch (started.outcome) {
    case ConsoleJobs::Started::kStopping:
      writeErr(w, 503, "console jobs are stopping");
      return;
    case ConsoleJobs::Started::kRunning:
      j.BeginObject();
      j.Member("error", fmt::format("{} is already running", what));
      j.Member("job", started.running);
      j.EndObject();
      writeJSONText(w, 409, j.str());
      return;
    case ConsoleJobs::Started::kStarted:
      break;
  }
  j.BeginObject();
  j.Member("job", job);
  j.Member("started", true);
  j.EndObject();
  writeJSONText(w, 202, j.str());
}

void ConsoleRoutes::consoleRepairMusicArtists(ResponseWriter& w, Request& r) {
  // Without the repair there is no job to start: the caller learns so at
  // once rather than from a job that fails as it begins.
  if (!work_.repairMusicArtists) {
    writeErr(w, 501, kErrNotAvailable.message());
    return;
  }
  startJob(w, "repair-music-artists-", "repair_music_artists", "music artist repair", {},
           work_.repairMusicArtists);
}

void ConsoleRoutes::consoleBackfillArtworkHashes(ResponseWriter& w, Request& r) {
  JobWork work;
  if (auto backfill = work_.backfillArtworkHashes) {
    work = [backfill](const base::Context& ctx) -> base::Result<base::JsonObject> {
      auto entities = backfill(ctx);
      if (!entities) return entities.error();
      return base::JsonObject{{"entities", *entities}};
    };
  }
  startJob(w, "backfill-artwork-hashes-", "backfill_artwork_hashes", "artwork hash backfill", {},
           std::move(work));
}

void ConsoleRoutes::consoleReindex(ResponseWriter& w, Request& r) {
  const std::string libraryId = reindexLibraryID(r);
  JobWork work;
  if (auto reindex = work_.reindex) {
    work = [reindex, libraryId](const base::Context& ctx) -> base::Result<base::JsonObject> {
      auto libraries = reindex(ctx, libraryId);
      if (!libraries) return libraries.error();
      return base::JsonObject{{"libraries", *libraries}};
    };
  }
  startJob(w, "reindex-", "reindex", "reindex",
           base::JsonObject{{"library", libraryId.empty() ? std::string("all") : libraryId}},
           std::move(work));
}

}  // namespace orvane::server::routes
