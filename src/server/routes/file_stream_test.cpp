// The stream and artwork routes against a real catalogue on a temporary
// file and real local folders.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "artphash/testing/pictures.h"
#include "graph/artwork/artworks.h"
#include "graph/catalog/catalog.h"
#include "graph/evidence/file_probes.h"
#include "graph/household/household.h"
#include "graph/libraries/libraries.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "modes/registry.h"
#include "server/http/middleware.h"
#include "server/routes/file_stream.h"
#include "server/server.h"
#include "server/testing/console.h"
#include "server/testing/fake_mode.h"
#include "server/testing/one_library.h"
#include "server/testing/recorder.h"
#include "server/testing/wait_until.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace orvane::server {

using http::CallerMatch;
using http::Headers;
using http::WithSession;
using routes::KeptFiles;

namespace {

namespace fs = std::filesystem;
using testing::MakeRequest;
using testing::ResponseRecorder;
using testing::TempDir;

// Sends requests through the server's own handler and compares status, headers and body with what
// the catalogue, the grants and the files on disk call for at that moment. The fixture opens one
// library on a temporary folder, builds a server over it and keeps that server's handler. Tests
// put files and their rows in place with addTrack, then ask through get as the console or through
// member as a signed-in user. Many of them change the file, the rows or the access between two
// requests, since lookups and descriptors are reused from one request to the next. KeptFiles is
// also tested alone, on a clock moved by hand.
class StreamRouteTest : public testing::OneLibraryTest {
 protected:
  void SetUp() override {
    // A fatal failure inside openLibrary returns only from that helper; the macro ends SetUp as
    // well, so that no server is built over a store that did not open.
    ASSERT_NO_FATAL_FAILURE(openLibrary("music", "Music", "Music", "music"));
    fs::create_directories(base_ + "/music/album");
    // A sibling of the library's folder, so a file put here exists on disk but lies outside the
    // library roots.
    fs::create_directories(base_ + "/outside");
    fs::create_directories(base_ + "/artwork");
    server_ = New(store_.get(), &registry_, &resolver_, nullptr, "test");
    handler_ = testing::AsConsole(server_->Handler());
  }

  // A track entity with one file at path (written with content when given).
  std::string addTrack(const std::string& path, const std::string& ext,
                       const char* content = nullptr) {
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // rows are made. Without content the disk is left alone, which tests use for a path that is
    // already a link or a folder, or that has no file at all. The content is a C string and ends
    // at its first zero byte.
    if (content) std::ofstream(path, std::ios::binary) << content;
    core::Entity e;
    e.type = "music.track";
    e.canonicalName = fs::path(path).stem().string();
    e.modeId = "music";
    auto id = store_->catalog().UpsertEntity(e);
    EXPECT_TRUE(id) << id.error().message();
    core::File f;
    f.libraryId = libraryId_;
    f.uri = storage::FileURI(path);
    f.path = path;
    f.extension = ext;
    f.scanStatus = "scanned";
    auto fileId = store_->catalog().UpsertFile(f);
    EXPECT_TRUE(fileId) << fileId.error().message();
    // LinkFileEntity gives an Error, which tests true on failure, while the upserts above give a
    // Result, which tests true on success; hence the opposite expectations.
    EXPECT_FALSE(store_->catalog().LinkFileEntity(*fileId, *id, ""));
    return *id;
  }

  // A GET by a signed-in member from another address.
  ResponseRecorder member(const std::string& user, const std::string& target) {
    ResponseRecorder w;
    auto r = MakeRequest("GET", target);
    r.remoteAddr = "192.0.2.7:4000";
    r.ctx = WithSession(r.ctx, auth::Session{.id = "s-" + user, .userId = user});
    handler_(w, r);
    return w;
  }

  ResponseRecorder get(const std::string& target,
                       std::vector<std::pair<std::string, std::string>> headers = {},
                       const char* method = "GET", bool console = true) {
    ResponseRecorder w;
    auto r = MakeRequest(method, target);
    // Another address and no session: the request is then neither the console's nor a member's,
    // and is refused with "access denied".
    if (!console) r.remoteAddr = "192.0.2.7:4000";
    for (auto& [k, v] : headers) r.headers.Set(k, v);
    handler_(w, r);
    return w;
  }
};

// Takes a stream's body and, after its first write, has the owner remove
// the device it goes to.
class RevokingWriter final : public ResponseWriter {
 public:
  explicit RevokingWriter(std::function<void()> revoke) : revoke_(std::move(revoke)) {}
  Headers& header() override { return headers_; }
  void WriteHeader(int status) override {
    // The first status stands; a later one is ignored, as it would be once a header has gone out.
    if (status_ == 0) status_ = status;
  }
  base::Error Write(std::string_view data) override {
    // A body written without a status before it counts as 200.
    if (status_ == 0) status_ = 200;
    body += data.size();
    // The callback is taken out of the member before it is called, so it runs once, after the
    // first write, even if the call led back here.
    if (revoke_) std::exchange(revoke_, nullptr)();
    // Success is reported even after the removal. A stream that ends early was therefore stopped
    // by the server, not by a writer that failed.
    return {};
  }
  base::Error Flush() override { return {}; }
  int status() const override { return status_; }
  int64_t bytesWritten() const override { return body; }
  bool headerWritten() const override { return status_ != 0; }

  int64_t body = 0;

 private:
  std::function<void()> revoke_;
  Headers headers_;
  int status_ = 0;
};

// The same device is removed in both rounds, but only the first round's request belongs to it. The
// 6 MiB body has to take more than one write: were it sent in a single one, the removal after the
// first write would come too late to cut anything short, and the check for fewer bytes would fail.
TEST_F(StreamRouteTest, ARemovedDevicesStreamStopsWhileTheConsolesGoesOn) {
  const std::string big(std::size_t{6} << 20, 'x');
  const std::string id = addTrack(base_ + "/music/album/long.flac", "flac", big.c_str());
  for (bool console : {false, true}) {
    // This runs inside the handler's own write, on the same thread. Ending the connections must
    // therefore mark the stream as ended and return; waiting here for the answer to finish would
    // block for good.
    RevokingWriter w([&] { server_->endCallerConnections(CallerMatch::Device("tablet")); });
    auto r = MakeRequest("GET", "/stream/" + id);
    if (!console) {
      r.remoteAddr = "192.0.2.7:4000";
      r.ctx = WithSession(r.ctx, auth::Session{.id = "tablet-session",
                                               .userId = "owner",
                                               .deviceId = "tablet"});
    }
    handler_(w, r);
    // The cut stream shows 200 too, since its status went out before the removal.
    EXPECT_EQ(w.status(), 200);
    if (console) {
      EXPECT_EQ(w.body, static_cast<int64_t>(big.size()));
    } else {
      EXPECT_GT(w.body, 0);
      EXPECT_LT(w.body, static_cast<int64_t>(big.size()));
    }
  }
}

TEST_F(StreamRouteTest, RangesHeadAndTypes) {
  const std::string id = addTrack(base_ + "/music/album/01 Song.flac", "flac", "0123456789");
  // Both ends of a range are inclusive: 0-1 of the ten bytes is the two bytes "01".
  auto range = get("/stream/" + id, {{"Range", "bytes=0-1"}});
  EXPECT_EQ(range.code(), 206);
  EXPECT_EQ(range.body(), "01");
  EXPECT_EQ(range.sent().Get("Content-Range"), "bytes 0-1/10");
  EXPECT_EQ(range.sent().Get("Content-Type"), "audio/flac");
  EXPECT_EQ(range.sent().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(range.sent().Has("Content-Disposition"));

  auto past = get("/stream/" + id, {{"Range", "bytes=20-"}});
  EXPECT_EQ(past.code(), 416);
  EXPECT_EQ(past.sent().Get("Content-Range"), "bytes */10");

  auto head = get("/stream/" + id, {}, "HEAD");
  EXPECT_EQ(head.code(), 200);
  EXPECT_EQ(head.sent().Get("Content-Length"), "10");
  EXPECT_EQ(head.body(), "");

  // The name comes from the file, and is quoted because it holds a space; film.mkv below goes
  // unquoted.
  auto download = get("/stream/" + id + "?download=1");
  EXPECT_EQ(download.code(), 200);
  EXPECT_EQ(download.sent().Get("Content-Disposition"), "attachment; filename=\"01 Song.flac\"");
  // The value counts, not just the parameter's presence: 0 is no download, while 1 and yes are.
  EXPECT_FALSE(get("/stream/" + id + "?download=0").sent().Has("Content-Disposition"));

  const std::string film = addTrack(base_ + "/music/film.mkv", "mkv", "\x1a\x45\xdf\xa3 mkv");
  auto mkv = get("/stream/" + film + "?download=yes");
  EXPECT_EQ(mkv.sent().Get("Content-Type"), "video/x-matroska");
  EXPECT_EQ(mkv.sent().Get("Content-Disposition"), "attachment; filename=film.mkv");
}

// A member's grants decide what it may stream and download; every stream
// served leaves a playback decision in the access audit.
TEST_F(StreamRouteTest, MembersStreamByTheirGrantsAndEveryStreamIsAudited) {
  const std::string id = addTrack(base_ + "/music/album/01 Song.flac", "flac", "0123456789");
  auto& household = store_->household();
  ASSERT_TRUE(household.CreateUser(ctx_, core::User{.id = "viewer", .displayName = "Viewer"}));
  ASSERT_TRUE(household.CreateUser(ctx_, core::User{.id = "player", .displayName = "Player"}));
  // The viewer may see the library but not play from it, and the player may play but not download,
  // so each refusal below comes from one missing right.
  ASSERT_TRUE(household.ReplaceLibraryGrants(
      ctx_, "viewer", {core::LibraryGrant{.libraryId = libraryId_, .canView = true}}));
  ASSERT_TRUE(household.ReplaceLibraryGrants(
      ctx_, "player",
      {core::LibraryGrant{.libraryId = libraryId_, .canView = true, .canPlay = true}}));
  auto viewer = member("viewer", "/stream/" + id);
  EXPECT_EQ(viewer.code(), 403);
  EXPECT_EQ(viewer.body(), "{\"error\":\"access denied\"}\n");
  auto download = member("player", "/stream/" + id + "?download=1");
  EXPECT_EQ(download.code(), 403);
  EXPECT_EQ(download.body(),
            "{\"error\":\"download is not permitted by this library grant\"}\n");
  auto played = member("player", "/stream/" + id);
  EXPECT_EQ(played.code(), 200);
  EXPECT_EQ(played.body(), "0123456789");

  // The audit writer stores entries in the background.
  std::vector<graph::AccessAuditEntry> entries;
  std::string listError;
  EXPECT_TRUE(testing::WaitUntil([&] {
    auto listed = household.ListAccessAudit(ctx_, 10);
    if (!listed) {
      listError = listed.error().message();
      // An error ends the wait as well, so that a failing store is reported by its message below
      // and not as a timeout.
      return true;
    }
    entries = *listed;
    return !entries.empty();
  })) << "the audit writer never stored the decision";
  ASSERT_EQ(listError, "");
  // Three requests were made and one was served. Listing up to 10 entries leaves room for any
  // extra one to show up in this count.
  ASSERT_EQ(entries.size(), 1u);  // refusals are not decisions
  EXPECT_EQ(entries[0].action, "playback_decision");
  EXPECT_EQ(entries[0].decision, "direct_play");
  EXPECT_EQ(entries[0].entityId, id);
  EXPECT_EQ(entries[0].libraryId, libraryId_);
  EXPECT_EQ(entries[0].userId, "player");
  EXPECT_EQ(entries[0].sessionId, "s-player");
  EXPECT_EQ(entries[0].remoteAddr, "192.0.2.7");
}

// A grant's quality ceiling holds where the bytes leave: the original of a
// video taller than the ceiling is refused, downloads included, while one
// within it (or a cover picture, or a file without stored streams) plays.
TEST_F(StreamRouteTest, TheGrantQualityCeilingRefusesTallerOriginals) {
  // Writes a ten-byte file and, for a height above 0, stores a video and an audio stream for it as
  // a probe would. The bytes are no real video, so the height the route judges by can come only
  // from the stored rows.
  auto clip = [&](const std::string& name, int64_t height, bool attachedPicture = false) {
    std::ofstream(base_ + "/music/" + name, std::ios::binary) << "0123456789";
    std::string fileId;
    const std::string id = addEntityWithFile("music.track", base_ + "/music/" + name, &fileId);
    if (height > 0) {
      core::FileStream v{.streamIndex = 0, .streamType = "video", .codec = "h264"};
      v.height = height;
      // Marks the stream as a cover picture, which the height lookup skips. Without the mark, its
      // 1400 lines would be above 720 and the file would be refused.
      if (attachedPicture) v.disposition = base::RawJson{R"({"attached_pic":1})"};
      core::FileStream a{.streamIndex = 1, .streamType = "audio", .codec = "aac"};
      EXPECT_FALSE(store_->fileProbes().ReplaceFileStreams(ctx_, fileId, "ffprobe", {v, a}));
    }
    return id;
  };
  const std::string tall = clip("tall.mp4", 1080);
  const std::string fits = clip("fits.mp4", 720);
  const std::string cover = clip("cover.m4a", 1400, true);
  const std::string unprobed = clip("unprobed.mp4", 0);

  auto& household = store_->household();
  struct Grant {
    const char* user;
    const char* maxQuality;
  };
  for (const Grant& g : {Grant{"hd", "720p"}, Grant{"orig", "original"}, Grant{"any", ""}}) {
    ASSERT_TRUE(household.CreateUser(ctx_, core::User{.id = g.user, .displayName = g.user}));
    // Every user here may download, so a 403 on download=1 can only come from the ceiling and not
    // from a missing right.
    ASSERT_TRUE(household.ReplaceLibraryGrants(ctx_, g.user,
                                               {core::LibraryGrant{.libraryId = libraryId_,
                                                                   .canView = true,
                                                                   .canPlay = true,
                                                                   .canDownload = true,
                                                                   .maxQuality = g.maxQuality}}));
  }
  // The braces around entityId are part of the message as sent; no id is filled in.
  const std::string refused =
      "{\"error\":\"file is above the quality ceiling of this library grant; play it through a "
      "playback plan (POST /api/items/{entityId}/playback-info), which transcodes it down\"}\n";
  struct Case {
    std::string label;
    std::string user;
    std::string target;
    int status;
  };
  // The ceiling itself is allowed: under 720p a height of 720 plays and 1080 does not. A file
  // without stored streams has height 0 and passes, and neither "original" nor an empty quality
  // sets a limit.
  const Case cases[] = {
      {"taller than 720p", "hd", "/stream/" + tall, 403},
      {"taller than 720p, as a download", "hd", "/stream/" + tall + "?download=1", 403},
      {"at the ceiling", "hd", "/stream/" + fits, 200},
      {"a cover picture is no video", "hd", "/stream/" + cover, 200},
      {"no stored streams", "hd", "/stream/" + unprobed, 200},
      {"\"original\" is no ceiling", "orig", "/stream/" + tall, 200},
      {"no ceiling", "any", "/stream/" + tall + "?download=1", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto w = member(c.user, c.target);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.body(), c.status == 403 ? refused : "0123456789");
  }
  // The owner at the console has no ceiling.
  EXPECT_EQ(get("/stream/" + tall).code(), 200);
}

TEST_F(StreamRouteTest, RefusalsAndFailures) {
  std::ofstream(base_ + "/outside/secret.flac") << "secret";
  fs::create_symlink(base_ + "/outside/secret.flac", base_ + "/music/link.flac");
  // No content is passed, because writing through the link would overwrite the file outside.
  const std::string linked = addTrack(base_ + "/music/link.flac", "flac");
  // Written and then removed, so that the row stays while the file is gone. The library's folder
  // is still there, which makes the answer 503 and not a refusal of the path.
  const std::string gone = addTrack(base_ + "/music/gone.flac", "flac", "x");
  fs::remove(base_ + "/music/gone.flac");
  const std::string ok = addTrack(base_ + "/music/ok.flac", "flac", "ok");
  struct Case {
    std::string label;
    std::string target;
    bool console;
    int status;
    std::string body;
  };
  // In the last two cases the file itself could be served, so the answer is decided by the
  // caller's access and by the session lookup.
  const Case cases[] = {
      {"symlink out of the root", "/stream/" + linked, true, 403,
       "{\"error\":\"file outside library roots\"}\n"},
      {"file gone under a reachable root", "/stream/" + gone, true, 503,
       "{\"error\":\"file is currently unreachable\"}\n"},
      {"no file", "/stream/nosuchentity", true, 404, "{\"error\":\"no file for entity\"}\n"},
      {"not the console", "/stream/" + ok, false, 403, "{\"error\":\"access denied\"}\n"},
      {"unknown play session", "/stream/" + ok + "?playSessionId=abc", true, 404,
       "{\"error\":\"file does not exist\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto w = get(c.target, {}, "GET", c.console);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.body(), c.body);
  }
}

TEST_F(StreamRouteTest, LinksAndFoldersAsFileRows) {
  std::ofstream(base_ + "/music/album/real.flac") << "inside";
  fs::create_symlink(base_ + "/music/album/real.flac", base_ + "/music/alias.flac");
  const std::string alias = addTrack(base_ + "/music/alias.flac", "flac");
  // A file row that names a folder (a folder put where a file was).
  const std::string folder = addTrack(base_ + "/music/album", "flac");
  const std::string folderError =
      "{\"error\":\"open " + base_ + "/music/album: is a directory\"}\n";
  struct Case {
    std::string label;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  // The link's target lies inside the library's folder, so it is served under the link's row.
  // Bytes 1-2 of "inside" are "ns".
  const Case cases[] = {
      {"a link to a file inside the roots streams", "/stream/" + alias, {}, 200, "inside"},
      {"the same with a range", "/stream/" + alias, {{"Range", "bytes=1-2"}}, 206, "ns"},
      {"a folder", "/stream/" + folder, {}, 404, folderError},
      {"a folder with a range", "/stream/" + folder, {{"Range", "bytes=0-40"}}, 404, folderError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto w = get(c.target, c.headers);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.body(), c.body);
    // In these cases only a 206 may carry Content-Range; the folder asked for with a range must
    // not leave one on its 404.
    EXPECT_FALSE(w.sent().Has("Content-Range") && c.status != 206);
  }
}

TEST_F(StreamRouteTest, SwappingInALinkNeverServesTheOutsideFile) {
  // While requests stream the file, another thread keeps replacing it with
  // a link to a file outside the roots and back (each by an atomic rename).
  // Whatever a request sees, it must never answer with the outside bytes.
  const std::string target = base_ + "/music/race.flac";
  const std::string original = base_ + "/music/original.flac";
  std::ofstream(original) << "inside";
  std::ofstream(base_ + "/outside/secret.flac") << "secret";
  // A second hard link to the same file. Replacing the target by a rename drops only that name, so
  // the original keeps its bytes and can be linked into place again on each turn.
  ASSERT_EQ(::link(original.c_str(), target.c_str()), 0);
  const std::string id = addTrack(target, "flac");

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // Both helper names lie in the target's own folder, so each rename stays within one file
    // system and swaps the name in one step; a request finds the link or the file, not a gap.
    const std::string asLink = target + ".link";
    const std::string asFile = target + ".file";
    // A request that sees the file change under it refuses; each state is
    // held a moment so that on a busy machine some requests fit inside one.
    const auto hold = [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); };
    while (!stop.load()) {
      if (::symlink((base_ + "/outside/secret.flac").c_str(), asLink.c_str()) == 0) {
        (void)::rename(asLink.c_str(), target.c_str());
      }
      hold();
      if (::link(original.c_str(), asFile.c_str()) == 0) {
        (void)::rename(asFile.c_str(), target.c_str());
      }
      hold();
    }
  });
  int served = 0;
  int refused = 0;
  // Run until both sides of the swap have been seen a few times; a loaded
  // machine can starve one side for a long while, so the deadline is wide.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; (served < 5 || refused < 5) && std::chrono::steady_clock::now() < until;
       ++i) {
    std::vector<std::pair<std::string, std::string>> headers;
    // Odd requests ask for the first three bytes, so both the whole answer and the range are
    // raced. The outside file would show as "secret" or "sec", and the search for "sec" below
    // finds either.
    if (i % 2 == 1) headers.emplace_back("Range", "bytes=0-2");
    auto w = get("/stream/" + id, headers);
    if (w.body().find("sec") != std::string::npos) {
      ADD_FAILURE() << "request " << i << " served the outside file: " << w.code();
      // Leaves the loop instead of the test: returning while the swapper is unjoined would destroy
      // a running std::thread, which ends the whole process.
      break;
    }
    if (w.code() == 200 || w.code() == 206) {
      EXPECT_EQ(w.body(), w.code() == 200 ? "inside" : "ins");
      ++served;
    } else {
      // A request that loses the race has to be refused as outside the roots; any other status is
      // a failure as well.
      EXPECT_EQ(w.code(), 403) << w.body();
      ++refused;
    }
  }
  stop = true;
  swapper.join();
  // Both sides of the swap were seen, or the race was never run.
  EXPECT_GT(served, 0);
  EXPECT_GT(refused, 0);
}

TEST_F(StreamRouteTest, CatalogueChangesReachTheNextRequest) {
  // Lookups are reused between a player's requests; what the catalogue
  // commits in between must still decide the very next one.
  const std::string path = base_ + "/music/album/02 Song.flac";
  const std::string id = addTrack(path, "flac", "0123456789");
  ASSERT_EQ(get("/stream/" + id).code(), 200);
  // The second request can reuse the lookup of the first, so the change below meets a lookup that
  // is already kept.
  ASSERT_EQ(get("/stream/" + id).code(), 200);

  core::File f;
  // The same library, uri and path as addTrack's row, and no id, so the upsert changes that row.
  // Were a second row added, the first would still be scanned and the 404 below would not come.
  f.libraryId = libraryId_;
  f.uri = storage::FileURI(path);
  f.path = path;
  f.extension = "flac";
  f.scanStatus = std::string(core::kScanStatusMissing);
  ASSERT_TRUE(store_->catalog().UpsertFile(f));
  // The store's file choice leaves missing files out.
  EXPECT_EQ(get("/stream/" + id).code(), 404);

  f.scanStatus = "scanned";
  ASSERT_TRUE(store_->catalog().UpsertFile(f));
  EXPECT_EQ(get("/stream/" + id).code(), 200);

  // The library's folder moves away from the file.
  ASSERT_TRUE(store_->DB().Exec(ctx_, "UPDATE library_folders SET uri=? WHERE library_id=?",
                                {storage::FileURI(base_ + "/outside"), libraryId_}));
  // The folder was moved by a plain SQL update, past the catalogue's own calls. The kept folders
  // must still be given up, so reuse has to depend on any commit of the store.
  auto outside = get("/stream/" + id);
  EXPECT_EQ(outside.code(), 403);
  EXPECT_EQ(outside.body(), "{\"error\":\"file outside library roots\"}\n");
}

// A file stays open between a player's requests. Whatever happens to it in
// between, the next request answers as the file now is; a file gone is
// refused as one that was never there.
TEST_F(StreamRouteTest, AFileKeptOpenIsServedAsItNowIs) {
  const std::string path = base_ + "/music/album/kept.flac";
  const std::string id = addTrack(path, "flac", "0123456789");
  const std::string never = addTrack(base_ + "/music/album/never.flac", "flac");
  // Truncates and rewrites the file under its name, so an open descriptor sees the new bytes. A
  // rename over the path instead puts a different file there, which a kept descriptor would not
  // see.
  auto write = [](const std::string& at, const std::string& bytes) {
    std::ofstream(at, std::ios::binary | std::ios::trunc) << bytes;
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string range;
    int want;  // 0: as the file that was never there
    std::string body;
    std::string contentRange;
  };
  // The cases build on each other, so their order matters. The rename leaves "abcdefghij",
  // truncation "abcd", where offset 6 is past the end, and the append "abcdXYZ", whose last three
  // bytes are 4-6 of 7. There 6-100 is cut to 6-6. The rewrite gives ten digits again, and after
  // the deletion "again" is a new file of five bytes.
  const std::vector<Case> cases = {
      {"replaced by a rename",
       [&] {
         write(path + ".new", "abcdefghij");
         fs::rename(path + ".new", path);
       },
       "bytes=2-4", 206, "cde", "bytes 2-4/10"},
      {"truncated in place", [&] { fs::resize_file(path, 4); }, "bytes=6-", 416, "", "bytes */4"},
      {"shorter, whole", [] {}, "", 200, "abcd", ""},
      {"grown in place", [&] { std::ofstream(path, std::ios::binary | std::ios::app) << "XYZ"; },
       "bytes=-3", 206, "XYZ", "bytes 4-6/7"},
      {"last byte", [] {}, "bytes=6-100", 206, "Z", "bytes 6-6/7"},
      {"rewritten in place", [&] { write(path, "0123456789"); }, "bytes=0-0,9-9", 206, "", ""},
      {"deleted", [&] { fs::remove(path); }, "", 0, "", ""},
      {"back again", [&] { write(path, "again"); }, "bytes=0-", 206, "again", "bytes 0-4/5"},
  };
  // Opens the file once, so that the first change already happens to a kept descriptor.
  ASSERT_EQ(get("/stream/" + id, {{"Range", "bytes=0-3"}}).body(), "0123");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.range.empty()) headers.emplace_back("Range", c.range);
    auto w = get("/stream/" + id, headers);
    if (c.want == 0) {
      // The yardstick is a row whose file was not created, asked for with the same headers; status
      // and body must match, so a deleted file shows no trace of having been open.
      auto gone = get("/stream/" + never, headers);
      EXPECT_EQ(w.code(), gone.code());
      EXPECT_EQ(w.body(), gone.body());
      continue;
    }
    EXPECT_EQ(w.code(), c.want);
    // Empty for a whole answer and also for two ranges, where each part carries its own
    // Content-Range in the body.
    EXPECT_EQ(w.sent().Get("Content-Range"), c.contentRange);
    if (w.sent().Get("Content-Type").starts_with("multipart/byteranges")) {
      // The boundary is chosen by the server, so each check stops at the "--" that starts it.
      // Having the line break right before and after the single byte shows that a part holds
      // nothing more.
      for (const char* part : {"Content-Range: bytes 0-0/10\r\n", "\r\n\r\n0\r\n--",
                               "Content-Range: bytes 9-9/10\r\n", "\r\n\r\n9\r\n--"}) {
        EXPECT_NE(w.body().find(part), std::string::npos) << part << " in " << w.body();
      }
    } else if (c.want != 416) {
      EXPECT_EQ(w.body(), c.body);
    }
  }
}

// Requests at once share a kept descriptor: each still gets its own bytes.
TEST_F(StreamRouteTest, RequestsAtOnceOfOneKeptFileGetTheirOwnBytes) {
  std::string content(256 << 10, '\0');
  // Letters repeat every 23 bytes. As 23 divides no power of two, a read displaced by a block of
  // such a size gives different letters and is noticed.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  const std::string path = base_ + "/music/album/shared.flac";
  std::ofstream(path, std::ios::binary) << content;
  const std::string id = addTrack(path, "flac");
  std::atomic<int> wrong{0};
  std::vector<std::thread> players;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop goes on changing it while the thread runs; the rest outlives
    // the threads, which are joined below.
    players.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Each thread walks its own offsets and lengths: t=1, i=2 gives start 7919 + 8198 = 16117
        // and end 16117 + 999 + 1000 = 18116, which is 2000 bytes. The longest range is 4000
        // bytes, so taking the start modulo the size less 5000 keeps the end inside the file.
        const std::size_t start =
            static_cast<std::size_t>(t * 7919 + i * 4099) % (content.size() - 5000);
        const std::size_t end = start + 999 + static_cast<std::size_t>(t) * 1000;
        std::string range = "bytes=" + std::to_string(start) + "-" + std::to_string(end);
        if (i % 5 == 4) range += ",0-9";  // a multipart answer reads part by part
        auto w = get("/stream/" + id, {{"Range", range}});
        const std::string want = content.substr(start, end - start + 1);
        const bool ok = i % 5 == 4 ? w.body().find(want) != std::string::npos &&
                                         w.body().find(content.substr(0, 10)) != std::string::npos
                                   : w.body() == want;
        if (w.code() != 206 || !ok) ++wrong;
      }
    });
  }
  for (auto& p : players) p.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(KeptFilesTest, KeepsAtMostItsBoundAndClosesWhatIsNotAskedFor) {
  TempDir tmp;
  // The cache expects a path with its links resolved, and a temporary folder may itself be reached
  // through one.
  const std::string dir = fs::canonical(tmp.path()).string();
  std::vector<std::string> paths;
  for (const char* name : {"a", "b", "c"}) {
    paths.push_back(dir + "/" + name);
    std::ofstream(paths.back()) << name;
  }
  auto now = KeptFiles::Clock::time_point{};
  // The cache reads the time through a reference to now, so adding to now moves its clock without
  // any waiting.
  KeptFiles kept(2, std::chrono::seconds(10), [&] { return now; });
  struct stat st {};
  auto a = kept.open(paths[0], st);
  ASSERT_TRUE(a) << a.error().message();
  now += std::chrono::seconds(1);
  ASSERT_TRUE(kept.open(paths[1], st));
  now += std::chrono::seconds(1);
  auto again = kept.open(paths[0], st);  // a is used again: b is now the oldest
  ASSERT_TRUE(again);
  // The first holder still has its descriptor open, so the number cannot have been given out
  // again: equal numbers mean the same open file.
  EXPECT_EQ((*again)->fd(), (*a)->fd());
  now += std::chrono::seconds(1);
  // At second 3 the cache is full, with a last used at 2 and b at 1. b makes room, and a and c
  // remain.
  ASSERT_TRUE(kept.open(paths[2], st));
  EXPECT_EQ(kept.size(), 2u);
  auto stillA = kept.open(paths[0], st);
  ASSERT_TRUE(stillA);
  EXPECT_EQ((*stillA)->fd(), (*a)->fd());

  // Nothing asked for during the idle time: closed at the next call, but
  // a holder still reads through its descriptor.
  now += std::chrono::seconds(11);
  // The clock stands at 14, and a and c were last used at 3, which is 11 seconds against an idle
  // time of 10. Both go, and b, opened afresh, is the one file kept.
  auto b = kept.open(paths[1], st);
  ASSERT_TRUE(b);
  EXPECT_EQ(kept.size(), 1u);
  char byte = 0;
  EXPECT_EQ(::pread((*a)->fd(), &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'a');

  // A missing file is the open's error, and nothing is kept for it.
  fs::remove(paths[2]);
  EXPECT_FALSE(kept.open(paths[2], st));
  EXPECT_EQ(kept.size(), 1u);
}

TEST_F(StreamRouteTest, ArtworkETagAndThumbnail) {
  ServerOptions opts;
  opts.ArtworkCacheDir = base_ + "/artwork";
  // Destroyed before its successor is built, so that two servers do not work on one store. The old
  // handler belongs to the server that is gone and is replaced before the next request.
  server_.reset();
  server_ = NewWithOptions(store_.get(), &registry_, &resolver_, nullptr, "test", opts);
  handler_ = testing::AsConsole(server_->Handler());
  ASSERT_EQ(artphash::testing::InitVips("test"), 0);
  artphash::testing::WriteBlackPNG(base_ + "/artwork/cover.png", 400, 300);
  std::ofstream(base_ + "/music/side.jpg") << "not in the cache";
  const std::string entity = addTrack(base_ + "/music/a.flac", "flac", "a");
  core::Artwork art;
  art.entityId = entity;
  art.kind = "cover";
  art.uri = storage::FileURI(base_ + "/artwork/cover.png");
  art.source = "local";
  ASSERT_FALSE(store_->artworks().AddArtwork(art));
  // AddArtwork gives back only an error, so the id that the tags are made of is read from the
  // store.
  auto list = store_->reads().ArtworkFor(ctx_, entity);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const std::string id = (*list)[0].id;

  auto full = get("/artwork/" + entity);
  ASSERT_EQ(full.code(), 200) << full.body();
  EXPECT_EQ(full.sent().Get("ETag"), "\"" + id + "\"");
  EXPECT_EQ(full.sent().Get("Cache-Control"), "private, max-age=86400");
  EXPECT_EQ(full.sent().Get("Content-Type"), "image/png");
  auto again = get("/artwork/" + entity, {{"If-None-Match", "\"" + id + "\""}});
  EXPECT_EQ(again.code(), 304);
  EXPECT_EQ(again.body(), "");

  auto thumb = get("/artwork/" + entity + "?w=100");
  ASSERT_EQ(thumb.code(), 200) << thumb.body();
  // A width of 100 is answered with 160, in the tag as in the picture itself. The width in the tag
  // keeps a cached thumbnail apart from the full picture.
  EXPECT_EQ(thumb.sent().Get("ETag"), "\"" + id + "-w160\"");
  EXPECT_EQ(artphash::testing::EncodedWidth(thumb.body()), 160);
  // The plain tag still revalidates a width request when the width tag is
  // not named.
  auto plain = get("/artwork/" + entity + "?w=100", {{"If-None-Match", "\"" + id + "\""}});
  EXPECT_EQ(plain.code(), 304);
  EXPECT_EQ(plain.sent().Get("ETag"), "\"" + id + "\"");

  // The entity has artwork, but none with this id, which reads "no servable artwork"; an entity
  // without any reads "no artwork".
  auto other = get("/artwork/" + entity + "?artworkId=nope");
  EXPECT_EQ(other.code(), 404);
  EXPECT_EQ(other.body(), "no servable artwork\n");
  EXPECT_EQ(get("/artwork/nosuchentity").body(), "no artwork\n");

  // A picture outside the cache directory is never served.
  const std::string second = addTrack(base_ + "/music/b.flac", "flac", "b");
  art.entityId = second;
  // The file exists and lies inside the library's folder, yet artwork is served from the cache
  // directory only.
  art.uri = storage::FileURI(base_ + "/music/side.jpg");
  ASSERT_FALSE(store_->artworks().AddArtwork(art));
  EXPECT_EQ(get("/artwork/" + second).body(), "no servable artwork\n");
}

}  // namespace
}  // namespace orvane::server
