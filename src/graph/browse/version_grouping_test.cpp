// Tests of the automatic version grouping: the lossless test and the better
// version, album candidates and their matching, the three sources of track
// groups, their joining, and that the answer does not depend on input order.
#include "graph/browse/version_grouping.h"

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"

namespace orvane::graph {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A record of one file of a track with plausible defaults: a lossy MP3 of
// "Song" at position 1/1 of "Album" by "Artist", lasting 200 s.
musicVersionFile rec(const std::string& entity, const std::string& file,
                     const std::string& album = "") {
  // The recording identifier and release group stay empty, so until a test sets them two records
  // can group only through their albums. The path is built from the file identifier, so ties that
  // fall to the path are settled in file identifier order: "fa" gives "/m/fa", which sorts before
  // "/m/fb1".
  musicVersionFile f{
      .entityId = entity,
      .fileId = file,
      .albumId = album,
      .albumTitle = "Album",
      .albumArtist = "Artist",
      .trackTitle = "Song",
      .path = "/m/" + file,
      .extension = "mp3",
      .codec = "mp3",
      .disc = 1,
      .trackNo = 1,
      .durationMs = 200000,
      .bitrate = 320000,
      .sampleRate = 44100,
      .bitDepth = 0,
      .channels = 2,
      .size = 1000,
  };
  return f;
}

// Extension, codec and the lossless flag are changed together because the flag is a field of its
// own and does not follow from the other two by itself. The bit depth becomes 16, so a test that
// wants 24 bits has to set it after this call.
musicVersionFile flac(musicVersionFile f) {
  f.extension = "flac";
  f.codec = "flac";
  f.lossless = true;
  f.bitDepth = 16;
  return f;
}

// Works on a copy, so one base record can serve several positions. The disc is left as it is,
// which is 1 for a record fresh from rec.
musicVersionFile at(musicVersionFile f, int64_t trackNo, const std::string& title,
                    int64_t durationMs) {
  f.trackNo = trackNo;
  f.trackTitle = title;
  f.durationMs = durationMs;
  return f;
}

// Without a file this is the form of an album member; track members name both entity and file.
VersionMemberRef ref(const std::string& entity, const std::string& file = "") {
  return VersionMemberRef{.entityId = entity, .fileId = file};
}

// Sets as "type: member member ... -> primary" for readable comparisons.
std::vector<std::string> describe(const std::vector<autoVersionSet>& sets) {
  std::vector<std::string> out;
  for (const auto& s : sets) {
    std::string line = s.mediaType + ":";
    // Album members have no file and print as "A", track members as "t1/f1", so an expected line
    // shows which kind of reference a set holds.
    auto name = [](const VersionMemberRef& r) {
      return r.fileId.empty() ? r.entityId : r.entityId + "/" + r.fileId;
    };
    for (const auto& m : s.members) line += " " + name(m);
    line += " -> " + name(s.primary);
    out.push_back(line);
  }
  return out;
}

// Runs the whole grouping, so the lines may come from album matching, shared positions and shared
// recordings at once. A test aimed at one of these must choose records that the others leave
// alone.
std::vector<std::string> group(const std::vector<musicVersionFile>& files,
                               const std::set<std::string>& keptOut = {}) {
  return describe(autoMusicVersionSets(files, keptOut));
}

// Extension and codec are matched without regard to case or surrounding blanks (" FLAC ", " ALAC
// "), whereas a codec family known by its prefix is found only when the prefix stands at the very
// start.
TEST(VersionGroupingTest, LosslessTest) {
  struct Case {
    const char* ext;
    const char* codec;
    bool want;
  };
  const Case cases[] = {
      {"mp3", "mp3", false},     {"flac", "", true},      {" FLAC ", "", true},
      {"m4a", "alac", true},     {"m4a", " ALAC ", true}, {"m4a", "aac", false},
      {"wav", "", true},         {"", "pcm_s16le", true}, {"", "PCM_S24LE", true},
      {"", " pcm_s16le", false},  // the prefix test does not trim
      {"", "dsd_lsbf", true},    {"dsf", "", true},       {"", "wavpack", true},
      {"ogg", "vorbis", false},  {"", "", false},         {"opus", "opus", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ext) + "/" + c.codec);
    EXPECT_EQ(losslessAudioVersion(c.ext, c.codec), c.want);
  }
}

// In the cases that pit two rules against each other, the loser is ahead on the later rule, so
// swapping those two rules would turn the answer round. The remaining cases tie on the rules
// before the one they test.
TEST(VersionGroupingTest, BetterVersionByTheFirstRuleThatTellsThemApart) {
  auto hiRes = flac(rec("t", "hi"));
  hiRes.sampleRate = 96000;
  hiRes.bitDepth = 24;
  auto cd = flac(rec("t", "cd"));
  // More depth than deep (24 bits against 16) but a lower rate (44100 against 48000), so deep wins
  // only if the sample rate is looked at before the bit depth.
  cd.bitDepth = 24;
  cd.sampleRate = 44100;
  auto deep = flac(rec("t", "deep"));
  deep.sampleRate = 48000;
  deep.bitDepth = 16;
  auto surround = rec("t", "surround");
  surround.channels = 6;
  // Well below loud's 999000, so the six channels must decide before the bitrate does.
  surround.bitrate = 128000;
  auto loud = rec("t", "loud");
  loud.bitrate = 999000;
  auto big = rec("t", "big");
  big.size = 5000;
  auto sameA = rec("t", "z1");
  sameA.path = "/a";
  auto sameB = rec("t", "z2");
  sameB.path = "/b";
  auto samePathLater = rec("t", "z3");
  // Equal to sameA in what is compared up to and including the path, which leaves "z1" against
  // "z3" to decide.
  samePathLater.path = "/a";

  struct Case {
    const char* what;
    musicVersionFile x, y;
  };
  const Case cases[] = {
      {"lossless beats a higher bitrate", cd, loud},
      {"sample rate before bit depth", deep, cd},
      {"24/96 beats 24/44.1", hiRes, cd},
      {"5.1 lossy beats stereo lossy", surround, loud},
      {"bitrate before size", loud, big},
      {"a larger file", big, rec("t", "small")},
      {"the path that sorts first", sameA, sameB},
      {"with equal paths the file identifier", sameA, samePathLater},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(betterVersionFile(c.x, c.y));
    // Asking both ways round shows that exactly one of the two is better; a rule that answered
    // true for both would make the primary depend on input order.
    EXPECT_FALSE(betterVersionFile(c.y, c.x));
  }
  // No file is better than itself, as a strict order requires.
  EXPECT_FALSE(betterVersionFile(cd, cd));
}

// No record here has a recording identifier, so the link is the shared position on album A: the
// same disc, track number and title. With a single album there is nothing to match it with, hence
// no album line.
TEST(VersionGroupingTest, EncodesOfOneTrackOnOneAlbumMakeOneTrackSet) {
  EXPECT_THAT(group({rec("t1", "f-mp3", "A"), flac(rec("t1", "f-flac", "A"))}),
              ElementsAre("track: t1/f-flac t1/f-mp3 -> t1/f-flac"));
  // Two track entities of one position, the better one second in key order.
  EXPECT_THAT(group({flac(rec("t2", "f2", "A")), rec("t1", "f1", "A")}),
              ElementsAre("track: t1/f1 t2/f2 -> t2/f2"));
  // A single file of each position groups nothing.
  EXPECT_THAT(group({rec("t1", "f1", "A"), at(rec("t2", "f2", "A"), 2, "Other", 100000)}),
              IsEmpty());
}

TEST(VersionGroupingTest, AlbumsOfOneReleaseGroupMatchWhateverTheirTracklists) {
  auto std1 = rec("s1", "fs1", "A-std");
  auto std2 = at(rec("s2", "fs2", "A-std"), 2, "Two", 180000);
  auto dlx1 = rec("d1", "fd1", "B-dlx");
  auto dlx2 = at(rec("d2", "fd2", "B-dlx"), 2, "Two", 180500);
  auto dlx3 = at(rec("d3", "fd3", "B-dlx"), 3, "Bonus", 240000);
  // Padding and upper case here against plain lower case below: the two albums meet only if
  // release group identifiers are compared trimmed and without case.
  for (auto* f : {&std1, &std2}) f->albumGroupId = " RG-1 ";
  for (auto* f : {&dlx1, &dlx2, &dlx3}) {
    f->albumGroupId = "rg-1";
    // A different title rules out a match by artist and title, so the release group alone has to
    // join the albums.
    f->albumTitle = "Album (Deluxe)";
  }
  // The deluxe edition has more tracks and is primary; the common positions
  // become track sets, the bonus track stays alone.
  EXPECT_THAT(group({std1, std2, dlx1, dlx2, dlx3}),
              ElementsAre("album: A-std B-dlx -> B-dlx", "track: d1/fd1 s1/fs1 -> d1/fd1",
                          "track: d2/fd2 s2/fs2 -> d2/fd2"));
}

TEST(VersionGroupingTest, AlbumsWithoutReleaseGroupMatchByArtistTitleAndTracklist) {
  struct Case {
    const char* what;
    int64_t otherDuration;
    std::string otherTitle;
    std::string otherArtist;
    bool match;
  };
  const Case cases[] = {
      {"1000 ms apart", 201000, "Album", "Artist", true},
      {"1001 ms apart", 201001, "Album", "Artist", false},
      {"title keys ignore case and spacing", 200000, "  ALBUM ", "artist", true},
      {"another title", 200000, "Album II", "Artist", false},
      {"another artist", 200000, "Album", "Someone", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = rec("ta", "fa", "A");
    auto b = rec("tb", "fb", "B");
    b.durationMs = c.otherDuration;
    b.albumTitle = c.otherTitle;
    b.albumArtist = c.otherArtist;
    const auto candidates = buildAlbumVersionCandidates({a, b});
    ASSERT_EQ(candidates.size(), 2u);
    // Checked twice, on the pair directly and through the grouping. The grouping skips pairs it
    // holds to be impossible, and that shortcut must not lose the pair at exactly 1000 ms or let
    // in the one at 1001 ms.
    EXPECT_EQ(albumVersionsMatch(candidates[0], candidates[1]), c.match);
    EXPECT_EQ(matchAlbumVersionCandidates(candidates, {}).size(), c.match ? 1u : 0u);
  }
}

TEST(VersionGroupingTest, CandidatesNeedConsistentPositionsAndFullRecords) {
  // Two copies of one position more than 1000 ms apart: no candidate.
  auto cut = rec("t1", "f1", "A");
  auto longer = rec("t1", "f2", "A");
  longer.durationMs = 201001;
  EXPECT_THAT(buildAlbumVersionCandidates({cut, longer}), IsEmpty());
  // 201000 - 200000 is exactly 1000 ms, which still counts as agreement; the 1001 ms above did
  // not.
  longer.durationMs = 201000;
  ASSERT_EQ(buildAlbumVersionCandidates({cut, longer}).size(), 1u);

  // Records without album, artist, title or duration take no part.
  auto noArtist = rec("t2", "f3", "B");
  noArtist.albumArtist = "";
  auto noDuration = rec("t3", "f4", "C");
  noDuration.durationMs = 0;
  EXPECT_THAT(buildAlbumVersionCandidates({rec("t0", "f0"), noArtist, noDuration}), IsEmpty());

  // Tracks sort by disc, number and title; the reference is the first path.
  auto d2 = at(rec("x1", "g1", "D"), 1, "Later", 100000);
  d2.disc = 2;
  auto d1b = at(rec("x2", "g2", "D"), 2, "B", 100000);
  // Shares disc 1 and number 2 with d1b but not the title, so the two are separate positions and
  // "A" sorts before "B".
  auto d1a = at(rec("x3", "g3", "D"), 2, "A", 100000);
  auto d1aOther = at(rec("x3", "g0", "D"), 2, "A", 100900);
  // Sorts before "/m/g3", the path of d1a, so this record becomes the reference of their common
  // position although it comes last in the input. Its 100900 ms is within 1000 ms of the other's
  // 100000, so the album stays consistent.
  d1aOther.path = "/m/0-first";
  auto candidates = buildAlbumVersionCandidates({d2, d1b, d1a, d1aOther});
  ASSERT_EQ(candidates.size(), 1u);
  ASSERT_EQ(candidates[0].tracks.size(), 3u);
  EXPECT_EQ(candidates[0].tracks[0].title, "A");
  EXPECT_EQ(candidates[0].tracks[0].durationMs, 100900);  // the first path's record
  EXPECT_EQ(candidates[0].tracks[1].title, "B");
  EXPECT_EQ(candidates[0].tracks[2].disc, 2);
  // Four files on three tracks: the file that shares a position is still listed, which matters
  // because the file count helps to choose an album's primary.
  EXPECT_EQ(candidates[0].fileRows.size(), 4u);
}

TEST(VersionGroupingTest, AnInconsistentAlbumStillGroupsByRecording) {
  auto a1 = rec("t1", "f1", "A");
  auto a2 = rec("t1", "f2", "A");
  a2.durationMs = 205000;  // no album candidate for A
  auto b = rec("t2", "f3", "B");
  for (auto* f : {&a1, &a2, &b}) f->recordingId = "REC-1";
  b.recordingId = " rec-1 ";
  // The pool of the recording sorts as f1 and f3 at 200000 ms, then f2 at 205000 ms. The window
  // that starts at 200000 ms ends at 201000, so f2 is left alone and joins no set, even though it
  // belongs to the same track entity as f1.
  EXPECT_THAT(group({a1, a2, b}), ElementsAre("track: t1/f1 t2/f3 -> t1/f1"));
}

TEST(VersionGroupingTest, DurationWindowsAnchorAtTheShortestRecord) {
  auto a = rec("t1", "f1");
  auto b = rec("t2", "f2");
  auto c = rec("t3", "f3");
  a.durationMs = 200000;
  b.durationMs = 200900;
  c.durationMs = 201500;
  // Given in reverse to show that the pool is sorted first. The anchor a at 200000 ms takes b (900
  // ms longer) but not c (1500 ms longer). That c is only 600 ms from b does not count, since
  // distance is measured from the anchor; c then opens a window of its own and is dropped as a
  // single record.
  EXPECT_THAT(recordingDurationGroups({&c, &b, &a}),
              ElementsAre(ElementsAre(ref("t1", "f1"), ref("t2", "f2"))));
  for (auto* f : {&a, &b, &c}) f->recordingId = "rec";
  EXPECT_THAT(group({a, b, c}), ElementsAre("track: t1/f1 t2/f2 -> t1/f1"));
}

// Neither record has an album identifier, so album matching has no part in the results. A record
// without an album title stays out of the pool, which leaves one record and no group. The album
// artist is part of the pool key, so changing it puts the two records in separate pools.
TEST(VersionGroupingTest, RecordingPoolsNeedAlbumTitleArtistAndTitle) {
  auto a = rec("t1", "f1");
  auto b = rec("t2", "f2");
  a.recordingId = b.recordingId = "rec";
  b.albumTitle = "";
  EXPECT_THAT(group({a, b}), IsEmpty());
  b.albumTitle = "Compilation";  // the album title is not part of the pool key
  EXPECT_THAT(group({a, b}), ElementsAre("track: t1/f1 t2/f2 -> t1/f1"));
  b.albumArtist = "Various Artists";
  EXPECT_THAT(group({a, b}), IsEmpty());
}

TEST(VersionGroupingTest, GroupsThatShareAMemberAreJoined) {
  // f1 and f2 share a position of album A; only f2 carries the recording,
  // which f3 on album B shares.
  auto f1 = rec("t1", "f1", "A");
  auto f2 = flac(rec("t1", "f2", "A"));
  auto f3 = rec("t3", "f3", "B");
  // Keeps A and B from matching as albums; otherwise f3 would reach the others through its
  // position and the joining by recording would not be tested.
  f3.albumTitle = "Other Album";
  f2.recordingId = f3.recordingId = "rec";
  // The position gives {f1, f2} and the recording gives {f2, f3}; f2 lies in both, so one set of
  // three results. Its primary is chosen over the joined set, where f2 is the lossless file.
  EXPECT_THAT(group({f1, f2, f3}), ElementsAre("track: t1/f1 t1/f2 t3/f3 -> t1/f2"));

  // The third group ties the first two together, through b on one side and c on the other, but
  // only if references are trimmed before they are compared, as its c carries blanks in both
  // parts.
  const std::vector<std::vector<VersionMemberRef>> groups = {
      {ref("a", "1"), ref("b", "1")},
      {ref("c", "1"), ref("d", "1")},
      {ref("b", "1"), ref(" c", "1 ")},
      {ref("x", "1"), ref("x", "1")},  // one distinct reference: ignored
      {ref("e", "1"), ref("f", "1")},
  };
  const auto want =
      ElementsAre(ElementsAre(ref("a", "1"), ref("b", "1"), ref("c", "1"), ref("d", "1")),
                  ElementsAre(ref("e", "1"), ref("f", "1")));
  EXPECT_THAT(mergeOverlappingVersionGroups(groups), want);
  // In the first order the linking group arrives when {a, b} and {c, d} already stand apart and
  // must be fused; reversed, it comes before both and they attach to it. The answer has to be the
  // same.
  std::vector<std::vector<VersionMemberRef>> reversed(groups.rbegin(), groups.rend());
  EXPECT_THAT(mergeOverlappingVersionGroups(reversed), want);
}

TEST(VersionGroupingTest, AlbumMatchingIsNotTransitive) {
  // By artist and title: A~B and B~C within 1000 ms, A and C 2000 ms apart;
  // D matches C.
  const std::vector<musicVersionFile> files = {
      at(rec("ta", "fa", "A"), 1, "Song", 200000), at(rec("tb", "fb", "B"), 1, "Song", 201000),
      at(rec("tc", "fc", "C"), 1, "Song", 202000), at(rec("td", "fd", "D"), 1, "Song", 202500)};
  const auto candidates = buildAlbumVersionCandidates(files);
  // A starts a group and takes B, exactly 1000 ms away; C is 2000 ms and D 2500 ms from A. C then
  // starts its own group with D. B would match C too, but it is already placed, and a candidate is
  // placed once.
  EXPECT_THAT(matchAlbumVersionCandidates(candidates, {}),
              ElementsAre(ElementsAre(0u, 1u), ElementsAre(2u, 3u)));
  // Without D, C stays out of every album set.
  const auto withoutD = buildAlbumVersionCandidates({files[0], files[1], files[2]});
  // The only album C matches is B, which A has already taken, so C ends as a group of one and is
  // left out.
  EXPECT_THAT(matchAlbumVersionCandidates(withoutD, {}), ElementsAre(ElementsAre(0u, 1u)));
}

// A and B have one track each, so B's second file decides. The primary of the track set is chosen
// separately by file quality: the three files tie up to the path, where "/m/fa" sorts first, so it
// comes from the album that is not the primary.
TEST(VersionGroupingTest, AlbumPrimaryHasMostTracksThenMostFiles) {
  auto a = rec("ta", "fa", "A");
  auto b1 = rec("tb", "fb1", "B");
  auto b2 = rec("tb", "fb2", "B");
  for (auto* f : {&a, &b1, &b2}) f->albumGroupId = "rg";
  EXPECT_THAT(group({a, b1, b2}),
              ElementsAre("album: A B -> B", "track: ta/fa tb/fb1 tb/fb2 -> ta/fa"));
  b2.fileId = "fa-dup";  // equal counts: the smallest identifier
  b2.entityId = "ta";
  b2.albumId = "Z";
  // Now the three albums have one track and one file each. Looking at the first line is enough
  // because album sets come before track sets.
  EXPECT_EQ(describe(autoMusicVersionSets({a, b1, b2}, {})).front(), "album: A B Z -> A");
}

TEST(VersionGroupingTest, KeptOutAlbumsFormNoAlbumSetButStillGroupTracks) {
  auto a1 = rec("ta", "fa1", "A");
  auto a2 = flac(rec("ta", "fa2", "A"));
  auto b = rec("tb", "fb", "B");
  EXPECT_THAT(group({a1, a2, b}),
              ElementsAre("album: A B -> A", "track: ta/fa1 ta/fa2 tb/fb -> ta/fa2"));
  // With A kept out, B has no partner left, so tb/fb loses its only link to the others: there is
  // no recording identifier to bring it back. The two files of A still share a position and group.
  // Keeping out B gives the same result from the other side.
  EXPECT_THAT(group({a1, a2, b}, {"A"}), ElementsAre("track: ta/fa1 ta/fa2 -> ta/fa2"));
  EXPECT_THAT(group({a1, a2, b}, {"B"}), ElementsAre("track: ta/fa1 ta/fa2 -> ta/fa2"));
}

TEST(VersionGroupingTest, AlbumIdsAreTrimmedOnceAndABlankOneIsNoAlbum) {
  struct Case {
    const char* what;
    std::string idA, idB;
    std::set<std::string> keptOut;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"two blank ids of one release group", " ", "\t ", {}, {}},
      {"one blank id", "A", "  ", {}, {}},
      {"ids with white space", " A", "B\t", {}, {"album: A B -> A", "track: ta/fa tb/fb -> ta/fa"}},
      {"a kept-out id with white space", " A", "B", {"A "}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = rec("ta", "fa", c.idA);
    auto b = rec("tb", "fb", c.idB);
    // The shared release group would join the two albums whatever their titles, so an empty answer
    // must come from a blank or a kept-out identifier.
    a.albumGroupId = b.albumGroupId = "rg";
    for (const auto& candidate : buildAlbumVersionCandidates({a, b})) {
      // The trimmed form must be what the candidate stores, since results, ordering and the
      // kept-out comparison use it. With two blank identifiers this loop has nothing to visit, and
      // the comparison below carries the case.
      EXPECT_EQ(candidate.id, base::TrimSpace(candidate.id));
      EXPECT_FALSE(candidate.id.empty());
    }
    EXPECT_EQ(group({a, b}, c.keptOut), c.want);
  }
}

// The matching as specified, every later candidate compared with each one
// that starts a group.
std::vector<std::vector<std::size_t>> matchEveryPair(
    const std::vector<albumVersionCandidate>& candidates, const std::set<std::string>& keptOut) {
  std::vector<std::size_t> order(candidates.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indexes and leaves the candidates where they are, because the answer refers to positions
  // in the caller's list. The identifier order decides which album starts a group, and so which
  // neighbours it can take.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return candidates[a].id < candidates[b].id;
  });
  std::vector<bool> placed(candidates.size(), false);
  std::vector<std::vector<std::size_t>> out;
  for (std::size_t x = 0; x < order.size(); ++x) {
    const std::size_t a = order[x];
    // The kept-out identifiers are looked up exactly as given, without trimming, so callers must
    // pass them trimmed for this to agree with matchAlbumVersionCandidates.
    if (keptOut.count(candidates[a].id) || placed[a]) continue;
    placed[a] = true;
    std::vector<std::size_t> members{a};
    // Looking forward is enough: whatever stands before x is already placed or kept out.
    for (std::size_t y = x + 1; y < order.size(); ++y) {
      const std::size_t b = order[y];
      if (keptOut.count(candidates[b].id) || placed[b]) continue;
      // Compared with the album that started the group, not with the one added last. In a chain of
      // 0, 600 and 1200 ms the third stays out, though it is within 1000 ms of the second.
      if (!albumVersionsMatch(candidates[a], candidates[b])) continue;
      placed[b] = true;
      members.push_back(b);
    }
    if (members.size() >= 2) out.push_back(members);
  }
  return out;
}

// Albums of one artist and one title, as a library of untagged files has
// by the thousand, with tracklists drawn from a few.
std::vector<musicVersionFile> untaggedAlbums(int albums, int titles, int durations, int groups,
                                             unsigned seed) {
  // A fixed seed with a plain remainder gives the same catalogue on each standard library; the
  // standard distributions may draw different numbers from one library to the next.
  std::mt19937 rng(seed);
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::vector<musicVersionFile> files;
  for (int n = 0; n < albums; ++n) {
    // Identifiers sort as text, so "album-10" comes before "album-2" and the grouping order is not
    // the order of creation.
    const std::string album = "album-" + std::to_string(n);
    const int tracks = 1 + pick(3);
    const int title = pick(titles);
    // The test for groups comes first because pick(0) would divide by zero. With groups in use
    // about one album in four gets one, and the rest can match only by tracklist.
    const std::string groupId =
        groups > 0 && pick(4) == 0 ? "rg-" + std::to_string(pick(groups)) : "";
    // The title choice is fixed per album and enters each track's name: choice 2 gives "Track 12",
    // "Track 22", "Track 32". Two albums therefore have equal titles throughout only if they agree
    // in both choice and track count. Choices must stay below 10, or names of different positions
    // could coincide.
    for (int t = 1; t <= tracks; ++t) {
      auto f = at(
          rec("t" + album + "-" + std::to_string(t), "f" + album + "-" + std::to_string(t), album),
          t, "Track " + std::to_string(t * 10 + title), 0);
      // Durations 600 ms apart: neighbours match, the next but one does not.
      f.durationMs = 100000 * t + 600 * pick(durations);
      f.albumTitle = "Unknown Album";
      f.albumArtist = "Unknown Artist";
      f.albumGroupId = groupId;
      files.push_back(f);
    }
  }
  return files;
}

TEST(VersionGroupingTest, AlbumMatchingComparesOnlyWhatCanMatchAndAnswersAsEveryPair) {
  struct Case {
    const char* what;
    std::vector<musicVersionFile> files;
    std::set<std::string> keptOut;
  };
  // Album title and artist keep the defaults of rec, and the two track titles are fixed, so the
  // durations alone decide whether two such albums have the same tracklist.
  auto chain = [](const std::string& id, int64_t first, int64_t second) {
    return std::vector<musicVersionFile>{
        at(rec("t" + id + "1", "f" + id + "1", id), 1, "One", first),
        at(rec("t" + id + "2", "f" + id + "2", id), 2, "Two", second)};
  };
  auto join = [](std::vector<std::vector<musicVersionFile>> parts) {
    std::vector<musicVersionFile> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto grouped = [](std::vector<musicVersionFile> files, const std::string& groupId) {
    for (auto& f : files) f.albumGroupId = groupId;
    return files;
  };
  // In the first case B passes on track one (900 ms from A) but fails on track two (1500 ms),
  // while C passes on both. In the second, B is 1001 ms from A and C exactly 1000 ms below it, so
  // A takes C. In the third, A takes B by tracklist and C by release group. In the last small case
  // A and C are 1200 ms apart, and B, being kept out, cannot bring them together.
  const Case cases[] = {
      {"first tracks within the tolerance, second ones not",
       join({chain("A", 100000, 200000), chain("B", 100900, 201500), chain("C", 100100, 200900)}),
       {}},
      {"first tracks just outside the tolerance",
       join({chain("A", 100000, 200000), chain("B", 101001, 200000), chain("C", 99000, 200000)}),
       {}},
      {"a release group joins what the tracklist does not",
       join({grouped(chain("A", 100000, 200000), "rg"), chain("B", 100500, 200500),
             grouped(chain("C", 150000, 250000), "RG ")}),
       {}},
      {"a kept-out album in the middle of a chain",
       join({chain("A", 100000, 200000), chain("B", 100600, 200600), chain("C", 101200, 201200)}),
       {"B"}},
      {"many untagged albums", untaggedAlbums(400, 3, 5, 0, 1), {}},
      {"many untagged albums with release groups", untaggedAlbums(400, 2, 4, 6, 2), {}},
      {"many untagged albums, some kept out",
       untaggedAlbums(300, 2, 3, 3, 3),
       {"album-1", "album-7", "album-42", "album-100"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto candidates = buildAlbumVersionCandidates(c.files);
    const auto want = matchEveryPair(candidates, c.keptOut);
    // Compares the groups, their members and the order of both, so a faster search that finds the
    // right groups in another order fails as well.
    EXPECT_EQ(matchAlbumVersionCandidates(candidates, c.keptOut), want);
  }
  // The untagged tables do form sets, so the comparison above is not empty.
  const auto untagged = buildAlbumVersionCandidates(untaggedAlbums(400, 3, 5, 0, 1));
  EXPECT_GT(matchEveryPair(untagged, {}).size(), 10u);
}

TEST(VersionGroupingTest, TheAnswerDoesNotDependOnInputOrder) {
  std::vector<musicVersionFile> files;
  for (const std::string album : {"A", "B", "C"}) {
    for (int n = 1; n <= 3; ++n) {
      auto f = at(rec("t" + album + std::to_string(n), "f" + album + std::to_string(n), album), n,
                  "Song " + std::to_string(n), 100000 * n + (album == "B" ? 700 : 0));
      // The same files are thus linked by position and by recording. The answer must still hold
      // one set per song, which relies on overlapping groups being joined.
      f.recordingId = "rec-" + std::to_string(n);
      if (album == "C") f = flac(f);
      files.push_back(f);
    }
  }
  // A second file of tA1 at the same position. It gives A four files against three, which makes A
  // the primary album, and its 96000 Hz beats the lossless file of C at 44100 Hz for the first
  // song.
  files.push_back(flac(at(rec("tA1", "fA1-hires", "A"), 1, "Song 1", 100000)));
  files.back().sampleRate = 96000;
  files.back().recordingId = "rec-1";
  const auto want = autoMusicVersionSets(files, {});
  // One album set and one track set per position.
  EXPECT_THAT(describe(want), ElementsAre("album: A B C -> A",
                                          "track: tA1/fA1 tA1/fA1-hires tB1/fB1 tC1/fC1 -> "
                                          "tA1/fA1-hires",
                                          "track: tA2/fA2 tB2/fB2 tC2/fC2 -> tC2/fC2",
                                          "track: tA3/fA3 tB3/fB3 tC3/fC3 -> tC3/fC3"));
  std::mt19937 rng(7);
  for (int i = 0; i < 5; ++i) {
    std::shuffle(files.begin(), files.end(), rng);
    // Each pass shuffles the previous order further. The equality covers the order of the sets,
    // their members and the primaries, not just which files belong together.
    EXPECT_EQ(autoMusicVersionSets(files, {}), want);
  }
}

}  // namespace
}  // namespace orvane::graph
