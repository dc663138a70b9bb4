// Buffered, read-only TagLib stream over a core::ReadSeekCloser.
#include "audiotag/internal/taglib_stream.h"

#include <algorithm>
#include <cstring>

namespace orvane::audiotag::internal {

const base::Error kErrReadOnly = base::Error::Sentinel("stream is read-only");

StreamIO::StreamIO(const base::Context& ctx, core::ReadSeekCloser& stream, std::size_t bufferSize)
    : ctx_(ctx), stream_(stream), buf_(std::max<std::size_t>(bufferSize, 1)) {}

TagLib::FileName StreamIO::name() const { return ""; }

// Keeps the first error and ignores later ones, which are often only its consequences. Nothing
// clears err_, so a failed stream stays failed.
void StreamIO::fail(const base::Error& err) {
  if (!err_) err_ = err;
}

// Seeks only when the stream is not already at `at`, so consecutive reads cost no extra Seek. The
// initial streamPos_ of -1 matches no real offset.
base::Result<std::size_t> StreamIO::readAt(int64_t at, char* out, std::size_t n) {
  if (streamPos_ != at) {
    auto moved = stream_.Seek(at, core::SeekOrigin::kStart);
    if (!moved) return moved.error();
    streamPos_ = *moved;
  }
  std::size_t total = 0;
  while (total < n) {
    auto got = stream_.Read(out + total, n - total);
    if (!got) return got.error();
    // A Read of zero bytes counts as the end of the stream, and the short total goes back to the
    // caller.
    if (*got == 0) break;
    total += *got;
    streamPos_ += static_cast<int64_t>(*got);
  }
  return total;
}

TagLib::ByteVector StreamIO::readBlock(unsigned long length) {
  if (err_) return {};
  if (ctx_.Done()) {
    fail(ctx_.Err());
    return {};
  }
  const int64_t end = this->length();
  // length() can itself fail, hence the second look at err_. Since seek() allows a position past
  // the end, this return also keeps end - pos_ positive below.
  if (err_ || pos_ >= end || length == 0) return {};
  // Never ask for more than the stream holds: a corrupt size field must not
  // turn into a huge allocation.
  const auto want =
      static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(length), end - pos_));
  TagLib::ByteVector out(static_cast<unsigned int>(want), '\0');
  std::size_t got = 0;
  while (got < want) {
    const int64_t bufEnd = bufStart_ + static_cast<int64_t>(bufLen_);
    if (pos_ >= bufStart_ && pos_ < bufEnd) {
      const auto n = std::min<std::size_t>(want - got, static_cast<std::size_t>(bufEnd - pos_));
      std::memcpy(out.data() + got, buf_.data() + (pos_ - bufStart_), n);
      got += n;
      pos_ += static_cast<int64_t>(n);
      continue;
    }
    const std::size_t rest = want - got;
    if (rest >= buf_.size()) {
      // Large blocks (pictures, whole tags) go straight to the caller.
      auto n = readAt(pos_, out.data() + got, rest);
      if (!n) {
        fail(n.error());
        return {};
      }
      got += *n;
      pos_ += static_cast<int64_t>(*n);
      // readAt stops only when the block is full or the stream has ended, so another round could
      // add nothing.
      break;
    }
    const auto fill =
        static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(buf_.size()), end - pos_));
    auto n = readAt(pos_, buf_.data(), fill);
    if (!n) {
      // The failed fill may have overwritten part of buf_ while bufStart_ still names the old
      // offset, so the buffer must count as empty.
      bufLen_ = 0;
      fail(n.error());
      return {};
    }
    bufStart_ = pos_;
    bufLen_ = *n;
    if (bufLen_ == 0) break;  // the stream ended before its length said
  }
  // Cuts off the zero bytes that were reserved but not filled when the stream ended early.
  out.resize(static_cast<unsigned int>(got));
  return out;
}

// The interface gives a write no way to report failure, so the refusal is recorded in err_ and
// later reads return nothing.
void StreamIO::writeBlock(const TagLib::ByteVector&) { fail(kErrReadOnly); }

void StreamIO::insert(const TagLib::ByteVector&, unsigned long, unsigned long) {
  fail(kErrReadOnly);
}

void StreamIO::removeBlock(unsigned long, unsigned long) { fail(kErrReadOnly); }

void StreamIO::truncate(long) { fail(kErrReadOnly); }

void StreamIO::seek(long offset, Position p) {
  int64_t base = 0;
  switch (p) {
    case Beginning:
      break;
    case Current:
      base = pos_;
      break;
    case End:
      base = length();
      break;
  }
  const int64_t target = base + offset;
  // Like fseek, a position before the start is refused and nothing moves.
  if (target >= 0) pos_ = target;
}

long StreamIO::length() {
  if (!length_) {
    if (err_) return 0;
    auto end = stream_.Seek(0, core::SeekOrigin::kEnd);
    if (!end) {
      fail(end.error());
      return 0;
    }
    length_ = *end;
    // Finding the length moved the stream to its end. Without this note, readAt could skip a Seek
    // it needs and read from the wrong place.
    streamPos_ = *end;
  }
  return static_cast<long>(*length_);
}

}  // namespace orvane::audiotag::internal
