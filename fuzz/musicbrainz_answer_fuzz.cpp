// MusicBrainz and Cover Art Archive answers of any shape, read as every
// answer record the MusicBrainz provider decodes and turned into results:
// decoding never fails other than with an error, and what is built keeps
// its bounds (at most five genres without case-folded repeats, at most one
// cover, tracklist rows numbered from 1 with a recording, canonical links,
// a picked search hit with an identifier).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "enrich/external_links.h"
#include "fuzz/fuzz_input.h"
#include "musicproviders/caa.h"
#include "musicproviders/musicbrainz_match.h"
#include "musicproviders/musicbrainz_results.h"

namespace {

using namespace orvane;
using namespace orvane::musicproviders;

// Ends the process with an abort, which the fuzzer records as a crash and keeps the input for; a
// plain return would let a broken rule pass as a normal run.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "musicbrainz_answer_fuzz: %s\n", what);
  std::abort();
}

// Compares each genre only with those before it, so each pair is tried once. The size check comes
// first and bounds the work: five genres cost at most 0+1+2+3+4 = 10 comparisons.
void checkGenres(const std::vector<std::string>& genres) {
  if (genres.size() > 5) fail("more than five genres");
  for (std::size_t i = 0; i < genres.size(); ++i) {
    if (genres[i].empty()) fail("an empty genre");
    for (std::size_t j = 0; j < i; ++j) {
      if (base::EqualFold(genres[i], genres[j])) fail("a repeated genre");
    }
  }
}

void checkLinks(const enrich::Result& r) {
  for (const auto& link : r.externalLinks) {
    // Canonical means a fixed point: normalising the stored link again must give the same text. A
    // link the normaliser refuses fails too, and that test must come first because the next one
    // dereferences the result.
    auto again = enrich::NormalizeExternalURL(link.url);
    if (!again || *again != link.url) fail("a link that is not in canonical form");
  }
  for (const auto& id : r.externalIds) {
    if (id.provider.empty()) fail("an identifier without kind");
  }
}

void checkRelease(const mbRelease& release) {
  for (const auto& e : tracklistFromMBRelease(release)) {
    if (e.disc < 1 || e.pos < 1 || e.recMbid.empty()) fail("a tracklist row out of bounds");
  }
  for (const auto& c : creditsFromMBRelease(release)) {
    if (c.name.empty() || c.role != "performer") fail("a credit without name");
  }
  // Nothing is asserted on this result; the call is there for crashes and sanitizer reports while
  // a release fills an empty one.
  enrich::Result r;
  applyMBRelease(r, release);
}

// ReadJSON returns an error that tests true on failure, hence the negation: true here means out
// was decoded.
template <typename T>
bool decode(const base::JsonValue& v, T& out) {
  return !ReadJSON(v, out);
}

}  // namespace

// No byte selects a record type: the same parsed value is tried as each in turn, so one input can
// enter several branches. Each record is declared in its own if, so a failed decode leaves nothing
// behind for the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = base::ParseJson(fuzz::AsText(data, size));
  if (!value) return 0;

  if (mbReleaseGroup g; decode(*value, g)) {
    auto r = releaseGroupResult(g);
    checkGenres(r.genres);
    checkLinks(r);
  }
  if (mbReleaseGroupSearchResponse s; decode(*value, s)) {
    // No pick is a valid outcome; a pick whose identifier is only white space is not.
    auto pick = bestMBReleaseGroup(s.releaseGroups, "Night Songs", "Band Two");
    if (pick && base::TrimSpace(pick->id).empty()) fail("a pick without identifier");
  }
  if (mbArtistDetail d; decode(*value, d)) {
    auto r = artistDescriptorResult(d.descriptor);
    // Adds to the result the descriptor began, so the links are checked only after both steps.
    applyMBArtistDetail(r, d);
    checkLinks(r);
    for (const auto& rel : r.related) {
      if (rel.name.empty() || rel.role.empty()) fail("a member without name or role");
    }
  }
  if (mbArtistSearchResponse s; decode(*value, s)) {
    if (auto hit = bestMBArtist(s.artists, "Band Two"); hit)
      checkGenres(genresFromMBTags(hit->tags));
  }
  if (mbRecordingSearchResponse s; decode(*value, s)) {
    for (const auto& hit : s.recordings)
      (void)recordingHitAccepted(hit, "blue hour", "band two", 200);
  }
  if (mbRecordingDetail d; decode(*value, d)) checkGenres(genresFromMBTags(d.tags));
  if (mbReleaseSearchResponse s; decode(*value, s)) {
    for (const auto& release : s.releases) checkRelease(release);
  }
  if (caaListingResponse l; decode(*value, l)) {
    // Zero covers pass, and other kinds are not counted.
    int covers = 0;
    for (const auto& art : artFromCAAImages(l.images)) {
      if (art.path.empty()) fail("artwork without address");
      if (art.kind == "cover") ++covers;
    }
    if (covers > 1) fail("more than one cover");
  }
  return 0;
}
