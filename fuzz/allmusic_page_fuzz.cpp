// AllMusic pages as the AllMusic provider reads them: the first line is a
// page address (as the "allmusic_url" attribute and as an "allmusic"
// identifier), the rest is the page's HTML. Every label of the mood and
// theme lists is non-empty, trimmed, free of markup and unique ignoring
// letter case, at most 64 per list; an address is taken only when it is
// an https address of the site; unescaping never lengthens a text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "enrich/provider.h"
#include "enrich/provider_helpers.h"
#include "fuzz/fuzz_input.h"
#include "musicproviders/allmusic_provider.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "allmusic_page_fuzz: %s\n", what);
  std::abort();
}

void checkLabels(const std::vector<std::string>& labels) {
  if (labels.size() > orvane::musicproviders::kAllMusicMaxLinks) fail("more than 64 labels");
  std::vector<std::string> seen;
  for (const std::string& label : labels) {
    if (label.empty()) fail("empty label");
    if (orvane::base::TrimSpace(label) != label) fail("label not trimmed");
    if (label.find('<') != std::string::npos) fail("label holds markup");
    orvane::enrich::appendUniqueString(seen, label);
  }
  if (seen.size() != labels.size()) fail("labels repeat");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  const auto fields = fuzz::SplitFields(fuzz::AsText(data, size), 2);
  const std::string_view address = fields[0];
  const std::string_view page = fields[1];

  checkLabels(
      musicproviders::extractAllMusicList(page, musicproviders::kAllMusicMoodLinks, "mood"));
  checkLabels(
      musicproviders::extractAllMusicList(page, musicproviders::kAllMusicThemeLinks, "theme"));
  if (musicproviders::htmlUnescape(page).size() > page.size()) fail("unescaping lengthened");

  const std::string_view origin = musicproviders::kAllMusicOrigin;
  enrich::Input in;
  in.modeId = "music";
  in.entityType = "music.album";
  in.attrs["allmusic_url"] = std::string(address);
  core::ExternalID id;
  id.provider = "allmusic";
  id.externalId = std::string(address);
  in.externalIds.push_back(id);
  const std::string url = musicproviders::allMusicURL(origin, in);
  if (!url.empty() && !musicproviders::allMusicAddressAllowed(origin, url)) {
    fail("address off the site");
  }
  return 0;
}
