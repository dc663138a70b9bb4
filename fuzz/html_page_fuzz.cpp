// Fetched web pages as the page providers read them: the input is the
// page's HTML. Its JSON-LD objects, meta tags and title are read, and every
// object's schema.org values (names, types, years, ratings, durations,
// images) are taken as the providers take them, with image addresses
// resolved against the page's URL. Plain text made of a fragment is trimmed
// and holds no tag.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "core/catalog.h"
#include "enrich/schema.h"
#include "enrich/text_values.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  const std::string_view html = fuzz::AsText(data, size);
  const enrich::StructuredPage page = enrich::parseStructuredPage(html);
  const std::string text = enrich::cleanHTMLText(html);
  if (base::TrimSpace(text) != text) {
    std::fprintf(stderr, "html_page_fuzz: plain text is not trimmed\n");
    std::abort();
  }
  (void)enrich::parseHTMLAttrs(html);
  (void)enrich::parseISODurationMinutes(base::TrimSpace(html));
  (void)enrich::parseYear(html);
  (void)enrich::parseRating(html, page.title);

  for (const base::JsonObject& obj : page.jsonLD) {
    (void)enrich::schemaHasType(obj, {"Movie", "TVSeries", "VideoGame"});
    (void)enrich::schemaStringList(obj, {"name", "alternateName", "genre"});
    (void)enrich::schemaNamedValues(obj, "director");
    (void)enrich::schemaYear(obj, {"datePublished", "dateCreated"});
    (void)enrich::schemaDurationMinutes(obj);
    for (const auto& [name, value] : obj) {
      (void)enrich::schemaTypeValues(value);
      (void)enrich::schemaValueString(value);
      (void)enrich::schemaValueStringList(value);
      (void)enrich::schemaFloat(value);
      (void)enrich::flattenJSONLD(value);
    }
    std::vector<std::string> urls;
    for (const std::string& ref : enrich::schemaImageURLs(obj)) {
      urls.push_back(enrich::absURL("https://www.example.com/title/tt1/", ref));
    }
    (void)enrich::artFromSchemaImages(std::string(core::kArtworkKindPoster), urls, page.title,
                                      "Example");
  }
  for (const auto& [name, content] : page.metaTags) {
    (void)enrich::absURL("https://www.example.com/a/b?c", content);
  }
  return 0;
}
