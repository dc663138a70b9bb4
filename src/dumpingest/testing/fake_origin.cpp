/*
 * Serves response bodies with chosen faults from a loopback server, and counts requests by key. A
 * fault set for a key is copied out by Take, and Stream builds a response whose callback applies
 * that copy while it sends. Stalled bodies, WaitStalled and Release meet through one mutex, one
 * condition variable and the stalled_ and released_ fields. The callback keeps a pointer to the
 * table, so the table must outlive the sending.
 */
#include "dumpingest/testing/fake_origin.h"

#include "base/gzip.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <utility>
#include <vector>

namespace orvane::dumpingest::testing {

namespace ht = httpclient::testing;

FaultTable::~FaultTable() { Release(); }

void FaultTable::SetFault(std::string_view key, Fault fault) {
  std::lock_guard lock(mu_);
  faults_[std::string(key)] = fault;
}

Fault FaultTable::Take(std::string_view key, bool count, bool streams) {
  std::lock_guard lock(mu_);
  if (count) requests_[std::string(key)]++;
  Fault fault;
  if (auto it = faults_.find(key); it != faults_.end()) {
    fault = it->second;
    // Only the stored entry loses its stall; the copy returned keeps it. Clearing released_ makes
    // this body wait even if an earlier Release left the flag set.
    if (streams) {
      it->second.stallAfter = -1;  // one body stalls
      if (fault.stallAfter >= 0) released_ = false;
    }
  }
  return fault;
}

int FaultTable::Requests(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = requests_.find(key);
  return it == requests_.end() ? 0 : it->second;
}

bool FaultTable::WaitStalled(std::chrono::seconds wait) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, wait, [&] { return stalled_ > 0; });
}

void FaultTable::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

ht::ServerResponse FaultTable::Stream(std::string path, std::string text, int64_t size,
                                      const Fault& fault, std::string contentType) {
  ht::ServerResponse resp;
  resp.headers.emplace_back("Content-Type", std::move(contentType));
  resp.stream_length = fault.cutAfter >= 0 && !fault.cutKeepsLength ? -1 : size;
  resp.stream = [this, path = std::move(path), text = std::move(text), size,
                 fault](const std::function<bool(std::string_view)>& write) {
    std::FILE* f = nullptr;
    if (!path.empty()) {
      f = std::fopen(path.c_str(), "rb");
      if (f == nullptr) return;
    }
    // A cut beyond the body has no effect: cutAfter 500 with size 200 still sends 200 bytes.
    const int64_t end = fault.cutAfter >= 0 ? std::min(fault.cutAfter, size) : size;
    std::vector<char> buf(64 * 1024);
    int64_t sent = 0;
    bool stalled = false;
    while (sent < end) {
      int64_t want = std::min<int64_t>(static_cast<int64_t>(buf.size()), end - sent);
      // Ends a chunk exactly at the stall offset. With stallAfter 100000 the chunks are 65536 and
      // 34464 bytes, then the next pass stalls.
      if (!stalled && fault.stallAfter >= sent) want = std::min(want, fault.stallAfter - sent);
      if (!stalled && fault.stallAfter == sent) {
        stalled = true;
        std::unique_lock lock(mu_);
        stalled_++;
        cv_.notify_all();
        // Waiting gives up mu_, so Release and other requests can take it meanwhile.
        cv_.wait(lock, [&] { return released_; });
        stalled_--;
        // want is 0 here, so the pass starts again to compute it afresh; going on would read
        // nothing and end the body.
        continue;
      }
      size_t got = static_cast<size_t>(want);
      if (f != nullptr) {
        got = std::fread(buf.data(), 1, got, f);
      } else {
        std::copy_n(text.data() + sent, got, buf.data());
      }
      if (got == 0) break;
      // Offsets count from the body's start: flipAt 70000 falls in the chunk sent from 65536, at
      // index 4464.
      if (fault.flipAt >= sent && fault.flipAt < sent + static_cast<int64_t>(got)) {
        buf[static_cast<size_t>(fault.flipAt - sent)] ^= 0x01;
      }
      if (!write(std::string_view(buf.data(), got))) break;
      sent += static_cast<int64_t>(got);
    }
    if (f != nullptr) std::fclose(f);
  };
  return resp;
}

FakeOrigin::FakeOrigin(ht::Handler handler, const std::string& certDir) {
  ht::TlsFiles tls;
  if (!certDir.empty()) {
    tls = ht::MakeSelfSignedCert(certDir);
    caFile_ = tls.cert_pem;
  }
  server_ = std::make_unique<ht::TestServer>(std::move(handler), certDir.empty() ? nullptr : &tls);
}

FakeOrigin::~FakeOrigin() {
  // Must come first, or a stalled body would still be waiting while the server is torn down.
  faults_.Release();
  server_.reset();
}

std::shared_ptr<httpclient::Client> FakeOrigin::Client(httpclient::Options opts) const {
  opts.extra_ca_file = caFile_;
  return std::make_shared<httpclient::Client>(std::move(opts));
}

base::Error WriteGzipText(const std::string& path, std::string_view text) {
  auto packed = base::Gzip(text);
  if (!packed) return packed.error();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(packed->data(), static_cast<std::streamsize>(packed->size()));
  out.close();
  // Checked after close, so a failed open, write or final flush is reported alike.
  if (!out) return base::errorf("write {}", path);
  return base::Error();
}

ht::ServerResponse StatusOnly(int status, std::string reason) {
  ht::ServerResponse resp;
  resp.status = status;
  resp.reason = std::move(reason);
  return resp;
}

int64_t RegularFileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

}  // namespace orvane::dumpingest::testing
