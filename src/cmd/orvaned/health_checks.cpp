// The server's health checks: one function per check, registered in a
// fixed table.
#include "cmd/orvaned/health_checks.h"

#include <dlfcn.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/sqlite/sqlite.h"
#include "base/text.h"
#include "cmd/orvaned/boot.h"
#include "cmd/orvaned/run.h"
#include "graph/browse/browse_index.h"
#include "graph/store.h"
#include "httpclient/httpclient.h"
#include "selfupdate/health.h"
#include "server/http/web_files.h"

namespace orvane::orvaned {

namespace {

namespace sql = base::sqlite;
using health::Outcome;
using Metrics = std::map<std::string, double>;

// Bounds both the server probe and the database read. The two warning limits below lie under it,
// so a slow answer can still be reported as a warning before the timeout turns it into an error.
constexpr auto kHealthProbeTimeout = std::chrono::milliseconds(750);
constexpr int64_t kHealthProbeMaxBytes = 65536;
constexpr int64_t kHealthProbeWarnMs = 500;
constexpr int64_t kHealthReadWarnMs = 250;
constexpr int64_t kHealthAssumedKbps = 320;
// Six hours, 21600 seconds: a library still marked running for longer than this counts as stale.
constexpr int64_t kHealthStaleScanSec = 6 * 3600;

// Shared by the checks that need the store, so a null store gives the same error from each of
// them.
const base::Error kErrHealthNoCatalogue = base::Error::New("health: catalogue unavailable");

// Uses the steady clock, so a change of the wall clock cannot distort a latency. The cast drops
// fractions: 500.9 ms becomes 500 and does not exceed a limit of 500.
int64_t healthElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

// Timestamps are compared with the clock from the sources, so whoever supplies s.now decides what
// counts as old.
base::Time healthNow(const HealthCheckSources& s) { return health::ClockNow(s.now); }

// --- 1 build.attestation ---
base::Result<Outcome> checkAttestation(const HealthCheckSources& s) {
  const bool release = s.identity.channel == health::kChannelRelease;
  Metrics m{{"release_build", boolMetric(release)}, {"valid", boolMetric(s.attestationValid)}};
  // The suite count appears only with a valid attestation; readers of the metrics must allow for
  // its absence.
  if (s.attestationValid) {
    m["verified_suites"] = static_cast<double>(s.verifiedSuites);
    return healthOutcome(health::kStatusPass, std::move(m));
  }
  // Without a valid attestation only a release build fails. Any other channel is skipped, so a
  // development build does not show up as broken.
  return healthOutcome(release ? health::kStatusFail : health::kStatusSkip, std::move(m));
}

// --- 2 orvane.server ---
struct HealthProbeAnswer {
  // The defaults stand for fields that are absent or null. An answer of {} therefore decodes
  // without error, but its ok is false and checkServer fails it.
  bool ok = false;
  std::string version;
  int64_t modes = 0;
};

base::Result<HealthProbeAnswer> decodeHealthProbe(std::string_view body) {
  auto parsed = base::ParseJson(body);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return base::JsonNotAnObject("health answer");
  const base::JsonObject& obj = parsed->get_object();
  HealthProbeAnswer a;
  // Null is treated like a missing field, while a value of the wrong type is an error. The version
  // and modes fields below follow the same rule.
  if (const auto* ok = obj.if_contains("ok"); ok && !ok->is_null()) {
    if (!ok->is_bool()) return base::Error::New("health answer: ok is not a boolean");
    a.ok = ok->get_bool();
  }
  if (const auto* v = obj.if_contains("version"); v && !v->is_null()) {
    if (!v->is_string()) return base::Error::New("health answer: version is not text");
    a.version = std::string(v->get_string());
  }
  if (const auto* modes = obj.if_contains("modes"); modes && !modes->is_null()) {
    if (!modes->is_array()) return base::Error::New("health answer: modes is not a list");
    // Only the number of modes is kept, yet each entry must be text, so a malformed list is
    // refused rather than counted.
    for (const auto& m : modes->get_array()) {
      if (!m.is_string()) return base::Error::New("health answer: modes is not a list of text");
    }
    a.modes = static_cast<int64_t>(modes->get_array().size());
  }
  return a;
}

base::Result<Outcome> checkServer(const base::Context& ctx, const HealthCheckSources& s,
                                  httpclient::Client& client) {
  // The probe goes over HTTP to the server's own listener, so it exercises the whole request path
  // and not just the state in memory.
  auto url = healthListenerURL(s.listenAddr);
  if (!url) return url.error();
  base::CancelableContext probe = base::WithTimeout(ctx, kHealthProbeTimeout);
  const auto start = std::chrono::steady_clock::now();
  httpclient::Request req;
  req.url = *url;
  auto res = client.Fetch(probe.ctx, req, kHealthProbeMaxBytes);
  // Cancelled before the result is examined, so the timeout is released on the error returns below
  // as well.
  probe.cancel();
  if (!res) return res.error();
  if (res->head.status != 200) return base::Error::New("unhealthy response");
  auto answer = decodeHealthProbe(res->body);
  if (!answer) return answer.error();
  const int64_t latency = healthElapsedMs(start);
  // An answer with another version means that the process on this port is not the build running
  // this check.
  const bool versionMatch = answer->version == s.identity.version;
  Metrics m{{"latency_ms", static_cast<double>(latency)},
            {"version_match", boolMetric(versionMatch)},
            {"mode_count", static_cast<double>(answer->modes)}};
  std::string_view status = health::kStatusPass;
  // Failure outranks slowness. With ok set and a matching version, 500 ms passes and 600 ms warns;
  // with a wrong version the check fails however quick the answer was.
  if (!answer->ok || !versionMatch) {
    status = health::kStatusFail;
  } else if (latency > kHealthProbeWarnMs) {
    status = health::kStatusWarning;
  }
  return healthOutcome(status, std::move(m));
}

// --- 3 orvane.db.read ---
base::Result<Outcome> checkDatabaseRead(const base::Context& ctx, const HealthCheckSources& s) {
  if (s.store == nullptr) return kErrHealthNoCatalogue;
  sql::Pool& pool = s.store->ReadDB();
  base::CancelableContext read = base::WithTimeout(ctx, kHealthProbeTimeout);
  const auto start = std::chrono::steady_clock::now();
  // SELECT 1 touches no table, so the time measured is that of reaching the database and running a
  // statement, not of reading data.
  base::Error err =
      pool.QueryRow(read.ctx, "SELECT 1", {}, [](const sql::Row&) { return base::Error(); });
  read.cancel();
  if (err) return err;
  const int64_t latency = healthElapsedMs(start);
  // The pool keeps no figures of its waits or of the connections in use:
  // they are reported as 0.
  Metrics m{{"read_latency_ms", static_cast<double>(latency)},
            {"open_connections", static_cast<double>(pool.openCount())},
            {"in_use_connections", 0},
            {"wait_count", boundedMetric(0)},
            {"wait_duration_ms", boundedMetric(0)}};
  return healthOutcome(latency > kHealthReadWarnMs ? health::kStatusWarning : health::kStatusPass,
                       std::move(m));
}

// --- 4 orvane.db.integrity ---
base::Result<Outcome> checkDatabaseIntegrity(const base::Context& ctx,
                                             const HealthCheckSources& s) {
  // The expensive check runs only when the context asks for deep checks. This test comes before
  // the store is looked at, so a shallow run reports a skip even without a catalogue.
  if (!server::DeepChecks(ctx)) return healthOutcome(health::kStatusSkip, {{"checked", 0}});
  const server::RuntimeHealth rt = s.runtime ? s.runtime() : server::RuntimeHealth{};
  // A full read of the database would compete with a running scan, so the check steps aside; the
  // busy metric tells this skip from the shallow one above.
  if (rt.activeScans > 0) {
    return healthOutcome(
        health::kStatusSkip,
        {{"checked", 0}, {"busy", 1}, {"active_scans", static_cast<double>(rt.activeScans)}});
  }
  if (s.store == nullptr) return kErrHealthNoCatalogue;
  sql::Pool& pool = s.store->ReadDB();
  base::CancelableContext deep = databaseIntegrityContext(ctx);
  std::string quick;
  // The argument 1 makes SQLite stop at the first problem. A sound database answers with the
  // single row "ok"; anything else is a description of the damage.
  base::Error err = pool.QueryRow(deep.ctx, "PRAGMA quick_check(1)", {}, [&](const sql::Row& row) {
    quick = row.Text(0);
    return base::Error();
  });
  if (!err) {
    int64_t violations = 0;
    // Needed besides quick_check, which does not look for foreign key violations. SQLite returns
    // one row per violating row, so counting the rows gives the number of violations.
    err = pool.Query(deep.ctx, "PRAGMA foreign_key_check", {}, [&](const sql::Row&) {
      ++violations;
      return base::Error();
    });
    if (!err) {
      deep.cancel();
      // Damage found is an outcome with status fail and its figures. An error is returned only
      // when one of the two statements could not be run.
      const bool ok = quick == "ok";
      return healthOutcome(ok && violations == 0 ? health::kStatusPass : health::kStatusFail,
                           {{"checked", 1},
                            {"quick_check_ok", boolMetric(ok)},
                            {"foreign_key_violations", static_cast<double>(violations)}});
    }
  }
  deep.cancel();
  return err;
}

// --- 5 orvane.scan ---
base::Result<Outcome> checkScan(const base::Context& ctx, const HealthCheckSources& s) {
  if (s.store == nullptr) return kErrHealthNoCatalogue;
  const server::RuntimeHealth rt = s.runtime ? s.runtime() : server::RuntimeHealth{};
  const base::Time now = healthNow(s);
  int64_t running = 0, partial = 0, errors = 0, stale = 0, maxRetry = 0;
  // The rows give the stored state of each library, while rt holds the server's live counts; the
  // metrics report both side by side.
  base::Error err = s.store->ReadDB().Query(
      ctx, "SELECT status, started_at, retry_count FROM library_scan_state", {},
      [&](const sql::Row& row) {
        const std::string_view status = row.TextView(0);
        if (status == "partial") ++partial;
        if (status == "error") ++errors;
        if (status == "running") {
          ++running;
          // A start time that does not parse leaves the library counted as running but not as
          // stale. The comparison is strict: exactly 21600 seconds is not yet stale, 21601 is.
          if (auto started = base::ParseRFC3339(row.TextView(1));
              started && now.Unix() - started->Unix() > kHealthStaleScanSec) {
            ++stale;
          }
        }
        // Taken over all rows whatever their status, so it may come from a library that has since
        // recovered.
        maxRetry = std::max(maxRetry, row.Int(2));
        return base::Error();
      });
  if (err) return err;
  Metrics m{{"active_scans", static_cast<double>(rt.activeScans)},
            {"running_libraries", static_cast<double>(running)},
            {"partial_libraries", static_cast<double>(partial)},
            {"error_libraries", static_cast<double>(errors)},
            {"stale_running_libraries", static_cast<double>(stale)},
            {"max_retry_count", static_cast<double>(maxRetry)},
            {"terminal_errors", static_cast<double>(rt.failedScans)},
            {"terminal_canceled", static_cast<double>(rt.canceledScans)}};
  // Only the states stored per library cause a warning. Retry counts and the failed and cancelled
  // totals from the runtime are reported without affecting the status.
  const bool warn = partial > 0 || errors > 0 || stale > 0;
  return healthOutcome(warn ? health::kStatusWarning : health::kStatusPass, std::move(m));
}

// --- 6 orvane.queues ---
base::Result<Outcome> checkQueues(const base::Context& ctx, const HealthCheckSources& s) {
  graph::ImportQueueStats stats;
  // With no queue source the default-constructed stats are reported; a source that fails makes the
  // whole check an error.
  if (s.importQueues) {
    auto read = s.importQueues(ctx);
    if (!read) return read.error();
    stats = std::move(*read);
  }
  struct Reported {
    std::string_view name;
    // A reference into stats, which is why stats has to be filled before the table is built and
    // must not be replaced while the loop runs.
    const core::QueueProgress& queue;
    bool failuresCount;  // whether its failed jobs make the check warn
  };
  // Each name is the prefix of five metrics, as in "metadata_pending", so renaming an entry
  // renames its metrics.
  const Reported queues[] = {{"metadata", stats.metadata, true},
                             {"analysis", stats.analysis, true},
                             {"enrich", stats.enrich, true},
                             {"online", stats.online, true},
                             {"metadata_refresh", stats.metadataRefresh, false}};
  Metrics m;
  int64_t trouble = 0;
  for (const Reported& q : queues) {
    const std::string name(q.name);
    m[name + "_pending"] = static_cast<double>(q.queue.pending);
    m[name + "_running"] = static_cast<double>(q.queue.running);
    m[name + "_failed"] = static_cast<double>(q.queue.failed);
    m[name + "_stalled"] = static_cast<double>(q.queue.stalled);
    m[name + "_max_running_age_s"] = static_cast<double>(q.queue.runningMaxAgeSec);
    // Stalled jobs count for every queue, failed ones only where the flag is set. One failed
    // metadata_refresh job leaves trouble at 0 and passes; one stalled there makes it 1 and warns.
    trouble += q.queue.stalled;
    if (q.failuresCount) trouble += q.queue.failed;
  }
  return healthOutcome(trouble >= 1 ? health::kStatusWarning : health::kStatusPass, std::move(m));
}

// --- 7 orvane.playback ---
base::Result<Outcome> checkPlayback(const HealthCheckSources& s) {
  const server::RuntimeHealth rt = s.runtime ? s.runtime() : server::RuntimeHealth{};
  server::stats::Health clients;
  // The source is told whether any session is active and is given the assumed bitrate. Without a
  // source, the default-constructed client figures are used.
  if (s.streaming) clients = s.streaming(rt.playbackSessions > 0, kHealthAssumedKbps);
  Metrics m{{"active_sessions", static_cast<double>(rt.playbackSessions)},
            {"direct_sessions", static_cast<double>(rt.directSessions)},
            {"remux_sessions", static_cast<double>(rt.remuxSessions)},
            {"transcode_sessions", static_cast<double>(rt.transcodeSessions)},
            {"active_clients", static_cast<double>(clients.clients)},
            {"struggling_clients", static_cast<double>(clients.struggling)}};
  return healthOutcome(clients.struggling > 0 ? health::kStatusWarning : health::kStatusPass,
                       std::move(m));
}

// --- 8 orvane.catalog ---
// Over the distinct entities of the browse index: those of the types that
// show artwork, those of them without a materialised picture of a kind the
// pages show, the groups of indexed entities sharing a type and a name
// (lower-cased ASCII, spaces trimmed), and the files the scanner could not
// find or read. The entities are read from the index that holds their id,
// type and name, never from the table's wide rows, and matched against the
// browse index's ids here: at catalogue scale a lookup per entity in
// SQLite, or a sort of the names there, took seconds.
constexpr std::string_view kHealthCatalogIndexedSQL = "SELECT id FROM hydrate_index";
constexpr std::string_view kHealthCatalogEntitiesSQL =
    "SELECT id, type, canonical_name FROM entities";
// An entity can have several pictures, so DISTINCT returns its id once however many of them match.
constexpr std::string_view kHealthCatalogArtworkSQL =
    "SELECT DISTINCT entity_id FROM artwork "
    "WHERE kind IN ('poster', 'cover', 'photo', 'thumbnail') AND materialized <> 0";
constexpr std::string_view kHealthCatalogFilesSQL =
    "SELECT COUNT(*) FROM files WHERE scan_status IN ('missing', 'error')";
// Only these types are held to having artwork. Entities of other types still take part in the
// search for duplicates.
constexpr std::string_view kHealthArtworkTypes[] = {
    "music.artist", "music.album",   "movies.movie", "tv.show",         "tv.season",
    "games.game",   "comics.series", "comics.issue", "audiobooks.book", "podcasts.podcast"};

// The grouping key of an entity: its type, a NUL, and its name as SQLite's
// lower(trim(name)) gives it (spaces trimmed, ASCII letters lower-cased).
std::string healthIdentityKey(std::string_view type, std::string_view name) {
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  // The NUL keeps the two parts from running together: type "a" with name "bc" and type "ab" with
  // name "c" would otherwise both give "abc".
  std::string key;
  key.reserve(type.size() + 1 + name.size());
  key.append(type);
  key.push_back('\0');
  // Bytes outside A to Z are copied unchanged, so UTF-8 text stays intact, but names differing
  // only in the case of an accented letter get different keys.
  for (char c : name) key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return key;
}

// checkCatalog unpacks this struct by position, so reordering the fields without changing it there
// would silently swap the reported figures.
struct HealthCatalogCounts {
  int64_t eligible = 0, missing = 0, duplicates = 0, unavailable = 0;
};

base::Result<HealthCatalogCounts> healthCatalogCounts(const base::Context& ctx, sql::Pool& pool,
                                                      int64_t indexedRows) {
  std::unordered_set<std::string> indexed;
  // The clamp matters because a negative count cast to size_t would become an enormous
  // reservation. The count is only a hint; the set grows if more rows arrive.
  indexed.reserve(static_cast<std::size_t>(std::max<int64_t>(indexedRows, 0)));
  base::Error err = pool.Query(ctx, kHealthCatalogIndexedSQL, {}, [&](const sql::Row& row) {
    indexed.insert(row.Text(0));
    return base::Error();
  });
  if (err) return err;
  std::unordered_set<std::string> pictured;
  err = pool.Query(ctx, kHealthCatalogArtworkSQL, {}, [&](const sql::Row& row) {
    pictured.insert(row.Text(0));
    return base::Error();
  });
  if (err) return err;
  HealthCatalogCounts counts;
  std::vector<std::string> keys;
  keys.reserve(indexed.size());
  err = pool.Query(ctx, kHealthCatalogEntitiesSQL, {}, [&](const sql::Row& row) {
    std::string id = row.Text(0);
    // Entities outside the browse index are ignored altogether: they count neither as eligible nor
    // as duplicates.
    if (!indexed.contains(id)) return base::Error();
    const std::string_view type = row.TextView(1);
    if (std::find(std::begin(kHealthArtworkTypes), std::end(kHealthArtworkTypes), type) !=
        std::end(kHealthArtworkTypes)) {
      ++counts.eligible;
      if (!pictured.contains(id)) ++counts.missing;
    }
    keys.push_back(healthIdentityKey(type, row.TextView(2)));
    return base::Error();
  });
  if (err) return err;
  // The ids are dropped before the sort, since only the keys are used from here on.
  indexed = {};
  pictured = {};
  // Sorting puts equal keys next to each other, so one pass over the runs finds the duplicates
  // without a second table.
  std::sort(keys.begin(), keys.end());
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t j = i + 1;
    while (j < keys.size() && keys[j] == keys[i]) ++j;
    // Counts groups, not their members: the sorted keys a, a, a, b, c, c give 2, one for the run
    // of a and one for the run of c.
    if (j - i > 1) ++counts.duplicates;
    i = j;
  }
  err = pool.QueryRow(ctx, kHealthCatalogFilesSQL, {}, [&](const sql::Row& row) {
    counts.unavailable = row.Int(0);
    return base::Error();
  });
  if (err) return err;
  return counts;
}

base::Result<Outcome> checkCatalog(const base::Context& ctx, const HealthCheckSources& s) {
  if (s.store == nullptr) return kErrHealthNoCatalogue;
  auto status = s.store->browse().HydrateIndexStatus(ctx);
  if (!status) return status.error();
  const graph::HydrateIndexCounts counts = *status;
  Metrics m{{"indexed_entities", static_cast<double>(counts.rows)},
            {"catalog_entities", static_cast<double>(counts.total)},
            {"index_ready", boolMetric(counts.ready)}};
  // Until the index is ready, counts made over it would be incomplete, so the check warns with the
  // three index figures alone and skips the costly queries.
  if (!counts.ready) return healthOutcome(health::kStatusWarning, std::move(m));
  auto counted = healthCatalogCounts(ctx, s.store->ReadDB(), counts.rows);
  if (!counted) return counted.error();
  const auto [eligible, missing, duplicates, unavailable] = *counted;
  m["artwork_eligible"] = static_cast<double>(eligible);
  m["missing_artwork"] = static_cast<double>(missing);
  m["duplicate_identities"] = static_cast<double>(duplicates);
  m["unavailable_files"] = static_cast<double>(unavailable);
  // With nothing eligible there is no percentage to give, and the guard avoids dividing by zero.
  // With 200 eligible and 50 missing, the coverage is 100 * 150 / 200 = 75.
  if (eligible > 0) {
    m["artwork_coverage_pct"] =
        100.0 * static_cast<double>(eligible - missing) / static_cast<double>(eligible);
  }
  // Once the index is ready the status is a pass whatever the counts: missing artwork, duplicates
  // and unavailable files are reported as figures only.
  return healthOutcome(health::kStatusPass, std::move(m));
}

// --- 9 orvane.media_tools ---
base::Result<Outcome> checkMediaTools(const HealthCheckSources& s) {
  const bool ffmpeg = executableAvailable(s.ffmpeg);
  const bool ffprobe = executableAvailable(s.ffprobe);
  const bool fpcalc = executableAvailable(s.fpcalc);
  // Only ffmpeg and ffprobe decide the status. A missing fpcalc shows in its metric and does not
  // cause a warning.
  return healthOutcome(ffmpeg && ffprobe ? health::kStatusPass : health::kStatusWarning,
                       {{"ffmpeg_available", boolMetric(ffmpeg)},
                        {"ffprobe_available", boolMetric(ffprobe)},
                        {"fpcalc_available", boolMetric(fpcalc)}});
}

// --- 10 orvane.modes ---
constexpr std::string_view kHealthBuiltInModes[] = {"music",  "movies",     "tv",      "games",
                                                    "comics", "audiobooks", "podcasts"};

base::Result<Outcome> checkModes(const HealthCheckSources& s) {
  const std::vector<std::string> ids = s.modes ? s.modes() : std::vector<std::string>{};
  int64_t missing = 0;
  // Looks for each built-in mode among the installed ids. Additional modes raise installed_modes
  // and do no harm; without a modes source all seven are missing and the check fails.
  for (std::string_view mode : kHealthBuiltInModes) {
    if (std::find(ids.begin(), ids.end(), mode) == ids.end()) ++missing;
  }
  return healthOutcome(missing > 0 ? health::kStatusFail : health::kStatusPass,
                       {{"installed_modes", static_cast<double>(ids.size())},
                        {"expected_modes", static_cast<double>(std::size(kHealthBuiltInModes))},
                        {"missing_modes", static_cast<double>(missing)}});
}

// --- 11 orvane.web ---
base::Result<Outcome> checkWeb(const HealthCheckSources& s) {
  if (!s.web) return base::Error::New("web assets unavailable");
  const server::http::WebFile* entry = s.web->Find("index.html");
  if (entry == nullptr || entry->bytes.empty()) return base::Error::New("web entry unavailable");
  // The page is lower-cased once so that the doctype matches in either case. The texts searched
  // for must therefore be lower-case themselves, or they could never match.
  const std::string page = base::AsciiLower(entry->bytes);
  const bool valid = page.find("<!doctype html") != std::string::npos &&
                     page.find("id=\"app\"") != std::string::npos &&
                     page.find("/app.js") != std::string::npos &&
                     page.find("/styles.css") != std::string::npos;
  // The 2 is the number of names in the asset loop below and has to change together with it.
  Metrics m{{"entry_bytes", boundedMetric(static_cast<double>(entry->bytes.size()))},
            {"entry_valid", boolMetric(valid)},
            {"critical_assets", 2}};
  if (!valid) return healthOutcome(health::kStatusFail, std::move(m));
  double total = 0;
  for (std::string_view name : {"app.js", "styles.css"}) {
    // Find answers files only, never folders.
    const server::http::WebFile* f = s.web->Find(name);
    if (f == nullptr || f->bytes.empty()) {
      // This metric is a flag for the whole set, not a count. The first absent or empty asset ends
      // the check, so no total size is reported then.
      m["critical_assets_available"] = 0;
      return healthOutcome(health::kStatusFail, std::move(m));
    }
    total += static_cast<double>(f->bytes.size());
  }
  m["critical_assets_available"] = 1;
  m["critical_asset_bytes"] = boundedMetric(total);
  return healthOutcome(health::kStatusPass, std::move(m));
}

// --- 12 orvane.update ---
constexpr int64_t kHealthUpdateFreshSec = 30 * 3600;
// 15 minutes, 900 seconds, after which an attempt still in progress counts as slow.
constexpr int64_t kHealthUpdateSlowAttemptSec = 15 * 60;

base::Result<Outcome> checkUpdate(const HealthCheckSources& s) {
  if (s.selfUpdate == nullptr) {
    return healthOutcome(health::kStatusFail, {{"state_available", 0}});
  }
  const selfupdate::SelfUpdateHealthSnapshot st = s.selfUpdate->Snapshot();
  const base::Time now = healthNow(s);
  // A zero time means that the event has never happened, here and for lastAttempt.
  const bool succeeded = !st.lastSuccess.IsZero();
  Metrics m{{"enabled", boolMetric(st.enabled)},
            {"consecutive_failures", static_cast<double>(st.consecutiveFailures)},
            {"in_progress", boolMetric(st.inProgress)},
            {"completed_successful_check", boolMetric(succeeded)},
            {"staged_payload_verified", boolMetric(st.stagedPayloadVerified)},
            {"pending_restart", boolMetric(st.pendingRestart)}};
  const auto ageOf = [&](const base::Time& t) { return now.Unix() - t.Unix(); };
  // The ages are left out when there is no time to measure from, as the age of a zero time would
  // be a huge and meaningless number.
  if (!st.lastAttempt.IsZero()) {
    m["last_attempt_age_s"] = boundedMetric(static_cast<double>(ageOf(st.lastAttempt)));
  }
  // A success stamped later than the current clock gives a negative age, which boundedMetric
  // reports as 0.
  if (succeeded)
    m["last_success_age_s"] = boundedMetric(static_cast<double>(ageOf(st.lastSuccess)));

  std::string_view status;
  // The order of the cases matters. Disabled updates are skipped even if earlier failures are
  // recorded, and recent failures warn even when the last success is still fresh.
  if (!st.enabled) {
    status = health::kStatusSkip;
  } else if (st.consecutiveFailures > 0) {
    status = health::kStatusWarning;
  } else if (!succeeded) {
    // Without a success so far, a first attempt that is pending or under way is no cause for alarm
    // and is skipped. An attempt that has ended without success warns.
    status =
        st.inProgress || st.lastAttempt.IsZero() ? health::kStatusSkip : health::kStatusWarning;
  } else if (ageOf(st.lastSuccess) <= kHealthUpdateFreshSec) {
    // A fresh success does not hide a hanging attempt: with a success 2 hours ago and an attempt
    // running for 20 minutes, 1200 seconds exceeds 900 and the check warns.
    const bool slow = st.inProgress && !st.lastAttempt.IsZero() &&
                      ageOf(st.lastAttempt) > kHealthUpdateSlowAttemptSec;
    status = slow ? health::kStatusWarning : health::kStatusPass;
  } else {
    status = health::kStatusWarning;
  }
  return healthOutcome(status, std::move(m));
}

// --- 13 orvane.runtime ---
base::Result<Outcome> checkRuntime() {
  // Purely informative: the figures are reported and no value of them changes the status.
  const ProcessRuntimeFigures f = processRuntimeFigures();
  // The server has no garbage collector: its collection count stays 0.
  return healthOutcome(health::kStatusPass,
                       {{"threads", static_cast<double>(f.threads)},
                        {"heap_alloc_bytes", boundedMetric(static_cast<double>(f.heapBytes))},
                        {"gc_cycles", boundedMetric(0)}});
}

// Whether host is the unspecified address: 4 for 0.0.0.0 (also in its
// IPv4-mapped form), 6 for ::, 0 for anything else.
int healthUnspecifiedFamily(std::string_view host) {
  auto ip = httpclient::ParseIPAddress(host);
  if (!ip) return 0;
  // Tests the bytes from from up to but not including to, within the 16-byte form of the address.
  const auto zero = [&](int from, int to) {
    return std::all_of(ip->begin() + from, ip->begin() + to, [](uint8_t b) { return b == 0; });
  };
  if (zero(0, 16)) return 6;
  // The IPv4-mapped form has ten zero bytes, then ff ff, then the four address bytes, which must
  // be zero for 0.0.0.0.
  if (zero(0, 10) && (*ip)[10] == 0xff && (*ip)[11] == 0xff && zero(12, 16)) return 4;
  return 0;
}

}  // namespace

health::Outcome healthOutcome(std::string_view status, std::map<std::string, double> metrics) {
  return health::Outcome{std::string(status), std::move(metrics)};
}

double boolMetric(bool flag) { return flag ? 1 : 0; }

double boundedMetric(double x) {
  // Written as a negated comparison because every comparison with NaN is false; testing x <= 0
  // would let NaN through.
  if (!(x > 0)) return 0;  // negative and NaN
  return std::min(x, static_cast<double>(health::kMaxNumeric));
}

bool executableAvailable(std::string_view path) {
  // The path is copied into a string after trimming, so a configured value of only spaces counts
  // as no tool at all.
  const std::string trimmed(base::TrimSpace(path));
  if (trimmed.empty()) return false;
  std::optional<std::string> found = lookPath(trimmed);
  if (!found) return false;
  struct stat st {};
  // stat follows symbolic links, so a link to a program is accepted, while a directory or a
  // dangling link is not.
  return ::stat(found->c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

base::Result<std::string> healthListenerURL(std::string_view listenAddr) {
  auto hp = splitHostPort(listenAddr);
  if (!hp || hp->second.empty()) return base::Error::New("invalid listener");
  std::string host = hp->first;
  if (host.empty()) {
    // An unspecified address means listening on all interfaces and is not one to connect to, so
    // the loopback address of the same family takes its place.
    host = "127.0.0.1";
  } else if (int family = healthUnspecifiedFamily(host); family != 0) {
    host = family == 4 ? "127.0.0.1" : "::1";
  }
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + hp->second + "/api/health";
}

base::CancelableContext databaseIntegrityContext(const base::Context& ctx) {
  // A deadline set by the caller is respected as it is. The cancel function then does nothing, so
  // callers can call it in either case; without a deadline, five minutes is the limit.
  if (ctx.Deadline()) return base::CancelableContext{ctx, [] {}};
  return base::WithTimeout(ctx, std::chrono::minutes(5));
}

ProcessRuntimeFigures processRuntimeFigures() {
  ProcessRuntimeFigures f;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      // Skips the eight characters of "Threads:"; strtoll passes over the white space before the
      // number itself.
      f.threads = std::strtoll(line.c_str() + 8, nullptr, 10);
      break;
    }
  }
  // The program's own allocator (tcmalloc) keeps its figures apart from
  // glibc's, which then reports next to nothing: asked first when present.
  using NumericProperty = int (*)(const char*, std::size_t*);
  // Looked up at run time, so the program neither needs tcmalloc to link nor fails without it:
  // dlsym then gives null and glibc is asked instead.
  if (auto property = reinterpret_cast<NumericProperty>(
          ::dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty"))) {
    std::size_t bytes = 0;
    // A non-zero result means that the property is known. Otherwise control falls through to
    // glibc's figures.
    if (property("generic.current_allocated_bytes", &bytes) != 0) {
      f.heapBytes = static_cast<int64_t>(bytes);
      return f;
    }
  }
  const struct mallinfo2 mi = ::mallinfo2();
  // glibc counts large blocks obtained through mmap separately from those in its arenas, so both
  // must be added to get the bytes in use.
  f.heapBytes = static_cast<int64_t>(mi.uordblks + mi.hblkhd);
  return f;
}

std::vector<health::Check> orvaneHealthChecks(const HealthCheckSources& sources) {
  // The checks share this one copy and keep it alive, so they can run after the caller's struct is
  // gone. What its pointers lead to is not copied.
  auto s = std::make_shared<const HealthCheckSources>(sources);
  // The server's own health answer is asked directly, never through a
  // proxy the environment names.
  httpclient::Options probeOpts;
  probeOpts.no_proxy = true;
  // One client is shared by all runs of the server check instead of being built for each probe.
  auto probe = std::make_shared<httpclient::Client>(probeOpts);
  using health::kCategoryReliability, health::kCategorySmoke, health::kCategoryUnit;
  const auto check = [](std::string_view id, std::string_view category, health::CheckFunc run) {
    return health::Check{std::string(id), std::string(category), std::move(run)};
  };
  // Checks whose function takes no context ignore the one they are given; they only look at local
  // state and run no queries or requests that need cancelling.
  return {
      check("build.attestation", kCategoryUnit,
            [s](const base::Context&) { return checkAttestation(*s); }),
      check("orvane.server", kCategorySmoke,
            [s, probe](const base::Context& ctx) { return checkServer(ctx, *s, *probe); }),
      check("orvane.db.read", kCategorySmoke,
            [s](const base::Context& ctx) { return checkDatabaseRead(ctx, *s); }),
      check("orvane.db.integrity", kCategoryReliability,
            [s](const base::Context& ctx) { return checkDatabaseIntegrity(ctx, *s); }),
      check("orvane.scan", kCategoryReliability,
            [s](const base::Context& ctx) { return checkScan(ctx, *s); }),
      check("orvane.queues", kCategoryReliability,
            [s](const base::Context& ctx) { return checkQueues(ctx, *s); }),
      check("orvane.playback", kCategoryReliability,
            [s](const base::Context&) { return checkPlayback(*s); }),
      check("orvane.catalog", kCategoryReliability,
            [s](const base::Context& ctx) { return checkCatalog(ctx, *s); }),
      check("orvane.media_tools", kCategorySmoke,
            [s](const base::Context&) { return checkMediaTools(*s); }),
      check("orvane.modes", kCategorySmoke, [s](const base::Context&) { return checkModes(*s); }),
      check("orvane.web", kCategorySmoke, [s](const base::Context&) { return checkWeb(*s); }),
      check("orvane.update", kCategoryReliability,
            [s](const base::Context&) { return checkUpdate(*s); }),
      check("orvane.runtime", kCategoryReliability,
            [](const base::Context&) { return checkRuntime(); }),
  };
}

}  // namespace orvane::orvaned
