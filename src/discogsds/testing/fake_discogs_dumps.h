// A loopback stand-in for the Discogs dump origin, over TLS (a
// self-signed certificate that the client it hands out trusts) or plain
// HTTP, serving the files of a folder:
//   "/?prefix=data%2F<year>%2F": an S3-style XML listing naming the
//     folder's files whose names begin with "discogs_<year>";
//   "/?download=data%2F<year>%2F<name>": a redirect, as the real origin
//     answers, to "/data/<year>/<name>", which streams the file from disk.
// Faults are chosen per file name (or per listing, ListingKey), and
// requests are counted the same way. Plus writers of small gzip XML dumps
// and their checksum lists.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "dumpingest/testing/fake_origin.h"
#include "httpclient/httpclient.h"
#include "httpclient/testing/test_server.h"

namespace orvane::discogsds::testing {

// How the fake answers the requests of one file or listing.
using Fault = dumpingest::testing::Fault;

// The key of a year's listing for SetFault and Requests.
std::string ListingKey(int year);

class FakeDiscogsDumps {
 public:
  // Serves the files in dir; with certDir, over TLS with a certificate
  // written there, else plain HTTP.
  explicit FakeDiscogsDumps(std::string dir, std::string certDir = "");
  // Releases a stalled body first.
  ~FakeDiscogsDumps();
  FakeDiscogsDumps(const FakeDiscogsDumps&) = delete;
  FakeDiscogsDumps& operator=(const FakeDiscogsDumps&) = delete;

  // The root address: "https://127.0.0.1:<port>/" (or http).
  std::string origin() const;
  // A client that trusts the fake's certificate and is otherwise the
  // store's own.
  std::shared_ptr<httpclient::Client> client() const;

  // The fault of one file name or listing key, for every later request; a
  // stall applies to the next request only.
  void SetFault(std::string_view key, Fault fault);
  // A year's listing from now on holds bytes of comment before its
  // entries.
  void SetListingPadding(int year, int64_t bytes);
  // Blocks until a body has stalled (true) or the wait passed (false, a
  // safety net for tests).
  bool WaitStalled(std::chrono::seconds wait = std::chrono::seconds(120));
  // Lets stalled bodies go on.
  void Release();
  // Requests so far of one file name (its "?download=" requests) or
  // listing key.
  int Requests(std::string_view key);
  // Every request's target and User-Agent so far, in order.
  std::vector<std::pair<std::string, std::string>> Seen();

 private:
  httpclient::testing::ServerResponse answer(const httpclient::testing::ServerRequest& req);
  // The listing of one year ("data/<year>/"), with its padding.
  std::string listing(const std::string& prefix, const std::string& year);

  std::string dir_;
  std::mutex mu_;
  std::map<int, int64_t> padding_;                         // guarded by mu_
  std::vector<std::pair<std::string, std::string>> seen_;  // guarded by mu_
  dumpingest::testing::FakeOrigin origin_;                 // last: it stops the server first
};

// Writes text as it is, gzip-compressed.
using dumpingest::testing::WriteGzipText;
// A whole dump document of one kind: the XML declaration, the root
// element ("artists", ...) and the given elements inside it.
std::string DumpXML(std::string_view kind, std::string_view elements);
// Writes the four files of a set into dir: each kind's elements from
// elements when given there (by kind), else none.
base::Error WriteDumpSet(const std::string& dir, std::string_view date,
                         const std::map<std::string, std::string>& elements = {});
// The lower-case hexadecimal SHA-256 of a file ("" when it cannot be read).
std::string FileSHA256(const std::string& path);
// Writes "discogs_<date>_CHECKSUM.txt" into dir: one "<digest> <name>"
// line for each of the set's four files found there (digests in upper
// case when upper), then the extra lines.
base::Error WriteChecksums(const std::string& dir, std::string_view date, bool upper = false,
                           std::string_view extraLines = "");

}  // namespace orvane::discogsds::testing
