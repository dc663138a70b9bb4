// Byte-range and conditional answers: the first line is the method, the
// lines up to the first empty one are request headers "Name: value" (Range,
// If-Range, If-Match, If-None-Match, If-Modified-Since, ...), and the rest
// is the content served. The answer carries an ETag and a modification time
// so that every precondition has something to compare with.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "fuzz/fuzz_input.h"
#include "server/http/serve_bytes.h"
#include "server/testing/recorder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  std::string_view input = fuzz::AsText(data, size);
  const auto blank = input.find("\n\n");
  const std::string_view head = input.substr(0, blank);
  const std::string_view content = blank == std::string_view::npos ? "" : input.substr(blank + 2);

  const auto lines = fuzz::Lines(head);
  server::http::Request r =
      server::testing::MakeRequest(lines.empty() ? "GET" : std::string(lines[0]), "/stream/x");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.Add(base::TrimSpace(lines[i].substr(0, colon)),
                  std::string(base::TrimSpace(lines[i].substr(colon + 1))));
  }

  server::testing::ResponseRecorder w;
  w.header().Set("ETag", "\"v1\"");
  fuzz::MemoryStream stream(content);
  server::http::serveContent(w, r, "clip.bin", stream,
                             server::http::ContentInfo{.modTimeUnix = 1700000000});
  // A 206 answer of one range never holds more than the content.
  if (w.code() == 206 && r.method != "HEAD" && w.body().size() > content.size() &&
      w.sent().Get("Content-Type").find("multipart/") == std::string::npos) {
    std::fprintf(stderr, "http_range_fuzz: one range larger than the content\n");
    std::abort();
  }
  return 0;
}
