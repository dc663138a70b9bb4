/*
 * Pins the JSON text of the evidence records and checks that reading it back gives an equal value.
 * The cases set fields by name, so those left out keep their in-class defaults, and that is how
 * omission of unset members is tested. They then match the text from base::ToJSON, or pass the
 * record through testing::RoundTrip and compare it using the defaulted operator==. Only the types
 * with a ReadJSON overload are round-tripped; the records holding byte fields are checked on the
 * writing side alone.
 */
#include "core/evidence.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "core/internal/roundtrip_test_util.h"

namespace orvane::core {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace evidence {

using ::testing::HasSubstr;
using ::testing::Not;

// A fixed moment instead of the clock, so separate calls give equal values.
base::Time someTime() { return base::Time::FromCivil({2023, 1, 2, 3, 4, 5}, 123000000, 0); }

TEST(ObservationJSON, NumValueZeroIsPresentAbsentIsOmitted) {
  Observation o{.id = "o",
                .subjectType = "file",
                .subjectId = "f",
                .namespace_ = "local.audio",
                .key = "loudness"};
  EXPECT_THAT(base::ToJSON(o), Not(HasSubstr("numValue")));
  o.numValue = 0;
  // The fragment also pins the order: numValue follows key directly because valueType is empty and
  // therefore left out between them.
  EXPECT_THAT(base::ToJSON(o), HasSubstr(R"("key":"loudness","numValue":0,)"));

  // A decoded zero stays a present zero.
  Observation back = testing::RoundTrip(o);
  // ASSERT stops the case here, since the next line dereferences the optional and must not run on
  // an empty one.
  ASSERT_TRUE(back.numValue.has_value());
  EXPECT_EQ(*back.numValue, 0);
}

TEST(ObservationJSON, BareObservation) {
  Observation o{
      .id = "o", .subjectType = "entity", .subjectId = "e", .namespace_ = "enrichment", .key = "k"};
  // Comparing the whole text proves that empty strings, the unset optionals and the zero
  // confidence and weight are all left out. createdAt is not optional, so a default time is still
  // written, as year 1.
  EXPECT_EQ(base::ToJSON(o),
            R"({"id":"o","subjectType":"entity","subjectId":"e","namespace":"enrichment",)"
            R"("key":"k","createdAt":"0001-01-01T00:00:00Z"})");
}

TEST(EvidenceJSON, ByteFieldsNeverWritten) {
  WaveformPeaks peaks{.id = "w", .fileId = "f", .format = "u8", .blob = "PEAKBYTES"};
  EXPECT_THAT(base::ToJSON(peaks), Not(HasSubstr("PEAKBYTES")));
  // The member name must be absent too, not merely its content.
  EXPECT_THAT(base::ToJSON(peaks), Not(HasSubstr("blob")));

  FeatureVector fv{.id = "v", .vectorBlob = "VECBYTES", .quantizedBlob = "QBYTES"};
  // "BYTES" ends both sample values, so one check covers vectorBlob and quantizedBlob.
  EXPECT_THAT(base::ToJSON(fv), Not(HasSubstr("BYTES")));
  EXPECT_THAT(base::ToJSON(fv), Not(HasSubstr("Blob")));

  TasteVector tv{.profileId = "default", .vectorBlob = "TASTEBYTES"};
  EXPECT_THAT(base::ToJSON(tv), Not(HasSubstr("TASTEBYTES")));
  // Here zeros are written, unlike the zero weight of an Observation.
  EXPECT_THAT(base::ToJSON(tv), HasSubstr(R"("signalCount":0,"totalWeight":0,)"));

  RawPayload raw{.id = "p", .source = "tmdb", .requestKey = "GET x", .bodyZstd = "ZSTDBYTES"};
  EXPECT_THAT(base::ToJSON(raw), Not(HasSubstr("ZSTDBYTES")));
  // This also covers bodyBlobRef, which is empty in this record and so must be omitted.
  EXPECT_THAT(base::ToJSON(raw), Not(HasSubstr("body")));
}

TEST(EvidenceJSON, RawValuesKeptAsGiven) {
  MediaTag tag{.id = "t",
               .subjectType = "file",
               .subjectId = "f",
               .container = "tag.credits",
               .key = "performers",
               .valueJson = {R"([{"z":1,"a":"x"}])"}};
  // With z ahead of a, the match fails if the raw value is parsed and written again with sorted
  // keys.
  EXPECT_THAT(base::ToJSON(tag), HasSubstr(R"("valueJson":[{"z":1,"a":"x"}])"));
  EXPECT_EQ(testing::RoundTrip(tag), tag);
}

TEST(EvidenceJSON, RoundTrips) {
  // Every field is set to something other than its default, so a member missing from either
  // WriteJSON or ReadJSON breaks the equality. A field added to Observation needs a value here to
  // get the same cover.
  Observation o{.id = "o",
                .subjectType = "file",
                .subjectId = "f",
                .namespace_ = "local.audio",
                .key = "bpm",
                .valueType = "number",
                .numValue = 120.5,
                .textValue = "t",
                .jsonValue = {R"({"b":2,"a":1})"},
                .unit = "bpm",
                .confidence = 0.9,
                .weight = 2,
                .source = "local/v1",
                .provenanceId = "p",
                .analyzerVersion = "3",
                .validFrom = someTime(),
                .validUntil = someTime(),
                .createdAt = someTime()};
  EXPECT_EQ(testing::RoundTrip(o), o);

  // valueJson stays unset, so an absent raw value has to come back equal as well; the case above
  // covers a filled one.
  MediaTag tag{.id = "t",
               .subjectType = "file",
               .subjectId = "f",
               .container = "tag.normalized",
               .key = "track",
               .description = "d",
               .lang = "en",
               .valueText = "3",
               .valueNum = 3,
               .valueBlobRef = "b",
               .sourceFileId = "f",
               .provenanceId = "p"};
  EXPECT_EQ(testing::RoundTrip(tag), tag);

  // The negative offset checks that the sign survives, and isSynced is true because a lost false
  // would go unnoticed.
  Lyric lyric{.id = "l",
              .entityId = "e",
              .fileId = "f",
              .recordingMbid = "m",
              .provider = "lrclib",
              .lang = "en",
              .isSynced = true,
              .offsetMs = -250,
              .plainText = "la",
              .lrcText = "[00:01.00]la",
              .linesJson = {R"([{"t":1000}])"},
              .hash = "h",
              .provenanceId = "p"};
  EXPECT_EQ(testing::RoundTrip(lyric), lyric);

  // The two entity ids differ, so swapping them between writer and reader would fail.
  IdentityClaim claim{.id = "c",
                      .provider = "musicbrainz.recording",
                      .externalId = "mbid",
                      .entityId = "e",
                      .canonicalEntityId = "e2",
                      .source = "embedded",
                      .confidence = 1,
                      .status = "canonical",
                      .createdAt = someTime(),
                      .updatedAt = someTime()};
  EXPECT_EQ(testing::RoundTrip(claim), claim);
}

}  // namespace evidence
}  // namespace
}  // namespace orvane::core
