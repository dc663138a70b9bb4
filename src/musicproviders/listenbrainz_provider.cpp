// The ListenBrainz popularity provider; see listenbrainz_provider.h.
#include "musicproviders/listenbrainz_provider.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "enrich/pacing.h"
#include "enrich/provider_helpers.h"
#include "enrich/secure_client.h"

namespace orvane::musicproviders {

namespace {

// The counts of a statistics answer; absent members read as 0.
struct statsCounts {
  double totalListenCount = 0;  // "total_listen_count"
  double totalUserCount = 0;    // "total_user_count"
  double listenCount = 0;       // "listen_count"
  double userCount = 0;         // "user_count"
};

// The totals can stand inside "payload" or beside it. Both places are read into separate fields,
// so that Enrich can rank them afterwards.
struct listenBrainzStatsResponse {
  statsCounts payload{};  // "payload"
  double totalListenCount = 0;
  double totalUserCount = 0;
};

// Stops at the first member that fails to read, which may leave out partly filled; Enrich returns
// the error and does not use the counts.
base::Error readCounts(const base::JsonObject& obj, statsCounts& out) {
  if (auto err = base::ReadMember(obj, "total_listen_count", out.totalListenCount)) return err;
  if (auto err = base::ReadMember(obj, "total_user_count", out.totalUserCount)) return err;
  if (auto err = base::ReadMember(obj, "listen_count", out.listenCount)) return err;
  return base::ReadMember(obj, "user_count", out.userCount);
}

base::Error ReadJSON(const base::JsonValue& v, statsCounts& out) {
  const auto* obj = v.if_object();
  if (!obj) return base::Error::New("json: payload is not an object");
  return readCounts(*obj, out);
}

base::Error ReadJSON(const base::JsonValue& v, listenBrainzStatsResponse& out) {
  const auto* obj = v.if_object();
  if (!obj) return base::Error::New("json: statistics answer is not an object");
  if (auto err = base::ReadMemberRecord(*obj, "payload", out.payload)) return err;
  if (auto err = base::ReadMember(*obj, "total_listen_count", out.totalListenCount)) return err;
  return base::ReadMember(*obj, "total_user_count", out.totalUserCount);
}

// The order of the values is their rank: zero and negative counts are passed over, so {0, 0, 7}
// gives 7 and {-4, 0, 0} gives 0. The result is therefore never negative.
double firstPositive(std::initializer_list<double> values) {
  for (double v : values) {
    if (v > 0) return v;
  }
  return 0;
}

// The observations of one answer differ only in key and value; the confidence is the same however
// large the counts are.
core::Observation popularityObservation(std::string key, double value) {
  core::Observation o;
  o.namespace_ = "popularity";
  o.key = std::move(key);
  o.valueType = "number";
  o.numValue = value;
  o.confidence = 0.85;
  o.source = "listenbrainz";
  o.analyzerVersion = "listenbrainz/v1";
  return o;
}

}  // namespace

std::string musicBrainzReleaseGroupID(const std::vector<core::ExternalID>& ids) {
  for (const auto& id : ids) {
    // Only the copy used for the comparison is lower-cased, so "MusicBrainz" matches too; the
    // identifier itself keeps its case.
    std::string provider = base::AsciiLower(base::TrimSpace(id.provider));
    if (provider == "musicbrainz.release_group" || provider == "musicbrainz") {
      return std::string(base::TrimSpace(id.externalId));
    }
  }
  return "";
}

double normalizePopularity(double listens, double listeners) {
  // log1p keeps 0 listens at 0, where a plain logarithm would be minus infinity. 999 listens give
  // log(1000) / log(1,000,001), about 0.5.
  const double listenShare = std::log1p(listens) / std::log1p(1'000'000.0);
  double score = listenShare;
  // Without listeners the listen share counts in full instead of being cut to three quarters. With
  // 10,000 listens and 100 listeners the score is 0.75 * 0.667 + 0.25 * 0.401, about 0.600.
  if (listeners > 0) {
    score = 0.75 * listenShare + 0.25 * std::log1p(listeners) / std::log1p(100'000.0);
  }
  // Counts above the two reference values push a share past 1: 5,000,000 listens alone give about
  // 1.12, which is cut to 1.
  return std::clamp(score, 0.0, 1.0);
}

ListenBrainzProvider::ListenBrainzProvider(listenBrainzProvider record) : p_(std::move(record)) {
  // Enrich dereferences the client without a check, so a record that arrives without one is
  // completed here.
  if (!p_.httpClient) p_.httpClient = enrich::SecureHTTPClient(kListenBrainzTimeout);
}

// Asks only whether an identifier is present, not whether it is a UUID: an album with the
// identifier "12345" passes here and is then answered as not found by Enrich. The mode is checked
// here and not in Enrich.
bool ListenBrainzProvider::WantsInput(const enrich::Input& in) const {
  if (in.modeId != "music") return false;
  if (in.entityType == "music.album") return !musicBrainzReleaseGroupID(in.externalIds).empty();
  if (in.entityType == "music.track") {
    return !enrich::musicBrainzRecordingID(in.externalIds).empty();
  }
  return false;
}

base::Result<enrich::Outcome> ListenBrainzProvider::Enrich(const base::Context& ctx,
                                                           const enrich::Input& in) const {
  std::string id;
  std::string_view kind;
  if (in.entityType == "music.album") {
    id = musicBrainzReleaseGroupID(in.externalIds);
    kind = "release-group";
  } else if (in.entityType == "music.track") {
    id = enrich::musicBrainzRecordingID(in.externalIds);
    kind = "recording";
  } else {
    return enrich::NotFound();
  }
  // Only a UUID names a ListenBrainz entity; it is also one path segment
  // as it stands, so nothing else ever reaches the request path.
  if (!enrich::isUUID(id)) return enrich::NotFound();

  httpclient::Request req;
  // Trailing slashes of the base are cut because the path brings its own leading slash.
  req.url =
      std::string(base::TrimTrailingSlashes(p_.baseURL)) + "/1/stats/" + std::string(kind) + "/" +
      id;
  req.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(enrich::kUserAgent)}};
  auto body = enrich::PacedBody(ctx, *p_.httpClient, req, "listenbrainz", kListenBrainzMaxBytes);
  // The answer has two layers: an error, which is handed on unchanged, and a body that is absent
  // after a 404.
  if (!body) return body.error();
  if (!*body) return enrich::NotFound();
  listenBrainzStatsResponse stats;
  if (auto err = base::FromJSON(**body, stats)) return err;

  // The total in the payload ranks first, then the top-level total, then the payload's plain
  // count. A payload total of 3 wins over a top-level 9, while a total of 0 lets a listen_count of
  // 7 through.
  const double listens = firstPositive(
      {stats.payload.totalListenCount, stats.totalListenCount, stats.payload.listenCount});
  const double users =
      firstPositive({stats.payload.totalUserCount, stats.totalUserCount, stats.payload.userCount});
  // One count is enough to go on: 0 listens and 5 listeners still give a score of about 0.039. The
  // count that is missing is then reported as 0.
  if (listens == 0 && users == 0) return enrich::NotFound();
  const double score = normalizePopularity(listens, users);

  enrich::Result r;
  r.attrs["listenbrainz_listens"] = listens;
  r.attrs["listenbrainz_users"] = users;
  r.attrs["popularity"] = score;
  r.observations.push_back(popularityObservation("listen_count", listens));
  r.observations.push_back(popularityObservation("user_count", users));
  r.observations.push_back(popularityObservation("score", score));
  return enrich::Found(std::move(r));
}

std::shared_ptr<const enrich::Provider> NewListenBrainzProvider(
    const std::vector<ListenBrainzOption>& options) {
  listenBrainzProvider record;
  // Set before the options run, so that an option can replace the client; if one clears it, the
  // constructor makes a new one.
  record.httpClient = enrich::SecureHTTPClient(kListenBrainzTimeout);
  for (const auto& option : options) {
    // Calling an empty std::function would throw.
    if (option) option(record);
  }
  return std::make_shared<ListenBrainzProvider>(std::move(record));
}

}  // namespace orvane::musicproviders
