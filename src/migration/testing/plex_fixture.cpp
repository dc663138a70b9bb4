// The Plex-like fixture file and the fakes that serve it; see
// plex_fixture.h.
#include "migration/testing/plex_fixture.h"

#include <filesystem>
#include <map>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "base/text.h"

namespace orvane::migration::testing {

namespace sql = base::sqlite;
using httpclient::testing::FakeAnswer;
using httpclient::testing::FakeRequest;
using httpclient::testing::FakeRoute;
using httpclient::testing::FakeService;

namespace {

// Rows are tied together in two ways. Parts, guids and collection links hold the integer id of
// their item, while sections, parents and playlist entries are named by their text keys. No
// foreign key is declared, so the schema does not check that a named row exists. The fakes order
// most lists by id, which follows the order of insertion. view_count and user_rating may be null,
// and null means something else than 0 when an item is served.
constexpr std::string_view kFixtureSchema = R"sql(
CREATE TABLE server (machine_identifier TEXT NOT NULL, version TEXT NOT NULL);
CREATE TABLE sections (
  id INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE, type TEXT NOT NULL, title TEXT NOT NULL);
CREATE TABLE section_locations (
  id INTEGER PRIMARY KEY, section_key TEXT NOT NULL, path TEXT NOT NULL);
CREATE TABLE metadata_items (
  id INTEGER PRIMARY KEY, rating_key TEXT NOT NULL UNIQUE, section_key TEXT NOT NULL,
  type_code INTEGER NOT NULL, type TEXT NOT NULL, title TEXT NOT NULL,
  parent_rating_key TEXT NOT NULL, grandparent_rating_key TEXT NOT NULL,
  parent_title TEXT NOT NULL, grandparent_title TEXT NOT NULL,
  year INTEGER NOT NULL, idx INTEGER NOT NULL, parent_index INTEGER NOT NULL,
  duration INTEGER NOT NULL, media_duration INTEGER NOT NULL, view_count INTEGER,
  view_offset INTEGER NOT NULL, last_viewed_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
  user_rating REAL);
CREATE INDEX metadata_items_by_section ON metadata_items (section_key, type_code, id);
CREATE TABLE media_parts (
  id INTEGER PRIMARY KEY, item_id INTEGER NOT NULL, file TEXT NOT NULL, size INTEGER NOT NULL,
  duration INTEGER NOT NULL, hash TEXT NOT NULL);
CREATE INDEX media_parts_by_item ON media_parts (item_id, id);
CREATE TABLE guids (id INTEGER PRIMARY KEY, item_id INTEGER NOT NULL, guid TEXT NOT NULL);
CREATE INDEX guids_by_item ON guids (item_id, id);
CREATE TABLE collections (
  id INTEGER PRIMARY KEY, section_key TEXT NOT NULL, tag TEXT NOT NULL,
  UNIQUE (section_key, tag));
CREATE TABLE collection_items (collection_id INTEGER NOT NULL, item_id INTEGER NOT NULL);
CREATE INDEX collection_items_by_item ON collection_items (item_id);
CREATE TABLE playlists (id INTEGER PRIMARY KEY, rating_key TEXT NOT NULL UNIQUE, title TEXT NOT NULL);
CREATE TABLE playlist_items (
  playlist_id INTEGER NOT NULL, position INTEGER NOT NULL, rating_key TEXT NOT NULL);
CREATE INDEX playlist_items_by_playlist ON playlist_items (playlist_id, position);
CREATE TABLE shares (
  id INTEGER PRIMARY KEY, user_id TEXT NOT NULL, email TEXT NOT NULL, username TEXT NOT NULL,
  section_keys TEXT NOT NULL);
)sql";

// The number is stored beside the type's name and is what the "type" parameter of a section
// listing is matched with. An unknown type gets 0; a listing with type 0 is not filtered, so such
// an item shows up just in unfiltered listings.
int fixtureTypeCode(std::string_view type) {
  if (type == "movie") return 1;
  if (type == "show") return 2;
  if (type == "season") return 3;
  if (type == "episode") return 4;
  if (type == "artist") return 8;
  if (type == "album") return 9;
  if (type == "track") return 10;
  return 0;
}

// For inserts whose new row id nobody needs. Where the id matters, the callers use Exec directly
// and read lastInsertId.
base::Error fixtureExec(sql::Stmt& st) {
  auto r = st.Exec();
  return r ? base::Error() : r.error();
}

}  // namespace

// --- the writer ---

struct PlexFixtureWriter::Impl {
  std::unique_ptr<sql::Conn> conn;
  // Declared after conn: destroyed before it.
  std::optional<sql::Stmt> section, location, item, part, guid, collection, collectionItem,
      playlist, playlistItem, share;
  // The row id of each collection made so far, by section key and tag, the same pair the table
  // declares unique. The same tag in two sections is therefore two collections.
  std::map<std::pair<std::string, std::string>, int64_t> collectionIds;
  // Set by Finish. It makes a second Finish do nothing and keeps the destructor from ending a
  // transaction that Finish has already dealt with.
  bool finished = false;
};

PlexFixtureWriter::PlexFixtureWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PlexFixtureWriter::~PlexFixtureWriter() {
  if (impl_ && impl_->conn && !impl_->finished) {
    (void)impl_->conn->ExecScript(base::Context::Background(), "ROLLBACK");
  }
}

// Starts a new file at path and leaves it inside an open transaction with the server row written
// and the insert statements prepared. The Add methods then fill it, and Finish commits and closes.
// Any failure on the way returns the error and no writer.
base::Result<std::unique_ptr<PlexFixtureWriter>> PlexFixtureWriter::Create(
    const std::string& path, const PlexServerRow& server) {
  std::error_code ec;
  // ec is not looked at, as a file that does not exist is the usual case. If an old fixture did
  // stay in place, the schema below would fail, since its CREATE TABLE statements do not allow for
  // existing tables.
  std::filesystem::remove(path, ec);
  sql::ConnOptions co;
  co.filename = path;
  auto conn = sql::Conn::Open(co);
  if (!conn) return conn.error();
  auto impl = std::make_unique<Impl>();
  impl->conn = std::move(*conn);
  const auto ctx = base::Context::Background();
  if (auto err = impl->conn->ExecScript(ctx, kFixtureSchema)) return err;
  if (auto err = impl->conn->ExecScript(ctx, "PRAGMA journal_mode=OFF; BEGIN")) return err;
  if (auto r = impl->conn->Exec(ctx, "INSERT INTO server VALUES (?, ?)",
                                {server.machineIdentifier, server.version});
      !r) {
    return r.error();
  }
  // Pairs each statement slot of Impl with its text, so one loop can prepare them. This follows
  // the schema because SQLite resolves table and column names when it prepares. The order of the
  // columns in a text must match the parameter numbers bound in the Add method that uses it.
  struct {
    std::optional<sql::Stmt>* into;
    std::string_view text;
  } statements[] = {
      {&impl->section, "INSERT INTO sections (key, type, title) VALUES (?, ?, ?)"},
      {&impl->location, "INSERT INTO section_locations (section_key, path) VALUES (?, ?)"},
      {&impl->item,
       "INSERT INTO metadata_items (rating_key, section_key, type_code, type, title, "
       "parent_rating_key, grandparent_rating_key, parent_title, grandparent_title, year, idx, "
       "parent_index, duration, media_duration, view_count, view_offset, last_viewed_at, "
       "updated_at, user_rating) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"},
      {&impl->part,
       "INSERT INTO media_parts (item_id, file, size, duration, hash) VALUES (?, ?, ?, ?, ?)"},
      {&impl->guid, "INSERT INTO guids (item_id, guid) VALUES (?, ?)"},
      {&impl->collection, "INSERT INTO collections (section_key, tag) VALUES (?, ?)"},
      {&impl->collectionItem,
       "INSERT INTO collection_items (collection_id, item_id) VALUES (?, ?)"},
      {&impl->playlist, "INSERT INTO playlists (rating_key, title) VALUES (?, ?)"},
      {&impl->playlistItem,
       "INSERT INTO playlist_items (playlist_id, position, rating_key) VALUES (?, ?, ?)"},
      {&impl->share,
       "INSERT INTO shares (user_id, email, username, section_keys) VALUES (?, ?, ?, ?)"},
  };
  for (auto& s : statements) {
    auto st = sql::Stmt::Prepare(*impl->conn, s.text);
    if (!st) return st.error();
    s.into->emplace(std::move(*st));
  }
  return std::unique_ptr<PlexFixtureWriter>(new PlexFixtureWriter(std::move(impl)));
}

// Writes the section and then a row for each folder. The order of calls, and of folders within
// one, becomes the order in which "/library/sections" lists them.
base::Error PlexFixtureWriter::AddSection(const PlexSectionRow& row) {
  auto& st = *impl_->section;
  st.BindText(1, row.key);
  st.BindText(2, row.type);
  st.BindText(3, row.title);
  if (auto err = fixtureExec(st)) return err;
  for (const auto& folder : row.folders) {
    auto& loc = *impl_->location;
    loc.BindText(1, row.key);
    loc.BindText(2, folder);
    if (auto err = fixtureExec(loc)) return err;
  }
  return base::Error();
}

// Writes the item's own row first, because its parts, guids and collection links all need the id
// that insert yields. The order of calls is the order in which a section's items are later paged.
base::Error PlexFixtureWriter::AddItem(const PlexItemRow& row) {
  auto& st = *impl_->item;
  st.BindText(1, row.ratingKey);
  st.BindText(2, row.sectionKey);
  st.BindInt(3, fixtureTypeCode(row.type));
  st.BindText(4, row.type);
  st.BindText(5, row.title);
  st.BindText(6, row.parentRatingKey);
  st.BindText(7, row.grandparentRatingKey);
  st.BindText(8, row.parentTitle);
  st.BindText(9, row.grandparentTitle);
  st.BindInt(10, row.year);
  st.BindInt(11, row.index);
  st.BindInt(12, row.parentIndex);
  st.BindInt(13, row.durationMs);
  st.BindInt(14, row.mediaDurationMs);
  // Null and 0 are kept apart: the server leaves viewCount out for null but sends a stored 0, so a
  // test can have an item with an explicit count of none.
  if (row.viewCount) {
    st.BindInt(15, *row.viewCount);
  } else {
    st.BindNull(15);
  }
  st.BindInt(16, row.viewOffsetMs);
  st.BindInt(17, row.lastViewedAt);
  st.BindInt(18, row.updatedAt);
  if (row.userRating) {
    st.BindDouble(19, *row.userRating);
  } else {
    st.BindNull(19);
  }
  auto res = st.Exec();
  if (!res) return res.error();
  // Taken now, before the inserts below add rows of their own.
  const int64_t id = res->lastInsertId;
  for (const auto& p : row.parts) {
    auto& ps = *impl_->part;
    ps.BindInt(1, id);
    ps.BindText(2, p.file);
    ps.BindInt(3, p.size);
    ps.BindInt(4, p.durationMs);
    ps.BindText(5, p.hash);
    if (auto err = fixtureExec(ps)) return err;
  }
  for (const auto& g : row.guids) {
    auto& gs = *impl_->guid;
    gs.BindInt(1, id);
    gs.BindText(2, g);
    if (auto err = fixtureExec(gs)) return err;
  }
  for (const auto& tag : row.collections) {
    // The first item with a tag in a section creates the collection, and later ones reuse its id.
    // In SmallPlexLibrary, items 101 and 102 both carry "Favourites" in section 1, which gives one
    // collection row and two links.
    auto [it, added] = impl_->collectionIds.try_emplace({row.sectionKey, tag}, 0);
    if (added) {
      auto& cs = *impl_->collection;
      cs.BindText(1, row.sectionKey);
      cs.BindText(2, tag);
      auto r = cs.Exec();
      if (!r) return r.error();
      it->second = r->lastInsertId;
    }
    auto& ci = *impl_->collectionItem;
    ci.BindInt(1, it->second);
    ci.BindInt(2, id);
    if (auto err = fixtureExec(ci)) return err;
  }
  return base::Error();
}

// Entries are numbered from 0 in the order given, and that position is what they are served by.
// They are stored as rating keys and not looked up here, so a playlist may be added before its
// items.
base::Error PlexFixtureWriter::AddPlaylist(const PlexPlaylistRow& row) {
  auto& st = *impl_->playlist;
  st.BindText(1, row.ratingKey);
  st.BindText(2, row.title);
  auto res = st.Exec();
  if (!res) return res.error();
  int64_t position = 0;
  for (const auto& key : row.itemKeys) {
    auto& pi = *impl_->playlistItem;
    pi.BindInt(1, res->lastInsertId);
    pi.BindInt(2, position++);
    pi.BindText(3, key);
    if (auto err = fixtureExec(pi)) return err;
  }
  return base::Error();
}

base::Error PlexFixtureWriter::AddShare(const PlexShareRow& row) {
  auto& st = *impl_->share;
  // {"2", "1"} is stored as "2,1", in the order given. FakePlexAccount splits the text at commas
  // again, so a section key must not contain one.
  const std::string keys = fmt::format("{}", fmt::join(row.sectionKeys, ","));
  st.BindText(1, row.userId);
  st.BindText(2, row.email);
  st.BindText(3, row.username);
  st.BindText(4, keys);
  return fixtureExec(st);
}

base::Error PlexFixtureWriter::Finish() {
  if (impl_->finished) return base::Error();
  impl_->finished = true;
  if (auto err = impl_->conn->ExecScript(base::Context::Background(), "COMMIT")) return err;
  // The prepared statements are released before Close, as SQLite's plain close refuses a
  // connection that still has unfinalized statements.
  impl_->section.reset();
  impl_->location.reset();
  impl_->item.reset();
  impl_->part.reset();
  impl_->guid.reset();
  impl_->collection.reset();
  impl_->collectionItem.reset();
  impl_->playlist.reset();
  impl_->playlistItem.reset();
  impl_->share.reset();
  return impl_->conn->Close();
}

// Writes a whole library in one go and stops at the first error. The rows go in as the vectors
// hold them, and the ids they get that way set the order of the fakes' answers.
base::Error WritePlexFixture(const std::string& path, const PlexLibraryRows& rows) {
  auto w = PlexFixtureWriter::Create(path, rows.server);
  if (!w) return w.error();
  for (const auto& s : rows.sections) {
    if (auto err = (*w)->AddSection(s)) return err;
  }
  for (const auto& i : rows.items) {
    if (auto err = (*w)->AddItem(i)) return err;
  }
  for (const auto& p : rows.playlists) {
    if (auto err = (*w)->AddPlaylist(p)) return err;
  }
  for (const auto& s : rows.shares) {
    if (auto err = (*w)->AddShare(s)) return err;
  }
  return (*w)->Finish();
}

// --- the small library ---

PlexLibraryRows SmallPlexLibrary() {
  // Seventeen items in three sections: two movies; a show with three seasons of two episodes each;
  // an artist with one album of three tracks. The values are fixed and chosen by hand or from loop
  // counters, so each call returns the same rows. Tests may rely on any key or position here, so a
  // change to one is a change for them too.
  PlexLibraryRows lib;
  lib.sections = {
      {"1", "movie", "Movies", {"/media/movies"}},
      {"2", "show", "TV Shows", {"/media/tv", "/media/tv-archive"}},
      {"3", "artist", "Music", {"/media/music"}},
  };

  PlexItemRow walk;
  walk.ratingKey = "101";
  walk.sectionKey = "1";
  walk.type = "movie";
  walk.title = "The Long Walk";
  walk.year = 1999;
  walk.durationMs = 5'400'000;
  walk.mediaDurationMs = 5'400'000;
  walk.parts = {{"/media/movies/The Long Walk (1999)/The Long Walk.mkv", 1'500'000'000, 5'400'000,
                 "5d41402abc4b2a76"}};
  // Three shapes of identifier on one item: one with a query part, one plain, and one of the plex
  // scheme.
  walk.guids = {"imdb://tt0111161?lang=en", "tmdb://278", "plex://movie/5d7768ba96b655001fdc0408"};
  walk.viewCount = 2;
  walk.lastViewedAt = 1'700'000'000;
  walk.userRating = 8.5;
  walk.collections = {"Favourites"};
  lib.items.push_back(walk);

  PlexItemRow split;
  split.ratingKey = "102";
  split.sectionKey = "1";
  split.type = "movie";
  split.title = "Two Parts & More";
  split.year = 2005;
  split.durationMs = 7'200'000;
  split.mediaDurationMs = 7'200'000;
  // An item in two files. The first part has no duration and no hash, and both members are left
  // out of its JSON; the second part has both.
  split.parts = {{"/media/movies/Two Parts/cd1.avi", 700'000'000, 0, ""},
                 {"/media/movies/Two Parts/cd2.avi", 690'000'000, 3'600'000, "ff00ff00"}};
  // The same identifier twice, in the long agent form and in the short one, for a reader that has
  // to recognise them as one.
  split.guids = {"com.plexapp.agents.imdb://tt0000102?lang=en", "imdb://tt0000102"};
  split.collections = {"Favourites"};
  lib.items.push_back(split);

  PlexItemRow show;
  show.ratingKey = "201";
  show.sectionKey = "2";
  show.type = "show";
  show.title = "Harbour Lights";
  show.year = 2010;
  show.guids = {"tvdb://70001"};
  show.collections = {"Drama"};
  lib.items.push_back(show);
  // Season 2 has key "212" and its episodes "2121" and "2122". Adding s * 10 + e makes each
  // episode's size its own: 400000021 for season 2, episode 1. The pushes of season 1 land at
  // positions 3, 4 and 5, after two movies and the show. The lines after the loop address 4 and 5,
  // episodes "2111" and "2112", by number, so an item put in earlier would shift them.
  for (int s = 1; s <= 3; s++) {
    PlexItemRow season;
    season.ratingKey = fmt::format("21{}", s);
    season.sectionKey = "2";
    season.type = "season";
    season.title = fmt::format("Season {}", s);
    season.parentRatingKey = "201";
    season.parentTitle = "Harbour Lights";
    season.index = s;
    lib.items.push_back(season);
    for (int e = 1; e <= 2; e++) {
      PlexItemRow ep;
      ep.ratingKey = fmt::format("21{}{}", s, e);
      ep.sectionKey = "2";
      ep.type = "episode";
      ep.title = fmt::format("Episode {}.{}", s, e);
      ep.parentRatingKey = season.ratingKey;
      ep.grandparentRatingKey = "201";
      ep.parentTitle = season.title;
      ep.grandparentTitle = "Harbour Lights";
      ep.parentIndex = s;
      ep.index = e;
      ep.durationMs = 2'700'000;
      ep.mediaDurationMs = 2'700'000;
      ep.parts = {{fmt::format("/media/tv/Harbour Lights/Season {:02}/Harbour Lights - "
                               "S{:02}E{:02}.mkv",
                               s, s, e),
                   400'000'000 + s * 10 + e, 2'700'000, ""}};
      ep.guids = {fmt::format("tvdb://7000{}{}", s, e)};
      lib.items.push_back(ep);
    }
  }
  // Seen once and no more: a view count of 0 and no offset.
  lib.items[4].viewCount = 0;
  // Half watched, with only an update time.
  lib.items[5].viewOffsetMs = 600'000;
  lib.items[5].updatedAt = 1'700'000'500;

  PlexItemRow artist;
  artist.ratingKey = "301";
  artist.sectionKey = "3";
  artist.type = "artist";
  artist.title = "The Quiet Band";
  artist.guids = {"mbid://0383dadf-2a4e-4d10-a46a-e9e041da8eb3"};
  lib.items.push_back(artist);
  PlexItemRow album;
  album.ratingKey = "311";
  album.sectionKey = "3";
  album.type = "album";
  album.title = "First Light";
  album.parentRatingKey = "301";
  album.parentTitle = "The Quiet Band";
  album.year = 2015;
  album.guids = {"mbid://f5093c06-23e3-404f-aeaa-40f72885ee3a"};
  album.collections = {"Road Trip"};
  lib.items.push_back(album);
  // Tracks "3111" to "3113", with durations of 201000, 202000 and 203000 ms and sizes that differ
  // by one byte, so no two can be taken for each other by either value.
  for (int t = 1; t <= 3; t++) {
    PlexItemRow track;
    track.ratingKey = fmt::format("311{}", t);
    track.sectionKey = "3";
    track.type = "track";
    track.title = fmt::format("Song {}", t);
    track.parentRatingKey = "311";
    track.grandparentRatingKey = "301";
    track.parentTitle = "First Light";
    track.grandparentTitle = "The Quiet Band";
    track.parentIndex = 1;
    track.index = t;
    track.durationMs = 200'000 + t * 1'000;
    track.mediaDurationMs = track.durationMs;
    track.parts = {
        {fmt::format("/media/music/The Quiet Band/First Light/{:02} - Song {}.flac", t, t),
         30'000'000 + t, track.durationMs, ""}};
    track.guids = {fmt::format("musicbrainz://track/0000000{}-aaaa-bbbb-cccc-dddddddddddd/", t)};
    // The album carries the same tag, so this one collection holds an album and a track.
    if (t == 2) track.collections = {"Road Trip"};
    lib.items.push_back(track);
  }

  // The first playlist mixes a track with an episode, from two sections, and puts the track first
  // although its item was added later. The second has no entries.
  lib.playlists = {{"901", "Evening Mix", {"3112", "2121"}}, {"902", "Empty List", {}}};
  // The first two rows name the same user with the same libraries in opposite order, so a reader
  // meets a repeated share. The third has an empty email, which the account service leaves out of
  // its answer.
  lib.shares = {{"7001", "Friend@Example.com", "friend", {"2", "1"}},
                {"7001", "Friend@Example.com", "friend", {"1", "2"}},
                {"7002", "", "cousin", {"3"}}};
  return lib;
}

// --- the fake server ---

namespace {

// The MediaContainer of one answer: size, totalSize when given, then the
// members writeBody writes.
std::string fixtureContainer(int64_t size, std::optional<int64_t> totalSize,
                             const std::function<void(base::JsonWriter&)>& writeBody) {
  // writeBody runs while the inner object is open, so it adds members and must leave open nothing
  // that it began. The size has to be known beforehand; fixtureItemsAnswer builds its own
  // container because it learns its count while writing.
  base::JsonWriter w;
  w.BeginObject();
  w.Key("MediaContainer");
  w.BeginObject();
  w.Member("size", size);
  if (totalSize) w.Member("totalSize", *totalSize);
  writeBody(w);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

FakeAnswer fixtureJSON(std::string body) { return FakeAnswer{200, {}, std::move(body)}; }

FakeAnswer fixtureFailure(int status, std::string_view message) {
  return FakeAnswer{status, {}, fmt::format(R"({{"error":"{}"}})", message)};
}

// A paging value from the query or, failing that, the header.
std::optional<int64_t> fixturePaging(const FakeRequest& req, const std::string& name) {
  std::string text;
  // A parameter present in the query wins even when it is empty: the header is not consulted then,
  // and the result is no value.
  if (auto it = req.query.find(name); it != req.query.end()) {
    text = it->second;
  } else {
    text = req.header(name);
  }
  if (text.empty()) return std::nullopt;
  return std::stoll(text);
}

// The metadata entries of the rows a query gives, written into a list
// member named Metadata.
constexpr std::string_view kFixtureItemColumns =
    "id, rating_key, type, title, parent_rating_key, grandparent_rating_key, parent_title, "
    "grandparent_title, year, idx, parent_index, duration, media_duration, view_count, "
    "view_offset, last_viewed_at, updated_at, user_rating";

// Reads all rows of the page first and then writes them, running three smaller queries for each
// item on the same connection. sqlText must select the 18 columns in the order of
// kFixtureItemColumns, since they are read by position. On an error the writer is left with arrays
// and objects still open, so the caller has to throw its text away.
base::Error fixtureWriteItems(sql::Executor& db, std::string_view sqlText, const sql::Args& args,
                              base::JsonWriter& w, int64_t& count) {
  struct Row {
    int64_t id;
    std::string ratingKey, type, title, parent, grandparent, parentTitle, grandparentTitle;
    int64_t year, index, parentIndex, duration, mediaDuration;
    std::optional<int64_t> viewCount;
    int64_t viewOffset, lastViewedAt, updatedAt;
    std::optional<double> userRating;
  };
  std::vector<Row> rows;
  const auto ctx = base::Context::Background();
  if (auto err = db.Query(ctx, sqlText, args, [&](const sql::Row& r) {
        rows.push_back(Row{r.Int(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5),
                           r.Text(6), r.Text(7), r.Int(8), r.Int(9), r.Int(10), r.Int(11),
                           r.Int(12), r.OptInt(13), r.Int(14), r.Int(15), r.Int(16),
                           r.OptDouble(17)});
        return base::Error();
      })) {
    return err;
  }
  // The number of rows on this page, not of all that match; the caller reports the latter
  // separately.
  count = static_cast<int64_t>(rows.size());
  w.Key("Metadata");
  w.BeginArray();
  for (const auto& row : rows) {
    w.BeginObject();
    w.Member("ratingKey", row.ratingKey);
    w.Member("key", "/library/metadata/" + row.ratingKey);
    w.Member("type", row.type);
    w.Member("title", row.title);
    w.MemberOmitEmpty("parentRatingKey", row.parent);
    w.MemberOmitEmpty("grandparentRatingKey", row.grandparent);
    w.MemberOmitEmpty("parentTitle", row.parentTitle);
    w.MemberOmitEmpty("grandparentTitle", row.grandparentTitle);
    w.MemberOmitEmpty("year", row.year);
    w.MemberOmitEmpty("index", row.index);
    w.MemberOmitEmpty("parentIndex", row.parentIndex);
    w.MemberOmitEmpty("duration", row.duration);
    // Written whenever it is not null, even as 0. The members around it that use MemberOmitEmpty
    // disappear at 0, so a view offset of 0 is never sent.
    if (row.viewCount) w.Member("viewCount", *row.viewCount);
    w.MemberOmitEmpty("viewOffset", row.viewOffset);
    w.MemberOmitEmpty("lastViewedAt", row.lastViewedAt);
    w.MemberOmitEmpty("updatedAt", row.updatedAt);
    if (row.userRating) w.Member("userRating", *row.userRating);

    w.Key("Guid");
    w.BeginArray();
    if (auto err = db.Query(ctx, "SELECT guid FROM guids WHERE item_id = ? ORDER BY id", {row.id},
                            [&](const sql::Row& r) {
                              w.BeginObject();
                              w.Member("id", r.Text(0));
                              w.EndObject();
                              return base::Error();
                            })) {
      return err;
    }
    w.EndArray();

    // Each item gets exactly one Media entry, which holds all its files. A show, season, artist or
    // album without parts still has it, with an empty Part list.
    w.Key("Media");
    w.BeginArray();
    w.BeginObject();
    w.MemberOmitEmpty("duration", row.mediaDuration);
    w.Key("Part");
    w.BeginArray();
    if (auto err = db.Query(
            ctx, "SELECT file, size, duration, hash FROM media_parts WHERE item_id = ? ORDER BY id",
            {row.id}, [&](const sql::Row& r) {
              w.BeginObject();
              w.Member("file", r.Text(0));
              w.Member("size", r.Int(1));
              w.MemberOmitEmpty("duration", r.Int(2));
              w.MemberOmitEmpty("hash", r.Text(3));
              w.EndObject();
              return base::Error();
            })) {
      return err;
    }
    w.EndArray();
    w.EndObject();
    w.EndArray();

    // The collections of this item in the order they were created; an item in none gets an empty
    // list.
    w.Key("Collection");
    w.BeginArray();
    if (auto err = db.Query(ctx,
                            "SELECT c.id, c.tag FROM collection_items ci JOIN collections c ON "
                            "c.id = ci.collection_id WHERE ci.item_id = ? ORDER BY c.id",
                            {row.id}, [&](const sql::Row& r) {
                              w.BeginObject();
                              w.Member("id", r.Int(0));  // a number, as Plex sends it
                              w.Member("tag", r.Text(1));
                              w.EndObject();
                              return base::Error();
                            })) {
      return err;
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  return base::Error();
}

// A page of entries: the rows of the query as Metadata, their count as
// size, and the total.
FakeAnswer fixtureItemsAnswer(sql::Executor& db, std::string_view sqlText, const sql::Args& args,
                              int64_t totalSize) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("MediaContainer");
  w.BeginObject();
  int64_t count = 0;
  // The unfinished text in w is dropped with the failure, so a client sees either a complete page
  // or a 500 answer.
  if (auto err = fixtureWriteItems(db, sqlText, args, w, count)) {
    return fixtureFailure(500, err.message());
  }
  w.Member("size", count);
  w.Member("totalSize", totalSize);
  w.EndObject();
  w.EndObject();
  return fixtureJSON(w.Take());
}

}  // namespace

FakePlex::FakePlex(std::unique_ptr<sql::Pool> db, FakePlexOptions options)
    : db_(std::move(db)), options_(std::move(options)) {
  // The extra routes go in ahead of the catch-all, which takes every path under "/" and passes the
  // request to answer. The handler holds this, so the object must stay where it is while the
  // service exists; Open creates it on the heap.
  std::vector<FakeRoute> routes = options_.extraRoutes;
  FakeRoute all;
  all.path = "/";
  all.prefix = true;
  all.respond = [this](const FakeRequest& req) { return answer(req); };
  routes.push_back(std::move(all));
  service_ = std::make_unique<FakeService>(std::move(routes));
}

FakePlex::~FakePlex() {
  service_.reset();  // no answer runs past this point
  // Comes after the service is gone, because a request being answered holds a connection from this
  // pool.
  if (db_) (void)db_->Close();
}

base::Result<std::unique_ptr<FakePlex>> FakePlex::Open(const std::string& path,
                                                       FakePlexOptions options) {
  sql::PoolOptions po;
  po.conn.filename = path;
  // Serving never changes the fixture, and a file that is missing is not created by opening it.
  po.conn.readOnly = true;
  auto db = sql::Pool::Create(std::move(po));
  // Makes a connection now, so that a bad path is reported by Open and not by the first request.
  if (auto err = db->Ping(base::Context::Background())) return err;
  return std::unique_ptr<FakePlex>(new FakePlex(std::move(db), std::move(options)));
}

std::string FakePlex::url() const { return service_->origin() + options_.prefix; }

// Answers one request from the database: token first, then method and prefix, then the path
// without its prefix against each known route in turn. A wrong token therefore gives 401 even for
// an unknown path. A database error becomes a 500 answer with its message, and a path no route
// takes ends in 404.
FakeAnswer FakePlex::answer(const FakeRequest& req) const {
  if (req.header("X-Plex-Token") != options_.token) return fixtureFailure(401, "unauthorized");
  if (req.method != "GET" || !req.path.starts_with(options_.prefix)) {
    return fixtureFailure(404, "not found");
  }
  // With a prefix of "/plex", "/plex/identity" becomes "/identity"; an empty prefix changes
  // nothing.
  const std::string path = req.path.substr(options_.prefix.size());
  const auto ctx = base::Context::Background();
  auto conn = db_->Acquire(ctx);
  if (!conn) return fixtureFailure(500, conn.error().message());
  sql::Executor& db = *conn;

  auto totalOf = [&](int64_t total) { return options_.omitTotalSize ? int64_t{0} : total; };
  const int64_t start = fixturePaging(req, "X-Plex-Container-Start").value_or(0);
  // A page size that is not given becomes -1, and SQLite reads a negative LIMIT as no limit, so
  // the request gets all rows from start on.
  const int64_t size = fixturePaging(req, "X-Plex-Container-Size").value_or(-1);

  if (path == "/identity") {
    std::string machine, version;
    if (auto err = db.QueryRow(ctx, "SELECT machine_identifier, version FROM server", {},
                               [&](const sql::Row& r) {
                                 machine = r.Text(0);
                                 version = r.Text(1);
                                 return base::Error();
                               })) {
      return fixtureFailure(500, err.message());
    }
    return fixtureJSON(fixtureContainer(0, std::nullopt, [&](base::JsonWriter& w) {
      w.Member("machineIdentifier", machine);
      w.Member("version", version);
    }));
  }

  if (path == "/library/sections") {
    struct Section {
      std::string key, type, title;
      std::vector<std::pair<int64_t, std::string>> locations;
    };
    std::vector<Section> sections;
    base::Error err = db.Query(ctx, "SELECT key, type, title FROM sections ORDER BY id", {},
                               [&](const sql::Row& r) {
                                 sections.push_back({r.Text(0), r.Text(1), r.Text(2), {}});
                                 return base::Error();
                               });
    // The folders are read in a second pass, after the section query has ended. An error from
    // either query stops the pass and is reported once below.
    for (auto& s : sections) {
      if (err) break;
      err =
          db.Query(ctx, "SELECT id, path FROM section_locations WHERE section_key = ? ORDER BY id",
                   {s.key}, [&](const sql::Row& r) {
                     s.locations.emplace_back(r.Int(0), r.Text(1));
                     return base::Error();
                   });
    }
    if (err) return fixtureFailure(500, err.message());
    return fixtureJSON(fixtureContainer(static_cast<int64_t>(sections.size()), std::nullopt,
                                        [&](base::JsonWriter& w) {
                                          w.Key("Directory");
                                          w.BeginArray();
                                          for (const auto& s : sections) {
                                            w.BeginObject();
                                            w.Member("key", s.key);
                                            w.Member("type", s.type);
                                            w.Member("title", s.title);
                                            w.Key("Location");
                                            w.BeginArray();
                                            for (const auto& [id, p] : s.locations) {
                                              w.BeginObject();
                                              w.Member("id", id);
                                              w.Member("path", p);
                                              w.EndObject();
                                            }
                                            w.EndArray();
                                            w.EndObject();
                                          }
                                          w.EndArray();
                                        }));
  }

  constexpr std::string_view kSections = "/library/sections/";
  if (path.starts_with(kSections) && path.ends_with("/all")) {
    // Cuts the key out from between the two fixed parts; 4 is the length of "/all". For
    // "/library/sections/2/all" that is 23 - 18 - 4 = 1 character, "2".
    const std::string key = path.substr(kSections.size(), path.size() - kSections.size() - 4);
    int64_t type = 0;
    if (auto it = req.query.find("type"); it != req.query.end()) type = std::stoll(it->second);
    // Both forms mention ?2, so the same arguments fit either one. Without a type the value is 0
    // and "?2 = 0" holds for every row of the section.
    const std::string where =
        type > 0 ? "section_key = ?1 AND type_code = ?2" : "section_key = ?1 AND ?2 = 0";
    // Counted without the page bounds, so a client can tell when it has everything. In the small
    // library, section 2 with type 4 has a total of 6; start 4 and size 2 then return episodes
    // "2131" and "2132". A section that does not exist gives a total of 0 and an empty page, not a
    // 404.
    int64_t total = 0;
    if (auto err = db.QueryRow(ctx, "SELECT count(*) FROM metadata_items WHERE " + where,
                               {key, type}, [&](const sql::Row& r) {
                                 total = r.Int(0);
                                 return base::Error();
                               })) {
      return fixtureFailure(500, err.message());
    }
    // ?3 and ?4 continue the numbering of the condition, so the arguments must stay in the order
    // key, type, size, start.
    return fixtureItemsAnswer(db,
                              fmt::format("SELECT {} FROM metadata_items WHERE {} ORDER BY id "
                                          "LIMIT ?3 OFFSET ?4",
                                          kFixtureItemColumns, where),
                              {key, type, size, start}, totalOf(total));
  }

  // Lists every playlist at once, without regard to the paging values; the entries are fetched
  // through the "key" path given with each.
  if (path == "/playlists/all") {
    std::vector<std::pair<std::string, std::string>> lists;
    if (auto err = db.Query(ctx, "SELECT rating_key, title FROM playlists ORDER BY id", {},
                            [&](const sql::Row& r) {
                              lists.emplace_back(r.Text(0), r.Text(1));
                              return base::Error();
                            })) {
      return fixtureFailure(500, err.message());
    }
    return fixtureJSON(fixtureContainer(static_cast<int64_t>(lists.size()), std::nullopt,
                                        [&](base::JsonWriter& w) {
                                          w.Key("Metadata");
                                          w.BeginArray();
                                          for (const auto& [rk, title] : lists) {
                                            w.BeginObject();
                                            w.Member("ratingKey", rk);
                                            w.Member("key", "/playlists/" + rk + "/items");
                                            w.Member("type", "playlist");
                                            w.Member("title", title);
                                            w.EndObject();
                                          }
                                          w.EndArray();
                                        }));
  }

  constexpr std::string_view kPlaylists = "/playlists/";
  if (path.starts_with(kPlaylists) && path.ends_with("/items")) {
    // 6 is the length of "/items": "/playlists/901/items" leaves 20 - 11 - 6 = 3 characters,
    // "901".
    const std::string key = path.substr(kPlaylists.size(), path.size() - kPlaylists.size() - 6);
    int64_t total = 0;
    if (auto err = db.QueryRow(ctx,
                               "SELECT count(*) FROM playlist_items pi JOIN playlists p ON p.id = "
                               "pi.playlist_id WHERE p.rating_key = ?",
                               {key}, [&](const sql::Row& r) {
                                 total = r.Int(0);
                                 return base::Error();
                               })) {
      return fixtureFailure(500, err.message());
    }
    // The column list repeats kFixtureItemColumns with the table's alias, and the two must stay in
    // step because fixtureWriteItems reads by position. Sorting by position keeps the playlist's
    // own order: "901" gives "3112" before "2121".
    return fixtureItemsAnswer(
        db,
        "SELECT m.id, m.rating_key, m.type, m.title, m.parent_rating_key, "
        "m.grandparent_rating_key, m.parent_title, m.grandparent_title, m.year, m.idx, "
        "m.parent_index, m.duration, m.media_duration, m.view_count, m.view_offset, "
        "m.last_viewed_at, m.updated_at, m.user_rating FROM playlist_items pi "
        "JOIN playlists p ON p.id = pi.playlist_id JOIN metadata_items m ON m.rating_key = "
        "pi.rating_key WHERE p.rating_key = ?1 ORDER BY pi.position LIMIT ?2 OFFSET ?3",
        {key, size, start}, totalOf(total));
  }
  return fixtureFailure(404, "not found");
}

// --- the fake account service ---

FakePlexAccount::FakePlexAccount(std::string body, std::string token)
    : body_(std::move(body)), token_(std::move(token)) {
  // One route, with a body made beforehand; a request costs no database access. The handler reads
  // body_ and token_ through this.
  FakeRoute route;
  route.path = "/api/v2/shared_servers";
  route.respond = [this](const FakeRequest& req) {
    if (req.header("X-Plex-Token") != token_) return fixtureFailure(401, "unauthorized");
    return fixtureJSON(body_);
  };
  service_ = std::make_unique<FakeService>(std::vector<FakeRoute>{std::move(route)});
}

// The service goes first, while the body and token its handler reads still exist.
FakePlexAccount::~FakePlexAccount() { service_.reset(); }

// Reads the shares once and turns them into the finished answer. The connection is closed when
// this function returns, so later changes to the file do not show.
base::Result<std::unique_ptr<FakePlexAccount>> FakePlexAccount::Open(const std::string& path,
                                                                     std::string token) {
  sql::ConnOptions co;
  co.filename = path;
  co.readOnly = true;
  auto conn = sql::Conn::Open(co);
  if (!conn) return conn.error();
  base::JsonWriter w;
  w.BeginArray();
  auto err =
      (*conn)->Query(base::Context::Background(),
                     "SELECT id, user_id, email, username, section_keys FROM shares ORDER BY id",
                     {}, [&](const sql::Row& r) {
                       w.BeginObject();
                       // The share's own id is the row id plus 500, so the first is 501 and is not
                       // mistaken for the user's id. Two rows for one user stay two entries with
                       // different ids.
                       w.Member("id", r.Int(0) + 500);
                       w.MemberOmitEmpty("userID", r.Text(1));
                       w.MemberOmitEmpty("username", r.Text(3));
                       w.MemberOmitEmpty("email", r.Text(2));
                       w.Member("invited", true);
                       w.Key("libraries");
                       w.BeginArray();
                       std::string_view keys = r.TextView(4);
                       // For "2,1" the first turn writes "2" and removes two characters; the
                       // second finds no comma, writes the rest, "1", and stops. An empty text
                       // skips the loop and leaves the list of libraries empty.
                       while (!keys.empty()) {
                         const auto comma = keys.find(',');
                         w.BeginObject();
                         w.Member("librarySectionID", std::string(keys.substr(0, comma)));
                         w.EndObject();
                         if (comma == std::string_view::npos) break;
                         keys.remove_prefix(comma + 1);
                       }
                       w.EndArray();
                       w.EndObject();
                       return base::Error();
                     });
  if (err) return err;
  w.EndArray();
  return std::unique_ptr<FakePlexAccount>(new FakePlexAccount(w.Take(), std::move(token)));
}

}  // namespace orvane::migration::testing
