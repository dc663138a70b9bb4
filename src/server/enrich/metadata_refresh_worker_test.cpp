/*
 * Runs the refresh worker against the fixture's database with fake providers, one job for each
 * call of runOne. A test registers fakes, inserts an entity with its file by SQL, queues it, runs
 * the worker, and then reads the job, the mark and the ledger back as short strings, next to the
 * recorded events and the log of provider calls. Time is the fixture's own now_, moved by hand, so
 * due times can be compared to the exact string. The worker is built on its first use and takes
 * its buckets and their clock at that moment, so bucketsOnQueueTime has to come before it; the
 * registry, the scan flag and the window flag are read anew through hooks and may change between
 * jobs.
 */
#include "server/enrich/metadata_refresh_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/time.h"
#include "enrich/pacing.h"
#include "enrich/provider.h"
#include "enrich/registry.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/queues/file_queues.h"
#include "graph/store.h"
#include "httpclient/httpclient.h"
#include "httpclient/testing/test_server.h"
#include "server/enrich/enrich_test_fixture.h"
#include "server/enrich/rate_buckets.h"

namespace orvane::server {
namespace {
namespace refresh_worker_test {

using artwork::ArtworkStore;
using artwork::kErrArtworkBytesUnavailable;
using pipeline::kErrMetadataProviderUnavailable;
using pipeline::limiterForProvider;
using pipeline::MetadataRefreshJobRun;
using pipeline::MetadataRefreshWorker;
using pipeline::MetadataRefreshWorkerDeps;
using pipeline::PaceClock;
using pipeline::PaceTime;
using pipeline::ProjectionDeps;
using pipeline::ProviderCacheOptions;
using pipeline::ProviderLimiters;
using pipeline::SystemPaceClock;

using namespace std::chrono_literals;

// What a fake provider answers inside its call.
struct Answer {
  std::optional<enrich::Result> result{};  // nothing: not found
  std::string fail{};                      // non-empty: the call fails with it
  base::Error error{};                     // else the call fails with this error
  std::function<void()> during{};          // runs inside the call
};

// The calls of every fake of one test, in order: the provider id for an
// exact lookup, "enrich:" and the id for the general one.
struct CallLog {
  // Guards both lists, because a provider's call may log while the test reads; calls(), inputs()
  // and clearCalls() of the fixture take the same lock.
  std::mutex mu;
  std::vector<std::string> calls;     // guarded by mu
  std::vector<enrich::Input> inputs;  // guarded by mu

  // Both lists grow under one lock, so inputs[i] is what the call calls[i] was given.
  void add(std::string call, const enrich::Input& in) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
    inputs.push_back(in);
  }
};

// Offers both lookups. The general one finds nothing and is logged as "enrich:" plus the id, so a
// worker that took it would break every comparison with a list of plain ids.
class ExactFake final : public enrich::Provider, public enrich::ExactMetadataProvider {
 public:
  ExactFake(std::string id, std::string mode, CallLog& log, Answer a)
      : id_(std::move(id)), mode_(std::move(mode)), log_(log), a_(std::move(a)) {}

  base::Result<enrich::Outcome> Enrich(const base::Context&,
                                       const enrich::Input& in) const override {
    log_.add("enrich:" + id_, in);
    return enrich::NotFound();
  }
  base::Result<enrich::Outcome> EnrichExact(const base::Context& ctx,
                                            const enrich::Input& in) const override {
    // Logged before anything can end the call, so a call that is cancelled from within still shows
    // in calls().
    log_.add(id_, in);
    if (a_.during) a_.during();
    // Looked at after the hook, so a hook that cancels the context makes the call end with the
    // context's error, as an interrupted request would. It goes before the prepared answers, which
    // would otherwise hide the stop.
    if (base::Error err = ctx.Err()) return err;
    if (!a_.fail.empty()) return base::Error::New(a_.fail);
    if (a_.error) return a_.error;
    if (a_.result) return enrich::Found(*a_.result);
    return enrich::NotFound();
  }
  bool ForMode(std::string_view mode) const override { return mode == mode_; }
  std::string ID() const override { return id_; }

 private:
  std::string id_;
  std::string mode_;
  CallLog& log_;
  Answer a_;
};

// A network provider without an exact lookup.
class PlainFake final : public enrich::Provider {
 public:
  PlainFake(std::string id, std::string mode, CallLog& log)
      : id_(std::move(id)), mode_(std::move(mode)), log_(log) {}
  base::Result<enrich::Outcome> Enrich(const base::Context&,
                                       const enrich::Input& in) const override {
    // Noted although no test expects it: the "enrich:" entry would show that a full refresh fell
    // back on the general lookup instead of skipping the provider.
    log_.add("enrich:" + id_, in);
    return enrich::NotFound();
  }
  bool ForMode(std::string_view mode) const override { return mode == mode_; }
  std::string ID() const override { return id_; }

 private:
  std::string id_;
  std::string mode_;
  CallLog& log_;
};

// An exact provider that asks its service over HTTP through the call's
// pacer, as the real ones do: a 2xx answer gives a described poster, a 404
// nothing. It notes how each call ended: "answered", "unreachable" (the
// request could not connect) or "refused" (the bucket did not send it).
class ServiceFake final : public enrich::Provider, public enrich::ExactMetadataProvider {
 public:
  ServiceFake(std::string id, CallLog& log, httpclient::Client& client, std::string url)
      : id_(std::move(id)), log_(log), client_(client), url_(std::move(url)) {}

  base::Result<enrich::Outcome> Enrich(const base::Context&, const enrich::Input&) const override {
    return enrich::NotFound();
  }
  base::Result<enrich::Outcome> EnrichExact(const base::Context& ctx,
                                            const enrich::Input& in) const override {
    log_.add(id_, in);
    httpclient::Request req;
    req.url = url();
    // The pacer travels in ctx, so the bucket can refuse here before a request is sent. An error,
    // an empty optional inside a good result, and a body are three different answers, handled in
    // this order below.
    auto body = enrich::PacedBody(ctx, client_, req, id_, 1 << 16);
    {
      // Held only to note the outcome, not during the request above, so a slow answer does not
      // block setURL or takeOutcomes.
      std::lock_guard lock(mu_);
      // The two kinds of outage have errors of their own: httpclient's means that the request was
      // tried, enrich's that the bucket held it back. Any other error is noted as "failed", which
      // no test expects, so it shows up in a comparison.
      outcomes_.push_back(body                                                     ? "answered"
                          : base::Is(body.error(), httpclient::kErrUnreachable)    ? "unreachable"
                          : base::Is(body.error(), enrich::kErrServiceUnreachable) ? "refused"
                                                                                   : "failed");
    }
    // Passed on unchanged, because the worker tells an outage from an ordinary failure by the
    // identity of the error.
    if (!body) return body.error();
    if (!*body) return enrich::NotFound();
    enrich::Result r;
    // 60 characters are more than the 50 that count as no description, and a poster is a primary
    // picture of a film, so this one answer covers an empty film.
    r.overview = std::string(60, 'o');
    r.artworkPaths.push_back({.kind = "poster", .path = "https://img.example/poster.jpg"});
    return enrich::Found(r);
  }
  bool ForMode(std::string_view mode) const override { return mode == "movies"; }
  std::string ID() const override { return id_; }

  // Moves a provider that is already registered to another address, so a service can come back in
  // the middle of a test without a new registry or worker.
  void setURL(std::string url) {
    std::lock_guard lock(mu_);
    url_ = std::move(url);
  }
  // The outcomes so far, cleared.
  std::vector<std::string> takeOutcomes() {
    // Taking empties the list, so each round of a test compares only its own requests.
    std::lock_guard lock(mu_);
    return std::exchange(outcomes_, {});
  }

 private:
  std::string url() const {
    std::lock_guard lock(mu_);
    return url_;
  }

  std::string id_;
  CallLog& log_;
  httpclient::Client& client_;
  // Mutable because the lookup is const and yet has to lock it and note its outcome.
  mutable std::mutex mu_;
  std::string url_;                              // guarded by mu_
  mutable std::vector<std::string> outcomes_{};  // guarded by mu_
};

// A loopback address nothing listens on any more.
std::string closedURL() {
  // The URL is built before the server is destroyed at the return, so it names a port that was
  // open a moment ago and now refuses connections.
  httpclient::testing::TestServer gone([](const httpclient::testing::ServerRequest&) {
    return httpclient::testing::ServerResponse{};
  });
  return gone.URL("/lookup");
}

// The rate-limit buckets' clock without its sleeps: every slot has come.
class NoSleepPaceClock final : public PaceClock {
 public:
  PaceTime Now() const override { return SystemPaceClock().Now(); }
  // Returns at once, but still reports a context that has ended, so a cancelled call is not let
  // through as if its slot had come.
  base::Error SleepUntil(const base::Context& ctx, PaceTime) const override { return ctx.Err(); }
};

// The length is what matters: the limit is "more than 50", so 60 or 70 covers a missing
// description and 50 does not.
enrich::Result described(int chars) {
  enrich::Result r;
  r.overview = std::string(static_cast<std::size_t>(chars), 'o');
  return r;
}

// The kind decides whether the picture counts: a "poster" is a primary picture for a film, a
// "cover" for an album.
enrich::Result pictured(int chars, const std::string& kind) {
  enrich::Result r = described(chars);
  r.artworkPaths.push_back({.kind = kind, .path = "https://img.example/" + kind + ".jpg"});
  return r;
}

struct Event {
  std::string kind;
  bool urgent = false;
  base::JsonObject fields;
};

// An absent key and a value that is not a string both give "", so comparing with "" also passes
// for a field that was not written.
std::string text(const base::JsonObject& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return "";
  return std::string(it->value().get_string());
}

// The timing records of an event as "provider:status[:reason]".
std::vector<std::string> visits(const Event& e) {
  // A record with provider "tmdb" and status "miss" becomes "tmdb:miss"; with a reason it grows a
  // third part, as in "discogs:skipped:no_exact_refresh". An event without a providers array gives
  // an empty list, and the order of the records is kept.
  std::vector<std::string> out;
  auto it = e.fields.find("providers");
  if (it == e.fields.end() || !it->value().is_array()) return out;
  for (const base::JsonValue& v : it->value().get_array()) {
    const base::JsonObject& t = v.get_object();
    std::string line = text(t, "provider") + ":" + text(t, "status");
    if (const std::string reason = text(t, "reason"); !reason.empty()) line += ":" + reason;
    out.push_back(std::move(line));
  }
  return out;
}

// The two sides of the limit: 50 characters still count as a missing description, 51 as a present
// one.
const std::string kText50(50, 'd');
const std::string kText51(51, 'd');

// The buckets' clock on the queue clock's timeline, without sleeps (every
// slot has come). Its steady time lies a year before the steady clock's
// epoch, so that the hours a test moves on never put a slot past a job's
// real time limit.
class QueueTimePaceClock final : public PaceClock {
 public:
  explicit QueueTimePaceClock(std::function<base::Time()> now)
      : now_(std::move(now)), start_(now_()) {}
  PaceTime Now() const override {
    // At the start this is 8760 hours before the epoch of the steady clock; after advance(60s) it
    // is one minute later. Only the differences matter to the buckets, and they equal those of the
    // queue clock.
    return PaceTime{} - std::chrono::hours(24 * 365) +
           std::chrono::duration_cast<std::chrono::nanoseconds>(now_().Sub(start_));
  }
  base::Error SleepUntil(const base::Context& ctx, PaceTime) const override { return ctx.Err(); }
  // Puts wall times read from this clock on the timeline of the queue, so the time of a next probe
  // can be compared with stampIn().
  base::Time WallNow() const override { return now_(); }

 private:
  // Has to stay declared before start_, whose initialiser calls it.
  std::function<base::Time()> now_;
  base::Time start_;
};

// Public throughout: the cases of a table reach the fixture through a
// reference.
class MetadataRefreshWorkerTest : public testing::EnrichUnitTest {
 public:
  using EnrichUnitTest::exec;
  using EnrichUnitTest::one;

  void SetUp() override {
    EnrichUnitTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it is checked here
    // before the store is touched.
    if (HasFatalFailure()) return;
    // Without this the queue would stamp and compare due times by its own clock, and neither
    // advance() nor the exact strings of job() would work.
    store().fileQueues().SetQueueClock([this] { return now(); });
    exec(
        "INSERT INTO libraries(id, name, mode_id, library_type, created_at, updated_at) "
        "VALUES ('lib', 'Library', 'movies', 'movies', ?1, ?1)",
        {stamp()});
  }

  base::Time now() {
    // The clock is read through callbacks held by the store, the worker and its cache, so reading
    // and moving it share one lock.
    std::lock_guard lock(clockMu_);
    return now_;
  }
  void advance(base::Duration d) {
    std::lock_guard lock(clockMu_);
    now_ = now_.Add(d);
  }
  std::string stamp() { return base::FormatNineTime(now()); }
  std::string stampIn(base::Duration d) { return base::FormatNineTime(now().Add(d)); }

  // --- the catalogue ---

  std::string addEntity(const std::string& type, const std::string& description,
                        const std::string& attrs = "{}") {
    // The mode is the type up to its first dot: "movies.movie" gives "movies", "music.album" gives
    // "music". The name is bound once as ?6 and serves as both canonical and sort name.
    const std::string id = base::NewID();
    exec(
        "INSERT INTO entities(id, type, canonical_name, sort_name, description, mode_id, attrs, "
        "created_at, updated_at) VALUES (?1, ?2, ?6, ?6, ?3, ?4, ?5, '2024-01-01T00:00:00Z', "
        "'2024-01-01T00:00:00Z')",
        {id, type, description, type.substr(0, type.find('.')), attrs,
         "Harbour Lights " + id.substr(0, 8)});
    return id;
  }
  // Links a new file of the library to the entity.
  std::string addFile(const std::string& entity, const std::string& scanStatus = "scanned") {
    const std::string file = base::NewID();
    exec(
        "INSERT INTO files(id, library_id, uri, path, size, modified_at, extension, "
        "detected_type, scan_status) VALUES (?1, 'lib', ?2, ?2, 1, '2024-01-01T00:00:00Z', "
        "'mkv', 'video', ?3)",
        {file, "file:///media/" + file + ".mkv", scanStatus});
    exec("INSERT INTO file_entities(file_id, entity_id, role) VALUES (?, ?, 'main')",
         {file, entity});
    // Keyed by the entity that owns the file, the latest one winning. An album itself gets no
    // entry, as its file belongs to the track.
    files_[entity] = file;
    return file;
  }
  // A film with one file.
  std::string film(const std::string& description, const std::string& fileStatus = "scanned") {
    const std::string id = addEntity("movies.movie", description);
    addFile(id, fileStatus);
    return id;
  }
  // An album owning one track with a present file.
  std::string album(const std::string& description, const std::string& attrs = "{}") {
    // The album has no file of its own. It counts as present through the music.has_track
    // relationship to a track that has one, so both the relationship and the track's file are
    // needed for the worker to refresh it.
    const std::string id = addEntity("music.album", description, attrs);
    const std::string track = addEntity("music.track", "");
    exec(
        "INSERT INTO relationships(id, from_entity_id, to_entity_id, rel_type, role, source, "
        "confidence, created_at) VALUES (?, ?, ?, 'music.has_track', '', 'scan', 1, ?)",
        {base::NewID(), id, track, stamp()});
    addFile(track);
    return id;
  }
  void picture(const std::string& entity, const std::string& kind) {
    // Inserted with materialized = 1, which is what makes the picture count as present. A test has
    // to pass the kind that is primary for the type to leave the entity without a missing picture.
    const std::string id = base::NewID();
    exec(
        "INSERT INTO artwork(id, entity_id, kind, uri, source, materialized) "
        "VALUES (?, ?, ?, ?, 'tmdb', 1)",
        {id, entity, kind, "file:///cache/" + id + ".jpg"});
  }
  // A sidecar poster whose import job waits.
  void pendingLocalPoster(const std::string& entity) {
    // One id serves as the artwork's, the queue row's and the queue row's reference to the artwork
    // (?1 twice). The picture is not materialised; it is the waiting import that keeps the worker
    // from asking for one.
    const std::string id = base::NewID();
    exec(
        "INSERT INTO artwork(id, entity_id, kind, uri, source, materialized) "
        "VALUES (?, ?, 'poster', ?, 'sidecar', 0)",
        {id, entity, "file:///media/" + id + ".jpg"});
    exec(
        "INSERT INTO artwork_materialize_queue(id, artwork_id, status, attempts, created_at, "
        "updated_at) VALUES (?1, ?1, 'pending', 0, ?2, ?2)",
        {id, stamp()});
  }
  void queue(const std::string& entity, bool refreshAll = false, bool respectWindow = false) {
    base::Error err = store().enrichQueues().EnqueueMetadataMaintenanceWorkWithSettings(
        ctx(), {}, false, {}, {{entity, refreshAll, respectWindow}});
    // Ends only this helper when it fails. The calling test goes on, already marked as failed, and
    // would then find no job to claim.
    ASSERT_FALSE(err) << err.message();
  }

  // "status|attempts|updated_at|last_error" of the entity's refresh job.
  std::string job(const std::string& entity) {
    // For a pending job updated_at is the time it falls due, not the time of the last change: a
    // first failure reads "pending|1|" and the time 60 s ahead. For a job that has ended it is the
    // time of its end.
    return one(
        "SELECT status, attempts, updated_at, COALESCE(last_error, '') "
        "FROM metadata_refresh_queue WHERE entity_id = ?",
        {entity});
  }
  // "status|last_error" of the entity's refresh mark.
  std::string mark(const std::string& entity) {
    return one(
        "SELECT status, COALESCE(last_error, '') FROM entity_enrich "
        "WHERE entity_id = ? AND source = 'metadata_refresh'",
        {entity});
  }
  // "status|has stored result" of the entity's ledger row for provider.
  std::string ledger(const std::string& entity, const std::string& provider) {
    // The second column is a comparison, so it reads 1 or 0: "ok|1" means an answer with its
    // stored result. Without a row the text is "<no row>", as for mark().
    return one(
        "SELECT status, result_payload_id IS NOT NULL FROM enrich_provider_state "
        "WHERE entity_id = ? AND provider = ?",
        {entity, provider});
  }

  // --- the providers ---

  void exact(const std::string& id, const std::string& mode, Answer a = {}) {
    // Goes into the current registry_, so a test that swaps the registry has to do so first. The
    // order of registration does not decide the order of asking: deezer registered ahead of
    // musicbrainz is still asked after it.
    registry_->Register(std::make_shared<ExactFake>(id, mode, log_, std::move(a)));
  }
  void plain(const std::string& id, const std::string& mode) {
    registry_->Register(std::make_shared<PlainFake>(id, mode, log_));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(log_.mu);
    return log_.calls;
  }
  std::vector<enrich::Input> inputs() {
    std::lock_guard lock(log_.mu);
    return log_.inputs;
  }
  void clearCalls() {
    // Both lists are emptied together, or the inputs would no longer line up with the calls.
    std::lock_guard lock(log_.mu);
    log_.calls.clear();
    log_.inputs.clear();
  }

  // --- the worker ---

  MetadataRefreshWorker& worker() {
    // Built once and kept for the test. The limiters and their clock are copied as pointers here,
    // so changing workerLimiters_ or workerPaceClock_ later has no effect, while the lambdas read
    // the fixture's members on each call and see changes made between jobs.
    if (!worker_) {
      MetadataRefreshWorkerDeps d;
      d.store = &store();
      d.service = &service();
      // Hands out the pointer as it is at the call, so replacing registry_ gives the next job new
      // providers with the same worker. The projection below uses the same function.
      d.registry = [this] { return registry(); };
      d.cache = ProviderCacheOptions{
          .store = &store(),
          .now = [this] { return now(); },
          .projection = ProjectionDeps{.registry = [this] { return registry(); }}};
      d.limiters = workerLimiters_;
      d.paceClock = workerPaceClock_;
      // Copies nothing: it counts the call and returns the prepared count, so a test can play a
      // copied picture with materialized = 1 or a failed copy with lastErr.
      d.materializeExistingArtwork = [this](const base::Context&, std::string_view) {
        ++materializeCalls_;
        return materialize_;
      };
      d.scanActive = [this] { return scanActive_; };
      d.windowedWorkAllowed = [this](const base::Context&) { return windowOpen_; };
      d.recordDiagEvent = [this](std::string_view kind, bool urgent, base::JsonObject fields) {
        events_.push_back({std::string(kind), urgent, std::move(fields)});
      };
      d.publishProgress = [this](const base::Context&) { ++published_; };
      d.wakeScheduledTask = [this](std::string_view id) { wakes_.emplace_back(id); };
      worker_ = std::make_unique<MetadataRefreshWorker>(std::move(d));
    }
    return *worker_;
  }
  MetadataRefreshJobRun runOne(const base::Context& c = base::Context::Background()) {
    return worker().runOneMetadataRefreshJob(c);
  }
  std::shared_ptr<const enrich::Registry> registry() { return registry_; }
  // The worker's buckets, on the queue clock's timeline and without
  // spacing (called before the worker is made).
  ProviderLimiters& bucketsOnQueueTime() {
    // The clock is made first, as the limiters borrow its pointer. The worker gets the same clock
    // next to the limiters, so the slots and the outage times it reads are measured on one
    // timeline.
    queueTimeClock_ = std::make_unique<QueueTimePaceClock>([this] { return now(); });
    queueTimeLimiters_ = std::make_unique<ProviderLimiters>(ProviderLimiters::Options{
        .clock = queueTimeClock_.get(), .spacingOverride = std::chrono::nanoseconds(1)});
    workerLimiters_ = queueTimeLimiters_.get();
    workerPaceClock_ = queueTimeClock_.get();
    return *queueTimeLimiters_;
  }

  // The last event of kind about entity; null when none.
  const Event* entityEvent(const std::string& entity) const {
    // Searched from the newest back, because a test may refresh the same entity several times. The
    // pointer goes into events_ and holds only until another event is added, so it has to be
    // fetched again after each run.
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->kind == "metadata_refresh_entity" && text(it->fields, "entity") == entity) {
        return &*it;
      }
    }
    return nullptr;
  }

  std::mutex clockMu_;
  base::Time now_ = base::Time::FromCivil({2024, 3, 1, 10, 0, 0});  // guarded by clockMu_
  std::shared_ptr<enrich::Registry> registry_ = std::make_shared<enrich::Registry>();
  CallLog log_;
  NoSleepPaceClock paceClock_;
  ProviderLimiters limiters_{ProviderLimiters::Options{.clock = &paceClock_}};
  // Declared before the limiters that borrow it, so it is destroyed after them.
  std::unique_ptr<QueueTimePaceClock> queueTimeClock_;
  std::unique_ptr<ProviderLimiters> queueTimeLimiters_;
  // The worker's buckets and their clock (set before the worker is made).
  ProviderLimiters* workerLimiters_ = &limiters_;
  // Null makes the worker use SystemPaceClock(), while the default limiters_ above still run on
  // paceClock_ and do not sleep.
  const PaceClock* workerPaceClock_ = nullptr;
  ArtworkStore::MaterializeCount materialize_{};
  int materializeCalls_ = 0;
  bool scanActive_ = false;
  bool windowOpen_ = false;
  std::vector<Event> events_;
  int published_ = 0;
  std::vector<std::string> wakes_;
  std::map<std::string, std::string> files_;  // entity to its file
  // Declared last and so destroyed first, before the limiters, clocks and lists that its
  // dependencies point to.
  std::unique_ptr<MetadataRefreshWorker> worker_;
};

TEST_F(MetadataRefreshWorkerTest, AsksProvidersOnlyForWhatIsMissing) {
  // Each entity's mode matches just one of these two, so a case that asks gives exactly one call.
  // Both answers cover whatever may be missing.
  exact("musicbrainz", "music", {.result = pictured(60, "cover")});
  exact("tmdb", "movies", {.result = pictured(60, "poster")});
  struct Case {
    std::string name;
    bool isAlbum;
    std::string description;
    std::string picture;  // the kind of its materialised picture; empty: none
    bool pendingLocalPoster;
    bool asks;
  };
  // The first two cases sit on either side of the limit. In the third the description is long
  // enough, but a poster is no primary picture of an album. The fourth has no materialised picture
  // at all, only an import that waits, and its description is padded with blanks.
  const std::vector<Case> cases = {
      {"album with a cover and a 51-character description", true, kText51, "cover", false, false},
      {"album with a cover and a 50-character description", true, kText50, "cover", false, true},
      {"album whose only picture is a poster", true, kText51, "poster", false, true},
      {"film whose local poster import is pending", false, "  " + kText51 + "  ", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearCalls();
    const std::string id = c.isAlbum ? album(c.description) : film(c.description);
    if (!c.picture.empty()) picture(id, c.picture);
    if (c.pendingLocalPoster) pendingLocalPoster(id);
    queue(id);
    const MetadataRefreshJobRun run = runOne();
    EXPECT_TRUE(run.worked);
    EXPECT_FALSE(run.err) << run.err.message();
    EXPECT_EQ(calls().size(), c.asks ? 1u : 0u);
    EXPECT_EQ(job(id), "completed|1|" + stamp() + "|");
    EXPECT_EQ(mark(id), "ok|");
    const Event* e = entityEvent(id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(text(e->fields, "status"), "ok");
    // With nothing left to ask for, the event names the artwork step as its source and carries no
    // providers array; once a provider was asked it is the other way round.
    EXPECT_EQ(text(e->fields, "source"), c.asks ? "" : "artwork_materialization");
    EXPECT_EQ(e->fields.contains("providers"), c.asks);
  }
}

TEST_F(MetadataRefreshWorkerTest, StopsAtTheFirstProviderThatCoversTheEntity) {
  // Identifiers and attributes, but no overview: the merged overview is the
  // first non-blank one.
  enrich::Result first;
  // An answer that helps without covering: the album lacks only a description and this brings
  // none, so the loop must go on to discogs, whose 60 characters end it before deezer.
  first.externalIds.push_back({.provider = "musicbrainz.release", .externalId = "mb-1"});
  first.attrs["year"] = 2001;
  first.attrs["label"] = "Blue Note";
  exact("deezer", "music", {.result = described(70)});
  exact("discogs", "music", {.result = described(60)});
  exact("musicbrainz", "music", {.result = first});
  // The blanks around the title are trimmed and the year 1999.7 is cut to 1999 for the input's own
  // fields, while attrs keeps 1999.7 as it stands.
  const std::string id = album(kText50, R"({"title":" Harbour Lights (Live) ","year":1999.7})");
  picture(id, "cover");
  queue(id);
  // Built ahead of the first count, so that nothing done while constructing the worker is taken
  // for a writer-lock take of the job.
  worker();

  const int64_t takesBefore = store().writerLockStats().takes;
  const MetadataRefreshJobRun run = runOne();
  const int64_t takes = store().writerLockStats().takes - takesBefore;

  EXPECT_TRUE(run.worked);
  EXPECT_FALSE(run.err) << run.err.message();
  EXPECT_LE(takes, 2) << "the claim and the job's one unit";
  EXPECT_EQ(calls(), (std::vector<std::string>{"musicbrainz", "discogs"}));
  const Event* e = entityEvent(id);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(visits(*e), (std::vector<std::string>{"musicbrainz:found", "discogs:found"}));
  EXPECT_EQ(text(e->fields, "status"), "ok");
  EXPECT_EQ(text(e->fields, "mode"), "music");
  EXPECT_EQ(mark(id), "ok|");
  EXPECT_EQ(job(id), "completed|1|" + stamp() + "|");
  // Every answer is in the ledger with its stored result.
  EXPECT_EQ(ledger(id, "musicbrainz"), "ok|1");
  EXPECT_EQ(ledger(id, "discogs"), "ok|1");
  EXPECT_EQ(ledger(id, "deezer"), "<no row>");

  // The first provider is asked with the entity's own input; the next one
  // also with what the first answered, the entity's attributes winning.
  const std::vector<enrich::Input> in = inputs();
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].title, "Harbour Lights (Live)");
  EXPECT_EQ(in[0].year, 1999);
  EXPECT_EQ(in[0].modeId, "music");
  EXPECT_TRUE(in[0].externalIds.empty());
  ASSERT_EQ(in[1].externalIds.size(), 1u);
  EXPECT_EQ(in[1].externalIds[0].externalId, "mb-1");
  // The first answer said 2001, but the entity has a year of its own and keeps 1999.7; the label,
  // which the entity lacks, comes from the answer.
  EXPECT_EQ(base::JsonValue(in[1].attrs.at("year")), base::JsonValue(1999.7));
  EXPECT_EQ(text(in[1].attrs, "label"), "Blue Note");
}

TEST_F(MetadataRefreshWorkerTest, RefreshAllAsksEveryExactProviderLiveInOrder) {
  exact("deezer", "music", {.result = pictured(60, "cover")});
  plain("discogs", "music");
  exact("musicbrainz", "music", {.result = pictured(60, "cover")});
  // Lacks nothing, and the first provider's answer alone would cover it, so an ordinary refresh
  // would ask no one. Only refreshAll brings both calls.
  const std::string id = album(kText51);
  picture(id, "cover");

  // The second round is the one that tells: by then the answers of the first are in the ledger,
  // and the providers must be asked again all the same.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    clearCalls();
    queue(id, /*refreshAll=*/true);
    const MetadataRefreshJobRun run = runOne();
    EXPECT_TRUE(run.worked);
    EXPECT_FALSE(run.err) << run.err.message();
    // Live every time: a full refresh never reads the outcome cache.
    EXPECT_EQ(calls(), (std::vector<std::string>{"musicbrainz", "deezer"}));
    const Event* e = entityEvent(id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(visits(*e),
              (std::vector<std::string>{"musicbrainz:found", "discogs:skipped:no_exact_refresh",
                                        "deezer:found"}));
    EXPECT_EQ(mark(id), "ok|");
  }
}

TEST_F(MetadataRefreshWorkerTest, RemembersAProviderThatFoundNothing) {
  exact("tmdb", "movies");
  const std::string id = film("");
  struct Round {
    bool refreshAll;
    std::vector<std::string> wantCalls;
    std::vector<std::string> wantVisits;
  };
  // The first round asks and stores the miss, the second is answered from the ledger without a
  // call, and the third ignores the ledger because it is a full refresh. The clock stands still,
  // so the stored miss does not age between them.
  const std::vector<Round> rounds = {
      {false, {"tmdb"}, {"tmdb:miss"}},
      {false, {}, {"tmdb:cache_skip:cached_not_found"}},
      {true, {"tmdb"}, {"tmdb:miss"}},
  };
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.wantVisits.front());
    clearCalls();
    queue(id, r.refreshAll);
    const MetadataRefreshJobRun run = runOne();
    EXPECT_TRUE(run.worked);
    EXPECT_FALSE(run.err) << run.err.message();
    EXPECT_EQ(calls(), r.wantCalls);
    const Event* e = entityEvent(id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(visits(*e), r.wantVisits);
    EXPECT_EQ(mark(id), "not_found|");
    // One attempt in each round: queueing the entity again starts the count anew instead of adding
    // to the finished job.
    EXPECT_EQ(job(id), "completed|1|" + stamp() + "|");
  }
}

TEST_F(MetadataRefreshWorkerTest, Statuses) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Answer>> providers;  // in online order
    ArtworkStore::MaterializeCount materialize{};
    std::string wantStatus;
    std::string wantJob;
  };
  // How the verdict is formed: "error" takes a failure and nothing found; "not_found" is nothing
  // found without a failure; "partial" is something found while a picture or description is still
  // missing or a provider failed; "ok" is the rest. A picture copied by the artwork step counts
  // like a provider's, and an overview of exactly 50 characters is still too short.
  const std::vector<Case> cases = {
      {"nothing found", {{"tmdb", {}}, {"imdbweb", {}}}, {}, "not_found", "completed"},
      {"nothing found and a provider failed",
       {{"tmdb", {.fail = "tmdb: status 500"}}, {"imdbweb", {}}},
       {},
       "error",
       "pending"},
      {"nothing found and a picture could not be copied",
       {{"tmdb", {}}},
       {.materialized = 0, .lastErr = kErrArtworkBytesUnavailable},
       "error",
       "pending"},
      {"a description but still no picture",
       {{"tmdb", {.result = described(60)}}},
       {},
       "partial",
       "completed"},
      {"a description and a copied picture",
       {{"tmdb", {.result = described(60)}}},
       {.materialized = 1},
       "ok",
       "completed"},
      {"everything, but a provider failed",
       {{"tmdb", {.fail = "tmdb: status 500"}}, {"imdbweb", {.result = pictured(60, "poster")}}},
       {},
       "partial",
       "completed"},
      {"everything", {{"tmdb", {.result = pictured(60, "poster")}}}, {}, "ok", "completed"},
      {"a picture but a short description",
       {{"tmdb", {.result = pictured(50, "poster")}}},
       {},
       "partial",
       "completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh registry leaves only this case's providers, which the worker kept from the earlier
    // cases sees through its registry function.
    registry_ = std::make_shared<enrich::Registry>();
    for (const auto& [provider, answer] : c.providers) exact(provider, "movies", answer);
    materialize_ = c.materialize;
    // A new film for each case. Jobs that the error cases put back are due 60 s later and the
    // clock does not move, so the next run claims this film's job and not one of those.
    const std::string id = film("");
    queue(id);
    const MetadataRefreshJobRun run = runOne();
    EXPECT_TRUE(run.worked);
    EXPECT_EQ(run.err.Is(kErrMetadataProviderUnavailable), c.wantStatus == "error");
    EXPECT_EQ(mark(id),
              c.wantStatus + (c.wantStatus == "error" ? "|metadata provider unavailable" : "|"));
    const Event* e = entityEvent(id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(text(e->fields, "status"), c.wantStatus);
    EXPECT_EQ(e->urgent, c.wantStatus == "error");
    // Only "error" sends the job round again, here after its first attempt of three; a partial
    // result completes it.
    EXPECT_EQ(job(id).substr(0, job(id).find('|')), c.wantJob);
  }
}

TEST_F(MetadataRefreshWorkerTest, RetriesAfterOneMinuteThenFiveThenFails) {
  exact("tmdb", "movies", {.fail = "tmdb: status 500"});
  const std::string id = film("");
  queue(id);
  const std::string failure = "metadata provider unavailable";

  MetadataRefreshJobRun run = runOne();
  EXPECT_TRUE(run.worked);
  EXPECT_TRUE(run.err.Is(kErrMetadataProviderUnavailable)) << run.err.message();
  EXPECT_EQ(job(id), "pending|1|" + stampIn(60s) + "|" + failure);

  // 59 s after the failure the job is one second short of due; the next second makes it claimable,
  // which pins the boundary itself.
  advance(59s);
  run = runOne();
  EXPECT_FALSE(run.worked) << "not due yet";
  advance(1s);
  run = runOne();
  EXPECT_TRUE(run.worked);
  EXPECT_EQ(job(id), "pending|2|" + stampIn(300s) + "|" + failure);

  advance(300s);
  run = runOne();
  EXPECT_TRUE(run.worked);
  // The third failure ends the job, so its time is now and not a new due time.
  EXPECT_EQ(job(id), "failed|3|" + stamp() + "|" + failure);
  // One call for each attempt: a failed call is not remembered in a way that would hold back the
  // retry.
  EXPECT_EQ(calls().size(), 3u);
  EXPECT_EQ(mark(id), "error|" + failure);

  run = runOne();
  EXPECT_FALSE(run.worked) << "a failed job is not claimed again";
}

// A provider whose service cannot be reached is put off: the job goes back
// to pending due at the service's next probe (or after a short wait when
// that is not known) with its attempt not counted; the provider gets no
// ledger row and the entity no verdict, while the others run as before.
TEST_F(MetadataRefreshWorkerTest, AProviderWhoseServiceIsUnreachablePutsTheJobOff) {
  ProviderLimiters& limiters = bucketsOnQueueTime();
  httpclient::Client client;
  const std::string closed = closedURL();
  enum class How { kConnect, kBucket, kOwnRefusal };
  struct Case {
    std::string name;
    std::string provider;
    How how;
    std::string wantOutcome;  // of the service's call; empty: no request made
    base::Duration wantDue;
  };
  // The first probe comes 60 s after a failed connection. In the second case that failure lies 20
  // s back, which leaves 40 s. The third error comes straight from the provider without a known
  // probe time, so the worker falls back on its fixed wait of 30 s.
  const std::vector<Case> cases = {
      {"its request cannot connect", "tmdb", How::kConnect, "unreachable", 60s},
      {"its bucket refuses the request for an outage", "imdbweb", How::kBucket, "refused", 40s},
      {"it refuses with no time to ask again", "tmdb", How::kOwnRefusal, "", 30s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry_ = std::make_shared<enrich::Registry>();
    clearCalls();
    std::shared_ptr<ServiceFake> service;
    if (c.how == How::kOwnRefusal) {
      exact(c.provider, "movies", {.error = enrich::kErrServiceUnreachable});
    } else {
      service = std::make_shared<ServiceFake>(c.provider, log_, client, closed);
      registry_->Register(service);
    }
    if (c.how == How::kBucket) {
      // An earlier request failed to connect 20 s ago.
      const std::string key = limiterForProvider(service.get()).key;
      ASSERT_TRUE(limiters.observeFailure(key, {}, httpclient::kErrUnreachable));
      advance(20s);
    }
    // Brings a description but no picture, so the film is still not covered. Had it covered the
    // film, the job would not have been put off.
    exact("wikidata", "movies", {.result = described(60)});
    const std::string id = film("");
    queue(id);

    const MetadataRefreshJobRun run = runOne();
    EXPECT_TRUE(run.worked);
    EXPECT_FALSE(run.err) << run.err.message();
    if (service) EXPECT_EQ(service->takeOutcomes(), std::vector<std::string>{c.wantOutcome});
    // The provider is in the list even when its bucket refuses, because the fake logs the call
    // before it asks the pacer.
    EXPECT_EQ(calls(), (std::vector<std::string>{c.provider, "wikidata"}));
    // Attempts stand at 0 although the job was claimed and run: putting it off takes the attempt
    // back. An ordinary failure would read 1.
    EXPECT_EQ(job(id), "pending|0|" + stampIn(c.wantDue) + "|");
    EXPECT_EQ(ledger(id, c.provider), "<no row>");
    EXPECT_EQ(ledger(id, "wikidata"), "ok|1") << "the others run as before";
    EXPECT_EQ(mark(id), "<no row>") << "no verdict before the service is asked";
    const Event* e = entityEvent(id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(text(e->fields, "status"), "deferred");
    EXPECT_FALSE(e->urgent);
    EXPECT_EQ(visits(*e), (std::vector<std::string>{c.provider + ":deferred:service_unreachable",
                                                    "wikidata:found"}));
    // The job is still pending, and a later case that moves the clock could otherwise claim it in
    // place of its own.
    exec("DELETE FROM metadata_refresh_queue");
  }
}

// During a long outage the jobs wait for each probe of the service, twice
// as far apart each time up to 6 hours: one request per probe, the other
// job refused by the bucket; no attempt is counted, nothing is recorded and
// no job fails. Once the service answers, both complete.
TEST_F(MetadataRefreshWorkerTest, AnOutageNeverFailsTheJobsAndTheyCompleteOnceTheServiceAnswers) {
  ProviderLimiters& limiters = bucketsOnQueueTime();
  httpclient::Client client;
  auto tmdb = std::make_shared<ServiceFake>("tmdb", log_, client, closedURL());
  registry_->Register(tmdb);
  const std::vector<std::string> films = {film(""), film("")};
  for (const std::string& id : films) queue(id);

  const int published = published_;
  base::Duration pause = 60s;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // The first job's request is the probe and cannot connect, which sets the next probe time; the
    // second job then meets the closed bucket. Both end up due at the same moment.
    for (std::size_t i = 0; i < films.size(); ++i) {
      const MetadataRefreshJobRun run = runOne();
      EXPECT_TRUE(run.worked);
      EXPECT_FALSE(run.err) << run.err.message();
    }
    EXPECT_FALSE(runOne().worked) << "nothing is due before the next probe";
    EXPECT_EQ(tmdb->takeOutcomes(), (std::vector<std::string>{"unreachable", "refused"}));
    for (const std::string& id : films) EXPECT_EQ(job(id), "pending|0|" + stampIn(pause) + "|");
    advance(pause);
    // The waits run 60, 120, 240 and so on to 15360 s in the ninth round; the tenth would be 30720
    // s and is held to 21600 s. In all the clock moves 52260 s, about 14.5 hours, far past the
    // point where three counted attempts would have failed the jobs.
    pause = std::min<base::Duration>(pause * 2, 6h);
  }
  EXPECT_EQ(pause, 6h);
  EXPECT_EQ(one("SELECT COUNT(*) FROM metadata_refresh_queue WHERE status <> 'pending'"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM enrich_provider_state"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM entity_enrich"), "0");
  // In the test above another provider answered and the job told of it as "deferred". Here tmdb is
  // the only one, so ten rounds leave no event at all.
  EXPECT_TRUE(events_.empty()) << "nothing was asked, nothing is told";
  EXPECT_EQ(published_, published) << "a job put off for the outage published progress";

  httpclient::testing::TestServer back([](const httpclient::testing::ServerRequest&) {
    httpclient::testing::ServerResponse ok;
    ok.body = "{}";
    return ok;
  });
  // The last round already moved the clock to the next probe, so both jobs are due now and the
  // bucket lets one request through.
  tmdb->setURL(back.URL("/lookup"));
  for (std::size_t i = 0; i < films.size(); ++i) {
    const MetadataRefreshJobRun run = runOne();
    EXPECT_TRUE(run.worked);
    EXPECT_FALSE(run.err) << run.err.message();
  }
  // The first answer ends the outage, so the second job's request is sent as well instead of being
  // refused.
  EXPECT_EQ(tmdb->takeOutcomes(), (std::vector<std::string>{"answered", "answered"}));
  EXPECT_EQ(published_, published + 2) << "each job that ended published once";
  EXPECT_EQ(back.requests(), 2);
  EXPECT_TRUE(limiters.outages().empty());
  for (const std::string& id : films) {
    SCOPED_TRACE(id);
    // One attempt after ten rounds of being put off, which shows that none of them was counted.
    EXPECT_EQ(job(id), "completed|1|" + stamp() + "|");
    EXPECT_EQ(mark(id), "ok|");
    EXPECT_EQ(ledger(id, "tmdb"), "ok|1");
  }
}

TEST_F(MetadataRefreshWorkerTest, LeavesAnEntityRenamedMeanwhileUnmarked) {
  // Declared ahead of the provider because the hook captures it by reference; it is filled by
  // film() before the worker runs and reads it.
  std::string id;
  exact("tmdb", "movies",
        {.result = pictured(60, "poster"), .during = [this, &id] {
           // Runs after the worker has read the entity and before its unit writes. The rename can
           // go through because provider calls are made outside the writer lock; the unit then
           // reads another canonical name and gives no verdict.
           exec("UPDATE entities SET canonical_name = 'Harbour Lights (1999)' WHERE id = ?", {id});
         }});
  id = film("");
  queue(id);
  const MetadataRefreshJobRun run = runOne();
  EXPECT_TRUE(run.worked);
  EXPECT_FALSE(run.err) << run.err.message();
  EXPECT_EQ(job(id), "completed|1|" + stamp() + "|");
  EXPECT_EQ(mark(id), "<no row>");
  EXPECT_EQ(entityEvent(id), nullptr);
  // The ledger row does not depend on the name check, so a later refresh can still use what was
  // learnt.
  EXPECT_EQ(ledger(id, "tmdb"), "ok|1") << "the provider's answer is kept";
}

TEST_F(MetadataRefreshWorkerTest, LeavesAnEntityWithoutAPresentFileAlone) {
  exact("tmdb", "movies", {.result = pictured(60, "poster")});
  const std::string id = film("", "missing");
  queue(id);
  const MetadataRefreshJobRun run = runOne();
  EXPECT_TRUE(run.worked);
  EXPECT_FALSE(run.err) << run.err.message();
  EXPECT_TRUE(calls().empty());
  // The file's status is looked at before any work, so not even the artwork step runs; the job
  // simply completes.
  EXPECT_EQ(materializeCalls_, 0);
  EXPECT_EQ(job(id), "completed|1|" + stamp() + "|");
  EXPECT_EQ(mark(id), "<no row>");
  EXPECT_EQ(entityEvent(id), nullptr);
}

TEST_F(MetadataRefreshWorkerTest, ClaimsOnlyWhileTheServerIsQuiet) {
  struct Case {
    std::string name;
    std::string otherQueue{};  // a job of this queue exists; empty: none
    std::string otherStatus = "pending";
    base::Duration otherDueIn{0};
    bool scanActive = false;
    bool respectWindow = false;
    bool windowOpen = false;
    bool works = false;
  };
  // The defaults describe a job that is pending and due at once, with works false, so each case
  // names only what differs. A running job blocks, and so does a pending one that is due; one due
  // in 24 hours does not.
  const std::vector<Case> cases = {
      {.name = "nothing else to do", .works = true},
      {.name = "a library scan runs", .scanActive = true},
      {.name = "a file metadata job runs",
       .otherQueue = "metadata_queue",
       .otherStatus = "running"},
      {.name = "a file metadata job is due", .otherQueue = "metadata_queue"},
      {.name = "an enrichment job is due", .otherQueue = "enrich_queue"},
      {.name = "an online job is due", .otherQueue = "online_enrich_queue"},
      {.name = "an online job runs", .otherQueue = "online_enrich_queue", .otherStatus = "running"},
      {.name = "an online job is due tomorrow",
       .otherQueue = "online_enrich_queue",
       .otherDueIn = 24h,
       .works = true},
      {.name = "a window-bound job outside the window", .respectWindow = true},
      {.name = "a window-bound job inside the window",
       .respectWindow = true,
       .windowOpen = true,
       .works = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The refresh queue is cleared too: a case that must not work leaves its job pending, and the
    // next case could claim that one instead.
    for (std::string_view table :
         {"metadata_queue", "enrich_queue", "online_enrich_queue", "metadata_refresh_queue"}) {
      exec("DELETE FROM " + std::string(table));
    }
    scanActive_ = c.scanActive;
    windowOpen_ = c.windowOpen;
    wakes_.clear();
    // A film that lacks nothing, so a claimed job completes without a provider and only the claim
    // itself is tested.
    const std::string id = film(kText51);
    picture(id, "poster");
    // The other job's status, creation, due time and file or entity.
    const std::string key = c.otherQueue == "metadata_queue" ? files_[id] : id;
    const base::sqlite::Args other{c.otherStatus, stamp(), stampIn(c.otherDueIn), key};
    if (c.otherQueue == "metadata_queue") {
      exec(
          "INSERT INTO metadata_queue(id, file_id, mode_id, request_json, status, created_at, "
          "updated_at) VALUES ('m1', ?4, 'movies', '{}', ?1, ?2, ?3)",
          other);
    } else if (c.otherQueue == "enrich_queue") {
      exec(
          "INSERT INTO enrich_queue(id, entity_id, status, created_at, updated_at) "
          "VALUES ('q1', ?4, ?1, ?2, ?3)",
          other);
    } else if (c.otherQueue == "online_enrich_queue") {
      exec(
          "INSERT INTO online_enrich_queue(id, entity_id, payload_json, status, created_at, "
          "updated_at) VALUES ('o1', ?4, '{}', ?1, ?2, ?3)",
          other);
    }
    queue(id, false, c.respectWindow);
    const MetadataRefreshJobRun run = runOne();
    EXPECT_EQ(run.worked, c.works);
    EXPECT_FALSE(run.err) << run.err.message();
    EXPECT_EQ(job(id).substr(0, job(id).find('|')), c.works ? "completed" : "pending");
    // The wake follows a job that was run, so the loop goes on with the next one. When nothing was
    // claimed there is no wake, or the task would spin while the server is busy.
    EXPECT_EQ(wakes_,
              c.works ? std::vector<std::string>{"metadata_refresh"} : std::vector<std::string>{});
  }
  EXPECT_GE(published_, 1);
}

TEST_F(MetadataRefreshWorkerTest, AStopLeavesTheJobDueAtOnceWithWhatItLearnt) {
  base::CancelableContext own = base::WithCancel(base::Context::Background());
  // Gives a description but no picture, so the loop has to go on to the provider that stops the
  // context; the third one must then not be reached.
  exact("tmdb", "movies", {.result = described(60)});
  exact("imdbweb", "movies", {.during = [&own] { own.cancel(); }});
  exact("wikidata", "movies", {.result = pictured(60, "poster")});
  const std::string id = film("");
  queue(id);

  const MetadataRefreshJobRun run = runOne(own.ctx);
  EXPECT_TRUE(run.worked);
  EXPECT_TRUE(run.err.Is(base::kErrCanceled)) << run.err.message();
  EXPECT_EQ(calls(), (std::vector<std::string>{"tmdb", "imdbweb"}));
  const std::string due = stamp();
  // Cut before the last error, whose text is not pinned here. The job is due at once without the
  // 60 s wait, but unlike a job put off for an outage it keeps its attempt counted.
  EXPECT_EQ(job(id).substr(0, job(id).rfind('|')), "pending|1|" + due);
  EXPECT_EQ(mark(id), "<no row>");
  EXPECT_EQ(entityEvent(id), nullptr);
  EXPECT_EQ(ledger(id, "tmdb"), "ok|1") << "the outcome reached before the stop";
  EXPECT_EQ(ledger(id, "imdbweb"), "<no row>") << "a call the stop ended says nothing";

  // The next start finds it due at once.
  clearCalls();
  // Runs under the background context, as own.ctx has ended for good. The job can be claimed
  // without moving the clock, and wikidata can now supply the picture.
  const MetadataRefreshJobRun again = runOne();
  EXPECT_TRUE(again.worked);
  EXPECT_EQ(job(id).substr(0, job(id).find('|')), "completed");
}

TEST_F(MetadataRefreshWorkerTest, AFailingMarkIsNotedAndTheJobCompletes) {
  // ABORT undoes the refused statement and leaves the transaction open, so the end of the job can
  // still be written in the same unit.
  exec(
      "CREATE TRIGGER refuse_mark BEFORE INSERT ON entity_enrich "
      "BEGIN SELECT RAISE(ABORT, 'mark refused'); END");
  const std::string id = film(kText51);
  picture(id, "poster");
  queue(id);
  const MetadataRefreshJobRun run = runOne();
  EXPECT_TRUE(run.worked);
  EXPECT_FALSE(run.err) << run.err.message();
  EXPECT_EQ(job(id), "completed|1|" + stamp() + "|");
  const Event* e = entityEvent(id);
  ASSERT_NE(e, nullptr);
  // The refused mark is reported in a field of its own and is neither the job's error nor the
  // run's.
  EXPECT_NE(text(e->fields, "mark_error").find("mark refused"), std::string::npos)
      << text(e->fields, "mark_error");
}

TEST_F(MetadataRefreshWorkerTest, AFailingProviderWriteIsUndoneAloneAndTheJobCompletes) {
  // Refuses the ledger row of deezer alone, so its write fails inside the unit while the write of
  // musicbrainz and the end of the job go ahead.
  exec(
      "CREATE TRIGGER refuse_deezer BEFORE INSERT ON enrich_provider_state "
      "WHEN NEW.provider = 'deezer' BEGIN SELECT RAISE(ABORT, 'ledger refused'); END");
  exact("deezer", "music", {.result = pictured(60, "cover")});
  exact("musicbrainz", "music", {.result = pictured(60, "cover")});
  const std::string id = album(kText51);
  picture(id, "cover");
  // The album lacks nothing, so the full refresh is needed to have both providers asked and a
  // second write to fail.
  queue(id, /*refreshAll=*/true);

  const MetadataRefreshJobRun run = runOne();
  EXPECT_TRUE(run.worked);
  EXPECT_FALSE(run.err) << run.err.message();
  EXPECT_EQ(calls(), (std::vector<std::string>{"musicbrainz", "deezer"}));
  EXPECT_EQ(ledger(id, "musicbrainz"), "ok|1");
  EXPECT_EQ(ledger(id, "deezer"), "<no row>");
  EXPECT_EQ(mark(id), "ok|");
  EXPECT_EQ(job(id), "completed|1|" + stamp() + "|");
  const Event* e = entityEvent(id);
  ASSERT_NE(e, nullptr);
  // The call to deezer did succeed, but its record is turned from "found" into an error once its
  // write has been rolled back to the savepoint.
  EXPECT_EQ(visits(*e),
            (std::vector<std::string>{"musicbrainz:found", "deezer:error:projection_write"}));
  // Index 1 because the records stand in the order of asking, musicbrainz first.
  const base::JsonObject& deezer = e->fields.at("providers").get_array()[1].get_object();
  EXPECT_NE(text(deezer, "error").find("ledger refused"), std::string::npos)
      << text(deezer, "error");
}

TEST_F(MetadataRefreshWorkerTest, AFailedClaimIsAnUrgentQueueEvent) {
  const std::string id = film(kText51);
  queue(id);
  // The claim fails without this index, which gives an error while the queue's table and its
  // waiting job stay intact.
  exec("DROP INDEX idx_metadata_refresh_queue_claim");
  const MetadataRefreshJobRun run = runOne();
  // No job was claimed, so worked stays false and the error comes back in err; the event carries
  // the same text.
  EXPECT_FALSE(run.worked);
  EXPECT_TRUE(run.err);
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.back().kind, "metadata_refresh_queue");
  EXPECT_TRUE(events_.back().urgent);
  EXPECT_EQ(text(events_.back().fields, "event"), "claim_failed");
  EXPECT_EQ(text(events_.back().fields, "error"), run.err.message());
}

}  // namespace refresh_worker_test
}  // namespace
}  // namespace orvane::server
