// Tests of the chiptune header readers over headers built here.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mode/music/chiptune_headers.h"
#include "mode/music/chiptune_test_util.h"
#include "mode/music/tags_test_util.h"

namespace orvane::mode::music {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace chiptune_headers {

using testutil::chunk;
using testutil::gbs;
using testutil::gzip;
using testutil::le32;
using testutil::MemStream;
using testutil::nsf;
using testutil::spc;
using testutil::utf16;
using testutil::vgm;
using Names = std::vector<std::string>;

// Byte 8 is where parseNSFe looks for the count, so the body must be at least 9 bytes long.
std::string infoChunk(uint8_t total) {
  std::string body(10, '\0');
  body[8] = static_cast<char>(total);
  return chunk("INFO", body);
}
std::string nul(std::initializer_list<std::string_view> parts) {
  std::string out;
  // Ends every part with a NUL, the last included. The character '\0' is appended because a "\0"
  // literal would count as an empty string and add nothing.
  for (auto p : parts) out += std::string(p) + '\0';
  return out;
}

// The values fill ChiptuneInfo by position, so this order must follow the order of its fields.
ChiptuneInfo info(int songs, Names names, std::string title, std::string artist,
                  std::string system) {
  return ChiptuneInfo{songs, std::move(names), std::move(title), std::move(artist),
                      std::move(system)};
}

TEST(ParseChiptune, Formats) {
  std::vector<std::string> many;
  std::string manyBody;
  // 600 names exceed kMaxChiptuneSongs, so the case expects both the count and the list to stop at
  // 512.
  for (int i = 0; i < 600; ++i) manyBody += "Song " + std::to_string(i) + '\0';
  Names first512;
  for (int i = 0; i < 512; ++i) first512.push_back("Song " + std::to_string(i));

  std::string vgzTooShort = gzip(vgm({u"Track"}));
  // The gzip trailer is 8 bytes, so cutting 6 leaves the compressed data whole and only the
  // closing check incomplete. The case still expects the defaults, as a gzip error discards the
  // decoded text.
  vgzTooShort.resize(vgzTooShort.size() - 6);  // checksum and length cut off

  // The short cases sit one byte under each reader's minimum: 127 for NSF, 111 for GBS and 255 for
  // SPC. The two cases with both INFO and tlbl differ only in chunk order, which decides whether 3
  // or 2 songs are reported. The chunk past the end claims 1000 bytes but holds 2, and the title
  // read before it must survive. An unknown or upper-case extension also leaves the system empty,
  // since no reader runs.
  struct Case {
    std::string name, ext, data;
    ChiptuneInfo want;
  } cases[] = {
      {"nsf", "nsf", nsf(12, "Mega Game", "Composer \xe9One"),
       info(12, {}, "Mega Game", "Composer One", "NES")},
      {"nsf zero songs, unknown title", "nsf", nsf(0, "<?>", "?"), info(1, {}, "", "", "NES")},
      {"nsf of 127 bytes", "nsf", nsf(3, "T", "A", 127), info(1, {}, "", "", "NES")},
      {"nsf wrong magic", "nsf", "NESX" + std::string(200, 'a'), info(1, {}, "", "", "NES")},
      {"nsfe", "nsfe",
       "NSFE" + infoChunk(5) + chunk("auth", nul({"Game", "Artist", "(c)", "Ripper"})) +
           chunk("tlbl", nul({"One", "", "Three"}) + std::string(1, '\0')) + chunk("NEND", ""),
       info(5, {"One", "", "Three"}, "Game", "Artist", "NES")},
      {"nsfe tlbl raises the count", "nsfe",
       "NSFE" + infoChunk(2) + chunk("tlbl", nul({"a", "b", "c"})),
       info(3, {"a", "b", "c"}, "", "", "NES")},
      {"nsfe INFO after tlbl sets the count", "nsfe",
       "NSFE" + chunk("tlbl", nul({"a", "b", "c"})) + infoChunk(2),
       info(2, {"a", "b", "c"}, "", "", "NES")},
      {"nsfe 600 names", "nsfe", "NSFE" + chunk("tlbl", manyBody),
       info(512, first512, "", "", "NES")},
      {"nsfe chunk past the end", "nsfe",
       "NSFE" + chunk("auth", nul({"Game"})) + le32(1000) + "tlbl" + nul({"x"}),
       info(1, {}, "Game", "", "NES")},
      {"nsfe chunks after NEND ignored", "nsfe",
       "NSFE" + chunk("NEND", "") + chunk("auth", nul({"Game"})), info(1, {}, "", "", "NES")},
      {"gbs", "gbs", gbs(20, "Pocket Game", "Chip Writer"),
       info(20, {}, "Pocket Game", "Chip Writer", "Game Boy")},
      {"gbs short", "gbs", gbs(20, "T", "A").substr(0, 111), info(1, {}, "", "", "Game Boy")},
      {"vgm", "vgm",
       vgm({u"Stage 1", u"\u30b9\u30c6\u30fc\u30b8", u"Game", u"\u30b2", u"Console", u"\u6a5f",
            u"Author", u"\u4f5c", u"2001", u"Ripper", u"Notes"}),
       info(1, {"Stage 1"}, "Game", "Author", "VGM")},
      {"vgm surrogates", "vgm",
       vgm({u"", u"", std::u16string(u"G\U0001F3B5") + u" ", u"", u"", u"",
            std::u16string(1, char16_t(0xD800)) + u"x"}),
       info(1, {}, "G\U0001F3B5", "\ufffdx", "VGM")},
      {"vgm without GD3", "vgm", vgm({u"T"}, 0), info(1, {}, "", "", "VGM")},
      {"vgm GD3 past the data", "vgm", vgm({u"T"}, 4000), info(1, {}, "", "", "VGM")},
      {"vgz", "vgz", gzip(vgm({u"T", u"", u"Game", u"", u"", u"", u"Author"})),
       info(1, {"T"}, "Game", "Author", "VGM")},
      {"vgz not gzip", "vgz", vgm({u"T"}), info(1, {}, "", "", "VGM")},
      {"vgz truncated", "vgz", vgzTooShort, info(1, {}, "", "", "VGM")},
      {"spc", "spc", spc("Title Theme", "Super Game", "Composer"),
       info(1, {"Title Theme"}, "Super Game", "Composer", "SNES")},
      {"spc without song title", "spc", spc("", "Super Game", "Composer"),
       info(1, {}, "Super Game", "Composer", "SNES")},
      {"spc short", "spc", spc("a", "b", "c").substr(0, 255), info(1, {}, "", "", "SNES")},
      {"mod", "mod", std::string(2000, 'M'), info(1, {}, "", "", "")},
      {"upper-case extension", "NSF", nsf(12, "Mega Game", "A"), info(1, {}, "", "", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemStream s(c.data);
    // Goes through parseChiptune, not the raw form, so the song limit is part of what is compared.
    EXPECT_EQ(parseChiptune(c.ext, s), c.want);
  }
}

TEST(ParseChiptune, ReadErrors) {
  // The stream fails before its first byte, the one situation in which err is set. No reader has
  // run then, so the system is empty and not "NES".
  MemStream broken("NESM", 0);
  ChiptuneRead raw = parseChiptuneRaw("nsf", broken);
  EXPECT_TRUE(raw.err);
  EXPECT_EQ(raw.info, ChiptuneInfo{});
  // After some bytes, a read error only ends the data.
  MemStream late(nsf(7, "Game", "A") + std::string(100, '\0'), 128);
  // The 128 bytes delivered before the failure are exactly the minimum of an NSF header, so its
  // fields can still be read.
  raw = parseChiptuneRaw("nsf", late);
  EXPECT_FALSE(raw.err);
  EXPECT_EQ(raw.info.songCount, 7);
  EXPECT_EQ(raw.info.title, "Game");
}

TEST(ParseChiptune, ReadsAtMostOneMebibyte) {
  // 5000 bytes over the limit, so both readCapped and gunzip have to stop early, and neither may
  // report that as an error.
  const std::string big(kChiptuneReadLimit + 5000, 'x');
  MemStream s(big);
  EXPECT_EQ(readCapped(s, kChiptuneReadLimit).bytes.size(), kChiptuneReadLimit);
  const CappedRead plain = gunzip(gzip(big));
  EXPECT_FALSE(plain.err);
  EXPECT_EQ(plain.bytes.size(), kChiptuneReadLimit);
}

TEST(ChiptuneText, Helpers) {
  // The length is given because a literal passed alone would end at its first NUL. "  Name\0junk"
  // has 11 characters.
  EXPECT_EQ(fixedString(std::string("  Name\0junk", 11)), "Name");
  // Both bytes of the accented letter are dropped, and "<?>" is cleared only when it is the whole
  // text.
  EXPECT_EQ(fixedString("Caf\xc3\xa9 <?>"), "Caf <?>");
  EXPECT_EQ(fixedString(" <?> "), "");
  EXPECT_EQ(splitNUL(std::string("a\0\0b\0\0", 6)), (Names{"a", "", "b"}));
  EXPECT_EQ(splitNUL("no nul"), (Names{"no nul"}));
  // The placeholder rule belongs to fixedString, so splitNUL keeps "<?>" as it is.
  EXPECT_EQ(splitNUL(std::string("<?>\0", 4)), (Names{"<?>"}));
  EXPECT_EQ(splitUTF16NUL(utf16(u"ab") + utf16(u"") + "c"), (Names{"ab", ""}));  // odd byte dropped
  EXPECT_EQ(splitUTF16NUL(std::string("x\0y\0", 4)), (Names{"xy"}));
  EXPECT_EQ(decodeUTF16({0xD83C, 0xDFB5}), "\U0001F3B5");
  // Covers both unpaired kinds: a low surrogate with no high one before it, and a high one with
  // nothing after it.
  EXPECT_EQ(decodeUTF16({0xDC00, 0x41, 0xD800}), "\ufffdA\ufffd");
  EXPECT_EQ(decodeUTF16({0x20, 0x41, 0x20}), "A");
}

}  // namespace chiptune_headers
}  // namespace
}  // namespace orvane::mode::music
