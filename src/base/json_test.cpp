/*
 * Pins down the bytes the JSON writer produces, the values the parsers build and the error texts
 * they give. Most tests walk a table of labelled inputs, and SCOPED_TRACE names the row that
 * failed. Parsed values are usually checked by writing them back to text, so those parser checks
 * rest on the writer checks above them. A small record with its own WriteJSON and ReadJSON takes
 * the path that real records take through ToJSON and FromJSON. An Error converts to true when it
 * holds a failure, so success reads as ASSERT_FALSE there, while a Result is true on success.
 */
#include "base/json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"

namespace orvane::base {
namespace {

TEST(JsonWriterTest, EscapesLikeTheApi) {
  struct Case {
    std::string in;
    const char* want;
  };
  // The row with a NUL passes the length 5 explicitly, since building the string from the bare
  // literal would stop at the NUL and test just "nul".
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"line\nfeed\ttab\r", R"("line\nfeed\ttab\r")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1f", R"("\u001f")"},
      {"sep\u2028para\u2029", R"("sep\u2028para\u2029")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff byte", R"("bad\ufffd byte")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ToJSON(c.in), c.want);
  }
  EXPECT_EQ(ToJSON(std::string("<&>"), /*escape_html=*/false), R"("<&>")");
}

TEST(JsonWriterTest, HexControlEscapesNameOnlyNewlinesAndTabs) {
  JsonWriter w(true, JsonControlEscapes::kHex);
  w.String(std::string("\b\f\n\r\t\x01\"\\<", 9));
  EXPECT_EQ(w.str(), R"("\u0008\u000c\n\r\t\u0001\"\\\u003c")");
}

// The escaper byte by byte, as the writer's rules say: the reference the
// writer's run-at-a-time escaping must match.
std::string escapedOneByOne(std::string_view s, bool html) {
  // Works on one byte or one decoded character at a time and keeps no state between them, so its
  // result cannot depend on where a run of plain bytes starts or ends. The control characters take
  // their short names here, so it matches a writer in the default kShort mode and not one in kHex.
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const Rune r = DecodeRune(s, i);
      // The length tells a decoding failure from a real U+FFFD in the text. The real one is the
      // three bytes ef bf bd and is copied below; a failure has length 1 and is written as an
      // escape.
      if (r.cp == kReplacementChar && r.len == 1) {
        out += "\\ufffd";
      } else if (r.cp == 0x2028 || r.cp == 0x2029) {
        // This branch does not look at html, so the two separators are expected as escapes in both
        // modes, unlike "<", ">" and "&".
        out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r.cp));
      } else {
        out.append(s.substr(i, r.len));
      }
      // Steps over the whole character, so its continuation bytes are never looked at on their own
      // and taken for invalid ones. After a failure the step is one byte, and decoding starts
      // again at the next.
      i += r.len;
      continue;
    }
    if (b == '"') {
      out += "\\\"";
    } else if (b == '\\') {
      out += "\\\\";
    } else if (b == '\b') {
      out += "\\b";
    } else if (b == '\f') {
      out += "\\f";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b < 0x20 || (html && (b == '<' || b == '>' || b == '&'))) {
      out += fmt::format("\\u{:04x}", b);
    } else {
      out.push_back(static_cast<char>(b));
    }
    ++i;
  }
  out += '"';
  return out;
}

TEST(JsonWriterTest, EscapesRunsAndSingleBytesAlike) {
  struct Case {
    const char* name;
    std::string in;
    const char* want;  // with HTML escaping; null: only checked against the reference
  };
  const std::string run(40, 'a');
  // The rows put escapes at the start, middle and end of a long run, next to each other, and
  // beside multi-byte characters. These are the places where an escaper that copies whole runs can
  // lose or repeat a byte.
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"a long plain run", run, nullptr},
      {"escapes at both ends of a run", "\"" + run + "\\", nullptr},
      {"an escape in the middle of a run", run + "\n" + run, nullptr},
      {"quotes and backslashes in a row", "\"\\\"\\", R"("\"\\\"\\")"},
      {"every short escape", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"control bytes without a short form", std::string("\x00\x01\x0b\x1e\x1f", 5),
       R"("\u0000\u0001\u000b\u001e\u001f")"},
      {"DEL and the last plain byte stay", "\x7f~", "\"\x7f~\""},
      {"HTML bytes", "a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"two-byte characters", "\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
      {"three- and four-byte characters", "\xe2\x82\xac \xf0\x9f\x8e\xb5", nullptr},
      {"U+FFFD itself is copied", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"line and paragraph separators inside a run", run + "\u2028" + run + "\u2029", nullptr},
      {"a lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"a lead byte at the end", "abc\xc3", R"("abc\ufffd")"},
      {"a cut three-byte character before ASCII", "\xe2\x82x", R"("\ufffd\ufffdx")"},
      {"an overlong encoding", "\xc0\xaf", nullptr},
      {"an encoded surrogate", "\xed\xa0\x80", nullptr},
      {"past U+10FFFF", "\xf4\x90\x80\x80", nullptr},
      {"invalid bytes between escapes", "\n\xff\"\xfe\\", R"("\n\ufffd\"\ufffd\\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = ToJSON(c.in);
    // A literal guards against the reference and the writer being wrong in the same way; rows
    // without one rely on the reference alone.
    if (c.want != nullptr) EXPECT_EQ(got, c.want);
    EXPECT_EQ(got, escapedOneByOne(c.in, true));
    EXPECT_EQ(ToJSON(c.in, /*escape_html=*/false), escapedOneByOne(c.in, false));
    // Keys take the same escaping.
    JsonWriter w;
    w.BeginObject();
    // The number 1 is a fixed value, so a difference in the whole object's text can come just from
    // the key or the punctuation around it.
    w.Member(c.in, 1);
    w.EndObject();
    EXPECT_EQ(w.str(), "{" + escapedOneByOne(c.in, true) + ":1}");
  }
  // Every byte value at every place of a short text: runs that begin, end
  // and break at each byte.
  for (int b = 0; b < 256; ++b) {
    // Positions 0, 1 and 2 put the byte before x, y or z, so an ASCII letter always follows it. A
    // quote at 1 gives x"yz, for example. Bytes from 0x80 up can therefore never form a valid
    // character here and take the invalid path.
    for (std::size_t at = 0; at < 3; ++at) {
      std::string in = "xyz";
      in.insert(at, 1, static_cast<char>(b));
      SCOPED_TRACE(fmt::format("byte {:#04x} at {}", b, at));
      EXPECT_EQ(ToJSON(in), escapedOneByOne(in, true));
      EXPECT_EQ(ToJSON(in, /*escape_html=*/false), escapedOneByOne(in, false));
    }
  }
}

// Reopening must bring back the object's comma state as well as remove its brace. The first object
// already holds "id", so "more" needs a comma before it; the second is empty, so "first" must not
// get one. The array around them shows that its own commas survive too.
TEST(JsonWriterTest, AReopenedObjectTakesMoreMembers) {
  JsonWriter w;
  w.BeginArray();
  w.BeginObject();
  w.Member("id", "a");
  w.EndObject();
  w.ReopenObject();
  w.Member("more", true);
  w.EndObject();
  w.BeginObject();
  w.EndObject();
  w.ReopenObject();
  w.Member("first", 1);
  w.EndObject();
  w.EndArray();
  EXPECT_EQ(w.str(), R"([{"id":"a","more":true},{"first":1}])");
}

TEST(JsonWriterTest, FloatsInShortestForm) {
  struct Case {
    double in;
    const char* want;
  };
  // The rows at 1e20 and 1e21, and at 1e-6 and 1e-7, sit on either side of the switch between
  // plain decimal and exponent form. The exponent carries no leading zero: 1e-7, not 1e-07. The
  // sum 0.3 + 0.6 is not the double nearest to 0.9, so it needs all sixteen digits to read back
  // the same.
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {-2.25, "-2.25"},
      {123456.789, "123456.789"},
      {0.3 + 0.6, "0.8999999999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatJsonFloat(c.in), c.want);
  }
  EXPECT_EQ(FormatJsonFloat(std::numeric_limits<double>::quiet_NaN()), "null");
}

TEST(JsonWriterTest, MembersOmissionAndNullLists) {
  JsonWriter w;
  w.BeginObject();
  w.Member("id", std::string("x"));
  w.MemberOmitEmpty("sortName", std::string());
  w.MemberOmitEmpty("size", int64_t{0});
  w.MemberOmitEmpty("flag", false);
  w.MemberOmitEmpty("when", std::optional<Time>());
  // An optional is empty when it has no value, whatever the value would be. This one holds 0.0, so
  // "num":0 is written, while the plain int64_t 0 above is left out.
  w.MemberOmitEmpty("num", std::optional<double>(0.0));
  // The same empty list takes two forms: Member goes through Write and gives null, MemberArray on
  // the next line gives [].
  w.Member("folders", std::vector<std::string>{});
  w.MemberArray("items", std::vector<std::string>{});
  w.Member("tags", std::vector<std::string>{"a", "b"});
  w.Member("at", Time());
  // The uneven spaces and the unsorted keys show that raw text is neither parsed nor reformatted
  // on its way out.
  w.Member("raw", RawJson{R"({"z": 1,  "a":2})"});
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"id":"x","num":0,"folders":null,"items":[],"tags":["a","b"],)"
                     R"("at":"0001-01-01T00:00:00Z","raw":{"z": 1,  "a":2}})");
}

TEST(JsonWriterTest, MapsAreSortedRecordsAreNot) {
  auto parsed = ParseJson(R"({"year":1999,"b":[true,null,1.5],"a":{"y":1,"x":2}})");
  ASSERT_TRUE(parsed);
  // Sorting reaches into nested objects, so x moves before y inside "a", but array elements keep
  // their places.
  EXPECT_EQ(ToJSON(*parsed), R"({"a":{"x":2,"y":1},"b":[true,null,1.5],"year":1999})");
  JsonWriter ordered;
  ordered.ValueOrdered(*parsed);
  EXPECT_EQ(ordered.str(), R"({"year":1999,"b":[true,null,1.5],"a":{"y":1,"x":2}})");
  std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  EXPECT_EQ(ToJSON(m), R"({"a":1,"b":2})");
}

TEST(JsonWriterTest, NestedContainersPlaceCommas) {
  JsonWriter w;
  w.BeginArray();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.Int(1);
  w.Int(-2);
  w.EndArray();
  // The largest uint64_t does not fit in int64_t, so this value shows that unsigned numbers keep
  // their own path to the text.
  w.Uint(18446744073709551615ULL);
  // Empty raw text still has to fill its place in the array. Writing nothing would leave a comma
  // with no element after it.
  w.Raw("");
  w.EndArray();
  EXPECT_EQ(w.str(), "[{},[1,-2],18446744073709551615,null]");
}

// Has one member for each of several kinds the writer and the readers treat differently: text,
// integer, optional time, list and raw JSON.
struct Sample {
  std::string name;
  int64_t count = 0;
  std::optional<Time> seen;
  std::vector<std::string> tags;
  RawJson extra;
};

// JsonWriter::Write calls this by an unqualified name from a template, so it is found through the
// namespace of Sample and has to stay in that namespace. The name is always written, even when
// empty; the other members disappear when empty.
void WriteJSON(JsonWriter& w, const Sample& s) {
  w.BeginObject();
  w.Member("name", s.name);
  w.MemberOmitEmpty("count", s.count);
  w.MemberOmitEmpty("seen", s.seen);
  w.MemberOmitEmpty("tags", s.tags);
  w.MemberOmitEmpty("extra", s.extra);
  w.EndObject();
}

// Stops at the first member that fails. Members read before it have already been stored, so after
// an error s may be partly filled.
Error ReadJSON(const JsonValue& v, Sample& s) {
  if (!v.is_object()) return Error::New("json: sample is not an object");
  const auto& o = v.get_object();
  if (auto err = ReadMember(o, "name", s.name)) return err;
  if (auto err = ReadMember(o, "count", s.count)) return err;
  if (auto err = ReadMember(o, "seen", s.seen)) return err;
  if (auto err = ReadMember(o, "tags", s.tags)) return err;
  return ReadMember(o, "extra", s.extra);
}

TEST(JsonReadTest, RoundTripsRecords) {
  // The 60'000'000 is the fraction in nanoseconds. It prints as .06 because trailing zeros are
  // trimmed.
  Sample s{"n", 3, Time::FromCivil({2024, 1, 2, 3, 4, 5}, 60'000'000), {"x"}, {R"({"k":[1,2]})"}};
  std::string text = ToJSON(s);
  EXPECT_EQ(text, R"({"name":"n","count":3,"seen":"2024-01-02T03:04:05.06Z","tags":["x"],)"
                  R"("extra":{"k":[1,2]}})");
  Sample back;
  ASSERT_FALSE(FromJSON(text, back));
  // Comparing the two texts checks every member at once without needing an equality operator on
  // Sample.
  EXPECT_EQ(ToJSON(back), text);

  Sample m;
  m.name = "m";
  std::vector<Sample> list{s, m};
  // The second record has nothing but its name set, so it shrinks to {"name":"m"}. The list itself
  // goes through the vector branch of Write, which calls WriteJSON for each item.
  EXPECT_EQ(ToJSON(list), "[" + text + R"(,{"name":"m"}])");
}

TEST(JsonReadTest, Errors) {
  Sample s;
  EXPECT_TRUE(FromJSON("{", s));
  Error err = FromJSON(R"({"count":"three"})", s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "json: member count is not an integer");
  // A number with a fraction is refused for an integer member instead of being cut down to 1.
  EXPECT_TRUE(FromJSON(R"({"count":1.5})", s));
  EXPECT_TRUE(FromJSON(R"({"seen":"yesterday"})", s));
  // Missing members and nulls leave the defaults alone.
  Sample d;
  // Starts from a value other than the default, so that a null that reset the member to 0 would be
  // noticed.
  d.count = 9;
  ASSERT_FALSE(FromJSON(R"({"count":null})", d));
  EXPECT_EQ(d.count, 9);
}

TEST(JsonParseTest, ErrorsSayWhatIsWrong) {
  struct Case {
    const char* label;
    std::string text;
    std::string message;
  };
  // Byte positions count from 0 and name the byte that could not be accepted. In {"a":1,} the
  // comma is byte 6 and the brace after it is byte 7; in {} {} the second value starts at byte 3.
  const std::vector<Case> cases = {
      {"nested too deep inside a member",
       R"({"x":)" + std::string(40, '[') + std::string(40, ']') + "}",
       "json: nesting deeper than 32 levels"},
      {"invalid UTF-8 in a value", "{\"a\":\"abc\xff\"}", "json: invalid UTF-8 in a string"},
      {"cut UTF-8 sequence in a name", "{\"\xc3(\":1}", "json: invalid UTF-8 in a string"},
      {"encoded surrogate", "[\"\xed\xa0\x80\"]", "json: invalid UTF-8 in a string"},
      {"invalid UTF-8 after an escape", "[\"\\u00e9\xff\"]", "json: invalid UTF-8 in a string"},
      {"invalid UTF-8 outside a string", "[1,\xff]", "json: invalid UTF-8"},
      {"control character in a string", "[\"a\x01\"]", "json: control character in a string"},
      {"unknown escape", R"(["a\q"])", "json: invalid escape in a string"},
      {"lone surrogate escape", R"(["\ud800"])", "json: unpaired UTF-16 surrogate in a \\u escape"},
      {"bad hex digit", R"(["\u12G4"])", "json: invalid \\u escape: expected a hex digit"},
      {"trailing comma", R"({"a":1,})", "json: syntax error at byte 7"},
      {"missing colon", R"({"a" 1})", "json: syntax error at byte 5"},
      {"cut off", R"({"a":[1,)", "json: unexpected end of input"},
      {"empty", "", "json: unexpected end of input"},
      {"second value", R"({} {})", "json: data after the value at byte 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = ParseJson(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.message);
    // The arena route must give the same words as ParseJson. The callback reports no error of its
    // own, so the message can come just from the parse.
    auto inArena = json_internal::ReadInArena(c.text, [](const JsonValue&) { return Error(); });
    EXPECT_EQ(inArena.message(), c.message);
  }
  // A text read out of an arena document outlives the document.
  std::string kept;
  ASSERT_FALSE(json_internal::ReadInArena(
      R"({"name":"a long enough text to need a block of its own"})",
      [&](const JsonValue& v) { return ReadMember(v.as_object(), "name", kept); }));
  EXPECT_EQ(kept, "a long enough text to need a block of its own");
  // Valid text still parses, multi-byte characters and escapes included.
  auto ok = ParseJson("{\"a\":\"\xc3\xa9\\u00e9\\ud83d\\ude00\"}");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(std::string(ok->as_object().at("a").as_string()), "\xc3\xa9\xc3\xa9\xf0\x9f\x98\x80");
}

// The prefix parse reads the first value only, and tells a text that ends
// inside its value apart from a malformed one.
TEST(JsonParseTest, PrefixReadsTheFirstValue) {
  struct Case {
    const char* label;
    std::string text;
    std::string want;  // the value written back; empty when the parse fails
    std::string message;
    bool incomplete = false;
  };
  // A number has no closing byte of its own, so the end of the text completes 42 instead of making
  // it incomplete.
  const Case cases[] = {
      {"value then more", R"({"a":1} {"b":2})", R"({"a":1})", "", false},
      {"value then garbage", "[true]x", "[true]", "", false},
      {"number ending the text", "42", "42", "", false},
      {"cut off", R"({"a":[1,)", "", "unexpected end of input", true},
      {"empty", "", "", "unexpected end of input", true},
      {"trailing comma", R"({"a":1,})", "", "syntax error at byte 7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = ParseJsonPrefix(c.text);
    if (!c.want.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(ToJSON(*parsed), c.want);
      continue;
    }
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.message);
    // Callers tell the two kinds of failure apart by this error's identity, so it is checked in
    // both directions: set for cut texts, not set for malformed ones.
    EXPECT_EQ(parsed.error().Is(kErrJsonIncomplete), c.incomplete);
  }
}

// The unique-member parse refuses a name repeated in one object wherever
// the object sits (compared after unescaping), a value nested past the
// limit (a container that holds nothing is no deeper than itself), and a
// closing bracket of the wrong kind; same names in other objects are fine.
TEST(JsonParseTest, PrefixUniqueRefusesRepeatsAndDepth) {
  struct Case {
    const char* label;
    std::string text;
    std::string want;  // the value written back; empty when the parse fails
    std::string message;
  };
  // With a limit of 3, the 1 in [[[1]]] is inside three containers and passes, while in [[[[1]]]]
  // it is inside four and fails. The {} in [[[{}]]] is itself inside three, so it passes; putting
  // an object around that makes four.
  const Case cases[] = {
      {"repeat at the top", R"({"a":1,"b":2,"a":1})", "", "duplicate object member"},
      {"repeat deep inside", R"([{"m":{"x":1,"y":2,"x":3}}])", "", "duplicate object member"},
      {"repeat spelled with an escape", R"({"ab":1,"a\u0062":2})", "", "duplicate object member"},
      {"same name in siblings and levels", R"([{"a":{"a":1}},{"a":2}])",
       R"([{"a":{"a":1}},{"a":2}])", ""},
      {"value at the limit", "[[[1]]]", "[[[1]]]", ""},
      {"empty container at the limit", R"([[[{}]]])", R"([[[{}]]])", ""},
      {"scalar past the limit", "[[[[1]]]]", "", "JSON nesting exceeds 3 levels"},
      {"container past the limit", R"({"a":[[[{}]]]})", "", "JSON nesting exceeds 3 levels"},
      {"array closed as object", "[1}", "", "array is not terminated"},
      {"object closed as array", R"({"a":1])", "", "object is not terminated"},
      {"closer with nothing open", "]", "", "unexpected JSON delimiter"},
      {"matching closer too early", R"({"a":1,})", "", "syntax error at byte 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = ParseJsonPrefixUnique(c.text, 3);
    if (!c.want.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(ToJSON(parsed->value), c.want);
      // Holds because no accepted row has anything after its value; the next test covers text that
      // goes on.
      EXPECT_EQ(parsed->end, c.text.size());
      continue;
    }
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.message);
    EXPECT_EQ(parsed.error().Is(kErrJsonDuplicateMember), c.message == "duplicate object member");
  }
}

// The unique-member parse stops after the value and says where; a text
// cut inside the value is incomplete.
TEST(JsonParseTest, PrefixUniqueEndsAfterTheValue) {
  const std::string text = R"({"a":[1,2]} {"b":1})";
  auto parsed = ParseJsonPrefixUnique(text, 64);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(ToJSON(parsed->value), R"({"a":[1,2]})");
  // The value takes 11 bytes, so end points at the space. Trimming it leaves the second value,
  // ready for another parse.
  EXPECT_EQ(TrimSpace(std::string_view(text).substr(parsed->end)), R"({"b":1})");

  auto cut = ParseJsonPrefixUnique(R"({"a":[1,)", 64);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(kErrJsonIncomplete));
}

// Member names that differ from a wanted name only by ASCII case take the
// wanted name, unless the exact name is there too; other names stay.
TEST(JsonFoldMemberNamesTest, RenamesCaseVariantsUnlessTheExactNameIsThere) {
  struct Case {
    const char* label;
    std::string in;
    std::string want;
  };
  // The results are compared after ToJSON, which sorts keys by byte, so each wanted text must list
  // its names in that order. Capital J sorts before small j, which puts "JsonPath" ahead of
  // "jsonPath".
  const Case cases[] = {
      {"case variant", R"({"JSONPATH":"a","Split":","})", R"({"jsonPath":"a","split":","})"},
      {"exact name wins", R"({"JsonPath":"a","jsonPath":"b"})",
       R"({"JsonPath":"a","jsonPath":"b"})"},
      {"other names stay", R"({"jsonPaths":1,"x":2})", R"({"jsonPaths":1,"x":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto v = ParseJson(c.in);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(ToJSON(FoldMemberNames(v->as_object(), {"jsonPath", "split"})), c.want);
  }
}

// One reader parses text after text: each value as written, texts larger
// than anything before (the arena grows) and failed texts that leave a half
// built value behind do not disturb the texts after them.
TEST(JsonLineReaderTest, ParsesTextAfterText) {
  std::string big = "{";
  for (int i = 0; i < 5000; ++i) {
    if (i > 0) big += ",";
    big += fmt::format(
        R"("k{}":["a text long enough to leave the small string buffer {}",{},null])", i, i, i);
  }
  big += "}";
  // Dropping ten bytes removes the tail 999,null]} and ends the text inside the last array, after
  // thousands of members have already been built.
  const std::string bigCut = big.substr(0, big.size() - 10);
  struct Case {
    const char* label;
    std::string text;
    std::string want;  // the value written back in its own order; empty on failure
    std::string message;
  };
  // The order of the rows matters, since they share one reader: small, large, failed, then small
  // and large again, so that each parse meets whatever the one before it left in the arena.
  const std::vector<Case> cases = {
      {"small object", R"({"a":"x","b":[1,2.5,true]})", R"({"a":"x","b":[1,2.5,true]})", ""},
      {"large object", big, big, ""},
      {"large object cut off", bigCut, "", "json: unexpected end of input"},
      {"array after a failure", R"([{"z":1},"y"])", R"([{"z":1},"y"])", ""},
      {"large object again", big, big, ""},
      {"second value", R"({} {})", "", "json: data after the value at byte 3"},
      {"scalar", "  42 ", "42", ""},
  };
  JsonLineReader reader;
  EXPECT_TRUE(reader.value().is_null());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Error err = reader.Parse(c.text);
    if (c.want.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), c.message);
      EXPECT_TRUE(reader.value().is_null());
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    JsonWriter w(/*escape_html=*/false);
    // The members must come back in their own order to match. Sorted by byte, "k10" would come
    // before "k2".
    w.ValueOrdered(reader.value());
    EXPECT_EQ(w.str(), c.want);
  }
}

// Invalid UTF-8 inside a string is handed over as it came; outside a
// string it is still a syntax error.
TEST(JsonLineReaderTest, KeepsInvalidUtf8InStrings) {
  JsonLineReader reader;
  // The literal is split after \xff because a hex escape takes every hex digit that follows, and
  // the c would otherwise become part of it.
  ASSERT_FALSE(
      reader.Parse("{\"a\":\"b\xff"
                   "c\xc3\"}"));
  EXPECT_EQ(std::string(reader.value().as_object().at("a").as_string()),
            "b\xff"
            "c\xc3");
  EXPECT_TRUE(reader.Parse("[1,\xff]"));
}

// A filter keeps out the members whose key it refuses, with all inside
// them, at the depth it names; what it drops is still read as JSON. A text
// of many MiB takes several of the arena's blocks.
TEST(JsonLineReaderTest, AFilterKeepsOutRefusedMembers) {
  // Refuses "drop" everywhere and "top" anywhere but in the outermost object, whose members have
  // depth 1. It captures nothing, which lets it convert to the plain function pointer that
  // KeyFilter is.
  const JsonLineReader::KeyFilter keep = [](std::string_view key, std::size_t depth) {
    return key != "drop" && !(key == "top" && depth > 1);
  };
  std::string big = "{";
  std::string bigKept = "{";
  for (int i = 0; i < 100000; ++i) {
    if (i > 0) big += ",";
    if (i > 0) bigKept += ",";
    const std::string kept = fmt::format(R"("k{}":"a text long enough to be allocated {}")", i, i);
    // Each kept member is followed by one that is dropped, so the text reaches more than 11
    // million bytes while bigKept grows by the kept part alone.
    big += kept + R"(,"drop":{"a":[1,2,{"b":"c"}],"d":"a dropped text of some length"})";
    bigKept += kept;
  }
  big += "}";
  bigKept += "}";
  struct Case {
    const char* label;
    std::string text;
    std::string want;  // empty on failure
  };
  // In the row by depth, the outer "top" has depth 1 and stays, while the one inside "n" has depth
  // 2 and goes. A dropped value with mismatched brackets still fails the whole text, yet invalid
  // UTF-8 in a dropped string does not.
  const std::vector<Case> cases = {
      {"nested drops",
       R"({"a":1,"drop":{"x":[1,{"drop":2}],"y":"z"},"b":[{"drop":null,"c":"a long kept text"}]})",
       R"({"a":1,"b":[{"c":"a long kept text"}]})"},
      {"by depth", R"({"top":1,"n":{"top":[2],"k":"v"}})", R"({"top":1,"n":{"k":"v"}})"},
      {"every member dropped", R"({"drop":[[[]]]})", "{}"},
      {"dropped value broken", R"({"drop":[1,2},"a":1})", ""},
      {"dropped text with invalid UTF-8", "{\"drop\":\"x\xff\",\"a\":\"y\"}", R"({"a":"y"})"},
      {"many MiB", big, bigKept},
  };
  JsonLineReader reader(keep);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Error err = reader.Parse(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(err);
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    JsonWriter w(/*escape_html=*/false);
    w.ValueOrdered(reader.value());
    EXPECT_EQ(w.str(), c.want);
  }
}

}  // namespace
}  // namespace orvane::base
