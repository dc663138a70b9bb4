// Artwork renditions: the first line of the input is the query of
// GET /artwork/{entityId} ("w=160&i=2&artworkId=a1"), read as the route
// reads it; the rest picks one of a few small real pictures (its first
// byte), the rendition's format (its second) and a raw width (the next
// eight, little-endian). The picture is rendered at the route's width and
// at the raw one: a rendition must come out at the asked width with the
// height that keeps the picture's aspect, in the asked format, and the
// decode budget must be whole again afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <vips/vips8>

#include "artphash/artphash.h"
#include "artphash/decode_budget.h"
#include "artphash/testing/pictures.h"
#include "artphash/thumbnail.h"
#include "base/context.h"
#include "base/text.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/temp_file.h"
#include "server/routes/routes_artwork.h"
#include "server/testing/recorder.h"

namespace {

using namespace orvane;

[[noreturn]] void fault(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "artwork rendition: %s %s\n", what, detail.c_str());
  std::abort();
}

struct Source {
  std::string path;
  int64_t width;
  int64_t height;
};

// The pictures, made once in a scratch folder: every format, one with
// transparency, one a single pixel high.
struct Pictures {
  fuzz::ScratchFolder folder;
  std::vector<Source> sources;

  Pictures() {
    if (const base::Error& err = artphash::StartVips()) fault("libvips", err.message());
    const struct {
      const char* name;
      int width;
      int height;
      bool transparent;
    } made[] = {
        {"a.jpg", 64, 48, false}, {"b.png", 64, 48, true}, {"c.gif", 48, 64, false},
        {"d.webp", 64, 48, false}, {"e.bmp", 37, 23, false}, {"f.png", 300, 1, false},
    };
    for (const auto& m : made) {
      const std::string path = folder.Write(m.name, "");
      artphash::testing::WritePicture(path, m.width, m.height, m.transparent);
      sources.push_back({path, m.width, m.height});
    }
  }
};

// What RenderThumbnail promises: the height rounded half up, at least 1.
int64_t wantHeight(const Source& s, int64_t width) {
  const int64_t h = (2 * s.height * width + s.width) / (2 * s.width);
  return h < 1 ? 1 : h;
}

void render(const Pictures& pictures, artphash::DecodeBudget& budget, const Source& source,
            int64_t width, bool png) {
  const std::string target = pictures.folder.Write(png ? "out.png" : "out.jpg", "");
  base::Error err = artphash::RenderThumbnail(base::Context::Background(), budget, source.path,
                                              target, width, png);
  if (budget.inFlight() != 0) fault("a rendition kept its lease");
  if (err) {
    if (width >= 1 && width < source.width) fault("a rendition failed:", err.message());
    return;
  }
  if (width < 1 || width >= source.width) fault("a rendition that should have been refused");
  base::Result<artphash::PictureHeader> got = artphash::ReadFileHeader(target);
  if (!got) fault("the rendition is no picture:", got.error().message());
  if (got->width != width || got->height != wantHeight(source, width)) {
    fault("the rendition's size is wrong:", std::to_string(got->width) + "x" +
                                                std::to_string(got->height));
  }
  if (got->format != (png ? "png" : "jpeg")) fault("the rendition's format is wrong");
  if (got->bytesPerBand != 1) fault("the rendition is not 8-bit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Pictures pictures;
  static artphash::DecodeBudget budget;
  const std::vector<std::string_view> fields = fuzz::SplitFields(fuzz::AsText(data, size), 2);

  server::http::Request r =
      server::testing::MakeRequest("GET", "/artwork/e?" + std::string(fields[0]));
  const server::routes::ArtworkQuery q = server::routes::artworkQuery(r);
  if (q.width != 0 && q.width != 160 && q.width != 320 && q.width != 640) {
    fault("a width that is no rendition width:", std::to_string(q.width));
  }
  if (q.index < 0 || q.index > 999'999'999) fault("an index out of range");
  if (q.artworkId != base::TrimSpace(q.artworkId)) fault("an untrimmed artwork id");

  const std::string_view rest = fields[1];
  if (rest.size() < 2) return 0;
  const Source& source = pictures.sources[static_cast<uint8_t>(rest[0]) % pictures.sources.size()];
  const bool png = (static_cast<uint8_t>(rest[1]) & 1) != 0;
  if (q.width > 0) render(pictures, budget, source, q.width, png);
  if (rest.size() >= 10) {
    uint64_t raw = 0;
    for (int i = 0; i < 8; ++i) {
      raw |= static_cast<uint64_t>(static_cast<uint8_t>(rest[2 + i])) << (8 * i);
    }
    render(pictures, budget, source, static_cast<int64_t>(raw), png);
  }
  return 0;
}
