// gzip through zlib: deflate with window bits 31 (a gzip header and
// trailer around a 32 KiB window), at the default compression level unless
// the writer is given another.
#include "base/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::base {
namespace {

// 15 window bits plus 16: the gzip wrapper instead of the zlib one.
constexpr int kGzipWindowBits = 31;
constexpr int kMemLevel = 8;
// Size of each output buffer, and so the most a sink receives in one call.
constexpr std::size_t kOutChunk = 64 * 1024;

// zs.msg is null for failures zlib gives no detail on; zError then supplies the general text for
// rc.
Error zlibError(std::string_view what, int rc, const z_stream& zs) {
  return errorf("gzip: {}: {}", what, zs.msg != nullptr ? zs.msg : zError(rc));
}

}  // namespace

struct GzipWriter::State {
  // Zeroed, so zlib uses its default allocators. zlib's inner state points back at this struct,
  // which therefore must stay at one address while the stream is open.
  z_stream zs{};
  bool ready = false;
  std::array<unsigned char, kOutChunk> buf{};
};

GzipWriter::GzipWriter(std::function<Error(std::string_view)> out, int level)
    : s_(std::make_unique<State>()), out_(std::move(out)) {
  const int rc =
      deflateInit2(&s_->zs, level, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    // Write and Close answer a kept error before they touch the stream, so a failed init never
    // reaches deflate.
    err_ = zlibError("init", rc, s_->zs);
    return;
  }
  s_->ready = true;
}

GzipWriter::~GzipWriter() {
  if (s_->ready) deflateEnd(&s_->zs);
}

// Runs deflate until it has nothing more to give for this flush mode, handing what each round
// produced to out_. With Z_NO_FLUSH it returns once the input is consumed, though zlib may still
// hold bytes back for later; with Z_FINISH it goes on to the end of the trailer.
Error GzipWriter::pump(int flush) {
  z_stream& zs = s_->zs;
  for (;;) {
    zs.next_out = s_->buf.data();
    zs.avail_out = static_cast<uInt>(s_->buf.size());
    const int rc = deflate(&zs, flush);
    // Z_BUF_ERROR isn't a failure here: it can come when a full buffer led to one more round that
    // found nothing left.
    if (rc == Z_STREAM_ERROR) return zlibError("deflate", rc, zs);
    const std::size_t produced = s_->buf.size() - zs.avail_out;
    if (produced > 0) {
      if (Error err =
              out_(std::string_view(reinterpret_cast<const char*>(s_->buf.data()), produced))) {
        return err;
      }
    }
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return Error();
      continue;
    }
    // All input taken and the output buffer not filled: nothing is left.
    if (zs.avail_in == 0 && zs.avail_out != 0) return Error();
  }
}

Error GzipWriter::Write(std::string_view data) {
  if (err_) return err_;
  if (closed_) return err_ = Error::New("gzip: write after close");
  z_stream& zs = s_->zs;
  // A 5 GiB view goes in as 4294967295 bytes and then 1073741825.
  while (!data.empty()) {
    // avail_in is 32 bits wide.
    const std::size_t n = std::min<std::size_t>(data.size(), std::numeric_limits<uInt>::max());
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(n);
    // pump returns success only when zlib has taken all n bytes, so no pointer into the caller's
    // data is used afterwards.
    if (Error err = pump(Z_NO_FLUSH)) return err_ = err;
    data.remove_prefix(n);
  }
  return Error();
}

Error GzipWriter::Close() {
  if (err_) return err_;
  if (closed_) return Error();
  closed_ = true;
  // The last Write left next_in pointing into data its caller may have freed; finishing takes no
  // input.
  s_->zs.next_in = nullptr;
  s_->zs.avail_in = 0;
  if (Error err = pump(Z_FINISH)) return err_ = err;
  return Error();
}

Result<std::string> Gzip(std::string_view data) {
  std::string out;
  GzipWriter w([&](std::string_view piece) {
    out.append(piece);
    return Error();
  });
  if (Error err = w.Write(data)) return err;
  if (Error err = w.Close()) return err;
  return out;
}

Result<std::string> Gunzip(std::string_view data, std::size_t maxBytes) {
  z_stream zs{};
  int rc = inflateInit2(&zs, kGzipWindowBits);
  if (rc != Z_OK) return zlibError("init", rc, zs);
  std::string out;
  std::array<unsigned char, kOutChunk> buf{};
  Error err;
  std::size_t offset = 0;
  // Refills the input when it is used up, inflates one buffer, checks the limit and only then
  // appends. Every way out of the loop is a break, so inflateEnd runs below.
  for (;;) {
    if (zs.avail_in == 0 && offset < data.size()) {
      const std::size_t n =
          std::min<std::size_t>(data.size() - offset, std::numeric_limits<uInt>::max());
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
      zs.avail_in = static_cast<uInt>(n);
      offset += n;
    }
    zs.next_out = buf.data();
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = buf.size() - zs.avail_out;
    // Tested before the append, so out never grows past maxBytes; a result of exactly maxBytes
    // passes.
    if (out.size() + produced > maxBytes) {
      err = errorf("gzip: more than {} bytes", maxBytes);
      break;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), produced);
    if (rc == Z_STREAM_END) break;
    // No progress with all input handed over means the stream was cut off; empty data ends here
    // too, on the first round.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && offset >= data.size()) {
      err = Error::New("gzip: unexpected end of stream");
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err = zlibError("inflate", rc, zs);
      break;
    }
  }
  inflateEnd(&zs);
  if (err) return err;
  return out;
}

struct GunzipReader::State {
  z_stream zs{};
  bool ready = false;
  bool inMember = false;  // a member began and has not ended
  bool anyMember = false;
  std::array<unsigned char, kOutChunk> buf{};
};

GunzipReader::GunzipReader(std::function<Error(std::string_view)> out)
    : s_(std::make_unique<State>()), out_(std::move(out)) {
  const int rc = inflateInit2(&s_->zs, kGzipWindowBits);
  if (rc != Z_OK) {
    err_ = zlibError("init", rc, s_->zs);
    return;
  }
  s_->ready = true;
}

GunzipReader::~GunzipReader() {
  if (s_->ready) inflateEnd(&s_->zs);
}

Error GunzipReader::Write(std::string_view compressed) {
  if (err_) return err_;
  if (closed_) return err_ = Error::New("gzip: write after close");
  z_stream& zs = s_->zs;
  while (!compressed.empty()) {
    const std::size_t n =
        std::min<std::size_t>(compressed.size(), std::numeric_limits<uInt>::max());
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    zs.avail_in = static_cast<uInt>(n);
    compressed.remove_prefix(n);
    // Inflate until the input is used up and the last call left room in
    // the buffer (so zlib holds no more output).
    bool full = false;
    while (zs.avail_in > 0 || full) {
      if (!s_->inMember) {
        if (zs.avail_in == 0) break;
        // The next byte begins a new member.
        if (s_->anyMember) {
          // Resetting keeps zlib's allocations and the gzip setting for the next member. It waits
          // for a byte of that member, so a stream ending on a boundary leaves inMember false for
          // Close.
          const int rc = inflateReset(&zs);
          if (rc != Z_OK) return err_ = zlibError("reset", rc, zs);
        }
        s_->inMember = true;
      }
      zs.next_out = s_->buf.data();
      zs.avail_out = static_cast<uInt>(s_->buf.size());
      const int rc = inflate(&zs, Z_NO_FLUSH);
      const std::size_t produced = s_->buf.size() - zs.avail_out;
      full = zs.avail_out == 0;
      if (produced > 0) {
        if (Error err =
                out_(std::string_view(reinterpret_cast<const char*>(s_->buf.data()), produced))) {
          return err_ = err;
        }
      }
      if (rc == Z_STREAM_END) {
        s_->inMember = false;
        s_->anyMember = true;
        // A finished member has no output left in zlib, even if it filled the buffer exactly.
        full = false;
        continue;
      }
      if (rc == Z_BUF_ERROR) break;  // no progress: more input is needed
      if (rc != Z_OK) return err_ = zlibError("inflate", rc, zs);
    }
  }
  return Error();
}

Error GunzipReader::Close() {
  if (err_) return err_;
  if (closed_) return Error();
  closed_ = true;
  // A single stray byte after a complete member has set inMember but is too short for inflate to
  // reject, so it is caught here.
  if (s_->inMember) return err_ = Error::New("gzip: unexpected end of stream");
  if (!s_->anyMember) return err_ = Error::New("gzip: empty stream");
  return Error();
}

}  // namespace orvane::base
