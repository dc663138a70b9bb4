// The movies mode: its vocabulary and the import of one film or extra file.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/text.h"
#include "core/sink.h"
#include "mode/movies/movies.h"
#include "mode/movies/parse.h"

namespace orvane::mode::movies {

namespace {

constexpr std::string_view kModeId = "movies";
constexpr std::string_view kIMDbWeb = "https://www.imdb.com";
constexpr std::string_view kTMDBWeb = "https://www.themoviedb.org";

// Entries are lower case and without a dot, because recognize() strips the dot and lower-cases the
// extension before comparing.
const std::array<std::string_view, 12> kExtensions = {"mkv",  "mp4", "m4v",  "avi",  "mov", "wmv",
                                                      "webm", "mpg", "mpeg", "m2ts", "ts",  "flv"};

// Takes an extension with or without its leading dot and in any case, so ".MKV" and "mkv" both
// match. An empty extension matches nothing.
bool recognize(const core::File& file) {
  std::string_view ext = file.extension;
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  const std::string lower = base::ToLowerSimple(ext);
  return std::find(kExtensions.begin(), kExtensions.end(), lower) != kExtensions.end();
}

// The result is the film's canonical name, so title, year and edition together decide which film
// entity a file lands on. Title "Iron Gate", year 1979 and edition "Director's Cut" give "Iron
// Gate (1979) {Director's Cut}". A year of 0 and an empty edition leave no trace in the name.
std::string displayName(const MovieInfo& info) {
  std::string name = info.title;
  if (info.year > 0) name += fmt::format(" ({})", info.year);
  // Doubled braces are fmt's escape for a literal brace; the inner pair is the placeholder.
  if (!info.edition.empty()) name += fmt::format(" {{{}}}", info.edition);
  return name;
}

// The file name of a local path without its extension.
std::string pathStem(std::string_view path) {
  // The views below point into this copy, so the result has to be copied out into a new string on
  // return.
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string_view v = p;
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  if (std::size_t slash = v.rfind('/'); slash != std::string_view::npos) v = v.substr(slash + 1);
  // The last dot counts even at position 0, so ".mkv" yields an empty stem, which ImportFile
  // treats as no usable name.
  if (std::size_t dot = v.rfind('.'); dot != std::string_view::npos) v = v.substr(0, dot);
  return std::string(base::TrimSpace(v));
}

// Links an extra to its film, creating the film when the extra is imported first. The film is
// named by the same displayName() as in ImportFile, so both reach the same entity whichever file
// comes first. Identifiers, decade, collection and artwork are left to the import of the film's
// own file.
base::Error importExtra(const base::Context& ctx, const core::ScanContext& scan,
                        const core::File& file, const std::string& fileId, const MovieInfo& info) {
  // Success, not an error: the file is already registered and simply gets no film link. There is
  // no fallback to the file's stem here as there is for films.
  if (base::TrimSpace(info.title).empty()) return {};
  core::Entity film{.type = "movies.movie",
                    .canonicalName = displayName(info),
                    .sortName = SortTitle(info.title),
                    .modeId = std::string(kModeId)};
  // Title and year alone describe the film. The resolution and source in info were read from the
  // extra's own name and would misdescribe the film.
  film.attrs["title"] = info.title;
  if (info.year > 0) film.attrs["year"] = info.year;
  auto filmId = scan.sink->UpsertEntity(film);
  if (!filmId) return filmId.error();
  const std::string role = info.extraType.empty() ? "extra" : "extra:" + info.extraType;
  if (auto err = scan.sink->LinkFileEntity(fileId, *filmId, role)) return err;
  return scanframe::FinishImport(ctx, scan, kModeId, "import-extra", file, fileId, {*filmId}, {});
}

// Holds no fields of its own: the constructor hands the recogniser and ImportFile to the
// folder-mode base, and the overrides return fixed tables.
class Mode final : public scanframe::FolderMode {
 public:
  Mode()
      : FolderMode("Movies", scanframe::ModeSpec{.id = std::string(kModeId),
                                                 .detectedType = "video",
                                                 .variant = scanframe::Variant::kPooled,
                                                 .walker = scanframe::WalkerKind::kPattern,
                                                 .recognize = recognize,
                                                 .importFile = ImportFile,
                                                 .dropEmptyFiles = true}) {}

  // The ids are the strings the import uses: ImportFile writes movies.movie, movies.decade and
  // movies.collection, so renaming one here means renaming it there too. The boolean is true for
  // the person types.
  std::vector<core::EntityTypeDef> EntityTypes() const override {
    return {
        {"movies.movie", "Movie", "Movies", false, "work"},
        {"movies.studio", "Studio", "Studios", false, "agent"},
        {"movies.director", "Director", "Directors", true, "agent"},
        {"movies.actor", "Actor", "Actors", true, "agent"},
        {"movies.writer", "Writer", "Writers", true, "agent"},
        {"movies.composer", "Composer", "Composers", true, "agent"},
        {"movies.cinematographer", "Cinematographer", "Cinematographers", true, "agent"},
        {"movies.genre", "Genre", "Genres", false, "concept"},
        {"movies.decade", "Decade", "Decades", false, "concept"},
        {"movies.collection", "Collection", "Collections", false, "container"},
    };
  }
  // Both arguments are unused; the cards are the same for every caller. Routes carry the "/movies"
  // prefix here, while Nav() writes "/continue" for what is "/movies/continue" in a card.
  base::Result<std::vector<core::HomeCard>> HomeCards(const base::Context&,
                                                      const core::HomeContext&) override {
    return std::vector<core::HomeCard>{
        {.modeId = "movies",
         .section = "Continue",
         .title = "Continue Watching",
         .route = "/movies/continue",
         .priority = 5},
        {.modeId = "movies",
         .section = "Library",
         .title = "Movies",
         .route = "/movies",
         .priority = 10},
        {.modeId = "movies",
         .section = "Recently Added",
         .title = "Recently Added Movies",
         .route = "/movies/recent",
         .priority = 20},
    };
  }
  std::vector<core::NavSection> Nav() const override {
    return {
        {"continue", "Continue Watching", "/continue", ""},
        {"recent", "Recently Added", "/recent", ""},
        {"movies", "All Movies", "/movies", ""},
        {"studios", "Studios", "/studios", ""},
        {"directors", "Directors", "/directors", ""},
        {"actors", "Actors", "/actors", ""},
        {"genres", "Genres", "/genres", ""},
        {"decades", "Decades", "/decades", ""},
        {"collections", "Collections", "/collections", ""},
        {"unwatched", "Unwatched", "/unwatched", ""},
        {"unmatched", "Unmatched Files", "/unmatched", ""},
        {"settings", "Settings", "/settings", ""},
    };
  }
};

}  // namespace

// Registers the file, parses its path, clears its film links, then writes the film and links the
// file to it. A failure in registering, clearing, upserting the film, linking or finishing is
// returned at once. Identifiers, decade and collection are extras to the film: when one of them
// fails, the import carries on without it.
base::Error ImportFile(const base::Context& ctx, const scanframe::ImportRequest& req) {
  const core::ScanContext& scan = *req.scan;
  core::ScanSink& sink = *scan.sink;
  const core::File& file = req.file;
  auto fileId = scanframe::RegisterFile(scan, file);
  if (!fileId) return fileId.error();
  MovieInfo info = ParsePath(file.path, req.rootPath);
  // Runs before the branch for extras and the exit for nameless files, so both start without film
  // links from an earlier import, for instance when the file now parses as something else.
  if (auto err = scanframe::ClearFileLinks(ctx, scan, *fileId, {"movies.movie"})) return err;
  if (info.isExtra) return importExtra(ctx, scan, file, *fileId, info);

  // A name that parses to no title (only a year in parentheses, only release
  // tokens) is still a film: it is named after its file. Only a file without
  // a usable name at all stays unmatched.
  if (base::TrimSpace(info.title).empty()) info.title = pathStem(file.path);
  // Reached with an empty title when even the stem is empty, as for ".mkv". "1080p.mkv" also
  // parses to no title, but its stem "1080p" becomes the film's name.
  if (info.title.empty()) return {};

  core::Entity film{.type = "movies.movie",
                    .canonicalName = displayName(info),
                    .sortName = SortTitle(info.title),
                    .modeId = std::string(kModeId)};
  film.attrs["title"] = info.title;
  film.attrs["ext"] = file.extension;
  if (info.year > 0) film.attrs["year"] = info.year;
  // A field that was not found is left out rather than stored as an empty string.
  if (!info.edition.empty()) film.attrs["edition"] = info.edition;
  if (!info.resolution.empty()) film.attrs["resolution"] = info.resolution;
  if (!info.source.empty()) film.attrs["source"] = info.source;
  if (!info.imdbId.empty()) film.attrs["imdbId"] = info.imdbId;
  if (!info.tmdbId.empty()) film.attrs["tmdbId"] = info.tmdbId;
  if (!info.tvdbId.empty()) film.attrs["tvdbId"] = info.tvdbId;
  auto filmId = sink.UpsertEntity(film);
  if (!filmId) return filmId.error();

  // The identifier is kept twice: as an attribute above and as an external id with its web address
  // here. The result is dropped on purpose, so a failure does not cost the film.
  if (!info.imdbId.empty()) {
    (void)sink.AddExternalID({.entityId = *filmId,
                              .provider = "imdb",
                              .externalId = info.imdbId,
                              .url = fmt::format("{}/title/{}/", kIMDbWeb, info.imdbId)});
  }
  if (!info.tmdbId.empty()) {
    (void)sink.AddExternalID({.entityId = *filmId,
                              .provider = "tmdb",
                              .externalId = info.tmdbId,
                              .url = fmt::format("{}/movie/{}", kTMDBWeb, info.tmdbId)});
  }
  // Stored without a url, unlike the two above.
  if (!info.tvdbId.empty()) {
    (void)sink.AddExternalID({.entityId = *filmId, .provider = "tvdb", .externalId = info.tvdbId});
  }
  if (info.year > 0) {
    // Integer division drops the last digit: 1977 / 10 * 10 is 1970, giving "1970s".
    const std::string decade = fmt::format("{}s", info.year / 10 * 10);
    auto decadeId = scanframe::UpsertNamed(scan, kModeId, "movies.decade", decade, decade);
    if (decadeId) scanframe::Relate(scan, *filmId, *decadeId, "movies.in_decade");
  }
  if (!info.collection.empty()) {
    // The collection keeps its folder name for display and sorts without a leading article.
    auto collectionId = scanframe::UpsertNamed(scan, kModeId, "movies.collection", info.collection,
                                               SortTitle(info.collection));
    if (collectionId) {
      scanframe::Relate(scan, *filmId, *collectionId, "movies.in_collection");
    }
  }
  // The request may come without an artwork cache; the film is then imported without artwork.
  if (req.artworkCache != nullptr) {
    req.artworkCache->Attach(ctx, req.provider, file.uri, *filmId, scan);
  }
  // Files of one split film get "part1", "part2" and so on. Others get "version", so a 1080p and a
  // 2160p file with the same title and year become two versions of one film.
  const std::string role = info.part > 0 ? fmt::format("part{}", info.part) : "version";
  if (auto err = sink.LinkFileEntity(*fileId, *filmId, role)) return err;
  return scanframe::FinishImport(ctx, scan, kModeId, "import", file, *fileId, {*filmId}, {*filmId});
}

std::shared_ptr<core::ServerMode> NewMode() { return std::make_shared<Mode>(); }

}  // namespace orvane::mode::movies
