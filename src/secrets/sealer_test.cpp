/*
 * Exercises the sealer through its public interface, with keys made of one repeated character. The
 * first test seals and reopens values of several shapes. The second alters a sealed text, or opens
 * it under another key, and expects the matching sentinel error. The last tries keys of the wrong
 * length.
 */
#include "secrets/sealer.h"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"

namespace orvane::secrets {
namespace {

// A different fill gives a different key. If the sealer cannot be made, the failure is recorded
// and null is returned.
std::unique_ptr<Sealer> sealerOf(char fill) {
  auto s = NewAESGCMSealer(std::string(32, fill));
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

TEST(SealerTest, RoundTripsAndNeverRepeatsASeal) {
  auto sealer = sealerOf('a');
  // The explicit length 8 keeps the bytes after the NUL, which a plain literal would lose.
  for (std::string secret : {std::string("tmdb-0123456789abcdef"), std::string(),
                             std::string("with\0nul", 8), std::string(5000, 'x')}) {
    SCOPED_TRACE(secret.size());
    auto one = sealer->Seal(secret);
    auto two = sealer->Seal(secret);
    ASSERT_TRUE(one && two);
    EXPECT_TRUE(sealer->IsSealed(*one));
    EXPECT_TRUE(one->starts_with("sealed1:"));
    EXPECT_NE(*one, *two);  // a fresh nonce per value
    // Searching for an empty string would match at position 0, so the empty secret looks for two
    // control bytes that base64 cannot contain.
    EXPECT_EQ(one->find(secret.empty() ? "\x01\x02" : secret), std::string::npos);
    auto opened = sealer->Open(*one);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, secret);
  }
  EXPECT_FALSE(sealer->IsSealed("plain-api-key"));
  EXPECT_FALSE(sealer->IsSealed("sealed1"));
}

TEST(SealerTest, RefusesWhatItDidNotSeal) {
  auto sealer = sealerOf('a');
  auto sealed = sealer->Seal("the owner's token");
  ASSERT_TRUE(sealed);
  const std::string body = sealed->substr(kSealedPrefix.size());
  auto raw = base::DecodeBase64Strict(body);
  ASSERT_TRUE(raw);
  auto reencoded = [](std::string bytes) {
    return std::string(kSealedPrefix) + base::EncodeBase64(bytes);
  };
  // The 17-byte secret gives 12 + 17 + 16 = 45 raw bytes: index 14 is the third ciphertext byte,
  // and the last byte belongs to the tag.
  std::string flippedNonce = *raw;
  flippedNonce[0] ^= 0x01;
  std::string flippedCipher = *raw;
  flippedCipher[14] ^= 0x01;
  std::string flippedTag = *raw;
  flippedTag.back() ^= 0x01;

  struct Case {
    const char* name;
    const Sealer* sealer;
    std::string text;
    const base::Error* want;
  };
  auto other = sealerOf('b');
  // Cutting four characters leaves valid base64 of 42 bytes, which passes the length check and
  // fails on the tag. 27 bytes is one short of nonce plus tag, so that case fails before
  // decryption.
  const Case cases[] = {
      {"wrong key", other.get(), *sealed, &kErrCannotOpen},
      {"flipped nonce byte", sealer.get(), reencoded(flippedNonce), &kErrCannotOpen},
      {"flipped ciphertext byte", sealer.get(), reencoded(flippedCipher), &kErrCannotOpen},
      {"flipped tag byte", sealer.get(), reencoded(flippedTag), &kErrCannotOpen},
      {"truncated text", sealer.get(), sealed->substr(0, sealed->size() - 4), &kErrCannotOpen},
      {"truncated bytes", sealer.get(), reencoded(raw->substr(0, raw->size() - 1)),
       &kErrCannotOpen},
      {"shorter than nonce and tag", sealer.get(), reencoded(raw->substr(0, 27)), &kErrCannotOpen},
      {"not base64", sealer.get(), "sealed1:!!!!", &kErrCannotOpen},
      {"prefix only", sealer.get(), "sealed1:", &kErrCannotOpen},
      {"plain value", sealer.get(), "plain-api-key", &kErrNotSealed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = c.sealer->Open(c.text);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().Is(*c.want)) << opened.error().message();
  }
}

TEST(SealerTest, KeyMustBe32Bytes) {
  EXPECT_FALSE(NewAESGCMSealer(std::string(31, 'k')));
  EXPECT_FALSE(NewAESGCMSealer(std::string(33, 'k')));
  EXPECT_FALSE(NewAESGCMSealer(""));
}

}  // namespace
}  // namespace orvane::secrets
