// Request pacing: the pipeline hands a provider call a pacer through the
// call's context, and the provider's request function asks it before every
// request it sends and tells it the status of every answer. A provider
// called without a pacer (tests, tools) sends at once.
//
// Thread safety: the context value is shared by every request of one
// call; pacers must be safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/httpclient.h"

namespace orvane::enrich {

// "request slot past the deadline": the next free slot of the service lies
// after the call's deadline; nothing was reserved and nothing was sent.
extern const base::Error kErrPaceBeyondDeadline;
// "service unreachable": the service's requests fail to resolve or to
// connect, and it waits for the end of its outage pause (or for the one
// request that probes it); nothing was sent. Wraps kErrPaceBeyondDeadline,
// so that a caller that puts off a call refused a slot puts this one off
// too.
extern const base::Error kErrServiceUnreachable;

class RequestPacer {
 public:
  virtual ~RequestPacer() = default;
  // Waits until the next request may start. Errors: ctx's error when it
  // ends first; kErrPaceBeyondDeadline (see above).
  virtual base::Error BeforeRequest(const base::Context& ctx) = 0;
  // The answer of a request that was sent: its HTTP status and its
  // Retry-After header as received ("" when absent).
  virtual void AfterResponse(int status, std::string_view retryAfter) = 0;
  // A request that was sent but ended without an answer: its error
  // (httpclient::kErrUnreachable when the host cannot be reached, the
  // context's when it ended first). Nothing by default.
  virtual void AfterFailure(const base::Error& err) { (void)err; }
};

// A child of parent whose provider requests go through pacer.
base::Context WithRequestPacer(const base::Context& parent, std::shared_ptr<RequestPacer> pacer);
// The pacer of ctx, or null.
RequestPacer* RequestPacerOf(const base::Context& ctx);

// One paced request: BeforeRequest of ctx's pacer (when there is one),
// then client.Fetch(ctx, req, maxBytes), then AfterResponse with the
// answer's status and Retry-After header, or AfterFailure with the fetch's
// error. Errors: the pacer's, then the fetch's, unchanged.
base::Result<httpclient::Response> PacedFetch(const base::Context& ctx, httpclient::Client& client,
                                              const httpclient::Request& req, int64_t maxBytes);

// The same for a streamed request: BeforeRequest, then client.Do(ctx, req,
// sink, check), then AfterResponse whenever a head arrived, also when check
// or sink then ended the call with an error, else AfterFailure with Do's
// error. Errors: the pacer's, then Do's, unchanged.
base::Result<httpclient::ResponseHead> PacedDo(const base::Context& ctx, httpclient::Client& client,
                                               const httpclient::Request& req,
                                               const httpclient::BodySink& sink,
                                               const httpclient::HeadCheck& check = nullptr);

// One paced request (PacedDo) of an outside service's answer, read by the
// services' common rules: the body of a 2xx answer, or nothing for a 404
// (its body unread). Errors, all nothing but their message: "<name> http
// status <code>" for any other status, "<name> response too large" for a
// body of more than maxBytes; pacer and transport errors come back
// unchanged.
base::Result<std::optional<std::string>> PacedBody(const base::Context& ctx,
                                                   httpclient::Client& client,
                                                   const httpclient::Request& req,
                                                   std::string_view name, int64_t maxBytes);

}  // namespace orvane::enrich
