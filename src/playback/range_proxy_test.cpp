/*
 * Checks that TranscodeInput::redact replaces a proxied input's full URL and its bare path with
 * "<source>", and leaves unrelated text and local paths as they are.
 */
#include "playback/range_proxy.h"

#include <gtest/gtest.h>

namespace orvane::playback {
namespace {

TEST(TranscodeInputTest, RedactsTheProxyAddressAndPath) {
  const TranscodeInput proxy{.input = "http://127.0.0.1:4711/media/abc123", .proxied = true};
  // The second line names the path without the host, so replacing the whole URL alone would miss
  // it.
  EXPECT_EQ(proxy.redact("http://127.0.0.1:4711/media/abc123: Server returned 404 Not Found\n"
                         "[http @ 0x1] request: GET /media/abc123 HTTP/1.1"),
            "<source>: Server returned 404 Not Found\n[http @ 0x1] request: GET <source> HTTP/1.1");
  EXPECT_EQ(proxy.redact("nothing to hide"), "nothing to hide");
  // A local path is the user's own file name and stays.
  const TranscodeInput local{.input = "/media/films/a.mkv"};
  EXPECT_EQ(local.redact("/media/films/a.mkv: Invalid data"), "/media/films/a.mkv: Invalid data");
}

}  // namespace
}  // namespace orvane::playback
