// The local header check of FLAC and MP3 files: the FLAC STREAMINFO block,
// and for MP3 the ID3 tags to skip and two consecutive matching Layer III
// frame headers. Every MP3 irregularity is left to the media probe; only
// broken FLAC headers are verdicts.
#include "mode/music/validate.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "base/text.h"

namespace orvane::mode::music {

namespace {

// Judges an audio file from its header bytes and answers with stream parameters, a corrupt-file
// reason or a request for the media probe. ValidateLocalAudio picks the check by extension and
// opens and closes the stream. The FLAC check decides from a single read at the start, while the
// MP3 check moves an offset past the tags and then calls scanMP3Frame twice. The stream position
// is the state these steps share, so the offset given to a scan must match a seek made just before
// it. Read and seek errors are returned as errors, never as verdicts.
constexpr std::size_t kFLACHeaderBytes = 42;
// Limits the search for the first frame; the second is searched for within one frame length.
constexpr int64_t kMP3SearchWindow = 65536;
// Limits the sum of the ID3v2 tags that follow the first one. The first tag's own length does not
// count towards it.
constexpr int64_t kMaxExtraID3Bytes = 65536;
constexpr std::size_t kScanBufferBytes = 8192;

LocalAudioValidation undecided() { return LocalAudioValidation{.needsProbe = true}; }

LocalAudioValidation corrupt(std::string detail) {
  return LocalAudioValidation{.reason = std::string(kReasonCorruptFile),
                              .detail = std::move(detail)};
}

// Reads up to n bytes, fewer only at the end of the stream.
base::Result<std::string> readUpTo(core::ReadSeekCloser& stream, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    auto r = stream.Read(out.data() + got, n - got);
    if (!r) return r.error();
    // A read of zero bytes marks the end; without this check the loop would never finish on a
    // short file.
    if (*r == 0) break;
    got += *r;
  }
  // Cut to what was read, so callers recognise a short file by the size of the string.
  out.resize(got);
  return out;
}

// The caller makes sure that three bytes exist at this position. The casts to unsigned char stop
// bytes from 0x80 up from being sign-extended into the result. Bytes 00 00 22 give 34.
uint32_t be24(std::string_view b, std::size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2]));
}

uint64_t be64(std::string_view b, std::size_t at) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

struct FoundFrame {
  MP3FrameHeader header{};
  // Counted from the start of the stream, not from where the scan began.
  int64_t offset = 0;
};

// scanMP3Frame: the first acceptable frame header within `limit` bytes of a
// stream positioned at `offset`, sliding a 4-byte window one byte at a time
// over an 8 KiB read buffer.
base::Result<std::optional<FoundFrame>> scanMP3Frame(core::ReadSeekCloser& stream, int64_t offset,
                                                     int64_t limit) {
  if (limit < 4) return std::optional<FoundFrame>();
  std::array<char, kScanBufferBytes> buf{};
  std::size_t bufLen = 0;
  std::size_t bufPos = 0;
  int64_t remaining = limit;  // bytes that may still be read from the stream
  // The next byte, or nothing at the end of the searchable bytes.
  auto next = [&]() -> base::Result<std::optional<char>> {
    if (bufPos == bufLen) {
      if (remaining <= 0) return std::optional<char>();
      // Capped by the bytes left, so the scan does not read past its limit.
      const auto want =
          static_cast<std::size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(buf.size())));
      auto r = stream.Read(buf.data(), want);
      if (!r) return r.error();
      if (*r == 0) return std::optional<char>();
      bufLen = *r;
      bufPos = 0;
      // Reduced by what was actually read, since a read may return less than asked for.
      remaining -= static_cast<int64_t>(*r);
    }
    return std::optional<char>(buf[bufPos++]);
  };

  char window[4];
  for (char& c : window) {
    auto b = next();
    if (!b) return b.error();
    if (!*b) return std::optional<FoundFrame>();
    c = **b;
  }
  while (true) {
    if (auto header = parseMP3FrameHeader(std::string_view(window, 4))) {
      return std::optional<FoundFrame>(FoundFrame{*header, offset});
    }
    auto b = next();
    if (!b) return b.error();
    if (!*b) return std::optional<FoundFrame>();
    window[0] = window[1];
    window[1] = window[2];
    window[2] = window[3];
    window[3] = **b;
    // Moves with the window, so it is always the stream position of window[0].
    ++offset;
  }
}

}  // namespace

// Gives the whole length of the tag, header included, so that adding it to the tag's start lands
// on the byte after it.
std::optional<int64_t> id3v2TagLength(std::string_view h) {
  if (h.size() < 10 || !h.starts_with("ID3")) return std::nullopt;
  int64_t size = 0;
  for (std::size_t i = 6; i < 10; ++i) {
    const auto b = static_cast<unsigned char>(h[i]);
    // Each size byte carries seven bits and its top bit must be clear. Bytes 00 00 02 01 give 2 *
    // 128 + 1 = 257, and with the header 267.
    if (b & 0x80) return std::nullopt;
    size = (size << 7) | b;
  }
  int64_t length = size + 10;
  // Version 2.4 can announce a footer, another 10 bytes that the size field leaves out.
  if (static_cast<unsigned char>(h[3]) == 4 && (static_cast<unsigned char>(h[5]) & 0x10)) {
    length += 10;
  }
  return length;
}

std::optional<MP3FrameHeader> parseMP3FrameHeader(std::string_view b) {
  if (b.size() < 4) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(b[0]);
  const auto b1 = static_cast<unsigned char>(b[1]);
  const auto b2 = static_cast<unsigned char>(b[2]);
  const auto b3 = static_cast<unsigned char>(b[3]);
  if (b0 != 0xFF || (b1 & 0xF0) != 0xF0) return std::nullopt;  // sync, MPEG-1 or MPEG-2
  if (((b1 >> 1) & 0x03) != 0x01) return std::nullopt;         // Layer III
  const int bitrateIndex = b2 >> 4;
  const int rateIndex = (b2 >> 2) & 0x03;
  // Bitrate index 0 means a free bitrate, from which no length can be computed; 15 and rate index
  // 3 are not valid. Leaving here also keeps the table lookups below in range.
  if (bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return std::nullopt;
  const bool mpeg1 = (b1 & 0x08) != 0;
  static constexpr int kMPEG1[15] = {0,   32,  40,  48,  56,  64,  80, 96,
                                     112, 128, 160, 192, 224, 256, 320};
  static constexpr int kMPEG2[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  static constexpr int kRates1[3] = {44100, 48000, 32000};
  static constexpr int kRates2[3] = {22050, 24000, 16000};
  const int64_t bitrate = int64_t{mpeg1 ? kMPEG1[bitrateIndex] : kMPEG2[bitrateIndex]} * 1000;
  const int64_t rate = mpeg1 ? kRates1[rateIndex] : kRates2[rateIndex];
  const int64_t padding = (b2 >> 1) & 0x01;
  // Integer division drops the fraction: 144 * 128000 / 44100 gives 417, or 418 with the padding
  // byte. The MPEG-2 factor is half as large because its frames hold half the samples.
  const int64_t length = (mpeg1 ? 144 : 72) * bitrate / rate + padding;
  if (length < 4) return std::nullopt;
  // Channel mode 3 is mono; the other three modes have two channels.
  return MP3FrameHeader{
      .sampleRate = rate, .channels = (b3 >> 6) == 3 ? 1 : 2, .frameLength = length};
}

base::Result<LocalAudioValidation> validateFLACHeader(core::ReadSeekCloser& stream) {
  auto read = readUpTo(stream, kFLACHeaderBytes);
  if (!read) return read.error();
  const std::string& h = *read;
  // An empty file ends up here too and is called corrupt, not left to the probe.
  if (h.size() < 4) return corrupt("audio file contains no complete stream header");
  if (!h.starts_with("fLaC")) return undecided();  // e.g. FLAC behind an ID3v2 tag
  // The mask drops the last-block flag, leaving block type 0 for STREAMINFO. Its body has 34
  // bytes, which with the 4-byte marker and the 4-byte block header makes the 42 bytes read.
  if (h.size() < kFLACHeaderBytes || (static_cast<unsigned char>(h[4]) & 0x7F) != 0 ||
      be24(h, 5) < 34) {
    return corrupt("invalid FLAC STREAMINFO block");
  }
  // These 64 bits follow the block and frame size limits: 20 bits of sample rate, 3 of channels
  // less one, 5 of bit depth less one and 36 of total samples.
  const uint64_t bits = be64(h, 18);
  const uint64_t sampleRate = bits >> 44;
  // Also keeps the division for the duration away from zero.
  if (sampleRate == 0) return corrupt("invalid FLAC stream parameters");
  const uint64_t channels = ((bits >> 41) & 0x07) + 1;
  const uint64_t bitDepth = ((bits >> 36) & 0x1F) + 1;
  const uint64_t total = bits & 0xFFFFFFFFFULL;
  // A 36-bit total times 1000 fits in 64 bits. 441000 samples at 44100 Hz give 10000 ms; a total
  // of 0, which FLAC uses for an unknown length, gives a duration of 0.
  return LocalAudioValidation{.codec = "flac",
                              .durationMs = static_cast<int64_t>(total * 1000 / sampleRate),
                              .sampleRate = static_cast<int64_t>(sampleRate),
                              .bitDepth = static_cast<int64_t>(bitDepth),
                              .channels = static_cast<int64_t>(channels)};
}

base::Result<LocalAudioValidation> validateMP3Header(core::ReadSeekCloser& stream) {
  auto end = stream.Seek(0, core::SeekOrigin::kEnd);
  if (!end) return end.error();
  int64_t size = *end;
  if (size < 4) return undecided();

  // An ID3v1 tag fills exactly the last 128 bytes. Taking it off the size keeps its text out of
  // the frame search.
  if (size >= 128) {
    auto at = stream.Seek(size - 128, core::SeekOrigin::kStart);
    if (!at) return at.error();
    auto tag = readUpTo(stream, 3);
    if (!tag) return tag.error();
    if (*tag == "TAG") size -= 128;  // the audio ends before the ID3v1 tag
  }

  auto start = stream.Seek(0, core::SeekOrigin::kStart);
  if (!start) return start.error();
  auto head = readUpTo(stream, 10);
  if (!head) return head.error();
  // Without an ID3v2 tag the search starts after the bytes already read: the
  // first frame is then skipped and the second and third are compared.
  int64_t offset = static_cast<int64_t>(head->size());
  if (head->size() == 10 && head->starts_with("ID3")) {
    auto length = id3v2TagLength(*head);
    if (!length) return undecided();
    offset = *length;
    int64_t extra = 0;
    // Some files carry several ID3v2 tags in a row. Each round seeks to the end of the previous
    // tag and stops at the first block that is not another one.
    while (size >= offset + 10) {
      auto at = stream.Seek(offset, core::SeekOrigin::kStart);
      if (!at) return at.error();
      auto next = readUpTo(stream, 10);
      if (!next) return next.error();
      if (!next->starts_with("ID3")) break;
      auto more = id3v2TagLength(*next);
      if (!more) return undecided();
      extra += *more;
      if (extra > kMaxExtraID3Bytes) return undecided();
      offset += *more;
    }
  }
  // The tag may claim to reach past the end of the file; without room for a header there is
  // nothing to search.
  if (size < offset + 4) return undecided();

  auto at = stream.Seek(offset, core::SeekOrigin::kStart);
  if (!at) return at.error();
  auto first = scanMP3Frame(stream, offset, std::min(kMP3SearchWindow, size - offset));
  if (!first) return first.error();
  if (!*first) return undecided();

  const FoundFrame a = **first;
  const int64_t nextOffset = a.offset + a.header.frameLength;
  // The next header needs four bytes, so a file with a single frame stays undecided.
  if (size < nextOffset + 4) return undecided();
  // The first scan read ahead into its buffer, so the stream no longer stands where the frame
  // ends.
  at = stream.Seek(nextOffset, core::SeekOrigin::kStart);
  if (!at) return at.error();
  auto second = scanMP3Frame(stream, nextOffset, std::min(a.header.frameLength, size - nextOffset));
  if (!second) return second.error();
  // Bitrates are not compared, because they may change from frame to frame in a variable-bitrate
  // file.
  if (*second && (*second)->header.sampleRate == a.header.sampleRate &&
      (*second)->header.channels == a.header.channels) {
    // No duration is given, since two headers do not tell how many frames follow.
    return LocalAudioValidation{
        .codec = "mp3", .sampleRate = a.header.sampleRate, .channels = a.header.channels};
  }
  return undecided();
}

base::Result<LocalAudioValidation> ValidateLocalAudio(const base::Context& ctx,
                                                      core::StorageProvider& provider,
                                                      const core::File& file) {
  if (ctx.Done()) return ctx.Err();
  // Spaces go first, then one leading dot, then upper case, so " .FLAC" is treated as "flac".
  std::string_view ext = base::TrimSpace(file.extension);
  if (ext.starts_with('.')) ext.remove_prefix(1);
  const std::string lower = base::ToLowerSimple(ext);
  // Other formats are left to the probe without being opened.
  if (lower != "flac" && lower != "mp3") return undecided();

  auto opened = provider.Open(ctx, file.uri);
  if (!opened) return opened.error();
  std::unique_ptr<core::ReadSeekCloser> stream = std::move(*opened);
  if (stream == nullptr) return base::Error::New("open: no stream");
  auto result = lower == "mp3" ? validateMP3Header(*stream) : validateFLACHeader(*stream);
  base::Error closeErr = stream->Close();  // the verdict stands whatever the close says
  (void)closeErr;
  return result;
}

}  // namespace orvane::mode::music
