// The text embedder of the engine's text probes: posts a text to an outside
// embedding endpoint over HTTP and reads back the vector and the name of the
// model that made it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/httpclient.h"
#include "semantic/semantic.h"

namespace orvane::semantic {

// The largest response body read; one byte more fails the call.
inline constexpr int64_t kEmbeddingMaxBody = 8 * 1024 * 1024;

// Embeds texts through the endpoint. Keeps no state of its own: concurrent
// calls share the client, which is safe from any thread. The client is
// borrowed and must outlive the embedder; the caller passes the guarded
// outbound client (with its 30-second limit).
//
// Errors name the endpoint's host, never the text or the key:
// "embedding http status <code> from <host>" for a status outside 200..299,
// "embedding request to <host>: <cause>" when the exchange fails (the cause
// keeps its identity: httpclient::kErrTransport, kErrTooLarge, ...), and the
// JSON decoder's error for a successful body that is neither accepted shape.
struct APIEmbedder : Embedder {
  std::string Endpoint{};  // absolute URL; blank: no embedding, no error
  std::string APIKey{};    // bearer key; empty sends no Authorization header
  std::string Model{};     // sent with every request, reported when the answer names none
  httpclient::Client* Client = nullptr;  // borrowed; none: no embedding, no error

  // Posts {"model","input","space"} and reads {"model","embedding":[...]},
  // else {"model","data":[{"embedding":[...]}]} (its first element). An
  // empty embedding answers no vector and no error.
  base::Result<Embedding> EmbedText(const base::Context& ctx, std::string_view text,
                                    std::string_view space) override;
};

}  // namespace orvane::semantic
