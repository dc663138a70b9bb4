// Uploading reports and flushing the store's queue.
#include "health/uploader.h"

#include <chrono>
#include <optional>
#include <utility>

#include "base/text.h"
#include "base/url.h"
#include "health/codec.h"

namespace orvane::health {

namespace {

// Stops reading an answer's body once enough was read; never leaves this
// file.
const base::Error kErrUploadBodyDrained = base::Error::Sentinel("health: upload response drained");

class HttpClientDoer final : public HTTPDoer {
 public:
  explicit HttpClientDoer(std::shared_ptr<httpclient::Client> client)
      : client_(std::move(client)) {}
  base::Result<httpclient::ResponseHead> Do(const base::Context& ctx,
                                            const httpclient::Request& req,
                                            const httpclient::BodySink& sink,
                                            const httpclient::HeadCheck& check) override {
    return client_->Do(ctx, req, sink, check);
  }

 private:
  std::shared_ptr<httpclient::Client> client_;
};

// Sets name to value unless headers already give it a value.
void uploadDefaultHeader(std::vector<httpclient::Header>& headers, std::string_view name,
                         std::string_view value) {
  for (const auto& h : headers) {
    if (base::EqualFold(h.name, name) && !h.value.empty()) return;
  }
  std::erase_if(headers,
                [&](const httpclient::Header& h) { return base::EqualFold(h.name, name); });
  headers.push_back({std::string(name), std::string(value)});
}

}  // namespace

std::shared_ptr<HTTPDoer> ClientDoer(std::shared_ptr<httpclient::Client> client) {
  return std::make_shared<HttpClientDoer>(std::move(client));
}

std::shared_ptr<HTTPDoer> NewDefaultUploadDoer() {
  httpclient::Options options;
  options.timeout = std::chrono::seconds(10);
  return ClientDoer(std::make_shared<httpclient::Client>(std::move(options)));
}

base::Result<std::unique_ptr<Uploader>> NewUploader(std::string_view endpoint,
                                                    std::shared_ptr<HTTPDoer> client,
                                                    std::vector<httpclient::Header> headers) {
  auto url = base::Url::Parse(base::TrimSpace(endpoint));
  const auto notAbsolute = [] {
    return base::Error::New("health: upload endpoint must be an absolute HTTP(S) URL");
  };
  if (!url) return notAbsolute();
  const std::string scheme = base::ToLowerSimple(url->Scheme());
  if ((scheme != "http" && scheme != "https") || !url->HasAuthority() ||
      url->EncodedHost().empty()) {
    return notAbsolute();
  }
  if (url->HasUserinfo() || url->HasFragment()) {
    return base::Error::New("health: upload endpoint must not contain credentials or a fragment");
  }
  url->SetScheme(scheme);
  std::unique_ptr<Uploader> u(new Uploader());
  u->endpoint_ = std::string(url->Text());
  u->client_ = client ? std::move(client) : NewDefaultUploadDoer();
  u->headers_ = std::move(headers);
  return u;
}

base::Error Uploader::Upload(const base::Context& ctx, const Report& report) const {
  auto encoding = MarshalReport(report);
  if (!encoding) return encoding.error();
  httpclient::Request req;
  req.method = "POST";
  req.url = endpoint_;
  req.headers = headers_;
  req.body = std::move(*encoding);
  uploadDefaultHeader(req.headers, "Content-Type", "application/json");
  uploadDefaultHeader(req.headers, "Accept", "application/json");

  std::optional<httpclient::ResponseHead> head;
  std::size_t read = 0;
  auto check = [&head](const httpclient::ResponseHead& h) {
    head = h;
    return base::Error();
  };
  // The answer's body says nothing the uploader needs; a bounded part of
  // it is read so that the exchange ends cleanly.
  auto sink = [&read](std::string_view chunk) {
    read += chunk.size();
    if (read >= kMaxUploadResponseBytes) return kErrUploadBodyDrained;
    return base::Error();
  };
  auto done = client_->Do(ctx, req, sink, check);
  if (done) {
    head = *done;
  } else if (!done.error().Is(kErrUploadBodyDrained)) {
    const auto& err = done.error();
    if (!head) return base::wrapf(err, "health: upload request failed: {}", err.message());
    return base::wrapf(err, "health: drain upload response: {}", err.message());
  }
  if (!head || head->status <= 0) return base::Error::New("health: upload returned no response");
  if (head->status < 200 || head->status > 299) {
    return base::errorf("health: upload returned HTTP {}", head->status);
  }
  return base::Error();
}

FlushResult Uploader::Flush(const base::Context& ctx, Store* store) const {
  FlushResult out;
  if (store == nullptr) {
    out.error = base::Error::New("health: nil store");
    return out;
  }
  auto queue = store->Queue();
  if (!queue) {
    out.error = queue.error();
    return out;
  }
  const int total = static_cast<int>(queue->size());
  for (const auto& queued : *queue) {
    ++out.attempted;
    base::Error err = Upload(ctx, queued.report);
    if (!err) err = store->RemoveQueued(queued.name);
    if (err) {
      out.remaining = total - out.uploaded;
      out.error = std::move(err);
      return out;
    }
    ++out.uploaded;
  }
  return out;
}

base::Error StoreFlusher::FlushQueue(const base::Context& ctx) {
  return uploader_.Flush(ctx, &store_).error;
}

}  // namespace orvane::health
