// The field selectors of a declarative provider's rules file: the document
// a fetch yields (raw body, decoded JSON, or the title, meta tags and
// JSON-LD objects of an HTML page), what a selector collects from it
// ("const", "jsonPath", "jsonLdPath", "meta", "css", "regex", "split"), the
// conversions of the collected values, and when a plug-in provider's result
// counts as found.
//
// Everything here is stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "enrich/provider.h"

namespace re2 {
class RE2;
}

namespace orvane::server::plugins {

// What an HTML answer holds.
struct ProviderHTML {
  std::string title;
  std::map<std::string, std::string> meta;  // lower-cased tag name to content
  std::vector<base::JsonObject> jsonLD;     // in document order
};

// One fetched document.
struct ProviderDocument {
  std::string raw;
  std::optional<base::JsonValue> json;  // a JSON answer that decoded
  std::optional<ProviderHTML> html;     // any other answer
};

// One field selector; member names are matched ignoring case.
struct FieldSelector {
  std::optional<base::JsonValue> constant;  // "const"; a null counts as absent
  std::string jsonPath;
  std::string jsonLdPath;
  std::string meta;
  std::string css;
  std::string regex;
  std::string split;
  // regex compiled once, by ReadJSON or compileSelector; null when regex is
  // empty or does not compile (the selector then collects nothing by it).
  std::shared_ptr<const re2::RE2> compiledRegex;
};
// Reads a selector object and compiles its "regex".
base::Error ReadJSON(const base::JsonValue& v, FieldSelector& out);
// Compiles sel.regex into sel.compiledRegex (RE2, at most 1 MiB of memory).
void compileSelector(FieldSelector& sel);

// The values a selector collects from the document, in collection order;
// its "regex" through compiledRegex only.
std::vector<base::JsonValue> extractField(const ProviderDocument& doc, const FieldSelector& sel);
// The values a dotted path names ("$", "a.b", "items[*].name", "*").
std::vector<base::JsonValue> evalJSONPath(const base::JsonValue& v, std::string_view path);
// "title" or a meta attribute selector (meta[property=...]) over a page.
std::string cssText(const ProviderHTML& html, std::string_view selector);

// The text form of a value: a text itself, a number in its shortest form
// (1e+06), true/false, "<nil>" for null.
std::string textForm(const base::JsonValue& v);
std::string firstString(const std::vector<base::JsonValue>& values);
int64_t firstInt(const std::vector<base::JsonValue>& values);
double firstFloat(const std::vector<base::JsonValue>& values);
std::vector<std::string> stringSlice(const std::vector<base::JsonValue>& values);

// Whether a plug-in provider's result counts as found.
bool resultHasData(const enrich::Result* result);

}  // namespace orvane::server::plugins
