// The podcasts mode: vocabulary, recognition, the per-folder collection of
// feed files and the import of one episode file into its podcast, episode,
// host, genres and year. Scanned by the collecting folder-mode driver.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "artwork/sidecar.h"
#include "audiotag/audiotag.h"
#include "base/json.h"
#include "base/text.h"
#include "core/sink.h"
#include "mode/podcasts/episode.h"
#include "mode/podcasts/feed.h"
#include "mode/podcasts/podcasts.h"
#include "mode/scanframe/scanframe.h"
#include "storage/file_uri.h"

namespace orvane::mode::podcasts {
namespace {

// A view of a literal; the structs below that keep the ID get their own std::string made from it.
constexpr std::string_view kModeID = "podcasts";

// Takes the extension with or without its leading dot and in either case, so ".MP3" and "m4b" both
// match. An empty extension matches nothing.
bool recognizedExtension(std::string_view ext) {
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  std::string e = base::AsciiLower(ext);
  for (std::string_view want : {"mp3", "m4a", "aac", "ogg", "opus", "flac", "m4b", "wav"}) {
    if (e == want) return true;
  }
  return false;
}

// Tests the shape only, ten characters with dashes at positions 4 and 7, which is enough to tell
// "2024-10-02" from codes such as "S02E07" or "E4".
bool isDate(std::string_view code) { return code.size() == 10 && code[4] == '-' && code[7] == '-'; }

// Fills only what path and tags left blank, so the file's own data wins over the feed. Date,
// number and season must be settled before the code, which is built from them.
void applyFeedEpisodeFallback(parsedEpisode& ep, const feedEpisode& f) {
  if (ep.title.empty()) ep.title = f.title;
  if (ep.date.empty() && !f.date.empty()) ep.date = f.date;
  if (ep.number == 0 && f.number > 0) ep.number = f.number;
  // The season has its own flag, so one already set is kept even if its value is 0; from the feed,
  // 0 counts as absent.
  if (!ep.hasSeason && f.season > 0) {
    ep.season = f.season;
    ep.hasSeason = true;
  }
  // An existing code stays even when the feed has just supplied a date. Otherwise the date comes
  // first, then season with number, then the number alone: number 7 without date or season gives
  // "E7".
  if (ep.code.empty()) {
    if (!ep.date.empty()) {
      ep.code = ep.date;
    } else if (ep.hasSeason && ep.number > 0) {
      ep.code = fmtSxxExx(ep.season, ep.number);
    } else if (ep.number > 0) {
      ep.code = "E" + std::to_string(ep.number);
    }
  }
}

core::MediaTag feedTag(std::string key, std::string value) {
  return core::MediaTag{.container = "feed", .key = std::move(key), .valueText = std::move(value)};
}

// Registers the file, merges path, tags and feed into one episode, then stores podcast and episode
// before the relations that need their IDs, and queues the analysis last. Failure to store the
// podcast, the episode or the file link ends the import; a host, genre or year that cannot be
// stored is skipped.
base::Error importFile(const base::Context& ctx, const scanframe::ImportRequest& req,
                       const feedInfo& feed) {
  if (ctx.Done()) return ctx.Err();
  const core::ScanContext& scan = *req.scan;
  core::ScanSink& sink = *scan.sink;
  // Done before anything is parsed, so a file that yields no podcast or no episode code is still
  // on record.
  auto fileId = scanframe::RegisterFile(scan, req.file);
  if (!fileId) return fileId.error();

  parsedEpisode ep = parsePath(req.file.path, req.rootPath);
  // Unreadable tags are no error; the import goes on with what the path gave.
  if (auto tags = audiotag::Read(ctx, *req.provider, req.file.uri, req.file.extension)) {
    applyPodcastTags(ep, *tags);
  }
  if (ep.podcastTitle.empty()) ep.podcastTitle = feed.title;
  feedEpisode matched;
  // matched is only read when hasMatch is true.
  bool hasMatch = feedEpisodeFor(feed, ep, matched);
  if (hasMatch) applyFeedEpisodeFallback(ep, matched);
  // Without a podcast title and a code there is no name to store the episode under. This counts as
  // success: the file stays registered without entities.
  if (ep.podcastTitle.empty() || ep.code.empty()) return {};

  // For the stored name the feed title wins over path and tags, so episodes in a folder with a
  // titled feed share one podcast even if their tags spell it differently.
  const std::string podcastName = feed.title.empty() ? ep.podcastTitle : feed.title;
  core::Entity podcast{.type = "podcasts.podcast",
                       .canonicalName = podcastName,
                       .sortName = sortTitle(podcastName),
                       .description = feed.description,
                       .modeId = std::string(kModeID)};
  podcast.attrs["title"] = podcastName;
  if (!ep.podcastFolder.empty()) podcast.attrs["folder"] = ep.podcastFolder;
  if (!feed.author.empty()) podcast.attrs["author"] = feed.author;
  if (!feed.description.empty()) podcast.attrs["description"] = feed.description;
  if (!feed.artwork.empty()) podcast.attrs["artworkUrl"] = feed.artwork;
  // The categories are kept twice: here as a plain list on the podcast, and further down as genre
  // entities with relations.
  if (!feed.categories.empty()) {
    base::JsonArray genres;
    for (const std::string& c : feed.categories) genres.emplace_back(c);
    podcast.attrs["genres"] = std::move(genres);
  }
  auto podcastId = sink.UpsertEntity(podcast);
  if (!podcastId) return podcastId.error();

  // The attribute above keeps the artwork address as the feed wrote it; the artwork record gets
  // the result of remoteArtworkURI, and none is added when that is empty. A failed add does not
  // stop the import.
  if (std::string cover = remoteArtworkURI(feed.artwork); !cover.empty()) {
    (void)sink.AddArtwork(core::Artwork{.entityId = *podcastId,
                                        .kind = std::string(core::kArtworkKindCover),
                                        .uri = cover,
                                        .source = "feed",
                                        .sourceLabel = "Podcast feed"});
  }

  // Episodes keyed by a date alone would merge every release of one day;
  // the title tells same-day episodes apart.
  std::string canonical = podcastName + " - " + ep.code;
  // Other codes get no title, so two files of one podcast with the code "S02E07" have the same
  // canonical name whatever their titles.
  if (isDate(ep.code) && !ep.title.empty()) canonical += " - " + ep.title;
  core::Entity episode{.type = "podcasts.episode",
                       .canonicalName = canonical,
                       .sortName = episodeSortName(podcastName, ep),
                       .description = hasMatch ? matched.description : std::string(),
                       .modeId = std::string(kModeID)};
  episode.attrs["podcast"] = podcastName;
  episode.attrs["ext"] = req.file.extension;
  if (!ep.date.empty()) episode.attrs["date"] = ep.date;
  if (ep.number > 0) episode.attrs["number"] = ep.number;
  if (ep.hasSeason) episode.attrs["season"] = ep.season;
  if (!ep.title.empty()) episode.attrs["title"] = ep.title;
  if (hasMatch && !matched.description.empty()) episode.attrs["description"] = matched.description;
  // Each transcript keeps its URL; type and language appear only when the feed gave them, so
  // readers must expect them to be missing.
  if (hasMatch && !matched.transcripts.empty()) {
    base::JsonArray list;
    for (const feedTranscript& t : matched.transcripts) {
      base::JsonObject o;
      o["url"] = t.url;
      if (!t.type.empty()) o["type"] = t.type;
      if (!t.lang.empty()) o["lang"] = t.lang;
      list.emplace_back(std::move(o));
    }
    episode.attrs["transcripts"] = std::move(list);
  }
  auto episodeId = sink.UpsertEntity(episode);
  if (!episodeId) return episodeId.error();
  // Relations run from the first ID to the second: episode to podcast here, host to podcast,
  // podcast to genre and episode to year below.
  scanframe::Relate(scan, *episodeId, *podcastId, "podcasts.in_podcast");

  // Cuts the file name off the URI, so "/lib/Show/a.mp3" gives "/lib/Show". Artwork of that
  // directory goes to the podcast, not to the episode.
  if (std::size_t slash = req.file.uri.rfind('/'); slash != std::string::npos && slash > 0) {
    artwork::AttachDir(ctx, std::string_view(req.file.uri).substr(0, slash), *podcastId, scan);
  }
  if (base::Error err = sink.LinkFileEntity(*fileId, *episodeId, ""); err) return err;

  // Gathers the IDs for the analysis request; host, genres and year join only once they have been
  // stored.
  std::vector<std::string> entityIds{*podcastId, *episodeId};
  if (!feed.author.empty()) {
    if (auto host = scanframe::UpsertNamed(scan, kModeID, "podcasts.host", feed.author,
                                           sortPerson(feed.author))) {
      scanframe::Relate(scan, *host, *podcastId, "podcasts.hosts");
      entityIds.push_back(*host);
    }
  }
  for (const std::string& category : feed.categories) {
    if (auto genre = scanframe::UpsertNamed(scan, kModeID, "podcasts.genre", category)) {
      scanframe::Relate(scan, *podcastId, *genre, "podcasts.in_genre");
      entityIds.push_back(*genre);
    }
  }
  // The year needs four leading digits. Checking them first keeps stoi from throwing on a date in
  // another form; "2024-10-02" gives the year "2024".
  if (ep.date.size() >= 4) {
    bool digits = true;
    for (char c : std::string_view(ep.date).substr(0, 4)) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      std::string year = std::to_string(std::stoi(ep.date.substr(0, 4)));
      if (auto id = scanframe::UpsertNamed(scan, kModeID, "podcasts.year", year, year)) {
        scanframe::Relate(scan, *episodeId, *id, "podcasts.in_year");
        entityIds.push_back(*id);
      }
    }
  }

  core::ScanAnalysisRequest request{.modeId = std::string(kModeID),
                                    .reason = "import",
                                    .file = req.file,
                                    .fileId = *fileId,
                                    .entityIds = std::move(entityIds)};
  // Hands the feed's text to the analysis beside the file. Title, author and description are added
  // even when blank, and each category gets a tag of its own.
  if (!feed.empty()) {
    request.mediaTags.push_back(feedTag("title", feed.title));
    request.mediaTags.push_back(feedTag("author", feed.author));
    request.mediaTags.push_back(feedTag("description", feed.description));
    for (const std::string& c : feed.categories)
      request.mediaTags.push_back(feedTag("category", c));
  }
  // Runs after the entities and links are stored, since the request carries their IDs. Enrichment
  // is asked for the podcast only, and only when the scan wants it.
  if (base::Error err = scan.RequestAnalysis(ctx, std::move(request)); err) return err;
  if (scan.enrich) return scan.RequestEnrichment(ctx, *podcastId);
  return {};
}

// One library folder's feeds, filed by podcast folder, and the import of its
// collected episode files with the feed of their own folder.
class FolderCollector final : public scanframe::Collector {
 public:
  explicit FolderCollector(std::string rootPath) : rootPath_(std::move(rootPath)) {}

  // The name alone decides, in any case: true is returned for a feed file even if its content is
  // empty or it has no podcast folder, so it is not taken for an episode.
  bool Consume(const base::Context& ctx, core::StorageProvider& provider, const std::string& uri,
               const std::string& name) override {
    if (!base::EqualFold(name, "feed.xml")) return false;
    feedInfo feed = readFeed(ctx, provider, uri, name);
    if (!feed.empty()) {
      // Import looks feeds up by the same segment, so both sides must go through podcastFolder
      // with the same root. A feed without a segment belongs to no podcast folder and is dropped.
      std::string key = podcastFolder(storage::LocalPath(uri), rootPath_).segment;
      if (!key.empty()) feeds_[key] = std::move(feed);  // a later feed replaces an earlier one
    }
    return true;
  }

  // Relies on the folder's feeds having gone through Consume before; an episode imported earlier
  // would find no feed.
  base::Error Import(const base::Context& ctx, const scanframe::ImportRequest& req) override {
    // Stands in for a folder without a feed. It is static because importFile takes a reference,
    // and both arms of the choice below are lvalues, so no feed is copied.
    static const feedInfo kNoFeed;
    auto it = feeds_.find(podcastFolder(req.file.path, req.rootPath).segment);
    return importFile(ctx, req, it == feeds_.end() ? kNoFeed : it->second);
  }

 private:
  std::string rootPath_;
  // Keyed by podcast folder segment; written by Consume and only read by Import.
  std::map<std::string, feedInfo> feeds_;
};

class Mode final : public scanframe::FolderMode {
 public:
  Mode()
      : FolderMode(
            "Podcasts",
            scanframe::ModeSpec{
                .id = std::string(kModeID),
                .detectedType = "podcast",
                .variant = scanframe::Variant::kCollecting,
                .walker = scanframe::WalkerKind::kMarker,
                .recognize = [](const core::File& f) { return recognizedExtension(f.extension); },
                .newCollector = [](core::StorageProvider&, const std::string& rootPath)
                    -> std::unique_ptr<scanframe::Collector> {
                  // Each call makes a new collector, so feeds gathered under one root do not reach
                  // another.
                  return std::make_unique<FolderCollector>(rootPath);
                }}) {}

  // importFile writes these type IDs as literals, so a renamed ID must change in both places.
  std::vector<core::EntityTypeDef> EntityTypes() const override {
    return {
        {"podcasts.podcast", "Podcast", "Podcasts", false, "work"},
        {"podcasts.episode", "Episode", "Episodes", false, "asset"},
        {"podcasts.host", "Host", "Hosts", true, "agent"},
        {"podcasts.network", "Network", "Networks", false, "agent"},
        {"podcasts.genre", "Genre", "Genres", false, "concept"},
        {"podcasts.year", "Year", "Years", false, "concept"},
    };
  }

  std::vector<core::NavSection> Nav() const override {
    return {
        {"recent", "Recently Added", "/recent", ""},
        {"podcasts", "All Podcasts", "/podcasts", ""},
        {"hosts", "Hosts", "/hosts", ""},
        {"networks", "Networks", "/networks", ""},
        {"genres", "Genres", "/genres", ""},
        {"years", "Years", "/years", ""},
        {"unmatched", "Unmatched Files", "/unmatched", ""},
        {"settings", "Settings", "/settings", ""},
    };
  }

  // The cards are fixed; neither the context nor the limit in HomeContext changes them.
  base::Result<std::vector<core::HomeCard>> HomeCards(const base::Context&,
                                                      const core::HomeContext&) override {
    return std::vector<core::HomeCard>{
        {.modeId = "podcasts",
         .section = "Continue",
         .title = "Continue Listening",
         .route = "/podcasts/continue",
         .priority = 8},
        {.modeId = "podcasts",
         .section = "Library",
         .title = "Podcasts",
         .route = "/podcasts",
         .priority = 14},
        {.modeId = "podcasts",
         .section = "Recently Added",
         .title = "New Episodes",
         .route = "/podcasts/recent",
         .priority = 24},
    };
  }
};

}  // namespace

// Mode is local to this file, so callers get it only through this function, as a core::ServerMode.
std::shared_ptr<core::ServerMode> NewMode() { return std::make_shared<Mode>(); }

}  // namespace orvane::mode::podcasts
