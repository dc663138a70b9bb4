/*
 * Runs rows of invented songs through the track union-find and compares the joined groups and
 * merge counts with literal expectations. A row builder fills plain defaults, and a small edit on
 * each row adds the one signal or conflict under test. Partition cases pass through one table
 * runner, which builds an album partition, joins the tracks over it and repeats the run with the
 * rows reversed. Later tests check the slot count, the per-signal counters, the converged
 * partition and the group predicates. The guard test differs from the tables: its steps share one
 * union-find, so their order matters.
 */
#include "graph/music/reconcile_track_union.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::graph {
namespace {

using Groups = std::vector<std::vector<std::string>>;
using Rows = std::vector<MusicReconcileTrack>;
using Edit = std::function<void(MusicReconcileTrack&)>;

// One file of one song on one album; every row gets its own file.
MusicReconcileTrack song(std::string track, std::string album, int64_t trackNo, std::string title,
                         const Edit& edit = {}) {
  MusicReconcileTrack r;
  // The file id and path must be built before track and album are moved from below, since a
  // moved-from string has no dependable content. Two rows with the same track and album get the
  // same file id, such as file-t2-a2, unless an edit changes it.
  r.fileId = "file-" + track + "-" + album;
  r.path = "/music/" + album + "/" + track + ".flac";
  r.trackId = std::move(track);
  r.albumId = std::move(album);
  // The shared album title and artists put songs of different album ids in one album context by
  // default. A case that needs them apart has to change the title or an artist.
  r.album = "Blue Album";
  r.albumArtist = "Band";
  r.artist = "Band";
  r.disc = 1;
  r.trackNo = trackNo;
  r.title = std::move(title);
  // The edit runs last so that it can override any default above. The test for emptiness is needed
  // because calling an empty std::function throws.
  if (edit) edit(r);
  return r;
}

// Every album of the rows alone, then the given unions.
StringUnionFind albumPartition(
    const Rows& rows, const std::vector<std::pair<std::string, std::string>>& unions = {}) {
  StringUnionFind uf;
  // Adding the album of every row first keeps an album that no union names as a group of its own,
  // so the track run finds a root for it.
  for (const auto& r : rows) uf.add(r.albumId);
  for (const auto& [a, b] : unions) uf.unite(a, b);
  return uf;
}

// The groups of two or more members.
Groups joined(StringUnionFind& uf) {
  // Groups of one are dropped, so an empty expectation means that nothing joined. The result is
  // compared element by element, so the expected groups and their members must be listed in byte
  // order.
  Groups out;
  for (auto& g : uf.groups()) {
    if (g.size() >= 2) out.push_back(std::move(g));
  }
  return out;
}

// Leaves all five signals on and changes just the window. With -1, neither durations nor album
// copies can join tracks, so a case sees the slot and the signals alone.
MusicTrackSignals signalsAt(int64_t toleranceMs) {
  MusicTrackSignals s;
  s.toleranceMs = toleranceMs;
  return s;
}

// One row of a table: the input rows, the album ids to unite before the run, the signals, and the
// groups of two or more tracks expected afterwards. Fields are filled by position, so their order
// must match the tables.
struct PartitionCase {
  const char* name;
  Rows rows;
  std::vector<std::pair<std::string, std::string>> albumUnions;
  MusicTrackSignals signals;
  Groups want;
};

// Runs each case twice, with the rows as given and reversed, against the same expectation. A case
// must therefore not depend on which row comes first.
void expectPartitions(const std::vector<PartitionCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringUnionFind albums = albumPartition(c.rows, c.albumUnions);
    StringUnionFind tracks = musicTrackUnionFindWithSignals(c.rows, albums, c.signals);
    EXPECT_EQ(joined(tracks), c.want);
    // Every track of the input is a member, joined or not.
    for (const auto& r : c.rows) EXPECT_NE(tracks.indexOf(r.trackId), StringUnionFind::kNone);
    // The order of the rows does not change the partition.
    Rows reversed(c.rows.rbegin(), c.rows.rend());
    // The album partition is rebuilt from the reversed rows too, so its members are also added in
    // another order and its roots may differ. The track groups must still come out the same.
    StringUnionFind albums2 = albumPartition(reversed, c.albumUnions);
    StringUnionFind tracks2 = musicTrackUnionFindWithSignals(reversed, albums2, c.signals);
    EXPECT_EQ(joined(tracks2), c.want) << "rows reversed";
  }
}

// Covers the join by slot and title inside one album entity, mostly with the window off. The slot
// group is judged as a whole: with durations of 200000 and 201001 ms, the third track is left out
// as well, although it has no duration and contradicts neither. A slot needs a track number above
// 0 and a title with something left after punctuation is dropped.
TEST(MusicTrackUnionSlotTest, SlotAndTitleJoinWithinOneAlbum) {
  const auto durationMs = [](int64_t ms) {
    return [ms](MusicReconcileTrack& r) { r.durationMs = ms; };
  };
  expectPartitions({
      {"same slot, titles equal under the text key",
       {song("t1", "a1", 3, "Rock/Roll Café"), song("t2", "a1", 3, "rock roll cafe")},
       {},
       signalsAt(-1),
       {{"t1", "t2"}}},
      {"disc 0 and disc 1 are one slot",
       {song("t1", "a1", 3, "Song", [](auto& r) { r.disc = 0; }), song("t2", "a1", 3, "Song")},
       {},
       signalsAt(-1),
       {{"t1", "t2"}}},
      {"another disc is another slot",
       {song("t1", "a1", 3, "Song"), song("t2", "a1", 3, "Song", [](auto& r) { r.disc = 2; })},
       {},
       signalsAt(-1),
       {}},
      {"another album entity is another slot",
       {song("t1", "a1", 3, "Song"),
        song("t2", "a2", 3, "Song", [](auto& r) { r.artist = "Other"; })},
       {},
       signalsAt(-1),
       {}},
      {"different artists block the slot",
       {song("t1", "a1", 3, "Song"),
        song("t2", "a1", 3, "Song", [](auto& r) { r.artist = "Other"; })},
       {},
       signalsAt(-1),
       {}},
      {"different artists still join through an edition recording",
       {song("t1", "a1", 3, "Song", [](auto& r) { r.recordingId = "rec-1"; }),
        song("t2", "a1", 3, "Song",
             [](auto& r) {
               // The differing artist fails the slot group, so the join has to come from the
               // recording. One row names it in the single field and the other in the list, which
               // shows that both fields feed one claim set.
               r.artist = "Other";
               r.recordingIds = {"rec-1"};
             })},
       {},
       signalsAt(-1),
       {{"t1", "t2"}}},
      {"durations 1000 ms apart join",
       {song("t1", "a1", 3, "Song", durationMs(200000)),
        song("t2", "a1", 3, "Song", durationMs(201000))},
       {},
       signalsAt(-1),
       {{"t1", "t2"}}},
      {"durations 1001 ms apart skip the whole group",
       {song("t1", "a1", 3, "Song", durationMs(200000)),
        song("t2", "a1", 3, "Song", durationMs(201001)), song("t3", "a1", 3, "Song")},
       {},
       signalsAt(-1),
       {}},
      {"punctuation alone is no title",
       {song("t1", "a1", 3, "..."), song("t2", "a1", 3, "!!")},
       {},
       signalsAt(-1),
       {}},
      {"track number 0 is no slot",
       {song("t1", "a1", 0, "Song"), song("t2", "a1", 0, "Song")},
       {},
       signalsAt(250),
       {}},
      {"track number 0 still joins by content hash",
       {song("t1", "a1", 0, "Song", [](auto& r) { r.contentHash = "ABC"; }),
        song("t2", "a9", 0, "Other", [](auto& r) { r.contentHash = " abc "; })},
       {},
       signalsAt(-1),
       {{"t1", "t2"}}},
      {"one slot of three rows joins all to the smallest track",
       {song("t3", "a1", 1, "Song"), song("t1", "a1", 1, "Song"), song("t2", "a1", 1, "Song"),
        song("t1", "a1", 1, "Song", [](auto& r) { r.fileId = "second-file"; })},
       {},
       signalsAt(-1),
       {{"t1", "t2", "t3"}}},
  });
}

// Two rows of the same song in two album entities that the slot never
// joins: an edition when the albums share a root (the artists differ, so
// no album context is shared), an album context when they do not.
Rows editionPair(const Edit& first, const Edit& second) {
  return {song("t1", "a1", 2, "Song", first),
          song("t2", "a2", 2, "Song", [second](MusicReconcileTrack& r) {
            // The artist is set before the caller's edit runs, so that edit can still replace it
            // or change the album title. Capturing second by value keeps the lambda independent of
            // the parameter.
            r.artist = "Guest";
            second(r);
          })};
}
// Two album entities with equal title and artists. With no album union, the shared album context
// is what lets a signal join them.
Rows copyPair(const Edit& first, const Edit& second) {
  return {song("t1", "a1", 2, "Song", first), song("t2", "a2", 2, "Song", second)};
}

// Checks the signals that need a shared edition or album context, each in both settings, switched
// on and off. Content hash is absent because it needs no such context and has its own test below.
TEST(MusicTrackUnionSlotTest, StrongSignalsJoinWithinEditionOrAlbumContext) {
  const std::vector<std::pair<std::string, std::string>> sameRoot = {{"a1", "a2"}};
  struct Signal {
    const char* name;
    Edit set;
    // A pointer to the switch of this signal, so the loop can turn off exactly the one under test.
    bool MusicTrackSignals::*flag;
  };
  const std::vector<Signal> signals = {
      {"release track", [](auto& r) { r.releaseTrackId = "rt-1"; },
       &MusicTrackSignals::releaseTrack},
      {"recording", [](auto& r) { r.recordingIds = {"rec-1"}; }, &MusicTrackSignals::recording},
      {"acoustid", [](auto& r) { r.acoustId = "ac-1"; }, &MusicTrackSignals::acoustId},
      {"file size", [](auto& r) { r.size = 4096; }, &MusicTrackSignals::fileSize},
  };
  std::vector<PartitionCase> cases;
  for (const auto& s : signals) {
    MusicTrackSignals off = signalsAt(-1);
    // The other four signals stay on. Since the pair shares nothing else, staying apart proves
    // that the join came from this signal and not from another path.
    off.*(s.flag) = false;
    cases.push_back({s.name, editionPair(s.set, s.set), sameRoot, signalsAt(-1), {{"t1", "t2"}}});
    cases.push_back({s.name, copyPair(s.set, s.set), {}, signalsAt(-1), {{"t1", "t2"}}});
    cases.push_back({s.name, editionPair(s.set, s.set), sameRoot, off, {}});
    cases.push_back({s.name, copyPair(s.set, s.set), {}, off, {}});
    // Without the shared root the edition pair has nothing in common.
    cases.push_back({s.name, editionPair(s.set, s.set), {}, signalsAt(-1), {}});
  }
  const Edit none = [](auto&) {};
  cases.push_back({"two release-track claims give no signal",
                   copyPair(
                       [](auto& r) {
                         // A row with two release-track claims is ambiguous and yields no value to
                         // match on. If the first claim were taken, rt-1 would meet the rt-1 of
                         // the other row and the tracks would join.
                         r.releaseTrackIds = {"rt-1", "rt-2"};
                       },
                       [](auto& r) { r.releaseTrackId = "rt-1"; }),
                   {},
                   signalsAt(-1),
                   {}});
  cases.push_back({"another album title is another edition",
                   editionPair([](auto& r) { r.size = 10; },
                               [](auto& r) {
                                 r.size = 10;
                                 // Both albums have one root and both files one size, yet the
                                 // tracks stay apart: an edition is the root together with the
                                 // album title, not the root alone.
                                 r.album = "Blue Album (Deluxe)";
                               }),
                   sameRoot,
                   signalsAt(-1),
                   {}});
  cases.push_back({"a shared release track with two recordings is refused",
                   copyPair(
                       [](auto& r) {
                         // The shared release track proposes the join and the guard refuses it,
                         // because the merged component would hold both rec-1 and rec-2.
                         r.releaseTrackId = "rt-1";
                         r.recordingId = "rec-1";
                       },
                       [](auto& r) {
                         r.releaseTrackId = "rt-1";
                         r.recordingId = "rec-2";
                       }),
                   {},
                   signalsAt(-1),
                   {}});
  cases.push_back({"a shared size with two acoustids is refused",
                   copyPair(
                       [](auto& r) {
                         // Size is the one thing that proposes this join. The AcoustIDs differ, so
                         // they give no match of their own and the merged component would claim
                         // two.
                         r.size = 7;
                         r.acoustId = "ac-1";
                       },
                       [](auto& r) {
                         r.size = 7;
                         r.acoustId = "ac-2";
                       }),
                   {},
                   signalsAt(-1),
                   {}});
  cases.push_back({"a shared size with durations 1001 ms apart is refused",
                   copyPair(
                       [](auto& r) {
                         // The spread is 101001 - 100000 = 1001 ms. The refusal comes although the
                         // window is -1: that switches off joining by duration, not the guard's
                         // check of durations on joins that other signals propose.
                         r.size = 7;
                         r.durationMs = 100000;
                       },
                       [](auto& r) {
                         r.size = 7;
                         r.durationMs = 101001;
                       }),
                   {},
                   signalsAt(-1),
                   {}});
  cases.push_back({"nothing shared", copyPair(none, none), {}, signalsAt(-1), {}});
  expectPartitions(cases);
}

// The window is inclusive: 200 ms apart joins at 200 and not at 199. A window of 0 still joins
// equal durations, whereas a negative one joins none, so 0 and -1 must not be treated alike.
TEST(MusicTrackUnionSlotTest, DurationsJoinWithinTheWindow) {
  const auto ms = [](int64_t v, const char* recording = "") {
    // The default empty recording counts as no claim. The lambda keeps the bare pointer, so
    // callers must pass text that outlives the edit, as the literals here do.
    return [v, recording](MusicReconcileTrack& r) {
      r.durationMs = v;
      r.recordingId = recording;
    };
  };
  expectPartitions({
      {"200 ms apart at 250", copyPair(ms(1000), ms(1200)), {}, signalsAt(250), {{"t1", "t2"}}},
      {"200 ms apart at 200", copyPair(ms(1000), ms(1200)), {}, signalsAt(200), {{"t1", "t2"}}},
      {"200 ms apart at 199", copyPair(ms(1000), ms(1200)), {}, signalsAt(199), {}},
      {"equal at 0", copyPair(ms(1000), ms(1000)), {}, signalsAt(0), {{"t1", "t2"}}},
      {"equal with no window", copyPair(ms(1000), ms(1000)), {}, signalsAt(-1), {}},
      {"within the window, recordings differ",
       copyPair(ms(1000, "r1"), ms(1200, "r2")),
       {},
       signalsAt(250),
       {}},
      {"edition at 250",
       editionPair(ms(1000), ms(1200)),
       {{"a1", "a2"}},
       signalsAt(250),
       {{"t1", "t2"}}},
      {"one edition of 1000, 1200 and 1400 ms at 250",
       {song("t1", "a1", 2, "Song", ms(1000)),
        song("t2", "a2", 2, "Song",
             [](auto& r) {
               // Neighbours are 200 ms apart, but the window limits the whole component. After t1
               // and t2 join, the span is 1000 to 1200; adding 1400 would make it 400, over 250,
               // so t3 stays alone in either row order.
               r.durationMs = 1200;
               r.artist = "Guest";
             }),
        song("t3", "a3", 2, "Song",
             [](auto& r) {
               r.durationMs = 1400;
               r.artist = "Third";
             })},
       {{"a1", "a2"}, {"a1", "a3"}},
       signalsAt(250),
       {{"t1", "t2"}}},
  });
}

// A content hash joins across albums, slots and titles, and even across different recordings.
// Hashes are compared trimmed and without regard to case, so " FF00" equals "ff00".
TEST(MusicTrackUnionSlotTest, ContentHashJoinsAcrossAlbums) {
  const auto hash = [](const char* h, const char* recording) {
    return [h, recording](MusicReconcileTrack& r) {
      r.contentHash = h;
      r.recordingId = recording;
    };
  };
  MusicTrackSignals hashOff = signalsAt(250);
  hashOff.contentHash = false;
  // The last two rows have the same track and album, so song gives them one file id, file-t2-a2,
  // and the role cover then puts that file under two roles. The whole hash group is skipped, which
  // leaves t1 unjoined although its own file has no conflict.
  Rows twoRoles = {song("t1", "a1", 1, "One", hash("ff00", "r1")),
                   song("t2", "a2", 5, "Two", hash("FF00", "r2")),
                   song("t2", "a2", 5, "Two", [](auto& r) {
                     r.contentHash = "ff00";
                     r.fileRole = "cover";
                   })};
  expectPartitions({
      {"different recordings, one hash",
       {song("t1", "a1", 1, "One", hash("ff00", "r1")),
        song("t2", "a2", 5, "Two", hash(" FF00", "r2"))},
       {},
       signalsAt(250),
       {{"t1", "t2"}}},
      {"switched off",
       {song("t1", "a1", 1, "One", hash("ff00", "r1")),
        song("t2", "a2", 5, "Two", hash("ff00", "r2"))},
       {},
       hashOff,
       {}},
      {"a file under two roles skips the hash group", twoRoles, {}, signalsAt(250), {}},
      {"three albums, one hash",
       {song("t3", "a1", 1, "One", hash("aa", "")), song("t2", "a2", 1, "Two", hash("aa", "")),
        song("t1", "a3", 1, "Three", hash("aa", ""))},
       {},
       signalsAt(-1),
       {{"t1", "t2", "t3"}}},
  });
}

// An album of n slots with songs "Song 1".. "Song n", its tracks named
// prefix1.. prefixn, no durations and no signals.
Rows albumCopy(const std::string& album, const std::string& prefix, int n,
               const std::function<void(int, MusicReconcileTrack&)>& edit = {}) {
  Rows rows;
  for (int i = 1; i <= n; ++i) {
    rows.push_back(song(prefix + std::to_string(i), album, i, "Song " + std::to_string(i),
                        [&](MusicReconcileTrack& r) {
                          // The check sits inside the wrapper because the wrapper itself is never
                          // empty, so song would call it even when no edit was given. Capturing by
                          // reference is fine here since song calls it before returning.
                          if (edit) edit(i, r);
                        }));
  }
  return rows;
}

// Takes the first list by value, so the caller's copy stays as it was while the rows of the second
// are appended.
Rows concat(Rows a, const Rows& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Tests the pairing of whole album copies, which needs neither signals nor durations in the rows
// but does need a window of 0 or more. A slot absent from one copy is tolerated up to a tenth,
// while a shared slot that disagrees rejects the entire pair.
TEST(MusicTrackUnionSlotTest, EquivalentAlbumCopiesPairTheirTracks) {
  const auto pairs = [](int n) {
    Groups want;
    for (int i = 1; i <= n; ++i) want.push_back({"p" + std::to_string(i), "q" + std::to_string(i)});
    // Groups come back in byte order, not numeric order: p10 sorts between p1 and p2. Without the
    // sort, the ten-slot expectation would not match.
    std::sort(want.begin(), want.end());
    return want;
  };
  Groups nineOfTen;
  for (int i = 1; i <= 9; ++i)
    nineOfTen.push_back({"p" + std::to_string(i), "q" + std::to_string(i)});
  std::sort(nineOfTen.begin(), nineOfTen.end());
  const auto moveTrack = [](int from, int to) {
    return [from, to](int i, MusicReconcileTrack& r) {
      // Number and title move together, so the track leaves its old slot and takes one that the
      // other copy lacks. Moving q10 to 11 leaves slots 1 to 9 shared, 9 of 10 on each side.
      // Moving p10 to 12 and q9 to 11 leaves 1 to 8, which is 80 per cent and too few.
      if (i == from) {
        r.trackNo = to;
        r.title = "Song " + std::to_string(to);
      }
    };
  };
  expectPartitions({
      {"ten identical slots",
       concat(albumCopy("a1", "p", 10), albumCopy("a2", "q", 10)),
       {},
       signalsAt(0),
       pairs(10)},
      {"no pairing without a window",
       concat(albumCopy("a1", "p", 10), albumCopy("a2", "q", 10)),
       {},
       signalsAt(-1),
       {}},
      {"three slots are too few",
       concat(albumCopy("a1", "p", 3), albumCopy("a2", "q", 3)),
       {},
       signalsAt(0),
       {}},
      {"one slot with another title",
       concat(albumCopy("a1", "p", 10), albumCopy("a2", "q", 10,
                                                  [](int i, auto& r) {
                                                    // Slot 4 exists in both copies but its titles
                                                    // disagree. This is a contradiction rather than a
                                                    // gap, so the other nine slots, which would be 90
                                                    // per cent, are not paired either.
                                                    if (i == 4) r.title = "Another Song";
                                                  })),
       {},
       signalsAt(0),
       {}},
      {"one slot with another recording",
       concat(
           albumCopy("a1", "p", 10, [](int i, auto& r) { r.recordingId = i == 7 ? "rec-a" : ""; }),
           albumCopy("a2", "q", 10, [](int i, auto& r) { r.recordingId = i == 7 ? "rec-b" : ""; })),
       {},
       signalsAt(0),
       {}},
      // Nine of ten slots shared on both sides is 90 per cent.
      {"nine of ten shared",
       concat(albumCopy("a1", "p", 10), albumCopy("a2", "q", 10, moveTrack(10, 11))),
       {},
       signalsAt(0),
       nineOfTen},
      {"eight of ten shared",
       concat(albumCopy("a1", "p", 10, moveTrack(10, 12)),
              albumCopy("a2", "q", 10, moveTrack(9, 11))),
       {},
       signalsAt(0),
       {}},
      {"another album title is another context",
       concat(albumCopy("a1", "p", 10),
              albumCopy("a2", "q", 10, [](int, auto& r) { r.album = "Red Album"; })),
       {},
       signalsAt(0),
       {}},
  });
}

// This count groups by album root, so uniting a1, a2 and a3 turns three equal slots into one group
// worth 3 - 1 = 2. It takes the disc as stored, so discs 0 and 1 are two slots here, although the
// track union-find above treats them as one. A group with conflicting artists or evidence adds 0.
TEST(MusicTrackUnionCountTest, SlotMergesInsideAlbumComponents) {
  struct Case {
    const char* name;
    Rows rows;
    std::vector<std::pair<std::string, std::string>> albumUnions;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"one slot, two tracks", {song("t1", "a1", 1, "Song"), song("t2", "a1", 1, "SONG")}, {}, 1},
      {"one slot, one track twice",
       {song("t1", "a1", 1, "Song"), song("t1", "a1", 1, "Song", [](auto& r) { r.fileId = "x"; })},
       {},
       0},
      {"disc 0 and disc 1 differ here",
       {song("t1", "a1", 1, "Song", [](auto& r) { r.disc = 0; }), song("t2", "a1", 1, "Song")},
       {},
       0},
      {"two albums alone", {song("t1", "a1", 1, "Song"), song("t2", "a2", 1, "Song")}, {}, 0},
      {"two albums in one component",
       {song("t1", "a1", 1, "Song"), song("t2", "a2", 1, "Song"), song("t3", "a3", 1, "Song")},
       {{"a1", "a2"}, {"a2", "a3"}},
       2},
      {"artist conflict",
       {song("t1", "a1", 1, "Song"), song("t2", "a1", 1, "Song", [](auto& r) { r.artist = "X"; })},
       {},
       0},
      {"two acoustids",
       {song("t1", "a1", 1, "Song", [](auto& r) { r.acoustId = "ac-1"; }),
        song("t2", "a1", 1, "Song", [](auto& r) { r.acoustIds = {"ac-2"}; })},
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringUnionFind albums = albumPartition(c.rows, c.albumUnions);
    EXPECT_EQ(musicTrackUnionCount(c.rows, albums), c.want);
  }
}

// Gives each pair of tracks its own reason to join, so that every counter can be worked out by
// hand. Each album has a single slot, below the four that album copies need, so copy pairing adds
// nothing at any window.
TEST(MusicTrackUnionCountTest, CountersMeasureEachSignalAndWindow) {
  // Seven copy pairs in seven album contexts, each joined by one thing.
  Rows rows;
  const auto pair = [&](const std::string& n, const Edit& a, const Edit& b) {
    // A title per pair keeps the pairs in separate album contexts. Otherwise tracks of different
    // pairs, all in slot 1 with the title Song, could meet in one group and blur the counts.
    const Edit context = [n](MusicReconcileTrack& r) { r.album = "Album " + n; };
    rows.push_back(song("x" + n, "ax" + n, 1, "Song", [&](auto& r) {
      context(r);
      a(r);
    }));
    rows.push_back(song("y" + n, "ay" + n, 1, "Song", [&](auto& r) {
      context(r);
      b(r);
    }));
  };
  const Edit releaseTrack = [](auto& r) { r.releaseTrackId = "rt"; };
  const Edit recording = [](auto& r) { r.recordingId = "rec"; };
  const Edit acoustId = [](auto& r) { r.acoustId = "ac"; };
  const Edit size = [](auto& r) { r.size = 99; };
  pair("1", releaseTrack, releaseTrack);
  pair("2", recording, recording);
  pair("3", acoustId, acoustId);
  pair(
      "4", [](auto& r) { r.contentHash = "h"; }, [](auto& r) { r.contentHash = "h"; });
  pair("5", size, size);
  pair(
      "6", [](auto& r) { r.durationMs = 5000; }, [](auto& r) { r.durationMs = 5000; });
  pair(
      "7", [](auto& r) { r.durationMs = 5000; }, [](auto& r) { r.durationMs = 5200; });
  pair(
      "8", [](auto& r) { r.durationMs = 5000; }, [](auto& r) { r.durationMs = 5800; });
  StringUnionFind albums = albumPartition(rows);

  MusicTrackMergeCounters want;
  // The signal sets are cumulative and give 1, 2, 3, 4 and 5 merges. Each counter is the step from
  // the set before, hence 1 five times, starting from 0 existing merges.
  want.releaseTrackMerges = 1;
  want.recordingTrackMerges = 1;
  want.acoustIdTrackMerges = 1;
  want.contentHashTrackMerges = 1;
  want.fileSizeTrackMerges = 1;
  want.durationTrackMerges = 2;
  // The window counters are measured against the 5 merges of the signals alone. The pairs with
  // durations are 0, 200 and 800 ms apart, so windows of 0 and 100 add 1, windows of 250 and 500
  // add 2, and 1000 adds 3.
  want.durationExactTrackMerges = 1;
  want.duration100TrackMerges = 1;
  want.duration250TrackMerges = 2;
  want.duration500TrackMerges = 2;
  want.duration1000TrackMerges = 3;
  // Five merges by signals plus the two pairs within 250 ms.
  want.strongMerges = 7;
  EXPECT_EQ(strongTrackMergeCounters(rows, albums, 0), want);
  EXPECT_EQ(musicStrongTrackUnionCount(rows, albums), 7);

  // The first counter is measured against the existing slot merges; a
  // negative difference is 0.
  MusicTrackMergeCounters fromBase = want;
  // With 5 existing merges the first difference is 1 - 5 = -4, reported as 0. The other counters
  // compare one run with another and do not move.
  fromBase.releaseTrackMerges = 0;
  EXPECT_EQ(strongTrackMergeCounters(rows, albums, 5), fromBase);

  struct Case {
    const char* name;
    MusicTrackSignals signals;
    int64_t want;
  };
  // The values are positional: release track, recording, AcoustID, content hash, file size,
  // window. Each signal set stands alone here instead of building on the previous one.
  const std::vector<Case> counts = {
      {"nothing", {false, false, false, false, false, -1}, 0},
      {"release track", {true, false, false, false, false, -1}, 1},
      {"size alone", {false, false, false, false, true, -1}, 1},
      {"hash alone", {false, false, false, true, false, -1}, 1},
      {"durations alone at 1000", {false, false, false, false, false, 1000}, 3},
  };
  for (const auto& c : counts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(musicTrackUnionCountWithSignals(rows, albums, c.signals), c.want);
  }
}

// The first partition keeps the albums apart, so the strong run joins nothing and any group must
// come from the second partition.
TEST(MusicTrackUnionCountTest, ConvergedPartitionAddsIdentityOfTheSecondAlbums) {
  // Two album entities of one title by two album-artist spellings: no
  // shared context, so only a shared album root puts them in one edition.
  const Rows rows = {
      song("t1", "a1", 1, "Song", [](auto& r) { r.recordingId = "rec"; }),
      song("t2", "a2", 1, "Song",
           [](auto& r) {
             // The recording is the same as in t1, but the other artist spelling takes away the
             // shared album context. The match therefore counts only once the second partition
             // unites a1 and a2.
             r.recordingId = "rec";
             r.albumArtist = "The Band";
             r.artist = "The Band";
           }),
      song("t3", "a3", 1, "Song",
           [](auto& r) {
             // A different recording means that uniting a1 and a3 brings no identity match, even
             // though slot number and title are equal.
             r.recordingId = "rec-3";
             r.albumArtist = "Band Three";
           }),
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> second;
    Groups want;
  };
  const std::vector<Case> cases = {
      {"apart in both", {}, {}},
      {"together in the second", {{"a1", "a2"}}, {{"t1", "t2"}}},
      {"another recording stays apart", {{"a1", "a3"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringUnionFind first = albumPartition(rows);
    StringUnionFind second = albumPartition(rows, c.second);
    StringUnionFind tracks = musicConvergedTrackUnionFind(rows, first, second);
    EXPECT_EQ(joined(tracks), c.want);
    // The expected groups here are pairs, each worth one merge, so the number of groups equals the
    // merge count. A larger group in the table would break this shortcut.
    EXPECT_EQ(stringUnionFindMergeCount(tracks), static_cast<int64_t>(c.want.size()));
  }
}

TEST(MusicTrackUnionGroupTest, GuardJudgesTheMergedComponent) {
  const Rows rows = {
      song("t1", "a1", 1, "S", [](auto& r) { r.durationMs = 1000; }),
      song("t2", "a2", 1, "S", [](auto& r) { r.durationMs = 1200; }),
      song("t3", "a3", 1, "S", [](auto& r) { r.durationMs = 1400; }),
      song("t4", "a4", 1, "S", [](auto& r) { r.recordingId = "rec-4"; }),
      song("t5", "a5", 1, "S", [](auto& r) { r.recordingId = "rec-5"; }),
      song("t6", "a6", 1, "S",
           [](auto& r) {
             r.fileId = "shared";
             r.fileRole = "main";
           }),
      song("t7", "a7", 1, "S",
           [](auto& r) {
             r.fileId = "shared";
             r.fileRole = "extra";
           }),
  };
  // One call to unite with its expected answer. The steps are not independent cases: moving or
  // removing one changes the components that later ones meet. For example, t2 and t3 pass at
  // tolerance 0 just because the step before has already joined them.
  struct Step {
    const char* a;
    const char* b;
    int64_t toleranceMs;
    bool want;
  };
  // In order: each step sees the components the earlier ones made.
  const std::vector<Step> steps = {
      {"t1", "t2", 250, true},    // spread 200
      {"t2", "t3", 250, false},   // the component would span 1000..1400
      {"t3", "t1", 400, true},    // a wider window accepts it
      {"t2", "t3", 0, true},      // one component already
      {"t4", "t5", 1000, false},  // two recordings
      {"t4", "t1", 1000, true},   // one recording, durations known once
      {"t6", "t7", 1000, false},  // one file under two roles
      {"t6", "", 1000, false},
      {"t6", "outside", 1000, true},  // a track without rows has no evidence
  };
  // The union-find is declared before the guard, and so destroyed after it, because the guard
  // refers to it throughout its life.
  StringUnionFind uf;
  MusicTrackUnionGuard guard(uf, rows);
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.a) + "+" + s.b);
    EXPECT_EQ(guard.unite(s.a, s.b, s.toleranceMs), s.want);
  }
  // t5 and t7 were refused every time and remain single, so they do not show up. A refused join
  // must leave no trace in the union-find.
  EXPECT_EQ(joined(uf), (Groups{{"outside", "t6"}, {"t1", "t2", "t3", "t4"}}));

  // Members the caller adds to the union-find after the guard was made join
  // without evidence, and a text viewing the union-find's own storage is
  // read before any member is added.
  uf.add("later-a");
  uf.add("later-b");
  EXPECT_TRUE(guard.unite("later-a", "later-b", 1000));
  for (int i = 0; i < 64; ++i) {
    // The view is fetched again in each round because unite adds a new member, and growing storage
    // may invalidate an older view. The many rounds make such growth likely while own is in use as
    // an argument.
    const std::string_view own = uf.text(uf.indexOf("later-a"));
    EXPECT_TRUE(guard.unite("grow-" + std::to_string(i), own, 1000));
  }
  // Each new member was joined to the component of later-a, so the last one must have the same
  // root.
  EXPECT_EQ(uf.find("grow-63"), uf.find("later-a"));

  // Album copies through a given guard, at tolerance 0.
  const Rows copies = concat(albumCopy("a1", "p", 5), albumCopy("a2", "q", 5));
  StringUnionFind tracks;
  MusicTrackUnionGuard copyGuard(tracks, copies);
  unionEquivalentMusicAlbumCopyTracks(copyGuard, 0);
  // Two copies of five slots meet both limits, five shared slots and all of each album. Ten
  // members in five groups give 10 - 5 = 5 merges.
  EXPECT_EQ(stringUnionFindMergeCount(tracks), 5);
}

// Checks the group predicates on their own. Artist conflict and evidence are independent: two
// artists leave the evidence compatible, while a file under two roles makes it incompatible
// without any artist conflict. An artist of "?" has an empty key and so conflicts with nobody.
TEST(MusicTrackUnionGroupTest, GroupTests) {
  struct Case {
    const char* name;
    Rows rows;
    bool artistConflict, evidenceCompatible, fileRoleConflict;
  };
  const std::vector<Case> cases = {
      {"plain", {song("t1", "a", 1, "S"), song("t2", "a", 1, "S")}, false, true, false},
      {"artists equal under the text key",
       {song("t1", "a", 1, "S", [](auto& r) { r.artist = "Beyoncé"; }),
        song("t2", "a", 1, "S", [](auto& r) { r.artist = "beyonce"; })},
       false,
       true,
       false},
      {"two artists",
       {song("t1", "a", 1, "S", [](auto& r) { r.artist = "A"; }),
        song("t2", "a", 1, "S", [](auto& r) { r.artist = "B"; })},
       true,
       true,
       false},
      {"empty artist is no artist",
       {song("t1", "a", 1, "S", [](auto& r) { r.artist = "?"; }), song("t2", "a", 1, "S")},
       false,
       true,
       false},
      {"one file, two roles",
       {song("t1", "a", 1, "S", [](auto& r) { r.fileId = "f "; }), song("t2", "a", 1, "S",
                                                                        [](auto& r) {
                                                                          // The other row has the id with a trailing space, so
                                                                          // the conflict shows up only if ids are trimmed
                                                                          // before they are grouped. Its role is the default
                                                                          // one, which differs from extra.
                                                                          r.fileId = "f";
                                                                          r.fileRole = "extra";
                                                                        })},
       false,
       false,
       true},
      {"one file, one role trimmed",
       {song("t1", "a", 1, "S",
             [](auto& r) {
               r.fileId = "f";
               r.fileRole = "x ";
             }),
        song("t2", "a", 1, "S",
             [](auto& r) {
               r.fileId = "f";
               r.fileRole = " x";
             })},
       false,
       true,
       false},
      {"two recordings in one row",
       {song("t1", "a", 1, "S",
             [](auto& r) {
               // The single field and the list are pooled, so one row can contradict itself: r1
               // and r2 are two recordings without a second row.
               r.recordingId = "r1";
               r.recordingIds = {"r2"};
             })},
       false,
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(musicTrackArtistConflict(c.rows), c.artistConflict);
    EXPECT_EQ(musicTrackEvidenceCompatible(c.rows), c.evidenceCompatible);
    EXPECT_EQ(musicTrackFileRoleConflict(c.rows), c.fileRoleConflict);
    // The combined test is derived from the two expectations instead of having a column of its
    // own, so it cannot disagree with them.
    EXPECT_EQ(musicBaseTrackGroupCompatible(c.rows), !c.artistConflict && c.evidenceCompatible);
  }
  // The empty id is dropped and b, present on two rows, is listed once.
  EXPECT_EQ(sortedMusicTrackIDs({song("b", "a", 1, "S"), song("", "a", 1, "S"),
                                 song("a", "a", 1, "S"), song("b", "a", 2, "S")}),
            (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace orvane::graph
