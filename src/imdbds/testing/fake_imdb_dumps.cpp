#include "imdbds/testing/fake_imdb_dumps.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <utility>

#include "base/gzip.h"
#include "imdbds/ingest.h"
#include "imdbds/store.h"

namespace orvane::imdbds::testing {

namespace ht = httpclient::testing;

FakeIMDbDumps::FakeIMDbDumps(std::string dir, std::string certDir) : dir_(std::move(dir)) {
  ht::TlsFiles tls;
  if (!certDir.empty()) {
    tls = ht::MakeSelfSignedCert(certDir);
    caFile_ = tls.cert_pem;
  }
  server_ =
      std::make_unique<ht::TestServer>([this](const ht::ServerRequest& req) { return answer(req); },
                                       certDir.empty() ? nullptr : &tls);
}

FakeIMDbDumps::~FakeIMDbDumps() {
  Release();
  server_.reset();
}

std::string FakeIMDbDumps::origin() const { return server_->URL(""); }

std::shared_ptr<httpclient::Client> FakeIMDbDumps::client() const {
  httpclient::Options opts = downloadClientOptions();
  opts.extra_ca_file = caFile_;
  return std::make_shared<httpclient::Client>(std::move(opts));
}

void FakeIMDbDumps::SetFault(std::string_view file, Fault fault) {
  std::lock_guard lock(mu_);
  faults_[std::string(file)] = fault;
}

bool FakeIMDbDumps::WaitStalled(std::chrono::seconds wait) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, wait, [&] { return stalled_ > 0; });
}

void FakeIMDbDumps::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

int FakeIMDbDumps::Requests(std::string_view file) {
  std::lock_guard lock(mu_);
  auto it = requests_.find(file);
  return it == requests_.end() ? 0 : it->second;
}

ht::ServerResponse FakeIMDbDumps::answer(const ht::ServerRequest& req) {
  ht::ServerResponse resp;
  std::string name = req.target.substr(0, req.target.find('?'));
  if (name.starts_with("/")) name.erase(0, 1);
  Fault fault;
  {
    std::lock_guard lock(mu_);
    requests_[name]++;
    if (auto it = faults_.find(name); it != faults_.end()) {
      fault = it->second;
      it->second.stallAfter = -1;  // one request stalls
      if (fault.stallAfter >= 0) released_ = false;
    }
  }
  std::string path = dir_ + "/" + name;
  struct stat st {};
  if (name.empty() || name.find('/') != std::string::npos || ::stat(path.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    resp.status = 404;
    resp.reason = "Not Found";
    return resp;
  }
  if (fault.status != 200) {
    resp.status = fault.status;
    resp.reason = "Refused";
    return resp;
  }
  const int64_t size = st.st_size;
  resp.headers.emplace_back("Content-Type", "application/octet-stream");
  resp.stream_length = fault.cutAfter >= 0 && !fault.cutKeepsLength ? -1 : size;
  resp.stream = [this, path, size, fault](const std::function<bool(std::string_view)>& write) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return;
    const int64_t end = fault.cutAfter >= 0 ? std::min(fault.cutAfter, size) : size;
    std::vector<char> buf(64 * 1024);
    int64_t sent = 0;
    bool stalled = false;
    while (sent < end) {
      int64_t want = std::min<int64_t>(static_cast<int64_t>(buf.size()), end - sent);
      if (!stalled && fault.stallAfter >= sent) want = std::min(want, fault.stallAfter - sent);
      if (!stalled && fault.stallAfter == sent) {
        stalled = true;
        std::unique_lock lock(mu_);
        stalled_++;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
        stalled_--;
        continue;
      }
      size_t got = std::fread(buf.data(), 1, static_cast<size_t>(want), f);
      if (got == 0) break;
      if (fault.flipAt >= sent && fault.flipAt < sent + static_cast<int64_t>(got)) {
        buf[static_cast<size_t>(fault.flipAt - sent)] ^= 0x01;
      }
      if (!write(std::string_view(buf.data(), got))) break;
      sent += static_cast<int64_t>(got);
    }
    std::fclose(f);
  };
  return resp;
}

base::Error WriteGzipText(const std::string& path, std::string_view text) {
  auto packed = base::Gzip(text);
  if (!packed) return packed.error();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(packed->data(), static_cast<std::streamsize>(packed->size()));
  out.close();
  if (!out) return base::errorf("write {}", path);
  return base::Error();
}

base::Error WriteGzipTsv(const std::string& path, std::string_view header,
                         const std::vector<std::vector<std::string>>& rows) {
  std::string text(header);
  text += '\n';
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) text += '\t';
      text += row[i];
    }
    text += '\n';
  }
  return WriteGzipText(path, text);
}

base::Error WriteDumps(const std::string& dir, const std::map<std::string, std::string>& files) {
  for (const DumpFile& dump : kDumpFiles) {
    std::string name(dump.name);
    auto it = files.find(name);
    std::string text = it != files.end() ? it->second : "header\n";
    if (base::Error err = WriteGzipText(dir + "/" + name, text)) return err;
  }
  return base::Error();
}

}  // namespace orvane::imdbds::testing
