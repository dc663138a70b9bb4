// The buffered TagLib stream: what it reads, how often it reaches the
// underlying stream, and how it fails.
#include "audiotag/internal/taglib_stream.h"

#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"

namespace orvane::audiotag::internal {
namespace {

// An in-memory stream that counts its reads and can be told to fail.
class MemoryStream final : public core::ReadSeekCloser {
 public:
  explicit MemoryStream(std::string data) : data_(std::move(data)) {}

  int reads = 0;
  bool failReads = false;
  bool failSeeks = false;

  base::Error Close() override { return {}; }
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    ++reads;
    if (failReads) return base::Error::New("read: connection reset");
    if (pos_ >= static_cast<int64_t>(data_.size())) return std::size_t{0};
    const std::size_t got = std::min<std::size_t>(n, data_.size() - pos_);
    data_.copy(buf, got, static_cast<std::size_t>(pos_));
    pos_ += static_cast<int64_t>(got);
    return got;
  }
  // Like a file, accepts a position past the end, where Read then gives zero bytes; only a
  // negative position is an error.
  base::Result<int64_t> Seek(int64_t offset, core::SeekOrigin origin) override {
    if (failSeeks) return base::Error::New("seek: connection reset");
    const int64_t base = origin == core::SeekOrigin::kStart ? 0
                         : origin == core::SeekOrigin::kCurrent
                             ? pos_
                             : static_cast<int64_t>(data_.size());
    if (base + offset < 0) return base::Error::New("seek: negative position");
    pos_ = base + offset;
    return pos_;
  }

 private:
  std::string data_;
  int64_t pos_ = 0;
};

// The i / 251 term breaks the 256-byte period that i * 131 alone would have: byte 0 is 0 and byte
// 256 is 1. Data taken from a wrong offset therefore shows up as a mismatch.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return out;
}

std::string str(const TagLib::ByteVector& b) { return {b.data(), b.size()}; }

TEST(StreamIOTest, ReadsWhatTheStreamHoldsAtEveryPosition) {
  const std::string data = pattern(5000);
  // A tiny buffer puts many reads across its edges; the default one serves
  // everything from one fill.
  for (std::size_t bufferSize : {std::size_t{7}, std::size_t{64}, StreamIO::kDefaultBufferSize}) {
    SCOPED_TRACE(bufferSize);
    MemoryStream stream(data);
    StreamIO io(base::Context::Background(), stream, bufferSize);
    EXPECT_EQ(io.length(), 5000);
    // A fixed seed makes each run visit the same positions, so a failure can be repeated.
    std::mt19937 rng(42);
    for (int i = 0; i < 500; ++i) {
      // Offsets run to 5199 and lengths from 0 to 299, so the loop can also meet empty reads,
      // reads cut short by the end and reads starting past it.
      const long at = static_cast<long>(rng() % 5200);
      const unsigned long n = rng() % 300;
      io.seek(at, TagLib::IOStream::Beginning);
      // substr throws for a start beyond the size, so positions past the end are answered
      // separately. At 4900 with n = 200 it gives the last 100 bytes, and tell() must then be
      // 5000.
      const std::string want = at >= 5000 ? "" : data.substr(static_cast<std::size_t>(at), n);
      ASSERT_EQ(str(io.readBlock(n)), want) << "at " << at << " n " << n;
      EXPECT_EQ(io.tell(), at + static_cast<long>(want.size()));
    }
    // Short and empty reads at the end are normal results and must leave no error behind.
    EXPECT_FALSE(io.err());
  }
}

TEST(StreamIOTest, SeeksFromEachOrigin) {
  MemoryStream stream(pattern(1000));
  StreamIO io(base::Context::Background(), stream);
  io.seek(-10, TagLib::IOStream::End);
  EXPECT_EQ(io.tell(), 990);
  io.seek(5, TagLib::IOStream::Current);
  EXPECT_EQ(io.tell(), 995);
  EXPECT_EQ(io.readBlock(100).size(), 5u);  // short at the end
  EXPECT_TRUE(io.readBlock(1).isEmpty());
  io.seek(-2000, TagLib::IOStream::Current);  // before the start: refused
  EXPECT_EQ(io.tell(), 1000);
  io.seek(3000, TagLib::IOStream::Beginning);  // past the end: allowed, reads nothing
  EXPECT_TRUE(io.readBlock(4).isEmpty());
  EXPECT_FALSE(io.err());
}

TEST(StreamIOTest, SmallReadsReachTheStreamRarely) {
  const std::string data = pattern(200 * 1024);
  MemoryStream stream(data);
  StreamIO io(base::Context::Background(), stream);
  std::string got;
  while (true) {
    // Ten does not divide 65536, so blocks straddle the fills: the first fill ends 6 bytes into a
    // block, and the other 4 come from the next one.
    const TagLib::ByteVector piece = io.readBlock(10);
    if (piece.isEmpty()) break;
    got += str(piece);
  }
  EXPECT_EQ(got, data);
  // Three full fills and one of 8 KiB. The empty block that ends the loop is answered from the
  // known length, without another read.
  EXPECT_LE(stream.reads, 4);  // 200 KiB in 64 KiB fills

  // A block larger than the buffer is one direct read.
  MemoryStream big(data);
  StreamIO direct(base::Context::Background(), big);
  EXPECT_EQ(str(direct.readBlock(150 * 1024)), data.substr(0, 150 * 1024));
  EXPECT_EQ(big.reads, 1);
}

TEST(StreamIOTest, IsReadOnly) {
  MemoryStream stream(pattern(100));
  StreamIO io(base::Context::Background(), stream);
  EXPECT_TRUE(io.readOnly());
  io.writeBlock(TagLib::ByteVector("x"));
  EXPECT_TRUE(io.err().Is(kErrReadOnly));
  EXPECT_TRUE(io.readBlock(10).isEmpty()) << "a failed stream reads nothing more";
}

TEST(StreamIOTest, KeepsTheFirstFailure) {
  {
    MemoryStream stream(pattern(100));
    // Seeks still work, so length() succeeds and the failure comes from filling the buffer.
    stream.failReads = true;
    StreamIO io(base::Context::Background(), stream);
    EXPECT_TRUE(io.readBlock(10).isEmpty());
    EXPECT_EQ(io.err().message(), "read: connection reset");
  }
  {
    MemoryStream stream(pattern(100));
    stream.failSeeks = true;
    StreamIO io(base::Context::Background(), stream);
    // The failed Seek makes length() answer 0. The readBlock after it stops at the stored error,
    // so the message is still that of the first failure.
    EXPECT_EQ(io.length(), 0);
    EXPECT_TRUE(io.readBlock(10).isEmpty());
    EXPECT_EQ(io.err().message(), "seek: connection reset");
  }
  {
    MemoryStream stream(pattern(100));
    auto cancelled = base::WithCancel(base::Context::Background());
    StreamIO io(cancelled.ctx, stream);
    // This read fills the buffer with all 100 bytes. The next block is thus already in memory, yet
    // must be refused, because the context is checked before the buffer.
    EXPECT_EQ(io.readBlock(10).size(), 10u);
    cancelled.cancel();
    EXPECT_TRUE(io.readBlock(10).isEmpty());
    EXPECT_TRUE(io.err().Is(base::kErrCanceled));
  }
}

}  // namespace
}  // namespace orvane::audiotag::internal
