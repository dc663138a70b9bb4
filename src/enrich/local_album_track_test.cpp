// The JSON forms of the local album's tracks agree: the writer's text and
// the attribute value hold the same members in the same order.
#include "enrich/local_album_track.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::enrich {
namespace {

TEST(LocalAlbumTrack, WriterAndAttributeValueAgree) {
  const std::vector<LocalAlbumTrack> tracks = {
      {.disc = 1, .pos = 2, .title = "Opening", .lengthMs = 181500},
      {.disc = 2, .pos = 0, .title = "", .lengthMs = 0}};
  const std::string want = R"([{"Disc":1,"Pos":2,"Title":"Opening","LengthMs":181500},)"
                           R"({"Disc":2,"Pos":0,"Title":"","LengthMs":0}])";
  EXPECT_EQ(base::ToJSON(tracks), want);
  base::JsonWriter w;
  w.ValueOrdered(localAlbumTracksValue(tracks));
  EXPECT_EQ(w.str(), want);
  EXPECT_EQ(localAlbumTracksValue({}), base::JsonValue(base::JsonArray{}));
}

}  // namespace
}  // namespace orvane::enrich
