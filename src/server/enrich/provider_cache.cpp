// The provider outcome cache; see provider_cache.h.
#include "server/enrich/provider_cache.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "enrich/pipeline_helpers.h"
#include "graph/store.h"

namespace orvane::server::pipeline {

namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Besides dating ok rows, this is the fallback wait in evaluateCachedProviderResult when a state
// has no nextAttemptAt, and the wait counted from the fetch time of an adopted result.
constexpr hours kOkRetry{24 * 7};
// A miss can be asked again sooner than this: when the input hash or provider version changes,
// Lookup no longer honours the row and the wait ends with it.
constexpr hours kNotFoundRetry{24 * 30};

// The attributes that enter the input hash, in order.
constexpr std::string_view kHashAttrKeys[] = {"title",        "artist",
                                              "album",        "albumArtist",
                                              "album_artist", "author",
                                              "series",       "show",
                                              "platform",     "year",
                                              "season",       "episode",
                                              "trackNo",      "disc",
                                              "duration_sec", "chromaprint",
                                              "fingerprint",  "chromaprint_duration_sec",
                                              "trackCount",   "localAlbumTracks",
                                              "feedUrl",      "isbn",
                                              "isbns",        "allmusic_url"};

// Picks the wait after a failed attempt; attempts counts the failure just seen, so the first is 1.
// Plain errors wait 1, 5, 15 and then 60 minutes, while quota errors wait 6 hours twice and 24
// hours from the third on. A count outside 1 to 3 falls to the 60 minute default.
base::Duration errorBackoff(bool quota, int64_t attempts) {
  if (quota) return attempts <= 2 ? hours(6) : hours(24);
  switch (attempts) {
    case 1:
      return minutes(1);
    case 2:
      return minutes(5);
    case 3:
      return minutes(15);
    default:
      return minutes(60);
  }
}

// The stored result when it is one of ours and decodes.
std::optional<enrich::Result> decodeStored(
    const base::Result<std::optional<graph::StoredProviderResult>>& stored) {
  // A failed read, an absent payload and one written under another parser version all come out as
  // nullopt, so callers treat them alike as nothing stored. Changing kProviderResultParserVersion
  // therefore retires every earlier payload.
  if (!stored || !*stored || (*stored)->parserVersion != kProviderResultParserVersion) {
    return std::nullopt;
  }
  enrich::Result r;
  // FromJSON returns an error that is true on failure; a half-filled r is never handed out.
  if (base::FromJSON((*stored)->body, r)) return std::nullopt;
  return r;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

// Builds a JSON document from the parts of the input that may change a provider's answer and
// hashes it. Lookup compares the hash with the one in the stored row, so any change to the members
// written here, or to their order, makes existing rows stale and lets the providers be asked
// again.
std::string providerInputHash(const enrich::Provider& provider, const enrich::Input& in) {
  std::vector<std::pair<std::string, std::string>> ids;
  for (const core::ExternalID& id : in.externalIds) {
    std::string kind = enrich::normalizeProviderID(id.provider);
    std::string value(base::TrimSpace(id.externalId));
    // Ids that are blank after normalizing or trimming carry no information, so they must not
    // alter the hash.
    if (kind.empty() || value.empty()) continue;
    ids.emplace_back(std::move(kind), std::move(value));
  }
  // Sorting by kind and then value makes the hash independent of the order in which the ids
  // arrive.
  std::sort(ids.begin(), ids.end());

  const std::string providerId = enrich::normalizeProviderID(provider.ID());
  base::JsonWriter w;
  w.BeginObject();
  w.Member("provider", providerId);
  w.Member("entityType", in.entityType);
  w.Member("modeId", in.modeId);
  w.Member("title", base::TrimSpace(in.title));
  w.Member("year", in.year);
  // Paths enter the hash for this provider only, so moving a file makes its row stale while the
  // rows of other providers stay valid.
  if (providerId == "nfo") {
    w.MemberOmitEmpty("filePath", base::TrimSpace(in.filePath));
    w.MemberOmitEmpty("dirPath", base::TrimSpace(in.dirPath));
  }
  // A provider with this capability adds its own revision string, which lets it make its rows
  // stale when something outside the common fields changes.
  if (const auto* rev = enrich::CapabilityOf<enrich::InputRevisionProvider>(provider)) {
    w.MemberOmitEmpty("inputRevision", rev->ProviderInputRevision(in));
  }
  w.Key("externalIds");
  w.BeginArray();
  for (const auto& [kind, value] : ids) {
    w.BeginObject();
    w.Member("provider", kind);
    w.Member("id", value);
    w.EndObject();
  }
  w.EndArray();
  base::JsonObject attrs;
  // Only listed attributes count, and absent ones are left out, so an unlisted attribute can
  // change without causing a new request. Adding a key to the list alters the hash only of inputs
  // that carry it.
  for (std::string_view key : kHashAttrKeys) {
    if (auto it = in.attrs.find(key); it != in.attrs.end()) attrs[key] = it->value();
  }
  w.Member("attrs", attrs);
  w.EndObject();
  return base::HexLower(base::Sha256(w.str()));
}

ProviderNeeds providerNeedsForLocalPass(std::string_view entityType, bool entityHasArtwork,
                                        const enrich::Result& acc, const enrich::Input& in) {
  // Identity is judged from the input's ids alone here, while artwork, description and credits
  // also look at what the pass has gathered in acc.
  return ProviderNeeds{.identity = !enrich::entityHasUsefulIdentity(entityType, in.externalIds),
                       .artwork = !entityHasArtwork && !enrich::hasPrimaryImageArt(entityType, acc),
                       .description = !enrich::hasUsefulDescription(acc.overview),
                       .credits = enrich::entityTypeNeedsCredits(entityType) && acc.people.empty()};
}

ProviderNeeds providerNeedsForOnlineJob(const enrich::Result& acc, const enrich::Input& jobInput,
                                        bool hasArt, bool hasDescription, bool hasCredits) {
  const std::string_view type = jobInput.entityType;
  // Here ids found so far by the job are merged with the input's before identity is judged, so an
  // earlier provider's answer can already settle that need. The three flags stand for what the
  // entity has outside acc; either source is enough to drop a need.
  return ProviderNeeds{
      .identity = !enrich::entityHasUsefulIdentity(
          type, enrich::mergeExternalIDs(jobInput.externalIds, acc.externalIds)),
      .artwork = !hasArt && !enrich::hasPrimaryImageArt(type, acc),
      .description = !enrich::hasUsefulDescription(acc.overview) && !hasDescription,
      .credits = enrich::entityTypeNeedsCredits(type) && acc.people.empty() && !hasCredits};
}

bool providerResultAddressesNeed(std::string_view entityType, const enrich::Result* result,
                                 const ProviderNeeds& needs) {
  if (result == nullptr) return false;
  // One met need is enough. With no needs set this is false even for a rich result, which leads
  // evaluateCachedProviderResult to its skip branch instead of reuse.
  return (needs.identity && enrich::entityHasUsefulIdentity(entityType, result->externalIds)) ||
         (needs.artwork && enrich::hasPrimaryImageArt(entityType, *result)) ||
         (needs.description && enrich::hasUsefulDescription(result->overview)) ||
         (needs.credits && !result->people.empty());
}

std::string providerResultCapabilities(std::string_view entityType, const enrich::Result* result) {
  if (result == nullptr) return "";
  std::vector<std::string_view> caps;
  if (enrich::entityHasUsefulIdentity(entityType, result->externalIds)) caps.push_back("identity");
  if (enrich::hasPrimaryImageArt(entityType, *result)) caps.push_back("artwork");
  if (enrich::hasUsefulDescription(result->overview)) caps.push_back("description");
  if (!result->people.empty()) caps.push_back("credits");
  std::string out;
  // Joins in the fixed order of the checks above, so equal results give equal text: a result with
  // useful ids and people but nothing else gives "identity,credits".
  for (std::string_view c : caps) {
    if (!out.empty()) out += ',';
    out += c;
  }
  return out;
}

bool isQuotaError(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, enrich::kErrProviderQuota)) return true;
  // Errors without the quota sentinel are matched by substring. The text is lower-cased first, so
  // the parts compared below have to be lower case: "Too Many Requests" matches through "too many
  // requests".
  const std::string text = base::ToLowerSimple(err.message());
  return contains(text, "429") || contains(text, "status 503") ||
         contains(text, "503 service unavailable") || contains(text, "rate limit") ||
         contains(text, "too many requests") || contains(text, "quota");
}

ProviderCacheDecision evaluateCachedProviderResult(std::string_view entityType,
                                                   enrich::Result result,
                                                   const ProviderNeeds& needs,
                                                   ProviderCacheDecision decision, base::Time now) {
  // A result that meets a need is reused whatever its age; the retry time matters only for results
  // that don't help.
  if (providerResultAddressesNeed(entityType, &result, needs)) {
    decision.result = std::move(result);
    decision.reuse = true;
    decision.reason = std::string(kCacheReasonCachedResult);
    return decision;
  }
  // An unhelpful result holds the provider back until the retry time. Attempted on day 0 with no
  // nextAttemptAt, it is skipped on day 3, but at exactly day 7 Before is false and neither flag
  // is set, which leaves the provider to be asked.
  std::optional<base::Time> until = decision.state.nextAttemptAt;
  if (!until && !decision.state.attemptedAt.IsZero()) {
    until = decision.state.attemptedAt.Add(kOkRetry);
  }
  if (until && now.Before(*until)) {
    decision.skip = true;
    decision.reason = std::string(kCacheReasonNoMissingCapability);
  }
  return decision;
}

ProviderCache::ProviderCache(ProviderCacheOptions options) : options_(std::move(options)) {}

base::Time ProviderCache::now() const { return options_.now ? options_.now() : base::Time::Now(); }

ProviderCacheDecision ProviderCache::Lookup(const base::Context& ctx,
                                            const enrich::Provider* provider,
                                            const ProviderNeeds& needs, const enrich::Input& in,
                                            bool bypass, const EnrichUnitRunner& run) const {
  ProviderCacheDecision d;
  if (provider == nullptr) return d;
  // Hash and version are filled in before the early returns below because PrepareOutcome copies
  // them into the new row, even after a bypass.
  d.inputHash = providerInputHash(*provider, in);
  d.providerVersion = enrich::providerImplementationVersion(*provider);
  if (options_.store == nullptr || bypass) return d;

  graph::EnrichQueues& queues = options_.store->enrichQueues();
  const std::string providerId = enrich::normalizeProviderID(provider->ID());
  const base::Time at = now();
  auto row = queues.ProviderEnrichState(ctx, in.entityId, providerId);
  // A failed state read is not reported; the decision has neither skip nor reuse, as if nothing
  // were cached.
  if (!row) return d;
  if (*row) {
    d.state = **row;
    if (d.state.inputHash != d.inputHash || d.state.providerVersion != d.providerVersion) {
      return d;  // stale: the next outcome replaces it, its attempts from 1
    }
    d.hasState = true;
    // A row without a retry time is due at once, and the exact retry moment counts as due. Rows
    // with status "ok" don't use this flag; evaluateCachedProviderResult does its own time check.
    const bool due = !d.state.nextAttemptAt || !at.Before(*d.state.nextAttemptAt);
    if (d.state.status == "ok") {
      // An ok row whose payload is missing or can't be decoded has nothing to reuse, so the
      // provider is not held back. hasState stays true, so the attempt count goes on.
      if (d.state.resultPayloadId.empty()) return d;
      std::optional<enrich::Result> r =
          decodeStored(queues.ProviderResultPayload(ctx, d.state.resultPayloadId));
      if (!r) return d;
      return evaluateCachedProviderResult(in.entityType, std::move(*r), needs, std::move(d), at);
    }
    if (d.state.status == "error" && !due) {
      d.skip = true;
      d.reason = std::string(kCacheReasonErrorBackoff);
    } else if (d.state.status == "not_found" && !due) {
      d.skip = true;
      d.reason = std::string(kCacheReasonNotFound);
    }
    return d;
  }

  // No row yet: an earlier stored result of the provider is adopted.
  auto latest = queues.LatestProviderResultPayload(ctx, in.entityId, providerId);
  std::optional<enrich::Result> r = decodeStored(latest);
  if (!r) return d;
  // Reading latest is valid here because decodeStored gave a value only if it held one. The retry
  // time runs from the fetch: a payload fetched 10 days ago is already 3 days past its 7 day wait,
  // so it can be reused but can't cause a skip.
  const base::Time attempted = (*latest)->fetchedAt.IsZero() ? at : (*latest)->fetchedAt;
  d.state =
      graph::ProviderEnrichState{.entityId = in.entityId,
                                 .provider = providerId,
                                 .inputHash = d.inputHash,
                                 .providerVersion = d.providerVersion,
                                 .status = "ok",
                                 .capabilities = providerResultCapabilities(in.entityType, &*r),
                                 .resultPayloadId = (*latest)->payloadId,
                                 .attemptedAt = attempted,
                                 .nextAttemptAt = attempted.Add(kOkRetry),
                                 .attempts = 1};
  d.hasState = true;
  // The closure takes its own copy of the row, since d is moved from in the return below. Without
  // a runner the adoption serves this decision only and is not stored.
  if (run) {
    // Losing the adopted row costs one more adoption next time, no more.
    (void)run(ctx, [row = d.state, at](const base::Context& c, base::sqlite::Tx& tx) {
      return graph::EnrichQueues::putProviderEnrichStateTx(c, tx, row, at);
    });
  }
  return evaluateCachedProviderResult(in.entityType, std::move(*r), needs, std::move(d), at);
}

base::Result<std::optional<PreparedProviderOutcome>> ProviderCache::PrepareOutcome(
    const base::Context& ctx, const enrich::Provider* provider, const enrich::Result* result,
    bool found, const base::Error& err, const ProviderCacheDecision& decision,
    const enrich::Input& in) const {
  using Prepared = std::optional<PreparedProviderOutcome>;
  // An empty optional means there is nothing to record, which callers treat as success and not as
  // an error.
  if (options_.store == nullptr || provider == nullptr || base::TrimSpace(in.entityId).empty()) {
    return Prepared();
  }
  const base::Time at = now();
  PreparedProviderOutcome out;
  graph::ProviderEnrichState& row = out.row;
  row.entityId = in.entityId;
  row.provider = enrich::normalizeProviderID(provider->ID());
  row.inputHash = decision.inputHash;
  row.providerVersion = decision.providerVersion;
  row.attemptedAt = at;
  // The count continues from the looked-up row whatever its status, and starts at 1 when the
  // decision has no state, as after a bypass or a stale row.
  row.attempts = decision.hasState ? decision.state.attempts + 1 : 1;
  // An error takes precedence over found and result, and returns before any projection is built,
  // so a failure records only its row.
  if (err) {
    row.status = "error";
    // The message is masked before it enters the row, because lastError is stored.
    row.lastError = enrich::maskSecrets(
        err.message(), options_.secrets ? options_.secrets() : std::vector<std::string>{});
    row.nextAttemptAt = at.Add(errorBackoff(isQuotaError(err), row.attempts));
    return Prepared(std::move(out));
  }
  // Found without a result counts as not found; from here on given alone decides between the two.
  const enrich::Result* given = found ? result : nullptr;
  if (given != nullptr) {
    row.status = "ok";
    row.capabilities = providerResultCapabilities(in.entityType, given);
    row.nextAttemptAt = at.Add(kOkRetry);
    out.ok = true;
  } else {
    row.status = "not_found";
    row.nextAttemptAt = at.Add(kNotFoundRetry);
  }
  // This runs for a miss too, with given null, so the builder decides whether a miss yields a
  // projection.
  if (std::optional<ProviderProjection> p =
          buildProviderProjection(ctx, options_.projection, *provider, given, in)) {
    out.projections.push_back(std::move(*p));
  }
  if (given != nullptr && in.entityType == "tv.season") {
    auto episodes = buildTVEpisodeBatchProjections(ctx, *options_.store, options_.projection,
                                                   *provider, given, in);
    // A failure here drops the whole outcome, the row included, because both callers return the
    // error before opening a unit.
    if (!episodes) return episodes.error();
    for (ProviderProjection& e : *episodes) out.projections.push_back(std::move(e));
  }
  return Prepared(std::move(out));
}

base::Result<std::vector<std::string>> ProviderCache::putProviderOutcomeTx(
    const base::Context& ctx, base::sqlite::Tx& tx, const PreparedProviderOutcome& outcome,
    std::string_view resultPayloadId) const {
  // Projections and state row go through the same transaction, projections first, and an error
  // from either is returned to the runner's callback. The row is copied because the payload id is
  // known only now, and it is set only for ok outcomes.
  auto changed =
      applyProviderProjectionsTx(ctx, tx, options_.projection.artwork, outcome.projections);
  if (!changed) return changed.error();
  graph::ProviderEnrichState row = outcome.row;
  if (outcome.ok) row.resultPayloadId = std::string(resultPayloadId);
  if (base::Error err = graph::EnrichQueues::putProviderEnrichStateTx(ctx, tx, row, now())) {
    return err;
  }
  return changed;
}

base::Result<std::string> ProviderCache::recordUnit(const base::Context& ctx,
                                                    const EnrichUnitRunner& run,
                                                    const PreparedProviderOutcome& outcome,
                                                    const EvidenceStep& evidence,
                                                    std::string_view givenPayloadId) const {
  if (!run) return std::string();
  std::string reference;
  std::vector<std::string> changed;
  // The callback fills reference and changed by reference and they are read right after, so the
  // runner has to finish the callback before it returns. Both are assigned and not appended to, so
  // a repeated call would replace the earlier values.
  base::Error err = run(ctx, [&](const base::Context& c, base::sqlite::Tx& tx) {
    // Evidence comes first because its return value is the payload id that the state row must
    // point to.
    reference = evidence ? evidence(c, tx) : std::string(givenPayloadId);
    auto written = putProviderOutcomeTx(c, tx, outcome, reference);
    if (!written) return written.error();
    changed = std::move(*written);
    return base::Error();
  });
  if (err) return err;
  // Follow-up work happens only after the unit has succeeded, and gets the changed list collected
  // inside it.
  afterProviderProjections(ctx, options_.projection, outcome.projections, changed);
  return reference;
}

base::Error ProviderCache::PutProviderOutcome(const base::Context& ctx, const EnrichUnitRunner& run,
                                              const enrich::Provider* provider,
                                              const enrich::Result* result, bool found,
                                              const base::Error& err,
                                              const ProviderCacheDecision& decision,
                                              const enrich::Input& in,
                                              std::string_view resultPayloadId) const {
  auto prepared = PrepareOutcome(ctx, provider, result, found, err, decision, in);
  if (!prepared) return prepared.error();
  if (!*prepared) return base::Error();
  // The empty evidence step makes recordUnit use the payload id the caller already holds.
  auto recorded = recordUnit(ctx, run, **prepared, {}, resultPayloadId);
  return recorded ? base::Error() : recorded.error();
}

base::Result<std::string> ProviderCache::RecordProviderAnswer(
    const base::Context& ctx, const EnrichUnitRunner& run, const enrich::Provider* provider,
    const enrich::Result* result, bool found, const base::Error& err,
    const ProviderCacheDecision& decision, const enrich::Input& in) const {
  auto prepared = PrepareOutcome(ctx, provider, result, found, err, decision, in);
  if (!prepared) return prepared.error();
  if (!*prepared) return std::string();
  EvidenceStep evidence;
  // The same test under which PrepareOutcome marks an outcome ok. In other cases the step stays
  // empty and the blank id passed below is never put in the row.
  if (!err && found && result != nullptr) {
    // The result pointer and the input reference are borrowed, so the step must not outlive this
    // call.
    evidence = [provider = provider->ID(), result, &in](const base::Context& c,
                                                        base::sqlite::Tx& tx) {
      return persistProviderEvidenceTx(c, tx, provider, result, in);
    };
  }
  return recordUnit(ctx, run, **prepared, evidence, "");
}

std::optional<enrich::Result> ProviderCache::CachedProviderResult(
    const base::Context& ctx, std::string_view entityId, std::string_view providerId) const {
  if (options_.store == nullptr || base::TrimSpace(entityId).empty()) return std::nullopt;
  graph::EnrichQueues& queues = options_.store->enrichQueues();
  auto row = queues.ProviderEnrichState(ctx, base::TrimSpace(entityId),
                                        enrich::normalizeProviderID(providerId));
  // Unlike Lookup, this compares neither input hash, provider version nor retry time: the payload
  // of the current ok row is returned even when Lookup would call that row stale.
  if (!row || !*row || (*row)->status != "ok" || (*row)->resultPayloadId.empty()) {
    return std::nullopt;
  }
  return decodeStored(queues.ProviderResultPayload(ctx, (*row)->resultPayloadId));
}

base::Result<graph::ProviderMisses> clearProviderMissesTx(const base::Context& ctx,
                                                          base::sqlite::Tx& tx,
                                                          const std::vector<std::string>& providers,
                                                          int64_t limit, std::string_view now) {
  std::vector<std::string> keys;
  keys.reserve(providers.size());
  // Rows are stored under normalized provider ids, as PrepareOutcome writes them, so the names
  // given must be normalized the same way to match.
  for (const std::string& p : providers) keys.push_back(enrich::normalizeProviderID(p));
  return graph::EnrichQueues::forgetProviderMissesTx(ctx, tx, keys, limit, now);
}

}  // namespace orvane::server::pipeline
