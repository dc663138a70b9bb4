// A Plex-like library for tests and benchmarks: a generator that writes the
// rows of a library (server identity, sections with folders, metadata items
// with their media parts, guids and collections, playlists, shares) into a
// small SQLite file, and loopback fakes that serve such a file the way a
// Plex Media Server and the Plex account service answer, both
// httpclient::testing::FakeService.
//
// The writer streams rows into the file inside one transaction, so a
// benchmark can write a hundred thousand items without holding them; the
// fake reads every page with LIMIT and OFFSET, never holding more than the
// page it answers.
//
// Thread safety: a PlexFixtureWriter is used by one thread. FakePlex and
// FakePlexAccount answer on the fake service's threads; their requests()
// are safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "httpclient/testing/fake_service.h"

namespace orvane::base::sqlite {
class Conn;
class Pool;
}  // namespace orvane::base::sqlite

namespace orvane::migration::testing {

// The server's /identity.
struct PlexServerRow {
  std::string machineIdentifier = "fixture-machine-0001";
  std::string version = "1.40.0.0000-fixture";
};

struct PlexSectionRow {
  std::string key;    // "1"
  std::string type;   // "movie", "show", "artist", ...
  std::string title;  // "Movies"
  std::vector<std::string> folders;
};

struct PlexPartRow {
  std::string file;
  int64_t size = 0;
  int64_t durationMs = 0;  // 0: the part has no duration of its own
  std::string hash;
};

// One metadata entry. Its Plex type code follows from type (movie 1, show
// 2, season 3, episode 4, artist 8, album 9, track 10; anything else 0,
// listed only when a section is read without a type).
struct PlexItemRow {
  std::string ratingKey;
  std::string sectionKey;
  std::string type;
  std::string title;
  std::string parentRatingKey;
  std::string grandparentRatingKey;
  std::string parentTitle;
  std::string grandparentTitle;
  int64_t year = 0;
  int64_t index = 0;
  int64_t parentIndex = 0;
  int64_t durationMs = 0;
  // The one Media entry's duration; its parts are parts.
  int64_t mediaDurationMs = 0;
  std::vector<PlexPartRow> parts;
  std::vector<std::string> guids;  // "imdb://tt0111161", "plex://movie/...", ...
  std::optional<int64_t> viewCount;
  int64_t viewOffsetMs = 0;
  int64_t lastViewedAt = 0;  // Unix seconds
  int64_t updatedAt = 0;
  std::optional<double> userRating;
  std::vector<std::string> collections;  // tags; a tag's id is its place in the section
};

struct PlexPlaylistRow {
  std::string ratingKey;
  std::string title;
  std::vector<std::string> itemKeys;  // in order
};

// One user the owner shared libraries with, as the account service lists
// it.
struct PlexShareRow {
  std::string userId;
  std::string email;
  std::string username;
  std::vector<std::string> sectionKeys;
};

// A whole library, for tests that build theirs in memory.
struct PlexLibraryRows {
  PlexServerRow server;
  std::vector<PlexSectionRow> sections;
  std::vector<PlexItemRow> items;
  std::vector<PlexPlaylistRow> playlists;
  std::vector<PlexShareRow> shares;
};

// A small library with every kind of entry: a movie section (two movies,
// one with two parts, guids of several schemes, an IMDb guid with a
// language query, a collection, play state), a show section (one show of
// three seasons of two episodes, one episode with viewCount 0), a music
// section (an artist, an album, three tracks, one in a collection), two
// playlists (one holding a track and an episode), and two shares, one
// listed twice.
PlexLibraryRows SmallPlexLibrary();

// Writes rows into a new SQLite file. Add* calls go into one transaction
// that Finish commits; a writer destroyed without Finish leaves an empty
// or partial file behind. Errors are the database's.
class PlexFixtureWriter {
 public:
  // Creates (or empties) the file at path and writes the server identity.
  static base::Result<std::unique_ptr<PlexFixtureWriter>> Create(const std::string& path,
                                                                 const PlexServerRow& server);
  ~PlexFixtureWriter();
  PlexFixtureWriter(const PlexFixtureWriter&) = delete;
  PlexFixtureWriter& operator=(const PlexFixtureWriter&) = delete;

  base::Error AddSection(const PlexSectionRow& row);
  // Items are listed in the order added.
  base::Error AddItem(const PlexItemRow& row);
  base::Error AddPlaylist(const PlexPlaylistRow& row);
  base::Error AddShare(const PlexShareRow& row);
  base::Error Finish();

 private:
  struct Impl;
  explicit PlexFixtureWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes a whole library with a PlexFixtureWriter.
base::Error WritePlexFixture(const std::string& path, const PlexLibraryRows& rows);

struct FakePlexOptions {
  // The token every request must carry in X-Plex-Token (401 otherwise).
  std::string token = "fixture-token-Zq7Kx";
  // Served under this path prefix ("/plex"), for servers behind a proxy.
  std::string prefix{};
  // Answers totalSize 0 on every page, as some servers do.
  bool omitTotalSize = false;
  // Tried before the fake's own routes (redirects, odd answers).
  std::vector<httpclient::testing::FakeRoute> extraRoutes{};
};

// A Plex Media Server over a fixture file: GET /identity, /library/sections,
// /library/sections/{key}/all (type, X-Plex-Container-Start and -Size from
// the query or the headers, totalSize, size), /playlists/all and
// /playlists/{key}/items, all as JSON MediaContainers. A missing or wrong
// token gets 401. Without X-Plex-Container-Size every entry is listed.
class FakePlex {
 public:
  static base::Result<std::unique_ptr<FakePlex>> Open(const std::string& path,
                                                      FakePlexOptions options = {});
  ~FakePlex();
  FakePlex(const FakePlex&) = delete;
  FakePlex& operator=(const FakePlex&) = delete;

  // "http://127.0.0.1:<port>" followed by the prefix.
  std::string url() const;
  const std::string& token() const { return options_.token; }
  httpclient::testing::FakeService& service() { return *service_; }
  std::vector<httpclient::testing::FakeRequest> requests() const { return service_->requests(); }

 private:
  FakePlex(std::unique_ptr<base::sqlite::Pool> db, FakePlexOptions options);
  httpclient::testing::FakeAnswer answer(const httpclient::testing::FakeRequest& req) const;

  std::unique_ptr<base::sqlite::Pool> db_;
  FakePlexOptions options_;
  std::unique_ptr<httpclient::testing::FakeService> service_;
};

// The Plex account service over a fixture file's shares: GET
// /api/v2/shared_servers with the token answers a JSON list of shared
// servers, one per share row (a share written twice is listed twice), each
// with the user's id, username and email and its libraries.
class FakePlexAccount {
 public:
  static base::Result<std::unique_ptr<FakePlexAccount>> Open(
      const std::string& path, std::string token = FakePlexOptions{}.token);
  ~FakePlexAccount();
  FakePlexAccount(const FakePlexAccount&) = delete;
  FakePlexAccount& operator=(const FakePlexAccount&) = delete;

  std::string url() const { return service_->origin(); }
  httpclient::testing::FakeService& service() { return *service_; }
  std::vector<httpclient::testing::FakeRequest> requests() const { return service_->requests(); }

 private:
  FakePlexAccount(std::string body, std::string token);
  std::string body_;
  std::string token_;
  std::unique_ptr<httpclient::testing::FakeService> service_;
};

}  // namespace orvane::migration::testing
