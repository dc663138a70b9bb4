// libcurl behind the Client interface. Each call drives one easy handle
// through its own multi handle so that a context ending wakes the transfer at
// once (curl_multi_wakeup) instead of at the next progress tick.
#include "httpclient/httpclient.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "base/text.h"

namespace orvane::httpclient {

const base::Error kErrInvalidRequest = base::Error::Sentinel("http: invalid request");
const base::Error kErrTransport = base::Error::Sentinel("http: transport error");
const base::Error kErrTooLarge = base::Error::Sentinel("http: response body too large");
const base::Error kErrTooManyRedirects = base::Error::Sentinel("http: too many redirects");

std::string_view ResponseHead::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (base::EqualFold(h.name, name)) return h.value;
  }
  return {};
}

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Adds the extra CA file to the store curl has already filled with the
// system roots, so the file is trusted in addition to them.
CURLcode addExtraCa(CURL*, void* sslctx, void* userp) {
  const auto* path = static_cast<const std::string*>(userp);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  if (store == nullptr || X509_STORE_load_file(store, path->c_str()) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

// Per-transfer state shared with curl's callbacks.
struct Transfer {
  const base::Context* ctx = nullptr;
  CURL* easy = nullptr;
  const BodySink* sink = nullptr;
  const HeadCheck* check = nullptr;
  ResponseHead head;
  bool head_done = false;
  base::Error stop;  // why a callback aborted the transfer

  // Fills status and length from curl once the final head is in.
  base::Error finishHead() {
    head_done = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    head.status = static_cast<int>(code);
    if (head.status_text.empty()) head.status_text = std::to_string(code);
    curl_off_t len = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK) {
      head.content_length = len;
    }
    if (check != nullptr && *check) return (*check)(head);
    return base::Error();
  }
};

size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new head (after a redirect or an interim 1xx answer) replaces the last.
    t->head.headers.clear();
    t->head.status_text.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      t->head.status_text = std::string(base::TrimSpace(line.substr(sp + 1)));
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->head.headers.push_back({std::string(base::TrimSpace(line.substr(0, colon))),
                               std::string(base::TrimSpace(line.substr(colon + 1)))});
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->ctx->Done()) {
    t->stop = t->ctx->Err();
    return 0;
  }
  if (!t->head_done) {
    if (auto err = t->finishHead()) {
      t->stop = err;
      return 0;
    }
  }
  if (t->sink != nullptr && *t->sink) {
    if (auto err = (*t->sink)(std::string_view(data, size * n))) {
      t->stop = err;
      return 0;
    }
  }
  return size * n;
}

// Lets a context end wake a thread blocked in curl_multi_poll; the pointer is
// cleared (under the mutex) before the multi handle goes away.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu
};

std::string describe(const Request& req) { return fmt::format("{} {}", req.method, req.url); }

}  // namespace

struct Client::Impl {
  Options options;
};

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->options = std::move(options);
}

Client::~Client() = default;

base::Result<ResponseHead> Client::Do(const base::Context& ctx, const Request& req,
                                      const BodySink& sink, const HeadCheck& check) {
  if (req.method.empty() || req.method.find_first_of(" \t\r\n") != std::string::npos) {
    return base::wrapf(kErrInvalidRequest, "invalid method {:?}", req.method);
  }
  {
    // Validate the URL up front so a malformed one is a request error, not a
    // transport error.
    CURLU* u = curl_url();
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0);
    char* scheme = nullptr;
    bool ok = rc == CURLUE_OK && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
              (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
    curl_free(scheme);
    curl_url_cleanup(u);
    if (!ok) return base::wrapf(kErrInvalidRequest, "{}: invalid URL", describe(req));
  }
  if (auto err = ctx.Err()) return base::wrapf(err, "{}: {}", describe(req), err.message());

  const Options& opt = impl_->options;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return base::wrapf(kErrTransport, "{}: curl init failed", describe(req));
  Transfer t;
  t.ctx = &ctx;
  t.easy = easy;
  t.sink = &sink;
  t.check = &check;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, opt.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(opt.max_redirects));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opt.extra_ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, addExtraCa);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &opt.extra_ca_file);
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);

  if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_slist* headers = nullptr;
  bool has_agent = false;
  for (const auto& h : req.headers) {
    if (base::EqualFold(h.name, "User-Agent")) has_agent = true;
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // No "Expect: 100-continue" round trip before large bodies.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (!has_agent && !opt.user_agent.empty()) {
    curl_easy_setopt(easy, CURLOPT_USERAGENT, opt.user_agent.c_str());
  }

  CURLM* multi = curl_multi_init();
  curl_multi_add_handle(multi, easy);
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  auto stop_waker = ctx.AfterFunc([waker] {
    std::lock_guard lock(waker->mu);
    if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
  });

  CURLcode result = CURLE_OK;
  bool finished = false;
  CURLMcode mrc = CURLM_OK;
  while (!finished) {
    int running = 0;
    mrc = curl_multi_perform(multi, &running);
    if (mrc != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (ctx.Done()) {
      t.stop = ctx.Err();
      break;
    }
    mrc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mrc != CURLM_OK) break;
  }

  stop_waker();
  {
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);

  base::Error err;
  if (t.stop) {
    if (base::Is(t.stop, base::kErrCanceled) || base::Is(t.stop, base::kErrDeadlineExceeded)) {
      err = base::wrapf(t.stop, "{}: {}", describe(req), t.stop.message());
    } else {
      err = t.stop;
    }
  } else if (mrc != CURLM_OK) {
    err = base::wrapf(kErrTransport, "{}: {}", describe(req), curl_multi_strerror(mrc));
  } else if (result == CURLE_TOO_MANY_REDIRECTS) {
    err = base::wrapf(kErrTooManyRedirects, "{}: stopped after {} redirects", describe(req),
                      opt.max_redirects);
  } else if (result != CURLE_OK) {
    std::string_view detail =
        errbuf[0] != 0 ? std::string_view(errbuf) : curl_easy_strerror(result);
    err = base::wrapf(kErrTransport, "{}: {}", describe(req), base::TrimSpace(detail));
  } else if (!t.head_done) {
    // A response without body bytes still gets its head checked.
    err = t.finishHead();
  }

  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  if (err) return err;
  return std::move(t.head);
}

base::Result<Response> Client::Fetch(const base::Context& ctx, const Request& req,
                                     int64_t max_bytes) {
  Response resp;
  auto head = Do(ctx, req, [&](std::string_view chunk) -> base::Error {
    if (max_bytes >= 0 && static_cast<int64_t>(resp.body.size() + chunk.size()) > max_bytes) {
      return base::wrapf(kErrTooLarge, "{}: body exceeds {} bytes", describe(req), max_bytes);
    }
    resp.body.append(chunk);
    return base::Error();
  });
  if (!head) return head.error();
  resp.head = std::move(*head);
  return resp;
}

}  // namespace orvane::httpclient
