/*
 * Serves a directory's files to tests over a local server and writes the gzip files it serves.
 * Each request passes through answer(), which picks between a 404, a refusal and a streamed body,
 * using the fault table that origin_ holds. SetFault, WaitStalled, Release and Requests all work
 * on that same table.
 */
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

FakeIMDbDumps::FakeIMDbDumps(std::string dir, std::string certDir)
    : dir_(std::move(dir)),
      origin_([this](const ht::ServerRequest& req) { return answer(req); }, certDir) {}

FakeIMDbDumps::~FakeIMDbDumps() = default;

std::string FakeIMDbDumps::origin() const { return origin_.URL(""); }

std::shared_ptr<httpclient::Client> FakeIMDbDumps::client() const {
  return origin_.Client(downloadClientOptions());
}

void FakeIMDbDumps::SetFault(std::string_view file, Fault fault) {
  origin_.faults().SetFault(file, fault);
}

bool FakeIMDbDumps::WaitStalled(std::chrono::seconds wait) {
  return origin_.faults().WaitStalled(wait);
}

void FakeIMDbDumps::Release() { origin_.faults().Release(); }

int FakeIMDbDumps::Requests(std::string_view file) { return origin_.faults().Requests(file); }

ht::ServerResponse FakeIMDbDumps::answer(const ht::ServerRequest& req) {
  ht::ServerResponse resp;
  // Without a '?', find gives npos and substr keeps the whole target, so "/a.gz?x=1" and "/a.gz"
  // both end up as "a.gz".
  std::string name = req.target.substr(0, req.target.find('?'));
  if (name.starts_with("/")) name.erase(0, 1);
  // Taken before the file is looked up, so requests that end in a 404 pass through the fault table
  // too.
  const Fault fault = origin_.faults().Take(name, true, true);
  std::string path = dir_ + "/" + name;
  struct stat st {};
  // Only one leading slash was dropped, so a name that still holds one, such as "a/b", is refused
  // and nothing outside the top level of dir_ is served. This check precedes the fault's status: a
  // missing file with a 503 fault still answers 404.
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
  return origin_.faults().Stream(path, "", st.st_size, fault, "application/octet-stream");
}

base::Error WriteGzipTsv(const std::string& path, std::string_view header,
                         const std::vector<std::vector<std::string>>& rows) {
  std::string text(header);
  text += '\n';
  for (const auto& row : rows) {
    // Fields are joined unescaped, so a tab or newline inside one would shift the columns or split
    // the row.
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) text += '\t';
      text += row[i];
    }
    text += '\n';
  }
  return WriteGzipText(path, text);
}

base::Error WriteDumps(const std::string& dir, const std::map<std::string, std::string>& files) {
  // Walks kDumpFiles rather than the map, so an entry of files under any other name is ignored.
  // The first failed write ends the loop and leaves the earlier files in place.
  for (const DumpFile& dump : kDumpFiles) {
    std::string name(dump.name);
    auto it = files.find(name);
    std::string text = it != files.end() ? it->second : "header\n";
    if (base::Error err = WriteGzipText(dir + "/" + name, text)) return err;
  }
  return base::Error();
}

}  // namespace orvane::imdbds::testing
