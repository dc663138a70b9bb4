// A loopback stand-in for the IMDb dataset server: serves the files of a
// directory at "/<file name>", streamed from disk, over TLS (a self-signed
// certificate that the client it hands out trusts) or plain HTTP, with
// faults chosen per file. Plus writers of small gzip TSV files for tests.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dumpingest/testing/fake_origin.h"
#include "httpclient/httpclient.h"
#include "httpclient/testing/test_server.h"

namespace orvane::imdbds::testing {

// How the fake answers requests for one file.
using Fault = dumpingest::testing::Fault;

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
  const std::string& caFile() const { return origin_.caFile(); }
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
  dumpingest::testing::FakeOrigin origin_;  // last: it stops the server first
};

// Writes rows as a gzip-compressed TSV file: a header line, then each row
// as its fields joined by tabs, each line ending in "\n".
base::Error WriteGzipTsv(const std::string& path, std::string_view header,
                         const std::vector<std::vector<std::string>>& rows);
// Writes text as it is, gzip-compressed.
using dumpingest::testing::WriteGzipText;
// Writes the seven files into dir: each file's text from files when given
// there (by file name), else a header line alone.
base::Error WriteDumps(const std::string& dir, const std::map<std::string, std::string>& files);

}  // namespace orvane::imdbds::testing
