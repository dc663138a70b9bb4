// The snapshot endpoints and the owner's snapshot cache. The owner view
// answers, in order: a running build's short answers, 304 or unchanged
// for a client that holds the current version, the partial snapshot while
// the index fills, the cached payload, a background build above the
// threshold, and otherwise a payload encoded and cached by the request.
#include "server/routes/routes_hydrate.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/gzip.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "graph/browse/browse_index.h"
#include "graph/browse/snapshot.h"
#include "graph/store.h"
#include "server/http/middleware.h"
#include "server/http/reply.h"

namespace orvane::server::routes {

using access::AccessPolicy;
using http::Headers;
using http::Request;
using http::ResponseWriter;

namespace {

constexpr std::string_view kReadyTrue = "\"ready\":true";
constexpr std::string_view kReadyFalse = "\"ready\":false";

bool acceptsGzip(const Request& r) {
  return base::AsciiLower(r.headers.Get("Accept-Encoding")).find("gzip") != std::string::npos;
}

std::string quotedETag(std::string_view tag) {
  std::string out = "\"";
  for (char c : tag) {
    if (c != '"') out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The headers of every 200 answer of /api/hydrate.
void setSnapshotHeaders(ResponseWriter& w, std::string_view tag) {
  Headers& h = w.header();
  h.Set("Content-Type", "application/json");
  h.Set("ETag", quotedETag(tag));
  h.Set("Cache-Control", "private, max-age=0");
}

void setGzipHeaders(ResponseWriter& w) {
  w.header().Set("Content-Encoding", "gzip");
  addVary(w.header(), "Accept-Encoding");
}

void writeNotModified(ResponseWriter& w, std::string_view tag) {
  w.header().Set("ETag", quotedETag(tag));
  w.WriteHeader(304);
}

// A snapshot answer written as it is produced: the headers go out with
// the first piece, under the tag known by then; the body is the JSON, a
// newline, through gzip when the client takes it. No Content-Length.
class SnapshotStream {
 public:
  SnapshotStream(ResponseWriter& w, bool gzip) : w_(w), gzip_(gzip) {}

  std::string tag;

  base::Error write(std::string_view piece) {
    if (!started_) {
      started_ = true;
      setSnapshotHeaders(w_, tag);
      if (gzip_) {
        setGzipHeaders(w_);
        zip_.emplace([this](std::string_view bytes) { return send(bytes); });
      }
      w_.WriteHeader(200);
    }
    return zip_ ? zip_->Write(piece) : send(piece);
  }
  base::Error finish() {
    if (base::Error err = write("\n")) return err;
    return zip_ ? zip_->Close() : base::Error();
  }
  bool started() const { return started_; }
  // True when a write to the client failed (the client went away).
  bool clientFailed() const { return clientFailed_; }

 private:
  base::Error send(std::string_view bytes) {
    base::Error err = w_.Write(bytes);
    if (err) clientFailed_ = true;
    return err;
  }

  ResponseWriter& w_;
  const bool gzip_;
  bool started_ = false;
  bool clientFailed_ = false;
  std::optional<base::GzipWriter> zip_;
};

// writeHydrateJSONWithETag for the small answers built from a record.
void writeSnapshotRecord(ResponseWriter& w, bool gzip, std::string_view tag,
                         const graph::HydrateSnapshot& snapshot) {
  SnapshotStream out(w, gzip);
  out.tag = std::string(tag);
  if (out.write(base::ToJSON(snapshot))) return;
  (void)out.finish();
}

// The unchanged answer; its tag says when the client should ask again.
void writeHydrateUnchanged(ResponseWriter& w, bool gzip, const std::string& version, int64_t count,
                           bool ready) {
  writeSnapshotRecord(w, gzip, ready ? version : version + "-payload-pending",
                      graph::HydrateSnapshot{.version = version, .count = count, .ready = ready});
}

void writeHydratePending(ResponseWriter& w, bool gzip, const std::string& version, int64_t count) {
  const std::string pending = version + "-payload-partial-pending";
  writeSnapshotRecord(w, gzip, pending,
                      graph::HydrateSnapshot{.version = pending, .count = count, .ready = false});
}

void writeHydratePayload(ResponseWriter& w, bool gzip, const HydratePayload& p) {
  setSnapshotHeaders(w, p.version);
  const std::string& body = gzip ? p.gzip : p.identity;
  if (gzip) setGzipHeaders(w);
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  (void)w.Write(body);
}

// The cached payload of an older version, marked not ready; never
// compressed, since the marking changes the bytes.
void writeHydrateStalePayload(ResponseWriter& w, bool gzip, const HydratePayload& p) {
  const std::size_t at = p.identity.find(kReadyTrue);
  if (at == std::string::npos) {
    writeHydrateUnchanged(w, gzip, p.version, p.count, false);
    return;
  }
  setSnapshotHeaders(w, p.version);
  w.header().Set("Content-Length", std::to_string(p.identity.size() + 1));
  w.WriteHeader(200);
  const std::string_view all = p.identity;
  if (w.Write(all.substr(0, at))) return;
  if (w.Write(kReadyFalse)) return;
  (void)w.Write(all.substr(at + kReadyTrue.size()));
}

// Streams the snapshot the read produces; 500 when it fails before
// anything was sent.
void streamSnapshot(ResponseWriter& w, Request& r, graph::Store& store, bool gzip,
                    graph::HydrateOptions opts) {
  SnapshotStream out(w, gzip);
  graph::HydrateHead decide = std::move(opts.head);
  opts.head = [&](const graph::HydrateStatus& full, graph::HydrateStatus& head) {
    if (decide && !decide(full, head)) return false;
    out.tag = head.version;
    return true;
  };
  auto st = store.browse().Hydrate(
      r.ctx, [&](std::string_view piece) { return out.write(piece); }, opts);
  if (!st) {
    if (!out.started()) {
      writeErr(w, 500, st.error());
    } else if (!out.clientFailed()) {
      base::Logf("hydrate snapshot: {}", st.error().message());
    }
    return;
  }
  if (out.started()) (void)out.finish();
}

}  // namespace

std::string unquoteETag(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  if (v.starts_with("W/")) v = base::TrimSpace(v.substr(2));
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

std::string hydrateScopeVersion(int64_t count, std::string_view version, std::string_view userId,
                                const graph::AllowedLibraries& allowed) {
  std::string bytes(version);
  bytes.push_back('\0');
  bytes.append(userId);
  // The map is ordered by library identifier. A zero byte before each one
  // keeps the user and the libraries apart ("kid"+"films" is not
  // "kidf"+"ilms").
  for (const auto& [library, viewable] : allowed) {
    if (!viewable) continue;
    bytes.push_back('\0');
    bytes.append(library);
  }
  const base::Sha256Digest digest = base::Sha256(bytes);
  return fmt::format("{}-scope-{}", count, base::HexLower(digest.data(), 8));
}

HydrateRoutes::HydrateRoutes(Services s)
    : store_(s.store),
      access_(*s.access),
      buildCtx_(base::WithCancel(base::Context::Background())) {}

HydrateRoutes::~HydrateRoutes() { Stop(); }

void HydrateRoutes::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    buildCtx_.cancel();
  }
  builds_.Wait();
  buildThreads_.JoinAll();
}

// --- handlers ---

std::optional<AccessPolicy> HydrateRoutes::admit(ResponseWriter& w, const Request& r) {
  if (store_ == nullptr) {
    writeErr(w, 503, "graph store unavailable");
    return std::nullopt;
  }
  return access_.requirePolicy(w, r);
}

void HydrateRoutes::hydrate(ResponseWriter& w, Request& r) {
  auto policy = admit(w, r);
  if (!policy) return;
  const std::string since = r.QueryValue("since");
  const Ask ask{.since = std::string(base::TrimSpace(since)),
                .tag = unquoteETag(r.headers.Get("If-None-Match")),
                .gzip = acceptsGzip(r)};
  if (policy->All) {
    ownerHydrate(w, r, ask);
  } else {
    memberHydrate(w, r, *policy, ask);
  }
}

void HydrateRoutes::ownerHydrate(ResponseWriter& w, Request& r, const Ask& ask) {
  const BuildStatus build = hydrateCacheBuildStatus();
  if (build.building) {
    answerWhileBuilding(w, ask, build.version, build.count);
    return;
  }

  auto st = store_->browse().HydrateVersionStatus(r.ctx);
  if (!st) {
    writeErr(w, 500, st.error());
    return;
  }
  if (st->ready && !ask.tag.empty() && ask.tag == st->version) {
    writeNotModified(w, st->version);
    return;
  }
  if (!ask.since.empty() && ask.since == st->version) {
    writeHydrateUnchanged(w, ask.gzip, st->version, st->count, st->ready);
    return;
  }
  if (!st->ready) {
    // The partial snapshot, or the whole one if the index became ready
    // meanwhile, under the version it was read at.
    streamSnapshot(w, r, *store_, ask.gzip, {});
    return;
  }
  if (auto cached = cachedHydratePayload(st->version)) {
    writeHydratePayload(w, ask.gzip, *cached);
    return;
  }
  if (st->count > kHydrateBackgroundThreshold) {
    startHydrateCacheBuild(st->version, st->count);
    answerWhileBuilding(w, ask, st->version, st->count);
    return;
  }
  auto payload = encodeHydratePayload(r.ctx);
  if (!payload) {
    writeErr(w, 500, payload.error());
    return;
  }
  cacheHydratePayload(*payload);
  writeHydratePayload(w, ask.gzip, **payload);
}

void HydrateRoutes::answerWhileBuilding(ResponseWriter& w, const Ask& ask,
                                        const std::string& version, int64_t count) {
  if (!ask.since.empty() && ask.since == version) {
    writeHydrateUnchanged(w, ask.gzip, version, count, false);
    return;
  }
  if (auto latest = latestHydratePayload()) {
    if (!ask.since.empty() && ask.since == latest->version) {
      writeHydrateUnchanged(w, ask.gzip, latest->version, latest->count, false);
      return;
    }
    if (ask.tag != latest->version) {
      writeHydrateStalePayload(w, ask.gzip, *latest);
      return;
    }
  }
  writeHydratePending(w, ask.gzip, version, count);
}

void HydrateRoutes::memberHydrate(ResponseWriter& w, Request& r, const AccessPolicy& policy,
                                  const Ask& ask) {
  enum class Short { kNone, kNotModified, kUnchanged };
  Short answer = Short::kNone;
  graph::HydrateStatus scoped;
  graph::HydrateOptions opts;
  // The items the member's libraries hold, decided inside the read.
  opts.scope = libraryScopeOf(policy);
  opts.head = [&](const graph::HydrateStatus& full, graph::HydrateStatus& head) {
    head.version = hydrateScopeVersion(head.count, full.version, policy.UserID, policy.allowed);
    scoped = head;
    if (ask.tag == head.version) {
      answer = Short::kNotModified;
    } else if (ask.since == head.version) {
      answer = Short::kUnchanged;
    }
    return answer == Short::kNone;
  };
  // The read streams the filtered snapshot and answers its own errors; the
  // 304 and unchanged answers come back from it with nothing written.
  streamSnapshot(w, r, *store_, ask.gzip, std::move(opts));
  switch (answer) {
    case Short::kNone:
      return;
    case Short::kNotModified:
      writeNotModified(w, scoped.version);
      return;
    case Short::kUnchanged:
      writeHydrateUnchanged(w, ask.gzip, scoped.version, scoped.count, scoped.ready);
      return;
  }
}

void HydrateRoutes::hydrateStatus(ResponseWriter& w, Request& r) {
  auto policy = admit(w, r);
  if (!policy) return;
  base::JsonObject out;
  if (policy->All) {
    auto st = store_->browse().HydrateIndexStatus(r.ctx);
    if (!st) {
      writeErr(w, 500, st.error());
      return;
    }
    out["building"] = !st->ready;
    out["ready"] = st->ready;
    out["rows"] = st->rows;
    out["total"] = st->total;
  } else {
    // The visible items counted without writing any of them.
    graph::HydrateOptions opts;
    opts.scope = libraryScopeOf(*policy);
    graph::HydrateStatus visible;
    opts.head = [&](const graph::HydrateStatus&, graph::HydrateStatus& head) {
      visible = head;
      return false;
    };
    auto st = store_->browse().Hydrate(
        r.ctx, [](std::string_view) { return base::Error(); }, opts);
    if (!st) {
      writeErr(w, 500, st.error());
      return;
    }
    out["building"] = !visible.ready;
    out["ready"] = visible.ready;
    out["rows"] = visible.count;
    out["total"] = visible.count;
  }
  writeJSON(w, 200, out);
}

// --- the payload cache ---

HydrateRoutes::BuildStatus HydrateRoutes::hydrateCacheBuildStatus() {
  std::lock_guard<std::mutex> lock(mu_);
  return BuildStatus{
      .version = cache_.buildVersion, .count = cache_.buildCount, .building = cache_.building};
}

std::shared_ptr<const HydratePayload> HydrateRoutes::cachedHydratePayload(
    std::string_view version) {
  std::lock_guard<std::mutex> lock(mu_);
  if (cache_.payload == nullptr || cache_.version != version) return nullptr;
  return cache_.payload;
}

std::shared_ptr<const HydratePayload> HydrateRoutes::latestHydratePayload() {
  std::lock_guard<std::mutex> lock(mu_);
  return cache_.payload;
}

void HydrateRoutes::cacheHydratePayload(std::shared_ptr<const HydratePayload> payload) {
  std::lock_guard<std::mutex> lock(mu_);
  cache_.version = payload->version;
  cache_.payload = std::move(payload);
}

void HydrateRoutes::startHydrateCacheBuild(const std::string& version, int64_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || cache_.building) return;
  if (cache_.payload != nullptr && cache_.version == version) return;
  cache_.building = true;
  cache_.buildVersion = version;
  cache_.buildCount = count;
  builds_.Add(1);
  try {
    buildThreads_.Spawn([this, ctx = buildCtx_.ctx] { runHydrateCacheBuild(ctx); });
  } catch (const std::system_error& e) {
    base::Logf("hydrate payload cache build failed: {}", e.what());
    cache_.building = false;
    cache_.buildVersion.clear();
    cache_.buildCount = 0;
    builds_.Done();
  }
}

void HydrateRoutes::runHydrateCacheBuild(const base::Context& ctx) {
  // Leaves the wait group last, after the state is cleared.
  struct Done {
    base::WaitGroup& wg;
    ~Done() { wg.Done(); }
  } done{builds_};
  if (beforeBuild_) beforeBuild_(ctx);
  auto payload = encodeHydratePayload(ctx);
  std::lock_guard<std::mutex> lock(mu_);
  if (payload) {
    // Under the version it was read at, which may be newer than the one
    // the build was started for.
    cache_.version = (*payload)->version;
    cache_.payload = std::move(*payload);
  } else if (!ctx.Done()) {
    base::Logf("hydrate payload cache build failed: {}", payload.error().message());
  }
  cache_.building = false;
  cache_.buildVersion.clear();
  cache_.buildCount = 0;
}

base::Result<std::shared_ptr<const HydratePayload>> HydrateRoutes::encodeHydratePayload(
    const base::Context& ctx) {
  auto payload = std::make_shared<HydratePayload>();
  auto st = store_->browse().Hydrate(ctx, [&](std::string_view piece) {
    payload->identity.append(piece);
    return base::Error();
  });
  if (!st) return st.error();
  payload->version = st->version;
  payload->count = st->count;
  auto packed = base::Gzip(payload->identity);
  if (!packed) return packed.error();
  payload->gzip = std::move(*packed);
  return std::shared_ptr<const HydratePayload>(std::move(payload));
}

}  // namespace orvane::server::routes
