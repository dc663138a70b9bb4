/*
 * Feeds small XML documents to XmlParser and checks either the events a handler receives or the
 * error that ends the parse. Events reach the log as plain text lines, so a whole parse is
 * compared with a list of strings. A log that must stop the parse holds a pointer to the parser
 * running it. Tables of cases share one parser, so a case also shows that Parse cleared what the
 * one before it left. Errors are checked by identity as well as message, because refused entities
 * must stay distinct from malformed input.
 */
#include "base/xml.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::base {
namespace {

// Writes each event as one line; adjacent pieces of text are joined, so
// that how expat splits a run of text does not matter. Stops the parse at
// the start of the element named stopAt.
class XmlEventLog : public XmlHandler {
 public:
  // With the default null parser the log just records; stopAt then has no effect.
  explicit XmlEventLog(XmlParser* parser = nullptr, std::string stopAt = "")
      : parser_(parser), stopAt_(std::move(stopAt)) {}

  void OnStart(std::string_view name, std::span<const XmlAttr> attrs) override {
    std::string line = "start " + std::string(name);
    for (const XmlAttr& a : attrs) {
      line += " " + std::string(a.name) + "=" + std::string(a.value);
    }
    // Recorded before the Stop below, so the element that stops the parse is the last event in the
    // log.
    events.push_back(line);
    if (parser_ != nullptr && name == stopAt_) parser_->Stop();
  }
  void OnEnd(std::string_view name) override { events.push_back("end " + std::string(name)); }
  void OnText(std::string_view text) override {
    // Joins plain text, decoded references and CDATA that follow each other into one line, while a
    // start or end between two runs still keeps them apart.
    if (!events.empty() && events.back().starts_with("text ")) {
      events.back() += text;
    } else {
      events.push_back("text " + std::string(text));
    }
  }
  void OnDeclaration(std::string_view encoding) override {
    events.push_back("declaration " + std::string(encoding));
  }

  std::vector<std::string> events;

 private:
  XmlParser* parser_;
  std::string stopAt_;
};

using Events = std::vector<std::string>;

struct EventCase {
  const char* label;
  std::string doc;
  Events want;
};

// Each document parses without error into the events wanted; a handler
// stops the parse at an element named "stop", and stopped() tells whether
// one did.
void expectEvents(XmlParser& parser, std::span<const EventCase> cases, bool stopped) {
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.label);
    XmlEventLog log(&parser, "stop");
    Error err = parser.Parse(c.doc, log);
    EXPECT_FALSE(err) << err.message();
    // One expected value covers the whole table, so documents that stop and documents that run to
    // the end need separate calls.
    EXPECT_EQ(parser.stopped(), stopped);
    EXPECT_EQ(log.events, c.want);
  }
}

TEST(XmlTest, ReportsEventsInDocumentOrder) {
  // The first document also pins finer points: the line feed after the declaration gives no text,
  // xmlns:itunes stays an ordinary attribute, and the reference &#x41; arrives as A.
  const EventCase cases[] = {
      {"declaration, attributes, nesting, text and references",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
       "<feed xmlns:itunes=\"http://x\"><itunes:image href=\"a&amp;b\" n='1'/>"
       "<t>caf\xc3\xa9 &lt;&#x41;&gt;<![CDATA[<raw>]]></t></feed>",
       {"declaration utf-8", "start feed xmlns:itunes=http://x", "start itunes:image href=a&b n=1",
        "end itunes:image", "start t", "text caf\xc3\xa9 <A><raw>", "end t", "end feed"}},
      {"a declaration without an encoding",
       "<?xml version=\"1.0\"?><r/>",
       {"declaration ", "start r", "end r"}},
      {"no declaration", "<r>x</r>", {"start r", "text x", "end r"}},
  };
  XmlParser parser;
  expectEvents(parser, cases, false);
}

// A document that expands to gigabytes if its entities are ever expanded.
std::string billionLaughs() {
  // The source is under one kilobyte, but lol0 is 3 bytes and each level repeats the one below ten
  // times, so lol9 would grow to 3 * 10^9 bytes.
  std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol0 \"lol\">\n";
  for (int i = 1; i <= 9; ++i) {
    doc += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) doc += "&lol" + std::to_string(i - 1) + ";";
    doc += "\">\n";
  }
  doc += "]>\n<lolz>&lol9;</lolz>";
  return doc;
}

TEST(XmlTest, RefusesEntitiesBeforeExpandingThem) {
  struct Case {
    const char* label;
    std::string doc;
  } cases[] = {
      {"nested internal entities", billionLaughs()},
      {"one internal entity", "<!DOCTYPE r [<!ENTITY e \"hi\">]><r>&e;</r>"},
      {"an external entity", "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><r>&e;</r>"},
      {"a parameter entity", "<!DOCTYPE r [<!ENTITY % p \"\">]><r/>"},
      {"an undefined entity beside an external subset",
       "<!DOCTYPE r SYSTEM \"r.dtd\"><r>a&undefined;b</r>"},
      {"an undefined entity beside a parameter entity reference",
       "<!DOCTYPE r [%p;]><r>&undefined;</r>"},
  };
  XmlParser parser;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    XmlEventLog log;
    Error err = parser.Parse(c.doc, log);
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, kErrXmlEntity)) << err.message();
    EXPECT_TRUE(err.message().starts_with("xml: line ")) << err.message();
    // A refusal is an error, not a handler's Stop, though both end the parse early.
    EXPECT_FALSE(parser.stopped());
    // The log need not be empty: the undefined entities stand after the root's start. For the
    // nested case even "start lolz" would contain "lol", so the parse has to end before the root
    // element.
    for (const std::string& e : log.events) {
      // Nothing was expanded.
      EXPECT_EQ(e.find("lol"), std::string::npos) << e;
      EXPECT_EQ(e.find("hi"), std::string::npos) << e;
      EXPECT_EQ(e.find("root:"), std::string::npos) << e;
    }
  }
}

TEST(XmlTest, OptionsOffKeepExpatsOwnHandling) {
  XmlOptions opts;
  opts.refuseEntityDeclarations = false;
  opts.refuseUndefinedEntities = false;
  XmlParser parser(opts);
  const EventCase cases[] = {
      {"an internal entity is expanded",
       "<!DOCTYPE r [<!ENTITY e \"hi\">]><r>&e;</r>",
       {"start r", "text hi", "end r"}},
      {"an undefined entity beside an external subset is dropped",
       "<!DOCTYPE r SYSTEM \"r.dtd\"><r>a&undefined;b</r>",
       {"start r", "text ab", "end r"}},
      {"an external entity is never read",
       "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><r>a&e;b</r>",
       {"start r", "text ab", "end r"}},
  };
  expectEvents(parser, cases, false);
  // Expat's own limit on amplification still holds.
  XmlEventLog log;
  Error err = parser.Parse(billionLaughs(), log);
  ASSERT_TRUE(err);
  EXPECT_FALSE(Is(err, kErrXmlEntity));
}

TEST(XmlTest, AnUndefinedEntityWithoutDoctypeIsMalformed) {
  XmlParser parser;
  XmlEventLog log;
  // No DTD could have declared the name, so this is a plain well-formedness error even with the
  // default refusals. The reference follows the three characters of the root's tag, hence column
  // 4.
  Error err = parser.Parse("<r>&undefined;</r>", log);
  ASSERT_TRUE(err);
  EXPECT_FALSE(Is(err, kErrXmlEntity));
  EXPECT_EQ(err.message(), "xml: line 1 column 4: undefined entity");
}

TEST(XmlTest, StopEndsTheParseWithoutError) {
  // Nothing after the start of "stop" may be seen, neither the text y nor the broken markup. An
  // empty element yields its start and end from one tag, so the second case checks that the end is
  // held back too.
  const EventCase cases[] = {
      {"the rest is malformed and unread",
       "<r><a>x</a><stop>y</stop><<<</r>junk",
       {"start r", "start a", "text x", "end a", "start stop"}},
      {"an empty element's end is not reported", "<r><stop/><b/></r>", {"start r", "start stop"}},
  };
  XmlParser parser;
  expectEvents(parser, cases, true);
}

TEST(XmlTest, MalformedDocumentsNameLineAndColumn) {
  // Columns point at the place where expat gives up: on the second line of the first case the name
  // b is the eighth character. The unclosed root is seven characters long, so column 8 is one past
  // the end.
  struct Case {
    const char* label;
    std::string doc;
    std::string want;
  } cases[] = {
      {"mismatched tag", "<r>\n  <a></b></r>", "xml: line 2 column 8: mismatched tag"},
      {"text after the root", "<r/>\nx", "xml: line 2 column 1: junk after document element"},
      {"unclosed root", "<r><a/>", "xml: line 1 column 8: no element found"},
      {"empty document", "", "xml: line 1 column 1: no element found"},
  };
  XmlParser parser;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    XmlEventLog log;
    Error err = parser.Parse(c.doc, log);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_FALSE(Is(err, kErrXmlEntity));
  }
}

TEST(XmlTest, OneParserReadsManyDocuments) {
  XmlParser parser;
  XmlEventLog stopper(&parser, "r");
  XmlEventLog ignored;
  // Failures and a stop of earlier documents leave nothing behind: no
  // stop flag, no declared entity, no half-read element.
  ASSERT_TRUE(parser.Parse("<r><unclosed>", ignored));
  ASSERT_TRUE(
      Is(parser.Parse("<!DOCTYPE r [<!ENTITY e \"hi\">]><r>&e;</r>", ignored), kErrXmlEntity));
  // The root is left open, yet this is no error, because Stop comes at its start.
  ASSERT_FALSE(parser.Parse("<r>", stopper));
  ASSERT_TRUE(parser.stopped());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    XmlEventLog log;
    Error err = parser.Parse(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><doc n=\"" + std::to_string(i) + "\">t</doc>",
        log);
    EXPECT_FALSE(err) << err.message();
    // The first round would fail here if Parse kept the flag set through stopper.
    EXPECT_FALSE(parser.stopped());
    EXPECT_EQ(log.events, (Events{"declaration UTF-8", "start doc n=" + std::to_string(i), "text t",
                                  "end doc"}));
  }
}

TEST(XmlTest, TheInputIsAlwaysUtf8) {
  XmlParser parser;
  // The strings with NUL bytes are built with explicit lengths, because a length taken from the
  // literal would end at the first NUL. Ten bytes are the two-byte mark and four two-byte
  // characters; eight are the same without the mark.
  struct Case {
    const char* label;
    std::string doc;
    std::string want;
  } cases[] = {
      {"a UTF-16LE byte-order mark", std::string("\xff\xfe<\0r\0/\0>\0", 10),
       "xml: line 1 column 1: not well-formed (invalid token)"},
      {"a UTF-16BE byte-order mark", std::string("\xfe\xff\0<\0r\0/\0>", 10),
       "xml: line 1 column 1: not well-formed (invalid token)"},
      {"UTF-16BE without a mark", std::string("\0<\0r\0/\0>", 8),
       "xml: line 1 column 1: not well-formed (invalid token)"},
      {"UTF-16LE without a mark", std::string("<\0r\0/\0>\0", 8),
       "xml: line 1 column 2: not well-formed (invalid token)"},
      {"a NUL after a line feed", std::string("\n\0<r/>", 6),
       "xml: line 2 column 1: not well-formed (invalid token)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    XmlEventLog log;
    Error err = parser.Parse(c.doc, log);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(log.events.empty());
  }
  {
    SCOPED_TRACE("a UTF-8 byte-order mark is read");
    XmlEventLog log;
    EXPECT_FALSE(parser.Parse("\xef\xbb\xbf<r/>", log));
    EXPECT_EQ(log.events, (Events{"start r", "end r"}));
  }
  {
    SCOPED_TRACE("a declared legacy encoding is reported, not followed");
    XmlEventLog log;
    // The byte e9 is a full character in ISO-8859-1, but in UTF-8 it opens a three-byte sequence
    // that "<" cannot continue. An error here therefore proves the declared encoding was not used.
    Error err = parser.Parse("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>caf\xe9</r>", log);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("not well-formed"), std::string::npos) << err.message();
    ASSERT_FALSE(log.events.empty());
    EXPECT_EQ(log.events.front(), "declaration ISO-8859-1");
  }
}

}  // namespace
}  // namespace orvane::base
