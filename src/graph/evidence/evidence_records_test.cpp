/*
 * Writes evidence rows through the store's writers, then reads the tables back with plain SQL to
 * see what was stored; only the first test calls the column helpers directly. The row helpers
 * render a result as its columns joined by "|", with NULL spelled out, so one string comparison
 * covers a whole row. Tests that point at a file or entity seed it first, and the failure cases
 * show that a dangling reference is refused. Repeated writes must find the row already stored
 * under the same natural key.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/evidence/evidence.h"
#include "graph/reads_test_fixture.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

using EvidenceRecordsTest = ReadsFixture;

// Blank text becomes NULL, but text that is kept keeps its spaces: " a " stays " a ".
// nullableFloat treats 0 as unset, while nullableFloatPtr gives NULL only for nullopt, so a
// measured 0.0 survives.
TEST(EvidenceColumnHelpers, NullRules) {
  EXPECT_TRUE(std::holds_alternative<std::monostate>(nullString("   ").value()));
  EXPECT_EQ(std::get<std::string>(nullString(" a ").value()), " a ");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(nullableFloat(0).value()));
  EXPECT_EQ(std::get<double>(nullableFloat(0.5).value()), 0.5);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(nullableFloatPtr(std::nullopt).value()));
  EXPECT_EQ(std::get<double>(nullableFloatPtr(0.0).value()), 0.0);

  // An absent document becomes NULL, an empty object stays as the text "{}", and malformed JSON
  // gives a failed result instead of a NULL that would hide the error.
  auto none = jsonDB(base::RawJson{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(none->value()));
  auto empty = jsonDB(base::RawJson{"{}"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<std::string>(empty->value()), "{}");
  EXPECT_FALSE(jsonDB(base::RawJson{"{not json"}));

  // The winner comes back trimmed, unlike nullString: "  b  " yields "b". With only blank
  // candidates the result is the empty string.
  EXPECT_EQ(firstNonEmpty({" ", "", "  b  ", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({" ", ""}), "");
}

TEST_F(EvidenceRecordsTest, RawPayloadReplacedInPlaceByKey) {
  core::RawPayload p;
  p.source = "tmdb";
  p.requestKey = "movie/1";
  p.status = 200;
  p.bodyZstd = "first";
  auto first = store().evidence().PutRawPayload(ctx(), p);
  ASSERT_TRUE(first) << first.error().message();
  p.status = 0;
  // The explicit length 5 is needed because the literal starts with a zero byte; without it the
  // string would end there and be empty.
  p.bodyZstd = std::string("\x00\x01two", 5);
  p.etag = "   ";
  auto second = store().evidence().PutRawPayload(ctx(), p);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*first, *second);
  // The test sets neither bytes nor method: 5 is the length of the second body, and GET is the
  // default. Status 0 is stored as 0, while the blank etag becomes NULL.
  EXPECT_EQ(rows("SELECT id,status,bytes,length(body_zstd),etag,method FROM raw_payloads"),
            std::vector<std::string>{*first + "|0|5|5|NULL|GET"});
  // Two hex digits per byte, 00 01 74 77 6F, show that the body was bound as bytes and not cut at
  // the zero.
  EXPECT_EQ(one("SELECT hex(body_zstd) FROM raw_payloads"), "000174776F");
}

TEST_F(EvidenceRecordsTest, RawPayloadDefaults) {
  struct Case {
    std::string name, source, requestKey, url;
    int64_t bytes;
    std::string body;
    std::string want;  // source|request_key|bytes
  };
  // The key falls back from requestKey to the trimmed url and then to the source, which itself
  // falls back to "unknown". Each case ends in a different source and key, so no case replaces
  // another's row.
  const std::vector<Case> cases = {
      {"keyed by url", "mb", " ", " https://x/1 ", 0, "", "mb|https://x/1|0"},
      {"keyed by source", "mb2", "", "  ", 0, "", "mb2|mb2|0"},
      {"unknown source", "  ", "", "", 0, "", "unknown|unknown|0"},
      {"size from body", "s1", "k", "", 0, "0123456789", "s1|k|10"},
      {"size as given", "s2", "k", "", 7, "0123456789", "s2|k|7"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    core::RawPayload p;
    p.source = tc.source;
    p.requestKey = tc.requestKey;
    p.urlRedacted = tc.url;
    p.bytes = tc.bytes;
    p.bodyZstd = tc.body;
    auto id = store().evidence().PutRawPayload(ctx(), p);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(one("SELECT source,request_key,bytes FROM raw_payloads WHERE id=?", {*id}), tc.want);
    // The time is never set here, so the writer fills it in. Its fixed width is 30 characters, as
    // in 2024-01-01T00:00:00.000000000Z.
    EXPECT_EQ(one("SELECT length(fetched_at) FROM raw_payloads WHERE id=?", {*id}), "30");
  }
}

TEST_F(EvidenceRecordsTest, ObservationReplacedPerAnalyzerVersion) {
  core::Observation o;
  o.subjectType = "file";
  o.subjectId = "f1";
  o.namespace_ = "local.ffprobe";
  o.key = "subtitle_streams";
  // A numeric value of 0 is a real measurement and is stored as 0.0, whereas a confidence of 0
  // means none was given and becomes NULL.
  o.numValue = 0;
  o.confidence = 0;
  o.weight = 0.25;
  o.textValue = "  ";
  o.unit = " count ";
  o.source = "ffprobe";
  o.analyzerVersion = "1";
  auto first = store().evidence().AddObservation(ctx(), o);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(one("SELECT num_value,confidence,weight,text_value,unit,json_value FROM observations"),
            "0.0|NULL|0.25|NULL| count |NULL");

  // The repeat matches on the observation's key fields, so the stored id stays and this one is
  // dropped, while the values are overwritten.
  o.id = "ignored-on-repeat";
  o.numValue = 3;
  o.jsonValue = base::RawJson{R"({"a":1})"};
  auto repeat = store().evidence().AddObservation(ctx(), o);
  ASSERT_TRUE(repeat) << repeat.error().message();
  EXPECT_EQ(*repeat, *first);
  EXPECT_EQ(rows("SELECT id,num_value,json_value FROM observations"),
            std::vector<std::string>{*first + "|3.0|{\"a\":1}"});

  // The analyzer version is part of the key, so changing it adds a row. The id is cleared so that
  // a fresh one is generated.
  o.analyzerVersion = "2";
  o.id = "";
  auto other = store().evidence().AddObservation(ctx(), o);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
  EXPECT_EQ(one("SELECT COUNT(*) FROM observations"), "2");

  // No source: "unknown", a third row.
  o.source = "";
  ASSERT_TRUE(store().evidence().AddObservation(ctx(), o));
  EXPECT_EQ(one("SELECT COUNT(*) FROM observations WHERE source='unknown'"), "1");
}

TEST_F(EvidenceRecordsTest, ObservationFailuresWriteNothing) {
  core::Observation o;
  o.subjectType = "entity";
  o.subjectId = "e1";
  o.namespace_ = "agent.feedback";
  o.key = "thumb";
  o.jsonValue = base::RawJson{"[1,"};
  EXPECT_FALSE(store().evidence().AddObservation(ctx(), o));
  // The JSON is cleared so that the unknown provenance is the only reason left for the second
  // write to fail.
  o.jsonValue = {};
  o.provenanceId = "no-such-provenance";
  EXPECT_FALSE(store().evidence().AddObservation(ctx(), o));
  EXPECT_EQ(one("SELECT COUNT(*) FROM observations"), "0");
}

TEST_F(EvidenceRecordsTest, ProvenanceDefaultsAndFailures) {
  file("f1");
  ProvenanceRecord r;
  // The id is trimmed before it is stored, while the analyzer below keeps its spaces.
  r.id = "  p1  ";
  r.fileId = "f1";
  r.source = "  ";
  r.analyzer = " scan ";
  EvidenceWrite w = store().evidence().AddProvenance(ctx(), r);
  ASSERT_FALSE(w.err) << w.err.message();
  EXPECT_EQ(w.id, "p1");
  // Emptiness decides the default, so a source of spaces stays as given.
  EXPECT_EQ(one("SELECT source,source_kind,file_id,analyzer,confidence,url,length(created_at) "
                "FROM provenance"),
            "  |unknown|f1| scan |NULL|NULL|30");

  ProvenanceRecord missing;
  missing.fileId = "no-such-file";
  EvidenceWrite bad = store().evidence().AddProvenance(ctx(), missing);
  EXPECT_TRUE(bad.err);
  EXPECT_EQ(bad.id.size(), 32u);  // the id it would have used
  EXPECT_EQ(one("SELECT COUNT(*) FROM provenance"), "1");

  // Provenance outlives its file; the link becomes NULL.
  exec("DELETE FROM files WHERE id='f1'");
  EXPECT_EQ(one("SELECT file_id FROM provenance"), "NULL");
}

TEST_F(EvidenceRecordsTest, LyricProviderAndReferences) {
  entity("t1", "music.track", "Song");
  struct Case {
    std::string provider, want;
  };
  // A blank provider becomes "embedded"; a given one is trimmed.
  for (const Case& tc : std::vector<Case>{{"   ", "embedded"}, {" lrclib ", "lrclib"}}) {
    SCOPED_TRACE(tc.provider);
    core::Lyric l;
    l.entityId = "t1";
    l.provider = tc.provider;
    l.isSynced = true;
    l.offsetMs = 0;
    l.lrcText = "[00:01.00]la";
    EvidenceWrite w = store().evidence().AddLyric(ctx(), l);
    ASSERT_FALSE(w.err) << w.err.message();
    EXPECT_EQ(one("SELECT provider,is_synced,offset_ms,plain_text,lines_json FROM lyrics WHERE id=?",
                  {w.id}),
              tc.want + "|1|0|NULL|NULL");
  }
  // The write fails on the unknown file but still reports an id, as provenance does, so callers
  // must test err and not the id.
  core::Lyric orphan;
  orphan.fileId = "no-such-file";
  EvidenceWrite w = store().evidence().AddLyric(ctx(), orphan);
  EXPECT_TRUE(w.err);
  EXPECT_FALSE(w.id.empty());
  // Lyrics go with their entity.
  exec("DELETE FROM entities WHERE id='t1'");
  EXPECT_EQ(one("SELECT COUNT(*) FROM lyrics"), "0");
}

TEST_F(EvidenceRecordsTest, MarkEntityEnrichedCountsVerdicts) {
  entity("m1", "movies.movie", "Film");
  // The call returns an error, so ASSERT_FALSE means success. Attempts are counted per entity and
  // source whatever the verdict: three registry calls give 3, the other source starts at 1, and
  // the final "ok" resets last_error to NULL.
  ASSERT_FALSE(store().evidence().MarkEntityEnriched(ctx(), "m1", "registry", "error",
                                                     "provider error"));
  ASSERT_FALSE(store().evidence().MarkEntityEnriched(ctx(), "m1", "registry", "not_found", "x"));
  ASSERT_FALSE(store().evidence().MarkEntityEnriched(ctx(), "m1", "registry", "ok", ""));
  ASSERT_FALSE(
      store().evidence().MarkEntityEnriched(ctx(), "m1", "metadata_refresh", "ok", ""));
  EXPECT_EQ(rows("SELECT source,status,attempts,last_error,length(fetched_at) FROM entity_enrich "
                 "ORDER BY source"),
            (std::vector<std::string>{"metadata_refresh|ok|1|NULL|30", "registry|ok|3|NULL|30"}));
  EXPECT_TRUE(store().evidence().MarkEntityEnriched(ctx(), "nobody", "registry", "ok", ""));
}

}  // namespace
}  // namespace orvane::graph
