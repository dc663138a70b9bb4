// The expat wrapper: one expat parser per XmlParser, reset for each
// document, with trampolines that turn expat's C callbacks into XmlHandler
// events.
#include "base/xml.h"

#include <expat.h>

#include <climits>
#include <cstddef>
#include <string>
#include <vector>

namespace orvane::base {

const Error kErrXmlEntity = Error::Sentinel("xml: entity refused");

struct XmlParser::State {
  XmlOptions opts;
  XML_Parser parser = nullptr;
  XmlHandler* handler = nullptr;
  std::vector<XmlAttr> attrs;  // reused by every start tag
  bool stopped = false;        // a handler called Stop
  // Set when the parse was stopped for a refused entity: its message.
  std::string refusal;

  // Stops expat; later events of the running parse are not delivered.
  void halt() { XML_StopParser(parser, XML_FALSE); }
  bool halted() const { return stopped || !refusal.empty(); }

  std::string position() const {
    // expat counts columns from 0; people count them from 1.
    return fmt::format("line {} column {}", XML_GetCurrentLineNumber(parser),
                       XML_GetCurrentColumnNumber(parser) + 1);
  }

  void refuse(std::string_view what, const XML_Char* name) {
    if (halted()) return;
    refusal =
        fmt::format("xml: {}: {} \"{}\" refused", position(), what, name != nullptr ? name : "");
    halt();
  }

  static State* of(void* data) { return static_cast<State*>(data); }

  static void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** atts) {
    State* s = of(data);
    if (s->halted()) return;
    s->attrs.clear();
    for (const XML_Char** a = atts; a != nullptr && a[0] != nullptr; a += 2) {
      s->attrs.push_back({a[0], a[1]});
    }
    s->handler->OnStart(name, s->attrs);
  }

  static void XMLCALL onEnd(void* data, const XML_Char* name) {
    State* s = of(data);
    if (s->halted()) return;
    s->handler->OnEnd(name);
  }

  static void XMLCALL onText(void* data, const XML_Char* text, int len) {
    State* s = of(data);
    if (s->halted()) return;
    s->handler->OnText(std::string_view(text, static_cast<std::size_t>(len)));
  }

  static void XMLCALL onDeclaration(void* data, const XML_Char* version, const XML_Char* encoding,
                                    int) {
    State* s = of(data);
    // A text declaration (no version) belongs to an external entity, which
    // is never read; only the document's own declaration is reported.
    if (s->halted() || version == nullptr) return;
    s->handler->OnDeclaration(encoding != nullptr ? encoding : "");
  }

  static void XMLCALL onEntityDecl(void* data, const XML_Char* name, int isParameter,
                                   const XML_Char*, int, const XML_Char*, const XML_Char*,
                                   const XML_Char*, const XML_Char*) {
    of(data)->refuse(isParameter ? "parameter entity declaration" : "entity declaration", name);
  }

  static void XMLCALL onSkippedEntity(void* data, const XML_Char* name, int) {
    of(data)->refuse("undefined entity", name);
  }

  // Called after each reset, which clears every handler and the user data.
  void install() {
    XML_SetUserData(parser, this);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetElementHandler(parser, onStart, onEnd);
    XML_SetCharacterDataHandler(parser, onText);
    XML_SetXmlDeclHandler(parser, onDeclaration);
    if (opts.refuseEntityDeclarations) XML_SetEntityDeclHandler(parser, onEntityDecl);
    if (opts.refuseUndefinedEntities) XML_SetSkippedEntityHandler(parser, onSkippedEntity);
  }
};

namespace {

// expat switches to UTF-16 on what its first two bytes look like (a
// byte-order mark, or a NUL byte), even when the parser was made for
// UTF-8. None of those bytes can open a UTF-8 document, so such a document
// fails here as a UTF-8 reader would fail it: the 1-based column of the
// first byte that cannot be UTF-8 text, or 0 when nothing would switch.
std::size_t switchingByte(std::string_view doc) {
  if (doc.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(doc[0]);
  if (b0 == 0x00 || b0 == 0xFE || b0 == 0xFF) return 1;
  if (doc.size() >= 2 && doc[1] == '\0') return 2;
  return 0;
}

}  // namespace

XmlParser::XmlParser(XmlOptions opts) : s_(std::make_unique<State>()) {
  s_->opts = opts;
  // The encoding is fixed: a byte-order mark or a declaration cannot switch
  // the reader away from UTF-8. A parser that cannot be made (no memory)
  // fails every Parse.
  s_->parser = XML_ParserCreate("UTF-8");
}

XmlParser::~XmlParser() {
  if (s_->parser != nullptr) XML_ParserFree(s_->parser);
}

Error XmlParser::Parse(std::string_view doc, XmlHandler& h) {
  State& s = *s_;
  s.stopped = false;
  s.refusal.clear();
  if (s.parser == nullptr) return Error::New("xml: no parser (out of memory)");
  if (XML_ParserReset(s.parser, "UTF-8") != XML_TRUE) {
    return Error::New("xml: the parser cannot be reset");
  }
  if (const std::size_t at = switchingByte(doc); at != 0) {
    // A line feed first puts the NUL at the start of line 2.
    const bool newline = at == 2 && doc[0] == '\n';
    return errorf("xml: line {} column {}: {}", newline ? 2 : 1, newline ? 1 : at,
                  XML_ErrorString(XML_ERROR_INVALID_TOKEN));
  }
  s.handler = &h;
  s.install();
  // expat takes lengths as int: a larger document goes in pieces.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  XML_Status st = XML_STATUS_OK;
  do {
    const std::size_t n = doc.size() < kPiece ? doc.size() : kPiece;
    const bool last = n == doc.size();
    st = XML_Parse(s.parser, doc.data(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
    doc.remove_prefix(n);
  } while (st == XML_STATUS_OK && !doc.empty());
  s.handler = nullptr;
  if (!s.refusal.empty()) return Error::Wrapped(kErrXmlEntity, s.refusal);
  if (s.stopped) return Error();
  if (st == XML_STATUS_OK) return Error();
  return errorf("xml: {}: {}", s.position(), XML_ErrorString(XML_GetErrorCode(s.parser)));
}

void XmlParser::Stop() {
  State& s = *s_;
  if (s.handler == nullptr || s.halted()) return;
  s.stopped = true;
  s.halt();
}

bool XmlParser::stopped() const { return s_->stopped; }

}  // namespace orvane::base
