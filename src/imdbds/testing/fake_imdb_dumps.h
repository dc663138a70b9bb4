// A loopback stand-in for the IMDb dataset server: serves the files of a
// directory at "/<file name>", streamed from disk, over TLS (a self-signed
// certificate that the client it hands out trusts) or plain HTTP, with
// faults chosen per file. Plus writers of small gzip TSV files for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpclient/httpclient.h"
#include "httpclient/testing/test_server.h"

namespace orvane::imdbds::testing {

// How the fake answers requests for one file.
struct Fault {
  int status = 200;            // another status answers with an empty body
  int64_t cutAfter = -1;       // >= 0: the connection closes after this many body bytes
  bool cutKeepsLength = true;  // a cut body still announces the whole length
  int64_t flipAt = -1;         // >= 0: the byte at this offset goes out with its low bit flipped
  int64_t stallAfter = -1;     // >= 0: after this many bytes the body waits for Release
};

class FakeIMDbDumps {
 public:
  // Serves the files in dir; with certDir, over TLS with a certificate
  // written there, else plain HTTP.
  explicit FakeIMDbDumps(std::string dir, std::string certDir = "");
  // Releases a stalled body first.
  ~FakeIMDbDumps();
  FakeIMDbDumps(const FakeIMDbDumps&) = delete;
  FakeIMDbDumps& operator=(const FakeIMDbDumps&) = delete;

  // "https://127.0.0.1:<port>" (or http).
  std::string origin() const;
  // The certificate to trust; "" for plain HTTP.
  const std::string& caFile() const { return caFile_; }
  // A client that trusts the fake's certificate and follows redirects the
  // way the store's own does.
  std::shared_ptr<httpclient::Client> client() const;

  // The fault of one file, for every later request of it; a stall applies
  // to the next request only.
  void SetFault(std::string_view file, Fault fault);
  // Blocks until a body has stalled (true) or the wait passed (false, a
  // safety net for tests).
  bool WaitStalled(std::chrono::seconds wait = std::chrono::seconds(120));
  // Lets stalled bodies go on.
  void Release();
  // Requests of one file so far.
  int Requests(std::string_view file);

 private:
  httpclient::testing::ServerResponse answer(const httpclient::testing::ServerRequest& req);

  std::string dir_;
  std::string caFile_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Fault, std::less<>> faults_;  // guarded by mu_
  std::map<std::string, int, std::less<>> requests_;  // guarded by mu_
  int stalled_ = 0;                                   // guarded by mu_
  bool released_ = false;                             // guarded by mu_
  std::unique_ptr<httpclient::testing::TestServer> server_;
};

// Writes rows as a gzip-compressed TSV file: a header line, then each row
// as its fields joined by tabs, each line ending in "\n".
base::Error WriteGzipTsv(const std::string& path, std::string_view header,
                         const std::vector<std::vector<std::string>>& rows);
// Writes text as it is, gzip-compressed.
base::Error WriteGzipText(const std::string& path, std::string_view text);
// Writes the seven files into dir: each file's text from files when given
// there (by file name), else a header line alone.
base::Error WriteDumps(const std::string& dir, const std::map<std::string, std::string>& files);

}  // namespace orvane::imdbds::testing
