// The rate-limit buckets of the outside services; see rate_buckets.h.
#include "server/enrich/rate_buckets.h"

#include <algorithm>
#include <iterator>

#include "base/log.h"
#include "base/text.h"
#include "enrich/external_links.h"
#include "enrich/pipeline_helpers.h"
#include "graph/queues.h"
#include "httpclient/httpclient.h"

namespace orvane::server::pipeline {

namespace {

using std::chrono::nanoseconds;

constexpr nanoseconds kDefaultSpacing = std::chrono::seconds(1);
constexpr nanoseconds kMaxPause = std::chrono::minutes(15);
// The outage pause after the first failure, and its ceiling.
constexpr nanoseconds kFirstOutagePause = std::chrono::minutes(1);
constexpr nanoseconds kMaxOutagePause = std::chrono::hours(6);
// While the probe is out, refused callers ask again this much later.
constexpr nanoseconds kProbeOutWait = std::chrono::seconds(30);

// The display names of the built-in services' buckets.
constexpr std::pair<std::string_view, std::string_view> kBucketNames[] = {
    {"tmdb", "TMDB"},
    {"wikimedia", "Wikimedia"},
    {"itunes", "iTunes"},
    {"acoustid", "AcoustID"},
    {"setlistfm", "setlist.fm"},
    {"allmusic", "AllMusic"},
    {"fanarttv", "fanart.tv"},
    {"igdb", "IGDB"},
    {"lrclib", "LRCLIB"},
    {"listenbrainz", "ListenBrainz"},
    {"imdbweb", "IMDb"},
    {"unknown", "An outside service"},
};

class SystemClock final : public PaceClock {
 public:
  PaceTime Now() const override { return std::chrono::steady_clock::now(); }
  base::Error SleepUntil(const base::Context& ctx, PaceTime until) const override {
    const nanoseconds d = until - Now();
    if (d <= nanoseconds(0)) return base::Error();
    return base::SleepContext(ctx, d);
  }
};

struct TableEntry {
  std::string_view id;
  std::string_view key;
  nanoseconds spacing;
};

constexpr TableEntry kBucketTable[] = {
    {"tmdb", "tmdb", std::chrono::milliseconds(200)},
    {"vgmdb", "vgmdb", std::chrono::seconds(1)},
    {"deezer", "deezer", std::chrono::milliseconds(200)},
    {"itunes", "itunes", std::chrono::seconds(3)},
    {"apple", "itunes", std::chrono::seconds(3)},
    {"theaudiodb", "theaudiodb", std::chrono::seconds(2)},
    {"wikidata", "wikimedia", std::chrono::seconds(1)},
    {"wikipedia", "wikimedia", std::chrono::seconds(1)},
    {"wikigenre", "wikimedia", std::chrono::seconds(1)},
};

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Two or four digits of text at pos; -1 when they are not digits.
int digitsAt(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size() || !allDigits(s.substr(pos, n))) return -1;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[pos + i] - '0');
  return v;
}

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The month (1 to 12) of a three-letter name at pos; 0 when there is none.
int monthAt(std::string_view s, std::size_t pos) {
  if (pos + 3 > s.size()) return 0;
  for (int i = 0; i < 12; ++i) {
    if (s.substr(pos, 3) == kMonths[i]) return i + 1;
  }
  return 0;
}

std::optional<base::Time> civilTime(int year, int month, int day, int hour, int minute,
                                    int second) {
  if (month == 0 || day < 1 || day > 31 || year < 0 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60) {
    return std::nullopt;
  }
  return base::Time::FromCivil({year, month, day, hour, minute, second});
}

// "hh:mm:ss" at pos.
bool clockAt(std::string_view s, std::size_t pos, int& hour, int& minute, int& second) {
  if (pos + 8 > s.size() || s[pos + 2] != ':' || s[pos + 5] != ':') return false;
  hour = digitsAt(s, pos, 2);
  minute = digitsAt(s, pos + 3, 2);
  second = digitsAt(s, pos + 6, 2);
  return true;
}

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the form servers send.
std::optional<base::Time> parseIMFFixdate(std::string_view s) {
  int hour = 0, minute = 0, second = 0;
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s.substr(25) != " GMT" || !clockAt(s, 17, hour, minute, second)) {
    return std::nullopt;
  }
  return civilTime(digitsAt(s, 12, 4), monthAt(s, 8), digitsAt(s, 5, 2), hour, minute, second);
}

// The obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT"); a
// two-digit year from 69 on is of the 1900s, below it of the 2000s.
std::optional<base::Time> parseRFC850Date(std::string_view s) {
  const auto comma = s.find(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view rest = s.substr(comma + 2);
  int hour = 0, minute = 0, second = 0;
  if (rest.size() != 22 || rest[2] != '-' || rest[6] != '-' || rest[9] != ' ' ||
      rest.substr(18) != " GMT" || !clockAt(rest, 10, hour, minute, second)) {
    return std::nullopt;
  }
  int year = digitsAt(rest, 7, 2);
  if (year >= 0) year += year >= 69 ? 1900 : 2000;
  return civilTime(year, monthAt(rest, 3), digitsAt(rest, 0, 2), hour, minute, second);
}

// The asctime form ("Sun Nov  6 08:49:37 1994"), the day padded with a
// space.
std::optional<base::Time> parseAsctimeDate(std::string_view s) {
  int hour = 0, minute = 0, second = 0;
  if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ' ||
      !clockAt(s, 11, hour, minute, second)) {
    return std::nullopt;
  }
  const int day = s[8] == ' ' ? digitsAt(s, 9, 1) : digitsAt(s, 8, 2);
  return civilTime(digitsAt(s, 20, 4), monthAt(s, 4), day, hour, minute, second);
}

// The pause a Retry-After value asks for, at most kMaxPause and never
// negative; none when the value is absent, a negative number or not
// understood.
std::optional<nanoseconds> retryAfterPause(std::string_view raw, const base::Time& wallNow) {
  std::string_view text = base::TrimSpace(raw);
  const bool negative = text.starts_with('-');
  std::string_view digits = text;
  if (negative || text.starts_with('+')) digits.remove_prefix(1);
  if (allDigits(digits)) {
    if (negative) return std::nullopt;
    // More digits than a 15-minute pause needs are the cap anyway.
    if (digits.size() > 6) return kMaxPause;
    int64_t seconds = 0;
    for (char c : digits) seconds = seconds * 10 + (c - '0');
    return std::min<nanoseconds>(std::chrono::seconds(seconds), kMaxPause);
  }
  auto date = parseIMFFixdate(text);
  if (!date) date = parseRFC850Date(text);
  if (!date) date = parseAsctimeDate(text);
  if (!date) return std::nullopt;
  return std::clamp<nanoseconds>(date->Sub(wallNow), nanoseconds(0), kMaxPause);
}

// The buckets whose spacing adapts to the answers, with its ceiling.
struct AdaptiveEntry {
  std::string_view key;
  nanoseconds ceiling;
};

constexpr AdaptiveEntry kAdaptiveBuckets[] = {
    {"acoustid", std::chrono::seconds(300)},
};

// The ceiling of an adaptive bucket; zero for every other bucket.
nanoseconds adaptiveCeiling(std::string_view key) {
  for (const auto& e : kAdaptiveBuckets) {
    if (e.key == key) return e.ceiling;
  }
  return nanoseconds(0);
}

// The buckets whose service grants a number of requests per UTC day: a
// 429 means the day's quota is spent.
constexpr std::string_view kDailyQuotaBuckets[] = {"setlistfm"};

// The buckets of services whose quota refusal is a 403: it pauses them as
// a 429 does.
constexpr std::string_view kForbiddenIsRefusalBuckets[] = {"allmusic"};

bool forbiddenIsRefusal(std::string_view key) {
  return std::find(std::begin(kForbiddenIsRefusalBuckets), std::end(kForbiddenIsRefusalBuckets),
                   key) != std::end(kForbiddenIsRefusalBuckets);
}

bool hasDailyQuota(std::string_view key) {
  return std::find(std::begin(kDailyQuotaBuckets), std::end(kDailyQuotaBuckets), key) !=
         std::end(kDailyQuotaBuckets);
}

// The time from wallNow to the next midnight UTC (a whole day from a
// midnight itself).
nanoseconds untilNextUTCMidnight(const base::Time& wallNow) {
  constexpr int64_t kDay = 24 * 60 * 60;
  const int64_t sec = wallNow.Unix();
  const int64_t dayStart = sec - ((sec % kDay) + kDay) % kDay;
  return base::Time::FromUnix(dayStart + kDay).Sub(wallNow);
}

// The wall time of a pace time, read against the clock's now.
base::Time wallOf(const PaceClock& clock, PaceTime t) {
  return clock.WallNow().Add(std::chrono::duration_cast<base::Duration>(t - clock.Now()));
}

class BucketPacer final : public enrich::RequestPacer {
 public:
  BucketPacer(ProviderLimiters& limiters, const enrich::Provider* provider,
              std::shared_ptr<PaceRecord> record)
      : limiters_(limiters), provider_(provider), record_(std::move(record)) {}

  base::Error BeforeRequest(const base::Context& ctx) override {
    PaceWait w = limiters_.waitForProviderLimit(ctx, provider_);
    {
      std::lock_guard lock(mu_);
      ticket_ = w.ticket;
    }
    if (record_) {
      record_->waitedNanos.fetch_add(w.waited.count());
      if (!w.err) {
        record_->requests.fetch_add(1);
      } else if (base::Is(w.err, enrich::kErrPaceBeyondDeadline)) {
        std::lock_guard lock(record_->mu);
        record_->beyondDeadlineSlot = w.beyondDeadlineSlot;
        if (base::Is(w.err, enrich::kErrServiceUnreachable)) {
          record_->outage = true;
          record_->outageRetryAt = w.beyondDeadlineSlot;
        }
      } else {
        record_->waitCanceled.store(true);
      }
    }
    return w.err;
  }

  void AfterResponse(int status, std::string_view retryAfter) override {
    limiters_.observe(limiterForProvider(provider_).key, status, retryAfter);
  }

  void AfterFailure(const base::Error& err) override {
    PaceTicket ticket;
    {
      std::lock_guard lock(mu_);
      ticket = ticket_;
    }
    auto retryAt = limiters_.observeFailure(limiterForProvider(provider_).key, ticket, err);
    if (record_ && retryAt) {
      std::lock_guard lock(record_->mu);
      record_->outage = true;
      record_->outageRetryAt = retryAt;
    }
  }

 private:
  ProviderLimiters& limiters_;
  const enrich::Provider* provider_;
  std::shared_ptr<PaceRecord> record_;
  std::mutex mu_;
  PaceTicket ticket_{};  // of the latest granted request; guarded by mu_
};

}  // namespace

const PaceClock& SystemPaceClock() {
  static const SystemClock clock;
  return clock;
}

BucketLimit limiterForProvider(const enrich::Provider* provider) {
  if (!provider) return {"unknown", kDefaultSpacing};
  if (const auto* own = enrich::CapabilityOf<enrich::RateLimitedProvider>(*provider)) {
    enrich::CallSpacing spacing = own->RateLimit();
    std::string key = base::ToLowerSimple(base::TrimSpace(spacing.key));
    if (!key.empty() && spacing.spacing > nanoseconds(0)) return {std::move(key), spacing.spacing};
  }
  std::string id = enrich::normalizeProviderID(provider->ID());
  for (const auto& e : kBucketTable) {
    if (e.id == id) return {std::string(e.key), e.spacing};
  }
  return {std::move(id), kDefaultSpacing};
}

std::string bucketDisplayName(std::string_view key, std::string_view providerId) {
  for (const auto& [k, name] : kBucketNames) {
    if (k == key) return std::string(name);
  }
  const std::string id = enrich::normalizeProviderID(providerId);
  for (const std::string_view service : {std::string_view(id), key}) {
    if (service.empty()) continue;
    std::string label = enrich::ExternalProviderLabel(service);
    if (label != enrich::ExternalProviderLabel("official")) return label;
  }
  return std::string(key);
}

// One bucket. Slots are spaced from the latest reservation; a pause holds
// every slot back until its end.
struct ProviderLimiters::Bucket {
  std::mutex mu;
  nanoseconds spacing{0};           // the latest caller's; guarded by mu
  std::optional<PaceTime> last{};   // the latest reserved slot; guarded by mu
  uint64_t reservations = 0;        // the latest reservation's number; guarded by mu
  PaceTime pausedUntil{};           // no slot before; guarded by mu
  int refusals = 0;                 // 429/503 answers in a row; guarded by mu
  // An adaptive bucket's spacing as the answers set it; zero until its
  // first answer, and never used below the declared spacing; guarded by mu.
  nanoseconds adapted{0};
  // The outage (guarded by mu): whether the service is unreachable, the
  // state changes so far, the first failure's wall time, the pause after
  // the latest failure, the probe's time and whether it is out.
  bool unreachable = false;
  uint64_t epoch = 0;
  base::Time unreachableSince{};
  PaceTime unreachableSteady{};
  nanoseconds outagePause{0};
  PaceTime probeAt{};
  bool probing = false;
  std::string providerId{};  // of the latest caller that named one; guarded by mu
};

ProviderLimiters::ProviderLimiters() : ProviderLimiters(Options{}) {}

ProviderLimiters::ProviderLimiters(Options options)
    : clock_(options.clock ? options.clock : &SystemPaceClock()),
      spacingOverrideNanos_(options.spacingOverride.count()),
      spacingScale_(options.spacingScale) {}

ProviderLimiters::~ProviderLimiters() = default;

void ProviderLimiters::setSpacingOverride(nanoseconds spacing) {
  spacingOverrideNanos_.store(spacing.count());
}

void ProviderLimiters::setSpacingScale(double scale) { spacingScale_.store(scale); }

void ProviderLimiters::setSlotObserverForTest(SlotObserver observer) {
  std::lock_guard lock(observerMu_);
  slotObserver_ = std::move(observer);
}

nanoseconds ProviderLimiters::effectiveSpacing(nanoseconds own) const {
  const nanoseconds override(spacingOverrideNanos_.load());
  if (override > nanoseconds(0)) return override;
  const double scale = spacingScale_.load();
  if (scale > 0) {
    return std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double, std::nano>(
        static_cast<double>(own.count()) * scale));
  }
  return own;
}

ProviderLimiters::Bucket& ProviderLimiters::bucket(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    it = buckets_.emplace(std::string(key), std::make_unique<Bucket>()).first;
  }
  return *it->second;
}

PaceWait ProviderLimiters::waitForProviderLimit(const base::Context& ctx,
                                                const enrich::Provider* provider) {
  const BucketLimit limit = limiterForProvider(provider);
  if (provider != nullptr) {
    Bucket& b = bucket(limit.key);
    std::lock_guard lock(b.mu);
    b.providerId = provider->ID();
  }
  return waitForBucket(ctx, limit);
}

PaceWait ProviderLimiters::waitForBucket(const base::Context& ctx, const BucketLimit& limit) {
  const nanoseconds spacing = effectiveSpacing(limit.spacing);
  if (spacing <= nanoseconds(0)) return {};
  const PaceTime start = clock_->Now();
  if (auto err = ctx.Err()) return {.err = err};
  const auto deadline = ctx.Deadline();
  Bucket& b = bucket(limit.key);

  for (;;) {
    PaceTime slot{};
    PaceTime now{};
    std::optional<PaceTime> previous;
    uint64_t number = 0;
    PaceTicket ticket;
    {
      std::lock_guard lock(b.mu);
      b.spacing = spacing;
      now = clock_->Now();
      if (b.unreachable) {
        if (b.probing || now < b.probeAt) {
          const PaceTime again = b.probing ? now + kProbeOutWait : b.probeAt;
          return {.waited = now - start,
                  .err = enrich::kErrServiceUnreachable,
                  .beyondDeadlineSlot = again};
        }
        b.probing = true;
        ticket.probe = true;
      }
      ticket.epoch = b.epoch;
      slot = std::max(now, b.pausedUntil);
      if (b.last) slot = std::max(slot, *b.last + std::max(spacing, b.adapted));
      if (deadline && slot > *deadline) {
        if (ticket.probe) b.probing = false;
        return {.waited = now - start, .err = enrich::kErrPaceBeyondDeadline,
                .beyondDeadlineSlot = slot};
      }
      previous = b.last;
      b.last = slot;
      number = ++b.reservations;
    }
    // Called also for a slot that has come: the clock answers at once.
    if (auto err = clock_->SleepUntil(ctx, slot)) {
      std::lock_guard lock(b.mu);
      // Nobody reserved after this slot: the next caller may have it.
      if (b.reservations == number) b.last = previous;
      if (ticket.probe && b.epoch == ticket.epoch) b.probing = false;
      return {.waited = clock_->Now() - start, .err = err};
    }
    {
      std::lock_guard lock(b.mu);
      // A pause or an outage came while this caller slept: it queues again
      // behind it, giving its old slot back when it is still the latest.
      const bool heldByOutage = b.unreachable && !(ticket.probe && b.epoch == ticket.epoch);
      if (slot < b.pausedUntil || heldByOutage) {
        if (b.reservations == number) b.last = previous;
        if (ticket.probe && b.epoch == ticket.epoch) b.probing = false;
        continue;
      }
    }
    {
      std::lock_guard lock(observerMu_);
      if (slotObserver_) slotObserver_(limit.key, slot);
    }
    return {.waited = clock_->Now() - start, .ticket = ticket};
  }
}

void ProviderLimiters::observe(std::string_view key, int status, std::string_view retryAfter) {
  if (status == 403 && forbiddenIsRefusal(key)) status = 429;
  const bool success = status >= 200 && status <= 299;
  const nanoseconds ceiling = adaptiveCeiling(key);
  const bool adapts = ceiling > nanoseconds(0) && (success || status == 404 || status == 429);
  Bucket& b = bucket(key);
  std::lock_guard lock(b.mu);
  // Any answer proves the service reachable.
  if (b.unreachable) reachableAgain(b, key);
  if (!success && status != 429 && status != 503 && !adapts) return;
  const std::optional<nanoseconds> asked = retryAfterPause(retryAfter, clock_->WallNow());
  if (adapts) {
    const nanoseconds floor = b.spacing;
    nanoseconds current = std::max(b.adapted, floor);
    if (status == 429) {
      current *= 2;
      if (asked && *asked > current) current = *asked;
      current = std::min(current, ceiling);
    } else {
      current = std::max(current / 2, floor);
    }
    b.adapted = current;
  }
  if (success) {
    b.refusals = 0;
    return;
  }
  if (status != 429 && status != 503) return;
  ++b.refusals;
  std::optional<nanoseconds> pause = asked;
  if (!pause) {
    // b.spacing is already the effective one.
    nanoseconds p = std::max(b.spacing, effectiveSpacing(kDefaultSpacing));
    for (int i = 1; i < b.refusals && p < kMaxPause; ++i) p *= 2;
    pause = std::min(p, kMaxPause);
  }
  if (status == 429 && hasDailyQuota(key)) {
    pause = std::max(*pause, untilNextUTCMidnight(clock_->WallNow()));
  }
  b.pausedUntil = std::max(b.pausedUntil, clock_->Now() + *pause);
}

void ProviderLimiters::reachableAgain(Bucket& b, std::string_view key) {
  b.unreachable = false;
  b.probing = false;
  ++b.epoch;
  base::Logf("rate buckets: {} ({}) reachable again after {}", bucketDisplayName(key, b.providerId),
             key,
             base::FormatDuration(
                 std::chrono::duration_cast<base::Duration>(clock_->Now() - b.unreachableSteady)));
}

std::optional<PaceTime> ProviderLimiters::observeFailure(std::string_view key,
                                                         const PaceTicket& ticket,
                                                         const base::Error& err) {
  if (!err) return std::nullopt;
  Bucket& b = bucket(key);
  std::lock_guard lock(b.mu);
  const bool current = ticket.epoch == b.epoch;
  if (base::Is(err, httpclient::kErrUnreachable)) {
    // A request sent before the latest change of state tells nothing new.
    if (!current) return b.unreachable ? std::optional<PaceTime>(b.probeAt) : std::nullopt;
    const PaceTime now = clock_->Now();
    if (!b.unreachable) {
      b.unreachable = true;
      ++b.epoch;
      b.unreachableSince = clock_->WallNow();
      b.unreachableSteady = now;
      b.outagePause = kFirstOutagePause;
      b.probing = false;
      b.probeAt = now + b.outagePause;
      base::Logf("rate buckets: {} ({}) unreachable, its requests wait; next try in {}: {}",
                 bucketDisplayName(key, b.providerId), key, base::FormatDuration(b.outagePause),
                 err.message());
    } else if (ticket.probe && b.probing) {
      b.probing = false;
      b.outagePause = std::min(b.outagePause * 2, kMaxOutagePause);
      b.probeAt = now + b.outagePause;
    }
    return b.probeAt;
  }
  if (base::Is(err, base::kErrCanceled) || base::Is(err, base::kErrDeadlineExceeded)) {
    // The probe was cut short: the next waiter probes.
    if (current && ticket.probe) b.probing = false;
    return std::nullopt;
  }
  // The request reached the service (a refused certificate, a cut body).
  if (b.unreachable) reachableAgain(b, key);
  return std::nullopt;
}

std::vector<ServiceOutage> ProviderLimiters::outages() const {
  std::vector<std::pair<std::string, Bucket*>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, b] : buckets_) all.emplace_back(key, b.get());
  }
  std::vector<ServiceOutage> out;
  for (const auto& [key, b] : all) {
    std::lock_guard lock(b->mu);
    if (!b->unreachable) continue;
    const PaceTime next = b->probing ? clock_->Now() : std::max(clock_->Now(), b->probeAt);
    out.push_back({.key = key,
                   .name = bucketDisplayName(key, b->providerId),
                   .since = b->unreachableSince,
                   // In whole seconds: the wall time of a steady instant
                   // moves by a few nanoseconds from one reading to the
                   // next, and an unchanged outage must read the same.
                   .nextProbe = wallOf(*clock_, next).Truncate(std::chrono::seconds(1))});
  }
  return out;
}

CallOutage callOutage(PaceRecord* record, const base::Error& err) {
  CallOutage out;
  if (record != nullptr) {
    std::lock_guard lock(record->mu);
    out.unreachable = record->outage;
    out.probeAt = record->outageRetryAt;
  }
  if (err && (base::Is(err, enrich::kErrServiceUnreachable) ||
              base::Is(err, httpclient::kErrUnreachable))) {
    out.unreachable = true;
  }
  return out;
}

std::vector<graph::UnreachableService> unreachableServices(const ProviderLimiters& limiters) {
  std::vector<graph::UnreachableService> out;
  for (const ServiceOutage& o : limiters.outages()) {
    out.push_back({.service = o.key,
                   .name = o.name,
                   .since = base::FormatTrimmedTime(o.since),
                   .nextProbeAt = base::FormatTrimmedTime(o.nextProbe)});
  }
  return out;
}

std::shared_ptr<enrich::RequestPacer> ProviderLimiters::pacerFor(
    const enrich::Provider* provider, std::shared_ptr<PaceRecord> record) {
  return std::make_shared<BucketPacer>(*this, provider, std::move(record));
}

}  // namespace orvane::server::pipeline
