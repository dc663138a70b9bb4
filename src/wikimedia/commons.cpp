// Commons pictures; see commons.h.
#include "wikimedia/commons.h"

#include <set>
#include <utility>

#include "base/html_entities.h"
#include "base/text.h"
#include "base/url.h"
#include "enrich/provider_helpers.h"

namespace orvane::wikimedia {

namespace {

// The file name trimmed, with its spaces as "_" (a name of spaces only is
// blank).
std::string commonsFileName(std::string_view name) {
  // Inner runs of spaces are not collapsed: " My  File.jpg " becomes "My__File.jpg".
  std::string s(base::TrimSpace(name));
  for (auto& c : s) {
    if (c == ' ') c = '_';
  }
  return s;
}

// The first of the sources that is not blank once cleaned; the fallback
// (trimmed) when none is.
std::string firstMeta(const std::map<std::string, std::string>& meta,
                      std::initializer_list<std::string_view> keys, std::string_view fallback) {
  // The order of the keys is their priority. A key that is present but cleans to nothing, such as
  // "<br/>", gives way to the next one. The fallback is only trimmed, so markup in it would stay.
  for (auto key : keys) {
    auto it = meta.find(std::string(key));
    if (it == meta.end()) continue;
    std::string v = cleanCommonsMeta(it->second);
    if (!v.empty()) return v;
  }
  return std::string(base::TrimSpace(fallback));
}

}  // namespace

std::string commonsImageURL(std::string_view fileName) {
  std::string name = commonsFileName(fileName);
  // Without this check a blank name would yield an address that names no file; callers test for
  // the empty text instead.
  if (name.empty()) return "";
  return std::string(kCommonsOrigin) + "/wiki/Special:FilePath/" + enrich::escapePathSegment(name) +
         "?width=1600";
}

base::Error ReadJSON(const base::JsonValue& v, commonsImageInfo& out) {
  const auto* obj = v.if_object();
  if (!obj) return base::Error::New("json: image info is not an object");
  // Each JSON key is paired with a pointer to the field it fills, so one loop reads them all. An
  // error ends the read at once and leaves the fields read before it filled.
  for (auto [key, field] : {std::pair{"url", &out.url}, std::pair{"thumburl", &out.thumbURL},
                            std::pair{"user", &out.user}, std::pair{"timestamp", &out.timestamp}}) {
    if (auto err = base::ReadMember(*obj, key, *field)) return err;
  }
  auto it = obj->find("extmetadata");
  // Metadata is optional: without it the map stays empty and the read succeeds, so the uploader
  // and upload time can still serve as fallbacks.
  if (it == obj->end() || !it->value().is_object()) return base::Error();
  for (const auto& m : it->value().get_object()) {
    const auto* value = m.value().if_object();
    if (!value) continue;
    auto vit = value->find("value");
    // Values are usually HTML text; a number or another type is skipped.
    if (vit != value->end() && vit->value().is_string()) {
      out.extMetadata[std::string(m.key())] = std::string(vit->value().get_string());
    }
  }
  return base::Error();
}

base::Error ReadJSON(const base::JsonValue& v, commonsImageInfoPage& out) {
  const auto* obj = v.if_object();
  if (!obj) return base::Error::New("json: page is not an object");
  if (auto err = base::ReadMember(*obj, "title", out.title)) return err;
  return base::ReadMemberList(*obj, "imageinfo", out.imageInfo);
}

base::Error ReadJSON(const base::JsonValue& v, commonsImageInfoResponse& out) {
  const auto* obj = v.if_object();
  if (!obj) return base::Error::New("json: answer is not an object");
  auto q = obj->find("query");
  // An answer without "query" or "pages" is a success with no pages, which the callers turn into
  // empty results.
  if (q == obj->end() || !q->value().is_object()) return base::Error();
  auto pages = q->value().get_object().find("pages");
  if (pages == q->value().get_object().end() || !pages->value().is_object()) return base::Error();
  // "pages" is an object and not an array; its keys are dropped, and only the order of its members
  // is kept.
  for (const auto& page : pages->value().get_object()) {
    commonsImageInfoPage p;
    // One page that cannot be read fails the whole answer, although the pages before it are
    // already in out.
    if (auto err = ReadJSON(page.value(), p)) return err;
    out.pages.push_back(std::move(p));
  }
  return base::Error();
}

commonsMetadata commonsMetadataFromImageInfo(const commonsImageInfo& info) {
  commonsMetadata m;
  m.caption = firstMeta(info.extMetadata, {"ImageDescription", "ObjectName"}, "");
  // The date is passed on as text and not parsed, so its form varies with the source: "2010-06-30
  // 21:14:00" from the metadata, "2001-01-01T00:00:00Z" from the upload time.
  m.date = firstMeta(info.extMetadata, {"DateTimeOriginal", "DateTime"}, info.timestamp);
  m.author = firstMeta(info.extMetadata, {"Artist", "Credit"}, info.user);
  m.license = firstMeta(info.extMetadata, {"LicenseShortName", "UsageTerms"}, "");
  return m;
}

// The order of the steps matters. Tags go before character references are decoded, so "&lt;b&gt;"
// survives as the literal text "<b>". White space collapses after decoding, so that "&nbsp;" is
// treated like a typed space.
std::string cleanCommonsMeta(std::string_view html) {
  // Tags: "<", at least one character other than ">", then ">".
  std::string text;
  for (std::size_t i = 0; i < html.size(); ++i) {
    if (html[i] == '<') {
      auto close = html.find('>', i + 1);
      // "<>" and a "<" with no later ">" are not tags and are copied as they are: "<>x < y" comes
      // out unchanged.
      if (close != std::string_view::npos && close > i + 1) {
        // The space keeps words apart, so "a<br>b" gives "a b" and not "ab"; surplus spaces vanish
        // when the words are joined again below.
        text.push_back(' ');
        i = close;
        continue;
      }
    }
    text.push_back(html[i]);
  }
  std::string decoded = base::UnescapeHTML(text);
  std::string out;
  for (auto word : base::Fields(decoded)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  // The prefix is tested last because it often stands inside a tag, as in "<span>English:
  // Band</span>". The text no longer ends in a space here, so a lone "English:" is kept.
  if (out.starts_with("English: ")) out = std::string(base::TrimSpace(std::string_view(out).substr(9)));
  return out;
}

std::string cleanCommonsFilename(std::string_view name) {
  auto s = base::TrimSpace(name);
  // Trimming comes first so that the prefix is seen after leading spaces. The match is
  // case-sensitive: "file:x.jpg" becomes "file:x".
  if (s.starts_with("File:")) s.remove_prefix(5);
  std::string out(s);
  for (auto& c : out) {
    if (c == '_') c = ' ';
  }
  auto dot = out.rfind('.');
  // Only the last extension goes: "A.b.c.png" becomes "A.b.c". The trim that follows removes
  // spaces that came from outer underscores, as in "_x_.jpg".
  if (dot != std::string::npos && dot > 0) out.resize(dot);
  return std::string(base::TrimSpace(out));
}

bool isCommonsGalleryImageURL(std::string_view url) {
  auto parsed = base::Url::ParseReference(url);
  if (!parsed) return false;
  std::string path = parsed->Path();
  auto slash = path.find_last_of("/\\");
  auto dot = path.rfind('.');
  // The dot must belong to the last path segment: in "/a.png/b" it stands before the last slash,
  // so the path has no extension. The query plays no part, since only the path is examined.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = base::ToLowerSimple(std::string_view(path).substr(dot));
  return ext == ".gif" || ext == ".jpg" || ext == ".png" || ext == ".jpeg" || ext == ".webp";
}

std::string wikidataArtworkKind(std::string_view entityType, std::string_view fileName,
                                int position) {
  std::string name = base::ToLowerSimple(fileName);
  auto has = [&](std::string_view part) { return name.find(part) != std::string::npos; };
  // The file name outranks the entity type, and the order of these tests settles names with
  // several words: "Harbour CUTOUT logo.png" is "clearart", not "logo". The words match anywhere
  // in the lower-cased name, even inside a longer word.
  if (has("clearart") || has("cutout")) return "clearart";
  if (has("logo")) return "logo";
  if (has("banner")) return "banner";
  if (has("fanart") || has("wallpaper") || has("background")) return "fanart";
  for (std::string_view person :
       {"tv.person", "movies.person", "games.person", "music.artist", "music.composer"}) {
    if (entityType == person) return "photo";
  }
  if (entityType == "music.album") return "cover";
  return position <= 0 ? "poster" : "backdrop";
}

commonsMetadata commonsImageMetadata(const wikiProvider& p, const base::Context& ctx,
                                     std::string_view fileName) {
  std::string name = commonsFileName(fileName);
  if (name.empty()) return {};
  commonsImageInfoResponse answer;
  // The addresses are not asked for, since only the texts are used; "user" and "timestamp" feed
  // the fallbacks for author and date. A returned error counts as true and leads to empty
  // metadata.
  if (p.getCommonsJSON(ctx, "/w/api.php",
                       {{"action", "query"},
                        {"prop", "imageinfo"},
                        {"titles", "File:" + name},
                        {"iiprop", "extmetadata|user|timestamp"},
                        {"format", "json"}},
                       answer)) {
    return {};
  }
  for (const auto& page : answer.pages) {
    if (!page.imageInfo.empty()) return commonsMetadataFromImageInfo(page.imageInfo.front());
  }
  return {};
}

std::vector<enrich::Art> commonsCategoryImages(const wikiProvider& p, const base::Context& ctx,
                                               std::string_view category, int limit) {
  std::string_view name = base::TrimSpace(category);
  // The name is trimmed again after the prefix goes, so "Category:  " counts as blank and sends no
  // request.
  if (name.starts_with("Category:")) name.remove_prefix(9);
  name = base::TrimSpace(name);
  if (name.empty()) return {};
  // A limit out of range is replaced, not clamped: 25 asks for 12, not 24.
  if (limit < 1 || limit > 24) limit = 12;
  commonsImageInfoResponse answer;
  // The generator lists the category's files and "imageinfo" describes each of them, so one
  // request covers both. "iiurlwidth" is what makes the answer carry "thumburl".
  if (p.getCommonsJSON(ctx, "/w/api.php",
                       {{"action", "query"},
                        {"generator", "categorymembers"},
                        {"gcmtitle", "Category:" + std::string(name)},
                        {"gcmtype", "file"},
                        {"gcmlimit", std::to_string(limit)},
                        {"prop", "imageinfo"},
                        {"iiprop", "url|extmetadata|user|timestamp"},
                        {"iiurlwidth", "1600"},
                        {"format", "json"}},
                       answer)) {
    return {};
  }
  std::vector<enrich::Art> out;
  std::set<std::string> taken;
  for (const auto& page : answer.pages) {
    // The limit is enforced here too, in case the answer holds more pages than were asked for.
    if (static_cast<int>(out.size()) >= limit) break;
    if (page.imageInfo.empty()) continue;
    const auto& info = page.imageInfo.front();
    // The rendition is preferred to the original, which also lets SVG files in: "b.svg" fails the
    // format test below, but its rendition "1600px-b.svg.png" passes.
    std::string url(base::TrimSpace(info.thumbURL));
    if (url.empty()) url = std::string(base::TrimSpace(info.url));
    if (url.empty() || taken.count(url) || !isCommonsGalleryImageURL(url)) continue;
    taken.insert(url);
    auto meta = commonsMetadataFromImageInfo(info);
    enrich::Art art;
    art.kind = std::string(core::kArtworkKindPhoto);
    // The set keeps its own copy of the address, so it can be moved out here; url must not be read
    // after this line.
    art.path = std::move(url);
    // With no caption in the metadata the page title serves: "File:Stage_left.JPEG" gives "Stage
    // left".
    art.caption = meta.caption.empty() ? cleanCommonsFilename(page.title) : meta.caption;
    art.date = std::move(meta.date);
    art.author = std::move(meta.author);
    art.license = std::move(meta.license);
    art.sourceLabel = std::string(kCommonsSourceLabel);
    out.push_back(std::move(art));
  }
  return out;
}

}  // namespace orvane::wikimedia
