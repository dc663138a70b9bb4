/*
 * Checks the text and address helpers with tables of inputs and wanted results, then runs the two
 * functions that send requests against a fake Wikimedia server. Each route of the fake pairs a
 * path and some query values with an answer, given as a fixture name or as inline text with an
 * optional status. The tests compare both the returned values and the requests that the fake
 * recorded. Recorded requests add up, so the table loops clear them before each case.
 */
#include "wikimedia/commons.h"

#include <gtest/gtest.h>

#include "wikimedia/testing/fake_wikimedia.h"

namespace orvane::wikimedia {
namespace {

using testing::FakeRoute;
using testing::FakeWikimedia;

constexpr char kAPI[] = "/w/api.php";

TEST(CommonsTest, TextCleaningAndFileNames) {
  // The rows cover, in turn: a prefix that shows only once its tag is gone, both forms of the
  // no-break space, brackets that are not tags, a prefix without its space, and text that is
  // nothing but a tag.
  const std::pair<std::string, std::string> metas[] = {
      {"<span lang=\"en\">English: Band on stage</span> &amp;", "Band on stage &"},
      {"a\u00a0&nbsp;b\n\t c", "a b c"},
      {"<>x < y", "<>x < y"},
      {"English:no space", "English:no space"},
      {"<br/>", ""},
  };
  for (const auto& [in, want] : metas) EXPECT_EQ(cleanCommonsMeta(in), want) << in;

  // ".hidden" shows that a leading dot starts no extension, and "file:x.jpg" that the prefix is
  // matched by case.
  const std::pair<std::string, std::string> names[] = {
      {" File:Night_Songs_poster.jpg ", "Night Songs poster"},
      {"File:.hidden", ".hidden"},
      {"A.b.c.png", "A.b.c"},
      {"file:x.jpg", "file:x"},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(cleanCommonsFilename(in), want) << in;

  // The less plain rows: an extension in the query is ignored, one in a directory name does not
  // count, the rendition of an SVG is judged by its final ".png", and "%2E" is decoded to a dot
  // before the test.
  const std::pair<std::string, bool> urls[] = {
      {"https://upload.wikimedia.org/a/B.JPG", true},
      {"https://upload.wikimedia.org/a/b.jpeg?x=1.svg", true},
      {"https://upload.wikimedia.org/a/b.svg", false},
      {"https://upload.wikimedia.org/a/b.tif", false},
      {"https://upload.wikimedia.org/a.png/b", false},
      {"https://upload.wikimedia.org/b.svg/1600px-b.svg.png", true},
      {"https://upload.wikimedia.org/a/b%2Ewebp", true},
      {"http://[bad", false},
  };
  for (const auto& [in, want] : urls) EXPECT_EQ(isCommonsGalleryImageURL(in), want) << in;
}

TEST(CommonsTest, ArtworkKind) {
  struct Case {
    std::string type;
    std::string file;
    int position;
    std::string want;
  };
  // The "CUTOUT logo" row pins the order of the name tests and their disregard of case. "Band
  // live.jpg" at 3 and "Front.jpg" at 2 show that position is ignored for artists and albums, and
  // -1 counts as the first picture.
  const Case cases[] = {
      {"music.artist", "Band_logo.svg", 0, "logo"},
      {"music.artist", "Band live.jpg", 3, "photo"},
      {"movies.movie", "Harbour.jpg", 0, "poster"},
      {"movies.movie", "Harbour set.jpg", 1, "backdrop"},
      {"movies.movie", "Harbour CUTOUT logo.png", 1, "clearart"},
      {"tv.show", "Show banner.jpg", 0, "banner"},
      {"tv.show", "Desktop Wallpaper.jpg", 0, "fanart"},
      {"music.album", "Front.jpg", 2, "cover"},
      {"games.person", "Portrait.jpg", 0, "photo"},
      {"books.book", "Cover.jpg", -1, "poster"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.file);
    EXPECT_EQ(wikidataArtworkKind(c.type, c.file, c.position), c.want);
  }
}

TEST(CommonsTest, ImageMetadata) {
  // The titles are written with underscores while a case below uses spaces, so that route matches
  // only if the name was converted. "Missing" is a successful answer without image info; "Broken"
  // is a failed request.
  FakeWikimedia fake({
      {kAPI, {{"titles", "File:The_Lanterns_live_2010.jpg"}, {"prop", "imageinfo"},
              {"iiprop", "extmetadata|user|timestamp"}},
       "commons_imageinfo.json"},
      {kAPI, {{"titles", "File:Bare.jpg"}}, "commons_imageinfo_bare.json"},
      {kAPI, {{"titles", "File:Missing.jpg"}}, "", R"({"query":{"pages":{"-1":{"missing":""}}}})"},
      {kAPI, {{"titles", "File:Broken.jpg"}}, "", "{}", 500},
  });
  auto p = fake.provider();
  auto ctx = base::Context::Background();
  struct Case {
    std::string file;
    commonsMetadata want;
    // A count of 0 proves that a blank name returns before anything is sent.
    std::size_t requests;
  };
  const Case cases[] = {
      {" The Lanterns live 2010.jpg",
       {"Band on stage &", "2010-06-30 21:14:00", "Photog Smith", "CC BY-SA 3.0"}, 1},
      {"Bare.jpg", {"", "2001-01-01T00:00:00Z", "Someone", ""}, 1},
      {"Missing.jpg", {}, 1},
      {"Broken.jpg", {}, 1},
      {"   ", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Without this the count below would include the requests of earlier cases.
    fake.clearRequests();
    EXPECT_EQ(commonsImageMetadata(p, ctx, c.file), c.want);
    EXPECT_EQ(fake.requests().size(), c.requests);
  }
}

TEST(CommonsTest, CategoryImages) {
  FakeWikimedia fake({
      {kAPI, {{"generator", "categorymembers"}, {"gcmtitle", "Category:The Lanterns"}},
       "commons_category.json"},
      {kAPI, {{"gcmtitle", "Category:Broken"}}, "", "{}", 503},
  });
  auto p = fake.provider();
  auto ctx = base::Context::Background();

  // The limit 0 is out of range, so 12 must be asked for; the recorded "gcmlimit" is checked
  // further down.
  auto pictures = commonsCategoryImages(p, ctx, "Category:The Lanterns", 0);
  std::vector<std::string> paths;
  for (const auto& a : pictures) paths.push_back(a.path);
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "https://upload.wikimedia.org/thumb/a/The_Lanterns_2012.jpg/"
                       "1600px-The_Lanterns_2012.jpg",
                       "https://upload.wikimedia.org/thumb/b/Lanterns_logo.svg/"
                       "1600px-Lanterns_logo.svg.png",
                       "https://upload.wikimedia.org/e/Stage_left.JPEG",
                       "https://upload.wikimedia.org/f/Crowd.webp",
                   }));
  // This must be an ASSERT: the lines below index into the list, which would be out of bounds if
  // it were shorter.
  ASSERT_EQ(pictures.size(), 4u);
  EXPECT_EQ(pictures[0].caption, "Lanterns in 2012");
  EXPECT_EQ(pictures[0].author, "Ann");
  EXPECT_EQ(pictures[0].license, "CC0");
  EXPECT_EQ(pictures[0].date, "2012-01-01T00:00:00Z");
  EXPECT_EQ(pictures[0].kind, "photo");
  EXPECT_EQ(pictures[0].sourceLabel, "Wikimedia Commons");
  EXPECT_EQ(pictures[2].caption, "Stage left");
  EXPECT_EQ(pictures[2].author, "U7");

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query.at("gcmlimit"), "12");
  EXPECT_EQ(reqs[0].query.at("iiurlwidth"), "1600");
  EXPECT_EQ(reqs[0].query.at("gcmtype"), "file");
  EXPECT_EQ(reqs[0].query.at("iiprop"), "url|extmetadata|user|timestamp");

  struct Case {
    std::string category;
    int limit;
    std::string wantLimit;  // the asked limit; empty: no request
    std::size_t pictures;
  };
  // 24 is the upper edge and is sent as it is, while -3 and 25 both become 12. The rows with
  // limits 2 and 1 show that the result is cut to the limit. "Broken" still sends its one request.
  const Case cases[] = {
      {"The Lanterns", 2, "2", 2},  {" Category:The Lanterns ", 1, "1", 1},
      {"Category:The Lanterns", 24, "24", 4},
      {"The Lanterns", -3, "12", 4}, {"The Lanterns", 25, "12", 4},
      {"Broken", 5, "5", 0},         {"Category:  ", 5, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.category + " " + std::to_string(c.limit));
    fake.clearRequests();
    EXPECT_EQ(commonsCategoryImages(p, ctx, c.category, c.limit).size(), c.pictures);
    auto got = fake.requests();
    if (c.wantLimit.empty()) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].query.at("gcmlimit"), c.wantLimit);
    }
  }
}

}  // namespace
}  // namespace orvane::wikimedia
