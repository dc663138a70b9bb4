// The local console's way into the health reporter: the latest stored
// report (optionally with the history) and a report run on request.
#include "server/routes/routes_health_report.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "graph/store.h"
#include "server/http/middleware.h"
#include "server/http/reply.h"

namespace orvane::server {

using http::Request;
using http::ResponseWriter;
using routes::HealthReportRoutes;

namespace {

// Counted in bytes over the raw body, before any trimming: 2048 bytes pass, 2049 are refused.
constexpr std::size_t kHealthReportBodyLimit = 2048;

// The time limit of one requested run; env is ORVANE_RELEASE_HEALTH_TIMEOUT
// as set, which only deep runs take.
std::chrono::seconds healthReportTimeout(bool deep, std::string_view env) {
  // A run that is not deep gets 12 seconds whatever env holds, so raising the configured value
  // lengthens deep runs only.
  if (!deep) return std::chrono::seconds(12);
  std::string text(base::TrimSpace(env));
  constexpr int64_t kMaxSeconds = 9223372036;  // the most a nanosecond count can hold
  // Digits only, so a sign, a unit or a decimal point means the default. The cap of 10 digits
  // keeps std::stoll from throwing on overflow: " 90 " gives 90 seconds, while "90s", "0" and
  // "9999999999" (above kMaxSeconds) all end at 360.
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
      text.size() <= 10) {
    int64_t n = std::stoll(text);
    if (n >= 1 && n <= kMaxSeconds) return std::chrono::seconds(n);
  }
  return std::chrono::seconds(360);
}

// Empty strings stand for members that were left out or null. upload is optional so that an
// explicit false stays apart from an absent member, which healthReport turns into true.
struct HealthReportRequest {
  std::string depth;
  std::optional<bool> upload;
  std::string trigger;
};

// One JSON object with only the three known members, and nothing after it;
// an empty body is the empty request.
std::optional<HealthReportRequest> decodeHealthReportRequest(std::string_view body) {
  HealthReportRequest req;
  // Comes before the blank check, so 3000 spaces are refused and not taken as an empty request.
  if (body.size() > kHealthReportBodyLimit) return std::nullopt;
  if (base::TrimSpace(body).empty()) return req;
  auto v = base::ParseJson(body);  // refuses trailing data
  if (!v || !v->is_object()) return std::nullopt;
  for (const auto& m : v->as_object()) {
    const auto& val = m.value();
    if (m.key() == "depth" && (val.is_string() || val.is_null())) {
      if (val.is_string()) req.depth = std::string(val.as_string());
    } else if (m.key() == "trigger" && (val.is_string() || val.is_null())) {
      if (val.is_string()) req.trigger = std::string(val.as_string());
    } else if (m.key() == "upload" && (val.is_bool() || val.is_null())) {
      if (val.is_bool()) req.upload = val.as_bool();
    } else {
      // Reached by an unknown name and also by a known name with the wrong kind of value, such as
      // "upload": "yes".
      return std::nullopt;
    }
  }
  return req;
}

}  // namespace

void HealthReportRoutes::healthReport(ResponseWriter& w, Request& r) {
  // Set before the first check, so that refusals carry both headers too.
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("X-Content-Type-Options", "nosniff");
  if (!isConsole(r)) {
    writeErr(w, 403, "forbidden");
    return;
  }
  // HealthReports refers to the Server's slot, so the pointer is read anew on each request. An
  // unset slot and a reporter of another type both give null here, and so the 503.
  auto* reporter = dynamic_cast<HealthReportService*>(HealthReports);
  if (reporter == nullptr) {
    writeErr(w, 503, "health reporting unavailable");
    return;
  }
  if (r.method == "GET") {
    auto latest = reporter->Latest();
    if (!latest) {
      writeErr(w, 404, "no health report available");
      return;
    }
    base::JsonWriter j;
    j.BeginObject();
    j.Member("latest", *latest);
    if (r.QueryValue("history") == "1") {
      auto history = reporter->History();
      if (!history) {
        // Nothing has been sent yet: the half-built object in j is dropped and the client gets
        // only the error.
        writeErr(w, 500, "could not read health history");
        return;
      }
      j.MemberArray("history", *history);
    }
    j.EndObject();
    writeJSONText(w, 200, j.str());
    return;
  }
  if (r.method != "POST") {
    w.header().Set("Allow", "GET, POST");
    writeErr(w, 405, "method not allowed");
    return;
  }
  // One byte above the limit is asked for, so that a body cut at this size is still too long for
  // the decoder and is not parsed as if it were whole.
  auto req = decodeHealthReportRequest(r.Body(kHealthReportBodyLimit + 1));
  if (!req) {
    writeErr(w, 400, "invalid health report request");
    return;
  }
  if (req->depth != "" && req->depth != "standard" && req->depth != "deep") {
    writeErr(w, 400, "invalid health report depth");
    return;
  }
  if (req->trigger != "" && req->trigger != "manual" && req->trigger != "releaseVerification") {
    writeErr(w, 400, "invalid health report trigger");
    return;
  }
  std::string trigger = req->trigger.empty() ? "manual" : req->trigger;
  // The releaseVerification trigger forces a deep run even when the request says "standard".
  bool deep = req->depth == "deep" || trigger == "releaseVerification";
  bool upload = req->upload.value_or(true);
  const std::chrono::seconds limit = healthReportTimeout(deep, releaseHealthTimeout_);
  base::CancelableContext run = base::WithTimeout(WithDeepChecks(r.ctx, deep), limit);
  auto result = reporter->Run(run.ctx, trigger, upload);
  // Stands before the result is looked at, so the context is ended on the success path and the
  // error paths alike.
  run.cancel();
  if (!result) {
    if (result.error().Is(kErrHealthReportBusy)) {
      writeErr(w, 409, "health report already running");
    } else {
      writeErr(w, 500, "health report failed");
    }
    return;
  }
  writeJSON(w, 200, *result);
}

}  // namespace orvane::server
