// Album identity: the album folder of a track, the deterministic album
// identifier, and MusicBrainz identifiers in free text.
#include <algorithm>

#include <re2/re2.h>

#include "base/crypto.h"
#include "base/path.h"
#include "base/text.h"
#include "musicmeta/helpers.h"
#include "musicmeta/musicmeta.h"

namespace orvane::musicmeta {
namespace {

using internal::lookupKey;
using internal::patterns;

// The directory part of a cleaned path: "." without a slash, "/" for a
// file at the root.
std::string_view dirOfClean(std::string_view p) {
  const std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // A cut at position 0 would give an empty text instead of the root.
  if (slash == 0) return "/";
  return p.substr(0, slash);
}
// The result is a view into the argument and would dangle once a temporary string is gone, so such
// calls do not compile.
template <base::TemporaryString S>
std::string_view dirOfClean(S&& p) = delete;

// The last element of a cleaned path.
std::string_view baseOfClean(std::string_view p) {
  // The root is its own last element; the cut below would leave it empty.
  if (p == "/") return p;
  const std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}
// Deleted for the same reason as the overload of dirOfClean.
template <base::TemporaryString S>
std::string_view baseOfClean(S&& p) = delete;

// The byte length before each part keeps the joined key unambiguous. An album "b|album:1:c" is
// written as album:11:b|album:1:c, so it cannot pass for an album "b" followed by another field.
std::string withLengths(std::string_view folder, std::string_view album, std::string_view owner) {
  std::string key;
  // Labels and colons take 24 bytes, which leaves 8 for the digits of the three lengths; longer
  // ones merely make the string grow.
  key.reserve(32 + folder.size() + album.size() + owner.size());
  key.append("folder:").append(std::to_string(folder.size())).append(":").append(folder);
  key.append("|album:").append(std::to_string(album.size())).append(":").append(album);
  key.append("|owner:").append(std::to_string(owner.size())).append(":").append(owner);
  return key;
}

}  // namespace

std::string AlbumSourceFolder(std::string_view path) {
  // Must stay a named local, because dir is a view into it.
  const std::string cleaned = base::CleanSlashPath(internal::replaceAll(path, "\\", "/"));
  const std::string_view dir = dirOfClean(cleaned);
  // Tracks in "Album/CD 1" and "Album/CD 2" share the folder "Album".
  if (RE2::PartialMatch(baseOfClean(dir), patterns().discFolder)) {
    return std::string(dirOfClean(dir));
  }
  return std::string(dir);
}

AlbumIdentity AlbumSourceIdentity(std::string_view path, std::string_view owner,
                                  std::string_view album, std::string_view release) {
  AlbumIdentity out;
  // A release identifier outranks folder, album and owner, none of which enter the key then. When
  // the text holds several, the first one counts.
  if (std::vector<std::string> ids = MusicBrainzIDs(release); !ids.empty()) {
    out.key = "release:";
    out.key.append(base::TrimSpace(ids.front()));
  } else {
    std::string folderKey = lookupKey(AlbumSourceFolder(path));
    if (folderKey.empty()) folderKey = lookupKey(internal::replaceAll(path, "\\", "/"));
    // Cleaning drops disc suffixes, so "Album (Disc 2)" and "Album" share a key. A title that
    // cleans to nothing falls back to its raw form.
    std::string albumKey = lookupKey(CleanAlbumTitle(album, {}));
    if (albumKey.empty()) albumKey = lookupKey(album);
    out.key = withLengths(folderKey, albumKey, lookupKey(owner));
  }
  std::string data = "music.album";
  // The zero byte separates the label from the key. It is pushed as a char because appending the
  // literal "\0" would add nothing.
  data.push_back('\0');
  data.append(out.key);
  const base::Sha256Digest digest = base::Sha256(data);
  // Keeps the first 16 of the 32 digest bytes, written as 32 hex digits.
  out.id = base::HexLower(digest.data(), 16);
  return out;
}

std::vector<std::string> MusicBrainzIDs(std::string_view text) {
  std::vector<std::string> ids;
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece match;
  std::size_t begin = 0;
  while (begin < text.size() &&
         patterns().musicBrainzID.Match(whole, begin, text.size(), RE2::UNANCHORED, &match, 1)) {
    // The pattern matches ASCII only, so ASCII lower-casing is complete.
    std::string id(match.data(), match.size());
    for (char& c : id) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Compared after lower-casing, so spellings that differ in case count once. Order of first
    // appearance is kept, which AlbumSourceIdentity relies on when it takes the front.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    // match points into text, so the difference is its offset, and the next search starts right
    // behind it.
    begin = static_cast<std::size_t>(match.data() - text.data()) + match.size();
  }
  return ids;
}

bool IsMusicBrainzID(std::string_view text) {
  // The whole trimmed text must be one identifier; text around it or a second one fails.
  return RE2::FullMatch(base::TrimSpace(text), patterns().musicBrainzID);
}

}  // namespace orvane::musicmeta
