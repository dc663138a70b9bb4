// The in-memory response writer and request builder of the handler tests.
#include "server/testing/recorder.h"

#include <cstdlib>
#include <system_error>

#include "base/encoding.h"
#include "base/log.h"

namespace orvane::server::testing {

using http::Request;

void ResponseRecorder::WriteHeader(int status) {
  ++writeHeaderCalls_;
  // A repeated call is counted but changes nothing else: after WriteHeader(404) and
  // WriteHeader(200), status_ stays 404, sent_ keeps the first copy and writeHeaderCalls_ is 2.
  if (status_ != 0) return;
  status_ = status;
  sent_ = header_;
}

base::Error ResponseRecorder::Write(std::string_view data) {
  // Even an empty first write fixes the status at 200 and freezes the headers.
  if (status_ == 0) WriteHeader(200);
  body_.append(data);
  return {};
}

Request MakeRequest(std::string_view method, std::string_view target, std::string body) {
  Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  auto q = target.find('?');
  r.rawPath = std::string(target.substr(0, q));
  // For "/a%20b?x=1" q is 6, giving rawPath "/a%20b" and rawQuery "x=1"; without a '?' q is npos
  // and the substr above takes the whole target.
  r.rawQuery = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  r.path = *base::PercentDecode(r.rawPath, {.keepBadEscapes = true});
  r.host = "localhost";
  r.headers.Set("Host", "localhost");
  r.remoteAddr = "127.0.0.1:50000";
  r.body = std::move(body);
  return r;
}

LogCapture::LogCapture() {
  // The sink holds this object's address, so the destructor must unset it.
  base::SetLogSinkForTest([this](std::string_view line) {
    // "2006/01/02 15:04:05 message\n"
    if (line.size() >= 20) line.remove_prefix(20);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() { base::SetLogSinkForTest(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvane-server-XXXXXX").string();
  // mkdtemp replaces the X's in pattern itself, so path_ can be taken only afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace orvane::server::testing
