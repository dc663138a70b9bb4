// The AcoustID provider; see acoustid_provider.h.
#include "musicproviders/acoustid_provider.h"

#include <algorithm>
#include <map>
#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "enrich/pacing.h"
#include "enrich/provider_helpers.h"
#include "musicproviders/musicbrainz_results.h"

namespace orvane::musicproviders {

namespace {

// The fingerprint and duration a lookup sends: the first non-blank of the
// attributes "chromaprint" and "fingerprint" (trimmed), and
// "chromaprint_duration_sec" when above 0, else "duration_sec".
struct acoustidQuery {
  std::string fingerprint{};
  double durationSec = 0;
};

struct acoustidRecording {
  std::string id{};  // "id"
};

struct acoustidResult {
  std::string id{};                             // "id": the AcoustID track
  double score = 0;                             // "score"
  std::vector<acoustidRecording> recordings{};  // "recordings"
};

struct acoustidResponse {
  std::string status{};                   // "status"
  std::vector<acoustidResult> results{};  // "results"
};

// The lookup answer is read by three overloads, one for each level: answer, results, recordings.
// Each refuses a value that is not an object with an error naming its level.
base::Error ReadJSON(const base::JsonValue& v, acoustidRecording& out) {
  const auto* obj = v.if_object();
  if (!obj) return base::Error::New("json: recording is not an object");
  return base::ReadMember(*obj, "id", out.id);
}

// Reading stops at the first member that fails. A score sent as the string "0.9" is such a
// failure, while a result without "recordings" is accepted and simply cannot win.
base::Error ReadJSON(const base::JsonValue& v, acoustidResult& out) {
  const auto* obj = v.if_object();
  if (!obj) return base::Error::New("json: result is not an object");
  if (auto err = base::ReadMember(*obj, "id", out.id)) return err;
  if (auto err = base::ReadMember(*obj, "score", out.score)) return err;
  return base::ReadMemberList(*obj, "recordings", out.recordings);
}

// A missing status is no error: it leaves the field empty, which Enrich then treats as not "ok".
base::Error ReadJSON(const base::JsonValue& v, acoustidResponse& out) {
  const auto* obj = v.if_object();
  if (!obj) return base::Error::New("json: lookup answer is not an object");
  if (auto err = base::ReadMember(*obj, "status", out.status)) return err;
  return base::ReadMemberList(*obj, "results", out.results);
}

// An absent attribute reads as 0, which callers take as no value because they ask for more than 0.
// Numeric text counts as well: "215.5" reads as 215.5.
double numberAttr(const enrich::Input& in, std::string_view key) {
  auto it = in.attrs.find(key);
  return it == in.attrs.end() ? 0 : enrich::floatFromAny(it->value());
}

// err with every occurrence of key in its text shown as "***". An error
// that holds the key becomes a new error with the masked text alone, so
// that no cause still shows it.
base::Error maskKey(const base::Error& err, std::string_view key) {
  // An empty key must leave here: it would be found at every position without moving the search
  // forward, and the loop below would not end.
  if (!err || key.empty()) return err;
  const std::string& text = err.message();
  // An error without the key is handed back as it is, so its kind and causes stay available to the
  // caller.
  if (text.find(key) == std::string::npos) return err;
  std::string masked;
  std::size_t from = 0;
  // For the key "k1" in "a k1 b", the match at 2 copies "a ", adds the stars and moves on to 4;
  // the rest " b" is added after the loop, giving "a *** b".
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, from)) {
    masked.append(text, from, at - from);
    masked += "***";
    from = at + key.size();
  }
  masked.append(text, from);
  return base::Error::New(std::move(masked));
}

acoustidQuery acoustidQueryOf(const enrich::Input& in) {
  acoustidQuery q;
  q.fingerprint = enrich::stringAttr(in.attrs, "chromaprint");
  if (q.fingerprint.empty()) q.fingerprint = enrich::stringAttr(in.attrs, "fingerprint");
  q.durationSec = numberAttr(in, "chromaprint_duration_sec");
  // Written as a negation so that NaN also falls through to the second attribute, as 0 and
  // negative numbers do.
  if (!(q.durationSec > 0)) q.durationSec = numberAttr(in, "duration_sec");
  return q;
}

// The form body of a lookup, form-encoded in key order.
std::string acoustidLookupForm(std::string_view key, const acoustidQuery& q) {
  // The map sorts by name, which fixes the order of the form. The duration is rounded by adding a
  // half and cutting off: 215.5 becomes 216, 215.49 becomes 215, and 1e300 is held at 1e15 before
  // the cast.
  const std::map<std::string, std::string> values{
      {"client", std::string(key)},
      // Bounded so that no duration overflows the whole seconds.
      {"duration", std::to_string(static_cast<int64_t>(std::min(q.durationSec + 0.5, 1e15)))},
      {"fingerprint", std::string(base::TrimSpace(q.fingerprint))},
      {"format", "json"},
      {"meta", "recordings"},
  };
  return enrich::formQuery(values);
}

}  // namespace

AcoustIDProvider::AcoustIDProvider(acoustidProvider record) : p_(std::move(record)) {
  // Trimmed here as well as in the factory, because an option may have replaced the key and a
  // record can also be passed in directly. A key of blanks thereby becomes empty, which switches
  // the provider off.
  p_.key = std::string(base::TrimSpace(p_.key));
  if (!p_.httpClient) p_.httpClient = enrich::SecureHTTPClient(kAcoustIDTimeout);
}

bool AcoustIDProvider::ForMode(std::string_view mode) const {
  return !p_.key.empty() && mode == "music";
}

// Applies the conditions under which Enrich sends a request, and also asks for the mode, which
// Enrich does not look at. A change to one has to be made in the other, or inputs are offered that
// Enrich then declines.
bool AcoustIDProvider::WantsInput(const enrich::Input& in) const {
  if (p_.key.empty() || in.modeId != "music" || in.entityType != "music.track") return false;
  if (!enrich::musicBrainzRecordingID(in.externalIds).empty()) return false;
  const acoustidQuery q = acoustidQueryOf(in);
  return !q.fingerprint.empty() && q.durationSec > 0;
}

enrich::CallSpacing AcoustIDProvider::RateLimit() const {
  return {"acoustid", std::chrono::duration_cast<std::chrono::nanoseconds>(kAcoustIDSpacing)};
}

base::Result<enrich::Outcome> AcoustIDProvider::Enrich(const base::Context& ctx,
                                                       const enrich::Input& in) const {
  // The checks that need no network come first, so a declined input costs neither a request nor a
  // pacing slot.
  if (in.entityType != "music.track" || p_.key.empty()) return enrich::NotFound();
  if (!enrich::musicBrainzRecordingID(in.externalIds).empty()) return enrich::NotFound();
  const acoustidQuery q = acoustidQueryOf(in);
  if (q.fingerprint.empty() || !(q.durationSec > 0)) return enrich::NotFound();

  httpclient::Request req;
  req.method = "POST";
  req.url = p_.baseURL;
  req.body = acoustidLookupForm(p_.key, q);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"},
                 {"User-Agent", p_.userAgent}};
  auto body = enrich::PacedBody(ctx, *p_.httpClient, req, "acoustid", kAcoustIDMaxBytes);
  // Masked even though the key is only in the body, since an error can quote an address or text
  // that came from the service.
  if (!body) return maskKey(body.error(), p_.key);
  // Success without a body is how a 404 arrives here, as opposed to the error branch above.
  if (!*body) return enrich::NotFound();
  acoustidResponse answer;
  if (auto err = base::FromJSON(**body, answer)) return maskKey(err, p_.key);
  if (!base::EqualFold(answer.status, "ok") || answer.results.empty()) return enrich::NotFound();

  // Lies below every score that can pass, so the first result that qualifies is taken.
  double bestScore = -1;
  std::string recording;
  std::string track;
  for (const auto& result : answer.results) {
    // The strict comparison keeps the earlier of two equal scores, and the negated form also drops
    // a NaN score.
    if (!(result.score >= kAcoustIDMinScore && result.score > bestScore)) continue;
    for (const auto& rec : result.recordings) {
      auto id = base::TrimSpace(rec.id);
      if (id.empty()) continue;
      // The bar rises only once a usable recording is found. A result at 0.9 without recordings
      // therefore does not block a later one at 0.6.
      bestScore = result.score;
      recording = std::string(id);
      track = std::string(base::TrimSpace(result.id));
      break;
    }
  }
  if (recording.empty()) return enrich::NotFound();

  enrich::Result r;
  r.externalIds.push_back(mbExternalID("musicbrainz.recording", "recording", recording));
  // The AcoustID identifier is optional: a winner with a blank one still delivers its recording.
  if (!track.empty()) {
    core::ExternalID acoustid;
    acoustid.provider = "acoustid";
    acoustid.externalId = track;
    acoustid.url = std::string(kAcoustIDSite) + "/track/" + track;
    r.externalIds.push_back(std::move(acoustid));
  }
  core::Observation o;
  o.namespace_ = "acoustid";
  o.key = "recording_mbid";
  o.valueType = "text";
  o.textValue = recording;
  o.confidence = bestScore;
  o.source = "acoustid";
  o.analyzerVersion = "acoustid/v2";
  r.observations.push_back(std::move(o));
  return enrich::Found(std::move(r));
}

std::shared_ptr<const enrich::Provider> NewAcoustIDProvider(
    std::string_view key, const std::vector<AcoustIDOption>& options) {
  acoustidProvider record;
  record.httpClient = enrich::SecureHTTPClient(kAcoustIDTimeout);
  record.key = std::string(base::TrimSpace(key));
  for (const auto& option : options) {
    // Calling an empty std::function would throw, so such options are passed over. Options run
    // after the defaults are set and can replace any of them.
    if (option) option(record);
  }
  return std::make_shared<AcoustIDProvider>(std::move(record));
}

}  // namespace orvane::musicproviders
