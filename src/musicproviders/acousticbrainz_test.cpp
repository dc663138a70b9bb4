/*
 * Checks three layers of the AcousticBrainz provider, from pure functions to whole lookups. Inline
 * JSON goes through rowMBID, which gives a row its identifier, and through acousticBrainzFacts,
 * which turns its descriptors into attributes, numbers and texts. The fixture tests then call
 * Enrich on a provider over a private copy of dump.jsonl, so a test may delete the file or count
 * index builds without disturbing another. Lookups on one provider share its index, which the
 * first lookup that needs the dump builds.
 */
#include "musicproviders/acousticbrainz.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json.h"
#include "musicproviders/acousticbrainz_test_support.h"
#include "storage/fs_errors.h"

namespace orvane::musicproviders {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace acousticbrainz {

using testing::ScratchDir;
using testing::trackWithRecording;
using testing::writeFile;

// Text that does not parse, or parses to something other than an object, records a failure without
// ending the test and yields an empty object. The failure prints the JSON, so a mistyped table row
// shows itself.
base::JsonObject object(std::string_view json) {
  auto v = base::ParseJson(json);
  EXPECT_TRUE(v && v->is_object()) << json;
  return v && v->is_object() ? v->get_object() : base::JsonObject{};
}

// The members are tried in a fixed order with "id" after the others, and a blank or non-string
// value passes the turn on: a numeric "mbid" of 7 leaves "z" from "id" to win. The winner is
// trimmed and lower-cased, so " R-1 " becomes "r-1". A number is not turned into text, hence the
// empty answer for an "id" of 42.
TEST(AcousticBrainzRowMBID, TakesTheFirstMemberWithText) {
  struct Case {
    const char* row;
    const char* want;
  } cases[] = {
      {R"({"mbid":"ABC-123"})", "abc-123"},
      {R"({"mbid":"x1","id":""})", "x1"},
      {R"({"mbid":"  ","recording_mbid":" R-1 "})", "r-1"},
      {R"({"recordingMbid":"Q9","id":"other"})", "q9"},
      {R"({"mbid":7,"id":"z"})", "z"},
      {R"({"id":42})", ""},
      {R"({"mbid":null,"recording_mbid":["a"]})", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(rowMBID(object(c.row)), c.want);
  }
}

// A class beginning with "not_" states the probability of the opposite, so "not_sad" at 0.75 is
// stored as sad 1 - 0.75 = 0.25. The expected valence fits (happy + 1 - sad) / 2 with an absent
// mood read as 0: happy 0.75 and sad 0.25 give 0.75, and sad 0.5 alone gives 0.25. When both moods
// are 0 or absent, no valence is expected at all.
TEST(AcousticBrainzFacts, ReadsTheDescriptors) {
  struct Case {
    const char* name;
    const char* row;
    const char* attrs;                        // the attributes, as JSON
    // The mood keys are flat here ("mood_happy") while the attributes nest the same values under
    // "mood_ab". The probabilities in the table are binary fractions such as 0.75 and 0.125, which
    // a double holds exactly, so plain equality is enough.
    std::map<std::string, double> numeric;    // the numeric facts
    std::map<std::string, std::string> text;  // the text facts
  } cases[] = {
      {"moods inside highlevel, a not_ class inverted",
       R"({"highlevel":{"mood_happy":{"value":"happy","probability":0.75},
                         "mood_sad":{"value":"not_sad","probability":0.75}}})",
       R"({"mood_ab":{"happy":0.75,"sad":0.25},"valence":0.75})",
       {{"mood_happy", 0.75}, {"mood_sad", 0.25}, {"valence", 0.75}},
       {}},
      {"descriptors at the top level",
       R"({"mbid":"a","mood_happy":{"value":"happy","probability":0.75},
           "mood_sad":{"value":"not_sad","probability":0.75}})",
       R"({"mood_ab":{"happy":0.75,"sad":0.25},"valence":0.75})",
       {{"mood_happy", 0.75}, {"mood_sad", 0.25}, {"valence", 0.75}},
       {}},
      {"an empty highlevel falls back to the top level",
       R"({"highlevel":{},"mood_party":{"value":"party","probability":0.5}})",
       R"({"mood_ab":{"party":0.5}})",
       {{"mood_party", 0.5}},
       {}},
      {"highlevel that is no object falls back to the top level",
       R"({"highlevel":"x","mood_party":{"value":"not_party","probability":0.75}})",
       R"({"mood_ab":{"party":0.25}})",
       {{"mood_party", 0.25}},
       {}},
      {"a probability of 0 reads all; an all that is an object reads 0",
       R"({"mood_relaxed":{"probability":0,"all":"0.5"},
           "mood_acoustic":{"value":"acoustic","all":{"acoustic":0.5}}})",
       R"({"mood_ab":{"relaxed":0.5,"acoustic":0.0}})",
       {{"mood_relaxed", 0.5}, {"mood_acoustic", 0}},
       {}},
      {"valence from sad alone",
       R"({"mood_sad":{"value":"sad","probability":0.5}})",
       R"({"mood_ab":{"sad":0.5},"valence":0.25})",
       {{"mood_sad", 0.5}, {"valence", 0.25}},
       {}},
      {"no valence when happy and sad are 0",
       R"({"mood_sad":{"value":"not_sad","probability":1}})",
       R"({"mood_ab":{"sad":0.0}})",
       {{"mood_sad", 0}},
       {}},
      {"danceability as stored, never inverted",
       R"({"danceability":{"value":"not_danceable","probability":0.25}})",
       R"({"danceability":0.25})",
       {{"danceability", 0.25}},
       {}},
      {"an instrumental track",
       R"({"voice_instrumental":{"value":" Instrumental ","probability":0.875}})",
       R"({"instrumental":true,"vocal":"instrumental"})",
       {{"instrumental_score", 0.875}},
       {{"vocal", "instrumental"}}},
      {"a sung track",
       R"({"voice_instrumental":{"value":"voice","probability":0.625}})",
       R"({"instrumental":false})",
       {{"instrumental_score", 0.625}},
       {}},
      {"the electronic score",
       R"({"mood_electronic":{"value":"electronic","probability":0.25}})",
       R"({"mood_ab":{"electronic":0.25},"electronic_score":0.25})",
       {{"mood_electronic", 0.25}},
       {}},
      {"no electronic score when the mood is 0",
       R"({"mood_electronic":{"value":"not_electronic","probability":1}})",
       R"({"mood_ab":{"electronic":0.0}})",
       {{"mood_electronic", 0}},
       {}},
      {"descriptors that are no object, empty, or without class and probability",
       R"({"mood_happy":"happy","mood_sad":{},"danceability":{"value":3,"probability":"x"},
           "voice_instrumental":[1]})",
       R"({})",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const acousticBrainzFactSet facts = acousticBrainzFacts(object(c.row));
    // Both sides are wrapped as JSON values so that the nested "mood_ab" object takes part in the
    // comparison; on a mismatch the computed attributes are printed as text.
    EXPECT_EQ(base::JsonValue(facts.attrs), base::JsonValue(object(c.attrs)))
        << base::SerializeJson(base::JsonValue(facts.attrs));
    // Comparing the whole map also catches a surplus fact, for instance a valence that should have
    // been left out.
    EXPECT_EQ(facts.numeric, c.numeric);
    EXPECT_EQ(facts.text, c.text);
  }
}

// The provider over a copy of the fixture dump.
class AcousticBrainzProviderTest : public ::testing::Test {
 protected:
  // googletest makes a new fixture object for each test, so folder, dump copy and provider are
  // fresh every time. No lookup is made here, which lets a test remove the dump or cancel a
  // context before the first indexing.
  void SetUp() override {
    dump_ = dir_.path() / "dump.jsonl";
    // testdataFile gives empty text for a file it cannot open, so a missing fixture shows up later
    // as rows that are not found.
    writeFile(dump_, testing::testdataFile("dump.jsonl"));
    provider_ = std::make_shared<AcousticBrainzProvider>(
        acousticBrainzProvider{.dumpPath = dump_.string()});
  }

  // Declared first, and so destroyed last: the test's hold on the provider is released before the
  // folder and what lies in it are removed.
  ScratchDir dir_;
  std::filesystem::path dump_;
  std::shared_ptr<AcousticBrainzProvider> provider_;
};

// Identifiers match without regard to case or surrounding blanks, and of two rows with the same
// identifier the first answers. A row that exists but yields no descriptor is reported as not
// found, just like an unknown recording. The cases depend on the rows of dump.jsonl, whose
// identifiers they name.
TEST_F(AcousticBrainzProviderTest, FindsTheRowOfTheRecording) {
  struct Case {
    const char* name;
    enrich::Input in;
    const char* attrs;  // the found row's attributes; null: not found
  } cases[] = {
      {"upper-case mbid found by its lower-case identifier", trackWithRecording("abc-123"),
       R"({"mood_ab":{"happy":0.75,"sad":0.25},"valence":0.75,"danceability":0.5,
           "instrumental":true,"vocal":"instrumental"})"},
      {"lower-case mbid found by an upper-case identifier",
       trackWithRecording(" LOWER-XYZ ", "MusicBrainz"), R"({"mood_ab":{"aggressive":0.25}})"},
      {"mbid beside an empty id", trackWithRecording("x1"),
       R"({"mood_ab":{"happy":0.25},"valence":0.625})"},
      {"a wrapper's lower-case member", trackWithRecording("wrapped-1"),
       R"({"mood_ab":{"electronic":0.25},"electronic_score":0.25})"},
      {"a wrapper's upper-case member is not found", trackWithRecording("wrapped-up"), nullptr},
      {"a row whose only identifier is a number", trackWithRecording("42"), nullptr},
      {"lines that are no JSON object are skipped", trackWithRecording("broken-1"), nullptr},
      {"a line cut short is skipped", trackWithRecording("broken-2"), nullptr},
      {"an array line is skipped", trackWithRecording("array-1"), nullptr},
      {"empty highlevel falls back to the top level", trackWithRecording("empty-high"),
       R"({"danceability":0.25})"},
      {"a row without any descriptor read", trackWithRecording("nothing-1"), nullptr},
      {"a line ending in CR LF", trackWithRecording("crlf-1"),
       R"({"mood_ab":{"sad":0.25},"valence":0.375})"},
      {"the first of two rows counts", trackWithRecording("dup-1"), R"({"danceability":0.125})"},
      {"the last line without its line end", trackWithRecording("last-1"),
       R"({"instrumental":false})"},
      {"an unknown recording", trackWithRecording("nowhere"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case goes through the same provider, which is what gives the build count after the
    // loop its meaning.
    auto got = provider_->Enrich(base::Context::Background(), c.in);
    // A not-found case must still be a success: an error here ends the whole test, not just this
    // case.
    ASSERT_TRUE(got) << got.error().message();
    if (c.attrs == nullptr) {
      // The case ends here because a not-found outcome has no result to compare.
      EXPECT_FALSE(got->found);
      continue;
    }
    // Fatal, since the next lines dereference the result.
    ASSERT_TRUE(got->found);
    EXPECT_EQ(base::JsonValue(got->result->attrs), base::JsonValue(object(c.attrs)))
        << base::SerializeJson(base::JsonValue(got->result->attrs));
  }
  // One index for every lookup; the malformed lines counted as skipped.
  ASSERT_NE(provider_->index(), nullptr);
  // Fifteen lookups, found or not, must have shared a single build.
  EXPECT_EQ(provider_->index()->builds(), 1);
  // This count and the next describe the fixture file itself, so a line added to dump.jsonl or
  // removed from it has to be reflected here.
  EXPECT_EQ(provider_->index()->lastBuild().lines, 17);
  EXPECT_EQ(provider_->index()->lastBuild().skipped, 4);
}

// The order is part of what is checked: five numbers sorted by key, then the one text. The boolean
// "instrumental" attribute has no observation of its own; it shows through "instrumental_score"
// and "vocal".
TEST_F(AcousticBrainzProviderTest, AnswersObservationsOfEachFact) {
  auto got = provider_->Enrich(base::Context::Background(), trackWithRecording("ABC-123"));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->found);
  const enrich::Result& r = *got->result;
  // Fatal, because the fixed indexes 0 to 5 below are valid only for a list of this size.
  ASSERT_EQ(r.observations.size(), 6u);
  const std::pair<const char*, double> numbers[] = {{"danceability", 0.5},
                                                    {"instrumental_score", 0.875},
                                                    {"mood_happy", 0.75},
                                                    {"mood_sad", 0.25},
                                                    {"valence", 0.75}};
  for (std::size_t i = 0; i < 5; ++i) {
    const core::Observation& o = r.observations[i];
    SCOPED_TRACE(o.key);
    EXPECT_EQ(o.key, numbers[i].first);
    EXPECT_EQ(o.valueType, "number");
    // numValue is optional, and an empty optional equals no number, so this also proves that the
    // value is set.
    EXPECT_EQ(o.numValue, numbers[i].second);
  }
  const core::Observation& text = r.observations[5];
  EXPECT_EQ(text.key, "vocal");
  EXPECT_EQ(text.valueType, "text");
  EXPECT_EQ(text.textValue, "instrumental");
  // A text observation leaves the number unset rather than 0, which would read as a measured
  // value.
  EXPECT_FALSE(text.numValue.has_value());
  for (const core::Observation& o : r.observations) {
    EXPECT_EQ(o.namespace_, "acousticbrainz");
    EXPECT_EQ(o.source, "acousticbrainz");
    EXPECT_EQ(o.analyzerVersion, "acousticbrainz-dump/2022");
    // The confidence does not follow the fact's own probability: mood_sad at 0.25 and
    // instrumental_score at 0.875 both carry 0.75.
    EXPECT_EQ(o.confidence, 0.75);
    // These three stay empty in what the provider returns, so code that needs them cannot take
    // them from here.
    EXPECT_TRUE(o.id.empty() && o.subjectId.empty() && o.unit.empty());
  }
  // Nothing but attributes and observations.
  enrich::Result bare = r;
  bare.attrs.clear();
  bare.observations.clear();
  // Comparing with a default result covers the fields this test does not name, including ones
  // added to the type later.
  EXPECT_EQ(bare, enrich::Result{});
}

// Each refused input differs from a valid one in a single respect, so a failing case points at the
// check that let it through.
TEST_F(AcousticBrainzProviderTest, OutOfScopeInputsAreNotLookedUp) {
  // The dump is gone: any lookup would fail, so each not-found below came
  // without touching it.
  std::filesystem::remove(dump_);
  struct Case {
    const char* name;
    enrich::Input in;
  } cases[] = {
      {"an album",
       [] {
         auto in = trackWithRecording("abc-123");
         // The identifier stays valid, which leaves the entity type as the only ground for
         // refusal.
         in.entityType = "music.album";
         return in;
       }()},
      {"another mode",
       [] {
         auto in = trackWithRecording("abc-123");
         in.modeId = "movies";
         return in;
       }()},
      {"no identifier", trackWithRecording("", "")},
      {"an identifier of another kind", trackWithRecording("abc-123", "musicbrainz.release")},
      // The first MusicBrainz identifier counts even when blank.
      {"a blank recording identifier first",
       [] {
         // The blank entry is really added, since trackWithRecording leaves an identifier out only
         // when both id and kind are empty. The usable one behind it must not be taken instead.
         auto in = trackWithRecording(" ", "musicbrainz");
         in.externalIds.push_back({.provider = "musicbrainz.recording", .externalId = "abc-123"});
         return in;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = provider_->Enrich(base::Context::Background(), c.in);
    // With the dump gone, an attempted lookup would come back as an error and stop the test here.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->found);
  }
  // A track with an identifier reaches the missing file.
  auto got = provider_->Enrich(base::Context::Background(), trackWithRecording("abc-123"));
  // The counterpart to the cases above: it shows that the missing file does surface as an error,
  // without which their not-found answers would prove nothing.
  ASSERT_FALSE(got);
  // The kind is checked apart from the text, so callers can recognise a missing dump without
  // reading the message.
  EXPECT_TRUE(base::Is(got.error(), storage::kErrNotExist)) << got.error().message();
  EXPECT_EQ(got.error().message(), "open " + dump_.string() + ": no such file or directory");
}

// A path of blanks counts as empty. The provider can still be made and called in that state: it
// declines the mode and answers not found instead of failing.
TEST(AcousticBrainzProvider, AnEmptyPathDeclinesEveryMode) {
  auto provider = NewAcousticBrainzProvider("   ");
  EXPECT_EQ(provider->ID(), "acousticbrainz");
  EXPECT_FALSE(provider->ForMode("music"));
  auto got = provider->Enrich(base::Context::Background(), trackWithRecording("abc-123"));
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->found);

  auto configured = NewAcousticBrainzProvider(" /srv/ab/dump.jsonl ");
  EXPECT_TRUE(configured->ForMode("music"));
  EXPECT_FALSE(configured->ForMode("movies"));
  // The mode is compared exactly, unlike identifiers, whose case does not matter.
  EXPECT_FALSE(configured->ForMode("Music"));
  // Constructing it touches no file.
  EXPECT_FALSE(std::filesystem::exists("/srv/ab/dump.jsonl.orvane-index.db"));
}

// The context has ended before the first lookup, so the call fails while no index exists yet. The
// error has to be recognisable as a cancellation and must not stick to the provider.
TEST_F(AcousticBrainzProviderTest, AnEndedContextFailsTheLookup) {
  auto cancel = base::WithCancel(base::Context::Background());
  cancel.cancel();
  // Only the context differs from the call further down, which uses the same provider and input.
  auto got = provider_->Enrich(cancel.ctx, trackWithRecording("abc-123"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kErrCanceled)) << got.error().message();
  // Nothing was left half built: the next call indexes and finds the row.
  auto again = provider_->Enrich(base::Context::Background(), trackWithRecording("abc-123"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->found);
}

}  // namespace acousticbrainz
}  // namespace
}  // namespace orvane::musicproviders
