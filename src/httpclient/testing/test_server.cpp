// Loopback HTTP(S) server for tests; see test_server.h.
#include "httpclient/testing/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace orvane::httpclient::testing {

namespace {

// For setup steps that no test can go on without: prints the reason and OpenSSL's queued errors,
// then aborts the process.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test server: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

// Passes the certificate as both issuer and subject, which fits a self-signed one. X509_add_ext
// stores a copy, so the extension made here is freed; the position -1 appends it.
void addExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) die("add extension");
  X509_EXTENSION_free(ext);
}

// One connection, plain or TLS.
struct Conn {
  // Remains the real descriptor for the whole connection, even after serve sets its own fd
  // variable to -1, because the cleanup finds and closes the socket through it.
  int fd;
  SSL* ssl = nullptr;

  // In both modes a result of 0 or less means the end of the connection or an error, and serve
  // treats the two alike.
  long read(char* buf, size_t n) {
    if (ssl != nullptr) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::recv(fd, buf, n, 0);
  }
  // Repeats until everything is sent, since one send may take only part of the data. Empty data
  // counts as success. MSG_NOSIGNAL covers plain sockets only; for SSL_write the TestServer
  // constructor ignores SIGPIPE in the whole process.
  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      long w = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                              : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (w <= 0) return false;
      data.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }
};

}  // namespace

// Compares lengths first, so "Content" does not match "Content-Length". An absent header and an
// empty one both give "".
std::string ServerRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

TlsFiles MakeSelfSignedCert(const std::string& dir, const std::vector<std::string>& extra_names) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) die("generate key");
  X509* cert = X509_new();
  // The encoded value 2 means X.509 version 3, the version that allows the extensions added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Starts an hour in the past, so that a small clock difference does not make the certificate
  // look not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  // Points into the certificate, so the entry is added in place and the name must not be freed
  // separately.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("orvane test"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  // Marks the certificate as a CA, so that the same file can serve as the client's trust anchor.
  addExt(cert, NID_basic_constraints, "critical,CA:TRUE");
  std::string names = "IP:127.0.0.1,DNS:localhost";
  for (const std::string& extra : extra_names) names += ",DNS:" + extra;
  addExt(cert, NID_subject_alt_name, names.c_str());
  // Signing comes last because the signature covers the fields and extensions set above.
  if (X509_sign(cert, key, EVP_sha256()) == 0) die("sign certificate");

  TlsFiles files{dir + "/test-cert.pem", dir + "/test-key.pem"};
  FILE* f = std::fopen(files.cert_pem.c_str(), "w");
  if (f == nullptr || PEM_write_X509(f, cert) != 1) die("write certificate");
  std::fclose(f);
  f = std::fopen(files.key_pem.c_str(), "w");
  // Without a cipher the key is written as plain PEM, which the TestServer constructor can load
  // with no passphrase. The directory must already exist, or fopen fails and the process aborts.
  if (f == nullptr || PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    die("write key");
  }
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
  return files;
}

// Prepares the TLS context and the listening socket before it starts the acceptor, so that thread
// finds these fields complete. A failure on the way aborts the process.
TestServer::TestServer(Handler handler, const TlsFiles* tls) : handler_(std::move(handler)) {
  ::signal(SIGPIPE, SIG_IGN);
  if (tls != nullptr) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr ||
        SSL_CTX_use_certificate_file(ctx, tls->cert_pem.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls->key_pem.c_str(), SSL_FILETYPE_PEM) != 1) {
      die("TLS context");
    }
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname reads back the chosen one for port_.
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    die("listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The acceptor is joined first, so no connection can be added afterwards. Shutting down the open
// sockets then wakes threads blocked in a read or write. A handler that is still running has to
// return before its thread can be joined.
TestServer::~TestServer() {
  stopping_ = true;
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // Takes the threads out so they can be joined without holding mu_, which serve needs for its
    // last steps; joining under the lock would deadlock.
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string TestServer::URL(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", ssl_ctx_ != nullptr ? "https" : "http", port_, path);
}

void TestServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms timeout bounds how long the loop takes to notice stopping_ when no client
    // connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int connection = ++connections_;
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mu_);
      // The threads of connections that ended are joined here, so that a
      // server of many short connections keeps only the live ones.
      for (auto it = conns_.begin(); it != conns_.end();) {
        if (std::find(finished_.begin(), finished_.end(), it->get_id()) != finished_.end()) {
          // Only moved here and joined after the lock is released. Such a thread added its id as
          // its last step under mu_, so the join waits only for it to return.
          ended.push_back(std::move(*it));
          it = conns_.erase(it);
        } else {
          ++it;
        }
      }
      finished_.clear();
      open_fds_.push_back(fd);
      // Started while mu_ is held, so even a very short connection cannot report itself in
      // finished_ before its thread is in conns_.
      conns_.emplace_back([this, fd, connection] { serve(fd, connection); });
    }
    for (auto& t : ended) t.join();
  }
}

// Handles one connection from handshake to close: collects bytes in a buffer, cuts one request at
// a time out of it, calls the handler and writes the answer. Every way out of the loop leads to
// the cleanup at the end.
void TestServer::serve(int fd, int connection) {
  Conn c{fd};
  if (ssl_ctx_ != nullptr) {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) != 1) {
      // The client refused the certificate or went away.
      SSL_free(c.ssl);
      c.ssl = nullptr;
      // Only keeps the request loop from starting; the socket is still closed below through c.fd.
      fd = -1;
    }
  }
  // Lives across requests, because a read may bring the start of the next request along with the
  // current one.
  std::string in;
  char buf[16384];
  // Reads more of the connection into in; false once it ended.
  auto readMore = [&] {
    long n = c.read(buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  };
  bool ok = fd >= 0;
  for (int on_connection = 1; ok; ++on_connection) {
    ServerRequest req;
    req.connection = connection;
    req.on_connection = on_connection;
    size_t head_end = std::string::npos;
    while (ok && (head_end = in.find("\r\n\r\n")) == std::string::npos) ok = readMore();
    if (!ok) break;
    std::string_view head(in.data(), head_end);
    size_t line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    // For "GET /a?b HTTP/1.1" the spaces are at 3 and 8, so the target is the 4 characters from
    // index 4, "/a?b".
    size_t s1 = first.find(' '), s2 = first.rfind(' ');
    req.method = std::string(first.substr(0, s1));
    req.target = std::string(first.substr(s1 + 1, s2 - s1 - 1));
    // With no header lines, pos is set to the end of the head and the loop below does not run.
    size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string_view::npos) e = head.size();
      std::string_view line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
      }
      pos = e + 2;
    }
    // A missing Content-Length gives "" and so 0, which means no body.
    size_t want = std::strtoull(req.Header("Content-Length").c_str(), nullptr, 10);
    // Ends the use of head and the views cut from it, as they point into this buffer; req holds
    // copies.
    in.erase(0, head_end + 4);
    while (ok && in.size() < want) ok = readMore();
    if (!ok) break;
    req.body = in.substr(0, want);
    in.erase(0, want);

    // Counted before the handler runs, so a handler that reads the count sees its own request in
    // it, and dropped or hanging requests count too.
    requests_++;
    ServerResponse resp = handler_(req);
    if (resp.drop) break;
    if (resp.hang) {
      // Until the server stops or the client hangs up.
      while (!stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
          char b;
          // Peeks so that the byte stays unread; 0 or less means that the client has gone.
          if (::recv(fd, &b, 1, MSG_PEEK) <= 0) break;
        }
      }
      break;
    }
    if (resp.stream) {
      std::string out = fmt::format("HTTP/1.1 {} {}\r\n", resp.status, resp.reason);
      for (const auto& [k, v] : resp.headers) out += fmt::format("{}: {}\r\n", k, v);
      // Sent as given and not compared with what the stream writes.
      if (resp.stream_length >= 0) out += fmt::format("Content-Length: {}\r\n", resp.stream_length);
      out += "Connection: close\r\n\r\n";
      if (c.writeAll(out) && req.method != "HEAD") {
        resp.stream([&](std::string_view piece) { return !stopping_ && c.writeAll(piece); });
      }
      break;
    }
    // A body without a length can only end with the connection, so close_delimited overrides
    // keep_open.
    const bool keep = resp.keep_open && !resp.close_delimited;
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", resp.status, resp.reason);
    for (const auto& [k, v] : resp.headers) out += fmt::format("{}: {}\r\n", k, v);
    // A HEAD answer also announces the length of the body, although the body itself is left out.
    if (!resp.close_delimited) out += fmt::format("Content-Length: {}\r\n", resp.body.size());
    out += keep ? "\r\n" : "Connection: close\r\n\r\n";
    if (req.method != "HEAD") out += resp.body;
    if (!c.writeAll(out) || !keep) break;
  }
  if (c.ssl != nullptr) {
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }
  // Held until the function returns. The descriptor must leave open_fds_ and be closed under one
  // lock, or the destructor could shut down a number that the system has already given to another
  // file.
  std::lock_guard lock(mu_);
  for (auto it = open_fds_.begin(); it != open_fds_.end(); ++it) {
    if (*it == c.fd) {
      open_fds_.erase(it);
      break;
    }
  }
  ::close(c.fd);
  finished_.push_back(std::this_thread::get_id());
}

}  // namespace orvane::httpclient::testing
