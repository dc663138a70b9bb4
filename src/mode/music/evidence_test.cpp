/*
 * Checks how the raw and normalized tags of a music file become observations, credits, identity
 * claims, an evidence request and external ids. The first tests feed single strings to the
 * parsers. The later ones build a TrackTags by hand, run it through the builders and compare the
 * records with literal tables. Many expected lists are compared in order, so they also fix the
 * output order, which for raw tags follows the byte-wise sorting of the std::map keys. The tests
 * share no mutable state; the external id test collects its writes in a MemorySink of its own.
 */
#include "mode/music/evidence.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/crypto.h"
#include "base/json.h"
#include "mode/music/import_test_sink.h"
#include "mode/music/local_metadata.h"

namespace orvane::mode::music {
namespace {

// Returns the first match in list order, so a later observation with the same key stays hidden;
// tests that expect repeats count them instead. The pointer refers into obs and is valid while
// that vector lives unchanged. Null means the key is absent, so callers assert before they
// dereference.
const core::Observation* findObs(const std::vector<core::Observation>& obs,
                                 const std::string& key) {
  for (const auto& o : obs) {
    if (o.key == key) return &o;
  }
  return nullptr;
}

// Note names and Camelot codes must agree on one root. A minor key shares its Camelot number with
// the major key three semitones up: A minor is root 9, 9 + 3 = 12 wraps to 0, which is C major,
// hence 8A and 8B.
TEST(ParseKeyTagTest, NotesAndCamelotCodes) {
  struct Case {
    std::string text;
    int root;
    std::string scale, camelot;
  };
  const Case cases[] = {
      {"Am", 9, "minor", "8A"},  {"F#m", 6, "minor", "11A"},     {"8B", 0, "major", "8B"},
      {"8 a", 9, "minor", "8A"}, {"Db major", 1, "major", "3B"}, {"E\u266Dm", 3, "minor", "2A"},
      {"c", 0, "major", "8B"},   {"Bb min", 10, "minor", "3A"},  {"12A", 1, "minor", "12A"},
      {" G ", 7, "major", "9B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseKeyTag(c.text);
    // ASSERT rather than EXPECT, because the lines below dereference the optional.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->root, c.root);
    EXPECT_EQ(got->scale, c.scale);
    EXPECT_EQ(got->camelot, c.camelot);
  }
  // Case and spelling matter: "Bb min" parses above, but "BB" does not, as a capital B is no flat
  // sign. "Cb" and "E#" are refused although they name real pitches, and "13C" has both a number
  // past 12 and a letter other than A or B.
  for (std::string bad : {"H", "", "  ", "Cb", "E#", "BB", "13C"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseKeyTag(bad));
  }
}

TEST(ParseTagNumberTest, Values) {
  // A comma counts as the decimal point, units after the number are ignored, and the first of
  // several numbers wins: "x 12 y 13" gives 12.
  const std::pair<std::string, double> cases[] = {
      {"-6.54 dB", -6.54}, {"128 BPM", 128}, {"0,98", 0.98}, {"+3", 3}, {"x 12 y 13", 12}};
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = parseTagNumber(text);
    ASSERT_TRUE(got);
    EXPECT_DOUBLE_EQ(*got, want);
  }
  // Text without digits yields an empty optional, not 0, so callers can tell an absent number from
  // a real zero.
  EXPECT_FALSE(parseTagNumber("five"));
  EXPECT_FALSE(parseTagNumber(""));
}

// The size of the value selects the scale: 0.5 is taken as already normalized, 4 as stars (4 / 5 =
// 0.8) and 196 as a byte (196 / 255, about 0.769). Values outside the scales are clamped, -2 to 0
// and 300 to 1.
TEST(NormalizeRatingTest, Scales) {
  EXPECT_NEAR(normalizeRating(196), 196.0 / 255, 1e-12);
  EXPECT_DOUBLE_EQ(normalizeRating(4), 0.8);
  EXPECT_DOUBLE_EQ(normalizeRating(0.5), 0.5);
  EXPECT_DOUBLE_EQ(normalizeRating(-2), 0);
  EXPECT_DOUBLE_EQ(normalizeRating(300), 1);
}

TEST(CreditsTest, RolesAndPeople) {
  // The map sorts by byte value, capitals before small letters, so "performer:Guitar" comes last
  // however the entries are listed here. "PERFORMER: " has nothing after its colon and therefore
  // gives an empty role, and its 256-byte name is dropped while "Ok" stays.
  const std::map<std::string, std::string> raw = {
      {"performer:Guitar", "A; B"},
      {"ARTIST", "A"},
      {"TIPL", "Producer Name|Engineer Name\nThird"},
      {"Mix_Engineer", "M"},
      {"TITLE", "not a credit"},
      {"PERFORMER: ", std::string(256, 'x') + ";Ok"},
  };
  const std::vector<embeddedCredit> got = embeddedCredits(raw);
  // "A" appears under both "performer" and "guitar": the same name is kept once per role, not once
  // per list. The role taken from the tag name is lower-cased, and "Mix_Engineer" also loses its
  // underscore.
  const std::vector<embeddedCredit> want = {
      {"performer", "A"},
      {"mixengineer", "M"},
      {"", "Ok"},
      {"involved", "Producer Name"},
      {"involved", "Engineer Name"},
      {"involved", "Third"},
      {"guitar", "A"},
      {"guitar", "B"},
  };
  EXPECT_EQ(got, want);
}

TEST(ObservationsTest, ShapesAndUnits) {
  TrackTags tags;
  // INITIALKEY sorts before TKEY, so its "H" becomes the key_tag text. "H" does not parse as a
  // key, so the parsed key values come from the "Am" in TKEY.
  tags.raw = {{"TBPM", "128"},
              {"TKEY", "Am"},
              {"INITIALKEY", "H"},
              {"POPM", "196"},
              {"PCNT", "12"},
              {"REPLAYGAIN_TRACK_GAIN", "-6.54 dB"},
              {"REPLAYGAIN_TRACK_PEAK", "0.98"},
              {"MOOD", "calm"},
              {"RATING", "five"}};
  const auto obs = musicTagObservations("t1", tags);
  struct Want {
    std::string key, ns, type, text;
    std::optional<double> num;
    std::string unit, analyzer;
  };
  // An empty num means the observation must carry no number at all. "Am" is spread over several
  // observations: note "A", scale "minor", code "8A", root 9, and key_scale 0 for minor.
  const Want wants[] = {
      {"bpm_tag", "local.tags", "text", "128", {}, "", ""},
      {"bpm", "local.audio", "number", "", 128.0, "bpm", "embedded-tag/v1"},
      {"key_tag", "local.tags", "text", "H", {}, "", ""},  // first is INITIALKEY ("H")
      {"key", "local.audio", "text", "A", {}, "", "embedded-tag/v1"},
      {"scale", "local.audio", "text", "minor", {}, "", "embedded-tag/v1"},
      {"camelot", "local.audio", "text", "8A", {}, "", "embedded-tag/v1"},
      {"key_root", "local.audio", "number", "", 9.0, "semitone", "embedded-tag/v1"},
      {"key_scale", "local.audio", "number", "", 0.0, "", "embedded-tag/v1"},
      {"embedded_playcount", "local.audio", "number", "", 12.0, "plays", "embedded-tag/v1"},
      {"replaygain_track_gain_db", "local.audio", "number", "", -6.54, "dB", "embedded-tag/v1"},
      {"mood", "local.audio", "text", "calm", {}, "", "embedded-tag/v1"},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.key);
    const core::Observation* o = findObs(obs, w.key);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->subjectType, "entity");
    EXPECT_EQ(o->subjectId, "t1");
    EXPECT_EQ(o->source, "embedded_tag");
    EXPECT_EQ(o->namespace_, w.ns);
    EXPECT_EQ(o->valueType, w.type);
    EXPECT_EQ(o->textValue, w.text);
    EXPECT_EQ(o->numValue, w.num);
    EXPECT_EQ(o->unit, w.unit);
    EXPECT_EQ(o->analyzerVersion, w.analyzer);
  }
  // The peak appears twice: as text and as a number without unit.
  int peaks = 0;
  // findObs would return just one of the two, so the repeats are counted.
  for (const auto& o : obs) peaks += o.key == "replaygain_track_peak" ? 1 : 0;
  EXPECT_EQ(peaks, 2);
  const core::Observation* rating = findObs(obs, "rating");
  ASSERT_NE(rating, nullptr);
  EXPECT_NEAR(*rating->numValue, 196.0 / 255, 1e-12);  // POPM; "five" adds no number
  // Exactly one rating shows that the unparsable "five" leaves no text observation under that key
  // either.
  int ratingNumbers = 0;
  for (const auto& o : obs) ratingNumbers += o.key == "rating" ? 1 : 0;
  EXPECT_EQ(ratingNumbers, 1);
  EXPECT_EQ(findObs(obs, "credits"), nullptr);
  EXPECT_TRUE(musicTagObservations("", tags).empty());
}

TEST(ObservationsTest, CreditsAsJSON) {
  TrackTags tags;
  tags.raw = {{"performer:Guitar", "A; B"}};
  const auto obs = musicTagObservations("t1", tags);
  // Both people end up in a single JSON observation instead of one observation per credit, with
  // role written before name.
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].key, "credits");
  EXPECT_EQ(obs[0].valueType, "json");
  EXPECT_EQ(obs[0].namespace_, "local.tags");
  EXPECT_EQ(obs[0].jsonValue.text,
            R"([{"role":"guitar","name":"A"},{"role":"guitar","name":"B"}])");
}

constexpr const char* kMB1 = "11111111-1111-1111-1111-111111111111";
constexpr const char* kMB2 = "22222222-2222-2222-2222-222222222222";

TEST(MapArtistTagIDsTest, Pairing) {
  struct Case {
    std::string value;
    std::vector<std::string> artists;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // Two ids for one artist pair nothing, since nothing tells which id belongs to that artist; a
  // single id with three artists goes to the first and leaves the others without one.
  const std::string two = std::string(kMB1) + ";" + kMB2;
  const Case cases[] = {
      {two, {"a1"}, {}},
      {two, {"a1", "a2"}, {{"a1", kMB1}, {"a2", kMB2}}},
      {kMB1, {"a1", "a2", "a3"}, {{"a1", kMB1}}},
      {"", {"a1"}, {}},
      {kMB1, {}, {}},
  };
  for (const auto& c : cases) {
    // The same value occurs in several cases, so the artist count is added to tell their failures
    // apart.
    SCOPED_TRACE(c.value + " / " + std::to_string(c.artists.size()));
    std::vector<std::pair<std::string, std::string>> got;
    mapArtistTagIDs(c.value, c.artists,
                    [&](const std::string& e, const std::string& id) { got.emplace_back(e, id); });
    EXPECT_EQ(got, c.want);
  }
}

TEST(AnalysisRequestTest, FormatAndOneRawTag) {
  TrackTags tags;
  tags.format = "id3v2.4";
  tags.raw = {{"TBPM", "128"}};
  core::File file{.uri = "file:///m/a.mp3", .extension = "mp3"};
  auto req = musicAnalysisRequest("f1", {"t1", "al1"}, "t1", "al1", file, tags, {}, {});
  EXPECT_EQ(req.modeId, "music");
  EXPECT_EQ(req.reason, "import");
  EXPECT_EQ(req.fileId, "f1");
  EXPECT_EQ(req.file, file);
  // One row for the format and one for the raw tag. Title, year and the other unset fields add no
  // rows.
  ASSERT_EQ(req.mediaTags.size(), 2u);
  EXPECT_EQ(req.mediaTags[0].container, "tag");
  EXPECT_EQ(req.mediaTags[0].key, "format");
  EXPECT_EQ(req.mediaTags[0].valueText, "id3v2.4");
  EXPECT_EQ(req.mediaTags[0].subjectType, "file");
  EXPECT_EQ(req.mediaTags[0].subjectId, "f1");
  EXPECT_EQ(req.mediaTags[0].sourceFileId, "f1");
  // The format is appended to the container name; with an empty format, as in the next test, the
  // container is plain "tag.raw" and there is no format row.
  EXPECT_EQ(req.mediaTags[1].container, "tag.raw.id3v2.4");
  EXPECT_EQ(req.mediaTags[1].key, "TBPM");
  ASSERT_EQ(req.observations.size(), 2u);
  EXPECT_EQ(req.observations[0].key, "bpm_tag");
  EXPECT_EQ(req.observations[1].key, "bpm");
  EXPECT_TRUE(req.identityClaims.empty());
  EXPECT_TRUE(req.lyrics.empty());
}

TEST(AnalysisRequestTest, FullTags) {
  TrackTags tags;
  tags.title = "Song";
  tags.artist = "A";
  tags.lyrics = "la la";
  tags.year = 1999;
  tags.trackNo = 3;
  tags.comment = "  ";  // blank: not written
  tags.raw = {{"TSRC", "USAAA0000001"}, {"BARCODE", "123; 456"}, {"performer:Bass", "P"}};
  tags.musicBrainz = {
      {"musicbrainz_trackid", kMB1}, {"musicbrainz_albumid", kMB2}, {"acoustid_id", "ac-1"}};
  auto req = musicAnalysisRequest("f1", {"t1"}, "t1", "al1", core::File{}, tags, {"ar1"}, {});

  std::vector<std::pair<std::string, std::string>> keys;
  for (const auto& t : req.mediaTags) keys.emplace_back(t.container, t.key);
  // Rows come in groups: normalized fields, raw tags, MusicBrainz tags, credits. The tag
  // musicbrainz_trackid is written as musicbrainz_releasetrackid, matching the release_track claim
  // made from it below.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"tag.normalized", "title"},
      {"tag.normalized", "artist"},
      {"tag.normalized", "lyrics"},
      {"tag.normalized", "year"},
      {"tag.normalized", "track"},
      {"tag.raw", "BARCODE"},
      {"tag.raw", "TSRC"},
      {"tag.raw", "performer:Bass"},
      {"tag.musicbrainz", "acoustid_id"},
      {"tag.musicbrainz", "musicbrainz_albumid"},
      {"tag.musicbrainz", "musicbrainz_releasetrackid"},
      {"tag.credits", "bass"}};
  EXPECT_EQ(keys, want);
  // Index 3 is the year row in the list above. Numeric fields fill valueNum and leave the text
  // empty.
  EXPECT_EQ(req.mediaTags[3].valueNum, 1999.0);
  EXPECT_EQ(req.mediaTags[3].valueText, "");
  EXPECT_EQ(req.mediaTags.back().valueJson.text, R"({"role":"bass","name":"P"})");

  ASSERT_EQ(req.lyrics.size(), 1u);
  EXPECT_EQ(req.lyrics[0].provider, "embedded");
  EXPECT_EQ(req.lyrics[0].entityId, "t1");
  EXPECT_EQ(req.lyrics[0].fileId, "f1");
  EXPECT_EQ(req.lyrics[0].plainText, "la la");
  EXPECT_EQ(req.lyrics[0].hash, "87c5aa89e6ddf9ad87a4d6f6297251d764ccdc75");
  EXPECT_FALSE(req.lyrics[0].isSynced);

  // Lyrics over the bound are stored cut, in the tag and the lyric row alike.
  std::string verse;
  while (verse.size() <= kMaxLyricsBytes) verse += "la la la la\n";
  tags.lyrics = verse;
  auto big = musicAnalysisRequest("f1", {"t1"}, "t1", "al1", core::File{}, tags, {"ar1"}, {});
  const std::string cut(boundedLyrics(verse));
  EXPECT_LT(cut.size(), verse.size());
  ASSERT_EQ(big.lyrics.size(), 1u);
  EXPECT_TRUE(big.lyrics[0].plainText == cut);
  // The hash is the lower-case hex SHA-1 of the stored, cut text. Hashing the full verse would
  // give a value that does not match plainText.
  EXPECT_EQ(big.lyrics[0].hash, base::HexLower(base::Sha1(cut)));
  for (const auto& t : big.mediaTags) {
    if (t.key == "lyrics") EXPECT_TRUE(t.valueText == cut);
  }

  struct Claim {
    std::string entity, provider, id;
  };
  // Release and barcode claims attach to the album, the others to the track. "123; 456" is split
  // into two barcode claims. The artist id "ar1" gets no claim because the tags hold no artist
  // ids.
  const Claim claims[] = {
      {"t1", "musicbrainz.release_track", kMB1},
      {"al1", "musicbrainz.release", kMB2},
      {"t1", "acoustid", "ac-1"},
      {"al1", "barcode", "123"},
      {"al1", "barcode", "456"},
      {"t1", "isrc", "USAAA0000001"},
  };
  ASSERT_EQ(req.identityClaims.size(), std::size(claims));
  for (size_t i = 0; i < std::size(claims); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(req.identityClaims[i].entityId, claims[i].entity);
    EXPECT_EQ(req.identityClaims[i].provider, claims[i].provider);
    EXPECT_EQ(req.identityClaims[i].externalId, claims[i].id);
    EXPECT_EQ(req.identityClaims[i].source, "embedded_tag");
    EXPECT_DOUBLE_EQ(req.identityClaims[i].confidence, 0.95);
  }
}

TEST(AnalysisRequestTest, PathRoadCarriesNoEvidence) {
  core::File file{.uri = "file:///m/a.flac", .extension = "flac"};
  auto req = musicAnalysisRequest("f1", {"t1", "al1"}, "t1", "al1", file, TrackTags{}, {"a"}, {});
  core::ScanAnalysisRequest want{.modeId = "music",
                                 .reason = "import",
                                 .file = file,
                                 .fileId = "f1",
                                 .entityIds = {"t1", "al1"}};
  // Compares the whole request, so a field that starts to be filled for empty tags fails here,
  // even one this test does not name. The artist id passed in leaves no trace without tags.
  EXPECT_EQ(req, want);
}

TEST(ExternalIDsTest, OnlyRecordingsReleasesAcoustIDsAndArtists) {
  TrackTags tags;
  // The track and recording ids differ on purpose: the recording URL expected below ends in kMB2,
  // which proves that it comes from musicbrainz_recordingid and that musicbrainz_trackid writes
  // nothing.
  tags.musicBrainz = {{"musicbrainz_trackid", kMB1},
                      {"musicbrainz_recordingid", kMB2},
                      {"musicbrainz_albumid", kMB1},
                      {"musicbrainz_artistid", std::string(kMB1) + "; " + kMB2},
                      {"acoustid_fingerprint", "AQAA"}};
  // The AcoustID id is present just among the raw tags here and must still be found. The ISRC,
  // like the fingerprint above, must not reach the sink.
  tags.raw = {{"ACOUSTID_ID", "ac-9"}, {"ISRC", "X"}};
  testing::MemorySink sink;
  addMusicExternalIDs("t1", "al1", {"a1", "a2"}, sink, tags, {});
  std::vector<std::string> got;
  for (const auto& e : sink.externalIds) got.push_back(e.entityId + " " + e.provider + " " + e.url);
  const std::vector<std::string> want = {
      std::string("t1 musicbrainz.recording https://musicbrainz.org/recording/") + kMB2,
      std::string("al1 musicbrainz.release https://musicbrainz.org/release/") + kMB1,
      "t1 acoustid https://acoustid.org/track/ac-9",
      std::string("a1 musicbrainz.artist https://musicbrainz.org/artist/") + kMB1,
      std::string("a2 musicbrainz.artist https://musicbrainz.org/artist/") + kMB2,
  };
  EXPECT_EQ(got, want);
  testing::MemorySink none;
  // With empty entity ids and no artists there is nothing to attach an id to, so the same tags
  // write nothing.
  addMusicExternalIDs("", "", {}, none, tags, {});
  EXPECT_TRUE(none.externalIds.empty());
}

}  // namespace
}  // namespace orvane::mode::music
