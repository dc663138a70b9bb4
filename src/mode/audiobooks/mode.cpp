// The audiobooks mode: vocabulary, recognition and the import of one audio
// file as a numbered part of its book. Scanned by the inline folder-mode
// driver.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "artwork/sidecar.h"
#include "audiotag/audiotag.h"
#include "base/json.h"
#include "base/text.h"
#include "core/sink.h"
#include "mode/audiobooks/audiobooks.h"
#include "mode/audiobooks/parse.h"
#include "mode/scanframe/scanframe.h"

namespace orvane::mode::audiobooks {
namespace {

// The same word is spelled out again as the prefix of the entity types and relation names below
// and in the cards and routes of HomeCards, so a change here must be made there too.
constexpr std::string_view kModeID = "audiobooks";

// Takes the extension with or without one leading dot and in any letter case, so ".mp3" and "M4A"
// both match; the rest must equal a listed name in full.
bool recognizedExtension(std::string_view ext) {
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  std::string e = base::AsciiLower(ext);
  for (std::string_view want : {"m4b", "m4a", "mp3", "aac", "ogg", "opus", "flac", "wav"}) {
    if (e == want) return true;
  }
  return false;
}

// Zero-pads to three digits so that roles sort as text in part order up to 999: 12 gives
// "part:012", 1234 gives "part:1234". Values below 1 become 1. The buffer has room for the longest
// 64-bit number.
std::string partRole(int64_t part) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "part:%03lld", static_cast<long long>(part < 1 ? 1 : part));
  return buf;
}

// Parts of one book are imported independently and meet through the canonical name, which holds
// author, title and year, so a part that yields another year asks for a book of another name. An
// error from registering the file, storing the book or author, or linking the file ends the
// import; a narrator, series, year, publisher or genre that cannot be stored is skipped and the
// rest goes on.
base::Error importFile(const base::Context& ctx, const scanframe::ImportRequest& req) {
  if (ctx.Done()) return ctx.Err();
  const core::ScanContext& scan = *req.scan;
  core::ScanSink& sink = *scan.sink;
  // Comes before parsing, so a file that yields no title or author is still registered when the
  // import stops early.
  auto fileId = scanframe::RegisterFile(scan, req.file);
  if (!fileId) return fileId.error();

  parsedBook book = parsePath(req.file.path, req.rootPath);
  // The path goes first because applyAudiobookTags fills what it left empty, and the part number
  // also when it is 1. If the tags cannot be read, the path's values stand alone.
  if (auto tags = audiotag::Read(ctx, *req.provider, req.file.uri, req.file.extension)) {
    applyAudiobookTags(book, *tags);
  }
  // Ends without an error. An untagged "Night Train/04.wav" gets a title from its folder but no
  // author, so it stays registered and unlinked.
  if (book.title.empty() || book.author.empty()) return {};

  core::Entity entity{.type = "audiobooks.book",
                      .canonicalName = bookCanonical(book),
                      .sortName = sortTitle(book.title),
                      .modeId = std::string(kModeID)};
  entity.attrs["title"] = book.title;
  entity.attrs["author"] = book.author;
  entity.attrs["ext"] = req.file.extension;
  // Year 0 and empty strings mean unknown; the attribute is then left out rather than stored
  // blank.
  if (book.year > 0) entity.attrs["year"] = book.year;
  if (!book.series.empty()) entity.attrs["series"] = book.series;
  if (!book.narrator.empty()) entity.attrs["narrator"] = book.narrator;
  if (!book.publisher.empty()) entity.attrs["publisher"] = book.publisher;
  if (!book.genres.empty()) {
    base::JsonArray genres;
    for (const std::string& g : book.genres) genres.emplace_back(g);
    entity.attrs["genres"] = std::move(genres);
  }
  auto bookId = sink.UpsertEntity(entity);
  if (!bookId) return bookId.error();

  // The (void) casts discard the result, so an identifier that cannot be stored does not stop the
  // import.
  if (!book.asin.empty()) {
    (void)sink.AddExternalID(
        core::ExternalID{.entityId = *bookId, .provider = "audible", .externalId = book.asin});
  }
  if (!book.isbn.empty()) {
    (void)sink.AddExternalID(
        core::ExternalID{.entityId = *bookId, .provider = "isbn", .externalId = book.isbn});
  }

  auto authorId = scanframe::UpsertNamed(scan, kModeID, "audiobooks.author", book.author,
                                         sortPerson(book.author));
  if (!authorId) return authorId.error();
  // Direction is part of each relation's meaning: author, narrator and publisher point to the
  // book, while the book points to its series, year and genres.
  scanframe::Relate(scan, *authorId, *bookId, "audiobooks.wrote");
  std::vector<std::string> entityIds{*bookId, *authorId};

  if (!book.narrator.empty()) {
    if (auto id = scanframe::UpsertNamed(scan, kModeID, "audiobooks.narrator", book.narrator,
                                         sortPerson(book.narrator))) {
      scanframe::Relate(scan, *id, *bookId, "audiobooks.narrated");
      entityIds.push_back(*id);
    }
  }
  if (!book.series.empty()) {
    if (auto id = scanframe::UpsertNamed(scan, kModeID, "audiobooks.series", book.series,
                                         sortTitle(book.series))) {
      scanframe::Relate(scan, *bookId, *id, "audiobooks.in_series");
      entityIds.push_back(*id);
    }
  }
  if (book.year > 0) {
    std::string y = std::to_string(book.year);
    if (auto id = scanframe::UpsertNamed(scan, kModeID, "audiobooks.year", y, y)) {
      scanframe::Relate(scan, *bookId, *id, "audiobooks.in_year");
      entityIds.push_back(*id);
    }
  }
  if (!book.publisher.empty()) {
    if (auto id = scanframe::UpsertNamed(scan, kModeID, "audiobooks.publisher", book.publisher,
                                         sortTitle(book.publisher))) {
      scanframe::Relate(scan, *id, *bookId, "audiobooks.published");
      entityIds.push_back(*id);
    }
  }
  for (const std::string& genre : book.genres) {
    if (auto id = scanframe::UpsertNamed(scan, kModeID, "audiobooks.genre", genre, "")) {
      scanframe::Relate(scan, *bookId, *id, "audiobooks.in_genre");
      entityIds.push_back(*id);
    }
  }

  artwork::Attach(ctx, req.file.uri, *bookId, scan);
  if (base::Error err = sink.LinkFileEntity(*fileId, *bookId, partRole(book.part)); err) {
    return err;
  }
  return scanframe::FinishImport(ctx, scan, kModeID, "import", req.file, *fileId,
                                 std::move(entityIds), {*bookId});
}

// Scanning comes from the base class, steered by the ModeSpec; the overrides return fixed tables.
// The class adds no fields, so concurrent calls share no state of its own.
class Mode final : public scanframe::FolderMode {
 public:
  Mode()
      : FolderMode(
            "Audiobooks",
            scanframe::ModeSpec{
                .id = std::string(kModeID),
                .detectedType = "audiobook",
                .variant = scanframe::Variant::kInline,
                .walker = scanframe::WalkerKind::kMarker,
                .recognize = [](const core::File& f) { return recognizedExtension(f.extension); },
                .importFile = importFile}) {}

  // Each id must match the type strings used in importFile, which creates all seven. The flag is
  // true on the two types whose names are sorted with sortPerson.
  std::vector<core::EntityTypeDef> EntityTypes() const override {
    return {
        {"audiobooks.book", "Book", "Books", false, "work"},
        {"audiobooks.author", "Author", "Authors", true, "agent"},
        {"audiobooks.narrator", "Narrator", "Narrators", true, "agent"},
        {"audiobooks.series", "Series", "Series", false, "container"},
        {"audiobooks.publisher", "Publisher", "Publishers", false, "agent"},
        {"audiobooks.genre", "Genre", "Genres", false, "concept"},
        {"audiobooks.year", "Year", "Years", false, "concept"},
    };
  }

  // Routes carry no mode prefix here, unlike the cards in HomeCards, which spell out
  // "/audiobooks".
  std::vector<core::NavSection> Nav() const override {
    return {
        {"continue", "Continue Listening", "/continue", ""},
        {"recent", "Recently Added", "/recent", ""},
        {"books", "All Books", "/books", ""},
        {"authors", "Authors", "/authors", ""},
        {"narrators", "Narrators", "/narrators", ""},
        {"series", "Series", "/series", ""},
        {"genres", "Genres", "/genres", ""},
        {"years", "Years", "/years", ""},
        {"unmatched", "Unmatched Files", "/unmatched", ""},
        {"settings", "Settings", "/settings", ""},
    };
  }

  // Ignores both arguments, including a limit in the HomeContext, and returns the same three cards
  // each time.
  base::Result<std::vector<core::HomeCard>> HomeCards(const base::Context&,
                                                      const core::HomeContext&) override {
    return std::vector<core::HomeCard>{
        {.modeId = "audiobooks",
         .section = "Continue",
         .title = "Continue Listening",
         .route = "/audiobooks/continue",
         .priority = 7},
        {.modeId = "audiobooks",
         .section = "Library",
         .title = "Audiobooks",
         .route = "/audiobooks",
         .priority = 13},
        {.modeId = "audiobooks",
         .section = "Recently Added",
         .title = "Recently Added Audiobooks",
         .route = "/audiobooks/recent",
         .priority = 23},
    };
  }
};

}  // namespace

std::shared_ptr<core::ServerMode> NewMode() { return std::make_shared<Mode>(); }

}  // namespace orvane::mode::audiobooks
