// What the Wikimedia providers share: the record with the service origins,
// HTTP client and User-Agent; the JSON fetchers of Wikipedia, Wikidata and
// Commons; the records of a Wikidata entity document with their claim
// readers; the batched English label lookup; the shape checks of the
// identifiers read from answers.
//
// Only identifiers in their service's own shape are kept from an answer:
// items as "Q" and a number without leading zero, IMDb titles as "tt" and
// digits (persons as "nm" and digits), MusicBrainz identifiers as a UUID in
// lower case. Later requests and addresses are built from them.
//
// Thread safety: a wikiProvider is read-only once built and may be used
// by any number of tasks at once; the readers are pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/catalog.h"
#include "enrich/mb_options.h"
#include "httpclient/httpclient.h"

namespace orvane::wikimedia {

// The public origins of the three services.
inline constexpr std::string_view kWikipediaOrigin = "https://en.wikipedia.org";
inline constexpr std::string_view kWikidataOrigin = "https://www.wikidata.org";
inline constexpr std::string_view kCommonsOrigin = "https://commons.wikimedia.org";

// The most a Wikipedia, Wikidata or Commons document may hold: 1 MiB.
inline constexpr int64_t kWikiMaxBytes = 1 << 20;

// The time-out of the fetchers' own client when the record holds none.
inline constexpr std::chrono::seconds kWikiTimeout{10};

// Query values of a request; written in the order of their keys.
using QueryValues = std::map<std::string, std::string>;

// --- identifiers in their service's shape ---

// True for "Q" followed by a decimal number without leading zero.
bool isWikidataItemID(std::string_view s);
// The Wikidata page of an item as a "wikidata" identifier.
core::ExternalID wikidataExternalID(const std::string& id);
// s when it is "tt" followed by at least one digit, else empty.
std::string imdbTitleID(std::string_view s);
// s when it is "nm" followed by at least one digit (an IMDb person), else
// empty.
std::string imdbNameID(std::string_view s);
// s in lower case when it is a UUID (8-4-4-4-12 hexadecimal digits), else
// empty.
std::string musicBrainzID(std::string_view s);

// --- Wikidata entity documents ---
// Members not listed are ignored. A map member may also be an empty list,
// which the service writes for an empty map.

struct wikidataLangValue {
  std::string language{};  // "language"
  std::string value{};     // "value"
};

struct wikidataSitelink {
  std::string title{};  // "title"
};

// One statement: only its value ("mainsnak", "datavalue", "value") is kept,
// as sent: a text (file and category names) or an object ("id",
// "numeric-id", "time", ...); null when the statement has none.
struct wikidataClaim {
  base::JsonValue value{};
};

using wikidataClaims = std::vector<wikidataClaim>;

struct wikidataEntity {
  std::map<std::string, wikidataLangValue> labels{};        // "labels"
  std::map<std::string, wikidataLangValue> descriptions{};  // "descriptions"
  std::map<std::string, wikidataClaims> claims{};           // "claims"
  std::map<std::string, wikidataSitelink> sitelinks{};      // "sitelinks"

  // The claims of property ("P31"); an empty list when it has none.
  const wikidataClaims& claimsOf(std::string_view property) const;
};

struct wikidataEntityData {
  std::map<std::string, wikidataEntity> entities{};  // "entities", by item identifier
};

base::Error ReadJSON(const base::JsonValue& v, wikidataLangValue& out);
base::Error ReadJSON(const base::JsonValue& v, wikidataSitelink& out);
base::Error ReadJSON(const base::JsonValue& v, wikidataClaim& out);
base::Error ReadJSON(const base::JsonValue& v, wikidataEntity& out);
base::Error ReadJSON(const base::JsonValue& v, wikidataEntityData& out);

// --- claim readers (claims of one property); values of another JSON type
// are skipped one by one ---

// The text values, trimmed, without empty ones and repeats ignoring case.
std::vector<std::string> wikidataStringClaims(const wikidataClaims& claims);
// The first usable "time" of an object value, trimmed and without one
// leading "+": its first 10 characters (the date) when it has 10 or more,
// its first 4 (the year) with 4 to 9; empty when no claim has one.
std::string firstWikidataTime(const wikidataClaims& claims);
// Up to limit (0 or less: 50) distinct item identifiers of object values:
// the member "id", else "Q" and a positive "numeric-id".
std::vector<std::string> wikidataEntityClaims(const wikidataClaims& claims, int limit);
// The distinct item identifiers of the member "id" of object values.
std::vector<std::string> wikidataEntityIDClaims(const wikidataClaims& claims);
// The identifiers trimmed and upper-cased, item identifiers only, each once,
// in order of first appearance.
std::vector<std::string> uniqueEntityIDs(const std::vector<std::string>& ids);
// The distinct non-blank labels of ids (trimmed), in the order of ids.
std::vector<std::string> labelsForIDs(const std::vector<std::string>& ids,
                                      const std::map<std::string, std::string>& labels);
// The "en" value when not blank, else the first non-blank value of another
// language; trimmed; empty when there is none.
std::string wikidataEnglishValue(const std::map<std::string, wikidataLangValue>& values);

// --- the shared provider record ---

// The statuses and sizes the fetchers refuse come back as errors that are
// nothing but their message ("wikidata http status 503", "commons response
// too large").
struct wikiProvider {
  // The guarded client (10 s); absent: each fetch makes one.
  std::shared_ptr<httpclient::Client> httpClient{};
  std::string baseURL{kWikipediaOrigin};
  std::string wikidataBase{kWikidataOrigin};
  std::string commonsBase{kCommonsOrigin};  // empty: the built-in origin
  std::string userAgent{};                  // blank: enrich::kUserAgent

  // userAgent trimmed, or enrich::kUserAgent when that is blank.
  std::string effectiveUserAgent() const;

  // One GET of base (trailing "/" removed), path and "?" with the encoded
  // query when there is one; Accept application/json and the effective
  // User-Agent. Transport errors come back unchanged; a status outside 2xx
  // gives "<service> http status <code>", a body of more than kWikiMaxBytes
  // "<service> response too large"; a body that does not decode into out
  // the decoding error.
  template <typename T>
  base::Error getJSON(const base::Context& ctx, std::string_view path, const QueryValues& query,
                      T& out) const {
    return decodeInto(fetch(ctx, Service::wikipedia, path, query), out);
  }
  // Wikidata: the path alone (with any query already in it).
  template <typename T>
  base::Error getWikidataJSON(const base::Context& ctx, std::string_view path, T& out) const {
    return decodeInto(fetch(ctx, Service::wikidata, path, {}), out);
  }
  template <typename T>
  base::Error getCommonsJSON(const base::Context& ctx, std::string_view path,
                             const QueryValues& query, T& out) const {
    return decodeInto(fetch(ctx, Service::commons, path, query), out);
  }

  // The English labels of ids, asked for in batches of 50; identifiers
  // without a label are absent, and a failed batch leaves its identifiers
  // out while the others still run. No request for no identifiers.
  std::map<std::string, std::string> wikidataLabels(const base::Context& ctx,
                                                    const std::vector<std::string>& ids) const;

 private:
  enum class Service { wikipedia, wikidata, commons };
  base::Result<std::string> fetch(const base::Context& ctx, Service service, std::string_view path,
                                  const QueryValues& query) const;
  template <typename T>
  static base::Error decodeInto(const base::Result<std::string>& body, T& out) {
    if (!body) return body.error();
    return base::FromJSON(*body, out);
  }
};

// Changes any field of a new record.
using wikiOption = std::function<void(wikiProvider&)>;

// A wiki option is called with the record; a MusicBrainz option is applied
// to a fresh MusicBrainz record whose User-Agent, when not blank, becomes
// the record's (trimmed); an empty function is ignored.
void applyWikiOption(wikiProvider& p, const wikiOption& option);
void applyWikiOption(wikiProvider& p, const enrich::MBOption& option);

// --- the fetch shared with the Wikidata provider ---

// One GET of url with Accept application/json and userAgent through client
// (absent: a guarded client with a kWikiTimeout time-out). A status outside
// 2xx gives "<name> http status <code>"; more than maxBytes of body
// "<name> response too large". Transport errors come back unchanged. The
// request is paced by ctx's request pacer (enrich/pacing.h) when it has one,
// and a pacer's error comes back unchanged.
base::Result<std::string> fetchWikiBody(const base::Context& ctx, httpclient::Client* client,
                                        const std::string& url, const std::string& userAgent,
                                        std::string_view name, int64_t maxBytes);

}  // namespace orvane::wikimedia
