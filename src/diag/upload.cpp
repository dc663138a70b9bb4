#include "diag/upload.h"

#include <string>

#include "base/base64.h"
#include "base/http_status.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "httpclient/httpclient.h"

namespace orvane::diag {

namespace {

constexpr std::string_view kRegisterPath = "/api/broker/register";
constexpr std::string_view kLogPath = "/api/broker/log";
// A registration answer is two short texts; anything far larger is not one.
constexpr std::size_t kMaxRegisterAnswer = 64 * 1024;

// Stops a transfer once its head is known: the body is left unread.
const base::Error kStopAtHead = base::Error::Sentinel("diag: body not read");
const base::Error kAnswerTooLarge = base::Error::Sentinel("diag: answer too large");

bool telemetryOff(const UploadOptions& opts) { return opts.telemetry == "0"; }

// "404 Not Found": the status code and its reason text.
std::string statusText(int status) {
  std::string_view reason = base::StatusText(status);
  if (reason.empty()) return std::to_string(status);
  return std::to_string(status) + " " + std::string(reason);
}

httpclient::Request jsonPost(std::string url, std::string body) {
  httpclient::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = std::move(body);
  return req;
}

// A text member of the registration answer; absent and null read as "".
base::Error textMember(const base::JsonObject& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return base::Error();
  if (!it->value().is_string()) {
    return base::errorf("json: member {:?} of the registration answer is not a text", key);
  }
  out = std::string(it->value().as_string());
  return base::Error();
}

base::Error decodeRegistration(std::string_view body, BrokerCreds& out) {
  base::Result<base::JsonValue> parsed = base::ParseJson(body);
  if (!parsed) return parsed.error();
  if (parsed->is_null()) return base::Error();
  if (!parsed->is_object()) return base::Error::New("json: registration answer is not an object");
  const base::JsonObject& obj = parsed->as_object();
  if (auto err = textMember(obj, "id", out.id)) return err;
  return textMember(obj, "secret", out.secret);
}

}  // namespace

std::string normalizeBrokerBase(std::string_view brokerBase) {
  std::string_view b = base::TrimSpace(brokerBase);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return std::string(b);
}

bool uploadEnabled(const SessionLog* session, std::string_view brokerBase,
                   const UploadOptions& opts) {
  return session != nullptr && !normalizeBrokerBase(brokerBase).empty() && !telemetryOff(opts);
}

BrokerCreds diagBrokerCreds(const base::Context& ctx, std::string_view brokerBase,
                            httpclient::Client& http, graph::Store& store,
                            const UploadOptions& opts) {
  BrokerCreds env{std::string(base::TrimSpace(opts.brokerId)),
                  std::string(base::TrimSpace(opts.brokerSecret))};
  if (!env.empty()) return env;

  BrokerCreds stored;
  if (auto id = store.settings().GetSetting(ctx, "broker_id")) stored.id = base::TrimSpace(*id);
  if (auto secret = store.settings().GetSetting(ctx, "broker_secret")) {
    stored.secret = base::TrimSpace(*secret);
  }
  if (!stored.empty()) return stored;

  httpclient::ResponseHead head;
  std::string body;
  base::Result<httpclient::ResponseHead> done = http.Do(
      ctx, jsonPost(normalizeBrokerBase(brokerBase) + std::string(kRegisterPath), "{}"),
      [&](std::string_view chunk) {
        if (body.size() + chunk.size() > kMaxRegisterAnswer) return kAnswerTooLarge;
        body.append(chunk);
        return base::Error();
      },
      [&](const httpclient::ResponseHead& h) {
        head = h;
        return h.status == 200 ? base::Error() : kStopAtHead;
      });
  if (!done) {
    const base::Error& err = done.error();
    if (err.Is(kStopAtHead)) {
      base::Logf("diag broker register status: {}", statusText(head.status));
    } else if (err.Is(kAnswerTooLarge)) {
      base::Logf("diag broker register decode: answer larger than {} bytes", kMaxRegisterAnswer);
    } else {
      base::Logf("diag broker register failed: {}", err);
    }
    return {};
  }

  BrokerCreds got;
  if (auto err = decodeRegistration(body, got)) {
    base::Logf("diag broker register decode: {}", err);
    return {};
  }
  got.id = base::TrimSpace(got.id);
  got.secret = base::TrimSpace(got.secret);
  if (got.empty()) return {};
  // Two writes; a failure only means registering again next time.
  (void)store.settings().SetSetting(ctx, "broker_id", got.id);
  (void)store.settings().SetSetting(ctx, "broker_secret", got.secret);
  base::Logf("diag broker registered id={}", got.id);
  return got;
}

void diagUploadOnce(const base::Context& ctx, std::string_view brokerBase, const Uploader& up) {
  std::string base = normalizeBrokerBase(brokerBase);
  if (base.empty() || up.session == nullptr) return;
  if (telemetryOff(up.options)) return;
  // Credentials are neither registered nor sent over an unencrypted channel.
  if (!base.starts_with("https://")) return;

  BrokerCreds creds = diagBrokerCreds(ctx, base, up.http, up.store, up.options);
  if (creds.empty()) return;
  std::optional<std::string> tail = up.session->GzipTailIfDirty(kTailBytes);
  if (!tail) return;

  base::JsonWriter w;
  w.BeginObject();
  w.Member("id", creds.id);
  w.Member("log", base::EncodeBase64(*tail));
  w.Member("secret", creds.secret);
  w.Member("session", up.session->Session());
  w.EndObject();

  int status = 0;
  base::Result<httpclient::ResponseHead> done = up.http.Do(
      ctx, jsonPost(base + std::string(kLogPath), w.Take()),
      [](std::string_view) { return base::Error(); },
      [&](const httpclient::ResponseHead& h) {
        status = h.status;
        return kStopAtHead;
      });
  if (!done && !done.error().Is(kStopAtHead)) {
    base::Logf("diag upload failed: {}", done.error());
    return;
  }
  if (status >= 300) base::Logf("diag upload status: {}", statusText(status));
}

void diagUploadLoop(const base::Context& ctx, std::string_view brokerBase, const Uploader& up,
                    const LoopTiming& timing) {
  std::string base = normalizeBrokerBase(brokerBase);
  if (base.empty() || up.session == nullptr) return;
  UrgentSignal& urgent = up.session->Urgent();
  for (;;) {
    base::CancelableContext timer = base::WithTimeout(ctx, timing.period);
    std::optional<bool> raised = urgent.Receive(timer.ctx);
    timer.cancel();
    if (ctx.Done()) return;
    if (raised) {
      if (timing.sleep(ctx, timing.urgentDelay)) return;
      // Events raised during the wait are covered by this attempt.
      (void)urgent.TryReceive();
    }
    base::CancelableContext attempt = base::WithTimeout(ctx, timing.attemptTimeout);
    diagUploadOnce(attempt.ctx, base, up);
    attempt.cancel();
  }
}

}  // namespace orvane::diag
