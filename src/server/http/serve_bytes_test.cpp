/*
 * Checks serveContent and the file naming helpers against tables of expected answers. The
 * in-memory tests pair a recorder, which keeps the status, headers and body, with a stream over a
 * string. The helper serve() does this with a fixed ETag and modification time, while tests that
 * need a preset or vouched type build the pair themselves. The last test sends raw requests over a
 * loopback socket to a running HTTPServer whose handler opens a real file, so framing and large
 * bodies are covered too.
 */
#include "server/http/serve_bytes.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "server/http/http_server.h"
#include "server/testing/recorder.h"
#include "storage/local_provider.h"

namespace orvane::server {

using http::contentDisposition;
using http::ContentInfo;
using http::downloadFileName;
using http::Handler;
using http::HTTPServer;
using http::HTTPServerOptions;
using http::serveContent;
using http::streamContentName;

namespace {

using testing::MakeRequest;
using testing::ResponseRecorder;

// An in-memory stream.
class MemStream final : public core::ReadSeekCloser {
 public:
  explicit MemStream(std::string data) : data_(std::move(data)) {}
  base::Error Close() override { return {}; }
  // Copies at most n bytes from the current position and advances it. The position is clamped to
  // the size before the subtraction, so the unsigned difference cannot wrap when it lies past the
  // end; 0 then means end of content. With 10 bytes, position 8 and n 4, it returns 2.
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::size_t got = std::min(n, data_.size() - std::min<std::size_t>(pos_, data_.size()));
    std::copy_n(data_.data() + pos_, got, buf);
    pos_ += got;
    return got;
  }
  base::Result<int64_t> Seek(int64_t offset, core::SeekOrigin origin) override {
    // An origin that is neither kStart nor kCurrent counts from the end, so offset 0 there returns
    // the size. A position past the end is accepted, and the next Read returns 0.
    int64_t base = origin == core::SeekOrigin::kStart     ? 0
                   : origin == core::SeekOrigin::kCurrent ? static_cast<int64_t>(pos_)
                                                          : static_cast<int64_t>(data_.size());
    pos_ = static_cast<std::size_t>(base + offset);
    return static_cast<int64_t>(pos_);
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// The same instant as kModDate, in seconds. The two must change together, because the tables send
// kModDate in conditional headers and expect it back as Last-Modified.
constexpr int64_t kModTime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
constexpr const char* kModDate = "Tue, 14 Nov 2023 22:13:20 GMT";

struct Served {
  ResponseRecorder w;
};

// Runs one request through serveContent and returns the recorder. The defaults give a ten-byte
// body whose digits equal their offsets, so an expected range can be read straight off the body.
ResponseRecorder serve(std::string method, std::vector<std::pair<std::string, std::string>> hdrs,
                       std::string name = "clip.bin", std::string data = "0123456789") {
  ResponseRecorder w;
  // Must be set before the call, since serveContent takes the ETag from w. The quotes are part of
  // the value, and the conditional headers in the table carry them as well.
  w.header().Set("ETag", "\"v1\"");
  auto r = MakeRequest(method, "/stream/x");
  for (auto& [k, v] : hdrs) r.headers.Set(k, v);
  MemStream s(std::move(data));
  // Only modTimeUnix is given. localFd stays -1, so the bytes come through the stream, and
  // vouchedType stays empty.
  serveContent(w, r, name, s, ContentInfo{kModTime});
  return w;
}

// Each row is a separate request against the same ten bytes. The rows also fix which validator
// counts: a weak tag satisfies If-None-Match but not If-Range, and If-None-Match that differs
// gives 200 even though If-Modified-Since alone would give 304.
TEST(ServeContent, RangeAndConditionalMatrix) {
  struct Case {
    const char* label;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string contentRange;   // "" : header absent
    std::string contentLength;  // "" : header absent
  };
  const Case cases[] = {
      {"plain", "GET", {}, 200, "0123456789", "", "10"},
      {"single", "GET", {{"Range", "bytes=0-1"}}, 206, "01", "bytes 0-1/10", "2"},
      {"suffix", "GET", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10", "3"},
      {"suffix longer than file",
       "GET",
       {{"Range", "bytes=-30"}},
       206,
       "0123456789",
       "bytes 0-9/10",
       "10"},
      {"open-ended", "GET", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10", "3"},
      {"end past size", "GET", {{"Range", "bytes=8-20"}}, 206, "89", "bytes 8-9/10", "2"},
      {"unsatisfiable",
       "GET",
       {{"Range", "bytes=20-"}},
       416,
       "invalid range: failed to overlap\n",
       "bytes */10",
       ""},
      {"empty suffix",
       "GET",
       {{"Range", "bytes=-0"}},
       416,
       "invalid range: failed to overlap\n",
       "bytes */10",
       ""},
      {"malformed: start after end", "GET", {{"Range", "bytes=5-2"}}, 416, "invalid range\n", "", ""},
      {"malformed: unit", "GET", {{"Range", "items=0-1"}}, 416, "invalid range\n", "", ""},
      {"malformed: digits", "GET", {{"Range", "bytes=a-b"}}, 416, "invalid range\n", "", ""},
      {"malformed: empty set", "GET", {{"Range", "bytes=,"}}, 416, "invalid range\n", "", ""},
      {"overlapping ranges larger than the file",
       "GET",
       {{"Range", "bytes=0-9,0-9"}},
       200,
       "0123456789",
       "",
       "10"},
      {"If-Range etag matches",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}},
       206,
       "01",
       "bytes 0-1/10",
       "2"},
      {"If-Range etag differs",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"v0\""}},
       200,
       "0123456789",
       "",
       "10"},
      {"If-Range weak etag never matches",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "W/\"v1\""}},
       200,
       "0123456789",
       "",
       "10"},
      {"If-Range date matches",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", kModDate}},
       206,
       "01",
       "bytes 0-1/10",
       "2"},
      {"If-Range date differs",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 13 Nov 2023 22:13:20 GMT"}},
       200,
       "0123456789",
       "",
       "10"},
      {"If-None-Match matches", "GET", {{"If-None-Match", "\"a\", \"v1\""}}, 304, "", "", ""},
      {"If-None-Match weak matches", "GET", {{"If-None-Match", "W/\"v1\""}}, 304, "", "", ""},
      {"If-None-Match star", "GET", {{"If-None-Match", "*"}}, 304, "", "", ""},
      {"If-None-Match differs", "GET", {{"If-None-Match", "\"v2\""}}, 200, "0123456789", "", "10"},
      {"If-None-Match wins over If-Modified-Since",
       "GET",
       {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", kModDate}},
       200,
       "0123456789",
       "",
       "10"},
      {"If-Match differs", "GET", {{"If-Match", "\"v2\""}}, 412, "", "", ""},
      {"If-Match matches",
       "GET",
       {{"If-Match", "\"v1\""}, {"Range", "bytes=9-"}},
       206,
       "9",
       "bytes 9-9/10",
       "1"},
      {"If-Match star", "GET", {{"If-Match", "*"}}, 200, "0123456789", "", "10"},
      {"If-Modified-Since not modified", "GET", {{"If-Modified-Since", kModDate}}, 304, "", "", ""},
      {"If-Modified-Since modified",
       "GET",
       {{"If-Modified-Since", "Mon, 13 Nov 2023 22:13:20 GMT"}},
       200,
       "0123456789",
       "",
       "10"},
      {"If-Unmodified-Since before",
       "GET",
       {{"If-Unmodified-Since", "Mon, 13 Nov 2023 22:13:20 GMT"}},
       412,
       "",
       "",
       ""},
      {"HEAD", "HEAD", {}, 200, "", "", "10"},
      {"HEAD range", "HEAD", {{"Range", "bytes=0-1"}}, 206, "", "bytes 0-1/10", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto w = serve(c.method, c.headers);
    EXPECT_EQ(w.code(), c.status);
    // For HEAD the body is empty while Content-Length still gives the size GET would send: 10 for
    // the whole content, 2 for bytes 0-1.
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.sent().Get("Content-Range"), c.contentRange);
    EXPECT_EQ(w.sent().Get("Content-Length"), c.contentLength);
    // Expected for every row, the 304, 412 and 416 answers included.
    EXPECT_EQ(w.sent().Get("X-Content-Type-Options"), "nosniff");
    // A 304 tells the client to keep using its stored copy. The ETag identifies that copy, and the
    // headers describing a body are expected to be gone.
    if (c.status == 304) {
      EXPECT_EQ(w.sent().Get("ETag"), "\"v1\"");
      EXPECT_FALSE(w.sent().Has("Content-Type"));
      EXPECT_FALSE(w.sent().Has("Last-Modified"));
    }
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(w.sent().Get("Accept-Ranges"), "bytes");
      EXPECT_EQ(w.sent().Get("Last-Modified"), kModDate);
    }
  }
}

TEST(ServeContent, MultipleRangesAreMultipart) {
  // The space after the comma must be tolerated. The ranges add up to 4 bytes, less than the 10 of
  // the content, so they are not replaced by a whole answer.
  auto w = serve("GET", {{"Range", "bytes=0-1, 5-6"}});
  ASSERT_EQ(w.code(), 206);
  const std::string type = w.sent().Get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The server picks the boundary, so the test reads it from the header and builds the expected
  // body around it.
  const std::string b = type.substr(prefix.size());
  // The first delimiter has no line break before it, each later one follows a CRLF that ends the
  // previous part, and the last has "--" appended.
  const std::string want = "--" + b +
                           "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: "
                           "text/plain; charset=utf-8\r\n\r\n01\r\n--" +
                           b +
                           "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: "
                           "text/plain; charset=utf-8\r\n\r\n56\r\n--" +
                           b + "--\r\n";
  EXPECT_EQ(w.body(), want);
  // The length counts the delimiters and part headers too, not just the 4 content bytes.
  EXPECT_EQ(w.sent().Get("Content-Length"), std::to_string(want.size()));
}

TEST(ServeContent, TooManyRangesGetTheWholeContent) {
  // One-byte ranges add up to far less than the file, yet each costs a part
  // and a read: past the limit the whole content is answered instead.
  const std::string data(20 * 1024, 'x');
  struct Case {
    std::size_t ranges;
    int status;
  };
  // 100 and 101 sit on either side of the limit. Even with 1500 ranges the last starts at 14990,
  // inside the 20480 bytes, and the sum is only 1500 bytes, so the count alone causes the 200.
  for (const Case& c : {Case{2, 206}, Case{100, 206}, Case{101, 200}, Case{1500, 200}}) {
    SCOPED_TRACE(c.ranges);
    std::string header = "bytes=";
    for (std::size_t i = 0; i < c.ranges; ++i) {
      if (i > 0) header += ",";
      // Range i is the single byte at i * 10, so i = 3 gives "30-30". The gaps keep the ranges
      // from touching or overlapping.
      header += std::to_string(i * 10) + "-" + std::to_string(i * 10);
    }
    auto w = serve("GET", {{"Range", header}}, "clip.bin", data);
    ASSERT_EQ(w.code(), c.status);
    const std::string& body = w.body();
    if (c.status == 200) {
      EXPECT_EQ(body, data);
      EXPECT_EQ(w.sent().Get("Content-Length"), std::to_string(data.size()));
      EXPECT_FALSE(w.sent().Has("Content-Range"));
      continue;
    }
    std::size_t parts = 0;
    // Each part has one Content-Range line and the content is all 'x', so the number of matches in
    // the body equals the number of parts.
    for (auto p = body.find("Content-Range: "); p != std::string::npos;
         p = body.find("Content-Range: ", p + 1)) {
      ++parts;
    }
    EXPECT_EQ(parts, c.ranges);
  }
}

// Shows the order in which a type is chosen: a preset header, then the name's extension, then the
// first bytes. Whatever the source, a runnable type ends as application/octet-stream, as the last
// row shows with a preset text/html on an .mp3 name.
TEST(ServeContent, ContentTypes) {
  struct Case {
    const char* name;
    std::string data;
    const char* preset;  // Content-Type set before the call, or null
    const char* want;
  };
  // The four-byte row passes its length explicitly, because a string built from the bare literal
  // would stop at the leading NUL and be empty.
  const Case cases[] = {
      {"song.flac", "fLaC....", "audio/flac", "audio/flac"},
      {"film.mkv.mkv", "\x1a\x45\xdf\xa3....", nullptr, "video/x-matroska"},
      {"cover.jpg", "\xff\xd8\xff....", nullptr, "image/jpeg"},
      {"noext", "just words here", nullptr, "text/plain; charset=utf-8"},
      {"noext", std::string("\x00\x01\x02\x03", 4), nullptr, "application/octet-stream"},
      // Types a browser would run on our origin are never served as such.
      {"page.html", "<p>hi</p>", nullptr, "application/octet-stream"},
      {"pic.svg", "<svg></svg>", nullptr, "application/octet-stream"},
      {"noext", "  <!DOCTYPE html><script>x</script>", nullptr, "application/octet-stream"},
      {"noext", "<?xml version=\"1.0\"?><a/>", nullptr, "application/octet-stream"},
      {"app.js", "alert(1)", nullptr, "application/octet-stream"},
      {"x.mp3", "ID3", "text/html", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder w;
    if (c.preset) w.header().Set("Content-Type", c.preset);
    auto r = MakeRequest("GET", "/stream/x");
    MemStream s(c.data);
    // Without a ContentInfo nothing is vouched for, so the replacement of runnable types applies.
    serveContent(w, r, c.name, s);
    EXPECT_EQ(w.sent().Get("Content-Type"), c.want);
    EXPECT_EQ(w.body(), c.data);  // sniffing does not eat the head
  }
}

// A type the caller vouches for is sent as it is, runnable or not, and
// wins over the name's type and a preset header; ranges still apply.
TEST(ServeContent, VouchedTypeIsSentAsItIs) {
  ResponseRecorder w;
  // A preset that would itself be replaced, so the expected type can only come from vouchedType.
  w.header().Set("Content-Type", "text/html");
  auto r = MakeRequest("GET", "/plugins/x/entry.js");
  r.headers.Set("Range", "bytes=0-4");
  MemStream s("alert(1)");
  ContentInfo info;
  info.vouchedType = "text/javascript";
  serveContent(w, r, "entry.js", s, info);
  EXPECT_EQ(w.code(), 206);
  EXPECT_EQ(w.sent().Get("Content-Type"), "text/javascript");
  EXPECT_EQ(w.sent().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.body(), "alert");
}

TEST(ServeContent, NamesAndDisposition) {
  struct NameCase {
    const char* path;
    const char* ext;
    const char* content;
    const char* download;
  };
  // ".mkv" is no browser audio type, so the content name gets the extension again (film.mkv.mkv)
  // while the download name does not. The " .mkv" row shows that the record's extension is trimmed
  // of its space and dot, and that it matches ".MKV" regardless of case, keeping the stored
  // spelling. An empty extension adds no trailing dot.
  const NameCase names[] = {
      {"/m/a/01 Song.flac", "flac", "/m/a/01 Song.flac", "01 Song.flac"},
      {"/m/film.mkv", "mkv", "/m/film.mkv.mkv", "film.mkv"},
      {"/m/film.MKV", " .mkv", "/m/film.MKV.mkv", "film.MKV"},
      {"/m/noext", "", "/m/noext", "noext"},
      {"/m/noext", "mp4", "/m/noext.mp4", "noext.mp4"},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.path);
    core::File f;
    f.path = c.path;
    f.extension = c.ext;
    EXPECT_EQ(streamContentName(f), c.content);
    EXPECT_EQ(downloadFileName(f), c.download);
  }
  struct DispCase {
    const char* name;
    const char* want;
  };
  // A space forces quotes, and inside them a quote or backslash gets a backslash. Control
  // characters take the percent-encoded form, so CR and LF become %0D%0A and cannot end the header
  // line. In the last row \xC3 opens a two-byte sequence that "(" does not continue, so only \xC3
  // is replaced and "(" survives as %28.
  const DispCase disps[] = {
      {"song.mp3", "attachment; filename=song.mp3"},
      {"01 Song.mp3", "attachment; filename=\"01 Song.mp3\""},
      {"a\"b\\c.mp3", "attachment; filename=\"a\\\"b\\\\c.mp3\""},
      {"Sigur Rós.flac", "attachment; filename*=UTF-8''Sigur%20R%C3%B3s.flac"},
      {"evil\r\nSet-Cookie: x", "attachment; filename*=UTF-8''evil%0D%0ASet-Cookie%3A%20x"},
      // Bytes that are not UTF-8 are sent as U+FFFD, so the value is UTF-8.
      {"Caf\xE9.flac", "attachment; filename*=UTF-8''Caf%EF%BF%BD.flac"},
      {"\xC3(x\xFF", "attachment; filename*=UTF-8''%EF%BF%BD%28x%EF%BF%BD"},
  };
  for (const auto& c : disps) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(contentDisposition("attachment", c.name), c.want);
  }
}

// Sends request to addr ("127.0.0.1:port") and reads until the server closes.
std::string rawExchange(const std::string& addr, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Only the port is taken from addr; the host is always 127.0.0.1.
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string out;
  char buf[65536];
  // Ends on a close (0) or an error (negative). The requests send "Connection: close", since on a
  // connection kept open this loop would go on waiting.
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A large body and a multipart answer over a real connection.
TEST(ServeContent, FileBodiesOverTheWire) {
  testing::TempDir tmp;
  const std::string path = (tmp.path() / "big.bin").string();
  std::string data;
  // 3 << 20 is 3145728 bytes. Stepping by 7 through 26 letters makes neighbours differ, so a body
  // shifted by one byte fails: offsets 3 to 5 hold "vcj".
  for (int i = 0; i < (3 << 20); ++i) data.push_back(static_cast<char>('a' + (i * 7) % 26));
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the server opens it.
  std::ofstream(path, std::ios::binary) << data;
  auto local = storage::NewLocal(nullptr);
  // Captures local and path by reference. Both are declared before srv and therefore outlive it.
  Handler h = [&](ResponseWriter& w, Request& r) {
    auto stream = local->Open(r.ctx, path);
    // A failure here returns from the handler only; the test body goes on and fails on the answer
    // it reads.
    ASSERT_TRUE(stream);
    serveContent(w, r, "big.bin", **stream);
  };
  // Port 0 lets the system pick a free port, so the real address has to be asked from Addr()
  // afterwards.
  auto srv = HTTPServer::Listen(HTTPServerOptions{.addr = "127.0.0.1:0"}, h);
  ASSERT_TRUE(srv) << srv.error().message();
  const std::string addr = (*srv)->Addr();

  auto whole =
      rawExchange(addr, "GET /big.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  auto split = whole.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  EXPECT_NE(whole.find("Content-Length: 3145728\r\n"), std::string::npos);
  // The offset of 4 skips the blank line's "\r\n\r\n". Comparing inside EXPECT_TRUE keeps a
  // failure from printing both 3 MiB strings.
  EXPECT_TRUE(whole.substr(split + 4) == data);

  // Mixes a plain range with a suffix: "-2" resolves to 3145728 - 2 = 3145726 up to the last byte,
  // 3145727.
  auto part = rawExchange(addr,
                          "GET /big.bin HTTP/1.1\r\nHost: localhost\r\nRange: bytes=3-5,-2\r\n"
                          "Connection: close\r\n\r\n");
  EXPECT_TRUE(part.starts_with("HTTP/1.1 206 ")) << part.substr(0, 100);
  // The trailing "\r\n--" is the start of the next delimiter, so the match also proves that the
  // part ends after its three bytes.
  EXPECT_NE(
      part.find(
          "Content-Range: bytes 3-5/3145728\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
          data.substr(3, 3) + "\r\n--"),
      std::string::npos);
  EXPECT_NE(part.find("Content-Range: bytes 3145726-3145727/3145728\r\nContent-Type: text/plain; "
                      "charset=utf-8\r\n\r\n" +
                      data.substr(3145726) + "\r\n--"),
            std::string::npos);
  // Shutdown returns an error value, and false means there was none.
  EXPECT_FALSE((*srv)->Shutdown(std::chrono::seconds(2)));
}

}  // namespace
}  // namespace orvane::server
