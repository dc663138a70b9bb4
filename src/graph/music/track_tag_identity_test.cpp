// The track tag identity repair: the reading of one tag row or value, the
// corrections of a file, and the repair over small catalogues (what it
// rewrites, what it leaves, its marker, its tasks and its second run).
#include "graph/music/track_tag_identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/music/music_store_test_fixture.h"
#include "graph/music/testing/music_catalog_builder.h"
#include "graph/music/testing/music_catalog_dump.h"
#include "graph/scan/group_commit.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;

// A well-formed MusicBrainz identifier standing for a label of at most 16
// bytes: the label's bytes in lower-case hex, padded with zeros, grouped
// 8-4-4-4-12. Distinct labels give distinct identifiers, in the labels' order.
std::string mbid(std::string_view label) {
  // A label longer than 16 bytes is cut below, so two labels that share their first 16 bytes would
  // give one identifier. This check reports such a label but does not stop the test.
  EXPECT_LE(label.size(), 16u) << label;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // The bytes are taken as unsigned so that one at or above 0x80 still indexes kHex from 0 to 15.
  // "R-1" gives 52, 2d and 31.
  for (unsigned char ch : label.substr(0, 16)) {
    hex += kHex[ch >> 4];
    hex += kHex[ch & 15];
  }
  // Zeros go on the right, which keeps the byte order of the labels: "a" becomes
  // 61000000-0000-0000-0000-000000000000 and sorts before the identifier of "b". Results that come
  // back sorted can therefore be written down by label.
  hex.resize(32, '0');
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

// The identifiers of the labels as one stored tag value holds them: each
// once, sorted, joined with ";".
std::string joinedMbids(std::initializer_list<std::string_view> labels) {
  // The set sorts the identifiers and drops repeats, so the order of the labels in a call does not
  // matter. {"R-E2", "R-E1"} gives R-E1 first, in the form the repair writes to a corrected row.
  std::set<std::string> ids;
  for (std::string_view l : labels) ids.insert(mbid(l));
  std::string out;
  for (const std::string& id : ids) out += (out.empty() ? "" : ";") + id;
  return out;
}

// One table checks three functions on the same key, so the raw and the extracted reading stand
// side by side. They part on the track identifier key, which is a recording for raw rows and a
// release track for normalised ones, and on keys with a namespace in front.
TEST(MusicBrainzTrackTagKeys, NormaliseAndKind) {
  struct Case {
    std::string key;
    std::string normalised;
    std::string_view rawKind;
    std::string_view extractedKind;
  };
  const std::string_view rec = kMusicBrainzRecordingKind, rt = kMusicBrainzReleaseTrackKind;
  // The kinds are expected by suffix for raw keys and by the whole normalised form for extracted
  // ones. "x:MusicBrainz Release Track Id" normalises to "xmusicbrainzreleasetrackid": the suffix
  // matches, but the leading "x" makes the exact comparison fail. In "Mü sic_Brainz" both bytes of
  // "ü" go, along with the space and the underscore.
  const Case cases[] = {
      {"MusicBrainz Release Track Id", "musicbrainzreleasetrackid", rt, rt},
      {"MUSICBRAINZ_RELEASETRACKID", "musicbrainzreleasetrackid", rt, rt},
      {"musicbrainz_releasetrackid", "musicbrainzreleasetrackid", rt, rt},
      // The track identifier names the recording in the raw tags, and was
      // stored as a release track by the tag reader.
      {"MUSICBRAINZ_TRACKID", "musicbrainztrackid", rec, rt},
      {"musicbrainz_recordingid", "musicbrainzrecordingid", rec, rec},
      // A namespace in front counts for raw keys only.
      {"----:com.apple.iTunes:MusicBrainz Track Id", "comappleitunesmusicbrainztrackid", rec, ""},
      {"x:MusicBrainz Release Track Id", "xmusicbrainzreleasetrackid", rt, ""},
      {"MUSICBRAINZ_ALBUMID", "musicbrainzalbumid", "", ""},
      {"TXXX", "txxx", "", ""},
      {"Mü sic_Brainz", "msicbrainz", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(normalizeMusicBrainzTrackTagKey(c.key), c.normalised);
    EXPECT_EQ(musicBrainzTrackTagKind(c.key), c.rawKind);
    EXPECT_EQ(extractedMusicBrainzTrackTagKind(c.key), c.extractedKind);
  }
}

// Covers which part counts as the description and what is left after it. A value without a usable
// part must give found as false and both texts empty.
TEST(MusicBrainzTrackTagValues, DescriptionPart) {
  struct Case {
    std::string value;
    bool found;
    std::string description;
    std::string rest;
  };
  // In the second row the name is matched after trimming and without regard to case, and "a | b"
  // keeps its inner separator because the following parts are joined again. In the third row the
  // first description wins, so the second one stays in rest as plain text.
  const Case cases[] = {
      {"lang=eng | description=MusicBrainz Release Track Id | T1", true,
       "MusicBrainz Release Track Id", "T1"},
      {" DESCRIPTION = Name  | a | b ", true, "Name", "a | b"},
      {"description=first | description=second | x", true, "first", "description=second | x"},
      // No part follows the description.
      {"lang=eng | description=MusicBrainz Track Id", false, "", ""},
      {"desc=x | y", false, "", ""},
      {"description x | y", false, "", ""},
      // Only " | " separates parts.
      {"description=x|y", false, "", ""},
      {"plain-value", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    DescribedMusicBrainzRawTagValue got = describedMusicBrainzRawTagValue(c.value);
    EXPECT_EQ(got.found, c.found);
    EXPECT_EQ(got.description, c.description);
    EXPECT_EQ(got.rest, c.rest);
  }
}

// Checks the choice between the kind of the key and the kind of the description, and that blank
// text cancels a kind that was already found.
TEST(MusicBrainzTrackTagValues, RawRowIdentity) {
  struct Case {
    std::string key;
    std::string value;
    std::string_view kind;
    std::string text;
  };
  const std::string_view rec = kMusicBrainzRecordingKind, rt = kMusicBrainzReleaseTrackKind;
  // For "TXXX" the key names no kind, so the description decides. An album description names none
  // either, so that row is no identity. With "description=whatever |  " the key does name a
  // release track, but nothing is left after the description part, so the row does not count.
  const Case cases[] = {
      {"TXXX", "description=MusicBrainz Release Track Id | T1", rt, "T1"},
      {"TXXX", "lang=eng | description=MusicBrainz Track Id | R1", rec, "R1"},
      // A bare free-text frame names nothing.
      {"TXXX", "T1", "", ""},
      {"TXXX", "description=MusicBrainz Album Id | A1", "", ""},
      // The key's own kind wins over the description's.
      {"TXXX:MusicBrainz Track Id", "description=MusicBrainz Release Track Id | X", rec, "X"},
      {"MUSICBRAINZ_TRACKID", "R1", rec, "R1"},
      {"MUSICBRAINZ_TRACKID", "  ", "", ""},
      {"MUSICBRAINZ_RELEASETRACKID", "description=whatever |  ", "", ""},
      // Not blank, though it yields no identifier.
      {"MUSICBRAINZ_RELEASETRACKID", ";", rt, ";"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value);
    RawMusicBrainzTrackTagIdentity got = rawMusicBrainzTrackTagIdentity(c.key, c.value);
    // The table has no separate flag: an empty expected kind means that no identity is expected.
    EXPECT_EQ(got.identity, !c.kind.empty());
    // The kind is compared for rows without an identity too, so it must come back empty there.
    // "MUSICBRAINZ_TRACKID" with a value of two spaces is such a row, although its key names a
    // recording.
    EXPECT_EQ(got.kind, c.kind);
    // The text has a promised meaning only along with an identity, so the table leaves it empty
    // for the other rows and it is not compared.
    if (got.identity) {
      EXPECT_EQ(got.value, c.text);
    }
  }
}

// Feeds one value at a time into an empty set and compares the whole set, so a piece kept by
// mistake fails as well as a piece lost.
TEST(MusicBrainzTrackTagValues, SplitsIdentifiers) {
  struct Case {
    std::string value;
    std::set<std::string> want;
  };
  const std::string a = mbid("a"), b = mbid("b"), c = mbid("c"), d = mbid("d");
  // Letter case is kept as written.
  const std::string mixed = "0F3b1A2c-4D5e-6F70-8192-A3b4C5d6E7f8";
  // Together with the mixed-case value this shows that identifiers are accepted in either case and
  // are not folded to lower case on the way into the set.
  const std::string upper = "5F2DABCD-EF01-4A2B-9C3D-0E1F2A3B4C5D";
  // The NUL bytes are built with an explicit length, because a plain literal would end at the
  // first one. A no-break space and an ideographic space stand around the upper-case value, so
  // trimming ASCII blanks alone would not pass. An identifier has 36 characters: a + "0" has 37
  // and a.substr(1) has 35, and both are dropped. A space does not split, so a + " " + b is a
  // single malformed piece.
  const Case cases[] = {
      {a + ";" + b + ", " + c + "|" + d, {a, b, c, d}},
      {b + ";" + a + ";" + b, {a, b}},
      {" ;; ,| ", {}},
      {"", {}},
      {std::string("\0", 1) + mixed + std::string("\0", 1), {mixed}},
      {"\u00a0" + upper + "\u3000", {upper}},
      // A piece that is not exactly one identifier is dropped.
      {"x y", {}},
      {"rec-court-1", {}},
      {a + "0", {}},
      {a.substr(1), {}},
      {"{" + a + "}", {}},
      {a + " " + b, {}},
      {"0f3b1a2c4d5e6f708192a3b4c5d6e7f8", {}},
      {"0g3b1a2c-4d5e-6f70-8192-a3b4c5d6e7f8", {}},
      // The well-formed pieces of a mixed value stay.
      {"x y;" + a + ", rec-court-1|" + b + "0;" + c, {a, c}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value);
    std::set<std::string> got;
    addMusicBrainzTrackIDs(got, k.value);
    EXPECT_EQ(got, k.want);
  }
}

// The correction works on sets that are already parsed, so short labels serve here in place of
// well-formed identifiers.
TEST(MusicBrainzTrackTagValues, CorrectsAFile) {
  struct Case {
    std::string name;
    MusicBrainzTrackFileEvidence evidence;
    MusicBrainzCorrectedTrackIDs want;
  };
  // In the second case the raw recording R is taken out of the normalised release tracks {R, T},
  // which leaves {T}; the normalised recording X is ignored because a raw recording row was seen.
  // In the fourth case the seen flag alone decides: the raw set is empty, so the normalised T is
  // not used as a fallback. In the last case R stays a recording, since no raw recording row was
  // seen.
  const Case cases[] = {
      {"normalised only",
       {.extractedRecordings = {"R"}, .extractedReleaseTracks = {"T"}},
       {{"R"}, {"T"}}},
      {"raw recording: the track id read as a release track goes",
       {.rawRecordingSeen = true,
        .rawRecordings = {"R"},
        .extractedRecordings = {"X"},
        .extractedReleaseTracks = {"R", "T"}},
       {{"R"}, {"T"}}},
      {"raw of both kinds win",
       {.rawRecordingSeen = true,
        .rawReleaseTrackSeen = true,
        .rawRecordings = {"R"},
        .rawReleaseTracks = {"T"},
        .extractedRecordings = {"X"},
        .extractedReleaseTracks = {"Y"}},
       {{"R"}, {"T"}}},
      {"a raw row seen without identifiers empties its kind",
       {.rawReleaseTrackSeen = true, .extractedRecordings = {"R"}, .extractedReleaseTracks = {"T"}},
       {{"R"}, {}}},
      {"raw release track only",
       {.rawReleaseTrackSeen = true,
        .rawReleaseTracks = {"T"},
        .extractedRecordings = {"R"},
        .extractedReleaseTracks = {"R"}},
       {{"R"}, {"T"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(correctedMusicBrainzTrackIDs(c.evidence), c.want);
  }
}

// A raw tag row of a file: container, key, value.
struct RawTag {
  std::string container;
  std::string key;
  std::string value;
};

// The two lists reach the database by different ways: musicBrainz goes through the catalogue
// builder as the normalised rows, while raw is inserted afterwards by rawTag().
struct FileSpec {
  std::vector<std::pair<std::string, std::string>> musicBrainz{};
  std::vector<RawTag> raw{};
};

// Holds the shared steps of the repair tests: build a catalogue, add raw rows by SQL, run the
// repair with its own batcher, then read the tables back as text lines.
class TrackTagIdentityRepairTest : public MusicStoreTest {
 protected:
  // Returns nothing because a fatal assertion needs a void function. It has to run before
  // rawTag(), which writes into the store that is built here.
  void build(const MusicCatalogBuilder& b) {
    base::Error err = b.build(ctx_, *store_);
    ASSERT_FALSE(err) << err.message();
  }

  // The id starts with "raw-" so that a test can count these rows later, and the running number
  // keeps ids apart when a file has several rows. The provenance is made from the file id, which
  // lets the tests work out which provenance a rewritten row has to carry.
  void rawTag(const std::string& fileId, const RawTag& t) {
    exec(
        "INSERT INTO media_tags(id,subject_type,subject_id,container,key,value_text,"
        "source_file_id,provenance_id) VALUES(?1,'file',?2,?3,?4,?5,?2,'provenance-'||?2)",
        {"raw-" + fileId + "-" + std::to_string(++rawTags_), fileId, t.container, t.key, t.value});
  }

  // Rows of the query, columns joined with "|", sorted.
  std::vector<std::string> lines(const std::string& query, const sql::Args& args = {}) {
    std::vector<std::string> out;
    base::Error err = store_->DB().Query(ctx_, query, args, [&](const sql::Row& row) {
      std::string line;
      for (int i = 0; i < row.ColumnCount(); ++i) {
        if (i > 0) line += "|";
        // NULL gets a word of its own so that it does not read like an empty text in the compared
        // lines.
        line += row.IsNull(i) ? "NULL" : row.Text(i);
      }
      out.push_back(std::move(line));
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
    // The queries carry no ORDER BY, so sorting here makes the result independent of row order.
    // Expected lists have to be sorted as well.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Gives "" when the query finds no row, which is how a marker that is not stored reads. With
  // several rows it gives the smallest line, so it is meant for queries with one result.
  std::string value(const std::string& query, const sql::Args& args = {}) {
    std::vector<std::string> got = lines(query, args);
    return got.empty() ? "" : got.front();
  }

  int64_t revision() {
    // The conversion throws on an empty text, so the singleton row has to exist.
    return std::stoll(value("SELECT revision FROM music_graph_revision WHERE singleton=1"));
  }

  std::string marker() {
    return value("SELECT value FROM meta WHERE key=?1", {kMusicBrainzTrackTagIdentityKey});
  }

  // Each call makes a new batcher on the same context as the repair, so a run that was cancelled
  // leaves nothing behind in the batcher of the next one. beforeTask runs ahead of each write task
  // and lets a test act between the plan and the writes, or between two tasks.
  base::Result<MusicBrainzTrackTagRepair> repair(const base::Context* ctx = nullptr,
                                                 std::function<void()> beforeTask = {}) {
    const base::Context& c = ctx != nullptr ? *ctx : ctx_;
    MetadataWriteBatcher writes(store_.get(), c);
    MusicRepairEnv env{.store = *store_, .writes = &writes, .beforeTask = std::move(beforeTask)};
    return RepairMusicBrainzTrackTagIdentities(c, env);
  }

  // A running total, so the tests compare two readings and use the difference.
  int64_t takes() { return store_->writerLockStats().takes; }

  // Serves both as the suffix for row ids and as the number of raw rows inserted, which is
  // compared with the table after the repair.
  int rawTags_ = 0;
};

// Each case is one track with its files; all share one catalogue and one
// run. Lines: tags "n|key|value" (n the file's position from 1), claims
// "provider|identifier|source|status", identifiers "provider|value|url".
TEST_F(TrackTagIdentityRepairTest, RederivesFilesAndTracks) {
  struct Case {
    std::string name;
    std::vector<FileSpec> files;
    MusicCatalogClaims claims{};       // on the first file
    std::vector<std::string> setup{};  // SQL run after the build, ?1 the track
    std::vector<std::string> wantTags{};
    std::vector<std::string> wantClaims{};
    std::vector<std::string> wantIds{};
    bool tagsKept = false;  // the stored identity rows are not rewritten
  };
  const std::string page = "https://musicbrainz.org/recording/";
  // These helpers build the start of an expected line; the cases append source and status to it.
  // recId() adds the page address, so it fits identifier lines only.
  const auto rec = [](std::string_view label) { return "musicbrainz.recording|" + mbid(label); };
  const auto rt = [](std::string_view label) { return "musicbrainz.release_track|" + mbid(label); };
  const auto recId = [&](std::string_view label) { return rec(label) + "|" + page + mbid(label); };
  const std::string upper = "5F2DABCD-EF01-4A2B-9C3D-0E1F2A3B4C5D";
  // The cases share one run, so a change to one of them also changes the totals expected after the
  // repair. A list left out means that no such row may exist: the last case expects no normalised
  // tags, claims or identifiers, because its raw release-track row was seen but ";" yields
  // nothing.
  const std::vector<Case> cases = {
      {.name = "swapped",
       .files = {{.musicBrainz = {{"musicbrainz_trackid", mbid("R-A")}},
                  .raw = {{"tag.raw.vorbis", "MUSICBRAINZ_TRACKID", mbid("R-A")}}}},
       .claims = {.releaseTracks = {mbid("R-A")}},
       .wantTags = {"1|musicbrainz_recordingid|" + mbid("R-A")},
       .wantClaims = {rec("R-A") + "|embedded_tag|active", rec("R-A") + "|external_ids|active"},
       .wantIds = {recId("R-A")}},
      {.name = "raw of both kinds",
       .files = {{.musicBrainz = {{"musicbrainz_recordingid", mbid("R-X")},
                                  {"musicbrainz_releasetrackid", mbid("T-X")}},
                  .raw = {{"TAG.RAW.vorbis", "MUSICBRAINZ_TRACKID", mbid("R-B")},
                          {"tag.raw.vorbis", "MUSICBRAINZ_RELEASETRACKID", mbid("T-B")}}}},
       .claims = {.recordings = {mbid("R-X")}, .releaseTracks = {mbid("T-X")}},
       .wantTags = {"1|musicbrainz_recordingid|" + mbid("R-B"),
                    "1|musicbrainz_releasetrackid|" + mbid("T-B")},
       .wantClaims = {rec("R-B") + "|embedded_tag|active", rec("R-B") + "|external_ids|active",
                      rt("T-B") + "|embedded_tag|active"},
       .wantIds = {recId("R-B")}},
      {.name = "described free-text frame",
       .files = {{.musicBrainz = {{"musicbrainz_recordingid", mbid("R-C")}},
                  .raw = {{"tag.raw.id3v2", "TXXX",
                           "lang=eng | description=MusicBrainz Release Track Id | " +
                               mbid("T-C")}}}},
       .claims = {.recordings = {mbid("R-C")}},
       .wantTags = {"1|musicbrainz_recordingid|" + mbid("R-C"),
                    "1|musicbrainz_releasetrackid|" + mbid("T-C")},
       .wantClaims = {rec("R-C") + "|embedded_tag|active", rec("R-C") + "|external_ids|active",
                      rt("T-C") + "|embedded_tag|active"},
       .wantIds = {recId("R-C")}},
      {.name = "bare free-text frame counts as nothing",
       .files = {{.musicBrainz = {{"musicbrainz_recordingid", mbid("R-D")}},
                  .raw = {{"tag.raw.id3v2", "TXXX", mbid("T-D")}}}},
       .claims = {.recordings = {mbid("R-D")}},
       .wantTags = {"1|musicbrainz_recordingid|" + mbid("R-D")},
       .wantClaims = {rec("R-D") + "|embedded_tag|active", rec("R-D") + "|external_ids|active"},
       .wantIds = {recId("R-D")},
       .tagsKept = true},
      {.name = "several identifiers in one value, malformed pieces dropped",
       .files = {{.musicBrainz = {{"musicbrainz_releasetrackid",
                                   mbid("T-E2") + ";T-E0;" + mbid("T-E1")}},
                  .raw = {{"tag.raw.vorbis", "MUSICBRAINZ_TRACKID",
                           mbid("R-E2") + ", rec-court-1, " + mbid("R-E1")}}}},
       .wantTags = {"1|musicbrainz_recordingid|" + joinedMbids({"R-E2", "R-E1"}),
                    "1|musicbrainz_releasetrackid|" + joinedMbids({"T-E2", "T-E1"})},
       .wantClaims = {rec("R-E1") + "|embedded_tag|active", rec("R-E2") + "|embedded_tag|active",
                      rt("T-E1") + "|embedded_tag|active", rt("T-E2") + "|embedded_tag|active"}},
      {.name = "two files with different recordings",
       .files = {{.musicBrainz = {{"musicbrainz_recordingid", mbid("R-F1")}}},
                 {.musicBrainz = {{"musicbrainz_recordingid", mbid("R-F2")}}}},
       .claims = {.recordings = {mbid("R-F1")}},
       .wantTags = {"1|musicbrainz_recordingid|" + mbid("R-F1"),
                    "2|musicbrainz_recordingid|" + mbid("R-F2")},
       .wantClaims = {rec("R-F1") + "|embedded_tag|active", rec("R-F2") + "|embedded_tag|active"},
       .tagsKept = true},
      {.name = "rejected recording",
       .files = {{.musicBrainz = {{"musicbrainz_recordingid", mbid("R-G")}}}},
       .claims = {.recordings = {mbid("R-G")}},
       .setup = {"UPDATE identity_claims SET status='rejected' WHERE entity_id=?1"},
       .wantTags = {"1|musicbrainz_recordingid|" + mbid("R-G")},
       .wantClaims = {rec("R-G") + "|embedded_tag|rejected"},
       .tagsKept = true},
      {.name = "namespaced raw key, upper case kept",
       .files = {{.raw = {{"tag.raw.mp4", "----:com.apple.iTunes:MusicBrainz Track Id", upper}}}},
       .wantTags = {"1|musicbrainz_recordingid|" + upper},
       .wantClaims = {"musicbrainz.recording|" + upper + "|embedded_tag|active",
                      "musicbrainz.recording|" + upper + "|external_ids|active"},
       .wantIds = {"musicbrainz.recording|" + upper + "|" + page + upper}},
      {.name = "another stored recording identifier stays",
       .files = {{.musicBrainz = {{"musicbrainz_recordingid", mbid("R-I")}}}},
       .claims = {.recordings = {mbid("R-I")}},
       .setup = {"INSERT INTO external_ids(id,entity_id,provider,external_id,url) "
                 "VALUES('xid-'||?1,?1,'musicbrainz.recording','" +
                 mbid("R-OLD") + "','')"},
       .wantTags = {"1|musicbrainz_recordingid|" + mbid("R-I")},
       .wantClaims = {rec("R-I") + "|embedded_tag|active"},
       .wantIds = {rec("R-OLD") + "|"},
       .tagsKept = true},
      {.name = "no identity tags: left alone",
       .files = {{}},
       .claims = {.recordings = {mbid("R-J")}, .releaseTracks = {mbid("T-J")}},
       .wantClaims = {rec("R-J") + "|embedded_tag|active", rt("T-J") + "|embedded_tag|active"}},
      {.name = "identity tags without identifiers empty the track",
       .files = {{.musicBrainz = {{"musicbrainz_releasetrackid", mbid("T-K")}},
                  .raw = {{"tag.raw.vorbis", "MUSICBRAINZ_RELEASETRACKID", ";"}}}},
       .claims = {.releaseTracks = {mbid("T-K")}}},
  };

  MusicCatalogBuilder b;
  auto trackOf = [](std::size_t i) { return "track-case-" + std::to_string(i); };
  // The file number starts at 1 to match the positions in the expected tag lines: the second file
  // of case 5 is "file-case-5-2".
  auto fileOf = [](std::size_t i, std::size_t n) {
    return "file-case-" + std::to_string(i) + "-" + std::to_string(n + 1);
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    b.addTrack({.id = trackOf(i), .title = cases[i].name});
    for (std::size_t n = 0; n < cases[i].files.size(); ++n) {
      // The claims go to the first file alone. In the case with two files the track therefore
      // starts with R-F1 claimed and R-F2 missing, and the repair has to add the second.
      b.addFile({.id = fileOf(i, n),
                 .path = "/music/" + fileOf(i, n) + ".flac",
                 .trackId = trackOf(i),
                 .musicBrainzTags = cases[i].files[n].musicBrainz,
                 .claims = n == 0 ? cases[i].claims : MusicCatalogClaims{}});
    }
  }
  // The builder writes the catalogue first; the raw rows and the setup statements then refer to
  // files, tracks and claims that exist by that time.
  build(b);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (std::size_t n = 0; n < cases[i].files.size(); ++n) {
      for (const RawTag& t : cases[i].files[n].raw) rawTag(fileOf(i, n), t);
    }
    for (const std::string& q : cases[i].setup) exec(q, {trackOf(i)});
  }
  // Collects row ids, not contents: a row deleted and written again with the same key and value
  // would look the same by content.
  auto tagIds = [&](std::size_t i) {
    std::vector<std::string> out;
    for (std::size_t n = 0; n < cases[i].files.size(); ++n) {
      auto got = lines(
          "SELECT id FROM media_tags WHERE container='tag.musicbrainz' AND "
          "source_file_id=?1",
          {fileOf(i, n)});
      out.insert(out.end(), got.begin(), got.end());
    }
    return out;
  };
  std::vector<std::vector<std::string>> before;
  for (std::size_t i = 0; i < cases.size(); ++i) before.push_back(tagIds(i));

  auto got = repair();
  ASSERT_TRUE(got) << got.error().message();
  // Files: swapped, both raw kinds, described frame, several identifiers, namespaced key and the
  // emptied one make 6. Tracks: those six, the bare frame (it lacks its identifier) and the
  // two-file track make 8. Recording claims: one each for R-A, R-B, R-F2 and the upper-case one,
  // two for R-E1 and R-E2. Release-track claims: T-B, T-C, T-E1 and T-E2. Identifiers: swapped,
  // both kinds, described, bare and namespaced, 5 in all; tracks with two recordings get none.
  EXPECT_EQ(*got, (MusicBrainzTrackTagRepair{.files = 6,
                                             .tracks = 8,
                                             .recordingClaims = 6,
                                             .releaseTrackClaims = 4,
                                             .recordingIdentifiers = 5}));
  EXPECT_EQ(marker(), "1");

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // This list is not sorted as a whole. It comes out in order because lines() sorts within a
    // file and the position in front rises from file to file, which holds while a case has fewer
    // than ten files.
    std::vector<std::string> tags;
    for (std::size_t n = 0; n < c.files.size(); ++n) {
      for (const std::string& l : lines("SELECT key,value_text FROM media_tags WHERE "
                                        "container='tag.musicbrainz' AND source_file_id=?1",
                                        {fileOf(i, n)})) {
        tags.push_back(std::to_string(n + 1) + "|" + l);
      }
    }
    std::vector<std::string> want = c.wantTags;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(tags, want);
    if (c.tagsKept) {
      EXPECT_EQ(tagIds(i), before[i]);
    }
    want = c.wantClaims;
    std::sort(want.begin(), want.end());
    // The whole set of claims of the track is compared, so an old claim that should have been
    // deleted fails the case just as a missing one does. The status is part of the line, which
    // shows that the rejected claim is kept as rejected and not replaced by an active one.
    EXPECT_EQ(lines("SELECT provider,external_id,source,status FROM identity_claims "
                    "WHERE entity_id=?1",
                    {trackOf(i)}),
              want);
    want = c.wantIds;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(
        lines("SELECT provider,external_id,url FROM external_ids WHERE entity_id=?1", {trackOf(i)}),
        want);
  }
  // Rewritten tags carry the provenance of the file's identity rows.
  EXPECT_EQ(lines("SELECT id FROM media_tags WHERE container='tag.musicbrainz' "
                  "AND COALESCE(provenance_id,'')<>'provenance-'||source_file_id"),
            std::vector<std::string>{});
  // The raw rows stay as they were.
  EXPECT_EQ(value("SELECT count(*) FROM media_tags WHERE id GLOB 'raw-*'"),
            std::to_string(rawTags_));
}

// The second call finds the marker and takes no lock; with the marker gone
// the plan finds nothing left to write and only the marker is stored again.
TEST_F(TrackTagIdentityRepairTest, SecondRunChangesNothing) {
  // The two files reach a correction by different ways: the first has its recording stored as a
  // release track, the second gains a recording from a described frame and keeps T-2, which is not
  // among its raw recordings.
  MusicCatalogBuilder b;
  b.addTrack({.id = "track-1"});
  b.addFile({.id = "file-1",
             .path = "/music/1.flac",
             .trackId = "track-1",
             .musicBrainzTags = {{"musicbrainz_trackid", mbid("Rec-1")}},
             .claims = {.releaseTracks = {mbid("Rec-1")}}});
  b.addTrack({.id = "track-2"});
  b.addFile({.id = "file-2",
             .path = "/music/2.flac",
             .trackId = "track-2",
             .musicBrainzTags = {{"musicbrainz_releasetrackid", mbid("T-2")}}});
  build(b);
  rawTag("file-1", {"tag.raw.vorbis", "MUSICBRAINZ_TRACKID", mbid("Rec-1")});
  rawTag("file-2",
         {"tag.raw.id3v2", "TXXX", "description=MusicBrainz Track Id | " + mbid("Rec-2")});

  auto first = repair();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->files, 2);
  // The state is recorded after the first run, so what follows is measured against the repaired
  // catalogue and not against the built one.
  const int64_t rev = revision();
  const std::string dump = musicCatalogDump(store_->DB());
  const std::string tagsQuery = "SELECT id,key,value_text FROM media_tags";
  const std::vector<std::string> tags = lines(tagsQuery);

  int64_t before = takes();
  auto second = repair();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, MusicBrainzTrackTagRepair{});
  EXPECT_EQ(takes(), before);

  // Removing the marker forces a full plan over data that is already correct. The lock count is
  // read after this statement so that the write made here is not part of the difference.
  exec("DELETE FROM meta WHERE key=?1", {kMusicBrainzTrackTagIdentityKey});
  before = takes();
  auto third = repair();
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(*third, MusicBrainzTrackTagRepair{});
  // The single take is the task that stores the marker. A second one would mean that the plan
  // still found rows to correct.
  EXPECT_EQ(takes() - before, 1);
  EXPECT_EQ(marker(), "1");
  // Storing the marker by itself must not move the music graph revision, or readers would see a
  // change where no music data changed.
  EXPECT_EQ(revision(), rev);
  EXPECT_EQ(musicCatalogDump(store_->DB()), dump);
  EXPECT_EQ(lines(tagsQuery), tags);

  // Shows that the marker written by the third run stops a later run just as the first one did.
  before = takes();
  auto fourth = repair();
  ASSERT_TRUE(fourth) << fourth.error().message();
  EXPECT_EQ(*fourth, MusicBrainzTrackTagRepair{});
  EXPECT_EQ(takes(), before);
}

// Tags added to a music file with nothing else changing still move both
// revisions, as an evidence batch's tags do.
TEST_F(TrackTagIdentityRepairTest, AddedTagsMoveTheRevisions) {
  MusicCatalogBuilder b;
  // The file has no track, so no claim or identifier can be written for it. Whatever moves the
  // revisions here has to be the added tag row.
  b.addFile({.id = "file-1", .path = "/music/1.flac", .tags = {.title = "One"}});
  build(b);
  rawTag("file-1", {"tag.raw.vorbis", "MUSICBRAINZ_TRACKID", mbid("R-1")});
  const int64_t music = revision();
  const std::string migration =
      value("SELECT revision FROM migration_graph_revision WHERE singleton=1");

  auto got = repair();
  ASSERT_TRUE(got) << got.error().message();
  // The fields not named stay zero, so this also states that no track was counted.
  EXPECT_EQ(*got, (MusicBrainzTrackTagRepair{.files = 1}));
  EXPECT_EQ(lines("SELECT key,value_text FROM media_tags WHERE container='tag.musicbrainz'"),
            std::vector<std::string>{"musicbrainz_recordingid|" + mbid("R-1")});
  EXPECT_GT(revision(), music);
  // The migration revision is held as text, so it is tested for being different; the music
  // revision is a number and is tested for growth.
  EXPECT_NE(value("SELECT revision FROM migration_graph_revision WHERE singleton=1"), migration);
}

// A file whose identity rows another writer changed after the plan is left
// alone; a track deleted after the plan is skipped.
TEST_F(TrackTagIdentityRepairTest, LeavesRowsChangedSinceThePlan) {
  MusicCatalogBuilder b;
  for (const std::string n : {"1", "2"}) {
    b.addTrack({.id = "track-" + n});
    b.addFile({.id = "file-" + n,
               .path = "/music/" + n + ".flac",
               .trackId = "track-" + n,
               .musicBrainzTags = {{"musicbrainz_trackid", mbid("R-" + n)}},
               .claims = {.releaseTracks = {mbid("R-" + n)}}});
  }
  build(b);
  rawTag("file-1", {"tag.raw.vorbis", "MUSICBRAINZ_TRACKID", mbid("R-1")});
  rawTag("file-2", {"tag.raw.vorbis", "MUSICBRAINZ_TRACKID", mbid("R-2")});

  // The hook runs before each task, and the exchange returns false on the first call alone. The
  // rows therefore change once, after the plan was made and before the first write.
  bool once = false;
  auto got = repair(nullptr, [&] {
    if (std::exchange(once, true)) return;
    // The new value makes the current identity rows of file-1 differ from those of the plan, which
    // is the condition for leaving the file as it is.
    exec(
        "UPDATE media_tags SET value_text=?1 WHERE source_file_id='file-1' "
        "AND container='tag.musicbrainz'",
        {mbid("R-new")});
    exec("DELETE FROM entities WHERE id='track-2'");
  });
  ASSERT_TRUE(got) << got.error().message();
  // Both files count although one was left alone, because the numbers describe the plan.
  EXPECT_EQ(got->files, 2);
  // file-1 keeps the value of the other writer under its old key. file-2 is still corrected
  // although its track is gone, since files are handled apart from their tracks.
  EXPECT_EQ(lines("SELECT source_file_id,key,value_text FROM media_tags "
                  "WHERE container='tag.musicbrainz'"),
            (std::vector<std::string>{"file-1|musicbrainz_trackid|" + mbid("R-new"),
                                      "file-2|musicbrainz_recordingid|" + mbid("R-2")}));
  // The claims of track-1 follow the plan and name R-1, not the R-new written meanwhile. The
  // release-track claim it started with is gone, and nothing was added for the deleted track-2.
  EXPECT_EQ(lines("SELECT entity_id,provider,external_id,source FROM identity_claims"),
            (std::vector<std::string>{
                "track-1|musicbrainz.recording|" + mbid("R-1") + "|embedded_tag",
                "track-1|musicbrainz.recording|" + mbid("R-1") + "|external_ids",
            }));
  // A file that was left alone does not hold back the marker, so a later run returns at once and
  // does not try that file again.
  EXPECT_EQ(marker(), "1");
}

// The marker stands only once every task committed: a run cancelled between
// its tasks leaves it unset, keeps what committed, and the next run finishes.
TEST_F(TrackTagIdentityRepairTest, StoresTheMarkerAfterTheLastTask) {
  constexpr int kFiles = 205;  // two tasks of files and three of tracks
  MusicCatalogBuilder b;
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = std::to_string(i);
    b.addTrack({.id = "track-" + n});
    // The tracks start without claims, so every one of them needs a write, and the number of track
    // tasks follows from the number of tracks.
    b.addFile({.id = "file-" + n,
               .path = "/music/" + n + ".flac",
               .trackId = "track-" + n,
               .musicBrainzTags = {{"musicbrainz_trackid", mbid("R-" + n)}}});
  }
  build(b);
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = std::to_string(i);
    rawTag("file-" + n, {"tag.raw.vorbis", "MUSICBRAINZ_TRACKID", mbid("R-" + n)});
  }
  const std::string fixedQuery =
      "SELECT count(*) FROM media_tags WHERE container='tag.musicbrainz' "
      "AND key='musicbrainz_recordingid'";

  base::CancelableContext cancelable = base::WithCancel(ctx_);
  int tasks = 0;
  // The hook cancels ahead of the second task. By then the first task has committed 200 files,
  // while the other 5 files and the tracks are still untouched.
  auto stopped = repair(&cancelable.ctx, [&] {
    if (++tasks == 2) cancelable.cancel();
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(marker(), "");
  // The work of the first task stays in the database after the failed run; it is not rolled back
  // with the rest.
  EXPECT_EQ(value(fixedQuery), "200");

  tasks = 0;
  auto done = repair(nullptr, [&] {
    // Read before each task, the last one included, so the marker cannot have been stored ahead of
    // the work it stands for.
    EXPECT_EQ(marker(), "") << "before task " << tasks;
    ++tasks;
  });
  ASSERT_TRUE(done) << done.error().message();
  // The plan is made anew, so the 200 files corrected by the stopped run no longer differ and 5
  // are left. The tracks count in full because no track task ran before the cancellation.
  EXPECT_EQ(done->files, kFiles - 200);
  EXPECT_EQ(done->tracks, kFiles);
  // One task for the 5 files and three for the tracks (100, 100 and 5). The marker is stored
  // within the last of them; a task of its own would make five.
  EXPECT_EQ(tasks, 4);
  EXPECT_EQ(marker(), "1");
  EXPECT_EQ(value(fixedQuery), std::to_string(kFiles));
}

}  // namespace
}  // namespace orvane::graph
