// The LRCLIB lyrics provider; see lrclib_provider.h.
#include "musicproviders/lrclib_provider.h"

#include <cmath>
#include <optional>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "enrich/pacing.h"
#include "enrich/provider_helpers.h"
#include "enrich/secure_client.h"

namespace orvane::musicproviders {

namespace {

// The members of an answer that are read; absent or null members read as
// empty, 0 or false.
struct lrclibResponse {
  // Stays 0 when the answer has no "id". Enrich does not need one: lyrics or the instrumental flag
  // are enough for a find.
  int64_t id = 0;
  bool instrumental = false;
  std::string plainLyrics{};
  std::string syncedLyrics{};
};

// Stops at the first member that cannot be read, so out may be partly filled when an error comes
// back; Enrich returns the error and drops the struct.
base::Error ReadJSON(const base::JsonValue& v, lrclibResponse& out) {
  const auto* obj = v.if_object();
  if (!obj) return base::Error::New("json: lrclib answer is not an object");
  if (auto err = base::ReadMember(*obj, "id", out.id)) return err;
  if (auto err = base::ReadMember(*obj, "instrumental", out.instrumental)) return err;
  if (auto err = base::ReadMember(*obj, "plainLyrics", out.plainLyrics)) return err;
  return base::ReadMember(*obj, "syncedLyrics", out.syncedLyrics);
}

core::Observation instrumentalObservation() {
  core::Observation o;
  o.namespace_ = "lyrics";
  o.key = "instrumental";
  o.valueType = "text";
  o.textValue = "true";
  o.source = "lrclib";
  o.analyzerVersion = "lrclib/v1";
  o.confidence = 0.9;
  return o;
}

}  // namespace

std::map<std::string, std::string> lrclibQuery(const enrich::Input& in) {
  std::string track = enrich::stringAttr(in.attrs, "title");
  // A blank "title" attribute counts as missing, so "  " falls back to the input's own title,
  // which is trimmed here.
  if (track.empty()) track = std::string(base::TrimSpace(in.title));
  std::string artist = enrich::stringAttr(in.attrs, "artist");
  // An empty map is the signal on which Enrich answers not found without a request, so no
  // half-filled query may be returned.
  if (track.empty() || artist.empty()) return {};

  std::map<std::string, std::string> query{{"artist_name", std::move(artist)},
                                           {"track_name", std::move(track)}};
  std::string album = enrich::stringAttr(in.attrs, "album");
  if (!album.empty()) query["album_name"] = std::move(album);
  double duration = 0;
  if (const auto* v = in.attrs.if_contains("duration_sec")) duration = enrich::floatFromAny(*v);
  // A text such as "inf" or "1e999" reads as a number no whole count of
  // seconds holds; it is no duration.
  if (duration > 0 && duration < 1e15) {
    // Adding 0.5 before the cast cuts off the fraction rounds half up: 183.5 gives 184 and 183.4
    // gives 183. The upper bound also keeps the cast within int64_t, and NaN fails the
    // comparisons.
    query["duration"] = std::to_string(static_cast<int64_t>(duration + 0.5));
  }
  return query;
}

std::string lyricHash(const std::vector<std::string_view>& texts) {
  base::Sha256Hasher hasher;
  for (auto text : texts) {
    hasher.Update(text);
    // The length 1 is needed: built from "\0" alone, the view would stop at the terminator and be
    // empty, and the hash would lose its separator.
    hasher.Update(std::string_view("\0", 1));
  }
  return base::HexLower(hasher.Finish());
}

LRCLIBProvider::LRCLIBProvider(lrclibProvider record) : p_(std::move(record)) {
  // Covers a record built without a client and an option that cleared it; Enrich dereferences the
  // pointer without a check.
  if (!p_.httpClient) p_.httpClient = enrich::SecureHTTPClient(kLRCLIBTimeout);
}

bool LRCLIBProvider::WantsInput(const enrich::Input& in) const {
  return in.entityType == "music.track";
}

base::Result<enrich::Outcome> LRCLIBProvider::Enrich(const base::Context& ctx,
                                                     const enrich::Input& in) const {
  // Repeats the test of WantsInput, so a caller that skips the filter still causes no request for
  // other entity types.
  if (in.entityType != "music.track") return enrich::NotFound();
  auto query = lrclibQuery(in);
  if (query.empty()) return enrich::NotFound();

  httpclient::Request req;
  req.url =
      std::string(base::TrimTrailingSlashes(p_.baseURL)) + "/api/get?" + enrich::formQuery(query);
  req.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(enrich::kUserAgent)}};
  auto body = enrich::PacedBody(ctx, *p_.httpClient, req, "lrclib", kLRCLIBMaxBytes);
  // The result has two layers: a missing outer value is an error and is passed on, while an empty
  // inner one means the service has no such track.
  if (!body) return body.error();
  if (!*body) return enrich::NotFound();
  lrclibResponse answer;
  if (auto err = base::FromJSON(**body, answer)) return err;

  const auto plain = base::TrimSpace(answer.plainLyrics);
  const auto synced = base::TrimSpace(answer.syncedLyrics);
  if (answer.id == 0 && plain.empty() && synced.empty() && !answer.instrumental) {
    return enrich::NotFound();
  }

  enrich::Result r;
  // The flag and the texts are judged separately: an instrumental answer with plainLyrics "oh"
  // yields the observation and a lyric, with "hasLyrics" false.
  if (answer.instrumental) {
    r.attrs["instrumental"] = true;
    r.attrs["vocal"] = "instrumental";
    r.observations.push_back(instrumentalObservation());
  }
  // White space alone is no lyric, though the hash is taken over the texts
  // as received.
  if (!plain.empty() || !synced.empty()) {
    core::Lyric lyric;
    lyric.provider = "lrclib";
    lyric.plainText = std::string(plain);
    lyric.lrcText = std::string(synced);
    lyric.isSynced = !synced.empty();
    lyric.hash = lyricHash({answer.plainLyrics, answer.syncedLyrics});
    lyric.recordingMbid = enrich::musicBrainzRecordingID(in.externalIds);
    r.lyrics.push_back(std::move(lyric));
    r.attrs["hasLyrics"] = !answer.instrumental;
  }
  // Catches what passed the first check on its identifier alone: {"id":5,"plainLyrics":""} adds
  // neither attributes nor a lyric.
  if (!enrich::resultHasAnything(r) && r.lyrics.empty() && r.observations.empty()) {
    return enrich::NotFound();
  }
  return enrich::Found(std::move(r));
}

std::shared_ptr<const enrich::Provider> NewLRCLIBProvider(
    const std::vector<LRCLIBOption>& options) {
  lrclibProvider record;
  // Set before the options run, so an option can replace this client or work on it.
  record.httpClient = enrich::SecureHTTPClient(kLRCLIBTimeout);
  for (const auto& option : options) {
    if (option) option(record);
  }
  return std::make_shared<LRCLIBProvider>(std::move(record));
}

}  // namespace orvane::musicproviders
