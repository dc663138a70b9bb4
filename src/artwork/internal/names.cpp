// Sidecar picture names: which file names count as a picture of which kind,
// in which order, and which of them is preferred.
#include "artwork/internal/names.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "core/sink.h"

namespace orvane::artwork::internal {

namespace {

// Picture extensions, in priority order.
constexpr std::array<std::string_view, 7> kExtensions = {".jpg",  ".jpeg", ".png", ".tbn",
                                                         ".webp", ".bmp",  ".gif"};

struct KindNames {
  std::string_view kind;
  std::vector<std::string_view> suffixes;  // appended to the base: base-poster
  std::vector<std::string_view> generic;
};

// The kinds in the order they are searched, with the names of each.
const std::vector<KindNames>& kindNames() {
  static const std::vector<KindNames> kinds = {
      {core::kArtworkKindPoster,
       {"", "-poster", "-cover"},
       {"poster", "folder", "cover", "default", "movie", "show", "jacket", "albumart", "season",
        "album", "front"}},
      {core::kArtworkKindBackdrop,
       {"-fanart", "-backdrop", "-background", "-art"},
       {"fanart", "backdrop", "background", "art"}},
      {core::kArtworkKindBanner, {"-banner"}, {"banner"}},
      {core::kArtworkKindLogo, {"-clearlogo", "-logo"}, {"clearlogo", "logo"}},
      {core::kArtworkKindClearart,
       {"-clearart", "-cdart", "-disc", "-discart"},
       {"clearart", "cdart", "disc", "discart"}},
      {core::kArtworkKindThumbnail,
       {"-thumb", "-landscape", "-square", "-squareart", "-backgroundsquare"},
       {"thumb", "landscape", "square", "squareart", "backgroundsquare"}},
  };
  return kinds;
}

const KindNames& namesOf(std::string_view kind) {
  for (const KindNames& k : kindNames()) {
    if (k.kind == kind) return k;
  }
  return kindNames().front();  // unreachable for the kinds used here
}

// The extension of a name: from its last dot, the dot included.
std::string_view extensionOf(std::string_view name) {
  std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}
template <base::TemporaryString S>
std::string_view extensionOf(S&& name) = delete;

// Percent-decodes one path segment; a malformed escape keeps s as it is.
std::string decodeSegment(std::string_view s) {
  return base::PercentDecode(s).value_or(std::string(s));
}

std::string lowerTrimmed(std::string_view s) { return base::ToLowerSimple(base::TrimSpace(s)); }

// Stem → URI of its best picture: for each stem, the picture whose extension
// comes first in priority order.
using BestPictures = std::map<std::string, std::string, std::less<>>;

BestPictures bestPictures(const ImageIndex& index) {
  BestPictures best;
  for (std::string_view ext : kExtensions) {
    for (const auto& [name, uri] : index) {
      if (extensionOf(name) != ext) continue;
      best.emplace(name.substr(0, name.size() - ext.size()), uri);  // first one stays
    }
  }
  return best;
}

// How a stem relates to the stem S it is a variant of.
struct Variant {
  int order;       // 0: S itself, 1: numbered, 2: lettered
  int64_t number;  // numbered variants
  std::string_view text;
  std::string_view uri;
};

// Whether rest (what follows S) makes a variant: "-" and a whole number, or
// one letter a to z.
std::optional<Variant> variantOf(std::string_view rest) {
  if (rest.empty()) return Variant{0, 0, {}, {}};
  if (rest.size() == 1 && rest[0] >= 'a' && rest[0] <= 'z') return Variant{2, rest[0], {}, {}};
  if (rest[0] != '-') return std::nullopt;
  std::string_view num = rest.substr(1);
  const bool negative = !num.empty() && num[0] == '-';
  if (!num.empty() && (num[0] == '-' || num[0] == '+')) num.remove_prefix(1);
  if (num.empty() ||
      !std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::string signedText = (negative ? "-" : "") + std::string(num);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  // A number too large for 64 bits is not a whole number this rule knows.
  if (ec != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
  return Variant{1, value, {}, {}};
}

// Adds the pictures of the stems, in order, as `kind`. Only the first picture
// this call adds can be preferred, and only when the list does not already
// end in a picture of this kind.
void matchStems(std::vector<Found>& out, const BestPictures& best,
                const std::vector<std::string>& stems, std::string_view kind, bool variants) {
  const bool continuesRun = !out.empty() && out.back().kind == kind;
  bool first = true;
  auto add = [&](std::string_view uri) {
    if (std::any_of(out.begin(), out.end(), [&](const Found& f) { return f.uri == uri; })) return;
    out.push_back(Found{
        .uri = std::string(uri), .kind = std::string(kind), .preferred = first && !continuesRun});
    first = false;
  };
  for (const std::string& raw : stems) {
    const std::string stem = lowerTrimmed(raw);
    if (stem.empty()) continue;
    if (!variants) {
      if (auto it = best.find(stem); it != best.end()) add(it->second);
      continue;
    }
    // Every variant begins with the stem, so they sit together in the map.
    std::vector<Variant> found;
    for (auto it = best.lower_bound(stem); it != best.end() && it->first.starts_with(stem); ++it) {
      auto v = variantOf(std::string_view(it->first).substr(stem.size()));
      if (!v) continue;
      v->text = it->first;
      v->uri = it->second;
      found.push_back(*v);
    }
    std::sort(found.begin(), found.end(), [](const Variant& a, const Variant& b) {
      if (a.order != b.order) return a.order < b.order;
      if (a.number != b.number) return a.number < b.number;
      return a.text < b.text;
    });
    for (const Variant& v : found) add(v.uri);
  }
}

std::vector<std::string> withBase(std::string_view base, const std::vector<std::string_view>& sfx) {
  std::vector<std::string> out;
  for (std::string_view s : sfx) out.push_back(fmt::format("{}{}", base, s));
  return out;
}

std::vector<std::string> owned(const std::vector<std::string_view>& names) {
  return std::vector<std::string>(names.begin(), names.end());
}

std::vector<Found> withoutEmptyOrRepeated(const std::vector<Found>& in) {
  std::vector<Found> out;
  for (const Found& f : in) {
    if (f.uri.empty()) continue;
    if (std::any_of(out.begin(), out.end(), [&](const Found& o) { return o.uri == f.uri; })) {
      continue;
    }
    out.push_back(f);
  }
  return out;
}

// The stems of a season's own pictures.
std::vector<std::string> seasonStems(int season) {
  if (season == 0) return {"season-specials-poster", "season00", "season0", "specials"};
  const std::string nn = season < 10 ? fmt::format("{:02d}", season) : fmt::format("{}", season);
  const std::string n = fmt::format("{}", season);
  return {"season" + nn,
          "season" + n,
          "season " + nn,
          "season " + n,
          "season" + nn + "-poster",
          "season" + n + "-poster"};
}

}  // namespace

std::optional<ImageIndex> BuildIndex(const base::Context& ctx, core::StorageProvider& provider,
                                     std::string_view folderUri) {
  if (ctx.Done()) return std::nullopt;
  auto list = [&]() -> base::Result<std::vector<core::DirEntry>> {
    if (std::unique_ptr<core::DirFS> fs = provider.FS(folderUri)) return fs->List(".");
    return provider.List(ctx, folderUri);
  };
  auto entries = list();
  if (!entries) return std::nullopt;
  ImageIndex index;
  for (const core::DirEntry& e : *entries) {
    if (e.isDir) continue;
    std::string lower = base::ToLowerSimple(e.name);
    std::string_view ext = extensionOf(lower);
    if (std::find(kExtensions.begin(), kExtensions.end(), ext) == kExtensions.end()) continue;
    index[std::move(lower)] = provider.Join(folderUri, {e.name});
  }
  return index;
}

std::optional<MediaFileParts> SplitMediaFile(std::string_view uri) {
  std::size_t slash = uri.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  std::string name = decodeSegment(uri.substr(slash + 1));
  std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return MediaFileParts{.folder = std::string(uri.substr(0, slash)), .base = std::move(name)};
}

std::string FolderBase(std::string_view folderUri) {
  while (!folderUri.empty() && folderUri.back() == '/') folderUri.remove_suffix(1);
  std::size_t slash = folderUri.rfind('/');
  return decodeSegment(slash == std::string_view::npos ? folderUri : folderUri.substr(slash + 1));
}

std::vector<Found> PicturesFor(const ImageIndex& index, std::string_view base) {
  if (index.empty()) return {};
  const BestPictures best = bestPictures(index);
  const std::string lower = base::ToLowerSimple(base);
  std::vector<Found> out;
  for (const KindNames& k : kindNames()) {
    std::vector<std::string> stems;
    if (!lower.empty()) stems = withBase(lower, k.suffixes);
    for (std::string_view g : k.generic) stems.emplace_back(g);
    matchStems(out, best, stems, k.kind, /*variants=*/true);
  }
  return withoutEmptyOrRepeated(out);
}

std::vector<Found> EpisodePictures(const ImageIndex& index, std::string_view base) {
  if (index.empty() || base::TrimSpace(base).empty()) return {};
  const std::string lower = base::ToLowerSimple(base);
  std::vector<Found> out;
  matchStems(out, bestPictures(index), {lower, lower + "-thumb", lower + "-thumbnail"},
             core::kArtworkKindThumbnail, /*variants=*/false);
  return withoutEmptyOrRepeated(out);
}

std::vector<Found> SeasonPicturesInFolder(const ImageIndex& index, int season, bool genericNames) {
  if (index.empty() || season < 0) return {};
  const BestPictures best = bestPictures(index);
  const std::vector<std::string> stems = seasonStems(season);

  std::vector<std::string> posters = stems;
  if (genericNames) {
    for (std::string_view g : {"poster", "folder", "season", "cover", "default"}) {
      posters.emplace_back(g);
    }
  }
  std::vector<std::string> backdrops;
  std::vector<std::string> banners;
  for (const std::string& s : stems) {
    for (std::string_view sfx : {"-fanart", "-backdrop", "-background"}) {
      backdrops.push_back(s + std::string(sfx));
    }
    banners.push_back(s + "-banner");
  }

  std::vector<Found> out;
  matchStems(out, best, posters, core::kArtworkKindPoster, true);
  matchStems(out, best, backdrops, core::kArtworkKindBackdrop, true);
  matchStems(out, best, banners, core::kArtworkKindBanner, true);
  if (genericNames) {
    matchStems(out, best, owned(namesOf(core::kArtworkKindBackdrop).generic),
               core::kArtworkKindBackdrop, true);
    matchStems(out, best, owned(namesOf(core::kArtworkKindBanner).generic),
               core::kArtworkKindBanner, true);
  }
  return out;
}

void AppendUnique(std::vector<Found>& out, const std::vector<Found>& more) {
  for (const Found& f : more) {
    if (std::any_of(out.begin(), out.end(), [&](const Found& o) { return o.uri == f.uri; })) {
      continue;
    }
    out.push_back(f);
  }
}

void AttachFound(const std::vector<Found>& found, const std::string& entityId,
                 const core::ScanContext& scan) {
  if (scan.sink == nullptr) return;
  for (const Found& f : found) {
    core::Artwork art;
    art.entityId = entityId;
    art.kind = f.kind;
    art.uri = f.uri;
    art.source = std::string(f.preferred ? kSourceSidecarPrimary : kSourceSidecar);
    // Sidecar pictures are optional; a refused one must not stop the rest.
    (void)scan.sink->AddArtwork(art);
  }
}

}  // namespace orvane::artwork::internal
