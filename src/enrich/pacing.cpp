// Request pacing through the call's context; see pacing.h.
#include "enrich/pacing.h"

#include <optional>
#include <string>

namespace orvane::enrich {

const base::Error kErrPaceBeyondDeadline =
    base::Error::Sentinel("request slot past the deadline");
const base::Error kErrServiceUnreachable =
    base::Error::Wrapped(kErrPaceBeyondDeadline, "service unreachable");

namespace {

// The address under which a context carries its pacer.
const char kPacerKey = 0;

// Stops a 404 before its body is read.
const base::Error kNotFoundAnswer = base::Error::Sentinel("not found answer");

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
  if (pacer && !resp) pacer->AfterFailure(resp.error());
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
  if (seen) {
    pacer->AfterResponse(seen->status, seen->retryAfter);
  } else if (!head) {
    pacer->AfterFailure(head.error());
  }
  return head;
}

base::Result<std::optional<std::string>> PacedBody(const base::Context& ctx,
                                                   httpclient::Client& client,
                                                   const httpclient::Request& req,
                                                   std::string_view name, int64_t maxBytes) {
  const base::Error tooLarge = base::Error::New(std::string(name) + " response too large");
  std::string body;
  auto head = PacedDo(
      ctx, client, req,
      [&](std::string_view chunk) -> base::Error {
        // Keeps one byte more than allowed: that byte proves the body too
        // large.
        auto room = static_cast<std::size_t>(maxBytes + 1) - body.size();
        body.append(chunk.substr(0, room));
        if (static_cast<int64_t>(body.size()) > maxBytes) return tooLarge;
        return base::Error();
      },
      [&](const httpclient::ResponseHead& h) -> base::Error {
        if (h.status == 404) return kNotFoundAnswer;
        if (h.status < 200 || h.status > 299) {
          return base::errorf("{} http status {}", name, h.status);
        }
        return base::Error();
      });
  if (!head) {
    if (base::Is(head.error(), kNotFoundAnswer)) return std::optional<std::string>();
    return head.error();
  }
  return std::optional<std::string>(std::move(body));
}

}  // namespace orvane::enrich
