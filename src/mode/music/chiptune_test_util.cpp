// The gzip writer of the chiptune test headers.
#include "mode/music/chiptune_test_util.h"

#include <zlib.h>

namespace orvane::mode::music::testutil {

// Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own.
std::string gzip(std::string_view plain) {
  z_stream zs{};
  EXPECT_EQ(
      deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  // The buffer covers the worst case, so a single deflate call with Z_FINISH can complete the
  // stream; the resize below cuts off the unused rest.
  std::string out(deflateBound(&zs, plain.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace orvane::mode::music::testutil
