// The setlist.fm concerts provider; see setlistfm_provider.h.
#include "musicproviders/setlistfm_provider.h"

#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "enrich/pacing.h"
#include "enrich/provider_helpers.h"
#include "enrich/secure_client.h"

namespace orvane::musicproviders {

namespace {

// The members of an answer that are read; absent members read as empty.
struct setlistFMCountry {
  std::string name{};  // "name"
  std::string code{};  // "code"
};

struct setlistFMCity {
  std::string name{};          // "name"
  setlistFMCountry country{};  // "country"
};

struct setlistFMVenue {
  std::string name{};    // "name"
  setlistFMCity city{};  // "city"
};

struct setlistFMTour {
  std::string name{};  // "name"
};

struct setlistFMSetlist {
  std::string eventDate{};  // "eventDate"
  std::string url{};        // "url"
  setlistFMTour tour{};     // "tour"
  setlistFMVenue venue{};   // "venue"
};

struct setlistFMResponse {
  std::vector<setlistFMSetlist> setlists{};  // "setlist"
};

// Returns null and sets err when v is not an object, for example "json: setlist.fm venue is not an
// object"; otherwise err is left alone. The pointer refers into v, so it must not outlive it.
const base::JsonObject* setlistObject(const base::JsonValue& v, std::string_view what,
                                      base::Error& err) {
  const auto* obj = v.if_object();
  if (!obj) err = base::errorf("json: setlist.fm {} is not an object", what);
  return obj;
}

base::Error ReadJSON(const base::JsonValue& v, setlistFMCountry& out) {
  base::Error err;
  const auto* obj = setlistObject(v, "country", err);
  if (!obj) return err;
  // An error that is set tests as true, so the first member that fails ends the reading. Members
  // read before it stay filled in; Enrich drops the whole answer in that case.
  if (auto e = base::ReadMember(*obj, "name", out.name)) return e;
  return base::ReadMember(*obj, "code", out.code);
}

base::Error ReadJSON(const base::JsonValue& v, setlistFMCity& out) {
  base::Error err;
  const auto* obj = setlistObject(v, "city", err);
  if (!obj) return err;
  if (auto e = base::ReadMember(*obj, "name", out.name)) return e;
  return base::ReadMemberRecord(*obj, "country", out.country);
}

base::Error ReadJSON(const base::JsonValue& v, setlistFMVenue& out) {
  base::Error err;
  const auto* obj = setlistObject(v, "venue", err);
  if (!obj) return err;
  if (auto e = base::ReadMember(*obj, "name", out.name)) return e;
  return base::ReadMemberRecord(*obj, "city", out.city);
}

base::Error ReadJSON(const base::JsonValue& v, setlistFMTour& out) {
  base::Error err;
  const auto* obj = setlistObject(v, "tour", err);
  if (!obj) return err;
  return base::ReadMember(*obj, "name", out.name);
}

base::Error ReadJSON(const base::JsonValue& v, setlistFMSetlist& out) {
  base::Error err;
  const auto* obj = setlistObject(v, "setlist", err);
  if (!obj) return err;
  if (auto e = base::ReadMember(*obj, "eventDate", out.eventDate)) return e;
  if (auto e = base::ReadMember(*obj, "url", out.url)) return e;
  if (auto e = base::ReadMemberRecord(*obj, "tour", out.tour)) return e;
  return base::ReadMemberRecord(*obj, "venue", out.venue);
}

// The entry point for Enrich. Each list element goes through the setlist overload and from there
// down to venue, city and country, so one wrongly typed member deep inside fails the whole answer.
base::Error ReadJSON(const base::JsonValue& v, setlistFMResponse& out) {
  base::Error err;
  const auto* obj = setlistObject(v, "answer", err);
  if (!obj) return err;
  return base::ReadMemberList(*obj, "setlist", out.setlists);
}

// True for empty text as well; setlistDate passes only slices of fixed length, so that does not
// arise there.
bool setlistDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Sets key to value unless value is empty.
void putShowText(base::JsonObject& show, std::string_view key, std::string value) {
  if (!value.empty()) show[key] = std::move(value);
}

// The show record of one setlist; empty when the setlist has no value.
base::JsonObject showRecord(const setlistFMSetlist& s) {
  // Values are trimmed before the emptiness test, so a venue named " " adds no member. A record
  // left without members is what Enrich recognises as having nothing to show.
  base::JsonObject show;
  putShowText(show, "date", setlistDate(s.eventDate));
  putShowText(show, "venue", std::string(base::TrimSpace(s.venue.name)));
  putShowText(show, "city", std::string(base::TrimSpace(s.venue.city.name)));
  putShowText(show, "country", std::string(base::TrimSpace(s.venue.city.country.name)));
  putShowText(show, "countryCode", base::ToUpperSimple(base::TrimSpace(s.venue.city.country.code)));
  putShowText(show, "tour", std::string(base::TrimSpace(s.tour.name)));
  // Only web addresses are kept from the answer.
  const std::string_view url = base::TrimSpace(s.url);
  if (enrich::isWebURL(url)) putShowText(show, "url", std::string(url));
  return show;
}

// Whether the provider looks the input up at all: music artists and
// composers, with a key.
bool setlistFMScope(const enrich::Input& in, std::string_view apiKey) {
  // Shared by WantsInput and Enrich, so that both draw the same line. The comparisons are exact,
  // case included.
  return in.modeId == "music" && !apiKey.empty() &&
         (in.entityType == "music.artist" || in.entityType == "music.composer");
}

}  // namespace

std::string setlistDate(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  // The length is tested first because the index reads need it. Only the shape is checked, not the
  // calendar: "05-11-2019" is cut into "2019", "11" and "05" and joined as "2019-11-05", while
  // "2019-11-05" has a digit at index 2 and passes through.
  if (t.size() == 10 && t[2] == '-' && t[5] == '-' && setlistDigits(t.substr(0, 2)) &&
      setlistDigits(t.substr(3, 2)) && setlistDigits(t.substr(6, 4))) {
    return std::string(t.substr(6, 4)) + "-" + std::string(t.substr(3, 2)) + "-" +
           std::string(t.substr(0, 2));
  }
  return std::string(t);
}

std::string setlistFMArtistID(const enrich::Input& in) {
  // The order matters: the bare "musicbrainz" value is used only when the artist kind has none.
  for (std::string_view kind : {"musicbrainz.artist", "musicbrainz"}) {
    if (std::string id = enrich::externalValue(in.externalIds, kind); !id.empty()) return id;
  }
  return "";
}

SetlistFMProvider::SetlistFMProvider(setlistFMProvider record) : p_(std::move(record)) {
  // An option may have cleared the client, and Enrich dereferences it without a check.
  if (!p_.httpClient) p_.httpClient = enrich::SecureHTTPClient(kSetlistFMTimeout);
}

bool SetlistFMProvider::WantsInput(const enrich::Input& in) const {
  return setlistFMScope(in, p_.apiKey) && enrich::isUUID(setlistFMArtistID(in));
}

base::Result<enrich::Outcome> SetlistFMProvider::Enrich(const base::Context& ctx,
                                                        const enrich::Input& in) const {
  // Repeats the test of WantsInput, because Enrich can be called without asking it first.
  if (!setlistFMScope(in, p_.apiKey)) return enrich::NotFound();
  const std::string id = setlistFMArtistID(in);
  // MusicBrainz artist identifiers are UUIDs; anything else (a "..", say)
  // never reaches the request path.
  if (!enrich::isUUID(id)) return enrich::NotFound();

  httpclient::Request req;
  // Trimming the base keeps a single slash before "artist", whether or not the configured base
  // ends in one.
  req.url = std::string(base::TrimTrailingSlashes(p_.baseURL)) + "/artist/" +
            enrich::escapePathSegment(id) + "/setlists?" + enrich::formQuery({{"p", "1"}});
  // The key goes into a header and so stays out of the URL.
  req.headers = {{"Accept", "application/json"},
                 {"User-Agent", std::string(enrich::kUserAgent)},
                 {"X-Api-Key", p_.apiKey}};
  auto body = enrich::PacedBody(ctx, *p_.httpClient, req, "setlist.fm", kSetlistFMMaxBytes);
  // Three outcomes in this order: an error, no body (nothing found), or a body to decode. The
  // optional may be looked into only after the error test.
  if (!body) return body.error();
  if (!*body) return enrich::NotFound();
  setlistFMResponse answer;
  if (auto err = base::FromJSON(**body, answer)) return err;

  base::JsonArray shows;
  for (const auto& setlist : answer.setlists) {
    // Counts records kept, not setlists read, so empty setlists do not use up the limit.
    if (shows.size() == kSetlistFMMaxShows) break;
    base::JsonObject show = showRecord(setlist);
    if (!show.empty()) shows.push_back(std::move(show));
  }
  // A result never carries an empty "shows" list; no usable setlist means not found.
  if (shows.empty()) return enrich::NotFound();
  enrich::Result r;
  r.attrs["shows"] = std::move(shows);
  return enrich::Found(std::move(r));
}

std::shared_ptr<const enrich::Provider> NewSetlistFMProvider(
    std::string_view apiKey, const std::vector<SetlistFMOption>& options) {
  setlistFMProvider record;
  record.apiKey = std::string(base::TrimSpace(apiKey));
  // Set before the options run, so that an option can replace the client or clear it.
  record.httpClient = enrich::SecureHTTPClient(kSetlistFMTimeout);
  // Options run last and have the final word; a key set by an option is not trimmed again.
  for (const auto& option : options) {
    if (option) option(record);
  }
  return std::make_shared<SetlistFMProvider>(std::move(record));
}

}  // namespace orvane::musicproviders
