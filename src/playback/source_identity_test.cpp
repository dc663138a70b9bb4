/*
 * Checks the source identity in two ways: by writing out the expected bytes by hand and hashing
 * them, and by changing one input at a time and expecting another digest.
 */
#include "playback/source_identity.h"

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace orvane::playback {
namespace {

core::File sample() {
  core::File f;
  f.id = "file-1";
  f.size = 1234;
  f.contentHash = "abc";
  // The fraction is .12 s, and the zone is moved off UTC so that hashing the local time would show
  // up as a mismatch.
  f.modifiedAt = base::Time::FromUnix(1700000000, 120000000).In(3600);
  return f;
}

TEST(SourceIdentityTest, DigestOfTheVersionParts) {
  const std::string uri = "smb://nas/media/film.mkv";
  core::File f = sample();
  const std::string id = playbackSourceIdentity(uri, f);
  EXPECT_EQ(id, playbackSourceIdentity(uri, f));
  // The modification time in UTC with its fraction trimmed, whatever zone
  // the record carries.
  using namespace std::string_literals;
  // The s suffix keeps the embedded zero bytes, where a plain literal would end at the first. The
  // size starts a new literal because "\01234" would be read as the octal escape \012 followed by
  // "34".
  EXPECT_EQ(id, base::HexLower(base::Sha256(uri + "\0file-1\0"s + "1234\0abc\0"s +
                                            "2023-11-14T22:13:20.12Z\0"s)));
  EXPECT_EQ(id.size(), 64u);

  // A missing time adds nothing to the hash, not even its closing zero byte.
  f.modifiedAt.reset();
  EXPECT_EQ(playbackSourceIdentity(uri, f),
            base::HexLower(base::Sha256(uri + "\0file-1\0"s + "1234\0abc\0"s)));

  struct Case {
    const char* name;
    std::function<void(core::File&)> change;
  };
  const Case cases[] = {
      {"size", [](core::File& x) { x.size = 1235; }},
      {"content hash", [](core::File& x) { x.contentHash = "abd"; }},
      {"modified", [](core::File& x) { x.modifiedAt = base::Time::FromUnix(1700000001); }},
      {"id", [](core::File& x) { x.id = "file-2"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::File changed = sample();
    c.change(changed);
    EXPECT_NE(playbackSourceIdentity(uri, changed), id);
  }
  EXPECT_NE(playbackSourceIdentity("smb://nas/media/other.mkv", sample()), id);
}

}  // namespace
}  // namespace orvane::playback
