// Router patterns and request paths: the lines up to the first empty one
// are patterns to register ("GET /items/{id}", "/files/{path...}", ...),
// each line after it a request "METHOD target" to route.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "server/http/http.h"
#include "server/testing/recorder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  std::string_view input = fuzz::AsText(data, size);
  const auto blank = input.find("\n\n");
  const std::string_view patterns = input.substr(0, blank);
  const std::string_view requests = blank == std::string_view::npos ? "" : input.substr(blank + 2);

  server::http::Router router;
  for (std::string_view pattern : fuzz::Lines(patterns)) {
    // Invalid and duplicate patterns are refused with an error; that is all.
    (void)router.Handle(pattern, [](server::http::ResponseWriter& w, server::http::Request& r) {
      for (const auto& [name, value] : r.pathValues) (void)w.Write(name + "=" + value + "\n");
    });
  }
  (void)router.Patterns();

  for (std::string_view line : fuzz::Lines(requests)) {
    const auto space = line.find(' ');
    const std::string_view method = space == std::string_view::npos ? "GET" : line.substr(0, space);
    const std::string_view target = space == std::string_view::npos ? line : line.substr(space + 1);
    server::http::Request r = server::testing::MakeRequest(method, target);
    (void)router.Find(r);
    server::testing::ResponseRecorder w;
    router.Serve(w, r);
  }
  return 0;
}
