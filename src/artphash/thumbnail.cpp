// Thumbnails through the libvips thumbnail operation, which shrinks while it
// loads where the picture's format allows.
#include "artphash/thumbnail.h"

#include <vips/vips8>

#include "artphash/artphash.h"

namespace orvane::artphash {

base::Error RenderThumbnail(const std::string& sourcePath, int64_t width, const std::string& target,
                            bool png) {
  if (const base::Error& err = StartVips()) return err;
  try {
    auto image = vips::VImage::thumbnail(
        sourcePath.c_str(), static_cast<int>(width),
        vips::VImage::option()->set("size", VIPS_SIZE_DOWN)->set("height", 100000));
    if (png) {
      image.pngsave(target.c_str());
    } else {
      image.jpegsave(target.c_str(), vips::VImage::option()->set("Q", 85)->set("strip", true));
    }
  } catch (const vips::VError& e) {
    return base::Error::New(e.what());
  }
  return {};
}

}  // namespace orvane::artphash
