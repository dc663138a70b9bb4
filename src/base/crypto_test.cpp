/*
 * Pins digests, HMAC, scrypt and AES-GCM to published vectors, then covers what vectors cannot
 * show: refusals, input in pieces and the shape of random identifiers. Vectors are written as hex;
 * fromHex makes raw bytes of them for the AES-GCM calls, and hexOf or HexLower turns results back
 * into text to compare. The refusal tests look at the error's identity, its message prefix or just
 * the failure, not at full message texts.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace orvane::base {
namespace {

TEST(CryptoTest, KnownDigests) {
  EXPECT_EQ(HexLower(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(HexLower(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexLower(Sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231 test case 2.
  EXPECT_EQ(HexLower(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(CryptoTest, StreamedDigestMatchesOneShot) {
  Sha256Hasher h;
  // Where the input is split must not matter: "a" and then "bc" has to hash like "abc".
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(h.Finish(), Sha256("abc"));
}

TEST(CryptoTest, NewIDShape) {
  // A repeated identifier would leave the set smaller than 200. With 128 random bits each, a
  // repeat by chance is too unlikely to make the test flaky.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewID();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

std::string hexOf(const std::string& bytes) {
  return HexLower(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(CryptoTest, ScryptKnownVectors) {
  // RFC 7914, section 12.
  struct Case {
    std::string password, salt;
    // In the order logN, r, p: {4, 1, 1} means N = 16, and {10, 8, 16} means N = 1024 with 16
    // lanes.
    ScryptParams params;
    std::string want;
  };
  const Case cases[] = {
      {"",
       "",
       {4, 1, 1},
       "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
       "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906"},
      {"password",
       "NaCl",
       {10, 8, 16},
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
       "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    // 64 bytes are asked for, which makes the 128 hex digits of each expected value.
    auto got = Scrypt(c.password, c.salt, c.params, 64);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(hexOf(*got), c.want);
  }
}

TEST(CryptoTest, ScryptRefusesWhatItCannotDo) {
  // N = 2^15 with r = 8 needs 32 MiB: over a 1 MiB budget it fails.
  auto tooBig = Scrypt("pin", "salt", ScryptParams{}, 32, 1 << 20);
  ASSERT_FALSE(tooBig);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(tooBig.error().message().rfind("scrypt: ", 0), 0u) << tooBig.error().message();
  // 0 and 63 lie just outside the accepted range of 1 to 62, so these two are refused before
  // OpenSSL is called.
  EXPECT_FALSE(Scrypt("pin", "salt", ScryptParams{0, 8, 1}, 32));
  EXPECT_FALSE(Scrypt("pin", "salt", ScryptParams{63, 8, 1}, 32));
  // And succeeds again afterwards: no failure is left queued behind.
  EXPECT_TRUE(Scrypt("pin", "salt", ScryptParams{4, 1, 1}, 32));
}

TEST(CryptoTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
  // The explicit length keeps the NUL and the byte after it in the string. A comparison that
  // stopped at the NUL would take the next pair for equal.
  EXPECT_TRUE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

// Reads two digits at a time, so "d931" becomes the bytes 0xd9 and 0x31. It is meant for the
// well-formed literals below: stoi throws on text that does not start with a number, and an odd
// last digit is dropped.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(CryptoTest, AESGCMKnownVectors) {
  // Published AES-256-GCM test vectors (McGrew and Viega, test cases 13 to 15; no additional
  // data).
  struct Case {
    const char* key;
    const char* nonce;
    const char* plain;
    const char* sealed;  // ciphertext and tag
  };
  // 64 hex digits spell the 32 key bytes and 24 spell the 12 nonce bytes. Both strings must
  // outlive cases, which holds bare pointers into them.
  const std::string zeros32(64, '0');
  const std::string zeros12(24, '0');
  const Case cases[] = {
      {zeros32.c_str(), zeros12.c_str(), "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {zeros32.c_str(), zeros12.c_str(), "00000000000000000000000000000000",
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sealed);
    auto sealed = SealAESGCM(fromHex(c.key), fromHex(c.nonce), fromHex(c.plain));
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(hexOf(*sealed), c.sealed);
    // Opens the output that was just compared with the vector, so the two directions are checked
    // against the same bytes.
    auto opened = OpenAESGCM(fromHex(c.key), fromHex(c.nonce), *sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(hexOf(*opened), c.plain);
  }
}

TEST(CryptoTest, AESGCMRefusesWhatItCannotAuthenticate) {
  const std::string key(32, 'k');
  const std::string nonce(12, 'n');
  auto sealed = SealAESGCM(key, nonce, "the owner's api key");
  ASSERT_TRUE(sealed);
  std::string flipped = *sealed;
  // The plaintext has 19 bytes, so sealed has 35: index 3 falls in the ciphertext, and the last
  // byte, index 34, in the tag.
  flipped[3] ^= 0x01;
  std::string badTag = *sealed;
  badTag.back() ^= 0x80;
  struct Case {
    const char* name;
    std::string key, nonce, sealed;
  };
  // The truncated row still holds 34 bytes, read as 18 of ciphertext and 16 of tag, so the tag is
  // taken from one place too early. The 5-byte row is refused before any decryption.
  const Case cases[] = {
      {"wrong key", std::string(32, 'K'), nonce, *sealed},
      {"wrong nonce", key, std::string(12, 'N'), *sealed},
      {"flipped ciphertext byte", key, nonce, flipped},
      {"flipped tag byte", key, nonce, badTag},
      {"truncated", key, nonce, sealed->substr(0, sealed->size() - 1)},
      {"shorter than a tag", key, nonce, sealed->substr(0, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = OpenAESGCM(c.key, c.nonce, c.sealed);
    ASSERT_FALSE(opened);
    // All the rows must give the same sentinel, so a caller cannot tell from the error which part
    // was wrong.
    EXPECT_TRUE(opened.error().Is(kErrAESGCMAuth)) << opened.error().message();
  }
  // Sizes are checked before anything runs.
  EXPECT_FALSE(SealAESGCM(std::string(16, 'k'), nonce, "x"));
  // GCM itself allows other nonce lengths, but these functions take only 12 bytes.
  EXPECT_FALSE(SealAESGCM(key, std::string(16, 'n'), "x"));
  EXPECT_FALSE(OpenAESGCM(std::string(31, 'k'), nonce, *sealed));
}

}  // namespace
}  // namespace orvane::base
