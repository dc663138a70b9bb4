// Region display names through ICU; see region_names.h.
#include "base/region_names.h"

#include <unicode/locid.h>
#include <unicode/region.h>
#include <unicode/unistr.h>

#include "base/text.h"

namespace orvane::base {

std::string EnglishRegionName(std::string_view code) {
  const std::string key = ToUpperSimple(TrimSpace(code));
  if (key.empty() || key.size() > 3) return "";
  for (char c : key) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return "";
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Region* region = icu::Region::getInstance(key.c_str(), status);
  // ICU knows larger areas too: "150" finds a region, but its type is a continent, so the result
  // is empty.
  if (U_FAILURE(status) || !region || region->getType() != URGN_TERRITORY) return "";
  icu::UnicodeString name;
  // The code comes from the region found, not from key, so the numeric "826" is looked up as "GB".
  icu::Locale("", region->getRegionCode()).getDisplayCountry(icu::Locale::getEnglish(), name);
  std::string out;
  name.toUTF8String(out);
  // ICU answers an unnamed region with its code.
  if (out == region->getRegionCode()) return "";
  return out;
}

}  // namespace orvane::base
