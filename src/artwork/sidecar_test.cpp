/*
 * Checks which picture files beside a film, folder, episode or season are taken as its artwork, in
 * what order, and how often the folders are listed to find them. An in-memory provider stands in
 * for storage: a test fills its folder map, runs a lookup, and compares the pictures returned, or
 * the records a sink received. The table tests build a new provider for each case, and a new cache
 * where one is used, so no listing carries over. The cache tests rely on the provider's listing
 * counts, and on a gate that keeps a listing open while other threads ask for the same folder.
 */
#include "artwork/sidecar.h"

#include <atomic>
#include <condition_variable>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/sink.h"

namespace orvane::artwork {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Found;
// inside the unnamed namespace below, a failed comparison would no longer print readable values.
void PrintTo(const Found& f, std::ostream* os) {
  *os << "{" << f.uri << ", " << f.kind << (f.preferred ? ", preferred}" : "}");
}

namespace {

using core::DirEntry;

// Folders by URI, each a list of entries. Counts List calls per folder; a
// gate can hold listings until the test opens it.
class FakeProvider : public core::StorageProvider {
 public:
  // Keys are compared as plain strings, so a trailing slash or an escape makes a different folder.
  // Tests fill the map without the lock, which is sound as long as no other thread is listing at
  // that moment.
  std::map<std::string, std::vector<DirEntry>> folders;
  bool offerView = false;  // answer FS with a view over the same folders

  // A folder that was never listed gives 0, because operator[] creates the missing counter.
  int listCalls(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_[folder];
  }
  int totalListCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& [_, c] : calls_) n += c;
    return n;
  }
  // Call this before starting the thread whose listing should block; a listing that has already
  // passed its wait is not held.
  void holdListings() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  void releaseListings() {
    {
      // The flag changes under the mutex so that a listing which has just tested it cannot miss
      // the wake-up that follows.
      std::lock_guard<std::mutex> lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Blocks until a held listing has started.
  void waitListingStarted() {
    std::unique_lock<std::mutex> lock(mu_);
    // The count of started listings never goes down, so this returns at once if the provider has
    // served a listing before. It marks the first listing of a provider, not the next one.
    cv_.wait(lock, [&] { return started_ > 0; });
  }

  // Defined after FakeView, since creating one needs the complete type.
  std::unique_ptr<core::DirFS> FS(std::string_view folderUri) override;
  // Always adds a slash and never encodes: joining "a/" and "b c" gives "a//b c". The expected
  // URIs in the tests are built the same way.
  std::string Join(std::string_view uri, const std::vector<std::string>& elems) const override {
    std::string out(uri);
    for (const auto& e : elems) out += "/" + e;
    return out;
  }
  base::Result<std::vector<DirEntry>> List(const base::Context&,
                                           std::string_view folderUri) override {
    return list(folderUri);
  }
  base::Result<std::unique_ptr<core::ReadSeekCloser>> Open(const base::Context&,
                                                           std::string_view) override {
    return base::Error::New("not opened");
  }
  std::string Scheme() const override { return "file"; }
  base::Result<core::FileStat> Stat(const base::Context&, std::string_view) override {
    return base::Error::New("not stated");
  }

  // Both List above and FakeView end here, so a listing is counted and held whichever way it is
  // requested.
  base::Result<std::vector<DirEntry>> list(std::string_view folderUri) {
    std::unique_lock<std::mutex> lock(mu_);
    // Counted before the wait and before the folder is looked up, so a listing that is still held
    // or that fails counts too.
    ++calls_[std::string(folderUri)];
    ++started_;
    cv_.notify_all();
    // Waiting gives up the mutex, which lets the test read the counters and open the gate while
    // listings are held.
    cv_.wait(lock, [&] { return !held_; });
    auto it = folders.find(std::string(folderUri));
    if (it == folders.end()) return base::Error::New("no such folder");
    return it->second;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> calls_;  // guarded by mu_
  bool held_ = false;                 // guarded by mu_
  int started_ = 0;                   // guarded by mu_
};

// Shares the provider's folders, counters and gate through a reference, so the provider must
// outlive the view.
class FakeView : public core::DirFS {
 public:
  FakeView(FakeProvider& p, std::string folder) : p_(p), folder_(std::move(folder)) {}
  base::Result<std::vector<DirEntry>> List(std::string_view path) override {
    // A view is rooted at its own folder, so the path must be "."; passing the folder's URI here
    // gets an error.
    if (path != ".") return base::Error::New("only the root is listed");
    return p_.list(folder_);
  }
  base::Result<std::unique_ptr<core::ReadSeekCloser>> Open(std::string_view) override {
    return base::Error::New("not opened");
  }
  base::Result<core::FileStat> Stat(std::string_view) override {
    return base::Error::New("not stated");
  }

 private:
  FakeProvider& p_;
  std::string folder_;
};

std::unique_ptr<core::DirFS> FakeProvider::FS(std::string_view folderUri) {
  // A null view leaves the provider's own List as the way to read the folder.
  if (!offerView) return nullptr;
  return std::make_unique<FakeView>(*this, std::string(folderUri));
}

std::vector<DirEntry> files(const std::vector<std::string>& names) {
  std::vector<DirEntry> out;
  for (const auto& n : names) out.push_back(DirEntry{n, false, 1});
  return out;
}

Found pic(std::string uri, std::string_view kind, bool preferred = false) {
  return Found{std::move(uri), std::string(kind), preferred};
}

// Records every artwork it is given; refuses every second one to show that a
// refusal does not stop the attach.
class RecordingSink : public core::ScanSink {
 public:
  std::vector<core::Artwork> artwork;

  // The record is stored before the verdict, so refused ones can be checked as well. With three
  // pictures the size goes 1, 2, 3 and just the second call fails.
  base::Error AddArtwork(const core::Artwork& a) override {
    artwork.push_back(a);
    if (artwork.size() % 2 == 0) return base::Error::New("refused");
    return base::Error();
  }
  base::Error AddExternalID(const core::ExternalID&) override { return base::Error(); }
  base::Error LinkFileEntity(const std::string&, const std::string&, const std::string&) override {
    return base::Error();
  }
  base::Result<std::string> UpsertEntity(const core::Entity&) override { return std::string(); }
  base::Result<std::string> UpsertFile(const core::File&) override { return std::string(); }
  base::Result<std::string> UpsertRelationship(const core::Relationship&) override {
    return std::string();
  }
};

const base::Context kBg = base::Context::Background();

// Holds literal spaces and parentheses, so a media URI with escapes in its file name still names
// this same folder.
constexpr char kFilmDir[] = "file:///m/Films/Film (2010)";

TEST(SidecarTest, PicturesForMediaFiles) {
  const std::string d = kFilmDir;
  struct Case {
    std::string name;
    std::vector<std::string> entries;
    // The media file need not be among the entries: several cases ask for x.mkv without listing
    // it.
    std::string mediaUri;
    // Compared as a vector, so order counts. The first picture of a kind is the preferred one,
    // even when it is a numbered variant because no plain name exists.
    std::vector<Found> want;
  };
  // In the percent-encoded case "Film%20%282010%29" decodes to "Film (2010)" and so matches "Film
  // (2010)-poster.jpg", while "%zz" is no valid escape and stays as it is. Among same-named files
  // one extension wins: jpg over png, webp over gif, jpeg over tbn. Numbered variants sort by
  // value, so "--1" is -1 and comes first, "-02" and "-2" tie at 2 and fall back to text order,
  // and "-10" follows "-+3". "fanartab" and "fanart-" are no variants.
  const std::vector<Case> cases = {
      {"own names before generic ones; variants in order",
       {"Film (2010).mkv", "Film (2010)-poster.jpg", "poster.png", "fanart.jpg", "fanart-2.png",
        "fanart-1.jpg", "fanarta.jpg"},
       d + "/Film (2010).mkv",
       {pic(d + "/Film (2010)-poster.jpg", "poster", true), pic(d + "/poster.png", "poster"),
        pic(d + "/fanart.jpg", "backdrop", true), pic(d + "/fanart-1.jpg", "backdrop"),
        pic(d + "/fanart-2.png", "backdrop"), pic(d + "/fanarta.jpg", "backdrop")}},
      {"percent-encoded file name",
       {"Film (2010)-poster.jpg"},
       d + "/Film%20%282010%29.mkv",
       {pic(d + "/Film (2010)-poster.jpg", "poster", true)}},
      {"malformed escape keeps the name",
       {"a%zz-poster.jpg"},
       d + "/a%zz.mkv",
       {pic(d + "/a%zz-poster.jpg", "poster", true)}},
      {"names compare lower-cased; near misses are not variants",
       {"Poster.JPG", "poster1.jpg", "poster-x.jpg", "FILM (2010)-FANART.Png"},
       d + "/Film (2010).mkv",
       {pic(d + "/Poster.JPG", "poster", true),
        pic(d + "/FILM (2010)-FANART.Png", "backdrop", true)}},
      {"extension priority",
       {"poster.png", "poster.jpg", "fanart.gif", "fanart.webp", "banner.tbn", "banner.jpeg"},
       d + "/x.mkv",
       {pic(d + "/poster.jpg", "poster", true), pic(d + "/fanart.webp", "backdrop", true),
        pic(d + "/banner.jpeg", "banner", true)}},
      {"numbered variants by number, then text; letters last",
       {"fanart-10.jpg", "fanart-2.jpg", "fanart-02.jpg", "fanart--1.jpg", "fanart-+3.jpg",
        "fanartb.jpg", "fanarta.jpg", "fanartab.jpg", "fanart-.jpg"},
       d + "/x.mkv",
       {pic(d + "/fanart--1.jpg", "backdrop", true), pic(d + "/fanart-02.jpg", "backdrop"),
        pic(d + "/fanart-2.jpg", "backdrop"), pic(d + "/fanart-+3.jpg", "backdrop"),
        pic(d + "/fanart-10.jpg", "backdrop"), pic(d + "/fanarta.jpg", "backdrop"),
        pic(d + "/fanartb.jpg", "backdrop")}},
      {"every kind in order, one run each",
       {"thumb.jpg", "discart.png", "logo.png", "banner.jpg", "art.jpg", "cover.jpg",
        "x-clearlogo.png"},
       d + "/x.mkv",
       {pic(d + "/cover.jpg", "poster", true), pic(d + "/art.jpg", "backdrop", true),
        pic(d + "/banner.jpg", "banner", true), pic(d + "/x-clearlogo.png", "logo", true),
        pic(d + "/logo.png", "logo"), pic(d + "/discart.png", "clearart", true),
        pic(d + "/thumb.jpg", "thumbnail", true)}},
      {"the file's own name is its poster",
       {"x.jpg", "x.mkv", "folder.jpg"},
       d + "/x.mkv",
       {pic(d + "/x.jpg", "poster", true), pic(d + "/folder.jpg", "poster")}},
      {"folders and other files are not pictures",
       {"poster.txt", "poster.jpg.part"},
       d + "/x.mkv",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider p;
    p.folders[d] = files(c.entries);
    // Cases without a fanart.jpg file would gain a backdrop if folders were accepted; the last
    // case, which expects nothing, would no longer be empty.
    p.folders[d].push_back(DirEntry{"fanart.jpg", true, 0});  // a folder, never a picture
    EXPECT_EQ(Find(kBg, p, c.mediaUri), c.want);
    // A new cache for each case, since the cases share one folder URI and a kept listing would
    // answer for the next case.
    auto cache = NewCache();
    EXPECT_EQ(cache->Find(kBg, &p, c.mediaUri), c.want);
  }
}

TEST(SidecarTest, PicturesForFolders) {
  struct Case {
    std::string name;
    std::string folder;
    std::vector<std::string> entries;
    std::vector<Found> want;
  };
  const std::string album = "smb://nas/music/Artist/Album";
  // The last segment decodes to "Show Name", which "show name.png" matches without regard to case.
  // The found URIs keep the folder as given, so they contain a double slash before the file name.
  const std::string show = "file:///m/TV/Show%20Name/";
  const std::vector<Case> cases = {
      {"album folder",
       album,
       {"folder.jpg", "cover.png", "cdart.png", "back.jpg", "01 Track.flac"},
       {pic(album + "/folder.jpg", "poster", true), pic(album + "/cover.png", "poster"),
        pic(album + "/cdart.png", "clearart", true)}},
      {"named after the folder, trailing slash and escapes ignored",
       show,
       {"Show Name-banner.jpg", "banner.png", "show name.png"},
       {pic(show + "/show name.png", "poster", true),
        pic(show + "/Show Name-banner.jpg", "banner", true), pic(show + "/banner.png", "banner")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider p;
    p.folders[c.folder] = files(c.entries);
    // The uncached function takes the provider by reference, the cached one by pointer; both must
    // agree on the result.
    EXPECT_EQ(FindInDir(kBg, p, c.folder), c.want);
    auto cache = NewCache();
    EXPECT_EQ(cache->FindInDir(kBg, &p, c.folder), c.want);
  }
}

TEST(SidecarTest, NothingFoundWithoutAFolderOrListing) {
  FakeProvider p;  // no folders: every listing fails
  EXPECT_TRUE(Find(kBg, p, "file:///m/Films/x.mkv").empty());
  // Shows that the empty answer came from a listing that was tried and failed, not from one that
  // was skipped.
  EXPECT_EQ(p.listCalls("file:///m/Films"), 1);
  EXPECT_TRUE(FindInDir(kBg, p, "file:///m/Films").empty());

  p.folders["file:///m/Films"] = {};
  EXPECT_TRUE(Find(kBg, p, "file:///m/Films/x.mkv").empty());  // empty folder

  // Taken before the lookups below and compared at the end: none of them may reach storage.
  const int before = p.totalListCalls();
  auto cache = NewCache();
  // Three URIs that yield no folder: one has no slash, one has nothing before its slash, and one
  // is empty.
  for (const char* uri : {"x.mkv", "/x.mkv", ""}) {
    SCOPED_TRACE(uri);
    EXPECT_TRUE(Find(kBg, p, uri).empty());
    EXPECT_TRUE(cache->Find(kBg, &p, uri).empty());
    EXPECT_TRUE(cache->FindEpisode(kBg, &p, uri).empty());
  }
  EXPECT_TRUE(cache->FindInDir(kBg, &p, "").empty());
  EXPECT_TRUE(cache->FindInDir(kBg, nullptr, "file:///m/Films").empty());
  EXPECT_EQ(p.totalListCalls(), before);
}

TEST(SidecarTest, ListsThroughTheDirectoryViewWhenOffered) {
  FakeProvider p;
  // FS now hands out a FakeView. The picture's URI must still be built from the folder's full URI,
  // although the view itself is asked for ".".
  p.offerView = true;
  p.folders[kFilmDir] = files({"poster.jpg"});
  EXPECT_EQ(FindInDir(kBg, p, kFilmDir),
            std::vector<Found>{pic(std::string(kFilmDir) + "/poster.jpg", "poster", true)});
}

TEST(SidecarTest, EpisodeThumbnailsHaveNoVariants) {
  const std::string d = "file:///m/TV/Show/Season 1";
  struct Case {
    std::string episode;
    std::vector<std::string> entries;
    std::vector<Found> want;
  };
  // "-thumb-1" and the "a" suffix would count as variants for backdrops but are ignored here, and
  // so is the generic poster.jpg. The bare name "S01E02.jpg" is a thumbnail, not a poster, and
  // ranks before "-thumbnail". A file called " .mkv" has a blank base; without that check
  // "-thumb.jpg" would match it.
  const std::vector<Case> cases = {
      {"S01E02.mkv",
       {"S01E02-thumb.jpg", "S01E02-thumb-1.jpg", "S01E02a.jpg", "poster.jpg"},
       {pic(d + "/S01E02-thumb.jpg", "thumbnail", true)}},
      {"S01E02.mkv",
       {"s01e02-thumbnail.png", "S01E02.jpg"},
       {pic(d + "/S01E02.jpg", "thumbnail", true), pic(d + "/s01e02-thumbnail.png", "thumbnail")}},
      {" .mkv", {" .jpg", "-thumb.jpg"}, {}},  // a blank base finds nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.episode);
    FakeProvider p;
    p.folders[d] = files(c.entries);
    auto cache = NewCache();
    EXPECT_EQ(cache->FindEpisode(kBg, &p, d + "/" + c.episode), c.want);
  }
}

TEST(SidecarTest, SeasonPictures) {
  const std::string series = "file:///m/TV/Show";
  const std::string s1 = series + "/Season 1";
  struct Case {
    std::string name;
    int season;
    std::string episodeFolder;
    std::map<std::string, std::vector<std::string>> folders;
    std::vector<Found> want;
  };
  // Preference is settled per folder, so the season 2 case has two preferred posters, one from S2
  // and one from the series folder. Generic names in the series folder belong to the series and
  // are skipped. Season 1 matches both "season01" and "season1", season 12 matches "season 12" but
  // not "season012", and season 0 goes by the specials names.
  const std::vector<Case> cases = {
      {"generic names count in a season folder of its own",
       1,
       s1,
       {{s1, {"poster.jpg", "fanart.jpg", "banner.jpg"}}, {series, {"poster.jpg"}}},
       {pic(s1 + "/poster.jpg", "poster", true), pic(s1 + "/fanart.jpg", "backdrop", true),
        pic(s1 + "/banner.jpg", "banner", true)}},
      {"episodes in the series folder: only season names",
       1,
       series,
       {{series, {"poster.jpg", "fanart.jpg", "season01-poster.jpg", "season1-fanart.png"}}},
       {pic(series + "/season01-poster.jpg", "poster", true),
        pic(series + "/season1-fanart.png", "backdrop", true)}},
      {"season folder first, then the series folder's season names",
       2,
       series + "/S2",
       {{series + "/S2", {"folder.jpg"}},
        {series,
         {"poster.jpg", "Season02-Poster.JPG", "season 2-banner.png", "season02-fanart-1.jpg"}}},
       {pic(series + "/S2/folder.jpg", "poster", true),
        pic(series + "/Season02-Poster.JPG", "poster", true),
        pic(series + "/season02-fanart-1.jpg", "backdrop", true),
        pic(series + "/season 2-banner.png", "banner", true)}},
      {"specials",
       0,
       series,
       {{series, {"specials.jpg", "season-specials-poster.jpg", "season01.jpg"}}},
       {pic(series + "/season-specials-poster.jpg", "poster", true),
        pic(series + "/specials.jpg", "poster")}},
      {"two-digit seasons are written plainly",
       12,
       series,
       {{series, {"season 12.png", "season012.jpg"}}},
       {pic(series + "/season 12.png", "poster", true)}},
      {"a negative season finds nothing", -1, s1, {{s1, {"poster.jpg"}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider p;
    for (const auto& [folder, names] : c.folders) p.folders[folder] = files(names);
    RecordingSink sink;
    core::ScanContext scan;
    // No storage lookup is set, because the provider is passed to AttachSeason directly.
    scan.sink = &sink;
    auto cache = NewCache();
    cache->AttachSeason(kBg, &p, c.episodeFolder, series, c.season, "season-id", scan);
    std::vector<Found> got;
    // The sink refuses even-numbered records but keeps them, so the full list can be compared.
    for (const auto& a : sink.artwork) {
      EXPECT_EQ(a.entityId, "season-id");
      // An artwork record has no preferred flag; its source carries that, so the flag is rebuilt
      // from it.
      got.push_back(pic(a.uri, a.kind, a.source == kSourceSidecarPrimary));
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(SidecarTest, AttachWritesArtworkRecords) {
  FakeProvider p;
  p.folders[kFilmDir] = files({"poster.jpg", "cover.jpg", "fanart.jpg"});
  RecordingSink sink;
  core::ScanContext scan;
  scan.sink = &sink;
  int lookups = 0;
  // The free functions take no provider and ask the scan context for one; the counter shows a
  // single lookup for a whole Attach.
  scan.storage = [&](std::string_view) -> base::Result<core::StorageProvider*> {
    ++lookups;
    return &p;
  };
  Attach(kBg, std::string(kFilmDir) + "/Film.mkv", "film-1", scan);
  EXPECT_EQ(lookups, 1);
  ASSERT_EQ(sink.artwork.size(), 3u);  // the refused second one did not stop the third
  const std::string d = kFilmDir;
  // The source is spelled out here rather than taken from the constant, so changing the stored
  // text fails this test.
  core::Artwork want{.entityId = "film-1",
                     .kind = "poster",
                     .uri = d + "/poster.jpg",
                     .source = "sidecar-primary"};
  EXPECT_EQ(sink.artwork[0], want);
  want.uri = d + "/cover.jpg";
  want.source = "sidecar";
  EXPECT_EQ(sink.artwork[1], want);
  want.kind = "backdrop";
  want.uri = d + "/fanart.jpg";
  want.source = "sidecar-primary";
  EXPECT_EQ(sink.artwork[2], want);

  // Clearing also restarts the refusal pattern, which depends on the number of records held.
  sink.artwork.clear();
  AttachDir(kBg, kFilmDir, "film-1", scan);
  EXPECT_EQ(sink.artwork.size(), 3u);

  // A storage lookup that fails attaches nothing.
  sink.artwork.clear();
  scan.storage = [](std::string_view) -> base::Result<core::StorageProvider*> {
    return base::Error::New("no provider");
  };
  Attach(kBg, std::string(kFilmDir) + "/Film.mkv", "film-1", scan);
  AttachDir(kBg, kFilmDir, "film-1", scan);
  EXPECT_TRUE(sink.artwork.empty());
}

TEST(SidecarCacheTest, ListsEachFolderOnce) {
  const std::string a = "file:///m/Films/A";
  const std::string b = "file:///m/Films/B";
  FakeProvider p;
  // For x.mkv all three match. For y.mkv and for the folder itself just poster.jpg does, as the
  // "x-" names belong to another file. As an episode, x.mkv gets its thumbnail alone.
  p.folders[a] = files({"poster.jpg", "x-fanart.jpg", "x-thumb.jpg"});
  p.folders[b] = files({"folder.jpg"});
  auto cache = NewCache();
  RecordingSink sink;
  core::ScanContext scan;
  scan.sink = &sink;

  EXPECT_EQ(cache->Find(kBg, &p, a + "/x.mkv").size(), 3u);
  EXPECT_EQ(cache->Find(kBg, &p, a + "/y.mkv").size(), 1u);
  EXPECT_EQ(cache->FindInDir(kBg, &p, a).size(), 1u);
  EXPECT_EQ(cache->FindEpisode(kBg, &p, a + "/x.mkv").size(), 1u);
  cache->AttachEpisode(kBg, &p, a + "/x.mkv", "ep", scan);
  cache->Attach(kBg, &p, b + "/z.mkv", "film", scan);
  cache->AttachDir(kBg, &p, b, "film", scan);
  // Uses A as the episode folder and B as the series folder, both already listed, so neither count
  // may rise.
  cache->AttachSeason(kBg, &p, a, b, 1, "season", scan);
  EXPECT_EQ(p.listCalls(a), 1);
  EXPECT_EQ(p.listCalls(b), 1);

  // Without the cache each call lists again.
  Find(kBg, p, a + "/x.mkv");
  Find(kBg, p, a + "/y.mkv");
  // One listing from the cached calls above plus two from the uncached ones.
  EXPECT_EQ(p.listCalls(a), 3);
}

TEST(SidecarCacheTest, ConcurrentAskersShareOneListing) {
  const std::string d = kFilmDir;
  FakeProvider p;
  p.folders[d] = files({"poster.jpg", "fanart.jpg"});
  // Closed before any worker starts, so the first listing cannot finish before the others have had
  // a chance to ask.
  p.holdListings();
  auto cache = NewCache();

  constexpr int kWorkers = 8;
  std::latch arrived(kWorkers);
  // Sized up front: each worker writes its own element, so the results need no lock and are never
  // moved.
  std::vector<std::vector<Found>> results(kWorkers);
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    // The index is captured by value, because the loop goes on changing it while the threads run.
    workers.emplace_back([&, i] {
      arrived.count_down();
      results[i] = cache->Find(kBg, &p, d + "/film" + std::to_string(i) + ".mkv");
    });
  }
  // Waits until all eight threads are running. One that asks after the gate opens must find the
  // finished listing, so the count is 1 in either case.
  arrived.wait();
  p.waitListingStarted();
  p.releaseListings();
  for (auto& w : workers) w.join();

  EXPECT_EQ(p.listCalls(d), 1);
  const std::vector<Found> want = {pic(d + "/poster.jpg", "poster", true),
                                   pic(d + "/fanart.jpg", "backdrop", true)};
  for (int i = 0; i < kWorkers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i], want);
  }
}

TEST(SidecarCacheTest, WaiterGivesUpWhenItsContextEnds) {
  const std::string d = kFilmDir;
  FakeProvider p;
  p.folders[d] = files({"poster.jpg"});
  p.holdListings();
  auto cache = NewCache();

  std::vector<Found> first;
  std::thread builder([&] { first = cache->Find(kBg, &p, d + "/a.mkv"); });
  // Makes sure the builder owns the listing before anyone else asks; otherwise a later caller
  // might become the one that lists.
  p.waitListingStarted();

  // Cancelled before asking: gives up at once.
  auto cancelled = base::WithCancel(kBg);
  cancelled.cancel();
  EXPECT_TRUE(cache->Find(cancelled.ctx, &p, d + "/b.mkv").empty());

  // Cancelled while waiting: wakes and gives up.
  auto waiting = base::WithCancel(kBg);
  // Starts non-empty, so an empty result proves that the waiter's lookup returned and replaced it.
  std::vector<Found> second{pic("sentinel", "poster")};
  std::thread waiter([&] { second = cache->Find(waiting.ctx, &p, d + "/c.mkv"); });
  waiting.cancel();
  // Joined while the gate is still closed: a waiter that ignored its context would hang here.
  waiter.join();
  EXPECT_TRUE(second.empty());

  p.releaseListings();
  builder.join();
  // The two cancelled callers must not spoil the listing for the one that is building it.
  EXPECT_EQ(first, std::vector<Found>{pic(d + "/poster.jpg", "poster", true)});
  EXPECT_EQ(p.listCalls(d), 1);
}

TEST(SidecarCacheTest, FailedOrCancelledListingIsNotRetried) {
  const std::string d = kFilmDir;
  {
    FakeProvider p;  // the folder is missing: listing fails
    auto cache = NewCache();
    EXPECT_TRUE(cache->Find(kBg, &p, d + "/a.mkv").empty());
    // The folder now exists, but the cache has kept the failure, so the second lookup stays empty
    // and the count stays at 1.
    p.folders[d] = files({"poster.jpg"});
    EXPECT_TRUE(cache->Find(kBg, &p, d + "/a.mkv").empty());
    EXPECT_EQ(p.listCalls(d), 1);
  }
  {
    FakeProvider p;
    p.folders[d] = files({"poster.jpg"});
    auto cache = NewCache();
    auto cancelled = base::WithCancel(kBg);
    cancelled.cancel();
    EXPECT_TRUE(cache->Find(cancelled.ctx, &p, d + "/a.mkv").empty());
    // The cancelled caller came first and left an empty answer for the folder, which this live
    // caller receives without a listing.
    EXPECT_TRUE(cache->Find(kBg, &p, d + "/a.mkv").empty());
    EXPECT_EQ(p.listCalls(d), 0);  // a cancelled caller never lists
  }
}

}  // namespace
}  // namespace orvane::artwork
