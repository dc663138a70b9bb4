// The setlist.fm provider ("setlistfm"): recent concerts of a music artist
// or composer that carries a MusicBrainz artist identifier. It answers the
// attribute "shows", a list of at most 20 show records (date, venue, city,
// country, country code, tour and the show's setlist.fm page). It needs the
// user's setlist.fm API key, which travels in the header "X-Api-Key". It
// never searches.
//
// Requests: at most one per call, bounded by the client's 12 s time-out and
// a 2 MiB answer, paced by the call's request pacer (the pipeline's
// "setlistfm" bucket, whose daily quota a 429 spends).
//
// Thread safety: read-only after construction; any number of calls may run
// at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "enrich/provider.h"
#include "httpclient/httpclient.h"

namespace orvane::musicproviders {

// The public setlist.fm API: the origin and its REST base.
inline constexpr std::string_view kSetlistFMOrigin = "https://api.setlist.fm";
inline constexpr std::string_view kSetlistFMBase = "https://api.setlist.fm/rest/1.0";
inline constexpr std::chrono::seconds kSetlistFMTimeout{12};
// The most an answer may hold: 2 MiB.
inline constexpr int64_t kSetlistFMMaxBytes = 2 << 20;
// The most shows one answer gives.
inline constexpr std::size_t kSetlistFMMaxShows = 20;

struct setlistFMProvider {
  std::string apiKey{};  // trimmed
  // The guarded client (12 s); absent after the options: the provider
  // makes one.
  std::shared_ptr<httpclient::Client> httpClient{};
  std::string baseURL{kSetlistFMBase};  // the REST base, its "/rest/1.0" path included
};

using SetlistFMOption = std::function<void(setlistFMProvider&)>;

class SetlistFMProvider : public enrich::Provider, public enrich::InputFilter {
 public:
  explicit SetlistFMProvider(setlistFMProvider record);

  // Music artists and composers by their MusicBrainz artist identifier
  // (see setlistFMArtistID), which must be a UUID; anything else is not
  // found without a request. Asks for the first page of the artist's
  // setlists and answers the attribute "shows": one record per setlist, in
  // the answer's order, with the texts "date" (setlistDate), "venue",
  // "city", "country", "countryCode" (upper case), "tour" and "url" (only
  // an http or https address), each trimmed and present only when not
  // empty; a setlist with none of them adds no record; at most 20 records.
  // Not found when no record is left or on a 404. Errors: transport and
  // pacer errors unchanged, "setlist.fm http status <code>" (a refused key
  // or a spent quota included), "setlist.fm response too large", the
  // decoding error of a malformed answer; never the URL or the key.
  base::Result<enrich::Outcome> Enrich(const base::Context& ctx,
                                       const enrich::Input& in) const override;
  // True for exactly "music" when the provider has a key.
  bool ForMode(std::string_view mode) const override {
    return mode == "music" && !p_.apiKey.empty();
  }
  std::string ID() const override { return "setlistfm"; }
  // Music artists and composers, with a key, whose lookup identifier is a
  // UUID.
  bool WantsInput(const enrich::Input& in) const override;

 private:
  setlistFMProvider p_;
};

// A provider with the trimmed key, the guarded client and the public base,
// then each option applied in order (empty ones skipped).
std::shared_ptr<const enrich::Provider> NewSetlistFMProvider(
    std::string_view apiKey, const std::vector<SetlistFMOption>& options = {});

// The identifier an artist or composer is looked up by: the first non-blank
// value (enrich::externalValue) of "musicbrainz.artist" and "musicbrainz";
// empty when there is none.
std::string setlistFMArtistID(const enrich::Input& in);

// An event date as the service writes it, "dd-mm-yyyy" (trimmed), as
// "yyyy-mm-dd"; any other text comes back trimmed and otherwise unchanged.
std::string setlistDate(std::string_view text);

}  // namespace orvane::musicproviders
