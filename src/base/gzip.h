// gzip compression (RFC 1952) at zlib's default level, for answers sent
// with "Content-Encoding: gzip": whole byte strings, and a writer that
// compresses a stream piece by piece into a sink; and a reader that
// decompresses a stream of gzip members piece by piece as it arrives. The
// only code that includes zlib.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::base {

// The gzip form of data.
Result<std::string> Gzip(std::string_view data);

// The bytes of one gzip stream (data past its end is ignored). Fails on a
// damaged or cut-off stream and when the bytes would exceed maxBytes.
Result<std::string> Gunzip(std::string_view data, std::size_t maxBytes = 64 << 20);

// Compresses what is written into out, which receives the compressed bytes
// in pieces as they are produced. Close ends the stream (the trailer goes
// to out); the first error, of zlib or of out, is kept and answered by
// every later call. level is zlib's compression level, 1 (fastest) to 9,
// or -1 for its default. Used by one thread at a time.
class GzipWriter {
 public:
  explicit GzipWriter(std::function<Error(std::string_view)> out, int level = -1);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Error Write(std::string_view data);
  // Writes the end of the stream; later writes fail.
  Error Close();

 private:
  struct State;
  Error pump(int flush);

  std::unique_ptr<State> s_;
  std::function<Error(std::string_view)> out_;
  Error err_;
  bool closed_ = false;
};

// Decompresses what is written (one gzip member or several one after
// another, as "cat a.gz b.gz" gives) into out, which receives the
// decompressed bytes in pieces of at most 64 KiB; memory stays fixed
// whatever the input. Bytes that are not gzip, a damaged member (its
// check value differs) and an error of out fail the call; Close fails
// when the stream ends inside a member or holds no member at all. The
// first error is kept and answered by every later call. Used by one
// thread at a time.
class GunzipReader {
 public:
  explicit GunzipReader(std::function<Error(std::string_view)> out);
  ~GunzipReader();
  GunzipReader(const GunzipReader&) = delete;
  GunzipReader& operator=(const GunzipReader&) = delete;

  Error Write(std::string_view compressed);
  // The end of the input: no error when it ended a member.
  Error Close();

 private:
  struct State;

  std::unique_ptr<State> s_;
  std::function<Error(std::string_view)> out_;
  Error err_;
  bool closed_ = false;
};

}  // namespace orvane::base
