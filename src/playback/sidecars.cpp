// The sidecar name grammar and the folder listings that apply it.
#include "playback/sidecars.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.h"
#include "storage/file_uri.h"
#include "storage/resolver.h"
#include "storage/smb_provider.h"

namespace orvane::playback {

namespace {

// Keys are lower-case with their dot, the form NameParts::extension has. The codec follows from
// the extension alone, as the file is not opened: ".m4a" always counts as "aac".
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kAudioExtensions = {{
    {".aac", "aac"},
    {".ac3", "ac3"},
    {".eac3", "eac3"},
    {".dts", "dts"},
    {".flac", "flac"},
    {".m4a", "aac"},
    {".mka", "matroska"},
    {".mp3", "mp3"},
    {".ogg", "vorbis"},
    {".opus", "opus"},
    {".wav", "pcm_s16le"},
}};

// The space is missing on purpose: "Movie 2.srt" is no sidecar of "Movie". Inside a suffix
// splitSidecarParts does cut at spaces.
bool isSeparator(char c) { return c == '-' || c == '.' || c == '_'; }

// The extension with its dot ("" for a name without "."), and the name
// without it.
std::pair<std::string_view, std::string_view> splitExtension(std::string_view name) {
  // The last dot counts: "Movie.en.srt" gives ".srt" and "Movie.en". Both results are views into
  // name and are valid only as long as its characters are.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {"", name};
  return {name.substr(dot), name.substr(0, dot)};
}

// The last "/"-separated element of path (trailing "/" ignored) and the
// folder before it ("" when there is none).
std::pair<std::string, std::string> splitLast(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/movies/a.mkv" gives "/movies" and "a.mkv", and "/a.mkv" gives "/" and "a.mkv". For "/" alone
  // the last element is empty, which mediaDirAndBase rejects for local paths.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(path)};
  std::string dir(path.substr(0, slash));
  if (dir.empty()) dir = "/";  // the root
  return {std::move(dir), std::string(path.substr(slash + 1))};
}

// Drops one extension only: "Movie.2020.mkv" becomes "Movie.2020". A name such as ".mkv" has an
// empty stem.
std::string stemOf(std::string_view name) { return std::string(splitExtension(name).second); }

// The suffix of a file name for the stem, with the lower-cased extension.
struct NameParts {
  std::string extension;  // lower-cased, with its dot
  std::string suffix;
  std::string nameWithoutExt;
};
// Gives nothing when the name does not belong to the stem, so both parsers can stop there.
// Lower-casing the extension lets "Movie.en.SRT" match ".srt".
std::optional<NameParts> nameParts(std::string_view fileName, std::string_view mediaStem) {
  auto [ext, rest] = splitExtension(fileName);
  auto suffix = sidecarSuffix(rest, mediaStem);
  if (!suffix) return std::nullopt;
  return NameParts{base::AsciiLower(ext), std::move(*suffix), std::string(rest)};
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// The listing shared by audio and subtitles. Parse takes a file name and the media stem and
// returns an optional Sidecar, where nothing means the file is skipped.
template <typename Sidecar, typename Parse>
base::Result<std::vector<Sidecar>> listSidecars(const base::Context& ctx,
                                                const storage::Resolver& storage,
                                                std::string_view mediaURI, Parse parse) {
  std::vector<Sidecar> out;
  auto where = mediaDirAndBase(mediaURI);
  // An empty stem would match any name that begins with a separator: ".en.srt" would pass as a
  // sidecar with the suffix "en".
  if (!where || base::TrimSpace(where->stem).empty()) return out;
  auto provider = storage.For(where->dirURI);
  if (!provider) return provider.error();
  auto entries = (*provider)->List(ctx, where->dirURI);
  if (!entries) return entries.error();
  for (const core::DirEntry& entry : *entries) {
    if (entry.isDir) continue;
    std::optional<Sidecar> parsed = parse(entry.name, where->stem);
    if (!parsed) continue;
    // The parsers see names only, so the URI is added here, joined by the provider that listed the
    // folder.
    parsed->uri = (*provider)->Join(where->dirURI, {entry.name});
    out.push_back(std::move(*parsed));
  }
  // Names that differ only in ASCII case compare equal, and the stable sort leaves those in
  // listing order.
  std::stable_sort(out.begin(), out.end(), [](const Sidecar& a, const Sidecar& b) {
    return base::AsciiLower(a.name) < base::AsciiLower(b.name);
  });
  return out;
}

}  // namespace

std::optional<MediaDirAndBase> mediaDirAndBase(std::string_view mediaURI) {
  if (mediaURI.starts_with("file://") || mediaURI.find("://") == std::string_view::npos) {
    const std::string path = storage::LocalPath(mediaURI);
    auto [dir, last] = splitLast(path);
    // A bare file name has no folder to list, and a path such as "/" has no file name.
    if (dir.empty() || last.empty()) return std::nullopt;
    return MediaDirAndBase{storage::FileURI(dir), stemOf(last)};
  }
  if (mediaURI.starts_with("smb://")) {
    auto loc = storage::ParseSMB(mediaURI);
    if (!loc || loc->path.empty()) return std::nullopt;
    auto [dir, last] = splitLast(loc->path);
    // A folder of "." is the share's root, so it is cleared and no "/." ends up in the URI.
    if (dir == ".") dir.clear();
    std::string folder = "smb://" + loc->host + "/" + loc->share;
    if (!dir.empty()) folder += "/" + dir;
    return MediaDirAndBase{std::move(folder), stemOf(last)};
  }
  const std::size_t slash = mediaURI.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return MediaDirAndBase{std::string(mediaURI.substr(0, slash)),
                         stemOf(mediaURI.substr(slash + 1))};
}

// For the stem "Movie", "MOVIE.en" gives "en", while "Movies.en" gives nothing because "s" is no
// separator.
std::optional<std::string> sidecarSuffix(std::string_view nameWithoutExt,
                                         std::string_view mediaStem) {
  if (base::EqualFold(nameWithoutExt, mediaStem)) return std::string();
  // The stem's length in the name is found by folding code point by code
  // point: simple case folding keeps one code point per character, so the
  // byte lengths may differ but the character counts do not.
  const std::u32string stemKey = base::FoldKey(mediaStem);
  std::size_t at = 0;
  std::size_t matched = 0;
  while (matched < stemKey.size() && at < nameWithoutExt.size()) {
    // Extends next over UTF-8 continuation bytes, whose top two bits are 10. For "é" (C3 A9), A9 &
    // C0 is 80, so next ends two bytes after at and the whole character is folded at once.
    std::size_t next = at + 1;
    while (next < nameWithoutExt.size() &&
           (static_cast<unsigned char>(nameWithoutExt[next]) & 0xC0) == 0x80) {
      ++next;
    }
    const std::u32string key = base::FoldKey(nameWithoutExt.substr(at, next - at));
    if (key.size() != 1 || key[0] != stemKey[matched]) return std::nullopt;
    ++matched;
    at = next;
  }
  // The first test catches a name that ended before the stem did. The second protects the index
  // below when nothing follows the stem.
  if (matched < stemKey.size() || at >= nameWithoutExt.size()) return std::nullopt;
  if (!isSeparator(nameWithoutExt[at])) return std::nullopt;
  // Only one separator is dropped: "Movie..en" gives ".en". splitSidecarParts later discards the
  // empty part.
  return std::string(nameWithoutExt.substr(at + 1));
}

// "en.forced--SDH" gives "en", "forced" and "SDH", with case kept. Going byte by byte does not
// break UTF-8, as the separators are ASCII and never occur inside a longer sequence.
std::vector<std::string> splitSidecarParts(std::string_view suffix) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : suffix) {
    if (isSeparator(c) || c == ' ') {
      if (!current.empty()) parts.push_back(std::move(current));
      // A moved-from string has an unspecified value; clearing it gives the next part a defined,
      // empty start.
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

// "Movie.de.default.mka" gives codec "matroska", language "de" and isDefault, with an empty title.
std::optional<SidecarAudio> parseSidecarAudio(std::string_view fileName,
                                              std::string_view mediaStem) {
  auto parts = nameParts(fileName, mediaStem);
  if (!parts) return std::nullopt;
  std::string codec;
  for (const auto& [ext, c] : kAudioExtensions) {
    if (parts->extension == ext) codec = std::string(c);
  }
  // Audio needs a suffix: "Movie.mp3" beside "Movie.mkv" is not taken as a track.
  if (codec.empty() || base::TrimSpace(parts->suffix).empty()) return std::nullopt;
  SidecarAudio out;
  out.name = std::string(fileName);
  out.codec = std::move(codec);
  std::vector<std::string> titleWords;
  for (const std::string& part : splitSidecarParts(parts->suffix)) {
    const std::string lower = base::ToLowerSimple(part);
    if (lower == "default") {
      out.isDefault = true;
    } else if (out.language.empty() && (lower.size() == 2 || lower.size() == 3)) {
      // The first part of two or three bytes becomes the language, whatever it says; later short
      // parts go to the title. "Movie.en.Dir.mka" has the language "en" and the title "Dir".
      out.language = lower;
    } else {
      titleWords.push_back(part);
    }
  }
  out.title = joinWords(titleWords);
  return out;
}

std::optional<SidecarSubtitle> parseSidecarSubtitle(std::string_view fileName,
                                                    std::string_view mediaStem) {
  auto parts = nameParts(fileName, mediaStem);
  if (!parts) return std::nullopt;
  SidecarSubtitle out;
  if (parts->extension == ".srt" || parts->extension == ".ass") {
    out.codec = parts->extension.substr(1);
  } else if (parts->extension == ".vtt") {
    // The codec by its ffmpeg name, which is also the input format a
    // share's file is read with.
    out.codec = "webvtt";
  } else {
    return std::nullopt;
  }
  out.name = std::string(fileName);
  const std::vector<std::string> words = splitSidecarParts(parts->suffix);
  for (const std::string& part : words) {
    const std::string lower = base::ToLowerSimple(part);
    // Tested before the length rule, which would otherwise take "cc", "hi" or "sdh" as a language.
    // "hi" therefore never sets the language here.
    if (lower == "cc" || lower == "hi" || lower == "sdh") {
      if (out.title.empty()) out.title = base::ToUpperSimple(lower);
    } else if (lower == "forced") {
      out.forced = true;
    } else if (out.language.empty() && (lower.size() == 2 || lower.size() == 3)) {
      out.language = lower;
    } else if (out.title.empty()) {
      // The title is the whole suffix, not just this part: "Movie.en.Director.forced.srt" is
      // titled "en Director forced" and still gets its language and forced flag. The first title
      // stays, so a later "sdh" does not replace it.
      out.title = joinWords(words);
    }
  }
  return out;
}

base::Result<std::vector<SidecarAudio>> sidecarAudioTracks(const base::Context& ctx,
                                                           const storage::Resolver& storage,
                                                           std::string_view mediaURI) {
  return listSidecars<SidecarAudio>(ctx, storage, mediaURI, parseSidecarAudio);
}

// Unlike audio, a name without a suffix counts: "Movie.srt" beside "Movie.mkv" is listed, with
// language and title empty.
base::Result<std::vector<SidecarSubtitle>> sidecarSubtitles(const base::Context& ctx,
                                                            const storage::Resolver& storage,
                                                            std::string_view mediaURI) {
  return listSidecars<SidecarSubtitle>(ctx, storage, mediaURI, parseSidecarSubtitle);
}

}  // namespace orvane::playback
