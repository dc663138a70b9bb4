// Reading fetched web pages: the schema.org JSON-LD objects, meta tags and
// title of an HTML page, the schema.org values in their many shapes (text,
// number, object, list), ISO 8601 durations, image lists as artwork
// candidates, relative references and hosts, and the overview, identifier
// and link that every page provider's result gives.
//
// Thread safety: pure functions; the patterns are compiled once and shared.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "core/catalog.h"
#include "enrich/provider.h"

namespace re2 {
class RE2;
}

namespace orvane::enrich {

// What a page holds for the page providers.
struct StructuredPage {
  std::vector<base::JsonObject> jsonLD;         // in page order, flattened
  std::map<std::string, std::string> metaTags;  // lower-case name to content
  std::string title;                            // the first title, as plain text
};

// The JSON-LD objects of every script element of type application/ld+json
// (entity-decoded, then read as JSON; blank or unreadable ones skipped), the
// meta tags (parseMetaTags) and the first title element (cleanHTMLText).
StructuredPage parseStructuredPage(std::string_view page);

// The objects of a decoded JSON-LD value: an object gives the objects of
// its "@graph" first, then itself (when it has members); an array gives
// those of its elements in order; anything else nothing. Objects nested in
// other members stay where they are.
std::vector<base::JsonObject> flattenJSONLD(const base::JsonValue& v);

// Every meta tag's content (entity-decoded, trimmed) under the first
// non-blank of its "property", "name" and "itemprop" attributes, lower
// case; a later tag of the same name wins.
std::map<std::string, std::string> parseMetaTags(std::string_view html);

// One meta tag's name and content from the text of its attributes: the name
// is the first of "property", "name" and "itemprop" that is not blank,
// trimmed; the content is "content" as parseHTMLAttrs resolved it (entity
// references decoded once). Nothing when either attribute is missing or the
// name is blank.
std::optional<std::pair<std::string, std::string>> metaTagEntry(std::string_view attrs);

// The quoted attributes of one tag's attribute text: names of ASCII
// letters, "_", ":", "." and "-" (lower-cased), values in double or single
// quotes (entity-decoded). Unquoted and valueless attributes are not seen;
// a repeated name keeps its last value.
std::map<std::string, std::string> parseHTMLAttrs(std::string_view attrs);

// An HTML fragment as plain text: tags become spaces, references are
// decoded, no-break spaces become spaces, white space runs become one
// space, and the ends are trimmed.
std::string cleanHTMLText(std::string_view html);

// The type names of a value: a text gives itself trimmed, an array its
// non-blank text elements trimmed, anything else nothing.
std::vector<std::string> schemaTypeValues(const base::JsonValue& v);

// Whether the object's "@type" holds one of types, ignoring case; false for
// an empty object or no types.
bool schemaHasType(const base::JsonObject& obj, std::initializer_list<std::string_view> types);

// The text of a value: a whole number in decimal ("1994"), another number
// in its shortest decimal form without exponent ("8.5"), a text
// entity-decoded and trimmed, an object its first non-empty member text:
// "name", "url", "@id", "contentUrl" in this order, but "contentUrl",
// "url", "@id", "name" for an ImageObject (its address before its caption);
// anything else empty.
std::string schemaValueString(const base::JsonValue& v);

// The texts of a value: an array of texts cleaned (cleanStrings), another
// array the texts of its elements one after another, anything else its
// schemaValueString (nothing when empty).
std::vector<std::string> schemaValueStringList(const base::JsonValue& v);

// The texts of each named member in order, cleaned.
std::vector<std::string> schemaStringList(const base::JsonObject& obj,
                                          std::initializer_list<std::string_view> names);

// The texts of one member, cleaned.
std::vector<std::string> schemaNamedValues(const base::JsonObject& obj, std::string_view name);

// The image addresses of an object: its "image" then its "thumbnailUrl",
// where every object (an ImageObject or not) gives its "contentUrl", "url"
// or "@id" before its "name"; cleaned.
std::vector<std::string> schemaImageURLs(const base::JsonObject& obj);

// A number as it is; a text (trimmed) read whole as a finite decimal
// floating-point number; 0 otherwise ("inf", "nan" and unreadable text
// included).
double schemaFloat(const base::JsonValue& v);

// parseYear of the first named member whose text gives a year; 0 when none.
int64_t schemaYear(const base::JsonObject& obj, std::initializer_list<std::string_view> names);

// parseISODurationMinutes of the member "duration".
int64_t schemaDurationMinutes(const base::JsonObject& obj);

// An ISO 8601 duration in whole minutes: only the part after "T" counts
// when there is one ("P1D" gives 0, "P5M" without "T" 5); hours count 60
// minutes, seconds from 30 on one minute ("PT1M30S" gives 2); 0 for text
// that does not start with "P".
int64_t parseISODurationMinutes(std::string_view text);

// One Art per non-blank address, in order, of the given kind, caption and
// source label; with the kind "poster" every address after the first place
// of the list is a "backdrop".
std::vector<Art> artFromSchemaImages(const core::ArtworkKind& kind,
                                     const std::vector<std::string>& urls, std::string_view caption,
                                     std::string_view sourceLabel);

// The addresses of urls that start with "http://" or "https://"
// (isWebURL), in order. A relative or local address read from a page is
// never taken as artwork: it would count as artwork the entity already has.
std::vector<std::string> keepWebURLs(const std::vector<std::string>& urls);

// The content of the page's meta tag key (a lower-case name such as
// "og:image"); empty when the page has none.
std::string pageMetaValue(const StructuredPage& page, std::string_view key);

// schemaValueString of the object's member key; empty when it is absent.
std::string schemaMemberString(const base::JsonObject& obj, std::string_view key);

// Sets r's overview to overview and, when that is not empty, adds it as an
// "overview" text with the source label and the page's address.
void addPageOverview(Result& r, std::string overview, std::string_view pageURL,
                     std::string_view label);

// Adds the page's identifier id when its externalId is not empty, and a
// link to the page with the label and id's provider.
void addPageIdentity(Result& r, core::ExternalID id, std::string_view label,
                     std::string_view pageURL);

// Whether both addresses name the same non-empty host, letter case
// ignored (ports and schemes not compared); an address that does not parse
// or names no host matches nothing.
bool sameURLHost(std::string_view a, std::string_view b);

// A pattern compiled once for page text: over bytes (a page is not always
// valid UTF-8, and every byte must stay matchable), without logging; a
// pattern that does not compile aborts. The object lives for the process.
const re2::RE2* compilePagePattern(const char* pattern);

// ref (entity-decoded, trimmed) resolved against base; empty when ref is
// blank or either does not parse.
std::string absURL(std::string_view base, std::string_view ref);

}  // namespace orvane::enrich
