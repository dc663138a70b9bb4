// The comics mode: vocabulary, recognition and the import of one comic file
// into its series and issue. Scanned by the inline folder-mode driver.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "artwork/sidecar.h"
#include "base/text.h"
#include "core/sink.h"
#include "mode/comics/comics.h"
#include "mode/comics/parse.h"
#include "mode/scanframe/scanframe.h"

namespace orvane::mode::comics {
namespace {

constexpr std::string_view kModeID = "comics";

// Takes the extension with or without a leading dot and in any ASCII case, so ".CBR" passes. Just
// one dot is dropped, and an empty extension matches nothing.
bool recognizedExtension(std::string_view ext) {
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  std::string e = base::AsciiLower(ext);
  return e == "cbz" || e == "cbr" || e == "cb7" || e == "cbt" || e == "pdf";
}

// The series as display names show it: "Star Lanes (2012)".
std::string seriesDisplay(const comicInfo& info) {
  // The year goes into the canonical name, so "Star Lanes" and "Star Lanes (2012)" are catalogued
  // as two series.
  if (info.year > 0) return info.series + " (" + std::to_string(info.year) + ")";
  return info.series;
}

// Pads the number to six whole digits and three decimals so that plain text order follows numeric
// order: 7 gives "000007.000" and ½ gives "000000.500". The order holds below 1000000; a larger
// whole part outgrows the padding. The value comes from numberValue because the text form may be a
// fraction character.
std::string issueSortName(const comicInfo& info) {
  char num[64];
  std::snprintf(num, sizeof num, "%010.3f", info.numberValue);
  return sortTitle(info.series) + " #" + num;
}

base::Error importFile(const base::Context& ctx, const scanframe::ImportRequest& req) {
  const core::ScanContext& scan = *req.scan;
  core::ScanSink& sink = *scan.sink;
  // Registration comes before parsing so that a comic whose name gives no issue is still recorded
  // as a file.
  auto fileId = scanframe::RegisterFile(scan, req.file);
  if (!fileId) return fileId.error();

  comicInfo info = parsePath(req.file.path, req.rootPath);
  // The empty return means success: the file stays registered but gets no entity, link or
  // FinishImport call.
  if (info.series.empty() || !info.hasIssue) return {};

  std::string display = seriesDisplay(info);
  core::Entity series{.type = "comics.series",
                      .canonicalName = display,
                      .sortName = sortTitle(info.series),
                      .modeId = std::string(kModeID)};
  series.attrs["title"] = info.series;
  if (info.year > 0) series.attrs["year"] = info.year;
  if (info.volume > 0) series.attrs["volume"] = info.volume;
  auto seriesId = sink.UpsertEntity(series);
  if (!seriesId) return seriesId.error();
  // A failure to store the identifier is dropped on purpose by the cast, so it does not stop the
  // import. The same holds for the issue's identifier below.
  if (!info.seriesComicVineId.empty()) {
    (void)sink.AddExternalID(core::ExternalID{
        .entityId = *seriesId, .provider = "comicvine", .externalId = info.seriesComicVineId});
  }

  // The volume is not part of this name, so "v1 #1" and "v2 #1" of one series end up on the same
  // issue. The name carries the padded number ("#007") while the "number" attribute keeps the
  // plain "7".
  core::Entity issue{.type = "comics.issue",
                     .canonicalName = display + " #" + canonIssue(info.number),
                     .sortName = issueSortName(info),
                     .modeId = std::string(kModeID)};
  issue.attrs["series"] = info.series;
  issue.attrs["number"] = info.number;
  issue.attrs["ext"] = req.file.extension;
  if (!info.issueTitle.empty()) issue.attrs["title"] = info.issueTitle;
  if (info.year > 0) issue.attrs["year"] = info.year;
  auto issueId = sink.UpsertEntity(issue);
  if (!issueId) return issueId.error();
  // Collects the ids touched by this file; the year and publisher are appended below if they could
  // be stored.
  std::vector<std::string> entityIds{*seriesId, *issueId};
  if (!info.issueComicVineId.empty()) {
    (void)sink.AddExternalID(core::ExternalID{
        .entityId = *issueId, .provider = "comicvine", .externalId = info.issueComicVineId});
  }

  // The file is linked to its issue alone and reaches the series through the relation on the next
  // line. An error here ends the import before any relation is made.
  if (base::Error err = sink.LinkFileEntity(*fileId, *issueId, ""); err) return err;
  scanframe::Relate(scan, *issueId, *seriesId, "comics.in_series");
  artwork::Attach(ctx, req.file.uri, *issueId, scan);

  if (info.year > 0) {
    const std::string y = std::to_string(info.year);
    // A year that cannot be stored is skipped without failing the file; the publisher below is
    // treated the same way.
    if (auto yearId = scanframe::UpsertNamed(scan, kModeID, "comics.year", y, y); yearId) {
      scanframe::Relate(scan, *seriesId, *yearId, "comics.in_year");
      entityIds.push_back(*yearId);
    }
  }
  if (!info.publisher.empty()) {
    auto pubId = scanframe::UpsertNamed(scan, kModeID, "comics.publisher", info.publisher,
                                        sortTitle(info.publisher));
    if (pubId) {
      // The edge runs from publisher to series, the reverse of "comics.in_year", which runs from
      // series to year.
      scanframe::Relate(scan, *pubId, *seriesId, "comics.published_by");
      entityIds.push_back(*pubId);
    }
  }
  // The issue stands before the series in the last list: if enriching the issue fails, the series
  // is not asked for and the file counts as skipped. Links and relations made above remain.
  return scanframe::FinishImport(ctx, scan, kModeID, "import", req.file, *fileId,
                                 std::move(entityIds), {*issueId, *seriesId});
}

class Mode final : public scanframe::FolderMode {
 public:
  Mode()
      : FolderMode(
            "Comics",
            scanframe::ModeSpec{
                .id = std::string(kModeID),
                .detectedType = "comic",
                .variant = scanframe::Variant::kInline,
                .walker = scanframe::WalkerKind::kMarker,
                .recognize = [](const core::File& f) { return recognizedExtension(f.extension); },
                .importFile = importFile}) {}

  // The ids for series, issue, publisher and year are the strings importFile writes, so a rename
  // has to be made in both places.
  std::vector<core::EntityTypeDef> EntityTypes() const override {
    return {
        {"comics.series", "Series", "Series", false, "work"},
        {"comics.issue", "Issue", "Issues", false, "asset"},
        {"comics.publisher", "Publisher", "Publishers", false, "agent"},
        {"comics.writer", "Writer", "Writers", true, "agent"},
        {"comics.artist", "Artist", "Artists", true, "agent"},
        {"comics.cover_artist", "Cover Artist", "Cover Artists", true, "agent"},
        {"comics.genre", "Genre", "Genres", false, "concept"},
        {"comics.year", "Year", "Years", false, "concept"},
        {"comics.character", "Character", "Characters", false, "concept"},
        {"comics.storyarc", "Story Arc", "Story Arcs", false, "concept"},
    };
  }

  // Routes here are relative to the mode: "/recent" is the page HomeCards spells "/comics/recent".
  std::vector<core::NavSection> Nav() const override {
    return {
        {"recent", "Recently Added", "/recent", ""},
        {"series", "All Series", "/series", ""},
        {"issues", "All Issues", "/issues", ""},
        {"publishers", "Publishers", "/publishers", ""},
        {"writers", "Writers", "/writers", ""},
        {"artists", "Artists", "/artists", ""},
        {"cover_artists", "Cover Artists", "/cover-artists", ""},
        {"characters", "Characters", "/characters", ""},
        {"story_arcs", "Story Arcs", "/story-arcs", ""},
        {"genres", "Genres", "/genres", ""},
        {"years", "Years", "/years", ""},
        {"unmatched", "Unmatched Files", "/unmatched", ""},
        {"settings", "Settings", "/settings", ""},
    };
  }

  // Neither argument is read, so a request with a limit of 1 still gets both cards.
  base::Result<std::vector<core::HomeCard>> HomeCards(const base::Context&,
                                                      const core::HomeContext&) override {
    return std::vector<core::HomeCard>{
        {.modeId = "comics",
         .section = "Library",
         .title = "Comics",
         .route = "/comics",
         .priority = 12},
        {.modeId = "comics",
         .section = "Recently Added",
         .title = "Recently Added Issues",
         .route = "/comics/recent",
         .priority = 22},
    };
  }
};

}  // namespace

std::shared_ptr<core::ServerMode> NewMode() { return std::make_shared<Mode>(); }

}  // namespace orvane::mode::comics
