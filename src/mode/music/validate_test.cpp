// Tests of the local FLAC and MP3 header check, over headers built here and
// over generated files.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/context.h"
#include "mode/music/tags_test_util.h"
#include "mode/music/validate.h"
#include "storage/file_uri.h"

namespace orvane::mode::music {
namespace {

using testutil::MemStream;

// --- FLAC ---

std::string flacHeader(uint64_t rate, uint64_t channels, uint64_t bits, uint64_t total,
                       uint8_t blockHeader = 0x80, uint32_t length = 34) {
  // The result is 4 bytes of magic, 1 of block type, 3 of length and a 34-byte body, 42 bytes in
  // all. The length argument changes only the length field: the body keeps its 34 bytes, so the
  // "short block" case tests the declared 33 and not a truncated stream.
  std::string h = "fLaC";
  h += static_cast<char>(blockHeader);
  h += static_cast<char>(length >> 16);
  h += static_cast<char>(length >> 8);
  h += static_cast<char>(length);
  h += std::string(10, '\0');  // block and frame sizes
  // Rate takes the top 20 bits, channels minus one the next 3, bits minus one the next 5 and the
  // sample total the low 36. Nothing is masked, so an oversized value would spill into its
  // neighbour, and 0 channels would underflow. With 44100, 2, 16 and 441000 the bytes are 0A C4 42
  // F0 00 06 BA A8.
  const uint64_t packed = (rate << 44) | ((channels - 1) << 41) | ((bits - 1) << 36) | total;
  // Most significant byte first, as FLAC stores its numbers.
  for (int i = 7; i >= 0; --i) h += static_cast<char>(packed >> (i * 8));
  h += std::string(16, '\x55');  // MD5
  return h;
}

// Leaves needsProbe, reason and detail at their defaults. Equality compares every field, so a
// stray detail on an accepted file fails a case as surely as a wrong rate.
LocalAudioValidation accepted(std::string codec, int64_t durationMs, int64_t rate, int64_t bits,
                              int64_t channels) {
  return LocalAudioValidation{.codec = std::move(codec),
                              .durationMs = durationMs,
                              .sampleRate = rate,
                              .bitDepth = bits,
                              .channels = channels};
}
// The reason is a literal rather than kReasonCorruptFile, so these cases pin the string itself,
// and changing the constant alone does not change what they expect.
LocalAudioValidation rejected(std::string detail) {
  return LocalAudioValidation{.reason = "corrupt_file", .detail = std::move(detail)};
}
const LocalAudioValidation kUndecided{.needsProbe = true};

// Block types 0x04 and 0x84 differ only in the last-block bit, which must not affect the verdict;
// 0x80 and 0x00 are the same pair for an acceptable block. The hi-res case has 5,904,000 samples
// at 96,000 Hz, which is 61.5 s, so it also proves that fractions of a second survive.
TEST(ValidateFLACHeader, Verdicts) {
  struct Case {
    std::string name, data;
    LocalAudioValidation want;
  } cases[] = {
      {"empty", "", rejected("audio file contains no complete stream header")},
      {"three bytes", "fLa", rejected("audio file contains no complete stream header")},
      {"ten bytes", "fLaC" + std::string(6, '\0'), rejected("invalid FLAC STREAMINFO block")},
      {"block type 4", flacHeader(44100, 2, 16, 0, 0x04),
       rejected("invalid FLAC STREAMINFO block")},
      {"block type 4, last", flacHeader(44100, 2, 16, 0, 0x84),
       rejected("invalid FLAC STREAMINFO block")},
      {"short block", flacHeader(44100, 2, 16, 0, 0x00, 33),
       rejected("invalid FLAC STREAMINFO block")},
      {"rate 0", flacHeader(0, 2, 16, 1000), rejected("invalid FLAC stream parameters")},
      {"cd audio", flacHeader(44100, 2, 16, 441000), accepted("flac", 10000, 44100, 16, 2)},
      {"open length", flacHeader(44100, 2, 16, 0, 0x00), accepted("flac", 0, 44100, 16, 2)},
      {"hi-res 6ch", flacHeader(96000, 6, 24, 96000 * 61 + 48000),
       accepted("flac", 61500, 96000, 24, 6)},
      {"behind ID3v2", "ID3\x04" + std::string(60, '\0'), kUndecided},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemStream s(c.data);
    auto got = validateFLACHeader(s);
    // An error is a different outcome from a rejection: corrupt data must still come back as a
    // value, and the comparison below may only dereference one.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // The header bytes are well formed, so they give no ground for a rejection. A stream that fails
  // must surface as an error, or an unreadable file would be recorded as corrupt.
  MemStream failing(flacHeader(44100, 2, 16, 1), 0);
  EXPECT_FALSE(validateFLACHeader(failing));
}

// --- MP3 ---

std::string id3v2(int major, uint32_t size, uint8_t flags = 0) {
  // The size counts neither the 10-byte header nor the footer. The footer flag adds 10 bytes for
  // version 4 only, so id3v2(4, 300, 0x10) is 320 bytes long and id3v2(3, 300, 0x10) is 310.
  std::string h = "ID3";
  h += static_cast<char>(major);
  h += '\0';
  h += static_cast<char>(flags);
  // Synch-safe: seven bits per byte with the top bit clear. 300 becomes 00 00 02 2C, since 2 * 128
  // + 44 = 300.
  for (int shift : {21, 14, 7, 0}) h += static_cast<char>((size >> shift) & 0x7F);
  return h + std::string(size + ((major == 4 && (flags & 0x10)) ? 10 : 0), '\0');
}

// One MPEG frame: its 4 header bytes and zero-filled audio to its length.
std::string frame(uint8_t b1, uint8_t b2, uint8_t b3, std::size_t length) {
  // The length includes the header and must be at least 4, or the subtraction below wraps. It is
  // not checked against the header bytes, so a caller must pass the length that they encode,
  // otherwise the next frame is not where the check looks.
  std::string f = {'\xff', static_cast<char>(b1), static_cast<char>(b2), static_cast<char>(b3)};
  return f + std::string(length - 4, '\0');
}
// MPEG-1 Layer III, 128 kbit/s, 44,100 Hz, stereo, no padding: 417 bytes.
const std::string kFrame = frame(0xFB, 0x90, 0x00, 417);
// The lowest bit of the second byte is clear, which announces a CRC. The frame length does not
// change with it.
const std::string kFrameCRC = frame(0xFA, 0x90, 0x00, 417);
const std::string kFrameMono = frame(0xFB, 0x90, 0xC0, 417);
// MPEG-2 Layer III, 80 kbit/s, 22,050 Hz.
const std::string kFrame22k = frame(0xF3, 0x90, 0x00, 261);

// Built from a character list and not from a C string, because most of these headers hold zero
// bytes that would cut a literal short.
std::string hdr(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  return {static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2),
          static_cast<char>(b3)};
}

// Each rejected row changes a single byte of the first row, so it fails for one cause. Lengths are
// rounded down: 144 * 128000 / 44100 is 417.96 and gives 417, and the padding bit makes it 418.
TEST(ParseMP3FrameHeader, AcceptsLayerThreeOnly) {
  struct Case {
    std::string name, bytes;
    std::optional<MP3FrameHeader> want;
  } cases[] = {
      {"mpeg1 128k", hdr(0xFF, 0xFB, 0x90, 0x00), MP3FrameHeader{44100, 2, 417}},
      {"padding", hdr(0xFF, 0xFB, 0x92, 0x00), MP3FrameHeader{44100, 2, 418}},
      {"mono", hdr(0xFF, 0xFB, 0x90, 0xC0), MP3FrameHeader{44100, 1, 417}},
      {"mpeg2 22k", hdr(0xFF, 0xF3, 0x90, 0x00), MP3FrameHeader{22050, 2, 261}},
      {"mpeg1 320k 48k", hdr(0xFF, 0xFB, 0xE4, 0x00), MP3FrameHeader{48000, 2, 960}},
      {"mpeg2.5", hdr(0xFF, 0xE3, 0x90, 0x00), std::nullopt},
      {"layer II", hdr(0xFF, 0xFD, 0x90, 0x00), std::nullopt},
      {"free format", hdr(0xFF, 0xFB, 0x00, 0x00), std::nullopt},
      {"bad bitrate", hdr(0xFF, 0xFB, 0xF0, 0x00), std::nullopt},
      {"reserved rate", hdr(0xFF, 0xFB, 0x9C, 0x00), std::nullopt},
      {"no sync", hdr(0xFE, 0xFB, 0x90, 0x00), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseMP3FrameHeader(c.bytes), c.want);
  }
}

TEST(ID3v2TagLength, SynchsafeSizesAndFooter) {
  EXPECT_EQ(id3v2TagLength(id3v2(3, 300).substr(0, 10)), 310);
  EXPECT_EQ(id3v2TagLength(id3v2(4, 300, 0x10).substr(0, 10)), 320);
  EXPECT_EQ(id3v2TagLength(id3v2(3, 300, 0x10).substr(0, 10)), 310);  // footers are v2.4 only
  std::string bad = id3v2(3, 300).substr(0, 10);
  // Byte 7 is one of the four size bytes at 6 to 9; a set top bit makes the size invalid.
  bad[7] = '\x80';
  EXPECT_FALSE(id3v2TagLength(bad));
  EXPECT_FALSE(id3v2TagLength("ID3\x03"));
}

TEST(ValidateMP3Header, Verdicts) {
  const LocalAudioValidation ok = accepted("mp3", 0, 44100, 0, 2);
  std::string badSize = id3v2(3, 100);
  badSize[8] = '\x80';
  std::string v1 = "TAG" + std::string(125, 'x');
  // Exactly 128 bytes, like the plain tag: 3 + 4 + 121. Its frame header therefore sits inside the
  // ID3v1 area, where it must not count as a second frame.
  std::string v1WithSync = "TAG" + kFrame.substr(0, 4) + std::string(121, 'x');
  // Acceptance needs two matching frames, hence the undecided verdicts for a lone frame or a
  // changed rate or channel count. In "too many extra tags" the two tags after the first take
  // 80,020 bytes, more than 64 KiB.
  struct Case {
    std::string name, data;
    LocalAudioValidation want;
  } cases[] = {
      {"two frames", id3v2(3, 100) + kFrame + kFrame, ok},
      {"two frames with CRC", id3v2(3, 100) + kFrameCRC + kFrameCRC, ok},
      {"second frame at 22 kHz", id3v2(3, 100) + kFrame + kFrame22k, kUndecided},
      {"second frame mono", id3v2(3, 100) + kFrame + kFrameMono, kUndecided},
      {"one frame only", id3v2(3, 100) + kFrame, kUndecided},
      {"v2.4 footer", id3v2(4, 100, 0x10) + kFrame + kFrame, ok},
      {"invalid synchsafe size", badSize + kFrame + kFrame, kUndecided},
      {"tags in a row", id3v2(3, 100) + id3v2(4, 50) + kFrame + kFrame, ok},
      {"too many extra tags", id3v2(3, 10) + id3v2(3, 40000) + id3v2(3, 40000) + kFrame + kFrame,
       kUndecided},
      {"ID3v1 at the end", id3v2(3, 100) + kFrame + kFrame + v1, ok},
      // The second frame must fit before the ID3v1 tag, not inside it.
      {"sync inside ID3v1", id3v2(3, 100) + kFrame + v1WithSync, kUndecided},
      // Without ID3v2 the search starts at byte 10: frames 2 and 3 compare.
      {"no tag, three frames", kFrame + kFrame + kFrame, ok},
      {"no tag, two frames", kFrame + kFrame, kUndecided},
      {"no sync within 64 KiB", id3v2(3, 100) + std::string(70000, '\0') + kFrame + kFrame,
       kUndecided},
      {"three bytes", "\xff\xfb\x90", kUndecided},
      {"empty", "", kUndecided},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemStream s(c.data);
    auto got = validateMP3Header(s);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // The tag ends at byte 110, so 120 lies ten bytes into the first frame. Read in full, this data
  // would be accepted; even an undecided verdict here would hide the failed read.
  MemStream failing(id3v2(3, 100) + kFrame + kFrame, 120);
  EXPECT_FALSE(validateMP3Header(failing));
}

// --- entry point ---

TEST(ValidateLocalAudio, ExtensionsContextAndOpen) {
  const auto ctx = base::Context::Background();
  testutil::TestProvider provider;
  provider.files["file:///a"] = "";
  core::File file;
  file.uri = "file:///a";

  for (const char* ext : {"M4A", "wav", "", "ogg"}) {
    SCOPED_TRACE(ext);
    file.extension = ext;
    auto got = ValidateLocalAudio(ctx, provider, file);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, kUndecided);
  }
  // Has to stand before the FLAC step, because the counter runs on through the whole test.
  EXPECT_EQ(provider.opens, 0);

  file.extension = "  .FLAC ";  // gets the FLAC check: an empty file is corrupt
  auto flac = ValidateLocalAudio(ctx, provider, file);
  ASSERT_TRUE(flac);
  EXPECT_EQ(*flac, rejected("audio file contains no complete stream header"));
  EXPECT_EQ(provider.opens, 1);

  // The extension is still the FLAC one, so only the ended context can stop the check before it
  // reaches a verdict.
  base::CancelableContext cancelled = base::WithCancel(ctx);
  cancelled.cancel();
  auto done = ValidateLocalAudio(cancelled.ctx, provider, file);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), base::kErrCanceled);

  const base::Error denied = base::Error::New("open: permission denied");
  // Set last, because the same provider serves the successful step above.
  provider.openError = denied;
  auto opened = ValidateLocalAudio(ctx, provider, file);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), denied);
}

// Generated files: good ones pass, damaged ones are rejected or left to
// the probe.
TEST(ValidateLocalAudio, GeneratedFiles) {
  if (!testutil::HaveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  testutil::TempDir dir;
  ASSERT_TRUE(testutil::GenerateAudio(dir.path(), R"([
      {"path": "good.flac", "format": "flac", "tags": {"title": "T"}},
      {"path": "good.mp3", "format": "mp3-id3v24", "tags": {"title": "T"}, "cover": "embedded"},
      {"path": "plain.mp3", "format": "mp3-id3v24"}])"));
  testutil::TestProvider provider;
  const std::string flac = testutil::ReadFile(dir.path() / "good.flac");
  const std::string mp3 = testutil::ReadFile(dir.path() / "good.mp3");
  // Relies on the generated MP3 starting with an ID3v2 tag; without one there is no value to
  // dereference.
  const int64_t tagEnd = *id3v2TagLength(mp3.substr(0, 10));
  // Keeps the magic, the block header and 12 of the 34 body bytes. That is why the expected detail
  // names the STREAMINFO block and not a missing header.
  provider.files["file:///cut.flac"] = flac.substr(0, 20);
  // Leaves 100 bytes of audio. The shortest MPEG-1 Layer III frame at 44,100 Hz is 104 bytes, so
  // no second header can follow to confirm the first.
  provider.files["file:///cut.mp3"] = mp3.substr(0, static_cast<std::size_t>(tagEnd) + 100);

  struct Case {
    std::string uri, ext;
    LocalAudioValidation want;
  } cases[] = {
      // 0.2 s of 44.1 kHz mono: 8,820 samples.
      {storage::FileURI((dir.path() / "good.flac").string()), "flac",
       accepted("flac", 200, 44100, 16, 1)},
      {storage::FileURI((dir.path() / "good.mp3").string()), "mp3",
       accepted("mp3", 0, 44100, 0, 1)},
      {storage::FileURI((dir.path() / "plain.mp3").string()), "mp3",
       accepted("mp3", 0, 44100, 0, 1)},
      {"file:///cut.flac", "flac", rejected("invalid FLAC STREAMINFO block")},
      {"file:///cut.mp3", "mp3", kUndecided},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    core::File file;
    file.uri = c.uri;
    file.extension = c.ext;
    auto got = ValidateLocalAudio(base::Context::Background(), provider, file);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace orvane::mode::music
