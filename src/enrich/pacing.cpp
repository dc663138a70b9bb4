// Request pacing through the call's context; see pacing.h.
#include "enrich/pacing.h"

#include <optional>
#include <string>

namespace orvane::enrich {

const base::Error kErrPaceBeyondDeadline =
    base::Error::Sentinel("request slot past the deadline");

namespace {

// The address under which a context carries its pacer.
const char kPacerKey = 0;

// The answer as the pacer is told it.
struct SeenHead {
  int status = 0;
  std::string retryAfter;
};

}  // namespace

base::Context WithRequestPacer(const base::Context& parent, std::shared_ptr<RequestPacer> pacer) {
  return base::WithValue(parent, &kPacerKey, std::move(pacer));
}

RequestPacer* RequestPacerOf(const base::Context& ctx) {
  return ctx.Value<RequestPacer>(&kPacerKey).get();
}

base::Result<httpclient::Response> PacedFetch(const base::Context& ctx, httpclient::Client& client,
                                              const httpclient::Request& req, int64_t maxBytes) {
  RequestPacer* pacer = RequestPacerOf(ctx);
  if (pacer) {
    if (auto err = pacer->BeforeRequest(ctx)) return err;
  }
  auto resp = client.Fetch(ctx, req, maxBytes);
  if (pacer && resp) pacer->AfterResponse(resp->head.status, resp->head.Get("Retry-After"));
  return resp;
}

base::Result<httpclient::ResponseHead> PacedDo(const base::Context& ctx, httpclient::Client& client,
                                               const httpclient::Request& req,
                                               const httpclient::BodySink& sink,
                                               const httpclient::HeadCheck& check) {
  RequestPacer* pacer = RequestPacerOf(ctx);
  if (!pacer) return client.Do(ctx, req, sink, check);
  if (auto err = pacer->BeforeRequest(ctx)) return err;
  // The head is kept as it passes, so that an answer the caller's check
  // refuses (a 429, say) still reaches the pacer.
  std::optional<SeenHead> seen;
  auto head = client.Do(ctx, req, sink, [&](const httpclient::ResponseHead& h) -> base::Error {
    seen = SeenHead{h.status, std::string(h.Get("Retry-After"))};
    return check ? check(h) : base::Error();
  });
  if (seen) pacer->AfterResponse(seen->status, seen->retryAfter);
  return head;
}

}  // namespace orvane::enrich
