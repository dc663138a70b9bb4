// The uploader: sends reports, one HTTP POST each, to the health relay's
// upload endpoint, and empties a store's queue oldest first, removing each
// report once the relay accepted it (any 2xx status).
//
// The HTTP side is a small role, HTTPDoer, so that a caller can watch the
// answers (the reporter notes refused credentials) or stand in for the
// network; ClientDoer puts an httpclient::Client behind it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "health/report.h"
#include "health/runner.h"
#include "health/store.h"
#include "httpclient/httpclient.h"

namespace orvane::health {

// Performs one HTTP request: check (when set) sees the head before the
// body, then sink each body chunk. The result is the head, or an error:
// the request could not be made or no answer came, ctx ended, or check or
// sink stopped the exchange with an error (returned with its identity). A
// head with status 0 means that no answer came. Must be safe to call from
// any thread.
class HTTPDoer {
 public:
  virtual ~HTTPDoer() = default;
  virtual base::Result<httpclient::ResponseHead> Do(const base::Context& ctx,
                                                    const httpclient::Request& req,
                                                    const httpclient::BodySink& sink,
                                                    const httpclient::HeadCheck& check) = 0;
};

// A doer that sends through client (which must not be null).
std::shared_ptr<HTTPDoer> ClientDoer(std::shared_ptr<httpclient::Client> client);

// The doer an uploader uses when given none: a plain client (the relay's
// origin rules keep plain http to loopback) with a time-out of 10 seconds
// per request, its own for each call of this function.
std::shared_ptr<HTTPDoer> NewDefaultUploadDoer();

// The most of an answer's body an upload reads (and discards).
inline constexpr std::size_t kMaxUploadResponseBytes = 65536;

// What one flush did: reports tried (the one that failed included),
// reports sent and removed from the queue, reports still queued, and the
// failure that ended it.
struct [[nodiscard]] FlushResult {
  int attempted = 0;
  int uploaded = 0;
  int remaining = 0;
  base::Error error;
};

// Immutable after construction: safe from any thread. Uploads run without
// any lock of the store, so a report recorded during a flush is simply
// left for the next one.
class Uploader {
 public:
  // POSTs the report's encoding (no line feed) to the endpoint with a copy
  // of the uploader's headers, "Content-Type" and "Accept" set to
  // "application/json" unless the copy has values for them. At most
  // kMaxUploadResponseBytes of the answer are read. Fails with
  // MarshalReport's error (nothing sent), "health: upload request failed:
  // ..." (no answer), "health: upload returned no response", "health:
  // drain upload response: ..." (the answer broke off) or "health: upload
  // returned HTTP <status>" for a status outside 200 to 299.
  base::Error Upload(const base::Context& ctx, const Report& report) const;

  // Uploads the store's queue, oldest first, removing each sent report by
  // the name it is queued under; stops at the first failure, which leaves
  // that report and the later ones queued. Fails with "health: nil store",
  // the queue's listing error (all counts 0), an upload's error or a
  // removal's error (the report counted as remaining).
  FlushResult Flush(const base::Context& ctx, Store* store) const;

  // The endpoint in normalised form.
  const std::string& endpoint() const { return endpoint_; }

 private:
  friend base::Result<std::unique_ptr<Uploader>> NewUploader(
      std::string_view endpoint, std::shared_ptr<HTTPDoer> client,
      std::vector<httpclient::Header> headers);
  Uploader() = default;

  std::string endpoint_;
  std::shared_ptr<HTTPDoer> client_;
  std::vector<httpclient::Header> headers_;
};

// An uploader to endpoint, trimmed, which must be an absolute http or https
// URL with a host ("health: upload endpoint must be an absolute HTTP(S)
// URL") and without user information or a fragment ("health: upload
// endpoint must not contain credentials or a fragment"). Without a client,
// NewDefaultUploadDoer's is used. headers are the extra request headers,
// kept as the uploader's own copy.
base::Result<std::unique_ptr<Uploader>> NewUploader(std::string_view endpoint,
                                                    std::shared_ptr<HTTPDoer> client,
                                                    std::vector<httpclient::Header> headers);

// The runner's queue role over an uploader and the store it empties; both
// are borrowed and must outlive the flusher.
class StoreFlusher final : public QueueFlusher {
 public:
  StoreFlusher(const Uploader& uploader, Store& store) : uploader_(uploader), store_(store) {}
  // Flush's error; the counts are dropped.
  base::Error FlushQueue(const base::Context& ctx) override;

 private:
  const Uploader& uploader_;
  Store& store_;
};

}  // namespace orvane::health
