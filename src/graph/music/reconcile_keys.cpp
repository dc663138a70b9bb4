// The shared row and credit keys of the music reconciliation. The text key
// runs several times for every row of a library, so plain ASCII text skips
// decomposition, which cannot change it.
#include "graph/music/reconcile_keys.h"

#include <string>

#include "base/path.h"
#include "base/text.h"
#include "musicmeta/musicmeta.h"
#include "textnorm/textnorm.h"

namespace orvane::graph {
namespace {
namespace rk_detail {

// Appends the kept characters of s (letters and decimal digits), one space
// for every run of other characters between kept ones; marks vanish.
void appendKeyChars(std::string& out, std::string_view s) {
  bool pending = false;
  base::ForEachRune(s, [&](char32_t cp, std::size_t pos, std::size_t len) {
    if (base::IsLetter(cp) || base::IsDecimalDigit(cp)) {
      if (pending && !out.empty()) out.push_back(' ');
      pending = false;
      out.append(s.substr(pos, len));
    } else if (!base::IsNonSpacingMark(cp)) {
      pending = true;
    }
  });
}

// The disc number as the keys write it: every value of 1 or less is 1.
std::string keyDisc(int64_t disc) { return std::to_string(disc <= 1 ? 1 : disc); }

std::string lowerTrimmed(std::string_view s) { return base::ToLowerSimple(base::TrimSpace(s)); }

// The text a credit shows: its credited name, else its name, trimmed.
std::string_view creditText(const musicmeta::MusicMainArtist& credit) {
  std::string_view text = base::TrimSpace(credit.creditedName);
  return text.empty() ? base::TrimSpace(credit.name) : text;
}

}  // namespace rk_detail
}  // namespace

std::string musicReconcileTextKey(std::string_view text) {
  std::string lowered = textnorm::LookupKey(text);
  std::string out;
  out.reserve(lowered.size());
  // NormalizeNFKD returns ASCII text as it is.
  rk_detail::appendKeyChars(out, base::NormalizeNFKD(lowered));
  return out;
}

std::string musicReconcileAlbumArtist(const MusicReconcileTrack& row) {
  std::string_view albumArtist = base::TrimSpace(row.albumArtist);
  if (!albumArtist.empty()) return std::string(albumArtist);
  if (row.mainArtists) {
    std::string credit = musicMainArtistCredit(*row.mainArtists);
    if (!credit.empty()) return credit;
  }
  return std::string(base::TrimSpace(row.artist));
}

std::string musicTrackReconcileContextKey(const MusicReconcileTrack& row) {
  if (row.trackNo <= 0) return {};
  const std::string album = musicReconcileTextKey(row.album);
  if (album.empty()) return {};
  const std::string albumArtist = musicReconcileTextKey(musicReconcileAlbumArtist(row));
  if (albumArtist.empty()) return {};
  const std::string title = musicReconcileTextKey(row.title);
  if (title.empty()) return {};
  const std::string artist = musicReconcileTextKey(row.artist);
  if (artist.empty()) return {};
  std::string key;
  key.reserve(album.size() + albumArtist.size() + title.size() + artist.size() + 32);
  key.append(album).push_back('\0');
  key.append(albumArtist).push_back('\0');
  key.append(rk_detail::keyDisc(row.disc)).push_back('\0');
  key.append(std::to_string(row.trackNo)).push_back('\0');
  key.append(title).push_back('\0');
  key.append(artist);
  return key;
}

std::string musicAlbumReconcileContextKey(const MusicReconcileTrack& row) {
  if (row.albumId.empty()) return {};
  std::string key = musicReconcileTextKey(row.album);
  if (key.empty()) return {};
  const std::string albumArtist = musicReconcileTextKey(musicReconcileAlbumArtist(row));
  if (albumArtist.empty()) return {};
  key.push_back('\0');
  key.append(albumArtist);
  return key;
}

std::string stableMusicReconcileRank(const MusicReconcileTrack& row) {
  std::string rank = textnorm::LookupKey(base::CleanSlashPath(row.path));
  rank.push_back('\0');
  rank.append(textnorm::LookupKey(row.album)).push_back('\0');
  rank.append(textnorm::LookupKey(row.artist)).push_back('\0');
  rank.append(textnorm::LookupKey(row.title)).push_back('\0');
  rank.append(std::to_string(row.disc)).push_back('\0');
  rank.append(std::to_string(row.trackNo));
  return rank;
}

bool isVariousArtistsName(std::string_view name) {
  return base::EqualFold(base::TrimSpace(name), kVariousArtistsName);
}

bool isVariousArtists(const musicmeta::MusicMainArtist& credit) {
  return base::EqualFold(base::TrimSpace(credit.mbid), kVariousArtistsMBID) ||
         isVariousArtistsName(credit.name);
}

std::string musicMainArtistCredit(const std::vector<musicmeta::MusicMainArtist>& credits) {
  std::string out;
  for (std::size_t i = 0; i < credits.size(); ++i) {
    std::string_view text = rk_detail::creditText(credits[i]);
    if (text.empty()) continue;
    if (!out.empty() && i > 0 && base::TrimSpace(credits[i - 1].joinPhrase).empty()) {
      out.append(", ");
    }
    out.append(text);
    out.append(credits[i].joinPhrase);
  }
  return std::string(base::TrimSpace(out));
}

MusicArtistKey musicMainArtistCreditIdentityKey(
    const std::vector<musicmeta::MusicMainArtist>& credits, std::string_view name) {
  if (credits.size() == 1) {
    std::string mbid = rk_detail::lowerTrimmed(credits.front().mbid);
    if (!mbid.empty()) return MusicArtistKey{"mbid:" + mbid, std::move(mbid)};
  }
  if (credits.size() > 1) {
    std::string key = "credit:";
    bool complete = true;
    for (std::size_t i = 0; i < credits.size() && complete; ++i) {
      std::string mbid = rk_detail::lowerTrimmed(credits[i].mbid);
      complete = !mbid.empty();
      if (i > 0) key.push_back('\x1e');
      key.append(mbid).push_back('\x1f');
      key.append(rk_detail::lowerTrimmed(credits[i].joinPhrase));
    }
    if (complete) return MusicArtistKey{std::move(key), {}};
  }
  return MusicArtistKey{"name:" + musicmeta::IdentityKey(name), {}};
}

}  // namespace orvane::graph
