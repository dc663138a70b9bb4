// The tv mode: its vocabulary and the import of one episode or extra file.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/text.h"
#include "core/sink.h"
#include "mode/tv/parse.h"
#include "mode/tv/tv.h"

namespace orvane::mode::tv {

namespace {

// Stored as the mode of every entity built here and passed to the shared import helpers, so it
// must stay the same for the mode and its entities.
constexpr std::string_view kModeId = "tv";
// The web addresses have no trailing slash, because the formats in addExternalIDs add it.
constexpr std::string_view kTheTVDBWeb = "https://thetvdb.com";
constexpr std::string_view kTMDBWeb = "https://www.themoviedb.org";
constexpr std::string_view kIMDbWeb = "https://www.imdb.com";

// Lower case and without a dot, the form recognize compares in. The array size must equal the
// number of entries: a larger size would leave empty entries at the end, and those would match a
// file without an extension.
const std::array<std::string_view, 12> kExtensions = {"mkv",  "mp4", "m4v",  "avi",  "mov", "wmv",
                                                      "webm", "mpg", "mpeg", "m2ts", "ts",  "flv"};

// Accepts the extension with or without its leading dot and in any case: ".MKV" becomes "mkv" and
// matches. An empty extension matches nothing.
bool recognize(const core::File& file) {
  std::string_view ext = file.extension;
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  const std::string lower = base::ToLowerSimple(ext);
  return std::find(kExtensions.begin(), kExtensions.end(), lower) != kExtensions.end();
}

std::string folderOf(std::string_view uri) {
  std::size_t slash = uri.rfind('/');
  if (slash == std::string_view::npos) return "";
  return std::string(uri.substr(0, slash));
}

// Adds the first thing known that tells shows of the same title apart: the year, then the TVDB id,
// then the TMDB id. A show "Example" gives "Example (2017)" with that year, or "Example [tvdb-42]"
// with no year and that id. Season and episode names start with this text, so changing it changes
// their canonical names too.
std::string showDisplayName(const PathInfo& info) {
  if (info.year > 0) return fmt::format("{} ({})", info.show, info.year);
  if (!info.tvdbId.empty()) return fmt::format("{} [tvdb-{}]", info.show, info.tvdbId);
  if (!info.tmdbId.empty()) return fmt::format("{} [tmdb-{}]", info.show, info.tmdbId);
  return info.show;
}

// The caller chooses the canonical name, but the sort name and the title attribute come from the
// bare title, without year or id. An unknown year is left out instead of being stored as 0.
core::Entity showEntity(const PathInfo& info, std::string canonicalName) {
  core::Entity show{.type = "tv.show",
                    .canonicalName = std::move(canonicalName),
                    .sortName = SortTitle(info.show),
                    .modeId = std::string(kModeId)};
  show.attrs["title"] = info.show;
  if (info.year > 0) show.attrs["year"] = info.year;
  return show;
}

// Records each id the path carried, with a link to its page. The results are dropped on purpose,
// so an id that can't be stored does not stop the file's import.
void addExternalIDs(const std::string& showId, const core::ScanContext& scan,
                    const PathInfo& info) {
  core::ScanSink& sink = *scan.sink;
  if (!info.tvdbId.empty()) {
    (void)sink.AddExternalID(
        {.entityId = showId,
         .provider = "tvdb",
         .externalId = info.tvdbId,
         .url = fmt::format("{}/?tab=series&id={}", kTheTVDBWeb, info.tvdbId)});
  }
  if (!info.tmdbId.empty()) {
    (void)sink.AddExternalID({.entityId = showId,
                              .provider = "tmdb",
                              .externalId = info.tmdbId,
                              .url = fmt::format("{}/tv/{}", kTMDBWeb, info.tmdbId)});
  }
  if (!info.imdbId.empty()) {
    (void)sink.AddExternalID({.entityId = showId,
                              .provider = "imdb",
                              .externalId = info.imdbId,
                              .url = fmt::format("{}/title/{}/", kIMDbWeb, info.imdbId)});
  }
}

// Links the file straight to its show as "extra" and creates no season or episode. ImportFile has
// already registered the file and cleared its old links, so a blank show name ends in success with
// the file linked to nothing.
base::Error importExtra(const base::Context& ctx, const std::string& fileId,
                        const core::ScanContext& scan, const core::File& file,
                        const PathInfo& info) {
  if (base::TrimSpace(info.show).empty()) return {};
  std::string name = info.year > 0 ? fmt::format("{} ({})", info.show, info.year) : info.show;
  auto showId = scan.sink->UpsertEntity(showEntity(info, std::move(name)));
  if (!showId) return showId.error();
  if (auto err = scan.sink->LinkFileEntity(fileId, *showId, "extra")) return err;
  return scanframe::FinishImport(ctx, scan, kModeId, "import-extra", file, fileId, {*showId}, {});
}

// The stem of a local path: its last element without the extension.
std::string pathStem(std::string_view path) {
  // A changeable copy, needed because backslashes are turned into slashes. The view v points into
  // it, so the result is copied out before returning.
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string_view v = p;
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  // The folder part is cut off before the dot is looked for, so a dot in a folder name can't be
  // taken for the extension. Only the last dot counts: "Show.v2/Pilot.Part.mkv" gives
  // "Pilot.Part".
  if (std::size_t slash = v.rfind('/'); slash != std::string_view::npos) v = v.substr(slash + 1);
  if (std::size_t dot = v.rfind('.'); dot != std::string_view::npos) v = v.substr(0, dot);
  return std::string(v);
}

// Supplies the tv vocabulary and plugs recognize and ImportFile into the shared folder mode, with
// the pattern walker. It has no fields of its own.
class Mode final : public scanframe::FolderMode {
 public:
  Mode()
      : FolderMode("TV", scanframe::ModeSpec{.id = std::string(kModeId),
                                             .detectedType = "video",
                                             .variant = scanframe::Variant::kPooled,
                                             .walker = scanframe::WalkerKind::kPattern,
                                             .recognize = recognize,
                                             .importFile = ImportFile}) {}

  // The type ids must match the strings the import writes, such as "tv.show" and "tv.episode". The
  // flag is true for the roles held by people, from actor to cinematographer, but not for networks
  // and studios, although those are "agent" too.
  std::vector<core::EntityTypeDef> EntityTypes() const override {
    return {
        {"tv.show", "Show", "Shows", false, "work"},
        {"tv.season", "Season", "Seasons", false, "container"},
        {"tv.episode", "Episode", "Episodes", false, "asset"},
        {"tv.network", "Network", "Networks", false, "agent"},
        {"tv.studio", "Studio", "Studios", false, "agent"},
        {"tv.genre", "Genre", "Genres", false, "concept"},
        {"tv.year", "Year", "Years", false, "concept"},
        {"tv.actor", "Actor", "Actors", true, "agent"},
        {"tv.director", "Director", "Directors", true, "agent"},
        {"tv.writer", "Writer", "Writers", true, "agent"},
        {"tv.composer", "Composer", "Composers", true, "agent"},
        {"tv.cinematographer", "Cinematographer", "Cinematographers", true, "agent"},
    };
  }
  // A fixed set of cards, the same for every context. Their routes include the "/tv" prefix,
  // unlike those in Nav.
  base::Result<std::vector<core::HomeCard>> HomeCards(const base::Context&,
                                                      const core::HomeContext&) override {
    return std::vector<core::HomeCard>{
        {.modeId = "tv",
         .section = "Continue",
         .title = "Continue Watching",
         .route = "/tv/continue",
         .priority = 6},
        {.modeId = "tv", .section = "Library", .title = "TV", .route = "/tv", .priority = 11},
        {.modeId = "tv",
         .section = "Recently Added",
         .title = "Recently Added Episodes",
         .route = "/tv/recent",
         .priority = 21},
    };
  }
  // Routes here are relative to the mode: "/continue" stands for the page the home card reaches as
  // "/tv/continue".
  std::vector<core::NavSection> Nav() const override {
    return {
        {"continue", "Continue Watching", "/continue", ""},
        {"recent", "Recently Added", "/recent", ""},
        {"shows", "All Shows", "/shows", ""},
        {"networks", "Networks", "/networks", ""},
        {"studios", "Studios", "/studios", ""},
        {"genres", "Genres", "/genres", ""},
        {"years", "Years", "/years", ""},
        {"unwatched", "Unwatched", "/unwatched", ""},
        {"unmatched", "Unmatched Files", "/unmatched", ""},
        {"settings", "Settings", "/settings", ""},
    };
  }
};

}  // namespace

std::string ShowFolderURI(std::string_view fileUri) {
  const std::string folder = folderOf(fileUri);
  if (folder.empty()) return "";
  std::size_t slash = folder.rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(folder)
                                                     : std::string_view(folder).substr(slash + 1);
  // The season check needs the readable name, "Season 1" and not "Season%201". A name that can't
  // be decoded is checked as it stands. Only this copy is decoded; the returned URI keeps its
  // encoding.
  std::string decoded = base::PercentDecode(last).value_or(std::string(last));
  if (!SeasonFolder(decoded)) return folder;
  if (slash == std::string::npos) return "";
  return folder.substr(0, slash);
}

// Registers the file, reads show, season and episodes from its path, then writes the entities from
// the top down, because each relation needs the id of the level above. Failing to write the show,
// the season or an episode ends the import with that error; what was written before it is not
// undone here.
base::Error ImportFile(const base::Context& ctx, const scanframe::ImportRequest& req) {
  const core::ScanContext& scan = *req.scan;
  core::ScanSink& sink = *scan.sink;
  const core::File& file = req.file;
  auto fileId = scanframe::RegisterFile(scan, file);
  if (!fileId) return fileId.error();
  const PathInfo info = ParsePath(file.path, req.rootPath);
  // Old links go before new ones are made, so a file that was renamed or became an extra does not
  // stay tied to its former episode. Run any later, this could remove the links just written.
  if (auto err = scanframe::ClearFileLinks(ctx, scan, *fileId, {"tv.episode", "tv.show"}))
    return err;
  if (info.extra) return importExtra(ctx, *fileId, scan, file, info);
  // Not enough to place the file: it stays registered but unlinked, and this is no error. Season 1
  // without an episode number stops here, while season 0 without one goes on as a special.
  if (info.show.empty() || info.season < 0 || (info.episodes.empty() && info.season != 0)) {
    return {};
  }

  const std::string display = showDisplayName(info);
  const std::string sortShow = SortTitle(info.show);
  auto showId = sink.UpsertEntity(showEntity(info, display));
  if (!showId) return showId.error();
  // Collects the show, the season and then each episode for the closing FinishImport call.
  std::vector<std::string> entityIds{*showId};
  addExternalIDs(*showId, scan, info);

  // The sort name pads the season to three digits, so season 2 ("S002") sorts before season 10
  // ("S010") as text. Season 0 is named "Specials".
  core::Entity season{
      .type = "tv.season",
      .canonicalName = fmt::format(
          "{} \u2014 {}", display,
          info.season == 0 ? std::string("Specials") : fmt::format("Season {}", info.season)),
      .sortName = fmt::format("{} S{:03d}", sortShow, info.season),
      .modeId = std::string(kModeId)};
  season.attrs["show"] = info.show;
  season.attrs["season"] = info.season;
  auto seasonId = sink.UpsertEntity(season);
  if (!seasonId) return seasonId.error();
  entityIds.push_back(*seasonId);
  scanframe::Relate(scan, *seasonId, *showId, "tv.in_show");

  const std::string showFolder = ShowFolderURI(file.uri);
  // The artwork cache is optional, so each use checks for null. The season gets both the file's
  // own folder and the show folder, which are the same when there is no season folder.
  if (req.artworkCache != nullptr) {
    req.artworkCache->AttachSeason(ctx, req.provider, folderOf(file.uri), showFolder,
                                   static_cast<int>(info.season), *seasonId, scan);
  }

  // The steps shared by numbered episodes and specials. The episode must be written first, as its
  // id is needed for the relation, the file link and the artwork. A failed write or link stops the
  // import.
  auto writeEpisode = [&](core::Entity episode) -> base::Error {
    auto episodeId = sink.UpsertEntity(episode);
    if (!episodeId) return episodeId.error();
    entityIds.push_back(*episodeId);
    scanframe::Relate(scan, *episodeId, *seasonId, "tv.in_season");
    if (auto err = sink.LinkFileEntity(*fileId, *episodeId, "version")) return err;
    if (req.artworkCache != nullptr) {
      req.artworkCache->AttachEpisode(ctx, req.provider, file.uri, *episodeId, scan);
    }
    return {};
  };

  if (!info.episodes.empty()) {
    // A file may hold several episodes: numbers 1 and 2 give two entities, both linked to this
    // same file as "version".
    for (int64_t number : info.episodes) {
      // For season 1, episode 2 the name ends in "S01E02" and the sort name in "S001E0002". The
      // wider padding keeps text order equal to number order up to season 999 and episode 9999.
      core::Entity episode{
          .type = "tv.episode",
          .canonicalName = fmt::format("{} S{:02d}E{:02d}", display, info.season, number),
          .sortName = fmt::format("{} S{:03d}E{:04d}", sortShow, info.season, number),
          .modeId = std::string(kModeId)};
      episode.attrs["show"] = info.show;
      episode.attrs["season"] = info.season;
      episode.attrs["episode"] = number;
      episode.attrs["ext"] = file.extension;
      // Details the path did not give are left out, so a missing attribute means unknown and not
      // an empty value.
      if (!info.episodeTitle.empty()) episode.attrs["scanTitle"] = info.episodeTitle;
      if (!info.airDate.empty()) episode.attrs["airDate"] = info.airDate;
      if (!info.resolution.empty()) episode.attrs["resolution"] = info.resolution;
      if (!info.source.empty()) episode.attrs["source"] = info.source;
      if (auto err = writeEpisode(std::move(episode))) return err;
    }
  } else {
    // Only season 0 gets here, as the check near the top returned for other seasons without
    // episode numbers. With no number to go by, the cleaned file name identifies the special.
    const std::string title = CleanEpisodeTitleForShow(pathStem(file.path), "");
    if (title.empty()) return {};
    // The sort name has a space after "S000", which sorts before the "E" of a numbered special
    // such as "S000E0001", so unnumbered specials come first within the show.
    core::Entity special{
        .type = "tv.episode",
        .canonicalName = fmt::format("{} \u2014 Special \u2014 {}", display, title),
        .sortName = fmt::format("{} S000 {}", sortShow, title),
        .modeId = std::string(kModeId)};
    special.attrs["show"] = info.show;
    special.attrs["season"] = int64_t{0};
    special.attrs["title"] = title;
    special.attrs["ext"] = file.extension;
    if (!info.resolution.empty()) special.attrs["resolution"] = info.resolution;
    if (!info.source.empty()) special.attrs["source"] = info.source;
    if (auto err = writeEpisode(std::move(special))) return err;
  }

  // The show folder is empty when the URI has no usable parent; there is then nowhere to look for
  // show artwork.
  if (!showFolder.empty() && req.artworkCache != nullptr) {
    req.artworkCache->AttachDir(ctx, req.provider, showFolder, *showId, scan);
  }
  // The year entity is an extra: if it can't be written, the relation is left out and the import
  // still succeeds.
  if (info.year > 0) {
    const std::string year = std::to_string(info.year);
    auto yearId = scanframe::UpsertNamed(scan, kModeId, "tv.year", year, year);
    if (yearId) scanframe::Relate(scan, *showId, *yearId, "tv.in_year");
  }
  // The id list is moved away here, so it must not be used after this call.
  return scanframe::FinishImport(ctx, scan, kModeId, "import", file, *fileId, std::move(entityIds),
                                 {*showId});
}

std::shared_ptr<core::ServerMode> NewMode() { return std::make_shared<Mode>(); }

}  // namespace orvane::mode::tv
