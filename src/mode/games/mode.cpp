// The games mode: vocabulary, recognition and the import of one game file
// into its game, platform, region, developer, genre and franchise. Scanned
// by the inline folder-mode driver.
#include <memory>
#include <string>
#include <vector>

#include "artwork/sidecar.h"
#include "base/json.h"
#include "base/text.h"
#include "core/sink.h"
#include "mode/games/games.h"
#include "mode/games/parse.h"
#include "mode/scanframe/paths.h"
#include "mode/scanframe/scanframe.h"

namespace orvane::mode::games {
namespace {

constexpr std::string_view kModeID = "games";

base::JsonArray toArray(const std::vector<std::string>& values) {
  base::JsonArray out;
  for (const std::string& v : values) out.emplace_back(v);
  return out;
}

// The folders of the file below its library folder, outermost first. When
// the path does not lie below the library folder's path, every folder of the
// path counts.
std::vector<std::string> foldersBelowRoot(const std::vector<std::string>& folders,
                                          std::string_view rootPath) {
  // Both paths go through the same SplitSegs and are compared segment by segment, so a root ending
  // in "rom" never matches a folder "roms". With root segments {lib, roms} and folders {lib, roms,
  // SNES}, the result is {SNES}. A file lying directly in the library folder gives an empty list.
  std::vector<std::string> root = scanframe::SplitSegs(rootPath);
  if (root.empty() || root.size() > folders.size()) return folders;
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (root[i] != folders[i]) return folders;
  }
  return std::vector<std::string>(folders.begin() + static_cast<std::ptrdiff_t>(root.size()),
                                  folders.end());
}

// The trimmed name is passed for both name arguments, so " Capcom" and "Capcom" ask for the same
// entity. Callers check for an empty name themselves.
base::Result<std::string> upsertNamed(const core::ScanContext& scan, std::string type,
                                      const std::string& name) {
  std::string n(base::TrimSpace(name));
  return scanframe::UpsertNamed(scan, kModeID, std::move(type), n, n);
}

base::Result<std::string> upsertPlatform(const std::string& name, const core::ScanContext& scan) {
  return upsertNamed(scan, "games.platform", name);
}

// The order matters: the file and platform ids must exist before the game can be related and
// linked, and FinishImport comes last because it takes the ids gathered on the way. A failure to
// register the file, to upsert the platform or game, or to link them ends the import with that
// error.
base::Error importFile(const base::Context& ctx, const scanframe::ImportRequest& req) {
  const core::ScanContext& scan = *req.scan;
  core::ScanSink& sink = *scan.sink;
  auto fileId = scanframe::RegisterFile(scan, req.file);
  if (!fileId) return fileId.error();

  std::vector<std::string> segs = scanframe::SplitSegs(req.file.path);
  std::string fileName = segs.empty() ? std::string() : segs.back();
  std::vector<std::string> folders;
  // The last segment is the file name, so the folders are everything before it. The check for an
  // empty list keeps end() - 1 from stepping before the beginning.
  if (!segs.empty()) folders.assign(segs.begin(), segs.end() - 1);

  parsedGameName parsed = parseFilename(fileName);
  // A name made of tags only, such as "(USA).nes", parses to an empty title. The fallback keeps
  // the canonical name from starting with a bare platform.
  std::string title = parsed.title.empty() ? std::string(kUnknownGame) : parsed.title;
  // Platform keys are looked for below the library folder only: the folders
  // above it (a user's home, a drive label) say nothing about the games.
  std::string platform = platformFor(req.file.extension, foldersBelowRoot(folders, req.rootPath));
  std::string developer = derivedDeveloper(folders);
  std::string genre = derivedGenre(folders);
  std::string franchise = derivedFranchise(title);

  auto platformId = upsertPlatform(platform, scan);
  if (!platformId) return platformId.error();

  // This name is what tells games apart: title, platform, region and version all take part, as in
  // "Final Fantasy III [SNES] (USA) {Rev 1}". Two dumps whose names agree in these four share one
  // game, while flags and languages do not split it. Changing the format changes the name under
  // which later scans look for existing games.
  std::string canonical = title + " [" + platform + "]";
  if (!parsed.region.empty()) canonical += " (" + parsed.region + ")";
  if (!parsed.version.empty()) canonical += " {" + parsed.version + "}";
  core::Entity game{.type = "games.game",
                    .canonicalName = canonical,
                    .sortName = title,
                    .modeId = std::string(kModeID)};
  game.attrs["title"] = title;
  game.attrs["platform"] = platform;
  game.attrs["ext"] = req.file.extension;
  game.attrs["soundtrackHint"] = normalizeTitle(title);
  // Optional attributes are left out when nothing was found, so a reader must treat a missing key
  // as "not known" and not expect an empty string.
  if (!parsed.region.empty()) game.attrs["region"] = parsed.region;
  if (!parsed.version.empty()) game.attrs["version"] = parsed.version;
  if (!parsed.languages.empty()) game.attrs["languages"] = toArray(parsed.languages);
  if (!parsed.flags.empty()) game.attrs["flags"] = toArray(parsed.flags);
  if (!franchise.empty()) game.attrs["franchise"] = franchise;
  auto gameId = sink.UpsertEntity(game);
  if (!gameId) return gameId.error();

  // The list starts with the two ids that are certain to exist here and grows with each facet that
  // is found. FinishImport receives it whole.
  std::vector<std::string> entityIds{*gameId, *platformId};
  scanframe::Relate(scan, *gameId, *platformId, "games.on_platform");
  // The name is held by reference, so a Facet must not outlive the strings it points to. Here they
  // are locals of importFile and outlast the array; a temporary in their place would not.
  struct Facet {
    const std::string& name;
    const char* type;
    const char* relType;
  };
  const Facet facets[] = {{parsed.region, "games.region", "games.in_region"},
                          {developer, "games.developer", "games.developed_by"},
                          {genre, "games.genre", "games.in_genre"},
                          {franchise, "games.franchise", "games.in_franchise"}};
  // An empty name means the facet is unknown, so no entity is made for it. A facet that cannot be
  // upserted is passed over and the others still follow, whereas a failing platform stops the
  // import.
  for (const Facet& f : facets) {
    if (f.name.empty()) continue;
    auto id = upsertNamed(scan, f.type, f.name);
    if (!id) continue;
    scanframe::Relate(scan, *gameId, *id, f.relType);
    entityIds.push_back(*id);
  }

  artwork::Attach(ctx, req.file.uri, *gameId, scan);
  if (base::Error err = sink.LinkFileEntity(*fileId, *gameId, ""); err) return err;
  // entityIds is moved away here, so nothing may read it afterwards. The last argument names the
  // game alone.
  return scanframe::FinishImport(ctx, scan, kModeID, "import", req.file, *fileId,
                                 std::move(entityIds), {*gameId});
}

// The scan behaviour comes from FolderMode, steered by the ModeSpec: recognize decides by
// extension which files count, and importFile handles one of them. The class itself adds only the
// fixed vocabulary, navigation and home cards.
class Mode final : public scanframe::FolderMode {
 public:
  Mode()
      : FolderMode(
            "Games",
            scanframe::ModeSpec{
                .id = std::string(kModeID),
                .detectedType = "rom",
                .variant = scanframe::Variant::kInline,
                .walker = scanframe::WalkerKind::kMarker,
                .recognize = [](const core::File& f) { return recognizedExtension(f.extension); },
                .importFile = importFile}) {}

  // These type ids are tied to the strings in importFile by spelling alone, so a renamed type has
  // to be changed in both places.
  std::vector<core::EntityTypeDef> EntityTypes() const override {
    return {
        {"games.game", "Game", "Games", false, "work"},
        {"games.platform", "Platform", "Platforms", false, "concept"},
        {"games.developer", "Developer", "Developers", false, "agent"},
        {"games.publisher", "Publisher", "Publishers", false, "agent"},
        {"games.genre", "Genre", "Genres", false, "concept"},
        {"games.region", "Region", "Regions", false, "concept"},
        {"games.franchise", "Franchise", "Franchises", false, "concept"},
        {"games.person", "Person", "People", true, "agent"},
    };
  }

  // Routes here carry no mode prefix ("/played"), while the home cards spell out the full form
  // ("/games/played").
  std::vector<core::NavSection> Nav() const override {
    return {
        {"played", "Recently Played", "/played", ""},
        {"recent", "Recently Added", "/recent", ""},
        {"platforms", "Platforms", "/platforms", ""},
        {"games", "Games", "/games", ""},
        {"developers", "Developers", "/developers", ""},
        {"publishers", "Publishers", "/publishers", ""},
        {"people", "People", "/people", ""},
        {"genres", "Genres", "/genres", ""},
        {"franchises", "Franchises", "/franchises", ""},
        {"years", "Years", "/years", ""},
        {"regions", "Regions", "/regions", ""},
        {"favorites", "Favorites", "/favorites", ""},
        {"unmatched", "Unmatched Files", "/unmatched", ""},
        {"settings", "Settings", "/settings", ""},
    };
  }

  // The cards are constant: neither argument is read, so a limit in the HomeContext does not
  // shorten the list.
  base::Result<std::vector<core::HomeCard>> HomeCards(const base::Context&,
                                                      const core::HomeContext&) override {
    return std::vector<core::HomeCard>{
        {.modeId = "games",
         .section = "Library",
         .title = "Games",
         .route = "/games",
         .priority = 10},
        {.modeId = "games",
         .section = "Continue",
         .title = "Recently Played",
         .route = "/games/played",
         .priority = 15},
        {.modeId = "games",
         .section = "Recently Added",
         .title = "Recently Added Games",
         .route = "/games/recent",
         .priority = 20},
    };
  }
};

}  // namespace

// Mode is local to this translation unit, so callers obtain it only through this function and see
// it as a core::ServerMode. Each call builds a separate instance.
std::shared_ptr<core::ServerMode> NewMode() { return std::make_shared<Mode>(); }

}  // namespace orvane::mode::games
