// The access audit log: one row per sensitive action (who, from where, on
// what, with which decision). Rows are never removed and name users,
// sessions, entities and libraries without references, so they outlive
// them.
//
// Times are UTC with up to nine fractional digits, trailing zeros dropped,
// unlike the fixed nine digits of the other household tables. A whole second
// carries no fraction, so in text order ('Z' after '.') it lists before the
// entries of the same second that have one.
#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "graph/household/household.h"
#include "graph/household/household_rows.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {
constexpr int64_t kDefaultAuditLimit = 100;
constexpr int64_t kMaxAuditLimit = 1000;
}  // namespace

void WriteJSON(base::JsonWriter& w, const AccessAuditEntry& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.MemberOmitEmpty("userId", v.userId);
  w.MemberOmitEmpty("sessionId", v.sessionId);
  w.Member("action", v.action);
  w.MemberOmitEmpty("entityId", v.entityId);
  w.MemberOmitEmpty("libraryId", v.libraryId);
  w.MemberOmitEmpty("decision", v.decision);
  w.MemberOmitEmpty("remoteAddr", v.remoteAddr);
  w.MemberOmitEmpty("details", v.details);
  w.Member("createdAt", v.createdAt);
  w.EndObject();
}

base::Error Household::AppendAccessAudit(const base::Context& ctx, AccessAuditEntry entry) {
  std::vector<AccessAuditEntry> one;
  one.push_back(std::move(entry));
  return AppendAccessAudits(ctx, std::move(one));
}

base::Error Household::AppendAccessAudits(const base::Context& ctx,
                                          std::vector<AccessAuditEntry> entries) {
  if (entries.empty()) return {};
  constexpr std::string_view kColumns =
      "INSERT INTO access_audit(id,user_id,session_id,action,entity_id,library_id,decision,"
      "remote_addr,details_json,created_at) VALUES";
  std::string statement(kColumns);
  std::vector<sql::Arg> args;
  args.reserve(entries.size() * 10);
  auto trimmed = [](const std::string& s) { return std::string(base::TrimSpace(s)); };
  base::Time stamped;  // the last time stamped here
  for (std::size_t i = 0; i < entries.size(); ++i) {
    AccessAuditEntry& entry = entries[i];
    if (entry.id.empty()) entry.id = newID();
    // Stamped one after the other, each later than the one before, so that
    // the rows keep their order.
    if (entry.createdAt.IsZero()) {
      entry.createdAt = now();
      if (!stamped.IsZero() && !stamped.Before(entry.createdAt)) {
        entry.createdAt = stamped.Add(std::chrono::nanoseconds(1));
      }
      stamped = entry.createdAt;
    }
    statement += i == 0 ? "(?,?,?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?,?,?)";
    args.insert(args.end(),
                {entry.id, trimmed(entry.userId), trimmed(entry.sessionId), trimmed(entry.action),
                 trimmed(entry.entityId), trimmed(entry.libraryId), trimmed(entry.decision),
                 trimmed(entry.remoteAddr), base::ToJSON(entry.details),  // "{}" when empty
                 base::FormatTrimmedTime(entry.createdAt)});
  }
  // One statement under the interactive writer lock: it overtakes a long
  // scan write instead of waiting out its deadline on the busy time-out.
  WriterRelease release = store_.lockInteractiveWriter();
  return execError(store_.DB().Exec(ctx, statement, args));
}

base::Result<std::vector<AccessAuditEntry>> Household::ListAccessAudit(const base::Context& ctx,
                                                                       int64_t limit) {
  if (limit <= 0) limit = kDefaultAuditLimit;
  if (limit > kMaxAuditLimit) limit = kMaxAuditLimit;
  std::vector<AccessAuditEntry> out;
  Error err = store_.readDB().Query(
      ctx,
      "SELECT id,user_id,session_id,action,entity_id,library_id,decision,remote_addr,"
      "details_json,created_at FROM access_audit ORDER BY created_at DESC, id DESC LIMIT ?",
      {limit}, [&](const sql::Row& row) {
        AccessAuditEntry e;
        e.id = row.Text(0);
        e.userId = row.Text(1);
        e.sessionId = row.Text(2);
        e.action = row.Text(3);
        e.entityId = row.Text(4);
        e.libraryId = row.Text(5);
        e.decision = row.Text(6);
        e.remoteAddr = row.Text(7);
        // Details that do not decode are left out; the row itself still counts.
        if (auto parsed = base::ParseJson(row.TextView(8)); parsed && parsed->is_object()) {
          e.details = parsed->as_object();
        }
        auto t = base::ParseRFC3339(row.TextView(9));
        e.createdAt = t ? *t : base::Time();
        out.push_back(std::move(e));
        return Error();
      });
  if (err) return err;
  return out;
}

}  // namespace orvane::graph
