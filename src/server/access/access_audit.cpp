// The access audit queue, its writer task and the audit listing route.
#include "server/access/access_audit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "graph/store.h"
#include "server/http/reply.h"
#include "server/http/session_context.h"

namespace orvane::server::access {

using http::AuthenticatedSessionFrom;
using http::ClientIPFrom;
using http::remoteAddrHost;
using http::Request;
using http::ResponseWriter;

namespace {

constexpr std::size_t kMaxDetailValueBytes = 4096;
constexpr auto kInsertDeadline = std::chrono::seconds(5);
// How long the writer waits for more entries after the first of a batch,
// and the most it writes in one statement.
constexpr auto kGatherTime = std::chrono::milliseconds(20);
constexpr std::size_t kMaxBatch = 32;
constexpr int64_t kDefaultListLimit = 100;

// Key parts that mark a value as a secret or a location on disk, neither of
// which belongs in a log the owner may export.
constexpr std::string_view kDroppedKeyParts[] = {"token", "credential", "secret", "password",
                                                 "pin",   "path",       "uri"};

bool droppedKey(std::string_view key) {
  std::string lower = base::AsciiLower(key);
  for (auto part : kDroppedKeyParts) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

// Whether JSON can hold the value: the writer would turn a number that is
// not finite into null, which is not the value that was given.
bool encodable(const base::JsonValue& v) {
  if (v.is_double()) return std::isfinite(v.get_double());
  if (v.is_array()) {
    for (const auto& item : v.get_array()) {
      if (!encodable(item)) return false;
    }
  }
  if (v.is_object()) {
    for (const auto& m : v.get_object()) {
      if (!encodable(m.value())) return false;
    }
  }
  return true;
}

// The decoded form a generic reader gives: every number a double.
void numbersAsDoubles(base::JsonValue& v) {
  if (v.is_int64()) {
    v = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    v = static_cast<double>(v.get_uint64());
  } else if (v.is_array()) {
    for (auto& item : v.get_array()) numbersAsDoubles(item);
  } else if (v.is_object()) {
    for (auto& m : v.get_object()) numbersAsDoubles(m.value());
  }
}

// The listing's limit: digits only, else the default; the store bounds it.
int64_t parseLimit(std::string_view text) {
  if (text.empty()) return kDefaultListLimit;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultListLimit;
    if (n > (std::numeric_limits<int64_t>::max() - 9) / 10) {
      n = std::numeric_limits<int64_t>::max();  // far past the store's bound anyway
    } else {
      n = n * 10 + (c - '0');
    }
  }
  return n;
}

}  // namespace

base::JsonObject sanitizeAuditDetails(const base::JsonObject* details) {
  base::JsonObject out;
  if (details == nullptr) return out;
  for (const auto& m : *details) {
    std::string_view key = m.key();
    if (droppedKey(key) || !encodable(m.value())) continue;
    std::string encoded = base::ToJSON(m.value());
    if (encoded.size() > kMaxDetailValueBytes) continue;
    auto decoded = base::ParseJson(encoded);
    if (!decoded) continue;
    numbersAsDoubles(*decoded);
    out[key] = std::move(*decoded);
  }
  return out;
}

AccessAudit::AccessAudit(graph::Store* store, DiagFunc recordDiagEvent, std::size_t capacity)
    : store_(store), diag_(std::move(recordDiagEvent)), capacity_(capacity) {}

void AccessAudit::auditRequest(const Request& r, std::string_view action, std::string_view entityId,
                               std::string_view libraryId, const base::JsonObject* details,
                               std::string_view decision) {
  graph::AccessAuditEntry entry;
  // Behind a trusted proxy the middleware found the client; the peer is the
  // proxy.
  entry.remoteAddr = ClientIPFrom(r.ctx);
  if (entry.remoteAddr.empty()) entry.remoteAddr = remoteAddrHost(r.remoteAddr);
  if (auto session = AuthenticatedSessionFrom(r.ctx)) {
    entry.userId = session->userId;
    entry.sessionId = session->id;
  }
  entry.action = std::string(action);
  entry.entityId = std::string(entityId);
  entry.libraryId = std::string(libraryId);
  entry.decision = std::string(decision);
  entry.details = sanitizeAuditDetails(details);
  // Id and time stay empty: the writer stamps the time of writing.

  int64_t dropped = 0;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.size() < capacity_) {
      queue_.push_back(std::move(entry));
      // The writer waits for the first entry of a batch, then for a full
      // batch (or its gathering time): only those wake it.
      wake = queue_.size() == 1 || queue_.size() >= kMaxBatch;
    } else {
      dropped = ++dropped_;
    }
  }
  if (dropped == 0) {
    if (wake) cv_.notify_one();
    return;
  }
  base::Logf("access audit: queue full, dropped a {} entry ({} dropped since start)", action,
             dropped);
  if (diag_) {
    base::JsonObject fields;
    fields["error"] = "audit queue full";
    fields["action"] = action;
    diag_("access_audit", true, std::move(fields));
  }
}

void AccessAudit::start(const base::Context& ctx, base::WaitGroup& wg) {
  if (store_ == nullptr) return;
  wg.Add(1);
  writer_.Spawn([this, ctx, &wg] {
    writerLoop(ctx);
    wg.Done();
  });
}

void AccessAudit::writerLoop(const base::Context& ctx) {
  auto stopWake = ctx.AfterFunc([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  for (;;) {
    std::vector<graph::AccessAuditEntry> batch;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty() || ctx.Done(); });
      // Entries that come close together are written together: one commit
      // for many requests (a player's range requests each leave one).
      if (!ctx.Done()) {
        cv_.wait_for(lock, kGatherTime, [&] { return queue_.size() >= kMaxBatch || ctx.Done(); });
      }
      if (ctx.Done()) {
        std::size_t lost = queue_.size();
        queue_.clear();
        lock.unlock();
        if (lost > 0) base::Logf("access audit: {} queued entries lost at shutdown", lost);
        break;
      }
      const std::size_t n = std::min(queue_.size(), kMaxBatch);
      batch.assign(std::make_move_iterator(queue_.begin()),
                   std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    auto bounded = base::WithTimeout(ctx, kInsertDeadline);
    // A failed insert loses only this batch; the log is best effort and the
    // requests that caused it have long been answered.
    (void)store_->household().AppendAccessAudits(bounded.ctx, std::move(batch));
    bounded.cancel();
  }
  stopWake();
}

void AccessAudit::listAccessAudit(ResponseWriter& w, Request& r) {
  if (store_ == nullptr) {
    writeErr(w, 500, "access audit: no catalogue");
    return;
  }
  auto entries = store_->household().ListAccessAudit(r.ctx, parseLimit(r.QueryValue("limit")));
  if (!entries) {
    writeErr(w, 500, entries.error());
    return;
  }
  base::JsonWriter j;
  j.BeginObject();
  j.MemberArray("entries", *entries);
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

}  // namespace orvane::server::access
