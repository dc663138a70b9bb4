// A read-only TagLib::IOStream over a core::ReadSeekCloser. TagLib reads tags
// in many small pieces (frame and atom headers of a few bytes); a read-ahead
// buffer turns those into few large reads of the stream, which matters for
// files on SMB shares where every read is a network round trip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <taglib/tiostream.h>

#include "base/context.h"
#include "base/error.h"
#include "core/storage.h"

namespace orvane::audiotag::internal {

// "stream is read-only"
extern const base::Error kErrReadOnly;

// Borrows `stream`, which must outlive the adapter. Seek, tell and length
// are answered from our own position and one Seek to the end of the stream.
// The first failure (a read or seek error, an attempted write, the context
// ending) is kept in err(); from then on reads give nothing, so a parse over
// a failed stream cannot pass for a complete one. One thread at a time.
class StreamIO final : public TagLib::IOStream {
 public:
  static constexpr std::size_t kDefaultBufferSize = 64 * 1024;

  StreamIO(const base::Context& ctx, core::ReadSeekCloser& stream,
           std::size_t bufferSize = kDefaultBufferSize);

  // The first failure met, empty while all went well.
  const base::Error& err() const { return err_; }

  TagLib::FileName name() const override;
  TagLib::ByteVector readBlock(unsigned long length) override;
  void writeBlock(const TagLib::ByteVector& data) override;
  void insert(const TagLib::ByteVector& data, unsigned long start, unsigned long replace) override;
  void removeBlock(unsigned long start, unsigned long length) override;
  bool readOnly() const override { return true; }
  bool isOpen() const override { return true; }
  void seek(long offset, Position p) override;
  long tell() const override { return static_cast<long>(pos_); }
  long length() override;
  void truncate(long length) override;

 private:
  // Reads up to n bytes at offset `at` straight from the stream; short only
  // at its end.
  base::Result<std::size_t> readAt(int64_t at, char* out, std::size_t n);
  void fail(const base::Error& err);

  base::Context ctx_;
  core::ReadSeekCloser& stream_;
  std::vector<char> buf_;
  int64_t bufStart_ = 0;    // stream offset of buf_[0]
  std::size_t bufLen_ = 0;  // valid bytes in buf_
  int64_t pos_ = 0;         // TagLib's read position
  int64_t streamPos_ = -1;  // the underlying stream's position, -1 unknown
  std::optional<int64_t> length_;
  base::Error err_;
};

}  // namespace orvane::audiotag::internal
