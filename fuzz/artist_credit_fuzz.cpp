// Artist credits: the first line is the credit, each further line an
// artist the verified split knows.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz/fuzz_input.h"
#include "musicmeta/musicmeta.h"

// Results are dropped, not compared, so an input fails only when one of the calls crashes or is
// stopped by a sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  const auto fields = fuzz::SplitFields(fuzz::AsText(data, size), 2);
  const std::string_view credit = fields[0];
  // Owns copies of the names; std::less<> lets the lookup below take a string_view without
  // building a string.
  std::set<std::string, std::less<>> known;
  for (std::string_view line : fuzz::Lines(fields[1])) known.emplace(line);

  // Keys are also made from the split parts, not just from the whole credit.
  for (const std::string& artist : musicmeta::SplitArtistCredit(credit)) {
    (void)musicmeta::IdentityKey(artist);
  }
  (void)musicmeta::SplitArtistCreditVerified(
      credit, [&known](std::string_view name) { return known.contains(name); });
  (void)musicmeta::SanitizeArtistCredit(credit);
  (void)musicmeta::CanonicalArtistName(credit);
  (void)musicmeta::IdentityKey(credit);
  (void)musicmeta::StripTrailingDisambiguator(credit);
  return 0;
}
