/*
 * Serves the files of one folder over a local test server and writes the small dump and checksum
 * files such a folder holds. Each request goes through answer(), which records it and then sends a
 * listing, a redirect or a file's bytes. A full download is two requests: "/?download=" is counted
 * and can be refused, and the "/data/" address it redirects to streams the body. The folder is
 * read again for each request, so files may be added while the server runs. Faults and counts live
 * in origin_, while mu_ guards the paddings and the request log.
 */
#include "discogsds/testing/fake_discogs_dumps.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/gzip.h"
#include "base/url.h"
#include "discogsds/dumps.h"

namespace orvane::discogsds::testing {

namespace ht = httpclient::testing;
using dumpingest::testing::RegularFileSize;
using dumpingest::testing::StatusOnly;

namespace {

// The one parameter of a query: its name and its value, decoded with "+"
// as a space; none when the query does not parse or holds another number
// of parameters.
std::optional<std::pair<std::string, std::string>> onlyParam(std::string_view query) {
  auto params = base::ParseQuery(query);
  if (!params || params->size() != 1) return std::nullopt;
  return std::move(params->front());
}

}  // namespace

// ListingKey(2024) gives "data/2024/", exactly the decoded prefix value that answer() uses as the
// listing's fault key; the two forms must stay the same.
std::string ListingKey(int year) { return "data/" + std::to_string(year) + "/"; }

// The handler captures this and uses dir_, mu_ and both containers, so origin_ has to be built
// after them and destroyed before them.
FakeDiscogsDumps::FakeDiscogsDumps(std::string dir, std::string certDir)
    : dir_(std::move(dir)),
      origin_([this](const ht::ServerRequest& req) { return answer(req); }, certDir) {}

FakeDiscogsDumps::~FakeDiscogsDumps() = default;

std::string FakeDiscogsDumps::origin() const { return origin_.URL("/"); }

std::shared_ptr<httpclient::Client> FakeDiscogsDumps::client() const {
  return origin_.Client(downloadClientOptions());
}

void FakeDiscogsDumps::SetFault(std::string_view key, Fault fault) {
  origin_.faults().SetFault(key, fault);
}

// Replaces the year's earlier padding; zero or less turns it off, as listing() adds the comment
// only for a positive count.
void FakeDiscogsDumps::SetListingPadding(int year, int64_t bytes) {
  std::lock_guard lock(mu_);
  padding_[year] = bytes;
}

bool FakeDiscogsDumps::WaitStalled(std::chrono::seconds wait) {
  return origin_.faults().WaitStalled(wait);
}

void FakeDiscogsDumps::Release() { origin_.faults().Release(); }

int FakeDiscogsDumps::Requests(std::string_view key) { return origin_.faults().Requests(key); }

// Returns a copy made under the lock, so a caller can walk it while further requests are being
// recorded.
std::vector<std::pair<std::string, std::string>> FakeDiscogsDumps::Seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

std::string FakeDiscogsDumps::listing(const std::string& prefix, const std::string& year) {
  int64_t pad = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = padding_.find(std::atoi(year.c_str())); it != padding_.end()) pad = it->second;
  }
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms keep a missing folder from throwing: the loop then ends at once and the
  // listing is well formed but has no entries.
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    // A plain prefix test: year "2024" takes "discogs_20240301_CHECKSUM.txt" as well as the dumps
    // of that year. A negative size drops the entry.
    if (n.starts_with("discogs_" + year) && RegularFileSize(dir_ + "/" + n) >= 0)
      names.push_back(n);
  }
  // Directory iteration has no specified order; sorting gives the same listing for the same files.
  std::sort(names.begin(), names.end());
  std::ostringstream xml;
  xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      << "<Name>discogs-data-dumps</Name><Prefix>" << prefix << "</Prefix>"
      << "<IsTruncated>false</IsTruncated>";
  // Dots are used because "--" may not occur inside an XML comment. A padding of 10 adds 17 bytes,
  // the 10 dots and 7 for the delimiters.
  if (pad > 0) xml << "<!--" << std::string(static_cast<size_t>(pad), '.') << "-->";
  for (const std::string& n : names) {
    xml << "<Contents><Key>" << prefix << n << "</Key><Size>" << RegularFileSize(dir_ + "/" + n)
        << "</Size></Contents>";
  }
  xml << "</ListBucketResult>\n";
  return xml.str();
}

ht::ServerResponse FakeDiscogsDumps::answer(const ht::ServerRequest& req) {
  {
    // Recorded before any routing, so refused and unknown targets show up in Seen() too. The lock
    // must end with this block: listing() locks mu_ again, and std::mutex is not recursive.
    std::lock_guard lock(mu_);
    seen_.emplace_back(req.target, req.Header("User-Agent"));
  }
  const std::string& target = req.target;
  if (target.starts_with("/data/")) {
    // The redirect's target: "/data/<year>/<name>".
    const std::string rest = target.substr(std::string_view("/data/").size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) return StatusOnly(404, "Not Found");
    const std::string name = rest.substr(slash + 1);
    const std::string path = dir_ + "/" + name;
    const int64_t size = RegularFileSize(path);
    // A further slash in the name is refused, so only entries directly in dir_ are served. The
    // year part of the path is skipped without being compared with the name.
    if (name.empty() || name.find('/') != std::string::npos || size < 0) {
      return StatusOnly(404, "Not Found");
    }
    // Not counted here, since the redirect request for the same name already was: one full
    // download adds one to Requests().
    return origin_.faults().Stream(path, "", size, origin_.faults().Take(name, false, true),
                                   "application/octet-stream");
  }
  if (!target.starts_with("/?")) return StatusOnly(404, "Not Found");
  const auto query = onlyParam(std::string_view(target).substr(2));
  if (!query) return StatusOnly(400, "Bad Request");
  const auto& [param, value] = *query;
  if (!value.starts_with("data/")) return StatusOnly(404, "Not Found");
  // For "data/2024/discogs_20240301_CHECKSUM.txt", dropping the 5 characters of "data/" and
  // splitting at the next slash gives year "2024" and the file name.
  const std::string rest = value.substr(5);
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return StatusOnly(404, "Not Found");
  const std::string year = rest.substr(0, slash);
  const std::string name = rest.substr(slash + 1);

  if (param == "prefix") {
    // A listing covers a whole year: "data/2024/" leaves the name empty and passes, while
    // "data/2024/discogs" gets a 404.
    if (!name.empty()) return StatusOnly(404, "Not Found");
    const Fault fault = origin_.faults().Take(value, true, true);
    if (fault.status != 200) return StatusOnly(fault.status, "Refused");
    std::string text = listing(value, year);
    // Taken before the call, because text is moved from in the same argument list.
    const auto size = static_cast<int64_t>(text.size());
    return origin_.faults().Stream("", std::move(text), size, fault, "application/xml");
  }
  if (param != "download" || name.empty() || name.find('/') != std::string::npos) {
    return StatusOnly(404, "Not Found");
  }
  // Taken before the file is looked up, so a request for a missing file still counts, and its 404
  // wins over a fault's status.
  const Fault fault = origin_.faults().Take(name, true, false);
  if (!name.starts_with("discogs_" + year) || RegularFileSize(dir_ + "/" + name) < 0) {
    return StatusOnly(404, "Not Found");
  }
  if (fault.status != 200) return StatusOnly(fault.status, "Refused");
  ht::ServerResponse resp = StatusOnly(302, "Found");
  resp.headers.emplace_back("Location", "/data/" + year + "/" + name);
  return resp;
}

// With no elements the root is still opened and closed, as in "<artists>", an empty line,
// "</artists>".
std::string DumpXML(std::string_view kind, std::string_view elements) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<";
  doc += kind;
  doc += ">\n";
  doc += elements;
  doc += "\n</";
  doc += kind;
  doc += ">\n";
  return doc;
}

base::Error WriteDumpSet(const std::string& dir, std::string_view date,
                         const std::map<std::string, std::string>& elements) {
  for (std::string_view kind : kKinds) {
    // Goes through kKinds rather than the map, so a kind left out still gets a file with an empty
    // root, and a key that is no known kind is ignored.
    auto it = elements.find(std::string(kind));
    const std::string doc = DumpXML(kind, it == elements.end() ? "" : it->second);
    if (base::Error err = WriteGzipText(dir + "/" + dumpFileName(date, kind), doc)) return err;
  }
  return base::Error();
}

std::string FileSHA256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. An empty file still yields a 64-digit digest, so "" stays distinct as the failure
  // result.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return base::HexLower(base::Sha256(bytes));
}

base::Error WriteChecksums(const std::string& dir, std::string_view date, bool upper,
                           std::string_view extraLines) {
  std::string text;
  for (std::string_view kind : kKinds) {
    const std::string name = dumpFileName(date, kind);
    std::string digest = FileSHA256(dir + "/" + name);
    // A dump absent from dir is left out, so the dumps must be written before their checksums.
    if (digest.empty()) continue;
    if (upper) std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
    text += digest + " " + name + "\n";
  }
  text += extraLines;
  const std::string path = dir + "/discogs_" + std::string(date) + "_CHECKSUM.txt";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the test because buffered bytes may fail only when flushed; a failed open also
  // leaves the stream in a failed state.
  out.close();
  if (!out) return base::errorf("write {}", path);
  return base::Error();
}

}  // namespace orvane::discogsds::testing
