// The request step the music providers share: one paced request through
// the guarded client, its status read by the services' common rules and
// its body read up to a limit.
//
// Thread safety: a pure function over the given client, which must be safe
// from any thread (httpclient::Client is).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/httpclient.h"

namespace orvane::musicproviders {

// Sends req through ctx's request pacer (enrich::PacedDo), so that the
// pacer sees every answer's status. Answers the body of a 2xx answer, or
// nothing for a 404 (its body unread). Errors, all nothing but their
// message: "<name> http status <code>" for any other status, "<name>
// response too large" for a body of more than maxBytes; transport and
// pacer errors come back unchanged.
base::Result<std::optional<std::string>> fetchServiceBody(const base::Context& ctx,
                                                          httpclient::Client& client,
                                                          const httpclient::Request& req,
                                                          std::string_view name, int64_t maxBytes);

}  // namespace orvane::musicproviders
