// The station table: its five rows in list order, the exact look-up, the
// drawn queues' names and the JSON form.
#include "server/home/station_table.h"

#include <gtest/gtest.h>

namespace orvane::server::home {
namespace station_table_test {

// Spells out the station rows a second time, so an edit to the table fails here until the expected
// rows follow. The other tests try the look-up with near misses and compare the built names and
// the JSON text exactly. No fixture is needed, as the table is constant and the functions keep no
// state.
TEST(StationTableTest, FiveStationsInListOrder) {
  struct Want {
    Station station;
    std::string_view id, name, subtitle;
    int64_t hue;
    std::string_view kind;
  };
  const Want want[] = {
      {Station::kLibrary, "library", "Library Radio",
       "Your whole library on shuffle, steered by similarity", 230, "radio"},
      {Station::kDeepCuts, "deep-cuts", "Deep Cuts Radio", "Tracks you've never played", 200,
       "radio"},
      {Station::kTimeTravel, "time-travel", "Time Travel Radio",
       "A random decade from your collection", 120, "radio"},
      {Station::kRandomAlbum, "random-album", "Random Album Radio", "Whole albums, back to back",
       90, "queue"},
      {Station::kStyle, "style", "Style Radio", "A random genre from your collection", 170,
       "radio"},
  };
  // Stops on a different row count, before the loop could index past the end of want.
  ASSERT_EQ(kStations.size(), std::size(want));
  for (size_t i = 0; i < kStations.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    const StationDef& s = kStations[i];
    EXPECT_EQ(s.station, want[i].station);
    EXPECT_EQ(s.id, want[i].id);
    EXPECT_EQ(s.name, want[i].name);
    EXPECT_EQ(s.subtitle, want[i].subtitle);
    EXPECT_EQ(s.hue, want[i].hue);
    EXPECT_EQ(s.kind, want[i].kind);
    // Compares addresses: the look-up returns the table's own row, not a copy.
    EXPECT_EQ(FindStation(want[i].id), &s);
  }
}

TEST(StationTableTest, LookUpIsExact) {
  // A leading blank, a capital or an underscore for the hyphen is enough to miss.
  for (std::string_view id : {"x", "", " library", "Library", "deep_cuts"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(FindStation(id), nullptr);
  }
}

TEST(StationTableTest, DrawnQueueNames) {
  EXPECT_EQ(TimeTravelQueueName(1980), "Time Travel \u2014 1980s");
  EXPECT_EQ(TimeTravelQueueName(1990), "Time Travel \u2014 1990s");
  EXPECT_EQ(StyleQueueName("Jazz"), "Style Radio \u2014 Jazz");
}

TEST(StationTableTest, JsonMembers) {
  base::JsonWriter w;
  // Index 3 is the fourth row, the only one of kind "queue".
  WriteJSON(w, kStations[3]);
  EXPECT_EQ(w.str(), R"({"id":"random-album","name":"Random Album Radio",)"
                     R"("subtitle":"Whole albums, back to back","hue":90,"kind":"queue"})");
}

}  // namespace station_table_test
}  // namespace orvane::server::home
