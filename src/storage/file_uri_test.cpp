/*
 * Runs tables of inputs through FileURI and LocalPath and compares the whole result, since the
 * URI's exact form is stored data. One table checks how paths are escaped and shaped, two check
 * reading well-formed and malformed URIs, and the last feeds one function's output into the other.
 */
#include "storage/file_uri.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::storage {
namespace {

struct Case {
  std::string in;
  std::string want;
};

// Escaping works on bytes, so the two-byte é becomes "%C3%A9". The leading slash depends on what
// follows the drive colon: "C:/Music/..." gets one, a bare "C:" does not.
TEST(FileURITest, EscapesAndShapesPaths) {
  const Case cases[] = {
      {"/srv/media/\xC3\xA9", "file:///srv/media/%C3%A9"},
      {"C:/Music/A B/01 (Live).flac", "file:///C:/Music/A%20B/01%20%28Live%29.flac"},
      {"//nas/share/Music", "file:////nas/share/Music"},
      {"////nas/share", "file:////nas/share"},
      {"music/a", "file://music/a"},
      {"/a/!'()*%?#", "file:///a/%21%27%28%29%2A%25%3F%23"},
      {"/keep-._~$&+,:;=@/Zz09", "file:///keep-._~$&+,:;=@/Zz09"},
      {"/tab\there\\x", "file:///tab%09here%5Cx"},
      {"C:", "file://C:"},
      {"", "file://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FileURI(c.in), c.want);
  }
}

// Query and fragment are cut off and a user name is dropped, but a port stays part of the UNC
// host.
TEST(LocalPathTest, ReadsFileURIs) {
  const Case cases[] = {
      {"file:///C:/Music/A%20B/01%20%28Live%29.flac", "C:/Music/A B/01 (Live).flac"},
      {"file:////nas/share/Music", "//nas/share/Music"},
      {"file://nas/share/Music", "//nas/share/Music"},
      {"file://nas//share", "//nas/share"},
      {"file://nas:445/x", "//nas:445/x"},
      {"file://user@nas/x", "//nas/x"},
      {"file:///srv/media/%C3%A9", "/srv/media/\xC3\xA9"},
      {"file:///C:/a#b", "C:/a"},
      {"file:///srv/q?x=1#f", "/srv/q"},
      {"file:///C:", "/C:"},
      {"file:///a+b", "/a+b"},
      {"file://", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(LocalPath(c.in), c.want);
  }
}

// Decoding is all or nothing: in "/a%zzb%20" the bad "%zz" also leaves the valid "%20" as it
// stands.
TEST(LocalPathTest, LeavesOtherTextAndMalformedURIsRaw) {
  const Case cases[] = {
      // Not a file URI: unchanged.
      {"File:///x", "File:///x"},
      {"smb://nas/share/x", "smb://nas/share/x"},
      {"/srv/x", "/srv/x"},
      {"file:/x", "file:/x"},
      // Malformed: the text behind "file://", not decoded.
      {"file:///a%zzb%20", "/a%zzb%20"},
      {"file:///a%2", "/a%2"},
      {"file:///a#%g", "/a#%g"},
      {"file://nas:abc/x", "nas:abc/x"},
      {"file://na s/x%20", "na s/x%20"},
      {"file:///a\nb", "/a\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(LocalPath(c.in), c.want);
  }
}

// A literal "%25" must come back intact: it is escaped to "%2525" and decoded once.
TEST(FileURITest, RoundTripsThroughLocalPath) {
  const std::string paths[] = {
      "/srv/media/a b/01 (Live).flac",
      "/a/#?%/\xC3\xA9!",
      "C:/Music/x y.mp3",
      "//nas/share/dir",
      "/",
      "/with%25literal",
  };
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    EXPECT_EQ(LocalPath(FileURI(p)), p);
  }
}

}  // namespace
}  // namespace orvane::storage
