// The Open Library provider ("openlibrary"): audiobooks of the
// "audiobooks" mode from the public, keyless Open Library catalogue. A
// title search (with the entity's author when it has one) brings at most
// eight documents; the best by title, author and first publication year
// gives the subjects, year, authors, publishers, ISBNs, cover, identifiers
// and a link, and the document's work record then adds the description,
// further subjects and, when the document had none, a cover.
//
// Requests: the search, then the work record only for a work key of the
// service's own shape ("/works/" and ASCII letters and digits); a document
// with any other key keeps everything but the link and the "openlibrary"
// identifier, so that nothing built from such a key is stored. Each request
// is bounded by the client's 10 s time-out and a 2 MiB answer and paced by
// the call's request pacer. Errors (of the search only; a failed work
// request is ignored): transport and pacer errors unchanged, "openlibrary
// http status <code>" (a 404 included), "openlibrary response too large",
// the decoding error of an answer that is not JSON or has a member of the
// wrong type.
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
#include "enrich/secure_client.h"
#include "httpclient/httpclient.h"

namespace orvane::mediaproviders {

// The public origins: the catalogue (search, work records and the web
// pages that links and identifiers point to) and the cover pictures.
inline constexpr std::string_view kOpenLibraryOrigin = "https://openlibrary.org";
inline constexpr std::string_view kOpenLibraryCoversOrigin = "https://covers.openlibrary.org";
inline constexpr std::chrono::seconds kOpenLibraryTimeout{10};
// The most one answer may hold: 2 MiB.
inline constexpr int64_t kOpenLibraryMaxBytes = 2 << 20;

struct openLibraryProvider {
  // The guarded client (10 s); absent after the options: the provider
  // makes one.
  std::shared_ptr<httpclient::Client> httpClient{};
  std::string baseURL{kOpenLibraryOrigin};  // an origin, no path
  std::string userAgent{enrich::kUserAgent};
};

using OpenLibraryOption = std::function<void(openLibraryProvider&)>;

class OpenLibraryProvider : public enrich::Provider, public enrich::InputFilter {
 public:
  explicit OpenLibraryProvider(openLibraryProvider record);

  // An input WantsInput refuses is not found, without a request; an ended
  // context gives its error before any request. Otherwise the search and
  // the choice of a document: none scoring at least 20 (titleScore of the
  // title, 60 more for an equal author, 30 more for the wanted year or 5
  // less for another one), or one with a blank key, is not found. The
  // chosen document is found whenever its result holds anything.
  base::Result<enrich::Outcome> Enrich(const base::Context& ctx,
                                       const enrich::Input& in) const override;
  // True for exactly "audiobooks".
  bool ForMode(std::string_view mode) const override { return mode == "audiobooks"; }
  std::string ID() const override { return "openlibrary"; }
  // A book ("audiobooks.book") of the mode "audiobooks" with a title that
  // is not blank.
  bool WantsInput(const enrich::Input& in) const override;

 private:
  openLibraryProvider p_;
};

// A provider with the guarded client, the public origin and the enrichment
// User-Agent, then each option applied in order (empty ones skipped).
std::shared_ptr<const enrich::Provider> NewOpenLibraryProvider(
    std::vector<OpenLibraryOption> options = {});

}  // namespace orvane::mediaproviders
