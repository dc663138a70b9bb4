#include "artphash/testing/pictures.h"

#include <vips/vips8>

namespace orvane::artphash::testing {

int InitVips(const char* programName) { return VIPS_INIT(programName); }

void WriteBlackPNG(const std::string& path, int width, int height) {
  vips::VImage::black(width, height).pngsave(path.c_str());
}

int EncodedWidth(std::string_view bytes) {
  return vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "").width();
}

}  // namespace orvane::artphash::testing
