// The shared request step of the music providers; see service_fetch.h.
#include "musicproviders/service_fetch.h"

#include "enrich/pacing.h"

namespace orvane::musicproviders {

namespace {

// Stops a 404 before its body is read.
const base::Error kNotFoundAnswer = base::Error::Sentinel("not found answer");

}  // namespace

base::Result<std::optional<std::string>> fetchServiceBody(const base::Context& ctx,
                                                          httpclient::Client& client,
                                                          const httpclient::Request& req,
                                                          std::string_view name, int64_t maxBytes) {
  const base::Error tooLarge = base::Error::New(std::string(name) + " response too large");
  std::string body;
  auto head = enrich::PacedDo(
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

}  // namespace orvane::musicproviders
