// Pictures on Wikimedia Commons: the address of a file's 1600-pixel
// rendition, a file's caption, date, author and licence, the pictures of a
// category as artwork candidates, and the artwork kind of a picture that a
// Wikidata item names. No operation fails: a failed request gives empty
// texts or no pictures.
//
// Thread safety: pure functions and read-only uses of a wikiProvider; safe
// from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "enrich/provider.h"
#include "wikimedia/access.h"

namespace orvane::wikimedia {

// The source label of every Commons picture.
inline constexpr std::string_view kCommonsSourceLabel = "Wikimedia Commons";

// The built-in Commons origin, "/wiki/Special:FilePath/", the name (trimmed,
// spaces as "_") escaped as one path segment, and "?width=1600"; empty
// for a blank name.
std::string commonsImageURL(std::string_view fileName);

// One image info entry of the Commons API. Members not listed are ignored.
struct commonsImageInfo {
  std::string url{};        // "url": the full-size file
  std::string thumbURL{};   // "thumburl": the rendition of the asked width
  std::string user{};       // "user": the uploader
  std::string timestamp{};  // "timestamp": the upload time
  // "extmetadata": metadata name to its "value", an HTML fragment.
  std::map<std::string, std::string> extMetadata{};
};

struct commonsImageInfoPage {
  std::string title{};                     // "title": "File:" and the name
  std::vector<commonsImageInfo> imageInfo{};  // "imageinfo"
};

// "query", "pages": the pages in the order sent.
struct commonsImageInfoResponse {
  std::vector<commonsImageInfoPage> pages{};
};

base::Error ReadJSON(const base::JsonValue& v, commonsImageInfo& out);
base::Error ReadJSON(const base::JsonValue& v, commonsImageInfoPage& out);
base::Error ReadJSON(const base::JsonValue& v, commonsImageInfoResponse& out);

// The four texts of a picture, each possibly empty.
struct commonsMetadata {
  std::string caption{};
  std::string date{};
  std::string author{};
  std::string license{};

  friend bool operator==(const commonsMetadata&, const commonsMetadata&) = default;
};

// Caption: "ImageDescription", "ObjectName"; date: "DateTimeOriginal",
// "DateTime", the upload time; author: "Artist", "Credit", the uploader;
// licence: "LicenseShortName", "UsageTerms"; the first that is not blank
// once cleaned (cleanCommonsMeta).
commonsMetadata commonsMetadataFromImageInfo(const commonsImageInfo& info);

// A metadata value as plain text: tags become spaces, character references
// are decoded, white space (no-break spaces included) collapses to single
// spaces, and one leading "English: " is dropped.
std::string cleanCommonsMeta(std::string_view html);

// A caption from a file name: without "File:", "_" as spaces, without the
// extension (a name whose only dot is its first character stays whole).
std::string cleanCommonsFilename(std::string_view name);

// Whether the URL's decoded path ends in .gif, .jpg, .jpeg, .png or .webp
// (any case); a URL that does not parse fails.
bool isCommonsGalleryImageURL(std::string_view url);

// The artwork kind of the picture at position (0: the item's first) of an
// item of entityType: "clearart", "logo", "banner" or "fanart" by the file
// name, else "photo" for people and artists, "cover" for albums, "poster"
// for the first picture and "backdrop" for the others.
std::string wikidataArtworkKind(std::string_view entityType, std::string_view fileName,
                                int position);

// The metadata of one file: one request; empty texts for a blank name (no
// request) or a failed one.
commonsMetadata commonsImageMetadata(const wikiProvider& p, const base::Context& ctx,
                                     std::string_view fileName);

// Up to limit (1 to 24; otherwise 12) pictures of a category ("Category:"
// optional) as "photo" artwork with the metadata: one request; none for a
// blank name (no request) or a failed one. Pictures in formats other than
// those of isCommonsGalleryImageURL and repeated addresses are passed over.
std::vector<enrich::Art> commonsCategoryImages(const wikiProvider& p, const base::Context& ctx,
                                               std::string_view category, int limit);

}  // namespace orvane::wikimedia
