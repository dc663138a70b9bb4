// Test helpers for handlers: an in-memory response writer and a request
// builder, so handlers run without a socket.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/http.h"

namespace orvane::server::testing {

// Records one response. Headers written before WriteHeader are kept as
// sent(); later changes to header() do not alter them, as on the wire.
class ResponseRecorder final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return header_; }
  void WriteHeader(int status) override;
  base::Error Write(std::string_view data) override;
  base::Error Flush() override { return {}; }
  int status() const override { return status_; }
  int64_t bytesWritten() const override { return static_cast<int64_t>(body_.size()); }
  bool headerWritten() const override { return status_ != 0; }
  void Abort() override { aborted_ = true; }

  // Whether the answer was cut off (Abort).
  bool aborted() const { return aborted_; }
  // The status as a client sees it: 200 when the handler wrote nothing.
  int code() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return body_; }
  // The headers as they were when the status was written (the live header
  // map while nothing was written).
  const http::Headers& sent() const { return status_ == 0 ? header_ : sent_; }
  int writeHeaderCalls() const { return writeHeaderCalls_; }

 private:
  http::Headers header_;
  http::Headers sent_;
  int status_ = 0;
  int writeHeaderCalls_ = 0;
  bool aborted_ = false;
  std::string body_;
};

// A request for target ("/path?query") with its path decoded, Host
// "localhost" and a loopback peer unless changed afterwards.
http::Request MakeRequest(std::string_view method, std::string_view target, std::string body = "");

// Collects the process log lines (without their time prefix) while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// A fresh folder under the system temporary folder, removed with its
// contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace orvane::server::testing
