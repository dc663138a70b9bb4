// libcurl behind the Client interface. Each call drives one easy handle
// through its own multi handle so that a context ending wakes the transfer at
// once (curl_multi_wakeup) instead of at the next progress tick. Redirects
// under a redirect check are followed here, one transfer per hop, so that
// every hop passes the same check and the same dial rule.
#include "httpclient/httpclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/text.h"

namespace orvane::httpclient {

const base::Error kErrInvalidRequest = base::Error::Sentinel("http: invalid request");
const base::Error kErrTransport = base::Error::Sentinel("http: transport error");
const base::Error kErrUnreachable = base::Error::Wrapped(kErrTransport, "http: host unreachable");
const base::Error kErrTooLarge = base::Error::Sentinel("http: response body too large");
const base::Error kErrTooManyRedirects = base::Error::Sentinel("http: too many redirects");
const base::Error kErrRedirectRefused = base::Error::Sentinel("http: redirect refused");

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

// Stops the body of a redirect answer that the client follows itself.
const base::Error kStopForRedirect = base::Error::Sentinel("http: redirect to follow");

bool isFollowedStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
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
  // Set when the client follows redirects itself: a redirect answer's
  // Location goes here, and neither check nor sink sees that answer.
  std::string* redirect_location = nullptr;
  // Dial rules: a guarded client's (with its test allowance), the
  // request's own, and the last refusal one of them made.
  bool guarded = false;
  bool allow_loopback = false;
  const DialCheck* dial_check = nullptr;
  base::Error dial_refused;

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
    if (redirect_location != nullptr && isFollowedStatus(head.status)) {
      std::string_view location = head.Get("Location");
      if (!location.empty()) {
        *redirect_location = std::string(location);
        return kStopForRedirect;
      }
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

// "a.b.c.d:port" or "[v6]:port" of a socket address, for messages.
std::string describeAddress(const IPAddress& ip, int port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(ip.begin(), ip.begin() + 12, kMapped)) {
    inet_ntop(AF_INET, ip.data() + 12, buf, sizeof buf);
    return fmt::format("{}:{}", buf, port);
  }
  inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, port);
}

// Opens the socket of one connection attempt of a transfer with a dial
// rule, after the rules admitted its address; a refused attempt is never
// made.
curl_socket_t onOpenSocket(void* userp, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(userp);
  IPAddress ip{};
  int port = 0;
  bool known = false;
  if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, &address->addr, sizeof in);
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &in.sin_addr, 4);
    port = ntohs(in.sin_port);
    known = true;
  } else if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &address->addr, sizeof in6);
    std::memcpy(ip.data(), &in6.sin6_addr, 16);
    port = ntohs(in6.sin6_port);
    known = true;
  }
  if (!known) {
    t->dial_refused = base::wrapf(kErrDialRefused, "dial address of family {}: {}", address->family,
                                  kErrDialRefused.message());
    return CURL_SOCKET_BAD;
  }
  base::Error err;
  if (t->guarded) err = CheckDialIP(ip, t->allow_loopback);
  if (!err && t->dial_check != nullptr) err = (*t->dial_check)(ip);
  if (err) {
    t->dial_refused = base::wrapf(err, "dial {}: {}", describeAddress(ip, port), err.message());
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Lets a context end wake a thread blocked in curl_multi_poll; the pointer is
// cleared (under the mutex) before the multi handle goes away.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu
};

// The parts of a URL that the redirect rules compare.
struct URLParts {
  bool ok = false;
  std::string url;     // the whole URL in libcurl's canonical form
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 in brackets
  std::string port;    // the explicit or the scheme's default port
};

// Parses ref, resolved against base when base is not empty.
URLParts parseURL(const std::string& ref, const std::string& base, unsigned int flags) {
  URLParts out;
  CURLU* u = curl_url();
  bool ok = base.empty() || curl_url_set(u, CURLUPART_URL, base.c_str(), flags) == CURLUE_OK;
  ok = ok && curl_url_set(u, CURLUPART_URL, ref.c_str(), flags) == CURLUE_OK;
  auto get = [&](CURLUPart part, std::string& into, unsigned int getFlags) {
    char* v = nullptr;
    if (curl_url_get(u, part, &v, getFlags) != CURLUE_OK) return false;
    into = v;
    curl_free(v);
    return true;
  };
  if (ok && get(CURLUPART_URL, out.url, 0) && get(CURLUPART_SCHEME, out.scheme, 0) &&
      get(CURLUPART_HOST, out.host, 0)) {
    if (!get(CURLUPART_PORT, out.port, CURLU_DEFAULT_PORT)) out.port.clear();
    out.scheme = base::AsciiLower(out.scheme);
    out.host = base::AsciiLower(out.host);
    out.ok = true;
  }
  curl_url_cleanup(u);
  return out;
}

// Parses a URL as libcurl will send it.
URLParts parseURL(const std::string& url) { return parseURL(url, "", 0); }

// A redirect's Location, resolved against the URL it answered. Any scheme
// parses, so that the caller can refuse it by name; spaces and other bytes
// that a URL cannot hold are escaped, as browsers do.
URLParts parseLocation(const std::string& location, const std::string& base) {
  return parseURL(location, base, CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
}

bool isWebScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// A URL as error texts may quote it: scheme, host (with a port the URL
// names) and path, never the user information, query or fragment, which
// may carry keys. Text that
// does not parse keeps only what comes before any "?" or "#", minus
// whatever precedes an "@".
std::string redactedURL(const std::string& url) {
  std::string out;
  CURLU* u = curl_url();
  char* scheme = nullptr;
  char* host = nullptr;
  char* path = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK) {
    out = fmt::format("{}://{}", base::AsciiLower(scheme), base::AsciiLower(host));
    if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK) out += fmt::format(":{}", port);
    out += path;
  } else {
    std::string_view rest(url);
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    out = std::string(rest);
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(path);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

std::string describe(const Request& req) {
  return fmt::format("{} {}", req.method, redactedURL(req.url));
}

}  // namespace

// The connections a client keeps between calls. libcurl keeps a finished
// transfer's connection in the cache of the multi handle that ran it, and a
// multi handle (with its cache) may serve one thread at a time: so the pool
// holds idle multi handles, each call takes one for its transfer and gives
// it back after. A multi handle left idle longer than the idle time-out is
// cleaned up, closing its connections, when the client next takes or gives
// one back (or goes away).
class ConnectionPool {
 public:
  explicit ConnectionPool(std::chrono::seconds idleTimeout) : idleTimeout_(idleTimeout) {}
  ~ConnectionPool() {
    for (const Idle& i : idle_) curl_multi_cleanup(i.multi);
  }
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The multi handle used last, or a new one.
  CURLM* take() {
    std::vector<CURLM*> expired;
    CURLM* multi = nullptr;
    {
      std::lock_guard lock(mu_);
      expired = takeExpired();
      if (!idle_.empty()) {
        multi = idle_.back().multi;
        idle_.pop_back();
      }
    }
    for (CURLM* m : expired) curl_multi_cleanup(m);
    return multi != nullptr ? multi : curl_multi_init();
  }

  // Keeps multi (with no transfer left in it) for the next call.
  void give(CURLM* multi) {
    std::vector<CURLM*> expired;
    {
      std::lock_guard lock(mu_);
      expired = takeExpired();
      idle_.push_back({multi, std::chrono::steady_clock::now()});
    }
    for (CURLM* m : expired) curl_multi_cleanup(m);
  }

 private:
  struct Idle {
    CURLM* multi;
    std::chrono::steady_clock::time_point since;
  };

  // The handles idle for too long, removed from the list. Requires mu_.
  std::vector<CURLM*> takeExpired() {
    std::vector<CURLM*> out;
    const auto cutoff = std::chrono::steady_clock::now() - idleTimeout_;
    // Oldest first: handles are given back at the end.
    while (!idle_.empty() && idle_.front().since < cutoff) {
      out.push_back(idle_.front().multi);
      idle_.erase(idle_.begin());
    }
    return out;
  }

  const std::chrono::seconds idleTimeout_;
  std::mutex mu_;
  std::vector<Idle> idle_;  // guarded by mu_; in the order given back
};

struct Client::Impl {
  Options options;
  std::unique_ptr<ConnectionPool> pool;  // with Options::idle_timeout

  // One request without following redirects by itself unless follow; with
  // redirect_location set, a redirect answer stops early and leaves its
  // Location there.
  base::Result<ResponseHead> transfer(const base::Context& ctx, const Request& req,
                                      const BodySink& sink, const HeadCheck& check, bool follow,
                                      std::string* redirect_location);
};

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->options = std::move(options);
  if (impl_->options.idle_timeout.count() > 0) {
    impl_->pool = std::make_unique<ConnectionPool>(impl_->options.idle_timeout);
  }
}

Client::~Client() = default;

bool Client::guarded() const { return impl_->options.guarded; }

base::Result<ResponseHead> Client::Do(const base::Context& ctx, const Request& req,
                                      const BodySink& sink, const HeadCheck& check) {
  if (req.method.empty() || req.method.find_first_of(" \t\r\n") != std::string::npos) {
    return base::wrapf(kErrInvalidRequest, "invalid method {:?}", req.method);
  }
  // Validate the URL up front so a malformed one is a request error, not a
  // transport error.
  if (URLParts u = parseURL(req.url); !u.ok || !isWebScheme(u.scheme)) {
    return base::wrapf(kErrInvalidRequest, "{}: invalid URL", describe(req));
  }
  if (auto err = ctx.Err()) return base::wrapf(err, "{}: {}", describe(req), err.message());

  const Options& opt = impl_->options;
  std::optional<base::CancelableContext> timed;
  if (opt.timeout.count() > 0) timed = base::WithTimeout(ctx, opt.timeout);
  const base::Context& callCtx = timed ? timed->ctx : ctx;
  struct CancelAtEnd {
    std::optional<base::CancelableContext>& timed;
    ~CancelAtEnd() {
      if (timed) timed->cancel();
    }
  } cancelAtEnd{timed};

  const RedirectCheck& redirectCheck = req.redirect_check ? req.redirect_check : opt.redirect_check;
  if (!redirectCheck) {
    // libcurl follows redirects of an unguarded client; a guarded client
    // without a rule answers the redirect itself.
    return impl_->transfer(callCtx, req, sink, check, !opt.guarded && opt.max_redirects > 0,
                           nullptr);
  }

  std::vector<Request> via;
  Request current = req;
  for (;;) {
    std::string location;
    auto head = impl_->transfer(callCtx, current, sink, check, false, &location);
    if (!head || location.empty()) return head;

    URLParts from = parseURL(current.url);
    URLParts to = parseLocation(location, current.url);
    if (!to.ok) {
      return base::wrapf(kErrRedirectRefused, "{}: redirect to {:?}: invalid location",
                         describe(current), redactedURL(location));
    }
    Request next = current;
    next.url = to.url;
    if (!isWebScheme(to.scheme)) {
      return base::wrapf(kErrRedirectRefused, "{}: scheme {} not allowed: {}", describe(next),
                         to.scheme, kErrRedirectRefused.message());
    }
    if (from.scheme == "https" && to.scheme == "http") {
      return base::wrapf(kErrRedirectRefused, "{}: redirect from https to http: {}", describe(next),
                         kErrRedirectRefused.message());
    }
    const int status = head->status;
    if ((status == 303 && next.method != "HEAD") ||
        ((status == 301 || status == 302) && next.method == "POST")) {
      next.method = "GET";
      next.body.clear();
    }
    if (from.host != to.host || from.port != to.port) {
      std::erase_if(next.headers, [](const Header& h) {
        return base::EqualFold(h.name, "Authorization") || base::EqualFold(h.name, "Cookie");
      });
    }
    via.push_back(std::move(current));
    if (auto err = redirectCheck(next, via)) {
      return base::wrapf(err, "{}: {}", describe(next), err.message());
    }
    if (static_cast<int>(via.size()) > opt.max_redirects) {
      return base::wrapf(kErrTooManyRedirects, "{}: stopped after {} redirects", describe(next),
                         opt.max_redirects);
    }
    current = std::move(next);
  }
}

base::Result<ResponseHead> Client::Impl::transfer(const base::Context& ctx, const Request& req,
                                                  const BodySink& sink, const HeadCheck& check,
                                                  bool follow, std::string* redirect_location) {
  const Options& opt = options;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return base::wrapf(kErrTransport, "{}: curl init failed", describe(req));
  Transfer t;
  t.ctx = &ctx;
  t.easy = easy;
  t.sink = &sink;
  t.check = &check;
  t.redirect_location = redirect_location;
  t.guarded = opt.guarded;
  t.allow_loopback = opt.test_allow_loopback;
  if (req.dial_check) t.dial_check = &req.dial_check;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(opt.max_redirects));
  if (opt.guarded || t.dial_check != nullptr) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
  }
  if (opt.guarded || opt.no_proxy) {
    // An empty proxy turns off the proxy variables of the environment.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
  }
  if (opt.guarded) {
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  }
  if (opt.connect_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(opt.connect_timeout.count()));
  }
  if (opt.tcp_keepalive.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opt.tcp_keepalive.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opt.tcp_keepalive.count()));
  }
  curl_slist* connectTo = nullptr;
  for (const auto& entry : opt.test_connect_to) {
    connectTo = curl_slist_append(connectTo, entry.c_str());
  }
  if (connectTo != nullptr) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo);
  curl_slist* resolve = nullptr;
  for (const auto& entry : opt.test_resolve) resolve = curl_slist_append(resolve, entry.c_str());
  if (resolve != nullptr) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
  const bool readOnly = req.method == "GET" || req.method == "HEAD";
  if (pool) {
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(opt.idle_timeout.count()));
    // libcurl sends a request again when a reused connection gave nothing
    // back; only a GET or HEAD may be sent twice, so every other method
    // goes out on a connection of its own, closed after it.
    if (!readOnly) {
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    } else if (t.dial_check != nullptr) {
      // A kept connection's address never met this request's rule.
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    }
  }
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
  bool has_encoding = false;
  for (const auto& h : req.headers) {
    if (base::EqualFold(h.name, "User-Agent")) has_agent = true;
    if (base::EqualFold(h.name, "Accept-Encoding")) has_encoding = true;
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // No "Expect: 100-continue" round trip before large bodies.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (!has_agent && !opt.user_agent.empty()) {
    curl_easy_setopt(easy, CURLOPT_USERAGENT, opt.user_agent.c_str());
  }
  if (opt.guarded && !has_encoding) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");

  CURLM* multi = pool ? pool->take() : curl_multi_init();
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
  if (pool && mrc == CURLM_OK) {
    pool->give(multi);
  } else {
    curl_multi_cleanup(multi);
  }

  base::Error err;
  if (t.stop == kStopForRedirect) {
    // The redirect answer is complete as far as the caller needs it.
  } else if (t.stop) {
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
  } else if (result != CURLE_OK && t.dial_refused) {
    err = base::wrapf(t.dial_refused, "{}: {}", describe(req), t.dial_refused.message());
  } else if (result != CURLE_OK) {
    std::string_view detail =
        errbuf[0] != 0 ? std::string_view(errbuf) : curl_easy_strerror(result);
    const bool unreachable = result == CURLE_COULDNT_RESOLVE_HOST ||
                             result == CURLE_COULDNT_RESOLVE_PROXY ||
                             result == CURLE_COULDNT_CONNECT;
    err = base::wrapf(unreachable ? kErrUnreachable : kErrTransport, "{}: {}", describe(req),
                      base::TrimSpace(detail));
  } else if (!t.head_done) {
    // A response without body bytes still gets its head checked.
    err = t.finishHead();
    if (err == kStopForRedirect) err = base::Error();
  }

  if (!err) {
    char* effective = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
        effective != nullptr) {
      t.head.url = effective;
    } else {
      t.head.url = req.url;
    }
  }
  curl_slist_free_all(headers);
  curl_slist_free_all(connectTo);
  curl_slist_free_all(resolve);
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
