#include "graph/music/reconcile_track_union.h"

#include <algorithm>
#include <array>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "graph/music/reconcile_keys.h"
#include "graph/music/reconcile_sets.h"
#include "textnorm/textnorm.h"

namespace orvane::graph {

namespace {
namespace tu_detail {

using Index = StringUnionFind::Index;

// A rank or a set summary: no value, or more than one distinct value.
constexpr int32_t kAbsent = -1;
constexpr int32_t kMany = -2;

// Joins at these stages judge durations with a fixed window.
constexpr int64_t kFixedWindowMs = 1000;

// Signal names in the byte order of their texts: "acoustid",
// "content_hash", "file_size", "musicbrainz.recording",
// "musicbrainz.release_track".
enum SignalName : int32_t {
  kAcoustId = 0,
  kContentHash = 1,
  kFileSize = 2,
  kRecording = 3,
  kReleaseTrack = 4,
};

// "copy" sorts before "edition".
constexpr int32_t kCopyGroup = 0;
constexpr int32_t kEditionGroup = 1;

// The rank in byte order of each of n texts, textOf(i) giving the i-th
// (as a text, or a view that outlives the call), equal texts sharing one; empty texts get kAbsent,
// which sorts before every rank as "" does. Only the distinct texts are
// kept, found by hashing, and only they are sorted.
template <typename TextOf>
std::vector<int32_t> rankColumn(size_t n, TextOf&& textOf) {
  std::vector<int32_t> ranks(n, kAbsent);
  MusicReconcileTextStore kept;
  std::unordered_map<std::string_view, int32_t> slotOf;  // distinct text -> its slot
  slotOf.reserve(n);
  std::vector<std::string_view> distinct;
  for (size_t i = 0; i < n; ++i) {
    const auto& text = textOf(i);
    const std::string_view view(text);
    if (view.empty()) continue;
    auto it = slotOf.find(view);
    if (it == slotOf.end()) {
      // A view outlives the ranking; a text made for it is kept.
      std::string_view stored = view;
      if constexpr (!std::is_same_v<std::decay_t<decltype(text)>, std::string_view>) {
        stored = kept.text(view);
      }
      it = slotOf.emplace(stored, static_cast<int32_t>(distinct.size())).first;
      distinct.push_back(stored);
    }
    ranks[i] = it->second;
  }
  std::vector<int32_t> order(distinct.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    return distinct[static_cast<size_t>(a)] < distinct[static_cast<size_t>(b)];
  });
  std::vector<int32_t> rankOfSlot(distinct.size());
  for (size_t r = 0; r < order.size(); ++r) {
    rankOfSlot[static_cast<size_t>(order[r])] = static_cast<int32_t>(r);
  }
  for (int32_t& rank : ranks) {
    if (rank != kAbsent) rank = rankOfSlot[static_cast<size_t>(rank)];
  }
  return ranks;
}

std::vector<int32_t> rankTexts(const std::vector<std::string>& texts) {
  return rankColumn(texts.size(), [&](size_t i) -> const std::string& { return texts[i]; });
}

// The rank of every positive number in the byte order of its decimal
// text; numbers of 0 or less get kAbsent.
std::vector<int32_t> rankDecimals(const std::vector<int64_t>& values) {
  return rankColumn(values.size(), [&](size_t i) {
    return values[i] > 0 ? std::to_string(values[i]) : std::string();
  });
}

// What the hot loops read of one row: every text reduced to its rank.
struct Row {
  Index track = StringUnionFind::kNone;  // member number in the track union-find
  int32_t album = kAbsent;               // album id as stored
  int32_t albumKey = kAbsent;            // text keys
  int32_t title = kAbsent;
  int32_t artist = kAbsent;
  int32_t lookup = kAbsent;   // lookup key of the title, when asked for
  int32_t context = kAbsent;  // track context key
  int32_t albumContext = kAbsent;
  int32_t releaseTrack = kAbsent;  // single signal values
  int32_t recording = kAbsent;
  int32_t acoustId = kAbsent;
  int32_t contentHash = kAbsent;
  int32_t file = kAbsent;  // trimmed file id and role (an empty role is a value)
  int32_t role = kAbsent;
  int32_t disc = kAbsent;  // decimal ranks: disc in keys, track number, size
  int32_t trackNo = kAbsent;
  int32_t size = kAbsent;
  int64_t storedDisc = 0;
  int64_t durationMs = 0;
  // Claim sets as [begin, end) into Prepared's recordings and acoustIds.
  int32_t recordingBegin = 0, recordingEnd = 0;
  int32_t acoustBegin = 0, acoustEnd = 0;
};

// The rows' ranks, computed once for every run over them.
struct Prepared {
  std::vector<Row> rows;
  std::vector<int32_t> recordings;  // claim-set members, ranked
  std::vector<int32_t> acoustIds;
  std::vector<std::string_view> albumTexts;  // album id by rank
  StringUnionFind tracks;                    // every track, as a new run starts
  std::vector<int32_t> trackRank;            // byte-order rank by member number
  // The joins that do not depend on the album partition or the guard's
  // window, found once for every run: per content-hash group and per base
  // slot group that passes its test, its distinct tracks in byte order
  // (groups of two or more, in key order), as [begin[g], begin[g+1]).
  std::vector<size_t> hashBegin, slotBegin;
  std::vector<Index> hashTracks, slotTracks;
};

// Flattens the claim sets of every row (claimsOf(i), views of the rows'
// texts) into one ranked array.
template <typename ClaimsOf>
void rankClaimSets(ClaimsOf&& claimsOf, std::vector<int32_t>& out, std::vector<Row>& rows,
                   int32_t Row::*begin, int32_t Row::*end) {
  std::vector<std::string_view> flat;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::vector<std::string_view> claims = claimsOf(i);
    rows[i].*begin = static_cast<int32_t>(flat.size());
    flat.insert(flat.end(), claims.begin(), claims.end());
    rows[i].*end = static_cast<int32_t>(flat.size());
  }
  out = rankColumn(flat.size(), [&](size_t k) { return flat[k]; });
}

// The byte-order rank of every member of a union-find, by member number.
std::vector<int32_t> rankMembers(const StringUnionFind& uf) {
  std::vector<int32_t> order(uf.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](int32_t a, int32_t b) { return uf.text(a) < uf.text(b); });
  std::vector<int32_t> ranks(order.size(), 0);
  for (size_t r = 0; r < order.size(); ++r)
    ranks[static_cast<size_t>(order[r])] = static_cast<int32_t>(r);
  return ranks;
}

Prepared prepare(const std::vector<MusicReconcileTrack>& input, bool withLookup) {
  Prepared p;
  const size_t n = input.size();
  p.rows.resize(n);
  for (size_t i = 0; i < n; ++i) p.rows[i].track = p.tracks.add(input[i].trackId);
  p.trackRank = rankMembers(p.tracks);
  // One kind of text at a time, so that only one column of texts is alive.
  const auto column = [&](int32_t Row::*field, auto&& textOf) {
    const std::vector<int32_t> ranks = rankColumn(n, [&](size_t i) { return textOf(input[i]); });
    for (size_t i = 0; i < n; ++i) p.rows[i].*field = ranks[i];
  };
  column(&Row::album, [](const MusicReconcileTrack& r) { return r.albumId; });
  column(&Row::albumKey,
         [](const MusicReconcileTrack& r) { return musicReconcileTextKey(r.album); });
  column(&Row::title, [](const MusicReconcileTrack& r) { return musicReconcileTextKey(r.title); });
  column(&Row::artist,
         [](const MusicReconcileTrack& r) { return musicReconcileTextKey(r.artist); });
  if (withLookup) {
    column(&Row::lookup, [](const MusicReconcileTrack& r) { return textnorm::LookupKey(r.title); });
  }
  column(&Row::context,
         [](const MusicReconcileTrack& r) { return musicTrackReconcileContextKey(r); });
  column(&Row::albumContext,
         [](const MusicReconcileTrack& r) { return musicAlbumReconcileContextKey(r); });
  column(&Row::releaseTrack, [](const MusicReconcileTrack& r) {
    return musicReconcileSingle(r.releaseTrackId, r.releaseTrackIds);
  });
  column(&Row::contentHash, [](const MusicReconcileTrack& r) {
    return base::AsciiLower(base::TrimSpace(r.contentHash));
  });
  column(&Row::file, [](const MusicReconcileTrack& r) { return base::TrimSpace(r.fileId); });
  {
    // Roles are ranked with a leading byte so that the empty role is a
    // value of its own.
    column(&Row::role, [](const MusicReconcileTrack& r) {
      return "r" + std::string(base::TrimSpace(r.fileRole));
    });
  }
  {
    rankClaimSets(
        [&](size_t i) {
          return musicReconcileClaimViews(input[i].recordingId, input[i].recordingIds);
        },
        p.recordings, p.rows, &Row::recordingBegin, &Row::recordingEnd);
    rankClaimSets(
        [&](size_t i) { return musicReconcileClaimViews(input[i].acoustId, input[i].acoustIds); },
        p.acoustIds, p.rows, &Row::acoustBegin, &Row::acoustEnd);
    for (Row& row : p.rows) {
      if (row.recordingEnd - row.recordingBegin == 1)
        row.recording = p.recordings[static_cast<size_t>(row.recordingBegin)];
      if (row.acoustEnd - row.acoustBegin == 1)
        row.acoustId = p.acoustIds[static_cast<size_t>(row.acoustBegin)];
    }
  }
  {
    std::vector<int64_t> values(n);
    for (size_t i = 0; i < n; ++i) values[i] = std::max<int64_t>(input[i].disc, 1);
    std::vector<int32_t> ranks = rankDecimals(values);
    for (size_t i = 0; i < n; ++i) p.rows[i].disc = ranks[i];
    for (size_t i = 0; i < n; ++i) values[i] = input[i].trackNo;
    ranks = rankDecimals(values);
    for (size_t i = 0; i < n; ++i) p.rows[i].trackNo = ranks[i];
    for (size_t i = 0; i < n; ++i) values[i] = input[i].size;
    ranks = rankDecimals(values);
    for (size_t i = 0; i < n; ++i) p.rows[i].size = ranks[i];
  }
  int32_t albums = 0;
  for (size_t i = 0; i < n; ++i) {
    p.rows[i].storedDisc = input[i].disc;
    p.rows[i].durationMs = input[i].durationMs;
    albums = std::max(albums, p.rows[i].album + 1);
  }
  p.albumTexts.assign(static_cast<size_t>(albums), {});
  for (size_t i = 0; i < n; ++i) {
    if (p.rows[i].album != kAbsent)
      p.albumTexts[static_cast<size_t>(p.rows[i].album)] = input[i].albumId;
  }
  return p;
}

// The byte-order rank of every row album's root in the album union-find,
// by album rank. An album that is not a member is its own root.
std::vector<int32_t> albumRootRanks(const Prepared& p, StringUnionFind& albumUF) {
  std::vector<std::string> roots(p.albumTexts.size());
  for (size_t a = 0; a < p.albumTexts.size(); ++a) {
    const Index member = albumUF.indexOf(p.albumTexts[a]);
    roots[a] = member == StringUnionFind::kNone
                   ? std::string(p.albumTexts[a])
                   : std::string(albumUF.text(albumUF.findIndex(member)));
  }
  return rankTexts(roots);
}

// Folds one value into a set that is only asked whether it holds more
// than one value.
void addValue(int32_t& set, int32_t value) {
  if (value == kAbsent || set == kMany) return;
  set = set == kAbsent || set == value ? value : kMany;
}

// What one track component is known to be, as far as compatibility asks:
// its recordings and AcoustIDs (none, one, or many), each file with its
// role (kMany when linked under two or more) and its duration range.
struct Evidence {
  int32_t recording = kAbsent;
  int32_t acoustId = kAbsent;
  int64_t minDurationMs = 0;
  int64_t maxDurationMs = 0;
  std::vector<std::pair<int32_t, int32_t>> files;  // by file rank

  void add(const Prepared& p, const Row& row) {
    for (int32_t i = row.recordingBegin; i < row.recordingEnd; ++i)
      addValue(recording, p.recordings[static_cast<size_t>(i)]);
    for (int32_t i = row.acoustBegin; i < row.acoustEnd; ++i)
      addValue(acoustId, p.acoustIds[static_cast<size_t>(i)]);
    if (row.file != kAbsent) {
      auto at = std::lower_bound(files.begin(), files.end(), std::make_pair(row.file, kMany));
      if (at == files.end() || at->first != row.file) {
        files.insert(at, {row.file, row.role});
      } else if (at->second != row.role) {
        at->second = kMany;
      }
    }
    addDuration(row.durationMs);
  }

  void addDuration(int64_t ms) {
    if (ms < 1) return;
    minDurationMs = minDurationMs == 0 ? ms : std::min(minDurationMs, ms);
    maxDurationMs = std::max(maxDurationMs, ms);
  }

  bool compatible(int64_t toleranceMs) const {
    if (recording == kMany || acoustId == kMany) return false;
    if (minDurationMs > 0 && maxDurationMs - minDurationMs > toleranceMs) return false;
    return std::none_of(files.begin(), files.end(),
                        [](const auto& f) { return f.second == kMany; });
  }
};

Evidence merged(const Evidence& a, const Evidence& b) {
  Evidence out;
  out.recording = a.recording;
  addValue(out.recording, b.recording);
  out.acoustId = a.acoustId;
  addValue(out.acoustId, b.acoustId);
  out.minDurationMs = a.minDurationMs;
  out.maxDurationMs = a.maxDurationMs;
  out.addDuration(b.minDurationMs);
  out.addDuration(b.maxDurationMs);
  out.files.reserve(a.files.size() + b.files.size());
  size_t i = 0, j = 0;
  while (i < a.files.size() || j < b.files.size()) {
    if (j == b.files.size() || (i < a.files.size() && a.files[i].first < b.files[j].first)) {
      out.files.push_back(a.files[i++]);
    } else if (i == a.files.size() || b.files[j].first < a.files[i].first) {
      out.files.push_back(b.files[j++]);
    } else {
      const int32_t role = a.files[i].second == b.files[j].second ? a.files[i].second : kMany;
      out.files.emplace_back(a.files[i].first, role);
      ++i;
      ++j;
    }
  }
  return out;
}

// Joins track components only when their merged evidence stays
// compatible; the evidence is kept per current root.
class Guard {
 public:
  Guard(StringUnionFind& uf, const Prepared& p) : uf_(uf), evidence_(uf.size()) {
    for (const Row& row : p.rows) {
      if (row.track != StringUnionFind::kNone)
        evidence_[static_cast<size_t>(uf_.findIndex(row.track))].add(p, row);
    }
  }

  // Makes room for a member added after the guard was built.
  void grow(Index member) {
    if (static_cast<size_t>(member) >= evidence_.size())
      evidence_.resize(static_cast<size_t>(member) + 1);
  }

  bool unite(Index a, Index b, int64_t toleranceMs) {
    const Index ra = uf_.findIndex(a);
    const Index rb = uf_.findIndex(b);
    if (ra == rb) return true;
    Evidence both = merged(evidence_[static_cast<size_t>(ra)], evidence_[static_cast<size_t>(rb)]);
    if (!both.compatible(toleranceMs)) return false;
    uf_.uniteIndices(ra, rb);
    evidence_[static_cast<size_t>(ra)] = Evidence{};
    evidence_[static_cast<size_t>(rb)] = Evidence{};
    evidence_[static_cast<size_t>(uf_.findIndex(ra))] = std::move(both);
    return true;
  }

 private:
  StringUnionFind& uf_;
  std::vector<Evidence> evidence_;  // by member number; only roots hold any
};

// The distinct tracks of some rows, in byte order of their ids.
void sortedTracks(const Prepared& p, const int32_t* rows, size_t count, std::vector<Index>& out) {
  out.clear();
  for (size_t i = 0; i < count; ++i) {
    const Index t = p.rows[static_cast<size_t>(rows[i])].track;
    if (t != StringUnionFind::kNone) out.push_back(t);
  }
  std::sort(out.begin(), out.end(), [&](Index a, Index b) {
    return p.trackRank[static_cast<size_t>(a)] < p.trackRank[static_cast<size_t>(b)];
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

bool artistConflict(const Prepared& p, const int32_t* rows, size_t count) {
  int32_t artist = kAbsent;
  for (size_t i = 0; i < count; ++i) {
    const int32_t a = p.rows[static_cast<size_t>(rows[i])].artist;
    if (a == kAbsent) continue;
    if (artist != kAbsent && artist != a) return true;
    artist = a;
  }
  return false;
}

bool evidenceCompatible(const Prepared& p, const int32_t* rows, size_t count) {
  Evidence ev;
  for (size_t i = 0; i < count; ++i) ev.add(p, p.rows[static_cast<size_t>(rows[i])]);
  return ev.compatible(kFixedWindowMs);
}

bool baseGroupCompatible(const Prepared& p, const int32_t* rows, size_t count) {
  return !artistConflict(p, rows, count) && evidenceCompatible(p, rows, count);
}

bool fileRoleConflict(const Prepared& p, const int32_t* rows, size_t count) {
  std::vector<std::pair<int32_t, int32_t>> links;
  for (size_t i = 0; i < count; ++i) {
    const Row& row = p.rows[static_cast<size_t>(rows[i])];
    if (row.file != kAbsent) links.emplace_back(row.file, row.role);
  }
  std::sort(links.begin(), links.end());
  for (size_t i = 1; i < links.size(); ++i) {
    if (links[i].first == links[i - 1].first && links[i].second != links[i - 1].second) return true;
  }
  return false;
}

// A group key of up to four ranks and the row it came from; sorting the
// entries orders the groups like their zero-byte-joined texts and keeps
// rows within a group in input order.
struct Entry {
  std::array<int32_t, 4> key;
  int32_t row;
  bool operator<(const Entry& o) const {
    for (size_t i = 0; i < key.size(); ++i) {
      if (key[i] != o.key[i]) return key[i] < o.key[i];
    }
    return row < o.row;
  }
};

// Calls visit(rows, count) for each run of equal keys of the sorted
// entries.
template <typename Visit>
void forEachGroup(std::vector<Entry>& entries, Visit&& visit) {
  std::sort(entries.begin(), entries.end());
  std::vector<int32_t> rows;
  for (size_t i = 0; i < entries.size();) {
    size_t j = i;
    rows.clear();
    while (j < entries.size() && entries[j].key == entries[i].key) rows.push_back(entries[j++].row);
    visit(rows.data(), rows.size());
    i = j;
  }
}

// Whether every row of one slot and every row of the other share the
// track context key and are compatible together at the tolerance.
bool slotsCompatible(const Prepared& p, const int32_t* a, size_t na, const int32_t* b, size_t nb,
                     int64_t toleranceMs) {
  for (size_t i = 0; i < na; ++i) {
    const Row& x = p.rows[static_cast<size_t>(a[i])];
    for (size_t j = 0; j < nb; ++j) {
      const Row& y = p.rows[static_cast<size_t>(b[j])];
      if (x.context != y.context) return false;
      Evidence ev;
      ev.add(p, x);
      ev.add(p, y);
      if (!ev.compatible(toleranceMs)) return false;
    }
  }
  return true;
}

// Joins, through the guard, the tracks of album copies: album entities of
// one album context whose slots agree on at least 90 per cent of either's
// slots, and on at least four.
void pairAlbumCopies(const Prepared& p, Guard& guard, int64_t toleranceMs) {
  std::vector<Entry> entries;
  for (size_t i = 0; i < p.rows.size(); ++i) {
    const Row& r = p.rows[i];
    if (r.albumContext == kAbsent || r.context == kAbsent) continue;
    entries.push_back({{r.albumContext, r.album, r.disc, r.trackNo}, static_cast<int32_t>(i)});
  }
  std::sort(entries.begin(), entries.end());
  struct Slot {
    std::array<int32_t, 2> key;
    size_t begin, end;  // into entries
  };
  struct Profile {
    size_t begin, end;  // into slots
  };
  std::vector<Slot> slots;
  std::vector<Profile> profiles;
  std::vector<int32_t> rowsOf(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) rowsOf[i] = entries[i].row;
  std::vector<Index> left, right;
  std::vector<std::pair<Index, Index>> pairs;
  for (size_t c = 0; c < entries.size();) {
    // One album context: its profiles, in album order.
    slots.clear();
    profiles.clear();
    size_t e = c;
    while (e < entries.size() && entries[e].key[0] == entries[c].key[0]) {
      const size_t profileBegin = slots.size();
      const int32_t album = entries[e].key[1];
      while (e < entries.size() && entries[e].key[0] == entries[c].key[0] &&
             entries[e].key[1] == album) {
        size_t s = e;
        while (s < entries.size() && entries[s].key[0] == entries[e].key[0] &&
               entries[s].key[1] == album && entries[s].key[2] == entries[e].key[2] &&
               entries[s].key[3] == entries[e].key[3])
          ++s;
        slots.push_back({{entries[e].key[2], entries[e].key[3]}, e, s});
        e = s;
      }
      profiles.push_back({profileBegin, slots.size()});
    }
    c = e;
    for (size_t pi = 0; pi < profiles.size(); ++pi) {
      const size_t pn = profiles[pi].end - profiles[pi].begin;
      if (pn < 4) continue;
      for (size_t qi = pi + 1; qi < profiles.size(); ++qi) {
        const size_t qn = profiles[qi].end - profiles[qi].begin;
        // At most min(pn, qn) slots are shared: skip what cannot reach 90%.
        if (qn < 4 || std::min(pn, qn) * 100 < 90 * std::max(pn, qn)) continue;
        pairs.clear();
        size_t shared = 0;
        bool equivalent = true;
        size_t qs = profiles[qi].begin;
        for (size_t ps = profiles[pi].begin; ps < profiles[pi].end && equivalent; ++ps) {
          while (qs < profiles[qi].end && slots[qs].key < slots[ps].key) ++qs;
          if (qs == profiles[qi].end || slots[qs].key != slots[ps].key) continue;
          const Slot& a = slots[ps];
          const Slot& b = slots[qs];
          if (!slotsCompatible(p, rowsOf.data() + a.begin, a.end - a.begin, rowsOf.data() + b.begin,
                               b.end - b.begin, toleranceMs)) {
            equivalent = false;
            break;
          }
          sortedTracks(p, rowsOf.data() + a.begin, a.end - a.begin, left);
          sortedTracks(p, rowsOf.data() + b.begin, b.end - b.begin, right);
          for (Index x : left) {
            for (Index y : right) {
              if (x != y) pairs.emplace_back(x, y);
            }
          }
          ++shared;
        }
        if (!equivalent || shared < 4 || shared * 100 < 90 * pn || shared * 100 < 90 * qn) continue;
        for (const auto& [x, y] : pairs) guard.unite(x, y, toleranceMs);
      }
    }
  }
}

// Adds to p the content-hash and base slot joins that every run makes.
Prepared prepareForRuns(const std::vector<MusicReconcileTrack>& input, bool withLookup) {
  Prepared p = prepare(input, withLookup);
  std::vector<Index> tracks;
  const auto collect = [&](std::vector<Entry>& entries, auto&& accept, std::vector<size_t>& begin,
                           std::vector<Index>& out) {
    begin.assign(1, 0);
    forEachGroup(entries, [&](const int32_t* rows, size_t count) {
      if (!accept(rows, count)) return;
      sortedTracks(p, rows, count, tracks);
      if (tracks.size() < 2) return;
      out.insert(out.end(), tracks.begin(), tracks.end());
      begin.push_back(out.size());
    });
  };
  std::vector<Entry> entries;
  for (size_t i = 0; i < p.rows.size(); ++i) {
    if (p.rows[i].contentHash != kAbsent)
      entries.push_back({{p.rows[i].contentHash, 0, 0, 0}, static_cast<int32_t>(i)});
  }
  collect(
      entries, [&](const int32_t* rows, size_t count) { return !fileRoleConflict(p, rows, count); },
      p.hashBegin, p.hashTracks);
  entries.clear();
  for (size_t i = 0; i < p.rows.size(); ++i) {
    const Row& r = p.rows[i];
    if (r.album != kAbsent && r.title != kAbsent && r.trackNo != kAbsent)
      entries.push_back({{r.album, r.disc, r.trackNo, r.title}, static_cast<int32_t>(i)});
  }
  collect(
      entries,
      [&](const int32_t* rows, size_t count) { return baseGroupCompatible(p, rows, count); },
      p.slotBegin, p.slotTracks);
  return p;
}

StringUnionFind run(const Prepared& p, StringUnionFind& albumUF, const MusicTrackSignals& s) {
  StringUnionFind uf = p.tracks;
  const size_t n = p.rows.size();
  std::vector<Index> tracks;
  const auto slotted = [](const Row& r) {
    return r.album != kAbsent && r.title != kAbsent && r.trackNo != kAbsent;
  };

  // Content hashes join wherever the files lie, without the guard.
  if (s.contentHash) {
    for (size_t g = 0; g + 1 < p.hashBegin.size(); ++g) {
      for (size_t t = p.hashBegin[g] + 1; t < p.hashBegin[g + 1]; ++t)
        uf.uniteIndices(p.hashTracks[p.hashBegin[g]], p.hashTracks[t]);
    }
  }

  Guard guard(uf, p);
  const auto joinToSmallest = [&](const int32_t* rows, size_t count) {
    sortedTracks(p, rows, count, tracks);
    for (size_t t = 1; t < tracks.size(); ++t) guard.unite(tracks[0], tracks[t], kFixedWindowMs);
  };

  for (size_t g = 0; g + 1 < p.slotBegin.size(); ++g) {
    for (size_t t = p.slotBegin[g] + 1; t < p.slotBegin[g + 1]; ++t)
      guard.unite(p.slotTracks[p.slotBegin[g]], p.slotTracks[t], kFixedWindowMs);
  }

  // The edition of a slotted row: album root, album title key, disc,
  // track number and title key, ranked in that order.
  std::vector<int32_t> edition(n, kAbsent);
  {
    const std::vector<int32_t> rootRank = albumRootRanks(p, albumUF);
    std::vector<std::pair<std::array<int32_t, 5>, int32_t>> keys;
    for (size_t i = 0; i < n; ++i) {
      const Row& r = p.rows[i];
      if (!slotted(r)) continue;
      keys.push_back(
          {{rootRank[static_cast<size_t>(r.album)], r.albumKey, r.disc, r.trackNo, r.title},
           static_cast<int32_t>(i)});
    }
    std::sort(keys.begin(), keys.end());
    int32_t rank = -1;
    for (size_t k = 0; k < keys.size(); ++k) {
      if (k == 0 || keys[k].first != keys[k - 1].first) ++rank;
      edition[static_cast<size_t>(keys[k].second)] = rank;
    }
  }

  // Entries sort by their group kind first, copy groups before edition
  // groups: each kind is gathered and visited on its own, in the same
  // order as all together, so only one kind's entries are alive at once.
  const auto groupOf = [&](int32_t kind, size_t i) {
    return kind == kCopyGroup ? p.rows[i].context : edition[i];
  };
  // Gathers the entries of one kind, counted first so that the vector is
  // allocated once at its size.
  const auto gather = [](auto&& forEachEntry) {
    size_t count = 0;
    forEachEntry([&](const std::array<int32_t, 4>&, int32_t) { ++count; });
    std::vector<Entry> entries;
    entries.reserve(count);
    forEachEntry([&](const std::array<int32_t, 4>& key, int32_t row) {
      entries.push_back({key, row});
    });
    return entries;
  };
  for (const int32_t kind : {kCopyGroup, kEditionGroup}) {
    std::vector<Entry> entries = gather([&](auto&& emit) {
      for (size_t i = 0; i < n; ++i) {
        const Row& r = p.rows[i];
        const int32_t group = groupOf(kind, i);
        if (group == kAbsent) continue;
        const std::pair<int32_t, int32_t> values[] = {
            {kAcoustId, s.acoustId ? r.acoustId : kAbsent},
            {kContentHash, s.contentHash ? r.contentHash : kAbsent},
            {kFileSize, s.fileSize ? r.size : kAbsent},
            {kRecording, s.recording ? r.recording : kAbsent},
            {kReleaseTrack, s.releaseTrack ? r.releaseTrack : kAbsent},
        };
        for (const auto& [name, value] : values) {
          if (value != kAbsent) emit({kind, group, name, value}, static_cast<int32_t>(i));
        }
      }
    });
    forEachGroup(entries, joinToSmallest);
  }

  if (s.toleranceMs < 0) return uf;

  std::vector<int32_t> byDuration;
  for (const int32_t kind : {kCopyGroup, kEditionGroup}) {
    std::vector<Entry> entries = gather([&](auto&& emit) {
      for (size_t i = 0; i < n; ++i) {
        const Row& r = p.rows[i];
        const int32_t group = groupOf(kind, i);
        if (r.durationMs <= 0 || r.track == StringUnionFind::kNone || group == kAbsent) continue;
        emit({kind, group, 0, 0}, static_cast<int32_t>(i));
      }
    });
    forEachGroup(entries, [&](const int32_t* rows, size_t count) {
      byDuration.assign(rows, rows + count);
      std::stable_sort(byDuration.begin(), byDuration.end(), [&](int32_t a, int32_t b) {
        const Row& x = p.rows[static_cast<size_t>(a)];
        const Row& y = p.rows[static_cast<size_t>(b)];
        if (x.durationMs != y.durationMs) return x.durationMs < y.durationMs;
        return p.trackRank[static_cast<size_t>(x.track)] <
               p.trackRank[static_cast<size_t>(y.track)];
      });
      for (size_t j = 0; j < byDuration.size(); ++j) {
        const Row& x = p.rows[static_cast<size_t>(byDuration[j])];
        for (size_t k = j + 1; k < byDuration.size(); ++k) {
          const Row& y = p.rows[static_cast<size_t>(byDuration[k])];
          if (y.durationMs - x.durationMs > s.toleranceMs) break;
          guard.unite(x.track, y.track, s.toleranceMs);
        }
      }
    });
  }

  pairAlbumCopies(p, guard, s.toleranceMs);
  return uf;
}

// The slot merges inside album components of albumUF; p needs lookup keys.
int64_t slotMerges(const Prepared& p, StringUnionFind& albumUF) {
  const std::vector<int32_t> rootRank = albumRootRanks(p, albumUF);
  // The stored disc is grouped by its own rank among the rows' discs.
  std::vector<int64_t> discs;
  for (const Row& r : p.rows) discs.push_back(r.storedDisc);
  std::sort(discs.begin(), discs.end());
  discs.erase(std::unique(discs.begin(), discs.end()), discs.end());
  std::vector<Entry> entries;
  for (size_t i = 0; i < p.rows.size(); ++i) {
    const Row& r = p.rows[i];
    if (r.album == kAbsent || r.lookup == kAbsent || r.trackNo == kAbsent) continue;
    const auto disc = static_cast<int32_t>(
        std::lower_bound(discs.begin(), discs.end(), r.storedDisc) - discs.begin());
    entries.push_back({{rootRank[static_cast<size_t>(r.album)], disc, r.trackNo, r.lookup},
                       static_cast<int32_t>(i)});
  }
  int64_t merges = 0;
  std::vector<Index> tracks;
  forEachGroup(entries, [&](const int32_t* group, size_t count) {
    if (!baseGroupCompatible(p, group, count)) return;
    sortedTracks(p, group, count, tracks);
    if (tracks.size() >= 2) merges += static_cast<int64_t>(tracks.size()) - 1;
  });
  return merges;
}

// The strong union-find over the first partition joined through its guard
// with the identity groups over the second.
StringUnionFind converged(const Prepared& p, StringUnionFind strong,
                          StringUnionFind& secondAlbumUF) {
  MusicTrackSignals identity;
  identity.fileSize = false;
  identity.toleranceMs = -1;
  // The joins of the second run's groups, each group's members joined to
  // its root (its smallest member), the groups in byte order of their
  // roots and each group's members in byte order: the order in which the
  // guard sees them. Numbers are the strong union-find's.
  std::vector<std::pair<Index, Index>> joins;
  {
    StringUnionFind second = run(p, secondAlbumUF, identity);
    // A run adds no member, so its numbers are those of p.tracks, ranked
    // by p.trackRank; otherwise they are ranked afresh.
    std::vector<int32_t> ownRank;
    if (second.size() != p.trackRank.size()) ownRank = rankMembers(second);
    const std::vector<int32_t>& rank = ownRank.empty() ? p.trackRank : ownRank;
    std::vector<std::pair<Index, Index>> members;  // (root, member), by second's numbers
    for (Index m = 0; m < static_cast<Index>(second.size()); ++m) {
      const Index root = second.findIndex(m);
      if (root != m) members.emplace_back(root, m);
    }
    const auto rankOf = [&](Index m) { return rank[static_cast<size_t>(m)]; };
    std::sort(members.begin(), members.end(), [&](const auto& a, const auto& b) {
      return std::pair(rankOf(a.first), rankOf(a.second)) <
             std::pair(rankOf(b.first), rankOf(b.second));
    });
    joins.reserve(members.size());
    for (const auto& [root, member] : members) {
      joins.emplace_back(strong.indexOf(second.text(root)), strong.indexOf(second.text(member)));
    }
  }
  Guard guard(strong, p);
  for (const auto& [root, member] : joins) guard.unite(root, member, kFixedWindowMs);
  return strong;
}

// The per-signal counters; strong is the run with all five signals and a
// 250 ms window over albumUF.
MusicTrackMergeCounters counters(const Prepared& p, StringUnionFind& albumUF,
                                 int64_t existingAlbumTrackMerges, StringUnionFind& strong) {
  const auto count = [&](bool rt, bool rec, bool ac, bool hash, bool size, int64_t tolerance) {
    StringUnionFind uf = run(p, albumUF, {rt, rec, ac, hash, size, tolerance});
    return uf.mergeCount();
  };
  const int64_t r = count(true, false, false, false, false, -1);
  const int64_t rr = count(true, true, false, false, false, -1);
  const int64_t rra = count(true, true, true, false, false, -1);
  const int64_t rrac = count(true, true, true, true, false, -1);
  const int64_t all = count(true, true, true, true, true, -1);
  const int64_t d0 = count(true, true, true, true, true, 0);
  const int64_t d100 = count(true, true, true, true, true, 100);
  // The strong configuration is the 250 ms window.
  const int64_t d250 = strong.mergeCount();
  const int64_t d500 = count(true, true, true, true, true, 500);
  const int64_t d1000 = count(true, true, true, true, true, 1000);
  const auto atLeast0 = [](int64_t v) { return std::max<int64_t>(v, 0); };
  MusicTrackMergeCounters c;
  c.releaseTrackMerges = atLeast0(r - existingAlbumTrackMerges);
  c.recordingTrackMerges = atLeast0(rr - r);
  c.acoustIdTrackMerges = atLeast0(rra - rr);
  c.contentHashTrackMerges = atLeast0(rrac - rra);
  c.fileSizeTrackMerges = atLeast0(all - rrac);
  c.durationTrackMerges = atLeast0(d250 - all);
  c.durationExactTrackMerges = atLeast0(d0 - all);
  c.duration100TrackMerges = atLeast0(d100 - all);
  c.duration250TrackMerges = atLeast0(d250 - all);
  c.duration500TrackMerges = atLeast0(d500 - all);
  c.duration1000TrackMerges = atLeast0(d1000 - all);
  c.strongMerges = d250;
  return c;
}

// A group test over every row of a list.
bool overAllRows(const std::vector<MusicReconcileTrack>& input,
                 bool (*test)(const Prepared&, const int32_t*, size_t)) {
  const Prepared p = prepare(input, false);
  std::vector<int32_t> rows(p.rows.size());
  std::iota(rows.begin(), rows.end(), 0);
  return test(p, rows.data(), rows.size());
}

}  // namespace tu_detail
}  // namespace

// The guard's state behind an interface, so that the public class names
// no type of this file's anonymous namespace.
struct MusicTrackUnionGuard::Impl {
  virtual ~Impl() = default;
  virtual bool unite(std::string_view a, std::string_view b, int64_t toleranceMs) = 0;
  virtual void pairAlbumCopies(int64_t toleranceMs) = 0;
};

// The prepared keys behind an interface, for the same reason.
struct MusicTrackUnionKeys::Impl {
  virtual ~Impl() = default;
};

namespace {
namespace tu_detail {

struct PreparedKeys final : MusicTrackUnionKeys::Impl {
  explicit PreparedKeys(Prepared prepared) : p(std::move(prepared)) {}
  Prepared p;
};

const Prepared& preparedOf(const MusicTrackUnionKeys& keys) {
  return static_cast<const PreparedKeys&>(keys.impl()).p;
}

class PublicGuard final : public MusicTrackUnionGuard::Impl {
 public:
  PublicGuard(StringUnionFind& uf, const std::vector<MusicReconcileTrack>& rows)
      : uf_(uf), p_(bind(uf, rows)), guard_(uf, p_) {}

  bool unite(std::string_view a, std::string_view b, int64_t toleranceMs) override {
    if (a.empty() || b.empty()) return false;
    // Copies: a text may view the union-find's own storage, which adding a
    // member can move.
    const std::string ta(a);
    const std::string tb(b);
    // A track outside the rows has no evidence and joins as it is; so do
    // members the caller added to the union-find since the last ranking.
    const Index ia = uf_.add(ta);
    const Index ib = uf_.add(tb);
    if (uf_.size() != rankedMembers_) {
      guard_.grow(static_cast<Index>(uf_.size()) - 1);
      p_.trackRank = rankMembers(uf_);
      rankedMembers_ = uf_.size();
    }
    return guard_.unite(ia, ib, toleranceMs);
  }

  void pairAlbumCopies(int64_t toleranceMs) override {
    tu_detail::pairAlbumCopies(p_, guard_, toleranceMs);
  }

 private:
  // The rows' ranks with their tracks numbered as members of uf.
  static Prepared bind(StringUnionFind& uf, const std::vector<MusicReconcileTrack>& rows) {
    Prepared p = prepare(rows, false);
    for (size_t i = 0; i < rows.size(); ++i) p.rows[i].track = uf.add(rows[i].trackId);
    p.trackRank = rankMembers(uf);
    return p;
  }

  StringUnionFind& uf_;
  Prepared p_;
  Guard guard_;
  std::size_t rankedMembers_ = uf_.size();  // members when p_.trackRank was made
};

}  // namespace tu_detail
}  // namespace

MusicTrackUnionGuard::MusicTrackUnionGuard(StringUnionFind& uf,
                                           const std::vector<MusicReconcileTrack>& rows)
    : impl_(std::make_unique<tu_detail::PublicGuard>(uf, rows)) {}

MusicTrackUnionGuard::~MusicTrackUnionGuard() = default;

bool MusicTrackUnionGuard::unite(std::string_view a, std::string_view b, int64_t toleranceMs) {
  return impl_->unite(a, b, toleranceMs);
}

void unionEquivalentMusicAlbumCopyTracks(MusicTrackUnionGuard& guard, int64_t toleranceMs) {
  guard.impl_->pairAlbumCopies(toleranceMs);
}

MusicTrackUnionKeys::MusicTrackUnionKeys(const std::vector<MusicReconcileTrack>& rows)
    : impl_(std::make_unique<tu_detail::PreparedKeys>(tu_detail::prepareForRuns(rows, true))) {}
MusicTrackUnionKeys::~MusicTrackUnionKeys() = default;
MusicTrackUnionKeys::MusicTrackUnionKeys(MusicTrackUnionKeys&&) noexcept = default;
MusicTrackUnionKeys& MusicTrackUnionKeys::operator=(MusicTrackUnionKeys&&) noexcept = default;

StringUnionFind musicTrackUnionFindWithSignals(const MusicTrackUnionKeys& keys,
                                               StringUnionFind& albumUF,
                                               const MusicTrackSignals& signals) {
  return tu_detail::run(tu_detail::preparedOf(keys), albumUF, signals);
}

StringUnionFind musicTrackUnionFindWithSignals(const std::vector<MusicReconcileTrack>& rows,
                                               StringUnionFind& albumUF,
                                               const MusicTrackSignals& signals) {
  return tu_detail::run(tu_detail::prepareForRuns(rows, false), albumUF, signals);
}

int64_t musicTrackUnionCountWithSignals(const std::vector<MusicReconcileTrack>& rows,
                                        StringUnionFind& albumUF,
                                        const MusicTrackSignals& signals) {
  StringUnionFind uf = musicTrackUnionFindWithSignals(rows, albumUF, signals);
  return uf.mergeCount();
}

int64_t musicStrongTrackUnionCount(const std::vector<MusicReconcileTrack>& rows,
                                   StringUnionFind& albumUF) {
  return musicTrackUnionCountWithSignals(rows, albumUF, kMusicStrongTrackSignals);
}

StringUnionFind musicConvergedTrackUnionFind(const MusicTrackUnionKeys& keys,
                                             StringUnionFind strongUF,
                                             StringUnionFind& secondAlbumUF) {
  return tu_detail::converged(tu_detail::preparedOf(keys), std::move(strongUF), secondAlbumUF);
}

StringUnionFind musicConvergedTrackUnionFind(const std::vector<MusicReconcileTrack>& rows,
                                             StringUnionFind& firstAlbumUF,
                                             StringUnionFind& secondAlbumUF) {
  const tu_detail::Prepared p = tu_detail::prepareForRuns(rows, false);
  return tu_detail::converged(p, tu_detail::run(p, firstAlbumUF, kMusicStrongTrackSignals),
                              secondAlbumUF);
}

int64_t musicTrackUnionCount(const MusicTrackUnionKeys& keys, StringUnionFind& albumUF) {
  return tu_detail::slotMerges(tu_detail::preparedOf(keys), albumUF);
}

int64_t musicTrackUnionCount(const std::vector<MusicReconcileTrack>& rows,
                             StringUnionFind& albumUF) {
  return tu_detail::slotMerges(tu_detail::prepare(rows, true), albumUF);
}

MusicTrackMergeCounters strongTrackMergeCounters(const MusicTrackUnionKeys& keys,
                                                 StringUnionFind& albumUF,
                                                 int64_t existingAlbumTrackMerges,
                                                 StringUnionFind& strongUF) {
  return tu_detail::counters(tu_detail::preparedOf(keys), albumUF, existingAlbumTrackMerges,
                             strongUF);
}

MusicTrackMergeCounters strongTrackMergeCounters(const std::vector<MusicReconcileTrack>& rows,
                                                 StringUnionFind& albumUF,
                                                 int64_t existingAlbumTrackMerges) {
  const tu_detail::Prepared p = tu_detail::prepareForRuns(rows, false);
  StringUnionFind strong = tu_detail::run(p, albumUF, kMusicStrongTrackSignals);
  return tu_detail::counters(p, albumUF, existingAlbumTrackMerges, strong);
}

int64_t stringUnionFindMergeCount(StringUnionFind& uf) { return uf.mergeCount(); }

bool musicTrackArtistConflict(const std::vector<MusicReconcileTrack>& rows) {
  return tu_detail::overAllRows(rows, tu_detail::artistConflict);
}

bool musicTrackEvidenceCompatible(const std::vector<MusicReconcileTrack>& rows) {
  return tu_detail::overAllRows(rows, tu_detail::evidenceCompatible);
}

bool musicBaseTrackGroupCompatible(const std::vector<MusicReconcileTrack>& rows) {
  return tu_detail::overAllRows(rows, tu_detail::baseGroupCompatible);
}

bool musicTrackFileRoleConflict(const std::vector<MusicReconcileTrack>& rows) {
  return tu_detail::overAllRows(rows, tu_detail::fileRoleConflict);
}

std::vector<std::string> sortedMusicTrackIDs(const std::vector<MusicReconcileTrack>& rows) {
  std::vector<std::string> ids;
  for (const MusicReconcileTrack& row : rows) {
    if (!row.trackId.empty()) ids.emplace_back(row.trackId);
  }
  sortUnique(ids);
  return ids;
}

}  // namespace orvane::graph
