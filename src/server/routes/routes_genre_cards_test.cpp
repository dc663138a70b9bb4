// The music genre cards: the roll-up of the store's card rows into one card
// per top-level genre, and the route against a real catalogue for the
// console and for a member of one library, with its cache on a fake clock.
#include "server/routes/routes_genre_cards.h"

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "graph/store.h"
#include "server/routes/routes_playstate_test_fixture.h"

namespace orvane::server {

using graph::MusicGenreCardRow;
using routes::GenreCard;
using routes::GenreCardRoutes;
using routes::rollUpGenreCards;
using routes::sortGenreCards;

// Helpers named after the file: the unity build puts its neighbours' own
// helpers in the same compiler run.
namespace genre_cards_test {

using testing::ResponseRecorder;

// Each edge case of the roll-up on rows of its own.
TEST(GenreCardRollUp, SubtreesCyclesAndFrontingArtists) {
  const struct {
    const char* name;
    std::vector<MusicGenreCardRow> rows;
    std::vector<GenreCard> want;
  } cases[] = {
      {"a root with no albums of its own takes its subgenres' and no subgenre has a card",
       {{"rock", "Rock", "", 0, ""},
        {"indie", "Indie", "rock", 3, ""},
        {"shoe", "Shoegaze", "indie", 2, ""}},
       {{"rock", "Rock", 5, ""}}},
      {"a genre whose parent is not a genre row counts for no card",
       {{"rock", "Rock", "", 1, ""}, {"stray", "Stray", "gone", 4, "a1"}},
       {{"rock", "Rock", 1, ""}}},
      {"two genres that are each other's parent count for no card",
       {{"a", "A", "b", 3, ""}, {"b", "B", "a", 2, ""}, {"c", "C", "a", 1, ""}},
       {}},
      {"a root without albums beneath it has no card", {{"polka", "Polka", "", 0, "x"}}, {}},
      {"the root's own artist fronts its card",
       {{"jazz", "Jazz", "", 1, "own"}, {"bop", "Bop", "jazz", 9, "sub"}},
       {{"jazz", "Jazz", 10, "own"}}},
      {"else the subtree row with the most direct albums, the earlier on equal counts",
       {{"jazz", "Jazz", "", 1, ""},
        {"bop", "Bop", "jazz", 2, "first"},
        {"cool", "Cool", "jazz", 5, "most"},
        {"free", "Free", "cool", 5, "later"},
        {"fusion", "Fusion", "jazz", 7, ""}},
       {{"jazz", "Jazz", 20, "most"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rollUpGenreCards(c.rows, nullptr), c.want);
  }

  // The tops every row rolls up to.
  std::unordered_map<std::string, std::string> tops;
  (void)rollUpGenreCards({{"r", "R", "", 0, ""},
                          {"s", "S", "r", 1, ""},
                          {"t", "T", "s", 1, ""},
                          {"x", "X", "y", 1, ""},
                          {"y", "Y", "x", 1, ""}},
                         &tops);
  EXPECT_EQ(tops, (std::unordered_map<std::string, std::string>{
                      {"r", "r"}, {"s", "r"}, {"t", "r"}, {"x", "x"}, {"y", "y"}}));
}

TEST(GenreCardRollUp, SortsByAlbumCountThenName) {
  std::vector<GenreCard> cards = {
      {"r", "Rock", 4, ""}, {"j", "Jazz", 4, ""}, {"p", "Pop", 9, ""}, {"a", "ambient", 4, ""}};
  sortGenreCards(cards);
  std::vector<std::string> names;
  for (const auto& c : cards) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Pop", "Jazz", "Rock", "ambient"}));
  EXPECT_EQ(base::ToJSON(cards[0]), R"({"id":"p","name":"Pop","albumCount":9})");
  EXPECT_EQ(base::ToJSON(GenreCard{"r", "Rock", 4, "a1"}),
            R"({"id":"r","name":"Rock","albumCount":4,"artistId":"a1"})");
}

class GenreCardRoutesTest : public testing::ListRoutesTest {
 protected:
  void SetUp() override {
    ListRoutesTest::SetUp();
    routes_ = std::make_unique<GenreCardRoutes>(GenreCardRoutes::Services{
        .store = store_.get(), .access = access_.get(), .now = [this] { return now_; }});
  }

  void genre(const std::string& id, const std::string& parent = "") {
    entity(id, "music.genre");
    if (!parent.empty()) rel(id, parent, "music.subgenre_of");
  }
  // An album of the genre with one track that has a live file in the
  // library, by the artist as scanned album artist.
  void album(const std::string& id, const std::string& genreId, const std::string& library,
             const std::string& artist = "") {
    entity(id, "music.album");
    owned(id + "-t", "music.track", library);
    rel(id, id + "-t", "music.has_track");
    rel(id, genreId, "music.genre");
    if (!artist.empty()) {
      exec(
          "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,"
          "created_at) VALUES(?,?,?,'music.by','album_artist','scan','2024-01-01T00:00:00Z')",
          {id + ">by>" + artist, id, artist});
    }
  }
  void artist(const std::string& id, const std::string& genreId) {
    entity(id, "music.artist");
    rel(id, genreId, "music.genre");
    artwork(id);
  }

  ResponseRecorder get(http::Request r) {
    ResponseRecorder w;
    routes_->musicGenreCards(w, r);
    return w;
  }
  // The answer's cards as "id=count/artist", or the whole body when it is
  // not a 200 with a list.
  std::vector<std::string> cards(http::Request r) {
    auto w = get(std::move(r));
    EXPECT_EQ(w.code(), 200) << w.body();
    auto v = base::ParseJson(w.body());
    std::vector<std::string> out;
    if (!v || !v->is_object() || !v->at("cards").is_array()) return {w.body()};
    for (const auto& c : v->at("cards").as_array()) {
      std::string line =
          std::string(c.at("id").as_string()) + "=" + std::to_string(c.at("albumCount").as_int64());
      if (c.as_object().contains("artistId"))
        line += "/" + std::string(c.at("artistId").as_string());
      out.push_back(line);
    }
    return out;
  }
  static http::Request owner() { return console("GET", "/api/music/genre-cards"); }
  static http::Request ana() { return member("GET", "/api/music/genre-cards"); }

  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  std::unique_ptr<GenreCardRoutes> routes_;
};

// No genre with albums: null for the console, an empty list for a member.
TEST_F(GenreCardRoutesTest, NoCardsIsNullForTheOwnerAndEmptyForAMember) {
  genre("polka");
  EXPECT_EQ(get(owner()).body(), "{\"cards\":null}\n");
  EXPECT_EQ(get(ana()).body(), "{\"cards\":[]}\n");
  // Neither an empty list nor the rows that gave it are kept: the first
  // album shows at once.
  album("p1", "polka", "libA");
  EXPECT_EQ(cards(owner()), (std::vector<std::string>{"polka=1"}));
}

TEST_F(GenreCardRoutesTest, OwnerCardsRollUpSubtreesAndAreKeptFiveMinutes) {
  genre("rock");
  genre("indie", "rock");
  genre("jazz");
  genre("bop", "jazz");
  genre("loop-a");
  genre("loop-b", "loop-a");
  rel("loop-a", "loop-b", "music.subgenre_of");
  artist("mc", "indie");
  album("i1", "indie", "libA", "mc");
  album("i2", "indie", "libB");
  album("b1", "bop", "libA");
  album("j1", "jazz", "libB");
  album("l1", "loop-a", "libA");
  EXPECT_EQ(cards(owner()), (std::vector<std::string>{"jazz=2", "rock=2/mc"}));

  // Two calls within five minutes answer one count, albums added or not.
  album("r1", "rock", "libA");
  now_ += std::chrono::seconds(299);
  EXPECT_EQ(cards(owner()), (std::vector<std::string>{"jazz=2", "rock=2/mc"}));
  now_ += std::chrono::seconds(2);
  EXPECT_EQ(cards(owner()), (std::vector<std::string>{"rock=3/mc", "jazz=2"}));
}

// A member counts only the albums it may see, loses a card with none and
// an artist outside its libraries; every visible album counts.
TEST_F(GenreCardRoutesTest, MemberCardsCountTheAlbumsItMaySee) {
  genre("rock");
  genre("indie", "rock");
  genre("jazz");
  genre("pop");
  artist("hidden", "pop");  // credited only on an album of libB
  album("i1", "indie", "libA");
  album("i2", "indie", "libB");
  album("r1", "rock", "libA");
  album("j1", "jazz", "libB");
  album("p1", "pop", "libB", "hidden");
  album("p2", "pop", "libA");
  // An album linked to two genres of one subtree counts once.
  rel("r1", "indie", "music.genre");
  // The owner's counts are the genres' album edges: r1 counts twice.
  EXPECT_EQ(cards(owner()), (std::vector<std::string>{"rock=4", "pop=2/hidden", "jazz=1"}));
  EXPECT_EQ(cards(ana()), (std::vector<std::string>{"rock=2", "pop=1"}));

  // A member of the other library has its own count over the same rows.
  addUser("bo");
  setGrants("bo", {grant("libB", true, true)});
  auto bo = [] { return memberOf("bo", "GET", "/api/music/genre-cards"); };
  EXPECT_EQ(cards(bo()), (std::vector<std::string>{"jazz=1", "pop=1/hidden", "rock=1"}));

  // The card rows are kept for every caller, and a member's recount with
  // them, by its libraries: a new album or genre counts once the rows are
  // read again.
  album("j2", "jazz", "libA");
  genre("folk");
  album("f1", "folk", "libA");
  now_ += std::chrono::seconds(299);
  EXPECT_EQ(cards(ana()), (std::vector<std::string>{"rock=2", "pop=1"}));
  EXPECT_EQ(cards(bo()), (std::vector<std::string>{"jazz=1", "pop=1/hidden", "rock=1"}));
  now_ += std::chrono::seconds(2);
  EXPECT_EQ(cards(ana()), (std::vector<std::string>{"rock=2", "folk=1", "jazz=1", "pop=1"}));
  EXPECT_EQ(cards(bo()), (std::vector<std::string>{"jazz=1", "pop=1/hidden", "rock=1"}));
}

TEST_F(GenreCardRoutesTest, NoStoreAnswers503) {
  GenreCardRoutes bare(GenreCardRoutes::Services{.store = nullptr, .access = access_.get()});
  ResponseRecorder w;
  auto r = owner();
  bare.musicGenreCards(w, r);
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(w.body(), "{\"error\":\"store unavailable\"}\n");
}

}  // namespace genre_cards_test
}  // namespace orvane::server
