/*
 * Checks the JSON reply helpers through a recorder that stands in for the connection, and the
 * path, address and session helpers by calling them directly. The two string helpers are driven by
 * tables of input and wanted output, with the input as the trace label so that a failure names its
 * row.
 */
#include "server/http/reply.h"

#include <gtest/gtest.h>

#include "server/http/middleware.h"
#include "server/testing/recorder.h"

namespace orvane::server {

using http::baseName;
using http::isRemoteDevice;
using http::remoteAddrHost;
using http::WithConsole;
using http::WithSession;
using http::writeErr;
using http::writeJSON;

namespace {

using testing::ResponseRecorder;

TEST(WriteJSON, EscapesHTMLCharactersAndEndsWithANewline) {
  ResponseRecorder w;
  base::JsonObject v;
  v["a"] = "<b>&</b>";
  writeJSON(w, 201, v);
  EXPECT_EQ(w.code(), 201);
  EXPECT_EQ(w.sent().Get("Content-Type"), "application/json");
  // The escapes keep the JSON value the same while no raw <, > or & reaches the output.
  EXPECT_EQ(w.body(), "{\"a\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"}\n");
}

TEST(WriteErr, WritesTheMessageAsTheErrorMember) {
  ResponseRecorder w;
  writeErr(w, 404, base::Error::New("library not found: x"));
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body(), "{\"error\":\"library not found: x\"}\n");
}

TEST(BaseName, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Just one trailing slash is dropped: "dir//" becomes "dir/", and nothing follows its last
  // slash, hence "".
  const Case cases[] = {
      {"/music/album/track.flac", "track.flac"},
      {"/music/album/", "album"},
      {"C:\\Media\\film.mkv", "film.mkv"},
      {"smb://host/share/dir//", ""},
      {"plain", "plain"},
      {"", ""},
      {"/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(baseName(c.in), c.want);
  }
}

TEST(RemoteAddrHost, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  // In "[::1]:8770" the cut at the last colon leaves "[::1]", then the brackets go. In ":8770" the
  // colon is the first character, so nothing is cut.
  const Case cases[] = {
      {"192.168.1.5:51234", "192.168.1.5"},
      {"[::1]:8770", "::1"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0"},
      {"10.0.0.1", "10.0.0.1"},
      {":8770", ":8770"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(remoteAddrHost(c.in), c.want);
  }
}

TEST(IsRemoteDevice, OnlyDeviceAndAccountSessionsCount) {
  auto r = testing::MakeRequest("GET", "/api/settings");
  EXPECT_FALSE(isRemoteDevice(r));  // unidentified
  r.ctx = WithConsole(base::Context::Background());
  EXPECT_FALSE(isRemoteDevice(r));
  // Either kind of session counts, whether it carries a userId or an accountId; the console
  // context above carries none.
  r.ctx = WithSession(base::Context::Background(),
                      auth::Session{.id = "device-session", .userId = "owner"});
  EXPECT_TRUE(isRemoteDevice(r));
  r.ctx = WithSession(base::Context::Background(),
                      auth::Session{.id = "account-0123456789ab", .accountId = "acct"});
  EXPECT_TRUE(isRemoteDevice(r));
}

}  // namespace
}  // namespace orvane::server
