// The rate-limit buckets of the outside services: one bucket per service
// key, shared by every enrichment caller of the server (the online runs,
// the legacy pass, the season batches, the metadata refresh). A bucket
// hands out request slots at a minimum spacing; a caller reserves the next
// free slot and sleeps until it comes. Buckets space requests, not
// provider calls: a provider call gets a pacer (enrich/pacing.h) that
// reserves a slot before each request it sends.
//
//   - An answer 429 or 503 pauses the whole bucket: until the Retry-After
//     it names (seconds, or an HTTP date in any of HTTP/1.1's three forms;
//     at most 15 minutes), else for a
//     pause that doubles with each such answer in a row (from one spacing,
//     at least 1 s, at most 15 minutes); a 2xx answer ends the doubling.
//   - The bucket "acoustid" also adapts its spacing to the answers: a 429
//     doubles it (or makes it the Retry-After's wait when that is longer),
//     at most 300 s; a 2xx or 404 answer halves it, never below the spacing
//     its callers declare. The adapted spacing belongs to the bucket, not to
//     a provider, so a provider built anew (a registry rebuild) still waits
//     it.
//   - The bucket "setlistfm" has a daily quota: a 429 closes it until the
//     next midnight UTC by the clock's wall time (or the later end that
//     the answer itself gives), whatever the 15-minute cap.
//   - A request that fails to resolve or to connect
//     (httpclient::kErrUnreachable) makes the service unreachable: its
//     bucket refuses every wait at once with enrich::kErrServiceUnreachable
//     (the slot told is the next probe's time) until the outage pause ends;
//     then exactly one request, the probe, is let through. A probe that
//     fails the same way doubles the pause (from 1 minute, at most 6
//     hours); any answer of the service, or a failure that reached it (TLS,
//     a cut body), ends the outage; a probe cut short by its context lets
//     the next waiter probe. Refusals while the probe is out tell a slot 30
//     seconds on. A failure of a request sent before the last change of
//     state changes nothing. Each change of state is one log line; nothing
//     is logged per request.
//   - A waiter whose context ends gives its slot back while it is still the
//     bucket's last reservation.
//   - A slot past the caller's deadline is not reserved: the wait answers
//     enrich::kErrPaceBeyondDeadline at once and tells the slot.
//
// Time comes from the injected clock only.
//
// Thread safety: every call is safe from any thread; a bucket's lock is
// held only to read and advance its slot, never while sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "enrich/pacing.h"
#include "enrich/provider.h"

namespace orvane::graph {
struct UnreachableService;
}

namespace orvane::server::pipeline {

using PaceTime = std::chrono::steady_clock::time_point;

// The clock of the buckets: now, and a sleep until a point that ends early
// with ctx's error (and answers at once, without error, for a point that
// has come); and the wall clock that a Retry-After date is read
// against (the system's unless a clock says otherwise).
class PaceClock {
 public:
  virtual ~PaceClock() = default;
  virtual PaceTime Now() const = 0;
  virtual base::Error SleepUntil(const base::Context& ctx, PaceTime until) const = 0;
  virtual base::Time WallNow() const { return base::Time::Now(); }
};
// The steady clock and base::SleepContext.
const PaceClock& SystemPaceClock();

// A provider's bucket: its key and spacing.
struct BucketLimit {
  std::string key{};
  std::chrono::nanoseconds spacing{0};

  friend bool operator==(const BucketLimit&, const BucketLimit&) = default;
};

// The provider's bucket: "unknown" at 1 s without a provider; its own
// RateLimit when that gives a non-blank key (trimmed, lower-cased) and a
// positive spacing; else by its normalised identifier: tmdb, deezer
// 200 ms; "itunes" and "apple" share "itunes" at 3 s; theaudiodb 2 s;
// wikidata, wikipedia and wikigenre share "wikimedia" at 1 s; any other
// identifier its own bucket at 1 s.
BucketLimit limiterForProvider(const enrich::Provider* provider);

// What a granted slot was given under: the bucket's count of outage state
// changes then, and whether the request is the outage's probe.
struct PaceTicket {
  uint64_t epoch = 0;
  bool probe = false;
};

// The outcome of one wait.
struct PaceWait {
  std::chrono::nanoseconds waited{0};  // time spent in the call
  // ctx's error, kErrPaceBeyondDeadline or kErrServiceUnreachable (which
  // wraps it).
  base::Error err{};
  // With kErrPaceBeyondDeadline: the first free slot, past the deadline;
  // with kErrServiceUnreachable: when to ask again.
  std::optional<PaceTime> beyondDeadlineSlot{};
  PaceTicket ticket{};  // of a granted slot
};

// A service its requests cannot reach, as the buckets know it.
struct ServiceOutage {
  std::string key{};       // the bucket's
  std::string name{};      // the service's display name
  base::Time since{};      // the wall time of the first failure
  base::Time nextProbe{};  // the wall time the probe is let through (now while it is out)
};

// The display name of a bucket, given the identifier of a provider that
// uses it (may be empty): "TMDB", "Wikimedia", "iTunes", "AcoustID" and the
// like for the buckets of the built-in services, else the provider's
// service label ("MusicBrainz", "Discogs"), else the key.
std::string bucketDisplayName(std::string_view key, std::string_view providerId);

// What the waits of one provider call add up to (the pacer fills it).
struct PaceRecord {
  std::atomic<int64_t> waitedNanos{0};
  std::atomic<int64_t> requests{0};  // slots taken
  std::atomic<bool> waitCanceled{false};  // a wait ended by ctx
  // The slot a wait refused as past the deadline; guarded by mu.
  std::mutex mu;
  std::optional<PaceTime> beyondDeadlineSlot{};
  // A request was refused for an outage or failed as unreachable, so the
  // call's answer says nothing about the entity; and when the bucket asks
  // to be asked again. Guarded by mu.
  bool outage = false;
  std::optional<PaceTime> outageRetryAt{};

  std::chrono::nanoseconds waited() const { return std::chrono::nanoseconds(waitedNanos.load()); }
};

// Whether a provider call met an unreachable service, and when its bucket
// asks to be asked again (when known).
struct CallOutage {
  bool unreachable = false;
  std::optional<PaceTime> probeAt{};
};
// What record (may be null) and the call's error (none when it answered)
// say: a request refused for an outage or one that failed to resolve or
// connect (enrich::kErrServiceUnreachable, httpclient::kErrUnreachable).
CallOutage callOutage(PaceRecord* record, const base::Error& err);

class ProviderLimiters {
 public:
  struct Options {
    const PaceClock* clock = nullptr;  // null: SystemPaceClock()
    // Tests and benchmarks: every bucket's spacing (and the first pause)
    // is this instead of its own; zero: their own.
    std::chrono::nanoseconds spacingOverride{0};
    // Tests and benchmarks: every bucket's own spacing (and first pause)
    // times this, so that buckets keep their proportions; zero or less:
    // their own. An override, when set, holds instead.
    double spacingScale = 0;
  };

  ProviderLimiters();
  explicit ProviderLimiters(Options options);
  ~ProviderLimiters();
  ProviderLimiters(const ProviderLimiters&) = delete;
  ProviderLimiters& operator=(const ProviderLimiters&) = delete;

  // Reserves the provider's next slot and sleeps until it (see above). A
  // spacing of zero or less answers at once.
  PaceWait waitForProviderLimit(const base::Context& ctx, const enrich::Provider* provider);
  // The same for a bucket named directly.
  PaceWait waitForBucket(const base::Context& ctx, const BucketLimit& limit);
  // Replaces Options::spacingOverride (tests and benchmarks).
  void setSpacingOverride(std::chrono::nanoseconds spacing);
  // Replaces Options::spacingScale (tests and benchmarks).
  void setSpacingScale(double scale);
  // Tests only: observer is told every slot granted (its bucket's key and
  // time), from the granted caller's thread; empty: nobody is.
  using SlotObserver = std::function<void(std::string_view key, PaceTime slot)>;
  void setSlotObserverForTest(SlotObserver observer);

  // An answer of a request of the bucket: 429 and 503 pause it (a 403 too
  // for "allmusic", whose quota refuses with it; a 429 closes "setlistfm"
  // until the next midnight UTC), 2xx ends the doubling; an adaptive
  // bucket's spacing follows 429, 2xx and 404.
  // Any answer also ends an outage of the bucket.
  void observe(std::string_view key, int status, std::string_view retryAfter);
  // A request granted under ticket ended without an answer (see above);
  // answers, for an unreachable service, when to ask again.
  std::optional<PaceTime> observeFailure(std::string_view key, const PaceTicket& ticket,
                                         const base::Error& err);
  // The services unreachable now, by key.
  std::vector<ServiceOutage> outages() const;

  // The pacer of one provider call: each request waits for the provider's
  // bucket and adds to record (may be null); each answer is observed for
  // that bucket. This object and provider must outlive the pacer.
  std::shared_ptr<enrich::RequestPacer> pacerFor(const enrich::Provider* provider,
                                                 std::shared_ptr<PaceRecord> record);

 private:
  struct Bucket;
  Bucket& bucket(std::string_view key);
  // The end of b's outage (b.mu held): logged once.
  void reachableAgain(Bucket& b, std::string_view key);
  // The spacing that stands for own: the override, else own scaled.
  std::chrono::nanoseconds effectiveSpacing(std::chrono::nanoseconds own) const;

  const PaceClock* clock_;
  std::atomic<int64_t> spacingOverrideNanos_{0};
  std::atomic<double> spacingScale_{0};
  std::mutex observerMu_;
  SlotObserver slotObserver_;  // guarded by observerMu_
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Bucket>, std::less<>> buckets_;  // guarded by mu_
};

// The services limiters know unreachable, as the import queue lists them
// (times in RFC 3339, UTC).
std::vector<graph::UnreachableService> unreachableServices(const ProviderLimiters& limiters);

}  // namespace orvane::server::pipeline
