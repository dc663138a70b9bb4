// Automatic version grouping: album candidates and their matching, the three
// sources of track groups (positions within an album, positions across the
// editions of an album, MusicBrainz recordings), their joining into
// connected groups and the choice of each set's primary.
//
// Every pooling is a hash map; every pool is sorted before use and every
// answer is sorted at the end, so nothing depends on map iteration order.
#include "graph/browse/version_grouping.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <numeric>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.h"
#include "textnorm/textnorm.h"

namespace orvane::graph {
namespace {

// Two durations of one track further apart than this are different cuts.
constexpr int64_t kVersionDurationToleranceMs = 1000;

// The key of a track position: disc, track number and title key.
std::string positionKey(int64_t disc, int64_t trackNo, std::string_view titleKey) {
  // The NUL between the parts keeps the numbers apart: disc 1 track 12 and disc 11 track 2 would
  // otherwise both begin with "112".
  std::string key = std::to_string(disc);
  key.push_back('\0');
  key += std::to_string(trackNo);
  key.push_back('\0');
  key += titleKey;
  return key;
}

// Goes through versionMemberKey, as the record lookup in autoMusicVersionSets does, so a reference
// and its record meet under the same key.
std::string refKey(const VersionMemberRef& ref) {
  return versionMemberKey(ref.entityId, ref.fileId);
}

VersionMemberRef refOf(const musicVersionFile& f) {
  return VersionMemberRef{.entityId = f.entityId, .fileId = f.fileId};
}

// Path first; the identifiers only make the order total.
bool byPath(const musicVersionFile* a, const musicVersionFile* b) {
  if (a->path != b->path) return a->path < b->path;
  if (a->fileId != b->fileId) return a->fileId < b->fileId;
  return a->entityId < b->entityId;
}

int64_t durationGap(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

// Several files can carry the same reference, so the result may be shorter than the input. Callers
// that need two members have to count the references, not the files.
std::vector<VersionMemberRef> refsOf(const std::vector<const musicVersionFile*>& files) {
  std::vector<VersionMemberRef> refs;
  refs.reserve(files.size());
  for (const auto* f : files) refs.push_back(refOf(*f));
  return uniqueVersionRefs(refs);
}

// Reads the first member of each group, so no group may be empty.
void sortByFirstMemberKey(std::vector<std::vector<VersionMemberRef>>& groups) {
  std::sort(groups.begin(), groups.end(),
            [](const auto& a, const auto& b) { return refKey(a.front()) < refKey(b.front()); });
}

// The keys matching compares, computed once per candidate.
struct candidateKeys {
  std::string artist;
  std::string title;
  // Runs parallel to the candidate's tracks: entry i is the title key of track i.
  std::vector<std::string> trackTitles;
};

// Normalises each title once, so that matching a candidate against many others compares ready
// strings.
candidateKeys keysOf(const albumVersionCandidate& c) {
  candidateKeys k{.artist = textnorm::LookupKey(c.artist),
                  .title = textnorm::LookupKey(c.title),
                  .trackTitles = {}};
  k.trackTitles.reserve(c.tracks.size());
  for (const auto& t : c.tracks) k.trackTitles.push_back(textnorm::LookupKey(t.title));
  return k;
}

bool keyedAlbumVersionsMatch(const albumVersionCandidate& a, const candidateKeys& ak,
                             const albumVersionCandidate& b, const candidateKeys& bk) {
  const std::string_view groupA = base::TrimSpace(a.groupId);
  // An equal release group settles the match alone, whatever the titles and tracks say. Two
  // different groups do not rule a match out; the pair then still has to pass the comparison by
  // name.
  if (!groupA.empty() && base::EqualFold(groupA, base::TrimSpace(b.groupId))) return true;
  // An empty key means nothing usable was left of the name. Two such names would compare equal, so
  // they are refused first.
  if (ak.artist.empty() || ak.artist != bk.artist) return false;
  if (ak.title.empty() || ak.title != bk.title) return false;
  // Tracks are compared index by index, which relies on both lists being in the order
  // buildAlbumVersionCandidates gives them: disc, number, title key.
  if (a.tracks.empty() || a.tracks.size() != b.tracks.size()) return false;
  for (std::size_t i = 0; i < a.tracks.size(); ++i) {
    const albumVersionTrack& x = a.tracks[i];
    const albumVersionTrack& y = b.tracks[i];
    if (x.disc != y.disc || x.trackNo != y.trackNo) return false;
    if (ak.trackTitles[i] != bk.trackTitles[i]) return false;
    // An unknown duration cannot confirm a track. The candidates built here have only positive
    // ones, but albumVersionsMatch can be called with others.
    if (x.durationMs <= 0 || y.durationMs <= 0) return false;
    // The limit itself still matches: 200000 and 201000 ms agree, 200000 and 201001 do not.
    if (durationGap(x.durationMs, y.durationMs) > kVersionDurationToleranceMs) return false;
  }
  return true;
}

// The artist and title keys and the tracklist (disc, number and title key
// of each position) that a match by name needs equal. No key holds a NUL
// (cleaning removes it), so the parts cannot run into each other.
std::string tracklistKey(const albumVersionCandidate& c, const candidateKeys& k) {
  // Durations stay out of the key because closeness within a tolerance cannot be expressed as
  // equality. They are narrowed by the search on the first track and checked in full by
  // keyedAlbumVersionsMatch.
  std::string key = k.artist;
  key.push_back('\0');
  key += k.title;
  for (std::size_t i = 0; i < c.tracks.size(); ++i) {
    key.push_back('\0');
    key += positionKey(c.tracks[i].disc, c.tracks[i].trackNo, k.trackTitles[i]);
  }
  return key;
}

// One candidate of a tracklist bucket: its first track's duration and its
// rank in identifier order.
struct nameEntry {
  int64_t firstDurationMs = 0;
  std::size_t rank = 0;
};

// The album candidate that makes the best primary of its set: most tracks,
// then most file records, then the smallest identifier.
bool betterAlbumPrimary(const albumVersionCandidate& x, const albumVersionCandidate& y) {
  if (x.tracks.size() != y.tracks.size()) return x.tracks.size() > y.tracks.size();
  if (x.fileRows.size() != y.fileRows.size()) return x.fileRows.size() > y.fileRows.size();
  return x.id < y.id;
}

// Union-find over member keys.
class refPartition {
 public:
  // Linking everything to the first member is enough to connect the group. The group must not be
  // empty. Joining {a,b} and then {b,c} leaves a, b and c in one set.
  void join(const std::vector<VersionMemberRef>& group) {
    const std::size_t first = indexOf(group.front());
    for (std::size_t i = 1; i < group.size(); ++i) unite(first, indexOf(group[i]));
  }

  std::vector<std::vector<VersionMemberRef>> groups() {
    std::unordered_map<std::size_t, std::vector<VersionMemberRef>> byRoot;
    // Members are collected in the order they were first seen. The map's own order does not reach
    // the caller, because the groups are sorted before they are returned.
    for (std::size_t i = 0; i < refs_.size(); ++i) byRoot[root(i)].push_back(refs_[i]);
    std::vector<std::vector<VersionMemberRef>> out;
    out.reserve(byRoot.size());
    for (auto& [top, refs] : byRoot) out.push_back(uniqueVersionRefs(refs));
    sortByFirstMemberKey(out);
    return out;
  }

 private:
  std::size_t indexOf(const VersionMemberRef& ref) {
    // The size before the insert is the position the new reference will take. If the key is known
    // already, the map keeps its old position and nothing is appended.
    auto [it, added] = index_.try_emplace(refKey(ref), refs_.size());
    if (added) {
      refs_.push_back(ref);
      // A new member starts as its own root. refs_ and parent_ grow together, so one position is
      // valid in both.
      parent_.push_back(it->second);
    }
    return it->second;
  }
  std::size_t root(std::size_t i) {
    while (parent_[i] != i) {
      // Shortens the path while walking it by pointing each visited node at its grandparent. With
      // 3 -> 2 -> 1 -> 0, a lookup of 3 links 3 to 1 and then steps to 1, which finds 0.
      parent_[i] = parent_[parent_[i]];
      i = parent_[i];
    }
    return i;
  }
  void unite(std::size_t a, std::size_t b) {
    a = root(a);
    b = root(b);
    // The smaller position becomes the root, so a parent is never larger than its child and the
    // links cannot form a loop. Both arguments must be roots by now, or part of a set would be cut
    // off.
    if (a != b) parent_[std::max(a, b)] = std::min(a, b);
  }

  // Member key to position in refs_ and parent_.
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<VersionMemberRef> refs_;
  std::vector<std::size_t> parent_;
};

}  // namespace

// The codec is tried first and the extension decides only when the codec is not recognised. A
// container such as m4a is not in the extension list, so ALAC inside it is found by its codec
// alone.
bool losslessAudioVersion(std::string_view extension, std::string_view codec) {
  static constexpr std::string_view kCodecs[] = {"ape", "tak", "tta", "alac", "flac", "wavpack"};
  static constexpr std::string_view kExtensions[] = {"wv",  "aif", "aiff", "ape",  "dff",  "dsf",
                                                     "tak", "tta", "wav",  "wave", "alac", "flac"};
  const std::string trimmedCodec = base::AsciiLower(base::TrimSpace(codec));
  if (std::find(std::begin(kCodecs), std::end(kCodecs), trimmedCodec) != std::end(kCodecs)) {
    return true;
  }
  const std::string lowerCodec = base::AsciiLower(codec);
  // These are families with many members, such as pcm_s16le and pcm_s24le, so a prefix stands for
  // them.
  if (lowerCodec.starts_with("pcm_") || lowerCodec.starts_with("dsd")) return true;
  const std::string ext = base::AsciiLower(base::TrimSpace(extension));
  // The list has no leading dots, so the extension must be passed without one: "flac" is found,
  // ".flac" is not.
  return std::find(std::begin(kExtensions), std::end(kExtensions), ext) != std::end(kExtensions);
}

// The first difference decides, so a lossless stereo file beats a lossy one with six channels.
// Higher values win down to the size; path and file identifier only break ties, where the smaller
// wins. Entity identifiers are not compared, so two records that differ only there are equal to
// this order.
bool betterVersionFile(const musicVersionFile& x, const musicVersionFile& y) {
  if (x.lossless != y.lossless) return x.lossless;
  if (x.channels != y.channels) return x.channels > y.channels;
  if (x.sampleRate != y.sampleRate) return x.sampleRate > y.sampleRate;
  if (x.bitDepth != y.bitDepth) return x.bitDepth > y.bitDepth;
  if (x.bitrate != y.bitrate) return x.bitrate > y.bitrate;
  if (x.size != y.size) return x.size > y.size;
  if (x.path != y.path) return x.path < y.path;
  return x.fileId < y.fileId;
}

std::vector<albumVersionCandidate> buildAlbumVersionCandidates(
    const std::vector<musicVersionFile>& files) {
  // Ordered by album identifier, input order kept within each album.
  // The album identifier is trimmed here once: every later step compares,
  // keys and writes the candidate's id, and a blank one is no album.
  std::map<std::string, std::vector<const musicVersionFile*>> albums;
  // From here on pointers to the elements of files are kept, also in the returned candidates, so
  // the caller's vector must stay alive and unchanged while those are in use.
  for (const auto& f : files) {
    const std::string_view albumId = base::TrimSpace(f.albumId);
    // A file skipped here can still be grouped by recordingVersionGroups, which has conditions of
    // its own and does not look at the album identifier.
    if (albumId.empty() || f.albumTitle.empty() || f.albumArtist.empty() || f.trackTitle.empty() ||
        f.durationMs <= 0) {
      continue;
    }
    albums[std::string(albumId)].push_back(&f);
  }

  std::vector<albumVersionCandidate> out;
  for (auto& [albumId, rows] : albums) {
    struct position {
      std::string titleKey;
      std::vector<const musicVersionFile*> files;
    };
    std::unordered_map<std::string, position> positions;
    for (const auto* f : rows) {
      std::string titleKey = textnorm::LookupKey(f->trackTitle);
      // Files with the same disc, number and title key are copies of one track and share a
      // position.
      auto& p = positions[positionKey(f->disc, f->trackNo, titleKey)];
      // The first file names the position; later ones have the same title key by construction. The
      // key may be moved now because positionKey has already used it.
      if (p.files.empty()) p.titleKey = std::move(titleKey);
      p.files.push_back(f);
    }

    struct sortedTrack {
      std::string titleKey;
      albumVersionTrack track;
    };
    std::vector<sortedTrack> tracks;
    tracks.reserve(positions.size());
    bool consistent = true;
    for (auto& [key, p] : positions) {
      // Sorting by path makes the reference file the same whatever the input order was, and with
      // it the title and duration the track takes.
      std::sort(p.files.begin(), p.files.end(), byPath);
      const musicVersionFile& ref = *p.files.front();
      for (const auto* f : p.files) {
        // Each file is measured against the reference only. With a reference of 180000 ms, 181000
        // passes and 181001 does not; 179000 and 181000 both pass although they lie 2000 apart.
        if (durationGap(f->durationMs, ref.durationMs) > kVersionDurationToleranceMs) {
          consistent = false;
        }
      }
      // One position with clashing durations rejects the whole album as a candidate, not just that
      // track.
      if (!consistent) break;
      // Moving the file list out is fine while ref is in use: ref refers to the record itself, not
      // to an element of the list.
      tracks.push_back(sortedTrack{.titleKey = std::move(p.titleKey),
                                   .track = albumVersionTrack{.title = ref.trackTitle,
                                                              .disc = ref.disc,
                                                              .trackNo = ref.trackNo,
                                                              .durationMs = ref.durationMs,
                                                              .files = std::move(p.files)}});
    }
    if (!consistent || tracks.empty()) continue;
    // The positions come out of a hash map in no fixed order. Matching compares tracks by index,
    // so this order has to be the same for all candidates.
    std::sort(tracks.begin(), tracks.end(), [](const sortedTrack& a, const sortedTrack& b) {
      if (a.track.disc != b.track.disc) return a.track.disc < b.track.disc;
      if (a.track.trackNo != b.track.trackNo) return a.track.trackNo < b.track.trackNo;
      return a.titleKey < b.titleKey;
    });

    // The album's own fields come from its first file in input order, not from the first by path.
    const musicVersionFile& first = *rows.front();
    albumVersionCandidate c{.id = albumId,
                            .groupId = first.albumGroupId,
                            .artist = first.albumArtist,
                            .title = first.albumTitle,
                            .fileRows = rows};
    c.tracks.reserve(tracks.size());
    for (auto& t : tracks) c.tracks.push_back(std::move(t.track));
    out.push_back(std::move(c));
  }
  return out;
}

bool albumVersionsMatch(const albumVersionCandidate& a, const albumVersionCandidate& b) {
  // For a single pair. matchAlbumVersionCandidates calls the keyed form directly, so that it does
  // not normalise the names again for each comparison.
  return keyedAlbumVersionsMatch(a, keysOf(a), b, keysOf(b));
}

std::vector<std::vector<std::size_t>> matchAlbumVersionCandidates(
    const std::vector<albumVersionCandidate>& candidates,
    const std::set<std::string>& keptOutAlbums) {
  const std::size_t n = candidates.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // order turns a rank into an index into candidates. Working through ranks makes the result
  // depend on the identifiers; equal identifiers, if there are such, keep their input order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return candidates[a].id < candidates[b].id;
  });
  std::set<std::string, std::less<>> keptOut;
  // Candidate identifiers were trimmed when they were built, so these must be trimmed too or a
  // padded one would not be found.
  for (const auto& id : keptOutAlbums) keptOut.emplace(base::TrimSpace(id));

  // A match needs an equal release group, or equal artist, title and
  // tracklist with every duration within the tolerance; so only candidates
  // of one release group, or of one tracklist whose first durations lie
  // within the tolerance, are ever compared.
  std::vector<candidateKeys> keys(n);
  // Keyed by the case-folded release group, because the match itself compares groups without
  // regard to case; groups that differ only in case have to land in one bucket.
  std::unordered_map<std::u32string, std::vector<std::size_t>> byGroup;
  std::unordered_map<std::string, std::vector<nameEntry>> byTracklist;
  std::vector<std::string> tracklistOf(n);
  std::vector<bool> taking(n, false);
  for (std::size_t rank = 0; rank < n; ++rank) {
    const std::size_t i = order[rank];
    // A kept-out album enters no bucket and stays out of taking, so it can neither start a group
    // nor join one.
    if (keptOut.contains(candidates[i].id)) continue;
    taking[i] = true;
    keys[i] = keysOf(candidates[i]);
    const std::string_view group = base::TrimSpace(candidates[i].groupId);
    if (!group.empty()) byGroup[base::FoldKey(group)].push_back(rank);
    // Without these a match by name would fail anyway. tracklistOf then stays empty, which later
    // marks the candidate as one to be compared by release group only.
    if (!keys[i].artist.empty() && !keys[i].title.empty() && !candidates[i].tracks.empty()) {
      tracklistOf[i] = tracklistKey(candidates[i], keys[i]);
      byTracklist[tracklistOf[i]].push_back(
          nameEntry{.firstDurationMs = candidates[i].tracks.front().durationMs, .rank = rank});
    }
  }
  for (auto& [key, bucket] : byTracklist) {
    // Ordered by first duration so that the loop below can find the start of its window by binary
    // search.
    std::sort(bucket.begin(), bucket.end(), [](const nameEntry& x, const nameEntry& y) {
      if (x.firstDurationMs != y.firstDurationMs) return x.firstDurationMs < y.firstDurationMs;
      return x.rank < y.rank;
    });
  }

  std::vector<bool> placed(n, false);
  std::vector<std::vector<std::size_t>> out;
  std::vector<std::size_t> later;  // ranks of possible matches after a
  // The lowest rank not yet placed starts a group, and the others are compared with it alone, not
  // with each other. For three otherwise equal albums whose first tracks last 200000, 201000 and
  // 202000 ms, in that order of identifier, the first takes the second; the third is too far from
  // the first and ends up in no group.
  for (std::size_t rank = 0; rank < n; ++rank) {
    const std::size_t a = order[rank];
    if (!taking[a] || placed[a]) continue;
    placed[a] = true;
    later.clear();
    const std::string_view group = base::TrimSpace(candidates[a].groupId);
    if (!group.empty()) {
      if (auto it = byGroup.find(base::FoldKey(group)); it != byGroup.end()) {
        for (std::size_t r : it->second) {
          if (r > rank && !placed[order[r]]) later.push_back(r);
        }
        // Every later member of the group matches a and is taken now; the
        // earlier ones are placed already.
        it->second.clear();
      }
    }
    if (!tracklistOf[a].empty()) {
      const auto& bucket = byTracklist.at(tracklistOf[a]);
      const int64_t first = candidates[a].tracks.front().durationMs;
      // With a first duration of 200000 ms the window runs from 199000 to 201000, both included.
      // Albums outside it could not match on their first track.
      auto it =
          std::lower_bound(bucket.begin(), bucket.end(), first - kVersionDurationToleranceMs,
                           [](const nameEntry& e, int64_t d) { return e.firstDurationMs < d; });
      for (; it != bucket.end() && it->firstDurationMs - first <= kVersionDurationToleranceMs;
           ++it) {
        // A larger rank leaves out the candidate itself and those already handled before it.
        if (it->rank > rank && !placed[order[it->rank]]) later.push_back(it->rank);
      }
    }
    // The same candidate can come from both buckets. Sorting puts repeats side by side for removal
    // and also fixes the order in which members are added.
    std::sort(later.begin(), later.end());
    later.erase(std::unique(later.begin(), later.end()), later.end());

    std::vector<std::size_t> members{a};
    for (std::size_t r : later) {
      const std::size_t b = order[r];
      // The buckets only narrow the choice: the window looked at the first track, so the remaining
      // durations are still to be checked.
      if (!keyedAlbumVersionsMatch(candidates[a], keys[a], candidates[b], keys[b])) continue;
      placed[b] = true;
      members.push_back(b);
    }
    // Each group starts with its smallest identifier. A candidate that found no partner is placed
    // all the same, but gives no group.
    if (members.size() >= 2) out.push_back(std::move(members));
  }
  return out;
}

std::vector<std::vector<VersionMemberRef>> recordingDurationGroups(
    std::vector<const musicVersionFile*> pool) {
  // The window below relies on ascending durations; the path order makes equal durations come out
  // the same way on each run.
  std::sort(pool.begin(), pool.end(), [](const musicVersionFile* a, const musicVersionFile* b) {
    if (a->durationMs != b->durationMs) return a->durationMs < b->durationMs;
    return byPath(a, b);
  });
  std::vector<std::vector<VersionMemberRef>> out;
  std::size_t i = 0;
  while (i < pool.size()) {
    // The window is measured from its shortest file, not from neighbour to neighbour, so a chain
    // of small steps cannot stretch it. Of 180000, 180900 and 181800 ms, the first two form a
    // group and the third starts a new window.
    const int64_t anchor = pool[i]->durationMs;
    std::size_t end = i + 1;
    while (end < pool.size() && pool[end]->durationMs - anchor <= kVersionDurationToleranceMs) {
      ++end;
    }
    if (end - i >= 2) {
      std::vector<const musicVersionFile*> window(pool.begin() + static_cast<std::ptrdiff_t>(i),
                                                  pool.begin() + static_cast<std::ptrdiff_t>(end));
      // Files in a window may share a reference, so a group can come out with fewer than two
      // members; mergeOverlappingVersionGroups drops such groups.
      out.push_back(refsOf(window));
    }
    // The next window starts at the first file left out, so no file is placed in two windows.
    i = end;
  }
  return out;
}

std::vector<std::vector<VersionMemberRef>> albumTrackVersionGroups(
    const std::vector<albumVersionCandidate>& candidates,
    const std::vector<std::vector<std::size_t>>& albumGroups) {
  std::vector<std::vector<VersionMemberRef>> out;
  for (const auto& group : albumGroups) {
    // New for each album group, so that equal positions of unrelated albums are never pooled.
    std::unordered_map<std::string, std::vector<const musicVersionFile*>> pools;
    for (std::size_t i : group) {
      for (const auto& t : candidates[i].tracks) {
        // Albums joined by their release group may have different tracklists. Only tracks with the
        // same disc, number and title key are pooled, and a bonus track found in one edition stays
        // in a pool of its own.
        auto& pool = pools[positionKey(t.disc, t.trackNo, textnorm::LookupKey(t.title))];
        pool.insert(pool.end(), t.files.begin(), t.files.end());
      }
    }
    for (auto& [key, pool] : pools) {
      for (auto& g : recordingDurationGroups(std::move(pool))) out.push_back(std::move(g));
    }
  }
  return out;
}

std::vector<std::vector<VersionMemberRef>> recordingVersionGroups(
    const std::vector<musicVersionFile>& files) {
  std::unordered_map<std::string, std::vector<const musicVersionFile*>> pools;
  for (const auto& f : files) {
    if (f.durationMs <= 0) continue;
    // Trimmed and lowered, so that the same identifier written in another case reaches the same
    // pool.
    const std::string recording = base::ToLowerSimple(base::TrimSpace(f.recordingId));
    if (recording.empty()) continue;
    // The album title must be usable but is not part of the key, so files from different albums
    // can still share a pool.
    if (textnorm::LookupKey(f.albumTitle).empty()) continue;
    const std::string artist = textnorm::LookupKey(f.albumArtist);
    const std::string title = textnorm::LookupKey(f.trackTitle);
    if (artist.empty() || title.empty()) continue;
    // Artist and title are in the key besides the recording, so files that share an identifier but
    // are named differently stay apart.
    pools[recording + '\0' + artist + '\0' + title].push_back(&f);
  }
  std::vector<std::vector<VersionMemberRef>> out;
  for (auto& [key, pool] : pools) {
    for (auto& g : recordingDurationGroups(std::move(pool))) out.push_back(std::move(g));
  }
  return out;
}

std::vector<std::vector<VersionMemberRef>> mergeOverlappingVersionGroups(
    const std::vector<std::vector<VersionMemberRef>>& groups) {
  refPartition partition;
  for (const auto& g : groups) {
    // Repeats go first: a group that names one member twice links nothing and must not count as
    // two.
    const std::vector<VersionMemberRef> refs = uniqueVersionRefs(g);
    if (refs.size() >= 2) partition.join(refs);
  }
  // Groups that share a member come out as one: {a,b} and {b,c} give {a,b,c}, even if a and c
  // never met in a group.
  return partition.groups();
}

std::vector<autoVersionSet> autoMusicVersionSets(const std::vector<musicVersionFile>& files,
                                                 const std::set<std::string>& keptOutAlbums) {
  const std::vector<albumVersionCandidate> candidates = buildAlbumVersionCandidates(files);
  const std::vector<std::vector<std::size_t>> albumGroups =
      matchAlbumVersionCandidates(candidates, keptOutAlbums);

  std::vector<autoVersionSet> albumSets;
  for (const auto& group : albumGroups) {
    std::vector<VersionMemberRef> members;
    // Starts at the group's first candidate and is replaced only by a better one.
    const albumVersionCandidate* best = &candidates[group.front()];
    for (std::size_t i : group) {
      // An album member has no file, so only the entity identifier is set.
      members.push_back(VersionMemberRef{.entityId = candidates[i].id});
      if (betterAlbumPrimary(candidates[i], *best)) best = &candidates[i];
    }
    members = uniqueVersionRefs(members);
    // A set has two members at least; the candidate ids are distinct and
    // not blank, so every group gives one.
    if (members.size() < 2) continue;
    albumSets.push_back(autoVersionSet{.mediaType = "album",
                                       .members = std::move(members),
                                       .primary = VersionMemberRef{.entityId = best->id}});
  }

  std::vector<std::vector<VersionMemberRef>> trackGroups;
  // Goes through all candidates, kept-out albums included: being kept out stops an album from
  // matching other albums, not its own files from being grouped as copies of a track.
  for (const auto& c : candidates) {
    for (const auto& t : c.tracks) {
      std::vector<VersionMemberRef> refs = refsOf(t.files);
      if (refs.size() >= 2) trackGroups.push_back(std::move(refs));
    }
  }
  // The three sources may name the same file more than once. They are only collected here;
  // mergeOverlappingVersionGroups joins whatever overlaps.
  for (auto& g : albumTrackVersionGroups(candidates, albumGroups)) {
    trackGroups.push_back(std::move(g));
  }
  for (auto& g : recordingVersionGroups(files)) trackGroups.push_back(std::move(g));

  // The record behind each reference: the first in input order.
  std::unordered_map<std::string, const musicVersionFile*> recordOf;
  // try_emplace leaves an existing entry alone, which is what makes the first record win.
  for (const auto& f : files) recordOf.try_emplace(versionMemberKey(f.entityId, f.fileId), &f);

  std::vector<autoVersionSet> trackSets;
  for (auto& members : mergeOverlappingVersionGroups(trackGroups)) {
    if (members.size() < 2) continue;
    // Every reference comes from a record, so each has one.
    const VersionMemberRef* primary = &members.front();
    const musicVersionFile* best = recordOf.at(refKey(*primary));
    for (const auto& m : members) {
      const musicVersionFile* record = recordOf.at(refKey(m));
      // Only a strictly better record takes over, so among equals the earlier member stays
      // primary.
      if (betterVersionFile(*record, *best)) {
        primary = &m;
        best = record;
      }
    }
    // Copied out first, because primary points into members, which the set takes over in the next
    // statement.
    VersionMemberRef chosen = *primary;
    trackSets.push_back(autoVersionSet{
        .mediaType = "track", .members = std::move(members), .primary = std::move(chosen)});
  }

  auto byFirstMember = [](const autoVersionSet& a, const autoVersionSet& b) {
    return refKey(a.members.front()) < refKey(b.members.front());
  };
  // Albums and tracks are sorted separately and then joined, so all album sets come before the
  // track sets. Sets are never empty here, so the first member can be read.
  std::sort(albumSets.begin(), albumSets.end(), byFirstMember);
  std::sort(trackSets.begin(), trackSets.end(), byFirstMember);
  std::vector<autoVersionSet> out = std::move(albumSets);
  out.insert(out.end(), std::make_move_iterator(trackSets.begin()),
             std::make_move_iterator(trackSets.end()));
  return out;
}

}  // namespace orvane::graph
