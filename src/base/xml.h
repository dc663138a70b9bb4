// A thin wrapper of expat, the only code that includes it: a streaming
// (event) reader of one whole XML document held in memory. The input is
// always read as UTF-8 (a byte-order mark cannot switch it to UTF-16); no
// external entity, DTD subset or parameter entity is ever read. By default
// an entity declaration, or a reference to an entity that is not defined,
// ends the parse with an error before anything is expanded.
//
// A parser is reused for many documents (Parse resets it), saving expat's
// set-up per element; it is used by one thread at a time.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"

namespace orvane::base {

// One attribute of a start tag; both texts are valid only during the call.
struct XmlAttr {
  std::string_view name;
  std::string_view value;
};

// The events of one document, in document order. Names are the qualified
// names as written ("itunes:image"); texts are valid only during the call.
// Character data may come in several pieces for one run of text.
class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void OnStart(std::string_view name, std::span<const XmlAttr> attrs) = 0;
  virtual void OnEnd(std::string_view name) = 0;
  virtual void OnText(std::string_view text) = 0;
  // The encoding the XML declaration names ("" when it names none); only
  // for documents that have a declaration.
  virtual void OnDeclaration(std::string_view encoding) { (void)encoding; }
};

struct XmlOptions {
  // An entity declaration (general or parameter, internal or external)
  // ends the parse with kErrXmlEntity.
  bool refuseEntityDeclarations = true;
  // A reference to an entity that is not defined (one that a DTD subset
  // expat does not read might have declared) ends it with kErrXmlEntity.
  bool refuseUndefinedEntities = true;
};

// The identity of a parse ended by a refused entity (test with Is).
extern const Error kErrXmlEntity;

class XmlParser {
 public:
  explicit XmlParser(XmlOptions opts = {});
  ~XmlParser();
  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;

  // Parses doc as one whole document, calling h for each event. No error
  // when the document is well-formed, or when a handler called Stop (the
  // rest is not read; stopped() tells). Otherwise "xml: line L column C:
  // <expat's message>" (both counted from 1), or kErrXmlEntity as above. Text after the root
  // element's end is an error, as expat says, unless Stop came first.
  Error Parse(std::string_view doc, XmlHandler& h);
  // From inside a handler: ends the running parse after this event.
  void Stop();
  // Whether the last Parse ended through Stop.
  bool stopped() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace orvane::base
