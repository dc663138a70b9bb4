// Thumbnails through the libvips thumbnail operation, which shrinks while it
// loads where the picture's format allows. The source is opened once: its
// header is checked from the open file and the picture decoded from the
// same file, so a file replaced in between is never decoded unchecked.
#include "artphash/thumbnail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

#include <vips/vips8>

#include "artphash/artphash.h"
#include "artphash/bmp.h"
#include "artphash/decoding.h"
#include "artphash/vips_error.h"

namespace orvane::artphash {

const base::Error kErrEmptyImage = base::Error::Sentinel("empty image");
const base::Error kErrNotLarger = base::Error::Sentinel("source not larger than rendition");

namespace {

using base::Error;
using base::Result;

// The first bytes of a file read for its signature, and a BMP's headers
// (the largest information header is 124 bytes, its bit fields inside).
constexpr size_t kStartBytes = 4096;

Error fileError(std::string_view what, const std::string& path) {
  return base::errorf("artphash: thumbnail: {} {}: {}", what, path, std::strerror(errno));
}

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now; false (errno set) when the close failed.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Up to limit bytes from the start of the open file, without moving its
// offset.
Result<std::string> readStart(int fd, size_t limit, const std::string& path) {
  std::string out(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::pread(fd, out.data() + got, limit - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileError("read", path);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Creates dir and its missing parents, each with mode 0700.
Error makeFolders(const std::string& dir) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return {};
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = makeFolders(dir.substr(0, slash))) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fileError("create", dir);
  return {};
}

// The height that keeps the source's aspect ratio: rounded half up, at
// least 1.
int64_t scaledHeight(const PictureHeader& source, int64_t width) {
  const int64_t height = (2 * source.height * width + source.width) / (2 * source.width);
  return height < 1 ? 1 : height;
}

// A libvips source reading the open file from its start. Throws
// vips::VError.
vips::VSource sourceAtStart(int fd) {
  // Sources made from one descriptor share its offset.
  ::lseek(fd, 0, SEEK_SET);
  return vips::VSource::new_from_descriptor(fd);
}

// ReadFileHeader over the open file.
Result<PictureHeader> fileHeader(int fd, const std::string& path) {
  if (const Error& err = StartVips()) return err;
  Result<std::string> start = readStart(fd, kStartBytes, path);
  if (!start) return start.error();
  try {
    return internal::ReadSourceHeader(*start, sourceAtStart(fd));
  } catch (const vips::VError& e) {
    return internal::DecodeError(e);
  }
}

// The shrunk picture; libvips's failures throw vips::VError. A BMP's pixels
// are decoded into bmp, which must outlive the image.
Result<vips::VImage> shrink(const PictureHeader& header, const internal::DecodePlan& plan, int fd,
                            const std::string& path, int64_t width, int64_t height,
                            std::optional<internal::BmpPicture>& bmp) {
  auto options = [&] {
    return vips::VImage::option()
        ->set("height", static_cast<int>(height))
        ->set("size", VIPS_SIZE_FORCE)
        ->set("no_rotate", true);
  };
  if (header.format == "bmp") {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fileError("stat", path);
    Result<std::string> bytes = readStart(fd, static_cast<size_t>(st.st_size), path);
    if (!bytes) return bytes.error();
    Result<internal::BmpPicture> picture = internal::DecodeBmp(*bytes, kMaxPixels);
    if (!picture) return base::wrap(picture.error(), "artphash: decode");
    bmp = std::move(*picture);
    return internal::BmpImage(*bmp).thumbnail_image(static_cast<int>(width), options());
  }
  if (header.format == "webp") {
    // Loaded at the plan's scale by hand: thumbnail would first load the
    // header at full size, and libvips's WebP loader allocates the canvas
    // of the size it loads at. The first frame of an animation, as below.
    return vips::VImage::webpload_source(sourceAtStart(fd),
                                         vips::VImage::option()
                                             ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                             ->set("fail_on", VIPS_FAIL_ON_TRUNCATED)
                                             ->set("scale", plan.webpScale))
        .thumbnail_image(static_cast<int>(width), options());
  }
  // thumbnail takes the first frame of an animation, and brings CMYK and
  // other colour spaces to sRGB through the picture's profile.
  return vips::VImage::thumbnail_source(sourceAtStart(fd), static_cast<int>(width),
                                        options()->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
}

// The rendition as 8-bit sRGB, or 8-bit grey: 16-bit samples (which
// thumbnail keeps) are brought down, any other colour space converted.
vips::VImage forDisplay(vips::VImage image) {
  const VipsInterpretation interpretation = image.interpretation();
  if (image.format() == VIPS_FORMAT_UCHAR && (interpretation == VIPS_INTERPRETATION_sRGB ||
                                              interpretation == VIPS_INTERPRETATION_B_W)) {
    return image;
  }
  image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  return image;
}

}  // namespace

Result<PictureHeader> ReadFileHeader(const std::string& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fileError("open", path);
  return fileHeader(in.get(), path);
}

Error RenderThumbnail(const base::Context& ctx, DecodeBudget& budget, const std::string& sourcePath,
                      const std::string& target, int64_t width, bool png) {
  if (const Error& err = StartVips()) return err;
  Fd in(::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fileError("open", sourcePath);
  Result<PictureHeader> header = fileHeader(in.get(), sourcePath);
  if (!header) return header.error();
  if (header->width <= 0 || header->height <= 0) return kErrEmptyImage;
  if (width < 1) return base::errorf("artphash: thumbnail: width {} is not positive", width);
  if (width >= header->width) return kErrNotLarger;
  const int64_t height = scaledHeight(*header, width);
  const internal::DecodePlan plan = internal::PlanDecode(*header, width, height);
  Result<DecodeBudget::Lease> lease = budget.Acquire(ctx, plan.leaseBytes);
  if (!lease) return lease.error();

  const size_t slash = target.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
  if (Error err = makeFolders(dir)) return err;
  std::string tmp = dir + "/.thumb-XXXXXX";
  Fd out(::mkstemp(tmp.data()));  // mode 0600
  if (out.get() < 0) return fileError("create", tmp);
  Error err;
  try {
    // Declared before the pictures, so that it goes after them.
    const internal::DecodeHold hold(std::move(*lease));
    std::optional<internal::BmpPicture> bmp;
    Result<vips::VImage> image =
        shrink(*header, plan, in.get(), sourcePath, width, height, bmp);
    if (!image) {
      err = image.error();
    } else {
      const vips::VImage shown = forDisplay(*image);
      vips::VTarget file = vips::VTarget::new_to_descriptor(out.get());
      if (png) {
        shown.pngsave_target(file, vips::VImage::option()->set("strip", true));
      } else {
        shown.jpegsave_target(file, vips::VImage::option()->set("Q", 85)->set("strip", true));
      }
    }
  } catch (const vips::VError& e) {
    err = internal::DecodeError(e);
  } catch (const std::exception& e) {
    err = base::errorf("artphash: decode: {}", e.what());
  }
  if (!err && !out.close()) err = fileError("write", tmp);
  if (!err && std::rename(tmp.c_str(), target.c_str()) != 0) err = fileError("rename", tmp);
  if (err) std::remove(tmp.c_str());
  return err;
}

}  // namespace orvane::artphash
