#include "discogsds/testing/fake_discogs_dumps.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/gzip.h"
#include "discogsds/dumps.h"

namespace orvane::discogsds::testing {

namespace ht = httpclient::testing;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query value as sent: "+" is a space, "%XX" a byte.
std::string unescapeQuery(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

ht::ServerResponse statusOnly(int status, std::string reason) {
  ht::ServerResponse resp;
  resp.status = status;
  resp.reason = std::move(reason);
  return resp;
}

// The regular file at path and its size, or -1.
int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

}  // namespace

// What a response streams: a file from disk, or a text.
struct FakeDiscogsDumps::Body {
  std::string path;  // "" for text
  std::string text;
  int64_t size = 0;
};

std::string ListingKey(int year) { return "data/" + std::to_string(year) + "/"; }

FakeDiscogsDumps::FakeDiscogsDumps(std::string dir, std::string certDir) : dir_(std::move(dir)) {
  ht::TlsFiles tls;
  if (!certDir.empty()) {
    tls = ht::MakeSelfSignedCert(certDir);
    caFile_ = tls.cert_pem;
  }
  server_ =
      std::make_unique<ht::TestServer>([this](const ht::ServerRequest& req) { return answer(req); },
                                       certDir.empty() ? nullptr : &tls);
}

FakeDiscogsDumps::~FakeDiscogsDumps() {
  Release();
  server_.reset();
}

std::string FakeDiscogsDumps::origin() const { return server_->URL("/"); }

std::shared_ptr<httpclient::Client> FakeDiscogsDumps::client() const {
  httpclient::Options opts = downloadClientOptions();
  opts.extra_ca_file = caFile_;
  return std::make_shared<httpclient::Client>(std::move(opts));
}

void FakeDiscogsDumps::SetFault(std::string_view key, Fault fault) {
  std::lock_guard lock(mu_);
  faults_[std::string(key)] = fault;
}

bool FakeDiscogsDumps::WaitStalled(std::chrono::seconds wait) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, wait, [&] { return stalled_ > 0; });
}

void FakeDiscogsDumps::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

int FakeDiscogsDumps::Requests(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = requests_.find(key);
  return it == requests_.end() ? 0 : it->second;
}

std::vector<std::pair<std::string, std::string>> FakeDiscogsDumps::Seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

Fault FakeDiscogsDumps::take(const std::string& key, bool count, bool streams) {
  std::lock_guard lock(mu_);
  if (count) requests_[key]++;
  Fault fault;
  if (auto it = faults_.find(key); it != faults_.end()) {
    fault = it->second;
    if (streams) {
      // One request stalls.
      it->second.stallAfter = -1;
      if (fault.stallAfter >= 0) released_ = false;
    }
  }
  return fault;
}

ht::ServerResponse FakeDiscogsDumps::answer(const ht::ServerRequest& req) {
  {
    std::lock_guard lock(mu_);
    seen_.emplace_back(req.target, req.Header("User-Agent"));
  }
  const std::string& target = req.target;
  if (target.starts_with("/data/")) {
    // The redirect's target: "/data/<year>/<name>".
    std::string rest = target.substr(std::string_view("/data/").size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) return statusOnly(404, "Not Found");
    const std::string name = rest.substr(slash + 1);
    const std::string path = dir_ + "/" + name;
    const int64_t size = fileSize(path);
    if (name.empty() || name.find('/') != std::string::npos || size < 0) {
      return statusOnly(404, "Not Found");
    }
    return stream(Body{path, "", size}, take(name, false, true));
  }
  if (!target.starts_with("/?")) return statusOnly(404, "Not Found");
  const std::string query = target.substr(2);
  const size_t eq = query.find('=');
  if (eq == std::string::npos || query.find('&') != std::string::npos) {
    return statusOnly(400, "Bad Request");
  }
  const std::string param = query.substr(0, eq);
  const std::string value = unescapeQuery(std::string_view(query).substr(eq + 1));
  if (!value.starts_with("data/")) return statusOnly(404, "Not Found");
  std::string rest = value.substr(5);
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return statusOnly(404, "Not Found");
  const std::string year = rest.substr(0, slash);
  const std::string name = rest.substr(slash + 1);

  if (param == "prefix") {
    if (!name.empty()) return statusOnly(404, "Not Found");
    const Fault fault = take(value, true, true);
    if (fault.status != 200) return statusOnly(fault.status, "Refused");
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::string n = it->path().filename().string();
      if (n.starts_with("discogs_" + year) && fileSize(dir_ + "/" + n) >= 0) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    std::ostringstream xml;
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
        << "<Name>discogs-data-dumps</Name><Prefix>" << value << "</Prefix>"
        << "<IsTruncated>false</IsTruncated>";
    if (fault.padListing > 0) {
      xml << "<!--" << std::string(static_cast<size_t>(fault.padListing), '.') << "-->";
    }
    for (const std::string& n : names) {
      xml << "<Contents><Key>" << value << n << "</Key><Size>" << fileSize(dir_ + "/" + n)
          << "</Size></Contents>";
    }
    xml << "</ListBucketResult>\n";
    std::string text = xml.str();
    const auto size = static_cast<int64_t>(text.size());
    return stream(Body{"", std::move(text), size}, fault);
  }
  if (param != "download" || name.empty() || name.find('/') != std::string::npos) {
    return statusOnly(404, "Not Found");
  }
  const Fault fault = take(name, true, false);
  if (!name.starts_with("discogs_" + year) || fileSize(dir_ + "/" + name) < 0) {
    return statusOnly(404, "Not Found");
  }
  if (fault.status != 200) return statusOnly(fault.status, "Refused");
  ht::ServerResponse resp = statusOnly(302, "Found");
  resp.headers.emplace_back("Location", "/data/" + year + "/" + name);
  return resp;
}

ht::ServerResponse FakeDiscogsDumps::stream(Body body, const Fault& fault) {
  ht::ServerResponse resp;
  const int64_t size = body.size;
  resp.headers.emplace_back("Content-Type",
                            body.path.empty() ? "application/xml" : "application/octet-stream");
  resp.stream_length = fault.cutAfter >= 0 && !fault.cutKeepsLength ? -1 : size;
  resp.stream = [this, body = std::move(body), size,
                 fault](const std::function<bool(std::string_view)>& write) {
    std::FILE* f = nullptr;
    if (!body.path.empty()) {
      f = std::fopen(body.path.c_str(), "rb");
      if (f == nullptr) return;
    }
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
      size_t got = 0;
      if (f != nullptr) {
        got = std::fread(buf.data(), 1, static_cast<size_t>(want), f);
      } else {
        got = static_cast<size_t>(want);
        std::copy_n(body.text.data() + sent, got, buf.data());
      }
      if (got == 0) break;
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

base::Error WriteGzipText(const std::string& path, std::string_view text) {
  auto packed = base::Gzip(text);
  if (!packed) return packed.error();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(packed->data(), static_cast<std::streamsize>(packed->size()));
  out.close();
  if (!out) return base::errorf("write {}", path);
  return base::Error();
}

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
    auto it = elements.find(std::string(kind));
    const std::string doc = DumpXML(kind, it == elements.end() ? "" : it->second);
    if (base::Error err = WriteGzipText(dir + "/" + dumpFileName(date, kind), doc)) return err;
  }
  return base::Error();
}

std::string FileSHA256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return base::HexLower(base::Sha256(bytes));
}

base::Error WriteChecksums(const std::string& dir, std::string_view date, bool upper,
                           std::string_view extraLines) {
  std::string text;
  for (std::string_view kind : kKinds) {
    const std::string name = dumpFileName(date, kind);
    std::string digest = FileSHA256(dir + "/" + name);
    if (digest.empty()) continue;
    if (upper) std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
    text += digest + " " + name + "\n";
  }
  text += extraLines;
  const std::string path = dir + "/discogs_" + std::string(date) + "_CHECKSUM.txt";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return base::errorf("write {}", path);
  return base::Error();
}

}  // namespace orvane::discogsds::testing
