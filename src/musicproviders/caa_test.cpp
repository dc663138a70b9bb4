/*
 * Checks how image records become artwork entries, without any network request: caaListing is not
 * called. The tables run caaLargestURL on its own, then artFromCAAImages, which calls it for each
 * image, so a wrong address choice can fail both. A last test looks at the text fields of a single
 * entry.
 */
#include "musicproviders/caa.h"

#include <gtest/gtest.h>

namespace orvane::musicproviders {
namespace {

// The address goes into the full-size field and the thumbnails stay at their defaults, so
// caaLargestURL has just this one address to pick.
caaImage image(std::string url, bool front, bool approved, std::string comment = "") {
  caaImage i;
  i.image = std::move(url);
  i.front = front;
  i.approved = approved;
  i.comment = std::move(comment);
  return i;
}

TEST(CAATest, LargestURL) {
  struct Case {
    std::string name;
    caaThumbnails thumbs;
    std::string image, want;
  } cases[] = {
      {"1200 first",
       {.size500 = "https://a/500", .size1200 = " https://a/1200 "},
       "https://a/full",
       "https://a/1200"},
      {"then the full image", {.size500 = "https://a/500"}, "https://a/full", "https://a/full"},
      {"then 500 before large",
       {.size500 = "https://a/500", .large = "https://a/large"},
       " ",
       "https://a/500"},
      {"then large",
       {.small = "https://a/small", .large = "https://a/large"},
       "",
       "https://a/large"},
      {"250 and small are not used", {.size250 = "https://a/250", .small = "https://a/s"}, "", ""},
      {"plain scheme made secure", {}, "http://a/full", "https://a/full"},
      {"capital scheme unchanged", {}, "HTTP://a/full", "HTTP://a/full"},
      {"other text unchanged", {}, "//a/full", "//a/full"},
  };
  // The trace adds the case name to a failure, which the shared expectation line alone would not
  // tell.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    caaImage i;
    i.thumbnails = c.thumbs;
    i.image = c.image;
    EXPECT_EQ(caaLargestURL(i), c.want);
  }
}

std::vector<std::string> kindsAndPaths(const std::vector<enrich::Art>& art) {
  std::vector<std::string> out;
  for (const auto& a : art) out.push_back(a.kind + " " + a.path);
  return out;
}

// The unapproved images matter most here: as the first usable front one becomes the cover,
// otherwise it disappears.
TEST(CAATest, ArtFromImages) {
  struct Case {
    std::string name;
    std::vector<caaImage> images;
    std::vector<std::string> want;
  } cases[] = {
      {"front first, approved second front a backdrop, unapproved one dropped",
       {image("https://a/1", true, false), image("https://a/2", true, true),
        image("https://a/3", true, false)},
       {"cover https://a/1", "backdrop https://a/2"}},
      {"approved back a backdrop, unapproved back dropped",
       {image("https://a/b1", false, true), image("https://a/b2", false, false)},
       {"backdrop https://a/b1"}},
      {"cover after a backdrop keeps listing order",
       {image("https://a/b", false, true), image("https://a/f", true, false)},
       {"backdrop https://a/b", "cover https://a/f"}},
      {"a front image without URL is skipped and the next front is the cover",
       {image("  ", true, true), image("https://a/f", true, false)},
       {"cover https://a/f"}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kindsAndPaths(artFromCAAImages(c.images)), c.want);
  }
}

TEST(CAATest, EntryFields) {
  auto art = artFromCAAImages({image("https://a/1", true, true, "  Front cover  ")});
  // ASSERT rather than EXPECT, because art[0] must not be read from an empty vector.
  ASSERT_EQ(art.size(), 1u);
  // Comparing against a whole Art covers the trimmed caption and the source label, which the kind
  // and path strings above leave out.
  EXPECT_EQ(art[0], (enrich::Art{.kind = "cover",
                                 .path = "https://a/1",
                                 .caption = "Front cover",
                                 .sourceLabel = "Cover Art Archive"}));
}

}  // namespace
}  // namespace orvane::musicproviders
