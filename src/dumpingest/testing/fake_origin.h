// What the loopback stand-ins of the dataset origins share: the faults
// chosen per served file (or listing), the requests counted per file,
// bodies that stall until released, and the streaming of a body with its
// fault applied.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpclient/httpclient.h"
#include "httpclient/testing/test_server.h"

namespace orvane::dumpingest::testing {

// How a stand-in answers the requests of one file.
struct Fault {
  int status = 200;            // another status answers with an empty body
  int64_t cutAfter = -1;       // >= 0: the connection closes after this many body bytes
  bool cutKeepsLength = true;  // a cut body still announces the whole length
  int64_t flipAt = -1;         // >= 0: the byte at this offset goes out with its low bit flipped
  int64_t stallAfter = -1;     // >= 0: after this many bytes the body waits for Release
};

// The faults and request counts of one stand-in, by key (a file name).
// Safe from any thread. The bodies it streams refer to it: the server that
// sends them must stop before it is destroyed.
class FaultTable {
 public:
  FaultTable() = default;
  // Releases a stalled body.
  ~FaultTable();
  FaultTable(const FaultTable&) = delete;
  FaultTable& operator=(const FaultTable&) = delete;

  // The fault of key for every later request; a stall applies to the next
  // streamed body only.
  void SetFault(std::string_view key, Fault fault);
  // The fault of one request of key, counted when count; the request whose
  // body streams (streams) takes the stall.
  Fault Take(std::string_view key, bool count, bool streams);
  // Requests of key counted so far.
  int Requests(std::string_view key);
  // Blocks until a body has stalled (true) or the wait passed (false, a
  // safety net for tests).
  bool WaitStalled(std::chrono::seconds wait = std::chrono::seconds(120));
  // Lets stalled bodies go on.
  void Release();

  // A 200 answer streaming the file at path (of size bytes), or text when
  // path is empty, with fault's cut, flipped byte and stall.
  httpclient::testing::ServerResponse Stream(std::string path, std::string text, int64_t size,
                                             const Fault& fault, std::string contentType);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Fault, std::less<>> faults_;  // guarded by mu_
  std::map<std::string, int, std::less<>> requests_;  // guarded by mu_
  int stalled_ = 0;                                   // guarded by mu_
  bool released_ = false;                             // guarded by mu_
};

// The loopback server of a stand-in: over TLS with a self-signed
// certificate written to certDir, or plain HTTP without one, answering
// with handler; and its fault table. Destruction releases stalled bodies,
// then stops the server, so handler's owner may hold it as its last
// member.
class FakeOrigin {
 public:
  FakeOrigin(httpclient::testing::Handler handler, const std::string& certDir);
  ~FakeOrigin();
  FakeOrigin(const FakeOrigin&) = delete;
  FakeOrigin& operator=(const FakeOrigin&) = delete;

  // "https://127.0.0.1:<port>" (or http) followed by path.
  std::string URL(std::string_view path) const { return server_->URL(path); }
  // The certificate to trust; "" for plain HTTP.
  const std::string& caFile() const { return caFile_; }
  // A client with opts that trusts the certificate.
  std::shared_ptr<httpclient::Client> Client(httpclient::Options opts) const;
  FaultTable& faults() { return faults_; }

 private:
  std::string caFile_;
  FaultTable faults_;
  std::unique_ptr<httpclient::testing::TestServer> server_;
};

// Writes text as it is, gzip-compressed.
base::Error WriteGzipText(const std::string& path, std::string_view text);

// An answer of status and reason without a body.
httpclient::testing::ServerResponse StatusOnly(int status, std::string reason);
// The size of the regular file at path, or -1 (missing, or not a file).
int64_t RegularFileSize(const std::string& path);

}  // namespace orvane::dumpingest::testing
