/*
 * Runs the one-shot Gzip and Gunzip, the streaming GzipWriter and the piecewise GunzipReader
 * against each other and against bytes from the gzip tool. sampleBytes supplies repeatable input
 * of two kinds, one that shrinks well and one that doesn't, which decides how much output the
 * sinks see. Whole and broken streams reach the reader through gunzipInPieces, which cuts them at
 * a chosen size so that headers, data and trailers are split at different points. The sink cases
 * check that the first error is kept and the sink isn't called again.
 */
#include "base/gzip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::base {
namespace {

// Text that compresses and bytes that do not.
std::string sampleBytes(std::size_t n, bool random) {
  std::string out;
  out.reserve(n);
  // A fixed nonzero seed gives the same bytes on each run; from 0 the shifts and xors below would
  // yield 0 for ever.
  uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < n; ++i) {
    if (random) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      out.push_back(static_cast<char>(x & 0xff));
    } else {
      // The literal has 30 characters, so index 30 picks its terminating NUL and the pattern
      // repeats every 31 bytes.
      out.push_back("{\"id\":\"album-\",\"hasArt\":false}"[i % 31]);
    }
  }
  return out;
}

// Even the empty case must reach 18 bytes, the 10-byte header plus the 8-byte trailer.
TEST(GzipTest, RoundTrips) {
  struct Case {
    const char* label;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"short", "hello"},
      {"repetitive megabyte", sampleBytes(1 << 20, false)},
      {"incompressible", sampleBytes(300 * 1024, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto packed = Gzip(c.data);
    ASSERT_TRUE(packed) << packed.error().message();
    // The gzip member header: magic, deflate.
    ASSERT_GE(packed->size(), 18u);
    EXPECT_EQ(packed->substr(0, 3), std::string("\x1f\x8b\x08"));
    auto back = Gunzip(*packed);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.data);
  }
  // The bound is one sixteenth of the 1 MiB input, so merely storing the bytes would fail.
  EXPECT_LT(Gzip(sampleBytes(1 << 20, false))->size(), 64u * 1024);
}

TEST(GzipTest, ReadsWhatTheGzipToolWrites) {
  // printf 'hello, orvane\n' | gzip -n -9
  const unsigned char tool[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,
                                0x03, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0xd7, 0x51, 0xc8,
                                0x2f, 0x2a, 0x4b, 0xcc, 0x4b, 0xe5, 0x02, 0x00, 0xe6,
                                0x6d, 0x20, 0xc3, 0x0e, 0x00, 0x00, 0x00};
  auto got = Gunzip(std::string_view(reinterpret_cast<const char*>(tool), sizeof tool));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "hello, orvane\n");
}

TEST(GzipTest, WriterStreamsPiecesIntoOneStream) {
  const std::string data = sampleBytes(500 * 1024, false) + sampleBytes(200 * 1024, true);
  std::string out;
  int pieces = 0;
  GzipWriter w([&](std::string_view piece) {
    out.append(piece);
    ++pieces;
    return Error();
  });
  // The 716800 bytes go in as 102 writes of 7000 and one of 2800. The random part alone packs to
  // more than one 64 KiB buffer, so several pieces must reach the sink.
  for (std::size_t at = 0; at < data.size(); at += 7000)
    ASSERT_FALSE(w.Write(data.substr(at, 7000)));
  ASSERT_FALSE(w.Close());
  EXPECT_GT(pieces, 1);
  auto back = Gunzip(out);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, data);
  // Closing twice is harmless; writing after close is not.
  EXPECT_FALSE(w.Close());
  EXPECT_TRUE(w.Write("more"));
}

TEST(GzipTest, WriterLevelChangesTheCompression) {
  // Words in a pseudo-random order: the levels' searches find different
  // matches in it.
  const char* words[] = {"title", "movie", "\\N", "2004", "Drama", "tt0113", "nm0042", "the"};
  std::string data;
  uint32_t x = 88172645u;
  while (data.size() < 300 * 1024) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    data += words[x % 8];
    // The word comes from the low three bits and the separator from bits 8 and up, so the two
    // choices don't share bits.
    data.push_back((x >> 8) % 5 == 0 ? '\n' : '\t');
  }
  std::size_t sizes[2] = {};
  const int levels[2] = {1, 9};
  for (int i = 0; i < 2; ++i) {
    std::string out;
    GzipWriter w(
        [&](std::string_view piece) {
          out.append(piece);
          return Error();
        },
        levels[i]);
    ASSERT_FALSE(w.Write(data));
    ASSERT_FALSE(w.Close());
    auto back = Gunzip(out);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, data);
    sizes[i] = out.size();
  }
  // Fails if the level never reaches deflateInit2, since both outputs would then be equal.
  EXPECT_LT(sizes[1], sizes[0]);
}

TEST(GzipTest, SinkErrorStopsTheWriter) {
  const Error gone = Error::Sentinel("client went away");
  int calls = 0;
  GzipWriter w([&](std::string_view) {
    ++calls;
    return gone;
  });
  // Enough incompressible input to fill an output piece before Close.
  Error err = w.Write(sampleBytes(256 * 1024, true));
  EXPECT_TRUE(Is(err, gone)) << err.message();
  EXPECT_TRUE(Is(w.Write("x"), gone));
  EXPECT_TRUE(Is(w.Close(), gone));
  EXPECT_EQ(calls, 1);
}

// The damaged trailer has its last four bytes zeroed, which hold the uncompressed length, here
// 102400. The limit of 1000 is already passed by the first inflated buffer.
TEST(GzipTest, GunzipRefusals) {
  const std::string packed = *Gzip(sampleBytes(100 * 1024, false));
  struct Case {
    const char* label;
    std::string data;
    std::size_t max;
  } cases[] = {
      {"empty", "", 1 << 20},
      {"not gzip", "plain text, not compressed", 1 << 20},
      {"cut off", packed.substr(0, packed.size() / 2), 1 << 20},
      {"damaged trailer", packed.substr(0, packed.size() - 4) + std::string(4, '\0'), 1 << 20},
      {"larger than allowed", packed, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(Gunzip(c.data, c.max));
  }
}

// Feeds data to a GunzipReader in pieces of `chunk` bytes; the output, or
// the first error (of a write or of Close).
Result<std::string> gunzipInPieces(std::string_view data, std::size_t chunk,
                                   std::size_t* largestPiece = nullptr) {
  std::string out;
  GunzipReader r([&](std::string_view piece) {
    if (largestPiece != nullptr) *largestPiece = std::max(*largestPiece, piece.size());
    out.append(piece);
    return Error();
  });
  // chunk must be at least 1, or the loop would never advance over nonempty data. Empty data skips
  // Write, and Close gives the result.
  for (std::size_t at = 0; at < data.size(); at += chunk) {
    if (Error err = r.Write(data.substr(at, chunk))) return err;
  }
  if (Error err = r.Close()) return err;
  return out;
}

TEST(GunzipReaderTest, DecodesStreams) {
  const std::string text = sampleBytes(200 * 1024, false);
  const std::string noise = sampleBytes(150 * 1024, true);
  struct Case {
    const char* label;
    std::string data;
    std::string want;
  } cases[] = {
      {"one member", *Gzip(text), text},
      {"incompressible", *Gzip(noise), noise},
      {"members one after another", *Gzip("first\n") + *Gzip(noise) + *Gzip("") + *Gzip("last"),
       "first\n" + noise + "last"},
      {"an empty member", *Gzip(""), ""},
  };
  for (const auto& c : cases) {
    // One byte at a time splits each header and trailer between writes; the whole input at once
    // puts the member boundaries inside a single Write.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, c.data.size()}) {
      SCOPED_TRACE(std::string(c.label) + " in pieces of " + std::to_string(chunk));
      std::size_t largest = 0;
      auto got = gunzipInPieces(c.data, chunk, &largest);
      ASSERT_TRUE(got) << got.error().message();
      // Compared inside EXPECT_TRUE, so a mismatch doesn't print both long strings.
      EXPECT_TRUE(*got == c.want);
      EXPECT_LE(largest, std::size_t{64 * 1024});
    }
  }
}

TEST(GunzipReaderTest, RefusesBrokenStreams) {
  const std::string packed = *Gzip(sampleBytes(100 * 1024, true));
  std::string flipped = packed;
  // The flip either breaks the structure of the compressed data or changes the output, which the
  // check value then catches.
  flipped[packed.size() / 2] ^= 0x01;
  std::string badCheck = packed;
  // The trailer's 8 bytes are the CRC-32 at size - 8 to size - 5 and the length after it, so size
  // - 6 is the third CRC byte.
  badCheck[packed.size() - 6] ^= 0x40;  // inside the trailer's CRC-32
  struct Case {
    const char* label;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"not gzip", "tconst\ttitleType\nt1\tmovie\n"},
      {"cut inside a member", packed.substr(0, packed.size() / 2)},
      {"cut inside the trailer", packed.substr(0, packed.size() - 3)},
      {"cut inside the second member", packed + packed.substr(0, 20)},
      {"a flipped byte in the data", flipped},
      {"a flipped byte of the check value", badCheck},
      {"garbage after a member", packed + "trailing text"},
  };
  for (const auto& c : cases) {
    // The empty case has size 0; max raises its chunk to 1.
    for (std::size_t chunk : {std::size_t{3}, std::max<std::size_t>(c.data.size(), 1)}) {
      SCOPED_TRACE(std::string(c.label) + " in pieces of " + std::to_string(chunk));
      EXPECT_FALSE(gunzipInPieces(c.data, chunk));
    }
  }
}

TEST(GunzipReaderTest, KeepsTheFirstError) {
  int calls = 0;
  const Error stop = Error::New("sink full");
  GunzipReader r([&](std::string_view) {
    ++calls;
    return stop;
  });
  EXPECT_EQ(r.Write(*Gzip(sampleBytes(300 * 1024, true))), stop);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.Write(*Gzip("more")), stop);
  EXPECT_EQ(r.Close(), stop);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace orvane::base
