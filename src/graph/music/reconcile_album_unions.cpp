// The identity and folder unions over an album union-find, its guard, the
// merge count and the album strength. Rows are reached by position and
// albums by member number; texts are compared only where byte order is
// what decides.
#include "graph/music/reconcile_album_unions.h"
#include "graph/music/reconcile_sets.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/path.h"
#include "base/text.h"
#include "graph/music/reconcile_keys.h"
#include "musicmeta/musicmeta.h"
#include "textnorm/textnorm.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;
using Index = StringUnionFind::Index;

namespace {
namespace au_detail {

// The embedded-tag claims in force, counted per entity.
constexpr std::string_view kEmbeddedClaimCountsSQL =
    "SELECT entity_id, COUNT(*) FROM identity_claims "
    "WHERE source='embedded_tag' AND status IN ('canonical','active','accepted') "
    "GROUP BY entity_id";

// The evidence keeps at most this many values of a kind: enough to tell a
// compatible component (at most one) from an incompatible one.
constexpr std::size_t kEvidenceCap = 2;

// Adds value to the sorted, distinct, capped set.
void addCapped(std::vector<std::string>& set, std::string_view value) {
  // Surrounding space is dropped first and blank text adds nothing, so a row without a value never
  // counts as disagreement.
  value = base::TrimSpace(value);
  if (value.empty()) return;
  auto it = std::lower_bound(set.begin(), set.end(), value);
  if (it != set.end() && *it == value) return;
  // The set keeps the smallest values in byte order. A full set turns away a value that would land
  // at the end; a smaller one goes in and pushes out the largest, so {b, d} plus a becomes {a, b}.
  if (set.size() >= kEvidenceCap && it == set.end()) return;
  set.insert(it, std::string(value));
  if (set.size() > kEvidenceCap) set.pop_back();
}

template <typename Values>
void addAll(std::vector<std::string>& set, const Values& values) {
  for (std::string_view value : values) addCapped(set, value);
}

// Two components with one differing value each merge to two values, which compatible() then
// rejects. The cap loses nothing that matters, because a side that already held two still leaves
// two after the merge.
void mergeInto(MusicAlbumComponentEvidence& into, const MusicAlbumComponentEvidence& from) {
  addAll(into.releaseIds, from.releaseIds);
  addAll(into.releaseGroupIds, from.releaseGroupIds);
  addAll(into.albumArtists, from.albumArtists);
}

// The identity key of album-artist texts, remembering the last one: rows
// of one album come together and mostly share their tag.
class AlbumArtistKeys {
 public:
  // The returned reference points at the cached key, so it holds its value only until a call with
  // a different text.
  const std::string& keyOf(std::string_view albumArtist) {
    // Without primed_, an empty first text would equal the initial text_ and return a key that was
    // never computed.
    if (!primed_ || albumArtist != text_) {
      text_.assign(albumArtist);
      key_ = musicmeta::IdentityKey(albumArtist);
      primed_ = true;
    }
    return key_;
  }

 private:
  bool primed_ = false;
  std::string text_;
  std::string key_;
};

using Interner = MusicTextNumbering<uint32_t>;

// The folder of a file: its parent directory, lexically cleaned.
std::string_view rawParent(std::string_view path) {
  // The slash stays in the result, so "/x.flac" gives "/" and remains distinct from a bare
  // "x.flac", which gives an empty parent.
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

// One row taking part in the folder union, by folder and title rank.
struct FolderEntry {
  // folder and title first hold the numbers given by the interners and are overwritten with
  // byte-order ranks before the entries are sorted.
  uint32_t folder = 0;
  uint32_t title = 0;
  uint32_t row = 0;
  Index album = StringUnionFind::kNone;
};

// The rows with an album and a title key, numbered by folder and title in
// byte order and sorted by folder, title and row.
std::vector<FolderEntry> folderEntries(const std::vector<MusicReconcileTrack>& rows,
                                       StringUnionFind& albums) {
  std::vector<FolderEntry> entries;
  Interner folders;
  Interner titles;
  bool primed = false;
  std::string_view lastParent;
  std::string_view lastAlbum;
  uint32_t lastFolder = 0;
  uint32_t lastTitle = 0;
  bool lastTitleEmpty = true;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const MusicReconcileTrack& row = rows[i];
    if (row.albumId.empty()) continue;
    // The title key is computed again only when the album text changes from the previous row that
    // has an album. The cached views point into rows, which stays unchanged during the loop.
    if (!primed || row.album != lastAlbum) {
      std::string key = textnorm::LookupKey(row.album);
      lastTitleEmpty = key.empty();
      if (!lastTitleEmpty) lastTitle = titles.add(std::move(key));
      lastAlbum = row.album;
    }
    const std::string_view parent = rawParent(row.path);
    // The comparison uses the raw parent, so a run of files from one directory is cleaned and
    // numbered once.
    if (!primed || parent != lastParent) {
      lastFolder = folders.add(base::CleanSlashPath(parent));
      lastParent = parent;
    }
    // Both caches above test this flag, so it may be set only after each has been filled by the
    // first row.
    primed = true;
    // A row whose title yields no key is left out, since unrelated untitled albums in one folder
    // would otherwise form a single group.
    if (lastTitleEmpty) continue;
    entries.push_back({lastFolder, lastTitle, static_cast<uint32_t>(i), albums.add(row.albumId)});
  }
  // Ranks are taken once every text has been added, as a later text could shift the rank of an
  // earlier one.
  const std::vector<uint32_t> folderRank = folders.ranks();
  const std::vector<uint32_t> titleRank = titles.ranks();
  for (auto& e : entries) {
    e.folder = folderRank[e.folder];
    e.title = titleRank[e.title];
  }
  // The row number makes the order total, so the result does not depend on how std::sort treats
  // ties.
  std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) {
    return std::tie(a.folder, a.title, a.row) < std::tie(b.folder, b.title, b.row);
  });
  return entries;
}

// Scratch space of the folder union, reused from group to group.
struct GroupScratch {
  std::vector<std::pair<Index, std::string_view>> albumTracks;
  std::vector<std::string_view> tracks;
  std::vector<std::pair<int64_t, int64_t>> slots;
  std::vector<Index> albums;
};

// Decides one title group of a folder holding titleGroups titles, joins it
// through the guard when it qualifies and adds its albums to compilations
// when it looks like a split compilation.
void foldGroup(const std::vector<MusicReconcileTrack>& rows, const FolderEntry* begin,
               const FolderEntry* end, std::size_t titleGroups, StringUnionFind& uf,
               MusicAlbumUnionGuard& guard, GroupScratch& s,
               std::vector<std::string>& compilations) {
  // A folder with more than three distinct titles is treated as a mixed folder, and none of its
  // groups is joined.
  if (titleGroups > 3) return;
  s.albumTracks.clear();
  s.tracks.clear();
  s.slots.clear();
  s.albums.clear();
  for (const FolderEntry* e = begin; e != end; ++e) {
    const MusicReconcileTrack& row = rows[e->row];
    s.albumTracks.emplace_back(e->album, row.trackId);
    s.tracks.push_back(row.trackId);
    // A row without a positive track number gives no slot but still counts as a track, so missing
    // numbers lower the coverage tested below.
    if (row.trackNo > 0) s.slots.emplace_back(row.disc, row.trackNo);
    s.albums.push_back(e->album);
  }
  // These are member numbers and not component roots, so albums joined earlier still count
  // separately in the size tests.
  sortUnique(s.albums);
  if (s.albums.size() < 2) return;
  sortUnique(s.tracks);
  sortUnique(s.slots);
  // Distinct disc and track positions must reach 60 percent of the distinct tracks, in whole
  // numbers. With 10 tracks, 6 slots pass (600 against 600) and 5 do not (500 against 600). Many
  // tracks sharing one position suggest different records rather than pieces of one.
  if (s.slots.size() * 100 < s.tracks.size() * 60) return;
  // Sorting by album and dropping repeats makes the length of each album's run its number of
  // distinct tracks.
  sortUnique(s.albumTracks);
  std::size_t largest = 0;
  for (std::size_t i = 0; i < s.albumTracks.size();) {
    std::size_t j = i;
    while (j < s.albumTracks.size() && s.albumTracks[j].first == s.albumTracks[i].first) ++j;
    largest = std::max(largest, j - i);
    i = j;
  }
  // When each album has just one track, the group goes on only if its title is the folder's sole
  // title and at least three albums share it. Three single-track albums under one title pass; two
  // such albums, or three beside a second title, do not.
  if (largest < 2 && !(titleGroups == 1 && s.albums.size() > 2)) return;
  // The guard also answers true when the albums already form one component, so such a group can
  // still be reported below.
  if (!guard.uniteMembers(s.albums)) return;
  if (s.albums.size() <= 2) return;
  AlbumArtistKeys keys;
  // A single row with a usable album artist keeps the group out of compilations. The union made
  // above stands either way.
  for (const FolderEntry* e = begin; e != end; ++e) {
    if (!keys.keyOf(rows[e->row].albumArtist).empty()) return;
  }
  for (Index album : s.albums) compilations.emplace_back(uf.text(album));
}

}  // namespace au_detail
}  // namespace

// Joins the albums whose only identifier of the given kind is the same. With A and B claiming r1
// and C claiming r1 and r2, A and B are joined while C is passed over as ambiguous. No evidence
// guard is consulted here.
void unionMusicAlbumsByIdentity(const std::vector<MusicReconcileTrack>& rows,
                                MusicAlbumIdentity kind, StringUnionFind& albums) {
  const bool release = kind == MusicAlbumIdentity::kRelease;
  // (album, identifier) for every row's claims; consecutive rows of one
  // album normally carry the same claims and are taken once.
  std::vector<std::pair<Index, std::string_view>> claims;
  const MusicReconcileTrack* last = nullptr;
  for (const auto& row : rows) {
    if (row.albumId.empty()) continue;
    // The album is added before its claims are looked at, so one without identifiers still becomes
    // a member of the union-find.
    const Index album = albums.add(row.albumId);
    const std::string_view single = release ? row.releaseId : row.releaseGroupId;
    const MusicReconcileTrack::Ids list = release ? row.releaseIds : row.releaseGroupIds;
    // This only saves work: a repeat that is not adjacent gets through and is removed by
    // sortUnique below.
    if (last != nullptr && last->albumId == row.albumId &&
        single == (release ? last->releaseId : last->releaseGroupId) &&
        std::ranges::equal(list, release ? last->releaseIds : last->releaseGroupIds)) {
      continue;
    }
    last = &row;
    auto keep = [&](std::string_view id) {
      id = base::TrimSpace(id);
      if (!id.empty()) claims.emplace_back(album, id);
    };
    keep(single);
    for (const auto& id : list) keep(id);
  }
  sortUnique(claims);
  // The albums with exactly one distinct identifier, by identifier.
  std::vector<std::pair<std::string_view, std::string_view>> kept;  // (identifier, album id)
  for (std::size_t i = 0; i < claims.size();) {
    std::size_t j = i + 1;
    while (j < claims.size() && claims[j].first == claims[i].first) ++j;
    // A run of one means a single distinct identifier. The album's text is stored instead of its
    // number so that the next sort does not depend on the order in which members were added.
    if (j == i + 1) kept.emplace_back(claims[i].second, albums.text(claims[i].first));
    i = j;
  }
  std::sort(kept.begin(), kept.end());
  for (std::size_t i = 0; i < kept.size();) {
    std::size_t j = i + 1;
    // The first entry of a run is the album with the smallest id in byte order, and the rest of
    // the run is joined to it.
    const Index first = albums.indexOf(kept[i].second);
    for (; j < kept.size() && kept[j].first == kept[i].first; ++j) {
      albums.uniteIndices(first, albums.indexOf(kept[j].second));
    }
    i = j;
  }
}

// An empty set means nothing is known and conflicts with nothing; two different values in any one
// kind are enough to refuse.
bool MusicAlbumComponentEvidence::compatible() const {
  return releaseIds.size() <= 1 && releaseGroupIds.size() <= 1 && albumArtists.size() <= 1;
}

// The guard keeps a reference to the union-find, which must outlive it. Unions made past the guard
// after this point would leave its evidence out of step with the components.
MusicAlbumUnionGuard::MusicAlbumUnionGuard(StringUnionFind& albums,
                                           const std::vector<MusicReconcileTrack>& rows)
    : albums_(albums) {
  evidence_.resize(albums_.size());
  au_detail::AlbumArtistKeys keys;
  for (const auto& row : rows) {
    if (row.albumId.empty()) continue;
    // Evidence is filed under the component's root, so albums joined before the guard was built
    // pool their values from the start.
    MusicAlbumComponentEvidence& ev = slot(albums_.findIndex(albums_.add(row.albumId)));
    au_detail::addCapped(ev.releaseIds, row.releaseId);
    au_detail::addAll(ev.releaseIds, row.releaseIds);
    au_detail::addCapped(ev.releaseGroupIds, row.releaseGroupId);
    au_detail::addAll(ev.releaseGroupIds, row.releaseGroupIds);
    au_detail::addCapped(ev.albumArtists, keys.keyOf(row.albumArtist));
  }
}

// Members added since the last call get empty evidence here. Growing the vector invalidates
// references returned earlier, so none may be held across another call.
MusicAlbumComponentEvidence& MusicAlbumUnionGuard::slot(Index member) {
  if (evidence_.size() < albums_.size()) evidence_.resize(albums_.size());
  return evidence_[static_cast<std::size_t>(member)];
}

// Empty ids are skipped and unknown ones are added, so new members remain in the union-find even
// when the union is refused.
bool MusicAlbumUnionGuard::unite(const std::vector<std::string_view>& albumIds) {
  std::vector<Index> members;
  members.reserve(albumIds.size());
  for (std::string_view id : albumIds) {
    if (!id.empty()) members.push_back(albums_.add(id));
  }
  return uniteMembers(std::move(members));
}

// Joins all the components or none: the merged evidence is checked before anything changes. The
// vector is taken by value because foldGroup still needs its own member list afterwards.
bool MusicAlbumUnionGuard::uniteMembers(std::vector<Index> members) {
  for (Index& m : members) m = albums_.findIndex(m);
  // Ordering the roots by text makes the sequence of unions independent of member numbering, and
  // brings equal roots together for the removal of repeats.
  std::sort(members.begin(), members.end(),
            [&](Index a, Index b) { return albums_.text(a) < albums_.text(b); });
  members.erase(std::unique(members.begin(), members.end()), members.end());
  if (members.size() < 2) return true;
  MusicAlbumComponentEvidence merged;
  for (Index root : members) au_detail::mergeInto(merged, slot(root));
  if (!merged.compatible()) return false;
  for (std::size_t i = 1; i < members.size(); ++i) albums_.uniteIndices(members[0], members[i]);
  // Old slots are cleared before the merged evidence is stored, because the new root may be one of
  // them. The root is looked up again since the unions decide which member it is.
  for (Index root : members) slot(root) = MusicAlbumComponentEvidence();
  slot(albums_.findIndex(members[0])) = std::move(merged);
  return true;
}

// Returns a copy, and looks the album up without adding it, so asking about an unknown id leaves
// the union-find unchanged.
MusicAlbumComponentEvidence MusicAlbumUnionGuard::evidenceOf(std::string_view albumId) {
  const Index member = albums_.indexOf(albumId);
  if (member == StringUnionFind::kNone) return {};
  return slot(albums_.findIndex(member));
}

std::vector<std::string> unionMusicAlbumsByFolder(const std::vector<MusicReconcileTrack>& rows,
                                                  StringUnionFind& albums) {
  const std::vector<au_detail::FolderEntry> entries = au_detail::folderEntries(rows, albums);
  // Built once for all folders, so evidence gathered by a union in one folder can block a
  // conflicting union in a later one.
  MusicAlbumUnionGuard guard(albums, rows);
  au_detail::GroupScratch scratch;
  std::vector<std::string> compilations;
  const au_detail::FolderEntry* const data = entries.data();
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t j = i;
    std::size_t titleGroups = 0;
    for (; j < entries.size() && entries[j].folder == entries[i].folder; ++j) {
      // Titles are counted over the whole folder before any group is judged, since foldGroup needs
      // the total. Equal titles are adjacent after the sort, so ranks 4, 4, 7 count as two.
      if (j == i || entries[j].title != entries[j - 1].title) ++titleGroups;
    }
    for (std::size_t k = i; k < j;) {
      std::size_t l = k;
      while (l < j && entries[l].title == entries[k].title) ++l;
      au_detail::foldGroup(rows, data + k, data + l, titleGroups, albums, guard, scratch,
                           compilations);
      k = l;
    }
    i = j;
  }
  // An album spread over several folders can be reported more than once, hence the removal of
  // repeats.
  sortUnique(compilations);
  return compilations;
}

int64_t musicAlbumUnionCount(StringUnionFind& albums) { return albums.mergeCount(); }

// The result is sorted by album id with one entry per album, which both the lookup below and
// orderMusicAlbumsByStrength rely on. If the query fails, the error is returned and no strengths
// are.
base::Result<std::vector<MusicAlbumStrength>> musicAlbumRanksTx(
    const base::Context& ctx, sql::Executor& tx, const std::vector<MusicReconcileTrack>& rows) {
  std::vector<std::pair<std::string_view, std::string_view>> albumTracks;  // (album, track)
  std::vector<std::pair<std::string_view, uint32_t>> albumRows;            // (album, row)
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].albumId.empty()) continue;
    albumTracks.emplace_back(rows[i].albumId, rows[i].trackId);
    albumRows.emplace_back(rows[i].albumId, static_cast<uint32_t>(i));
  }
  sortUnique(albumTracks);
  std::sort(albumRows.begin(), albumRows.end());
  std::vector<MusicAlbumStrength> out;
  for (std::size_t i = 0; i < albumTracks.size();) {
    std::size_t j = i + 1;
    while (j < albumTracks.size() && albumTracks[j].first == albumTracks[i].first) ++j;
    MusicAlbumStrength s;
    s.albumId.assign(albumTracks[i].first);
    // Each distinct track weighs 100 and each embedded claim adds 1 later, so 12 tracks and 30
    // claims give 1230.
    s.strength = 100 * static_cast<int64_t>(j - i);
    out.push_back(std::move(s));
    i = j;
  }
  // albumRows and out walk the albums in the same order.
  std::size_t at = 0;
  // Both lists come from the same rows with the same skip and are sorted by album first, so one
  // step of at per run stays aligned with out.
  for (std::size_t i = 0; i < albumRows.size(); ++at) {
    std::size_t j = i;
    std::string best;
    for (; j < albumRows.size() && albumRows[j].first == albumRows[i].first; ++j) {
      std::string rank = stableMusicReconcileRank(rows[albumRows[j].second]);
      // The first row must be taken outright: best starts empty, and no text sorts before an empty
      // one.
      if (j == i || rank < best) best = std::move(rank);
    }
    out[at].rank = std::move(best);
    i = j;
  }
  Error err = tx.Query(ctx, au_detail::kEmbeddedClaimCountsSQL, {}, [&](const sql::Row& r) {
    const std::string_view entity = r.TextView(0);
    auto it = std::lower_bound(
        out.begin(), out.end(), entity,
        [](const MusicAlbumStrength& s, std::string_view id) { return s.albumId < id; });
    // Claims are counted for entities of every sort, so those that match no album in out are
    // ignored.
    if (it != out.end() && it->albumId == entity) it->strength += r.Int(1);
    return Error();
  });
  if (err) return err;
  return out;
}

// Expects strengths sorted by album id, as the lookup is a binary search.
void orderMusicAlbumsByStrength(std::vector<std::string>& albumIds,
                                const std::vector<MusicAlbumStrength>& strengths) {
  auto find = [&](std::string_view id) -> const MusicAlbumStrength* {
    auto it = std::lower_bound(
        strengths.begin(), strengths.end(), id,
        [](const MusicAlbumStrength& s, std::string_view key) { return s.albumId < key; });
    return it != strengths.end() && it->albumId == id ? &*it : nullptr;
  };
  std::vector<std::pair<const MusicAlbumStrength*, std::string>> keyed;
  keyed.reserve(albumIds.size());
  // The id is still intact when find reads it: std::move only casts, and the text is moved out
  // inside emplace_back, after find has returned.
  for (auto& id : albumIds) keyed.emplace_back(find(id), std::move(id));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // An album without an entry counts as strength 0. Ties then go to albums that have an entry,
    // next to the smaller rank, and last to the smaller id, which keeps the order deterministic.
    const int64_t sa = a.first ? a.first->strength : 0;
    const int64_t sb = b.first ? b.first->strength : 0;
    if (sa != sb) return sa > sb;
    if ((a.first == nullptr) != (b.first == nullptr)) return a.first != nullptr;
    if (a.first && a.first->rank != b.first->rank) return a.first->rank < b.first->rank;
    return a.second < b.second;
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) albumIds[i] = std::move(keyed[i].second);
}

}  // namespace orvane::graph
