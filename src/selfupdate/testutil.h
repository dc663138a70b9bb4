// Test helpers: a temporary folder, an Ed25519 signer, ZIP archives built in
// memory and a loopback release server with replaceable routes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/log.h"
#include "httpclient/testing/test_server.h"

namespace orvane::selfupdate::testutil {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "selfupdate-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Names in a folder, sorted.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string Sha256Hex(std::string_view data) { return base::HexLower(base::Sha256(data)); }

// An Ed25519 key pair for signing manifests in tests.
class Signer {
 public:
  Signer();
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  std::string PublicKeyBase64() const;
  std::string SignBase64(std::string_view message) const;

 private:
  void* key_ = nullptr;  // the OpenSSL EVP_PKEY
};

struct ZipEntry {
  std::string name;  // a trailing "/" makes a directory entry
  std::string content;
  bool stored = false;  // no compression, so tests can corrupt the bytes
};

// A ZIP archive with the entries in order, built with minizip.
std::string BuildZip(const std::vector<ZipEntry>& entries);

// A loopback server whose routes tests set and replace; counts requests per
// path.
class ReleaseServer {
 public:
  ReleaseServer()
      : server_([this](const httpclient::testing::ServerRequest& r) { return serve(r); }) {}

  void Set(const std::string& path, std::string body, int status = 200, std::string reason = "OK") {
    std::lock_guard lock(mu_);
    httpclient::testing::ServerResponse resp;
    resp.status = status;
    resp.reason = std::move(reason);
    resp.body = std::move(body);
    routes_[path] = std::move(resp);
  }
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  std::string URL(std::string_view path) const { return server_.URL(path); }

 private:
  httpclient::testing::ServerResponse serve(const httpclient::testing::ServerRequest& r) {
    std::lock_guard lock(mu_);
    hits_[r.target]++;
    auto it = routes_.find(r.target);
    if (it == routes_.end()) {
      httpclient::testing::ServerResponse resp;
      resp.status = 404;
      resp.reason = "Not Found";
      return resp;
    }
    return it->second;
  }

  std::mutex mu_;
  std::map<std::string, httpclient::testing::ServerResponse> routes_;  // guarded by mu_
  std::map<std::string, int> hits_;                                    // guarded by mu_
  httpclient::testing::TestServer server_;  // last: stops before the maps go
};

// Collects process log lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    base::SetLogSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { base::SetLogSinkForTest(nullptr); }
  // Lines without their time prefix and newline.
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (std::string l : lines_) {
      while (!l.empty() && l.back() == '\n') l.pop_back();
      // "2006/01/02 15:04:05 "
      out.push_back(l.size() >= 20 ? l.substr(20) : l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace orvane::selfupdate::testutil
